// The save-state request queue as the I/O module and the save-state processor use it, and its
// start-up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/SaveStateQueue.h"
#include "FileSystemTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// The queue and the loaded flag are reached through static calls and outlive a test, so both are
// cleared before and after each one. TakePending empties the queue as it returns it, and here its
// result is simply dropped.
class SaveStateQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        SaveStateQueue::TakePending();
        SaveStateQueue::SetStateLoaded(false);
        // No wake-up left over from another test.
        while (CoreControl::WaitForStepEvent(0)) {
        }
    }
    void TearDown() override {
        SaveStateQueue::TakePending();
        SaveStateQueue::SetStateLoaded(false);
    }
};

TEST_F(SaveStateQueueTest, RequestsAreKeptInArrivalOrderAndWakeTheRunLoop) {
    std::vector<std::string> heard;
    int first = 1, second = 2;
    SaveStateQueue::QueueVerify(
        [&](bool ok, const char *message, void *userdata) {
            heard.push_back(std::string(ok ? "ok " : "failed ") + message + " " +
                            std::to_string(*static_cast<int *>(userdata)));
        },
        &first);
    // A wait of 0 polls without blocking. SetUp has used up earlier wake-ups, so a true here comes
    // from the request just queued.
    EXPECT_TRUE(CoreControl::WaitForStepEvent(0)) << "the run loop was not woken";
    // A null callback is a valid request: it is queued like the other, keeps its userdata, and
    // arrives with an empty callback that the consumer has to test before calling.
    SaveStateQueue::QueueVerify(nullptr, &second);
    EXPECT_TRUE(SaveStateQueue::HasPendingWork());

    std::vector<SaveStateQueue::StateOperation> taken = SaveStateQueue::TakePending();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_FALSE(SaveStateQueue::HasPendingWork());
    EXPECT_TRUE(SaveStateQueue::TakePending().empty());
    for (const SaveStateQueue::StateOperation &op : taken) {
        EXPECT_EQ(op.kind, SaveStateQueue::kOperationVerify);
        EXPECT_TRUE(op.filename.empty());
    }
    EXPECT_EQ(taken[0].userdata, &first);
    EXPECT_EQ(taken[1].userdata, &second);
    EXPECT_FALSE(taken[1].callback);
    ASSERT_TRUE(taken[0].callback);
    // Taking the requests runs no callback, so the test plays the processor and calls it with the
    // userdata that travelled in the request. That points to first, which gives "ok verified 1".
    taken[0].callback(true, "verified", taken[0].userdata);
    EXPECT_EQ(heard, std::vector<std::string>{"ok verified 1"});
}

// The state directory is made on the memory card, also when it is there already; the loaded
// flag and the ring's positions start over, its base index is the processor's to keep.
TEST_F(SaveStateQueueTest, StartupMakesTheStateDirectoryAndForgetsTheLoadedState) {
    fs_test::ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "ms").c_str(), 0755), 0);
    DirectoryFileSystem card(&pspFileSystem, dir / "ms");
    // The file system is handed a plain pointer to a local object, so the card has to be detached
    // before this function ends.
    pspFileSystem.AttachDevice("ms0:", &card);
    test_support::LogCapture log(test_support::Alerts::Silenced);

    SaveStateQueue::SetStateLoaded(true);
    {
        // Rewind() is used with Lock() held. The scope ends before Startup is called, because a
        // std::mutex must not be locked again by the thread that holds it.
        std::lock_guard<std::mutex> guard(SaveStateQueue::Lock());
        SaveStateQueue::Rewind().first = 5;
        SaveStateQueue::Rewind().next = 7;
        SaveStateQueue::Rewind().baseIndex = 1;
    }
    EXPECT_TRUE(SaveStateQueue::WasStateLoaded());
    SaveStateQueue::Startup();
    EXPECT_FALSE(SaveStateQueue::WasStateLoaded());
    {
        std::lock_guard<std::mutex> guard(SaveStateQueue::Lock());
        EXPECT_EQ(SaveStateQueue::Rewind().first, 0);
        EXPECT_EQ(SaveStateQueue::Rewind().next, 0);
        EXPECT_EQ(SaveStateQueue::Rewind().baseIndex, 1);
        // Startup leaves baseIndex alone, so the test puts it back to -1 itself. Otherwise the 1
        // would still be there for later tests.
        SaveStateQueue::Rewind().baseIndex = -1;
    }
    struct stat info {};
    ASSERT_EQ(stat((dir / "ms/PSP/ZANTOR_STATE").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    SaveStateQueue::Startup();
    EXPECT_EQ(stat((dir / "ms/PSP/ZANTOR_STATE").c_str(), &info), 0);
    // The capture spans both start-ups, so a line containing "E[" from either of them fails the
    // test.
    for (const std::string &line : log.Lines())
        EXPECT_EQ(line.find("E["), std::string::npos) << line;
    pspFileSystem.DetachDevice("ms0:", &card);
}

}  // namespace
