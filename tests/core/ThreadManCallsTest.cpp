// The kernel's system-module tables against their row listing, and the thread manager's calls
// reached by guest programs through the syscall words of the real "ThreadManForUser" rows.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelThread.h"
#include "HLETestSupport.h"
#include "TableListingSupport.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

class SystemTablesTest : public hle_test::HLETest {};

TEST_F(SystemTablesTest, EveryRowHasTheNumberNidNameMasksFlagsAndWrapperOfTheListing) {
    EXPECT_EQ(hle_test::ExpectTablesMatchListing("kernel/system_tables.txt").size(), 11u);

    // Shared wrappers: the kernel's icache row and the user's; the two write-back range rows.
    const HLETableEntry *utilsKernel = GetModuleRecord(FindModuleIndex("UtilsForKernel"))->funcTable;
    const HLETableEntry *utilsUser = GetModuleRecord(FindModuleIndex("UtilsForUser"))->funcTable;
    EXPECT_EQ(utilsKernel[0].func, utilsUser[20].func);
    EXPECT_EQ(utilsUser[18].func, utilsUser[19].func);
}

// The 64-bit rows put the high word into V1.
TEST_F(SystemTablesTest, ASixtyFourBitRowPutsTheHighWordIntoV1) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    RegisterAllModules();
    // A 64-bit row: all ones for a timer that does not exist, the high word in V1.
    CurrentCpuState->r[3] = 0x1234;
    CurrentCpuState->r[4] = 0;
    DispatchSyscall(EncodeSyscallOp("ThreadManForUser", 0xC0B3FFD2));  // sceKernelGetVTimerTimeWide
    EXPECT_EQ(CurrentCpuState->r[2], 0xFFFFFFFFu);
    EXPECT_EQ(CurrentCpuState->r[3], 0xFFFFFFFFu);
}

// The guest programs: the test module's rows for recording, and "TM(name)" for the syscall of a
// ThreadManForUser row.
class ThreadManTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        __InterruptsStartup();
    }
    void TearDown() override {
        __InterruptsStartup();
        KernelSdkFlags = 0;
        KernelCompiledSdkVersion = 0;
        KernelTest::TearDown();
    }
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
};

// A thread is created, started with an argument block, exits; its end is waited for, its exit
// status read, and it is deleted.
TEST_F(ThreadManTest, ACreatedThreadRunsWithItsArgumentsExitsAndIsDeleted) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, worker
    li $a2, 20
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $s0, $v0
    move $a0, $v0
    li $a1, 4
    la $a2, argblock
    TM(sceKernelStartThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    TM(sceKernelWaitThreadEnd)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelGetThreadExitStatus)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelGetThreadExitStatus)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    move $s0, $a0
    lw $s1, 0($a1)
    move $a0, $s0
    SYS(record)
    move $a0, $s1
    SYS(record)
    TM(sceKernelGetThreadCurrentPriority)
    move $a0, $v0
    SYS(record)
    li $a0, 0x55
    TM(sceKernelExitThread)
    li $a0, 0xBAD
    SYS(record)
argblock:
    .word 0xCAFE
name:
    .asciiz "worker"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 8u);
    const SceUID worker = Records()[0].thread;
    EXPECT_NE(worker, root);
    // The better-priority thread runs as soon as it is started.
    const Seen expected = {{worker, 4},   {worker, 0xCAFE}, {worker, 20},         {root, 0},
                           {root, 0x55}, {root, 0x55},      {root, 0},            {root, kErrorUnknownThreadId}};
    EXPECT_EQ(Values(), expected);
    EXPECT_EQ(ThreadOf(worker), nullptr);
}

// The creation checks, in their order, and what each leaves behind.
TEST_F(ThreadManTest, CreationRefusesBadArgumentsAndMendsABogusPriority) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $s0, cases
    la $s1, end
next:
    lw $a0, 0($s0)
    lw $a1, 4($s0)
    lw $a2, 8($s0)
    lw $a3, 12($s0)
    lw $t0, 16($s0)
    li $t1, 0
    TM(sceKernelCreateThread)
    move $a0, $v0
    SYS(record)
    addiu $s0, $s0, 20
    bne $s0, $s1, next
    nop
    SYS(done)
1:  b 1b
    nop
worker:
    jr $ra
    nop
name:
    .asciiz "w"
    .align 2
