// The module registry, its lookups, the syscall encoding and the guest stubs. The encoding and
// the stubs are checked against words that the MIPS assembler of binutils produces.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GuestAssembler.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::HLETest;
using hle_test::ReportRecorder;
using test_support::Alerts;
using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

// Checks how a module name and NID become a MIPS syscall word and how that word leads back to a
// table row, what the lookups answer when nothing matches, and which instructions the guest stubs
// consist of. Each registered table takes the next module index, and the word is module << 18 |
// row << 6 | 0xC. The expected words therefore depend on the order of registration and on the
// fixture emptying the registry before each test. Results are compared with the addresses of the
// static rows, so a lookup has to return the registered row itself and not a copy. This empty
// handler only fills the function column; no test here dispatches to it.
void Nothing() {}

const HLETableEntry kAlpha[] = {
    {0x11111111, Nothing, "alphaFirst", 'x', "", 0, 0},
    {0x22222222, Nothing, "alphaSecond", 'x', "x", 0, 0},
};
// The row order is part of the expected words: betaThree sits at row 3 and so encodes with 3 << 6
// = 0xC0. Insert new rows only at the end, and adjust the count given to RegisterModuleTable.
const HLETableEntry kBeta[] = {
    {0xB0000000, Nothing, "betaZero", 'x', "", 0, 0},
    {0xB0000001, Nothing, "betaOne", 'x', "", 0, 0},
    {0xB0000002, nullptr, "betaTwo", '?', "", 0, 0},
    {0xB0000003, Nothing, "betaThree", 'i', "xx", 0, 0},
    // A NID listed twice: lookups find the first row.
    {0xB0000001, Nothing, "betaOneAgain", 'x', "", 0, 0},
};
// Shares NID 0x22222222 with kAlpha but at row 0 instead of row 1, so the encoded word shows which
// of the two tables a lookup used.
const HLETableEntry kGamma[] = {
    {0x22222222, Nothing, "gammaShared", 'x', "", 0, 0},
    {0x33333333, Nothing, "gammaOwn", 'x', "", 0, 0},
};

class HLETablesTest : public HLETest {
protected:
    // On an empty registry this gives Alpha index 0, Beta 1 and Empty 2, which makes 3 the first
    // index without a module. The tests below write these numbers out, so the order must stay.
    void RegisterThree() {
        RegisterModuleTable("Alpha", 2, kAlpha);
        RegisterModuleTable("Beta", 5, kBeta);
        RegisterModuleTable("Empty", 0, nullptr);
    }
};

TEST_F(HLETablesTest, EncodingPutsModuleAndRowIntoTheCodeField) {
    RegisterThree();
    struct Case {
        const char *module;
        uint32_t nid;
        uint32_t op;
        const HLETableEntry *row;
    };
    // Beta is module 1, so betaThree gives 1 << 18 | 3 << 6 | 0xC = 0x000400CC. The last case uses
    // the NID that Beta lists twice and must yield row 1, not row 4.
    const Case cases[] = {
        {"Alpha", 0x11111111, 0x0000000C, &kAlpha[0]},
        {"Alpha", 0x22222222, 0x0000004C, &kAlpha[1]},
        {"Beta", 0xB0000000, 0x0004000C, &kBeta[0]},
        {"Beta", 0xB0000003, 0x000400CC, &kBeta[3]},
        {"Beta", 0xB0000001, 0x0004004C, &kBeta[1]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row->name);
        EXPECT_EQ(EncodeSyscallOp(c.module, c.nid), c.op);
        EXPECT_EQ(DecodeSyscallOp(c.op), c.row);
        EXPECT_EQ(FindHLEFunction(c.module, c.nid), c.row);
        EXPECT_TRUE(HasHLEFunction(c.module, c.nid));
        EXPECT_STREQ(GetHLEFunctionName(c.module, c.nid), c.row->name);
    }
}

