// SSE2 forms of the inverse DCT and the line converters. They compute the very sums of the plain
// code in 32-bit lanes: every constant fits 16 bits, so pairs of inputs go through one pmaddwd,
// and wrapping in the intermediate sums does no harm as long as each final sum fits 32 bits.
#include "framework/image/jpeg_simd.h"

#if JPEG_HAVE_SSE2
#include <emmintrin.h>
#endif

#if JPEG_HAVE_SSE2

namespace {

inline __m128i Pair(int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                               (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
}

// In place: rows become columns.
inline void Transpose(__m128i *v) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The eight outputs of one 8-point pass for four lanes, before rounding. p04, p26, p13 and p57
// interleave the inputs (x0, x4), (x2, x6), (x1, x3) and (x5, x7). The odd outputs are the sums
// of the factorisation multiplied out, e.g. o3 = 11363 x1 + 9633 x3 + 6437 x5 + 2260 x7.
inline void PassHalf(__m128i p04, __m128i p26, __m128i p13, __m128i p57, __m128i *out) {
    const __m128i t0 = _mm_madd_epi16(p04, Pair(8192, 8192));
    const __m128i t1 = _mm_madd_epi16(p04, Pair(8192, -8192));
    const __m128i t3 = _mm_madd_epi16(p26, Pair(10703, 4433));
    const __m128i t2 = _mm_madd_epi16(p26, Pair(4433, -10704));
    const __m128i t10 = _mm_add_epi32(t0, t3), t13 = _mm_sub_epi32(t0, t3);
    const __m128i t11 = _mm_add_epi32(t1, t2), t12 = _mm_sub_epi32(t1, t2);
    const __m128i o3 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(11363, 9633)),
                                     _mm_madd_epi16(p57, Pair(6437, 2260)));
    const __m128i o2 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(9633, -2259)),
                                     _mm_madd_epi16(p57, Pair(-11362, -6436)));
    const __m128i o1 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(6437, -11362)),
                                     _mm_madd_epi16(p57, Pair(2261, 9633)));
    const __m128i o0 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(2260, -6436)),
                                     _mm_madd_epi16(p57, Pair(9633, -11363)));
    out[0] = _mm_add_epi32(t10, o3);
    out[7] = _mm_sub_epi32(t10, o3);
    out[1] = _mm_add_epi32(t11, o2);
    out[6] = _mm_sub_epi32(t11, o2);
    out[2] = _mm_add_epi32(t12, o1);
    out[5] = _mm_sub_epi32(t12, o1);
    out[3] = _mm_add_epi32(t13, o0);
    out[4] = _mm_sub_epi32(t13, o0);
}

// 32-bit lanes that must fit 16 bits for the next pmaddwd: `spill` gathers value + 32768, whose
// upper half stays 0 while every value fits.
inline void Gather(__m128i *spill, __m128i value) {
    *spill = _mm_or_si128(*spill, _mm_add_epi32(value, _mm_set1_epi32(32768)));
}

inline bool AllFit(__m128i spill) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi32(spill, 16), _mm_setzero_si128())) == 0xFFFF;
}

// The column pass's sums (lo and hi: lanes 0-3 and 4-7 of output row i) rounded, clamped and
// stored as eight rows of eight samples. Its sums stay below 61214 x 32768 + 33685504.
inline void StoreColumnPass(const __m128i *lo, const __m128i *hi, uint8_t *samples) {
    const __m128i round2 = _mm_set1_epi32(33685504);
    for (int i = 0; i < 8; i += 2) {
        const __m128i r0 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[i], round2), 18),
                                           _mm_srai_epi32(_mm_add_epi32(hi[i], round2), 18));
        const __m128i r1 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[i + 1], round2), 18),
                                           _mm_srai_epi32(_mm_add_epi32(hi[i + 1], round2), 18));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i * 8), _mm_packus_epi16(r0, r1));
    }
}

// One pass over eight lanes: lo[i] and hi[i] hold output i of lanes 0-3 and 4-7.
inline void Pass(const __m128i *x, __m128i *lo, __m128i *hi) {
    PassHalf(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]),
             _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo);
    PassHalf(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]),
             _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), hi);
}

}  // namespace

