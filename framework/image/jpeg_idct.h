#pragma once

// Coefficient blocks to samples and samples to output lines: the integer inverse DCT, the
// frequency-domain 2x2 chroma expansion and the line converters. Everything is exact integer
// arithmetic; the reduced forms picked by a block's extent give the same bytes as the full one.

#include <cstdint>

// Natural (row-major) position of each zig-zag position.
inline constexpr uint8_t kJpegZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

enum class JpegLayout : int32_t { Grey, H1V1, H2V1, H1V2, H2V2 };

// The colour tables of one decoder, filled by FillJpegColourTables.
struct JpegColourTables {
    int32_t redFromCr[256];
    int32_t blueFromCb[256];
    int32_t greenFromCr[256];
    int32_t greenFromCb[256];
};

void FillJpegColourTables(JpegColourTables *tables);

// Inverse DCT of one block of 64 dequantised coefficients in natural order. `extent` (1 to 64) is
// the zig-zag position after the last coefficient that may be non-zero; 64 takes the full form.
void TransformBlock(const int16_t *coefficients, int extent, uint8_t *samples);
// The same without SIMD, the reference of the SIMD forms.
void TransformBlockPlain(const int16_t *coefficients, int extent, uint8_t *samples);

// Expands one chroma block of a 2x2-sampled image into four sample blocks (top-left, top-right,
// bottom-left, bottom-right, 64 bytes each, one after another).
void ExpandChroma2x2(const int16_t *coefficients, int extent, uint8_t *samples);
void ExpandChroma2x2Plain(const int16_t *coefficients, int extent, uint8_t *samples);

// Builds output row `row` of the current MCU row from the sample buffer. H1V2 builds rows `row`
// and `row + 1` into `line` and `secondLine` (`row` even); the other layouts ignore `secondLine`.
// Lines receive whole MCUs: room for the width rounded up to 16 pixels.
void ConvertLine(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                 const JpegColourTables &tables, uint8_t *line, uint8_t *secondLine);
void ConvertLinePlain(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                      const JpegColourTables &tables, uint8_t *line, uint8_t *secondLine);
