/*
 * Guest output calls copy 16-bit samples from guest memory into a ring per channel, and a timed
 * event takes a fixed block from each reserved channel, sums them and hands the mix to the host
 * resampler. The output functions store volume and address in the channel and go through
 * __AudioQueueChannelBlock, which may put the calling thread to sleep until earlier samples have
 * drained. __AudioMixBlock counts those sleepers down and resumes them. The shared state is
 * audioChannels plus the block sizes, from which the event intervals and the mix buffer size
 * follow. __AudioStartup has to run first: it sets the sizes, queues the events and allocates the
 * buffer.
 */
#include "Core/HLE/sceAudio.h"

#include <algorithm>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HW/StereoResampler.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

// The slot past the numbered channels is the one that the Output2 and SRC functions share.
AudioChannelState audioChannels[kAudioChannelCount + 1];

// Forgets waiting threads without waking them, so ReleaseChannel resumes them before it calls
// this. The ring's storage keeps its old values, which a count of 0 puts out of reach.
void AudioChannelState::Clear() {
    reserved = false;
    sampleAddress = 0;
    sampleCount = 0;
    leftVolume = 0;
    rightVolume = 0;
    format = 0;
    waitingThreads.clear();
    ring.head = 0;
    ring.tail = 0;
    ring.count = 0;
}

namespace {

constexpr int kHardwareRate = 44100;

// Frames taken from each channel per mix. At 44100 Hz, 64 frames last about 1.45 ms, which is also
// the finest step in which a waiting thread can be woken.
int hardwareBlockFrames = 64;
int hostBlockFrames = 512;
// 1 until a start-up applies the latency setting, so that no output can divide by 0.
int minQueueFactor = 1;
// The rate last asked for through __AudioSetOutputRate. The event intervals are worked out from
// kHardwareRate and do not follow it.
int outputSampleRate = kHardwareRate;
// Both intervals are in CPU cycles, so they have to be worked out again whenever the clock
// changes.
int64_t audioIntervalCycles = 0;
int64_t audioHostIntervalCycles = 0;
int audioUpdateEvent = -1;
int audioHostUpdateEvent = -1;
bool clockListenerAdded = false;
// Interleaved left and right sums. They are 32 bits wide because several full-scale 16-bit
// channels added together would overflow 16. An empty buffer means audio is not running, and
// __AudioMixBlock tests for that.
std::vector<int32_t> mixBuffer;

// The two routing pairs: the one inside sceAudio and the one of sceAudioRouting.
uint32_t audioRoutingMode = 1;
uint32_t audioRoutingVolumeMode = 1;
uint32_t routingMode = 1;
uint32_t routingVolumeMode = 1;

// CPU cycles that pass while the hardware plays this many frames. The clock is first cut to whole
// MHz. At 222 MHz, 64 frames give 222000000 * 64 / 44100 = 322176 cycles; the product is above 14
// billion, so it needs 64 bits, and multiplying before dividing keeps the precision.
int64_t BlockCycles(int frames) {
    const int64_t mhz = CoreTiming::GetClockFrequencyHz() / 1000000;
    return mhz * 1000000 * frames / kHardwareRate;
}

// Runs at start-up only, so a changed setting takes effect with the next start-up. The intervals
// and the mix buffer depend on these sizes and must be set after it.
void ApplyLatency() {
    int latency = g_Config.iAudioLatency;
    // Any other value would leave a queue factor of 0 that blocking outputs divide by.
    if (latency < 0 || latency > 2)
        latency = 1;
    // __AudioSerializeState accepts just these block sizes from a saved state, so a new size here
    // has to be added to its check as well.
    hardwareBlockFrames = latency == 0 ? 16 : 64;
    hostBlockFrames = latency == 0 ? 256 : 512;
    // A factor of 2 halves the wait of a blocking output: with 1024 frames queued, the thread
    // wakes after 512 and the rest stays queued as a reserve.
    minQueueFactor = latency == 2 ? 2 : 1;
}

void AudioUpdateEvent(uint64_t userdata, int cyclesLate) {
    (void)userdata;
    // Subtracting the lateness keeps the average rate exact: an event 100 cycles late in an
    // interval of 322176 is queued again after 322076. It is queued before the mix because the mix
    // may run the scheduler.
    CoreTiming::QueueEvent(audioIntervalCycles - cyclesLate, audioUpdateEvent, 0);
    __AudioMixBlock();
}

void AudioHostUpdateEvent(uint64_t userdata, int cyclesLate) {
    (void)userdata;
    // Makes up for lateness in the same way as the mix event. The two events are queued
    // independently, each with its own interval.
    CoreTiming::QueueEvent(audioHostIntervalCycles - cyclesLate, audioHostUpdateEvent, 0);
    if (CurrentHost)
        CurrentHost->UpdateSound();
}

// The shift by 15 makes 0x8000 the volume that leaves a sample unchanged. Larger volumes amplify,
// hence the clamp: 20000 at 0xFFFF gives 39999, which becomes 32767. Channel 8 takes volumes up to
// 0xFFFFF, where the product no longer fits 32 bits.
inline int16_t ScaleValue(int16_t value, uint32_t volume) {
    const int64_t scaled = (static_cast<int64_t>(value) * static_cast<int64_t>(volume)) >> 15;
    return static_cast<int16_t>(std::clamp<int64_t>(scaled, -32768, 32767));
}

// The wait id of a thread that still waits for audio, else 0. A wait that ended keeps its
// type and id in the thread record, so the status decides.
uint32_t AudioWaitOf(SceUID threadId) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    // A thread that no longer exists counts as not waiting, so DrainWaiters drops its entry
    // without trying to resume it.
    if (!thread || !thread->HasStatus(kThreadWaiting))
        return 0;
    // Outputs wait under the channel number plus 1, so a wait on channel 0 cannot be mistaken for
    // the 0 that means no wait.
    return __KernelGetWaitID(threadId, ThreadWaitKind::AudioChannel, error);
}

// Values a block of the channel's settings queues.
int64_t BlockValues(const AudioChannelState &channel) {
    // sceAudioChangeChannelConfig can store any format; one that is neither stereo nor mono queues
    // nothing.
    if (channel.format != kAudioFormatStereo && channel.format != kAudioFormatMono)
        return 0;
    // Mono counts double too, because the ring always holds left and right values: 1024 samples
    // take 2048 values in either format.
    return 2 * static_cast<int64_t>(channel.sampleCount);
}

