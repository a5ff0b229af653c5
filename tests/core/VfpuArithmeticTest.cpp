// The VFPU's computing instructions through the decode tables: component-wise arithmetic, the
// unary family, constants, reductions, shuffles, comparisons, conditional moves, matrices and
// the rotation generator, with prefixes, saturation and the write mask.

#include <cmath>
#include <string>
#include <vector>

#include "VfpuTestSupport.h"

namespace {

using guest_test::ReportCollector;
using test_support::CapturedFd;
using test_support::LogCapture;
using namespace vfpu_test;

constexpr uint32_t kNaN = 0x7FC00000;
constexpr uint32_t kNegNaN = 0xFFC00000;
constexpr uint32_t kInf = 0x7F800000;
constexpr uint32_t kNegInf = 0xFF800000;

// Operands: s in C000, t in C100, the result in C200.
constexpr int S = 0x00, T = 0x04, D = 0x08;

class VfpuArithmeticTest : public VfpuTest {
protected:
    // Runs a unary-family member on one value as a single.
    uint32_t Unary(uint32_t member, uint32_t x) {
        SetVecBits(S, {x});
        Exec(Vunary(member, 1, D, S));
        return VecBits(D, 1)[0];
    }
    // Runs a two-operand single-element op.
    uint32_t Binary(uint32_t (*encode)(int, int, int, int), uint32_t s, uint32_t t) {
        SetVecBits(S, {s});
        SetVecBits(T, {t});
        Exec(encode(1, D, S, T));
        return VecBits(D, 1)[0];
    }
};

TEST_F(VfpuArithmeticTest, ComponentWiseArithmetic) {
    SetVec(S, {1.5f, -2.0f, 8.0f, 1.0f});
    SetVec(T, {0.25f, 3.0f, -0.5f, 0.0f});
    Exec(Vadd(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1.75f, 1.0f, 7.5f, 1.0f}));
    Exec(Vsub(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1.25f, -5.0f, 8.5f, 1.0f}));
    Exec(Vmul(3, D, S, T));
    EXPECT_EQ(Vec(D, 3), (std::vector<float>{0.375f, -6.0f, -4.0f}));
    Exec(Vdiv(4, D, S, T));
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{F2U(6.0f), F2U(-2.0f / 3.0f), F2U(-16.0f), kInf}));
    // 0.1 + 0.2 in single precision, not double.
    EXPECT_EQ(Binary(Vadd, F2U(0.1f), F2U(0.2f)), F2U(0.1f + 0.2f));
    EXPECT_EQ(Binary(Vadd, F2U(0.1f), F2U(0.2f)), 0x3E99999Au);
}

