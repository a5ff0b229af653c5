/*
 * Exercises BlockAllocator through its public calls and checks the block list, the returned
 * addresses, the sizes written back, the log text and the saved bytes. Rows turns the linked list
 * into plain values and Tiles checks its structure, so a test can act on a small range and compare
 * before with after. Save and Load pass an allocator through StateStream, while Image builds the
 * same bytes by hand, so that the stored layout is pinned without relying on the writer. InitRange
 * or a successful Load has to come before allocations, because an allocator without a range has no
 * blocks. The random test joins these parts: it predicts each result from a model of the taken
 * ranges and at intervals carries on with a reloaded copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

using test_support::Alerts;
using test_support::LogCapture;

namespace {

constexpr uint32_t kInvalid = BlockAllocator::kInvalidAddress;
// The addresses and sizes in the case tables are worked out for this grain, so changing it means
// reworking them. The random test also masks with kGrain - 1, which needs a power of two.
constexpr uint32_t kGrain = 0x100;

// A copy of one block without its links. The tag is an owned string, so rows taken before a call
// stay valid after the allocator changes or deletes blocks, and lists from two allocators can be
// compared directly.
struct BlockRow {
    uint32_t start;
    uint32_t size;
    bool taken;
    std::string tag;
    bool operator==(const BlockRow &) const = default;
};

// Lets gtest print rows when a comparison fails. With a tag of 31 characters the text is at most
// 60 characters long, so it fits the buffer; snprintf would cut anything longer.
std::ostream &operator<<(std::ostream &os, const BlockRow &b) {
    char text[96];
    snprintf(text, sizeof(text), "{%08x +%x %s \"%s\"}", b.start, b.size, b.taken ? "taken" : "free",
             b.tag.c_str());
    return os << text;
}

// Walks the next links up from the bottom block, so the rows come in list order. An allocator
// without blocks gives an empty vector.
std::vector<BlockRow> Rows(const BlockAllocator &a) {
    std::vector<BlockRow> rows;
    for (const BlockAllocator::Block *b = a.GetBottom(); b; b = b->next)
        rows.push_back({b->start, b->size, b->taken, b->tag});
    return rows;
}

// The list tiles the range on the grain, its links agree, every tag is terminated, and no
// two free blocks touch.
::testing::AssertionResult Tiles(const BlockAllocator &a) {
    const uint32_t grain = a.GetGrain();
    // Held in 64 bits so that a range reaching the top of the address space, or sizes that add up
    // past it, cannot wrap round to a matching end.
    uint64_t expected = a.GetRangeStart();
    const BlockAllocator::Block *prev = nullptr;
    // The increment stores b in prev before b moves on, so prev is null for the bottom block and
    // its prev link must be null too.
    for (const BlockAllocator::Block *b = a.GetBottom(); b; prev = b, b = b->next) {
        if (b->prev != prev)
            return ::testing::AssertionFailure() << "broken prev link at " << std::hex << b->start;
        if (b->start != expected)
            return ::testing::AssertionFailure() << "block at " << std::hex << b->start << ", expected " << expected;
        if (b->start % grain || b->size % grain || b->size == 0)
            return ::testing::AssertionFailure() << "block off the grain at " << std::hex << b->start;
        // Two free blocks side by side mean a merge was missed: a request could then fail although
        // the bytes it needs are contiguous.
        if (prev && !prev->taken && !b->taken)
            return ::testing::AssertionFailure() << "adjacent free blocks at " << std::hex << b->start;
        // The search is limited to the array, so a tag without a terminator is reported here
        // instead of being read past its end by a string function.
        if (memchr(b->tag, 0, sizeof(b->tag)) == nullptr)
            return ::testing::AssertionFailure() << "unterminated tag at " << std::hex << b->start;
        expected += b->size;
    }
    // The loop has only shown that each block starts where the last one ended; this check ties the
    // end to the range. With an empty list it holds only for a range of size 0.
    if (expected != uint64_t(a.GetRangeStart()) + a.GetRangeSize())
        return ::testing::AssertionFailure() << "blocks end at " << std::hex << expected;
    return ::testing::AssertionSuccess();
}

// Serializes twice: the first pass only counts, and its position sizes the buffer that the second
// pass fills.
std::vector<uint8_t> Save(BlockAllocator &a) {
    StateStream measure(StateStreamMode::Measure);
    a.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    a.SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    // Both passes must come to the same length; otherwise the buffer would be too short or would
    // end in bytes nobody wrote.
    EXPECT_EQ(save.Position(), bytes.size());
    return bytes;
}

// Returns the stream's error level.
int32_t Load(BlockAllocator &a, std::vector<uint8_t> bytes) {
    // The vector was passed by value, so the stream gets a writable buffer of its own and the
    // caller's image can be loaded again.
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    a.SerializeState(load);
    return load.ErrorLevel();
}

// A state image written byte by byte, independent of the stream's writer.
struct Image {
    std::vector<uint8_t> bytes;
    // Appends the lowest byte first, whatever the host's byte order: 0x08001000 becomes 00 10 00
    // 08.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    }
    // Writes a field of exactly n bytes. Shorter text is filled up with zeros; text of n
    // characters or more is cut and gets no terminator.
    void Raw(const char *text, size_t n) {
        size_t length = strnlen(text, n);
        bytes.insert(bytes.end(), text, text + length);
        bytes.insert(bytes.end(), n - length, 0);
    }
    // Opens a section: "Block" takes 5 of the 16 title bytes and 11 zeros follow, then comes the
    // version.
    void Title(const char *title, uint32_t version) {
        Raw(title, 16);
        U32(version);
    }
    // The order of the writes is the stored order, and the offset constants below depend on it.
    // The taken flag is a single byte, so the fields after it are not aligned to 4.
    void Block(uint32_t start, uint32_t size, uint8_t taken, const char *tag) {
        Title("Block", 1);
        U32(start);
        U32(size);
        bytes.push_back(taken);
        Raw(tag, 32);
        U32(0x42);
    }
};

// Layout of one stored block: title, version, start, size, taken, tag, marker.
constexpr size_t kHeaderSize = 16 + 4;
// 65 bytes in all. The corruption tests step from record to record by this amount.
constexpr size_t kBlockRecordSize = 16 + 4 + 4 + 4 + 1 + 32 + 4;
// The block count sits between the section header and the first record, so the records begin at
// byte 24.
constexpr size_t kFirstBlock = kHeaderSize + 4;
// Offsets from the start of a record: the start follows 16 title and 4 version bytes, and the
// marker follows the 32 tag bytes at 29, which gives 61.
constexpr size_t kBlockStart = 20, kBlockSize = 24, kBlockTaken = 28, kBlockTag = 29, kBlockMarker = 61;

// Three blocks over [0x08000000, 0x08003000) with grain 0x100.
Image ThreeBlockImage() {
    // The sizes 0x1000, 0x1800 and 0x800 add up to the range size 0x3000. The range start, range
    // size and grain come after the blocks, so a reader can only check the blocks against them
    // once it has read all the records.
    Image image;
    image.Title("BlockAllocator", 1);
    image.U32(3);
    image.Block(0x08000000, 0x1000, 1, "stack");
    image.Block(0x08001000, 0x1800, 0, "(untitled)");
    image.Block(0x08002800, 0x800, 1, "module");
    image.U32(0x08000000);
    image.U32(0x3000);
    image.U32(kGrain);
    image.U32(0x42);
    return image;
}

// Overwrites four existing bytes in the same order as Image::U32. It does not grow the vector, so
// at + 3 must lie inside it.
void PutU32(std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(v >> (8 * i));
}

// Byte position of a field within the whole image, with blocks counted from 0: the start of block
// 1 is at 24 + 65 + 20 = 109.
size_t BlockField(int block, size_t field) {
    return kFirstBlock + block * kBlockRecordSize + field;
}

// Position of a value after the records: 0 is the range start, 1 the range size, 2 the grain. It
// holds only for an image of three blocks, where the first value is at byte 219.
size_t RangeField(int index) {
    return kFirstBlock + 3 * kBlockRecordSize + 4 * index;
}

// From the bottom the block begins at the range start; from the top its end touches the range end,
// so 0x1234 rounds up to 0x1300 and lands at 0x083FED00.
TEST(BlockAllocatorTest, AllocateRoundsAndFitsFromEitherEnd) {
    struct Case {
        const char *name;
        uint32_t size;
        bool fromTop;
        uint32_t address;
        uint32_t rounded;
    } cases[] = {
        {"rounded to the grain", 0x1234, false, 0x08000000, 0x1300},
        {"one byte", 1, false, 0x08000000, 0x100},
        {"from the top", 0x1234, true, 0x08400000 - 0x1300, 0x1300},
        {"whole range", 0x400000, false, 0x08000000, 0x400000},
        {"whole range from the top", 0x400000, true, 0x08000000, 0x400000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x400000);
        // Allocate takes the size by reference and writes the rounded value back, so it gets a
        // copy and the case keeps the request.
        uint32_t size = c.size;
        EXPECT_EQ(a.Allocate(size, c.fromTop, "owner"), c.address);
        EXPECT_EQ(size, c.rounded);
        EXPECT_EQ(a.BlockStartAt(c.address), c.address);
        EXPECT_EQ(a.BlockSizeAt(c.address), c.rounded);
        // One allocation at either end leaves the rest in a single piece, so the total and the
        // largest free block must be equal.
        EXPECT_EQ(a.GetTotalFreeBytes(), 0x400000 - c.rounded);
        EXPECT_EQ(a.GetLargestFreeBlockSize(), 0x400000 - c.rounded);
        // Taking the whole range leaves no remainder, and a free block of size 0 must not stay in
        // the list.
        EXPECT_EQ(Rows(a).size(), c.rounded == 0x400000 ? 1u : 2u);
        EXPECT_TRUE(Tiles(a));
    }
}

TEST(BlockAllocatorTest, BogusSizesFailAndLeaveSizeAndList) {
    // Zero, one byte more than the range, and the largest value. Rounding 0xFFFFFFFF up to the
    // grain in 32 bits would wrap to 0, so the size has to be refused rather than rounded first.
    for (uint32_t bad : {0u, 0x400001u, 0xFFFFFFFFu}) {
        LogCapture log(Alerts::Silenced);
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x400000);
        uint32_t size = bad;
        EXPECT_EQ(a.Allocate(size, false, "x"), kInvalid);
        // A refused size comes back as it was passed in, not rounded.
        EXPECT_EQ(size, bad);
        char text[64];
        snprintf(text, sizeof(text), "Clearly bogus size: %08x - failing allocation", bad);
        EXPECT_TRUE(log.Contains(text)) << text;
        // The source position is part of the logged text, so the number 61 is checked as well as
        // the message.
        EXPECT_TRUE(log.Contains("Util\\BlockAllocator:61"));
        EXPECT_EQ(Rows(a), (std::vector<BlockRow>{{0x08000000, 0x400000, false, "(untitled)"}}));
    }
}

TEST(BlockAllocatorTest, ExactFitsUseHolesWithoutSplitting) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08000000, 0x4000);
    // Three fills of 0x1000 leave one free block of 0x1000 at 0x08003000.
    uint32_t sizes[] = {0x1000, 0x1000, 0x1000};
    uint32_t starts[3];
    for (int i = 0; i < 3; ++i)
        starts[i] = a.Allocate(sizes[i], false, "fill");
    // Now there are two free blocks of the same size, 0x08001000 and 0x08003000, so only the
    // direction of the search decides which one is used.
    ASSERT_TRUE(a.Release(starts[1]));
    // Bottom fit takes the hole, the first free block big enough.
    uint32_t size = 0x1000;
    EXPECT_EQ(a.Allocate(size, false, "hole"), 0x08001000u);
    // Top fit takes the tail, the highest free block big enough.
    ASSERT_TRUE(a.Release(0x08001000));
    size = 0x1000;
    EXPECT_EQ(a.Allocate(size, true, "tail"), 0x08003000u);
    // Nothing big enough is left but the hole.
    size = 0x1000;
    EXPECT_EQ(a.Allocate(size, true, "hole"), 0x08001000u);
    EXPECT_EQ(Rows(a), (std::vector<BlockRow>{{0x08000000, 0x1000, true, "fill"},
                                               {0x08001000, 0x1000, true, "hole"},
                                               {0x08002000, 0x1000, true, "fill"},
                                               {0x08003000, 0x1000, true, "tail"}}));
    LogCapture log(Alerts::Silenced);
    // The range is completely taken by now, so even a single grain finds no room. The size itself
    // is valid, which leads to the out-of-space message and not the bogus-size one.
    size = 0x100;
    EXPECT_EQ(a.Allocate(size, false, "none"), kInvalid);
    EXPECT_TRUE(log.Contains("Block Allocator (08000000-08004000) failed to allocate 256 (00000100) bytes of "
                             "contiguous memory"));
    // The failure lists the blocks first.
    EXPECT_TRUE(log.Contains("Block: 08001000 - 08002000 size 00001000 taken=1 tag=hole"));
}

TEST(BlockAllocatorTest, AlignmentCutsPadsAsFreeBlocks) {
    // sizeGrain rounds the size and alignGrain places the start. A value of 0, or one below the
    // allocator's grain, acts as that grain. The rows column is the complete list expected after
    // the one allocation.
    struct Case {
        const char *name;
        uint32_t rangeStart, rangeSize;
        uint32_t size, sizeGrain, alignGrain;
        bool fromTop;
        uint32_t address, rounded;
        std::vector<BlockRow> rows;
    } cases[] = {
        {"bottom fit, pad below becomes free", 0x08000100, 0x10000, 0x800, 0, 0x1000, false, 0x08001000, 0x800,
         {{0x08000100, 0xF00, false, "(untitled)"},
          {0x08001000, 0x800, true, "a"},
          {0x08001800, 0xE900, false, "(untitled)"}}},
        {"top fit, unaligned tail stays free above", 0x08000000, 0x10100, 0x1000, 0, 0x1000, true, 0x0800F000,
         0x1000,
         {{0x08000000, 0xF000, false, "(untitled)"},
          {0x0800F000, 0x1000, true, "a"},
          {0x08010000, 0x100, false, "(untitled)"}}},
        {"size grain rounds the size", 0x08000000, 0x10000, 0x1001, 0x1000, 0, false, 0x08000000, 0x2000,
         {{0x08000000, 0x2000, true, "a"}, {0x08002000, 0xE000, false, "(untitled)"}}},
        {"grains below the allocator's are raised", 0x08000000, 0x10000, 0x10, 0x10, 0x10, true, 0x0800FF00, 0x100,
         {{0x08000000, 0xFF00, false, "(untitled)"}, {0x0800FF00, 0x100, true, "a"}}},
        {"aligned block start needs no pad", 0x08000000, 0x10000, 0x800, 0, 0x4000, false, 0x08000000, 0x800,
         {{0x08000000, 0x800, true, "a"}, {0x08000800, 0xF800, false, "(untitled)"}}},
        // 0x180 is no multiple of the grain: the start must be on both, 0x300 apart.
        {"alignment off the grain", 0x08000200, 0x10000, 0x100, 0, 0x180, false, 0x08000400, 0x100,
         {{0x08000200, 0x200, false, "(untitled)"},
          {0x08000400, 0x100, true, "a"},
          {0x08000500, 0xFD00, false, "(untitled)"}}},
        {"alignment off the grain from the top", 0x08000000, 0x10000, 0x100, 0, 0x180, true, 0x0800FD00, 0x100,
         {{0x08000000, 0xFD00, false, "(untitled)"},
          {0x0800FD00, 0x100, true, "a"},
          {0x0800FE00, 0x200, false, "(untitled)"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockAllocator a(kGrain);
        a.InitRange(c.rangeStart, c.rangeSize);
        uint32_t size = c.size;
        // A top fit aligns downwards: in the second case the range ends at 0x08010100, minus
        // 0x1000 gives 0x0800F100, which drops to 0x0800F000 and leaves 0x100 free above.
        // Alignment 0x180 with grain 0x100 gives a step of 0x300: from 0x08000200 the next
        // multiple is 0x08000400, and from the top 0x0800FF00 drops to 0x0800FD00.
        EXPECT_EQ(a.AllocateWithAlignment(size, c.sizeGrain, c.alignGrain, c.fromTop, "a"), c.address);
        EXPECT_EQ(size, c.rounded);
        EXPECT_EQ(Rows(a), c.rows);
        EXPECT_TRUE(Tiles(a));
    }
}

TEST(BlockAllocatorTest, HugeAlignmentFailsInsteadOfWrapping) {
    // In 32 bits the pad plus the size would wrap to a small number that fits.
    BlockAllocator a(kGrain);
    // The start is not 0, because 0 is a multiple of any alignment and would need no pad. From
    // 0x100 the pad up to 0xFFFFFF00 is 0xFFFFFE00; adding 0x1000 gives 0x100000E00, which 32 bits
    // would cut to 0xE00.
    a.InitRange(0x100, 0x10000);
    uint32_t size = 0x1000;
    EXPECT_EQ(a.AllocateWithAlignment(size, 0, 0xFFFFFF00, false, "a"), kInvalid);
    // From the top, the only multiple at or below 0x10100 - 0x1000 is 0, which lies under the
    // range start.
    EXPECT_EQ(a.AllocateWithAlignment(size, 0, 0xFFFFFF00, true, "a"), kInvalid);
    // This alignment is odd, so its common multiple with the grain is 0x100 times as large and
    // does not fit in 32 bits either.
    EXPECT_EQ(a.AllocateWithAlignment(size, 0, 0xFFFFFF01, false, "a"), kInvalid);
    EXPECT_EQ(Rows(a).size(), 1u);
}

// The start is rounded down to the grain and the end is rounded up, so the taken block covers each
// grain the request touches: 0x08001234 with size 0x100 ends at 0x08001334 and takes 0x08001200 to
// 0x08001400.
TEST(BlockAllocatorTest, AllocAtTakesTheGrainAlignedRangeAroundThePosition) {
    struct Case {
        const char *name;
        uint32_t position, size;
        // On success this is the position as passed in, even when the block starts lower:
        // 0x08001234 comes back although the block begins at 0x08001200.
        uint32_t result;
        const char *logText;  // null: no error line expected
        std::vector<BlockRow> rows;
    } cases[] = {
        {"at the start of the free block", 0x08001000, 0x1000, 0x08001000, nullptr,
         {{0x08000000, 0x1000, true, "low"},
          {0x08001000, 0x1000, true, "at"},
          {0x08002000, 0x1000, false, "(untitled)"},
          {0x08003000, 0x1000, true, "high"}}},
        {"inside the free block", 0x08001400, 0x400, 0x08001400, nullptr,
         {{0x08000000, 0x1000, true, "low"},
          {0x08001000, 0x400, false, "(untitled)"},
          {0x08001400, 0x400, true, "at"},
          {0x08001800, 0x1800, false, "(untitled)"},
          {0x08003000, 0x1000, true, "high"}}},
        {"unaligned position and size", 0x08001234, 0x100, 0x08001234, nullptr,
         {{0x08000000, 0x1000, true, "low"},
          {0x08001000, 0x200, false, "(untitled)"},
          {0x08001200, 0x200, true, "at"},
          {0x08001400, 0x1C00, false, "(untitled)"},
          {0x08003000, 0x1000, true, "high"}}},
        {"the whole free block", 0x08001000, 0x2000, 0x08001000, nullptr,
         {{0x08000000, 0x1000, true, "low"},
          {0x08001000, 0x2000, true, "at"},
          {0x08003000, 0x1000, true, "high"}}},
        // An empty range still takes a grain, so that a release there frees this block.
        {"size 0", 0x08002000, 0, 0x08002000, nullptr,
         {{0x08000000, 0x1000, true, "low"},
          {0x08001000, 0x1000, false, "(untitled)"},
          {0x08002000, 0x100, true, "at"},
          {0x08002100, 0xF00, false, "(untitled)"},
          {0x08003000, 0x1000, true, "high"}}},
        {"taken block", 0x08000800, 0x100, kInvalid, "Block allocator AllocAt failed, block taken! 08000800, 256",
         {}},
        {"overlaps the taken block above", 0x08002800, 0x1000, kInvalid,
         "Block allocator AllocAt failed, not enough contiguous space 08002800, 4096", {}},
        {"unaligned overlap reports the grown size", 0x08002F80, 0x100, kInvalid,
         "Block allocator AllocAt failed, not enough contiguous space 08002f80, 640", {}},
        {"below the range", 0x07FFF000, 0x100, kInvalid, "Block allocator AllocAt failed :( 07fff000", {}},
        {"above the range", 0x08004000, 0x100, kInvalid, "Block allocator AllocAt failed :( 08004000", {}},
        {"larger than the range", 0x08001000, 0x4001, kInvalid, "Clearly bogus size: 00004001 - failing allocation",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x4000);
        uint32_t size = 0x1000;
        ASSERT_EQ(a.Allocate(size, false, "low"), 0x08000000u);
        size = 0x1000;
        ASSERT_EQ(a.Allocate(size, true, "high"), 0x08003000u);
        // The layout is now low, a free block of 0x2000 from 0x08001000, and high. The cases place
        // their range in, across or outside that middle block.
        const std::vector<BlockRow> before = Rows(a);

        LogCapture log(Alerts::Silenced);
        EXPECT_EQ(a.AllocAt(c.position, c.size, "at"), c.result);
        if (c.logText) {
            EXPECT_TRUE(log.Contains(c.logText)) << c.logText;
        }
        // A failed placement must leave the list as it was, so the failing cases carry no rows of
        // their own.
        EXPECT_EQ(Rows(a), c.result == kInvalid ? before : c.rows);
        EXPECT_TRUE(Tiles(a));
        if (c.result != kInvalid) {
            // The free block keeps the last owner's tag; the layout is as before.
            EXPECT_TRUE(a.Release(c.position));
            std::vector<BlockRow> after = Rows(a);
            ASSERT_EQ(after.size(), before.size());
            // Row 1 is the free block between low and high. Its tag is the one permitted
            // difference, so it is copied over before the full comparison.
            after[1].tag = before[1].tag;
            EXPECT_EQ(after, before);
        }
    }
}

TEST(BlockAllocatorTest, AllocAtOutsideTheRangeNamesTheAlignedSize) {
    LogCapture log(Alerts::Silenced);
    BlockAllocator a(kGrain);
    a.InitRange(0x08000000, 0x4000);
    // The position is 0x10 past a grain boundary, and 0x10 + 0x1F0 is exactly 0x200, the 512 bytes
    // named in the log.
    EXPECT_EQ(a.AllocAt(0x09000010, 0x1F0, "x"), kInvalid);
    EXPECT_TRUE(log.Contains("Block Allocator (08000000-08004000) failed to allocate 512 (00000200) bytes"));
    EXPECT_TRUE(log.Contains("Block: 08000000 - 08004000 size 00004000 taken=0 tag=(untitled)"));
    EXPECT_TRUE(log.Contains("Position 09000010 does not align to grain."));
}

TEST(BlockAllocatorTest, ReleaseMergesFreeNeighbours) {
    // Five blocks of 0x1000; the free pattern before the release, the block released, and
    // the list after it.
    struct Case {
        const char *name;
        const char *pattern;  // 'T' taken, 'f' free, one letter per 0x1000
        // Any byte of the block will do: 0x08002FFF is the last byte of the third block and still
        // frees all of it.
        uint32_t address;
        std::vector<std::pair<uint32_t, bool>> after;  // size, taken
    } cases[] = {
        {"between two free blocks", "TfTfT", 0x08002000, {{0x1000, true}, {0x3000, false}, {0x1000, true}}},
        {"free below only", "TfTTT", 0x08002FFF, {{0x1000, true}, {0x2000, false}, {0x1000, true}, {0x1000, true}}},
        {"free above only", "TTTfT", 0x08002800, {{0x1000, true}, {0x1000, true}, {0x2000, false}, {0x1000, true}}},
        {"no free neighbour", "TTTTT", 0x08002000,
         {{0x1000, true}, {0x1000, true}, {0x1000, false}, {0x1000, true}, {0x1000, true}}},
        {"bottom block", "TfTTT", 0x08000000, {{0x2000, false}, {0x1000, true}, {0x1000, true}, {0x1000, true}}},
        {"top block", "TTTfT", 0x08004000, {{0x1000, true}, {0x1000, true}, {0x1000, true}, {0x2000, false}}},
        {"the last taken block", "ffTff", 0x08002000, {{0x5000, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x5000);
        // Five placements side by side fill the range, so letter i of the pattern stands for the
        // block at 0x08000000 + 0x1000 * i and no free remainder disturbs the merges.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(a.AllocAt(0x08000000 + 0x1000 * i, 0x1000, "t"), 0x08000000u + 0x1000 * i);
        for (int i = 0; i < 5; ++i) {
            if (c.pattern[i] == 'f') {
                // Neighbouring 'f' blocks already merge here. For "ffTff" the setup leaves 0x2000
                // free, 0x1000 taken and 0x2000 free, and the release under test joins all three
                // into 0x5000.
                ASSERT_TRUE(a.ReleaseExact(0x08000000 + 0x1000 * i));
            }
        }
        EXPECT_TRUE(a.Release(c.address));
        std::vector<std::pair<uint32_t, bool>> after;
        // Starts and tags are left out: Tiles below fixes the starts from the sizes, and the cases
        // say nothing about the tag of a merged block.
        for (const BlockRow &row : Rows(a))
            after.push_back({row.size, row.taken});
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(Tiles(a));
    }
}

TEST(BlockAllocatorTest, BadReleasesFailAndChangeNothing) {
    struct Case {
        const char *name;
        bool exact;
        uint32_t address;
        // Source line in the log entry, which tells the two calls apart: 275 for Release and 291
        // for ReleaseExact.
        int line;
    } cases[] = {
        {"inside a free block", false, 0x08001800, 275},
        {"start of a free block", true, 0x08001000, 291},
        {"below the range", false, 0x07FFFFFF, 275},
        {"end of the range", false, 0x08004000, 275},
        {"far away", true, 0xFFFFFFFF, 291},
        {"inside a taken block, not its start", true, 0x08000100, 291},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x4000);
        uint32_t size = 0x1000;
        a.Allocate(size, false, "low");
        size = 0x1000;
        a.Allocate(size, true, "high");
        // The list is low up to 0x08001000, free up to 0x08003000, and high up to 0x08004000. The
        // end address is outside the range, so it belongs to no block.
        const std::vector<BlockRow> before = Rows(a);
        LogCapture log(Alerts::Silenced);
        // Address 0x08000100 fails only because of the exact call: ReleaseExact wants a block's
        // start, while Release takes an address anywhere inside a taken block.
        EXPECT_FALSE(c.exact ? a.ReleaseExact(c.address) : a.Release(c.address));
        char text[128];
        snprintf(text, sizeof(text), "Util\\BlockAllocator:%d E[HLE]: BlockAllocator : invalid free %08x", c.line,
                 c.address);
        EXPECT_TRUE(log.Contains(text)) << text;
        EXPECT_EQ(Rows(a), before);
    }
}

TEST(BlockAllocatorTest, BlockQueriesFindTheContainingBlock) {
    BlockAllocator a(kGrain);
    // Without InitRange there are no blocks, and the queries have to answer that with kInvalid and
    // 0.
    EXPECT_EQ(a.BlockStartAt(0x08000000), kInvalid);
    EXPECT_EQ(a.GetTotalFreeBytes(), 0u);
    a.InitRange(0x08000000, 0x4000);
    uint32_t size = 0x1000;
    // After both allocations the range holds 0x800 taken, 0x2800 free and 0x1000 taken, together
    // 0x4000.
    a.Allocate(size, true, "top");
    size = 0x800;
    a.Allocate(size, false, "bottom");
    struct Case {
        uint32_t address, start, size;
    } cases[] = {
        {0x08000000, 0x08000000, 0x800},  {0x080007FF, 0x08000000, 0x800},  {0x08000800, 0x08000800, 0x2800},
        {0x08002FFF, 0x08000800, 0x2800}, {0x08003000, 0x08003000, 0x1000}, {0x08003FFF, 0x08003000, 0x1000},
        {0x08004000, kInvalid, kInvalid}, {0x07FFFFFF, kInvalid, kInvalid},
    };
    // The table asks for the first and the last byte of each block, then for the addresses just
    // outside the range. An end address belongs to the next block: 0x080007FF is in the first one,
    // 0x08000800 in the second.
    for (const Case &c : cases) {
        EXPECT_EQ(a.BlockStartAt(c.address), c.start) << std::hex << c.address;
        EXPECT_EQ(a.BlockSizeAt(c.address), c.size) << std::hex << c.address;
    }
    EXPECT_EQ(a.GetTotalFreeBytes(), 0x2800u);
    EXPECT_EQ(a.GetLargestFreeBlockSize(), 0x2800u);
    // This empties the list itself instead of turning the range into one free block, so lookups
    // fail afterwards as they do before InitRange.
    a.ReleaseAllBlocks();
    EXPECT_EQ(a.GetBottom(), nullptr);
    EXPECT_EQ(a.BlockStartAt(0x08003000), kInvalid);
}

TEST(BlockAllocatorTest, TagsAreCutAndTerminated) {
    struct Case {
        const char *tag;
        const char *stored;
    } cases[] = {
        {"ThreadStack", "ThreadStack"},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},
        {"", ""},
        {nullptr, "---"},
    };
    for (const Case &c : cases) {
        BlockAllocator a(kGrain);
        a.InitRange(0x08000000, 0x1000);
        uint32_t size = 0x100;
        uint32_t at = a.Allocate(size, false, c.tag);
        ASSERT_EQ(at, 0x08000000u);
        // At most 31 characters are kept, which leaves room for the terminator, so a tag of 40
        // characters is cut and one of 31 is stored whole. A null tag is stored as "---".
        EXPECT_STREQ(a.GetBottom()->tag, c.stored);
        // The free remainder split off by the allocation gets the default tag, not the owner's.
        EXPECT_STREQ(a.GetBottom()->next->tag, "(untitled)");
        // Unused tag bytes are zero, so that a saved tag holds nothing stale.
        for (size_t i = strlen(c.stored); i < BlockAllocator::kTagSize; ++i)
            EXPECT_EQ(a.GetBottom()->tag[i], 0);
    }
}

TEST(BlockAllocatorTest, PrintBlockListLogsEveryBlock) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08800000, 0x10000);
    uint32_t size = 0x4000;
    a.Allocate(size, false, "usersystemlib");
    LogCapture log(Alerts::Silenced);
    a.PrintBlockList();
    // A rule, one line for each of the two blocks, and a closing rule.
    ASSERT_EQ(log.Lines().size(), 4u);
    const char *bodies[] = {
        "Util\\BlockAllocator:391 I[HLE]: -----------\n",
        "Util\\BlockAllocator:395 I[HLE]: Block: 08800000 - 08804000 size 00004000 taken=1 tag=usersystemlib\n",
        "Util\\BlockAllocator:395 I[HLE]: Block: 08804000 - 08810000 size 0000c000 taken=0 tag=(untitled)\n",
        "Util\\BlockAllocator:397 I[HLE]: -----------\n",
    };
    for (int i = 0; i < 4; ++i) {
        const std::string &line = log.sink.lines[i].second;
        const std::string body = bodies[i];
        // Must hold before the subtraction below; with a shorter line the unsigned difference
        // would wrap and substr would throw.
        ASSERT_GE(line.size(), body.size());
        // Only the end of the line is compared, so whatever the logger writes before the source
        // position does not matter.
        EXPECT_EQ(line.substr(line.size() - body.size()), body);
    }
}

TEST(BlockAllocatorTest, InitRangeStartsOver) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08000000, 0x4000);
    uint32_t size = 0x1000;
    a.Allocate(size, false, "old");
    a.InitRange(0x08800000, 0x2000);
    // The new range replaces the old one together with its blocks, so one free block is left and
    // the old addresses are unknown.
    EXPECT_EQ(Rows(a), (std::vector<BlockRow>{{0x08800000, 0x2000, false, "(untitled)"}}));
    EXPECT_EQ(a.BlockStartAt(0x08000000), kInvalid);
}

// Shared between CollectReport and the test below, since the callback has no argument through
// which it could be given a place to store the texts.
std::vector<std::string> reports;

void CollectReport(const char *, const char *text) {
    reports.push_back(text);
}

TEST(BlockAllocatorTest, ConsistencyFaultsAreLoggedAndReported) {
    // The list outlives the test, so a repeated run in the same process would otherwise begin with
    // the earlier reports.
    reports.clear();
    CompatReport::SetMessageObserver(CollectReport);
    {
        // A range off the grain leaves free sizes off the grain.
        LogCapture log(Alerts::Silenced);
        BlockAllocator a(kGrain);
        // 0x1234 leaves a remainder of 0x34 over the grain. InitRange takes the size as it is, and
        // the two queries below still return it while they warn.
        a.InitRange(0x08000000, 0x1234);
        // The order of these two queries matters, because the reports are compared in sequence at
        // the end.
        EXPECT_EQ(a.GetTotalFreeBytes(), 0x1234u);
        EXPECT_EQ(a.GetLargestFreeBlockSize(), 0x1234u);
        EXPECT_TRUE(log.Contains(
            "Util\\BlockAllocator:429 W[HLE]: GetTotalFreeBytes: free size 00001234 does not align to grain 00000100."));
        EXPECT_TRUE(log.Contains("Util\\BlockAllocator:413 W[HLE]: GetLargestFreeBlockSize: free size 00001234 does "
                                 "not align to grain 00000100."));
    }
    {
        // Blocks above 0xC0000000 are reported on every placement, but kept.
        LogCapture log(Alerts::Silenced);
        BlockAllocator a(kGrain);
        a.InitRange(0xD0000000, 0x1000);
        // Taking the second grain splits the block into 0x100 free, 0x100 taken and 0xE00 free,
        // hence three rows.
        EXPECT_EQ(a.AllocAt(0xD0000100, 0x100, "high"), 0xD0000100u);
        EXPECT_TRUE(log.Contains("Util\\BlockAllocator:329 E[HLE]: Bogus block in allocator"));
        EXPECT_EQ(Rows(a).size(), 3u);
    }
    // Detached before the comparison, so that later tests do not add to the list through the
    // observer.
    CompatReport::SetMessageObserver(nullptr);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "GetTotalFreeBytes: free size 00001234 does not align to grain 00000100.",
                           "GetLargestFreeBlockSize: free size 00001234 does not align to grain 00000100.",
                           // Before the placement (one block), then after it (three blocks).
                           "Bogus block in allocator", "Bogus block in allocator", "Bogus block in allocator",
                           "Bogus block in allocator"}));
}

TEST(BlockAllocatorTest, PartitionAllocatorsUseTheKernelGrain) {
    EXPECT_EQ(KernelPartitionAllocator.GetGrain(), 0x100u);
    EXPECT_EQ(UserPartitionAllocator.GetGrain(), 0x100u);
}

// Random allocations, placements and releases against a model of the taken ranges.
TEST(BlockAllocatorTest, RandomSequencesKeepTheListWhole) {
    constexpr uint32_t kStart = 0x08800000;
    constexpr uint32_t kSize = 0x40000;
    constexpr uint64_t kEnd = uint64_t(kStart) + kSize;
    // The fixed seed makes a failing step repeatable with the same standard library. The
    // distribution's algorithm is not standardized, so another library may draw a different
    // sequence.
    std::mt19937 rng(20240611);
    // Both bounds are included.
    auto pick = [&rng](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };

    // Held by pointer so that a reloaded copy can take its place later in the run.
    auto a = std::make_unique<BlockAllocator>(kGrain);
    a->InitRange(kStart, kSize);
    std::map<uint32_t, uint32_t> taken;  // start -> size

    // Ranges are half open, so blocks that merely touch do not overlap. The 64-bit arguments keep
    // start + size from wrapping.
    auto overlapsTaken = [&taken](uint64_t start, uint64_t size) {
        for (const auto &[s, n] : taken) {
            if (start < uint64_t(s) + n && s < start + size)
                return true;
        }
        return false;
    };
    // Where a fit of size bytes aligned to align lands, or kInvalid.
    auto expectedFit = [&a](uint64_t size, uint64_t align, bool fromTop) {
        uint32_t found = kInvalid;
        // Reads the list of the allocator under test, so it must run before the allocation it
        // predicts. It reaches the allocator through a reference to the pointer and therefore
        // follows when the copy is swapped in.
        for (const BlockAllocator::Block *b = a->GetBottom(); b; b = b->next) {
            if (b->taken || b->size < size)
                continue;
            const uint64_t end = uint64_t(b->start) + b->size;
            // low is the first aligned start in the block and high the last one that leaves room
            // for size. For a block from 0x300 to 0xC00, size 0x200 and alignment 0x400, low is
            // 0x400 and high is 0x800.
            const uint64_t low = (uint64_t(b->start) + align - 1) / align * align;
            const uint64_t high = (end - size) / align * align;
            // One test serves both directions: if even the lowest aligned start runs past the end,
            // no other can fit, and if it does fit, high is at least low.
            if (low + size > end)
                continue;
            // A bottom fit stops at the first block that works; a top fit goes on and lets each
            // higher block replace the result.
            found = uint32_t(fromTop ? high : low);
            if (!fromTop)
                break;
        }
        return found;
    };

    // Covers 0, a value below the grain (7), one that is no power of two (0x300) and one that is
    // no multiple of the grain (0x1C0).
    const uint32_t alignments[] = {0, 7, 0x100, 0x800, 0x1000, 0x4000, 0x300, 0x1C0, 0x10000};
    const uint32_t sizeGrains[] = {0, 0x100, 0x400, 0x1000};
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // 0 is a plain allocation, 1 and 2 are aligned ones, 3 and 4 are placements, 5 to 7
        // release a block known to be taken, and 8 and 9 try a random address with Release and
        // ReleaseExact.
        const uint32_t op = pick(0, 9);
        if (op <= 2) {
            uint32_t sizeGrain = op == 0 ? 0 : sizeGrains[pick(0, 3)];
            uint32_t align = op == 0 ? 0 : alignments[pick(0, 8)];
            const bool fromTop = pick(0, 1);
            const uint32_t requested = pick(1, 0x6000);
            const uint64_t g = std::max(sizeGrain, kGrain);
            // Rounds up by division: 0x1001 with a size grain of 0x400 gives 0x1400.
            const uint32_t rounded = uint32_t((requested + g - 1) / g * g);
            // The start must be on both the alignment and the grain, hence the common multiple:
            // 0x1C0 with 0x100 gives a step of 0x700, while 7 is first raised to 0x100.
            const uint64_t effectiveAlign = std::lcm(uint64_t(std::max(align, kGrain)), uint64_t(kGrain));
            const uint32_t expected = expectedFit(rounded, effectiveAlign, fromTop);
            uint32_t size = requested;
            const uint32_t got = op == 0 ? a->Allocate(size, fromTop, "alloc")
                                         : a->AllocateWithAlignment(size, sizeGrain, align, fromTop, "aligned");
            // Checked before looking at the result, because the rounded size is written back even
            // when no block is large enough. Requests of at most 0x6000 are far below the range
            // size, so none is refused as bogus.
            ASSERT_EQ(size, rounded);
            ASSERT_EQ(got, expected) << std::hex << "size " << rounded << " align " << effectiveAlign;
            if (got != kInvalid) {
                ASSERT_FALSE(overlapsTaken(got, size));
                ASSERT_EQ(a->BlockSizeAt(got), size);
                taken[got] = size;
            }
        } else if (op <= 4) {
            // Positions reach 0x800 past either end, so some placements begin outside the range or
            // run out of it.
            const uint32_t position = pick(kStart - 0x800, uint32_t(kEnd + 0x800));
            const uint32_t size = pick(0, 5) == 0 ? 0 : pick(1, 0x4000);
            const uint32_t alignedPosition = position & ~(kGrain - 1);
            // Adds the distance to the aligned start before rounding up: at offset 0xFF a size of
            // 1 needs one grain, but a size of 2 ends at 0x101 and needs two.
            uint64_t alignedSize = (uint64_t(size) + position - alignedPosition + kGrain - 1) & ~uint64_t(kGrain - 1);
            // This happens only for size 0 at a position on the grain; off the grain, the offset
            // alone already rounds up to one grain.
            if (alignedSize == 0)
                alignedSize = kGrain;
            const bool fits = alignedPosition >= kStart && alignedPosition + alignedSize <= kEnd &&
                              !overlapsTaken(alignedPosition, alignedSize);
            const uint32_t got = a->AllocAt(position, size, "at");
            ASSERT_EQ(got, fits ? position : kInvalid) << std::hex << position << " + " << size;
            if (fits) {
                ASSERT_EQ(a->BlockStartAt(position), alignedPosition);
                ASSERT_EQ(a->BlockSizeAt(position), alignedSize);
                // The model is keyed by the block's real start, not by the position that AllocAt
                // returned.
                taken[alignedPosition] = uint32_t(alignedSize);
            }
        } else if (op <= 7) {
            // With nothing taken there is nothing to release. The checks at the end of the step
            // are skipped as well, since the list has not changed.
            if (taken.empty())
                continue;
            auto it = std::next(taken.begin(), pick(0, uint32_t(taken.size() - 1)));
            // Picks any byte of the block, from its first to its last, since Release must find the
            // block from an address inside it.
            const uint32_t address = it->first + pick(0, it->second - 1);
            ASSERT_TRUE(a->Release(address));
            taken.erase(it);
        } else {
            const bool exact = op == 9;
            uint32_t address = pick(kStart - 0x100, uint32_t(kEnd + 0x100));
            // A random address is rarely on the grain, so about half of the exact attempts are
            // rounded down to give ReleaseExact a real chance of hitting a start.
            if (exact && pick(0, 1))
                address &= ~(kGrain - 1);
            // Finds the first block that starts above the address; the one before it, if any, is
            // the only block that can contain the address.
            auto it = taken.upper_bound(address);
            bool expected = false;
            if (it != taken.begin()) {
                --it;
                // After the step back the start is not above the address, so the unsigned
                // difference cannot wrap.
                expected = address - it->first < it->second && (!exact || address == it->first);
            }
            ASSERT_EQ(exact ? a->ReleaseExact(address) : a->Release(address), expected) << std::hex << address;
            // The iterator names the released block only when success was expected; otherwise it
            // may be the end or a neighbouring block.
            if (expected)
                taken.erase(it);
        }

        ASSERT_TRUE(Tiles(*a));
        std::map<uint32_t, uint32_t> listed;
        uint32_t takenBytes = 0;
        for (const BlockAllocator::Block *b = a->GetBottom(); b; b = b->next) {
            if (b->taken) {
                listed[b->start] = b->size;
                takenBytes += b->size;
            }
        }
        // Compares all taken blocks with the model, so a block that was moved, resized or lost by
        // an operation on another one shows up in the same step.
        ASSERT_EQ(listed, taken);
        ASSERT_EQ(a->GetTotalFreeBytes(), kSize - takenBytes);

        // Carry on with a copy made through a saved state now and then.
        if (step % 500 == 499) {
            // Built with a different grain and no range, so the steps that follow only match the
            // model if the load restores the grain as well as the blocks.
            auto copy = std::make_unique<BlockAllocator>(0x10);
            const std::vector<uint8_t> saved = Save(*a);
            ASSERT_EQ(Load(*copy, saved), 0);
            ASSERT_EQ(Rows(*copy), Rows(*a));
            a = std::move(copy);
        }
    }
}

TEST(BlockAllocatorTest, SaveWritesTheStoredLayout) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08000000, 0x3000);
    // Placing "stack" at the bottom and "module" at the top leaves 0x1800 free between them, the
    // same three blocks that ThreeBlockImage writes.
    ASSERT_EQ(a.AllocAt(0x08000000, 0x1000, "stack"), 0x08000000u);
    uint32_t size = 0x800;
    ASSERT_EQ(a.Allocate(size, true, "module"), 0x08002800u);
    const Image image = ThreeBlockImage();
    EXPECT_EQ(Save(a), image.bytes);
    // 24 bytes up to the first record, 195 for the records, 12 for the range and grain and 4 for
    // the closing marker: 235 in all.
    EXPECT_EQ(image.bytes.size(), kFirstBlock + 3 * kBlockRecordSize + 12 + 4);
}

TEST(BlockAllocatorTest, HandBuiltImageLoads) {
    Image image = ThreeBlockImage();
    // Starts with another grain and without InitRange, so the range, the grain and the blocks
    // checked below can only come from the image.
    BlockAllocator a(0x10);
    ASSERT_EQ(Load(a, image.bytes), 0);
    EXPECT_EQ(Rows(a), (std::vector<BlockRow>{{0x08000000, 0x1000, true, "stack"},
                                               {0x08001000, 0x1800, false, "(untitled)"},
                                               {0x08002800, 0x800, true, "module"}}));
    EXPECT_EQ(a.GetRangeStart(), 0x08000000u);
    EXPECT_EQ(a.GetRangeSize(), 0x3000u);
    EXPECT_EQ(a.GetGrain(), kGrain);
    // The loaded list is a working one.
    EXPECT_TRUE(a.Release(0x08002900));
    uint32_t size = 0x2000;
    EXPECT_EQ(a.Allocate(size, true, "big"), 0x08001000u);
}

TEST(BlockAllocatorTest, LoadedTagsAreTerminatedAndFlagsNormalised) {
    Image image;
    image.Title("BlockAllocator", 1);
    image.U32(1);
    image.Title("Block", 1);
    image.U32(0x08000000);
    image.U32(0x1000);
    image.bytes.push_back(7);  // any byte but 0 is taken
    // Fills the whole tag field and leaves no terminator. Loading must give up the last character,
    // which leaves 31.
    image.bytes.insert(image.bytes.end(), 32, 'A');
    image.U32(0x42);
    image.U32(0x08000000);
    image.U32(0x1000);
    image.U32(kGrain);
    image.U32(0x42);
    BlockAllocator a(kGrain);
    ASSERT_EQ(Load(a, image.bytes), 0);
    EXPECT_EQ(std::string(a.GetBottom()->tag), std::string(31, 'A'));
    EXPECT_TRUE(a.GetBottom()->taken);
    const std::vector<uint8_t> saved = Save(a);
    // The flag was loaded as 7 and is saved as 1, so saving again does not give back the loaded
    // bytes unchanged.
    EXPECT_EQ(saved[kFirstBlock + kBlockTaken], 1);
    EXPECT_EQ(saved[kFirstBlock + kBlockTag + 30], 'A');
    EXPECT_EQ(saved[kFirstBlock + kBlockTag + 31], 0);
}

TEST(BlockAllocatorTest, RoundTripGivesTheSameBytes) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08800000, 0x40000);
    const char *tags[] = {"usersystemlib", "ThreadStack: main", "0123456789012345678901234567890123456789",
                          nullptr, "pool"};
    for (int i = 0; i < 5; ++i) {
        // Each size is 0x10 over a multiple of 0x1000 and so rounds up by a grain: 0x1100, 0x2100
        // and so on. Odd indexes are placed from the top, which fills the range from both ends.
        uint32_t size = 0x1000 * (i + 1) + 0x10;
        a.Allocate(size, i % 2 == 1, tags[i]);
    }
    // 0x08801500 lies in the third allocation, 0x08801100 to 0x08804200, so the saved list has a
    // free hole between two taken blocks.
    a.Release(0x08801000 + 0x500);
    // The returned position is off the grain, while the block in the list starts at 0x08820000.
    // Only the block is part of the state.
    ASSERT_EQ(a.AllocAt(0x08820010, 0x10, "fixed"), 0x08820010u);

    const std::vector<uint8_t> first = Save(a);
    BlockAllocator b(0x10);
    ASSERT_EQ(Load(b, first), 0);
    EXPECT_EQ(Rows(b), Rows(a));
    EXPECT_EQ(Save(b), first);

    // Verify of the same state against the bytes finds nothing.
    LogCapture log(Alerts::Silenced);
    // A separate copy, so the verifying stream works on a buffer of its own and first stays as it
    // was saved.
    std::vector<uint8_t> bytes = first;
    StateStream verify(bytes.data(), bytes.size(), StateStreamMode::Verify);
    b.SerializeState(verify);
    EXPECT_EQ(verify.ErrorLevel(), 0);
    EXPECT_EQ(verify.Position(), bytes.size());
    EXPECT_FALSE(log.Contains("verification failure"));
}

TEST(BlockAllocatorTest, CorruptImagesFailAndKeepTheList) {
    struct Case {
        const char *name;
        // Edits a fresh copy of the valid three-block image in place, so each case shows that its
        // own change is enough to make the load fail.
        std::function<void(std::vector<uint8_t> &)> corrupt;
    } cases[] = {
        {"no blocks", [](auto &b) { PutU32(b, kHeaderSize, 0); }},
        {"count larger than the image", [](auto &b) { PutU32(b, kHeaderSize, 4); }},
        {"count of all ones", [](auto &b) { PutU32(b, kHeaderSize, 0xFFFFFFFF); }},
        {"count smaller than the blocks", [](auto &b) { PutU32(b, kHeaderSize, 2); }},
        {"gap between blocks", [](auto &b) { PutU32(b, BlockField(1, kBlockStart), 0x08001100); }},
        {"overlapping blocks", [](auto &b) { PutU32(b, BlockField(1, kBlockStart), 0x08000F00); }},
        {"first block above the range start", [](auto &b) { PutU32(b, BlockField(0, kBlockStart), 0x08000100); }},
        {"blocks end short of the range", [](auto &b) { PutU32(b, RangeField(1), 0x3100); }},
        {"blocks run past the range", [](auto &b) { PutU32(b, RangeField(1), 0x2F00); }},
        {"range start moved", [](auto &b) { PutU32(b, RangeField(0), 0x07FFFF00); }},
        {"size off the grain",
         [](auto &b) {
             // The three edits keep the blocks contiguous: 0x1010 + 0x17F0 is still 0x2800, so
             // block 2 starts where it did and only the check against the grain can refuse the
             // image.
             PutU32(b, BlockField(0, kBlockSize), 0x1010);
             PutU32(b, BlockField(1, kBlockStart), 0x08001010);
             PutU32(b, BlockField(1, kBlockSize), 0x17F0);
         }},
        {"grain zero", [](auto &b) { PutU32(b, RangeField(2), 0); }},
        {"grain not a power of two", [](auto &b) { PutU32(b, RangeField(2), 0x180); }},
        {"grain larger than the blocks", [](auto &b) { PutU32(b, RangeField(2), 0x1000); }},
        // Adds up in 32 bits: the sizes overshoot by exactly 2^32.
        {"blocks wrapping the address space",
         [](auto &b) {
             // The starts still follow on from the sizes: 0x08001000 + 0x80001800 is 0x88002800.
             // The sizes add up to 0x100003000, which 32 bits would cut to the stored 0x3000, so
             // the sum has to be made in 64 bits.
             PutU32(b, BlockField(1, kBlockSize), 0x80001800);
             PutU32(b, BlockField(2, kBlockStart), 0x88002800);
             PutU32(b, BlockField(2, kBlockSize), 0x80000800);
         }},
        {"block title", [](auto &b) { b[BlockField(1, 0)] = 'b'; }},
        {"block version", [](auto &b) { PutU32(b, BlockField(1, 16), 2); }},
        {"block marker", [](auto &b) { PutU32(b, BlockField(2, kBlockMarker), 0x43); }},
        {"section title", [](auto &b) { b[0] = 'X'; }},
        {"section version", [](auto &b) { PutU32(b, 16, 0); }},
        {"closing marker", [](auto &b) { PutU32(b, b.size() - 4, 0); }},
    };

    // One allocator goes through all the cases, so anything a failed load leaves behind also shows
    // in the cases after it.
    BlockAllocator a(kGrain);
    a.InitRange(0x08800000, 0x8000);
    uint32_t size = 0x1000;
    a.Allocate(size, false, "live");
    const std::vector<BlockRow> live = Rows(a);
    const std::vector<uint8_t> liveState = Save(a);

    LogCapture log(Alerts::Silenced);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = ThreeBlockImage().bytes;
        c.corrupt(bytes);
        // Level 2 is expected in each case, whether a title, version or marker is wrong or the
        // block data does not add up.
        EXPECT_EQ(Load(a, bytes), 2);
        EXPECT_EQ(Rows(a), live);
        EXPECT_EQ(a.GetRangeStart(), 0x08800000u);
        EXPECT_EQ(a.GetRangeSize(), 0x8000u);
        EXPECT_EQ(a.GetGrain(), kGrain);
    }
    // The saved bytes also cover the stored tags and markers, which the separate checks in the
    // loop see only in part.
    EXPECT_EQ(Save(a), liveState);
}

TEST(BlockAllocatorTest, TruncatedImagesFailAndKeepTheList) {
    BlockAllocator a(kGrain);
    a.InitRange(0x08800000, 0x8000);
    uint32_t size = 0x1000;
    a.Allocate(size, true, "live");
    const std::vector<uint8_t> liveState = Save(a);
    const std::vector<uint8_t> image = ThreeBlockImage().bytes;

    LogCapture log(Alerts::Silenced);
    // Tries each length from 0 to one byte short of the whole image, so the input ends once at
    // each possible point, including inside a number or a tag and just before the closing marker.
    for (size_t length = 0; length < image.size(); ++length) {
        // An exact-size copy, so that a read past the end is seen by the sanitizer.
        std::vector<uint8_t> prefix(image.begin(), image.begin() + length);
        ASSERT_EQ(Load(a, prefix), 2) << length;
        // Saving after each attempt shows that blocks read before the data ran out have not
        // replaced the live list.
        ASSERT_EQ(Save(a), liveState) << length;
    }
}

}  // namespace
