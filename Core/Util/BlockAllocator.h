#pragma once

#include <cstdint>

class StateStream;

// Hands out ranges of guest address space. It never touches guest memory: it keeps a list
// of blocks that tiles one range exactly, each block taken or free, every start and size a
// multiple of the grain, and no two free blocks next to each other.
class BlockAllocator {
public:
    static constexpr uint32_t kInvalidAddress = 0xFFFFFFFF;
    static constexpr int kTagSize = 32;

    struct Block {
        Block(uint32_t start, uint32_t size, bool taken, Block *prev, Block *next);

        // At most kTagSize - 1 characters are kept; null becomes "---".
        void AssignTag(const char *text);
        void SerializeState(StateStream &p);

        uint32_t start;
        uint32_t size;
        bool taken;
        char tag[kTagSize];
        Block *prev;
        Block *next;
    };

    // grain must be a power of two.
    explicit BlockAllocator(uint32_t grain = 16);
    ~BlockAllocator();
    BlockAllocator(const BlockAllocator &) = delete;
    BlockAllocator &operator=(const BlockAllocator &) = delete;

    // Discards every block, then one free block covers the range.
    void InitRange(uint32_t start, uint32_t size);
    void ReleaseAllBlocks();

    // size is rounded up to the grain and written back. Returns the start or kInvalidAddress.
    uint32_t Allocate(uint32_t &size, bool fromTop = false, const char *tag = nullptr);
    // sizeGrain must be a power of two; alignGrain may be any value. Both are raised to the
    // allocator's grain when smaller.
    uint32_t AllocateWithAlignment(uint32_t &size, uint32_t sizeGrain, uint32_t alignGrain,
                                   bool fromTop = false, const char *tag = nullptr);
    // Takes the grain-aligned range around [position, position + size). Returns position as
    // given, or kInvalidAddress.
    uint32_t AllocAt(uint32_t position, uint32_t size, const char *tag = nullptr);

    // address may lie anywhere inside a taken block.
    bool Release(uint32_t address);
    // address must be a taken block's start.
    bool ReleaseExact(uint32_t address);

    // Of the block (taken or free) that contains address, or kInvalidAddress.
    uint32_t BlockStartAt(uint32_t address) const;
    uint32_t BlockSizeAt(uint32_t address) const;

    uint32_t GetLargestFreeBlockSize() const;
    uint32_t GetTotalFreeBytes() const;

    void PrintBlockList() const;
    // Requires a range (it always saves at least one block). A Load that does not describe a
    // well-formed list fails the stream and keeps the current list.
    void SerializeState(StateStream &p);

    // The list from the lowest address up, for listings.
    const Block *GetBottom() const { return bottom_; }
    uint32_t GetRangeStart() const { return rangeStart_; }
    uint32_t GetRangeSize() const { return rangeSize_; }
    uint32_t GetGrain() const { return grain_; }

private:
    void ValidateBlocks() const;
    // Cut n bytes off the block's end / start as a new free block beside it.
    Block *SplitOffTail(Block *block, uint32_t n);
    Block *SplitOffHead(Block *block, uint32_t n);
    void CoalesceFree(Block *block);
    Block *FindBlockContaining(uint32_t address) const;
    struct LoadedList;
    static bool ReadList(StateStream &p, LoadedList &list);

    Block *bottom_ = nullptr;
    Block *top_ = nullptr;
    uint32_t rangeStart_ = 0;
    uint32_t rangeSize_ = 0;
    uint32_t grain_;
};

// The kernel's two partitions (grain 0x100). The kernel's memory start-up gives them their
// ranges; the user range ends where guest RAM ends.
constexpr uint32_t kKernelPartitionStart = 0x08000000;
constexpr uint32_t kKernelPartitionSize = 0x400000;
constexpr uint32_t kUserPartitionStart = 0x08800000;
// Bytes of guest RAM below the user partition.
constexpr uint32_t kUserPartitionOffset = 0x800000;
constexpr uint32_t kUserSystemLibSize = 0x4000;

extern BlockAllocator KernelPartitionAllocator;
extern BlockAllocator UserPartitionAllocator;
