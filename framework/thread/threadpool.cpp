#include "framework/thread/threadpool.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/Config.h"
#include "common/Log.h"

namespace {

constexpr int kMaxThreads = 8;

}  // namespace

PoolWorker::PoolWorker(std::function<void()> task) : task_(std::move(task)) {
    StartThread();
}

PoolWorker::PoolWorker(DerivedTag) {}

PoolWorker::~PoolWorker() {
    StopThread();
}

void PoolWorker::StartThread() {
    try {
        thread_ = std::thread([this] { WorkLoop(); });
    } catch (const std::system_error &e) {
        // Without a thread the worker runs what it is handed on the caller's thread.
        ELOG("E: ThreadPool: Could not start a worker thread: %s", e.what());
        return;
    }
    while (!started_.load(std::memory_order_acquire))
        std::this_thread::yield();
}

void PoolWorker::StopThread() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(workLock_);
        active_ = false;
    }
    workCondition_.notify_one();
    thread_.join();
}

void PoolWorker::HandOverLocked() {
    workPending_ = true;
    {
        std::lock_guard<std::mutex> done(doneLock_);
        chunkDone_ = false;
    }
    workCondition_.notify_one();
}

void PoolWorker::Signal() {
    if (!thread_.joinable()) {
        RunPending();
        return;
    }
    WaitForCompletion();
    std::lock_guard<std::mutex> guard(workLock_);
    HandOverLocked();
}

void PoolWorker::WaitForCompletion() {
    std::unique_lock<std::mutex> done(doneLock_);
    doneCondition_.wait(done, [this] { return chunkDone_; });
}

void PoolWorker::WorkLoop() {
    std::unique_lock<std::mutex> work(workLock_);
    started_.store(true, std::memory_order_release);
    while (active_) {
        workCondition_.wait(work, [this] { return workPending_ || !active_; });
        if (!active_)
            break;
        workPending_ = false;
        RunPending();
        {
            std::lock_guard<std::mutex> done(doneLock_);
            chunkDone_ = true;
        }
        doneCondition_.notify_all();
    }
}

void PoolWorker::RunPending() {
    if (task_)
        task_();
}

RangeWorker::RangeWorker() : PoolWorker(DerivedTag{}) {
    StartThread();
}

RangeWorker::~RangeWorker() {
    // The thread may still call RunPending on this object until it has ended.
    StopThread();
}

void RangeWorker::Assign(const RangeFunction &fn, int lower, int upper) {
    if (!thread_.joinable()) {
        fn(lower, upper);
        return;
    }
    WaitForCompletion();
    std::lock_guard<std::mutex> guard(workLock_);
    rangeFunction_ = fn;
    lower_ = lower;
    upper_ = upper;
    HandOverLocked();
}

void RangeWorker::RunPending() {
    rangeFunction_(lower_, upper_);
}

ThreadPool::ThreadPool(int requestedThreads) : numThreads_(requestedThreads) {
    if (requestedThreads <= 0) {
        ILOG("I: ThreadPool: Bad number of threads %i", requestedThreads);
        numThreads_ = 1;
    } else if (requestedThreads > kMaxThreads) {
        ILOG("I: ThreadPool: Capping number of threads to 8 (was %i)", requestedThreads);
        numThreads_ = kMaxThreads;
    }
}

// Members go in reverse order: the pool lock first, then the workers, each of which stops and
// joins its thread before its locks are destroyed.
ThreadPool::~ThreadPool() = default;

void ThreadPool::LaunchWorkers() {
    if (workersStarted_)
        return;
    workers_.reserve(numThreads_);
    for (int i = 0; i < numThreads_; ++i)
        workers_.push_back(std::make_shared<RangeWorker>());
    ownerThread_.store(std::this_thread::get_id(), std::memory_order_release);
    workersStarted_ = true;
}

void ThreadPool::RunRange(const RangeFunction &fn, int lower, int upper) {
    const int n = numThreads_;
    // In 64 bits so that bounds far apart do not overflow; the chunks still fit in 32 bits.
    const int64_t range = int64_t(upper) - int64_t(lower);
    if (range < 2 * int64_t(n)) {
        fn(lower, upper);
        return;
    }

    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id owner = ownerThread_.load(std::memory_order_acquire);
    if (owner != std::thread::id() && owner != self) {
        // Only the launching thread hands chunks to the workers; others (texture caches on their
        // own threads, or a range function running on a worker) loop here instead of waiting
        // on the pool lock or on a worker busy with their own caller's chunk.
        fn(lower, upper);
        return;
    }

    std::unique_lock<std::recursive_mutex> poolGuard(poolLock_);
    LaunchWorkers();
    if (ownerThread_.load(std::memory_order_relaxed) != self) {
        // Another thread launched the workers while this one waited for the lock.
        poolGuard.unlock();
        fn(lower, upper);
        return;
    }

    const int chunk = int(range / n);
    int start = lower;
    for (int i = 0; i < n - 1; ++i) {
        workers_[i]->Assign(fn, start, start + chunk);
        start += chunk;
    }
    fn(start, upper);
    for (int i = 0; i < n - 1; ++i)
        workers_[i]->WaitForCompletion();
}

namespace {

// Destroyed at exit like every static object: the pool stops and joins its workers then.
std::shared_ptr<ThreadPool> g_sharedPool;
std::once_flag g_sharedPoolOnce;

}  // namespace

std::shared_ptr<ThreadPool> MakeSharedPool(int threads) {
    return std::make_shared<ThreadPool>(threads);
}

void EnsureSharedPool() {
    std::call_once(g_sharedPoolOnce, [] { g_sharedPool = MakeSharedPool(g_Config.iNumWorkerThreads); });
}

void RunOnSharedPool(const RangeFunction &fn, int lower, int upper) {
    EnsureSharedPool();
    if (!g_sharedPool) {
        // Only during exit, after the pool has been released.
        fn(lower, upper);
        return;
    }
    g_sharedPool->RunRange(fn, lower, upper);
}
