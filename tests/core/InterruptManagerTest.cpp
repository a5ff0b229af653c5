// The interrupt manager with guest handlers in real MIPS code: queue order, no nesting, the CPU
// interrupt switch, releases of queued sub-interrupts and the registration rules.

#include <string>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "KernelTestSupport.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

constexpr uint32_t kErrorIllegalIntrCode = 0x80020065;
constexpr uint32_t kErrorFoundHandler = 0x80020067;
constexpr uint32_t kErrorNotFoundHandler = 0x80020068;

uint32_t RaiseRow(int flags, int number, int sub) {
    __RaiseInterrupt(flags, number, sub);
    return 0;
}

const HLETableEntry kIntrTestRows[] = {
    {0x2000, WrapHle<&RaiseRow>, "raise", 'x', "iii", 0, 0},
    {0x2001, WrapHle<&sceKernelCpuSuspendIntr>, "suspend", 'i', "", 0, 0},
    {0x2002, WrapHle<&sceKernelCpuResumeIntr>, "resume", 'v', "x", 0, 0},
};

class InterruptManagerTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        __InterruptsStartup();
        RegisterHleTable_InterruptManager();
        RegisterModuleTable("IntrTest", std::size(kIntrTestRows), kIntrTestRows);
    }
    void TearDown() override {
        __InterruptsTeardown();
        __InterruptsStartup();
        KernelTest::TearDown();
    }
    // "IT(name)" and "IM(name)" become the syscalls of the test rows and the manager's rows.
    bool LoadWithCalls(std::string source) {
        for (const char *module : {"IntrTest", "InterruptManager"}) {
            const std::string key = std::string(module) == "IntrTest" ? "IT(" : "IM(";
            for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
                const size_t end = source.find(')', at);
                const std::string name = source.substr(at + 3, end - at - 3);
                const uint32_t nid = FindNIDByName(module, name.c_str());
                EXPECT_NE(nid, 0xFFFFFFFFu) << name;
                char op[32];
                snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
                source.replace(at, end + 1 - at, op);
            }
        }
        return Load(source);
    }
    void Register(uint32_t number, uint32_t sub, const char *label, uint32_t argument, bool enable = true) {
        ASSERT_EQ(sceKernelRegisterSubIntrHandler(number, sub, Symbol(label), argument), 0u);
        if (enable) {
            ASSERT_EQ(sceKernelEnableSubIntr(number, sub), 0u);
        }
    }
    using Seen = std::vector<std::pair<SceUID, uint32_t>>;
};

// The handlers record their argument plus 0x100 * (sub + 1) from a0.
constexpr const char *kHandlers = R"(
handler:
    move $t0, $a0
    addiu $t0, $t0, 1
    sll $t0, $t0, 8
    addu $a0, $t0, $a1
    move $s7, $ra
    SYS(record)
    move $ra, $s7
    jr $ra
    nop
)";

TEST_F(InterruptManagerTest, ARaiseOfAllSubsRunsEnabledHandlersInSubOrderBeforeTheThreadResumes) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    li $a0, 1
    SYS(record)
    li $a0, 0
    li $a1, 30
    li $a2, -2
    IT(raise)
    li $a0, 2
    SYS(record)
    SYS(done)
)") + kHandlers));
    Register(30, 5, "handler", 0x55);
    Register(30, 2, "handler", 0x22);
    Register(30, 7, "handler", 0x77, false);  // registered, never enabled
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 4u);
    const SceUID idle = Records()[1].thread;
    EXPECT_NE(idle, root);
    const Seen expected = {{root, 1}, {idle, 0x322}, {idle, 0x655}, {root, 2}};
    EXPECT_EQ(Values(), expected);
    EXPECT_FALSE(__InInterruptContext());
    EXPECT_EQ(__PendingInterruptCount(), 0u);
}

