// Running a system call: refusals, the scratch-register fill, the follow-up work in its fixed
// order, the debug break, delayed results, the call log with its argument rendering, and the
// time statistics.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/Util/BlockAllocator.h"
#include "HLETestSupport.h"
#include "TestRunLoop.h"
#include "tests/support/TestSupport.h"

namespace {

using hle_test::HLETest;
using hle_test::ReportRecorder;
using test_support::Alerts;
using test_support::LogCapture;

// What the wrappers, the thread manager and the interrupt manager did, in order.
std::vector<std::string> trace;
// Called at each interrupt run of the dispatcher: the probe entry queued before each call names a
// line without handler object, so the run drops it with its warning and enters nothing.
std::function<void()> onInterruptRun;
// The interrupt line shared by SetUp, which installs a null handler on it, and Call, which queues
// an entry on it. Both must use the same number, or the interrupt step leaves no line for the
// trace.
constexpr uint32_t kProbeLine = 40;

// Turns the thread manager's log lines into the trace: a context switch is a scheduler run (with
// callbacks when the thread it picked accepts them), a callback turned into a guest call is the
// callback check.
class TraceSink : public LogSink {
public:
    // Runs inside the code under test, at the moment a line is logged, so the trace keeps the
    // order in which the dispatcher did its work. Lines that match none of the three texts are
    // dropped.
    void Log(LogSeverity severity, const char *line) override {
        (void)severity;
        const std::string text = line;
        if (text.find("Ignoring interrupt") != std::string::npos) {
            // TearDown clears the hook before it shuts the thread manager down, so a warning can
            // arrive while there is nothing to call.
            if (onInterruptRun)
                onInterruptRun();
            return;
        }
        if (text.find("Turning callback") != std::string::npos) {
            trace.push_back("__KernelRunCurrentThreadCallbacks()");
            return;
        }
        const size_t start = text.find("Context switch: ");
        if (start == std::string::npos)
            return;
        // The reason is cut out by position: it starts after the first comma and blank behind "pc:
        // " and ends before ") +". A line with "pc: 08000000, x) +" gives "x". A change to that
        // log format has to be followed here.
        const size_t pc = text.find("pc: ", start);
        const size_t from = text.find(", ", pc) + 2;
        const std::string reason = text.substr(from, text.find(") +", from) - from);
        // The thread is read while the switch line is being logged, so it has to be the picked
        // thread already. Its isProcessingCallbacks flag tells the two kinds of scheduler run
        // apart.
        const Thread *thread = __KernelCurrentThread();
        if (thread && thread->isProcessingCallbacks)
            trace.push_back("__KernelRunSchedulerWithCallbacks(1, " + reason + ")");
        else
            trace.push_back("__KernelRunScheduler(" + reason + ")");
    }
};
TraceSink traceSink;
// Counts runs of the probe event that SetUp registers. A test resets it, queues the event as due,
// and sees from the count whether the scheduler got as far as running events.
int probeRuns = 0;
// The body of the generic wrapper; set by each test.
std::function<void()> body;

// Goes through the CPU state at each use, so it shows the registers of whichever thread runs now.
// After a switch, the values of a waiting thread are in its saved context instead.
uint32_t &R(int n) {
    return CurrentCpuState->r[n];
}

// Takes its arguments from a0 and a1 and answers in v0. The 0x1111 in v1 makes the second result
// register differ from the scratch fill as well.
void WrapSum() {
    trace.push_back("sum");
    R(2) = R(4) + R(5);
    R(3) = 0x1111;
}

void WrapBody() {
    // Traced before the body runs, so that "wrapper" comes ahead of anything the body sets off. A
    // null body is allowed and leaves only this entry.
    trace.push_back("wrapper");
    if (body)
        body();
}

void IdleBody() {
    // A trace entry of its own shows that the idle row ran and not one of the rows that share
    // WrapBody.
    trace.push_back("idle");
    if (body)
        body();
}

constexpr uint32_t kNidSum = 0x1000;
constexpr uint32_t kNidBody = 0x1001;
constexpr uint32_t kNidUnimplemented = 0x1002;
constexpr uint32_t kNidNameless = 0x1003;
constexpr uint32_t kNidNoDispatch = 0x1004;
constexpr uint32_t kNidNoInterrupt = 0x1005;
constexpr uint32_t kNidNeither = 0x1006;
constexpr uint32_t kNidClearStack = 0x1007;
constexpr uint32_t kNidClearStackNoDispatch = 0x1008;
constexpr uint32_t kNidLog = 0x100A;
// These two calls are the ones after which a debug break waits for the end of the next call; the
// debug break test relies on that.
constexpr uint32_t kNidSuspendIntr = 0x092968F4;
constexpr uint32_t kNidResumeIntr = 0x5F10D406;
constexpr uint32_t kNidIdle = 0x1D7E1D7E;

// The last two columns are the flags and the number of stack bytes to clear. Flag 0x200 refuses
// the call while dispatch is suspended, 0x100 refuses it in an interrupt and 0x400 clears the
// stack, so 0x600 does both the first and the last. Row positions matter: the timing test looks
// for rows 0 and 2 by index.
const HLETableEntry kTestRows[] = {
    {kNidSum, WrapSum, "testSum", 'x', "xx", 0, 0},
    {kNidBody, WrapBody, "testBody", 'x', "", 0, 0},
    {kNidUnimplemented, nullptr, "testUnimplemented", '?', "", 0, 0},
    {kNidNameless, nullptr, nullptr, '?', "", 0, 0},
    {kNidNoDispatch, WrapBody, "testNoDispatch", 'x', "", 0x200, 0},
    {kNidNoInterrupt, WrapBody, "testNoInterrupt", 'x', "", 0x100, 0},
    {kNidNeither, WrapBody, "testNeither", 'x', "", 0x300, 0},
    {kNidClearStack, WrapBody, "testClearStack", 'x', "", 0x400, 64},
    {kNidClearStackNoDispatch, WrapBody, "testClearStackNoDispatch", 'x', "", 0x600, 64},
    {kNidSuspendIntr, WrapBody, "sceKernelCpuSuspendIntr", 'i', "", 0, 0},
    {kNidResumeIntr, WrapBody, "sceKernelCpuResumeIntr", 'x', "x", 0, 0},
    {kNidLog, WrapBody, "sceTestLog", 'x', "xi", 0, 0},
};
// Registered as a second module only by the idle test, which finds these rows in the statistics as
// {1, 0} and {1, 1}.
const HLETableEntry kFakeRows[] = {
    {0xBADD00D5, WrapBody, "__KernelReturnFromInterrupt", 0, nullptr, 0, 0},
    {kNidIdle, IdleBody, "_sceKernelIdle", 0, nullptr, 0, 0},
};

// Drives DispatchSyscall against the real thread manager, interrupt manager and event scheduler.
// What they do is read back from their log lines through traceSink, so a test compares the trace
// with the steps it expects. The derived fixtures add delayed results, the call log and the
// argument text.
class HLEDispatchTest : public HLETest {
protected:
    void SetUp() override {
        HLETest::SetUp();
        trace.clear();
        body = nullptr;
        RegisterModuleTable("TestMod", sizeof(kTestRows) / sizeof(kTestRows[0]), kTestRows);
        // With no handler behind the line, a queued entry is dropped with a warning. That warning
        // is what makes an interrupt run visible without any guest handler being entered.
        __InstallIntrHandler(kProbeLine, nullptr);
        onInterruptRun = [] { trace.push_back("interrupt"); };
        log_ = std::make_unique<LogCapture>();
        Observe(*log_);
        // A real thread manager with one guest thread ("main") running and the idle threads ready.
        KernelPartitionAllocator.InitRange(0x08000000, 0x400000);
        UserPartitionAllocator.InitRange(0x08800000, 0x1800000);
        // The allocators are given their ranges before this point, and the idle threads are made
        // ready before main starts, so that a waiting main always leaves something to switch to.
        __KernelThreadingStartup();
        __KernelActivateIdleThreads(0);
        StartMain();
        probeRuns = 0;
        // The event does nothing but count. The type number is kept because it depends on how many
        // types were registered earlier.
        probeType_ = CoreTiming::AddEventType("probe", [](uint64_t, int) { probeRuns++; });
    }
    void TearDown() override {
        // Bodies and hooks often capture locals of the test by reference. Those are gone by now,
        // so both are cleared before the shutdown below can log or call anything.
        body = nullptr;
        onInterruptRun = nullptr;
        __KernelThreadingTeardown();
        kernelObjects.Clear();
        log_.reset();
        HLETest::TearDown();
        KernelPartitionAllocator.ReleaseAllBlocks();
        UserPartitionAllocator.ReleaseAllBlocks();
    }

