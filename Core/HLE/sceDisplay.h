#pragma once

// The display module: display mode and scanned-out frame buffer, the vblank cycle on the event
// scheduler (waiters, interrupt 30, listeners), flips, frame pacing against real time, frame
// skipping and frame-rate statistics. Everything runs on the emulation thread.

#include <cstdint>

class StateStream;

// Real time as frame pacing sees it. The host clock sleeps and reads a monotonic clock; tests
// install a virtual one so that pacing never sleeps for real.
class DisplayClock {
public:
    virtual ~DisplayClock() = default;
    // Seconds since an arbitrary start.
    virtual double Now() = 0;
    virtual void SleepMs(int milliseconds) = 0;
};
// Null restores the host clock. The display does not own the clock.
void __DisplaySetClock(DisplayClock *clock);

// Called in registration order at the end of every vblank.
using VblankListener = void (*)();
void __DisplayAddVblankListener(VblankListener listener);

// Vblanks since start-up.
uint32_t __DisplayVblankCounter();

// The frame rate measured over the last real second.
void __DisplayRecentFps(float *fps);
// The mean frame rate of the display, written to both outputs.
void __DisplayMeanFps(float *vps, float *fps);

// The top address (as a host pointer), stride in pixels and pixel format of the latched
// (which = 1) or current display frame buffer; each out is filled only when given.
bool __DisplayQueryFrameBuffer(const uint8_t **topAddress, int *stride, int *pixelFormat, int which);

// The current thread waits for n vblanks (one more when the next begins within 115 us).
uint32_t __DisplayWaitVblanks(const char *reason, int vblanks, bool processCallbacks);

void __DisplayStartup();
void __DisplayTeardown();
void __DisplaySerializeState(StateStream &p);

void RegisterHleTable_sceDisplay();
void RegisterHleTable_sceDisplay_driver();

// Timing in CPU cycles at the current clock.
int64_t DisplayMsToCycles(double milliseconds);
int DisplayLineCycles();
