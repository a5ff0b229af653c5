#pragma once

// The SAS synthesiser: 32 voices that draw 16-bit mono samples from VAG ADPCM, raw PCM or an
// ATRAC3 stream in guest memory, each shaped by an ADSR envelope and mixed at its own pitch into
// one grain of 16-bit stereo output.

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/HW/SasReverb.h"

class ByteRingQueue;

enum SasVoiceType : int32_t {
    kSasVoiceOff = 0,
    kSasVoiceVag = 1,
    kSasVoiceNoise = 2,
    kSasVoicePcm = 5,
    kSasVoiceAtrac3 = 6,
};

enum SasEnvelopeState : int32_t {
    kEnvelopeKeyOnRequested = -2,
    kEnvelopeKeyOnDelay = -42,
    kEnvelopeAttack = 0,
    kEnvelopeDecay = 1,
    kEnvelopeSustain = 2,
    kEnvelopeRelease = 3,
    kEnvelopeOff = -1,
};

enum SasCurveType : int32_t {
    kCurveLinearIncrease = 0,
    kCurveLinearDecrease = 1,
    kCurveBentLinearIncrease = 2,
    kCurveExponentialDecrease = 3,
    kCurveExponentialIncrease = 4,
    kCurveDirect = 5,
};

constexpr int64_t kEnvelopeFullScale = 0x40000000;

struct SasEnvelope {
    int32_t attackRate = 0;
    int32_t decayRate = 0;
    int32_t sustainRate = 0;
    int32_t releaseRate = 0;
    int32_t attackCurve = kCurveLinearIncrease;
    int32_t decayCurve = kCurveLinearDecrease;
    int32_t sustainCurve = kCurveLinearDecrease;
    int32_t sustainLevel = 0;
    int32_t releaseCurve = kCurveLinearDecrease;
    int32_t state = kEnvelopeOff;
    int64_t height = 0;

    // One step on the height; any unknown curve leaves it unchanged.
    void ApplyRate(int32_t curve, int32_t rate);
    // One output sample's step, after the mixer took the height.
    void Advance();
    void ClampHeight() {
        if (height > kEnvelopeFullScale)
            height = kEnvelopeFullScale;
    }
};

// Converts the two packed 16-bit words of the simple-ADSR call into rates, curves and the sustain
// level; state and height are left alone.
void SasSimpleAdsr(SasEnvelope &envelope, uint32_t env1, uint32_t env2);

class VagAdpcmDecoder {
public:
    static constexpr int kSamplesPerBlock = 28;

    void Start(uint32_t vagAddress, int32_t vagSize, bool loop);
    // Decodes the 16-byte block at *block and moves the pointer past it, unless it ends the data.
    void DecodeNextBlock(const uint8_t *&block);
    void FillSamples(int16_t *output, int n);

    bool Ended() const { return ended_; }
    uint32_t ReadAddress() const { return readAddress_; }
    int32_t BlockCounter() const { return blockCounter_; }
    int32_t LoopStartBlock() const { return loopStartBlock_; }
    const int16_t *DecodedSamples() const { return samples_; }

private:
    int16_t samples_[kSamplesPerBlock] = {};
    int32_t sampleIndex_ = kSamplesPerBlock;
    uint32_t dataStart_ = 0;
    uint32_t readAddress_ = 0;
    int32_t blockCounter_ = 0;
    int32_t loopStartBlock_ = 0;
    int32_t blockCount_ = 0;
    int32_t hist1_ = 0;
    int32_t hist2_ = 0;
    bool loopEnabled_ = false;
    bool loopPending_ = false;
    bool ended_ = true;
};

class SasAtrac3Source {
public:
    static constexpr int kQueueBytes = 0x20000;

    SasAtrac3Source();
    ~SasAtrac3Source();

    void Attach(uint32_t contextAddress);
    void FeedStream(uint32_t buffer, int size);
    void FillSamples(int16_t *output, int n);

    uint32_t Context() const { return context_; }
    int32_t AtracId() const { return atracId_; }
    bool Ended() const { return ended_; }

private:
    uint32_t context_ = 0;
    int32_t atracId_ = -1;
    std::unique_ptr<ByteRingQueue> queue_;
    bool ended_ = false;
};

struct SasVoiceSlot {
    bool playing = false;
    bool paused = false;
    bool keyed = false;
    int32_t type = kSasVoiceOff;
    uint32_t vagAddress = 0;
    int32_t vagSize = 0;
    uint32_t pcmAddress = 0;
    int32_t pcmSize = 0;
    int32_t pcmPosition = 0;
    int32_t pcmLoopStart = 0;
    uint32_t fraction = 0;  // position between source samples, 1/4096 units
    int32_t pitch = 0x1000;
    bool loop = false;
    int32_t noiseFrequency = 0;
    int32_t dryLeft = 4096;
    int32_t dryRight = 4096;
    int32_t effectLeft = 4096;
    int32_t effectRight = 4096;
    int16_t history[2] = {0, 0};
    SasEnvelope envelope;
    VagAdpcmDecoder vag;
    SasAtrac3Source atrac3;

    void StartNote();
    void ReleaseNote();
    void OnParamsChanged(bool restart);
    void FetchSamples(int16_t *output, int count);
    // The source has nothing more to give.
    bool SourceExhausted() const;

private:
    void FillPcm(int16_t *output, int n);
};

class SasMixer {
public:
    static constexpr int kVoiceCount = 32;

    SasMixer();

    void ResizeGrain(int grain);
    void RenderGrain(uint32_t outputAddress, uint32_t inputAddress, int leftVolume, int rightVolume);
    void RenderVoice(SasVoiceSlot &voice);
    void EmitMixedOutput(int16_t *output, const int16_t *input, int leftVolume, int rightVolume);
    void ProcessReverbSend();
    void SelectReverbPreset(int32_t type);

    int32_t voiceCount = kVoiceCount;
    int32_t outputMode = 0;  // 0 stereo, 1 raw
    SasVoiceSlot voices[kVoiceCount];
    int32_t effectType = -1;
    int32_t effectDelay = 0;
    int32_t effectFeedback = 0;
    int32_t effectLeftVolume = 0;
    int32_t effectRightVolume = 0;
    int32_t dryOn = 1;
    int32_t wetOn = 0;
    SasEchoStage echo;

    int32_t Grain() const { return grain_; }
    const int32_t *MixBuffer() const { return mix_.data(); }
    const int32_t *SendBuffer() const { return send_.data(); }

private:
    void EmitRawOutput(int16_t *output);

    std::vector<int32_t> mix_;
    std::vector<int32_t> send_;
    std::vector<int16_t> downsampled_;
    std::vector<int16_t> processed_;
    std::vector<int16_t> resample_;
    int32_t grain_ = 0;
};
