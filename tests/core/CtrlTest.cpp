// The controller as guest programs reach it: the idle ring after start-up, samples and the latch,
// buffered reads that block and are woken one at a time, peeks, the ring's overflow, invalid
// buffer slots, the sampling mode, cycle and timer, the idle-cancel thresholds and the module's
// saved state. The host's writer and the sampler are driven from guest code through test rows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/System.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"

namespace {

using kernel_test::Arg;
using kernel_test::Records;
using kernel_test::Return;

// (): one sample as at a vblank; returns the emulated microseconds it was stamped with. The
// result goes first: waking a reader may switch to its thread.
void WrapSample() {
    Return(static_cast<uint32_t>(CoreTiming::ElapsedMicros()));
    __CtrlSampleAndWake();
}
// (buttons): what the host's writer holds from now on.
void WrapHold() {
    __CtrlHostSetButtons(Arg(0));
    Return(0);
}
// (x, y, extra0, extra1)
void WrapAxes() {
    // Each argument is cut down to its low byte, so a guest word of 0x180 arrives as 0x80.
    __CtrlHostSetAxes(static_cast<uint8_t>(Arg(0)), static_cast<uint8_t>(Arg(1)), static_cast<uint8_t>(Arg(2)),
                      static_cast<uint8_t>(Arg(3)));
    Return(0);
}
// The forced state stays in force until a call with 0. The fixture's TearDown clears it too, so a
// program that stops early does not leave the next test inside an interrupt.
void WrapForceInInterrupt() {
    __InterruptsForceInInterrupt(Arg(0) != 0);
    Return(0);
}
// (): the buttons the dialogs would see, then the newly pressed ones (taken).
void WrapCurrentButtons() { Return(__CtrlCurrentButtons()); }
// Taking empties the collected presses, so a second call with no sample in between returns 0.
void WrapTakePressed() { Return(__CtrlTakePressedButtons()); }
// Guest code reaches these rows by name, as in CALL(CtrlTest.hold). The argument string holds one
// x for each argument its wrapper reads through Arg, so the two have to be changed together.
const HLETableEntry kCtrlTestRows[] = {
    {0x3000, WrapSample, "sample", 'x', "", 0, 0},
    {0x3001, WrapHold, "hold", 'x', "x", 0, 0},
    {0x3002, WrapAxes, "axes", 'x', "xxxx", 0, 0},
    {0x3003, WrapForceInInterrupt, "forceInInterrupt", 'x', "x", 0, 0},
    {0x3004, WrapCurrentButtons, "currentButtons", 'x', "", 0, 0},
    {0x3005, WrapTakePressed, "takePressed", 'x', "", 0, 0},
};

// SetUp fills 0x2000 bytes from here with 0xEE. A sample takes 16 bytes, so a full 64-slot buffer
// ends at offset 0x400, and a slot that no call wrote still reads 0xEEEEEEEE.
constexpr uint32_t kBuffer = 0x08A00000;
// Results other than sample buffers go here: latches, cycle, mode and thresholds. Only the first
// 0x100 bytes carry the 0xEE fill, so checks for an untouched word must stay below that offset.
constexpr uint32_t kWords = 0x08A10000;
// 16 KiB of scratchpad end here: the last two slots of a buffer just before it are valid.
constexpr uint32_t kScratchpadEnd = 0x00014000;

// Guest lines that call the row with the numeric arguments in a0 up and record its V0.
std::string Call(const std::string &function, const std::vector<uint32_t> &args = {}) {
    // Every use adds one value to Results(), in program order, which is what lets the tests below
    // compare whole result lists by position.
    std::string lines;
    for (size_t i = 0; i < args.size(); i++)
        lines += "    li $a" + std::to_string(i) + ", " + std::to_string(args[i]) + "\n";
    return lines + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}
// Unlike Call, this records nothing, so it can stand between recorded calls without shifting the
// positions in Results().
std::string Hold(uint32_t buttons) {
    return "    li $a0, " + std::to_string(buttons) + "\n    CALL(CtrlTest.hold)\n";
}
// The timestamp the row returns is dropped here. A test that needs it uses Call("CtrlTest.sample")
// instead, which records it.
std::string Sample() { return "    CALL(CtrlTest.sample)\n"; }

// Copies the sample out of guest memory, so the result does not change if the guest buffer is
// written later. The whole sample must lie in valid guest memory.
CtrlSample SampleAt(uint32_t address) {
    CtrlSample s;
    memcpy(&s, GetPointerRange(address, sizeof(s)), sizeof(s));
    return s;
}
CtrlButtonLatch LatchAt(uint32_t address) {
    CtrlButtonLatch l;
    memcpy(&l, GetPointerRange(address, sizeof(l)), sizeof(l));
    return l;
}

// Runs each test against a freshly started controller whose ring holds one unread idle sample. No
// vblanks arrive in this fixture, so samples come only from the sample row or from the sampling
// timer, and the tests can count them exactly.
class CtrlTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The guest programs delay threads, release waits and suspend dispatch through this
        // module, so its rows are needed beside the controller's own.
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_sceCtrl();
        RegisterModuleTable("CtrlTest", sizeof(kCtrlTestRows) / sizeof(kCtrlTestRows[0]), kCtrlTestRows);
        __CtrlStartup();
        // The fill differs from both zero and the idle axis value 0x80, so an untouched slot
        // cannot be mistaken for an idle sample.
        FillGuestMemory(kBuffer, 0xEE, 0x2000);
        FillGuestMemory(kWords, 0xEE, 0x100);
    }
    void TearDown() override {
        // The forced interrupt state lies outside the controller module and is cleared separately
        // from the module's own teardown.
        __InterruptsForceInInterrupt(false);
        __CtrlTeardown();
        // The vblank listener registered at start-up goes with the display's list.
        __DisplayTeardown();
        KernelTest::TearDown();
    }
    // The ending is appended after the last line of the source, so this form suits only programs
    // that are a single run of main. Programs with thread bodies after main place SYS(done)
    // themselves and call KernelTest::RunMain directly.
    void RunMain(const std::string &source) { KernelTest::RunMain(source + "    SYS(done)\n", 20000000); }
    // Gives the recorded values without the threads that recorded them. Where the thread matters,
    // a test uses Values(), whose pairs hold the thread first.
    static std::vector<uint32_t> Results() { return RecordedValues(); }
    static std::vector<uint32_t> ButtonsAt(uint32_t address, int count) {
        std::vector<uint32_t> out;
        for (int i = 0; i < count; i++)
            out.push_back(SampleAt(address + 16 * static_cast<uint32_t>(i)).buttons);
        return out;
    }
};

