/*
 * Checks the text that the diagnostic and debugger-line writers pass to the debug output hook, and
 * how the platform code detects a tracer and breaks into it. Tests that inspect lines create a
 * DebugOutputCapture, call a writer and then read g_debugLines, which the hook fills in call
 * order. Two tests need a second process: one because a fatal diagnostic ends the process it runs
 * in, the other because a tracer needs a child to trace.
 */
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Log.h"
#include "platform/DebugOutput.h"
#include "platform/Debugger.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

// Global because the hook is a plain function that receives nothing but the text. Two captures
// alive at once would share and clear the same lines.
std::vector<std::string> g_debugLines;

void RecordDebugLine(const char *text) {
    g_debugLines.push_back(text);
}

class DebugOutputCapture {
public:
    DebugOutputCapture() {
        g_debugLines.clear();
        previous_ = platform::SetDebugOutputHook(RecordDebugLine);
    }
    // Runs even when a failed ASSERT returns from the test early, so recording does not leak into
    // a later test that expects no hook.
    ~DebugOutputCapture() { platform::SetDebugOutputHook(previous_); }

private:
    platform::DebugOutputHook previous_;
};

TEST(DiagnosticsTest, LineFormatPerKind) {
    DebugOutputCapture capture;
    WriteDiagnostic('E', "image\\zim_load.cpp", 42, "E: Not a ZIM file");
    WriteDiagnostic('W', "gfx_es2/gpu_features.cpp", 7, "W: GL DRIVER BUG: PVR with bad precision");
    WriteDiagnostic('I', "file/vfs.cpp", 100, "I: Not a VFS path: %s . Reading local file.", "a.zim");
    // Nothing may come between this call and the next statement: __LINE__ - 1 there has to give
    // the line of this call.
    ELOG("%d", 5);
    const std::string here = std::string("E: ") + __FILE__ + ":" + std::to_string(__LINE__ - 1) + ": 5\n";
    ASSERT_EQ(g_debugLines.size(), 4u);
    EXPECT_EQ(g_debugLines[0], "E: image\\zim_load.cpp:42: E: Not a ZIM file\n");
    EXPECT_EQ(g_debugLines[1], "W: gfx_es2/gpu_features.cpp:7: W: GL DRIVER BUG: PVR with bad precision\n");
    EXPECT_EQ(g_debugLines[2], "I: file/vfs.cpp:100: I: Not a VFS path: a.zim . Reading local file.\n");
    EXPECT_EQ(g_debugLines[3], here);
}

TEST(DiagnosticsTest, LongMessagesEndWithTheNewlineAtByte509) {
    DebugOutputCapture capture;
    const std::string prefix = "W: f.cpp:1: ";
    // The prefix is 12 bytes, so 497 message bytes fit before byte 509. Lengths 496 and 497
    // survive whole, while 498 and 3000 are both cut to 497.
    const size_t room = 509 - prefix.size();
    struct Case {
        size_t messageLength;
        size_t kept;
    } cases[] = {{room - 1, room - 1}, {room, room}, {room + 1, room}, {3000, room}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messageLength);
        g_debugLines.clear();
        std::string message(c.messageLength, 'm');
        WriteDiagnostic('W', "f.cpp", 1, "%s", message.c_str());
        ASSERT_EQ(g_debugLines.size(), 1u);
        EXPECT_EQ(g_debugLines[0], prefix + message.substr(0, c.kept) + "\n");
    }
}

