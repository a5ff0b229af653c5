#pragma once

// Guest main RAM as the kernel hands it out: the kernel and user partitions, partition blocks
// as kernel objects, and the module "SysMemUserForUser". Also the kernel-wide globals that the
// memory start-up clears for the SDK-version functions and the thread-local pools.
//
// Emulation thread only; no locks.

#include <cstddef>
#include <cstdint>
#include <map>

#include "Core/HLE/sceKernel.h"

class BlockAllocator;

// A block of a partition, named by a uid. Its block lives exactly as long as the object.
class MemoryPart : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeMemoryPart;
    static constexpr uint32_t kMissingError = 0x800200CB;
    static constexpr int kNameSize = 32;

    // An object without a block, for a save-state load to fill in.
    explicit MemoryPart(BlockAllocator &allocator);
    // Allocates at once as the allocation type says (0 low, 1 high, 2 at addressOrAlignment,
    // 3 low aligned, 4 high aligned); address is 0xFFFFFFFF when that failed.
    MemoryPart(BlockAllocator &allocator, const char *name, uint32_t size, uint32_t type,
               uint32_t addressOrAlignment);
    ~MemoryPart() override;

    const char *KindName() const override { return "MemoryPart"; }
    const char *ObjectName() const override { return name; }
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    BlockAllocator &allocator;
    uint32_t address = 0xFFFFFFFF;
    char name[kNameSize] = {};
};

// Errors of the partition calls.
constexpr uint32_t kErrorNoName = 0x80020001;
constexpr uint32_t kErrorIllegalPartition = 0x800200D2;
constexpr uint32_t kErrorIllegalPartitionAccess = 0x800200D6;
constexpr uint32_t kErrorIllegalMemBlockType = 0x800200D8;
constexpr uint32_t kErrorIllegalMemBlockSize = 0x800200D9;
constexpr uint32_t kErrorIllegalAlignment = 0x800200E4;

// SDK and compiler version of the running program.
extern uint32_t KernelSdkFlags;
extern uint32_t KernelCompiledSdkVersion;
extern uint32_t KernelCompilerVersion;

// At most 16 thread-local pools at a time; each holds one of these indexes.
constexpr int kTlsPoolIndexCount = 16;
extern bool TlsPoolIndexUsed[kTlsPoolIndexCount];
// Thread id -> uid of every pool in which that thread holds a slot.
extern std::multimap<SceUID, SceUID> TlsPoolsByThread;

void __KernelMemoryStartup();
void __KernelMemoryTeardown();
void RegisterHleTable_SysMemUserForUser();

// The guest functions, as the table's wrappers call them. A name is the guest text already
// read (null when its address does not translate).
uint32_t sceKernelMaxFreeMemSize();
uint32_t sceKernelTotalFreeMemSize();
int sceKernelAllocPartitionMemory(int partition, const char *name, int type, uint32_t size, uint32_t address);
int sceKernelFreePartitionMemory(SceUID uid);
uint32_t sceKernelGetBlockHeadAddr(SceUID uid);
uint32_t AllocMemoryBlock(const char *name, uint32_t type, uint32_t size, uint32_t paramsAddress);
uint32_t FreeMemoryBlock(SceUID uid);
uint32_t GetMemoryBlockPtr(SceUID uid, uint32_t resultAddress);

// Seams of the pools that the memory start-up wires into the scheduler and the thread manager.
void __KernelVplTimeout(uint64_t userdata, int cyclesLate);
void __KernelFplTimeout(uint64_t userdata, int cyclesLate);
void __KernelTlsplThreadEnd(SceUID threadId);
void __KernelVplBeginCallback(SceUID threadId, SceUID prevCallbackId);
void __KernelVplEndCallback(SceUID threadId, SceUID prevCallbackId);
void __KernelFplBeginCallback(SceUID threadId, SceUID prevCallbackId);
void __KernelFplEndCallback(SceUID threadId, SceUID prevCallbackId);
// Event type numbers of the pools' timeouts, valid after the memory start-up.
extern int vplWaitTimer;
extern int fplWaitTimer;

// The SDK version the running program recorded, 0 when none.
uint32_t sceKernelGetCompiledSdkVersion();
// The version calls record the version and answer 0, whether they know it or not.
int sceKernelSetCompiledSdkVersion(uint32_t version);
int sceKernelSetCompiledSdkVersion370(uint32_t version);
int sceKernelSetCompiledSdkVersion380_390(uint32_t version);
int sceKernelSetCompiledSdkVersion395(uint32_t version);
int sceKernelSetCompiledSdkVersion401_402(uint32_t version);
int sceKernelSetCompiledSdkVersion500_505(uint32_t version);
int sceKernelSetCompiledSdkVersion507(uint32_t version);
int sceKernelSetCompiledSdkVersion600_602(uint32_t version);
int sceKernelSetCompiledSdkVersion603_605(uint32_t version);
int sceKernelSetCompiledSdkVersion606(uint32_t version);
int sceKernelSetCompilerVersion(uint32_t version);
// Logs the guest format rendered with a1..t2; -1 when the format address does not translate.
int sceKernelPrintf(uint32_t formatAddress);
uint32_t SysMemUserForUser_ACBD88CA();
uint32_t SysMemUserForUser_945E45DA();
uint32_t SysMemUserForUser_D8DE5C1E();

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelCreateVpl(const char *, int, uint32_t, uint32_t, uint32_t);
int sceKernelDeleteVpl(int);
int sceKernelAllocateVpl(int, uint32_t, uint32_t, uint32_t);
int sceKernelAllocateVplCB(int, uint32_t, uint32_t, uint32_t);
int sceKernelTryAllocateVpl(int, uint32_t, uint32_t);
int sceKernelFreeVpl(int, uint32_t);
int sceKernelCancelVpl(int, uint32_t);
int sceKernelReferVplStatus(int, uint32_t);
int sceKernelCreateFpl(const char *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelDeleteFpl(int);
int sceKernelAllocateFpl(int, uint32_t, uint32_t);
int sceKernelAllocateFplCB(int, uint32_t, uint32_t);
int sceKernelTryAllocateFpl(int, uint32_t);
int sceKernelFreeFpl(int, uint32_t);
int sceKernelCancelFpl(int, uint32_t);
int sceKernelReferFplStatus(int, uint32_t);
int sceKernelCreateTlspl(const char *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelDeleteTlspl(int);
int sceKernelReferTlsplStatus(int, uint32_t);
int sceKernelFreeTlspl(int);