bool TransformBlockSse2(const int16_t *coefficients, uint8_t *samples) {
    // Row pass: lanes are the rows, so the block goes in transposed. Its sums always fit 32 bits
    // (at most 61214 x 32768 + 1024).
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + i * 8));
    Transpose(v);
    __m128i lo[8], hi[8];
    Pass(v, lo, hi);
    // The column pass takes 16-bit inputs; a work value beyond them (only in blocks far outside
    // what an encoder makes) is left to the 64-bit plain code.
    const __m128i round1 = _mm_set1_epi32(1024);
    __m128i spill = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        const __m128i a = _mm_srai_epi32(_mm_add_epi32(lo[i], round1), 11);
        const __m128i b = _mm_srai_epi32(_mm_add_epi32(hi[i], round1), 11);
        Gather(&spill, a);
        Gather(&spill, b);
        v[i] = _mm_packs_epi32(a, b);  // output column i, lanes are the rows
    }
    if (!AllFit(spill))
        return false;
    // Column pass: lanes are the columns.
    Transpose(v);
    Pass(v, lo, hi);
    StoreColumnPass(lo, hi, samples);
    return true;
}

namespace {

// One line of eight inputs through MP (mp[0..3]) and MQ (mq[0..3]) for four lanes, each product
// sum rounded as (s + 512) >> 10; a lone 1024 entry passes its input.
inline void ExpandHalf(__m128i x0, __m128i x2, __m128i x4, __m128i x6, __m128i p13, __m128i p57,
                       __m128i *mp, __m128i *mq) {
    const __m128i r = _mm_set1_epi32(512);
    auto sum = [&](int16_t c1, int16_t c3, int16_t c5, int16_t c7) {
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p13, Pair(c1, c3)),
                                                          _mm_madd_epi16(p57, Pair(c5, c7))), r), 10);
    };
    mp[0] = x0;
    mp[1] = sum(426, 810, -360, 284);
    mp[2] = x4;
    mp[3] = sum(23, -99, 502, 887);
    mq[0] = sum(928, -325, 218, -184);
    mq[1] = x2;
    mq[2] = sum(-75, 526, 787, -383);
    mq[3] = x6;
}

// MP and MQ over the inputs x[0..7] (16-bit, eight lanes), as 32-bit lanes: lo and hi hold
// lanes 0-3 and 4-7 of mp[0..3] and then mq[0..3].
inline void Expand(const __m128i *x, __m128i *lo, __m128i *hi) {
    const __m128i zero = _mm_setzero_si128();
    auto widenLo = [&](__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(zero, v), 16); };
    auto widenHi = [&](__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(zero, v), 16); };
    ExpandHalf(widenLo(x[0]), widenLo(x[2]), widenLo(x[4]), widenLo(x[6]),
               _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo, lo + 4);
    ExpandHalf(widenHi(x[0]), widenHi(x[2]), widenHi(x[4]), widenHi(x[6]),
               _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), hi, hi + 4);
}

// The low 16 bits of each 32-bit lane, as the plain code's stores to 16 bits keep them.
inline __m128i Wrap16(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// One 8-point pass over four lanes whose inputs 4 to 7 are zero; p02 and p13 interleave
// (x0, x2) and (x1, x3).
inline void PassHalf4(__m128i p02, __m128i p13, __m128i *out) {
    const __m128i t10 = _mm_madd_epi16(p02, Pair(8192, 10703));
    const __m128i t13 = _mm_madd_epi16(p02, Pair(8192, -10703));
    const __m128i t11 = _mm_madd_epi16(p02, Pair(8192, 4433));
    const __m128i t12 = _mm_madd_epi16(p02, Pair(8192, -4433));
    const __m128i o3 = _mm_madd_epi16(p13, Pair(11363, 9633));
    const __m128i o2 = _mm_madd_epi16(p13, Pair(9633, -2259));
    const __m128i o1 = _mm_madd_epi16(p13, Pair(6437, -11362));
    const __m128i o0 = _mm_madd_epi16(p13, Pair(2260, -6436));
    out[0] = _mm_add_epi32(t10, o3);
    out[7] = _mm_sub_epi32(t10, o3);
    out[1] = _mm_add_epi32(t11, o2);
    out[6] = _mm_sub_epi32(t11, o2);
    out[2] = _mm_add_epi32(t12, o1);
    out[5] = _mm_sub_epi32(t12, o1);
    out[3] = _mm_add_epi32(t13, o0);
    out[4] = _mm_sub_epi32(t13, o0);
}

// The inverse DCT of a block whose coefficients lie in its top-left 4 x 4 corner: rows[0..3]
// hold rows 0 to 3 with lanes 4 to 7 zero. False, with nothing written, as TransformBlockSse2.
bool TransformQuarter(const __m128i *rows, uint8_t *samples) {
    const __m128i zero = _mm_setzero_si128();
    __m128i v[8] = {rows[0], rows[1], rows[2], rows[3], zero, zero, zero, zero};
    Transpose(v);  // v[u]: column u, lanes are the rows (4 to 7 zero)
    __m128i work[8];
    PassHalf4(_mm_unpacklo_epi16(v[0], v[2]), _mm_unpacklo_epi16(v[1], v[3]), work);
    __m128i spill = zero;
    const __m128i round1 = _mm_set1_epi32(1024);
    for (int i = 0; i < 8; ++i) {
        const __m128i a = _mm_srai_epi32(_mm_add_epi32(work[i], round1), 11);
        Gather(&spill, a);
        v[i] = _mm_packs_epi32(a, zero);
    }
    if (!AllFit(spill))
        return false;
    Transpose(v);  // v[r]: row r of the work area, rows 4 to 7 zero
    __m128i lo[8], hi[8];
    PassHalf4(_mm_unpacklo_epi16(v[0], v[2]), _mm_unpacklo_epi16(v[1], v[3]), lo);
    PassHalf4(_mm_unpackhi_epi16(v[0], v[2]), _mm_unpackhi_epi16(v[1], v[3]), hi);
    StoreColumnPass(lo, hi, samples);
    return true;
}

}  // namespace

