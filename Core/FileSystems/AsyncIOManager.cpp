/*
 * Runs queued file reads and writes either on a loop thread or inside the call that queues them,
 * and keeps one result per handle until it is taken. An operation passes from QueueFileOp through
 * ScheduleEvent to ProcessBatch; HandleEvent then performs it and StoreResult publishes the
 * outcome Await looks for. A handle stays pending until TakeResult or Clear, not merely until its
 * operation finishes. The mutexes are recursive because methods holding a lock call others that
 * take it again.
 */
#include "Core/FileSystems/AsyncIOManager.h"

#include <chrono>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "common/Log.h"

AsyncIOManager ioManager;

namespace {

bool CoreStopped() {
    const CoreRunState state = CurrentCoreState.load();
    return state == CoreRunState::PowerDown || state == CoreRunState::Faulted;
}

}  // namespace

void IoEventQueue::ScheduleEvent(const IoQueueEvent &event) {
    if (ThreadEnabled()) {
        std::lock_guard<std::recursive_mutex> guard(eventsLock_);
        events_.push_back(event);
        wake_.notify_one();
        return;
    }
    events_.push_back(event);
    // A deadline of 0 means exactly one pass: the queue is emptied on this thread before the call
    // returns.
    RunUntil(0);
}

IoQueueEvent IoEventQueue::NextEvent() {
    if (ThreadEnabled()) {
        std::lock_guard<std::recursive_mutex> guard(eventsLock_);
        if (events_.empty()) {
            // An empty queue is what SyncThread waits for, so the loop signals it at the moment it
            // finds nothing left.
            drain_.notify_one();
            return IoQueueEvent{};
        }
        IoQueueEvent event = events_.front();
        events_.pop_front();
        return event;
    }
    if (events_.empty())
        return IoQueueEvent{};
    IoQueueEvent event = events_.front();
    events_.pop_front();
    return event;
}

bool IoEventQueue::HasEvents() {
    if (ThreadEnabled()) {
        std::lock_guard<std::recursive_mutex> guard(eventsLock_);
        return !events_.empty();
    }
    return !events_.empty();
}

uint64_t IoEventQueue::LoopTicks() const {
    // The loop thread reads the published tick; without it the caller may read the live one.
    return ThreadEnabled() ? CoreTiming::PublishedTicks() : CoreTiming::CurrentTicks();
}

bool IoEventQueue::ProcessBatch(bool threaded) {
    bool finished = false;
    for (;;) {
        const IoQueueEvent event = NextEvent();
        if (event.type == IoEventType::None)
            break;
        if (event.type == IoEventType::Finish) {
            // Only noted: events queued behind the Finish are still processed before the batch
            // ends.
            finished = true;
            continue;
        }
        if (event.type == IoEventType::Sync)
            continue;
        // The events lock is held once here; the event runs without it so that the emulation
        // thread can queue meanwhile.
        if (threaded)
            eventsLock_.unlock();
        // Running unlocked also keeps the lock order: StoreResult takes the results lock, while
        // Await may hold that lock and want the events lock.
        HandleEvent(event);
        if (threaded)
            eventsLock_.lock();
    }
    return !finished;
}

void IoEventQueue::RunUntil(uint64_t deadline) {
    if (!ThreadEnabled()) {
        // The body runs at least once, so even a deadline already past empties the queue. A Finish
        // event sets the deadline to 0, which ends the loop.
        do {
            if (!ProcessBatch(false))
                deadline = 0;
        } while (CoreTiming::CurrentTicks() < deadline);
        return;
    }

    std::unique_lock<std::recursive_mutex> lock(eventsLock_);
    loopRunning_ = true;
    loopStarted_ = true;
    for (;;) {
        // Waiting releases the lock so that others can queue. A stop with events still queued
        // passes too, and the loop leaves only once they are done.
        wake_.wait(lock, [this] { return !events_.empty() || StopRequested(); });
        if (events_.empty())
            break;
        if (!ProcessBatch(true))
            deadline = 0;
        if (LoopTicks() >= deadline)
            break;
    }
    // Signalling before the flag is cleared is fine: a waiter cannot test its condition until this
    // function releases the lock.
    drain_.notify_one();
    loopRunning_ = false;
}

