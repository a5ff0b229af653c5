// VFPU conversions: float/integer with the four roundings, half precision, integer packing
// and unpacking, colour packing, the exponent instructions, the random numbers (against a
// model of the two multiply-with-carry generators) and the two instructions that only report.

#include <string>
#include <vector>

#include "Core/System.h"
#include "VfpuTestSupport.h"

namespace {

using guest_test::ReportCollector;
using test_support::CapturedFd;
using test_support::LogCapture;
using namespace vfpu_test;

// Feeds hand-encoded VFPU instructions to the CPU and checks the exact bits they leave in the
// vector registers. The usual path is: write operands to S, execute any prefix instructions,
// execute the instruction under test, then read D back. Registers and prefixes are global CPU
// state, so a prefix must come directly before the instruction that consumes it, and D is
// preloaded with a marker where untouched elements matter. Expected values come from literal
// tables, or for the random numbers from a script that models the generator. Instructions that
// cannot run as encoded are checked through the log, standard output and the collected reports.
constexpr int S = 0x00, D = 0x08;
// The first four select the rounding (nearest, toward zero, up, down) and kVi2f the opposite
// direction; all five go through the same Vf2i encoder, whose last argument is the scale exponent.
constexpr uint32_t kVf2in = 16, kVf2iz = 17, kVf2iu = 18, kVf2id = 19, kVi2f = 20;

class VfpuConversionTest : public VfpuTest {
protected:
    // Converts one element and returns its raw bits, so callers cast to int32_t before comparing
    // with signed values. The input is multiplied by 2^imm5 before rounding: 1.5 with imm5 = 4
    // gives 24. Overwrites S and D.
    uint32_t FloatToInt(uint32_t rounding, float x, uint32_t imm5 = 0) {
        SetVec(S, {x});
        Exec(Vf2i(rounding, 1, D, S, imm5));
        return VecBits(D, 1)[0];
    }
};

// The four expected columns differ only where the scaled value has a fraction. Nearest sends ties
// to the even integer, so 2.5 gives 2 but 3.5 gives 4. Out-of-range values clamp to the int32
// limits, and a NaN of either sign gives the positive limit.
TEST_F(VfpuConversionTest, FloatToIntRoundingsScalesAndLimits) {
    const float nan = U2F(0x7FC00000), negNan = U2F(0xFFC00001), inf = U2F(0x7F800000);
    struct Case {
        float in;
        uint32_t imm5;
        int32_t nearest, zero, up, down;
    } cases[] = {
        {2.5f, 0, 2, 2, 3, 2},
        {3.5f, 0, 4, 3, 4, 3},
        {-2.5f, 0, -2, -2, -2, -3},
        {2.1f, 0, 2, 2, 3, 2},
        {-2.1f, 0, -2, -2, -2, -3},
        {2.9f, 0, 3, 2, 3, 2},
        {-0.0f, 0, 0, 0, 0, 0},
        {-0.4f, 0, 0, 0, 0, -1},
        {1.5f, 4, 24, 24, 24, 24},
        {0.7f, 1, 1, 1, 2, 1},       // 1.4
        {0.5f, 31, 0x40000000, 0x40000000, 0x40000000, 0x40000000},
        {1.0f, 31, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},   // 2^31 is too large
        {-1.0f, 31, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {3e9f, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {-3e9f, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {2147483520.0f, 0, 2147483520, 2147483520, 2147483520, 2147483520},  // largest below 2^31
        {inf, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {-inf, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {nan, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {negNan, 5, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(static_cast<int32_t>(FloatToInt(kVf2in, c.in, c.imm5)), c.nearest) << c.in << " " << c.imm5;
        EXPECT_EQ(static_cast<int32_t>(FloatToInt(kVf2iz, c.in, c.imm5)), c.zero) << c.in << " " << c.imm5;
        EXPECT_EQ(static_cast<int32_t>(FloatToInt(kVf2iu, c.in, c.imm5)), c.up) << c.in << " " << c.imm5;
        EXPECT_EQ(static_cast<int32_t>(FloatToInt(kVf2id, c.in, c.imm5)), c.down) << c.in << " " << c.imm5;
    }

    // Prefixed source; the integer result is not saturated, but the mask applies.
    SetVec(S, {1, 2, 3, 0.25f});
    // The marker 9 shows which elements the write mask protects.
    SetVec(D, {9, 9, 9, 9});
    Exec(Vpfxs(0x400E4));  // negate element 2
    Exec(Vpfxd(0x800 | 1 | 1 << 2 | 1 << 4));
    // With scale 2^30 the elements become 2^30, 2^31 (clamped to 0x7FFFFFFF) and, after the
    // negation, -3 * 2^30 (clamped to 0x80000000). Bit 11 of the destination prefix masks element
    // 3, which keeps its 9. The low bits ask for saturation to [0, 1]: had it been applied,
    // 0x40000000, which is 2.0 as a float, would have become 1.0.
    Exec(Vf2i(kVf2in, 4, D, S, 30));
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{0x40000000, 0x7FFFFFFF, 0x80000000, F2U(9)}));
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuConversionTest, IntToFloatScalesDown) {
    // The integer is signed and divided by 2^imm5: 0xFFFFFFFF is -1 and gives -1/65536, and
    // 0x80000000 gives -2^31 / 2^16 = -32768.
    SetVecBits(S, {65536, 0xFFFFFFFF, 0x80000000, 3});
    Exec(Vf2i(kVi2f, 4, D, S, 16));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1.0f, -1.0f / 65536, -32768.0f, 3.0f / 65536}));
    Exec(Vf2i(kVi2f, 1, D, S + 0x40, 31));  // S002 = 0x80000000
    EXPECT_EQ(Vec(D, 1)[0], -1.0f);
    // 2^24 + 1 rounds in single precision.
    SetVecBits(S, {16777217});
    // 16777217 lies halfway between two floats, and the tie goes to the even one, 16777216.
    Exec(Vf2i(kVi2f, 1, D, S, 0));
    EXPECT_EQ(Vec(D, 1)[0], 16777216.0f);
    // The prefix works on the integer bits; saturation on the floats.
    SetVecBits(S, {1, 5});
    Exec(Vpfxs(0x100E4));  // flips bit 31 of element 0: 0x80000001, which rounds to -2^31
    // Mode 3 clamps to [-1, 1] and is set for element 1 only, so 5.0 becomes 1.0 while element 0
    // can still show the large negative value.
    Exec(Vpfxd(3 << 2));
    Exec(Vf2i(kVi2f, 2, D, S, 0));
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{-2147483648.0f, 1.0f}));
}

TEST_F(VfpuConversionTest, HalfPackingAndUnpacking) {
    // The first element of a pair goes to the low half of the word: 1.0 is 0x3C00 and -2.0 is
    // 0xC000, giving 0xC0003C00. 65504 is the largest finite half, 0x7BFF.
    SetVec(S, {1.0f, -2.0f, 65504.0f, 1.0f / 3});
    Exec(V52s1(18, 2, D, S));  // vf2h.p: one word
    EXPECT_EQ(VecBits(D, 1)[0], 0xC0003C00u);
    SetVec(D, {7, 7});
    Exec(V52s1(18, 4, D, S));  // vf2h.q: a pair
    EXPECT_EQ(VecBits(D, 2), (std::vector<uint32_t>{0xC0003C00, 0x35557BFF}));

    SetVecBits(S, {0xC0003C00, 0x7E00FC00});
    // The sevens prove that the single form reads one word and writes just two floats.
    SetVec(D, {7, 7, 7, 7});
    Exec(V52s1(19, 1, D, S));  // vh2f.s: a pair
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1.0f, -2.0f, 7, 7}));
    Exec(V52s1(19, 2, D, S));  // vh2f.p: a quad; the NaN keeps its payload low
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{F2U(1.0f), F2U(-2.0f), 0xFF800000, 0x7F800200}));

    // Saturation treats the packed words as floats: 0xC0003C00 is negative.
    SetVec(S, {1.0f, -2.0f});
    Exec(Vpfxd(1));
    // Read as a float, 0xC0003C00 is slightly below -2, so clamping to [0, 1] turns the whole word
    // into 0, both halves at once.
    Exec(V52s1(18, 2, D, S));
    EXPECT_EQ(VecBits(D, 1)[0], 0u);
    // The source prefix applies before packing.
    Exec(Vpfxs(0x30000 | 0x4));
    // The selector 0x4 keeps elements 0 and 1 in place and 0x30000 negates both, so -1.0 (0xBC00)
    // and 2.0 (0x4000) are packed.
    Exec(V52s1(18, 2, D, S));
    EXPECT_EQ(VecBits(D, 1)[0], 0x4000BC00u);

    LogCapture log;
    CapturedFd out(1);
    SetVec(D, {7, 7, 7, 7});
    // Sizes without a valid form still write zeros, but to a destination of a fixed size; the
    // remaining sevens show where the write stops. The next instruction builds on the D left by
    // this one.
    Exec(V52s1(18, 3, D, S));  // vf2h.t: a single 0
    EXPECT_EQ(VecBits(D, 2), (std::vector<uint32_t>{0, F2U(7)}));
    Exec(V52s1(19, 4, D, S));  // vh2f.q: a pair of zeros
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{0, 0, F2U(7), F2U(7)}));
    EXPECT_EQ(out.Finish(),
              "Trying to interpret Int_Vf2h instruction that can't be interpreted\n"
              "Trying to interpret Int_Vh2f instruction that can't be interpreted\n");
}

