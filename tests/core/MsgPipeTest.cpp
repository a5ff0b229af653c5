// Message pipes: the buffered transfers called directly, the direct hand-over between guest
// threads through the real "ThreadManForUser" rows.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelMsgPipe.h"
#include "Core/HLE/sceKernelThread.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

// These stay unsigned like the values in the guest records. A direct call returns int, so its
// result goes through U() before it is compared with one of them.
constexpr uint32_t kErrorPipeFull = 0x800201B3;
constexpr uint32_t kErrorPipeEmpty = 0x800201B4;
constexpr uint32_t kErrorIllegalSize = 0x800201BC;

class MsgPipeTest : public KernelTest {
protected:
    // The order matters: the base fixture comes first, then the call table and the pipe module are
    // put on top of it. One test below also calls this by hand after TearDown() to get a fresh
    // kernel for each of its cases.
    void SetUp() override {
        KernelTest::SetUp();
        // LoadWithCalls needs these rows to be registered already, because its sources name the
        // kernel calls as TM(name).
        RegisterHleTable_ThreadManForUser();
        __KernelMsgPipeStartup();
    }
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
};

// Error codes have the top bit set, so as int they are negative. The cast keeps the bits, which
// lets EXPECT_EQ compare them with unsigned constants without mixing signs.
uint32_t U(int value) {
    return static_cast<uint32_t>(value);
}

TEST_F(MsgPipeTest, CreationRefusesBadPartitionsAndAttributes) {
    // Partition 2 and attribute 0 are accepted elsewhere in this test, so the null name alone
    // causes this refusal.
    EXPECT_EQ(U(sceKernelCreateMsgPipe(nullptr, 2, 0, 0, 0)), 0x80020190u);
    EXPECT_EQ(U(sceKernelCreateMsgPipe("p", 7, 0, 0, 0)), 0x800200D2u);
    EXPECT_EQ(U(sceKernelCreateMsgPipe("p", 10, 0, 0, 0)), 0x800200D2u);
    // Partition 3 answers 0x800200D1 where 7 and 10 answer 0x800200D2, so the two kinds of bad
    // partition must stay distinguishable.
    EXPECT_EQ(U(sceKernelCreateMsgPipe("p", 3, 0, 0, 0)), 0x800200D1u);
    EXPECT_EQ(U(sceKernelCreateMsgPipe("p", 2, 0x200, 0, 0)), 0x80020191u);
    // 0x51FF is 0x4000 + 0x1000 + 0x100 + 0xFF. It leaves out 0x200, the bit refused just above,
    // and sets the whole low byte.
    EXPECT_GT(sceKernelCreateMsgPipe("p", 2, 0x51FF, 0, 0), 0) << "the low byte is free";
    EXPECT_EQ(U(sceKernelCreateMsgPipe("p", 2, 0, 0x7FFFFFF0, 0)), 0x80020190u) << "no room for the buffer";
}

