// Hand tests of the integer and Allegrex handlers: the execution model (delay slots, likely
// branches, links), the console's own ops and the places where it is not MIPS32. The common
// arithmetic is checked against qemu in MIPSQemuOracleTest.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPSInt.h"
#include "TestRunLoop.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::EncodeAddiu;
using guest_test::EncodeBranch;
using guest_test::EncodeImmediate;
using guest_test::EncodeJump;
using guest_test::EncodeSpecial;
using guest_test::InterpreterTest;
using guest_test::ReportCollector;
using guest_test::RunGuestOps;
using test_support::Alerts;
using test_support::CapturedFd;
using test_support::LogCapture;

constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12, kRa = 31;
// The exact word, function 8 with rs = 31 and the other fields 0. The delay-slot tests depend on
// this bit pattern, because a jr ra with any hint bits is treated as an ordinary jump.
constexpr uint32_t kJrRa = 0x03E00008;
// Opcode 31 with empty fields. It is OR-ed with EncodeSpecial, whose own opcode is 0, to reuse the
// same rs, rt, rd, sa and function layout.
constexpr uint32_t kSpecial3 = 0x7C000000;

// Keeps message asserts (stdout, log, alert) out of the test output and finds them.
struct AssertCapture {
    LogCapture log{Alerts::Silenced};
    CapturedFd out{1};
    // Asserts with this text raised by the interpreter (its source label, Error, CPU).
    int Count(const std::string &text) const {
        int n = 0;
        for (const std::string &line : log.Lines()) {
            // Requiring the newline right after the text makes the match exact up to the end of
            // the line. The alert copy of the message, which puts "Warning: " before the text, is
            // not counted, so one assert counts as 1.
            if (line.find(" MIPSInt:") != std::string::npos && line.find(" E[CPU]: " + text + "\n") != std::string::npos)
                n++;
        }
        return n;
    }
};

// Gives these tests their own suite name on top of the shared fixture, which starts them with PC
// at kCodeBase.
class IntegerInterpreterTest : public InterpreterTest {};

// ---- Branches and jumps ----

enum class Outcome { Taken, NotTaken, Annulled };

