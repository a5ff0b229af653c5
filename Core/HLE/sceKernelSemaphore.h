/*
 * Declares the kernel object that backs a guest semaphore, the status record inside it and the
 * calls that reach it by id. The object keeps the guest's counts next to the host-side list of
 * waiting threads.
 */
#pragma once

// Semaphores.

#include <cstdint>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"

constexpr uint32_t kErrorUnknownSemaId = 0x80020199;

// The guest-visible status record.
struct SemaphoreStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t initCount;
    int32_t currentCount;
    int32_t maxCount;
    int32_t numWaitThreads;
};
// 4 + 32 + 4 + 4 × 4 = 56 bytes with no padding; another size would shift the fields the guest
// reads.
static_assert(sizeof(SemaphoreStatus) == 56);

class Semaphore : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeSemaphore;
    static constexpr uint32_t kMissingError = kErrorUnknownSemaId;
    // Waiters are woken in priority order instead of list order.
    static constexpr uint32_t kAttrPriority = 0x100;

    const char *KindName() const override { return "Semaphore"; }
    // Points into this object, so the text is gone once the semaphore is destroyed.
    const char *ObjectName() const override { return ns.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    SemaphoreStatus ns{};
    std::vector<SceUID> waitingThreads;
    PausedWaitMap<uint64_t> pausedWaits;
};

void __KernelSemaStartup();

int sceKernelCancelSema(int, int, uint32_t);
int sceKernelCreateSema(const char *, uint32_t, int, int, uint32_t);
int sceKernelDeleteSema(int);
int sceKernelPollSema(int, int);
int sceKernelReferSemaStatus(int, uint32_t);
int sceKernelSignalSema(int, int);
int sceKernelWaitSema(int, int, uint32_t);
int sceKernelWaitSemaCB(int, int, uint32_t);
