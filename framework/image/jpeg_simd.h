#pragma once

// SSE2 kernels of the JPEG reader, byte for byte the same as the plain ones in jpeg_idct.cpp.
// SSE2 is part of every x86-64 processor, so the choice is made when compiling: there is nothing
// to probe at run time. They exist where JPEG_HAVE_SSE2 is 1.

#include <cstdint>

#include "framework/image/jpeg_idct.h"

#if defined(__SSE2__)
#define JPEG_HAVE_SSE2 1
#else
#define JPEG_HAVE_SSE2 0
#endif

#if JPEG_HAVE_SSE2

// The full inverse DCT. False, with nothing written, for a block whose intermediate values leave
// the 16-bit range (malformed data); the plain transform then takes it.
bool TransformBlockSse2(const int16_t *coefficients, uint8_t *samples);

// ExpandChroma2x2 without its extent (the full form gives the same bytes). False, with nothing
// written, when an intermediate value leaves the 16-bit range; the plain expansion then takes it.
bool ExpandChroma2x2Sse2(const int16_t *coefficients, uint8_t *samples);

// ConvertLine with the colour terms computed in the lanes instead of looked up.
void ConvertLineSse2(const uint8_t *samples, int row, JpegLayout layout, int mcusPerRow,
                     uint8_t *line, uint8_t *secondLine);

#endif  // JPEG_HAVE_SSE2
