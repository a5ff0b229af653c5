/*
 * Converts rows of pixels, either expanding 16-bit formats to 32-bit RGBA or reordering channels
 * at the same size. The Gl formats hold red in the top bits and the Psp formats in the lowest.
 * Where SSE2 is available and both pointers are 16-byte aligned, the Psp expansions and the swaps
 * handle whole blocks with vectors, and scalar code finishes from the same index with the same
 * results. Counts are in pixels, and zero or less does nothing. The swaps can work in place, but
 * the expansions cannot, as their output is twice as wide and would overwrite unread source
 * pixels.
 */
#include "common/ColorConv.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline uint32_t Widen5(uint32_t v) {
    // Repeating the top bits at the bottom reaches the full range: 31 gives 248 | 7 = 255, 16
    // gives 132 and 0 stays 0.
    return (v << 3) | (v >> 2);
}

inline uint32_t Widen6(uint32_t v) {
    // 63 gives 252 | 3 = 255, and 32 gives 130.
    return (v << 2) | (v >> 4);
}

inline uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // Nothing is masked here, so each channel must already be at most 255. Red ends up in the
    // lowest byte.
    return r | (g << 8) | (b << 16) | (a << 24);
}

inline uint32_t Psp5551(uint16_t v) {
    // For example, 0x801F has full red and the alpha bit set, and becomes 0xFF0000FF.
    return Rgba(Widen5(v & 0x1F), Widen5((v >> 5) & 0x1F), Widen5((v >> 10) & 0x1F),
                (v >> 15) ? 255 : 0);
}

inline uint32_t Psp4444(uint16_t v) {
    // Times 17 repeats the nibble: 0x8 becomes 0x88 and 0xF becomes 0xFF.
    return Rgba((v & 0xF) * 17, ((v >> 4) & 0xF) * 17, ((v >> 8) & 0xF) * 17, (v >> 12) * 17);
}

inline uint32_t Psp565(uint16_t v) {
    return Rgba(Widen5(v & 0x1F), Widen6((v >> 5) & 0x3F), Widen5(v >> 11), 255);
}

inline uint32_t SwapRb8888(uint32_t v) {
    // Green and alpha stay in place: 0x11223344 becomes 0x11443322.
    return (v & 0xFF00FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16);
}

// The 16-bit swaps also work on two pixels packed in one 32-bit word.
inline uint32_t SwapRb565(uint32_t v) {
    // The masks also remove bits that a shift carries from one packed pixel into the other.
    // Swapping twice restores the input.
    return ((v >> 11) & 0x001F001F) | (v & 0x07E007E0) | ((v << 11) & 0xF800F800);
}

inline uint32_t Reverse4444(uint32_t v) {
    // Reverses the four nibbles of each pixel, so 0x1234 becomes 0x4321.
    return ((v >> 12) & 0x000F000F) | ((v >> 4) & 0x00F000F0) | ((v << 4) & 0x0F000F00) |
           ((v << 12) & 0xF000F000);
}

inline uint32_t Layout5551(uint32_t v) {
    // Goes from the Psp order to the Gl order: red moves from bit 0 to 11, green from 5 to 6, blue
    // from 10 to 1 and alpha from 15 to 0. Thus 0x801F becomes 0xF801. Unlike the other swaps, it
    // is not its own inverse.
    return ((v << 11) & 0xF800F800) | ((v << 1) & 0x07C007C0) | ((v >> 9) & 0x003E003E) |
           ((v >> 15) & 0x00010001);
}

bool BothAligned(const void *dst, const void *src) {
    // A low address bit set in either pointer survives the OR. The test is needed because the
    // aligned SSE2 loads and stores used below fault on other addresses.
    return ((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 15) == 0;
}

// The tail of the 16-bit swaps: two pixels per word, then the odd last one.
template <uint32_t (*Convert)(uint32_t)>
void SwapPairs(uint16_t *dst, const uint16_t *src, int count) {
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        uint32_t pair;
        // memcpy allows a source that is only 2-byte aligned and avoids reading 16-bit pixels
        // through a 32-bit pointer.
        memcpy(&pair, src + i, 4);
        pair = Convert(pair);
        memcpy(dst + i, &pair, 4);
    }
    if (i < count) {
        // The upper half of the word is zero before and after the conversion, so the cast loses
        // nothing.
        dst[i] = static_cast<uint16_t>(Convert(src[i]));
    }
}

