// The core run state as the bad-access path, the breakpoint refresh, the game's exit and the
// CPU run loop use it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Core/Core.h"

namespace {

class CoreControlTest : public ::testing::Test {
protected:
    void TearDown() override {
        CoreControl::SetStepping(false);
        CurrentCoreState = CoreRunState::Stepping;
    }
};

int64_t MillisecondsToWait(int32_t timeout) {
    auto start = std::chrono::steady_clock::now();
    CoreControl::WaitWhileActive(timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(CoreControlTest, SteppingStatesAndTransitions) {
    struct Case {
        CoreRunState state;
        bool stepping;
    };
    const Case cases[] = {
        {CoreRunState::Running, false}, {CoreRunState::FrameDone, false}, {CoreRunState::Stepping, true},
        {CoreRunState::PowerDown, true}, {CoreRunState::Faulted, false},
    };
    for (const Case &c : cases) {
        CurrentCoreState = c.state;
        EXPECT_EQ(CoreControl::IsStepping(), c.stepping) << static_cast<int>(c.state);
    }
    CoreControl::SetStepping(false);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);
    CoreControl::SetStepping(true);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
    CoreControl::SetState(CoreRunState::FrameDone);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::FrameDone);
}

TEST_F(CoreControlTest, WaitingReturnsAtOnceOnlyForAStoppedCoreWithNothingPending) {
    // Stopped, nothing pending (the state the program starts in).
    CoreControl::SetStepping(false);
    CurrentCoreState = CoreRunState::Stepping;
    EXPECT_LT(MillisecondsToWait(5000), 1000);
    // Entering stepping again from a stopped core leaves nothing pending.
    CoreControl::SetStepping(true);
    EXPECT_LT(MillisecondsToWait(5000), 1000);

    // A running core: the wait runs its time out, as nothing here reports the core inactive.
    CoreControl::SetStepping(false);
    EXPECT_GE(MillisecondsToWait(60), 55);
    // Stepping entered from a running core is a pending change until the run loop stops.
    CoreControl::SetStepping(true);
    EXPECT_GE(MillisecondsToWait(60), 55);
    CoreControl::SetStepping(true);
    EXPECT_GE(MillisecondsToWait(60), 55);
}

TEST_F(CoreControlTest, SteppingAgainKeepsThePendingChangeAsItWasAndStillWakesTheRunLoop) {
    struct Case {
        CoreRunState from;
        bool pending;  // after stepping was entered twice
    };
    const Case cases[] = {{CoreRunState::Running, true}, {CoreRunState::FrameDone, true}, {CoreRunState::Stepping, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.from));
        CoreControl::SetStepping(false);
        CurrentCoreState = c.from;
        CoreControl::SetStepping(true);
        while (CoreControl::WaitForStepEvent(0)) {
        }
        CoreControl::SetStepping(true);
        EXPECT_TRUE(CoreControl::WaitForStepEvent(0));
        EXPECT_FALSE(CoreControl::WaitForStepEvent(0)) << "automatic reset";
        if (c.pending) {
            EXPECT_GE(MillisecondsToWait(40), 35);
        } else {
            EXPECT_LT(MillisecondsToWait(5000), 1000);
        }
    }
}

TEST_F(CoreControlTest, TheRunLoopReportingItStoppedEndsTheWaitAndThePendingChange) {
    CoreControl::SetStepping(false);
    CoreControl::SetStepping(true);
    // A run loop that leaves guest code a little later.
    std::thread loop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        CoreControl::NotifyInactive();
    });
    EXPECT_LT(MillisecondsToWait(10000), 5000);
    loop.join();
    // Nothing is pending any more, so the next wait returns at once.
    EXPECT_LT(MillisecondsToWait(10000), 1000);
}

TEST_F(CoreControlTest, AWaitingRunLoopWakesWhenSteppingEndsOrWorkIsQueued) {
    CoreControl::SetStepping(true);
    while (CoreControl::WaitForStepEvent(0)) {
    }
    EXPECT_FALSE(CoreControl::WaitForStepEvent(20));

    std::atomic<bool> woke{false};
    std::thread loop([&] { woke = CoreControl::WaitForStepEvent(-1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CoreControl::SetStepping(false);
    loop.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Running);

    CoreControl::SignalStep();
    EXPECT_TRUE(CoreControl::WaitForStepEvent(0));
}

int firstListenerCalls = 0;
int secondListenerCalls = 0;
void FirstListener() { firstListenerCalls++; }
void SecondListener() { secondListenerCalls++; }

TEST_F(CoreControlTest, StopPowersDownCallsEachListenerOnceAndWakesTheRunLoop) {
    CoreControl::SetStepping(false);
    CoreControl::AddShutdownListener(&FirstListener);
    CoreControl::AddShutdownListener(&SecondListener);
    CoreControl::AddShutdownListener(&FirstListener);
    CoreControl::AddShutdownListener(nullptr);
    while (CoreControl::WaitForStepEvent(0)) {
    }
    firstListenerCalls = secondListenerCalls = 0;

    CoreControl::Stop();
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::PowerDown);
    EXPECT_EQ(firstListenerCalls, 1);
    EXPECT_EQ(secondListenerCalls, 1);
    EXPECT_TRUE(CoreControl::WaitForStepEvent(0));
    EXPECT_TRUE(CoreControl::IsStepping());
    // Leaving Running marked a change that the run loop has not confirmed yet.
    EXPECT_GE(MillisecondsToWait(40), 35);

    CoreControl::NotifyShutdown();
    EXPECT_EQ(firstListenerCalls, 2);
    EXPECT_EQ(secondListenerCalls, 2);
}

}  // namespace
