// Semaphores and event flags, driven by guest threads through the real "ThreadManForUser" rows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernelEventFlag.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelSemaphore.h"
#include "Core/HLE/sceKernelThread.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Record;
using kernel_test::Records;

class SyncObjectTest : public KernelTest {
protected:
    // Guest data words the programs share: D+0 holds the object's uid.
    static constexpr uint32_t D = kDataBase;

    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        __InterruptsStartup();
        __KernelSemaStartup();
        __KernelEventFlagStartup();
    }
    void TearDown() override {
        __InterruptsStartup();
        KernelTest::TearDown();
    }
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
    // The recorded values alone, in order.
    static std::vector<uint32_t> Seen() {
        std::vector<uint32_t> out;
        for (const Record &r : Records())
            out.push_back(r.value);
        return out;
    }
    // Microseconds between two records.
    static double UsBetween(size_t a, size_t b) {
        return double(Records()[b].ticks - Records()[a].ticks) / double(kCyclesPerUs);
    }
};

// Workers record a marker, then what their wait answered.
const char *const kSemaWorkers = R"(
workerA:
    li $t9, 0x08A00000
    lw $a0, 0($t9)
    li $a1, 3
    li $a2, 0
    TM(sceKernelWaitSema)
    move $s1, $v0
    li $a0, 0xA0
    SYS(record)
    move $a0, $s1
    SYS(record)
    SYS(exit)
workerB:
    li $t9, 0x08A00000
    lw $a0, 0($t9)
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSema)
    move $s1, $v0
    li $a0, 0xB0
    SYS(record)
    move $a0, $s1
    SYS(record)
    SYS(exit)
name:
    .asciz "sema"
    .align 2
)";

// A FIFO semaphore serves a small request behind a large one; the signal bound counts the
// waiters; a negative signal is refused; the status call reports count and waiters.
TEST_F(SyncObjectTest, FifoSemaphorePassesOverALargeRequestAndBoundsTheSignal) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 5
    li $t0, 0
    TM(sceKernelCreateSema)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    la $a0, workerA
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, workerB
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelSignalSema)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 7
    TM(sceKernelSignalSema)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, -1
    TM(sceKernelSignalSema)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00100
    li $t0, 56
    sw $t0, 0($t9)
    move $a0, $s0
    move $a1, $t9
    TM(sceKernelReferSemaStatus)
    li $s3, 0x08A00100
    lw $a0, 44($s3)
    SYS(record)
    lw $a0, 52($s3)
    SYS(record)
    move $a0, $s0
    li $a1, 2
    TM(sceKernelSignalSema)
    move $a0, $s0
    li $a1, 2
    TM(sceKernelSignalSema)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 2
    TM(sceKernelPollSema)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelPollSema)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
)") + kSemaWorkers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    const std::vector<uint32_t> expected = {
        0xB0, 0,           // B wanted 1 and is served although A is ahead of it
        0,                 // the signal itself
        0x800201AE,        // 0 + 7 - 1 waiter > 5
        0x800201BD,        // negative
        0, 1,              // count 0, A still waits
        0xA0, 0,           // 2 + 2 reach A's 3
        0,                 // the second signal
        0x800201AD,        // 1 left
        0,                 // poll 1
    };
    EXPECT_EQ(Seen(), expected);
}

// Waiter A (priority 25) starts waiting before B (priority 20); one unit is signalled.
std::string TwoWaitersOneUnit(uint32_t attr) {
    return std::string(R"(
main:
    la $a0, name
    li $a1, )") + std::to_string(attr) + R"(
    li $a2, 0
    li $a3, 2
    li $t0, 0
    TM(sceKernelCreateSema)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    la $a0, workerA
    li $a1, 25
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, workerB
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelSignalSema)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
workerA:
    li $t9, 0x08A00000
    lw $a0, 0($t9)
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSema)
    li $a0, 0xA0
    SYS(record)
    SYS(exit)