    // The trace sees the log lines of a capture that a test installs too.
    static void Observe(LogCapture &capture) { capture.hub.AddSinkToAll(&traceSink); }
    // A new "main" thread replaces the old one and runs, with the registers the tests start from.
    void StartMain() {
        // On the first start main_ is still 0, and a test may have destroyed the thread itself, so
        // the id is checked before it is used.
        if (main_ != 0 && kernelObjects.IsValid(main_))
            __KernelDestroyThread(main_, 0, "test restart");
        main_ = __KernelStartRootThread(0, 0, nullptr, 32, 0x1000, 0);
        // Cleared in the live CPU state, which holds the new thread's registers once it runs.
        for (uint32_t &reg : CurrentCpuState->r)
            reg = 0;
        // Register 29 is the stack pointer. Tests that pass arguments on the stack write them at
        // this address, and the stack clearing test uses the same value.
        CurrentCpuState->r[29] = 0x09F00000;
    }
    // Looked up by id on each call, so the result follows main across a restart. Don't keep the
    // pointer over a call that may destroy the thread.
    Thread *Main() const {
        uint32_t error = 0;
        return kernelObjects.Get<Thread>(main_, error);
    }
    // Puts the running thread back at the head of its queue: the next scheduler run picks it
    // again, which switches to the same registers and logs the switch with its reason.
    static void ArmSwitch() {
        Thread *thread = __KernelCurrentThread();
        // A thread that waits must not be made ready behind the test's back, so only a running one
        // is put back.
        if (thread && thread->HasStatus(kThreadRunning))
            __KernelMarkThreadReady(thread, thread->GetUID(), true);
    }

    static uint32_t Op(uint32_t nid) { return EncodeSyscallOp("TestMod", nid); }
    // Prepares the two signals the trace depends on and then dispatches: a ready current thread
    // makes a scheduler run log a switch, and a queued probe entry makes an interrupt run log its
    // warning. Tests that must not disturb this state call DispatchSyscall directly.
    static void Call(uint32_t nid) {
        ArmSwitch();
        // An entry that the previous call did not consume is still queued. Adding another would
        // make one interrupt run show up twice in the trace.
        if (__PendingInterruptCount() == 0)
            InterruptSlot(kProbeLine).Queue(-1);
        DispatchSyscall(Op(nid));
    }
    static const HLETableEntry *Row(uint32_t nid) { return FindHLEFunction("TestMod", nid); }

    std::unique_ptr<LogCapture> log_;
    SceUID main_ = 0;
    int probeType_ = -1;
};

// at, a0-t7, t8, t9.
bool IsScratch(int reg) {
    // Registers 2 and 3 are missing because they carry the results; 16 to 23 and 26 to 31 are
    // missing because the caller's values there have to survive the call.
    return reg == 1 || (reg >= 4 && reg <= 15) || reg == 24 || reg == 25;
}

TEST_F(HLEDispatchTest, AFlaglessCallFillsTheScratchRegistersAndKeepsItsResults) {
    struct Case {
        bool skipSetting;
        bool skipRequested;
        bool filled;
    };
    // Either switch is enough to leave the registers alone: the configuration setting for all
    // calls, or a request made by the wrapper for this one call.
    const Case cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.skipSetting << c.skipRequested);
        g_Config.bSkipDeadbeefFilling = c.skipSetting;
        // Each register gets a value of its own, such as 0x110 in r16, so that a register
        // overwritten with another one's value is noticed too.
        for (int i = 1; i < 32; i++)
            R(i) = 0x100 + i;
        CurrentCpuState->hi = 0x4848;
        CurrentCpuState->lo = 0x4C4C;
        R(4) = 5;
        R(5) = 7;
        body = [&] {
            R(2) = 12;
            R(3) = 0x1111;
            if (c.skipRequested)
                SkipScratchFill();
        };
        Call(kNidBody);
        EXPECT_EQ(R(0), 0u);
        EXPECT_EQ(R(2), 12u);
        EXPECT_EQ(R(3), 0x1111u);
        for (int i = 1; i < 32; i++) {
            if (i == 2 || i == 3)
                continue;
            // What the register held before the fill: the two arguments set above, or its own
            // start value.
            const uint32_t kept = i == 4 ? 5u : i == 5 ? 7u : 0x100u + i;
            EXPECT_EQ(R(i), c.filled && IsScratch(i) ? 0xDEADBEEFu : kept) << "r" << i;
        }
        EXPECT_EQ(CurrentCpuState->hi, c.filled ? 0xDEADBEEFu : 0x4848u);
        EXPECT_EQ(CurrentCpuState->lo, c.filled ? 0xDEADBEEFu : 0x4C4Cu);
        EXPECT_EQ(PendingAfterSyscallFlags(), 0u);
    }
}

// 40 + 2 gives 42 in v0. The row stays the current one after the call has returned, which the call
// log relies on when it names the function.
TEST_F(HLEDispatchTest, WrappersReadTheirArgumentsAndWriteTheirResults) {
    R(4) = 40;
    R(5) = 2;
    Call(kNidSum);
    EXPECT_EQ(trace, std::vector<std::string>{"sum"});
    EXPECT_EQ(R(2), 42u);
    EXPECT_EQ(CurrentHLEFunction(), Row(kNidSum));
}

