#pragma once

// The audio output channels: eight numbered channels and channel 8, which the Output2 and SRC
// calls and the VAUDIO module share. Guest threads queue blocks of s16 PCM on a channel; the
// event "AudioUpdate" mixes one hardware block of every reserved channel each block period,
// wakes the threads waiting for room and hands the mix to the host resampler.
//
// Emulation thread only; the resampler (Core/HW/StereoResampler.h) is the one thing shared
// with the host's audio thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/HLE/sceKernel.h"

class StateStream;

constexpr int kAudioChannelCount = 8;
// The Output2 / SRC / VAUDIO channel.
constexpr int kAudioChannel2 = 8;

constexpr uint32_t kAudioFormatStereo = 0;
constexpr uint32_t kAudioFormatMono = 0x10;
constexpr uint32_t kAudioUnityVolume = 0x8000;

constexpr uint32_t kErrorAudioChannelNotInit = 0x80260001;
constexpr uint32_t kErrorAudioChannelBusy = 0x80260002;
constexpr uint32_t kErrorAudioInvalidChannel = 0x80260003;
constexpr uint32_t kErrorAudioNoChannelsAvailable = 0x80260005;
constexpr uint32_t kErrorAudioOutputSampleDataSizeNotAligned = 0x80260006;
constexpr uint32_t kErrorAudioInvalidFormat = 0x80260007;
constexpr uint32_t kErrorAudioChannelNotReserved = 0x80260008;
constexpr uint32_t kErrorAudioInvalidFrequency = 0x8026000A;
constexpr uint32_t kErrorAudioInvalidVolume = 0x8026000B;
constexpr uint32_t kErrorAudioChannelAlreadyReserved = 0x80268002;
constexpr uint32_t kErrorAudioInvalidSize = 0x80000104;
constexpr uint32_t kErrorAudioUnsupportedFormat = 0x80000003;
constexpr uint32_t kErrorAudioCannotWait = 0x800201A7;

struct AudioChannelWaiter {
    SceUID threadId;
    int32_t framesLeft;
};

// Queued s16 values of one channel; a stereo frame is two values.
struct AudioSampleRing {
    static constexpr int32_t kCapacity = 0x40000;

    AudioSampleRing() : storage(new int16_t[kCapacity]()) {}

    int32_t Free() const { return kCapacity - count; }
    // Appends values [0, n) that fill writes into up to two runs of the storage.
    template <typename Fill>
    void Append(int32_t n, Fill fill) {
        const int32_t first = n < kCapacity - tail ? n : kCapacity - tail;
        fill(storage.get() + tail, 0, first);
        if (n > first)
            fill(storage.get(), first, n - first);
        tail = (tail + n) & (kCapacity - 1);
        count += n;
    }

    std::unique_ptr<int16_t[]> storage;
    int32_t head = 0;
    int32_t tail = 0;
    int32_t count = 0;
};

struct AudioChannelState {
    void Clear();

    bool reserved = false;
    uint32_t sampleAddress = 0;
    uint32_t sampleCount = 0;
    uint32_t leftVolume = 0;
    uint32_t rightVolume = 0;
    uint32_t format = 0;
    std::vector<AudioChannelWaiter> waitingThreads;
    AudioSampleRing ring;
};

extern AudioChannelState audioChannels[kAudioChannelCount + 1];

void __AudioStartup();
void __AudioTeardown();
void __AudioSerializeState(StateStream &p);

// The common step of every output call: queues the channel's block (at its sample address)
// and, when blocking and the ring still holds values, puts the thread into the audio wait.
uint32_t __AudioQueueChannelBlock(AudioChannelState &channel, int number, bool blocking);
// One hardware block of every reserved channel into the mix, then to the host.
void __AudioMixBlock();
// Every waiter of the channel is resumed with the result.
void __AudioReleaseWaiters(AudioChannelState &channel, uint32_t result);
void __AudioDrainWaiters(AudioChannelState &channel, uint32_t result, int32_t stepFrames);
void __AudioSetOutputRate(int rate);
void __AudioClockChanged();

// The hardware block (frames per mix), the host block and the interval of the mix event.
int __AudioHardwareBlockFrames();
int __AudioHostBlockFrames();
// Divides the queued frames a blocking output waits for.
int __AudioMinQueueFactor();
int64_t __AudioUpdateIntervalCycles();
int64_t __AudioHostUpdateIntervalCycles();
int __AudioOutputSampleRate();

// Scales interleaved stereo values: even positions by the left volume, odd by the right one
// (0x8000 is unity), saturating. count is in values and even.
void ScaleStereoBlock(int16_t *out, const int16_t *in, int count, uint32_t leftVolume, uint32_t rightVolume);

void RegisterHleTable_sceAudio();
void RegisterHleTable_sceAudioRouting();
