// Guest functions whose modules are not built yet. Each answers as a row without wrapper would,
// but under its own name, so that the table rows already carry their final calls; a module that
// arrives moves its bodies out of here.

#include <cstdint>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelAlarm.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelVTimer.h"
#include "common/Log.h"

namespace {

uint32_t Unimplemented(const char *name) {
    ERROR_LOG(Kernel, "UNIMPL %s", name);
    CompatReport::SendMessage("UNIMPL %s", name);
    return kErrorUnimplementedSyscall;
}

}  // namespace

int sceKernelUtilsMd5Digest(uint32_t, int, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5Digest"));
}

int sceKernelUtilsMd5BlockInit(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockInit"));
}

int sceKernelUtilsMd5BlockUpdate(uint32_t, uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockUpdate"));
}

int sceKernelUtilsMd5BlockResult(uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsMd5BlockResult"));
}

int sceKernelUtilsSha1Digest(uint32_t, int, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1Digest"));
}

int sceKernelUtilsSha1BlockInit(uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockInit"));
}

int sceKernelUtilsSha1BlockUpdate(uint32_t, uint32_t, int) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockUpdate"));
}

int sceKernelUtilsSha1BlockResult(uint32_t, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelUtilsSha1BlockResult"));
}

uint32_t sceKernelUtilsMt19937Init(uint32_t, uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelUtilsMt19937Init"));
}

uint32_t sceKernelUtilsMt19937UInt(uint32_t) {
    return static_cast<uint32_t>(Unimplemented("sceKernelUtilsMt19937UInt"));
}