bool IoEventQueue::SyncPending(bool force) {
    if (events_.empty())
        return false;
    const CoreRunState state = CurrentCoreState.load();
    if (state != CoreRunState::Running && !force)
        return false;
    if (loopRunning_)
        return true;
    // With no loop running, waiting makes sense only if one has yet to start; after a loop has
    // returned, nobody may come to drain the queue.
    return !loopStarted_ && state != CoreRunState::PowerDown && state != CoreRunState::Faulted && !StopFlag();
}

void IoEventQueue::SyncThread(bool force) {
    if (!ThreadEnabled())
        return;
    std::unique_lock<std::recursive_mutex> lock(eventsLock_);
    // The Sync goes behind everything queued so far, so by the time the loop removes it, the
    // operations ahead have been completed and not just dequeued. The nested lock is released
    // again before the wait.
    ScheduleEvent(IoQueueEvent{IoEventType::Sync});
    drain_.wait(lock, [this, force] { return !SyncPending(force); });
}

void IoEventQueue::FinishLoop() {
    if (!ThreadEnabled())
        return;
    std::lock_guard<std::recursive_mutex> guard(eventsLock_);
    // Without a running loop the Finish would stay queued and cut short the next run.
    if (loopRunning_)
        ScheduleEvent(IoQueueEvent{IoEventType::Finish});
}

void IoEventQueue::DropEvents() {
    std::lock_guard<std::recursive_mutex> guard(eventsLock_);
    events_.clear();
}

void IoEventQueue::RequestStop() {
    // Changing the flag under the lock means a waiter cannot miss the signal between testing its
    // condition and going to sleep.
    std::lock_guard<std::recursive_mutex> guard(eventsLock_);
    stop_.store(true);
    // Both: the loop waits for events, a sync waits for the loop.
    wake_.notify_all();
    drain_.notify_all();
}

void IoEventQueue::ClearStop() {
    std::lock_guard<std::recursive_mutex> guard(eventsLock_);
    stop_.store(false);
}

void AsyncIOManager::QueueFileOp(const IoQueueEvent &event) {
    // Stored before the event is queued, because FinishTicks may need it as soon as the operation
    // runs.
    clockHz_.store(CoreTiming::GetClockFrequencyHz());
    {
        std::lock_guard<std::recursive_mutex> guard(resultsLock_);
        // Marked before queuing; otherwise a fast loop could deliver and have its result taken
        // first, leaving the handle pending for good. A second operation on a pending handle is
        // reported but still queued.
        if (!pending_.insert(event.handle).second) {
#define PENDING_TEXT "Scheduling operation for file %d while one is pending (type %d)"
            ERROR_LOG(Io, PENDING_TEXT, (int)event.handle, (int)event.type);
            CompatReport::SendMessage(PENDING_TEXT, (int)event.handle, (int)event.type);
#undef PENDING_TEXT
        }
    }
    ScheduleEvent(event);
}

bool AsyncIOManager::IsBusy(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    return pending_.count(handle) != 0 || results_.count(handle) != 0;
}

bool AsyncIOManager::ResultReady(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    return results_.count(handle) != 0;
}

template <typename Get>
bool AsyncIOManager::Await(uint32_t handle, Get get) {
    std::unique_lock<std::recursive_mutex> lock(resultsLock_);
    // Threaded, this wakes the loop; otherwise it runs the queue here, and StoreResult takes the
    // results lock again on this same thread.
    ScheduleEvent(IoQueueEvent{IoEventType::Sync});
    // A stopped loop will never deliver: give up rather than wait for ever.
    while (ThreadEnabled() && !StopFlag() && HasEvents() && pending_.count(handle) != 0) {
        if (get())
            return true;
        // Releases the results lock so that StoreResult can get in. The timeout is needed because
        // RequestStop does not signal this variable; the stop flag is looked at again after 16 ms
        // at most.
        resultsReady_.wait_for(lock, std::chrono::milliseconds(16));
    }
    return get();
}

