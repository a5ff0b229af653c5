/*
 * Keeps guest-visible microsecond counters and calls a guest function as an interrupt handler when
 * one of them reaches its schedule. VTimer::Arm turns a counter value into a CoreTiming event.
 * When that event fires, VTimerFired queues the timer's uid and raises the interrupt; the
 * interrupt slot's Run then sets up the guest call for the uid at the front of the queue, and
 * AfterHandler rearms the timer or drops its handler by the guest's return value. The queue, the
 * uid in the handler and the event type are shared between timers, so __KernelVTimerStartup has to
 * run before a timer is armed.
 */
#include "Core/HLE/sceKernelVTimer.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorNoName = 0x80020001;
// Answer of the start, stop, set-handler and cancel-handler calls while RefuseInHandler holds for
// the uid.
constexpr uint32_t kErrorVTimerBusy = 0x800201BF;
// The wide calls hand their 64-bit value back directly, so they report an error as all ones in
// place of a code.
constexpr uint64_t kAllOnes = ~0ull;
constexpr int kVTimerLine = 16;
// Used twice in Arm: as the smallest schedule and as the shortest delay of an event.
constexpr uint64_t kMinDelayUs = 250;
// The top 16 bytes hold the two 64-bit values whose addresses the handler receives; the 32 bytes
// below them, from the lowered stack pointer up, are left free.
constexpr uint32_t kHandlerFrame = 48;

// Uids in the order their events fired. An entry stays at the front while its handler runs, and
// AfterHandler takes it off.
std::deque<SceUID> triggeredVTimers;
SceUID vtimerInHandler = 0;
// Event type from CoreTiming, -1 until startup registers it.
int vtimerEvent = -1;

// The lookup's own error code is dropped, since the callers answer with kMissingError or all ones.
VTimer *Find(int uid) {
    uint32_t error = 0;
    return kernelObjects.Get<VTimer>(uid, error);
}

// Looks up without the lookup's warning: a fired or queued timer may be gone.
VTimer *FindQuiet(SceUID uid) {
    KernelObjectBase *object = kernelObjects.GetAny(uid);
    // GetAny takes no type, so the kind has to be tested before the cast.
    return object && object->UidType() == VTimer::kUidType ? static_cast<VTimer *>(object) : nullptr;
}

// The event carries the uid and not a pointer, because the timer can be deleted between queueing
// and firing. The uid must be queued before the interrupt is raised, as Run takes its work from
// the queue.
void VTimerFired(uint64_t userdata, int) {
    const SceUID uid = static_cast<SceUID>(userdata);
    if (!FindQuiet(uid))
        return;
    triggeredVTimers.push_back(uid);
    __RaiseInterrupt(0, kVTimerLine, -1);
}

// Wraps one guest handler call: Run prepares registers and stack, AfterHandler reads the result
// and undoes the stack change.
class VTimerInterruptSlot : public InterruptSlot {
public:
    VTimerInterruptSlot() : InterruptSlot(kVTimerLine) {}

    bool Run(const QueuedInterrupt &) override {
        // A deleted timer's entry is dropped, so it never blocks the timers queued behind it.
        while (!triggeredVTimers.empty() && !FindQuiet(triggeredVTimers.front()))
            triggeredVTimers.pop_front();
        if (triggeredVTimers.empty())
            return false;
        const SceUID uid = triggeredVTimers.front();
        VTimer *timer = FindQuiet(uid);
        // Register 29 is the MIPS stack pointer. The old value is kept because the two 64-bit
        // values are addressed down from it.
        const uint32_t sp = CurrentCpuState->r[29];
        CurrentCpuState->r[29] = sp - kHandlerFrame;
        WriteGuestU64(timer->nt.schedule, sp - 16);
        WriteGuestU64(timer->Time(), sp - 8);
        CurrentCpuState->pc = timer->nt.handlerAddr;
        // Registers 4 to 7 carry the first four arguments: the uid, the address of the schedule,
        // the address of the counter value and the guest's common word.
        CurrentCpuState->r[4] = static_cast<uint32_t>(uid);
        CurrentCpuState->r[5] = sp - 16;
        CurrentCpuState->r[6] = sp - 8;
        CurrentCpuState->r[7] = timer->nt.commonAddr;
        vtimerInHandler = uid;
        return true;
    }

