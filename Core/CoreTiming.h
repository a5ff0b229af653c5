#pragma once

// The emulated clock: guest time in CPU cycles, named event types and timed events.
//
// The CPU counts the current slice down in CpuState::downcount; when it runs out the run loop
// calls AdvanceSlice, which books the slice, runs every due event and sizes the next slice so
// that it ends at the next event. Everything but the *FromAnyThread calls belongs to the
// emulation thread.

#include <cstdint>

namespace CoreTiming {

using EventCallback = void (*)(uint64_t userdata, int cyclesLate);

struct EventTypeEntry {
    EventCallback callback;
    const char *name;
};

// Appends an event type and returns its number; the numbers follow the order of start-up.
int AddEventType(const char *name, EventCallback callback);
// Empties the type array (alerting first when events are still queued).
void ForgetEventTypes();
// The registered type of that number, null when none.
const EventTypeEntry *GetEventType(int eventType);
int EventTypeCount();

// Runs after every event already queued for the same tick.
void QueueEvent(int64_t cyclesIntoFuture, int eventType, uint64_t userdata);
// Any thread; merged into the main queue at the next slice end, after the events already
// queued for the same tick.
void QueueEventFromAnyThread(int64_t cyclesIntoFuture, int eventType, uint64_t userdata);
// Removes every queued event of that type and user data; the cycles that were left to the last
// one removed, 0 when none matched.
int64_t CancelEvent(int eventType, uint64_t userdata);
// The same for the events of other threads not yet merged, timed from PublishedTicks.
int64_t CancelEventFromAnyThread(int eventType, uint64_t userdata);
void CancelAllOfType(int eventType);
// Drops every queued event without running it, those of other threads included.
void DropPendingEvents();
bool IsEventPending(int eventType, uint64_t userdata);

// Books the slice, runs the due events, sizes the next slice.
void AdvanceSlice();
// Makes the CPU return to the scheduler at once.
void RequestCheck();
// Skips idle time up to the next event; 0 means no limit.
void SkipIdleCycles(int maxCycles);

uint64_t CurrentTicks();
// The same value for other host threads: published by the emulation thread at every slice
// boundary and read without touching its counters.
uint64_t PublishedTicks();
int GetCpuMHz();
void SetCpuMHz(int mhz);
// The CPU clock in Hz, 222 MHz at start. Microseconds become cycles as
// microseconds * (Hz / 1000000), the division first.
int GetClockFrequencyHz();
void AddClockChangeListener(void (*listener)());
uint64_t ElapsedMicros();
// With the TimerHack setting on, microseconds run at the measured frame rate's pace.
uint64_t ElapsedMicrosScaled();
// The cycles per microsecond that ElapsedMicrosScaled divides by at a frame rate of fps.
int64_t ScaledMicrosDivisor(float fps);
int64_t IdledCycles();

// Cycles <-> microseconds as every caller converts.
inline int64_t UsToCycles(int64_t us) {
    return us * (GetClockFrequencyHz() / 1000000);
}
inline int64_t CyclesToUs(int64_t cycles) {
    return cycles / (GetClockFrequencyHz() / 1000000);
}

// The emulator start-up's part, which lies outside the core: the clock, the counters and the
// queues back to their values at program start (222 MHz, slice 0, nothing queued; the types
// and listeners stay).
void ResetForNewRun();

}  // namespace CoreTiming
