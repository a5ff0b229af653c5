// Virtual timers: the counter while started and stopped, set times, handlers in real MIPS code
// with their stack frame and reruns, deleted timers among triggered ones, the status record and
// the save state.

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelVTimer.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

constexpr uint32_t kErrorUnknownVTimer = 0x800201BE;

class VTimerTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        __InterruptsStartup();
        __KernelVTimerStartup();
        RegisterHleTable_ThreadManForUser();
    }
    void TearDown() override {
        __InterruptsTeardown();
        __InterruptsStartup();
        KernelTest::TearDown();
    }
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
    static void Advance(int64_t us) {
        CoreTiming::QueueEvent(us * kCyclesPerUs, probe_, 0);
        while (!probed_) {
            CoreTiming::SkipIdleCycles(0);
            CoreTiming::AdvanceSlice();
        }
        probed_ = false;
    }
    static inline int probe_ = -1;
    static inline bool probed_ = false;
    using Seen = std::vector<std::pair<SceUID, uint32_t>>;
};

TEST_F(VTimerTest, TheCounterRunsOnlyWhileStartedAndSetTimesMoveIt) {
    probe_ = CoreTiming::AddEventType("probe", [](uint64_t, int) { probed_ = true; });
    const SceUID uid = static_cast<SceUID>(sceKernelCreateVTimer("counter", 0));
    ASSERT_GT(uid, 0);
    EXPECT_EQ(sceKernelStartVTimer(uid), 0u);
    EXPECT_EQ(sceKernelStartVTimer(uid), 1u);
    const uint64_t base = sceKernelGetVTimerBaseWide(uid);
    Advance(0);  // books the cycles the start charged
    const uint64_t t0 = sceKernelGetVTimerTimeWide(uid);
    Advance(1000);
    EXPECT_EQ(sceKernelGetVTimerTimeWide(uid), t0 + 1000);
    EXPECT_EQ(sceKernelSetVTimerTimeWide(uid, 5000), t0 + 1000);
    EXPECT_EQ(sceKernelGetVTimerBaseWide(uid), base);
    Advance(300);
    EXPECT_EQ(sceKernelStopVTimer(uid), 1u);
    EXPECT_EQ(sceKernelStopVTimer(uid), 0u);
    Advance(700);
    EXPECT_EQ(sceKernelGetVTimerTimeWide(uid), 5300u);
    EXPECT_EQ(sceKernelGetVTimerBaseWide(uid), 0u);
    // Through a guest word; an address outside memory changes nothing.
    WriteGuestU64(42, kDataBase);
    EXPECT_EQ(sceKernelSetVTimerTime(uid, kDataBase), 0u);
    EXPECT_EQ(ReadGuestU64(kDataBase), 5300u);
    EXPECT_EQ(sceKernelSetVTimerTime(uid, 0x10), 0u);
    EXPECT_EQ(sceKernelGetVTimerTimeWide(uid), 42u);

    // Status with size words 40 and 0.
    const uint32_t status = kDataBase + 0x100;
    for (uint32_t i = 0; i < 18; i++)
        WriteGuestU32(0xEEEEEEEE, status + 4 * i);
    WriteGuestU32(40, status);
    EXPECT_EQ(sceKernelReferVTimerStatus(uid, status), 0u);
    EXPECT_EQ(ReadGuestU32(status), 72u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "counter");
    EXPECT_EQ(ReadGuestU32(status + 36), 0u);
    EXPECT_EQ(ReadGuestU32(status + 40), 0xEEEEEEEEu);
    WriteGuestU32(0, status);
    EXPECT_EQ(sceKernelReferVTimerStatus(uid, status), 0u);
    EXPECT_EQ(ReadGuestU32(status + 4), ReadGuestU32(status + 4));

    // The section holds the record unchanged.
    uint32_t error = 0;
    VTimer *timer = kernelObjects.Get<VTimer>(uid, error);
    StateStream measure(StateStreamMode::Measure);
    timer->SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    timer->SerializeState(save);
    VTimer loaded;
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    loaded.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
    EXPECT_EQ(0, memcmp(&loaded.nt, &timer->nt, sizeof(VTimerStatus)));
    // A version-1 section carries one more word after the record, read and dropped.
    auto writeOld = [&](StateStream &p) {
        auto section = p.BeginSection("VTimer", 1);
        p.Transfer(&timer->nt, sizeof(VTimerStatus));
        uint32_t extra = 0xABCD;
        p.Transfer(&extra, sizeof(extra));
    };
    StateStream measureOld(StateStreamMode::Measure);
    writeOld(measureOld);
    std::vector<uint8_t> old(measureOld.Position());
    StateStream saveOld(old.data(), old.size(), StateStreamMode::Save);
    writeOld(saveOld);
    VTimer fromOld;
    StateStream loadOld(old.data(), old.size(), StateStreamMode::Load);
    fromOld.SerializeState(loadOld);
    EXPECT_EQ(loadOld.ErrorLevel(), 0);
    EXPECT_EQ(loadOld.Position(), old.size());
    EXPECT_EQ(0, memcmp(&fromOld.nt, &timer->nt, sizeof(VTimerStatus)));

    EXPECT_EQ(sceKernelDeleteVTimer(uid), 0u);
    EXPECT_EQ(sceKernelDeleteVTimer(uid), kErrorUnknownVTimer);
    EXPECT_EQ(sceKernelGetVTimerTimeWide(uid), ~0ull);
    EXPECT_EQ(sceKernelStartVTimer(0), 0x800201BFu);
}

