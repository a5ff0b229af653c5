/*
 * Implements the guest's utility calls: system dialogs, system parameters and loadable utility
 * modules. The dialogs share one current kind and one active flag. A start claims both, the update
 * and status calls pass to the matching dialog object while the kind fits, and a shutdown clears
 * only the active flag, so the kind can still be polled while it closes. Utility modules are
 * tracked in a map from id to memory block, which makes the load call check dependencies and the
 * unload call free what was taken. Many remaining calls only log and give a fixed answer.
 */
#include "Core/HLE/sceUtility.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Dialog/PSPGamedataInstallDialog.h"
#include "Core/Dialog/PSPMsgDialog.h"
#include "Core/Dialog/PSPNetconfigDialog.h"
#include "Core/Dialog/PSPOskDialog.h"
#include "Core/Dialog/PSPSaveDialog.h"
#include "Core/Dialog/PSPScreenshotDialog.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// The dialog objects live for the whole run, constructed in this order.
PSPGamedataInstallDialog gamedataInstallDialog;
PSPMsgDialog msgDialog;
PSPNetconfigDialog netconfDialog;
PSPOskDialog oskDialog;
PSPSaveDialog saveDialog;
PSPScreenshotDialog screenshotDialog;

// Keeps the last started kind even after its shutdown, so a value other than None does not mean
// that a dialog is open; dialogActive tells that.
UtilityDialogType currentDialogType = UtilityDialogType::None;
// Set by a start and cleared by a shutdown or by the game-data abort. While it is set, a start of
// a different kind is refused.
bool dialogActive = false;
// Shared by the kinds that log only status changes. It affects the log and nothing the guest sees.
int32_t lastLoggedStatus = 0;
// Maps a loaded module's id to its block in user memory. The address is 0 for a module that takes
// no memory, so presence in the map, not the address, means loaded.
std::map<int32_t, uint32_t> loadedUtilityModules;

// Makes the first status query after a start write its line.
constexpr int32_t kStatusNeverLogged = 100;

// One loadable module: its id, the bytes it takes from user memory, and the modules that must be
// loaded before it.
struct UtilityModuleRow {
    int32_t id;
    uint32_t size;
    // The closing 0 needs a slot of its own, so six slots hold at most five ids. The row for 0x108
    // uses all of them; a longer list needs a bigger array, or the loop in sceUtilityLoadModule
    // runs past the end.
    int32_t needs[6];  // ended by 0
};

// Ids outside this table are refused by load and unload. A size of 0 means that the module is
// recorded as loaded without taking memory. Dependencies are listed directly: 0x308 names both
// 0x300 and 0x303, although 0x303 itself needs 0x300.
const UtilityModuleRow kUtilityModuleTable[] = {
    {0x100, 0x14000, {0}},
    {0x101, 0x20000, {0}},
    {0x102, 0x58000, {0}},
    {0x103, 0x6000, {0}},
    {0x104, 0x2000, {0}},
    {0x105, 0x28000, {0x102, 0x103, 0x104, 0}},
    {0x106, 0x44000, {0x102, 0}},
    {0x107, 0x10000, {0}},
    {0x108, 0x8000, {0x100, 0x102, 0x103, 0x104, 0x105, 0}},
    {0x200, 0, {0}},
    {0x201, 0, {0}},
    {0x202, 0, {0}},
    {0x203, 0, {0}},
    {0x2FF, 0, {0}},
    {0x300, 0, {0}},
    {0x301, 0, {0}},
    {0x302, 0x8000, {0x300, 0}},
    {0x303, 0xC000, {0x300, 0}},
    {0x304, 0x4000, {0}},
    {0x305, 0xA300, {0}},
    {0x306, 0x4000, {0}},
    {0x307, 0, {0}},
    {0x308, 0x3C000, {0x300, 0x303, 0}},
    {0x3FF, 0, {0}},
    {0x400, 0xC000, {0}},
    {0x401, 0x18000, {0}},
    {0x402, 0x48000, {0}},
    {0x403, 0xE000, {0}},
    {0x500, 0, {0}},
    {0x600, 0, {0}},
    {0x601, 0, {0}},
};

