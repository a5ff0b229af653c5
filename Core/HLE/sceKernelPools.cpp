/*
 * Implements the guest's fixed-size (FPL) and variable-size (VPL) memory pools on top of blocks
 * taken from the user partition. An allocation either writes a block address to guest memory at
 * once or records the thread in the pool's waitingThreads and enters a wait. Freeing memory then
 * walks that list, hands blocks to waiters and resumes them, while timeout, cancel and delete
 * resume them with an error. A thread's wait can end while its record is still listed, so
 * __KernelVerifyWait has to confirm a record before it is served.
 */
#include "Core/HLE/sceKernelPools.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Used by sceKernelCreateFpl alone; sceKernelCreateVpl reports a null name with kErrorNoName.
constexpr uint32_t kErrorNoNameFpl = 0x80020190;

// A template because the FPL and VPL status structures are separate types that both have a name
// array.
template <typename Status>
void CopyName(Status &status, const char *name) {
    // The precision caps the copy at 31 characters plus the terminator, so a 40-character name
    // loses its last 9.
    snprintf(status.name, sizeof(status.name), "%.31s", name);
}

// 0 for the user partitions, else the refusal.
uint32_t CheckPartition(int partition) {
    // Numbers that are no partition at all, such as 0, 7, 10 or -1, get a different error from
    // real ones that are off limits, such as 1, 5 or 8. This test has to come first, or 0 and 7
    // would get the access error below.
    if (partition == 0 || partition == 7 || partition > 9 || partition < 0)
        return kErrorIllegalPartition;
    if (partition != 2 && partition != 6)
        return kErrorPoolIllegalPartitionAccess;
    return 0;
}

// The console's coarse wait granularity for short timeouts.
void ArmTimeout(uint32_t timeoutPtr, int eventType) {
    // With no timeout pointer, no registered event type or an unreadable address, no event is
    // queued, and the wait lasts until something else ends it.
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(eventType) || !IsValidGuestRange(timeoutPtr, 4))
        return;
    // Read as signed, so a value of 0x80000000 or more is negative and lands in the shortest step.
    // The steps are uneven: 5 becomes 20, 6 becomes 250, 7 becomes 25, 215 becomes 250, and 216 or
    // more stays as it is.
    int micros = static_cast<int32_t>(ReadGuestU32(timeoutPtr));
    if (micros <= 5)
        micros = 20;
    else if (micros == 7)
        micros = 25;
    else if (micros <= 215)
        micros = 250;
    // The thread id travels as the event's userdata, from which the timeout handlers find the wait
    // again.
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(micros), eventType,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
}

// Unordered removal of stale records, then the stable priority sort.
void SortPoolWaiters(std::vector<PoolWaitingThread> &list, ThreadWaitKind kind, SceUID uid, bool byPriority) {
    // The index stays put after a removal, because the record moved in from the back has not been
    // checked yet.
    for (size_t i = 0; i < list.size();) {
        if (__KernelVerifyWait(list[i].threadId, kind, static_cast<uint32_t>(uid))) {
            ++i;
            continue;
        }
        // Moving the last record into the gap avoids shifting the rest but changes the order: if A
        // is stale in [A, B, C], the result is [C, B].
        list[i] = list.back();
        list.pop_back();
    }
    // Priorities are compared as they are now, not as they were when the threads queued. Threads
    // of equal priority keep their order in the list, and without the priority attribute no sort
    // takes place.
    if (byPriority)
        std::stable_sort(list.begin(), list.end(), [](const PoolWaitingThread &a, const PoolWaitingThread &b) {
            return __KernelThreadPriorityLess(a.threadId, b.threadId);
        });
}

// Writes a count and then the raw records, so the size and layout of PoolWaitingThread are part of
// the state format. The same function loads and saves, which keeps both directions in step.
void TransferWaiters(StateStream &p, std::vector<PoolWaitingThread> &list) {
    uint32_t count = static_cast<uint32_t>(list.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // A count beyond the stream fails it through Transfer; keep the vector bounded.
        std::vector<PoolWaitingThread> loaded;
        // The error level is tested on each pass, so a damaged count ends the loop once the stream
        // has failed instead of growing the vector count times.
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
            PoolWaitingThread w{};
            p.Transfer(&w, sizeof(w));
            loaded.push_back(w);
        }
        // The old list is replaced as a whole; records from before the load must not mix with the
        // loaded ones.
        list = std::move(loaded);
        return;
    }
    for (PoolWaitingThread &w : list)
        p.Transfer(&w, sizeof(w));
}

// Same scheme as TransferWaiters, with each record preceded by its map key.
void TransferPaused(StateStream &p, PausedWaitMap<PoolWaitingThread> &map) {
    uint32_t count = static_cast<uint32_t>(map.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        PausedWaitMap<PoolWaitingThread> loaded;
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
            SceUID key = 0;
            PoolWaitingThread w{};
            p.Transfer(&key, sizeof(key));
            p.Transfer(&w, sizeof(w));
            loaded[key] = w;
        }
        map = std::move(loaded);
        return;
    }
    for (auto &[key, w] : map) {
        // Map keys are const, while Transfer needs a writable address, so the key goes through a
        // copy.
        SceUID k = key;
        p.Transfer(&k, sizeof(k));
        p.Transfer(&w, sizeof(w));
    }
}