TEST_F(VfpuArithmeticTest, SourcePrefixesApplyToOneInstructionOnly) {
    SetVec(S, {1, 2, 3, 4});
    SetVec(T, {10, 20, 30, 40});
    Exec(Vpfxs(0xF00E4));  // negate every s element
    EXPECT_EQ(Ctrl(VFPU_CTRL_SPFX), 0xF00E4u);
    Exec(Vadd(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{9, 18, 27, 36}));
    EXPECT_TRUE(PrefixesNeutral());
    Exec(Vadd(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{11, 22, 33, 44}));

    // T swizzled to (W, Z, Y, X), the second element replaced by the constant 2, negated.
    Exec(Vpfxt(0x1B | 1 << 13 | 1 << 17));
    Exec(Vmul(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{40, -4, 60, 40}));

    // The destination prefix: saturate element 0 to [0, 1], element 1 to [-1, 1], mask 3.
    SetVec(D, {7, 7, 7, 7});
    Exec(Vpfxd(1 | 3 << 2 | 0x800));
    Exec(Vsub(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0, -1, -27, 7}));
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuArithmeticTest, UnaryFamilyExactValues) {
    struct Case {
        uint32_t member;
        float in;
        uint32_t out;
    } cases[] = {
        {0, U2F(0x7F800001), 0x7F800001},  // vmov keeps a signalling NaN
        {1, -0.0f, 0x00000000},
        {1, U2F(kNegNaN), kNaN},
        {2, 0.0f, 0x80000000},
        {2, U2F(kNaN), kNegNaN},
        {4, -0.0f, 0x00000000},  // vsat0
        {4, U2F(kNaN), 0x00000000},
        {4, 1.5f, F2U(1.0f)},
        {4, 0.75f, F2U(0.75f)},
        {5, U2F(kNaN), F2U(-1.0f)},  // vsat1
        {5, -7.0f, F2U(-1.0f)},
        {5, -0.0f, 0x80000000},
        {5, 2.0f, F2U(1.0f)},
        {16, 4.0f, F2U(0.25f)},  // vrcp
        {16, -0.0f, kNegInf},
        {17, 4.0f, F2U(0.5f)},  // vrsq
        {17, 0.0f, kInf},
        {18, 1.0f, F2U(1.0f)},   // vsin: a quarter turn
        {18, -1.0f, F2U(-1.0f)},  // -1 reduces to 3
        {18, 0.0f, 0},
        {18, 4.0f, 0},            // a full turn reduces to 0
        {19, 2.0f, F2U(-1.0f)},   // vcos: half a turn
        {19, 0.0f, F2U(1.0f)},
        {19, -4.0f, F2U(1.0f)},
        {20, 3.0f, F2U(8.0f)},    // vexp2
        {20, -1.0f, F2U(0.5f)},
        {21, 1.0f, 0},            // vlog2
        {22, 9.0f, F2U(3.0f)},    // vsqrt
        {22, -0.0f, 0x00000000},  // the absolute value of -0
        {23, 1.0f, F2U(1.0f)},    // vasin: quarter turns
        {23, -1.0f, F2U(-1.0f)},
        {23, 0.0f, 0},
        {24, 2.0f, F2U(-0.5f)},   // vnrcp
        {26, 1.0f, F2U(-1.0f)},   // vnsin
        {26, 0.0f, 0x80000000},
        {28, 1.0f, F2U(0.5f)},    // vrexp2
        {28, -2.0f, F2U(4.0f)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Unary(c.member, F2U(c.in)), c.out) << "member " << c.member << " of " << c.in;

    // The square root of a negative number is a NaN without its sign.
    const uint32_t root = Unary(22, F2U(-4.0f));
    EXPECT_TRUE(std::isnan(U2F(root)));
    EXPECT_EQ(root & 0x80000000, 0u);
}

TEST_F(VfpuArithmeticTest, TrigonometryAndExponentialsStayCloseToTheTrueValues) {
    // The host's single-precision library decides the last bits; the reduction to quarter
    // turns and the scaling are ours.
    for (int i = -40; i <= 40; i++) {
        const float x = static_cast<float>(i) * 0.37f;
        const double radians = static_cast<double>(x) * M_PI / 2;
        EXPECT_NEAR(U2F(Unary(18, F2U(x))), std::sin(radians), 2e-6) << x;
        EXPECT_NEAR(U2F(Unary(19, F2U(x))), std::cos(radians), 2e-6) << x;
        EXPECT_NEAR(U2F(Unary(26, F2U(x))), -std::sin(radians), 2e-6) << x;
        const double e = std::exp2(static_cast<double>(x));
        EXPECT_NEAR(U2F(Unary(20, F2U(x))), e, e * 1e-6) << x;
        EXPECT_NEAR(U2F(Unary(28, F2U(x))), 1 / e, 1e-6 / e) << x;
    }
    for (float x : {0.001f, 0.5f, 3.0f, 1000.0f, 1e20f}) {
        EXPECT_NEAR(U2F(Unary(21, F2U(x))), std::log2(static_cast<double>(x)), 2e-5) << x;
        EXPECT_NEAR(U2F(Unary(17, F2U(x))), 1 / std::sqrt(static_cast<double>(x)), 1e-6 / std::sqrt(x)) << x;
    }
    for (float x : {-0.9f, -0.3f, 0.2f, 0.7f})
        EXPECT_NEAR(U2F(Unary(23, F2U(x))), std::asin(static_cast<double>(x)) * 2 / M_PI, 1e-6) << x;
}

TEST_F(VfpuArithmeticTest, ConstantTableMatchesTheNearestFloatsButOneEntry) {
    int status = -1;
    const std::vector<uint32_t> words = ParseHexWords(RunOracle("vfpu_constants.py", "", &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(words.size(), 40u);
    for (uint32_t i = 0; i < 32; i++) {
        SetVec(D, {9, 9, 9});
        Exec(Vcst(3, D, i));
        // 2/sqrt(pi) is kept one unit below the nearest float (0x3F906EBB), as the table has it.
        const uint32_t expected = i == 4 ? words[i] - 1 : words[i];
        EXPECT_EQ(VecBits(D, 3), std::vector<uint32_t>(3, expected)) << i;
        EXPECT_EQ(kVfpuConstantBits[i], expected) << i;
    }
    EXPECT_EQ(kVfpuConstantBits[4], 0x3F906EBAu);
    // Saturation applies to the constants too.
    Exec(Vpfxd(1 | 3 << 2));
    Exec(Vcst(2, D, 9));  // pi
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{1, 1}));
}

TEST_F(VfpuArithmeticTest, ZeroOneAndIdentityVectors) {
    SetVec(D, {5, 5, 5, 5});
    Exec(Vunary(7, 3, D, 0));  // vone.t
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{1, 1, 1, 5}));
    Exec(Vunary(6, 2, D, 0));  // vzero.p
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0, 0, 1, 5}));

    struct Case {
        int n;
        int vd;
        std::vector<float> out;
    } cases[] = {
        {2, 0x08, {1, 0}},
        {2, 0x09, {0, 1}},
        {2, 0x4A, {1, 0}},  // bit 0 of vd is 0
        {4, 0x08, {1, 0, 0, 0}},
        {4, 0x0A, {0, 0, 1, 0}},
        {4, 0x2B, {0, 0, 0, 1}},  // a row: vd & 3 = 3
    };
    for (const Case &c : cases) {
        Exec(Vunary(3, c.n, c.vd, 0));
        EXPECT_EQ(Vec(c.vd, c.n), c.out) << std::hex << c.vd;
    }

    // Singles and triples have no identity: an alert, then zeros.
    LogCapture log;
    CapturedFd out(1);
    SetVec(D, {5, 5, 5});
    Exec(Vunary(3, 3, D, 0));
    out.Finish();
    EXPECT_EQ(Vec(D, 3), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(log.Contains("Trying to interpret instruction that can't be interpreted"));
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuArithmeticTest, DotProductsWriteOneElementUnmasked) {
    SetVec(S, {1, 2, 3, 4});
    SetVec(D, {7, 7, 7, 7});
    Exec(Vpfxd(0x100));
    Exec(Vdot(4, D, S, S));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{30, 7, 7, 7}));

    // Products of -0 summed from +0 give +0.
    SetVec(S, {-0.0f, -0.0f});
    SetVec(T, {1, 1});
    Exec(Vdot(2, D, S, T));
    EXPECT_EQ(VecBits(D, 1)[0], 0u);

    // vhdp: the last s element is not used, the last t element is added.
    SetVec(S, {3, -2, 1e30f, U2F(kNaN)});
    SetVec(T, {0, 0, 0, 5});
    Exec(Vhdp(4, D, S, T));
    EXPECT_EQ(Vec(D, 1)[0], 5.0f);
    SetVec(S, {2, 3, 4});
    SetVec(T, {5, 7, 11});
    Exec(Vhdp(3, D, S, T));
    EXPECT_EQ(Vec(D, 1)[0], 10.0f + 21.0f + 11.0f);
    // A NaN result loses its sign.
    SetVecBits(T, {kNegNaN, kNegNaN});
    Exec(Vhdp(2, D, S, T));
    EXPECT_TRUE(std::isnan(Vec(D, 1)[0]));
    EXPECT_EQ(VecBits(D, 1)[0] & 0x80000000, 0u);

    // vfad and vavg, with saturation.
    SetVec(S, {1, 2, 3, 4.5f});
    Exec(V52s2(6, 4, D, S));
    EXPECT_EQ(Vec(D, 1)[0], 10.5f);
    Exec(V52s2(7, 3, D, S));
    EXPECT_EQ(Vec(D, 1)[0], 2.0f);
    Exec(Vpfxd(1));
    Exec(V52s2(6, 2, D, S));
    EXPECT_EQ(Vec(D, 1)[0], 1.0f);
}

