#include "GPU/Common/TextureDecodeKernels.h"

#include <atomic>
#include <cstring>

#include <immintrin.h>

#include "GPU/Common/TextureDecoder.h"
#include "common/CPUDetect.h"

namespace {

void NibblesTo16Plain(uint16_t *dst, const uint8_t *src, int count, const uint16_t *table) {
    const int pairs = count / 2;
    for (int i = 0; i < pairs; ++i) {
        const uint8_t b = src[i];
        dst[2 * i] = table[b & 0xF];
        dst[2 * i + 1] = table[b >> 4];
    }
    if (count & 1)
        dst[count - 1] = table[src[pairs] & 0xF];
}

void NibblesTo32Plain(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    const int pairs = count / 2;
    for (int i = 0; i < pairs; ++i) {
        const uint8_t b = src[i];
        dst[2 * i] = table[b & 0xF];
        dst[2 * i + 1] = table[b >> 4];
    }
    if (count & 1)
        dst[count - 1] = table[src[pairs] & 0xF];
}

void BytesTo32Plain(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    for (int i = 0; i < count; ++i)
        dst[i] = table[src[i]];
}

void Dxt1RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt1Block(out + 4 * i, blocks + 8 * i, pitch, false);
}

void Dxt3RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt3Block(out + 4 * i, blocks + 16 * i, pitch);
}

void Dxt5RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt5Block(out + 4 * i, blocks + 16 * i, pitch);
}

uint16_t Read16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Read32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The byte shuffle that lays out one row of a block from its four colours (colour k in bytes
// 4k..4k+3): texel c takes colour (row bits >> 2c) & 3.
struct RowShuffles {
    alignas(16) uint8_t mask[256][16];
};
constexpr RowShuffles MakeRowShuffles() {
    RowShuffles s{};
    for (int bits = 0; bits < 256; ++bits)
        for (int c = 0; c < 4; ++c)
            for (int b = 0; b < 4; ++b)
                s.mask[bits][4 * c + b] = uint8_t(((bits >> (2 * c)) & 3) * 4 + b);
    return s;
}
constexpr RowShuffles kRowShuffles = MakeRowShuffles();

#define SSSE3 __attribute__((target("ssse3")))
#define AVX2 __attribute__((target("avx2")))

// The table as four planes, byte k of every entry in plane k, for 16-way byte shuffles.
SSSE3 inline void SplitTable32(const uint32_t *table, __m128i planes[4]) {
    const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i t[4];
    for (int k = 0; k < 4; ++k)
        t[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 4 * k)), gather);
    const __m128i lo01 = _mm_unpacklo_epi32(t[0], t[1]), lo23 = _mm_unpacklo_epi32(t[2], t[3]);
    const __m128i hi01 = _mm_unpackhi_epi32(t[0], t[1]), hi23 = _mm_unpackhi_epi32(t[2], t[3]);
    planes[0] = _mm_unpacklo_epi64(lo01, lo23);
    planes[1] = _mm_unpackhi_epi64(lo01, lo23);
    planes[2] = _mm_unpacklo_epi64(hi01, hi23);
    planes[3] = _mm_unpackhi_epi64(hi01, hi23);
}

// 16 bytes of indices as two vectors of 16 nibbles in texel order.
SSSE3 inline void SplitNibbles(__m128i bytes, __m128i &first, __m128i &second) {
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(bytes, low4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
    first = _mm_unpacklo_epi8(lo, hi);
    second = _mm_unpackhi_epi8(lo, hi);
}

SSSE3 inline void Store16Texels32(uint32_t *dst, const __m128i planes[4], __m128i index) {
    const __m128i b0 = _mm_shuffle_epi8(planes[0], index), b1 = _mm_shuffle_epi8(planes[1], index);
    const __m128i b2 = _mm_shuffle_epi8(planes[2], index), b3 = _mm_shuffle_epi8(planes[3], index);
    const __m128i lo01 = _mm_unpacklo_epi8(b0, b1), lo23 = _mm_unpacklo_epi8(b2, b3);
    const __m128i hi01 = _mm_unpackhi_epi8(b0, b1), hi23 = _mm_unpackhi_epi8(b2, b3);
    auto *d = reinterpret_cast<__m128i *>(dst);
    _mm_storeu_si128(d, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(hi01, hi23));
}

SSSE3 void NibblesTo32Ssse3(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    __m128i planes[4];
    SplitTable32(table, planes);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i first, second;
        SplitNibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i / 2)), first, second);
        Store16Texels32(dst + i, planes, first);
        Store16Texels32(dst + i + 16, planes, second);
    }
    NibblesTo32Plain(dst + i, src + i / 2, count - i, table);
}

