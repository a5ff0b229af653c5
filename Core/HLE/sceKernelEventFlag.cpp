/*
 * Implements event flags: a 32-bit pattern that guest threads wait on until some or all of the
 * bits they ask for are set. A wait first tries Match on the current pattern; if that fails,
 * JoinWaiters adds the thread to the flag's waitingThreads and the thread is put to sleep. Later
 * sets offer the pattern to the queued threads through Grant, while cancel and delete release them
 * all with an error through WakeAll. A timeout arrives as a timing event in FlagWaitExpired. The
 * list may hold threads that have stopped waiting, so entries are checked with StillWaits before
 * they are acted on.
 */
#include "Core/HLE/sceKernelEventFlag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorIllegalName = 0x80020001;
constexpr uint32_t kErrorIllegalFlagAttr = 0x80020191;
constexpr uint32_t kErrorIllegalMode = 0x80020195;
constexpr uint32_t kErrorCannotWait = 0x800201A7;
constexpr uint32_t kErrorPollFailed = 0x800201AF;
constexpr uint32_t kErrorMultipleWait = 0x800201B0;
constexpr uint32_t kErrorBadPattern = 0x800201B1;

constexpr uint32_t kModeOr = 0x01;
constexpr uint32_t kModeClearAll = 0x10;
constexpr uint32_t kModeClearMatched = 0x20;
constexpr uint32_t kModeValid = kModeOr | kModeClearAll | kModeClearMatched;

int flagWaitTimer = -1;

// Asks the thread itself whether it is in a wait on this flag; an entry in waitingThreads alone
// doesn't prove it.
bool StillWaits(const EventFlag *flag, SceUID threadId) {
    return __KernelVerifyWait(threadId, ThreadWaitKind::EventFlag, static_cast<uint32_t>(flag->GetUID()));
}

// The guest may pass no output address. A null or unmapped one is skipped without an error, and
// the wait's result is unaffected.
void WriteOut(uint32_t outAddr, uint32_t pattern) {
    if (outAddr != 0 && IsValidGuestRange(outAddr, 4))
        WriteGuestU32(pattern, outAddr);
}

// Tests the pattern and, on success, consumes it. With pattern 0x0F, bits 0x05 and mode 0x20, all
// the wanted bits are present, the guest gets 0x0F and 0x0A remains. With pattern 0x04 the same
// call fails, but mode 0x21 succeeds because one shared bit is enough. A failed match writes
// nothing and leaves the pattern alone.
bool Match(uint32_t &pattern, uint32_t bits, uint32_t mode, uint32_t outAddr) {
    const bool satisfied = (mode & kModeOr) ? (pattern & bits) != 0 : (pattern & bits) == bits;
    if (!satisfied)
        return false;
    // Has to come before the clearing below: the guest receives the pattern that satisfied the
    // wait, not what is left of it.
    WriteOut(outAddr, pattern);
    if (mode & kModeClearMatched)
        pattern &= ~bits;
    if (mode & kModeClearAll)
        pattern = 0;
    return true;
}

// The timeout pointer is looked up through the thread's wait, so both callers do this before they
// resume the thread.
void WriteTimeLeft(SceUID threadId) {
    uint32_t error = 0;
    __KernelCancelWaitTimeout(threadId, __KernelGetWaitTimeoutPtr(threadId, error), flagWaitTimer);
}

// Returns true when the list entry is finished with, which includes a thread that no longer waits
// here; woke is set just when a thread was really resumed. A result of 0 demands a match and
// consumes bits, while an error result releases the thread at once and hands it the current
// pattern uncleared. FlagEndCallback passes this function on as well, so its signature must stay
// as that helper expects.
bool Grant(EventFlag *flag, EventFlagWaiter &waiter, uint32_t &error, int result, bool &woke) {
    (void)error;
    if (!StillWaits(flag, waiter.threadId))
        return true;
    if (result != 0)
        WriteOut(waiter.outAddr, flag->ns.currentPattern);
    else if (!Match(flag->ns.currentPattern, waiter.bits, waiter.mode & 0xFF, waiter.outAddr))
        return false;
    WriteTimeLeft(waiter.threadId);
    __KernelResumeThreadFromWait(waiter.threadId, static_cast<uint32_t>(result));
    woke = true;
    return true;
}