TEST_F(CtrlTest, BothTablesMatchTheirListingAndShareTheirFunctions) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("devices/ctrl_tables.txt");
    EXPECT_EQ(rowsSeen["sceCtrl"], 17);
    EXPECT_EQ(rowsSeen["sceCtrl_driver"], 17);
    const ModuleTableRecord *user = GetModuleRecord(FindModuleIndex("sceCtrl"));
    const ModuleTableRecord *driver = GetModuleRecord(FindModuleIndex("sceCtrl_driver"));
    ASSERT_TRUE(user && driver);
    // Equal table pointers mean that both module names lead to the very same rows, not merely to
    // equal ones.
    EXPECT_EQ(user->funcTable, driver->funcTable);
}

TEST_F(CtrlTest, AfterStartUpThePeekSeesSixtyFourIdleSamplesAndAReadGetsOne) {
    std::string source = "main:\n";
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer, 64});
    // This buffer lies 0x1000 further on, clear of the 0x400 bytes the peek has filled, so what
    // the read wrote can be told apart from what the peek wrote.
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer + 0x1000, 64});
    source += Call("sceCtrl.sceCtrlPeekLatch", {kWords});
    source += Call("sceCtrl.sceCtrlGetSamplingCycle", {kWords + 0x20});
    source += Call("sceCtrl.sceCtrlGetSamplingMode", {kWords + 0x24});
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {kWords + 0x28, kWords + 0x2C});
    RunMain(source);
    // The peek returns all 64 slots whether or not they were read before, while the read returns
    // just the one unread sample. The four zeros are the latch counter and the success results of
    // the three getters.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{64, 1, 0, 0, 0, 0}));
    for (uint32_t i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        const CtrlSample s = SampleAt(kBuffer + 16 * i);
        EXPECT_EQ(s.timestamp, 0u);
        EXPECT_EQ(s.buttons, 0u);
        EXPECT_EQ(s.axes[0], 0x80);
        EXPECT_EQ(s.axes[1], 0x80);
        EXPECT_EQ(s.axes[2], 0x80);
        EXPECT_EQ(s.axes[3], 0x80);
        EXPECT_EQ(s.reserved, 0u);
    }
    EXPECT_EQ(SampleAt(kBuffer + 0x1000).axes[0], 0x80);
    // Only the one slot was written.
    EXPECT_EQ(ReadGuestU32(kBuffer + 0x1010), 0xEEEEEEEEu);
    const CtrlButtonLatch latch = LatchAt(kWords);
    EXPECT_EQ(latch.make | latch.brk | latch.press, 0u);
    // Before the first sample the release word has all bits set while the other three are zero,
    // the state of a controller with nothing held.
    EXPECT_EQ(latch.release, 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(kWords + 0x20), 0u);
    EXPECT_EQ(ReadGuestU32(kWords + 0x24), 0u);
    // This is -1 seen as an unsigned word, the lowest threshold the setter accepts.
    EXPECT_EQ(ReadGuestU32(kWords + 0x28), 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(kWords + 0x2C), 0xFFFFFFFFu);
}

