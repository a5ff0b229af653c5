#pragma once

// Event flags: 32-bit patterns that threads wait on.

#include <cstdint>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"

constexpr uint32_t kErrorUnknownEventFlagId = 0x8002019A;

// The guest-visible status record.
struct EventFlagStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    uint32_t initPattern;
    uint32_t currentPattern;
    int32_t numWaitThreads;
};
static_assert(sizeof(EventFlagStatus) == 52);

// One waiter, kept raw in save states.
struct EventFlagWaiter {
    SceUID threadId;
    uint32_t bits;
    uint32_t mode;
    uint32_t outAddr;
    // Absolute deadline in cycles while the wait is paused for a callback (0: none).
    uint64_t pausedTimeout;
};
static_assert(sizeof(EventFlagWaiter) == 24);

class EventFlag : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeEventFlag;
    static constexpr uint32_t kMissingError = kErrorUnknownEventFlagId;
    // Several threads may wait at once.
    static constexpr uint32_t kAttrMultipleWaiters = 0x200;

    const char *KindName() const override { return "EventFlag"; }
    const char *ObjectName() const override { return ns.name; }
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    EventFlagStatus ns{};
    std::vector<EventFlagWaiter> waitingThreads;
    PausedWaitMap<EventFlagWaiter> pausedWaits;
};

void __KernelEventFlagStartup();

int sceKernelCreateEventFlag(const char *, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelClearEventFlag(int, uint32_t);
uint32_t sceKernelDeleteEventFlag(int);
uint32_t sceKernelSetEventFlag(int, uint32_t);
int sceKernelWaitEventFlag(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelWaitEventFlagCB(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelPollEventFlag(int, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelCancelEventFlag(int, uint32_t, uint32_t);
uint32_t sceKernelReferEventFlagStatus(int, uint32_t);
