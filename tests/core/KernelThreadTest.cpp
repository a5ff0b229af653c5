// Guest threads running real MIPS code: delays, sleeps and wake-ups, exits through the thread
// return stub, thread-end waits with their timeouts, callbacks taken during waits, nested guest
// calls, extended stacks; and the scheduler's rules checked on the thread objects themselves.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "KernelTestSupport.h"

namespace {

using kernel_test::ActionLog;
using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

// Root runs at priority 32 and the worker at 30, and the lower number wins, so startThread
// switches at once and the worker's 1 lands ahead of root's 101. The worker sets 7 in the delay
// slot of its return; that becomes its exit status and comes back to root as the result of
// waitEnd.
TEST_F(KernelTest, ADelayedThreadReturnsFromItsEntryAndEndsTheWaitOfAnotherWithTimeLeft) {
    ASSERT_TRUE(Load(R"(
main:
    li $a0, 100
    SYS(record)
    la $a0, worker
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    li $a0, 101
    SYS(record)
    la $s1, timeout
    li $t0, 5000
    sw $t0, 0($s1)
    move $a0, $s0
    move $a1, $s1
    li $a2, 0
    SYS(waitEnd)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s1)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    li $a0, 1
    SYS(record)
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    li $a0, 2
    SYS(record)
    jr $ra
    li $v0, 7
timeout:
    .word 0
)"));
    // StartRoot looks the label up in the symbols of the program just assembled, so it can only
    // follow a successful Load.
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());

    // The checks below index records 1 to 5, so a shorter run has to stop here.
    ASSERT_EQ(Records().size(), 6u);
    // The worker's id is only known to the guest, which got it from startThread, so it is taken
    // from the first record the worker made.
    const SceUID worker = Records()[1].thread;
    // The better-priority worker runs as soon as it is started, and again when its delay ends.
    const Seen expected = {{root, 100}, {worker, 1}, {root, 101}, {worker, 2}, {root, 7}, {root, Records()[5].value}};
    // The last expected value is copied from the record itself, so this comparison only proves who
    // recorded it and when; the time left is checked with a tolerance below.
    EXPECT_EQ(Values(), expected);
    // 1000 us wait 1010; the switches and the charged cycles come on top.
    const int64_t delayed = static_cast<int64_t>(Records()[3].ticks - Records()[1].ticks);
    // Record 1 comes just before the delay and record 3 just after it. At 222 cycles per us the
    // delay is 1010 * 222 = 224220 cycles, and the 10000 above that leave room for switching.
    EXPECT_GE(delayed, 1010 * kCyclesPerUs);
    EXPECT_LT(delayed, 1010 * kCyclesPerUs + 10000);
    // What was left of the 5000 us when the worker ended, just after its last record.
    const int64_t waited = static_cast<int64_t>(Records()[3].ticks - Records()[2].ticks) / kCyclesPerUs;
    // Root's wait is measured from its own record 101 to the worker's last record. Neither is the
    // exact moment the wait began or ended, hence the 2 us of tolerance.
    EXPECT_NEAR(static_cast<double>(Records()[5].value), 5000.0 - static_cast<double>(waited), 2.0);
    EXPECT_LT(Records()[5].value, 4000u) << Records()[5].value;

    // The object has to survive the thread's return, because a waitEnd on a dormant thread answers
    // straight from its stored exit status.
    Thread *ended = ThreadOf(worker);
    ASSERT_NE(ended, nullptr) << "a returned thread stays registered";
    EXPECT_EQ(ended->nt.status, static_cast<uint32_t>(kThreadDormant));
    EXPECT_EQ(ended->nt.exitStatus, 7u);
    EXPECT_TRUE(log_->Contains("Context switch: root -> worker ("));
    EXPECT_TRUE(log_->Contains("thread started) +"));
    // While both waited, the idle loop ran and skipped ahead to the wake-up.
    EXPECT_TRUE(log_->Contains("Context switch: root -> idle0 ("));
    EXPECT_TRUE(log_->Contains(", thread delay finished) +"));
    EXPECT_TRUE(log_->HasLineEndingWith("__KernelReturnFromThread: 7\n"));
}

