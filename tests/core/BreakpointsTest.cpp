// Code breakpoints: the list operations, the refresh that drops translated code around a
// paused core, and hits that stop the core under conditions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/Breakpoints.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingTranslator.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::RecordingHost;
using guest_test::RecordingTranslator;

// Drives the breakpoint list, the refresh behind it and the hit check, through process-wide state:
// the attached code translator, the current host and the core's run state. A change to the list
// redraws the host's disassembly and, with a translator attached, drops translated code around the
// address, which needs a core that is not running guest code. Tests therefore either put the core
// in Stepping first, attach no translator, or supply a thread that plays the CPU and reports when
// it has stopped. Expected results are read from the recording host and translator, and the
// fixture resets the shared state around each test.
constexpr uint32_t kAddress = 0x08804100;
constexpr uint32_t kOther = 0x08804200;

// Registers r0-r31 and a few words of memory, as the CPU's context would give them.
class TinyContext final : public ExpressionContext {
public:
    // Accepts "r" followed by a decimal number below 32: "r5" gives 5, while "r", "r1x" and "r32"
    // are refused. The range is checked before the cast, so a huge number cannot wrap into a valid
    // index.
    bool ParseReference(const char *name, uint32_t &reference) override {
        if (name[0] != 'r')
            return false;
        char *end = nullptr;
        const unsigned long n = strtoul(name + 1, &end, 10);
        if (end == name + 1 || *end != '\0' || n >= 32)
            return false;
        reference = static_cast<uint32_t>(n);
        return true;
    }
    bool ParseSymbol(const char *, uint32_t &) override { return false; }
    // There is no bounds check here; the index must come from ParseReference, which keeps it below
    // 32.
    uint32_t GetReferenceValue(uint32_t reference) override { return regs[reference]; }
    ExpressionValueType GetReferenceType(uint32_t) override { return ExpressionValueType::Integer; }
    // Serves whole 4-byte words at exactly the address they were stored under. Another size, or an
    // address inside a stored word, fails with a message in the caller's buffer.
    bool GetMemoryValue(uint32_t address, uint32_t size, uint32_t &value, char *error, size_t errorSize) override {
        auto it = memory.find(address);
        if (it == memory.end() || size != 4) {
            snprintf(error, errorSize, "No memory at %08x", address);
            return false;
        }
        value = it->second;
        return true;
    }

    uint32_t regs[32] = {};
    std::map<uint32_t, uint32_t> memory;
};

class BreakpointsTest : public ::testing::Test {
protected:
    // The translator is detached before the list is cleared, so the clearing cannot touch one left
    // by an earlier test. The host is reset after the clearing, so the updates that causes are not
    // counted. Each test then starts with an empty list and a running core.
    void SetUp() override {
        savedHost_ = CurrentHost;
        CurrentHost = &host;
        CurrentCpuState->AttachCodeTranslator(nullptr);
        ClearAllCodeBreakpoints();
        host = RecordingHost();
        CoreControl::SetStepping(false);
    }
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        ClearAllCodeBreakpoints();
        // Restored after the clearing, which may still call the fixture's host, and before that
        // host is destroyed with the fixture.
        CurrentHost = savedHost_;
        CurrentCoreState = CoreRunState::Stepping;
    }

    // Owned by the CPU state.
    template <typename Translator = RecordingTranslator>
    Translator *AttachTranslator() {
        // The raw pointer is for reading the records; attaching another translator ends its use,
        // and the test must not delete it.
        auto *translator = new Translator();
        CurrentCpuState->AttachCodeTranslator(translator);
        return translator;
    }

    // Counts user, temporary and disabled records alike.
    static size_t CountAt(uint32_t address) {
        size_t n = 0;
        for (const CodeBreakpoint &bp : ListCodeBreakpoints())
            n += bp.address == address;
        return n;
    }

    RecordingHost host;

private:
    HostInterface *savedHost_ = nullptr;
};

