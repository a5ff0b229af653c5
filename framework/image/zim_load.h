#pragma once

#include <cstdint>

// ZIM: the framework's texture container. A 16-byte header ("ZIMG", width, height, flag word,
// little-endian) and the levels' bytes, raw or as one zlib stream.

// Flag word. Bits outside these are handed to the caller untouched.
constexpr int kZimFormatMask = 0xF;        // 0: 32-bit, 1 and 2: 16-bit, 3: 4-bit 4x4 blocks
constexpr int kZimHasMipChain = 0x10;
constexpr int kZimZlibCompressed = 0x100;

// The longest chain a 32-bit side can give.
constexpr int kZimMaxLevels = 32;

// Both readers fill widths[i], heights[i] and levels[i] for every level and return the number
// of levels, or 0. maxLevels is the room in the caller's three arrays: a longer chain is
// refused before anything past it is written. All levels share one malloc block of exactly
// their total size; levels[0] owns it and the caller frees it. A payload longer than the total
// is cut and reported but delivered; a shorter one is refused. Outputs written before a
// failure stay as written; after a failed inflation levels[0] is null.
int LoadZimFile(const char *path, int *widths, int *heights, int *flags, uint8_t **levels, int maxLevels);
int ParseZimImage(const uint8_t *data, uint64_t size, int *widths, int *heights, int *flags, uint8_t **levels,
                  int maxLevels);

// Inflates one zlib stream into dest. *capacity is dest's size on entry and the byte count the
// stream produced on success. Returns Z_OK, or a zlib error: Z_DATA_ERROR for a stream that is
// cut short, damaged or wants a preset dictionary, Z_BUF_ERROR when the output does not fit
// (nothing is written past the capacity; *capacity then means nothing).
int InflateToSize(uint8_t *dest, uint64_t *capacity, const uint8_t *src, uint64_t srcSize);
