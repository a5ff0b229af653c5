// The replacement table: installing and undoing replacement ops, what the CPU does with them,
// and the native bodies on guest memory, with a recording GPU object behind video memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "Core/MIPS/MIPSTables.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingGpu.h"
#include "RecordingTranslator.h"
#include "ReplacementTestSupport.h"

namespace {

using gpu_test::GpuCall;
using gpu_test::RecordingGpu;
using guest_test::GuestMemoryTest;
using test_support::LogCapture;
using test_support::TempDir;

// Register numbers.
constexpr int V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, T0 = 8, T1 = 9, T3 = 11, T7 = 15;
constexpr int S2 = 18, S3 = 19, S4 = 20, S5 = 21, SP = 29, RA = 31;

// Code, source and destination lie 64 KiB apart in RAM, so the small ranges used here do not touch
// each other. kVram stands for video memory, where the bodies involve the GPU.
constexpr uint32_t kFunc = 0x08804000;
constexpr uint32_t kSrc = 0x08810000;
constexpr uint32_t kDst = 0x08820000;
constexpr uint32_t kVram = 0x04010000;
constexpr uint32_t kRamEnd = 0x0A000000;  // 32 MiB of RAM

int RowOf(const char *name) { return guest_test::ReplacementRowOf(name); }

// Gives each test a freshly built replacement index, no known functions, no watches and zeroed
// registers. Tests then either call a row's body directly through Run, or make a function known,
// install its row and look at the patched memory.
class ReplacementTest : public GuestMemoryTest {
protected:
    // The base class goes first because the registers and guest memory used afterwards are its to
    // set up. The replacement state is cleared before the index is built, so records of an earlier
    // test cannot show up in this one.
    void SetUp() override {
        GuestMemoryTest::SetUp();
        savedStencil_ = g_Config.bDisableStencilTest;
        ClearReplacementState();
        BuildReplacementIndex();
        ForgetKnownFunctionsForTesting();
        ClearMemoryWatches();
        for (uint32_t &r : CurrentCpuState->r)
            r = 0;
        CurrentCpuState->pc = kFunc;
    }
    // Undoes SetUp with the base class last, while the state that the clearing calls work on still
    // exists.
    void TearDown() override {
        ClearMemoryWatches();
        ClearReplacementState();
        ForgetKnownFunctionsForTesting();
        g_Config.bDisableStencilTest = savedStencil_;
        GuestMemoryTest::TearDown();
    }

    uint32_t &Reg(int n) { return CurrentCpuState->r[n]; }

    // Makes (hash, size) a known function of that name, through the known-function file.
    void Know(const char *name, uint64_t hash, uint32_t size) {
        char line[128];
        // Know("memcpy", 0x1111, 64) writes "0000000000001111:64 = memcpy": the hash as 16 hex
        // digits, the size in decimal.
        snprintf(line, sizeof(line), "%016llx:%u = %s\n", static_cast<unsigned long long>(hash), size, name);
        LoadKnownFunctionFile(dir_.Write("known.ini", line));
    }

    // Calls the body without installing the row or going through the CPU, so pc and the op in
    // memory play no part. Arguments must be in the registers beforehand; the int is the body's
    // own return value, which many tests check as a formula of the size.
    int Run(const char *name) { return GetReplacementEntry(RowOf(name))->replaceFunc(); }

    // Bytes count up from first and wrap at 256, so a copy that is shifted or out of order shows
    // in the contents.
    void Fill(uint32_t address, uint32_t size, uint8_t first) {
        for (uint32_t i = 0; i < size; ++i)
            WriteGuestU8(static_cast<uint8_t>(first + i), address + i);
    }
    std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) {
        std::vector<uint8_t> out(size);
        for (uint32_t i = 0; i < size; ++i)
            out[i] = ReadGuestU8(address + i);
        return out;
    }

    // Watches that only count: reads of one range, writes of another.
    void WatchCopy(uint32_t source, uint32_t destination, uint32_t size) {
        // One copy counts as one hit on each watch whatever its length, so tests expect {1, 1} and
        // not a number of bytes.
        AddMemoryWatch({source, source + size, kWatchRead, 0, 0});
        AddMemoryWatch({destination, destination + size, kWatchWrite, 0, 0});
    }
    std::vector<uint32_t> WatchHits() {
        std::vector<uint32_t> hits;
        for (const MemoryWatch &w : ListMemoryWatches())
            hits.push_back(w.hits);
        return hits;
    }

    // Its constructor makes it the current GPU engine and its destructor puts the previous one
    // back. As a member it is in place before SetUp runs and stays until after TearDown.
    RecordingGpu gpu;
    TempDir dir_;

private:
    bool savedStencil_ = false;
};

// ---------------------------------------------------------------------------------------------
// The table and its index.

TEST_F(ReplacementTest, TheTableHasItsRowsInTheirPlaces) {
    // The count is pinned together with sample rows from the start, the middle and the end, so an
    // insertion or a removal anywhere shifts at least one checked number.
    ASSERT_EQ(GetReplacementFuncCount(), 74);
    // Row numbers are in replacement ops that outlive a run (save states): they must not move.
    EXPECT_EQ(RowOf("sinf"), 0);
    EXPECT_EQ(RowOf("memcpy"), 8);
    EXPECT_EQ(RowOf("memset"), 13);
    EXPECT_EQ(RowOf("fabsf"), 20);
    EXPECT_EQ(RowOf("godseaterburst_blit_texture"), 24);
    EXPECT_EQ(RowOf("omertachinmokunookitethelegacy_download_frame"), 73);
    for (int i = 0; i < 74; ++i) {
        const ReplacementEntry *e = GetReplacementEntry(i);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->name, nullptr) << i;
        EXPECT_NE(e->replaceFunc, nullptr) << i;
        // Hook rows and whole-function rows; no row hooks the returns.
        EXPECT_EQ(e->flags & REPFLAG_HOOKEXIT, 0u) << e->name;
        // Rows 0 to 23 replace whole functions and rows 24 to 73 are entry hooks, so the flag must
        // change exactly at 24.
        EXPECT_EQ((e->flags & REPFLAG_HOOKENTER) != 0, i >= 24) << e->name;
    }
    // The offset is in bytes from the function's start; with 88, a function at 0x08805000 gets its
    // hook at 0x08805058.
    EXPECT_EQ(GetReplacementEntry(RowOf("hexyzforce_monoclome_thread"))->hookOffset, 88);
    EXPECT_EQ(GetReplacementEntry(RowOf("starocean_write_stencil"))->hookOffset, 608);
    // 74 is one past the last row and -1 is below the first; both give null instead of reading
    // outside the table.
    EXPECT_EQ(GetReplacementEntry(74), nullptr);
    EXPECT_EQ(GetReplacementEntry(-1), nullptr);
}

// A lookup has to pass two filters: the hash and size must name a known function, and an enabled
// row must carry that name. Each of the entries below fails at a different point, except memcpy,
// which gives row 8.
TEST_F(ReplacementTest, OnlyEnabledRowsAreFoundByHash) {
    Know("memcpy", 0x1111, 64);
    Know("sinf", 0x2222, 64);      // disabled
    Know("fabsf", 0x3333, 64);     // disabled (and inline-capable)
    Know("strtok_r", 0x4444, 64);  // known, but no row
    EXPECT_EQ(FindReplacementsForHash(0x1111, 64), std::vector<int>{8});
    EXPECT_TRUE(FindReplacementsForHash(0x1111, 68).empty());  // the size is part of the key
    EXPECT_TRUE(FindReplacementsForHash(0x2222, 64).empty());
    EXPECT_TRUE(FindReplacementsForHash(0x3333, 64).empty());
    EXPECT_TRUE(FindReplacementsForHash(0x4444, 64).empty());
    EXPECT_TRUE(FindReplacementsForHash(0x5555, 64).empty());

    // Without an index (between a program's teardown and the next start-up) nothing is found.
    ClearReplacementState();
    // The function is still known here; only the index from names to rows is gone, which is enough
    // to find nothing.
    EXPECT_TRUE(FindReplacementsForHash(0x1111, 64).empty());
    BuildReplacementIndex();
    BuildReplacementIndex();  // building again does not list a row twice
    EXPECT_EQ(FindReplacementsForHash(0x1111, 64), std::vector<int>{8});
}

