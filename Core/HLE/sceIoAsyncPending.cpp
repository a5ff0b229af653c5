/*
 * Answers the asynchronous half of the I/O module with constants: the enabled and busy queries say
 * false, the queue, sync and schedule functions have empty bodies, and each sceIo call returns one
 * shared error code. No function here reads its arguments or changes any state, so the order of
 * calls does not matter.
 */
#include "Core/HLE/sceIo.h"

// Placeholders of the asynchronous side until sceIoAsync.cpp lands (which deletes this file):
// no I/O thread, no completion events, and every asynchronous call refused as unsupported.

int asyncNotifyEvent = -1;
// Both ids hold -1 until __IoStartup overwrites them with what CoreTiming::AddEventType returns.
int syncNotifyEvent = -1;

bool __IoThreadEnabled() {
    return false;
}
bool __IoManagerBusy(uint32_t) {
    return false;
}
void __IoManagerQueue(bool, uint32_t, uint8_t *, uint64_t, uint32_t) {}
void __IoManagerSyncThread() {}
void __IoManagerDiscardResult(uint32_t) {}
void __IoSchedSync(FileNode *, int32_t, int64_t) {}
void __IoSchedAsync(FileNode *, int32_t, int64_t) {}

namespace {
// The top bit is set, so the cast yields a negative int32_t.
constexpr int32_t kNotBuilt = static_cast<int32_t>(0x8002013A);
}

int32_t sceIoOpenAsync(const char *, int32_t, int32_t) { return kNotBuilt; }
int32_t sceIoCloseAsync(int32_t) { return kNotBuilt; }
int32_t sceIoReadAsync(int32_t, uint32_t, int32_t) { return kNotBuilt; }
int32_t sceIoWriteAsync(int32_t, uint32_t, int32_t) { return kNotBuilt; }
int32_t sceIoLseekAsync(int32_t, int64_t, int32_t) { return kNotBuilt; }
int32_t sceIoLseek32Async(int32_t, int32_t, int32_t) { return kNotBuilt; }
int32_t sceIoIoctlAsync(int32_t, uint32_t, uint32_t, int32_t, uint32_t, int32_t) { return kNotBuilt; }
int32_t sceIoWaitAsync(int32_t, uint32_t) { return kNotBuilt; }
int32_t sceIoWaitAsyncCB(int32_t, uint32_t) { return kNotBuilt; }
int32_t sceIoPollAsync(int32_t, uint32_t) { return kNotBuilt; }
int32_t sceIoGetAsyncStat(int32_t, int32_t, uint32_t) { return kNotBuilt; }
int32_t sceIoSetAsyncCallback(int32_t, SceUID, uint32_t) { return kNotBuilt; }
int32_t sceIoChangeAsyncPriority(int32_t, int32_t) { return kNotBuilt; }
