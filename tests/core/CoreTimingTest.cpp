// The event scheduler: event order, cancels, slice sizing, the side queue for other threads,
// idle skipping, the clock and its microseconds, and what teardown leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/MIPS/MIPS.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Alerts;
using test_support::LogCapture;
using test_support::TempDir;

struct Fired {
    int type;
    uint64_t userdata;
    int cyclesLate;
    int64_t tick;
    bool operator==(const Fired &) const = default;
};
void PrintTo(const Fired &f, std::ostream *os) {
    *os << "{type " << f.type << ", userdata " << f.userdata << ", late " << f.cyclesLate << ", tick " << f.tick << "}";
}

std::vector<Fired> fired;
int typeA = -1;
int typeB = -1;

void RecordA(uint64_t userdata, int cyclesLate) {
    fired.push_back({typeA, userdata, cyclesLate, static_cast<int64_t>(CoreTiming::CurrentTicks())});
}
void RecordB(uint64_t userdata, int cyclesLate) {
    fired.push_back({typeB, userdata, cyclesLate, static_cast<int64_t>(CoreTiming::CurrentTicks())});
}

// A fresh scheduler at tick 0 with two recording types.
class CoreTimingTest : public testing::Test {
protected:
    void SetUp() override {
        savedTimerHack_ = g_Config.bTimerHack;
        Reset();
        typeA = CoreTiming::AddEventType("TestA", RecordA);
        typeB = CoreTiming::AddEventType("TestB", RecordB);
    }
    void TearDown() override {
        Reset();
        g_Config.bTimerHack = savedTimerHack_;
    }
    static void Reset() {
        CoreTiming::ResetForNewRun();
        CoreTiming::ForgetEventTypes();
        fired.clear();
    }

    static int &Downcount() { return CurrentCpuState->downcount; }
    static int64_t Now() { return static_cast<int64_t>(CoreTiming::CurrentTicks()); }

    // The CPU run loop: counts slices down and enters the scheduler whenever one runs out.
    static void Run(int64_t cycles) {
        while (cycles > 0) {
            if (Downcount() <= 0) {
                CoreTiming::AdvanceSlice();
                continue;
            }
            const int step = static_cast<int>(std::min<int64_t>(Downcount(), cycles));
            Downcount() -= step;
            cycles -= step;
        }
        if (Downcount() <= 0)
            CoreTiming::AdvanceSlice();
    }

private:
    bool savedTimerHack_ = false;
};

TEST_F(CoreTimingTest, EventsRunAtTheirTickInTimeThenQueueingOrder) {
    CoreTiming::QueueEvent(100, typeA, 1);
    CoreTiming::QueueEvent(100, typeB, 2);
    CoreTiming::QueueEvent(50, typeA, 3);
    CoreTiming::QueueEvent(100, typeA, 4);
    Run(99);
    ASSERT_EQ(fired, (std::vector<Fired>{{typeA, 3, 0, 50}}));
    Run(1);
    EXPECT_EQ(fired, (std::vector<Fired>{{typeA, 3, 0, 50}, {typeA, 1, 0, 100}, {typeB, 2, 0, 100}, {typeA, 4, 0, 100}}));
}

// A callback that charges cycles and queues a follow-up for "now": the follow-up runs in the
// same scheduler pass, after the events already due, and sees the charged cycles.
void ChargeAndFollow(uint64_t userdata, int cyclesLate) {
    RecordA(userdata, cyclesLate);
    if (userdata == 1) {
        CurrentCpuState->downcount -= 30;
        CoreTiming::QueueEvent(0, typeA, 9);
    }
}

TEST_F(CoreTimingTest, CallbacksMayChargeCyclesAndQueueEventsDueAtOnce) {
    const int chain = CoreTiming::AddEventType("Chain", ChargeAndFollow);
    CoreTiming::QueueEvent(200, chain, 1);
    CoreTiming::QueueEvent(220, typeB, 2);
    CoreTiming::QueueEvent(400, typeB, 3);
    Run(200);
    // The follow-up is due at 230, so the event at 220 runs first, 10 cycles late.
    EXPECT_EQ(fired, (std::vector<Fired>{{typeA, 1, 0, 200}, {typeB, 2, 10, 230}, {typeA, 9, 0, 230}}));
    // The next slice still ends at 400.
    EXPECT_EQ(Downcount(), 170);
}