bool ExpandChroma2x2Sse2(const int16_t *coefficients, uint8_t *samples) {
    // Horizontal step, lanes are the rows v: outputs 0-3 are HP, 4-7 HQ.
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + i * 8));
    Transpose(v);
    __m128i lo[8], hi[8];
    Expand(v, lo, hi);
    __m128i spill = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        Gather(&spill, lo[i]);
        Gather(&spill, hi[i]);
        v[i] = _mm_packs_epi32(lo[i], hi[i]);
    }
    if (!AllFit(spill))
        return false;
    // Vertical step, lanes are the columns of HP (0-3) and HQ (4-7): MP gives P | R, MQ Q | S.
    Transpose(v);
    Expand(v, lo, hi);
    const __m128i zero = _mm_setzero_si128();
    __m128i quarter[4][4];
    for (int i = 0; i < 4; ++i) {
        const __m128i a = Wrap16(lo[i], hi[i]);          // P | R
        const __m128i b = Wrap16(lo[i + 4], hi[i + 4]);  // Q | S
        const __m128i sum = _mm_add_epi16(a, b), difference = _mm_sub_epi16(a, b);
        const __m128i sumLeft = _mm_move_epi64(sum), sumRight = _mm_unpackhi_epi64(sum, zero);
        const __m128i diffLeft = _mm_move_epi64(difference);
        const __m128i diffRight = _mm_unpackhi_epi64(difference, zero);
        quarter[0][i] = _mm_add_epi16(sumLeft, sumRight);     // P + Q + R + S
        quarter[1][i] = _mm_sub_epi16(sumLeft, sumRight);     // P + Q - R - S
        quarter[2][i] = _mm_add_epi16(diffLeft, diffRight);   // P - Q + R - S
        quarter[3][i] = _mm_sub_epi16(diffLeft, diffRight);   // P - Q - R + S
    }
    for (int q = 0; q < 4; ++q) {
        if (TransformQuarter(quarter[q], samples + q * 64))
            continue;
        alignas(16) int16_t block[64] = {};
        for (int i = 0; i < 4; ++i)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(block + i * 8), quarter[q][i]);
        TransformBlockPlain(block, 64, samples + q * 64);
    }
    return true;
}

