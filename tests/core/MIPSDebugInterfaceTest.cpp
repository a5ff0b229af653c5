// The CPU debugger view: register categories, names, reads and writes with their range checks,
// memory and code reads, breakpoints, colours and descriptions, and expressions evaluated
// against the CPU.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/Breakpoints.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSDebugInterface.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingTranslator.h"
#include "framework/util/ExpressionParser.h"

namespace {

// Named through the process-wide view while this file's globals are constructed: the view
// exists before any constructor runs.
const std::string kRaNameAtLoad = CurrentCpuDebug->GetRegName(0, 31);

// Storage index of VFPU register number n (matrix m, column c, row r at 16m + 4c + r).
int StorageIndex(int n) { return 16 * ((n >> 2) & 7) + 4 * (n & 3) + ((n >> 5) & 3); }

// Filling the buffer with X first makes a missing terminator visible: a value written without its
// closing zero would drag X characters into the returned string and fail the comparison, instead
// of passing on a lucky zero already in the stack memory.
std::string Print(CpuDebugAccess &debug, int category, int index) {
    char text[64];
    memset(text, 'X', sizeof(text));
    debug.PrintRegValue(category, index, text, sizeof(text));
    return text;
}

// Slot of a virtual operation in its class's table (Itanium C++ ABI: a pointer to a virtual
// member holds 1 + the byte offset of its slot).
template <typename F>
ptrdiff_t Slot(F member) {
    // In that ABI a member pointer is two words, the slot or address word and a this-adjustment.
    // The assertion stops the build where the layout is of another size; the copy below then takes
    // the first word and leaves the adjustment out.
    static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t raw;
    memcpy(&raw, &member, sizeof(raw));
    // With 8-byte pointers a raw word of 1 gives slot 0, and 17 gives (17 - 1) / 8 = 2. This holds
    // for virtual members; for a non-virtual one the word is a code address and the result means
    // nothing.
    return (raw - 1) / static_cast<ptrdiff_t>(sizeof(void *));
}

// A position in the list is the expected slot, so inserting, removing or reordering a virtual in
// CpuDebugAccess shifts the later ones and fails here, while one appended after SetRegValue does
// not. A virtual destructor declared ahead of Disassemble would shift the whole list by two, since
// this ABI gives a destructor two slots.
TEST(CpuDebugAccessTest, OperationsKeepTheirSlotOrder) {
    using C = CpuDebugAccess;
    const std::vector<ptrdiff_t> slots = {
        Slot(&C::Disassemble),        Slot(&C::InstructionSize),     Slot(&C::IsAlive),
        Slot(&C::IsBreakpoint),       Slot(&C::SetBreakpoint),       Slot(&C::ClearBreakpoint),
        Slot(&C::BreakpointsChanged), Slot(&C::ToggleBreakpoint),    Slot(&C::ReadMemory),
        Slot(&C::GetPC),              Slot(&C::SetPC),               Slot(&C::Step),
        Slot(&C::RunToBreakpoint),    Slot(&C::GetColor),            Slot(&C::GetDescription),
        Slot(&C::ParseExpression),    Slot(&C::EvaluateExpression),  Slot(&C::GetHi),
        Slot(&C::GetLo),              Slot(&C::SetHi),               Slot(&C::SetLo),
        Slot(&C::GetName),            Slot(&C::GetMemoryOffset),     Slot(&C::GetGPR32Value),
        Slot(&C::StepOver),           Slot(&C::StepOut),             Slot(&C::GetProgramCounter),
        Slot(&C::SetProgramCounter),  Slot(&C::GetRA),               Slot(&C::DisassembleWord),
        Slot(&C::GetNumCategories),   Slot(&C::GetNumRegsInCategory), Slot(&C::GetCategoryName),
        Slot(&C::GetRegName),         Slot(&C::PrintRegValue),       Slot(&C::GetRegValue),
        Slot(&C::SetRegValue),
    };
    for (size_t i = 0; i < slots.size(); i++)
        EXPECT_EQ(slots[i], static_cast<ptrdiff_t>(i)) << "operation " << i;

    using E = CpuExpressionContext;
    // The expression context has its own table, so its numbering starts again at 0 with
    // ParseReference; anything virtual placed before it would move all five.
    EXPECT_EQ(Slot(&E::ParseReference), 0);
    EXPECT_EQ(Slot(&E::ParseSymbol), 1);
    EXPECT_EQ(Slot(&E::GetReferenceValue), 2);
    EXPECT_EQ(Slot(&E::GetReferenceType), 3);
    EXPECT_EQ(Slot(&E::GetMemoryValue), 4);
}

TEST(CpuDebugAccessTest, CategoriesAndRegisterNames) {
    CpuState state;
    CpuDebugAccess debug(&state);
    EXPECT_EQ(debug.GetNumCategories(), 3);
    EXPECT_STREQ(debug.GetCategoryName(0), "GPR");
    EXPECT_STREQ(debug.GetCategoryName(1), "FPU");
    EXPECT_STREQ(debug.GetCategoryName(2), "VFPU");
    EXPECT_STREQ(debug.GetCategoryName(3), "???");
    EXPECT_STREQ(debug.GetCategoryName(-1), "???");
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(debug.GetNumRegsInCategory(c), 32);
    EXPECT_EQ(debug.GetNumRegsInCategory(3), 0);

    // Position is the register number. Number 30 goes by "fp", and the expression tests further
    // down rely on "s8" not being accepted as another name for it.
    const char *const kGprs[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    for (int i = 0; i < 32; i++)
        EXPECT_STREQ(debug.GetRegName(0, i), kGprs[i]);
    // The string was filled in before main, when no test was running to report a failure, so its
    // value is compared here.
    EXPECT_EQ(kRaNameAtLoad, "ra");

    struct Name {
        int category;
        int index;
        const char *text;
    };
    // VFPU names carry the register number as three lower-case hex digits: index 10 gives "v00a"
    // and 0x7F, the last of 128, gives "v07f". FPU names are decimal, so 31 gives "f31".
    const Name names[] = {
        {1, 0, "f0"},    {1, 31, "f31"},   {2, 0, "v000"},  {2, 0x7F, "v07f"}, {2, 10, "v00a"},
        // Out of range: no name is made up.
        {0, 32, "???"},  {0, -1, "???"},   {1, 32, "???"},  {1, -5, "???"},   {2, 128, "???"},
        {2, -1, "???"},  {3, 0, "???"},    {-1, 0, "???"},
    };
    for (const Name &n : names)
        EXPECT_STREQ(debug.GetRegName(n.category, n.index), n.text) << n.category << "/" << n.index;

    // A name survives three more names of any category.
    const char *first = debug.GetRegName(1, 7);
    // Three calls in three different categories follow before the first pointer is read again, so
    // four names can be used together, for instance in one format call. Nothing here promises that
    // a pointer outlives a fourth further call; a caller that keeps names longer has to copy them.
    debug.GetRegName(2, 1);
    debug.GetRegName(0, 4);
    debug.GetRegName(1, 9);
    EXPECT_STREQ(first, "f7");
}

TEST(CpuDebugAccessTest, RegisterReadsAndWritesAreRangeChecked) {
    CpuState state;
    CpuDebugAccess debug(&state);

    // The write of 5 to register 0 must be dropped, because MIPS hardwires that register to zero,
    // while the same write to register 1 goes through.
    debug.SetRegValue(0, 0, 5);
    debug.SetRegValue(0, 1, 5);
    debug.SetRegValue(0, 31, 0x08804010);
    EXPECT_EQ(state.r[0], 0u);
    EXPECT_EQ(state.r[1], 5u);
    EXPECT_EQ(debug.GetRegValue(0, 1), 5u);
    EXPECT_EQ(debug.GetGPR32Value(1), 5u);
    EXPECT_EQ(debug.GetRA(), 0x08804010u);

    // FPU values travel as raw bits, not as converted numbers: 0x3FC00000 has exponent 0x7F and
    // the top mantissa bit set, which is 1.5.
    debug.SetRegValue(1, 3, 0x3FC00000);
    EXPECT_EQ(state.f[3], 1.5f);
    EXPECT_EQ(debug.GetRegValue(1, 3), 0x3FC00000u);

    // A VFPU index is a register number, kept at its storage index.
    for (int n : {0x00, 0x20, 0x41, 0x7F}) {
        // The numbers are picked so that register number and storage index differ, apart from the
        // two ends: 0x20 lands at index 1 and 0x41 at 4 + 2 = 6, while 0 and 0x7F map to
        // themselves. Storing n in the value shows which register a wrong read came from.
        debug.SetRegValue(2, n, 0xA0000000u + n);
        EXPECT_EQ(state.vi[StorageIndex(n)], 0xA0000000u + n) << n;
        EXPECT_EQ(debug.GetRegValue(2, n), 0xA0000000u + n) << n;
    }
    // The opposite direction: index 0x20 is 16 * 2, so matrix 2, column 0, row 0, whose number is
    // 2 << 2 = 8. Code that used the number directly as an index would return 0xBBBB for register
    // 0x20 instead of 0x08.
    state.vi[0x20] = 0xBBBB;  // storage word 0x20 is register number 0x08
    EXPECT_EQ(debug.GetRegValue(2, 0x20), 0xA0000020u);
    EXPECT_EQ(debug.GetRegValue(2, 0x08), 0xBBBBu);

    // Bad indices and categories read 0 and write nothing.
    uint32_t r[32], fi[32], vi[128];
    // These copies are taken after the valid writes above. An unchecked index such as -1 or 32
    // would land next to its array, quite possibly in one of the others, so all three are
    // compared, not just the one addressed.
    memcpy(r, state.r, sizeof(r));
    memcpy(fi, state.fi, sizeof(fi));
    memcpy(vi, state.vi, sizeof(vi));
    const int bad[][2] = {{0, 32}, {0, -1}, {1, 32}, {1, -1}, {2, 128}, {2, -1}, {3, 0}, {-1, 1}};
    // Each pair goes through read, write and print, since each of the three operations has to make
    // its own range check.
    for (const auto &b : bad) {
        EXPECT_EQ(debug.GetRegValue(b[0], b[1]), 0u) << b[0] << "/" << b[1];
        debug.SetRegValue(b[0], b[1], 0xDEADBEEF);
        EXPECT_EQ(Print(debug, b[0], b[1]), "???") << b[0] << "/" << b[1];
    }
    EXPECT_EQ(memcmp(r, state.r, sizeof(r)), 0);
    EXPECT_EQ(memcmp(fi, state.fi, sizeof(fi)), 0);
    EXPECT_EQ(memcmp(vi, state.vi, sizeof(vi)), 0);
    // The direct accessor for general registers takes an index without a category, and needs the
    // same bounds at both ends.
    EXPECT_EQ(debug.GetGPR32Value(32), 0u);
    EXPECT_EQ(debug.GetGPR32Value(-1), 0u);
}

TEST(CpuDebugAccessTest, PrintedValuesAndFixedAnswers) {
    CpuState state;
    CpuDebugAccess debug(&state);
    state.r[5] = 0xABCDEF;
    state.f[2] = -0.25f;
    state.fi[3] = 0x7F800000;
    EXPECT_EQ(Print(debug, 0, 5), "00ABCDEF");
    EXPECT_EQ(Print(debug, 1, 2), "-0.250000");
    EXPECT_EQ(Print(debug, 1, 3), "inf");
    EXPECT_EQ(Print(debug, 2, 3), "N/A");
    // The largest float does not run past a small buffer.
    state.fi[4] = 0x7F7FFFFF;
    // The largest float has 39 digits before its point. Given a size of 6, five characters and the
    // terminator fit in bytes 0 to 5. The array is longer than the size passed, so the X still
    // standing at byte 6 shows that the limit was obeyed.
    char small[8];
    memset(small, 'X', sizeof(small));
    debug.PrintRegValue(1, 4, small, 6);
    EXPECT_STREQ(small, "34028");
    EXPECT_EQ(small[6], 'X');

    char word[32];
    // The word is shown in lower-case hex without being decoded. In the second call a size of 5
    // leaves room for "[123" and the terminator.
    debug.DisassembleWord(0x1234ABCD, 0x08800000, 4, word, sizeof(word));
    EXPECT_STREQ(word, "[1234abcd] UNKNOWN");
    memset(small, 'X', sizeof(small));
    debug.DisassembleWord(0x1234ABCD, 0, 4, small, 5);
    EXPECT_STREQ(small, "[123");

    EXPECT_EQ(debug.InstructionSize(), 4);
    EXPECT_STREQ(debug.GetName(), "R4");
    EXPECT_EQ(debug.GetMemoryOffset(), 0);

    // Two pairs of accessors, SetPC with GetPC and SetProgramCounter with GetProgramCounter, work
    // on one program counter. Each setter is read back through the other pair's getter, so a split
    // into two values would show.
    debug.SetPC(0x08804000);
    EXPECT_EQ(state.pc, 0x08804000u);
    EXPECT_EQ(debug.GetProgramCounter(), 0x08804000u);
    debug.SetProgramCounter(0x08804008);
    EXPECT_EQ(debug.GetPC(), 0x08804008u);
    debug.SetHi(0x11);
    debug.SetLo(0x22);
    EXPECT_EQ(state.hi, 0x11u);
    EXPECT_EQ(state.lo, 0x22u);
    EXPECT_EQ(debug.GetHi(), 0x11u);
    EXPECT_EQ(debug.GetLo(), 0x22u);

    // The run-loop operations leave the CPU alone.
    debug.BreakpointsChanged();
    // These calls return without executing a guest instruction: the pc set above, 0x08804008, has
    // to be unchanged after all five.
    debug.Step();
    debug.RunToBreakpoint();
    debug.StepOver();
    debug.StepOut();
    EXPECT_EQ(state.pc, 0x08804008u);
}

TEST(CpuDebugAccessTest, TheProcessViewFollowsTheCurrentCpuState) {
    // The process-wide CPU state is shared with other tests in this binary, so the two registers
    // touched here are saved and put back. Writing through the view and reading the state, then
    // the reverse, shows that both look at the same registers.
    const uint32_t savedPc = CurrentCpuState->pc;
    const uint32_t savedRa = CurrentCpuState->r[31];
    CurrentCpuDebug->SetPC(0x08812340);
    EXPECT_EQ(CurrentCpuState->pc, 0x08812340u);
    CurrentCpuState->r[31] = 0x08800100;
    EXPECT_EQ(CurrentCpuDebug->GetRA(), 0x08800100u);
    CurrentCpuState->pc = savedPc;
    CurrentCpuState->r[31] = savedRa;
}

TEST(CpuDebugAccessTest, AliveWhileTheEmulationRunsAndTheCoreIsUsable) {
    // The core state is a global too; it is saved now and restored after the table has run.
    const CoreRunState savedState = CurrentCoreState;
    struct Alive {
        bool initialised;
        bool quitting;
        CoreRunState state;
        bool alive;
    };
    // Being alive takes three things together: initialised, not quitting, and a state of Running,
    // FrameDone or Stepping. The first five rows vary the state with good flags, and the last two
    // spoil one flag each while the state is Running. A core halted for stepping still counts as
    // alive.
    const Alive cases[] = {
        {true, false, CoreRunState::Running, true},     {true, false, CoreRunState::FrameDone, true},
        {true, false, CoreRunState::Stepping, true},    {true, false, CoreRunState::PowerDown, false},
        {true, false, CoreRunState::Faulted, false},    {false, false, CoreRunState::Running, false},
        {true, true, CoreRunState::Running, false},
    };
    for (const Alive &c : cases) {
        SetEmulatorRunFlags(c.initialised, c.quitting);
        CurrentCoreState = c.state;
        EXPECT_EQ(CurrentCpuDebug->IsAlive(), c.alive)
            << c.initialised << c.quitting << " state " << static_cast<int>(c.state);
    }
    // The last row leaves both flags set. They are cleared here so that a later test does not
    // start with an emulator that looks initialised and about to quit.
    SetEmulatorRunFlags(false, false);
    CurrentCoreState = savedState;
}

// ---------------------------------------------------------------------------------------------
// Guest memory, code and breakpoints.

class CpuDebugMemoryTest : public guest_test::GuestMemoryTest {
protected:
    // Breakpoints are kept in a process-wide list outside the guest memory fixture, so they are
    // emptied separately, both here and in TearDown; the breakpoint test depends on starting from
    // an empty list.
    void SetUp() override {
        GuestMemoryTest::SetUp();
        ClearAllCodeBreakpoints();
    }
    // The translator goes first, while the base fixture is still up. Left attached, its blocks
    // would decide what marker words resolve to in the next test.
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        ClearAllCodeBreakpoints();
        GuestMemoryTest::TearDown();
    }
    static constexpr uint32_t kBase = 0x09B00000;
};

TEST_F(CpuDebugMemoryTest, DisassembleAndReadMemoryResolveBlocksAndKeepReplacements) {
    // The fake cache holds one block at offset 0x40 from the region start. The low bits of the
    // marker 0x68000040 carry that offset, and this is how the marker leads back to the addiu it
    // covers.
    auto *translator = new guest_test::RecordingTranslator;
    translator->cache.codeRegionStart = 0x7F0000000000ULL;
    translator->cache.codeRegionEnd = 0x7F0000001000ULL;
    translator->cache.blocks = {{0x7F0000000040ULL, 0x27BDFFF0, false}};  // addiu sp, sp, -16
    CurrentCpuState->AttachCodeTranslator(translator);

    WriteGuestU32(0x00851021, kBase);      // addu v0, a0, a1
    WriteGuestU32(0x68000040, kBase + 4);  // block marker over the addiu
    WriteGuestU32(0x6A000002, kBase + 8);  // replacement op over a lw
    // The replaced instruction is filed under its guest address, kBase + 8, and looked up there;
    // 0x8FBF0010 is the lw that appears after "* replacement:" below.
    RememberReplacedOp(kBase + 8, 0x8FBF0010);

    const char *text = CurrentCpuDebug->Disassemble(kBase);
    EXPECT_STREQ(text, "addu\tv0, a0, a1");
    EXPECT_STREQ(CurrentCpuDebug->Disassemble(kBase + 4), "addiu\tsp, sp, -0x10");
    EXPECT_STREQ(CurrentCpuDebug->Disassemble(kBase + 8), "* replacement: lw ra, 0x10(sp)");
    // Nothing was written to this word, and the zero it holds is the encoding of nop.
    EXPECT_STREQ(CurrentCpuDebug->Disassemble(kBase + 12), "nop");
    // On two char pointers EXPECT_EQ compares addresses, not text. The result is therefore
    // overwritten by the next call, and a caller who needs two lines at once has to copy the
    // first.
    EXPECT_EQ(CurrentCpuDebug->Disassemble(kBase), text);  // one shared buffer

    // Rejection has to look at the whole address: 0xC8800000 is the valid 0x08800000 with its two
    // top bits set, so a check that masks those bits off would accept it.
    for (uint32_t invalid : {0x00000000u, 0x0A000000u, 0xC8800000u, 0x00014000u}) {
        EXPECT_STREQ(CurrentCpuDebug->Disassemble(invalid), "-") << std::hex << invalid;
    }

    // A block marker is resolved to the instruction it covers, 0x27BDFFF0, but a replacement op
    // comes back as it stands in memory, even though Disassemble shows the covered lw for the same
    // address.
    EXPECT_EQ(CurrentCpuDebug->ReadMemory(kBase), 0x00851021u);
    EXPECT_EQ(CurrentCpuDebug->ReadMemory(kBase + 4), 0x27BDFFF0u);
    EXPECT_EQ(CurrentCpuDebug->ReadMemory(kBase + 8), 0x6A000002u);
}

TEST_F(CpuDebugMemoryTest, BreakpointsAreSetClearedAndToggled) {
    const uint32_t a = kBase + 0x40;
    EXPECT_FALSE(CurrentCpuDebug->IsBreakpoint(a));
    // Setting a breakpoint has to tell the host to redraw its disassembly. The count is compared
    // with "greater than", so more than one update per change is allowed.
    const int updates = host.disassemblyUpdates;
    CurrentCpuDebug->SetBreakpoint(a);
    EXPECT_TRUE(CurrentCpuDebug->IsBreakpoint(a));
    EXPECT_FALSE(CurrentCpuDebug->IsBreakpoint(a + 4));
    EXPECT_GT(host.disassemblyUpdates, updates);
    std::vector<CodeBreakpoint> list = ListCodeBreakpoints();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address, a);
    EXPECT_FALSE(list[0].temporary);

