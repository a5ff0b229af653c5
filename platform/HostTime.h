#pragma once

#include <cstdint>

// Stand-ins for the host's performance counter and sleep. The counter is the monotonic
// clock in nanoseconds, so the frequency is fixed at 1e9 ticks per second.
int64_t HostCounterFrequency();
int64_t HostCounterValue();

// Sleeps the calling thread; 0 or less only yields the rest of the time slice.
void HostSleepMilliseconds(int32_t milliseconds);