// Copies the samples unscaled. The total counts 16-bit values, so the guest range is twice that in
// bytes. A bad range queues silence of the same length, which keeps the channel's timing as if the
// block had been played.
void QueueUnityStereo(AudioChannelState &channel, int32_t total) {
    const uint32_t address = channel.sampleAddress;
    const bool valid = IsValidGuestRange(address, static_cast<uint32_t>(total) * 2);
    // The callback fills n values that begin at value number from within the block, so it must
    // work out its source from that offset and not assume it starts at 0.
    channel.ring.Append(total, [&](int16_t *to, int32_t from, int32_t n) {
        if (valid)
            CopyFromGuest(to, address + static_cast<uint32_t>(from) * 2, static_cast<uint32_t>(n) * 2);
        else
            std::fill(to, to + n, 0);
    });
}

// Volumes are applied while queueing, so a later volume change leaves samples already in the ring
// as they are. A bad range queues nothing here, unlike the silence of the unity path.
void QueueScaledStereo(AudioChannelState &channel, int32_t total) {
    const uint32_t address = channel.sampleAddress;
    if (!IsValidGuestRange(address, static_cast<uint32_t>(total) * 2))
        return;
    const int16_t *source = reinterpret_cast<const int16_t *>(GuestMemoryBase + address);
    channel.ring.Append(total, [&](int16_t *to, int32_t from, int32_t n) {
        // Scaling works on left and right pairs, so the offset and the length of each piece must
        // be even for the two sides to keep their own volumes.
        ScaleStereoBlock(to, source + from, n, channel.leftVolume, channel.rightVolume);
    });
}

// Each guest sample becomes a left and a right value. The total counts ring values, and as a mono
// sample is 2 bytes long, it is also the size of the guest block in bytes: 512 samples make 1024
// values from 1024 bytes.
void QueueMono(AudioChannelState &channel, int32_t total) {
    const uint32_t address = channel.sampleAddress;
    // A bad range is reported once as a whole; its samples that lie in memory are still read and
    // the others read as 0, as sample reads would give them, without a line for each.
    const bool valid = GetPointerRange(address, static_cast<uint32_t>(total)) != nullptr;
    channel.ring.Append(total, [&](int16_t *to, int32_t from, int32_t n) {
        for (int32_t i = 0; i < n; i++) {
            // Two neighbouring values share one sample: values 4 and 5 of the block both read
            // sample 2, at address + 4.
            const uint32_t at = address + static_cast<uint32_t>((from + i) / 2) * 2;
            int16_t sample = 0;
            if (valid || IsValidGuestRange(at, sizeof(sample)))
                memcpy(&sample, GuestMemoryBase + at, sizeof(sample));
            // Even positions in the block are left and odd ones right. The parity comes from the
            // position in the block and not from i, so it holds for a piece that starts further
            // in.
            to[i] = ScaleValue(sample, ((from + i) & 1) == 0 ? channel.leftVolume : channel.rightVolume);
        }
    });
}

// The cast turns a negative number into a huge one, so a single comparison refuses both ends. The
// channel shared by Output2 and SRC is refused as well.
bool ValidNumberedChannel(int channel) {
    return static_cast<uint32_t>(channel) < kAudioChannelCount;
}

// The order matters: clearing first would drop the list of waiters and leave those threads asleep.
// Resumed threads get the not-reserved error as the result of their output call.
void ReleaseChannel(AudioChannelState &channel) {
    __AudioReleaseWaiters(channel, kErrorAudioChannelNotReserved);
    channel.Clear();
}

// sceAudio

uint32_t sceAudioOutput2Reserve(int sampleCount) {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    // Accepts 17 to 4111 samples, with no need for a multiple of 64 as on the numbered channels.
    if (sampleCount <= 16 || sampleCount > 4111) {
        ERROR_LOG(Audio, "sceAudioOutput2Reserve(%08x) - invalid sample count", sampleCount);
        return kErrorAudioInvalidSize;
    }
    if (channel.reserved) {
        ERROR_LOG(Audio, "sceAudioOutput2Reserve(%08x) - channel already reserved", sampleCount);
        return kErrorAudioChannelAlreadyReserved;
    }
    DEBUG_LOG(Audio, "sceAudioOutput2Reserve(%08x)", sampleCount);
    // Volumes are not set here, since each output on this channel brings its own.
    channel.sampleCount = static_cast<uint32_t>(sampleCount);
    channel.format = kAudioFormatStereo;
    channel.reserved = true;
    return 0;
}

// Shared by Output2 and SRC: both volumes, then a blocking output on channel 8.
uint32_t Channel2OutputBlocking(const char *call, uint32_t volume, uint32_t buffer) {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    // The limit is 20 bits here, against 16 for the numbered channels.
    if (volume > 0xFFFFF) {
        ERROR_LOG(Audio, "%s(%08x, %08x) - invalid volume", call, volume, buffer);
        return kErrorAudioInvalidVolume;
    }
    // A block queued on a channel nobody reserved would be mixed with leftover settings.
    if (!channel.reserved) {
        ERROR_LOG(Audio, "%s(%08x, %08x) - channel not reserved", call, volume, buffer);
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "%s(%08x, %08x)", call, volume, buffer);
    channel.leftVolume = volume;
    channel.rightVolume = volume;
    // Address 0 is accepted: the call then waits for the queued samples to drain, adds none and
    // returns 0 unless it cannot wait.
    channel.sampleAddress = buffer;
    return __AudioQueueChannelBlock(channel, kAudioChannel2, true);
}

uint32_t sceAudioOutput2OutputBlocking(uint32_t volume, uint32_t buffer) {
    return Channel2OutputBlocking("sceAudioOutput2OutputBlocking", volume, buffer);
}

uint32_t sceAudioOutput2ChangeLength(int sampleCount) {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    if (!channel.reserved) {
        ERROR_LOG(Audio, "sceAudioOutput2ChangeLength(%08x) - channel not reserved ", sampleCount);
        return kErrorAudioChannelNotReserved;
    }
    // The same bounds as the reservation: a block must always fit the channel's ring.
    if (sampleCount <= 16 || sampleCount > 4111) {
        ERROR_LOG(Audio, "sceAudioOutput2ChangeLength(%08x) - invalid sample count", sampleCount);
        return kErrorAudioInvalidSize;
    }
    DEBUG_LOG(Audio, "sceAudioOutput2ChangeLength(%08x)", sampleCount);
    // Applies from the next output on; blocks already in the ring keep their length.
    channel.sampleCount = static_cast<uint32_t>(sampleCount);
    return 0;
}