// A linear search, which is enough for a table this short. Null means an unknown id, and both
// callers turn that into kUtilityErrorBadModule.
const UtilityModuleRow *FindUtilityModule(int32_t id) {
    for (const UtilityModuleRow &row : kUtilityModuleTable) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

// A start of kind `type`: refused while another kind is active.
bool StartRefused(UtilityDialogType type) {
    return dialogActive && currentDialogType != type;
}

// Claims the shared state before the dialog's own InitStart runs. The callers do not undo this
// when InitStart returns an error, so the kind stays current and active until its shutdown call.
void BeginStart(UtilityDialogType type, bool resetsLoggedStatus) {
    if (resetsLoggedStatus)
        lastLoggedStatus = kStatusNeverLogged;
    currentDialogType = type;
    dialogActive = true;
}

// The status query shared by most kinds: a line only when the status changed.
int32_t PollAndLog(PSPDialog &dialog, const char *name) {
    const int32_t status = static_cast<int32_t>(dialog.PollStatus());
    if (status != lastLoggedStatus) {
        lastLoggedStatus = status;
        DEBUG_LOG(Util, "%08x=%s()", status, name);
    }
    return status;
}

// Save data

int32_t sceUtilitySavedataInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::Savedata)) {
        WARN_LOG(Util, "sceUtilitySavedataInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::Savedata, true);
    const int32_t result = saveDialog.InitStart(paramAddr);
    DEBUG_LOG(Util, "%08x=sceUtilitySavedataInitStart(%08x)", result, paramAddr);
    return result;
}

// Checks the kind, not the active flag, so a second shutdown also reaches the dialog object. The
// active flag is cleared whatever the object answers, which lets another kind start from here on.
int32_t sceUtilitySavedataShutdownStart() {
    if (currentDialogType != UtilityDialogType::Savedata) {
        WARN_LOG(Util, "sceUtilitySavedataShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    // The argument is false for a shutdown asked for by the guest; __UtilityTeardown passes true.
    const int32_t result = saveDialog.ShutdownStart(false);
    DEBUG_LOG(Util, "%08x=sceUtilitySavedataShutdownStart()", result);
    return result;
}

// Requires only that this kind is current, so updates keep working after the shutdown call while
// the dialog closes.
int32_t sceUtilitySavedataUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::Savedata) {
        WARN_LOG(Util, "sceUtilitySavedataUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    const int32_t result = saveDialog.UpdateFrame(animSpeed);
    DEBUG_LOG(Util, "%08x=sceUtilitySavedataUpdate(%i)", result, animSpeed);
    // Errors go back at once. Other results pass through DeferSyscallResult with 300, which makes
    // the call take time for the guest.
    if (result < 0)
        return result;
    return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "savedata update", 300));
}

int32_t sceUtilitySavedataGetStatus() {
    // Charged before the kind check, so a wrong-type answer costs the same. The other status calls
    // here charge nothing themselves.
    ChargeCycles(200);
    if (currentDialogType != UtilityDialogType::Savedata) {
        DEBUG_LOG(Util, "sceUtilitySavedataGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    return PollAndLog(saveDialog, "sceUtilitySavedataGetStatus");
}

// Message dialog

int32_t sceUtilityMsgDialogInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::Msg)) {
        WARN_LOG(Util, "sceUtilityMsgDialogInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::Msg, true);
    const int32_t result = msgDialog.InitStart(paramAddr);
    INFO_LOG(Util, "%08x=sceUtilityMsgDialogInitStart(%08x)", result, paramAddr);
    return result;
}

// After this the kind is still Msg, so sceUtilityMsgDialogGetStatus goes on reporting the closing
// dialog until another kind starts.
int32_t sceUtilityMsgDialogShutdownStart() {
    if (currentDialogType != UtilityDialogType::Msg) {
        WARN_LOG(Util, "sceUtilityMsgDialogShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    const int32_t result = msgDialog.ShutdownStart(false);
    DEBUG_LOG(Util, "%08x=sceUtilityMsgDialogShutdownStart()", result);
    return result;
}

int32_t sceUtilityMsgDialogUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::Msg) {
        WARN_LOG(Util, "sceUtilityMsgDialogUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    const int32_t result = msgDialog.UpdateFrame(animSpeed);
    DEBUG_LOG(Util, "%08x=sceUtilityMsgDialogUpdate(%i)", result, animSpeed);
    if (result < 0)
        return result;
    // As for save data, only results that are not errors are deferred, here with 800 in place of
    // 300.
    return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "msgdialog update", 800));
}

// Returns the wrong-type error once another kind has started, even if this dialog was the one in
// use before.
int32_t sceUtilityMsgDialogGetStatus() {
    if (currentDialogType != UtilityDialogType::Msg) {
        DEBUG_LOG(Util, "sceUtilityMsgDialogGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    return PollAndLog(msgDialog, "sceUtilityMsgDialogGetStatus");
}

// Leaves dialogActive set, unlike the game-data abort. Another kind stays refused until the guest
// also calls the shutdown.
int32_t sceUtilityMsgDialogAbort() {
    if (currentDialogType != UtilityDialogType::Msg) {
        WARN_LOG(Util, "sceUtilityMsgDialogAbort(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    const int32_t result = msgDialog.Abort();
    DEBUG_LOG(Util, "%08x=sceUtilityMsgDialogAbort()", result);
    return result;
}

// On-screen keyboard

int32_t sceUtilityOskInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::Osk)) {
        WARN_LOG(Util, "sceUtilityOskInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::Osk, true);
    const int32_t result = oskDialog.InitStart(paramAddr);
    INFO_LOG(Util, "%08x=sceUtilityOskInitStart(%08x)", result, paramAddr);
    return result;
}

// Clears the active flag ahead of the object's own shutdown, in the same order as the other kinds.
int32_t sceUtilityOskShutdownStart() {
    if (currentDialogType != UtilityDialogType::Osk) {
        WARN_LOG(Util, "sceUtilityOskShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    const int32_t result = oskDialog.ShutdownStart(false);
    DEBUG_LOG(Util, "%08x=sceUtilityOskShutdownStart()", result);
    return result;
}

// Returns the dialog's result directly, without the deferral that save data and message updates
// have.
int32_t sceUtilityOskUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::Osk) {
        WARN_LOG(Util, "sceUtilityOskUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    const int32_t result = oskDialog.UpdateFrame(animSpeed);
    DEBUG_LOG(Util, "%08x=sceUtilityOskUpdate(%i)", result, animSpeed);
    return result;
}

// Uses the shared logged status, which the keyboard's start has reset, so the first poll after a
// start is logged.
int32_t sceUtilityOskGetStatus() {
    if (currentDialogType != UtilityDialogType::Osk) {
        DEBUG_LOG(Util, "sceUtilityOskGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    return PollAndLog(oskDialog, "sceUtilityOskGetStatus");
}

// Network configuration

int32_t sceUtilityNetconfInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::Netconf)) {
        WARN_LOG(Util, "sceUtilityNetconfInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::Netconf, true);
    const int32_t result = netconfDialog.InitStart(paramAddr);
    INFO_LOG(Util, "%08x=sceUtilityNetconfInitStart(%08x)", result, paramAddr);
    return result;
}

// The kind must be current here, although the update call of this group has no such check.
int32_t sceUtilityNetconfShutdownStart() {
    if (currentDialogType != UtilityDialogType::Netconf) {
        WARN_LOG(Util, "sceUtilityNetconfShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    const int32_t result = netconfDialog.ShutdownStart(false);
    DEBUG_LOG(Util, "%08x=sceUtilityNetconfShutdownStart()", result);
    return result;
}

// Has no kind check at this level: the frame goes to the network dialog whatever kind is current,
// and the result comes from that object alone.
int32_t sceUtilityNetconfUpdate(int32_t animSpeed) {
    const int32_t result = netconfDialog.UpdateFrame(animSpeed);
    ERROR_LOG(Util, "UNIMPL %08x=sceUtilityNetconfUpdate(%i)", result, animSpeed);
    return result;
}

// The kind check is back here, so a guest can get a result from the update and the wrong-type
// error from this call in the same frame.
int32_t sceUtilityNetconfGetStatus() {
    if (currentDialogType != UtilityDialogType::Netconf) {
        DEBUG_LOG(Util, "sceUtilityNetconfGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    return PollAndLog(netconfDialog, "sceUtilityNetconfGetStatus");
}

// Screenshot: every line of this kind is a Warning but the wrong-type line of the status query.

int32_t sceUtilityScreenshotInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::Screenshot)) {
        WARN_LOG(Util, "sceUtilityScreenshotInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::Screenshot, true);
    const int32_t result = screenshotDialog.InitStart(paramAddr);
    WARN_LOG(Util, "%08x=sceUtilityScreenshotInitStart(%08x)", result, paramAddr);
    CompatReport::SendMessage("%08x=sceUtilityScreenshotInitStart(%08x)", result, paramAddr);
    return result;
}

// Like the other shutdowns it leaves the kind in place, which keeps both the status call and
// sceUtilityScreenshotContStart open to the guest afterwards.
int32_t sceUtilityScreenshotShutdownStart() {
    if (currentDialogType != UtilityDialogType::Screenshot) {
        WARN_LOG(Util, "sceUtilityScreenshotShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    const int32_t result = screenshotDialog.ShutdownStart(false);
    WARN_LOG(Util, "%08x=sceUtilityScreenshotShutdownStart()", result);
    return result;
}

int32_t sceUtilityScreenshotUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::Screenshot) {
        WARN_LOG(Util, "sceUtilityScreenshotUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    const int32_t result = screenshotDialog.UpdateFrame(animSpeed);
    WARN_LOG(Util, "%08x=sceUtilityScreenshotUpdate(%i)", result, animSpeed);
    return result;
}

int32_t sceUtilityScreenshotGetStatus() {
    if (currentDialogType != UtilityDialogType::Screenshot) {
        DEBUG_LOG(Util, "sceUtilityScreenshotGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    // Repeats the steps of PollAndLog because that helper writes at Debug level and this kind logs
    // its status at Warning. The last logged status is the shared one.
    const int32_t status = static_cast<int32_t>(screenshotDialog.PollStatus());
    if (status != lastLoggedStatus) {
        lastLoggedStatus = status;
        WARN_LOG(Util, "%08x=sceUtilityScreenshotGetStatus()", status);
    }
    return status;
}

// Continues a screenshot whose kind is already current. It claims nothing and leaves dialogActive
// as it is, so after a shutdown the flag stays clear. The parameter address is only logged;
// ContinueStart takes no argument.
int32_t sceUtilityScreenshotContStart(uint32_t paramAddr) {
    if (currentDialogType != UtilityDialogType::Screenshot) {
        WARN_LOG(Util, "sceUtilityScreenshotContStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    const int32_t result = screenshotDialog.ContinueStart();
    WARN_LOG(Util, "%08x=sceUtilityScreenshotContStart(%08x)", result, paramAddr);
    return result;
}

// Game-data install: its start leaves the logged status alone.

int32_t sceUtilityGamedataInstallInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::GamedataInstall)) {
        WARN_LOG(Util, "sceUtilityGamedataInstallInitStart(%08x): wrong dialog type", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::GamedataInstall, false);
    const int32_t result = gamedataInstallDialog.InitStart(paramAddr);
    INFO_LOG(Util, "%08x=sceUtilityGamedataInstallInitStart(%08x)", result, paramAddr);
    return result;
}

// Logs before the shutdown runs, so the line has no result, unlike those of the other kinds.
int32_t sceUtilityGamedataInstallShutdownStart() {
    if (currentDialogType != UtilityDialogType::GamedataInstall) {
        WARN_LOG(Util, "sceUtilityGamedataInstallShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    DEBUG_LOG(Util, "sceUtilityGamedataInstallShutdownStart()");
    return gamedataInstallDialog.ShutdownStart(false);
}

// The result goes back without deferral, errors and progress alike.
int32_t sceUtilityGamedataInstallUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::GamedataInstall) {
        WARN_LOG(Util, "sceUtilityGamedataInstallUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    const int32_t result = gamedataInstallDialog.UpdateFrame(animSpeed);
    DEBUG_LOG(Util, "%08x=sceUtilityGamedataInstallUpdate(%i)", result, animSpeed);
    return result;
}

// The one dialog status call that refuses a wrong kind without a log line. Accepted polls are each
// logged, changed or not.
int32_t sceUtilityGamedataInstallGetStatus() {
    if (currentDialogType != UtilityDialogType::GamedataInstall)
        return kDialogErrorWrongType;
    const int32_t status = static_cast<int32_t>(gamedataInstallDialog.PollStatus());
    DEBUG_LOG(Util, "%08x=sceUtilityGamedataInstallGetStatus()", status);
    return status;
}

// Ends the active state itself, so another kind can start right after an abort without a shutdown
// call. The kind stays current, so the status can still be polled.
int32_t sceUtilityGamedataInstallAbort() {
    if (currentDialogType != UtilityDialogType::GamedataInstall) {
        WARN_LOG(Util, "sceUtilityGamedataInstallAbort(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    const int32_t result = gamedataInstallDialog.Abort();
    DEBUG_LOG(Util, "%08x=sceUtilityGamedataInstallDialogAbort", result);
    return result;
}

// Game sharing has no dialog object: its type number only gates its own calls.

int32_t sceUtilityGameSharingInitStart(uint32_t paramAddr) {
    if (StartRefused(UtilityDialogType::GameSharing)) {
        WARN_LOG(Util, "sceUtilityGameSharingInitStart(%08x)", paramAddr);
        return kDialogErrorWrongType;
    }
    BeginStart(UtilityDialogType::GameSharing, false);
    ERROR_LOG(Util, "UNIMPL sceUtilityGameSharingInitStart(%08x)", paramAddr);
    CompatReport::SendMessage("UNIMPL sceUtilityGameSharingInitStart(%08x)", paramAddr);
    return 0;
}

// Needed to release the active flag that the start took; there is no object to shut down.
int32_t sceUtilityGameSharingShutdownStart() {
    if (currentDialogType != UtilityDialogType::GameSharing) {
        WARN_LOG(Util, "sceUtilityGameSharingShutdownStart(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    dialogActive = false;
    ERROR_LOG(Util, "UNIMPL sceUtilityGameSharingShutdownStart()");
    return 0;
}

// Answers 0 for as long as the kind is current, since no dialog exists whose frame could advance.
int32_t sceUtilityGameSharingUpdate(int32_t animSpeed) {
    if (currentDialogType != UtilityDialogType::GameSharing) {
        WARN_LOG(Util, "sceUtilityGameSharingUpdate(%i): wrong dialog type", animSpeed);
        return kDialogErrorWrongType;
    }
    ERROR_LOG(Util, "UNIMPL sceUtilityGameSharingUpdate(%i)", animSpeed);
    return 0;
}

// Reports a constant 0 after the kind check, so a guest sees no progress from one poll to the
// next.
int32_t sceUtilityGameSharingGetStatus() {
    if (currentDialogType != UtilityDialogType::GameSharing) {
        DEBUG_LOG(Util, "sceUtilityGameSharingGetStatus(): wrong dialog type");
        return kDialogErrorWrongType;
    }
    ERROR_LOG(Util, "UNIMPL sceUtilityGameSharingGetStatus()");
    return 0;
}

// System parameters

uint32_t sceUtilityGetSystemParamInt(int32_t id, uint32_t destAddr) {
    DEBUG_LOG(Util, "sceUtilityGetSystemParamInt(%i, %08x)", id, destAddr);
    int32_t value;
    switch (id) {
    case 2: value = g_Config.iWlanAdhocChannel; break;
    case 3: value = g_Config.bWlanPowerSave ? 1 : 0; break;
    case 4: value = g_Config.iDateFormat; break;
    // Reduced to 0 or 1: a setting of 2 also reaches the guest as 1.
    case 5: value = g_Config.iTimeFormat != 0 ? 1 : 0; break;
    case 6: value = g_Config.iTimeZone; break;
    case 7: value = g_Config.bDayLightSavings ? 1 : 0; break;
    case 8: value = g_Config.iLanguage; break;
    case 9: value = g_Config.iButtonPreference; break;
    case 10: value = g_Config.iLockParentalLevel; break;
    default: return kUtilityErrorBadParamId;
    }
    WriteGuestU32(static_cast<uint32_t>(value), destAddr);
    return 0;
}

// Copies the nickname, the one string parameter that is served. The length is the full size of the
// guest's buffer, including room for the terminating NUL.
uint32_t sceUtilityGetSystemParamString(int32_t id, uint32_t destAddr, int32_t length) {
    DEBUG_LOG(Util, "sceUtilityGetSystemParamString(%i, %08x, %i)", id, destAddr, length);
    if (id != 1)
        return kUtilityErrorBadParamId;
    const std::string &nick = g_Config.sNickName;
    // Equal lengths are refused too, because the NUL needs a byte: a nickname of 8 bytes needs a
    // length of at least 9. A length of 0 or less also ends here, so the casts to unsigned below
    // see only positive values.
    if (static_cast<int32_t>(nick.size()) >= length)
        return kUtilityErrorNickTooLong;
    // The whole destination must be guest memory; nothing is written outside it.
    uint8_t *dest = GetPointerRange(destAddr, static_cast<uint32_t>(length));
    if (!dest)
        return kUtilityErrorBadParamId;
    // Clearing the whole buffer supplies the terminator and wipes the tail. With 3 bytes of name
    // and a length of 16, the other 13 bytes become 0.
    memset(dest, 0, static_cast<size_t>(length));
    memcpy(dest, nick.c_str(), nick.size());
    return 0;
}

// Accepts the call without storing anything. The text is not read, and a later query still returns
// the nickname from the settings.
uint32_t sceUtilitySetSystemParamString(int32_t id, uint32_t textAddr) {
    WARN_LOG(Util, "sceUtilitySetSystemParamString(%i, %08x)", id, textAddr);
    CompatReport::SendMessage("sceUtilitySetSystemParamString(%i, %08x)", id, textAddr);
    return 0;
}

// Ids 0 to 24 are accepted. The cast folds the lower bound into one comparison: -1 becomes
// 4294967295 and fails.
uint32_t sceUtilityCheckNetParam(int32_t id) {
    const uint32_t result = static_cast<uint32_t>(id) < 25 ? 0 : kUtilityErrorBadNetParamId;
    DEBUG_LOG(Util, "%08x=sceUtilityCheckNetParam(%d)", result, id);
    return result;
}

// Utility modules

uint32_t sceUtilityLoadModule(int32_t id) {
    const UtilityModuleRow *row = FindUtilityModule(id);
    if (!row)
        return LogHLECallResult(LogCategoryId::Util, LogSeverity::Error, kUtilityErrorBadModule, __FILE__, __LINE__,
                                nullptr, 0, "invalid module id");
    if (loadedUtilityModules.count(id))
        return LogHLECallResult(LogCategoryId::Util, LogSeverity::Error, kUtilityErrorModuleLoaded, __FILE__, __LINE__,
                                nullptr, 0, "already loaded");
    // Stops at the first dependency that is not loaded. Loading 0x105 with only 0x102 present
    // reports 0x103 and does not look at 0x104. Dependencies are not loaded on the guest's behalf.
    for (const int32_t *need = row->needs; *need != 0; need++) {
        if (!loadedUtilityModules.count(*need)) {
            LogHLECallResult(LogCategoryId::Util, LogSeverity::Error, kUtilityErrorDependencyMissing, __FILE__,
                             __LINE__, nullptr, 0, "dependent module %04x not loaded", *need);
            // This error is deferred like a successful load, with 25000, whereas the two errors
            // above return at once.
            return DeferSyscallResult(kUtilityErrorDependencyMissing, "utility module load attempt", 25000);
        }
    }

    // Stays 0 for a module without a size, which tells the unload call that there is nothing to
    // release.
    uint32_t address = 0;
    if (row->size != 0) {
        char tag[64];
        // Names the block after the module, for example "UtilityModule/102". The prefix has 14
        // characters and the id at most 8 hex digits, so 64 bytes are plenty.
        snprintf(tag, sizeof(tag), "UtilityModule/%x", id);
        // A separate variable, so that the allocator works on this copy and not on the const table
        // row.
        uint32_t size = row->size;
        address = UserPartitionAllocator.Allocate(size, false, tag);
        // The allocator reports failure as all ones; 0 is not its failure value and has its own
        // meaning in the map.
        if (address == 0xFFFFFFFF)
            return LogHLECallResult(LogCategoryId::Util, LogSeverity::Error, kUtilityErrorNoMemory, __FILE__,
                                    __LINE__, nullptr, 0, "not enough memory for %08x bytes", row->size);
    }
    loadedUtilityModules[id] = address;
    if (IsLogEnabled(LogSeverity::Info, LogCategoryId::Util))
        WriteHLECallLog(LogCategoryId::Util, LogSeverity::Info, 0, __FILE__, __LINE__, nullptr, 0, "", "");
    // Module 0x3FF is the exception among the loads, deferred with 130 in place of 25000.
    return DeferSyscallResult(0, "utility module loaded", id == 0x3FF ? 130 : 25000);
}

// An id that is in the table but not loaded is a separate error from an unknown id, and is logged
// only as a warning.
uint32_t sceUtilityUnloadModule(int32_t id) {
    if (!FindUtilityModule(id))
        return LogHLECallResult(LogCategoryId::Util, LogSeverity::Error, kUtilityErrorBadModule, __FILE__, __LINE__,
                                nullptr, 0, "invalid module id");
    auto it = loadedUtilityModules.find(id);
    if (it == loadedUtilityModules.end())
        return LogHLECallResult(LogCategoryId::Util, LogSeverity::Warning, kUtilityErrorModuleNotLoaded, __FILE__,
                                __LINE__, nullptr, 0, "not yet loaded");
    // The block is released before the entry goes, since the entry holds the only copy of the
    // address kept here. Modules of size 0 skip the release.
    if (it->second != 0)
        UserPartitionAllocator.Release(it->second);
    loadedUtilityModules.erase(it);
    if (IsLogEnabled(LogSeverity::Info, LogCategoryId::Util))
        WriteHLECallLog(LogCategoryId::Util, LogSeverity::Info, 0, __FILE__, __LINE__, nullptr, 0, "", "");
    // Unloading is much quicker than loading: 400 against 25000, and 110 against 130 for module
    // 0x3FF.
    return DeferSyscallResult(0, "utility module unloaded", id == 0x3FF ? 110 : 400);
}

// Ids of 8 and above are refused. Nothing is recorded, so loading the same id twice succeeds both
// times and loadedUtilityModules does not show it.
uint32_t sceUtilityLoadAvModule(int32_t module) {
    if (module >= 8) {
        ERROR_LOG(Util, "sceUtilityLoadAvModule(%i): invalid module id", module);
        CompatReport::SendMessage("sceUtilityLoadAvModule(%i): invalid module id", module);
        return kUtilityErrorBadAvModule;
    }
    INFO_LOG(Util, "0=sceUtilityLoadAvModule(%i)", module);
    return DeferSyscallResult(0, "utility av module loaded", 25000);
}

// Succeeds for any id, loaded before or not, because the load call keeps no record to compare
// with.
uint32_t sceUtilityUnloadAvModule(int32_t module) {
    INFO_LOG(Util, "0=sceUtilityUnloadAvModule(%i)", module);
    return DeferSyscallResult(0, "utility av module unloaded", 800);
}

// Reports success without a range check, a record or a delay; the matching unload behaves the same
// way.
uint32_t sceUtilityLoadNetModule(int32_t module) {
    DEBUG_LOG(Util, "FAKE: sceUtilityLoadNetModule(%i)", module);
    return 0;
}

uint32_t sceUtilityUnloadNetModule(int32_t module) {
    DEBUG_LOG(Util, "FAKE: sceUtilityUnloadNetModule(%i)", module);
    return 0;
}

// An id outside 1 to 5 only adds a log line. The call goes on and returns 0 for it as well, so the
// guest cannot tell the difference.
uint32_t sceUtilityLoadUsbModule(int32_t module) {
    if (module < 1 || module > 5)
        ERROR_LOG(Util, "sceUtilityLoadUsbModule(%i): invalid module id", module);
    ERROR_LOG(Util, "UNIMPL sceUtilityLoadUsbModule(%i)", module);
    CompatReport::SendMessage("UNIMPL sceUtilityLoadUsbModule(%i)", module);
    return 0;
}

// Mirrors the load call: the range test affects the log and not the result.
uint32_t sceUtilityUnloadUsbModule(int32_t module) {
    if (module < 1 || module > 5)
        ERROR_LOG(Util, "sceUtilityUnloadUsbModule(%i): invalid module id", module);
    ERROR_LOG(Util, "UNIMPL sceUtilityUnloadUsbModule(%i)", module);
    CompatReport::SendMessage("UNIMPL sceUtilityUnloadUsbModule(%i)", module);
    return 0;
}

// Fixed answers

void sceUtilityInstallInitStart() {
    WARN_LOG(Util, "UNIMPL sceUtilityInstallInitStart()");
    CompatReport::SendMessage("UNIMPL sceUtilityInstallInitStart()");
}

// The store checkout calls stay outside the dialog state: they neither claim a kind nor check one,
// so they answer 0 even while another dialog is active.
uint32_t sceUtilityStoreCheckoutInitStart(int32_t param) {
    ERROR_LOG(Util, "UNIMPL sceUtilityStoreCheckoutInitStart(%d)", param);
    CompatReport::SendMessage("UNIMPL sceUtilityStoreCheckoutInitStart(%d)", param);
    return 0;
}

uint32_t sceUtilityStoreCheckoutShutdownStart() {
    ERROR_LOG(Util, "UNIMPL sceUtilityStoreCheckoutShutdownStart()");
    return 0;
}

uint32_t sceUtilityStoreCheckoutUpdate(int32_t param) {
    ERROR_LOG(Util, "UNIMPL sceUtilityStoreCheckoutUpdate(%d)", param);
    return 0;
}

// A constant 0, independent of earlier start, update or shutdown calls.
uint32_t sceUtilityStoreCheckoutGetStatus() {
    ERROR_LOG(Util, "UNIMPL sceUtilityStoreCheckoutGetStatus()");
    return 0;
}

// Connects function ids to handlers. Entries with a null handler are known by id and name only,
// and some of those names merely repeat the id.
const HLETableEntry kSceUtilityTable[] = {
    {0x50C4CD57, &WrapHle<&sceUtilitySavedataInitStart>, "sceUtilitySavedataInitStart", 'x', "", 0, 0},
    {0x9790B33C, &WrapHle<&sceUtilitySavedataShutdownStart>, "sceUtilitySavedataShutdownStart", 'x', "", 0, 0},
    {0xD4B95FFB, &WrapHle<&sceUtilitySavedataUpdate>, "sceUtilitySavedataUpdate", 'x', "", 0, 0},
    {0x8874DBE0, &WrapHle<&sceUtilitySavedataGetStatus>, "sceUtilitySavedataGetStatus", 'x', "", 0, 0},
    {0x2AD8E239, &WrapHle<&sceUtilityMsgDialogInitStart>, "sceUtilityMsgDialogInitStart", 'x', "", 0, 0},
    {0x67AF3428, &WrapHle<&sceUtilityMsgDialogShutdownStart>, "sceUtilityMsgDialogShutdownStart", 'x', "", 0, 0},
    {0x95FC253B, &WrapHle<&sceUtilityMsgDialogUpdate>, "sceUtilityMsgDialogUpdate", 'x', "", 0, 0},
    {0x9A1C91D7, &WrapHle<&sceUtilityMsgDialogGetStatus>, "sceUtilityMsgDialogGetStatus", 'x', "", 0, 0},
    {0x4928BD96, &WrapHle<&sceUtilityMsgDialogAbort>, "sceUtilityMsgDialogAbort", 'x', "", 0, 0},
    {0xF6269B82, &WrapHle<&sceUtilityOskInitStart>, "sceUtilityOskInitStart", 'x', "", 0, 0},
    {0x3DFAEBA9, &WrapHle<&sceUtilityOskShutdownStart>, "sceUtilityOskShutdownStart", 'x', "", 0, 0},
    {0x4B85C861, &WrapHle<&sceUtilityOskUpdate>, "sceUtilityOskUpdate", 'x', "", 0, 0},
    {0xF3F76017, &WrapHle<&sceUtilityOskGetStatus>, "sceUtilityOskGetStatus", 'x', "", 0, 0},
    {0x4DB1E739, &WrapHle<&sceUtilityNetconfInitStart>, "sceUtilityNetconfInitStart", 'x', "", 0, 0},
    {0xF88155F6, &WrapHle<&sceUtilityNetconfShutdownStart>, "sceUtilityNetconfShutdownStart", 'x', "", 0, 0},
    {0x91E70E35, &WrapHle<&sceUtilityNetconfUpdate>, "sceUtilityNetconfUpdate", 'x', "", 0, 0},
    {0x6332AA39, &WrapHle<&sceUtilityNetconfGetStatus>, "sceUtilityNetconfGetStatus", 'x', "", 0, 0},
    {0x0251B134, &WrapHle<&sceUtilityScreenshotInitStart>, "sceUtilityScreenshotInitStart", 'x', "", 0, 0},
    {0xF9E0008C, &WrapHle<&sceUtilityScreenshotShutdownStart>, "sceUtilityScreenshotShutdownStart", 'x', "", 0, 0},
    {0xAB083EA9, &WrapHle<&sceUtilityScreenshotUpdate>, "sceUtilityScreenshotUpdate", 'x', "", 0, 0},
    {0xD81957B7, &WrapHle<&sceUtilityScreenshotGetStatus>, "sceUtilityScreenshotGetStatus", 'x', "", 0, 0},
    {0x86A03A27, &WrapHle<&sceUtilityScreenshotContStart>, "sceUtilityScreenshotContStart", 'x', "", 0, 0},
    {0x24AC31EB, &WrapHle<&sceUtilityGamedataInstallInitStart>, "sceUtilityGamedataInstallInitStart", 'x', "", 0, 0},
    {0x32E32DCB, &WrapHle<&sceUtilityGamedataInstallShutdownStart>, "sceUtilityGamedataInstallShutdownStart", 'x', "", 0, 0},
    {0x4AECD179, &WrapHle<&sceUtilityGamedataInstallUpdate>, "sceUtilityGamedataInstallUpdate", 'x', "", 0, 0},
    {0xB57E95D9, &WrapHle<&sceUtilityGamedataInstallGetStatus>, "sceUtilityGamedataInstallGetStatus", 'x', "", 0, 0},
    {0x180F7B62, &WrapHle<&sceUtilityGamedataInstallAbort>, "sceUtilityGamedataInstallAbort", 'x', "", 0, 0},
    {0xC492F751, &WrapHle<&sceUtilityGameSharingInitStart>, "sceUtilityGameSharingInitStart", 'x', "", 0, 0},
    {0xEFC6F80F, &WrapHle<&sceUtilityGameSharingShutdownStart>, "sceUtilityGameSharingShutdownStart", 'x', "", 0, 0},
    {0x7853182D, &WrapHle<&sceUtilityGameSharingUpdate>, "sceUtilityGameSharingUpdate", 'x', "", 0, 0},
    {0x946963F3, &WrapHle<&sceUtilityGameSharingGetStatus>, "sceUtilityGameSharingGetStatus", 'x', "", 0, 0},
    {0xA5DA2406, &WrapHle<&sceUtilityGetSystemParamInt>, "sceUtilityGetSystemParamInt", 'x', "", 0, 0},
    {0x34B78343, &WrapHle<&sceUtilityGetSystemParamString>, "sceUtilityGetSystemParamString", 'x', "", 0, 0},
    {0x41E30674, &WrapHle<&sceUtilitySetSystemParamString>, "sceUtilitySetSystemParamString", 'x', "", 0, 0},
    {0x5EEE6548, &WrapHle<&sceUtilityCheckNetParam>, "sceUtilityCheckNetParam", 'x', "", 0, 0},
    {0x2A2B3DE0, &WrapHle<&sceUtilityLoadModule>, "sceUtilityLoadModule", 'x', "", 0, 0},
    {0xE49BFE92, &WrapHle<&sceUtilityUnloadModule>, "sceUtilityUnloadModule", 'x', "", 0, 0},
    {0xC629AF26, &WrapHle<&sceUtilityLoadAvModule>, "sceUtilityLoadAvModule", 'x', "", 0, 0},
    {0xF7D8D092, &WrapHle<&sceUtilityUnloadAvModule>, "sceUtilityUnloadAvModule", 'x', "", 0, 0},
    {0x1579A159, &WrapHle<&sceUtilityLoadNetModule>, "sceUtilityLoadNetModule", 'x', "", 0, 0},
    {0x64D50C56, &WrapHle<&sceUtilityUnloadNetModule>, "sceUtilityUnloadNetModule", 'x', "", 0, 0},
    {0x0D5BC6D2, &WrapHle<&sceUtilityLoadUsbModule>, "sceUtilityLoadUsbModule", 'x', "", 0, 0},
    {0xF64910F0, &WrapHle<&sceUtilityUnloadUsbModule>, "sceUtilityUnloadUsbModule", 'x', "", 0, 0},
    {0x1281DA8E, &WrapHle<&sceUtilityInstallInitStart>, "sceUtilityInstallInitStart", 'v', "", 0, 0},
    {0xDA97F1AA, &WrapHle<&sceUtilityStoreCheckoutInitStart>, "sceUtilityStoreCheckoutInitStart", 'x', "", 0, 0},
    {0x54A5C62F, &WrapHle<&sceUtilityStoreCheckoutShutdownStart>, "sceUtilityStoreCheckoutShutdownStart", 'x', "", 0, 0},
    {0xB8592D5F, &WrapHle<&sceUtilityStoreCheckoutUpdate>, "sceUtilityStoreCheckoutUpdate", 'x', "", 0, 0},
    {0x3AAD51DC, &WrapHle<&sceUtilityStoreCheckoutGetStatus>, "sceUtilityStoreCheckoutGetStatus", 'x', "", 0, 0},
    {0x434D4B3A, nullptr, "sceUtilityGetNetParam", '?', "", 0, 0},
    {0x4FED24D8, nullptr, "sceUtilityGetNetParamLatestID", '?', "", 0, 0},
    {0x45C18506, nullptr, "sceUtilitySetSystemParamInt", '?', "", 0, 0},
    {0x2995D020, nullptr, "sceUtilitySavedataErrInitStart", '?', "", 0, 0},
    {0xB62A4061, nullptr, "sceUtilitySavedataErrShutdownStart", '?', "", 0, 0},
    {0xED0FAD38, nullptr, "sceUtilitySavedataErrUpdate", '?', "", 0, 0},
    {0x88BC7406, nullptr, "sceUtilitySavedataErrGetStatus", '?', "", 0, 0},
    {0xCDC3AA41, nullptr, "sceUtilityHtmlViewerInitStart", '?', "", 0, 0},
    {0xF5CE1134, nullptr, "sceUtilityHtmlViewerShutdownStart", '?', "", 0, 0},
    {0x05AFB9E4, nullptr, "sceUtilityHtmlViewerUpdate", '?', "", 0, 0},
    {0xBDA7D894, nullptr, "sceUtilityHtmlViewerGetStatus", '?', "", 0, 0},
    {0x943CBA46, nullptr, "sceUtilityAuthDialogInitStart", '?', "", 0, 0},
    {0x0F3EEAAC, nullptr, "sceUtilityAuthDialogShutdownStart", '?', "", 0, 0},
    {0x147F7C85, nullptr, "sceUtilityAuthDialogUpdate", '?', "", 0, 0},
    {0x16A1A8D8, nullptr, "sceUtilityAuthDialogGetStatus", '?', "", 0, 0},
    {0x16D02AF0, nullptr, "sceUtilityNpSigninInitStart", '?', "", 0, 0},
    {0xE19C97D6, nullptr, "sceUtilityNpSigninShutdownStart", '?', "", 0, 0},
    {0xF3FBC572, nullptr, "sceUtilityNpSigninUpdate", '?', "", 0, 0},
    {0x86ABDB1B, nullptr, "sceUtilityNpSigninGetStatus", '?', "", 0, 0},
    {0x42071A83, nullptr, "sceUtilityPS3ScanInitStart", '?', "", 0, 0},
    {0xD17A0573, nullptr, "sceUtilityPS3ScanShutdownStart", '?', "", 0, 0},
    {0xD852CDCE, nullptr, "sceUtilityPS3ScanUpdate", '?', "", 0, 0},
    {0x89317C8F, nullptr, "sceUtilityPS3ScanGetStatus", '?', "", 0, 0},
    {0xA7BB7C67, nullptr, "sceUtilityPsnInitStart", '?', "", 0, 0},
    {0xC130D441, nullptr, "sceUtilityPsnShutdownStart", '?', "", 0, 0},
    {0x0940A1B9, nullptr, "sceUtilityPsnUpdate", '?', "", 0, 0},
    {0x094198B8, nullptr, "sceUtilityPsnGetStatus", '?', "", 0, 0},
    {0x4B0A8FE5, nullptr, "sceUtilityRssSubscriberInitStart", '?', "", 0, 0},
    {0x06A48659, nullptr, "sceUtilityRssSubscriberShutdownStart", '?', "", 0, 0},
    {0xA084E056, nullptr, "sceUtilityRssSubscriberUpdate", '?', "", 0, 0},
    {0x2B96173B, nullptr, "sceUtilityRssSubscriberGetStatus", '?', "", 0, 0},
    {0xDDE5389D, nullptr, "sceUtilityDNASInitStart", '?', "", 0, 0},
    {0x149A7895, nullptr, "sceUtilityDNASShutdownStart", '?', "", 0, 0},
    {0x4A833BA4, nullptr, "sceUtilityDNASUpdate", '?', "", 0, 0},
    {0xA50E5B30, nullptr, "sceUtilityDNASGetStatus", '?', "", 0, 0},
    {0x3AD50AE7, nullptr, "sceNetplayDialogInitStart", '?', "", 0, 0},
    {0xBC6B6296, nullptr, "sceNetplayDialogShutdownStart", '?', "", 0, 0},
    {0x417BED54, nullptr, "sceNetplayDialogUpdate", '?', "", 0, 0},
    {0xB6CEE597, nullptr, "sceNetplayDialogGetStatus", '?', "", 0, 0},
    {0x3A15CD0A, nullptr, "sceUtilityAutoConnectInitStart", '?', "", 0, 0},
    {0x9F313D14, nullptr, "sceUtilityAutoConnectShutdownStart", '?', "", 0, 0},
    {0xD23665F4, nullptr, "sceUtilityAutoConnectUpdate", '?', "", 0, 0},
    {0xD4C2BD73, nullptr, "sceUtilityAutoConnectGetStatus", '?', "", 0, 0},
    {0x0E0C27AF, nullptr, "sceUtilityAutoConnectAbort", '?', "", 0, 0},
    {0x81C44706, nullptr, "sceUtilityRssReaderInitStart", '?', "", 0, 0},
    {0xE7B778D8, nullptr, "sceUtilityRssReaderShutdownStart", '?', "", 0, 0},
    {0x6F56F9CF, nullptr, "sceUtilityRssReaderUpdate", '?', "", 0, 0},
    {0x8326AB05, nullptr, "sceUtilityRssReaderGetStatus", '?', "", 0, 0},
    {0xB0FB7FF5, nullptr, "sceUtilityRssReaderContStart", '?', "", 0, 0},
    {0x5EF1C24A, nullptr, "sceUtilityInstallShutdownStart", '?', "", 0, 0},
    {0xA03D29BA, nullptr, "sceUtilityInstallUpdate", '?', "", 0, 0},
    {0xC4700FA3, nullptr, "sceUtilityInstallGetStatus", '?', "", 0, 0},
    {0xE1BC175E, nullptr, "sceUtility_E1BC175E", '?', "", 0, 0},
    {0x43E521B7, nullptr, "sceUtility_43E521B7", '?', "", 0, 0},
    {0xDB4149EE, nullptr, "sceUtility_DB4149EE", '?', "", 0, 0},
    {0xCFE7C460, nullptr, "sceUtility_CFE7C460", '?', "", 0, 0},
    {0x28D35634, nullptr, "sceUtility_28D35634", '?', "", 0, 0},
    {0x70267ADF, nullptr, "sceUtility_70267ADF", '?', "", 0, 0},
    {0xECE1D3E5, nullptr, "sceUtility_ECE1D3E5", '?', "", 0, 0},
    {0xEF3582B2, nullptr, "sceUtility_EF3582B2", '?', "", 0, 0},
};

}  // namespace

// Must run before the guest's first utility call, because the variables outlive a run and an old
// active flag would block other kinds of dialog. The logged status is left alone, since most
// starts reset it.
void __UtilityStartup() {
    currentDialogType = UtilityDialogType::None;
    dialogActive = false;
    saveDialog.PrepareSavedataRoot();
    // The blocks belong to the partitions, which a new run starts afresh.
    loadedUtilityModules.clear();
}

// Shuts down every dialog object, whether or not it was started, and passes true to distinguish
// this from a guest's request. The shared kind and active flag are not touched; the next
// __UtilityStartup resets them.
void __UtilityTeardown() {
    saveDialog.ShutdownStart(true);
    msgDialog.ShutdownStart(true);
    oskDialog.ShutdownStart(true);
    netconfDialog.ShutdownStart(true);
    screenshotDialog.ShutdownStart(true);
    gamedataInstallDialog.ShutdownStart(true);
}

// The count is computed from the array, so a new table row needs no change here.
void RegisterHleTable_sceUtility() {
    RegisterModuleTable("sceUtility", sizeof(kSceUtilityTable) / sizeof(kSceUtilityTable[0]), kSceUtilityTable);
}

// Still names the last kind after a shutdown; combine it with __UtilityDialogActive to learn
// whether that dialog is in use.
UtilityDialogType __UtilityCurrentDialogType() {
    return currentDialogType;
}

// Turns false as soon as a shutdown begins, while the dialog object may still be closing.
bool __UtilityDialogActive() {
    return dialogActive;
}

// A reference to the live map, not a snapshot: later loads and unloads show through it, and an
// iterator to a module is invalid once that module is unloaded.
const std::map<int32_t, uint32_t> &__UtilityLoadedModules() {
    return loadedUtilityModules;
}

// Hands out the same object that the guest calls use, without the kind check, so a caller sees it
// even when another dialog is current.
PSPMsgDialog &__UtilityMsgDialog() {
    return msgDialog;
}

// The reference stays valid for the whole run, as the object has static storage; its contents
// change with the guest's calls.
PSPOskDialog &__UtilityOskDialog() {
    return oskDialog;
}

// The object whose PrepareSavedataRoot ran in __UtilityStartup, available even if the guest never
// opened a save dialog.
PSPSaveDialog &__UtilitySaveDialog() {
    return saveDialog;
}
