#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "framework/image/jpeg_idct.h"
#include "framework/image/jpeg_simd.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// cos((2x + 1) u pi / (2n)) for n = 8 and 16, with T.81's C(u) folded in.
struct Cosines {
    double c8[8][8];    // [x][u]
    double c16[16][8];  // [x][u]
    Cosines() {
        for (int u = 0; u < 8; ++u) {
            const double cu = u ? 1 : M_SQRT1_2;
            for (int x = 0; x < 8; ++x)
                c8[x][u] = cu * std::cos((2 * x + 1) * u * kPi / 16);
            for (int x = 0; x < 16; ++x)
                c16[x][u] = cu * std::cos((2 * x + 1) * u * kPi / 32);
        }
    }
};
const Cosines kCos;

int ClampRound(double v) {
    const long r = std::lround(v);
    return r < 0 ? 0 : r > 255 ? 255 : static_cast<int>(r);
}

// The inverse DCT of T.81 A.3.3 in double precision, level-shifted and clamped.
std::vector<int> ReferenceIdct(const int16_t *f) {
    std::vector<int> out(64);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u)
                    s += f[v * 8 + u] * kCos.c8[x][u] * kCos.c8[y][v];
            out[y * 8 + x] = ClampRound(s / 4 + 128);
        }
    }
    return out;
}

// The chroma block taken as the low frequencies of a 16x16 block: the 2x upsampled samples,
// as (x, y) from 0 to 15.
std::vector<int> ReferenceUpsampled(const int16_t *f) {
    std::vector<int> out(256);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u)
                    s += f[v * 8 + u] * kCos.c16[x][u] * kCos.c16[y][v];
            out[y * 16 + x] = ClampRound(s / 4 + 128);
        }
    }
    return out;
}

// Coefficients of a block of pixels, as an encoder would make them (forward DCT, unquantised).
std::vector<int16_t> ForwardDct(const std::vector<int> &pixels) {
    std::vector<int16_t> f(64);
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    s += (pixels[y * 8 + x] - 128) * kCos.c8[x][u] * kCos.c8[y][v];
            f[v * 8 + u] = static_cast<int16_t>(std::lround(s / 4));
        }
    }
    return f;
}

// Coefficients at the first `extent` zig-zag positions, zero after.
std::vector<int16_t> RandomBlock(std::mt19937 &random, int extent, int magnitude) {
    std::uniform_int_distribution<int> value(-magnitude, magnitude);
    std::vector<int16_t> block(64, 0);
    for (int k = 0; k < extent; ++k)
        block[kJpegZigZag[k]] = static_cast<int16_t>(value(random));
    return block;
}

std::vector<int> Samples(const uint8_t *bytes, size_t count) {
    return std::vector<int>(bytes, bytes + count);
}

TEST(TransformBlockTest, DcOnlyBlocksAreFlatAndRounded) {
    struct Case {
        int16_t dc;
        int sample;
    } cases[] = {{0, 128}, {-1024, 0}, {1016, 255}, {8, 129}, {-8, 127}, {3, 128}, {4, 129},
                 {-4, 128}, {-5, 127}, {-32768, 0}, {32767, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dc);
        int16_t block[64] = {c.dc};
        for (int extent : {1, 64}) {
            uint8_t out[64];
            TransformBlock(block, extent, out);
            EXPECT_EQ(Samples(out, 64), std::vector<int>(64, c.sample)) << "extent " << extent;
        }
    }
}

TEST(TransformBlockTest, MatchesTheExactInverseDctWithinOne) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pixel(0, 255);
    int worst = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        // Smooth and noisy pixel blocks alike, through a forward DCT.
        std::vector<int> pixels(64);
        const int base = pixel(random), spread = pixel(random);
        for (int &p : pixels)
            p = std::clamp(base + (pixel(random) - 128) * spread / 255, 0, 255);
        const std::vector<int16_t> block = ForwardDct(pixels);
        uint8_t out[64];
        TransformBlock(block.data(), 64, out);
        const std::vector<int> reference = ReferenceIdct(block.data());
        for (int i = 0; i < 64; ++i)
            worst = std::max(worst, std::abs(out[i] - reference[i]));
    }
    EXPECT_LE(worst, 1);
}