// The sleeper's 40 is worse than root's 32, so it first runs when root blocks in waitEnd. It
// sleeps past the 100 us timeout, and root gets the error with 0 in the timeout word. The wake-up
// only makes it ready, so root goes on into a second wait, without a timeout, which the exit with
// 3 ends.
TEST_F(KernelTest, AThreadEndWaitTimesOutWithZeroLeftThenIsSatisfiedByTheExitStatus) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, sleeper
    li $a1, 40
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    la $s1, timeout
    li $t0, 100
    sw $t0, 0($s1)
    move $a0, $s0
    move $a1, $s1
    li $a2, 0
    SYS(waitEnd)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s1)
    SYS(record)
    move $a0, $s0
    SYS(wakeup)
    move $a0, $s0
    li $a1, 0
    li $a2, 0
    SYS(waitEnd)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
sleeper:
    li $a0, 0
    SYS(sleep)
    li $a0, 0x5
    SYS(record)
    li $a0, 3
    SYS(exit)
timeout:
    .word 0
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // With too few records the id falls back to 0, so the comparison fails cleanly instead of
    // reading past the end.
    const SceUID sleeper = Records().size() > 2 ? Records()[2].thread : 0;
    const Seen expected = {{root, 0x800201A8}, {root, 0}, {sleeper, 5}, {root, 3}};
    EXPECT_EQ(Values(), expected);
    // The expected list takes the sleeper's id from the record it is compared with, so it would
    // match root as well; this rules that out.
    EXPECT_NE(sleeper, root);
    // The timeout came 100 us after the wait began.
    const int64_t waited = static_cast<int64_t>(Records()[0].ticks) / kCyclesPerUs;
    // No earlier record exists to subtract, so the absolute time is used. It includes root's few
    // steps before the wait, which the 50 us of slack allow for.
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 150);
}

// The sleeper is worse than root and does not run until root delays, so the first two wake-ups
// find it not yet asleep and raise its count to 2. Root's delays of 100 us give it the time to use
// them up and reach its third sleep.
TEST_F(KernelTest, WakeUpsSentBeforeASleepAreCountedAndEachEndsOneSleep) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, sleeper
    li $a1, 40
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    move $a0, $s0
    SYS(wakeup)
    move $a0, $s0
    SYS(wakeup)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    li $a0, 200
    SYS(record)
    move $a0, $s0
    SYS(wakeup)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    SYS(done)
1:  b 1b
    nop
sleeper:
    li $a0, 0
    SYS(sleep)
    li $a0, 0
    SYS(sleep)
    li $a0, 5
    SYS(record)
    li $a0, 0
    SYS(sleep)
    li $a0, 6
    SYS(record)
    jr $ra
    li $v0, 0
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u);
    const SceUID sleeper = Records()[0].thread;
    // Two sleeps return at once; the third waits for the wake-up sent after it.
    const Seen expected = {{sleeper, 5}, {root, 200}, {sleeper, 6}};
    EXPECT_EQ(Values(), expected);
    // Two wake-ups were counted and two sleeps consumed them. The third ended a sleep in progress,
    // so it never entered the count.
    EXPECT_EQ(ThreadOf(sleeper)->nt.wakeupCount, 0);
}

// The owner's 30 beats root's 32, so it has stored the callback id in cbid and gone to sleep with
// callbacks allowed before root reads that word. Both notifications arrive before the handler can
// run, so it is called once, with the later argument 10; the 9 is overwritten.
TEST_F(KernelTest, ACallbackRunsOnASleepingThreadWhichThenSleepsOn) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, owner
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s0, $v0
    la $s1, cbid
    lw $a0, 0($s1)
    li $a1, 9
    SYS(notify)
    lw $a0, 0($s1)
    li $a1, 10
    SYS(notify)
    li $a0, 300
    li $a1, 0
    SYS(delay)
    li $a0, 200
    SYS(record)
    move $a0, $s0
    SYS(wakeup)
    SYS(done)
1:  b 1b
    nop
owner:
    la $a0, handler
    li $a1, 0x55
    SYS(createCallback)
    la $t0, cbid
    sw $v0, 0($t0)
    li $a0, 1
    SYS(sleep)
    move $a0, $v0
    SYS(record)
    li $a0, 77
    SYS(record)
    jr $ra
    li $v0, 0