// A branch handler does not jump by itself. When taken, it moves PC to the delay slot, puts the
// target in nextPC and sets inDelaySlot, and the run loop finishes the jump after the next op. Not
// taken, it moves PC on by 4. A likely branch that is not taken skips its delay slot at once.
TEST_F(IntegerInterpreterTest, BranchOutcomesMovePcNextPcAndTheDelaySlotFlag) {
    constexpr uint32_t P = kCodeBase + 0x100;
    // A marker that no target in the table equals, so a branch that is not taken but still writes
    // nextPC is caught.
    constexpr uint32_t kOldNextPc = 0x0BAD0000;
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t t0, t1;
        uint32_t fpcond, vfpuCc;
        Outcome outcome;
    };
    const uint32_t beq = EncodeBranch(4, kT0, kT1, 3), bne = EncodeBranch(5, kT0, kT1, -5);
    // The rows around 0, -1 and 0x80000000 pin down the signed comparisons: blez and bgezl must
    // see 0x80000000 as negative. For opcode 1 the rt field picks the condition, and for the FPU
    // branches bits 16-17 do: 0 false, 1 true, 2 and 3 their likely forms.
    const Case cases[] = {
        {"beq equal", beq, 7, 7, 0, 0, Outcome::Taken},
        {"beq unequal", beq, 7, 8, 0, 0, Outcome::NotTaken},
        {"bne backward", bne, 7, 8, 0, 0, Outcome::Taken},
        {"blez 0", EncodeBranch(6, kT0, 0, 3), 0, 0, 0, 0, Outcome::Taken},
        {"blez min", EncodeBranch(6, kT0, 0, 3), 0x80000000, 0, 0, 0, Outcome::Taken},
        {"bgtz max", EncodeBranch(7, kT0, 0, 3), 0x7FFFFFFF, 0, 0, 0, Outcome::Taken},
        {"bgtz min", EncodeBranch(7, kT0, 0, 3), 0x80000000, 0, 0, 0, Outcome::NotTaken},
        {"bltz -1", EncodeImmediate(1, kT0, 0, 3), 0xFFFFFFFF, 0, 0, 0, Outcome::Taken},
        {"bgez -1", EncodeImmediate(1, kT0, 1, 3), 0xFFFFFFFF, 0, 0, 0, Outcome::NotTaken},
        {"beql equal", EncodeBranch(20, kT0, kT1, 3), 5, 5, 0, 0, Outcome::Taken},
        {"beql unequal", EncodeBranch(20, kT0, kT1, 3), 5, 6, 0, 0, Outcome::Annulled},
        {"bnel equal", EncodeBranch(21, kT0, kT1, 3), 5, 5, 0, 0, Outcome::Annulled},
        {"blezl 1", EncodeBranch(22, kT0, 0, 3), 1, 0, 0, 0, Outcome::Annulled},
        {"bgtzl 0", EncodeBranch(23, kT0, 0, 3), 0, 0, 0, 0, Outcome::Annulled},
        {"bltzl 0", EncodeImmediate(1, kT0, 2, 3), 0, 0, 0, 0, Outcome::Annulled},
        {"bgezl min", EncodeImmediate(1, kT0, 3, 3), 0x80000000, 0, 0, 0, Outcome::Annulled},
        {"bc1f cond 0", 0x45000003, 0, 0, 0, 0, Outcome::Taken},
        {"bc1t cond 0", 0x45010003, 0, 0, 0, 0, Outcome::NotTaken},
        {"bc1fl cond 1", 0x45020003, 0, 0, 1, 0, Outcome::Annulled},
        {"bc1tl cond 1", 0x45030003, 0, 0, 1, 0, Outcome::Taken},
        // The VFPU branches test the condition bit that op bits 18-20 select.
        {"bvt bit 5 set", 0x49000000 | (5 << 18) | (1 << 16) | 3, 0, 0, 0, 1u << 5, Outcome::Taken},
        {"bvt only bit 4 set", 0x49000000 | (5 << 18) | (1 << 16) | 3, 0, 0, 0, 1u << 4, Outcome::NotTaken},
        {"bvf bit 5 clear", 0x49000000 | (5 << 18) | 3, 0, 0, 0, 1u << 4, Outcome::Taken},
        {"bvfl bit 0 set", 0x49000000 | (2 << 16) | 3, 0, 0, 0, 1, Outcome::Annulled},
        {"bvtl bit 7 set", 0x49000000 | (7 << 18) | (3 << 16) | 3, 0, 0, 0, 0x80, Outcome::Taken},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = P;
        Cpu().r[kT0] = c.t0;
        Cpu().r[kT1] = c.t1;
        Cpu().fpcond = c.fpcond;
        // Control register 3 of the VFPU holds the condition bits that bvf and bvt test. Setting a
        // neighbouring bit, 4 instead of 5, shows that only the selected one counts.
        Cpu().vfpuCtrl[3] = c.vfpuCc;
        Cpu().nextPC = kOldNextPc;
        Cpu().inDelaySlot = false;
        Cpu().downcount = 100;
        InterpretOpcode(c.op);
        // The offset is a signed count of words from the delay slot. For bne it is -5, so the
        // target is P + 4 - 20 = P - 16.
        const int32_t offset = static_cast<int16_t>(c.op & 0xFFFF) * 4;
        switch (c.outcome) {
        case Outcome::Taken:
            EXPECT_EQ(Cpu().pc, P + 4);
            EXPECT_EQ(Cpu().nextPC, P + 4 + offset);
            EXPECT_TRUE(Cpu().inDelaySlot);
            EXPECT_EQ(Cpu().downcount, 100);
            break;
        case Outcome::NotTaken:
            EXPECT_EQ(Cpu().pc, P + 4);
            EXPECT_EQ(Cpu().nextPC, kOldNextPc);
            EXPECT_FALSE(Cpu().inDelaySlot);
            EXPECT_EQ(Cpu().downcount, 100);
            break;
        case Outcome::Annulled:
            EXPECT_EQ(Cpu().pc, P + 8);
            EXPECT_EQ(Cpu().nextPC, kOldNextPc);
            EXPECT_FALSE(Cpu().inDelaySlot);
            // The skipped delay slot is charged by the handler itself, since the run loop never
            // sees that op. The other two outcomes leave downcount alone.
            EXPECT_EQ(Cpu().downcount, 99);
            break;
        }
    }
}

TEST_F(IntegerInterpreterTest, AnnulledDelaySlotNeverRunsAndCostsACycle) {
    Place(kCodeBase, {
                         EncodeBranch(20, kT0, kT1, 2),  // beql t0, t1 (unequal)
                         EncodeAddiu(kT2, kT2, 1),       // delay slot
                         EncodeAddiu(kT3, kT3, 1),
                     });
    // t1 is still 0, so the operands differ and the likely branch skips its slot.
    Cpu().r[kT0] = 1;
    // The two ops that run are the beql at +0 and the t3 increment at +8. The t2 increment at +4
    // is passed over and does not count as an op.
    EXPECT_EQ(RunGuestOps(2), 2);
    EXPECT_EQ(Cpu().r[kT2], 0u);
    EXPECT_EQ(Cpu().r[kT3], 1u);
    EXPECT_EQ(Cpu().pc, kCodeBase + 12);
    // From 1000, the two ops that ran cost one each and the skipped slot costs one more, leaving
    // 997.
    EXPECT_EQ(Cpu().downcount, 1000 - 2 - 1);
}

