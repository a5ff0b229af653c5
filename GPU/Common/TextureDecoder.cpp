/*
 * Expands compressed blocks to 32-bit texels, moves rows in and out of the 16x8-byte block layout,
 * works out buffer widths, classifies alpha and hashes bytes. The DXT3 and DXT5 expanders run
 * ExpandDxt1Block for colour first and then overwrite the alpha byte, so that order matters. The
 * 16-bit alpha scans share two helpers and differ in the field they test; the scans use SSE2 only
 * when pitch and width fill whole vectors. Nothing is kept between calls, and GetLevelBufferWidth
 * alone reads outside state, the GE registers.
 */
#include "GPU/Common/TextureDecoder.h"

#include <cstddef>
#include <cstring>

#include <emmintrin.h>

#include "GPU/GPUState.h"

namespace {

uint16_t Read16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

struct Rgb {
    int r, g, b;
};

// Widens each field to 8 bits by repeating its top bits below it, so 0 stays 0 and full scale
// becomes 255: a 5-bit 31 gives 248 | 7 = 255, a 6-bit 32 gives 128 | 2 = 130.
Rgb Widen565(uint16_t c) {
    int r = c & 0x1F, g = (c >> 5) & 0x3F, b = (c >> 11) & 0x1F;
    return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

// Channels are shifted in unmasked, so a value outside 0-255 would spill into its neighbour.
uint32_t Pack(int a, const Rgb &c) {
    return (uint32_t(a) << 24) | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b);
}

// About three eighths of the way from ch0 to ch1: 0 to 255 gives 127 - 31 = 96, so the two middle
// colours come out as 96 and 159. The result stays between the ends, which is why callers need no
// clamp.
int Delta(int ch0, int ch1) {
    int d = ch1 - ch0;
    return (d >> 1) - (d >> 3);
}

}  // namespace

void ExpandDxt1Block(uint32_t *out, const uint8_t *block, int pitch, bool ignoreOneBitAlpha) {
    uint32_t indices = Read32(block);
    uint16_t raw0 = Read16(block + 4), raw1 = Read16(block + 6);
    Rgb c0 = Widen565(raw0), c1 = Widen565(raw1);
    uint32_t colors[4];
    colors[0] = Pack(255, c0);
    colors[1] = Pack(255, c1);
    // The order of the raw 16-bit end colours selects the mode: first one greater gives two
    // in-between colours, otherwise a midpoint and a transparent entry. DXT3 and DXT5 force the
    // first mode because their alpha is stored apart.
    if (raw0 > raw1 || ignoreOneBitAlpha) {
        Rgb c2{c0.r + Delta(c0.r, c1.r), c0.g + Delta(c0.g, c1.g), c0.b + Delta(c0.b, c1.b)};
        Rgb c3{c1.r - Delta(c0.r, c1.r), c1.g - Delta(c0.g, c1.g), c1.b - Delta(c0.b, c1.b)};
        colors[2] = Pack(255, c2);
        colors[3] = Pack(255, c3);
    } else {
        Rgb c2{(c0.r + c1.r + 1) >> 1, (c0.g + c1.g + 1) >> 1, (c0.b + c1.b + 1) >> 1};
        colors[2] = Pack(255, c2);
        // Transparent texels keep the colour of c1 rather than turning black.
        colors[3] = Pack(0, c1);
    }
    for (int r = 0; r < 4; ++r) {
        // Byte r of the indices is row r, leftmost texel in the lowest two bits: 0xE4 picks
        // colours 0, 1, 2, 3.
        uint32_t rowBits = (indices >> (8 * r)) & 0xFF;
        for (int c = 0; c < 4; ++c)
            out[r * pitch + c] = colors[(rowBits >> (2 * c)) & 3];
    }
}

void ExpandDxt3Block(uint32_t *out, const uint8_t *block, int pitch) {
    ExpandDxt1Block(out, block, pitch, true);
    for (int r = 0; r < 4; ++r) {
        uint16_t row = Read16(block + 8 + 2 * r);
        for (int c = 0; c < 4; ++c) {
            uint32_t n = (row >> (4 * c)) & 0xF;
            uint32_t &t = out[r * pitch + c];
            // The nibble is doubled to fill the byte, 0xA to 0xAA, so that 0xF reaches full 255.
            t = (t & 0x00FFFFFF) | (((n << 4) | n) << 24);
        }
    }
}