handler:
    move $s4, $a1
    move $s5, $a2
    SYS(record)
    move $a0, $s4
    SYS(record)
    move $a0, $s5
    SYS(record)
    jr $ra
    li $v0, 0
cbid:
    .word 0
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 6u);
    const SceUID owner = Records()[0].thread;
    // Two notifications: count 2, the second argument, the common argument. Then the thread
    // sleeps again until the wake-up, which ends the sleep with 0.
    const Seen expected = {{owner, 2}, {owner, 10}, {owner, 0x55}, {root, 200}, {owner, 0}, {owner, 77}};
    EXPECT_EQ(Values(), expected);
    EXPECT_GT(Records()[3].ticks, Records()[2].ticks + 300 * kCyclesPerUs) << "the owner slept through the delay";
    EXPECT_TRUE(log_->Contains("sceKernelSleepThreadCB: Suspending sleep for callback"));
    EXPECT_TRUE(log_->Contains("sceKernelSleepThreadCB: Resuming sleep after callback"));
    // Both values are kernel-wide, not per thread, and must be back at zero once the handler has
    // returned.
    EXPECT_EQ(__KernelReadyCallbacksCount(), 0);
    EXPECT_EQ(__KernelCallbackDepth(), 0);
    uint32_t error = 0;
    // The owner left the id in guest memory, so it is read back from there; the lookup gives null
    // if the callback was deleted.
    Callback *cb = kernelObjects.Get<Callback>(static_cast<SceUID>(ReadGuestU32(Symbol("cbid"))), error);
    ASSERT_NE(cb, nullptr) << "a callback that returns 0 stays";
    // Running the handler consumes the notifications: the count and the argument are cleared while
    // the callback itself stays registered.
    EXPECT_EQ(cb->nc.notifyCount, 0);
    EXPECT_EQ(cb->nc.notifyArg, 0u);
}

// Root both owns and notifies the callback, so the handler runs on root's own thread, inside the
// first checkCallbacks. Its record therefore comes before the result of that check, and the 1 it
// returns is what deletes the callback.
TEST_F(KernelTest, ACallbackThatReturnsNonZeroIsDeleted) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, handler
    li $a1, 0
    SYS(createCallback)
    move $s0, $v0
    move $a0, $s0
    li $a1, 1
    SYS(notify)
    SYS(checkCallbacks)
    move $a0, $v0
    SYS(record)
    SYS(checkCallbacks)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
handler:
    SYS(record)
    jr $ra
    li $v0, 1
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // The handler ran (a0 = 1 notification), the first check reports it, the second finds none.
    const Seen expected = {{root, 1}, {root, 1}, {root, 0}};
    EXPECT_EQ(Values(), expected);
    EXPECT_EQ(kernelObjects.CountLive(), 3) << "the callback is gone; root and the idle threads stay";
    // Deletion must also unlink the callback from its owner, or the thread would keep an id that
    // no longer names an object.
    EXPECT_TRUE(ThreadOf(root)->callbacks.empty());
}

// The owner starts a 2000 us delay with callbacks allowed, and the spinning handler interrupts it.
// Root's own delays, 100 and 3000 us, do not allow callbacks and together outlast the owner's, so
// done is not reached before the owner records its 2.
TEST_F(KernelTest, ACallbackDuringADelayKeepsTheDelaysDeadline) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, owner
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t0, cbid
    lw $a0, 0($t0)
    li $a1, 0
    SYS(notify)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    li $a0, 3000
    li $a1, 0
    SYS(delay)
    SYS(done)
1:  b 1b
    nop
owner:
    la $a0, spin
    li $a1, 0
    SYS(createCallback)
    la $t0, cbid
    sw $v0, 0($t0)
    li $a0, 1
    SYS(record)
    li $a0, 2000
    li $a1, 1
    SYS(delay)
    li $a0, 2
    SYS(record)
    jr $ra
    li $v0, 0
spin:
    li $a0, 0xCB
    SYS(record)
    li $t1, 30000
2:  addiu $t1, $t1, -1
    bnez $t1, 2b
    nop
    li $a0, 0xCC
    SYS(record)
    jr $ra
    li $v0, 0
