#pragma once

// The controller: a ring of 64 samples taken at every vblank or on the module's own timer, the
// button latch, buffered reads that block until a sample arrives, peeks, the sampling mode and
// cycle, and the idle-cancel thresholds.
//
// The current sample is shared with the host's writer under the controller lock; everything else
// belongs to the emulation thread.

#include <cstdint>

class StateStream;

// One sample, the same layout in the module and in guest buffers.
struct CtrlSample {
    uint32_t timestamp;  // emulated microseconds since start-up, low 32 bits
    uint32_t buttons;    // 1 = held
    uint8_t axes[4];     // analog x, analog y and two further axes; 0x80 is the centre
    uint32_t reserved;
};
static_assert(sizeof(CtrlSample) == 16);

// What the guest gets from the latch calls.
struct CtrlButtonLatch {
    uint32_t make;     // released -> held at some sample since the latch was last read
    uint32_t brk;      // held -> released
    uint32_t press;    // held at any sample
    uint32_t release;  // not held at any sample
};
static_assert(sizeof(CtrlButtonLatch) == 16);

constexpr uint8_t kCtrlAxisCentre = 0x80;

// The button word of the current sample (cheat joker codes, dialogs). Any thread.
uint32_t __CtrlCurrentButtons();
// Buttons newly pressed since the last call; the accumulator is cleared (dialogs).
uint32_t __CtrlTakePressedButtons();

// Stores the current sample in the ring and updates the latch.
void __CtrlSampleNow();
// Samples, then hands one sample to the first thread still blocked in a buffered read.
void __CtrlSampleAndWake();

// The host's writer, any thread, under the controller lock; read at the next sampling.
void __CtrlHostSetButtons(uint32_t held);
void __CtrlHostSetAxes(uint8_t x, uint8_t y, uint8_t extra0 = kCtrlAxisCentre, uint8_t extra1 = kCtrlAxisCentre);
// While on, every other five vblanks the samples keep only the direction buttons (bits 4-7).
void __CtrlHostSetRapidFire(bool on);

void __CtrlStartup();
void __CtrlTeardown();
void __CtrlSerializeState(StateStream &p);

void RegisterHleTable_sceCtrl();
void RegisterHleTable_sceCtrl_driver();
