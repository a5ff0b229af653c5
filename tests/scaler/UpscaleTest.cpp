/*
 * Exercises Upscale and UpscaleOrFill on whole textures, from flat, empty and refused input to
 * golden hashes. Both take pointer, format and size by reference: on success these describe the
 * scaler's own output buffer as an enlarged 8888 image, on refusal they stay as they were, and a
 * Texture holds them for comparison. The method comes from the global configuration, so it is set
 * before each scaling call. Results live in the scaler, which has to outlive the checks on them.
 * Later tests compare conversion and deposterizing with the same steps run by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/CPUDetect.h"
#include "scaler/ScalePasses.h"
#include "tests/scaler/ScalerTestSupport.h"

namespace {

constexpr uint32_t k8888 = TextureScalerGL::kFormat8888;
constexpr uint32_t k4444 = TextureScalerGL::kFormat4444;
constexpr uint32_t k5551 = TextureScalerGL::kFormat5551;
constexpr uint32_t k565 = TextureScalerGL::kFormat565;
const char *const kFlatMessage = "TextureScaler: early exit -- empty/flat texture";

std::vector<uint32_t> Pack16(const std::vector<uint16_t> &texels) {
    // Rounds up to whole words; with an odd count the last half stays 0 and belongs to no texel.
    std::vector<uint32_t> words((texels.size() + 1) / 2, 0);
    std::memcpy(words.data(), texels.data(), texels.size() * sizeof(uint16_t));
    return words;
}

// The arguments of one call, to check what a call changed.
struct Texture {
    uint32_t *data;
    uint32_t format;
    int width;
    int height;
    // Compares the pointer itself, not the pixels behind it, so equality means that the call
    // redirected nothing.
    bool operator==(const Texture &) const = default;
};

TEST(UpscaleTest, FlatTextureIsLeftAloneAndFilledOnRequest) {
    ScopedScalingSettings settings(0, false);
    std::vector<uint32_t> pixels(16, 0x80402010);
    ExposedScaler scaler;
    LogCapture log(Alerts::Silenced);
    Texture t{pixels.data(), k8888, 4, 4};
    // A flat texture returns false just as a refused one does; the log message is what tells them
    // apart.
    EXPECT_FALSE(scaler.Upscale(t.data, t.format, t.width, t.height, 3));
    EXPECT_EQ(t, (Texture{pixels.data(), k8888, 4, 4}));
    EXPECT_EQ(log.Count(kFlatMessage), 1);

    // The same arguments can be passed again because the refused call left them untouched. This
    // time the single colour fills 12 x 12 = 144 output words.
    scaler.UpscaleOrFill(t.data, t.format, t.width, t.height, 3);
    EXPECT_EQ(t.format, k8888);
    EXPECT_EQ(t.width, 12);
    EXPECT_EQ(t.height, 12);
    EXPECT_EQ(t.data, scaler.bufOutput.data);
    EXPECT_EQ(std::vector<uint32_t>(t.data, t.data + 144), std::vector<uint32_t>(144, 0x80402010));
}

struct FlatCase {
    const char *what;
    uint32_t format;
    int width, height;
    // 16-bit cases hold two texels per word, so a word may contain a half that lies beyond width *
    // height.
    std::vector<uint32_t> words;
    bool flat;
};

// The two texels differ in the lowest bit only, so a comparison that dropped any low bits would
// call them equal. A A B B makes two words whose halves match inside each word, which catches a
// test that never compares one word with another. A A B puts the odd texel in a half-filled last
// word, and A A A must ignore the zero half after it.
const uint16_t kA = 0x1234, kB = 0x1235;
const FlatCase kFlatCases[] = {
    {"8888 one colour", k8888, 4, 4, std::vector<uint32_t>(16, 7), true},
    {"8888 one pixel", k8888, 1, 1, {0x12345678}, true},
    {"8888 last pixel differs", k8888, 2, 2, {7, 7, 7, 8}, false},
    {"8888 only alpha differs", k8888, 2, 1, {0x00FFFFFF, 0xFFFFFFFF}, false},
    {"565 word halves equal, words differ", k565, 4, 1, Pack16({kA, kA, kB, kB}), false},
    {"4444 A A B", k4444, 3, 1, Pack16({kA, kA, kB}), false},
    {"4444 A A A with padding after it", k4444, 3, 1, Pack16({kA, kA, kA}), true},
    {"5551 one pixel", k5551, 1, 1, Pack16({kB}), true},
    {"5551 second row differs", k5551, 1, 2, Pack16({kA, kB}), false},
};

TEST(UpscaleTest, FlatTestComparesEveryPixel) {
    ScopedScalingSettings settings(0, false);
    for (const FlatCase &c : kFlatCases) {
        std::vector<uint32_t> words = c.words;
        ExposedScaler scaler;
        LogCapture log(Alerts::Silenced);
        Texture t{words.data(), c.format, c.width, c.height};
        EXPECT_EQ(scaler.Upscale(t.data, t.format, t.width, t.height, 2), !c.flat) << c.what;
        EXPECT_EQ(log.Count(kFlatMessage), c.flat ? 1 : 0) << c.what;
        // A flat texture keeps its description; any other one comes back as 8888 in the scaler's
        // buffer with both sides doubled.
        Texture expected = c.flat ? Texture{words.data(), c.format, c.width, c.height}
                                  : Texture{scaler.bufOutput.data, k8888, c.width * 2, c.height * 2};
        EXPECT_EQ(t, expected) << c.what;
    }
}

// Empty textures are decided from the size alone: the data pointer is never read.
TEST(UpscaleTest, EmptyTexturesAreNeitherReadNorFilled) {
    ScopedScalingSettings settings(1, false);
    // Each side has to be checked by itself: -2 * -2 is 4, which would look like a small valid
    // texture if only the product were tested.
    const int sizes[][2] = {{0, 4}, {4, 0}, {-3, 5}, {-2, -2}};
    for (const auto &size : sizes) {
        ExposedScaler scaler;
        LogCapture log(Alerts::Silenced);
        Texture t{nullptr, k565, size[0], size[1]};
        EXPECT_FALSE(scaler.Upscale(t.data, t.format, t.width, t.height, 2));
        scaler.UpscaleOrFill(t.data, t.format, t.width, t.height, 2);
        EXPECT_EQ(t, (Texture{nullptr, k565, size[0], size[1]}));
        // Empty counts as flat in the log, once for each of the two calls, although there is no
        // colour to fill with.
        EXPECT_EQ(log.Count(kFlatMessage), 2);
        // A count of 0 shows that no output was ever reserved.
        EXPECT_EQ(scaler.bufOutput.count, 0u);
    }
}

TEST(UpscaleTest, FillUsesTheConvertedColour) {
    struct FillCase {
        uint32_t format;
        std::vector<uint32_t> words;
        int width, height, factor;
        // The colour after conversion to 8888. For example, 565 texel 0xF800 is full red with
        // opaque alpha, 0xFF0000FF, and 4444 texel 0x1234 becomes 0x44332211.
        uint32_t color;
    };
    const FillCase cases[] = {
        {k565, Pack16({0xFFFF, 0xFFFF, 0xFFFF}), 3, 1, 2, 0xFFFFFFFF},  // all bytes equal: byte fill
        {k565, Pack16({0xF800, 0xF800, 0xF800, 0xF800}), 2, 2, 5, 0xFF0000FF},
        {k4444, Pack16({0x1234}), 1, 1, 4, 0x44332211},
        {k5551, Pack16({0x0000, 0x0000}), 1, 2, 3, 0x00000000},
        {k8888, {0x01010101, 0x01010101}, 2, 1, 2, 0x01010101},
    };
    ScopedScalingSettings settings(2, false);
    for (const FillCase &c : cases) {
        std::vector<uint32_t> words = c.words;
        ExposedScaler scaler;
        // A larger texture first, so the fill must cover stale output.
        std::vector<uint32_t> other(64);
        for (size_t i = 0; i < other.size(); ++i)
            other[i] = static_cast<uint32_t>(i * 0x01020304);
        Texture o{other.data(), k8888, 8, 8};
        // This leaves 40 x 40 = 1600 words of older output, more than the largest fill below,
        // which is 10 x 10 = 100.
        ASSERT_TRUE(scaler.Upscale(o.data, o.format, o.width, o.height, 5));

        Texture t{words.data(), c.format, c.width, c.height};
        scaler.UpscaleOrFill(t.data, t.format, t.width, t.height, c.factor);
        ASSERT_EQ(t, (Texture{scaler.bufOutput.data, k8888, c.width * c.factor, c.height * c.factor}));
        size_t n = static_cast<size_t>(t.width) * t.height;
        EXPECT_EQ(std::vector<uint32_t>(t.data, t.data + n), std::vector<uint32_t>(n, c.color))
            << std::hex << "format 0x" << c.format;
    }
}

struct RefusalCase {
    const char *what;
    uint32_t format;
    // Value for iTexScalingType. The cases use 0 for xBRZ, 1 for hybrid, 2 for bicubic and 3 for
    // hybrid bicubic; other values are refused by number.
    int type;
    int factor;
    const char *message;  // null: refused without a message
};
const RefusalCase kRefusals[] = {
    {"unknown format", 0x1234, 0, 2, "iXBRZTexScaling: unsupported texture format"},
    {"unknown format code 0", 0, 2, 2, "iXBRZTexScaling: unsupported texture format"},
    {"scaling type 4", k8888, 4, 2, "Unknown scaling type: 4"},
    {"scaling type -1", k565, -1, 2, "Unknown scaling type: -1"},
    {"xBRZ factor 1", k8888, 0, 1, nullptr},
    {"xBRZ factor 7", k8888, 0, 7, nullptr},
    {"hybrid factor 6", k8888, 1, 6, "Bilinear upsampling only implemented for factors 2 to 5"},
    {"bicubic factor 6", k4444, 2, 6, "Bicubic upsampling only implemented for factors 2 to 5"},
    {"bicubic factor 0", k8888, 2, 0, "Bicubic upsampling only implemented for factors 2 to 5"},
    {"hybrid bicubic factor 6", k8888, 3, 6, "Bicubic upsampling only implemented for factors 2 to 5"},
    {"hybrid bicubic factor -2", k5551, 3, -2, "Bicubic upsampling only implemented for factors 2 to 5"},
};

TEST(UpscaleTest, RefusedCallsChangeNothing) {
    for (const RefusalCase &c : kRefusals) {
        ScopedScalingSettings settings(c.type, false);
        for (bool flat : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (flat ? ", flat" : ", not flat"));
            std::vector<uint32_t> words = {0x11111111, flat ? 0x11111111u : 0x22222222u};
            ExposedScaler scaler;
            LogCapture log(Alerts::Silenced);
            Texture t{words.data(), c.format, 2, 1};
            EXPECT_FALSE(scaler.Upscale(t.data, t.format, t.width, t.height, c.factor));
            // A refused request is not filled either, even when the texture has one colour.
            scaler.UpscaleOrFill(t.data, t.format, t.width, t.height, c.factor);
            EXPECT_EQ(t, (Texture{words.data(), c.format, 2, 1}));
            EXPECT_EQ(scaler.bufOutput.count, 0u);
            // Without a flat message, the refusal must come from the format, method or factor
            // before flatness is reported.
            EXPECT_EQ(log.Count(kFlatMessage), 0);
            if (c.message) {
                // Both calls report the reason, hence two messages.
                EXPECT_EQ(log.Count(c.message), 2);
            }
        }
    }
}

TEST(UpscaleTest, EachMethodTakesItsFactors) {
    // Four different pixels keep the flat test out of the way, so a false result below can come
    // only from the factor.
    std::vector<uint32_t> words = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    for (int type = 0; type <= 3; ++type) {
        ScopedScalingSettings settings(type, false);
        for (int factor = 2; factor <= 6; ++factor) {
            ExposedScaler scaler;
            // Rebuilt for every factor, because a successful call leaves t describing the enlarged
            // output.
            Texture t{words.data(), k8888, 2, 2};
            // Factors 2 to 5 work for all four methods, and 6 only for type 0, xBRZ.
            bool expected = factor <= 5 || type == 0;
            EXPECT_EQ(scaler.Upscale(t.data, t.format, t.width, t.height, factor), expected)
                << "type " << type << " factor " << factor;
        }
    }
}

// The products are checked before any buffer is sized; the texture here is only two pixels
// long, which the flat test (stopping at the first difference) never reads past.
TEST(UpscaleTest, SizesBeyondSigned32BitsAreRefused) {
    struct SizeCase {
        int width, height, factor;
    };
    // Each case goes over 2147483647 in its own way. 65536 * 65536 is 1 << 32, which would wrap to
    // 0 in 32 bits. 30000 * 30000 still fits, but four times that is 3600000000. 16384 * 16384 * 9
    // is 2415919104, and in the last case the doubled width alone is too large.
    const SizeCase cases[] = {{65536, 65536, 2}, {30000, 30000, 2}, {16384, 16384, 3}, {2147483647, 1, 2}};
    ScopedScalingSettings settings(0, false);
    for (const SizeCase &c : cases) {
        std::vector<uint32_t> words = {1, 2};
        ExposedScaler scaler;
        LogCapture log(Alerts::Silenced);
        Texture t{words.data(), k8888, c.width, c.height};
        EXPECT_FALSE(scaler.Upscale(t.data, t.format, t.width, t.height, c.factor));
        EXPECT_EQ(t, (Texture{words.data(), k8888, c.width, c.height}));
        EXPECT_EQ(scaler.bufOutput.count, 0u);
        // The input buffer stays empty too, so the refusal comes before any conversion work.
        EXPECT_EQ(scaler.bufInput.count, 0u);
    }
}

// A flat 8192 x 8192 16-bit texture fits, but 36 times its pixel count does not.
TEST(UpscaleTest, FillOfAnOversizedFlatTextureIsRefused) {
    ScopedScalingSettings settings(0, false);
    // Two texels per word, all zero, so the whole texture is really there for the flat test to
    // read.
    std::vector<uint32_t> words(8192 * 8192 / 2, 0);
    ExposedScaler scaler;
    LogCapture log(Alerts::Silenced);
    Texture t{words.data(), k565, 8192, 8192};
    scaler.UpscaleOrFill(t.data, t.format, t.width, t.height, 6);
    // The scaled sides, 49152 each, fit by themselves; their product, 67108864 * 36 = 2415919104,
    // does not, so the fill must look at the product.
    EXPECT_EQ(t, (Texture{words.data(), k565, 8192, 8192}));
    EXPECT_EQ(scaler.bufOutput.count, 0u);
    // One flat message shows that the texture got through the flat test and was turned down
    // afterwards.
    EXPECT_EQ(log.Count(kFlatMessage), 1);
}

TEST(UpscaleTest, PageBufferGrowsOnlyAndReportsFailure) {
    LogCapture log(Alerts::Silenced);  // keeps the allocation alert from being shown
    PageBuffer32 buffer;
    ASSERT_TRUE(buffer.Reserve(10));
    uint32_t *first = buffer.data;
    EXPECT_EQ(buffer.count, 10u);
    EXPECT_EQ(std::vector<uint32_t>(first, first + 10), std::vector<uint32_t>(10, 0));
    first[0] = 5;
    // A smaller request keeps the pages, the count and the contents, so callers can reserve for
    // every texture without losing a larger buffer.
    ASSERT_TRUE(buffer.Reserve(4));
    EXPECT_EQ(buffer.data, first);
    EXPECT_EQ(buffer.count, 10u);
    EXPECT_EQ(first[0], 5u);
    // Growing gives new zeroed pages and does not carry the contents over: the 5 written above is
    // gone. Pointers taken earlier, such as first, must not be used from here on.
    ASSERT_TRUE(buffer.Reserve(5000));
    EXPECT_EQ(buffer.count, 5000u);
    EXPECT_EQ(buffer.data[0], 0u);

    // Four bytes for each of 1 << 62 words make 1 << 64, which wraps to 0 in 64 bits and would
    // look like a tiny request.
    EXPECT_FALSE(buffer.Reserve(uint64_t(1) << 62));  // the byte size does not fit
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.count, 0u);
    EXPECT_FALSE(buffer.Reserve(uint64_t(1) << 52));  // no such memory
    // A failed request also gives up the earlier pages. Pointer and count are cleared together, so
    // no stale size remains beside a null pointer.
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.count, 0u);
    // The buffer is usable again after a failure.
    EXPECT_TRUE(buffer.Reserve(3));
    buffer.Release();
}

TEST(UpscaleTest, The8888SourceIsUsedInPlace) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("brick.png", w, h);
    ASSERT_FALSE(texture.empty());
    for (bool deposterize : {false, true}) {
        ScopedScalingSettings settings(2, deposterize);
        // A new scaler for each setting, so the deposterize count cannot be left over from the
        // other run.
        ExposedScaler scaler;
        Texture t{texture.data(), k8888, w, h};
        ASSERT_TRUE(scaler.Upscale(t.data, t.format, t.width, t.height, 2));
        // The converted-input buffer is sized but never written: fresh pages read as zero.
        const uint32_t *input = scaler.bufInput.data;
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(input, input + w * h), std::vector<uint32_t>(w * h, 0)) << "no copy of an 8888 source";
        // The deposterized copy takes one word per source pixel, and its buffer is not reserved
        // while the setting is off.
        EXPECT_EQ(scaler.bufDeposter.count, deposterize ? static_cast<uint64_t>(w * h) : 0u);
    }
}

// A 16-bit texture scales exactly like its 8888 conversion, for every method.
TEST(UpscaleTest, SixteenBitFormatsScaleTheirConversion) {
    const int w = 12, h = 9;
    std::vector<uint16_t> texels(w * h);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = static_cast<uint16_t>((i * 7919u) ^ (i % 5 == 0 ? 0xF0F0u : 0x0u));
    std::vector<uint32_t> packed = Pack16(texels);
    for (uint32_t format : {k4444, k5551, k565}) {
        std::vector<uint32_t> converted(w * h);
        uint32_t *destination = converted.data();
        ExposedScaler converter;
        converter.Expand(format, packed.data(), destination, w, h);
        for (int type = 0; type <= 3; ++type) {
            // Deposterizing is switched on for type 1 only, so both routes, with and without it,
            // are compared.
            ScopedScalingSettings settings(type, type == 1);
            // Two scalers, because each result lies in its scaler's output buffer and both must
            // exist at once for the comparison.
            ExposedScaler a, b;
            Texture ta{packed.data(), format, w, h}, tb{converted.data(), k8888, w, h};
            ASSERT_TRUE(a.Upscale(ta.data, ta.format, ta.width, ta.height, 3));
            ASSERT_TRUE(b.Upscale(tb.data, tb.format, tb.width, tb.height, 3));
            EXPECT_EQ(ta.format, k8888);
            EXPECT_EQ(std::vector<uint32_t>(ta.data, ta.data + w * h * 9), std::vector<uint32_t>(tb.data, tb.data + w * h * 9))
                << std::hex << "format 0x" << format << std::dec << " type " << type;
        }
    }
}

// Builds the expected image by hand, deposterizing first and then running the Mitchell pass on the
// result, and requires Upscale with type 2 to give the same words. Running the steps in the other
// order, or scaling the untreated texture, would generally differ.
TEST(UpscaleTest, DeposterizeRunsBeforeTheScalingPass) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("castle-block.png", w, h);
    ASSERT_FALSE(texture.empty());
    ExposedScaler reference;
    // Deposterizing keeps the size; the factor 4 pass needs 4 * 4 = 16 words per source pixel.
    std::vector<uint32_t> smoothed(w * h), expected(w * h * 16);
    ASSERT_TRUE(reference.ApplyDeposterize(texture.data(), smoothed.data(), w, h));
    ASSERT_TRUE(reference.RunBicubicMitchellPass(4, smoothed.data(), expected.data(), w, h));

    ScopedScalingSettings settings(2, true);
    ExposedScaler scaler;
    Texture t{texture.data(), k8888, w, h};
    ASSERT_TRUE(scaler.Upscale(t.data, t.format, t.width, t.height, 4));
    EXPECT_EQ(std::vector<uint32_t>(t.data, t.data + expected.size()), expected);
}

// Hashes of a real texture per method and factor; they hold however the pool cuts the rows.
struct GoldenCase {
    int type;
    bool deposterize;
    int factor;
    uint64_t hash;       // with the SSE4.1 or AVX2 bicubic kernels where the method uses bicubic
    uint64_t plainHash;  // with the plain kernels
};
// The included file supplies the rows. They are matched to the fields by position, so the order of
// the fields in GoldenCase is part of its format.
const GoldenCase kGolden[] = {
#include "tests/scaler/golden_forest_tiles.inc"
};

TEST(UpscaleTest, GoldenHashesOfARealTexture) {
    int w = 0, h = 0;
    std::vector<uint32_t> texture = LoadTexture("forest-tiles.png", w, h);
    ASSERT_EQ(w, 128);
    ASSERT_EQ(h, 160);
    // The loop overwrites the processor flags that choose the bicubic kernels, so a copy is kept
    // to put back after it.
    const ProcessorInfo saved = g_ProcessorInfo;
    // Bicubic kernels: AVX2, SSE4.1, plain.
    for (int kernel : {2, 1, 0}) {
        // Level 2 needs both probes to succeed and level 1 only the SSE4.1 one, while level 0
        // always runs. Going downwards, each probe is made before the loop has cleared the flag of
        // its own level.
        if ((kernel >= 1 && !ScalePasses::Sse41KernelsUsable()) || (kernel == 2 && !ScalePasses::Avx2KernelsUsable()))
            continue;
        // Level 2 sets both flags, level 1 only SSE4.1, level 0 neither.
        g_ProcessorInfo.bSSE4_1 = kernel >= 1;
        g_ProcessorInfo.bAVX2 = kernel == 2;
        ExposedScaler scaler;  // one scaler for all: its buffers are reused across sizes
        for (const GoldenCase &c : kGolden) {
            ScopedScalingSettings settings(c.type, c.deposterize);
            Texture t{texture.data(), k8888, w, h};
            ASSERT_TRUE(scaler.Upscale(t.data, t.format, t.width, t.height, c.factor));
            // Levels 1 and 2 share one hash, so the SSE4.1 and AVX2 kernels must agree to the last
            // bit, while the plain kernels have their own value.
            EXPECT_EQ(HashWords(t.data, static_cast<size_t>(t.width) * t.height), kernel ? c.hash : c.plainHash)
                << "type " << c.type << " deposterize " << c.deposterize << " factor " << c.factor << " kernel "
                << kernel;
        }
    }
    g_ProcessorInfo = saved;
}

}  // namespace