TEST_F(BreakpointsTest, SettingAgainChangesNothingButATemporaryOneIsASecondRecord) {
    // With a translator attached, a refresh pauses a running core and waits for it, and no CPU
    // thread here would answer.
    CurrentCoreState = CoreRunState::Stepping;
    RecordingTranslator *translator = AttachTranslator();

    SetCodeBreakpoint(kAddress, false);
    SetCodeBreakpoint(kAddress, false);
    EXPECT_EQ(CountAt(kAddress), 1u);
    EXPECT_TRUE(HasEnabledBreakpoint(kAddress));
    EXPECT_FALSE(HasEnabledBreakpoint(kAddress + 4));

    SetCodeBreakpoint(kAddress, true);
    SetCodeBreakpoint(kAddress, true);
    const std::vector<CodeBreakpoint> list = ListCodeBreakpoints();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].temporary);
    EXPECT_TRUE(list[1].temporary);
    EXPECT_TRUE(list[1].enabled);

    // Only the two changes refreshed: the op before the address and the op at it.
    using Range = std::pair<uint32_t, uint32_t>;
    // The range starts at 0x088040FC and is 8 bytes long, so it ends just before 0x08804104. The
    // two repeated calls add no entry.
    EXPECT_EQ(translator->invalidations, (std::vector<Range>{{kAddress - 4, 8}, {kAddress - 4, 8}}));
    EXPECT_EQ(host.disassemblyUpdates, 2);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping) << "a stepping core stays stepping";
}

TEST_F(BreakpointsTest, ClearingRemovesTheUserAndTheTemporaryRecordOnly) {
    // Repeating SetCodeBreakpoint cannot produce a third record, so this one is added directly.
    // Being disabled, it can be told apart from the two that the clear removes.
    CodeBreakpoint third;
    third.address = kAddress;
    third.enabled = false;
    SetCodeBreakpoint(kAddress, false);
    SetCodeBreakpoint(kAddress, true);
    AddCodeBreakpointRecord(third);
    SetCodeBreakpoint(kOther, false);
    ASSERT_EQ(CountAt(kAddress), 3u);

    ClearCodeBreakpoint(kAddress);
    const std::vector<CodeBreakpoint> list = ListCodeBreakpoints();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, kAddress);
    EXPECT_FALSE(list[0].enabled);
    EXPECT_EQ(list[1].address, kOther);
    EXPECT_FALSE(HasEnabledBreakpoint(kAddress));

    // Clearing where nothing is set changes nothing and does not refresh.
    const int updates = host.disassemblyUpdates;
    ClearCodeBreakpoint(kAddress + 0x1000);
    EXPECT_EQ(host.disassemblyUpdates, updates);
    EXPECT_EQ(ListCodeBreakpoints().size(), 2u);
}

TEST_F(BreakpointsTest, ReenablingADisabledBreakpointDropsItsCondition) {
    TinyContext context;
    SetCodeBreakpoint(kAddress, false);
    ASSERT_TRUE(SetCodeBreakpointCondition(kAddress, "r1 == 5", &context));
    ASSERT_TRUE(ListCodeBreakpoints()[0].hasCondition);
    EXPECT_STREQ(ListCodeBreakpoints()[0].condition.text, "r1 == 5");

    ASSERT_TRUE(EnableCodeBreakpoint(kAddress, false));
    EXPECT_FALSE(HasEnabledBreakpoint(kAddress));
    // Setting reuses the disabled record in place, so the list still holds one entry, now enabled
    // and unconditional.
    SetCodeBreakpoint(kAddress, false);
    ASSERT_EQ(ListCodeBreakpoints().size(), 1u);
    EXPECT_TRUE(ListCodeBreakpoints()[0].enabled);
    EXPECT_FALSE(ListCodeBreakpoints()[0].hasCondition);

    // Neither call creates a breakpoint where none exists; both report failure.
    EXPECT_FALSE(EnableCodeBreakpoint(kOther, true));
    EXPECT_FALSE(SetCodeBreakpointCondition(kOther, "1", &context));
}

TEST_F(BreakpointsTest, RefreshWithoutTranslatorOnlyRedrawsAndLeavesTheCoreRunning) {
    const auto start = std::chrono::steady_clock::now();
    SetCodeBreakpoint(kAddress, false);
    RefreshBreakpoints(0);
    // A refresh that paused the core and waited for an answer would show up as elapsed time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "no pause";
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
    EXPECT_EQ(host.disassemblyUpdates, 2);

    // No host attached: nothing to tell.
    CurrentHost = nullptr;
    ClearCodeBreakpoint(kAddress);
    CurrentHost = &host;
    // The record was removed, but the count keeps its two earlier updates: one from the set, one
    // from the explicit refresh.
    EXPECT_EQ(host.disassemblyUpdates, 2);
}

