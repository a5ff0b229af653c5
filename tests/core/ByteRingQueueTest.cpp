#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Core/HW/BufferQueue.h"

namespace {

std::vector<uint8_t> Bytes(int count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> Peek(const ByteRingQueue &queue) {
    std::vector<uint8_t> bytes(queue.Held());
    EXPECT_EQ(queue.PeekFront(bytes.data(), (int)bytes.size() + 5), queue.Held());
    return bytes;
}

TEST(ByteRingQueue, WrappedPushAndPopKeepByteOrder) {
    ByteRingQueue queue(8);
    ASSERT_TRUE(queue.Push(Bytes(6, 0).data(), 6));
    uint8_t out[8] = {};
    ASSERT_EQ(queue.PopFront(out, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes(4, 0));
    // Five bytes at write position 6: two before the end, three from the start.
    ASSERT_TRUE(queue.Push(Bytes(5, 10).data(), 5));
    EXPECT_EQ(queue.EndPosition(), 3);
    EXPECT_EQ(queue.Held(), 7);
    EXPECT_EQ(Peek(queue), (std::vector<uint8_t>{4, 5, 10, 11, 12, 13, 14}));
    // A pop that wraps past the end.
    ASSERT_EQ(queue.PopFront(out, 5), 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{4, 5, 10, 11, 12}));
    EXPECT_EQ(queue.StartPosition(), 1);
    EXPECT_EQ(Peek(queue), (std::vector<uint8_t>{13, 14}));
}

TEST(ByteRingQueue, FullQueueNeverReadsAsEmpty) {
    // Filling the last free byte with the read position inside the buffer.
    ByteRingQueue queue(8);
    ASSERT_TRUE(queue.Push(Bytes(5, 0).data(), 5));
    ASSERT_EQ(queue.PopFront(nullptr, 3), 3);
    ASSERT_TRUE(queue.Push(Bytes(6, 20).data(), 6));
    EXPECT_EQ(queue.StartPosition(), queue.EndPosition());
    EXPECT_EQ(queue.Held(), 8);
    EXPECT_EQ(queue.FreeSpace(), 0);
    EXPECT_EQ(Peek(queue), (std::vector<uint8_t>{3, 4, 20, 21, 22, 23, 24, 25}));
    EXPECT_FALSE(queue.Push(Bytes(1, 0).data(), 1));

    // Filling an empty queue from position 0 leaves the write position at the end.
    ByteRingQueue fresh(8);
    ASSERT_TRUE(fresh.Push(Bytes(8, 0).data(), 8));
    EXPECT_EQ(fresh.EndPosition(), 8);
    EXPECT_EQ(fresh.Held(), 8);
    uint8_t out[8];
    ASSERT_EQ(fresh.PopFront(out, 8), 8);
    EXPECT_EQ(fresh.Held(), 0);
    // The next bytes go to the start of the buffer.
    ASSERT_TRUE(fresh.Push(Bytes(3, 40).data(), 3));
    EXPECT_EQ(fresh.EndPosition(), 3);
    EXPECT_EQ(Peek(fresh), Bytes(3, 40));
}

TEST(ByteRingQueue, RefusesWhatDoesNotFitAndEmptyReadsGiveNothing) {
    ByteRingQueue queue(8);
    uint8_t out[8];
    EXPECT_EQ(queue.PeekFront(out, 4), 0);
    EXPECT_EQ(queue.PopFront(out, 4), 0);
    EXPECT_FALSE(queue.Push(Bytes(9, 0).data(), 9));
    EXPECT_FALSE(queue.Push(Bytes(1, 0).data(), -1));
    EXPECT_EQ(queue.Held(), 0);
    ASSERT_TRUE(queue.Push(Bytes(6, 0).data(), 6));
    EXPECT_FALSE(queue.Push(Bytes(3, 0).data(), 3));
    EXPECT_EQ(queue.PeekFront(out, 0), 0);
    EXPECT_EQ(queue.PopFront(out, -2), 0);
    EXPECT_EQ(queue.Held(), 6);

    ByteRingQueue negative(-5);
    EXPECT_EQ(negative.Capacity(), 0);
    EXPECT_FALSE(negative.Push(Bytes(1, 0).data(), 1));
    EXPECT_EQ(negative.PopFront(out, 1), 0);
}

TEST(ByteRingQueue, TimestampsFollowWritePositions) {
    ByteRingQueue queue(16);
    ASSERT_TRUE(queue.Push(Bytes(4, 0).data(), 4, 100));
    ASSERT_TRUE(queue.Push(Bytes(4, 4).data(), 4, 200));
    ASSERT_TRUE(queue.Push(Bytes(4, 8).data(), 4));
    int64_t ts = -1;
    // A pop covering both marks gets the first; both are gone afterwards.
    ASSERT_EQ(queue.PopFront(nullptr, 8, &ts), 8);
    EXPECT_EQ(ts, 100);
    EXPECT_EQ(queue.MarkCount(), 0u);
    ASSERT_EQ(queue.PopFront(nullptr, 4, &ts), 4);
    EXPECT_EQ(ts, 0);

    // Marks belong to the byte where their push began, not to a later one.
    ASSERT_TRUE(queue.Push(Bytes(4, 0).data(), 4, 300));  // positions 12..15
    ASSERT_TRUE(queue.Push(Bytes(4, 0).data(), 4, 400));  // wraps: mark at position 0
    ASSERT_EQ(queue.PopFront(nullptr, 2, &ts), 2);
    EXPECT_EQ(ts, 300);
    ASSERT_EQ(queue.PopFront(nullptr, 2, &ts), 2);
    EXPECT_EQ(ts, 0);
    // This pop wraps past the end and finds the mark stored at position 0.
    ASSERT_EQ(queue.PopFront(nullptr, 4, &ts), 4);
    EXPECT_EQ(ts, 400);

    // A second mark at the same write position replaces the first.
    ByteRingQueue again(8);
    again.MarkTimestamp(7);
    ASSERT_TRUE(again.Push(Bytes(2, 0).data(), 2, 9));
    EXPECT_EQ(again.TakeTimestamp(2), 9);
    EXPECT_EQ(again.Held(), 2);  // taking a timestamp moves no bytes
    EXPECT_EQ(again.TakeTimestamp(2), 0);
}

TEST(ByteRingQueue, PopWithoutTimestampLeavesNoStaleMark) {
    // A mark dropped with its bytes must not come back when the write position wraps round.
    ByteRingQueue queue(8);
    ASSERT_TRUE(queue.Push(Bytes(4, 0).data(), 4, 500));
    ASSERT_EQ(queue.PopFront(nullptr, 4), 4);
    EXPECT_EQ(queue.MarkCount(), 0u);
    ASSERT_TRUE(queue.Push(Bytes(8, 0).data(), 8));
    int64_t ts = -1;
    ASSERT_EQ(queue.PopFront(nullptr, 8, &ts), 8);
    EXPECT_EQ(ts, 0);

    // The same for a wrapping pop that found its value before the end of the buffer.
    ASSERT_TRUE(queue.Push(Bytes(2, 0).data(), 2, 1));  // positions 4..5
    ASSERT_TRUE(queue.Push(Bytes(4, 0).data(), 4, 2));  // positions 6, 7, 0, 1
    ASSERT_TRUE(queue.Push(Bytes(1, 0).data(), 1, 3));  // position 2
    ASSERT_EQ(queue.PopFront(nullptr, 7, &ts), 7);
    EXPECT_EQ(ts, 1);
    EXPECT_EQ(queue.MarkCount(), 0u);
}

}  // namespace
