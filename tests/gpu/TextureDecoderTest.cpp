/*
 * Compares the block decoders, the buffer width lookup, the alpha scans and the texture hash with
 * fixed expected values, and swizzling with its inverse. Small builders make compressed blocks in
 * the GE's byte order, and filler marks the places a function must leave alone or not look at. The
 * alpha scan tests change one texel at a time and put it back, so a wrong answer names its
 * position. Only the buffer width test touches shared state, the GE registers, and it clears the
 * two it used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "GPU/Common/TextureDecoder.h"
#include "GPU/GPUState.h"

namespace {

// A GE-ordered DXT1 block: index word, colour 0, colour 1.
std::vector<uint8_t> Dxt1Block(uint32_t indices, uint16_t c0, uint16_t c1) {
    return {uint8_t(indices), uint8_t(indices >> 8), uint8_t(indices >> 16), uint8_t(indices >> 24),
            uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8)};
}

// Row r of the block uses colour numbers 0,1,2,3 left to right.
constexpr uint32_t kAllIndices = 0xE4E4E4E4;

TEST(TextureDecoder, Dxt1EqualColoursIsThreeColourModeWithTransparentFourth) {
    // Red 31 green 0 blue 0 and green 63: the average rounds up, the fourth is colour 1 clear.
    auto block = Dxt1Block(kAllIndices, 0x001F, 0x001F);
    uint32_t out[16];
    ExpandDxt1Block(out, block.data(), 4, false);
    for (int r = 0; r < 4; ++r) {
        // The low five bits of a GE colour end up in bits 16 to 23 of the texel, so 0x001F reads
        // 0xFFFF0000. Colour 0 not above colour 1 means three colours, and equal ones fall on that
        // side.
        EXPECT_EQ(out[r * 4 + 0], 0xFFFF0000u);
        EXPECT_EQ(out[r * 4 + 1], 0xFFFF0000u);
        EXPECT_EQ(out[r * 4 + 2], 0xFFFF0000u);
        EXPECT_EQ(out[r * 4 + 3], 0x00FF0000u);
    }
    // Distinct colours with colour 0 < colour 1: red 0 and red 1 -> widened 0 and 8, average 4.
    block = Dxt1Block(kAllIndices, 0x0000, 0x0001);
    ExpandDxt1Block(out, block.data(), 4, false);
    EXPECT_EQ(out[2], 0xFF040000u);
    EXPECT_EQ(out[3], 0x00080000u);
}

TEST(TextureDecoder, Dxt1FourColourModeUsesArithmeticShiftDelta) {
    // Blue 31 -> 0 (colour 0 > colour 1): d = -255, delta = -128 - (-32) = -96.
    auto block = Dxt1Block(kAllIndices, 0xF800, 0x0000);
    uint32_t out[16];
    ExpandDxt1Block(out, block.data(), 4, false);
    // Here d is colour 1 minus colour 0 and delta is (d >> 1) - (d >> 3), about three eighths of
    // the way. Entry 2 is colour 0 plus delta, entry 3 is colour 1 minus delta.
    EXPECT_EQ(out[0], 0xFF0000FFu);
    EXPECT_EQ(out[1], 0xFF000000u);
    EXPECT_EQ(out[2], 0xFF00009Fu);  // 255 - 96
    EXPECT_EQ(out[3], 0xFF000060u);  // 0 + 96
    // Green 0 -> 63 with the ignore flag: d = 255, delta = 127 - 31 = 96.
    block = Dxt1Block(kAllIndices, 0x0000, 0x07E0);
    // Colour 0 is below colour 1, which would mean three colours; the flag keeps four, so entry 3
    // is an opaque 255 - 96 = 159 and not colour 1 with alpha 0.
    ExpandDxt1Block(out, block.data(), 4, true);
    EXPECT_EQ(out[2], 0xFF006000u);
    EXPECT_EQ(out[3], 0xFF009F00u);
}

TEST(TextureDecoder, Dxt1RowsFollowPitchAndIndexBytes) {
    // Row r holds colour number r everywhere; colour 0 > colour 1 gives four colours.
    auto block = Dxt1Block(0xFFAA5500, 0x07E0, 0x001F);
    std::vector<uint32_t> out(4 * 7, 0x12345678);
    ExpandDxt1Block(out.data(), block.data(), 7, false);
    const uint32_t expect[4] = {0xFF00FF00u, 0xFFFF0000u, 0xFF609F00u, 0xFF9F6000u};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(out[r * 7 + c], expect[r]) << r << "," << c;
        for (int c = 4; c < 7; ++c)
            EXPECT_EQ(out[r * 7 + c], 0x12345678u) << "wrote past the block's row";
    }
}

TEST(TextureDecoder, Dxt3ForcesFourColoursAndTakesExplicitAlpha) {
    auto block = Dxt1Block(kAllIndices, 0x001F, 0x001F);  // three-colour mode in DXT1
    // Alpha nibbles 0..15 in texel order.
    for (int r = 0; r < 4; ++r) {
        // Texel 0 is the lowest nibble: row 1 holds alphas 4 to 7 as 0x7654, stored as the bytes
        // 54 76.
        uint16_t row = 0;
        for (int c = 0; c < 4; ++c)
            row |= uint16_t((r * 4 + c) << (4 * c));
        block.push_back(uint8_t(row));
        block.push_back(uint8_t(row >> 8));
    }
    uint32_t out[16];
    ExpandDxt3Block(out, block.data(), 4);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i] >> 24, uint32_t(i * 17)) << i;
        EXPECT_EQ(out[i] & 0xFFFFFF, 0xFF0000u) << i;  // index 3 keeps the colour
    }
}

// The colour part is index 0 throughout, so only alpha varies. The 48 index bits come next, then
// the two alphas. Indices must be 0 to 7: they are not masked, and a larger one would run into the
// next texel's bits.
std::vector<uint8_t> Dxt5Block(uint8_t a0, uint8_t a1, const int (&idx)[16]) {
    auto block = Dxt1Block(0, 0x001F, 0x001F);
    uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= uint64_t(idx[i]) << (3 * i);
    for (int i = 0; i < 6; ++i)
        block.push_back(uint8_t(bits >> (8 * i)));
    block.push_back(a0);
    block.push_back(a1);
    return block;
}

TEST(TextureDecoder, Dxt5AlphaTablesInBothModes) {
    const int idx[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
    struct Case {
        uint8_t a0, a1;
        // Alpha 0 above alpha 1 gives sevenths, cut down and not rounded: entry 2 is 6 * 255 / 7 =
        // 218. Otherwise the steps are fifths, entry 2 being (4 * 0 + 255) / 5 = 51, and entries 6
        // and 7 are fixed at 0 and 255; equal alphas take this second form.
        uint8_t table[8];
    } cases[] = {
        {255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
        {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
        {7, 7, {7, 7, 7, 7, 7, 7, 0, 255}},
    };
    for (const Case &tc : cases) {
        auto block = Dxt5Block(tc.a0, tc.a1, idx);
        uint32_t out[16];
        ExpandDxt5Block(out, block.data(), 4);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(out[i] >> 24, tc.table[idx[i]]) << int(tc.a0) << "/" << int(tc.a1) << " texel " << i;
            EXPECT_EQ(out[i] & 0xFFFFFF, 0xFF0000u);
        }
    }
}

TEST(TextureDecoder, UnswizzleInvertsSwizzleAndPlacesBlocks) {
    const int blocksPerRow = 3, blockRows = 2, pitch = 3 * 16 + 16;  // padded rows
    std::vector<uint8_t> linear(size_t(pitch) * 16);
    std::mt19937 rng(7);
    for (auto &b : linear)
        b = uint8_t(rng());
    std::vector<uint8_t> swizzled(size_t(blocksPerRow) * blockRows * 128);
    // One block position is checked against the linear data directly, since a round trip alone
    // would also pass if both functions agreed on a wrong layout.
    SwizzleTo16x8Blocks(linear.data(), swizzled.data(), blocksPerRow, blockRows, pitch);
    // Block 4 is block row 1, column 1; its row 3 is linear row 11 at byte 16.
    EXPECT_EQ(std::memcmp(&swizzled[4 * 128 + 3 * 16], &linear[11 * pitch + 16], 16), 0);
    std::vector<uint8_t> back(linear.size(), 0xEE);
    UnswizzleFrom16x8Blocks(swizzled.data(), back.data(), blocksPerRow, blockRows, pitch);
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(std::memcmp(&back[y * pitch], &linear[y * pitch], 48), 0) << y;
        for (int x = 48; x < pitch; ++x)
            EXPECT_EQ(back[y * pitch + x], 0xEE) << "padding written at " << y << "," << x;
    }
}

TEST(TextureDecoder, LevelBufferWidthMasksOnlyHighAddresses) {
    geRegisters.cmd[0xA8 + 0] = 0xA8000003;
    // At 0x08400000 format 3 loses the low bits of 3 and gets 4, the same width that a register of
    // 0 gives it in the table below; format 4 gets 32 the same way.
    EXPECT_EQ(GetLevelBufferWidth(0, 0x08400000, 3), 4u);
    EXPECT_EQ(GetLevelBufferWidth(0, 0x04000000, 3), 3u);
    EXPECT_EQ(GetLevelBufferWidth(0, 0x08400000, 4), 32u);
    EXPECT_EQ(GetLevelBufferWidth(0, 0x08400000, 8), 3u);  // DXT keeps every width bit
    geRegisters.cmd[0xA8 + 5] = 0xAD001FFF;
    EXPECT_EQ(GetLevelBufferWidth(5, 0x04000000, 1), 0x1FFFu);
    // The mask depends on the format: 0x1FFF becomes 0x7F8, a multiple of 8, for format 1 and
    // 0x7F0, a multiple of 16, for format 5.
    EXPECT_EQ(GetLevelBufferWidth(5, 0x08800000, 1), 0x7F8u);
    EXPECT_EQ(GetLevelBufferWidth(5, 0x08800000, 5), 0x7F0u);
    geRegisters.cmd[0xA8 + 5] = 0xAD000000;
    const uint32_t empty[11] = {8, 8, 8, 4, 32, 16, 8, 4, 32, 16, 16};
    for (int f = 0; f < 11; ++f)
        EXPECT_EQ(GetLevelBufferWidth(5, 0x09000000, f), empty[f]) << f;
    // The registers are global, so values left here would reach tests run later in the same
    // process.
    geRegisters.cmd[0xA8 + 0] = 0;
    geRegisters.cmd[0xA8 + 5] = 0;
}

// 16-bit texels with one alpha field; the buffer has room for SIMD and odd shapes alike.
struct Alpha16Case {
    // The three integers are pitch, width and height, in that order, and all count texels.
    AlphaClass (*scan)(const uint16_t *, int, int, int);
    int shift, bits;
    const char *name;
};

const Alpha16Case kAlpha16[] = {
    {ScanAlphaRGBA5551, 0, 1, "RGBA5551"},
    {ScanAlphaARGB1555, 15, 1, "ARGB1555"},
    {ScanAlphaRGBA4444, 0, 4, "RGBA4444"},
    {ScanAlphaARGB4444, 12, 4, "ARGB4444"},
};

TEST(TextureDecoder, AlphaScans16BitClassifyEveryTexelOfEveryShape) {
    // Pitch = width is how the texture caches call the scans, down to 1-texel-wide levels.
    struct Shape {
        int width, height, pitch;
    } shapes[] = {{1, 4, 1}, {1, 1, 1}, {3, 3, 3}, {5, 3, 5}, {5, 3, 7}, {1, 3, 8},
                  {7, 2, 8}, {8, 3, 24}, {12, 2, 12}, {16, 4, 16}};
    for (const Alpha16Case &fmt : kAlpha16) {
        // The alpha field with every bit set: 4 bits at shift 12 give 0xF000, and the padding is
        // then 0x7A5A, alpha 7 of 15.
        const uint16_t full = uint16_t(((1 << fmt.bits) - 1) << fmt.shift);
        // Between the width and the pitch: a zero or a partial alpha, which a scan must not see.
        const uint16_t padding = fmt.bits == 1 ? uint16_t(0x5A5A & ~full) : uint16_t(0x5A5A & ~full) | (7 << fmt.shift);
        for (const Shape &s : shapes) {
            SCOPED_TRACE(std::string(fmt.name) + " " + std::to_string(s.width) + "x" +
                         std::to_string(s.height) + " pitch " + std::to_string(s.pitch));
            // Ends at the last texel of the last row, so that a read past it is an overflow.
            std::vector<uint16_t> tex(size_t(s.pitch) * (s.height - 1) + s.width, padding);
            auto at = [&](int x, int y) -> uint16_t & { return tex[size_t(y) * s.pitch + x]; };
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x)
                    at(x, y) = uint16_t(uint16_t(x * 37 + y * 11) & ~full) | full;
            EXPECT_EQ(fmt.scan(tex.data(), s.pitch, s.width, s.height), AlphaClass::Opaque);
            for (int y = 0; y < s.height; ++y) {
                for (int x = 0; x < s.width; ++x) {
                    const uint16_t saved = at(x, y);
                    at(x, y) = saved & ~full;
                    EXPECT_EQ(fmt.scan(tex.data(), s.pitch, s.width, s.height), AlphaClass::Cutout) << x << "," << y;
                    // One alpha bit is either clear or set, so only the 4-bit formats have a value
                    // in between.
                    if (fmt.bits == 4) {
                        at(x, y) = uint16_t(saved & ~full) | uint16_t(7 << fmt.shift);
                        EXPECT_EQ(fmt.scan(tex.data(), s.pitch, s.width, s.height), AlphaClass::Partial)
                            << x << "," << y;
                    }
                    at(x, y) = saved;
                }
            }
            if (fmt.bits == 4) {
                // A zero seen first does not hide a later partial alpha.
                at(0, 0) &= uint16_t(~full);
                at(s.width - 1, s.height - 1) = uint16_t(at(s.width - 1, s.height - 1) & ~full) | uint16_t(7 << fmt.shift);
                EXPECT_EQ(fmt.scan(tex.data(), s.pitch, s.width, s.height), AlphaClass::Partial);
            }
        }
    }
}

TEST(TextureDecoder, AlphaScan8888ClassifiesEveryTexelBothLoops) {
    struct Shape {
        int width, height, pitch;
    } shapes[] = {{8, 3, 8}, {4, 2, 12}, {5, 3, 6}, {3, 1, 3}};
    for (const Shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " pitch " + std::to_string(s.pitch));
        std::vector<uint32_t> tex(size_t(s.pitch) * s.height, 0x7F123456);  // padding: partial
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                tex[y * s.pitch + x] = 0xFF000000u | uint32_t(x * 40 + y);
        EXPECT_EQ(ScanAlpha8888(tex.data(), s.pitch, s.width, s.height), AlphaClass::Opaque);
        for (int i = 0; i < s.width * s.height; ++i) {
            int x = i % s.width, y = i / s.width;
            uint32_t &t = tex[y * s.pitch + x];
            uint32_t saved = t;
            t &= 0x00FFFFFF;
            EXPECT_EQ(ScanAlpha8888(tex.data(), s.pitch, s.width, s.height), AlphaClass::Cutout) << i;
            // Taken from the saved opaque value, this has alpha 0xFE, the nearest to opaque that
            // must still count as partial.
            t = saved & 0xFEFFFFFF;
            EXPECT_EQ(ScanAlpha8888(tex.data(), s.pitch, s.width, s.height), AlphaClass::Partial) << i;
            t = saved;
        }
    }
}

TEST(TextureDecoder, FastTextureHashFormsByAddressAndLength) {
    const uint8_t eight[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(FastTextureHash(eight, 8), 3u);
    // The first seven bytes hold the whole word 1, yet the result is 0: input counts here in
    // groups of eight bytes.
    EXPECT_EQ(FastTextureHash(eight, 7), 0u);  // trailing bytes ignored
    alignas(16) uint8_t zeros[80] = {};
    // Both calls read 64 zero bytes, so the different results come from the address alone: the
    // first is 16-byte aligned and the second is not. Without the alignas the first could take the
    // other form.
    EXPECT_EQ(FastTextureHash(zeros, 64), 0x2689EAF0u);
    EXPECT_EQ(FastTextureHash(zeros + 4, 64), 0u);
    // The second vector of a group is folded in by XOR alone: any change to it shows.
    alignas(16) uint8_t data[128] = {};
    const uint32_t base = FastTextureHash(data, sizeof(data));
    // With 64-byte groups of four 16-byte vectors, bytes 16 to 31 and 80 to 95 are the second
    // vectors of the two groups; the first and last byte of each is tried.
    for (size_t i : {16u, 31u, 80u, 95u}) {
        data[i] ^= 0x80;
        EXPECT_NE(FastTextureHash(data, sizeof(data)), base) << i;
        data[i] ^= 0x80;
    }
}

}  // namespace
