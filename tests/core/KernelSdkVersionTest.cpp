// The SDK and compiler versions and the kernel's guest printf, called by real syscall words of
// "SysMemUserForUser" from code the binutils assembler builds. glibc's printf is the oracle of
// the rendered lines.

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelMemory.h"
#include "GuestAssembler.h"
#include "GuestRunLoop.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::ReportRecorder;
using test_support::LogCapture;

// The code, data and text areas lie apart, so that a call can rewrite one without touching the
// others. kText2 starts 0x800 bytes after kText, so a format kept together with a second text must
// fit in 2048 bytes with its terminator.
constexpr uint32_t kCode = 0x08400000;
// The low 16 bits must stay zero, because the guest code in Call builds this address with one lui
// of kData >> 16, which is 0x841.
constexpr uint32_t kData = 0x08410000;  // seven argument words (a0..t2), then V0
constexpr uint32_t kText = 0x08420000;
constexpr uint32_t kText2 = 0x08420800;
// Call puts this into the result slot before the run and also returns it when assembling fails, so
// neither a missing store nor a failed build can pass for an answer of 0 or -1.
constexpr uint32_t kNoResult = 0xDEADDEAD;

// Each value is the position of a function in the module's table and becomes the low 12 bits of
// the syscall code. Inserting or moving a table row therefore makes these tests call another
// function.
enum Row : uint32_t {
    kPrintf = 6,
    kSetSdk = 7,
    kSetSdk370 = 8,
    kSetSdk380 = 9,
    kSetSdk395 = 10,
    kSetSdk401 = 11,
    kSetCompiler = 12,
    kSetSdk500 = 13,
    kSetSdk507 = 14,
    kSetSdk600 = 15,
    kSetSdk603 = 16,
    kSetSdk606 = 17,
    kGetSdk = 18,
    kStubAcbd = 20,
    kStub945e = 21,
    kStubD8de = 28,
};

// The loop runs one step past the text to write the terminating zero, so an empty string still
// writes one byte. Writing byte by byte puts no demand on the alignment of the address.
void PutText(uint32_t address, const std::string &text) {
    for (size_t i = 0; i <= text.size(); i++)
        WriteGuestU8(i < text.size() ? static_cast<uint8_t>(text[i]) : 0, address + static_cast<uint32_t>(i));
}

