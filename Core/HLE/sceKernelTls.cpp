/*
 * Gives guest threads their own zeroed memory blocks out of shared pools, each pool being one
 * allocation cut into equal slots. A pool's usage vector names the thread holding each slot, with
 * 0 for free, and TlsPoolsByThread repeats this as thread-to-pool pairs so that an ending thread's
 * slots can be found; the two must change together. A thread claims a slot on its first address
 * request, or joins waitingThreads and sleeps when the pool is full. ReleaseThreadSlot, reached by
 * an explicit free or by thread end, hands the slot to a waiter or marks it free. The index table
 * and the pairs can be rebuilt from the pools alone.
 */
#include "Core/HLE/sceKernelTls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Also the result when pool memory or the kernel object cannot be allocated, not just for a null
// name.
constexpr uint32_t kErrorTlsplNoName = 0x80020190;
constexpr uint32_t kErrorTlsplIllegalAttr = 0x80020191;
constexpr uint32_t kErrorTlsplIllegalPartitionAccess = 0x800200D1;
constexpr uint32_t kErrorTlsplIllegalSize = 0x800201B7;

// Removes one thread-to-pool pair. A thread can hold slots in several pools, so the thread ID
// alone does not pick the entry. It returns straight after the erase because the erased iterator
// can no longer be advanced.
void DropPair(SceUID threadId, SceUID uid) {
    auto [first, last] = TlsPoolsByThread.equal_range(threadId);
    for (auto it = first; it != last; ++it) {
        if (it->second == uid) {
            TlsPoolsByThread.erase(it);
            return;
        }
    }
}

// A thread's wait may have ended while its ID is still in waitingThreads, so entries are tested
// here before they are counted or woken.
bool StillWaits(SceUID threadId, SceUID uid) {
    return __KernelVerifyWait(threadId, ThreadWaitKind::Tls, static_cast<uint32_t>(uid));
}

}  // namespace

void TLS::SerializeState(StateStream &p) {
    // Versions 1 and 2 are both accepted; version 1 has no alignment field and falls back to 4.
    // The order of the transfers is the saved format, so a new field needs a new version and its
    // own check.
    StateSection section = p.BeginSectionRange("TLS", 1, 2);
    if (!section)
        return;
    p.Transfer(&status, sizeof(status));
    // Loaded bytes may lack a terminator, so one is forced before the name is used as a string.
    status.name[sizeof(status.name) - 1] = '\0';
    p.Transfer(&address, sizeof(address));
    if (section.Version() >= 2)
        p.Transfer(&alignment, sizeof(alignment));
    else
        alignment = 4;
    // A damaged alignment would make slot addresses meaningless.
    if (alignment < 4 || (alignment & (alignment - 1)) != 0)
        alignment = 4;
    p.TransferIdVector(waitingThreads);
    p.Transfer(&next, sizeof(next));
    p.TransferIdVector(usage);
    // Slots are bounded by usage itself; keep the probe start inside it.
    if (p.Mode() == StateStreamMode::Load)
        next = usage.empty() ? 0 : next % static_cast<uint32_t>(usage.size());
}

void TLS::SortWaiters() {
    const SceUID uid = GetUID();
    for (size_t i = 0; i < waitingThreads.size();) {
        if (StillWaits(waitingThreads[i], uid)) {
            ++i;
            continue;
        }
        // The last entry fills the gap and i stays put, so the moved entry is tested on the next
        // pass. With A stale, the list A, B, C becomes C, B.
        waitingThreads[i] = waitingThreads.back();
        waitingThreads.pop_back();
    }
    // Bit 0x100 selects waking by thread priority. The stable sort leaves waiters of equal
    // priority in their present relative order.
    if (status.attr & 0x100)
        std::stable_sort(waitingThreads.begin(), waitingThreads.end(), __KernelThreadPriorityLess);
}

// Frees the slot the thread holds in this pool, or passes it to the first valid waiter. A thread
// holding no slot is not an error and also gets 0.
int TLS::ReleaseThreadSlot(SceUID threadId) {
    const auto held = std::find(usage.begin(), usage.end(), threadId);
    if (held == usage.end())
        return 0;
    const uint32_t slot = static_cast<uint32_t>(held - usage.begin());
    // Cleared before any hand-over, because a waiter receives the slot below without further
    // clearing and must not see the old holder's data.
    FillGuestMemory(SlotAddress(slot), 0, static_cast<uint32_t>(status.blockSize));
    DropPair(threadId, GetUID());

    SortWaiters();
    while (!waitingThreads.empty()) {
        const SceUID waiter = waitingThreads.front();
        waitingThreads.erase(waitingThreads.begin());
        if (!StillWaits(waiter, GetUID()))
            continue;
        // Passes straight to the waiter: freeBlocks stays as it is.
        *held = waiter;
        // The slot address travels with the wake-up. sceKernelDeleteTlspl sends 0 instead, which
        // is also what sceKernelGetTlsAddr returns when it has no block.
        __KernelResumeThreadFromWait(waiter, SlotAddress(slot));
        TlsPoolsByThread.emplace(waiter, GetUID());
        return 0;
    }
    *held = 0;
    // freeBlocks must equal the number of zero entries in usage, so it rises only when the slot is
    // really left empty.
    ++status.freeBlocks;
    return 0;
}

