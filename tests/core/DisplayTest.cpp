// The display module: its vblank timing against an independent computation, guest programs that
// wait for vblanks, set frame buffers and read the counters, and the flips, frame pacing, frame
// skipping and statistics at each vblank against a virtual clock and the recording GPU.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/System.h"
#include "GPU/GPUState.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"

namespace {

using gpu_test::GpuCall;
using gpu_test::RecordingGpu;
using kernel_test::Records;

// Real time that passes only when the display sleeps, plus a step at every read so that the
// busy waits of lag sync end.
class VirtualClock : public DisplayClock {
public:
    double Now() override {
        now += readStep;
        return now;
    }
    void SleepMs(int milliseconds) override {
        now += milliseconds * 0.001;
        sleeps++;
    }
    double now = 100.0;
    double readStep = 0.0;
    int sleeps = 0;
};

// What the display timing is at one clock, computed by tests/core/oracles/display_timing.py.
struct Timing {
    int64_t vblank, afterVblank, frame, line, nearVblank, frameCap60;
};

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

std::map<int, Timing> OracleTimings() {
    int status = -1;
    const std::string out = test_support::RunShell(
        "python3 " + test_support::ShellQuote(TestsDir() + "/core/oracles/display_timing.py") + " 222 333", &status);
    EXPECT_EQ(status, 0) << "python3 must be installed: " << out;
    std::map<int, Timing> timings;
    std::istringstream lines(out);
    int mhz = 0;
    Timing t{};
    while (lines >> mhz >> t.vblank >> t.afterVblank >> t.frame >> t.line >> t.nearVblank >> t.frameCap60)
        timings[mhz] = t;
    EXPECT_EQ(timings.size(), 2u);
    return timings;
}


RecordingGpu *activeGpu = nullptr;

// (): the number of scan-out changes the GPU has seen so far.
void WrapScanouts() {
    uint32_t count = 0;
    for (const GpuCall &c : activeGpu->calls)
        count += c.operation == "SetScanoutBuffer";
    kernel_test::Return(count);
}
const HLETableEntry kDisplayTestRows[] = {
    {0x3000, WrapScanouts, "scanouts", 'x', "", 0, 0},
};

// Ticks of every vblank start and end, as the scheduler ran them.
std::vector<uint64_t> leaveTicks;
std::vector<double> leaveRealTimes;
VirtualClock *activeClock = nullptr;
void RecordLeave() {
    leaveTicks.push_back(CoreTiming::CurrentTicks());
    leaveRealTimes.push_back(activeClock->now);
}

class DisplayTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        saved_ = g_Config;
        savedParams_ = *CurrentEmulationParameters();
        savedCoreState_ = CurrentCoreState.load();
        g_Config.bForceLagSync = false;
        g_Config.iForceMaxEmulatedFPS = 0;
        g_Config.iFrameRate = 0;
        g_Config.iFrameSkip = 0;
        g_Config.bAutoFrameSkip = false;
        g_Config.bFrameSkipUnthrottle = false;
        g_Config.iShowFPSCounter = 0;
        g_Config.iRenderingMode = 0;
        g_Config.bEnable = true;
        CurrentEmulationParameters()->unthrottle = false;
        CurrentEmulationParameters()->frameLimitMode = 0;
        CurrentCoreState = CoreRunState::Running;
        geDerived.skipDrawReason = 0;
        gpuStats.flipCount = 0;
        leaveTicks.clear();
        leaveRealTimes.clear();
        // Cases that run the fixture again start from the same clock and GPU answers.
        clock_ = VirtualClock{};
        gpu_.calls.clear();
        gpu_.newFrame = false;
        gpu_.newFrameForDisplay = false;
        activeClock = &clock_;
        activeGpu = &gpu_;
        __DisplaySetClock(&clock_);
        HLEStartup();
        RegisterModuleTable("DisplayTest", 1, kDisplayTestRows);
        startTicks_ = CoreTiming::CurrentTicks();
        __DisplayStartup();
        __DisplayAddVblankListener(RecordLeave);
    }
    void TearDown() override {
        __DisplayTeardown();
        __DisplaySetClock(nullptr);
        g_Config.bForceLagSync = saved_.bForceLagSync;
        g_Config.iForceMaxEmulatedFPS = saved_.iForceMaxEmulatedFPS;
        g_Config.iFrameRate = saved_.iFrameRate;
        g_Config.iFrameSkip = saved_.iFrameSkip;
        g_Config.bAutoFrameSkip = saved_.bAutoFrameSkip;
        g_Config.bFrameSkipUnthrottle = saved_.bFrameSkipUnthrottle;
        g_Config.iShowFPSCounter = saved_.iShowFPSCounter;
        g_Config.iRenderingMode = saved_.iRenderingMode;
        g_Config.bEnable = saved_.bEnable;
        *CurrentEmulationParameters() = savedParams_;
        CurrentCoreState = savedCoreState_;
        activeGpu = nullptr;
        activeClock = nullptr;
        KernelTest::TearDown();
    }

    // Runs the events of the next scheduled time.
    static void Step() {
        CurrentCpuState->downcount = 0;
        CoreTiming::AdvanceSlice();
    }
    // Runs events until n more vblanks began (with the flip work they started).
    static void RunVblanks(int n) {
        const uint32_t target = __DisplayVblankCounter() + static_cast<uint32_t>(n);
        while (__DisplayVblankCounter() < target)
            Step();
    }
    void RunMain(const std::string &source) { KernelTest::RunMain(source, 20000000); }
    int CallCount(const std::string &operation) const {
        return static_cast<int>(std::count_if(gpu_.calls.begin(), gpu_.calls.end(),
                                              [&](const GpuCall &c) { return c.operation == operation; }));
    }
    bool FrameSkipped() const { return (geDerived.skipDrawReason & GeSkipDraw::FrameSkip) != 0; }

    VirtualClock clock_;
    RecordingGpu gpu_;
    uint64_t startTicks_ = 0;
    Config saved_;
    EmulationParameters savedParams_;
    CoreRunState savedCoreState_ = CoreRunState::Running;
};