// The attribute lets the compiler check the arguments against the format string. It needs this
// separate declaration because GCC does not accept it in that place on a definition.
std::string Glibc(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the text at 511 characters and always terminates it, so a longer expected line
// would be compared in its shortened form.
std::string Glibc(const char *format, ...) {
    char out[512];
    va_list args;
    va_start(args, format);
    vsnprintf(out, sizeof(out), format, args);
    va_end(args);
    return out;
}

// Every test goes through guest code: Call assembles a short routine around one syscall, runs it
// and reads the result from guest memory. PrintfLine builds on Call and adds the capture of the
// log.
class KernelSdkVersionTest : public hle_test::HLETest {
protected:
    // The tables must be registered before the index can be looked up. A negative index ends the
    // set-up here, since Call would otherwise shift it into the syscall word.
    void SetUp() override {
        hle_test::HLETest::SetUp();
        RegisterAllModules();
        module_ = FindModuleIndex("SysMemUserForUser");
        ASSERT_GE(module_, 0);
        __KernelMemoryStartup();
    }
    // The kernel objects go before the memory manager, and the base fixture is taken down last, in
    // reverse of the set-up.
    void TearDown() override {
        kernelObjects.Clear();
        __KernelMemoryTeardown();
        hle_test::HLETest::TearDown();
    }

    // Runs one table row with up to seven arguments and returns what the guest code stored from
    // $v0. The arguments travel through memory at kData and not as constants in the code, so the
    // source text depends on the row alone. An eighth argument would land in the result slot and
    // be overwritten.
    uint32_t Call(uint32_t row, std::initializer_list<uint32_t> args = {}) {
        uint32_t offset = 0;
        // Clearing all seven slots keeps the arguments of an earlier call from reaching a function
        // that is given fewer now.
        for (int i = 0; i < 7; i++)
            WriteGuestU32(0, kData + 4 * i);
        for (uint32_t arg : args) {
            WriteGuestU32(arg, kData + offset);
            offset += 4;
        }
        // Offset 28 is the slot after the seven words of 4 bytes each, and the last instruction of
        // the routine stores there.
        WriteGuestU32(kNoResult, kData + 28);
        char source[512];
        // The seven words go to $a0 to $a3 and $t0 to $t2. The syscall code is the module index
        // shifted left by 12 with the row below it: row 18 of module 2, for example, would be
        // 0x2012.
        snprintf(source, sizeof(source),
                 "lui $s0, 0x%x\n"
                 "lw $a0, 0($s0)\nlw $a1, 4($s0)\nlw $a2, 8($s0)\nlw $a3, 12($s0)\n"
                 "lw $t0, 16($s0)\nlw $t1, 20($s0)\nlw $t2, 24($s0)\n"
                 "syscall 0x%x\n"
                 "sw $v0, 28($s0)\n",
                 kData >> 16, static_cast<uint32_t>(module_) << 12 | row);
        const std::vector<uint32_t> &words = Assembled(source);
        // An empty result means the assembler failed. The failure is recorded without ending the
        // test, and the caller gets the marker value.
        if (words.empty()) {
            ADD_FAILURE() << "mipsel-linux-gnu-as (binutils-mipsel-linux-gnu) failed";
            return kNoResult;
        }
        // The code is written anew on each call, because all rows share the same address and the
        // previous call may have left another row's syscall there.
        for (size_t i = 0; i < words.size(); i++)
            WriteGuestU32(words[i], kCode + static_cast<uint32_t>(4 * i));
        const uint32_t end = kCode + static_cast<uint32_t>(4 * words.size());
        CurrentCpuState->pc = kCode;
        guest_test::RunGuestOps(1000, end);
        // The routine has no branches, so a pc at its end shows that the final store has run and
        // that the slot holds the real result.
        EXPECT_EQ(CurrentCpuState->pc, end);
        return ReadGuestU32(kData + 28);
    }

    // The one kernel line a printf call logs, e.g. "I[KERNEL]: sceKernelPrintf: 1".
    std::string PrintfLine(const std::string &format, std::initializer_list<uint32_t> args) {
        PutText(kText, format);
        // The format address is the first argument word, which leaves six of the seven for the
        // values. Further ones are dropped by the copy below.
        std::vector<uint32_t> all{kText};
        all.insert(all.end(), args);
        LogCapture log;
        // Call takes a braced list whose length is fixed in the source, so the variable number of
        // arguments is first spread over seven words, with zeros in the unused ones.
        uint32_t words[7] = {};
        for (size_t i = 0; i < all.size() && i < 7; i++)
            words[i] = all[i];
        EXPECT_EQ(Call(kPrintf, {words[0], words[1], words[2], words[3], words[4], words[5], words[6]}), 0u);
        const std::vector<std::string> bodies = log.Bodies();
        // Exactly one line is expected, so a call that renders its text and also logs an error
        // fails here.
        EXPECT_EQ(bodies.size(), 1u) << format;
        if (bodies.empty())
            return std::string();
        // From the level letter on, without the source place and the line end.
        std::string line = bodies.back();
        // The level letter stands directly before the bracket: if "[KERNEL]" is found at position
        // 20, the result starts at 19. With no match, or with no room for a letter, the whole line
        // is kept and shown by the failing comparison.
        const size_t kernel = line.find("[KERNEL]");
        line = kernel == std::string::npos || kernel == 0 ? line : line.substr(kernel - 1);
        // Only one newline is removed, so one that the kernel wrongly left in the text would still
        // break the comparison.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    int module_ = -1;

private:
    // Starting the assembler for every call would be slow, so its output is kept by source text
    // for the whole process. As the source changes only with the module index and the row, each
    // row is assembled once.
    static const std::vector<uint32_t> &Assembled(const std::string &source) {
        static std::map<std::string, std::vector<uint32_t>> cache;
        auto it = cache.find(source);
        // A failed build is stored as an empty vector and is not tried again. The returned
        // reference stays valid when more entries are added, because std::map does not move its
        // elements.
        if (it == cache.end())
            it = cache.emplace(source, guest_test::AssembleGuestCode(source, kCode)).first;
        return it->second;
    }
};

TEST_F(KernelSdkVersionTest, EachFamilyRecordsEveryVersionAndReportsTheOnesOutsideItsSet) {
    struct Case {
        Row row;
        uint32_t version;
        const char *refusal;  // null: accepted
    };
    // Neighbouring values mark the edges of each set. The 370 row takes 0x0307FFFF and refuses
    // 0x03080000, while the 380 row does the opposite, so both ignore the low half. The 395 row
    // looks further down: it takes 0x04000510 but refuses 0x04000200.
    const Case cases[] = {
        {kSetSdk, 0x03060010, nullptr},
        {kSetSdk, 0x01000000, nullptr},
        {kSetSdk, 0x03020000, "sceKernelSetCompiledSdkVersion unknown SDK: 3020000"},
        {kSetSdk370, 0x0307FFFF, nullptr},
        {kSetSdk370, 0x03080000, "sceKernelSetCompiledSdkVersion370 unknown SDK: 3080000"},
        {kSetSdk380, 0x03080000, nullptr},
        {kSetSdk380, 0x0309FFFF, nullptr},
        {kSetSdk380, 0x0307FFFF, "sceKernelSetCompiledSdkVersion380_390 unknown SDK: 307ffff"},
        {kSetSdk395, 0x04000510, nullptr},  // the low byte is not looked at
        {kSetSdk395, 0x030906FF, nullptr},
        {kSetSdk395, 0x04000200, "sceKernelSetCompiledSdkVersion395 unknown SDK: 4000200"},
        {kSetSdk401, 0x0402FFFF, nullptr},
        {kSetSdk401, 0x04030000, "sceKernelSetCompiledSdkVersion401_402 unknown SDK: 4030000"},
        {kSetSdk500, 0x05050010, nullptr},
        {kSetSdk500, 0x05020000, "sceKernelSetCompiledSdkVersion500_505 unknown SDK: 5020000"},
        {kSetSdk507, 0x05070010, nullptr},
        {kSetSdk507, 0x05080000, "sceKernelSetCompiledSdkVersion507 unknown SDK: 5080000"},
        {kSetSdk600, 0x06020010, nullptr},
        {kSetSdk600, 0x06030000, "sceKernelSetCompiledSdkVersion600_602 unknown SDK: 6030000"},
        {kSetSdk603, 0x06050010, nullptr},
        {kSetSdk603, 0x06060000, "sceKernelSetCompiledSdkVersion603_605 unknown SDK: 6060000"},
        {kSetSdk606, 0x06060010, nullptr},
    };
    // A refused version still answers 0 and is still returned by the query; refusal shows only in
    // the log and the report. Both recorders are made anew for each case, so messages of one
    // cannot satisfy another.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
        ReportRecorder reports;
        LogCapture log;
        EXPECT_EQ(Call(c.row, {c.version}), 0u);
        EXPECT_EQ(Call(kGetSdk), c.version);
        // The same text appears in both places, as a warning with its level and channel in the log
        // and bare in the report. The number is plain hexadecimal without leading zeros.
        if (c.refusal) {
            EXPECT_TRUE(log.HasLineEndingWith(std::string("W[KERNEL]: ") + c.refusal + "\n"));
            EXPECT_EQ(reports.texts(), std::vector<std::string>{c.refusal});
        } else {
            // The capture also covers the query, so this shows that neither call logs a line for
            // an accepted version.
            EXPECT_TRUE(log.Lines().empty());
            EXPECT_TRUE(reports.texts().empty());
        }
    }

    // The last family stands outside the table because its refusal is logged as an error and not
    // as a warning, and its text has a suffix. The version is recorded all the same.
    ReportRecorder reports;
    LogCapture log;
    EXPECT_EQ(Call(kSetSdk606, {0x06070000}), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("E[KERNEL]: sceKernelSetCompiledSdkVersion606 unknown SDK: 6070000 (would crash)\n"));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"sceKernelSetCompiledSdkVersion606 unknown SDK: 6070000 (would crash)"});
    EXPECT_EQ(Call(kGetSdk), 0x06070000u);
    // All SDK rows share this one bit. The compiler version, which has its own bit, was not set in
    // this test.
    EXPECT_EQ(KernelSdkFlags, 0x1000u);
}