    // First toggle: an enabled breakpoint is removed from the list, not merely disabled. Second
    // toggle: with no entry at that address, a new one is made.
    CurrentCpuDebug->ToggleBreakpoint(a);
    EXPECT_FALSE(CurrentCpuDebug->IsBreakpoint(a));
    EXPECT_TRUE(ListCodeBreakpoints().empty());
    CurrentCpuDebug->ToggleBreakpoint(a);
    EXPECT_TRUE(CurrentCpuDebug->IsBreakpoint(a));

    // A disabled breakpoint is no breakpoint; toggling enables it again.
    ASSERT_TRUE(EnableCodeBreakpoint(a, false));
    EXPECT_FALSE(CurrentCpuDebug->IsBreakpoint(a));
    // Toggle has a third case, an entry that exists but is disabled. It is switched on in place,
    // which the list size of 1 confirms: neither removed nor added a second time.
    CurrentCpuDebug->ToggleBreakpoint(a);
    EXPECT_TRUE(CurrentCpuDebug->IsBreakpoint(a));
    EXPECT_EQ(ListCodeBreakpoints().size(), 1u);

    CurrentCpuDebug->ClearBreakpoint(a);
    EXPECT_FALSE(CurrentCpuDebug->IsBreakpoint(a));
    EXPECT_TRUE(ListCodeBreakpoints().empty());
}