TEST_F(VfpuConversionTest, IntegerPacking) {
    // The length of out decides how many words of D are compared, so it has to match the result
    // size of the instruction. Elements fill the packed word from its low end: in the first case
    // 0x7F800000 >> 23 = 0xFF is the lowest byte and 0x00800000 >> 23 = 1 the highest.
    struct Case {
        uint32_t member;
        int n;
        std::vector<uint32_t> in, out;
    } cases[] = {
        // vi2uc: bits 23-30, negatives give 0.
        {28, 4, {0x7F800000, 0xFFFFFFFB, 0x40000000, 0x00800000}, {0x018000FF}},
        {28, 2, {0x7F800000, 0x40000000}, {0x000080FF}},  // missing elements are zero bytes
        // vi2c: bits 24-31.
        {29, 4, {0x12345678, 0xFE000000, 0x80FFFFFF, 0x7F000001}, {0x7F80FE12}},
        // vi2us: bits 15-30 of neighbours, negatives give 0.
        {30, 4, {0x7FFF8000, 0xFFFFFFFF, 0x00010000, 0x00008000}, {0x0000FFFF, 0x00010002}},
        {30, 2, {0x40000000, 0x00007FFF}, {0x00008000}},
        // vi2s: the top 16 bits.
        {31, 4, {0x12345678, 0x9ABCDEF0, 0xFFFF0000, 0x00010000}, {0x9ABC1234, 0x0001FFFF}},
        {31, 2, {0x80000000, 0x7FFFFFFF}, {0x7FFF8000}},
    };
    for (const Case &c : cases) {
        SetVecBits(S, c.in);
        Exec(V52s1(c.member, c.n, D, S));
        EXPECT_EQ(VecBits(D, static_cast<int>(c.out.size())), c.out) << c.member << " " << c.n;
    }

    // Saturation on the packed word as a float: 0x7F80FE12 is a NaN pattern.
    SetVecBits(S, {0x12345678, 0xFE000000, 0x80FFFFFF, 0x7F000001});
    Exec(Vpfxd(1));
    // Clamping a NaN to [0, 1] gives 0, so the packed bytes are lost.
    Exec(V52s1(29, 4, D, S));
    EXPECT_EQ(VecBits(D, 1)[0], 0u);

    LogCapture log;
    CapturedFd out(1);
    // The third element would be visible in a second result word if the triple form packed it; the
    // marker 5 in D must survive instead.
    SetVecBits(S, {0x40000000, 0x00007FFF, 0x7FFFFFFF});
    SetVecBits(D, {5, 5});
    Exec(V52s1(30, 3, D, S));  // a triple: the first word, as a single
    EXPECT_EQ(VecBits(D, 2), (std::vector<uint32_t>{0x00008000, 5}));
    SetVecBits(D, {5, 5});
    Exec(V52s1(31, 1, D, S));  // a single: zero
    EXPECT_EQ(VecBits(D, 2), (std::vector<uint32_t>{0, 5}));
    out.Finish();
    // One error for the triple and one for the single. The captured standard output is discarded,
    // since the log carries the check here.
    EXPECT_EQ(log.Count("E[CPU]: Trying to interpret instruction that can't be interpreted"), 2);
}