// One button held throughout (bit 0), one pressed and let go (bit 4), one pressed later (bit 5).
TEST_F(CtrlTest, TheLatchGathersEdgesAndLevelsUntilReadWhichClearsEveryWordAndTheCounter) {
    std::string source = "main:\n";
    // This first read clears the all-ones release word left by start-up. Otherwise those bits
    // would stay set through the gathering below and hide which buttons the samples really found
    // released.
    source += Call("sceCtrl.sceCtrlReadLatch", {kWords + 0x40});
    // The three samples see 0x11, 0x31 and 0x21. Bits 0 and 4 go down in the first, bit 5 in the
    // second, and bit 4 comes up in the third.
    source += Hold(0x11) + Sample() + Hold(0x31) + Sample() + Hold(0x21) + Sample();
    source += Call("CtrlTest.currentButtons");
    source += Call("CtrlTest.takePressed");
    source += Call("CtrlTest.takePressed");
    source += Call("sceCtrl.sceCtrlPeekLatch", {kWords});
    source += Call("sceCtrl.sceCtrlReadLatch", {kWords + 0x10});
    source += Call("sceCtrl.sceCtrlPeekLatch", {kWords + 0x20});
    // An invalid pointer gets nothing, the counter still comes back and is cleared.
    source += Hold(0) + Sample();
    source += Call("sceCtrl.sceCtrlReadLatch", {0});
    source += Call("sceCtrl.sceCtrlPeekLatch", {0});
    RunMain(source);
    // The current buttons are the last ones held, 0x21, while the taken presses still include bit
    // 4, which is up again by then: 0x31. Both the peek and the read report three samples, and the
    // peek after the read reports none.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x21, 0x31, 0, 3, 3, 0, 1, 0}));
    for (uint32_t at : {kWords, kWords + 0x10}) {
        const CtrlButtonLatch l = LatchAt(at);
        EXPECT_EQ(l.make, 0x31u);
        EXPECT_EQ(l.brk, 0x10u);
        EXPECT_EQ(l.press, 0x31u);
        // A bit is set here if its button was up in at least one sample. Only bit 0 was down in
        // all three, since 0x11 & 0x31 & 0x21 is 0x01, so only bit 0 is clear.
        EXPECT_EQ(l.release, 0xFFFFFFFEu);
    }
    const CtrlButtonLatch cleared = LatchAt(kWords + 0x20);
    EXPECT_EQ(cleared.make | cleared.brk | cleared.press | cleared.release, 0u);
}

TEST_F(CtrlTest, AReadGetsTheNewestUnreadSamplesAndAPeekLeavesThemUnread) {
    std::string source = "main:\n";
    for (uint32_t b : {1u, 2u, 3u})
        source += Hold(b) + Sample();
    // Four unread (the idle one and three); the peek takes none of them.
    source += Call("sceCtrl.sceCtrlPeekBufferNegative", {kBuffer, 2});
    // The read hands out the newest two, 2 and 3, and the older unread samples, the idle one and
    // 1, are given up with them. That is why the read of 64 further down finds only the sample
    // taken after this one.
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer + 0x100, 2});
    source += Hold(4) + Sample();
    source += Call("sceCtrl.sceCtrlReadBufferNegative", {kBuffer + 0x200, 64});
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{2, 2, 1}));
    // The negative calls store the complement of the buttons, so a held button reads as a clear
    // bit. Within a buffer the older sample comes first.
    EXPECT_EQ(ButtonsAt(kBuffer, 2), (std::vector<uint32_t>{~2u, ~3u}));
    EXPECT_EQ(ButtonsAt(kBuffer + 0x100, 2), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(ButtonsAt(kBuffer + 0x200, 1), (std::vector<uint32_t>{~4u}));
}

