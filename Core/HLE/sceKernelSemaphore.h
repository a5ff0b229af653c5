#pragma once

// Semaphores.

#include <cstdint>

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelCancelSema(int, int, uint32_t);
int sceKernelCreateSema(const char *, uint32_t, int, int, uint32_t);
int sceKernelDeleteSema(int);
int sceKernelPollSema(int, int);
int sceKernelReferSemaStatus(int, uint32_t);
int sceKernelSignalSema(int, int);
int sceKernelWaitSema(int, int, uint32_t);
int sceKernelWaitSemaCB(int, int, uint32_t);