TEST_F(VfpuConversionTest, IntegerUnpacking) {
    // A vuc2i byte is repeated through the word and shifted right by one: 0x80 gives 0x80808080 >>
    // 1 = 0x40404040, and 0xFF gives the largest positive integer. vc2i places a byte in the top 8
    // bits. vus2i shifts a half left by 15, so the result is never negative, while vs2i shifts by
    // 16 and keeps the sign. The lowest byte or half of the source becomes element 0.
    struct Case {
        uint32_t member;
        int n;
        std::vector<uint32_t> in, out;
    } cases[] = {
        {24, 1, {0xFF000080}, {0x40404040, 0, 0, 0x7FFFFFFF}},  // vuc2i
        {24, 4, {0x01FF7F00, 1, 2, 3}, {0, 0x3FBFBFBF, 0x7FFFFFFF, 0x00808080}},
        {25, 1, {0xFF000080}, {0x80000000, 0, 0, 0xFF000000}},  // vc2i
        {26, 1, {0x8001FFFF}, {0x7FFF8000, 0x40008000}},        // vus2i
        {26, 2, {0x00010002, 0xFFFF0000}, {0x00010000, 0x00008000, 0, 0x7FFF8000}},
        {27, 1, {0x12345678}, {0x56780000, 0x12340000}},        // vs2i
        {27, 2, {0x0000FFFF, 0x80000001}, {0xFFFF0000, 0, 0x00010000, 0x80000000}},
    };
    for (const Case &c : cases) {
        SetVecBits(S, c.in);
        // Negates all four elements if it is honoured, so any use of it would flip bit 31 of the
        // inputs.
        Exec(Vpfxs(0xF00E4));  // not applied, but reset
        // Would clamp every element to [0, 1] as a float; 0x40404040, about 3.0, would then come
        // out as 1.0.
        Exec(Vpfxd(0x55));     // no saturation either
        Exec(V52s1(c.member, c.n, D, S));
        EXPECT_EQ(VecBits(D, static_cast<int>(c.out.size())), c.out) << c.member << " " << c.n;
        EXPECT_TRUE(PrefixesNeutral());
    }

    ReportCollector reports;
    LogCapture log;
    SetVecBits(D, {5, 5, 5});
    // Three source words would need six results, so a pair of zeros is written instead and the
    // third marker stays.
    Exec(V52s1(26, 3, D, S));
    EXPECT_EQ(VecBits(D, 3), (std::vector<uint32_t>{0, 0, 5}));
    Exec(V52s1(27, 4, D, S));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: vus2i with more than 2 elements.\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: vs2i with more than 2 elements.\n"));
    EXPECT_FALSE(log.Contains("Warning:"));
    // The collected reports hold the bare message, without the log's level prefix or newline.
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"vus2i with more than 2 elements.",
                                                          "vs2i with more than 2 elements."}));
}