// Resumes every live waiter with result, cancelling its timeout; true when one woke.
bool WakeAll(std::vector<PoolWaitingThread> &list, ThreadWaitKind kind, SceUID uid, int eventType,
             uint32_t result) {
    bool woke = false;
    for (const PoolWaitingThread &w : list) {
        // A stale record is skipped, because its thread may be running or waiting on something
        // else and must not receive this result.
        if (!__KernelVerifyWait(w.threadId, kind, static_cast<uint32_t>(uid)))
            continue;
        uint32_t error = 0;
        __KernelCancelWaitTimeout(w.threadId, __KernelGetWaitTimeoutPtr(w.threadId, error), eventType);
        __KernelResumeThreadFromWait(w.threadId, result);
        woke = true;
    }
    // Cleared after the loop, so the records stay put during the walk and the stale ones go too.
    list.clear();
    return woke;
}

// Fixed-size pools

bool ServeFplWaiter(FPL *fpl, const PoolWaitingThread &w) {
    // Checked before a block is taken, since a block given to a thread that no longer waits would
    // have no owner to free it. The caller removes the record from the list, not this function.
    if (!__KernelVerifyWait(w.threadId, ThreadWaitKind::Fpl, static_cast<uint32_t>(fpl->GetUID())))
        return false;
    const int block = fpl->AllocateBlock();
    if (block < 0)
        return false;
    // A block's address is the pool base plus index times stride: index 3 with a stride of 16 lies
    // 48 bytes in.
    WriteGuestU32(fpl->address + static_cast<uint32_t>(block) * static_cast<uint32_t>(fpl->alignedSize),
                  w.resultAddress);
    uint32_t error = 0;
    __KernelCancelWaitTimeout(w.threadId, __KernelGetWaitTimeoutPtr(w.threadId, error), fplWaitTimer);
    // The 0 is the success result for the allocation call on which the thread went to sleep.
    __KernelResumeThreadFromWait(w.threadId, 0);
    return true;
}

// A block whose address cannot be handed back would be lost, so the address is checked first.
bool FplResultAddressIsValid(const char *name, SceUID uid, uint32_t resultPtr) {
    if (IsValidGuestRange(resultPtr, 4))
        return true;
    WARN_LOG(Kernel, "%08x=%s(%i, %08x): invalid result address", kErrorPoolIllegalAddress, name, uid, resultPtr);
    return false;
}

// Shared by the plain and the callback form, which differ only in processCallbacks and in the name
// used for logging. The object is looked up first, so a bad uid is reported ahead of a bad result
// address.
int AllocateFpl(SceUID uid, uint32_t resultPtr, uint32_t timeoutPtr, bool processCallbacks, const char *name) {
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    if (!FplResultAddressIsValid(name, uid, resultPtr))
        return static_cast<int>(kErrorPoolIllegalAddress);
    const int block = fpl->AllocateBlock();
    if (block >= 0) {
        WriteGuestU32(fpl->address + static_cast<uint32_t>(block) * static_cast<uint32_t>(fpl->alignedSize),
                      resultPtr);
        return 0;
    }
    const SceUID threadId = __KernelCurrentThreadId();
    // Drops a leftover record from an earlier wait of this thread, so that it is queued once and
    // cannot be served through an old result address.
    __KernelDropWaitingThread(fpl->waitingThreads, threadId);
    fpl->waitingThreads.push_back({threadId, resultPtr, 0});
    ArmTimeout(timeoutPtr, fplWaitTimer);
    // The wait value is 0 because all blocks of a fixed pool are alike; the VPL path stores the
    // requested size there.
    __KernelEnterWait(ThreadWaitKind::Fpl, static_cast<uint32_t>(uid), 0, timeoutPtr, processCallbacks,
                      "fpl waited");
    return 0;
}

// Variable-size pools

bool ServeVplWaiter(VPL *vpl, const PoolWaitingThread &w) {
    if (!__KernelVerifyWait(w.threadId, ThreadWaitKind::Vpl, static_cast<uint32_t>(vpl->GetUID())))
        return false;
    uint32_t error = 0;
    // AllocateVpl stored the requested size as the wait value, so it is read back from the thread
    // and not from the record.
    const uint32_t size = __KernelGetWaitValue(w.threadId, error);
    const uint32_t address = vpl->Allocate(size);
    // The record stays queued on failure, and nothing has been written or resumed yet.
    if (address == 0xFFFFFFFF)
        return false;
    WriteGuestU32(address, w.resultAddress);
    __KernelCancelWaitTimeout(w.threadId, __KernelGetWaitTimeoutPtr(w.threadId, error), vplWaitTimer);
    __KernelResumeThreadFromWait(w.threadId, 0);
    return true;
}

