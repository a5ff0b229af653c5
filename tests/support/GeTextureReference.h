#pragma once

// The GE's texel layouts decoded independently of the texture caches, for tests that compare
// what a cache uploaded: colour formats and palette lookups, the swizzled block layout, and
// DXT blocks rewritten in the standard order inside a DDS file for ImageMagick to decode.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/GPUStateUtils.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

namespace ge_texture_test {

// A 4- to 6-bit channel to 8 bits by repeating its top bits.
inline uint8_t Widen(uint32_t value, int bits) {
    value &= (1u << bits) - 1;
    return uint8_t((value << (8 - bits)) | (value >> (2 * bits - 8)));
}

// RGBA bytes of a texel in a GE colour format 0-3 (565, 5551, 4444, 8888).
inline uint32_t Colour(int format, uint32_t v) {
    uint8_t r, g, b, a;
    switch (format) {
    case 0: r = Widen(v, 5); g = Widen(v >> 5, 6); b = Widen(v >> 11, 5); a = 255; break;
    case 1: r = Widen(v, 5); g = Widen(v >> 5, 5); b = Widen(v >> 10, 5); a = (v & 0x8000) ? 255 : 0; break;
    case 2: r = Widen(v, 4); g = Widen(v >> 4, 4); b = Widen(v >> 8, 4); a = Widen(v >> 12, 4); break;
    default: r = uint8_t(v); g = uint8_t(v >> 8); b = uint8_t(v >> 16); a = uint8_t(v >> 24); break;
    }
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

inline uint32_t ReadGuest(uint32_t address, int bytes) {
    uint32_t v = 0;
    memcpy(&v, GuestMemoryBase + address, size_t(bytes));
    return v;
}

// The GE decode of texel (x, y) of a linear texture: colour formats and palette indices (the
// palette at clutAddress, looked up with shift 0, mask 0xFF and no offset).
inline uint32_t ReferenceTexel(int format, int clutFormat, uint32_t clutAddress, uint32_t address, int bufw, int x,
                               int y) {
    static const int bits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
    const uint64_t bit = (uint64_t(y) * bufw + x) * bits[format];
    uint32_t v = ReadGuest(address + uint32_t(bit / 8), bits[format] >= 8 ? bits[format] / 8 : 1);
    if (format == 4)
        v = (v >> (bit % 8)) & 0xF;
    if (format < 4)
        return Colour(format, v);
    const int entryBytes = clutFormat == 3 ? 4 : 2;
    return Colour(clutFormat, ReadGuest(clutAddress + (v & 0xFF) * uint32_t(entryBytes), entryBytes));
}

// The GE's swizzled layout: 16-byte x 8-row blocks, block row by block row.
inline std::vector<uint8_t> Swizzle(const uint8_t *linear, int rowBytes, int rows) {
    std::vector<uint8_t> out(size_t(rowBytes) * size_t(rows));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < rowBytes; ++x)
            out[size_t(((y / 8) * (rowBytes / 16) + x / 16) * 128 + (y % 8) * 16 + x % 16)] = linear[y * rowBytes + x];
    return out;
}

inline void Fill(uint32_t address, uint32_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < bytes; ++i)
        GuestMemoryBase[address + i] = uint8_t(rng());
}

// The texture registers of one level (and for level 0 the format and mode).
inline void SetTexture(uint32_t address, int widthLog2, int heightLog2, int format, uint32_t bufw, int maxLevel = 0,
                       int level = 0, bool swizzled = false) {
    using gpu_test::SetReg;
    SetReg(0xA0 + level, address & 0xFFFFF0);
    SetReg(0xA8 + level, ((address >> 8) & 0xF0000) | bufw);
    SetReg(0xB8 + level, uint32_t(widthLog2) | uint32_t(heightLog2) << 8);
    if (level == 0) {
        SetReg(0xC3, uint32_t(format));
        SetReg(0xC2, uint32_t(maxLevel) << 16 | (swizzled ? 1 : 0));
    }
}

// GE DXT blocks: colour part (indices, colour 0, colour 1), then for DXT3 four 16-bit alpha
// rows and for DXT5 six bytes of 3-bit alpha indices and the two alpha end points.
inline std::string StandardBlock(int format, const uint8_t *ge) {
    std::string colour;
    colour.append(reinterpret_cast<const char *>(ge + 4), 4);
    colour.append(reinterpret_cast<const char *>(ge), 4);
    if (format == 8)
        return colour;
    std::string alpha;
    if (format == 9) {
        alpha.append(reinterpret_cast<const char *>(ge + 8), 8);
    } else {
        alpha.push_back(char(ge[14]));
        alpha.push_back(char(ge[15]));
        alpha.append(reinterpret_cast<const char *>(ge + 8), 6);
    }
    return alpha + colour;
}

inline void Put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}

inline std::string DdsFile(const char *fourcc, int width, int height, const std::string &blocks) {
    std::string s = "DDS ";
    Put32(s, 124);
    Put32(s, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);
    Put32(s, uint32_t(height));
    Put32(s, uint32_t(width));
    Put32(s, uint32_t(blocks.size()));
    Put32(s, 0);
    Put32(s, 0);
    for (int i = 0; i < 11; ++i)
        Put32(s, 0);
    Put32(s, 32);
    Put32(s, 0x4);
    s.append(fourcc, 4);
    for (int i = 0; i < 5; ++i)
        Put32(s, 0);
    Put32(s, 0x1000);
    for (int i = 0; i < 4; ++i)
        Put32(s, 0);
    return s + blocks;
}

