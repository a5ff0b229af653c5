/*
 * Maps a code point to its glyph by scanning the ranges in order. The first range that holds it
 * decides, so an empty entry there ends the search with null.
 */
#include "framework/gfx/FontAtlas.h"

const AtlasGlyph *FontAtlas::FindGlyph(int32_t codePoint) const {
    for (int32_t i = 0; i < numRanges; ++i) {
        const AtlasCodeRange &range = ranges[i];
        if (codePoint >= range.first && codePoint < range.end) {
            const AtlasGlyph *glyph = &glyphs[range.firstGlyph + (codePoint - range.first)];
            if (glyph->u1 == 0.0f && glyph->v1 == 0.0f) {
                return nullptr;
            }
            return glyph;
        }
    }
    return nullptr;
}
