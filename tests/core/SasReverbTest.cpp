// The SAS reverb network: impulse responses of every preset against a separate Python model,
// additivity while nothing clamps, the plain volume stage without a preset, and the position walk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/HW/SasReverb.h"
#include "tests/support/TestSupport.h"

namespace {

using Frames = std::vector<int16_t>;  // interleaved left, right

Frames RunStage(SasEchoStage &stage, const Frames &input, int chunk, uint16_t volL, uint16_t volR) {
    const int frames = int(input.size() / 2);
    Frames records(size_t(frames) * 4);
    for (int start = 0; start < frames; start += chunk) {
        const int n = std::min(chunk, frames - start);
        stage.Process(input.data() + 2 * start, n, records.data() + 4 * start, volL, volR);
    }
    return records;
}

Frames Response(int preset, const Frames &input) {
    SasEchoStage stage;
    stage.SetPreset(preset);
    return RunStage(stage, input, 128, 0x8000, 0x8000);
}

// Two impulses, then a burst loud enough to clamp inside the network.
Frames TestSignal(int frames) {
    Frames in(size_t(frames) * 2, 0);
    in[0] = 20000;
    in[3] = -15000;
    std::mt19937 rng(5);
    for (int f = 1500; f < 1700 && f < frames; ++f) {
        in[size_t(2 * f)] = int16_t(rng());
        in[size_t(2 * f + 1)] = int16_t(rng());
    }
    return in;
}

TEST(SasReverbTest, PresetTableNamesAndSizes) {
    const struct {
        const char *name;
        int size;
    } expected[] = {{"Room", 9920}, {"Studio Small", 8000}, {"Studio Medium", 18496},
                    {"Studio Large", 28640}, {"Hall", 44512}, {"Space Echo", 63168},
                    {"Echo (almost infinite)", 98368}, {"Delay (one - shot echo)", 98368}, {"Half Echo", 15360}};
    for (int i = 0; i < kSasReverbPresetCount; ++i) {
        EXPECT_STREQ(kSasReverbPresets[i].name, expected[i].name);
        EXPECT_EQ(kSasReverbPresets[i].size, expected[i].size);
    }
    EXPECT_EQ(kSasReverbPresets[kSasReverbPresetCount].size, 0);
    EXPECT_EQ(kSasReverbPresets[kSasReverbPresetCount].name, nullptr);
}

TEST(SasReverbTest, ImpulseResponsesMatchTheModel) {
    if (test_support::ShellStatus("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is needed";
    constexpr int kFrames = 6000;
    test_support::TempDir dir;
    const Frames input = TestSignal(kFrames);
    dir.Write("in.raw", std::string(reinterpret_cast<const char *>(input.data()), input.size() * 2));
    const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/core/")) +
                               "/core/oracles/sas_reverb.py";
    // One model run per preset, all at once; the model also works in 128-frame calls.
    std::string command;
    for (int preset = -1; preset < kSasReverbPresetCount; ++preset)
        command += "python3 " + test_support::ShellQuote(script) + " " + std::to_string(preset) + " 32768 32768 " +
                   test_support::ShellQuote(dir / "in.raw") + " " +
                   test_support::ShellQuote(dir / ("out" + std::to_string(preset) + ".raw")) + " 128 & ";
    int status = -1;
    std::string log = test_support::RunShell("(" + command + "wait) 2>&1", &status);
    ASSERT_EQ(status, 0) << log;

    for (int preset = -1; preset < kSasReverbPresetCount; ++preset) {
        SCOPED_TRACE(preset);
        const std::string golden = test_support::ReadFile(dir / ("out" + std::to_string(preset) + ".raw"));
        ASSERT_EQ(golden.size(), size_t(kFrames) * 8);
        Frames expected(golden.size() / 2);
        std::memcpy(expected.data(), golden.data(), golden.size());
        const Frames ours = Response(preset, input);
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(ours[i], expected[i]) << "frame " << i / 4 << " value " << i % 4;
        // The network really answers, late: the two echo presets only after about 4090 frames.
        const bool echo = preset == 6 || preset == 7;
        int late = 0;
        for (int f = echo ? 4000 : 300; f < (echo ? kFrames : 1500); ++f)
            late += ours[size_t(4 * f)] != 0 || ours[size_t(4 * f + 1)] != 0;
        if (preset >= 0) {
            EXPECT_GT(late, 10);
        }
    }
}

TEST(SasReverbTest, SmallInputsAddUp) {
    // Each stage rounds once (>> 15) per product, so the sum of two responses may differ from the
    // response of the sum by a few units of rounding, never by anything like a signal.
    constexpr int kFrames = 6000;
    auto responses = [](int preset, Frames *ra, Frames *rb, Frames *rboth) {
        Frames a(kFrames * 2, 0), b(kFrames * 2, 0), both(kFrames * 2, 0);
        a[0] = 1200;
        b[2 * 37 + 1] = -900;
        b[2 * 400] = 700;
        for (size_t i = 0; i < both.size(); ++i)
            both[i] = int16_t(a[i] + b[i]);
        *ra = Response(preset, a);
        *rb = Response(preset, b);
        *rboth = Response(preset, both);
    };
    for (int preset = 0; preset < kSasReverbPresetCount; ++preset) {
        if (preset == 8)
            continue;
        Frames ra, rb, rboth;
        responses(preset, &ra, &rb, &rboth);
        int worst = 0, peak = 0;
        for (size_t i = 0; i < ra.size(); ++i) {
            worst = std::max(worst, std::abs(rboth[i] - (ra[i] + rb[i])));
            peak = std::max(peak, int(std::abs(int(rboth[i]))));
        }
        EXPECT_LE(worst, 8) << preset;
        EXPECT_GT(peak, 50) << preset;
    }
    // "Half Echo" is the exception: its wall and filter feedback add up past a loop gain of one
    // (|1 - vIIR| + |vWALL| > 1, as the input is not scaled by vIIR), so even a small impulse
    // grows until the stored values clamp.
    Frames ra, rb, rboth;
    responses(8, &ra, &rb, &rboth);
    int peak = 0;
    for (size_t i = 4 * (kFrames - 1000); i < ra.size(); ++i)
        peak = std::max(peak, int(std::abs(int(ra[i]))));
    EXPECT_GT(peak, 10000);
}

TEST(SasReverbTest, WithoutPresetOnlyTheVolumesApply) {
    struct {
        int16_t in;
        uint16_t vol;
        int16_t out;
    } cases[] = {
        {1000, 0x8000, 1000}, {-32768, 0x8000, -32768}, {32767, 0x8000, 32767}, {1001, 0x4000, 500},
        {-1001, 0x4000, -501},  // the shift floors
        {12345, 0, 0},          {-20000, 0xFFF8, -32768},  // a volume past unity clamps
    };
    for (const auto &c : cases) {
        SasEchoStage stage;
        stage.SetPreset(-1);
        const Frames in = {c.in, int16_t(-c.in / 2)};
        Frames rec(4);
        stage.Process(in.data(), 1, rec.data(), c.vol, 0x8000);
        EXPECT_EQ(rec[0], c.out) << c.in << " " << c.vol;
        EXPECT_EQ(rec[2], c.out);
        EXPECT_EQ(rec[1], int16_t(-c.in / 2));
        EXPECT_EQ(rec[3], int16_t(-c.in / 2));
        EXPECT_EQ(stage.Position(), 0);
    }
}

TEST(SasReverbTest, PositionWrapsInsideThePresetArea) {
    SasEchoStage stage;
    stage.SetPreset(1);
    const int start = SasEchoStage::kWorkspaceSamples - 8000;
    EXPECT_EQ(stage.Position(), start);
    Frames in(size_t(8005) * 2, 100);
    RunStage(stage, in, 256, 0x8000, 0x8000);
    EXPECT_EQ(stage.Position(), start + 5);
    // Nothing outside the area was ever written.
    const int16_t *w = stage.Workspace();
    for (int i = 0; i < start; ++i)
        ASSERT_EQ(w[i], 0) << i;
}

}  // namespace