TEST_F(VfpuArithmeticTest, ScaleDeterminantAndCross) {
    SetVec(S, {1, 2, 3, 4});
    SetVec(T, {0.5f});
    Exec(Vscl(4, D, S, T));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0.5f, 1, 1.5f, 2}));
    // The t prefix acts on the one t element: constant 3.
    Exec(Vpfxt(1 << 12 | 1 << 8 | 0));
    Exec(Vscl(2, D, S, T));
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{3, 6}));

    // vdet: s prefixed, t not.
    SetVec(S, {3, 5});
    SetVec(T, {2, 7});
    Exec(Vdet(2, D, S, T));
    EXPECT_EQ(Vec(D, 1)[0], 3.0f * 7 - 2.0f * 5);
    Exec(Vpfxs(0x300E4));
    Exec(Vpfxt(0x300E4));
    Exec(Vdet(2, D, S, T));
    EXPECT_EQ(Vec(D, 1)[0], -3.0f * 7 - 2.0f * -5);

    // vcrs: the products without the differences.
    SetVec(S, {2, 3, 5});
    SetVec(T, {7, 11, 13});
    Exec(Vcrs(3, D, S, T));
    EXPECT_EQ(Vec(D, 3), (std::vector<float>{3 * 13, 5 * 7, 2 * 11}));
    // vcrsp.t: the cross product.
    Exec(Vcrsp(3, D, S, T));
    EXPECT_EQ(Vec(D, 3), (std::vector<float>{3 * 13 - 5 * 11, 5 * 7 - 2 * 13, 2 * 11 - 3 * 7}));
    // vcrsp ignores prefixes and saturation, but they are reset.
    Exec(Vpfxs(0xF00E4));
    Exec(Vpfxd(0x55));
    Exec(Vcrsp(3, D, S, T));
    EXPECT_EQ(Vec(D, 3), (std::vector<float>{3 * 13 - 5 * 11, 5 * 7 - 2 * 13, 2 * 11 - 3 * 7}));
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuArithmeticTest, WrongSizesAlertAndStillComplete) {
    ReportCollector reports;
    LogCapture log;
    CapturedFd out(1);
    SetVec(S, {2, 3, 5, 7});
    SetVec(T, {11, 13, 17, 19});
    SetVec(D, {1, 1, 1, 1});
    Exec(Vcrsp(2, D, S, T));  // neither triple nor quad: zeros
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"CrossQuat instruction with wrong size"});

    Exec(Vdet(3, D, S, T));  // computes as a pair
    EXPECT_EQ(Vec(D, 1)[0], 2.0f * 13 - 11.0f * 3);
    Exec(Vcrs(4, D, S, T));  // computes as a triple, the fourth element 0
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{3 * 17, 5 * 11, 2 * 13, 0}));
    const std::string printed = out.Finish();
    EXPECT_EQ(log.Count("E[CPU]: Trying to interpret instruction that can't be interpreted\n"), 3);
    EXPECT_EQ(log.Count("Trying to interpret instruction that can't be interpreted"), 3 * 2);
    EXPECT_NE(printed.find("Trying to interpret instruction that can't be interpreted\n"), std::string::npos);
}

