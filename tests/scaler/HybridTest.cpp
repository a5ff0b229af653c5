/*
 * Checks the hybrid scaling pass, which blends an xBRZ enlargement with a smooth one under an edge
 * mask. The first tests pin each step to hand-worked or reference values: a mask of neighbour
 * differences, a box sum over it, and a blend steered by the enlarged sum. Then the steps are cut
 * into row ranges, and the whole pass is compared with its steps run in sequence. The mask chain
 * and both enlargements must be ready before the blend, which overwrites the smooth image. The
 * last tests cover plain xBRZ scaling and refused factors.
 */
#include <gtest/gtest.h>

#include <vector>

#include "scaler/ScalePasses.h"
#include "scaler/xbrz/xbrz.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

// Masks the whole image as one range. The destination starts as 0xDEADBEEF, so a pixel that
// EdgeMask skipped would show in the comparison instead of passing for a 0.
std::vector<uint32_t> Mask(const std::vector<uint32_t> &source, int w, int h) {
    std::vector<uint32_t> mask(w * h, 0xDEADBEEF);
    ScalePasses::EdgeMask(source.data(), mask.data(), w, h, 0, h);
    return mask;
}

// Outside rows count 1200 (three positions at once), outside columns 400 each.
TEST(HybridTest, EdgeMaskOfOneColourCountsOnlyTheBorder) {
    // A lone pixel has two outside rows and two outside columns: 2 * 1200 + 2 * 400 = 3200.
    EXPECT_EQ(Mask({0x12345678}, 1, 1), std::vector<uint32_t>{3200});
    // A corner has one outside row, 1200, plus the two remaining positions of an outside column,
    // 800, which makes 2000. The other border pixels miss three positions, 1200, and the centre
    // has eight equal neighbours.
    EXPECT_EQ(Mask(std::vector<uint32_t>(9, 0x80FF0040), 3, 3),
              (std::vector<uint32_t>{2000, 1200, 2000, 1200, 0, 1200, 2000, 1200, 2000}));
}

// Channel by channel absolute differences, alpha included: 10 + 100 + 5 + 255 = 370.
TEST(HybridTest, EdgeMaskSumsChannelDifferences) {
    const uint32_t a = Rgba(10, 200, 0, 255), b = Rgba(20, 100, 5, 0);
    // In a single row both outside rows add 2400. An end pixel adds one outside column and one
    // neighbour, 400 + 370, and the middle pixel two neighbours, 740.
    EXPECT_EQ(Mask({a, b, a}, 3, 1), (std::vector<uint32_t>{2400 + 400 + 370, 2400 + 740, 2400 + 400 + 370}));
    // In a single column, left and right are outside beside the pixel and beside its one
    // neighbour, hence 4 * 400 next to one outside row of 1200.
    EXPECT_EQ(Mask({a, b}, 1, 2), (std::vector<uint32_t>{1200 + 4 * 400 + 370, 1200 + 4 * 400 + 370}));
}

// The noise texture's mask and box sum, from an independent implementation.
TEST(HybridTest, EdgeMaskAndBoxSumMatchTheReference) {
    const std::vector<uint32_t> mask = {2986, 3276, 2857, 2860, 3182, 2667, 2500, 2400,
                                        2213, 2963, 2805, 2590, 2350, 2667, 3088};
    // The first sum repeats the top row and the left column: 2 * (2986 + 2986 + 3276) + (2667 +
    // 2667 + 2500) = 26330.
    const std::vector<uint32_t> summed = {26330, 25805, 25099, 25374, 26587, 25282, 24431, 23713,
                                          24580, 26206, 24234, 23057, 22327, 23786, 25825};
    const std::vector<uint32_t> source(kNoiseTexture, kNoiseTexture + 15);
    EXPECT_EQ(Mask(source, kNoiseWidth, kNoiseHeight), mask);
    std::vector<uint32_t> out(15);
    // The sum starts from the reference mask, not the computed one, so a wrong mask cannot make
    // this check fail as well.
    ScalePasses::BoxSum(mask.data(), out.data(), kNoiseWidth, kNoiseHeight, 0, kNoiseHeight);
    EXPECT_EQ(out, summed);
}

