// Hand tests of the FPU and system handlers: the console's own float-to-integer rules, the
// control registers, syscall and break, cache, the interrupt ops and the emuhack op. The
// IEEE arithmetic and the in-range conversions are checked against qemu in
// MIPSQemuOracleTest.cpp.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "Core/Core.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPSInt.h"
#include "RecordingTranslator.h"
#include "TestRunLoop.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::EncodeAddiu;
using guest_test::EncodeBranch;
using guest_test::EncodeImmediate;
using guest_test::InterpreterTest;
using guest_test::RecordingTranslator;
using guest_test::ReportCollector;
using guest_test::RunGuestOps;
using test_support::Alerts;
using test_support::CapturedFd;
using test_support::LogCapture;

// Register numbers serve two purposes here: they fill the operand fields of encoded ops and index
// Cpu().r when a result is checked.
constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10, kV0 = 2, kRa = 31;

// Expected floats are compared as bit patterns, because a float comparison would treat +0 and -0
// as equal and a NaN as unequal to itself.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// COP1 ops; fd, fs, ft are FPU register numbers.
constexpr uint32_t FpuSingle(uint32_t function, uint32_t fd, uint32_t fs, uint32_t ft = 0) {
    // The base holds the COP1 opcode with format 16 (single), and function fills bits 0-5.
    // FpuSingle(13, 2, 0), for example, gives 0x4600008D, trunc.w.s f2, f0.
    return 0x46000000 | (ft << 16) | (fs << 11) | (fd << 6) | function;
}
constexpr uint32_t FpuMove(uint32_t sub, uint32_t rt, uint32_t fs) {
    // sub lands in bits 21-25, where 2 selects cfc1 and 6 selects ctc1. FpuMove(6, 8, 31) gives
    // 0x44C8F800, ctc1 of t0 into control register 31.
    return 0x44000000 | (sub << 21) | (rt << 16) | (fs << 11);
}
// FpuSingle cannot build this op, since its format field is 20 (word, an integer source) instead
// of 16.
constexpr uint32_t kCvtSW = 0x46800000 | (0 << 11) | (2 << 6) | 32;  // cvt.s.w f2, f0

// Adds nothing to the base fixture except a suite name. Tests that never set PC themselves count
// on it starting at kCodeBase, and some count on t1 and t2 starting at 0.
class FpuInterpreterTest : public InterpreterTest {};

// ---- Conversions ----

