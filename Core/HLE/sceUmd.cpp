/*
 * Emulates the drive calls of the guest's UMD module around one flag, umdActivated, whose two
 * states give the status words 0x32 and 0x12. A wait call either finds one of its bits already set
 * or parks the thread in umdWaitingThreads, from which a drive change, a timeout event or a cancel
 * call takes it out again. A wait that runs guest callbacks leaves that list while the callback
 * runs and keeps its deadline in umdPausedWaits. __UmdStartup has to come first, since it
 * registers the two timer events that the calls queue and cancel.
 */
#include "Core/HLE/sceUmd.h"

#include <map>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

bool umdActivated = true;
uint32_t umdErrorStat = 0;
bool umdReplacePermitted = false;
// 0 stands for no registered callback; activation and deactivation then notify nobody.
SceUID driveCallbackId = 0;
// Entries can be stale, because a wait may end by another route, so WaitsForUmd is asked before a
// thread from this list is resumed.
std::vector<SceUID> umdWaitingThreads;
// Absolute tick deadlines of waits interrupted by a callback, keyed by __KernelPauseKey. 0 marks a
// wait without a timeout.
PausedWaitMap<uint64_t> umdPausedWaits;
int umdStatTimeoutEvent = -1;
int umdStatChangeEvent = -1;

constexpr int kUmdChangeDelayUs = 4000;
constexpr int kUmdCallbackWaitDefaultUs = 8000;

// The two words differ only in kUmdReadable (0x32 - 0x12 = 0x20). A wait for 0x20 therefore needs
// activation, while a wait for 0x02 or 0x10 is met in either state.
uint32_t DriveStatus() {
    return umdActivated ? kUmdStatusActivated : kUmdStatusDeactivated;
}

// A wait that ended (or became another wait) keeps its type and id in the thread record, so the
// status bit decides.
bool WaitsForUmd(SceUID threadId) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    return thread && thread->HasStatus(kThreadWaiting) &&
           thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Umd) && thread->nt.waitId == 1;
}

// For the log only: the guest's text up to its NUL, cut short where memory or patience ends.
std::string DriveName(uint32_t address) {
    std::string name;
    for (uint32_t i = 0; i < 64 && IsValidGuestAddress(address + i); i++) {
        const char c = static_cast<char>(ReadGuestU8(address + i));
        if (c == 0)
            break;
        name += c;
    }
    return name;
}

// The timeout event is cancelled first. Left queued, it could fire during a later UMD wait of the
// same thread and end that one too early.
void ResumeWaiter(SceUID threadId, uint32_t result) {
    CoreTiming::CancelEvent(umdStatTimeoutEvent, static_cast<uint32_t>(threadId));
    __KernelResumeThreadFromWait(threadId, result);
}

