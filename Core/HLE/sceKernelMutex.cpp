// Mutexes and lightweight mutexes: locks with a count, handed to waiting threads by priority or
// in arrival order, with timeouts and callbacks while waiting. A lightweight mutex keeps its lock
// state in a guest work area, which guest code may change between calls.

#include "Core/HLE/sceKernelMutex.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

constexpr uint32_t kErrorNoName = 0x80020001;
constexpr uint32_t kErrorIllegalAttr = 0x80020191;
constexpr uint32_t kErrorIllegalCount = 0x800201BD;
constexpr uint32_t kErrorBadAddress = 0x800200D3;

// Every thread's held mutexes, so that a thread that ends gives them up.
std::multimap<SceUID, SceUID> mutexHeldLocks;
// Both ids stay -1 until __KernelMutexStartup registers the events. ArmTimeout asks CoreTiming
// whether the id is known before it queues anything.
int eventMutexTimeout = -1;
int eventLwMutexTimeout = -1;

// Keeps at most 31 characters: a 40-character name loses its last nine. strncpy never touches the
// 32nd byte, so the memset is what guarantees the terminating zero.
void CopyName(char (&dest)[32], const char *name) {
    std::memset(dest, 0, sizeof(dest));
    std::strncpy(dest, name, 31);
}

// The console rounds short timeouts up.
void ArmTimeout(int eventType, uint32_t timeoutPtr) {
    // A null pointer means a wait without limit, so no event is queued and only a hand-over, a
    // cancel or a delete ends the wait.
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(eventType) || !IsValidGuestRange(timeoutPtr, 4))
        return;
    // Worked values: 3 becomes 25, 4 and 249 both become 250, and 250 or more is used as given.
    int micro = static_cast<int>(ReadGuestU32(timeoutPtr));
    if (micro <= 3)
        micro = 25;
    else if (micro <= 249)
        micro = 250;
    // Microseconds times MHz gives cycles, and the 64-bit product keeps long timeouts from
    // overflowing. The event carries the id of the running thread, so this must be called by the
    // thread that is about to wait.
    CoreTiming::QueueEvent(static_cast<int64_t>(micro) * CoreTiming::GetCpuMHz(), eventType,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
}

// Cancels the waiter's timeout and writes what was left of it.
void WriteRemainingTime(SceUID threadId, int eventType) {
    uint32_t error = 0;
    __KernelCancelWaitTimeout(threadId, __KernelGetWaitTimeoutPtr(threadId, error), eventType);
}

// A thread whose wait timed out is still listed, so it may already be here when it locks again. It
// then keeps its earlier place, and the list never holds the same thread twice through this path.
void AppendWaiter(std::vector<SceUID> &waiting, SceUID threadId) {
    if (std::find(waiting.begin(), waiting.end(), threadId) == waiting.end())
        waiting.push_back(threadId);
}

// Entries whose thread no longer waits on the object go; the last entry takes each one's place.
void DropStaleWaiters(std::vector<SceUID> &waiting, ThreadWaitKind kind, SceUID uid) {
    for (size_t i = 0; i < waiting.size();) {
        if (!__KernelVerifyWait(waiting[i], kind, static_cast<uint32_t>(uid))) {
            // The index does not advance here, because the entry moved into this slot has not been
            // checked yet. With [A, B, C] and A stale, the list becomes [C, B] and C is looked at
            // next. If the stale entry is the last one, it is copied onto itself and then removed.
            waiting[i] = waiting.back();
            waiting.pop_back();
        } else {
            i++;
        }
    }
}

// The generic timeout step: the thread stays listed, so a later hand-over may still reach it.
template <typename KO, ThreadWaitKind kind>
void WaitExpired(uint64_t userdata) {
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    // The wait id and the timeout pointer both come from the thread's current wait, so they are
    // read before the thread is resumed. An id of 0 means the thread is not in a wait of this
    // kind, and the event is then ignored.
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, kind, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (uid == 0 || !kernelObjects.Get<KO>(uid, error))
        return;
    // The wait used up its whole time, so the guest sees 0 left.
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");
}

// Mutexes

void MutexTakeLock(Mutex *mutex, int count, SceUID threadId) {
    mutexHeldLocks.emplace(threadId, mutex->GetUID());
    mutex->nm.lockLevel = count;
    mutex->nm.lockThread = threadId;
}

// Removes the holder and its entry in mutexHeldLocks but leaves lockLevel alone, so callers set
// the level themselves: unlocking and thread end bring it to 0 first, cancelling sets it
// afterwards.
void MutexDropLock(Mutex *mutex) {
    if (mutex->nm.lockThread != -1) {
        auto range = mutexHeldLocks.equal_range(mutex->nm.lockThread);
        for (auto it = range.first; it != range.second; ++it) {
            // One hold has one entry however often it was locked recursively, because MutexLock
            // only raises the level for repeats. The loop can therefore stop at the first match,
            // and it has to, since erasing invalidates the iterator.
            if (it->second == mutex->GetUID()) {
                mutexHeldLocks.erase(it);
                break;
            }
        }
    }
    mutex->nm.lockThread = -1;
}