// Needs a nonzero result: with 0, Grant could refuse a waiter, and clearing the list would then
// lose a thread that is still asleep. The return value tells the caller whether a reschedule is
// due.
bool WakeAll(EventFlag *flag, uint32_t result) {
    bool woke = false;
    uint32_t error = 0;
    for (EventFlagWaiter &waiter : flag->waitingThreads)
        Grant(flag, waiter, error, static_cast<int>(result), woke);
    flag->waitingThreads.clear();
    return woke;
}

void ArmTimeout(uint32_t timeoutPtr) {
    // A null pointer means a wait without a time limit, so no event is queued.
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(flagWaitTimer))
        return;
    // The guest's value is read as signed. 0, 1, negative values and an unreadable address all end
    // up as 25 microseconds, 2 to 209 become 240, and 210 or more are used as given. A request for
    // 100 thus waits 240 microseconds, or 53280 cycles at 222 MHz.
    int64_t micros = IsValidGuestRange(timeoutPtr, 4) ? static_cast<int32_t>(ReadGuestU32(timeoutPtr)) : 0;
    // The console never times out sooner than this.
    if (micros <= 1)
        micros = 25;
    else if (micros <= 209)
        micros = 240;
    CoreTiming::QueueEvent(micros * CoreTiming::GetCpuMHz(), flagWaitTimer,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
}

void FlagWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    // The event carries just the thread id, so the flag is found through what the thread waits on
    // now. Zero means it has left its event flag wait, and the late event does nothing.
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::EventFlag, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    EventFlag *flag = uid != 0 ? kernelObjects.Get<EventFlag>(uid, error) : nullptr;
    if (!flag)
        return;
    // The guest's timeout word holds the time left, which is none.
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    auto it = std::find_if(flag->waitingThreads.begin(), flag->waitingThreads.end(),
                           [threadId](const EventFlagWaiter &w) { return w.threadId == threadId; });
    if (it == flag->waitingThreads.end() || !StillWaits(flag, threadId))
        return;
    // The entry stays: a set or delete before the thread runs may still decide its result.
    WriteOut(it->outAddr, flag->ns.currentPattern);
    WriteTimeLeft(threadId);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
}

void FlagBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelBeginObjectWaitCallback<EventFlag, ThreadWaitKind::EventFlag>(threadId, prevCallbackId,
                                                                                            flagWaitTimer);
    __KernelLogBeginObjectWaitCallback("sceKernelWaitEventFlagCB", result);
}

// Hands Grant to the shared helper so that a wait interrupted by a callback can be judged by the
// same rules as one in the list.
void FlagEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelEndObjectWaitCallback<EventFlag, ThreadWaitKind::EventFlag, EventFlagWaiter>(
        threadId, prevCallbackId, flagWaitTimer, Grant);
    if (result == 1)
        DEBUG_LOG(Kernel, "sceKernelWaitEventFlagCB: Resuming lock wait from callback");
}

// The checks both waits share: 0, or the error to return.
uint32_t CheckWait(const char *callName, SceUID uid, uint32_t bits, uint32_t mode, EventFlag *&flag) {
    // The order of the checks decides which error a guest sees when several apply: a zero pattern
    // on an invalid uid reports the bad pattern, not the missing flag. The flag pointer is set by
    // the last check, so callers may use it only after a return of 0. Unlike the poll, a wait
    // accepts both clear modes together, in which case the whole pattern is cleared.
    if ((mode & ~kModeValid) != 0) {
        WARN_LOG(Kernel, "%08x=%s(%i, %08x, %08x): invalid mode parameter: %08x", kErrorIllegalMode, callName, uid,
                 bits, mode, mode);
        CompatReport::SendMessage("%s: invalid mode parameter: %08x", callName, mode);
        return kErrorIllegalMode;
    }
    if (bits == 0) {
        DEBUG_LOG(Kernel, "%08x=%s(%i, %08x, %08x): bad pattern", kErrorBadPattern, callName, uid, bits, mode);
        return kErrorBadPattern;
    }
    if (!__KernelDispatchAllowed()) {
        DEBUG_LOG(Kernel, "%08x=%s(%i, %08x, %08x): dispatch disabled", kErrorCannotWait, callName, uid, bits, mode);
        return kErrorCannotWait;
    }
    uint32_t error = 0;
    flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        DEBUG_LOG(Kernel, "%08x=%s(%i, %08x, %08x): invalid event flag", error, callName, uid, bits, mode);
    return error;
}