#if defined(__SSE2__)

inline __m128i Widen5x8(__m128i v) {
    // Lanes must hold no more than 31, so that the result stays in the low byte and leaves the
    // high byte free for another channel.
    return _mm_or_si128(_mm_slli_epi16(v, 3), _mm_srli_epi16(v, 2));
}

inline __m128i Widen6x8(__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(v, 2), _mm_srli_epi16(v, 4));
}

// Eight 16-bit lanes of R | G << 8 and of B | A << 8 to eight RGBA pixels.
inline void StoreRgba8(uint32_t *dst, __m128i rg, __m128i ba) {
    // Pairing each rg lane with its ba lane puts the bytes R, G, B, A in memory. The low half
    // holds pixels 0 to 3.
    _mm_store_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi16(rg, ba));
    _mm_store_si128(reinterpret_cast<__m128i *>(dst + 4), _mm_unpackhi_epi16(rg, ba));
}

inline __m128i Load8(const uint16_t *src) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(src));
}

#endif

}  // namespace

void ExpandGl5551ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    for (int i = 0; i < count; ++i) {
        uint16_t v = src[i];
        // The alpha bit is bit 0 here, so red needs only a shift, while green and blue need masks.
        dst[i] = Rgba(Widen5(v >> 11), Widen5((v >> 6) & 0x1F), Widen5((v >> 1) & 0x1F),
                      (v & 1) ? 255 : 0);
    }
}

void ExpandGl4444ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    for (int i = 0; i < count; ++i) {
        uint16_t v = src[i];
        dst[i] = Rgba((v >> 12) * 17, ((v >> 8) & 0xF) * 17, ((v >> 4) & 0xF) * 17, (v & 0xF) * 17);
    }
}

void ExpandGl565ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    for (int i = 0; i < count; ++i) {
        uint16_t v = src[i];
        dst[i] = Rgba(Widen5(v >> 11), Widen6((v >> 5) & 0x3F), Widen5(v & 0x1F), 255);
    }
}

void ExpandPsp5551ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i mask5 = _mm_set1_epi16(0x1F);
        const __m128i alphaMask = _mm_set1_epi16(static_cast<short>(0xFF00));
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            __m128i r = Widen5x8(_mm_and_si128(v, mask5));
            __m128i g = Widen5x8(_mm_and_si128(_mm_srli_epi16(v, 5), mask5));
            __m128i b = Widen5x8(_mm_and_si128(_mm_srli_epi16(v, 10), mask5));
            // The arithmetic shift copies the alpha bit across the lane, giving 0xFFFF or 0. The
            // mask then keeps the high byte, where StoreRgba8 expects alpha.
            __m128i a = _mm_and_si128(_mm_srai_epi16(v, 15), alphaMask);
            StoreRgba8(dst + i, _mm_or_si128(r, _mm_slli_epi16(g, 8)), _mm_or_si128(b, a));
        }
    }
#endif
    // Takes the last 0 to 7 pixels after the vector loop, or the whole row if that loop did not
    // run.
    for (; i < count; ++i) {
        dst[i] = Psp5551(src[i]);
    }
}

void ExpandPsp4444ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        // Nibbles 0 and 2 to the low byte of their lanes, 1 and 3 to the high byte; x17
        // is then x | x << 4 within each byte.
        const __m128i lowNibbles = _mm_set1_epi16(0x0F0F);
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            __m128i rb = _mm_and_si128(v, lowNibbles);                     // R, B in bytes 0, 1
            __m128i ga = _mm_and_si128(_mm_srli_epi16(v, 4), lowNibbles);  // G, A in bytes 0, 1
            // Each byte holds a value of at most 15, so the shift by 4 stays within its byte: 0x0A
            // becomes 0xAA.
            rb = _mm_or_si128(rb, _mm_slli_epi16(rb, 4));
            ga = _mm_or_si128(ga, _mm_slli_epi16(ga, 4));
            // Bytes R G B A in memory order: interleave the bytes of rb and ga.
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), _mm_unpacklo_epi8(rb, ga));
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i + 4), _mm_unpackhi_epi8(rb, ga));
        }
    }
