// The "SAS" mixing thread against the emulation thread: a long run of grains with module calls
// between them renders exactly what mixing inline renders, and a grain posted just before the
// thread ends is still rendered.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceSasCore.h"
#include "Core/MemMap.h"
#include "HLETestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kCore = 0x08A40000;
constexpr uint32_t kSource = 0x08A50000;
constexpr uint32_t kOutput = 0x08B00000;
constexpr int kGrain = 64;
constexpr uint32_t kGrainBytes = 4 * kGrain;
constexpr int kBuffers = 4;

uint64_t Fnv(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}

class ConcurrentSasCoreTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        savedThread_ = g_Config.bSeparateSASThread;
        for (int i = 0; i < 4096; i++) {
            WriteGuestU16(uint16_t(i * 17 - 30000), kSource + 2 * uint32_t(i));
            WriteGuestU16(uint16_t((i * 7919) & 0x3FFF), kSource + 0x2000 + 2 * uint32_t(i));
        }
    }
    void TearDown() override {
        __SasTeardown();
        g_Config.bSeparateSASThread = savedThread_;
        log_.reset();
        hle_test::HLETest::TearDown();
    }
    static void StartWith(bool thread) {
        g_Config.bSeparateSASThread = thread;
        __SasStartup();
        ASSERT_EQ(__SasThreadState(), thread ? 1 : 0);
        ASSERT_EQ(sceSasInit(kCore, kGrain, 32, 0, 44100), 0u);
        ASSERT_EQ(sceSasSetVoicePCM(kCore, 0, kSource, 4096, 0), 0u);
        ASSERT_EQ(sceSasSetVoicePCM(kCore, 1, kSource + 0x2000, 4096, 1000), 0u);
        // Voice 0 holds at its sustain level; voice 1 decays and the run keys it off and on.
        ASSERT_EQ(sceSasSetADSR(kCore, 0, 15, 0x10000000, 0x00100000, 0, 0x10000000), 0u);
        ASSERT_EQ(sceSasSetSL(kCore, 0, 0x20000000), 0u);
        ASSERT_EQ(sceSasSetADSR(kCore, 1, 15, 0x00800000, 0x00200000, 0x00100000, 0x00400000), 0u);
        ASSERT_EQ(sceSasSetKeyOn(kCore, 0), 0u);
        ASSERT_EQ(sceSasSetKeyOn(kCore, 1), 0u);
    }

    struct Run {
        std::vector<uint64_t> values;  // what the calls between the grains returned
        std::vector<uint64_t> grains;  // a hash of each grain's output
    };
    static Run RunScenario(bool thread, int grains) {
        StartWith(thread);
        Run run;
        std::vector<uint64_t> &seen = run.values;
        auto buffer = [](int k) { return kOutput + kGrainBytes * uint32_t(k % kBuffers); };
        for (int k = 0; k < grains; k++) {
            if (k % 3 == 0)
                seen.push_back(sceSasSetVolume(kCore, 0, 4096 - k % 4000, 2048, 0, 0));
            if (k % 5 == 0)
                seen.push_back(sceSasSetPitch(kCore, 0, 0x800 + (k % 7) * 0x200));
            if (k % 97 == 0)
                seen.push_back(sceSasSetKeyOff(kCore, 1));
            if (k % 97 == 50)
                seen.push_back(sceSasSetKeyOn(kCore, 1));
            if (k % 11 == 0)
                seen.push_back(sceSasGetEnvelopeHeight(kCore, 1));
            if (k % 1000 == 999)
                seen.push_back(sceSasGetEndFlag(kCore));
            // Neither of these waits for the mix in flight.
            seen.push_back(sceSasGetGrain(kCore));
            seen.push_back(sceSasGetOutputmode(kCore));
            // A grain that was lost would leave this pattern behind.
            std::memset(GuestMemoryBase + buffer(k), 0x5A, kGrainBytes);
            __SasEnqueueMix(buffer(k), 0, 0, 0);
            // Posting grain k waited for grain k - 1.
            if (k > 0)
                run.grains.push_back(Fnv(GuestMemoryBase + buffer(k - 1), kGrainBytes));
        }
        __SasDrain();
        run.grains.push_back(Fnv(GuestMemoryBase + buffer(grains - 1), kGrainBytes));
        __SasTeardown();
        return run;
    }

    bool savedThread_ = false;
    std::unique_ptr<test_support::LogCapture> log_;
};

TEST_F(ConcurrentSasCoreTest, ThreadRendersEveryGrainAsInlineMixingDoes) {
    constexpr int kGrains = 10000;
    const Run inlineRun = RunScenario(false, kGrains);
    const Run threaded = RunScenario(true, kGrains);
    EXPECT_EQ(threaded.values, inlineRun.values);
    ASSERT_EQ(threaded.grains.size(), size_t(kGrains));
    ASSERT_EQ(inlineRun.grains.size(), size_t(kGrains));
    for (int k = 0; k < kGrains; k++)
        ASSERT_EQ(threaded.grains[k], inlineRun.grains[k]) << "grain " << k;
    // The run was not silent, so the hashes compare real output.
    std::vector<uint8_t> pattern(kGrainBytes, 0x5A), silence(kGrainBytes, 0);
    const uint64_t lost = Fnv(pattern.data(), pattern.size()), quiet = Fnv(silence.data(), silence.size());
    int sounding = 0;
    for (uint64_t h : inlineRun.grains) {
        ASSERT_NE(h, lost);
        sounding += h != quiet;
    }
    EXPECT_GT(sounding, kGrains / 2);
}

// The teardown waits for a posted grain; a second start-up without teardown replaces the thread.
TEST_F(ConcurrentSasCoreTest, GrainPostedBeforeTheThreadEndsIsRendered) {
    StartWith(false);
    __SasEnqueueMix(kOutput, 0, 0, 0);
    __SasEnqueueMix(kOutput, 0, 0, 0);
    const std::vector<uint8_t> second(GuestMemoryBase + kOutput, GuestMemoryBase + kOutput + kGrainBytes);
    __SasTeardown();
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        StartWith(true);
        if (round % 2)
            StartWith(true);
        __SasEnqueueMix(kOutput + kGrainBytes, 0, 0, 0);
        __SasDrain();
        std::memset(GuestMemoryBase + kOutput, 0x5A, kGrainBytes);
        __SasEnqueueMix(kOutput, 0, 0, 0);
        __SasDisableThread();
        EXPECT_EQ(__SasThreadState(), 0);
        ASSERT_EQ(std::memcmp(GuestMemoryBase + kOutput, second.data(), kGrainBytes), 0);
        __SasTeardown();
    }
}

}  // namespace