void ExpandDxt5Block(uint32_t *out, const uint8_t *block, int pitch) {
    ExpandDxt1Block(out, block, pitch, true);
    // Sixteen 3-bit indices make 48 bits, in bytes 8-13; the two end alphas follow them.
    uint64_t bits = uint64_t(Read32(block + 8)) | (uint64_t(Read16(block + 12)) << 32);
    int a0 = block[14], a1 = block[15];
    uint8_t table[8];
    table[0] = uint8_t(a0);
    table[1] = uint8_t(a1);
    float d = float(a1 - a0);
    // With a0 greater, six steps are interpolated; otherwise, equal values included, four steps
    // plus fixed 0 and 255. The conversion truncates: a0 = 255 and a1 = 0 make entry 2 255 - 36.4,
    // stored as 218.
    if (a0 > a1) {
        static const float k7[6] = {1.0f / 7.0f, 2.0f / 7.0f, 3.0f / 7.0f, 4.0f / 7.0f, 5.0f / 7.0f, 6.0f / 7.0f};
        for (int k = 0; k < 6; ++k)
            table[2 + k] = uint8_t(int(float(a0) + d * k7[k]));
    } else {
        static const float k5[4] = {0.2f, 0.4f, 0.6f, 0.8f};
        for (int k = 0; k < 4; ++k)
            table[2 + k] = uint8_t(int(float(a0) + d * k5[k]));
        table[6] = 0;
        table[7] = 255;
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Row 1, column 2 starts at bit 12 + 6 and so uses bits 18-20.
            uint32_t idx = uint32_t(bits >> (12 * r + 3 * c)) & 7;
            uint32_t &t = out[r * pitch + c];
            t = (t & 0x00FFFFFF) | (uint32_t(table[idx]) << 24);
        }
    }
}

// Source blocks are read straight through while the destination jumps: with two blocks a row,
// source bytes 128-255 land in columns 16-31 of rows 0-7. The pitch must cover blocksPerRow * 16
// bytes or blocks would overwrite each other, and the destination needs room for whole groups of 8
// rows.
void UnswizzleFrom16x8Blocks(const uint8_t *src, uint8_t *dst, int blocksPerRow, int blockRows,
                             int dstPitchBytes) {
    for (int by = 0; by < blockRows; ++by) {
        uint8_t *rowBase = dst + ptrdiff_t(by) * 8 * dstPitchBytes;
        for (int bx = 0; bx < blocksPerRow; ++bx) {
            uint8_t *d = rowBase + bx * 16;
            for (int y = 0; y < 8; ++y) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + ptrdiff_t(y) * dstPitchBytes),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
                src += 16;
            }
        }
    }
}

// The inverse of UnswizzleFrom16x8Blocks: here the source jumps by its pitch and dst fills in
// order.
void SwizzleTo16x8Blocks(const uint8_t *src, uint8_t *dst, int blocksPerRow, int blockRows,
                         int srcPitchBytes) {
    for (int by = 0; by < blockRows; ++by) {
        const uint8_t *rowBase = src + ptrdiff_t(by) * 8 * srcPitchBytes;
        for (int bx = 0; bx < blocksPerRow; ++bx) {
            const uint8_t *s = rowBase + bx * 16;
            for (int y = 0; y < 8; ++y) {
                std::memcpy(dst, s + ptrdiff_t(y) * srcPitchBytes, 16);
                dst += 16;
            }
        }
    }
}

int TextureFormatBitsPerTexel(int format) {
    static const int bitsPerTexel[11] = {16, 16, 16, 32, 4, 8, 16, 32, 4, 8, 8};
    return format >= 0 && format <= 10 ? bitsPerTexel[format] : 0;
}

