#include "GPU/Common/TextureDecodeKernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <immintrin.h>

#include "GPU/Common/TextureDecoder.h"
#include "common/CPUDetect.h"

namespace {

template <typename Out>
void NibblesPlain(Out *dst, const uint8_t *src, int count, const Out *table) {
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
    NibblesPlain(dst + i, src + i / 2, count - i, table);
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
    NibblesPlain(dst + i, src + i / 2, count - i, table);
}

// The DXT code is written once over a vector type V: __m128i holds one block, and __m256i two
// blocks side by side, one in each 16-byte half (every operation used works within halves). The
// operations below exist for both; the kernels are flattened, so that everything is inlined and
// encoded for the kernel's instruction set.
using V1 = __m128i;
using V2 = __m256i;

// A 16-byte constant in every half.
SSSE3 inline V1 Splat(V1, V1 c) {
    return c;
}
AVX2 inline V2 Splat(V2, V1 c) {
    return _mm256_broadcastsi128_si256(c);
}
// Each half from its block: 4 or 8 bytes at offset into the low bytes, or the row shuffle that
// byte row of the block selects.
SSSE3 inline V1 Load4(V1, const uint8_t *block, int, int offset) {
    return _mm_cvtsi32_si128(int(Read32(block + offset)));
}
AVX2 inline V2 Load4(V2, const uint8_t *blocks, int stride, int offset) {
    return _mm256_setr_m128i(_mm_cvtsi32_si128(int(Read32(blocks + offset))),
                             _mm_cvtsi32_si128(int(Read32(blocks + stride + offset))));
}
SSSE3 inline V1 Load8(V1, const uint8_t *block, int, int offset) {
    return _mm_loadl_epi64(reinterpret_cast<const V1 *>(block + offset));
}
AVX2 inline V2 Load8(V2, const uint8_t *blocks, int stride, int offset) {
    return _mm256_setr_m128i(_mm_loadl_epi64(reinterpret_cast<const V1 *>(blocks + offset)),
                             _mm_loadl_epi64(reinterpret_cast<const V1 *>(blocks + stride + offset)));
}
SSSE3 inline V1 RowShuffle(V1, const uint8_t *block, int, int row) {
    return _mm_load_si128(reinterpret_cast<const V1 *>(kRowShuffles.mask[block[row]]));
}
AVX2 inline V2 RowShuffle(V2, const uint8_t *blocks, int stride, int row) {
    return _mm256_setr_m128i(_mm_load_si128(reinterpret_cast<const V1 *>(kRowShuffles.mask[blocks[row]])),
                             _mm_load_si128(reinterpret_cast<const V1 *>(kRowShuffles.mask[blocks[stride + row]])));
}
SSSE3 inline void StoreRow(uint32_t *out, V1 v) {
    _mm_storeu_si128(reinterpret_cast<V1 *>(out), v);
}
AVX2 inline void StoreRow(uint32_t *out, V2 v) {
    _mm256_storeu_si256(reinterpret_cast<V2 *>(out), v);
}

#define LANE_OP2(name, op128, op256)        \
    SSSE3 inline V1 name(V1 a, V1 b) {      \
        return op128(a, b);                 \
    }                                       \
    AVX2 inline V2 name(V2 a, V2 b) {       \
        return op256(a, b);                 \
    }
LANE_OP2(Or, _mm_or_si128, _mm256_or_si256)
LANE_OP2(And, _mm_and_si128, _mm256_and_si256)
LANE_OP2(AndNot, _mm_andnot_si128, _mm256_andnot_si256)
LANE_OP2(Xor, _mm_xor_si128, _mm256_xor_si256)
LANE_OP2(Add16, _mm_add_epi16, _mm256_add_epi16)
LANE_OP2(Sub16, _mm_sub_epi16, _mm256_sub_epi16)
LANE_OP2(Sub32, _mm_sub_epi32, _mm256_sub_epi32)
LANE_OP2(MulLo16, _mm_mullo_epi16, _mm256_mullo_epi16)
LANE_OP2(MulHiU16, _mm_mulhi_epu16, _mm256_mulhi_epu16)
LANE_OP2(Avg16, _mm_avg_epu16, _mm256_avg_epu16)
LANE_OP2(CmpGt16, _mm_cmpgt_epi16, _mm256_cmpgt_epi16)
LANE_OP2(CmpGt32, _mm_cmpgt_epi32, _mm256_cmpgt_epi32)
LANE_OP2(UnpackLo8, _mm_unpacklo_epi8, _mm256_unpacklo_epi8)
LANE_OP2(UnpackHi8, _mm_unpackhi_epi8, _mm256_unpackhi_epi8)
LANE_OP2(UnpackLo16, _mm_unpacklo_epi16, _mm256_unpacklo_epi16)
LANE_OP2(UnpackHi16, _mm_unpackhi_epi16, _mm256_unpackhi_epi16)
LANE_OP2(UnpackLo32, _mm_unpacklo_epi32, _mm256_unpacklo_epi32)
LANE_OP2(UnpackLo64, _mm_unpacklo_epi64, _mm256_unpacklo_epi64)
LANE_OP2(Shuffle8, _mm_shuffle_epi8, _mm256_shuffle_epi8)
LANE_OP2(PackS32, _mm_packs_epi32, _mm256_packs_epi32)
LANE_OP2(PackU16, _mm_packus_epi16, _mm256_packus_epi16)
#undef LANE_OP2
template <int n>
SSSE3 inline V1 Srai16(V1 a) {
    return _mm_srai_epi16(a, n);
}
template <int n>
AVX2 inline V2 Srai16(V2 a) {
    return _mm256_srai_epi16(a, n);
}
template <int n>
SSSE3 inline V1 Srli16(V1 a) {
    return _mm_srli_epi16(a, n);
}
template <int n>
AVX2 inline V2 Srli16(V2 a) {
    return _mm256_srli_epi16(a, n);
}
template <int n>
SSSE3 inline V1 Slli16(V1 a) {
    return _mm_slli_epi16(a, n);
}
template <int n>
AVX2 inline V2 Slli16(V2 a) {
    return _mm256_slli_epi16(a, n);
}
SSSE3 inline V1 SwapHalves64(V1 a) {
    return _mm_shuffle_epi32(a, 0x4E);
}
AVX2 inline V2 SwapHalves64(V2 a) {
    return _mm256_shuffle_epi32(a, 0x4E);
}
SSSE3 inline V1 Zero(V1) {
    return _mm_setzero_si128();
}
AVX2 inline V2 Zero(V2) {
    return _mm256_setzero_si256();
}
SSSE3 inline __m128 ToFloat(V1 a) {
    return _mm_cvtepi32_ps(a);
}
AVX2 inline __m256 ToFloat(V2 a) {
    return _mm256_cvtepi32_ps(a);
}
SSSE3 inline V1 TruncToInt(__m128 a) {
    return _mm_cvttps_epi32(a);
}
AVX2 inline V2 TruncToInt(__m256 a) {
    return _mm256_cvttps_epi32(a);
}
SSSE3 inline __m128 AsFloat(V1 a) {
    return _mm_castsi128_ps(a);
}
AVX2 inline __m256 AsFloat(V2 a) {
    return _mm256_castsi256_ps(a);
}
SSSE3 inline __m128 AddF(__m128 a, __m128 b) {
    return _mm_add_ps(a, b);
}
AVX2 inline __m256 AddF(__m256 a, __m256 b) {
    return _mm256_add_ps(a, b);
}
SSSE3 inline __m128 MulF(__m128 a, __m128 b) {
    return _mm_mul_ps(a, b);
}
AVX2 inline __m256 MulF(__m256 a, __m256 b) {
    return _mm256_mul_ps(a, b);
}

// The templates below pass and return vectors by value without a target of their own; being
// flattened into the kernels, they are never called, so the ABI of such calls does not matter.
// Off to the end of the file, where GCC instantiates them and would warn (one that is not
// flattened, StoreBlockRows, takes its vector by reference: GCC notes such a call even so).
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
V Select(V mask, V yes, V no) {
    return Or(And(mask, yes), AndNot(mask, no));
}
// Every mask is whole lanes of ones or zeros, so a byte blend serves: one step instead of three.
AVX2 inline V2 Select(V2 mask, V2 yes, V2 no) {
    return _mm256_blendv_epi8(no, yes, mask);
}

// A block's four colours, colour k in bytes 4k..4k+3 as B, G, R, A, built in 16-bit lanes
// B G R A of colour 0 then colour 1. DXT3 and DXT5 always take four colours and replace the
// alpha, which is left 0 for them.
template <bool kDxt1, class V>
V DxtColours(const uint8_t *blocks, int stride) {
    V x = Load4(V{}, blocks, stride, 4);
    x = UnpackLo16(x, x);
    x = UnpackLo32(x, x);  // colour 0 in lanes 0-3, colour 1 in lanes 4-7
    // Each field moved to the top of its lane, then down to the bottom: blue is bits 11-15,
    // green 5-10, red 0-4.
    const V up = MulLo16(x, Splat(V{}, _mm_setr_epi16(1, 32, 2048, 0, 1, 32, 2048, 0)));
    const V v = MulHiU16(up, Splat(V{}, _mm_setr_epi16(32, 64, 32, 0, 32, 64, 32, 0)));
    // Widened to 8 bits: x << 3 | x >> 2 for 5 bits, x << 2 | x >> 4 for 6.
    const V w = Or(MulLo16(v, Splat(V{}, _mm_setr_epi16(8, 4, 8, 0, 8, 4, 8, 0))),
                   MulHiU16(v, Splat(V{}, _mm_setr_epi16(16384, 4096, 16384, 0, 16384, 4096, 16384, 0))));
    const V swapped = SwapHalves64(w);
    const V d = Sub16(swapped, w);
    const V delta = Sub16(Srai16<1>(d), Srai16<3>(d));
    V c23 = UnpackLo64(Add16(w, delta), Sub16(swapped, delta));
    V c01 = w;
    if constexpr (kDxt1) {
        const V alpha = Splat(V{}, _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255));
        c01 = Or(c01, alpha);
        c23 = Or(c23, alpha);
        // Three colours: the average, then colour 1 with alpha 0.
        const V three = UnpackLo64(Or(Avg16(w, swapped), alpha), swapped);
        // Colour 0 above colour 1 as unsigned numbers: signed after flipping the top bits.
        const V top = Splat(V{}, _mm_set1_epi16(int16_t(0x8000)));
        const V greater = CmpGt16(Xor(x, top), Xor(SwapHalves64(x), top));
        const V four = UnpackLo64(greater, greater);
        c23 = Select(four, c23, three);
    }
    return PackU16(c01, c23);
}

