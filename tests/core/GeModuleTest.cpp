// The GE module with guest code calling its rows against the recording GPU engine: list
// enqueue, syncs with their waits and wake-ups, break and continue, callbacks, interrupt 25 with
// real MIPS handlers, matrices and contexts, the translation value, the table and save states.

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/System.h"
#include "GPU/GPUState.h"
#include "KernelTestSupport.h"
#include "RecordingGpu.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

// The list in guest memory is a SIGNAL at + 0 and a FINISH at + 4. An interrupt names the pc after
// its word, and the module goes by the command before that pc, so kSignalPc and kFinishPc choose
// between the two although no list is run here.
constexpr uint32_t kListBase = 0x08B00000;
constexpr uint32_t kSignalWord = 0x0E001234;  // SIGNAL, argument 0x1234
constexpr uint32_t kFinishWord = 0x0F005678;
constexpr uint32_t kSignalPc = kListBase + 4;  // the pc after the SIGNAL
constexpr uint32_t kFinishPc = kListBase + 8;

// A GPU engine whose waiting syncs put the caller into the module's waiter lists and schedule
// its wake-up, as a real engine's do, after delays the test chooses.
class WaitingGpu : public gpu_test::RecordingGpu {
public:
    // Mode 0 is the waiting sync. The call is recorded, the calling thread is put to sleep under
    // drawSyncId, and unless wakes are held a wake of type 0 with the same id is scheduled. A
    // thread that slept sees the wake's result and not the value returned here.
    uint32_t SyncAllLists(uint32_t mode) override {
        const uint32_t result = RecordingGpu::SyncAllLists(mode);
        if (mode == 0 && wakeDelay >= 0) {
            __GeWaitCurrentThread(ThreadWaitKind::GeDrawSync, drawSyncId, "draw sync");
            if (!holdWakes)
                __GeScheduleSyncWake(0, drawSyncId, CoreTiming::CurrentTicks() + wakeDelay);
        }
        return result;
    }
    // The module has already turned the guest's id back into the engine's, so wait and wake use 5
    // where the guest passed 0x35000005. Type 1 stands for a list sync.
    uint32_t SyncOneList(uint32_t id, uint32_t mode) override {
        const uint32_t result = RecordingGpu::SyncOneList(id, mode);
        if (mode == 0 && wakeDelay >= 0) {
            __GeWaitCurrentThread(ThreadWaitKind::GeListSync, static_cast<int>(id), "list sync");
            if (!holdWakes)
                __GeScheduleSyncWake(1, static_cast<int>(id), CoreTiming::CurrentTicks() + wakeDelay);
        }
        return result;
    }
    int64_t wakeDelay = -1;  // negative: the syncs do not wait
    int drawSyncId = 0;
    // Leaves the waiter without a scheduled wake, so that the test itself decides when to wake it.
    // wakeDelay must still be 0 or more, or the syncs do not wait at all.
    bool holdWakes = false;
};

// The rows in kGeTestRows are plain functions without a fixture and reach the engine through this
// pointer. SetUp points it at the fixture's gpu_, and TearDown clears it before that object is
// destroyed.
WaitingGpu *gpu = nullptr;

// As a list's SIGNAL or FINISH handler does: the list's signal kind and argument, then the
// interrupt for the word before pc, due now.
uint32_t RaiseListInterrupt(uint32_t listId, uint32_t pc, int kind) {
    // Takes the engine's id, without the guest's 0x35000000. A kind of -1 keeps the signal the
    // list has. The argument is the low half of the word before pc: 0x0E001234 gives 0x1234. For
    // an unknown id no list is changed, but the interrupt is still queued, which the test of
    // missing lists relies on.
    auto it = gpu->lists.find(listId);
    if (it != gpu->lists.end()) {
        if (kind >= 0)
            it->second.signal = kind;
        it->second.signalArgument = static_cast<uint16_t>(ReadGuestU32(pc - 4));
    }
    __GeQueueInterrupt(static_cast<int>(listId), pc, CoreTiming::CurrentTicks());
    return 0;
}
uint32_t ListState(uint32_t listId) {
    auto it = gpu->lists.find(listId);
    return it == gpu->lists.end() ? 0xDEAD : static_cast<uint32_t>(it->second.state);
}
// The guest's clock, for waits that must not end early.
uint32_t Ticks() {
    // Only the low 32 bits reach the guest. Its code subtracts two readings with subu, which stays
    // right across a wrap as long as the wait is shorter than 2^32 ticks.
    return static_cast<uint32_t>(CoreTiming::CurrentTicks());
}

uint32_t RaiseWithNothingQueued() {
    // Raises the interrupt line without __GeQueueInterrupt, so the handler finds no record to work
    // on.
    __RaiseInterrupt(0, kGeInterruptNumber, -1);
    return 0;
}

const HLETableEntry kGeTestRows[] = {
    {0x3000, WrapHle<&RaiseListInterrupt>, "raise", 'x', "xxi", 0, 0},
    {0x3001, WrapHle<&ListState>, "listState", 'x', "x", 0, 0},
    {0x3002, WrapHle<&Ticks>, "ticks", 'x', "", 0, 0},
    {0x3003, WrapHle<&RaiseWithNothingQueued>, "raiseEmpty", 'x', "", 0, 0},
};