// ---------------------------------------------------------------------------------------------
// Installing and restoring.

TEST_F(ReplacementTest, WholeFunctionRowsPatchTheStartAndHooksTheirOffset) {
    Know("memcpy", 0xAAAA, 64);
    Know("hexyzforce_monoclome_thread", 0xBBBB, 256);
    Know("sinf", 0xCCCC, 64);
    WriteGuestU32(0x27BDFFF0, kFunc);
    // The hooked word is not the function's first; the start at 0x08805000 is left 0 to show that
    // a hook does not patch it.
    WriteGuestU32(0x8D092000, 0x08805000 + 88);
    WriteGuestU32(0x00001021, 0x08806000);

    LogCapture log;
    InstallReplacements(kFunc, 0xAAAA, 64);
    InstallReplacements(0x08805000, 0xBBBB, 256);
    InstallReplacements(0x08806000, 0xCCCC, 64);    // disabled row: never installed
    InstallReplacements(0x08807000, 0xAAAA, 68);    // not known

    // A replacement op is 0x6A000000 plus the row number: row 8, memcpy, gives 0x6A000008.
    EXPECT_EQ(ReadGuestU32(kFunc), 0x6A000008u);
    EXPECT_EQ(ReadGuestU32(0x08805000), 0u);
    // 0x19 is 25, the row of hexyzforce_monoclome_thread, and it sits at the hook offset.
    EXPECT_EQ(ReadGuestU32(0x08805000 + 88), 0x6A000019u);
    EXPECT_EQ(ReadGuestU32(0x08806000), 0x00001021u);
    EXPECT_EQ(ReadGuestU32(0x08807000), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("I[HLE]: Replaced memcpy at 08804000 with hash 000000000000aaaa\n"));
    // The log names the function's address, also for a hook.
    EXPECT_TRUE(log.HasLineEndingWith(
        "I[HLE]: Replaced hexyzforce_monoclome_thread at 08805000 with hash 000000000000bbbb\n"));
    // Two lines for four calls: the disabled row and the unknown size must stay silent as well as
    // unpatched.
    EXPECT_EQ(log.Count("Replaced"), 2);

    // The guest sees its own code through the replacement ops.
    EXPECT_EQ(ReadGuestInstruction(kFunc, true), 0x27BDFFF0u);
    EXPECT_EQ(ReadGuestInstruction(0x08805000 + 88, true), 0x8D092000u);
    // With false the raw word in memory is returned, replacement op included.
    EXPECT_EQ(ReadGuestInstruction(kFunc, false), 0x6A000008u);
}

// Patching stores the guest's op once. If a second patch stored what it finds in memory, the
// record would hold 0x6A000008 and a restore would put back a replacement op instead of guest
// code.
TEST_F(ReplacementTest, PatchingTwiceKeepsTheGuestsOwnOp) {
    WriteGuestU32(0x00851021, kFunc);
    // The result says whether memory was changed: true for the first patch and for another row,
    // false for the same row again.
    EXPECT_TRUE(PatchReplacementOp(kFunc, 8));
    // The same row again changes nothing.
    EXPECT_FALSE(PatchReplacementOp(kFunc, 8));
    EXPECT_EQ(ReadGuestInstruction(kFunc, true), 0x00851021u);

    // Another row over it is logged; the saved op is still the guest's.
    LogCapture log;
    EXPECT_TRUE(PatchReplacementOp(kFunc, 12));
    EXPECT_TRUE(log.HasLineEndingWith("W[HLE]: Replacement func changed at 08804000 (8 -> 12)\n"));
    // The op now names row 12 (0x0C), while the record still holds the op from before row 8.
    EXPECT_EQ(ReadGuestU32(kFunc), 0x6A00000Cu);
    uint32_t op = 0;
    ASSERT_TRUE(LookUpReplacedOp(kFunc, op));
    EXPECT_EQ(op, 0x00851021u);

    RestoreReplacedOps(kFunc, kFunc + 4);
    EXPECT_EQ(ReadGuestU32(kFunc), 0x00851021u);
}

TEST_F(ReplacementTest, AReplacementOpThatWasNotOursSavesNothing) {
    // A replacement op in memory without a record (written before the state was cleared):
    // the record is 0, so a restore leaves a nop.
    WriteGuestU32(0x6A000003, kFunc);
    // Row 3 differs from row 8, so the word does change and the call returns true, although there
    // is no guest op to save.
    EXPECT_TRUE(PatchReplacementOp(kFunc, 8));
    RestoreReplacedOps(kFunc, kFunc + 4);
    EXPECT_EQ(ReadGuestU32(kFunc), 0u);
}

// A translator may have put its own op over the guest's first instruction. The record must then
// hold the op that the block replaced, since the block's op in memory means nothing once the block
// is gone.
TEST_F(ReplacementTest, PatchingOverATranslatedBlockWarnsAndSavesTheBlocksOp) {
    auto *translator = new guest_test::RecordingTranslator();
    translator->cache.codeRegionStart = 0x7F0000000000ULL;
    translator->cache.codeRegionEnd = 0x7F0000001000ULL;
    // The block begins 0x40 bytes into the code region, which matches the low bits of 0x68000040
    // written at kFunc below; that is how the patch finds this block and its original op
    // 0x00851021.
    translator->cache.blocks = {{0x7F0000000040ULL, 0x00851021, false}};
    CurrentCpuState->AttachCodeTranslator(translator);
    WriteGuestU32(0x68000040, kFunc);

    LogCapture log;
    EXPECT_TRUE(PatchReplacementOp(kFunc, 8));
    // Detached before the lookup, so the op read below comes from the replacement record and not
    // from the block cache.
    CurrentCpuState->AttachCodeTranslator(nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("W[HLE]: Replacing jitted func address 08804000\n"));
    uint32_t op = 0;
    ASSERT_TRUE(LookUpReplacedOp(kFunc, op));
    EXPECT_EQ(op, 0x00851021u);
}

// Four patched words and a range given backwards. The range includes its upper end: 0x08900000 is
// restored, while 0x08900004 keeps its patch.
TEST_F(ReplacementTest, RestoringTakesEitherOrderAndForgetsTheRange) {
    const uint32_t inside[] = {0x08800000, 0x08840000, 0x08900000};
    for (uint32_t a : inside) {
        // Each op carries the upper half of its own address, for example 0x24020880 at 0x08800000,
        // so a word restored to the wrong place would be noticed.
        WriteGuestU32(0x24020000 | (a >> 16), a);
        ASSERT_TRUE(PatchReplacementOp(a, 13));
    }
    WriteGuestU32(0x00000021, 0x08900004);
    ASSERT_TRUE(PatchReplacementOp(0x08900004, 13));  // just outside
    // Guest code overwrote one replacement op: it is not written back, only forgotten.
    WriteGuestU32(0x11111111, 0x08840000);

    LogCapture log;
    RestoreReplacedOps(0x08900000, 0x08800000);
    // Three records lie in the range, but only two words are written back and counted; the log
    // gives the bounds in ascending order.
    EXPECT_TRUE(log.HasLineEndingWith("I[HLE]: Restored 2 replaced funcs between 08800000-08900000\n"));
    EXPECT_EQ(ReadGuestU32(0x08800000), 0x24020880u);
    EXPECT_EQ(ReadGuestU32(0x08840000), 0x11111111u);
    EXPECT_EQ(ReadGuestU32(0x08900000), 0x24020890u);
    EXPECT_EQ(ReadGuestU32(0x08900004), 0x6A00000Du);
    // The preset value shows that a failed lookup returns false and leaves the output alone.
    uint32_t op = 0xDEAD;
    EXPECT_FALSE(LookUpReplacedOp(0x08800000, op));
    EXPECT_EQ(op, 0xDEADu);
    EXPECT_TRUE(LookUpReplacedOp(0x08900004, op));

    // An empty range does nothing, not even the log line.
    log.Clear();
    // There is a record at exactly this address, so equal bounds mean an empty range, even though
    // the end of a longer range is included.
    RestoreReplacedOps(0x08900004, 0x08900004);
    EXPECT_EQ(ReadGuestU32(0x08900004), 0x6A00000Du);
    EXPECT_EQ(log.Count("Restored"), 0);
}

