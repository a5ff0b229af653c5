/*
 * Serves the guest's requests for main RAM from two global block allocators and gives the memory
 * module its function table. A guest call enters through a table row; its wrapper takes arguments
 * from CPU registers, turns a guest name into host text, calls the matching function and puts the
 * answer in register 2. Allocating functions check the arguments, build a MemoryPart that claims
 * its block while being constructed, and trade it for a uid in kernelObjects; freeing and address
 * queries start from that uid. Start-up must run before guest calls, because it sets the allocator
 * ranges and registers the timeout events. Teardown empties the allocators and the thread-to-pool
 * map.
 */
#include "Core/HLE/sceKernelMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

uint32_t KernelSdkFlags = 0;
uint32_t KernelCompiledSdkVersion = 0;
uint32_t KernelCompilerVersion = 0;
bool TlsPoolIndexUsed[kTlsPoolIndexCount] = {};
std::multimap<SceUID, SceUID> TlsPoolsByThread;

// Both timer numbers stay -1 until start-up registers the events, so nothing may schedule a pool
// timeout before then.
int vplWaitTimer = -1;
int fplWaitTimer = -1;

// Partition blocks

MemoryPart::MemoryPart(BlockAllocator &allocator) : allocator(allocator) {}

// Claims the block during construction and cannot return an error, so a caller must compare
// address with kInvalidAddress before it uses the object or gives it a uid.
MemoryPart::MemoryPart(BlockAllocator &allocator, const char *text, uint32_t size, uint32_t type,
                       uint32_t addressOrAlignment)
    : allocator(allocator) {
    // snprintf cuts the text to 31 characters plus a terminator. The object keeps its own copy, so
    // the caller's buffer may go away afterwards.
    snprintf(name, sizeof(name), "%s", text);
    switch (type) {
    case 0:
    case 1:
        address = allocator.Allocate(size, type == 1, name);
        break;
    case 2:
        // The requested address is rounded down to a 256-byte boundary: 0x08900123 becomes
        // 0x08900100. The size is passed on unchanged, so the block is not lengthened to make up
        // for the shift.
        address = allocator.AllocAt(addressOrAlignment & ~0xFFu, size, name);
        break;
    case 3:
    case 4:
        // Here addressOrAlignment is an alignment, not a place. This constructor does not check
        // it, so a caller must already have refused zero and values that are not powers of two.
        address = allocator.AllocateWithAlignment(size, 0x100, addressOrAlignment, type == 4, name);
        break;
    // An unknown type allocates nothing and leaves address at its initial 0xFFFFFFFF, which
    // callers see as a failed allocation.
    default:
        break;
    }
}

MemoryPart::~MemoryPart() {
    // An object whose allocation failed, or that was never filled by a load, owns no block. This
    // test is what lets the allocating functions simply delete a failed MemoryPart.
    if (address != BlockAllocator::kInvalidAddress)
        allocator.Release(address);
}

void MemoryPart::SummaryText(char *buffer, size_t size) const {
    // The object stores no size, so the allocator is asked for it. The end address printed is
    // exclusive: a block of 0x200 bytes at 0x08900000 shows as 08900000 - 08900200.
    const uint32_t blockSize = allocator.BlockSizeAt(address);
    snprintf(buffer, size, "MemPart: %08x - %08x\tsize: %08x", address, address + blockSize, blockSize);
}

// Carries only the address and the name. Loading does not claim the block again, so the
// allocator's own record of it has to be restored separately.
void MemoryPart::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("PMB", 1);
    if (!section)
        return;
    p.Transfer(&address, sizeof(address));
    p.Transfer(name, sizeof(name));
    // Loaded bytes may lack a terminator, and ObjectName hands the array out as a C string. When
    // saving, this byte is zero already.
    name[kNameSize - 1] = '\0';
}

// Guest functions

