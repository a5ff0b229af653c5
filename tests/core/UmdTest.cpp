// The disc drive as guest programs reach it: its states, activation with its delayed change,
// waits for a state without and with timeouts and with callbacks running meanwhile, cancelled
// waits, the drive callback and its refusal of other objects, the disc info block and the
// module's saved state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/HLE/sceKernelMemory.h"
#include "PowerUmdTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::Records;
using power_umd_test::CallAndRecord;
using power_umd_test::PowerUmdTest;

constexpr int64_t kCyclesPerUs = 222;
// What the syscalls around a wait and the switches to the idle thread and back cost on top of
// the wait's own time (about 1200 cycles); small enough to tell 15 µs from 20.
constexpr int64_t kSlack = 1500;

class UmdTest : public PowerUmdTest {
protected:
    void SetUp() override {
        PowerUmdTest::SetUp();
        RegisterHleTable_SysMemUserForUser();
    }
    void TearDown() override {
        KernelSdkFlags = 0;
        KernelCompiledSdkVersion = 0;
        PowerUmdTest::TearDown();
    }
    // The cycles between two records.
    static int64_t Between(size_t from, size_t to) {
        return static_cast<int64_t>(Records().at(to).ticks - Records().at(from).ticks);
    }
};

TEST_F(UmdTest, AWaitForADeactivatedDriveEndsWithTheChangeFourMillisecondsAfterActivation) {
    std::string source = "main:\n";
    source += CallAndRecord("sceUmdUser.sceUmdGetDriveStat");
    source += CallAndRecord("sceUmdUser.sceUmdCheckMedium");
    source += CallAndRecord("sceUmdUser.sceUmdGetErrorStat");
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStat", {"0x20"});
    source += "    la $a1, drive\n" + CallAndRecord("sceUmdUser.sceUmdDeactivate", {"1"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDriveStat");
    // A wanted bit that the deactivated drive still shows.
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStat", {"0x02"});
    source += R"(
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0x100
    SYS(record)
    la $a1, drive
)";
    source += CallAndRecord("sceUmdUser.sceUmdActivate", {"1"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDriveStat");
    source += R"(
    li $a0, 10000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
worker:
)";
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStat", {"0x20"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDriveStat");
    source += R"(
    li $a0, 0
    SYS(exit)
drive:
    .asciz "disc0:"
)";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x32, 1, 0, 0, 0, 0x12, 0, 0x100, 0, 0x12, 0, 0x32}));
    // From the record before the activation to the worker's wake-up.
    const int64_t waited = Between(7, 10);
    EXPECT_GE(waited, 4000 * kCyclesPerUs);
    EXPECT_LT(waited, 4000 * kCyclesPerUs + kSlack);
    EXPECT_FALSE(log_->Contains("UNTESTED"));
}

TEST_F(UmdTest, TimedWaitsTimeOutAfterTheDrivesShortestAnswer) {
    const struct {
        uint32_t timeout;
        int64_t us;
    } cases[] = {{0, 15}, {4, 15}, {5, 250}, {100, 250}, {215, 250}, {216, 216}, {1000, 1000}, {20000, 20000}};
    std::string source = "main:\n    li $a0, 1\n    CALL(sceUmdUser.sceUmdDeactivate)\n";
    for (const auto &c : cases) {
        source += "    li $a0, 0\n    SYS(record)\n";
        source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStatWithTimer", {"0x20", std::to_string(c.timeout)});
    }
    // A satisfied wait returns at once, whatever its timeout.
    source += "    li $a0, 0\n    SYS(record)\n";
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStatWithTimer", {"0x12", "1000"});
    RunMain(source + "    SYS(done)\n");
    ASSERT_EQ(Records().size(), 2 * std::size(cases) + 2);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].timeout);
        EXPECT_EQ(Records()[2 * i + 1].value, 0x800201A8u);
        EXPECT_GE(Between(2 * i, 2 * i + 1), cases[i].us * kCyclesPerUs);
        EXPECT_LT(Between(2 * i, 2 * i + 1), cases[i].us * kCyclesPerUs + kSlack);
    }
    EXPECT_EQ(Records().back().value, 0u);
    EXPECT_LT(Between(Records().size() - 2, Records().size() - 1), kSlack);
}