class GeModuleTest : public KernelTest {
protected:
    // The tables must be registered before a test calls LoadGe, which looks their rows up by name.
    // At SDK version 0x03050000 handlers get a pc in a2; at 0x02000010, which one test sets, they
    // do not.
    void SetUp() override {
        KernelTest::SetUp();
        RegisterModuleTable("GeTest", std::size(kGeTestRows), kGeTestRows);
        RegisterHleTable_sceGe_user();
        RegisterHleTable_InterruptManager();
        gpu_ = std::make_unique<WaitingGpu>();
        gpu = gpu_.get();
        savedSdk_ = KernelCompiledSdkVersion;
        savedSdkFlags_ = KernelSdkFlags;
        sceKernelSetCompiledSdkVersion(0x03050000);
        __GeStartup();
        WriteGuestU32(kSignalWord, kListBase);
        WriteGuestU32(kFinishWord, kListBase + 4);
    }
    void TearDown() override {
        KernelCompiledSdkVersion = savedSdk_;
        KernelSdkFlags = savedSdkFlags_;
        gpu = nullptr;
        gpu_.reset();
        KernelTest::TearDown();
    }
    // "GE(name)", "GT(name)" and "IM(name)" become syscalls of the module, the test rows and
    // the interrupt manager.
    bool LoadGe(std::string source) {
        const std::pair<const char *, const char *> modules[] = {
            {"GE(", "sceGe_user"}, {"GT(", "GeTest"}, {"IM(", "InterruptManager"}};
        for (const auto &[key, module] : modules) {
            for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
                const size_t end = source.find(')', at);
                const std::string name = source.substr(at + 3, end - at - 3);
                // A name the table does not have fails the test but does not stop the loop, so a
                // source with several wrong names shows them all in one run.
                const uint32_t nid = FindNIDByName(module, name.c_str());
                EXPECT_NE(nid, 0xFFFFFFFFu) << name;
                char op[32];
                // EncodeSyscallOp gives the whole instruction word, while the assembler wants only
                // the code field. A MIPS SYSCALL keeps that from bit 6 up, hence the shift.
                snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
                source.replace(at, end + 1 - at, op);
            }
        }
        return Load(source);
    }
    std::vector<uint32_t> Results() const {
        std::vector<uint32_t> out;
        for (const auto &r : Records())
            out.push_back(r.value);
        return out;
    }
    std::vector<gpu_test::GpuCall> CallsOf(const std::string &operation) const {
        std::vector<gpu_test::GpuCall> out;
        for (const auto &c : gpu_->calls)
            if (c.operation == operation)
                out.push_back(c);
        return out;
    }
    // The calls other than the lookups, in order.
    std::vector<std::string> Operations() const {
        std::vector<std::string> out;
        for (const auto &op : gpu_->Operations())
            if (op != "FindDisplayList")
                out.push_back(op);
        return out;
    }

    std::unique_ptr<WaitingGpu> gpu_;
    hle_test::ReportRecorder reports_;
    uint32_t savedSdk_ = 0;
    uint32_t savedSdkFlags_ = 0;
};

// Records a0, a1 and a2 of the handler's entry, each with the handler's own marker first.
constexpr const char *kHandlers = R"(
signal_handler:
    li $t0, 0x5160
    b handler_common
    nop
finish_handler:
    li $t0, 0xF1F0
handler_common:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    sw $a0, 4($sp)
    sw $a1, 8($sp)
    sw $a2, 12($sp)
    move $a0, $t0
    SYS(record)
    lw $a0, 4($sp)
    SYS(record)
    lw $a0, 8($sp)
    SYS(record)
    lw $a0, 12($sp)
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    nop

    .align 4
callbacks:
    .word signal_handler, 0x5A5A, finish_handler, 0xF0F0
)";

TEST_F(GeModuleTest, EnqueueXorsNonNegativeIdsPassesErrorsAndForwardsEveryArgument) {
    // The engine's ids 0 and 7 reach the guest as 0x35000000 and 0x35000007. The middle answer is
    // negative, so it is an error code and goes back without the XOR.
    gpu_->queueResults = {0, static_cast<int32_t>(0x80000021), 7};
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x08B00000
    li $a1, 0x08B00100
    li $a2, 3
    li $a3, 0x08B10000
    GE(sceGeListEnQueue)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08B00200
    li $a1, 0
    li $a2, -1
    li $a3, 0
    GE(sceGeListEnQueue)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08B00300
    li $a1, 0x08B00400
    li $a2, 2
    li $a3, 0
    GE(sceGeListEnQueueHead)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x35000000, 0x80000021, 0x35000007}));
    // The callback id arrives doubled, since each callback owns two sub-interrupts: 3 becomes 6,
    // and -1 for no callback becomes -2. The last value is 1 for the row that queues at the head.
    const std::vector<gpu_test::GpuCall> expected = {
        {"QueueDisplayList", 0x08B00000, 0x08B00100, 6, 0x08B10000, 0},
        {"QueueDisplayList", 0x08B00200, 0, static_cast<uint32_t>(-2), 0, 0},
        {"QueueDisplayList", 0x08B00300, 0x08B00400, 4, 0, 1},
    };
    EXPECT_EQ(CallsOf("QueueDisplayList"), expected);
    EXPECT_TRUE(log_->Contains("List 889192448 enqueued."));
    EXPECT_TRUE(log_->Contains("List 889192455 enqueued at head."));
}

// The rows that only pass the guest's id (XORed back) and arguments to the engine and return
// its answer; break and its checks; the fixed memory figures.
TEST_F(GeModuleTest, ListControlRowsTranslateIdsAndReturnTheEngineAnswers) {
    // The answers all differ, so a row that passed on another call's answer would show in the
    // results.
    gpu_->removeResult = 0x11;
    gpu_->stallResult = 0x22;
    gpu_->syncOneResult = 0x33;
    gpu_->syncAllResult = 0x44;
    gpu_->resumeResult = 0x55;
    gpu_->pauseResult = 2;
    gpu_->callStackResult = 0x66;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x35000002
    li $a1, 0x08B00040
    GE(sceGeListUpdateStallAddr)
    move $a0, $v0
    SYS(record)
    li $a0, 0x35000002
    li $a1, 1
    GE(sceGeListSync)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    GE(sceGeDrawSync)
    move $a0, $v0
    SYS(record)
    li $a0, 0x35000004
    GE(sceGeListDeQueue)
    move $a0, $v0
    SYS(record)
    GE(sceGeContinue)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    li $a1, 0
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 2
    li $a1, 0
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0x7FFFFFF0
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0x80000000
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0x08B00000
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    li $a1, 0x08B00000
    GE(sceGeGetStack)
    move $a0, $v0
    SYS(record)
    GE(sceGeEdramGetAddr)
    move $a0, $v0
    SYS(record)
    GE(sceGeEdramGetSize)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // Break mode 0 returns the engine's 2 as the guest id 0x35000002, mode 1 returns the plain 2,
    // and mode 2 gets 0x80000107. The pointers 0x80000000 and 0x7FFFFFF0, which is 16 bytes below
    // it, both get 0x80000023.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x22, 0x33, 0x44, 0x11, 0x55, 0x35000002, 2, 0x80000107,
                                                0x80000023, 0x80000023, 0x35000002, 0x66, 0x04000000,
                                                0x00200000}));
    // Six breaks make only three PauseLists calls, because the refused ones do not reach the
    // engine. List ids arrive as 2 and 4, without the 0x35000000.
    const std::vector<gpu_test::GpuCall> expected = {
        {"SetStallAddress", 2, 0x08B00040, 0}, {"SyncOneList", 2, 1, 0},   {"SyncAllLists", 1, 0, 0},
        {"RemoveDisplayList", 4, 0, 0},        {"ResumeLists", 0, 0, 0},   {"PauseLists", 0, 0, 0},
        {"PauseLists", 1, 0, 0},               {"PauseLists", 0, 0, 0},    {"ReadCallStack", 1, 0x08B00000, 0},
    };
    EXPECT_EQ(gpu_->calls, expected);
    EXPECT_TRUE(log_->Contains("sceGeBreak(mode=2, unknown=00000000): invalid mode"));
    const std::vector<std::string> texts = reports_.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "sceGeBreak(mode=0, unknown=7ffffff0): invalid ptr"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "sceGeBreak(mode=0, unknown=08b00000): unknown ptr (valid)"),
              1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "sceGeGetStack(1, 08b00000)"), 1);
}