// Runs the whole path from guest code: jal to the stub, the syscall in the delay slot of the
// stub's jr ra, the dispatcher, and the return. A stub is two ops, so the second one lies 8 bytes
// after the first.
TEST_F(HLEDispatchTest, GuestCodeReachesTheWrapperThroughALinkedStub) {
    using guest_test::EncodeAddiu;
    using guest_test::EncodeJump;
    constexpr uint32_t kCode = 0x08800000;
    constexpr uint32_t kStub = 0x08801000;
    constexpr uint32_t kJal = 3;
    ASSERT_TRUE(WriteSyscallStub("TestMod", kNidSum, kStub));
    WriteMissingFunctionStub(kStub + 8);
    // The op after each jal is its delay slot and runs before the stub. That is why a1 can still
    // be loaded there, and why the second jal is followed by a 0, which is a no-op.
    const uint32_t program[] = {
        EncodeAddiu(4, 0, 40), EncodeJump(kJal, kStub), EncodeAddiu(5, 0, 2),  // testSum(40, 2)
        EncodeAddiu(16, 2, 0),                                                  // s0 = v0
        EncodeJump(kJal, kStub + 8), 0,                                         // an unresolved import
    };
    for (uint32_t i = 0; i < sizeof(program) / 4; i++)
        WriteGuestU32(program[i], kCode + 4 * i);
    CurrentCpuState->pc = kCode;
    CurrentCpuState->inDelaySlot = false;

    // addiu, jal, addiu, jr ra, syscall in its delay slot, then back after the call.
    EXPECT_EQ(guest_test::RunGuestOps(20, kCode + 12), 5);
    EXPECT_EQ(R(2), 42u);
    EXPECT_EQ(R(4), 0xDEADBEEFu);
    // The jal sits at kCode + 4 and links to the op behind its delay slot, so ra is kCode + 12,
    // the same address at which the run stops.
    EXPECT_EQ(R(31), kCode + 12);
    EXPECT_EQ(trace, std::vector<std::string>{"sum"});

    LogCapture capture;
    // The move to s0, the jal, its no-op, jr ra and the syscall make five ops again. The second
    // jal is at kCode + 16, so it returns to kCode + 24, just past the program.
    EXPECT_EQ(guest_test::RunGuestOps(20, kCode + 24), 5);
    // s0 is no scratch register, so the sum copied there outlives the fill of the second call,
    // while v0 has been replaced by the error.
    EXPECT_EQ(R(16), 42u);
    EXPECT_EQ(R(2), kErrorUnimplementedSyscall);
    EXPECT_TRUE(capture.HasLineEndingWith("E[HLE]: Unknown syscall: Module: (unknown)\n"));
}

// Neither the log line nor the report is held back on a repeated call: two calls to the same row
// give two of each.
TEST_F(HLEDispatchTest, ARowWithoutWrapperAnswersWithTheErrorLogAndAReportPerCall) {
    LogCapture capture;
    ReportRecorder reports;
    for (int i = 0; i < 2; i++) {
        // Cleared first, so the error code seen afterwards must come from this call and not from
        // the one before.
        R(2) = 0;
        Call(kNidUnimplemented);
        EXPECT_EQ(R(2), kErrorUnimplementedSyscall);
    }
    R(2) = 0;
    Call(kNidNameless);
    EXPECT_EQ(R(2), kErrorUnimplementedSyscall);

    EXPECT_EQ(capture.Count("E[HLE]: Unimplemented HLE function testUnimplemented\n"), 2);
    // The question marks are escaped because two of them followed by a closing parenthesis form a
    // trigraph in older C++ standards.
    EXPECT_TRUE(capture.HasLineEndingWith("E[HLE]: Unimplemented HLE function (\?\?\?)\n"));
    // Each pair holds the format string and the text it expands to. The format is the same for all
    // rows, and only the text names the function.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Unimplemented HLE function %s", "Unimplemented HLE function testUnimplemented"},
        {"Unimplemented HLE function %s", "Unimplemented HLE function testUnimplemented"},
        {"Unimplemented HLE function %s", "Unimplemented HLE function (\?\?\?)"},
    };
    EXPECT_EQ(reports.reports(), expected);
}

TEST_F(HLEDispatchTest, RefusedCallsSkipTheWrapperButStillRunTheFollowUpWork) {
    struct Case {
        uint32_t nid;
        bool dispatchAllowed;
        bool inInterrupt;
        uint32_t v0;  // 0x600D when the wrapper ran
        const char *log;
    };
    // Each flag looks at its own condition only: the 0x200 row runs inside an interrupt and the
    // 0x100 row runs with dispatch suspended. When the row has both flags and both conditions
    // hold, the dispatch error wins.
    const Case cases[] = {
        {kNidNoDispatch, false, false, kErrorDispatchSuspended, "D[HLE]: testNoDispatch: dispatch suspended\n"},
        {kNidNoDispatch, true, true, 0x600D, nullptr},
        {kNidNoInterrupt, true, true, kErrorInInterrupt, "D[HLE]: testNoInterrupt: in interrupt\n"},
        {kNidNoInterrupt, false, false, 0x600D, nullptr},
        {kNidNeither, false, true, kErrorDispatchSuspended, "D[HLE]: testNeither: dispatch suspended\n"},
        {kNidNeither, true, true, kErrorInInterrupt, "D[HLE]: testNeither: in interrupt\n"},
        {kNidNeither, true, false, 0x600D, nullptr},
    };
    body = [] { R(2) = 0x600D; };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.nid << " " << c.dispatchAllowed << c.inInterrupt);
        LogCapture capture;
        Observe(capture);
        trace.clear();
        __KernelSetDispatchEnabled(c.dispatchAllowed);
        __InterruptsForceInInterrupt(c.inInterrupt);
        R(2) = 0;
        R(4) = 1;
        // Work left pending before the call is done after it, refused or not: the scheduler runs
        // the due events in any case, and switches only when dispatch and interrupts allow.
        probeRuns = 0;
        // Due at once, so the scheduler run after the call finds it. Together with the request
        // below, it is work that was pending before the dispatcher was entered.
        CoreTiming::QueueEvent(0, probeType_, 0);
        RequestReschedule("pending before");
        Call(c.nid);
        EXPECT_EQ(R(2), c.v0);
        // Holds in each case, also where no switch may happen: events run even with dispatch
        // suspended or inside an interrupt.
        EXPECT_EQ(probeRuns, 1);
        const bool ran = c.v0 == 0x600D;
        std::vector<std::string> expected;
        if (ran)
            expected.push_back("wrapper");
        if (c.dispatchAllowed && !c.inInterrupt)
            expected.push_back("__KernelRunScheduler(pending before)");
        EXPECT_EQ(trace, expected);
        // A refused call fills the scratch registers as well, so guest code can't count on a0
        // surviving just because the wrapper was skipped.
        EXPECT_EQ(R(4), 0xDEADBEEFu);
        if (c.log) {
            EXPECT_TRUE(capture.HasLineEndingWith(c.log));
        }
        // The current row is set before the checks, so a refused call becomes current too.
        EXPECT_EQ(CurrentHLEFunction(), Row(c.nid));
    }
}