// Timing

TEST_F(DisplayTest, VblankTimingMatchesTheIndependentComputationAt222And333MHz) {
    const std::map<int, Timing> oracle = OracleTimings();
    for (const auto &[mhz, t] : oracle) {
        SCOPED_TRACE(mhz);
        CoreTiming::SetCpuMHz(mhz);
        EXPECT_EQ(DisplayMsToCycles(0.7315), t.vblank);
        EXPECT_EQ(DisplayMsToCycles(15.951833333333333), t.afterVblank);
        EXPECT_EQ(DisplayMsToCycles(1001.0 / 60.0), t.frame);
        EXPECT_EQ(DisplayLineCycles(), t.line);

        // The scheduler runs the vblank edges at exactly those distances once the clock is set.
        leaveTicks.clear();
        std::vector<uint64_t> enterTicks;
        for (int i = 0; i < 3; i++) {
            RunVblanks(1);
            enterTicks.push_back(CoreTiming::CurrentTicks());
        }
        while (leaveTicks.size() < 3)
            Step();
        // The first vblank of a round may have been scheduled at the previous clock; the very
        // first one also switches to an idle thread, which costs cycles after its start.
        for (int i = 1; i < 3; i++) {
            EXPECT_EQ(static_cast<int64_t>(leaveTicks[i] - enterTicks[i]), t.vblank);
            EXPECT_EQ(static_cast<int64_t>(enterTicks[i] - leaveTicks[i - 1]), t.afterVblank);
        }
    }
    // At start-up the first vblank comes one vblank-less frame after tick 0.
    EXPECT_EQ(oracle.at(222).vblank + oracle.at(222).afterVblank, oracle.at(222).frame);
}

// The first vblank begins one vblank-less frame after start-up: it ends a vblank later, the
// second one a frame after that.
TEST_F(DisplayTest, TheFirstVblankBeginsAfterTheVisiblePartOfAFrame) {
    const Timing t = OracleTimings().at(222);
    while (leaveTicks.size() < 2)
        Step();
    EXPECT_EQ(__DisplayVblankCounter(), 2u);
    EXPECT_EQ(static_cast<int64_t>(leaveTicks[0] - startTicks_), t.afterVblank + t.vblank);
    EXPECT_EQ(static_cast<int64_t>(leaveTicks[1] - startTicks_), t.afterVblank + t.vblank + t.frame);
}

// Listeners run in registration order at the end of each vblank; teardown forgets them.
std::vector<int> listenerOrder;
void ListenerA() {
    listenerOrder.push_back(1);
}
void ListenerB() {
    listenerOrder.push_back(2);
}
TEST_F(DisplayTest, ListenersRunInOrderAtTheEndOfEveryVblankUntilTeardown) {
    listenerOrder.clear();
    __DisplayAddVblankListener(ListenerA);
    __DisplayAddVblankListener(ListenerB);
    RunVblanks(2);
    EXPECT_EQ(listenerOrder, (std::vector<int>{1, 2}));  // the second vblank has not ended yet
    Step();
    EXPECT_EQ(listenerOrder, (std::vector<int>{1, 2, 1, 2}));
    __DisplayTeardown();
    RunVblanks(1);
    Step();
    EXPECT_EQ(listenerOrder.size(), 4u);
}

// The table

TEST_F(DisplayTest, BothTablesHaveEveryRowOfTheListing) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("display/display_tables.txt");
    EXPECT_EQ(rowsSeen["sceDisplay"], 23);
    EXPECT_EQ(rowsSeen["sceDisplay_driver"], 23);
    // One table under two names.
    EXPECT_EQ(GetModuleRecord(FindModuleIndex("sceDisplay"))->funcTable,
              GetModuleRecord(FindModuleIndex("sceDisplay_driver"))->funcTable);
}

// Guest programs: waiting for vblanks

TEST_F(DisplayTest, WaitVblankStartWakesTheThreadAtEachVblankStart) {
    const Timing t = OracleTimings().at(222);
    RunMain(R"(
main:
    li $s0, 3
1:  CALL(sceDisplay.sceDisplayWaitVblankStart)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    addiu $s0, $s0, -1
    bnez $s0, 1b
    nop
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 6u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Records()[2 * i].value, 0u);
        EXPECT_EQ(Records()[2 * i + 1].value, static_cast<uint32_t>(i + 1));
        const int64_t start = t.afterVblank + i * t.frame;
        const int64_t woke = static_cast<int64_t>(Records()[2 * i].ticks);
        EXPECT_GE(woke, start);
        EXPECT_LT(woke, start + 10000);
    }
}

