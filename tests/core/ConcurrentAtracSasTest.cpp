// An ATRAC3 voice mixed on the "SAS" thread while ATRAC calls on the emulation thread change the
// same context (loop counts, play positions, the context block): a long run renders exactly what
// mixing inline renders. Frames are decoded by a stand-in (no ATRAC encoder exists here) that
// gives each frame a known waveform.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "HLETestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr uint32_t kCore = 0x08A40000;
constexpr uint32_t kFile = 0x08B00000;
constexpr uint32_t kInfo = 0x08A30000;
constexpr uint32_t kOutput = 0x08F00000;
constexpr int kGrain = 64;
constexpr uint32_t kGrainBytes = 4 * kGrain;
constexpr int kBuffers = 4;
constexpr uint16_t kBpf = 192;
constexpr int kFrames = 120;

uint64_t Fnv(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}

void PutLe32(std::string &s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

// A stereo ATRAC3 RIFF file: format, fact, one loop over most of the file, then the frames, each
// stamped with its number.
std::string MakeAt3File() {
    std::string fmt(32, '\0');
    const uint16_t head[2] = {0x270, 2};
    std::memcpy(&fmt[0], head, 4);
    PutLe32(fmt, 4, 44100);
    PutLe32(fmt, 8, 44100 * kBpf / 1024);
    const uint16_t align = kBpf;
    std::memcpy(&fmt[12], &align, 2);
    std::string fact(8, '\0');
    std::string smpl(60, '\0');
    PutLe32(smpl, 28, 1);
    PutLe32(smpl, 36 + 8, 2000);
    PutLe32(smpl, 36 + 12, 90000);
    std::string data(size_t(kFrames) * kBpf, '\0');
    for (int k = 0; k < kFrames; k++)
        PutLe32(data, size_t(k) * kBpf, uint32_t(k));
    auto chunk = [](const char *tag, const std::string &body) {
        std::string c(tag, 4);
        c.resize(8);
        PutLe32(c, 4, uint32_t(body.size()));
        return c + body;
    };
    std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("fact", fact) + chunk("smpl", smpl) + chunk("data", data);
    std::string file = "RIFF    " + body;
    PutLe32(file, 4, uint32_t(body.size()));
    return file;
}

// Each frame rises from a level set by its number, so frame order shows in the mix.
int DecodeFrame(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size) {
    *gotFrame = 0;
    uint32_t stamp = 0;
    if (size >= 4)
        std::memcpy(&stamp, data, 4);
    av_frame_unref(frame);
    frame->format = ctx->sample_fmt;
    frame->nb_samples = 1024;
    frame->sample_rate = 44100;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0)
        return AVERROR(ENOMEM);
    for (int c = 0; c < frame->ch_layout.nb_channels; c++) {
        float *out = reinterpret_cast<float *>(frame->extended_data[c]);
        for (int i = 0; i < frame->nb_samples; i++)
            out[i] = (int(stamp * 97 % 8000) + i * 7 - 4000) / 32768.0f;
    }
    *gotFrame = 1;
    return size;
}

class ConcurrentAtracSasTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        savedThread_ = g_Config.bSeparateSASThread;
        KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
        // The delayed results of the ATRAC calls come back at once.
        __KernelSetDispatchEnabled(false);
        SetAtracFrameDecoderForTest(&DecodeFrame);
        file_ = MakeAt3File();
    }
    void TearDown() override {
        __SasTeardown();
        __AtracTeardown();
        SetAtracFrameDecoderForTest(nullptr);
        __KernelSetDispatchEnabled(true);
        KernelPartitionAllocator.ReleaseAllBlocks();
        g_Config.bSeparateSASThread = savedThread_;
        log_.reset();
        hle_test::HLETest::TearDown();
    }

    struct Run {
        std::vector<uint64_t> values;  // what the ATRAC calls between the grains returned
        std::vector<uint64_t> grains;  // a hash of each grain's output
    };
    Run RunScenario(bool thread, int grains) {
        g_Config.bSeparateSASThread = thread;
        __AtracStartup();
        __SasStartup();
        EXPECT_EQ(__SasThreadState(), thread ? 1 : 0);
        std::memcpy(GuestMemoryBase + kFile, file_.data(), file_.size());
        Run run;
        std::vector<uint64_t> &seen = run.values;
        const uint32_t id = sceAtracSetDataAndGetID(kFile, int(file_.size()));
        seen.push_back(id);
        seen.push_back(sceAtracSetLoopNum(int(id), -1));
        const uint32_t block = _sceAtracGetContextAddress(int(id));
        EXPECT_NE(block, 0u);
        EXPECT_EQ(sceSasInit(kCore, kGrain, 32, 0, 44100), 0u);
        EXPECT_EQ(sceSasSetVoiceATRAC3(kCore, 0, block), 0u);
        EXPECT_EQ(sceSasSetVolume(kCore, 0, 0x1000, 0x1000, 0, 0), 0u);
        EXPECT_EQ(sceSasSetPitch(kCore, 0, 0x1000), 0u);
        EXPECT_EQ(sceSasSetADSR(kCore, 0, 15, 0x10000000, 0x00100000, 0, 0x10000000), 0u);
        EXPECT_EQ(sceSasSetSL(kCore, 0, 0x20000000), 0u);
        EXPECT_EQ(sceSasSetKeyOn(kCore, 0), 0u);
        auto buffer = [](int k) { return kOutput + kGrainBytes * uint32_t(k % kBuffers); };
        for (int k = 0; k < grains; k++) {
            if (k % 7 == 0)
                seen.push_back(sceAtracSetLoopNum(int(id), k % 2 ? -1 : 4));
            if (k % 13 == 0) {
                seen.push_back(sceAtracGetNextSample(int(id), kInfo));
                seen.push_back(ReadGuestU32(kInfo));
            }
            if (k % 50 == 0) {
                seen.push_back(sceAtracGetRemainFrame(int(id), kInfo));
                seen.push_back(ReadGuestU32(kInfo));
            }
            if (k % 500 == 250)
                seen.push_back(sceAtracResetPlayPosition(int(id), (k * 37) % 80000, 0, 0));
            if (k % 2000 == 1999)
                seen.push_back(_sceAtracGetContextAddress(int(id)) == block);
            std::memset(GuestMemoryBase + buffer(k), 0x5A, kGrainBytes);
            __SasEnqueueMix(buffer(k), 0, 0, 0);
            if (k > 0)
                run.grains.push_back(Fnv(GuestMemoryBase + buffer(k - 1), kGrainBytes));
        }
        __SasDrain();
        run.grains.push_back(Fnv(GuestMemoryBase + buffer(grains - 1), kGrainBytes));
        __SasTeardown();
        __AtracTeardown();
        return run;
    }

    bool savedThread_ = false;
    std::string file_;
    std::unique_ptr<test_support::LogCapture> log_;
};

TEST_F(ConcurrentAtracSasTest, ThreadMixesTheAtracVoiceAsInlineMixingDoes) {
    constexpr int kGrains = 10000;
    const Run inlineRun = RunScenario(false, kGrains);
    const Run threaded = RunScenario(true, kGrains);
    EXPECT_EQ(threaded.values, inlineRun.values);
    ASSERT_EQ(threaded.grains.size(), size_t(kGrains));
    ASSERT_EQ(inlineRun.grains.size(), size_t(kGrains));
    for (int k = 0; k < kGrains; k++)
        ASSERT_EQ(threaded.grains[k], inlineRun.grains[k]) << "grain " << k;
    // The voice sounded through the whole run, so the hashes compare real output.
    std::vector<uint8_t> pattern(kGrainBytes, 0x5A), silence(kGrainBytes, 0);
    const uint64_t lost = Fnv(pattern.data(), pattern.size()), quiet = Fnv(silence.data(), silence.size());
    int sounding = 0;
    for (uint64_t h : inlineRun.grains) {
        ASSERT_NE(h, lost);
        sounding += h != quiet;
    }
    EXPECT_GT(sounding, kGrains * 9 / 10);
    // The calls worked: the id, then the first loop count set.
    ASSERT_GE(inlineRun.values.size(), 2u);
    EXPECT_EQ(inlineRun.values[0], 2u);
    EXPECT_EQ(inlineRun.values[1], 0u);
}

}  // namespace
