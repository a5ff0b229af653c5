#pragma once

// Message pipes: byte streams between threads.

#include <cstdint>

// The guest functions as the table rows call them.
int sceKernelCreateMsgPipe(const char *, int, uint32_t, uint32_t, uint32_t);
int sceKernelDeleteMsgPipe(int);
int sceKernelSendMsgPipe(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelSendMsgPipeCB(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelTrySendMsgPipe(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelReceiveMsgPipe(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelReceiveMsgPipeCB(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelTryReceiveMsgPipe(int, uint32_t, uint32_t, uint32_t, uint32_t);
int sceKernelCancelMsgPipe(int, uint32_t, uint32_t);
int sceKernelReferMsgPipeStatus(int, uint32_t);
