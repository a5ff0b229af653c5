#pragma once

// Message boxes: linked lists of guest messages.

#include <cstdint>

// The guest functions as the table rows call them.
int sceKernelCreateMbx(const char *, uint32_t, uint32_t);
int sceKernelDeleteMbx(int);
int sceKernelSendMbx(int, uint32_t);
int sceKernelReceiveMbx(int, uint32_t, uint32_t);
int sceKernelReceiveMbxCB(int, uint32_t, uint32_t);
int sceKernelPollMbx(int, uint32_t);
int sceKernelCancelReceiveMbx(int, uint32_t);
int sceKernelReferMbxStatus(int, uint32_t);