// Queues the current thread; 0, or the error when another waits on a single-waiter flag.
uint32_t JoinWaiters(EventFlag *flag, uint32_t bits, uint32_t mode, uint32_t outAddr, uint32_t timeoutPtr) {
    const SceUID me = __KernelCurrentThreadId();
    auto &list = flag->waitingThreads;
    // A timed-out thread can still have its old entry here. Without this removal it would be
    // listed twice, or be refused on a single-waiter flag because of itself.
    list.erase(std::remove_if(list.begin(), list.end(), [me](const EventFlagWaiter &w) { return w.threadId == me; }),
               list.end());
    // Used below just to tell a zero timeout from any other case.
    const int64_t timeout = IsValidGuestRange(timeoutPtr, 4) ? ReadGuestU32(timeoutPtr) : -1;
    if (!list.empty() && (flag->ns.attr & EventFlag::kAttrMultipleWaiters) == 0)
        return kErrorMultipleWait;
    // A zero timeout ends before anything could be handed back.
    list.push_back({me, bits, mode, timeout == 0 ? 0u : outAddr, 0});
    ArmTimeout(timeoutPtr);
    return 0;
}

}  // namespace

void EventFlag::SummaryText(char *buffer, size_t size) const {
    // The count shown is the stored field, which cancel and status calls refresh, not the current
    // length of the list.
    snprintf(buffer, size, "init=%08x cur=%08x numwait=%i", ns.initPattern, ns.currentPattern, ns.numWaitThreads);
}

void EventFlag::SerializeState(StateStream &p) {
    auto section = p.BeginSection("EventFlag", 1);
    if (!section)
        return;
    p.Transfer(&ns, sizeof(ns));
    // The stream holds the status, a count with the waiting entries, then a count with the key and
    // entry pairs of pausedWaits. Loading and saving must keep this same order.
    uint32_t count = static_cast<uint32_t>(waitingThreads.size());
    p.Transfer(&count, sizeof(count));
    const bool loading = p.Mode() == StateStreamMode::Load;
    // The count comes from the stream, so the list is capped at 1048576 entries, and the loop
    // below also stops at the list's real size or once the error level reaches 2.
    if (loading && p.ErrorLevel() < 2)
        waitingThreads.resize(std::min<size_t>(count, 1u << 20));
    for (uint32_t i = 0; i < count && i < waitingThreads.size() && p.ErrorLevel() < 2; i++)
        p.Transfer(&waitingThreads[i], sizeof(EventFlagWaiter));

    count = static_cast<uint32_t>(pausedWaits.size());
    p.Transfer(&count, sizeof(count));
    if (loading) {
        pausedWaits.clear();
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
            SceUID key = 0;
            EventFlagWaiter waiter{};
            p.Transfer(&key, sizeof(key));
            p.Transfer(&waiter, sizeof(waiter));
            if (p.ErrorLevel() < 2)
                pausedWaits[key] = waiter;
        }
    } else {
        for (auto &[key, waiter] : pausedWaits) {
            // Map keys are const, so a copy is given to Transfer.
            SceUID k = key;
            p.Transfer(&k, sizeof(k));
            p.Transfer(&waiter, sizeof(waiter));
        }
    }
}

void __KernelEventFlagStartup() {
    // The timer type has to exist first: its number is passed to the wait-type registration below
    // and used by each timeout queued later.
    flagWaitTimer = CoreTiming::AddEventType("EventFlagTimeout", FlagWaitExpired);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::EventFlag, FlagBeginCallback, FlagEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::EventFlag, flagWaitTimer, false);
}