// Has three outcomes. True means the current thread may lock now, false with an error set means
// the request is refused, and false with error still 0 means another thread holds the mutex and
// the caller may wait. Nothing in the mutex changes here.
bool MutexCanLock(const Mutex *mutex, int count, uint32_t &error) {
    if (error != 0)
        return false;
    const bool recursive = (mutex->nm.attr & kMutexAttrRecursive) != 0;
    if (count <= 0 || (count > 1 && !recursive)) {
        error = kErrorIllegalCount;
        return false;
    }
    // The sum is made in 64 bits so that it cannot wrap before the test. A level of 1 plus a count
    // of 2147483647 gives 2147483648, one above the limit, and is refused.
    if (static_cast<int64_t>(count) + mutex->nm.lockLevel > INT32_MAX) {
        error = kErrorMutexLockOverflow;
        return false;
    }
    if (mutex->nm.lockThread == __KernelCurrentThreadId()) {
        if (recursive)
            return true;
        error = kErrorMutexRecursiveNotAllowed;
        return false;
    }
    return mutex->nm.lockLevel == 0;
}

// Relies on MutexCanLock having returned true just before: a level above 0 then means that the
// current thread is the holder, so adding to it is a recursive lock and not a theft.
void MutexLock(Mutex *mutex, int count) {
    if (mutex->nm.lockLevel == 0)
        MutexTakeLock(mutex, count, __KernelCurrentThreadId());
    else
        mutex->nm.lockLevel += count;
}

// Ends one thread's wait with the given result. A result of 0 also hands it the lock, while an
// error code only wakes it, which is how deleting and cancelling use it. Returns false without
// side effects if the thread no longer waits on this mutex, as happens with entries left behind by
// a timeout.
bool MutexGrantTo(Mutex *mutex, SceUID threadId, uint32_t result) {
    if (!__KernelVerifyWait(threadId, ThreadWaitKind::Mutex, static_cast<uint32_t>(mutex->GetUID())))
        return false;
    if (result == 0) {
        uint32_t error = 0;
        // The wait value is the count the thread asked for when MutexLockCommon put it to sleep. A
        // thread that waited for 3 recursive locks wakes up with a level of 3.
        MutexTakeLock(mutex, static_cast<int>(__KernelGetWaitValue(threadId, error)), threadId);
    }
    // The timeout pointer is looked up through the thread's wait, so this comes before the resume.
    // Cancelling the event also keeps the old timeout from firing into a later wait of the same
    // thread.
    WriteRemainingTime(threadId, eventMutexTimeout);
    __KernelResumeThreadFromWait(threadId, result);
    return true;
}

// Expects lockLevel to be 0 already. Takes the lock from its holder and offers it to the waiters
// until one accepts; if none does, the mutex stays free. The result tells the caller whether a
// thread woke up and a reschedule may be due.
bool MutexHandOff(Mutex *mutex) {
    MutexDropLock(mutex);
    bool woken = false;
    while (!woken && !mutex->waitingThreads.empty()) {
        // With the priority attribute the best waiter is picked, otherwise the front of the list.
        const size_t pick = (mutex->nm.attr & kMutexAttrPriority) != 0
                                ? __KernelMutexFindPriority(mutex->waitingThreads)
                                : 0;
        const SceUID threadId = mutex->waitingThreads[pick];
        // The entry goes before the grant is tried, so a stale one is used up and the loop must
        // end. With [A, B] where A has timed out, A is removed, its grant fails, and B gets the
        // lock.
        mutex->waitingThreads.erase(mutex->waitingThreads.begin() + static_cast<std::ptrdiff_t>(pick));
        woken = MutexGrantTo(mutex, threadId, 0);
    }
    return woken;
}

// Runs as the thread end hook. It first takes the thread off the list of the mutex it was waiting
// for, then releases the mutexes it held, each of which may wake another thread.
void MutexThreadEnded(SceUID threadId) {
    uint32_t error = 0;
    const SceUID waitedOn = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Mutex, error));
    if (waitedOn != 0 && error == 0) {
        if (Mutex *mutex = kernelObjects.Get<Mutex>(waitedOn, error))
            __KernelDropWaitingThread(mutex->waitingThreads, threadId);
    }

    // The ids are copied first because MutexHandOff erases entries from mutexHeldLocks and adds
    // the new holder's, which would upset a loop running over the map itself.
    std::vector<SceUID> held;
    auto range = mutexHeldLocks.equal_range(threadId);
    for (auto it = range.first; it != range.second; ++it)
        held.push_back(it->second);
    for (SceUID uid : held) {
        Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
        if (mutex) {
            // A recursive hold ends in one step, whatever its level, since nobody is left to
            // unlock the rest.
            mutex->nm.lockLevel = 0;
            MutexHandOff(mutex);
        } else {
            // A mutex that went without dropping its holder must not be handed over again.
            auto r = mutexHeldLocks.equal_range(threadId);
            for (auto it = r.first; it != r.second; ++it) {
                if (it->second == uid) {
                    mutexHeldLocks.erase(it);
                    break;
                }
            }
        }
    }
}

void MutexWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    WaitExpired<Mutex, ThreadWaitKind::Mutex>(userdata);
}

void MutexBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    if (__KernelBeginObjectWaitCallback<Mutex, ThreadWaitKind::Mutex>(threadId, prevCallbackId, eventMutexTimeout) ==
        0) {
        DEBUG_LOG(Kernel, "sceKernelLockMutexCB: Suspending lock wait for callback");
    } else {
        WARN_LOG(Kernel, "sceKernelLockMutexCB: beginning callback with bad wait id?");
        CompatReport::SendMessage("sceKernelLockMutexCB: beginning callback with bad wait id?");
    }
}

// Called by the shared callback helper when a thread returns from its callbacks to the wait. The
// lock may have been released meanwhile, in which case the thread takes it at once; false tells
// the helper that nothing was granted. The unnamed uses of error and result only satisfy the
// signature the helper expects.
bool MutexGrantIfFree(Mutex *mutex, SceUID &threadId, uint32_t &error, int result, bool &woke) {
    (void)error;
    (void)result;
    if (mutex->nm.lockThread != -1 || !MutexGrantTo(mutex, threadId, 0))
        return false;
    woke = true;
    return true;
}

void MutexEndCallback(SceUID threadId, SceUID prevCallbackId) {
    if (__KernelEndObjectWaitCallback<Mutex, ThreadWaitKind::Mutex, SceUID>(threadId, prevCallbackId,
                                                                            eventMutexTimeout, MutexGrantIfFree) == 1)
        DEBUG_LOG(Kernel, "sceKernelLockMutexCB: Resuming lock wait for callback");
}

// Shared by the plain and the CB call. The return value of 0 does not mean that the lock was free:
// a thread that has to wait also passes through here with 0, and its final result is the one given
// when it is resumed.
int MutexLockCommon(int uid, int count, uint32_t timeoutPtr, bool processCallbacks) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex)
        return static_cast<int>(error);
    if (MutexCanLock(mutex, count, error)) {
        // Even a free mutex is not taken yet if callbacks are ready. The count travels as the wait
        // value, from which MutexGrantTo later sets the level.
        if (processCallbacks && __KernelCurrentHasReadyCallbacks()) {
            // The end hook takes the lock or queues the thread once the callbacks have run.
            ArmTimeout(eventMutexTimeout, timeoutPtr);
            __KernelEnterWaitWithCallbacks(ThreadWaitKind::Mutex, static_cast<uint32_t>(uid),
                                           static_cast<uint32_t>(count), timeoutPtr);
            return 0;
        }
        MutexLock(mutex, count);
        return 0;
    }
    if (error != 0)
        return static_cast<int>(error);
    // Reached only when another thread holds the mutex. The thread is listed under its id and its
    // count is kept in the wait, so MutexHandOff finds both when the holder unlocks.
    AppendWaiter(mutex->waitingThreads, __KernelCurrentThreadId());
    ArmTimeout(eventMutexTimeout, timeoutPtr);
    __KernelEnterWait(ThreadWaitKind::Mutex, static_cast<uint32_t>(uid), static_cast<uint32_t>(count), timeoutPtr,
                      processCallbacks, "mutex waited");
    return 0;
}

// Lightweight mutexes

bool ReadWorkArea(uint32_t address, LwMutexWorkArea &area) {
    const uint8_t *p = GetPointerRange(address, sizeof(area));
    if (!p || !IsValidGuestRange(address, sizeof(area)))
        return false;
    std::memcpy(&area, p, sizeof(area));
    return true;
}

void WriteWorkArea(uint32_t address, const LwMutexWorkArea &area) {
    if (uint8_t *p = GetPointerRange(address, sizeof(area)); p && IsValidGuestRange(address, sizeof(area)))
        std::memcpy(p, &area, sizeof(area));
}

// Decides and takes in one step, unlike MutexCanLock and MutexLock. True means the lock is taken
// and the work area updated, false with an error set means refusal, and false with error 0 means
// another thread holds it. The count is tested before the uid, so a bad count on a deleted mutex
// reports the count.
bool LwMutexTryTake(uint32_t workAreaPtr, LwMutexWorkArea &area, int count, uint32_t &error) {
    if (error != 0)
        return false;
    if (count <= 0 || (count > 1 && (area.attr & kMutexAttrRecursive) == 0)) {
        error = kErrorIllegalCount;
        return false;
    }
    if (static_cast<int64_t>(count) + area.lockLevel > INT32_MAX) {
        error = kErrorLwMutexLockOverflow;
        return false;
    }
    // sceKernelDeleteLwMutex leaves -1 here, so a deleted mutex is recognised from guest memory
    // alone.
    if (area.uid == -1) {
        error = kErrorLwMutexNotFound;
        return false;
    }
    if (area.lockLevel == 0) {
        // An unlock without waiters leaves lockThread at 0, and such an area is taken without
        // looking up the kernel object. Any other value at level 0 makes the object's existence
        // count, and a failed lookup supplies the error.
        if (area.lockThread != 0 && !kernelObjects.Get<LwMutex>(area.uid, error))
            return false;
        area.lockLevel = count;
        area.lockThread = __KernelCurrentThreadId();
        WriteWorkArea(workAreaPtr, area);
        return true;
    }
    if (area.lockThread == __KernelCurrentThreadId()) {
        if ((area.attr & kMutexAttrRecursive) == 0) {
            error = kErrorLwMutexRecursiveNotAllowed;
            return false;
        }
        area.lockLevel += count;
        WriteWorkArea(workAreaPtr, area);
        return true;
    }
    return false;
}