cases:
    .word name, worker, 5, 0x1000, 0
    .word name, worker, 200, 0x1000, 0
    .word name, worker, 30, 0x1FF, 0
    .word 0, worker, 30, 0x1000, 0
    .word name, 0x12345678, 30, 0x1000, 0
    .word name, worker, 30, 0x1000, 0x100
    .word name, 0, 30, 0x1000, 0x4000
end:
)"));
    StartRoot("main");
    const size_t threadsBefore = __KernelThreadList().size();
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 7u);
    const uint32_t low = Records()[0].value, high = Records()[1].value;
    ASSERT_NE(ThreadOf(static_cast<SceUID>(low)), nullptr);
    EXPECT_EQ(ThreadOf(static_cast<SceUID>(low))->nt.currentPriority, 8);
    EXPECT_EQ(ThreadOf(static_cast<SceUID>(high))->nt.currentPriority, 119);
    EXPECT_EQ(ThreadOf(static_cast<SceUID>(low))->nt.status, static_cast<uint32_t>(kThreadDormant));
    EXPECT_EQ(ThreadOf(static_cast<SceUID>(low))->nt.attr, 0x800000FFu) << "user bit added";
    EXPECT_TRUE(log_->Contains("bogus priority 00000005"));
    EXPECT_EQ(Records()[2].value, kErrorStackSizeTooSmall);
    EXPECT_EQ(Records()[3].value, 0x80020001u);
    EXPECT_EQ(Records()[4].value, kErrorIllegalArgument);
    EXPECT_EQ(Records()[5].value, 0x80020191u);
    // Entry 0 is allowed; the VFPU bit stays.
    const Thread *vfpuThread = ThreadOf(static_cast<SceUID>(Records()[6].value));
    ASSERT_NE(vfpuThread, nullptr);
    EXPECT_EQ(vfpuThread->nt.attr, 0x800040FFu);
    // Only the three accepted creations added threads.
    EXPECT_EQ(__KernelThreadList().size(), threadsBefore + 3);
}

// Wake-ups that find no sleep are counted; each later sleep uses one up.
TEST_F(ThreadManTest, WakeupsAheadOfSleepsAreCountedAndTheThirdSleepWaits) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, worker
    li $a2, 40
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $s0, $v0
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
    move $a0, $s0
    TM(sceKernelWakeupThread)
    move $a0, $s0
    TM(sceKernelWakeupThread)
    TM(sceKernelGetThreadId)
    move $a0, $v0
    TM(sceKernelWakeupThread)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    TM(sceKernelDelayThread)
    li $a0, 100
    SYS(record)
    move $a0, $s0
    TM(sceKernelWakeupThread)
    move $a0, $s0
    li $a1, 0
    TM(sceKernelWaitThreadEnd)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    TM(sceKernelSleepThread)
    li $a0, 1
    SYS(record)
    TM(sceKernelSleepThread)
    li $a0, 2
    SYS(record)
    TM(sceKernelSleepThread)
    li $a0, 3
    SYS(record)
    jr $ra
    li $v0, 7
name:
    .asciiz "sleeper"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 6u);
    const SceUID worker = Records()[1].thread;
    const Seen expected = {{root, kErrorIllegalThreadId}, {worker, 1}, {worker, 2}, {root, 100}, {worker, 3}, {root, 7}};
    EXPECT_EQ(Values(), expected);
}

// A thread-end wait with a timeout that runs out, and the release of a delay from outside.
TEST_F(ThreadManTest, AThreadEndWaitTimesOutAndAReleasedDelayEndsAtOnce) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, worker
    li $a2, 20
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $s0, $v0
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
    li $a0, 0
    SYS(record)
    la $s1, timeout
    li $t0, 100
    sw $t0, 0($s1)
    move $a0, $s0
    move $a1, $s1
    TM(sceKernelWaitThreadEnd)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s1)
    SYS(record)
    move $a0, $s0
    TM(sceKernelReleaseWaitThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelReleaseWaitThread)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 1000000
    TM(sceKernelDelayThread)
    move $a0, $v0
    SYS(record)
    jr $ra
    li $v0, 0
timeout:
    .word 0
name:
    .asciiz "delayer"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 6u);
    const SceUID worker = Records()[3].thread;
    // The released worker runs at once (better priority); a second release finds it ended.
    const Seen expected = {{root, 0},   {root, kErrorWaitTimeout}, {root, 0}, {worker, kErrorWaitReleased},
                           {root, 0},   {root, 0x800201A6}};
    EXPECT_EQ(Values(), expected);
    const int64_t waited = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks);
    EXPECT_GE(waited, 100 * kCyclesPerUs);
    EXPECT_LT(waited, 100 * kCyclesPerUs + 10000);
    // The released delay's wake-up event went with the release.
    EXPECT_FALSE(CoreTiming::IsEventPending(__KernelScheduledWakeupEvent(), static_cast<uint64_t>(worker)));
}

