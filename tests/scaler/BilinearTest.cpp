/*
 * Tests the bilinear enlargement as two separate steps, horizontal then vertical, and as the whole
 * pass that joins them. Small edges whose results can be read straight off the weight table come
 * first, then properties such as exact copies at the middle sub-position, then hashes and row
 * splits on full images. The vertical step takes the output of the horizontal one, so its width
 * argument is the already enlarged width. The mask variant at the end has the same weights but
 * treats each word as one number instead of four channels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "scaler/ScalePasses.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

using ScalePasses::BilinearHorizontal;
using ScalePasses::BilinearVertical;

// The row (0, 255) in one channel, read off the weight table: the left pixel's sub-positions
// toward the right neighbour take the neighbour weight, the right pixel's toward the left the
// centre weight.
struct EdgeCase {
    // With neighbours 0 and 255 a result is 255 * weight / 255, the weight itself. For factor 2
    // the left pixel's second sub-position gives 44 and the right pixel's first gives 211, and 44
    // + 211 = 255. The outermost values stay 0 and 255 because a pixel at the border is blended
    // with itself.
    int factor;
    std::vector<uint32_t> values;
};
const EdgeCase kEdgeRows[] = {
    {2, {0, 44, 211, 255}},
    {3, {0, 0, 64, 191, 255, 255}},
    {4, {0, 0, 26, 77, 178, 229, 255, 255}},
    {5, {0, 0, 0, 51, 102, 153, 204, 255, 255, 255}},
};

// Puts v into one channel of a word whose other channels hold 0x80, which blends to itself.
uint32_t InChannel(uint32_t v, int channel) {
    // v must fit in 8 bits; a larger value would spill into the next channel.
    uint32_t background = 0x80808080u & ~(0xFFu << (8 * channel));
    return background | v << (8 * channel);
}

TEST(BilinearTest, HorizontalStepFollowsTheWeightTableInEveryChannel) {
    for (const EdgeCase &c : kEdgeRows) {
        for (int channel = 0; channel < 4; ++channel) {
            SCOPED_TRACE(::testing::Message() << "factor " << c.factor << " channel " << channel);
            // Whole words are compared below, so a carry from the tested channel into a
            // neighbouring one fails as well.
            uint32_t source[2] = {InChannel(0, channel), InChannel(255, channel)};
            std::vector<uint32_t> out(2 * c.factor);
            BilinearHorizontal(c.factor, source, out.data(), 2, 0, 1);
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_EQ(out[i], InChannel(c.values[i], channel)) << "sub-position " << i;
        }
    }
}

TEST(BilinearTest, VerticalStepFollowsTheWeightTable) {
    for (const EdgeCase &c : kEdgeRows) {
        SCOPED_TRACE(::testing::Message() << "factor " << c.factor);
        // A two-row, two-column image; the columns carry the edge in different channels.
        uint32_t source[4] = {InChannel(0, 1), InChannel(0, 3), InChannel(255, 1), InChannel(255, 3)};
        std::vector<uint32_t> out(2 * 2 * c.factor);
        // The range 0 to 2 counts source rows, and each of them yields factor output rows.
        BilinearVertical(c.factor, source, out.data(), 2, 2, 0, 2);
        for (int row = 0; row < 2 * c.factor; ++row) {
            EXPECT_EQ(out[row * 2], InChannel(c.values[row], 1)) << "row " << row;
            EXPECT_EQ(out[row * 2 + 1], InChannel(c.values[row], 3)) << "row " << row;
        }
    }
}

// (44 * 254 + 211 * 255) / 255 is 254.8: the division truncates.
TEST(BilinearTest, DivisionTruncates) {
    // The third output is the telling one, as rounding to nearest would make it 255. The second is
    // (211 * 254 + 44 * 255) / 255 = 254.17 and comes to 254 either way.
    uint32_t source[2] = {254, 255};
    uint32_t out[4];
    BilinearHorizontal(2, source, out, 2, 0, 1);
    EXPECT_EQ(out[0], 254u);
    EXPECT_EQ(out[1], 254u);
    EXPECT_EQ(out[2], 254u);
    EXPECT_EQ(out[3], 255u);
}

TEST(BilinearTest, OnePixelBecomesCopiesOfItself) {
    for (int factor = 2; factor <= 5; ++factor) {
        ExposedScaler scaler;
        // Four different bytes, so swapped channels would show. The neighbours are the pixel
        // itself and the weights add up to 255, so each channel is 255 * v / 255 and truncation
        // loses nothing in either step.
        const uint32_t pixel = 0xC83A91F7;
        std::vector<uint32_t> out(factor * factor, 0);
        ASSERT_TRUE(scaler.RunBilinearPass(factor, &pixel, out.data(), 1, 1));
        EXPECT_EQ(out, std::vector<uint32_t>(factor * factor, pixel)) << "factor " << factor;
    }
}

TEST(BilinearTest, OddFactorsKeepTheSourceAtTheMiddleSubPosition) {
    // Only odd factors have a sub-position on the pixel's centre, at factor / 2. With factor 3,
    // source pixel (2,1) must reappear unchanged in output column 2 * 3 + 1 = 7 of row 1 * 3 + 1 =
    // 4.
    for (int factor : {3, 5}) {
        ExposedScaler scaler;
        const int w = kNoiseWidth, h = kNoiseHeight, outWidth = w * factor;
        std::vector<uint32_t> out(w * h * factor * factor);
        ASSERT_TRUE(scaler.RunBilinearPass(factor, kNoiseTexture, out.data(), w, h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(out[(y * factor + factor / 2) * outWidth + x * factor + factor / 2], kNoiseTexture[y * w + x]);
    }
}

// Hashes of the noise texture enlarged by an independent per-channel implementation of the two
// steps.
TEST(BilinearTest, WholePassMatchesTheReference) {
    // Indexed by factor - 2. Both steps truncate, so the hashes also depend on the horizontal step
    // running first.
    const uint64_t expected[4] = {0xEEEA57A001662681ull, 0x697AF9BF3504AB19ull, 0x45DFDF01B4FDDC95ull,
                                  0x88643617A3EF9E59ull};
    for (int factor = 2; factor <= 5; ++factor) {
        ExposedScaler scaler;
        std::vector<uint32_t> out(kNoiseWidth * kNoiseHeight * factor * factor);
        ASSERT_TRUE(scaler.RunBilinearPass(factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight));
        EXPECT_EQ(HashWords(out), expected[factor - 2]) << "factor " << factor;
    }
}

TEST(BilinearTest, StepsGiveTheSameWordsForAnySplitOfTheRows) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("brick.png", w, h);
    ASSERT_FALSE(texture.empty());
    for (int factor = 2; factor <= 5; ++factor) {
        SCOPED_TRACE(::testing::Message() << "factor " << factor);
        std::vector<uint32_t> wholeH(w * factor * h), wholeV(w * h * factor * factor);
        BilinearHorizontal(factor, texture.data(), wholeH.data(), w, 0, h);
        BilinearVertical(factor, wholeH.data(), wholeV.data(), w * factor, h, 0, h);
        for (const std::vector<int> &cuts : SplitsFor(h)) {
            // Marker words in both buffers reveal rows that no piece has written.
            std::vector<uint32_t> partH(wholeH.size(), 0xDEADBEEF), partV(wholeV.size(), 0xDEADBEEF);
            RunPieces([&](int a, int b) { BilinearHorizontal(factor, texture.data(), partH.data(), w, a, b); }, h,
                      cuts);
            // Reads wholeH and not partH, so a fault in the split horizontal step is not reported
            // a second time here. The input has to be complete in any case, since a range also
            // blends with the rows just outside it.
            RunPieces([&](int a, int b) { BilinearVertical(factor, wholeH.data(), partV.data(), w * factor, h, a, b); },
                      h, cuts);
            EXPECT_EQ(partH, wholeH);
            EXPECT_EQ(partV, wholeV);
        }
    }
}

TEST(BilinearTest, UnsupportedFactorLogsPerRangeAndWritesNothing) {
    for (int factor : {1, 6}) {
        LogCapture log(Alerts::Silenced);
        std::vector<uint32_t> out(64, 0xDEADBEEF);
        // The three calls cover 1, 2 and 3 rows. Three messages, and not six, show that the error
        // is logged once per range and not once per row.
        BilinearHorizontal(factor, kNoiseTexture, out.data(), kNoiseWidth, 0, 1);
        BilinearHorizontal(factor, kNoiseTexture, out.data(), kNoiseWidth, 1, 3);
        BilinearVertical(factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight, 0, 3);
        EXPECT_EQ(log.Count("Bilinear upsampling only implemented for factors 2 to 5"), 3);
        EXPECT_EQ(out, std::vector<uint32_t>(64, 0xDEADBEEF));

        ExposedScaler scaler;
        // The pass has to report the bad factor through its return value and leave the output
        // alone, just as the steps do.
        EXPECT_FALSE(scaler.RunBilinearPass(factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight));
        EXPECT_EQ(out, std::vector<uint32_t>(64, 0xDEADBEEF));
    }
}

// The hybrid pass's summed edge mask goes up to about 73 440, so its enlargement weighs whole
// values: byte by byte, neighbours 255 and 256 would give 44 instead of 255.
TEST(BilinearTest, MaskEnlargementWeighsWholeValues) {
    struct MaskCase {
        int factor;
        std::vector<uint32_t> row;
        std::vector<uint32_t> expected;
    };
    // Between 256 and 73440 the first case gives (211 * 256 + 44 * 73440) / 255 = 12883.8,
    // truncated to 12883. The products stay far below the 32-bit limit: 255 * 73440 is about 18.7
    // million.
    const MaskCase cases[] = {
        {2, {255, 256, 73440}, {255, 255, 255, 12883, 60812, 73440}},
        {3, {73440, 0}, {73440, 73440, 55008, 18432, 0, 0}},
    };
    for (const MaskCase &c : cases) {
        int w = static_cast<int>(c.row.size());
        std::vector<uint32_t> horizontal(w * c.factor), vertical(w * c.factor * c.factor);
        ScalePasses::MaskBilinearHorizontal(c.factor, c.row.data(), horizontal.data(), w, 0, 1);
        EXPECT_EQ(horizontal, c.expected);
        // One row: the vertical step repeats it, 255 * v / 255 being v.
        ScalePasses::MaskBilinearVertical(c.factor, horizontal.data(), vertical.data(), w * c.factor, 1, 0, 1);
        // Each of the factor output rows must equal the horizontal result, not just the middle
        // one.
        for (int k = 0; k < c.factor; ++k)
            EXPECT_EQ(std::vector<uint32_t>(vertical.begin() + k * w * c.factor, vertical.begin() + (k + 1) * w * c.factor),
                      c.expected);
    }
}

}  // namespace