TEST(TransformBlockTest, ReducedFormsGiveTheBytesOfTheFullForm) {
    std::mt19937 random(5);
    for (int extent = 1; extent <= 64; ++extent) {
        SCOPED_TRACE(extent);
        for (int trial = 0; trial < 40; ++trial) {
            const std::vector<int16_t> block = RandomBlock(random, extent, trial < 20 ? 60 : 1200);
            uint8_t reduced[64], full[64];
            TransformBlock(block.data(), extent, reduced);
            TransformBlock(block.data(), 64, full);
            ASSERT_EQ(Samples(reduced, 64), Samples(full, 64)) << "trial " << trial;
        }
    }
}

TEST(TransformBlockTest, CoefficientsAtTheEndsOfTheRangeStillGiveTheClampedTransform) {
    // Malformed data can carry such blocks. Where the exact transform lies far outside the sample
    // range the clamp must be on its side; sums that wrapped would land on either side.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> sign(0, 1);
    int decided = 0;
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        int16_t block[64];
        for (int16_t &c : block)
            c = sign(random) ? 32767 : -32768;
        uint8_t out[64];
        TransformBlock(block, 64, out);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double s = 0;
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u)
                        s += block[v * 8 + u] * kCos.c8[x][u] * kCos.c8[y][v];
                const double exact = s / 4 + 128;
                if (exact < -400 || exact > 655) {
                    ASSERT_EQ(out[y * 8 + x], exact < 0 ? 0 : 255) << x << "," << y;
                    ++decided;
                }
            }
        }
    }
    EXPECT_GT(decided, 200 * 32);
}

TEST(ExpandChroma2x2Test, DcOnlyExpandsToFourFlatBlocks) {
    int16_t block[64] = {80};
    for (int extent : {1, 64}) {
        uint8_t out[256];
        ExpandChroma2x2(block, extent, out);
        EXPECT_EQ(Samples(out, 256), std::vector<int>(256, 138)) << "extent " << extent;
    }
}

TEST(ExpandChroma2x2Test, ApproximatesTheDoubleSizeInverseDct) {
    // Chroma is smooth in pictures: blocks of the three lowest frequencies each way.
    std::mt19937 random(17);
    std::uniform_int_distribution<int> value(-120, 120);
    int worst = 0;
    double squares = 0;
    int count = 0;
    for (int trial = 0; trial < 400; ++trial) {
        int16_t block[64] = {};
        for (int v = 0; v < 3; ++v)
            for (int u = 0; u < 3; ++u)
                block[v * 8 + u] = static_cast<int16_t>(value(random) * (u + v == 0 ? 4 : 1));
        uint8_t out[256];
        ExpandChroma2x2(block, 64, out);
        const std::vector<int> reference = ReferenceUpsampled(block);
        for (int quarter = 0; quarter < 4; ++quarter) {
            for (int i = 0; i < 64; ++i) {
                const int x = (quarter & 1) * 8 + i % 8, y = (quarter >> 1) * 8 + i / 8;
                const int d = out[quarter * 64 + i] - reference[y * 16 + x];
                worst = std::max(worst, std::abs(d));
                squares += d * d;
                ++count;
            }
        }
    }
    // Each half keeps four of its eight frequencies, so the odd ones leave small steps where the
    // halves meet (measured: at most 5 levels, mean square 0.52). A wrong sign or quarter costs
    // tens of levels; a matrix entry off by 3% already lifts the mean square above 0.8.
    EXPECT_LE(worst, 6);
    EXPECT_LT(squares / count, 0.65);
}

TEST(ExpandChroma2x2Test, ReducedFormsGiveTheBytesOfTheFullForm) {
    std::mt19937 random(23);
    for (int extent = 1; extent <= 64; ++extent) {
        SCOPED_TRACE(extent);
        for (int trial = 0; trial < 30; ++trial) {
            const std::vector<int16_t> block = RandomBlock(random, extent, trial < 15 ? 60 : 1200);
            uint8_t reduced[256], full[256];
            ExpandChroma2x2(block.data(), extent, reduced);
            ExpandChroma2x2(block.data(), 64, full);
            ASSERT_EQ(Samples(reduced, 256), Samples(full, 256)) << "trial " << trial;
        }
    }
}

TEST(ExpandChroma2x2Test, ExtremeCoefficientsStayWithinTheSampleRange) {
    // Only the absence of overflow is at stake here (the sanitizer build checks it); the samples
    // of such a block are plain clamps.
    int16_t block[64];
    for (int i = 0; i < 64; ++i)
        block[i] = (i * 7) % 3 ? 32767 : -32768;
    uint8_t out[256];
    ExpandChroma2x2(block, 64, out);
    int low = 0, high = 0;
    for (uint8_t s : out) {
        low += s == 0;
        high += s == 255;
    }
    EXPECT_GT(low + high, 128);
}