// Random GE DXT blocks at address for a bufw x height texture whose colour indices are 0 and 1
// only with colour 0 above colour 1, where every decoder agrees exactly (the interpolated
// colours follow different rounding rules by design); returns the standard blocks of the
// leftmost width texels, for a DDS file.
inline std::string FillDxtBlocks(uint32_t address, int format, int width, int height, int bufw, uint32_t seed) {
    const int blockBytes = format == 8 ? 8 : 16;
    const int blocksPerRow = bufw / 4;
    std::mt19937 rng(seed);
    std::string standard;
    for (int by = 0; by < height / 4; ++by) {
        for (int bx = 0; bx < blocksPerRow; ++bx) {
            uint8_t *ge = GuestMemoryBase + address + (by * blocksPerRow + bx) * blockBytes;
            for (int i = 0; i < blockBytes; ++i)
                ge[i] = uint8_t(rng());
            for (int i = 0; i < 4; ++i)
                ge[i] &= 0x55;
            uint16_t c0 = uint16_t(ge[4] | ge[5] << 8), c1 = uint16_t(ge[6] | ge[7] << 8);
            if (c0 == c1)
                c1 ^= 1;
            if (c0 < c1)
                std::swap(c0, c1);
            ge[4] = uint8_t(c0), ge[5] = uint8_t(c0 >> 8), ge[6] = uint8_t(c1), ge[7] = uint8_t(c1 >> 8);
            if (bx < width / 4)
                standard += StandardBlock(format, ge);
        }
    }
    return standard;
}

// The width x height texels of standard blocks as ImageMagick's DDS reader decodes them, as RGBA
// bytes row by row; empty when it cannot.
inline std::vector<uint32_t> DecodeDdsWithImageMagick(test_support::TempDir &dir, const char *fourcc, int width,
                                                      int height, const std::string &standard) {
    int status = -1;
    const std::string rgba = test_support::RunShell(
        "convert dds:" + test_support::ShellQuote(dir.Write("t.dds", DdsFile(fourcc, width, height, standard))) +
            " -depth 8 RGBA:-",
        &status);
    if (status != 0 || rgba.size() != size_t(width) * size_t(height) * 4)
        return {};
    std::vector<uint32_t> texels(size_t(width) * size_t(height));
    memcpy(texels.data(), rgba.data(), rgba.size());
    return texels;
}

// DXT levels 1 or 2 texels wide, which every cache decodes and uploads whole blocks (4 texels)
// wide; features are the GL and D3D9 upload paths to take.
struct NarrowDxtCase {
    int format;
    const char *fourcc;
    int widthLog2, heightLog2;
    uint32_t features;
};
inline constexpr NarrowDxtCase kNarrowDxtCases[] = {{8, "DXT1", 0, 2, 0},
                                                    {9, "DXT3", 1, 3, 0},
                                                    {10, "DXT5", 0, 3, GpuFeature::UnpackRowLength},
                                                    {8, "DXT1", 1, 2, GpuFeature::UnpackRowLength}};

// Fills the case's blocks at address, sets the level-0 registers and returns ImageMagick's
// decode of the whole blocks, 4 x height texels; empty when it cannot.
inline std::vector<uint32_t> SetNarrowDxtLevel(test_support::TempDir &dir, const NarrowDxtCase &c, uint32_t address) {
    const int h = 1 << c.heightLog2;
    const std::string standard = FillDxtBlocks(address, c.format, 4, h, 4, uint32_t(c.format * 10 + c.widthLog2));
    SetTexture(address, c.widthLog2, c.heightLog2, c.format, 4);
    return DecodeDdsWithImageMagick(dir, c.fourcc, 4, h, standard);
}

// A DXT5 chain of 2x8, 1x4 and 1x2 levels from address: a cache makes it a 4x8 texture whose
// levels are 4, 2 and 1 texels wide (halving keeps the host chain complete), each holding the
// leftmost texels of its blocks. Sets the registers; returns each level's expected texels, or
// fewer levels when ImageMagick cannot decode.
inline constexpr int kNarrowDxtChainHeights[3] = {8, 4, 2};
inline std::vector<std::vector<uint32_t>> SetNarrowDxtChain(test_support::TempDir &dir, uint32_t address) {
    std::vector<std::vector<uint32_t>> levels;
    for (int level = 0; level < 3; ++level) {
        const uint32_t at = address + uint32_t(level) * 0x100;
        const int blockRows = (kNarrowDxtChainHeights[level] + 3) / 4;
        const std::string standard = FillDxtBlocks(at, 10, 4, blockRows * 4, 4, uint32_t(70 + level));
        const std::vector<uint32_t> blocks = DecodeDdsWithImageMagick(dir, "DXT5", 4, blockRows * 4, standard);
        if (blocks.size() != size_t(16 * blockRows))
            return levels;
        SetTexture(at, level == 0 ? 1 : 0, 3 - level, 10, 4, 2, level);
        std::vector<uint32_t> want;
        for (int y = 0; y < kNarrowDxtChainHeights[level]; ++y)
            for (int x = 0; x < (4 >> level); ++x)
                want.push_back(blocks[size_t(y * 4 + x)]);
        levels.push_back(std::move(want));
    }
    return levels;
}

}  // namespace ge_texture_test
