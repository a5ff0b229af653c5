#pragma once

// Fixed-size pools (equal blocks, next fit) and variable-size pools (first fit over a free ring
// kept in guest memory), both waitable by guest threads.

#include <cstdint>
#include <vector>

#include "Core/HLE/VplHeader.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/Util/BlockAllocator.h"

constexpr uint32_t kErrorPoolNoMemory = 0x80020190;
constexpr uint32_t kErrorPoolIllegalAttr = 0x80020191;
constexpr uint32_t kErrorPoolIllegalAddress = 0x800200D3;
constexpr uint32_t kErrorPoolIllegalPartitionAccess = 0x800200D1;
constexpr uint32_t kErrorPoolIllegalMemBlock = 0x800201B6;
constexpr uint32_t kErrorPoolIllegalMemSize = 0x800201B7;
constexpr uint32_t kErrorUnknownVplId = 0x8002019C;
constexpr uint32_t kErrorUnknownFplId = 0x8002019D;

// One waiter of either pool kind.
struct PoolWaitingThread {
    SceUID threadId;
    uint32_t resultAddress;
    uint64_t pausedTimeout;
};
static_assert(sizeof(PoolWaitingThread) == 16);

struct FplStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t blockSize;
    int32_t numBlocks;
    int32_t freeBlocks;
    int32_t numWaitThreads;
};
static_assert(sizeof(FplStatus) == 56);

class FPL : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeFpl;
    static constexpr uint32_t kMissingError = kErrorUnknownFplId;

    const char *KindName() const override { return "FPL"; }
    const char *ObjectName() const override { return status.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    // Block index or -1; next fit from the probe counter.
    int AllocateBlock();
    // Drops records of threads that left the wait; priority order with attr 0x100.
    void SortWaiters();

    FplStatus status{};
    std::vector<uint8_t> blocks;
    uint32_t address = 0;
    int32_t alignedSize = 0;
    uint32_t nextBlock = 0;
    std::vector<PoolWaitingThread> waitingThreads;
    PausedWaitMap<PoolWaitingThread> pausedWaits;
};

struct VplStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t poolSize;
    int32_t freeSize;
    int32_t numWaitThreads;
};
static_assert(sizeof(VplStatus) == 52);

class VPL : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeVpl;
    static constexpr uint32_t kMissingError = kErrorUnknownVplId;

    VPL() : alloc(8) {}
    ~VPL() override { alloc.ReleaseAllBlocks(); }
    const char *KindName() const override { return "VPL"; }
    const char *ObjectName() const override { return status.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    bool IsFifo() const { return (status.attr & 0x300) == 0; }
    bool HasHeader() const;
    VplHeader Header() const { return VplHeader(header, static_cast<uint32_t>(status.poolSize) + 32); }
    // Guest address or 0xFFFFFFFF, by the header or the fallback allocator.
    uint32_t Allocate(uint32_t size);
    bool Free(uint32_t address);
    void SortWaiters();
    // Every live waiter resumes with result; true when one did.
    bool WakeAllWaiters(uint32_t result);

    VplStatus status{};
    uint32_t address = 0;
    std::vector<PoolWaitingThread> waitingThreads;
    PausedWaitMap<PoolWaitingThread> pausedWaits;
    BlockAllocator alloc;
    uint32_t header = 0;
};
