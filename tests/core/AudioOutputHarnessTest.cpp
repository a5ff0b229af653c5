// Guest programs play tones through the channels while a host stand-in pulls the resampler at
// every host audio update, as a front end's audio device would, and writes what it heard to
// WAV files; sox measures them from the outside.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "Core/Host.h"
#include "tests/support/TestSupport.h"

namespace {

using audio_test::AudioTest;

constexpr uint32_t kTone0 = 0x08A40000;
constexpr uint32_t kTone1 = 0x08AC0000;
constexpr int kBlockFrames = 1024;
constexpr int kBlocks = 20;
constexpr int kToneFrames = kBlockFrames * kBlocks;

// Pulls the host block's worth of output frames at its rate on every audio update.
class PullingHost : public HostInterface {
public:
    PullingHost(int rate, int framesPerUpdate) : rate_(rate), frames_(framesPerUpdate) {}
    void UpdateSound() override {
        std::vector<int16_t> block(2 * static_cast<size_t>(frames_));
        hostAudioResampler.Render(block.data(), frames_, 0, rate_);
        output.insert(output.end(), block.begin(), block.end());
    }
    std::vector<int16_t> output;

private:
    int rate_;
    int frames_;
};

// A cosine of the frequency and amplitude on both sides, starting at its peak.
std::vector<int16_t> Tone(double hz, double amplitude) {
    std::vector<int16_t> values;
    for (int i = 0; i < kToneFrames; i++) {
        const int16_t v = static_cast<int16_t>(std::lround(amplitude * std::cos(2 * M_PI * hz * i / 44100.0)));
        values.push_back(v);
        values.push_back(v);
    }
    return values;
}

void WriteTone(uint32_t address, const std::vector<int16_t> &values) {
    for (size_t i = 0; i < values.size(); i++)
        WriteGuestU16(static_cast<uint16_t>(values[i]), address + 2 * static_cast<uint32_t>(i));
}

std::string Le(uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string Wav(const std::vector<int16_t> &frames, int rate) {
    const uint32_t data = static_cast<uint32_t>(frames.size() * 2);
    std::string wav = "RIFF" + Le(36 + data, 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(2, 2) + Le(rate, 4) +
                      Le(rate * 4, 4) + Le(4, 2) + Le(16, 2) + "data" + Le(data, 4);
    wav.append(reinterpret_cast<const char *>(frames.data()), data);
    return wav;
}

// The frames from the first to the last that is not silent.
std::vector<int16_t> Sounding(const std::vector<int16_t> &values) {
    size_t first = 0, last = values.size();
    while (first < values.size() && values[first] == 0 && values[first + 1] == 0)
        first += 2;
    while (last > first && values[last - 2] == 0 && values[last - 1] == 0)
        last -= 2;
    return std::vector<int16_t>(values.begin() + static_cast<ptrdiff_t>(first),
                                values.begin() + static_cast<ptrdiff_t>(last));
}

// sox's figure for the row ("Pk lev dB", "RMS lev dB") in the column (0 overall, 1 left, 2 right).
double SoxStat(const std::string &stats, const std::string &row, int column) {
    std::istringstream lines(stats);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(row, 0) != 0)
            continue;
        std::istringstream values(line.substr(row.size()));
        double v = 0;
        for (int i = 0; i <= column; i++)
            values >> v;
        return v;
    }
    ADD_FAILURE() << "no " << row << " in\n" << stats;
    return 0;
}

class AudioOutputHarnessTest : public AudioTest {
protected:
    // The guest plays kBlocks blocks on channel 0 (and on channel 1 when asked), blocking, then
    // waits until everything has been mixed; the host stand-in pulls meanwhile.
    std::vector<int16_t> Play(PullingHost &host, bool secondChannel) {
        HostInterface *saved = CurrentHost;
        CurrentHost = &host;
        std::string source = R"(
main:
    li $a0, 0
    li $a1, 1024
    li $a2, 0
    CALL(sceAudio.sceAudioChReserve)
    li $a0, 1
    li $a1, 1024
    li $a2, 0
    CALL(sceAudio.sceAudioChReserve)
    li $s0, 20
    li $s1, 0x08A40000
    li $s2, 0x08AC0000
loop:
    li $a0, 0
    li $a1, 0x8000
    move $a2, $s1
    CALL(sceAudio.sceAudioOutputBlocking)
)";
        if (secondChannel)
            source += R"(
    li $a0, 1
    li $a1, 0x8000
    move $a2, $s2
    CALL(sceAudio.sceAudioOutputBlocking)
)";
        source += R"(
    addiu $s1, $s1, 4096
    addiu $s2, $s2, 4096
    addiu $s0, $s0, -1
    bnez $s0, loop
    nop
    li $a0, 100000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
)";
        RunMain(source, 20000000);
        CurrentHost = saved;
        return host.output;
    }
    void MeasureTwoTones(int rate, bool resampler, double peakTolerance);
};

