// The kernel's small system functions: caches, GPIO, system status, game exit.

#include <cstdint>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "common/Log.h"

namespace {

uint32_t Unimplemented(const char *name) {
    ERROR_LOG(Kernel, "UNIMPL %s", name);
    CompatReport::SendMessage("UNIMPL %s", name);
    return kErrorUnimplementedSyscall;
}

}  // namespace

int sceKernelReferSystemStatus(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelReferSystemStatus"));
}

void sceKernelExitGame() {
    Unimplemented("sceKernelExitGame");
}

void sceKernelExitGameWithStatus() {
    Unimplemented("sceKernelExitGameWithStatus");
}

int sceKernelDcacheInvalidateRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelDcacheInvalidateRange"));
}

uint32_t sceKernelGetGPI() {
    return static_cast<uint32_t>(Unimplemented("sceKernelGetGPI"));
}

void sceKernelSetGPO(uint32_t) {
    Unimplemented("sceKernelSetGPO");
}

int sceKernelDcacheWritebackAll() {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackAll"));
}

int sceKernelDcacheWritebackInvalidateAll() {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackInvalidateAll"));
}

int sceKernelDcacheWritebackRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelDcacheWritebackRange"));
}

int sceKernelIcacheInvalidateRange(uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelIcacheInvalidateRange"));
}

uint32_t sceKernelIcacheInvalidateAll() {
    return static_cast<uint32_t>(Unimplemented("sceKernelIcacheInvalidateAll"));
}

uint32_t sceKernelRegisterKprintfHandler() {
    return static_cast<uint32_t>(Unimplemented("sceKernelRegisterKprintfHandler"));
}

uint32_t sceKernelIcacheClearAll() {
    return static_cast<uint32_t>(Unimplemented("sceKernelIcacheClearAll"));
}