TEST_F(VfpuArithmeticTest, ButterfliesSortsSignAndComplements) {
    SetVec(S, {1, 2, 4, 8});
    Exec(V52s2(2, 4, D, S));  // vbfy1
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{3, -1, 12, -4}));
    Exec(V52s2(2, 2, D, S));
    EXPECT_EQ(Vec(D, 2), (std::vector<float>{3, -1}));
    Exec(V52s2(3, 4, D, S));  // vbfy2
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{5, 10, -3, -6}));

    // Sorting networks; ties and NaNs keep the lower-indexed element in the first slot.
    struct Case {
        uint32_t member;
        std::vector<uint32_t> in, out;
    } sorts[] = {
        {0, {F2U(2), F2U(1), F2U(3), F2U(4)}, {F2U(1), F2U(2), F2U(3), F2U(4)}},
        {1, {F2U(4), F2U(3), F2U(2), F2U(1)}, {F2U(1), F2U(2), F2U(3), F2U(4)}},
        {8, {F2U(1), F2U(2), F2U(4), F2U(3)}, {F2U(2), F2U(1), F2U(4), F2U(3)}},
        {9, {F2U(1), F2U(2), F2U(3), F2U(4)}, {F2U(4), F2U(3), F2U(2), F2U(1)}},
        {0, {kNaN, F2U(1), F2U(0.0f), F2U(-0.0f)}, {kNaN, kNaN, F2U(0.0f), F2U(0.0f)}},
        {8, {F2U(1), kNaN, F2U(-0.0f), F2U(0.0f)}, {F2U(1), F2U(1), F2U(-0.0f), F2U(-0.0f)}},
    };
    for (const Case &c : sorts) {
        SetVecBits(S, c.in);
        Exec(V52s2(c.member, 4, D, S));
        EXPECT_EQ(VecBits(D, 4), c.out) << c.member;
    }

    SetVecBits(S, {F2U(-0.0f), F2U(3.5f), kNegNaN, F2U(-1e-40f)});
    Exec(V52s2(10, 4, D, S));  // vsgn
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{0, F2U(1), F2U(-1), F2U(-1)}));

    // vocp: 1 - x, a NaN loses its sign; no prefix, but saturation.
    SetVecBits(S, {F2U(0.25f), kNegNaN, F2U(3), F2U(-1)});
    Exec(Vpfxs(0xF00E4));
    Exec(V52s2(4, 4, D, S));
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{F2U(0.75f), kNaN, F2U(-2), F2U(2)}));
    Exec(Vpfxd(1 << 4 | 1 << 6));
    Exec(V52s2(4, 4, D, S));
    EXPECT_EQ(VecBits(D, 4), (std::vector<uint32_t>{F2U(0.75f), kNaN, 0, F2U(1)}));

    // vsocp: a single gives a pair, anything larger a quad, clamped to [0, 1].
    SetVec(S, {0.25f, 2});
    SetVec(D, {9, 9, 9, 9});
    Exec(V52s2(5, 1, D, S));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0.75f, 0.25f, 9, 9}));
    Exec(V52s2(5, 2, D, S));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0.75f, 0.25f, 0, 1}));
    SetVecBits(S, {kNaN, F2U(-3)});
    Exec(V52s2(5, 3, D, S));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0, 0, 1, 0}));
}