// The worker owns the drive callback and waits with callbacks: the activation's notification runs
// the callback in the middle of the wait, which goes on and ends with the change. The timeout of
// that wait must not fire later into the next one.
TEST_F(UmdTest, TheDriveCallbackRunsDuringACallbackWaitWhichThenEndsWithTheChange) {
    std::string source = R"(
main:
    li $a0, 1
    CALL(sceUmdUser.sceUmdDeactivate)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0x100
    SYS(record)
    li $a0, 1
    CALL(sceUmdUser.sceUmdActivate)
    # past the first wait's own timeout of 8000 µs
    li $a0, 12000
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0x200
    SYS(record)
)";
    source += CallAndRecord("sceUmdUser.sceUmdCancelWaitDriveStat");
    source += R"(
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)

worker:
    la $a0, name
    la $a1, callback
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
)";
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"$s0"});
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStatCB", {"0x20", "0"});
    // Unregistered, so that the deactivation's notification stays with nobody.
    source += R"(
    move $a0, $s0
    CALL(sceUmdUser.sceUmdUnRegisterUMDCallBack)
    subu $a0, $v0, $s0
    SYS(record)
)";
    source += CallAndRecord("sceUmdUser.sceUmdDeactivate", {"1"});
    source += CallAndRecord("sceUmdUser.sceUmdWaitDriveStat", {"0x20"});
    source += R"(
    li $a0, 0
    SYS(exit)
callback:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    move $a0, $a1
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
name:
    .asciz "umd"
)";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x100,
                                                // the callback, notified without an SDK version
                                                0x22,
                                                // the wait ends with the change; unregistering gave the id
                                                0, 0, 0,
                                                // main cancels the second wait, which ends with the cancel
                                                0x200, 0, 0x800201A9}));
    const int64_t waited = Between(1, 3);
    EXPECT_GE(waited, 4000 * kCyclesPerUs);
    EXPECT_LT(waited, 4000 * kCyclesPerUs + kSlack);
}

// A callback in the middle of a callback wait keeps the wait's deadline.
TEST_F(UmdTest, ACallbackWaitTimesOutAtItsOwnDeadlineAcrossACallback) {
    RunMain(R"(
main:
    li $a0, 1
    CALL(sceUmdUser.sceUmdDeactivate)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    li $a0, 1000
    CALL(ThreadManForUser.sceKernelDelayThread)
    lui $a0, %hi(cbid)
    lw $a0, %lo(cbid)($a0)
    li $a1, 0x55
    CALL(ThreadManForUser.sceKernelNotifyCallback)
    li $a0, 6000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)

worker:
    la $a0, name
    la $a1, callback
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    lui $a0, %hi(cbid)
    sw $v0, %lo(cbid)($a0)
    li $a0, 0
    SYS(record)
    li $a0, 0x20
    li $a1, 3000
    CALL(sceUmdUser.sceUmdWaitDriveStatCB)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
callback:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    move $a0, $a1
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
name:
    .asciz "umd"
    .align 2
cbid:
    .word 0
)");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x55, 0x800201A8}));
    const int64_t waited = Between(0, 2);
    EXPECT_GE(waited, 3000 * kCyclesPerUs);
    EXPECT_LT(waited, 3000 * kCyclesPerUs + kSlack);
}

