// The host resampler between two threads: the emulation thread mixes channel blocks into it
// while a host thread pulls, as a front end's audio device does. Run under ThreadSanitizer
// too (the suite name starts with "Concurrent").

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Core/HLE/sceAudio.h"
#include "Core/HW/StereoResampler.h"
#include "HLETestSupport.h"
#include "common/Config.h"

namespace {

constexpr uint32_t kPcm = 0x08A10000;
constexpr int kBlocks = 3000;
constexpr int kBlockFrames = 64;
// The frames count up to 8192 and down again, never to 0, so that silence stands out.
int Triangle(long frame) {
    const int t = static_cast<int>(frame % 16382);
    return 1 + (t < 8191 ? t : 16382 - t);
}

class ConcurrentAudioResamplerTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        HLETest::SetUp();
        savedResampler_ = g_Config.bAudioResampler;
        savedLatency_ = g_Config.iAudioLatency;
        savedVolume_ = g_Config.iGlobalVolume;
        savedEnable_ = g_Config.bEnable;
        g_Config.iAudioLatency = 1;
        g_Config.iGlobalVolume = 10;
        g_Config.bEnable = true;
        __AudioStartup();
        AudioChannelState &channel = audioChannels[0];
        channel.reserved = true;
        channel.sampleCount = kBlockFrames;
        channel.leftVolume = channel.rightVolume = kAudioUnityVolume;
        channel.format = kAudioFormatStereo;
    }
    void TearDown() override {
        __AudioTeardown();
        g_Config.bAudioResampler = savedResampler_;
        g_Config.iAudioLatency = savedLatency_;
        g_Config.iGlobalVolume = savedVolume_;
        g_Config.bEnable = savedEnable_;
        HLETest::TearDown();
    }

    // Emulation thread: every block of the ramp through channel 0 and the mix, waiting while
    // the host ring is well filled so that no block is dropped.
    static void Produce(const std::atomic<bool> &pullerFailed) {
        long frame = 0;
        for (int block = 0; block < kBlocks && !pullerFailed.load(); block++) {
            for (int i = 0; i < kBlockFrames; i++, frame++) {
                WriteGuestU16(static_cast<uint16_t>(Triangle(frame)), kPcm + 4 * i);
                WriteGuestU16(static_cast<uint16_t>(-Triangle(frame)), kPcm + 4 * i + 2);
            }
            audioChannels[0].sampleAddress = kPcm;
            ASSERT_EQ(__AudioQueueChannelBlock(audioChannels[0], 0, false), static_cast<uint32_t>(kBlockFrames));
            while (hostAudioResampler.QueuedValues() > 4096 && !pullerFailed.load())
                std::this_thread::yield();
            __AudioMixBlock();
        }
    }

    bool savedResampler_ = true;
    int savedLatency_ = 1;
    int savedVolume_ = 10;
    bool savedEnable_ = true;
};

TEST_F(ConcurrentAudioResamplerTest, ADirectPullSeesEveryFrameOnceAndInOrder) {
    g_Config.bAudioResampler = false;
    // Start from an empty ring whose last frame is silence.
    std::vector<int16_t> scratch(2 * 8192);
    hostAudioResampler.Render(scratch.data(), 8192, 0, 44100);

    std::atomic<bool> producing{true};
    std::atomic<bool> failed{false};
    std::atomic<long> framesSeen{0};
    std::thread puller([&] {
        std::vector<int16_t> out(2 * 100);
        long seen = 0;
        while (producing.load() || hostAudioResampler.QueuedValues() > 2) {
            const int taken = hostAudioResampler.Render(out.data(), 100, 0, 44100);
            // Taken frames continue the ramp; the fill after them repeats the last one.
            for (int i = 0; i < 100 && !failed.load(); i++) {
                const int left = out[2 * i], right = out[2 * i + 1];
                const bool fresh = i < taken;
                // Silence until the ramp starts: the frame left from before, or a fill.
                if (seen == 0 && left == 0 && right == 0)
                    continue;
                const int expected = Triangle(fresh ? seen : seen - 1);
                if (left != expected || right != -left) {
                    ADD_FAILURE() << "frame " << seen << (fresh ? "" : " (fill)") << ": " << left << ", " << right;
                    failed = true;
                }
                if (fresh)
                    seen++;
            }
            framesSeen = seen;
            if (failed.load())
                break;
            if (taken == 0)
                std::this_thread::yield();
        }
    });
    Produce(failed);
    producing = false;
    puller.join();
    EXPECT_FALSE(failed.load());
    // Every frame but the last, which stays in the ring.
    EXPECT_EQ(framesSeen.load(), static_cast<long>(kBlocks) * kBlockFrames - 1);
    EXPECT_EQ(hostAudioResampler.OverrunCount(), 0u);
}

TEST_F(ConcurrentAudioResamplerTest, AResampledPullNeverTearsAFrame) {
    g_Config.bAudioResampler = true;
    std::atomic<bool> producing{true};
    std::atomic<bool> failed{false};
    std::thread puller([&] {
        std::vector<int16_t> out(2 * 128);
        int last = 0;
        while (producing.load() && !failed.load()) {
            const int taken = hostAudioResampler.Render(out.data(), 128, 0, 48000);
            for (int i = 0; i < 128; i++) {
                const int left = out[2 * i], right = out[2 * i + 1];
                // Both sides come from the same two frames: right is -left, floored.
                const bool paired = right == -left || right == -left - 1;
                // The ramp moves by less than one per output frame at 48 kHz.
                const bool steady = std::abs(left - last) <= 2;
                if (!paired || !steady) {
                    ADD_FAILURE() << left << ", " << right << " after " << last;
                    failed = true;
                    break;
                }
                last = left;
            }
            if (taken == 0)
                std::this_thread::yield();
        }
    });
    Produce(failed);
    producing = false;
    puller.join();
    EXPECT_FALSE(failed.load());
}

}  // namespace