// ---------------------------------------------------------------------------------------------
// What the CPU does with an installed row.

TEST_F(ReplacementTest, TheInterpreterRunsTheBodyAndReturnsOrRunsTheHookedOp) {
    Know("memset", 0xAAAA, 64);
    Know("ff1_battle_effect", 0xBBBB, 64);
    WriteGuestU32(0x27BDFFF0, kFunc);
    const uint32_t hooked = 0x08805000;
    WriteGuestU32(0x24020005, hooked);  // addiu v0, zero, 5
    InstallReplacements(kFunc, 0xAAAA, 64);
    InstallReplacements(hooked, 0xBBBB, 64);

    // memset(kDst, 0x5A, 8) returns at once to ra.
    Reg(A0) = kDst;
    // Only the low byte counts: 0x15A fills with 0x5A.
    Reg(A1) = 0x15A;
    Reg(A2) = 8;
    Reg(RA) = 0x08900000;
    CurrentCpuState->pc = kFunc;
    InterpretOpcode(ReadGuestU32(kFunc));
    EXPECT_EQ(CurrentCpuState->pc, 0x08900000u);
    EXPECT_EQ(Reg(V0), kDst);
    // The ninth byte must still be 0, which shows that the fill stopped at 8.
    EXPECT_EQ(Bytes(kDst, 9), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0}));

    // The hook flushes the frame at a1, then the guest's own op runs.
    Reg(A1) = kVram;
    CurrentCpuState->pc = hooked;
    InterpretOpcode(ReadGuestU32(hooked));
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", kVram, 0x88000, 0}}));
    // The 5 comes from the guest's addiu and not from the hook, so it proves that the covered op
    // ran.
    EXPECT_EQ(Reg(V0), 5u);
    // Execution continues after the hook; ra, still 0x08900000, is not used.
    EXPECT_EQ(CurrentCpuState->pc, hooked + 4);
}

// ---------------------------------------------------------------------------------------------
// Copies.

TEST_F(ReplacementTest, MemcpyCopiesReportsAndReturnsTheDestination) {
    auto *translator = new guest_test::RecordingTranslator();
    CurrentCpuState->AttachCodeTranslator(translator);
    Fill(kSrc, 40, 1);
    WatchCopy(kSrc, kDst, 37);
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    Reg(A2) = 37;
    // The division drops the remainder: 37 / 4 is 9, plus 10 gives 19.
    EXPECT_EQ(Run("memcpy"), 37 / 4 + 10);
    EXPECT_EQ(Bytes(kDst, 37), Bytes(kSrc, 37));
    EXPECT_EQ(ReadGuestU8(kDst + 37), 0);
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1}));
    // Translated blocks in the source are dropped first, so that the guest's own code is copied.
    ASSERT_EQ(translator->invalidations.size(), 1u);
    // The range is the source with its exact length; the destination is not invalidated here.
    EXPECT_EQ(translator->invalidations[0], std::make_pair(kSrc, 37u));
    // Detached only after the recorded invalidations have been read; the pointer is not used after
    // this.
    CurrentCpuState->AttachCodeTranslator(nullptr);
    EXPECT_TRUE(gpu.calls.empty());
}

// A length of 0 still has to set V0, because callers may use the returned destination, but it must
// not count as a memory access.
TEST_F(ReplacementTest, MemcpyOfNothingOnlySetsTheResult) {
    WatchCopy(kSrc, kDst, 16);
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    Reg(A2) = 0;
    EXPECT_EQ(Run("memcpy"), 10);
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{0, 0}));
    Reg(A0) = kDst;
    // The empty case of memcpy_jak returns 5, not the 7 that its formula for real copies would
    // give for 0 bytes.
    EXPECT_EQ(Run("memcpy_jak"), 5);
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(Reg(A0), kDst);  // the loop's registers are only set by a real copy
}

TEST_F(ReplacementTest, OverlappingCopiesFollowEachRoutinesOrder) {
    // Destination 4 bytes above the source, 32 bytes: memcpy goes forward in 16-byte blocks,
    // memcpy_jak byte by byte, memmove keeps the source intact.
    std::vector<uint8_t> blocks(32), bytes(32), moved(32);
    // The first 16-byte block is read before any of it is written, so it is a true copy of source
    // bytes 0 to 15.
    for (int i = 0; i < 16; ++i)
        blocks[i] = static_cast<uint8_t>(i);
    // The first block was written to source offsets 4 to 19, so offsets 16 to 19 now hold 12 to
    // 15. The second block reads those four, then the untouched 20 to 31.
    const uint8_t secondBlock[16] = {12, 13, 14, 15, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    memcpy(blocks.data() + 16, secondBlock, 16);
    for (int i = 0; i < 32; ++i) {
        // Going byte by byte, each read from the fifth on gets what was written four steps
        // earlier, so 0, 1, 2, 3 repeats. A copy of the source as it was would be 0 to 31.
        bytes[i] = static_cast<uint8_t>(i % 4);
        moved[i] = static_cast<uint8_t>(i);
    }
    struct Case {
        const char *row;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {{"memcpy", blocks}, {"memcpy_jak", bytes}, {"memmove", moved}};
    for (const Case &c : cases) {
        // The buffer is refilled for each routine because the overlapping copy before it changed
        // its own source.
        Fill(kSrc, 48, 0);
        Reg(A0) = kSrc + 4;
        Reg(A1) = kSrc;
        Reg(A2) = 32;
        Run(c.row);
        EXPECT_EQ(Bytes(kSrc + 4, 32), c.expected) << c.row;
        // The four bytes below the destination belong only to the source and must survive.
        EXPECT_EQ(Bytes(kSrc, 4), (std::vector<uint8_t>{0, 1, 2, 3})) << c.row;
    }

    // Downwards every routine gives the source bytes.
    std::vector<uint8_t> shifted(32);
    // With the destination below the source, a forward copy reads each byte before overwriting it,
    // so the order makes no difference.
    for (int i = 0; i < 32; ++i)
        shifted[i] = static_cast<uint8_t>(i + 4);
    for (const char *row : {"memcpy", "memcpy_jak", "memmove"}) {
        Fill(kSrc, 48, 0);
        Reg(A0) = kSrc;
        Reg(A1) = kSrc + 4;
        Reg(A2) = 32;
        Run(row);
        EXPECT_EQ(Bytes(kSrc, 32), shifted) << row;
    }
}

// Besides copying, this body leaves registers as the guest's loop would, for code that reads them
// afterwards.
TEST_F(ReplacementTest, MemcpyJakLeavesTheLoopRegisters) {
    Fill(kSrc, 10, 7);
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    Reg(A2) = 10;
    // A value other than 0, so the 0 expected below must have been written by the body.
    Reg(T0) = 0x1234;
    // Ten bytes give 10 * 8 + 7 = 87.
    EXPECT_EQ(Run("memcpy_jak"), 10 * 8 + 7);
    EXPECT_EQ(Bytes(kDst, 10), Bytes(kSrc, 10));
    EXPECT_EQ(Reg(T0), 0u);
    EXPECT_EQ(Reg(A0), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(A2), 0u);
    // A3 ends one past the last byte written, and V0 keeps the destination's start.
    EXPECT_EQ(Reg(A3), kDst + 10);
    EXPECT_EQ(Reg(V0), kDst);
}

TEST_F(ReplacementTest, Memcpy16CountsSixteenByteUnits) {
    Fill(kSrc, 64, 1);
    WatchCopy(kSrc, kDst, 48);
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    // Three units are 48 bytes: the watches, the return value 48 / 4 + 10 = 22 and the untouched
    // byte at offset 48 all go by bytes, not units.
    Reg(A2) = 3;
    EXPECT_EQ(Run("memcpy16"), 48 / 4 + 10);
    EXPECT_EQ(Bytes(kDst, 48), Bytes(kSrc, 48));
    EXPECT_EQ(ReadGuestU8(kDst + 48), 0);
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1}));
}

