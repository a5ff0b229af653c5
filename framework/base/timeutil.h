#pragma once

#include <cstdint>

// Seconds since the first call in the process; that first call starts the time base and
// resets the cached time to 0.0.
double PreciseTimeSeconds();

// Stores PreciseTimeSeconds() as the cached time, for readers that need one time per frame.
void UpdateCachedTime();

// The time stored by the last UpdateCachedTime(); 0.0 before the first. Any thread may read.
double CachedTimeSeconds();

void SleepMilliseconds(int32_t milliseconds);
