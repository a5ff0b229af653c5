#pragma once

// The emulated clock: guest time in CPU cycles, named event types and timed events.
//
// For now only what the system-call dispatcher needs: event types can be registered and events
// queued, and the clock rate is fixed at its start value. The event scheduler (the sorted queue,
// the side queue for host threads, slices, idle skipping, clock changes) fills in the rest
// behind these same calls.

#include <cstdint>
#include <vector>

namespace CoreTiming {

using EventCallback = void (*)(uint64_t userdata, int cyclesLate);

struct EventTypeEntry {
    EventCallback callback;
    const char *name;
};

// Appends an event type and returns its number.
int AddEventType(const char *name, EventCallback callback);

// Schedules an event of a registered type; emulation thread only.
void QueueEvent(int64_t cyclesIntoFuture, int eventType, uint64_t userdata);

// The CPU clock in Hz, 222 MHz at start. Microseconds become cycles as
// microseconds * (Hz / 1000000), the division first.
int GetClockFrequencyHz();

}  // namespace CoreTiming

// What the stand-in keeps in place of the scheduler: the registered types and every queued
// event in call order. Nothing runs the events; tests read both and call the callbacks
// themselves. The event scheduler replaces this record with its queues.
struct CoreTimingStandIn {
    struct QueuedEvent {
        int64_t cyclesIntoFuture;
        int eventType;
        uint64_t userdata;
    };
    std::vector<CoreTiming::EventTypeEntry> eventTypes;
    std::vector<QueuedEvent> queued;
};
extern CoreTimingStandIn coreTimingStandIn;