// For a copy into video memory each routine asks TryMemoryCopy first and moves the bytes itself
// only if the GPU declines. Both answers are tried for all four routines.
TEST_F(ReplacementTest, VideoMemoryCopiesAreOfferedToTheGpuFirst) {
    for (const char *row : {"memcpy", "memcpy_jak", "memcpy16", "memmove"}) {
        // One 16-byte unit for memcpy16 equals 16 bytes for the others, so one expected call
        // serves all rows.
        const uint32_t units = strcmp(row, "memcpy16") == 0 ? 1 : 16;
        for (bool accept : {true, false}) {
            gpu.calls.clear();
            gpu.acceptCopies = accept;
            Fill(kSrc, 16, 0x40);
            Fill(kVram, 16, 0);
            const std::vector<uint8_t> before = Bytes(kVram, 16);
            // Watches are set anew on each pass, after the fills, so the hits start at 0 and
            // belong to this copy alone.
            ClearMemoryWatches();
            WatchCopy(kSrc, kVram, 16);
            Reg(A0) = kVram;
            Reg(A1) = kSrc;
            Reg(A2) = units;
            Run(row);
            // The recorder stores destination, size, source, which is not the parameter order of
            // TryMemoryCopy.
            EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"TryMemoryCopy", kVram, 16, kSrc}})) << row;
            // Taken by the GPU: guest memory stays as it was, the watches still hear of it.
            EXPECT_EQ(Bytes(kVram, 16), accept ? before : Bytes(kSrc, 16)) << row;
            EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1})) << row;
        }
    }
    // A RAM-to-RAM copy is never offered.
    gpu.calls.clear();
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    Reg(A2) = 16;
    Run("memcpy");
    EXPECT_TRUE(gpu.calls.empty());
}

TEST_F(ReplacementTest, CopiesThatLeaveGuestMemoryAreSkipped) {
    // The source runs past the end of RAM: nothing is copied, nothing beyond it is read.
    for (const char *row : {"memcpy", "memcpy_jak", "memcpy16", "memmove"}) {
        Fill(kDst, 64, 0x80);
        ClearMemoryWatches();
        // Only the first 16 of the 64 source bytes lie in RAM. The copy is refused as a whole and
        // does not stop at the end of RAM.
        WatchCopy(kRamEnd - 16, kDst, 64);
        Reg(A0) = kDst;
        Reg(A1) = kRamEnd - 16;
        Reg(A2) = strcmp(row, "memcpy16") == 0 ? 4 : 64;
        Run(row);
        std::vector<uint8_t> untouched(64);
        for (int i = 0; i < 64; ++i)
            untouched[i] = static_cast<uint8_t>(0x80 + i);
        EXPECT_EQ(Bytes(kDst, 64), untouched) << row;
        // The guest still gets its return value, and the watches count the range that was asked
        // for.
        EXPECT_EQ(Reg(V0), kDst) << row;
        EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1})) << row;
    }
}

TEST_F(ReplacementTest, SwizzledCopyMakesBlocksOfEightRowsBySixteenBytes) {
    // Pitch 32 (two columns), height 5: one band of 8 rows, the last 3 read past the height.
    constexpr uint32_t kPitch = 32;
    // All eight rows of the band are filled, although the height is 5, because the body copies
    // whole bands. The value row * 16 + x / 2 stays at or below 127, so rows and 16-byte columns
    // differ: row 1, x 16 gives 24.
    for (uint32_t row = 0; row < 8; ++row)
        for (uint32_t x = 0; x < kPitch; ++x)
            WriteGuestU8(static_cast<uint8_t>(row * 16 + x / 2), kSrc + row * kPitch + x);
    // The reported size follows the height, 32 * 5 = 160 bytes, although 256 bytes are moved.
    WatchCopy(kSrc, kDst, kPitch * 5);
    Reg(A0) = kDst;
    Reg(A1) = kSrc;
    Reg(A2) = kPitch;
    Reg(A3) = 5;
    EXPECT_EQ(Run("memcpy_swizzled"), kPitch * 5 / 4 + 10);
    // Unlike the other copies, this one returns 0 and not the destination.
    EXPECT_EQ(Reg(V0), 0u);
    EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1}));
    // Block 0 is column 0 of rows 0-7, block 1 column 1 of rows 0-7.
    for (uint32_t column = 0; column < 2; ++column) {
        for (uint32_t row = 0; row < 8; ++row) {
            // A block takes 8 * 16 = 128 bytes. Column 1, row 2 lands at 128 + 32 = 160 and comes
            // from source offset 2 * 32 + 16 = 80.
            const uint32_t at = kDst + column * 128 + row * 16;
            EXPECT_EQ(Bytes(at, 16), Bytes(kSrc + row * kPitch + column * 16, 16))
                << "column " << column << " row " << row;
        }
    }
    EXPECT_TRUE(gpu.calls.empty());

    // A source in video memory is flushed first.
    Reg(A1) = kVram;
    // Pitch 16 and height 8 make the flushed size 128 bytes.
    Reg(A2) = 16;
    Reg(A3) = 8;
    Run("memcpy_swizzled");
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", kVram, 128, 0}}));
}

// ---------------------------------------------------------------------------------------------
// Fills.

TEST_F(ReplacementTest, MemsetFillsWithTheLowByte) {
    AddMemoryWatch({kDst, kDst + 20, kWatchWrite, 0, 0});
    Reg(A0) = kDst;
    // The upper 24 bits are set to show that they are ignored.
    Reg(A1) = 0xFFFFFF33;
    Reg(A2) = 20;
    EXPECT_EQ(Run("memset"), 20 / 4 + 10);
    // Twenty bytes of 0x33, then a 21st that must still be 0, to catch a fill that runs one too
    // far.
    EXPECT_EQ(Bytes(kDst, 21), [] {
        std::vector<uint8_t> v(21, 0x33);
        v[20] = 0;
        return v;
    }());
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(WatchHits(), std::vector<uint32_t>{1});
}