TEST_F(KernelSdkVersionTest, QueriesAnswerZeroUntilAVersionIsRecordedAgainAfterStartup) {
    EXPECT_EQ(Call(kGetSdk), 0u);
    // The compiler version sets its own bit only: the SDK query still answers 0.
    EXPECT_EQ(Call(kSetCompiler, {0x00030306}), 0u);
    EXPECT_EQ(KernelSdkFlags, 0x2000u);
    EXPECT_EQ(KernelCompilerVersion, 0x00030306u);
    // Storing a version directly, without the SDK bit, shows that the query goes by the flag: it
    // answers 0 although the variable is not zero.
    KernelCompiledSdkVersion = 0x05000000;
    EXPECT_EQ(Call(kGetSdk), 0u);
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(), 0u);

    EXPECT_EQ(Call(kSetSdk, {0x02070110}), 0u);
    EXPECT_EQ(Call(kSetSdk507, {0x05070010}), 0u);  // a later call overwrites
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(), 0x05070010u);
    // This is 0x1000 for the SDK version and 0x2000 for the compiler version, so recording an SDK
    // version keeps the bit set earlier.
    EXPECT_EQ(KernelSdkFlags, 0x3000u);

    // A restart in the middle of the test uses the same order as the fixture's teardown. The
    // version recorded above must not survive it.
    kernelObjects.Clear();
    __KernelMemoryTeardown();
    __KernelMemoryStartup();
    EXPECT_EQ(Call(kGetSdk), 0u);
}

