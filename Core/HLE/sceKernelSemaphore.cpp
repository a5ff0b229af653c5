/*
 * Gives guest threads counting semaphores: SemaWait takes units at once or queues the thread, and
 * sceKernelSignalSema adds units and hands them to queued threads through GrantWaiter.
 * waitingThreads holds only thread ids, while the amount wanted sits in the kernel's wait record.
 * An entry can therefore outlive its wait, and GrantWaiter and WakeAll check it with StillWaits
 * before they resume a thread. Timeout, deletion and cancelling end a wait without granting units.
 * __KernelSemaStartup has to run first, since it registers the timer and callback handlers that
 * waits rely on.
 */
#include "Core/HLE/sceKernelSemaphore.h"

#include <algorithm>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Each code has its top bit set, so the cast to int on return gives the guest a negative number.
constexpr uint32_t kErrorIllegalName = 0x80020001;
constexpr uint32_t kErrorIllegalSemaAttr = 0x80020191;
constexpr uint32_t kErrorIllegalCount = 0x800201BD;
constexpr uint32_t kErrorSemaZero = 0x800201AD;
constexpr uint32_t kErrorSemaOverflow = 0x800201AE;

// Stays -1 until __KernelSemaStartup registers the event. All semaphores share it, and the event's
// userdata carries the thread id.
int semaWaitTimer = -1;

// Checks the wait kind and this semaphore's id, so a thread that has moved on to another wait
// counts as gone.
bool StillWaits(const Semaphore *s, SceUID threadId) {
    return __KernelVerifyWait(threadId, ThreadWaitKind::Semaphore, static_cast<uint32_t>(s->GetUID()));
}

// Looks up the timeout pointer through the thread's current wait, so callers run it before they
// resume the thread.
void WriteTimeLeft(SceUID threadId) {
    uint32_t error = 0;
    __KernelCancelWaitTimeout(threadId, __KernelGetWaitTimeoutPtr(threadId, error), semaWaitTimer);
}

// True when the entry can leave the list: granted, or no longer waiting here.
bool GrantWaiter(Semaphore *s, SceUID threadId, bool &woke) {
    if (!StillWaits(s, threadId))
        return true;
    // SemaWait stored the wanted amount as the wait value. It is granted whole or not at all: with
    // 2 units left, a waiter for 3 stays queued and the 2 remain.
    uint32_t error = 0;
    const int wanted = static_cast<int>(__KernelGetWaitValue(threadId, error));
    if (wanted > s->ns.currentCount)
        return false;
    s->ns.currentCount -= wanted;
    WriteTimeLeft(threadId);
    __KernelResumeThreadFromWait(threadId, 0);
    woke = true;
    return true;
}

// Ends each live wait with result and hands out no units, so currentCount is left alone. The list
// is emptied, stale entries included, and the return value tells the caller whether a reschedule
// is due.
bool WakeAll(Semaphore *s, uint32_t result) {
    bool woke = false;
    for (SceUID threadId : s->waitingThreads) {
        if (!StillWaits(s, threadId))
            continue;
        WriteTimeLeft(threadId);
        __KernelResumeThreadFromWait(threadId, result);
        woke = true;
    }
    s->waitingThreads.clear();
    return woke;
}

void ArmTimeout(uint32_t timeoutPtr) {
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(semaWaitTimer))
        return;
    // An unreadable address counts as 0 and the value is read as signed, so both that case and
    // negative values become 24 microseconds. Values from 4 to 249 become 245, and 250 and up stay
    // as they are. At 222 MHz, 24 microseconds queue 24 * 222 = 5328 cycles.
    int64_t micros = IsValidGuestRange(timeoutPtr, 4) ? static_cast<int32_t>(ReadGuestU32(timeoutPtr)) : 0;
    // The console never times out sooner than this.
    if (micros <= 3)
        micros = 24;
    else if (micros <= 249)
        micros = 245;
    CoreTiming::QueueEvent(micros * CoreTiming::GetCpuMHz(), semaWaitTimer,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
}