// The row asks for 64 bytes, so the range is sp - 64 up to, but not including, sp. It is cleared
// whole or not at all: if its lowest byte lies below the thread's stack block, nothing is written.
TEST_F(HLEDispatchTest, StackBytesBelowSpAreZeroedUnlessThatLeavesTheThreadsStack) {
    constexpr uint32_t kSp = 0x09F00000;
    struct Case {
        uint32_t nid;
        SceUID thread;
        uint32_t stackBlock;
        bool zeroed;
    };
    // The second column only says whether the block address is applied; any value other than 0
    // does. A start equal to sp - 64 still fits, while one byte higher makes the clearing stop
    // altogether.
    const Case cases[] = {
        {kNidClearStack, 0, 0, true},                      // no thread: nothing to stay above
        {kNidClearStack, 0x110, kSp - 64, true},           // the block starts right at the zeroed bytes
        {kNidClearStack, 0x110, kSp - 63, false},          // zeroing would reach below the block
        {kNidClearStackNoDispatch, 0, 0, true},            // zeroed before the refusal
    };
    __KernelSetDispatchEnabled(false);  // refuses only the 0x600 row
    uint32_t seenByWrapper = 0;
    // Read from within the wrapper, which shows that the stack is cleared before the wrapper runs
    // and not after it.
    body = [&] { seenByWrapper = ReadGuestU32(kSp - 64); };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.nid << " " << c.stackBlock);
        // The running thread's stack block; one at 0 bounds nothing, as when no thread runs.
        Main()->currentStack.start = c.thread != 0 ? c.stackBlock : 0;
        // Covers 64 bytes below the range and 32 bytes from sp upwards, so that writes past either
        // end would show.
        FillGuestMemory(kSp - 128, 0xAA, 160);
        seenByWrapper = 0x12345678;
        R(29) = kSp;
        Call(c.nid);
        for (uint32_t a = kSp - 64; a < kSp; a++)
            ASSERT_EQ(ReadGuestU8(a), c.zeroed ? 0 : 0xAA) << std::hex << a;
        // The bytes right next to the range on both sides have to keep their pattern.
        EXPECT_EQ(ReadGuestU8(kSp - 65), 0xAA);
        EXPECT_EQ(ReadGuestU8(kSp), 0xAA);
        if (c.nid == kNidClearStack)
            EXPECT_EQ(seenByWrapper, c.zeroed ? 0u : 0xAAAAAAAAu);
        else
            EXPECT_EQ(R(2), kErrorDispatchSuspended);
    }
}

// Maps one letter to one request, so a case can spell a sequence as a string. A null reason is
// replaced by a fixed text, and RequestRescheduleWithCallbacks(false, ...) amounts to a plain
// reschedule.
void Request(char what) {
    switch (what) {
    case 'c': RequestCallbackCheck(); break;
    case 'i': RequestInterruptRun(); break;
    case 'r': EXPECT_STREQ(RequestReschedule("x"), "x"); break;
    case 'R': RequestRescheduleWithCallbacks(true, "cb"); break;
    case 'n': RequestRescheduleWithCallbacks(false, "y"); break;
    case '0': EXPECT_STREQ(RequestReschedule(nullptr), "Invalid reason"); break;
    }
}

TEST_F(HLEDispatchTest, FollowUpWorkRunsInItsFixedOrderAfterTheScratchFill) {
    struct Case {
        const char *requests;
        std::vector<std::string> work;
    };
    // The order of the letters doesn't matter: "ric" asks for the reschedule first, yet the work
    // is the callback check, then the interrupts, then the scheduler.
    const Case cases[] = {
        {"", {}},
        {"c", {"__KernelRunCurrentThreadCallbacks()"}},
        // Rescheduling with callbacks takes the place of the separate callback check.
        {"cR", {"__KernelRunSchedulerWithCallbacks(1, cb)"}},
        {"Rc", {"__KernelRunSchedulerWithCallbacks(1, cb)"}},
        {"ir", {"interrupt", "__KernelRunScheduler(x)"}},
        {"ric", {"__KernelRunCurrentThreadCallbacks()", "interrupt", "__KernelRunScheduler(x)"}},
        {"iR", {"interrupt", "__KernelRunSchedulerWithCallbacks(1, cb)"}},
        {"n", {"__KernelRunScheduler(y)"}},
        {"0", {"__KernelRunScheduler(Invalid reason)"}},
    };
    bool filledFirst = true;
    // A notified callback that the check can only queue (one is already running), so that the
    // check shows in the log and no call starts; the scheduler's own scan skips it then.
    const SceUID cb = __KernelCreateCallback("cb", 0x08900000, 0);
    __KernelSetCallbackDepth(1);
    class FillCheck : public LogSink {
    public:
        explicit FillCheck(bool &filled) : filled_(filled) {}
        // Looks at a0 at the moment the follow-up work logs its line. The result is combined with
        // the earlier ones, so a single step that ran before the fill leaves the flag false.
        void Log(LogSeverity, const char *line) override {
            const std::string text = line;
            if (text.find("Turning callback") != std::string::npos || text.find("Context switch") != std::string::npos)
                filled_ = filled_ && R(4) == 0xDEADBEEF;
        }
        bool &filled_;
    } fillCheck(filledFirst);
    log_->hub.AddSinkToAll(&fillCheck);
    // Replaces the fixture's hook, so that the interrupt step is checked against the fill like the
    // two steps that FillCheck watches.
    onInterruptRun = [&] {
        filledFirst = filledFirst && R(4) == 0xDEADBEEF;
        trace.push_back("interrupt");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requests);
        trace.clear();
        filledFirst = true;
        // Notified again for each case, so that the callback check has something to report
        // whenever a case asks for it.
        __KernelNotifyCallback(cb, 0);
        body = [&] {
            // Puts a value other than the fill into a0. Without it, the 0xDEADBEEF left by the
            // previous case would make the check pass on its own.
            R(4) = 1;
            for (const char *p = c.requests; *p; ++p)
                Request(*p);
        };
        Call(kNidBody);
        std::vector<std::string> expected = {"wrapper"};
        expected.insert(expected.end(), c.work.begin(), c.work.end());
        EXPECT_EQ(trace, expected);
        EXPECT_TRUE(filledFirst);
        EXPECT_EQ(PendingAfterSyscallFlags(), 0u);
    }
    // Undoes the pretended running callback before the fixture shuts the threads down.
    __KernelSetCallbackDepth(0);
    log_.reset();  // before fillCheck goes
}

// Each step reads the pending requests when its turn comes, not once at the start. The body asks
// only for the callback check; that step asks for the interrupt run, and the interrupt run asks
// for the reschedule, all within one call.
TEST_F(HLEDispatchTest, WorkRequestedByAStepIsDoneByTheLaterSteps) {
    // The callback check requests the interrupt run: a callback whose guest call starts queues
    // its own follow-up, which the later steps do.
    class RequestOnCheck : public LogSink {
    public:
        void Log(LogSeverity, const char *line) override {
            if (std::string(line).find("Turning callback") != std::string::npos)
                RequestInterruptRun();
        }
    } requestOnCheck;
    log_->hub.AddSinkToAll(&requestOnCheck);
    __KernelNotifyCallback(__KernelCreateCallback("cb", 0x08900000, 0), 0);
    __KernelSetCallbackDepth(1);
    onInterruptRun = [] {
        trace.push_back("interrupt");
        RequestReschedule("from interrupt");
    };
    body = [] { RequestCallbackCheck(); };
    Call(kNidBody);
    const std::vector<std::string> expected = {"wrapper", "__KernelRunCurrentThreadCallbacks()", "interrupt",
                                               "__KernelRunScheduler(from interrupt)"};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(PendingAfterSyscallFlags(), 0u);

    // The fill is skipped only when asked before the fill step.
    trace.clear();
    // The interrupt step comes after the fill, so a request to skip made here is too late and a0
    // is already overwritten.
    onInterruptRun = [] { SkipScratchFill(); };
    body = [] {
        R(4) = 1;
        RequestInterruptRun();
    };
    Call(kNidBody);
    EXPECT_EQ(R(4), 0xDEADBEEFu);
    log_.reset();  // before requestOnCheck goes
}