TEST_F(VfpuArithmeticTest, CompareConditionsWithUnorderedOperands) {
    // Columns: FL EQ LT LE TR NE GE GT EZ EN EI ES NZ NN NI NS.
    struct Case {
        uint32_t s, t;
        const char *bits;
    } cases[] = {
        {F2U(1), F2U(2), "0011110000001111"},
        {F2U(2), F2U(1), "0000111100001111"},
        {F2U(1), F2U(1), "0101101000001111"},
        {kNaN, F2U(1), "0111101111010010"},
        {F2U(1), kNaN, "0111101100001111"},
        {kNegNaN, kNegNaN, "0111101111010010"},
        {F2U(0.0f), F2U(-0.0f), "0101101010000111"},
        {F2U(-0.0f), F2U(5), "0011110010000111"},
        {kNegInf, F2U(1), "0011110000111100"},
        {kInf, kInf, "0101101000111100"},
        {0x00000001, 0, "0000111100001111"},  // a denormal is not zero
    };
    for (const Case &c : cases) {
        for (int cond = 0; cond < 16; cond++) {
            SetVecBits(S, {c.s});
            SetVecBits(T, {c.t});
            Ctrl(VFPU_CTRL_CC) = 0;
            Exec(Vcmp(1, cond, S, T));
            const bool expected = c.bits[cond] == '1';
            // A single: bit 0, and any and all are the same.
            EXPECT_EQ(Ctrl(VFPU_CTRL_CC), expected ? 0x31u : 0u)
                << std::hex << c.s << " " << c.t << " cond " << std::dec << cond;
        }
    }
}

