/*
 * Renders voices into one grain of 16-bit audio. For each playing voice, SasMixer::RenderVoice
 * pulls source samples through SasVoiceSlot::FetchSamples, steps through them at the voice's
 * pitch, scales them by the envelope and adds them to the 32-bit mix_ and send_ buffers.
 * RenderGrain then writes those sums to guest memory, either mixed with reverb and input or as raw
 * channels, and clears them for the next grain. ResizeGrain must run first, because it sizes the
 * buffers and a grain of 0 renders nothing. Playback positions, filter history and envelope state
 * live in the voice and carry over between grains.
 */
#include "Core/HW/SasAudio.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceAtrac.h"
#include "Core/HW/BufferQueue.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// The ATRAC functions are reached through this table so that SetSasAtracCallsForTest can replace
// them.
const SasAtracCalls kAtracModuleCalls = {&AtracIdFromGuestContext, &AtracFeedSasStream, &AtracDecodeNextFrame};
const SasAtracCalls *atracCalls = &kAtracModuleCalls;

inline int16_t Clamp16(int32_t v) {
    return int16_t(std::clamp(v, -32768, 32767));
}

// Coefficient pairs of the VAG filters; predictors past the table decode as predictor 0.
const int32_t kVagCoefficients[5][2] = {{0, 0}, {60, 0}, {115, 52}, {98, 55}, {122, 60}};

}  // namespace

const SasAtracCalls &CurrentSasAtracCalls() {
    return *atracCalls;
}

// Keeps the pointer and not a copy, so the table must outlive its use. Null brings the module's
// own functions back.
void SetSasAtracCallsForTest(const SasAtracCalls *calls) {
    atracCalls = calls ? calls : &kAtracModuleCalls;
}

// Envelope

void SasEnvelope::ApplyRate(int32_t curve, int32_t rate) {
    // Widened to 64 bits because rate times height does not fit in 32.
    const int64_t r = rate;
    switch (curve) {
    case kCurveLinearIncrease:
        height += r;
        break;
    case kCurveLinearDecrease:
        height -= r;
        break;
    case kCurveBentLinearIncrease:
        // Rises at the full rate up to 0x30000000 and at a quarter of it above, which bends the
        // line near the top.
        height += height <= 0x30000000 ? r : r / 4;
        break;
    case kCurveExponentialDecrease:
        // At full scale the product is 0 and the step is about a quarter of the rate: 0x1000 gives
        // -0x400. Lower down, the product is positive and slows the fall. The unsigned cast keeps
        // 0x7FFFFFFF + 3 from overflowing; a rate of 0 gives a step of 0.
        height += ((-(r * (height - kEnvelopeFullScale))) >> 32) - int64_t((uint32_t(rate) + 3u) >> 2);
        break;
    case kCurveExponentialIncrease:
        // The product shrinks towards full scale; the constant 0x4000 keeps the height moving so
        // the attack can reach its end.
        height += ((-(r * (height - kEnvelopeFullScale))) >> 32) + 0x4000;
        break;
    case kCurveDirect:
        height = r;
        break;
    default:
        break;
    }
}

// One call is one output sample. ApplyRate moves the height and this method decides when to change
// state.
void SasEnvelope::Advance() {
    switch (state) {
    case kEnvelopeKeyOnRequested:
        state = kEnvelopeKeyOnDelay;
        height = 0;
        break;
    case kEnvelopeKeyOnDelay:
        // A short inaudible ramp before the attack starts from zero.
        if (++height == 31) {
            state = kEnvelopeAttack;
            height = 0;
        }
        break;
    case kEnvelopeAttack:
        ApplyRate(attackCurve, attackRate);
        // Compared as unsigned, a negative height looks huge, so an attack curve that falls below
        // zero also ends here.
        if (uint64_t(height) >= uint64_t(kEnvelopeFullScale)) {
            ClampHeight();
            state = kEnvelopeDecay;
        }
        break;
    case kEnvelopeDecay:
        ApplyRate(decayCurve, decayRate);
        // The level itself still counts as decay; only a height below it moves on to sustain.
        if (height < sustainLevel) {
            ClampHeight();
            state = kEnvelopeSustain;
        }
        break;
    case kEnvelopeSustain:
        ApplyRate(sustainCurve, sustainRate);
        // A sustain that has run down to nothing passes through release, which can then switch the
        // voice off.
        if (height <= 0) {
            state = kEnvelopeRelease;
            height = 0;
        }
        break;
    case kEnvelopeRelease:
        ApplyRate(releaseCurve, releaseRate);
        if (height <= 0) {
            state = kEnvelopeOff;
            height = 0;
        }
        break;
    default:
        break;
    }
}

