/*
 * Parses a PGF font image into glyph records and draws its glyphs into guest memory. Load has to
 * succeed first: it checks the table sizes, unpacks the tables with ReadBits and fills one
 * character glyph, and where mapped one shadow glyph, per pointer. The query methods then find a
 * glyph by character code through FindGlyph and GlyphAt. DrawCharacter expands the compressed
 * bitmap with DecodeBitmap, blends it to a position in 1/64 pixel steps and hands each pixel to
 * SetFontPixel. Reads past the end of the glyph data give 0, so damaged offsets lead to empty
 * glyphs.
 */
#include "Core/Font/PGF.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

// Header fields read.
constexpr size_t kRevision = 8;
constexpr size_t kCharMapLength = 16;
constexpr size_t kCharPointerLength = 20;
constexpr size_t kCharMapBits = 24;
constexpr size_t kCharPointerBits = 28;
constexpr size_t kBitsPerPixel = 34;
constexpr size_t kFontName = 53;
// One past the name field, which is 182 - 53 = 129 bytes long; the first character code starts
// right there.
constexpr size_t kFontNameEnd = 182;
constexpr size_t kFirstChar = 182;
// The order of these four bytes must match the metrics array in Load.
constexpr size_t kMetricTableLengths = 258;  // dimension, x-adjust, y-adjust, advance: one byte each
constexpr size_t kShadowMapLength = 364;
constexpr size_t kShadowMapBits = 368;
// Revision-3 extension, offsets within it.
constexpr size_t kRev3TableALength = 4;
// The two lengths are 16-bit values; Load zeroes the two bytes after each in its stored copy.
constexpr size_t kRev3TableBLength = 12;

// A set flag means the glyph stores an 8-bit index into the shared metric table; a clear one means
// it stores both 32-bit values itself.
constexpr int kFlagDimension = 0x04;
constexpr int kFlagXAdjust = 0x08;
constexpr int kFlagYAdjust = 0x10;
constexpr int kFlagAdvance = 0x20;

// Byte size of a packed table, rounded up to whole 32-bit words.
uint64_t PackedTableBytes(uint64_t count, uint64_t bits) { return ((count * bits + 31) & ~uint64_t{31}) / 8; }

// 7-bit fields 64-127 stand for value - 128.
int32_t Signed7(uint32_t value) { return value >= 64 ? static_cast<int32_t>(value) - 128 : static_cast<int32_t>(value); }