JpegColourTables Tables() {
    JpegColourTables tables;
    FillJpegColourTables(&tables);
    return tables;
}

TEST(ConvertLineTest, ConvertsYCbCrToRgba) {
    struct Case {
        int y, cb, cr, r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128}, {0, 128, 255, 178, 0, 0},   {255, 128, 0, 76, 255, 255},
        {0, 0, 0, 0, 135, 0},           {255, 255, 255, 255, 121, 255}, {76, 85, 255, 254, 0, 0},
    };
    const JpegColourTables tables = Tables();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "," << c.cb << "," << c.cr);
        // Two MCUs of H1V1: Y, Cb, Cr blocks each.
        uint8_t samples[2 * 192];
        for (int m = 0; m < 2; ++m) {
            memset(samples + m * 192, c.y, 64);
            memset(samples + m * 192 + 64, c.cb, 64);
            memset(samples + m * 192 + 128, c.cr, 64);
        }
        uint8_t line[16 * 4];
        ConvertLine(samples, 5, JpegLayout::H1V1, 2, tables, line, nullptr);
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(line[x * 4 + 0], c.r) << x;
            EXPECT_EQ(line[x * 4 + 1], c.g) << x;
            EXPECT_EQ(line[x * 4 + 2], c.b) << x;
            EXPECT_EQ(line[x * 4 + 3], 255) << x;
        }
    }
}

