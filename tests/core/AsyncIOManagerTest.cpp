// The asynchronous I/O manager over a file system in memory: inline without the loop thread,
// and with a loop thread whose reads the test holds at a gate.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/FileSystems/AsyncIOManager.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/MIPS/MIPS.h"
#include "FakeFileSystem.h"
#include "HLETestSupport.h"
#include "RecordingTranslator.h"
#include "tests/support/TestSupport.h"

namespace {

// The I/O manager and the file system table are globals, so each test attaches its own fake device
// and takes everything down again. Without StartLoop an operation runs inside QueueFileOp; with
// it, loop_ does the work and the fake file system's gate decides when a read may finish.
class AsyncIOManagerTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        fs_ = std::make_unique<io_test::FakeFileSystem>(&pspFileSystem, std::string(256, 'q'));
        // The reset comes before the attach, since it would otherwise clear the fake device as
        // well.
        pspFileSystem.Reset();
        pspFileSystem.AttachDevice("fake0:", fs_.get());
        handle_ = Open();
        ASSERT_GT(handle_, 0u);
    }
    void TearDown() override {
        // The loop thread uses both the manager and fs_, so it has to end before either is
        // cleared.
        StopLoop();
        ioManager.SetThreadEnabled(false);
        // A stop request stays set in the global manager until it is cleared; left there, it would
        // end the loop of the next test at once.
        ioManager.ClearStop();
        ioManager.Clear();
        pspFileSystem.Reset();
        // One test sets the core to stepping. Restoring the running state here covers the case
        // where that test fails halfway.
        CurrentCoreState.store(CoreRunState::Running);
        log_.reset();
        hle_test::HLETest::TearDown();
    }

    uint32_t Open() { return static_cast<uint32_t>(pspFileSystem.OpenFile("fake0:/file", FileAccess::Read)); }
    // The bytes go to the host array buffer_. The last argument is the guest address whose
    // translated code is dropped on collection, or 0 for a read that concerns no guest code.
    IoQueueEvent Read(uint32_t handle, uint64_t size, uint32_t invalidate = 0) {
        return {IoEventType::Read, handle, buffer_, size, invalidate};
    }

    // One loop thread, as the I/O thread runs it, until a Finish event or a stop.
    void StartLoop() {
        // The thread has to be enabled before a test queues anything, or the operation would run
        // inline on the test's own thread.
        ioManager.SetThreadEnabled(true);
        loop_ = std::thread([] { ioManager.RunUntil(~0ULL); });
    }
    void StopLoop() {
        // A test may have joined the loop itself, or never started it; both cases end here, which
        // makes the call in TearDown harmless.
        if (!loop_.joinable())
            return;
        // A read held at the gate would keep the loop thread from seeing the stop, and the join
        // would hang, so the gate opens first.
        fs_->Release();
        ioManager.RequestStop();
        loop_.join();
    }

    std::unique_ptr<test_support::LogCapture> log_;
    hle_test::ReportRecorder reports_;
    std::unique_ptr<io_test::FakeFileSystem> fs_;
    uint32_t handle_ = 0;
    uint8_t buffer_[512] = {};
    std::thread loop_;
};

TEST_F(AsyncIOManagerTest, WithoutTheThreadAReadIsDoneBeforeQueueingReturns) {
    CurrentCpuState->downcount = 1000;
    CoreTiming::AdvanceSlice();
    const uint64_t now = CoreTiming::CurrentTicks();
    ioManager.QueueFileOp(Read(handle_, 100));
    EXPECT_EQ(buffer_[0], 'q');
    EXPECT_EQ(buffer_[99], 'q');
    EXPECT_EQ(buffer_[100], 0);
    EXPECT_TRUE(ioManager.ResultReady(handle_));
    // A handle counts as busy until its result is collected, even though the read itself is
    // already over.
    EXPECT_TRUE(ioManager.IsBusy(handle_));

    // Waiting leaves the result in place; collecting removes it, once.
    EXPECT_EQ(ioManager.AwaitResult(handle_), now);
    IoAsyncResult result;
    ASSERT_TRUE(ioManager.AwaitResultInto(handle_, result));
    EXPECT_EQ(result.result, 100);
    EXPECT_EQ(result.finishTicks, now);
    EXPECT_FALSE(ioManager.AwaitResultInto(handle_, result));
    EXPECT_EQ(ioManager.AwaitResult(handle_), 0u);
    EXPECT_FALSE(ioManager.IsBusy(handle_));
}

