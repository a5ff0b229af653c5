/*
 * Carries stereo frames from the mix to the host device through a ring of 16-bit values.
 * QueueBlock scales a block by the volume, writes it in pieces from the write index on and then
 * publishes it in one step. Render takes frames at the read index, copied or linearly interpolated
 * at a rate steered by the fill level, and repeats the last frame when the ring runs short. Both
 * indices count up freely, so their masked difference is the fill level.
 */
#include "Core/HW/StereoResampler.h"

#include <algorithm>

#include "Core/System.h"
#include "common/Config.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The host answers no system-property query; the display refresh rate is unknown.
constexpr int kUnknownProperty = -1;

inline int16_t ClampToS16(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

// Pushes of this many values at most go through the stack buffer in one piece.
constexpr int kConvertChunk = 512;

}  // namespace

// _mm_packs_epi32 saturates just as ClampToS16 does, so the scalar loop can finish the up to seven
// values left over with equal results: 40000 becomes 32767 either way.
void ConvertMixToS16(int16_t *out, const int32_t *in, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < count; i++)
        out[i] = ClampToS16(in[i]);
}

// Shifting comes before clamping, so a peak that would clip at full volume can survive: 40000 with
// shift 1 gives 20000, not 16383.
void ConvertMixToS16Shifted(int16_t *out, const int32_t *in, int count, int shift) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i amount = _mm_cvtsi32_si128(shift);
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), amount);
        const __m128i b = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 4)), amount);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < count; i++)
        out[i] = ClampToS16(in[i] >> shift);
}

HostAudioResampler hostAudioResampler;

HostAudioResampler::HostAudioResampler() {
    for (auto &value : ring_)
        value.store(0, std::memory_order_relaxed);
    inputSampleRate_.store(InputRateForRefresh(kUnknownProperty), std::memory_order_relaxed);
}

int HostAudioResampler::InputRateForRefresh(int refreshMillihertz) {
    const float hz = static_cast<float>(refreshMillihertz) * 0.001f;
    // An unknown refresh (-1) falls outside the range and gives 44100; 59940 gives 44055, which is
    // 59.94 / 60 of 44100, truncated.
    if (hz > 50.0f && hz < 70.0f && hz != 60.0f)
        return static_cast<int>(hz * 0.016666668f * 44100.0f);
    return kDefaultRate;
}

// Frames already queued still take up their time and play as silence, since the fill level does
// not change.
void HostAudioResampler::ResetRing() {
    for (auto &value : ring_)
        value.store(0, std::memory_order_relaxed);
    // The frame before the read position is silence now too.
    lastLeft_.store(0, std::memory_order_relaxed);
    lastRight_.store(0, std::memory_order_relaxed);
}

void HostAudioResampler::QueueBlock(const int32_t *samples, int frames) {
    if (frames <= 0)
        return;
    const bool unthrottled = CurrentEmulationParameters()->unthrottle;
    // A fast-forwarding game must not build up seconds of delay.
    const uint32_t limit = unthrottled ? 3360 : kRingValues;
    const uint32_t write = writeIndex_.load(std::memory_order_relaxed);
    const uint32_t read = readIndex_.load(std::memory_order_acquire);
    const uint32_t values = 2 * static_cast<uint32_t>(frames);
    // The fill must stay below 8192, because a full ring would mask to 0 and look empty. The sum
    // is 64-bit so that a huge block cannot wrap it and slip through. Drops while unthrottled are
    // expected and not counted.
    if (static_cast<uint64_t>(values) + ((write - read) & kRingMask) >= limit) {
        if (!unthrottled)
            overruns_.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    const int volume = g_Config.iGlobalVolume;
    int16_t converted[kConvertChunk];
    uint32_t position = write;
    for (uint32_t done = 0; done < values;) {
        const int n = static_cast<int>(std::min<uint32_t>(kConvertChunk, values - done));
        if (volume >= 10)
            ConvertMixToS16(converted, samples + done, n);
        else if (volume <= 0)
            std::fill(converted, converted + n, 0);
        else
            ConvertMixToS16Shifted(converted, samples + done, n, 10 - volume);
        // Two runs, up to the ring's end and on from its start.
        const uint32_t at = position & kRingMask;
        // A piece holds at most 512 values, so it wraps at most once: with at = 8000 and n = 512,
        // 192 values fill the end and 320 go to the start.
        const int first = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(n), kRingValues - at));
        for (int i = 0; i < first; i++)
            ring_[at + i].store(converted[i], std::memory_order_relaxed);
        for (int i = first; i < n; i++)
            ring_[i - first].store(converted[i], std::memory_order_relaxed);
        position += static_cast<uint32_t>(n);
        done += n;
    }
    // Must follow the copy: the release makes the stored values visible to Render's acquire load,
    // which could otherwise play stale ones.
    writeIndex_.fetch_add(values, std::memory_order_release);
    lastPushFrames_.store(frames, std::memory_order_relaxed);
}

