/*
 * Manages an address range as a doubly linked list of blocks in address order. An allocation finds
 * a free block, cuts the unused parts off as new free blocks and marks the rest taken; a release
 * clears the mark and merges free neighbours. InitRange must come first, since without it the list
 * is empty and requests fail. Saving writes the list followed by the range and grain, and loading
 * builds a separate list, checks it and only then swaps it in. No lock is taken here, so calls on
 * one allocator must not overlap.
 */
#include "Core/Util/BlockAllocator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Core/HLE/CompatReport.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Log lines carry this source and these line numbers wherever the file is built; people grep
// logs for them.
constexpr const char *kLogSource = "Util\\BlockAllocator";
constexpr int kBogusSizeLine = 61;
constexpr int kAllocFailedLine = 139;
constexpr int kAllocAtBogusSizeLine = 153;
constexpr int kAllocAtUnalignedLine = 161;
constexpr int kAllocAtTakenLine = 179;
constexpr int kAllocAtShortLine = 187;
constexpr int kAllocAtNotFoundLine = 214;
constexpr int kAllocAtFailedLine = 220;
constexpr int kMergingLine = 226;
constexpr int kMergePrevLine = 231;
constexpr int kMergeNextLine = 251;
constexpr int kInvalidFreeLine = 275;
constexpr int kInvalidFreeExactLine = 291;
constexpr int kBogusStartLine = 329;
constexpr int kBogusRangeLine = 333;
constexpr int kListLine = 391;
constexpr int kListBlockLine = 395;
constexpr int kListEndLine = 397;
constexpr int kLargestFreeLine = 413;
constexpr int kTotalFreeLine = 429;

constexpr const char *kUntitled = "(untitled)";
constexpr uint32_t kHighestBlockStart = 0xC0000000;

#define BA_LOG(sev, line, ...) \
    WriteLog(LogSeverity::sev, LogCategoryId::Hle, kLogSource, line, __VA_ARGS__)

// Every start and size is a multiple of the grain, so an alignment must be one too; the
// smallest such alignment that still honours the requested one is their common multiple.
// The grain is a power of two, so doubling until the grain divides it gives exactly that.
uint64_t AlignmentOnGrain(uint64_t alignGrain, uint32_t grain) {
    // With grain 0x100, a request of 0x180 leaves a remainder of 0x80 and doubles once to 0x300,
    // which is a multiple of both.
    while (alignGrain % grain != 0)
        alignGrain *= 2;
    return alignGrain;
}

bool IsPowerOfTwo(uint32_t value) {
    // Zero needs its own test because 0 & (0 - 1) is 0 too. For 0x180 the mask gives 0x180 & 0x17F
    // = 0x100, so it is refused.
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

BlockAllocator KernelPartitionAllocator(0x100);
BlockAllocator UserPartitionAllocator(0x100);

BlockAllocator::Block::Block(uint32_t start_, uint32_t size_, bool taken_, Block *prev_, Block *next_)
    : start(start_), size(size_), taken(taken_), prev(prev_), next(next_) {
    AssignTag(kUntitled);
}

void BlockAllocator::Block::AssignTag(const char *text) {
    if (!text)
        text = "---";
    // Leaves room for the terminator, so the tag can be printed as a C string even when the text
    // was cut.
    size_t length = strnlen(text, kTagSize - 1);
    memcpy(tag, text, length);
    // Clears the whole rest and not just one byte, because SerializeState writes all kTagSize
    // bytes and stale characters would end up in the state.
    memset(tag + length, 0, kTagSize - length);
}

// The links are not stored: ReadList rebuilds them from the order of the blocks. The order of the
// fields here is the stored format, for loading as well as saving.
void BlockAllocator::Block::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("Block", 1);
    if (section.Version() <= 0)
        return;
    p.Transfer(&start, sizeof(start));
    p.Transfer(&size, sizeof(size));
    // A byte that is not 0 or 1 is no valid bool: go through a plain byte.
    uint8_t takenByte = taken ? 1 : 0;
    p.Transfer(&takenByte, sizeof(takenByte));
    taken = takenByte != 0;
    p.Transfer(tag, sizeof(tag));
    // A loaded tag may come without a terminator, and PrintBlockList prints it as a string.
    tag[kTagSize - 1] = '\0';
}

BlockAllocator::BlockAllocator(uint32_t grain) : grain_(grain) {}

BlockAllocator::~BlockAllocator() {
    ReleaseAllBlocks();
}

