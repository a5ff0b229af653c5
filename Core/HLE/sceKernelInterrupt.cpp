/*
 * Queues raised guest interrupts and runs their handlers one at a time on the emulated CPU. A
 * raise goes through the line's slot into pendingQueue; delivery saves the interrupted registers
 * in interruptContext, points the CPU at the handler and leaves the entry at the queue head until
 * __KernelReturnFromInterrupt pops it, restores the registers and tries the next entry or the
 * scheduler. Both interruptsEnabled and inInterrupt can hold delivery back while entries pile up.
 * __InterruptsStartup must come first, since it creates the slots that registering, enabling and
 * running depend on.
 */
#include "Core/HLE/sceKernelInterrupt.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorIllegalIntrCode = 0x80020065;
constexpr uint32_t kErrorFoundHandler = 0x80020067;
constexpr uint32_t kErrorNotFoundHandler = 0x80020068;
// Guest calls check this limit before sub is cast to int: 0xFFFFFFFF would become -1, which Queue
// takes as the slot itself.
constexpr uint32_t kMaxSubNumber = 32;

uint32_t interruptsEnabled = 1;
bool inInterrupt = false;
// Owning pointers; null before start-up and after teardown, which the lookups treat like an
// unknown line.
InterruptSlot *slots[kInterruptLineCount] = {};
std::deque<QueuedInterrupt> pendingQueue;
// One saved context is enough, because inInterrupt keeps a second handler from being entered while
// the first one runs.
ThreadContext interruptContext;
SceUID returnThread = 0;
// The entry whose guest handler runs now. Kept apart from the queue head: a handler may release
// its own sub-interrupt, which removes its entry from the queue.
QueuedInterrupt runningEntry = {-1, -1};

// Also returns null for the -1 of an idle runningEntry, so the return path needs no check of its
// own.
InterruptSlot *SlotOf(int number) {
    if (number < 0 || number >= kInterruptLineCount)
        return nullptr;
    return slots[number];
}

}  // namespace

bool InterruptSlot::Run(const QueuedInterrupt &entry) {
    // The entry holds only numbers, so the sub is looked up afresh. It can be missing when
    // __InstallIntrHandler replaced the slot after queueing; false makes the caller drop the
    // entry.
    if (!FindSub(entry.subNumber)) {
        WARN_LOG(Intc, "Ignoring interrupt, already been released.");
        return false;
    }
    EnterHandler(entry);
    return true;
}

// Fills a0 with the sub number and a1 with the argument given at registration. The return address
// is set by __RunNextPendingInterrupt after Run, so an override need not do it.
void InterruptSlot::EnterHandler(const QueuedInterrupt &entry) {
    SubInterruptEntry *sub = FindSub(entry.subNumber);
    if (!sub)
        return;
    DEBUG_LOG(Cpu, "Entering interrupt handler %08x", sub->handlerAddress);
    CurrentCpuState->pc = sub->handlerAddress;
    CurrentCpuState->r[4] = sub->subNumber;
    CurrentCpuState->r[5] = sub->handlerArgument;
}

void InterruptSlot::Queue(int sub) {
    if (sub == -1) {
        pendingQueue.push_back({static_cast<int32_t>(number_), -1});
        return;
    }
    // The map is ordered by key, so -2 queues in ascending order: with 0 and 3 ready and 1
    // disabled, it adds 0, then 3. The enabled flag is read only at this point; disabling a sub
    // later does not withdraw an entry already queued.
    for (const auto &[key, entry] : subs) {
        if ((sub == -2 || key == sub) && entry.enabled && entry.handlerAddress != 0)
            pendingQueue.push_back({static_cast<int32_t>(number_), key});
    }
}

SubInterruptEntry *InterruptSlot::FindSub(int sub) {
    auto it = subs.find(sub);
    return it == subs.end() ? nullptr : &it->second;
}

bool __InInterruptContext() {
    return inInterrupt;
}

bool __InterruptsAllowed() {
    return interruptsEnabled != 0;
}

void __InterruptsForceInInterrupt(bool value) {
    inInterrupt = value;
}

size_t __PendingInterruptCount() {
    return pendingQueue.size();
}

void __InterruptsStartup() {
    interruptsEnabled = 1;
    inInterrupt = false;
    for (int i = 0; i < kInterruptLineCount; ++i) {
        delete slots[i];
        slots[i] = new InterruptSlot(i);
    }
    // Old entries would otherwise be handed to the new slots, as the queue stores line numbers and
    // not pointers.
    pendingQueue.clear();
    returnThread = 0;
    runningEntry = {-1, -1};
}