uint32_t sceAudioOutput2GetRestSample() {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    if (!channel.reserved) {
        ERROR_LOG(Audio, "sceAudioOutput2GetRestSample() - channel not reserved ");
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "sceAudioOutput2GetRestSample()");
    // The ring counts left and right values separately, so 2048 values are 1024 samples still to
    // be played.
    return static_cast<uint32_t>(channel.ring.count / 2);
}

// Succeeds even when nobody holds the channel, whereas sceAudioSRCChRelease returns an error in
// that case.
uint32_t sceAudioOutput2Release() {
    DEBUG_LOG(Audio, "sceAudioOutput2Release()");
    ReleaseChannel(audioChannels[kAudioChannel2]);
    return 0;
}

// Channels and events are set up by __AudioStartup, so neither this call nor sceAudioEnd changes
// any state, and a guest may call them at any time without losing queued sound.
uint32_t sceAudioInit() {
    DEBUG_LOG(Audio, "sceAudioInit()");
    return 0;
}

uint32_t sceAudioEnd() {
    DEBUG_LOG(Audio, "sceAudioEnd()");
    return 0;
}

uint32_t sceAudioSetFrequency(uint32_t rate) {
    if (rate != 44100 && rate != 48000) {
        WARN_LOG(Audio, "sceAudioSetFrequency(%08x) - invalid frequency (must be 44.1 or 48 khz)", rate);
        return kErrorAudioInvalidFrequency;
    }
    DEBUG_LOG(Audio, "sceAudioSetFrequency(%08x)", rate);
    __AudioSetOutputRate(static_cast<int>(rate));
    return 0;
}

uint32_t sceAudioSetVolumeOffset() {
    ERROR_LOG(Audio, "UNIMPL sceAudioSetVolumeOffset()");
    return 0;
}

// The values index kNames in Output, so the order of the two lists must stay the same.
enum class OutputForm { Single, SingleBlocking, Panned, PannedBlocking };

// Common body of the four numbered-channel outputs. Volume is checked first, then the channel
// number, then the reservation, which decides the error a guest sees when several arguments are
// bad.
uint32_t Output(OutputForm form, uint32_t number, int left, int right, uint32_t buffer) {
    static const char *const kNames[] = {"sceAudioOutput", "sceAudioOutputBlocking", "sceAudioOutputPanned",
                                         "sceAudioOutputPannedBlocking"};
    const char *name = kNames[static_cast<int>(form)];
    const bool panned = form == OutputForm::Panned || form == OutputForm::PannedBlocking;
    const bool blocking = form == OutputForm::SingleBlocking || form == OutputForm::PannedBlocking;
    // The single forms pass one volume for both sides, so checking the left one is enough for
    // them.
    bool badVolume = left > 0xFFFF || (panned && right > 0xFFFF);
    // Only this form refuses negative volumes. In the other three a negative volume means that the
    // side keeps the volume it has.
    if (form == OutputForm::PannedBlocking && (left < 0 || right < 0))
        badVolume = true;
    if (badVolume) {
        ERROR_LOG(Audio, "%s() - invalid volume", name);
        return kErrorAudioInvalidVolume;
    }
    if (number >= kAudioChannelCount) {
        ERROR_LOG(Audio, "%s() - bad channel", name);
        return kErrorAudioInvalidChannel;
    }
    AudioChannelState &channel = audioChannels[number];
    if (!channel.reserved) {
        if (form == OutputForm::Single)
            ERROR_LOG(Audio, "%s(%08x, %08x, %08x) - channel not reserved", name, number, left, buffer);
        else if (form == OutputForm::Panned)
            ERROR_LOG(Audio, "%s(%08x, %08x, %08x, %08x) - channel not reserved", name, number, left, right, buffer);
        else
            ERROR_LOG(Audio, "%s() - channel not reserved", name);
        return kErrorAudioChannelNotInit;
    }
    DEBUG_LOG(Audio, "%s(%08x, %08x, %08x, %08x)", name, number, left, right, buffer);
    // With left -1 and right 0x8000, sceAudioOutputPanned changes the right side and leaves the
    // left one alone.
    if (left >= 0)
        channel.leftVolume = static_cast<uint32_t>(left);
    if (right >= 0)
        channel.rightVolume = static_cast<uint32_t>(right);
    channel.sampleAddress = buffer;
    // The block is read from guest memory during this call, with the volumes just stored.
    return __AudioQueueChannelBlock(channel, static_cast<int>(number), blocking);
}

uint32_t sceAudioOutput(uint32_t number, int volume, uint32_t buffer) {
    return Output(OutputForm::Single, number, volume, volume, buffer);
}
uint32_t sceAudioOutputBlocking(uint32_t number, int volume, uint32_t buffer) {
    return Output(OutputForm::SingleBlocking, number, volume, volume, buffer);
}
uint32_t sceAudioOutputPanned(uint32_t number, int left, int right, uint32_t buffer) {
    return Output(OutputForm::Panned, number, left, right, buffer);
}
uint32_t sceAudioOutputPannedBlocking(uint32_t number, int left, int right, uint32_t buffer) {
    return Output(OutputForm::PannedBlocking, number, left, right, buffer);
}

uint32_t sceAudioChReserve(int number, uint32_t sampleCount, uint32_t format) {
    // A negative number asks for any free channel, searched from the highest down.
    if (number < 0) {
        // Channel 0 is left to callers that name it.
        for (number = kAudioChannelCount - 1; number > 0; number--) {
            if (!audioChannels[number].reserved)
                break;
        }
        // The search stops at 0 only when channels 1 and up are all taken, so 0 means failure here
        // even if channel 0 itself is free.
        if (number <= 0) {
            ERROR_LOG(Audio, "sceAudioChReserve - no channels remaining");
            return kErrorAudioNoChannelsAvailable;
        }
    }
    if (number >= kAudioChannelCount) {
        ERROR_LOG(Audio, "sceAudioChReserve(%08x, %08x, %08x) - bad channel", number, sampleCount, format);
        return kErrorAudioInvalidChannel;
    }
    // Counts must be multiples of 64, from 64 to 0xFFC0 (65472).
    if (sampleCount == 0 || sampleCount > 0xFFC0 || (sampleCount & 63) != 0) {
        ERROR_LOG(Audio, "sceAudioChReserve(%08x, %08x, %08x) - invalid sample count", number, sampleCount, format);
        return kErrorAudioOutputSampleDataSizeNotAligned;
    }
    if (format != kAudioFormatStereo && format != kAudioFormatMono) {
        ERROR_LOG(Audio, "sceAudioChReserve(%08x, %08x, %08x) - invalid format", number, sampleCount, format);
        return kErrorAudioInvalidFormat;
    }
    AudioChannelState &channel = audioChannels[number];
    if (channel.reserved) {
        ERROR_LOG(Audio, "sceAudioChReserve - reserve channel failed");
        return kErrorAudioInvalidChannel;
    }
    DEBUG_LOG(Audio, "sceAudioChReserve(%08x, %08x, %08x)", number, sampleCount, format);
    channel.sampleCount = sampleCount;
    channel.format = format;
    // A new reservation starts silent. An output with a negative volume keeps this 0, so nothing
    // is heard until a call gives a real volume.
    channel.leftVolume = 0;
    channel.rightVolume = 0;
    channel.reserved = true;
    // The caller needs the number back because it may have asked for any channel.
    return static_cast<uint32_t>(number);
}

