#pragma once

// Loaded modules as the rest of the kernel reaches them.

#include <cstdint>

using SceUID = int32_t;

// The gp value of a loaded module; 0 for module id 0 or a module that is not loaded.
uint32_t __KernelModuleGpValue(SceUID moduleId);
// Unloads every module; called last by the kernel teardown.
void __KernelModuleTeardown();
// The system function behind the module-function return stub.
void __KernelReturnFromModuleFunc();

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelLoadExec(const char *, uint32_t);
uint32_t sceKernelFindModuleByName(const char *);
