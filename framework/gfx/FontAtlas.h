#pragma once

#include <cstdint>

// One glyph of an atlas font: eight 32-bit fields. Texture corners (u0, v0)-(u1, v1); a glyph
// whose u1 and v1 are both 0 is an empty entry.
struct AtlasGlyph {
    float u0, v0, u1, v1;
    float offsetX, offsetY;
    float advance;
    int32_t pixelWidth;
};

// Code points first..end-1 map to glyphs firstGlyph, firstGlyph + 1, ...
struct AtlasCodeRange {
    int32_t first;
    int32_t end;
    int32_t firstGlyph;
};

struct FontAtlas {
    const AtlasGlyph *glyphs;
    const AtlasCodeRange *ranges;
    int32_t numRanges;

    // The glyph of a code point: from the first range that holds it; null when no range does
    // or the entry is empty.
    const AtlasGlyph *FindGlyph(int32_t codePoint) const;
};
