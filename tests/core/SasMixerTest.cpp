// The SAS voices' PCM and ATRAC3 sources, and the mixer: pitch walk, key-on delay, output
// modes, the effect send without a preset, preset selection and guest range checks.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/HLE/sceAtrac.h"
#include "Core/HW/SasAudio.h"
#include "Core/MemMap.h"
#include "tests/core/GuestMemoryTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// The tests place source samples in guest memory, set up a voice by hand or through StartNote,
// render through the mixer or fetch from the voice directly, and compare the result with values
// worked out from the table rows. The mixer carries voice positions, pitch fractions and effect
// state from one grain to the next, so table cases that need a clean start replace the mixer.
// These three addresses lie 1 MiB apart; the longest ramp, 0x10000 samples, takes 128 KiB and so
// cannot run into the output or input buffer.
constexpr uint32_t kSource = 0x08900000;
constexpr uint32_t kOutput = 0x08A00000;
constexpr uint32_t kInput = 0x08B00000;

class SasMixerTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        mixer_ = std::make_unique<SasMixer>();
    }

    // A distinct value for every source sample.
    static int16_t Ramp(int i) { return int16_t(i * 7 - 3000); }
    // The ramp wraps in 16 bits but stays distinct for up to 0x10000 samples, because its step of
    // 7 is odd and shares no factor with 65536. A longer ramp would repeat values and could hide a
    // wrong source position.
    void StoreRamp(int count) {
        for (int i = 0; i < count; ++i)
            WriteGuestU16(uint16_t(Ramp(i)), kSource + 2 * uint32_t(i));
    }
    // A keyed PCM voice at full envelope that stays there, past its key-on grain.
    SasVoiceSlot &PcmVoice(int index, int size, int pitch, bool loop = false, int loopStart = 0) {
        // The result refers into mixer_, so it dangles once a test replaces the mixer; call this
        // again after a replacement.
        SasVoiceSlot &v = mixer_->voices[index];
        v.type = kSasVoicePcm;
        v.pcmAddress = kSource;
        v.pcmSize = size;
        v.pcmLoopStart = loopStart;
        v.loop = loop;
        v.pitch = pitch;
        // The flags are set directly rather than through StartNote, so the first grain has no
        // key-on delay and output sample 0 comes from source sample 0.
        v.playing = true;
        v.keyed = true;
        v.envelope.state = kEnvelopeSustain;
        // A direct curve copies the rate into the height at each step. With a rate of 0x40000000
        // the height therefore stays at full scale, and the voice does not drift into release as
        // it would with a falling curve.
        v.envelope.sustainCurve = kCurveDirect;
        v.envelope.sustainRate = 0x40000000;
        v.envelope.height = kEnvelopeFullScale;
        return v;
    }
    // The count is in 16-bit values, not frames: a stereo grain needs twice the grain size and a
    // raw one four times. The result is a copy, so a later render does not change it.
    std::vector<int16_t> Output(int values) {
        auto out = std::vector<int16_t>(size_t(values));
        std::memcpy(out.data(), GuestMemoryBase + kOutput, out.size() * 2);
        return out;
    }

    std::unique_ptr<SasMixer> mixer_;
};

