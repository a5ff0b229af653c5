// Guest DMA copies. A copy that touches video memory is offered to the GPU engine first, since
// the engine may hold the only current copy of a frame buffer.

#include "Core/HLE/sceDmac.h"

#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

uint64_t busyUntilTicks = 0;

// Copies below this size finish before the caller could notice.
constexpr int32_t kImmediateCopyLimit = 272;
// The controller moves this many bytes per microsecond.
constexpr int32_t kBytesPerMicrosecond = 236;

// The argument tests both calls share; 0 when the copy may go ahead.
uint32_t CheckArguments(const char *function, uint32_t destination, uint32_t source, int32_t size) {
    if (size == 0) {
        ERROR_LOG(Hle, "%s(dest=%08x, src=%08x, size=%i): invalid size", function, destination, source, size);
        return kDmacErrorBadSize;
    }
    if (!IsValidGuestAddress(destination) || !IsValidGuestAddress(source)) {
        ERROR_LOG(Hle, "%s(dest=%08x, src=%08x, size=%i): invalid address", function, destination, source, size);
        return kDmacErrorBadAddress;
    }
    const int32_t destinationEnd = static_cast<int32_t>(destination + static_cast<uint32_t>(size));
    const int32_t sourceEnd = static_cast<int32_t>(source + static_cast<uint32_t>(size));
    if (size < 0 || destinationEnd < 0 || sourceEnd < 0) {
        ERROR_LOG(Hle, "%s(dest=%08x, src=%08x, size=%i): illegal size", function, destination, source, size);
        return kDmacErrorIllegalSize;
    }
    // Both whole ranges, or the copy would run past the end of a mapping.
    const uint32_t bytes = static_cast<uint32_t>(size);
    if (!IsValidGuestRange(destination, bytes) || !IsValidGuestRange(source, bytes)) {
        ERROR_LOG(Hle, "%s(dest=%08x, src=%08x, size=%i): invalid address", function, destination, source, size);
        return kDmacErrorBadAddress;
    }
    return 0;
}

uint32_t DoCopy(uint32_t destination, uint32_t source, int32_t size) {
    const uint32_t bytes = static_cast<uint32_t>(size);
    const bool vram = IsGuestVramAddress(destination) || IsGuestVramAddress(source);
    if (!(vram && CurrentGpuEngine && CurrentGpuEngine->TryMemoryCopy(destination, source, bytes))) {
        memmove(GuestMemoryBase + destination, GuestMemoryBase + source, bytes);
        CheckMemoryWatches(destination, true, bytes, CurrentCpuState->pc);
    }
    CurrentCpuState->InvalidateCodeRange(destination, bytes);

    if (size < kImmediateCopyLimit)
        return 0;
    const int usec = size / kBytesPerMicrosecond;
    busyUntilTicks = CoreTiming::CurrentTicks() + static_cast<uint64_t>(CoreTiming::UsToCycles(usec));
    return DeferSyscallResult(0, "dmac copy", usec);
}

bool Busy() {
    return CoreTiming::CurrentTicks() < busyUntilTicks;
}

}  // namespace

void __DmacStartup() {
    busyUntilTicks = 0;
}

void __DmacSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceDmac", 1);
    if (!section)
        return;
    p.Transfer(&busyUntilTicks, sizeof(busyUntilTicks));
}

uint32_t sceDmacMemcpy(uint32_t destination, uint32_t source, int32_t size) {
    if (const uint32_t error = CheckArguments("sceDmacMemcpy", destination, source, size))
        return error;
    if (Busy()) {
        // The hardware would read what the running transfer has not written yet; we copy anyway.
        WARN_LOG(Hle, "sceDmacMemcpy(dest=%08x, src=%08x, size=%i): overlapping read", destination, source, size);
        CompatReport::SendMessage("sceDmacMemcpy(dest=%08x, src=%08x, size=%i): overlapping read", destination, source,
                                  size);
    }
    return DoCopy(destination, source, size);
}

uint32_t sceDmacTryMemcpy(uint32_t destination, uint32_t source, int32_t size) {
    if (const uint32_t error = CheckArguments("sceDmacTryMemcpy", destination, source, size))
        return error;
    if (Busy()) {
        DEBUG_LOG(Hle, "sceDmacTryMemcpy(dest=%08x, src=%08x, size=%i): busy", destination, source, size);
        return kDmacErrorBusy;
    }
    return DoCopy(destination, source, size);
}

namespace {

const HLETableEntry kSceDmacTable[] = {
    {0x617F3FE6, &WrapHle<&sceDmacMemcpy>, "sceDmacMemcpy", 'x', "xxi", 0, 0},
    {0xD97F94D8, &WrapHle<&sceDmacTryMemcpy>, "sceDmacTryMemcpy", 'x', "xxi", 0, 0},
};

}  // namespace

void RegisterHleTable_sceDmac() {
    RegisterModuleTable("sceDmac", sizeof(kSceDmacTable) / sizeof(kSceDmacTable[0]), kSceDmacTable);
}
