// Guest modules with little behaviour: the headphone remote (none attached), the console id, the
// channel mixer, and modules that answer with fixed values or are listed only.

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Answers guest calls for a group of small modules, mostly by logging the call and returning 0.
// Guest code reaches the handlers through per-module tables, which the RegisterHleTable functions
// at the end pass to RegisterModuleTable. No handler keeps state between calls, so none depends on
// an earlier one, not even an Init. Guest memory is written in three places: the current key word,
// the sixteen id bytes and the mixer's output. The mixer, sceP3daBridgeCore, is the one handler
// that computes something, and it reads all its input from guest memory on each call.
uint32_t sceHprmPeekCurrentKey(uint32_t keyAddress) {
    DEBUG_LOG(Hle, "0=sceHprmPeekCurrentKey(ptr)");
    WriteGuestU32(0, keyAddress);
    return 0;
}

// The answer is a constant 0, as in the headphone and microphone queries below, so the guest sees
// the same state on every call.
uint32_t sceHprmIsRemoteExist() {
    DEBUG_LOG(Hle, "sceHprmIsRemoteExist()");
    return 0;
}

uint32_t sceHprmIsHeadphoneExist() {
    DEBUG_LOG(Hle, "sceHprmIsHeadphoneExist()");
    return 0;
}

uint32_t sceHprmIsMicrophoneExist() {
    DEBUG_LOG(Hle, "sceHprmIsMicrophoneExist()");
    return 0;
}

uint32_t sceHprmPeekLatch(uint32_t latchAddr) {
    DEBUG_LOG(Hle, "sceHprmPeekLatch latchAddr %08x", latchAddr);
    return 0;
}

uint32_t sceHprmReadLatch(uint32_t latchAddr) {
    DEBUG_LOG(Hle, "sceHprmReadLatch latchAddr %08x", latchAddr);
    return 0;
}

// A row with a null function and '?' as its return type only lists the function's id and name;
// rows with a handler go through WrapHle, which adapts the typed C++ function to the table.
const HLETableEntry kSceHprmTable[] = {
    {0x089FDFA4, nullptr, "sceHprm_089fdfa4", '?', "", 0, 0},
    {0x1910B327, &WrapHle<&sceHprmPeekCurrentKey>, "sceHprmPeekCurrentKey", 'x', "x", 0, 0},
    {0x208DB1BD, &WrapHle<&sceHprmIsRemoteExist>, "sceHprmIsRemoteExist", 'x', "", 0, 0},
    {0x7E69EDA4, &WrapHle<&sceHprmIsHeadphoneExist>, "sceHprmIsHeadphoneExist", 'x', "", 0, 0},
    {0x219C58F1, &WrapHle<&sceHprmIsMicrophoneExist>, "sceHprmIsMicrophoneExist", 'x', "", 0, 0},
    {0xC7154136, nullptr, "sceHprmRegisterCallback", '?', "", 0, 0},
    {0x444ED0B7, nullptr, "sceHprmUnregitserCallback", '?', "", 0, 0},
    {0x2BCEC83E, &WrapHle<&sceHprmPeekLatch>, "sceHprmPeekLatch", 'x', "x", 0, 0},
    {0x40D2F9F0, &WrapHle<&sceHprmReadLatch>, "sceHprmReadLatch", 'x', "x", 0, 0},
};

// Any fixed value serves; this one is ours.
const uint8_t kOpenPsid[16] = {0x10, 0x02, 0xA3, 0x44, 0x13, 0xF5, 0x93, 0xB0,
                               0xCC, 0x6E, 0xD1, 0x32, 0x27, 0x85, 0x0F, 0x5B};

// The id is constant, so a guest that reads it twice, or in a later session, gets the same sixteen
// bytes.
int sceOpenPSIDGetOpenPSID(uint32_t address) {
    ERROR_LOG(Hle, "UNTESTED sceOpenPSIDGetOpenPSID(%d)", static_cast<int>(address));
    // An invalid address skips the copy but the call still returns 0, so the guest cannot tell
    // from the result that nothing was written.
    if (IsValidGuestAddress(address)) {
        for (uint32_t i = 0; i < sizeof(kOpenPsid); i++)
            WriteGuestU8(kOpenPsid[i], address + i);
    }
    return 0;
}

const HLETableEntry kSceOpenPSIDTable[] = {
    {0xC69BEBCE, &WrapHle<&sceOpenPSIDGetOpenPSID>, "sceOpenPSIDGetOpenPSID", 'i', "x", 0, 0},
};

// Sets nothing up: both arguments are only logged and reported, and sceP3daBridgeCore works the
// same whether or not this was called.
uint32_t sceP3daBridgeInit(uint32_t a, uint32_t b) {
    ERROR_LOG(Audio, "UNIMPL sceP3daBridgeInit(%08x, %08x)", a, b);
    CompatReport::SendMessage("UNIMPL sceP3daBridgeInit(%08x, %08x)", a, b);
    return 0;
}

