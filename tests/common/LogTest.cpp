/*
 * Checks the logging path from WriteLog through a hub's categories to their sinks. Most tests
 * build a LogCapture, write lines and read them back from capture.sink.lines, where each entry
 * pairs the severity with the full text. The code under test also reads globals: the hub pointer,
 * the logging switch and the guest thread name. A test therefore sets the ones it depends on
 * before it writes. The later tests cover the 1023-byte line limit, the order of sinks, logging
 * from inside a sink and writing from several threads.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/Config.h"
#include "common/Log.h"
#include "common/LogHub.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

// "MM:SS:mmm" with minutes and seconds below 60 (a leap second may show as 60).
bool IsTimestamp(const std::string &t) {
    // The length is tested first, so the fixed indexes used from here on are in range.
    if (t.size() != 9 || t[2] != ':' || t[5] != ':')
        return false;
    for (int i : {0, 1, 3, 4, 6, 7, 8})
        if (t[i] < '0' || t[i] > '9')
            return false;
    // The digits are already known to be digits, so comparing the tens place is enough.
    // "59:60:000" passes as a leap second, while "60:00:000" and "00:61:000" fail.
    return t[0] <= '5' && (t[3] <= '5' || (t[3] == '6' && t[4] == '0'));
}

// Listed by hand: a severity added to the enum has to be added here too, or the loops below skip
// it.
const LogSeverity kAllSeverities[] = {LogSeverity::Notice, LogSeverity::Error,
                                      LogSeverity::Warning, LogSeverity::Info,
                                      LogSeverity::Debug, LogSeverity::Verbose};

TEST(LogTest, NothingIsWrittenWithoutHubOrWithLoggingOff) {
    LogCapture capture;
    // Cleared after the capture is built, so that a null hub is what the calls below meet.
    g_LogHub = nullptr;
    for (int c = 0; c < kLogCategoryCount; c++)
        for (LogSeverity s : kAllSeverities)
            EXPECT_FALSE(IsLogEnabled(s, static_cast<LogCategoryId>(c)));
    // This must return without touching the null hub. The empty sink checked further down covers
    // this line and the next dropped one.
    WriteLog(LogSeverity::Error, LogCategoryId::Hle, "a.cpp", 1, "dropped");

    g_LogHub = &capture.hub;
    // The hub is back in place, so the switch by itself has to stop the line.
    g_Config.bEnableLogging = false;
    EXPECT_FALSE(IsLogEnabled(LogSeverity::Notice, LogCategoryId::Master));
    WriteLog(LogSeverity::Notice, LogCategoryId::Master, "a.cpp", 1, "dropped");
    EXPECT_TRUE(capture.sink.lines.empty());

    g_Config.bEnableLogging = true;
    EXPECT_TRUE(IsLogEnabled(LogSeverity::Verbose, LogCategoryId::SasMix));
    WriteLog(LogSeverity::Notice, LogCategoryId::Master, "a.cpp", 1, "kept");
    // Exactly one line also shows that the two dropped ones were not held back and delivered late.
    ASSERT_EQ(capture.sink.lines.size(), 1u);
}

TEST(LogTest, CategoryTableNamesReachTheHub) {
    LogHub hub;
    struct Row {
        LogCategoryId id;
        const char *shortName;
        const char *fullName;
    } rows[] = {
        {LogCategoryId::Master, "*", "Master Log"},
        {LogCategoryId::Kernel, "KERNEL", "sceKernel*"},
        {LogCategoryId::Common, "COMMON", "Common"},
        {LogCategoryId::FileSys, "FileSys", "File System"},
        {LogCategoryId::Loader, "LOAD", "Loader"},
        {LogCategoryId::SasMix, "SASMIX", "Sound Mixer (Sas)"},
    };
    for (const Row &row : rows) {
        EXPECT_STREQ(hub.Category(row.id).shortName, row.shortName);
        EXPECT_STREQ(hub.Category(row.id).fullName, row.fullName);
    }
    // The table is indexed by category number, so entry i must carry id i. Reordering the enum
    // without the table fails here.
    for (int i = 0; i < kLogCategoryCount; i++)
        EXPECT_EQ(static_cast<int>(kLogCategoryTable[i].id), i);
}

TEST(LogTest, LineFormat) {
    struct Case {
        // The name selects the layout. With null the line reads "file:line S[CATEGORY]: message".
        // With a name, even an empty one, it starts with the name padded or cut to 12 characters
        // and a blank, and the file follows the category.
        const char *thread;
        LogSeverity severity;
        LogCategoryId category;
        // The path is shortened to its last directory and file name, with either kind of slash:
        // "a\\b/c.cpp" becomes "b/c.cpp". "Core/x.cpp" has a single separator and stays whole.
        const char *file;
        int line;
        const char *body;  // the line after the time stamp and its blank
    } cases[] = {
        {nullptr, LogSeverity::Warning, LogCategoryId::Kernel, "Core\\HLE\\sceKernelThread.cpp", 480,
         "HLE\\sceKernelThread.cpp:480 W[KERNEL]: msg 7\n"},
        {nullptr, LogSeverity::Error, LogCategoryId::Hle, "/work/main/Core/HLE/sceIo.cpp", 12,
         "HLE/sceIo.cpp:12 E[HLE]: msg 7\n"},
        {nullptr, LogSeverity::Info, LogCategoryId::Common, "a\\b/c.cpp", 3, "b/c.cpp:3 I[COMMON]: msg 7\n"},
        {nullptr, LogSeverity::Notice, LogCategoryId::Master, "Core/x.cpp", 1, "Core/x.cpp:1 N[*]: msg 7\n"},
        {nullptr, LogSeverity::Debug, LogCategoryId::FileSys, "x.cpp", 0, "x.cpp:0 D[FileSys]: msg 7\n"},
        // A separator at the start does not count as the one before the directory.
        {nullptr, LogSeverity::Verbose, LogCategoryId::SasMix, "/a/x.cpp", 9, "/a/x.cpp:9 V[SASMIX]: msg 7\n"},
        {nullptr, LogSeverity::Verbose, LogCategoryId::SasMix, "/x.cpp", 9, "/x.cpp:9 V[SASMIX]: msg 7\n"},
        {"root", LogSeverity::Error, LogCategoryId::Hle, "Core/HLE/x.cpp", 5,
         "root         E[HLE]: HLE/x.cpp:5 msg 7\n"},
        {"abcdefghijkl", LogSeverity::Info, LogCategoryId::Loader, "x.cpp", 5,
         "abcdefghijkl I[LOAD]: x.cpp:5 msg 7\n"},
        {"averyverylongthreadname", LogSeverity::Info, LogCategoryId::Io, "x.cpp", 5,
         "averyverylon I[IO]: x.cpp:5 msg 7\n"},
        {"", LogSeverity::Info, LogCategoryId::Io, "x.cpp", 5, "             I[IO]: x.cpp:5 msg 7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture capture;
        // Set in each round, null included, so that a row does not inherit the name of the row
        // before.
        CurrentGuestThreadName = c.thread;
        WriteLog(c.severity, c.category, c.file, c.line, "msg %d", 7);
        ASSERT_EQ(capture.sink.lines.size(), 1u);
        EXPECT_EQ(capture.sink.lines[0].first, c.severity);
        EXPECT_EQ(capture.Bodies()[0], c.body);
        // The stamp depends on the clock, so its form is checked apart from the body. It fills
        // bytes 0 to 8 and the blank is byte 9.
        EXPECT_TRUE(IsTimestamp(capture.sink.lines[0].second.substr(0, 9)));
        EXPECT_EQ(capture.sink.lines[0].second[9], ' ');
    }
}

// Works out "MM:SS" by another route than the logger, as the reference for the time stamp test.
// The text needs 6 of the 8 bytes with its terminator.
std::string MinutesSeconds(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char buf[8];
    strftime(buf, sizeof(buf), "%M:%S", &local);
    return buf;
}

TEST(LogTest, TimestampIsLocalMinutesSecondsAndMilliseconds) {
    char buf[32];
    time_t before = time(nullptr);
    int len = FormatLogTimestamp(buf);
    time_t after = time(nullptr);
    ASSERT_EQ(len, 9);
    ASSERT_EQ(strlen(buf), 9u);
    EXPECT_TRUE(IsTimestamp(buf)) << buf;
    std::string ms(buf, 5);
    // The second may change during the call: with 59:59 before and 00:00 after, either is right.
    // The milliseconds cannot be predicted, so their form alone is checked.
    EXPECT_TRUE(ms == MinutesSeconds(before) || ms == MinutesSeconds(after)) << buf;
}

TEST(LogTest, CategoryLevelEnabledFlagAndListenersFilter) {
    LogCapture capture;
    LogCategory &kernel = capture.hub.Category(LogCategoryId::Kernel);
    kernel.level = 3;
    for (LogSeverity s : kAllSeverities) {
        // A severity passes when its number is at most the level, so 3 itself still passes and 4
        // does not.
        const bool passes = static_cast<int>(s) <= 3;
        // Emptied in each round, so the size below is 0 or 1 for this severity alone.
        capture.sink.lines.clear();
        EXPECT_EQ(IsLogEnabled(s, LogCategoryId::Kernel), passes) << static_cast<int>(s);
        WriteLog(s, LogCategoryId::Kernel, "k.cpp", 1, "x");
        EXPECT_EQ(capture.sink.lines.size(), passes ? 1u : 0u) << static_cast<int>(s);
        // Other categories keep their own level.
        EXPECT_TRUE(IsLogEnabled(s, LogCategoryId::Cpu));
    }

    // The level stays at 3; the flag has to stop the line whatever the level allows.
    kernel.enabled = false;
    capture.sink.lines.clear();
    WriteLog(LogSeverity::Notice, LogCategoryId::Kernel, "k.cpp", 1, "x");
    EXPECT_FALSE(IsLogEnabled(LogSeverity::Notice, LogCategoryId::Kernel));
    EXPECT_TRUE(capture.sink.lines.empty());

    LogCategory &cpu = capture.hub.Category(LogCategoryId::Cpu);
    cpu.RemoveSink(&capture.sink);
    // Taking away the last sink must clear this flag. The category's level and enabled flag are
    // untouched, so the missing listener is what makes IsLogEnabled answer false.
    EXPECT_FALSE(cpu.hasListeners);
    EXPECT_FALSE(IsLogEnabled(LogSeverity::Notice, LogCategoryId::Cpu));
    WriteLog(LogSeverity::Notice, LogCategoryId::Cpu, "k.cpp", 1, "x");
    EXPECT_TRUE(capture.sink.lines.empty());
}

// Length of the head (time stamp to the blank before the message) for a given file name.
size_t HeadLength(LogCapture &capture, const std::string &file) {
    capture.sink.lines.clear();
    WriteLog(LogSeverity::Info, LogCategoryId::Common, file.c_str(), 1, "%s", "");
    // The message is empty, so the line is the head plus its newline, and one byte less is the
    // head.
    return capture.sink.lines.at(0).second.size() - 1;
}

TEST(LogTest, OverlongLinesAreCutWithTheNewlineAtByte1022) {
    LogCapture capture;
    // Severity, category, file and line number have to match the call in the loop, since each of
    // them is part of the head.
    const size_t head = HeadLength(capture, "dir/file.cpp");
    // Without a thread name the head is 36 bytes: 10 for the stamp and blank, 15 for
    // "dir/file.cpp:1 " and 11 for "I[COMMON]: ". That leaves room for 986 message bytes.
    const size_t room = 1022 - head;  // message bytes that still fit before the newline
    struct Case {
        size_t messageLength;
        size_t keptLength;
    } cases[] = {{room - 1, room - 1}, {room, room}, {room + 1, room}, {5000, room}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messageLength);
        capture.sink.lines.clear();
        std::string message(c.messageLength, 'x');
        // The different last character shows whether the end of the message arrived. At room + 1
        // it must be gone, which the comparison of the kept part confirms.
        message.back() = 'y';
        WriteLog(LogSeverity::Info, LogCategoryId::Common, "dir/file.cpp", 1, "%s", message.c_str());
        const std::string &line = capture.sink.lines.at(0).second;
        ASSERT_EQ(line.size(), head + c.keptLength + 1);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line.substr(head, c.keptLength), message.substr(0, c.keptLength));
    }
}

TEST(LogTest, HeadLongerThanTheLineStillEndsWithOneNewline) {
    LogCapture capture;
    // There is no separator in the name, so it is not shortened and by itself exceeds the line.
    const std::string file(1100, 'f');
    // Both layouts are tried, because the long name stands first in one and after the thread name
    // and category in the other.
    for (const char *thread : {static_cast<const char *>(nullptr), "main"}) {
        CurrentGuestThreadName = thread;
        capture.sink.lines.clear();
        WriteLog(LogSeverity::Info, LogCategoryId::Common, file.c_str(), 1, "message");
        const std::string &line = capture.sink.lines.at(0).second;
        // 1022 bytes of cut head plus the newline; the message gets no room at all.
        ASSERT_EQ(line.size(), 1023u);
        EXPECT_EQ(line[1022], '\n');
        EXPECT_EQ(line.find('\n'), 1022u);
        EXPECT_EQ(line.find("message"), std::string::npos);
    }
}

TEST(LogTest, EverySinkGetsTheLineInAddressOrder) {
    struct OrderSink : LogSink {
        std::vector<const LogSink *> *order;
        void Log(LogSeverity, const char *) override { order->push_back(this); }
    };
    std::vector<const LogSink *> order;
    // Elements of one array have rising addresses, so the index order is the address order. Being
    // declared before the capture, the sinks also outlive its hub.
    OrderSink sinks[3];
    LogCapture capture;
    LogCategory &cat = capture.hub.Category(LogCategoryId::Me);
    cat.RemoveSink(&capture.sink);
    // Added as 2, 0, 1, so neither the order of adding nor its reverse gives the expected 0, 1, 2.
    for (OrderSink *s : {&sinks[2], &sinks[0], &sinks[1]}) {
        s->order = &order;
        cat.AddSink(s);
    }
    WriteLog(LogSeverity::Error, LogCategoryId::Me, "m.cpp", 1, "x");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], &sinks[0]);
    EXPECT_EQ(order[1], &sinks[1]);
    EXPECT_EQ(order[2], &sinks[2]);
}

TEST(LogTest, SinkMayLogFromInsideDelivery) {
    struct EchoSink : LogSink {
        std::vector<std::string> lines;
        void Log(LogSeverity, const char *line) override {
            lines.push_back(line);
            // Only the first delivery logs again, otherwise the recursion would not end. The line
            // is stored before this test, so the nested call finds a size of 2. A plain lock held
            // during delivery would hang here.
            if (lines.size() == 1)
                WriteLog(LogSeverity::Info, LogCategoryId::Time, "t.cpp", 2, "nested");
        }
    } echo;
    LogCapture capture;
    capture.hub.Category(LogCategoryId::Time).AddSink(&echo);
    WriteLog(LogSeverity::Info, LogCategoryId::Time, "t.cpp", 1, "outer");
    ASSERT_EQ(echo.lines.size(), 2u);
    EXPECT_NE(echo.lines[1].find("t.cpp:2 I[TIME]: nested\n"), std::string::npos);
}

TEST(LogTest, LinesFromManyThreadsArriveWhole) {
    LogCapture capture;
    constexpr int kThreads = 6, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                WriteLog(LogSeverity::Info, LogCategoryId::Net, "n.cpp", t, "thread %d line %d", t, i);
        });
    }
    for (std::thread &t : threads)
        t.join();
    ASSERT_EQ(capture.sink.lines.size(), static_cast<size_t>(kThreads * kLines));
    // Holds the next line number expected from each thread. Threads may interleave freely, but the
    // lines of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const std::string &body : capture.Bodies()) {
        int line = -1, t = -1, i = -1, end = 0;
        // %n stores how many characters were read and does not count towards the 3. Comparing it
        // with the body's size below rejects text left over from another line.
        ASSERT_EQ(sscanf(body.c_str(), "n.cpp:%d I[NET]: thread %d line %d\n%n", &line, &t, &i, &end), 3) << body;
        ASSERT_EQ(static_cast<size_t>(end), body.size()) << body;
        // Checked before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << body;
        // The thread number is sent both as the source line and in the message, so a head joined
        // to another thread's message shows up.
        EXPECT_EQ(line, t);
        EXPECT_EQ(i, next[t]++);
    }
}

}  // namespace
