/*
 * Pins the exact results of the xBRZ building blocks: colour distance, its lookup table, pixel
 * mixing and the choice of corners to blend. Mostly, a test walks a table of named cases, and the
 * name is printed on a mismatch. The tests share no state and can run in any order, but they build
 * on each other in meaning: the corner grids use only colours whose distances are the round values
 * 0, 1 and 255, which the distance tests establish, so their sums can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "scaler/xbrz/xbrz_internal.h"

namespace {

using xbrz::BlendDominant;
using xbrz::BlendNormal;
using xbrz::ColorFormat;

// The order of p1 and p2 matters, because swapping them can change the distance slightly. The
// tolerance also selects the comparison: 0 demands equality, anything else allows that much
// deviation.
struct DistanceCase {
    const char* what;
    uint32_t p1, p2;
    double expected;
    double tolerance;  // 0: exact
};

TEST(XbrzDistance, RgbTableValues) {
    // Equal colours are at distance 1, not 0. A halved difference is 0x7F for 0, 0xFF for +255 and
    // 0x00 for -255, that is 128 steps up but 127 down, so a pair and its reverse read different
    // entries, such as 148.4956 and 148.2350. Those values are rounded to four decimals, hence the
    // 1e-4.
    const DistanceCase cases[] = {
        {"equal colours", 0x00000000, 0x00000000, 1.0, 0},
        {"equal colours, other value", 0x00123456, 0x00123456, 1.0, 0},
        {"one step in every channel is lost by the halving", 0x00010101, 0x00000000, 1.0, 0},
        {"alpha is ignored", 0xFF000000, 0x00000000, 1.0, 0},
        {"white against black", 0x00FFFFFF, 0x00000000, 255.0, 0},
        {"black against white", 0x00000000, 0x00FFFFFF, 255.0, 0},
        {"bits 0-7 only", 0x000000FF, 0x00000000, 148.4956, 1e-4},
        {"bits 0-7 only, reversed", 0x00000000, 0x000000FF, 148.2350, 1e-4},
        {"bits 8-15 only", 0x0000FF00, 0x00000000, 228.3531, 1e-4},
        {"bits 8-15 only, reversed", 0x00000000, 0x0000FF00, 228.0784, 1e-4},
        {"bits 16-23 only", 0x00FF0000, 0x00000000, 129.1940, 1e-4},
        {"bits 16-23 only, reversed", 0x00000000, 0x00FF0000, 128.4186, 1e-4},
        {"a difference, not the colours, picks the entry", 0x804060FF, 0x12406000, 148.4956, 1e-4},
    };
    for (const DistanceCase& c : cases) {
        const double d = xbrz::DistanceRGB(c.p1, c.p2, 1.0);
        if (c.tolerance == 0)
            EXPECT_EQ(d, c.expected) << c.what;
        else
            EXPECT_NEAR(d, c.expected, c.tolerance) << c.what;
        // The weight is accepted but changes nothing.
        EXPECT_EQ(xbrz::DistanceRGB(c.p1, c.p2, 0.25), d) << c.what;
    }
}

TEST(XbrzDistance, ArgbWeighsByAlpha) {
    // The expected values fit one rule: the smaller alpha, as a fraction of 255, times the colour
    // distance, plus the difference of the two alphas. Half-alpha white against opaque black gives
    // 128/255 x 255 + (255 - 128) = 255, and transparent against half alpha gives 0 + 128 = 128.
    // Between two transparent pixels both terms vanish, so their colours cannot matter.
    const DistanceCase cases[] = {
        {"two transparent pixels, any colours", 0x00123456, 0x00FEDCBA, 0.0, 0},
        {"transparent against opaque", 0x00000000, 0xFF000000, 255.0, 0},
        {"opaque against transparent", 0xFFFFFFFF, 0x00FFFFFF, 255.0, 0},
        {"two equal opaque pixels", 0xFF808080, 0xFF808080, 1.0, 0},
        {"opaque pixels keep the colour distance", 0xFFFFFFFF, 0xFF000000, 255.0, 0},
        {"opaque, bits 0-7, reversed", 0xFF000000, 0xFF0000FF, 148.2350, 1e-4},
        {"transparent against half alpha is 255 times the alpha", 0x00000000, 0x80FFFFFF, 128.0, 1e-9},
        {"equal half-alpha pixels", 0x80FFFFFF, 0x80FFFFFF, 128.0 / 255.0, 1e-9},
        {"half alpha white against opaque black", 0x80FFFFFF, 0xFF000000, 255.0, 1e-9},
    };
    for (const DistanceCase& c : cases) {
        const double d = xbrz::DistanceARGB(c.p1, c.p2, 1.0);
        if (c.tolerance == 0)
            EXPECT_EQ(d, c.expected) << c.what;
        else
            EXPECT_NEAR(d, c.expected, c.tolerance) << c.what;
    }
}

TEST(XbrzDistance, TableMatchesTheSinglePairLookups) {
    // Indices go up to 0xFFFFFF, so the table needs at least 16,777,216 floats, 64 MiB, which is
    // too much for the stack. The full comparison at the end uses ASSERT to stop at the first
    // wrong entry rather than print millions.
    std::vector<float> table(xbrz::kDistanceTableSize);
    xbrz::FillDistanceTable(table.data());
    // Index bytes hold the halved differences in the pixel's own byte order: equal colours read
    // index 0x7F7F7F, a +255 difference in bits 0-7 reads 0xFF there.
    EXPECT_EQ(table[0x7F7F7F], 1.0f);
    // Widening a float to double is exact, so these can be compared for equality.
    EXPECT_EQ(double(table[0x7F7FFF]), xbrz::DistanceRGB(0x000000FF, 0, 1.0));
    EXPECT_EQ(double(table[0x7FFF7F]), xbrz::DistanceRGB(0x0000FF00, 0, 1.0));
    EXPECT_EQ(double(table[0xFF7F7F]), xbrz::DistanceRGB(0x00FF0000, 0, 1.0));
    // Index 0 stands for -255 in all three channels, black against white, and 0xFFFFFF for +255 in
    // all three.
    EXPECT_EQ(table[0x000000], 255.0f);
    EXPECT_EQ(table[0xFFFFFF], 255.0f);
    // The table is filled several entries at a time; every entry must be the one-by-one value.
    for (uint32_t i = 0; i < xbrz::kDistanceTableSize; ++i)
        ASSERT_EQ(table[i], xbrz::DistanceTableEntry(i)) << "index 0x" << std::hex << i;
}

// The result is computed while the case table is being built, because the mixing weights are
// template arguments and cannot be read from a row at run time.
struct MixCase {
    const char* what;
    uint32_t result;
    uint32_t expected;
};

TEST(XbrzMix, OpaqueAndAlphaMixing) {
    using xbrz::MixAlpha;
    using xbrz::MixOpaque;
    // The first pixel gets weight M/N and the second the rest, with fractions dropped: 255 x
    // 21/100 = 53.55 becomes 0x35. With alpha, each weight is also multiplied by its pixel's
    // alpha. In the last row the weights are 128 and 255, so alpha is 383/2 = 191, 0xBF, and a
    // colour channel is 255 x 128/383 = 85, 0x55. Two transparent pixels have a weight sum of
    // zero, for which the expected result is plain 0.
    const MixCase cases[] = {
        {"opaque 21/100 of 255 over 0 truncates", MixOpaque<21, 100>(0x000000FF, 0x00000000), 0x00000035},
        {"opaque 1/2 of 255 over 0 truncates", MixOpaque<1, 2>(0x00FFFFFF, 0x00000000), 0x007F7F7F},
        {"opaque result has alpha 0", MixOpaque<21, 100>(0xFFFFFFFF, 0xFF000000), 0x00353535},
        {"opaque channels are mixed apart", MixOpaque<1, 4>(0x00FF0000, 0x000000FF), 0x003F00BF},
        {"opaque 5/6", MixOpaque<5, 6>(0xFF336699, 0xFFCC9966), 0x004C6E90},
        {"alpha: two transparent pixels give 0", MixAlpha<1, 2>(0x00123456, 0x00ABCDEF), 0x00000000},
        {"alpha: transparent front keeps the back colour, 1/2", MixAlpha<1, 2>(0x00FFFFFF, 0xFF102030), 0x7F102030},
        {"alpha: transparent front keeps the back colour, 1/4", MixAlpha<1, 4>(0x00FFFFFF, 0xFF102030), 0xBF102030},
        {"alpha: transparent back takes the front colour", MixAlpha<9, 100>(0xFF102030, 0x00FFFFFF), 0x16102030},
        {"alpha: opaque pixels mix like opaque, alpha 255", MixAlpha<21, 100>(0xFFFFFFFF, 0xFF000000), 0xFF353535},
        {"alpha: opaque 5/6", MixAlpha<5, 6>(0xFF336699, 0xFFCC9966), 0xFF4C6E90},
        {"alpha: colours weighted by alpha", MixAlpha<1, 2>(0x80FFFFFF, 0xFF000000), 0xBF555555},
    };
    for (const MixCase& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what << std::hex << " got 0x" << c.result;
}

// 4 x 4 neighbourhood given as rows y-1..y+2 of columns x-1..x+2.
xbrz::Kernel4x4 KernelOf(const uint32_t (&rows)[4][4]) {
    // The initialiser fills the kernel row by row. The four pixels under analysis are the middle
    // ones: F is rows[1][1], G rows[1][2], J rows[2][1] and K rows[2][2].
    return {rows[0][0], rows[0][1], rows[0][2], rows[0][3], rows[1][0], rows[1][1], rows[1][2], rows[1][3],
            rows[2][0], rows[2][1], rows[2][2], rows[2][3], rows[3][0], rows[3][1], rows[3][2], rows[3][3]};
}

// Colours with exact ARGB distances: 0 between transparent pixels, 1 between equal opaque ones,
// 255 between transparent and opaque and between white and black.
constexpr uint32_t W = 0xFFFFFFFF;
// Opaque black. In the case names and comments below, K usually means the kernel position instead.
constexpr uint32_t K = 0xFF000000;
constexpr uint32_t T = 0x00000000;

using Grid = uint32_t[4][4];

// The grid is held by reference, so it must outlive the case. An expected blend of 0 means the
// corner is left alone.
struct AnalysisCase {
    const char* what;
    const Grid& rows;
    ColorFormat format;
    double dominantThreshold;
    uint8_t blendF, blendG, blendJ, blendK;
};

TEST(XbrzAnalyzeCorners, GradientSumsAndThresholds) {
    constexpr Grid flat = {{W, W, W, W}, {W, W, W, W}, {W, W, W, W}, {W, W, W, W}};
    constexpr Grid horizontalStep = {{W, W, W, W}, {W, W, W, W}, {K, K, K, K}, {K, K, K, K}};
    constexpr Grid verticalStep = {{W, W, K, K}, {W, W, K, K}, {W, W, K, K}, {W, W, K, K}};
    // Diagonal neighbours are equal everywhere, so both directions sum to 4 x 1 + 4 x 1 = 8 and
    // neither wins.
    constexpr Grid checkerboard = {{W, K, W, K}, {K, W, K, W}, {W, K, W, K}, {K, W, K, W}};
    // F is the only black pixel among the middle four. The expected normal blend at threshold 3.6
    // means the larger sum is at most 3.6 times the smaller.
    constexpr Grid singleCorner = {{K, K, W, W}, {K, K, W, W}, {W, W, W, W}, {W, W, W, W}};
    // Anti-diagonal stripes T, K, W: the J-G direction sums to 4 (4 x 0 between the transparent
    // J and G, 1 between each pair of equal opaque pixels) and the F-K direction to
    // 4 x 255 + 4 x 255 = 2040, a ratio of exactly 510.
    constexpr Grid diagonal = {{T, K, W, T}, {K, W, T, K}, {W, T, K, W}, {T, K, W, T}};
    // The same mirrored about the F|G boundary: the sums swap directions.
    constexpr Grid mirrored = {{T, W, K, T}, {K, T, W, K}, {W, K, T, W}, {T, W, K, T}};
    // The largest double below 510. Together with the cases at exactly 510 it pins the comparison
    // as strict: the ratio has to exceed the threshold to be dominant, and equality stays normal.
    const double justBelow510 = std::nextafter(510.0, 0.0);
    const AnalysisCase cases[] = {
        {"flat", flat, ColorFormat::ARGB, 3.6, 0, 0, 0, 0},
        {"horizontal step: F = G and J = K", horizontalStep, ColorFormat::ARGB, 3.6, 0, 0, 0, 0},
        {"vertical step: F = J and G = K", verticalStep, ColorFormat::RGB, 3.6, 0, 0, 0, 0},
        {"checkerboard: equal sums blend nothing", checkerboard, ColorFormat::RGB, 3.6, 0, 0, 0, 0},
        {"single corner pixel: K equals J, so only F blends", singleCorner, ColorFormat::RGB, 3.6, BlendNormal, 0, 0,
         0},
        {"ratio above the threshold is dominant", diagonal, ColorFormat::ARGB, 3.6, BlendDominant, 0, 0, BlendDominant},
        {"ratio equal to the threshold is normal", diagonal, ColorFormat::ARGB, 510.0, BlendNormal, 0, 0, BlendNormal},
        {"ratio just above the threshold", diagonal, ColorFormat::ARGB, justBelow510, BlendDominant, 0, 0,
         BlendDominant},
        {"other diagonal: J and G blend", mirrored, ColorFormat::ARGB, 510.0, 0, BlendNormal, BlendNormal, 0},
        {"other diagonal, dominant", mirrored, ColorFormat::ARGB, justBelow510, 0, BlendDominant, BlendDominant, 0},
    };
    for (const AnalysisCase& c : cases) {
        // A fresh configuration for each case, so only the threshold differs from the defaults.
        xbrz::ScalerCfg cfg;
        cfg.dominantDirectionThreshold = c.dominantThreshold;
        const xbrz::CornerBlends r = xbrz::AnalyzeCorners(KernelOf(c.rows), cfg, c.format);
        EXPECT_EQ(r.blendF, c.blendF) << c.what;
        EXPECT_EQ(r.blendG, c.blendG) << c.what;
        EXPECT_EQ(r.blendJ, c.blendJ) << c.what;
        EXPECT_EQ(r.blendK, c.blendK) << c.what;
    }
}

}  // namespace
