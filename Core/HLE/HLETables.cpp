#include "Core/HLE/HLETables.h"

#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"

// No return character and no argument mask: the dispatcher calls these functions as they are.
const HLETableEntry FakeSysCallsTable[kFakeSysCallsRowCount] = {
    {0xC0DEBABE, &__KernelReturnFromThread, "__KernelReturnFromThread", 0, nullptr, 0, 0},
    {0xBADC0FEE, &__KernelReturnFromMipsCall, "__KernelReturnFromMipsCall", 0, nullptr, 0, 0},
    {0xBADD00D5, &__KernelReturnFromInterrupt, "__KernelReturnFromInterrupt", 0, nullptr, 0, 0},
    {0xBAD0B0C9, &__KernelReturnFromExtendStack, "__KernelReturnFromExtendStack", 0, nullptr, 0, 0},
    {0xBAD0D318, &__KernelReturnFromModuleFunc, "__KernelReturnFromModuleFunc", 0, nullptr, 0, 0},
    {0x1D7E1D7E, &_sceKernelIdle, "_sceKernelIdle", 0, nullptr, 0, 0},
};

void RegisterAllModules() {}
