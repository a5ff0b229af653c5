// A thread that is deleted in the middle of a timed wait leaves nothing behind for the thread
// that gets its uid next: that thread waits on the same object until it is signalled, for every
// kind of timed wait.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelEventFlag.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelSemaphore.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceUmd.h"
#include "Core/Util/BlockAllocator.h"
#include "KernelTestSupport.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

// How guest code makes one object, waits on it and signals it. create leaves the object's uid
// in $v0 (main thread); wait runs on the waiter with the uid in $s0 and its timeout word's
// address in $s7; signal runs on the main thread with the uid in $s0.
struct TimedWaitKind {
    const char *name;
    const char *create;
    const char *wait;
    const char *signal;
};

void PrintTo(const TimedWaitKind &kind, std::ostream *os) {
    *os << kind.name;
}

const TimedWaitKind kKinds[] = {
    {"Semaphore",
     R"(
    la $a0, oname
    li $a1, 0
    li $a2, 0
    li $a3, 1
    li $t0, 0
    CALL(ThreadManForUser.sceKernelCreateSema)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    move $a2, $s7
    CALL(ThreadManForUser.sceKernelWaitSema)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    CALL(ThreadManForUser.sceKernelSignalSema)
)"},
    {"EventFlag",
     R"(
    la $a0, oname
    li $a1, 0
    li $a2, 0
    li $a3, 0
    CALL(ThreadManForUser.sceKernelCreateEventFlag)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    li $a3, 0
    move $t0, $s7
    CALL(ThreadManForUser.sceKernelWaitEventFlag)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    CALL(ThreadManForUser.sceKernelSetEventFlag)
)"},
    {"MessageBox",
     R"(
    la $a0, oname
    li $a1, 0
    li $a2, 0
    CALL(ThreadManForUser.sceKernelCreateMbx)
)",
     R"(
    move $a0, $s0
    la $a1, received
    move $a2, $s7
    CALL(ThreadManForUser.sceKernelReceiveMbx)
)",
     R"(
    move $a0, $s0
    la $a1, message
    CALL(ThreadManForUser.sceKernelSendMbx)
)"},
    {"MessagePipe",
     R"(
    la $a0, oname
    li $a1, 2
    li $a2, 0
    li $a3, 0
    li $t0, 0
    CALL(ThreadManForUser.sceKernelCreateMsgPipe)
)",
     R"(
    move $a0, $s0
    la $a1, received
    li $a2, 4
    li $a3, 0
    li $t0, 0
    move $t1, $s7
    CALL(ThreadManForUser.sceKernelReceiveMsgPipe)
)",
     R"(
    move $a0, $s0
    la $a1, message
    li $a2, 4
    li $a3, 0
    li $t0, 0
    li $t1, 0
    CALL(ThreadManForUser.sceKernelSendMsgPipe)
)"},
    // Locked by the main thread from the start.
    {"Mutex",
     R"(
    la $a0, oname
    li $a1, 0
    li $a2, 1
    li $a3, 0
    CALL(ThreadManForUser.sceKernelCreateMutex)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    move $a2, $s7
    CALL(ThreadManForUser.sceKernelLockMutex)
)",
     R"(
    move $a0, $s0
    li $a1, 1
    CALL(ThreadManForUser.sceKernelUnlockMutex)
)"},
    {"LwMutex",
     R"(
    la $a0, workarea
    la $a1, oname
    li $a2, 0
    li $a3, 1
    li $t0, 0
    CALL(ThreadManForUser.sceKernelCreateLwMutex)
)",
     R"(
    la $a0, workarea
    li $a1, 1
    move $a2, $s7
    CALL(Kernel_Library.sceKernelLockLwMutex)
)",
     R"(
    la $a0, workarea
    li $a1, 1
    CALL(Kernel_Library.sceKernelUnlockLwMutex)
)"},
    // One block, taken by the main thread.
    {"FixedPool",
     R"(
    la $a0, oname
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 1
    li $t1, 0
    CALL(ThreadManForUser.sceKernelCreateFpl)
    move $s2, $v0
    move $a0, $v0
    la $a1, held
    CALL(ThreadManForUser.sceKernelTryAllocateFpl)
    move $v0, $s2
)",
     R"(
    move $a0, $s0
    la $a1, received
    move $a2, $s7
    CALL(ThreadManForUser.sceKernelAllocateFpl)
)",
     R"(
    move $a0, $s0
    la $a1, held
    lw $a1, 0($a1)
    CALL(ThreadManForUser.sceKernelFreeFpl)
)"},
    // All of it taken by the main thread.
    {"VariablePool",
     R"(
    la $a0, oname
    li $a1, 2
    li $a2, 0
    li $a3, 0x1000
    li $t0, 0
    CALL(ThreadManForUser.sceKernelCreateVpl)
    move $s2, $v0
    move $a0, $v0
    li $a1, 4056
    la $a2, held
    CALL(ThreadManForUser.sceKernelTryAllocateVpl)
    move $v0, $s2
)",
     R"(
    move $a0, $s0
    li $a1, 16
    la $a2, received
    move $a3, $s7
    CALL(ThreadManForUser.sceKernelAllocateVpl)
)",
     R"(
    move $a0, $s0
    la $a1, held
    lw $a1, 0($a1)
    CALL(ThreadManForUser.sceKernelFreeVpl)
)"},
    // The end of a sleeping thread of the best priority, woken by the signal.
    {"ThreadEnd",
     R"(
    la $a0, oname
    la $a1, sleeper
    li $a2, 16
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    CALL(ThreadManForUser.sceKernelCreateThread)
    move $s2, $v0
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    CALL(ThreadManForUser.sceKernelStartThread)
    move $v0, $s2
)",
     R"(
    move $a0, $s0
    move $a1, $s7
    CALL(ThreadManForUser.sceKernelWaitThreadEnd)
)",
     R"(
    move $a0, $s0
    CALL(ThreadManForUser.sceKernelWakeupThread)
)"},
    // The drive, deactivated, waited on for its activated state.
    {"UmdDrive",
     R"(
    li $a0, 1
    la $a1, drive
    CALL(sceUmdUser.sceUmdDeactivate)
)",
     R"(
    li $a0, 0x20
    lw $a1, 0($s7)
    CALL(sceUmdUser.sceUmdWaitDriveStatWithTimer)
)",
     R"(
    li $a0, 1
    la $a1, drive
    CALL(sceUmdUser.sceUmdActivate)
)"},
};

