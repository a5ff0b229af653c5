/*
 * Tests the bicubic enlargement from its smallest parts up: single weights and norms, then pixels
 * worked out by hand, then whole images by hash, and last the choice of kernel at run time. The
 * plain kernel rounds up and the SIMD kernels round to nearest, so expected results come in pairs.
 * Whole images go through RunKernel, which prefills the output with a marker and runs a kernel
 * over ranges of source rows, so a result must not depend on where the rows are cut. One test
 * overwrites the global g_ProcessorInfo and has to put it back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/CPUDetect.h"
#include "scaler/ScalePasses.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

using ScalePasses::BicubicSet;

using Kernel = void (*)(BicubicSet, int, const uint32_t *, uint32_t *, int, int, int, int);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a TEST body; in a
// helper it would leave only the helper. Checks placed above it have already run and still count,
// which lets a test cover the plain kernel on a processor without SSE4.1.
#define REQUIRE_SSE41()                                                        \
    do {                                                                       \
        if (!ScalePasses::Sse41KernelsUsable())                                \
            GTEST_SKIP() << "this processor cannot run the SSE4.1 kernels";    \
    } while (0)

// Single-precision values worked out step by step from the cubic's formulas.
struct WeightCase {
    // xs and ys pick the sub-position inside the enlarged pixel, 0 to factor - 1; tx and ty pick
    // the source pixel read, as an offset of -2 to 2 from the current one.
    int set, factor, xs, ys, tx, ty;
    float weight;
};
// The weight depends on the distance between sub-position and tap. Set 0, factor 2, sub (0,0) lies
// a quarter pixel left of and above the centre, so for tap (0,0) r * r = 0.125 and (3r^3 - 6r^2 +
// 4) / 6 = 0.5638, the first row. Tap (2,0) is 2.26 away, beyond the radius of 2, and weighs
// nothing. For factor 3 the sub-position (1,1) is the centre itself: r = 0 gives 4 / 6.
const WeightCase kWeights[] = {
    {0, 2, 0, 0, 0, 0, 0x1.20a5a6p-1f},
    {0, 2, 0, 0, -1, -1, 0x1.1ae8c0p-3f},
    {0, 2, 0, 0, 1, 0, 0x1.0469e0p-4f},
    {0, 2, 0, 0, -2, 0, 0x1.119c00p-9f},
    {0, 2, 0, 0, 2, 0, 0.0f},
    {0, 2, 1, 1, 1, 1, 0x1.1ae8c0p-3f},
    {0, 3, 1, 1, 0, 0, 0x1.555556p-1f},
    {0, 3, 1, 1, 1, 1, 0x1.127240p-5f},
    {0, 5, 4, 2, 1, 0, 0x1.a89e60p-2f},
    {1, 2, 0, 0, 0, 0, 0x1.617c7cp-1f},
    {1, 2, 0, 0, -1, 0, 0x1.b97240p-3f},
    {1, 2, 0, 0, 1, 0, -0x1.baea80p-6f},
    {1, 2, 0, 0, 1, 1, -0x1.ae5900p-7f},
    {1, 3, 1, 1, -1, 0, 0x1.c80580p-5f},
    {1, 4, 3, 0, 2, -1, -0x1.001a80p-6f},
    {1, 5, 0, 4, -2, 1, -0x1.326380p-6f},
    {1, 5, 2, 2, 0, 0, 0x1.c6ff50p-1f},
};

// The norm is the reciprocal of the sum of the weights over all taps of one sub-position. For set
// 0, factor 2, sub (0,0) the weights add up to about 1.4662, and 1 / 1.4662 = 0.6820 is the first
// entry below.
struct NormCase {
    int set, factor, xs, ys;
    float norm;
};
const NormCase kNorms[] = {
    {0, 2, 0, 0, 0x1.5d3368p-1f}, {0, 3, 1, 1, 0x1.5cee40p-1f}, {0, 5, 4, 2, 0x1.5df25ep-1f},
    {1, 2, 0, 0, 0x1.0594acp+0f}, {1, 4, 3, 0, 0x1.07c0b4p+0f}, {1, 5, 2, 2, 0x1.08f4d2p+0f},
};

TEST(BicubicTest, WeightsAndNormsAreTheSinglePrecisionValues) {
    // EXPECT_EQ asks for the same bits, with no tolerance: a change in the order of the float
    // operations can fail here, and could also move a sum across a rounding limit in the image
    // tests.
    for (const WeightCase &c : kWeights)
        EXPECT_EQ(ScalePasses::BicubicWeight(static_cast<BicubicSet>(c.set), c.factor, c.xs, c.ys, c.tx, c.ty),
                  c.weight)
            << "set " << c.set << " factor " << c.factor << " sub (" << c.xs << "," << c.ys << ") tap (" << c.tx
            << "," << c.ty << ")";
    for (const NormCase &c : kNorms)
        EXPECT_EQ(ScalePasses::BicubicNorm(static_cast<BicubicSet>(c.set), c.factor, c.xs, c.ys), c.norm)
            << "set " << c.set << " factor " << c.factor << " sub (" << c.xs << "," << c.ys << ")";
}

// In a region of 5 the B-spline sum at the even columns comes out at 5.0000005 (in tap order):
// the ceiling makes it 6, rounding to nearest keeps 5.
TEST(BicubicTest, FlatRegionShowsTheTwoRoundings) {
    const int w = 6, h = 6, f = 2;
    // Taps beyond the border must read 5 as well, or the outer pixels would come out darker. The
    // exact answer is therefore 5 everywhere, and a single float step above it is enough for the
    // ceiling to give 6.
    std::vector<uint32_t> source(w * h, 0x05050505);
    std::vector<uint32_t> plain(w * h * f * f), sse(w * h * f * f, 0);
    ScalePasses::BicubicPlain(BicubicSet::BSpline, f, source.data(), plain.data(), w, h, 0, h);
    for (int y = 0; y < h * f; ++y)
        for (int x = 0; x < w * f; ++x)
            ASSERT_EQ(plain[y * w * f + x], x % 2 == 0 ? 0x06060606u : 0x05050505u) << x << "," << y;
    REQUIRE_SSE41();
    ScalePasses::BicubicSse41(BicubicSet::BSpline, f, source.data(), sse.data(), w, h, 0, h);
    EXPECT_EQ(sse, std::vector<uint32_t>(w * h * f * f, 0x05050505));
}

// An edge 0, 0, 255, 255 under the Mitchell filter rings: -4.1 and -19.9 before it, 274.9 and
// 259.1 after it (clamped), and 49.28 rounds up to 50 or to nearest 49.
TEST(BicubicTest, MitchellOvershootIsClampedAndRounded) {
    // The edge is in the lowest channel only. The comparisons take whole words, so the other three
    // channels must stay 0 even where this one is clamped.
    const uint32_t source[4] = {0, 0, 255, 255};
    // The ringing is symmetric about the edge: the partner of 49.28 is 255 - 49.28 = 205.72, which
    // becomes 206 under both roundings. That is why the two tables differ in one entry only.
    const uint32_t expectedPlain[8] = {0, 0, 0, 50, 206, 255, 255, 255};
    const uint32_t expectedSse[8] = {0, 0, 0, 49, 206, 255, 255, 255};
    // One source row becomes two output rows. They must be equal, since the rows above and below
    // are the same row again and the two vertical sub-positions mirror each other.
    uint32_t out[8 * 2];
    ScalePasses::BicubicPlain(BicubicSet::Mitchell, 2, source, out, 4, 1, 0, 1);
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(out[row * 8 + x], expectedPlain[x]) << "plain " << x << "," << row;
    REQUIRE_SSE41();
    ScalePasses::BicubicSse41(BicubicSet::Mitchell, 2, source, out, 4, 1, 0, 1);
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(out[row * 8 + x], expectedSse[x]) << "sse " << x << "," << row;
}

// Hashes of the noise texture from an independent single-precision implementation, for each
// set and factor, rounded up (plain) and to nearest even (SSE4.1).
struct ReferenceCase {
    BicubicSet set;
    int factor;
    uint64_t plain;
    uint64_t sse;
};
// DispatcherFollowsTheProcessorFlags picks its entry from this table by index, so a new or moved
// row must keep Mitchell with factor 2 at index 4.
const ReferenceCase kReferences[] = {
    {BicubicSet::BSpline, 2, 0xF1B146AFBE3408FFull, 0xBCFE5304E7BBB8F3ull},
    {BicubicSet::BSpline, 3, 0x80962424D0632632ull, 0x9F67CDF8D882739Eull},
    {BicubicSet::BSpline, 4, 0x99ECF3646A4CF4ACull, 0x29C6E748A97F9B31ull},
    {BicubicSet::BSpline, 5, 0x5FB987B8130762A4ull, 0x920E14BB79C9C2C1ull},
    {BicubicSet::Mitchell, 2, 0xAC01B17B2BA85174ull, 0xADDB0CC90277D444ull},
    {BicubicSet::Mitchell, 3, 0x3B0155E984BD3D2Cull, 0x2D3FAC51A8F77699ull},
    {BicubicSet::Mitchell, 4, 0xB0979412968FA51Dull, 0xB6793D19D4EE50EFull},
    {BicubicSet::Mitchell, 5, 0x20EF8E0B815689F6ull, 0xDEBA60B9107DC7EAull},
};

std::vector<uint32_t> RunKernel(Kernel kernel, BicubicSet set, int factor, const uint32_t *source, int w, int h,
                                const std::vector<int> &cuts) {
    // The marker makes a row that no piece has written show up in the hash or the comparison.
    std::vector<uint32_t> out(w * h * factor * factor, 0xDEADBEEF);
    // Ranges count source rows, and each piece gets the whole source and the whole output. A
    // kernel has to read the tap rows outside its range from the source and place its output by
    // absolute row. Empty cuts give a single piece.
    RunPieces([&](int a, int b) { kernel(set, factor, source, out.data(), w, h, a, b); }, h, cuts);
    return out;
}

TEST(BicubicTest, PlainKernelMatchesTheReferenceForAnySplit) {
    for (const ReferenceCase &c : kReferences) {
        for (const std::vector<int> &cuts : SplitsFor(kNoiseHeight))
            EXPECT_EQ(HashWords(RunKernel(ScalePasses::BicubicPlain, c.set, c.factor, kNoiseTexture, kNoiseWidth,
                                          kNoiseHeight, cuts)),
                      c.plain)
                << "set " << static_cast<int>(c.set) << " factor " << c.factor;
    }
}

// The SIMD kernels, which round alike.
struct SimdKernel {
    const char *name;
    Kernel kernel;
    // A function rather than a stored bool, so the processor is asked when the test runs and not
    // while this table is being initialised.
    bool (*usable)();
};
const SimdKernel kSimdKernels[] = {
    {"SSE4.1", ScalePasses::BicubicSse41, ScalePasses::Sse41KernelsUsable},
    {"AVX2", ScalePasses::BicubicAvx2, ScalePasses::Avx2KernelsUsable},
};

TEST(BicubicTest, SimdKernelsMatchTheReferenceForAnySplit) {
    REQUIRE_SSE41();
    for (const SimdKernel &k : kSimdKernels) {
        // Without AVX2 the loop still checks SSE4.1, so the test passes instead of being skipped.
        if (!k.usable())
            continue;
        for (const ReferenceCase &c : kReferences) {
            for (const std::vector<int> &cuts : SplitsFor(kNoiseHeight))
                EXPECT_EQ(HashWords(RunKernel(k.kernel, c.set, c.factor, kNoiseTexture, kNoiseWidth, kNoiseHeight,
                                              cuts)),
                          c.sse)
                    << k.name << " set " << static_cast<int>(c.set) << " factor " << c.factor;
        }
    }
}

// The AVX2 kernel filters 16 pixels at a time and the rest of a row one by one; 44 columns take
// both ways, and the splits start ranges anywhere in the image.
TEST(BicubicTest, Avx2KernelGivesTheSse41OutputOnARealTexture) {
    if (!ScalePasses::Avx2KernelsUsable())
        GTEST_SKIP() << "this processor cannot run the AVX2 kernels";
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("snowball.png", w, h);
    // The width is part of the test: with a multiple of 16 the one-by-one path might never run.
    ASSERT_EQ(w, 44);
    for (BicubicSet set : {BicubicSet::BSpline, BicubicSet::Mitchell}) {
        for (int factor = 2; factor <= 5; ++factor) {
            // The SSE4.1 image is made in one piece and serves as the reference for each AVX2
            // split.
            std::vector<uint32_t> sse = RunKernel(ScalePasses::BicubicSse41, set, factor, texture.data(), w, h, {});
            for (const std::vector<int> &cuts : SplitsFor(h))
                ASSERT_EQ(RunKernel(ScalePasses::BicubicAvx2, set, factor, texture.data(), w, h, cuts), sse)
                    << "set " << static_cast<int>(set) << " factor " << factor << " pieces " << cuts.size() + 1;
        }
    }
}

// Everything before the rounding is shared, so on a real texture the two kernels differ by at
// most one per channel, and the ceiling is never below the nearest integer.
TEST(BicubicTest, KernelsDifferOnlyInTheRoundingOnARealTexture) {
    REQUIRE_SSE41();
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("snowball.png", w, h);
    ASSERT_FALSE(texture.empty());
    for (BicubicSet set : {BicubicSet::BSpline, BicubicSet::Mitchell}) {
        for (int factor = 2; factor <= 5; ++factor) {
            std::vector<uint32_t> plain = RunKernel(ScalePasses::BicubicPlain, set, factor, texture.data(), w, h, {});
            std::vector<uint32_t> sse = RunKernel(ScalePasses::BicubicSse41, set, factor, texture.data(), w, h, {});
            int differing = 0;
            for (size_t i = 0; i < plain.size(); ++i) {
                for (int shift = 0; shift < 32; shift += 8) {
                    int p = static_cast<int>((plain[i] >> shift) & 0xFF);
                    int s = static_cast<int>((sse[i] >> shift) & 0xFF);
                    // p is the ceiling and s the nearest integer. A value of 49.28 gives 50 and
                    // 49, the allowed difference of one; 205.72 gives 206 for both.
                    ASSERT_TRUE(p == s || p == s + 1) << "word " << i << " shift " << shift << ": " << p << " vs " << s;
                    differing += p != s;
                }
            }
            // Guards against a comparison that proves nothing, such as both calls ending up in the
            // same kernel.
            EXPECT_GT(differing, 0) << "the roundings should differ somewhere";
        }
    }
}

// AVX2 without SSE4.1 does not occur; the flag pairs below are the ones processors have.
TEST(BicubicTest, DispatcherFollowsTheProcessorFlags) {
    // The flags are global and later tests read the processor's real state, so the checks up to
    // the restore are EXPECT, which carries on after a failure. A failing ASSERT would return and
    // leave the flags changed.
    const ProcessorInfo saved = g_ProcessorInfo;
    for (bool sse41 : {false, true}) {
        for (bool avx2 : {false, true}) {
            if (avx2 && !sse41)
                continue;
            // The AND with the saved flag only ever switches a feature off. Switching one on that
            // the processor lacks would let the dispatcher run instructions it cannot execute.
            g_ProcessorInfo.bSSE4_1 = sse41 && saved.bSSE4_1;
            g_ProcessorInfo.bAVX2 = avx2 && saved.bAVX2;
            std::vector<uint32_t> viaDispatcher = RunKernel(ScalePasses::BicubicRange, BicubicSet::Mitchell, 2,
                                                            kNoiseTexture, kNoiseWidth, kNoiseHeight, {});
            // Mitchell with factor 2, as in the call above. SSE4.1 and AVX2 produce the same
            // words, so one hash serves both.
            const ReferenceCase &reference = kReferences[4];
            EXPECT_EQ(HashWords(viaDispatcher), g_ProcessorInfo.bSSE4_1 ? reference.sse : reference.plain)
                << "SSE4.1 " << sse41 << " AVX2 " << avx2;
        }
    }
    g_ProcessorInfo = saved;
}

TEST(BicubicTest, UnsupportedFactorLogsPerRangeAndWritesNothing) {
    for (int factor : {1, 6}) {
        LogCapture log(Alerts::Silenced);
        // 36 is 6 * 6, room for the larger of the two factors, so a kernel that did write would
        // change the marker words and not run past the buffer.
        std::vector<uint32_t> out(kNoiseWidth * kNoiseHeight * 36, 0xDEADBEEF);
        RunPieces([&](int a, int b) {
            ScalePasses::BicubicRange(BicubicSet::BSpline, factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight, a, b);
        }, kNoiseHeight, {1});
        // The cut at row 1 makes two ranges and so two messages. The count is taken before the
        // passes below are called, so it covers the direct calls alone.
        EXPECT_EQ(log.Count("Bicubic upsampling only implemented for factors 2 to 5"), 2);
        ExposedScaler scaler;
        EXPECT_FALSE(scaler.RunBicubicMitchellPass(factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight));
        EXPECT_FALSE(scaler.RunBicubicBSplinePass(factor, kNoiseTexture, out.data(), kNoiseWidth, kNoiseHeight));
        EXPECT_EQ(out, std::vector<uint32_t>(out.size(), 0xDEADBEEF));
    }
}

}  // namespace
