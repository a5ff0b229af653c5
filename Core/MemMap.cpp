/*
 * Backs the guest address space with one host memory file mapped several times into a reserved 4
 * GiB range, so mirrored addresses reach the same bytes without translation. The view table drives
 * this: set-up sizes its RAM rows, adds up the file size and maps the rows in table order, while
 * teardown clears the pointers they filled in. The instruction readers sit on top and swap marker
 * words found in guest code for the instructions behind them, using the current CPU's block cache
 * and the replacement table.
 */
#include "Core/MemMap.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/CodeTranslator.h"
#include "Core/MIPS/MIPS.h"
#include "common/Log.h"
#include "platform/MemArena.h"

uint8_t *GuestMemoryBase = nullptr;
uint32_t GuestRamSize = kGuestMinRamSize;

uint8_t *GuestScratchpad = nullptr;
uint8_t *GuestVram = nullptr;
uint8_t *GuestRam = nullptr;

namespace {

constexpr uint64_t kArenaSize = 0x100000000ULL;

uint8_t *viewPointers[kGuestMemoryViewCount];

// Taken by set-up and teardown only; the access functions take no lock.
std::recursive_mutex memoryMapLock;
platform::MemArena arena;

}  // namespace

// Row order matters: a mirror row reuses the file offset of the last mapped row without the mirror
// flag, so it has to follow the row it repeats before another region starts. The RAM sizes here
// are starting values that set-up overwrites.
MemoryView GuestMemoryViews[kGuestMemoryViewCount] = {
    {&GuestScratchpad, &viewPointers[0], 0x00010000, kGuestScratchpadSize, 0},
    {nullptr, &viewPointers[1], 0x40010000, kGuestScratchpadSize, MV_MIRROR_PREVIOUS},
    {&GuestVram, &viewPointers[2], 0x04000000, kGuestVramSize, 0},
    {nullptr, &viewPointers[3], 0x04200000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[4], 0x04400000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[5], 0x04600000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[6], 0x44000000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[7], 0x44200000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[8], 0x44400000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[9], 0x44600000, kGuestVramSize, MV_MIRROR_PREVIOUS},
    {&GuestRam, &viewPointers[10], 0x08000000, GuestRamSize, MV_MAIN_RAM},
    {nullptr, &viewPointers[11], 0x48000000, GuestRamSize, MV_MAIN_RAM | MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[12], 0x88000000, GuestRamSize, MV_MAIN_RAM | MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[13], 0x09F00000, GuestRamSize, MV_EXTRA_RAM1},
    {nullptr, &viewPointers[14], 0x49F00000, GuestRamSize, MV_EXTRA_RAM1 | MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[15], 0x89F00000, GuestRamSize, MV_EXTRA_RAM1 | MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[16], 0x0BE00000, GuestRamSize, MV_EXTRA_RAM2},
    {nullptr, &viewPointers[17], 0x4BE00000, GuestRamSize, MV_EXTRA_RAM2 | MV_MIRROR_PREVIOUS},
    {nullptr, &viewPointers[18], 0x8BE00000, GuestRamSize, MV_EXTRA_RAM2 | MV_MIRROR_PREVIOUS},
};

namespace {

bool IsRamRow(const MemoryView &view) {
    return (view.flags & (MV_MAIN_RAM | MV_EXTRA_RAM1 | MV_EXTRA_RAM2)) != 0;
}

// The main RAM views already span the whole of GuestRamSize, which is all the rule accepts;
// extra RAM views would map different memory over part of them, so they stay unmapped.
bool IsMappedRow(const MemoryView &view) {
    return (view.flags & (MV_EXTRA_RAM1 | MV_EXTRA_RAM2)) == 0;
}

void ClearViewPointers() {
    for (MemoryView &view : GuestMemoryViews) {
        *view.viewBase = nullptr;
        if (view.regionBase)
            *view.regionBase = nullptr;
    }
}

// Also runs at the start of set-up and after a failed mapping, so it has to cope with a partly
// built state. The whole range goes back in one call instead of view by view, and nulling the base
// keeps a second run from releasing it again.
void ReleaseArena() {
    if (GuestMemoryBase)
        platform::ReleaseAddressSpace(GuestMemoryBase, kArenaSize);
    GuestMemoryBase = nullptr;
    arena.ReleaseFile();
    ClearViewPointers();
}

}  // namespace

