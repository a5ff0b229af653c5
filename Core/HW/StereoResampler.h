#pragma once

// The hand-over from the emulated audio hardware to the host's audio device: the mix pushes
// blocks of 44.1 kHz stereo frames, the host pulls at its own rate from its own thread.
//
// One producer (the emulation thread: QueueBlock, ResetRing) and one consumer (the host's
// audio thread: Render) share the object without a lock. The producer alone moves the write
// index and the consumer alone the read index; a block's values are stored before the write
// index publishes them and are read before the read index gives their places back. Every
// field the other thread may look at is an atomic.

#include <atomic>
#include <cstdint>

// s32 mix values to s16, saturating; the whole-block conversions of the push.
void ConvertMixToS16(int16_t *out, const int32_t *in, int count);
// The same after an arithmetic shift right by shift (1-31) of every value.
void ConvertMixToS16Shifted(int16_t *out, const int32_t *in, int count, int shift);

class HostAudioResampler {
public:
    static constexpr uint32_t kRingValues = 8192;
    static constexpr uint32_t kRingMask = kRingValues - 1;
    static constexpr int kDefaultRate = 44100;

    HostAudioResampler();
    virtual ~HostAudioResampler() = default;

    HostAudioResampler(const HostAudioResampler &) = delete;
    HostAudioResampler &operator=(const HostAudioResampler &) = delete;

    // Host thread: fills frames stereo frames of out at outputRate; the frames that were taken
    // from the ring (an underrun's fill excluded). The third argument is not used.
    virtual int Render(int16_t *out, int frames, int unused, int outputRate);
    // Emulation thread: frames interleaved stereo mix frames, converted by the global volume;
    // a block that does not fit is dropped whole.
    virtual void QueueBlock(const int32_t *samples, int frames);

    // Emulation thread: zeroes the ring's values and the last frame (the indices keep running).
    void ResetRing();

    // The input rate for a display refresh in millihertz: close-to-60 Hz displays other than
    // exactly 60 Hz run the audio a little off 44.1 kHz so that frames and sound stay in step.
    static int InputRateForRefresh(int refreshMillihertz);

    int InputSampleRate() const { return inputSampleRate_.load(std::memory_order_relaxed); }
    uint32_t UnderrunCount() const { return underruns_.load(std::memory_order_relaxed); }
    uint32_t OverrunCount() const { return overruns_.load(std::memory_order_relaxed); }
    float CurrentOutputRate() const { return currentOutputRate_.load(std::memory_order_relaxed); }
    uint32_t BufferedValues() const { return bufferedValues_.load(std::memory_order_relaxed); }
    int LastPushFrames() const { return lastPushFrames_.load(std::memory_order_relaxed); }
    float SmoothedFillLevel() const { return smoothedFill_.load(std::memory_order_relaxed); }
    // Values queued and not yet taken, as the producer sees it.
    uint32_t QueuedValues() const {
        return (writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire)) & kRingMask;
    }

private:
    int16_t RingValue(uint32_t index) const { return ring_[index & kRingMask].load(std::memory_order_relaxed); }

    std::atomic<int> inputSampleRate_{kDefaultRate};
    std::atomic<int16_t> ring_[kRingValues];
    // Free-running; used masked.
    std::atomic<uint32_t> writeIndex_{0};
    std::atomic<uint32_t> readIndex_{0};
    std::atomic<float> smoothedFill_{0.0f};
    // 16.16 position between two ring frames; only the low 16 bits survive a step.
    std::atomic<uint32_t> fraction_{0};
    std::atomic<uint32_t> underruns_{0};
    std::atomic<uint32_t> overruns_{0};
    std::atomic<float> currentOutputRate_{0.0f};
    std::atomic<uint32_t> bufferedValues_{0};
    std::atomic<int> lastPushFrames_{0};
    // The frame just before the read position, kept by the consumer when it passes it, so
    // that an underrun's fill never reads a place the producer may be refilling.
    std::atomic<int16_t> lastLeft_{0};
    std::atomic<int16_t> lastRight_{0};
};

extern HostAudioResampler hostAudioResampler;
