#pragma once

// The system time and its conversions.

#include <cstdint>

// The host's calendar time in seconds, taken at the kernel's start-up.
extern uint64_t KernelTimeStartSeconds;
void __KernelTimeStartup();

// Guest addresses that do not hold the whole value are skipped.
uint64_t sceKernelGetSystemTimeWide();
int sceKernelGetSystemTime(uint32_t);
uint32_t sceKernelGetSystemTimeLow();
int sceKernelSysClock2USec(uint32_t, uint32_t, uint32_t);
int sceKernelUSec2SysClock(uint32_t, uint32_t);
uint64_t sceKernelUSec2SysClockWide(uint32_t);
int sceKernelSysClock2USecWide(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelLibcClock();
uint32_t sceKernelLibcTime(uint32_t);
uint32_t sceKernelLibcGettimeofday(uint32_t, uint32_t);