workerB:
    li $t9, 0x08A00000
    lw $a0, 0($t9)
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSema)
    li $a0, 0xB0
    SYS(record)
    SYS(exit)
name:
    .asciz "prio"
    .align 2
)";
}

// A priority semaphore serves the more urgent waiter first, a FIFO one the earlier one.
TEST_F(SyncObjectTest, PrioritySemaphoreServesTheMoreUrgentWaiterFirst) {
    ASSERT_TRUE(LoadWithCalls(TwoWaitersOneUnit(0x100)));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Seen(), std::vector<uint32_t>{0xB0u});
}

TEST_F(SyncObjectTest, FifoSemaphoreServesTheEarlierWaiterFirst) {
    ASSERT_TRUE(LoadWithCalls(TwoWaitersOneUnit(0)));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Seen(), std::vector<uint32_t>{0xA0u});
}

// A timeout below the floor waits the floor and zeroes the word; a woken, cancelled or deleted
// waiter finds the time it had left in its word.
TEST_F(SyncObjectTest, SemaphoreTimeoutsCancelAndDeleteWriteTheTimeLeft) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 3
    li $t0, 0
    TM(sceKernelCreateSema)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    li $t0, 100
    sw $t0, 16($t9)
    li $a0, 0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    li $a2, 0x08A00010
    TM(sceKernelWaitSema)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00000
    lw $a0, 16($t9)
    SYS(record)
    # a signal after 300 of 1000 us
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 300
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelSignalSema)
    # a cancel with a negative count restores the initial count
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, -1
    li $a2, 0x08A00040
    TM(sceKernelCancelSema)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00000
    lw $a0, 0x40($t9)
    SYS(record)
    # delete
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 500
    TM(sceKernelDelayThread)
    move $a0, $s0
    TM(sceKernelDeleteSema)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelPollSema)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
waiter:
    li $t9, 0x08A00000
    li $t0, 1000
    sw $t0, 32($t9)
    lw $a0, 0($t9)
    li $a1, 1
    addiu $a2, $t9, 32
    TM(sceKernelWaitSema)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00000
    lw $a0, 32($t9)
    SYS(record)
    SYS(exit)
name:
    .asciz "timed"
    .align 2
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    const std::vector<Record> r = Records();
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[1].value, 0x800201A8u);
    EXPECT_GE(UsBetween(0, 1), 245.0);
    EXPECT_LT(UsBetween(0, 1), 260.0);
    EXPECT_EQ(r[2].value, 0u);
    // Signalled after about 300 us.
    EXPECT_EQ(r[3].value, 0u);
    EXPECT_GT(r[4].value, 650u);
    EXPECT_LT(r[4].value, 705u);
    // Cancelled after the shortest delay (a delay of 100 us takes longer): the waiter first, then
    // the caller with one waiter counted.
    EXPECT_EQ(r[5].value, 0x800201A9u);
    EXPECT_GT(r[6].value, 700u);
    EXPECT_LT(r[6].value, 905u);
    EXPECT_EQ(r[7].value, 0u);
    EXPECT_EQ(r[8].value, 1u);
    // Deleted after about 500 us.
    EXPECT_EQ(r[9].value, 0x800201B5u);
    EXPECT_GT(r[10].value, 450u);
    EXPECT_LT(r[10].value, 505u);
    EXPECT_EQ(r[11].value, 0u);
    EXPECT_EQ(r[12].value, 0x80020199u);
}