// Pitch is a step in 1/4096 source samples, so 0x1000 takes one source sample per output sample.
// For 0x1234 (4660), 256 x 4660 = 1192960, which is 291 whole samples and a remainder of 0x400.
TEST_F(SasMixerTest, PitchWalksTheSourceWithoutInterpolation) {
    struct {
        int pitch;
        int grain;
        int consumedPerGrain;  // of the first grain
    } cases[] = {
        {0x1000, 256, 256}, {0x0800, 256, 128}, {0x4000, 256, 1024}, {0x1800, 64, 96},
        {0x1234, 256, 291},  // leaves a fraction that carries into the next grain
        {0x0100, 2048, 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << std::hex << c.pitch << std::dec << " grain " << c.grain);
        mixer_ = std::make_unique<SasMixer>();
        mixer_->ResizeGrain(c.grain);
        StoreRamp(0x10000);
        SasVoiceSlot &v = PcmVoice(0, 0x10000, c.pitch);
        test_support::LogCapture log;
        std::vector<int16_t> left;
        for (int g = 0; g < 3; ++g) {
            mixer_->RenderGrain(kOutput, 0, 0, 0);
            // The position is checked after the first grain only, because later grains start with
            // a carried fraction and may consume a different number of samples.
            if (g == 0) {
                EXPECT_EQ(v.pcmPosition, c.consumedPerGrain);
            }
            auto out = Output(2 * c.grain);
            for (int i = 0; i < c.grain; ++i) {
                ASSERT_EQ(out[size_t(2 * i)], out[size_t(2 * i + 1)]);
                // Samples from the three grains are joined so that the expected index runs over
                // the whole stream. With pitch 0x1234, losing the carried 0x400 at the first grain
                // boundary would show at output sample 262, which would read source sample 297
                // instead of 298.
                left.push_back(out[size_t(2 * i)]);
            }
        }
        // Full envelope and unity volumes pass each source sample through unchanged.
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_EQ(left[i], Ramp(int((uint64_t(i) * uint32_t(c.pitch)) >> 12))) << i;
        // Pitch 0x4000 is the highest that passes without a clamp, since it asks for exactly four
        // times the grain.
        EXPECT_FALSE(log.Contains("numSamples too large"));
    }
}

// 64 output samples at pitch 0x4800, which is 4.5, ask for 288 source samples, while the limit is
// 4 x 64 = 256. The source position moves by the clamped count, not by the requested one.
TEST_F(SasMixerTest, PitchAboveFourTimesIsClampedWithAMessage) {
    mixer_->ResizeGrain(64);
    StoreRamp(0x2000);
    SasVoiceSlot &v = PcmVoice(0, 0x2000, 0x4800);
    test_support::LogCapture log;
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    EXPECT_EQ(log.Count("numSamples too large, clamping: 288 vs 256"), 1);
    EXPECT_EQ(v.pcmPosition, 256);
}

TEST_F(SasMixerTest, KeyOnGrainDelaysTheSource) {
    struct {
        int type;
        int pitch;
        int grain;
        int fetched;  // source samples taken on the key-on grain
    } cases[] = {
        {kSasVoicePcm, 0x1000, 256, 256 - 32},
        {kSasVoicePcm, 0x2000, 256, 512 - 32},  // above unity the PCM delay stays 32
        {kSasVoicePcm, 0x0800, 256, 128 - 16},
        {kSasVoicePcm, 0x0040, 64, 1 - 0},
        {kSasVoicePcm, 0x0020, 64, 0},  // fewer samples than the delay: nothing is fetched
    };
    // The delay is 32 output samples scaled by the pitch, but no more than 32 source samples. At
    // 0x0800 the grain spans 128 source samples and the delay 16, leaving 112; at 0x2000 it spans
    // 512 and the delay stays 32, leaving 480.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << std::hex << c.pitch);
        mixer_ = std::make_unique<SasMixer>();
        mixer_->ResizeGrain(c.grain);
        StoreRamp(0x1000);
        SasVoiceSlot &v = PcmVoice(0, 0x1000, c.pitch);
        // PcmVoice returns a voice that is already sounding, so it is put back to idle here and
        // StartNote does the keying.
        v.keyed = false;
        v.playing = false;
        v.envelope.height = 0;
        v.StartNote();
        mixer_->RenderGrain(kOutput, 0, 0, 0);
        EXPECT_EQ(v.pcmPosition, c.fetched);
        // The envelope is still in its inaudible delay for the first 32 samples.
        auto out = Output(64);
        // The envelope spends these 32 steps on the key-on request, the delay count up to 30 and
        // the entry into attack at height 0. Heights that small are far below one audible step, so
        // the output is zero whatever the source holds.
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(out[size_t(2 * i)], 0) << i;
        EXPECT_TRUE(v.playing);
    }
}

