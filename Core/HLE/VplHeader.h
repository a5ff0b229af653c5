#pragma once

#include <cstdint>

// The bookkeeping a variable-size pool keeps at its start in guest memory. Guest code can damage
// it: every word is read and written only inside the pool, and every walk is bounded by the
// pool's size, so damage ends an operation with a failure.
class VplHeader {
public:
    // start: the pool start; allocatedSize: its size, a multiple of 8.
    VplHeader(uint32_t start, uint32_t allocatedSize) : start_(start), size_(allocatedSize) {}
    void Init();
    // Guest address of the block's usable part, or 0xFFFFFFFF.
    uint32_t Allocate(uint32_t size);
    bool Free(uint32_t address);
    uint32_t AllocatedUnits() const;
    // Free bytes as the header tells.
    uint32_t FreeBytes() const;

private:
    bool InPool(uint32_t block) const;
    uint32_t Word(uint32_t address) const;
    void SetWord(uint32_t address, uint32_t value);
    void LinkFreeBlock(uint32_t block, uint32_t prev, uint32_t next);
    uint32_t MaxSteps() const { return size_ / 8 + 2; }
    uint32_t EndBlock() const { return start_ + size_ - 8; }
    uint32_t AllocatedMarker() const { return start_ + 8; }

    uint32_t start_;
    uint32_t size_;
};