// Every address handed out earlier becomes meaningless to the allocator. The grain stays as it is,
// so start and size should be multiples of it.
void BlockAllocator::InitRange(uint32_t start, uint32_t size) {
    ReleaseAllBlocks();
    rangeStart_ = start;
    rangeSize_ = size;
    bottom_ = new Block(start, size, false, nullptr, nullptr);
    top_ = bottom_;
}

// Leaves no block at all, not a free range: until the next InitRange or a successful load,
// searches find nothing. The range fields keep their old values.
void BlockAllocator::ReleaseAllBlocks() {
    while (bottom_) {
        Block *next = bottom_->next;
        delete bottom_;
        bottom_ = next;
    }
    top_ = nullptr;
}

uint32_t BlockAllocator::Allocate(uint32_t &size, bool fromTop, const char *tag) {
    return AllocateWithAlignment(size, grain_, grain_, fromTop, tag);
}

// First fit from the chosen end. Each candidate is tested with the padding that its own position
// needs, so a block large enough for the size alone may still be passed over.
uint32_t BlockAllocator::AllocateWithAlignment(uint32_t &size, uint32_t sizeGrain, uint32_t alignGrain,
                                               bool fromTop, const char *tag) {
    // Refused before rounding, so size is returned unchanged here. After a failed search it
    // already holds the rounded value.
    if (size == 0 || size > rangeSize_) {
        BA_LOG(Error, kBogusSizeLine, "Clearly bogus size: %08x - failing allocation", size);
        return kInvalidAddress;
    }

    sizeGrain = std::max(sizeGrain, grain_);
    alignGrain = std::max(alignGrain, grain_);
    // With a grain of 0x100, 0x123 becomes 0x222 & ~0xFF = 0x200. The mask works only for powers
    // of two.
    size = (size + sizeGrain - 1) & ~(sizeGrain - 1);
    // Pads and sums are kept in 64 bits: a large alignment must not wrap a fit test.
    const uint64_t align = AlignmentOnGrain(alignGrain, grain_);
    const uint64_t want = size;

    Block *chosen = nullptr;
    if (!fromTop) {
        for (Block *b = bottom_; b; b = b->next) {
            // Bytes from the block's start up to the next aligned address. With align 0x1000 and a
            // start of 0x08800300 the pad is 0xD00; an aligned start gives 0 through the outer
            // remainder.
            const uint64_t pad = (align - b->start % align) % align;
            if (b->taken || b->size < want + pad)
                continue;
            // The tail goes first, while b->size still includes the pad. For a 0x2000 block, want
            // 0x200 and pad 0xD00, the tail takes 0x1100, then the head takes 0xD00, and b is left
            // with 0x200 at 0x08801000.
            if (b->size > want + pad)
                SplitOffTail(b, static_cast<uint32_t>(b->size - want - pad));
            if (pad >= grain_)
                SplitOffHead(b, static_cast<uint32_t>(pad));
            chosen = b;
            break;
        }
    } else {
        for (Block *b = top_; b; b = b->prev) {
            // This test must precede the pad, whose subtraction would wrap for a block smaller
            // than want.
            if (b->taken || b->size < want)
                continue;
            // From the highest start that leaves room for size down to an aligned one.
            const uint64_t pad = (uint64_t(b->start) + b->size - want) % align;
            if (b->size < want + pad)
                continue;
            // Mirror image of the search from below. A 0x2000 block at 0x08800300 with want 0x200
            // and align 0x1000 has its highest start at 0x08802100, so pad is 0x100. The head
            // takes 0x1D00, the tail the 0x100 above, and b begins at 0x08802000.
            if (b->size > want + pad)
                SplitOffHead(b, static_cast<uint32_t>(b->size - want - pad));
            if (pad >= grain_)
                SplitOffTail(b, static_cast<uint32_t>(pad));
            chosen = b;
            break;
        }
    }

    if (!chosen) {
        PrintBlockList();
        BA_LOG(Error, kAllocFailedLine,
               "Block Allocator (%08x-%08x) failed to allocate %i (%08x) bytes of contiguous memory",
               rangeStart_, rangeStart_ + rangeSize_, size, size);
        return kInvalidAddress;
    }
    // Marked only after the cuts, which leave b covering exactly the rounded size. The pieces cut
    // off are free and border on b, so they need no merging.
    chosen->taken = true;
    chosen->AssignTag(tag);
    return chosen->start;
}