// While interrupts are off a dropping raise is lost and a plain one waits; of the two waiting
// subs the released one leaves the queue and the disabled one still runs once they are back on.
TEST_F(InterruptManagerTest, SuspendedInterruptsQueueUntilResumedAndReleasesRemoveQueuedEntries) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    IT(suspend)
    move $s0, $v0
    li $a0, 6
    li $a1, 30
    li $a2, 3
    IT(raise)
    li $a0, 0
    li $a1, 30
    li $a2, -2
    IT(raise)
    li $a0, 30
    li $a1, 2
    IM(sceKernelReleaseSubIntrHandler)
    move $a0, $v0
    SYS(record)
    li $a0, 30
    li $a1, 5
    IM(sceKernelDisableSubIntr)
    IT(suspend)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    SYS(record)
    move $a0, $s0
    IT(resume)
    li $a0, 9
    SYS(record)
    SYS(done)
)") + kHandlers));
    Register(30, 2, "handler", 0x22);
    Register(30, 3, "handler", 0x33);
    Register(30, 5, "handler", 0x55);
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 6u);
    const SceUID idle = Records()[3].thread;
    EXPECT_NE(idle, root);
    // Suspend answers 1 when it disabled, 0 when they were off already; the raise with flags 6
    // is lost, so sub 3 runs once, from the second raise, right after the resume.
    const Seen expected = {{root, 0}, {root, 0}, {root, 1}, {idle, 0x433}, {idle, 0x655}, {root, 9}};
    EXPECT_EQ(Values(), expected);
}

TEST_F(InterruptManagerTest, ARaiseInsideAHandlerRunsAfterItReturnsNotNested) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    li $a0, 0
    li $a1, 30
    li $a2, 2
    IT(raise)
    li $a0, 9
    SYS(record)
    SYS(done)
raising:
    move $s6, $ra
    li $a0, 0
    li $a1, 31
    li $a2, 4
    IT(raise)
    li $a0, 0x1
    SYS(record)
    move $ra, $s6
    jr $ra
    nop
)") + kHandlers));
    Register(30, 2, "raising", 0);
    Register(31, 4, "handler", 0x44);
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u);
    const SceUID idle = Records()[0].thread;
    const Seen expected = {{idle, 1}, {idle, 0x544}, {root, 9}};
    EXPECT_EQ(Values(), expected);
}

// A handler that releases its own sub-interrupt takes its entry out of the queue; the return must
// not take the next line's entry with it.
TEST_F(InterruptManagerTest, AHandlerThatReleasesItselfLeavesTheNextEntryQueued) {
    ASSERT_TRUE(LoadWithCalls(std::string(R"(
main:
    IT(suspend)
    li $a0, 0
    li $a1, 30
    li $a2, 2
    IT(raise)
    li $a0, 0
    li $a1, 31
    li $a2, 4
    IT(raise)
    li $a0, 1
    IT(resume)
    li $a0, 9
    SYS(record)
    SYS(done)
releasing:
    move $s6, $ra
    li $a0, 30
    li $a1, 2
    IM(sceKernelReleaseSubIntrHandler)
    move $a0, $v0
    SYS(record)
    move $ra, $s6
    jr $ra
    nop
)") + kHandlers));
    Register(30, 2, "releasing", 0);
    Register(31, 4, "handler", 0x44);
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u);
    const SceUID idle = Records()[0].thread;
    const Seen expected = {{idle, 0}, {idle, 0x544}, {root, 9}};
    EXPECT_EQ(Values(), expected);
    EXPECT_EQ(__PendingInterruptCount(), 0u);
}

// A handler that wakes a better thread: after the return the scheduler picks that thread, not the
// interrupted one.
TEST_F(InterruptManagerTest, AfterTheHandlerTheBestReadyThreadRunsFirst) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t0, wid
    sw $v0, 0($t0)
    li $a0, 0
    li $a1, 30
    li $a2, 2
    IT(raise)
    li $a0, 3
    SYS(record)
    SYS(done)
worker:
    li $a0, 0
    SYS(sleep)
    li $a0, 2
    SYS(record)
    li $a0, 0
    SYS(sleep)
waking:
    move $s6, $ra
    la $t0, wid
    lw $a0, 0($t0)
    SYS(wakeup)
    li $a0, 1
    SYS(record)
    move $ra, $s6
    jr $ra
    nop
wid:
    .word 0
)"));
    Register(30, 2, "waking", 0);
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u);
    const SceUID idle = Records()[0].thread;
    const SceUID worker = Records()[1].thread;
    EXPECT_NE(worker, root);
    EXPECT_NE(worker, idle);
    const Seen expected = {{idle, 1}, {worker, 2}, {root, 3}};
    EXPECT_EQ(Values(), expected);
}

