#pragma once

// The queue behind the guest's asynchronous file calls: reads and writes run through the mount
// table either on the host thread "IO" or, with that thread off, at once on the caller's thread.
// Each finished operation leaves one result per file handle, with the CPU tick from which the
// guest may see it.
//
// Locks: the events lock guards the queue and the loop flags, the results lock the pending set
// and the results. The results lock may be held while the events lock is taken, never the
// reverse.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

enum class IoEventType : uint32_t {
    None = 0,  // what an empty queue hands out
    Sync = 1,  // does nothing; exists to be waited for
    Finish = 2,  // ends a threaded run loop after the current batch
    Read = 3,
    Write = 4,
};

struct IoQueueEvent {
    IoEventType type = IoEventType::None;
    uint32_t handle = 0;
    uint8_t *buffer = nullptr;  // into guest memory
    uint64_t size = 0;
    uint32_t invalidateAddress = 0;  // guest code range to drop when a read is collected; 0 none
};

class IoEventQueue {
public:
    virtual ~IoEventQueue() = default;

    // Written only while no loop thread runs.
    void SetThreadEnabled(bool enabled) { threadEnabled_.store(enabled); }
    bool ThreadEnabled() const { return threadEnabled_.load(); }

    // Queues the event; without the thread the queue runs at once.
    void ScheduleEvent(const IoQueueEvent &event);
    // The first event, or one of type None when the queue is empty.
    IoQueueEvent NextEvent();
    bool HasEvents();
    // Processes events until the tick reaches the deadline; threaded, waits for events between
    // batches and returns early on a Finish event or a stop.
    void RunUntil(uint64_t deadline);
    // Threaded only: waits until the loop has drained the queue. Without force it does not wait
    // while the core is not running.
    void SyncThread(bool force);
    // Threaded only: a running loop returns after what is queued now.
    void FinishLoop();

    // Makes every wait of the loop give up and the loop return, now and until ClearStop; what
    // is queued is still processed first. Any thread.
    void RequestStop();
    void ClearStop();
    // Forgets what is queued (its buffers may point into guest memory that is going away).
    void DropEvents();
    bool StopFlag() const { return stop_.load(); }

protected:
    virtual void HandleEvent(const IoQueueEvent &event) = 0;
    virtual bool StopRequested() = 0;
    // The current tick as the thread running the loop may read it.
    uint64_t LoopTicks() const;

private:
    bool SyncPending(bool force);
    // Processes the queue until it is empty; false when a Finish event came.
    bool ProcessBatch(bool threaded);

    std::atomic<bool> threadEnabled_{false};
    bool loopRunning_ = false;
    bool loopStarted_ = false;
    std::atomic<bool> stop_{false};
    std::deque<IoQueueEvent> events_;
    std::recursive_mutex eventsLock_;
    std::condition_variable_any wake_;
    std::condition_variable_any drain_;
};

struct IoAsyncResult {
    int64_t result = 0;  // bytes transferred, or the file system's error value
    uint64_t finishTicks = 0;
    uint32_t invalidateAddress = 0;
};

class AsyncIOManager : public IoEventQueue {
public:
    // A Read or Write: marks the handle pending and queues it.
    void QueueFileOp(const IoQueueEvent &event);
    // Pending, or a result waits.
    bool IsBusy(uint32_t handle);
    bool ResultReady(uint32_t handle);
    // The stored result's finish tick after letting the queue run; 0 when none. The result stays.
    uint64_t AwaitResult(uint32_t handle);
    // The same, but the result is handed out and removed; false when none.
    bool AwaitResultInto(uint32_t handle, IoAsyncResult &out);
    bool TakeResult(uint32_t handle, IoAsyncResult &out);
    bool PeekResult(uint32_t handle, IoAsyncResult &out);
    // Empties the pending set and the results, and drops what is still queued.
    void Clear();

protected:
    void HandleEvent(const IoQueueEvent &event) override;
    bool StopRequested() override;

private:
    template <typename Get>
    bool Await(uint32_t handle, Get get);
    void PerformRead(const IoQueueEvent &event);
    void PerformWrite(const IoQueueEvent &event);
    void StoreResult(uint32_t handle, const IoAsyncResult &result);
    uint64_t FinishTicks(int usec) const;

    std::recursive_mutex resultsLock_;
    std::condition_variable_any resultsReady_;
    std::set<uint32_t> pending_;
    std::map<uint32_t, IoAsyncResult> results_;
    // The CPU clock, published by the emulation thread whenever it queues an operation, so the
    // loop thread never reads the scheduler's own fields.
    std::atomic<int> clockHz_{222000000};
};

extern AsyncIOManager ioManager;