TEST_F(VfpuArithmeticTest, CompareSetsOnlyItsElementsAndTheSummaryBits) {
    SetVecBits(S, {kNaN});
    SetVec(T, {1});
    Exec(Vcmp(1, 1, S, T));  // EQ of NaN and 1
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0x31u);

    SetVecBits(S, {F2U(1), F2U(2), kNaN, F2U(0)});
    SetVec(T, {2, 1, 1, 0});
    Ctrl(VFPU_CTRL_CC) = 0xFFFFFFC0 | 0xC;
    Exec(Vcmp(2, 2, S, T));  // LT of a pair: bits 2 and 3 stay
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0xFFFFFFC0u | 0xC | 0x1 | 0x10);
    Exec(Vcmp(4, 2, S, T));
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0xFFFFFFC0u | 0x5 | 0x10);
    Exec(Vcmp(3, 4, S, T));  // TR of a triple: bit 3 stays 0
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0xFFFFFFC0u | 0x7 | 0x30);
    Exec(Vcmp(4, 0, S, T));  // FL
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0xFFFFFFC0u);

    // Prefixes apply: t made all the constant 3, then every s < t.
    Exec(Vpfxt(0xF000 | 0xF00));
    Exec(Vcmp(4, 2, S, T));
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0xFFFFFFC0u | 0xF | 0x30);
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuArithmeticTest, ConditionalMoves) {
    struct Case {
        uint32_t cc;
        uint32_t imm3;
        bool falseForm;
        std::vector<float> out;
    } cases[] = {
        {0x00, 0, false, {9, 9, 9, 9}},
        {0x01, 0, false, {1, 2, 3, 4}},
        {0x01, 0, true, {9, 9, 9, 9}},
        {0x00, 0, true, {1, 2, 3, 4}},
        {0x20, 5, false, {1, 2, 3, 4}},  // the all bit
        {0x10, 5, false, {9, 9, 9, 9}},
        {0x10, 4, false, {1, 2, 3, 4}},  // the any bit
        {0x05, 6, false, {1, 9, 3, 9}},  // per element
        {0x05, 6, true, {9, 2, 9, 4}},
    };
    for (const Case &c : cases) {
        SetVec(S, {1, 2, 3, 4});
        SetVec(D, {9, 9, 9, 9});
        Ctrl(VFPU_CTRL_CC) = c.cc;
        Exec(Vcmov(4, D, S, c.imm3, c.falseForm));
        EXPECT_EQ(Vec(D, 4), c.out) << "cc " << c.cc << " imm3 " << c.imm3 << " false " << c.falseForm;
    }

    // The source is prefixed, the old destination is not; saturation covers both.
    SetVec(S, {1, 2, 3, 4});
    SetVec(D, {-9, 0.5f, 9, 9});
    Ctrl(VFPU_CTRL_CC) = 0x2;
    Exec(Vpfxs(0xF00E4));
    Exec(Vpfxd(1 | 3 << 2 | 1 << 4));
    Exec(Vcmov(4, D, S, 6, false));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{0, -1, 1, 9}));

    ReportCollector reports;
    LogCapture log;
    SetVec(D, {9, 8, 7, 6});
    Exec(Vcmov(4, D, S, 7, false));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{9, 8, 7, 6}));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Bad Imm3 in cmov: 7\n"));
    EXPECT_FALSE(log.Contains("Warning:"));  // no alert
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Bad Imm3 in cmov: 7"});
}

