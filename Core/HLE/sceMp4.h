#pragma once

// The guest's MP4 and AAC modules, registered together. "sceMp4" parses no container: its calls
// log and answer fixed values. "sceAac" decodes AAC streams fed through a guest buffer, one
// stream context per id (the guest address of the stream's parameter block).

#include <cstdint>

class AuCtx;

void RegisterHleTables_sceMp4();
void __Mp4Teardown();

// The context of an AAC id, null when none; for tests and debuggers.
AuCtx *__AacContext(uint32_t id);