// Serves from the front; a FIFO pool stops at the first waiter that does not fit.
bool ServeVplWaiters(VPL *vpl) {
    bool woke = false;
    for (size_t i = 0; i < vpl->waitingThreads.size();) {
        // A copy, because the erase calls below would invalidate a reference into the vector.
        const PoolWaitingThread w = vpl->waitingThreads[i];
        // ServeVplWaiter also returns false for a stale record. Filtering those out first means a
        // later false can only be a failed allocation, so a dead record cannot stop a FIFO queue.
        if (!__KernelVerifyWait(w.threadId, ThreadWaitKind::Vpl, static_cast<uint32_t>(vpl->GetUID()))) {
            vpl->waitingThreads.erase(vpl->waitingThreads.begin() + static_cast<long>(i));
        } else if (ServeVplWaiter(vpl, w)) {
            vpl->waitingThreads.erase(vpl->waitingThreads.begin() + static_cast<long>(i));
            woke = true;
        } else if (vpl->IsFifo()) {
            // If the front waiter wants 64 bytes and only 32 are free, a second one asking for 16
            // stays asleep too. A pool that is not FIFO would go on and serve the 16.
            break;
        } else {
            ++i;
        }
    }
    return woke;
}

// 0, 0x800200D3 for a result address outside guest memory, or 0x80020190 when the request does
// not fit (or must queue behind a FIFO waiter).
uint32_t TryAllocateVpl(VPL *vpl, uint32_t size, uint32_t resultPtr, bool honourOrder, const char *name) {
    // Checked before a block is taken: a block whose address cannot be handed back is lost.
    if (!IsValidGuestRange(resultPtr, 4)) {
        WARN_LOG(Kernel, "%08x=%s(vpl=%i, size=%i, ptrout=%08x): invalid result address", kErrorPoolIllegalAddress,
                 name, vpl->GetUID(), size, resultPtr);
        return kErrorPoolIllegalAddress;
    }
    // Blocking calls pass true for honourOrder and may not overtake the queue;
    // sceKernelTryAllocateVpl passes false and may. The sort comes first because it drops stale
    // records, which would otherwise make the queue look occupied.
    if (honourOrder && vpl->IsFifo()) {
        vpl->SortWaiters();
        if (!vpl->waitingThreads.empty())
            return kErrorPoolNoMemory;
    }
    const uint32_t address = vpl->Allocate(size);
    if (address == 0xFFFFFFFF)
        return kErrorPoolNoMemory;
    WriteGuestU32(address, resultPtr);
    return 0;
}

int AllocateVpl(SceUID uid, uint32_t size, uint32_t resultPtr, uint32_t timeoutPtr, bool processCallbacks,
                const char *name) {
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    // A request larger than the whole pool could never be met, so it is refused here and not left
    // to wait forever. poolSize already excludes the 32-byte header.
    if (size == 0 || size > static_cast<uint32_t>(vpl->status.poolSize)) {
        WARN_LOG(Kernel, "%s(vpl=%i, size=%i, ptrout=%08x): invalid size", name, uid, size, resultPtr);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    const uint32_t outcome = TryAllocateVpl(vpl, size, resultPtr, true, name);
    // Requested for the callback form whatever the outcome, including an allocation that succeeds
    // at once.
    if (processCallbacks)
        RequestCallbackCheck();
    if (outcome == kErrorPoolNoMemory) {
        // A timeout of zero means do not wait at all, so the thread is not queued. This happens
        // before ArmTimeout, which would raise the 0 to 20.
        if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4) && ReadGuestU32(timeoutPtr) == 0)
            return static_cast<int>(kErrorWaitTimeout);
        const SceUID threadId = __KernelCurrentThreadId();
        __KernelDropWaitingThread(vpl->waitingThreads, threadId);
        vpl->waitingThreads.push_back({threadId, resultPtr, 0});
        ArmTimeout(timeoutPtr, vplWaitTimer);
        // The size goes in as the wait value, where ServeVplWaiter looks for it.
        __KernelEnterWait(ThreadWaitKind::Vpl, static_cast<uint32_t>(uid), size, timeoutPtr, processCallbacks,
                          "vpl waited");
        return 0;
    }
    // Reached with waiters only when the pool is not FIFO, since a FIFO pool with a queue has
    // already returned no memory. The success result is then deferred and not returned directly.
    if (outcome == 0 && !vpl->waitingThreads.empty())
        return static_cast<int>(DeferSyscallResult(0, "vpl allocated", 50));
    return static_cast<int>(outcome);
}

}  // namespace

// FPL

