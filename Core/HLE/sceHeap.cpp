/*
 * Serves guest heap calls from regions taken out of the user partition. Creating a heap reserves a
 * region, sets its first 128 bytes aside and gives the rest to a range allocator owned by that
 * heap; the heap's guest address then serves as its handle. Later calls look that address up in
 * one shared map and work on the allocator found there. Deleting a heap returns the region and
 * drops the map entry, so the handle stops working. The startup and save-state functions clear and
 * carry the same map.
 */
#include "Core/HLE/sceHeap.h"

#include <map>
#include <memory>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// The attribute bit tested by sceHeapCreateHeap: when set, the region is requested from the top of
// the user partition instead of the bottom.
constexpr uint32_t kHeapFromTop = 0x4000;

// One guest heap. size and address describe the whole region, header included, while alloc covers
// just the part behind the header. Keep the two apart: the partition is given back address, not
// the start of alloc's range.
struct Heap {
    uint32_t size = 0;
    uint32_t address = 0;
    bool fromTop = false;
    BlockAllocator alloc{4};
};

// Owns the heaps, keyed by region address. Pointers handed out by FindHeap stay valid until the
// entry is erased, replaced or cleared, so don't keep one across a delete or a state load.
std::map<uint32_t, std::unique_ptr<Heap>> heaps;

// The match is exact: an address inside a heap's region, such as a block's address, finds nothing
// and gives null.
Heap *FindHeap(uint32_t address) {
    auto it = heaps.find(address);
    return it == heaps.end() ? nullptr : it->second.get();
}

// size + the block overhead from the top of the heap, or 0xFFFFFFFF.
uint32_t AllocateBlock(Heap &heap, uint32_t size, uint32_t grain) {
    // Checked before the addition, because a size above 0xFFFFFFF7 would wrap to a tiny block:
    // 0xFFFFFFFC + 8 is 4.
    if (size > 0xFFFFFFFF - kHeapBlockOverhead)
        return BlockAllocator::kInvalidAddress;
    uint32_t bytes = size + kHeapBlockOverhead;
    // grain serves both as size grain and as start alignment. With size 100 and grain 64, the 108
    // bytes become 128 and the block starts on a multiple of 64.
    return heap.alloc.AllocateWithAlignment(bytes, grain, grain, true);
}

// Clearing the lowest set bit leaves 0 just for a power of two: 64 & 63 is 0, but 96 & 95 is 64.
// Zero is excluded explicitly, since the bit test alone would accept it.
bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Whether the address starts a taken block; a free block's start is not an allocation.
bool StartsTakenBlock(const BlockAllocator &alloc, uint32_t address) {
    // A linear walk over the block list from the lowest address. The first block with this start
    // decides, so an address in the middle of a block falls through to false.
    for (const BlockAllocator::Block *b = alloc.GetBottom(); b; b = b->next)
        if (b->start == address)
            return b->taken;
    return false;
}

// Reports success with a 0 result and leaves the block as it is; a guest that uses the result as
// the new address gets a null one.
int sceHeapReallocHeapMemory(uint32_t heap, uint32_t block, uint32_t size) {
    ERROR_LOG(Hle, "UNIMPL sceHeapReallocHeapMemory(%08x, %08x, %08x)", heap, block, size);
    CompatReport::SendMessage("UNIMPL sceHeapReallocHeapMemory(%08x, %08x, %08x)", heap, block, size);
    return 0;
}

int sceHeapReallocHeapMemoryWithOption(uint32_t heap, uint32_t block, int32_t size, uint32_t option) {
    ERROR_LOG(Hle, "UNIMPL sceHeapReallocHeapMemoryWithOption(%08x, %08x, %08x, %08x)", heap, block,
              static_cast<uint32_t>(size), option);
    CompatReport::SendMessage("UNIMPL sceHeapReallocHeapMemoryWithOption(%08x, %08x, %08x, %08x)", heap, block,
                              static_cast<uint32_t>(size), option);
    return 0;
}