uint32_t sceAudioChRelease(int number) {
    if (!ValidNumberedChannel(number)) {
        ERROR_LOG(Audio, "sceAudioChRelease(%i) - bad channel", number);
        return kErrorAudioInvalidChannel;
    }
    AudioChannelState &channel = audioChannels[number];
    if (!channel.reserved) {
        ERROR_LOG(Audio, "sceAudioChRelease(%i) - channel not reserved", number);
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "sceAudioChRelease(%i)", number);
    ReleaseChannel(channel);
    // Success is 1 here, while sceAudioOutput2Release and sceAudioSRCChRelease return 0.
    return 1;
}

int RestLength(const char *name, int number) {
    // A negative channel is as bad as one past the end.
    if (!ValidNumberedChannel(number)) {
        ERROR_LOG(Audio, "%s(%08x) - bad channel", name, number);
        return static_cast<int>(kErrorAudioInvalidChannel);
    }
    DEBUG_LOG(Audio, "%s(%08x)", name, number);
    // An unreserved channel is not an error: its release emptied the ring, so it reports 0. Two
    // queued values count as one sample.
    return audioChannels[number].ring.count / 2;
}
int sceAudioGetChannelRestLen(int number) {
    return RestLength("sceAudioGetChannelRestLen", number);
}
int sceAudioGetChannelRestLength(int number) {
    return RestLength("sceAudioGetChannelRestLength", number);
}

uint32_t sceAudioSetChannelDataLen(uint32_t number, uint32_t sampleCount) {
    uint32_t result = 0;
    if (number >= kAudioChannelCount) {
        ERROR_LOG(Audio, "sceAudioSetChannelDataLen(%08x, %08x) - bad channel", number, sampleCount);
        result = kErrorAudioInvalidChannel;
    } else if (!audioChannels[number].reserved) {
        ERROR_LOG(Audio, "sceAudioSetChannelDataLen(%08x, %08x) - channel not reserved", number, sampleCount);
        result = kErrorAudioChannelNotInit;
    } else if ((sampleCount & 63) != 0 || sampleCount == 0 || sampleCount > 0xFFC0) {
        ERROR_LOG(Audio, "sceAudioSetChannelDataLen(%08x, %08x) - invalid sample count", number, sampleCount);
        result = kErrorAudioOutputSampleDataSizeNotAligned;
    } else {
        // Only later outputs use the new length. A thread already waiting on the channel still
        // returns the count it went to sleep with.
        audioChannels[number].sampleCount = sampleCount;
    }
    DEBUG_LOG(Audio, "%08x = sceAudioSetChannelDataLen(%08x, %08x)", result, number, sampleCount);
    return result;
}

uint32_t sceAudioChangeChannelConfig(uint32_t number, uint32_t format) {
    if (number >= kAudioChannelCount) {
        ERROR_LOG(Audio, "sceAudioChangeChannelConfig(%08x, %08x) - invalid channel number", number, format);
        return kErrorAudioInvalidChannel;
    }
    if (!audioChannels[number].reserved) {
        ERROR_LOG(Audio, "sceAudioChangeChannelConfig(%08x, %08x) - channel not reserved", number, format);
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "sceAudioChangeChannelConfig(%08x, %08x)", number, format);
    // The format is looked at when a block is queued, so samples already in the ring are
    // unaffected.
    audioChannels[number].format = format;
    return 0;
}

uint32_t sceAudioChangeChannelVolume(uint32_t number, uint32_t left, uint32_t right) {
    // The volumes are unsigned here, so a negative value from the guest is refused as too large
    // instead of keeping the old volume.
    if (left > 0xFFFF || right > 0xFFFF) {
        ERROR_LOG(Audio, "sceAudioChangeChannelVolume(%08x, %08x, %08x) - invalid volume", number, left, right);
        return kErrorAudioInvalidVolume;
    }
    if (number >= kAudioChannelCount) {
        ERROR_LOG(Audio, "sceAudioChangeChannelVolume(%08x, %08x, %08x) - invalid channel number", number, left,
                  right);
        return kErrorAudioInvalidChannel;
    }
    if (!audioChannels[number].reserved) {
        ERROR_LOG(Audio, "sceAudioChangeChannelVolume(%08x, %08x, %08x) - channel not reserved", number, left, right);
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "sceAudioChangeChannelVolume(%08x, %08x, %08x)", number, left, right);
    // Heard from the next output on, because queued samples were scaled when they went in.
    audioChannels[number].leftVolume = left;
    audioChannels[number].rightVolume = right;
    return 0;
}

uint32_t sceAudioSRCChReserve(int sampleCount, int rate, uint32_t format) {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    // The one accepted value is 2, which is stored as kAudioFormatStereo. 4 has an error code of
    // its own, and other values are answered with the invalid-size error.
    if (format == 4) {
        ERROR_LOG(Audio, "sceAudioSRCChReserve(%08x, %08x, %08x) - unexpected format", sampleCount, rate, format);
        return kErrorAudioUnsupportedFormat;
    }
    if (format != 2) {
        ERROR_LOG(Audio, "sceAudioSRCChReserve(%08x, %08x, %08x) - unexpected format", sampleCount, rate, format);
        return kErrorAudioInvalidSize;
    }
    if (sampleCount < 17 || sampleCount > 4111) {
        ERROR_LOG(Audio, "sceAudioSRCChReserve(%08x, %08x, %08x) - invalid sample count", sampleCount, rate, format);
        return kErrorAudioInvalidSize;
    }
    if (channel.reserved) {
        ERROR_LOG(Audio, "sceAudioSRCChReserve(%08x, %08x, %08x) - channel already reserved ", sampleCount, rate,
                  format);
        return kErrorAudioChannelAlreadyReserved;
    }
    DEBUG_LOG(Audio, "sceAudioSRCChReserve(%08x, %08x, %08x)", sampleCount, rate, format);
    channel.reserved = true;
    channel.sampleCount = static_cast<uint32_t>(sampleCount);
    channel.format = kAudioFormatStereo;
    // Set only once the reservation has succeeded, so a refused call leaves the rate as it was.
    __AudioSetOutputRate(rate);
    return 0;
}