int FPL::AllocateBlock() {
    // The count is also the divisor below, so an empty or negative one has to leave first.
    const int count = status.numBlocks;
    if (count <= 0)
        return -1;
    for (int probe = 0; probe < count; ++probe) {
        const int index = static_cast<int>(nextBlock % static_cast<uint32_t>(count));
        ++nextBlock;
        if (blocks[static_cast<size_t>(index)] == 0) {
            blocks[static_cast<size_t>(index)] = 1;
            return index;
        }
    }
    return -1;
}

void FPL::SortWaiters() {
    // Bit 0x100 of the attributes selects priority order; without it the sort only removes stale
    // records.
    SortPoolWaiters(waitingThreads, ThreadWaitKind::Fpl, uid, (status.attr & 0x100) != 0);
}

void FPL::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("FPL", 1);
    if (!section)
        return;
    // The status goes first because its numBlocks sizes the block table on load.
    p.Transfer(&status, sizeof(status));
    // Loaded bytes may lack a terminator, and the name is used as a C string.
    status.name[sizeof(status.name) - 1] = '\0';
    // The table needs its full size before Transfer can fill it. The clamp keeps a damaged count
    // from asking for a negative or enormous table; the upper limit is 16777216 entries.
    if (p.Mode() == StateStreamMode::Load)
        blocks.assign(static_cast<size_t>(std::clamp(status.numBlocks, 0, 0x1000000)), 0);
    if (!blocks.empty())
        p.Transfer(blocks.data(), blocks.size());
    p.Transfer(&address, sizeof(address));
    p.Transfer(&alignedSize, sizeof(alignedSize));
    p.Transfer(&nextBlock, sizeof(nextBlock));
    TransferWaiters(p, waitingThreads);
    TransferPaused(p, pausedWaits);
}

int sceKernelCreateFpl(const char *name, uint32_t partition, uint32_t attr, uint32_t blockSize, uint32_t numBlocks,
                       uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid name", kErrorNoNameFpl);
        CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid name", kErrorNoNameFpl);
        return static_cast<int>(kErrorNoNameFpl);
    }
    // The cast turns large unsigned values negative, so 0xFFFFFFFF is seen as -1 and refused as
    // illegal.
    if (uint32_t error = CheckPartition(static_cast<int>(partition)); error != 0) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid partition %d", error, partition);
        CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid partition %d", error, partition);
        return static_cast<int>(error);
    }
    // Accepts bits 0 to 8 and 0x4000. Of these, 0x100 orders waiters by priority and 0x4000 is
    // passed on to the partition allocator.
    if (attr & ~0x41FFu) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid attr parameter: %08x", kErrorPoolIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid attr parameter: %08x", kErrorPoolIllegalAttr,
                                  attr);
        return static_cast<int>(kErrorPoolIllegalAttr);
    }
    // Widened to 64 bits so that the rounding and the later product cannot wrap.
    const uint64_t bs = blockSize, nb = numBlocks;
    // The zero tests guard both divisions. For more than 2^30 blocks the "- 4" wraps to a huge
    // value and the first limit stops working, but the second still refuses: even 1-byte blocks
    // round to 4, which limits the count to below 2^30.
    if (bs == 0 || nb == 0 || bs > (1ull << 32) / nb - 4 || nb >= (1ull << 32) / ((bs + 3) & ~3ull)) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid blockSize/count", kErrorPoolIllegalMemSize);
        CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid blockSize/count", kErrorPoolIllegalMemSize);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    uint32_t alignment = 4;
    if (optionsPtr != 0) {
        const uint32_t optionsSize = IsValidGuestRange(optionsPtr, 4) ? ReadGuestU32(optionsPtr) : 0;
        if (optionsSize > 8) {
            WARN_LOG(Kernel, "sceKernelCreateFpl(): unsupported extra options, size = %d", optionsSize);
            CompatReport::SendMessage("sceKernelCreateFpl(): unsupported extra options, size = %d", optionsSize);
        }
        if (optionsSize >= 4)
            alignment = IsValidGuestRange(optionsPtr, 8) ? ReadGuestU32(optionsPtr + 4) : 0;
        // Clearing the lowest set bit leaves 0 only for a power of two: 16 & 15 is 0, while 12 &
        // 11 is 8. Zero is let through and becomes 4 below.
        if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
            WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid alignment %d", kErrorIllegalPartition, alignment);
            CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid alignment %d", kErrorIllegalPartition,
                                      alignment);
            return static_cast<int>(kErrorIllegalPartition);
        }
        // Compared as signed, so besides 0, 1 and 2 the value 0x80000000, a valid power of two,
        // also falls back to 4.
        if (static_cast<int32_t>(alignment) < 4)
            alignment = 4;
    }
    // Rounds up to the alignment: 10 bytes become 12 at alignment 4 and 16 at alignment 64 / 4.
    // This is the distance between blocks, while status.blockSize keeps the size asked for.
    const uint64_t alignedSize = (bs + alignment - 1) & ~(static_cast<uint64_t>(alignment) - 1);
    const uint64_t total = alignedSize * nb;
    // An alignment can push the pool past 32 bits, where its blocks would wrap.
    if (alignedSize > 0x7FFFFFFF || total > 0xFFFFFFFFull) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateFpl(): invalid blockSize/count", kErrorPoolIllegalMemSize);
        CompatReport::SendMessage("%08x=sceKernelCreateFpl(): invalid blockSize/count", kErrorPoolIllegalMemSize);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    // Larger than the partition is only memory the pool cannot have.
    if (total > UserPartitionAllocator.GetRangeSize())
        return static_cast<int>(kErrorPoolNoMemory);
    uint32_t size = static_cast<uint32_t>(total);
    const uint32_t address = UserPartitionAllocator.Allocate(size, (attr & 0x4000) != 0, "FPL");
    if (address == BlockAllocator::kInvalidAddress)
        return static_cast<int>(kErrorPoolNoMemory);

    FPL *fpl = new FPL();
    const SceUID uid = kernelObjects.Create(fpl);
    // The object was not registered, so this function still owns both it and the memory and gives
    // both back. After a successful Create, the object is reached and destroyed through its uid.
    if (uid == 0) {
        delete fpl;
        UserPartitionAllocator.Release(address);
        return static_cast<int>(kErrorPoolNoMemory);
    }
    fpl->status.size = sizeof(FplStatus);
    CopyName(fpl->status, name);
    fpl->status.attr = attr;
    fpl->status.blockSize = static_cast<int32_t>(blockSize);
    // The earlier limits keep the count below 2^30, so the signed value stays positive.
    fpl->status.numBlocks = static_cast<int32_t>(numBlocks);
    fpl->status.freeBlocks = static_cast<int32_t>(numBlocks);
    fpl->blocks.assign(numBlocks, 0);
    fpl->address = address;
    fpl->alignedSize = static_cast<int32_t>(alignedSize);
    return uid;
}