namespace {

// The guest's name text, at most 31 characters of it, never read past the end of its view.
// Null, after the bad-pointer sequence, when the address does not translate.
const char *ReadGuestName(uint32_t address, char (&out)[MemoryPart::kNameSize]) {
    if (!IsValidGuestAddress(address)) {
        // Called only for how it handles a bad address; the pointer it returns is dropped.
        GetPointer(address);
        return nullptr;
    }
    const char *text = reinterpret_cast<const char *>(GuestMemoryBase + address);
    // Two limits apply, and the smaller wins: the bytes left in the view and the 31 characters
    // that fit. A 40-character name is cut to 31, and a name starting 5 bytes before the end of
    // the view yields at most 5.
    const size_t length = strnlen(text, std::min<size_t>(GuestBytesLeftInView(address), sizeof(out) - 1));
    memcpy(out, text, length);
    // The wrappers pass an uninitialised buffer and the copy leaves out the terminator, so it has
    // to be written here.
    out[length] = '\0';
    return out;
}

// Keeps a null pointer away from %s in log calls that run before the name has been checked.
const char *Printable(const char *name) {
    return name ? name : "(null)";
}

}  // namespace

uint32_t sceKernelMaxFreeMemSize() {
    // This is the largest single hole, not the sum. With free holes of 0x1000 and 0x3000 bytes it
    // gives 0x3000, while sceKernelTotalFreeMemSize gives 0x4000.
    const uint32_t size = UserPartitionAllocator.GetLargestFreeBlockSize();
    DEBUG_LOG(Kernel, "%08x (dec %i)=sceKernelMaxFreeMemSize()", size, size);
    return size;
}

uint32_t sceKernelTotalFreeMemSize() {
    const uint32_t size = UserPartitionAllocator.GetTotalFreeBytes();
    DEBUG_LOG(Kernel, "%08x (dec %i)=sceKernelTotalFreeMemSize()", size, size);
    return size;
}

// Returns a uid, or an error code cast to a negative int. The order of the checks is visible to
// the guest: when several arguments are bad, the first failing test picks the error, in the order
// name, size, partition, type, alignment.
int sceKernelAllocPartitionMemory(int partition, const char *name, int type, uint32_t size, uint32_t address) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelAllocPartitionMemory(): invalid name", kErrorNoName);
        CompatReport::SendMessage("%08x=sceKernelAllocPartitionMemory(): invalid name", kErrorNoName);
        return static_cast<int>(kErrorNoName);
    }
    if (size == 0) {
        WARN_LOG(Kernel, "%08x=sceKernelAllocPartitionMemory(): invalid size %x", kErrorIllegalMemBlockSize, size);
        CompatReport::SendMessage("%08x=sceKernelAllocPartitionMemory(): invalid size %x", kErrorIllegalMemBlockSize,
                                  size);
        return static_cast<int>(kErrorIllegalMemBlockSize);
    }
    // 2 and 6 name the user partition, and 5 is served from it too; the kernel's are refused.
    const uint32_t part = static_cast<uint32_t>(partition);
    // Working on the unsigned value sends negative numbers down the same path. Partition 4 gives
    // kErrorIllegalPartitionAccess, while 0, 7 and -1 give kErrorIllegalPartition.
    if (part != 2 && part != 5 && part != 6) {
        const bool kernelPartition = part == 1 || part == 3 || part == 4 || part == 8 || part == 9;
        const uint32_t error = kernelPartition ? kErrorIllegalPartitionAccess : kErrorIllegalPartition;
        WARN_LOG(Kernel, "%08x=sceKernelAllocPartitionMemory(): invalid partition %x", error, partition);
        CompatReport::SendMessage("%08x=sceKernelAllocPartitionMemory(): invalid partition %x", error, partition);
        return static_cast<int>(error);
    }
    // The cast turns a negative type into a huge number, so one comparison refuses both ends of
    // the range.
    if (static_cast<uint32_t>(type) > 4) {
        WARN_LOG(Kernel, "%08x=sceKernelAllocPartitionMemory(): invalid type %x", kErrorIllegalMemBlockType, type);
        CompatReport::SendMessage("%08x=sceKernelAllocPartitionMemory(): invalid type %x", kErrorIllegalMemBlockType,
                                  type);
        return static_cast<int>(kErrorIllegalMemBlockType);
    }
    // For types 3 and 4 the address argument is an alignment and must be a power of two. 0x1000 &
    // 0x0FFF is 0 and passes; 0x1800 & 0x17FF is 0x1000 and is refused. Zero needs its own test
    // because its mask result is also 0.
    if ((type == 3 || type == 4) && (address == 0 || (address & (address - 1)) != 0)) {
        WARN_LOG(Kernel, "%08x=sceKernelAllocPartitionMemory(): invalid alignment %x", kErrorIllegalAlignment,
                 address);
        CompatReport::SendMessage("%08x=sceKernelAllocPartitionMemory(): invalid alignment %x",
                                  kErrorIllegalAlignment, address);
        return static_cast<int>(kErrorIllegalAlignment);
    }

    MemoryPart *block = new MemoryPart(UserPartitionAllocator, name, size, static_cast<uint32_t>(type), address);
    // Covers a full partition as well as a fixed address that cannot be had; the guest gets the
    // illegal-size error for both.
    if (block->address == BlockAllocator::kInvalidAddress) {
        delete block;
        ERROR_LOG(Kernel,
                  "sceKernelAllocPartitionMemory(partition = %i, %s, type= %i, size= %i, addr= %08x): allocation "
                  "failed",
                  partition, name, type, size, address);
        return static_cast<int>(kErrorIllegalMemBlockSize);
    }
    // Until Create succeeds this function owns the object and must delete it on failure.
    // Afterwards the uid is the handle by which the free calls destroy it.
    const SceUID uid = kernelObjects.Create(block);
    if (uid == 0) {
        // The table has logged and reported it; the block goes back.
        delete block;
        return static_cast<int>(kErrorIllegalMemBlockSize);
    }
    DEBUG_LOG(Kernel, "%i = sceKernelAllocPartitionMemory(partition = %i, %s, type= %i, size= %i, addr= %08x)", uid,
              partition, name, type, size, address);
    return uid;
}