TEST_F(SasMixerTest, VagKeyOnAddsOneToTheDelay) {
    mixer_->ResizeGrain(64);
    // Predictor 0, shift 0, every nibble 1: each sample is 0x1000.
    for (int b = 0; b < 32; ++b) {
        // This one 16-bit write clears both header bytes of the block, the predictor and shift as
        // well as the flags, so no block ends or loops the stream.
        WriteGuestU16(0x0000, kSource + 16 * uint32_t(b));
        for (int i = 2; i < 16; ++i)
            WriteGuestU8(0x11, kSource + 16 * uint32_t(b) + uint32_t(i));
    }
    struct {
        int pitch;
        uint32_t readAfter;  // bytes of VAG data consumed by the key-on grain
    } cases[] = {
        {0x1000, 32},  // 64 - 33 = 31 samples: two blocks
        {0x0040, 0},   // 1 - 1: nothing
        {0x0020, 0},   // 0 - 1: nothing, not a negative count
    };
    for (const auto &c : cases) {
        // The voice is a local one rendered directly, so neither the mixer's own voices nor an
        // output buffer take part.
        SasVoiceSlot v;
        v.type = kSasVoiceVag;
        v.vagAddress = kSource;
        v.vagSize = 32 * 16;
        v.pitch = c.pitch;
        v.StartNote();
        ASSERT_TRUE(v.playing);
        mixer_->RenderVoice(v);
        // The decoder reads whole 16-byte blocks of 28 samples. The 31 samples needed at unity
        // pitch therefore take two blocks, and a count of zero must leave the read address at the
        // start.
        EXPECT_EQ(v.vag.ReadAddress() - kSource, c.readAfter) << c.pitch;
        EXPECT_FALSE(v.vag.Ended());
    }
}

TEST_F(SasMixerTest, EnvelopeHeightAndVolumesScaleTheSample) {
    struct {
        int64_t height;
        int32_t dry;
        int16_t sample;
        int16_t out;
    } cases[] = {
        {0x40000000, 4096, 1001, 1001},
        {0x50000000, 4096, 1001, 1001},  // the mixer never takes more than full scale
        {0x20000000, 4096, 1001, 501},   // (1001 x 0x4000 + 0x4000) >> 15, rounded
        {0x20000000, 4096, -1001, -500},
        {0x3FFF, 4096, 32767, 0},        // below one 1/32768 step: silent
        {0x40000000, -4096, 1000, -1000},
        {0x40000000, 1, 1000, 0},
        {0x40000000, 1, -1000, -1},      // the volume shift floors
        {0x40000000, 2048, 32767, 16383},
    };
    // The envelope is applied first, with rounding, and the volume afterwards, with a flooring
    // shift. For -1001 at half height, (-1001 x 0x4000 + 0x4000) >> 15 is -500, while +1001 gives
    // 501, so the two signs are not mirror images.
    for (const auto &c : cases) {
        mixer_ = std::make_unique<SasMixer>();
        mixer_->ResizeGrain(64);
        for (int i = 0; i < 64; ++i)
            WriteGuestU16(uint16_t(c.sample), kSource + 2 * uint32_t(i));
        SasVoiceSlot &v = PcmVoice(0, 64, 0x1000);
        // Height and sustain rate have to change together: PcmVoice left the rate at full scale,
        // and the first envelope step would put that back into the height.
        v.envelope.height = c.height;
        v.envelope.sustainRate = int32_t(c.height);  // a direct curve holds the height
        v.dryLeft = c.dry;
        mixer_->RenderGrain(kOutput, 0, 0, 0);
        auto out = Output(128);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(out[size_t(2 * i)], c.out) << std::hex << c.height << std::dec << " " << c.dry << " " << c.sample;
    }
}

