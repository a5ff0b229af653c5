// The ad-hoc callback queues under host threads that post while the emulation thread drains them,
// as the relay client and the matching threads do: nothing is lost or reordered per producer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/HLE/proAdhoc.h"

namespace {

// Four host threads post numbered events, and now and then a record pointer, into two shared
// queues while the test thread keeps emptying them. Each event carries its producer and a running
// number, so the drain can compare it with the next number expected from that producer. A lost,
// repeated or reordered event breaks that comparison or the final totals.
TEST(ConcurrentAdhocEventsTest, EveryPostedEventIsDrainedOnceInEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    {
        std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
        adhocctlEvents.clear();
        matchingEvents.clear();
    }
    // Six words per producer, so a pointer's offset divided by six gives back its producer: offset
    // 12 is producer 2.
    std::vector<uint32_t> records(kProducers * 6);
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                PostAdhocctlEvent(p, i);
                if (i % 100 == 0)
                    PostMatchingCallback(&records[p * 6]);
            }
            running--;
        });
    }

    std::vector<int> next(kProducers, 0);
    std::vector<int> matching(kProducers, 0);
    bool ordered = true;
    auto drain = [&] {
        std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
        for (const AdhocctlEventRecord &event : adhocctlEvents) {
            ordered = ordered && event.error == next[event.event];
            next[event.event]++;
        }
        adhocctlEvents.clear();
        for (uint32_t *record : matchingEvents)
            matching[(record - records.data()) / 6]++;
        matchingEvents.clear();
    };
    while (running.load() > 0)
        drain();
    for (std::thread &t : producers)
        t.join();
    // A producer may post after the loop's last drain and then lower the count, so what remains is
    // collected once all have joined.
    drain();

    EXPECT_TRUE(ordered);
    for (int p = 0; p < kProducers; p++) {
        EXPECT_EQ(next[p], kEach) << p;
        EXPECT_EQ(matching[p], kEach / 100) << p;
    }
}

}  // namespace
