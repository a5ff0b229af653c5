#pragma once

// The guest's MP3 module ("sceMp3"): one stream context per handle (the guest address of the
// stream's parameter block), fed by the guest through its input buffer and decoded into its PCM
// buffer, plus a low-level call that decodes one frame straight from guest memory.

#include <cstdint>

class AuCtx;

void RegisterHleTable_sceMp3();
void __Mp3Teardown();

// The context of a handle, null when none; for tests and debuggers.
AuCtx *__Mp3Context(uint32_t handle);