int sceKernelFreePartitionMemory(SceUID uid) {
    DEBUG_LOG(Kernel, "sceKernelFreePartitionMemory(%d)", uid);
    // Destroying the object is what frees the memory, since the MemoryPart destructor releases the
    // block. The table's result code goes straight back to the guest.
    return static_cast<int>(kernelObjects.Destroy<MemoryPart>(uid));
}

// An unknown uid answers 0, not the error code that Get fills in.
uint32_t sceKernelGetBlockHeadAddr(SceUID uid) {
    uint32_t error = 0;
    MemoryPart *block = kernelObjects.Get<MemoryPart>(uid, error);
    if (!block) {
        ERROR_LOG(Kernel, "sceKernelGetBlockHeadAddr failed(%i)", uid);
        return 0;
    }
    DEBUG_LOG(Kernel, "%08x = sceKernelGetBlockHeadAddr(%i)", block->address, uid);
    return block->address;
}

// Allocates from the user partition like sceKernelAllocPartitionMemory, but takes no partition or
// placement address. A paramsAddress that is not a valid guest range, such as 0, skips the size
// check and the allocation goes ahead.
uint32_t AllocMemoryBlock(const char *name, uint32_t type, uint32_t size, uint32_t paramsAddress) {
    // The parameter block's first word is its size; only the bare 4-byte block exists.
    if (IsValidGuestRange(paramsAddress, 4)) {
        // The memory watches are told of the 4-byte access, with the current pc, before the word
        // is read.
        CheckMemoryWatches(paramsAddress, false, 4, CurrentCpuState->pc);
        const uint32_t length = ReadGuestU32(paramsAddress);
        if (length != 4) {
            ERROR_LOG(Kernel, "AllocMemoryBlock(%s): unsupported params size %d", Printable(name), length);
            CompatReport::SendMessage("AllocMemoryBlock(%s): unsupported params size %d", Printable(name), length);
            return kErrorIllegalPartition;
        }
    }
    // Only 0 (low) and 1 (high) get through, so the MemoryPart constructor never uses the 0 passed
    // below as its last argument.
    if (type > 1) {
        ERROR_LOG(Kernel, "AllocMemoryBlock(%s): unsupported type %d", Printable(name), type);
        CompatReport::SendMessage("AllocMemoryBlock(%s): unsupported type %d", Printable(name), type);
        return kErrorIllegalMemBlockType;
    }
    if (size == 0) {
        WARN_LOG(Kernel, "AllocMemoryBlock(%s): invalid size %x", Printable(name), size);
        CompatReport::SendMessage("AllocMemoryBlock(%s): invalid size %x", Printable(name), size);
        return kErrorIllegalMemBlockSize;
    }
    // The name is tested last here, so a null name combined with another bad argument reports the
    // other error. That is why the messages above go through Printable.
    if (!name) {
        ERROR_LOG(Kernel, "AllocMemoryBlock(): NULL name");
        CompatReport::SendMessage("AllocMemoryBlock(): NULL name");
        return kErrorNoName;
    }

    MemoryPart *block = new MemoryPart(UserPartitionAllocator, name, size, type, 0);
    if (block->address == BlockAllocator::kInvalidAddress) {
        delete block;
        ERROR_LOG(Kernel, "AllocMemoryBlock(%s, %i, %08x, %08x): allocation failed", name, type, size, paramsAddress);
        return kErrorIllegalMemBlockSize;
    }
    const SceUID uid = kernelObjects.Create(block);
    if (uid == 0) {
        delete block;
        return kErrorIllegalMemBlockSize;
    }
    INFO_LOG(Kernel, "%08x=AllocMemoryBlock(SysMemUserForUser_FE707FDF)(%s, %i, %08x, %08x)", uid, name, type, size,
             paramsAddress);
    return static_cast<uint32_t>(uid);
}