// The break is the last step. For the two interrupt switching calls it is put off, so the core
// keeps running until the next call has finished.
TEST_F(HLEDispatchTest, ADebugBreakStopsTheCoreAfterTheCallOrAfterTheNextOne) {
    struct Case {
        uint32_t nid;
        bool deferred;
    };
    const Case cases[] = {{kNidBody, false}, {kNidSuspendIntr, true}, {kNidResumeIntr, true}};
    body = [] {
        RequestDebugBreak();
        RequestReschedule("r");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.nid);
        // The previous case left the core stepping and a recorded host call, so both are reset
        // before the next one.
        CoreControl::SetStepping(false);
        host.debugModeCalls.clear();
        trace.clear();
        Call(c.nid);
        // The earlier steps run in any case.
        EXPECT_EQ(trace, (std::vector<std::string>{"wrapper", "__KernelRunScheduler(r)"}));
        if (c.deferred) {
            EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
            EXPECT_TRUE(host.debugModeCalls.empty());
            // Only the debug break is still pending; the reschedule was done after the first call
            // and its flag is gone.
            EXPECT_EQ(PendingAfterSyscallFlags(), 0x20u);
            trace.clear();
            Call(kNidSum);
            EXPECT_EQ(trace, std::vector<std::string>{"sum"}) << "the reason was dropped with the other work";
        }
        // Reached by both paths, after the call itself or after the next one, and the host has
        // been told exactly once.
        EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
        EXPECT_EQ(host.debugModeCalls, std::vector<bool>{true});
        EXPECT_EQ(PendingAfterSyscallFlags(), 0u);
    }
}

// The idle function goes around the usual handling: it does not become the current row, fills no
// registers, is not timed, and leaves what it requested for the next ordinary call.
TEST_F(HLEDispatchTest, TheIdleFunctionRunsWithoutBecomingCurrentAndLeavesItsRequestsPending) {
    RegisterModuleTable("FakeSysCalls", 2, kFakeRows);
    g_Config.bCollectStatistics = true;
    // Gives the test a known current row, and leaves main ready at the head of its queue for the
    // scheduler run further down.
    Call(kNidSum);
    ASSERT_EQ(CurrentHLEFunction(), Row(kNidSum));

    body = [] { RequestReschedule("idle"); };
    R(4) = 0x4444;
    trace.clear();
    // Dispatched directly, without the preparation in Call, so that only the idle function acts on
    // the state.
    DispatchSyscall(EncodeSyscallOp("FakeSysCalls", kNidIdle));
    EXPECT_EQ(trace, std::vector<std::string>{"idle"});
    EXPECT_EQ(CurrentHLEFunction(), Row(kNidSum));
    EXPECT_EQ(R(4), 0x4444u);
    // The reschedule request is still there because no follow-up work ran.
    EXPECT_EQ(PendingAfterSyscallFlags(), 0x01u);

    // The other fake rows are ordinary calls.
    trace.clear();
    body = nullptr;
    DispatchSyscall(EncodeSyscallOp("FakeSysCalls", 0xBADD00D5));
    // The request left by the idle function is done after this call, and it still carries the
    // reason given back then.
    EXPECT_EQ(trace, (std::vector<std::string>{"wrapper", "__KernelRunScheduler(idle)"}));
    EXPECT_EQ(R(4), 0xDEADBEEFu);

    const auto &perFunction = GetSyscallTimeStatistics().perFunctionSeconds;
    // Keys are module index and row index. TestMod was registered first and is 0, FakeSysCalls is
    // 1.
    EXPECT_EQ(perFunction.count({0, 0}), 1u) << "testSum";
    EXPECT_EQ(perFunction.count({1, 0}), 1u) << "__KernelReturnFromInterrupt";
    EXPECT_EQ(perFunction.count({1, 1}), 0u) << "the idle function is not timed";
}

// Several charges in one call add up: 5000 - 300 - 20 = 4680. The exact value also shows that the
// dispatcher takes nothing for the call itself.
TEST_F(HLEDispatchTest, ChargedCyclesComeOffTheDownCounter) {
    CurrentCpuState->downcount = 5000;
    body = [] {
        ChargeCycles(300);
        ChargeCycles(20);
    };
    Call(kNidBody);
    EXPECT_EQ(CurrentCpuState->downcount, 4680);
}

// Adds what delayed results need: HLEStartup registers their event type, without which there is
// nothing to queue.
class DeferredResultTest : public HLEDispatchTest {
protected:
    void SetUp() override {
        HLEDispatchTest::SetUp();
        HLEStartup();
    }
    // The wait the main thread is in: type, id, value, timeout word.
    std::string MainWait() const {
        const Thread *thread = Main();
        char text[96];
        snprintf(text, sizeof(text), "wait(%u, %u, %08x, %08x)", thread->nt.waitType, thread->nt.waitId,
                 thread->waitValue, thread->timeoutPtr);
        return text;
    }
    // The number of the delayed-result type that HLEStartup registered.
    static int DelayedType() {
        // Searched by name, since the number depends on how many types the thread manager and the
        // probe have taken before it.
        for (int type = 0; type < CoreTiming::EventTypeCount(); type++) {
            if (std::string(CoreTiming::GetEventType(type)->name) == "HLEDelayedResult")
                return type;
        }
        return -1;
    }
    // Cycles from now to the next queued event: the slice the scheduler sets ends there.
    static int CyclesToNextEvent() {
        // AdvanceSlice sets a new slice that ends at the nearest queued event, so the down-counter
        // then holds the distance to it. This holds only while no other event is due earlier.
        CoreTiming::AdvanceSlice();
        return CurrentCpuState->downcount;
    }
    // Runs the queued event as the scheduler would: the slice that ends at it runs out.
    void Fire() {
        // The first call makes the slice end at the event. Setting the counter to 0 marks that
        // slice as used up, so the second call books its full length and finds the event due.
        CoreTiming::AdvanceSlice();
        CurrentCpuState->downcount = 0;
        CoreTiming::AdvanceSlice();
    }
};

TEST_F(DeferredResultTest, TheThreadWaitsAndReceivesTheResultWhenTheEventFires) {
    body = [] { R(2) = DeferSyscallResult(0x1234, "test delay", 100); };
    Call(kNidBody);
    // The thread waits with the result and the CPU went on to an idle thread.
    EXPECT_EQ(Main()->context.r[2], 0x1234u);
    EXPECT_EQ(MainWait(), "wait(20, 1, 00001234, 00000000)");
    EXPECT_TRUE(Main()->HasStatus(kThreadWaiting));
    ASSERT_GE(DelayedType(), 0);
    EXPECT_TRUE(CoreTiming::IsEventPending(DelayedType(), static_cast<uint32_t>(main_)));
    // 100 us at 222 MHz, less the 1200 cycles of the switch to the idle thread.
    EXPECT_EQ(CyclesToNextEvent(), 22200 - 1200);
    EXPECT_EQ(CoreTiming::GetEventType(DelayedType())->callback, &OnDeferredResultEvent);
    const std::vector<std::string> waited = {"wrapper", "__KernelRunScheduler(test delay)"};
    EXPECT_EQ(trace, waited);

    trace.clear();
    // Clears the register of the idle thread that runs now, so that 0x1234 can only come back with
    // main.
    R(2) = 0;
    Fire();
    EXPECT_EQ(__KernelCurrentThreadId(), main_);
    EXPECT_EQ(R(2), 0x1234u);
    EXPECT_FALSE(CoreTiming::IsEventPending(DelayedType(), static_cast<uint32_t>(main_)));
    const std::vector<std::string> woken = {"__KernelRunScheduler(woke from hle delay)"};
    EXPECT_EQ(trace, woken);
}