TEST_F(AsyncIOManagerTest, TheFileSystemsTimeEstimateSetsTheFinishTick) {
    // The estimate is in microseconds and the finish tick in cycles: 50 us at 222 cycles each put
    // it 11100 ticks after the queueing.
    fs_->SetTimedUsec(50);
    const uint64_t now = CoreTiming::CurrentTicks();
    ioManager.QueueFileOp({IoEventType::Write, handle_, buffer_, 3, 0});
    IoAsyncResult result;
    ASSERT_TRUE(ioManager.TakeResult(handle_, result));
    EXPECT_EQ(result.result, 3);
    EXPECT_EQ(result.finishTicks, now + 50 * 222);
    // The buffer starts zeroed, so the three bytes written are three NULs.
    EXPECT_EQ(fs_->Written(), std::string(3, '\0'));
}

TEST_F(AsyncIOManagerTest, CollectingAReadDropsTranslatedCodeOfTheBytesItRead) {
    auto *translator = new guest_test::RecordingTranslator();
    CurrentCpuState->AttachCodeTranslator(translator);
    IoAsyncResult result;
    ioManager.QueueFileOp(Read(handle_, 256, 0x08900000));
    // The read has already filled the buffer, but the code is dropped at collection, the point
    // where the guest learns of the new bytes.
    EXPECT_TRUE(translator->invalidations.empty()) << "dropped before the guest saw the result";
    ASSERT_TRUE(ioManager.AwaitResultInto(handle_, result));
    ASSERT_EQ(translator->invalidations.size(), 1u);
    EXPECT_EQ(translator->invalidations[0], std::make_pair(0x08900000u, 256u));

    // At the end of the file: 0 bytes, nothing dropped; nor for a handle no system holds.
    ioManager.QueueFileOp(Read(handle_, 256, 0x08900000));
    ioManager.QueueFileOp(Read(0x7777, 256, 0x08900000));
    ASSERT_TRUE(ioManager.AwaitResultInto(handle_, result));
    EXPECT_EQ(result.result, 0);
    ASSERT_TRUE(ioManager.AwaitResultInto(0x7777, result));
    EXPECT_LE(result.result, 0);
    EXPECT_EQ(translator->invalidations.size(), 1u);
    CurrentCpuState->AttachCodeTranslator(nullptr);
}

// Both reads run inline. The second finds the result of the first, 10 bytes, still waiting; it
// warns twice and leaves its own result of 20 as the one to collect.
TEST_F(AsyncIOManagerTest, ASecondOperationBeforeCollectingIsLoggedReportedAndReplacesTheFirst) {
    ioManager.QueueFileOp(Read(handle_, 10));
    ioManager.QueueFileOp(Read(handle_, 20));
    char pending[96], overwrite[96];
    snprintf(pending, sizeof(pending), "Scheduling operation for file %d while one is pending (type 3)", (int)handle_);
    snprintf(overwrite, sizeof(overwrite), "Overwriting previous result for file action on handle %d", (int)handle_);
    EXPECT_TRUE(log_->Contains(pending));
    EXPECT_TRUE(log_->Contains(overwrite));
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{pending, overwrite}));
    IoAsyncResult result;
    ASSERT_TRUE(ioManager.AwaitResultInto(handle_, result));
    EXPECT_EQ(result.result, 20);
    EXPECT_FALSE(ioManager.IsBusy(handle_));
}