TEST_F(CtrlTest, SamplesAreStampedAndKeepTheirAxesOnlyInAnalogMode) {
    // The delay lets emulated time pass before a sample, so the first timestamp is not zero and
    // the second is later than the first.
    const std::string delay = "    li $a0, 1000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    std::string source = "main:\n    li $a0, 0x10\n    li $a1, 0x20\n    li $a2, 0x30\n    li $a3, 0x40\n"
                         "    CALL(CtrlTest.axes)\n" + delay;
    source += Call("CtrlTest.sample");
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer, 1});
    // The setter returns the mode it replaces: 0 and 0 for the first two calls, then 1 once analog
    // mode is on. Mode 2 is refused and leaves mode 1 in place, as the getter shows.
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {0});
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {1});
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {1});
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {2});
    source += Call("sceCtrl.sceCtrlGetSamplingMode", {kWords});
    source += delay + Call("CtrlTest.sample");
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer + 0x10, 1});
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {0});
    RunMain(source);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 10u);
    // Position 0 and position 7 hold the two sample times, which vary with the cycles spent, so
    // they are left out of this list and compared with the stored timestamps below.
    EXPECT_EQ(std::vector<uint32_t>(r.begin() + 1, r.begin() + 7),
              (std::vector<uint32_t>{1, 0, 0, 1, 0x80000107, 0}));
    EXPECT_EQ(r[8], 1u);
    EXPECT_EQ(r[9], 1u);
    EXPECT_EQ(ReadGuestU32(kWords), 1u);
    const CtrlSample digital = SampleAt(kBuffer);
    const CtrlSample analog = SampleAt(kBuffer + 0x10);
    EXPECT_NE(r[0], 0u);
    EXPECT_EQ(digital.timestamp, r[0]);
    EXPECT_EQ(analog.timestamp, r[7]);
    EXPECT_GT(analog.timestamp, digital.timestamp);
    // The host had already moved the axes when this sample was taken. In digital mode the sample
    // still holds the centre value 0x80 on all four.
    EXPECT_EQ((std::vector<int>{digital.axes[0], digital.axes[1], digital.axes[2], digital.axes[3]}),
              (std::vector<int>{0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ((std::vector<int>{analog.axes[0], analog.axes[1], analog.axes[2], analog.axes[3]}),
              (std::vector<int>{0x10, 0x20, 0x30, 0x40}));
}

// With 63 unread the next sample drops the oldest: 70 samples leave 63, the last 64 are in the
// ring, and the slot the next sample goes to holds the oldest of them.
TEST_F(CtrlTest, TheRingKeepsSixtyThreeUnreadSamplesAndDropsTheOldest) {
    // The loop counter doubles as the button value, so each sample carries its own number from 0
    // to 69. The nop fills the branch delay slot.
    std::string source = "main:\n    li $s0, 0\nloop:\n    move $a0, $s0\n    CALL(CtrlTest.hold)\n" + Sample() +
                         "    addiu $s0, $s0, 1\n    li $t0, 70\n    bne $s0, $t0, loop\n    nop\n";
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer, 64});
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer + 0x400, 64});
    source += Call("sceCtrl.sceCtrlPeekLatch", {0});
    RunMain(source);
    // The latch counter goes on counting past the ring's capacity, so it reports all 70 samples
    // although only 63 can still be read.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{64, 63, 70}));
    std::vector<uint32_t> newest64, newest63;
    // The newest 64 of the numbers 0 to 69 are 6 to 69. The read gives one fewer and so begins at
    // 7.
    for (uint32_t b = 6; b < 70; b++)
        newest64.push_back(b);
    newest63.assign(newest64.begin() + 1, newest64.end());
    EXPECT_EQ(ButtonsAt(kBuffer, 64), newest64);
    EXPECT_EQ(ButtonsAt(kBuffer + 0x400, 63), newest63);
}

// Slots that are not guest memory as a whole are skipped: they neither count nor use up a sample.
TEST_F(CtrlTest, InvalidBufferSlotsAreSkippedWithoutUsingUpSamples) {
    // The fields peeked, read and rest are the results of the three calls; firstRead and firstRest
    // are the buttons in the first slot of the tested buffer and of the follow-up buffer.
    const struct {
        uint32_t buffer;
        uint32_t count;
        uint32_t peeked, read, rest;
        uint32_t firstRead, firstRest;
    } cases[] = {
        {kScratchpadEnd - 0x20, 4, 2, 2, 2, 0, 2},  // two slots inside, two beyond
        {kScratchpadEnd - 0x18, 2, 1, 1, 1, 2, 3},  // the second slot straddles the end
        {kScratchpadEnd - 0x10, 3, 1, 1, 2, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.buffer);
        // A fresh fixture for each case brings back the one unread idle sample and the 0xEE fill.
        // Without it, a case would start with the samples and the ring position of the one before.
        TearDown();
        SetUp();
        std::string source = "main:\n";
        for (uint32_t b : {1u, 2u, 3u})
            source += Hold(b) + Sample();
        source += Call("sceCtrl.sceCtrlPeekBufferPositive", {c.buffer, c.count});
        source += Call("sceCtrl.sceCtrlReadBufferPositive", {c.buffer, c.count});
        // What the skipped slots left unread.
        source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer, 4});
        RunMain(source);
        EXPECT_EQ(Results(), (std::vector<uint32_t>{c.peeked, c.read, c.rest}));
        // With four slots asked for, the samples are 0, 1, 2 and 3; the two valid slots take 0 and
        // 1, so the follow-up read starts at 2. With two slots asked for, the newest are 2 and 3;
        // the valid slot takes 2 and leaves 3.
        EXPECT_EQ(SampleAt(c.buffer).buttons, c.firstRead);
        EXPECT_EQ(SampleAt(kBuffer).buttons, c.firstRest);
    }
}

TEST_F(CtrlTest, BufferCallsRefuseLargeCountsDisabledDispatchAndInterruptsInThatOrder) {
    std::string source = "main:\n";
    for (const char *call : {"ReadBufferPositive", "ReadBufferNegative", "PeekBufferPositive", "PeekBufferNegative"}) {
        const std::string name = std::string("sceCtrl.sceCtrl") + call;
        source += Call(name, {kBuffer, 65});
        // The count is taken as unsigned, so this is a huge count and is refused like 65, not
        // treated as -1.
        source += Call(name, {kBuffer, 0xFFFFFFFF});
    }
    source += Call("CtrlTest.forceInInterrupt", {1});
    // The count is wrong and the interrupt state is forced at the same time. The count error comes
    // back, so the count is checked first.
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer, 65});
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer, 1});
    // A peek does not wait for a sample, so it is served even in the interrupt state that refuses
    // the read just before it.
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer, 1});
    source += Call("CtrlTest.forceInInterrupt", {0});
    // The result is kept in s0 because the recorded call in between overwrites v0, and the resume
    // call needs it as its argument.
    source += "    CALL(ThreadManForUser.sceKernelSuspendDispatchThread)\n    move $s0, $v0\n";
    source += Call("sceCtrl.sceCtrlReadBufferNegative", {kBuffer, 1});
    source += "    move $a0, $s0\n    CALL(ThreadManForUser.sceKernelResumeDispatchThread)\n";
    // This succeeds without blocking because none of the refused reads used up the idle sample
    // from start-up.
    source += Call("sceCtrl.sceCtrlReadBufferNegative", {kBuffer, 1});
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x80000104, 0x80000104, 0x80000104, 0x80000104, 0x80000104,
                                                0x80000104, 0x80000104, 0x80000104, 0, 0x80000104, 0x80020064, 1,
                                                0, 0x800201A7, 1}));
}