// The low word waits in the thread, as with a 32-bit result. The high word has no place there, so
// it travels in the upper half of the event's 64-bit data, above the thread id.
TEST_F(DeferredResultTest, A64BitResultCarriesItsHighWordInTheEvent) {
    body = [] {
        const uint64_t result = DeferSyscallResult64(0x0000000500001234ULL, "wide", 30);
        R(2) = static_cast<uint32_t>(result);
        R(3) = static_cast<uint32_t>(result >> 32);
    };
    Call(kNidBody);
    EXPECT_TRUE(CoreTiming::IsEventPending(DelayedType(), 0x0000000500000000ULL | static_cast<uint32_t>(main_)));
    // 30 us are 6660 cycles, less the same 1200 for the switch, so 5460 are left.
    EXPECT_EQ(CyclesToNextEvent(), 6660 - 1200);
    EXPECT_EQ(MainWait(), "wait(20, 1, 00001234, 00000000)");

    R(2) = 0;
    R(3) = 0;
    Fire();
    EXPECT_EQ(R(2), 0x1234u);
    EXPECT_EQ(R(3), 5u);
}

TEST_F(DeferredResultTest, AThreadThatNoLongerWaitsForItKeepsWhatItGot) {
    struct Case {
        const char *name;
        std::function<void()> change;
    };
    // Three ways in which the wait can be over before the event fires: another wait type, the same
    // type with another id, or no thread at all. The event compares both type and id before it
    // delivers.
    const Case cases[] = {
        {"woken and waiting otherwise", [this] { Main()->nt.waitType = static_cast<uint32_t>(ThreadWaitKind::Sleep); }},
        {"another delay wait", [this] { Main()->nt.waitId = 2; }},
        {"thread gone", [this] { __KernelDestroyThread(main_, 0, "test"); }},
    };
    body = [] { R(2) = DeferSyscallResult(0x1234, "test delay", 100); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Events of the previous case would otherwise fire along with this one and could log the
        // same warning.
        CoreTiming::DropPendingEvents();
        StartMain();
        Call(kNidBody);
        // Done after the call, when the thread already waits and its event is queued.
        c.change();
        LogCapture capture;
        Observe(capture);
        trace.clear();
        // This is the register of the idle thread. It must be left alone, because the late event
        // has no one to deliver to.
        R(2) = 0x77;
        Fire();
        EXPECT_EQ(R(2), 0x77u);
        // trace.front() is evaluated only when the expectation fails, and then the trace has an
        // entry.
        EXPECT_TRUE(trace.empty()) << trace.front();
        EXPECT_TRUE(capture.HasLineEndingWith("W[HLE]: Someone else woke up HLE-blocked thread?\n"));
    }
}

// A thread can't be put to sleep while dispatch is suspended, so both variants hand the value
// straight back, queue no event and log a warning each.
TEST_F(DeferredResultTest, WithDispatchSuspendedTheResultComesAtOnce) {
    LogCapture capture;
    Observe(capture);
    __KernelSetDispatchEnabled(false);
    body = [] {
        R(2) = DeferSyscallResult(0x1234, "test delay", 100);
        EXPECT_EQ(DeferSyscallResult64(0x900000001ULL, "wide", 100), 0x900000001ULL);
    };
    Call(kNidBody);
    EXPECT_EQ(R(2), 0x1234u);
    EXPECT_FALSE(CoreTiming::IsEventPending(DelayedType(), static_cast<uint32_t>(main_)));
    EXPECT_FALSE(CoreTiming::IsEventPending(DelayedType(), 0x0000000900000000ULL | static_cast<uint32_t>(main_)));
    EXPECT_EQ(trace, std::vector<std::string>{"wrapper"});
    EXPECT_EQ(capture.Count("W[HLE]: Dispatch disabled, not delaying HLE result (right thing to do?)\n"), 2);
}

class CallLogTest : public HLEDispatchTest {
protected:
    // Makes sceTestLog the current row with a0 = 0x10 and a1 = -5.
    void SetUp() override {
        HLEDispatchTest::SetUp();
        // Makes the row current so that the log functions have a name and formats to show. The
        // arguments are set after it, because the call's scratch fill overwrites a0 and a1.
        Call(kNidLog);
        R(4) = 0x10;
        R(5) = static_cast<uint32_t>(-5);
    }
    static std::string Tail(const std::string &text) { return "E[HLE]: " + text + "\n"; }
};

TEST_F(CallLogTest, TheResultIsShownAsTheReturnFormatSays) {
    struct Case {
        bool isSigned;
        uint32_t result;
        char retmask;
        const char *shown;
    };
    // A return format of 0 falls back to the one in the row. With 'i' the C++ type decides about
    // the sign: the same bits 0xFFFFFFFB show as -5 when signed and as 4294967291 when unsigned.
    // An 'f' result appears as the hexadecimal bits of the word, so 0x3F800000 is not turned into
    // 1.0.
    const Case cases[] = {
        {false, 0x80020001, 0, "80020001"},  // the row's 'x'
        {false, 0x80020001, 'x', "80020001"},
        {true, static_cast<uint32_t>(-5), 'x', "fffffffb"},
        {true, static_cast<uint32_t>(-5), 'i', "-5"},
        {false, static_cast<uint32_t>(-5), 'i', "4294967291"},
        {true, static_cast<uint32_t>(-2), 'I', "-2"},
        {false, 0x3F800000, 'f', "3f800000"},
        {false, 0x12, 'f', "00000012"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        LogCapture capture;
        // The value is passed once as int32_t and once as uint32_t, since its type takes part in
        // the formatting. In both cases it is returned unchanged, so a wrapper can log and return
        // in one statement.
        if (c.isSigned) {
            const int32_t value = static_cast<int32_t>(c.result);
            EXPECT_EQ(LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, value, __FILE__, __LINE__, nullptr,
                                       c.retmask, "reason %d", 7),
                      value);
        } else {
            EXPECT_EQ(LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, c.result, __FILE__, __LINE__, nullptr,
                                       c.retmask, "reason %d", 7),
                      c.result);
        }
        EXPECT_TRUE(capture.HasLineEndingWith(Tail(std::string(c.shown) + "=sceTestLog(00000010, -5): reason 7")))
            << (capture.Lines().empty() ? "" : capture.Lines().back());
    }
}

// The value is still shown, widened to 64 bits with its sign, so -1 becomes sixteen f digits. The
// null reason also drops the colon that would come before it.
TEST_F(CallLogTest, AnUnknownReturnFormatAssertsAndShowsTheWholeValue) {
    LogCapture capture(Alerts::Silenced);
    EXPECT_EQ(LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, -1, __FILE__, __LINE__, nullptr, 'v', nullptr),
              -1);
    EXPECT_TRUE(capture.Contains("Invalid return format: v"));
    EXPECT_TRUE(capture.HasLineEndingWith(Tail("ffffffffffffffff=sceTestLog(00000010, -5)")));
}