struct NearVblankCase {
    uint32_t delayUs;  // after a vblank start; the kernel adds 10 us
    uint32_t vblanksWaited;
};

TEST_F(DisplayTest, AWaitThatBeginsWithin115UsOfTheNextVblankWaitsOneMore) {
    // Frame 16683 us: 16410 us in leaves 273 us, 16580 us in leaves 103 us.
    const std::vector<NearVblankCase> cases = {{16400, 1}, {16570, 2}, {5000, 1}};
    std::string source = "main:\n    CALL(sceDisplay.sceDisplayWaitVblankStart)\n";
    for (const NearVblankCase &c : cases) {
        source += "    li $a0, " + std::to_string(c.delayUs) + "\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
        source += "    CALL(sceDisplay.sceDisplayGetVcount)\n    move $a0, $v0\n    SYS(record)\n";
        source += "    CALL(sceDisplay.sceDisplayWaitVblankStart)\n";
        source += "    CALL(sceDisplay.sceDisplayGetVcount)\n    move $a0, $v0\n    SYS(record)\n";
    }
    source += "    SYS(done)\n";
    RunMain(source);
    ASSERT_EQ(Records().size(), 2 * cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].delayUs);
        EXPECT_EQ(Records()[2 * i + 1].value - Records()[2 * i].value, cases[i].vblanksWaited);
    }
}

TEST_F(DisplayTest, WaitVblankReturnsAtOnceDuringAVblankAndWaitsOutsideIt) {
    RunMain(R"(
main:
    CALL(sceDisplay.sceDisplayWaitVblankStart)
    CALL(sceDisplay.sceDisplayIsVblank)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayWaitVblank)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayWaitVblankCB)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceDisplay.sceDisplayIsVblank)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayWaitVblank)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{1, 1, 1, 1, 0, 0, 2}));
}

TEST_F(DisplayTest, WaitVblankStartMultiChecksItsCountDispatchAndWaitsThatManyVblanks) {
    RunMain(R"(
main:
    li $a0, 0
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    move $a0, $v0
    SYS(record)
    li $a0, -2
    CALL(sceDisplay.sceDisplayWaitVblankStartMultiCB)
    move $a0, $v0
    SYS(record)
    CALL(ThreadManForUser.sceKernelSuspendDispatchThread)
    move $s1, $v0
    li $a0, 1
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayWaitVblankStart)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    CALL(ThreadManForUser.sceKernelResumeDispatchThread)
    li $a0, 3
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0x800001FE, 0x800001FE, 0x800201A7, 0x800201A7, 0, 3}));
}

// A waiter whose wait was ended by other means is dropped at its vblank without being woken
// from the sleep it went into meanwhile.
TEST_F(DisplayTest, AVblankWakesOnlyAThreadThatStillWaitsForIt) {
    RunMain(R"(
main:
    la $a0, worker
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    move $a0, $s0
    CALL(ThreadManForUser.sceKernelReleaseWaitThread)
    move $a0, $v0
    SYS(record)
    li $a0, 50000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 2
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    move $a0, $v0
    SYS(record)
    CALL(ThreadManForUser.sceKernelSleepThread)
    li $a0, 0xBAD
    SYS(record)
    jr $ra
    li $v0, 0
)");
    // The released worker runs first (higher priority) and records its wait's result.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0x800201AA, 0, 3}));
}

struct CallbackCase {
    const char *wait;
    bool callbackRunsDuringTheWait;
};

