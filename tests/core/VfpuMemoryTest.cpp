// VFPU loads and stores, the moves between general, VFPU and control registers, the prefix
// setters and immediates, and which instructions consume (and so reset) the prefixes.

#include <string>
#include <vector>

#include "Core/MIPS/MIPSInt.h"
#include "Core/System.h"
#include "VfpuTestSupport.h"

namespace {

using guest_test::ReportCollector;
using test_support::CapturedFd;
using test_support::LogCapture;
using namespace vfpu_test;

// Runs one encoded instruction at a time through Exec and compares the registers and guest memory
// it leaves with expected bits. The load and store fixture surrounds a base address with distinct
// marker words, so a loaded value tells which address it came from, while the move tests set
// general and control registers directly. Registers and memory persist from one Exec to the next
// within a test, so order counts: a prefix stays set until an instruction consumes it or the test
// overwrites it. Error paths are checked by their printed or logged text as well as by the data.
constexpr uint32_t kBase = 0x08800100;
constexpr int kRs = 4;  // a0 holds the base address

class VfpuLoadStoreTest : public VfpuMemoryTest {
protected:
    void SetUp() override {
        // The base SetUp comes first; the address register and the markers are then laid over the
        // state it leaves.
        VfpuMemoryTest::SetUp();
        CurrentCpuState->r[kRs] = kBase;
        WriteMarkers();
    }
    // Words A0000000..A000000F from kBase - 32 on.
    static void WriteMarkers() {
        // The markers cover kBase - 32 to kBase + 28, so kBase itself holds A0000008 and small
        // offsets of either sign still hit one. None is zero, which lets the partial-quad table
        // use 0 for "not loaded". WriteGuestU32 takes the value first, then the address.
        for (uint32_t i = 0; i < 16; i++)
            WriteGuestU32(0xA0000000 + i, kBase - 32 + 4 * i);
    }
    // The word that SetUp put at an address.
    static uint32_t Marker(uint32_t address) { return 0xA0000000 + (address - (kBase - 32)) / 4; }
};

TEST_F(VfpuLoadStoreTest, SingleLoadsAndStores) {
    // vt takes bits 16-20 and, as its bits 5-6, bits 0-1 of the word.
    Exec(LvS(0x61, kRs, 8));
    // 0x61 splits into row 3 (bits 5-6), matrix 0 (bits 2-4) and column 1 (bits 0-1), hence word
    // 7. The value is A000000A, since (8 + 32) / 4 = 10.
    EXPECT_EQ(Word(16 * 0 + 4 * 1 + 3), Marker(kBase + 8));  // S013
    // The offset is signed: -12 reaches the marker with index (32 - 12) / 4 = 5.
    Exec(LvS(0x00, kRs, -12));
    EXPECT_EQ(Word(0), Marker(kBase - 12));
    // No alignment test; no write mask for a single.
    Ctrl(VFPU_CTRL_DPFX) = 0xF00;
    // Two bytes past a word boundary the load straddles two markers, so the expected value is read
    // back from the same address instead of taken from Marker.
    CurrentCpuState->r[kRs] = kBase + 2;
    Exec(LvS(0x22, kRs, 0));
    EXPECT_EQ(Word(4 * 2 + 1), ReadGuestU32(kBase + 2));
    Word(4 * 2 + 1) = 0x12345678;
    // The offset adds to the misaligned base, 2 + 4, so the word lands at kBase + 6. The mask
    // still has all four bits set and does not stop it.
    Exec(LvS(0x22, kRs, 4, true));
    EXPECT_EQ(ReadGuestU32(kBase + 6), 0x12345678u);
    EXPECT_EQ(Ctrl(VFPU_CTRL_DPFX), 0xF00u);  // loads and stores keep the prefixes
}

TEST_F(VfpuLoadStoreTest, QuadLoadsAndStoresWithTheWriteMask) {
    // vt bit 5 comes from bit 0 of the word: 0x25 is the row R101.
    Exec(LvQ(0x25, kRs, 16));
    // A row steps through the columns, so consecutive memory words land four storage words apart.
    // These are the last four markers, A000000C to A000000F.
    EXPECT_EQ(VecBits(0x25, 4), (std::vector<uint32_t>{Marker(kBase + 16), Marker(kBase + 20),
                                                         Marker(kBase + 24), Marker(kBase + 28)}));
    SetVecBits(0x04, {1, 2, 3, 4});
    Exec(LvQ(0x04, kRs, 0, true));
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(ReadGuestU32(kBase + 4 * i), i + 1);

    // The mask applies to the loaded quad.
    SetVecBits(0x08, {7, 7, 7, 7});
    // Bits 8 and 9 protect elements 0 and 1, which keep their sevens. Elements 2 and 3 still take
    // the third and fourth words of the quad at kBase - 16, not the first two.
    Ctrl(VFPU_CTRL_DPFX) = 0x300;
    Exec(LvQ(0x08, kRs, -16));
    EXPECT_EQ(VecBits(0x08, 4), (std::vector<uint32_t>{7, 7, Marker(kBase - 8), Marker(kBase - 4)}));
    EXPECT_EQ(Ctrl(VFPU_CTRL_DPFX), 0x300u);
}

TEST_F(VfpuLoadStoreTest, MisalignedQuadsAssertAndStillMove) {
    LogCapture log;
    CapturedFd out(1);
    // kBase + 4 is a multiple of 4 but not of 16. The data must come from that exact address, not
    // from one rounded down to the quad boundary.
    Exec(LvQ(0x08, kRs, 4));
    EXPECT_EQ(VecBits(0x08, 4), (std::vector<uint32_t>{Marker(kBase + 4), Marker(kBase + 8),
                                                         Marker(kBase + 12), Marker(kBase + 16)}));
    SetVecBits(0x0C, {0xB0, 0xB1, 0xB2, 0xB3});
    Exec(LvQ(0x0C, kRs, -8, true));
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(ReadGuestU32(kBase - 8 + 4 * i), 0xB0 + i);
    // Finish hands over what was printed, so it has to follow both instructions. The exact
    // comparison also shows that each of them complains once.
    const std::string printed = out.Finish();
    EXPECT_EQ(printed, "Misaligned lv.q\nMisaligned sv.q\n");
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Misaligned lv.q\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Misaligned sv.q\n"));
    EXPECT_EQ(log.Count("Warning: Misaligned"), 2);  // the alerts, which answer at once
}

TEST_F(VfpuLoadStoreTest, QuadsThatLeaveTheirViewGoWordByWord) {
    LogCapture log;
    CapturedFd out(1);
    // The last 8 bytes of the scratchpad: two words inside, two beyond.
    const uint32_t edge = kGuestScratchpadBase + kGuestScratchpadSize - 8;
    // Both words inside the scratchpad get known values, so the load can be seen to return the
    // valid half even though the other half fails.
    WriteGuestU32(0x11, edge);
    WriteGuestU32(0x22, edge + 4);
    CurrentCpuState->r[kRs] = edge;
    // The nines tell a failed read that delivers 0 from one that leaves the register as it was.
    SetVecBits(0x08, {9, 9, 9, 9});
    Exec(LvQ(0x08, kRs, 0));
    EXPECT_EQ(VecBits(0x08, 4), (std::vector<uint32_t>{0x11, 0x22, 0, 0}));
    // The scratchpad ends at 00014000, so elements 2 and 3 fall on 00014000 and 00014004. One
    // message for each shows that the quad is split into words.
    EXPECT_TRUE(log.Contains("ReadFromHardware: Invalid address 00014000"));
    EXPECT_TRUE(log.Contains("ReadFromHardware: Invalid address 00014004"));

    SetVecBits(0x0C, {0x33, 0x44, 0x55, 0x66});
    Exec(LvQ(0x0C, kRs, 0, true));
    // The two valid words are stored although the rest of the quad has nowhere to go.
    EXPECT_EQ(ReadGuestU32(edge), 0x33u);
    EXPECT_EQ(ReadGuestU32(edge + 4), 0x44u);
    EXPECT_TRUE(log.Contains("WriteToHardware: Invalid address 00014000"));

    // An address that maps nothing at all.
    CurrentCpuState->r[kRs] = 0;
    Exec(LvQ(0x08, kRs, 0));
    EXPECT_EQ(VecBits(0x08, 4), (std::vector<uint32_t>{0, 0, 0, 0}));
    Exec(LvQ(0x08, kRs, 0, true));
    // Address 0000000c belongs to the fourth word, so the store goes on to the end of the quad
    // after the earlier words fail.
    EXPECT_TRUE(log.Contains("WriteToHardware: Invalid address 0000000c"));
    out.Finish();
}

TEST_F(VfpuLoadStoreTest, PartialQuadLoadsAndStores) {
    // With right false, elements 3 - k to 3 take the words from the start of the quad up to word
    // k; with right true, elements 0 to 3 - k take word k up to the end. At offset 8, k is 2: the
    // first form fills elements 1-3 from kBase, the second fills elements 0 and 1 from kBase + 8.
    struct Case {
        int offset;      // from kBase; (address >> 2) & 3 is the word index k
        bool right;
        std::vector<uint32_t> loaded;  // 0 marks an element that keeps its old value
    } cases[] = {
        {0, false, {0, 0, 0, Marker(kBase)}},  // k = 0: lvl.q loads element 3 only
        {0, true, {Marker(kBase), Marker(kBase + 4), Marker(kBase + 8), Marker(kBase + 12)}},
        {8, false, {0, Marker(kBase), Marker(kBase + 4), Marker(kBase + 8)}},  // k = 2
        {8, true, {Marker(kBase + 8), Marker(kBase + 12), 0, 0}},
        {12, false, {Marker(kBase), Marker(kBase + 4), Marker(kBase + 8), Marker(kBase + 12)}},
        {12, true, {Marker(kBase + 12), 0, 0, 0}},
    };
    // The table derives k from the offset alone, which holds as long as kBase starts a quad.
    ASSERT_EQ(kBase & 0xF, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " right " << c.right);
        // The store half of the previous case zeroed and overwrote these words, so each case needs
        // fresh markers before it loads.
        WriteMarkers();
        // The fives stand out from the markers, so an element that should be left alone can be
        // told from a loaded one.
        SetVecBits(0x08, {5, 5, 5, 5});
        Exec(LvLR(0x08, kRs, c.offset, c.right));
        const std::vector<uint32_t> got = VecBits(0x08, 4);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(got[k], c.loaded[k] ? c.loaded[k] : 5u) << k;

        // The store forms write the same words back from the same elements.
        for (uint32_t i = 0; i < 8; i++)
            WriteGuestU32(0, kBase - 16 + 4 * i);
        // Each element gets its own nonzero value: the low digit identifies the element, and a
        // nonzero word in the cleared area counts as stored.
        SetVecBits(0x08, {0xC0, 0xC1, 0xC2, 0xC3});
        Exec(LvLR(0x08, kRs, c.offset, c.right, true));
        for (int k = 0; k < 4; k++) {
            if (!c.loaded[k])
                continue;
            // Turns a marker back into its address. Marker(kBase + 8) - Marker(kBase) is 2, and
            // two words on from kBase is kBase + 8.
            const uint32_t address = kBase + (c.loaded[k] - Marker(kBase)) * 4;
            EXPECT_EQ(ReadGuestU32(address), 0xC0u + k) << k;
        }
        // Counts the stored words over the target quad and the quad before it, so a store that
        // writes too much fails even when the expected words are right.
        int stored = 0;
        for (uint32_t i = 0; i < 8; i++)
            stored += ReadGuestU32(kBase - 16 + 4 * i) != 0;
        int expected = 0;
        for (uint32_t w : c.loaded)
            expected += w != 0;
        EXPECT_EQ(stored, expected);
    }