int sceKernelDeleteFpl(int uid) {
    ChargeCycles(600);
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    // Waiters are resumed while the object still exists, since the list lives inside it and each
    // wait is checked against its uid.
    if (WakeAll(fpl->waitingThreads, ThreadWaitKind::Fpl, uid, fplWaitTimer, kErrorWaitDeleted))
        RequestReschedule("fpl deleted");
    UserPartitionAllocator.Release(fpl->address);
    return static_cast<int>(kernelObjects.Destroy<FPL>(uid));
}

int sceKernelAllocateFpl(int uid, uint32_t resultPtr, uint32_t timeoutPtr) {
    return AllocateFpl(uid, resultPtr, timeoutPtr, false, "sceKernelAllocateFpl");
}

int sceKernelAllocateFplCB(int uid, uint32_t resultPtr, uint32_t timeoutPtr) {
    return AllocateFpl(uid, resultPtr, timeoutPtr, true, "sceKernelAllocateFplCB");
}

int sceKernelTryAllocateFpl(int uid, uint32_t resultPtr) {
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    if (!FplResultAddressIsValid("sceKernelTryAllocateFpl", uid, resultPtr))
        return static_cast<int>(kErrorPoolIllegalAddress);
    // Never queues: a full pool is reported at once as no memory.
    const int block = fpl->AllocateBlock();
    if (block < 0)
        return static_cast<int>(kErrorPoolNoMemory);
    WriteGuestU32(fpl->address + static_cast<uint32_t>(block) * static_cast<uint32_t>(fpl->alignedSize), resultPtr);
    return 0;
}

int sceKernelFreeFpl(int uid, uint32_t blockPtr) {
    if (blockPtr > kGuestRamBase + GuestRamSize) {
        WARN_LOG(Kernel, "%08x=sceKernelFreeFpl(%i, %08x): invalid address", kErrorPoolIllegalAddress, uid, blockPtr);
        return static_cast<int>(kErrorPoolIllegalAddress);
    }
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    // The subtraction is unsigned, so an address below the pool wraps to a large offset and fails
    // the range test. Sixteen bytes below a pool with a stride of 16 gives index 0x0FFFFFFF,
    // beyond any count such a pool can have.
    const int32_t index = static_cast<int32_t>((blockPtr - fpl->address) / static_cast<uint32_t>(fpl->alignedSize));
    // A zero entry is a block already free, so freeing twice is an error and does not wake anyone.
    if (index < 0 || index >= fpl->status.numBlocks || fpl->blocks[static_cast<size_t>(index)] == 0)
        return static_cast<int>(kErrorPoolIllegalMemBlock);
    // Marked free before the waiters are served, since they get it through AllocateBlock.
    fpl->blocks[static_cast<size_t>(index)] = 0;
    fpl->SortWaiters();
    bool woke = false;
    // Each waiter is tried in sorted order. Once the freed block is gone the remaining ones fail
    // and stay queued, while stale records are still removed.
    for (size_t i = 0; i < fpl->waitingThreads.size();) {
        const PoolWaitingThread w = fpl->waitingThreads[i];
        if (!__KernelVerifyWait(w.threadId, ThreadWaitKind::Fpl, static_cast<uint32_t>(uid))) {
            fpl->waitingThreads.erase(fpl->waitingThreads.begin() + static_cast<long>(i));
        } else if (ServeFplWaiter(fpl, w)) {
            fpl->waitingThreads.erase(fpl->waitingThreads.begin() + static_cast<long>(i));
            woke = true;
        } else {
            ++i;
        }
    }
    if (woke)
        RequestReschedule("fpl freed");
    return 0;
}