void __InterruptsTeardown() {
    for (InterruptSlot *&slot : slots) {
        delete slot;
        slot = nullptr;
    }
    pendingQueue.clear();
}

// number indexes the table unchecked, so the caller must keep it below kInterruptLineCount.
// Entries already queued for the line stay and go to the new slot.
void __InstallIntrHandler(uint32_t number, InterruptSlot *slot) {
    delete slots[number];
    slots[number] = slot;
}

void __RaiseInterrupt(int flags, int number, int sub) {
    // Without the drop flag, an interrupt raised while the switch is off is still queued and waits
    // for sceKernelCpuResumeIntr to request a run.
    if (!interruptsEnabled && (flags & kIntrFlagDropWhenDisabled))
        return;
    if (InterruptSlot *slot = SlotOf(number))
        slot->Queue(sub);
    __DeliverPendingInterrupts(flags);
}

void __DeliverPendingInterrupts(int flags) {
    if (!interruptsEnabled || inInterrupt)
        return;
    if (flags & kIntrFlagDeferToSyscallEnd) {
        RequestInterruptRun();
        return;
    }
    // The return from an entered handler does its own rescheduling, so the part below is only for
    // a call that found nothing to run.
    if (__RunNextPendingInterrupt() || !(flags & kIntrFlagAlwaysReschedule))
        return;
    if (__KernelDispatchAllowed()) {
        const SceUID current = __KernelCurrentThreadId();
        if (__KernelLeaveThreadForIdle("interrupt"))
            returnThread = current;
    }
}

bool __RunNextPendingInterrupt() {
    if (inInterrupt || !interruptsEnabled || pendingQueue.empty())
        return false;
    // Stays set even if the thread was left for an entry that was then dropped, so that the end of
    // the function can switch back when no handler was entered.
    bool switchedOff = false;
    while (!pendingQueue.empty()) {
        const QueuedInterrupt entry = pendingQueue.front();
        InterruptSlot *slot = SlotOf(entry.interruptNumber);
        if (!slot) {
            WARN_LOG(Intc, "Ignoring interrupt");
            pendingQueue.pop_front();
            continue;
        }
        const SceUID current = __KernelCurrentThreadId();
        if (__KernelLeaveThreadForIdle("interrupt")) {
            returnThread = current;
            switchedOff = true;
        }
        // Must come before Run, which overwrites pc, a0 and a1.
        __KernelStoreThreadContext(interruptContext, true);
        // Set before Run, so that an interrupt raised from inside an override is only queued and
        // does not enter this loop again.
        inInterrupt = true;
        if (slot->Run(entry)) {
            runningEntry = entry;
            // The handler's final jump to ra then lands in the return stub. The thread's own ra is
            // already in interruptContext.
            CurrentCpuState->r[31] = __KernelIntrReturnAddress();
            return true;
        }
        // No handler was entered, so no return call will pop this entry or clear the flag.
        pendingQueue.pop_front();
        inInterrupt = false;
    }
    if (switchedOff)
        __KernelSwitchToThread(returnThread, "left interrupt");
    return false;
}

void __KernelReturnFromInterrupt() {
    SkipScratchFill();
    const QueuedInterrupt entry = runningEntry;
    runningEntry = {-1, -1};
    // Only the running entry leaves the queue: when the handler released itself, the head now
    // belongs to another interrupt that has not run yet.
    if (!pendingQueue.empty() && pendingQueue.front() == entry)
        pendingQueue.pop_front();
    // inInterrupt is still set here, so anything AfterHandler raises is queued and picked up by
    // the __RunNextPendingInterrupt call below.
    if (InterruptSlot *slot = SlotOf(entry.interruptNumber))
        slot->AfterHandler(entry);
    inInterrupt = false;
    // The thread's registers have to be back before the next entry is tried, because that call
    // stores the current ones in the same interruptContext.
    __KernelRestoreThreadContext(interruptContext, true);
    if (__RunNextPendingInterrupt())
        return;
    if (__KernelDispatchAllowed())
        __KernelRunScheduler("left interrupt");
    else
        __KernelSwitchToThread(returnThread, "left interrupt");
}

