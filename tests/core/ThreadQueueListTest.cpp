// The ready queues: random operation runs against a deque-per-priority model
// (oracles/ready_queue_model.py, run with python3), the growth and re-centring of one queue, and a
// queue that cannot grow.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Core/HLE/ThreadQueueList.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Alerts;
using test_support::LogCapture;

// The buffer takes 512 ids, well above what a test here queues at one priority: a random run makes
// about 3000 * 0.45 / 7, or some 190, pushes to each of its seven priorities. Longer runs would
// need a larger buffer.
std::vector<SceUID> Ids(const ThreadQueueList &list, int priority) {
    SceUID ids[512];
    const int n = list.Snapshot(priority, ids, 512);
    return std::vector<SceUID>(ids, ids + n);
}

// The model script is found next to this source through __FILE__, so the source tree must be
// present when the test runs and the path must contain a slash. The operations go through a
// temporary file to the script's standard input; `dir` has to outlive the shell call that reads
// it.
std::string RunModel(const std::string &ops, int *status) {
    const std::string here = __FILE__;
    const std::string model = here.substr(0, here.rfind('/')) + "/oracles/ready_queue_model.py";
    test_support::TempDir dir;
    const std::string path = dir.Write("ops.txt", ops);
    return test_support::RunShell("/usr/bin/python3 " + test_support::ShellQuote(model) + " < " +
                                      test_support::ShellQuote(path),
                                  status);
}

// Every operation is applied to the real list and also written as a line of text for the model.
// `got` collects the pop results and then the final queues in the model's output format, so one
// string comparison covers the whole run.
TEST(ThreadQueueListTest, RandomRunsMatchADequePerPriority) {
    LogCapture capture(Alerts::Silenced);  // pops from empty queues assert
    // 20 and 21 are neighbours, which shows whether PopFirstBetter(21) takes from 20 but leaves 21
    // alone; 0 and 127 are the two ends of the range.
    const int priorities[] = {0, 8, 20, 21, 64, 119, 127};
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1 for a positive n. The standard fixes the output of mt19937 for a seed,
        // so a failing seed replays the same run; adding or reordering calls to `pick` changes
        // every later step.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto list = std::make_unique<ThreadQueueList>();
        // Priorities that already have a queue. Erase and MoveFrontToBack are drawn only for
        // these, since they expect a linked queue.
        std::set<int> linked;
        std::string ops;
        std::string got;
        // Ids are unique within a run, so erasing by id has one possible target, and they are
        // nonzero, so a popped id differs from the 0 of an empty pop.
        SceUID nextId = 0x110;
        // Long enough that queues grow past their first 32 slots and drain again.
        for (int step = 0; step < 3000; step++) {
            const int priority = priorities[pick(7)];
            const int kind = pick(100);
            char line[64];
            // Out of 100 draws, 45 push, 15 erase, 10 rotate and 30 pop. An erase or rotate drawn
            // for a priority without a queue falls through to the plain pop: kind 50 on an
            // unlinked 64 fails both `linked` checks and then passes `kind < 85`.
            if (kind < 45) {
                if (!list->IsLinked(priority))
                    list->EnsureQueue(priority);
                linked.insert(priority);
                const bool front = pick(2) == 0;
                const SceUID id = nextId++;
                if (front)
                    list->PushFront(priority, id);
                else
                    list->PushBack(priority, id);
                snprintf(line, sizeof(line), "%s %d %d\n", front ? "pf" : "pb", priority, id);
            } else if (kind < 60 && linked.count(priority)) {
                // An id that may or may not be queued there.
                const SceUID id = 0x110 + pick(nextId - 0x110 + 1);
                // The range includes nextId itself, which has not been handed out yet: with nextId
                // at 0x113 the draw gives 0x110 to 0x113. Ids popped earlier or queued at another
                // priority are drawn too, and must leave this queue unchanged.
                list->Erase(priority, id);
                snprintf(line, sizeof(line), "er %d %d\n", priority, id);
            } else if (kind < 70 && linked.count(priority)) {
                list->MoveFrontToBack(priority);
                snprintf(line, sizeof(line), "mv %d\n", priority);
            } else if (kind < 85) {
                got += std::to_string(list->PopFirst());
                got += '\n';
                snprintf(line, sizeof(line), "pop\n");
            } else {
                got += std::to_string(list->PopFirstBetter(priority));
                got += '\n';
                snprintf(line, sizeof(line), "pb1 %d\n", priority);
            }
            ops += line;
        }
        // Goes through all priorities, not just the seven in use, so an id that strayed into
        // another queue shows up as an extra line.
        for (int priority = 0; priority < ThreadQueueList::kNumPriorities; priority++) {
            const std::vector<SceUID> ids = Ids(*list, priority);
            EXPECT_EQ(list->Empty(priority), ids.empty());
            if (ids.empty())
                continue;
            char text[32];
            snprintf(text, sizeof(text), "q%d:", priority);
            got += text;
            for (SceUID id : ids) {
                snprintf(text, sizeof(text), " %d", id);
                got += text;
            }
            got += '\n';
        }
        int status = -1;
        const std::string expected = RunModel(ops, &status);
        ASSERT_EQ(status, 0) << "python3 must be installed";
        EXPECT_EQ(got, expected);
    }
}