TEST_F(ReplacementTest, MemsetJakLeavesTheLoopRegisters) {
    Reg(A0) = kDst;
    Reg(A1) = 0x7E;
    Reg(A2) = 12;
    // Twelve bytes give 12 * 6 + 7 = 79. The length in A2 is counted down past 0, which is why it
    // is expected to end as 0xFFFFFFFF.
    EXPECT_EQ(Run("memset_jak"), 12 * 6 + 7);
    EXPECT_EQ(Bytes(kDst, 12), std::vector<uint8_t>(12, 0x7E));
    EXPECT_EQ(Reg(T0), kDst + 12);
    EXPECT_EQ(Reg(A2), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(A3), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(V0), kDst);

    Reg(A0) = kDst;
    Reg(A2) = 0;
    // A marker: an empty fill returns early with 5 and must leave the loop's registers as they
    // were.
    Reg(T0) = 1;
    EXPECT_EQ(Run("memset_jak"), 5);
    EXPECT_EQ(Reg(V0), kDst);
    EXPECT_EQ(Reg(T0), 1u);
}

// Fills follow the same rule as copies: the GPU is asked first, and guest memory is written only
// if it declines. The watch hears of the fill in both cases.
TEST_F(ReplacementTest, VideoMemoryFillsAreOfferedToTheGpu) {
    for (const char *row : {"memset", "memset_jak"}) {
        for (bool accept : {true, false}) {
            gpu.calls.clear();
            gpu.acceptFills = accept;
            Fill(kVram, 8, 0);
            ClearMemoryWatches();
            AddMemoryWatch({kVram, kVram + 8, kWatchWrite, 0, 0});
            Reg(A0) = kVram;
            Reg(A1) = 0xAB;
            Reg(A2) = 8;
            Run(row);
            EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"TryMemoryFill", kVram, 8, 0xAB}})) << row;
            // Fill put 0 in the first byte, so 0 means that the body left memory to the GPU.
            EXPECT_EQ(ReadGuestU8(kVram), accept ? 0 : 0xAB) << row;
            EXPECT_EQ(WatchHits(), std::vector<uint32_t>{1}) << row;
        }
    }
    // Past the end of RAM nothing is written.
    Reg(A0) = kRamEnd - 4;
    Reg(A1) = 1;
    Reg(A2) = 8;
    Run("memset");
    // These four bytes are inside RAM, but the 8-byte fill is not, so the whole fill is dropped.
    EXPECT_EQ(ReadGuestU32(kRamEnd - 4), 0u);
}

// The copy and fill bodies over 1 MiB at the start of the address space (which holds the
// scratchpad), across the end of RAM and outside memory, as destination and as source: one line
// for the range, the destination in V0 at once, and nothing written.
TEST_F(ReplacementTest, BadRangesCostOneLineAndWriteNothing) {
    struct Case {
        uint32_t start;
        const char *line;
    };
    // The second range has 16 bytes inside RAM before it crosses the end. The addresses in the
    // expected texts are the start of the range, so a body that reported per byte would fail on
    // the number of lines.
    const Case starts[] = {{0x00000000, "Unknown GetPointer 00000000"},
                           {0x09FFFFF0, "GetPointer range 09fffff0 size 00100000 leaves its view"},
                           {0xC8A00000, "Unknown GetPointer c8a00000"}};
    struct Row {
        const char *name;
        bool badSource;
    };
    // The fills appear only as destinations, since they have no source address.
    const Row rows[] = {{"memcpy", false},     {"memcpy", true},     {"memcpy_jak", false}, {"memcpy_jak", true},
                        {"memcpy16", false},   {"memcpy16", true},   {"memmove", false},    {"memmove", true},
                        {"memset", false},     {"memset_jak", false}};
    for (const Row &row : rows) {
        for (const Case &c : starts) {
            SCOPED_TRACE(testing::Message() << row.name << (row.badSource ? " from " : " to ") << std::hex << c.start);
            // The six-character prefix matches memset_jak as well. For these rows A1 is the fill
            // byte and not an address.
            const bool fill = strncmp(row.name, "memset", 6) == 0;
            // Known patterns go where a partly valid range could be written: the scratchpad, the
            // last 16 bytes of RAM, and the good destination used when the source is bad.
            memset(GuestScratchpad, 0x11, kGuestScratchpadSize);
            memset(GuestMemoryBase + kRamEnd - 16, 0x11, 16);
            memset(GuestMemoryBase + kDst, 0x22, 0x100000);
            Reg(A0) = row.badSource ? kDst : c.start;
            Reg(A1) = fill ? 0x5B : (row.badSource ? c.start : kSrc);
            // 0x10000 units of 16 bytes are the same 1 MiB as 0x100000 bytes.
            Reg(A2) = strcmp(row.name, "memcpy16") == 0 ? 0x10000 : 0x100000;
            // Created after the preparation, so the single line expected below can only come from
            // the body.
            LogCapture log;
            const auto started = std::chrono::steady_clock::now();
            Run(row.name);
            // A generous limit that still catches a body that handles the bad range byte by byte
            // at great cost.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            EXPECT_EQ(Reg(V0), row.badSource ? kDst : c.start);
            ASSERT_EQ(log.sink.lines.size(), 1u);
            EXPECT_NE(log.sink.lines[0].second.find(c.line), std::string::npos) << log.sink.lines[0].second;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestScratchpad), kGuestScratchpadSize),
                      std::string(kGuestScratchpadSize, '\x11'));
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestMemoryBase + kRamEnd - 16), 16),
                      std::string(16, '\x11'));
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestMemoryBase + kDst), 0x100000),
                      std::string(0x100000, '\x22'));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Texts and math: the disabled rows' bodies against the host's C library.

TEST_F(ReplacementTest, TextBodiesAgreeWithTheCLibrary) {
    struct Case {
        const char *a;
        const char *b;
        uint32_t n;
    };
    // "\xff" against "a" checks that bytes compare as unsigned: 0xFF is greater than 'a', while a
    // signed char would make it smaller. "abd" and "abc" with n = 2 differ for strcmp but are
    // equal for strncmp.
    const Case cases[] = {
        {"", "", 4},         {"abc", "abc", 3},  {"abc", "abd", 3},  {"abd", "abc", 2},
        {"ab", "abc", 8},    {"abc", "ab", 8},   {"\xff", "a", 1},   {"hello", "help", 3},
        {"hello", "world", 0},
    };
    auto put = [](uint32_t at, const char *text) {
        // The condition is <= so that the terminating NUL is written too.
        for (size_t i = 0; i <= strlen(text); ++i)
            WriteGuestU8(static_cast<uint8_t>(text[i]), at + static_cast<uint32_t>(i));
    };
    // The library promises only the sign of a comparison. The strcmp body has to return exactly
    // -1, 0 or 1, while strncmp is held to the sign alone.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case &c : cases) {
        put(kSrc, c.a);
        put(kDst, c.b);
        Reg(A0) = kSrc;
        // "hello" gives 5 * 4 + 7 = 27.
        EXPECT_EQ(Run("strlen"), static_cast<int>(strlen(c.a)) * 4 + 7);
        EXPECT_EQ(Reg(V0), strlen(c.a)) << c.a;

        Reg(A0) = kSrc;
        Reg(A1) = kDst;
        Run("strcmp");
        EXPECT_EQ(static_cast<int32_t>(Reg(V0)), sign(strcmp(c.a, c.b))) << c.a << " " << c.b;

        Reg(A0) = kSrc;
        Reg(A1) = kDst;
        Reg(A2) = c.n;
        EXPECT_EQ(Run("strncmp"), static_cast<int>(c.n / 4 + 10));
        EXPECT_EQ(sign(static_cast<int32_t>(Reg(V0))), sign(strncmp(c.a, c.b, c.n))) << c.a << " " << c.b;

        // strncpy pads with zeros; compare the whole n bytes with the library's.
        char expected[16];
        // Both buffers start as 0x55, so bytes past n must keep that value. For "ab" with n = 8
        // the result is 'a', 'b', six zeros and then eight times 0x55; for "help" with n = 3 no
        // NUL is written.
        memset(expected, 0x55, sizeof(expected));
        strncpy(expected, c.b, c.n);
        for (uint32_t i = 0; i < 16; ++i)
            WriteGuestU8(0x55, kSrc + 0x100 + i);
        Reg(A0) = kSrc + 0x100;
        Reg(A1) = kDst;
        Reg(A2) = c.n;
        Run("strncpy");
        EXPECT_EQ(Reg(V0), kSrc + 0x100);
        EXPECT_EQ(Bytes(kSrc + 0x100, 16), std::vector<uint8_t>(expected, expected + 16)) << c.b;

        Reg(A0) = kSrc + 0x200;
        Reg(A1) = kDst;
        Run("strcpy");
        EXPECT_EQ(Bytes(kSrc + 0x200, static_cast<uint32_t>(strlen(c.b)) + 1),
                  std::vector<uint8_t>(c.b, c.b + strlen(c.b) + 1));
    }

    // A text that runs to the end of RAM without its NUL has no length and is not copied.
    Fill(kRamEnd - 8, 8, 'a');
    // The last eight bytes of RAM hold 'a' to 'h', so a scan for the NUL would have to leave RAM.
    Reg(A0) = kRamEnd - 8;
    Run("strlen");
    EXPECT_EQ(Reg(V0), 0u);
    Reg(A0) = kDst;
    Reg(A1) = kRamEnd - 8;
    // A marker that shows whether strcpy wrote even its first byte.
    WriteGuestU8('z', kDst);
    Run("strcpy");
    EXPECT_EQ(ReadGuestU8(kDst), 'z');
    // Untranslatable addresses compare equal.
    Reg(A0) = 0x00000010;
    Reg(A1) = kDst;
    Run("strcmp");
    EXPECT_EQ(Reg(V0), 0u);
}