// The counterpart of MutexGrantTo for a lock kept in guest memory. With result 0 it makes the
// thread the holder in the work area; with an error code it leaves the area untouched and only
// wakes the thread.
bool LwMutexGrantTo(LwMutex *mutex, SceUID threadId, uint32_t result) {
    if (!__KernelVerifyWait(threadId, ThreadWaitKind::LwMutex, static_cast<uint32_t>(mutex->GetUID())))
        return false;
    if (result == 0) {
        LwMutexWorkArea area{};
        // The whole area is read and written back so that attr and uid survive while the level and
        // the holder change.
        if (!ReadWorkArea(mutex->nm.workArea, area))
            return false;
        uint32_t error = 0;
        area.lockLevel = static_cast<int32_t>(__KernelGetWaitValue(threadId, error));
        area.lockThread = threadId;
        WriteWorkArea(mutex->nm.workArea, area);
    }
    WriteRemainingTime(threadId, eventLwMutexTimeout);
    __KernelResumeThreadFromWait(threadId, result);
    return true;
}

// Only when the work area shows the mutex free: a holder that guest code set there stays the
// only holder.
bool LwMutexGrantIfFree(LwMutex *mutex, SceUID &threadId, uint32_t &error, int result, bool &woke) {
    (void)error;
    (void)result;
    LwMutexWorkArea area{};
    // The uid test refuses an area that has been marked deleted with -1 or now belongs to a
    // different mutex, even though its level reads 0.
    if (!ReadWorkArea(mutex->nm.workArea, area) || area.lockLevel != 0 || area.uid != mutex->GetUID())
        return false;
    if (!LwMutexGrantTo(mutex, threadId, 0))
        return false;
    woke = true;
    return true;
}

// Called once the level in guest memory is 0. A successful grant has already written the new
// holder there, so the area is touched here only if nobody was woken. If the kernel object cannot
// be found, the loop is skipped and the holder is still cleared.
bool LwMutexHandOff(uint32_t workAreaPtr, SceUID uid) {
    uint32_t error = 0;
    LwMutex *mutex = kernelObjects.Get<LwMutex>(uid, error);
    bool woken = false;
    while (mutex && !woken && !mutex->waitingThreads.empty()) {
        const size_t pick = (mutex->nm.attr & kMutexAttrPriority) != 0
                                ? __KernelMutexFindPriority(mutex->waitingThreads)
                                : 0;
        const SceUID threadId = mutex->waitingThreads[pick];
        mutex->waitingThreads.erase(mutex->waitingThreads.begin() + static_cast<std::ptrdiff_t>(pick));
        woken = LwMutexGrantTo(mutex, threadId, 0);
    }
    if (!woken) {
        LwMutexWorkArea area{};
        if (ReadWorkArea(workAreaPtr, area)) {
            // In the work area 0 marks a free lock, whereas the mutex status uses -1.
            // LwMutexReferStatus translates between the two.
            area.lockThread = 0;
            WriteWorkArea(workAreaPtr, area);
        }
    }
    return woken;
}

void LwMutexWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    WaitExpired<LwMutex, ThreadWaitKind::LwMutex>(userdata);
}

void LwMutexBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    if (__KernelBeginObjectWaitCallback<LwMutex, ThreadWaitKind::LwMutex>(threadId, prevCallbackId,
                                                                          eventLwMutexTimeout) == 0) {
        DEBUG_LOG(Kernel, "sceKernelLockLwMutexCB: Suspending lock wait for callback");
    } else {
        WARN_LOG(Kernel, "sceKernelLockLwMutexCB: beginning callback with bad wait id?");
        CompatReport::SendMessage("sceKernelLockLwMutexCB: beginning callback with bad wait id?");
    }
}

void LwMutexEndCallback(SceUID threadId, SceUID prevCallbackId) {
    if (__KernelEndObjectWaitCallback<LwMutex, ThreadWaitKind::LwMutex, SceUID>(
            threadId, prevCallbackId, eventLwMutexTimeout, LwMutexGrantIfFree) == 1)
        DEBUG_LOG(Kernel, "sceKernelLockLwMutexCB: Resuming lock wait for callback");
}

// Tries the work area first, so an uncontended lock needs no wait. The CB form takes a free lock
// in the same way and differs from the plain one only when the thread has to wait.
int LwMutexLockCommon(uint32_t workAreaPtr, int count, uint32_t timeoutPtr, bool processCallbacks) {
    LwMutexWorkArea area{};
    if (!ReadWorkArea(workAreaPtr, area))
        return static_cast<int>(kErrorBadAddress);
    uint32_t error = 0;
    if (LwMutexTryTake(workAreaPtr, area, count, error))
        return 0;
    if (error != 0)
        return static_cast<int>(error);
    // TryTake returned false without an error, so the lock is busy. Only now is the kernel object
    // needed, because the list of waiters lives there and not in guest memory.
    LwMutex *mutex = kernelObjects.Get<LwMutex>(area.uid, error);
    if (!mutex)
        return static_cast<int>(error);
    AppendWaiter(mutex->waitingThreads, __KernelCurrentThreadId());
    ArmTimeout(eventLwMutexTimeout, timeoutPtr);
    __KernelEnterWait(ThreadWaitKind::LwMutex, static_cast<uint32_t>(area.uid), static_cast<uint32_t>(count),
                      timeoutPtr, processCallbacks, processCallbacks ? "lwmutex cb waited" : "lwmutex waited");
    return 0;
}