// A negative engine answer of break mode 0 is an error, not a list id.
TEST_F(GeModuleTest, BreakPassesANegativeEngineAnswerUnchanged) {
    // XORed like a list id, this answer would become 0xB5000020 and the guest would no longer
    // recognise the error.
    gpu_->pauseResult = static_cast<int32_t>(0x80000020);
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0
    li $a1, 0
    GE(sceGeBreak)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x80000020}));
}

// A thread in draw sync sleeps until the wake the engine scheduled; one in list sync until its
// own list's wake, not another list's.
TEST_F(GeModuleTest, SyncWaitsEndAtTheScheduledWakeWithResultZero) {
    // The guest reads the clock before and after each sync. sltiu leaves 1 when the wait was
    // shorter than 20000 ticks, so a 0 in the second and fourth result stands for a full wait.
    gpu_->wakeDelay = 20000;
    gpu_->syncAllResult = 0x99;  // overwritten by the wake's result
    ASSERT_TRUE(LoadGe(R"(
main:
    GT(ticks)
    move $s0, $v0
    li $a0, 0
    GE(sceGeDrawSync)
    move $a0, $v0
    SYS(record)
    GT(ticks)
    subu $a0, $v0, $s0
    sltiu $a0, $a0, 20000
    SYS(record)
    GT(ticks)
    move $s0, $v0
    li $a0, 0x35000005
    li $a1, 0
    GE(sceGeListSync)
    move $a0, $v0
    SYS(record)
    GT(ticks)
    subu $a0, $v0, $s0
    sltiu $a0, $a0, 20000
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The waits ended with 0, neither before its wake.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0}));
    const std::vector<gpu_test::GpuCall> finished = {{"FinishSyncWait", 0, 0, 1}, {"FinishSyncWait", 1, 5, 1}};
    EXPECT_EQ(CallsOf("FinishSyncWait"), finished);
}

TEST_F(GeModuleTest, AListWakeWakesOnlyThatListsWaitersAndAnyOtherTypeIsRefused) {
    gpu_->wakeDelay = 0;
    // The thread goes to sleep but no wake is scheduled, so only the __GeTriggerWait calls below
    // can wake it.
    gpu_->holdWakes = true;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x35000005
    li $a1, 0
    GE(sceGeListSync)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const SceUID root = StartRoot("main");
    // Run until the thread waits.
    guest_test::RunGuestScheduled(200000, [&] { return ThreadOf(root)->HasStatus(kThreadWaiting); });
    ASSERT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    // None of these three finds the waiter: list 6 is not list 5, type 0 looks among the draw
    // syncs, and 5 is not a wait type. Only the last of them makes a report.
    EXPECT_FALSE(__GeTriggerWait(1, 6));
    EXPECT_FALSE(__GeTriggerWait(0, 5));
    EXPECT_FALSE(__GeTriggerWait(5, 5));
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"__GeTriggerWait: bad wait type"}));
    EXPECT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    // Type 18 is taken as a list sync just like type 1: it wakes the waiter of list 5, and the
    // type 1 call after it finds nobody left.
    EXPECT_TRUE(__GeTriggerWait(18, 5));
    // The waiter list is empty now.
    EXPECT_FALSE(__GeTriggerWait(1, 5));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0}));
}

// A waiter released by other means that then waits for something else is not woken by a
// later wake of its old list, not even for list 0.
TEST_F(GeModuleTest, AWakeSkipsAFormerWaiterThatNowWaitsForSomethingElse) {
    gpu_->wakeDelay = 0;
    gpu_->holdWakes = true;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x35000000
    li $a1, 0
    GE(sceGeListSync)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
    li $a0, 2
    SYS(record)
    SYS(done)
)"));
    const SceUID root = StartRoot("main");
    guest_test::RunGuestScheduled(200000, [&] { return ThreadOf(root)->HasStatus(kThreadWaiting); });
    ASSERT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    // Ends the list wait from outside the module, with 0x123 as the result the guest records. The
    // thread then goes to sleep by its own call, and that second wait is the one the wake of list
    // 0 must leave alone.
    __KernelResumeThreadFromWait(root, 0x123);
    // Waiting alone would not prove that the second wait has begun. The record, made between the
    // sync and the sleep, does.
    guest_test::RunGuestScheduled(200000,
                                  [&] { return !Records().empty() && ThreadOf(root)->HasStatus(kThreadWaiting); });
    ASSERT_EQ(ThreadOf(root)->nt.waitType, static_cast<uint32_t>(ThreadWaitKind::Sleep));
    EXPECT_FALSE(__GeTriggerWait(1, 0));
    EXPECT_EQ(ThreadOf(root)->nt.waitType, static_cast<uint32_t>(ThreadWaitKind::Sleep));
    EXPECT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x123}));
}

// Both requests are still on the thread-safe queue when the second, earlier one comes: the
// thread wakes at the later tick, once.
TEST_F(GeModuleTest, ASecondDrawSyncWakeNeverFiresEarlierThanTheOneItReplaces) {
    gpu_->wakeDelay = 0;
    gpu_->holdWakes = true;
    gpu_->drawSyncId = 7;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0
    GE(sceGeDrawSync)
    GT(ticks)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    const SceUID root = StartRoot("main");
    guest_test::RunGuestScheduled(200000, [&] { return ThreadOf(root)->HasStatus(kThreadWaiting); });
    ASSERT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    const uint64_t now = CoreTiming::CurrentTicks();
    // The first wake is due 200000 ticks ahead, the second only 1000. The second takes the place
    // of the first but keeps the later time, so the guest's record cannot come before now +
    // 200000, and a single FinishSyncWait shows that the thread was not woken twice.
    __GeScheduleSyncWake(0, 7, now + 200000);
    __GeScheduleSyncWake(0, 7, now + 1000);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_GE(Records()[0].ticks, now + 200000);
    const std::vector<gpu_test::GpuCall> finished = {{"FinishSyncWait", 0, 7, 1}};
    EXPECT_EQ(CallsOf("FinishSyncWait"), finished);
}

