#include "framework/image/jpeg_idct.h"

#include <cstring>

#include "framework/image/jpeg_simd.h"

namespace {

// What the first n zig-zag positions reach: per row the number of columns, and the number of
// rows. Index n from 0 to 64.
struct ExtentReach {
    uint8_t columnsOfRow[65][8];
    uint8_t rows[65];
};

constexpr ExtentReach MakeExtentReach() {
    ExtentReach reach{};
    for (int n = 0; n <= 64; ++n) {
        for (int p = 0; p < n; ++p) {
            const int row = kJpegZigZag[p] / 8, column = kJpegZigZag[p] % 8;
            if (reach.columnsOfRow[n][row] < column + 1)
                reach.columnsOfRow[n][row] = static_cast<uint8_t>(column + 1);
            if (reach.rows[n] < row + 1)
                reach.rows[n] = static_cast<uint8_t>(row + 1);
        }
    }
    return reach;
}

constexpr ExtentReach kReach = MakeExtentReach();

inline uint8_t Clamp(int64_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One 8-point pass over the first N inputs (the others are zero). 64-bit sums: coefficients near
// the ends of the 16-bit range in malformed data would carry 32-bit sums past their range.
template <int N>
inline void Pass(const int64_t *x, int64_t *out) {
    auto in = [x](int i) -> int64_t { return i < N ? x[i] : 0; };
    const int64_t x0 = in(0), x1 = in(1), x2 = in(2), x3 = in(3);
    const int64_t x4 = in(4), x5 = in(5), x6 = in(6), x7 = in(7);

    const int64_t z1 = (x2 + x6) * 4433;
    const int64_t t2 = z1 - x6 * 15137;
    const int64_t t3 = z1 + x2 * 6270;
    const int64_t t0 = (x0 + x4) * 8192;
    const int64_t t1 = (x0 - x4) * 8192;
    const int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;

    const int64_t z5 = (x1 + x3 + x5 + x7) * 9633;
    const int64_t a = (x1 + x7) * -7373;
    const int64_t b = (x3 + x5) * -20995;
    const int64_t c = (x3 + x7) * -16069 + z5;
    const int64_t d = (x1 + x5) * -3196 + z5;
    const int64_t o0 = x7 * 2446 + a + c;
    const int64_t o1 = x5 * 16819 + b + d;
    const int64_t o2 = x3 * 25172 + b + c;
    const int64_t o3 = x1 * 12299 + a + d;

    out[0] = t10 + o3;
    out[7] = t10 - o3;
    out[1] = t11 + o2;
    out[6] = t11 - o2;
    out[2] = t12 + o1;
    out[5] = t12 - o1;
    out[3] = t13 + o0;
    out[4] = t13 - o0;
}

template <int N>
void RowPass(const int16_t *row, int64_t *work) {
    if constexpr (N == 1) {
        const int64_t v = static_cast<int64_t>(row[0]) * 4;
        for (int i = 0; i < 8; ++i)
            work[i] = v;
    } else {
        int64_t x[8];
        for (int i = 0; i < N; ++i)
            x[i] = row[i];
        int64_t out[8];
        Pass<N>(x, out);
        for (int i = 0; i < 8; ++i)
            work[i] = (out[i] + 1024) >> 11;
    }
}

template <int N>
void ColumnPasses(const int64_t *work, uint8_t *samples) {
    for (int column = 0; column < 8; ++column) {
        if constexpr (N == 1) {
            const uint8_t v = Clamp((work[column] + 4112) >> 5);
            for (int r = 0; r < 8; ++r)
                samples[r * 8 + column] = v;
        } else {
            int64_t x[8];
            for (int r = 0; r < N; ++r)
                x[r] = work[r * 8 + column];
            int64_t out[8];
            Pass<N>(x, out);
            for (int r = 0; r < 8; ++r)
                samples[r * 8 + column] = Clamp((out[r] + 33685504) >> 18);
        }
    }
}

using RowPassFn = void (*)(const int16_t *, int64_t *);
using ColumnPassFn = void (*)(const int64_t *, uint8_t *);
constexpr RowPassFn kRowPasses[9] = {nullptr,    RowPass<1>, RowPass<2>, RowPass<3>, RowPass<4>,
                                     RowPass<5>, RowPass<6>, RowPass<7>, RowPass<8>};
constexpr ColumnPassFn kColumnPasses[9] = {nullptr,         ColumnPasses<1>, ColumnPasses<2>,
                                           ColumnPasses<3>, ColumnPasses<4>, ColumnPasses<5>,
                                           ColumnPasses<6>, ColumnPasses<7>, ColumnPasses<8>};

// Inverse DCT where the coefficients outside `rows` x the per-row column counts are zero.
void TransformReach(const int16_t *coefficients, const uint8_t *columnsOfRow, int rows,
                    uint8_t *samples) {
    int64_t work[64];
    for (int r = 0; r < rows; ++r) {
        if (columnsOfRow[r] == 0) {
            for (int i = 0; i < 8; ++i)
                work[r * 8 + i] = 0;
        } else {
            kRowPasses[columnsOfRow[r]](coefficients + r * 8, work + r * 8);
        }
    }
    kColumnPasses[rows](work, samples);
}

}  // namespace

void FillJpegColourTables(JpegColourTables *tables) {
    for (int i = 0; i < 256; ++i) {
        const int32_t c = i - 128;
        tables->redFromCr[i] = (91881 * c + 32768) >> 16;
        tables->blueFromCb[i] = (116130 * c + 32768) >> 16;
        tables->greenFromCr[i] = -46802 * c;
        tables->greenFromCb[i] = -22554 * c + 32768;
    }
}

void TransformBlockPlain(const int16_t *coefficients, int extent, uint8_t *samples) {
    if (extent <= 1) {
        memset(samples, Clamp(((coefficients[0] + 4) >> 3) + 128), 64);
        return;
    }
    if (extent > 64)
        extent = 64;
    TransformReach(coefficients, kReach.columnsOfRow[extent], kReach.rows[extent], samples);
}

void TransformBlock(const int16_t *coefficients, int extent, uint8_t *samples) {
    // The lanes take the full form, which costs less than any reduced one short of a DC fill.
#if JPEG_HAVE_SSE2
    if (extent > 1 && TransformBlockSse2(coefficients, samples))
        return;
#endif
    TransformBlockPlain(coefficients, extent, samples);
}

namespace {

// MP and MQ applied to one line of eight coefficients (stride apart): mp[j] and mq[j] for the four
// output frequencies, each product sum rounded as (s + 512) >> 10. The matrices' zero entries are
// left out, and a lone 1024 entry gives its input unchanged.
template <typename T>
inline void ApplyExpansion(const T *x, int stride, int32_t *mp, int32_t *mq, int mpStride) {
    const int32_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride];
    const int32_t x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
    mp[0] = x0;
    mp[mpStride] = (426 * x1 + 810 * x3 - 360 * x5 + 284 * x7 + 512) >> 10;
    mp[2 * mpStride] = x4;
    mp[3 * mpStride] = (23 * x1 - 99 * x3 + 502 * x5 + 887 * x7 + 512) >> 10;
    mq[0] = (928 * x1 - 325 * x3 + 218 * x5 - 184 * x7 + 512) >> 10;
    mq[mpStride] = x2;
    mq[2 * mpStride] = (-75 * x1 + 526 * x3 + 787 * x5 - 383 * x7 + 512) >> 10;
    mq[3 * mpStride] = x6;
}

}  // namespace