// These bodies take their arguments in f12 and f13 and leave the result in f0. The results are
// compared for equality with the host's functions, not within a tolerance.
TEST_F(ReplacementTest, MathBodies) {
    auto f = [](int n) -> float & { return CurrentCpuState->f[n]; };
    // The host library at run time, not the compiler's folded constants.
    volatile float half = 0.5f, y = 3.0f, x = -4.0f;
    f(12) = half;
    EXPECT_EQ(Run("sinf"), 80);
    EXPECT_EQ(f(0), sinf(half));
    f(12) = y;
    f(13) = x;
    EXPECT_EQ(Run("atan2f"), 120);
    EXPECT_EQ(f(0), atan2f(y, x));
    // Works on the bits: only the sign bit is cleared, 0xC0490FDB becomes 0x40490FDB.
    CurrentCpuState->fi[12] = 0xC0490FDB;
    EXPECT_EQ(Run("fabsf"), 4);
    EXPECT_EQ(CurrentCpuState->fi[0], 0x40490FDBu);

    // Rounding through a truncating conversion: whole, huge and NaN values come back as they are.
    struct Case {
        float in;
        float floorOut;
        float ceilOut;
    };
    const float nan = std::nanf("");
    // 3.0e9 does not fit a 32-bit integer and -2147483648 is the smallest that does, so both test
    // the limits of the truncating conversion. -0.5 and 1.0e-30 truncate to 0 and need the step
    // down or up.
    const Case cases[] = {
        {1.5f, 1.0f, 2.0f},        {-1.5f, -2.0f, -1.0f},  {0.25f, 0.0f, 1.0f},
        {-0.5f, -1.0f, 0.0f},      {2.0f, 2.0f, 2.0f},     {-3.0f, -3.0f, -3.0f},
        {-0.0f, -0.0f, -0.0f},     {3.0e9f, 3.0e9f, 3.0e9f}, {-2147483648.0f, -2147483648.0f, -2147483648.0f},
        {1.0e-30f, 0.0f, 1.0f},
    };
    for (const Case &c : cases) {
        f(12) = c.in;
        EXPECT_EQ(Run("floorf"), 30);
        EXPECT_EQ(f(0), c.floorOut) << c.in;
        // -0.0 and 0.0 compare equal, so the sign is checked separately; for ceilf only the value
        // is compared.
        EXPECT_EQ(std::signbit(f(0)), std::signbit(c.floorOut)) << c.in;
        Run("ceilf");
        EXPECT_EQ(f(0), c.ceilOut) << c.in;
    }
    f(12) = nan;
    Run("floorf");
    // NaN is not equal to itself, so it needs its own check outside the table.
    EXPECT_TRUE(std::isnan(f(0)));
}

// ---------------------------------------------------------------------------------------------
// Display-list writers.

TEST_F(ReplacementTest, MatrixWritersEmitCommandWords) {
    const uint32_t matrix = kSrc;
    // The sixteen floats 1.0 to 16.0 all differ, so a value taken from the wrong element shows up.
    for (int i = 0; i < 16; ++i) {
        const float value = 1.0f + static_cast<float>(i);
        uint32_t bits;
        memcpy(&bits, &value, 4);
        WriteGuestU32(bits, matrix + static_cast<uint32_t>(i) * 4);
    }
    auto valueWord = [&](uint32_t command, int element) {
        // The command fills the top byte and the float gives its upper 24 bits, losing the lowest
        // 8. Element 1 is 2.0, bits 0x40000000, and with command 0x3F gives 0x3F400000.
        return (command << 24) | (ReadGuestU32(matrix + static_cast<uint32_t>(element) * 4) >> 8);
    };

    // dl_write_matrix: the list record keeps its write pointer at +8.
    struct Case {
        uint32_t kind;
        uint32_t command;
        int values;
    };
    // Kind 0 writes all 16 values and the others 12. Kind 9 stands for a kind without a command of
    // its own: it still writes 12 values, with command 0.
    const Case cases[] = {{0, 0x3E, 16}, {1, 0x3C, 12}, {2, 0x3A, 12}, {3, 0x40, 12}, {9, 0x00, 12}};
    for (const Case &c : cases) {
        const uint32_t record = kDst, list = kDst + 0x100;
        WriteGuestU32(list, record + 8);
        ClearMemoryWatches();
        AddMemoryWatch({matrix, matrix + 64, kWatchRead, 0, 0});
        AddMemoryWatch({record + 8, record + 12, kWatchWrite, 0, 0});
        // 68 bytes is the longest output, one command word and 16 values.
        AddMemoryWatch({list, list + 68, kWatchWrite, 0, 0});
        Reg(A0) = record;
        Reg(A1) = c.kind;
        Reg(A2) = matrix;
        EXPECT_EQ(Run("dl_write_matrix"), 60);
        // One leading word plus the values: 52 bytes for 12 values, 68 for 16. The new pointer is
        // both returned in V0 and stored in the record.
        const uint32_t next = list + static_cast<uint32_t>(c.values) * 4 + 4;
        EXPECT_EQ(Reg(V0), next);
        EXPECT_EQ(ReadGuestU32(record + 8), next);
        EXPECT_EQ(ReadGuestU32(list), c.command << 24);
        for (int i = 0; i < c.values; ++i) {
            // Twelve values are the first three of each group of four: value 3 is element 4 and
            // value 11 is element 14. The value words use the command after the leading one.
            const int element = c.values == 16 ? i : (i / 3) * 4 + i % 3;
            EXPECT_EQ(ReadGuestU32(list + 4 + static_cast<uint32_t>(i) * 4), valueWord(c.command + 1, element))
                << "kind " << c.kind << " value " << i;
        }
        EXPECT_EQ(WatchHits(), (std::vector<uint32_t>{1, 1, 1}));
    }
    // A write pointer that does not translate writes nothing.
    WriteGuestU32(0x00000100, kDst + 8);
    Reg(A0) = kDst;
    Reg(A1) = 0;
    EXPECT_EQ(Run("dl_write_matrix"), 60);
    // The return value 60 does not depend on success, so V0 and the unchanged pointer are what
    // tell that nothing was written.
    EXPECT_EQ(Reg(V0), 0u);
    EXPECT_EQ(ReadGuestU32(kDst + 8), 0x100u);

    // gta_dl_write_matrix: 12 words of the given command, the pointer at a0 moves by 48.
    const uint32_t list = kDst + 0x400;
    // Here a0 points straight at the write pointer, not at a record with the pointer at +8.
    WriteGuestU32(list, kDst + 0x300);
    Reg(A0) = kDst + 0x300;
    Reg(A1) = 0x3A;
    Reg(A2) = matrix;
    EXPECT_EQ(Run("gta_dl_write_matrix"), 38);
    EXPECT_EQ(Reg(V0), 0u);
    // There is no leading command word, so the pointer moves by 12 * 4 = 48, and the values use
    // the given command itself.
    EXPECT_EQ(ReadGuestU32(kDst + 0x300), list + 48);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(ReadGuestU32(list + static_cast<uint32_t>(i) * 4), valueWord(0x3A, (i / 3) * 4 + i % 3)) << i;
}

