// The function analyst: function boundaries found in hand-made code and in code built by a real
// MIPS compiler, relocation-proof hashes, the known-function map and its file, naming, and
// the hand-off to the replacement installer.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Debugger/SymbolMap.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPSAnalyst.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingGpu.h"
#include "common/CityHash.h"

namespace {

using guest_test::GuestMemoryTest;
using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

constexpr uint32_t kBase = 0x08804000;
constexpr uint32_t kModuleStart = 0x08800000;
constexpr uint32_t kModuleSize = 0x00400000;

// Encodings of the ops the hand-made functions use.
constexpr uint32_t kNop = 0x00000000;
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kReserve16 = 0x27BDFFF0;  // addiu sp, sp, -16
constexpr uint32_t kRelease16 = 0x27BD0010;  // addiu sp, sp, 16
constexpr uint32_t kSaveRa = 0xAFBF000C;     // sw ra, 12(sp)
constexpr uint32_t kLoadRa = 0x8FBF000C;     // lw ra, 12(sp)

uint32_t LiV0(uint16_t value) {
    return 0x24020000 | value;  // addiu v0, zero, value
}
uint32_t LiA0(uint16_t value) {
    return 0x24040000 | value;
}
// beq rs, rt from `at` to `target`.
uint32_t Beq(uint32_t rs, uint32_t rt, uint32_t at, uint32_t target) {
    return 0x10000000 | (rs << 21) | (rt << 16) | (((target - at - 4) >> 2) & 0xFFFF);
}
uint32_t J(uint32_t target) {
    return 0x08000000 | ((target >> 2) & 0x03FFFFFF);
}
uint32_t Jal(uint32_t target) {
    return 0x0C000000 | ((target >> 2) & 0x03FFFFFF);
}

struct Found {
    uint32_t start;
    uint32_t size;
    bool operator==(const Found &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Found &f) {
    return out << "{" << std::hex << f.start << ", " << std::dec << f.size << "}";
}

class AnalystTest : public GuestMemoryTest {
protected:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        savedSymbols_ = CurrentSymbolTable;
        savedHashMap_ = g_Config.bFuncHashMap;
        savedReplacements_ = g_Config.bFuncReplacements;
        savedMemStick_ = g_Config.sMemStickDirectory;
        CurrentSymbolTable = &symbols;
        symbols.RegisterModule("game", kModuleStart, kModuleSize);
        g_Config.bFuncHashMap = false;
        g_Config.bFuncReplacements = false;
        g_Config.sMemStickDirectory = dir.path() + "/";
        systemDir = dir.path() + "/PSP/SYSTEM/";
        RunShell("mkdir -p " + ShellQuote(systemDir));
        ClearAnalysedFunctions();
        ForgetKnownFunctionsForTesting();
        ClearReplacementState();
        BuildReplacementIndex();
    }
    void TearDown() override {
        ClearAnalysedFunctions();
        ForgetKnownFunctionsForTesting();
        ClearReplacementState();
        CurrentSymbolTable = savedSymbols_;
        g_Config.bFuncHashMap = savedHashMap_;
        g_Config.bFuncReplacements = savedReplacements_;
        g_Config.sMemStickDirectory = savedMemStick_;
        GuestMemoryTest::TearDown();
    }

    void Code(uint32_t at, const std::vector<uint32_t> &ops) {
        for (uint32_t op : ops) {
            WriteGuestU32(op, at);
            at += 4;
        }
    }

    static std::vector<Found> Functions() {
        std::vector<Found> out;
        for (const AnalysedFunction &f : CopyAnalysedFunctions())
            out.push_back({f.start, f.size});
        return out;
    }

    static AnalysedFunction FunctionAt(uint32_t start) {
        for (const AnalysedFunction &f : CopyAnalysedFunctions())
            if (f.start == start)
                return f;
        ADD_FAILURE() << "no function at " << std::hex << start;
        return {};
    }

