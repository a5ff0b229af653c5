// The notice queue and the save-state request queue under posting from several host threads
// while a reader takes from them, as the front end and the save-state processor do.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/HLE/SaveStateQueue.h"
#include "Core/NoticeQueue.h"

namespace {

constexpr int kPosters = 4;
constexpr int kRounds = 400;

TEST(ConcurrentQueues, NoticesFromSeveralThreadsKeepOneEntryPerUniqueIdAndEveryPlainPost) {
    NoticeQueue queue;
    std::atomic<bool> posting{true};
    // Counted here and checked after the join, so the reader thread makes no test assertions of
    // its own.
    std::atomic<int> badSnapshots{0};
    std::thread reader([&] {
        while (posting) {
            std::set<std::string> ids;
            for (const Notice &n : queue.Snapshot())
                if (n.id && !ids.insert(*n.id).second)
                    badSnapshots++;
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; t++) {
        posters.emplace_back([&queue, t] {
            // Each poster reuses one id of its own for all its status posts, so those must
            // collapse into a single entry, while the posts with a null id must all stay.
            const std::string id = "poster " + std::to_string(t);
            for (int k = 0; k < kRounds; k++) {
                queue.Post("status " + std::to_string(t) + " " + std::to_string(k), 1.0f, 0, t, true, id.c_str());
                queue.Post("event " + std::to_string(t) + " " + std::to_string(k), 1.0f, 0, t, false, nullptr);
            }
        });
    }
    for (std::thread &p : posters)
        p.join();
    // Cleared only after the posters have joined, so the reader can take snapshots for as long as
    // anything is posted.
    posting = false;
    reader.join();

    EXPECT_EQ(badSnapshots.load(), 0);
    std::map<int, std::vector<int>> events;
    std::map<int, std::string> statuses;
    // The icon argument carries the poster's number, which sorts the entries here. The round is
    // read back from the text after its last space: "event 2 17" gives 17 for poster 2.
    for (const Notice &n : queue.Snapshot()) {
        if (n.id)
            EXPECT_TRUE(statuses.emplace(n.icon, n.text).second) << n.text;
        else
            events[n.icon].push_back(std::stoi(n.text.substr(n.text.rfind(' ') + 1)));
    }
    for (int t = 0; t < kPosters; t++) {
        // The last status posted must have won, "status 2 399" for poster 2. A missing entry reads
        // as an empty string and fails too.
        EXPECT_EQ(statuses[t], "status " + std::to_string(t) + " " + std::to_string(kRounds - 1));
        // Newest first: each poster's events in reverse order of posting, none lost.
        std::vector<int> expected;
        for (int k = kRounds - 1; k >= 0; k--)
            expected.push_back(k);
        EXPECT_EQ(events[t], expected) << "poster " << t;
    }
}

TEST(ConcurrentQueues, SaveStateRequestsFromSeveralThreadsReachTheProcessorInOrderAndOnce) {
    // The queue is shared by the whole process, so requests left by earlier tests are discarded
    // first.
    SaveStateQueue::TakePending();
    std::atomic<bool> posting{true};
    // Needs no lock: only the processor thread appends until it is joined, and the main thread
    // afterwards.
    std::vector<uintptr_t> taken;
    std::thread processor([&] {
        while (posting) {
            for (const SaveStateQueue::StateOperation &op : SaveStateQueue::TakePending())
                taken.push_back(reinterpret_cast<uintptr_t>(op.userdata));
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; t++) {
        posters.emplace_back([t] {
            // Packs poster and round into the pointer value, which is never dereferenced: poster 3
            // in round 17 gives 300017, split again below by / and % 100000. This needs kRounds to
            // stay below 100000.
            for (int k = 0; k < kRounds; k++)
                SaveStateQueue::QueueVerify(nullptr, reinterpret_cast<void *>(static_cast<uintptr_t>(t * 100000 + k)));
        });
    }
    for (std::thread &p : posters)
        p.join();
    posting = false;
    processor.join();
    // The processor may see the flag cleared before it takes the last requests. Whatever is left
    // is newer than all it took, so appending it keeps the order.
    for (const SaveStateQueue::StateOperation &op : SaveStateQueue::TakePending())
        taken.push_back(reinterpret_cast<uintptr_t>(op.userdata));

    std::map<uintptr_t, std::vector<uintptr_t>> byPoster;
    for (uintptr_t value : taken)
        byPoster[value / 100000].push_back(value % 100000);
    ASSERT_EQ(byPoster.size(), static_cast<size_t>(kPosters));
    // Posters may interleave freely; only the order within each one is checked. A lost or repeated
    // request changes the length.
    for (const auto &[poster, sequence] : byPoster) {
        ASSERT_EQ(sequence.size(), static_cast<size_t>(kRounds)) << "poster " << poster;
        for (int k = 0; k < kRounds; k++)
            ASSERT_EQ(sequence[k], static_cast<uintptr_t>(k)) << "poster " << poster;
    }
    EXPECT_FALSE(SaveStateQueue::HasPendingWork());
}

}  // namespace