TEST_F(CallLogTest, ReportsFollowTheTag) {
    static const char kOnceTag[] = "once";
    ReportRecorder reports;
    LogCapture capture;
    auto log = [](const char *tag) {
        return LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, 0x80020001u, __FILE__, __LINE__, tag, 0,
                                "reason %d", 7);
    };
    log(nullptr);
    EXPECT_TRUE(reports.reports().empty());
    log("");
    log("");
    log(kOnceTag);
    log(kOnceTag);
    const std::pair<std::string, std::string> expected = {"%08x=sceTestLog(%s): reason %d",
                                                          "80020001=sceTestLog(00000010, -5): reason 7"};
    // No report for the null tag, one for each of the two calls with an empty tag, and one for the
    // two calls with the same named tag: three in all. The log line itself is written all five
    // times.
    EXPECT_EQ(reports.reports(), (std::vector<std::pair<std::string, std::string>>(3, expected)));
    EXPECT_EQ(capture.Count("80020001=sceTestLog(00000010, -5): reason 7"), 5);

    // Without a reason neither the line nor the report has one.
    reports.Clear();
    LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, 0x80020001u, __FILE__, __LINE__, "", 0, nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith(Tail("80020001=sceTestLog(00000010, -5)")));
    EXPECT_EQ(reports.reports(), (std::vector<std::pair<std::string, std::string>>{
                                     {"%08x=sceTestLog(%s)", "80020001=sceTestLog(00000010, -5)"}}));
}

// The log level decides about the report as well: a line that is filtered out produces neither,
// even with a tag that reports each time. The value is returned all the same.
TEST_F(CallLogTest, NothingIsWrittenOrReportedForALineTheLogWouldDrop) {
    ReportRecorder reports;
    LogCapture capture;
    EXPECT_EQ(LogHLECallResult(LogCategoryId::Hle, LogSeverity::Verbose, 5u, __FILE__, __LINE__, "", 0, "r"), 5u);
    // Raises the bar for this category only; the Debug line to the kernel category further down
    // still gets through.
    capture.hub.Category(LogCategoryId::Hle).level = static_cast<int32_t>(LogSeverity::Warning);
    EXPECT_EQ(LogHLECallResult(LogCategoryId::Hle, LogSeverity::Info, 6, __FILE__, __LINE__, "", 0, "r"), 6);
    EXPECT_TRUE(capture.sink.lines.empty());
    EXPECT_TRUE(reports.reports().empty());

    LogHLECallResult(LogCategoryId::Hle, LogSeverity::Warning, 7u, __FILE__, __LINE__, "", 0, "r");
    LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Debug, 8u, __FILE__, __LINE__, "", 0, "r");
    EXPECT_TRUE(capture.HasLineEndingWith("W[HLE]: 00000007=sceTestLog(00000010, -5): r\n"));
    EXPECT_TRUE(capture.HasLineEndingWith("D[KERNEL]: 00000008=sceTestLog(00000010, -5): r\n"));
    EXPECT_EQ(reports.reports().size(), 2u);
}

TEST_F(CallLogTest, ALineWithoutCurrentRowIsStillWritten) {
    LogCapture capture;
    // Forgets the row that SetUp made current. With no argument mask to go by, the parentheses
    // stay empty although the registers hold values.
    HLETeardown();
    ASSERT_EQ(CurrentHLEFunction(), nullptr);
    LogHLECallResult(LogCategoryId::Hle, LogSeverity::Error, 3u, __FILE__, __LINE__, nullptr, 0, "r");
    EXPECT_TRUE(capture.HasLineEndingWith(Tail("00000003=[unknown](): r")));
}