int LwMutexReferStatus(SceUID uid, uint32_t statusPtr) {
    uint32_t error = 0;
    LwMutex *mutex = kernelObjects.Get<LwMutex>(uid, error);
    if (!mutex)
        return static_cast<int>(error);
    if (!IsValidGuestRange(statusPtr, sizeof(LwMutexStatus)))
        return -1;
    // The guest's first word acts as a switch: with 0 the call succeeds and writes nothing.
    if (ReadGuestU32(statusPtr) == 0)
        return 0;
    // Threads that timed out are still listed, and without this step they would be counted as
    // waiting.
    DropStaleWaiters(mutex->waitingThreads, ThreadWaitKind::LwMutex, uid);
    LwMutexWorkArea area{};
    // The live level and holder are in guest memory, so the kernel's copy is refreshed just before
    // it is reported. If the area cannot be read, the values from the last refresh are reported.
    if (ReadWorkArea(mutex->nm.workArea, area)) {
        mutex->nm.currentCount = area.lockLevel;
        mutex->nm.lockThread = area.lockThread == 0 ? -1 : area.lockThread;
    }
    mutex->nm.numWaitThreads = static_cast<int32_t>(mutex->waitingThreads.size());
    CopyHostToGuestChecked(statusPtr, &mutex->nm, sizeof(mutex->nm));
    return 0;
}

}  // namespace

// Returns the index of the waiter with the lowest priority number, which is the most urgent one.
// The comparison is strict, so the earliest of equals wins: priorities 32, 16, 16 give index 1.
// The list must not be empty.
size_t __KernelMutexFindPriority(const std::vector<SceUID> &waitingThreads) {
    SYS_ASSERT_MSG(Kernel, !waitingThreads.empty(), "__KernelMutexFindPriority: Trying to find best of no threads.");
    // The list's size is no valid index and so marks that nothing has been picked yet, which lets
    // the first thread win whatever its priority is.
    size_t best = waitingThreads.size();
    int bestPriority = 0;
    for (size_t i = 0; i < waitingThreads.size(); i++) {
        const int priority = __KernelGetThreadPriority(waitingThreads[i]);
        if (best == waitingThreads.size() || priority < bestPriority) {
            best = i;
            bestPriority = priority;
        }
    }
    SYS_ASSERT_MSG(Kernel, best != waitingThreads.size(), "__KernelMutexFindPriority: Returning invalid best thread.");
    return best == waitingThreads.size() ? 0 : best;
}

// Gives a copy of the thread and mutex pairs, so later locking does not change what the caller
// holds.
std::vector<std::pair<SceUID, SceUID>> __KernelMutexHolds() {
    return {mutexHeldLocks.begin(), mutexHeldLocks.end()};
}

int __KernelMutexTimeoutEvent() {
    return eventMutexTimeout;
}

int __KernelLwMutexTimeoutEvent() {
    return eventLwMutexTimeout;
}

// The events are registered first because the wait type settings below pass on the ids. Only
// ordinary mutexes get a thread end hook; lightweight ones never enter mutexHeldLocks.
void __KernelMutexStartup() {
    eventMutexTimeout = CoreTiming::AddEventType("MutexTimeout", MutexWaitExpired);
    eventLwMutexTimeout = CoreTiming::AddEventType("LwMutexTimeout", LwMutexWaitExpired);
    __KernelAddThreadEndHook(MutexThreadEnded);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Mutex, MutexBeginCallback, MutexEndCallback);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::LwMutex, LwMutexBeginCallback, LwMutexEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Mutex, eventMutexTimeout, true);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::LwMutex, eventLwMutexTimeout, true);
}

void __KernelMutexTeardown() {
    mutexHeldLocks.clear();
}

void Mutex::SerializeState(StateStream &p) {
    auto s = p.BeginSection("Mutex", 1);
    if (!s)
        return;
    p.Transfer(&nm, sizeof(nm));
    p.TransferIdVector(waitingThreads);
    p.TransferDeadlineMap(pausedWaits);
    // The hold map has no section of its own: a restored holder is entered again, so that its
    // end still releases the lock.
    if (p.Mode() == StateStreamMode::Load && nm.lockThread != -1) {
        auto range = mutexHeldLocks.equal_range(nm.lockThread);
        // Entering the same pair twice would leave one behind on release, since MutexDropLock
        // erases a single entry.
        const bool known = std::any_of(range.first, range.second, [this](const auto &e) { return e.second == uid; });
        if (!known)
            mutexHeldLocks.emplace(nm.lockThread, uid);
    }
}