SSSE3 void NibblesTo16Ssse3(uint16_t *dst, const uint8_t *src, int count, const uint16_t *table) {
    const __m128i gather = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table)), gather);
    const __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 8)), gather);
    const __m128i low = _mm_unpacklo_epi64(t0, t1), high = _mm_unpackhi_epi64(t0, t1);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i index[2];
        SplitNibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i / 2)), index[0], index[1]);
        auto *d = reinterpret_cast<__m128i *>(dst + i);
        for (int k = 0; k < 2; ++k) {
            const __m128i l = _mm_shuffle_epi8(low, index[k]), h = _mm_shuffle_epi8(high, index[k]);
            _mm_storeu_si128(d + 2 * k, _mm_unpacklo_epi8(l, h));
            _mm_storeu_si128(d + 2 * k + 1, _mm_unpackhi_epi8(l, h));
        }
    }
    NibblesTo16Plain(dst + i, src + i / 2, count - i, table);
}

// A block's four colours, colour k in bytes 4k..4k+3 as B, G, R, A, built in 16-bit lanes
// B G R A of colour 0 then colour 1. DXT3 and DXT5 always take four colours and replace the
// alpha, which is left 0 for them.
template <bool kDxt1>
SSSE3 inline __m128i DxtColours(const uint8_t *block) {
    const uint16_t raw0 = Read16(block + 4), raw1 = Read16(block + 6);
    __m128i x = _mm_cvtsi32_si128(int(uint32_t(raw0) | uint32_t(raw1) << 16));
    x = _mm_unpacklo_epi16(x, x);
    x = _mm_unpacklo_epi32(x, x);
    // Each field moved to the top of its lane, then down to the bottom: blue is bits 11-15,
    // green 5-10, red 0-4.
    const __m128i up = _mm_mullo_epi16(x, _mm_setr_epi16(1, 32, 2048, 0, 1, 32, 2048, 0));
    const __m128i v = _mm_mulhi_epu16(up, _mm_setr_epi16(32, 64, 32, 0, 32, 64, 32, 0));
    // Widened to 8 bits: x << 3 | x >> 2 for 5 bits, x << 2 | x >> 4 for 6.
    const __m128i w = _mm_or_si128(_mm_mullo_epi16(v, _mm_setr_epi16(8, 4, 8, 0, 8, 4, 8, 0)),
                                   _mm_mulhi_epu16(v, _mm_setr_epi16(16384, 4096, 16384, 0, 16384, 4096, 16384, 0)));
    const __m128i swapped = _mm_shuffle_epi32(w, 0x4E);
    const __m128i d = _mm_sub_epi16(swapped, w);
    const __m128i delta = _mm_sub_epi16(_mm_srai_epi16(d, 1), _mm_srai_epi16(d, 3));
    __m128i c23 = _mm_unpacklo_epi64(_mm_add_epi16(w, delta), _mm_sub_epi16(swapped, delta));
    __m128i c01 = w;
    if (kDxt1) {
        const __m128i alpha = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
        c01 = _mm_or_si128(c01, alpha);
        c23 = _mm_or_si128(c23, alpha);
        // Three colours: the average, then colour 1 with alpha 0.
        const __m128i three = _mm_unpacklo_epi64(_mm_or_si128(_mm_avg_epu16(w, swapped), alpha), swapped);
        const __m128i four = _mm_set1_epi32(raw0 > raw1 ? -1 : 0);
        c23 = _mm_or_si128(_mm_and_si128(four, c23), _mm_andnot_si128(four, three));
    }
    return _mm_packus_epi16(c01, c23);
}

SSSE3 inline __m128i DxtRow(__m128i colours, uint32_t indices, int row) {
    const __m128i mask =
        _mm_load_si128(reinterpret_cast<const __m128i *>(kRowShuffles.mask[(indices >> (8 * row)) & 0xFF]));
    return _mm_shuffle_epi8(colours, mask);
}

// The GE's numbers of the three block formats.
constexpr int kDxt1 = 8, kDxt3 = 9, kDxt5 = 10;
constexpr int BlockBytes(int format) {
    return format == kDxt1 ? 8 : 16;
}

// The 16 alphas of a DXT3 block in texel order.
SSSE3 inline __m128i Dxt3Alphas(const uint8_t *block) {
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 8));
    const __m128i n = _mm_unpacklo_epi8(_mm_and_si128(bits, low4), _mm_and_si128(_mm_srli_epi16(bits, 4), low4));
    return _mm_or_si128(n, _mm_slli_epi16(n, 4));  // n * 17; no nibble crosses its byte
}

