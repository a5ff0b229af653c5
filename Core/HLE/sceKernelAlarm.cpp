/*
 * Runs guest alarm handlers through the timing queue and an interrupt line. __KernelScheduleAlarm
 * creates the Alarm object and queues a timing event that carries its uid; when it is due,
 * AlarmFired appends the uid to triggeredAlarms and raises the interrupt. AlarmInterruptSlot then
 * points the CPU at the handler in Run and reads the handler's result in AfterHandler, which
 * queues the alarm again or deletes it. Uids, not pointers, travel along this path, so each stage
 * looks the alarm up again and copes with one cancelled in between.
 */
#include "Core/HLE/sceKernelAlarm.h"

#include <deque>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorIllegalAddress = 0x800200D3;
constexpr int kAlarmLine = 15;

// Alarms that are due but whose handler has not finished, oldest first. Run leaves the uid at the
// front and AfterHandler removes it, so both work on the same alarm.
std::deque<SceUID> triggeredAlarms;
int alarmEvent = -1;

// Turns microseconds into CPU cycles: at 222 MHz a delay of 1000 becomes 222000 cycles.
void QueueAlarmEvent(SceUID uid, uint64_t delayUs) {
    CoreTiming::QueueEvent(static_cast<int64_t>(delayUs * static_cast<uint64_t>(CoreTiming::GetCpuMHz())), alarmEvent,
                           static_cast<uint32_t>(uid));
}

void AlarmFired(uint64_t userdata, int) {
    const SceUID uid = static_cast<SceUID>(userdata);
    // Checked through GetAny rather than Get, so an event for a uid that is no longer an alarm
    // ends without a Warning.
    if (!kernelObjects.IsValid(uid) || !kernelObjects.GetAny(uid) ||
        kernelObjects.GetAny(uid)->UidType() != Alarm::kUidType)
        return;
    triggeredAlarms.push_back(uid);
    __RaiseInterrupt(0, kAlarmLine, -1);
}

class AlarmInterruptSlot : public InterruptSlot {
public:
    AlarmInterruptSlot() : InterruptSlot(kAlarmLine) {}

    bool Run(const QueuedInterrupt &) override {
        if (triggeredAlarms.empty())
            return false;
        const SceUID uid = triggeredAlarms.front();
        uint32_t error = 0;
        Alarm *alarm = kernelObjects.Get<Alarm>(uid, error);
        if (!alarm) {
            WARN_LOG(Kernel, "Ignoring deleted alarm %08x", uid);
            // The dead uid has to go here: with false returned no handler is entered for it, and
            // it would otherwise block the front of the queue.
            triggeredAlarms.pop_front();
            return false;
        }
        // Register 4 is the first argument in the MIPS calling convention, so the handler receives
        // the common value given when the alarm was set.
        CurrentCpuState->pc = alarm->alm.handlerAddr;
        CurrentCpuState->r[4] = alarm->alm.commonAddr;
        DEBUG_LOG(Kernel, "Entering alarm %08x handler: %08x", uid, alarm->alm.handlerAddr);
        return true;
    }

    void AfterHandler(const QueuedInterrupt &) override {
        // Register 2 holds a MIPS function's return value. A result of 500 runs the handler again
        // in 500 microseconds; zero or a negative number ends the alarm and deletes it.
        const int result = static_cast<int>(CurrentCpuState->r[2]);
        if (triggeredAlarms.empty())
            return;
        const SceUID uid = triggeredAlarms.front();
        triggeredAlarms.pop_front();
        uint32_t error = 0;
        Alarm *alarm = kernelObjects.Get<Alarm>(uid, error);
        if (result > 0) {
            // A handler that cancelled its own alarm leaves nothing to reschedule.
            if (!alarm)
                return;
            // The new due time counts from the end of the handler, not from the previous due time,
            // so the handler's own run time adds to the period.
            alarm->alm.schedule = CoreTiming::ElapsedMicros() + static_cast<uint64_t>(result);
            DEBUG_LOG(Kernel, "Rescheduling alarm %08x for +%dms", uid, result);
            QueueAlarmEvent(uid, static_cast<uint64_t>(result));
            return;
        }
        if (result < 0)
            WARN_LOG(Kernel, "Alarm requested reschedule for negative value %u, ignoring",
                     static_cast<uint32_t>(result));
        DEBUG_LOG(Kernel, "Finished alarm %08x", uid);
        if (alarm)
            kernelObjects.Destroy<Alarm>(uid);
    }
};

}  // namespace

