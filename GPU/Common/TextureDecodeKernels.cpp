/*
 * Turns rows of palette indices and of DXT blocks into texels through interchangeable sets of
 * kernels: plain C++, SSSE3 and AVX2. The palette kernels of the vector sets work on whole groups
 * of texels and leave the remainder to the plain functions, while their DXT kernels finish a row
 * themselves, down to a single block. Vector functions are compiled for their instruction set one
 * by one, so they may run only after the CPU check in the accessors near the end.
 * TextureDecodeKernelsInUse chooses the widest supported set on first use and keeps it in an
 * atomic pointer, which UseTextureDecodeKernels can replace at any time.
 */
#include "GPU/Common/TextureDecodeKernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <immintrin.h>

#include "GPU/Common/TextureDecoder.h"
#include "common/CPUDetect.h"

namespace {

// The low nibble of a byte is the earlier texel: byte 0x21 gives table[1], then table[2]. The
// vector kernels pass their remainder here, and it must start at an even texel because src is
// addressed in whole bytes.
template <typename Out>
void NibblesPlain(Out *dst, const uint8_t *src, int count, const Out *table) {
    const int pairs = count / 2;
    for (int i = 0; i < pairs; ++i) {
        const uint8_t b = src[i];
        dst[2 * i] = table[b & 0xF];
        dst[2 * i + 1] = table[b >> 4];
    }
    // With count 5, the loop writes texels 0 to 3 from two bytes, and texel 4 comes from the low
    // nibble of src[2]; that byte's high nibble is ignored.
    if (count & 1)
        dst[count - 1] = table[src[pairs] & 0xF];
}

// The index is not masked, so the table must reach as far as the largest byte in src, up to 256
// entries.
void BytesTo32Plain(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    for (int i = 0; i < count; ++i)
        dst[i] = table[src[i]];
}

// Here and in the other DXT rows count is in blocks, not texels. Each block is 4 texels wide, so
// block i starts at out + 4 * i, and its lower rows follow at multiples of pitch.
void Dxt1RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt1Block(out + 4 * i, blocks + 8 * i, pitch, false);
}

// DXT3 and DXT5 blocks take 16 bytes: the four row index bytes, the two colours, then 8 bytes of
// alpha data.
void Dxt3RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt3Block(out + 4 * i, blocks + 16 * i, pitch);
}

void Dxt5RowPlain(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    for (int i = 0; i < count; ++i)
        ExpandDxt5Block(out + 4 * i, blocks + 16 * i, pitch);
}

// memcpy allows any alignment of p. On x86 the first byte lands in the low 8 bits, and the palette
// lookups rely on that for texel order.
uint32_t Read32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The byte shuffle that lays out one row of a block from its four colours (colour k in bytes
// 4k..4k+3): texel c takes colour (row bits >> 2c) & 3.
struct RowShuffles {
    // The alignment is required: RowShuffle reads the masks with aligned loads. Each mask is 16
    // bytes, so aligning the first aligns them all.
    alignas(16) uint8_t mask[256][16];
};
// Row byte 0x1B holds the 2-bit indices 3, 2, 1, 0 from texel 0 on, so its mask is 12-15, 8-11,
// 4-7, 0-3. Row byte 0xE4 gives the identity 0-15.
constexpr RowShuffles MakeRowShuffles() {
    RowShuffles s{};
    for (int bits = 0; bits < 256; ++bits)
        for (int c = 0; c < 4; ++c)
            for (int b = 0; b < 4; ++b)
                s.mask[bits][4 * c + b] = uint8_t(((bits >> (2 * c)) & 3) * 4 + b);
    return s;
}
// Computed at compile time, so the kernels read a finished constant table of 4096 bytes.
constexpr RowShuffles kRowShuffles = MakeRowShuffles();

// These let single functions use an instruction set that the rest of the file is not compiled for.
// Calling one on a CPU without that set is an illegal instruction.
#define SSSE3 __attribute__((target("ssse3")))
#define AVX2 __attribute__((target("avx2")))

// The table as four planes, byte k of every entry in plane k, for 16-way byte shuffles.
SSSE3 inline void SplitTable32(const uint32_t *table, __m128i planes[4]) {
    // Within four entries, this groups the four bytes 0, then the four bytes 1, and so on. All 16
    // entries are loaded, so the whole table must be readable even when the texture uses fewer
    // colours.
    const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i t[4];
    for (int k = 0; k < 4; ++k)
        t[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 4 * k)), gather);
    // A transpose in two steps: lo01 holds byte 0 of entries 0-7, then byte 1 of entries 0-7, and
    // lo23 the same for entries 8-15. Joining their low halves gives plane 0, their high halves
    // plane 1.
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
    // There is no shift for 8-bit lanes, so the 16-bit one drags bits in from the neighbouring
    // byte and the mask removes them. The mask also keeps the top bit of each index clear; a byte
    // shuffle would return 0 for an index with it set.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
    first = _mm_unpacklo_epi8(lo, hi);
    second = _mm_unpackhi_epi8(lo, hi);
}