// ---------------------------------------------------------------------------------------------
// Symbols: colours, descriptions and names in expressions.

class CpuDebugSymbolTest : public guest_test::GuestMemoryTest {
protected:
    // The global table pointer is redirected to a table owned by the fixture. The eight functions
    // are 0x100 bytes each and touch one another, covering offsets 0 to 0x7FF, so offset 0x800 is
    // the first address without a function. The maps are rebuilt after the last symbol has been
    // added.
    void SetUp() override {
        GuestMemoryTest::SetUp();
        saved_ = CurrentSymbolTable;
        CurrentSymbolTable = &table_;
        table_.RegisterModule("game", kModule, 0x10000);
        for (uint32_t i = 0; i < 8; i++) {
            const std::string name = "func" + std::to_string(i);
            table_.AddFunctionSymbol(name.c_str(), kModule + 0x100 * i, 0x100, -1);
        }
        // These two labels differ only in case and lie at different addresses; the expression test
        // uses them to pin down which one an ignoring-case match picks.
        table_.AddLabelSymbol("Main_Loop", kModule + 0x2000, -1);
        table_.AddLabelSymbol("main_loop", kModule + 0x3000, -1);
        table_.RebuildActiveMaps();
    }
    // The pointer must be put back before the fixture object is destroyed, because table_ is one
    // of its members and the global would be left pointing at freed storage.
    void TearDown() override {
        CurrentSymbolTable = saved_;
        GuestMemoryTest::TearDown();
    }
    static constexpr uint32_t kModule = 0x08900000;

private:
    SymbolTable table_;
    SymbolTable *saved_ = nullptr;
};