    // Gives back the frame that Run reserved and acts on the handler's return value in register 2:
    // 0 ends the schedule, anything else is the number of microseconds to the next call.
    void AfterHandler(const QueuedInterrupt &) override {
        const uint32_t result = CurrentCpuState->r[2];
        CurrentCpuState->r[29] += kHandlerFrame;
        if (triggeredVTimers.empty())
            return;
        const SceUID uid = triggeredVTimers.front();
        triggeredVTimers.pop_front();
        vtimerInHandler = 0;
        VTimer *timer = FindQuiet(uid);
        if (!timer)
            return;
        if (result == 0) {
            CoreTiming::CancelEvent(vtimerEvent, static_cast<uint32_t>(uid));
            // With no handler address Arm stores a schedule but queues no event, so the timer
            // keeps counting silently until a handler is set.
            timer->nt.handlerAddr = 0;
        } else {
            // The step counts from the old schedule and not from now, so a late call does not
            // shift the ones after it: schedule 1000000 with result 16667 gives 1016667.
            timer->Arm(timer->nt.schedule + result);
        }
    }
};

// The calls refused for the timer whose handler runs (and for uid 0 while none runs).
bool RefuseInHandler(int uid) {
    return uid == vtimerInHandler;
}

}  // namespace

// While running, the value is what had been counted before the last start plus the time since.
// With current 500, base 10000 and a clock of 10300 it is 800; once stopped it is current alone.
uint64_t VTimer::Time() const {
    return nt.current + (nt.active ? CoreTiming::ElapsedMicros() - nt.base : 0);
}

void VTimer::Arm(uint64_t s) {
    // The old event goes first, so rearming does not leave two events for one uid.
    CoreTiming::CancelEvent(vtimerEvent, static_cast<uint32_t>(uid));
    // Stored before the early return, so a schedule given to a stopped timer is still there when
    // sceKernelStartVTimer arms it.
    nt.schedule = s;
    if (nt.active != 1 || nt.handlerAddr == 0)
        return;
    const uint64_t now = CoreTiming::ElapsedMicros();
    // The clock time at which the counter reaches s. With base 10000, current 500 and s 2000 it is
    // 11500, so at 10300 the wait is 1200 us. The unsigned subtraction may wrap; adding s brings
    // it back when the result is positive.
    const uint64_t target = nt.base - nt.current + std::max(s, kMinDelayUs);
    const uint64_t mhz = static_cast<uint64_t>(CoreTiming::GetCpuMHz());
    // Compared as signed because a counter set far ahead puts the target below zero: base 100,
    // current 5000 and s 250 give -4650, which unsigned would look like a huge wait. Such a target
    // gets the minimum delay. Microseconds times MHz are cycles: 250 us at 222 MHz are 55500.
    if (static_cast<int64_t>(target) < static_cast<int64_t>(now + kMinDelayUs))
        CoreTiming::QueueEvent(static_cast<int64_t>(kMinDelayUs * mhz), vtimerEvent, static_cast<uint32_t>(uid));
    else
        CoreTiming::QueueEvent(static_cast<int64_t>((target - now) * mhz), vtimerEvent, static_cast<uint32_t>(uid));
}

uint64_t VTimer::SetCurrent(uint64_t t) {
    const uint64_t previous = Time();
    // Takes off the time since the start, so that Time() yields t right now: 300 us after the
    // start, t = 1000 stores 700. A t below the elapsed time wraps and comes out right again in
    // the sum.
    nt.current = t - (nt.active ? CoreTiming::ElapsedMicros() - nt.base : 0);
    // The schedule is the same counter value, but the clock time at which it is reached has moved.
    Arm(nt.schedule);
    return previous;
}

void VTimer::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("VTimer", 1, 2);
    if (!section)
        return;
    p.Transfer(&nt, sizeof(nt));
    // Version 1 carries one more 32-bit word after the record. It is read and discarded to keep
    // the stream in step.
    if (section.Version() == 1) {
        uint32_t dropped = 0;
        p.Transfer(&dropped, sizeof(dropped));
    }
}

// Empties the queue and the in-handler uid, and registers the interrupt slot and the event type
// that Arm and VTimerFired rely on.
void __KernelVTimerStartup() {
    triggeredVTimers.clear();
    __InstallIntrHandler(kVTimerLine, new VTimerInterruptSlot());
    vtimerEvent = CoreTiming::AddEventType("VTimer", VTimerFired);
    vtimerInHandler = 0;
}

