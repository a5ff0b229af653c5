/*
 * Checks how ThreadPool splits a range, on which threads the chunks run and when those threads
 * start and end. A Recorder passed as the range function notes the bounds and thread of each call,
 * DebugOutputCapture collects diagnostics through a global hook, and the thread counters read the
 * kernel's task list. Tests that count threads take a settled baseline before they build a pool
 * and compare against it later. SmoothPasses instead compares computed results with a plain loop,
 * which exposes lost, repeated or late chunks. The last tests cover PoolWorker alone and the
 * process-wide pool, including its release at exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/Config.h"
#include "framework/thread/threadpool.h"
#include "platform/DebugOutput.h"

namespace {

struct Call {
    int lower;
    int upper;
    std::thread::id thread;
};

// A range function that only records how it was called.
class Recorder {
public:
    // The returned function holds a pointer to this Recorder, which must outlive the range. The
    // lock is needed because chunks on different threads append at the same time.
    RangeFunction Function() {
        return [this](int lower, int upper) {
            std::lock_guard<std::mutex> guard(lock_);
            calls_.push_back({lower, upper, std::this_thread::get_id()});
        };
    }
    std::vector<Call> SortedCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Call> sorted = calls_;
        // Chunks finish in any order. Sorting by lower bound makes the calls comparable with the
        // tables and puts the caller's chunk, the highest one, last.
        std::sort(sorted.begin(), sorted.end(), [](const Call &a, const Call &b) { return a.lower < b.lower; });
        return sorted;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

private:
    std::mutex lock_;
    std::vector<Call> calls_;
};

std::mutex g_debugLock;
// Kept at namespace scope because the hook is a plain function with no object to write to;
// g_debugLock guards it, as lines may come from several threads.
std::vector<std::string> g_debugLines;

void RecordDebugLine(const char *text) {
    std::lock_guard<std::mutex> guard(g_debugLock);
    g_debugLines.push_back(text);
}

// Records debug output for its own lifetime and then restores the earlier hook. All instances
// share one list which the constructor empties, so a nested capture would discard the lines of the
// outer one.
class DebugOutputCapture {
public:
    DebugOutputCapture() {
        std::lock_guard<std::mutex> guard(g_debugLock);
        g_debugLines.clear();
        previous_ = platform::SetDebugOutputHook(RecordDebugLine);
    }
    ~DebugOutputCapture() { platform::SetDebugOutputHook(previous_); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(g_debugLock);
        return g_debugLines;
    }

private:
    platform::DebugOutputHook previous_;
};

// Threads of this process as the kernel lists them.
int CountThreads() {
    int count = 0;
    std::error_code error;
    // Uses the non-throwing iterator calls: an unreadable directory yields 0 and an error midway
    // ends the count early, so a failure shows up as a wrong count in the caller.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// The count once joined threads have left the list (a joined thread can stay listed for a
// moment). A thread is started first because the first one may also start helper threads of the
// runtime (ThreadSanitizer's), which would otherwise be counted as the pool's.
int SettledThreadCount() {
    pid_t tid = 0;
    std::thread([&] { tid = gettid(); }).join();
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    // Waits for this one thread's entry to vanish, at most 500 times 4 ms, about two seconds, and
    // then counts whatever is there.
    for (int i = 0; i < 500 && std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    return CountThreads();
}

// Polls for up to about two seconds and returns the last count even when it never matched, so that
// the caller's EXPECT_EQ reports the real number.
int WaitForThreadCount(int expected) {
    int count = CountThreads();
    for (int i = 0; i < 500 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        count = CountThreads();
    }
    return count;
}

struct Chunk {
    int lower;
    int upper;
};

// The table states the split rule: below two items per thread the caller runs everything;
// otherwise each chunk has length / threads items and the caller takes the last one plus the
// remainder. For 3 threads and [-10, 7) the length is 17 and the chunk 5, giving [-10, -5) and
// [-5, 0) to workers and [0, 7) to the caller. The INT_MIN to INT_MAX row has length 4294967295,
// too large for int, and chunks of 1073741823, so it also checks that the arithmetic does not
// overflow.
TEST(ThreadPoolTest, PartitionOfRanges) {
    struct Case {
        int threads;
        int lower;
        int upper;
        std::vector<Chunk> workerChunks;  // in order of lower bound
        Chunk callerChunk;
    } cases[] = {
        {4, 0, 7, {}, {0, 7}},                                  // 7 < 2 * 4: inline
        {4, 0, 8, {{0, 2}, {2, 4}, {4, 6}}, {6, 8}},
        {4, 0, 10, {{0, 2}, {2, 4}, {4, 6}}, {6, 10}},          // the caller takes the remainder
        {2, 0, 3, {}, {0, 3}},
        {2, 0, 4, {{0, 2}}, {2, 4}},
        {3, -10, 7, {{-10, -5}, {-5, 0}}, {0, 7}},
        {8, 100, 116, {{100, 102}, {102, 104}, {104, 106}, {106, 108}, {108, 110}, {110, 112}, {112, 114}},
         {114, 116}},
        {1, 0, 100, {}, {0, 100}},                              // one thread: all on the caller
        {4, 5, 3, {}, {5, 3}},                                  // reversed: passed unchanged
        {4, 0, 0, {}, {0, 0}},
        {4, 9, -1000, {}, {9, -1000}},
        {4, INT_MIN, INT_MAX, {{INT_MIN, -1073741825}, {-1073741825, -2}, {-2, 1073741821}},
         {1073741821, INT_MAX}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, [" << c.lower << ", " << c.upper << ")");
        ThreadPool pool(c.threads);
        Recorder recorder;
        pool.RunRange(recorder.Function(), c.lower, c.upper);
        const std::vector<Call> calls = recorder.SortedCalls();
        // Fatal on a mismatch, because the loop below indexes calls by the expected number of
        // chunks.
        ASSERT_EQ(calls.size(), c.workerChunks.size() + 1);
        std::set<std::thread::id> workerThreads;
        for (size_t i = 0; i < c.workerChunks.size(); ++i) {
            EXPECT_EQ(calls[i].lower, c.workerChunks[i].lower);
            EXPECT_EQ(calls[i].upper, c.workerChunks[i].upper);
            EXPECT_NE(calls[i].thread, std::this_thread::get_id());
            workerThreads.insert(calls[i].thread);
        }
        // As many distinct threads as worker chunks means that no worker was given two of them.
        EXPECT_EQ(workerThreads.size(), c.workerChunks.size());
        const Call &last = calls.back();
        EXPECT_EQ(last.lower, c.callerChunk.lower);
        EXPECT_EQ(last.upper, c.callerChunk.upper);
        EXPECT_EQ(last.thread, std::this_thread::get_id());
    }
}

TEST(ThreadPoolTest, ThreadCountIsClampedWithADiagnostic) {
    struct Case {
        int requested;
        int count;
        const char *diagnostic;  // the message after the "I: file:line: " prefix, or null
    } cases[] = {
        {0, 1, "I: ThreadPool: Bad number of threads 0\n"},
        {-3, 1, "I: ThreadPool: Bad number of threads -3\n"},
        {1, 1, nullptr},
        {5, 5, nullptr},
        {8, 8, nullptr},
        {9, 8, "I: ThreadPool: Capping number of threads to 8 (was 9)\n"},
        {20, 8, "I: ThreadPool: Capping number of threads to 8 (was 20)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        // Taken before the pool exists, so that threads of the previous case which are still
        // leaving the list do not count towards this one.
        const int threadsBefore = SettledThreadCount();
        DebugOutputCapture capture;
        ThreadPool pool(c.requested);
        EXPECT_EQ(pool.ThreadCount(), c.count);
        EXPECT_EQ(CountThreads(), threadsBefore);  // no thread before the first parallel range
        const std::vector<std::string> lines = capture.Lines();
        if (!c.diagnostic) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
        const std::string message = c.diagnostic;
        // The expected shape is "I: ", a location containing "threadpool.cpp:", then ": " and the
        // message at the very end. The source line number is left unchecked, so edits to the pool
        // do not break the test.
        EXPECT_EQ(line.rfind("I: ", 0), 0u) << line;
        EXPECT_NE(line.find("threadpool.cpp:"), std::string::npos) << line;
        ASSERT_GE(line.size(), message.size());
        EXPECT_EQ(line.substr(line.size() - message.size()), message);
        EXPECT_EQ(line.substr(line.size() - message.size() - 2, 2), ": ") << line;
    }
}

TEST(ThreadPoolTest, ThreadsAreCreatedAtTheFirstParallelRangeAndReused) {
    const int baseline = SettledThreadCount();
    {
        ThreadPool pool(4);
        Recorder recorder;
        // Seven items are fewer than 2 * 4, so this range runs inline and must not start a thread.
        pool.RunRange(recorder.Function(), 0, 7);
        EXPECT_EQ(CountThreads(), baseline);

        std::set<std::thread::id> firstWorkers;
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            recorder.Clear();
            // The sizes 10 to 14 all reach the threshold of 8, so each round splits into four
            // chunks: three for workers and one for the caller.
            pool.RunRange(recorder.Function(), 0, 10 + round);
            // Every one of the four workers exists, although the last one is never handed a chunk.
            EXPECT_EQ(CountThreads(), baseline + 4);
            std::set<std::thread::id> workers;
            for (const Call &call : recorder.SortedCalls()) {
                if (call.thread != std::this_thread::get_id())
                    workers.insert(call.thread);
            }
            EXPECT_EQ(workers.size(), 3u);
            if (round == 0)
                firstWorkers = workers;
            // Equal id sets in every round show that the same three workers are used again and
            // none is replaced.
            EXPECT_EQ(workers, firstWorkers);
        }
    }
    EXPECT_EQ(WaitForThreadCount(baseline), baseline);  // destruction joined every worker
}

TEST(ThreadPoolTest, OnlyTheLaunchingThreadSplitsRanges) {
    const std::thread::id self = std::this_thread::get_id();
    {
        ThreadPool pool(4);
        Recorder recorder;
        pool.RunRange(recorder.Function(), 0, 10);
        ASSERT_EQ(recorder.SortedCalls().size(), 4u);

        recorder.Clear();
        std::thread::id other;
        // The 100 items would be enough to split, yet the call must run whole on this second
        // thread because the main thread launched the workers.
        std::thread([&] {
            other = std::this_thread::get_id();
            pool.RunRange(recorder.Function(), 0, 100);
        }).join();
        const std::vector<Call> calls = recorder.SortedCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].lower, 0);
        EXPECT_EQ(calls[0].upper, 100);
        EXPECT_EQ(calls[0].thread, other);
    }
    {
        // The workers belong to whichever thread ran the first parallel range.
        ThreadPool pool(4);
        Recorder recorder;
        std::thread::id other;
        // Here the second thread launches the workers and has already ended when the main thread
        // calls; the main thread still must not take over the splitting.
        std::thread([&] {
            other = std::this_thread::get_id();
            pool.RunRange(recorder.Function(), 0, 10);
        }).join();
        std::vector<Call> calls = recorder.SortedCalls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls.back().thread, other);

        recorder.Clear();
        pool.RunRange(recorder.Function(), 0, 10);
        calls = recorder.SortedCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].lower, 0);
        EXPECT_EQ(calls[0].upper, 10);
        EXPECT_EQ(calls[0].thread, self);
    }
}

// Each pass reads its neighbours' results of the previous pass, so a range that returned before
// every chunk was done, or a chunk run twice or not at all, changes the result.
std::vector<int64_t> SmoothPasses(int size, int passes, ThreadPool *pool) {
    std::vector<int64_t> current(size), next(size);
    // Gives neighbouring items unrelated start values below 1009, for example 0 at index 0 and 856
    // at index 1, so that a skipped or misplaced item shows.
    for (int i = 0; i < size; ++i)
        current[i] = (int64_t(i) * 7919) % 1009;
    for (int pass = 0; pass < passes; ++pass) {
        auto body = [&](int lower, int upper) {
            for (int i = lower; i < upper; ++i) {
                // The items form a ring. Adding size before the remainder keeps the index from
                // going negative: with 50 items, item 0 has item 49 on its left.
                const int64_t left = current[(i + size - 1) % size];
                const int64_t right = current[(i + 1) % size];
                // The weights 1, 2 and 3 differ, so mixed-up neighbours change the sum, and the
                // pass number makes the passes differ. The remainder keeps values below 1000003
                // however many passes run.
                next[i] = (left + 2 * current[i] + 3 * right + pass) % 1000003;
            }
        };
        if (pool)
            pool->RunRange(body, 0, size);
        else
            body(0, size);
        // body refers to both vectors by reference, so a chunk still running at this point would
        // read and write the swapped buffers.
        std::swap(current, next);
    }
    return current;
}

// Several sizes sit around the threshold of two items per thread: with 4 threads, 7 items run
// inline, 8 split evenly, and 9 leave the caller three items.
TEST(ThreadPoolTest, ManyRangesInARowMatchAPlainLoop) {
    struct Case {
        int threads;
        int size;
    } cases[] = {{1, 50}, {2, 3}, {2, 257}, {3, 1000}, {4, 7}, {4, 8}, {4, 9}, {8, 15}, {8, 16}, {8, 1023}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.size << " items");
        ThreadPool pool(c.threads);
        EXPECT_EQ(SmoothPasses(c.size, 300, &pool), SmoothPasses(c.size, 300, nullptr));
    }
}

TEST(ThreadPoolTest, OwnerAndOtherThreadsRunRangesAtTheSameTime) {
    ThreadPool pool(4);
    const std::vector<int64_t> expected = SmoothPasses(301, 200, nullptr);
    // Sized up front so that each thread writes its own element; growing the vector while they run
    // would move the elements under them.
    std::vector<std::vector<int64_t>> results(4);
    {
        std::vector<std::thread> others;
        // The owner launches the workers before the others start.
        results[0] = SmoothPasses(301, 1, &pool);
        for (int t = 1; t < 4; ++t)
            others.emplace_back([&, t] { results[t] = SmoothPasses(301, 200, &pool); });
        // Replaces the one-pass result from above, which served only to make this thread the
        // owner. The owner's ranges now go to the workers while the other three threads compute
        // inline.
        results[0] = SmoothPasses(301, 200, &pool);
        for (std::thread &other : others)
            other.join();
    }
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(results[t], expected);
    }
}

TEST(ThreadPoolTest, RangeFunctionsMayRunRangesOnTheSamePool) {
    ThreadPool pool(4);
    constexpr int kOuter = 40;
    constexpr int kInner = 16;
    // The counters start at zero and are atomic because chunks on several threads add to them.
    std::vector<std::atomic<int>> hits(kOuter * kInner);
    pool.RunRange(
        [&](int lower, int upper) {
            for (int i = lower; i < upper; ++i) {
                // Sixteen items reach the threshold of 8, so size alone does not make this nested
                // range inline. A pool that handed it to workers already busy with the outer range
                // and waited for them could hang here.
                pool.RunRange(
                    [&, i](int innerLower, int innerUpper) {
                        for (int j = innerLower; j < innerUpper; ++j)
                            hits[i * kInner + j].fetch_add(1);
                    },
                    0, kInner);
            }
        },
        0, kOuter);
    // A count of 0 means a skipped item and 2 a repeated one. Item 35 stands for i = 2, j = 3,
    // since 2 * 16 + 3 = 35.
    for (int k = 0; k < kOuter * kInner; ++k)
        ASSERT_EQ(hits[k].load(), 1) << k;
}

TEST(PoolWorkerTest, RunsItsTaskOnItsOwnThreadEachTimeItIsSignalled) {
    const int baseline = SettledThreadCount();
    {
        std::mutex lock;
        std::vector<std::thread::id> runs;
        // Declared after lock and runs, so it is destroyed first and its thread has ended before
        // the objects its task uses go away.
        PoolWorker worker([&] {
            std::lock_guard<std::mutex> guard(lock);
            runs.push_back(std::this_thread::get_id());
        });
        // Unlike ThreadPool, which waits for a range to split, a PoolWorker starts its thread in
        // the constructor.
        EXPECT_EQ(CountThreads(), baseline + 1);
        for (int i = 0; i < 3; ++i) {
            worker.Signal();
            // The wait must end before the guard below is taken: the task needs the same lock, so
            // holding it while waiting would deadlock. The guard is released at the end of each
            // round, ahead of the next Signal.
            worker.WaitForCompletion();
            std::lock_guard<std::mutex> guard(lock);
            ASSERT_EQ(runs.size(), size_t(i + 1));
        }
        EXPECT_NE(runs[0], std::this_thread::get_id());
        EXPECT_EQ(runs[1], runs[0]);
        EXPECT_EQ(runs[2], runs[0]);
    }
    EXPECT_EQ(WaitForThreadCount(baseline), baseline);
}

// The only test that touches the process-wide pool: the settings are read at its first use.
TEST(SharedPoolTest, WithoutSettingsOneIdleWorkerAndEveryRangeInline) {
    // Has to precede every RunOnSharedPool call in this process, since later changes would not
    // reach a pool that already exists.
    g_Config.iNumWorkerThreads = 0;
    const int baseline = SettledThreadCount();
    DebugOutputCapture capture;

    constexpr int kCallers = 6;
    std::atomic<int> ready{0};
    std::vector<Recorder> recorders(kCallers);
    std::vector<std::thread::id> ids(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            ids[t] = std::this_thread::get_id();
            ready.fetch_add(1);
            // A spinning start gate: no caller goes on until all six have arrived, which makes
            // their first calls as close to simultaneous as possible.
            while (ready.load() < kCallers) {
            }
            // All of them make the first call at once.
            RunOnSharedPool(recorders[t].Function(), 0, 50);
            RunOnSharedPool(recorders[t].Function(), 3, 4);
        });
    }
    for (std::thread &caller : callers)
        caller.join();
    Recorder mainRecorder;
    RunOnSharedPool(mainRecorder.Function(), 10, 20);

    const std::vector<std::string> lines = capture.Lines();
    // A single diagnostic shows that the pool was constructed once although six threads raced for
    // its first use.
    ASSERT_EQ(lines.size(), 1u);
    const std::string message = ": I: ThreadPool: Bad number of threads 0\n";
    // std::min keeps the start position valid for a line shorter than the message; the comparison
    // then fails with the whole line shown instead of substr throwing.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), message.size())), message);

    for (int t = 0; t < kCallers; ++t) {
        SCOPED_TRACE(t);
        const std::vector<Call> calls = recorders[t].SortedCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].lower, 0);
        EXPECT_EQ(calls[0].upper, 50);
        EXPECT_EQ(calls[1].lower, 3);
        EXPECT_EQ(calls[1].upper, 4);
        EXPECT_EQ(calls[0].thread, ids[t]);
        EXPECT_EQ(calls[1].thread, ids[t]);
    }
    const std::vector<Call> mainCalls = mainRecorder.SortedCalls();
    ASSERT_EQ(mainCalls.size(), 1u);
    EXPECT_EQ(mainCalls[0].lower, 10);
    EXPECT_EQ(mainCalls[0].upper, 20);
    EXPECT_EQ(mainCalls[0].thread, std::this_thread::get_id());

    // The callers have ended; the one worker thread of the pool lives on, never given work.
    EXPECT_EQ(WaitForThreadCount(baseline + 1), baseline + 1);
}

}  // namespace

namespace {

// At exit the process-wide pool is released: its workers, one of them still idle, are stopped
// and joined before their locks go away. A fresh process runs the statement, then exits through
// the exit handlers; a worker left running or a lock destroyed while held would show as a crash,
// a sanitizer report or a hang.
TEST(SharedPoolExitTest, ReleasedAtExitWithLiveWorkers) {
    // This style runs the test program again for the child, rather than only forking a process in
    // which earlier tests have already started the shared pool.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if every value is right and at least five threads are listed:
    // the main thread and four workers. The comparison is >= because the runtime may add helper
    // threads. Any other outcome gives 2 or an abnormal end.
    EXPECT_EXIT(
        {
            g_Config.iNumWorkerThreads = 4;
            std::vector<int> values(1000, 0);
            RunOnSharedPool(
                [&](int lower, int upper) {
                    // The four chunks of 250 items write separate elements, so values needs no
                    // lock.
                    for (int i = lower; i < upper; ++i)
                        values[i] = i * 3;
                },
                0, 1000);
            int wrong = 0;
            for (int i = 0; i < 1000; ++i)
                wrong += values[i] != i * 3;
            std::exit(wrong == 0 && SettledThreadCount() >= 5 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
