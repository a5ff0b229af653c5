#pragma once

// The colour conversion of the MPEG module's YCbCr calls; the rows themselves are declared in
// sceMpeg.h.

#include <cstdint>

// A pixel with R in the lowest byte to (Y << 16) | (Cb << 8) | Cr.
uint32_t MpegRgbToYCbCr(uint32_t pixel);
// Bytes MpegConvertToYCbCr writes for the picture size; 0 for an empty or oversized one.
uint32_t MpegYCbCrOutputSize(int width, int height);
// Three planes at out: Y of every pixel, then Cb and Cr of the first pixel of each group of
// four in every row; the Cr plane starts (width x height) / 4 bytes after the Cb plane.
void MpegConvertToYCbCr(const uint8_t *picture, uint8_t *out, int width, int height);
