#pragma once

// Stateless leaf routines of the texture caches: compressed blocks, the GE's swizzled layout,
// level buffer widths, alpha classification of decoded texels and the change-detection hash.

#include <cstddef>
#include <cstdint>

// Bit values: the caches keep them in bits 2-3 of an entry's status.
enum class AlphaClass : uint32_t {
    Opaque = 0,
    Partial = 4,
    Cutout = 8,
};

// Output texels are A in bits 24-31, R 16-23, G 8-15, B 0-7; pitch in texels.
void ExpandDxt1Block(uint32_t *out, const uint8_t *block, int pitch, bool ignoreOneBitAlpha);
void ExpandDxt3Block(uint32_t *out, const uint8_t *block, int pitch);
void ExpandDxt5Block(uint32_t *out, const uint8_t *block, int pitch);

// Blocks of 16 bytes x 8 rows, 128 bytes each, block row by block row.
void UnswizzleFrom16x8Blocks(const uint8_t *src, uint8_t *dst, int blocksPerRow, int blockRows,
                             int dstPitchBytes);
void SwizzleTo16x8Blocks(const uint8_t *src, uint8_t *dst, int blocksPerRow, int blockRows,
                         int srcPitchBytes);

// Bits per texel of GE texture formats 0-10; 0 for any other value.
int TextureFormatBitsPerTexel(int format);

// Reads the level's buffer-width register; format is the GE texture format 0-10.
uint32_t GetLevelBufferWidth(int level, uint32_t texAddress, int format);

// Rows pitch texels apart; exactly width texels of each row are read.
AlphaClass ScanAlphaRGBA5551(const uint16_t *pixels, int pitch, int width, int height);
AlphaClass ScanAlphaARGB1555(const uint16_t *pixels, int pitch, int width, int height);
AlphaClass ScanAlphaRGBA4444(const uint16_t *pixels, int pitch, int width, int height);
AlphaClass ScanAlphaARGB4444(const uint16_t *pixels, int pitch, int width, int height);
AlphaClass ScanAlpha8888(const uint32_t *pixels, int pitch, int width, int height);

// Not a strong hash; the form (and so the value) depends on the data's address and length.
uint32_t FastTextureHash(const void *data, size_t bytes);