// The guest memory at info is not written, so the guest finds there what it had stored before.
int sceHeapGetMallinfo(uint32_t heap, uint32_t info) {
    ERROR_LOG(Hle, "UNIMPL sceHeapGetMallinfo(%08x, %08x)", heap, info);
    CompatReport::SendMessage("UNIMPL sceHeapGetMallinfo(%08x, %08x)", heap, info);
    return 0;
}

// The name arrives as a host text only when its address is valid; no bad-pointer report.
void WrapCreateHeap() {
    // Arguments arrive in r4 to r7 and the result goes back in r2. An invalid name address becomes
    // null here, which sceHeapCreateHeap answers with a warning and 0.
    const CpuState *cpu = CurrentCpuState;
    const uint32_t nameAddress = cpu->r[4];
    const char *name = IsValidGuestAddress(nameAddress) ? reinterpret_cast<const char *>(GuestMemoryBase + nameAddress)
                                                        : nullptr;
    CurrentCpuState->r[2] = static_cast<uint32_t>(
        sceHeapCreateHeap(name, cpu->r[5], static_cast<int32_t>(cpu->r[6]), cpu->r[7]));
}

// Each row ties a numeric function id to its handler and name. sceHeapCreateHeap has its own
// wrapper because of its name argument; the other rows use the generic one.
const HLETableEntry kSceHeapTable[] = {
    {0x0E875980, &WrapHle<&sceHeapReallocHeapMemory>, "sceHeapReallocHeapMemory", 'i', "xxx", 0, 0},
    {0x1C84B58D, &WrapHle<&sceHeapReallocHeapMemoryWithOption>, "sceHeapReallocHeapMemoryWithOption", 'i', "xxix",
     0, 0},
    {0x2ABADC63, &WrapHle<&sceHeapFreeHeapMemory>, "sceHeapFreeHeapMemory", 'i', "xx", 0, 0},
    {0x2A0C2009, &WrapHle<&sceHeapGetMallinfo>, "sceHeapGetMallinfo", 'i', "xx", 0, 0},
    {0x2B7299D8, &WrapHle<&sceHeapAllocHeapMemoryWithOption>, "sceHeapAllocHeapMemoryWithOption", 'x', "xxx", 0, 0},
    {0x4929B40D, &WrapHle<&sceHeapGetTotalFreeSize>, "sceHeapGetTotalFreeSize", 'i', "x", 0, 0},
    {0x7012BBDD, &WrapHle<&sceHeapIsAllocatedHeapMemory>, "sceHeapIsAllocatedHeapMemory", 'i', "xx", 0, 0},
    {0x70210B73, &WrapHle<&sceHeapDeleteHeap>, "sceHeapDeleteHeap", 'i', "x", 0, 0},
    {0x7DE281C2, &WrapCreateHeap, "sceHeapCreateHeap", 'i', "sxix", 0, 0},
    {0xA8E102A0, &WrapHle<&sceHeapAllocHeapMemory>, "sceHeapAllocHeapMemory", 'x', "xx", 0, 0},
};

}  // namespace