// Unpacks two 16-bit words into rates, curves and the sustain level. State and height are
// untouched, so a sounding note continues from where it is.
void SasSimpleAdsr(SasEnvelope &e, uint32_t env1, uint32_t env2) {
    env1 &= 0xFFFF;
    env2 &= 0xFFFF;
    // A rate from a 7-bit code: two bits of mantissa, five of shift.
    auto shiftedRate = [](uint32_t code, int base) -> int32_t {
        if (code == 0x7F)
            return 0;
        // Code 0x29 has mantissa 7 - 1 = 6 and shift 10: (6 << 26) >> 10 = 0x60000. Rates that
        // shift down to 0 become 1, so only code 0x7F stands still.
        const int32_t rate = int32_t(((7 - (code & 3)) << base) >> (code >> 2));
        return rate == 0 ? 1 : rate;
    };

    e.attackRate = shiftedRate((env1 >> 8) & 0x7F, 26);
    // Bit 15 lands on bit 1, which selects curve number 0 or 2.
    e.attackCurve = int32_t((env1 >> 14) & 2);

    const uint32_t d = (env1 >> 4) & 0xF;
    // 0x80000000 does not fit in an int32_t, so a code of 0 gets the largest positive value; a
    // code of 4 gives 0x08000000.
    e.decayRate = d == 0 ? 0x7FFFFFFF : int32_t(0x80000000u >> d);
    e.decayCurve = kCurveExponentialDecrease;

    // Adding 1 gives sixteen levels from 0x04000000 to 0x40000000, none of them 0.
    e.sustainLevel = int32_t(((env1 & 0xF) + 1) << 26);

    const uint32_t mode = (env2 >> 14) & 3;
    // Mode 3 starts from a base two bits lower, so the same code gives about a quarter of the
    // rate.
    e.sustainRate = shiftedRate((env2 >> 6) & 0x7F, mode == 3 ? 24 : 26);
    e.sustainCurve = int32_t(mode);

    const uint32_t r = env2 & 0x1F;
    const bool exponential = (env2 & 0x20) != 0;
    // Code 31 holds the height in both curves. In the linear curve, 28 already gives 0x10000000 >>
    // 28 = 1, so 29 is pinned to 1 and 30 stands for one very large step.
    if (r == 31)
        e.releaseRate = 0;
    else if (exponential)
        e.releaseRate = r == 0 ? 0x7FFFFFFF : int32_t(0x80000000u >> r);
    else if (r == 30)
        e.releaseRate = 0x40000000;
    else if (r == 29)
        e.releaseRate = 1;
    else
        e.releaseRate = int32_t(0x10000000u >> r);
    e.releaseCurve = exponential ? kCurveExponentialDecrease : kCurveLinearDecrease;
}

// VAG decoder

void VagAdpcmDecoder::Start(uint32_t vagAddress, int32_t vagSize, bool loop) {
    // A full index means the current block is used up, so the first FillSamples call decodes block
    // 0.
    sampleIndex_ = kSamplesPerBlock;
    dataStart_ = vagAddress;
    readAddress_ = vagAddress;
    // Counts the last decoded block, so -1 means none yet. loopStartBlock_ uses the same scale:
    // its -1 sends a loop without a start marker back to block 0.
    blockCounter_ = -1;
    loopStartBlock_ = -1;
    // Blocks are 16 bytes; a partial block at the end is not counted.
    blockCount_ = vagSize >> 4;
    hist1_ = 0;
    hist2_ = 0;
    loopEnabled_ = loop;
    loopPending_ = false;
    ended_ = false;
}

