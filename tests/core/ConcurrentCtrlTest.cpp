// The host's writer on its own thread against the emulation thread's sampling, peeks and
// current-button reads: every sample holds one whole written state, and they come in order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "KernelTestSupport.h"

namespace {

using kernel_test::Records;

constexpr uint32_t kBuffer = 0x08A00000;
constexpr int kSamples = 3000;

// The writer's count, published after each write; every sample waits for a fresh one, and the
// writer keeps within a thousand writes of the last one sampled, so the two threads interleave
// however the machine schedules them and the count stays within its 24 bits.
std::atomic<uint32_t> written{0};
std::atomic<uint32_t> seen{0};

// (): a sample as at a vblank, then the current buttons as the cheat engine reads them.
void WrapSample() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.load(std::memory_order_acquire) <= seen.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    seen = written.load(std::memory_order_acquire);
    __CtrlSampleAndWake();
    kernel_test::Return(__CtrlCurrentButtons());
}
const HLETableEntry kRows[] = {
    {0x3000, WrapSample, "sample", 'x', "", 0, 0},
};

class ConcurrentCtrlTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        written = 0;
        seen = 0;
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_sceCtrl();
        RegisterModuleTable("CtrlConcurrent", 1, kRows);
        __CtrlStartup();
    }
    void TearDown() override {
        __CtrlHostSetRapidFire(false);
        __CtrlTeardown();
        __DisplayTeardown();
        KernelTest::TearDown();
    }
};

// The writer counts up in bits 8-31 and mirrors the count's low byte in the x axis; rapid fire,
// toggled meanwhile, keeps only bits 4-7 of a sample, which leaves 0.
TEST_F(ConcurrentCtrlTest, TheWriterRacesTheSamplerWithoutTearingASample) {
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); i++) {
            while (i > seen.load() + 1000 && !stop.load(std::memory_order_relaxed))
                std::this_thread::yield();
            __CtrlHostSetButtons(i << 8);
            __CtrlHostSetAxes(static_cast<uint8_t>(i), 0x80);
            if (i % 1000 == 0)
                __CtrlHostSetRapidFire((i / 1000) % 2 == 1);
            written.store(i, std::memory_order_release);
        }
    });
    std::string source = R"(
main:
    li $a0, 1
    CALL(sceCtrl.sceCtrlSetSamplingMode)
    li $s0, 0
loop:
    CALL(CtrlConcurrent.sample)
    move $s1, $v0
    li $a0, 0x08A00000
    li $a1, 1
    CALL(sceCtrl.sceCtrlPeekBufferPositive)
    li $s2, 0x08A00000
    lw $a0, 4($s2)
    SYS(record)
    lbu $a0, 8($s2)
    SYS(record)
    move $a0, $s1
    SYS(record)
    addiu $s0, $s0, 1
    li $t1, )" + std::to_string(kSamples) + R"(
    bne $s0, $t1, loop
    nop
    SYS(done)
)";
    RunMain(source, 50000000);
    stop = true;
    writer.join();

    ASSERT_EQ(Records().size(), 3u * kSamples);
    uint32_t lastCount = 0;
    uint32_t lastCurrent = 0;
    const uint32_t firstCurrent = Records()[2].value >> 8;
    for (int i = 0; i < kSamples; i++) {
        SCOPED_TRACE(i);
        const uint32_t buttons = Records()[3 * i].value;
        const uint32_t x = Records()[3 * i + 1].value;
        const uint32_t current = Records()[3 * i + 2].value;
        EXPECT_EQ(buttons & 0xFF, 0u);
        EXPECT_GE(current >> 8, lastCurrent);
        lastCurrent = current >> 8;
        if (buttons == 0)
            continue;
        // The axis was written after the buttons, so it shows the same count or the one before.
        const uint32_t count = buttons >> 8;
        EXPECT_TRUE(x == (count & 0xFF) || x == ((count - 1) & 0xFF)) << count << " " << x;
        EXPECT_GE(count, lastCount);
        EXPECT_LE(count, lastCurrent);
        lastCount = count;
    }
    // Each sample saw a later write than the one before.
    EXPECT_GE(lastCurrent - firstCurrent, static_cast<uint32_t>(kSamples - 2));
}

}  // namespace