    SymbolTable symbols;
    TempDir dir;
    std::string systemDir;
    gpu_test::RecordingGpu gpu;

private:
    SymbolTable *savedSymbols_ = nullptr;
    bool savedHashMap_ = false;
    bool savedReplacements_ = true;
    std::string savedMemStick_;
};

// ---------------------------------------------------------------------------------------------
// Boundaries in hand-made code.

TEST_F(AnalystTest, FunctionsEndAfterTheDelaySlotOfTheirReturn) {
    Code(kBase, {LiV0(1), kJrRa, kNop, LiV0(2), kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x14, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 12}, {kBase + 12, 12}}));
    const AnalysedFunction first = FunctionAt(kBase);
    EXPECT_EQ(first.end, kBase + 8);
    EXPECT_TRUE(first.isStraightLeaf);
    EXPECT_FALSE(first.foundInSymbolMap);
}

TEST_F(AnalystTest, LeadingNopsAreSkippedAndInnerOnesKept) {
    Code(kBase, {kNop, kNop, LiV0(1), kNop, LiV0(2), kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x18, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase + 8, 20}}));
}

TEST_F(AnalystTest, ABranchPastAReturnKeepsTheFunctionOpen) {
    //   beq a0, zero, second; nop; jr ra; li v0, 1; second: jr ra; li v0, 2; then a function.
    Code(kBase, {Beq(4, 0, kBase, kBase + 0x10), kNop, kJrRa, LiV0(1), kJrRa, LiV0(2), LiV0(3), kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x20, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 0x18}, {kBase + 0x18, 12}}));
    EXPECT_FALSE(FunctionAt(kBase).isStraightLeaf);
    EXPECT_TRUE(FunctionAt(kBase + 0x18).isStraightLeaf);
}

TEST_F(AnalystTest, JumpsInsideAndOutOfTheFunction) {
    // A short jump forward with the stack frame set up stays inside; a jump far away with the
    // frame released in its delay slot is a tail call that ends the function.
    const uint32_t second = kBase + 0x2C;
    Code(kBase, {
                    kReserve16, kSaveRa, Beq(4, 0, kBase + 8, kBase + 0x18), kNop,
                    J(kBase + 0x20), LiV0(1),
                    LiV0(2), kNop,
                    kLoadRa, kJrRa, kRelease16,
                });
    Code(second, {kReserve16, kSaveRa, Jal(0x08900000), kNop, kLoadRa, J(0x08900100), kRelease16});
    Code(second + 0x1C, {LiV0(7), kJrRa, kNop});
    DiscoverFunctions(kBase, second + 0x24, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 0x2C}, {second, 0x1C}, {second + 0x1C, 12}}));
}

TEST_F(AnalystTest, AJumpToCodeThatJumpsBackExtendsTheFunction) {
    //   li v0, 1; j later; nop; back: jr ra; nop; nop; later: li v0, 2; j back; nop
    const uint32_t back = kBase + 0x0C, later = kBase + 0x18;
    Code(kBase, {LiV0(1), J(later), kNop, kJrRa, kNop, kNop, LiV0(2), J(back), kNop, LiV0(3), kJrRa, kNop});
    EXPECT_EQ(ScanAheadForJumpBack(later, kBase, kBase + 0x0C), kBase + 0x1C);
    // Too far beyond the known end, or at the top of the address space: no scan.
    EXPECT_EQ(ScanAheadForJumpBack(later + 0x20000, kBase, kBase + 0x0C - 4), 0xFFFFFFFFu);
    EXPECT_EQ(ScanAheadForJumpBack(0xFFFFF000, kBase, 0xFFFFEFF0), 0xFFFFFFFFu);

    DiscoverFunctions(kBase, kBase + 0x2C, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 0x24}, {kBase + 0x24, 12}}));
}

