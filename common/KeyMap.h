#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One bindable input: key codes and axes follow Android's numbering, console buttons are the
// controller's button bits, with the emulator's virtual buttons from 0x10000.
struct InputName {
    int32_t code;
    std::string name;
};

extern const std::vector<InputName> AxisCodeNames;
extern const std::vector<InputName> KeyCodeNames;
extern const std::vector<InputName> ConsoleButtonNames;

// Shown for a code that has no name.
extern const std::string UnnamedInputText;

// Kept for the key-mapping layer, which fills them: console button to bound input codes, and
// input device id to its name.
extern std::map<int32_t, std::vector<int32_t>> ButtonBindings;
extern std::map<int32_t, std::string> InputDeviceNames;

// Device names are "maker:model"; each test compares the whole text, case-sensitively.
bool IsOuyaConsole(const std::string &deviceName);
bool IsNvidiaShield(const std::string &deviceName);
bool IsBlackberryQwerty(const std::string &deviceName);
bool IsXperiaPlay(const std::string &deviceName);
// Devices with built-in game controls, which need no touch controls.
bool DeviceHasPhysicalControls(const std::string &deviceName);
