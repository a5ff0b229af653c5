// The power module as guest programs reach it: power callbacks in their slots, notified and run;
// the clocks with their limits, the user's lock on them and the scheduler's rate; the battery
// picture; the volatile memory lock with waiting threads; the module's saved state.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLETables.h"
#include "PowerUmdTestSupport.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::Records;
using power_umd_test::CallAndRecord;
using power_umd_test::PowerUmdTest;

// Tests here build a guest program as assembly text, run it with RunMain and compare the recorded
// values with an expected list. Guest code puts a value in $a0 and calls SYS(record), and
// CallAndRecord adds a call followed by a record of its result, so expected values must stand in
// execution order, not source order, once callbacks or threads take part. Some tests also call
// __PowerStartup after changing g_Config, look at the scheduler through CoreTiming, or check
// messages in log_. Timing checks subtract the ticks stored with neighbouring records.
class PowerTest : public PowerUmdTest {};

// Copies the bit pattern instead of converting the number, because the guest records float results
// with mfc1, which moves the raw register contents. 222.0f therefore becomes 0x435E0000, not 222.
uint32_t FloatBits(float value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// $s0 holds the callback's id for the whole program, since $a0 to $a3 and $v0 are overwritten by
// the calls that follow.
TEST_F(PowerTest, CallbacksTakeTheirSlotsAndRunWithTheRegistrationArgument) {
    std::string source = R"(
main:
    la $a0, name
    la $a1, callback
    li $a2, 0x77
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
)";
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-1", "$s0"});  // lowest free slot: 0
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-1", "$s0"});  // then 1
    // Naming an occupied slot gives 0x80000020 and leaves its callback in place: slot 1 can still
    // be unregistered successfully further down.
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"1", "$s0"});   // taken
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"5", "$s0"});
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"15", "$s0"});
    // Slot numbers fall into three groups. 0 to 15 are usable, 16 and 31 give 0x80000023, and 32
    // and -2 give 0x80000102. The value -1 is special to registration and asks for a free slot.
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"16", "$s0"});
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"31", "$s0"});
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"32", "$s0"});
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-2", "$s0"});
    // The slot is free and valid here, so the result 0x80000100 comes from the callback id 0
    // alone.
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"3", "0"});
    // The callback was notified on every registration and runs once, with the last argument.
    source += CallAndRecord("ThreadManForUser.sceKernelCheckCallback");
    // The second call finds the slot already empty and gets 0x80000025, which is distinct from the
    // two results for slot numbers out of range.
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"1"});
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"1"});
    source += CallAndRecord("scePower.scePowerUnregitserCallback", {"5"});
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"16"});
    // Unregistering has no "pick one for me" form, so -1 counts as a bad slot number here and
    // gives 0x80000102, the same as 32.
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"-1"});
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"32"});
    // The freed slot 1 is the lowest free one again.
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-1", "$s0"});
    // SYS(done) has to end main before execution falls into the callback. The callback stores $a2,
    // $a0 and $ra on the stack first because SYS(record) takes its value in $a0. It records $a1,
    // then $a0, then $a2, which fixes the order of the three values in the expected list. The li
    // after jr $ra sits in the branch delay slot and still runs, so the callback returns 0.
    source += R"(
    SYS(done)
callback:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    sw $a2, 4($sp)
    sw $a0, 8($sp)
    move $a0, $a1
    SYS(record)
    lw $a0, 8($sp)
    SYS(record)
    lw $a0, 4($sp)
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
name:
    .asciz "power"
)";
    RunMain(source);
    // The count of 4 comes from the successful registrations in slots 0, 1, 5 and 15; the refused
    // ones notify nothing. The callback runs inside sceKernelCheckCallback, so its three values
    // come before that call's own result of 1.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 1, 0x80000020, 0, 0, 0x80000023, 0x80000023, 0x80000102,
                                                0x80000102, 0x80000100,
                                                // the callback: notify argument, count, common argument
                                                0x10E4, 4, 0x77, 1,
                                                0, 0x80000025, 0, 0x80000023, 0x80000102, 0x80000102, 1}));
}

