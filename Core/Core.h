#pragma once

#include <atomic>
#include <cstdint>

// The emulator core's run state. 3 is not used.
enum class CoreRunState : int32_t {
    Running = 0,
    FrameDone = 1,
    Stepping = 2,
    PowerDown = 4,
    Faulted = 5,
};

// Written by the emulation thread and the debugger, read by the I/O and network threads.
// Stepping when the program starts.
extern std::atomic<CoreRunState> CurrentCoreState;

namespace CoreControl {

// Marks a pending change when the core leaves Running or FrameDone for anything but Running,
// stores the state and signals the step event.
void SetState(CoreRunState state);
// On: sleeps 1 ms, resets the step event, then SetState(Stepping). Off: Running, no pending
// change, step event signalled.
void SetStepping(bool on);
// Stepping or PowerDown.
bool IsStepping();
// While the core runs (Running, FrameDone) or a change is pending, waits up to the given time
// for the run loop to report that it stopped executing guest code; returns at once otherwise.
void WaitWhileActive(int32_t milliseconds);

// PowerDown, then the shutdown listeners, then the step event, so that a waiting run loop
// wakes up to end.
void Stop();
// Each function is kept once however often it is added; they are called in set order.
void AddShutdownListener(void (*listener)());
void NotifyShutdown();
// Wakes the run loop for work queued for it.
void SignalStep();

// The CPU run loop's side (the loop itself lies outside the core).
// Waits for the step event (automatic reset); a negative time waits without limit. True when
// the event came.
bool WaitForStepEvent(int32_t milliseconds);
// The loop has stopped executing guest code: clears the pending change and signals the
// inactive event that WaitWhileActive waits for.
void NotifyInactive();

}  // namespace CoreControl
