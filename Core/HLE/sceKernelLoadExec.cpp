// Executable launch and the return path of module start and stop functions.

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

int sceKernelLoadExec(const char *, uint32_t) {
    return static_cast<int>(Unimplemented("sceKernelLoadExec"));
}

// No module function runs yet, so none returns.
void __KernelReturnFromModuleFunc() {}
