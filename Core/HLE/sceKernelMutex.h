#pragma once

// Mutexes and lightweight mutexes.

#include <cstdint>

// The guest functions as the table rows call them; their bodies are still to come.
int sceKernelDeleteLwMutex(uint32_t);
int sceKernelCreateLwMutex(uint32_t, const char *, uint32_t, int, uint32_t);
int sceKernelReferLwMutexStatusByID(int, uint32_t);
int sceKernelDeleteMutex(int);
int sceKernelLockMutex(int, int, uint32_t);
int sceKernelLockMutexCB(int, int, uint32_t);
int sceKernelUnlockMutex(int, int);
int sceKernelCreateMutex(const char *, uint32_t, int, uint32_t);
int sceKernelTryLockMutex(int, int);
int sceKernelReferMutexStatus(int, uint32_t);
int sceKernelCancelMutex(int, int, uint32_t);