TEST_F(HLETablesTest, ANidTheModuleLacksEncodesWithTheReservedIndexAndDispatchNamesTheModule) {
    LogCapture capture;
    RegisterThree();
    const uint32_t op = EncodeSyscallOp("Beta", 0x0BAD0BAD);
    // The row field holds 0xFFF, which stands for "no such row", while the module field still says
    // 1: 0x40000 | 0x3FFC0 | 0xC = 0x7FFCC. Keeping the module is what lets the dispatcher name it
    // in its message below.
    EXPECT_EQ(op, 1u << 18 | 0xFFFu << 6 | 0xC);
    EXPECT_TRUE(capture.HasLineEndingWith("I[HLE]: Syscall (Beta, 0bad0bad) unknown\n"));
    EXPECT_FALSE(HasHLEFunction("Beta", 0x0BAD0BAD));
    EXPECT_EQ(FindHLEFunction("Beta", 0x0BAD0BAD), nullptr);

    // Cleared first so that the error code found afterwards must have been written by the
    // dispatcher.
    Reg(2) = 0;
    DispatchSyscall(op);
    EXPECT_EQ(Reg(2), kErrorUnimplementedSyscall);
    EXPECT_TRUE(capture.HasLineEndingWith("E[HLE]: Unknown syscall: Module: Beta\n"));
}

TEST_F(HLETablesTest, ModulesThatAreNotRegisteredEncodeAsTheMissingWord) {
    LogCapture capture;
    RegisterThree();
    EXPECT_EQ(EncodeSyscallOp(nullptr, 0x11111111), kMissingSyscallOp);
    // A null module name gives the missing word without a log line. This has to be checked before
    // the next call, which does log.
    EXPECT_EQ(capture.sink.lines.size(), 0u);
    // Module names are compared with regard to case, so "alpha" does not find "Alpha".
    EXPECT_EQ(EncodeSyscallOp("alpha", 0x11111111), kMissingSyscallOp);
    EXPECT_TRUE(capture.HasLineEndingWith("E[HLE]: Unknown module alpha!\n"));
    EXPECT_EQ(FindModuleIndex("alpha"), -1);
    EXPECT_EQ(FindModuleIndex(nullptr), -1);
    EXPECT_FALSE(HasHLEFunction("Nowhere", 0x11111111));
}

