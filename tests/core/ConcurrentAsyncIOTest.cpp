// Thread-safety of the asynchronous I/O manager and of the I/O start-up and teardown with the
// "IO" thread on: the emulation side queues, polls, syncs and collects while the loop thread
// performs, another thread finishes the loop now and then, and start-up and teardown repeat
// with operations still in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/FileSystems/AsyncIOManager.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceIoStartup.h"
#include "FakeFileSystem.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the asynchronous I/O manager with its thread on against a fake file system with eight open
// handles. The first test uses its own loop thread and a second thread that keeps finishing that
// loop, while the test thread queues one operation per handle, polls, and collects every result
// before the next round. The second goes through the I/O start-up and teardown 30 times, with some
// operations left uncollected. The fixture opens the handles anew for each test and turns the
// thread off before clearing the manager.
constexpr int kHandles = 8;

class ConcurrentAsyncIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedState_ = CurrentCoreState.load();
        CurrentCoreState.store(CoreRunState::Running);
        pspFileSystem.Reset();
        pspFileSystem.AttachDevice("fake0:", &fs_);
        for (uint32_t &handle : handles_)
            handle = static_cast<uint32_t>(pspFileSystem.OpenFile("fake0:/f", FileAccess::Read));
    }
    void TearDown() override {
        ioManager.SetThreadEnabled(false);
        ioManager.ClearStop();
        ioManager.Clear();
        pspFileSystem.Reset();
        CurrentCoreState.store(savedState_);
    }

    io_test::FakeFileSystem fs_{&pspFileSystem, std::string(4096, 'z')};
    uint32_t handles_[kHandles] = {};
    uint8_t buffers_[kHandles][64] = {};
    CoreRunState savedState_ = CoreRunState::Stepping;
};

TEST_F(ConcurrentAsyncIOTest, OperationsQueuedPolledAndCollectedWhileTheLoopRunsAndIsFinished) {
    ioManager.SetThreadEnabled(true);
    std::thread loop([] {
        // The finisher may end a run early, so another is started until a stop is requested.
        while (!ioManager.StopFlag())
            ioManager.RunUntil(CoreTiming::PublishedTicks() + 1000000);
    });
    std::atomic<bool> stop{false};
    // The shutdown side: finishes the running loop from its own thread.
    std::thread finisher([&] {
        while (!stop.load()) {
            ioManager.FinishLoop();
            std::this_thread::yield();
        }
    });

    int collected = 0;
    for (int round = 0; round < 400; round++) {
        for (int i = 0; i < kHandles; i++) {
            const IoEventType type = (round + i) % 3 == 0 ? IoEventType::Write : IoEventType::Read;
            ioManager.QueueFileOp({type, handles_[i], buffers_[i], 16, 0});
        }
        for (int i = 0; i < kHandles; i++) {
            // A handle stays busy until its result is collected, even if the loop has already
            // performed the operation.
            EXPECT_TRUE(ioManager.IsBusy(handles_[i]));
            ioManager.ResultReady(handles_[i]);
        }
        if (round % 7 == 0)
            ioManager.SyncThread(false);
        for (int i = 0; i < kHandles; i++) {
            IoAsyncResult result;
            if (round % 2 == 0)
                ioManager.AwaitResult(handles_[i]);
            ASSERT_TRUE(ioManager.AwaitResultInto(handles_[i], result)) << "round " << round << " handle " << i;
            EXPECT_EQ(result.result, 16);
            collected++;
        }
        // Each operation moves its handle 16 bytes. Without rewinding, 400 rounds would reach 6400
        // bytes, past the 4096 the file starts with, and reads could return less than the 16
        // expected.
        for (int i = 0; i < kHandles; i++)
            fs_.Seek(handles_[i], 0, SeekOrigin::Begin);
    }
    stop.store(true);
    // The finisher ends first; the stop request then makes the loop thread's condition false, so
    // that its join can return.
    finisher.join();
    ioManager.RequestStop();
    loop.join();
    EXPECT_EQ(collected, 400 * kHandles);
    EXPECT_FALSE(ioManager.HasEvents());
}

TEST_F(ConcurrentAsyncIOTest, StartUpAndTeardownRepeatWithTheThreadOnAndOperationsInFlight) {
    test_support::TempDir card;
    const std::string savedCard = g_Config.sMemStickDirectory;
    const bool savedThread = g_Config.bSeparateIOThread;
    g_Config.sMemStickDirectory = card.path() + "/";
    g_Config.bSeparateIOThread = true;

    for (int round = 0; round < 30; round++) {
        __IoStartup();
        ASSERT_TRUE(__IoThreadEnabled());
        pspFileSystem.AttachDevice("fake0:", &fs_);
        for (int i = 0; i < kHandles; i++)
            __IoManagerQueue(i % 2 == 0, handles_[i], buffers_[i], 32, 0);
        // Some collected, the rest left in flight for the teardown to wait for.
        for (int i = 0; i < round % kHandles; i++)
            __IoManagerDiscardResult(handles_[i]);
        std::thread shutdown;
        // Every third round runs the listener on another thread, joined before the teardown
        // begins; in the other rounds the thread object stays empty, hence the joinable test.
        if (round % 3 == 0)
            shutdown = std::thread(__IoShutdownListener);
        if (shutdown.joinable())
            shutdown.join();
        __IoTeardown();
        pspFileSystem.DetachDevice("fake0:", &fs_);
        EXPECT_FALSE(__IoThreadEnabled());
        // Teardown must leave no handle busy, including those whose results were not collected.
        for (uint32_t handle : handles_)
            EXPECT_FALSE(ioManager.IsBusy(handle));
    }

    CoreTiming::ForgetEventTypes();
    g_Config.sMemStickDirectory = savedCard;
    g_Config.bSeparateIOThread = savedThread;
}

}  // namespace
