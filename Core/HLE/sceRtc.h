#pragma once

#include <cstdint>

// Writes the guest's time of day {s32 seconds, s32 microseconds} (little-endian) to an 8-byte
// record: the clock's start time plus the emulated microseconds.
void __RtcFillTimeval(uint8_t *record);