uint32_t FreeMemoryBlock(SceUID uid) {
    INFO_LOG(Kernel, "FreeMemoryBlock(%08x)", uid);
    return kernelObjects.Destroy<MemoryPart>(uid);
}

// The block address travels through guest memory, not the return value. The function returns 0 for
// an unknown uid too, and then leaves the word at resultAddress untouched.
uint32_t GetMemoryBlockPtr(SceUID uid, uint32_t resultAddress) {
    uint32_t error = 0;
    MemoryPart *block = kernelObjects.Get<MemoryPart>(uid, error);
    if (!block) {
        ERROR_LOG(Kernel, "GetMemoryBlockPtr(%08x, %08x) failed", uid, resultAddress);
        return 0;
    }
    INFO_LOG(Kernel, "GetMemoryBlockPtr(%08x, %08x) = %08x", uid, resultAddress, block->address);
    // WriteGuestU32 takes the value first and the guest address second.
    WriteGuestU32(block->address, resultAddress);
    return 0;
}

// Start-up and teardown

void __KernelMemoryStartup() {
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    // The user partition's size depends on GuestRamSize, so the RAM size must be settled before
    // start-up runs.
    UserPartitionAllocator.InitRange(kUserPartitionStart, GuestRamSize - kUserPartitionOffset);
    INFO_LOG(Kernel, "Kernel and user memory pools initialized");

    // The events must be registered before the scheduler wiring below, which passes these numbers
    // on by value.
    vplWaitTimer = CoreTiming::AddEventType("VplTimeout", __KernelVplTimeout);
    fplWaitTimer = CoreTiming::AddEventType("FplTimeout", __KernelFplTimeout);

    KernelSdkFlags = 0;
    KernelCompiledSdkVersion = 0;
    KernelCompilerVersion = 0;
    // Frees every pool index for the new run. The companion map TlsPoolsByThread is emptied in
    // teardown instead.
    std::fill(std::begin(TlsPoolIndexUsed), std::end(TlsPoolIndexUsed), false);

    __KernelAddThreadEndHook(__KernelTlsplThreadEnd);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Vpl, __KernelVplBeginCallback, __KernelVplEndCallback);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Fpl, __KernelFplBeginCallback, __KernelFplEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Vpl, vplWaitTimer, false);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Fpl, fplWaitTimer, false);

    // Must follow InitRange, and comes before any guest allocation so that a low request cannot
    // take the start of the partition. The block has no MemoryPart and so no uid, which means the
    // guest's free calls cannot name it; teardown's ReleaseAllBlocks drops it.
    UserPartitionAllocator.AllocAt(kUserPartitionStart, kUserSystemLibSize, "usersystemlib");
}

