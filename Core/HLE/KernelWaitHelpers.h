#pragma once

// The protocol every waitable kernel object follows when a callback runs on one of its waiting
// threads: the wait is paused (taken off the waiting list, its timeout cancelled and its deadline
// kept under a pause key) and afterwards restored, satisfied or timed out.
//
// An object keeps its waiters either as thread ids (id form: pausedWaits maps a key to the
// deadline) or as records whose fields threadId and pausedTimeout hold the thread and the
// deadline (record form: pausedWaits maps a key to the record).

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "common/Log.h"

// Removes every occurrence of the thread.
inline void __KernelDropWaitingThread(std::vector<SceUID> &waitingThreads, SceUID threadId) {
    waitingThreads.erase(std::remove(waitingThreads.begin(), waitingThreads.end(), threadId), waitingThreads.end());
}

// Removes every record of the thread.
template <typename WaitInfo>
void __KernelDropWaitingThread(std::vector<WaitInfo> &waitingThreads, SceUID threadId) {
    waitingThreads.erase(std::remove_if(waitingThreads.begin(), waitingThreads.end(),
                                        [threadId](const WaitInfo &info) { return info.threadId == threadId; }),
                         waitingThreads.end());
}

// Nested callbacks pause under the callback they interrupt; the first under the thread itself.
inline SceUID __KernelPauseKey(SceUID threadId, SceUID prevCallbackId) {
    return prevCallbackId != 0 ? prevCallbackId : threadId;
}

inline bool __KernelStorePausedWait(SceUID pauseKey, SceUID threadId, std::vector<SceUID> &waitingThreads,
                                    PausedWaitMap<uint64_t> &pausedWaits, uint64_t deadline) {
    __KernelDropWaitingThread(waitingThreads, threadId);
    pausedWaits[pauseKey] = deadline;
    return true;
}

template <typename WaitInfo>
bool __KernelStorePausedWait(SceUID pauseKey, SceUID threadId, std::vector<WaitInfo> &waitingThreads,
                             PausedWaitMap<WaitInfo> &pausedWaits, uint64_t deadline) {
    auto it = std::find_if(waitingThreads.begin(), waitingThreads.end(),
                           [threadId](const WaitInfo &info) { return info.threadId == threadId; });
    if (it == waitingThreads.end())
        return false;
    WaitInfo info = *it;
    info.pausedTimeout = deadline;
    waitingThreads.erase(it);
    pausedWaits[pauseKey] = info;
    return true;
}

// 0, or -2 when the thread's record was not in the list. A key already paused (a second
// callback in a row) changes nothing.
template <typename WaitInfo, typename PausedEntry>
int __KernelPauseWaitForCallback(SceUID threadId, SceUID prevCallbackId, int timeoutEvent,
                                 std::vector<WaitInfo> &waitingThreads, PausedWaitMap<PausedEntry> &pausedWaits,
                                 bool doTimeout) {
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    if (pausedWaits.find(pauseKey) != pausedWaits.end())
        return 0;
    uint64_t deadline = 0;
    if (doTimeout && CoreTiming::GetEventType(timeoutEvent))
        deadline = CoreTiming::CurrentTicks() + CoreTiming::CancelEvent(timeoutEvent, static_cast<uint32_t>(threadId));
    return __KernelStorePausedWait(pauseKey, threadId, waitingThreads, pausedWaits, deadline) ? 0 : -2;
}

// The stored deadline (0: none or absent) and the entry; the key is removed.
inline uint64_t __KernelTakePausedWait(SceUID pauseKey, SceUID threadId, PausedWaitMap<uint64_t> &pausedWaits,
                                       SceUID &entry) {
    auto it = pausedWaits.find(pauseKey);
    if (it == pausedWaits.end())
        return 0;
    const uint64_t deadline = it->second;
    entry = threadId;
    pausedWaits.erase(it);
    return deadline;
}

template <typename WaitInfo>
uint64_t __KernelTakePausedWait(SceUID pauseKey, SceUID threadId, PausedWaitMap<WaitInfo> &pausedWaits,
                                WaitInfo &entry) {
    (void)threadId;
    auto it = pausedWaits.find(pauseKey);
    if (it == pausedWaits.end())
        return 0;
    entry = it->second;
    pausedWaits.erase(it);
    return entry.pausedTimeout;
}

