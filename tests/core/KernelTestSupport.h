#pragma once

// What the guest-thread tests share: the thread manager started on fresh partitions, guest code
// assembled at test time by the binutils MIPS assembler, a small test module ("KernelTest")
// whose rows call the kernel's own functions, and a record of what the guest reported.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ThreadQueueList.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/Util/BlockAllocator.h"
#include "GuestAssembler.h"
#include "GuestRunLoop.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace kernel_test {

// One report of the guest: which thread, what value, when.
struct Record {
    SceUID thread;
    uint32_t value;
    uint64_t ticks;
};

inline std::vector<Record> &Records() {
    static std::vector<Record> records;
    return records;
}
inline bool &Done() {
    static bool done = false;
    return done;
}

inline uint32_t &Arg(int n) {
    return CurrentCpuState->r[4 + n];
}
inline void Return(uint32_t value) {
    CurrentCpuState->r[2] = value;
}

// The rows. They do what the thread manager's calls will do, through the kernel's functions.
inline void WrapRecord() {
    Records().push_back({__KernelCurrentThreadId(), Arg(0), CoreTiming::CurrentTicks()});
    Return(0);
}
inline void WrapDone() {
    Done() = true;
    Return(0);
}
// (entry, priority, argSize, argPtr): a new user thread, started.
inline void WrapStartThread() {
    const SceUID id = __KernelNewThreadId("worker", __KernelCurrentThreadModule(), Arg(0), static_cast<int>(Arg(1)),
                                          0x1000, 0);
    if (id < 0) {
        Return(static_cast<uint32_t>(id));
        return;
    }
    const uint32_t error = __KernelLaunchThreadChecked(id, static_cast<int>(Arg(2)), Arg(3), false);
    Return(error != 0 ? error : static_cast<uint32_t>(id));
}
inline void WrapSleep() {
    Return(static_cast<uint32_t>(__KernelSleepCurrentThread(Arg(0) != 0)));
}
inline void WrapWakeup() {
    const SceUID id = static_cast<SceUID>(Arg(0));
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(id, error);
    if (!thread) {
        Return(error);
        return;
    }
    if (thread->HasStatus(kThreadWaiting) && thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Sleep) &&
        thread->nt.waitId == 0) {
        __KernelResumeThreadFromWait(id, 0);
        RequestReschedule("thread woken up");
    } else {
        thread->nt.wakeupCount++;
    }
    Return(0);
}
// (usec, callbacks)
inline void WrapDelay() {
    ChargeCycles(2000);
    if (Arg(0) == 0)
        RequestReschedule("thread delayed");
    else
        __KernelDelayCurrentThread(Arg(0), Arg(1) != 0, "thread delayed");
    Return(0);
}
// (thread, timeout word address or 0, callbacks)
inline void WrapWaitEnd() {
    const SceUID id = static_cast<SceUID>(Arg(0));
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(id, error);
    if (!thread) {
        Return(error);
        return;
    }
    if (thread->nt.status == kThreadDormant) {
        Return(thread->nt.exitStatus);
        return;
    }
    const uint32_t timeoutPtr = Arg(1);
    if (timeoutPtr != 0)
        CoreTiming::QueueEvent(CoreTiming::UsToCycles(ReadGuestU32(timeoutPtr)), __KernelThreadEndTimeoutEvent(),
                               static_cast<uint32_t>(__KernelCurrentThreadId()));
    const SceUID me = __KernelCurrentThreadId();
    if (std::find(thread->waitingThreads.begin(), thread->waitingThreads.end(), me) == thread->waitingThreads.end())
        thread->waitingThreads.push_back(me);
    __KernelEnterWait(ThreadWaitKind::ThreadEnd, static_cast<uint32_t>(id), 0, timeoutPtr, Arg(2) != 0,
                      "thread wait end");
    Return(thread->nt.exitStatus);
}
// (entry, common argument)
inline void WrapCreateCallback() {
    Return(static_cast<uint32_t>(__KernelCreateCallback("testcb", Arg(0), Arg(1))));
}
inline void WrapNotify() {
    __KernelNotifyCallback(static_cast<SceUID>(Arg(0)), Arg(1));
    Return(0);
}
inline void WrapCheckCallbacks() {
    Return(1);
    if (!__KernelRunCurrentThreadCallbacks())
        Return(0);
}
inline void WrapExit() {
    __KernelStopThread(__KernelCurrentThreadId(), Arg(0));
    RequestReschedule("thread exited");
}
inline void WrapExtendStack() {
    Return(sceKernelExtendThreadStack(Arg(0), Arg(1), Arg(2)));
}