// A worker waits for three vblanks; main notifies the worker's callback between the first and
// the second. The callback runs inside the wait only for the CB form, and either way the wait
// still ends at the third vblank.
TEST_F(DisplayTest, ACallbackDuringAVblankWaitPausesItAndTheWaitEndsOnTime) {
    const Timing t = OracleTimings().at(222);
    for (const CallbackCase &c : {CallbackCase{"sceDisplayWaitVblankStartMultiCB", true},
                                  CallbackCase{"sceDisplayWaitVblankStartMulti", false}}) {
        SCOPED_TRACE(c.wait);
        TearDown();
        SetUp();
        RunMain(std::string(R"(
main:
    la $a0, worker
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 20000
    CALL(ThreadManForUser.sceKernelDelayThread)
    la $t0, cbid
    lw $a0, 0($t0)
    li $a1, 0
    SYS(notify)
    li $a0, 60000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
worker:
    la $a0, callback
    li $a1, 0
    SYS(createCallback)
    la $t0, cbid
    sw $v0, 0($t0)
    li $a0, 3
    CALL(sceDisplay.)") + c.wait + R"()
    CALL(sceDisplay.sceDisplayGetVcount)
    move $a0, $v0
    SYS(record)
    jr $ra
    li $v0, 0
callback:
    CALL(sceDisplay.sceDisplayGetVcount)
    addiu $a0, $v0, 0xC0
    SYS(record)
    jr $ra
    li $v0, 0
cbid:
    .word 0
)");
        if (c.callbackRunsDuringTheWait) {
            ASSERT_EQ(Records().size(), 2u);
            EXPECT_EQ(Records()[0].value, 0xC1u);  // ran after the first vblank
            EXPECT_EQ(Records()[1].value, 3u);
            EXPECT_TRUE(log_->Contains("sceDisplayWaitVblankCB: Suspending vblank wait for callback"));
            EXPECT_TRUE(log_->Contains("sceDisplayWaitVblankCB: Resuming vblank wait from callback"));
        } else {
            ASSERT_GE(Records().size(), 1u);
            EXPECT_EQ(Records()[0].value, 3u);
        }
        const size_t wake = c.callbackRunsDuringTheWait ? 1 : 0;
        const int64_t third = t.afterVblank + 2 * t.frame;
        EXPECT_GE(static_cast<int64_t>(Records()[wake].ticks), third);
        EXPECT_LT(static_cast<int64_t>(Records()[wake].ticks), third + 5000);
    }
}

// A handler of the vblank interrupt runs at each vblank start and may not wait there.
TEST_F(DisplayTest, TheVblankInterruptRunsItsSubHandlersWhichCannotWait) {
    RegisterHleTable_InterruptManager();
    RunMain(R"(
main:
    li $a0, 30
    li $a1, 2
    la $a2, handler
    li $a3, 0x55
    CALL(InterruptManager.sceKernelRegisterSubIntrHandler)
    li $a0, 30
    li $a1, 2
    CALL(InterruptManager.sceKernelEnableSubIntr)
    li $a0, 2
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    SYS(done)
handler:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    sw $a0, 4($sp)
    SYS(record)
    lw $a0, 4($sp)
    li $a0, 1
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayWaitVblankStart)
    move $a0, $v0
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{2, 0x80020064, 0x80020064, 2, 0x80020064, 0x80020064}));
}

// Guest programs: frame buffers, mode and counters

TEST_F(DisplayTest, AnImmediateFrameBufferIsScannedOutAtOnceALatchedOneAtTheNextVblank) {
    RunMain(R"(
.macro READ which
    la $a0, buf
    la $a1, buf + 4
    la $a2, buf + 8
    li $a3, \which
    CALL(sceDisplay.sceDisplayGetFrameBuf)
    la $t0, buf
    lw $a0, 0($t0)
    SYS(record)
    la $t0, buf
    lw $a0, 4($t0)
    SYS(record)
    la $t0, buf
    lw $a0, 8($t0)
    SYS(record)
    CALL(DisplayTest.scanouts)
    move $a0, $v0
    SYS(record)
.endm
main:
    READ 0
    li $a0, 0x04100000
    li $a1, 512
    li $a2, 1
    li $a3, 0
    CALL(sceDisplay.sceDisplaySetFrameBuf)
    READ 0
    li $a0, 0x04200000
    li $a1, 768
    li $a2, 2
    li $a3, 1
    CALL(sceDisplay.sceDisplaySetFrameBuf)
    READ 1
    READ 0
    CALL(sceDisplay.sceDisplayWaitVblankStart)
    READ 0
    READ 1
    li $a0, 0
    li $a1, 512
    li $a2, 1
    li $a3, 0
    CALL(sceDisplay.sceDisplaySetFrameBuf)
    READ 0
    SYS(done)
buf:
    .word 0, 0, 0
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{
                                    0x04000000, 480, 3, 0,  // start-up
                                    0x04100000, 512, 1, 1,  // immediate
                                    0x04200000, 768, 2, 1,  // latched, read as such
                                    0x04100000, 512, 1, 1,  // still the current one
                                    0x04200000, 768, 2, 2,  // taken at the vblank
                                    0x04200000, 768, 2, 2,  // nothing latched: the current one
                                    0, 0, 0, 3,             // display off
                                }));
    std::vector<GpuCall> scanouts;
    for (const GpuCall &c : gpu_.calls)
        if (c.operation == "SetScanoutBuffer")
            scanouts.push_back(c);
    EXPECT_EQ(scanouts, (std::vector<GpuCall>{{"SetScanoutBuffer", 0x04100000, 512, 1},
                                              {"SetScanoutBuffer", 0x04200000, 768, 2},
                                              {"SetScanoutBuffer", 0, 0, 0}}));
    EXPECT_TRUE(log_->Contains("disabling display"));

    const uint8_t *top = nullptr;
    int stride = -1, format = -1;
    EXPECT_TRUE(__DisplayQueryFrameBuffer(&top, &stride, &format, 1));
    EXPECT_EQ(top, GetPointer(0x04200000));
    EXPECT_EQ(stride, 768);
    EXPECT_EQ(format, 2);
}

