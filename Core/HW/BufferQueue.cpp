/*
 * Moves bytes in and out of a fixed buffer in at most two copies, split where the data wraps.
 * Pushing advances end_ and popping advances start_, while held_ tells a full queue from an empty
 * one when the two positions coincide. Timestamps are keyed by buffer position, so a pop collects
 * them over the same range it removes.
 */
#include "Core/HW/BufferQueue.h"

#include <algorithm>
#include <cstring>

ByteRingQueue::ByteRingQueue(int capacity) : capacity_(std::max(capacity, 0)) {
    buffer_.resize(capacity_);
}

bool ByteRingQueue::Push(const uint8_t *bytes, int count, int64_t timestamp) {
    if (count < 0 || count > FreeSpace())
        return false;
    // A write position at the very end continues at the start.
    if (end_ == capacity_)
        end_ = 0;
    // Runs after the wrap and before end_ moves, so the key is the position of this push's first
    // byte.
    if (timestamp != 0)
        MarkTimestamp(timestamp);
    int first = std::min(count, capacity_ - end_);
    if (first > 0)
        memcpy(&buffer_[end_], bytes, first);
    if (count > first)
        memcpy(&buffer_[0], bytes + first, count - first);
    end_ += count;
    // With capacity 8, end_ 6 and count 4, two bytes go to 6 and 7, two to 0 and 1, and end_
    // becomes 2. A sum of exactly 8 stays until the next push.
    if (end_ > capacity_)
        end_ -= capacity_;
    held_ += count;
    return true;
}

int ByteRingQueue::PeekFront(uint8_t *destination, int count) const {
    if (count <= 0)
        return 0;
    count = std::min(count, held_);
    int from = start_ == capacity_ ? 0 : start_;
    int first = std::min(count, capacity_ - from);
    if (first > 0)
        memcpy(destination, &buffer_[from], first);
    if (count > first)
        memcpy(destination + first, &buffer_[0], count - first);
    return count;
}

int ByteRingQueue::PopFront(uint8_t *destination, int count, int64_t *timestampOut) {
    if (count <= 0)
        return 0;
    // Clamped first because TakeTimestamp doesn't limit count to held_, and both it and PeekFront
    // need start_ unmoved.
    count = std::min(count, held_);
    int64_t timestamp = TakeTimestamp(count);
    if (timestampOut)
        *timestampOut = timestamp;
    if (destination)
        PeekFront(destination, count);
    start_ += count;
    if (start_ > capacity_)
        start_ -= capacity_;
    held_ -= count;
    return count;
}

void ByteRingQueue::MarkTimestamp(int64_t timestamp) {
    timestamps_[(uint32_t)end_] = timestamp;
}

int64_t ByteRingQueue::TakeTimestamp(int count) {
    if (count <= 0)
        return 0;
    // The range excludes to, so a mark on the first byte left behind survives.
    auto take = [this](uint32_t from, uint32_t to) -> int64_t {
        auto first = timestamps_.lower_bound(from);
        auto last = timestamps_.lower_bound(to);
        int64_t value = first != last ? first->second : 0;
        timestamps_.erase(first, last);
        return value;
    };
    uint32_t from = (uint32_t)start_;
    uint32_t to = from + (uint32_t)count;
    int64_t value = take(from, to);
    // The bytes wrap past the end; their marks there are erased even when an earlier one was found.
    if (to > (uint32_t)capacity_) {
        // With capacity 8, start_ 6 and count 4, the first range is 6 to 10 and this one 0 to 2.
        int64_t wrapped = take(0, to - (uint32_t)capacity_);
        if (value == 0)
            value = wrapped;
    }
    return value;
}