int sceKernelCreateEventFlag(const char *name, uint32_t attr, uint32_t pattern, uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateEventFlag(): invalid name", kErrorIllegalName);
        CompatReport::SendMessage("sceKernelCreateEventFlag: invalid name");
        return static_cast<int>(kErrorIllegalName);
    }
    // Accepts attributes 0 to 0xFF and 0x200 to 0x2FF; bit 0x100 and anything from 0x300 up is
    // refused.
    if ((attr & 0x100) != 0 || attr >= 0x300) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateEventFlag(): invalid attr parameter: %08x", kErrorIllegalFlagAttr, attr);
        CompatReport::SendMessage("sceKernelCreateEventFlag: invalid attr parameter: %08x", attr);
        return static_cast<int>(kErrorIllegalFlagAttr);
    }
    EventFlag *flag = new EventFlag();
    const SceUID uid = kernelObjects.Create(flag);
    if (uid == 0) {
        delete flag;
        return 0;
    }
    flag->ns.size = sizeof(EventFlagStatus);
    // strncpy adds no terminator when the name fills all 31 bytes, so the last byte is set by
    // hand.
    strncpy(flag->ns.name, name, 31);
    flag->ns.name[31] = 0;
    flag->ns.attr = attr;
    flag->ns.initPattern = pattern;
    flag->ns.currentPattern = pattern;
    flag->ns.numWaitThreads = 0;

    // Neither the options nor unknown attribute bits stop the creation; they are logged and
    // reported, and the guest still gets its uid.
    if (optionsPtr != 0 && IsValidGuestRange(optionsPtr, 4)) {
        const uint32_t optionsSize = ReadGuestU32(optionsPtr);
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateEventFlag(%s) unsupported options parameter, size = %d", flag->ns.name,
                     optionsSize);
            CompatReport::SendMessage("sceKernelCreateEventFlag(%s) unsupported options parameter, size = %d",
                                      flag->ns.name, optionsSize);
        }
    }
    if ((attr & ~EventFlag::kAttrMultipleWaiters) != 0) {
        WARN_LOG(Kernel, "sceKernelCreateEventFlag(%s) unsupported attr parameter: %08x", flag->ns.name, attr);
        CompatReport::SendMessage("sceKernelCreateEventFlag(%s) unsupported attr parameter: %08x", flag->ns.name,
                                  attr);
    }
    return uid;
}

uint32_t sceKernelSetEventFlag(int uid, uint32_t bits) {
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag) {
        DEBUG_LOG(Kernel, "%08x=sceKernelSetEventFlag(%i, %08x): invalid event flag", error, uid, bits);
        return error;
    }
    flag->ns.currentPattern |= bits;
    bool woke = false;
    auto &list = flag->waitingThreads;
    // Waiters are served in list order, and each one may clear bits before the next is tested. If
    // two threads wait for bit 1 and the first uses mode 0x20, setting that bit wakes the first
    // and leaves the second asleep. After an erase the index stays, as the next entry has moved
    // into its place.
    for (size_t i = 0; i < list.size();) {
        if (Grant(flag, list[i], error, 0, woke))
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else
            i++;
    }
    if (woke)
        RequestReschedule("event flag set");
    ChargeCycles(430);
    return 0;
}

uint32_t sceKernelClearEventFlag(int uid, uint32_t bits) {
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        return error;
    // The argument is the mask of bits to keep, not those to remove: pattern 0x0F with 0x03 leaves
    // 0x03. No waiter is tested, since taking bits away can't satisfy one.
    flag->ns.currentPattern &= bits;
    ChargeCycles(430);
    return 0;
}

int sceKernelWaitEventFlag(int uid, uint32_t bits, uint32_t mode, uint32_t outAddr, uint32_t timeoutPtr) {
    EventFlag *flag = nullptr;
    if (const uint32_t error = CheckWait("sceKernelWaitEventFlag", uid, bits, mode, flag))
        return static_cast<int>(error);
    // A pattern that already fits is consumed at once, even when other threads are queued.
    if (Match(flag->ns.currentPattern, bits, mode, outAddr)) {
        ChargeCycles(600);
        return 0;
    }
    // The entry is queued before the thread goes to sleep, so a later set finds it. The final
    // result of the wait then comes from Grant or FlagWaitExpired.
    if (const uint32_t error = JoinWaiters(flag, bits, mode, outAddr, timeoutPtr))
        return static_cast<int>(error);
    __KernelEnterWait(ThreadWaitKind::EventFlag, static_cast<uint32_t>(uid), 0, timeoutPtr, false,
                      "event flag waited");
    ChargeCycles(600);
    return 0;
}