// Decodes 16 bytes into 28 samples and moves block past them. An end marker leaves block in place
// and decodes nothing.
void VagAdpcmDecoder::DecodeNextBlock(const uint8_t *&block) {
    const uint8_t header = block[0];
    const uint8_t flags = block[1];
    if (flags == 7) {
        ended_ = true;
        return;
    }
    // blockCounter_ still names the block before this one. If block 5 carries the marker, 4 is
    // stored, and FillSamples adds 1 to return to byte offset 80.
    if (flags == 6)
        loopStartBlock_ = blockCounter_;
    else if (flags == 3 && loopEnabled_)
        loopPending_ = true;

    const int predictor = header >> 4;
    const int shift = header & 0xF;
    // The header can name predictors up to 15, but the table has five rows.
    const int32_t c0 = predictor < 5 ? kVagCoefficients[predictor][0] : 0;
    const int32_t c1 = predictor < 5 ? kVagCoefficients[predictor][1] : 0;
    int32_t h1 = hist1_, h2 = hist2_;
    for (int i = 0; i < 14; ++i) {
        const uint8_t byte = block[2 + i];
        for (int half = 0; half < 2; ++half) {
            // The low nibble is the earlier sample.
            const int nibble = half ? byte >> 4 : byte & 0xF;
            // Placing the nibble in the top bits of an int16_t gives it its sign: 9 with shift 4
            // becomes -28672 >> 4 = -1792.
            const int32_t n = int16_t(uint16_t(nibble << 12)) >> shift;
            // Coefficients are in 64ths: predictor 1 with h1 = 1000 adds 60000 >> 6 = 937. The
            // clamped value goes into the history, so clipping affects later samples.
            const int32_t x = std::clamp(n + ((h1 * c0 - h2 * c1) >> 6), -32768, 32767);
            h2 = h1;
            h1 = x;
            samples_[2 * i + half] = int16_t(x);
        }
    }
    hist1_ = h1;
    hist2_ = h2;

    blockCounter_++;
    sampleIndex_ = 0;
    block += 16;
    // With 4 blocks, counters 0 to 3 play; decoding the block after them brings the counter to 4,
    // and FillSamples replaces its samples with silence.
    if (blockCounter_ == blockCount_)
        ended_ = true;
}

void VagAdpcmDecoder::FillSamples(int16_t *output, int n) {
    if (ended_) {
        std::fill(output, output + n, int16_t(0));
        return;
    }
    if (!IsValidGuestAddress(readAddress_)) {
        WARN_LOG(SasMix, "Bad VAG samples address?");
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (sampleIndex_ == kSamplesPerBlock) {
            if (loopPending_) {
                // Address and counter go back together, or the end test in DecodeNextBlock would
                // count looped blocks as new ones. The filter history is kept across the jump.
                readAddress_ = dataStart_ + 16 * uint32_t(loopStartBlock_ + 1);
                blockCounter_ = loopStartBlock_;
                loopPending_ = false;
            }
            // The data stops where guest memory does: nothing past the mapping is read.
            if (!IsValidGuestRange(readAddress_, 16)) {
                WARN_LOG(SasMix, "VAG data at %08x runs past guest memory", readAddress_);
                ended_ = true;
            } else {
                const uint8_t *block = GuestMemoryBase + readAddress_;
                const uint8_t *start = block;
                DecodeNextBlock(block);
                readAddress_ += uint32_t(block - start);
            }
            // Covers both an end found while decoding and the end of guest memory: what was
            // written so far stays and the rest is silence.
            if (ended_) {
                std::fill(output + i, output + n, int16_t(0));
                return;
            }
        }
        output[i] = samples_[sampleIndex_++];
    }
}

