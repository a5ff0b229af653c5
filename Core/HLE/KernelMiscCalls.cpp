// The kernel's small system functions: caches, GPIO, system status, game exit, devkit version.

#include <cstdint>

#include "Core/Core.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Returned by the invalidate call for a negative size or a range that ends in the upper half of
// the address space.
constexpr uint32_t kErrorBadAddress = 0x800200D3;
constexpr uint32_t kErrorCacheAlignment = 0x8002044C;
// The write-back call answers a negative size with this code, while the invalidate call answers it
// with kErrorBadAddress. Guests can tell the two apart, so they should not be merged.
constexpr uint32_t kErrorCacheBadSize = 0x80000104;
constexpr uint32_t kCacheLine = 64;
// The whole guest address space, for the translator.
constexpr uint32_t kAllCode = 0x3FFFFFFF;

// The host start-up may run the kernel without a GPU object (tools, tests).
void ForgetGpuRange(uint32_t address, uint32_t size, int kind) {
    if (CurrentGpuEngine)
        CurrentGpuEngine->ForgetCachedRange(address, size, kind);
}

}  // namespace

// Data cache: the console's copies only matter to the GPU object, which keeps its own.

int sceKernelDcacheInvalidateRange(uint32_t address, int size) {
    // The sum is formed unsigned and then read as signed, so an end at or above 0x80000000 counts
    // as negative. For example, 0x7FFFFFC0 with size 0x40 ends at 0x80000000 and is refused, while
    // 0x08800000 with the same size passes. A size of 0 does not skip this test.
    if (size < 0 || static_cast<int32_t>(address + static_cast<uint32_t>(size)) < 0) {
        DEBUG_LOG(Kernel, "sceKernelDcacheInvalidateRange(%08x, %i): bad range", address, size);
        return static_cast<int>(kErrorBadAddress);
    }
    // Address and size must both be multiples of 64: 0x08800020 leaves 32 and fails, 0x08800040
    // with size 128 passes. Size 0 is exempt and goes on to succeed. The cast relies on negative
    // sizes having been turned away above.
    if (size > 0 && ((address % kCacheLine) != 0 || (static_cast<uint32_t>(size) % kCacheLine) != 0)) {
        DEBUG_LOG(Kernel, "sceKernelDcacheInvalidateRange(%08x, %i): not aligned to a cache line", address, size);
        return static_cast<int>(kErrorCacheAlignment);
    }
    DEBUG_LOG(Kernel, "sceKernelDcacheInvalidateRange(%08x, %i)", address, size);
    // An empty range or address 0 leaves the GPU object alone, yet still costs the cycles below
    // and returns 0. The error returns above cost none.
    if (size > 0 && address != 0)
        ForgetGpuRange(address, static_cast<uint32_t>(size), 1);
    ChargeCycles(190);
    return 0;
}

// Both write-back range rows: the invalidating one loses nothing that the GPU needs.
int sceKernelDcacheWritebackRange(uint32_t address, int size) {
    // Unlike the invalidate call, this one has no alignment rule: 0x08800010 with size 5 is
    // accepted.
    if (size < 0) {
        DEBUG_LOG(Kernel, "sceKernelDcacheWritebackRange(%08x, %i): negative size", address, size);
        return static_cast<int>(kErrorCacheBadSize);
    }
    DEBUG_LOG(Kernel, "sceKernelDcacheWritebackRange(%08x, %i)", address, size);
    if (size > 0 && address != 0)
        ForgetGpuRange(address, static_cast<uint32_t>(size), 1);
    ChargeCycles(165);
    return 0;
}

// Covers the whole address space with kind 0, where the range calls pass kind 1. The cycles are
// charged before the reschedule is requested.
int sceKernelDcacheWritebackAll() {
    DEBUG_LOG(Kernel, "sceKernelDcacheWritebackAll()");
    ForgetGpuRange(0, 0xFFFFFFFF, 0);
    ChargeCycles(3524);
    RequestReschedule("dcache writeback all");
    return 0;
}