// Returns the new heap's guest address, or 0 on failure. A non-zero option is reported but doesn't
// change the heap; a null name stops the call before anything is reserved.
int sceHeapCreateHeap(const char *name, uint32_t size, int32_t attributes, uint32_t option) {
    if (option != 0) {
        const uint32_t optionSize = IsValidGuestRange(option, 4) ? ReadGuestU32(option) : 0;
        WARN_LOG(Hle, "sceHeapCreateHeap(): unsupported options parameter, size = %d", optionSize);
        CompatReport::SendMessage("sceHeapCreateHeap(): unsupported options parameter, size = %d", optionSize);
    }
    if (!name) {
        WARN_LOG(Hle, "sceHeapCreateHeap(): name is NULL");
        CompatReport::SendMessage("sceHeapCreateHeap(): name is NULL");
        return 0;
    }
    // Rounds up to a multiple of 4: 0x1001 becomes 0x1004. A size of 0xFFFFFFFD wraps to 0, which
    // the comparison with size below catches.
    uint32_t allocSize = (size + 3) & ~3u;
    const bool fromTop = (attributes & kHeapFromTop) != 0;
    // The partition raises the size to its grain; the heap covers all of it. A size that wraps
    // when raised is no size the partition can give.
    const uint32_t address =
        allocSize < size ? BlockAllocator::kInvalidAddress : UserPartitionAllocator.Allocate(allocSize, fromTop, "Heap");
    if (address == BlockAllocator::kInvalidAddress) {
        ERROR_LOG(Hle, "sceHeapCreateHeap(): Failed to allocate %i bytes memory", static_cast<int>(allocSize));
        return 0;
    }
    // The header must fit, or the heap's allocator would cover a negative range.
    if (allocSize <= kHeapHeaderSize) {
        // The region is already reserved at this point, so it must go back before failing. A size
        // of 128 ends here if the partition leaves it unchanged, because no byte would remain for
        // blocks.
        UserPartitionAllocator.Release(address);
        ERROR_LOG(Hle, "sceHeapCreateHeap(): size %u is smaller than the heap header", size);
        return 0;
    }
    auto heap = std::make_unique<Heap>();
    heap->size = allocSize;
    heap->address = address;
    heap->fromTop = fromTop;
    // Blocks start behind the header: a region of 0x1000 bytes leaves 0xF80 for them, overhead
    // included.
    heap->alloc.InitRange(address + kHeapHeaderSize, allocSize - kHeapHeaderSize);
    heaps[address] = std::move(heap);
    DEBUG_LOG(Hle, "%08x=sceHeapCreateHeap(%08x, %08x, %08x)", address, size, attributes, option);
    return static_cast<int>(address);
}

// An unknown heap gives an error code here, while a heap without room gives AllocateBlock's
// 0xFFFFFFFF.
uint32_t sceHeapAllocHeapMemory(uint32_t heapAddress, uint32_t size) {
    Heap *heap = FindHeap(heapAddress);
    if (!heap) {
        ERROR_LOG(Hle, "sceHeapAllocHeapMemory(%08x, %08x): invalid heap", heapAddress, size);
        return kHeapErrorInvalidHeap;
    }
    return AllocateBlock(*heap, size, 4);
}

// Bad arguments, an unknown heap among them, give 0, unlike in sceHeapAllocHeapMemory. A full heap
// still gives 0xFFFFFFFF.
uint32_t sceHeapAllocHeapMemoryWithOption(uint32_t heapAddress, uint32_t size, uint32_t option) {
    Heap *heap = FindHeap(heapAddress);
    if (!heap) {
        ERROR_LOG(Hle, "sceHeapAllocHeapMemoryWithOption(%08x, %08x, %08x): invalid heap", heapAddress, size, option);
        return 0;
    }
    uint32_t alignment = 4;
    if (option != 0) {
        // The option record begins with its own size, followed by the alignment. An unreadable
        // record counts as size 0 and so fails the same check as one that is too short.
        const uint32_t optionSize = IsValidGuestRange(option, 4) ? ReadGuestU32(option) : 0;
        if (optionSize < 8 || !IsValidGuestRange(option, 8)) {
            ERROR_LOG(Hle, "sceHeapAllocHeapMemoryWithOption(%08x, %08x, %08x): invalid param size", heapAddress,
                      size, option);
            return 0;
        }
        if (optionSize > 8) {
            WARN_LOG(Hle, "sceHeapAllocHeapMemoryWithOption(): unexpected param size %d", optionSize);
            CompatReport::SendMessage("sceHeapAllocHeapMemoryWithOption(): unexpected param size %d", optionSize);
        }
        alignment = ReadGuestU32(option + 4);
    }
    // The alignment is also the size grain, which the allocator needs as a power of two; it
    // raises one below its own grain (0 included) to that grain.
    if (alignment != 0 && !IsPowerOfTwo(alignment)) {
        ERROR_LOG(Hle, "sceHeapAllocHeapMemoryWithOption(%08x, %08x, %08x): invalid alignment %08x", heapAddress,
                  size, option, alignment);
        return 0;
    }
    return AllocateBlock(*heap, size, alignment);
}

