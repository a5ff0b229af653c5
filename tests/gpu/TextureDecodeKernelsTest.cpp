/*
 * Checks that the faster texture decode kernels give the same bytes as the plain ones. Each test
 * makes seeded random input, runs the plain set for the expected bytes, then runs every set from
 * FastSets on the same input and compares whole buffers. The first three tests call the kernels
 * directly through Output; the last goes through GE registers, guest memory and the level decoder.
 * That last test switches the process-wide choice of kernels, so its fixture puts the earlier one
 * back. With no faster set the tests skip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/TextureDecodeKernels.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/GPUState.h"
#include "tests/gpu/GpuTestState.h"

namespace {

using gpu_test::SetReg;

struct NamedKernels {
    const char *name;
    const TextureDecodeKernels *kernels;
};

// The sets besides the plain one that this processor runs.
std::vector<NamedKernels> FastSets() {
    // A getter that returns null adds no entry, so an empty list means there is nothing to compare
    // and the callers skip.
    std::vector<NamedKernels> sets;
    if (const TextureDecodeKernels *k = Ssse3TextureDecodeKernels())
        sets.push_back({"SSSE3", k});
    if (const TextureDecodeKernels *k = Avx2TextureDecodeKernels())
        sets.push_back({"AVX2", k});
    return sets;
}

std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

constexpr uint8_t kUntouched = 0xA5;

// Runs a kernel on an output buffer with room past the end, so writes beyond it show too.
template <typename Out, typename Run>
std::vector<uint8_t> Output(size_t texels, Run run) {
    // The 64 spare elements take 128 bytes for 16-bit texels and 256 for 32-bit ones. The whole
    // buffer is returned, so a texel left unwritten or one written in the spare part shows up in
    // the comparison like a wrong colour.
    std::vector<uint8_t> out((texels + 64) * sizeof(Out), kUntouched);
    run(reinterpret_cast<Out *>(out.data()));
    return out;
}

// Indices and tables in buffers of their exact size, so that a read past them shows under the
// address sanitizer; the indices start at several alignments.
TEST(TextureDecodeKernels, PaletteKernelsMatchThePlainLoopsForEveryCountAndAlignment) {
    const auto sets = FastSets();
    if (sets.empty())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(7);
    const TextureDecodeKernels &plain = PlainTextureDecodeKernels();
    for (int round = 0; round < 4; ++round) {
        std::vector<uint32_t> table256(256), table16(16);
        std::vector<uint16_t> table16x16(16);
        for (auto &e : table256)
            e = uint32_t(rng());
        for (auto &e : table16)
            e = uint32_t(rng());
        for (auto &e : table16x16)
            e = uint16_t(rng());
        // Counts sit just below, at and just above multiples of 8, 16, 32 and 64, so that whole
        // vectors, leftovers and leftovers alone all occur; 0 asks for no texels.
        for (int count : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 255, 1000, 4093, 4096}) {
            for (int offset : {0, 1, 3}) {
                const auto bytes = RandomBytes(rng, size_t(offset + count));
                // Two indices share a byte and an odd count needs one more half byte: 7 texels
                // take (7 + 1) / 2 = 4 bytes, and with offset 3 the buffer is 7 bytes long.
                const auto nibbles = RandomBytes(rng, size_t(offset + (count + 1) / 2));
                const uint8_t *b = bytes.data() + offset, *n = nibbles.data() + offset;
                const auto n16 =
                    Output<uint16_t>(count, [&](uint16_t *d) { plain.nibblesTo16(d, n, count, table16x16.data()); });
                const auto n32 =
                    Output<uint32_t>(count, [&](uint32_t *d) { plain.nibblesTo32(d, n, count, table16.data()); });
                const auto b32 =
                    Output<uint32_t>(count, [&](uint32_t *d) { plain.bytesTo32(d, b, count, table256.data()); });
                for (const auto &set : sets) {
                    SCOPED_TRACE(std::string(set.name) + " count " + std::to_string(count) + " offset " +
                                 std::to_string(offset));
                    const TextureDecodeKernels &k = *set.kernels;
                    EXPECT_EQ(n16, Output<uint16_t>(
                                       count, [&](uint16_t *d) { k.nibblesTo16(d, n, count, table16x16.data()); }));
                    EXPECT_EQ(n32,
                              Output<uint32_t>(count, [&](uint32_t *d) { k.nibblesTo32(d, n, count, table16.data()); }));
                    EXPECT_EQ(b32,
                              Output<uint32_t>(count, [&](uint32_t *d) { k.bytesTo32(d, b, count, table256.data()); }));
                }
            }
        }
    }
}

// Random blocks, with every colour mode and alpha mode among them: DXT1 colour 0 above, equal
// to and below colour 1, DXT5 alpha 0 above, equal to and below alpha 1.
std::vector<uint8_t> Blocks(std::mt19937 &rng, int count, int blockBytes) {
    // Random bytes seldom give equal end points, so these are forced: blocks 1, 4, 7 and on get
    // equal colours, 16-byte blocks 2, 6, 10 and on equal alphas. Above and below are left to
    // chance.
    auto blocks = RandomBytes(rng, size_t(count) * blockBytes);
    for (int i = 0; i < count; ++i) {
        uint8_t *b = blocks.data() + i * blockBytes;
        if (i % 3 == 1) {
            b[6] = b[4];  // equal colours
            b[7] = b[5];
        }
        // Bytes 14 and 15 are the two alphas of a DXT5 block; in a DXT3 block they are just the
        // last row of explicit alpha.
        if (blockBytes == 16 && i % 4 == 2)
            b[15] = b[14];
    }
    return blocks;
}

TEST(TextureDecodeKernels, DxtRowKernelsMatchThePlainBlocksForEveryPitch) {
    const auto sets = FastSets();
    if (sets.empty())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(11);
    const TextureDecodeKernels &plain = PlainTextureDecodeKernels();
    using Row = void (*)(uint32_t *, const uint8_t *, int, int);
    struct Format {
        const char *name;
        Row TextureDecodeKernels::*row;
        int blockBytes;
    };
    const Format formats[] = {{"DXT1", &TextureDecodeKernels::dxt1Row, 8},
                              {"DXT3", &TextureDecodeKernels::dxt3Row, 16},
                              {"DXT5", &TextureDecodeKernels::dxt5Row, 16}};
    for (const Format &format : formats) {
        for (int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 33}) {
            const auto blocks = Blocks(rng, count, format.blockBytes);
            for (int extra : {0, 1, 2, 3, 5}) {
                // The pitch counts texels. With 5 blocks and 3 extra it is 23, so four rows take
                // 92 texels and the last 3 of each row belong to no block; they are compared as
                // well.
                const int pitch = count * 4 + extra;
                const size_t texels = size_t(pitch) * 4;
                const auto expected =
                    Output<uint32_t>(texels, [&](uint32_t *d) { (plain.*format.row)(d, blocks.data(), count, pitch); });
                for (const auto &set : sets) {
                    SCOPED_TRACE(std::string(set.name) + " " + format.name + " blocks " + std::to_string(count) +
                                 " pitch " + std::to_string(pitch));
                    EXPECT_EQ(expected, Output<uint32_t>(texels, [&](uint32_t *d) {
                                  (set.kernels->*format.row)(d, blocks.data(), count, pitch);
                              }));
                }
            }
        }
    }
}

// The alpha table is rounded in single precision, and a few pairs land just below a whole
// number: every pair of alphas, each block taking all eight entries of its table.
TEST(TextureDecodeKernels, Dxt5KernelsMatchThePlainBlocksForEveryAlphaPair) {
    const auto sets = FastSets();
    if (sets.empty())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(13);
    // Sixteen 3-bit indices running 0 to 7 twice, texel 0 in the lowest bits. They fill 48 bits,
    // which come out as the bytes 88 C6 FA 88 C6 FA in hex.
    uint64_t indexBits = 0;
    for (int t = 0; t < 16; ++t)
        indexBits |= uint64_t(t & 7) << (3 * t);
    // One block for each value of alpha 1, side by side with no gap between rows, so the outer
    // loop over alpha 0 covers all 65536 pairs.
    constexpr int kCount = 256, kPitch = kCount * 4;
    for (int a0 = 0; a0 < 256; ++a0) {
        auto blocks = RandomBytes(rng, size_t(kCount) * 16);
        for (int a1 = 0; a1 < kCount; ++a1) {
            uint8_t *b = blocks.data() + a1 * 16;
            for (int k = 0; k < 6; ++k)
                b[8 + k] = uint8_t(indexBits >> (8 * k));
            b[14] = uint8_t(a0);
            b[15] = uint8_t(a1);
        }
        const size_t texels = size_t(kPitch) * 4;
        const auto expected = Output<uint32_t>(
            texels, [&](uint32_t *d) { PlainTextureDecodeKernels().dxt5Row(d, blocks.data(), kCount, kPitch); });
        for (const auto &set : sets) {
            SCOPED_TRACE(std::string(set.name) + " alpha 0 " + std::to_string(a0));
            ASSERT_EQ(expected, Output<uint32_t>(texels, [&](uint32_t *d) {
                          set.kernels->dxt5Row(d, blocks.data(), kCount, kPitch);
                      }));
        }
    }
}

class LevelCache : public TextureCacheBase {
public:
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

// Whole levels of every format through the level decoder, once with each set: sizes from 1
// texel up, buffer widths that are not multiples of 4 (the register is taken as it stands below
// 0x08400000), swizzled or not, plain and shifted palette lookups.
class TextureDecodeKernelsLevelTest : public ::testing::Test {
protected:
    static constexpr uint32_t kTex = 0x08100000;

    void SetUp() override {
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        gpu_test::ResetGeState();
        std::mt19937 rng(3);
        const auto bytes = RandomBytes(rng, 0x100000);
        memcpy(GetPointerRange(kTex, uint32_t(bytes.size())), bytes.data(), bytes.size());
        palette_ = RandomBytes(rng, 2048);
    }
    void TearDown() override { UseTextureDecodeKernels(*saved_); }

    // The decoded level's rows, or "null" when it was not decoded; with the alignment and width.
    std::vector<uint8_t> Decode(const TextureDecodeKernels &kernels, int format, int clut, int level) {
        // The choice has to be made before the decode, which takes no kernel argument. The decoder
        // and cache are new on each call, so nothing held in them carries over from one set to the
        // next.
        UseTextureDecodeKernels(kernels);
        TextureLevelDecoder decoder;
        LevelCache cache;
        TextureLevelDecodeOptions options;
        options.palette = palette_.data();
        int alignment = -1, bufferWidth = -1;
        const void *out = decoder.Decode(cache, format, clut, level, options, alignment, bufferWidth);
        if (out == nullptr)
            return {};
        const size_t bytes = size_t(TextureLevelUploadWidth(format, level)) * size_t(TextureLevelHeight(level)) *
                             size_t(DecodedTexelBytes(format, clut));
        // The texels are copied out while the decoder still exists. The three bytes added after
        // them keep a decoded result from ever being empty, so empty means only that the decoder
        // returned null. A buffer width of 261 is stored as 5 and 1.
        std::vector<uint8_t> result(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + bytes);
        result.push_back(uint8_t(alignment));
        result.push_back(uint8_t(bufferWidth));
        result.push_back(uint8_t(bufferWidth >> 8));
        return result;
    }

    // Read when the fixture is built, before any Decode call has changed the choice; TearDown
    // relies on that.
    const TextureDecodeKernels *saved_ = &TextureDecodeKernelsInUse();
    std::vector<uint8_t> palette_;
};

TEST_F(TextureDecodeKernelsLevelTest, EveryFormatDecodesAlikeWithEverySet) {
    const auto sets = FastSets();
    if (sets.empty())
        GTEST_SKIP() << "no SSSE3";
    const TextureDecodeKernels &plain = PlainTextureDecodeKernels();
    // Base-2 logarithms of width and height: {7, 4} is a level of 128x16.
    const int sizes[][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 3}, {2, 2}, {3, 1}, {4, 3}, {5, 5}, {7, 4}};
    // The two low bits stay clear in both words because the palette format, 0 to 3, is put there
    // below. The second word is 0x13F08: shift 2, mask 0x3F and a 1 from bit 16 up.
    const uint32_t clutWords[] = {0xFF00, 2 << 2 | 0x3F << 8 | 1 << 16};
    int decoded = 0;
    for (int format = 0; format <= 10; ++format) {
        const bool indexed = format >= 4 && format <= 7;
        for (const auto &size : sizes) {
            const int w = 1 << size[0];
            for (uint32_t bufw : {uint32_t(w), uint32_t(w) + 1, uint32_t(w) + 3, uint32_t(2 * w + 5)}) {
                for (int swizzled = 0; swizzled < 2; ++swizzled) {
                    for (int clut = 0; clut < (indexed ? 4 : 1); ++clut) {
                        for (uint32_t clutWord : clutWords) {
                            if (!indexed && clutWord != clutWords[0])
                                continue;
                            // The address is split over two registers: the low 24 bits give
                            // 0x100000 here, and the next word carries 0x80000, the top part moved
                            // down by 8 bits, with the buffer width below it.
                            SetReg(0xA0, kTex & 0xFFFFF0);
                            SetReg(0xA8, ((kTex >> 8) & 0xF0000) | bufw);
                            SetReg(0xB8, uint32_t(size[0] | size[1] << 8));
                            SetReg(0xC2, uint32_t(swizzled));
                            SetReg(0xC5, clutWord | uint32_t(clut));
                            const auto expected = Decode(plain, format, clut, 0);
                            decoded += expected.empty() ? 0 : 1;
                            for (const auto &set : sets) {
                                SCOPED_TRACE(std::string(set.name) + " format " + std::to_string(format) + " clut " +
                                             std::to_string(clutWord | uint32_t(clut)) + " size " +
                                             std::to_string(w) + "x" + std::to_string(1 << size[1]) + " bufw " +
                                             std::to_string(bufw) + " swizzled " + std::to_string(swizzled));
                                EXPECT_EQ(expected, Decode(*set.kernels, format, clut, 0));
                            }
                        }
                    }
                }
            }
        }
    }
    // Two empty results compare equal, so a decoder refusing everything would pass without this
    // count. The loops make 2808 plain decodes: 72 shapes, each with 7 direct formats and 4
    // indexed ones under 8 palette settings.
    EXPECT_GT(decoded, 1000);  // the shapes above are decoded, not refused
}

}  // namespace