    // Write mask on the partial load, and the alignment check.
    WriteMarkers();
    // The store loop left its own values at kBase, which is why the markers are written again
    // before this load.
    SetVecBits(0x08, {5, 5, 5, 5});
    // Bit 11 protects element 3. The address picks all four words here, so the last five can come
    // from the mask alone.
    Ctrl(VFPU_CTRL_DPFX) = 0x800;
    Exec(LvLR(0x08, kRs, 0, true));
    EXPECT_EQ(VecBits(0x08, 4), (std::vector<uint32_t>{Marker(kBase), Marker(kBase + 4), Marker(kBase + 8), 5}));
    LogCapture log;
    CapturedFd out(1);
    // One byte off breaks the word alignment, which the word offsets in the table above keep. Each
    // direction has its own message.
    CurrentCpuState->r[kRs] = kBase + 1;
    Exec(LvLR(0x08, kRs, 0, true));
    Exec(LvLR(0x08, kRs, 0, true, true));
    EXPECT_EQ(out.Finish(), "Misaligned lvX.q\nMisaligned svX.q\n");
}

class VfpuMoveTest : public VfpuMemoryTest {};

TEST_F(VfpuMoveTest, MovesBetweenGeneralVfpuAndControlRegisters) {
    // A signalling NaN pattern: a move that went through float arithmetic could quieten it, so the
    // exact bits are checked.
    Word(4 * 3 + 2) = 0x7F800001;  // S032 = register 0x43
    Exec(Mfv(5, 0x43));
    EXPECT_EQ(CurrentCpuState->r[5], 0x7F800001u);
    Ctrl(VFPU_CTRL_CC) = 0x25;
    // Move register numbers from 128 up select control registers, so 128 + 3 reads control
    // register 3.
    Exec(Mfv(6, 128 + 3));  // mfvc CC
    EXPECT_EQ(CurrentCpuState->r[6], 0x25u);

    CurrentCpuState->r[7] = 0xDEADBEEF;
    // 0x7F is row 3 of column 3 in matrix 7, the last of the 128 storage words.
    Exec(Mtv(7, 0x7F));
    EXPECT_EQ(Word(16 * 7 + 4 * 3 + 3), 0xDEADBEEFu);
    CurrentCpuState->r[8] = 0x12345;
    Exec(Mtv(8, 128 + 15));
    EXPECT_EQ(Ctrl(15), 0x12345u);

    // mtv to DPFX sets a prefix for the next computing instruction.
    CurrentCpuState->r[9] = 1;  // saturate element 0 to [0, 1]
    Exec(Mtv(9, 130));
    EXPECT_EQ(Ctrl(VFPU_CTRL_DPFX), 1u);
    SetVec(0x00, {5});
    // The sum is 5 + 5 = 10. The destination prefix clamps it to 1, and the instruction then
    // resets the prefix.
    Exec(Vadd(1, 0x04, 0x00, 0x00));
    EXPECT_EQ(Vec(0x04, 1)[0], 1.0f);
    EXPECT_TRUE(PrefixesNeutral());

    // vmfvc / vmtvc: only control registers 128-143 move.
    Ctrl(VFPU_CTRL_REV) = 0xABCDEF;
    Exec(Vmfvc(0x01, 128 + 7));
    EXPECT_EQ(Word(4), 0xABCDEFu);
    Word(4) = 0x55;
    Exec(Vmtvc(0x01, 128 + 3));
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0x55u);
    Word(4) = 0x66;
    // 127 and 144 lie just outside the control range on either side. Word 4 now holds 0x66, so a
    // transfer in either direction would alter the register or the CC value checked below.
    Exec(Vmtvc(0x01, 127));
    Exec(Vmtvc(0x01, 144));
    Exec(Vmfvc(0x01, 0x10));
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0x55u);
    EXPECT_EQ(Word(4), 0x66u);
}