int sceHeapFreeHeapMemory(uint32_t heapAddress, uint32_t block) {
    Heap *heap = FindHeap(heapAddress);
    if (!heap) {
        ERROR_LOG(Hle, "sceHeapFreeHeapMemory(%08x, %08x): invalid heap", heapAddress, block);
        return static_cast<int>(kHeapErrorInvalidHeap);
    }
    // Freeing null succeeds without touching the heap, but only after the heap itself was found.
    if (block == 0)
        return 0;
    return heap->alloc.ReleaseExact(block) ? 0 : static_cast<int>(kHeapErrorBadAddress);
}

int sceHeapGetTotalFreeSize(uint32_t heapAddress) {
    Heap *heap = FindHeap(heapAddress);
    if (!heap) {
        ERROR_LOG(Hle, "sceHeapGetTotalFreeSize(%08x): invalid heap", heapAddress);
        return static_cast<int>(kHeapErrorInvalidHeap);
    }
    const uint32_t free = heap->alloc.GetTotalFreeBytes();
    // Leaves out the overhead of one block, so 0x1000 free bytes are reported as 0xFF8. Below 8
    // bytes the raw figure is returned, as the subtraction would wrap.
    return static_cast<int>(free >= kHeapBlockOverhead ? free - kHeapBlockOverhead : free);
}

int sceHeapIsAllocatedHeapMemory(uint32_t heapAddress, uint32_t block) {
    // The address is checked before the heap, so an invalid block address gives an error even with
    // an unknown heap. An unknown heap alone counts as "not allocated".
    if (!IsValidGuestAddress(block)) {
        ERROR_LOG(Hle, "sceHeapIsAllocatedHeapMemory(%08x, %08x): invalid address", heapAddress, block);
        return static_cast<int>(kHeapErrorBadAddress);
    }
    Heap *heap = FindHeap(heapAddress);
    if (!heap)
        return 0;
    return StartsTakenBlock(heap->alloc, block) ? 1 : 0;
}

int sceHeapDeleteHeap(uint32_t heapAddress) {
    auto it = heaps.find(heapAddress);
    if (it == heaps.end()) {
        ERROR_LOG(Hle, "sceHeapDeleteHeap(%08x): invalid heap", heapAddress);
        return static_cast<int>(kHeapErrorInvalidHeap);
    }
    // The region goes back to the partition with the heap, or every deleted heap would leak it.
    UserPartitionAllocator.ReleaseExact(it->second->address);
    // Must follow the release above, which still reads the address through the iterator.
    heaps.erase(it);
    DEBUG_LOG(Hle, "sceHeapDeleteHeap(%08x)", heapAddress);
    return 0;
}

void __HeapStartup() {
    heaps.clear();
}

void __HeapSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceHeap", 1);
    if (!section)
        return;
    uint32_t count = static_cast<uint32_t>(heaps.size());
    // On a load this replaces the current map's size with the stored count, which then drives the
    // loop below.
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        heaps.clear();
        // The order of the transfers must match the saving loop below: size, address, flag byte,
        // allocator. An error level of 2 or more ends the loop, so a damaged count can't keep
        // creating heaps.
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; i++) {
            auto heap = std::make_unique<Heap>();
            // The flag travels as one byte, which keeps the format independent of the size of
            // bool.
            uint8_t fromTop = 0;
            p.Transfer(&heap->size, sizeof(heap->size));
            p.Transfer(&heap->address, sizeof(heap->address));
            p.Transfer(&fromTop, sizeof(fromTop));
            heap->fromTop = fromTop != 0;
            heap->alloc.SerializeState(p);
            if (p.ErrorLevel() < 2)
                heaps[heap->address] = std::move(heap);
        }
        return;
    }
    for (auto &[address, heap] : heaps) {
        uint8_t fromTop = heap->fromTop;
        p.Transfer(&heap->size, sizeof(heap->size));
        p.Transfer(&heap->address, sizeof(heap->address));
        p.Transfer(&fromTop, sizeof(fromTop));
        heap->alloc.SerializeState(p);
    }
}

void RegisterHleTable_sceHeap() {
    RegisterModuleTable("sceHeap", sizeof(kSceHeapTable) / sizeof(kSceHeapTable[0]), kSceHeapTable);
}