// ---------------------------------------------------------------------------------------------
// Hooks.

TEST_F(ReplacementTest, RegisterHooksFlushTheFrameTheyPointAt) {
    struct Case {
        const char *row;
        int reg;
        uint32_t size;
    };
    const Case cases[] = {
        {"topx_create_saveicon", V0, 0x44000},
        {"ff1_battle_effect", A1, 0x88000},
        {"dissidia_recordframe_avi", A1, 0x44000},
        {"narisokonai_download_frame", V0, 0x44000},
        {"kirameki_school_life_download_frame", A2, 0x88000},
        {"orenoimouto_download_frame", T0, 0x88000},
        {"sakurasou_download_frame", V0, 0x88000},
        {"suikoden1_and_2_download_frame_1", S4, 0x88000},
        {"suikoden1_and_2_download_frame_2", S2, 0x88000},
        {"kagaku_no_ensemble_download_frame", V0, 0x88000},
        {"soranokiseki_fc_download_frame", A2, 0x44000},
        {"bokunonatsuyasumi4_download_frame", A3, 0x44000},
        {"kankabanchoutbr_download_frame", A1, 0x44000},
        {"orenoimouto_download_frame_2", T0, 0x88000},
        {"rewrite_download_frame", A0, 0x88000},
        {"kudwafter_download_frame", A0, 0x88000},
        {"kumonohatateni_download_frame", A0, 0x88000},
        {"otomenoheihou_download_frame", A0, 0x88000},
        {"grisaianokajitsu_download_frame", A0, 0x88000},
        {"kokoroconnect_download_frame", A3, 0x88000},
        {"toheart2_download_frame", A1, 0x44000},
        {"toheart2_download_frame_2", A0, 0x88000},
        {"flowers_download_frame", A0, 0x88000},
        {"utawarerumono_download_frame", A0, 0x88000},
        {"photokano_download_frame", A1, 0x88000},
        {"photokano_download_frame_2", A1, 0x88000},
        {"gakuenheaven_download_frame", A0, 0x88000},
        {"youkosohitsujimura_download_frame", V0, 0x88000},
        {"sdgundamggenerationportable_download_frame", A3, 0x88000},
        {"littlebustersce_download_frame", A0, 0x88000},
        {"shinigamitoshoujo_download_frame", S2, 0x88000},
        {"unendingbloodycall_download_frame", T3, 0x88000},
    };
    for (const Case &c : cases) {
        for (uint32_t &r : CurrentCpuState->r)
            r = kDst;  // every other register points at RAM
        gpu.calls.clear();
        ClearMemoryWatches();
        // The flush writes the frame to guest memory, so the hooks also report it as a write to
        // the watches.
        AddMemoryWatch({kVram, kVram + 4, kWatchWrite, 0, 0});
        Reg(c.reg) = kVram;
        // Hooks return 0, unlike the whole-function bodies, whose return values above are
        // positive.
        EXPECT_EQ(Run(c.row), 0);
        EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", kVram, c.size, 0}})) << c.row;
        EXPECT_EQ(WatchHits(), std::vector<uint32_t>{1}) << c.row;

        // A frame in RAM needs nothing.
        gpu.calls.clear();
        // Now all registers point at RAM, so there is no frame for the hook to flush.
        Reg(c.reg) = kSrc;
        Run(c.row);
        EXPECT_TRUE(gpu.calls.empty()) << c.row;
    }
}

// These hooks add registers, read the stack or work out a size. Each case lists only the registers
// and words its hook needs, and the rest of the registers are 0.
TEST_F(ReplacementTest, HooksThatComputeTheirAddressOrSize) {
    const uint32_t sp = 0x09F00000;
    struct Case {
        const char *row;
        std::vector<std::pair<int, uint32_t>> registers;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // address, value
        std::vector<GpuCall> expected;
    };
    // The danganronpa rows add two registers and clear the low two bits: 0x04000007 + 0x1000 gives
    // 0x04001004. The growlanser row picks the size by the word at sp, 3 for 0x88000 and 1 for
    // 0x44000, and does nothing for 4. The atvoffroadfury rows multiply a width by bits and divide
    // by 8: 480 * 16 / 8 = 960; the demo adds two bit counts first, 100 * (10 + 6) / 8 = 200.
    const Case cases[] = {
        {"danganronpa2_1_download_frame", {{V1, 0x04000007}, {V0, 0x1000}}, {},
         {{"FlushRangeToMemory", 0x04001004, 0x88000, 0}}},
        {"danganronpa2_2_download_frame", {{V1, 0x04000003}, {V0, 0x2000}}, {},
         {{"FlushRangeToMemory", 0x04002000, 0x88000, 0}}},
        {"danganronpa1_1_download_frame", {{V0, 0x04000002}, {T1, 0x40}}, {},
         {{"FlushRangeToMemory", 0x04000040, 0x88000, 0}}},
        // The register added comes from the op two instructions on: addu v1, a1, s3 names s3.
        {"danganronpa1_2_download_frame", {{V0, 0x04000001}, {S3, 0x80}}, {{kFunc + 8, (5u << 21) | (2u << 16) | (19u << 11) | 0x21}},
         {{"FlushRangeToMemory", 0x04000080, 0x88000, 0}}},
        {"motorstorm_download_frame", {{A1, kSrc}}, {{kSrc + 24, kVram}}, {{"FlushRangeToMemory", kVram, 0x88000, 0}}},
        {"omertachinmokunookitethelegacy_download_frame", {{SP, sp}}, {{sp + 4, kVram}},
         {{"FlushRangeToMemory", kVram, 0x44000, 0}}},
        {"growlanser_create_saveicon", {{SP, sp}}, {{sp, 3}, {sp + 4, kVram}},
         {{"FlushRangeToMemory", kVram, 0x88000, 0}}},
        {"growlanser_create_saveicon", {{SP, sp}}, {{sp, 1}, {sp + 4, kVram}},
         {{"FlushRangeToMemory", kVram, 0x44000, 0}}},
        {"growlanser_create_saveicon", {{SP, sp}}, {{sp, 4}, {sp + 4, kVram}}, {}},
        {"sd_gundam_g_generation_download_frame", {{SP, sp}}, {{sp + 4, 0}, {sp + 8, kVram}},
         {{"FlushRangeToMemory", kVram, 0x44000, 0}}},
        {"rezel_cross_download_frame", {{SP, sp}}, {{sp + 20, 3}, {sp + 28, kVram}},
         {{"FlushRangeToMemory", kVram, 0x88000, 0}}},
        {"atvoffroadfurypro_download_frame", {{S2, kVram}, {S3, 512}, {S4, 32}}, {},
         {{"FlushRangeToMemory", kVram, 2048, 0}}},
        {"atvoffroadfuryblazintrails_download_frame", {{S5, kVram}, {S2, 480}, {S3, 16}}, {},
         {{"FlushRangeToMemory", kVram, 960, 0}}},
        {"atvoffroadfuryprodemo_download_frame", {{S5, kVram}, {S2, 100}, {A0, 10}, {A1, 6}}, {},
         {{"FlushRangeToMemory", kVram, 200, 0}}},
        {"tonyhawkp8_upload_tutorial_frame", {{A0, kVram}}, {}, {{"LoadRangeFromMemory", kVram, 0x88000, 0}}},
    };
    for (const Case &c : cases) {
        // Cleared so that a register set for the case before cannot supply an address.
        for (uint32_t &r : CurrentCpuState->r)
            r = 0;
        for (auto [reg, value] : c.registers)
            Reg(reg) = value;
        // The pairs are address then value, but WriteGuestU32 takes the value first.
        for (auto [address, value] : c.words)
            WriteGuestU32(value, address);
        gpu.calls.clear();
        Run(c.row);
        EXPECT_EQ(gpu.calls, c.expected) << c.row;
    }
}

