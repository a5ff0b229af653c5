// Small images whose blended blocks were worked out by hand from the corner rules and the kernel
// tables. Every other block must be the plain enlargement of its pixel.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "scaler/xbrz/xbrz.h"
#include "tests/xbrz/xbrz_test_support.h"

namespace {

using xbrz::ColorFormat;
using xbrz_test::Image;

// Opaque grey; with opaque colours the alpha mix gives the same channels as the opaque mix.
constexpr uint32_t Grey(uint32_t v) { return 0xFF000000u | v * 0x010101u; }
// Grey with alpha 0: what the opaque mix of the RGB format writes.
constexpr uint32_t GreyA0(uint32_t v) { return v * 0x010101u; }

constexpr uint32_t W = Grey(255);
constexpr uint32_t B = Grey(0);
constexpr uint32_t X = Grey(128);  // mid grey: about 127 from white and from black
constexpr uint32_t T = 0x00000000;  // transparent black

std::vector<uint32_t> Greys(std::initializer_list<uint32_t> levels) {
    std::vector<uint32_t> words;
    for (uint32_t v : levels)
        words.push_back(Grey(v));
    return words;
}

// Opaque white with the given alpha.
std::vector<uint32_t> WhiteAlphas(std::initializer_list<uint32_t> alphas) {
    std::vector<uint32_t> words;
    for (uint32_t a : alphas)
        words.push_back(a << 24 | 0xFFFFFF);
    return words;
}

struct Patch {
    int bx, by;                   // source pixel whose block differs from its plain fill
    std::vector<uint32_t> block;  // factor x factor words, row by row
};

struct BlockCase {
    const char* what;
    ColorFormat format;
    double equalColorTolerance;
    Image source;
    size_t factor;
    std::vector<Patch> patches;
};

std::vector<uint32_t> Expected(const BlockCase& c) {
    const Image& img = c.source;
    const size_t s = c.factor;
    const size_t tw = size_t(img.width) * s;
    std::vector<uint32_t> out(img.pixels.size() * s * s);
    for (size_t ty = 0; ty < size_t(img.height) * s; ++ty)
        for (size_t tx = 0; tx < tw; ++tx)
            out[ty * tw + tx] = img.pixels[(ty / s) * size_t(img.width) + tx / s];
    for (const Patch& p : c.patches)
        for (size_t i = 0; i < s; ++i)
            for (size_t j = 0; j < s; ++j)
                out[(size_t(p.by) * s + i) * tw + size_t(p.bx) * s + j] = p.block.at(i * s + j);
    return out;
}

TEST(XbrzKernels, HandDerivedBlocks) {
    // A black pixel in the corner of white: the F-K direction dominates nowhere near 3.6, and
    // the white pixels around the corner form one run of near colours, so the corner is
    // rounded with white.
    const Image corner{2, 2, {B, W, W, W}};
    // A staircase edge: the lone black pixel's corner and the white pixel's corner each blend
    // dominantly; f and g agree while h and c differ, so the line is shallow.
    const Image shallow{2, 3, {W, W, W, B, B, B}};
    const Image steep{3, 2, {W, W, B, W, B, B}};  // the same transposed
    // White and black on one diagonal, grey on the other: both corners blend with grey, the
    // grey pixels f, g, h, c are all equal, so neither shallow nor steep.
    const Image diagonal{2, 2, {W, X, X, B}};
    const Image diagonalMirrored{2, 2, {X, W, B, X}};
    // Transparent pixels are 0 apart, so both line tests hold at once.
    const Image transparent{2, 2, {W, T, T, W}};
    // The white pixel blends at both right corners; with every colour near, both are lines
    // and the two kernels meet in cell (1, 2).
    const Image twoCorners{2, 3, {X, B, W, X, X, B}};
    // f and h differ only in alpha, which the RGB distance ignores: the tie picks f.
    const uint32_t opaqueGrey = 0xFF808080, clearGrey = 0x00808080;
    const Image tie{2, 2, {W, opaqueGrey, clearGrey, B}};

    const BlockCase cases[] = {
        {"curved corner, factor 2", ColorFormat::ARGB, 30, corner, 2, {{0, 0, Greys({0, 0, 0, 53})}}},
        {"curved corner, factor 3", ColorFormat::ARGB, 30, corner, 3, {{0, 0, Greys({0, 0, 0, 0, 0, 0, 0, 0, 114})}}},
        {"curved corner, factor 4", ColorFormat::ARGB, 30, corner, 4,
         {{0, 0, Greys({0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 22, /**/ 0, 0, 22, 173})}}},
        {"curved corner, factor 5", ColorFormat::ARGB, 30, corner, 5,
         {{0, 0, Greys({0, 0, 0, 0,  0,  /**/ 0, 0, 0, 0,  0, /**/ 0, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 58, /**/ 0, 0, 0, 58, 219})}}},
        {"curved corner, factor 6", ColorFormat::ARGB, 30, corner, 6,
         {{0, 0, Greys({0, 0, 0, 0, 0, 0,  /**/ 0, 0, 0, 0,  0,   0,  /**/ 0, 0, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 0, 15, /**/ 0, 0, 0, 0, 0, 107, /**/ 0, 0, 0, 15, 107, 247})}}},
        {"curved corner, factor 4, RGB: mixed cells get alpha 0", ColorFormat::RGB, 30, corner, 4,
         {{0, 0, {B, B, B, B, /**/ B, B, B, B, /**/ B, B, B, GreyA0(22), /**/ B, B, GreyA0(22), GreyA0(173)}}}},

        {"shallow line, factor 2", ColorFormat::ARGB, 30, shallow, 2,
         {{0, 1, Greys({255, 255, /**/ 191, 63})}, {1, 1, Greys({191, 63, /**/ 0, 0})}}},
        {"shallow line, factor 3", ColorFormat::ARGB, 30, shallow, 3,
         {{0, 1, Greys({255, 255, 255, /**/ 255, 255, 191, /**/ 191, 63, 0})},
          {1, 1, Greys({255, 191, 63, /**/ 63, 0, 0, /**/ 0, 0, 0})}}},
        {"shallow line, factor 4", ColorFormat::ARGB, 30, shallow, 4,
         {{0, 1, Greys({255, 255, 255, 255, /**/ 255, 255, 255, 255, /**/ 255, 255, 191, 63, /**/ 191, 63, 0, 0})},
          {1, 1, Greys({255, 255, 191, 63, /**/ 191, 63, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0})}}},
        {"shallow line, factor 5", ColorFormat::ARGB, 30, shallow, 5,
         {{0, 1, Greys({255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 191, /**/
                        255, 255, 191, 63, 0, /**/ 191, 63, 0, 0, 0})},
          {1, 1, Greys({255, 255, 255, 191, 63, /**/ 255, 191, 63, 0, 0, /**/ 63, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0})}}},
        {"shallow line, factor 6", ColorFormat::ARGB, 30, shallow, 6,
         {{0, 1, Greys({255, 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 255, 255, /**/
                        255, 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 191, 63, /**/
                        255, 255, 191, 63, 0, 0, /**/ 191, 63, 0, 0, 0, 0})},
          {1, 1, Greys({255, 255, 255, 255, 191, 63, /**/ 255, 255, 191, 63, 0, 0, /**/ 191, 63, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0})}}},
        {"steep line, factor 2", ColorFormat::ARGB, 30, steep, 2,
         {{1, 0, Greys({255, 191, /**/ 255, 63})}, {1, 1, Greys({191, 0, /**/ 63, 0})}}},
        {"steep line, factor 4", ColorFormat::ARGB, 30, steep, 4,
         {{1, 0, Greys({255, 255, 255, 191, /**/ 255, 255, 255, 63, /**/ 255, 255, 191, 0, /**/ 255, 255, 63, 0})},
          {1, 1, Greys({255, 191, 0, 0, /**/ 255, 63, 0, 0, /**/ 191, 0, 0, 0, /**/ 63, 0, 0, 0})}}},
        {"steep line, factor 5", ColorFormat::ARGB, 30, steep, 5,
         {{1, 0, Greys({255, 255, 255, 255, 191, /**/ 255, 255, 255, 255, 63, /**/ 255, 255, 255, 191, 0, /**/
                        255, 255, 255, 63, 0, /**/ 255, 255, 191, 0, 0})},
          {1, 1, Greys({255, 255, 63, 0, 0, /**/ 255, 191, 0, 0, 0, /**/ 255, 63, 0, 0, 0, /**/
                        191, 0, 0, 0, 0, /**/ 63, 0, 0, 0, 0})}}},

        {"steep line, factor 6", ColorFormat::ARGB, 30, steep, 6,
         {{1, 0, Greys({255, 255, 255, 255, 255, 191, /**/ 255, 255, 255, 255, 255, 63, /**/
                        255, 255, 255, 255, 191, 0, /**/ 255, 255, 255, 255, 63, 0, /**/
                        255, 255, 255, 191, 0, 0, /**/ 255, 255, 255, 63, 0, 0})},
          {1, 1, Greys({255, 255, 191, 0, 0, 0, /**/ 255, 255, 63, 0, 0, 0, /**/ 255, 191, 0, 0, 0, 0, /**/
                        255, 63, 0, 0, 0, 0, /**/ 191, 0, 0, 0, 0, 0, /**/ 63, 0, 0, 0, 0, 0})}}},

        {"diagonal line, factor 2", ColorFormat::ARGB, 30, diagonal, 2,
         {{0, 0, Greys({255, 255, /**/ 255, 191})}, {1, 1, Greys({64, 0, /**/ 0, 0})}}},
        {"diagonal line, factor 3", ColorFormat::ARGB, 30, diagonal, 3,
         {{0, 0, Greys({255, 255, 255, /**/ 255, 255, 239, /**/ 255, 239, 143})},
          {1, 1, Greys({112, 16, 0, /**/ 16, 0, 0, /**/ 0, 0, 0})}}},
        {"diagonal line, factor 4", ColorFormat::ARGB, 30, diagonal, 4,
         {{0, 0, Greys({255, 255, 255, 255, /**/ 255, 255, 255, 255, /**/ 255, 255, 255, 191, /**/
                        255, 255, 191, 128})},
          {1, 1, Greys({128, 64, 0, 0, /**/ 64, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0})}}},
        {"diagonal line, factor 5", ColorFormat::ARGB, 30, diagonal, 5,
         {{0, 0, Greys({255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 239, /**/
                        255, 255, 255, 239, 143, /**/ 255, 255, 239, 143, 128})},
          {1, 1, Greys({128, 112, 16, 0, 0, /**/ 112, 16, 0, 0, 0, /**/ 16, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0})}}},
        {"diagonal line, factor 6", ColorFormat::ARGB, 30, diagonal, 6,
         {{0, 0, Greys({255, 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 255, 255, /**/
                        255, 255, 255, 255, 255, 255, /**/ 255, 255, 255, 255, 255, 191, /**/
                        255, 255, 255, 255, 191, 128, /**/ 255, 255, 255, 191, 128, 128})},
          {1, 1, Greys({128, 128, 64, 0, 0, 0, /**/ 128, 64, 0, 0, 0, 0, /**/ 64, 0, 0, 0, 0, 0, /**/
                        0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0})}}},
        {"diagonal line at the top-right and bottom-left corners, factor 3", ColorFormat::ARGB, 30,
         diagonalMirrored, 3,
         {{1, 0, Greys({255, 255, 255, /**/ 239, 255, 255, /**/ 143, 239, 255})},
          {0, 1, Greys({0, 16, 112, /**/ 0, 0, 16, /**/ 0, 0, 0})}}},

        {"steep and shallow line with transparency, factor 2", ColorFormat::ARGB, 30, transparent, 2,
         {{0, 0, WhiteAlphas({0xFF, 0xBF, /**/ 0xBF, 0x2A})}, {1, 1, WhiteAlphas({0x2A, 0xBF, /**/ 0xBF, 0xFF})}}},
        {"steep and shallow line with transparency, factor 3", ColorFormat::ARGB, 30, transparent, 3,
         {{0, 0, {W, W, 0xBFFFFFFF, /**/ W, W, 0x3FFFFFFF, /**/ 0xBFFFFFFF, 0x3FFFFFFF, T}},
          {1, 1, {T, 0x3FFFFFFF, 0xBFFFFFFF, /**/ 0x3FFFFFFF, W, W, /**/ 0xBFFFFFFF, W, W}}}},
        {"steep and shallow line with transparency, factor 4", ColorFormat::ARGB, 30, transparent, 4,
         {{0, 0, {W, W, W, 0xBFFFFFFF, /**/ W, W, W, 0x3FFFFFFF, /**/ W, W, 0xAAFFFFFF, T, /**/
                  0xBFFFFFFF, 0x3FFFFFFF, T, T}},
          {1, 1, {T, T, 0x3FFFFFFF, 0xBFFFFFFF, /**/ T, 0xAAFFFFFF, W, W, /**/ 0x3FFFFFFF, W, W, W, /**/
                  0xBFFFFFFF, W, W, W}}}},
        {"steep and shallow line with transparency, factor 5", ColorFormat::ARGB, 30, transparent, 5,
         {{0, 0, {W, W, W, W, 0xBFFFFFFF, /**/ W, W, W, W, 0x3FFFFFFF, /**/ W, W, W, 0xBFFFFFFF, T, /**/
                  W, W, 0xBFFFFFFF, 0x55FFFFFF, T, /**/ 0xBFFFFFFF, 0x3FFFFFFF, T, T, T}},
          {1, 1, {T, T, T, 0x3FFFFFFF, 0xBFFFFFFF, /**/ T, 0x55FFFFFF, 0xBFFFFFFF, W, W, /**/
                  T, 0xBFFFFFFF, W, W, W, /**/ 0x3FFFFFFF, W, W, W, W, /**/ 0xBFFFFFFF, W, W, W, W}}}},

        {"steep and shallow line with transparency, factor 6", ColorFormat::ARGB, 30, transparent, 6,
         {{0, 0, {W, W, W, W, W, 0xBFFFFFFF, /**/ W, W, W, W, W, 0x3FFFFFFF, /**/
                  W, W, W, W, 0xBFFFFFFF, T, /**/ W, W, W, W, 0x3FFFFFFF, T, /**/
                  W, W, 0xBFFFFFFF, 0x3FFFFFFF, T, T, /**/ 0xBFFFFFFF, 0x3FFFFFFF, T, T, T, T}},
          {1, 1, {T, T, T, T, 0x3FFFFFFF, 0xBFFFFFFF, /**/ T, T, 0x3FFFFFFF, 0xBFFFFFFF, W, W, /**/
                  T, 0x3FFFFFFF, W, W, W, W, /**/ T, 0xBFFFFFFF, W, W, W, W, /**/
                  0x3FFFFFFF, W, W, W, W, W, /**/ 0xBFFFFFFF, W, W, W, W, W}}}},

        {"two corners of one pixel, the later mixing over the earlier, factor 3", ColorFormat::ARGB, 1000,
         twoCorners, 3,
         {{0, 1, Greys({223, 159, 128, /**/ 255, 255, 199, /**/ 223, 159, 128})},
          {1, 0, Greys({0, 0, 0, /**/ 16, 0, 0, /**/ 112, 16, 0})},
          {1, 2, Greys({112, 16, 0, /**/ 16, 0, 0, /**/ 0, 0, 0})}}},

        {"equal distances pick f, factor 4", ColorFormat::RGB, 30, tie, 4,
         {{0, 0, {W, W, W, W, /**/ W, W, W, W, /**/ W, W, W, GreyA0(191), /**/ W, W, GreyA0(191), opaqueGrey}},
          {1, 1, {clearGrey, GreyA0(64), B, B, /**/ GreyA0(64), B, B, B, /**/ B, B, B, B, /**/ B, B, B, B}}}},
    };

    for (const BlockCase& c : cases) {
        xbrz::ScalerCfg cfg;
        cfg.equalColorTolerance = c.equalColorTolerance;
        const std::vector<uint32_t> got = xbrz_test::Scale(c.source, c.factor, c.format, cfg);
        const std::vector<uint32_t> want = Expected(c);
        ASSERT_EQ(got.size(), want.size());
        const size_t tw = size_t(c.source.width) * c.factor;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], want[i]) << c.what << ": target pixel (" << i % tw << ", " << i / tw << ")" << std::hex
                                       << " got 0x" << got[i] << " want 0x" << want[i];
        }
    }
}

}  // namespace