// The loop registers the same callback sixteen times without recording, which fills slots 0 to 15.
// The nop fills the delay slot of bnez.
TEST_F(PowerTest, ASeventeenthCallbackFindsNoFreeSlot) {
    std::string source = R"(
main:
    la $a0, name
    la $a1, callback
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
    li $s1, 16
loop:
    li $a0, -1
    move $a1, $s0
    CALL(scePower.scePowerRegisterCallback)
    addiu $s1, $s1, -1
    bnez $s1, loop
    nop
)";
    // With every slot taken, -1 gives 0x80000022. After slot 15 is released the same request
    // succeeds and returns 15, so the failure came from the full table and not from the callback.
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-1", "$s0"});
    source += CallAndRecord("scePower.scePowerUnregisterCallback", {"15"});
    source += CallAndRecord("scePower.scePowerRegisterCallback", {"-1", "$s0"});
    source += R"(
    SYS(done)
callback:
    jr $ra
    li $v0, 0
name:
    .asciz "power"
)";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x80000022, 0, 15}));
}

TEST_F(PowerTest, TheBatteryIsFullAndThePowerOnline) {
    // Set before the guest runs, because the value 1 expected from the IsPSPNonFat row goes with
    // this model setting.
    g_Config.iPSPModel = 1;
    const std::vector<std::pair<const char *, uint32_t>> rows = {
        {"scePowerTick", 0},
        {"scePowerIsPowerOnline", 1},
        {"scePowerIsBatteryExist", 1},
        {"scePowerIsBatteryCharging", 0},
        {"scePowerGetBatteryChargingStatus", 0},
        {"scePowerIsLowBattery", 0},
        {"scePowerGetBatteryLifePercent", 100},
        {"scePowerGetBatteryLifeTime", 0},
        {"scePowerGetBatteryTemp", 0},
        {"scePower_a85880d0_IsPSPNonFat", 1},
        {"scePowerGetInnerTemp", kErrorUnimplementedSyscall},
        {"scePowerRequestSuspend", kErrorUnimplementedSyscall},
    };
    std::string source = "main:\n";
    std::vector<uint32_t> expected;
    // The call and its expected value are added in the same pass, so the two lists stay in step
    // when a row is added or moved.
    for (const auto &[name, value] : rows) {
        source += CallAndRecord(std::string("scePower.") + name);
        expected.push_back(value);
    }
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), expected);
}

// Each frequency is read back through the integer, the alias and the float row.
const char *const kReadClocks = R"(
    CALL(scePower.scePowerGetCpuClockFrequency)
    move $a0, $v0
    SYS(record)
    CALL(scePower.scePowerGetCpuClockFrequencyInt)
    move $a0, $v0
    SYS(record)
    CALL(scePower.scePowerGetCpuClockFrequencyFloat)
    mfc1 $a0, $f0
    SYS(record)
    CALL(scePower.scePowerGetBusClockFrequency)
    move $a0, $v0
    SYS(record)
    CALL(scePower.scePowerGetBusClockFrequencyInt)
    move $a0, $v0
    SYS(record)
    CALL(scePower.scePowerGetBusClockFrequencyFloat)
    mfc1 $a0, $f0
    SYS(record)
    CALL(scePower.scePowerGetPllClockFrequencyInt)
    move $a0, $v0
    SYS(record)
    CALL(scePower.scePowerGetPllClockFrequencyFloat)
    mfc1 $a0, $f0
    SYS(record)
)";

// Gives the eight values that one pass of kReadClocks records, in the same order: three for the
// CPU, three for the bus and two for the PLL, which has no alias row there. A change to the order
// or number of reads in that text must be made here too.
std::vector<uint32_t> Clocks(int cpu, int bus, int pll) {
    return {static_cast<uint32_t>(cpu), static_cast<uint32_t>(cpu), FloatBits(static_cast<float>(cpu)),
            static_cast<uint32_t>(bus), static_cast<uint32_t>(bus), FloatBits(static_cast<float>(bus)),
            static_cast<uint32_t>(pll), FloatBits(static_cast<float>(pll))};
}