// The box is 3 x 3, and positions beyond the border take the nearest border value, so a lone 7 is
// added nine times: 63.
TEST(HybridTest, BoxSumRepeatsTheBorder) {
    uint32_t one = 7, out1 = 0;
    ScalePasses::BoxSum(&one, &out1, 1, 1, 0, 1);
    EXPECT_EQ(out1, 63u);
    const uint32_t row[2] = {1, 100};
    uint32_t out2[2];
    ScalePasses::BoxSum(row, out2, 2, 1, 0, 1);
    // The one row counts three times and each pixel's outside column repeats that pixel: 3 * 102 =
    // 306, then 3 * 201 = 603.
    EXPECT_EQ(out2[0], 3u * (1 + 1 + 100));
    EXPECT_EQ(out2[1], 3u * (1 + 100 + 100));
}

struct MixCase {
    // Masks above 8192 act as 8192, so 0xFFFFFFFF must give pure xBRZ. Both divisions truncate:
    // 4096 gives a = 127, and 200 against 100 gives (200 * 127 + 100 * 128) / 255 = 149.
    uint32_t mask, xbrz, smooth, expected;
};
// a = min(m, 8192) * 255 / 8192, then (xbrz * a + smooth * (255 - a)) / 255 per channel.
const MixCase kMixes[] = {
    {0, Rgba(255, 255, 255, 255), Rgba(1, 2, 3, 4), Rgba(1, 2, 3, 4)},
    {32, Rgba(255, 255, 255, 255), Rgba(1, 2, 3, 4), Rgba(1, 2, 3, 4)},   // a truncates to 0
    {33, Rgba(255, 255, 255, 255), Rgba(0, 0, 0, 0), Rgba(1, 1, 1, 1)},   // a = 1
    {4096, Rgba(255, 0, 200, 255), Rgba(0, 255, 100, 255), Rgba(127, 128, 149, 255)},  // a = 127
    {8192, Rgba(9, 8, 7, 6), Rgba(200, 200, 200, 200), Rgba(9, 8, 7, 6)},
    {0xFFFFFFFF, Rgba(9, 8, 7, 6), Rgba(200, 200, 200, 200), Rgba(9, 8, 7, 6)},
    // A transparent xBRZ pixel makes the result transparent, even where the smooth one wins.
    {0, Rgba(9, 8, 7, 0), Rgba(200, 200, 200, 200), Rgba(200, 200, 200, 0)},
    {4096, Rgba(255, 0, 0, 0), Rgba(0, 0, 0, 255), Rgba(127, 0, 0, 0)},
};

TEST(HybridTest, MixBlendsByTheEnlargedMask) {
    for (const MixCase &c : kMixes) {
        // HybridMix reads the smooth pixel from the output word and replaces it there, so the word
        // is loaded first.
        uint32_t out = c.smooth;
        ScalePasses::HybridMix(&c.mask, &c.xbrz, &out, 1, 0, 1);
        EXPECT_EQ(out, c.expected) << std::hex << "mask 0x" << c.mask << " xbrz 0x" << c.xbrz;
    }
}