uint32_t GetLevelBufferWidth(int level, uint32_t texAddress, int format) {
    // Width mask of formats 0-10.
    static const uint32_t masks[11] = {0x7F8, 0x7F8, 0x7F8, 0x7FC, 0x7E0, 0x7F0,
                                       0x7F8, 0x7FC, 0x7FF, 0x7FF, 0x7FF};
    uint32_t reg = geRegisters.cmd[0xA8 + (level & 7)];
    // Formats outside the tables (11-15) take the register as it stands.
    if (texAddress < 0x08400000 || format < 0 || format > 10)
        return reg & 0x1FFF;
    // The mask drops low bits, so a 16-bit format turns 515 into 512.
    uint32_t width = reg & masks[format];
    // A masked width of 0 becomes 16 bytes' worth of texels: 32 for format 4, 4 for format 3. The
    // early return above can still give 0, so callers have to handle it.
    return width != 0 ? width : 128 / uint32_t(TextureFormatBitsPerTexel(format));
}

namespace {

// 1-bit alpha: AND of the alpha bits, answered at the end of the first row holding a zero.
AlphaClass ScanOneBit(const uint16_t *pixels, int pitch, int width, int height, uint16_t alphaBit) {
    // Both must be multiples of 8 for the vector loop; it then ends exactly at width and the
    // scalar loop has nothing left to do.
    const bool simd = (pitch % 8) == 0 && (width % 8) == 0;
    for (int y = 0; y < height; ++y) {
        const uint16_t *row = pixels + ptrdiff_t(y) * pitch;
        uint32_t bits = 0xFFFF;
        int x = 0;
        if (simd) {
            __m128i acc = _mm_set1_epi32(-1);
            for (; x < width; x += 8)
                acc = _mm_and_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)));
            // Folds eight lanes into one: the shuffles AND in the other 64 bits, then the other
            // 32, and the shift below joins the last two lanes. One texel with a clear bit clears
            // it in the result.
            acc = _mm_and_si128(acc, _mm_shuffle_epi32(acc, 0x4E));
            acc = _mm_and_si128(acc, _mm_shuffle_epi32(acc, 0xB1));
            const uint32_t folded = uint32_t(_mm_cvtsi128_si32(acc));
            bits &= folded & (folded >> 16);
        }
        for (; x < width; ++x)
            bits &= row[x];
        if ((bits & alphaBit) == 0)
            return AlphaClass::Cutout;
    }
    // Also the answer for an empty image, since bits starts as all ones.
    return AlphaClass::Opaque;
}

// 4-bit alpha at `shift` within each 16-bit texel.
AlphaClass ScanFourBit(const uint16_t *pixels, int pitch, int width, int height, int shift) {
    const bool simd = (pitch % 8) == 0 && (width % 8) == 0;
    const __m128i fieldMask = _mm_set1_epi16(int16_t(0xF << shift));
    const __m128i zero = _mm_setzero_si128();
    bool sawZero = false;
    for (int y = 0; y < height; ++y) {
        const uint16_t *row = pixels + ptrdiff_t(y) * pitch;
        int x = 0;
        if (simd) {
            __m128i partial = zero, zeros = zero;
            for (; x < width; x += 8) {
                __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), fieldMask);
                __m128i isZero = _mm_cmpeq_epi16(a, zero);
                __m128i isFull = _mm_cmpeq_epi16(a, fieldMask);
                zeros = _mm_or_si128(zeros, isZero);
                // Lanes neither zero nor full hold an in-between alpha; andnot with all ones
                // serves as NOT.
                partial = _mm_or_si128(partial, _mm_andnot_si128(_mm_or_si128(isZero, isFull), _mm_set1_epi16(-1)));
            }
            // An in-between value settles the answer at once, but a zero does not: a later row may
            // still turn Cutout into Partial.
            if (_mm_movemask_epi8(partial) != 0)
                return AlphaClass::Partial;
            sawZero |= _mm_movemask_epi8(zeros) != 0;
        }
        for (; x < width; ++x) {
            const uint32_t a = (uint32_t(row[x]) >> shift) & 0xF;
            if (a != 0 && a != 0xF)
                return AlphaClass::Partial;
            sawZero |= a == 0;
        }
    }
    return sawZero ? AlphaClass::Cutout : AlphaClass::Opaque;
}

}  // namespace

