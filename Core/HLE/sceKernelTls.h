#pragma once

// Thread-local storage pools: equal slots in user memory, one per asking thread, waited for
// when all are taken.

#include <cstdint>
#include <vector>

#include "Core/HLE/sceKernel.h"

constexpr uint32_t kErrorUnknownTlsplId = 0x800201D0;
constexpr uint32_t kErrorTlsplOutOfIndexes = 0x800201D1;
constexpr uint32_t kErrorTlsplInUse = 0x800201D2;

struct TlsplStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t index;
    int32_t blockSize;
    int32_t totalBlocks;
    int32_t freeBlocks;
    int32_t numWaitThreads;
};
static_assert(sizeof(TlsplStatus) == 60);

class TLS : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeTls;
    static constexpr uint32_t kMissingError = kErrorUnknownTlsplId;

    const char *KindName() const override { return "TLS"; }
    const char *ObjectName() const override { return status.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    uint32_t AlignedSize() const {
        return (static_cast<uint32_t>(status.blockSize) + alignment - 1) & ~(alignment - 1);
    }
    uint32_t SlotAddress(uint32_t slot) const { return address + slot * AlignedSize(); }
    // Gives the thread's slot to the first live waiter, or frees it.
    int ReleaseThreadSlot(SceUID threadId);
    // Drops ids that left the wait; priority order with attr 0x100.
    void SortWaiters();

    TlsplStatus status{};
    uint32_t address = 0;
    uint32_t alignment = 4;
    std::vector<SceUID> waitingThreads;
    uint32_t next = 0;
    std::vector<SceUID> usage;
};

// A row of "Kernel_Library".
uint32_t sceKernelGetTlsAddr(int uid);

// After a state load: the index flags and the thread-to-pool pairs, rebuilt from the pools
// (no section holds them). Pairs naming deleted pools are not kept; thread end skipped them anyway.
void __KernelTlsplRestoreGlobals();