TEST(HybridTest, StepsGiveTheSameWordsForAnySplit) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("snowball.png", w, h);
    ASSERT_FALSE(texture.empty());
    const int f = 3;
    std::vector<uint32_t> mask = Mask(texture, w, h);
    std::vector<uint32_t> summed(w * h), smooth(w * h * f * f), xbrzOut(w * h * f * f), mixed;
    ScalePasses::BoxSum(mask.data(), summed.data(), w, h, 0, h);
    // Made-up pixels stand in for the two enlargements. The xBRZ alpha is 0 for small multiples of
    // 3 (i = 3 gives 121509, below 1 << 24), so the transparent case takes part too.
    for (size_t i = 0; i < smooth.size(); ++i) {
        smooth[i] = static_cast<uint32_t>(i * 2654435761u);
        xbrzOut[i] = static_cast<uint32_t>(i * 40503u + 0x01000000u * (i % 3));
    }
    std::vector<uint32_t> enlarged(w * h * f * f);
    // Masks stay within 0 to 8999 and can therefore fall on either side of the 8192 limit.
    for (size_t i = 0; i < enlarged.size(); ++i)
        enlarged[i] = static_cast<uint32_t>(i * 37 % 9000);
    mixed = smooth;
    ScalePasses::HybridMix(enlarged.data(), xbrzOut.data(), mixed.data(), w * f, 0, h * f);

    for (const std::vector<int> &cuts : SplitsFor(h)) {
        std::vector<uint32_t> partMask(w * h, 0xDEADBEEF), partSum(w * h, 0xDEADBEEF);
        RunPieces([&](int a, int b) { ScalePasses::EdgeMask(texture.data(), partMask.data(), w, h, a, b); }, h, cuts);
        // Each piece gets the complete mask, because rows next to a cut also need the row on its
        // other side. Using mask rather than partMask keeps the two checks independent.
        RunPieces([&](int a, int b) { ScalePasses::BoxSum(mask.data(), partSum.data(), w, h, a, b); }, h, cuts);
        EXPECT_EQ(partMask, mask);
        EXPECT_EQ(partSum, summed);
    }
    // The blend counts rows of the enlarged image, so its cuts run up to h * f, while the two
    // steps above count source rows.
    for (const std::vector<int> &cuts : SplitsFor(h * f)) {
        // Every split needs a fresh smooth copy, since a second blend over the same words would
        // pull mixed pixels further towards xBRZ.
        std::vector<uint32_t> partMix = smooth;
        RunPieces([&](int a, int b) { ScalePasses::HybridMix(enlarged.data(), xbrzOut.data(), partMix.data(), w * f, a, b); },
                  h * f, cuts);
        EXPECT_EQ(partMix, mixed);
    }
}

// The pass (rows cut by the shared pool) against its steps composed over whole images.
TEST(HybridTest, PassIsItsStepsInOrder) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("snowball.png", w, h);
    ASSERT_FALSE(texture.empty());
    for (bool bicubic : {false, true}) {
        for (int f = 2; f <= 5; ++f) {
            SCOPED_TRACE(::testing::Message() << "bicubic " << bicubic << " factor " << f);
            const size_t n = static_cast<size_t>(w) * h * f * f;
            // wide holds an image stretched in width only, w * f by h. It carries the mask first
            // and is reused for the bilinear colours once enlarged is complete.
            std::vector<uint32_t> mask = Mask(texture, w, h), summed(w * h), wide(w * f * h), enlarged(n),
                                  xbrzOut(n), expected(n);
            ScalePasses::BoxSum(mask.data(), summed.data(), w, h, 0, h);
            ScalePasses::MaskBilinearHorizontal(f, summed.data(), wide.data(), w, 0, h);
            // The width passed is the stretched one, w * f, but the row range still counts source
            // rows.
            ScalePasses::MaskBilinearVertical(f, wide.data(), enlarged.data(), w * f, h, 0, h);
            xbrz::ScaleRows(f, texture.data(), xbrzOut.data(), w, h, xbrz::ColorFormat::ARGB, xbrz::ScalerCfg(), 0, h);
            if (bicubic) {
                ScalePasses::BicubicRange(ScalePasses::BicubicSet::BSpline, f, texture.data(), expected.data(), w, h, 0, h);
            } else {
                ScalePasses::BilinearHorizontal(f, texture.data(), wide.data(), w, 0, h);
                ScalePasses::BilinearVertical(f, wide.data(), expected.data(), w * f, h, 0, h);
            }
            // expected holds the smooth image up to here and the blended one afterwards.
            ScalePasses::HybridMix(enlarged.data(), xbrzOut.data(), expected.data(), w * f, 0, h * f);

            ExposedScaler scaler;
            std::vector<uint32_t> out(n, 0xDEADBEEF);
            ASSERT_TRUE(scaler.RunHybridPass(f, texture.data(), out.data(), w, h, bicubic));
            EXPECT_EQ(out, expected);
        }
    }
}

