#pragma once

// The guest's "sceImpose" module: the system language and button preference the guest may read
// or override, the UMD pop-up flag, the backlight-off time and a fixed battery icon.

#include <cstdint>

class StateStream;

// Language and button preference from the settings; pop-up and backlight-off time 0.
void __ImposeStartup();
void __ImposeSerializeState(StateStream &p);
void RegisterHleTable_sceImpose();

// What the battery icon call reports: charging, and the icon of a full battery.
constexpr uint32_t kImposeBatteryCharging = 0x80000000;
constexpr uint32_t kImposeBatteryIcon = 3;
