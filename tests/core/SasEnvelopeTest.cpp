// SAS envelopes: each curve's step, the state walk from key-on to off, and the conversion of the
// two packed simple-ADSR words.

#include <gtest/gtest.h>

#include "Core/HW/SasAudio.h"

namespace {

TEST(SasEnvelopeTest, EachCurveStepsTheHeight) {
    struct {
        int32_t curve;
        int64_t height;
        int32_t rate;
        int64_t expected;
    } cases[] = {
        {kCurveLinearIncrease, 100, 5, 105},
        {kCurveLinearIncrease, 100, -5, 95},  // the rate is sign-extended
        {kCurveLinearDecrease, 100, 5, 95},
        {kCurveBentLinearIncrease, 0x30000000, 8, 0x30000008},  // at the bend: full rate
        {kCurveBentLinearIncrease, 0x30000001, 8, 0x30000003},  // above it: a quarter
        {kCurveBentLinearIncrease, 0x30000001, -7, 0x30000000},  // -7 / 4 truncates to -1
        // h + (-(r * (h - 2^30)) >> 32) - ((u32)(r + 3) >> 2)
        {kCurveExponentialDecrease, 0x20000000, 0x10000000, 0x20000000 + 0x02000000 - 0x04000000},
        {kCurveExponentialDecrease, 0x40000000, 0x7FFFFFFF, 0x20000000},  // r + 3 wraps as u32
        {kCurveExponentialDecrease, 0, 0x10000000, 0x04000000 - 0x04000000},
        // h + (-(r * (h - 2^30)) >> 32) + 0x4000
        {kCurveExponentialIncrease, 0, 0x10000000, 0x04004000},
        {kCurveExponentialIncrease, 0x40000001, 1, 0x40000001 - 1 + 0x4000},  // arithmetic shift of -1
        {kCurveDirect, 123, 77, 77},
        {6, 123, 77, 123},
        {-1, 123, 77, 123},
    };
    for (const auto &c : cases) {
        SasEnvelope e;
        e.height = c.height;
        e.ApplyRate(c.curve, c.rate);
        EXPECT_EQ(e.height, c.expected) << "curve " << c.curve << " height " << c.height << " rate " << c.rate;
    }
}

TEST(SasEnvelopeTest, KeyOnDelayThenAttackDecaySustainReleaseOff) {
    SasEnvelope e;
    e.attackCurve = kCurveLinearIncrease;
    e.attackRate = 0x20000000;
    e.decayCurve = kCurveLinearDecrease;
    e.decayRate = 0x08000000;
    e.sustainLevel = 0x30000000;
    e.sustainCurve = kCurveLinearDecrease;
    e.sustainRate = 0x10000000;
    e.releaseCurve = kCurveLinearDecrease;
    e.releaseRate = 0x10000000;
    e.height = 12345;
    e.state = kEnvelopeKeyOnRequested;

    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeKeyOnDelay);
    EXPECT_EQ(e.height, 0);
    for (int i = 1; i <= 30; ++i) {
        e.Advance();
        ASSERT_EQ(e.state, kEnvelopeKeyOnDelay) << i;
        ASSERT_EQ(e.height, i);
    }
    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeAttack);
    EXPECT_EQ(e.height, 0);

    e.Advance();
    EXPECT_EQ(e.height, 0x20000000);
    EXPECT_EQ(e.state, kEnvelopeAttack);
    e.Advance();
    EXPECT_EQ(e.height, 0x40000000);
    EXPECT_EQ(e.state, kEnvelopeDecay);

    // Decay to below the sustain level: 0x38.., 0x30.. (not below), 0x28.. (below).
    e.Advance();
    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeDecay);
    e.Advance();
    EXPECT_EQ(e.height, 0x28000000);
    EXPECT_EQ(e.state, kEnvelopeSustain);

    e.Advance();
    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeSustain);
    e.Advance();  // 0x28.. - 3 x 0x10.. <= 0
    EXPECT_EQ(e.state, kEnvelopeRelease);
    EXPECT_EQ(e.height, 0);

    e.Advance();  // release from 0 goes below zero at once
    EXPECT_EQ(e.state, kEnvelopeOff);
    EXPECT_EQ(e.height, 0);
    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeOff);
}

