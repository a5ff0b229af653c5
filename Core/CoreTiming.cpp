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

void DropPendingEvents() {
    coreTimingStandIn.queued.clear();
}

void ForgetEventTypes() {
    coreTimingStandIn.eventTypes.clear();
}

int GetClockFrequencyHz() {
    return kStartClockHz;
}

}  // namespace CoreTiming

namespace CoreTiming {

const EventTypeEntry *GetEventType(int eventType) {
    if (eventType < 0 || eventType >= static_cast<int>(coreTimingStandIn.eventTypes.size()))
        return nullptr;
    return &coreTimingStandIn.eventTypes[eventType];
}

int EventTypeCount() {
    return static_cast<int>(coreTimingStandIn.eventTypes.size());
}

}  // namespace CoreTiming