// Timer handler for a delayed activation, also called directly by sceUmdDeactivate with 0. It sets
// the flag first, so the waiters are tested against the new status.
void UmdStatChange(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    umdActivated = userdata != 0;
    const uint32_t status = DriveStatus();
    // The index moves on only when an entry stays; after an erase the next thread already sits at
    // i.
    for (size_t i = 0; i < umdWaitingThreads.size();) {
        const SceUID threadId = umdWaitingThreads[i];
        if (!WaitsForUmd(threadId)) {
            umdWaitingThreads.erase(umdWaitingThreads.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        uint32_t error = 0;
        // The wait value is the bit mask the thread asked for, and one common bit is enough. With
        // mask 0x21 and status 0x32 the result is 0x20, so the thread wakes.
        if ((__KernelGetWaitValue(threadId, error) & status) != 0) {
            ResumeWaiter(threadId, 0);
            umdWaitingThreads.erase(umdWaitingThreads.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        i++;
    }
}

// The userdata is the thread id, as queued by ScheduleUmdTimeout. The thread leaves the list even
// if its wait had already ended, so no stale entry remains.
void UmdStatTimeout(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    if (WaitsForUmd(threadId))
        __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelDropWaitingThread(umdWaitingThreads, threadId);
}

// Short timeouts are raised in two steps: 0 to 4 become 15, 5 to 215 become 250, and from 216 on
// the value is used as given. So 100 waits 250 microseconds and 300 waits 300.
void ScheduleUmdTimeout(SceUID threadId, uint32_t timeoutUs) {
    // The drive answers no sooner than this, whatever the guest asked for.
    int64_t us = timeoutUs;
    if (timeoutUs <= 4)
        us = 15;
    else if (timeoutUs <= 215)
        us = 250;
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(us), umdStatTimeoutEvent, static_cast<uint32_t>(threadId));
}

// Called when a callback interrupts a UMD wait. It stops the timeout and takes the thread off the
// list, so neither a timer nor a drive change can resume it while the callback runs.
void UmdBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    if (__KernelGetWaitID(threadId, ThreadWaitKind::Umd, error) != 1) {
        WARN_LOG(Hle, "sceUmdWaitDriveStatCB: beginning callback with bad wait id?");
        CompatReport::SendMessage("sceUmdWaitDriveStatCB: beginning callback with bad wait id?");
        return;
    }
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    // A key that is already present keeps its first deadline; a second pause would find the timer
    // cancelled and store 0, losing the timeout.
    if (umdPausedWaits.count(pauseKey) != 0)
        return;
    SYS_ASSERT_MSG(Hle, CoreTiming::GetEventType(umdStatTimeoutEvent) != nullptr, "Must have a umd timer");
    const int64_t cyclesLeft = CoreTiming::CancelEvent(umdStatTimeoutEvent, static_cast<uint32_t>(threadId));
    // The remaining cycles become an absolute time, so the time spent in the callback counts
    // against the timeout. With 500 cycles left at tick 1000, the deadline is 1500.
    umdPausedWaits[pauseKey] = cyclesLeft != 0 ? CoreTiming::CurrentTicks() + cyclesLeft : 0;
    __KernelDropWaitingThread(umdWaitingThreads, threadId);
    VERBOSE_LOG(Hle, "sceUmdWaitDriveStatCB: Suspending lock wait for callback");
}

// Counterpart of UmdBeginCallback: it ends the wait or puts it back on the list. The status is
// tested before the deadline, so a drive that became ready during the callback wins over an
// expired timeout.
void __UmdEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    auto it = umdPausedWaits.find(pauseKey);
    if (it == umdPausedWaits.end()) {
        WARN_LOG(Hle, "__UmdEndCallback(): UMD paused wait missing");
        CompatReport::SendMessage("__UmdEndCallback(): UMD paused wait missing");
        __KernelResumeThreadFromWait(threadId, 0);
        return;
    }
    const uint64_t deadline = it->second;
    umdPausedWaits.erase(it);
    uint32_t error = 0;
    // The thread was off the list during the callback, so UmdStatChange could not wake it; a
    // change in that time is noticed here.
    if ((__KernelGetWaitValue(threadId, error) & DriveStatus()) != 0) {
        __KernelResumeThreadFromWait(threadId, 0);
        return;
    }
    const uint64_t now = CoreTiming::CurrentTicks();
    if (deadline != 0 && now > deadline) {
        __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
        return;
    }
    // With deadline 1500 and now 1200 the timer gets the remaining 300 cycles. A deadline equal to
    // now queues 0 cycles.
    if (deadline != 0)
        CoreTiming::QueueEvent(static_cast<int64_t>(deadline - now), umdStatTimeoutEvent,
                               static_cast<uint32_t>(threadId));
    umdWaitingThreads.push_back(threadId);
    VERBOSE_LOG(Hle, "sceUmdWaitDriveStatCB: Resuming lock wait for callback");
}

// The callback is notified at once, but the status changes only when the queued event fires 4000
// microseconds later. The name is used for logging alone.
int sceUmdActivate(int mode, uint32_t nameAddr) {
    if (mode != 1 && mode != 2)
        return static_cast<int>(kErrorUmdInvalidArgument);
    if (driveCallbackId != 0)
        __KernelNotifyCallback(driveCallbackId, sceKernelGetCompiledSdkVersion() != 0 ? 0x32 : 0x22);
    // At most one change stays pending, so repeated activations restart the delay.
    CoreTiming::CancelAllOfType(umdStatChangeEvent);
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(kUmdChangeDelayUs), umdStatChangeEvent, 1);
    if (mode == 2)
        ERROR_LOG(Hle, "UNTESTED 0=sceUmdActivate(%d, %s)", mode, DriveName(nameAddr).c_str());
    return 0;
}

// Unlike activation, this takes effect before the call returns. The mode is unsigned, so a
// negative guest value such as -1 becomes large and is refused.
int sceUmdDeactivate(uint32_t mode, uint32_t nameAddr) {
    if (mode > 18)
        return static_cast<int>(kErrorUmdInvalidArgument);
    if (driveCallbackId != 0)
        __KernelNotifyCallback(driveCallbackId, kUmdStatusDeactivated);
    // Without this, an activation queued shortly before would switch the drive back on after this
    // call.
    CoreTiming::CancelAllOfType(umdStatChangeEvent);
    UmdStatChange(0, 0);
    if (mode != 1)
        ERROR_LOG(Hle, "UNTESTED 0=sceUmdDeactivate(%d, %s)", mode, DriveName(nameAddr).c_str());
    return 0;
}

uint32_t sceUmdGetDriveStat() { return DriveStatus(); }
int sceUmdCheckMedium() { return 1; }
uint32_t sceUmdGetErrorStat() { return umdErrorStat; }