// ATRAC3 source

SasAtrac3Source::SasAtrac3Source() = default;
// Defined where ByteRingQueue is a complete type, which the smart pointer needs in order to delete
// it.
SasAtrac3Source::~SasAtrac3Source() = default;

void SasAtrac3Source::Attach(uint32_t contextAddress) {
    context_ = contextAddress;
    atracId_ = CurrentSasAtracCalls().idFromGuestContext(contextAddress);
    if (!queue_)
        queue_ = std::make_unique<ByteRingQueue>(kQueueBytes);
    // Empties the queue when it is reused, so that samples of the previous stream do not play at
    // the start of the new one.
    queue_->PopFront(nullptr, queue_->Held());
    ended_ = false;
}

void SasAtrac3Source::FeedStream(uint32_t buffer, int size) {
    // A negative id means no stream is attached; the data is then ignored, and FillSamples ends
    // the voice.
    if (atracId_ >= 0)
        CurrentSasAtracCalls().feedSasStream(atracId_, buffer, size);
}

void SasAtrac3Source::FillSamples(int16_t *output, int n) {
    if (atracId_ < 0 || !queue_) {
        ended_ = true;
        return;
    }
    // Large enough for one frame of the longest codec, even in stereo.
    int16_t frame[2 * 2048];
    bool finished = false;
    // Counts in bytes, two per sample. Whole frames are decoded until the request is covered, and
    // surplus samples wait in queue_ for the next call.
    while (!finished && queue_->Held() < 2 * n) {
        int samples = 0, finish = 0, remaining = 0;
        CurrentSasAtracCalls().decodeNextFrame(atracId_, frame, 0, &samples, &finish, &remaining);
        if (samples <= 0) {
            finished = true;
            break;
        }
        // Limits the count to what frame can hold, whatever the decoder reports.
        const int bytes = 2 * std::min(samples, int(sizeof(frame) / sizeof(frame[0])));
        if (bytes <= queue_->FreeSpace())
            queue_->Push(reinterpret_cast<const uint8_t *>(frame), bytes);
        // Checked after the push, so the last frame's samples are still queued.
        if (finish)
            finished = true;
    }
    const int got = queue_->PopFront(reinterpret_cast<uint8_t *>(output), 2 * n);
    // Whatever the stream could not supply is silence.
    std::memset(reinterpret_cast<uint8_t *>(output) + got, 0, size_t(2 * n - got));
    ended_ = finished;
}

// Voice

void SasVoiceSlot::StartNote() {
    envelope.ClampHeight();
    envelope.state = kEnvelopeKeyOnRequested;
    if (type == kSasVoiceVag) {
        if (!IsValidGuestAddress(vagAddress)) {
            ERROR_LOG(SasMix, "Invalid VAG address %08x", vagAddress);
            return;
        }
        vag.Start(vagAddress, vagSize, loop);
    }
    playing = true;
    keyed = true;
    fraction = 0;
}

// playing stays set, so the release is still rendered until the envelope reaches Off and
// RenderVoice clears it.
void SasVoiceSlot::ReleaseNote() {
    keyed = false;
    envelope.state = kEnvelopeRelease;
    envelope.ClampHeight();
}

// Acts only on a voice that is keyed but no longer playing. The restart always goes to the VAG
// decoder, the one source started here.
void SasVoiceSlot::OnParamsChanged(bool restart) {
    if (!keyed || playing)
        return;
    playing = true;
    if (restart)
        vag.Start(vagAddress, vagSize, loop);
}

void SasVoiceSlot::FetchSamples(int16_t *output, int count) {
    switch (type) {
    case kSasVoiceVag:
        vag.FillSamples(output, count);
        break;
    case kSasVoicePcm:
        FillPcm(output, count);
        break;
    case kSasVoiceAtrac3:
        atrac3.FillSamples(output, count);
        break;
    default:
        std::fill(output, output + count, int16_t(0));
        break;
    }
}

