// The posting rules of the on-screen notices.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/NoticeQueue.h"
#include "framework/base/timeutil.h"

namespace {

// What a reader sees of an entry, the end time relative to the cached clock.
struct Seen {
    std::string text;
    uint32_t colour;
    int icon;
    std::string id;  // "-" for none
    float seconds;

    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Seen &s) {
    return out << "{" << s.text << ", " << std::hex << s.colour << std::dec << ", icon " << s.icon << ", id " << s.id
               << ", " << s.seconds << "s}";
}

std::vector<Seen> Entries(const NoticeQueue &queue) {
    std::vector<Seen> out;
    for (const Notice &n : queue.Snapshot()) {
        EXPECT_EQ(n.extra, 0u);
        out.push_back({n.text, n.colour, n.icon, n.id.value_or("-"),
                       static_cast<float>(n.endTime - CachedTimeSeconds())});
    }
    return out;
}

class NoticeQueueTest : public ::testing::Test {
protected:
    void SetUp() override { UpdateCachedTime(); }
    NoticeQueue queue;
};

TEST_F(NoticeQueueTest, TheSameTextTwiceGivesTwoEntriesUnlessUnique) {
    queue.Post("disk full", 1.0f, 0xFF0000FF, 1, false, nullptr);
    queue.Post("disk full", 2.0f, 0xFF00FF00, 2, false, nullptr);
    EXPECT_EQ(Entries(queue),
              (std::vector<Seen>{{"disk full", 0xFF00FF00, 2, "-", 2.0f}, {"disk full", 0xFF0000FF, 1, "-", 1.0f}}));

    NoticeQueue other;
    other.Post("disk full", 1.0f, 0xFF0000FF, 1, true, nullptr);
    other.Post("cheats loaded", 3.0f, 0xFFFFFFFF, 3, true, nullptr);
    other.Post("disk full", 5.0f, 0xFF00FF00, 2, true, nullptr);
    // The later end time, the new colour, the old icon, moved to the front.
    EXPECT_EQ(Entries(other), (std::vector<Seen>{{"disk full", 0xFF00FF00, 1, "-", 5.0f},
                                                 {"cheats loaded", 0xFFFFFFFF, 3, "-", 3.0f}}));
}

TEST_F(NoticeQueueTest, AUniquePostWithTheIdOfAnEntryReplacesItsTextAndColourButKeepsItsIcon) {
    queue.Post("connecting", 2.0f, 0xFF111111, 7, false, "net");
    queue.Post("other", 2.0f, 0xFF222222, 8, false, "misc");
    queue.Post("connected", 4.0f, 0xFF333333, 9, true, "net");
    EXPECT_EQ(Entries(queue), (std::vector<Seen>{{"connected", 0xFF333333, 7, "net", 4.0f},
                                                 {"other", 0xFF222222, 8, "misc", 2.0f}}));
}

TEST_F(NoticeQueueTest, IdsMatchOnlyWhenBothEntriesHaveOne) {
    queue.Post("A", 1.0f, 1, 1, false, "k");
    queue.Post("B", 1.0f, 2, 2, false, nullptr);
    // A null id matches only by text.
    queue.Post("C", 1.0f, 3, 3, true, nullptr);
    // An entry without id is not found by an id.
    queue.Post("D", 1.0f, 4, 4, true, "j");
    EXPECT_EQ(Entries(queue).size(), 4u);
    queue.Post("A", 1.0f, 5, 5, true, nullptr);
    EXPECT_EQ(Entries(queue), (std::vector<Seen>{{"A", 5, 1, "k", 1.0f},
                                                 {"D", 4, 4, "j", 1.0f},
                                                 {"C", 3, 3, "-", 1.0f},
                                                 {"B", 2, 2, "-", 1.0f}}));
}

// The newest match is replaced; an older entry of the same text stays.
TEST_F(NoticeQueueTest, OnlyTheNewestMatchingEntryIsReplaced) {
    queue.Post("saved", 1.0f, 1, 1, false, nullptr);
    queue.Post("saved", 1.0f, 2, 2, false, nullptr);
    queue.Post("saved", 3.0f, 3, 3, true, nullptr);
    EXPECT_EQ(Entries(queue), (std::vector<Seen>{{"saved", 3, 2, "-", 3.0f}, {"saved", 1, 1, "-", 1.0f}}));
}

// Texts compare by length and bytes, not as C strings; ids as C strings, copied at posting.
TEST_F(NoticeQueueTest, TextsCompareWholeAndIdsAreCopied) {
    const std::string withNul("a\0b", 3);
    queue.Post(withNul, 1.0f, 1, 1, true, nullptr);
    queue.Post("a", 1.0f, 2, 2, true, nullptr);
    ASSERT_EQ(Entries(queue).size(), 2u);
    EXPECT_EQ(queue.Snapshot()[1].text, withNul);

    char id[8];
    strcpy(id, "gpu");
    queue.Post("shader failed", 1.0f, 3, 3, false, id);
    strcpy(id, "xxx");
    queue.Post("shader failed again", 1.0f, 4, 4, true, "gpu");
    const std::vector<Seen> seen = Entries(queue);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Seen{"shader failed again", 4, 3, "gpu", 1.0f}));
}

}  // namespace