TEST_F(IntegerInterpreterTest, JumpTargetsAndLinkValues) {
    // In the mirror with bit 31 set, j and jal keep the top four bits of their own address.
    constexpr uint32_t P = 0x88800100;
    // A target in the plain region: jr and jalr take the whole register, so unlike j they must not
    // pick up the top bits of P.
    constexpr uint32_t kTarget = 0x08801234 & ~3u;
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t expectedTarget;
        uint32_t linkRegister;  // 0: no link
        uint32_t t0;
    };
    // j combines 0x80000000 from its own address with 0x00800040 from the op, giving 0x80800040.
    // jal with all 26 target bits set reaches 0x8FFFFFFC. In jalr t0, t0 the target has to be read
    // before the link is written, or the jump would go to P + 8.
    const Case cases[] = {
        {"j", EncodeJump(2, 0x00800040), 0x80800040, 0, kTarget},
        {"jal", EncodeJump(3, 0x0FFFFFFC), 0x8FFFFFFC, kRa, kTarget},
        {"jr t0", EncodeSpecial(8, kT0, 0, 0), kTarget, 0, kTarget},
        {"jalr t1, t0", EncodeSpecial(9, kT0, 0, kT1), kTarget, kT1, kTarget},
        {"jalr t0, t0 jumps to the old value", EncodeSpecial(9, kT0, 0, kT0), kTarget, kT0, kTarget},
        {"jalr zero, t0 links nowhere", EncodeSpecial(9, kT0, 0, 0), kTarget, 0, kTarget},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = P;
        Cpu().inDelaySlot = false;
        // Each register gets a different value, so a link written to the wrong register, or any
        // other stray write, can be traced to its number. t0 is set afterwards because it carries
        // the jump target.
        for (uint32_t reg = 1; reg < 32; reg++)
            Cpu().r[reg] = 0x5A5A0000 + reg;
        Cpu().r[kT0] = c.t0;
        InterpretOpcode(c.op);
        EXPECT_EQ(Cpu().pc, P + 4);
        EXPECT_EQ(Cpu().nextPC, c.expectedTarget);
        EXPECT_TRUE(Cpu().inDelaySlot);
        EXPECT_EQ(Cpu().r[0], 0u);
        for (uint32_t reg = 1; reg < 32; reg++) {
            const uint32_t before = reg == kT0 ? c.t0 : 0x5A5A0000 + reg;
            // The link is P + 8, past the delay slot. Registers other than the link register must
            // keep their fill value, and t0 its target. For the rows without a link this loop
            // expects no change at all.
            EXPECT_EQ(Cpu().r[reg], reg == c.linkRegister ? P + 8 : before) << "r" << reg;
        }
    }
}

// At 0x08800100 the link is 0x08800108, which is not negative, so bltzal ra is not taken although
// ra held 0x80000000 before. At 0x88800100 the link 0x88800108 has bit 31 set, and the same op is
// taken.
TEST_F(IntegerInterpreterTest, LinkingBranchesLinkBeforeTheyReadRs) {
    struct Case {
        const char *what;
        uint32_t pc;
        uint32_t op;
        Outcome outcome;
    };
    // With rs = ra the test sees the link P + 8, negative only in the mirror with bit 31.
    const Case cases[] = {
        {"bltzal ra, positive link", 0x08800100, EncodeImmediate(1, kRa, 16, 3), Outcome::NotTaken},
        {"bltzal ra, negative link", 0x88800100, EncodeImmediate(1, kRa, 16, 3), Outcome::Taken},
        {"bgezal ra, positive link", 0x08800100, EncodeImmediate(1, kRa, 17, 3), Outcome::Taken},
        {"bgezal ra, negative link", 0x88800100, EncodeImmediate(1, kRa, 17, 3), Outcome::NotTaken},
        {"bltzall ra, positive link", 0x08800100, EncodeImmediate(1, kRa, 18, 3), Outcome::Annulled},
        {"bgezall ra, negative link", 0x88800100, EncodeImmediate(1, kRa, 19, 3), Outcome::Annulled},
        {"bgezal t0 = -1 links all the same", 0x08800100, EncodeImmediate(1, kT0, 17, 3), Outcome::NotTaken},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = c.pc;
        Cpu().r[kRa] = 0x80000000;  // would decide the test if it were read first
        Cpu().r[kT0] = 0xFFFFFFFF;
        Cpu().inDelaySlot = false;
        InterpretOpcode(c.op);
        // The link is written whatever the outcome, also when the branch is not taken or its slot
        // is annulled.
        EXPECT_EQ(Cpu().r[kRa], c.pc + 8);
        EXPECT_EQ(Cpu().inDelaySlot, c.outcome == Outcome::Taken);
        EXPECT_EQ(Cpu().pc, c.pc + (c.outcome == Outcome::Annulled ? 8 : 4));
    }
}