// Finds the semaphore through the thread's wait, as userdata carries only the thread id. If that
// yields no live semaphore, the event does nothing.
void SemaWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Semaphore, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    Semaphore *s = uid != 0 ? kernelObjects.Get<Semaphore>(uid, error) : nullptr;
    if (!s)
        return;
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");

    // A timed-out waiter at the front may have held back the ones behind it.
    if ((s->ns.attr & Semaphore::kAttrPriority) == 0) {
        // The expired thread is still listed; GrantWaiter lets its entry go without units once
        // StillWaits rejects it. The loop stops at the first waiter that wants too much, whereas a
        // signal steps over such a waiter.
        bool woke = false;
        while (!s->waitingThreads.empty() && GrantWaiter(s, s->waitingThreads.front(), woke))
            s->waitingThreads.erase(s->waitingThreads.begin());
    }
}

bool TryGrantAfterCallback(Semaphore *s, SceUID &threadId, uint32_t &error, int result, bool &woke) {
    (void)error;
    (void)result;
    return GrantWaiter(s, threadId, woke);
}

void SemaBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelBeginObjectWaitCallback<Semaphore, ThreadWaitKind::Semaphore>(threadId, prevCallbackId,
                                                                                            semaWaitTimer);
    if (result == 0) {
        DEBUG_LOG(Kernel, "sceKernelWaitSemaCB: Suspending sema wait for callback");
    } else {
        WARN_LOG(Kernel, "sceKernelWaitSemaCB: beginning callback with bad wait id?");
        CompatReport::SendMessage("sceKernelWaitSemaCB: beginning callback with bad wait id?");
    }
}

// TryGrantAfterCallback lets the helper check whether units have become free for the thread now
// that its callback has ended.
void SemaEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelEndObjectWaitCallback<Semaphore, ThreadWaitKind::Semaphore, SceUID>(
        threadId, prevCallbackId, semaWaitTimer, TryGrantAfterCallback);
    if (result == 1)
        DEBUG_LOG(Kernel, "sceKernelWaitSemaCB: Resuming sema wait for callback");
}

// Shared body of both wait calls. The 0 returned here means that the units were taken or the wait
// was entered; a waiter's final result comes from whoever resumes it, such as 0 from GrantWaiter
// or kErrorWaitTimeout from the timer.
int SemaWait(const char *callName, SceUID uid, int count, uint32_t timeoutPtr, bool processCallbacks) {
    ChargeCycles(900);
    if (count <= 0) {
        DEBUG_LOG(Kernel, "SCE_KERNEL_ERROR_ILLEGAL_COUNT=%s(%i, %i, %i)", callName, uid, count, timeoutPtr);
        return static_cast<int>(kErrorIllegalCount);
    }
    // Cycles are charged ahead of the checks: a count of 0 or less costs 900, an unknown id 1400.
    ChargeCycles(500);
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s) {
        DEBUG_LOG(Kernel, "%08x=%s(%i, %i, %i)", error, callName, uid, count, timeoutPtr);
        return static_cast<int>(error);
    }
    if (count > s->ns.maxCount) {
        DEBUG_LOG(Kernel, "SCE_KERNEL_ERROR_ILLEGAL_COUNT=%s(%i, %i, %i)", callName, uid, count, timeoutPtr);
        return static_cast<int>(kErrorIllegalCount);
    }
    // Ready callbacks force the waiting path even when enough units are free; the units can then
    // be taken through TryGrantAfterCallback.
    const bool callbacksReady = processCallbacks && __KernelCurrentHasReadyCallbacks();
    // Entries that no longer wait still keep a newcomer from jumping the queue.
    if (s->ns.currentCount >= count && s->waitingThreads.empty() && !callbacksReady) {
        s->ns.currentCount -= count;
    } else {
        const SceUID me = __KernelCurrentThreadId();
        // A thread whose old entry is still listed keeps that place and is not added twice, which
        // matters because sceKernelSignalSema counts entries.
        if (std::find(s->waitingThreads.begin(), s->waitingThreads.end(), me) == s->waitingThreads.end())
            s->waitingThreads.push_back(me);
        // Has to come before the wait is entered, as ArmTimeout takes the id of the current
        // thread.
        ArmTimeout(timeoutPtr);
        __KernelEnterWait(ThreadWaitKind::Semaphore, static_cast<uint32_t>(uid), static_cast<uint32_t>(count),
                          timeoutPtr, processCallbacks, "sema waited");
    }
    DEBUG_LOG(Kernel, "0=%s(%i, %i, %i)", callName, uid, count, timeoutPtr);
    return 0;
}

}  // namespace

