#pragma once

// The font and symbol metadata of "dabo_atlas.zim". The values come from the same script that
// draws the atlas (scripts/make_dabo_atlas.py); DaboAtlasData.cpp is its output.

#include <cstdint>

#include "framework/gfx/FontAtlas.h"

// A button symbol: its normalised texture rectangle and its size in pixels.
struct DaboAtlasImageInfo {
    float u1, v1, u2, v2;
    int width, height;
    const char *name;
};

// A glyph that the atlas holds; every other entry of the glyph table is empty.
struct DaboGlyphEntry {
    int32_t index;
    AtlasGlyph glyph;
};

constexpr int kDaboFontRangeCount = 25;
constexpr int kDaboAtlasImageCount = 4;

extern const int kDaboAtlasWidth;
extern const int kDaboAtlasHeight;
extern const float kDaboFontHeight;  // line height at scale 1, atlas pixels
extern const float kDaboFontAscent;
extern const int kDaboGlyphCount;  // entries of the whole glyph table
extern const AtlasCodeRange kDaboFontRanges[kDaboFontRangeCount];
extern const DaboAtlasImageInfo kDaboAtlasImages[kDaboAtlasImageCount];
extern const DaboGlyphEntry kDaboGlyphEntries[];
extern const int kDaboGlyphEntryCount;

// The font over the whole glyph table (built on first use).
const FontAtlas &DaboFont();

// A glyph's pixel width and height share its last 32-bit field: width in the low half.
inline int DaboGlyphPixelWidth(const AtlasGlyph &glyph) {
    return static_cast<int>(static_cast<uint32_t>(glyph.pixelWidth) & 0xFFFF);
}
inline int DaboGlyphPixelHeight(const AtlasGlyph &glyph) {
    return static_cast<int>(static_cast<uint32_t>(glyph.pixelWidth) >> 16);
}
