#include <gtest/gtest.h>

#include <vector>

#include "scaler/ScalePasses.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

// One channel's values along a line, before and after.
struct LineCase {
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
};

// One step: a value equal to one neighbour and within 8 of the other becomes their mean.
const LineCase kStepCases[] = {
    {{10, 10, 18, 18}, {10, 14, 14, 18}},  // a difference of exactly 8 counts
    {{10, 10, 19, 19}, {10, 10, 19, 19}},  // 9 does not
    {{18, 10, 10, 18}, {18, 14, 14, 18}},
    {{10, 50, 10}, {10, 50, 10}},          // equal neighbours keep the centre
    {{10, 12, 30}, {10, 12, 30}},          // the centre equals neither neighbour
    {{20, 20, 13}, {20, 16, 13}},          // (20 + 13) >> 1 truncates
    {{255, 255, 247, 247}, {255, 251, 251, 247}},
};

// The whole pass: two rounds of both steps.
const LineCase kPassCases[] = {
    {{10, 10, 18, 18}, {10, 12, 16, 18}},
    {{10, 10, 19, 19}, {10, 10, 19, 19}},
    {{10, 50, 10}, {10, 50, 10}},
};

// The line in one channel; the others hold constants, which the rule leaves alone.
std::vector<uint32_t> InChannel(const std::vector<uint32_t> &values, int channel) {
    std::vector<uint32_t> words;
    for (uint32_t v : values)
        words.push_back((0x80C040E0u & ~(0xFFu << (8 * channel))) | v << (8 * channel));
    return words;
}

TEST(DeposterizeTest, HorizontalStepAppliesTheRulePerChannel) {
    for (const LineCase &c : kStepCases) {
        for (int channel = 0; channel < 4; ++channel) {
            std::vector<uint32_t> source = InChannel(c.before, channel);
            std::vector<uint32_t> out(source.size(), 0xDEADBEEF);
            int w = static_cast<int>(source.size());
            ScalePasses::DeposterizeHorizontal(source.data(), out.data(), w, 0, 1);
            EXPECT_EQ(out, InChannel(c.after, channel)) << "channel " << channel << ", first value " << c.before[0];
        }
    }
}

TEST(DeposterizeTest, VerticalStepAppliesTheRuleDownColumns) {
    for (const LineCase &c : kStepCases) {
        // Two columns: the line in channel 0 and, reversed, in channel 3.
        int h = static_cast<int>(c.before.size());
        std::vector<uint32_t> source(2 * h), expected(2 * h), out(2 * h, 0xDEADBEEF);
        for (int y = 0; y < h; ++y) {
            source[y * 2] = InChannel({c.before[y]}, 0)[0];
            source[y * 2 + 1] = InChannel({c.before[h - 1 - y]}, 3)[0];
            expected[y * 2] = InChannel({c.after[y]}, 0)[0];
            expected[y * 2 + 1] = InChannel({c.after[h - 1 - y]}, 3)[0];
        }
        ScalePasses::DeposterizeVertical(source.data(), out.data(), 2, h, 0, h);
        EXPECT_EQ(out, expected) << "first value " << c.before[0];
    }
}

TEST(DeposterizeTest, WholePassOnARowAndOnAColumn) {
    for (const LineCase &c : kPassCases) {
        std::vector<uint32_t> source = InChannel(c.before, 2);
        std::vector<uint32_t> expected = InChannel(c.after, 2);
        const int n = static_cast<int>(source.size());
        ExposedScaler scaler;
        std::vector<uint32_t> row(n), column(n);
        ASSERT_TRUE(scaler.ApplyDeposterize(source.data(), row.data(), n, 1));
        ASSERT_TRUE(scaler.ApplyDeposterize(source.data(), column.data(), 1, n));
        EXPECT_EQ(row, expected);
        EXPECT_EQ(column, expected);
        EXPECT_EQ(source, InChannel(c.before, 2)) << "the source is not changed";
    }
}

// The vertical steps change the first and last column; only the first and last row stay.
TEST(DeposterizeTest, WholePassInTwoDimensions) {
    const std::vector<uint32_t> source = {10, 10, 10, 10, 10, 10, 18, 18, 18};
    const std::vector<uint32_t> expected = {10, 10, 10, 14, 14, 14, 18, 18, 18};
    ExposedScaler scaler;
    std::vector<uint32_t> out(9);
    ASSERT_TRUE(scaler.ApplyDeposterize(source.data(), out.data(), 3, 3));
    EXPECT_EQ(out, expected);
}

TEST(DeposterizeTest, StepsAndPassGiveTheSameWordsForAnySplit) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("castle-block.png", w, h);
    ASSERT_FALSE(texture.empty());
    std::vector<uint32_t> wholeH(w * h), wholeV(w * h);
    ScalePasses::DeposterizeHorizontal(texture.data(), wholeH.data(), w, 0, h);
    ScalePasses::DeposterizeVertical(texture.data(), wholeV.data(), w, h, 0, h);
    EXPECT_NE(wholeH, texture) << "the texture should have bands to smooth";
    for (const std::vector<int> &cuts : SplitsFor(h)) {
        std::vector<uint32_t> partH(w * h, 0xDEADBEEF), partV(w * h, 0xDEADBEEF);
        RunPieces([&](int a, int b) { ScalePasses::DeposterizeHorizontal(texture.data(), partH.data(), w, a, b); }, h,
                  cuts);
        RunPieces([&](int a, int b) { ScalePasses::DeposterizeVertical(texture.data(), partV.data(), w, h, a, b); }, h,
                  cuts);
        EXPECT_EQ(partH, wholeH);
        EXPECT_EQ(partV, wholeV);
    }

    // The pass (rows cut by the shared pool) against its four steps run over whole images.
    std::vector<uint32_t> a(w * h), b(w * h);
    ScalePasses::DeposterizeHorizontal(texture.data(), a.data(), w, 0, h);
    ScalePasses::DeposterizeVertical(a.data(), b.data(), w, h, 0, h);
    ScalePasses::DeposterizeHorizontal(b.data(), a.data(), w, 0, h);
    ScalePasses::DeposterizeVertical(a.data(), b.data(), w, h, 0, h);
    ExposedScaler scaler;
    std::vector<uint32_t> pass(w * h);
    ASSERT_TRUE(scaler.ApplyDeposterize(texture.data(), pass.data(), w, h));
    EXPECT_EQ(pass, b);
}

}  // namespace
