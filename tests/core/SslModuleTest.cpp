// The SSL library as guest code calls it: the initialised span with its two memory figures, the
// refusals before and after it, the output word checked as a whole, and the start-up that
// clears it all.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Builds small guest programs as assembler text, runs them, and compares the recorded results and
// the guest words the library wrote with the expected ones. Call adds one library call and records
// what it returned, so RecordedValues lists the results in program order; CallRow makes such calls
// from the test itself once a program is done. Output words are filled with a pattern beforehand,
// which tells a word left alone from one written with 0. The library's state outlives a program,
// so the fixture runs __SslStartup before and after each test.
constexpr uint32_t kNotInitialised = 0x80435001;
constexpr uint32_t kAlreadyInitialised = 0x80435020;
constexpr uint32_t kOutOfMemory = 0x804351FE;
constexpr uint32_t kFill = 0xA5A5A5A5;
// The scratchpad's end: the top of RAM holds the guest thread's stack.
constexpr uint32_t kScratchEnd = 0x00014000;

using hle_test::Logged;

class SslTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        __SslStartup();
    }
    void TearDown() override {
        // Some tests finish with the library still initialised; clearing it here keeps that from
        // reaching whatever runs next.
        __SslStartup();
        KernelTest::TearDown();
    }
    // For checks between programs.
    static uint32_t CallRow(const char *name, uint32_t a0 = 0) { return hle_test::CallRow("sceSsl", name, a0); }
};

// The result is moved to $a0 for the record, so a call that needs an argument has to load it
// again. a0 is one whole instruction without indent or newline; left empty, the call runs with
// whatever $a0 holds.
std::string Call(const std::string &row, const std::string &a0 = "") {
    return (a0.empty() ? "" : "    " + a0 + "\n") + "    CALL(sceSsl." + row + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// Negative sizes are written as their unsigned pattern: -4 gives li $a0, 0xfffffffc.
std::string Li(uint32_t value) {
    char text[32];
    snprintf(text, sizeof(text), "li $a0, 0x%x", value);
    return text;
}

TEST_F(SslTest, InitReportsItsHeapAsMaximumAndHalfAsCurrentUntilEnd) {
    RunMain("main:\n" + Call("sceSslInit", "li $a0, 1000") + Call("sceSslGetUsedMemoryCurrent", "la $a0, current") +
            Call("sceSslGetUsedMemoryMax", "la $a0, maximum") + Call("sceSslInit", "li $a0, 2000") +
            Call("sceSslGetUsedMemoryMax", "la $a0, second") + Call("sceSslEnd") + Call("sceSslEnd") +
            Call("sceSslGetUsedMemoryMax", "la $a0, ended") + Call("sceSslGetUsedMemoryCurrent", "la $a0, ended") +
            "    SYS(done)\n    .align 2\ncurrent: .word -1\nmaximum: .word -1\nsecond: .word -1\nended: .word -1\n");
    // In order: init, both figures, the refused init, the maximum again, the end that succeeds,
    // then the second end and both figures refused.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, kAlreadyInitialised, 0, 0, kNotInitialised,
                                                       kNotInitialised, kNotInitialised}));
    EXPECT_EQ(ReadGuestU32(Symbol("current")), 500u);
    EXPECT_EQ(ReadGuestU32(Symbol("maximum")), 1000u);
    EXPECT_EQ(ReadGuestU32(Symbol("second")), 1000u) << "the refused second init keeps the first figures";
    EXPECT_EQ(ReadGuestU32(Symbol("ended")), 0xFFFFFFFFu) << "nothing is written once the library has ended";
    EXPECT_TRUE(Logged(*log_, "D[HLE]", "sceSslInit 1000"));
    EXPECT_TRUE(Logged(*log_, "D[HLE]", "sceSslInit 2000"));
    EXPECT_EQ(log_->Count("sceSslEnd\n"), 2);
    EXPECT_TRUE(Logged(*log_, "D[HLE]", "sceSslEnd"));
    char line[64];
    // What is logged is the address passed in, printed as a signed number, not the figure stored
    // there.
    snprintf(line, sizeof(line), "sceSslGetUsedMemoryMax %d", static_cast<int32_t>(Symbol("maximum")));
    EXPECT_TRUE(Logged(*log_, "D[HLE]", line)) << line;
    snprintf(line, sizeof(line), "sceSslGetUsedMemoryCurrent %d", static_cast<int32_t>(Symbol("current")));
    EXPECT_TRUE(Logged(*log_, "D[HLE]", line)) << line;
}

