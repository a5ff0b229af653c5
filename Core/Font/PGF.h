#pragma once

// The console's PGF bitmap font: a 392-byte header, metric tables, packed character and glyph
// tables and run-length coded 4-bit glyph bitmaps. PgfFont keeps the decoded tables, answers
// character metrics and renders a glyph's coverage into a guest pixel buffer. The font library
// owns every PgfFont and validates the guest records it hands over.
//
// Everything in the file and in guest records is little-endian; metrics are 26.6 fixed point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kPgfHeaderSize = 392;
constexpr size_t kPgfRev3ExtensionSize = 20;
constexpr uint32_t kFontCharInfoSize = 60;
constexpr uint32_t kFontInfoSize = 264;

// Glyph kind that selects the character glyphs; any other selects the shadow glyphs.
constexpr int kPgfCharGlyph = 32;
constexpr int kPgfShadowGlyph = 64;

// Pixel formats of a GlyphImage's buffer.
enum FontPixelFormat : int32_t {
    kFontPixel4Low = 0,   // 4 bits, the even pixel in a byte's low nibble
    kFontPixel4High = 1,  // 4 bits, the even pixel in the high nibble
    kFontPixel8 = 2,
    kFontPixel24 = 3,
    kFontPixel32 = 4,
};

struct PgfGlyph {
    int32_t bitmapWidth = 0;
    int32_t bitmapHeight = 0;
    int32_t bitmapLeft = 0;
    int32_t bitmapTop = 0;
    int32_t glyphFlags = 0;  // bits 0-1 bitmap direction (1 rows, 2 columns), 2-5 metrics from tables
    int32_t shadowFlags = 0;
    int32_t shadowId = 0;
    int32_t advanceH = 0;
    int32_t advanceV = 0;
    int32_t dimensionH = 0;
    int32_t dimensionV = 0;
    int32_t xAdjustH = 0;
    int32_t xAdjustV = 0;
    int32_t yAdjustH = 0;
    int32_t yAdjustV = 0;
    int32_t dataOffset = 0;  // byte offset of the bitmap in the glyph data

    bool operator==(const PgfGlyph &) const = default;
};

// Reads `width` bits (at most 32) at bit position `pos` of the little-endian bit stream `data` of
// `size` bytes; bit p is bit (p mod 8) of byte p / 8, the first bit being the least significant.
// Bits past the end read as 0. A width above 32 asserts and returns 0.
uint32_t ReadBits(int width, const uint8_t *data, size_t size, uint64_t pos);
// `count` entries of `width` bits from bit 0 on.
std::vector<uint32_t> ReadBitTable(const uint8_t *data, size_t size, int width, size_t count);

// Fonts whose tables' entry 0 stands for "the glyph's own bitmap box".
bool UsesOwnBitmapMetrics(const std::string &fontName);

// Writes one pixel of a guest font buffer; pixels outside the buffer or its lines are dropped.
void SetFontPixel(uint32_t buffer, int bytesPerLine, int bufferWidth, int bufferHeight, int x, int y,
                  uint8_t coverage, int pixelFormat);

class PgfFont {
public:
    // Parses the whole file. False for a file that is too short or whose tables do not fit it.
    bool Load(const uint8_t *data, size_t size);

    // Writes the 60-byte FontCharInfo at the guest address; all zero and false when not found.
    bool GetCharInfo(int charCode, uint32_t charInfoAddress, int altCharCode, int glyphKind) const;
    // Writes bytes 0-91 and 260 of the 264-byte FontInfo at the guest address.
    void GetFontInfo(uint32_t fontInfoAddress) const;
    // Renders into the buffer that the 24-byte GlyphImage at the guest address describes. Negative
    // clip values mean "no clip" (0 for the origin, 8192 for the size).
    void DrawCharacter(uint32_t glyphImageAddress, int clipX, int clipY, int clipWidth, int clipHeight,
                       int charCode, int altCharCode, int glyphKind) const;

    // The glyph for a code, trying the alternative code (when it is not below the first code)
    // after it; null when neither has one. `altWhenBelowFirst` lets a code below the first code
    // still fall back to the alternative, as drawing does.
    const PgfGlyph *FindGlyph(int charCode, int altCharCode, int glyphKind, bool altWhenBelowFirst) const;
    // The glyph's coverage, width × height bytes by rows, values the stream never produced 0.
    // Empty for a glyph without a size or with an unknown direction.
    std::vector<uint8_t> DecodeBitmap(const PgfGlyph &glyph) const;

    const std::string &fontName() const { return fontName_; }
    int firstCharCode() const { return firstChar_; }
    const std::vector<PgfGlyph> &glyphs() const { return glyphs_; }
    const std::vector<PgfGlyph> &shadowGlyphs() const { return shadowGlyphs_; }
    const std::vector<uint32_t> &charMap() const { return charMap_; }
    const std::vector<uint8_t> &glyphData() const { return glyphData_; }
    // Revision-3 character-map tables A and B as (first, second) u16 pairs; unused elsewhere.
    const std::vector<std::array<int32_t, 2>> &rev3TableA() const { return rev3Tables_[0]; }
    const std::vector<std::array<int32_t, 2>> &rev3TableB() const { return rev3Tables_[1]; }

private:
    struct MetricTable {
        std::vector<int32_t> h;
        std::vector<int32_t> v;
    };

    int32_t HeaderS32(size_t offset) const;
    uint16_t HeaderU16(size_t offset) const;
    void ReadGlyph(uint64_t pos, PgfGlyph *glyph) const;
    void ReadShadowGlyph(uint64_t pos, PgfGlyph *glyph) const;
    const PgfGlyph *GlyphAt(int64_t charCode, int glyphKind) const;

    std::array<uint8_t, kPgfHeaderSize> header_{};
    std::array<uint8_t, kPgfRev3ExtensionSize> rev3Extension_{};
    std::vector<uint8_t> glyphData_;
    std::string fontName_;
    MetricTable dimension_, xAdjust_, yAdjust_, advance_;
    std::vector<std::array<int32_t, 2>> rev3Tables_[2];
    std::vector<uint32_t> charMap_;
    std::vector<PgfGlyph> glyphs_;
    std::vector<PgfGlyph> shadowGlyphs_;
    int firstChar_ = 0;
};
