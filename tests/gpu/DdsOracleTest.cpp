// The DXT block decoders against ImageMagick's DDS reader: the blocks are rearranged into the
// standard's byte order, written as a DDS file and read back as RGBA.
//
// Where the decoder departs from the standard by design, the test checks the decoder's own rule
// on end points the oracle confirmed:
// - four-colour blocks interpolate 3/8 of the way ((d >> 1) - (d >> 3)) where the standard
//   takes thirds;
// - the three-colour midpoint of DXT1 rounds up where ImageMagick truncates;
// - the transparent DXT1 texel keeps colour 1 (alpha 0 as in the standard, which makes it black).
// Everything else (end points, DXT1 alpha, DXT3 alpha, DXT5 alpha levels) must match exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GPU/Common/TextureDecoder.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int kBlocksWide = 16, kBlocksHigh = 4;
constexpr int kWidth = kBlocksWide * 4, kHeight = kBlocksHigh * 4;
constexpr int kBlockCount = kBlocksWide * kBlocksHigh;

void Put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}

std::string DdsFile(const char fourcc[4], const std::string &blocks) {
    std::string s = "DDS ";
    Put32(s, 124);
    Put32(s, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);  // caps, height, width, pixel format, linear size
    Put32(s, kHeight);
    Put32(s, kWidth);
    Put32(s, uint32_t(blocks.size()));
    Put32(s, 0);  // depth
    Put32(s, 0);  // mipmap count
    for (int i = 0; i < 11; ++i)
        Put32(s, 0);
    Put32(s, 32);  // pixel format size
    Put32(s, 0x4);  // four-cc
    s.append(fourcc, 4);
    for (int i = 0; i < 5; ++i)
        Put32(s, 0);
    Put32(s, 0x1000);  // texture
    for (int i = 0; i < 4; ++i)
        Put32(s, 0);
    return s + blocks;
}

// Texels as A << 24 | standard red (the GE's blue) | G << 8 | standard blue << 16, which is the
// decoder's layout.
std::vector<uint32_t> ReadWithImageMagick(const std::string &path) {
    int status = -1;
    const std::string rgba =
        test_support::RunShell("convert dds:" + test_support::ShellQuote(path) + " -depth 8 RGBA:-", &status);
    EXPECT_EQ(status, 0);
    std::vector<uint32_t> texels;
    if (rgba.size() != size_t(kWidth) * kHeight * 4) {
        ADD_FAILURE() << "ImageMagick gave " << rgba.size() << " bytes";
        return texels;
    }
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const auto *p = reinterpret_cast<const uint8_t *>(rgba.data() + i);
        texels.push_back(uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    return texels;
}

// GE colour parts: indices first, then colour 0 and colour 1. Mode edges first, then random.
std::vector<std::vector<uint8_t>> ColourParts() {
    std::mt19937 rng(29);
    const uint16_t pairs[][2] = {{0x001F, 0x001F}, {0x0000, 0xFFFF}, {0xFFFF, 0x0000}, {0x1234, 0x1235},
                                 {0x07E0, 0xF81F}, {0xF81F, 0x07E0}, {0x8410, 0x8410}, {0x0001, 0x0000}};
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < kBlockCount; ++i) {
        // 0xE4 is indices 0, 1, 2, 3 in a row, so every index appears in every block.
        const uint32_t idx = i < 8 ? 0xE4E4E4E4u ^ (uint32_t(rng()) & 0xFF000000u) : uint32_t(rng()) | 0xE4;
        const uint16_t c0 = i < 8 ? pairs[i][0] : uint16_t(rng()), c1 = i < 8 ? pairs[i][1] : uint16_t(rng());
        parts.push_back({uint8_t(idx), uint8_t(idx >> 8), uint8_t(idx >> 16), uint8_t(idx >> 24), uint8_t(c0),
                         uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8)});
    }
    return parts;
}

std::string StandardColour(const std::vector<uint8_t> &ge) {
    const uint8_t bytes[8] = {ge[4], ge[5], ge[6], ge[7], ge[0], ge[1], ge[2], ge[3]};
    return std::string(reinterpret_cast<const char *>(bytes), 8);
}

// Block-linear texel (x, y) of a texture of kBlocksWide blocks a row.
int TexelOf(int block, int i) {
    return ((block / kBlocksWide) * 4 + i / 4) * kWidth + (block % kBlocksWide) * 4 + i % 4;
}

int Channel(uint32_t t, int shift) { return int((t >> shift) & 0xFF); }

// The standard's 565 end points, widened by bit replication, in the decoder's channel order.
void EndPoints(uint16_t c, int out[3]) {
    const int lo = c & 0x1F, g = (c >> 5) & 0x3F, hi = c >> 11;
    out[0] = (hi << 3) | (hi >> 2);  // bits 0-7
    out[1] = (g << 2) | (g >> 4);    // bits 8-15
    out[2] = (lo << 3) | (lo >> 2);  // bits 16-23
}

int ThreeEighths(int a, int b) {
    const int d = b - a;
    return (d >> 1) - (d >> 3);
}