uint32_t sceP3daBridgeExit() {
    ERROR_LOG(Audio, "UNIMPL sceP3daBridgeExit()");
    CompatReport::SendMessage("UNIMPL sceP3daBridgeExit()");
    return 0;
}

// Halves n until it reaches 1 and counts the steps, which rounds the logarithm down: 6 goes to 3,
// then 1, giving 2. Both 0 and 1 skip the loop and give 0, so the caller may pass a channel count
// of zero.
int FloorLog2(uint32_t n) {
    int shift = 0;
    while (n > 1) {
        n >>= 1;
        shift++;
    }
    return shift;
}

// Each channel is scaled down by the power of two at or below the channel count so that the sum
// stays in range; the mono sum goes to both sides. Only whole samples inside guest memory are
// touched.
uint32_t sceP3daBridgeCore(uint32_t context, uint32_t channels, uint32_t samples, uint32_t inputTable,
                           uint32_t output) {
    DEBUG_LOG(Audio, "sceP3daBridgeCore(%08x, %08x, %08x, %08x, %08x)", context, channels, samples, inputTable,
              output);
    if (IsValidGuestAddress(inputTable) && IsValidGuestAddress(output)) {
        // With 4 channels the shift is 2, so a sample of 20000 contributes 5000 and four equal
        // channels add up to 20000 again. The shift comes from the requested count, so channels
        // skipped below still lower the level of the others.
        const int shift = FloorLog2(channels);
        // An output frame is 4 bytes, a 16-bit left and right sample, so 10 bytes left in the view
        // allow 2 frames. The minimum is taken in 64 bits and cannot exceed samples, so it fits
        // back into 32.
        const uint32_t frames = std::min<uint64_t>(samples, GuestBytesLeftInView(output) / 4);
        uint8_t *out = GuestMemoryBase + output;
        // The loop below adds into the buffer, so it must start from zero. This also makes the
        // output silent when channels is 0 or no channel has a valid address.
        memset(out, 0, frames * 4);
        for (uint32_t c = 0; c < channels; c++) {
            const uint32_t entry = inputTable + 4 * c;
            // A table entry that cannot be read ends the mix, and the channels added so far stay
            // in the output.
            if (!IsValidGuestRange(entry, 4))
                break;
            const uint32_t p = ReadGuestU32(entry);
            // Unlike an unreadable entry, a bad sample address drops just this channel; later ones
            // are still mixed.
            if (!IsValidGuestAddress(p))
                continue;
            // Input is mono at 2 bytes a sample. A channel whose view ends early adds what it has,
            // and the remaining frames keep the sum of the other channels.
            const uint32_t count = std::min<uint64_t>(frames, GuestBytesLeftInView(p) / 2);
            const uint8_t *in = GuestMemoryBase + p;
            for (uint32_t j = 0; j < count; j++) {
                int16_t sample;
                // Copying through memcpy avoids an unaligned 16-bit access, since the guest
                // address may be odd.
                memcpy(&sample, in + 2 * j, 2);
                const int16_t v = static_cast<int16_t>(sample >> shift);
                for (int side = 0; side < 2; side++) {
                    int16_t sum;
                    memcpy(&sum, out + 4 * j + 2 * side, 2);
                    sum = static_cast<int16_t>(static_cast<uint16_t>(sum) + static_cast<uint16_t>(v));
                    memcpy(out + 4 * j + 2 * side, &sum, 2);
                }
            }
        }
    }
    // Reached with invalid addresses too, so the guest gets the same result and the same deferral
    // whether or not anything was mixed.
    return DeferSyscallResult(0, "p3da core", 240);
}

const HLETableEntry kSceP3daTable[] = {
    {0x374500A5, &WrapHle<&sceP3daBridgeInit>, "sceP3daBridgeInit", 'x', "", 0, 0},
    {0x43F756A2, &WrapHle<&sceP3daBridgeExit>, "sceP3daBridgeExit", 'x', "", 0, 0},
    {0x013016F3, &WrapHle<&sceP3daBridgeCore>, "sceP3daBridgeCore", 'x', "xxxxx", 0, 0},
};

uint32_t sceGameUpdateInit() {
    ERROR_LOG(Util, "UNIMPL sceGameUpdateInit()");
    return 0;
}

uint32_t sceGameUpdateTerm() {
    ERROR_LOG(Util, "UNIMPL sceGameUpdateTerm()");
    return 0;
}

uint32_t sceGameUpdateRun() {
    ERROR_LOG(Util, "UNIMPL sceGameUpdateRun()");
    return 0;
}

uint32_t sceGameUpdateAbort() {
    ERROR_LOG(Util, "UNIMPL sceGameUpdateAbort()");
    return 0;
}

const HLETableEntry kSceGameUpdateTable[] = {
    {0xCBE69FB3, &WrapHle<&sceGameUpdateInit>, "sceGameUpdateInit", 'x', "", 0, 0},
    {0xBB4B68DE, &WrapHle<&sceGameUpdateTerm>, "sceGameUpdateTerm", 'x', "", 0, 0},
    {0x596AD78C, &WrapHle<&sceGameUpdateRun>, "sceGameUpdateRun", 'x', "", 0, 0},
    {0x5F5D98A6, &WrapHle<&sceGameUpdateAbort>, "sceGameUpdateAbort", 'x', "", 0, 0},
};