TEST_F(DisplayTest, SetModeChecksSizeAndModeAndTellsTheGpuOnlyTheFirstTime) {
    RunMain(R"(
.macro SETMODE mode, width, height
    li $a0, \mode
    li $a1, \width
    li $a2, \height
    CALL(sceDisplay.sceDisplaySetMode)
    move $a0, $v0
    SYS(record)
.endm
main:
    CALL(sceDisplay.sceDisplayIsForeground)
    move $a0, $v0
    SYS(record)
    SETMODE 0, 484, 272
    SETMODE 0, 0, 272
    SETMODE 0, 480, 0
    SETMODE 0, -8, 272
    SETMODE 1, 480, 272
    SETMODE 0, 480, 272
    SETMODE 0, 320, 240
    CALL(sceDisplay.sceDisplayIsForeground)
    move $a0, $v0
    SYS(record)
    la $a0, buf
    la $a1, buf + 4
    la $a2, buf + 8
    CALL(sceDisplay.sceDisplayGetMode)
    la $t0, buf
    lw $a0, 0($t0)
    SYS(record)
    la $t0, buf
    lw $a0, 4($t0)
    SYS(record)
    la $t0, buf
    lw $a0, 8($t0)
    SYS(record)
    SYS(done)
buf:
    .word 0x11, 0x22, 0x33
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0x80000104, 0x80000104, 0x80000104, 0x80000104,
                                                        0x80000107, 0, 0, 1, 0, 320, 240}));
    EXPECT_EQ(CallCount("OnFirstDisplayMode"), 1);
}

TEST_F(DisplayTest, SmallRowsStoreAndReadTheirValues) {
    RunMain(R"(
main:
    CALL(sceDisplay.sceDisplayGetFramePerSec)
    mfc1 $a0, $f0
    SYS(record)
    la $a0, buf
    CALL(sceDisplay.sceDisplayGetBrightness)
    la $t0, buf
    lw $a0, 0($t0)
    SYS(record)
    li $a0, 40
    CALL(sceDisplay.sceDisplaySetBrightness)
    la $a0, buf
    CALL(sceDisplay.sceDisplayGetBrightness)
    la $t0, buf
    lw $a0, 0($t0)
    SYS(record)
    li $a0, 7
    CALL(sceDisplay.sceDisplaySetResumeMode)
    la $a0, buf
    CALL(sceDisplay.sceDisplayGetResumeMode)
    la $t0, buf
    lw $a0, 0($t0)
    SYS(record)
    li $a0, 1
    CALL(sceDisplay.sceDisplaySetHoldMode)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayIsVsync)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    CALL(sceDisplay.sceDisplayGetBrightness)
    move $a0, $v0
    SYS(record)
    SYS(done)
buf:
    .word 0
)");
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0x426FC29F, 100, 40, 7, 0, 0, 0}));
    EXPECT_TRUE(log_->Contains("UNIMPL sceDisplayIsVsync()"));
    EXPECT_TRUE(log_->Contains("sceDisplaySetHoldMode(00000001)"));
}

TEST_F(DisplayTest, LineCountersCountFromTheVblankStartAndTheAccumulatedOneCanBeSet) {
    const Timing t = OracleTimings().at(222);
    RunMain(R"(
main:
    li $a0, 2
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    CALL(sceDisplay.sceDisplayGetCurrentHcount)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetAccumulatedHcount)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(record)
    CALL(sceDisplay.sceDisplayGetCurrentHcount)
    move $a0, $v0
    SYS(record)
    li $a0, 100000
    CALL(sceDisplay.sceDisplayAdjustAccumulatedHcount)
    move $a0, $v0
    SYS(record)
    CALL(sceDisplay.sceDisplayGetAccumulatedHcount)
    move $a0, $v0
    SYS(record)
    li $a0, -1
    CALL(sceDisplay.sceDisplayAdjustAccumulatedHcount)
    move $a0, $v0
    SYS(record)
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 7u);
    EXPECT_EQ(Records()[0].value, 1u);
    EXPECT_EQ(Records()[1].value, 1u + 2 * 286);
    const uint64_t frameStart = static_cast<uint64_t>(t.afterVblank + t.frame);
    EXPECT_EQ(Records()[3].value, static_cast<uint32_t>((Records()[2].ticks - frameStart) / t.line + 1));
    EXPECT_GT(Records()[3].value, 17u);
    EXPECT_EQ(Records()[4].value, 0u);
    EXPECT_EQ(Records()[5].value, 100000u);
    EXPECT_EQ(Records()[6].value, 0x800001FEu);
    EXPECT_TRUE(log_->Contains("invalid value"));
}

struct ChargeCase {
    const char *call;
    int cycles;
};

// Each call stands between two records of the clock during a vblank; IsVblank charges nothing
// and gives the cost of the ops around the call.
TEST_F(DisplayTest, RowsChargeTheirCycles) {
    const std::vector<ChargeCase> cases = {
        {"sceDisplayIsVblank", 0},          {"sceDisplayWaitVblank", 1110},
        {"sceDisplayGetVcount", 150},       {"sceDisplayGetCurrentHcount", 275},
        {"sceDisplayGetAccumulatedHcount", 235}, {"sceDisplayWaitVblankCB", 1110},
        {"sceDisplaySetFrameBuf", 290},
    };
    std::string source = "main:\n    CALL(sceDisplay.sceDisplayWaitVblankStart)\n";
    for (const ChargeCase &c : cases)
        source += std::string("    li $a0, 0x04000000\n    li $a1, 512\n    li $a2, 3\n    li $a3, 0\n") +
                  "    SYS(record)\n    li $a0, 0x04000000\n    CALL(sceDisplay." + c.call + ")\n    SYS(record)\n";
    source += "    SYS(done)\n";
    RunMain(source);
    ASSERT_EQ(Records().size(), 2 * cases.size());
    const int64_t baseline = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].call);
        EXPECT_EQ(static_cast<int64_t>(Records()[2 * i + 1].ticks - Records()[2 * i].ticks) - baseline,
                  cases[i].cycles);
    }
}