TEST(ConvertLineTest, TwoByTwoLayoutTakesEachQuarterFromItsBlocks) {
    // One expanded MCU: Y blocks 0-3, then Cb and Cr expanded to four blocks each. Every sample
    // tells its block; Cr stays neutral so that R is Y alone and B is Y plus the Cb term.
    uint8_t samples[12 * 64];
    for (int b = 0; b < 4; ++b) {
        memset(samples + b * 64, 40 + 30 * b, 64);
        memset(samples + (4 + b) * 64, 128 + 10 * b, 64);
        memset(samples + (8 + b) * 64, 128, 64);
    }
    const JpegColourTables tables = Tables();
    uint8_t line[16 * 4];
    for (int row : {0, 7, 8, 15}) {
        ConvertLine(samples, row, JpegLayout::H2V2, 1, tables, line, nullptr);
        for (int x = 0; x < 16; ++x) {
            const int b = 2 * (row / 8) + x / 8;
            EXPECT_EQ(line[x * 4], 40 + 30 * b) << row << "," << x;
            EXPECT_EQ(line[x * 4 + 2], 40 + 30 * b + tables.blueFromCb[128 + 10 * b])
                << row << "," << x;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The SIMD kernels against the plain ones.

#if JPEG_HAVE_SSE2

TEST(JpegSimdTest, TransformGivesThePlainBytesAtEveryExtentAndMagnitude) {
    std::mt19937 random(41);
    // Small values as in smooth pictures, large ones as at low quality, and the 16-bit ends, where
    // the lanes must hand the block back rather than wrap.
    const int magnitudes[] = {60, 1200, 4000, 32767};
    int taken = 0, handedBack = 0;
    for (int extent = 2; extent <= 64; ++extent) {
        for (int magnitude : magnitudes) {
            for (int trial = 0; trial < 25; ++trial) {
                SCOPED_TRACE(testing::Message() << extent << " " << magnitude << " " << trial);
                const std::vector<int16_t> block = RandomBlock(random, extent, magnitude);
                uint8_t plain[64], lanes[64], dispatched[64];
                TransformBlockPlain(block.data(), extent, plain);
                TransformBlock(block.data(), extent, dispatched);
                ASSERT_EQ(Samples(dispatched, 64), Samples(plain, 64));
                if (TransformBlockSse2(block.data(), lanes)) {
                    ++taken;
                    ASSERT_EQ(Samples(lanes, 64), Samples(plain, 64));
                } else {
                    ++handedBack;
                }
            }
        }
    }
    // Every block of the two smaller magnitudes fits the lanes; most at the 16-bit ends do not.
    EXPECT_GE(taken, 63 * 25 * 2);
    EXPECT_GT(handedBack, 63 * 25 / 2);
    // The extreme corners of the row pass: every sign pattern of +-32767 over the odd inputs.
    for (int pattern = 0; pattern < 256; ++pattern) {
        int16_t block[64];
        for (int i = 0; i < 64; ++i)
            block[i] = (pattern >> (i % 8)) & 1 ? 32767 : -32768;
        uint8_t plain[64], dispatched[64];
        TransformBlockPlain(block, 64, plain);
        TransformBlock(block, 64, dispatched);
        ASSERT_EQ(Samples(dispatched, 64), Samples(plain, 64)) << pattern;
    }
}

TEST(JpegSimdTest, ChromaExpansionGivesThePlainBytesAtEveryExtentAndMagnitude) {
    std::mt19937 random(47);
    // 4000 already carries some quarter blocks past 16-bit work values, which the plain
    // transform then takes; at the 16-bit ends the horizontal step itself no longer fits.
    const int magnitudes[] = {60, 1200, 4000, 32767};
    int taken = 0, handedBack = 0;
    for (int extent = 1; extent <= 64; ++extent) {
        for (int magnitude : magnitudes) {
            for (int trial = 0; trial < 25; ++trial) {
                SCOPED_TRACE(testing::Message() << extent << " " << magnitude << " " << trial);
                const std::vector<int16_t> block = RandomBlock(random, extent, magnitude);
                uint8_t plain[256], lanes[256], dispatched[256];
                ExpandChroma2x2Plain(block.data(), extent, plain);
                ExpandChroma2x2(block.data(), extent, dispatched);
                ASSERT_EQ(Samples(dispatched, 256), Samples(plain, 256));
                if (ExpandChroma2x2Sse2(block.data(), lanes)) {
                    ++taken;
                    ASSERT_EQ(Samples(lanes, 256), Samples(plain, 256));
                } else {
                    ++handedBack;
                }
            }
        }
    }
    EXPECT_GE(taken, 64 * 25 * 3);
    EXPECT_GT(handedBack, 64 * 25 / 4);
}

TEST(JpegSimdTest, ConvertLineGivesThePlainBytesInEveryLayout) {
    const JpegColourTables tables = Tables();
    std::mt19937 random(43);
    std::uniform_int_distribution<int> byte(0, 255);
    const struct {
        JpegLayout layout;
        int blocksPerMcu, mcuHeight, bytesPerPixel, mcuWidth;
    } layouts[] = {{JpegLayout::Grey, 1, 8, 1, 8},   {JpegLayout::H1V1, 3, 8, 4, 8},
                   {JpegLayout::H2V1, 4, 8, 4, 16},  {JpegLayout::H1V2, 4, 16, 4, 8},
                   {JpegLayout::H2V2, 12, 16, 4, 16}};
    for (const auto &l : layouts) {
        for (int mcus = 1; mcus <= 3; ++mcus) {
            std::vector<uint8_t> samples(size_t(l.blocksPerMcu) * 64 * mcus);
            for (uint8_t &s : samples)
                s = static_cast<uint8_t>(byte(random));
            const size_t lineBytes = size_t(l.mcuWidth) * mcus * l.bytesPerPixel;
            const int step = l.layout == JpegLayout::H1V2 ? 2 : 1;
            for (int row = 0; row < l.mcuHeight; row += step) {
                SCOPED_TRACE(testing::Message() << int(l.layout) << " " << mcus << " " << row);
                std::vector<uint8_t> plain(2 * lineBytes, 7), lanes(2 * lineBytes, 7);
                ConvertLinePlain(samples.data(), row, l.layout, mcus, tables, plain.data(),
                                 plain.data() + lineBytes);
                ConvertLineSse2(samples.data(), row, l.layout, mcus, lanes.data(),
                                lanes.data() + lineBytes);
                ASSERT_EQ(lanes, plain);
            }
        }
    }
}

TEST(JpegSimdTest, ColourConversionGivesThePlainBytesForEveryChromaPair) {
    // One H1V1 MCU row at a time: 8 luma values from the ends and the middle, one chroma pair.
    const JpegColourTables tables = Tables();
    const uint8_t luma[8] = {0, 1, 77, 127, 128, 200, 254, 255};
    uint8_t samples[192];
    for (int i = 0; i < 64; ++i)
        samples[i] = luma[i % 8];
    for (int cb = 0; cb < 256; ++cb) {
        memset(samples + 64, cb, 64);
        for (int cr = 0; cr < 256; ++cr) {
            memset(samples + 128, cr, 64);
            uint8_t plain[32], lanes[32];
            ConvertLinePlain(samples, 0, JpegLayout::H1V1, 1, tables, plain, nullptr);
            ConvertLineSse2(samples, 0, JpegLayout::H1V1, 1, lanes, nullptr);
            ASSERT_EQ(memcmp(plain, lanes, 32), 0) << cb << "," << cr;
        }
    }
}

#endif  // JPEG_HAVE_SSE2

}  // namespace