TEST_F(VfpuArithmeticTest, MinMaxOrderInfinitiesAndNaNsByBits) {
    struct Case {
        uint32_t s, t, min, max;
    } cases[] = {
        {F2U(0.0f), F2U(-0.0f), F2U(-0.0f), F2U(-0.0f)},  // ties give t
        {F2U(-0.0f), F2U(0.0f), F2U(0.0f), F2U(0.0f)},
        {F2U(1), F2U(2), F2U(1), F2U(2)},
        {F2U(-3), F2U(-2), F2U(-3), F2U(-2)},
        {kNaN, kInf, kInf, kNaN},
        {kNegNaN, kNegInf, kNegNaN, kNegInf},
        {kNaN, F2U(-5), F2U(-5), kNaN},
        {kNegNaN, F2U(3), kNegNaN, F2U(3)},
        {kInf, F2U(1e30f), F2U(1e30f), kInf},
        {kNegInf, F2U(-1e30f), kNegInf, F2U(-1e30f)},
        {kNaN, kNegNaN, kNegNaN, kNaN},
        {0x7FC00001, kNaN, kNaN, 0x7FC00001},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Binary(Vmin, c.s, c.t), c.min) << std::hex << c.s << " " << c.t;
        EXPECT_EQ(Binary(Vmax, c.s, c.t), c.max) << std::hex << c.s << " " << c.t;
    }
}

TEST_F(VfpuArithmeticTest, ScaledAndSetCompares) {
    struct Case {
        uint32_t s, t, scmp, sge, slt;
    } cases[] = {
        {kNaN, F2U(0), F2U(-1), 0, 0},
        {F2U(0), kNaN, F2U(-1), 0, 0},
        {F2U(3), F2U(1), F2U(1), F2U(1), 0},
        {F2U(1), F2U(3), F2U(-1), 0, F2U(1)},
        {F2U(2), F2U(2), 0, F2U(1), 0},
        {F2U(0.0f), F2U(-0.0f), 0, F2U(1), 0},
        {kInf, kInf, F2U(-1), F2U(1), 0},  // inf - inf is a NaN
        {kNegInf, F2U(0), F2U(-1), 0, F2U(1)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Binary(Vscmp, c.s, c.t), c.scmp) << std::hex << c.s << " " << c.t;
        EXPECT_EQ(Binary(Vsge, c.s, c.t), c.sge) << std::hex << c.s << " " << c.t;
        EXPECT_EQ(Binary(Vslt, c.s, c.t), c.slt) << std::hex << c.s << " " << c.t;
    }
}

TEST_F(VfpuArithmeticTest, MatrixMovesAndInitialisers) {
    for (int i = 0; i < 16; i++)
        Word(i) = F2U(static_cast<float>(i + 1));  // M000
    Exec(Vmat(0, 4, 0x04, 0x00));  // vmmov.q M100, M000
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(U2F(Word(16 + i)), i + 1.0f) << i;
    Exec(Vmat(0, 4, 0x04, 0x20));  // from E000: transposed
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(U2F(Word(16 + 4 * c + r)), 4.0f * r + c + 1) << c << r;
    }

    // vmidt.t M200: a 3x3 identity, the rest of the matrix untouched.
    for (int i = 32; i < 48; i++)
        Word(i) = F2U(7.0f);
    Exec(Vmat(3, 3, 0x08, 0));
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            const float expected = (c < 3 && r < 3) ? (c == r ? 1.0f : 0.0f) : 7.0f;
            EXPECT_EQ(U2F(Word(32 + 4 * c + r)), expected) << c << r;
        }
    }
    Exec(Vmat(7, 2, 0x48 | 0x2, 0));  // vmone.p M222: columns 2-3, rows 2-3
    EXPECT_EQ(U2F(Word(32 + 4 * 2 + 2)), 1.0f);
    EXPECT_EQ(U2F(Word(32 + 4 * 3 + 3)), 1.0f);
    EXPECT_EQ(U2F(Word(32 + 4 * 1 + 1)), 1.0f);  // from the identity before
    EXPECT_EQ(U2F(Word(32 + 4 * 3 + 1)), 7.0f);
    Exec(Vmat(6, 4, 0x08, 0));  // vmzero.q
    for (int i = 32; i < 48; i++)
        EXPECT_EQ(Word(i), 0u);

    // vmscl scales by a single, without prefixes or saturation.
    SetVec(0x07, {0.5f});  // S130
    Exec(Vpfxd(1));
    Exec(Vmscl(4, 0x08, 0x00, 0x07));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(U2F(Word(32 + i)), (i + 1) * 0.5f) << i;
    EXPECT_TRUE(PrefixesNeutral());
}