// Suspension keeps a ready thread off the processor until it is resumed; termination and
// deletion refuse the current thread and a thread in the wrong state.
TEST_F(ThreadManTest, SuspendResumeTerminateAndDeleteFollowTheThreadsState) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, worker
    li $a2, 40
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $s0, $v0
    move $a0, $s0
    TM(sceKernelSuspendThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
    move $a0, $s0
    TM(sceKernelSuspendThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelSuspendThread)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    TM(sceKernelDelayThread)
    li $a0, 100
    SYS(record)
    move $a0, $s0
    TM(sceKernelResumeThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelResumeThread)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    TM(sceKernelDelayThread)
    move $a0, $s0
    TM(sceKernelDeleteThread)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    TM(sceKernelDeleteThread)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    TM(sceKernelTerminateThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelTerminateThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelGetThreadExitStatus)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelTerminateThread)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteThread)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 1
    SYS(record)
2:  li $a0, 500
    TM(sceKernelDelayThread)
    b 2b
    nop
name:
    .asciiz "suspended"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_GT(Records().size(), 6u);
    const SceUID worker = Records()[6].thread;
    // The suspended worker does not run during the first delay, only during the second.
    const Seen expected = {{root, kErrorThreadIsDormant},
                           {root, 0},
                           {root, 0x800201A3},
                           {root, 100},
                           {root, 0},
                           {root, 0x800201A5},
                           {worker, 1},
                           {root, kErrorThreadNotDormant},
                           {root, kErrorThreadNotDormant},
                           {root, kErrorIllegalThreadId},
                           {root, 0},
                           {root, 0x800201AC},
                           {root, kErrorThreadIsDormant}};
    const Seen seen = Values();
    ASSERT_EQ(seen.size(), expected.size() + 1);
    EXPECT_EQ(Seen(seen.begin(), seen.end() - 1), expected);
    EXPECT_EQ(Records().back().value, 0u);
    EXPECT_EQ(ThreadOf(worker), nullptr);
}

// Callbacks: notified, counted, run by the check call with their arguments; the middle of three
// deleted leaves the other two; the status record copied whole.
TEST_F(ThreadManTest, CallbacksAreNotifiedCheckedReferredAndDeleted) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, handler
    li $a2, 0x33
    TM(sceKernelCreateCallback)
    move $s0, $v0
    la $a0, name
    la $a1, handler
    li $a2, 0x44
    TM(sceKernelCreateCallback)
    move $s1, $v0
    la $a0, name
    la $a1, handler
    li $a2, 0x55
    TM(sceKernelCreateCallback)
    move $s2, $v0
    move $a0, $s0
    li $a1, 0x77
    TM(sceKernelNotifyCallback)
    move $a0, $s0
    li $a1, 0x78
    TM(sceKernelNotifyCallback)
    move $a0, $s0
    TM(sceKernelGetCallbackCount)
    move $a0, $v0
    SYS(record)
    TM(sceKernelCheckCallback)
    move $a0, $v0
    SYS(record)
    TM(sceKernelCheckCallback)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    TM(sceKernelDeleteCallback)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    TM(sceKernelGetCallbackCount)
    move $a0, $v0
    SYS(record)
    move $a0, $s2
    la $a1, status
    TM(sceKernelReferCallbackStatus)
    la $a0, name
    li $a1, 0x10000000
    li $a2, 0
    TM(sceKernelCreateCallback)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
handler:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    sw $a1, 4($sp)
    sw $a2, 8($sp)
    SYS(record)
    lw $a0, 4($sp)
    SYS(record)
    lw $a0, 8($sp)
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
name:
    .asciiz "cb"
    .align 2
status:
    .word 1
    .space 60, 0xEE
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // count 2; the check runs the handler with (notify count, last argument, common argument)
    // and returns 1; the next check finds nothing.
    const Seen expected = {{root, 2}, {root, 2}, {root, 0x78}, {root, 0x33}, {root, 1}, {root, 0},
                           {root, 0}, {root, kErrorUnknownCallbackId}, {root, kErrorIllegalArgument}};
    EXPECT_EQ(Values(), expected);
    const Thread *owner = ThreadOf(root);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(owner->callbacks.size(), 2u);
    const uint32_t status = Symbol("status");
    EXPECT_EQ(ReadGuestU32(status), 56u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "cb");
    EXPECT_EQ(ReadGuestU32(status + 36), static_cast<uint32_t>(root));
    EXPECT_EQ(ReadGuestU32(status + 44), 0x55u);
    EXPECT_EQ(ReadGuestU32(status + 56), 0xEEEEEEEEu) << "nothing past the record";
}