TEST_F(CpuDebugSymbolTest, ColoursCycleOverSixTintsByFunctionNumber) {
    // Offset 0x7FC is the last word of func7. The check makes sure that functions are numbered
    // from 0 in address order, on which the tints below depend.
    ASSERT_EQ(CurrentSymbolTable->FunctionNumberAt(kModule + 0x7FC), 7);
    // Function 6 gets tint 6 % 6 = 0 and function 7 gets tint 1, so the last two entries repeat
    // the first two.
    const uint32_t kTints[8] = {0x00E0FFFF, 0x00FFE0E0, 0x00E8E8FF, 0x00FFE0FF,
                                0x00E0FFE0, 0x00FFFFE0, 0x00E0FFFF, 0x00FFE0E0};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(CurrentCpuDebug->GetColor(kModule + 0x100 * i + 0x10), kTints[i]) << i;
    // One byte past func7, and an address outside the module, both give plain white, the colour
    // for "no function here".
    EXPECT_EQ(CurrentCpuDebug->GetColor(kModule + 0x800), 0xFFFFFFu);
    EXPECT_EQ(CurrentCpuDebug->GetColor(0x08000000), 0xFFFFFFu);
}

TEST_F(CpuDebugSymbolTest, DescriptionsNameTheFunctionOrShowTheAddress) {
    // Offset 0x304 is inside func3, not at its start, and still gives the bare name without an
    // offset. Where no function covers the address it is shown as eight hex digits in parentheses.
    EXPECT_EQ(CurrentCpuDebug->GetDescription(kModule + 0x304), "func3");
    EXPECT_EQ(CurrentCpuDebug->GetDescription(kModule + 0x900), "(08900900)");
}