// Each plane lookup yields one byte of all 16 texels. Interleaving bytes and then 16-bit pairs
// puts the four bytes of each texel back together in texel order, 64 bytes in all.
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
    // One step takes 16 source bytes. As i stays a multiple of 32, i / 2 is exact: with count 40,
    // one step runs and the last 8 texels are read from src + 16.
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
    // The same idea with two planes: the low bytes of all 16 entries in one register, the high
    // bytes in the other.
    const __m128i low = _mm_unpacklo_epi64(t0, t1), high = _mm_unpackhi_epi64(t0, t1);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i index[2];
        SplitNibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i / 2)), index[0], index[1]);
        auto *d = reinterpret_cast<__m128i *>(dst + i);
        for (int k = 0; k < 2; ++k) {
            const __m128i l = _mm_shuffle_epi8(low, index[k]), h = _mm_shuffle_epi8(high, index[k]);
            // The low byte goes first in each pair, as a uint16_t lies in memory on x86.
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
    // The unnamed first argument, here and in the helpers below, only selects the overload. The
    // block templates pass V{} because a return type alone cannot select one.
    return c;
}
AVX2 inline V2 Splat(V2, V1 c) {
    return _mm256_broadcastsi128_si256(c);
}
// Each half from its block: 4 or 8 bytes at offset into the low bytes, or the row shuffle that
// byte row of the block selects.
SSSE3 inline V1 Load4(V1, const uint8_t *block, int, int offset) {
    // The V1 forms ignore stride, as they read a single block. The bytes above those loaded become
    // 0.
    return _mm_cvtsi32_si128(int(Read32(block + offset)));
}
AVX2 inline V2 Load4(V2, const uint8_t *blocks, int stride, int offset) {
    // The first block goes to the low half and the one stride bytes later to the high half, so a
    // row store puts them on screen order, left then right.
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
    // The second mask needs no offset of 16: the 256-bit byte shuffle indexes within its own half,
    // where that block's colours are.
    return _mm256_setr_m128i(_mm_load_si128(reinterpret_cast<const V1 *>(kRowShuffles.mask[blocks[row]])),
                             _mm_load_si128(reinterpret_cast<const V1 *>(kRowShuffles.mask[blocks[stride + row]])));
}
SSSE3 inline void StoreRow(uint32_t *out, V1 v) {
    _mm_storeu_si128(reinterpret_cast<V1 *>(out), v);
}
AVX2 inline void StoreRow(uint32_t *out, V2 v) {
    _mm256_storeu_si256(reinterpret_cast<V2 *>(out), v);
}

// Defines one name for both widths. The 256-bit unpacks, shuffles and packs do not cross the
// middle, which keeps the two blocks apart; an operation that crosses it would mix them.
#define LANE_OP2(name, op128, op256)        \
    SSSE3 inline V1 name(V1 a, V1 b) {      \
        return op128(a, b);                 \
    }                                       \
    AVX2 inline V2 name(V2 a, V2 b) {       \
        return op256(a, b);                 \
    }
// AndNot inverts its first operand, so the mask goes first. The packs saturate instead of
// wrapping: PackU16 makes 300 into 255 and -3 into 0. Avg16 rounds up, so 3 and 4 average to 4.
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
#define LANE_SHIFT(name, op128, op256) \
    template <int n>                   \
    SSSE3 inline V1 name(V1 a) {       \
        return op128(a, n);            \
    }                                  \
    template <int n>                   \
    AVX2 inline V2 name(V2 a) {        \
        return op256(a, n);            \
    }