TEST_F(VfpuConversionTest, ColourPacking) {
    // Red is in the low byte of the colour and ends in the low bits of the result; the channels
    // lose their low bits without rounding. For 5650, 0x12345678 has red 0x78 >> 3 = 15, green
    // 0x56 >> 2 = 21 and blue 0x34 >> 3 = 6, so 15 | 21 << 5 | 6 << 11 = 0x32AF. Alpha is dropped
    // there.
    struct Case {
        uint32_t member;
        uint32_t colour;
        uint32_t packed;
    } cases[] = {
        {27, 0xFFFFFFFF, 0xFFFF},  // 5650
        {27, 0x00FC07F8, 0xF83F},
        {27, 0x12345678, 0x32AF},
        {25, 0x8040C0F0, 0x84CF},  // 4444
        {25, 0x0F0F0F0F, 0x0000},
        {26, 0x80FF0810, 0xFC22},  // 5551
        {26, 0x7FFFFFFF, 0x7FFF},
    };
    for (const Case &c : cases) {
        // Four colours in a quad (whatever the instruction's size), two per result word.
        SetVecBits(S, {c.colour, 0, c.colour, c.colour});
        // The zero in the second colour leaves the upper half of the first word empty, which shows
        // that the earlier colour goes to the low half. Size 2 is passed although four words are
        // read.
        Exec(V52s2(c.member, 2, D, S));
        EXPECT_EQ(VecBits(D, 2), (std::vector<uint32_t>{c.packed, c.packed | c.packed << 16}))
            << c.member << " " << std::hex << c.colour;
    }
}