// Creates the sub or fills in one that has no handler; on refusal it returns null with the reason
// in error. The pointer holds until the sub is released or its slot deleted, since std::map does
// not move its elements.
SubInterruptEntry *__CreateSubIntrHandler(uint32_t number, uint32_t sub, uint32_t handler, uint32_t argument,
                                          uint32_t &error) {
    InterruptSlot *slot = number < kInterruptLineCount ? slots[number] : nullptr;
    if (!slot) {
        error = kErrorIllegalIntrCode;
        return nullptr;
    }
    SubInterruptEntry *entry = slot->FindSub(static_cast<int>(sub));
    // sceKernelEnableSubIntr may come before registration. It leaves an enabled entry with address
    // 0, which is filled in below and keeps its flag, whereas an entry first made here starts
    // disabled.
    if (!entry) {
        entry = &slot->subs[static_cast<int>(sub)];
        entry->enabled = false;
        entry->interruptNumber = number;
        entry->subNumber = sub;
    } else if (entry->handlerAddress != 0) {
        error = kErrorFoundHandler;
        return nullptr;
    }
    entry->handlerAddress = handler;
    entry->handlerArgument = argument;
    error = 0;
    return entry;
}

uint32_t __RemoveSubIntrHandler(uint32_t number, uint32_t sub) {
    InterruptSlot *slot = number < kInterruptLineCount ? slots[number] : nullptr;
    if (!slot)
        return kErrorIllegalIntrCode;
    SubInterruptEntry *entry = slot->FindSub(static_cast<int>(sub));
    // An entry that was enabled but never given a handler counts as not found and is left in
    // place.
    if (!entry || entry->handlerAddress == 0)
        return kErrorNotFoundHandler;
    const QueuedInterrupt gone = {static_cast<int32_t>(number), static_cast<int32_t>(sub)};
    // Takes out every queued copy, even the head whose handler may be running now.
    pendingQueue.erase(std::remove(pendingQueue.begin(), pendingQueue.end(), gone), pendingQueue.end());
    // The enabled flag goes too, so a handler registered again starts disabled.
    slot->subs.erase(static_cast<int>(sub));
    return 0;
}

uint32_t sceKernelRegisterSubIntrHandler(uint32_t number, uint32_t sub, uint32_t handler, uint32_t argument) {
    const char *refusal = nullptr;
    if (number >= kInterruptLineCount)
        refusal = "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): invalid interrupt";
    else if (sub >= kMaxSubNumber)
        refusal = "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): invalid subinterrupt";
    if (refusal) {
        ERROR_LOG(Intc, refusal, number, sub, handler, argument);
        CompatReport::SendMessage(refusal, number, sub, handler, argument);
        return kErrorIllegalIntrCode;
    }
    uint32_t error = 0;
    if (!__CreateSubIntrHandler(number, sub, handler, argument, error)) {
        if (error == kErrorFoundHandler) {
            ERROR_LOG(Intc, "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): duplicate handler", number, sub,
                      handler, argument);
            CompatReport::SendMessage("sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): duplicate handler",
                                      number, sub, handler, argument);
        } else {
            ERROR_LOG(Intc, "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): error %08x", number, sub, handler,
                      argument, error);
            CompatReport::SendMessage("sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): error %08x", number, sub,
                                      handler, argument, error);
        }
        return error;
    }
    // The entry exists by now with address 0: Queue skips it, and a later registration can still
    // fill it in.
    if (handler == 0) {
        WARN_LOG(Intc, "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): ignored NULL handler", number, sub,
                 handler, argument);
        CompatReport::SendMessage("sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x): ignored NULL handler",
                                  number, sub, handler, argument);
        return 0;
    }
    DEBUG_LOG(Intc, "sceKernelRegisterSubIntrHandler(%i, %i, %08x, %08x)", number, sub, handler, argument);
    return 0;
}

namespace {

// The shared range checks of the release, enable and disable calls; false after the refusal.
bool CheckLineAndSub(const char *name, uint32_t number, uint32_t sub) {
    const char *what = nullptr;
    if (number >= kInterruptLineCount)
        what = "invalid interrupt";
    else if (sub >= kMaxSubNumber)
        what = "invalid subinterrupt";
    if (!what)
        return true;
    ERROR_LOG(Intc, "%s(%i, %i): %s", name, number, sub, what);
    CompatReport::SendMessage("%s(%i, %i): %s", name, number, sub, what);
    return false;
}

}  // namespace

uint32_t sceKernelReleaseSubIntrHandler(uint32_t number, uint32_t sub) {
    if (!CheckLineAndSub("sceKernelReleaseSubIntrHandler", number, sub))
        return kErrorIllegalIntrCode;
    const uint32_t error = __RemoveSubIntrHandler(number, sub);
    if (error != 0)
        ERROR_LOG(Intc, "sceKernelReleaseSubIntrHandler(%i, %i): error %08x", number, sub, error);
    return error;
}

