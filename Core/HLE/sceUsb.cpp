/*
 * Answers the guest's USB calls from three flags without driving any device. Start, stop, activate
 * and deactivate each log their arguments, change one flag and return 0, and sceUsbGetState adds
 * the flags up into a state word. __UsbStartup sets the flags for a new run and
 * __UsbSerializeState carries them through a saved state. The storage, boot and camera modules
 * consist of tables whose entries have no handler.
 */
#include "Core/HLE/sceUsb.h"

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Set by sceUsbStart and cleared by sceUsbStop, whatever driver name they are given.
bool usbStarted = false;
// No guest call changes this; it comes from __UsbStartup or from a loaded state.
bool usbConnected = false;
// Follows the last sceUsbActivate or sceUsbDeactivate. The product id is not kept.
bool usbActivated = false;

// The driver name for the log line; a bad address is not worth a bad-pointer report here.
const char *NameAt(uint32_t address) {
    const uint8_t *text = IsValidGuestAddress(address) ? GuestMemoryBase + address : nullptr;
    if (!text)
        return "(null)";
    // The text must end inside its mapping.
    const uint32_t left = GuestBytesLeftInView(address);
    // Text that reaches the end of the mapping without a NUL falls through to the placeholder.
    for (uint32_t i = 0; i < left; i++)
        if (text[i] == 0)
            return reinterpret_cast<const char *>(text);
    return "(bad name)";
}

// Name, size and argument only reach the log. The call succeeds for any driver name, and a
// repeated start changes nothing more.
int sceUsbStart(uint32_t driverName, int32_t size, uint32_t argument) {
    ERROR_LOG(Hle, "UNIMPL sceUsbStart(%s, %i, %08x)", NameAt(driverName), size, argument);
    usbStarted = true;
    return 0;
}

// Does not require an earlier start: stopping while stopped also returns 0.
int sceUsbStop(uint32_t driverName, int32_t size, uint32_t argument) {
    ERROR_LOG(Hle, "UNIMPL sceUsbStop(%s, %i, %08x)", NameAt(driverName), size, argument);
    usbStarted = false;
    return 0;
}

// The terms occupy separate nibbles, so adding them cannot carry. Right after startup the word is
// 0x100 + 0x20 + 1 = 0x121; once started and activated it is 0x200 + 0x20 + 2 = 0x222.
int sceUsbGetState() {
    const uint32_t state = (usbActivated ? kUsbActivated : kUsbDeactivated) +
                           (usbConnected ? kUsbConnected : kUsbDisconnected) + (usbStarted ? kUsbStarted : kUsbStopped);
    ERROR_LOG(Hle, "UNIMPL sceUsbGetState: %08x", state);
    return static_cast<int>(state);
}

// Independent of usbStarted: activation is accepted before a start and shows up in the state word
// either way.
int sceUsbActivate(uint32_t productId) {
    ERROR_LOG(Hle, "UNIMPL sceUsbActivate(%08x)", productId);
    usbActivated = true;
    return 0;
}

// Leaves the started and connected flags alone, so from 0x222 the state word goes to 0x122.
int sceUsbDeactivate(uint32_t productId) {
    ERROR_LOG(Hle, "UNIMPL sceUsbDeactivate(%08x)", productId);
    usbActivated = false;
    return 0;
}

// A null handler marks a function that is listed by id and name only. The letters give the return
// and argument types, so "six" matches the name, size and argument of start and stop.
const HLETableEntry kSceUsbTable[] = {
    {0xAE5DE6AF, &WrapHle<&sceUsbStart>, "sceUsbStart", 'i', "six", 0, 0},
    {0xC2464FA0, &WrapHle<&sceUsbStop>, "sceUsbStop", 'i', "six", 0, 0},
    {0xC21645A4, &WrapHle<&sceUsbGetState>, "sceUsbGetState", 'i', "", 0, 0},
    {0x4E537366, nullptr, "sceUsbGetDrvList", '?', "", 0, 0},
    {0x112CC951, nullptr, "sceUsbGetDrvState", '?', "", 0, 0},
    {0x586DB82C, &WrapHle<&sceUsbActivate>, "sceUsbActivate", 'i', "x", 0, 0},
    {0xC572A9C8, &WrapHle<&sceUsbDeactivate>, "sceUsbDeactivate", 'i', "x", 0, 0},
    {0x5BE0E002, nullptr, "sceUsbWaitState", '?', "", 0, 0},
    {0x616F2B61, nullptr, "sceUsbWaitStateCB", '?', "", 0, 0},
    {0x1C360735, nullptr, "sceUsbWaitCancel", '?', "", 0, 0},
};