void Alarm::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("Alarm", 1);
    if (!section)
        return;
    // The struct is stored as raw bytes, so a change to the layout of AlarmStatus also changes the
    // saved format.
    p.Transfer(&alm, sizeof(alm));
}

void __KernelAlarmStartup() {
    triggeredAlarms.clear();
    __InstallIntrHandler(kAlarmLine, new AlarmInterruptSlot());
    alarmEvent = CoreTiming::AddEventType("Alarm", AlarmFired);
}

// Returns the new uid, an error code for a bad handler address, or 0 when the object table is
// full; in that last case the table has not taken the object, so it is deleted here.
SceUID __KernelScheduleAlarm(uint64_t delayUs, uint32_t handler, uint32_t common) {
    if (!IsValidGuestAddress(handler))
        return static_cast<SceUID>(kErrorIllegalAddress);
    Alarm *alarm = new Alarm();
    const SceUID uid = kernelObjects.Create(alarm);
    if (uid == 0) {
        delete alarm;
        return 0;
    }
    alarm->alm.size = 20;
    alarm->alm.handlerAddr = handler;
    alarm->alm.commonAddr = common;
    alarm->alm.schedule = CoreTiming::ElapsedMicros() + delayUs;
    QueueAlarmEvent(uid, delayUs);
    return uid;
}

int sceKernelSetAlarm(uint32_t delayUs, uint32_t handler, uint32_t common) {
    return __KernelScheduleAlarm(delayUs, handler, common);
}

int sceKernelSetSysClockAlarm(uint32_t delayAddress, uint32_t handler, uint32_t common) {
    if (!IsValidGuestRange(delayAddress, 8))
        return -1;
    return __KernelScheduleAlarm(ReadGuestU64(delayAddress), handler, common);
}

int sceKernelCancelAlarm(int uid) {
    // The pending event goes first; Destroy then supplies the result, which is the missing-alarm
    // error if the uid names no alarm. An alarm already in triggeredAlarms keeps its entry there,
    // which Run or AfterHandler discards.
    CoreTiming::CancelEvent(alarmEvent, static_cast<uint32_t>(uid));
    return static_cast<int>(kernelObjects.Destroy<Alarm>(uid));
}

int sceKernelReferAlarmStatus(int uid, uint32_t statusAddress) {
    uint32_t error = 0;
    Alarm *alarm = kernelObjects.Get<Alarm>(uid, error);
    if (!alarm) {
        ERROR_LOG(Kernel, "sceKernelReferAlarmStatus(%08x, %08x): invalid alarm", uid, statusAddress);
        return static_cast<int>(error);
    }
    if (!IsValidGuestRange(statusAddress, 4))
        return -1;
    const uint32_t n = ReadGuestU32(statusAddress);
    if (n == 0)
        return 0;
    // The guest layout has no padding; the size word says how much of it the caller has.
    const uint32_t extent = n > 16 ? 20 : (n > 12 ? 16 : (n > 4 ? 12 : 4));
    if (!IsValidGuestRange(statusAddress, extent))
        return -1;
    WriteGuestU32(20, statusAddress);
    if (n > 4)
        WriteGuestU64(alarm->alm.schedule, statusAddress + 4);
    if (n > 12)
        WriteGuestU32(alarm->alm.handlerAddr, statusAddress + 12);
    if (n > 16)
        WriteGuestU32(alarm->alm.commonAddr, statusAddress + 16);
    CheckMemoryWatches(statusAddress, true, extent, CurrentCpuState->pc);
    return 0;
}