int sceKernelWaitEventFlagCB(int uid, uint32_t bits, uint32_t mode, uint32_t outAddr, uint32_t timeoutPtr) {
    EventFlag *flag = nullptr;
    if (const uint32_t error = CheckWait("sceKernelWaitEventFlagCB", uid, bits, mode, flag))
        return static_cast<int>(error);
    // With callbacks ready, even a pattern that already fits isn't consumed yet: the thread joins
    // the list and enters the wait in its callback form, so the callbacks come before the match.
    const bool callbacksReady = __KernelCurrentHasReadyCallbacks();
    if (!callbacksReady && Match(flag->ns.currentPattern, bits, mode, outAddr)) {
        RequestCallbackCheck();
        return 0;
    }
    if (const uint32_t error = JoinWaiters(flag, bits, mode, outAddr, timeoutPtr))
        return static_cast<int>(error);
    if (callbacksReady)
        __KernelEnterWaitWithCallbacks(ThreadWaitKind::EventFlag, static_cast<uint32_t>(uid), 0, timeoutPtr);
    else
        __KernelEnterWait(ThreadWaitKind::EventFlag, static_cast<uint32_t>(uid), 0, timeoutPtr, true,
                          "event flag waited");
    return 0;
}

int sceKernelPollEventFlag(int uid, uint32_t bits, uint32_t mode, uint32_t outAddr) {
    // Mode 0x30, both clear modes at once, is refused here.
    if ((mode & ~kModeValid) != 0 || (mode & (kModeClearAll | kModeClearMatched)) == (kModeClearAll | kModeClearMatched)) {
        WARN_LOG(Kernel, "%08x=sceKernelPollEventFlag(%i, %08x, %08x): invalid mode parameter: %08x", kErrorIllegalMode,
                 uid, bits, mode, mode);
        CompatReport::SendMessage("sceKernelPollEventFlag: invalid mode parameter: %08x", mode);
        return static_cast<int>(kErrorIllegalMode);
    }
    if (bits == 0)
        return static_cast<int>(kErrorBadPattern);
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        return static_cast<int>(error);
    if (Match(flag->ns.currentPattern, bits, mode, outAddr))
        return 0;
    // A failed poll still reports the current pattern, unlike a failed Match inside a wait. The
    // error then depends on whether a single-waiter flag already has a thread queued.
    WriteOut(outAddr, flag->ns.currentPattern);
    if (flag->waitingThreads.empty() || (flag->ns.attr & EventFlag::kAttrMultipleWaiters) != 0)
        return static_cast<int>(kErrorPollFailed);
    return static_cast<int>(kErrorMultipleWait);
}

uint32_t sceKernelCancelEventFlag(int uid, uint32_t pattern, uint32_t countPtr) {
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        return error;
    // Counted before WakeAll empties the list.
    flag->ns.numWaitThreads = static_cast<int32_t>(flag->waitingThreads.size());
    if (IsValidGuestRange(countPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(flag->ns.numWaitThreads), countPtr);
    // Set before the waiters are released, so each one's output word receives the new pattern: a
    // cancel with 0x08 hands them 0x08 together with the cancel error.
    flag->ns.currentPattern = pattern;
    if (WakeAll(flag, kErrorWaitCancelled))
        RequestReschedule("event flag canceled");
    return 0;
}

uint32_t sceKernelDeleteEventFlag(int uid) {
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        return error;
    // The waiters are released while the flag still exists, because Grant reads its uid and
    // pattern; after Destroy the pointer is dead.
    if (WakeAll(flag, kErrorWaitDeleted))
        RequestReschedule("event flag deleted");
    kernelObjects.Destroy<EventFlag>(uid);
    return 0;
}

uint32_t sceKernelReferEventFlagStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    EventFlag *flag = kernelObjects.Get<EventFlag>(uid, error);
    if (!flag)
        return error;
    if (!IsValidGuestRange(statusPtr, 4)) {
        WARN_LOG(Kernel, "%08x=sceKernelReferEventFlagStatus(%i, %08x): invalid ptr", 0xFFFFFFFFu, uid, statusPtr);
        return 0xFFFFFFFF;
    }
    auto &list = flag->waitingThreads;
    // Drops entries of threads that no longer wait, so that the count reported is right. The index
    // stays after a removal because the entry moved in from the end has not been checked yet.
    for (size_t i = 0; i < list.size();) {
        if (StillWaits(flag, list[i].threadId)) {
            i++;
        } else {
            list[i] = list.back();
            list.pop_back();
        }
    }
    flag->ns.numWaitThreads = static_cast<int32_t>(list.size());
    // A size word of 0 asks for no data; the call still succeeds and the stored count is still
    // refreshed.
    if (ReadGuestU32(statusPtr) != 0)
        CopyHostToGuestChecked(statusPtr, &flag->ns, sizeof(flag->ns));
    return 0;
}