TEST_F(SasMixerTest, NoteStartReleaseAndParameterChanges) {
    for (int b = 0; b < 4; ++b)
        WriteGuestU8(0x00, kSource + 16 * uint32_t(b) + 1);
    SasVoiceSlot v;
    v.type = kSasVoiceVag;
    v.vagAddress = kSource;
    v.vagSize = 64;
    // A stale fraction and a height above full scale are planted so that the resets done by
    // StartNote can be seen: the fraction goes to 0 and the height comes down to 0x40000000.
    v.fraction = 0x123;
    v.envelope.height = 0x50000000;
    v.StartNote();
    EXPECT_TRUE(v.playing && v.keyed);
    EXPECT_EQ(v.fraction, 0u);
    EXPECT_EQ(v.envelope.state, kEnvelopeKeyOnRequested);
    EXPECT_EQ(v.envelope.height, kEnvelopeFullScale);
    EXPECT_FALSE(v.vag.Ended());

    v.envelope.height = 0x48000000;
    // Releasing clears keyed but leaves playing set, because the voice still has to sound while
    // the release curve runs down. The height is limited here just as it is at note start.
    v.ReleaseNote();
    EXPECT_FALSE(v.keyed);
    EXPECT_TRUE(v.playing);
    EXPECT_EQ(v.envelope.state, kEnvelopeRelease);
    EXPECT_EQ(v.envelope.height, kEnvelopeFullScale);

    // A parameter change brings back only a voice that is keyed and not playing; the restart
    // flag also restarts the decoder.
    struct {
        bool keyed, playing, restart;
        bool playingAfter, decoderRestarted;
    } cases[] = {
        {true, false, true, true, true},   {true, false, false, true, false},
        {true, true, true, true, false},   {false, false, true, false, false},
    };
    // No case calls StartNote, so the decoder begins as ended and can only stop being so if
    // OnParamsChanged restarts it. In the third case the restart flag is set but the voice is
    // already playing, and the decoder is left alone.
    for (const auto &c : cases) {
        SasVoiceSlot w;
        w.type = kSasVoiceVag;
        w.vagAddress = kSource;
        w.vagSize = 64;
        w.keyed = c.keyed;
        w.playing = c.playing;
        w.OnParamsChanged(c.restart);
        EXPECT_EQ(w.playing, c.playingAfter);
        EXPECT_EQ(!w.vag.Ended(), c.decoderRestarted);  // a fresh decoder counts as ended
    }
}

TEST_F(SasMixerTest, InvalidVagAddressLeavesTheVoiceOff) {
    test_support::LogCapture log;
    SasVoiceSlot v;
    v.type = kSasVoiceVag;
    v.vagAddress = 0x07000000;
    v.vagSize = 64;
    // A failed start must leave keyed clear as well as playing. A voice that is keyed but not
    // playing would be brought back by the next parameter change.
    v.StartNote();
    EXPECT_FALSE(v.playing);
    EXPECT_FALSE(v.keyed);
    EXPECT_TRUE(log.Contains("Invalid VAG address 07000000"));
}

TEST_F(SasMixerTest, PcmVoiceEndsAtItsSizeOrLoops) {
    mixer_->ResizeGrain(64);
    StoreRamp(100);
    // Without loop: 40 samples, then zeros, and the mixer ends the voice.
    SasVoiceSlot &once = PcmVoice(0, 40, 0x1000);
    // The source runs out at sample 40 in the middle of the grain. The remaining 24 samples are
    // filled with zeros, and the voice is switched off within this same render.
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    auto out = Output(128);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[size_t(2 * i)], i < 40 ? Ramp(i) : 0) << i;
    EXPECT_FALSE(once.playing);
    EXPECT_FALSE(once.keyed);
    EXPECT_EQ(once.envelope.state, kEnvelopeOff);

    // With loop: back to the loop start each time the size is reached.
    mixer_ = std::make_unique<SasMixer>();
    mixer_->ResizeGrain(64);
    // The loop covers samples 25 to 29, so a single 64-sample fetch has to wrap seven times.
    // Output 30 is source sample 25, output 34 is 29 and output 35 is 25 again.
    SasVoiceSlot &looped = PcmVoice(0, 30, 0x1000, true, 25);
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    out = Output(128);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[size_t(2 * i)], Ramp(i < 30 ? i : 25 + (i - 30) % 5)) << i;
    EXPECT_TRUE(looped.playing);

    // A voice that is not keyed rewinds and gives nothing.
    int16_t buffer[8];
    // The buffer starts out nonzero, so the zeros found below must have been written by the fetch.
    std::memset(buffer, 0x7F, sizeof(buffer));
    looped.keyed = false;
    looped.FetchSamples(buffer, 8);
    // The rewind goes to the start of the data, not to the loop start at 25.
    EXPECT_EQ(looped.pcmPosition, 0);
    for (int16_t s : buffer)
        EXPECT_EQ(s, 0);
}