void Semaphore::SerializeState(StateStream &p) {
    auto section = p.BeginSection("Semaphore", 1);
    if (!section)
        return;
    // ns moves as one raw block, so a change to SemaphoreStatus or to the order of these transfers
    // changes the saved state's layout.
    p.Transfer(&ns, sizeof(ns));
    p.TransferIdVector(waitingThreads);
    p.TransferDeadlineMap(pausedWaits);
}

void __KernelSemaStartup() {
    semaWaitTimer = CoreTiming::AddEventType("SemaphoreTimeout", SemaWaitExpired);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Semaphore, SemaBeginCallback, SemaEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Semaphore, semaWaitTimer, false);
}

int sceKernelCreateSema(const char *name, uint32_t attr, int initCount, int maxCount, uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateSema(): invalid name", kErrorIllegalName);
        CompatReport::SendMessage("%08x=sceKernelCreateSema(): invalid name", kErrorIllegalName);
        return static_cast<int>(kErrorIllegalName);
    }
    // Values from 0x200 up fail. Smaller ones with bits besides kAttrPriority draw only a warning
    // further down, and the semaphore is still created.
    if (attr >= 0x200) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateSema(): invalid attr parameter: %08x", kErrorIllegalSemaAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateSema(): invalid attr parameter: %08x", kErrorIllegalSemaAttr,
                                  attr);
        return static_cast<int>(kErrorIllegalSemaAttr);
    }
    Semaphore *s = new Semaphore();
    const SceUID uid = kernelObjects.Create(s);
    // Without an id the object is freed here; otherwise it lives until sceKernelDeleteSema
    // destroys it through kernelObjects.
    if (uid == 0) {
        delete s;
        return 0;
    }
    s->ns.size = sizeof(SemaphoreStatus);
    strncpy(s->ns.name, name, 31);
    // strncpy writes no terminator when the name has 31 or more characters.
    s->ns.name[31] = 0;
    s->ns.attr = attr;
    s->ns.initCount = initCount;
    s->ns.currentCount = initCount;
    s->ns.maxCount = maxCount;
    s->ns.numWaitThreads = 0;

    if (optionsPtr != 0 && IsValidGuestRange(optionsPtr, 4)) {
        const uint32_t optionsSize = ReadGuestU32(optionsPtr);
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateSema(%s) unsupported options parameter, size = %d", s->ns.name,
                     optionsSize);
            CompatReport::SendMessage("sceKernelCreateSema(%s) unsupported options parameter, size = %d", s->ns.name,
                                      optionsSize);
        }
    }
    if ((attr & ~Semaphore::kAttrPriority) != 0) {
        WARN_LOG(Kernel, "sceKernelCreateSema(%s) unsupported attr parameter: %08x", s->ns.name, attr);
        CompatReport::SendMessage("sceKernelCreateSema(%s) unsupported attr parameter: %08x", s->ns.name, attr);
    }
    return uid;
}

int sceKernelDeleteSema(int uid) {
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s)
        return static_cast<int>(error);
    // Waiters are resumed while the object still exists, since WakeAll needs its id and its list.
    if (WakeAll(s, kErrorWaitDeleted))
        RequestReschedule("semaphore deleted");
    kernelObjects.Destroy<Semaphore>(uid);
    return 0;
}