TEST_F(VfpuMoveTest, InvalidMoveRegistersAssertAndChangeNothing) {
    LogCapture log;
    CapturedFd out(1);
    // rt = 0 is never written, and nothing is checked then.
    Exec(Mfv(0, 0x43));
    // Register 200 is out of range, yet a destination of 0 ends the instruction before the range
    // check.
    Exec(Mfv(0, 200));
    EXPECT_EQ(CurrentCpuState->r[0], 0u);
    EXPECT_FALSE(log.Contains("invalid register"));

    CurrentCpuState->r[5] = 77;
    Exec(Mfv(5, 144));
    EXPECT_EQ(CurrentCpuState->r[5], 77u);
    Exec(Mtv(5, 255));
    // The first two control registers are the source prefixes, whose neutral value E4 selects each
    // element in place. The rest start at 0, so a stray write to any of the sixteen shows up.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(Ctrl(i), i < 2 ? 0xE4u : 0u) << i;
    EXPECT_EQ(out.Finish(), "mfv - invalid register\nmtv - invalid register\n");
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: mfv - invalid register\n"));
}

TEST_F(VfpuMoveTest, PrefixSettersAndImmediates) {
    // The values fill the fields: twenty bits for a source prefix, twelve for the destination
    // prefix.
    Exec(Vpfxs(0xFFFFF));
    Exec(Vpfxt(0x12345));
    Exec(Vpfxd(0xABC));
    EXPECT_EQ(Ctrl(VFPU_CTRL_SPFX), 0xFFFFFu);
    EXPECT_EQ(Ctrl(VFPU_CTRL_TPFX), 0x12345u);
    EXPECT_EQ(Ctrl(VFPU_CTRL_DPFX), 0xABCu);
    ResetVfpuPrefixes();

    // Viim takes a signed 16-bit integer, so FFFB is -5. Vfim takes a half float: C100 has the
    // sign set, exponent 16 - 15 = 1 and fraction 1/4, giving -2.5. Mode 3 keeps -1 because its
    // range is [-1, 1], while mode 1 lifts it to 0.
    struct Case {
        uint32_t op;
        uint32_t dpfx;
        uint32_t out;
    } cases[] = {
        {Viim(0x45, 0xFFFB), 0, F2U(-5.0f)},
        {Viim(0x45, 0x7FFF), 0, F2U(32767.0f)},
        {Viim(0x45, 5), 1, F2U(1.0f)},          // saturated
        {Viim(0x45, 5), 0x100, F2U(5.0f)},     // never masked
        {Vfim(0x45, 0x3C00), 0, F2U(1.0f)},
        {Vfim(0x45, 0xC100), 0, F2U(-2.5f)},
        {Vfim(0x45, 0xFE01), 0, 0x7FC00000},   // a NaN half
        {Vfim(0x45, 0x0001), 0, F2U(0x1p-24f)},
        {Vfim(0x45, 0xBC00), 3, F2U(-1.0f)},
        {Vfim(0x45, 0xBC00), 1, 0},
    };
    for (const Case &c : cases) {
        // Set anew for each case, because the instruction before has reset it.
        Ctrl(VFPU_CTRL_DPFX) = c.dpfx;
        Exec(c.op);
        // vt = 0x45: S112.
        EXPECT_EQ(Word(16 + 4 + 2), c.out) << std::hex << c.op;
        EXPECT_TRUE(PrefixesNeutral());
    }
}

