// Alarms with guest handlers in real MIPS code: the delay, the handler's argument, reruns by the
// handler's result, ends, cancels of fired alarms whose handler has not run, the status record
// and the save state.

#include <string>
#include <vector>

#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelAlarm.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

// Cancelling or querying an id that belongs to no alarm gives this code. The calls return it as a
// signed number, so the tests cast the result to uint32_t before they compare.
constexpr uint32_t kErrorUnknownAlarm = 0x8002019F;

// Tests load guest code with LoadWithCalls, start it as the root thread and compare what it
// recorded. The kernel calls are made either by guest code or straight from C++.
class AlarmTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        __InterruptsStartup();
        __KernelAlarmStartup();
        // LoadWithCalls finds a call's NID by its name in these two tables, so they have to be
        // registered before a test loads its source.
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_Kernel_Library();
    }
    void TearDown() override {
        __InterruptsTeardown();
        // Starting the interrupt state again after tearing it down leaves it fresh for whatever
        // runs next, so that no pending alarm interrupt of this test is carried over.
        __InterruptsStartup();
        KernelTest::TearDown();
    }
    // "TM(name)" and "KL(name)": syscalls of ThreadManForUser and Kernel_Library rows.
    bool LoadWithCalls(std::string source) {
        const std::pair<const char *, const char *> modules[] = {{"TM(", "ThreadManForUser"},
                                                                 {"KL(", "Kernel_Library"}};
        for (const auto &[key, module] : modules) {
            // The search goes on from the place just replaced. The "syscall" text put there does
            // not contain the key, so the loop moves to the next call and ends after the last one.
            for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
                const size_t end = source.find(')', at);
                // Both keys are three characters long. In "TM(sceKernelSetAlarm)" the name starts
                // at at + 3 and stops before the bracket at end, while the replacement below also
                // covers that bracket.
                const std::string name = source.substr(at + 3, end - at - 3);
                const uint32_t nid = FindNIDByName(module, name.c_str());
                // A fatal assertion needs a function that returns void, so an unknown name is only
                // noted here and the load goes on.
                EXPECT_NE(nid, 0xFFFFFFFFu) << name;
                char op[32];
                // A MIPS syscall instruction keeps its code above the six function bits. The shift
                // drops those bits, because the assembler adds them itself from the mnemonic.
                snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
                source.replace(at, end + 1 - at, op);
            }
        }
        return Load(source);
    }
    using Seen = std::vector<std::pair<SceUID, uint32_t>>;
};

// The handler records a0 and returns what the word at "results" + 4 * run says.
constexpr const char *kHandler = R"(
handler:
    move $s7, $ra
    SYS(record)
    la $t0, runs
    lw $t1, 0($t0)
    addiu $t2, $t1, 1
    sw $t2, 0($t0)
    sll $t1, $t1, 2
    la $t0, results
    addu $t0, $t0, $t1
    lw $v0, 0($t0)
    move $ra, $s7
    jr $ra
    nop
runs:
    .word 0
results:
    .word 1000, 1000, -1
)";

// The three words at "results" make the handler ask for 1000 us twice and then return -1. The runs
// fall at about 500, 1500 and 2500 us, well inside main's delay of 20000 us, so the alarm is
// already gone when main cancels it and the cancel gives the unknown-alarm error.
TEST_F(AlarmTest, AHandlerRunsAgainByItsResultAndEndsTheAlarm) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    li $a0, 500
    la $a1, handler
    li $a2, 0x77
    TM(sceKernelSetAlarm)
    move $s0, $v0
    li $a0, 20000
    li $a1, 0
    SYS(delay)
    move $a0, $s0
    TM(sceKernelCancelAlarm)
    move $a0, $v0
    SYS(record)
    SYS(done)
)") + kHandler));
    const SceUID root = StartRoot("main");
    const uint64_t start = CoreTiming::CurrentTicks();
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 4u);
    // Main sleeps in its delay when the alarm fires, so the handler's records carry the id of
    // another thread, the one that was current at that moment.
    const SceUID idle = Records()[0].thread;
    EXPECT_NE(idle, root);
    const Seen expected = {{idle, 0x77}, {idle, 0x77}, {idle, 0x77}, {root, kErrorUnknownAlarm}};
    EXPECT_EQ(Values(), expected);
    // Due after 500 us, then 1000 us after each run (within a slice of slack).
    const int64_t us = 222;
    // Ticks are compared at 222 per microsecond, so 500 us are 111000 ticks. The alarm may come
    // late by up to 200 us but not early.
    const int64_t first = static_cast<int64_t>(Records()[0].ticks - start);
    EXPECT_GE(first, 500 * us);
    EXPECT_LT(first, 700 * us);
    for (int i = 1; i < 3; i++) {
        const int64_t gap = static_cast<int64_t>(Records()[i].ticks - Records()[i - 1].ticks);
        EXPECT_GE(gap, 1000 * us);
        EXPECT_LT(gap, 1200 * us);
    }
    EXPECT_TRUE(log_->Contains("Alarm requested reschedule for negative value"));
}

