#pragma once

// Virtual timers.

#include <cstdint>

// The guest functions as the table rows call them; their bodies are still to come.
uint32_t sceKernelCreateVTimer(const char *, uint32_t);
uint32_t sceKernelDeleteVTimer(int);
uint32_t sceKernelStartVTimer(int);
uint32_t sceKernelStopVTimer(int);
uint32_t sceKernelCancelVTimerHandler(int);
uint32_t sceKernelGetVTimerBase(int, uint32_t);
uint64_t sceKernelGetVTimerBaseWide(int);
uint32_t sceKernelGetVTimerTime(int, uint32_t);
uint64_t sceKernelGetVTimerTimeWide(int);
uint32_t sceKernelReferVTimerStatus(int, uint32_t);
uint32_t sceKernelSetVTimerTime(int, uint32_t);
uint64_t sceKernelSetVTimerTimeWide(int, uint64_t);
uint32_t sceKernelSetVTimerHandler(int, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelSetVTimerHandlerWide(int, uint64_t, uint32_t, uint32_t);
void _sceKernelReturnFromTimerHandler();