void Append(std::vector<uint32_t> &to, const std::vector<uint32_t> &values) {
    to.insert(to.end(), values.begin(), values.end());
}

TEST_F(PowerTest, ClockSettersKeepTheirLimitsAndTheCpuClockDrivesTheScheduler) {
    std::string source = "main:\n" + std::string(kReadClocks);
    // The clocks a program finds before it sets anything: CPU 222, bus 111, PLL 222.
    std::vector<uint32_t> expected = Clocks(222, 111, 222);
    // Both sides of each limit are tried: 333 passes and 334 fails for the CPU, 111 passes and 112
    // fails for the bus, and 0 fails for both. The refused values sit between or after accepted
    // ones, so the read-back that follows also shows that a refusal leaves the clock unchanged.
    const struct {
        std::string function;
        std::vector<std::string> args;
        uint32_t result;
    } setters[] = {
        {"scePower.scePowerSetCpuClockFrequency", {"333"}, 0},
        {"scePower.scePowerSetCpuClockFrequency", {"334"}, 0x800001FE},
        {"scePower.scePowerSetCpuClockFrequency", {"0"}, 0x800001FE},
        {"scePower.scePowerSetCpuClockFrequency", {"-5"}, 0x800001FE},
        {"scePower.scePowerSetBusClockFrequency", {"111"}, 0},
        {"scePower.scePowerSetBusClockFrequency", {"112"}, 0x800001FE},
        {"scePower.scePowerSetBusClockFrequency", {"0"}, 0x800001FE},
        {"scePower.scePowerSetBusClockFrequency", {"50"}, 0},
    };
    for (const auto &s : setters) {
        source += CallAndRecord(s.function, s.args);
        expected.push_back(s.result);
    }
    source += kReadClocks;
    // CPU 333 survives the three refused calls after it, bus 50 comes from the last row, and the
    // PLL keeps 222 because neither setter touches it.
    Append(expected, Clocks(333, 50, 222));
    // The three-clock setter and its two aliases check only the CPU clock.
    source += CallAndRecord("scePower.scePowerSetClockFrequency", {"400", "200", "150"});
    expected.push_back(0);
    source += kReadClocks;
    // The arguments are PLL, CPU, bus, while Clocks takes CPU, bus, PLL, so 400, 200, 150 is read
    // back as 200, 150, 400. A bus clock of 150 is accepted here although the single setter
    // refuses 112.
    Append(expected, Clocks(200, 150, 400));
    source += CallAndRecord("scePower.scePower_EBD177D6", {"1", "334", "1"});
    source += CallAndRecord("scePower.scePower_469989ad", {"1", "0", "1"});
    source += CallAndRecord("scePower.scePower_EBD177D6", {"266", "266", "133"});
    // The CPU values 334 and 0 are refused through either alias. The third call then succeeds and
    // sets 266 for PLL and CPU and 133 for the bus.
    Append(expected, {0x800001FE, 0x800001FE, 0});
    source += kReadClocks;
    Append(expected, Clocks(266, 133, 266));
    // Sets the CPU to 100. This last change is not read back by the guest; it is checked below
    // through CoreTiming and the length of the delay.
    source += CallAndRecord("scePower.scePower_469989ad", {"300", "100", "50"});
    expected.push_back(0);
    // A delay of 1000 µs takes 1000 × 100 cycles at the new clock.
    source += R"(
    li $a0, 0
    SYS(record)
    li $a0, 1000
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0
    SYS(record)
    SYS(done)
)";
    Append(expected, {0, 0});
    RunMain(source);
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 100);
    EXPECT_EQ(CoreTiming::GetClockFrequencyHz(), 100000000);
    const std::vector<kernel_test::Record> &records = Records();
    // Guards the indexing from the end: the last two records are the ones placed around the delay.
    ASSERT_GE(records.size(), 2u);
    const int64_t delayCycles =
        static_cast<int64_t>(records[records.size() - 1].ticks - records[records.size() - 2].ticks);
    // At 100 MHz the delay takes at least 100000 cycles. The upper bound of 222000 is what 1000 µs
    // would take at the initial 222 MHz, so a scheduler still running at the old rate would fail.
    EXPECT_GE(delayCycles, 1000 * 100);
    EXPECT_LT(delayCycles, 1000 * 222);
    EXPECT_TRUE(log_->Contains("scePowerSetCpuClockFrequency(334): invalid frequency"));
    EXPECT_TRUE(log_->Contains("scePowerSetBusClockFrequency(112): invalid frequency"));
    // The refused call went through the alias scePower_EBD177D6, but the message carries the name
    // scePowerSetClockFrequency.
    EXPECT_TRUE(log_->Contains("scePowerSetClockFrequency(1,334,1): invalid frequency"));
}