// The GE's numbers of the three block formats.
constexpr int kDxt1 = 8, kDxt3 = 9, kDxt5 = 10;
constexpr int BlockBytes(int format) {
    return format == kDxt1 ? 8 : 16;
}

// The 16 alphas of a DXT3 block in texel order.
template <class V>
V Dxt3Alphas(const uint8_t *blocks) {
    const V low4 = Splat(V{}, _mm_set1_epi8(0x0F));
    const V bits = Load8(V{}, blocks, 16, 8);
    const V n = UnpackLo8(And(bits, low4), And(Srli16<4>(bits), low4));
    return Or(n, Slli16<4>(n));  // n * 17; no nibble crosses its byte
}

// The 16 alphas of a DXT5 block in texel order.
template <class V>
V Dxt5Alphas(const uint8_t *blocks) {
    const V bits = Load8(V{}, blocks, 16, 8);  // bytes 6 and 7: alpha 0 and alpha 1
    const V a0 = Shuffle8(bits, Splat(V{}, _mm_setr_epi8(6, -1, -1, -1, 6, -1, -1, -1, 6, -1, -1, -1, 6, -1, -1, -1)));
    const V a1 = Shuffle8(bits, Splat(V{}, _mm_setr_epi8(7, -1, -1, -1, 7, -1, -1, -1, 7, -1, -1, -1, 7, -1, -1, -1)));
    // The table in the single-precision steps of ExpandDxt5Block, entries 0-3 and 4-7, chosen by
    // masks: the mode follows the data, and a branch on it is mispredicted. Steps 0 and 1 give
    // alpha 0 and alpha 1 exactly. In the fifths mode entries 6 and 7 are 0 and 255.
    const V sevenths = CmpGt32(a0, a1);
    const V lowSteps = Select(sevenths, Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.0f, 1.0f, 1.0f / 7.0f, 2.0f / 7.0f))),
                              Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.0f, 1.0f, 0.2f, 0.4f))));
    const V highSteps =
        Select(sevenths, Splat(V{}, _mm_castps_si128(_mm_setr_ps(3.0f / 7.0f, 4.0f / 7.0f, 5.0f / 7.0f, 6.0f / 7.0f))),
               Splat(V{}, _mm_castps_si128(_mm_setr_ps(0.6f, 0.8f, 0.0f, 0.0f))));
    const auto base = ToFloat(a0), d = ToFloat(Sub32(a1, a0));
    const V low = TruncToInt(AddF(base, MulF(d, AsFloat(lowSteps))));
    const V high = TruncToInt(AddF(base, MulF(d, AsFloat(highSteps))));
    V table = PackS32(low, high);
    const V fifthsTail = AndNot(sevenths, Splat(V{}, _mm_setr_epi16(0, 0, 0, 0, 0, 0, -1, -1)));
    table = Select(fifthsTail, Splat(V{}, _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, 255)), table);
    table = PackU16(table, table);

    // Texel t's 3 index bits start at bit 3t: lane t takes the 16 bits from byte 3t / 8, and a
    // multiply puts bit 3t % 8 at bit 13, dropping the bits above.
    const V align = Splat(V{}, _mm_setr_epi16(8192, 1024, 128, 4096, 512, 64, 2048, 256));
    const V lowBits = MulLo16(Shuffle8(bits, Splat(V{}, _mm_setr_epi8(0, 1, 0, 1, 0, 1, 1, 2, 1, 2, 1, 2, 2, 3, 2, 3))), align);
    const V highBits = MulLo16(Shuffle8(bits, Splat(V{}, _mm_setr_epi8(3, 4, 3, 4, 3, 4, 4, 5, 4, 5, 4, 5, 5, 6, 5, 6))), align);
    const V index = PackU16(Srli16<13>(lowBits), Srli16<13>(highBits));
    return Shuffle8(table, index);
}

