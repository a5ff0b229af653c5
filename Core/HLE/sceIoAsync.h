#pragma once

// The asynchronous side of the I/O module as its start-up reaches it: the two completion
// events, the hooks of the AsyncIo wait and the body of the "IO" host thread. The calls
// themselves are declared with the rest of the module in sceIo.h.

#include <cstdint>

#include "Core/HLE/sceKernel.h"

void __IoAsyncNotify(uint64_t userdata, int cyclesLate);
void __IoSyncNotify(uint64_t userdata, int cyclesLate);
void __IoAsyncBeginCallback(SceUID threadId, SceUID prevCallbackId);
void __IoAsyncEndCallback(SceUID threadId, SceUID prevCallbackId);

// The flag the synchronous calls read as __IoThreadEnabled; any thread.
void __IoSetThreadEnabled(bool on);
// Runs the manager's queue in slices of sliceCycles until the flag is cleared, a stop is
// requested or the core powers down or faults.
void __IoThreadMain(uint64_t sliceCycles);
