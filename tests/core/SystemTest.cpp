// The memory-stick folder layout, the emulation parameters and the host-side questions.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "Core/System.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::LogCapture;

// These tests pin down how a directory kind becomes a path, what the shared emulation parameters
// hold at the start, and how the host-side run, thread and UI state answers questions. Path
// lookups read the global config, so this fixture swaps in a known stick root before each test and
// puts the previous values back afterwards. The parameter and host-state tests use no fixture:
// they expect untouched process-wide state on entry, and the host-state test resets what it
// changed.
class SystemDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedMemStick_ = g_Config.sMemStickDirectory;
        savedCache_ = g_Config.sInternalDataDirectory;
        g_Config.sMemStickDirectory = "/ms/";
        // With this empty, DIRECTORY_APP_CACHE resolves to the same stick folder as
        // DIRECTORY_CACHE, as the table below expects.
        g_Config.sInternalDataDirectory.clear();
    }
    void TearDown() override {
        g_Config.sMemStickDirectory = savedMemStick_;
        g_Config.sInternalDataDirectory = savedCache_;
    }

private:
    std::string savedMemStick_;
    std::string savedCache_;
};

TEST_F(SystemDirectoryTest, EveryKindIsAFolderUnderTheMemoryStick) {
    struct Case {
        int kind;
        const char *path;
    };
    const Case cases[] = {
        {DIRECTORY_CHEATS, "/ms/PSP/Cheats/"},     {DIRECTORY_SCREENSHOT, "/ms/PSP/SCREENSHOT/"},
        {DIRECTORY_SYSTEM, "/ms/PSP/SYSTEM/"},     {DIRECTORY_GAME, "/ms/PSP/GAME/"},
        {DIRECTORY_SAVEDATA, "/ms/PSP/SAVEDATA/"}, {DIRECTORY_DUMP, "/ms/PSP/SYSTEM/DUMP/"},
        {DIRECTORY_SAVESTATE, "/ms/PSP/ZANTOR_STATE/"}, {DIRECTORY_CACHE, "/ms/PSP/SYSTEM/CACHE/"},
        {DIRECTORY_TEXTURES, "/ms/PSP/TEXTURES/"}, {DIRECTORY_APP_CACHE, "/ms/PSP/SYSTEM/CACHE/"},
    };
    LogCapture capture;
    for (const Case &c : cases)
        EXPECT_EQ(SystemDirectoryPath(c.kind), c.path) << c.kind;
    // Known kinds must resolve without logging, unlike the unknown ones tested further down.
    EXPECT_TRUE(capture.sink.lines.empty());

    // The kind nothing asks for is a folder of its own on the stick.
    std::set<std::string> others;
    for (const Case &c : cases)
        others.insert(c.path);
    const std::string extra = SystemDirectoryPath(DIRECTORY_EXTRA);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(extra.rfind("/ms/PSP/", 0), 0u) << extra;
    EXPECT_EQ(extra.back(), '/');
    EXPECT_EQ(others.count(extra), 0u) << extra;

    // Changing the root between calls shows that the path is built from the current config, not
    // from one remembered earlier.
    g_Config.sMemStickDirectory = "C:/ms/";
    EXPECT_EQ(SystemDirectoryPath(7), "C:/ms/PSP/ZANTOR_STATE/");
}

TEST_F(SystemDirectoryTest, TheApplicationCacheDirectoryWinsWhenSet) {
    g_Config.sInternalDataDirectory = "/data/app/cache/";
    EXPECT_EQ(SystemDirectoryPath(DIRECTORY_APP_CACHE), "/data/app/cache/");
    EXPECT_EQ(SystemDirectoryPath(DIRECTORY_CACHE), "/ms/PSP/SYSTEM/CACHE/");
}

TEST_F(SystemDirectoryTest, AnUnknownKindLogsAndGivesTheStickItself) {
    for (int kind : {11, -1, 1000}) {
        // A fresh capture per kind keeps an earlier kind's message from satisfying this one's
        // check.
        LogCapture capture;
        EXPECT_EQ(SystemDirectoryPath(kind), "/ms/") << kind;
        EXPECT_TRUE(capture.HasLineEndingWith("E[FileSys]: Unknown directory type.\n")) << kind;
    }
}

TEST(EmulationParametersTest, OneRecordThatStartsEmpty) {
    EmulationParameters *params = CurrentEmulationParameters();
    // Stops the test here on null, since the checks below dereference the pointer.
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params, CurrentEmulationParameters());
    EXPECT_EQ(params->gpuKind, 0);
    EXPECT_FALSE(params->debugOutputToHost);
    EXPECT_EQ(params->collectedDebugOutput, nullptr);
    EXPECT_FALSE(params->unattended);
    EXPECT_EQ(params->pixelWidth, 0);
    EXPECT_EQ(params->pixelHeight, 0);
    EXPECT_FALSE(params->unthrottle);
    EXPECT_EQ(params->frameLimitMode, 0);
}

TEST(HostStateTest, NothingRunsUntilTheHostSaysSo) {
    EXPECT_FALSE(IsOnEmulatorThread());
    EXPECT_FALSE(IsEmulatorRunning());
    EXPECT_EQ(CurrentUIState(), 0);

    SetEmulatorRunFlags(true, false);
    EXPECT_TRUE(IsEmulatorRunning());
    // The second flag overrides the first: (true, false) counts as running, (true, true) does not.
    SetEmulatorRunFlags(true, true);
    EXPECT_FALSE(IsEmulatorRunning());
    SetEmulatorRunFlags(false, false);
    EXPECT_FALSE(IsEmulatorRunning());

    RecordEmulatorThread(std::this_thread::get_id());
    EXPECT_TRUE(IsOnEmulatorThread());
    // Starts as true so that only the other thread's answer can make it false.
    bool onOtherThread = true;
    std::thread other([&] { onOtherThread = IsOnEmulatorThread(); });
    // The join must come before the read, or the two threads would race on the flag.
    other.join();
    EXPECT_FALSE(onOtherThread);
    ForgetEmulatorThread();
    EXPECT_FALSE(IsOnEmulatorThread());

    SetCurrentUIState(3);
    EXPECT_EQ(CurrentUIState(), 3);
    SetCurrentUIState(0);
}

}  // namespace
