#pragma once

#include <cstdint>

// Pixel-row converters between the console's 16-bit texture layouts, the graphics API's 16-bit
// layouts and 8-bit RGBA (bytes R, G, B, A in memory). Arguments: destination, source, pixel
// count. Rows must not overlap, except that the four swaps may work in place.
//
// Bit layouts, bit 0 the least significant:
//   API 5551: R 15-11, G 10-6, B 5-1, A 0      console 5551: R 4-0, G 9-5, B 14-10, A 15
//   API 4444: R 15-12, G 11-8, B 7-4, A 3-0    console 4444: R 3-0, G 7-4, B 11-8, A 15-12
//   API 565:  R 15-11, G 10-5, B 4-0           console 565:  R 4-0, G 10-5, B 15-11
// Widening replicates the top bits, so 0 stays 0 and the largest value becomes 255; a missing
// alpha becomes 255.
//
// Rows whose destination and source both start on 16 bytes go through SSE2 blocks; the result
// is the same byte for byte whatever the alignment.

void ExpandGl5551ToRgba8888(uint32_t *dst, const uint16_t *src, int count);
void ExpandGl4444ToRgba8888(uint32_t *dst, const uint16_t *src, int count);
void ExpandGl565ToRgba8888(uint32_t *dst, const uint16_t *src, int count);

void ExpandPsp5551ToRgba8888(uint32_t *dst, const uint16_t *src, int count);
void ExpandPsp4444ToRgba8888(uint32_t *dst, const uint16_t *src, int count);
void ExpandPsp565ToRgba8888(uint32_t *dst, const uint16_t *src, int count);

// Bytes 0 and 2 of every pixel exchanged: RGBA and BGRA into each other.
void SwapRedBlue8888(uint32_t *dst, const uint32_t *src, int count);
// Bits 4-0 and 15-11 exchanged: API 565 and console 565 into each other.
void SwapRedBlue565(uint16_t *dst, const uint16_t *src, int count);
// The four nibbles in reverse order: API 4444 and console 4444 into each other.
void Reverse4444Nibbles(uint16_t *dst, const uint16_t *src, int count);
// Console 5551 to API 5551 only; applied to API 5551 it does not give console 5551 back.
void SwapLayout5551(uint16_t *dst, const uint16_t *src, int count);