TEST_F(InterruptManagerTest, RegistrationRules) {
    // Enable before register: the record is created empty, then filled in, and stays enabled.
    EXPECT_EQ(sceKernelEnableSubIntr(30, 1), 0u);
    EXPECT_EQ(sceKernelRegisterSubIntrHandler(30, 1, 0x08900000, 7), 0u);
    // A null handler is accepted but never queued; releasing it answers "no handler".
    EXPECT_EQ(sceKernelRegisterSubIntrHandler(30, 3, 0, 0), 0u);
    EXPECT_EQ(sceKernelEnableSubIntr(30, 3), 0u);
    EXPECT_EQ(sceKernelReleaseSubIntrHandler(30, 3), kErrorNotFoundHandler);
    // A second handler is refused and the first stays.
    EXPECT_EQ(sceKernelRegisterSubIntrHandler(30, 1, 0x08900100, 8), kErrorFoundHandler);
    __InterruptsForceInInterrupt(true);  // queue only
    __RaiseInterrupt(0, 30, -2);
    __InterruptsForceInInterrupt(false);
    EXPECT_EQ(__PendingInterruptCount(), 1u);
    EXPECT_EQ(sceKernelReleaseSubIntrHandler(30, 1), 0u);
    EXPECT_EQ(__PendingInterruptCount(), 0u);
    EXPECT_EQ(sceKernelReleaseSubIntrHandler(30, 1), kErrorNotFoundHandler);
    // The null handler's record can take a real one later.
    EXPECT_EQ(sceKernelRegisterSubIntrHandler(30, 3, 0x08900000, 0), 0u);

    struct Bad {
        uint32_t number, sub;
    };
    for (const Bad &b : {Bad{67, 0}, Bad{0xFFFFFFFF, 0}, Bad{30, 32}, Bad{30, 0x80000000}}) {
        SCOPED_TRACE(testing::Message() << b.number << " " << b.sub);
        EXPECT_EQ(sceKernelRegisterSubIntrHandler(b.number, b.sub, 0x08900000, 0), kErrorIllegalIntrCode);
        EXPECT_EQ(sceKernelReleaseSubIntrHandler(b.number, b.sub), kErrorIllegalIntrCode);
        EXPECT_EQ(sceKernelEnableSubIntr(b.number, b.sub), kErrorIllegalIntrCode);
        EXPECT_EQ(sceKernelDisableSubIntr(b.number, b.sub), kErrorIllegalIntrCode);
    }
    EXPECT_EQ(sceKernelDisableSubIntr(30, 20), 0u);  // no record: still 0

    // The argument is judged, not the present state.
    EXPECT_EQ(sceKernelIsCpuIntrSuspended(0), 1);
    EXPECT_EQ(sceKernelIsCpuIntrSuspended(1), 0);
    EXPECT_EQ(sceKernelIsCpuIntrEnable(), 1);
    EXPECT_EQ(sceKernelCpuSuspendIntr(), 1);
    EXPECT_EQ(sceKernelIsCpuIntrSuspended(1), 0);
    EXPECT_EQ(sceKernelIsCpuIntrEnable(), 0);
}

}  // namespace
