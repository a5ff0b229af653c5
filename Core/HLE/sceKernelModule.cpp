#include "Core/HLE/sceKernelModule.h"

// No module loader yet: no module is ever loaded.
uint32_t __KernelModuleGpValue(SceUID moduleId) {
    (void)moduleId;
    return 0;
}

void __KernelModuleTeardown() {}
