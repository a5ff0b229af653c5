// Message boxes driven by guest threads through the real "ThreadManForUser" rows.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelMbx.h"
#include "Core/HLE/sceKernelThread.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

constexpr uint32_t kErrorMessageInRing = 0x800201C9;
constexpr uint32_t kErrorNoMessage = 0x800201B2;
constexpr uint32_t kErrorUnknownMbx = 0x8002019B;

class MbxTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        __KernelMbxStartup();
    }
    // "TM(name)" becomes the syscall of that ThreadManForUser row.
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
};

// Starts the thread at label with the priority; $v0 = its id.
const char *const kStartMacro = R"(
.macro START label, prio
    la $a0, tname
    la $a1, \label
    li $a2, \prio
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
.endm
.macro SEND msg
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, \msg
    TM(sceKernelSendMbx)
    move $a0, $v0
    SYS(record)
.endm
.macro POLL
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, recv
    TM(sceKernelPollMbx)
    move $a0, $v0
    SYS(record)
    la $t9, recv
    lw $a0, 0($t9)
    SYS(record)
.endm
)";

// A waiting receiver gets the message handed over (not linked); queued messages come out by
// priority byte, equals in arrival order; a message already queued is refused.
TEST_F(MbxTest, HandsOverToAWaiterAndQueuesByPriority) {
    ASSERT_TRUE(LoadWithCalls(std::string(kStartMacro) + R"(
main:
    la $a0, tname
    li $a1, 0x400
    li $a2, 0
    TM(sceKernelCreateMbx)
    la $t9, boxid
    sw $v0, 0($t9)
    START receiver, 20
    SEND m0
    SEND m1
    SEND m2
    SEND m3
    SEND m1
    POLL
    POLL
    POLL
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, recv
    TM(sceKernelPollMbx)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
receiver:
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, wrecv
    li $a2, 0
    TM(sceKernelReceiveMbx)
    move $a0, $v0
    SYS(record)
    la $t9, wrecv
    lw $a0, 0($t9)
    SYS(record)
    jr $ra
    li $v0, 0
    .align 2
boxid: .word 0
recv: .word 0
wrecv: .word 0
m0: .word 0xDEADBEEF
    .byte 9, 0, 0, 0
m1: .word 0
    .byte 5, 0, 0, 0
m2: .word 0
    .byte 1, 0, 0, 0
m3: .word 0
    .byte 5, 0, 0, 0
tname: .asciiz "box"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_GE(Records().size(), 3u);
    const SceUID receiver = Records()[0].thread;
    const uint32_t m0 = Symbol("m0"), m1 = Symbol("m1"), m2 = Symbol("m2"), m3 = Symbol("m3");
    // The woken receiver (better priority) runs before the sender sees its result.
    const Seen expected = {{receiver, 0}, {receiver, m0}, {root, 0},  {root, 0},  {root, 0},
                           {root, 0},     {root, kErrorMessageInRing}, {root, 0},  {root, m2},
                           {root, 0},     {root, m1},     {root, 0},   {root, m3}, {root, kErrorNoMessage}};
    EXPECT_EQ(Values(), expected);
    EXPECT_EQ(ReadGuestU32(m0), 0xDEADBEEFu) << "a handed-over message is not linked";
}

// Priority waiters: the first of the best priority gets the message; cancel counts every listed
// thread and wakes the rest; a short timeout is raised to 250 us; delete wakes a timed waiter
// and writes back what was left of its timeout.
TEST_F(MbxTest, PriorityWaitersCancelTimeoutAndDelete) {
    ASSERT_TRUE(LoadWithCalls(std::string(kStartMacro) + R"(
main:
    la $a0, tname
    li $a1, 0x100
    li $a2, 0
    TM(sceKernelCreateMbx)
    la $t9, boxid
    sw $v0, 0($t9)
    START waiter, 30
    START waiter, 20
    START waiter, 20
    SEND m1
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, count
    TM(sceKernelCancelReceiveMbx)
    move $a0, $v0
    SYS(record)
    la $t9, count
    lw $a0, 0($t9)
    SYS(record)
    li $t0, 100
    la $t9, tout
    sw $t0, 0($t9)
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, recv
    la $a2, tout
    TM(sceKernelReceiveMbx)
    move $a0, $v0
    SYS(record)
    la $t9, tout
    lw $a0, 0($t9)
    SYS(record)
    START timed, 20
    li $a0, 1000
    TM(sceKernelDelayThread)
    la $t9, boxid
    lw $a0, 0($t9)
    TM(sceKernelDeleteMbx)
    move $a0, $v0
    SYS(record)
    SEND m1
    SYS(done)
1:  b 1b
    nop
waiter:
    addiu $sp, $sp, -8
    la $t9, boxid
    lw $a0, 0($t9)
    move $a1, $sp
    li $a2, 0
    TM(sceKernelReceiveMbx)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($sp)
    SYS(record)
    addiu $sp, $sp, 8
    jr $ra
    li $v0, 0
timed:
    li $t0, 10000
    la $t9, ttout
    sw $t0, 0($t9)
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, trecv
    la $a2, ttout
    TM(sceKernelReceiveMbx)
    move $a0, $v0
    SYS(record)
    la $t9, ttout
    lw $a0, 0($t9)
    SYS(record)
    jr $ra
    li $v0, 0
    .align 2
boxid: .word 0
recv: .word 0
trecv: .word 0
count: .word 0
tout: .word 0
ttout: .word 0
m1: .word 0
    .byte 5, 0, 0, 0
tname: .asciiz "box"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 15u);
    const SceUID first20 = Records()[0].thread;
    const SceUID second20 = Records()[3].thread;
    const SceUID of30 = Records()[5].thread;
    const SceUID timed = Records()[11].thread;
    EXPECT_NE(first20, second20);
    EXPECT_EQ(__KernelGetThreadPriority(first20), 20);
    EXPECT_EQ(__KernelGetThreadPriority(of30), 30);
    const uint32_t m1 = Symbol("m1");
    Seen got = Values();
    // The woken threads (better priorities) run before the waking call's result is recorded;
    // the receive words of the cancelled threads are not written.
    got[4].second = got[6].second = 0;
    got[12].second = 0;
    const Seen expected = {
        {first20, 0},  {first20, m1},   {root, 0},                             // handed over
        {second20, kErrorWaitCancelled}, {second20, 0}, {of30, kErrorWaitCancelled}, {of30, 0},
        {root, 0},     {root, 2},                                              // both counted
        {root, kErrorWaitTimeout},       {root, 0},                            // word zeroed
        {timed, kErrorWaitDeleted},      {timed, 0},   {root, 0},  {root, kErrorUnknownMbx},
    };
    EXPECT_EQ(got, expected);
    const int64_t waited = static_cast<int64_t>(Records()[9].ticks - Records()[8].ticks);
    EXPECT_GE(waited, 250 * kCyclesPerUs) << "100 us is raised to 250";
    EXPECT_LT(waited, 250 * kCyclesPerUs + 10000);
    // About 9000 us of the 10000 were left when the box went.
    EXPECT_GT(Records()[12].value, 8500u);
    EXPECT_LT(Records()[12].value, 9001u);
}

// A message sent while a callback runs on a waiting thread is queued (the wait is paused) and
// taken by that thread when the callback ends; nothing is left behind or received twice.
TEST_F(MbxTest, AWaitPausedForACallbackTakesTheMessageSentMeanwhile) {
    ASSERT_TRUE(LoadWithCalls(std::string(kStartMacro) + R"(
main:
    la $a0, tname
    li $a1, 0
    li $a2, 0
    TM(sceKernelCreateMbx)
    la $t9, boxid
    sw $v0, 0($t9)
    START receiver, 20
    la $t9, cbid
    lw $a0, 0($t9)
    li $a1, 0x77
    TM(sceKernelNotifyCallback)
    li $a0, 100
    TM(sceKernelDelayThread)
    POLL
    SYS(done)
1:  b 1b
    nop
receiver:
    la $a0, tname
    la $a1, handler
    li $a2, 0
    TM(sceKernelCreateCallback)
    la $t9, cbid
    sw $v0, 0($t9)
    la $t9, boxid
    lw $a0, 0($t9)
    la $a1, wrecv
    li $a2, 0
    TM(sceKernelReceiveMbxCB)
    move $a0, $v0
    SYS(record)
    la $t9, wrecv
    lw $a0, 0($t9)
    SYS(record)
    jr $ra
    li $v0, 0
handler:
    addiu $sp, $sp, -8
    sw $ra, 0($sp)
    move $a0, $a1
    SYS(record)
    SEND m1
    lw $ra, 0($sp)
    addiu $sp, $sp, 8
    jr $ra
    li $v0, 0
    .align 2
boxid: .word 0
cbid: .word 0
recv: .word 0
wrecv: .word 0
m1: .word 0
    .byte 5, 0, 0, 0
tname: .asciiz "box"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_GE(Records().size(), 1u);
    const SceUID receiver = Records()[0].thread;
    const uint32_t m1 = Symbol("m1");
    const Seen expected = {{receiver, 0x77}, {receiver, 0}, {receiver, 0}, {receiver, m1},
                           {root, kErrorNoMessage}, {root, 0}};
    EXPECT_EQ(Values(), expected);
}

// A ring the guest broke (a cycle that never comes back to the first message) fails instead of
// walking for ever, for both receive and send.
TEST_F(MbxTest, ABrokenRingFailsInsteadOfLooping) {
    const uint32_t a = kDataBase, b = kDataBase + 0x10, c = kDataBase + 0x20, d = kDataBase + 0x30;
    const int id = sceKernelCreateMbx("box", 0, 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(sceKernelSendMbx(id, a), 0);
    EXPECT_EQ(sceKernelSendMbx(id, b), 0);
    EXPECT_EQ(sceKernelSendMbx(id, c), 0);
    WriteGuestU32(c, b);  // b -> c -> b, never back to a
    WriteGuestU32(b, c);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelPollMbx(id, kDataBase + 0x100)), kErrorMessageInRing);
    EXPECT_EQ(sceKernelSendMbx(id, d), 0) << "the send walk is bounded by the count";
    WriteGuestU32(0xFFFFFFF0, a);  // a link that leads out of memory
    EXPECT_EQ(static_cast<uint32_t>(sceKernelPollMbx(id, kDataBase + 0x100)), 0x800200D3u);
}

// The state section restores the status record, the waiting list and the ring's bookkeeping.
TEST_F(MbxTest, SaveStateRoundTrip) {
    const int id = sceKernelCreateMbx("saved", 0x400, 0);
    ASSERT_GT(id, 0);
    ASSERT_EQ(sceKernelSendMbx(id, kDataBase), 0);
    ASSERT_EQ(sceKernelSendMbx(id, kDataBase + 0x10), 0);
    KernelObjectBase *box = kernelObjects.GetAny(id);
    ASSERT_NE(box, nullptr);
    EXPECT_STREQ(box->KindName(), "Mbx");
    EXPECT_STREQ(box->ObjectName(), "saved");

    StateStream measure(StateStreamMode::Measure);
    box->SerializeState(measure);
    std::vector<uint8_t> buffer(measure.Position());
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    box->SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);

    // The ring's links are guest memory, which a state restores on its own.
    std::vector<uint8_t> ring(GetPointer(kDataBase), GetPointer(kDataBase) + 0x20);
    ASSERT_EQ(sceKernelPollMbx(id, kDataBase + 0x100), 0);
    std::copy(ring.begin(), ring.end(), GetPointer(kDataBase));
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    box->SerializeState(load);
    const uint32_t status = kDataBase + 0x200;
    WriteGuestU32(52, status);
    ASSERT_EQ(sceKernelReferMbxStatus(id, status), 0);
    EXPECT_EQ(ReadGuestU32(status + 36), 0x400u);
    EXPECT_EQ(ReadGuestU32(status + 44), 2u) << "both messages are back";
    EXPECT_EQ(ReadGuestU32(status + 48), kDataBase);
}

}  // namespace