TEST_F(PowerTest, TheUsersCpuSpeedLocksEveryClock) {
    g_Config.iCPUSpeed = 300;
    // The start-up reads the speed setting, so it has to run again after the setting is changed;
    // the 300 MHz checked next comes from this call.
    __PowerStartup();
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 300);
    std::string source = "main:\n" + std::string(kReadClocks);
    // While the lock is on, setters report success and change nothing. Even 334 and 112, which are
    // refused without the lock, return 0.
    source += CallAndRecord("scePower.scePowerSetCpuClockFrequency", {"333"});
    source += CallAndRecord("scePower.scePowerSetCpuClockFrequency", {"334"});
    source += CallAndRecord("scePower.scePowerSetBusClockFrequency", {"112"});
    source += CallAndRecord("scePower.scePowerSetClockFrequency", {"100", "100", "50"});
    source += kReadClocks;
    RunMain(source + "    SYS(done)\n");
    // The bus follows at half the user's speed and the PLL at the full speed: 300 gives 150 and
    // 300. The same picture is expected before and after the setter calls.
    std::vector<uint32_t> expected = Clocks(300, 150, 300);
    Append(expected, {0, 0, 0, 0});
    Append(expected, Clocks(300, 150, 300));
    EXPECT_EQ(Results(), expected);
}

// The setting 0 leaves the scheduler's clock as the start-up found it.
TEST_F(PowerTest, StartupWithoutCpuSpeedLeavesTheSchedulersClock) {
    // 133 differs from the usual 222, so a start-up that set the scheduler's clock itself would be
    // noticed.
    CoreTiming::SetCpuMHz(133);
    g_Config.iCPUSpeed = 0;
    __PowerStartup();
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 133);
    RunMain("main:\n" + std::string(kReadClocks) + "    SYS(done)\n");
    // The CPU rows report the scheduler's 133, while the bus and PLL show their start values of
    // 111 and 222.
    EXPECT_EQ(Results(), Clocks(133, 111, 222));
}

TEST_F(PowerTest, PowerLocksAcceptOnlyTypeZero) {
    std::string source = "main:\n";
    source += CallAndRecord("sceSuspendForUser.sceKernelPowerLock", {"0"});
    source += CallAndRecord("sceSuspendForUser.sceKernelPowerLock", {"1"});
    source += CallAndRecord("sceSuspendForUser.sceKernelPowerUnlock", {"0"});
    source += CallAndRecord("sceSuspendForUser.sceKernelPowerUnlock", {"-1"});
    // The tick is not held to type 0: it accepts 6, where lock and unlock refuse 1 and -1 with
    // 0x80000107.
    source += CallAndRecord("sceSuspendForUser.sceKernelPowerTick", {"6"});
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x80000107, 0, 0x80000107, 0}));
}

