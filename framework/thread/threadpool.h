#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Processes [lower, upper) of a range; several calls may run at once on disjoint parts.
using RangeFunction = std::function<void(int lower, int upper)>;

// One persistent thread that sleeps until it is handed work, runs it and reports it done.
// A derived worker starts the thread itself at the end of its constructor (StartThread), so it is
// complete before its thread runs, and stops it first in its destructor (StopThread), before its
// own fields go away.
class PoolWorker {
public:
    explicit PoolWorker(std::function<void()> task = {});
    virtual ~PoolWorker();

    PoolWorker(const PoolWorker &) = delete;
    PoolWorker &operator=(const PoolWorker &) = delete;

    // Hands the task over to the idle worker; waits while an earlier piece is still running.
    void Signal();
    // Returns once the piece of work handed over last has finished.
    void WaitForCompletion();

protected:
    struct DerivedTag {};
    explicit PoolWorker(DerivedTag);

    // The thread body: sleeps until work is pending or the worker is to stop.
    void WorkLoop();
    // Runs the pending piece of work; called by the thread with the work lock held.
    virtual void RunPending();

    void StartThread();
    void StopThread();

    // Marks work pending and wakes the thread; the caller holds workLock_ and has waited for the
    // earlier piece, so that a piece handed over but not yet picked up is never overwritten.
    void HandOverLocked();

    std::thread thread_;
    std::condition_variable workCondition_;
    std::condition_variable doneCondition_;
    std::mutex workLock_;
    std::mutex doneLock_;
    bool active_ = true;
    bool workPending_ = false;
    bool chunkDone_ = true;
    std::atomic<bool> started_{false};
    std::function<void()> task_;
};

// The only kind of worker the pool creates: runs one chunk of a range at a time.
class RangeWorker : public PoolWorker {
public:
    RangeWorker();
    ~RangeWorker() override;

    // Hands one chunk to the worker; waits while it is still busy with an earlier chunk.
    void Assign(const RangeFunction &fn, int lower, int upper);

protected:
    void RunPending() override;

private:
    int lower_ = 0;
    int upper_ = 0;
    RangeFunction rangeFunction_;
};

// Splits a loop over an integer range into chunks for persistent workers; the calling thread
// takes the last chunk. RunRange returns when all of the range is done.
class ThreadPool {
public:
    // The count is clamped to 1..8 with a diagnostic; no thread is created yet.
    explicit ThreadPool(int requestedThreads);
    ~ThreadPool();

    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Short ranges (below twice the thread count) and calls from any thread other than the one
    // that launched the workers run inline on the calling thread.
    void RunRange(const RangeFunction &fn, int lower, int upper);
    int ThreadCount() const { return numThreads_; }

private:
    void LaunchWorkers();

    int numThreads_;
    std::vector<std::shared_ptr<RangeWorker>> workers_;
    std::recursive_mutex poolLock_;
    bool workersStarted_ = false;
    std::atomic<std::thread::id> ownerThread_{};
};

std::shared_ptr<ThreadPool> MakeSharedPool(int threads);
// Creates the process-wide pool with the current NumWorkerThreads on the first call.
void EnsureSharedPool();
void RunOnSharedPool(const RangeFunction &fn, int lower, int upper);
