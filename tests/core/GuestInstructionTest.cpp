// Reading guest code through the markers that a code translator and the function
// replacements leave in it, and the block lookups behind them.

#include <string>
#include <vector>

#include "Core/HLE/ReplaceTables.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingTranslator.h"

namespace {

using guest_test::FakeBlockCache;
using guest_test::GuestMemoryTest;
using guest_test::RecordingTranslator;
using test_support::LogCapture;

// Checks how a guest instruction word is resolved when it is a marker left by translated code or
// by a function replacement. A marker such as 0x68000040 carries an offset into the code region,
// which the block cache turns into a block and then into the first op kept for it. If that op is a
// replacement marker such as 0x6A000007, the op remembered for the guest address can take its
// place. FillCache builds the same four blocks for the direct cache test and for the translator
// that Attach installs. SetUp writes words that point at those blocks, so a test about block
// lookups must call Attach before it reads.
constexpr uint64_t kRegion = 0x7F1200000000ULL;

// An entry gives the block's start, its first op and whether it is invalid. The distance from
// kRegion is what a marker carries: 0x680000C0 means kRegion + 0xC0, block 3. Blocks 0, 2 and 3
// begin with a replacement marker, so reading through them can take a second step.
void FillCache(FakeBlockCache &cache) {
    cache.codeRegionStart = kRegion;
    cache.codeRegionEnd = kRegion + 0x100;
    cache.blocks = {
        {kRegion + 0x00, 0x6A000007, false},
        {kRegion + 0x40, 0x27BDFFF0, false},
        {kRegion + 0x80, 0x6A000008, false},
        {kRegion + 0xC0, 0x6A00000A, false},
    };
}

TEST(JitBlockCacheTest, MarkersFindTheirBlocks) {
    FakeBlockCache cache;
    LogCapture log;
    EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000000, false), -1);  // no blocks

    FillCache(cache);
    struct Case {
        uint32_t op;
        int32_t block;
    };
    // The offset must hit a block start exactly: 0x40 finds block 1, while 0x41 is inside the
    // region but finds nothing. The last two ops lie just above and below the marker range.
    const Case cases[] = {
        {0x68000000, 0}, {0x68000040, 1}, {0x68000041, -1}, {0x680000C0, 3},
        {0x6B000040, 1},  // the test takes the whole emuhack range
        {0x27BDFFF0, -1}, {0x6C000040, -1}, {0x64000040, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cache.FindBlockForEmuhackOp(c.op, false), c.block) << std::hex << c.op;
        EXPECT_EQ(cache.FindBlockForEmuhackOp(c.op, true), c.block) << std::hex << c.op;
    }
    // Plain misses stay silent even with quiet off, and so does a lookup in an empty cache.
    EXPECT_TRUE(log.sink.lines.empty());

    cache.blocks[2].invalid = true;
    EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000080, false), -1);

    // Past the translated code: logged unless quiet.
    EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000100, true), -1);
    EXPECT_TRUE(log.sink.lines.empty());
    // Offset 0x100 equals the length of the region, so it is the first one past the end.
    EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000100, false), -1);
    EXPECT_EQ(log.sink.lines.size(), 1u);
    EXPECT_TRUE(log.HasLineEndingWith(" E[JIT]: JitBlockCache: Invalid Emuhack Op 68000100\n"));

    EXPECT_EQ(cache.FirstOpOfBlock(1), 0x27BDFFF0u);
    // A number outside the block list comes back as the result itself, on either side: -1 as
    // 0xFFFFFFFF, and 4, one past the last block, as 4.
    EXPECT_EQ(cache.FirstOpOfBlock(-1), 0xFFFFFFFFu);
    EXPECT_EQ(cache.FirstOpOfBlock(4), 4u);
}

// Each word in SetUp stands for one way in which a marker can resolve or fail to.
class GuestInstructionTest : public GuestMemoryTest {
protected:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        const Word words[] = {
            {0x08800000, 0x68000040},  // block 1
            {0x08800004, 0x68000041},  // no block there
            {0x08800008, 0x6A000005},  // replacement with its saved op
            {0x0880000C, 0x6A000006},  // replacement that saved nothing
            {0x08800010, 0x68000000},  // block 0, which covers a replacement
            {0x08800014, 0x68000080},  // block 2, covering a replacement that saved nothing
            {0x08800018, 0x6A000009},  // replacement whose saved op is a marker itself
            {0x0880001C, 0x680000C0},  // block 3, same through a block
            {0x08800020, 0x8FBF0010},  // plain lw ra
        };
        for (const Word &w : words)
            WriteGuestU32(w.op, w.address);
        // Ops are remembered by guest address, not by the number in the marker. The one for
        // 0x08800010 therefore counts only after block 0 has turned the word there into
        // 0x6A000007.
        RememberReplacedOp(0x08800008, 0x00851021);
        RememberReplacedOp(0x08800010, 0x03E00008);
        RememberReplacedOp(0x08800018, 0x68000000);
        RememberReplacedOp(0x0880001C, 0x6A00000B);
    }
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        GuestMemoryTest::TearDown();
    }
    RecordingTranslator *Attach() {
        auto *translator = new RecordingTranslator;
        FillCache(translator->cache);
        CurrentCpuState->AttachCodeTranslator(translator);
        return translator;
    }

    struct Word {
        uint32_t address;
        uint32_t op;
    };
    struct Expected {
        uint32_t address;
        uint32_t plain;     // resolve replacements off
        uint32_t resolved;  // on
        uint32_t noReplace;
    };
};