int HostAudioResampler::Render(int16_t *out, int frames, int unused, int outputRate) {
    (void)unused;
    if (!out)
        return 0;
    const uint32_t write = writeIndex_.load(std::memory_order_acquire);
    uint32_t read = readIndex_.load(std::memory_order_relaxed);
    const uint32_t wanted = frames > 0 ? 2 * static_cast<uint32_t>(frames) : 0;
    const int inputRate = inputSampleRate_.load(std::memory_order_relaxed);
    uint32_t written = 0;
    int16_t lastLeft = lastLeft_.load(std::memory_order_relaxed);
    int16_t lastRight = lastRight_.load(std::memory_order_relaxed);

    if (!g_Config.bAudioResampler && outputRate == inputRate) {
        while (written < wanted && ((write - read) & kRingMask) > 2) {
            lastLeft = RingValue(read);
            lastRight = RingValue(read + 1);
            out[written] = lastLeft;
            out[written + 1] = lastRight;
            written += 2;
            read += 2;
        }
        currentOutputRate_.store(static_cast<float>(outputRate), std::memory_order_relaxed);
    } else {
        // Steer the rate a little so that the fill level settles near 1680 frames.
        const uint32_t level = ((write - read) >> 1) & 0xFFF;
        const float smoothed =
            (static_cast<float>(level) + smoothedFill_.load(std::memory_order_relaxed) * 31.0f) * 0.03125f;
        smoothedFill_.store(smoothed, std::memory_order_relaxed);
        // The correction reaches its limit 1000 frames from the target: a smoothed level of 2680
        // adds 200 Hz and drains the ring faster, while 0 subtracts 200 Hz and lets it refill.
        const float offset = std::clamp((smoothed - 1680.0f) * 0.2f, -200.0f, 200.0f);
        const float rate = static_cast<float>(inputRate) + offset;
        currentOutputRate_.store(rate, std::memory_order_relaxed);
        // Input frames per output frame in 16.16: 44100 to 48000 gives 60211, about 0.919. An
        // outputRate of 0 or less gives step 0, and the position then stays put.
        const uint32_t step = outputRate > 0 ? static_cast<uint32_t>(rate * 65536.0f / static_cast<float>(outputRate)) : 0;
        uint32_t fraction = fraction_.load(std::memory_order_relaxed);
        // Interpolation needs the frame after the current one, so the loop stops while one frame
        // is still queued.
        while (written < wanted && ((write - read) & kRingMask) > 2) {
            const int64_t f = fraction & 0xFFFF;
            const int64_t l1 = RingValue(read), r1 = RingValue(read + 1);
            const int64_t l2 = RingValue(read + 2), r2 = RingValue(read + 3);
            // The product can exceed 32 bits, hence the int64_t operands. Halfway (f = 0x8000)
            // between 100 and 200 gives 150.
            out[written] = static_cast<int16_t>(((l2 - l1) * f + (l1 << 16)) >> 16);
            out[written + 1] = static_cast<int16_t>(((r2 - r1) * f + (r1 << 16)) >> 16);
            written += 2;
            fraction += step;
            // A large step must not carry the read position past what was published.
            const uint32_t advance = std::min(2 * (fraction >> 16), (write - read) & kRingMask);
            fraction &= 0xFFFF;
            if (advance != 0) {
                read += advance;
                lastLeft = RingValue(read - 2);
                lastRight = RingValue(read - 1);
            }
        }
        fraction_.store(fraction, std::memory_order_relaxed);
    }

    // Taken before the fill below is added; when interpolating, this counts output frames, not
    // ring frames passed.
    const int taken = static_cast<int>(written / 2);
    if (written < wanted) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        for (; written < wanted; written += 2) {
            out[written] = lastLeft;
            out[written + 1] = lastRight;
        }
    }
    lastLeft_.store(lastLeft, std::memory_order_relaxed);
    lastRight_.store(lastRight, std::memory_order_relaxed);
    // Stored after the last ring read, since the producer may refill these places as soon as it
    // sees the new index.
    readIndex_.store(read, std::memory_order_release);
    bufferedValues_.store((write - read) & kRingMask, std::memory_order_relaxed);
    return taken;
}