int sceKernelCancelFpl(int uid, uint32_t countPtr) {
    ChargeCycles(600);
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    // Counted before WakeAll empties the list. No sort runs first, so stale records are included.
    fpl->status.numWaitThreads = static_cast<int32_t>(fpl->waitingThreads.size());
    if (IsValidGuestRange(countPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(fpl->status.numWaitThreads), countPtr);
    if (WakeAll(fpl->waitingThreads, ThreadWaitKind::Fpl, uid, fplWaitTimer, kErrorWaitCancelled))
        RequestReschedule("fpl canceled");
    return 0;
}

int sceKernelReferFplStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    FPL *fpl = kernelObjects.Get<FPL>(uid, error);
    if (!fpl)
        return static_cast<int>(error);
    fpl->SortWaiters();
    fpl->status.numWaitThreads = static_cast<int32_t>(fpl->waitingThreads.size());
    // AllocateBlock and sceKernelFreeFpl change only the block table, so the free count is worked
    // out from it here, when a guest asks.
    fpl->status.freeBlocks = static_cast<int32_t>(std::count(fpl->blocks.begin(), fpl->blocks.end(), 0));
    // The guest puts a size in the structure's first word; a zero there means nothing is copied,
    // though the call still returns 0.
    if (IsValidGuestRange(statusPtr, sizeof(FplStatus)) && ReadGuestU32(statusPtr) != 0) {
        memcpy(GetPointerRange(statusPtr, sizeof(FplStatus)), &fpl->status, sizeof(FplStatus));
        // The status is copied in bulk into guest memory, so the debugger's watches are told about
        // the write explicitly.
        CheckMemoryWatches(statusPtr, true, sizeof(FplStatus), CurrentCpuState->pc);
    }
    return 0;
}

// Runs when the event queued by ArmTimeout fires. The thread's record stays in waitingThreads;
// later walks drop it because its wait no longer verifies.
void __KernelFplTimeout(uint64_t userdata, int) {
    const SceUID threadId = static_cast<SceUID>(userdata);
    uint32_t error = 0;
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Fpl, error));
    // The wait may have ended, or the pool may be gone, by the time the event fires; there is then
    // nothing to resume.
    if (uid == 0 || error != 0 || !kernelObjects.Get<FPL>(uid, error))
        return;
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");
}

void __KernelFplBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelBeginObjectWaitCallback<FPL, ThreadWaitKind::Fpl>(threadId, prevCallbackId,
                                                                                  fplWaitTimer);
    __KernelLogBeginObjectWaitCallback("sceKernelAllocateFplCB", result);
}

void __KernelFplEndCallback(SceUID threadId, SceUID prevCallbackId) {
    // The lambda makes one fresh attempt to serve the stored record and reports the outcome both
    // through woke and as its return value.
    __KernelEndObjectWaitCallback<FPL, ThreadWaitKind::Fpl, PoolWaitingThread>(
        threadId, prevCallbackId, fplWaitTimer,
        [](FPL *fpl, const PoolWaitingThread &w, uint32_t &, int, bool &woke) {
            woke = ServeFplWaiter(fpl, w);
            return woke;
        });
}

// VPL

bool VPL::HasHeader() const {
    return IsValidGuestAddress(header);
}

// Allocates through the header kept in guest memory if there is one, else through the host-side
// alloc. Callers rely on 0xFFFFFFFF as the one failure value, so the fallback's own marker is
// translated to it.
uint32_t VPL::Allocate(uint32_t size) {
    if (HasHeader())
        return Header().Allocate(size);
    // Eight bytes are added per block on the fallback path, so a request for 100 takes 108 from
    // the pool.
    uint32_t blockSize = size + 8;
    const uint32_t address = alloc.Allocate(blockSize, true, nullptr);
    return address == BlockAllocator::kInvalidAddress ? 0xFFFFFFFF : address;
}

bool VPL::Free(uint32_t address) {
    if (HasHeader())
        return Header().Free(address);
    return alloc.ReleaseExact(address);
}

void VPL::SortWaiters() {
    SortPoolWaiters(waitingThreads, ThreadWaitKind::Vpl, uid, (status.attr & 0x100) != 0);
}

// Gives the delete and cancel calls a way to resume the queue without knowing the event type or
// wait kind.
bool VPL::WakeAllWaiters(uint32_t result) {
    return WakeAll(waitingThreads, ThreadWaitKind::Vpl, uid, vplWaitTimer, result);
}