TEST_F(VfpuConversionTest, WrapAndSetExponent) {
    // vwbn replaces the exponent with imm8 and shifts the mantissa, leading one included, by the
    // difference. 1.0 has exponent 127; with 128 the leading one moves from bit 23 to bit 22 and
    // becomes part of the fraction, giving 3.0 rather than 1.0. Infinities and NaNs pass through
    // unchanged.
    struct Wrap {
        uint32_t in;
        uint32_t imm8;
        uint32_t out;
    } wraps[] = {
        {F2U(1.0f), 127, F2U(1.0f)},
        {F2U(1.0f), 128, 0x40400000},   // the mantissa moves one place right
        {F2U(1.0f), 125, F2U(0.25f)},   // left, the leading one leaves the fraction
        {F2U(-1.5f), 128, 0xC0600000},
        {0x49800000, 127, F2U(1.0f)},   // shift counts are taken mod 16: 20 -> 4
        {0x49800008, 127, 0x3F800080},
        {0x00000000, 127, F2U(1.0f)},   // zero and denormals get the exponent ORed in
        {0x00000003, 1, 0x00800003},
        {0x7F800000, 3, 0x7F800000},
        {0xFFC00001, 0, 0xFFC00001},
    };
    for (const Wrap &w : wraps) {
        SetVecBits(S, {w.in});
        Exec(Vwbn(1, D, S, w.imm8));
        EXPECT_EQ(VecBits(D, 1)[0], w.out) << std::hex << w.in << " " << std::dec << w.imm8;
    }

    // vsbn keeps the sign and fraction and sets the exponent to the signed low byte of t plus 127.
    // 3.0 is 1.5 * 2, so t = 2 gives 1.5 * 4 = 6. Zeros, denormals, infinities and NaNs pass
    // through unchanged.
    struct SetExp {
        uint32_t in;
        uint32_t t;
        uint32_t out;
    } sets[] = {
        {F2U(3.0f), 2, F2U(6.0f)},
        {F2U(-3.0f), 0xFF, F2U(-0.75f)},       // the low byte is signed: -1
        {F2U(3.0f), 0x12345680, 0x7FC00000},   // -128 + 127 wraps to the exponent 255
        {0x80000000, 5, 0x80000000},
        {0x00000001, 5, 0x00000001},
        {0x7F800000, 5, 0x7F800000},
        {0x7FC00001, 5, 0x7FC00001},
    };
    for (const SetExp &c : sets) {
        SetVecBits(S, {c.in});
        // The exponent is read as an integer from a second source register, so it is written as
        // raw bits, not as a float.
        SetVecBits(0x04, {c.t});
        Exec(Vsbn(1, D, S, 0x04));
        EXPECT_EQ(VecBits(D, 1)[0], c.out) << std::hex << c.in << " " << c.t;
    }

    ReportCollector reports;
    LogCapture log;
    SetVec(S, {1, 2});
    // An unsupported size is reported, yet element 0 is still converted: 1.0 with exponent 128
    // gives 3.0, as in the table above.
    Exec(Vwbn(2, D, S, 128));
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{3.0f, 2.0f}));
    SetVecBits(0x04, {1});
    Exec(Vsbn(2, D, S, 0x04));
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: vwbn not implemented for size 2\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: vsbn not implemented for size 2\n"));
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"vwbn not implemented for size 2",
                                                          "vsbn not implemented for size 2"}));
}

