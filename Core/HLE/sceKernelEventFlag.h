#pragma once

// Event flags: 32-bit patterns that threads wait on.

#include <cstdint>

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelCreateEventFlag(const char *, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelClearEventFlag(int, uint32_t);
uint32_t sceKernelDeleteEventFlag(int);
uint32_t sceKernelSetEventFlag(int, uint32_t);
int sceKernelWaitEventFlag(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelWaitEventFlagCB(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelPollEventFlag(int, uint32_t, uint32_t, uint32_t);
uint32_t sceKernelCancelEventFlag(int, uint32_t, uint32_t);
uint32_t sceKernelReferEventFlagStatus(int, uint32_t);
