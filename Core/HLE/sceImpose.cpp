/*
 * Keeps a few system settings that the guest can read and change through its own calls. The four
 * values live in file-level variables: startup fills them, the setters and getters work on them
 * directly, and the state function carries them. Changes made by the guest stay in these variables
 * and are not written back to the configuration.
 */
#include "Core/HLE/sceImpose.h"

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Held as the raw number the guest or the configuration supplied; no range is checked when it is
// set or read.
int32_t language = 0;
int32_t buttonPreference = 0;
int32_t umdPopup = 0;
int32_t backlightOffTime = 0;

// Writes the word only where the guest can take it; a missing output is allowed.
void WriteIfValid(uint32_t value, uint32_t address) {
    // All four bytes must be guest memory. A null or bad address drops the write without a log
    // line.
    if (IsValidGuestRange(address, 4))
        WriteGuestU32(value, address);
}

uint32_t sceImposeSetLanguageMode(int32_t newLanguage, int32_t newButtonPreference) {
    DEBUG_LOG(Hle, "sceImposeSetLanguageMode(%d, %d)", newLanguage, newButtonPreference);
    language = newLanguage;
    buttonPreference = newButtonPreference;
    return 0;
}

// Each output is written on its own, so a guest may pass 0 for the one it doesn't want and still
// get the other, with a result of 0.
uint32_t sceImposeGetLanguageMode(uint32_t languageAddress, uint32_t buttonAddress) {
    DEBUG_LOG(Hle, "sceImposeGetLanguageMode(%08x, %08x)", languageAddress, buttonAddress);
    WriteIfValid(static_cast<uint32_t>(language), languageAddress);
    WriteIfValid(static_cast<uint32_t>(buttonPreference), buttonAddress);
    return 0;
}

// Reports the same two constants on each call, whatever power state the host is in.
uint32_t sceImposeGetBatteryIconStatus(uint32_t chargingAddress, uint32_t iconAddress) {
    DEBUG_LOG(Hle, "sceImposeGetBatteryIconStatus(%08x, %08x)", chargingAddress, iconAddress);
    WriteIfValid(kImposeBatteryCharging, chargingAddress);
    WriteIfValid(kImposeBatteryIcon, iconAddress);
    return 0;
}

uint32_t sceImposeSetUMDPopup(int32_t value) {
    DEBUG_LOG(Hle, "sceImposeSetUMDPopup(%d)", value);
    umdPopup = value;
    return 0;
}

// The value itself is the result, so there is no separate error code.
uint32_t sceImposeGetUMDPopup() {
    return static_cast<uint32_t>(umdPopup);
}

uint32_t sceImposeGetBacklightOffTime() {
    return static_cast<uint32_t>(backlightOffTime);
}

uint32_t sceImposeSetBacklightOffTime(int32_t value) {
    DEBUG_LOG(Hle, "sceImposeSetBacklightOffTime(%d)", value);
    backlightOffTime = value;
    return 0;
}

// Rows with a null handler carry an id and a name but no function to run.
const HLETableEntry kSceImposeTable[] = {
    {0x36AA6E91, &WrapHle<&sceImposeSetLanguageMode>, "sceImposeSetLanguageMode", 'x', "ii", 0, 0},
    {0x24FD7BCF, &WrapHle<&sceImposeGetLanguageMode>, "sceImposeGetLanguageMode", 'x', "xx", 0, 0},
    {0x8C943191, &WrapHle<&sceImposeGetBatteryIconStatus>, "sceImposeGetBatteryIconStatus", 'x', "xx", 0, 0},
    {0x72189C48, &WrapHle<&sceImposeSetUMDPopup>, "sceImposeSetUMDPopup", 'x', "i", 0, 0},
    {0xE0887BC8, &WrapHle<&sceImposeGetUMDPopup>, "sceImposeGetUMDPopup", 'x', "", 0, 0},
    {0x8F6E3518, &WrapHle<&sceImposeGetBacklightOffTime>, "sceImposeGetBacklightOffTime", 'x', "", 0, 0},
    {0x967F6D4A, &WrapHle<&sceImposeSetBacklightOffTime>, "sceImposeSetBacklightOffTime", 'x', "i", 0, 0},
    {0x381BD9E7, nullptr, "sceImposeHomeButton", '?', "", 0, 0},
    {0x0F341BE4, nullptr, "sceImposeGetHomePopup", '?', "", 0, 0},
    {0x5595A71A, nullptr, "sceImposeSetHomePopup", '?', "", 0, 0},
    {0xFCD44963, nullptr, "sceImpose_FCD44963", '?', "", 0, 0},
    {0xA9884B00, nullptr, "sceImpose_A9884B00", '?', "", 0, 0},
    {0xBB3F5DEC, nullptr, "sceImpose_BB3F5DEC", '?', "", 0, 0},
    {0x9BA61B49, nullptr, "sceImpose_9BA61B49", '?', "", 0, 0},
    {0xFF1A2F07, nullptr, "sceImpose_FF1A2F07", '?', "", 0, 0},
};

}  // namespace

void __ImposeStartup() {
    // Read from the configuration at startup, so a later change of the settings doesn't reach a
    // running guest through these variables.
    language = g_Config.iLanguage;
    buttonPreference = g_Config.iButtonPreference;
    umdPopup = 0;
    backlightOffTime = 0;
}

void __ImposeSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceImpose", 1);
    if (!section)
        return;
    // The order and sizes of these transfers are the saved format. A new field needs a higher
    // section version, or older states would be read wrongly.
    p.Transfer(&language, sizeof(language));
    p.Transfer(&buttonPreference, sizeof(buttonPreference));
    p.Transfer(&umdPopup, sizeof(umdPopup));
    p.Transfer(&backlightOffTime, sizeof(backlightOffTime));
}

void RegisterHleTable_sceImpose() {
    RegisterModuleTable("sceImpose", sizeof(kSceImposeTable) / sizeof(kSceImposeTable[0]), kSceImposeTable);
}