void LwMutex::SerializeState(StateStream &p) {
    auto s = p.BeginSection("LwMutex", 1);
    if (!s)
        return;
    p.Transfer(&nm, sizeof(nm));
    p.TransferIdVector(waitingThreads);
    p.TransferDeadlineMap(pausedWaits);
}

int sceKernelCreateMutex(const char *name, uint32_t attr, int initialCount, uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMutex(): invalid name", kErrorNoName);
        CompatReport::SendMessage("%08x=sceKernelCreateMutex(): invalid name", kErrorNoName);
        return static_cast<int>(kErrorNoName);
    }
    // The mask admits bits 0 to 9 and bit 11, so 0x400 is refused here. An attr of 0x800 passes
    // but is reported further down as unsupported, and the mutex is created all the same.
    if ((attr & ~0xBFFu) != 0) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMutex(): invalid attr parameter: %08x", kErrorIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateMutex(): invalid attr parameter: %08x", kErrorIllegalAttr,
                                  attr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    // A count above 1 only makes sense for a recursive mutex, as the creator would otherwise start
    // with a level it could not have reached by locking.
    if (initialCount < 0 || (initialCount > 1 && (attr & kMutexAttrRecursive) == 0))
        return static_cast<int>(kErrorIllegalCount);

    Mutex *mutex = new Mutex();
    const SceUID uid = kernelObjects.Create(mutex);
    if (uid == 0) {
        delete mutex;
        return 0;
    }
    mutex->nm.size = sizeof(MutexStatus);
    CopyName(mutex->nm.name, name);
    mutex->nm.attr = attr;
    mutex->nm.initialCount = initialCount;
    if (initialCount != 0) {
        // A nonzero count makes the creating thread the holder. With a recursive mutex and a count
        // of 2, it has to unlock twice, or once with 2, before others get in.
        MutexTakeLock(mutex, initialCount, __KernelCurrentThreadId());
    } else {
        mutex->nm.lockLevel = 0;
        mutex->nm.lockThread = -1;
    }

    if (optionsPtr != 0 && IsValidGuestRange(optionsPtr, 4)) {
        const uint32_t optionsSize = ReadGuestU32(optionsPtr);
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateMutex(%s) unsupported options parameter, size = %d", name, optionsSize);
            CompatReport::SendMessage("sceKernelCreateMutex(%s) unsupported options parameter, size = %d", name,
                                      optionsSize);
        }
    }
    if ((attr & ~0x300u) != 0) {
        WARN_LOG(Kernel, "sceKernelCreateMutex(%s) unsupported attr parameter: %08x", name, attr);
        CompatReport::SendMessage("sceKernelCreateMutex(%s) unsupported attr parameter: %08x", name, attr);
    }
    return uid;
}

// Wakes the waiters with an error instead of the lock, removes the holder's entry so that its
// later end does not look for this uid, and destroys the object last because everything before
// still uses it.
int sceKernelDeleteMutex(int uid) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex) {
        DEBUG_LOG(Kernel, "sceKernelDeleteMutex(%i): invalid mutex", uid);
        return static_cast<int>(error);
    }
    bool woken = false;
    for (SceUID threadId : mutex->waitingThreads)
        woken = MutexGrantTo(mutex, threadId, kErrorWaitDeleted) || woken;
    if (mutex->nm.lockThread != -1)
        MutexDropLock(mutex);
    mutex->waitingThreads.clear();
    if (woken)
        RequestReschedule("mutex deleted");
    return static_cast<int>(kernelObjects.Destroy<Mutex>(uid));
}

int sceKernelLockMutex(int uid, int count, uint32_t timeoutPtr) {
    return MutexLockCommon(uid, count, timeoutPtr, false);
}

int sceKernelLockMutexCB(int uid, int count, uint32_t timeoutPtr) {
    return MutexLockCommon(uid, count, timeoutPtr, true);
}

int sceKernelTryLockMutex(int uid, int count) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex)
        return static_cast<int>(error);
    if (MutexCanLock(mutex, count, error)) {
        MutexLock(mutex, count);
        return 0;
    }
    // Error 0 at this point means that another thread holds the mutex, which a try call reports as
    // a failure instead of waiting.
    return static_cast<int>(error != 0 ? error : kErrorMutexTryLockFailed);
}

int sceKernelUnlockMutex(int uid, int count) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex)
        return static_cast<int>(error);
    if (count <= 0 || (count > 1 && (mutex->nm.attr & kMutexAttrRecursive) == 0))
        return static_cast<int>(kErrorIllegalCount);
    // The checks run from count to ownership to level, and each returns before anything is
    // changed. Only the holder may unlock.
    if (mutex->nm.lockLevel == 0 || mutex->nm.lockThread != __KernelCurrentThreadId())
        return static_cast<int>(kErrorMutexNotOwned);
    if (mutex->nm.lockLevel < count)
        return static_cast<int>(kErrorMutexUnlockUnderflow);
    // With a level of 3, a count of 2 leaves 1 and the thread keeps the lock, while a count of 4
    // was refused above. Only reaching 0 hands the mutex on.
    mutex->nm.lockLevel -= count;
    if (mutex->nm.lockLevel == 0 && MutexHandOff(mutex))
        RequestReschedule("mutex unlocked");
    return 0;
}

