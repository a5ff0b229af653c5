// Branch and jump targets read from guest code: which ops qualify, and the fixed outcomes of
// branches whose register fields decide them.

#include <gtest/gtest.h>

#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPSCodeUtils.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingTranslator.h"

namespace {

using guest_test::GuestMemoryTest;

constexpr uint32_t kAt = 0x08804000;
constexpr uint32_t kNone = 0xFFFFFFFF;

// Register numbers of the examples.
constexpr uint32_t kT0 = 8, kT1 = 9, kZero = 0;

uint32_t IType(uint32_t major, uint32_t rs, uint32_t rt, uint16_t imm) {
    return (major << 26) | (rs << 21) | (rt << 16) | imm;
}
uint32_t RegImm(uint32_t rt, uint32_t rs, uint16_t imm) {
    return IType(1, rs, rt, imm);
}

class BranchTargetTest : public GuestMemoryTest {
protected:
    uint32_t AlwaysTaken(uint32_t op) {
        WriteGuestU32(op, kAt);
        return AlwaysTakenBranchTargetAt(kAt);
    }
    uint32_t Jump(uint32_t op) {
        WriteGuestU32(op, kAt);
        return JumpTargetAt(kAt);
    }
};

TEST_F(BranchTargetTest, FixedOutcomesFollowTheRegisterNumbers) {
    const uint32_t taken = kAt + 4 + (0x10 << 2);  // 0x08804044
    const uint32_t skipped = kAt + 8;
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t expected;
    };
    const Case cases[] = {
        {"beq t0, t0", IType(4, kT0, kT0, 0x10), taken},
        {"beql t0, t0", IType(20, kT0, kT0, 0x10), taken},
        {"beq t0, t1", IType(4, kT0, kT1, 0x10), kNone},
        {"bne t0, t0", IType(5, kT0, kT0, 0x10), skipped},
        {"bnel t0, t0", IType(21, kT0, kT0, 0x10), skipped},
        {"bne t0, t1", IType(5, kT0, kT1, 0x10), kNone},
        {"blez zero", IType(6, kZero, 0, 0x10), taken},
        {"blezl zero", IType(22, kZero, 0, 0x10), taken},
        {"blez t0", IType(6, kT0, 0, 0x10), kNone},
        {"bgtz zero", IType(7, kZero, 0, 0x10), skipped},
        {"bgtzl zero", IType(23, kZero, 0, 0x10), skipped},
        {"bgtz t0", IType(7, kT0, 0, 0x10), kNone},
        {"bltz zero", RegImm(0, kZero, 0x10), skipped},
        {"bltzl zero", RegImm(2, kZero, 0x10), skipped},
        {"bltzal zero", RegImm(16, kZero, 0x10), skipped},
        {"bltzall zero", RegImm(18, kZero, 0x10), skipped},
        {"bltz t0", RegImm(0, kT0, 0x10), kNone},
        {"bgez zero", RegImm(1, kZero, 0x10), taken},
        {"bgezl zero", RegImm(3, kZero, 0x10), taken},
        {"bgezal zero", RegImm(17, kZero, 0x10), taken},
        {"bgezall zero", RegImm(19, kZero, 0x10), taken},
        {"bgez t0", RegImm(1, kT0, 0x10), kNone},
        {"beq zero, zero backwards", IType(4, kZero, kZero, 0xFFFF), kAt},
        // The condition of FPU and VFPU branches lives in state, not in the op.
        {"bc1t", 0x45010010, kNone},
        {"bc1f", 0x45000010, kNone},
        {"bvt", 0x49010010, kNone},
        {"bvf", 0x49000010, kNone},
        // Not conditional branches at all.
        {"j", 0x08000010, kNone},
        {"jr ra", 0x03E00008, kNone},
        {"movz", 0x0109500A, kNone},
        {"op 0", 0x00000000, kNone},
        {"invalid", 0x6B000000, kNone},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AlwaysTaken(c.op), c.expected) << c.what;
}