// This hook goes the other way from the flushing ones: it has the GPU load stencil values from
// guest memory. The setting is read when the hook runs, so changing it between two runs is enough.
TEST_F(ReplacementTest, StencilHookLoadsUnlessTheStencilTestIsOff) {
    AddMemoryWatch({kVram, kVram + 4, kWatchWrite, 0, 0});
    Reg(T7) = kVram;
    g_Config.bDisableStencilTest = false;
    Run("starocean_write_stencil");
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"LoadStencilFromMemory", kVram, 0x88000, 0}}));
    // Loading stencil values is no write the watches hear of.
    EXPECT_EQ(WatchHits(), std::vector<uint32_t>{0});
    gpu.calls.clear();
    g_Config.bDisableStencilTest = true;
    Run("starocean_write_stencil");
    EXPECT_TRUE(gpu.calls.empty());
}

// lui rt, hi and lw rt, lo(base).
uint32_t Lui(uint32_t rt, uint32_t hi) {
    // The source register field stays 0, as in a real lui: Lui(8, 0x0401) is 0x3C080401.
    return 0x3C000000 | (rt << 16) | hi;
}
uint32_t Lw(uint32_t rt, uint32_t base, int16_t offset) {
    // The cast to 16 bits keeps the sign bits of a negative offset out of the register fields:
    // Lw(9, 8, -0x10) is 0x8D09FFF0.
    return 0x8C000000 | (base << 21) | (rt << 16) | static_cast<uint16_t>(offset);
}

// These games keep the frame's address in static data, so the hooks read lui and lw pairs out of
// the code around pc and join their immediates. The test writes such code and data by hand, then
// spoils one part at a time.
TEST_F(ReplacementTest, HooksThatDecodeStaticAddressesFromTheCode) {
    // hexyzforce: lui just before the hook, lw at it; the address they form is the frame.
    WriteGuestU32(Lui(8, 0x0401), kFunc - 4);
    // The frame is the sum of both immediates, 0x04010000 + 0x2000. The lw is decoded only for its
    // address; memory at that address is not the source of the pointer here.
    WriteGuestU32(Lw(9, 8, 0x2000), kFunc);
    Run("hexyzforce_monoclome_thread");
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", 0x04012000, 0x88000, 0}}));
    // A negative lw offset is subtracted.
    gpu.calls.clear();
    // The lui is unchanged, so the address becomes 0x04010000 - 0x10 = 0x0400FFF0.
    WriteGuestU32(Lw(9, 8, -0x10), kFunc);
    Run("hexyzforce_monoclome_thread");
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", 0x0400FFF0, 0x88000, 0}}));
    // A lui with a source register is not the pattern.
    gpu.calls.clear();
    // Bit 21 is the lowest bit of the source register field.
    WriteGuestU32(Lui(8, 0x0401) | (1 << 21), kFunc - 4);
    Run("hexyzforce_monoclome_thread");
    EXPECT_TRUE(gpu.calls.empty());

    // godseaterburst: a flag that must be 0, and a pointer to the frame's address.
    const uint32_t flag = 0x08A01230, info = 0x08A04560, pointer = 0x08A07000;
    // The pair at +12 and +48 forms the flag's address, 0x08A01230, and the pair at +464 and +468
    // forms 0x08A04560. That word holds a pointer to another word, which holds the frame's
    // address, so the hook follows two loads.
    WriteGuestU32(Lui(2, 0x08A0), kFunc + 12);
    WriteGuestU32(Lw(2, 2, 0x1230), kFunc + 48);
    WriteGuestU32(Lui(3, 0x08A0), kFunc + 464);
    WriteGuestU32(Lw(3, 3, 0x4560), kFunc + 468);
    WriteGuestU32(pointer, info);
    WriteGuestU32(kVram, pointer);
    WriteGuestU32(0, flag);
    gpu.calls.clear();
    Run("godseaterburst_blit_texture");
    EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", kVram, 0x44000, 0}}));
    gpu.calls.clear();
    // Everything else stays valid, so the missing flush can only be due to the flag.
    WriteGuestU32(1, flag);
    Run("godseaterburst_blit_texture");
    EXPECT_TRUE(gpu.calls.empty());

    // brandish and soranokiseki_sc: a static pointer, a second lw through it gives a frame index
    // word whose low bit picks one of two frames; only with a1 in RAM.
    struct Case {
        const char *row;
        int lui, lw, lw2;
    };
    // The two games differ only in the byte offsets of the three instructions from pc.
    const Case doubleBuffered[] = {{"brandish_download_frame", 44, 48, 56},
                                   {"soranokiseki_sc_download_frame", 40, 44, 52}};
    for (const Case &c : doubleBuffered) {
        // The lui and first lw form 0x08A10010, which holds 0x08A20000. The second lw adds 8, so
        // the index is read from 0x08A20008.
        WriteGuestU32(Lui(4, 0x08A1), kFunc + static_cast<uint32_t>(c.lui));
        WriteGuestU32(Lw(4, 4, 0x0010), kFunc + static_cast<uint32_t>(c.lw));
        WriteGuestU32(Lw(5, 4, 0x0008), kFunc + static_cast<uint32_t>(c.lw2));
        WriteGuestU32(0x08A20000, 0x08A10010);
        for (uint32_t index : {1u, 2u}) {
            WriteGuestU32(index, 0x08A20008);
            Reg(A1) = kDst;
            gpu.calls.clear();
            Run(c.row);
            // Index 1 is odd and gives the frame at 0x04000000; index 2 gives the one 0x44000
            // bytes further on.
            const uint32_t frame = (index & 1) ? 0x04000000 : 0x04044000;
            EXPECT_EQ(gpu.calls, (std::vector<GpuCall>{{"FlushRangeToMemory", frame, 0x44000, 0}})) << c.row;
        }
        // The code and data still match; only the destination in a1 has moved out of RAM.
        Reg(A1) = kVram;
        gpu.calls.clear();
        Run(c.row);
        EXPECT_TRUE(gpu.calls.empty()) << c.row;
        Reg(A1) = kDst;
        // a1 is back in RAM, so the changed op is the only reason left to do nothing. The call
        // list is still empty from the run before.
        WriteGuestU32(0x00000000, kFunc + static_cast<uint32_t>(c.lw2));  // not a lw
        Run(c.row);
        EXPECT_TRUE(gpu.calls.empty()) << c.row;
        // Wipes the instructions up to offset 60, so the next row cannot match on the ones left by
        // this row.
        for (uint32_t a = kFunc; a < kFunc + 64; a += 4)
            WriteGuestU32(0, a);
    }
}

}  // namespace