TEST_F(SasMixerTest, PcmStopsAtTheEndOfGuestMemory) {
    test_support::LogCapture log;
    const uint32_t end = kGuestRamBase + GuestRamSize;
    // Ten samples fill the last 20 bytes of guest RAM, while the voice claims 1000. The end of
    // memory, not the voice's size, has to stop the read.
    for (int i = 0; i < 10; ++i)
        WriteGuestU16(uint16_t(Ramp(i)), end - 20 + 2 * uint32_t(i));
    SasVoiceSlot v;
    v.type = kSasVoicePcm;
    v.pcmAddress = end - 20;
    v.pcmSize = 1000;
    // The fetch depends on keyed and not on playing; without this flag a PCM voice gives only
    // zeros.
    v.keyed = true;
    std::vector<int16_t> buffer(64, 0x7F);
    v.FetchSamples(buffer.data(), 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(buffer[size_t(i)], i < 10 ? Ramp(i) : 0) << i;
    EXPECT_TRUE(v.SourceExhausted());
}

TEST_F(SasMixerTest, OutputModesAndVolumes) {
    const int grain = 64;
    // Each scenario calls this again because one 64-sample grain uses up both voices' sources. The
    // second voice has half the right dry volume and an inverted left send, which makes the four
    // buses differ: for a source value of 30000 they sum to 60000, 45000, 0 and 60000 before
    // clamping.
    auto setUp = [&] {
        mixer_ = std::make_unique<SasMixer>();
        mixer_->ResizeGrain(grain);
        // Two loud voices: their sum clamps.
        for (int i = 0; i < 64; ++i)
            WriteGuestU16(uint16_t(i % 2 ? 30000 : -30000), kSource + 2 * uint32_t(i));
        PcmVoice(0, 64, 0x1000);
        SasVoiceSlot &half = PcmVoice(1, 64, 0x1000);
        half.dryRight = 2048;
        half.effectLeft = -4096;
        for (int i = 0; i < grain; ++i) {
            WriteGuestU16(uint16_t(int16_t(100 + i)), kInput + 4 * uint32_t(i));
            WriteGuestU16(uint16_t(int16_t(-100 - i)), kInput + 4 * uint32_t(i) + 2);
        }
    };
    auto src = [](int i) { return i % 2 ? 30000 : -30000; };
    auto clamp = [](int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };

    // Stereo, no input, dry only: the clamped dry mix.
    setUp();
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    auto out = Output(2 * grain);
    for (int i = 0; i < grain; ++i) {
        ASSERT_EQ(out[size_t(2 * i)], clamp(2 * src(i)));
        ASSERT_EQ(out[size_t(2 * i + 1)], clamp(src(i) + src(i) / 2));
    }

    // With an input, scaled by the volumes (x/4096), added before the clamp.
    setUp();
    // The input is copied to the output address first, so this run mixes in place, with
    // RenderGrain given the same address for both.
    std::memcpy(GuestMemoryBase + kOutput, GuestMemoryBase + kInput, 4 * grain);
    mixer_->RenderGrain(kOutput, kOutput, 2048, 8192);
    out = Output(2 * grain);
    for (int i = 0; i < grain; ++i) {
        ASSERT_EQ(out[size_t(2 * i)], clamp(((100 + i) * 2048 >> 12) + 2 * src(i)));
        ASSERT_EQ(out[size_t(2 * i + 1)], clamp(((-100 - i) * 8192 >> 12) + src(i) + src(i) / 2));
    }

    // Dry off, wet off, no input: silence.
    setUp();
    mixer_->dryOn = 0;
    // The nonzero fill shows that silence is actually written to the output, not just left
    // unwritten.
    std::memset(GuestMemoryBase + kOutput, 0x55, 4 * grain);
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    EXPECT_EQ(Output(2 * grain), std::vector<int16_t>(2 * grain, 0));

    // Raw: four streams of grain values, dry left, dry right, send left, send right, each
    // clamped; reported once per run.
    guest_test::ReportCollector reports;
    // The second run uses a new mixer and still logs nothing, so the mark that the message was
    // given outlives the mixer object. The first count is kept and checked after the loop.
    int reported = -1;
    for (int run = 0; run < 2; ++run) {
        setUp();
        mixer_->outputMode = 1;
        test_support::LogCapture log;
        mixer_->RenderGrain(kOutput, 0, 0, 0);
        if (run == 0) {
            reported = log.Count("sceSasCore: raw outputMode");
        } else {
            EXPECT_EQ(log.Count("sceSasCore: raw outputMode"), 0);
        }
        // Raw output is planar and twice the size of stereo output: stream k starts at value k x
        // 64, and left and right are not interleaved.
        out = Output(4 * grain);
        for (int i = 0; i < grain; ++i) {
            ASSERT_EQ(out[size_t(i)], clamp(2 * src(i)));
            ASSERT_EQ(out[size_t(grain + i)], clamp(src(i) + src(i) / 2));
            ASSERT_EQ(out[size_t(2 * grain + i)], 0);  // the two sends cancel
            ASSERT_EQ(out[size_t(3 * grain + i)], clamp(2 * src(i)));
        }
    }
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(reports.texts().size(), 1u);
}

TEST_F(SasMixerTest, WetWithoutPresetRepeatsEachHalfRateFrame) {
    const int grain = 64;
    mixer_->ResizeGrain(grain);
    StoreRamp(grain);
    SasVoiceSlot &v = PcmVoice(0, grain, 0x1000);
    v.effectRight = 2048;
    // With dry off, the output consists of the effect path alone.
    mixer_->dryOn = 0;
    mixer_->wetOn = 1;
    mixer_->effectLeftVolume = 4096;  // << 3 is 0x8000: unity
    mixer_->effectRightVolume = 1024;
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    auto out = Output(2 * grain);
    for (int j = 0; j < grain; ++j) {
        // The effect path runs at half rate, so output samples 4 and 5 both come from source
        // sample 4. On the right the send halves it and the volume, 1024 << 3 = 8192, takes a
        // quarter: -2972 becomes -1486 and then -372, floored. Even ramp samples are even numbers,
        // so the halving itself never rounds.
        const int frame = j / 2 * 2;
        ASSERT_EQ(out[size_t(2 * j)], Ramp(frame)) << j;
        ASSERT_EQ(out[size_t(2 * j + 1)], ((Ramp(frame) / 2) * 8192) >> 15) << j;
    }
}

TEST_F(SasMixerTest, SelectingTheSamePresetKeepsTheWorkspace) {
    const int grain = 256;
    mixer_->ResizeGrain(grain);
    StoreRamp(0x1000);
    PcmVoice(0, 0x1000, 0x1000);
    mixer_->wetOn = 1;
    mixer_->effectLeftVolume = mixer_->effectRightVolume = 4096;
    mixer_->SelectReverbPreset(1);
    // The start position is chosen so that the preset's 8000 samples finish exactly at the end of
    // the workspace.
    EXPECT_EQ(mixer_->echo.Position(), SasEchoStage::kWorkspaceSamples - 8000);
    for (int g = 0; g < 4; ++g)
        mixer_->RenderGrain(kOutput, 0, 0, 0);
    // The number of nonzero samples serves as a cheap fingerprint of whether the workspace was
    // kept or cleared.
    auto nonZero = [&] {
        const int16_t *w = mixer_->echo.Workspace();
        int count = 0;
        for (int i = 0; i < SasEchoStage::kWorkspaceSamples; ++i)
            count += w[i] != 0;
        return count;
    };
    const int filled = nonZero();
    const int position = mixer_->echo.Position();
    // Without a filled workspace, keeping it and clearing it would look the same, and the checks
    // below would prove nothing.
    ASSERT_GT(filled, 100);
    // Four grains of 256 move the position by 512, not 1024, because the effect path handles one
    // frame for every two output frames.
    EXPECT_EQ(position, SasEchoStage::kWorkspaceSamples - 8000 + 4 * grain / 2);
    mixer_->SelectReverbPreset(1);
    EXPECT_EQ(nonZero(), filled);
    EXPECT_EQ(mixer_->echo.Position(), position);
    // A different preset clears the old echo and moves the start, since it uses 44512 samples
    // instead of 8000.
    mixer_->SelectReverbPreset(4);
    EXPECT_EQ(nonZero(), 0);
    EXPECT_EQ(mixer_->echo.Position(), SasEchoStage::kWorkspaceSamples - 44512);
    mixer_->SelectReverbPreset(-1);
    EXPECT_EQ(mixer_->echo.Position(), 0);
    EXPECT_EQ(mixer_->effectType, -1);
}

TEST_F(SasMixerTest, BuffersPastGuestMemoryAreNotTouched) {
    const int grain = 256;
    const uint32_t end = kGuestRamBase + GuestRamSize;
    struct {
        int mode;
        uint32_t output, input;
    } cases[] = {
        {0, end - 4 * grain + 4, 0},         // output one frame short
        {1, end - 4 * grain, 0},             // raw output needs twice the bytes
        {0, kOutput, end - 4 * grain + 4},   // input one frame short
    };
    for (const auto &c : cases) {
        mixer_ = std::make_unique<SasMixer>();
        mixer_->ResizeGrain(grain);
        mixer_->outputMode = c.mode;
        StoreRamp(grain);
        PcmVoice(0, grain, 0x1000);
        // A stereo grain takes 1024 bytes and a raw one 2048, so the raw case would run 1024 bytes
        // past the end and the others 4 bytes. Both the end of memory and the normal output buffer
        // are filled, so even a partial write is noticed.
        std::memset(GuestMemoryBase + end - 8 * grain, 0x33, 8 * grain);
        std::memset(GuestMemoryBase + kOutput, 0x33, 4 * grain);
        mixer_->RenderGrain(c.output, c.input, 4096, 4096);
        for (uint32_t a = end - 8 * grain; a < end; ++a)
            ASSERT_EQ(GuestMemoryBase[a], 0x33) << std::hex << a;
        // A bad input range suppresses the output too, even though the output address in that case
        // is valid.
        for (uint32_t a = kOutput; a < kOutput + 4 * grain; ++a)
            ASSERT_EQ(GuestMemoryBase[a], 0x33) << std::hex << a;
        // The grain was still mixed and its buffers cleared for the next one.
        EXPECT_EQ(mixer_->voices[0].pcmPosition, grain);
        // Anything left in the mix buffer would be added to the following grain.
        for (int i = 0; i < 2 * grain; ++i)
            ASSERT_EQ(mixer_->MixBuffer()[i], 0);
    }
}

// A stand-in for the ATRAC module: frames of five counting samples, the fourth one final.
struct FakeAtrac {
    // The call table holds plain function pointers with no object behind them, so the fake keeps
    // its state in static members, which survive from one test to the next until they are reset.
    static inline uint32_t contextSeen = 0;
    static inline int frames = 0;
    // The value -2 means that Feed was not called; it differs from the valid id 3 and from the
    // failure value -1.
    static inline int fedId = -2;
    static inline uint32_t fedSource = 0;
    static inline int fedBytes = 0;
    static int IdFromContext(uint32_t context) {
        contextSeen = context;
        return context == 0x08C00000 ? 3 : -1;
    }
    static uint32_t Feed(int id, uint32_t source, int bytes) {
        fedId = id;
        fedSource = source;
        fedBytes = bytes;
        return 0;
    }
    static uint32_t Decode(int id, int16_t *out, uint32_t, int *samples, int *finish, int *remaining) {
        EXPECT_EQ(id, 3);
        *remaining = 0;
        // After the fourth frame, further calls return an error with no samples and leave the
        // frame counter as it is.
        if (frames >= 4) {
            *samples = 0;
            *finish = 1;
            return 0x80630024;
        }
        // Values count from 1 across frames, frame 0 holding 1 to 5 and frame 3 holding 16 to 20,
        // so each sample tells its own place in the stream.
        for (int i = 0; i < 5; ++i)
            out[i] = int16_t(frames * 5 + i + 1);
        *samples = 5;
        *finish = ++frames == 4;
        return 0;
    }
};

class SasAtrac3Test : public SasMixerTest {
protected:
    void SetUp() override {
        SasMixerTest::SetUp();
        FakeAtrac::frames = 0;
        FakeAtrac::fedId = -2;
        // The table is static so that the pointer handed over stays valid after SetUp returns.
        static const SasAtracCalls calls = {&FakeAtrac::IdFromContext, &FakeAtrac::Feed, &FakeAtrac::Decode};
        SetSasAtracCallsForTest(&calls);
    }
    void TearDown() override {
        // The override is shared by the whole process and has to be removed here. Otherwise the
        // later test that uses the module's own calls would reach the fake and get samples where
        // it expects silence.
        SetSasAtracCallsForTest(nullptr);
        SasMixerTest::TearDown();
    }
};

TEST_F(SasAtrac3Test, DecodesFramesThroughTheQueueUntilTheModuleFinishes) {
    SasVoiceSlot v;
    v.type = kSasVoiceAtrac3;
    v.atrac3.Attach(0x08C00000);
    EXPECT_EQ(FakeAtrac::contextSeen, 0x08C00000u);
    EXPECT_EQ(v.atrac3.AtracId(), 3);
    v.atrac3.FeedStream(0x08D00000, 1234);
    EXPECT_EQ(FakeAtrac::fedId, 3);
    EXPECT_EQ(FakeAtrac::fedSource, 0x08D00000u);
    EXPECT_EQ(FakeAtrac::fedBytes, 1234);

    int16_t out[12];
    v.FetchSamples(out, 12);
    EXPECT_EQ(FakeAtrac::frames, 3);  // 15 samples cover 12
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], i + 1);
    EXPECT_FALSE(v.SourceExhausted());

    // Three samples, 13 to 15, are still queued from the first fetch, and the fourth frame adds 16
    // to 20. That gives eight values; the last four are zeros and the source counts as exhausted.
    v.FetchSamples(out, 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], i < 8 ? 13 + i : 0) << i;
    EXPECT_TRUE(v.SourceExhausted());

    // Attaching again empties the queue and starts over.
    FakeAtrac::frames = 0;
    // Attach clears the queue and the end state, but the fake's frame counter is separate and had
    // to be reset by hand just before.
    v.atrac3.Attach(0x08C00000);
    EXPECT_FALSE(v.SourceExhausted());
    v.FetchSamples(out, 3);
    EXPECT_EQ(out[0], 1);
}