LANE_SHIFT(Srai16, _mm_srai_epi16, _mm256_srai_epi16)
LANE_SHIFT(Srli16, _mm_srli_epi16, _mm256_srli_epi16)
LANE_SHIFT(Slli16, _mm_slli_epi16, _mm256_slli_epi16)
#undef LANE_SHIFT
SSSE3 inline V1 SwapHalves64(V1 a) {
    // 0x4E picks 32-bit lanes 2, 3, 0, 1, which lines colour 0 up with colour 1 in DxtColours.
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
    // The fraction is dropped, not rounded: alphas 255 and 0 at step 1/7 give 218.57, stored as
    // 218. A rounding conversion would change the decoded alphas.
    return _mm_cvttps_epi32(a);
}
AVX2 inline V2 TruncToInt(__m256 a) {
    return _mm256_cvttps_epi32(a);
}
SSSE3 inline __m128 AsFloat(V1 a) {
    // Reinterprets the bits without converting. The alpha steps travel through Splat and Select as
    // integer vectors and become floats again here.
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

// Works bit by bit, so each mask lane must be all ones or all zeros, as the comparisons produce.
template <class V>
V Select(V mask, V yes, V no) {
    return Or(And(mask, yes), AndNot(mask, no));
}

// Every mask is whole lanes of ones or zeros, so a byte blend serves: one step instead of three.
AVX2 inline V2 Select(V2 mask, V2 yes, V2 no) {
    // The blend takes its second operand where the mask is set, hence no before yes. For V2 this
    // overload wins over the template because a non-template function is preferred on an equal
    // match.
    return _mm256_blendv_epi8(no, yes, mask);
}

// The GE's numbers of the three block formats.
constexpr int kDxt1 = 8, kDxt3 = 9, kDxt5 = 10;
// Also the stride between neighbouring blocks. Any format other than kDxt1 counts as 16 bytes.
constexpr int BlockBytes(int format) {
    return format == kDxt1 ? 8 : 16;
}

// The block code once for each instruction set. A vector passed by value needs its instruction
// set in both caller and callee (clang refuses 256-bit ones otherwise, GCC notes an ABI change).
#define PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TARGET_BEGIN(set) PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define TARGET_END() PRAGMA(clang attribute pop)
#else
#define TARGET_BEGIN(set) PRAGMA(GCC push_options) PRAGMA(GCC target(set))
#define TARGET_END() PRAGMA(GCC pop_options)
#endif
namespace ssse3 {
// The namespaces keep the two inclusions apart: the same templates are defined twice, and the
// one-block V1 form is instantiated in both.
TARGET_BEGIN("ssse3")
#include "GPU/Common/TextureDecodeDxtBlocks.h"
TARGET_END()
}  // namespace ssse3

namespace avx2 {
TARGET_BEGIN("avx2")
#include "GPU/Common/TextureDecodeDxtBlocks.h"
TARGET_END()
}  // namespace avx2
#undef TARGET_END
#undef TARGET_BEGIN
#undef PRAGMA

template <int kFormat>
SSSE3 __attribute__((flatten)) void DxtRowSsse3(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    // With one block to a vector, StoreBlocks runs until count is 0, so nothing is left over. It
    // advances the local copies of the arguments, not the caller's.
    ssse3::StoreBlocks<kFormat, V1, 1>(out, blocks, count, pitch);
}

// Two blocks at a time; a last odd block alone.
template <int kFormat>
AVX2 __attribute__((flatten)) void DxtRowAvx2(uint32_t *out, const uint8_t *blocks, int count, int pitch) {
    // The order matters, since the first call moves the arguments on for the second. With 5 blocks
    // it writes 4, advances out by 16 texels and leaves count at 1 for the one-block form.
    avx2::StoreBlocks<kFormat, V2, 2>(out, blocks, count, pitch);
    avx2::StoreBlocks<kFormat, V1, 1>(out, blocks, count, pitch);
}

// The colours of four indices as one vector. The indices come from a register, so that stores
// to dst cannot make them be read again, and the loads do not wait on one another.
SSSE3 inline __m128i LookUp4(const uint32_t *table, uint32_t four) {
    const __m128i c0 = _mm_cvtsi32_si128(int(table[four & 0xFF]));
    const __m128i c1 = _mm_cvtsi32_si128(int(table[(four >> 8) & 0xFF]));
    const __m128i c2 = _mm_cvtsi32_si128(int(table[(four >> 16) & 0xFF]));
    const __m128i c3 = _mm_cvtsi32_si128(int(table[four >> 24]));
    // Texel order follows the bytes from the lowest up: 0x04030201 gives table[1], table[2],
    // table[3], table[4].
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(c0, c1), _mm_unpacklo_epi32(c2, c3));
}