// done + n stays equal to the requested count, so the final fill covers exactly what was not
// copied.
void SasVoiceSlot::FillPcm(int16_t *output, int n) {
    int done = 0;
    while (n > 0) {
        // A released voice gives silence at once and is rewound for the next note.
        if (!keyed) {
            pcmPosition = 0;
            break;
        }
        int count = std::min(n, pcmSize - pcmPosition);
        // Ends the loop when the position is at or past the end, including a loop start that lies
        // there, which would otherwise repeat without progress.
        if (count <= 0)
            break;
        const uint32_t address = pcmAddress + 2 * uint32_t(pcmPosition);
        // The samples stop where guest memory does: the voice ends there.
        const int available = int(std::min<uint32_t>(GuestBytesLeftInView(address) / 2, uint32_t(count)));
        if (available < count) {
            if (available > 0)
                CopyFromGuest(output + done, address, 2 * uint32_t(available));
            WARN_LOG(SasMix, "PCM samples at %08x run past guest memory", address);
            done += available;
            n -= available;
            // Makes SourceExhausted report true, which turns the voice off after this grain.
            pcmPosition = pcmSize;
            break;
        }
        CopyFromGuest(output + done, address, 2 * uint32_t(count));
        pcmPosition += count;
        done += count;
        n -= count;
        if (pcmPosition >= pcmSize) {
            if (!loop)
                break;
            // Copying continues in the same call. With size 1000, loop start 200, position 900 and
            // n = 300, 100 samples come from the end and 200 from the loop start, leaving position
            // 400.
            pcmPosition = pcmLoopStart;
        }
    }
    std::fill(output + done, output + done + n, int16_t(0));
}

// A looping PCM voice wraps inside FillPcm, so its position normally stays below the size and it
// does not end here.
bool SasVoiceSlot::SourceExhausted() const {
    switch (type) {
    case kSasVoiceVag:
        return vag.Ended();
    case kSasVoicePcm:
        return pcmPosition >= pcmSize;
    case kSasVoiceAtrac3:
        return atrac3.Ended();
    default:
        return false;
    }
}

// Mixer

SasMixer::SasMixer() = default;

void SasMixer::ResizeGrain(int grain) {
    grain_ = grain;
    const size_t g = size_t(std::max(grain, 0));
    mix_.assign(2 * g, 0);
    send_.assign(2 * g, 0);
    downsampled_.assign(g, 0);
    processed_.assign(2 * g, 0);
    // Two history samples, up to 4 * g fetched ones and one repeated at the end. RenderVoice's
    // clamp on n depends on this size.
    resample_.assign(4 * g + 3, 0);
}

// Choosing the current type again does nothing, so the echo is not set up anew. Types of 10 and
// above are remembered but load no preset.
void SasMixer::SelectReverbPreset(int32_t type) {
    if (type == effectType)
        return;
    effectType = type;
    if (type < 10)
        echo.SetPreset(type);
}

