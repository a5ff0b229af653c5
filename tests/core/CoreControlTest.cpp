// The core run state as the bad-access path and the breakpoint refresh use it.

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