class ArgumentTextTest : public HLEDispatchTest {
protected:
    static std::string Format(const char *mask) {
        char buffer[4096];
        const size_t length = FormatHLEArguments(buffer, sizeof(buffer), mask);
        // The buffer is larger than any text in these tests, so the returned length has to match
        // what was written.
        EXPECT_EQ(length, strlen(buffer));
        return buffer;
    }
    static void WriteText(uint32_t address, const std::string &text) {
        // One byte more than the text, so that its terminating zero is copied as well.
        CopyHostToGuestChecked(address, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    }
};

TEST_F(ArgumentTextTest, EveryLetterTakesItsRegistersAndRendersItsValue) {
    WriteGuestU32(0xCAFEF00D, 0x08900000);
    WriteGuestU64(0x0123456789ABCDEFULL, 0x08900008);
    WriteText(0x08900010, "hello");
    R(4) = 0x1234ABCD;                    // x
    R(5) = static_cast<uint32_t>(-42);    // i
    R(6) = 0x08900000;                    // p
    R(7) = 0x08900008;                    // P
    R(8) = 0x08900010;                    // s
    // The next free register after s is r9. A 64-bit value needs an even one, so r9 is passed over
    // and must not appear in the output.
    R(9) = 0x99999999;                    // skipped: the pair starts at an even register
    R(10) = 0x89ABCDEF;                   // I, low
    R(11) = 0x01234567;                   // I, high
    CurrentCpuState->f[12] = 1.5f;        // f
    WriteGuestU32(0x11112222, R(29));     // X, low, from the stack
    WriteGuestU32(0x33334444, R(29) + 4); // X, high
    EXPECT_EQ(Format("xipPsfIX"),
              "1234abcd, -42, 08900000[cafef00d], 08900008[0123456789abcdef], hello, 1.500000, 0123456789abcdef, "
              "3333444411112222");
    EXPECT_EQ(Format(""), "");
    EXPECT_EQ(Format(nullptr), "");
}

TEST_F(ArgumentTextTest, ArgumentsBeyondTheEighthComeFromTheStackAndFloatsCountApart) {
    // Fills r4 to r11, the eight argument registers. The ninth argument is then the word at sp and
    // the tenth the one at sp + 4.
    for (int i = 0; i < 8; i++)
        R(4 + i) = 1 + i;
    WriteGuestU32(9, R(29));
    WriteGuestU32(10, R(29) + 4);
    EXPECT_EQ(Format("xxxxxxxxxx"),
              "00000001, 00000002, 00000003, 00000004, 00000005, 00000006, 00000007, 00000008, 00000009, 0000000a");
    R(4) = 7;
    CurrentCpuState->f[12] = 0.25f;
    CurrentCpuState->f[13] = -2.0f;
    // Floats have a count of their own: the second f takes f13 although an integer lies between
    // the two, and x still takes a0.
    EXPECT_EQ(Format("fxf"), "0.250000, 00000007, -2.000000");
    // A pair after one 32-bit argument skips a1.
    R(4) = 1;
    R(6) = 0x22222222;
    R(7) = 0x11111111;
    R(8) = 3;
    // The 2 left in a1 by the loop above must not show: the pair starts at r6, and the last x goes
    // on behind it at r8.
    EXPECT_EQ(Format("xIx"), "00000001, 1111111122222222, 00000003");
}

TEST_F(ArgumentTextTest, AddressesThatDoNotHoldTheirValueAreMarkedInvalid) {
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    R(4) = 0x10;
    R(5) = 0x10;
    R(6) = 0;
    // Here the address alone is valid, and what counts is the size of the value: 2 bytes are left
    // for a word of 4, and below 4 bytes for a double word of 8.
    R(7) = ramEnd - 2;  // valid, but the word would leave RAM
    R(8) = ramEnd - 4;  // the same for the double word
    EXPECT_EQ(Format("pPspP"), "00000010[invalid], 00000010[invalid], (invalid), 09fffffe[invalid], 09fffffc[invalid]");
}

TEST_F(ArgumentTextTest, LongTextsAreCutAt64Characters) {
    const std::string hundred(100, 'h');
    WriteText(0x08900000, std::string(63, 'a'));
    // A text of exactly 64 characters is shown whole and still gets the dots; 63 characters is the
    // longest text without them.
    WriteText(0x08900100, std::string(64, 'b'));
    WriteText(0x08900200, hundred);
    R(4) = 42;
    R(5) = 0x08900000;
    R(6) = 0x08900100;
    R(7) = 0x08900200;
    EXPECT_EQ(Format("xsss"),
              "0000002a, " + std::string(63, 'a') + ", " + std::string(64, 'b') + "..., " + hundred.substr(0, 64) + "...");

    // A text that runs into the end of RAM stops there.
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    // Fills the last 10 bytes of RAM without a terminating zero, so only the end of memory can
    // stop the read. Such a text gets no dots.
    FillGuestMemory(ramEnd - 10, 'z', 10);
    R(4) = ramEnd - 10;
    EXPECT_EQ(Format("s"), std::string(10, 'z'));
}

TEST_F(ArgumentTextTest, ACutBufferStaysTerminatedAndTheFullLengthComesBack) {
    R(4) = 1;
    R(5) = 2;
    const std::string full = "00000001, 00000002";
    // Follows the rule of snprintf: at most size - 1 characters are kept, and the return value is
    // the full length of 18. Size 18 therefore loses the last character, 19 keeps them all, and
    // size 0 writes nothing.
    for (size_t size : {size_t(0), size_t(1), size_t(8), full.size(), full.size() + 1, size_t(64)}) {
        SCOPED_TRACE(size);
        char buffer[80];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(FormatHLEArguments(buffer, size, "xx"), full.size());
        if (size > 0) {
            const size_t kept = std::min(size - 1, full.size());
            EXPECT_EQ(std::string(buffer), full.substr(0, kept));
        }
        // Nothing from the given size onwards may be written, not even the terminating zero.
        for (size_t i = size; i < sizeof(buffer); i++)
            ASSERT_EQ(buffer[i], '#') << i;
    }
}

// The unknown letter uses up one register like any 32-bit argument, so the letters after it still
// read the right ones.
TEST_F(ArgumentTextTest, AnUnknownLetterAssertsAndShowsTheRegister) {
    LogCapture capture(Alerts::Silenced);
    R(4) = 1;
    R(5) = 2;
    R(6) = 3;
    EXPECT_EQ(Format("xqx"), "00000001,  -- invalid arg format: q -- 00000002, 00000003");
    EXPECT_TRUE(capture.Contains("Invalid argmask character: q"));
}

TEST(SyscallTimeStatisticsTest, TotalsSlowestCallAndLargestTotal) {
    static const HLETableEntry rows[] = {
        {1, WrapSum, "first", 'x', "", 0, 0},
        {2, WrapSum, "second", 'x', "", 0, 0},
        {3, WrapSum, "_sceKernelIdle", 0, nullptr, 0, 0},
    };
    // The tables and the statistics are global and this test has no fixture, so it clears them
    // before and after. Registering on an empty list also makes "Timed" module 0.
    HLETeardown();
    ResetSyscallTimeStatistics();
    RegisterModuleTable("Timed", 3, rows);
    RecordSyscallTime(0, 0, 0.5);
    RecordSyscallTime(0, 1, 0.3);
    RecordSyscallTime(0, 2, 9.0);  // the idle function is never counted
    const SyscallTimeStatistics &stats = GetSyscallTimeStatistics();
    EXPECT_DOUBLE_EQ(stats.totalSeconds, 0.8);
    EXPECT_DOUBLE_EQ(stats.slowestCallSeconds, 0.5);
    EXPECT_STREQ(stats.slowestCallName, "first");
    EXPECT_STREQ(stats.largestTotalName, "first");
    // Brings "second" to 0.3 + 0.3 = 0.6 and past the 0.5 of "first". The slowest single call is
    // still the 0.5 one, so the two names now differ.
    RecordSyscallTime(0, 1, 0.3);
    EXPECT_DOUBLE_EQ(stats.largestTotalSeconds, 0.6);
    EXPECT_STREQ(stats.largestTotalName, "second");
    EXPECT_STREQ(stats.slowestCallName, "first");
    EXPECT_DOUBLE_EQ(stats.totalSeconds, 1.1);
    EXPECT_EQ(stats.perFunctionSeconds.size(), 2u);
    EXPECT_DOUBLE_EQ(stats.perFunctionSeconds.at({0, 1}), 0.6);
    HLETeardown();
    ResetSyscallTimeStatistics();
}

TEST_F(HLEDispatchTest, CallsAreTimedOnlyWhileTheStatisticsSwitchIsOn) {
    Call(kNidSum);
    EXPECT_TRUE(GetSyscallTimeStatistics().perFunctionSeconds.empty());
    g_Config.bCollectStatistics = true;
    Call(kNidSum);
    // A row without a wrapper is timed like any other; it is row 2 of the table and gives the key
    // {0, 2}.
    Call(kNidUnimplemented);
    DispatchSyscall(kMissingSyscallOp);  // no row: not timed
    const auto &perFunction = GetSyscallTimeStatistics().perFunctionSeconds;
    EXPECT_EQ(perFunction.size(), 2u);
    EXPECT_EQ(perFunction.count({0, 0}), 1u);
    EXPECT_EQ(perFunction.count({0, 2}), 1u);
    // Only the sign is checked, as the measured time depends on the machine and may be 0.
    EXPECT_GE(GetSyscallTimeStatistics().totalSeconds, 0.0);
}

TEST_F(HLEDispatchTest, TeardownForgetsTheCurrentRowAndThePendingWork) {
    Call(kNidSum);
    // Both requests are made outside a call, so they are still pending when the teardown comes.
    RequestReschedule("left over");
    RequestDebugBreak();
    ASSERT_NE(CurrentHLEFunction(), nullptr);
    HLETeardown();
    EXPECT_EQ(CurrentHLEFunction(), nullptr);
    EXPECT_EQ(PendingAfterSyscallFlags(), 0u);
    // A syscall op whose code field is all zero finds no row once the teardown has run.
    EXPECT_EQ(DecodeSyscallOp(0x0000000C), nullptr);
}

TEST_F(HLEDispatchTest, StartupRegistersTheDelayedResultEventOnEveryRun) {
    // The thread manager of the fixture registered its types first.
    const int before = CoreTiming::EventTypeCount();
    HLEStartup();
    HLETeardown();
    HLEStartup();
    // Teardown doesn't remove event types, so each startup adds one of its own. Code that needs
    // the number has to use the one from the latest startup.
    ASSERT_EQ(CoreTiming::EventTypeCount(), before + 2);
    for (int type = before; type < before + 2; type++) {
        EXPECT_STREQ(CoreTiming::GetEventType(type)->name, "HLEDelayedResult");
        EXPECT_EQ(CoreTiming::GetEventType(type)->callback, &OnDeferredResultEvent);
    }
}

}  // namespace