TEST_F(IntegerInterpreterTest, JrRaInADelaySlotLetsThePendingBranchComplete) {
    // The jr ra stands in the delay slot at +4, and the branch goes to the t4 increment at +16.
    // The t3 increments in between must not run.
    Place(kCodeBase, {
                         EncodeBranch(4, 0, 0, 3),  // beq zero, zero -> +16
                         kJrRa,
                         EncodeAddiu(kT3, kT3, 1),
                         EncodeAddiu(kT3, kT3, 1),
                         EncodeAddiu(kT4, kT4, 1),
                     });
    // Far from the code placed here, so following ra would show clearly in PC.
    Cpu().r[kRa] = 0x08900000;
    AssertCapture asserts;
    // Runs only the beq, which leaves PC at +4 with the jump to +16 still pending.
    EXPECT_EQ(RunGuestOps(1), 1);
    // The jr ra itself does nothing at all, not even PC += 4.
    InterpretOpcode(kJrRa);
    EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    EXPECT_EQ(Cpu().nextPC, kCodeBase + 16);
    EXPECT_TRUE(Cpu().inDelaySlot);

    // PC has not moved, so the run loop executes the jr ra again as the delay slot. As the op
    // leaves nextPC and the flag alone, the loop then completes the beq, and the second op is the
    // one at +16.
    EXPECT_EQ(RunGuestOps(2), 2);  // the delay slot, then the branch target
    EXPECT_EQ(Cpu().r[kT3], 0u);
    EXPECT_EQ(Cpu().r[kT4], 1u);
    EXPECT_EQ(Cpu().pc, kCodeBase + 20);
    EXPECT_EQ(asserts.Count("Jump in delay slot :("), 0);
}