// Both forms cost the same fixed cycles whatever they return.
TEST_F(CtrlTest, BufferCallsCostThreeHundredThirtyCycles) {
    std::string source = "main:\n";
    // The first list succeeds and the second has a count too large, so each buffer call is timed
    // both on success and on refusal. The read that succeeds finds the idle sample and does not
    // block, which would spoil the timing.
    const std::vector<std::vector<uint32_t>> calls = {{kBuffer, 1}, {kBuffer, 65}};
    for (const std::string call : {"sceCtrl.sceCtrlPeekBufferPositive", "sceCtrl.sceCtrlReadBufferPositive",
                                   "sceCtrl.sceCtrlGetSamplingMode"})
        for (const auto &args : calls)
            source += "    li $a0, 0\n    SYS(record)\n" + Call(call, args);
    RunMain(source);
    ASSERT_EQ(Records().size(), 12u);
    // The records come in pairs, one just before the arguments are loaded and one after the call.
    // The gap therefore includes the loads and the call itself, not only the cycles charged by the
    // function.
    auto cost = [](size_t i) { return static_cast<int64_t>(Records()[2 * i + 1].ticks - Records()[2 * i].ticks); };
    // The mode getter serves as the baseline. It goes through the same guest instructions with the
    // same arguments, so subtracting it leaves only the extra charge of the buffer calls.
    const int64_t plain = cost(4);
    EXPECT_EQ(cost(5), plain);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(cost(i), plain + 330) << i;
}

// Two readers block in arrival order; a third left its wait before the sample and is passed over.
// Each sample wakes exactly one reader with one sample; its result is the count.
TEST_F(CtrlTest, EachSampleWakesOneBlockedReaderInArrivalOrder) {
    // Main first reads the idle sample, so nothing is left unread and the three readers have to
    // block. The delay lets all of them reach their waits, in the order positive, released,
    // negative, before the middle one is released.
    std::string source = R"(
main:
    li $a0, 0x08A00800
    li $a1, 1
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    la $a0, positive
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s1, $v0
    la $a0, released
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s2, $v0
    la $a0, negative
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    move $a0, $s2
    CALL(ThreadManForUser.sceKernelReleaseWaitThread)
    li $a0, 0x100
    SYS(record)
)";
    source += Hold(0x1234) + Sample();
    // The numbers 0x100 to 0x400 are markers from main. A woken reader records its result before
    // main reaches the next marker, so the marker positions show which step woke which reader.
    source += "    li $a0, 0x200\n    SYS(record)\n";
    source += Hold(0x5678) + Sample();
    // Both waiting readers have been served by now, so this sample wakes nobody and the markers
    // 0x300 and 0x400 come out next to each other.
    source += "    li $a0, 0x300\n    SYS(record)\n" + Sample();
    source += R"(
    li $a0, 0x400
    SYS(record)
    SYS(done)
positive:
    li $a0, 0x08A00000
    li $a1, 8
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
released:
    li $a0, 0x08A00100
    li $a1, 8
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
negative:
    li $a0, 0x08A00200
    li $a1, 8
    CALL(sceCtrl.sceCtrlReadBufferNegative)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
)";
    KernelTest::RunMain(source, 20000000);
    // The thread of each value is needed here, because both woken readers record the same count of
    // 1 and only the thread tells them apart.
    const std::vector<std::pair<SceUID, uint32_t>> v = Values();
    ASSERT_EQ(v.size(), 7u);
    const SceUID releasedThread = v[0].first;
    EXPECT_EQ(v[0].second, 0x800201AAu);  // the released reader
    EXPECT_EQ(v[1].second, 0x100u);
    EXPECT_EQ(v[2].second, 1u);  // the positive reader
    EXPECT_EQ(v[3].second, 0x200u);
    EXPECT_EQ(v[4].second, 1u);  // the negative reader
    EXPECT_NE(v[2].first, v[4].first);
    EXPECT_NE(v[2].first, releasedThread);
    EXPECT_EQ(v[5].second, 0x300u);
    EXPECT_EQ(v[6].second, 0x400u);
    EXPECT_EQ(SampleAt(kBuffer).buttons, 0x1234u);
    // The reader asked for eight samples but was woken with one, so its second slot keeps the
    // fill.
    EXPECT_EQ(ReadGuestU32(kBuffer + 0x10), 0xEEEEEEEEu);
    // The released reader came back with an error and no sample, so its buffer stays untouched.
    EXPECT_EQ(ReadGuestU32(kBuffer + 0x100), 0xEEEEEEEEu);
    EXPECT_EQ(SampleAt(kBuffer + 0x200).buttons, ~0x5678u);
}