uint32_t sceKernelCreateVTimer(const char *name, uint32_t optionsAddress) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVTimer(): invalid name", kErrorNoName);
        CompatReport::SendMessage("%08x=sceKernelCreateVTimer(): invalid name", kErrorNoName);
        return kErrorNoName;
    }
    VTimer *timer = new VTimer();
    const SceUID uid = kernelObjects.Create(timer);
    // Uid 0 means the object was not registered, so it still belongs to this function.
    if (uid == 0) {
        delete timer;
        return 0;
    }
    timer->nt.size = sizeof(VTimerStatus);
    // Names are cut to 31 characters, which leaves the last byte of the field for the terminator.
    strncpy(timer->nt.name, name, 31);
    timer->nt.name[31] = '\0';
    if (optionsAddress != 0 && IsValidGuestRange(optionsAddress, 4)) {
        // The options' size word is read only to warn about a size above 4; no option is applied.
        const uint32_t optionsSize = ReadGuestU32(optionsAddress);
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateVTimer(%s) unsupported options parameter, size = %d", timer->nt.name,
                     optionsSize);
            CompatReport::SendMessage("sceKernelCreateVTimer(%s) unsupported options parameter, size = %d",
                                      timer->nt.name, optionsSize);
        }
    }
    return static_cast<uint32_t>(uid);
}

uint32_t sceKernelDeleteVTimer(int uid) {
    if (!Find(uid)) {
        WARN_LOG(Kernel, "%08x=sceKernelDeleteVTimer(%08x)", VTimer::kMissingError, uid);
        return VTimer::kMissingError;
    }
    auto it = std::find(triggeredVTimers.begin(), triggeredVTimers.end(), uid);
    if (it != triggeredVTimers.end())
        triggeredVTimers.erase(it);
    return kernelObjects.Destroy<VTimer>(uid);
}

uint32_t sceKernelStartVTimer(int uid) {
    ChargeCycles(12200);
    if (RefuseInHandler(uid)) {
        WARN_LOG(Kernel, "sceKernelStartVTimer(%08x): invalid vtimer", uid);
        return kErrorVTimerBusy;
    }
    VTimer *timer = Find(uid);
    if (!timer)
        return VTimer::kMissingError;
    // Starting a running timer changes nothing and returns 1, while a real start returns 0.
    // sceKernelStopVTimer answers the other way round: 1 when it stopped the timer, 0 when it was
    // not running.
    if (timer->nt.active)
        return 1;
    timer->nt.active = 1;
    // current is left alone, so a restarted timer goes on from the value it had when it stopped.
    timer->nt.base = CoreTiming::ElapsedMicros();
    if (timer->nt.handlerAddr != 0)
        timer->Arm(timer->nt.schedule);
    return 0;
}

uint32_t sceKernelStopVTimer(int uid) {
    if (RefuseInHandler(uid)) {
        WARN_LOG(Kernel, "sceKernelStopVTimer(%08x): invalid vtimer", uid);
        return kErrorVTimerBusy;
    }
    VTimer *timer = Find(uid);
    if (!timer)
        return VTimer::kMissingError;
    if (!timer->nt.active)
        return 0;
    // The running time has to be folded into current before base is cleared, or it would be lost.
    timer->nt.current += CoreTiming::ElapsedMicros() - timer->nt.base;
    timer->nt.active = 0;
    timer->nt.base = 0;
    return 1;
}

uint32_t sceKernelGetVTimerBase(int uid, uint32_t address) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelGetVTimerBase(%08x, %08x)", VTimer::kMissingError, uid, address);
        return VTimer::kMissingError;
    }
    // An address outside guest memory skips the write, and the call still reports success.
    if (IsValidGuestRange(address, 8))
        WriteGuestU64(timer->nt.base, address);
    return 0;
}

uint64_t sceKernelGetVTimerBaseWide(int uid) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelGetVTimerBaseWide(%08x)", VTimer::kMissingError, uid);
        return kAllOnes;
    }
    return timer->nt.base;
}

uint32_t sceKernelGetVTimerTime(int uid, uint32_t address) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelGetVTimerTime(%08x, %08x)", VTimer::kMissingError, uid, address);
        return VTimer::kMissingError;
    }
    if (IsValidGuestRange(address, 8))
        WriteGuestU64(timer->Time(), address);
    return 0;
}

uint64_t sceKernelGetVTimerTimeWide(int uid) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelGetVTimerTimeWide(%08x)", VTimer::kMissingError, uid);
        return kAllOnes;
    }
    return timer->Time();
}

uint32_t sceKernelSetVTimerTime(int uid, uint32_t address) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelSetVTimerTime(%08x, %08x)", VTimer::kMissingError, uid, address);
        return VTimer::kMissingError;
    }
    if (IsValidGuestRange(address, 8)) {
        const uint64_t t = ReadGuestU64(address);
        // The same guest word pair is input and output: the new time is read first, then replaced
        // by the previous one.
        WriteGuestU64(timer->SetCurrent(t), address);
    }
    return 0;
}

