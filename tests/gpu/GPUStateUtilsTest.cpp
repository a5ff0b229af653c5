/*
 * Writes GE registers and derived state by hand, then compares the host blend, stencil, depth,
 * viewport and alpha test state computed from them with literal expected values. Most tests walk a
 * table: a row sets registers and feature flags, one function runs, and its return value or filled
 * struct is checked. The registers, geDerived and g_Config are global, so the fixture resets the
 * GE state around a test and puts the configuration back afterwards. Within a test, registers
 * persist from one step to the next, and several later steps rely on values written earlier.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"

using namespace gpu_test;

namespace {

// Values for the format register 0xD2. They differ in how much alpha, and so stencil, the target
// stores: none for 565, one bit for 5551, four bits for 4444 and eight for 8888. Many expectations
// below turn on that width.
constexpr int k565 = 0, k5551 = 1, k4444 = 2, k8888 = 3;
// This flag changes a result only where the copy is allowed: factors 0 and 6 give 6 with it and 4
// without it, but still 4 with it when the copy is not allowed.
constexpr uint32_t kPreferCopy = GpuFeature::PreferCopyForDoubleAlpha;

// Base fixture for the tests here. A test may change registers, feature flags and configuration
// freely, because none of these carry over into the next one.
class GpuStateUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGeState();
        // Saved as a whole copy, so a test can change any setting without having to restore it
        // itself.
        saved_ = g_Config;
    }
    void TearDown() override {
        g_Config = saved_;
        ResetGeState();
    }
    static void SetFormat(int format) { SetReg(0xD2, format); }
    // Stencil test on, pass operation, reference.
    static void SetStencil(int passOp, int ref, int func = 1, int mask = 0xFF) {
        // The test register packs function, reference and mask into successive bytes, and the pass
        // operation sits in the third byte of 0xDD. SetStencil(2, 0x80) therefore writes 0xFF8001
        // and 0x020000. The fail and depth-fail operations become 0, which is keep, and the
        // default function 1 lets the test always pass.
        SetReg(0x24, 1);
        SetReg(0xDC, func | ref << 8 | mask << 16);
        SetReg(0xDD, passOp << 16);
    }
    Config saved_;
};

// One row of the factor table: the source and destination factor codes, the target format, whether
// reading a copy of the target is allowed, the feature flags, and the replacement code wanted.
struct ReplaceCase {
    int a, b, format;
    bool allowed;
    uint32_t features;
    int expected;
};

// Replacement 6 is the blend done in the shader from a copy of the target, and it appears only in
// rows where the copy is allowed. The 565 rows avoid it even then: with no stored alpha, doubling
// the destination alpha has nothing to double, so factors 1 and 8 give 1 on 565 but 6 on 8888.
TEST_F(GpuStateUtilsTest, BlendReplacementFollowsFactorTable) {
    const ReplaceCase cases[] = {
        // Source factors 0-5 against doubled source alpha: bit 20 turns to the copy when allowed.
        {0, 6, k8888, true, 0, 4}, {0, 6, k8888, true, kPreferCopy, 6}, {0, 6, k8888, false, kPreferCopy, 4},
        {2, 6, k8888, true, 0, 3}, {3, 6, k8888, true, kPreferCopy, 6}, {2, 6, k8888, false, kPreferCopy, 3},
        {3, 7, k8888, true, 0, 3}, {0, 7, k8888, true, 0, 4}, {5, 7, k8888, true, kPreferCopy, 4},
        {1, 8, k565, true, 0, 1}, {1, 8, k8888, true, 0, 6}, {1, 9, k8888, false, 0, 1},
        {0, 0, k8888, true, 0, 1}, {5, 10, k8888, true, 0, 1}, {4, 15, k8888, true, 0, 1},
        // Doubled source alpha as source factor.
        {7, 0, k8888, true, 0, 4}, {6, 1, k8888, true, 0, 6}, {6, 1, k8888, false, 0, 4},
        {6, 2, k8888, true, 0, 2}, {7, 5, k8888, true, 0, 2}, {7, 12, k8888, true, 0, 2},
        {6, 6, k8888, true, kPreferCopy, 6}, {6, 6, k8888, true, 0, 3}, {7, 6, k8888, false, kPreferCopy, 3},
        {7, 7, k8888, true, kPreferCopy, 3},
        {6, 9, k565, true, 0, 4}, {6, 9, k8888, true, 0, 6}, {7, 8, k8888, false, 0, 4},
        // Doubled destination alpha.
        {8, 0, k565, true, 0, 1}, {8, 1, k8888, true, 0, 6}, {8, 1, k8888, false, 0, 1},
        {8, 3, k565, true, 0, 1}, {8, 3, k8888, true, 0, 6}, {8, 3, k8888, false, 0, 5},
        {8, 10, k4444, false, 0, 5}, {8, 9, k5551, false, 0, 5},
        {8, 6, k565, true, 0, 4}, {8, 7, k8888, true, 0, 6}, {8, 6, k8888, false, 0, 3},
        {9, 7, k565, true, 0, 4}, {9, 6, k8888, false, 0, 4}, {9, 6, k8888, true, 0, 6},
        {9, 2, k565, true, 0, 1}, {9, 2, k8888, true, 0, 6}, {9, 0, k8888, false, 0, 1},
        // Fixed source colour (and values above 10).
        {10, 3, k8888, true, 0, 1}, {12, 0, k8888, true, 0, 1}, {12, 6, k8888, true, 0, 6},
        {10, 6, k8888, false, 0, 4}, {10, 7, k8888, true, 0, 4},
        {10, 9, k565, true, 0, 1}, {10, 8, k8888, true, 0, 6}, {15, 9, k8888, false, 0, 1},
    };
    for (const auto &c : cases) {
        SetBlend(c.a, c.b);
        // Assigned rather than merged, so the flags of one row cannot leak into the next.
        geDerived.featureFlags = c.features;
        EXPECT_EQ(ChooseBlendReplacement(c.allowed, c.format), c.expected)
            << "A=" << c.a << " B=" << c.b << " format=" << c.format << " allowed=" << c.allowed
            << " features=" << c.features;
    }
}

// With both factors fixed, the result depends on the two colours. A pair with exact black or white
// on either side can be left to the interface, and two other colours need replacement 2. The match
// is exact here: 0xFEFEFE with 0x010101 still gives 2, although ClassifyBlendFixColor treats such
// values as one and zero.
TEST_F(GpuStateUtilsTest, BlendReplacementOfTwoFixedColours) {
    const struct {
        uint32_t fixA, fixB;
        int expected;
    } cases[] = {
        {0xFFFFFF, 0x000000, 0},  // source alone: no blending at all
        {0xFFFFFF, 0x123456, 1}, {0x000000, 0x123456, 1}, {0x123456, 0xFFFFFF, 1},
        {0x123456, 0x000000, 1}, {0x123456, 0x654321, 2}, {0xFEFEFE, 0x010101, 2},
    };
    for (const auto &c : cases) {
        SetBlend(10, 10);
        SetReg(0xE0, c.fixA);
        SetReg(0xE1, c.fixB);
        EXPECT_EQ(ChooseBlendReplacement(true, k8888), c.expected) << std::hex << c.fixA << " " << c.fixB;
    }
}

// Equations 3 and 4 are minimum and maximum and need the BlendMinMax feature; equation 5, the
// absolute difference, has no interface form even with it. What the interface cannot do becomes
// the copy (6) when that is allowed and falls back to 1 when it is not.
TEST_F(GpuStateUtilsTest, BlendReplacementOfEquationsAndOffStates) {
    const struct {
        int eq;
        uint32_t features;
        bool allowed;
        int expected;
    } cases[] = {
        {3, GpuFeature::BlendMinMax, true, 1}, {4, GpuFeature::BlendMinMax, false, 1},
        {3, 0, true, 6}, {4, 0, false, 1},
        {5, GpuFeature::BlendMinMax, true, 6}, {5, GpuFeature::BlendMinMax, false, 1},
        {1, 0, true, 1}, {2, 0, true, 1}, {6, 0, true, 1}, {7, 0, true, 1},
    };
    for (const auto &c : cases) {
        SetBlend(0, 1, c.eq);
        geDerived.featureFlags = c.features;
        EXPECT_EQ(ChooseBlendReplacement(c.allowed, k8888), c.expected) << "eq=" << c.eq;
    }
    // Factors 6 and 2 would give 2 with blending on, so the zeros below can only come from clear
    // mode and from the blend switch.
    SetBlend(6, 2);
    SetReg(0xD3, 1);  // clear mode
    EXPECT_EQ(ChooseBlendReplacement(true, k8888), 0);
    // Clear mode is turned off again first, so that the second zero is caused by register 0x21
    // alone.
    SetReg(0xD3, 0);
    SetReg(0x21, 0);
    EXPECT_EQ(ChooseBlendReplacement(true, k8888), 0);
}

// Runs the ten non-fixed factors through each side while the other side stays constant. Factors 0
// and 1 refer to the opposite colour, so they give codes 4 and 5 as source factors but 2 and 3 as
// destination factors. From 2 upwards both sides share the same codes.
TEST_F(GpuStateUtilsTest, BlendSetupMapsEveryFactor) {
    // Doubled factors map to their plain codes; the shader doubles them.
    const uint8_t srcCodes[10] = {4, 5, 6, 7, 8, 9, 6, 7, 8, 9};
    const uint8_t dstCodes[10] = {2, 3, 6, 7, 8, 9, 6, 7, 8, 9};
    SetFormat(k8888);
    for (int a = 0; a < 10; ++a) {
        SetBlend(a, 1);
        BlendSetup blend{};
        // Passing false rules out the copy, so doubled factors must come back as interface factors
        // instead of a shader blend.
        ComputeBlendSetup(blend, false);
        EXPECT_TRUE(blend.enabled);
        EXPECT_EQ(blend.srcColor, srcCodes[a]) << "A=" << a;
        EXPECT_EQ(blend.dstColor, 3) << "A=" << a;
        // Stencil off: the stored alpha is kept.
        EXPECT_EQ(blend.srcAlpha, BlendFactorCode::Zero);
        EXPECT_EQ(blend.dstAlpha, BlendFactorCode::One);
        EXPECT_EQ(blend.eqAlpha, BlendEqCode::Add);
        EXPECT_FALSE(blend.hasBlendColor);
    }
    for (int b = 0; b < 10; ++b) {
        // Source factor 0 stays at code 4 throughout, which shows that the destination factor does
        // not disturb the source side.
        SetBlend(0, b);
        BlendSetup blend{};
        ComputeBlendSetup(blend, false);
        EXPECT_EQ(blend.srcColor, 4) << "B=" << b;
        EXPECT_EQ(blend.dstColor, dstCodes[b]) << "B=" << b;
    }
    // Factors above 10 are the fixed colour.
    SetBlend(15, 13);
    SetReg(0xE0, 0xFFFFFF);
    SetReg(0xE1, 0x000000);
    BlendSetup blend{};
    ComputeBlendSetup(blend, false);
    EXPECT_FALSE(blend.enabled);  // source times one plus nothing: replacement 0
    // The fixed source colour is still 0xFFFFFF from above, so factor 15 acts as factor 10 and
    // becomes One. Only the destination side has changed, and that is enough to make blending
    // necessary again.
    SetBlend(15, 1);
    ComputeBlendSetup(blend, false);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::One);
    EXPECT_EQ(blend.dstColor, 3);
}

// Runs equations 0 to 5 with and without BlendMinMax, the copy not being allowed. With the
// feature, 3 and 4 keep their codes and 5 is approximated by 4. Without it, 3, 4 and 5 fall back
// to add. Blending stays enabled in both cases, so an unsupported equation degrades but does not
// switch blending off.
TEST_F(GpuStateUtilsTest, BlendSetupMapsEveryEquation) {
    const uint8_t withMinMax[6] = {0, 1, 2, 3, 4, 4};
    const uint8_t without[6] = {0, 1, 2, 0, 0, 0};
    for (int eq = 0; eq < 6; ++eq) {
        for (uint32_t features : {0u, GpuFeature::BlendMinMax}) {
            SetBlend(2, 3, eq);
            geDerived.featureFlags = features;
            BlendSetup blend{};
            ComputeBlendSetup(blend, false);
            EXPECT_TRUE(blend.enabled);
            EXPECT_FALSE(blend.shaderBlend);
            EXPECT_EQ(blend.eqColor, features ? withMinMax[eq] : without[eq]) << "eq=" << eq;
        }
    }
    // Allowed, min/max without the feature and absolute difference go to the copy.
    SetBlend(2, 3, 5);
    geDerived.featureFlags = GpuFeature::BlendMinMax;
    BlendSetup blend{};
    ComputeBlendSetup(blend, true);
    EXPECT_TRUE(blend.shaderBlend);
    EXPECT_TRUE(blend.enabled);
    EXPECT_TRUE(blend.releaseBlendCopy);
}

// A 565 target stores no alpha, and the setup treats it as zero: the destination alpha factor
// becomes Zero and its complement becomes One.
TEST_F(GpuStateUtilsTest, BlendSetupWithoutStoredAlphaOn565) {
    SetFormat(k565);
    SetBlend(4, 5);  // destination alpha, one minus destination alpha
    BlendSetup blend{};
    ComputeBlendSetup(blend, true);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::Zero);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::One);
    SetBlend(8, 9);  // the doubled forms
    // The copy is allowed here but must not be taken. Twice a zero alpha is still zero, so the
    // plain factors are already exact and reading the target would gain nothing.
    ComputeBlendSetup(blend, true);
    EXPECT_FALSE(blend.shaderBlend);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::Zero);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::One);
    // The same factors on 8888 give the real destination alpha codes. The struct is reused, so
    // this also checks that values left from the 565 calls are overwritten.
    SetFormat(k8888);
    SetBlend(4, 5);
    ComputeBlendSetup(blend, true);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::DstAlpha);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::OneMinusDstAlpha);
}

// The interface has a single constant colour, so a fixed colour becomes Zero or One where it
// exactly matches, and otherwise takes the constant. With 0x404040 and 0xBFBFBF neither reduces,
// so B gets the constant as 0xFFBFBFBF while the shader multiplies by A and the source factor is
// One.
TEST_F(GpuStateUtilsTest, BlendSetupOfFixedColours) {
    const struct {
        int a, b;
        uint32_t fixA, fixB;
        uint8_t src, dst;
        bool hasColor;
        uint32_t color;
        // Expected true only in the row with two fixed colours. The doubled source alpha row also
        // has work done in the shader, yet leaves this flag false.
        bool shaderSourceFactor;
    } cases[] = {
        // A grey source factor: the constant colour.
        {10, 1, 0x808080, 0, 10, 3, true, 0xFF808080, false},
        {10, 0, 0x336699, 0, 10, 2, true, 0xFF336699, false},
        // Nearly white is approximated by one, but the exact colour is used when it can be.
        {10, 1, 0xFEFEFE, 0, 10, 3, true, 0xFFFEFEFE, false},
        {2, 10, 0, 0x010101, 6, 10, true, 0xFF010101, false},
        {2, 10, 0, 0xFFFFFF, 6, 1, false, 0, false},
        {2, 10, 0, 0x000000, 6, 0, false, 0, false},
        // Both fixed and neither trivial: the shader applies A, the interface B.
        {10, 10, 0x404040, 0xBFBFBF, 1, 10, true, 0xFFBFBFBF, true},
        // The shader forms the source term of a doubled source alpha.
        {6, 2, 0, 0, 1, 6, false, 0, false},
    };
    SetFormat(k8888);
    for (const auto &c : cases) {
        SetBlend(c.a, c.b);
        SetReg(0xE0, c.fixA);
        SetReg(0xE1, c.fixB);
        BlendSetup blend{};
        ComputeBlendSetup(blend, false);
        SCOPED_TRACE(testing::Message() << "A=" << c.a << " B=" << c.b << std::hex << " " << c.fixA
                                        << " " << c.fixB);
        EXPECT_TRUE(blend.enabled);
        EXPECT_EQ(blend.srcColor, c.src);
        EXPECT_EQ(blend.dstColor, c.dst);
        EXPECT_EQ(blend.hasBlendColor, c.hasColor);
        // The colour is compared only when one is in use; rows without a constant do not state
        // what the field should hold.
        if (c.hasColor) {
            EXPECT_EQ(blend.blendColor, c.color);
        }
        EXPECT_EQ(blend.shaderSourceFactor, c.shaderSourceFactor);
    }
}

// The stencil value is stored in the target's alpha, so the alpha half of the blend has to perform
// the stencil operation while the colour half blends as usual. The two conflict when the colour
// factors read the source alpha, because that output cannot also hold the stencil value.
TEST_F(GpuStateUtilsTest, BlendSetupCarriesStencilThroughAlpha) {
    SetFormat(k8888);
    SetStencil(2, 0x80);  // replace with 0x80
    SetBlend(2, 3);       // both read the source alpha
    BlendSetup blend{};
    ComputeBlendSetup(blend, false);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::SrcAlpha);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::OneMinusSrcAlpha);
    // The source alpha is taken by the colour factors, so the reference travels as the constant's
    // alpha. The factors ConstAlpha and Zero store 0x80 whatever the target held before.
    EXPECT_EQ(blend.srcAlpha, BlendFactorCode::ConstAlpha);
    EXPECT_EQ(blend.dstAlpha, BlendFactorCode::Zero);
    EXPECT_TRUE(blend.hasBlendColor);
    EXPECT_EQ(blend.blendColor, 0x80FFFFFFu);

    // With dual-source blending the first output's alpha is the stencil value.
    geDerived.featureFlags = GpuFeature::DualSourceBlend;
    ComputeBlendSetup(blend, false);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::Src1Alpha);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::OneMinusSrc1Alpha);
    EXPECT_EQ(blend.srcAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.dstAlpha, BlendFactorCode::Zero);
    EXPECT_FALSE(blend.hasBlendColor);
    EXPECT_EQ(blend.stencilToAlpha, 0);  // only a shader blend carries it

    // The alpha equation carries out the operation. Add with One and One increments,
    // ReverseSubtract gives stored minus source and so decrements, and Subtract gives source minus
    // stored, which inverts when the source alpha is one. On the constant path the step depends on
    // the format: 0x10 for 4444, since 16/255 of 15 levels rounds to one level, and 0x01 for 8888.
    // Replacing with 0 or 255 needs no constant, as the factors Zero and One do it.
    const struct {
        int format, op, ref, a, b;
        uint8_t srcA, dstA, eqA;
        bool hasColor;
        uint32_t color;
    } cases[] = {
        // Safe factors: stencil through the output alpha.
        {k4444, 5, 0, 0, 1, 1, 1, BlendEqCode::ReverseSubtract, false, 0},
        {k8888, 4, 0, 0, 1, 1, 1, BlendEqCode::Add, false, 0},
        {k8888, 3, 0, 4, 5, 1, 1, BlendEqCode::Subtract, false, 0},
        {k8888, 0, 0, 0, 1, 1, 0, BlendEqCode::Add, false, 0},
        // Unsafe factors: the constant alpha does it.
        {k4444, 4, 0, 2, 3, 12, 1, BlendEqCode::Add, true, 0x10FFFFFF},
        {k8888, 5, 0, 2, 3, 12, 1, BlendEqCode::ReverseSubtract, true, 0x01FFFFFF},
        {k8888, 2, 0, 2, 3, 0, 0, BlendEqCode::Add, false, 0},
        {k8888, 2, 255, 2, 3, 1, 0, BlendEqCode::Add, false, 0},
        {k8888, 1, 0, 2, 3, 0, 0, BlendEqCode::Add, false, 0},
        {k8888, 0, 0, 2, 3, 0, 1, BlendEqCode::Add, false, 0},
        {k8888, 3, 0, 2, 3, 1, 1, BlendEqCode::Subtract, false, 0},
        {k5551, 4, 0, 2, 3, 1, 1, BlendEqCode::Add, false, 0},  // 5551 increment sets the bit
    };
    // The dual-source flag from above has to go, because with it the rows whose factors read the
    // source alpha would not need the constant.
    geDerived.featureFlags = 0;
    for (const auto &c : cases) {
        SetFormat(c.format);
        SetStencil(c.op, c.ref);
        SetBlend(c.a, c.b);
        BlendSetup setup{};
        ComputeBlendSetup(setup, false);
        SCOPED_TRACE(testing::Message() << "format=" << c.format << " op=" << c.op << " A=" << c.a);
        EXPECT_TRUE(setup.enabled);
        EXPECT_EQ(setup.srcAlpha, c.srcA);
        EXPECT_EQ(setup.dstAlpha, c.dstA);
        EXPECT_EQ(setup.eqAlpha, c.eqA);
        EXPECT_EQ(setup.hasBlendColor, c.hasColor);
        if (c.hasColor) {
            EXPECT_EQ(setup.blendColor, c.color);
        }
    }
}

// A stencil operation that writes must reach the target's alpha even with blending off. The
// blender is then switched on with colour factors One and Zero, which pass the colour unchanged
// and leave the alpha half free.
TEST_F(GpuStateUtilsTest, BlendOffStillWritesStencilThroughAlpha) {
    SetFormat(k8888);
    BlendSetup blend{};
    ComputeBlendSetup(blend, true);
    EXPECT_FALSE(blend.enabled);
    EXPECT_TRUE(blend.releaseBlendCopy);

    SetStencil(4, 0);  // increment: alpha one, one, add while the colour passes through
    ComputeBlendSetup(blend, true);
    EXPECT_TRUE(blend.enabled);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::One);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::Zero);
    EXPECT_EQ(blend.eqColor, BlendEqCode::Add);
    EXPECT_EQ(blend.srcAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.dstAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.eqAlpha, BlendEqCode::Add);

    SetStencil(0, 0);  // keep: nothing to blend
    // Cleared first, so that a leftover enabled flag from the increment case cannot influence the
    // check.
    blend = {};
    ComputeBlendSetup(blend, true);
    EXPECT_FALSE(blend.enabled);

    // A logic op and the stencil share the blender: colour from the op, alpha from the stencil.
    SetStencil(3, 0);
    SetReg(0x28, 1);
    SetReg(0xE6, 0);  // clear
    ComputeBlendSetup(blend, true);
    EXPECT_TRUE(blend.enabled);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::Zero);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::Zero);
    EXPECT_EQ(blend.srcAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.dstAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.eqAlpha, BlendEqCode::Subtract);
    // The backend's own fallback without stencil-to-alpha keeps the stored alpha out of it.
    blend = {};
    // Called directly, with stencil-to-alpha off. The logic op is still 0, but the alpha half now
    // ends as One, Zero and Add instead of the stencil's One, One and Subtract.
    ApproximateLogicOpWithBlend(StencilToAlpha::Off, blend);
    EXPECT_EQ(blend.srcAlpha, BlendFactorCode::One);
    EXPECT_EQ(blend.dstAlpha, BlendFactorCode::Zero);
    EXPECT_EQ(blend.eqAlpha, BlendEqCode::Add);
}

// Follows one factor pair through three states: a shader blend without stencil, a shader blend
// with stencil, and the interface fallback. Stencil-to-alpha is reported in blend.stencilToAlpha
// only while the shader does the blending.
TEST_F(GpuStateUtilsTest, ShaderBlendCarriesStencilToAlpha) {
    SetFormat(k8888);
    SetBlend(8, 3);  // doubled destination alpha, one minus source alpha: the copy when allowed
    BlendSetup blend{};
    ComputeBlendSetup(blend, true);
    EXPECT_TRUE(blend.shaderBlend);
    EXPECT_EQ(blend.stencilToAlpha, 0);
    SetStencil(2, 0x40);
    ComputeBlendSetup(blend, true);
    EXPECT_TRUE(blend.shaderBlend);
    EXPECT_EQ(blend.stencilToAlpha, StencilToAlpha::Alpha);
    EXPECT_FALSE(blend.hasBlendColor);  // the shader writes the reference itself
    // Not allowed: the interface approximates it and the shader doubles the colour.
    ComputeBlendSetup(blend, false);
    EXPECT_FALSE(blend.shaderBlend);
    EXPECT_EQ(blend.stencilToAlpha, 0);
    EXPECT_EQ(blend.srcColor, BlendFactorCode::DstAlpha);
    EXPECT_EQ(blend.dstColor, BlendFactorCode::OneMinusSrcAlpha);
}

// Collects the report texts for the logic op test. The observer has no context argument, so the
// results have to live outside the test body. Strings are stored, so the text passed in need not
// outlive the call.
std::vector<std::string> reported;
void Observe(const char *, const char *text) {
    reported.push_back(text);
}

// Without native logic operations, the sixteen ops are approximated with blend factors or leave
// blending disabled. In the disabled rows the factor columns are only fillers and are not
// compared. The report prints the op number in hexadecimal, so op 10 ends in "a" and op 15 in "f".
TEST_F(GpuStateUtilsTest, LogicOpsApproximatedWithBlend) {
    const struct {
        int op;
        bool enabled;
        uint8_t src, dst, eq;
        const char *report;
    } cases[] = {
        {0, true, 0, 0, 0, nullptr},
        {1, false, 0, 0, 0, "Unsupported AND logic op: 1"},
        {2, false, 0, 0, 0, "Unsupported AND logic op: 2"},
        {3, false, 0, 0, 0, nullptr},
        {4, false, 0, 0, 0, "Attempted invert for logic op: 4"},
        {5, true, 0, 1, 0, nullptr},
        {6, false, 0, 0, 0, "Unsupported XOR logic op: 6"},
        {7, true, 1, 1, 0, "Attempted or for logic op: 7"},
        {8, false, 0, 0, 0, "Attempted invert for logic op: 8"},
        {9, false, 0, 0, 0, "Attempted invert for logic op: 9"},
        {10, true, 1, 1, 1, "Attempted inverse for logic op: a"},
        {11, false, 0, 0, 0, "Unsupported OR REVERSE logic op: b"},
        {12, false, 0, 0, 0, nullptr},
        {13, true, 1, 1, 0, "Attempted or for logic op: d"},
        {14, false, 0, 0, 0, "Attempted invert for logic op: e"},
        {15, true, 1, 1, 0, "Attempted set for logic op: f"},
    };
    CompatReport::SetMessageObserver(Observe);
    for (const auto &c : cases) {
        // Reports are given once per key, so without this a message already sent would be
        // swallowed and the count below would be wrong.
        CompatReport::Startup();  // every key is new again
        reported.clear();
        SetReg(0x28, 1);
        SetReg(0xE6, c.op);
        // The setup is computed twice so that the check on the number of reports proves that the
        // second identical call stays silent.
        for (int repeat = 0; repeat < 2; ++repeat) {
            BlendSetup blend{};
            ComputeBlendSetup(blend, true);  // blending off: the logic op decides
            SCOPED_TRACE(testing::Message() << "op=" << c.op);
            EXPECT_EQ(blend.enabled, c.enabled);
            if (c.enabled) {
                EXPECT_EQ(blend.srcColor, c.src);
                EXPECT_EQ(blend.dstColor, c.dst);
                EXPECT_EQ(blend.eqColor, c.eq);
                EXPECT_EQ(blend.srcAlpha, BlendFactorCode::One);
                EXPECT_EQ(blend.dstAlpha, BlendFactorCode::Zero);
            }
        }
        // Once per key, however often it is met.
        if (c.report) {
            // A fatal assertion, because the next line reads the first element and must not run on
            // an empty list.
            ASSERT_EQ(reported.size(), 1u) << "op=" << c.op;
            EXPECT_EQ(reported[0], c.report);
        } else {
            EXPECT_TRUE(reported.empty()) << "op=" << c.op;
        }
    }
    // A backend with logic operations needs no approximation.
    reported.clear();
    CompatReport::Startup();
    geDerived.featureFlags = GpuFeature::LogicOp;
    // Op 0 was approximated with blending enabled in the table, so a disabled result here shows
    // that the feature flag skips the approximation. Register 0x28 is still on from the loop.
    SetReg(0xE6, 0);
    BlendSetup blend{};
    ComputeBlendSetup(blend, true);
    EXPECT_FALSE(blend.enabled);
    EXPECT_TRUE(reported.empty());
    // Detaches the observer so that later tests do not keep adding to the list, and resets the
    // keys so that they start from a fresh state.
    CompatReport::SetMessageObserver(nullptr);
    CompatReport::Startup();
}

// The replace mode is the shader's share of the approximation. Copy (3) and op 5 need none, since
// the source is used as it is or not at all. The ops whose result needs the inverted source, such
// as 4 and 12, give 2. The mode is 0 when logic ops are off or when the backend performs them
// itself.
TEST_F(GpuStateUtilsTest, LogicOpReplaceModes) {
    const int expected[16] = {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 0, 2, 2, 2, 1};
    EXPECT_EQ(LogicOpReplaceMode(), 0);
    SetReg(0x28, 1);
    for (int op = 0; op < 16; ++op) {
        SetReg(0xE6, op);
        geDerived.featureFlags = 0;
        EXPECT_EQ(LogicOpReplaceMode(), expected[op]) << "op=" << op;
        geDerived.featureFlags = GpuFeature::LogicOp;
        EXPECT_EQ(LogicOpReplaceMode(), 0) << "op=" << op;
    }
}

// The answer depends on how much stencil the format can hold. On 565 the operation makes no
// difference. On 5551, increment can only set the bit and decrement only clear it, so they share
// the codes for one and zero. On 4444 and 8888 the codes differ for increment (5 and 6) and
// decrement (7 and 8), because one step has a different size. The undefined operations 6 and 7
// behave like keep.
TEST_F(GpuStateUtilsTest, StencilReplaceSourceByFormatAndOperation) {
    // Operations keep, zero, replace, invert, increment, decrement and two undefined values.
    const struct {
        int format;
        int expected[8];
    } cases[] = {
        {k565, {2, 2, 2, 2, 2, 2, 2, 2}},
        {k5551, {3, 1, 1, 4, 2, 1, 3, 3}},
        {k4444, {3, 1, 0, 4, 5, 7, 3, 3}},
        {k8888, {3, 1, 0, 4, 6, 8, 3, 3}},
    };
    for (const auto &c : cases) {
        SetFormat(c.format);
        for (int op = 0; op < 8; ++op) {
            // 0x7F has its top bit clear, so a replace on 5551 expects the same code as zero. The
            // 0x80 case after the loop covers the other side of that limit.
            SetStencil(op, 0x7F);
            EXPECT_EQ(StencilReplaceSource(), c.expected[op]) << "format=" << c.format << " op=" << op;
        }
    }
    // One stencil bit: replace writes the reference's top bit.
    SetFormat(k5551);
    SetStencil(2, 0x80);
    EXPECT_EQ(StencilReplaceSource(), StencilReplace::One);
}

// The argument is a replacement code as ChooseBlendReplacement returns it. With 0 or 6 the
// interface does not need the source alpha for its factors, so the alpha output is free for the
// stencil. With 1 it depends on the factors.
TEST_F(GpuStateUtilsTest, StencilToAlphaModes) {
    SetFormat(k8888);
    EXPECT_EQ(StencilToAlphaMode(0), 0);  // stencil off
    SetStencil(2, 0);
    EXPECT_EQ(StencilToAlphaMode(0), 1);
    EXPECT_EQ(StencilToAlphaMode(6), 1);
    // Factors 2, 3, 6 and 7 read the source alpha. One of them on either side blocks the alpha
    // output and gives 0, unless dual-source blending supplies a second alpha and gives 2.
    const struct {
        int a, b;
        uint32_t features;
        int expected;
    } cases[] = {
        {0, 1, 0, 1}, {4, 5, 0, 1}, {10, 10, 0, 1}, {8, 9, 0, 1},
        {2, 1, 0, 0}, {0, 3, 0, 0}, {7, 0, 0, 0}, {0, 6, 0, 0},
        {2, 3, GpuFeature::DualSourceBlend, 2}, {6, 0, GpuFeature::DualSourceBlend, 2},
    };
    for (const auto &c : cases) {
        SetBlend(c.a, c.b);
        geDerived.featureFlags = c.features;
        EXPECT_EQ(StencilToAlphaMode(1), c.expected) << "A=" << c.a << " B=" << c.b;
    }
    // Stencil and dual-source support are still on from the loop, so clear mode alone is
    // responsible for the 0.
    SetReg(0xD3, 1);
    EXPECT_EQ(StencilToAlphaMode(0), 0);  // clear mode
}

// Unpacks the stencil registers into the setup struct and then shows what the target format does
// to them. The registers keep their values between the format changes, so the later results can be
// compared with the first one.
TEST_F(GpuStateUtilsTest, StencilSetupFromRegisters) {
    SetFormat(k8888);
    StencilSetup stencil{};
    ComputeStencilSetup(stencil);
    EXPECT_FALSE(stencil.enabled);

    SetReg(0x24, 1);
    SetReg(0xDC, 4 | 0x12 << 8 | 0x34 << 16);
    SetReg(0xDD, 1 | 2 << 8 | 4 << 16);
    // The register protects bits while the setup's mask enables them, so 0x0F is inverted to 0xF0.
    SetReg(0xE9, 0x0F);  // a set bit keeps the stored bit
    ComputeStencilSetup(stencil);
    EXPECT_TRUE(stencil.enabled);
    EXPECT_EQ(stencil.testFunc, 4);
    EXPECT_EQ(stencil.ref, 0x12);
    EXPECT_EQ(stencil.mask, 0x34);
    EXPECT_EQ(stencil.writeMask, 0xF0);
    EXPECT_EQ(stencil.opFail, 1);
    EXPECT_EQ(stencil.opDepthFail, 2);
    EXPECT_EQ(stencil.opPass, 4);

    // The test itself stays enabled on 565, but the write mask drops to zero since there are no
    // stencil bits to write.
    SetFormat(k565);
    ComputeStencilSetup(stencil);
    EXPECT_TRUE(stencil.enabled);
    EXPECT_EQ(stencil.writeMask, 0);

    SetFormat(k5551);
    // Inverting 0x7F leaves only 0x80 writable. That is the one bit 5551 keeps, so the mask is
    // widened to 0xFF and the whole value can be written.
    SetReg(0xE9, 0x7F);
    ComputeStencilSetup(stencil);
    EXPECT_EQ(stencil.writeMask, 0xFF);
    // Less with 0x12 & 0x34 short of the mask: test non-zero.
    EXPECT_EQ(stencil.testFunc, 3);
    // The masked reference is 0x10. A stored 0 is not above it, while a stored 0xFF masks to 0x34
    // and is, so the comparison only asks whether the bit is set.
    EXPECT_EQ(stencil.ref, 0);
    EXPECT_EQ(stencil.mask, 0xFF);
    EXPECT_EQ(stencil.opFail, 1);
    EXPECT_EQ(stencil.opDepthFail, 2);

    // The setting overrides the registers, which still have the test turned on.
    g_Config.bDisableStencilTest = true;
    ComputeStencilSetup(stencil);
    EXPECT_FALSE(stencil.enabled);
}

// With one stencil bit the stored value counts as 0 or 0xFF, so a comparison can only mean never,
// always, bit clear or bit set, and it is rewritten as one of these. The reference is the left
// operand: greater with 0x10 is true for 0 and false for 0xFF, so it becomes equal to 0. Equal
// with 0x40 matches neither value and becomes never.
TEST_F(GpuStateUtilsTest, StencilFor5551RewritesTestsAndOperations) {
    // Short names for the function codes, so that a row reads as a test before and after the
    // rewrite. The operation codes on the next line serve the same purpose.
    constexpr int N = 0, A = 1, EQ = 2, NE = 3, LT = 4, LE = 5, GT = 6, GE = 7;
    constexpr int KEEP = 0, ZERO = 1, REPL = 2, INV = 3, INC = 4, DEC = 5;
    const struct {
        // A replace in any operation limits the rewrite, because it also writes the reference. The
        // reference must then be 0 or 0xFF by its top bit: 0x90 becomes 0xFF and 0x40 becomes 0.
        // On the passing side of an equal-to-zero test an increment can be an invert, and on the
        // passing side of a not-zero test a decrement can be a zero.
        int func, ref, mask, ops[3];
        int wantFunc, wantRef, wantMask, wantOps[3];
    } cases[] = {
        {EQ, 0xFF, 0xFF, {KEEP, KEEP, KEEP}, NE, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {EQ, 0x40, 0xFF, {KEEP, KEEP, KEEP}, N, 0x40, 0xFF, {KEEP, KEEP, KEEP}},
        {EQ, 0x00, 0xFF, {INC, KEEP, INC}, EQ, 0, 0xFF, {INV, KEEP, INV}},
        {EQ, 0x00, 0x00, {KEEP, KEEP, KEEP}, EQ, 0, 0xFF, {KEEP, KEEP, KEEP}},
        // A replace of 0xFF keeps the original comparison.
        {EQ, 0xFF, 0xFF, {KEEP, KEEP, REPL}, EQ, 0xFF, 0xFF, {KEEP, KEEP, REPL}},
        {EQ, 0x40, 0xFF, {KEEP, KEEP, REPL}, N, 0, 0xFF, {KEEP, KEEP, REPL}},
        {N, 0x90, 0xFF, {REPL, KEEP, KEEP}, N, 0xFF, 0xFF, {REPL, KEEP, KEEP}},
        {A, 0x10, 0x0F, {KEEP, KEEP, REPL}, A, 0, 0x0F, {KEEP, KEEP, REPL}},
        {A, 0x10, 0x0F, {KEEP, KEEP, KEEP}, A, 0x10, 0x0F, {KEEP, KEEP, KEEP}},
        {NE, 0x00, 0xFF, {INV, INV, DEC}, NE, 0, 0xFF, {ZERO, ZERO, ZERO}},
        {NE, 0x40, 0xFF, {KEEP, KEEP, KEEP}, A, 0x40, 0xFF, {KEEP, KEEP, KEEP}},
        {NE, 0xFF, 0xFF, {KEEP, KEEP, KEEP}, EQ, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {LT, 0x80, 0xFF, {KEEP, KEEP, KEEP}, NE, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {LT, 0xFF, 0xFF, {KEEP, KEEP, KEEP}, N, 0xFF, 0xFF, {KEEP, KEEP, KEEP}},
        {LE, 0x00, 0xFF, {KEEP, KEEP, KEEP}, A, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {LE, 0x01, 0xFF, {KEEP, KEEP, KEEP}, NE, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {GT, 0x00, 0xFF, {KEEP, KEEP, KEEP}, N, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {GT, 0x10, 0xFF, {KEEP, KEEP, KEEP}, EQ, 0, 0xFF, {KEEP, KEEP, KEEP}},
        {GE, 0xFF, 0xFF, {KEEP, KEEP, KEEP}, A, 0xFF, 0xFF, {KEEP, KEEP, KEEP}},
        {GE, 0x10, 0xFF, {DEC, KEEP, KEEP}, EQ, 0, 0xFF, {ZERO, KEEP, KEEP}},
    };
    for (const auto &c : cases) {
        // The write mask starts as 0x80, the single bit that matters, and must come out as 0xFF in
        // every row.
        StencilSetup s{true, c.func, uint8_t(c.ref), uint8_t(c.mask), 0x80, c.ops[0], c.ops[1], c.ops[2]};
        AdjustStencilFor5551(s);
        SCOPED_TRACE(testing::Message() << "func=" << c.func << std::hex << " ref=" << c.ref
                                        << " mask=" << c.mask);
        EXPECT_EQ(s.testFunc, c.wantFunc);
        EXPECT_EQ(s.ref, c.wantRef);
        EXPECT_EQ(s.mask, c.wantMask);
        EXPECT_EQ(s.opFail, c.wantOps[0]);
        EXPECT_EQ(s.opDepthFail, c.wantOps[1]);
        EXPECT_EQ(s.opPass, c.wantOps[2]);
        EXPECT_EQ(s.writeMask, 0xFF);
    }
    // The opposite case: 0x7F lacks the top bit, so nothing that 5551 stores is writable and the
    // mask must become 0.
    StencilSetup s{true, A, 0, 0, 0x7F, 0, 0, 0};
    AdjustStencilFor5551(s);
    EXPECT_EQ(s.writeMask, 0);
}

TEST_F(GpuStateUtilsTest, DepthScaling) {
    const struct {
        uint32_t features;
        float z, expected;
    } cases[] = {
        {0, 0.0f, 0.0f}, {0, 65535.0f, 1.0f}, {0, 32768.0f, 32768.0f / 65535.0f},
        {GpuFeature::AccurateDepth, 0.0f, 0.375f},
        {GpuFeature::AccurateDepth, 65535.0f, 0.625f},
        {GpuFeature::AccurateDepth | GpuFeature::DepthSlices256, 0.0f, 255.0f / 512.0f},
        {GpuFeature::AccurateDepth | GpuFeature::DepthSlices256, 65535.0f,
         float(255.0 / 512.0 + 65535.0 / 16777215.0)},
    };
    for (const auto &c : cases) {
        geDerived.featureFlags = c.features;
        EXPECT_FLOAT_EQ(ToScaledDepth(c.z), c.expected) << c.features << " " << c.z;
        // The integer form must match the float form exactly, not just closely, or the same z
        // would be stored as two different depths.
        EXPECT_EQ(ToScaledDepthU16(uint16_t(c.z)), ToScaledDepth(c.z));
    }
    geDerived.featureFlags = 0;
    // Checked for exact equality, since a value slightly off 1.0 would pass the approximate
    // comparison above.
    EXPECT_EQ(ToScaledDepth(65535.0f), 1.0f);
    EXPECT_EQ(DepthRoundingFactor(), 4.0f);
    // The slice flag is enough by itself to raise the factor from 4 to 256; AccurateDepth is not
    // set here.
    geDerived.featureFlags = GpuFeature::DepthSlices256;
    EXPECT_EQ(DepthRoundingFactor(), 256.0f);
}

// Starts from a 480 x 272 target with a scissor, viewport and depth range that fit it, so a test
// changes only the part it is about. Base setup has to run first, since it resets the registers
// written here.
class ViewportTest : public GpuStateUtilsTest {
protected:
    void SetUp() override {
        GpuStateUtilsTest::SetUp();
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        // Scissor corners are inclusive, with x in the low ten bits and y above them, so 479 and
        // 271 are the last pixels of the target.
        SetReg(0xD5, 479 | 271 << 10);
        // The usual full-screen viewport around (2048, 2048).
        SetViewport(240.0f, -136.0f, 2048.0f, 2048.0f);
        // The drawing offset is in sixteenths of a pixel. Centre 2048 minus scale 240 minus offset
        // 1808 puts the left edge at 0, and 2048 - 136 - 1912 does the same for the top.
        SetReg(0x4C, (2048 - 240) * 16);
        SetReg(0x4D, (2048 - 136) * 16);
        // A Z scale of 16384 around a centre of 32768 gives a depth range from 16384 to 49152,
        // away from both limits, so no clamping interferes.
        SetReg(0x44, Float24(16384.0f));
        SetReg(0x47, Float24(32768.0f));
        SetReg(0xD7, 65535);
    }
    // Takes half sizes and a centre, as the registers hold them. A negative Y scale mirrors the
    // picture vertically.
    static void SetViewport(float sx, float sy, float cx, float cy) {
        SetReg(0x42, Float24(sx));
        SetReg(0x43, Float24(sy));
        SetReg(0x45, Float24(cx));
        SetReg(0x46, Float24(cy));
    }
    // Twice the resolution of the 480 x 272 buffer.
    ViewportScissorSetup Compute(bool buffered = true) {
        ViewportScissorSetup out{};
        // Rendering 960 x 544 for 480 x 272 doubles guest coordinates in the expected values. The
        // output struct is new each time, so the change flags must come from comparing with the
        // values kept in geDerived by the previous call.
        ComputeViewportAndScissor(buffered, 960.0f, 544.0f, 480, 272, out);
        return out;
    }
};

TEST_F(ViewportTest, ScissorOffWhenItCoversTheTarget) {
    EXPECT_FALSE(Compute().scissorEnabled);
    SetReg(0xD5, 600 | 400 << 10);
    EXPECT_FALSE(Compute().scissorEnabled);
    // Not buffered, the scissor stays on.
    EXPECT_TRUE(Compute(false).scissorEnabled);

    SetReg(0xD4, 10 | 20 << 10);
    SetReg(0xD5, 109 | 69 << 10);
    geDerived.curRTOffsetX = 8;
    // The target offset of 8 moves the scissor too: x is (10 + 8) * 2 = 36. Since corners are
    // inclusive, the width is (109 - 10 + 1) * 2 = 200 and the height (69 - 20 + 1) * 2 = 100.
    ViewportScissorSetup out = Compute();
    EXPECT_TRUE(out.scissorEnabled);
    EXPECT_EQ(out.scissorX, 20 + 16);
    EXPECT_EQ(out.scissorY, 40);
    EXPECT_EQ(out.scissorW, 200);
    EXPECT_EQ(out.scissorH, 100);
    // One pixel short of the target's width.
    SetReg(0xD4, 0);
    SetReg(0xD5, 478 | 271 << 10);
    EXPECT_TRUE(Compute().scissorEnabled);
}

TEST_F(ViewportTest, FullScreenViewportAndDepthRange) {
    ViewportScissorSetup out = Compute();
    EXPECT_FLOAT_EQ(out.viewportX, 0.0f);
    EXPECT_FLOAT_EQ(out.viewportY, 0.0f);
    EXPECT_FLOAT_EQ(out.viewportW, 960.0f);
    EXPECT_FLOAT_EQ(out.viewportH, 544.0f);
    EXPECT_EQ(geDerived.vpWidth, 480.0f);
    EXPECT_EQ(geDerived.vpHeight, -272.0f);  // mirrored
    EXPECT_FLOAT_EQ(out.depthRangeMin, 16384.0f / 65535.0f);
    EXPECT_FLOAT_EQ(out.depthRangeMax, 49152.0f / 65535.0f);
    // Offsets of 0 and scales of 1: a viewport that fits the target needs no correction in the
    // projection.
    const float identity[6] = {0, 0, 0, 1, 1, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(geDerived.vpAdjust[i], identity[i]) << i;
    // The first call moved the adjust values away from zero; the second finds them unchanged.
    EXPECT_TRUE(out.projectionChanged);
    EXPECT_TRUE(out.depthChanged);
    out = Compute();
    EXPECT_FALSE(out.projectionChanged);
    EXPECT_FALSE(out.depthChanged);

    // A depth range past 0..1 is clamped.
    SetReg(0x44, Float24(-40000.0f));
    out = Compute();
    EXPECT_EQ(out.depthRangeMin, 1.0f);
    EXPECT_EQ(out.depthRangeMax, 0.0f);
}

TEST_F(ViewportTest, ViewportPastTheTargetIsClippedIntoTheProjection) {
    // Settles the stored adjust values, so that the change flags below result from the moved
    // viewport and not from the first call.
    Compute();
    SetViewport(240.0f, -136.0f, 1998.0f, 2048.0f);  // 50 guest pixels to the left
    ViewportScissorSetup out = Compute();
    EXPECT_FLOAT_EQ(out.viewportX, 0.0f);
    EXPECT_FLOAT_EQ(out.viewportW, 860.0f);
    // The viewport started at -100 and loses that part, leaving 860 of 960 pixels. The projection
    // is enlarged by the same ratio to keep the picture's size. The offset is the shift between
    // centres over half the width: (380 - 430) / 430, equal to -100 / 860.
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[3], 960.0f / 860.0f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[0], -100.0f / 860.0f);
    EXPECT_TRUE(out.projectionChanged);
    EXPECT_FALSE(out.depthChanged);

    // The top edge is now (2098 - 136 - 1912) * 2 = 100, so 444 of 544 rows remain. The old centre
    // lies 50 rows below the new one, which gives 50 / 222, or 100 / 444.
    SetViewport(240.0f, 136.0f, 2048.0f, 2098.0f);  // 50 guest pixels below the bottom
    out = Compute();
    EXPECT_FLOAT_EQ(out.viewportY, 100.0f);
    EXPECT_FLOAT_EQ(out.viewportH, 444.0f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[4], 544.0f / 444.0f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[1], 100.0f / 444.0f);
    EXPECT_EQ(geDerived.vpAdjust[3], 1.0f);

    // A backend whose viewport may leave the target keeps it whole.
    geDerived.featureFlags = GpuFeature::LargeViewport;
    out = Compute();
    EXPECT_FLOAT_EQ(out.viewportY, 100.0f);
    EXPECT_FLOAT_EQ(out.viewportH, 544.0f);
    EXPECT_EQ(geDerived.vpAdjust[4], 1.0f);
    EXPECT_EQ(geDerived.vpAdjust[1], 0.0f);
}

// With accurate depth the host range is derived from the minimum and maximum z in 0xD6 and 0xD7,
// while the viewport's own Z scale and centre move into the projection. For 0 to 65535 half the
// range is 32767.5, so the scale is 16384 / 32767.5 and the offset (32768 - 32767.5) / 32767.5.
TEST_F(ViewportTest, AccurateDepthMovesTheRangeIntoTheProjection) {
    geDerived.featureFlags = GpuFeature::AccurateDepth;
    SetReg(0xD6, 0);
    SetReg(0xD7, 65535);
    ViewportScissorSetup out = Compute();
    EXPECT_FLOAT_EQ(out.depthRangeMin, 0.375f);
    EXPECT_FLOAT_EQ(out.depthRangeMax, 0.625f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[5], 16384.0f / 32767.5f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[2], 0.5f / 32767.5f);
    EXPECT_TRUE(out.depthChanged);
    // The Z scale alone changing is a change of projection and depth.
    SetReg(0x44, Float24(8192.0f));
    out = Compute();
    EXPECT_TRUE(out.projectionChanged);
    EXPECT_TRUE(out.depthChanged);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[5], 8192.0f / 32767.5f);
    out = Compute();
    EXPECT_FALSE(out.projectionChanged);
    // Restores the Z scale that the depth clamp expectation below is based on.
    SetReg(0x44, Float24(16384.0f));

    // Depth clamp reaches into the extra slices at the open ends.
    SetReg(0x1C, 1);
    out = Compute();
    // The normal range fills one of four slices, so three are spare, one and a half on each side.
    // Adding them to both ends makes half the range 131070 and stretches the host range to 0
    // through 1.
    const float extra = 3.0f * 65535.0f * 0.5f;
    const float half = (65535.0f + 2.0f * extra) * 0.5f;
    EXPECT_FLOAT_EQ(out.depthRangeMin, 0.0f);
    EXPECT_FLOAT_EQ(out.depthRangeMax, 1.0f);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[5], 16384.0f / half);
    EXPECT_FLOAT_EQ(geDerived.vpAdjust[2], (32768.0f - (-extra + half)) / half);

    // An empty range keeps the scale at one.
    SetReg(0x1C, 0);
    // With minimum and maximum equal, the range is zero wide and dividing by half of it would not
    // give a usable scale. The adjustment has to stay at scale 1 and offset 0 instead.
    SetReg(0xD6, 1000);
    SetReg(0xD7, 1000);
    out = Compute();
    EXPECT_EQ(geDerived.vpAdjust[5], 1.0f);
    EXPECT_EQ(geDerived.vpAdjust[2], 0.0f);
    EXPECT_FLOAT_EQ(out.depthRangeMin, 0.375f + 0.25f * 1000.0f / 65535.0f);
}

// Fitting 480 x 272 into 1200 x 544 is limited by the height: the factor is 2, the picture 960
// wide and each side margin (1200 - 960) / 2 = 120. Viewport and scissor must both use that
// placement.
TEST_F(ViewportTest, UnbufferedDrawingIsPlacedLikeTheOutput) {
    // A wide frame: the picture keeps its shape, centred with 120 pixels each side.
    EmulationParameters &params = *CurrentEmulationParameters();
    // The fixture saves only g_Config, so these parameters are kept here and put back at the end.
    // They are changed in place through the reference, which would otherwise affect later tests.
    const EmulationParameters savedParams = params;
    params.pixelWidth = 1200;
    params.pixelHeight = 544;
    g_Config.iSmallDisplayZoomType = 1;
    ViewportScissorSetup out{};
    ComputeViewportAndScissor(false, 1.0f, 1.0f, 480, 272, out);  // the size comes from the fit
    EXPECT_FLOAT_EQ(out.viewportX, 120.0f);
    EXPECT_FLOAT_EQ(out.viewportY, 0.0f);
    EXPECT_FLOAT_EQ(out.viewportW, 960.0f);
    EXPECT_FLOAT_EQ(out.viewportH, 544.0f);
    EXPECT_TRUE(out.scissorEnabled);
    EXPECT_EQ(out.scissorX, 120);
    EXPECT_EQ(out.scissorY, 0);
    EXPECT_EQ(out.scissorW, 960);
    EXPECT_EQ(out.scissorH, 544);
    EXPECT_EQ(geDerived.vpAdjust[3], 1.0f);
    params = savedParams;
}

// Through mode takes its coordinates as target pixels, so the viewport spans the full target at
// scale 2, shifted by the target offset (4 * 2 = 8), with the full depth range. The viewport
// registers set by the fixture have no say.
TEST_F(ViewportTest, ThroughModeCoversTheTarget) {
    SetReg(0x12, 1 << 23);
    geDerived.curRTOffsetX = 4;
    // A value no calculation here would produce, so finding it unchanged shows that through mode
    // does not write the adjust values.
    geDerived.vpAdjust[3] = 7.0f;
    ViewportScissorSetup out = Compute();
    EXPECT_FLOAT_EQ(out.viewportX, 8.0f);
    EXPECT_FLOAT_EQ(out.viewportY, 0.0f);
    EXPECT_FLOAT_EQ(out.viewportW, 960.0f);
    EXPECT_FLOAT_EQ(out.viewportH, 544.0f);
    EXPECT_EQ(out.depthRangeMin, 0.0f);
    EXPECT_EQ(out.depthRangeMax, 1.0f);
    EXPECT_FALSE(out.projectionChanged);
    EXPECT_EQ(geDerived.vpAdjust[3], 7.0f);  // left alone
    EXPECT_EQ(geDerived.vpWidth, 0.0f);
}

// Through-mode vertices carry z / 65535 and a transformed draw's viewport spans the GE's z range:
// both end where z 65535 does, so the same z is the same stored depth.
TEST_F(ViewportTest, ThroughAndTransformedDrawsShareOneDepthRange) {
    // Scale and centre are both half of 65535, so the viewport's depth runs exactly from 0 to
    // 65535. This is repeated for the three depth layouts, because each one maps z differently.
    SetReg(0x44, Float24(32767.5f));
    SetReg(0x47, Float24(32767.5f));
    for (uint32_t features : {0u, GpuFeature::AccurateDepth, GpuFeature::AccurateDepth | GpuFeature::DepthSlices256}) {
        SCOPED_TRACE(features);
        geDerived.featureFlags = features;
        SetReg(0x12, 0);
        const ViewportScissorSetup transformed = Compute();
        SetReg(0x12, 1 << 23);
        const ViewportScissorSetup through = Compute();
        // Exact comparison is intended: even a tiny difference could make a through-mode pixel and
        // a transformed pixel at the same z fail an equal depth test.
        EXPECT_EQ(transformed.depthRangeMin, ToScaledDepth(0.0f));
        EXPECT_EQ(transformed.depthRangeMax, ToScaledDepth(65535.0f));
        EXPECT_EQ(through.depthRangeMin, transformed.depthRangeMin);
        EXPECT_EQ(through.depthRangeMax, transformed.depthRangeMax);
    }
}

// Hardware transform needs the setting on, a primitive other than rectangles, and through mode
// off. One condition is broken at a time, and the earlier one is put back before the next is
// tried.
TEST_F(GpuStateUtilsTest, HardwareTransformAllowed) {
    g_Config.bHardwareTransform = true;
    EXPECT_TRUE(HardwareTransformAllowed(3));
    EXPECT_FALSE(HardwareTransformAllowed(6));  // rectangles
    SetReg(0x12, 1 << 23);
    EXPECT_FALSE(HardwareTransformAllowed(3));
    SetReg(0x12, 0);
    g_Config.bHardwareTransform = false;
    EXPECT_FALSE(HardwareTransformAllowed(3));
}

// Asks whether the alpha test can be skipped without changing the picture. That holds when no
// possible alpha fails, when opaque input is known to pass, or when the pixels that would be
// rejected have alpha 0 and leave the target unchanged once blended.
TEST_F(GpuStateUtilsTest, AlphaTestAlwaysPasses) {
    constexpr int N = 0, A = 1, EQ = 2, NE = 3, LT = 4, LE = 5, GT = 6, GE = 7;
    const struct {
        int func, ref;
        bool fullAlpha, opaqueTexture, texAlpha;
        int blendA, blendB;  // -1: blending off
        // Zero alpha with factors 2 and 3 gives source * 0 + target * 1, which leaves the colour
        // alone. With a depth or stencil test on, the skipped rejection would still let such a
        // pixel update depth or stencil, so the test must be kept. Logic xor also prevents
        // skipping, while logic copy does not.
        int extra;           // 1 depth test, 2 stencil test, 3 logic xor, 4 logic copy
        bool expected;
        // Placed last with a default, so that only the rows that test masking need to name it. The
        // mask applies to both the alpha and the reference before they are compared.
        int mask = 0xFF;
    } cases[] = {
        {N, 0, true, true, false, -1, 0, 0, false},
        {A, 0, false, false, true, -1, 0, 0, true},
        {EQ, 255, true, true, false, -1, 0, 0, false},
        {LT, 255, true, true, false, -1, 0, 0, false},
        {LE, 255, false, false, true, -1, 0, 0, true},
        {LE, 254, true, true, false, -1, 0, 0, false},
        {GE, 200, true, false, false, -1, 0, 0, true},   // texture alpha not used
        {GE, 200, true, false, true, -1, 0, 0, false},
        {GE, 0, false, false, true, -1, 0, 0, true},
        {GT, 0xFE, true, true, true, -1, 0, 0, true},    // opaque vertices and texture
        {GT, 255, true, true, true, -1, 0, 0, false},    // nothing is above 255
        {GT, 0x0F, true, true, true, -1, 0, 0, false, 0x0F},  // 0xFF masked is 0x0F, not above it
        {GT, 0x1F, true, true, true, -1, 0, 0, true, 0x2F},   // 0x2F above 0x0F
        {NE, 0x0F, true, true, false, -1, 0, 0, false, 0x0F},
        {GT, 255, false, true, true, -1, 0, 0, false},
        // Zero alpha blended by its own alpha changes nothing.
        {GT, 0, false, false, true, 2, 3, 0, true},
        {GT, 0, false, false, true, 2, 10, 0, true},
        {GT, 0, false, false, true, 2, 15, 0, true},
        {GT, 0, false, false, true, 2, 2, 0, false},
        {GT, 0, false, false, true, 2, 6, 0, false},
        {GT, 0, false, false, true, 3, 3, 0, false},
        {GT, 1, false, false, true, 2, 3, 0, false},
        {GT, 0, false, false, true, -1, 3, 0, false},
        {GT, 0, false, false, true, 2, 3, 1, false},
        {GT, 0, false, false, true, 2, 3, 2, false},
        {GT, 0, false, false, true, 2, 3, 3, false},
        {GT, 0, false, false, true, 2, 3, 4, true},
        {NE, 255, true, true, false, -1, 0, 0, false},
        {NE, 16, true, true, false, -1, 0, 0, true},
        {NE, 0, false, false, true, 2, 1, 0, true},
    };
    for (const auto &c : cases) {
        // Rows turn on blending, tests and logic ops but do not turn them off, so the state is
        // reset for each one.
        ResetGeState();
        SetReg(0xDB, c.func | c.ref << 8 | c.mask << 16);
        geDerived.vertexFullAlpha = c.fullAlpha;
        geDerived.textureFlagsA = c.opaqueTexture;
        // Bit 8 tells whether the texture's alpha is used. When it is clear, only the vertex alpha
        // counts, so a texture that is not opaque does no harm.
        SetReg(0xC9, c.texAlpha ? 0x100 : 0);
        if (c.blendA >= 0)
            SetBlend(c.blendA, c.blendB);
        if (c.extra == 1)
            SetReg(0x23, 1);
        if (c.extra == 2)
            SetReg(0x24, 1);
        if (c.extra >= 3) {
            SetReg(0x28, 1);
            // Selects xor for extra 3 and copy for extra 4, both with logic operations turned on.
            SetReg(0xE6, c.extra == 3 ? 6 : 3);
        }
        EXPECT_EQ(AlphaTestAlwaysPasses(), c.expected)
            << "func=" << c.func << " ref=" << c.ref << " mask=" << c.mask << " blend " << c.blendA << "," << c.blendB
            << " extra=" << c.extra;
    }
}

// The shortcut for a comparison with zero requires a reference of 0 and a full mask. A mask of
// 0xFE would ignore the lowest bit, so alpha 1 would be taken for 0. The colour test has the same
// rule over its 24 bits.
TEST_F(GpuStateUtilsTest, TestsAgainstZero) {
    SetReg(0xDB, 6 | 0 << 8 | 0xFF << 16);
    EXPECT_TRUE(AlphaTestComparesWithZero());
    SetReg(0xDB, 6 | 0 << 8 | 0xFE << 16);
    EXPECT_FALSE(AlphaTestComparesWithZero());
    SetReg(0xDB, 6 | 1 << 8 | 0xFF << 16);
    EXPECT_FALSE(AlphaTestComparesWithZero());

    SetReg(0xD9, 0);
    SetReg(0xDA, 0xFFFFFF);
    EXPECT_TRUE(ColorTestComparesWithZero());
    SetReg(0xDA, 0xFFFFFE);
    EXPECT_FALSE(ColorTestComparesWithZero());
    SetReg(0xD9, 0x000100);
    SetReg(0xDA, 0xFFFFFF);
    EXPECT_FALSE(ColorTestComparesWithZero());

    // Covers the four colour test functions; only 1 passes without looking at the colour.
    for (int func = 0; func < 4; ++func) {
        SetReg(0xD8, func);
        EXPECT_EQ(ColorTestAlwaysPasses(), func == 1);
    }
}

// A fixed colour becomes One or Zero when each channel is within 2 of that end: 0xFDFDFD is
// accepted, but a single 0xFC is not. Anything else gets 16, which asks for a constant colour. The
// flag is clear only for exact white and black.
TEST_F(GpuStateUtilsTest, FixedColourClassification) {
    const struct {
        uint32_t color;
        uint8_t code;
        bool approximated;
    } cases[] = {
        {0xFFFFFF, 1, false}, {0x000000, 0, false}, {0xFDFDFD, 1, true}, {0xFCFDFD, 16, true},
        {0x020202, 0, true},  {0x030202, 16, true}, {0x808080, 16, true}, {0xFF0000, 16, true},
    };
    for (const auto &c : cases) {
        bool approximated = false;
        EXPECT_EQ(ClassifyBlendFixColor(c.color, approximated), c.code) << std::hex << c.color;
        EXPECT_EQ(approximated, c.approximated) << std::hex << c.color;
    }
    EXPECT_TRUE(ColorsNearlyEqual(0x102030, 0x102030, 0));
    // The limit is inclusive and applies to each channel separately. 0x10, 0x20 and 0x30 plus 25
    // are 0x29, 0x39 and 0x49, so this just passes, whereas 0x2A is 26 away and fails by itself.
    EXPECT_TRUE(ColorsNearlyEqual(0x102030, 0x293949, 25));
    EXPECT_FALSE(ColorsNearlyEqual(0x102030, 0x2A2030, 25));
    // The second colour works out to 0x2A203A. Its lowest channel differs by only 10, but the
    // highest differs by 26, and one channel out of range is enough to fail.
    EXPECT_FALSE(ColorsNearlyEqual(0x102030, 0x10203A + 0x1A0000, 25));
    EXPECT_TRUE(ColorsNearlyEqual(0xFF102030, 0x00102030, 0));  // alpha is not compared
}

}  // namespace
