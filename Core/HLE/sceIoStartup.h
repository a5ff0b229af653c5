#pragma once

// The I/O module's start-up and teardown: the memory-card, flash and extra-data mounts, the
// completion events, the hooks of the AsyncIo wait and the "IO" host thread.

#include <string>

#include "Core/HLE/sceKernel.h"

void __IoStartup();
void __IoTeardown();
// Registered with the core's shutdown listeners while the "IO" thread runs: the thread ends.
void __IoShutdownListener();
// Every guest thread that ends: its current directory is forgotten.
void __IoThreadEndHook(SceUID threadId);

// The extra-data mount ("exdata0:") and the disc id it is named by; set by the host's start-up
// from the loaded program's PARAM.SFO ("DISC_ID"). Off and empty by default.
extern bool ExdataMode;
extern std::string ExdataDiscId;
// Longest disc id the extra-data mount accepts.
constexpr size_t kMaxDiscIdLength = 32;