AlphaClass ScanAlphaRGBA5551(const uint16_t *pixels, int pitch, int width, int height) {
    return ScanOneBit(pixels, pitch, width, height, 0x0001);
}

AlphaClass ScanAlphaARGB1555(const uint16_t *pixels, int pitch, int width, int height) {
    return ScanOneBit(pixels, pitch, width, height, 0x8000);
}

AlphaClass ScanAlphaRGBA4444(const uint16_t *pixels, int pitch, int width, int height) {
    return ScanFourBit(pixels, pitch, width, height, 0);
}

AlphaClass ScanAlphaARGB4444(const uint16_t *pixels, int pitch, int width, int height) {
    return ScanFourBit(pixels, pitch, width, height, 12);
}

// Same scheme as ScanFourBit, on the top byte and with four texels a vector.
AlphaClass ScanAlpha8888(const uint32_t *pixels, int pitch, int width, int height) {
    const bool simd = (pitch % 4) == 0 && (width % 4) == 0;
    const __m128i fieldMask = _mm_set1_epi32(int32_t(0xFF000000u));
    const __m128i zero = _mm_setzero_si128();
    bool sawZero = false;
    for (int y = 0; y < height; ++y) {
        const uint32_t *row = pixels + ptrdiff_t(y) * pitch;
        int x = 0;
        if (simd) {
            __m128i partial = zero, zeros = zero;
            for (; x < width; x += 4) {
                __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), fieldMask);
                __m128i isZero = _mm_cmpeq_epi32(a, zero);
                __m128i isFull = _mm_cmpeq_epi32(a, fieldMask);
                zeros = _mm_or_si128(zeros, isZero);
                partial = _mm_or_si128(partial, _mm_andnot_si128(_mm_or_si128(isZero, isFull), _mm_set1_epi32(-1)));
            }
            if (_mm_movemask_epi8(partial) != 0)
                return AlphaClass::Partial;
            sawZero |= _mm_movemask_epi8(zeros) != 0;
        }
        for (; x < width; ++x) {
            uint32_t a = row[x] >> 24;
            if (a != 0 && a != 0xFF)
                return AlphaClass::Partial;
            sawZero |= a == 0;
        }
    }
    return sawZero ? AlphaClass::Cutout : AlphaClass::Opaque;
}

uint32_t FastTextureHash(const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The vector form uses aligned loads, which fault on other addresses, and takes 64 bytes a
    // round.
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0 && (bytes & 63) == 0) {
        __m128i acc = _mm_setzero_si128();
        __m128i cursor = _mm_set_epi16(0x0001, 0x0083, 0x4309, 0x4D9B, int16_t(0xB651), 0x4B73,
                                       int16_t(0x9BD9), int16_t(0xC00B));
        const __m128i step = _mm_set1_epi16(9301);
        for (size_t i = 0; i < bytes; i += 64) {
            const __m128i *v = reinterpret_cast<const __m128i *>(p + i);
            acc = _mm_add_epi16(acc, _mm_mullo_epi16(_mm_load_si128(v), cursor));
            acc = _mm_xor_si128(acc, _mm_load_si128(v + 1));
            acc = _mm_add_epi32(acc, _mm_load_si128(v + 2));
            acc = _mm_xor_si128(acc, _mm_mullo_epi16(_mm_load_si128(v + 3), cursor));
            // The multiplier moves on after each 64 bytes, so the hash depends on where a chunk
            // lies and not just on its content.
            cursor = _mm_add_epi16(cursor, step);
        }
        alignas(16) uint32_t s[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(s), _mm_add_epi32(cursor, acc));
        s[0] += s[2];
        s[1] += s[3];
        return s[0] + s[1];
    }
    uint32_t h = 0;
    // Bytes past the last whole eight do not count: 20 bytes hash the first 16, and fewer than 8
    // give 0.
    for (size_t i = 0; i + 8 <= bytes; i += 8)
        h = (h + Read32(p + i)) ^ Read32(p + i + 4);
    return h;
}