TEST_F(AudioOutputHarnessTest, AToneAtUnityVolumeComesOutAt44kHzSampleForSample) {
    g_Config.bAudioResampler = false;
    const std::vector<int16_t> tone = Tone(1000, 20000);
    WriteTone(kTone0, tone);
    DrainHost();
    const uint32_t overruns = hostAudioResampler.OverrunCount();
    PullingHost host(44100, __AudioHostBlockFrames());
    const std::vector<int16_t> heard = Sounding(Play(host, false));
    ASSERT_GE(heard.size(), tone.size());
    // The tone ends on a sample that is not silent, so nothing sounding follows it.
    const std::vector<int16_t> start(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(tone.size()));
    EXPECT_EQ(start, tone);
    EXPECT_EQ(heard.size(), tone.size());
    EXPECT_EQ(hostAudioResampler.OverrunCount(), overruns);
}

// 1 kHz and 440 Hz, each at a quarter of full scale: together they peak at half scale
// (-6.02 dB) where both start, with an RMS of a quarter (-12.04 dB).
void AudioOutputHarnessTest::MeasureTwoTones(int rate, bool resampler, double peakTolerance) {
    if (test_support::ShellStatus("command -v sox >/dev/null") != 0)
        GTEST_SKIP() << "sox is not installed";
    WriteTone(kTone0, Tone(1000, 8192));
    WriteTone(kTone1, Tone(440, 8192));
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const uint32_t overruns = hostAudioResampler.OverrunCount();
    g_Config.bAudioResampler = resampler;
    DrainHost();
    // The frames of one host block at the host's own rate.
    PullingHost host(rate, __AudioHostBlockFrames() * rate / 44100);
    const std::vector<int16_t> heard = Sounding(Play(host, true));
    ASSERT_GT(heard.size(), 2u * kToneFrames * rate / 44100 - 2048);
    const std::string path = dir.Write("mix" + std::to_string(rate) + ".wav", Wav(heard, rate));
    int status = -1;
    const std::string stats =
        test_support::RunShell("sox " + test_support::ShellQuote(path) + " -n stats 2>&1", &status);
    ASSERT_EQ(status, 0) << stats;
    for (int column : {1, 2}) {
        EXPECT_NEAR(SoxStat(stats, "Pk lev dB", column), -6.02, peakTolerance) << stats;
        EXPECT_NEAR(SoxStat(stats, "RMS lev dB", column), -12.04, 0.1) << stats;
    }
    // Resampled output lasts as long as the input, near enough.
    const double seconds = static_cast<double>(heard.size() / 2) / rate;
    EXPECT_NEAR(seconds, static_cast<double>(kToneFrames) / 44100.0, 0.02);
    EXPECT_EQ(hostAudioResampler.OverrunCount(), overruns);
}

TEST_F(AudioOutputHarnessTest, TwoMixedTonesKeepTheirLevelsAt44kHz) {
    MeasureTwoTones(44100, false, 0.01);
}

TEST_F(AudioOutputHarnessTest, TwoMixedTonesKeepTheirLevelsResampledTo48kHz) {
    MeasureTwoTones(48000, true, 0.1);
}

}  // namespace