// Both alarms fire while interrupts are off; the first is cancelled before its handler could run,
// so only the second runs once they are back on.
TEST_F(AlarmTest, ACancelledAlarmWhoseInterruptIsPendingNeverRunsAndTheNextOneDoes) {
    // A delay of 0 makes both alarms due at once, and the counting loop lets guest time pass while
    // interrupts are suspended. The replacement swaps the 20 characters of the word list for
    // zeros: a handler that returns 0 is not run again, so the second alarm leaves just one
    // record.
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    KL(sceKernelCpuSuspendIntr)
    move $s2, $v0
    li $a0, 0
    la $a1, handler
    li $a2, 0xA
    TM(sceKernelSetAlarm)
    move $s0, $v0
    li $a0, 0
    la $a1, handler
    li $a2, 0xB
    TM(sceKernelSetAlarm)
    li $t0, 200000
1:  addiu $t0, $t0, -1
    bnez $t0, 1b
    nop
    move $a0, $s0
    TM(sceKernelCancelAlarm)
    move $a0, $v0
    SYS(record)
    move $a0, $s2
    KL(sceKernelCpuResumeIntr)
    li $a0, 9
    SYS(record)
    SYS(done)
)") + std::string(kHandler).replace(std::string(kHandler).find(".word 1000, 1000, -1"), 20, ".word 0, 0, 0")));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u);
    const SceUID idle = Records()[1].thread;
    // The cancel succeeds with 0 because the alarm still exists while its interrupt is pending.
    // The value 0xB comes before 9, so the remaining handler runs as soon as interrupts are
    // resumed, ahead of main's next record.
    const Seen expected = {{root, 0}, {idle, 0xB}, {root, 9}};
    EXPECT_EQ(Values(), expected);
    EXPECT_TRUE(log_->Contains("Ignoring deleted alarm"));
}

TEST_F(AlarmTest, StatusRecordRefusalsAndSaveState) {
    CurrentCpuState->pc = 0x08804000;
    // A handler address outside guest memory is refused with an error code of its own, whereas an
    // unreadable clock pointer on the next line gives plain -1.
    EXPECT_EQ(static_cast<uint32_t>(sceKernelSetAlarm(100, 0x10, 0)), 0x800200D3u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelSetSysClockAlarm(0x10, 0x08900000, 0)), 0xFFFFFFFFu);
    // The delay needs more than 32 bits, so a schedule built from the low word alone would fail
    // the comparison below. These write helpers take the value first and the address second.
    WriteGuestU64(0x123456789ull, kDataBase);
    const SceUID uid = sceKernelSetSysClockAlarm(kDataBase, 0x08900000, 0x42);
    ASSERT_GT(uid, 0);
    uint32_t error = 0;
    Alarm *alarm = kernelObjects.Get<Alarm>(uid, error);
    ASSERT_NE(alarm, nullptr);
    EXPECT_EQ(alarm->alm.schedule, CoreTiming::ElapsedMicros() + 0x123456789ull);

    // Size word 12: the size and the 64-bit schedule only.
    const uint32_t status = kDataBase + 0x100;
    for (uint32_t i = 0; i < 6; i++)
        WriteGuestU32(0xEEEEEEEE, status + 4 * i);
    WriteGuestU32(12, status);
    EXPECT_EQ(sceKernelReferAlarmStatus(uid, status), 0);
    // The guest's size word limits how much is written, yet the call puts the full record size,
    // 20, back into it. The word at offset 12 must keep its filler, as 12 bytes cover just the
    // size and the schedule.
    EXPECT_EQ(ReadGuestU32(status), 20u);
    EXPECT_EQ(ReadGuestU64(status + 4), alarm->alm.schedule);
    EXPECT_EQ(ReadGuestU32(status + 12), 0xEEEEEEEEu);
    WriteGuestU32(20, status);
    EXPECT_EQ(sceKernelReferAlarmStatus(uid, status), 0);
    EXPECT_EQ(ReadGuestU32(status + 12), 0x08900000u);
    EXPECT_EQ(ReadGuestU32(status + 16), 0x42u);
    // A record that would run past the end of RAM is not written.
    WriteGuestU32(20, 0x0A000000 - 8);
    // Eight bytes are left before the end of RAM and the record needs 20. The call fails as a
    // whole, and the size word stays as it was.
    EXPECT_EQ(sceKernelReferAlarmStatus(uid, 0x0A000000 - 8), -1);
    EXPECT_EQ(ReadGuestU32(0x0A000000 - 8), 20u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelReferAlarmStatus(uid + 1, status)), kErrorUnknownAlarm);

    // The section: the stored record unchanged.
    StateStream measure(StateStreamMode::Measure);
    alarm->SerializeState(measure);
    // The measuring pass moves the position without a buffer, which gives the exact size for the
    // save. Loading must then use up the same number of bytes.
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    alarm->SerializeState(save);
    Alarm loaded;
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    loaded.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
    EXPECT_EQ(0, memcmp(&loaded.alm, &alarm->alm, sizeof(AlarmStatus)));
    EXPECT_EQ(sceKernelCancelAlarm(uid), 0);
    // The first cancel removed the alarm, so its id is unknown from then on.
    EXPECT_EQ(static_cast<uint32_t>(sceKernelCancelAlarm(uid)), kErrorUnknownAlarm);
}

}  // namespace