// The alphas of a block (V1) or of two blocks side by side (V2) in texel order; none for DXT1.
template <int kFormat, class V>
V BlockAlphas(const uint8_t *blocks) {
    if constexpr (kFormat == kDxt3)
        return Dxt3Alphas<V>(blocks);
    else if constexpr (kFormat == kDxt5)
        return Dxt5Alphas<V>(blocks);
    else
        return Zero(V{});
}

// Writes the four rows of a block (V1) or of two blocks side by side (V2), as ExpandDxt1Block
// (1-bit alpha honoured), ExpandDxt3Block and ExpandDxt5Block write them.
template <int kFormat, class V>
void StoreBlockRows(uint32_t *out, const uint8_t *blocks, int pitch, const V &alphas) {
    constexpr int stride = BlockBytes(kFormat);
    const V colours = DxtColours<kFormat == kDxt1, V>(blocks, stride);
    V rows[4];
    for (int r = 0; r < 4; ++r)
        rows[r] = Shuffle8(colours, RowShuffle(V{}, blocks, stride, r));
    if constexpr (kFormat != kDxt1) {
        // The alphas into the top bytes of the rows.
        const V zero = Zero(V{});
        const V lo = UnpackLo8(zero, alphas), hi = UnpackHi8(zero, alphas);
        rows[0] = Or(rows[0], UnpackLo16(zero, lo));
        rows[1] = Or(rows[1], UnpackHi16(zero, lo));
        rows[2] = Or(rows[2], UnpackLo16(zero, hi));
        rows[3] = Or(rows[3], UnpackHi16(zero, hi));
    }
    for (int r = 0; r < 4; ++r)
        StoreRow(out + r * pitch, rows[r]);
}