TEST_F(GeModuleTest, CallbackIdsAreTheLowestFreeSlotsAndUnsetChecksTheId) {
    // There are 16 slots: ids 0 to 15 are given out and the 17th call gets 0x80000022. Freeing 3
    // makes 3 the next id. Unsetting 16, just past the end, gives 0x80000100, while unsetting 15 a
    // second time still returns 0 and is merely logged.
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    li $s0, 17
set_loop:
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a0, $v0
    SYS(record)
    addiu $s0, $s0, -1
    bnez $s0, set_loop
    nop
    li $a0, 3
    GE(sceGeUnsetCallback)
    move $a0, $v0
    SYS(record)
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a0, $v0
    SYS(record)
    li $a0, 16
    GE(sceGeUnsetCallback)
    move $a0, $v0
    SYS(record)
    li $a0, 15
    GE(sceGeUnsetCallback)
    li $a0, 15
    GE(sceGeUnsetCallback)
    move $a0, $v0
    SYS(record)
    SYS(done)
)") + kHandlers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 16; i++)
        expected.push_back(i);
    expected.insert(expected.end(), {0x80000022, 0, 3, 0x80000100, 0});
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("sceGeSetCallback(): out of callback ids"));
    EXPECT_TRUE(log_->Contains("sceGeUnsetCallback(cbid=00000010): invalid callback id"));
    EXPECT_TRUE(log_->Contains("sceGeUnsetCallback(cbid=0000000f): ignoring unregistered callback id"));
    EXPECT_FALSE(__GeCallbackSlot(15).inUse);
    EXPECT_TRUE(__GeCallbackSlot(3).inUse);
    EXPECT_EQ(__GeCallbackSlot(3).block.finishArg, 0xF0F0u);
}

// A slot freed by one owner and taken with a block that cannot be read: the earlier owner's
// handlers must not come back as the new owner's.
TEST_F(GeModuleTest, ASetCallbackWithAnUnreadableBlockRegistersNoHandlers) {
    // 0x09FFFFF8 leaves 8 bytes of RAM, half of the four-word callback block. The call still takes
    // slot 0 and returns its id, but both handler addresses must be 0 and not those the slot held
    // a moment before.
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a0, $v0
    GE(sceGeUnsetCallback)
    li $a0, 0x09FFFFF8
    GE(sceGeSetCallback)
    move $a0, $v0
    SYS(record)
    SYS(done)
)") + kHandlers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(__GeCallbackSlot(0).inUse);
    EXPECT_EQ(__GeCallbackSlot(0).block.signalFunc, 0u);
    EXPECT_EQ(__GeCallbackSlot(0).block.finishFunc, 0u);
    // No handler of interrupt 25 exists: a FINISH of a list of callback 0 enters none.
    gpu_->lists[4] = GeDisplayList{};
    gpu_->lists[4].id = 4;
    // Sub base 0 belongs to callback 0, so the FINISH raised below would enter sub 1 if a handler
    // were registered there.
    gpu_->lists[4].subIntrBase = 0;
    gpu_->lists[4].interruptsEnabled = true;
    gpu_->lists[4].state = GeListState::Queued;
    Records().clear();
    kernel_test::Done() = false;
    __GeQueueInterrupt(4, kFinishPc, CoreTiming::CurrentTicks());
    // Uses up the current time slice, so that the interrupt event due now is handled next and not
    // after the cycles the slice had left.
    CurrentCpuState->downcount = 0;
    guest_test::RunGuestScheduled(100000, [] { return __GePendingInterruptCount() == 0; });
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(gpu_->lists[4].state, GeListState::Completed);
}

// A list of callback n: its SIGNAL enters the signal handler (sub 2n) with the signal's
// argument, the callback's argument and the pc after the SIGNAL + 4; its FINISH the finish
// handler (sub 2n + 1) and completes the list. Each interrupt is begun and ended with the engine.
TEST_F(GeModuleTest, SignalAndFinishEnterTheCallbackHandlersWithTheirArguments) {
    // The callback is set twice and the list gets the second id, 1, so its handlers are subs 2 and
    // 3. If the id were used undoubled, the SIGNAL would enter sub 1, a finish handler, and record
    // the wrong marker.
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a2, $v0
    li $a0, 0x08B00000
    li $a1, 0
    li $a3, 0
    GE(sceGeListEnQueue)
    move $s1, $v0
    li $a0, 0x111
    SYS(record)
    li $a0, 0
    li $a1, 0x08B00004
    li $a2, 2
    GT(raise)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    li $a0, 0
    GT(listState)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0x08B00008
    li $a2, -1
    GT(raise)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    li $a0, 0
    GT(listState)
    move $a0, $v0
    SYS(record)
    SYS(done)
)") + kHandlers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // Each handler entry records four values: its marker, a0, a1 and a2. For the SIGNAL these are
    // 0x5160, 0x1234 from the list word, 0x5A5A from the callback block and kSignalPc + 4 =
    // 0x08B00008. The list states are read after a delay, which gives the interrupt time to run
    // first.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x111, 0x5160, 0x1234, 0x5A5A, kSignalPc + 4, GeListState::Queued,
                                                0xF1F0, 0x5678, 0xF0F0, kFinishPc + 4, GeListState::Completed}));
    EXPECT_EQ(CallsOf("QueueDisplayList")[0].extra, 2u);
    const std::vector<std::string> expected = {"QueueDisplayList",  "BeginListInterrupt", "EndListInterrupt",
                                               "BeginListInterrupt", "EndListInterrupt"};
    EXPECT_EQ(Operations(), expected);
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
    EXPECT_TRUE(log_->Contains("Entering GE interrupt handler"));
}