uint64_t AsyncIOManager::AwaitResult(uint32_t handle) {
    IoAsyncResult result;
    // Peeking leaves the handle busy, so the result must still be collected with TakeResult or
    // AwaitResultInto.
    if (!Await(handle, [&] { return PeekResult(handle, result); }))
        return 0;
    return result.finishTicks;
}

bool AsyncIOManager::AwaitResultInto(uint32_t handle, IoAsyncResult &out) {
    return Await(handle, [&] { return TakeResult(handle, out); });
}

bool AsyncIOManager::TakeResult(uint32_t handle, IoAsyncResult &out) {
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    auto it = results_.find(handle);
    if (it == results_.end())
        return false;
    out = it->second;
    results_.erase(it);
    // Frees the handle for its next operation.
    pending_.erase(handle);
    // Code is dropped when the result is collected, and only for the bytes reported: a 4096-byte
    // read that returned 2048 invalidates 2048. A result of 0 or less invalidates nothing.
    if (out.invalidateAddress != 0 && out.result > 0)
        CurrentCpuState->InvalidateCodeRange(out.invalidateAddress, static_cast<uint32_t>(out.result));
    return true;
}

bool AsyncIOManager::PeekResult(uint32_t handle, IoAsyncResult &out) {
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    auto it = results_.find(handle);
    if (it == results_.end())
        return false;
    out = it->second;
    return true;
}

void AsyncIOManager::Clear() {
    // Takes the results lock first and the events lock inside DropEvents, the permitted order.
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    pending_.clear();
    results_.clear();
    DropEvents();
}

void AsyncIOManager::HandleEvent(const IoQueueEvent &event) {
    switch (event.type) {
    case IoEventType::Read:
        PerformRead(event);
        break;
    case IoEventType::Write:
        PerformWrite(event);
        break;
    default: {
        ERROR_LOG(Io, "Unsupported IO event type");
        CompatReport::SendMessage("Unsupported IO event type");
        break;
    }
    }
}

bool AsyncIOManager::StopRequested() {
    // Called with the events lock held, so it must not take the results lock.
    return StopFlag() || CoreStopped();
}

uint64_t AsyncIOManager::FinishTicks(int usec) const {
    // The clock is cut to whole MHz before multiplying: at 222000000 Hz, 100 microseconds add
    // 22200 ticks. The 64-bit product keeps long delays from overflowing.
    return LoopTicks() + static_cast<uint64_t>(static_cast<int64_t>(usec) * (clockHz_.load() / 1000000));
}

void AsyncIOManager::PerformRead(const IoQueueEvent &event) {
    int usec = 0;
    const size_t result = pspFileSystem.ReadTimed(event.handle, event.buffer, static_cast<int64_t>(event.size), usec);
    // The data is already in the buffer; the finish tick only tells from when the guest may see
    // the result.
    StoreResult(event.handle, {static_cast<int64_t>(result), FinishTicks(usec), event.invalidateAddress});
}

void AsyncIOManager::PerformWrite(const IoQueueEvent &event) {
    int usec = 0;
    const size_t result = pspFileSystem.WriteTimed(event.handle, event.buffer, static_cast<int64_t>(event.size), usec);
    // A write leaves guest memory unchanged, so there is no code range to invalidate.
    StoreResult(event.handle, {static_cast<int64_t>(result), FinishTicks(usec), 0});
}

void AsyncIOManager::StoreResult(uint32_t handle, const IoAsyncResult &result) {
    std::lock_guard<std::recursive_mutex> guard(resultsLock_);
    if (results_.count(handle) != 0) {
#define OVERWRITE_TEXT "Overwriting previous result for file action on handle %d"
        ERROR_LOG(Io, OVERWRITE_TEXT, (int)handle);
        CompatReport::SendMessage(OVERWRITE_TEXT, (int)handle);
#undef OVERWRITE_TEXT
    }
    // The newer result replaces one that was never collected. The handle remains pending until the
    // result is taken.
    results_[handle] = result;
    resultsReady_.notify_one();
}
