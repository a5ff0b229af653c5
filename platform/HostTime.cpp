#include "platform/HostTime.h"

#include <chrono>
#include <ctime>
#include <thread>

int64_t HostCounterFrequency() {
    return 1000000000;
}

int64_t HostCounterValue() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void HostSleepMilliseconds(int32_t milliseconds) {
    if (milliseconds <= 0) {
        std::this_thread::yield();
        return;
    }
    // sleep_for resumes after signals, so the full time is always slept.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