// Numbers an after-action reports itself with, in the order the actions ran.
inline std::vector<uint32_t> &ActionLog() {
    static std::vector<uint32_t> log;
    return log;
}
// Reports the guest function's result and hands the caller that result + 0x1000.
class RecordingAction : public MipsCallAction {
public:
    void run(MipsCall &call) override {
        ActionLog().push_back(CurrentCpuState->r[2]);
        call.SetReturnValue(CurrentCpuState->r[2] + 0x1000);
    }
    void SerializeState(StateStream &) override {}
};
// (entry, a0, a1): runs a guest function on this thread; the syscall returns what the action says.
inline void WrapCallGuest() {
    const uint32_t args[2] = {Arg(1), Arg(2)};
    Return(0xBAD);
    __KernelDoMipsCall(Arg(0), new RecordingAction(), args, 2, false);
}

constexpr uint32_t kNidRecord = 0x1000;
constexpr uint32_t kNidDone = 0x1001;
constexpr uint32_t kNidStartThread = 0x1002;
constexpr uint32_t kNidSleep = 0x1003;
constexpr uint32_t kNidWakeup = 0x1004;
constexpr uint32_t kNidDelay = 0x1005;
constexpr uint32_t kNidWaitEnd = 0x1006;
constexpr uint32_t kNidCreateCallback = 0x1007;
constexpr uint32_t kNidNotify = 0x1008;
constexpr uint32_t kNidCheckCallbacks = 0x1009;
constexpr uint32_t kNidExit = 0x100A;
constexpr uint32_t kNidExtendStack = 0x100B;
constexpr uint32_t kNidCallGuest = 0x100C;

inline const HLETableEntry kKernelTestRows[] = {
    {kNidRecord, WrapRecord, "record", 'x', "x", 0, 0},
    {kNidDone, WrapDone, "done", 'x', "", 0, 0},
    {kNidStartThread, WrapStartThread, "startThread", 'x', "xxxx", 0, 0},
    {kNidSleep, WrapSleep, "sleep", 'x', "x", 0, 0},
    {kNidWakeup, WrapWakeup, "wakeup", 'x', "x", 0, 0},
    {kNidDelay, WrapDelay, "delay", 'x', "xx", 0, 0},
    {kNidWaitEnd, WrapWaitEnd, "waitEnd", 'x', "xxx", 0, 0},
    {kNidCreateCallback, WrapCreateCallback, "createCallback", 'x', "xx", 0, 0},
    {kNidNotify, WrapNotify, "notify", 'x', "xx", 0, 0},
    {kNidCheckCallbacks, WrapCheckCallbacks, "checkCallbacks", 'x', "", 0, 0},
    {kNidExit, WrapExit, "exit", 'v', "x", 0, 0},
    {kNidExtendStack, WrapExtendStack, "extendStack", 'x', "xxx", 0, 0},
    {kNidCallGuest, WrapCallGuest, "callGuest", 'x', "xxx", 0, 0},
};

// Assembles the source and fails the test when the tools failed.
inline guest_test::GuestProgram Assemble(const std::string &source, uint32_t base) {
    std::string log;
    guest_test::GuestProgram program = guest_test::AssembleGuestProgram(source, base, &log);
    if (!program.ok())
        ADD_FAILURE() << "assembling failed (binutils-mipsel-linux-gnu):\n" << log;
    return program;
}

// A syscall op of the test module, as the assembler's operand: "syscall 0x...".
inline std::string Sys(uint32_t nid) {
    char text[32];
    snprintf(text, sizeof(text), "syscall 0x%x", EncodeSyscallOp("KernelTest", nid) >> 6);
    return text;
}

// Replaces every "SYS(name)" in the source by the syscall of that row.
inline std::string WithSyscalls(std::string source) {
    for (const HLETableEntry &row : kKernelTestRows) {
        const std::string key = std::string("SYS(") + row.name + ")";
        for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at))
            source.replace(at, key.size(), Sys(row.nid));
    }
    return source;
}

// The syscall of that row of the module, as the assembler's operand; a name the module does not
// have fails the test.
inline std::string ModuleSyscall(const std::string &module, const std::string &name) {
    const uint32_t nid = FindNIDByName(module.c_str(), name.c_str());
    EXPECT_NE(nid, 0xFFFFFFFFu) << module << "." << name;
    char op[32];
    snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module.c_str(), nid) >> 6);
    return op;
}