// Records whether the CPU thread was still in guest code when code was dropped.
class WatchingTranslator : public RecordingTranslator {
public:
    void ClearCache() override {
        // Sampled before the base class records the drop, at the moment the refresh asks for it.
        droppedWhileInGuestCode.push_back(inGuestCode->load());
        RecordingTranslator::ClearCache();
    }
    void InvalidateCacheAt(uint32_t address, uint32_t size) override {
        droppedWhileInGuestCode.push_back(inGuestCode->load());
        stateWhenDropped = CurrentCoreState.load();
        RecordingTranslator::InvalidateCacheAt(address, size);
    }
    // Must be set before the first drop, because both overrides dereference it.
    std::atomic<bool> *inGuestCode = nullptr;
    std::vector<bool> droppedWhileInGuestCode;
    // Starts as Running, so a drop that never happened fails the test's check for Stepping.
    CoreRunState stateWhenDropped = CoreRunState::Running;
};

TEST_F(BreakpointsTest, ARunningCoreLeavesGuestCodeBeforeCodeIsDroppedAndRunsAgainAfterwards) {
    std::atomic<bool> inGuestCode{true};
    auto *translator = AttachTranslator<WatchingTranslator>();
    translator->inGuestCode = &inGuestCode;

    // An earlier stop that nobody waited for leaves the inactive signal set.
    CoreControl::NotifyInactive();
    // The core has to be running with the stale signal still set. A refresh that took that signal
    // as its answer would drop code at once, and the translator would record true.
    CoreControl::SetStepping(false);

    // A CPU thread that runs guest code until the core leaves Running, takes a while to get
    // out, and reports that it has.
    std::thread cpu([&] {
        while (CurrentCoreState.load() == CoreRunState::Running)
            std::this_thread::yield();
        // Widens the gap between leaving Running and leaving guest code, so a refresh that checks
        // just the run state is caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Cleared before the notification; the other way round, the refresh could wake and still
        // see the flag set.
        inGuestCode = false;
        CoreControl::NotifyInactive();
    });
    SetCodeBreakpoint(kAddress, false);
    cpu.join();

    // One entry, false: a single drop, made after the thread had left guest code.
    EXPECT_EQ(translator->droppedWhileInGuestCode, std::vector<bool>{false});
    EXPECT_EQ(translator->stateWhenDropped, CoreRunState::Stepping);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running) << "the refresh paused it, so it resumes it";

    // A core that was stepping already is not resumed; everything is dropped for address 0.
    CoreControl::SetStepping(true);
    RefreshBreakpoints(0);
    EXPECT_EQ(translator->clears, 1);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
}

TEST_F(BreakpointsTest, AnEnabledBreakpointStopsTheCore) {
    EXPECT_FALSE(CheckCodeBreakpoint(kAddress));
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);

    SetCodeBreakpoint(kAddress, false);
    EXPECT_FALSE(CheckCodeBreakpoint(kAddress + 4));
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
    EXPECT_TRUE(CheckCodeBreakpoint(kAddress));
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
    // The host is told once, on the hit; resuming in SetUp adds no call.
    EXPECT_EQ(host.debugModeCalls, std::vector<bool>{true});
    EXPECT_EQ(CountAt(kAddress), 1u) << "a user breakpoint stays";

    CoreControl::SetStepping(false);
    EnableCodeBreakpoint(kAddress, false);
    EXPECT_FALSE(CheckCodeBreakpoint(kAddress));
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
}

TEST_F(BreakpointsTest, ConditionsDecideThroughTheContext) {
    TinyContext context;
    context.memory[0x08900000] = 0x1234;
    SetCodeBreakpoint(kAddress, false);

    struct Case {
        const char *condition;
        uint32_t r1;
        bool stops;
    };
    // Literals are hexadecimal: "[r2] == 1234" matches the stored word 0x1234. A bracket without a
    // size reads four bytes, the one size TinyContext serves. With that half true, r1 decides: 3 >
    // 2 stops, 2 > 2 does not.
    const Case cases[] = {
        {"r1 == 5", 4, false},
        {"r1 == 5", 5, true},
        {"[r2] == 1234 && r1 > 2", 3, true},
        {"[r2] == 1234 && r1 > 2", 2, false},
        {"", 0, true},  // no condition
    };
    context.regs[2] = 0x08900000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.condition) + " with r1 = " + std::to_string(c.r1));
        // A row that stops leaves the core stepping, which would spoil the IsStepping check of a
        // following row that must not stop.
        CoreControl::SetStepping(false);
        ASSERT_TRUE(SetCodeBreakpointCondition(kAddress, c.condition, &context));
        // Set after the condition is compiled, since registers are read when the breakpoint is
        // checked.
        context.regs[1] = c.r1;
        EXPECT_EQ(CheckCodeBreakpoint(kAddress), c.stops);
        EXPECT_EQ(CoreControl::IsStepping(), c.stops);
    }

    // A text that does not compile leaves the condition as it was.
    ASSERT_TRUE(SetCodeBreakpointCondition(kAddress, "r1 == 7", &context));
    // The name is neither a register nor a symbol, so compiling fails and the error text quotes
    // it.
    EXPECT_FALSE(SetCodeBreakpointCondition(kAddress, "nosuch == 1", &context));
    EXPECT_NE(GetExpressionError().find("nosuch"), std::string::npos);
    EXPECT_STREQ(ListCodeBreakpoints()[0].condition.text, "r1 == 7");
    // A null context is refused even for a constant that looks nothing up.
    EXPECT_FALSE(SetCodeBreakpointCondition(kAddress, "1", nullptr));
}