cbid:
    .word 0
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 4u);
    EXPECT_EQ(Records()[1].value, 0xCBu);
    EXPECT_EQ(Records()[2].value, 0xCCu);
    // The callback took ~400 us of the delay; the delay still ends 2010 us after it began.
    const int64_t spun = static_cast<int64_t>(Records()[2].ticks - Records()[1].ticks);
    // The loop makes 30000 rounds of three instructions, roughly 90000 cycles; the lower bound
    // proves that the callback really used up part of the delay.
    EXPECT_GT(spun, 80000);
    const int64_t delayed = static_cast<int64_t>(Records()[3].ticks - Records()[0].ticks);
    EXPECT_GE(delayed, 2010 * kCyclesPerUs);
    // The slack of 10000 cycles is far less than the callback spent, so a delay that restarted or
    // grew by the callback's time would fail here.
    EXPECT_LT(delayed, 2010 * kCyclesPerUs + 10000);
    EXPECT_TRUE(log_->Contains("sceKernelDelayThreadCB: Suspending delay for callback"));
    EXPECT_TRUE(log_->Contains("sceKernelDelayThreadCB: Resuming delay after callback"));
}

// Outer keeps 5 + 6 = 11 in $s0 across its own guest call, and inner doubles 20 to 40. The syscall
// leaves 0xBAD as its result until an action replaces it, so that value in a record would mean the
// action's result never arrived. Main's $s3 shows that saved registers survive both levels.
TEST_F(KernelTest, NestedGuestCallsReturnInnerFirstThroughTheirAfterActions) {
    ASSERT_TRUE(Load(R"(
main:
    la $a0, outer
    li $a1, 5
    li $a2, 6
    li $s3, 0x3333
    SYS(callGuest)
    move $a0, $v0
    SYS(record)
    move $a0, $s3
    SYS(record)
    SYS(done)
1:  b 1b
    nop
outer:
    addu $s0, $a0, $a1
    la $a0, inner
    li $a1, 20
    li $a2, 0
    SYS(callGuest)
    move $a0, $v0
    SYS(record)
    jr $ra
    move $v0, $s0
inner:
    jr $ra
    sll $v0, $a0, 1
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // inner gives 40, its action hands outer 0x1028; outer gives 11, main receives 0x100B and
    // continues after its own call with its registers.
    EXPECT_EQ(ActionLog(), (std::vector<uint32_t>{40, 11}));
    const Seen expected = {{root, 0x1028}, {root, 0x100B}, {root, 0x3333}};
    EXPECT_EQ(Values(), expected);
    // Each finished call must leave the kernel's table and the thread must no longer point at one.
    EXPECT_EQ(mipsCalls.Count(), 0u);
    EXPECT_EQ(ThreadOf(root)->currentMipsCallId, 0u);
}

// The request for 511 bytes is refused before onstack is entered, so its only record is the error
// code. The one for 4096 bytes runs onstack with 0x77 in $a0, and the final subtraction of the
// saved $sp gives 0 only if the old stack is back.
TEST_F(KernelTest, AnExtendedStackNeedsAtLeast512BytesAndReturnsToTheOldStack) {
    ASSERT_TRUE(Load(R"(
main:
    move $s2, $sp
    li $a0, 511
    la $a1, onstack
    li $a2, 0
    SYS(extendStack)
    move $a0, $v0
    SYS(record)
    li $a0, 4096
    la $a1, onstack
    li $a2, 0x77
    SYS(extendStack)
    move $a0, $v0
    SYS(record)
    subu $a0, $sp, $s2
    SYS(record)
    SYS(done)
1:  b 1b
    nop
onstack:
    SYS(record)
    move $a0, $sp
    SYS(record)
    jr $ra
    li $v0, 0x99
)"));
    const SceUID root = StartRoot("main");
    // Taken before the guest runs, while the root thread's original stack is the current one, as
    // the reference for the addresses below.
    const uint32_t stackStart = ThreadOf(root)->currentStack.start;
    ASSERT_TRUE(Run());
    // The new 4096-byte block lies just below the thread's stack, sp 16 bytes below its end; the
    // function's result comes back in V0 and sp is the old one.
    const Seen expected = {{root, 0x80020194}, {root, 0x77}, {root, stackStart - 16}, {root, 0x99}, {root, 0}};
    EXPECT_EQ(Values(), expected);
    EXPECT_TRUE(ThreadOf(root)->pushedStacks.empty());
    EXPECT_EQ(ThreadOf(root)->currentStack.start, stackStart);
    // The first address was the start of the extended block, the second lies 4096 bytes below it.
    // They report the same size when both belong to one free block again.
    EXPECT_EQ(UserPartitionAllocator.BlockSizeAt(stackStart - 4096), UserPartitionAllocator.BlockSizeAt(stackStart - 8192))
        << "the extended block was given back";
    EXPECT_TRUE(log_->Contains("stack size too small"));
}

// Scheduler rules on thread objects, without guest code.
class SchedulerTest : public KernelTest {
protected:
    SceUID Make(const char *name, int priority) {
        // The thread is created but not launched. No code is loaded at its entry, which does no
        // harm because these tests switch threads without executing guest instructions.
        return __KernelNewThreadId(name, 0, 0x08804000, priority, 0x1000, 0);
    }
    static std::vector<SceUID> Queue(int priority) {
        SceUID ids[64];
        // At most 64 ids are copied, the next thread to run first.
        const int n = threadReadyQueue.Snapshot(priority, ids, 64);
        return std::vector<SceUID>(ids, ids + n);
    }
};

TEST_F(SchedulerTest, OnlyAStrictlyBetterThreadPreemptsAndThePreemptedOneGoesFirstInItsQueue) {
    // The root thread takes its entry from the current pc, so this must be set before it is
    // started.
    CurrentCpuState->pc = 0x08804000;
    const SceUID a = __KernelStartRootThread(0, 0, nullptr, 30, 0x1000, 0);
    const SceUID b = Make("b", 30);
    const SceUID c = Make("c", 30);
    __KernelLaunchThread(b, 0, 0, false);
    __KernelLaunchThread(c, 0, 0, false);
    // No syscall is ending here that could trigger a switch, so the scheduler is called by hand.
    __KernelRunScheduler("equal priority");
    EXPECT_EQ(__KernelCurrentThreadId(), a) << "equal priorities take turns only when the runner stops";
    // The running thread is not kept in the ready queue, so a is absent here.
    EXPECT_EQ(Queue(30), (std::vector<SceUID>{b, c}));

    const SceUID better = Make("better", 20);
    EXPECT_EQ(__KernelLaunchThread(better, 0, 0, false), 0u);
    // Launching only raises bit 0 of the pending flags; a keeps running until the scheduler is
    // called.
    EXPECT_EQ(PendingAfterSyscallFlags() & 1u, 1u) << "starting a better thread asks for a reschedule";
    __KernelRunScheduler("thread started");
    EXPECT_EQ(__KernelCurrentThreadId(), better);
    // The preempted thread goes in front of b and c, so it resumes its turn before they get
    // theirs.
    EXPECT_EQ(Queue(30), (std::vector<SceUID>{a, b, c}));
    EXPECT_EQ(ThreadOf(a)->nt.status, static_cast<uint32_t>(kThreadReady));
}

TEST_F(SchedulerTest, SwitchesChargeTheirModelledCostAndIdleToIdleIsSilent) {
    CurrentCpuState->pc = 0x08804000;
    const SceUID a = __KernelStartRootThread(0, 0, nullptr, 30, 0x1000, 0);
    const SceUID b = Make("b", 30);
    Thread *idle0 = ThreadOf(__KernelIdleThreadId(0));
    Thread *idle1 = ThreadOf(__KernelIdleThreadId(1));
    struct Step {
        Thread *to;
        int cost;
    };
    // The order matters, since each switch starts from the thread the previous one left running: a
    // to b costs 2700, b to idle0 1200, idle0 to idle1 nothing, and idle1 back to a 1200.
    const Step steps[] = {{ThreadOf(b), 2700}, {idle0, 1200}, {idle1, 0}, {ThreadOf(a), 1200}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.to->nt.name);
        log_->Clear();
        // Charged cycles are subtracted from the downcount, so refilling it each round makes the
        // difference the cost of this switch alone.
        CurrentCpuState->downcount = 100000;
        __KernelChangeRunningThread(step.to, "test");
        EXPECT_EQ(100000 - CurrentCpuState->downcount, step.cost);
        EXPECT_EQ(log_->Contains("Context switch:"), step.cost != 0);
        // The name has to follow even the silent switch between the idle threads.
        EXPECT_STREQ(CurrentGuestThreadName, step.to->nt.name);
    }
}

TEST_F(SchedulerTest, WithNothingReadyTheSchedulerFallsBackToIdle1AndReportsItOnce) {
    CurrentCpuState->pc = 0x08804000;
    const SceUID a = __KernelStartRootThread(0, 0, nullptr, 30, 0x1000, 0);
    hle_test::ReportRecorder reports;
    // Idle threads not activated: the queues are empty once the runner waits.
    __KernelEnterWait(ThreadWaitKind::Sleep, 0, 0, 0, false, "test");
    __KernelRunScheduler("test");
    EXPECT_EQ(__KernelCurrentThreadId(), __KernelIdleThreadId(1));
    EXPECT_EQ(ThreadOf(a)->nt.status, static_cast<uint32_t>(kThreadWaiting));
    // A second time in the run: the warnings again, but no second report.
    __KernelReportEmptyReadyQueue();
    int errors = 0;
    for (const auto &report : reports.reports())
        errors += report.second.find("Failed to reschedule: out of threads on queue (16, 16)") == 0 ? 1 : 0;
    // The scheduler and the direct call both hit the empty queue, but only the first files a
    // report; the log line counted next appears both times.
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(log_->Count("Failed to reschedule: idle1 -> pc= "), 2);
}

TEST_F(SchedulerTest, AReleasedWaitCancelsItsTimeoutSoItCannotEndTwice) {
    CurrentCpuState->pc = 0x08804000;
    const SceUID a = __KernelStartRootThread(0, 0, nullptr, 30, 0x1000, 0);
    // With the idle threads ready, the scheduler has somewhere to go once a starts waiting.
    __KernelActivateIdleThreads(0);
    __KernelDelayCurrentThread(1000, false, "test");
    __KernelRunScheduler("test");
    ASSERT_NE(__KernelCurrentThreadId(), a);
    // The wake-up event is keyed by the thread id. Seeing it pending first makes its absence after
    // the release meaningful.
    EXPECT_TRUE(CoreTiming::IsEventPending(__KernelScheduledWakeupEvent(), static_cast<uint32_t>(a)));
    EXPECT_EQ(__KernelReleaseThreadWait(a, kErrorWaitReleased), 0u);
    EXPECT_FALSE(CoreTiming::IsEventPending(__KernelScheduledWakeupEvent(), static_cast<uint32_t>(a)));
    // The thread is not running, so the release code goes into V0 of its saved context and becomes
    // the result of its wait when it resumes.
    EXPECT_EQ(ThreadOf(a)->context.r[2], kErrorWaitReleased);
}

// A stack of 0x4000000 bytes cannot fit in the user partition of 0x1800000, so the reservation
// fails after the creation has begun. The counts taken first show whether the object or its list
// entry was left over.
TEST_F(SchedulerTest, AThreadWhoseStackCannotBeReservedLeavesNothingBehind) {
    const int before = kernelObjects.CountLive();
    const size_t threads = __KernelThreadList().size();
    EXPECT_EQ(__KernelNewThreadId("huge", 0, 0x08804000, 30, 0x4000000, 0), static_cast<SceUID>(kErrorNoMemory));
    EXPECT_EQ(kernelObjects.CountLive(), before);
    EXPECT_EQ(__KernelThreadList().size(), threads);
    CurrentCpuState->pc = 0x08804000;
    EXPECT_EQ(__KernelStartRootThread(0, 0, nullptr, 30, 0x4000000, 0), static_cast<SceUID>(kErrorNoMemory));
    // A failed root start must not leave a current thread behind either.
    EXPECT_EQ(__KernelCurrentThreadId(), 0);
    EXPECT_EQ(kernelObjects.CountLive(), before);
}

// The first launch passes 0x2000 bytes of arguments to a thread whose whole stack is 0x1000, so an
// unchecked copy would run below the block and overwrite the guard word.
TEST_F(SchedulerTest, ALaunchCopiesArgumentsOnlyInsideTheStackBlock) {
    const SceUID t = Make("args", 30);
    Thread *thread = ThreadOf(t);
    const uint32_t start = thread->currentStack.start;
    FillGuestMemory(0x08A00000, 0x5A, 0x2000);
    // Guard words just below the block.
    WriteGuestU32(0x600DF00D, start - 4);
    EXPECT_EQ(__KernelLaunchThread(t, 0x2000, 0x08A00000, false), 0u);
    EXPECT_EQ(ReadGuestU32(start - 4), 0x600DF00Du);
    // The launch still succeeds with oversized arguments, but the address handed over in a1 must
    // lie inside the block and hold copied bytes.
    EXPECT_GE(thread->context.r[5], start);
    EXPECT_EQ(ReadGuestU32(thread->context.r[5]), 0x5A5A5A5Au);

    // A small block: a0 = size, a1 = where it went, 64 bytes below that.
    const SceUID u = Make("small", 30);
    Thread *small = ThreadOf(u);
    WriteGuestU32(0x11223344, 0x08A00000);
    EXPECT_EQ(__KernelLaunchThread(u, 4, 0x08A00000, false), 0u);
    const uint32_t k0 = small->context.r[26];
    EXPECT_EQ(small->context.r[4], 4u);
    // The 4 bytes take a 16-byte slot directly below k0, and the stack pointer starts another 64
    // bytes lower, at k0 - 80.
    EXPECT_EQ(small->context.r[5], k0 - 16);
    EXPECT_EQ(small->context.r[29], k0 - 16 - 64);
    EXPECT_EQ(ReadGuestU32(k0 - 16), 0x11223344u);
}

TEST_F(SchedulerTest, AResetLaysOutTheStackAndTheContext) {
    const SceUID t = Make("layout", 30);
    Thread *thread = ThreadOf(t);
    // Make passes 0 as the attribute, yet the low byte reads 0xFF: creation sets those bits
    // itself, as it does for the kernel thread further down.
    EXPECT_EQ(thread->nt.attr, 0xFFu);
    EXPECT_EQ(thread->nt.exitStatus, kExitStatusNotStarted);
    __KernelPrepareThreadContext(thread, 0);
    const uint32_t start = thread->currentStack.start;
    const uint32_t k0 = thread->context.r[26];
    // The top 256 bytes of the stack are set aside and k0 points at them; for a stack of 0x1000
    // bytes that is start + 0xF00.
    EXPECT_EQ(k0, start + thread->nt.stackSize - 256);
    EXPECT_EQ(ReadGuestU32(start), static_cast<uint32_t>(t));
    EXPECT_EQ(ReadGuestU32(k0 + 0xC0), static_cast<uint32_t>(t));
    EXPECT_EQ(ReadGuestU32(k0 + 0xC8), start);
    EXPECT_EQ(ReadGuestU32(k0 + 0xF8), 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(k0 + 0xFC), 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(k0 + 0x10), 0u);
    // The stack is filled with 0xFF, and the thread id then occupies its first word, so the fill
    // shows from the fifth byte on.
    EXPECT_EQ(ReadGuestU8(start + 4), 0xFF);
    // Register 0 must read as zero on MIPS, so it is exempt from the 0xDEADBEEF pattern that r8
    // shows.
    EXPECT_EQ(thread->context.r[0], 0u);
    EXPECT_EQ(thread->context.r[8], 0xDEADBEEFu);
    EXPECT_EQ(thread->context.vfpuCtrl[7], 0x7772CEABu);
    EXPECT_EQ(thread->context.fcr31, 0xE00u);
    EXPECT_EQ(thread->nt.exitStatus, kExitStatusRunning);

    char summary[256];
    // The status is a set of bits; setting two by hand checks that the summary prints both names.
    thread->nt.status = kThreadWaiting | kThreadSuspended;
    thread->SummaryText(summary, sizeof(summary));
    EXPECT_NE(std::string(summary).find("  WAIT SUSPEND   (wt="), std::string::npos) << summary;

    // A kernel thread: its stack comes from the kernel partition.
    const SceUID k = __KernelNewThreadId("kernel", 0, 0x08804000, 30, 0x1000, kThreadAttrKernel);
    // The kernel partition lies below the user one, so a start under its end shows which partition
    // the attribute chose.
    EXPECT_LT(ThreadOf(k)->currentStack.start, kKernelPartitionStart + kKernelPartitionSize);
    EXPECT_EQ(ThreadOf(k)->nt.attr, kThreadAttrKernel | 0xFF);
}

}  // namespace
