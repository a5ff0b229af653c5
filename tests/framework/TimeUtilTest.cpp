/*
 * Checks the time helpers: the precise clock against steady_clock, the cached time that moves only
 * on UpdateCachedTime, and sleeps. The time base is process-wide state, so its starting values are
 * checked in a child process, and the other tests rely only on differences and order between
 * readings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "framework/base/timeutil.h"

namespace {

// Runs in a child process of its own, where nothing has touched the time base yet.
void CheckFreshProcessTimeBase() {
    bool ok = CachedTimeSeconds() == 0.0;
    double first = PreciseTimeSeconds();
    ok = ok && first >= 0.0 && first < 0.01;
    ok = ok && CachedTimeSeconds() == 0.0;
    SleepMilliseconds(20);
    UpdateCachedTime();
    double cached = CachedTimeSeconds();
    ok = ok && cached >= 0.019 && cached < 2.0;
    std::_Exit(ok ? 0 : 1);
}

TEST(TimeUtilDeathTest, FirstCallStartsAtZeroAndCachedTimeStartsAtZero) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // earlier tests here cannot have set the time base.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckFreshProcessTimeBase(), ::testing::ExitedWithCode(0), "");
}

TEST(TimeUtilTest, PreciseTimeFollowsTheMonotonicClock) {
    using Clock = std::chrono::steady_clock;
    double before = PreciseTimeSeconds();
    Clock::time_point start = Clock::now();
    SleepMilliseconds(30);
    double after = PreciseTimeSeconds();
    double reference = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(after - before, 0.030);
    // The reference interval starts after `before` and ends after `after`, so it can differ either
    // way.
    EXPECT_NEAR(after - before, reference, 0.02);
}

TEST(TimeUtilTest, CachedTimeHoldsTheTimeOfTheLastUpdate) {
    double before = PreciseTimeSeconds();
    UpdateCachedTime();
    double after = PreciseTimeSeconds();
    double cached = CachedTimeSeconds();
    EXPECT_GE(cached, before);
    EXPECT_LE(cached, after);
    SleepMilliseconds(5);
    EXPECT_EQ(CachedTimeSeconds(), cached);
    UpdateCachedTime();
    EXPECT_GT(CachedTimeSeconds(), cached);
}

TEST(TimeUtilTest, NonPositiveSleepsReturnAtOnce) {
    for (int ms : {0, -1, -1000}) {
        SCOPED_TRACE(ms);
        double start = PreciseTimeSeconds();
        SleepMilliseconds(ms);
        EXPECT_LT(PreciseTimeSeconds() - start, 0.5);
    }
}

}  // namespace
