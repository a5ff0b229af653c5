#pragma once

// The ATRAC module as other modules see it.

#include <cstdint>

struct AtracContext;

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