void SasMixer::RenderVoice(SasVoiceSlot &voice) {
    if ((voice.type == kSasVoiceVag && voice.vagAddress == 0) || (voice.type == kSasVoicePcm && voice.pcmAddress == 0))
        return;
    const uint32_t grain = uint32_t(grain_);
    int16_t *resample = resample_.data();
    // The last two samples of the previous grain go in front of the new ones.
    resample[0] = voice.history[0];
    resample[1] = voice.history[1];

    const uint32_t pitch = uint32_t(voice.pitch);
    // Pitch is 4.12 fixed point, 0x1000 being one source sample per output sample. Pitch 0x1800
    // and grain 256 need 384 samples.
    uint32_t n = (pitch * grain + voice.fraction) >> 12;
    bool clamped = false;
    if (n > 4 * grain) {
        ERROR_LOG(SasMix, "numSamples too large, clamping: %i vs %i", int(n), int(4 * grain));
        n = 4 * grain;
        clamped = true;
    }

    if (voice.envelope.state == kEnvelopeKeyOnRequested) {
        // The source starts this many slots late so that it lines up with the envelope's 32-sample
        // key-on delay. At pitch 0x2000 a VAG voice waits 64 + 1 = 65 slots; a PCM voice above
        // 0x1000 waits 32.
        uint32_t delay = voice.type == kSasVoicePcm && voice.pitch > 0x1000 ? 32 : (pitch * 32) >> 12;
        if (voice.type == kSasVoiceVag)
            delay += 1;
        // A low pitch can ask for fewer samples than the delay: then nothing is fetched.
        if (n > delay)
            voice.FetchSamples(resample + 2 + delay, int(n - delay));
    } else {
        voice.FetchSamples(resample + 2, int(n));
    }

    // The walk can land one past the last fetched sample: pitch 0x800 and grain 255 give n = 127,
    // and the last step reads index 127 + 2. With n = 0 this repeats the previous grain's last
    // sample.
    resample[n + 2] = resample[n + 1];
    voice.history[0] = resample[n];
    voice.history[1] = resample[n + 1];

    int32_t *mix = mix_.data();
    int32_t *send = send_.data();
    const int32_t dryL = voice.dryLeft, dryR = voice.dryRight;
    const int32_t effL = voice.effectLeft, effR = voice.effectRight;
    // A clamped count leaves fewer samples than the pitch walks over; the walk stops at the last.
    const uint32_t lastIndex = clamped ? n + 2 : 0xFFFFFFFFu;
    uint32_t pos = voice.fraction;
    // A local copy: the buffer stores below could otherwise alias the envelope's fields, which
    // would then be reloaded for every sample.
    SasEnvelope env = voice.envelope;
    for (uint32_t i = 0; i < grain; ++i) {
        const int32_t s = resample[std::min((pos >> 12) + 2, lastIndex)];
        pos += pitch;
        // The height is used before Advance moves it, and trimmed because an attack step can
        // overshoot full scale.
        const int32_t h = int32_t(std::min(env.height, kEnvelopeFullScale));
        env.Advance();
        // Both shifts round to nearest. Height 0x40000000 gives gain 0x8000, which leaves the
        // sample unchanged; 0x20000000 gives 0x4000, so 1000 becomes 500.
        const int32_t v = (s * ((h + 0x4000) >> 15) + 0x4000) >> 15;
        // Volumes are in 4096ths. Sums stay 32-bit so that loud voices can cancel before the final
        // clamp.
        mix[2 * i] += (dryL * v) >> 12;
        mix[2 * i + 1] += (dryR * v) >> 12;
        send[2 * i] += (effL * v) >> 12;
        send[2 * i + 1] += (effR * v) >> 12;
    }
    // Keeps the part of a source sample not yet walked over, so pitch stays exact across grains.
    voice.fraction = pos - (n << 12);
    voice.envelope = env;

    // Must follow the write-back of env, which would otherwise undo the Off state. The samples of
    // this grain are already mixed.
    if (voice.SourceExhausted()) {
        voice.envelope.ClampHeight();
        voice.envelope.state = kEnvelopeOff;
        voice.envelope.height = 0;
    }
    if (voice.envelope.state == kEnvelopeOff) {
        voice.playing = false;
        voice.keyed = false;
    }
}