TEST_F(AnalystTest, AScanFollowsABranchBackToCodeThatReturnsIntoTheFunction) {
    // From the target a branch leads back to `bridge` (after the known end); from there a jump
    // goes into the function. The branch is what extends the function.
    const uint32_t knownEnd = kBase + 0x0C, bridge = kBase + 0x20, target = kBase + 0x40;
    Code(bridge, {J(kBase + 4), kNop});
    Code(target, {Beq(0, 0, target, bridge), kNop, kJrRa, kNop});
    EXPECT_EQ(ScanAheadForJumpBack(target, kBase, knownEnd), target);
    // Without the bridge's jump nothing leads back.
    Code(bridge, {kNop, kNop});
    EXPECT_EQ(ScanAheadForJumpBack(target, kBase, knownEnd), 0xFFFFFFFFu);
}

TEST_F(AnalystTest, TheLastFunctionEndsWithTheRange) {
    // Code that runs off the end of the range closes at the range's last op; a range that ends
    // right after a function's delay slot adds nothing beyond it.
    Code(kBase, {LiV0(1), kJrRa, kNop, LiV0(2), LiV0(3)});
    DiscoverFunctions(kBase, kBase + 0x10, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 12}, {kBase + 12, 8}}));
    ClearAnalysedFunctions();
    DiscoverFunctions(kBase, kBase + 8, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 12}}));
    // An end that is not on an op boundary still covers the op it falls in.
    ClearAnalysedFunctions();
    DiscoverFunctions(kBase, kBase + 0x13, false);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 12}, {kBase + 12, 8}}));
}

TEST_F(AnalystTest, TheWalkStopsAtTheEndOfTheAddressSpace) {
    // Unmapped code reads as 0; a range up to 0xFFFFFFFF must end rather than wrap to 0.
    DiscoverFunctions(0xFFFFFFF0, 0xFFFFFFFF, false);
    EXPECT_TRUE(Functions().empty());  // nothing but nops
}

// ---------------------------------------------------------------------------------------------
// Hashes.