// Resets the mutex: all waiters are woken with an error, the present holder loses it, and it ends
// up free or, with a positive newCount, held by the calling thread at that level.
int sceKernelCancelMutex(int uid, int newCount, uint32_t numWaitThreadsPtr) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex)
        return static_cast<int>(error);
    if (newCount > 0) {
        MutexCanLock(mutex, newCount, error);
        // MutexCanLock serves only to validate the count here. Overflow and recursion errors
        // depend on the present hold, which is about to be dropped, so they do not matter.
        if (error != 0 && error != kErrorMutexLockOverflow && error != kErrorMutexRecursiveNotAllowed) {
            DEBUG_LOG(Kernel, "sceKernelCancelMutex(%i, %d, %08x): invalid count", uid, newCount, numWaitThreadsPtr);
            return static_cast<int>(error);
        }
    }
    // Dropped before the size is reported, so the guest gets the number of threads that really are
    // waiting.
    DropStaleWaiters(mutex->waitingThreads, ThreadWaitKind::Mutex, uid);
    if (IsValidGuestRange(numWaitThreadsPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(mutex->waitingThreads.size()), numWaitThreadsPtr);

    bool woken = false;
    for (SceUID threadId : mutex->waitingThreads)
        woken = MutexGrantTo(mutex, threadId, kErrorWaitCancelled) || woken;
    if (mutex->nm.lockThread != -1)
        MutexDropLock(mutex);
    mutex->waitingThreads.clear();

    if (newCount > 0) {
        MutexTakeLock(mutex, newCount, __KernelCurrentThreadId());
    } else {
        mutex->nm.lockLevel = 0;
        mutex->nm.lockThread = -1;
    }
    if (woken)
        RequestReschedule("mutex canceled");
    return 0;
}

int sceKernelReferMutexStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    Mutex *mutex = kernelObjects.Get<Mutex>(uid, error);
    if (!mutex) {
        ERROR_LOG(Kernel, "sceKernelReferMutexStatus(%i, %08x): invalid mutex id", uid, statusPtr);
        return static_cast<int>(error);
    }
    if (!IsValidGuestRange(statusPtr, sizeof(MutexStatus)))
        return -1;
    if (ReadGuestU32(statusPtr) != 0) {
        DropStaleWaiters(mutex->waitingThreads, ThreadWaitKind::Mutex, uid);
        // An ordinary mutex keeps its level and holder in nm at all times, so the number of
        // waiters is the one field to bring up to date.
        mutex->nm.numWaitThreads = static_cast<int32_t>(mutex->waitingThreads.size());
        CopyHostToGuestChecked(statusPtr, &mutex->nm, sizeof(mutex->nm));
    }
    return 0;
}

int sceKernelCreateLwMutex(uint32_t workAreaPtr, const char *name, uint32_t attr, int initialCount,
                           uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateLwMutex(): invalid name", kErrorNoName);
        CompatReport::SendMessage("%08x=sceKernelCreateLwMutex(): invalid name", kErrorNoName);
        return static_cast<int>(kErrorNoName);
    }
    // Stricter than the ordinary mutex: every bit from 0x400 upwards is refused, so 0x800 fails
    // here but passes there.
    if (attr >= 0x400) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateLwMutex(): invalid attr parameter: %08x", kErrorIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateLwMutex(): invalid attr parameter: %08x", kErrorIllegalAttr,
                                  attr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    if (initialCount < 0 || (initialCount > 1 && (attr & kMutexAttrRecursive) == 0))
        return static_cast<int>(kErrorIllegalCount);
    if (!IsValidGuestRange(workAreaPtr, sizeof(LwMutexWorkArea)))
        return static_cast<int>(kErrorBadAddress);

    LwMutex *mutex = new LwMutex();
    const SceUID uid = kernelObjects.Create(mutex);
    if (uid == 0) {
        // A work area that named uid 0 would look alive to guest code.
        delete mutex;
        return static_cast<int>(kErrorNoMemory);
    }
    mutex->nm.size = sizeof(LwMutexStatus);
    CopyName(mutex->nm.name, name);
    mutex->nm.attr = attr;
    mutex->nm.uid = uid;
    mutex->nm.workArea = workAreaPtr;
    mutex->nm.initialCount = initialCount;

    // The work area is what the lock calls read, so it must hold the level, holder, attr and uid
    // before the guest can use the mutex. The call returns 0 and not the uid, which the guest
    // finds in this area.
    LwMutexWorkArea area{};
    area.lockLevel = initialCount;
    area.lockThread = initialCount != 0 ? __KernelCurrentThreadId() : 0;
    area.attr = attr;
    area.uid = uid;
    WriteWorkArea(workAreaPtr, area);

    if (optionsPtr != 0 && IsValidGuestRange(optionsPtr, 4)) {
        const uint32_t optionsSize = ReadGuestU32(optionsPtr);
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateLwMutex(%s) unsupported options parameter, size = %d", name, optionsSize);
            CompatReport::SendMessage("sceKernelCreateLwMutex(%s) unsupported options parameter, size = %d", name,
                                      optionsSize);
        }
    }
    if ((attr & ~0x300u) != 0) {
        WARN_LOG(Kernel, "sceKernelCreateLwMutex(%s) unsupported attr parameter: %08x", name, attr);
        CompatReport::SendMessage("sceKernelCreateLwMutex(%s) unsupported attr parameter: %08x", name, attr);
    }
    return 0;
}