// Programs built for old firmware get no pc in a2, and a waiting SIGNAL lets its list run
// again after the handler; a SIGNAL argument other than 2 is reported.
TEST_F(GeModuleTest, OldProgramsGetNoPcAndAWaitSignalRequeuesItsList) {
    sceKernelSetCompiledSdkVersion(0x02000010);
    // The argument is 0x0105, of which the report names only the low byte, 5. The handler still
    // gets the full 0x0105 in a0.
    WriteGuestU32(0x0E000105, kListBase);
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a2, $v0
    li $a0, 0x08B00000
    li $a1, 0
    li $a3, 0
    GE(sceGeListEnQueue)
    SYS(done)
)") + kHandlers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    GeDisplayList &list = gpu_->lists[0];
    // Set by hand, since no list is run here: it is the state the END after a wait signal leaves
    // at this SDK version.
    list.state = GeListState::Paused;
    Records().clear();
    RaiseListInterrupt(0, kSignalPc, GeSignalKind::Wait);
    CurrentCpuState->downcount = 0;
    guest_test::RunGuestScheduled(100000, [] { return __GePendingInterruptCount() == 0; });
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x5160, 0x0105, 0x5A5A, 0}));
    EXPECT_EQ(list.state, GeListState::Queued);
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"GE Interrupt: newState might be 5"}));

    // The same without a handler for the chosen sub: the run step requeues the list itself.
    ASSERT_EQ(sceKernelReleaseSubIntrHandler(kGeInterruptNumber, 0), 0u);
    // Sub 0 was the signal handler of callback 0. The list still names that callback, so its
    // interrupt now looks for a handler that is gone, which is logged; the list must not stay
    // paused because of it.
    list.state = GeListState::Paused;
    Records().clear();
    gpu_->calls.clear();
    RaiseListInterrupt(0, kSignalPc, GeSignalKind::Wait);
    CurrentCpuState->downcount = 0;
    guest_test::RunGuestScheduled(100000, [] { return __GePendingInterruptCount() == 0; });
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(list.state, GeListState::Queued);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"BeginListInterrupt", "EndListInterrupt"}));
    EXPECT_TRUE(log_->Contains("Ignoring interrupt for display list 0, already been released."));
}

// Which handler a list's interrupt enters, by its signal kind and the command before pc.
TEST_F(GeModuleTest, TheSignalKindChoosesTheHandlerOrNone) {
    struct Case {
        int kind;
        uint32_t pc;
        uint32_t marker;  // 0: no handler
        int32_t state;    // the list's state afterwards (it starts queued)
    };
    // A pause enters nothing at its SIGNAL and the signal handler at its FINISH, with the list
    // left queued. The sync, jump, call and return kinds enter no handler, though a FINISH among
    // them still completes the list. The unknown kind 0x55 is handled like a plain signal.
    const Case cases[] = {
        {GeSignalKind::NoWait, kSignalPc, 0x5160, GeListState::Queued},
        {GeSignalKind::NoWait, kFinishPc, 0xF1F0, GeListState::Completed},
        {GeSignalKind::Pause, kSignalPc, 0, GeListState::Queued},
        {GeSignalKind::Pause, kFinishPc, 0x5160, GeListState::Queued},
        {GeSignalKind::Sync, kFinishPc, 0, GeListState::Completed},
        {GeSignalKind::Jump, kSignalPc, 0, GeListState::Queued},
        {GeSignalKind::Call, kFinishPc, 0, GeListState::Completed},
        {GeSignalKind::Return, kSignalPc, 0, GeListState::Queued},
        {0x55, kSignalPc, 0x5160, GeListState::Queued},
    };
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a2, $v0
    li $a0, 0x08B00000
    li $a1, 0
    li $a3, 0
    GE(sceGeListEnQueue)
    SYS(done)
)") + kHandlers));
    StartRoot("main");
    ASSERT_TRUE(Run());
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " pc " << std::hex << c.pc);
        // A FINISH may have left the list Completed, so the state is set back before each case.
        // The callback and its handlers stay in place from the one guest run above.
        gpu_->lists[0].state = GeListState::Queued;
        gpu_->calls.clear();
        Records().clear();
        RaiseListInterrupt(0, c.pc, c.kind);
        CurrentCpuState->downcount = 0;
        guest_test::RunGuestScheduled(100000, [] { return __GePendingInterruptCount() == 0; });
        EXPECT_EQ(__GePendingInterruptCount(), 0u);
        if (c.marker == 0)
            EXPECT_TRUE(Records().empty());
        else
            EXPECT_EQ(Results().at(0), c.marker);
        EXPECT_EQ(gpu_->lists[0].state, c.state);
        EXPECT_EQ(Operations(), (std::vector<std::string>{"BeginListInterrupt", "EndListInterrupt"}));
    }
}

// A FINISH of a list without a callback completes it and ends the interrupt, silently.
TEST_F(GeModuleTest, AFinishWithoutACallbackCompletesTheListQuietly) {
    // The list goes straight into the engine's map, without an enqueue call. A negative sub base
    // stands for no callback.
    gpu_->lists[2] = GeDisplayList{};
    gpu_->lists[2].id = 2;
    gpu_->lists[2].subIntrBase = -1;
    gpu_->lists[2].interruptsEnabled = true;
    gpu_->lists[2].state = GeListState::Queued;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 2
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(gpu_->lists[2].state, GeListState::Completed);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"BeginListInterrupt", "EndListInterrupt"}));
    // A list that never had a callback is told apart from one whose handler was released: only the
    // second case writes this log line.
    EXPECT_FALSE(log_->Contains("already been released"));
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
}

// Records of a list that is gone or has interrupts off are dropped with one log line each
// kind, so the next list's interrupt still enters its handler.
TEST_F(GeModuleTest, RecordsOfMissingOrSilentListsAreDroppedAndLoggedOnce) {
    // Lists 9 and 5 are raised twice each and then list 0 once. The four records that cannot be
    // served must leave the queue too, as list 0's record stands behind them.
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    move $a2, $v0
    li $a0, 0x08B00000
    li $a1, 0
    li $a3, 0
    GE(sceGeListEnQueue)
    li $a0, 9
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 9
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 5
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 5
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 0
    li $a1, 0x08B00008
    li $a2, 2
    GT(raise)
    li $a0, 100
    li $a1, 0
    SYS(delay)
    SYS(done)
)") + kHandlers));
    // List 5 exists with its interrupts off. List 9 is not in the map at all, so
    // RaiseListInterrupt queues its records without writing to a list.
    gpu_->lists[5] = GeDisplayList{};
    gpu_->lists[5].id = 5;
    gpu_->lists[5].interruptsEnabled = false;
    gpu_->lists[5].state = GeListState::Queued;
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0xF1F0, 0x5678, 0xF0F0, kFinishPc + 4}));
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
    // Each pair of records leaves one log line. List 5 also makes a report, while the missing list
    // 9 is only logged.
    EXPECT_EQ(log_->Count("Unable to run GE interrupt: list doesn't exist: 9"), 1);
    EXPECT_EQ(log_->Count("Unable to run GE interrupt: list 5 has interrupts disabled"), 1);
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{
                                    "Unable to run GE interrupt: list 5 has interrupts disabled, should not happen"}));
    EXPECT_EQ(gpu_->lists[5].state, GeListState::Queued);
}