// A callback notified while its thread waits in sceKernelWaitSemaCB runs, and the wait resumes
// and is granted afterwards.
TEST_F(SyncObjectTest, ACallbackRunsDuringASemaphoreWaitThatIsGrantedAfterwards) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 1
    li $t0, 0
    TM(sceKernelCreateSema)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    li $t9, 0x08A00000
    lw $a0, 4($t9)
    li $a1, 0x77
    SYS(notify)
    li $a0, 100
    TM(sceKernelDelayThread)
    li $a0, 0x51
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelSignalSema)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
waiter:
    la $a0, callback
    li $a1, 0
    SYS(createCallback)
    li $t9, 0x08A00000
    sw $v0, 4($t9)
    lw $a0, 0($t9)
    li $a1, 1
    li $a2, 0
    TM(sceKernelWaitSemaCB)
    move $a0, $v0
    SYS(record)
    SYS(exit)
callback:
    move $a0, $a1
    SYS(record)
    li $v0, 0
    jr $ra
    nop
name:
    .asciz "cb"
    .align 2
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Seen(), (std::vector<uint32_t>{0x77, 0x51, 0}));
}

// Event flags: clearing modes, the order of waiters, poll answers, single-waiter refusal,
// cancel and delete handing out the pattern.
TEST_F(SyncObjectTest, EventFlagWaitersAreServedInOrderWithClearingAndHandedThePattern) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0x200
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateEventFlag)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    la $a0, waiter
    li $a1, 20
    li $a2, 0x10
    li $a3, 0
    SYS(startThread)
    la $a0, waiter
    li $a1, 20
    li $a2, 0x14
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    # bit 1 reaches only the first waiter, which clears it
    move $a0, $s0
    li $a1, 1
    TM(sceKernelSetEventFlag)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    li $a3, 0x08A00030
    TM(sceKernelPollEventFlag)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00000
    lw $a0, 0x30($t9)
    SYS(record)
    move $a0, $s0
    li $a1, 6
    TM(sceKernelSetEventFlag)
    # any of 3 with clear-matched on 7
    move $a0, $s0
    li $a1, 3
    li $a2, 0x21
    li $a3, 0x08A00030
    TM(sceKernelPollEventFlag)
    move $a0, $v0
    SYS(record)
    li $t9, 0x08A00000
    lw $a0, 0x30($t9)
    SYS(record)
    move $a0, $s0
    li $a1, 1
    li $a2, 0x30
    li $a3, 0
    TM(sceKernelPollEventFlag)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteEventFlag)
    move $a0, $v0
    SYS(record)
    # a single-waiter flag refuses a second waiter; cancel hands out the new pattern
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateEventFlag)
    move $s0, $v0
    li $t9, 0x08A00000
    sw $s0, 0($t9)
    la $a0, waiter
    li $a1, 20
    li $a2, 0x10
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 2
    li $a2, 0
    li $a3, 0
    li $t0, 0
    TM(sceKernelWaitEventFlag)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0x10
    li $a2, 0x08A00040
    TM(sceKernelCancelEventFlag)
    li $t9, 0x08A00000
    lw $a0, 0x40($t9)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
# waits for bit 1 with clear-matched, out word at D + a0
waiter:
    li $t9, 0x08A00000
    addu $s2, $t9, $a0
    lw $a0, 0($t9)
    li $a1, 1
    li $a2, 0x20
    move $a3, $s2
    li $t0, 0
    TM(sceKernelWaitEventFlag)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s2)
    SYS(record)
    SYS(exit)
name:
    .asciz "flag"
    .align 2
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    const std::vector<uint32_t> expected = {
        0, 1,               // first waiter: satisfied, saw 1
        0x800201AF, 0,      // poll finds the bit cleared; the pattern goes out
        0, 6,               // poll any of 3 on 6: out 6, pattern becomes 4
        0x80020195,         // poll with both clearing modes
        0x800201B5, 4,      // delete wakes the second waiter with the present pattern
        0,                  // the delete itself
        0x800201B0,         // another thread waits already
        0x800201A9, 0x10,   // cancel
        1,                  // one waiter counted
    };
    EXPECT_EQ(Seen(), expected);
}