TEST_F(CpuDebugSymbolTest, ExpressionsReadRegistersSymbolsAndMemory) {
    CpuState &cpu = *CurrentCpuState;
    cpu.r[31] = 0x08804010;
    cpu.r[29] = 0x09FFFF00;
    cpu.r[4] = 0x09FFFF10;
    cpu.f[1] = 1.5f;
    cpu.hi = 7;
    WriteGuestU32(0x12345678, 0x09FFFF08);
    WriteGuestU32(0xAABBCCDD, 0x09FFFF10);

    struct Eval {
        const char *text;
        uint32_t value;
    };
    // Plain numbers are hexadecimal: "MAIN_LOOP + 10" adds 0x10. Brackets read memory, four bytes
    // unless a size follows the comma. With sp at 0x09FFFF00, "[sp + 8]" reads the word at
    // 0x09FFFF08, and the little-endian word at a0 gives its low half 0xCCDD for size 2 and its
    // low byte 0xDD for size 1.
    const Eval cases[] = {
        {"ra + 4", 0x08804014},
        {"RA == r31", 1},
        {"[sp + 8]", 0x12345678},
        {"[a0, 2]", 0xCCDD},
        {"[a0, 1]", 0xDD},
        {"f1 * 2.0", 3},       // float mode: 3.0 truncated
        {"fi1", 0x3FC00000},   // the same register as integer bits
        {"hi * 2", 14},
        {"main_loop", kModule + 0x2000},  // the lower of two labels that match ignoring case
        {"MAIN_LOOP + 10", kModule + 0x2010},
        {"func3", kModule + 0x300},
    };
    for (const Eval &c : cases) {
        SCOPED_TRACE(c.text);
        CompiledExpression expression;
        ASSERT_TRUE(CurrentCpuDebug->ParseExpression(c.text, expression)) << GetExpressionError();
        uint32_t value = 0;
        ASSERT_TRUE(CurrentCpuDebug->EvaluateExpression(expression, value)) << GetExpressionError();
        EXPECT_EQ(value, c.value);
    }

    struct Fail {
        const char *text;
        const char *error;
    };
    // Address 0x09FFFF02 fails because the default size of four needs a multiple of 4. "v7f" has
    // two digits where a VFPU name has three, so it is no register; it is tried as a symbol, and
    // the message is the one for an unknown symbol.
    const Fail failures[] = {
        {"[0x09FFFF02]", "Invalid memory access (unaligned)"},
        {"[sp, 3]", "Invalid memory access size 3"},
        {"nosuchname + 1", "Invalid symbol \"nosuchname\""},
        {"v7f", "Invalid symbol \"v7f\""},
    };
    for (const Fail &f : failures) {
        SCOPED_TRACE(f.text);
        CompiledExpression expression;
        uint32_t value = 0xCAFE;
        // The && stops at the first step that fails, so the error text read below belongs to that
        // step, whether parsing or evaluating. The 0xCAFE put in beforehand shows that no failure
        // writes a result.
        const bool ok = CurrentCpuDebug->ParseExpression(f.text, expression) &&
                        CurrentCpuDebug->EvaluateExpression(expression, value);
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetExpressionError(), f.error);
        EXPECT_EQ(value, 0xCAFEu);
    }
}