// With a cap of 60 frames per second, 30 early buffer changes pass; the next one returns only
// when a whole frame has passed since the change before it.
TEST_F(DisplayTest, EarlyFrameBufferChangesBeyondThirtyAreDelayedToTheFrameCap) {
    const Timing t = OracleTimings().at(222);
    g_Config.iForceMaxEmulatedFPS = 60;
    RunMain(R"(
main:
    li $s0, 32
    li $s1, 0x0400
1:  xori $s1, $s1, 0x10
    sll $a0, $s1, 16
    li $a1, 512
    li $a2, 3
    li $a3, 0
    CALL(sceDisplay.sceDisplaySetFrameBuf)
    SYS(record)
    addiu $s0, $s0, -1
    bnez $s0, 1b
    nop
    SYS(done)
)");
    ASSERT_EQ(Records().size(), 32u);
    for (int i = 1; i < 30; i++)
        EXPECT_LT(Records()[i].ticks - Records()[i - 1].ticks, 1000u) << i;
    // The 31st (index 30) is delayed by what is left of the frame since the 30th.
    const int64_t delayed = static_cast<int64_t>(Records()[30].ticks - Records()[29].ticks);
    EXPECT_GE(delayed, t.frameCap60 - 1000);
    EXPECT_LT(delayed, t.frameCap60 + 1000);
    // That change was late, not early: the count went down again and the next one passes.
    EXPECT_LT(Records()[31].ticks - Records()[30].ticks, 1000u);
}

// Flips, pacing and skipping (the scheduler alone, no guest code)

TEST_F(DisplayTest, AVblankWithANewFrameFlipsPresentsAndStartsTheNextFrame) {
    gpu_.newFrame = true;
    gpu_.newFrameForDisplay = true;
    RunVblanks(1);
    EXPECT_EQ(gpuStats.flipCount, 1u);
    EXPECT_EQ(CallCount("PresentFrame"), 1);
    EXPECT_EQ(CallCount("StartFrame"), 1);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::FrameDone);

    // Until the host runs the core again nothing is presented, but the flips go on.
    RunVblanks(1);
    EXPECT_EQ(gpuStats.flipCount, 2u);
    EXPECT_EQ(CallCount("PresentFrame"), 1);
    CurrentCoreState = CoreRunState::Running;
    gpu_.newFrameForDisplay = false;
    RunVblanks(1);
    EXPECT_EQ(CallCount("PresentFrame"), 1);
    gpu_.newFrameForDisplay = true;
    RunVblanks(1);
    EXPECT_EQ(gpuStats.flipCount, 4u);
    EXPECT_EQ(CallCount("PresentFrame"), 2);
    EXPECT_EQ(CallCount("StartFrame"), 4);
    // The present follows the latched scan-out change of the same vblank.
    gpu_.calls.clear();
    CurrentCoreState = CoreRunState::Running;
    const char *const order[] = {"HasNewFrame", "HasNewFrameForDisplay", "PresentFrame", "StartFrame"};
    RunVblanks(1);
    ASSERT_EQ(gpu_.Operations(), std::vector<std::string>(std::begin(order), std::end(order)));
}

TEST_F(DisplayTest, WithoutDrawingOnlyBufferedRenderingFlipsAndOnlyEveryTenthVblank) {
    gpu_.newFrame = false;
    RunVblanks(25);
    EXPECT_EQ(gpuStats.flipCount, 0u);
    EXPECT_EQ(CallCount("StartFrame"), 0);

    // The vblanks count since the last flip whatever the mode was meanwhile.
    g_Config.iRenderingMode = 1;
    RunVblanks(1);
    EXPECT_EQ(gpuStats.flipCount, 1u);
    RunVblanks(9);
    EXPECT_EQ(gpuStats.flipCount, 1u);
    RunVblanks(1);
    EXPECT_EQ(gpuStats.flipCount, 2u);
}

struct PacingCase {
    const char *name;
    int vblanksPerFrame;  // the game draws at every n-th vblank
    bool unthrottle;
    int frameLimitMode;  // 1: the alternative rate
    int frameRate;       // the alternative rate in frames per second, 0 unlimited
    double speed;        // guest vblanks per 59.94 real ones; 0 for no pacing at all
};