void VPL::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("VPL", 1, 2);
    if (!section)
        return;
    p.Transfer(&status, sizeof(status));
    status.name[sizeof(status.name) - 1] = '\0';
    p.Transfer(&address, sizeof(address));
    TransferWaiters(p, waitingThreads);
    alloc.SerializeState(p);
    TransferPaused(p, pausedWaits);
    // Version 1 states hold no header address. Setting 0 leaves such a pool to alloc, whose state
    // was loaded above.
    if (section.Version() >= 2)
        p.Transfer(&header, sizeof(header));
    else
        header = 0;
}

int sceKernelCreateVpl(const char *name, int partition, uint32_t attr, uint32_t size, uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): invalid name", kErrorNoName);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): invalid name", kErrorNoName);
        return static_cast<int>(kErrorNoName);
    }
    if (uint32_t error = CheckPartition(partition); error != 0) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): invalid partition %d", error, partition);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): invalid partition %d", error, partition);
        return static_cast<int>(error);
    }
    // Allows 0x200 in addition to the bits an FPL accepts.
    if (attr & ~0x43FFu) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): invalid attr parameter: %08x", kErrorPoolIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): invalid attr parameter: %08x", kErrorPoolIllegalAttr,
                                  attr);
        return static_cast<int>(kErrorPoolIllegalAttr);
    }
    // Has to precede the small-size rule below, or a size of 0 would quietly become a 4096-byte
    // pool.
    if (size == 0) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): invalid size", kErrorPoolIllegalMemSize);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): invalid size", kErrorPoolIllegalMemSize);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    if (size >= 0x80000000) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): way too big size", kErrorPoolNoMemory);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): way too big size", kErrorPoolNoMemory);
        return static_cast<int>(kErrorPoolNoMemory);
    }
    // Tiny requests are enlarged: 48 becomes 4096, while 49 is kept and only rounded, to 56. A is
    // therefore at least 56, and subtracting 32 from it below cannot wrap.
    if (size <= 48)
        size = 4096;
    // Rounds up to a multiple of 8 in 64 bits: 100 becomes 104, of which 32 are header and 72 are
    // left for the pool.
    const uint64_t allocated = (uint64_t(size) + 7) & ~7ull;
    if (allocated > UserPartitionAllocator.GetRangeSize()) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateVpl(): invalid size", kErrorPoolIllegalMemSize);
        CompatReport::SendMessage("%08x=sceKernelCreateVpl(): invalid size", kErrorPoolIllegalMemSize);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    const uint32_t A = static_cast<uint32_t>(allocated);
    uint32_t blockSize = A;
    const uint32_t start = UserPartitionAllocator.Allocate(blockSize, (attr & 0x4000) != 0, "VPL");
    if (start == BlockAllocator::kInvalidAddress) {
        ERROR_LOG(Kernel, "sceKernelCreateVpl(): Failed to allocate %i bytes of pool data", A);
        return static_cast<int>(kErrorPoolNoMemory);
    }
    VPL *vpl = new VPL();
    const SceUID uid = kernelObjects.Create(vpl);
    // Registration failed, so the object and its memory are given back here.
    if (uid == 0) {
        delete vpl;
        UserPartitionAllocator.Release(start);
        return static_cast<int>(kErrorPoolNoMemory);
    }
    vpl->status.size = sizeof(VplStatus);
    CopyName(vpl->status, name);
    vpl->status.attr = attr;
    vpl->status.poolSize = static_cast<int32_t>(A - 32);
    vpl->status.freeSize = static_cast<int32_t>(A - 32);
    vpl->address = start + 32;
    // alloc is given the same range as the header describes, but VPL::Allocate and VPL::Free use
    // it only when there is no header.
    vpl->alloc.InitRange(start + 32, A - 32);
    // Stored before the next line, which reaches the header through this object.
    vpl->header = start;
    vpl->Header().Init();

    if (optionsPtr != 0) {
        // Only the size word is read. A larger structure is reported, but the pool already exists
        // and its uid is still returned.
        const uint32_t optionsSize = IsValidGuestRange(optionsPtr, 4) ? ReadGuestU32(optionsPtr) : 0;
        if (optionsSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateVpl(): unsupported options parameter, size = %d", optionsSize);
            CompatReport::SendMessage("sceKernelCreateVpl(): unsupported options parameter, size = %d", optionsSize);
        }
    }
    return uid;
}

int sceKernelDeleteVpl(int uid) {
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    // Done before Destroy, because the waiters are listed in the object and verified against its
    // uid.
    if (vpl->WakeAllWaiters(kErrorWaitDeleted))
        RequestReschedule("vpl deleted");
    UserPartitionAllocator.Release(vpl->address);
    return static_cast<int>(kernelObjects.Destroy<VPL>(uid));
}