// A zero timeout waits the floor and never writes the out word; 100 us waits 240.
TEST_F(SyncObjectTest, EventFlagTimeoutsWaitTheFloorAndLeaveTheOutWordAlone) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateEventFlag)
    move $s0, $v0
    li $s3, 0x08A00000
    li $t0, 0xDEAD
    sw $t0, 0x20($s3)
    sw $zero, 0x10($s3)
    li $a0, 0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    li $a3, 0x08A00020
    li $t0, 0x08A00010
    TM(sceKernelWaitEventFlag)
    move $a0, $v0
    SYS(record)
    lw $a0, 0x20($s3)
    SYS(record)
    li $t0, 100
    sw $t0, 0x10($s3)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    li $a3, 0x08A00020
    li $t0, 0x08A00010
    TM(sceKernelWaitEventFlag)
    move $a0, $v0
    SYS(record)
    lw $a0, 0x20($s3)
    SYS(record)
    lw $a0, 0x10($s3)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
name:
    .asciz "late"
    .align 2
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 6u);
    EXPECT_EQ(Seen(), (std::vector<uint32_t>{0, 0x800201A8, 0xDEAD, 0x800201A8, 0, 0}));
    EXPECT_GE(UsBetween(0, 1), 25.0);
    EXPECT_LT(UsBetween(0, 1), 40.0);
    EXPECT_GE(UsBetween(2, 3), 240.0);
    EXPECT_LT(UsBetween(2, 3), 255.0);
}

template <typename T>
std::vector<uint8_t> SaveOf(T &object) {
    StateStream measure(StateStreamMode::Measure);
    object.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    object.SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

// Both kinds come back from a save state with their record, waiters and paused waits.
TEST_F(SyncObjectTest, SemaphoresAndEventFlagsSurviveASaveStateRoundTrip) {
    Semaphore sema;
    sema.ns = {56, "kept", 0x100, 1, 2, 9, 3};
    sema.waitingThreads = {0x111, 0x113, 0x112};
    sema.pausedWaits = {{0x120, 123456789012ull}, {0x115, 0}};
    std::vector<uint8_t> bytes = SaveOf(sema);
    Semaphore semaBack;
    semaBack.waitingThreads = {7};
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    semaBack.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(memcmp(&semaBack.ns, &sema.ns, sizeof(sema.ns)), 0);
    EXPECT_EQ(semaBack.waitingThreads, sema.waitingThreads);
    EXPECT_EQ(semaBack.pausedWaits, sema.pausedWaits);
    EXPECT_EQ(SaveOf(semaBack), bytes);

    EventFlag flag;
    flag.ns = {52, "flags", 0x200, 0x5, 0x7, 2};
    flag.waitingThreads = {{0x111, 3, 0x21, 0x08A00000, 0}, {0x112, 8, 0x01, 0, 99}};
    flag.pausedWaits[0x130] = {0x113, 1, 0x10, 0x08A00010, 5000000000ull};
    std::vector<uint8_t> flagBytes = SaveOf(flag);
    // Section header aside: record, count, 2 waiters, count, key + waiter.
    EXPECT_GE(flagBytes.size(), 52u + 4 + 48 + 4 + 28);
    EventFlag flagBack;
    StateStream flagLoad(flagBytes.data(), flagBytes.size(), StateStreamMode::Load);
    flagBack.SerializeState(flagLoad);
    EXPECT_EQ(flagLoad.ErrorLevel(), 0);
    EXPECT_EQ(memcmp(&flagBack.ns, &flag.ns, sizeof(flag.ns)), 0);
    ASSERT_EQ(flagBack.waitingThreads.size(), 2u);
    EXPECT_EQ(memcmp(flagBack.waitingThreads.data(), flag.waitingThreads.data(), 48), 0);
    ASSERT_EQ(flagBack.pausedWaits.count(0x130), 1u);
    EXPECT_EQ(flagBack.pausedWaits[0x130].pausedTimeout, 5000000000ull);
    EXPECT_EQ(SaveOf(flagBack), flagBytes);
}

}  // namespace