uint32_t sceKernelEnableSubIntr(uint32_t number, uint32_t sub) {
    if (!CheckLineAndSub("sceKernelEnableSubIntr", number, sub))
        return kErrorIllegalIntrCode;
    DEBUG_LOG(Intc, "sceKernelEnableSubIntr(%i, %i)", number, sub);
    SubInterruptEntry *entry = slots[number] ? slots[number]->FindSub(static_cast<int>(sub)) : nullptr;
    if (!entry) {
        uint32_t error = 0;
        entry = __CreateSubIntrHandler(number, sub, 0, 0, error);
        if (!entry)
            return error;
    }
    entry->enabled = true;
    return 0;
}

uint32_t sceKernelDisableSubIntr(uint32_t number, uint32_t sub) {
    if (!CheckLineAndSub("sceKernelDisableSubIntr", number, sub))
        return kErrorIllegalIntrCode;
    DEBUG_LOG(Intc, "sceKernelDisableSubIntr(%i, %i)", number, sub);
    // An unknown sub also counts as success, and no entry is created for it.
    if (SubInterruptEntry *entry = slots[number] ? slots[number]->FindSub(static_cast<int>(sub)) : nullptr)
        entry->enabled = false;
    return 0;
}

int QueryIntrHandlerInfo() {
    ERROR_LOG(Intc, "QueryIntrHandlerInfo()");
    CompatReport::SendMessage("QueryIntrHandlerInfo()");
    return 0;
}

// Returns the previous state for sceKernelCpuResumeIntr, which makes nesting work: the outer call
// gets 1 and the inner one 0, so resuming with 0 leaves interrupts off and only the outer resume
// with 1 turns them on.
int sceKernelCpuSuspendIntr() {
    ChargeCycles(15);
    if (!interruptsEnabled)
        return 0;
    interruptsEnabled = 0;
    return 1;
}

void sceKernelCpuResumeIntr(uint32_t flag) {
    ChargeCycles(15);
    if (flag != 0) {
        interruptsEnabled = 1;
        // Lets the interrupts queued while the switch was off run.
        RequestInterruptRun();
        RequestReschedule("interrupts resumed");
    } else {
        interruptsEnabled = 0;
    }
}

// Judges the flag passed in, not the current switch: 0, which suspending returns when interrupts
// were already off, gives 1, and other values give 0.
int sceKernelIsCpuIntrSuspended(int flag) {
    const int result = flag == 0 ? 1 : 0;
    DEBUG_LOG(Intc, "%i=sceKernelIsCpuIntrSuspended(%d)", result, flag);
    return result;
}

int sceKernelIsCpuIntrEnable() {
    const int result = interruptsEnabled ? 1 : 0;
    DEBUG_LOG(Intc, "%i=sceKernelIsCpuIntrEnable()", result);
    return result;
}

namespace {

// The quoted letters give the result type and then one letter per parameter. Rows with nullptr
// have no function behind them.
const HLETableEntry kInterruptManagerRows[] = {
    {0xCA04A2B9, WrapHle<&sceKernelRegisterSubIntrHandler>, "sceKernelRegisterSubIntrHandler", 'x', "xxxx", 0, 0},
    {0xD61E6961, WrapHle<&sceKernelReleaseSubIntrHandler>, "sceKernelReleaseSubIntrHandler", 'x', "xx", 0, 0},
    {0xFB8E22EC, WrapHle<&sceKernelEnableSubIntr>, "sceKernelEnableSubIntr", 'x', "xx", 0, 0},
    {0x8A389411, WrapHle<&sceKernelDisableSubIntr>, "sceKernelDisableSubIntr", 'x', "xx", 0, 0},
    {0x5CB5A78B, nullptr, "sceKernelSuspendSubIntr", '?', "", 0, 0},
    {0x7860E0DC, nullptr, "sceKernelResumeSubIntr", '?', "", 0, 0},
    {0xFC4374B8, nullptr, "sceKernelIsSubInterruptOccurred", '?', "", 0, 0},
    {0xD2E8363F, WrapHle<&QueryIntrHandlerInfo>, "QueryIntrHandlerInfo", 'i', "", 0, 0},
    {0xEEE43F47, nullptr, "sceKernelRegisterUserSpaceIntrStack", '?', "", 0, 0},
};

}  // namespace

void RegisterHleTable_InterruptManager() {
    RegisterModuleTable("InterruptManager", std::size(kInterruptManagerRows), kInterruptManagerRows);
}