TEST_F(GeModuleTest, AnInterruptWithNothingQueuedIsReported) {
    ASSERT_TRUE(LoadGe(R"(
main:
    GT(raiseEmpty)
    li $a0, 1
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The recorded 1 shows that the guest runs on after the empty interrupt. The engine is not
    // asked to begin or end anything, as there is no list to name.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(log_->Contains("Unable to run GE interrupt: no pending interrupt"));
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"Unable to run GE interrupt: no pending interrupt"}));
    EXPECT_TRUE(gpu_->calls.empty());
}

TEST_F(GeModuleTest, TranslationValuesArePowersOfTwoFrom512To4096OrZero) {
    struct Case {
        uint32_t value;
        uint32_t result;
    };
    // Each accepted value returns the one before it; the first previous is whatever the last
    // program left (1024 at the start of a run).
    const Case cases[] = {{1024, 0xFFFFFFFF}, {0, 1024},          {512, 0},           {2048, 512},
                          {4096, 2048},       {256, 0x800001FE},  {768, 0x800001FE},  {8192, 0x800001FE},
                          {1, 0x800001FE},    {0x80000000, 0x800001FE}, {1024, 4096}};
    // A refused value leaves the stored one alone: after 4096 is accepted, 256, 768, 8192, 1 and
    // 0x80000000 are refused, and the final 1024 still returns 4096.
    std::string source = "main:\n";
    for (const Case &c : cases)
        source += "    li $a0, " + std::to_string(c.value) +
                  "\n    GE(sceGeEdramSetAddrTranslation)\n    move $a0, $v0\n    SYS(record)\n";
    source += "    SYS(done)\n";
    ASSERT_TRUE(LoadGe(source));
    StartRoot("main");
    ASSERT_TRUE(Run());
    const std::vector<uint32_t> results = Results();
    ASSERT_EQ(results.size(), std::size(cases));
    // Starts at 1 because the first answer depends on what earlier tests in the same process left.
    // The 0xFFFFFFFF in that row is not compared.
    for (size_t i = 1; i < results.size(); i++)
        EXPECT_EQ(results[i], cases[i].result) << cases[i].value;
    EXPECT_TRUE(log_->Contains("sceGeEdramSetAddrTranslation(768): invalid value"));
    // A new start-up keeps the value.
    __GeStartup();
    ASSERT_TRUE(LoadGe("main:\n    li $a0, 512\n    GE(sceGeEdramSetAddrTranslation)\n    move $a0, $v0\n"
                       "    SYS(record)\n    SYS(done)\n"));
    Records().clear();
    kernel_test::Done() = false;
    __KernelThreadingTeardown();
    __KernelThreadingStartup();
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{1024}));
}

// The register file's words and matrices as the guest reads them; every matrix write needs
// its whole range.
TEST_F(GeModuleTest, GetCmdAndGetMtxReadTheRegisterFile) {
    // sceGeGetCmd returns the whole word, command byte included. 0xFF is the last valid number;
    // 0x100 gets 0x80000102.
    geRegisters.cmd[0x12] = 0x12ABCDEF;
    geRegisters.cmd[0xFF] = 0xFF000001;
    for (int i = 0; i < 16; i++)
        geRegisters.projMatrix[i] = GeFloat24(0x3F8000 + i);
    for (int i = 0; i < 12; i++) {
        // Bone matrix 7 starts at element 12 * 7 = 84. The floats are built from 24-bit words by
        // GeFloat24, and the guest reads those 24 bits back without a command byte: 0x400000,
        // 0x400001 and so on.
        geRegisters.boneMatrix[12 * 7 + i] = GeFloat24(0x400000 + i);
        geRegisters.tgenMatrix[i] = GeFloat24(0x410000 + i);
    }
    constexpr uint32_t kOut = 0x08B20000;
    // The fill makes stray writes visible. The 16 projection words end at + 64 and the 12 bone
    // words at + 0x100 + 48, and the word after each must still be 0xEEEEEEEE.
    FillGuestMemory(kOut, 0xEE, 0x400);
    // The last 48 bytes of the scratchpad hold a 12-word matrix but not the projection's 16.
    constexpr uint32_t kTail = 0x00014000 - 48;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x12
    GE(sceGeGetCmd)
    move $a0, $v0
    SYS(record)
    li $a0, 0xFF
    GE(sceGeGetCmd)
    move $a0, $v0
    SYS(record)
    li $a0, 0x100
    GE(sceGeGetCmd)
    move $a0, $v0
    SYS(record)
    li $a0, 10
    li $a1, 0x08B20000
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    li $a0, 7
    li $a1, 0x08B20100
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    li $a0, 11
    li $a1, 0x00013FD0
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    li $a0, 10
    li $a1, 0x00013FD0
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    li $a0, 12
    li $a1, 0x08B20200
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    li $a0, 12
    li $a1, 0
    GE(sceGeGetMtx)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The pointer is checked before the matrix number: 12 with a good pointer gets 0x80000102, 12
    // with a null pointer 0xFFFFFFFF. Matrix 10 needs 64 bytes, so the 48 at 0x00013FD0 are
    // refused, though they were enough for matrix 11.
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0x12ABCDEF, 0xFF000001, 0x80000102, 0, 0, 0, 0xFFFFFFFF, 0x80000102,
                                                0xFFFFFFFF}));
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(ReadGuestU32(kOut + 4 * i), 0x3F8000 + i) << i;
    EXPECT_EQ(ReadGuestU32(kOut + 64), 0xEEEEEEEEu);
    for (uint32_t i = 0; i < 12; i++) {
        EXPECT_EQ(ReadGuestU32(kOut + 0x100 + 4 * i), 0x400000 + i) << i;
        // The refused projection request came after this matrix was written, so finding it whole
        // also shows that the refusal wrote nothing here.
        EXPECT_EQ(ReadGuestU32(kTail + 4 * i), 0x410000 + i) << i;
    }
    EXPECT_EQ(ReadGuestU32(kOut + 0x100 + 48), 0xEEEEEEEEu);
    EXPECT_EQ(ReadGuestU32(kOut + 0x200), 0xEEEEEEEEu);
    EXPECT_TRUE(log_->Contains("sceGeGetMtx(10, 00013fd0) - bad matrix ptr"));
}