TEST_F(FpuInterpreterTest, FloatToIntegerConversions) {
    enum : uint32_t { kRound = 12, kTrunc = 13, kCeil = 14, kFloor = 15, kCvt = 36 };
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        uint32_t function;
        uint32_t mode;  // FCR31 bits 0-1, read by cvt.w.s only
        uint32_t input;
        uint32_t expected;
    };
    // The round.w.s rows follow floor(x + 0.5f) with the sum rounded to single. 0.49999997f + 0.5f
    // becomes 1.0f and gives 1, and 8388609.0f + 0.5f becomes 8388610.0f, where exact arithmetic
    // would give 0 and 8388609. Negative halves also go up: -2.5 + 0.5 = -2. Among the
    // out-of-range rows, 2147483648.0f is one above the largest int32, while -2147483648.0f still
    // fits and converts exactly. A positive infinity gives 0x7FFFFFFF even for the ops that answer
    // 0x80000000 to 3e9f, so infinity needs its own case ahead of the range check.
    const Case cases[] = {
        // round.w.s: halves up, through the single-precision sum.
        {kRound, 0, Bits(2.5f), 3},
        {kRound, 0, Bits(-2.5f), static_cast<uint32_t>(-2)},
        {kRound, 0, Bits(-0.5f), 0},
        {kRound, 0, Bits(0.49999997f), 1},
        {kRound, 0, Bits(8388609.0f), 8388610},
        {kRound, 3, Bits(-1.75f), static_cast<uint32_t>(-2)},
        // cvt.w.s in mode 0: ties to even.
        {kCvt, 0, Bits(2.5f), 2},
        {kCvt, 0, Bits(3.5f), 4},
        {kCvt, 0, Bits(-2.5f), static_cast<uint32_t>(-2)},
        {kCvt, 1, Bits(-2.7f), static_cast<uint32_t>(-2)},
        {kCvt, 2, Bits(-2.7f), static_cast<uint32_t>(-2)},
        {kCvt, 2, Bits(2.1f), 3},
        {kCvt, 3, Bits(-2.1f), static_cast<uint32_t>(-3)},
        // Out of range: trunc.w.s saturates upward, the rest give 0x80000000.
        {kTrunc, 0, Bits(3e9f), 0x7FFFFFFF},
        {kTrunc, 0, Bits(-3e9f), 0x80000000},
        {kCeil, 0, Bits(3e9f), 0x80000000},
        {kFloor, 0, Bits(3e9f), 0x80000000},
        {kRound, 0, Bits(3e9f), 0x80000000},
        {kCvt, 0, Bits(3e9f), 0x80000000},
        {kCvt, 1, Bits(3e9f), 0x80000000},
        {kCvt, 2, Bits(-3e9f), 0x80000000},
        {kTrunc, 0, Bits(2147483648.0f), 0x7FFFFFFF},
        {kTrunc, 0, Bits(-2147483648.0f), 0x80000000},
        {kFloor, 0, Bits(-2147483648.0f), 0x80000000},
        // Infinities and NaNs, whatever the sign of the NaN.
        {kRound, 0, Bits(inf), 0x7FFFFFFF},
        {kTrunc, 0, Bits(inf), 0x7FFFFFFF},
        {kCeil, 0, Bits(inf), 0x7FFFFFFF},
        {kFloor, 0, Bits(-inf), 0x80000000},
        {kCvt, 2, Bits(-inf), 0x80000000},
        {kCvt, 0, 0x7FC00000, 0x7FFFFFFF},
        {kTrunc, 0, 0xFFC00000, 0x7FFFFFFF},
        {kFloor, 0, 0xFF800001, 0x7FFFFFFF},
        {kRound, 0, 0x7F800001, 0x7FFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "function " << c.function << " mode " << c.mode << " input "
                                          << std::hex << c.input);
        Cpu().pc = kCodeBase;
        Cpu().fcr31 = c.mode;
        // The input goes in as raw bits, so a signalling pattern such as 0x7F800001 cannot be
        // changed by a host float load on the way.
        Cpu().fi[0] = c.input;
        // No row expects this marker, so a handler that leaves fd unwritten fails.
        Cpu().fi[2] = 0xDEADBEEF;
        InterpretOpcode(FpuSingle(c.function, 2, 0));
        EXPECT_EQ(Cpu().fi[2], c.expected);
        // fs is f0 and fd is f2, so a conversion that also changes its source shows up here.
        EXPECT_EQ(Cpu().fi[0], c.input);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
}

