#pragma once

// The guest's audio codec module ("sceAudiocodec"): one decoder per guest context block, each
// call decoding one compressed frame that the block names into the block's output buffer.

#include <cstdint>

class StateStream;
class SimpleAudioDec;

void RegisterHleTable_sceAudiocodec();
void __AudiocodecStartup();
void __AudiocodecTeardown();
// The context addresses and codec types; a load makes fresh decoders for them.
void __AudiocodecSerializeState(StateStream &p);

int sceAudiocodecInit(uint32_t ctxPtr, int codec);
int sceAudiocodecDecode(uint32_t ctxPtr, int codec);
int sceAudiocodecReleaseEDRAM(uint32_t ctxPtr, int id);

// The decoder stored for a context address, or null.
SimpleAudioDec *AudiocodecDecoderAt(uint32_t ctxPtr);
int AudiocodecDecoderCount();