namespace {

// The colour terms of eight chroma samples as 16-bit values, the plain tables' entries computed
// on the spot: a constant beyond 16 bits is split into a multiple of 65536, which passes the shift
// unchanged, and a rest that pmaddwd takes.
struct ChromaTerms {
    __m128i red, green, blue;
};

inline __m128i ShiftPack(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
}

inline ChromaTerms Terms(const uint8_t *cb8, const uint8_t *cr8) {
    const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi16(128);
    const __m128i cb = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb8)), zero), centre);
    const __m128i cr = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr8)), zero), centre);
    const __m128i two = _mm_set1_epi16(2);  // pairs (c, 2) add 2 x 16384
    ChromaTerms t;
    // (91881 c + 32768) >> 16 = c + ((26345 c + 32768) >> 16).
    const __m128i crLo = _mm_unpacklo_epi16(cr, two), crHi = _mm_unpackhi_epi16(cr, two);
    t.red = _mm_add_epi16(cr, ShiftPack(_mm_madd_epi16(crLo, Pair(26345, 16384)),
                                        _mm_madd_epi16(crHi, Pair(26345, 16384))));
    // (116130 c + 32768) >> 16 = 2c + ((-14942 c + 32768) >> 16).
    const __m128i cbLo = _mm_unpacklo_epi16(cb, two), cbHi = _mm_unpackhi_epi16(cb, two);
    t.blue = _mm_add_epi16(_mm_add_epi16(cb, cb),
                           ShiftPack(_mm_madd_epi16(cbLo, Pair(-14942, 16384)),
                                     _mm_madd_epi16(cbHi, Pair(-14942, 16384))));
    // (-22554 cb - 46802 cr + 32768) >> 16 = -cr + ((-22554 cb + 18734 cr + 32768) >> 16).
    const __m128i half = _mm_set1_epi32(32768);
    const __m128i gLo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, cr), Pair(-22554, 18734)), half);
    const __m128i gHi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cb, cr), Pair(-22554, 18734)), half);
    t.green = _mm_sub_epi16(ShiftPack(gLo, gHi), cr);
    return t;
}

// Eight pixels R, G, B, 255 from eight luma samples (16-bit) and their colour terms; the unsigned
// pack is the clamp to 0-255.
inline void StoreRgba8(uint8_t *out, __m128i y, __m128i red, __m128i green, __m128i blue) {
    const __m128i r = _mm_packus_epi16(_mm_add_epi16(y, red), _mm_setzero_si128());
    const __m128i g = _mm_packus_epi16(_mm_add_epi16(y, green), _mm_setzero_si128());
    const __m128i b = _mm_packus_epi16(_mm_add_epi16(y, blue), _mm_setzero_si128());
    const __m128i rg = _mm_unpacklo_epi8(r, g);
    const __m128i ba = _mm_unpacklo_epi8(b, _mm_set1_epi8(-1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(rg, ba));
}

inline __m128i Luma8(const uint8_t *y) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y)), _mm_setzero_si128());
}

// Eight pixels with their own chroma.
inline void Convert8(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr) {
    const ChromaTerms t = Terms(cb, cr);
    StoreRgba8(out, Luma8(y), t.red, t.green, t.blue);
}

}  // namespace

void ConvertLineSse2(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                     uint8_t *line, uint8_t *secondLine) {
    switch (layout) {
    case JpegLayout::Grey:
        for (int m = 0; m < mcusPerRow; ++m)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(line + m * 8),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(samples + m * 64 + row * 8)));
        break;
    case JpegLayout::H1V1:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *y = samples + m * 192 + row * 8;
            Convert8(line + m * 32, y, y + 64, y + 128);
        }
        break;
    case JpegLayout::H2V1:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *mcu = samples + m * 256;
            const ChromaTerms t = Terms(mcu + 128 + row * 8, mcu + 192 + row * 8);
            // Each chroma sample serves two neighbouring pixels.
            StoreRgba8(line + m * 64, Luma8(mcu + row * 8), _mm_unpacklo_epi16(t.red, t.red),
                       _mm_unpacklo_epi16(t.green, t.green), _mm_unpacklo_epi16(t.blue, t.blue));
            StoreRgba8(line + m * 64 + 32, Luma8(mcu + 64 + row * 8), _mm_unpackhi_epi16(t.red, t.red),
                       _mm_unpackhi_epi16(t.green, t.green), _mm_unpackhi_epi16(t.blue, t.blue));
        }
        break;
    case JpegLayout::H1V2:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *mcu = samples + m * 256;
            const uint8_t *y0 = mcu + (row >> 3) * 64 + (row & 7) * 8;
            const ChromaTerms t = Terms(mcu + 128 + (row >> 1) * 8, mcu + 192 + (row >> 1) * 8);
            StoreRgba8(line + m * 32, Luma8(y0), t.red, t.green, t.blue);
            StoreRgba8(secondLine + m * 32, Luma8(y0 + 8), t.red, t.green, t.blue);
        }
        break;
    case JpegLayout::H2V2:
        for (int m = 0; m < mcusPerRow; ++m) {
            for (int half = 0; half < 2; ++half) {
                const uint8_t *y = samples + m * 768 + (2 * (row >> 3) + half) * 64 + (row & 7) * 8;
                Convert8(line + m * 64 + half * 32, y, y + 256, y + 512);
            }
        }
        break;
    }
}

#endif  // JPEG_HAVE_SSE2