// The steps of a DXT5 alpha table for entries 2-5 and 6-7, in the single-precision factors of
// ExpandDxt5Block, and what of entries 0-7 is kept and set after them: in the fifths mode
// entries 6 and 7 are 0 and 255.
struct AlphaMode {
    float mid[4], last[4];
    int16_t keep[8], fill[8];
};
alignas(16) constexpr AlphaMode kAlphaModes[2] = {
    {{0.2f, 0.4f, 0.6f, 0.8f}, {0.0f, 0.0f, 0.0f, 0.0f}, {-1, -1, -1, -1, -1, -1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 255}},
    {{1.0f / 7.0f, 2.0f / 7.0f, 3.0f / 7.0f, 4.0f / 7.0f},
     {5.0f / 7.0f, 6.0f / 7.0f, 0.0f, 0.0f},
     {-1, -1, -1, -1, -1, -1, -1, -1},
     {0, 0, 0, 0, 0, 0, 0, 0}}};

// The 16 alphas of a DXT5 block in texel order.
SSSE3 inline __m128i Dxt5Alphas(const uint8_t *block) {
    const int a0 = block[14], a1 = block[15];
    // Picked by index: the mode follows the data, and a branch on it is mispredicted.
    const AlphaMode &mode = kAlphaModes[a0 > a1];
    const __m128 base = _mm_set1_ps(float(a0)), d = _mm_set1_ps(float(a1 - a0));
    const __m128i mid = _mm_cvttps_epi32(_mm_add_ps(base, _mm_mul_ps(d, _mm_load_ps(mode.mid))));
    const __m128i last = _mm_cvttps_epi32(_mm_add_ps(base, _mm_mul_ps(d, _mm_load_ps(mode.last))));
    __m128i table = _mm_slli_si128(_mm_packs_epi32(mid, last), 4);
    table = _mm_or_si128(table, _mm_cvtsi32_si128(a0 | a1 << 16));
    table = _mm_or_si128(_mm_and_si128(table, _mm_load_si128(reinterpret_cast<const __m128i *>(mode.keep))),
                         _mm_load_si128(reinterpret_cast<const __m128i *>(mode.fill)));
    table = _mm_packus_epi16(table, table);

    // Texel t's 3 index bits start at bit 3t: lane t takes the 16 bits from byte 3t / 8, and a
    // multiply puts bit 3t % 8 at bit 7.
    const __m128i wordsLow = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 1, 2, 1, 2, 1, 2, 2, 3, 2, 3);
    const __m128i wordsHigh = _mm_setr_epi8(3, 4, 3, 4, 3, 4, 4, 5, 4, 5, 4, 5, 5, 6, 5, 6);
    const __m128i align = _mm_setr_epi16(128, 16, 2, 64, 8, 1, 32, 4);
    const __m128i seven = _mm_set1_epi16(7);
    const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 8));
    const __m128i low = _mm_mullo_epi16(_mm_shuffle_epi8(bits, wordsLow), align);
    const __m128i high = _mm_mullo_epi16(_mm_shuffle_epi8(bits, wordsHigh), align);
    const __m128i index = _mm_packus_epi16(_mm_and_si128(_mm_srli_epi16(low, 7), seven),
                                           _mm_and_si128(_mm_srli_epi16(high, 7), seven));
    return _mm_shuffle_epi8(table, index);
}

// A block's four output rows, as ExpandDxt1Block (1-bit alpha honoured), ExpandDxt3Block and
// ExpandDxt5Block write them. Always inlined, so that the AVX2 kernels get it in their encoding.
template <int kFormat>
SSSE3 inline __attribute__((always_inline)) void BlockRows(const uint8_t *block, __m128i rows[4]) {
    const __m128i colours = DxtColours<kFormat == kDxt1>(block);
    const uint32_t indices = Read32(block);
    for (int r = 0; r < 4; ++r)
        rows[r] = DxtRow(colours, indices, r);
    if constexpr (kFormat != kDxt1) {
        // The alphas into the top bytes of the rows.
        const __m128i alphas = kFormat == kDxt3 ? Dxt3Alphas(block) : Dxt5Alphas(block);
        const __m128i zero = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(zero, alphas), hi = _mm_unpackhi_epi8(zero, alphas);
        rows[0] = _mm_or_si128(rows[0], _mm_unpacklo_epi16(zero, lo));
        rows[1] = _mm_or_si128(rows[1], _mm_unpackhi_epi16(zero, lo));
        rows[2] = _mm_or_si128(rows[2], _mm_unpacklo_epi16(zero, hi));
        rows[3] = _mm_or_si128(rows[3], _mm_unpackhi_epi16(zero, hi));
    }
}