// Unlike the searching allocations, this one never moves the request: the aligned range must lie
// inside a single free block, or the call fails and the list stays unchanged.
uint32_t BlockAllocator::AllocAt(uint32_t position, uint32_t size, const char *tag) {
    ValidateBlocks();
    if (size > rangeSize_) {
        BA_LOG(Error, kAllocAtBogusSizeLine, "Clearly bogus size: %08x - failing allocation", size);
        return kInvalidAddress;
    }

    uint32_t alignedPosition = position;
    uint64_t wanted = size;
    // The bytes between the aligned start and position are added to the request, so its end stays
    // covered. With grain 0x100, position 0x08800010 and size 0x100, wanted is 0x110 and the block
    // becomes 0x200 bytes at 0x08800000.
    if (position % grain_ != 0) {
        BA_LOG(Debug, kAllocAtUnalignedLine, "Position %08x does not align to grain.", position);
        alignedPosition = position & ~(grain_ - 1);
        wanted += position - alignedPosition;
    }
    uint64_t alignedSize = (wanted + grain_ - 1) & ~uint64_t(grain_ - 1);
    // An empty block would hide at its position: a later release there would free whatever
    // block follows it. Take one grain instead.
    if (alignedSize == 0)
        alignedSize = grain_;
    // Used only in log messages; the block itself gets alignedSize.
    const uint32_t reported = static_cast<uint32_t>(alignedSize + position - alignedPosition);

    Block *b = FindBlockContaining(alignedPosition);
    if (!b) {
        BA_LOG(Error, kAllocAtNotFoundLine, "Block allocator AllocAt failed :( %08x, %i", position, reported);
        PrintBlockList();
        BA_LOG(Error, kAllocAtFailedLine,
               "Block Allocator (%08x-%08x) failed to allocate %i (%08x) bytes of contiguous memory",
               rangeStart_, rangeStart_ + rangeSize_, static_cast<uint32_t>(alignedSize),
               static_cast<uint32_t>(alignedSize));
        return kInvalidAddress;
    }
    if (b->taken) {
        BA_LOG(Error, kAllocAtTakenLine, "Block allocator AllocAt failed, block taken! %08x, %i", position, reported);
        return kInvalidAddress;
    }
    // Looking at this one block is enough when free neighbours are merged, because what follows a
    // free block is then taken or the end of the range.
    if (uint64_t(b->start) + b->size < uint64_t(alignedPosition) + alignedSize) {
        BA_LOG(Error, kAllocAtShortLine, "Block allocator AllocAt failed, not enough contiguous space %08x, %i",
               position, reported);
        return kInvalidAddress;
    }

    // After the head is cut, b starts at alignedPosition, so whatever exceeds alignedSize lies at
    // its end.
    if (b->start < alignedPosition)
        SplitOffHead(b, alignedPosition - b->start);
    if (b->size > alignedSize)
        SplitOffTail(b, static_cast<uint32_t>(b->size - alignedSize));
    b->taken = true;
    b->AssignTag(tag);
    ValidateBlocks();
    // The block may start below this address. Release accepts it all the same, but ReleaseExact
    // needs the block's real start, which BlockStartAt gives.
    return position;
}

// Frees the whole block around the address, not just the part from the address on. Releasing it a
// second time finds a free block and fails.
bool BlockAllocator::Release(uint32_t address) {
    Block *b = FindBlockContaining(address);
    if (!b || !b->taken) {
        BA_LOG(Error, kInvalidFreeLine, "BlockAllocator : invalid free %08x", address);
        return false;
    }
    // Must be cleared before merging, so that the block being merged is itself free. CoalesceFree
    // may delete b, so it must not be used afterwards.
    b->taken = false;
    CoalesceFree(b);
    return true;
}

// As Release, but an address inside the block is refused, which catches a caller that holds
// something other than the block's start.
bool BlockAllocator::ReleaseExact(uint32_t address) {
    Block *b = FindBlockContaining(address);
    if (!b || !b->taken || b->start != address) {
        BA_LOG(Error, kInvalidFreeExactLine, "BlockAllocator : invalid free %08x", address);
        return false;
    }
    b->taken = false;
    CoalesceFree(b);
    return true;
}

uint32_t BlockAllocator::BlockStartAt(uint32_t address) const {
    const Block *b = FindBlockContaining(address);
    return b ? b->start : kInvalidAddress;
}

// Failure gives kInvalidAddress here too, not 0, so callers must test for it before using the
// result as a size.
uint32_t BlockAllocator::BlockSizeAt(uint32_t address) const {
    const Block *b = FindBlockContaining(address);
    return b ? b->size : kInvalidAddress;
}