// A table in its own right because the guest imports these functions under a separate module name.
const HLETableEntry kSceUsbstorTable[] = {
    {0x60066CFE, nullptr, "sceUsbstorGetStatus", '?', "", 0, 0},
};

const HLETableEntry kSceUsbstorBootTable[] = {
    {0xE58818A8, nullptr, "sceUsbstorBootSetCapacity", '?', "", 0, 0},
    {0x594BBF95, nullptr, "sceUsbstorBootSetLoadAddr", '?', "", 0, 0},
    {0x6D865ECD, nullptr, "sceUsbstorBootGetDataSize", '?', "", 0, 0},
    {0xA1119F0D, nullptr, "sceUsbstorBootSetStatus", '?', "", 0, 0},
    {0x1F080078, nullptr, "sceUsbstorBootRegisterNotify", '?', "", 0, 0},
    {0xA55C9E16, nullptr, "sceUsbstorBootUnregisterNotify", '?', "", 0, 0},
};

const HLETableEntry kSceUsbCamTable[] = {
    {0x17F7B2FB, nullptr, "sceUsbCamSetupVideo", '?', "", 0, 0},
    {0xF93C4669, nullptr, "sceUsbCamAutoImageReverseSW", '?', "", 0, 0},
    {0x574A8C3F, nullptr, "sceUsbCamStartVideo", '?', "", 0, 0},
    {0x6CF32CB9, nullptr, "sceUsbCamStopVideo", '?', "", 0, 0},
    {0x03ED7A82, nullptr, "sceUsbCamSetupMic", '?', "", 0, 0},
    {0x82A64030, nullptr, "sceUsbCamStartMic", '?', "", 0, 0},
    {0x7DAC0C71, nullptr, "sceUsbCamReadVideoFrameBlocking", '?', "", 0, 0},
    {0x99D86281, nullptr, "sceUsbCamReadVideoFrame", '?', "", 0, 0},
    {0x41E73E95, nullptr, "sceUsbCamPollReadVideoFrameEnd", '?', "", 0, 0},
    {0xF90B2293, nullptr, "sceUsbCamWaitReadVideoFrameEnd", '?', "", 0, 0},
    {0x4C34F553, nullptr, "sceUsbCamGetLensDirection", '?', "", 0, 0},
    {0x3F0CF289, nullptr, "sceUsbCamSetupStill", '?', "", 0, 0},
    {0x0A41A298, nullptr, "sceUsbCamSetupStillEx", '?', "", 0, 0},
    {0x61BE5CAC, nullptr, "sceUsbCamStillInputBlocking", '?', "", 0, 0},
    {0xFB0A6C5D, nullptr, "sceUsbCamStillInput", '?', "", 0, 0},
    {0x7563AFA1, nullptr, "sceUsbCamStillWaitInputEnd", '?', "", 0, 0},
    {0x1A46CFE7, nullptr, "sceUsbCamStillPollInputEnd", '?', "", 0, 0},
    {0xA720937C, nullptr, "sceUsbCamStillCancelInput", '?', "", 0, 0},
    {0xE5959C36, nullptr, "sceUsbCamStillGetInputLength", '?', "", 0, 0},
    {0xCFE9E999, nullptr, "sceUsbCamSetupVideoEx", '?', "", 0, 0},
    {0xDF9D0C92, nullptr, "sceUsbCamGetReadVideoFrameSize", '?', "", 0, 0},
    {0x6E205974, nullptr, "sceUsbCamSetSaturation", '?', "", 0, 0},
    {0x4F3D84D5, nullptr, "sceUsbCamSetBrightness", '?', "", 0, 0},
    {0x09C26C7E, nullptr, "sceUsbCamSetContrast", '?', "", 0, 0},
    {0x622F83CC, nullptr, "sceUsbCamSetSharpness", '?', "", 0, 0},
    {0xD4876173, nullptr, "sceUsbCamSetImageEffectMode", '?', "", 0, 0},
    {0x1D686870, nullptr, "sceUsbCamSetEvLevel", '?', "", 0, 0},
    {0x951BEDF5, nullptr, "sceUsbCamSetReverseMode", '?', "", 0, 0},
    {0xC484901F, nullptr, "sceUsbCamSetZoom", '?', "", 0, 0},
    {0x383E9FA8, nullptr, "sceUsbCamGetSaturation", '?', "", 0, 0},
    {0x70F522C5, nullptr, "sceUsbCamGetBrightness", '?', "", 0, 0},
    {0xA063A957, nullptr, "sceUsbCamGetContrast", '?', "", 0, 0},
    {0xFDB68C23, nullptr, "sceUsbCamGetSharpness", '?', "", 0, 0},
    {0x994471E0, nullptr, "sceUsbCamGetImageEffectMode", '?', "", 0, 0},
    {0x2BCD50C0, nullptr, "sceUsbCamGetEvLevel", '?', "", 0, 0},
    {0xD5279339, nullptr, "sceUsbCamGetReverseMode", '?', "", 0, 0},
    {0x9E8AAF8D, nullptr, "sceUsbCamGetZoom", '?', "", 0, 0},
    {0x11A1F128, nullptr, "sceUsbCamGetAutoImageReverseState", '?', "", 0, 0},
    {0x08AEE98A, nullptr, "sceUsbCamSetMicGain", '?', "", 0, 0},
    {0x2E930264, nullptr, "sceUsbCamSetupMicEx", '?', "", 0, 0},
    {0x36636925, nullptr, "sceUsbCamReadMicBlocking", '?', "", 0, 0},
    {0x3DC0088E, nullptr, "sceUsbCamReadMic", '?', "", 0, 0},
    {0x41EE8797, nullptr, "sceUsbCamUnregisterLensRotationCallback", '?', "", 0, 0},
    {0x5145868A, nullptr, "sceUsbCamStopMic", '?', "", 0, 0},
    {0x5778B452, nullptr, "sceUsbCamGetMicDataLength", '?', "", 0, 0},
    {0x6784E6A8, nullptr, "sceUsbCamSetAntiFlicker", '?', "", 0, 0},
    {0xAA7D94BA, nullptr, "sceUsbCamGetAntiFlicker", '?', "", 0, 0},
    {0xB048A67D, nullptr, "sceUsbCamWaitReadMicEnd", '?', "", 0, 0},
    {0xD293A100, nullptr, "sceUsbCamRegisterLensRotationCallback", '?', "", 0, 0},
    {0xF8847F60, nullptr, "sceUsbCamPollReadMicEnd", '?', "", 0, 0},
};