TEST(SasEnvelopeTest, AttackComparesTheHeightUnsigned) {
    // A height that went negative counts as past full scale and ends the attack, unclamped.
    SasEnvelope e;
    e.state = kEnvelopeAttack;
    e.attackCurve = kCurveDirect;
    e.attackRate = -5;
    e.Advance();
    EXPECT_EQ(e.state, kEnvelopeDecay);
    EXPECT_EQ(e.height, -5);

    // Overshoot is clamped to full scale.
    SasEnvelope up;
    up.state = kEnvelopeAttack;
    up.height = 0x3FFFFFF0;
    up.attackRate = 0x100;
    up.Advance();
    EXPECT_EQ(up.height, kEnvelopeFullScale);
    EXPECT_EQ(up.state, kEnvelopeDecay);
}

TEST(SasEnvelopeTest, SimpleAdsrWordsBecomeRatesAndCurves) {
    struct {
        uint32_t env1, env2;
        int32_t attackRate, attackCurve, decayRate, sustainLevel, sustainRate, sustainCurve, releaseRate,
            releaseCurve;
    } cases[] = {
        // a 0, d 0, level 15 / s 0x7F, linear release 0
        {0x000F, 0x1FC0, 0x1C000000, 0, 0x7FFFFFFF, 0x40000000, 0, 0, 0x10000000, 1},
        // bent attack switched off (a 0x7F), d 3, level 2 / sustain mode 3 (<< 24), s 5, exponential r 4
        {0xFF32, 0xC164, 0, 2, 0x10000000, 0x0C000000, 0x03000000, 3, 0x08000000, 3},
        // a 0x7E shifts everything out and becomes 1 / mode 1, s 0x40, linear r 30
        {0x7E00, 0x501E, 1, 0, 0x7FFFFFFF, 0x04000000, 0x1C00, 1, 0x40000000, 1},
        // linear r 29 is 1
        {0x0000, 0x001D, 0x1C000000, 0, 0x7FFFFFFF, 0x04000000, 0x1C000000, 0, 1, 1},
        // exponential r 0 / mode 2, s 0
        {0x0000, 0x8020, 0x1C000000, 0, 0x7FFFFFFF, 0x04000000, 0x1C000000, 2, 0x7FFFFFFF, 3},
        // r 31 is 0 either way; only the low 16 bits count
        {0x10000, 0x1003F, 0x1C000000, 0, 0x7FFFFFFF, 0x04000000, 0x1C000000, 0, 0, 3},
        {0x0000, 0x001F, 0x1C000000, 0, 0x7FFFFFFF, 0x04000000, 0x1C000000, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SasEnvelope e;
        e.state = kEnvelopeSustain;
        e.height = 99;
        SasSimpleAdsr(e, c.env1, c.env2);
        SCOPED_TRACE(testing::Message() << std::hex << c.env1 << " " << c.env2);
        EXPECT_EQ(e.attackRate, c.attackRate);
        EXPECT_EQ(e.attackCurve, c.attackCurve);
        EXPECT_EQ(e.decayRate, c.decayRate);
        EXPECT_EQ(e.decayCurve, kCurveExponentialDecrease);
        EXPECT_EQ(e.sustainLevel, c.sustainLevel);
        EXPECT_EQ(e.sustainRate, c.sustainRate);
        EXPECT_EQ(e.sustainCurve, c.sustainCurve);
        EXPECT_EQ(e.releaseRate, c.releaseRate);
        EXPECT_EQ(e.releaseCurve, c.releaseCurve);
        EXPECT_EQ(e.state, kEnvelopeSustain);
        EXPECT_EQ(e.height, 99);
    }
}

}  // namespace