int sceUsbGpsGetState() {
    ERROR_LOG(Hle, "UNIMPL sceUsbGpsGetState");
    return 0;
}

int sceUsbGpsOpen() {
    ERROR_LOG(Hle, "UNIMPL sceUsbGpsOpen");
    return 0;
}

// Only the state query and open have handlers; the other rows are names without behaviour.
const HLETableEntry kSceUsbGpsTable[] = {
    {0x268F95CA, nullptr, "sceUsbGpsSetInitDataLocation", '?', "", 0, 0},
    {0x31F95CDE, nullptr, "sceUsbGpsGetPowerSaveMode", '?', "", 0, 0},
    {0x54D26AA4, nullptr, "sceUsbGpsGetInitDataLocation", '?', "", 0, 0},
    {0x63D1F89D, nullptr, "sceUsbGpsResetInitialPosition", '?', "", 0, 0},
    {0x69E4AAA8, nullptr, "sceUsbGpsSaveInitData", '?', "", 0, 0},
    {0x6EED4811, nullptr, "sceUsbGpsClose", '?', "", 0, 0},
    {0x7C16AC3A, &WrapHle<&sceUsbGpsGetState>, "sceUsbGpsGetState", 'i', "", 0, 0},
    {0x934EC2B2, nullptr, "sceUsbGpsGetData", '?', "", 0, 0},
    {0x9D8F99E8, nullptr, "sceUsbGpsSetPowerSaveMode", '?', "", 0, 0},
    {0x9F267D34, &WrapHle<&sceUsbGpsOpen>, "sceUsbGpsOpen", 'i', "", 0, 0},
    {0xA259CD67, nullptr, "sceUsbGpsReset", '?', "", 0, 0},
};

// No row here has a handler, and the same holds for the two parse tables below; registering them
// gives the ids their names.
const HLETableEntry kSceG729Table[] = {
    {0x13F1028A, nullptr, "sceG729DecodeExit", '?', "", 0, 0},
    {0x17C11696, nullptr, "sceG729DecodeInitResource", '?', "", 0, 0},
    {0x3489D1F3, nullptr, "sceG729DecodeCore", '?', "", 0, 0},
    {0x55E14F75, nullptr, "sceG729DecodeInit", '?', "", 0, 0},
    {0x5A409D1B, nullptr, "sceG729EncodeExit", '?', "", 0, 0},
    {0x74804D93, nullptr, "sceG729DecodeReset", '?', "", 0, 0},
    {0x890B86AE, nullptr, "sceG729DecodeTermResource", '?', "", 0, 0},
    {0x8C87A2CA, nullptr, "sceG729EncodeReset", '?', "", 0, 0},
    {0x94714D50, nullptr, "sceG729EncodeTermResource", '?', "", 0, 0},
    {0xAA1E5462, nullptr, "sceG729EncodeInitResource", '?', "", 0, 0},
    {0xCFCD367C, nullptr, "sceG729EncodeInit", '?', "", 0, 0},
    {0xDB7259D5, nullptr, "sceG729EncodeCore", '?', "", 0, 0},
};

const HLETableEntry kSceParseHttpTable[] = {
    {0x8077A433, nullptr, "sceParseHttpStatusLine", '?', "", 0, 0},
    {0xAD7BFDEF, nullptr, "sceParseHttpResponseHeader", '?', "", 0, 0},
};

const HLETableEntry kSceParseUriTable[] = {
    {0x49E950EC, nullptr, "sceUriEscape", '?', "", 0, 0},
    {0x062BB07E, nullptr, "sceUriUnescape", '?', "", 0, 0},
    {0x568518C9, nullptr, "sceUriParse", '?', "", 0, 0},
    {0x7EE318AF, nullptr, "sceUriBuild", '?', "", 0, 0},
};

// Takes the table by reference so that N is deduced from the array: a row added to a table is
// counted without further edits. Passing a pointer instead would lose the length.
template <size_t N>
void Register(const char *name, const HLETableEntry (&table)[N]) {
    RegisterModuleTable(name, static_cast<int>(N), table);
}

}  // namespace

void RegisterHleTable_sceHprm() { Register("sceHprm", kSceHprmTable); }
void RegisterHleTable_sceOpenPSID() { Register("sceOpenPSID", kSceOpenPSIDTable); }
void RegisterHleTable_sceP3da() { Register("sceP3da", kSceP3daTable); }
void RegisterHleTable_sceGameUpdate() { Register("sceGameUpdate", kSceGameUpdateTable); }
void RegisterHleTable_sceUsbGps() { Register("sceUsbGps", kSceUsbGpsTable); }
void RegisterHleTable_sceG729() { Register("sceG729", kSceG729Table); }
void RegisterHleTable_sceParseHttp() { Register("sceParseHttp", kSceParseHttpTable); }
void RegisterHleTable_sceParseUri() { Register("sceParseUri", kSceParseUriTable); }