enum class UmdWaitForm { Plain, Timer, Callbacks };

// Common body of the three wait calls. The argument is checked before the dispatch state, and that
// before the interrupt context, which decides the error when several apply.
int UmdWait(UmdWaitForm form, uint32_t stat, uint32_t timeoutUs) {
    const char *call = form == UmdWaitForm::Plain   ? "sceUmdWaitDriveStat"
                       : form == UmdWaitForm::Timer ? "sceUmdWaitDriveStatWithTimer"
                                                    : "sceUmdWaitDriveStatCB";
    const char *failure = nullptr;
    uint32_t error = 0;
    if (stat == 0) {
        failure = "bad status";
        error = kErrorUmdInvalidArgument;
    } else if (!__KernelDispatchAllowed()) {
        failure = "dispatch disabled";
        error = kErrorDispatchSuspended;
    } else if (__InInterruptContext()) {
        failure = "inside interrupt";
        error = kErrorInInterrupt;
    }
    if (failure) {
        if (form == UmdWaitForm::Plain)
            DEBUG_LOG(Hle, "%s(stat = %08x): %s", call, stat, failure);
        else
            DEBUG_LOG(Hle, "%s(stat = %08x, timeout = %d): %s", call, stat, timeoutUs, failure);
        return static_cast<int>(error);
    }

    if (form == UmdWaitForm::Callbacks)
        RequestCallbackCheck();
    // The plain form returns here without a reschedule; the other two ask for one even though the
    // wait is already met.
    if ((stat & DriveStatus()) != 0) {
        if (form == UmdWaitForm::Timer)
            RequestReschedule("umd stat checked");
        else if (form == UmdWaitForm::Callbacks)
            RequestReschedule("umd stat waited");
        return 0;
    }

    const SceUID threadId = __KernelCurrentThreadId();
    // The plain form gets no timer and waits until a drive change or a cancel. A timeout of 0
    // means 15 microseconds for the timer form but 8000 for the callback form.
    if (form == UmdWaitForm::Timer)
        ScheduleUmdTimeout(threadId, timeoutUs);
    else if (form == UmdWaitForm::Callbacks)
        ScheduleUmdTimeout(threadId, timeoutUs == 0 ? kUmdCallbackWaitDefaultUs : timeoutUs);
    umdWaitingThreads.push_back(threadId);
    // The mask is stored as the wait value, where UmdStatChange and __UmdEndCallback read it back;
    // the id 1 is what WaitsForUmd and UmdBeginCallback check.
    __KernelEnterWait(ThreadWaitKind::Umd, 1, stat, 0, form == UmdWaitForm::Callbacks,
                      form == UmdWaitForm::Timer ? "umd stat waited with timer" : "umd stat waited");
    return 0;
}

int sceUmdWaitDriveStat(uint32_t stat) { return UmdWait(UmdWaitForm::Plain, stat, 0); }
int sceUmdWaitDriveStatWithTimer(uint32_t stat, uint32_t timeoutUs) {
    return UmdWait(UmdWaitForm::Timer, stat, timeoutUs);
}
int sceUmdWaitDriveStatCB(uint32_t stat, uint32_t timeoutUs) {
    return UmdWait(UmdWaitForm::Callbacks, stat, timeoutUs);
}

uint32_t sceUmdCancelWaitDriveStat() {
    for (SceUID threadId : umdWaitingThreads) {
        CoreTiming::CancelEvent(umdStatTimeoutEvent, static_cast<uint32_t>(threadId));
        if (WaitsForUmd(threadId))
            __KernelResumeThreadFromWait(threadId, kErrorWaitCancelled);
    }
    umdWaitingThreads.clear();
    return 0;
}

// The guest must set the first word of the structure to its size, 8. The second word is written
// only after that check.
uint32_t sceUmdGetDiscInfo(uint32_t infoAddr) {
    if (!IsValidGuestRange(infoAddr, 8) || ReadGuestU32(infoAddr) != 8)
        return kErrorUmdInvalidArgument;
    WriteGuestU32(0x10, infoAddr + 4);
    return 0;
}

// Only a callback object can be notified; any other live object would be notified in vain.
uint32_t sceUmdRegisterUMDCallBack(int cbId) {
    uint32_t error = 0;
    if (!kernelObjects.IsValid(cbId) || !kernelObjects.Get<Callback>(cbId, error))
        return kErrorUmdInvalidArgument;
    driveCallbackId = cbId;
    return 0;
}