// Real time follows guest time at 59.94 vblanks per second whatever the game's frame rate, or at
// the alternative rate when that is chosen; an unthrottled run never sleeps.
TEST_F(DisplayTest, PacingKeepsEveryVblankAFrameOfRealTime) {
    const double frame = 1001.0 / 60000.0;
    const std::vector<PacingCase> cases = {
        {"60 fps", 1, false, 0, 0, 1.0},         {"30 fps", 2, false, 0, 0, 1.0},
        {"20 fps", 3, false, 0, 0, 1.0},         {"unthrottled", 1, true, 0, 0, 0.0},
        {"alternative 30", 1, false, 1, 30, 0.5}, {"alternative 120", 1, false, 1, 120, 2.0},
        {"alternative unlimited", 1, false, 1, 0, 0.0},
        // The alternative rate applies only in its mode.
        {"rate without its mode", 1, false, 0, 30, 1.0},
    };
    for (const PacingCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CurrentEmulationParameters()->unthrottle = c.unthrottle;
        CurrentEmulationParameters()->frameLimitMode = c.frameLimitMode;
        g_Config.iFrameRate = c.frameRate;
        const double start = clock_.now;
        for (int v = 1; v <= 60; v++) {
            gpu_.newFrame = v % c.vblanksPerFrame == 0;
            RunVblanks(1);
            Step();  // its end, where the listener notes the real time
        }
        ASSERT_EQ(leaveRealTimes.size(), 60u);
        EXPECT_EQ(gpuStats.flipCount, 60u / c.vblanksPerFrame);
        if (c.speed == 0.0) {
            EXPECT_EQ(clock_.sleeps, 0);
            EXPECT_EQ(clock_.now, start);
            continue;
        }
        // From the first flip on, each flip comes its vblanks' frames of real time after the last
        // one, give or take the millisecond steps of the sleeps.
        const size_t n = static_cast<size_t>(c.vblanksPerFrame);
        const double perFlip = static_cast<double>(n) * frame / c.speed;
        for (size_t v = 2 * n - 1; v < 60; v += n)
            EXPECT_NEAR(leaveRealTimes[v] - leaveRealTimes[v - n], perFlip, 0.0021) << v;
        EXPECT_NEAR(leaveRealTimes[59] - leaveRealTimes[n - 1], static_cast<double>(60 / n - 1) * perFlip, 0.0021);
    }
}

struct SkipCase {
    const char *name;
    int frameSkip;
    bool autoSkip;
    bool unthrottle;
    bool skipUnthrottled;
    double readStep;  // real seconds each clock read takes: a slow host
    const char *pattern;  // per flip: S skipped, D drawn
};

TEST_F(DisplayTest, FramesAreSkippedAsTheSettingsSayNeverMoreInARowThanAllowed) {
    const std::vector<SkipCase> cases = {
        {"no skipping", 0, false, false, false, 0.0, "DDDDDDDDDDDDDDDDDD"},
        {"fixed 2", 2, false, false, false, 0.0, "SSDSSDSSDSSDSSDSSD"},
        {"fixed 1 on a slow host", 1, false, false, false, 0.03, "SDSDSDSDSDSDSDSDSD"},
        {"auto on a fast host", 3, true, false, false, 0.0, "DDDDDDDDDDDDDDDDDD"},
        // The first flip only sets the schedule; later ones are all late.
        {"auto on a slow host", 3, true, false, false, 0.03, "DSSSDSSSDSSSDSSSDS"},
        {"unthrottled", 0, false, true, true, 0.0, "SSSSSSSDSSSSSSSDSS"},
        {"unthrottled, fixed 2", 2, false, true, false, 0.0, "SSDSSDSSDSSDSSDSSD"},
        // Without the sleeps of the throttled pace the second flip is still on time.
        {"unthrottled, auto 9", 9, true, true, false, 0.03, "DDSSSSSSSSDSSSSSSS"},
    };
    for (const SkipCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        g_Config.iFrameSkip = c.frameSkip;
        g_Config.bAutoFrameSkip = c.autoSkip;
        g_Config.bFrameSkipUnthrottle = c.skipUnthrottled;
        CurrentEmulationParameters()->unthrottle = c.unthrottle;
        clock_.readStep = c.readStep;
        gpu_.newFrame = true;
        std::string pattern;
        for (size_t i = 0; c.pattern[i]; i++) {
            RunVblanks(1);
            pattern += FrameSkipped() ? 'S' : 'D';
        }
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_EQ(gpuStats.flipCount, pattern.size());
    }
}