// ---------------------------------------------------------------------------------------------
// The expression context on its own.

TEST(CpuExpressionContextTest, ReferencesByNameIgnoringCase) {
    CpuState state;
    CpuDebugAccess debug(&state);
    CpuExpressionContext context(&debug);
    struct Ref {
        const char *name;
        uint32_t reference;
    };
    // The high bits say which group a reference is in and the low bits the index: 0 to 31 general,
    // 32 to 34 for pc, hi and lo, 0x1000 for FPU as float, 0x2000 as integer, 0x4000 for VFPU as
    // float, 0x8000 as integer. The float VFPU form takes three hex digits, "v01A" giving 0x401A,
    // while the integer form is decimal, "vi127" giving 0x8000 + 0x7F.
    const Ref refs[] = {
        {"RA", 31},        {"r0", 0},          {"R31", 31},        {"zero", 0},      {"Fp", 30},
        {"t9", 25},        {"f3", 0x1003},     {"F31", 0x101F},    {"fi3", 0x2003},  {"FI0", 0x2000},
        {"v07f", 0x407F},  {"V000", 0x4000},   {"v01A", 0x401A},   {"vi127", 0x807F}, {"vi0", 0x8000},
        {"PC", 32},        {"hi", 33},         {"Lo", 34},
    };
    for (const Ref &r : refs) {
        uint32_t reference = 0xFFFF;
        EXPECT_TRUE(context.ParseReference(r.name, reference)) << r.name;
        EXPECT_EQ(reference, r.reference) << r.name;
    }
    // Near misses: too few digits, numbers one past the end (v080 is 128 in hex), a trailing
    // letter after "pc", and an empty name. The output argument keeps its old value on failure.
    for (const char *name : {"v7f", "v080", "r32", "f32", "fi32", "vi128", "pcx", "s8", ""}) {
        uint32_t reference = 0xFFFF;
        EXPECT_FALSE(context.ParseReference(name, reference)) << name;
        EXPECT_EQ(reference, 0xFFFFu) << name;
    }
}