TEST_F(BreakpointsTest, AConditionThatCannotBeEvaluatedStopsWithALogLine) {
    test_support::LogCapture log;
    TinyContext context;
    SetCodeBreakpoint(kAddress, false);
    // Compiling succeeds because nothing is evaluated yet. At the check r3 is still 0, so 10 / 0
    // fails, and a failed condition counts as a hit.
    ASSERT_TRUE(SetCodeBreakpointCondition(kAddress, "r1 / r3", &context));
    context.regs[1] = 10;

    EXPECT_TRUE(CheckCodeBreakpoint(kAddress));
    EXPECT_TRUE(CoreControl::IsStepping());
    EXPECT_TRUE(log.HasLineEndingWith(
        "W[CPU]: Breakpoint condition \"r1 / r3\" at 08804100 failed: Division by zero\n"));
}

TEST_F(BreakpointsTest, ATemporaryBreakpointIsConsumedWhenReached) {
    TinyContext context;
    RecordingTranslator *translator = AttachTranslator();
    CurrentCoreState = CoreRunState::Stepping;
    // A user breakpoint whose condition is false does not hide the temporary one.
    SetCodeBreakpoint(kAddress, false);
    ASSERT_TRUE(SetCodeBreakpointCondition(kAddress, "0", &context));
    SetCodeBreakpoint(kAddress, true);
    // Forgets the drops made while setting up, so the count below covers the hit alone.
    translator->invalidations.clear();
    CoreControl::SetStepping(false);

    const auto start = std::chrono::steady_clock::now();
    // The hit stops the core first and then removes the temporary record, whose refresh drops code
    // once. In the other order, this thread would be waiting for itself to stop.
    EXPECT_TRUE(CheckCodeBreakpoint(kAddress));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
        << "the stopped core is not paused again";
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
    ASSERT_EQ(CountAt(kAddress), 1u);
    EXPECT_FALSE(ListCodeBreakpoints()[0].temporary);
    EXPECT_EQ(translator->invalidations.size(), 1u);

    CoreControl::SetStepping(false);
    // What remains is the user breakpoint, whose condition 0 is false.
    EXPECT_FALSE(CheckCodeBreakpoint(kAddress));
}

// The front end changes breakpoints while the CPU thread asks about them.
TEST(ConcurrentBreakpointsTest, ChangesWhileTheRunLoopAsks) {
    // This test has no fixture, so it saves and restores the shared state by hand. Without
    // translator or host, the refreshes have nothing to drop or tell, which leaves the list as the
    // contended part.
    CurrentCpuState->AttachCodeTranslator(nullptr);
    HostInterface *savedHost = CurrentHost;
    CurrentHost = nullptr;
    ClearAllCodeBreakpoints();
    std::atomic<bool> done{false};
    std::thread cpu([&] {
        while (!done) {
            // The answers are ignored because they depend on timing; what matters is that asking
            // during a change does no harm.
            HasEnabledBreakpoint(kAddress);
            HasEnabledBreakpoint(kOther);
        }
    });
    for (int i = 0; i < 2000; i++) {
        // Four rounds cover the argument pairs: i = 0 sets a user breakpoint and disables it, 1 a
        // temporary one and disables it, 2 and 3 repeat these with enabling.
        SetCodeBreakpoint(kAddress, (i & 1) != 0);
        EnableCodeBreakpoint(kAddress, (i & 2) != 0);
        ClearCodeBreakpoint(kAddress);
        SetCodeBreakpoint(kOther, false);
        ListCodeBreakpoints();
    }
    // Must come before the join, or the thread would loop for ever.
    done = true;
    cpu.join();
    // The end state is fixed despite the racing reads: each round clears kAddress and leaves
    // kOther set.
    EXPECT_FALSE(HasEnabledBreakpoint(kAddress));
    EXPECT_TRUE(HasEnabledBreakpoint(kOther));
    ClearAllCodeBreakpoints();
    CurrentHost = savedHost;
}

}  // namespace