// Four or more pixels from any other colour and from the border, the mask is 0 and the smooth
// pass is taken unchanged; wherever xBRZ is transparent, so is the result.
TEST(HybridTest, SmoothInsideFlatRegionsAndTransparentWhereXbrzIs) {
    const int w = 16, h = 16, f = 2;
    std::vector<uint32_t> texture(w * h, Rgba(40, 90, 160, 255));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            texture[y * w + x] = Rgba(250, 250, 10, 0);
    for (bool bicubic : {false, true}) {
        ExposedScaler scaler;
        const size_t n = w * h * f * f;
        std::vector<uint32_t> hybrid(n), smooth(n), xbrzOut(n);
        ASSERT_TRUE(scaler.RunHybridPass(f, texture.data(), hybrid.data(), w, h, bicubic));
        if (bicubic)
            ASSERT_TRUE(scaler.RunBicubicBSplinePass(f, texture.data(), smooth.data(), w, h));
        else
            ASSERT_TRUE(scaler.RunBilinearPass(f, texture.data(), smooth.data(), w, h));
        ASSERT_TRUE(scaler.RunXbrzPass(f, texture.data(), xbrzOut.data(), w, h));
        // Counts the transparent pixels so that the alpha check below cannot pass merely because
        // xBRZ produced none.
        int transparent = 0;
        for (int y = 0; y < h * f; ++y) {
            for (int x = 0; x < w * f; ++x) {
                size_t i = static_cast<size_t>(y) * w * f + x;
                int sx = x / f, sy = y / f;
                // The corner block ends at index 2, so index 6 is 4 away. The mask marks pixels
                // next to a change, the box sum widens that by one and the bilinear enlargement by
                // at most one more, which leaves 0 here.
                if (sx >= 4 + 2 && sy >= 4 + 2 && sx < w - 4 && sy < h - 4) {
                    EXPECT_EQ(hybrid[i], smooth[i]) << x << "," << y;
                }
                if ((xbrzOut[i] >> 24) == 0) {
                    EXPECT_EQ(hybrid[i] >> 24, 0u) << x << "," << y;
                    ++transparent;
                }
            }
        }
        EXPECT_GT(transparent, 0);
    }
}

TEST(HybridTest, XbrzPassHandsTheWholeTextureToXbrz) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("brick.png", w, h);
    ASSERT_FALSE(texture.empty());
    for (int f = 2; f <= 6; ++f) {
        std::vector<uint32_t> expected(w * h * f * f), out(w * h * f * f, 0xDEADBEEF);
        xbrz::ScaleRows(f, texture.data(), expected.data(), w, h, xbrz::ColorFormat::ARGB, xbrz::ScalerCfg(), 0, h);
        ExposedScaler scaler;
        ASSERT_TRUE(scaler.RunXbrzPass(f, texture.data(), out.data(), w, h));
        EXPECT_EQ(out, expected) << "factor " << f;
    }
}

TEST(HybridTest, PassesRefuseFactorsTheyCannotScale) {
    ExposedScaler scaler;
    // 49 is 7 * 7, room for the largest factor tried, so an unwanted write at that scale would
    // land in the buffer and be noticed.
    std::vector<uint32_t> out(kNoiseWidth * kNoiseHeight * 49, 0xDEADBEEF);
    LogCapture log(Alerts::Silenced);
    for (int f : {0, 1, 7})
        EXPECT_FALSE(scaler.RunXbrzPass(f, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight)) << f;
    // Hybrid needs the smooth pass too, which stops at 5.
    for (int f : {1, 6}) {
        EXPECT_FALSE(scaler.RunHybridPass(f, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight, false)) << f;
        EXPECT_FALSE(scaler.RunHybridPass(f, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight, true)) << f;
    }
    EXPECT_EQ(out, std::vector<uint32_t>(out.size(), 0xDEADBEEF));
    // One message per refused hybrid call: factors 1 and 6 make two for each smooth method.
    EXPECT_EQ(log.Count("Bilinear upsampling only implemented for factors 2 to 5"), 2);
    EXPECT_EQ(log.Count("Bicubic upsampling only implemented for factors 2 to 5"), 2);
}

}  // namespace