TEST_F(GeModuleTest, ContextsSaveAndRestoreTheRegisterFileUnlessTheEngineIsBusy) {
    constexpr uint32_t kBlock = 0x08B30000;
    // Each word carries its own number twice, so one that came back to the wrong register would
    // show: cmd[0x13] is 0x13000113.
    for (int n = 0; n < 256; n++)
        geRegisters.cmd[n] = (static_cast<uint32_t>(n) << 24) | 0x100 | static_cast<uint32_t>(n);
    geRegisters.cmd[0xB0] = 0xB0000000;  // CLUT address 0: no CLUT word
    geRegisters.cmd[0xB1] = 0xB1000000;
    geRegisters.worldMatrix[3] = GeFloat24(0x3F8000);
    geDerived.vertexAddr = 0x08C00000;
    ASSERT_TRUE(LoadGe(R"(
main:
    li $a0, 0x08B30000
    GE(sceGeSaveContext)
    move $a0, $v0
    SYS(record)
    GT(ticks)
    SYS(done)
restore:
    li $a0, 0x08B30000
    GE(sceGeRestoreContext)
    move $a0, $v0
    SYS(record)
    li $a0, 0x00013F00
    GE(sceGeRestoreContext)
    move $a0, $v0
    SYS(record)
    li $a0, 0x00013F00
    GE(sceGeSaveContext)
    move $a0, $v0
    SYS(record)
    SYS(done)
busy:
    li $a0, 0x08B30000
    GE(sceGeSaveContext)
    move $a0, $v0
    SYS(record)
    li $a0, 0x08B30000
    GE(sceGeRestoreContext)
    move $a0, $v0
    SYS(record)
    SYS(done)
)"));
    // 0x00013F00 leaves 256 bytes up to the end of the scratchpad at 0x00014000, too few for a
    // context block. The fill shows whether even a part of one was written.
    FillGuestMemory(0x00013F00, 0xEE, 0x100);
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0}));
    // The vertex address lies at 0x14 of the block. At 0x44 stands the word made above for command
    // 0, which is 0x00000100.
    EXPECT_EQ(ReadGuestU32(kBlock + 0x14), 0x08C00000u);
    EXPECT_EQ(ReadGuestU32(kBlock + 0x44), 0x00000100u);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"WaitForGpuThread", "IsBusy"}));

    // Changed registers come back from the block; those outside it stay.
    geRegisters.cmd[0x13] = 0x13FFFFFF;
    // Register 0x0B is not part of a saved context, so this change has to survive the restore,
    // while register 0x13 goes back to 0x13000113.
    geRegisters.cmd[0x0B] = 0x0BFFFFFF;
    geRegisters.worldMatrix[3] = 0.0f;
    geDerived.vertexAddr = 0;
    Records().clear();
    gpu_->calls.clear();
    kernel_test::Done() = false;
    CurrentCpuState->pc = Symbol("restore");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(geRegisters.cmd[0x13], 0x13000113u);
    EXPECT_EQ(geRegisters.cmd[0x0B], 0x0BFFFFFFu);
    EXPECT_EQ(geRegisters.worldMatrix[3], GeFloat24(0x3F8000));
    EXPECT_EQ(geDerived.vertexAddr, 0x08C00000u);
    // A block that runs off the end of memory is neither read nor written; restore still
    // refreshes the engine.
    for (uint32_t at = 0x00013F00; at < 0x00014000; at += 4)
        EXPECT_EQ(ReadGuestU32(at), 0xEEEEEEEEu);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"WaitForGpuThread", "IsBusy", "RefreshAfterContextLoad",
                                                      "WaitForGpuThread", "IsBusy", "RefreshAfterContextLoad",
                                                      "WaitForGpuThread", "IsBusy"}));

    // While the engine is busy both rows stop after waiting for its thread and asking it. Save
    // answers 0xFFFFFFFF and restore 0x80000021, and neither the registers nor the block change.
    // There is no RefreshAfterContextLoad either, unlike after the restore from a bad address.
    gpu_->busy = true;
    geRegisters.cmd[0x13] = 0x13ABCDEF;
    Records().clear();
    gpu_->calls.clear();
    kernel_test::Done() = false;
    CurrentCpuState->pc = Symbol("busy");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0xFFFFFFFF, 0x80000021}));
    EXPECT_EQ(geRegisters.cmd[0x13], 0x13ABCDEFu);
    EXPECT_EQ(ReadGuestU32(kBlock + 0x14), 0x08C00000u);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"WaitForGpuThread", "IsBusy", "WaitForGpuThread", "IsBusy"}));
    EXPECT_TRUE(log_->Contains("sceGeSaveContext(08b30000): lists in process, aborting"));
    EXPECT_TRUE(log_->Contains("sceGeRestoreContext(08b30000): lists in process, aborting"));
}

// Start-up: the event types in order, a fresh handler object on line 25, callbacks cleared.
TEST_F(GeModuleTest, StartupRegistersItsEventsAndClearsCallbacksAndThePendingQueue) {
    CoreTiming::ForgetEventTypes();
    const int before = CoreTiming::EventTypeCount();
    // Queuing an interrupt adds a record to the module and an event to CoreTiming. Dropping the
    // events leaves the record, so the count of 1 is something the start-up itself has to clear.
    __GeQueueInterrupt(0, kFinishPc, 0);
    CoreTiming::DropPendingEvents();
    ASSERT_EQ(__GePendingInterruptCount(), 1u);
    __GeStartup();
    ASSERT_EQ(CoreTiming::EventTypeCount(), before + 3);
    EXPECT_STREQ(CoreTiming::GetEventType(before)->name, "GeSyncEvent");
    EXPECT_STREQ(CoreTiming::GetEventType(before + 1)->name, "GeInterruptEvent");
    EXPECT_STREQ(CoreTiming::GetEventType(before + 2)->name, "GeCycleEvent");
    EXPECT_EQ(__GePendingInterruptCount(), 0u);
    for (int i = 0; i < kGeCallbackSlotCount; i++)
        EXPECT_FALSE(__GeCallbackSlot(i).inUse);
    // Not on a separate emulator thread: no cycle event.
    EXPECT_FALSE(CoreTiming::IsEventPending(before + 2, 0));
}