void SasMixer::RenderGrain(uint32_t outputAddress, uint32_t inputAddress, int leftVolume, int rightVolume) {
    if (grain_ <= 0)
        return;
    // Voices advance even if the output address turns out to be unusable, so timing does not
    // depend on it. A paused voice keeps its position and envelope.
    for (SasVoiceSlot &voice : voices) {
        if (voice.playing && !voice.paused)
            RenderVoice(voice);
    }

    // Whole buffers are checked before any host pointer is used: a grain that would run past
    // guest memory is not written at all.
    const uint32_t outputBytes = uint32_t(grain_) * (outputMode == 1 ? 8 : 4);
    int16_t *output = reinterpret_cast<int16_t *>(GetPointerRange(outputAddress, outputBytes));
    const int16_t *input = nullptr;
    // An input address of 0 means no input and is fine; a given address that cannot be mapped
    // stops the whole output.
    bool inputOk = true;
    if (inputAddress != 0 && outputMode == 0) {
        input = reinterpret_cast<const int16_t *>(GetPointerRange(inputAddress, uint32_t(grain_) * 4));
        inputOk = input != nullptr;
    }

    if (output && inputOk) {
        if (outputMode == 0) {
            EmitMixedOutput(output, input, leftVolume, rightVolume);
        } else {
            if (CompatReport::IsFirstReport("sceSasCore: raw outputMode")) {
                WARN_LOG(SasMix, "sceSasCore: raw outputMode");
                CompatReport::SendMessage("sceSasCore: raw outputMode");
            }
            EmitRawOutput(output);
        }
    }

    // Cleared whether or not anything was written, since RenderVoice only ever adds to these
    // buffers.
    std::fill(mix_.begin(), mix_.end(), 0);
    std::fill(send_.begin(), send_.end(), 0);
}

// Writes four separate runs, not interleaved: dry left, dry right, send left, send right. With a
// grain of 256 they start at samples 0, 256, 512 and 768. The dry and wet switches have no effect
// here.
void SasMixer::EmitRawOutput(int16_t *output) {
    const int g = grain_;
    for (int i = 0; i < g; ++i) {
        output[i] = Clamp16(mix_[2 * i]);
        output[g + i] = Clamp16(mix_[2 * i + 1]);
        output[2 * g + i] = Clamp16(send_[2 * i]);
        output[3 * g + i] = Clamp16(send_[2 * i + 1]);
    }
}

void SasMixer::EmitMixedOutput(int16_t *output, const int16_t *input, int leftVolume, int rightVolume) {
    // Has to run before processed_ is read below. With wet off, the echo gets no input and
    // processed_ is not used.
    if (wetOn)
        ProcessReverbSend();
    const int g = grain_;
    const int32_t *mix = mix_.data();
    const int16_t *wet = processed_.data();
    if (input) {
        // Both input samples of a frame are read before either output is written, so input and
        // output may be the same buffer. Everything is summed first and clamped once.
        for (int j = 0; j < g; ++j) {
            int32_t l = (input[2 * j] * leftVolume) >> 12;
            int32_t r = (input[2 * j + 1] * rightVolume) >> 12;
            if (dryOn) {
                l += mix[2 * j];
                r += mix[2 * j + 1];
            }
            if (wetOn) {
                l += wet[2 * j];
                r += wet[2 * j + 1];
            }
            output[2 * j] = Clamp16(l);
            output[2 * j + 1] = Clamp16(r);
        }
    } else if (dryOn && wetOn) {
        for (int j = 0; j < 2 * g; ++j)
            output[j] = Clamp16(wet[j] + mix[j]);
    } else if (dryOn) {
        for (int j = 0; j < 2 * g; ++j)
            output[j] = Clamp16(mix[j]);
    } else if (wetOn) {
        std::memcpy(output, wet, size_t(g) * 4);
    } else {
        std::memset(output, 0, size_t(g) * 4);
    }
}

void SasMixer::ProcessReverbSend() {
    // A grain of 256 passes 128 stereo frames to the echo, while EmitMixedOutput reads 256 from
    // processed_.
    const int frames = grain_ / 2;
    for (int k = 0; k < frames; ++k) {
        // Every second send frame, unfiltered: the reverb runs at half rate.
        downsampled_[2 * k] = Clamp16(send_[4 * k]);
        downsampled_[2 * k + 1] = Clamp16(send_[4 * k + 1]);
    }
    // The shift turns a volume of 0x1000 into 0x8000, which fits only because the type is
    // unsigned.
    echo.Process(downsampled_.data(), frames, processed_.data(), uint16_t(effectLeftVolume << 3),
                 uint16_t(effectRightVolume << 3));
}