// Whole vectors of blocks, kBlocks to a vector, in chunks: the alphas of a chunk first, then
// its colours. Each block's alphas take a long chain of steps; so they overlap one another
// instead of waiting with the block's colours. Advances the arguments past what it wrote.
template <int kFormat, class V, int kBlocks>
void StoreBlocks(uint32_t *&out, const uint8_t *&blocks, int &count, int pitch) {
    constexpr int kChunk = 8, kBytes = kBlocks * BlockBytes(kFormat);
    while (count >= kBlocks) {
        const int n = std::min(kChunk, count / kBlocks);
        V alphas[kChunk];
        for (int j = 0; j < n; ++j)
            alphas[j] = BlockAlphas<kFormat, V>(blocks + j * kBytes);
        for (int j = 0; j < n; ++j)
            StoreBlockRows<kFormat, V>(out + 4 * kBlocks * j, blocks + j * kBytes, pitch, alphas[j]);
        out += 4 * kBlocks * n;
        blocks += kBytes * n;
        count -= kBlocks * n;
    }
}

template <int kFormat>
SSSE3 __attribute__((flatten)) void DxtRowSsse3(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    StoreBlocks<kFormat, V1, 1>(out, blocks, count, pitch);
}

// Two blocks at a time; a last odd block alone.
template <int kFormat>
AVX2 __attribute__((flatten)) void DxtRowAvx2(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    StoreBlocks<kFormat, V2, 2>(out, blocks, count, pitch);
    StoreBlocks<kFormat, V1, 1>(out, blocks, count, pitch);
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

// As LookUp4, each colour inserted straight from the table: the loads are the limit, and this
// takes fewer shuffles than joining separate loads.
AVX2 inline __m128i InsertLookUp4(const uint32_t *table, uint32_t four) {
    __m128i v = _mm_cvtsi32_si128(int(table[four & 0xFF]));
    v = _mm_insert_epi32(v, int(table[(four >> 8) & 0xFF]), 1);
    v = _mm_insert_epi32(v, int(table[(four >> 16) & 0xFF]), 2);
    return _mm_insert_epi32(v, int(table[four >> 24]), 3);
}

AVX2 void BytesTo32Avx2(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        for (int j = i; j < i + 32; j += 8) {
            uint64_t eight;
            memcpy(&eight, src + j, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), InsertLookUp4(table, uint32_t(eight)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j + 4), InsertLookUp4(table, uint32_t(eight >> 32)));
        }
    }
    BytesTo32Plain(dst + i, src + i, count - i, table);
}

}  // namespace

const TextureDecodeKernels &PlainTextureDecodeKernels() {
    static constexpr TextureDecodeKernels kPlain = {
        NibblesPlain<uint16_t>, NibblesPlain<uint32_t>, BytesTo32Plain, Dxt1RowPlain, Dxt3RowPlain, Dxt5RowPlain};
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