TEST_F(GuestInstructionTest, MarkersResolveThroughTheTranslatorAndTheReplacements) {
    RecordingTranslator *translator = Attach();
    const Expected expected[] = {
        {0x08800000, 0x27BDFFF0, 0x27BDFFF0, 0x27BDFFF0},
        {0x08800004, 0x68000041, 0x68000041, 0x68000041},
        {0x08800008, 0x6A000005, 0x00851021, 0x6A000005},
        {0x0880000C, 0x6A000006, 0x6A000006, 0x6A000006},
        {0x08800010, 0x6A000007, 0x03E00008, 0x6A000007},
        {0x08800014, 0x6A000008, 0x6A000008, 0x6A000008},
        {0x08800018, 0x6A000009, 0x68000000, 0x6A000009},
        {0x0880001C, 0x6A00000A, 0x6A00000B, 0x6A00000A},
        {0x08800020, 0x8FBF0010, 0x8FBF0010, 0x8FBF0010},
    };
    LogCapture log;
    for (const Expected &e : expected) {
        SCOPED_TRACE(testing::Message() << std::hex << e.address);
        EXPECT_EQ(ReadGuestInstruction(e.address, false), e.plain);
        EXPECT_EQ(ReadGuestOpcodeNoReplace(e.address), e.noReplace);
    }
    EXPECT_TRUE(log.sink.lines.empty());
    // Resolving has its own loop, after the check that the other reads log nothing. The three
    // lines below come in address order from 0x08800014, 0x08800018 and 0x0880001C; the marker
    // without a saved op at 0x0880000C adds none.
    for (const Expected &e : expected)
        EXPECT_EQ(ReadGuestInstruction(e.address, true), e.resolved) << std::hex << e.address;
    EXPECT_EQ(log.Bodies(), (std::vector<std::string>{
                                "MemMap:442 E[HLE]: Replacement, but no replacement op? 6a000008\n",
                                "MemMap:453 E[HLE]: WTF 2\n",
                                "MemMap:436 E[HLE]: WTF 1\n",
                            }));
    // The lookups must go through the attached translator, and reading must not throw away
    // translated code.
    EXPECT_GT(translator->blockCacheRequests, 0);
    EXPECT_TRUE(translator->invalidations.empty());
    EXPECT_EQ(translator->clears, 0);
}

// Without a cache the block marker is the answer, even at 0x08800010 where an op was remembered,
// because the word itself is no replacement marker.
TEST_F(GuestInstructionTest, WithoutATranslatorBlockMarkersStay) {
    const Expected expected[] = {
        {0x08800000, 0x68000040, 0x68000040, 0x68000040},
        {0x08800008, 0x6A000005, 0x00851021, 0x6A000005},
        {0x08800010, 0x68000000, 0x68000000, 0x68000000},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(testing::Message() << std::hex << e.address);
        EXPECT_EQ(ReadGuestInstruction(e.address, false), e.plain);
        EXPECT_EQ(ReadGuestInstruction(e.address, true), e.resolved);
        EXPECT_EQ(ReadGuestOpcodeNoReplace(e.address), e.noReplace);
    }
    // The replacement lookup answers only for a replacement op that saved something.
    uint32_t op = 0x1234;
    EXPECT_TRUE(LookUpReplacedOp(0x08800008, op));
    EXPECT_EQ(op, 0x00851021u);
    op = 0x1234;
    EXPECT_FALSE(LookUpReplacedOp(0x0880000C, op));
    EXPECT_FALSE(LookUpReplacedOp(0x08800020, op));
    WriteGuestU32(0x00851021, 0x08800008);  // the replacement was taken out again
    // The word now in memory decides, not only what was remembered, and a failed lookup leaves the
    // caller's value alone.
    EXPECT_FALSE(LookUpReplacedOp(0x08800008, op));
    EXPECT_EQ(op, 0x1234u);
}

TEST_F(GuestInstructionTest, CodeAtABadAddressReadsAsZero) {
    Attach();
    LogCapture log;
    EXPECT_EQ(ReadGuestInstruction(0x00000000, true), 0u);
    // Four bytes from here would end at 0x0A000002, two past RAM, so the read is refused like the
    // one at address 0.
    EXPECT_EQ(ReadGuestOpcodeNoReplace(0x09FFFFFE), 0u);
    EXPECT_EQ(log.sink.lines.size(), 2u);
}

}  // namespace