// An upper bound for one request, since alignment padding can make even this size fail. Gives 0
// when nothing is free.
uint32_t BlockAllocator::GetLargestFreeBlockSize() const {
    uint32_t largest = 0;
    for (const Block *b = bottom_; b; b = b->next) {
        if (!b->taken)
            largest = std::max(largest, b->size);
    }
    // Block sizes are multiples of the grain, so a remainder means that the list is damaged. It is
    // reported and the value is returned unchanged.
    if (largest % grain_ != 0) {
        BA_LOG(Warning, kLargestFreeLine, "GetLargestFreeBlockSize: free size %08x does not align to grain %08x.",
               largest, grain_);
        CompatReport::SendMessage("GetLargestFreeBlockSize: free size %08x does not align to grain %08x.",
                                  largest, grain_);
    }
    return largest;
}

// The sum may be spread over many blocks, so one request of this size can fail although the total
// is free.
uint32_t BlockAllocator::GetTotalFreeBytes() const {
    uint32_t total = 0;
    for (const Block *b = bottom_; b; b = b->next) {
        if (!b->taken)
            total += b->size;
    }
    if (total % grain_ != 0) {
        BA_LOG(Warning, kTotalFreeLine, "GetTotalFreeBytes: free size %08x does not align to grain %08x.", total,
               grain_);
        CompatReport::SendMessage("GetTotalFreeBytes: free size %08x does not align to grain %08x.", total, grain_);
    }
    return total;
}

void BlockAllocator::PrintBlockList() const {
    BA_LOG(Info, kListLine, "-----------");
    for (const Block *b = bottom_; b; b = b->next) {
        BA_LOG(Info, kListBlockLine, "Block: %08x - %08x size %08x taken=%i tag=%s", b->start, b->start + b->size,
               b->size, b->taken ? 1 : 0, b->tag);
    }
    BA_LOG(Info, kListEndLine, "-----------");
}

// Reports only: it repairs nothing and stops nothing, so AllocAt continues after a bad block. The
// end is computed in 64 bits so that a block reaching past the address space cannot wrap and pass.
void BlockAllocator::ValidateBlocks() const {
    const uint64_t rangeEnd = uint64_t(rangeStart_) + rangeSize_;
    for (const Block *b = bottom_; b; b = b->next) {
        if (b->start > kHighestBlockStart) {
            BA_LOG(Error, kBogusStartLine, "Bogus block in allocator");
            CompatReport::SendMessage("Bogus block in allocator");
        }
        if (b->start < rangeStart_ || uint64_t(b->start) + b->size > rangeEnd) {
            BA_LOG(Error, kBogusRangeLine, "Bogus block in allocator");
            CompatReport::SendMessage("Bogus block in allocator");
        }
    }
}

// Needs n below the block's size, or an empty block remains. The block keeps its start and its
// taken mark, and top_ moves when the block was the last.
BlockAllocator::Block *BlockAllocator::SplitOffTail(Block *block, uint32_t n) {
    Block *tail = new Block(block->start + block->size - n, n, false, block, block->next);
    if (block->next)
        block->next->prev = tail;
    else
        top_ = tail;
    block->next = tail;
    block->size -= n;
    return tail;
}

// Here the given block keeps its end and its start moves up by n, so pointers to it now mean the
// upper part. The new head uses the old start and must be built before that changes.
BlockAllocator::Block *BlockAllocator::SplitOffHead(Block *block, uint32_t n) {
    Block *head = new Block(block->start, n, false, block->prev, block);
    if (block->prev)
        block->prev->next = head;
    else
        bottom_ = head;
    block->prev = head;
    block->start += n;
    block->size -= n;
    return head;
}

// Merging downwards deletes the block passed in and goes on with its lower neighbour, so the
// caller's pointer may dangle on return. Both directions keep the lower block, whose start and tag
// describe the result.
void BlockAllocator::CoalesceFree(Block *block) {
    BA_LOG(Debug, kMergingLine, "Merging Blocks");
    // Loops rather than a single test, so that a run of several free blocks also ends up as one.
    while (block->prev && !block->prev->taken) {
        BA_LOG(Debug, kMergePrevLine, "Block Alloc found adjacent free blocks - merging");
        Block *prev = block->prev;
        prev->size += block->size;
        prev->next = block->next;
        if (block->next)
            block->next->prev = prev;
        else
            top_ = prev;
        // Its size and links have been passed on by now; deleting it earlier would lose them.
        delete block;
        block = prev;
    }
    while (block->next && !block->next->taken) {
        BA_LOG(Debug, kMergeNextLine, "Block Alloc found adjacent free blocks - merging");
        Block *next = block->next;
        block->size += next->size;
        block->next = next->next;
        if (next->next)
            next->next->prev = block;
        else
            top_ = block;
        delete next;
    }
}