// Colour channels of one block's texels; alpha is checked by the callers.
void ExpectColours(const uint32_t ours[16], const std::vector<uint32_t> &im, int block,
                   const std::vector<uint8_t> &ge, bool threeColourMode) {
    int e0[3], e1[3];
    EndPoints(uint16_t(ge[4] | ge[5] << 8), e0);
    EndPoints(uint16_t(ge[6] | ge[7] << 8), e1);
    for (int i = 0; i < 16; ++i) {
        const int idx = (ge[i / 4] >> (2 * (i % 4))) & 3;
        const uint32_t ref = im[TexelOf(block, i)];
        for (int c = 0; c < 3; ++c) {
            const int mine = Channel(ours[i], 8 * c), theirs = Channel(ref, 8 * c);
            SCOPED_TRACE(::testing::Message() << "block " << block << " texel " << i << " channel " << c);
            if (idx < 2) {
                ASSERT_EQ(theirs, idx == 0 ? e0[c] : e1[c]);
                ASSERT_EQ(mine, theirs);
            } else if (!threeColourMode) {
                // The oracle takes thirds; the decoder 3/8 from the nearer end.
                const int third = idx == 2 ? (2 * e0[c] + e1[c]) : (e0[c] + 2 * e1[c]);
                ASSERT_NEAR(theirs * 3, third, 3);
                ASSERT_EQ(mine, idx == 2 ? e0[c] + ThreeEighths(e0[c], e1[c]) : e1[c] - ThreeEighths(e0[c], e1[c]));
            } else if (idx == 2) {
                ASSERT_EQ(theirs, (e0[c] + e1[c]) >> 1);
                ASSERT_EQ(mine, (e0[c] + e1[c] + 1) >> 1);
            } else {
                ASSERT_EQ(theirs, 0);
                ASSERT_EQ(mine, e1[c]);
            }
        }
    }
}

class DdsOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
            GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(dir.ok());
    }
    test_support::TempDir dir;
};

TEST_F(DdsOracleTest, Dxt1MatchesImageMagick) {
    const auto parts = ColourParts();
    std::string blocks;
    for (const auto &ge : parts)
        blocks += StandardColour(ge);
    const auto im = ReadWithImageMagick(dir.Write("dxt1.dds", DdsFile("DXT1", blocks)));
    ASSERT_FALSE(im.empty());
    for (int b = 0; b < kBlockCount; ++b) {
        const auto &ge = parts[b];
        uint32_t ours[16];
        ExpandDxt1Block(ours, ge.data(), 4, false);
        const bool threeColour = uint16_t(ge[4] | ge[5] << 8) <= uint16_t(ge[6] | ge[7] << 8);
        ExpectColours(ours, im, b, ge, threeColour);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(ours[i] >> 24, im[TexelOf(b, i)] >> 24) << "block " << b << " texel " << i;
    }
}

TEST_F(DdsOracleTest, Dxt3MatchesImageMagick) {
    const auto parts = ColourParts();
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> geBlocks;
    std::string blocks;
    for (const auto &ge : parts) {
        std::vector<uint8_t> alpha(8);
        for (auto &a : alpha)
            a = uint8_t(rng());
        // The GE puts the explicit alpha rows after the colour part, the standard before it.
        blocks.append(reinterpret_cast<const char *>(alpha.data()), 8);
        blocks += StandardColour(ge);
        std::vector<uint8_t> block = ge;
        block.insert(block.end(), alpha.begin(), alpha.end());
        geBlocks.push_back(block);
    }
    const auto im = ReadWithImageMagick(dir.Write("dxt3.dds", DdsFile("DXT3", blocks)));
    ASSERT_FALSE(im.empty());
    for (int b = 0; b < kBlockCount; ++b) {
        uint32_t ours[16];
        ExpandDxt3Block(ours, geBlocks[b].data(), 4);
        // Colour parts of DXT3 and DXT5 always have four colours.
        ExpectColours(ours, im, b, parts[b], false);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(ours[i] >> 24, im[TexelOf(b, i)] >> 24) << "block " << b << " texel " << i;
    }
}

TEST_F(DdsOracleTest, Dxt5MatchesImageMagick) {
    const auto parts = ColourParts();
    std::mt19937 rng(5);
    const uint8_t alphaPairs[][2] = {{255, 0}, {0, 255}, {7, 7}, {200, 13}, {13, 200}, {7, 0}, {0, 5}, {70, 0}};
    std::vector<std::vector<uint8_t>> geBlocks;
    std::string blocks;
    for (int b = 0; b < kBlockCount; ++b) {
        uint8_t bits[6];
        for (auto &x : bits)
            x = uint8_t(rng());
        const uint8_t a0 = b < 8 ? alphaPairs[b][0] : uint8_t(rng());
        const uint8_t a1 = b < 8 ? alphaPairs[b][1] : uint8_t(rng());
        // GE: colour part, 48 index bits, alpha 0, alpha 1. Standard: alphas, index bits, colour.
        blocks.push_back(char(a0));
        blocks.push_back(char(a1));
        blocks.append(reinterpret_cast<const char *>(bits), 6);
        blocks += StandardColour(parts[b]);
        std::vector<uint8_t> block = parts[b];
        block.insert(block.end(), bits, bits + 6);
        block.push_back(a0);
        block.push_back(a1);
        geBlocks.push_back(block);
    }
    const auto im = ReadWithImageMagick(dir.Write("dxt5.dds", DdsFile("DXT5", blocks)));
    ASSERT_FALSE(im.empty());
    for (int b = 0; b < kBlockCount; ++b) {
        uint32_t ours[16];
        ExpandDxt5Block(ours, geBlocks[b].data(), 4);
        ExpectColours(ours, im, b, parts[b], false);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(ours[i] >> 24, im[TexelOf(b, i)] >> 24) << "block " << b << " texel " << i;
    }
}

}  // namespace