template <int kFormat>
SSSE3 void DxtRowSsse3(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i, out += 4, blocks += BlockBytes(kFormat)) {
        __m128i rows[4];
        BlockRows<kFormat>(blocks, rows);
        for (int r = 0; r < 4; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + r * pitch), rows[r]);
    }
}

// Two blocks at a time: a row of both is one store, and the work on the two overlaps.
template <int kFormat>
AVX2 void DxtRowAvx2(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    int i = 0;
    for (; i + 2 <= count; i += 2, out += 8, blocks += 2 * BlockBytes(kFormat)) {
        __m128i left[4], right[4];
        BlockRows<kFormat>(blocks, left);
        BlockRows<kFormat>(blocks + BlockBytes(kFormat), right);
        for (int r = 0; r < 4; ++r)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + r * pitch),
                                _mm256_inserti128_si256(_mm256_castsi128_si256(left[r]), right[r], 1));
    }
    if (i < count)
        DxtRowSsse3<kFormat>(out, blocks, count - i, pitch);
}

// The colours of four indices as one vector. The indices come from a register, so that stores
// to dst cannot make them be read again, and the loads do not wait on one another.
SSSE3 inline __m128i LookUp4(const uint32_t *table, uint32_t four) {
    const __m128i c0 = _mm_cvtsi32_si128(int(table[four & 0xFF]));
    const __m128i c1 = _mm_cvtsi32_si128(int(table[(four >> 8) & 0xFF]));
    const __m128i c2 = _mm_cvtsi32_si128(int(table[(four >> 16) & 0xFF]));
    const __m128i c3 = _mm_cvtsi32_si128(int(table[four >> 24]));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(c0, c1), _mm_unpacklo_epi32(c2, c3));
}

SSSE3 void BytesTo32Ssse3(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), LookUp4(table, Read32(src + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 4), LookUp4(table, Read32(src + i + 4)));
    }
    BytesTo32Plain(dst + i, src + i, count - i, table);
}

// As BytesTo32Ssse3, with eight colours a store.
AVX2 void BytesTo32Avx2(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i eight = _mm256_inserti128_si256(_mm256_castsi128_si256(LookUp4(table, Read32(src + i))),
                                                      LookUp4(table, Read32(src + i + 4)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), eight);
    }
    BytesTo32Plain(dst + i, src + i, count - i, table);
}

}  // namespace

const TextureDecodeKernels &PlainTextureDecodeKernels() {
    static constexpr TextureDecodeKernels kPlain = {NibblesTo16Plain, NibblesTo32Plain, BytesTo32Plain,
                                                    Dxt1RowPlain,     Dxt3RowPlain,     Dxt5RowPlain};
    return kPlain;
}

const TextureDecodeKernels *Ssse3TextureDecodeKernels() {
    static constexpr TextureDecodeKernels kSsse3 = {
        NibblesTo16Ssse3, NibblesTo32Ssse3, BytesTo32Ssse3, DxtRowSsse3<kDxt1>, DxtRowSsse3<kDxt3>, DxtRowSsse3<kDxt5>};
    return g_ProcessorInfo.bSSSE3 ? &kSsse3 : nullptr;
}

const TextureDecodeKernels *Avx2TextureDecodeKernels() {
    static constexpr TextureDecodeKernels kAvx2 = {
        NibblesTo16Ssse3, NibblesTo32Ssse3, BytesTo32Avx2, DxtRowAvx2<kDxt1>, DxtRowAvx2<kDxt3>, DxtRowAvx2<kDxt5>};
    return g_ProcessorInfo.bSSSE3 && g_ProcessorInfo.bAVX2 ? &kAvx2 : nullptr;
}

namespace {

const TextureDecodeKernels *WidestKernels() {
    if (const TextureDecodeKernels *k = Avx2TextureDecodeKernels())
        return k;
    if (const TextureDecodeKernels *k = Ssse3TextureDecodeKernels())
        return k;
    return &PlainTextureDecodeKernels();
}

std::atomic<const TextureDecodeKernels *> g_inUse{nullptr};

}  // namespace

const TextureDecodeKernels &TextureDecodeKernelsInUse() {
    const TextureDecodeKernels *k = g_inUse.load(std::memory_order_relaxed);
    if (k == nullptr) {
        k = WidestKernels();
        g_inUse.store(k, std::memory_order_relaxed);
    }
    return *k;
}

void UseTextureDecodeKernels(const TextureDecodeKernels &kernels) {
    g_inUse.store(&kernels, std::memory_order_relaxed);
}