TEST_F(IntegerInterpreterTest, OtherJumpsInADelaySlotAssertAndThenWin) {
    constexpr uint32_t kBranchTarget = kCodeBase + 0x40;
    constexpr uint32_t kJumpTarget = kCodeBase + 0x80;
    struct Case {
        const char *what;
        uint32_t op;
        bool links;
    };
    // These jumps all raise the assert and still write nextPC. The last row differs from the plain
    // jr ra by one bit, 0x03E00408 instead of 0x03E00008, which is enough to lose the special
    // treatment.
    const Case cases[] = {
        {"j", EncodeJump(2, kJumpTarget), false},
        {"jal", EncodeJump(3, kJumpTarget), true},
        {"jr t0", EncodeSpecial(8, kT0, 0, 0), false},
        {"jalr t0", EncodeSpecial(9, kT0, 0, kRa), true},
        {"jr ra with a hint is not the exact op", kJrRa | (1 << 10), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The offset is (0x40 - 4) / 4 = 15 words, so the beq and the jump after it aim at
        // different addresses.
        Place(kCodeBase, {EncodeBranch(4, 0, 0, (kBranchTarget - kCodeBase - 4) / 4), c.op});
        Cpu().pc = kCodeBase;
        Cpu().inDelaySlot = false;
        // t0 and ra both hold the jump target, so the register rows end at the same address
        // whichever of the two they use. The linking rows then overwrite ra.
        Cpu().r[kT0] = kJumpTarget;
        Cpu().r[kRa] = kJumpTarget;
        AssertCapture asserts;
        EXPECT_EQ(RunGuestOps(2), 2);
        // The jump replaced the pending target in nextPC, and the run loop completed it right
        // after this delay slot. The op following the jump at +8 therefore does not run.
        EXPECT_EQ(Cpu().pc, kJumpTarget);
        EXPECT_FALSE(Cpu().inDelaySlot);
        // The link counts from the jump's own address: +4 + 8 = +12.
        EXPECT_EQ(Cpu().r[kRa], c.links ? kCodeBase + 12 : kJumpTarget);
        EXPECT_EQ(asserts.Count("Jump in delay slot :("), 1);
    }
}

TEST_F(IntegerInterpreterTest, TakenBranchInADelaySlotReplacesTheTarget) {
    Place(kCodeBase, {
                         EncodeBranch(4, 0, 0, 15),    // beq zero, zero -> +0x40
                         EncodeBranch(5, kT0, 0, 31),  // bne t0, zero -> +0x84 from here
                     });
    Cpu().r[kT0] = 1;
    AssertCapture asserts;
    // Runs the beq and then the bne in its slot. Both write nextPC, and the later write is the one
    // the run loop uses.
    EXPECT_EQ(RunGuestOps(2), 2);
    // The bne stands at +4, so its target is 4 + 4 + 31 * 4 = 132, or +0x84, rather than the +0x40
    // of the beq.
    EXPECT_EQ(Cpu().pc, kCodeBase + 4 + 4 + 31 * 4);
    EXPECT_FALSE(Cpu().inDelaySlot);
    // Unlike the jumps in the test above, a branch in a delay slot logs nothing.
    EXPECT_TRUE(asserts.log.sink.lines.empty());
}

// ---- ALU ----

TEST_F(IntegerInterpreterTest, RegisterZeroIsNeverWritten) {
    constexpr uint32_t kData = kCodeBase + 0x1000;
    WriteGuestU32(0x12345678, kData);
    struct Case {
        const char *what;
        uint32_t op;
    };
    // Each op names r0 as its destination while the inputs below would give a non-zero result: clz
    // of 0 is 32, for example, and max of 0x80000001 and 3 is 3. A new row needs such inputs too,
    // or it proves nothing. The sc row can overwrite the word at kData, so the loads that need it
    // non-zero come first.
    const Case cases[] = {
        {"addiu", EncodeAddiu(0, kT0, 5)},
        {"lui", EncodeImmediate(15, 0, 0, 0x1234)},
        {"slti", EncodeImmediate(10, kT0, 0, 100)},
        {"addu", EncodeSpecial(33, kT0, kT1, 0)},
        {"movn", EncodeSpecial(11, kT0, kT1, 0)},
        {"movz", EncodeSpecial(10, kT0, 0, 0)},
        {"max", EncodeSpecial(44, kT0, kT1, 0)},
        {"sll", EncodeSpecial(0, 0, kT0, 0, 1)},
        {"srav", EncodeSpecial(7, kT1, kT0, 0)},
        {"clz", EncodeSpecial(22, kT2, 0, 0)},
        {"clo", EncodeSpecial(23, kT0, 0, 0)},
        {"mfhi", EncodeSpecial(16, 0, 0, 0)},
        {"mflo", EncodeSpecial(18, 0, 0, 0)},
        {"ext", kSpecial3 | EncodeSpecial(0, kT0, 0, 7, 0)},
        {"ins", kSpecial3 | EncodeSpecial(4, kT0, 0, 7, 0)},
        {"seb", kSpecial3 | EncodeSpecial(0x20, 0, kT0, 0, 16)},
        {"wsbh", kSpecial3 | EncodeSpecial(0x20, 0, kT0, 0, 2)},
        {"bitrev", kSpecial3 | EncodeSpecial(0x20, 0, kT0, 0, 20)},
        {"lw", EncodeImmediate(35, kT3, 0, 0)},
        {"lwl", EncodeImmediate(34, kT3, 0, 1)},
        {"ll", EncodeImmediate(48, kT3, 0, 0)},
        {"sc", EncodeImmediate(56, kT3, 0, 0)},
        {"mfc1", 0x44000800},
        {"cfc1 $31", 0x4440F800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        Cpu().r[kT0] = 0x80000001;
        Cpu().r[kT1] = 0x00000003;
        Cpu().r[kT2] = 0;
        Cpu().r[kT3] = kData;
        Cpu().hi = Cpu().lo = 0xABCDEF01;
        Cpu().fi[1] = 0x3F800000;
        Cpu().fcr31 = 3;
        // With the flag set, sc succeeds and would report 1 in rt. Without it the result would be
        // 0 and could not be told apart from an untouched r0.
        Cpu().llBit = 1;
        InterpretOpcode(c.op);
        EXPECT_EQ(Cpu().r[0], 0u);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
}

TEST_F(IntegerInterpreterTest, AddAndSubWrapAndWarnOnceBetweenThem) {
    // The warning's mark lives for the process: look at it in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body ends the child process with its own exit code, since that is the one result the
    // parent sees. A failed check is named on stderr.
    auto body = [this] {
        LogCapture log;
        int failures = 0;
        auto check = [&](bool ok, const char *what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);
                failures++;
            }
        };
        // 0x7FFFFFFF + 1 wraps to 0x80000000, and taking 1 away again wraps back to 0x7FFFFFFF.
        // Both steps overflow as signed arithmetic, so the handlers must compute them unsigned and
        // must not trap.
        Cpu().r[kT0] = 0x7FFFFFFF;
        Cpu().r[kT1] = 1;
        InterpretOpcode(EncodeSpecial(32, kT0, kT1, kT2));  // add: overflows, no trap
        check(Cpu().r[kT2] == 0x80000000, "add wraps");
        InterpretOpcode(EncodeSpecial(34, kT2, kT1, kT3));  // sub: overflows back
        check(Cpu().r[kT3] == 0x7FFFFFFF, "sub wraps");
        InterpretOpcode(EncodeImmediate(8, kT0, kT4, 1));  // addi
        check(Cpu().r[kT4] == 0x80000000, "addi wraps");
        // The same overflow as the first add, at a later address. It has to stay silent because
        // the mark is already set.
        InterpretOpcode(EncodeSpecial(32, kT0, kT1, kT2));
        check(log.Count("WARNING : exception-causing add at 08800000") == 1, "one add warning, at the first add");
        // Counting the shorter text covers the add, sub and addi warnings together, so any second
        // warning among the four ops fails.
        check(log.Count("exception-causing") == 1, "nothing for the sub or the second add");
        check(log.HasLineEndingWith(" E[CPU]: WARNING : exception-causing add at 08800000\n"), "Error on CPU");
        check(Cpu().pc == kCodeBase + 16, "PC moved past all four");
        std::exit(failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(IntegerInterpreterTest, AllegrexOps) {
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t rs, rt;  // inputs in t0 (rs) and t1 (rt)
        uint32_t target;  // the register written
        uint32_t expected;
    };
    // The same sub-operations are reached through function 0x20 and partly through 0x18. The sa
    // field selects which one runs.
    const uint32_t bshfl = kSpecial3 | 0x20, bshfl18 = kSpecial3 | 0x18;
    // max and min compare as signed, so 0xFFFFFFFF is -1 and loses to 1 in max. ins with pos 4 and
    // msb 7 puts the low 4 bits of rs, 5, into bits 4-7 of rt: 0xAAAAAAAA becomes 0xAAAAAA5A. ext
    // stores size - 1, so the field value 3 takes 4 bits: 0x12345678 >> 4 ends in 7. In the row
    // with msb below pos, 0x12345678 is masked to 0x02345678, shifted to 0x34567800 and joined
    // with the kept low byte 0xDD.
    const Case cases[] = {
        {"max", EncodeSpecial(44, kT0, kT1, kT2), 0xFFFFFFFF, 1, kT2, 1},
        {"max of min and max", EncodeSpecial(44, kT0, kT1, kT2), 0x80000000, 0x7FFFFFFF, kT2, 0x7FFFFFFF},
        {"min", EncodeSpecial(45, kT0, kT1, kT2), 0xFFFFFFFF, 1, kT2, 0xFFFFFFFF},
        {"min of min and max", EncodeSpecial(45, kT0, kT1, kT2), 0x7FFFFFFF, 0x80000000, kT2, 0x80000000},
        {"bitrev", bshfl | EncodeSpecial(0, 0, kT1, kT2, 20), 0, 0x00000001, kT2, 0x80000000},
        {"bitrev pattern", bshfl | EncodeSpecial(0, 0, kT1, kT2, 20), 0, 0x12345678, kT2, 0x1E6A2C48},
        {"wsbw", bshfl | EncodeSpecial(0, 0, kT1, kT2, 3), 0, 0x11223344, kT2, 0x44332211},
        {"wsbh", bshfl | EncodeSpecial(0, 0, kT1, kT2, 2), 0, 0x11223344, kT2, 0x22114433},
        {"seb through funct 0x18", bshfl18 | EncodeSpecial(0, 0, kT1, kT2, 16), 0, 0x00000080, kT2, 0xFFFFFF80},
        {"seh through funct 0x18", bshfl18 | EncodeSpecial(0, 0, kT1, kT2, 24), 0, 0x00017FFF, kT2, 0x00007FFF},
        {"bitrev through funct 0x18", bshfl18 | EncodeSpecial(0, 0, kT1, kT2, 20), 0, 2, kT2, 0x40000000},
        {"ins pos 4 msb 7", kSpecial3 | EncodeSpecial(4, kT0, kT1, 7, 4), 0xFFFFFFF5, 0xAAAAAAAA, kT1, 0xAAAAAA5A},
        // msb below pos still yields the wrapped mask: 0x0FFFFFFF, shifted by 8 within 32 bits.
        {"ins msb 3 pos 8", kSpecial3 | EncodeSpecial(4, kT0, kT1, 3, 8), 0x12345678, 0xAABBCCDD, kT1, 0x345678DD},
        {"ext pos 4 size 4", kSpecial3 | EncodeSpecial(0, kT0, kT1, 3, 4), 0x12345678, 0, kT1, 0x7},
        {"ext pos 0 size 32", kSpecial3 | EncodeSpecial(0, kT0, kT1, 31, 0), 0x87654321, 0, kT1, 0x87654321},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        Cpu().r[kT0] = c.rs;
        // For ins this register is both input and destination, since the bits outside the field
        // are kept.
        Cpu().r[kT1] = c.rt;
        Cpu().r[kT2] = 0xDEADBEEF;
        AssertCapture asserts;
        InterpretOpcode(c.op);
        EXPECT_EQ(Cpu().r[c.target], c.expected);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
        EXPECT_TRUE(asserts.log.sink.lines.empty());
    }
}

// An op that a handler does not know must assert once and write no result. Most rows then step
// over it, while the branch and jump handlers leave PC alone.
TEST_F(IntegerInterpreterTest, UnsupportedEncodingsAssertAndSkip) {
    struct Case {
        const char *what;
        // Rows name a handler directly where the op would normally be sent elsewhere. Opcode 8,
        // for example, is addi and reaches InterpretBranch only through such a call.
        void (*handler)(uint32_t);
        uint32_t op;
        const char *text;
        uint32_t pcAdvance;
    };
    const char *generic = "Trying to interpret instruction that can't be interpreted";
    const char *allegrex = "Trying to interpret ALLEGREX instruction that can't be interpreted";
    const Case cases[] = {
        {"wsbh through funct 0x18", InterpretOpcode, kSpecial3 | 0x18 | EncodeSpecial(0, 0, kT1, kT2, 2), allegrex, 4},
        {"wsbw through funct 0x18", InterpretOpcode, kSpecial3 | 0x18 | EncodeSpecial(0, 0, kT1, kT2, 3), allegrex, 4},
        {"byte swap sa 4", InterpretByteSwap, kSpecial3 | 0x20 | EncodeSpecial(0, 0, kT1, kT2, 4), allegrex, 4},
        {"sign extend sa 17", InterpretSignExtendReverse, kSpecial3 | 0x20 | EncodeSpecial(0, 0, kT1, kT2, 17),
         allegrex, 4},
        {"srl with rs field 2", InterpretOpcode, EncodeSpecial(2, 2, kT1, kT2, 4), generic, 4},
        {"srlv with sa field 2", InterpretOpcode, EncodeSpecial(6, kT0, kT1, kT2, 2), generic, 4},
        {"register ALU funct 40", InterpretRegisterAlu, EncodeSpecial(40, kT0, kT1, kT2), generic, 4},
        {"shift funct 1", InterpretShift, EncodeSpecial(1, kT0, kT1, kT2), generic, 4},
        {"HI/LO funct 20", InterpretHiLo, EncodeSpecial(20, kT0, kT1, kT2), generic, 4},
        {"bit field funct 1", InterpretBitField, kSpecial3 | EncodeSpecial(1, kT0, kT2, 7), generic, 4},
        {"immediate ALU opcode 16", InterpretImmediateAlu, EncodeImmediate(16, kT0, kT2, 1), generic, 4},
        {"load/store opcode 39", InterpretLoadStore, EncodeImmediate(39, kT0, kT2, 0),
         "Trying to interpret Mem instruction that can't be interpreted", 4},
        {"linked access opcode 35", InterpretLinkedAccess, EncodeImmediate(35, kT0, kT2, 0),
         "Trying to interpret Mem instruction that can't be interpreted", 4},
        // Branch handlers given a foreign op leave PC where it is.
        {"branch opcode 8", InterpretBranch, EncodeImmediate(8, kT0, kT2, 1), generic, 0},
        {"REGIMM rt 4", InterpretRegImmBranch, EncodeImmediate(1, kT0, 4, 1), generic, 0},
        {"jump opcode 4", InterpretJump, EncodeImmediate(4, 0, 0, 1), generic, 0},
        {"register jump funct 10", InterpretRegisterJump, EncodeSpecial(10, kT0, 0, kT2), generic, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        // A valid guest address, so the load and store rows fail because of their opcode and not
        // because of a bad address.
        Cpu().r[kT0] = kCodeBase + 0x800;
        Cpu().r[kT1] = 0x11223344;
        Cpu().r[kT2] = 0xDEADBEEF;
        AssertCapture asserts;
        c.handler(c.op);
        EXPECT_EQ(asserts.Count(c.text), 1);
        EXPECT_TRUE(asserts.log.Contains("Warning: " + std::string(c.text)));  // and it was alerted
        // Finish hands over what went to stdout, so it has to follow the handler call.
        EXPECT_NE(asserts.out.Finish().find(c.text), std::string::npos);    // and printed
        // Most rows name t2 in a destination field, so the marker shows that the assert path
        // writes nothing there.
        EXPECT_EQ(Cpu().r[kT2], 0xDEADBEEFu);
        EXPECT_EQ(Cpu().pc, kCodeBase + c.pcAdvance);
        EXPECT_FALSE(Cpu().inDelaySlot);
    }
}

TEST_F(IntegerInterpreterTest, DivisionEdges) {
    struct Case {
        const char *what;
        uint32_t funct;  // 26 div, 27 divu
        uint32_t rs, rt;
        uint32_t hi, lo;
    };
    // HI starts from a value no division in the table produces, because one row expects it to
    // survive.
    constexpr uint32_t kOldHi = 0x13572468;
    // 0x80000000 / -1 does not fit in 32 signed bits, and the host division would be undefined and
    // can trap, so it needs its own case: LO gets 0x80000000 and HI stays. A zero divisor likewise
    // has to be caught first, and it clears both registers. -7 / 2 gives -3 with remainder -1, the
    // remainder taking the sign of the dividend.
    const Case cases[] = {
        {"div min by -1 keeps HI", 26, 0x80000000, 0xFFFFFFFF, kOldHi, 0x80000000},
        {"div by zero", 26, 12345, 0, 0, 0},
        {"div negative by zero", 26, 0x80000000, 0, 0, 0},
        {"divu by zero", 27, 0xFFFFFFFF, 0, 0, 0},
        {"div truncates toward zero", 26, static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-1),
         static_cast<uint32_t>(-3)},
        {"divu of min by -1", 27, 0x80000000, 0xFFFFFFFF, 0x80000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        Cpu().r[kT0] = c.rs;
        Cpu().r[kT1] = c.rt;
        Cpu().hi = kOldHi;
        // Not an expected value in any row, so LO has to be written even where the result is 0.
        Cpu().lo = 0x24681357;
        InterpretOpcode(EncodeSpecial(c.funct, kT0, kT1, 0));
        EXPECT_EQ(Cpu().hi, c.hi);
        EXPECT_EQ(Cpu().lo, c.lo);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
}

// ---- Memory ----

TEST_F(IntegerInterpreterTest, LoadsIntoR0TouchNoMemory) {
    // With r0 as the base, the offset alone is the address, and nothing is mapped there.
    constexpr uint32_t kBad = 0x00000100;
    ReportCollector reports;
    LogCapture log(Alerts::Silenced);
    // The opcodes run from lb to lwr. The log and the reports are checked once after the loop, so
    // a single access by any of the seven would show.
    for (uint32_t opcode : {32u, 33u, 34u, 35u, 36u, 37u, 38u}) {
        SCOPED_TRACE(opcode);
        Cpu().pc = kCodeBase;
        InterpretOpcode(EncodeImmediate(opcode, 0, 0, kBad));
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
    EXPECT_TRUE(log.sink.lines.empty());
    EXPECT_TRUE(reports.texts().empty());

    // The same load into t0 does read, and is reported.
    InterpretOpcode(EncodeImmediate(35, 0, kT0, kBad));
    EXPECT_TRUE(log.Contains("ReadFromHardware: Invalid address 00000100"));

    // A store from r0 stores 0.
    constexpr uint32_t kData = kCodeBase + 0x1000;
    // All ones, so the 0 read back can only come from the store.
    WriteGuestU32(0xFFFFFFFF, kData);
    Cpu().r[kT1] = kData;
    InterpretOpcode(EncodeImmediate(43, kT1, 0, 0));
    EXPECT_EQ(ReadGuestU32(kData), 0u);
}

TEST_F(IntegerInterpreterTest, UnalignedWordLoadsAtAnAlignedAddress) {
    constexpr uint32_t kData = kCodeBase + 0x1000;
    // Guest memory is little-endian, so the byte at kData itself is the lowest one, 0xD4.
    WriteGuestU32(0xA1B2C3D4, kData);
    Cpu().r[kT0] = kData;
    Cpu().r[kT1] = 0x11223344;
    InterpretOpcode(EncodeImmediate(34, kT0, kT1, 0));  // lwl: byte at A into bits 24-31
    // Only the top byte is replaced. The lower 24 bits of the old register value, 0x223344, stay,
    // which is why t1 is loaded with a known value before each op.
    EXPECT_EQ(Cpu().r[kT1], 0xD4223344u);
    Cpu().r[kT1] = 0x11223344;
    InterpretOpcode(EncodeImmediate(38, kT0, kT1, 0));  // lwr: the whole word
    EXPECT_EQ(Cpu().r[kT1], 0xA1B2C3D4u);
}

TEST_F(IntegerInterpreterTest, LoadLinkedAndStoreConditional) {
    constexpr uint32_t kData = kCodeBase + 0x1000;
    // Both ops use offset 4 and share the address kData + 4, while sc works on t1 and ll on t2, so
    // the loaded value and the success flag can be checked apart.
    const uint32_t sc = EncodeImmediate(56, kT0, kT1, 4), ll = EncodeImmediate(48, kT0, kT2, 4);
    WriteGuestU32(0x600D600D, kData + 4);
    Cpu().r[kT0] = kData;

    // Without ll: nothing stored, rt = 0.
    Cpu().r[kT1] = 0x11111111;
    InterpretOpcode(sc);
    EXPECT_EQ(ReadGuestU32(kData + 4), 0x600D600Du);
    EXPECT_EQ(Cpu().r[kT1], 0u);
    EXPECT_EQ(Cpu().llBit, 0u);

    InterpretOpcode(ll);
    EXPECT_EQ(Cpu().r[kT2], 0x600D600Du);
    EXPECT_EQ(Cpu().llBit, 1u);

    // The flag is never cleared: both sc store.
    Cpu().r[kT1] = 0x22222222;
    InterpretOpcode(sc);
    EXPECT_EQ(ReadGuestU32(kData + 4), 0x22222222u);
    EXPECT_EQ(Cpu().r[kT1], 1u);
    // sc overwrote rt with its result 1, so the value to store must be loaded again before the
    // next one.
    Cpu().r[kT1] = 0x33333333;
    InterpretOpcode(sc);
    EXPECT_EQ(ReadGuestU32(kData + 4), 0x33333333u);
    EXPECT_EQ(Cpu().r[kT1], 1u);
    // Four ops so far: the refused sc, the ll and two sc that stored. The refused one moved PC on
    // as well.
    EXPECT_EQ(Cpu().pc, kCodeBase + 16);

    // ll into r0 reads nothing, not even a bad address, but sets the flag.
    Cpu().llBit = 0;
    // With base 0 and offset 4 a real read would hit an unmapped address and be logged, so the
    // empty log shows that only the flag was touched.
    Cpu().r[kT0] = 0;
    LogCapture log(Alerts::Silenced);
    InterpretOpcode(EncodeImmediate(48, kT0, 0, 4));
    EXPECT_EQ(Cpu().llBit, 1u);
    EXPECT_TRUE(log.sink.lines.empty());
}

}  // namespace