// The buffer keeps its bytes in order at its start: a mode-0 send that does not fit moves
// nothing, mode 1 moves what fits; receives take from the start.
TEST_F(MsgPipeTest, BufferedTransfersFillAndDrainInOrder) {
    const int id = sceKernelCreateMsgPipe("buffered", 2, 0, 100, 0);
    ASSERT_GT(id, 0);
    // The areas lie 0x200 bytes apart, more than the longest transfer of 100 bytes, so no transfer
    // can run into the next area or into the result word.
    const uint32_t src = kDataBase, dst = kDataBase + 0x200, result = kDataBase + 0x400;
    // Each source byte equals its index, so a lost, doubled or misplaced byte shows up at its
    // exact position in the final comparison.
    for (uint32_t i = 0; i < 100; ++i)
        WriteGuestU8(static_cast<uint8_t>(i), src + i);

    // The marker tells a written count from an untouched word. It is set again before the refused
    // send, where the word must keep it.
    WriteGuestU32(0xEEEE, result);
    EXPECT_EQ(sceKernelTrySendMsgPipe(id, src, 40, 0, result), 0);
    EXPECT_EQ(ReadGuestU32(result), 40u);
    WriteGuestU32(0xEEEE, result);
    // 40 of the 100 bytes are in use, so 60 are free and 80 do not fit. Mode 0 is all or nothing.
    EXPECT_EQ(U(sceKernelTrySendMsgPipe(id, src + 40, 80, 0, result)), kErrorPipeFull);
    EXPECT_EQ(ReadGuestU32(result), 0xEEEEu) << "nothing moved, nothing written";
    // The same request in mode 1 moves the 60 bytes that fit, source bytes 40 to 99, and the
    // buffer is now exactly full.
    EXPECT_EQ(sceKernelTrySendMsgPipe(id, src + 40, 80, 1, result), 0);
    EXPECT_EQ(ReadGuestU32(result), 60u);
    // An empty send succeeds even on a full buffer, and unlike a refused one it does write its
    // count, 0.
    EXPECT_EQ(sceKernelTrySendMsgPipe(id, src, 0, 0, result), 0);
    EXPECT_EQ(ReadGuestU32(result), 0u);
    // 101 bytes can never fit into a 100-byte buffer, so this is a size error and not "pipe full",
    // even in mode 1 where a part could be moved later.
    EXPECT_EQ(U(sceKernelTrySendMsgPipe(id, src, 101, 1, result)), kErrorIllegalSize);
    // The buffer is still full here, yet the answer is the mode error, so the mode is checked
    // before the room.
    EXPECT_EQ(U(sceKernelTrySendMsgPipe(id, src, 4, 2, result)), 0x80020195u);

    const uint32_t status = kDataBase + 0x600;
    // The caller's size word is 1, but the call still fills the whole record and puts its real
    // size, 56, in that word.
    WriteGuestU32(1, status);
    ASSERT_EQ(sceKernelReferMsgPipeStatus(id, status), 0);
    EXPECT_EQ(ReadGuestU32(status), 56u);
    // Offset 40 holds the buffer size and offset 44 the free bytes, which are 0 after the sends of
    // 40 and 60.
    EXPECT_EQ(ReadGuestU32(status + 40), 100u);
    EXPECT_EQ(ReadGuestU32(status + 44), 0u);

    // Taking 30 bytes leaves 70, which must then be the next ones read, starting with byte 30.
    EXPECT_EQ(sceKernelTryReceiveMsgPipe(id, dst, 30, 0, result), 0);
    EXPECT_EQ(ReadGuestU32(result), 30u);
    // A request of 100 is the largest legal size. Only 70 bytes are left, so mode 1 delivers
    // those, right behind the first 30.
    EXPECT_EQ(sceKernelTryReceiveMsgPipe(id, dst + 30, 100, 1, result), 0);
    EXPECT_EQ(ReadGuestU32(result), 70u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(ReadGuestU8(dst + i), i) << i;
    EXPECT_EQ(U(sceKernelTryReceiveMsgPipe(id, dst, 1, 0, result)), kErrorPipeEmpty);

    // Cancel drops what the buffer holds.
    EXPECT_EQ(sceKernelTrySendMsgPipe(id, src, 10, 0, result), 0);
    // Both addresses for the waiter counts may be 0 when the caller does not want them.
    EXPECT_EQ(sceKernelCancelMsgPipe(id, 0, 0), 0);
    // Mode 1 would accept even one leftover byte, so "empty" here proves that all 10 were dropped.
    EXPECT_EQ(U(sceKernelTryReceiveMsgPipe(id, dst, 1, 1, result)), kErrorPipeEmpty);
    EXPECT_EQ(sceKernelDeleteMsgPipe(id), 0);
    // The first delete took the uid out of use, so the second one gets an unknown-id error.
    EXPECT_EQ(U(sceKernelDeleteMsgPipe(id)), 0x8002019Eu);
}

// Without a buffer a mode-1 receive takes part of a waiting sender's bytes and leaves it
// waiting, a second takes the rest and resumes it; timeouts of 2 us or less fail at once, 3 us
// waits 250 us; cancel counts the waiting receiver and wakes it.
TEST_F(MsgPipeTest, DirectHandOverTimeoutsAndCancel) {
    // RECV records the call's result and then the moved byte count, and passes a null timeout
    // pointer when its third argument is 0. Main lets the sender offer 100 bytes, takes 30 and
    // then the other 70, tries two receives that time out, and finally cancels a receiver that
    // waits for 50 bytes. The pipe has no buffer, so a transfer needs both sides present.
    ASSERT_TRUE(LoadWithCalls(R"(
.macro START label
    la $a0, tname
    la $a1, \label
    li $a2, 20
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
.endm
.macro RECV size, mode, tout
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, dst
    li $a2, \size
    li $a3, \mode
    la $t0, result
    li $t1, \tout
    la $t9, tword
    sw $t1, 0($t9)
    beqz $t1, 2f
    li $t1, 0
    move $t1, $t9
2:  TM(sceKernelReceiveMsgPipe)
    move $a0, $v0
    SYS(record)
    la $t9, result
    lw $a0, 0($t9)
    SYS(record)
.endm
main:
    la $a0, tname
    li $a1, 2
    li $a2, 0
    li $a3, 0
    li $t0, 0
    TM(sceKernelCreateMsgPipe)
    la $t9, pipeid
    sw $v0, 0($t9)
    START sender
    RECV 30, 1, 0
    RECV 150, 1, 0
    RECV 10, 0, 1
    RECV 10, 0, 3
    START receiver
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, scount
    la $a2, rcount
    TM(sceKernelCancelMsgPipe)
    move $a0, $v0
    SYS(record)
    la $t9, rcount
    lw $a0, 0($t9)
    SYS(record)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
sender:
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, src
    li $a2, 100
    li $a3, 0
    la $t0, sresult
    li $t1, 0
    TM(sceKernelSendMsgPipe)
    move $a0, $v0
    SYS(record)
    la $t9, sresult
    lw $a0, 0($t9)
    SYS(record)
    jr $ra
    li $v0, 0
receiver:
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, dst
    li $a2, 50
    li $a3, 0
    li $t0, 0
    li $t1, 0
    TM(sceKernelReceiveMsgPipe)
    move $a0, $v0
    SYS(record)
    jr $ra
    li $v0, 0
    .align 2
pipeid: .word 0
result: .word 0
sresult: .word 0
tword: .word 0
scount: .word 0
rcount: .word 0
src: .space 100, 0x5A
dst: .space 160, 0
tname: .asciiz "pipe"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_GE(Records().size(), 6u);
    // Guest code creates the threads, so their uids are known only from the records they leave.
    // The size check before this keeps the index in range.
    const SceUID sender = Records()[2].thread;
    ASSERT_EQ(Records().size(), 13u);
    const SceUID receiver = Records()[12].thread;
    // The sender's two records stand before main's own for the same receive, so the sender runs
    // before main comes back from its call. Its count is 100, the sum of both pieces and not just
    // the last 70.
    const Seen expected = {
        {root, 0},   {root, 30},                          // part of the sender's bytes
        {sender, 0}, {sender, 100},                       // the rest resumes the sender
        {root, 0},   {root, 70},
        {root, kErrorWaitTimeout}, {root, 0},             // 1 us: at once
        {root, kErrorWaitTimeout}, {root, 0},             // 3 us: a real wait
        // Cancel requests no reschedule; the two timed-out receives left no record to count.
        {root, 0},   {root, 1},   {receiver, kErrorWaitCancelled},
    };
    EXPECT_EQ(Values(), expected);
    // Record 7 is the last one before the 3 us receive and record 8 is that receive's result, so
    // their distance is the length of the wait. The 10000 cycles on top allow for the guest code
    // and calls in between.
    const int64_t waited = static_cast<int64_t>(Records()[8].ticks - Records()[7].ticks);
    EXPECT_GE(waited, 250 * kCyclesPerUs);
    EXPECT_LT(waited, 250 * kCyclesPerUs + 10000);
    // Records 5 and 6 enclose the 1 us receive in the same way. Its bound of 20 us lies well under
    // the 250 us of a real wait.
    const int64_t atOnce = static_cast<int64_t>(Records()[6].ticks - Records()[5].ticks);
    EXPECT_LT(atOnce, 20 * kCyclesPerUs);
}

// A wait that ended without data (timed out at once, timed out later, released) leaves no record
// behind: the same thread's next wait on the pipe, with another buffer, is the one served. The
// waiter (priority 20) waits first with the old buffer, then with the new one; main then moves 8
// bytes the other way.
TEST_F(MsgPipeTest, AWaitThatEndedWithoutDataLeavesNoRecordForTheNextWait) {
    // The values are written into the guest's "how" word, where main compares them with 1 and 2,
    // so their order must match the assembly.
    enum How : uint32_t { kTimedOutAtOnce, kTimedOutLater, kReleased };
    struct Case {
        bool waiterSends;
        uint32_t bufSize;
    };
    // A sender on a 64-byte buffer is left out: its 8 bytes would fit at once and it would not
    // wait at all.
    const Case sides[] = {{false, 0}, {false, 64}, {true, 0}};
    for (const Case &c : sides) {
        for (How how : {kTimedOutAtOnce, kTimedOutLater, kReleased}) {
            SCOPED_TRACE(testing::Message() << "sends " << c.waiterSends << " buffer " << c.bufSize << " how "
                                            << how);
            // The framework has already run SetUp() once. Restarting the kernel for each of the
            // nine combinations stops records, pipes and threads of one case from reaching the
            // next.
            TearDown();
            SetUp();
            // TRANSFER sends or receives according to "side", and main always does the opposite.
            // For a late timeout main first sleeps past the wait's end; for a release it wakes the
            // waiter itself. The waiter uses separate buffers and result words for its two waits,
            // so the test can see which of them was served.
            ASSERT_TRUE(LoadWithCalls(R"(
.macro TRANSFER
    la $t9, side
    lw $t9, 0($t9)
    bnez $t9, 8f
    nop
    TM(sceKernelReceiveMsgPipe)
    b 9f
    nop
8:  TM(sceKernelSendMsgPipe)
9:
.endm
main:
    la $a0, tname
    li $a1, 2
    li $a2, 0
    la $t9, bufsize
    lw $a3, 0($t9)
    li $t0, 0
    TM(sceKernelCreateMsgPipe)
    la $t9, pipeid
    sw $v0, 0($t9)
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    la $t9, how
    lw $t9, 0($t9)
    li $t8, 1
    bne $t9, $t8, 1f
    nop
    li $a0, 1000
    li $a1, 0
    SYS(delay)
1:  la $t9, how
    lw $t9, 0($t9)
    li $t8, 2
    bne $t9, $t8, 2f
    nop
    move $a0, $s0
    TM(sceKernelReleaseWaitThread)
2:  la $t9, pipeid
    lw $a0, 0($t9)
    la $a2, side
    lw $a2, 0($a2)
    la $a1, src
    beqz $a2, 3f
    nop
    la $a1, got
3:  li $a2, 8
    li $a3, 0
    li $t0, 0
    li $t1, 0
    la $t9, side
    lw $t9, 0($t9)
    bnez $t9, 4f
    nop
    TM(sceKernelSendMsgPipe)
    b 5f
    nop
4:  TM(sceKernelReceiveMsgPipe)
5:  move $a0, $v0
    SYS(record)
    SYS(done)
6:  b 6b
    nop
waiter:
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, old
    li $a2, 8
    li $a3, 0
    la $t0, result1
    la $t1, tword
    lw $t9, 0($t1)
    bnez $t9, 1f
    nop
    li $t1, 0
1:  TRANSFER
    move $a0, $v0
    SYS(record)
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, new
    li $a2, 8
    li $a3, 0
    la $t0, result2
    li $t1, 0
    TRANSFER
    move $a0, $v0
    SYS(record)
    la $t9, result2
    lw $a0, 0($t9)
    SYS(record)
    li $a0, 0
    SYS(sleep)
    .align 2
side: .word 0
bufsize: .word 0
how: .word 0
tword: .word 0
pipeid: .word 0
result1: .word 0
result2: .word 0
old: .word 0x11111111, 0x11111111
new: .word 0x22222222, 0x22222222
src: .word 0x33333333, 0x33333333
got: .word 0, 0
tname: .asciiz "pipe"
)"));
            // The parameters go in after loading, which places the program's own zero words, and
            // before the root thread starts to read them.
            WriteGuestU32(c.waiterSends ? 1 : 0, Symbol("side"));
            WriteGuestU32(c.bufSize, Symbol("bufsize"));
            WriteGuestU32(how, Symbol("how"));
            // 1 fails at once and 3 becomes a real wait. With 0 the waiter passes a null timeout
            // pointer, so only the release can end its first wait.
            WriteGuestU32(how == kTimedOutAtOnce ? 1 : how == kTimedOutLater ? 3 : 0, Symbol("tword"));
            const uint32_t oldArea = Symbol("old"), newArea = Symbol("new");
            // A receiving waiter starts with cleared buffers, so any byte that arrives is visible.
            // A sending one keeps the two patterns, which tell main whose bytes it got.
            if (!c.waiterSends) {
                for (uint32_t area : {oldArea, newArea})
                    FillGuestMemory(area, 0, 8);
            }
            const SceUID root = StartRoot("main");
            ASSERT_TRUE(Run());
            ASSERT_GE(Records().size(), 1u);
            const SceUID waiter = Records()[0].thread;
            const uint32_t firstEnd = how == kReleased ? kErrorWaitReleased : kErrorWaitTimeout;
            // The waiter reports the end of its first wait, then success and 8 bytes for its
            // second. Main's transfer must succeed as well, and its record comes last.
            const Seen expected = {{waiter, firstEnd}, {waiter, 0}, {waiter, 8}, {root, 0}};
            EXPECT_EQ(Values(), expected);
            if (c.waiterSends) {
                // A leftover record of the first wait would have handed main 0x11111111 from the
                // old buffer.
                EXPECT_EQ(ReadGuestU32(Symbol("got")), 0x22222222u);
                EXPECT_EQ(ReadGuestU32(Symbol("got") + 4), 0x22222222u);
            } else {
                EXPECT_EQ(ReadGuestU32(newArea), 0x33333333u);
                EXPECT_EQ(ReadGuestU32(newArea + 4), 0x33333333u);
                EXPECT_EQ(ReadGuestU32(oldArea), 0u);
                EXPECT_EQ(ReadGuestU32(oldArea + 4), 0u);
            }
        }
    }
}

// A thread that ends while it waits leaves no record: cancel counts no waiter.
TEST_F(MsgPipeTest, AThreadThatEndsWhileWaitingLeavesNoRecord) {
    // The waiter blocks in a receive without timeout and main terminates it there. The receive
    // count starts as 0xEEEE, so the 0 recorded later must have been written by the cancel call.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, tname
    li $a1, 2
    li $a2, 0
    li $a3, 0
    li $t0, 0
    TM(sceKernelCreateMsgPipe)
    la $t9, pipeid
    sw $v0, 0($t9)
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $v0
    TM(sceKernelTerminateThread)
    move $a0, $v0
    SYS(record)
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, scount
    la $a2, rcount
    TM(sceKernelCancelMsgPipe)
    la $t9, rcount
    lw $a0, 0($t9)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
waiter:
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, buf
    li $a2, 8
    li $a3, 0
    li $t0, 0
    li $t1, 0
    TM(sceKernelReceiveMsgPipe)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
    .align 2
pipeid: .word 0
scount: .word 0
rcount: .word 0xEEEE
buf: .space 8, 0
tname: .asciiz "pipe"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Both records are main's: the result of the termination and the count of waiting receivers.
    // The terminated thread never gets to record its receive result.
    const Seen expected = {{root, 0}, {root, 0}};
    EXPECT_EQ(Values(), expected);
}

// The state section restores the status record (free bytes included) and the lists.
TEST_F(MsgPipeTest, SaveStateRoundTrip) {
    const int id = sceKernelCreateMsgPipe("saved", 2, 0x1000, 100, 0);
    ASSERT_GT(id, 0);
    // 10 of 100 bytes go in, so the state about to be saved has 90 free.
    ASSERT_EQ(sceKernelTrySendMsgPipe(id, kDataBase, 10, 0, 0), 0);
    KernelObjectBase *pipe = kernelObjects.GetAny(id);
    ASSERT_NE(pipe, nullptr);
    EXPECT_STREQ(pipe->KindName(), "MsgPipe");
    EXPECT_STREQ(pipe->ObjectName(), "saved");

    // The measuring pass moves no data and only yields the size, so the real save gets a buffer
    // that fits exactly.
    StateStream measure(StateStreamMode::Measure);
    pipe->SerializeState(measure);
    std::vector<uint8_t> buffer(measure.Position());
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    pipe->SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);

    // Another 50 bytes bring the free count down to 40. Without this change a load that did
    // nothing would pass unnoticed.
    ASSERT_EQ(sceKernelTrySendMsgPipe(id, kDataBase, 50, 0, 0), 0);
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    pipe->SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    const uint32_t status = kDataBase + 0x200;
    WriteGuestU32(56, status);
    ASSERT_EQ(sceKernelReferMsgPipeStatus(id, status), 0);
    EXPECT_EQ(ReadGuestU32(status + 36), 0x1000u);
    EXPECT_EQ(ReadGuestU32(status + 44), 90u) << "the free bytes as saved";
    // 91 bytes are one more than the 90 restored, so this shows that sends use the loaded count
    // too and not only the status call.
    EXPECT_EQ(U(sceKernelTrySendMsgPipe(id, kDataBase, 91, 0, 0)), kErrorPipeFull);
}

// Bytes sent while a callback runs on a receiver waiting in the CB form (the wait is paused) are
// taken by that receiver when the callback ends.
TEST_F(MsgPipeTest, AWaitPausedForACallbackTakesTheBytesSentMeanwhile) {
    // The receiver waits for 8 bytes on an empty 64-byte buffer until main notifies its callback.
    // The handler runs on the receiver's own thread and sends the 8 bytes itself, so they arrive
    // while no active wait could take them. Main's last try then looks for a byte left behind.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, tname
    li $a1, 2
    li $a2, 0
    li $a3, 64
    li $t0, 0
    TM(sceKernelCreateMsgPipe)
    la $t9, pipeid
    sw $v0, 0($t9)
    la $a0, tname
    la $a1, receiver
    li $a2, 20
    li $a3, 0x1000
    li $t0, 0
    li $t1, 0
    TM(sceKernelCreateThread)
    move $a0, $v0
    li $a1, 0
    li $a2, 0
    TM(sceKernelStartThread)
    la $t9, cbid
    lw $a0, 0($t9)
    li $a1, 0x77
    TM(sceKernelNotifyCallback)
    li $a0, 100
    TM(sceKernelDelayThread)
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, dst
    li $a2, 1
    li $a3, 1
    li $t0, 0
    TM(sceKernelTryReceiveMsgPipe)
    move $a0, $v0
    SYS(record)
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
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, dst
    li $a2, 8
    li $a3, 0
    la $t0, result
    li $t1, 0
    TM(sceKernelReceiveMsgPipeCB)
    move $a0, $v0
    SYS(record)
    la $t9, result
    lw $a0, 0($t9)
    SYS(record)
    la $t9, dst
    lw $a0, 4($t9)
    SYS(record)
    jr $ra
    li $v0, 0
handler:
    addiu $sp, $sp, -8
    sw $ra, 0($sp)
    move $a0, $a1
    SYS(record)
    la $t9, pipeid
    lw $a0, 0($t9)
    la $a1, src
    li $a2, 8
    li $a3, 0
    li $t0, 0
    TM(sceKernelTrySendMsgPipe)
    move $a0, $v0
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 8
    jr $ra
    li $v0, 0
    .align 2
pipeid: .word 0
cbid: .word 0
result: .word 0
src: .word 0x11111111, 0x22222222
dst: .space 8, 0
tname: .asciiz "pipe"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_GE(Records().size(), 1u);
    const SceUID receiver = Records()[0].thread;
    // In order: the callback argument, the handler's send, then the receive's result, count and
    // second data word. Main finds the pipe empty, so the bytes were taken once and nothing stayed
    // in the buffer.
    const Seen expected = {{receiver, 0x77}, {receiver, 0}, {receiver, 0}, {receiver, 8},
                           {receiver, 0x22222222}, {root, kErrorPipeEmpty}};
    EXPECT_EQ(Values(), expected);
}

}  // namespace
