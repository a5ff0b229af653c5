/*
 * Reserves, feeds and releases the shared entry audioChannels[kAudioChannel2] for the guest. A
 * reservation fixes the block length, format and output rate; after that an output call supplies
 * just a volume and a guest buffer address and passes the block to __AudioQueueChannelBlock.
 * Output and release go by the channel's own flag, while a new reservation tests both that flag
 * and vaudioReserved. The effect calls log, report and return 0.
 */
#include "Core/HLE/sceVaudio.h"

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceAudio.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Set along with channel.reserved, but tested first, so it decides which of the two errors a
// repeated reservation gets.
bool vaudioReserved = false;

uint32_t sceVaudioOutputBlocking(int volume, uint32_t buffer) {
    DEBUG_LOG(Audio, "sceVaudioOutputBlocking(%i, %08x)", volume, buffer);
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    // A block queued on a channel nobody reserved would be mixed with leftover settings.
    if (!channel.reserved) {
        ERROR_LOG(Audio, "sceVaudioOutputBlocking(%i, %08x) - channel not reserved", volume, buffer);
        return kErrorAudioChannelNotReserved;
    }
    channel.leftVolume = static_cast<uint32_t>(volume);
    channel.rightVolume = static_cast<uint32_t>(volume);
    channel.sampleAddress = buffer;
    return __AudioQueueChannelBlock(channel, kAudioChannel2, true);
}

// All checks come before the first write, so a refused call leaves the channel and its current
// owner as they were.
uint32_t sceVaudioChReserve(int sampleCount, int rate, int format) {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    if (vaudioReserved) {
        ERROR_LOG(Audio, "sceVaudioChReserve(%i, %i, %i) - already reserved", sampleCount, rate, format);
        return kErrorVaudioAlreadyReserved;
    }
    if (channel.reserved) {
        ERROR_LOG(Audio, "sceVaudioChReserve(%i, %i, %i) - channel already reserved", sampleCount, rate, format);
        return kErrorAudioChannelAlreadyReserved;
    }
    // The bounds of the other channel-8 reservations: a block must always fit the channel's ring.
    if (sampleCount <= 16 || sampleCount > 4111) {
        // Counts from 17 to 4111 pass; 16 and 4112 both end here.
        ERROR_LOG(Audio, "sceVaudioChReserve(%i, %i, %i) - invalid sample count", sampleCount, rate, format);
        return kErrorAudioInvalidSize;
    }
    DEBUG_LOG(Audio, "sceVaudioChReserve(%i, %i, %i)", sampleCount, rate, format);
    channel.reserved = true;
    channel.leftVolume = 0;
    channel.rightVolume = 0;
    channel.sampleCount = static_cast<uint32_t>(sampleCount);
    // Only format 2 selects stereo. Other values, 0 included, give mono without an error.
    channel.format = format == 2 ? kAudioFormatStereo : kAudioFormatMono;
    vaudioReserved = true;
    __AudioSetOutputRate(rate);
    return 0;
}

uint32_t sceVaudioChRelease() {
    DEBUG_LOG(Audio, "sceVaudioChRelease()");
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    if (!channel.reserved)
        return kErrorAudioChannelNotReserved;
    // Waiting threads are woken with an error before Clear wipes the channel's state.
    __AudioReleaseWaiters(channel, kErrorAudioChannelNotReserved);
    channel.Clear();
    vaudioReserved = false;
    return 0;
}

uint32_t sceVaudioSetEffectType(int type, int volume) {
    ERROR_LOG(Audio, "UNIMPL sceVaudioSetEffectType(%i, %i)", type, volume);
    CompatReport::SendMessage("UNIMPL sceVaudioSetEffectType(%i, %i)", type, volume);
    return 0;
}

uint32_t sceVaudioSetAlcMode(int mode) {
    ERROR_LOG(Audio, "UNIMPL sceVaudioSetAlcMode(%i)", mode);
    CompatReport::SendMessage("UNIMPL sceVaudioSetAlcMode(%i)", mode);
    return 0;
}

// Entries with a null function carry a name but no handler.
const HLETableEntry kSceVaudioTable[] = {
    {0x8986295E, WrapHle<&sceVaudioOutputBlocking>, "sceVaudioOutputBlocking", 'x', "ix", 0, 0},
    {0x03B6807D, WrapHle<&sceVaudioChReserve>, "sceVaudioChReserve", 'x', "iii", 0, 0},
    {0x67585DFD, WrapHle<&sceVaudioChRelease>, "sceVaudioChRelease", 'x', "", 0, 0},
    {0x346FBE94, WrapHle<&sceVaudioSetEffectType>, "sceVaudioSetEffectType", 'x', "ii", 0, 0},
    {0xCBD4AC51, WrapHle<&sceVaudioSetAlcMode>, "sceVaudioSetAlcMode", 'x', "i", 0, 0},
    {0x504E4745, nullptr, "sceVaudio_504E4745", '?', "", 0, 0},
    {0x27ACC20B, nullptr, "sceVaudioChReserveBuffering", '?', "", 0, 0},
    {0xE8E78DC8, nullptr, "sceVaudio_E8E78DC8", '?', "", 0, 0},
};

}  // namespace

void __VaudioStartup() {
    vaudioReserved = false;
}

void __VaudioSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceVaudio", 1);
    if (!section)
        return;
    // The byte serves both directions: it is filled from the flag for saving, and whatever it
    // holds after Transfer becomes the flag, any nonzero value counting as reserved.
    uint8_t reserved = vaudioReserved ? 1 : 0;
    p.Transfer(&reserved, sizeof(reserved));
    vaudioReserved = reserved != 0;
}

void RegisterHleTable_sceVaudio() {
    RegisterModuleTable("sceVaudio", sizeof(kSceVaudioTable) / sizeof(kSceVaudioTable[0]), kSceVaudioTable);
}