TEST_F(AsyncIOManagerTest, WithTheThreadAReadRunsThereAndCollectingWaitsForIt) {
    // The gate is closed before anything is queued, so the read cannot finish early. WaitEntered
    // then blocks until the loop is inside it, which keeps the checks below from depending on
    // thread timing.
    fs_->Hold();
    StartLoop();
    ioManager.QueueFileOp(Read(handle_, 64));
    fs_->WaitEntered(1);
    EXPECT_NE(loop_.get_id(), std::this_thread::get_id());
    EXPECT_FALSE(ioManager.ResultReady(handle_));
    EXPECT_TRUE(ioManager.IsBusy(handle_));

    // A core that is not running does not wait for the loop (unless forced).
    CurrentCoreState.store(CoreRunState::Stepping);
    // The read is still held, so this call would hang the test if it waited.
    ioManager.SyncThread(false);
    EXPECT_FALSE(ioManager.ResultReady(handle_));
    CurrentCoreState.store(CoreRunState::Running);

    // The test thread blocks in the collection below, so another thread has to open the gate. The
    // pause of 30 ms makes it likely that the wait has begun by then.
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs_->Release();
    });
    IoAsyncResult result;
    ASSERT_TRUE(ioManager.AwaitResultInto(handle_, result));
    releaser.join();
    EXPECT_EQ(result.result, 64);
    EXPECT_EQ(buffer_[63], 'q');
    EXPECT_FALSE(ioManager.IsBusy(handle_));
}

TEST_F(AsyncIOManagerTest, SyncWaitsUntilTheLoopDrainedTheQueue) {
    const uint32_t second = Open();
    StartLoop();
    fs_->Hold();
    ioManager.QueueFileOp(Read(handle_, 8));
    // The second read sits behind the one held at the gate. Both must have a result when
    // SyncThread returns, not just the one that was in progress.
    ioManager.QueueFileOp(Read(second, 8));
    fs_->WaitEntered(1);
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs_->Release();
    });
    ioManager.SyncThread(false);
    releaser.join();
    EXPECT_TRUE(ioManager.ResultReady(handle_));
    EXPECT_TRUE(ioManager.ResultReady(second));
}

TEST_F(AsyncIOManagerTest, FinishEndsTheLoopAfterWhatWasQueuedBeforeIt) {
    const uint32_t second = Open();
    fs_->Hold();
    StartLoop();
    ioManager.QueueFileOp(Read(handle_, 8));
    fs_->WaitEntered(1);  // the loop runs
    ioManager.QueueFileOp(Read(second, 8));
    // The finish request is queued behind the second read, so the loop completes that read before
    // it ends. The join below needs no stop request.
    ioManager.FinishLoop();
    fs_->Release();
    loop_.join();
    EXPECT_TRUE(ioManager.ResultReady(handle_));
    EXPECT_TRUE(ioManager.ResultReady(second));
    EXPECT_FALSE(ioManager.HasEvents());
}

TEST_F(AsyncIOManagerTest, AStopEndsAnIdleLoopAndCollectingNoLongerWaits) {
    StartLoop();
    ioManager.RequestStop();
    loop_.join();
    // Nothing will run the queue now: a collection gives up instead of waiting for ever.
    ioManager.QueueFileOp(Read(handle_, 8));
    IoAsyncResult result;
    EXPECT_FALSE(ioManager.AwaitResultInto(handle_, result));
    EXPECT_EQ(ioManager.AwaitResult(handle_), 0u);
    // The read was queued but never run, so the handle stays busy although the collection gave up.
    EXPECT_TRUE(ioManager.IsBusy(handle_));
}

TEST_F(AsyncIOManagerTest, SyncAndFinishDoNothingWithoutTheThread) {
    ioManager.SyncThread(true);
    // With no loop to take it, a finish event would stay in the queue; the check below shows that
    // none was added.
    ioManager.FinishLoop();
    EXPECT_FALSE(ioManager.HasEvents());
}

}  // namespace
