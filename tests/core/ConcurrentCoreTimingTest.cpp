// The scheduler's side queue under load: host threads queue and cancel events while the
// emulation thread runs slices. Run under ThreadSanitizer too (the suite name starts with
// "Concurrent").

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/MIPS/MIPS.h"

namespace {

constexpr int kProducers = 4;
constexpr int kEventsEach = 3000;
constexpr int kIdBits = 16;
// Far beyond anything the test runs to: such an event can only leave the queues by a cancel.
constexpr int64_t kFar = int64_t{1} << 40;

// Per event id, written by its producer before it queues (the side-queue lock orders that
// before the emulation thread sees the event).
struct Expected {
    int64_t earliest = 0;  // published tick when queued + delay: it must not run before
    bool far = false;
    int64_t cancelResult = 0;
};

std::vector<Expected> expected;
// Emulation thread only.
std::vector<int> runs;
int earlyRuns = 0;
int nearRuns = 0;
int ownRuns = 0;

int Id(int producer, int i) {
    return (producer << kIdBits) | i;
}

void OnProducerEvent(uint64_t userdata, int cyclesLate) {
    const Expected &e = expected[userdata];
    if (cyclesLate < 0 || static_cast<int64_t>(CoreTiming::CurrentTicks()) < e.earliest)
        earlyRuns++;
    runs[userdata]++;
    nearRuns++;
}

int ownType = -1;

// A periodic event of the emulation thread's own, as a vblank would be: it queues its next
// run, which keeps the slices short.
void OnOwnEvent(uint64_t userdata, int cyclesLate) {
    if (cyclesLate < 0)
        earlyRuns++;
    ownRuns++;
    CoreTiming::QueueEvent(1000 + static_cast<int64_t>(userdata % 2000), ownType, userdata * 7 + 1);
}

class ConcurrentCoreTimingTest : public testing::Test {
protected:
    void SetUp() override {
        CoreTiming::ResetForNewRun();
        CoreTiming::ForgetEventTypes();
        producerType = CoreTiming::AddEventType("Producer", OnProducerEvent);
        ownType = CoreTiming::AddEventType("Own", OnOwnEvent);
        CoreTiming::QueueEvent(1000, ownType, 1);
        CoreTiming::QueueEvent(1500, ownType, 2);
        unusedType = CoreTiming::AddEventType("Unused", OnOwnEvent);
        expected.assign(size_t{kProducers} << kIdBits, Expected());
        runs.assign(expected.size(), 0);
        earlyRuns = nearRuns = ownRuns = 0;
    }
    void TearDown() override {
        CoreTiming::ResetForNewRun();
        CoreTiming::ForgetEventTypes();
    }

    // One slice of the run loop: some cycles of guest work, then the scheduler when it is due.
    static void Step(int cycles) {
        CpuState *cpu = CurrentCpuState;
        cpu->downcount -= cycles < cpu->downcount ? cycles : cpu->downcount;
        if (cpu->downcount <= 0)
            CoreTiming::AdvanceSlice();
    }

    int producerType = -1;
    int unusedType = -1;
};

TEST_F(ConcurrentCoreTimingTest, EveryEventFromAnyThreadRunsOnceAndNeverEarly) {
    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([p, this, &producersDone] {
            uint32_t state = 0x9E3779B9u * (p + 1);
            // The high half only: the low bits of this generator repeat quickly.
            auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 16; };
            for (int i = 0; i < kEventsEach; i++) {
                const int id = Id(p, i);
                Expected &e = expected[id];
                e.far = next() % 4 == 0;
                const int64_t delay = e.far ? kFar : next() % 40000;
                e.earliest = static_cast<int64_t>(CoreTiming::PublishedTicks()) + delay;
                CoreTiming::QueueEventFromAnyThread(delay, producerType, id);
                // Cancel far events now or a little later; one merged meanwhile is left to the
                // main queue and cancelled there at the end.
                if (e.far && next() % 2 == 0)
                    e.cancelResult = CoreTiming::CancelEventFromAnyThread(producerType, id);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
            for (int i = 0; i < kEventsEach; i++) {
                Expected &e = expected[Id(p, i)];
                if (e.far && e.cancelResult == 0)
                    e.cancelResult = CoreTiming::CancelEventFromAnyThread(producerType, Id(p, i));
            }
            producersDone++;
        });
    }

    int nearTotal = 0;
    bool done = false;
    // The emulation thread: slices of guest work and its own events, until every producer
    // has finished and every near event has run.
    for (int64_t step = 0; step < 50000000 && !done; step++) {
        if (step % 101 == 0)
            CoreTiming::CancelAllOfType(unusedType);
        Step(static_cast<int>(step % 500) + 1);
        if (producersDone.load() == kProducers) {
            if (nearTotal == 0) {
                for (int p = 0; p < kProducers; p++) {
                    for (int i = 0; i < kEventsEach; i++)
                        nearTotal += expected[Id(p, i)].far ? 0 : 1;
                }
            }
            done = nearRuns >= nearTotal && nearTotal > 0;
        }
    }
    for (std::thread &t : producers)
        t.join();
    // Whatever is still on the side queue joins the main queue.
    CoreTiming::RequestCheck();
    CoreTiming::AdvanceSlice();

    EXPECT_TRUE(done);
    EXPECT_EQ(earlyRuns, 0);
    EXPECT_GT(ownRuns, 0);
    int farCancelledEarly = 0;
    for (int p = 0; p < kProducers; p++) {
        for (int i = 0; i < kEventsEach; i++) {
            const int id = Id(p, i);
            const Expected &e = expected[id];
            if (!e.far) {
                ASSERT_EQ(runs[id], 1) << "event " << std::hex << id;
                continue;
            }
            ASSERT_EQ(runs[id], 0) << "event " << std::hex << id;
            ASSERT_LE(e.cancelResult, kFar);
            if (e.cancelResult > 0) {
                farCancelledEarly++;
                EXPECT_EQ(CoreTiming::CancelEvent(producerType, id), 0) << "cancelled twice " << std::hex << id;
            } else {
                // Merged before its producer could cancel it: it waits in the main queue.
                EXPECT_GT(CoreTiming::CancelEvent(producerType, id), 0) << "lost " << std::hex << id;
            }
        }
    }
    EXPECT_GT(farCancelledEarly, 0);
}

}  // namespace