#endif
    for (; i < count; ++i) {
        dst[i] = Psp4444(src[i]);
    }
}

void ExpandPsp565ToRgba8888(uint32_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i mask5 = _mm_set1_epi16(0x1F);
        const __m128i mask6 = _mm_set1_epi16(0x3F);
        const __m128i alpha = _mm_set1_epi16(static_cast<short>(0xFF00));
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            __m128i r = Widen5x8(_mm_and_si128(v, mask5));
            __m128i g = Widen6x8(_mm_and_si128(_mm_srli_epi16(v, 5), mask6));
            // The logical shift fills with zeros, so the top field needs no mask.
            __m128i b = Widen5x8(_mm_srli_epi16(v, 11));
            StoreRgba8(dst + i, _mm_or_si128(r, _mm_slli_epi16(g, 8)), _mm_or_si128(b, alpha));
        }
    }
#endif
    for (; i < count; ++i) {
        dst[i] = Psp565(src[i]);
    }
}

void SwapRedBlue8888(uint32_t *dst, const uint32_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
        const __m128i low = _mm_set1_epi32(0xFF);
        for (; i + 4 <= count; i += 4) {
            __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(src + i));
            __m128i out = _mm_or_si128(_mm_and_si128(v, keep),
                                       _mm_and_si128(_mm_srli_epi32(v, 16), low));
            out = _mm_or_si128(out, _mm_slli_epi32(_mm_and_si128(v, low), 16));
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), out);
        }
    }
#endif
    for (; i < count; ++i) {
        dst[i] = SwapRb8888(src[i]);
    }
}

void SwapRedBlue565(uint16_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i green = _mm_set1_epi16(0x07E0);
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            // Shifting a 16-bit lane by 11 either way pushes out all but one 5-bit field, so red
            // and blue change places without masks. Green is added from the original below.
            __m128i out = _mm_or_si128(_mm_srli_epi16(v, 11), _mm_slli_epi16(v, 11));
            out = _mm_or_si128(out, _mm_and_si128(v, green));
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), out);
        }
    }
#endif
    // When the vector loop is skipped, i is still 0 and this converts the whole row.
    SwapPairs<SwapRb565>(dst + i, src + i, count - i);
}

void Reverse4444Nibbles(uint16_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i nibble1 = _mm_set1_epi16(0x00F0);
        const __m128i nibble2 = _mm_set1_epi16(0x0F00);
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            // The outer nibbles need no masks, because a shift by 12 leaves just one of them. The
            // two inner ones are masked below.
            __m128i out = _mm_or_si128(_mm_srli_epi16(v, 12), _mm_slli_epi16(v, 12));
            out = _mm_or_si128(out, _mm_and_si128(_mm_srli_epi16(v, 4), nibble1));
            out = _mm_or_si128(out, _mm_and_si128(_mm_slli_epi16(v, 4), nibble2));
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), out);
        }
    }
#endif
    SwapPairs<Reverse4444>(dst + i, src + i, count - i);
}

void SwapLayout5551(uint16_t *dst, const uint16_t *src, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (BothAligned(dst, src)) {
        const __m128i green = _mm_set1_epi16(0x07C0);
        const __m128i blue = _mm_set1_epi16(0x003E);
        for (; i + 8 <= count; i += 8) {
            __m128i v = Load8(src + i);
            // These shifts isolate red and alpha by themselves; green and blue have neighbours on
            // both sides and need masks.
            __m128i out = _mm_or_si128(_mm_slli_epi16(v, 11), _mm_srli_epi16(v, 15));
            out = _mm_or_si128(out, _mm_and_si128(_mm_slli_epi16(v, 1), green));
            out = _mm_or_si128(out, _mm_and_si128(_mm_srli_epi16(v, 9), blue));
            _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), out);
        }
    }
#endif
    SwapPairs<Layout5551>(dst + i, src + i, count - i);
}
