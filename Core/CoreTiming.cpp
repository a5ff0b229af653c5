#include "Core/CoreTiming.h"

CoreTimingStandIn coreTimingStandIn;

namespace CoreTiming {

namespace {
constexpr int kStartClockHz = 222000000;
}

int AddEventType(const char *name, EventCallback callback) {
    coreTimingStandIn.eventTypes.push_back({callback, name});
    return static_cast<int>(coreTimingStandIn.eventTypes.size()) - 1;
}

void QueueEvent(int64_t cyclesIntoFuture, int eventType, uint64_t userdata) {
    coreTimingStandIn.queued.push_back({cyclesIntoFuture, eventType, userdata});
}

int GetClockFrequencyHz() {
    return kStartClockHz;
}

}  // namespace CoreTiming