TEST(CpuExpressionContextTest, ReferenceValuesAndTypes) {
    CpuState state;
    CpuDebugAccess debug(&state);
    CpuExpressionContext context(&debug);
    state.r[5] = 55;
    state.pc = 0x08804000;
    state.hi = 0x11;
    state.lo = 0x22;
    state.fi[3] = 0x3F800000;
    // Both VFPU values are stored through StorageIndex, so the lookups of 0x407F and 0x4020
    // succeed only if the context treats the low bits as a register number. Number 0x20 is at
    // storage index 1.
    state.vi[StorageIndex(0x7F)] = 0x40000000;
    state.vi[StorageIndex(0x20)] = 0x20;

    struct Value {
        uint32_t reference;
        uint32_t value;
        ExpressionValueType type;
    };
    // One FPU register holding the bits of 1.0 gives the same value through 0x1003 and 0x2003, and
    // only the type differs. The last three rows have no register behind them and read as all
    // ones. Their type still follows the group bit: 0x40FF is Float, 0x80FF is Integer.
    const Value values[] = {
        {5, 55, ExpressionValueType::Integer},
        {32, 0x08804000, ExpressionValueType::Integer},
        {33, 0x11, ExpressionValueType::Integer},
        {34, 0x22, ExpressionValueType::Integer},
        {0x1003, 0x3F800000, ExpressionValueType::Float},
        {0x2003, 0x3F800000, ExpressionValueType::Integer},
        {0x407F, 0x40000000, ExpressionValueType::Float},
        {0x807F, 0x40000000, ExpressionValueType::Integer},
        {0x4020, 0x20, ExpressionValueType::Float},
        {0x10000, 0xFFFFFFFF, ExpressionValueType::Integer},
        {0x80FF, 0xFFFFFFFF, ExpressionValueType::Integer},
        {0x40FF, 0xFFFFFFFF, ExpressionValueType::Float},
    };
    for (const Value &v : values) {
        EXPECT_EQ(context.GetReferenceValue(v.reference), v.value) << std::hex << v.reference;
        EXPECT_EQ(context.GetReferenceType(v.reference), v.type) << std::hex << v.reference;
    }
}