TEST(CondBranchTargetTest, ConditionalBranchesWithoutLinkOnly) {
    const uint32_t target = kAt + 4 + (0x10 << 2);
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t expected;
    };
    const Case cases[] = {
        {"beq t0, t1", IType(4, kT0, kT1, 0x10), target},
        {"bnel", IType(21, kT0, kT1, 0x10), target},
        {"blez", IType(6, kT0, 0, 0x10), target},
        {"bgtzl", IType(23, kT0, 0, 0x10), target},
        {"bltz", RegImm(0, kT0, 0x10), target},
        {"bgezl", RegImm(3, kT0, 0x10), target},
        {"bc1t", 0x45010010, target},
        {"bc1fl", 0x45020010, target},
        {"bvt", 0x49010010, target},
        {"bvfl", 0x49020010, target},
        {"negative offset", IType(4, kT0, kT1, 0x8000), kAt + 4 - 0x20000},
        {"bgezal zero", RegImm(17, kZero, 0x10), kNone},
        {"bltzal", RegImm(16, kT0, 0x10), kNone},
        {"bltzall", RegImm(18, kT0, 0x10), kNone},
        {"bgezall", RegImm(19, kT0, 0x10), kNone},
        {"j", 0x08000010, kNone},
        {"jal", 0x0C000010, kNone},
        {"jr", 0x01000008, kNone},
        {"jalr", 0x0100F809, kNone},
        {"addiu", 0x24080010, kNone},
        {"op 0", 0x00000000, kNone},
        {"invalid", 0x6B000000, kNone},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CondBranchTarget(kAt, c.op), c.expected) << c.what;
    // The address wraps like the guest's own arithmetic.
    EXPECT_EQ(CondBranchTarget(0xFFFFFFF8, IType(4, kT0, kT1, 0x0001)), 0x00000000u);
}

TEST_F(BranchTargetTest, JumpTargetsOfTwentySixBitJumps) {
    EXPECT_EQ(Jump(0x0C201234), 0x008048D0u);  // jal: region bits of 0x08804000 are 0
    EXPECT_EQ(Jump(0x0BFFFFFF), 0x0FFFFFFCu);  // j
    EXPECT_EQ(Jump(0x03E00008), kNone);        // jr ra
    EXPECT_EQ(Jump(0x0100F809), kNone);        // jalr
    EXPECT_EQ(Jump(0x10000010), kNone);        // beq zero, zero
    EXPECT_EQ(Jump(0x00000000), kNone);
    EXPECT_EQ(Jump(0x6B000000), kNone);

    // The region is the jump's own: a jump in a mirror with high bits keeps them.
    WriteGuestU32(0x08000010, kAt);
    EXPECT_EQ(JumpTargetAt(kAt | 0x40000000), 0x40000040u);
    // Unreadable code is op 0.
    EXPECT_EQ(JumpTargetAt(0x00000000), kNone);
}

TEST_F(BranchTargetTest, ReplacedCodeIsReadThroughItsReplacement) {
    // A replacement op over a jal and one over a branch: the targets are those of the guest's ops.
    // The saved ops outlive the test, so they sit where no other test puts replacement ops.
    const uint32_t kAt = 0x09F0C000;
    WriteGuestU32(0x6A000001, kAt);
    RememberReplacedOp(kAt, 0x0C201234);
    EXPECT_EQ(JumpTargetAt(kAt), 0x008048D0u);
    WriteGuestU32(0x6A000002, kAt + 8);
    RememberReplacedOp(kAt + 8, 0x10000010);  // beq zero, zero
    EXPECT_EQ(AlwaysTakenBranchTargetAt(kAt + 8), kAt + 8 + 4 + 0x40);
    // Without a saved op the replacement op itself is no branch.
    WriteGuestU32(0x6A000003, kAt + 16);
    EXPECT_EQ(JumpTargetAt(kAt + 16), kNone);
    EXPECT_EQ(AlwaysTakenBranchTargetAt(kAt + 16), kNone);
}

// The block search on lists whose blocks do not start at the region start, of every length up
// to a few, so that each position of the binary search is reached.
TEST(JitBlockLookupTest, EveryBlockIsFoundAndGapsAreNot) {
    constexpr uint64_t kRegion = 0x7F3400000000ULL;
    test_support::LogCapture log;
    for (int count = 1; count <= 6; count++) {
        guest_test::FakeBlockCache cache;
        cache.codeRegionStart = kRegion;
        cache.codeRegionEnd = kRegion + 0x20 + 0x40 * count + 0x10;
        for (int b = 0; b < count; b++)
            cache.blocks.push_back({kRegion + 0x20 + 0x40 * b, 0x24080000u + b, false});
        for (int b = 0; b < count; b++) {
            const uint32_t marker = 0x68000000u | (0x20 + 0x40 * b);
            EXPECT_EQ(cache.FindBlockForEmuhackOp(marker, false), b) << count << " blocks";
            EXPECT_EQ(cache.FirstOpOfBlock(b), 0x24080000u + b);
            EXPECT_EQ(cache.FindBlockForEmuhackOp(marker + 4, false), -1) << "inside block " << b;
        }
        // Inside the region but before the first block and after the last one.
        EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000000, false), -1);
        EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000010, false), -1);
        EXPECT_EQ(cache.FindBlockForEmuhackOp(0x68000000u | (0x20 + 0x40 * count), false), -1);
        EXPECT_EQ(cache.FirstOpOfBlock(count), static_cast<uint32_t>(count));
    }
    // Misses inside the region are not errors.
    EXPECT_TRUE(log.sink.lines.empty());
}

}  // namespace