// Priority changes re-queue behind equals; the id list counts every match but writes only what
// fits; the status record follows the size word and the SDK version.
TEST_F(ThreadManTest, PriorityIdListAndStatusRecords) {
    KernelSdkFlags = 0x1000;
    KernelCompiledSdkVersion = 0x03000000;
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $a1, worker
    li $a2, 32
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $s0, $v0
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
    li $a0, 0
    li $a1, 0
    TM(sceKernelChangeThreadPriority)
    li $a0, 100
    SYS(record)
    li $a0, 1
    la $a1, ids
    li $a2, 2
    la $a3, count
    TM(sceKernelGetThreadmanIdList)
    move $a0, $v0
    SYS(record)
    li $a0, 99
    la $a1, ids
    li $a2, 2
    la $a3, count
    TM(sceKernelGetThreadmanIdList)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 200
    TM(sceKernelChangeThreadPriority)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    la $a1, status
    TM(sceKernelReferThreadStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    la $a1, big
    TM(sceKernelReferThreadStatus)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 1
    SYS(record)
    jr $ra
    li $v0, 0
name:
    .asciiz "equal"
    .align 2
count:
    .word 0
ids:
    .word 0, 0, 0xABCDEF
status:
    .word 108
    .space 108, 0xAA
big:
    .word 112
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    const SceUID worker = Records()[0].thread;
    const Seen expected = {{worker, 1},       {root, 100}, {root, 2},
                           {root, 0x800201BB}, {root, 0x80020193}, {root, 0}, {root, 0x800201BC}};
    EXPECT_EQ(Values(), expected);
    // Two idle threads, root, the worker: four threads (the count is written whole).
    EXPECT_EQ(ReadGuestU32(Symbol("count")), 4u);
    EXPECT_NE(ReadGuestU32(Symbol("ids")), 0u);
    EXPECT_EQ(ReadGuestU32(Symbol("ids") + 8), 0xABCDEFu);
    const uint32_t status = Symbol("status");
    EXPECT_EQ(ReadGuestU32(status), 108u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "root");
    EXPECT_EQ(ReadGuestU32(status + 104), 0u) << "the four bytes past the record are cleared";
    EXPECT_EQ(ReadGuestU32(status + 108), 0xAAAAAAAAu);
}

// The row flags: refused inside an interrupt handler or while dispatch is suspended; a row without
// wrapper is answered by the dispatcher.
TEST_F(ThreadManTest, RowFlagsRefuseCallsInsideAnInterruptHandler) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    TM(sceKernelGetThreadId)
    move $a0, $v0
    SYS(record)
    TM(sceKernelGetThreadCurrentPriority)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
)"));
    const SceUID root = StartRoot("main");
    __InterruptsForceInInterrupt(true);
    ASSERT_TRUE(Run());
    const Seen expected = {{root, kErrorInInterrupt}, {root, 32}};
    EXPECT_EQ(Values(), expected);
}

TEST_F(ThreadManTest, RowFlagsRefuseWaitsWhileDispatchIsSuspended) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    TM(sceKernelSuspendDispatchThread)
    move $a0, $v0
    SYS(record)
    li $a0, 0x110
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSema)
    move $a0, $v0
    SYS(record)
    li $a0, 10
    TM(sceKernelDelayThread)
    move $a0, $v0
    SYS(record)
    TM(sceKernelSuspendDispatchThread)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    TM(sceKernelResumeDispatchThread)
    li $a0, 0x110
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSema)
    move $a0, $v0
    SYS(record)
    TM(sceKernelDonateWakeupThread)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Once dispatch is back, the semaphore row reaches its function, which finds no such semaphore.
    const Seen expected = {{root, 1}, {root, kErrorDispatchSuspended}, {root, kErrorDispatchSuspended}, {root, 0},
                           {root, 0x80020199u}, {root, kErrorUnimplementedSyscall}};
    EXPECT_EQ(Values(), expected);
    EXPECT_TRUE(log_->Contains("Unimplemented HLE function sceKernelDonateWakeupThread"));
}

}  // namespace