TEST_F(UmdTest, ArgumentsAndContextsThatTheCallsRefuse) {
    std::string source = "main:\n";
    std::vector<uint32_t> expected;
    auto add = [&](const std::string &call, const std::vector<std::string> &args, uint32_t result) {
        source += CallAndRecord(call, args);
        expected.push_back(result);
    };
    add("sceUmdUser.sceUmdWaitDriveStat", {"0"}, 0x80010016);
    add("sceUmdUser.sceUmdWaitDriveStatWithTimer", {"0", "100"}, 0x80010016);
    add("sceUmdUser.sceUmdWaitDriveStatCB", {"0", "100"}, 0x80010016);
    add("sceUmdUser.sceUmdActivate", {"0"}, 0x80010016);
    add("sceUmdUser.sceUmdActivate", {"3"}, 0x80010016);
    add("sceUmdUser.sceUmdDeactivate", {"19"}, 0x80010016);
    add("sceUmdUser.sceUmdDeactivate", {"-1"}, 0x80010016);
    add("sceUmdUser.sceUmdDeactivate", {"18"}, 0);
    add("sceUmdUser.sceUmdActivate", {"2"}, 0);
    add("sceUmdUser.sceUmdReplacePermit", {}, 0);
    add("sceUmdUser.sceUmdReplaceProhibit", {}, 0);
    add("sceUmdUser.sceUmdUseUMDInMsUsbWlan", {}, kErrorUnimplementedSyscall);
    add("sceUmdUser.sceUmdUnuseUMDInMsUsbWlan", {}, kErrorUnimplementedSyscall);
    // The drive is still deactivated: the change of the activation has not come yet.
    add("sceUmdUser.sceUmdGetDriveStat", {}, 0x12);
    source += "    CALL(ThreadManForUser.sceKernelSuspendDispatchThread)\n    move $s1, $v0\n";
    add("sceUmdUser.sceUmdWaitDriveStat", {"0x20"}, 0x800201A7);
    add("sceUmdUser.sceUmdWaitDriveStatWithTimer", {"0x20", "100"}, 0x800201A7);
    source += "    move $a0, $s1\n    CALL(ThreadManForUser.sceKernelResumeDispatchThread)\n";
    source += "    li $a0, 1\n    CALL(PowerUmdTest.forceInInterrupt)\n";
    add("sceUmdUser.sceUmdWaitDriveStatCB", {"0x20", "100"}, 0x80020064);
    add("sceUmdUser.sceUmdWaitDriveStat", {"0x20"}, 0x80020064);
    source += "    li $a0, 0\n    CALL(PowerUmdTest.forceInInterrupt)\n";
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("UNTESTED 0=sceUmdDeactivate(18, "));
    EXPECT_TRUE(log_->Contains("UNTESTED 0=sceUmdActivate(2, "));
}

TEST_F(UmdTest, DiscInfoNeedsAWholeBlockWithItsSizeWord) {
    WriteGuestU32(8, 0x08A00000);
    WriteGuestU32(0xAAAA, 0x08A00004);
    WriteGuestU32(9, 0x08A00010);
    WriteGuestU32(0xAAAA, 0x08A00014);
    // The scratchpad's last word: a size word with no room after it.
    WriteGuestU32(8, 0x00013FFC);
    std::string source = "main:\n";
    source += CallAndRecord("sceUmdUser.sceUmdGetDiscInfo", {"0x08A00000"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDiscInfo", {"0x08A00010"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDiscInfo", {"0"});
    source += CallAndRecord("sceUmdUser.sceUmdGetDiscInfo", {"0x00013FFC"});
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x80010016, 0x80010016, 0x80010016}));
    EXPECT_EQ(ReadGuestU32(0x08A00004), 0x10u);
    EXPECT_EQ(ReadGuestU32(0x08A00014), 0xAAAAu);
}

