#pragma once

// The power module: a fixed battery picture, power callbacks, the CPU, bus and PLL clocks (the
// CPU clock is the event scheduler's) and the lock on the volatile memory region.
//
// Emulation thread only; no locks.

#include <cstdint>

class StateStream;

constexpr uint32_t kVolatileMemAddress = 0x08400000;
constexpr uint32_t kVolatileMemSize = 0x00400000;
constexpr int kPowerCallbackSlots = 16;

constexpr uint32_t kErrorPowerInvalidValue = 0x80000102;
constexpr uint32_t kErrorPowerPrivilegedSlot = 0x80000023;
constexpr uint32_t kErrorPowerInvalidCallback = 0x80000100;
constexpr uint32_t kErrorPowerSlotTaken = 0x80000020;
constexpr uint32_t kErrorPowerNoFreeSlot = 0x80000022;
constexpr uint32_t kErrorPowerSlotEmpty = 0x80000025;
constexpr uint32_t kErrorPowerInvalidMode = 0x80000107;
constexpr uint32_t kErrorPowerInvalidFrequency = 0x800001FE;
constexpr uint32_t kErrorVolatileMemLocked = 0x802B0200;
constexpr uint32_t kErrorVolatileMemNotLocked = 0x800201AE;
// The argument a power callback is notified with when it is registered.
constexpr uint32_t kPowerCallbackRegisteredArg = 0x10E4;

// Slots free, the region unlocked, the clocks from the CPUSpeed setting (222 MHz when 0).
void __PowerStartup();
void __PowerSerializeState(StateStream &p);

void RegisterHleTable_scePower();
void RegisterHleTable_sceSuspendForUser();
