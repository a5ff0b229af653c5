#pragma once

// Display lists for the backends' end-to-end tests: GE words and the vertex data and images they
// draw, assembled in guest memory (which must be set up). Every backend runs the same lists.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Core/MemMap.h"
#include "tests/support/GeBackendTestSupport.h"

namespace ge_list {

using ge_test::Word;

constexpr int kSize = 16;
constexpr uint32_t kList = 0x08000000 + 0x10000;
constexpr uint32_t kData = 0x08400000;  // vertex data and images of GeList

inline uint32_t F24(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits >> 8;
}

struct UvVertex {
    float u, v, x, y, z;
};
struct ColorVertex {
    uint32_t color;
    float x, y, z;
};

constexpr uint32_t kThroughColorType = 7 << 2 | 3 << 7 | 1u << 23;  // 8888 colour, float position
constexpr uint32_t kThroughUvType = 3 | 3 << 7 | 1u << 23;           // float UV and position
constexpr uint32_t kColorType = 7 << 2 | 3 << 7;                     // transformed
constexpr uint32_t kPositionType = 3 << 7;
constexpr uint8_t kPrimRectangles = 6;

// A display list and the vertex data it draws, assembled in guest memory. Targets are
// kSize x kSize 8888; the viewport maps x and y in [-1, 1] onto the whole target, +y up.
class GeList {
public:
    GeList &Add(uint8_t cmd, uint32_t data) {
        words.push_back(Word(cmd, data));
        return *this;
    }
    // Address of the next word.
    uint32_t Here() const { return kList + uint32_t(words.size()) * 4; }

    // Copies bytes into guest memory after the data placed so far; returns their address.
    uint32_t Data(const void *bytes, size_t size) {
        const uint32_t address = data_;
        std::memcpy(GetPointerRange(address, uint32_t(size)), bytes, size);
        data_ += (uint32_t(size) + 15) & ~15u;
        return address;
    }
    template <class T, size_t N>
    uint32_t Data(const T (&items)[N]) {
        return Data(items, sizeof(items));
    }

    GeList &Target(uint32_t fbAddress) {
        Add(0x9C, fbAddress).Add(0x9D, kSize).Add(0x9E, 0x40000).Add(0x9F, kSize).Add(0xD2, 3);
        Add(0x15, 0).Add(0x16, (kSize - 1) | (kSize - 1) << 10);
        Add(0xD4, 0).Add(0xD5, (kSize - 1) | (kSize - 1) << 10);
        Add(0x42, F24(kSize / 2)).Add(0x43, F24(-kSize / 2)).Add(0x44, F24(32767));
        Add(0x45, F24(kSize / 2)).Add(0x46, F24(kSize / 2)).Add(0x47, F24(32768));
        return Add(0x4C, 0).Add(0x4D, 0);
    }
    // No culling, lighting, depth test or blending; identity matrices loaded as runs.
    GeList &PlainState() {
        Add(0x1D, 0).Add(0x17, 0).Add(0xDE, 0).Add(0x21, 0).Add(0x50, 1).Add(0xE8, 0).Add(0xE9, 0);
        Matrix(0x3A, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
        Matrix(0x3C, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
        return Matrix(0x3E, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    }
    GeList &Matrix(uint8_t numberCmd, std::initializer_list<float> values) {
        Add(numberCmd, 0);
        for (float v : values)
            Add(uint8_t(numberCmd + 1), F24(v));
        return *this;
    }
    GeList &Vertices(uint32_t type, uint32_t address) {
        return Add(0x10, (address >> 8) & 0x0F0000).Add(0x12, type).Add(0x01, address & 0xFFFFFF);
    }
    GeList &Draw(uint8_t prim, uint32_t type, uint32_t address, int count) {
        return Vertices(type, address).Add(0x04, uint32_t(prim) << 16 | uint32_t(count));
    }
    GeList &Clear(uint32_t colour) {
        const ColorVertex corners[2] = {{colour, 0, 0, 0}, {colour, kSize, kSize, 0}};
        Add(0xD3, 1 | 0x100 | 0x200).Draw(kPrimRectangles, kThroughColorType, Data(corners), 2);
        return Add(0xD3, 0);
    }
    GeList &Rect(uint32_t colour, float x0, float y0, float x1, float y1) {
        const ColorVertex corners[2] = {{colour, x0, y0, 0}, {colour, x1, y1, 0}};
        return Add(0x1E, 0).Draw(kPrimRectangles, kThroughColorType, Data(corners), 2);
    }
    // A square texture (8888 unless told) sampled nearest and clamped, replacing the colour.
    GeList &Texture(uint32_t address, int log2Size, int bufferWidth, uint32_t format = 3) {
        Add(0xA0, address & 0xFFFFF0).Add(0xA8, ((address >> 8) & 0xF0000) | uint32_t(bufferWidth));
        Add(0xB8, uint32_t(log2Size) | uint32_t(log2Size) << 8).Add(0xC3, format).Add(0xC2, 0);
        Add(0xC6, 0).Add(0xC7, 0x101).Add(0xC9, 0x103).Add(0xC0, 0);
        return Add(0x48, F24(1)).Add(0x49, F24(1)).Add(0x4A, 0).Add(0x4B, 0);
    }
    // 256 8888 palette entries loaded from address; indices unshifted and unmasked.
    GeList &Palette(uint32_t address) {
        Add(0xB0, address & 0xFFFFF0).Add(0xB1, (address >> 8) & 0xF0000);
        return Add(0xC5, 0xFF00 | 3).Add(0xC4, 1024 / 32);
    }
    // Rectangles of the bound texture, each {u0, v0, x0, y0, z, u1, v1, x1, y1, z}, in one draw.
    GeList &TexturedRects(std::initializer_list<UvVertex> corners) {
        const std::vector<UvVertex> copy(corners);
        const uint32_t address = Data(copy.data(), copy.size() * sizeof(UvVertex));
        return Add(0x1E, 1).Draw(kPrimRectangles, kThroughUvType, address, int(copy.size()));
    }
    // Source and destination images of a block transfer, strides in pixels.
    GeList &Transfer(uint32_t src, int srcStride, int srcX, int srcY, uint32_t dst, int dstStride, int dstX,
                     int dstY, int width, int height, int bytesPerPixel) {
        Add(0xB2, src & 0xFFFFF0).Add(0xB3, ((src >> 8) & 0xFF0000) | uint32_t(srcStride));
        Add(0xB4, dst & 0xFFFFF0).Add(0xB5, ((dst >> 8) & 0xFF0000) | uint32_t(dstStride));
        Add(0xEB, uint32_t(srcX) | uint32_t(srcY) << 10).Add(0xEC, uint32_t(dstX) | uint32_t(dstY) << 10);
        Add(0xEE, uint32_t(width - 1) | uint32_t(height - 1) << 10);
        return Add(0xEA, bytesPerPixel == 4 ? 1 : 0);
    }

    std::vector<uint32_t> words;

private:
    uint32_t data_ = kData;
};

}  // namespace ge_list