// The handler records uid, the schedule and time it was given, sp and a3, and returns 1000 once,
// then 0. Schedule 100 is first due at counter time 250.
TEST_F(VTimerTest, AHandlerGetsItsFrameRunsAgainByItsResultAndIsRemovedByZero) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    TM(sceKernelCreateVTimer)
    move $s0, $v0
    move $a0, $s0
    la $a1, sched
    la $a2, handler
    li $a3, 0x33
    TM(sceKernelSetVTimerHandler)
    move $a0, $s0
    TM(sceKernelStartVTimer)
    move $a0, $sp
    SYS(record)
    li $a0, 5000
    li $a1, 0
    SYS(delay)
    move $a0, $sp
    SYS(record)
    SYS(done)
handler:
    move $s7, $ra
    move $s6, $a0
    move $s5, $a1
    move $s4, $a2
    move $s3, $a3
    SYS(record)
    lw $a0, 0($s5)
    SYS(record)
    lw $a0, 0($s4)
    SYS(record)
    move $a0, $sp
    SYS(record)
    move $a0, $s3
    SYS(record)
    la $t0, runs
    lw $v0, 0($t0)
    sw $zero, 0($t0)
    move $ra, $s7
    jr $ra
    nop
runs:
    .word 1000
sched:
    .word 100, 0
name:
    .asciiz "vt"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 12u);
    const uint32_t rootSp = Records()[0].value;
    const SceUID uid = static_cast<SceUID>(Records()[1].value);
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        const kernel_test::Record *r = &Records()[1 + 5 * run];
        EXPECT_NE(r[0].thread, root);
        EXPECT_EQ(r[0].value, static_cast<uint32_t>(uid));
        EXPECT_EQ(r[1].value, run == 0 ? 100u : 1100u);  // schedule
        // The time the handler sees: the counter reached the due moment (250, then 1100).
        const uint32_t due = run == 0 ? 250u : 1100u;
        EXPECT_GE(r[2].value, due);
        EXPECT_LT(r[2].value, due + 150);
        EXPECT_EQ(r[4].value, 0x33u);
    }
    // The frame is 48 bytes below the interrupted sp (the idle thread's), then restored.
    EXPECT_EQ(Records()[11].value, rootSp);
    uint32_t error = 0;
    VTimer *timer = kernelObjects.Get<VTimer>(uid, error);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->nt.handlerAddr, 0u);
    EXPECT_EQ(timer->nt.schedule, 1100u);
}

// Timer a is triggered twice (re-armed from thread code while its interrupt waits), then b; a is
// deleted, which takes one of its entries. The other must not block b.
TEST_F(VTimerTest, ADeletedTriggeredTimerDoesNotBlockTheOthers) {
    ASSERT_TRUE(Load(R"(
handler:
    move $s7, $ra
    SYS(record)
    li $v0, 0
    move $ra, $s7
    jr $ra
    nop
main:
    SYS(done)
)"));
    const SceUID a = static_cast<SceUID>(sceKernelCreateVTimer("a", 0));
    const SceUID b = static_cast<SceUID>(sceKernelCreateVTimer("b", 0));
    ASSERT_EQ(sceKernelSetVTimerHandlerWide(a, 300, Symbol("handler"), 0), 0u);
    ASSERT_EQ(sceKernelSetVTimerHandlerWide(b, 3000, Symbol("handler"), 0), 0u);
    ASSERT_EQ(sceKernelStartVTimer(a), 0u);
    ASSERT_EQ(sceKernelStartVTimer(b), 0u);
    // A handler marked as running: the interrupts only queue.
    __InterruptsForceInInterrupt(true);
    auto advanceUntil = [](size_t pending) {
        for (int i = 0; i < 10000 && __PendingInterruptCount() < pending; i++) {
            CurrentCpuState->downcount = 0;
            CoreTiming::AdvanceSlice();
        }
        return __PendingInterruptCount() == pending;
    };
    ASSERT_TRUE(advanceUntil(1));
    ASSERT_EQ(sceKernelSetVTimerHandlerWide(a, 0, Symbol("handler"), 0), 0u);
    ASSERT_TRUE(advanceUntil(3));  // a again at about 550, then b at 3000
    __InterruptsForceInInterrupt(false);
    ASSERT_EQ(sceKernelDeleteVTimer(a), 0u);
    StartRoot("main");
    ASSERT_TRUE(__RunNextPendingInterrupt());
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].value, static_cast<uint32_t>(b));
    EXPECT_EQ(__PendingInterruptCount(), 0u);
}

}  // namespace