int sceKernelAllocateVpl(int uid, uint32_t size, uint32_t resultPtr, uint32_t timeoutPtr) {
    return AllocateVpl(uid, size, resultPtr, timeoutPtr, false, "sceKernelAllocateVpl");
}

int sceKernelAllocateVplCB(int uid, uint32_t size, uint32_t resultPtr, uint32_t timeoutPtr) {
    return AllocateVpl(uid, size, resultPtr, timeoutPtr, true, "sceKernelAllocateVplCB");
}

int sceKernelTryAllocateVpl(int uid, uint32_t size, uint32_t resultPtr) {
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    if (size == 0 || size > static_cast<uint32_t>(vpl->status.poolSize)) {
        WARN_LOG(Kernel, "%s(vpl=%i, size=%i, ptrout=%08x): invalid size", "sceKernelTryAllocateVpl", uid, size,
                 resultPtr);
        return static_cast<int>(kErrorPoolIllegalMemSize);
    }
    // Passes false for honourOrder, so this call may take memory while others queue, and it never
    // waits itself.
    return static_cast<int>(TryAllocateVpl(vpl, size, resultPtr, false, "sceKernelTryAllocateVpl"));
}

int sceKernelFreeVpl(int uid, uint32_t address) {
    // Address 0 gets past this test on purpose of order: an unknown uid is reported first, and
    // only then is 0 refused as a bad block.
    if (address != 0 && !IsValidGuestAddress(address)) {
        WARN_LOG(Kernel, "%08x=sceKernelFreeVpl(%i, %08x): Invalid address", kErrorPoolIllegalAddress, uid, address);
        return static_cast<int>(kErrorPoolIllegalAddress);
    }
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    if (address == 0 || !vpl->Free(address)) {
        WARN_LOG(Kernel, "%08x=sceKernelFreeVpl(%i, %08x): Unable to free", kErrorPoolIllegalMemBlock, uid, address);
        return static_cast<int>(kErrorPoolIllegalMemBlock);
    }
    // Freed memory may satisfy several waiters or none, so the queue is put in order and then
    // walked by ServeVplWaiters.
    vpl->SortWaiters();
    if (ServeVplWaiters(vpl))
        RequestReschedule("vpl freed");
    return 0;
}

int sceKernelCancelVpl(int uid, uint32_t countPtr) {
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    // Taken before the wake below clears the list.
    vpl->status.numWaitThreads = static_cast<int32_t>(vpl->waitingThreads.size());
    if (IsValidGuestRange(countPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(vpl->status.numWaitThreads), countPtr);
    if (vpl->WakeAllWaiters(kErrorWaitCancelled))
        RequestReschedule("vpl canceled");
    return 0;
}

int sceKernelReferVplStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return static_cast<int>(error);
    vpl->SortWaiters();
    vpl->status.numWaitThreads = static_cast<int32_t>(vpl->waitingThreads.size());
    // The figure comes from whichever allocator serves this pool; the stored freeSize is not
    // updated by allocations or frees.
    vpl->status.freeSize = static_cast<int32_t>(vpl->HasHeader() ? vpl->Header().FreeBytes()
                                                                 : vpl->alloc.GetTotalFreeBytes());
    if (IsValidGuestRange(statusPtr, sizeof(VplStatus)) && ReadGuestU32(statusPtr) != 0) {
        memcpy(GetPointerRange(statusPtr, sizeof(VplStatus)), &vpl->status, sizeof(VplStatus));
        CheckMemoryWatches(statusPtr, true, sizeof(VplStatus), CurrentCpuState->pc);
    }
    return 0;
}

void __KernelVplTimeout(uint64_t userdata, int) {
    const SceUID threadId = static_cast<SceUID>(userdata);
    uint32_t error = 0;
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Vpl, error));
    if (uid == 0 || error != 0)
        return;
    VPL *vpl = kernelObjects.Get<VPL>(uid, error);
    if (!vpl)
        return;
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    // Ends the wait with the timeout error. The record is left in the list, and the walk below
    // drops it as stale in a FIFO pool.
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");
    // The head of a FIFO queue gave up: the next ones may fit now.
    if (vpl->IsFifo())
        ServeVplWaiters(vpl);
}

void __KernelVplBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelBeginObjectWaitCallback<VPL, ThreadWaitKind::Vpl>(threadId, prevCallbackId,
                                                                                  vplWaitTimer);
    __KernelLogBeginObjectWaitCallback("sceKernelAllocateVplCB", result);
}

void __KernelVplEndCallback(SceUID threadId, SceUID prevCallbackId) {
    // Retries through ServeVplWaiter, which reads the size from the thread's wait value, so the
    // wait has to be in place again by then.
    __KernelEndObjectWaitCallback<VPL, ThreadWaitKind::Vpl, PoolWaitingThread>(
        threadId, prevCallbackId, vplWaitTimer,
        [](VPL *vpl, const PoolWaitingThread &w, uint32_t &, int, bool &woke) {
            woke = ServeVplWaiter(vpl, w);
            return woke;
        });
}