TEST_F(VfpuConversionTest, RandomNumbersFollowTheMultiplyWithCarryModel) {
    // The arguments tell the model how to start and to run 12 steps. In the state form the same
    // two values are put directly into the CPU, bypassing vrnds.
    struct Seeding {
        const char *args;
        uint32_t seedWord;  // 0 when the state is set directly
        bool fromState;
    } seedings[] = {
        {"seed 0 12", 0, false},
        {"seed 0xFFFFFFFF 12", 0xFFFFFFFF, false},
        {"seed 0x12345678 12", 0x12345678, false},
        {"state 0x23E866ED 0x80FD5AF2 12", 0, true},  // the start state of the CPU
    };
    for (const Seeding &s : seedings) {
        SCOPED_TRACE(s.args);
        int status = -1;
        const std::vector<uint32_t> words = ParseHexWords(RunOracle("vfpu_random.py", s.args, &status));
        ASSERT_EQ(status, 0);
        // Two words of starting state, then five per step. The exact size must hold before the
        // indexing below.
        ASSERT_EQ(words.size(), 2u + 12 * 5);
        if (s.fromState) {
            CurrentCpuState->rng[0] = 0x23E866ED;
            CurrentCpuState->rng[1] = 0x80FD5AF2;
        } else {
            // vrnds takes its seed from the operand slot that holds the destination in the other
            // instructions, hence 0x13 in that position.
            SetVecBits(0x13, {s.seedWord});
            SetVec(D, {9});
            Exec(V52s1(0, 1, 0x13, 0));  // vrnds from S430
            EXPECT_EQ(Vec(D, 1)[0], 9.0f);  // no vector written
        }
        EXPECT_EQ(CurrentCpuState->rng[0], words[0]);
        EXPECT_EQ(CurrentCpuState->rng[1], words[1]);
        // 4 x vrndi, then 4 x vrndf1 as a quad, then 4 x vrndf2 as two pairs.
        Exec(V52s1(1, 4, D, 0));
        // The generator is shared and each element written advances it by one step, so these
        // instructions must run in this order to line up with steps 4-7, 8-9 and 10-11 of the
        // model.
        Exec(V52s1(2, 4, 0x0C, 0));
        Exec(V52s1(3, 2, 0x10, 0));
        Exec(V52s1(3, 2, 0x14, 0));
        // Fields 0 and 1 are the generator state after step i; 2, 3 and 4 are the results of
        // vrndi, vrndf1 and vrndf2 for that same step.
        auto step = [&](int i, int field) { return words[2 + 5 * i + field]; };
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(VecBits(D, 4)[k], step(k, 2)) << k;
            EXPECT_EQ(VecBits(0x0C, 4)[k], step(4 + k, 3)) << k;
        }
        EXPECT_EQ(VecBits(0x10, 2), (std::vector<uint32_t>{step(8, 4), step(9, 4)}));
        EXPECT_EQ(VecBits(0x14, 2), (std::vector<uint32_t>{step(10, 4), step(11, 4)}));
        // Comparing with the state after step 11 proves that exactly 12 steps were taken, so no
        // instruction drew extra numbers.
        EXPECT_EQ(CurrentCpuState->rng[0], step(11, 0));
        EXPECT_EQ(CurrentCpuState->rng[1], step(11, 1));
    }
    // The documented first step from a zero seed.
    SetVecBits(0x13, {0});
    Exec(V52s1(0, 1, 0x13, 0));
    EXPECT_EQ(CurrentCpuState->rng[0], 1337u);
    EXPECT_EQ(CurrentCpuState->rng[1], 0xFFFFFFFFu);
    Exec(V52s1(1, 1, D, 0));
    // Each half steps as multiplier * low 16 bits + high 16 bits. z comes from rng[1] =
    // 0xFFFFFFFF, whose high part adds 0xFFFF; w comes from rng[0] = 1337, whose high part is 0.
    // The result is (z << 16) + w modulo 2^32.
    const uint32_t z = 36969u * 0xFFFF + 0xFFFF, w = 18000u * 1337;
    EXPECT_EQ(VecBits(D, 1)[0], (z << 16) + w);
    // Saturation applies: vrndf2 gives [2, 4), clamped to 1.
    Exec(Vpfxd(0x55));
    // The outcome does not depend on the generator state, because any value in [2, 4) clamps to 1.
    Exec(V52s1(3, 4, D, 0));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(VfpuConversionTest, UnimplementedInstructionsReportAndAlertUnlessUnattended) {
    EmulationParameters *params = CurrentEmulationParameters();
    // The parameters outlive this test, so the flag is put back at the end to keep later tests
    // unaffected.
    const bool saved = params->unattended;
    for (const bool unattended : {false, true}) {
        SCOPED_TRACE(unattended);
        params->unattended = unattended;
        // The collectors are created anew in each pass, so messages from the attended pass cannot
        // satisfy or break the checks of the unattended one.
        ReportCollector reports;
        LogCapture log;
        CapturedFd out(1);
        // Gives all 128 registers distinct values, so a write or a swap anywhere in the register
        // file is noticed, not just in D.
        for (int i = 0; i < 128; i++)
            Word(i) = 0x100 + i;
        // Reverses the element order. The instructions do nothing with it, but a non-neutral
        // prefix is needed to show that they still reset it.
        Exec(Vpfxs(0x1B));
        Exec(V52s1(23, 4, D, S));  // vlgb
        Exec(V52s1(12, 4, D, S));  // vsbz
        for (int i = 0; i < 128; i++)
            EXPECT_EQ(Word(i), 0x100u + i);
        EXPECT_TRUE(PrefixesNeutral());
        // Reports are collected in both modes; the unattended flag silences only the printed and
        // logged messages checked below.
        EXPECT_EQ(reports.texts(), (std::vector<std::string>{"vlgb not implemented", "vsbz not implemented"}));
        const std::string printed = out.Finish();
        if (unattended) {
            EXPECT_EQ(printed, "");
            EXPECT_FALSE(log.Contains("not implemented"));
        } else {
            EXPECT_EQ(printed, "vlgb not implemented\nvsbz not implemented\n");
            EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: vlgb not implemented\n"));
            EXPECT_EQ(log.Count("Warning: vsbz not implemented"), 1);
        }
    }
    params->unattended = saved;
}

}  // namespace