int sceKernelSignalSema(int uid, int signal) {
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s)
        return static_cast<int>(error);
    // A negative signal would let the count sink below what the waiters were promised.
    if (signal < 0)
        return static_cast<int>(kErrorIllegalCount);
    // Each queued entry counts as taking one unit, whatever amount it waits for. With count 0,
    // maximum 1 and one waiter, a signal of 2 gives 0 + 2 - 1 = 1 and passes; with no waiter it
    // gives 2 and overflows. The sum is 64-bit so that it cannot wrap.
    const int64_t raised =
        int64_t(s->ns.currentCount) + signal - static_cast<int64_t>(s->waitingThreads.size());
    if (raised > s->ns.maxCount)
        return static_cast<int>(kErrorSemaOverflow);
    s->ns.currentCount += signal;

    // Sorting at the signal uses the priorities as they are now, and the stable sort keeps equal
    // threads in their list order.
    if (s->ns.attr & Semaphore::kAttrPriority)
        std::stable_sort(s->waitingThreads.begin(), s->waitingThreads.end(), __KernelThreadPriorityLess);

    bool woke = false;
    // A waiter that wants too much is stepped over, so smaller requests behind it can succeed:
    // with 2 units and waiters for 3, 1 and 1, the first stays and the other two are granted,
    // leaving 0.
    for (size_t i = 0; i < s->waitingThreads.size();) {
        if (GrantWaiter(s, s->waitingThreads[i], woke)) {
            s->waitingThreads.erase(s->waitingThreads.begin() + static_cast<std::ptrdiff_t>(i));
            i = 0;
        } else {
            i++;
        }
    }
    if (woke)
        RequestReschedule("semaphore signaled");
    ChargeCycles(900);
    return 0;
}

int sceKernelWaitSema(int uid, int count, uint32_t timeoutPtr) {
    return SemaWait("sceKernelWaitSema", uid, count, timeoutPtr, false);
}

int sceKernelWaitSemaCB(int uid, int count, uint32_t timeoutPtr) {
    return SemaWait("sceKernelWaitSemaCB", uid, count, timeoutPtr, true);
}

// Takes units only when the queue is empty, so a poll cannot overtake a waiter: with 3 units free
// and a thread queued for 5, polling for 1 returns kErrorSemaZero.
int sceKernelPollSema(int uid, int count) {
    if (count <= 0) {
        DEBUG_LOG(Kernel, "SCE_KERNEL_ERROR_ILLEGAL_COUNT=sceKernelPollSema(%i, %i)", uid, count);
        return static_cast<int>(kErrorIllegalCount);
    }
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s)
        return static_cast<int>(error);
    if (s->ns.currentCount < count || !s->waitingThreads.empty()) {
        DEBUG_LOG(Kernel, "SCE_KERNEL_ERROR_SEMA_ZERO=sceKernelPollSema(%i, %i)", uid, count);
        return static_cast<int>(kErrorSemaZero);
    }
    s->ns.currentCount -= count;
    return 0;
}

int sceKernelCancelSema(int uid, int newCount, uint32_t countPtr) {
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s)
        return static_cast<int>(error);
    if (newCount > s->ns.maxCount)
        return static_cast<int>(kErrorIllegalCount);
    // Has to be read before WakeAll empties the list.
    s->ns.numWaitThreads = static_cast<int32_t>(s->waitingThreads.size());
    if (IsValidGuestRange(countPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(s->ns.numWaitThreads), countPtr);
    // A negative newCount restores initCount. The woken threads take no units, so the count keeps
    // this value.
    s->ns.currentCount = newCount < 0 ? s->ns.initCount : newCount;
    if (WakeAll(s, kErrorWaitCancelled))
        RequestReschedule("semaphore canceled");
    return 0;
}

int sceKernelReferSemaStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    Semaphore *s = kernelObjects.Get<Semaphore>(uid, error);
    if (!s) {
        ERROR_LOG(Kernel, "sceKernelReferSemaStatus: error %08x", error);
        return static_cast<int>(error);
    }
    if (!IsValidGuestRange(statusPtr, 4))
        return -1;
    auto &list = s->waitingThreads;
    for (size_t i = 0; i < list.size();) {
        if (StillWaits(s, list[i])) {
            i++;
        } else {
            list[i] = list.back();
            list.pop_back();
        }
    }
    // Set after the loop has dropped entries that no longer wait. The field is not kept current by
    // waits and signals; only this call and sceKernelCancelSema refresh it.
    s->ns.numWaitThreads = static_cast<int32_t>(list.size());
    // Whatever size the guest asked for, the whole record goes out (watches see the write).
    if (ReadGuestU32(statusPtr) != 0)
        CopyHostToGuestChecked(statusPtr, &s->ns, sizeof(s->ns));
    return 0;
}