// Takes the array by reference so that N is deduced from it. The count passed on then always
// matches the table, and a plain pointer would not compile.
template <size_t N>
void Register(const char *name, const HLETableEntry (&table)[N]) {
    RegisterModuleTable(name, static_cast<int>(N), table);
}

}  // namespace

// Sets all three flags, because values from an earlier run would otherwise survive. The guest sees
// a connected cable from the beginning.
void __UsbStartup() {
    usbStarted = false;
    usbConnected = true;
    usbActivated = false;
}

// Saves and loads with the same code: the flags go out as bytes and whatever the buffer holds
// afterwards is written back. On saving this changes nothing. The byte order started, connected,
// activated is part of the format.
void __UsbSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceUsb", 1);
    // Without a section the flags keep their present values.
    if (!section)
        return;
    // As bytes: a loaded byte that is neither 0 nor 1 must not become a bool.
    uint8_t flags[3] = {usbStarted, usbConnected, usbActivated};
    p.Transfer(flags, sizeof(flags));
    usbStarted = flags[0] != 0;
    usbConnected = flags[1] != 0;
    usbActivated = flags[2] != 0;
}

// Three module names share this one call; the camera module has its own, so it can be registered
// separately.
void RegisterHleTable_sceUsb() {
    Register("sceUsbstor", kSceUsbstorTable);
    Register("sceUsbstorBoot", kSceUsbstorBootTable);
    Register("sceUsb", kSceUsbTable);
}

void RegisterHleTable_sceUsbCam() {
    Register("sceUsbCam", kSceUsbCamTable);
}
