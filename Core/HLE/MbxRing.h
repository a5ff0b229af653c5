#pragma once

// The ring of a message box. Messages live in guest memory: word 0 links to the next message (the
// last back to the first), byte 4 is the priority. The guest may rewrite the links at any time, so
// every walk is bounded by the message count and fails instead of following a broken ring.
//
// Memory gives: bool Valid(address, size), uint32_t Read32(address), uint8_t Read8(address),
// void Write32(address, value).

#include <algorithm>
#include <cstdint>

struct MbxRing {
    uint32_t first = 0;
    int32_t count = 0;
};

constexpr uint32_t kMbxErrorIllegalAddress = 0x800200D3;
constexpr uint32_t kMbxErrorMessageInRing = 0x800201C9;
// The link word and the priority byte.
constexpr uint32_t kMbxMessageHeader = 5;

// Takes the first message: 0 and taken set, or an error with the ring unchanged.
template <typename Memory>
uint32_t MbxRingTake(MbxRing &ring, Memory &memory, uint32_t &taken) {
    const uint32_t first = ring.first;
    // The last message is the one that links back to the first, within count steps.
    uint32_t last = first;
    bool closed = false;
    for (int32_t steps = 0; steps < std::max<int32_t>(ring.count, 1); ++steps) {
        if (!memory.Valid(last, 4))
            return kMbxErrorIllegalAddress;
        const uint32_t link = memory.Read32(last);
        if (!memory.Valid(link, 4))
            return kMbxErrorIllegalAddress;
        if (link == first) {
            closed = true;
            break;
        }
        last = link;
    }
    if (!closed)
        return kMbxErrorMessageInRing;
    if (last != first) {
        const uint32_t second = memory.Read32(first);
        memory.Write32(last, second);
        ring.first = second;
    } else {
        if (ring.count >= 2)
            return kMbxErrorMessageInRing;
        ring.first = 0;
    }
    taken = first;
    ring.count--;
    return 0;
}

// Links the message in, at the end or (byPriority) before the first message of a greater
// priority byte: 0, or an error with nothing changed.
template <typename Memory>
uint32_t MbxRingAdd(MbxRing &ring, Memory &memory, uint32_t message, bool byPriority) {
    if (!memory.Valid(message, kMbxMessageHeader))
        return kMbxErrorIllegalAddress;
    if (ring.count <= 0) {
        memory.Write32(message, message);
        ring.first = message;
        ring.count = 1;
        return 0;
    }
    uint32_t last = ring.first;
    for (int32_t i = 0; i < ring.count; ++i) {
        if (i > 0)
            last = memory.Read32(last);
        if (last == message)
            return kMbxErrorMessageInRing;
        if (!memory.Valid(last, kMbxMessageHeader))
            return kMbxErrorIllegalAddress;
    }
    if (byPriority) {
        const uint8_t priority = memory.Read8(message + 4);
        uint32_t prev = last;
        uint32_t cursor = memory.Read32(last);
        for (int32_t i = 0; i < ring.count && memory.Valid(cursor, kMbxMessageHeader); ++i) {
            if (memory.Read8(cursor + 4) > priority) {
                memory.Write32(message, cursor);
                memory.Write32(prev, message);
                if (cursor == ring.first)
                    ring.first = message;
                ring.count++;
                return 0;
            }
            prev = cursor;
            cursor = memory.Read32(cursor);
        }
    }
    memory.Write32(last, message);
    memory.Write32(message, ring.first);
    ring.count++;
    return 0;
}
