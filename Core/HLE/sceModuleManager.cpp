// The module manager: guest calls that load, start, stop, unload and query modules.

#include <cstdint>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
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

uint32_t sceKernelFindModuleByName(const char *) {
    return static_cast<uint32_t>(Unimplemented("sceKernelFindModuleByName"));
}

void RegisterHleTable_ModuleMgrForUser() { RegisterModuleTable("ModuleMgrForUser", 0, nullptr); }
void RegisterHleTable_ModuleMgrForKernel() { RegisterModuleTable("ModuleMgrForKernel", 0, nullptr); }