TEST_F(KernelSdkVersionTest, PrintfRendersTheSupportedConversionsAsGlibcDoes) {
    PutText(kText2, "ok");
    // The guest passes plain 32-bit words, so 0xFFFFFFFF has to be read as signed to give -1. The
    // second value is the address of a text in guest memory.
    EXPECT_EQ(PrintfLine("val=%d, %s\n", {0xFFFFFFFF, kText2}), "I[KERNEL]: sceKernelPrintf: val=-1, ok");
    EXPECT_EQ(PrintfLine("%%", {}), "I[KERNEL]: sceKernelPrintf: %");

    // These values tell the conversions apart: 0x80000000 is -2147483648 as a signed number, and
    // 0xABCD shows the letter case. The last one is for %p, which the kernel prints as 00000012
    // while glibc would print 0x12, so the expected text uses %08x for it.
    const uint32_t v[] = {0xFFFFFFFF, 0x80000000, 0x0000ABCD, 7, 0x12};
    EXPECT_EQ(PrintfLine("%d %i %u %x %X", {v[0], v[1], v[0], v[2], v[2]}),
              "I[KERNEL]: sceKernelPrintf: " + Glibc("%d %i %u %x %X", -1, static_cast<int>(v[1]), v[0], v[2], v[2]));
    // One newline is dropped from the format and one from the output.
    EXPECT_EQ(PrintfLine("[%08x|%08X|%p] 100%%\n\n", {v[3], v[2], v[4]}),
              "I[KERNEL]: sceKernelPrintf: " + Glibc("[%08x|%08X|%08x] 100%%", v[3], v[2], v[4]));
    // Five arguments are rendered; the sixth makes the line unsupported.
    EXPECT_EQ(PrintfLine("%x %x %x %x %x", {1, 2, 3, 4, 5}), "I[KERNEL]: sceKernelPrintf: 1 2 3 4 5");
    EXPECT_EQ(PrintfLine("%x %x %x %x %x %x\n", {1, 2, 3, 4, 5, 6}),
              "E[KERNEL]: UNIMPL sceKernelPrintf(%x %x %x %x %x %x, 00000001, 00000002, 00000003)");

    // A text that does not translate is shown as glibc shows a null one.
    PutText(kText, "[%s]");
    LogCapture log;
    EXPECT_EQ(Call(kPrintf, {kText, 0x00000010}), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: sceKernelPrintf: [(null)]\n"));
}

TEST_F(KernelSdkVersionTest, PrintfStopsAtTheFirstUnsupportedConversion) {
    // Among these, zero padding with width 8 is refused for %d although %08x is supported, and two
    // formats end in the middle of a conversion. "abc%" shows that the text before the bad
    // conversion is not printed on its own.
    const char *formats[] = {"%5d", "abc%", "%08d", "%0", "%ld", "%c"};
    for (const char *format : formats) {
        SCOPED_TRACE(format);
        // The error line holds the unrendered format and the first three values as eight
        // hexadecimal digits, whatever the conversion asked for.
        EXPECT_EQ(PrintfLine(format, {0x11, 0x22, 0x33}),
                  std::string("E[KERNEL]: UNIMPL sceKernelPrintf(") + format + ", 00000011, 00000022, 00000033)");
    }
}

TEST_F(KernelSdkVersionTest, PrintfReadsNoTextPastTheEndOfGuestMemory) {
    // A format and an argument text that run to the last byte of RAM without a terminator.
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    // The last eight bytes of RAM hold 'A' with no zero after them. A text starting at ramEnd - 4
    // must therefore end after four letters and one at ramEnd - 3 after three.
    for (uint32_t a = ramEnd - 8; a < ramEnd; a++)
        WriteGuestU8('A', a);
    PutText(kText, "%s");
    {
        LogCapture log;
        EXPECT_EQ(Call(kPrintf, {kText, ramEnd - 4}), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: sceKernelPrintf: AAAA\n"));
    }
    LogCapture log;
    EXPECT_EQ(Call(kPrintf, {ramEnd - 3}), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("I[KERNEL]: sceKernelPrintf: AAA\n"));
    // A format that does not translate answers -1 and renders nothing.
    LogCapture quiet;
    EXPECT_EQ(Call(kPrintf, {0x00000010}), 0xFFFFFFFFu);
    EXPECT_EQ(quiet.Count("sceKernelPrintf"), 0);
}

TEST_F(KernelSdkVersionTest, StubRowsAnswerZeroAndTwoOfThemReportOnce) {
    // "Once" counts from the last start-up: earlier tests of this process may have reported too.
    CompatReport::Startup();
    ReportRecorder reports;
    LogCapture log;
    // The second round shows which rows repeat themselves. After two calls each, the first two
    // have logged one line and the third has logged two.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Call(kStubAcbd), 0u);
        EXPECT_EQ(Call(kStub945e), 0u);
        EXPECT_EQ(Call(kStubD8de), 0u);
    }
    EXPECT_EQ(log.Count("E[KERNEL]: UNIMPL SysMemUserForUser_ACBD88CA()"), 1);
    EXPECT_EQ(log.Count("E[KERNEL]: UNIMPL SysMemUserForUser_945E45DA()"), 1);
    EXPECT_EQ(log.Count("E[KERNEL]: UNIMPL SysMemUserForUser_D8DE5C1E()"), 2);
    // The reports follow the order of the first round. The third row is absent: it writes to the
    // log but sends no report.
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"UNIMPL SysMemUserForUser_ACBD88CA()",
                                                          "UNIMPL SysMemUserForUser_945E45DA()"}));
}

}  // namespace