TEST_F(VfpuMoveTest, OnlyConsumingInstructionsResetThePrefixes) {
    CurrentCpuState->r[kRs] = kBase;
    // These parameters outlive the test, so the old value is kept and put back at the end. The
    // checks below are EXPECTs, which do not return early and skip that step.
    const bool savedUnattended = CurrentEmulationParameters()->unattended;
    CurrentEmulationParameters()->unattended = true;  // keep vlgb quiet
    ReportCollector reports;
    LogCapture log(test_support::Alerts::Silenced);
    CapturedFd out(1);
    // None of these writes a prefix register: Vmtvc(0, 135) goes to control register 7. Unchanged
    // prefixes therefore mean that no reset took place.
    const uint32_t keep[] = {
        LvS(0, kRs, 0), LvS(0, kRs, 0, true), LvQ(0, kRs, 0), LvQ(0, kRs, 0, true),
        LvLR(0, kRs, 0, false), LvLR(0, kRs, 0, true), LvLR(0, kRs, 0, false, true),
        LvLR(0, kRs, 0, true, true), Mfv(5, 0), Mtv(5, 0), Mfv(5, 128), Vmfvc(0, 131), Vmtvc(0, 135),
        0xFFFF0000,  // vflush
    };
    const uint32_t consume[] = {
        Vadd(4, 8, 0, 4), Vmul(4, 8, 0, 4), Vdot(4, 8, 0, 4), Vscl(4, 8, 0, 4), Vhdp(4, 8, 0, 4),
        Vcrs(3, 8, 0, 4), Vdet(2, 8, 0, 4), Vcmp(4, 2, 0, 4), Vmin(4, 8, 0, 4), Vscmp(4, 8, 0, 4),
        Vsge(4, 8, 0, 4), Vsbn(1, 8, 0, 4), Vcst(4, 8, 5), Vf2i(16, 4, 8, 0, 0), Vf2i(20, 4, 8, 0, 0),
        Vcmov(4, 8, 0, 6, false), Vwbn(1, 8, 0, 127), Vunary(0, 4, 8, 0), Vunary(18, 4, 8, 0),
        Vunary(3, 4, 8, 0), Vunary(7, 4, 8, 0), V52s1(0, 1, 8, 0), V52s1(1, 4, 8, 0),
        V52s1(18, 4, 8, 0), V52s1(19, 2, 8, 0), V52s1(24, 1, 8, 0), V52s1(28, 4, 8, 0),
        V52s1(23, 1, 8, 0), V52s2(0, 4, 8, 0), V52s2(2, 4, 8, 0), V52s2(4, 4, 8, 0), V52s2(5, 2, 8, 0),
        V52s2(6, 4, 8, 0), V52s2(10, 4, 8, 0), V52s2(25, 4, 8, 0), Viim(8, 1), Vfim(8, 1),
        Vmmul(4, 8, 0, 4), Vtfm(3, 4, 8, 0, 4), Vmscl(4, 8, 0, 4), Vcrsp(4, 8, 0, 4), Vrot(4, 8, 0, 4),
        Vmat(0, 4, 8, 0), Vmat(3, 4, 8, 0),
    };
    for (uint32_t op : keep) {
        // The source prefixes negate all four elements and the destination prefix saturates
        // element 0: legal at every size, yet none is neutral, so a reset is visible in each.
        Ctrl(VFPU_CTRL_SPFX) = 0xF00E4;
        Ctrl(VFPU_CTRL_TPFX) = 0xF00E4;
        Ctrl(VFPU_CTRL_DPFX) = 0x1;
        Exec(op);
        EXPECT_EQ(Ctrl(VFPU_CTRL_SPFX), 0xF00E4u) << GetOpcodeName(op);
        EXPECT_EQ(Ctrl(VFPU_CTRL_TPFX), 0xF00E4u) << GetOpcodeName(op);
        EXPECT_EQ(Ctrl(VFPU_CTRL_DPFX), 0x1u) << GetOpcodeName(op);
    }
    for (uint32_t op : consume) {
        Ctrl(VFPU_CTRL_SPFX) = 0xF00E4;
        Ctrl(VFPU_CTRL_TPFX) = 0xF00E4;
        Ctrl(VFPU_CTRL_DPFX) = 0x1;
        Exec(op);
        // The opcode word is printed with the name so that a failure points to one entry of the
        // list.
        EXPECT_TRUE(PrefixesNeutral()) << GetOpcodeName(op) << " " << std::hex << op;
    }
    CurrentEmulationParameters()->unattended = savedUnattended;
    out.Finish();
}

}  // namespace