// Works on the same channel as the Output2 functions, so it also ends a reservation made by
// sceAudioOutput2Reserve, and the other way round.
uint32_t sceAudioSRCChRelease() {
    AudioChannelState &channel = audioChannels[kAudioChannel2];
    if (!channel.reserved) {
        ERROR_LOG(Audio, "sceAudioSRCChRelease() - channel not reserved ");
        return kErrorAudioChannelNotReserved;
    }
    DEBUG_LOG(Audio, "sceAudioSRCChRelease()");
    ReleaseChannel(channel);
    return 0;
}

uint32_t sceAudioSRCOutputBlocking(uint32_t volume, uint32_t buffer) {
    return Channel2OutputBlocking("sceAudioSRCOutputBlocking", volume, buffer);
}

// The InAudio ending tells these four apart from the sceAudioRouting functions that the guest
// knows by the same names. The mode is only remembered and handed back; the mixing does not depend
// on it.
uint32_t sceAudioRoutingSetModeInAudio(uint32_t mode) {
    ERROR_LOG(Audio, "sceAudioRoutingSetMode(%08x)", mode);
    CompatReport::SendMessage("sceAudioRoutingSetMode(%08x)", mode);
    const uint32_t previous = audioRoutingMode;
    audioRoutingMode = mode;
    return previous;
}
uint32_t sceAudioRoutingGetModeInAudio() {
    ERROR_LOG(Audio, "sceAudioRoutingGetMode()");
    CompatReport::SendMessage("sceAudioRoutingGetMode()");
    return audioRoutingMode;
}
uint32_t sceAudioRoutingSetVolumeModeInAudio(uint32_t mode) {
    ERROR_LOG(Audio, "sceAudioRoutingSetVolumeMode(%08x)", mode);
    CompatReport::SendMessage("sceAudioRoutingSetVolumeMode(%08x)", mode);
    const uint32_t previous = audioRoutingVolumeMode;
    audioRoutingVolumeMode = mode;
    return previous;
}
uint32_t sceAudioRoutingGetVolumeModeInAudio() {
    ERROR_LOG(Audio, "sceAudioRoutingGetVolumeMode()");
    CompatReport::SendMessage("sceAudioRoutingGetVolumeMode()");
    return audioRoutingVolumeMode;
}

// sceAudioRouting

int sceAudioRoutingGetMode() {
    INFO_LOG(Hle, "sceAudioRoutingGetMode()");
    return 0;
}
int sceAudioRoutingGetVolumeMode() {
    INFO_LOG(Hle, "sceAudioRoutingGetVolumeMode()");
    return 0;
}
// Returns the mode that was set before. Start-up puts it at 1, so that is what the first call
// gives.
int sceAudioRoutingSetMode(int mode) {
    INFO_LOG(Hle, "sceAudioRoutingSetMode %d", mode);
    const int previous = static_cast<int>(routingMode);
    routingMode = static_cast<uint32_t>(mode);
    return previous;
}
int sceAudioRoutingSetVolumeMode(int mode) {
    INFO_LOG(Hle, "sceAudioRoutingSetVolumeMode %d", mode);
    const int previous = static_cast<int>(routingVolumeMode);
    routingVolumeMode = static_cast<uint32_t>(mode);
    return previous;
}