TEST_F(AnalystTest, HashesCoverTheOpsWithImmediatesMaskedOut) {
    // jal keeps its top six bits, addiu its top sixteen, register ops stay whole.
    Code(kBase, {Jal(0x08812340), LiA0(5), 0x00851021, kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x10, false);
    const uint32_t masked[] = {0x0C000000, 0x24040000, 0x00851021, kJrRa, kNop};
    const AnalysedFunction f = FunctionAt(kBase);
    EXPECT_TRUE(f.hasHash);
    EXPECT_EQ(f.hash, CityHash64(masked, sizeof(masked)));
}

TEST_F(AnalystTest, OnlyTargetsAndImmediatesMayDifferForTheSameHash) {
    const uint32_t a = kBase, b = kBase + 0x20, c = kBase + 0x40;
    Code(a, {kReserve16, kSaveRa, Jal(0x08900000), LiA0(5), kLoadRa, kJrRa, kRelease16});
    Code(b, {kReserve16, 0xAFBF0008, Jal(0x08A00040), LiA0(9), 0x8FBF0008, kJrRa, kRelease16});
    // The same with a1 for a0: another function.
    Code(c, {kReserve16, kSaveRa, Jal(0x08900000), 0x24050005, kLoadRa, kJrRa, kRelease16});
    DiscoverFunctions(a, c + 0x18, false);
    ASSERT_EQ(Functions().size(), 3u);  // the nop between them leads the next one
    EXPECT_EQ(FunctionAt(a).hash, FunctionAt(b).hash);
    EXPECT_NE(FunctionAt(a).hash, FunctionAt(c).hash);
    EXPECT_EQ(IndexedFunctionStarts(FunctionAt(a).hash), std::vector<uint32_t>{});  // not indexed yet
    RebuildHashIndex();
    EXPECT_EQ(IndexedFunctionStarts(FunctionAt(a).hash), (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(IndexedFunctionStarts(FunctionAt(c).hash), (std::vector<uint32_t>{c}));
}

TEST_F(AnalystTest, CodeThatCannotBeReadBackHasNoHash) {
    // A block op of a translator that is gone, and a function too short to be indexed.
    Code(kBase, {LiV0(1), 0x68000010, LiV0(2), LiV0(3), LiV0(4), kJrRa, kNop});
    Code(kBase + 0x1C, {LiV0(5), kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x24, false);
    const AnalysedFunction hacked = FunctionAt(kBase), small = FunctionAt(kBase + 0x1C);
    EXPECT_FALSE(hacked.hasHash);
    EXPECT_TRUE(small.hasHash);
    RebuildHashIndex();
    EXPECT_TRUE(IndexedFunctionStarts(hacked.hash).empty());
    EXPECT_TRUE(IndexedFunctionStarts(small.hash).empty());

    // Replacement ops read as the code they replaced, so replaced functions keep their hash.
    Code(kBase + 4, {LiV0(9)});
    HashAnalysedFunctions();
    const uint64_t before = FunctionAt(kBase).hash;
    ASSERT_TRUE(PatchReplacementOp(kBase, 8));
    HashAnalysedFunctions();
    EXPECT_TRUE(FunctionAt(kBase).hasHash);
    EXPECT_EQ(FunctionAt(kBase).hash, before);
}

// ---------------------------------------------------------------------------------------------
// Symbols and names.

TEST_F(AnalystTest, UnnamedFunctionsGetSymbolsAndKnownOnesTheirNames) {
    // Three functions longer than 16 bytes: one the module named, two unnamed.
    const uint32_t a = kBase, b = kBase + 0x20, c = kBase + 0x40;
    Code(a, {LiV0(1), LiV0(2), LiV0(3), LiV0(4), kJrRa, kNop});
    Code(b, {LiV0(1), LiV0(2), LiV0(3), 0x00851021, kJrRa, kNop});
    Code(c, {LiV0(1), LiV0(2), LiV0(3), 0x00851023, kJrRa, kNop});
    symbols.AddLabelSymbol("module_name", c, -1);
    DiscoverFunctions(kBase, c + 0x14, true);
    EXPECT_EQ(symbols.LabelNameAt(a), "z_un_08804000");
    EXPECT_EQ(symbols.FunctionSizeAt(a), 24);
    EXPECT_EQ(symbols.LabelNameAt(c), "module_name");

    // Known names replace the analyst's own labels, never the module's.
    const AnalysedFunction fb = FunctionAt(b), fc = FunctionAt(c);
    char lines[256];
    snprintf(lines, sizeof(lines), "%016llx:%u = known_b\n%016llx:%u = known_c\n",
             static_cast<unsigned long long>(fb.hash), fb.size, static_cast<unsigned long long>(fc.hash), fc.size);
    LoadKnownFunctionFile(dir.Write("names.ini", lines));
    ApplyKnownFunctionNames();
    EXPECT_EQ(symbols.LabelNameAt(a), "z_un_08804000");
    EXPECT_EQ(symbols.LabelNameAt(b), "known_b");
    EXPECT_EQ(symbols.LabelNameAt(c), "module_name");
    EXPECT_STREQ(FunctionAt(b).name, "known_b");
    EXPECT_STREQ(FunctionAt(c).name, "known_c");
}

TEST_F(AnalystTest, ASymbolOfAnotherSizeStopsTheAnalystsSymbols) {
    Code(kBase, {LiV0(1), kJrRa, kNop, LiV0(2), kJrRa, kNop});
    symbols.AddFunctionSymbol("real", kBase, 8, -1);
    DiscoverFunctions(kBase, kBase + 0x14, true);
    EXPECT_TRUE(FunctionAt(kBase).foundInSymbolMap);
    EXPECT_FALSE(FunctionAt(kBase + 12).foundInSymbolMap);
    EXPECT_EQ(symbols.LabelNameAt(kBase + 12), "");
    EXPECT_EQ(symbols.FunctionSizeAt(kBase), 8);

    // A symbol of the same size is only marked.
    ClearAnalysedFunctions();
    symbols.AddFunctionSymbol("real", kBase, 12, -1);
    DiscoverFunctions(kBase, kBase + 0x14, true);
    EXPECT_TRUE(FunctionAt(kBase).foundInSymbolMap);
    EXPECT_EQ(symbols.LabelNameAt(kBase), "real");
    EXPECT_EQ(symbols.LabelNameAt(kBase + 12), "z_un_0880400c");
}

// ---------------------------------------------------------------------------------------------
// The known-function map and its file.

TEST_F(AnalystTest, TheFileReadsEntryLinesAndDropsTheRest) {
    const std::string longName(100, 'x');
    const std::string path = dir.Write("known.ini",
                                       "00000000000000ab:20 = alpha\n"
                                       "00000000000000CD:24 = beta_2\n"
                                       "00000000000000ef:28 gamma\n"           // no equals sign
                                       "not an entry at all\n"
                                       "0000000000000012:32 = " + longName + "\n"
                                       "0000000000000034:36=tight\n"
                                       "\n"
                                       "00000000000000ab:20 = duplicate\n"
                                       "00000000000000ab:40 = other_size");  // no line end
    LoadKnownFunctionFile(path);
    EXPECT_STREQ(FindKnownFunctionName(0xAB, 20), "alpha");  // the first entry of a key stays
    EXPECT_STREQ(FindKnownFunctionName(0xCD, 24), "beta_2");
    EXPECT_EQ(FindKnownFunctionName(0xEF, 28), nullptr);
    EXPECT_EQ(std::string(FindKnownFunctionName(0x12, 32)), std::string(63, 'x'));
    EXPECT_STREQ(FindKnownFunctionName(0x34, 36), "tight");
    EXPECT_STREQ(FindKnownFunctionName(0xAB, 40), "other_size");
    EXPECT_EQ(FindKnownFunctionName(0xAB, 24), nullptr);
    EXPECT_EQ(CopyKnownFunctions().size(), 5u);
}

TEST_F(AnalystTest, StoringWritesTheLearnedEntriesInKeyOrder) {
    LoadBuiltinKnownFunctions();
    EXPECT_STREQ(FindKnownFunctionName(0x0266F96D740C7E03ull, 912), "memcpy");
    const std::string path = dir.Write("known.ini", "0000000000000200:24 = second\n0000000000000100:20 = first\n");
    LoadKnownFunctionFile(path);

    // Named functions of the loaded code join the map; the analyst's own names do not.
    const uint32_t a = kBase, b = kBase + 0x20;
    Code(a, {LiV0(1), LiV0(2), LiV0(3), LiV0(4), kJrRa, kNop});
    Code(b, {LiV0(1), LiV0(2), LiV0(3), 0x00851021, kJrRa, kNop});
    symbols.AddLabelSymbol("named_by_module", a, -1);
    DiscoverFunctions(a, b + 0x14, true);
    const AnalysedFunction fa = FunctionAt(a);

    StoreKnownFunctionFile("");  // the last file loaded
    char learned[96];
    snprintf(learned, sizeof(learned), "%016llx:24 = named_by_module\n", static_cast<unsigned long long>(fa.hash));
    std::map<uint64_t, std::string> lines = {{0x100, "0000000000000100:20 = first\n"},
                                             {0x200, "0000000000000200:24 = second\n"},
                                             {fa.hash, learned}};
    std::string expected;
    for (const auto &[hash, line] : lines)
        expected += line;
    // Built-in entries are never written.
    EXPECT_EQ(test_support::ReadFile(path), expected);
}

TEST_F(AnalystTest, FileProblemsOnlyLog) {
    LogCapture log;
    const std::string missing = dir.path() + "/no/such/known.ini";
    LoadKnownFunctionFile(missing);
    EXPECT_TRUE(log.HasLineEndingWith("MIPS\\MIPSAnalyst:1289 W[LOAD]: Could not load hash map: " + missing + "\n"));

    // With an empty map nothing is written, not even an empty file.
    StoreKnownFunctionFile(missing);
    EXPECT_FALSE(test_support::Exists(missing));
    LoadBuiltinKnownFunctions();
    StoreKnownFunctionFile(missing);
    EXPECT_TRUE(log.HasLineEndingWith("MIPS\\MIPSAnalyst:1232 W[LOAD]: Could not store hash map: " + missing + "\n"));
    EXPECT_EQ(CopyKnownFunctions().size(), 4u);

    // A directory opens but cannot be read.
    LoadKnownFunctionFile(dir.path());
    EXPECT_TRUE(
        log.HasLineEndingWith("MIPS\\MIPSAnalyst:1300 W[LOAD]: Could not read from hash map: " + dir.path() + "\n"));
    // A full disk: the buffered lines fail when the file is closed, which must not pass as stored.
    LoadKnownFunctionFile(dir.Write("one.ini", "0000000000000001:20 = one\n"));
    log.Clear();
    StoreKnownFunctionFile("/dev/full");
    EXPECT_TRUE(log.HasLineEndingWith("W[LOAD]: Could not store hash map: /dev/full\n"));
    EXPECT_EQ(CopyKnownFunctions().size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// DiscoverFunctions as the module loader runs it.

class DiscoverSettingsTest : public AnalystTest {
protected:
    // A memset-like function: 7 ops, indexed.
    void SetUp() override {
        AnalystTest::SetUp();
        Code(kBase, {LiV0(1), LiV0(2), LiV0(3), LiV0(4), LiV0(5), kJrRa, kNop});
        // Learn its hash once.
        DiscoverFunctions(kBase, kBase + 0x18, false);
        hash = FunctionAt(kBase).hash;
        ClearAnalysedFunctions();
        snprintf(entry, sizeof(entry), "%016llx:28 = memset\n", static_cast<unsigned long long>(hash));
    }
    uint64_t hash = 0;
    char entry[64];
};

TEST_F(DiscoverSettingsTest, WithTheHashMapTheSystemFileIsReadAndWrittenBack) {
    g_Config.bFuncHashMap = true;
    g_Config.bFuncReplacements = true;
    const std::string file = systemDir + "knownfuncs.ini";
    test_support::WriteFile(file, std::string(entry) + "0000000000000001:99 = kept\n");
    DiscoverFunctions(kBase, kBase + 0x18, true);
    EXPECT_EQ(ReadGuestU32(kBase), 0x6A00000Du);  // memset's row
    EXPECT_EQ(symbols.LabelNameAt(kBase), "memset");
    EXPECT_STREQ(FindKnownFunctionName(0x0266F96D740C7E03ull, 912), "memcpy");
    // Written back in key order, the renamed label included (the same entry).
    EXPECT_EQ(test_support::ReadFile(file), "0000000000000001:99 = kept\n" + std::string(entry));
}

TEST_F(DiscoverSettingsTest, WithoutTheHashMapOnlyTheBuiltInNamesAndReplacements) {
    g_Config.bFuncHashMap = false;
    g_Config.bFuncReplacements = true;
    const std::string file = systemDir + "knownfuncs.ini";
    test_support::WriteFile(file, "0000000000000001:99 = from_file\n");
    // Known before, from elsewhere.
    LoadKnownFunctionFile(dir.Write("other.ini", entry));
    DiscoverFunctions(kBase, kBase + 0x18, true);
    EXPECT_STREQ(FindKnownFunctionName(0x0266F96D740C7E03ull, 912), "memcpy");
    EXPECT_EQ(FindKnownFunctionName(1, 99), nullptr);
    EXPECT_EQ(test_support::ReadFile(file), "0000000000000001:99 = from_file\n");
    EXPECT_EQ(ReadGuestU32(kBase), 0x6A00000Du);
}

TEST_F(DiscoverSettingsTest, WithBothOffNothingIsNamedOrReplaced) {
    LoadKnownFunctionFile(dir.Write("other.ini", entry));
    DiscoverFunctions(kBase, kBase + 0x18, true);
    EXPECT_EQ(FindKnownFunctionName(0x0266F96D740C7E03ull, 912), nullptr);
    EXPECT_EQ(symbols.LabelNameAt(kBase), "z_un_08804000");
    EXPECT_EQ(ReadGuestU32(kBase), LiV0(1));
    EXPECT_FALSE(test_support::Exists(systemDir + "knownfuncs.ini"));
}

TEST_F(DiscoverSettingsTest, DroppingAModuleRestoresItsCodeAndKeepsTheOthers) {
    g_Config.bFuncReplacements = true;
    LoadKnownFunctionFile(dir.Write("other.ini", entry));
    // The same function in two modules, and one in between.
    const uint32_t other = 0x08900000, third = 0x08A00000;
    Code(other, {LiV0(1), LiV0(2), LiV0(3), LiV0(4), LiV0(5), kJrRa, kNop});
    Code(third, {LiV0(1), LiV0(2), LiV0(3), LiV0(4), LiV0(5), kJrRa, kNop});
    DiscoverFunctions(kBase, kBase + 0x18, false);
    DiscoverFunctions(other, other + 0x18, false);
    DiscoverFunctions(third, third + 0x18, false);
    ASSERT_EQ(ReadGuestU32(other), 0x6A00000Du);
    RebuildHashIndex();
    ASSERT_EQ(IndexedFunctionStarts(hash), (std::vector<uint32_t>{kBase, other, third}));

    DropAnalysedFunctions(other, other + 0x18);
    EXPECT_EQ(Functions(), (std::vector<Found>{{kBase, 28}, {third, 28}}));
    EXPECT_EQ(IndexedFunctionStarts(hash), (std::vector<uint32_t>{kBase, third}));
    EXPECT_EQ(ReadGuestU32(other), LiV0(1));
    EXPECT_EQ(ReadGuestU32(kBase), 0x6A00000Du);

    DropAnalysedFunctions(kModuleStart, 0x08BFFFFF);
    EXPECT_TRUE(Functions().empty());
    EXPECT_TRUE(IndexedFunctionStarts(hash).empty());
    EXPECT_EQ(ReadGuestU32(kBase), LiV0(1));
    EXPECT_EQ(ReadGuestU32(third), LiV0(1));
}

// ---------------------------------------------------------------------------------------------
// Code built by a real compiler: the functions found agree with the compiler's own symbols.

struct Symbol {
    uint32_t start;
    uint32_t size;
    std::string name;
};

struct Image {
    std::vector<uint8_t> text;
    std::vector<Symbol> symbols;
};

// Compiles the oracle functions once and links them at each base: the .text bytes and the
// function symbols that nm lists, per base. Empty with a failure recorded when a tool fails.
std::vector<Image> BuildAt(const TempDir &dir, const std::string &optimisation, const std::vector<uint32_t> &bases) {
    const std::string here = __FILE__;
    const std::string source = ShellQuote(here.substr(0, here.rfind('/')) + "/oracles/analyst_funcs.c");
    const std::string obj = "o" + optimisation + ".o";
    std::string command = "cd " + ShellQuote(dir.path()) +
                          " && mipsel-linux-gnu-gcc -fno-pic -mno-abicalls -march=mips32r2 " + optimisation +
                          " -fno-toplevel-reorder -ffreestanding -nostdlib -c " + source + " -o " + obj + " 2>&1";
    std::vector<std::string> names;
    for (uint32_t base : bases) {
        char baseText[16];
        snprintf(baseText, sizeof(baseText), "0x%08x", base);
        const std::string elf = "e" + optimisation + baseText;
        names.push_back(elf);
        command += " && mipsel-linux-gnu-ld -Ttext=" + std::string(baseText) + " -e 0 " + obj + " -o " + elf +
                   " 2>&1 && mipsel-linux-gnu-objcopy -O binary -j .text " + elf + " " + elf + ".bin 2>&1" +
                   " && mipsel-linux-gnu-nm -S " + elf + " > " + elf + ".sym 2>&1";
    }
    int status = -1;
    const std::string log = RunShell(command, &status);
    if (status != 0) {
        ADD_FAILURE() << log;
        return {};
    }
    std::vector<Image> images;
    for (const std::string &elf : names) {
        Image image;
        const std::string bin = test_support::ReadFile(dir / (elf + ".bin"));
        image.text.assign(bin.begin(), bin.end());
        std::istringstream sym(test_support::ReadFile(dir / (elf + ".sym")));
        std::string line;
        while (std::getline(sym, line)) {
            std::istringstream fields(line);
            std::string start, size, type, name;
            if ((fields >> start >> size >> type >> name) && (type == "T" || type == "t"))
                image.symbols.push_back({static_cast<uint32_t>(std::stoul(start, nullptr, 16)),
                                         static_cast<uint32_t>(std::stoul(size, nullptr, 16)), name});
        }
        images.push_back(image);
    }
    return images;
}

TEST_F(AnalystTest, FunctionsOfCompiledCodeMatchTheCompilersSymbols) {
    // Code alone does not show that a function never returns: a call to one that does not
    // come back, or its endless loop, runs on into the next function. In that group the
    // analyst may merge neighbours, but never cuts inside one.
    const std::set<std::string> neverReturns = {"must_be_positive", "stop_here", "after_stop"};
    const uint32_t otherBase = 0x08A00000;
    for (const char *optimisation : {"-O1", "-O2", "-Os", "-O3"}) {
        SCOPED_TRACE(optimisation);
        const std::vector<Image> images = BuildAt(dir, optimisation, {kBase, otherBase});
        ASSERT_EQ(images.size(), 2u);
        std::vector<std::vector<uint64_t>> hashes;
        for (const Image &image : images) {
            ASSERT_GT(image.symbols.size(), 20u);
            const uint32_t base = image.symbols.front().start;
            for (size_t i = 0; i < image.text.size(); ++i)
                WriteGuestU8(image.text[i], base + static_cast<uint32_t>(i));

            ClearAnalysedFunctions();
            DiscoverFunctions(base, base + static_cast<uint32_t>(image.text.size()) - 4, false);
            std::map<uint32_t, AnalysedFunction> found;
            hashes.emplace_back();
            for (const AnalysedFunction &f : CopyAnalysedFunctions()) {
                found[f.start] = f;
                hashes.back().push_back(f.hash);
            }

            std::set<uint32_t> starts, ends;
            for (const Symbol &s : image.symbols) {
                starts.insert(s.start);
                ends.insert(s.start + s.size);
                if (neverReturns.count(s.name))
                    continue;
                auto it = found.find(s.start);
                ASSERT_TRUE(it != found.end()) << s.name;
                EXPECT_EQ(it->second.size, s.size) << s.name;
            }
            // Every boundary the analyst draws is one of the compiler's (padding after the last
            // function is skipped like leading nops).
            for (const auto &[start, f] : found) {
                EXPECT_TRUE(starts.count(start)) << std::hex << start;
                EXPECT_TRUE(ends.count(f.end + 4)) << std::hex << start;
            }
        }
        // The same code at another address hashes the same, function for function.
        EXPECT_EQ(hashes[0], hashes[1]);
    }
}

}  // namespace