void ExpandChroma2x2(const int16_t *coefficients, int extent, uint8_t *samples) {
#if JPEG_HAVE_SSE2
    if (ExpandChroma2x2Sse2(coefficients, samples))
        return;
#endif
    ExpandChroma2x2Plain(coefficients, extent, samples);
}

void ExpandChroma2x2Plain(const int16_t *coefficients, int extent, uint8_t *samples) {
    if (extent < 1)
        extent = 1;
    if (extent > 64)
        extent = 64;
    // Rows beyond the extent's reach are zero, and so are their products. The sums stay within
    // 32 bits: each matrix row's magnitudes add up to less than 2 x 1024.
    const int rows = kReach.rows[extent];
    int32_t hp[8][4] = {}, hq[8][4] = {};
    for (int v = 0; v < rows; ++v)
        ApplyExpansion(coefficients + v * 8, 1, hp[v], hq[v], 1);
    int32_t p[4][4], q[4][4], r[4][4], s[4][4];
    for (int j = 0; j < 4; ++j) {
        ApplyExpansion(&hp[0][j], 4, &p[0][j], &q[0][j], 4);
        ApplyExpansion(&hq[0][j], 4, &r[0][j], &s[0][j], 4);
    }
    // The four quarters: Q and S change sign between the upper and lower halves, R and S between
    // the left and right halves.
    static constexpr int kSignQ[4] = {1, 1, -1, -1};
    static constexpr int kSignR[4] = {1, -1, 1, -1};
    static constexpr uint8_t kFourColumns[8] = {4, 4, 4, 4, 0, 0, 0, 0};
    for (int quarter = 0; quarter < 4; ++quarter) {
        int16_t block[64] = {};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const int32_t value = p[i][j] + kSignQ[quarter] * q[i][j] +
                                      kSignR[quarter] * r[i][j] +
                                      kSignQ[quarter] * kSignR[quarter] * s[i][j];
                block[i * 8 + j] = static_cast<int16_t>(value);
            }
        }
        TransformReach(block, kFourColumns, 4, samples + quarter * 64);
    }
}