// Each row ties a function number to its wrapper, its name, the letter of its result and one
// letter per parameter: x for unsigned, i for int. The letters must follow the function's
// signature, so sceAudioOutput, with its signed volume, is "xix". Rows with a null function are
// known by name only.
const HLETableEntry kSceAudioTable[] = {
    {0x01562BA3, WrapHle<&sceAudioOutput2Reserve>, "sceAudioOutput2Reserve", 'x', "i", 0, 0},
    {0x2D53F36E, WrapHle<&sceAudioOutput2OutputBlocking>, "sceAudioOutput2OutputBlocking", 'x', "xx", 0, 0},
    {0x63F2889C, WrapHle<&sceAudioOutput2ChangeLength>, "sceAudioOutput2ChangeLength", 'x', "i", 0, 0},
    {0x647CEF33, WrapHle<&sceAudioOutput2GetRestSample>, "sceAudioOutput2GetRestSample", 'x', "", 0, 0},
    {0x43196845, WrapHle<&sceAudioOutput2Release>, "sceAudioOutput2Release", 'x', "", 0, 0},
    {0x80F1F7E0, WrapHle<&sceAudioInit>, "sceAudioInit", 'x', "", 0, 0},
    {0x210567F7, WrapHle<&sceAudioEnd>, "sceAudioEnd", 'x', "", 0, 0},
    {0xA2BEAA6C, WrapHle<&sceAudioSetFrequency>, "sceAudioSetFrequency", 'x', "x", 0, 0},
    {0x927AC32B, WrapHle<&sceAudioSetVolumeOffset>, "sceAudioSetVolumeOffset", 'x', "", 0, 0},
    {0x8C1009B2, WrapHle<&sceAudioOutput>, "sceAudioOutput", 'x', "xix", 0, 0},
    {0x136CAF51, WrapHle<&sceAudioOutputBlocking>, "sceAudioOutputBlocking", 'x', "xix", 0, 0},
    {0xE2D56B2D, WrapHle<&sceAudioOutputPanned>, "sceAudioOutputPanned", 'x', "xiix", 0, 0},
    {0x13F592BC, WrapHle<&sceAudioOutputPannedBlocking>, "sceAudioOutputPannedBlocking", 'x', "xiix", 0, 0},
    {0x5EC81C55, WrapHle<&sceAudioChReserve>, "sceAudioChReserve", 'x', "ixx", 0, 0},
    {0x6FC46853, WrapHle<&sceAudioChRelease>, "sceAudioChRelease", 'x', "i", 0, 0},
    {0xE9D97901, WrapHle<&sceAudioGetChannelRestLen>, "sceAudioGetChannelRestLen", 'i', "i", 0, 0},
    {0xB011922F, WrapHle<&sceAudioGetChannelRestLength>, "sceAudioGetChannelRestLength", 'i', "i", 0, 0},
    {0xCB2E439E, WrapHle<&sceAudioSetChannelDataLen>, "sceAudioSetChannelDataLen", 'x', "xx", 0, 0},
    {0x95FD0C2D, WrapHle<&sceAudioChangeChannelConfig>, "sceAudioChangeChannelConfig", 'x', "xx", 0, 0},
    {0xB7E1D8E7, WrapHle<&sceAudioChangeChannelVolume>, "sceAudioChangeChannelVolume", 'x', "xxx", 0, 0},
    {0x38553111, WrapHle<&sceAudioSRCChReserve>, "sceAudioSRCChReserve", 'x', "iix", 0, 0},
    {0x5C37C0AE, WrapHle<&sceAudioSRCChRelease>, "sceAudioSRCChRelease", 'x', "", 0, 0},
    {0xE0727056, WrapHle<&sceAudioSRCOutputBlocking>, "sceAudioSRCOutputBlocking", 'x', "xx", 0, 0},
    {0x41EFADE7, nullptr, "sceAudioOneshotOutput", '?', "", 0, 0},
    {0xB61595C0, nullptr, "sceAudioLoopbackTest", '?', "", 0, 0},
    {0x7DE61688, nullptr, "sceAudioInputInit", '?', "", 0, 0},
    {0xE926D3FB, nullptr, "sceAudioInputInitEx", '?', "", 0, 0},
    {0x6D4BEC68, nullptr, "sceAudioInput", '?', "", 0, 0},
    {0x086E5895, nullptr, "sceAudioInputBlocking", '?', "", 0, 0},
    {0xA708C6A6, nullptr, "sceAudioGetInputLength", '?', "", 0, 0},
    {0xA633048E, nullptr, "sceAudioPollInputEnd", '?', "", 0, 0},
    {0x87B2E651, nullptr, "sceAudioWaitInputEnd", '?', "", 0, 0},
    {0x36FD8AA9, WrapHle<&sceAudioRoutingSetModeInAudio>, "sceAudioRoutingSetMode", 'x', "x", 0, 0},
    {0x39240E7D, WrapHle<&sceAudioRoutingGetModeInAudio>, "sceAudioRoutingGetMode", 'x', "", 0, 0},
    {0xBB548475, WrapHle<&sceAudioRoutingSetVolumeModeInAudio>, "sceAudioRoutingSetVolumeMode", 'x', "x", 0, 0},
    {0x28235C56, WrapHle<&sceAudioRoutingGetVolumeModeInAudio>, "sceAudioRoutingGetVolumeMode", 'x', "", 0, 0},
};

// These four numbers also appear in the sceAudio table, so the module name decides which function
// a guest reaches and which of the two mode pairs it changes.
const HLETableEntry kSceAudioRoutingTable[] = {
    {0x39240E7D, WrapHle<&sceAudioRoutingGetMode>, "sceAudioRoutingGetMode", 'i', "", 0, 0},
    {0x28235C56, WrapHle<&sceAudioRoutingGetVolumeMode>, "sceAudioRoutingGetVolumeMode", 'i', "", 0, 0},
    {0x36FD8AA9, WrapHle<&sceAudioRoutingSetMode>, "sceAudioRoutingSetMode", 'i', "i", 0, 0},
    {0xBB548475, WrapHle<&sceAudioRoutingSetVolumeMode>, "sceAudioRoutingSetVolumeMode", 'i', "i", 0, 0},
};

// Saves or loads one channel, depending on the stream's mode. The order and the widths of the
// transfers are the layout of the saved state, so changing either makes existing states unreadable
// under the same section version.
void TransferChannel(StateStream &p, AudioChannelState &channel) {
    // The flag goes through a whole byte, so a load turns any nonzero value into a proper bool.
    uint8_t reserved = channel.reserved ? 1 : 0;
    p.Transfer(&reserved, sizeof(reserved));
    channel.reserved = reserved != 0;
    p.Transfer(&channel.sampleAddress, sizeof(channel.sampleAddress));
    p.Transfer(&channel.sampleCount, sizeof(channel.sampleCount));
    p.Transfer(&channel.leftVolume, sizeof(channel.leftVolume));
    p.Transfer(&channel.rightVolume, sizeof(channel.rightVolume));
    p.Transfer(&channel.format, sizeof(channel.format));

    uint32_t waiters = static_cast<uint32_t>(channel.waitingThreads.size());
    p.Transfer(&waiters, sizeof(waiters));
    if (p.Mode() == StateStreamMode::Load) {
        // One at a time, so that a corrupt count runs out of stream instead of memory.
        channel.waitingThreads.clear();
        for (uint32_t i = 0; i < waiters && p.ErrorLevel() < 2; i++) {
            AudioChannelWaiter waiter{};
            p.Transfer(&waiter.threadId, sizeof(waiter.threadId));
            p.Transfer(&waiter.framesLeft, sizeof(waiter.framesLeft));
            channel.waitingThreads.push_back(waiter);
        }
    } else {
        for (AudioChannelWaiter &waiter : channel.waitingThreads) {
            p.Transfer(&waiter.threadId, sizeof(waiter.threadId));
            p.Transfer(&waiter.framesLeft, sizeof(waiter.framesLeft));
        }
    }

    // The queued values only, oldest first; a load puts them at the start of the storage.
    AudioSampleRing &ring = channel.ring;
    int32_t count = ring.count;
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // The count is checked before it serves as a length, because a larger one would write past
        // the ring's storage.
        if (count < 0 || count > AudioSampleRing::kCapacity) {
            p.RaiseError(2);
            return;
        }
        p.Transfer(ring.storage.get(), static_cast<size_t>(count) * sizeof(int16_t));
        ring.head = 0;
        ring.count = count;
        // A full ring has its tail back at 0. The mask gives that as long as the capacity is a
        // power of two.
        ring.tail = count & (AudioSampleRing::kCapacity - 1);
    } else {
        // The unread values may wrap round the end of the storage. With the head 100 places before
        // the end and 300 values queued, 100 are written from the head and 200 from the start, so
        // the stream holds one unbroken run.
        const int32_t first = std::min(count, AudioSampleRing::kCapacity - ring.head);
        p.Transfer(ring.storage.get() + ring.head, static_cast<size_t>(first) * sizeof(int16_t));
        p.Transfer(ring.storage.get(), static_cast<size_t>(count - first) * sizeof(int16_t));
    }
}

