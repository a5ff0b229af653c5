#pragma once

// The guest's USB modules: "sceUsb" keeps started, connected and activated flags and derives its
// state word from them; the storage and camera tables have no implemented function.

#include <cstdint>

class StateStream;

// Not started, connected, not activated.
void __UsbStartup();
void __UsbSerializeState(StateStream &p);
// "sceUsbstor", "sceUsbstorBoot", then "sceUsb".
void RegisterHleTable_sceUsb();
void RegisterHleTable_sceUsbCam();

// The state word: each flag in its own nibble, 2 set, 1 clear.
constexpr uint32_t kUsbActivated = 0x200;
constexpr uint32_t kUsbDeactivated = 0x100;
constexpr uint32_t kUsbConnected = 0x20;
constexpr uint32_t kUsbDisconnected = 0x10;
constexpr uint32_t kUsbStarted = 2;
constexpr uint32_t kUsbStopped = 1;