TEST_F(CoreTimingTest, AnEventFromAnotherThreadRunsAfterMainQueueEventsOfItsTick) {
    CoreTiming::QueueEvent(100, typeA, 1);
    std::thread producer([] { CoreTiming::QueueEventFromAnyThread(100, typeB, 2); });
    producer.join();
    CoreTiming::QueueEvent(100, typeA, 3);
    Run(100);
    EXPECT_EQ(fired, (std::vector<Fired>{{typeA, 1, 0, 100}, {typeA, 3, 0, 100}, {typeB, 2, 0, 100}}));
}

TEST_F(CoreTimingTest, OtherThreadsTimeEventsFromTheTickPublishedAtTheSliceBoundary) {
    Run(1);  // one boundary: the empty queue gives a slice of 10000 from tick 0
    ASSERT_EQ(CoreTiming::PublishedTicks(), 0u);
    Downcount() -= 50;
    ASSERT_EQ(Now(), 51);
    CoreTiming::QueueEventFromAnyThread(100, typeB, 7);
    // Merged at the end of the slice, 10000, and due at 0 + 100.
    Run(9950);
    EXPECT_EQ(fired, (std::vector<Fired>{{typeB, 7, 9900, 10000}}));
    EXPECT_EQ(CoreTiming::PublishedTicks(), 10000u);
}

TEST_F(CoreTimingTest, CancelRemovesEveryMatchAndReturnsTheCyclesLeftToTheLastOne) {
    CoreTiming::QueueEvent(100, typeA, 7);
    CoreTiming::QueueEvent(200, typeA, 8);
    CoreTiming::QueueEvent(300, typeA, 7);
    CoreTiming::QueueEvent(150, typeB, 7);
    Run(50);
    EXPECT_EQ(CoreTiming::CancelEvent(typeA, 7), 250);
    EXPECT_EQ(CoreTiming::CancelEvent(typeA, 7), 0);
    EXPECT_EQ(CoreTiming::CancelEvent(typeA, 99), 0);
    EXPECT_FALSE(CoreTiming::IsEventPending(typeA, 7));
    EXPECT_TRUE(CoreTiming::IsEventPending(typeA, 8));
    Run(1000);
    EXPECT_EQ(fired, (std::vector<Fired>{{typeB, 7, 0, 150}, {typeA, 8, 0, 200}}));
}

TEST_F(CoreTimingTest, CancelsReachTheSideQueue) {
    Run(1);  // published tick 0
    CoreTiming::QueueEventFromAnyThread(500, typeA, 1);
    CoreTiming::QueueEventFromAnyThread(600, typeA, 1);
    CoreTiming::QueueEventFromAnyThread(700, typeB, 1);
    CoreTiming::QueueEventFromAnyThread(800, typeB, 2);
    CoreTiming::QueueEvent(900, typeB, 3);
    EXPECT_TRUE(CoreTiming::IsEventPending(typeB, 1));
    EXPECT_EQ(CoreTiming::CancelEventFromAnyThread(typeA, 1), 600);
    EXPECT_EQ(CoreTiming::CancelEventFromAnyThread(typeA, 1), 0);
    CoreTiming::CancelAllOfType(typeB);
    Run(20000);
    EXPECT_TRUE(fired.empty());
    // The side queue keeps working after its nodes went back to its pool.
    CoreTiming::QueueEventFromAnyThread(5, typeA, 4);
    Run(20000);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].userdata, 4u);
}

TEST_F(CoreTimingTest, AnEmptyQueueGrowsShortSlicesByTenThousand) {
    struct Case {
        int slice;
        int downcountAfter;
    };
    // From the slice length before the slice end to the down-counter after it.
    const Case cases[] = {{5000, 15000}, {9999, 19999}, {10000, 10000}, {15000, 15000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slice);
        CoreTiming::ResetForNewRun();
        // An event that ends the first slice where the case wants it, then cancelled.
        CoreTiming::QueueEvent(c.slice, typeA, 0);
        CoreTiming::AdvanceSlice();
        ASSERT_EQ(Downcount(), c.slice);
        CoreTiming::CancelEvent(typeA, 0);
        Downcount() -= 1000;
        const int64_t before = Now();
        CoreTiming::AdvanceSlice();
        EXPECT_EQ(Now(), before) << "booking moves no time";
        EXPECT_EQ(Downcount(), c.downcountAfter);
    }
}