// Between two records of the clock: the try-lock charges its cycles only when it takes the lock.
TEST_F(PowerTest, TryLockWritesTheRegionAndRefusesWhileLocked) {
    // The two empty records at the start measure what recording costs by itself. The lock is then
    // taken through scePower and tried again through sceSuspendForUser, which is refused with
    // 0x802B0200, so both modules work on one lock. The two loads read back the region's address
    // 0x08400000 and its size 0x00400000.
    std::string source = R"(
main:
    li $s0, 0x08A00000
    li $a0, 0
    SYS(record)
    li $a0, 0
    SYS(record)
    li $a0, 0
    move $a1, $s0
    addiu $a2, $s0, 4
    CALL(scePower.scePowerVolatileMemTryLock)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    move $a1, $s0
    addiu $a2, $s0, 4
    CALL(sceSuspendForUser.sceKernelVolatileMemTryLock)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s0)
    SYS(record)
    lw $a0, 4($s0)
    SYS(record)
)";
    source += CallAndRecord("scePower.scePowerVolatileMemTryLock", {"1", "0", "0"});
    // Mode 1 is refused before the lock is touched, so the lock is still held and the next unlock
    // succeeds. The one after that finds nothing locked and gets 0x800201AE.
    source += CallAndRecord("scePower.scePowerVolatileMemUnlock", {"1"});
    source += CallAndRecord("sceSuspendForUser.sceKernelVolatileMemUnlock", {"0"});
    source += CallAndRecord("scePower.scePowerVolatileMemUnlock", {"0"});
    // Pointers outside memory are skipped; the lock is still taken.
    source += CallAndRecord("sceSuspendForUser.sceKernelVolatileMemTryLock", {"0", "0", "0x0BFFFFFE"});
    source += CallAndRecord("scePower.scePowerVolatileMemUnlock", {"0"});
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0x802B0200, 0x08400000, 0x00400000, 0x80000107, 0x80000107,
                                                0, 0x800201AE, 0, 0}));
    const std::vector<kernel_test::Record> &r = Records();
    // The exact count makes the fixed indices below valid: 0 and 1 are the bare records, 2 follows
    // the successful try-lock and 3 the refused one.
    ASSERT_EQ(r.size(), 12u);
    const int64_t baseline = static_cast<int64_t>(r[1].ticks - r[0].ticks);
    const int64_t tryLockCost = static_cast<int64_t>(r[2].ticks - r[1].ticks);
    const int64_t refusedCost = static_cast<int64_t>(r[3].ticks - r[2].ticks);
    // Both intervals hold the same guest instructions around the call, so subtracting them leaves
    // the charge for taking the lock: 500000 cycles, with 10 either way for small differences.
    EXPECT_GE(tryLockCost - refusedCost, 500000 - 10);
    EXPECT_LE(tryLockCost - refusedCost, 500000 + 10);
    EXPECT_LT(refusedCost, baseline + 100);
    EXPECT_TRUE(log_->Contains("sceKernelVolatileMemTryLock(0, 08a00000, 08a00004) - already locked!"));
    // This call was made through scePowerVolatileMemTryLock; messages carry the sceKernel name
    // whichever module was used.
    EXPECT_TRUE(log_->Contains("80000107=sceKernelVolatileMemTryLock(1, 00000000, 00000000) - error"));
    EXPECT_TRUE(log_->Contains("sceKernelVolatileMemUnlock(1) - invalid mode"));
    EXPECT_TRUE(log_->Contains("sceKernelVolatileMemUnlock(0) FAILED - not locked"));
}

