/*
 * Checks how 16-bit texels become 8888 words and how formats are described. Single texels go
 * through Expand and are compared with hand-worked values, then the row converters are run over
 * split ranges and compared with texel by texel conversion. Expand takes the destination pointer
 * by reference: for 16-bit formats it fills the buffer it was given, while for 8888 and unknown
 * codes it points the caller at the source instead. Callers must therefore read through the
 * pointer after the call, not through their own buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scaler/ScalePasses.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

// 16-bit texels packed two to a word, as a 16-bit texture lies in memory.
std::vector<uint32_t> Pack16(const std::vector<uint16_t> &texels) {
    // Rounds up, so an odd number of texels leaves a zero half in the last word: three texels take
    // two words.
    std::vector<uint32_t> words((texels.size() + 1) / 2, 0);
    std::memcpy(words.data(), texels.data(), texels.size() * sizeof(uint16_t));
    return words;
}

struct ConversionCase {
    uint32_t format;
    uint16_t texel;
    // For 5551, 0x8045 splits into red 16, green 1, blue 2 and alpha bit 1. Red becomes 16 << 3 |
    // 16 >> 2 = 0x84, green 0x08, blue 0x10 and alpha 0xFF.
    uint32_t expected;
};

// Channel values worked out from the bit layouts: 4-bit v -> v * 17, 5-bit v -> v << 3 | v >> 2,
// 6-bit v -> v << 2 | v >> 4.
const ConversionCase kConversions[] = {
    {TextureScalerGL::kFormat4444, 0x1234, Rgba(0x11, 0x22, 0x33, 0x44)},
    {TextureScalerGL::kFormat4444, 0xF00F, Rgba(0xFF, 0x00, 0x00, 0xFF)},
    {TextureScalerGL::kFormat4444, 0x0F70, Rgba(0x00, 0xFF, 0x77, 0x00)},
    {TextureScalerGL::kFormat5551, 0xF801, Rgba(0xFF, 0x00, 0x00, 0xFF)},
    {TextureScalerGL::kFormat5551, 0x07C0, Rgba(0x00, 0xFF, 0x00, 0x00)},
    {TextureScalerGL::kFormat5551, 0x003E, Rgba(0x00, 0x00, 0xFF, 0x00)},
    {TextureScalerGL::kFormat5551, 0x8045, Rgba(0x84, 0x08, 0x10, 0xFF)},
    {TextureScalerGL::kFormat565, 0xF800, Rgba(0xFF, 0x00, 0x00, 0xFF)},
    {TextureScalerGL::kFormat565, 0x07E0, Rgba(0x00, 0xFF, 0x00, 0xFF)},
    {TextureScalerGL::kFormat565, 0x0400, Rgba(0x00, 0x82, 0x00, 0xFF)},
    {TextureScalerGL::kFormat565, 0x0821, Rgba(0x08, 0x04, 0x08, 0xFF)},
    {TextureScalerGL::kFormat565, 0x0000, Rgba(0x00, 0x00, 0x00, 0xFF)},
};

TEST(PixelFormatTest, ConvertsEachTexelToItsHandValue) {
    for (const ConversionCase &c : kConversions) {
        SCOPED_TRACE(::testing::Message() << std::hex << "format 0x" << c.format << " texel 0x" << c.texel);
        std::vector<uint32_t> source = Pack16({c.texel});
        uint32_t converted = 0;
        uint32_t *destination = &converted;
        ExposedScaler scaler;
        scaler.Expand(c.format, source.data(), destination, 1, 1);
        // A 16-bit format must leave the pointer alone and write through it.
        EXPECT_EQ(destination, &converted);
        EXPECT_EQ(converted, c.expected);
    }
}

// Odd widths put rows across word boundaries; every texel must land at its own position, and
// any split of the rows must give the same words.
TEST(PixelFormatTest, RowConvertersKeepPositionsForAnySplit) {
    using Converter = void (*)(const uint32_t *, uint32_t *, int, int, int);
    struct Row {
        uint32_t format;
        Converter convert;
    };
    const Row rows[] = {
        {TextureScalerGL::kFormat4444, ScalePasses::Convert4444To8888},
        {TextureScalerGL::kFormat5551, ScalePasses::Convert5551To8888},
        {TextureScalerGL::kFormat565, ScalePasses::Convert565To8888},
    };
    // With three texels to a row, row 1 starts at texel 3, the second half of word 1, while row 2
    // starts at texel 6, the first half of word 3.
    const int width = 3, height = 5;
    // Neighbouring texels lie 0x2266 apart modulo 65536, which keeps all 15 distinct, so a texel
    // that lands in the wrong place changes the result.
    std::vector<uint16_t> texels(width * height);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = static_cast<uint16_t>(0x1357 * (i + 1) + 0x0F0F * i);
    std::vector<uint32_t> source = Pack16(texels);
    for (const Row &row : rows) {
        // The reference converts each texel alone as a 1 x 1 image, where neither row position nor
        // word boundary can matter.
        std::vector<uint32_t> singly(texels.size());
        for (size_t i = 0; i < texels.size(); ++i) {
            std::vector<uint32_t> one = Pack16({texels[i]});
            row.convert(one.data(), &singly[i], 1, 0, 1);
        }
        for (const std::vector<int> &cuts : SplitsFor(height)) {
            std::vector<uint32_t> out(texels.size(), 0xDEADBEEF);
            RunPieces([&](int a, int b) { row.convert(source.data(), out.data(), width, a, b); }, height, cuts);
            EXPECT_EQ(out, singly) << std::hex << "format 0x" << row.format;
        }
    }
}

TEST(PixelFormatTest, ExpandOf8888AndUnknownCodesUsesTheSourceInPlace) {
    ExposedScaler scaler;
    uint32_t source[2] = {0x11223344, 0x55667788};
    // Stays 0 to the end of the test, which shows that neither call wrote pixels to the buffer
    // offered.
    uint32_t local = 0;
    uint32_t *destination = &local;
    scaler.Expand(TextureScalerGL::kFormat8888, source, destination, 2, 1);
    EXPECT_EQ(destination, source);

    LogCapture log(Alerts::Silenced);
    // The first call has already moved the pointer to source, so without this reset the next check
    // would hold even if Expand did nothing.
    destination = &local;
    scaler.Expand(0x1234, source, destination, 2, 1);
    EXPECT_EQ(destination, source);
    EXPECT_EQ(log.Count("iXBRZTexScaling: unsupported texture format"), 1);
    EXPECT_EQ(local, 0u);
}

// Sizes are bytes per texel: a whole word for 8888, half a word for the three packed formats.
TEST(PixelFormatTest, PixelSizesAndFullColorFormat) {
    ExposedScaler scaler;
    EXPECT_EQ(scaler.Size(TextureScalerGL::kFormat8888), 4);
    EXPECT_EQ(scaler.Size(TextureScalerGL::kFormat4444), 2);
    EXPECT_EQ(scaler.Size(TextureScalerGL::kFormat5551), 2);
    EXPECT_EQ(scaler.Size(TextureScalerGL::kFormat565), 2);
    EXPECT_EQ(scaler.FullFormat(), 5121u);
}

}  // namespace