// Checks the arguments in a fixed order, which decides the error the guest sees when several are
// wrong. Nothing is reserved until the checks have passed, so the early returns need no clean-up.
int sceKernelCreateTlspl(const char *name, uint32_t partition, uint32_t attr, uint32_t blockSize, uint32_t count,
                         uint32_t optionsPtr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): invalid name", kErrorTlsplNoName);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): invalid name", kErrorTlsplNoName);
        return static_cast<int>(kErrorTlsplNoName);
    }
    // Bits 0x4000 and 0x100 and the whole low byte are accepted. For example 0x4101 leaves 0x01
    // and passes, while 0x200 is refused.
    if ((attr & ~0x4100u) >= 0x100) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): invalid attr parameter: %08x", kErrorTlsplIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): invalid attr parameter: %08x",
                                  kErrorTlsplIllegalAttr, attr);
        return static_cast<int>(kErrorTlsplIllegalAttr);
    }
    const int part = static_cast<int>(partition);
    // Only partitions 2 and 6 pass. Zero, 7, negatives and values above 9 are illegal partitions;
    // the others, such as 1 or 5, give the access error.
    if (part == 0 || part == 7 || part > 9 || part < 0 || (part != 2 && part != 6)) {
        const uint32_t error = (part == 0 || part == 7 || part > 9 || part < 0) ? kErrorIllegalPartition
                                                                                 : kErrorTlsplIllegalPartitionAccess;
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): invalid partition %d", error, part);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): invalid partition %d", error, part);
        return static_cast<int>(error);
    }
    const uint64_t bs = blockSize, nb = count;
    // The zero tests come first to protect the divisions. A size of 256 with 0x1000000 blocks
    // fails the first limit, as 256 exceeds 256 - 4. Above 2^30 blocks that subtraction wraps to a
    // huge number, and the second limit catches those counts instead.
    if (bs == 0 || nb == 0 || bs > (1ull << 32) / nb - 4 || nb >= (1ull << 32) / ((bs + 3) & ~3ull)) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): invalid blockSize/count", kErrorTlsplIllegalSize);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): invalid blockSize/count", kErrorTlsplIllegalSize);
        return static_cast<int>(kErrorTlsplIllegalSize);
    }
    int index = 0;
    // Finds the lowest free index but does not mark it; that waits until the pool exists, so a
    // later failure leaves the table unchanged.
    while (index < kTlsPoolIndexCount && TlsPoolIndexUsed[index])
        ++index;
    if (index == kTlsPoolIndexCount) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): ran out of indexes for TLS pools", kErrorTlsplOutOfIndexes);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): ran out of indexes for TLS pools",
                                  kErrorTlsplOutOfIndexes);
        return static_cast<int>(kErrorTlsplOutOfIndexes);
    }
    uint32_t alignment = 4;
    if (optionsPtr != 0) {
        // The first word of the options is their size. Below 8 there is no alignment word and the
        // default of 4 stays.
        const uint32_t optionsSize = IsValidGuestRange(optionsPtr, 4) ? ReadGuestU32(optionsPtr) : 0;
        if (optionsSize > 8) {
            WARN_LOG(Kernel, "sceKernelCreateTlspl(%s) unsupported options parameter, size = %d", name, optionsSize);
            CompatReport::SendMessage("sceKernelCreateTlspl(%s) unsupported options parameter, size = %d", name,
                                      optionsSize);
        }
        if (optionsSize >= 8)
            alignment = IsValidGuestRange(optionsPtr, 8) ? ReadGuestU32(optionsPtr + 4) : 0;
        // A power of two shares no bits with the value one below it: 16 & 15 is 0, but 12 & 11 is
        // 8 and is refused.
        if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
            ERROR_LOG(Kernel, "sceKernelCreateTlspl(%s): alignment is not a power of 2: %d", name, alignment);
            CompatReport::SendMessage("sceKernelCreateTlspl(%s): alignment is not a power of 2: %d", name, alignment);
            return static_cast<int>(kErrorIllegalPartition);
        }
        // Zero passes the test above and, like 1 and 2, is raised to 4.
        if (alignment < 4)
            alignment = 4;
    }
    // In 64 bits: a large alignment must not wrap the pool size into something small.
    const uint64_t alignedSize = (bs + alignment - 1) & ~(static_cast<uint64_t>(alignment) - 1);
    // Every block takes its rounded size: 10 bytes at alignment 16 occupy 16, so 3 blocks need 48.
    const uint64_t total = alignedSize * nb;
    if (total > 0xFFFFFFFFull || total > UserPartitionAllocator.GetRangeSize()) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateTlspl(): invalid blockSize/count", kErrorTlsplIllegalSize);
        CompatReport::SendMessage("%08x=sceKernelCreateTlspl(): invalid blockSize/count", kErrorTlsplIllegalSize);
        return static_cast<int>(kErrorTlsplIllegalSize);
    }
    uint32_t size = static_cast<uint32_t>(total);
    const uint32_t address = UserPartitionAllocator.Allocate(size, (attr & 0x4000) != 0, name);
    if (address == BlockAllocator::kInvalidAddress) {
        ERROR_LOG(Kernel, "%08x=sceKernelCreateTlspl(%s, %d, %08x, %d, %d, %08x): failed to allocate memory",
                  kErrorTlsplNoName, name, part, attr, blockSize, count, optionsPtr);
        return static_cast<int>(kErrorTlsplNoName);
    }
    TLS *tls = new TLS();
    const SceUID uid = kernelObjects.Create(tls);
    // The object was not registered, so both it and the pool memory have to be given back here.
    if (uid == 0) {
        delete tls;
        UserPartitionAllocator.Release(address);
        return static_cast<int>(kErrorTlsplNoName);
    }
    tls->status.size = sizeof(TlsplStatus);
    snprintf(tls->status.name, sizeof(tls->status.name), "%.31s", name);
    tls->status.attr = attr;
    tls->status.index = index;
    // Keeps the size the guest asked for, not the rounded one, so clearing a slot covers the
    // requested bytes and not the padding.
    tls->status.blockSize = static_cast<int32_t>(blockSize);
    tls->status.totalBlocks = static_cast<int32_t>(count);
    tls->status.freeBlocks = static_cast<int32_t>(count);
    tls->address = address;
    tls->alignment = alignment;
    // One entry per block, all 0, which matches freeBlocks starting at count.
    tls->usage.assign(count, 0);
    TlsPoolIndexUsed[index] = true;
    return uid;
}