// True when some waiter was resumed.
bool DrainWaiters(AudioChannelState &channel, uint32_t result, int32_t stepFrames) {
    bool resumed = false;
    auto &waiters = channel.waitingThreads;
    // The index moves on only when an entry stays, since erasing shifts the next waiter into the
    // current place.
    for (size_t i = 0; i < waiters.size();) {
        AudioChannelWaiter &waiter = waiters[i];
        // Saturating: a release steps by the largest frame count.
        waiter.framesLeft = static_cast<int32_t>(std::max<int64_t>(
            static_cast<int64_t>(waiter.framesLeft) - stepFrames, INT32_MIN));
        const uint32_t wait = AudioWaitOf(waiter.threadId);
        // A waiter with 100 frames left and steps of 64 goes to 36 and then to -28, so it is
        // resumed by the second mix.
        if (waiter.framesLeft <= 0) {
            if (wait != 0) {
                // After a normal wait the thread gets the value stored when it went to sleep,
                // which is the result of its output call. Any nonzero result from the caller
                // becomes the not-reserved error.
                uint32_t error = 0;
                const uint32_t value =
                    result != 0 ? kErrorAudioChannelNotReserved : __KernelGetWaitValue(waiter.threadId, error);
                __KernelResumeThreadFromWait(waiter.threadId, value);
                resumed = true;
            }
            waiters.erase(waiters.begin() + static_cast<ptrdiff_t>(i));
        } else if (wait == 0) {
            waiters.erase(waiters.begin() + static_cast<ptrdiff_t>(i));
        } else {
            i++;
        }
    }
    // Resuming does not switch threads by itself. The callers do that, each in the way its context
    // allows.
    return resumed;
}

}  // namespace

void ScaleStereoBlock(int16_t *out, const int16_t *in, int count, uint32_t leftVolume, uint32_t rightVolume) {
    // Works in pairs; a single value left over from an odd count is not written.
    for (int i = 0; i + 1 < count; i += 2) {
        out[i] = ScaleValue(in[i], leftVolume);
        out[i + 1] = ScaleValue(in[i + 1], rightVolume);
    }
}

uint32_t __AudioQueueChannelBlock(AudioChannelState &channel, int number, bool blocking) {
    // On success an output returns the sample count. Channel 8 with address 0 returns 0 instead.
    uint32_t result = channel.sampleCount;
    if (channel.sampleAddress == 0 && number == kAudioChannel2)
        result = 0;

    // A block that does not fit is refused rather than written over unread values. Two blocks
    // of any accepted sample count fit; more pile up only from blocking outputs that could not
    // wait or from several threads on one channel.
    const int64_t needed = channel.sampleAddress != 0 ? BlockValues(channel) : 0;
    // Tested before the wait, so a refused block returns at once and does not put the thread to
    // sleep first.
    if (needed > channel.ring.Free()) {
        ERROR_LOG(Audio, "Channel %i queue full: %i values queued, block of %u samples refused", number,
                  channel.ring.count, channel.sampleCount);
        return kErrorAudioChannelBusy;
    }

    // A non-blocking output succeeds only on an empty ring; a single value still queued makes the
    // channel busy.
    if (channel.ring.count > 0) {
        if (!blocking)
            return kErrorAudioChannelBusy;
        // Counts what is queued ahead of this block, not the block itself. With 2048 values and a
        // factor of 1 the thread waits for 1024 frames, or 16 mixes of 64; with a factor of 2 it
        // waits for 8.
        const int32_t framesLeft = (channel.ring.count / 2) / minQueueFactor;
        if (__KernelDispatchAllowed()) {
            channel.waitingThreads.push_back({__KernelCurrentThreadId(), framesLeft});
            // The result is stored as the wait value, and DrainWaiters hands it back when the wait
            // ends. The samples are still copied below during this call, not when the thread
            // wakes.
            __KernelEnterWait(ThreadWaitKind::AudioChannel, static_cast<uint32_t>(number + 1), result, 0, false,
                              "blocking audio");
        } else {
            // With dispatching disabled the thread cannot sleep. The call reports that, yet the
            // block is still queued behind the others.
            result = kErrorAudioCannotWait;
        }
    }

    // Without a buffer the call serves only to wait for the channel to drain, so it ends here.
    if (channel.sampleAddress == 0)
        return result;

    // The value fits, because it has just been found to be no larger than the free space in the
    // ring.
    const int32_t total = static_cast<int32_t>(needed);
    if (channel.format == kAudioFormatStereo) {
        if (channel.leftVolume == kAudioUnityVolume && channel.rightVolume == kAudioUnityVolume)
            QueueUnityStereo(channel, total);
        else
            QueueScaledStereo(channel, total);
    } else if (channel.format == kAudioFormatMono) {
        QueueMono(channel, total);
    }
    return result;
}

// For use from the mix event, where no guest call is waiting for its result, so the scheduler can
// run at once.
void __AudioDrainWaiters(AudioChannelState &channel, uint32_t result, int32_t stepFrames) {
    if (DrainWaiters(channel, result, stepFrames))
        __KernelRunScheduler("audio drain");
}

// Called from system calls: switching threads there would hand the call's result to the
// thread switched to, so the switch waits until the call has returned.
void __AudioReleaseWaiters(AudioChannelState &channel, uint32_t result) {
    if (DrainWaiters(channel, result, 0x7FFFFFFF))
        RequestReschedule("audio drain");
}