TEST(DiagnosticsTest, OverlongPrefix) {
    DebugOutputCapture capture;
    // The prefix "E: " + file + ":1: " is 7 bytes longer than the file name: a file of 501 to
    // 504 bytes gives a prefix of 508 to 511, which leaves no room before byte 509.
    struct Case {
        // 504 is the last length that still yields a line; 505 makes the prefix 512 bytes and
        // nothing at all reaches the hook.
        size_t fileLength;
        bool written;
    } cases[] = {{501, true}, {502, true}, {503, true}, {504, true}, {505, false}, {2000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileLength);
        g_debugLines.clear();
        std::string file(c.fileLength, 'p');
        WriteDiagnostic('E', file.c_str(), 1, "message");
        if (!c.written) {
            EXPECT_TRUE(g_debugLines.empty());
            continue;
        }
        ASSERT_EQ(g_debugLines.size(), 1u);
        const std::string &line = g_debugLines[0];
        ASSERT_EQ(line.size(), 510u);
        EXPECT_EQ(line[509], '\n');
        // Compares the first 503 bytes and leaves bytes 503 to 508 open, so the test does not fix
        // what stands just before the newline.
        EXPECT_EQ(line.substr(0, 3 + 500), "E: " + file.substr(0, 500));
    }
}

void WriteDebugLineToStderr(const char *text) {
    fputs(text, stderr);
}

TEST(DiagnosticsDeathTest, FatalWritesItsLineThenEndsWithFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so its hook never replaces the parent's. The pattern
    // is anchored at both ends: if WriteDiagnostic returned, the extra "still running" text would
    // break the match.
    EXPECT_EXIT(
        {
            platform::SetDebugOutputHook(WriteDebugLineToStderr);
            WriteDiagnostic('F', "gfx/fbo.cpp", 3, "F: Other framebuffer error: %i", 36054);
            fputs("still running\n", stderr);
        },
        testing::ExitedWithCode(1), "^F: gfx/fbo\\.cpp:3: F: Other framebuffer error: 36054\n$");
}

TEST(DiagnosticsTest, DebuggerLinesAreCutAt4095Bytes) {
    DebugOutputCapture capture;
    std::string text(5000, 'd');
    WriteDebuggerLine(text.c_str());
    WriteDebuggerLine("short");
    // Two calls give two entries, and neither gains a newline, unlike the lines from
    // WriteDiagnostic.
    ASSERT_EQ(g_debugLines.size(), 2u);
    EXPECT_EQ(g_debugLines[0], std::string(4095, 'd'));
    EXPECT_EQ(g_debugLines[1], "short");
}

TEST(DiagnosticsTest, WithoutHookOrDebuggerNothingReachesStandardError) {
    if (platform::IsDebuggerAttached())
        GTEST_SKIP() << "a debugger is attached, so its output goes to standard error";
    CapturedFd err(2);
    WriteDebuggerLine("invisible\n");
    WriteDiagnostic('E', "x.cpp", 1, "invisible too");
    EXPECT_EQ(err.Finish(), "");
}

// The child asks to be traced and reports what it sees with and without its tracer.
TEST(DebuggerTest, TracerIsDetected) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool before = platform::IsDebuggerAttached();
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(3);
        // Stops the child so that the parent's waitpid sees it and resumes it as its tracer.
        raise(SIGSTOP);
        bool attached = platform::IsDebuggerAttached();
        // Traced: the break stops the child with SIGTRAP, which the tracer swallows.
        platform::BreakIntoAttachedDebugger();
        // _exit skips the exit handlers and stdio buffers inherited from the test process. Status
        // 0 means both observations were right, 1 that one was wrong, and 3 above that tracing was
        // refused.
        _exit(!before && attached ? 0 : 1);
    }
    int status = 0;
    bool sawTrap = false;
    for (;;) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFSTOPPED(status))
            break;
        if (WSTOPSIG(status) == SIGTRAP)
            sawTrap = true;
        // The null last argument resumes the child without delivering the signal that stopped it.
        // Passing SIGTRAP on would kill the child before it could report its result.
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(sawTrap);
}

TEST(DebuggerTest, BreakWithoutDebuggerDoesNothing) {
    if (platform::IsDebuggerAttached())
        GTEST_SKIP() << "a debugger is attached";
    // Coming back from this call is the whole check, as an unhandled trap would end the test
    // process.
    platform::BreakIntoAttachedDebugger();
    SUCCEED();
}

}  // namespace
