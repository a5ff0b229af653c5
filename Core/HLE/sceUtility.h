#pragma once

// The guest's "sceUtility" module: the system dialogs (one object of each kind, one kind active at
// a time), the system parameters from the settings, the loaded utility modules with the user
// memory each holds, and fixed answers for the network, audio-visual and USB module calls.

#include <cstdint>
#include <map>

#include "Core/HLE/ModuleLifecycle.h"  // __UtilityStartup, __UtilityTeardown, RegisterHleTable_sceUtility

class PSPMsgDialog;
class PSPOskDialog;
class PSPSaveDialog;

// Dialog kinds as the module remembers the one started last.
enum class UtilityDialogType : int32_t {
    None = 0,
    Savedata = 1,
    Msg = 2,
    Osk = 3,
    Netconf = 4,
    Screenshot = 5,
    GameSharing = 6,
    GamedataInstall = 7,
};

constexpr uint32_t kUtilityErrorNickTooLong = 0x80110102;
constexpr uint32_t kUtilityErrorBadParamId = 0x80110103;
constexpr uint32_t kUtilityErrorBadNetParamId = 0x80110601;
constexpr uint32_t kUtilityErrorBadAvModule = 0x80110F01;
constexpr uint32_t kUtilityErrorBadModule = 0x80111101;
constexpr uint32_t kUtilityErrorModuleLoaded = 0x80111102;
constexpr uint32_t kUtilityErrorModuleNotLoaded = 0x80111103;
constexpr uint32_t kUtilityErrorDependencyMissing = 0x8002013C;
// A module whose memory cannot be reserved is not loaded.
constexpr uint32_t kUtilityErrorNoMemory = 0x80020190;

// For checks and tests: the module's view of the dialogs and the loaded modules.
UtilityDialogType __UtilityCurrentDialogType();
bool __UtilityDialogActive();
// Module id -> guest address of its block (0 when it holds none).
const std::map<int32_t, uint32_t> &__UtilityLoadedModules();
PSPMsgDialog &__UtilityMsgDialog();
PSPOskDialog &__UtilityOskDialog();
PSPSaveDialog &__UtilitySaveDialog();