// main (priority 32) holds the lock; two workers of priority 20 queue for it; the first is
// released from its wait meanwhile and so never gets it.
TEST_F(PowerTest, UnlockHandsTheRegionToTheFirstThreadStillWaiting) {
    // A lower number means a higher priority, so a worker that becomes ready runs ahead of main.
    // The delay gives both workers time to reach the lock and block. Worker 1 sets $s2 in the
    // delay slot of its branch, which works because 0x08A00000 loads in one instruction; an
    // address needing two would not fit there. A worker whose lock call failed skips the unlock,
    // as it does not own the lock.
    RunMain(R"(
main:
    li $a0, 0
    li $a1, 0
    li $a2, 0
    CALL(scePower.scePowerVolatileMemLock)
    move $a0, $v0
    SYS(record)
    la $a0, worker1
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    la $a0, worker2
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s1, $v0
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    # both workers wait now
    li $a0, 0x100
    SYS(record)
    move $a0, $s0
    CALL(ThreadManForUser.sceKernelReleaseWaitThread)
    move $a0, $v0
    SYS(record)
    li $a0, 0x200
    SYS(record)
    li $a0, 0
    CALL(scePower.scePowerVolatileMemUnlock)
    move $a0, $v0
    SYS(record)
    # the second worker has run: it holds the lock and gave it back
    li $a0, 0
    CALL(scePower.scePowerVolatileMemTryLock)
    move $a0, $v0
    SYS(record)
    SYS(done)

# each worker receives the region in a block of its own
worker1:
    b worker
    li $s2, 0x08A00000
worker2:
    li $s2, 0x08A00010
worker:
    li $a0, 0
    move $a1, $s2
    addiu $a2, $s2, 4
    CALL(sceSuspendForUser.sceKernelVolatileMemLock)
    move $s3, $v0
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s2)
    SYS(record)
    lw $a0, 4($s2)
    SYS(record)
    bnez $s3, leave
    nop
    li $a0, 0
    CALL(scePower.scePowerVolatileMemUnlock)
leave:
    li $a0, 0
    SYS(exit)
)");
    // The markers 0x100 and 0x200 show who ran when. Worker 1 records its three values before main
    // can record the result of the release, and worker 2 does the same before main records its
    // unlock. Worker 1's zeros show that a wait ended by release writes no address or size.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x100,
                                                // worker 1, released: no region
                                                0x800201AA, 0, 0,
                                                // main: the release, then its unlock
                                                0, 0x200,
                                                // worker 2 gets the lock, runs at once and unlocks
                                                0, 0x08400000, 0x00400000,
                                                // main: its unlock succeeded; the region is free again
                                                0, 0}));
}

// $s1 keeps the value returned by the suspend call, because the resume call needs it as its
// argument.
TEST_F(PowerTest, BlockingLockIsRefusedWithDispatchSuspendedOrInAnInterruptButWritesTheRegion) {
    std::string source = R"(
main:
    CALL(ThreadManForUser.sceKernelSuspendDispatchThread)
    move $s1, $v0
    li $s0, 0x08A00000
    li $a0, 0
    move $a1, $s0
    addiu $a2, $s0, 4
    CALL(scePower.scePowerVolatileMemLock)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    CALL(ThreadManForUser.sceKernelResumeDispatchThread)
    lw $a0, 0($s0)
    SYS(record)
    lw $a0, 4($s0)
    SYS(record)
)";
    source += "    li $a0, 1\n    CALL(PowerUmdTest.forceInInterrupt)\n";
    // Uses other addresses than the first call, so the words read back must come from this call
    // and cannot be left over from the earlier one.
    source += CallAndRecord("scePower.scePowerVolatileMemLock", {"0", "0x08A00010", "0x08A00014"});
    // Switched off again so that the unlock and the mode check below run outside the forced
    // interrupt state.
    source += "    li $a0, 0\n    CALL(PowerUmdTest.forceInInterrupt)\n";
    source += "    lw $a0, 0x10($s0)\n    SYS(record)\n    lw $a0, 0x14($s0)\n    SYS(record)\n";
    // The refused calls took no lock.
    source += CallAndRecord("scePower.scePowerVolatileMemUnlock", {"0"});
    // Mode 2 is refused with 0x80000107 at once; main does not block although it is calling the
    // waiting form of the lock.
    source += CallAndRecord("scePower.scePowerVolatileMemLock", {"2", "0", "0"});
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x800201A7, 0x08400000, 0x00400000, 0x80020064, 0x08400000,
                                                0x00400000, 0x800201AE, 0x80000107}));
    EXPECT_TRUE(log_->Contains("sceKernelVolatileMemLock(0, 08a00000, 08a00004): dispatch disabled"));
    EXPECT_TRUE(log_->Contains("sceKernelVolatileMemLock(0, 08a00010, 08a00014): in interrupt"));
    EXPECT_TRUE(log_->Contains("80000107=sceKernelVolatileMemLock(2, 00000000, 00000000) - error"));
}