TEST_F(SasAtrac3Test, WithoutAnAtracIdTheVoiceEndsAtOnce) {
    mixer_->ResizeGrain(64);
    SasVoiceSlot &v = mixer_->voices[2];
    v.type = kSasVoiceAtrac3;
    v.atrac3.Attach(0x08C00040);
    EXPECT_EQ(v.atrac3.AtracId(), -1);
    v.atrac3.FeedStream(0x08D00000, 10);
    EXPECT_EQ(FakeAtrac::fedId, -2);  // nothing handed on without an id
    // The voice is made to sound by hand, so its end can only come from the source having no id to
    // decode with. The frame count of 0 shows that Decode did not deliver a frame.
    v.playing = v.keyed = true;
    v.envelope.state = kEnvelopeSustain;
    mixer_->RenderGrain(kOutput, 0, 0, 0);
    EXPECT_FALSE(v.playing);
    EXPECT_EQ(FakeAtrac::frames, 0);
}

TEST_F(SasMixerTest, AtracIdWithoutAContextDecodesSilence) {
    // The ATRAC module's own calls: the block names id 3, which holds no context.
    FillGuestMemory(0x08C00000, 0, 256);
    // The ATRAC id is read from the last word of the 256-byte context block, at offset 252.
    WriteGuestU32(3, 0x08C00000 + 252);
    SasAtrac3Source source;
    source.Attach(0x08C00000);
    EXPECT_EQ(source.AtracId(), 3);
    // The nonzero start values show that a failed decode still fills the caller's buffer with
    // zeros, besides marking the source as ended.
    int16_t out[4] = {9, 9, 9, 9};
    source.FillSamples(out, 4);
    EXPECT_TRUE(source.Ended());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 0);
}

}  // namespace
