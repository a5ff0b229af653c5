/*
 * Spreads the sparse glyph entries over a full table by index on first use; the table is static
 * because the returned font keeps a pointer into it.
 */
#include "Core/Util/DaboAtlas.h"

#include <cstddef>
#include <vector>

const FontAtlas &DaboFont() {
    static const std::vector<AtlasGlyph> glyphs = [] {
        std::vector<AtlasGlyph> table(static_cast<size_t>(kDaboGlyphCount), AtlasGlyph{});
        for (int i = 0; i < kDaboGlyphEntryCount; ++i)
            table[static_cast<size_t>(kDaboGlyphEntries[i].index)] = kDaboGlyphEntries[i].glyph;
        return table;
    }();
    static const FontAtlas font{glyphs.data(), kDaboFontRanges, kDaboFontRangeCount};
    return font;
}