// Records, in order: the first waiter's uid, the second waiter's uid, 0x5000 once the first
// waiter's timeout is long past, what the second waiter's wait gave, 0x6000.
std::string Program(const TimedWaitKind &kind) {
    std::string source = R"(
main:
    # Past 4080 objects, uids are handed out again lowest first.
    li $s6, 4100
1:  la $a0, oname
    li $a1, 0
    li $a2, 0
    li $a3, 1
    li $t0, 0
    CALL(ThreadManForUser.sceKernelCreateSema)
    move $a0, $v0
    CALL(ThreadManForUser.sceKernelDeleteSema)
    addiu $s6, $s6, -1
    bnez $s6, 1b
    nop
)";
    source += kind.create;
    source += R"(
    la $t9, object
    sw $v0, 0($t9)
    move $s0, $v0
    li $s3, 2000
    jal spawn
    nop
    move $s1, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    CALL(ThreadManForUser.sceKernelTerminateDeleteThread)
    li $s3, 1000000
    jal spawn
    nop
    move $a0, $v0
    SYS(record)
    li $a0, 5000
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0x5000
    SYS(record)
)";
    source += kind.signal;
    source += R"(
    li $a0, 10000
    CALL(ThreadManForUser.sceKernelDelayThread)
    li $a0, 0x6000
    SYS(record)
    SYS(done)
1:  b 1b
    nop

# A waiter of priority 20 (better than main's) with the timeout $s3; $v0 = its uid.
spawn:
    move $s5, $ra
    la $a0, tname
    la $a1, waiter
    li $a2, 20
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    CALL(ThreadManForUser.sceKernelCreateThread)
    move $s4, $v0
    la $a2, timeout
    sw $s3, 0($a2)
    move $a0, $v0
    li $a1, 4
    CALL(ThreadManForUser.sceKernelStartThread)
    move $v0, $s4
    jr $s5
    nop

# Waits with the timeout word on its own stack, records the result and ends.
waiter:
    move $s7, $a1
    la $t9, object
    lw $s0, 0($t9)
)";
    source += kind.wait;
    source += R"(
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)

sleeper:
    CALL(ThreadManForUser.sceKernelSleepThread)
    jr $ra
    li $v0, 0

    .align 4
object:   .word 0
timeout:  .word 0
held:     .word 0
received: .word 0
message:  .word 0, 0x600D
workarea: .space 32
oname:    .asciz "object"
tname:    .asciz "waiter"
drive:    .asciz "disc0:"
)";
    return source;
}

class StoppedThreadTimeoutTest : public KernelTest, public testing::WithParamInterface<TimedWaitKind> {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        RegisterHleTable_Kernel_Library();
        RegisterHleTable_sceUmdUser();
        __InterruptsStartup();
        __KernelMemoryStartup();
        // Pools come from the bottom of the user partition: keep them off the program.
        UserPartitionAllocator.AllocAt(kCodeBase, 0x10000, "program");
        __KernelSemaStartup();
        __KernelEventFlagStartup();
        __KernelMbxStartup();
        __KernelMsgPipeStartup();
        __KernelMutexStartup();
        __UmdStartup();
    }
    void TearDown() override {
        __KernelMutexTeardown();
        __InterruptsStartup();
        KernelTest::TearDown();
        __KernelMemoryTeardown();
    }
};

TEST_P(StoppedThreadTimeoutTest, TheNextThreadWithTheUidWaitsUntilSignalled) {
    RunMain(Program(GetParam()), 20000000);
    ASSERT_EQ(Records().size(), 5u);
    const SceUID first = static_cast<SceUID>(Records()[0].value);
    ASSERT_GT(first, 0);
    ASSERT_EQ(Records()[1].value, Records()[0].value) << "the second waiter has the first one's uid";
    const SceUID root = Records()[0].thread;
    const std::vector<std::pair<SceUID, uint32_t>> expected = {
        {root, static_cast<uint32_t>(first)}, {root, static_cast<uint32_t>(first)}, {root, 0x5000},
        {first, 0}, {root, 0x6000}};
    EXPECT_EQ(Values(), expected);
}

INSTANTIATE_TEST_SUITE_P(EveryTimedWait, StoppedThreadTimeoutTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<TimedWaitKind> &info) { return info.param.name; });

}  // namespace