// Ids occupy the half-open range from `first` to `end`. When a push brings `end` to 32, the ids
// are centred again: 16 ids give first = (32 - 16) / 2 = 8, 24 give 4 and 28 give 2. At 30 ids the
// array doubles instead, and first = (64 - 30) / 2 = 17.
TEST(ThreadQueueListTest, ThirtyPushesRecentreTheQueueAndDoubleItOnce) {
    auto list = std::make_unique<ThreadQueueList>();
    list->EnsureQueue(30);
    // Held as a reference so that later checks see the current fields, even after the array behind
    // them has been replaced.
    const ThreadQueueList::Queue &queue = list->GetQueue(30);
    EXPECT_EQ(queue.capacity, 32);
    EXPECT_EQ(queue.first, 16);
    EXPECT_EQ(queue.end, 16);
    std::vector<int> firsts;
    for (SceUID id = 1; id <= 30; id++) {
        list->PushBack(30, id);
        firsts.push_back(queue.first);
    }
    // Re-centred after the 16th, 24th and 28th push; the array doubled at the 30th.
    EXPECT_EQ(firsts[15], 8);
    EXPECT_EQ(firsts[23], 4);
    EXPECT_EQ(firsts[27], 2);
    EXPECT_EQ(queue.capacity, 64);
    EXPECT_EQ(queue.first, 17);
    EXPECT_EQ(queue.end, 47);
    std::vector<SceUID> inOrder;
    for (SceUID id = 1; id <= 30; id++)
        inOrder.push_back(id);
    EXPECT_EQ(Ids(*list, 30), inOrder);
}

TEST(ThreadQueueListTest, QueuesLinkInPriorityOrderAndPopFirstBetterStopsAtTheGivenPriority) {
    LogCapture capture(Alerts::Silenced);
    auto list = std::make_unique<ThreadQueueList>();
    for (int priority : {64, 20, 127, 30})
        list->EnsureQueue(priority);
    list->PushBack(64, 1);
    list->PushBack(127, 2);
    list->PushBack(30, 3);
    // The queue of 20 is linked but empty, so the search has to pass over it and then stop before
    // 30.
    EXPECT_EQ(list->PopFirstBetter(30), 0) << "equal is not better";
    EXPECT_EQ(list->PopFirstBetter(31), 3);
    EXPECT_EQ(list->PopFirst(), 1);
    EXPECT_EQ(list->PopFirst(), 2);
    EXPECT_EQ(list->PopFirst(), 0);
    EXPECT_TRUE(capture.Contains("ThreadQueueList should not be empty."));

    list->PushBack(20, 5);
    // Rotating a single id must neither lose nor duplicate it.
    list->MoveFrontToBack(20);
    EXPECT_EQ(Ids(*list, 20), std::vector<SceUID>{5});
    list->Erase(20, 99);
    EXPECT_EQ(Ids(*list, 20), std::vector<SceUID>{5});
    // Priority 50 was not given a queue, so Erase reports it instead of searching.
    list->Erase(50, 5);
    EXPECT_TRUE(capture.Contains("ThreadQueueList::Queue should already be linked up."));
    list->Clear();
    EXPECT_FALSE(list->IsLinked(20));
    EXPECT_EQ(list->PopFirstBetter(128), 0);
}

// realloc with a null block acts as malloc, which lets EnsureQueue get its first array. A null
// result leaves the old block valid, as with the real function.
void *FailingRealloc(void *block, size_t size) {
    // New arrays still come; growing an existing one fails.
    return block ? nullptr : std::realloc(block, size);
}

// Of the 40 ids pushed to the back, 1 to 32 fit; the other 8 and the ten pushed to the front are
// refused. The rotation then has to work without a spare slot, giving 2 to 32 followed by 1.
TEST(ThreadQueueListTest, AQueueThatCannotGrowNeverWritesPastItsArray) {
    LogCapture capture(Alerts::Silenced);
    auto list = std::make_unique<ThreadQueueList>();
    ThreadQueueList::reallocFunc = FailingRealloc;
    list->EnsureQueue(40);
    const ThreadQueueList::Queue &queue = list->GetQueue(40);
    for (SceUID id = 1; id <= 40; id++)
        list->PushBack(40, id);
    for (SceUID id = 100; id < 110; id++)
        list->PushFront(40, id);
    list->MoveFrontToBack(40);
    // reallocFunc is static and shared by every list, so it is put back before the checks;
    // otherwise queues in later tests could not grow.
    ThreadQueueList::reallocFunc = [](void *block, size_t size) { return std::realloc(block, size); };
    EXPECT_EQ(queue.capacity, 32);
    EXPECT_LE(queue.end, queue.capacity);
    EXPECT_GE(queue.first, 0);
    // The queue is full; what did not fit was refused with a log line.
    EXPECT_EQ(queue.end - queue.first, 32);
    EXPECT_TRUE(capture.Contains("no room to queue thread"));
    const std::vector<SceUID> ids = Ids(*list, 40);
    EXPECT_EQ(ids.front(), 2) << "the front moved to the back in place";
    EXPECT_EQ(ids.back(), 1);
}

}  // namespace
