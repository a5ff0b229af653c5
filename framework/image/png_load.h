#pragma once

#include <cstddef>
#include <cstdint>

// Decodes a whole PNG file held in memory into 8-bit non-premultiplied RGBA, width * 4 bytes a
// row with no gap, through libpng's simplified reader (which converts every colour type and
// depth; 16-bit files without gamma information are taken as linear light, as libpng does).
// Rows run top to bottom, or bottom to top when flip is set. On success stores the size and a
// new malloc block in *pixels, which the caller frees, and returns 1. On failure returns 0 and
// leaves *pixels untouched; the size may already be stored.
int pngLoad(const uint8_t *data, size_t size, int *width, int *height, uint8_t **pixels, bool flip);