SSSE3 void BytesTo32Ssse3(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    int i = 0;
    // With count 20, two steps cover 16 texels and the plain loop does the last 4.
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
    // This insert belongs to SSE4.1, which the avx2 target includes and the ssse3 target does not,
    // so the SSSE3 kernel cannot share this function.
    v = _mm_insert_epi32(v, int(table[(four >> 8) & 0xFF]), 1);
    v = _mm_insert_epi32(v, int(table[(four >> 16) & 0xFF]), 2);
    return _mm_insert_epi32(v, int(table[four >> 24]), 3);
}

AVX2 void BytesTo32Avx2(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table) {
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        for (int j = i; j < i + 32; j += 8) {
            uint64_t eight;
            // One 8-byte load serves two lookups; its low half holds the earlier four texels.
            memcpy(&eight, src + j, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), InsertLookUp4(table, uint32_t(eight)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j + 4), InsertLookUp4(table, uint32_t(eight >> 32)));
        }
    }
    // Up to 31 texels can remain here, and a row shorter than 32 is done entirely by the plain
    // loop.
    BytesTo32Plain(dst + i, src + i, count - i, table);
}

}  // namespace

const TextureDecodeKernels &PlainTextureDecodeKernels() {
    // The kernels are matched to the struct's fields by position, so all three tables must keep
    // the same order. Static storage keeps the returned reference valid for the whole run.
    static constexpr TextureDecodeKernels kPlain = {
        NibblesPlain<uint16_t>, NibblesPlain<uint32_t>, BytesTo32Plain, Dxt1RowPlain, Dxt3RowPlain, Dxt5RowPlain};
    return kPlain;
}

// Returns null when the CPU lacks the set, so a caller must test the result before using it.
const TextureDecodeKernels *Ssse3TextureDecodeKernels() {
    static constexpr TextureDecodeKernels kSsse3 = {
        NibblesTo16Ssse3, NibblesTo32Ssse3, BytesTo32Ssse3, DxtRowSsse3<kDxt1>, DxtRowSsse3<kDxt3>, DxtRowSsse3<kDxt5>};
    return g_ProcessorInfo.bSSSE3 ? &kSsse3 : nullptr;
}

const TextureDecodeKernels *Avx2TextureDecodeKernels() {
    static constexpr TextureDecodeKernels kAvx2 = {
        NibblesTo16Ssse3, NibblesTo32Ssse3, BytesTo32Avx2, DxtRowAvx2<kDxt1>, DxtRowAvx2<kDxt3>, DxtRowAvx2<kDxt5>};
    // Both flags are needed because this set borrows the SSSE3 nibble kernels.
    return g_ProcessorInfo.bSSSE3 && g_ProcessorInfo.bAVX2 ? &kAvx2 : nullptr;
}

namespace {

// Tries the widest set first. The plain set has no CPU requirement, so the result is never null.
const TextureDecodeKernels *WidestKernels() {
    if (const TextureDecodeKernels *k = Avx2TextureDecodeKernels())
        return k;
    if (const TextureDecodeKernels *k = Ssse3TextureDecodeKernels())
        return k;
    return &PlainTextureDecodeKernels();
}

// Null means that no set has been chosen yet.
std::atomic<const TextureDecodeKernels *> g_inUse{nullptr};

}  // namespace

const TextureDecodeKernels &TextureDecodeKernelsInUse() {
    const TextureDecodeKernels *k = g_inUse.load(std::memory_order_relaxed);
    // Threads that arrive here together compute the same pointer, so it does not matter whose
    // store comes last. Relaxed order is enough because the tables are compile-time constants,
    // with no earlier writes to publish.
    if (k == nullptr) {
        k = WidestKernels();
        g_inUse.store(k, std::memory_order_relaxed);
    }
    return *k;
}

// Keeps the address, not a copy, so kernels must outlive its use; the tables from the accessors
// do. A caller still holding a reference from TextureDecodeKernelsInUse continues with the earlier
// set.
void UseTextureDecodeKernels(const TextureDecodeKernels &kernels) {
    g_inUse.store(&kernels, std::memory_order_relaxed);
}