// A linear walk from the bottom, null when the address lies outside the blocks.
BlockAllocator::Block *BlockAllocator::FindBlockContaining(uint32_t address) const {
    for (Block *b = bottom_; b; b = b->next) {
        // Compares the offset with the size instead of computing start + size, which could wrap at
        // the top of the address space. An empty block never matches.
        if (b->start <= address && address - b->start < b->size)
            return b;
    }
    return nullptr;
}

// A list read from a state, owned here until it is taken.
struct BlockAllocator::LoadedList {
    // Frees the blocks on every early return of a load. After a successful load first is null and
    // nothing is freed.
    ~LoadedList() {
        while (first) {
            Block *next = first->next;
            delete first;
            first = next;
        }
    }
    Block *first = nullptr;
    Block *last = nullptr;
    uint32_t rangeStart = 0;
    uint32_t rangeSize = 0;
    uint32_t grain = 0;
};

// Loading and saving take separate paths but must transfer the same fields in the same order:
// count, blocks, range start, range size, grain.
void BlockAllocator::SerializeState(StateStream &p) {
    if (p.Mode() == StateStreamMode::Load) {
        // The live list is replaced only by a whole stored list whose section closed well.
        LoadedList loaded;
        bool wellFormed;
        {
            StateSection section = p.BeginSection("BlockAllocator", 1);
            // Without a usable section the current list stays, and no error is raised here.
            if (section.Version() <= 0)
                return;
            wellFormed = ReadList(p, loaded);
        }
        if (!wellFormed) {
            p.RaiseError(2);
            return;
        }
        // Checked after the section's scope has ended, so an error raised while closing it also
        // keeps the old list.
        if (p.ErrorLevel() >= 2)
            return;
        ReleaseAllBlocks();
        // Ownership moves here: the exchange leaves null in loaded, so its destructor does not
        // delete the blocks now in use.
        bottom_ = std::exchange(loaded.first, nullptr);
        top_ = std::exchange(loaded.last, nullptr);
        rangeStart_ = loaded.rangeStart;
        rangeSize_ = loaded.rangeSize;
        grain_ = loaded.grain;
        return;
    }

    StateSection section = p.BeginSection("BlockAllocator", 1);
    if (section.Version() <= 0)
        return;
    // The count goes ahead of the blocks because ReadList must know how many follow.
    uint32_t count = 0;
    for (const Block *b = bottom_; b; b = b->next)
        ++count;
    p.Transfer(&count, sizeof(count));
    for (Block *b = bottom_; b; b = b->next)
        b->SerializeState(p);
    p.Transfer(&rangeStart_, sizeof(rangeStart_));
    p.Transfer(&rangeSize_, sizeof(rangeSize_));
    p.Transfer(&grain_, sizeof(grain_));
}

// False when the stored list does not tile the stored range on the stored grain.
bool BlockAllocator::ReadList(StateStream &p, LoadedList &list) {
    uint32_t count = 0;
    p.Transfer(&count, sizeof(count));
    // A range is covered by at least one block, so an empty list cannot describe one.
    if (count == 0)
        return false;

    // A failed read turns the stream into one that only counts, so stopping there keeps the
    // blocks built within what the bytes left can hold, whatever the count claims.
    for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
        Block *b = new Block(0, 0, false, list.last, nullptr);
        if (list.last)
            list.last->next = b;
        else
            list.first = b;
        list.last = b;
        b->SerializeState(p);
    }
    p.Transfer(&list.rangeStart, sizeof(list.rangeStart));
    p.Transfer(&list.rangeSize, sizeof(list.rangeSize));
    p.Transfer(&list.grain, sizeof(list.grain));
    if (p.ErrorLevel() >= 2)
        return true;  // the stream has failed already

    const uint32_t grain = list.grain;
    // The masks that round sizes rely on a power of two, and a zero grain would divide by zero in
    // the remainder tests.
    if (!IsPowerOfTwo(grain) || list.rangeStart % grain != 0)
        return false;
    // In 64 bits, so that sizes that wrap around the address space do not add up.
    uint64_t expected = list.rangeStart;
    // Each block must begin where the one before it ended. For a range of 0x1000 at 0x08800000
    // with blocks of 0x400 and 0xC00, expected goes to 0x08800400 and then to 0x08801000, the
    // range's end. A gap, an overlap or a wrong order fails at the first block that is out of
    // place.
    for (const Block *b = list.first; b; b = b->next) {
        if (b->start != expected || b->size % grain != 0)
            return false;
        expected += b->size;
    }
    return expected == uint64_t(list.rangeStart) + list.rangeSize;
}