bool InitGuestMemory(uint32_t ramSize) {
    std::lock_guard<std::recursive_mutex> guard(memoryMapLock);
    // The old memory goes first, so a refused size leaves no guest memory mapped, while
    // GuestRamSize keeps its previous value.
    ReleaseArena();

    if (ramSize < kGuestMinRamSize || ramSize % kGuestRamSizeGrain != 0 || ramSize > kGuestMaxRamSize) {
        ERROR_LOG(MemMap, "Unusable guest RAM size %08x", ramSize);
        return false;
    }
    GuestRamSize = ramSize;

    size_t fileSize = 0;
    for (MemoryView &view : GuestMemoryViews) {
        if (IsRamRow(view))
            view.size = ramSize;
        // Mirrors add nothing to the file: with 32 MiB of RAM it holds 0x4000 + 0x200000 +
        // 0x2000000 = 0x2204000 bytes.
        if (IsMappedRow(view) && !(view.flags & MV_MIRROR_PREVIOUS))
            fileSize += view.size;
    }

    if (!arena.CreateFile("guest-memory", fileSize)) {
        ERROR_LOG(MemMap, "Cannot create the guest memory file: %s", strerror(errno));
        return false;
    }
    uint8_t *base = static_cast<uint8_t *>(platform::ReserveAddressSpace(kArenaSize));
    if (!base) {
        ERROR_LOG(MemMap, "Cannot reserve the guest address space: %s", strerror(errno));
        arena.ReleaseFile();
        return false;
    }
    // Set before the mapping loop because ReleaseArena finds the range through it when a view
    // fails.
    GuestMemoryBase = base;

    size_t nextOffset = 0;
    size_t regionOffset = 0;
    for (MemoryView &view : GuestMemoryViews) {
        if (!IsMappedRow(view))
            continue;
        // Offsets come out as 0 for the scratchpad, 0x4000 for VRAM and 0x204000 for main RAM; a
        // mirror leaves nextOffset alone and maps regionOffset again.
        if (!(view.flags & MV_MIRROR_PREVIOUS)) {
            regionOffset = nextOffset;
            nextOffset += view.size;
        }
        void *mapped = arena.MapView(regionOffset, view.size, base + view.guestAddress);
        if (!mapped) {
            ERROR_LOG(MemMap, "Cannot map the guest view at %08x: %s", view.guestAddress, strerror(errno));
            ReleaseArena();
            return false;
        }
        *view.viewBase = static_cast<uint8_t *>(mapped);
        if (view.regionBase)
            *view.regionBase = static_cast<uint8_t *>(mapped);
    }
    return true;
}

void ShutdownGuestMemory() {
    std::lock_guard<std::recursive_mutex> guard(memoryMapLock);
    ReleaseArena();
}

uint32_t ReadGuestOpcodeNoReplace(uint32_t address) {
    uint32_t op = ReadGuestU32(address);
    CodeTranslator *translator = CurrentCpuState->codeTranslator;
    if ((op & 0xFF000000) == 0x68000000 && translator) {
        const JitBlockCache *cache = translator->GetBlockCache();
        int32_t block = cache->FindBlockForEmuhackOp(op, true);
        // A negative index means no block was found for the marker, and the raw word is returned.
        if (block >= 0)
            return cache->FirstOpOfBlock(block);
    }
    return op;
}

// The mask drops the low two bits of the top byte, so 0x68 to 0x6B match, which takes in both
// block markers and replacement ops.
static bool IsEmuhackOp(uint32_t op) {
    return (op & 0xFC000000) == 0x68000000;
}

uint32_t ReadGuestInstruction(uint32_t address, bool resolveReplacements) {
    uint32_t op = ReadGuestU32(address);
    if (!IsEmuhackOp(op))
        return op;

    CodeTranslator *translator = CurrentCpuState->codeTranslator;
    if ((op & 0xFF000000) == 0x68000000 && translator) {
        const JitBlockCache *cache = translator->GetBlockCache();
        int32_t block = cache->FindBlockForEmuhackOp(op, true);
        if (block < 0)
            return op;
        // The covered op can itself be a 0x6A replacement op, which is why a second lookup may
        // follow; that one goes by address, not by op.
        op = cache->FirstOpOfBlock(block);
        if (!resolveReplacements || (op & 0xFF000000) != 0x6A000000)
            return op;
        uint32_t replaced;
        if (!LookUpReplacedOp(address, replaced)) {
            WriteLog(LogSeverity::Error, LogCategoryId::Hle, "MemMap", 442,
                     "Replacement, but no replacement op? %08x", op);
            return op;
        }
        if (IsEmuhackOp(replaced))
            WriteLog(LogSeverity::Error, LogCategoryId::Hle, "MemMap", 436, "WTF 1");
        return replaced;
    }

    // Handles a replacement op that sits directly in memory. A block marker also gets here when
    // there is no translator, fails this test and is returned unchanged.
    if (!resolveReplacements || (op & 0xFF000000) != 0x6A000000)
        return op;
    uint32_t replaced;
    if (!LookUpReplacedOp(address, replaced))
        return op;
    if (IsEmuhackOp(replaced))
        WriteLog(LogSeverity::Error, LogCategoryId::Hle, "MemMap", 453, "WTF 2");
    return replaced;
}