TEST_F(DisplayTest, IdleVblanksSleepOnlyWhenThrottledWithSoundAndTimingSet) {
    // A game at 20 fps: the second vblank after a flip waits for its real time.
    struct IdleCase {
        const char *name;
        bool sound;
        bool unthrottle;
        bool sleeps;
    };
    for (const IdleCase &c : {IdleCase{"throttled", true, false, true}, IdleCase{"no sound", false, false, false},
                              IdleCase{"unthrottled", true, true, false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        g_Config.bEnable = c.sound;
        CurrentEmulationParameters()->unthrottle = c.unthrottle;
        for (int v = 1; v <= 3; v++) {
            gpu_.newFrame = v == 3;
            RunVblanks(1);
        }
        const int afterFlip = clock_.sleeps;
        gpu_.newFrame = false;
        RunVblanks(1);
        EXPECT_EQ(clock_.sleeps, afterFlip);  // one vblank since the flip: no wait
        const double before = clock_.now;
        RunVblanks(1);
        if (c.sleeps)
            EXPECT_NEAR(clock_.now - before, 2 * 0.016683334 - 0.001, 0.0011);
        else
            EXPECT_EQ(clock_.now, before);
    }
}

// Lag sync keeps real time up with guest time every millisecond while it is on and throttled.
TEST_F(DisplayTest, LagSyncHoldsGuestTimeToRealTimeWhileOnAndThrottled) {
    // Off at start-up: the clock does not move before the first vblank. Without sound no idle
    // vblank sleeps either, so lag sync alone moves the clock.
    g_Config.bEnable = false;
    clock_.readStep = 0.00001;
    while (CoreTiming::CurrentTicks() < static_cast<uint64_t>(CoreTiming::UsToCycles(10000)))
        Step();
    EXPECT_EQ(clock_.now, 100.0);

    // Turned on, it starts at the next flip.
    g_Config.bForceLagSync = true;
    gpu_.newFrame = true;
    RunVblanks(1);
    gpu_.newFrame = false;
    const double realStart = clock_.now;
    const uint64_t guestStart = CoreTiming::CurrentTicks();
    while (CoreTiming::CurrentTicks() < guestStart + static_cast<uint64_t>(CoreTiming::UsToCycles(20000)))
        Step();
    EXPECT_NEAR(clock_.now - realStart, 0.020, 0.0015);

    // Unthrottled, the next lag sync ends the chain.
    CurrentEmulationParameters()->unthrottle = true;
    const uint64_t guestThen = CoreTiming::CurrentTicks();
    while (CoreTiming::CurrentTicks() < guestThen + static_cast<uint64_t>(CoreTiming::UsToCycles(20000)))
        Step();
    const double realThen = clock_.now;
    CurrentEmulationParameters()->unthrottle = false;
    const uint64_t guestLater = CoreTiming::CurrentTicks();
    while (CoreTiming::CurrentTicks() < guestLater + static_cast<uint64_t>(CoreTiming::UsToCycles(10000)))
        Step();
    EXPECT_LT(clock_.now - realThen, 0.0015);
}

TEST_F(DisplayTest, FrameRateStatisticsSampleOncePerRealSecondWhenTheCounterIsShown) {
    gpu_.newFrame = true;
    RunVblanks(200);
    float recent = -1.0f, vps = -1.0f, fps = -1.0f;
    __DisplayRecentFps(&recent);
    __DisplayMeanFps(&vps, &fps);
    EXPECT_EQ(recent, 0.0f);
    EXPECT_EQ(vps, 0.0f);
    EXPECT_EQ(fps, 0.0f);

    TearDown();
    SetUp();
    g_Config.iShowFPSCounter = 1;
    clock_.now = 0.0;
    gpu_.newFrame = true;
    RunVblanks(200);  // 3.3 s of real time: the first flip starts the first second
    __DisplayRecentFps(&recent);
    __DisplayMeanFps(&vps, &fps);
    EXPECT_NEAR(recent, 59.94, 1.0);
    EXPECT_NEAR(vps, 59.94, 1.0);
    EXPECT_EQ(vps, fps);
}

// Save state

TEST_F(DisplayTest, SavedStateLoadsIntoAFreshModuleAndSavesTheSameBytes) {
    g_Config.iShowFPSCounter = 1;
    RunMain(R"(
main:
    la $a0, worker
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 0
    li $a1, 480
    li $a2, 272
    CALL(sceDisplay.sceDisplaySetMode)
    li $a0, 0x04100000
    li $a1, 512
    li $a2, 1
    li $a3, 1
    CALL(sceDisplay.sceDisplaySetFrameBuf)
    li $a0, 77
    CALL(sceDisplay.sceDisplayAdjustAccumulatedHcount)
    SYS(done)
worker:
    li $a0, 1000
    CALL(sceDisplay.sceDisplayWaitVblankStartMulti)
    jr $ra
    li $v0, 0
)");
    gpu_.newFrame = true;
    RunVblanks(70);  // flips with pacing, a statistics sample; the worker still waits

    auto save = [] {
        StateStream measure(StateStreamMode::Measure);
        __DisplaySerializeState(measure);
        std::vector<uint8_t> bytes(measure.Position());
        StateStream out(bytes.data(), bytes.size(), StateStreamMode::Save);
        __DisplaySerializeState(out);
        EXPECT_EQ(out.ErrorLevel(), 0);
        return bytes;
    };
    std::vector<uint8_t> first = save();
    const uint32_t vblanks = __DisplayVblankCounter();

    __DisplayTeardown();
    __DisplayStartup();
    EXPECT_EQ(__DisplayVblankCounter(), 0u);
    StateStream in(first.data(), first.size(), StateStreamMode::Load);
    __DisplaySerializeState(in);
    EXPECT_EQ(in.ErrorLevel(), 0);
    EXPECT_EQ(__DisplayVblankCounter(), vblanks);
    EXPECT_EQ(save(), first);

    // A cut stream fails without harm.
    std::vector<uint8_t> cut(first.begin(), first.begin() + static_cast<ptrdiff_t>(first.size() / 2));
    StateStream truncated(cut.data(), cut.size(), StateStreamMode::Load);
    __DisplaySerializeState(truncated);
    EXPECT_GE(truncated.ErrorLevel(), 2);
}

}  // namespace