TEST_F(CtrlTest, ABlockedReaderWithABadBufferIsWokenWithNothingRead) {
    // Main uses up the idle sample so that the reader has to wait. The reader passes address 0,
    // which does not stop it from blocking; the buffer only matters when a sample is to be copied.
    std::string source = R"(
main:
    li $a0, 0x08A00000
    li $a1, 1
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    la $a0, reader
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
)";
    source += Hold(7) + Sample();
    source += "    li $a0, 0x100\n    SYS(record)\n";
    // Main reads after the reader has been woken with a count of 0. Getting one sample here, with
    // buttons 7, shows that it was still unread.
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer + 0x10, 1});
    source += R"(
    SYS(done)
reader:
    li $a0, 0
    li $a1, 1
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
)";
    KernelTest::RunMain(source, 20000000);
    // The sample was not used up by the failed copy.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x100, 1}));
    EXPECT_EQ(SampleAt(kBuffer + 0x10).buttons, 7u);
}

TEST_F(CtrlTest, SamplingCycleAcceptsVblankOrFiveThousandFiveHundredFiftyFiveToTwentyThousand) {
    // The setter returns the cycle it replaces, and a refused value changes nothing. So 20000
    // returns the 5555 set before it, and the first 0 returns 20000 although two refused calls lie
    // between them.
    const struct {
        uint32_t us;
        uint32_t result;
    } cases[] = {{5554, 0x800001FE}, {1, 0x800001FE}, {5555, 0},     {20000, 5555},
                 {20001, 0x800001FE}, {0xFFFFFFFF, 0x800001FE}, {0, 20000}, {0, 0}};
    std::string source = "main:\n";
    for (const auto &c : cases)
        source += Call("sceCtrl.sceCtrlSetSamplingCycle", {c.us});
    source += Call("sceCtrl.sceCtrlGetSamplingCycle", {kWords});
    // A null pointer is accepted: the call still returns 0 and there is just no word to write.
    source += Call("sceCtrl.sceCtrlGetSamplingCycle", {0});
    RunMain(source);
    std::vector<uint32_t> expected;
    for (const auto &c : cases)
        expected.push_back(c.result);
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(ReadGuestU32(kWords), 0u);
    EXPECT_TRUE(log_->Contains("SCE_KERNEL_ERROR_INVALID_VALUE=sceCtrlSetSamplingCycle(5554)"));
    EXPECT_TRUE(log_->Contains("SCE_KERNEL_ERROR_INVALID_VALUE=sceCtrlSetSamplingCycle(4294967295)"));
}

// The timer samples every cycle from the call on, each reader wakes on a tick, a new cycle
// replaces the old timer and cycle 0 stops it.
TEST_F(CtrlTest, TheSamplingTimerWakesReadersEveryCycleUntilSetBackToVblank) {
    std::string source = "main:\n";
    // Uses up the idle sample, so each of the three reads below has to wait for a tick of the
    // timer.
    source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer, 1});
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {6000});
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {10000});
    for (uint32_t i = 1; i <= 3; i++)
        source += Call("sceCtrl.sceCtrlReadBufferPositive", {kBuffer + 0x10 * i, 1});
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {0});
    source += Call("sceCtrl.sceCtrlPeekLatch", {0});
    source += "    li $a0, 50000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    source += Call("sceCtrl.sceCtrlPeekLatch", {0});
    RunMain(source);
    // The latch counter stands at 3 after three ticks of the 10000 cycle, so the replaced 6000
    // timer added no samples. It is still 3 after another 50 ms, so cycle 0 stopped the timer.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{1, 0, 6000, 1, 1, 1, 10000, 3, 3}));
    // Record 2 belongs to the call that set the cycle to 10000, and records 3 to 5 to the three
    // reads. Each read should return just after tick i, counted from that call.
    const uint64_t start = Records()[2].ticks;
    for (uint32_t i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        const int64_t woke = static_cast<int64_t>(Records()[2 + i].ticks - start);
        EXPECT_GE(woke, 10000 * kCyclesPerUs * i);
        // The extra 2000 cycles leave room for the guest instructions and the cost of the calls
        // between a tick and the record.
        EXPECT_LT(woke, 10000 * kCyclesPerUs * i + 2000);
        const uint32_t stamp = SampleAt(kBuffer + 0x10 * i).timestamp;
        // Timestamps are compared with the first one, so the expected distances are 0, 10000 and
        // 20000 microseconds whatever time the timer started.
        EXPECT_NEAR(static_cast<double>(stamp - SampleAt(kBuffer + 0x10).timestamp), 10000.0 * (i - 1), 5.0);
    }
}