int sceKernelDeleteTlspl(int uid) {
    uint32_t error = 0;
    TLS *tls = kernelObjects.Get<TLS>(uid, error);
    if (!tls) {
        ERROR_LOG(Kernel, "%08x=sceKernelDeleteTlspl(%08x): bad tlspl", error, uid);
        return static_cast<int>(error);
    }
    const SceUID self = __KernelCurrentThreadId();
    // Another thread's slot blocks deletion, but the caller's own does not.
    if (std::any_of(tls->usage.begin(), tls->usage.end(), [self](SceUID t) { return t != 0 && t != self; })) {
        WARN_LOG(Kernel, "%08x=sceKernelDeleteTlspl(%08x): in use", kErrorTlsplInUse, uid);
        return static_cast<int>(kErrorTlsplInUse);
    }
    // Waiters can exist even here: a one-block pool held by the caller may have other threads
    // queued on it. They are woken with 0, as no block will come.
    for (SceUID waiter : tls->waitingThreads) {
        if (StillWaits(waiter, uid))
            __KernelResumeThreadFromWait(waiter, 0);
    }
    RequestReschedule("deleted tlspl");
    // The address and the index are read from the object, so both have to be given back before
    // Destroy.
    UserPartitionAllocator.Release(tls->address);
    if (tls->status.index >= 0 && tls->status.index < kTlsPoolIndexCount)
        TlsPoolIndexUsed[tls->status.index] = false;
    return static_cast<int>(kernelObjects.Destroy<TLS>(uid));
}