using Bytes = std::vector<uint8_t>;

// Runs the same serialiser twice: the measuring pass has no buffer and yields the size, then the
// saving pass fills a buffer of exactly that size. The module's state must not change between the
// two, or the size could be wrong.
Bytes SavePower() {
    StateStream measure(StateStreamMode::Measure);
    __PowerSerializeState(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    __PowerSerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

TEST_F(PowerTest, SavedStateLoadsIntoAFreshModuleAndSavesTheSame) {
    // Callbacks in two slots, other clocks, the lock held and a thread waiting for it.
    RunMain(R"(
main:
    la $a0, name
    la $a1, callback
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
    li $a0, 3
    move $a1, $s0
    CALL(scePower.scePowerRegisterCallback)
    li $a0, 9
    move $a1, $s0
    CALL(scePower.scePowerRegisterCallback)
    li $a0, 300
    li $a1, 200
    li $a2, 75
    CALL(scePower.scePowerSetClockFrequency)
    li $a0, 0
    li $a1, 0
    li $a2, 0
    CALL(scePower.scePowerVolatileMemLock)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0x08A00000
    SYS(startThread)
    SYS(done)
worker:
    li $a0, 0
    li $a1, 0x08A00040
    li $a2, 0x08A00044
    CALL(scePower.scePowerVolatileMemLock)
    SYS(done)
callback:
    jr $ra
    li $v0, 0
name:
    .asciz "power"
)");
    const Bytes saved = SavePower();
    __PowerStartup();
    // Makes sure the restart really changed the state. If a fresh module saved the same bytes, the
    // comparison at the end would pass even with a load that did nothing.
    ASSERT_NE(SavePower(), saved);

    // Loading works on a copy because the stream takes a writable pointer, and the original bytes
    // are still needed for the comparisons.
    Bytes loadBuffer = saved;
    StateStream load(loadBuffer.data(), loadBuffer.size(), StateStreamMode::Load);
    __PowerSerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    // The load must use up the whole buffer; stopping short would mean that saving and loading
    // disagree about the layout.
    EXPECT_EQ(load.Position(), saved.size());
    // Saving once more compares the slots, clocks, lock and waiting thread together, without
    // reading the module's private state.
    EXPECT_EQ(SavePower(), saved);
}

// The three tables against their row listing.
class PowerUmdTablesTest : public hle_test::HLETest {};

TEST_F(PowerUmdTablesTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListing) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("power/power_tables.txt");
    // Fixed counts catch rows dropped from the listing and the table together. A table name absent
    // from the map would read as 0 and fail here.
    EXPECT_EQ(rowsSeen["scePower"], 60);
    EXPECT_EQ(rowsSeen["sceSuspendForUser"], 6);
    EXPECT_EQ(rowsSeen["sceUmdUser"], 16);
    for (const auto &[table, rows] : rowsSeen) {
        // The row count from the listing bounds the loop, since funcTable is a bare pointer.
        const HLETableEntry *row = GetModuleRecord(FindModuleIndex(table.c_str()))->funcTable;
        for (int i = 0; i < rows; i++)
            EXPECT_EQ(row[i].stackBytesToClear, 0u) << row[i].name;
    }
    // The misspelt name is the same function.
    const HLETableEntry *power = GetModuleRecord(FindModuleIndex("scePower"))->funcTable;
    // Compares the function pointers of two neighbouring rows by position, so inserting a row
    // ahead of them means changing these indices.
    EXPECT_EQ(power[10].func, power[11].func);
}

}  // namespace