TEST_F(CtrlTest, IdleCancelThresholdsRangeFromMinusOneTo128) {
    std::string source = "main:\n";
    // Both values have to lie between -1 and 128. The refused pairs each have one value just
    // outside, at either end and in either position, so a check missing on one side or on one
    // argument would show.
    const struct {
        int reset, back;
        uint32_t result;
    } cases[] = {{-2, 0, 0x800001FE}, {0, 129, 0x800001FE}, {129, -1, 0x800001FE}, {0, -2, 0x800001FE},
                 {128, -1, 0},       {-1, 128, 0},         {5, 7, 0}};
    for (const auto &c : cases)
        source += Call("sceCtrl.sceCtrlSetIdleCancelThreshold",
                       {static_cast<uint32_t>(c.reset), static_cast<uint32_t>(c.back)});
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {kWords, kWords + 4});
    // Address 0 means that the caller does not want that value. The call succeeds and still writes
    // the other one.
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {0, kWords + 8});
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {kWords + 12, 0});
    // One bad pointer refuses the call and leaves the good one unwritten.
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {kWords + 16, 4});
    // This word starts two bytes before the end of the scratchpad and so is not wholly in guest
    // memory. It is refused like the unmapped address 4.
    source += Call("sceCtrl.sceCtrlGetIdleCancelThreshold", {kScratchpadEnd - 2, kWords + 20});
    RunMain(source);
    std::vector<uint32_t> expected;
    for (const auto &c : cases)
        expected.push_back(c.result);
    expected.insert(expected.end(), {0, 0, 0, 0x80000023, 0x80000023});
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(ReadGuestU32(kWords), 5u);
    EXPECT_EQ(ReadGuestU32(kWords + 4), 7u);
    EXPECT_EQ(ReadGuestU32(kWords + 8), 7u);
    EXPECT_EQ(ReadGuestU32(kWords + 12), 5u);
    EXPECT_EQ(ReadGuestU32(kWords + 16), 0xEEEEEEEEu);
    EXPECT_EQ(ReadGuestU32(kWords + 20), 0xEEEEEEEEu);
}

using Bytes = std::vector<uint8_t>;

// The first pass only measures, and its final position gives the buffer size for the second. The
// module must not change between the two passes, or the size would no longer fit what is saved.
Bytes SaveCtrl() {
    StateStream measure(StateStreamMode::Measure);
    __CtrlSerializeState(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    __CtrlSerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

TEST_F(CtrlTest, SavedStateLoadsIntoAFreshModuleAndSavesTheSame) {
    // Analog mode, thresholds, a timer cycle, samples with a latch, and a blocked reader.
    std::string source = "main:\n";
    source += Call("sceCtrl.sceCtrlSetSamplingMode", {1});
    source += Call("sceCtrl.sceCtrlSetIdleCancelThreshold", {3, 4});
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {8000});
    source += "    li $a0, 0x11\n    li $a1, 0x22\n    li $a2, 0x33\n    li $a3, 0x44\n    CALL(CtrlTest.axes)\n";
    // The second hold comes after the sample, so the host's buttons, 0x8000, differ from the
    // sampled ones, 0x40. The two can then be checked separately after loading. The program ends
    // well before the first 8000-microsecond tick, which would have sampled 0x8000.
    source += Hold(0x40) + Sample() + Hold(0x8000);
    source += R"(
    la $a0, reader
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
reader:
    li $a0, 0x08A00000
    li $a1, 64
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    li $a0, 0x08A00000
    CALL(sceCtrl.sceCtrlReadBufferPositive)
    li $a0, 0
    SYS(exit)
)";
    KernelTest::RunMain(source, 20000000);
    const Bytes saved = SaveCtrl();

    // Starting again wipes the state the program built up, so what is found afterwards must have
    // come from the load.
    __CtrlStartup();
    // Loading works on a copy, so the saved bytes stay as they were for the comparison below.
    Bytes loadBuffer = saved;
    StateStream load(loadBuffer.data(), loadBuffer.size(), StateStreamMode::Load);
    __CtrlSerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    // The load must end exactly at the last saved byte; a difference would mean that saving and
    // loading disagree on the layout.
    EXPECT_EQ(load.Position(), saved.size());
    // Saving again compares the whole state at once, including parts that no call here reads
    // directly. It has to come before the presses are taken below, since taking them changes the
    // state.
    EXPECT_EQ(SaveCtrl(), saved);
    EXPECT_EQ(__CtrlCurrentButtons(), 0x8000u);
    EXPECT_EQ(__CtrlTakePressedButtons(), 0x40u);
}

}  // namespace

