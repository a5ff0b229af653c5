#pragma once

// The guest's real-time clock ("sceRtc"): ticks are microseconds since 0001-01-01 00:00:00 UTC
// in the proleptic Gregorian calendar; the clock starts at the host's time at start-up and then
// runs with emulated time.

#include <cstdint>

class StateStream;

// The guest's calendar record, 16 bytes as the guest lays it out.
struct ScePspDateTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(ScePspDateTime) == 16);

constexpr uint64_t kRtcTicksTo1970 = 62135596800000000ULL;
constexpr uint64_t kRtcTicksTo1601 = 50491123200000000ULL;
constexpr uint64_t kRtcTicksPer400Years = 12622780800000000ULL;

// Writes the guest's time of day {u32 seconds since 1970, u32 microseconds} (little-endian) to
// an 8-byte record: the clock's start time plus the emulated microseconds.
void __RtcFillTimeval(uint8_t *record);
// The start-up with a given host time (microseconds since 1970) instead of the host's clock.
void __RtcStartupAt(uint64_t unixMicros);
// The start time of day and the start tick.
void __RtcSerializeState(StateStream &p);

// The calendar date of a tick; false (date untouched) when the host calendar cannot split it.
bool __RtcTicksToPspTime(ScePspDateTime &date, uint64_t ticks);
// The tick of a date; out-of-range fields are normalised as the C library does.
uint64_t __RtcPspTimeToTicks(const ScePspDateTime &date);
