#pragma once

// The VAUDIO module: a second front end to audio channel 8, which it shares with the Output2
// and SRC calls of sceAudio. Its own reservation flag is separate from the channel's.
//
// Emulation thread only.

#include <cstdint>

class StateStream;

constexpr uint32_t kErrorVaudioAlreadyReserved = 0x80000021;

void __VaudioStartup();
void __VaudioSerializeState(StateStream &p);

void RegisterHleTable_sceVaudio();