TEST_F(HLETablesTest, DecodingRefusesEveryWordThatNamesNoRow) {
    RegisterThree();
    struct Case {
        uint32_t op;
        const char *log;
    };
    // Two kinds of word fail here. With row field 0xFFF the word is a deliberate "unknown" marker,
    // and the message gives the module name, or (unknown) for the missing word. Otherwise an index
    // is out of range: modules 3 and 254 are not registered, Alpha has only rows 0 and 1, and
    // Empty has no row at all, so even row 0 is refused.
    const Case cases[] = {
        {kMissingSyscallOp, "E[HLE]: Unknown syscall: Module: (unknown)\n"},
        {0u << 18 | 0xFFFu << 6 | 0xC, "E[HLE]: Unknown syscall: Module: Alpha\n"},
        {3u << 18 | 0u << 6 | 0xC, "E[HLE]: Syscall had bad module number 3 - probably executing garbage\n"},
        {0xFEu << 18 | 1u << 6 | 0xC, "E[HLE]: Syscall had bad module number 254 - probably executing garbage\n"},
        {0u << 18 | 2u << 6 | 0xC,
         "E[HLE]: Syscall had bad function number 2 in module 0 - probably executing garbage\n"},
        {2u << 18 | 0u << 6 | 0xC,
         "E[HLE]: Syscall had bad function number 0 in module 2 - probably executing garbage\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.op);
        // A new capture for each case, so that a line logged for an earlier word cannot satisfy
        // the check.
        LogCapture capture;
        EXPECT_EQ(DecodeSyscallOp(c.op), nullptr);
        EXPECT_TRUE(capture.HasLineEndingWith(c.log)) << capture.Lines().size();
        // A value other than the error code, so the check after the dispatch shows that the
        // register was overwritten.
        Reg(2) = 7;
        DispatchSyscall(c.op);
        EXPECT_EQ(Reg(2), kErrorUnimplementedSyscall);
    }
}

TEST_F(HLETablesTest, ADuplicateNameIsFoundAtItsFirstIndexWhileTheSecondRecordStillDecodes) {
    RegisterModuleTable("Dup", 2, kAlpha);
    RegisterModuleTable("Beta", 5, kBeta);
    RegisterModuleTable("Dup", 2, kGamma);
    EXPECT_EQ(FindModuleIndex("Dup"), 0);
    // Both "Dup" tables hold this NID. The first record has it at row 1, giving 1 << 6 | 0xC =
    // 0x4C; the second record would have given module 2, row 0.
    EXPECT_EQ(EncodeSyscallOp("Dup", 0x22222222), 0x0000004Cu);
    EXPECT_EQ(FindHLEFunction("Dup", 0x22222222), &kAlpha[1]);
    // Rows only the second record has are invisible by name...
    EXPECT_FALSE(HasHLEFunction("Dup", 0x33333333));
    EXPECT_EQ(FindNIDByName("Dup", "gammaOwn"), 0xFFFFFFFFu);
    EXPECT_STREQ(GetHLEFunctionName("Dup", 0x33333333), "[UNK: 0x33333333]");
    // ...but reachable by number.
    EXPECT_EQ(DecodeSyscallOp(2u << 18 | 1u << 6 | 0xC), &kGamma[1]);
    EXPECT_STREQ(GetHLEFunctionNameAt(2, 0), "gammaShared");

    // The same rows under two names.
    RegisterModuleTable("AlsoAlpha", 2, kAlpha);
    EXPECT_EQ(DecodeSyscallOp(EncodeSyscallOp("AlsoAlpha", 0x11111111)), &kAlpha[0]);
    // The fourth registration has index 3, so the word is 0xC000C although the row is the same
    // object that module 0 uses. Rows do not know their module; only the word does.
    EXPECT_EQ(EncodeSyscallOp("AlsoAlpha", 0x11111111), 3u << 18 | 0xC);
}

TEST_F(HLETablesTest, NameLookupsAndTheirFallbacks) {
    LogCapture capture(Alerts::Silenced);
    RegisterThree();
    const int empty = FindModuleIndex("Empty");
    ASSERT_EQ(empty, 2);

    struct AtCase {
        int module;
        int function;
        const char *name;
    };
    // Covers both ends of each range: -1, and one past the last index. Module 3 is one past Empty,
    // and function 2 is one past alphaSecond.
    const AtCase atCases[] = {
        {0, 0, "alphaFirst"}, {0, 1, "alphaSecond"}, {1, 4, "betaOneAgain"}, {-1, 0, "[unknown]"},
        {3, 0, "[unknown]"},  {0, 2, "[unknown]"},   {0, -1, "[unknown]"},   {empty, 0, "[unknown]"},
    };
    for (const AtCase &c : atCases)
        EXPECT_STREQ(GetHLEFunctionNameAt(c.module, c.function), c.name) << c.module << "/" << c.function;

    EXPECT_EQ(FindHLEFunction("Empty", 0), nullptr);
    EXPECT_EQ(FindNIDByName("Beta", "betaThree"), 0xB0000003u);
    // The name search reaches row 4 although its NID already occurs at row 1. Going back from that
    // NID by FindHLEFunction would give betaOne, so name and NID do not map one to one.
    EXPECT_EQ(FindNIDByName("Beta", "betaOneAgain"), 0xB0000001u);
    // Function names are compared with regard to case too, and 0xFFFFFFFF is the answer for a name
    // that is not found.
    EXPECT_EQ(FindNIDByName("Beta", "betathree"), 0xFFFFFFFFu);
    EXPECT_EQ(FindNIDByName("Gamma", "gammaOwn"), 0xFFFFFFFFu);
    EXPECT_EQ(FindNIDByName("Empty", "anything"), 0xFFFFFFFFu);

    // One buffer for every unknown name: the next unknown one overwrites it.
    const char *first = GetHLEFunctionName("Alpha", 0xDEAD0001);
    EXPECT_STREQ(first, "[UNK: 0xdead0001]");
    EXPECT_STREQ(GetHLEFunctionName("Nowhere", 0x0000ABCD), "[UNK: 0x0000abcd]");
    EXPECT_STREQ(first, "[UNK: 0x0000abcd]");

    // Drops the earlier lines so that the assertion found below belongs to the call with the null
    // module name.
    capture.Clear();
    EXPECT_STREQ(GetHLEFunctionName(nullptr, 0x11111111), "[UNK: 0x11111111]");
    EXPECT_TRUE(capture.Contains("E[HLE]: ")) << "assertion line";
    EXPECT_TRUE(capture.Contains("Invalid module name."));
}

// Module m with function f: code field m << 12 | f as the assembler takes it.
struct Pair {
    int module;
    int function;
};

// Values at the edges of the two fields: row 0xFFE is the highest usable one because 0xFFF is
// reserved, and 255 is the highest module. Pair {1, 3} becomes code 0x1003, which is the word
// 0x1003 << 6 | 0xC = 0x400CC.
const std::vector<Pair> kOraclePairs = {
    {0, 0}, {0, 1}, {1, 3}, {2, 0x3F}, {3, 0x40}, {17, 0x123}, {63, 0x1FF}, {64, 0}, {128, 0x800}, {200, 0xABC},
    {255, 0}, {255, 0xFFE},
};

std::vector<uint32_t> Assemble(const std::string &source, uint32_t address) {
    return guest_test::AssembleGuestCode(source, address);
}

// Rows 0..0xFFE under the module names "Mod00".."Modff": every encodable (module, function).
class FullRegistry {
public:
    // Sizes both vectors before taking any pointer. The rows point into the strings of names_, and
    // a later reallocation could move those strings and leave the rows with dangling names.
    FullRegistry() {
        rows_.resize(0xFFF);
        names_.resize(0xFFF);
        for (size_t i = 0; i < rows_.size(); i++) {
            char name[32];
            snprintf(name, sizeof(name), "fn%03zx", i);
            names_[i] = name;
            rows_[i] = {Nid(static_cast<int>(i)), Nothing, names_[i].c_str(), 'x', "", 0, 0};
        }
        for (int m = 0; m < 256; m++) {
            char name[16];
            snprintf(name, sizeof(name), "Mod%02x", m);
            modules_.push_back(name);
        }
        // A loop of its own, because push_back above may move the strings of modules_ while it
        // grows; the name pointers are taken only once the vector is complete. The modules all
        // share one row array, so a decoded row alone does not tell which module was meant.
        for (int m = 0; m < 256; m++)
            RegisterModuleTable(modules_[m].c_str(), static_cast<int>(rows_.size()), rows_.data());
    }
    // Gives each row a distinct NID, for example 0x5A000303 for row 3. The highest is 0x5A100DFE,
    // so the 0x12345678 used further down is certain to be lacking.
    static uint32_t Nid(int function) { return 0x5A000000u + static_cast<uint32_t>(function) * 0x101u; }
    const char *Module(int m) const { return modules_[m].c_str(); }
    const HLETableEntry *Row(int f) const { return &rows_[f]; }

private:
    // The registry refers to these rows directly, so the object has to outlive the lookups made on
    // it.
    std::vector<HLETableEntry> rows_;
    std::vector<std::string> names_;
    std::vector<std::string> modules_;
};

TEST_F(HLETablesTest, EncodedWordsAreTheAssemblersSyscallWords) {
    FullRegistry registry;
    std::string source;
    for (const Pair &p : kOraclePairs) {
        char line[48];
        snprintf(line, sizeof(line), "syscall 0x%x\n", p.module << 12 | p.function);
        source += line;
    }
    // The reserved words as well: module and function all ones, and a lacking NID.
    source += "syscall 0xfffff\nsyscall 0x05fff\n";
    const std::vector<uint32_t> words = Assemble(source, 0x08800000);
    // Guards the indexing below, which reads one word for each pair and the two reserved words
    // after them.
    ASSERT_GE(words.size(), kOraclePairs.size() + 2) << "mipsel-linux-gnu-as (binutils-mipsel-linux-gnu) failed";

    for (size_t i = 0; i < kOraclePairs.size(); i++) {
        const Pair &p = kOraclePairs[i];
        SCOPED_TRACE(testing::Message() << p.module << "/" << p.function);
        EXPECT_EQ(EncodeSyscallOp(registry.Module(p.module), FullRegistry::Nid(p.function)), words[i]);
        EXPECT_EQ(DecodeSyscallOp(words[i]), registry.Row(p.function));
    }
    EXPECT_EQ(words[kOraclePairs.size()], kMissingSyscallOp);
    // Module 5 with the reserved row 0xFFF is code 0x5FFF, the last line of the assembled source.
    EXPECT_EQ(EncodeSyscallOp(registry.Module(5), 0x12345678), words[kOraclePairs.size() + 1]);
    EXPECT_EQ(DecodeSyscallOp(words[kOraclePairs.size() + 1]), nullptr);
}

uint32_t Word(uint32_t address) {
    return ReadGuestU32(address);
}

TEST_F(HLETablesTest, StubsAreTheAssemblersInstructions) {
    RegisterThree();
    ReportRecorder reports;
    LogCapture capture;
    constexpr uint32_t kBase = 0x08804000;
    // A recognisable fill, so that a word left unwritten, or one written past the last stub, shows
    // up.
    FillGuestMemory(kBase, 0xEE, 0x100);

    EXPECT_TRUE(WriteSyscallStub("Beta", 0xB0000003, kBase));
    // A lacking NID in a registered module still gets a stub and counts as success; its syscall
    // carries the reserved row 0xFFF.
    EXPECT_TRUE(WriteSyscallStub("Beta", 0x0BAD0BAD, kBase + 8));
    WriteMissingFunctionStub(kBase + 16);
    WriteJumpStub(kBase + 24, 0x08812340);
    // A kernel-mirror target keeps the jump an instruction: only the 26-bit field is written.
    WriteJumpStub(kBase + 32, 0x88812340);
    capture.Clear();
    EXPECT_TRUE(WriteSyscallStub("Beta", 0, kBase + 40));
    EXPECT_TRUE(capture.HasLineEndingWith("W[HLE]: Wrote patched out nid=0 syscall (Beta)\n"));
    // Compares the complete list, so it also shows that the stubs written before this one filed no
    // report.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Wrote patched out nid=0 syscall (Beta)"});

    // Two words for each stub, in the order written above. The syscall sits in the delay slot of
    // jr $ra, so it runs before control returns to the caller; for NID 0 that slot is a nop.
    const std::vector<uint32_t> words = Assemble(
        "jr $ra\nsyscall 0x1003\n"
        "jr $ra\nsyscall 0x01fff\n"
        "jr $ra\nsyscall 0xfffff\n"
        "j 0x08812340\nnop\n"
        "j 0x88812340\nnop\n"
        "jr $ra\nnop\n",
        kBase);
    ASSERT_GE(words.size(), 12u) << "binutils-mipsel-linux-gnu failed";
    for (uint32_t i = 0; i < 12; i++)
        EXPECT_EQ(Word(kBase + 4 * i), words[i]) << "word " << i;
    EXPECT_EQ(Word(kBase + 48), 0xEEEEEEEEu);
}

TEST_F(HLETablesTest, AStubForAModuleThatIsNotRegisteredIsRefusedAndReported) {
    RegisterThree();
    ReportRecorder reports;
    LogCapture capture;
    constexpr uint32_t kBase = 0x08804000;
    FillGuestMemory(kBase, 0xEE, 16);
    EXPECT_FALSE(WriteSyscallStub("Missing", 0x12345678, kBase));
    // The refusal comes before any write: both words of the stub keep the fill.
    EXPECT_EQ(Word(kBase), 0xEEEEEEEEu);
    EXPECT_EQ(Word(kBase + 4), 0xEEEEEEEEu);
    EXPECT_TRUE(capture.HasLineEndingWith("E[HLE]: Unable to write unknown syscall: Missing/12345678\n"));
    ASSERT_EQ(reports.reports().size(), 1u);
    // The recorder keeps the format apart from the finished text, so a change to the format string
    // fails here even when the text stays the same.
    EXPECT_EQ(reports.reports()[0].first, "Unable to write unknown syscall: %s/%08x");
    EXPECT_EQ(reports.reports()[0].second, "Unable to write unknown syscall: Missing/12345678");
}

TEST_F(HLETablesTest, TeardownEmptiesTheRegistry) {
    RegisterThree();
    ASSERT_EQ(FindModuleIndex("Beta"), 1);
    HLETeardown();
    EXPECT_EQ(FindModuleIndex("Beta"), -1);
    EXPECT_STREQ(GetHLEFunctionNameAt(0, 0), "[unknown]");
    EXPECT_EQ(DecodeSyscallOp(0x0000000C), nullptr);
    // Registration starts over at module 0.
    RegisterModuleTable("Beta", 5, kBeta);
    // Beta was module 1 before the teardown and is module 0 now, so the word is 0xCC instead of
    // 0x400CC. Words encoded before a teardown must not be used after it.
    EXPECT_EQ(EncodeSyscallOp("Beta", 0xB0000003), 0x000000CCu);
}

}  // namespace