void __AudioMixBlock() {
    // The events outlive a teardown; without a mix buffer there is nothing to mix into.
    if (mixBuffer.empty())
        return;
    std::fill(mixBuffer.begin(), mixBuffer.end(), 0);
    const int32_t blockValues = 2 * hardwareBlockFrames;
    // The bound includes the slot past the numbered channels, so Output2 and SRC sound is mixed
    // with the rest.
    for (int number = 0; number <= kAudioChannelCount; number++) {
        AudioChannelState &channel = audioChannels[number];
        if (!channel.reserved)
            continue;
        // Done before the test for an empty ring, so that waiters on a channel that has already
        // run dry are still counted down and resumed.
        __AudioDrainWaiters(channel, 0, hardwareBlockFrames);
        AudioSampleRing &ring = channel.ring;
        if (ring.count == 0)
            continue;
        if (ring.count < blockValues)
            ERROR_LOG(Audio, "Channel %i buffer underrun at %i of %i", number, ring.count / 2, hardwareBlockFrames);
        // A channel with too few values adds what it has, and the rest of the block stays silent
        // for that channel.
        const int32_t n = std::min(blockValues, ring.count);
        // The values to read may wrap: the first part runs from the head to the end of the
        // storage, and the second goes on from its start.
        const int32_t first = std::min(n, AudioSampleRing::kCapacity - ring.head);
        const int16_t *from = ring.storage.get() + ring.head;
        for (int32_t i = 0; i < first; i++)
            mixBuffer[i] += from[i];
        for (int32_t i = first; i < n; i++)
            mixBuffer[i] += ring.storage[i - first];
        // Reading moves the head and lowers the count. The tail belongs to the queueing side and
        // stays where it is.
        ring.head = (ring.head + n) & (AudioSampleRing::kCapacity - 1);
        ring.count -= n;
    }
    // With sound disabled the rings are still emptied and waiters resumed, so the guest's timing
    // does not depend on the setting.
    if (g_Config.bEnable)
        hostAudioResampler.QueueBlock(mixBuffer.data(), hardwareBlockFrames);
}

void __AudioSetOutputRate(int rate) {
    if (rate == kHardwareRate) {
        DEBUG_LOG(Audio, "Switching audio frequency to %i", rate);
    } else {
        WARN_LOG(Audio, "Switching audio frequency to %i", rate);
        CompatReport::SendMessage("Switching audio frequency to %i", rate);
    }
    // Only recorded, so queued samples are not converted and the mix events keep their pace.
    outputSampleRate = rate;
}

// Also used after start-up and after a load, when the block sizes may have changed. An event
// already queued keeps its old time, and the new interval applies when it is next queued.
void __AudioClockChanged() {
    audioIntervalCycles = BlockCycles(hardwareBlockFrames);
    audioHostIntervalCycles = BlockCycles(hostBlockFrames);
}

void __AudioStartup() {
    outputSampleRate = kHardwareRate;
    // Must come before the intervals and the mix buffer, which are both sized from the block
    // lengths it picks.
    ApplyLatency();
    __AudioClockChanged();
    audioUpdateEvent = CoreTiming::AddEventType("AudioUpdate", AudioUpdateEvent);
    audioHostUpdateEvent = CoreTiming::AddEventType("AudioUpdateHost", AudioHostUpdateEvent);
    CoreTiming::QueueEvent(audioIntervalCycles, audioUpdateEvent, 0);
    CoreTiming::QueueEvent(audioHostIntervalCycles, audioHostUpdateEvent, 0);
    for (AudioChannelState &channel : audioChannels)
        channel.Clear();
    // Two values per frame: 128 for a block of 64 frames and 32 for one of 16. __AudioMixBlock
    // writes up to that many without checking the size again.
    mixBuffer.assign(2 * static_cast<size_t>(hardwareBlockFrames), 0);
    hostAudioResampler.ResetRing();
    audioRoutingMode = 1;
    audioRoutingVolumeMode = 1;
    routingMode = 1;
    routingVolumeMode = 1;
    // The listeners outlive a run; one entry is enough for every start-up.
    if (!clockListenerAdded) {
        CoreTiming::AddClockChangeListener(__AudioClockChanged);
        clockListenerAdded = true;
    }
}

// Emptying the mix buffer is what stops the mixing, since the events stay queued. Waiting threads
// are dropped from the lists without being resumed.
void __AudioTeardown() {
    mixBuffer.clear();
    mixBuffer.shrink_to_fit();
    for (AudioChannelState &channel : audioChannels)
        channel.Clear();
}

void __AudioSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceAudio", 1);
    // Without a usable section the current state is left untouched.
    if (!section)
        return;
    // Loaded into a copy, so that the sizes can be checked before they replace the ones in use.
    int32_t sizes[4] = {hardwareBlockFrames, hostBlockFrames, minQueueFactor, outputSampleRate};
    p.Transfer(sizes, sizeof(sizes));
    uint32_t routing[4] = {audioRoutingMode, audioRoutingVolumeMode, routingMode, routingVolumeMode};
    p.Transfer(routing, sizeof(routing));
    // Unlike the sizes, the channels are read straight into place.
    for (AudioChannelState &channel : audioChannels)
        TransferChannel(p, channel);
    // A save is finished here. A load that has failed also stops, keeping the current block sizes
    // and routing modes.
    if (p.Mode() != StateStreamMode::Load || p.ErrorLevel() >= 2)
        return;
    // The saved block sizes stand only when they are ones the latency table gives.
    if ((sizes[0] != 16 && sizes[0] != 64) || (sizes[1] != 256 && sizes[1] != 512) || sizes[2] < 1 || sizes[2] > 2) {
        p.RaiseError(2);
        return;
    }
    // The saved sizes override the latency setting until the next start-up.
    hardwareBlockFrames = sizes[0];
    hostBlockFrames = sizes[1];
    minQueueFactor = sizes[2];
    outputSampleRate = sizes[3];
    audioRoutingMode = routing[0];
    audioRoutingVolumeMode = routing[1];
    routingMode = routing[2];
    routingVolumeMode = routing[3];
    // The saved block length may differ from the current one, so the buffer must be resized before
    // the next mix.
    mixBuffer.assign(2 * static_cast<size_t>(hardwareBlockFrames), 0);
    // The intervals are not saved; they follow from the restored block sizes and the current
    // clock.
    __AudioClockChanged();
}

int __AudioHardwareBlockFrames() {
    return hardwareBlockFrames;
}
int __AudioHostBlockFrames() {
    return hostBlockFrames;
}
int __AudioMinQueueFactor() {
    return minQueueFactor;
}
int64_t __AudioUpdateIntervalCycles() {
    return audioIntervalCycles;
}
int64_t __AudioHostUpdateIntervalCycles() {
    return audioHostIntervalCycles;
}
int __AudioOutputSampleRate() {
    return outputSampleRate;
}

void RegisterHleTable_sceAudio() {
    // The row count is taken from the table itself, so a new row needs no change here.
    RegisterModuleTable("sceAudio", sizeof(kSceAudioTable) / sizeof(kSceAudioTable[0]), kSceAudioTable);
}

void RegisterHleTable_sceAudioRouting() {
    RegisterModuleTable("sceAudioRouting", sizeof(kSceAudioRoutingTable) / sizeof(kSceAudioRoutingTable[0]),
                        kSceAudioRoutingTable);
}