// Only the currently registered id can be removed. Programs with a compiled SDK version below
// 0x03000001 get the id back, later ones 0.
int sceUmdUnRegisterUMDCallBack(int cbId) {
    if (driveCallbackId == 0 || cbId != driveCallbackId)
        return static_cast<int>(kErrorUmdInvalidArgument);
    driveCallbackId = 0;
    return sceKernelGetCompiledSdkVersion() < 0x03000001 ? cbId : 0;
}

uint32_t sceUmdReplaceProhibit() {
    umdReplacePermitted = false;
    return 0;
}

uint32_t sceUmdReplacePermit() {
    umdReplacePermitted = true;
    return 0;
}

const HLETableEntry kSceUmdUserTable[] = {
    {0xC6183D47, WrapHle<&sceUmdActivate>, "sceUmdActivate", 'i', "is", 0, 0},
    {0x6B4A146C, WrapHle<&sceUmdGetDriveStat>, "sceUmdGetDriveStat", 'x', "", 0, 0},
    {0x46EBB729, WrapHle<&sceUmdCheckMedium>, "sceUmdCheckMedium", 'i', "", 0, 0},
    {0xE83742BA, WrapHle<&sceUmdDeactivate>, "sceUmdDeactivate", 'i', "is", 0, 0},
    {0x8EF08FCE, WrapHle<&sceUmdWaitDriveStat>, "sceUmdWaitDriveStat", 'i', "x", 0, 0},
    {0x56202973, WrapHle<&sceUmdWaitDriveStatWithTimer>, "sceUmdWaitDriveStatWithTimer", 'i', "xi", 0, 0},
    {0x4A9E5E29, WrapHle<&sceUmdWaitDriveStatCB>, "sceUmdWaitDriveStatCB", 'i', "xi", 0, 0},
    {0x6AF9B50A, WrapHle<&sceUmdCancelWaitDriveStat>, "sceUmdCancelWaitDriveStat", 'x', "", 0, 0},
    {0x20628E6F, WrapHle<&sceUmdGetErrorStat>, "sceUmdGetErrorStat", 'x', "", 0, 0},
    {0x340B7686, WrapHle<&sceUmdGetDiscInfo>, "sceUmdGetDiscInfo", 'x', "x", 0, 0},
    {0xAEE7404D, WrapHle<&sceUmdRegisterUMDCallBack>, "sceUmdRegisterUMDCallBack", 'x', "i", 0, 0},
    {0xBD2BDE07, WrapHle<&sceUmdUnRegisterUMDCallBack>, "sceUmdUnRegisterUMDCallBack", 'i', "i", 0, 0},
    {0x87533940, WrapHle<&sceUmdReplaceProhibit>, "sceUmdReplaceProhibit", 'x', "", 0, 0},
    {0xCBE9F02A, WrapHle<&sceUmdReplacePermit>, "sceUmdReplacePermit", 'x', "", 0, 0},
    {0x14C6C45C, nullptr, "sceUmdUnuseUMDInMsUsbWlan", '?', "", 0, 0},
    {0xB103FA38, nullptr, "sceUmdUseUMDInMsUsbWlan", '?', "", 0, 0},
};

}  // namespace

// Resets the state as well, since these variables outlive a single run. The event types are
// registered before the last call, which hands the timeout event to the kernel.
void __UmdStartup() {
    umdStatTimeoutEvent = CoreTiming::AddEventType("UmdTimeout", UmdStatTimeout);
    umdStatChangeEvent = CoreTiming::AddEventType("UmdChange", UmdStatChange);
    umdActivated = true;
    umdErrorStat = 0;
    umdReplacePermitted = false;
    driveCallbackId = 0;
    umdWaitingThreads.clear();
    umdPausedWaits.clear();
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Umd, UmdBeginCallback, __UmdEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Umd, umdStatTimeoutEvent, true);
}

uint32_t __UmdDriveStatus() {
    return DriveStatus();
}

// One routine for both directions, so the order of the transfers is the format. The flags travel
// as bytes and are turned back into bools afterwards. Without the section, the current values
// stay.
void __UmdSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceUmd", 1);
    if (!section)
        return;
    uint8_t flags[2] = {static_cast<uint8_t>(umdActivated ? 1 : 0), static_cast<uint8_t>(umdReplacePermitted ? 1 : 0)};
    p.Transfer(flags, sizeof(flags));
    umdActivated = flags[0] != 0;
    umdReplacePermitted = flags[1] != 0;
    p.Transfer(&umdErrorStat, sizeof(umdErrorStat));
    p.Transfer(&driveCallbackId, sizeof(driveCallbackId));
    p.TransferIdVector(umdWaitingThreads);
    p.TransferDeadlineMap(umdPausedWaits);
}

void RegisterHleTable_sceUmdUser() {
    RegisterModuleTable("sceUmdUser", sizeof(kSceUmdUserTable) / sizeof(kSceUmdUserTable[0]), kSceUmdUserTable);
}
