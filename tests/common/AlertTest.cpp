/*
 * Checks where alerts and failed assertions end up: in the log, on standard error or on standard
 * output, and what answer the caller gets. The fixture captures the log and restores the global
 * AlertsEnabled, while each test captures the descriptors it needs and reads them back with
 * Finish. Expected log texts contain source positions, so moving the log call inside
 * MsgHandler.cpp changes the number 54 used here.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/MsgHandler.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

class AlertTest : public testing::Test {
protected:
    void SetUp() override { saved_ = AlertsEnabled; }
    void TearDown() override { AlertsEnabled = saved_; }
    // googletest builds a new fixture for each test, so every test starts with its own capture.
    LogCapture log;

private:
    bool saved_ = true;
};

// The answer is true even for the call that passes false as its first argument; a printed alert
// would return false there, as the next test shows.
TEST_F(AlertTest, QuietStylesWithAlertsOffAreOnlyLogged) {
    AlertsEnabled = false;
    CapturedFd err(2);
    EXPECT_TRUE(ShowAlert(true, AlertStyle::Warning, "disk %s", "full"));
    EXPECT_TRUE(ShowAlert(false, AlertStyle::Information, "note %d", 3));
    EXPECT_EQ(err.Finish(), "");
    EXPECT_EQ(log.Bodies(), (std::vector<std::string>{"MsgHandler.cpp:54 E[*]: Warning: disk full\n",
                                                      "MsgHandler.cpp:54 E[*]: Information: note 3\n"}));
}

// Question and Critical print even with alerts off, and with alerts on Warning and Information
// print too. The answer equals the yesNo argument.
TEST_F(AlertTest, BoxesPrintToStandardErrorAndQuestionsContinue) {
    struct Case {
        bool alertsEnabled;
        AlertStyle style;
        bool yesNo;
        bool answer;
        const char *printed;
    } cases[] = {
        {false, AlertStyle::Question, true, true, "Question: text\n"},
        {false, AlertStyle::Critical, false, false, "Critical: text\n"},
        {true, AlertStyle::Warning, false, false, "Warning: text\n"},
        {true, AlertStyle::Warning, true, true, "Warning: text\n"},
        {true, AlertStyle::Information, true, true, "Information: text\n"},
        {true, AlertStyle::Critical, true, true, "Critical: text\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        AlertsEnabled = c.alertsEnabled;
        // Without this, at(0) below would still be the line of the first row.
        log.sink.lines.clear();
        CapturedFd err(2);
        EXPECT_EQ(ShowAlert(c.yesNo, c.style, "text"), c.answer);
        EXPECT_EQ(err.Finish(), c.printed);
        EXPECT_EQ(log.Bodies().at(0), std::string("MsgHandler.cpp:54 E[*]: ") + c.printed);
    }
}

// The limit applies to the formatted message; the "Critical: " prefix and the line end come on
// top. Critical is used because it prints whatever AlertsEnabled holds.
TEST_F(AlertTest, TextIsCutAt2047Characters) {
    CapturedFd err(2);
    std::string text(3000, 'a');
    ShowAlert(false, AlertStyle::Critical, "%s", text.c_str());
    EXPECT_EQ(err.Finish(), "Critical: " + std::string(2047, 'a') + "\n");
}

TEST_F(AlertTest, NeverReadsStandardInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A refusal is waiting on standard input. An alert that read it could answer false, or at
    // least take bytes that the final read expects.
    ASSERT_EQ(write(fds[1], "n\n", 2), 2);
    int savedIn = dup(0);
    dup2(fds[0], 0);
    CapturedFd err(2);
    bool answer = ShowAlert(true, AlertStyle::Question, "continue?");
    err.Finish();
    // Restore the real standard input before any expectation can end or fail the test.
    dup2(savedIn, 0);
    close(savedIn);
    // With the write end closed, the read below returns 0 instead of blocking if the bytes are
    // gone.
    close(fds[1]);
    EXPECT_TRUE(answer);
    char buf[4];
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 2);
    close(fds[0]);
}

// AlertsEnabled is not set here, so the test relies on it being on: with it off, the warning would
// not reach standard error.
TEST_F(AlertTest, PlainAssertionLogsWhereItFailedAndContinues) {
    CapturedFd err(2);
    bool passed = false;
    SYS_ASSERT(Hle, 1 + 1 == 2);
    // The failing assertion must stay on the very next line, or the expected line number is wrong.
    const int line = __LINE__ + 1;
    SYS_ASSERT(Hle, passed);
    passed = true;
    EXPECT_EQ(err.Finish(), "Warning: *** Assertion (see log)***\n");
    // Two lines, both from the failure: the assertion's own and the alert's. The assertion that
    // holds logs nothing.
    ASSERT_EQ(log.sink.lines.size(), 2u);
    const std::string expected = "E[HLE]: Error...\n\n  Line: " + std::to_string(line) +
                                 "\n  File: " + __FILE__ + "\n  Time: " + __TIME__ +
                                 "\n\nIgnore and continue?\n";
    EXPECT_TRUE(log.HasLineEndingWith(std::string("common/AlertTest.cpp:") + std::to_string(line) +
                                      " " + expected));
    EXPECT_TRUE(log.HasLineEndingWith("E[*]: Warning: *** Assertion (see log)***\n\n"));
    // True only if execution went on past the failed assertion.
    EXPECT_TRUE(passed);
}

TEST_F(AlertTest, MessageAssertionPrintsLogsAndAsks) {
    CapturedFd out(1);
    CapturedFd err(2);
    SYS_ASSERT_MSG(Cpu, 2 > 1, "never %d", 1);
    // As above, nothing may come between this line and the assertion.
    const int line = __LINE__ + 1;
    SYS_ASSERT_MSG(Cpu, 1 > 2, "bad value %d", 7);
    EXPECT_EQ(err.Finish(), "Warning: bad value 7\n");
    EXPECT_EQ(out.Finish(), "bad value 7\n");
    // The first entry carries the caller's position and channel, the second those of the alert.
    EXPECT_EQ(log.Bodies(),
              (std::vector<std::string>{"common/AlertTest.cpp:" + std::to_string(line) + " E[CPU]: bad value 7\n",
                                        "MsgHandler.cpp:54 E[*]: Warning: bad value 7\n"}));
}

}  // namespace