// The object the thread waits on as kind KO with wait type waitType: 0 when paused, -1 for no
// such wait or object, -2 when the wait was not in the object's list.
template <typename KO, ThreadWaitKind waitType>
int __KernelBeginObjectWaitCallback(SceUID threadId, SceUID prevCallbackId, int timeoutEvent) {
    uint32_t error = 0;
    const SceUID objectId = static_cast<SceUID>(__KernelGetWaitID(threadId, waitType, error));
    if (objectId == 0 || error != 0)
        return -1;
    KO *object = kernelObjects.Get<KO>(objectId, error);
    if (!object)
        return -1;
    const bool doTimeout = __KernelGetWaitTimeoutPtr(threadId, error) != 0;
    return __KernelPauseWaitForCallback(threadId, prevCallbackId, timeoutEvent, object->waitingThreads,
                                        object->pausedWaits, doTimeout);
}

namespace kernel_wait_detail {
inline void WriteTimeoutWord(uint32_t timeoutPtr, int timeoutEvent, uint32_t value) {
    if (timeoutPtr != 0 && CoreTiming::GetEventType(timeoutEvent) && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(value, timeoutPtr);
}
}  // namespace kernel_wait_detail

// Restores a paused wait after the callback: 0 ended (satisfied, or deleted object: 0x800201B5),
// 1 waiting again (timeout re-armed for the kept deadline), 2 timed out meanwhile.
// trySatisfy(object, entry, error, result, woke) ends the wait when the object allows it now.
template <typename KO, ThreadWaitKind waitType, typename WaitInfo, typename TrySatisfy>
int __KernelEndObjectWaitCallback(SceUID threadId, SceUID prevCallbackId, int timeoutEvent, TrySatisfy trySatisfy) {
    using kernel_wait_detail::WriteTimeoutWord;
    uint32_t error = 0;
    const SceUID objectId = static_cast<SceUID>(__KernelGetWaitID(threadId, waitType, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    KO *object = objectId != 0 ? kernelObjects.Get<KO>(objectId, error) : nullptr;
    if (!object) {
        WriteTimeoutWord(timeoutPtr, timeoutEvent, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitDeleted);
        return 0;
    }

    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    if (object->pausedWaits.find(pauseKey) == object->pausedWaits.end()) {
        WriteTimeoutWord(timeoutPtr, timeoutEvent, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitDeleted);
        return 0;
    }
    WaitInfo entry{};
    const uint64_t deadline = __KernelTakePausedWait(pauseKey, threadId, object->pausedWaits, entry);

    bool woke = false;
    if (trySatisfy(object, entry, error, 0, woke))
        return 0;

    const int64_t cyclesLeft = static_cast<int64_t>(deadline - CoreTiming::CurrentTicks());
    if (deadline != 0 && cyclesLeft < 0) {
        WriteTimeoutWord(timeoutPtr, timeoutEvent, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
        return 2;
    }
    if (timeoutPtr != 0 && CoreTiming::GetEventType(timeoutEvent))
        CoreTiming::QueueEvent(cyclesLeft, timeoutEvent, static_cast<uint32_t>(__KernelCurrentThreadId()));
    object->waitingThreads.push_back(entry);
    return 1;
}

// What an object's begin hook logs for the result of __KernelBeginObjectWaitCallback, under the
// name of the object's waiting call ("sceKernelReceiveMbxCB").
inline void __KernelLogBeginObjectWaitCallback(const char *callName, int result) {
    if (result == 0) {
        DEBUG_LOG(Kernel, "%s: Suspending wait for callback", callName);
    } else if (result == -1) {
        WARN_LOG(Kernel, "%s: beginning callback with bad wait id?", callName);
        CompatReport::SendMessage("%s: beginning callback with bad wait id?", callName);
    } else {
        ERROR_LOG(Kernel, "%s: wait not found to pause for callback", callName);
        CompatReport::SendMessage("%s: wait not found to pause for callback", callName);
    }
}