// On a separate emulator thread the cycle event looks every 1666 microseconds whether the
// engine's pending work is older than that, and then waits for the engine.
TEST_F(GeModuleTest, TheCycleEventWaitsForTheEngineOnlyWhenItsWorkIsOlderThanAPeriod) {
    // The emulator thread is recorded only for the duration of __GeStartup, which decides there
    // and then whether to schedule the cycle event. Naming the test's own thread is enough for
    // that.
    RecordEmulatorThread(std::this_thread::get_id());
    __GeStartup();
    ForgetEmulatorThread();
    const int cycleEvent = CoreTiming::EventTypeCount() - 1;
    ASSERT_STREQ(CoreTiming::GetEventType(cycleEvent)->name, "GeCycleEvent");
    EXPECT_TRUE(CoreTiming::IsEventPending(cycleEvent, 0));
    const uint64_t start = CoreTiming::CurrentTicks();
    // At 222 CPU cycles per microsecond a period is 369852 ticks.
    const uint64_t period = 1666 * 222;
    // Moves the clock without guest code: each turn uses up the slice and lets CoreTiming run the
    // events that have come due.
    auto runUntil = [](uint64_t ticks) {
        while (CoreTiming::CurrentTicks() < ticks) {
            CurrentCpuState->downcount = 0;
            CoreTiming::AdvanceSlice();
        }
    };
    runUntil(start + period);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"PendingListTicks"}));
    EXPECT_TRUE(CoreTiming::IsEventPending(cycleEvent, 0));

    gpu_->calls.clear();
    // At the second look this work is 2 * period - 1 ticks old, more than one period, so the
    // engine has to be waited for.
    gpu_->pendingTicks = start + 1;
    runUntil(start + 2 * period);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"PendingListTicks", "WaitForGpuThread"}));
    EXPECT_EQ(CallsOf("WaitForGpuThread")[0].address, 0u);

    // Exactly one period old is not too old.
    gpu_->calls.clear();
    gpu_->pendingTicks = start + 2 * period;
    runUntil(start + 3 * period);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"PendingListTicks"}));
}

using Bytes = std::vector<uint8_t>;

// Runs the serializer twice. The measuring pass has no buffer and only moves the position, which
// then gives the size of the buffer for the saving pass.
Bytes SaveModule() {
    StateStream measure(StateStreamMode::Measure);
    __GeSerializeState(measure);
    Bytes bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    __GeSerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

// The callbacks, pending interrupts, waiters and translation value survive a save and a load
// into a freshly started module, byte for byte.
TEST_F(GeModuleTest, TheModuleStateRoundTripsThroughASave) {
    gpu_->wakeDelay = 0;
    gpu_->holdWakes = true;
    // The guest leaves something in each part of the state: slot 0 freed, slot 1 taken, a
    // translation value of 2048 and a waiter on list 3. The test adds two interrupt records below.
    ASSERT_TRUE(LoadGe(std::string(R"(
main:
    la $a0, callbacks
    GE(sceGeSetCallback)
    la $a0, callbacks
    GE(sceGeSetCallback)
    li $a0, 0
    GE(sceGeUnsetCallback)
    li $a0, 2048
    GE(sceGeEdramSetAddrTranslation)
    li $a0, 0x35000003
    li $a1, 0
    GE(sceGeListSync)
    SYS(done)
)") + kHandlers));
    const SceUID root = StartRoot("main");
    guest_test::RunGuestScheduled(200000, [&] { return ThreadOf(root)->HasStatus(kThreadWaiting); });
    ASSERT_TRUE(ThreadOf(root)->HasStatus(kThreadWaiting));
    CoreTiming::DropPendingEvents();
    __GeQueueInterrupt(3, kSignalPc, 0);
    __GeQueueInterrupt(4, kFinishPc, 0);
    CoreTiming::DropPendingEvents();
    const Bytes saved = SaveModule();

    // Clears the callbacks and the pending queue, so the taken slot 1 and the two records checked
    // below must have come from the load.
    __GeStartup();
    StateStream load(const_cast<uint8_t *>(saved.data()), saved.size(), StateStreamMode::Load);
    __GeSerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(SaveModule(), saved);
    EXPECT_FALSE(__GeCallbackSlot(0).inUse);
    EXPECT_TRUE(__GeCallbackSlot(1).inUse);
    EXPECT_EQ(__GeCallbackSlot(1).block.signalArg, 0x5A5Au);
    EXPECT_EQ(__GePendingInterruptCount(), 2u);
    // The loaded waiter of list 3 is woken by that list's wake.
    EXPECT_TRUE(__GeTriggerWait(1, 3));

    // A truncated state fails the stream and leaves the module as it was.
    const Bytes now = SaveModule();
    // The wake above removed the waiter of list 3, so the state to be kept is `now` and no longer
    // `saved`. With 6 bytes missing the load fails near its end, and the values read up to there
    // must not remain in the module.
    StateStream truncated(const_cast<uint8_t *>(saved.data()), saved.size() - 6, StateStreamMode::Load);
    __GeSerializeState(truncated);
    EXPECT_GE(truncated.ErrorLevel(), 2);
    EXPECT_EQ(SaveModule(), now);
}

// The registered table against its row listing.
TEST_F(GeModuleTest, TheTableHasEveryRowOfTheListing) {
    const std::string here = __FILE__;
    // Finds the tests directory from this source file's own path, cut at the last "/core/".
    const std::string tests = here.substr(0, here.rfind("/core/"));
    int status = -1;
    const std::string listing = test_support::RunShell(
        "python3 " + test_support::ShellQuote(tests + "/core/oracles/system_tables.py") + " " +
            test_support::ShellQuote(tests + "/data/ge/ge_tables.txt"),
        &status);
    ASSERT_EQ(status, 0) << "python3 must be installed: " << listing;
    std::istringstream lines(listing);
    std::string module, nid, name, ret, args, wrapper;
    int number = 0;
    uint32_t flags = 0;
    int rows = 0;
    const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex("sceGe_user"));
    ASSERT_NE(record, nullptr);
    // Fields are separated by blanks, so an empty argument mask has to be written as "-". The
    // number is the row's index in the table, which means the order of the rows is checked along
    // with their contents.
    while (lines >> module >> number >> nid >> name >> ret >> args >> flags >> wrapper) {
        SCOPED_TRACE(name);
        ASSERT_EQ(module, "sceGe_user");
        ASSERT_LT(number, record->numFunctions);
        const HLETableEntry &row = record->funcTable[number];
        EXPECT_EQ(row.nid, static_cast<uint32_t>(std::stoul(nid, nullptr, 16)));
        EXPECT_STREQ(row.name, name.c_str());
        EXPECT_EQ(row.retmask, ret[0]);
        EXPECT_STREQ(row.argmask, args == "-" ? "" : args.c_str());
        EXPECT_EQ(row.flags, flags);
        EXPECT_EQ(row.func == nullptr, wrapper == "none");
        EXPECT_EQ(row.stackBytesToClear, 0u);
        rows++;
    }
    EXPECT_EQ(rows, 18);
    // The loop visits only rows that the listing has. Comparing the counts catches a row that the
    // table has in addition.
    EXPECT_EQ(record->numFunctions, rows);
}

}  // namespace