void __KernelMemoryTeardown() {
    UserPartitionAllocator.ReleaseAllBlocks();
    KernelPartitionAllocator.ReleaseAllBlocks();
    // The map is a global that outlives a run, so thread and pool ids left in it would otherwise
    // be matched against the next run's objects.
    TlsPoolsByThread.clear();
}

// The table

namespace {

// Returns a reference, so the wrappers use it both to read arguments and to store results.
// Arguments start at register 4 and the result goes in register 2.
uint32_t &Reg(int n) {
    return CurrentCpuState->r[n];
}

void WrapMaxFreeMemSize() {
    Reg(2) = sceKernelMaxFreeMemSize();
}

void WrapTotalFreeMemSize() {
    Reg(2) = sceKernelTotalFreeMemSize();
}

// The fifth argument arrives in register 8, not on the stack. The name buffer lives only for this
// call, which is enough because MemoryPart copies the text.
void WrapAllocPartitionMemory() {
    char name[MemoryPart::kNameSize];
    // A bad name address is not refused here: the null result goes on to the function, which
    // answers kErrorNoName.
    const char *text = ReadGuestName(Reg(5), name);
    Reg(2) = static_cast<uint32_t>(sceKernelAllocPartitionMemory(static_cast<int>(Reg(4)), text,
                                                                 static_cast<int>(Reg(6)), Reg(7), Reg(8)));
}

void WrapFreePartitionMemory() {
    Reg(2) = static_cast<uint32_t>(sceKernelFreePartitionMemory(static_cast<SceUID>(Reg(4))));
}

void WrapGetBlockHeadAddr() {
    Reg(2) = sceKernelGetBlockHeadAddr(static_cast<SceUID>(Reg(4)));
}

void WrapGetMemoryBlockPtr() {
    Reg(2) = GetMemoryBlockPtr(static_cast<SceUID>(Reg(4)), Reg(5));
}

void WrapFreeMemoryBlock() {
    Reg(2) = FreeMemoryBlock(static_cast<SceUID>(Reg(4)));
}

// The name is the first argument here, in register 4, whereas WrapAllocPartitionMemory finds it in
// register 5 after the partition.
void WrapAllocMemoryBlock() {
    char name[MemoryPart::kNameSize];
    const char *text = ReadGuestName(Reg(4), name);
    Reg(2) = AllocMemoryBlock(text, Reg(5), Reg(6), Reg(7));
}

// Rows with a null function belong to functions that are not built yet; the dispatcher answers
// them.
const HLETableEntry kSysMemUserForUser[] = {
    {0xA291F107, WrapMaxFreeMemSize, "sceKernelMaxFreeMemSize", 'x', "", 0, 0},
    {0xF919F628, WrapTotalFreeMemSize, "sceKernelTotalFreeMemSize", 'x', "", 0, 0},
    {0x3FC9AE6A, WrapHle<&sceKernelDevkitVersion>, "sceKernelDevkitVersion", 'x', "", 0, 0},
    {0x237DBD4F, WrapAllocPartitionMemory, "sceKernelAllocPartitionMemory", 'i', "isixx", 0, 0},
    {0xB6D61D02, WrapFreePartitionMemory, "sceKernelFreePartitionMemory", 'i', "i", 0, 0},
    {0x9D9A5BA1, WrapGetBlockHeadAddr, "sceKernelGetBlockHeadAddr", 'x', "i", 0, 0},
    {0x13A5ABEF, WrapHle<&sceKernelPrintf>, "sceKernelPrintf", 'i', "s", 0, 0},
    {0x7591C7DB, WrapHle<&sceKernelSetCompiledSdkVersion>, "sceKernelSetCompiledSdkVersion", 'i', "i", 0, 0},
    {0x342061E5, WrapHle<&sceKernelSetCompiledSdkVersion370>, "sceKernelSetCompiledSdkVersion370", 'i', "i", 0, 0},
    {0x315AD3A0, WrapHle<&sceKernelSetCompiledSdkVersion380_390>, "sceKernelSetCompiledSdkVersion380_390", 'i', "i", 0, 0},
    {0xEBD5C3E6, WrapHle<&sceKernelSetCompiledSdkVersion395>, "sceKernelSetCompiledSdkVersion395", 'i', "i", 0, 0},
    {0x057E7380, WrapHle<&sceKernelSetCompiledSdkVersion401_402>, "sceKernelSetCompiledSdkVersion401_402", 'i', "i", 0, 0},
    {0xF77D77CB, WrapHle<&sceKernelSetCompilerVersion>, "sceKernelSetCompilerVersion", 'i', "i", 0, 0},
    {0x91DE343C, WrapHle<&sceKernelSetCompiledSdkVersion500_505>, "sceKernelSetCompiledSdkVersion500_505", 'i', "i", 0, 0},
    {0x7893F79A, WrapHle<&sceKernelSetCompiledSdkVersion507>, "sceKernelSetCompiledSdkVersion507", 'i', "i", 0, 0},
    {0x35669D4C, WrapHle<&sceKernelSetCompiledSdkVersion600_602>, "sceKernelSetCompiledSdkVersion600_602", 'i', "i", 0, 0},
    {0x1B4217BC, WrapHle<&sceKernelSetCompiledSdkVersion603_605>, "sceKernelSetCompiledSdkVersion603_605", 'i', "i", 0, 0},
    {0x358CA1BB, WrapHle<&sceKernelSetCompiledSdkVersion606>, "sceKernelSetCompiledSdkVersion606", 'i', "i", 0, 0},
    {0xFC114573, WrapHle<&sceKernelGetCompiledSdkVersion>, "sceKernelGetCompiledSdkVersion", 'i', "", 0, 0},
    {0x2A3E5280, nullptr, "sceKernelQueryMemoryInfo", '?', "", 0, 0},
    {0xACBD88CA, WrapHle<&SysMemUserForUser_ACBD88CA>, "SysMemUserForUser_ACBD88CA", 'x', "", 0, 0},
    {0x945E45DA, WrapHle<&SysMemUserForUser_945E45DA>, "SysMemUserForUser_945E45DA", 'x', "", 0, 0},
    {0xA6848DF8, nullptr, "sceKernelSetUsersystemLibWork", '?', "", 0, 0},
    {0x6231A71D, nullptr, "sceKernelSetPTRIG", '?', "", 0, 0},
    {0x39F49610, nullptr, "sceKernelGetPTRIG", '?', "", 0, 0},
    {0xDB83A952, WrapGetMemoryBlockPtr, "SysMemUserForUser_DB83A952", 'x', "xx", 0, 0},
    {0x50F61D8A, WrapFreeMemoryBlock, "SysMemUserForUser_50F61D8A", 'x', "x", 0, 0},
    {0xFE707FDF, WrapAllocMemoryBlock, "SysMemUserForUser_FE707FDF", 'x', "sxxx", 0, 0},
    {0xD8DE5C1E, WrapHle<&SysMemUserForUser_D8DE5C1E>, "SysMemUserForUser_D8DE5C1E", 'x', "", 0, 0},
};
// Stops the build when a row is added or dropped without changing this number.
static_assert(sizeof(kSysMemUserForUser) / sizeof(kSysMemUserForUser[0]) == 29);

}  // namespace

void RegisterHleTable_SysMemUserForUser() {
    // The table has static storage, so the pointer stays valid for as long as the program runs.
    RegisterModuleTable("SysMemUserForUser", static_cast<int>(std::size(kSysMemUserForUser)), kSysMemUserForUser);
}