int sceKernelDeleteLwMutex(uint32_t workAreaPtr) {
    LwMutexWorkArea area{};
    if (workAreaPtr == 0 || !ReadWorkArea(workAreaPtr, area))
        return static_cast<int>(kErrorBadAddress);
    uint32_t error = 0;
    LwMutex *mutex = kernelObjects.Get<LwMutex>(area.uid, error);
    if (!mutex)
        return static_cast<int>(error);
    bool woken = false;
    // An error result makes LwMutexGrantTo leave the work area alone, so the copy read at the
    // start is still current when it is written back below.
    for (SceUID threadId : mutex->waitingThreads)
        woken = LwMutexGrantTo(mutex, threadId, kErrorWaitDeleted) || woken;
    mutex->waitingThreads.clear();
    area.lockLevel = 0;
    area.lockThread = -1;
    // Saved before the field becomes -1, since Destroy still needs the real uid.
    const SceUID uid = area.uid;
    area.uid = -1;
    WriteWorkArea(workAreaPtr, area);
    if (woken)
        RequestReschedule("lwmutex deleted");
    return static_cast<int>(kernelObjects.Destroy<LwMutex>(uid));
}

int sceKernelLockLwMutex(uint32_t workAreaPtr, int count, uint32_t timeoutPtr) {
    return LwMutexLockCommon(workAreaPtr, count, timeoutPtr, false);
}

int sceKernelLockLwMutexCB(uint32_t workAreaPtr, int count, uint32_t timeoutPtr) {
    return LwMutexLockCommon(workAreaPtr, count, timeoutPtr, true);
}

// Reports one and the same error for every failure, including an unreadable work area or a bad
// count. The _600 variant below tells these cases apart.
int sceKernelTryLockLwMutex(uint32_t workAreaPtr, int count) {
    LwMutexWorkArea area{};
    uint32_t error = 0;
    if (ReadWorkArea(workAreaPtr, area) && LwMutexTryTake(workAreaPtr, area, count, error))
        return 0;
    return static_cast<int>(kErrorMutexTryLockFailed);
}

int sceKernelTryLockLwMutex_600(uint32_t workAreaPtr, int count) {
    LwMutexWorkArea area{};
    if (!ReadWorkArea(workAreaPtr, area))
        return static_cast<int>(kErrorBadAddress);
    uint32_t error = 0;
    if (LwMutexTryTake(workAreaPtr, area, count, error))
        return 0;
    return static_cast<int>(error != 0 ? error : kErrorLwMutexLocked);
}

int sceKernelUnlockLwMutex(uint32_t workAreaPtr, int count) {
    LwMutexWorkArea area{};
    if (!ReadWorkArea(workAreaPtr, area))
        return static_cast<int>(kErrorBadAddress);
    // Tested before the count, the reverse of LwMutexTryTake: unlocking a deleted mutex with a
    // count of 0 reports that it was not found.
    if (area.uid == -1)
        return static_cast<int>(kErrorLwMutexNotFound);
    if (count <= 0 || (count > 1 && (area.attr & kMutexAttrRecursive) == 0))
        return static_cast<int>(kErrorIllegalCount);
    if (area.lockLevel == 0 || area.lockThread != __KernelCurrentThreadId())
        return static_cast<int>(kErrorLwMutexUnlocked);
    if (area.lockLevel < count)
        return static_cast<int>(kErrorLwMutexUnlockUnderflow);
    area.lockLevel -= count;
    // Must be written before the hand-over, which reads the area afresh and may store a new holder
    // in it. Writing this copy afterwards would wipe that holder out.
    WriteWorkArea(workAreaPtr, area);
    if (area.lockLevel == 0 && LwMutexHandOff(workAreaPtr, area.uid))
        RequestReschedule("lwmutex unlocked");
    return 0;
}

int sceKernelReferLwMutexStatus(uint32_t workAreaPtr, uint32_t statusPtr) {
    LwMutexWorkArea area{};
    const int result = ReadWorkArea(workAreaPtr, area) ? LwMutexReferStatus(area.uid, statusPtr) : -1;
    // The kernel's error codes have their top bit set and turn negative as an int, so this test
    // catches them as well as the plain -1.
    if (result < 0)
        ERROR_LOG(Kernel, "%08x=sceKernelReferLwMutexStatus(%08x, %08x)", static_cast<uint32_t>(result), workAreaPtr,
                  statusPtr);
    return result;
}

// Needs no work area address from the guest, as the kernel object remembers where its area lies.
int sceKernelReferLwMutexStatusByID(int uid, uint32_t statusPtr) {
    const int result = LwMutexReferStatus(uid, statusPtr);
    if (result < 0)
        ERROR_LOG(Kernel, "%08x=sceKernelReferLwMutexStatusByID(%08x, %08x)", static_cast<uint32_t>(result),
                  static_cast<uint32_t>(uid), statusPtr);
    return result;
}