// File values are arbitrary 32-bit words; their difference wraps as the guest's would.
int32_t WrappingDifference(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, so the subtraction is done on unsigned values.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// Reads width bits starting at bit pos, counting from the lowest bit of the first byte. With bytes
// 00 C0 01, width 7 and pos 14, reading starts in byte 1: the window is 0x01C0, shifted right by 6
// it is 7. Bits beyond size read as 0. The copy into window assumes a little-endian host.
uint32_t ReadBits(int width, const uint8_t *data, size_t size, uint64_t pos) {
    if (width > 32) {
        SYS_ASSERT_MSG(Font, false, "Unable to return more than 32 bits, %d requested", width);
        return 0;
    }
    if (width <= 0)
        return 0;
    const uint64_t byte = pos >> 3;
    if (byte >= size)
        return 0;
    // A field of up to 32 bits at a bit offset of up to 7 lies inside 8 bytes.
    uint64_t window = 0;
    // Near the end fewer than 8 bytes are copied, and the zeroed window supplies the missing high
    // bits.
    memcpy(&window, data + byte, std::min<uint64_t>(8, size - byte));
    window >>= pos & 7;
    // The mask is built in 64 bits because shifting a 32-bit 1 by a width of 32 would be
    // undefined.
    return static_cast<uint32_t>(window & ((uint64_t{1} << width) - 1));
}

// Entry i starts at bit i * width, with no padding between entries. A width of 0 gives a table of
// zeros.
std::vector<uint32_t> ReadBitTable(const uint8_t *data, size_t size, int width, size_t count) {
    std::vector<uint32_t> table(count);
    for (size_t i = 0; i < count; ++i)
        table[i] = ReadBits(width, data, size, static_cast<uint64_t>(i) * static_cast<uint64_t>(std::max(width, 0)));
    return table;
}

// Names must match in full, including case. For these fonts ReadGlyph treats metric index 0 as a
// cue to derive the value from the bitmap.
bool UsesOwnBitmapMetrics(const std::string &fontName) {
    static const char *const kNames[] = {"Liberation Sans", "Liberation Serif", "Sazanami", "UnDotum",
                                         "Microsoft YaHei"};
    for (const char *name : kNames) {
        if (fontName == name)
            return true;
    }
    return false;
}

// memcpy avoids alignment and aliasing trouble with the byte array. The offset is not checked, so
// offset + 4 must stay within kPgfHeaderSize.
int32_t PgfFont::HeaderS32(size_t offset) const {
    int32_t v;
    memcpy(&v, header_.data() + offset, 4);
    return v;
}

uint16_t PgfFont::HeaderU16(size_t offset) const {
    uint16_t v;
    memcpy(&v, header_.data() + offset, 2);
    return v;
}

// The tables are read in file order: header, revision-3 extension if present, four metric tables,
// shadow map, two revision-3 tables if present, character map, character pointers, then glyph data
// to the end. The object is cleared first, but a failure later on can leave it partly filled, so a
// font whose load returned false must not be used.
bool PgfFont::Load(const uint8_t *data, size_t size) {
    *this = PgfFont();
    if (size < kPgfHeaderSize)
        return false;
    DEBUG_LOG(Font, "Reading %d bytes of PGF header", static_cast<int>(kPgfHeaderSize));
    memcpy(header_.data(), data, kPgfHeaderSize);
    const char *name = reinterpret_cast<const char *>(header_.data() + kFontName);
    // strnlen bounds the name, which may fill its field without a terminating zero.
    fontName_.assign(name, strnlen(name, kFontNameEnd - kFontName));

    const bool rev3 = HeaderS32(kRevision) == 3;
    uint64_t pos = kPgfHeaderSize;
    if (rev3) {
        if (size < kPgfHeaderSize + kPgfRev3ExtensionSize)
            return false;
        memcpy(rev3Extension_.data(), data + pos, kPgfRev3ExtensionSize);
        rev3Extension_[6] = rev3Extension_[7] = 0;
        rev3Extension_[14] = rev3Extension_[15] = 0;
        pos += kPgfRev3ExtensionSize;
    }

    // Every table must lie inside the file: a count the file cannot hold is refused before
    // anything is sized by it.
    auto fits = [size](uint64_t at, uint64_t bytes) { return at <= size && bytes <= size - at; };
    // Neither reader checks bounds, so each use has to follow a successful size test. They copy
    // bytes because tables may start at unaligned addresses.
    auto readU32 = [data](uint64_t at) {
        uint32_t v;
        memcpy(&v, data + at, 4);
        return static_cast<int32_t>(v);
    };
    auto readU16 = [data](uint64_t at) {
        uint16_t v;
        memcpy(&v, data + at, 2);
        return static_cast<int32_t>(v);
    };

    MetricTable *metrics[] = {&dimension_, &xAdjust_, &yAdjust_, &advance_};
    for (int t = 0; t < 4; ++t) {
        const size_t count = header_[kMetricTableLengths + t];
        // An entry is a horizontal and a vertical 32-bit value. The count comes from one byte, so
        // a table is at most 255 * 8 = 2040 bytes.
        if (!fits(pos, count * 8))
            return false;
        metrics[t]->h.resize(count);
        metrics[t]->v.resize(count);
        for (size_t i = 0; i < count; ++i) {
            metrics[t]->h[i] = readU32(pos);
            metrics[t]->v[i] = readU32(pos + 4);
            pos += 8;
        }
    }
    if (pos >= size)
        return false;

    const int32_t shadowMapLength = HeaderS32(kShadowMapLength);
    const int32_t shadowMapBits = HeaderS32(kShadowMapBits);
    const int32_t charMapLength = HeaderS32(kCharMapLength);
    const int32_t charMapBits = HeaderS32(kCharMapBits);
    const int32_t glyphCount = HeaderS32(kCharPointerLength);
    const int32_t charPointerBits = HeaderS32(kCharPointerBits);
    // The size test on the packed tables is not enough for this: with 0 bits per entry a table of
    // two billion entries takes no bytes and would pass, yet the vectors below would be sized by
    // it.
    for (int32_t count : {shadowMapLength, charMapLength, glyphCount}) {
        if (count < 0 || static_cast<uint64_t>(count) > size) {
            ERROR_LOG(Font, "PGF: table count %d does not fit a %zu-byte file", count, size);
            return false;
        }
    }
    // ReadBits handles at most 32 bits, and a negative width would turn huge in the unsigned
    // arithmetic below.
    for (int32_t bits : {shadowMapBits, charMapBits, charPointerBits}) {
        if (bits < 0 || bits > 32) {
            ERROR_LOG(Font, "PGF: %d bits per table entry", bits);
            return false;
        }
    }

    const uint64_t shadowMapAt = pos;
    // For example, 100 entries of 13 bits are 1300 bits, rounded up to 41 words or 164 bytes. The
    // table's position is only remembered here; it is unpacked after the remaining tables have
    // been checked.
    const uint64_t shadowMapBytes = PackedTableBytes(shadowMapLength, shadowMapBits);
    if (!fits(pos, shadowMapBytes))
        return false;
    pos += shadowMapBytes;

    if (rev3) {
        const int32_t lengths[2] = {readU16(kPgfHeaderSize + kRev3TableALength),
                                    readU16(kPgfHeaderSize + kRev3TableBLength)};
        for (int t = 0; t < 2; ++t) {
            // Each entry is a pair of 16-bit values, hence 4 bytes.
            if (!fits(pos, static_cast<uint64_t>(lengths[t]) * 4))
                return false;
            rev3Tables_[t].resize(lengths[t]);
            for (auto &pair : rev3Tables_[t]) {
                pair = {readU16(pos), readU16(pos + 2)};
                pos += 4;
            }
        }
        if (pos >= size)
            return false;
    }

    const uint64_t charMapAt = pos;
    const uint64_t charMapBytes = PackedTableBytes(charMapLength, charMapBits);
    const uint64_t charPointerAt = charMapAt + charMapBytes;
    const uint64_t charPointerBytes = PackedTableBytes(glyphCount, charPointerBits);
    const uint64_t glyphDataAt = charPointerAt + charPointerBytes;
    // The sums above cannot overflow, because counts are limited by the file size and widths by
    // 32. Once both tests pass, glyphDataAt is at most size, which the assign below needs for a
    // valid range.
    if (!fits(charMapAt, charMapBytes) || !fits(charPointerAt, charPointerBytes)) {
        ERROR_LOG(Font, "PGF: character tables run past the end of the %zu-byte file", size);
        return false;
    }
    // A copy, so the caller's buffer need not outlive Load. Glyph positions are counted from the
    // start of this block, not of the file.
    glyphData_.assign(data + glyphDataAt, data + size);

    charMap_.resize(charMapLength);
    glyphs_.resize(glyphCount);
    shadowGlyphs_.resize(glyphCount);
    firstChar_ = HeaderU16(kFirstChar);

    for (int32_t i = 0; i < charMapLength; ++i) {
        uint32_t entry = ReadBits(charMapBits, data + charMapAt, charMapBytes,
                                  static_cast<uint64_t>(i) * static_cast<uint64_t>(charMapBits));
        // Entries naming no glyph become 0xFFFF, which GlyphAt rejects as out of range in a font
        // of up to 65535 glyphs.
        charMap_[i] = entry >= static_cast<uint32_t>(glyphCount) ? 0xFFFF : entry;
    }
    const std::vector<uint32_t> pointers = ReadBitTable(data + charPointerAt, charPointerBytes, charPointerBits, glyphCount);
    const std::vector<uint32_t> shadowMap = ReadBitTable(data + shadowMapAt, shadowMapBytes, shadowMapBits, shadowMapLength);

    // Pointers count 32-bit words, so they are multiplied by 32 to get bits: pointer 5 means bit
    // 160, or byte 20.
    for (int32_t i = 0; i < glyphCount; ++i)
        ReadGlyph(static_cast<uint64_t>(pointers[i]) * 32, &glyphs_[i]);
    // A glyph's shadowId selects a shadow map entry, which in turn names the glyph k holding the
    // shadow. The result is stored under k, not i, so glyphs sharing a shadow id decode the same
    // record again. Slots no map entry names stay as resize made them.
    for (int32_t i = 0; i < glyphCount; ++i) {
        const uint32_t s = static_cast<uint32_t>(glyphs_[i].shadowId);
        if (s >= shadowMap.size())
            continue;
        const uint32_t k = shadowMap[s];
        if (k < static_cast<uint32_t>(glyphCount))
            ReadShadowGlyph(static_cast<uint64_t>(pointers[k]) * 32, &shadowGlyphs_[k]);
    }
    return true;
}

// A record is a 64-bit head, then four metrics of 8 or 64 bits each, then the bitmap. The first 14
// bits of the head are skipped here; ReadShadowGlyph uses them.
void PgfFont::ReadGlyph(uint64_t pos, PgfGlyph *glyph) const {
    const uint8_t *data = glyphData_.data();
    const size_t size = glyphData_.size();
    auto bits = [&](int width, uint64_t at) { return ReadBits(width, data, size, at); };

    glyph->bitmapWidth = bits(7, pos + 14);
    glyph->bitmapHeight = bits(7, pos + 21);
    // The offsets are signed 7-bit values: a stored 120 means -8.
    glyph->bitmapLeft = Signed7(bits(7, pos + 28));
    glyph->bitmapTop = Signed7(bits(7, pos + 35));
    glyph->glyphFlags = bits(6, pos + 42);
    // Joins three fields of 2, 2 and 3 bits into seven: 1, 2 and 3 give 32 + 16 + 3 = 51.
    glyph->shadowFlags = (bits(2, pos + 48) << 5) | (bits(2, pos + 50) << 3) | bits(3, pos + 52);
    glyph->shadowId = bits(9, pos + 55);
    pos += 64;

    struct Metric {
        int flag;
        const MetricTable *table;
        int32_t *h;
        int32_t *v;
    };
    const Metric metrics[] = {
        {kFlagDimension, &dimension_, &glyph->dimensionH, &glyph->dimensionV},
        {kFlagXAdjust, &xAdjust_, &glyph->xAdjustH, &glyph->xAdjustV},
        {kFlagYAdjust, &yAdjust_, &glyph->yAdjustH, &glyph->yAdjustV},
        {kFlagAdvance, &advance_, &glyph->advanceH, &glyph->advanceV},
    };
    bool indexZero[4] = {};
    for (int m = 0; m < 4; ++m) {
        // The position moves by 8 bits for an index and by 64 for inline values, so the metrics
        // must be read in this order for the bitmap to be found after them. An index outside its
        // table leaves the glyph's two fields unchanged.
        if (glyph->glyphFlags & metrics[m].flag) {
            const uint32_t index = bits(8, pos);
            pos += 8;
            indexZero[m] = index == 0;
            if (index < metrics[m].table->h.size()) {
                *metrics[m].h = metrics[m].table->h[index];
                *metrics[m].v = metrics[m].table->v[index];
            }
        } else {
            *metrics[m].h = static_cast<int32_t>(bits(32, pos));
            *metrics[m].v = static_cast<int32_t>(bits(32, pos + 32));
            pos += 64;
        }
    }
    // Metrics are in 1/64 pixel, so a bitmap 12 pixels wide gets a dimensionH of 768. Inline
    // metrics are kept, since indexZero is set only for indexed ones, and the advance is not
    // replaced.
    if (UsesOwnBitmapMetrics(fontName_)) {
        if (indexZero[0]) {
            glyph->dimensionH = glyph->bitmapWidth * 64;
            glyph->dimensionV = glyph->bitmapHeight * 64;
        }
        if (indexZero[1])
            glyph->xAdjustH = glyph->xAdjustV = glyph->bitmapLeft * 64;
        if (indexZero[2])
            glyph->yAdjustH = glyph->yAdjustV = glyph->bitmapTop * 64;
    }
    // Offsets of glyphs past 256 MiB of glyph data do not fit; such data reads as empty.
    glyph->dataOffset = static_cast<int32_t>(std::min<uint64_t>(pos / 8, INT32_MAX));
}

// Starts from the complete character glyph and then replaces size, offsets and data position with
// the shadow's, so flags and metrics remain the character's. If either 12-byte head does not fit
// in the data, the character's bitmap values stay.
void PgfFont::ReadShadowGlyph(uint64_t pos, PgfGlyph *glyph) const {
    ReadGlyph(pos, glyph);
    const uint64_t sizeBits = static_cast<uint64_t>(glyphData_.size()) * 8;
    if (pos + 96 > sizeBits)
        return;
    auto bits = [&](int width, uint64_t at) { return ReadBits(width, glyphData_.data(), glyphData_.size(), at); };
    // The first 14 bits give the shadow's distance in bytes from this record: a value of 40 places
    // it 320 bits further on.
    const uint64_t shadowPos = pos + static_cast<uint64_t>(bits(14, pos)) * 8;
    if (shadowPos + 96 > sizeBits)
        return;
    glyph->bitmapWidth = bits(7, shadowPos + 14);
    glyph->bitmapHeight = bits(7, shadowPos + 21);
    glyph->bitmapLeft = Signed7(bits(7, shadowPos + 28));
    glyph->bitmapTop = Signed7(bits(7, shadowPos + 35));
    glyph->dataOffset = static_cast<int32_t>(std::min<uint64_t>((shadowPos + 42) / 8, INT32_MAX));
}

// Returns a pointer into the font's own vectors, valid until the next Load. Any kind other than
// kPgfCharGlyph selects the shadow glyphs.
const PgfGlyph *PgfFont::GlyphAt(int64_t charCode, int glyphKind) const {
    if (charCode < firstChar_)
        return nullptr;
    int64_t i = charCode - firstChar_;
    // With firstChar_ 32, code 65 looks up map slot 33. A code beyond the map is used directly as
    // a glyph index, and the size check below decides whether it exists.
    if (i < static_cast<int64_t>(charMap_.size()))
        i = charMap_[i];
    const std::vector<PgfGlyph> &glyphs = glyphKind == kPgfCharGlyph ? glyphs_ : shadowGlyphs_;
    return i < static_cast<int64_t>(glyphs.size()) ? &glyphs[i] : nullptr;
}

// The flag concerns codes below firstChar_. GetCharInfo passes false and reports no such
// character, while DrawCharacter passes true and draws the alternative.
const PgfGlyph *PgfFont::FindGlyph(int charCode, int altCharCode, int glyphKind, bool altWhenBelowFirst) const {
    if (charCode < firstChar_ && !altWhenBelowFirst)
        return nullptr;
    if (const PgfGlyph *glyph = GlyphAt(charCode, glyphKind))
        return glyph;
    return GlyphAt(altCharCode, glyphKind);
}

bool PgfFont::GetCharInfo(int charCode, uint32_t charInfoAddress, int altCharCode, int glyphKind) const {
    // Cleared before the lookup, so a missing character leaves zeros in guest memory and not old
    // data.
    for (uint32_t i = 0; i < kFontCharInfoSize; i += 4)
        WriteGuestU32(0, charInfoAddress + i);
    const PgfGlyph *glyph = FindGlyph(charCode, altCharCode, glyphKind, false);
    if (!glyph)
        return false;
    // Fourteen words fill bytes 0 to 55, and the two 16-bit shadow fields follow at 56 and 58. The
    // eighth word is derived: yAdjustH 640 and dimensionV 768 give -128, which is -2 pixels.
    const int32_t fields[14] = {
        glyph->bitmapWidth, glyph->bitmapHeight, glyph->bitmapLeft, glyph->bitmapTop,
        glyph->dimensionH,  glyph->dimensionV,   glyph->yAdjustH,   WrappingDifference(glyph->yAdjustH, glyph->dimensionV),
        glyph->xAdjustH,    glyph->yAdjustH,     glyph->xAdjustV,   glyph->yAdjustV,
        glyph->advanceH,    glyph->advanceV,
    };
    for (int i = 0; i < 14; ++i)
        WriteGuestU32(static_cast<uint32_t>(fields[i]), charInfoAddress + 4 * i);
    WriteGuestU16(static_cast<uint16_t>(glyph->shadowFlags), charInfoAddress + 56);
    WriteGuestU16(static_cast<uint16_t>(glyph->shadowId), charInfoAddress + 58);
    return true;
}

void PgfFont::GetFontInfo(uint32_t fontInfoAddress) const {
    // Listed in the order the guest structure expects, which differs from header order: the pair
    // at 244 and 248 comes first.
    static const size_t kMetricOffsets[10] = {244, 248, 212, 216, 220, 224, 228, 232, 236, 240};
    for (int i = 0; i < 10; ++i) {
        const int32_t value = HeaderS32(kMetricOffsets[i]);
        // Each value is written twice, as an integer in 1/64 units and, 40 bytes further on, as a
        // float in whole units: 768 also appears as 12.0.
        const float scaled = static_cast<float>(value) * 0.015625f;
        uint32_t floatBits;
        memcpy(&floatBits, &scaled, 4);
        WriteGuestU32(static_cast<uint32_t>(value), fontInfoAddress + 4 * i);
        WriteGuestU32(floatBits, fontInfoAddress + 40 + 4 * i);
    }
    WriteGuestU16(HeaderU16(252), fontInfoAddress + 80);
    WriteGuestU16(HeaderU16(254), fontInfoAddress + 82);
    WriteGuestU32(static_cast<uint32_t>(glyphs_.size()), fontInfoAddress + 84);
    WriteGuestU32(0, fontInfoAddress + 88);
    // Bytes 92 to 259 of the guest structure are not written here.
    WriteGuestU8(header_[kBitsPerPixel], fontInfoAddress + 260);
}

// Returns one byte per pixel in row order, or an empty vector if the glyph has no area or its
// direction is neither 1 nor 2. Width and height come from 7-bit fields, so their product stays
// small.
std::vector<uint8_t> PgfFont::DecodeBitmap(const PgfGlyph &glyph) const {
    const int direction = glyph.glyphFlags & 3;
    if (glyph.bitmapWidth <= 0 || glyph.bitmapHeight <= 0 || (direction != 1 && direction != 2))
        return {};
    const int width = glyph.bitmapWidth;
    const int height = glyph.bitmapHeight;
    const int total = width * height;
    std::vector<uint8_t> pixels(total, 0);
    const uint8_t *data = glyphData_.data();
    const size_t size = glyphData_.size();
    const uint64_t sizeBits = static_cast<uint64_t>(size) * 8;
    uint64_t pos = static_cast<uint64_t>(glyph.dataOffset) * 8;

    int produced = 0;
    // Direction 1 fills rows and direction 2 fills columns: in a 4 by 3 bitmap the sixth pixel
    // lands at x 1, y 1 or at x 1, y 2. Multiplying by 17 spreads 0 to 15 over 0 to 255.
    auto put = [&](uint32_t nibble) {
        const int x = direction == 1 ? produced % width : produced / height;
        const int y = direction == 1 ? produced / width : produced % height;
        pixels[y * width + x] = static_cast<uint8_t>(nibble * 17);
        ++produced;
    };
    // If the data runs out early, the pixels not reached keep their initial 0.
    while (produced < total && pos + 8 < sizeBits) {
        const uint32_t control = ReadBits(4, data, size, pos);
        pos += 4;
        // A control below 8 repeats the next nibble control + 1 times, so 2 then 15 gives three
        // pixels of 255. From 8 up, 16 - control literal nibbles follow: 14, 3, 10 gives 51 and
        // 170.
        if (control < 8) {
            const uint32_t value = ReadBits(4, data, size, pos);
            pos += 4;
            for (uint32_t n = 0; n <= control && produced < total; ++n)
                put(value);
        } else {
            // Literal nibbles past the end of the data read as 0.
            for (uint32_t n = control; n < 16 && produced < total; ++n) {
                put(ReadBits(4, data, size, pos));
                pos += 4;
            }
        }
    }
    return pixels;
}

void SetFontPixel(uint32_t buffer, int bytesPerLine, int bufferWidth, int bufferHeight, int x, int y,
                  uint8_t coverage, int pixelFormat) {
    if (x < 0 || x >= bufferWidth || y < 0 || y >= bufferHeight || pixelFormat < 0 || pixelFormat > 4)
        return;
    static const int kBytesPerPixel[5] = {0, 0, 1, 3, 4};
    const int bytesPerPixel = kBytesPerPixel[pixelFormat];
    // The 4-bit formats pack two pixels per byte, so a 64-byte line holds 128 of them, against 21
    // in the 24-bit format.
    const int pixelsPerLine = bytesPerPixel == 0 ? bytesPerLine * 2 : bytesPerLine / bytesPerPixel;
    // The declared width may exceed what a line holds; without this test such a pixel would land
    // in the next line.
    if (x >= pixelsPerLine)
        return;
    const uint32_t address = buffer + static_cast<uint32_t>(y) * static_cast<uint32_t>(bytesPerLine) +
                             static_cast<uint32_t>(bytesPerPixel == 0 ? x / 2 : x * bytesPerPixel);
    switch (pixelFormat) {
    case kFontPixel4Low:
    case kFontPixel4High: {
        uint8_t byte = ReadGuestU8(address);
        // For format value 0 an even x goes in the low nibble, for 1 an odd x does. The other half
        // of the byte belongs to the neighbouring pixel and is written back unchanged; coverage
        // 0xB7 is stored as 0xB.
        if ((x & 1) == pixelFormat)
            byte = static_cast<uint8_t>((byte & 0xF0) | (coverage >> 4));
        else
            byte = static_cast<uint8_t>((byte & 0x0F) | (coverage & 0xF0));
        WriteGuestU8(byte, address);
        break;
    }
    case kFontPixel8:
        WriteGuestU8(coverage, address);
        break;
    case kFontPixel24:
        WriteGuestU8(coverage, address);
        WriteGuestU8(coverage, address + 1);
        WriteGuestU8(coverage, address + 2);
        break;
    case kFontPixel32:
        // Repeats the coverage in all four bytes: 0x80 becomes 0x80808080.
        WriteGuestU32(coverage * 0x01010101u, address);
        break;
    }
}

void PgfFont::DrawCharacter(uint32_t glyphImageAddress, int clipX, int clipY, int clipWidth, int clipHeight,
                            int charCode, int altCharCode, int glyphKind) const {
    const PgfGlyph *glyph = FindGlyph(charCode, altCharCode, glyphKind, true);
    if (!glyph)
        return;
    if (glyph->bitmapWidth <= 0 || glyph->bitmapHeight <= 0) {
        DEBUG_LOG(Font, "Glyph with negative size, not rendering");
        return;
    }
    // Checked before decoding, because DecodeBitmap returns an empty vector for other directions
    // and the sampling below would index into it.
    const int direction = glyph->glyphFlags & 3;
    if (direction != 1 && direction != 2) {
        ERROR_LOG(Font, "Nonsense glyph bitmap direction flag");
        CompatReport::SendMessage("Nonsense glyph bitmap direction flag");
        return;
    }
    const std::vector<uint8_t> pixels = DecodeBitmap(*glyph);
    const int width = glyph->bitmapWidth;
    const int height = glyph->bitmapHeight;

    const int pixelFormat = static_cast<int32_t>(ReadGuestU32(glyphImageAddress));
    const int32_t xPos = static_cast<int32_t>(ReadGuestU32(glyphImageAddress + 4));
    const int32_t yPos = static_cast<int32_t>(ReadGuestU32(glyphImageAddress + 8));
    const int bufferWidth = ReadGuestU16(glyphImageAddress + 12);
    const int bufferHeight = ReadGuestU16(glyphImageAddress + 14);
    const int bytesPerLine = ReadGuestU16(glyphImageAddress + 16);
    const uint32_t buffer = ReadGuestU32(glyphImageAddress + 20);

    // The shift rounds down and the mask keeps the remainder, also for negative positions: -32
    // gives pixel -1 and fraction 32, which is -0.5.
    const int64_t xo = xPos >> 6;
    const int64_t yo = yPos >> 6;
    const uint32_t fx = static_cast<uint32_t>(xPos & 63);
    const uint32_t fy = static_cast<uint32_t>(yPos & 63);
    // A negative clip origin counts as 0 and a negative clip size as 8192.
    const int64_t cx = clipX < 0 ? 0 : clipX;
    const int64_t cy = clipY < 0 ? 0 : clipY;
    const int64_t cw = clipWidth < 0 ? 8192 : clipWidth;
    const int64_t ch = clipHeight < 0 ? 8192 : clipHeight;
    // The loop runs in glyph coordinates, so the glyph's position is subtracted from the clip
    // edges: a clip starting at 10 with the glyph at 4 skips six columns.
    const int64_t xStart = std::max(cx, xo) - xo;
    // A fractional position spreads the last column into one more pixel; yEnd does the same for
    // rows.
    const int64_t xEnd = std::min<int64_t>(width + (fx != 0 ? 1 : 0), cx + cw - xo);
    const int64_t yStart = std::max(cy, yo) - yo;
    const int64_t yEnd = std::min<int64_t>(height + (fy != 0 ? 1 : 0), cy + ch - yo);

    // Outside the bitmap coverage is 0, which lets the blend below read one pixel beyond each
    // edge.
    auto at = [&](int64_t x, int64_t y) -> uint32_t {
        if (x < 0 || x >= width || y < 0 || y >= height)
            return 0;
        return pixels[y * width + x];
    };
    for (int64_t y = yStart; y < yEnd; ++y) {
        for (int64_t x = xStart; x < xEnd; ++x) {
            uint32_t coverage;
            if (fx == 0 && fy == 0) {
                coverage = at(x, y);
            } else {
                // Blends four neighbours with weights that add up to 64 * 64 = 4096, hence the
                // shift by 12. With fx 16, fy 0, an empty pixel and 255 to its left, the result is
                // 63. It cannot exceed 255, so the cast to a byte loses nothing.
                coverage = ((at(x, y) * (64 - fx) + at(x - 1, y) * fx) * (64 - fy) +
                            (at(x, y - 1) * (64 - fx) + at(x - 1, y - 1) * fx) * fy) >>
                           12;
            }
            SetFontPixel(buffer, bytesPerLine, bufferWidth, bufferHeight, static_cast<int>(x + xo),
                         static_cast<int>(y + yo), static_cast<uint8_t>(coverage), pixelFormat);
        }
    }
    // Reports the whole buffer, not just the glyph's rectangle. The product is computed unsigned
    // because two 16-bit sizes can exceed the range of int.
    if (CurrentGpuEngine)
        CurrentGpuEngine->ForgetCachedRange(buffer, static_cast<uint32_t>(bytesPerLine) * static_cast<uint32_t>(bufferHeight), 2);
}
