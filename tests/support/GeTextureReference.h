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

}  // namespace ge_texture_test