TEST_F(CoreTimingTest, FarEventsGiveSlicesOfAtMostOneHundredMillionCycles) {
    for (int64_t ahead : {int64_t{300000000}, int64_t{3000000000}}) {
        SCOPED_TRACE(ahead);
        CoreTiming::ResetForNewRun();
        fired.clear();
        CoreTiming::QueueEvent(ahead, typeA, 1);
        CoreTiming::AdvanceSlice();
        EXPECT_EQ(Downcount(), 100000000);
        Run(ahead - 1);
        EXPECT_TRUE(fired.empty());
        Run(1);
        EXPECT_EQ(fired, (std::vector<Fired>{{typeA, 1, 0, ahead}}));
    }
}

TEST_F(CoreTimingTest, RequestCheckEndsTheSliceWithoutBookingTime) {
    CoreTiming::QueueEvent(1000, typeA, 1);
    Run(300);
    CoreTiming::RequestCheck();
    EXPECT_EQ(Downcount(), 0);
    EXPECT_EQ(Now(), 300);
    EXPECT_EQ(CoreTiming::PublishedTicks(), 300u);
    CoreTiming::AdvanceSlice();
    EXPECT_EQ(Now(), 300);
    EXPECT_EQ(Downcount(), 700);
}

TEST_F(CoreTimingTest, IdleSkipStopsAtTheNextEvent) {
    struct Case {
        int maxCycles;
        int eventAhead;  // 0: no event
        int lowered;
    };
    // The slice is 10000 long, 1000 of it run; 9000 left.
    const Case cases[] = {
        {0, 500, 500},      // up to the event
        {200, 500, 200},    // the limit comes first
        {0, 0, 9001},       // no event: the whole slice, and a down-counter of 0 becomes -1
        {0, 9000, 9001},    // the event at the slice end
        {0, 9500, 9001},    // beyond it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxCycles * 100000 + c.eventAhead);
        CoreTiming::ResetForNewRun();
        CoreTiming::QueueEvent(10000, typeB, 0);
        CoreTiming::AdvanceSlice();
        CoreTiming::CancelEvent(typeB, 0);
        Downcount() -= 1000;
        if (c.eventAhead)
            CoreTiming::QueueEvent(c.eventAhead, typeA, 1);
        const int before = Downcount();
        CoreTiming::SkipIdleCycles(c.maxCycles);
        EXPECT_EQ(before - Downcount(), c.lowered);
        EXPECT_EQ(CoreTiming::IdledCycles(), std::min(c.lowered, 9000));
        EXPECT_EQ(CoreTiming::PublishedTicks(), CoreTiming::CurrentTicks());
    }
}

TEST_F(CoreTimingTest, IdleSkipAfterAnOverrunSliceKeepsTheClock) {
    CoreTiming::AdvanceSlice();
    Downcount() = -40;
    const int64_t before = Now();
    CoreTiming::SkipIdleCycles(0);
    EXPECT_GE(Now(), before);
    EXPECT_EQ(CoreTiming::IdledCycles(), 0);
}

int clockChanges = 0;

TEST_F(CoreTimingTest, AClockChangeKeepsTheMicrosecondsCountedSoFar) {
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 222);
    static bool added = false;
    if (!added) {
        CoreTiming::AddClockChangeListener([] { clockChanges++; });
        added = true;
    }
    clockChanges = 0;
    Run(222000000);
    EXPECT_EQ(CoreTiming::ElapsedMicros(), 1000000u);
    CoreTiming::SetCpuMHz(333);
    EXPECT_EQ(clockChanges, 1);
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 333);
    EXPECT_EQ(CoreTiming::GetClockFrequencyHz(), 333000000);
    EXPECT_EQ(CoreTiming::UsToCycles(10), 3330);
    EXPECT_EQ(CoreTiming::ElapsedMicros(), 1000000u);
    Run(333 * 5 - 1);
    EXPECT_EQ(CoreTiming::ElapsedMicros(), 1000004u);
    Run(1);
    EXPECT_EQ(CoreTiming::ElapsedMicros(), 1000005u);
    CoreTiming::ResetForNewRun();
    EXPECT_EQ(CoreTiming::GetCpuMHz(), 222);
    EXPECT_EQ(CoreTiming::ElapsedMicros(), 0u);
}

