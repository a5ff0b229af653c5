#pragma once

// A fixed-capacity circular byte queue that remembers an MPEG timestamp for chosen write positions,
// so that whoever later pops the bytes written there receives the timestamp. Used by the media
// engine (stream bytes for FFmpeg), the demultiplexer (extracted audio) and SAS ATRAC voices.
//
// The queue keeps a byte count of its own, so a push that fills the last free byte leaves a full
// queue (capacity bytes held), never one that reads as empty.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class ByteRingQueue {
public:
    // A negative capacity counts as 0.
    explicit ByteRingQueue(int capacity);

    // False (nothing stored) when count < 0 or count exceeds the free space. A non-zero
    // timestamp marks the current write position.
    bool Push(const uint8_t *bytes, int count, int64_t timestamp = 0);
    // Copies up to count bytes from the front without removing them; returns the bytes copied.
    int PeekFront(uint8_t *destination, int count) const;
    // Removes up to count bytes from the front, copying them when destination is given; when
    // timestampOut is given it receives the first mark among the removed bytes (0 when none).
    // The marks of the removed bytes are erased either way, so none outlives its bytes.
    int PopFront(uint8_t *destination, int count, int64_t *timestampOut = nullptr);

    // Marks the current write position with the timestamp (replacing a mark there).
    void MarkTimestamp(int64_t timestamp);
    // The first mark among the next count bytes from the front (0 when none); all of those
    // marks are erased. Nothing else moves.
    int64_t TakeTimestamp(int count);

    int Capacity() const { return capacity_; }
    int Held() const { return held_; }
    int FreeSpace() const { return capacity_ - held_; }
    // Read and write positions, 0 <= position <= capacity.
    int StartPosition() const { return start_; }
    int EndPosition() const { return end_; }
    size_t MarkCount() const { return timestamps_.size(); }

private:
    std::vector<uint8_t> buffer_;
    int start_ = 0;
    int end_ = 0;
    int capacity_ = 0;
    int held_ = 0;
    std::map<uint32_t, int64_t> timestamps_;
};
