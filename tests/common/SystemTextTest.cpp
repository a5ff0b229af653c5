/*
 * Checks the text helpers for bounded formatting, number parsing, system error texts and thread
 * names. Expected values come from small tables, from Python for the error texts and from /proc
 * for the thread names. Error text buffers and thread names belong to a thread, so those tests
 * start threads of their own and copy what they need before the thread ends.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/SystemText.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

TEST(FormatIntoBufferTest, TrueOnlyWhenANonEmptyTextFitted) {
    struct Case {
        // A size of 8 holds seven characters and the terminator, so "abcdefg" fits and "abcdefgh"
        // loses its last character.
        int size;
        const char *text;
        bool fitted;
        const char *stored;
    } cases[] = {
        {8, "abcdefg", true, "abcdefg"},   // size - 1 characters
        {8, "abcdefgh", false, "abcdefg"}, // cut
        {8, "", false, ""},
        {8, "abc", true, "abc"},
        {1, "a", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Larger than any size in the table, so the byte just past the given size can be
        // inspected.
        char buf[16];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(FormatIntoBufferF(buf, c.size, "%s", c.text), c.fitted);
        EXPECT_STREQ(buf, c.stored);
        // This includes the empty text, which counts as not fitted: byte 7 must be zero there too,
        // although the string already ends at byte 0.
        if (!c.fitted) {
            EXPECT_EQ(buf[c.size - 1], '\0');
        }
        EXPECT_EQ(buf[c.size], '#');  // nothing past the given size
    }
    char buf[16];
    EXPECT_TRUE(FormatIntoBufferF(buf, sizeof(buf), "%d-%s-%03x", -5, "ab", 10));
    EXPECT_STREQ(buf, "-5-ab-00a");
}

TEST(FormatIntoBufferTest, NoWriteForANonPositiveSize) {
    char buf[4] = {'#', '#', '#', '#'};
    // The pointer is two bytes into the buffer, so a terminator wrongly stored at size - 1 would
    // land in buf[1] for size 0 and in buf[0] for size -1, where the comparison finds it.
    EXPECT_FALSE(FormatIntoBufferF(buf + 2, 0, "%s", "abc"));
    EXPECT_FALSE(FormatIntoBufferF(buf + 2, -1, "%s", "abc"));
    EXPECT_EQ(std::string(buf, 4), "####");
}

TEST(ParseUIntAutoBaseTest, RuntimeConversionInAutomaticBase) {
    // The prefix picks the base and reading stops at the first character that does not fit it, so
    // "08" is octal 0 and "12zz" is 12. Values above 32 bits stop at 0xFFFFFFFF. A minus sign
    // negates modulo 2^32: "-0x10" gives 0xFFFFFFF0.
    struct Case {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"0x1F", 31},        {"0X1f", 31},       {"017", 15},          {"17", 17},
        {"abc", 0},          {"", 0},            {"  \t42", 42},       {"12zz", 12},
        {"08", 0},           {"0x", 0},          {"0xg", 0},           {"0", 0},
        {"0xFFFFFFFF", 0xFFFFFFFFu},             {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},             {"0x123456789", 0xFFFFFFFFu},
        {"99999999999999999999999", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"-0x10", 0xFFFFFFF0u},
        {"+12", 12},         {"--1", 0},         {"- 1", 0},           {"1e3", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseUIntAutoBase(c.text), c.value) << '"' << c.text << '"';
}

TEST(FormatSystemErrorTest, MatchesTheHostTextOfEachCode) {
    // 12345 is no known code, so the fallback text is compared as well.
    const int codes[] = {0, EPERM, ENOENT, EACCES, EEXIST, ENOTDIR, EISDIR, ENOSPC, 12345};
    std::string script = "import os,sys\nfor a in sys.argv[1:]: print(os.strerror(int(a)))";
    std::string command = "python3 -c " + ShellQuote(script);
    for (int code : codes) {
        command += ' ';
        command += std::to_string(code);
    }
    int status = -1;
    std::string expected = RunShell(command, &status);
    ASSERT_EQ(status, 0);
    std::string ours;
    for (int code : codes) {
        // Each text is copied at once, so the next call may reuse the thread's buffer.
        ours += FormatSystemError(static_cast<uint32_t>(code));
        ours += '\n';
    }
    EXPECT_EQ(ours, expected);

    // Set directly before the call, because other library calls may change errno.
    errno = ENOENT;
    EXPECT_STREQ(FormatLastSystemError(), "No such file or directory");
}

TEST(FormatSystemErrorTest, EachThreadHasItsOwnBuffer) {
    const char *mine = FormatSystemError(ENOENT);
    std::string mineText = mine;
    const char *theirs = nullptr;
    std::string theirText;
    std::thread([&] {
        theirs = FormatSystemError(EACCES);
        // Copied inside the thread. After the join the pointer is compared as an address and no
        // longer read.
        theirText = theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(std::string(mine), mineText);
    EXPECT_NE(theirText, mineText);
}

std::string ThreadComm() {
    // Reads the entry of the calling thread, so it has to run on the thread that was named.
    // getline drops the newline the kernel adds.
    std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

TEST(NameCurrentThreadTest, NamesTheHostThreadAndKeepsTheReference) {
    struct Case {
        const char *name;
        // Linux keeps 15 bytes of a thread name plus the terminator, so a longer name is cut.
        const char *comm;
    } cases[] = {
        {"IO", "IO"},
        {"SaveIO", "SaveIO"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
    };
    for (const Case &c : cases) {
        std::string comm;
        const char *kept = nullptr;
        // A new thread for each case keeps the test's own thread unnamed, which the last check
        // relies on.
        std::thread([&] {
            NameCurrentThread(c.name);
            comm = ThreadComm();
            kept = CurrentThreadName();
        }).join();
        EXPECT_EQ(comm, c.comm);
        EXPECT_EQ(kept, c.name);  // the same reference, not a copy
    }
    EXPECT_EQ(CurrentThreadName(), nullptr);
}

}  // namespace