// The current figure is half the heap, rounded down; a heap of 0 or less is refused and leaves
// the library as it was.
TEST_F(SslTest, HeapSizesDecideTheFiguresOrTheRefusal) {
    struct Case {
        int32_t heap;
        uint32_t result;
        uint32_t current;
    };
    // 1001 / 2 gives 500 and 1 / 2 gives 0; that 0 still counts as written, since an untouched
    // word would read kFill.
    const Case cases[] = {{1001, 0, 500}, {1, 0, 0}, {0x7FFFFFFF, 0, 0x3FFFFFFF}, {0, kOutOfMemory, kFill},
                          {-4, kOutOfMemory, kFill}, {INT32_MIN, kOutOfMemory, kFill}};
    std::string source = "main:\n";
    // Each round records four values: init, the getter, the word itself and the end. The guest
    // code then has the fill back in place and the library ended, so the next size starts from the
    // same state.
    for (const Case &c : cases)
        source += Call("sceSslInit", Li(static_cast<uint32_t>(c.heap))) +
                  Call("sceSslGetUsedMemoryCurrent", Li(kDataBase)) + "    " + Li(kDataBase) +
                  "\n    lw $a0, 0($a0)\n    SYS(record)\n    li $t0, 0xa5a5a5a5\n    " + Li(kDataBase) +
                  "\n    sw $t0, 0($a0)\n" + Call("sceSslEnd");
    WriteGuestU32(kFill, kDataBase);
    RunMain(source + "    SYS(done)\n");
    std::vector<uint32_t> expected;
    for (const Case &c : cases) {
        const bool initialised = c.result == 0;
        expected.insert(expected.end(), {c.result, initialised ? 0 : kNotInitialised, c.current,
                                         initialised ? 0 : kNotInitialised});
    }
    EXPECT_EQ(RecordedValues(), expected);
}

// The output word is written only when all four of its bytes lie in one memory view.
TEST_F(SslTest, TheOutputWordIsWrittenOnlyWhenItFitsWhole) {
    // 0x13FFE: two bytes lie inside the scratchpad and two past its end.
    const uint32_t straddling = kScratchEnd - 2;
    const uint32_t last = kScratchEnd - 8;
    WriteGuestU32(kFill, last);
    WriteGuestU32(kFill, kScratchEnd - 4);
    RunMain("main:\n" + Call("sceSslInit", "li $a0, 64") + Call("sceSslGetUsedMemoryMax", Li(straddling)) +
            Call("sceSslGetUsedMemoryCurrent", Li(0)) + Call("sceSslGetUsedMemoryMax", Li(0x02000000)) +
            Call("sceSslGetUsedMemoryCurrent", Li(last)) + "    SYS(done)\n");
    // A bad address only decides whether the word is written; the getters return 0 all the same.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(ReadGuestU32(kScratchEnd - 4), kFill) << "no byte of the straddling word is written";
    EXPECT_EQ(ReadGuestU32(last), 32u);
    EXPECT_FALSE(log_->Contains("GetPointer")) << "the bad-access sequence ran";
}

TEST_F(SslTest, StartupEndsTheLibraryAndClearsTheFigures) {
    RunMain("main:\n" + Call("sceSslInit", "li $a0, 1000") + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>{0});
    __SslStartup();
    EXPECT_EQ(CallRow("sceSslGetUsedMemoryMax", kDataBase), kNotInitialised);
    EXPECT_EQ(CallRow("sceSslEnd"), kNotInitialised);
    // The refused init must leave the library uninitialised, or the next one would give
    // kAlreadyInitialised.
    EXPECT_EQ(CallRow("sceSslInit", 0), kOutOfMemory);
    EXPECT_EQ(CallRow("sceSslInit", 10), 0u);
    WriteGuestU32(kFill, kDataBase);
    EXPECT_EQ(CallRow("sceSslGetUsedMemoryCurrent", kDataBase), 0u);
    EXPECT_EQ(ReadGuestU32(kDataBase), 5u);
}

}  // namespace