TEST_F(CoreTimingTest, ScaledMicrosecondsFollowTheFrameRateButNeverDivideByZero) {
    struct Case {
        int mhz;
        float fps;
        int64_t divisor;
    };
    const Case cases[] = {
        {222, 60.0f, 222},  // 60 * 0.016683351 * 222 = 222.2
        {222, 30.0f, 111},
        {222, 4.0f, 222},   // not above 4: unscaled
        {222, 0.0f, 222},
        {1, 30.0f, 1},      // 0.5 truncates to 0: unscaled
        {333, 120.0f, 666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        CoreTiming::SetCpuMHz(c.mhz);
        EXPECT_EQ(CoreTiming::ScaledMicrosDivisor(c.fps), c.divisor);
    }
    // No frames are measured yet, so the hack changes nothing.
    CoreTiming::SetCpuMHz(222);
    Run(222 * 1000);
    g_Config.bTimerHack = true;
    EXPECT_EQ(CoreTiming::ElapsedMicrosScaled(), CoreTiming::ElapsedMicros());
    g_Config.bTimerHack = false;
    EXPECT_EQ(CoreTiming::ElapsedMicrosScaled(), 1000u);
}

TEST_F(CoreTimingTest, ForgettingTypesWithEventsPendingAlertsAndTheOrphansRunNothing) {
    LogCapture capture(Alerts::Silenced);
    CoreTiming::QueueEvent(100, typeA, 1);
    CoreTiming::ForgetEventTypes();
    EXPECT_TRUE(capture.Contains("Cannot unregister events with events pending"));
    EXPECT_EQ(CoreTiming::EventTypeCount(), 0);
    EXPECT_EQ(CoreTiming::GetEventType(typeA), nullptr);
    // The node stayed queued; when due it is dropped with an error instead of a call.
    Run(100);
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(capture.Contains("E[TIME]: Event of unregistered type 0 (userdata 0000000000000001) dropped"));
    EXPECT_FALSE(CoreTiming::IsEventPending(typeA, 1));

    capture.Clear();
    CoreTiming::ForgetEventTypes();
    EXPECT_FALSE(capture.Contains("Cannot unregister"));
}

TEST_F(CoreTimingTest, TeardownDropsBothQueuesWithoutRunningThem) {
    Run(1);
    CoreTiming::QueueEvent(100, typeA, 1);
    CoreTiming::QueueEventFromAnyThread(100, typeB, 2);
    CoreTiming::DropPendingEvents();
    EXPECT_FALSE(CoreTiming::IsEventPending(typeA, 1));
    EXPECT_FALSE(CoreTiming::IsEventPending(typeB, 2));
    LogCapture capture(Alerts::Silenced);
    CoreTiming::ForgetEventTypes();
    EXPECT_FALSE(capture.Contains("Cannot unregister"));
    Run(100000);
    EXPECT_TRUE(fired.empty());
}

// Random runs of queues, cancels and advances, with many equal due times, through the scheduler
// and through a heapq model of it (oracles/event_queue_model.py, run with python3): the same
// events must run in the same order at the same ticks, and the cancels must give the same
// cycles.
class CoreTimingModelTest : public CoreTimingTest {
protected:
    static std::string RunModel(const std::string &opsPath, int *status) {
        const std::string here = __FILE__;
        const std::string model = here.substr(0, here.rfind('/')) + "/oracles/event_queue_model.py";
        return test_support::RunShell(
            "/usr/bin/python3 " + test_support::ShellQuote(model) + " " + test_support::ShellQuote(opsPath), status);
    }

    // Performs one operation line and appends what it gave, in the model's words.
    void Perform(const std::string &op, int64_t a, int64_t b, int64_t c, std::string *out) {
        const int types[] = {typeA, typeB};
        char line[96];
        if (op == "q") {
            CoreTiming::QueueEvent(a, types[b], static_cast<uint64_t>(c));
        } else if (op == "s") {
            CoreTiming::QueueEventFromAnyThread(a, types[b], static_cast<uint64_t>(c));
        } else if (op == "c" || op == "x") {
            const int64_t left = op == "c" ? CoreTiming::CancelEvent(types[a], static_cast<uint64_t>(b))
                                           : CoreTiming::CancelEventFromAnyThread(types[a], static_cast<uint64_t>(b));
            snprintf(line, sizeof(line), "cancel %lld\n", static_cast<long long>(left));
            *out += line;
        } else if (op == "a") {
            CoreTiming::CancelAllOfType(types[a]);
        } else {
            fired.clear();
            Run(a);
            // Ends the slice where the advance stopped, as the run loop would on a scheduler
            // request, so the next operations see the tick published.
            CoreTiming::RequestCheck();
            for (const Fired &f : fired) {
                snprintf(line, sizeof(line), "run %d %llu %lld %d\n", f.type == typeA ? 0 : 1,
                         static_cast<unsigned long long>(f.userdata), static_cast<long long>(f.tick), f.cyclesLate);
                *out += line;
            }
        }
    }
};

TEST_F(CoreTimingModelTest, RandomRunsMatchAHeapWithSequenceNumbers) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (uint32_t seed : {1u, 2u, 3u, 20240601u, 0xC0FFEEu}) {
        SCOPED_TRACE(seed);
        CoreTiming::ResetForNewRun();
        std::mt19937 rng(seed);
        auto pick = [&](uint32_t n) { return static_cast<int64_t>(rng() % n); };
        // Few distinct delays, so that many events share a tick.
        const int64_t delays[] = {0, 10, 10, 25, 100, 100, 100, 1000, 5000, 20000};
        const int64_t advances[] = {0, 1, 10, 25, 100, 1000, 9999, 15000};
        std::string ops;
        std::string ours;
        int runs = 0;
        for (int i = 0; i < 3000; i++) {
            const int64_t roll = pick(100);
            int64_t delay = delays[pick(10)];
            if (pick(10) == 0)
                delay = pick(4) == 0 ? -pick(50) : pick(40000);
            if (pick(500) == 0)
                delay = 300000000;
            std::string op;
            int64_t a = 0, b = 0, c = 0;
            if (roll < 40) {
                op = "q", a = delay, b = pick(2), c = pick(4);
            } else if (roll < 52) {
                op = "s", a = delay, b = pick(2), c = pick(4);
            } else if (roll < 62) {
                op = "c", a = pick(2), b = pick(4);
            } else if (roll < 67) {
                op = "x", a = pick(2), b = pick(4);
            } else if (roll < 69) {
                op = "a", a = pick(2);
            } else {
                op = "r", a = pick(200) == 0 ? 250000000 : advances[pick(8)];
                runs++;
            }
            ops += op + " " + std::to_string(a);
            if (op != "r" && op != "a")
                ops += " " + std::to_string(b);
            if (op == "q" || op == "s")
                ops += " " + std::to_string(c);
            ops += "\n";
            Perform(op, a, b, c, &ours);
        }
        ops += "r 1000000000\n";
        Perform("r", 1000000000, 0, 0, &ours);

        const std::string path = dir.Write("ops-" + std::to_string(seed) + ".txt", ops);
        int status = -1;
        const std::string model = RunModel(path, &status);
        ASSERT_EQ(status, 0) << "needs python3";
        ASSERT_GT(model.size(), 1000u);
        if (ours != model) {
            size_t at = 0;
            while (at < ours.size() && at < model.size() && ours[at] == model[at])
                at++;
            const size_t line = ours.substr(0, at).rfind('\n');
            const size_t from = line == std::string::npos ? 0 : line + 1;
            ADD_FAILURE() << "first difference in the output\nours:  "
                          << ours.substr(from, 120) << "\nmodel: " << model.substr(from, 120);
        }
        EXPECT_GT(runs, 0);
    }
}

}  // namespace
