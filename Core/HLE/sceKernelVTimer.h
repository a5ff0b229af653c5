#pragma once

// Virtual timers: 64-bit microsecond counters that run while started, with an optional handler
// that runs as interrupt 16 when the counter reaches its schedule.

#include <cstdint>

#include "Core/HLE/sceKernel.h"

struct VTimerStatus {
    uint32_t size;
    char name[32];
    int32_t active;
    uint64_t base;     // CoreTiming::ElapsedMicros at the last start; 0 while stopped
    uint64_t current;  // counter value before the last start
    uint64_t schedule;
    uint32_t handlerAddr;
    uint32_t commonAddr;
};
static_assert(sizeof(VTimerStatus) == 72);

class VTimer : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeVTimer;
    static constexpr uint32_t kMissingError = 0x800201BE;

    const char *KindName() const override { return "VTimer"; }
    const char *ObjectName() const override { return nt.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    uint64_t Time() const;
    // Cancels the pending event and queues it for the counter value s when running with a handler.
    void Arm(uint64_t s);
    uint64_t SetCurrent(uint64_t t);

    VTimerStatus nt{};
};

uint32_t sceKernelCreateVTimer(const char *name, uint32_t optionsAddress);
uint32_t sceKernelDeleteVTimer(int uid);
uint32_t sceKernelStartVTimer(int uid);
uint32_t sceKernelStopVTimer(int uid);
uint32_t sceKernelCancelVTimerHandler(int uid);
uint32_t sceKernelGetVTimerBase(int uid, uint32_t address);
uint64_t sceKernelGetVTimerBaseWide(int uid);
uint32_t sceKernelGetVTimerTime(int uid, uint32_t address);
uint64_t sceKernelGetVTimerTimeWide(int uid);
uint32_t sceKernelReferVTimerStatus(int uid, uint32_t statusAddress);
uint32_t sceKernelSetVTimerTime(int uid, uint32_t address);
uint64_t sceKernelSetVTimerTimeWide(int uid, uint64_t t);
uint32_t sceKernelSetVTimerHandler(int uid, uint32_t scheduleAddress, uint32_t handler, uint32_t common);
uint32_t sceKernelSetVTimerHandlerWide(int uid, uint64_t schedule, uint32_t handler, uint32_t common);
void _sceKernelReturnFromTimerHandler();