// Replaces every "<macro>(name)" in the source by the syscall of that row of the module.
inline std::string WithModuleCalls(std::string source, const std::string &macro, const std::string &module) {
    const std::string open = macro + "(";
    for (size_t at = source.find(open); at != std::string::npos; at = source.find(open, at)) {
        const size_t end = source.find(')', at);
        source.replace(at, end + 1 - at, ModuleSyscall(module, source.substr(at + open.size(), end - at - open.size())));
    }
    return source;
}

// Replaces every "TM(name)" in the source by the syscall of that "ThreadManForUser" row.
inline std::string WithThreadManCalls(std::string source) {
    return WithModuleCalls(std::move(source), "TM", "ThreadManForUser");
}

// Replaces every "CALL(Module.name)" by the syscall of that registered row.
inline std::string WithCalls(std::string source) {
    for (size_t at = source.find("CALL("); at != std::string::npos; at = source.find("CALL(", at)) {
        const size_t dot = source.find('.', at);
        const size_t end = source.find(')', at);
        source.replace(at, end + 1 - at,
                       ModuleSyscall(source.substr(at + 5, dot - at - 5), source.substr(dot + 1, end - dot - 1)));
    }
    return source;
}

// Guest memory, the two partitions, the kernel's fake calls and the test module registered, the
// thread manager started; logs captured throughout.
class KernelTest : public hle_test::HLETest {
protected:
    static constexpr uint32_t kCodeBase = 0x08804000;
    static constexpr uint32_t kDataBase = 0x08A00000;

    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        Records().clear();
        ActionLog().clear();
        Done() = false;
        KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
        UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
        RegisterModuleTable("FakeSysCalls", kFakeSysCallsRowCount, FakeSysCallsTable);
        RegisterModuleTable("KernelTest", sizeof(kKernelTestRows) / sizeof(kKernelTestRows[0]), kKernelTestRows);
        __KernelThreadingStartup();
        CurrentCpuState->downcount = 0;
    }
    void TearDown() override {
        __KernelThreadingTeardown();
        // As the kernel teardown does: no module id outlives its test.
        LoadedModuleSet.clear();
        kernelObjects.Clear();
        log_.reset();
        hle_test::HLETest::TearDown();
        KernelPartitionAllocator.ReleaseAllBlocks();
        UserPartitionAllocator.ReleaseAllBlocks();
    }

    // Assembles and loads the program; false when the tools failed.
    bool Load(const std::string &source) {
        program_ = Assemble(WithSyscalls(source), kCodeBase);
        for (size_t i = 0; i < program_.words.size(); i++)
            WriteGuestU32(program_.words[i], kCodeBase + 4 * static_cast<uint32_t>(i));
        return program_.ok();
    }
    uint32_t Symbol(const std::string &name) const {
        auto it = program_.symbols.find(name);
        EXPECT_NE(it, program_.symbols.end()) << name;
        return it == program_.symbols.end() ? 0 : it->second;
    }
    // The root thread ("root", priority 32) starts at the label and the idle threads get ready.
    SceUID StartRoot(const std::string &label, int priority = 32, uint32_t attr = 0) {
        CurrentCpuState->pc = Symbol(label);
        const SceUID root = __KernelStartRootThread(0, 0, nullptr, priority, 0x4000, attr);
        __KernelActivateIdleThreads(0);
        return root;
    }
    // Runs until the guest calls done (or the op limit); true when it did.
    static bool Run(int maxOps = 5000000) {
        guest_test::RunGuestScheduled(maxOps, [] { return Done(); });
        return Done();
    }
    // Loads the program with its "CALL(Module.name)" rows, starts it at main and runs it to its
    // done call.
    void RunMain(const std::string &source, int maxOps = 5000000) {
        ASSERT_TRUE(Load(WithCalls(source)));
        StartRoot("main");
        ASSERT_TRUE(Run(maxOps));
    }
    // The values recorded, in order.
    static std::vector<uint32_t> RecordedValues() {
        std::vector<uint32_t> out;
        for (const Record &r : Records())
            out.push_back(r.value);
        return out;
    }
    // The values recorded, in order, with the thread that recorded each.
    static std::vector<std::pair<SceUID, uint32_t>> Values() {
        std::vector<std::pair<SceUID, uint32_t>> out;
        for (const Record &r : Records())
            out.emplace_back(r.thread, r.value);
        return out;
    }
    static Thread *ThreadOf(SceUID id) {
        uint32_t error = 0;
        return kernelObjects.Get<Thread>(id, error);
    }
    static constexpr int64_t kCyclesPerUs = 222;

    std::unique_ptr<test_support::LogCapture> log_;
    guest_test::GuestProgram program_;
};

}  // namespace kernel_test