// A view that answers from elsewhere: the context asks through the view's operations.
class OverridingView : public CpuDebugAccess {
public:
    // The answer encodes both arguments, so a result shows what was asked: reference 0x2005
    // returns 0x1005, FPU category 1 and index 5, and 0x4005 returns 0x2005, VFPU category 2. pc,
    // hi and lo have operations of their own and get unrelated values, which tells them apart from
    // register reads.
    uint32_t GetRegValue(int category, int index) override { return 0x1000u * category + index; }
    uint32_t GetProgramCounter() override { return 0xFEED; }
    uint32_t GetHi() override { return 0xAA; }
    uint32_t GetLo() override { return 0xBB; }
};

TEST(CpuExpressionContextTest, ValuesComeThroughTheViewsOperations) {
    OverridingView view;
    CpuExpressionContext context(&view);
    EXPECT_EQ(context.GetReferenceValue(7), 7u);
    EXPECT_EQ(context.GetReferenceValue(32), 0xFEEDu);
    EXPECT_EQ(context.GetReferenceValue(33), 0xAAu);
    EXPECT_EQ(context.GetReferenceValue(34), 0xBBu);
    EXPECT_EQ(context.GetReferenceValue(0x2005), 0x1005u);
    EXPECT_EQ(context.GetReferenceValue(0x4005), 0x2005u);
}

class CpuExpressionMemoryTest : public guest_test::GuestMemoryTest {};

TEST_F(CpuExpressionMemoryTest, MemoryReadsCheckSizeAndAlignment) {
    CpuExpressionContext context(CurrentCpuDebug);
    // Stored little-endian, the bytes from 0x08000000 up are 44 33 22 11. The half at offset 2 is
    // therefore 0x1122 and the byte at offset 3 is 0x11. A half needs an even address and a byte
    // needs no alignment.
    WriteGuestU32(0x11223344, 0x08000000);
    char error[64];
    uint32_t value = 0;
    ASSERT_TRUE(context.GetMemoryValue(0x08000000, 4, value, error, sizeof(error)));
    EXPECT_EQ(value, 0x11223344u);
    ASSERT_TRUE(context.GetMemoryValue(0x08000002, 2, value, error, sizeof(error)));
    EXPECT_EQ(value, 0x1122u);
    ASSERT_TRUE(context.GetMemoryValue(0x08000003, 1, value, error, sizeof(error)));
    EXPECT_EQ(value, 0x11u);

    struct Bad {
        uint32_t address;
        uint32_t size;
        const char *error;
    };
    // Each row breaks one rule: the bad sizes use an aligned address, and the unaligned rows use a
    // valid size. The table leaves open which message wins when both are wrong.
    const Bad bad[] = {
        {0x08000000, 3, "Invalid memory access size 3"},
        {0x08000000, 8, "Invalid memory access size 8"},
        {0x08000000, 0, "Invalid memory access size 0"},
        {0x08000002, 4, "Invalid memory access (unaligned)"},
        {0x08000001, 2, "Invalid memory access (unaligned)"},
    };
    for (const Bad &b : bad) {
        value = 0xCAFE;
        EXPECT_FALSE(context.GetMemoryValue(b.address, b.size, value, error, sizeof(error)));
        EXPECT_STREQ(error, b.error);
        EXPECT_EQ(value, 0xCAFEu);
    }
    // A short error buffer is cut and terminated.
    char shortError[8];
    // Eight bytes hold the seven letters of "Invalid" and the terminator, so the message is cut
    // exactly at its first word.
    EXPECT_FALSE(context.GetMemoryValue(0x08000000, 3, value, shortError, sizeof(shortError)));
    EXPECT_STREQ(shortError, "Invalid");

    // An invalid address reads 0 through the bad-access path.
    test_support::LogCapture log;
    // The read is aligned and of a valid size, so it counts as a success and the expression goes
    // on with 0. The 0xCAFE set first proves that the zero was written by the call.
    value = 0xCAFE;
    EXPECT_TRUE(context.GetMemoryValue(0x00000000, 4, value, error, sizeof(error)));
    EXPECT_EQ(value, 0u);
}

}  // namespace