// Only a callback can be the drive callback: a thread is a live object but is refused.
TEST_F(UmdTest, TheDriveCallbackMustBeACallbackObject) {
    std::string source = R"(
main:
    li $a0, 0x03000001
    CALL(SysMemUserForUser.sceKernelSetCompiledSdkVersion)
    CALL(ThreadManForUser.sceKernelGetThreadId)
    move $s1, $v0
    la $a0, name
    la $a1, callback
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
)";
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"$s1"});
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"0"});
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"0x7FFF"});
    // Nothing is registered, so nothing can be unregistered.
    source += CallAndRecord("sceUmdUser.sceUmdUnRegisterUMDCallBack", {"$s0"});
    source += CallAndRecord("sceUmdUser.sceUmdUnRegisterUMDCallBack", {"0"});
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"$s0"});
    source += CallAndRecord("sceUmdUser.sceUmdUnRegisterUMDCallBack", {"$s1"});
    // With an SDK version of 3.00 or later the drive reports "activated" and unregistering gives 0.
    source += CallAndRecord("sceUmdUser.sceUmdActivate", {"1"});
    source += CallAndRecord("ThreadManForUser.sceKernelCheckCallback");
    source += CallAndRecord("sceUmdUser.sceUmdUnRegisterUMDCallBack", {"$s0"});
    source += CallAndRecord("sceUmdUser.sceUmdUnRegisterUMDCallBack", {"$s0"});
    // Deactivating notifies nobody now.
    source += CallAndRecord("sceUmdUser.sceUmdDeactivate", {"1"});
    source += CallAndRecord("ThreadManForUser.sceKernelCheckCallback");
    source += R"(
    SYS(done)
callback:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    move $a0, $a1
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
name:
    .asciz "umd"
)";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x80010016, 0x80010016, 0x80010016, 0x80010016, 0x80010016, 0,
                                                0x80010016, 0, 0x32, 1, 0, 0x80010016, 0, 0}));
}

// Below SDK version 3.00.0001, unregistering gives the callback's id back.
TEST_F(UmdTest, UnregisteringBelowVersion3000001ReturnsTheId) {
    std::string source = R"(
main:
    li $a0, 0x03000000
    CALL(SysMemUserForUser.sceKernelSetCompiledSdkVersion)
    la $a0, name
    la $a1, main
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $s0, $v0
)";
    source += CallAndRecord("sceUmdUser.sceUmdRegisterUMDCallBack", {"$s0"});
    source += R"(
    move $a0, $s0
    CALL(sceUmdUser.sceUmdUnRegisterUMDCallBack)
    subu $a0, $v0, $s0
    SYS(record)
    SYS(done)
name:
    .asciz "umd"
)";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0}));
}

using Bytes = std::vector<uint8_t>;

Bytes SaveUmd() {
    StateStream measure(StateStreamMode::Measure);
    __UmdSerializeState(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    __UmdSerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

TEST_F(UmdTest, SavedStateLoadsIntoAFreshModuleAndSavesTheSame) {
    // Deactivated, replacing permitted, a drive callback, and a thread waiting for the drive.
    RunMain(R"(
main:
    la $a0, name
    la $a1, main
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateCallback)
    move $a0, $v0
    CALL(sceUmdUser.sceUmdRegisterUMDCallBack)
    CALL(sceUmdUser.sceUmdReplacePermit)
    li $a0, 1
    CALL(sceUmdUser.sceUmdDeactivate)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
worker:
    li $a0, 0x20
    CALL(sceUmdUser.sceUmdWaitDriveStat)
    SYS(done)
name:
    .asciz "umd"
)");
    EXPECT_EQ(__UmdDriveStatus(), kUmdStatusDeactivated);
    const Bytes saved = SaveUmd();
    __UmdStartup();
    EXPECT_EQ(__UmdDriveStatus(), kUmdStatusActivated);
    ASSERT_NE(SaveUmd(), saved);

    Bytes loadBuffer = saved;
    StateStream load(loadBuffer.data(), loadBuffer.size(), StateStreamMode::Load);
    __UmdSerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), saved.size());
    EXPECT_EQ(__UmdDriveStatus(), kUmdStatusDeactivated);
    EXPECT_EQ(SaveUmd(), saved);
}

}  // namespace
