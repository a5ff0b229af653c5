#include "framework/base/timeutil.h"

#include <atomic>

#include "platform/HostTime.h"

namespace {

// Relaxed atomics: any thread sees either the previous or the new time, never a torn one.
std::atomic<double> cachedTime{0.0};
std::atomic<float> cachedTimeFloat{0.0f};

struct TimeBase {
    int64_t frequency;
    int64_t start;
    double reciprocal;
};

const TimeBase &GetTimeBase() {
    // Initialised once, even when several threads ask for the first time together.
    static const TimeBase base = [] {
        TimeBase b;
        b.frequency = HostCounterFrequency();
        b.start = HostCounterValue();
        b.reciprocal = 1.0 / static_cast<double>(b.frequency);
        cachedTime.store(0.0, std::memory_order_relaxed);
        cachedTimeFloat.store(0.0f, std::memory_order_relaxed);
        return b;
    }();
    return base;
}

}  // namespace

double PreciseTimeSeconds() {
    const TimeBase &base = GetTimeBase();
    return static_cast<double>(HostCounterValue() - base.start) * base.reciprocal;
}

void UpdateCachedTime() {
    double now = PreciseTimeSeconds();
    cachedTime.store(now, std::memory_order_relaxed);
    cachedTimeFloat.store(static_cast<float>(now), std::memory_order_relaxed);
}

double CachedTimeSeconds() {
    return cachedTime.load(std::memory_order_relaxed);
}

void SleepMilliseconds(int32_t milliseconds) {
    HostSleepMilliseconds(milliseconds);
}