// Returns the calling thread's block, claiming one on the first call; later calls find the same
// slot and return the same address.
uint32_t sceKernelGetTlsAddr(int uid) {
    // The call may have to sleep, so it is refused where that is impossible. This comes before the
    // lookup, so even a thread that already has a block gets 0 here.
    if (!__KernelDispatchAllowed() || __InInterruptContext())
        return 0;
    uint32_t error = 0;
    TLS *tls = kernelObjects.Get<TLS>(uid, error);
    if (!tls)
        return 0;
    const SceUID self = __KernelCurrentThreadId();
    const auto held = std::find(tls->usage.begin(), tls->usage.end(), self);
    if (held != tls->usage.end())
        return tls->SlotAddress(static_cast<uint32_t>(held - tls->usage.begin()));

    const uint32_t total = static_cast<uint32_t>(tls->usage.size());
    // Searches in a circle from next, which ends up just past the last slot tried. With 4 slots
    // and next at 3 the order is 3, 0, 1, 2. A pool with no slots skips the loop, and so the
    // modulo by zero.
    for (uint32_t probe = 0; probe < total; ++probe) {
        const uint32_t slot = tls->next % total;
        tls->next = (slot + 1) % total;
        if (tls->usage[slot] != 0)
            continue;
        tls->usage[slot] = self;
        TlsPoolsByThread.emplace(self, uid);
        --tls->status.freeBlocks;
        FillGuestMemory(tls->SlotAddress(slot), 0, static_cast<uint32_t>(tls->status.blockSize));
        return tls->SlotAddress(slot);
    }
    // Queued before sleeping so that ReleaseThreadSlot can find the thread. The pool's uid is the
    // wait ID, which StillWaits and __KernelTlsplThreadEnd rely on to match the thread to this
    // pool.
    tls->waitingThreads.push_back(self);
    __KernelEnterWait(ThreadWaitKind::Tls, static_cast<uint32_t>(uid), 1, 0, false, "allocate tls");
    return 0;
}

// Gives up only the calling thread's slot; the pool itself stays.
int sceKernelFreeTlspl(int uid) {
    WARN_LOG(Kernel, "UNIMPL sceKernelFreeTlspl(%08x)", uid);
    uint32_t error = 0;
    TLS *tls = kernelObjects.Get<TLS>(uid, error);
    if (!tls)
        return static_cast<int>(error);
    return tls->ReleaseThreadSlot(__KernelCurrentThreadId());
}

int sceKernelReferTlsplStatus(int uid, uint32_t statusPtr) {
    uint32_t error = 0;
    TLS *tls = kernelObjects.Get<TLS>(uid, error);
    if (!tls)
        return static_cast<int>(error);
    // Drops threads that no longer wait, so that the count reported next is correct.
    tls->SortWaiters();
    tls->status.numWaitThreads = static_cast<int32_t>(tls->waitingThreads.size());
    // A zero first word in the guest's structure means nothing is copied, and the call still
    // returns 0.
    if (IsValidGuestRange(statusPtr, sizeof(TlsplStatus)) && ReadGuestU32(statusPtr) != 0) {
        memcpy(GetPointerRange(statusPtr, sizeof(TlsplStatus)), &tls->status, sizeof(TlsplStatus));
        // The copy goes through a host pointer, so the memory watches are told of the write
        // explicitly.
        CheckMemoryWatches(statusPtr, true, sizeof(TlsplStatus), CurrentCpuState->pc);
    }
    return 0;
}

// Removes an ending thread from the pool it waits on, then releases each slot it holds, which may
// wake other threads.
void __KernelTlsplThreadEnd(SceUID threadId) {
    uint32_t error = 0;
    const SceUID waitId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Tls, error));
    if (error == 0 && waitId != 0) {
        uint32_t lookupError = 0;
        if (TLS *tls = kernelObjects.Get<TLS>(waitId, lookupError))
            tls->waitingThreads.erase(std::remove(tls->waitingThreads.begin(), tls->waitingThreads.end(), threadId),
                                      tls->waitingThreads.end());
    }
    // Copied first: each release erases its own pair.
    std::vector<SceUID> pools;
    auto [first, last] = TlsPoolsByThread.equal_range(threadId);
    for (auto it = first; it != last; ++it)
        pools.push_back(it->second);
    // The lookup can fail, since a thread may delete a pool in which it still holds a slot.
    for (SceUID uid : pools) {
        uint32_t lookupError = 0;
        if (TLS *tls = kernelObjects.Get<TLS>(uid, lookupError))
            tls->ReleaseThreadSlot(threadId);
    }
    // Clears pairs that no release removed, such as those of deleted pools.
    TlsPoolsByThread.erase(threadId);
}

// Rebuilds the index table and the pairs from the existing pools, with usage as the source of
// truth. Both are emptied first, or old pairs would remain beside the new ones.
void __KernelTlsplRestoreGlobals() {
    std::fill(std::begin(TlsPoolIndexUsed), std::end(TlsPoolIndexUsed), false);
    TlsPoolsByThread.clear();
    for (SceUID uid : __KernelListObjectsByType(kUidTypeTls)) {
        uint32_t error = 0;
        TLS *tls = kernelObjects.Get<TLS>(uid, error);
        if (!tls)
            continue;
        // SerializeState reads the status as raw bytes, so the index is checked before it is used
        // as a subscript.
        if (tls->status.index >= 0 && tls->status.index < kTlsPoolIndexCount)
            TlsPoolIndexUsed[tls->status.index] = true;
        for (SceUID holder : tls->usage)
            if (holder != 0)
                TlsPoolsByThread.emplace(holder, uid);
    }
}
