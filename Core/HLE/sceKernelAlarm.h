#pragma once

// Alarms: guest handlers called once after a delay, as interrupt 15. A handler's positive
// result runs it again that many microseconds later.

#include <cstdint>

#include "Core/HLE/sceKernel.h"

struct AlarmStatus {
    uint32_t size;
    uint32_t padding;
    uint64_t schedule;  // CoreTiming::ElapsedMicros when due
    uint32_t handlerAddr;
    uint32_t commonAddr;
};
static_assert(sizeof(AlarmStatus) == 24);

class Alarm : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeAlarm;
    static constexpr uint32_t kMissingError = 0x8002019F;

    const char *KindName() const override { return "Alarm"; }
    const char *ObjectName() const override { return "[Alarm]"; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    AlarmStatus alm{};
};

SceUID __KernelScheduleAlarm(uint64_t delayUs, uint32_t handler, uint32_t common);

int sceKernelSetAlarm(uint32_t delayUs, uint32_t handler, uint32_t common);
int sceKernelSetSysClockAlarm(uint32_t delayAddress, uint32_t handler, uint32_t common);
int sceKernelCancelAlarm(int uid);
int sceKernelReferAlarmStatus(int uid, uint32_t statusAddress);
