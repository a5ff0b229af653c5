#pragma once

// The guest's ATRAC module ("sceAtrac3plus", also registered as "sceATRAC3plus_Library"): six
// ids, each owning one AtracContext, through which a guest sets a file (or a window of it),
// decodes it frame by frame, refills streamed buffers, loops and repositions, or hands in single
// frames in the low-level mode.
//
// Threading: a SAS voice may decode from a context on the "SAS" thread. Every module function
// drains the pending mix (__SasDrain) before it looks at a context or a slot, so the two never
// touch one context at the same time.

#include <cstdint>

class StateStream;
struct AtracContext;

void __AtracStartup();
void __AtracTeardown();
void RegisterHleTables_sceAtrac();
// The slots with their codec types and contexts (the host copy of each file included); a loaded
// context opens its decoder afresh and primes it at the current sample.
void __AtracSerializeState(StateStream &p);

// The context of an id (null for a free or unknown one), with the buffer state and loop count
// a guest may have written into its context block taken back.
AtracContext *LookupAtracContext(int atracId);

// The id a guest context block names (the word at block + 252; -1 when the block is not guest
// memory); the context of that id, if any, is switched to one output channel.
int AtracIdFromGuestContext(uint32_t contextAddress);
// Appends bytes the guest supplies to a SAS-fed stream; 0.
uint32_t AtracFeedSasStream(int atracId, uint32_t source, int bytes);
// Decodes the next frame into the host buffer (or guest memory at outputAddress when output is
// null); 0 or an error code.
uint32_t AtracDecodeNextFrame(int atracId, int16_t *output, uint32_t outputAddress, int *samples, int *finish,
                              int *remainingFrames);

// SAS ATRAC3 voices call the three functions above through this table, so that a test can stand
// in for the ATRAC module.
struct SasAtracCalls {
    int (*idFromGuestContext)(uint32_t contextAddress);
    uint32_t (*feedSasStream)(int atracId, uint32_t source, int bytes);
    uint32_t (*decodeNextFrame)(int atracId, int16_t *output, uint32_t outputAddress, int *samples, int *finish,
                                int *remainingFrames);
};

// The table in use: the ATRAC module's functions unless a test replaced them.
const SasAtracCalls &CurrentSasAtracCalls();
// Replaces the table; null puts the ATRAC module's functions back. For tests.
void SetSasAtracCallsForTest(const SasAtracCalls *calls);

// The guest functions, for host-side callers.
uint32_t sceAtracGetAtracID(int codecType);
uint32_t sceAtracReleaseAtracID(int atracId);
uint32_t sceAtracSetData(int atracId, uint32_t buffer, uint32_t size);
uint32_t sceAtracSetDataAndGetID(uint32_t buffer, int size);
uint32_t sceAtracSetHalfwayBufferAndGetID(uint32_t buffer, uint32_t readSize, uint32_t bufferSize);
uint32_t sceAtracAddStreamData(int atracId, uint32_t bytes);
uint32_t sceAtracGetStreamDataInfo(int atracId, uint32_t writeAddrOut, uint32_t writableOut, uint32_t readPosOut);
uint32_t sceAtracDecodeData(int atracId, uint32_t output, uint32_t samplesOut, uint32_t finishOut,
                            uint32_t remainOut);
uint32_t sceAtracResetPlayPosition(int atracId, int sample, uint32_t bytesFirst, uint32_t bytesSecond);
uint32_t sceAtracSetLoopNum(int atracId, int loops);
uint32_t sceAtracGetRemainFrame(int atracId, uint32_t out);
uint32_t sceAtracGetNextSample(int atracId, uint32_t out);
uint32_t _sceAtracGetContextAddress(int atracId);