namespace {

// Clamps sums from -384 to 639 (a sample plus a colour term stays within -228 to 483).
struct ClampTable {
    uint8_t value[1024];
    constexpr ClampTable() : value() {
        for (int i = 0; i < 1024; ++i)
            value[i] = static_cast<uint8_t>(i < 384 ? 0 : i > 639 ? 255 : i - 384);
    }
};
constexpr ClampTable kClamp;

inline void StoreRgba(uint8_t *out, int y, int cb, int cr, const JpegColourTables &t) {
    const uint8_t *clamp = kClamp.value + 384;
    out[0] = clamp[y + t.redFromCr[cr]];
    out[1] = clamp[y + ((t.greenFromCb[cb] + t.greenFromCr[cr]) >> 16)];
    out[2] = clamp[y + t.blueFromCb[cb]];
    out[3] = 255;
}

}  // namespace

void ConvertLine(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                 const JpegColourTables &tables, uint8_t *line, uint8_t *secondLine) {
#if JPEG_HAVE_SSE2
    (void)tables;  // the lanes compute the colour terms
    ConvertLineSse2(samples, row, layout, mcusPerRow, line, secondLine);
#else
    ConvertLinePlain(samples, row, layout, mcusPerRow, tables, line, secondLine);
#endif
}

void ConvertLinePlain(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                      const JpegColourTables &tables, uint8_t *line, uint8_t *secondLine) {
    switch (layout) {
    case JpegLayout::Grey:
        for (int m = 0; m < mcusPerRow; ++m)
            memcpy(line + m * 8, samples + m * 64 + row * 8, 8);
        break;
    case JpegLayout::H1V1:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *y = samples + m * 192 + row * 8;
            const uint8_t *cb = y + 64, *cr = y + 128;
            uint8_t *out = line + m * 32;
            for (int x = 0; x < 8; ++x)
                StoreRgba(out + x * 4, y[x], cb[x], cr[x], tables);
        }
        break;
    case JpegLayout::H2V1:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *mcu = samples + m * 256;
            const uint8_t *cb = mcu + 128 + row * 8, *cr = mcu + 192 + row * 8;
            uint8_t *out = line + m * 64;
            for (int x = 0; x < 16; ++x) {
                const uint8_t y = mcu[(x >> 3) * 64 + row * 8 + (x & 7)];
                StoreRgba(out + x * 4, y, cb[x >> 1], cr[x >> 1], tables);
            }
        }
        break;
    case JpegLayout::H1V2:
        for (int m = 0; m < mcusPerRow; ++m) {
            const uint8_t *mcu = samples + m * 256;
            const uint8_t *y0 = mcu + (row >> 3) * 64 + (row & 7) * 8;
            const uint8_t *y1 = y0 + 8;
            const uint8_t *cb = mcu + 128 + (row >> 1) * 8, *cr = mcu + 192 + (row >> 1) * 8;
            uint8_t *out0 = line + m * 32, *out1 = secondLine + m * 32;
            for (int x = 0; x < 8; ++x) {
                StoreRgba(out0 + x * 4, y0[x], cb[x], cr[x], tables);
                StoreRgba(out1 + x * 4, y1[x], cb[x], cr[x], tables);
            }
        }
        break;
    case JpegLayout::H2V2:
        for (int m = 0; m < mcusPerRow; ++m) {
            for (int half = 0; half < 2; ++half) {
                // Block 2 * (row / 8) + half of the luma and of each expanded chroma component.
                const uint8_t *y = samples + m * 768 + (2 * (row >> 3) + half) * 64 + (row & 7) * 8;
                const uint8_t *cb = y + 256, *cr = y + 512;
                uint8_t *out = line + m * 64 + half * 32;
                for (int x = 0; x < 8; ++x)
                    StoreRgba(out + x * 4, y[x], cb[x], cr[x], tables);
            }
        }
        break;
    }
}