// Does the same work as sceKernelDcacheWritebackAll but charges 1165 cycles instead of 3524.
int sceKernelDcacheWritebackInvalidateAll() {
    DEBUG_LOG(Kernel, "sceKernelDcacheWritebackInvalidateAll()");
    ForgetGpuRange(0, 0xFFFFFFFF, 0);
    ChargeCycles(1165);
    RequestReschedule("dcache invalidate all");
    return 0;
}

// Instruction cache: only a code translator keeps copies of guest code.

int sceKernelIcacheInvalidateRange(uint32_t address, int size) {
    DEBUG_LOG(Cpu, "sceKernelIcacheInvalidateRange(%08x, %i)", address, size);
    // A guest that has rewritten its own code relies on this call, since a translator could
    // otherwise go on running its copy of the old instructions.
    CurrentCpuState->InvalidateCodeRange(address, static_cast<uint32_t>(size));
    return 0;
}

uint32_t sceKernelIcacheInvalidateAll() {
    DEBUG_LOG(Kernel, "sceKernelIcacheInvalidateAll()");
    CurrentCpuState->InvalidateCodeRange(0, kAllCode);
    return 0;
}

// Has the same effect as sceKernelIcacheInvalidateAll; the two differ in log channel and message.
uint32_t sceKernelIcacheClearAll() {
    DEBUG_LOG(Cpu, "Icache cleared - should clear JIT someday");
    CurrentCpuState->InvalidateCodeRange(0, kAllCode);
    return 0;
}

// Packs the configured three-digit version into one byte per digit, with 0x10 in the lowest byte.
// For 635 the digits are 6, 3 and 5, which gives 0x06030510; 660 gives 0x06060010.
uint32_t sceKernelDevkitVersion() {
    const int v = g_Config.iPSPFirmwareVersion;
    const uint32_t major = static_cast<uint32_t>(v / 100);
    const uint32_t minor = static_cast<uint32_t>((v / 10) % 10);
    const uint32_t revision = static_cast<uint32_t>(v % 10);
    const uint32_t version = (major << 24) | (minor << 16) | (revision << 8) | 0x10;
    DEBUG_LOG(Kernel, "sceKernelDevkitVersion (%i) ", static_cast<int>(version));
    return version;
}

uint32_t sceKernelGetGPI() {
    DEBUG_LOG(Kernel, "0=sceKernelGetGPI()");
    return 0;
}

void sceKernelSetGPO(uint32_t value) {
    DEBUG_LOG(Kernel, "sceKernelSetGPO(%02x)", value);
}

int sceKernelReferSystemStatus(uint32_t statusAddress) {
    DEBUG_LOG(Kernel, "sceKernelReferSystemStatus(%08x)", statusAddress);
    struct SystemStatus {
        uint32_t size;
        uint8_t rest[24];
    };
    static_assert(sizeof(SystemStatus) == 28);
    // The guest gets 28 bytes: the size word followed by 24 zero bytes. With an invalid address
    // nothing is written, and the call still returns 0.
    if (IsValidGuestRange(statusAddress, sizeof(SystemStatus))) {
        const SystemStatus status{sizeof(SystemStatus), {}};
        StoreRecordToGuest(statusAddress, &status, sizeof(status));
    }
    return 0;
}

// The calling thread is left for the idle state before the core is told to stop.
void sceKernelExitGame() {
    INFO_LOG(Kernel, "sceKernelExitGame");
    __KernelLeaveThreadForIdle("game exited");
    CoreControl::Stop();
}

// Takes no parameter, so a status passed by the guest is not read, and the exit runs exactly as in
// sceKernelExitGame.
void sceKernelExitGameWithStatus() {
    INFO_LOG(Kernel, "sceKernelExitGameWithStatus");
    __KernelLeaveThreadForIdle("game exited");
    CoreControl::Stop();
}

// Keeps no handler. The guest sees 0, while the log and the compatibility report record that the
// call was made.
uint32_t sceKernelRegisterKprintfHandler() {
    ERROR_LOG(Kernel, "UNIMPL sceKernelRegisterKprintfHandler()");
    CompatReport::SendMessage("UNIMPL sceKernelRegisterKprintfHandler()");
    return 0;
}