// Calls the rounding helper directly on doubles, with no guest state. The comparison is numeric,
// so for -0.5 a result of -0.0 passes as well as 0.0.
TEST(RoundHalfToEvenTest, TiesGoToTheEvenNeighbour) {
    struct Case {
        double input, expected;
    };
    // 1e10 + 0.5 is exact in a double and lies beyond the int32 range, so the helper must not
    // round through a 32-bit integer. 8388607.5 is a tie whose even neighbour is the upper one,
    // 8388608.
    const Case cases[] = {
        {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {3.5, 4.0}, {-0.5, 0.0}, {-1.5, -2.0}, {-2.5, -2.0},
        {2.4999, 2.0}, {2.5001, 3.0}, {-2.5001, -3.0}, {7.0, 7.0}, {-7.0, -7.0}, {0.0, 0.0},
        {8388607.5, 8388608.0}, {1e10 + 0.5, 1e10},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RoundHalfToEven(c.input), c.expected) << c.input;
}

TEST(FloatIsNaNTest, AllOnesExponentAndANonZeroMantissa) {
    struct Case {
        uint32_t bits;
        bool nan;
    };
    // The rows sit on both sides of the border. 0x7F800000 is infinity, and setting its lowest
    // mantissa bit makes 0x7F800001 a NaN. 0x7F7FFFFF is the largest finite value and 0x00000001
    // the smallest denormal. The sign bit must not matter.
    const Case cases[] = {
        {0x7F800000, false}, {0xFF800000, false}, {0x7F7FFFFF, false}, {0x00000001, false},
        {0x7F800001, true},  {0x7FC00000, true},  {0xFFFFFFFF, true},  {0xFFC00000, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FloatIsNaN(std::bit_cast<float>(c.bits)), c.nan) << std::hex << c.bits;
}

// ---- Moves, sign ops, compares ----

TEST_F(FpuInterpreterTest, SignOpsWorkOnTheBitsAlsoForNaN) {
    struct Case {
        const char *what;
        uint32_t op;
        uint32_t input, expected;
    };
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to
    // the one with the even mantissa, 16777216. The word 0x80000000 is taken as signed, hence
    // -2147483648.0f.
    const Case cases[] = {
        {"abs.s of a negative NaN keeps its payload", FpuSingle(5, 2, 0), 0xFFC12345, 0x7FC12345},
        {"abs.s of -0", FpuSingle(5, 2, 0), 0x80000000, 0x00000000},
        {"neg.s of a NaN", FpuSingle(7, 2, 0), 0x7F800001, 0xFF800001},
        {"neg.s of +0", FpuSingle(7, 2, 0), 0x00000000, 0x80000000},
        {"mov.s is a raw copy", FpuSingle(6, 2, 0), 0xFFC00001, 0xFFC00001},
        {"cvt.s.w rounds ties to even", kCvtSW, 16777217, Bits(16777216.0f)},
        {"cvt.s.w of min", kCvtSW, 0x80000000, Bits(-2147483648.0f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        Cpu().fi[0] = c.input;
        InterpretOpcode(c.op);
        // f2 is not reset between rows, but neighbouring rows expect different values, so a result
        // left over from the previous row fails. Keep that in mind when adding or reordering rows.
        EXPECT_EQ(Cpu().fi[2], c.expected);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
}

TEST_F(FpuInterpreterTest, ComparesWithNaNAndSignedZero) {
    const uint32_t nan = 0x7FC00000;
    struct Case {
        const char *what;
        uint32_t condition;  // 0-15
        uint32_t fs, ft;
        uint32_t expected;
    };
    // The condition number is a set of bits: 1 accepts unordered operands, 2 equal, 4 less, and 8
    // marks the signalling form. c.ole is 6 = 4 + 2, so it holds for -0 and +0 because they are
    // equal, while c.olt, 4 alone, does not. Conditions 12 and 13 must give the same answer for a
    // NaN as their quiet forms 4 and 5.
    const Case cases[] = {
        {"c.olt with a NaN", 4, nan, Bits(1.0f), 0},
        {"c.ult with a NaN", 5, Bits(1.0f), nan, 1},
        {"c.lt (signalling olt) with a NaN", 12, nan, nan, 0},
        {"c.nge (signalling ult) with a NaN", 13, nan, Bits(1.0f), 1},
        {"c.eq of +0 and -0", 2, 0x00000000, 0x80000000, 1},
        {"c.seq of +0 and -0", 10, 0x80000000, 0x00000000, 1},
        {"c.olt of -0 and +0", 4, 0x80000000, 0x00000000, 0},
        {"c.ole of -0 and +0", 6, 0x80000000, 0x00000000, 1},
        {"c.un of two numbers", 1, Bits(1.0f), Bits(2.0f), 0},
        {"c.f of anything", 0, nan, nan, 0},
        {"c.ngl (ueq) of a NaN", 11, nan, nan, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cpu().pc = kCodeBase;
        Cpu().fi[0] = c.fs;
        Cpu().fi[1] = c.ft;
        // Starts from the opposite answer, so a compare that never writes fpcond fails in both
        // directions.
        Cpu().fpcond = 1 - c.expected;
        // Compares occupy functions 48-63, with the condition in the low four bits. c.olt.s f0, f1
        // is function 52, giving 0x46010034.
        InterpretOpcode(FpuSingle(48 | c.condition, 0, 0, 1));
        EXPECT_EQ(Cpu().fpcond, c.expected);
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
}

TEST_F(FpuInterpreterTest, ControlRegisterReadsAndWrites) {
    LogCapture log(Alerts::Silenced);
    ReportCollector reports;

    // ctc1 $31 keeps the writable bits and takes the condition from bit 23.
    Cpu().r[kT0] = 0xFFFFFFFF;
    InterpretOpcode(FpuMove(6, kT0, 31));
    // Of the 32 ones written, bits 0-16, 23 and 24 survive. Bits 17-22 and 25-31 are dropped.
    EXPECT_EQ(Cpu().fcr31, 0x0181FFFFu);
    EXPECT_EQ(Cpu().fpcond, 1u);
    EXPECT_TRUE(log.HasLineEndingWith(" D[CPU]: FCR31 written to, value ffffffff\n"));
    // A write to a known register leaves just its debug line, with no warning beside it.
    EXPECT_EQ(log.sink.lines.size(), 1u);

    // cfc1 $31 merges the condition of the last compare into bit 23.
    Cpu().fcr31 = 0x00000002;
    Cpu().fi[0] = Bits(1.0f);
    InterpretOpcode(FpuSingle(50, 0, 0, 0));  // c.eq.s f0, f0 holds
    InterpretOpcode(FpuMove(2, kT1, 31));
    // 0x00000002 with bit 23 added is 0x00800002. The merged value goes to rt and is also stored
    // back into fcr31, which the next check and the rt = 0 case below rely on.
    EXPECT_EQ(Cpu().r[kT1], 0x00800002u);
    EXPECT_EQ(Cpu().fcr31, 0x00800002u);

    // cfc1 with rt = 0 changes nothing, FCR31 included.
    Cpu().fpcond = 0;
    InterpretOpcode(FpuMove(2, 0, 31));
    EXPECT_EQ(Cpu().fcr31, 0x00800002u);
    EXPECT_EQ(Cpu().r[0], 0u);

    InterpretOpcode(FpuMove(2, kT1, 0));
    // Control register 0 reads as a fixed value. It counts as a known register, so nothing has
    // been reported up to this point.
    EXPECT_EQ(Cpu().r[kT1], 0x3351u);
    EXPECT_TRUE(reports.texts().empty());

    // Other control registers read as 0 and are written nowhere; both are reported.
    log.Clear();
    InterpretOpcode(FpuMove(2, kT1, 5));
    // t1 still held 0x3351 from the read before, so the 0 was really written.
    EXPECT_EQ(Cpu().r[kT1], 0u);
    Cpu().r[kT0] = 0x1234;
    InterpretOpcode(FpuMove(6, kT0, 25));
    EXPECT_EQ(Cpu().fcr31, 0x00800002u);
    const std::vector<std::string> expectedReports = {"ReadFCR: Unexpected reg 5",
                                                      "WriteFCR: Unexpected reg 25 (value 00001234)"};
    // Comparing the whole list also proves that each bad access was reported once and in order.
    EXPECT_EQ(reports.texts(), expectedReports);
    EXPECT_TRUE(log.HasLineEndingWith(" W[CPU]: ReadFCR: Unexpected reg 5\n"));
    EXPECT_TRUE(log.HasLineEndingWith(" W[CPU]: WriteFCR: Unexpected reg 25 (value 00001234)\n"));
    EXPECT_TRUE(log.HasLineEndingWith(" D[CPU]: FCR25 written to, value 00001234\n"));
    // Seven ops have run since the start, and even the unknown register numbers moved PC on by 4.
    EXPECT_EQ(Cpu().pc, kCodeBase + 7 * 4);
}

// ---- System ----

TEST_F(FpuInterpreterTest, SyscallInADelaySlotContinuesAtTheBranchTarget) {
    // The syscall code sits in bits 6-25 and splits into a module index from bit 18 and a function
    // index from bit 6. With 0xFF and 0x123 the op is 0x03FC48CC.
    constexpr uint32_t kUnknownModuleCall = 0x0000000C | (0xFF << 18) | (0x123 << 6);
    // The branch offset counts words from the delay slot: 4 + 3 * 4 = 16, the t2 increment. The
    // two t1 increments at +8 and +12 lie between and must be jumped over.
    Place(kCodeBase, {
                         EncodeBranch(4, 0, 0, 3),  // beq zero, zero -> +16
                         kUnknownModuleCall,
                         EncodeAddiu(kT1, kT1, 1),
                         EncodeAddiu(kT1, kT1, 1),
                         EncodeAddiu(kT2, kT2, 1),
                     });
    Cpu().r[kV0] = 0;
    LogCapture log(Alerts::Silenced);
    // Two ops are the branch and the syscall in its delay slot. After them PC must already be at
    // the target, with no op from +8 run.
    EXPECT_EQ(RunGuestOps(2), 2);
    // The system function ran (an unknown module answers in v0) with PC already moved.
    EXPECT_EQ(Cpu().r[kV0], 0x8002013Au);
    EXPECT_EQ(Cpu().pc, kCodeBase + 16);
    EXPECT_FALSE(Cpu().inDelaySlot);
    EXPECT_EQ(RunGuestOps(1), 1);
    EXPECT_EQ(Cpu().r[kT2], 1u);
    EXPECT_EQ(Cpu().r[kT1], 0u);

    // The syscall itself leaves the delay slot: the run loop has nothing left to do.
    Cpu().pc = kCodeBase + 4;
    Cpu().nextPC = kCodeBase + 0x40;
    Cpu().inDelaySlot = true;
    InterpretOpcode(kUnknownModuleCall);
    EXPECT_EQ(Cpu().pc, kCodeBase + 0x40);
    EXPECT_FALSE(Cpu().inDelaySlot);

    // Outside a delay slot it just moves on.
    Cpu().pc = kCodeBase + 4;
    // Cleared because v0 still holds the same error code from the earlier call, which would hide a
    // syscall that did nothing.
    Cpu().r[kV0] = 0;
    InterpretOpcode(kUnknownModuleCall);
    EXPECT_EQ(Cpu().pc, kCodeBase + 8);
    EXPECT_EQ(Cpu().r[kV0], 0x8002013Au);
}

TEST_F(FpuInterpreterTest, BreakStopsTheCoreUnlessBadAccessesAreIgnored) {
    // The order matters: the loop ends with the setting off, and the case without a host below
    // needs it off to expect Stepping.
    for (bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "IgnoreBadMemAccess on" : "IgnoreBadMemAccess off");
        g_Config.bIgnoreBadMemAccess = ignore;
        // The run state is global, so each pass puts it back to running before the break.
        // Otherwise a stop left by an earlier op could pass for the effect of this one.
        CoreControl::SetStepping(false);
        host.debugModeCalls.clear();
        Cpu().pc = kCodeBase;
        LogCapture log(Alerts::Silenced);
        ReportCollector reports;
        InterpretOpcode(0x0000000D);
        EXPECT_EQ(reports.texts(), std::vector<std::string>{"BREAK instruction hit"});
        EXPECT_TRUE(log.HasLineEndingWith(" E[CPU]: BREAK!\n"));
        // Both settings log and report the break in the same way. The setting decides only whether
        // the core stops and the host is told to enter debug mode.
        EXPECT_EQ(CurrentCoreState.load(), ignore ? CoreRunState::Running : CoreRunState::Stepping);
        EXPECT_EQ(host.debugModeCalls, ignore ? std::vector<bool>{} : std::vector<bool>{true});
        // PC has passed the break even when the core stops, so resuming does not hit it again.
        EXPECT_EQ(Cpu().pc, kCodeBase + 4);
    }
    // No front end attached: the core still stops.
    CoreControl::SetStepping(false);
    // The handler has to check the host pointer before notifying it, and the stop must not depend
    // on that notification.
    CurrentHost = nullptr;
    InterpretOpcode(0x0000000D);
    EXPECT_EQ(CurrentCoreState.load(), CoreRunState::Stepping);
}

TEST_F(FpuInterpreterTest, CacheDropsTranslatedCodeOnlyForFunction8) {
    // The cache op keeps its function number in the field that holds rt in other immediate ops.
    // The address is t0 plus the signed offset.
    auto cache = [](uint32_t function, int16_t offset) { return EncodeImmediate(47, kT0, function, offset); };
    Cpu().r[kT0] = 0x08804000;
    LogCapture log;

    // No translator attached: nothing to drop, and nothing else happens.
    InterpretOpcode(cache(8, 0x40));
    EXPECT_TRUE(log.sink.lines.empty());

    // The pointer is kept so that the recorded invalidations can be read while the translator is
    // attached.
    auto *translator = new RecordingTranslator;
    Cpu().AttachCodeTranslator(translator);
    // The offset is sign-extended: 0x08804000 - 0x40 = 0x08803FC0, and 64 bytes are dropped from
    // there. The earlier call with +0x40 had no translator, so it must not appear in the list.
    InterpretOpcode(cache(8, -0x40));
    for (uint32_t function : {24u, 25u, 27u, 30u})
        InterpretOpcode(cache(function, 0));
    EXPECT_TRUE(log.sink.lines.empty());
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x08803FC0, 64}};
    EXPECT_EQ(translator->invalidations, expected);

    // A function outside the known ones is only logged with its address, 0x08804000 + 0x10, and
    // leaves translated code alone.
    InterpretOpcode(cache(3, 0x10));
    EXPECT_TRUE(log.HasLineEndingWith(" D[CPU]: cache instruction affecting 08804010 : function 3\n"));
    EXPECT_EQ(translator->invalidations.size(), 1u);
    // One op without a translator, one drop, four quiet functions and one logged function make
    // seven.
    EXPECT_EQ(Cpu().pc, kCodeBase + 7 * 4);
    Cpu().AttachCodeTranslator(nullptr);
}

TEST_F(FpuInterpreterTest, InterruptOpsReportOnlyOnce) {
    // The marks live for the process: look at them in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, where a failed EXPECT would not reach the parent's result. The
    // checks therefore count failures and pass them back through the exit code.
    auto body = [this] {
        LogCapture log(Alerts::Silenced);
        ReportCollector reports;
        int failures = 0;
        auto check = [&](bool ok, const char *what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);
                failures++;
            }
        };
        const uint32_t disIntOdd = FpuSingle(38, 0, 0) | 1, disInt = FpuSingle(38, 0, 0);
        const uint32_t mfic = 0x70000024 | (kT0 << 16), mtic = 0x70000026 | (kT0 << 16);
        // A value that differs from 0, so a mfic that wrote a result into rt would be noticed.
        Cpu().r[kT0] = 0x55555555;

        InterpretOpcode(mfic);
        InterpretOpcode(mtic);  // shares the mark of mfic
        InterpretOpcode(mfic);
        // Called directly with bit 0 set. It must not use up the dis.int mark either, since the
        // next op is expected to make the first report at +16.
        InterpretInterruptOp(disIntOdd);  // bit 0 set (no table slot leads here): never reported
        InterpretOpcode(disInt);
        InterpretOpcode(disInt);
        const std::vector<std::string> expected = {"MFIC instruction hit (70080024) at 08800000",
                                                   "INTERRUPT instruction hit (46000026) at 08800010"};
        check(reports.texts() == expected, "one report per mark");
        // The W[CPU] prefix keeps this count from also matching the MFIC warning, which contains
        // the same words further on.
        check(log.Count("W[CPU]: Disable/Enable Interrupt CPU instruction") == 1, "one dis.int warning");
        check(log.Count("W[CPU]: MFIC Disable/Enable Interrupt CPU instruction") == 1, "one mfic warning");
        check(log.Count("MTIC") == 0, "no mtic warning");
        check(Cpu().r[kT0] == 0x55555555, "mfic leaves rt alone");
        check(Cpu().pc == kCodeBase + 24, "PC moved past all six");
        for (const std::string &text : reports.texts())
            fprintf(stderr, "report: %s\n", text.c_str());
        // EXPECT_EXIT needs the body to end the process. Returning from it would count as a
        // failure whatever the checks found.
        std::exit(failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FpuInterpreterTest, ReplacementOpWithABadIndexRunsTheReplacedOp) {
    // The largest index stays beyond the table whatever rows it gets.
    constexpr uint32_t kCallRepl = 0x6AFFFFFF;
    // Saved ops are kept for the process: an address no other test patches.
    constexpr uint32_t kAt = kCodeBase + 0x7F00;
    Place(kAt, {kCallRepl});
    // The emuhack op has overwritten the guest instruction, so the original is stored separately,
    // keyed by address. When the index has no table row, the handler falls back to this saved
    // addiu.
    RememberReplacedOp(kAt, EncodeAddiu(kT0, kT0, 5));
    Cpu().pc = kAt;
    LogCapture log(Alerts::Silenced);
    CapturedFd out(1);
    EXPECT_EQ(RunGuestOps(1), 1);
    EXPECT_EQ(Cpu().r[kT0], 5u);
    // Two handlers take part, but PC moves on only once, through the saved op.
    EXPECT_EQ(Cpu().pc, kAt + 4);
    EXPECT_TRUE(log.HasLineEndingWith(" E[CPU]: Bad replacement function index 16777215\n"));
    // The assert belongs to the case where no other op can be found. Here the saved addiu ran
    // instead.
    EXPECT_EQ(log.Count("Trying to interpret"), 0);
}

TEST_F(FpuInterpreterTest, OtherEmuhackOpsAssertAndNeverLoop) {
    struct Case {
        const char *what;
        uint32_t op;
        bool asserts;
    };
    // Nothing is saved for these addresses and no translator is attached, so the op read back
    // is the emuhack op itself.
    const Case cases[] = {
        {"RUNBLOCK", 0x68FFFFFF, true},
        {"RetKrnl", 0x69FFFFFF, true},
        {"CallRepl without a saved op", 0x6AFFFFFF, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A different address from the one patched in the previous test, whose saved op would
        // otherwise be found here.
        const uint32_t at = kCodeBase + 0x7F80;
        Place(at, {c.op});
        Cpu().pc = at;
        LogCapture log(Alerts::Silenced);
        CapturedFd out(1);
        // If the handler ran whatever it read back from this address, it would call itself for
        // ever, since that is the same emuhack op. Reaching the checks below shows that it stops.
        InterpretOpcode(c.op);
        EXPECT_EQ(log.Count("E[CPU]: Trying to interpret emuhack instruction that can't be interpreted"),
                  c.asserts ? 1 : 0);
        // In these rows the low 24 bits are all ones, so the same index, 16777215, is logged even
        // for the two ops that assert.
        EXPECT_TRUE(log.Contains("Bad replacement function index 16777215"));
        EXPECT_EQ(Cpu().pc, at + 4);
    }
}

}  // namespace