namespace {

// Real time that passes only when the display sleeps: pacing never waits for real.
class StillClock : public DisplayClock {
public:
    // Each reading also moves the clock on by 0.1 ms, so code that polls the time until a deadline
    // gets there even without sleeping.
    double Now() override { return now += 0.0001; }
    void SleepMs(int milliseconds) override { now += milliseconds * 0.001; }
    double now = 100.0;
};

// The display runs its vblanks, whose listener samples while the cycle is 0.
class CtrlVblankTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        // The copies are made before the first setting is changed, so TearDown can put back what
        // was there before this fixture.
        saved_ = g_Config;
        savedParams_ = *CurrentEmulationParameters();
        // Frame limiting, frame skipping and the FPS display are set to fixed values, so the
        // vblank tests do not depend on how the global configuration happens to be set.
        g_Config.bForceLagSync = false;
        g_Config.iForceMaxEmulatedFPS = 0;
        g_Config.iFrameRate = 0;
        g_Config.iFrameSkip = 0;
        g_Config.bAutoFrameSkip = false;
        g_Config.bFrameSkipUnthrottle = false;
        g_Config.iShowFPSCounter = 0;
        CurrentEmulationParameters()->unthrottle = false;
        CurrentEmulationParameters()->frameLimitMode = 0;
        __DisplaySetClock(&clock_);
        // The fixture's controller listener goes; the display's own start-up keeps its list.
        __DisplayTeardown();
        // If the listener from the base fixture were still on the list, the controller start-up
        // below would add a second one and each vblank would sample twice.
        __DisplayStartup();
        // As in the kernel: the display first, then the controller with its listener.
        __CtrlStartup();
    }
    void TearDown() override {
        // Rapid fire would mask buttons in later tests, so it is switched off even after tests
        // that did not use it.
        __CtrlHostSetRapidFire(false);
        // The display holds a pointer to a member of this fixture, so it has to let go before the
        // fixture is destroyed.
        __DisplaySetClock(nullptr);
        // Only the seven settings changed in SetUp are put back, one by one. A setting added there
        // needs a line here as well.
        g_Config.bForceLagSync = saved_.bForceLagSync;
        g_Config.iForceMaxEmulatedFPS = saved_.iForceMaxEmulatedFPS;
        g_Config.iFrameRate = saved_.iFrameRate;
        g_Config.iFrameSkip = saved_.iFrameSkip;
        g_Config.bAutoFrameSkip = saved_.bAutoFrameSkip;
        g_Config.bFrameSkipUnthrottle = saved_.bFrameSkipUnthrottle;
        g_Config.iShowFPSCounter = saved_.iShowFPSCounter;
        *CurrentEmulationParameters() = savedParams_;
        CtrlTest::TearDown();
    }

    StillClock clock_;
    gpu_test::RecordingGpu gpu_;
    Config saved_;
    EmulationParameters savedParams_;
};

// Every vblank samples; with rapid fire on, vblanks 0-4 of every ten keep only the direction pad.
TEST_F(CtrlVblankTest, EveryVblankSamplesAndRapidFireMasksFiveOfEveryTen) {
    __CtrlHostSetRapidFire(true);
    std::string source = "main:\n" + Hold(0xFFFF);
    // This covers at least 20 vblanks at about 16.7 ms each, enough to fill all the peeked slots
    // with vblank samples and to span two full rounds of ten.
    source += "    li $a0, 400000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    source += Call("sceCtrl.sceCtrlPeekBufferPositive", {kBuffer, 20});
    source += Call("sceCtrl.sceCtrlPeekLatch", {0});
    RunMain(source);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], 20u);
    const uint32_t vblanks = r[1];
    ASSERT_GE(vblanks, 20u);
    for (uint32_t k = 0; k < 20; k++) {
        // The latch counter gives the number of the newest vblank, which is in the last slot, 19.
        // With 23 vblanks, slot 0 holds number 4, the last masked one of its ten, and slot 1 holds
        // number 5, which keeps all buttons.
        const uint32_t v = vblanks - 19 + k;
        SCOPED_TRACE(v);
        const CtrlSample s = SampleAt(kBuffer + 16 * k);
        EXPECT_EQ(s.buttons, v % 10 < 5 ? 0xF0u : 0xFFFFu);
        if (k > 0) {
            const uint32_t apart = s.timestamp - SampleAt(kBuffer + 16 * (k - 1)).timestamp;
            // The vblank period lies between these two values, and timestamps are whole
            // microseconds, so neighbouring samples are sometimes one microsecond further apart.
            EXPECT_GE(apart, 16683u);
            EXPECT_LE(apart, 16684u);
        }
    }
}

// The timer takes over from the vblanks and hands them back when the cycle returns to 0.
TEST_F(CtrlVblankTest, ATimerCycleReplacesVblankSamplingUntilSetBackToZero) {
    std::string source = "main:\n";
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {20000});
    // Clears the latch counter, so the next read counts only the samples taken during the delay.
    // The null pointer leaves out the latch words; the counter is returned all the same.
    source += Call("sceCtrl.sceCtrlReadLatch", {0});
    source += "    li $a0, 210000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    source += Call("sceCtrl.sceCtrlReadLatch", {0});
    source += Call("sceCtrl.sceCtrlSetSamplingCycle", {0});
    source += "    li $a0, 210000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    source += Call("sceCtrl.sceCtrlReadLatch", {0});
    RunMain(source);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 5u);
    // At 20 ms a tick, 210 ms hold ten ticks with half a cycle to spare at the end, so small call
    // costs cannot change the count. Vblank samples on top would have made it more than twenty.
    EXPECT_EQ(r[2], 10u);
    EXPECT_EQ(r[3], 20000u);
    // 210 ms hold 12 or 13 vblanks.
    EXPECT_GE(r[4], 12u);
    EXPECT_LE(r[4], 13u);
}

}  // namespace