uint64_t sceKernelSetVTimerTimeWide(int uid, uint64_t t) {
    if (__InInterruptContext()) {
        WARN_LOG(Kernel, "sceKernelSetVTimerTimeWide(%08x, %llu): in interrupt", uid,
                 static_cast<unsigned long long>(t));
        return kAllOnes;
    }
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelSetVTimerTimeWide(%08x, %llu)", VTimer::kMissingError, uid,
                 static_cast<unsigned long long>(t));
        return kAllOnes;
    }
    return timer->SetCurrent(t);
}

namespace {

// A handler of 0 removes the handler: the given schedule and common word are ignored and the old
// ones stay. Arm then cancels the event and, finding no handler, queues no new one.
void SetHandler(VTimer *timer, uint64_t s, uint32_t handler, uint32_t common) {
    timer->nt.handlerAddr = handler;
    if (handler != 0)
        timer->nt.commonAddr = common;
    else
        s = timer->nt.schedule;
    timer->Arm(s);
}

}  // namespace

uint32_t sceKernelSetVTimerHandler(int uid, uint32_t scheduleAddress, uint32_t handler, uint32_t common) {
    ChargeCycles(900);
    if (RefuseInHandler(uid)) {
        WARN_LOG(Kernel, "sceKernelSetVTimerHandler(%08x, %08x, %08x, %08x): invalid vtimer", uid, scheduleAddress,
                 handler, common);
        return kErrorVTimerBusy;
    }
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelSetVTimerHandler(%08x, %08x, %08x, %08x)", VTimer::kMissingError, uid,
                 scheduleAddress, handler, common);
        return VTimer::kMissingError;
    }
    // Charged only once the timer is found; the wide variant has no such second charge.
    ChargeCycles(2000);
    SetHandler(timer, ReadGuestU64(scheduleAddress), handler, common);
    return 0;
}

uint32_t sceKernelSetVTimerHandlerWide(int uid, uint64_t schedule, uint32_t handler, uint32_t common) {
    ChargeCycles(900);
    if (RefuseInHandler(uid)) {
        WARN_LOG(Kernel, "sceKernelSetVTimerHandlerWide(%08x, %llu, %08x, %08x): invalid vtimer", uid,
                 static_cast<unsigned long long>(schedule), handler, common);
        return kErrorVTimerBusy;
    }
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelSetVTimerHandlerWide(%08x, %llu, %08x, %08x)", VTimer::kMissingError, uid,
                 static_cast<unsigned long long>(schedule), handler, common);
        return VTimer::kMissingError;
    }
    SetHandler(timer, schedule, handler, common);
    return 0;
}

uint32_t sceKernelCancelVTimerHandler(int uid) {
    if (RefuseInHandler(uid)) {
        WARN_LOG(Kernel, "sceKernelCancelVTimerHandler(%08x): invalid vtimer", uid);
        return kErrorVTimerBusy;
    }
    VTimer *timer = Find(uid);
    if (!timer)
        return VTimer::kMissingError;
    CoreTiming::CancelEvent(vtimerEvent, static_cast<uint32_t>(uid));
    timer->nt.handlerAddr = 0;
    return 0;
}

uint32_t sceKernelReferVTimerStatus(int uid, uint32_t statusAddress) {
    VTimer *timer = Find(uid);
    if (!timer) {
        WARN_LOG(Kernel, "%08x=sceKernelReferVTimerStatus(%08x, %08x)", VTimer::kMissingError, uid, statusAddress);
        return VTimer::kMissingError;
    }
    if (!IsValidGuestRange(statusAddress, 4))
        return 0;
    VTimerStatus copy = timer->nt;
    // The stored field stops at the last start, so the live counter value replaces it in the copy.
    copy.current = timer->Time();
    // The caller's first word limits the copy, up to the full 72 bytes. A size of 40 yields the
    // size, name and active fields, and 0 writes nothing. The copy also overwrites that word with
    // the record's own size.
    const uint32_t n = std::min<uint32_t>(ReadGuestU32(statusAddress), sizeof(VTimerStatus));
    if (n == 0)
        return 0;
    if (uint8_t *to = GetPointerRange(statusAddress, n)) {
        memcpy(to, &copy, n);
        CheckMemoryWatches(statusAddress, true, n, CurrentCpuState->pc);
    }
    return 0;
}

void _sceKernelReturnFromTimerHandler() {
    ERROR_LOG(Kernel, "_sceKernelReturnFromTimerHandler - should not be called!");
    CompatReport::SendMessage("_sceKernelReturnFromTimerHandler - should not be called!");
}