TEST_F(VfpuArithmeticTest, TransformShapesAndBadCombinations) {
    // vtfm2.p and vhtfm2 from one 3x3 block: the homogeneous form adds the last column.
    // M000 as A[a][b]: column a, row b.
    const float m[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++)
            Word(MtxWord(0x00, 3, a, b)) = F2U(m[a][b]);
    }
    SetVec(0x10, {10, 100, 1000});  // C400
    Exec(Vtfm(1, 2, 0x14, 0x00, 0x10));
    EXPECT_EQ(Vec(0x14, 2), (std::vector<float>{1 * 10 + 2 * 100, 4 * 10 + 5 * 100}));
    SetVec(0x14, {0, 0, 0, 0});
    Exec(Vtfm(2, 2, 0x14, 0x00, 0x10));  // n = m = 2: vhtfm3 reading a 3x3 block and 3 elements
    EXPECT_EQ(Vec(0x14, 4), (std::vector<float>{1 * 10 + 2 * 100 + 3, 4 * 10 + 5 * 100 + 6, 7 * 10 + 8 * 100 + 9, 0}));

    ReportCollector reports;
    LogCapture log;
    CapturedFd out(1);
    SetVec(0x14, {5, 5, 5, 5});
    Exec(Vtfm(1, 4, 0x14, 0x00, 0x10));  // a quad with m = 1
    EXPECT_EQ(Vec(0x14, 4), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"Trying to interpret instruction that can't be interpreted (BADVTFM)"});
    // A single-sized word asks for a 5x5 block: alert, nothing read, zeros as a pair.
    SetVec(0x14, {5, 5});
    Exec(Vtfm(1, 1, 0x14, 0x00, 0x10));
    out.Finish();
    EXPECT_TRUE(log.Contains("ReadMatrix: Bad matrix size"));
    EXPECT_EQ(Vec(0x14, 2), (std::vector<float>{0, 0}));
}

TEST_F(VfpuArithmeticTest, RotationPatterns) {
    // Angle 1 is a quarter turn: sine 1, cosine about 0; angle 0: sine 0, cosine 1.
    struct Case {
        int n;
        uint32_t imm;
        float angle;
        const char *pattern;  // S sine, N negated sine, C cosine, 0 zero
    } cases[] = {
        {4, 0x00, 0.0f, "CSSS"},
        {4, 0x00, 1.0f, "CSSS"},
        {4, 0x04, 1.0f, "CS00"},
        {4, 0x1B, 1.0f, "00NC"},
        {4, 0x15, 1.0f, "NCNN"},
        {2, 0x01, -1.0f, "SC"},
        {3, 0x08, 1.0f, "C0S"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "imm " << c.imm << " angle " << c.angle);
        SetVec(0x13, {c.angle});  // S430
        SetVec(D, {9, 9, 9, 9});
        Exec(Vrot(c.n, D, 0x13, c.imm));
        const float sine = c.angle == 0.0f ? 0.0f : (c.angle > 0 ? 1.0f : -1.0f);
        const float cosine = c.angle == 0.0f ? 1.0f : 0.0f;
        const std::vector<float> d = Vec(D, 4);
        for (int k = 0; k < 4; k++) {
            const char p = k < c.n ? c.pattern[k] : '9';
            if (p == 'C')
                EXPECT_NEAR(d[k], cosine, 1e-7) << k;
            else if (p == 'S')
                EXPECT_EQ(d[k], sine) << k;
            else if (p == 'N')
                EXPECT_EQ(d[k], -sine) << k;
            else if (p == '0')
                EXPECT_EQ(F2U(d[k]), 0u) << k;
            else
                EXPECT_EQ(d[k], 9.0f) << k;
        }
    }
    // No prefix on the angle, no saturation; the mask applies.
    SetVec(0x13, {0.0f});
    SetVec(D, {9, 9, 9, 9});
    Exec(Vpfxs(1 << 12 | 1));  // would turn the angle into 1
    Exec(Vpfxd(0x100 | 3 << 2));
    Exec(Vrot(4, D, 0x13, 0x04));
    EXPECT_EQ(Vec(D, 4), (std::vector<float>{9, 0, 0, 0}));
    EXPECT_TRUE(PrefixesNeutral());
}

}  // namespace
