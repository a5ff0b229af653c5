// The font library's calls on an existing library or an opened font: finding internal fonts by
// style, character information, glyph images, font information and the font list, the library's
// resolution and alternative character, and pixel-point conversions.
//
// Every guest record is checked as a whole range before it is read or written, so the records
// PgfFont reads and writes in place never reach past valid memory.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceFont.h"
#include "Core/MemMap.h"
#include "common/Log.h"

// An Error line and a problem report of the same text.
#define FONT_FAULT(...)                         \
    do {                                        \
        ERROR_LOG(Font, __VA_ARGS__);           \
        CompatReport::SendMessage(__VA_ARGS__); \
    } while (0)

namespace {

// The last field read here is the buffer address at offset 20, so 20 + 4 bytes make up the whole
// record.
constexpr uint32_t kGlyphImageSize = 24;

// Calls that report through an error word test its address with this first, because every later
// failure is written there. When it is false, the return value alone can carry the failure.
bool ValidWord(uint32_t address) {
    return IsValidGuestRange(address, 4);
}

// Character codes are 16 bits wide.
int CharCode(uint32_t code) {
    // Higher bits are dropped, not refused: 0x10041 is looked up as 0x41. The result is never
    // negative, so it cannot be confused with the -1 AltCharCodeOf gives when there is no library.
    return static_cast<int>(code & 0xFFFF);
}

// The alternative code of a font's library; -1 when no library stands at its index.
int AltCharCodeOf(const OpenFontRecord &font) {
    // The code is read from the library at every use, not kept in the font record, so a change
    // made by sceFontSetAltCharacterCode also reaches fonts that are already open.
    const FontLib *lib = FontLibAt(font.libIndex);
    return lib ? lib->altCharCode : -1;
}

// The library's guest block, when it is there to be updated.
bool HasGuestBlock(const FontLib &lib) {
    // The 76 bytes cover every offset the setters below write: the floats at 56 and 60 and the
    // 16-bit code at 72. A false answer only skips the guest's copy; the host's FontLib is updated
    // either way.
    return IsValidGuestRange(lib.nfl, kFontLibBlockHeaderSize);
}

// The bit pattern is stored, not the converted number: 128.0f goes out as 0x43000000. A plain
// conversion to uint32_t would write 128 instead.
void WriteGuestFloat(float value, uint32_t address) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    WriteGuestU32(bits, address);
}

// The caller must have checked all kFontStyleSize bytes at the address. Searching on a copy keeps
// the criteria fixed during the loop over the fonts.
FontStyle ReadStyle(uint32_t address) {
    FontStyle style;
    CopyFromGuest(&style, address, sizeof(style));
    return style;
}

// A name criterion: empty matches anything. Guest names need not be terminated.
bool NameMatches(const char (&wanted)[64], const char (&have)[64]) {
    // The comparison stops at a terminator or after 64 bytes, whichever comes first, so a name
    // that fills its whole field is still compared within bounds. Case counts.
    return wanted[0] == 0 || strncmp(wanted, have, sizeof(wanted)) == 0;
}

// The bytes a draw can reach in a glyph image's buffer: each line up to its pitch, the last
// one only as far as its pixels go (pixels past the pitch are never written).
uint64_t GlyphBufferExtent(uint32_t glyphImagePtr) {
    // The 24-byte record must be known to be valid before this reads it. Example: a 4-bit format,
    // width 10, height 3 and pitch 8 give 16 pixels per line, 10 of them used, a last line of 5
    // bytes and an extent of 2 * 8 + 5 = 21. A clip is not considered, so the extent describes the
    // whole image.
    const int32_t format = static_cast<int32_t>(ReadGuestU32(glyphImagePtr));
    const uint32_t width = ReadGuestU16(glyphImagePtr + 12);
    const uint32_t height = ReadGuestU16(glyphImagePtr + 14);
    const uint32_t bytesPerLine = ReadGuestU16(glyphImagePtr + 16);
    // The signed format lets huge guest values fail as negatives. The table below has five
    // entries, so the formats accepted here must stay within 0 to 4. An extent of 0 means that no
    // byte can be written.
    if (format < kFontPixel4Low || format > kFontPixel32 || width == 0 || height == 0)
        return 0;
    // A 0 marks the 4-bit formats, which hold two pixels in a byte and need their own arithmetic
    // below.
    static const uint32_t kBytesPerPixel[5] = {0, 0, 1, 3, 4};
    const uint32_t bytesPerPixel = kBytesPerPixel[format];
    // The division drops a pixel that does not fit completely: a pitch of 32 at 3 bytes per pixel
    // holds 10 pixels, and the 2 bytes left over are not counted.
    const uint32_t pixelsPerLine = bytesPerPixel == 0 ? bytesPerLine * 2 : bytesPerLine / bytesPerPixel;
    const uint32_t pixels = std::min(width, pixelsPerLine);
    // This happens when the pitch is shorter than one pixel, such as 2 bytes at 4 bytes per pixel,
    // or is zero.
    if (pixels == 0)
        return 0;
    // An odd number of 4-bit pixels still occupies its last byte, so 5 pixels need 3 bytes.
    const uint32_t lastLine = bytesPerPixel == 0 ? (pixels + 1) / 2 : pixels * bytesPerPixel;
    // The zero-height return above keeps height - 1 from wrapping. The last line never exceeds the
    // pitch, so the largest possible sum is 65535 * 65535.
    return uint64_t(height - 1) * bytesPerLine + lastLine;
}

// An image that can receive no pixels passes whatever its buffer address is, so a game may hand
// over an empty image without a buffer. Otherwise the full extent must be valid, even if the clip
// of the call would touch only a part of it.
bool GlyphBufferValid(uint32_t glyphImagePtr) {
    const uint64_t extent = GlyphBufferExtent(glyphImagePtr);
    return extent == 0 || (extent <= UINT32_MAX && IsValidGuestRange(ReadGuestU32(glyphImagePtr + 20),
                                                                     static_cast<uint32_t>(extent)));
}

// The glyph-image calls differ in their texts, their glyph kind and their clip.
struct GlyphImageCall {
    // These are printf formats used with one fixed argument order: font handle, character code,
    // image pointer, then the four clip values. A text may leave out values at the end but must
    // not reorder them.
    const char *badImage;
    const char *badFont;
    const char *badBuffer;
    const char *call;
    int glyphKind;
};

// The initialisers follow the field order of GlyphImageCall. Swapping two texts would still
// compile and only show up as misleading log lines.
const GlyphImageCall kCharGlyphImage = {
    "sceFontGetCharGlyphImage(%x, %x, %x): bad glyphImage pointer",
    "sceFontGetCharGlyphImage(%x, %x, %x): bad font",
    "sceFontGetCharGlyphImage(%x, %x, %x): bad glyph buffer",
    "sceFontGetCharGlyphImage(%x, %x, %x)",
    kPgfCharGlyph,
};
const GlyphImageCall kShadowGlyphImage = {
    "sceFontGetShadowGlyphImage(%x, %x, %x): bad glyphImage pointer",
    "sceFontGetShadowGlyphImage(%x, %x, %x): bad font",
    "sceFontGetShadowGlyphImage(%x, %x, %x): bad glyph buffer",
    "sceFontGetShadowGlyphImage(%x, %x, %x)",
    kPgfShadowGlyph,
};
const GlyphImageCall kCharGlyphImageClip = {
    "sceFontGetCharGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad glyphImage pointer",
    "sceFontGetCharGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad font",
    "sceFontGetCharGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad glyph buffer",
    "sceFontGetCharGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i)",
    kPgfCharGlyph,
};
const GlyphImageCall kShadowGlyphImageClip = {
    "sceFontGetShadowGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad glyphImage pointer",
    "sceFontGetShadowGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad font",
    "sceFontGetShadowGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i): bad glyph buffer",
    "sceFontGetShadowGlyphImage_Clip(%08x, %i, %08x, %i, %i, %i, %i)",
    kPgfShadowGlyph,
};

// Every text gets all seven values; the non-clip texts print the first three.

int DrawGlyphImage(const GlyphImageCall &texts, uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr,
                   int clipX, int clipY, int clipWidth, int clipHeight) {
    // The record comes first because GlyphBufferValid reads its fields from guest memory. This
    // failure is only logged, while the two below also send a report.
    if (!IsValidGuestRange(glyphImagePtr, kGlyphImageSize)) {
        ERROR_LOG(Font, texts.badImage, fontHandle, charCode, glyphImagePtr, clipX, clipY, clipWidth, clipHeight);
        return kFontErrorInvalidParameter;
    }
    // The true argument allows closed fonts, so this path does not insist that the font is still
    // open. The same holds for the other font queries below.
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    if (!font) {
        FONT_FAULT(texts.badFont, fontHandle, charCode, glyphImagePtr, clipX, clipY, clipWidth, clipHeight);
        return kFontErrorInvalidParameter;
    }
    // The draw writes straight into guest memory, so the buffer has to be proved valid before
    // DrawCharacter runs.
    if (!GlyphBufferValid(glyphImagePtr)) {
        FONT_FAULT(texts.badBuffer, fontHandle, charCode, glyphImagePtr, clipX, clipY, clipWidth, clipHeight);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, texts.call, fontHandle, charCode, glyphImagePtr, clipX, clipY, clipWidth, clipHeight);
    font->face->pgf.DrawCharacter(glyphImagePtr, clipX, clipY, clipWidth, clipHeight, CharCode(charCode),
                                  AltCharCodeOf(*font), texts.glyphKind);
    return 0;
}

// The three formats take the library handle, the value to convert and the error address, in that
// order.
struct ConversionTexts {
    const char *badErrorAddress;
    const char *badLib;
    const char *call;
};

// The checks the four conversions share; null when the call fails (the error word is written).
FontLib *ConversionLib(const ConversionTexts &texts, uint32_t libHandle, float value, uint32_t errorCodePtr) {
    // With a bad error address nothing is written to the guest at all; its only sign of failure is
    // the 0.0f that the callers return for null.
    if (!ValidWord(errorCodePtr)) {
        FONT_FAULT(texts.badErrorAddress, libHandle, value, errorCodePtr);
        return nullptr;
    }
    FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT(texts.badLib, libHandle, value, errorCodePtr);
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return nullptr;
    }
    DEBUG_LOG(Font, texts.call, libHandle, value, errorCodePtr);
    // Success is recorded before the conversion is done, because the arithmetic that follows has
    // no failure of its own to report.
    WriteGuestU32(0, errorCodePtr);
    return lib;
}

// The function name is turned into a string and joined to the adjacent literals, giving the three
// texts in the field order of ConversionTexts. The name passed in must therefore be spelled
// exactly as it should appear in the log.
#define CONVERSION_TEXTS(name) \
    {#name "(%08x, %f, %08x): invalid error address", #name "(%08x, %f, %08x): invalid font lib", \
     #name "(%08x, %f, %08x)"}

const ConversionTexts kPixelToPointHTexts = CONVERSION_TEXTS(sceFontPixelToPointH);
const ConversionTexts kPixelToPointVTexts = CONVERSION_TEXTS(sceFontPixelToPointV);
const ConversionTexts kPointToPixelHTexts = CONVERSION_TEXTS(sceFontPointToPixelH);
const ConversionTexts kPointToPixelVTexts = CONVERSION_TEXTS(sceFontPointToPixelV);

// 1/72 in single precision, as the library multiplies by it.
float OneSeventySecond() {
    // Giving the bits fixes the exact single-precision factor, about 0.0138889. Dividing by 72
    // instead could differ from this multiplication in the last bit of a result.
    const uint32_t bits = 0x3C638E39;
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

// The order of the two steps decides the rounding, so they should not be merged or swapped.
// Example: 36 points at resolution 128 give 4608, and 4608 / 72 is 64 pixels.
float PointsToPixels(float points, float resolution) {
    const float scaled = points * resolution;
    return scaled * OneSeventySecond();
}

// This is the inverse, again with a fixed order: 64 pixels * 72 = 4608, divided by 128 gives 36
// points. The divisor starts at 128, and sceFontSetResolution accepts only values above zero.
float PixelsToPoints(float pixels, float resolution) {
    const float scaled = pixels * 72.0f;
    return scaled / resolution;
}

// The record is written in place by PgfFont, so the caller must have checked kFontCharInfoSize
// bytes at charInfoPtr.
void WriteCharInfo(const OpenFontRecord &font, uint32_t charCode, uint32_t charInfoPtr, int glyphKind) {
    font.face->pgf.GetCharInfo(CharCode(charCode), charInfoPtr, AltCharCodeOf(font), glyphKind);
}

// The bitmap size from the lookup the character information makes, as two u16.
void WriteImageRect(const OpenFontRecord &font, uint32_t charCode, uint32_t rectPtr, int glyphKind) {
    // When the lookup finds no glyph, the rectangle becomes 0 by 0 and the guest call still
    // succeeds. The caller must have checked the 4 bytes at rectPtr.
    const PgfGlyph *glyph = font.face->pgf.FindGlyph(CharCode(charCode), AltCharCodeOf(font), glyphKind, false);
    WriteGuestU16(static_cast<uint16_t>(glyph ? glyph->bitmapWidth : 0), rectPtr);
    WriteGuestU16(static_cast<uint16_t>(glyph ? glyph->bitmapHeight : 0), rectPtr + 2);
}

// 1: some given criterion differs; 2: all given criteria match; 0: none was given. Style
// variant and region are not compared.
int MatchFontStyle(const FontStyle &face, const FontStyle &wanted) {
    // A zero number or an empty name means the criterion was not given. If only fontLanguage = 1
    // is wanted, faces with language 1 give 2 and the others give 1; a style with no criteria
    // gives 0 for every face. Sizes are left to the two find calls.
    bool anyCriterion = false;
    auto check = [&](bool given, bool equal) {
        anyCriterion |= given;
        return !given || equal;
    };
    // The chain stops at the first difference, so later criteria may go unnoticed by anyCriterion.
    // That does no harm, because a mismatch returns 1 before the flag is read.
    const bool matches = check(wanted.fontFamily != 0, wanted.fontFamily == face.fontFamily) &&
                         check(wanted.fontStyle != 0, wanted.fontStyle == face.fontStyle) &&
                         check(wanted.fontLanguage != 0, wanted.fontLanguage == face.fontLanguage) &&
                         check(wanted.fontCountry != 0, wanted.fontCountry == face.fontCountry) &&
                         check(wanted.fontName[0] != 0, NameMatches(wanted.fontName, face.fontName)) &&
                         check(wanted.fontFileName[0] != 0, NameMatches(wanted.fontFileName, face.fontFileName));
    if (!matches)
        return 1;
    return anyCriterion ? 2 : 0;
}

}  // namespace

int sceFontSetResolution(uint32_t libHandle, float hRes, float vRes) {
    FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontSetResolution(%08x, %f, %f): invalid font lib", libHandle, hRes, vRes);
        return kFontErrorInvalidLibId;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // Both values are tested before either is stored, so a refused call leaves the library
    // unchanged.
    if (!(hRes > 0) || !(vRes > 0)) {
        FONT_FAULT("sceFontSetResolution(%08x, %f, %f): negative value", libHandle, hRes, vRes);
        return kFontErrorInvalidParameter;
    }
    INFO_LOG(Font, "sceFontSetResolution(%08x, %f, %f)", libHandle, hRes, vRes);
    lib->fontHRes = hRes;
    lib->fontVRes = vRes;
    // The host's values are the ones used by the conversions and searches here; the guest block
    // only receives a copy, and its absence is not an error.
    if (HasGuestBlock(*lib)) {
        WriteGuestFloat(hRes, lib->nfl + 56);
        WriteGuestFloat(vRes, lib->nfl + 60);
    }
    return 0;
}

int sceFontGetNumFontList(uint32_t libHandle, uint32_t errorCodePtr) {
    if (!ValidWord(errorCodePtr)) {
        FONT_FAULT("sceFontGetNumFontList(%08x, %08x): invalid error address", libHandle, errorCodePtr);
        return kFontErrorInvalidParameter;
    }
    const FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontGetNumFontList(%08x, %08x): invalid font lib", libHandle, errorCodePtr);
        // The returned 0 could also be a real count, so the game has to read the error word to
        // tell the two apart.
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return 0;
    }
    DEBUG_LOG(Font, "sceFontGetNumFontList(%08x, %08x)", libHandle, errorCodePtr);
    WriteGuestU32(0, errorCodePtr);
    // A library can be found while its handle is 0, which means its allocation has not returned
    // yet or it has been finished. It then reports no fonts, without an error.
    return lib->handle != 0 ? static_cast<int>(InternalFonts().size()) : 0;
}

int sceFontGetFontList(uint32_t libHandle, uint32_t fontStylePtr, int numFonts) {
    const FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontGetFontList(%08x, %08x, %i): invalid font lib", libHandle, fontStylePtr, numFonts);
        return kFontErrorInvalidLibId;
    }
    const auto &fonts = InternalFonts();
    // A negative request becomes 0 and one that is too large is cut to the fonts present: with 19
    // fonts, asking for 40 gives 19. Clamping first also keeps the size multiplication below
    // small.
    const int count = lib->handle != 0 ? std::clamp(numFonts, 0, static_cast<int>(fonts.size())) : 0;
    // The entire output array is tested before the first record is stored, so a bad pointer never
    // leaves a half-written list.
    if (!IsValidGuestRange(fontStylePtr, static_cast<uint32_t>(count) * kFontStyleSize)) {
        FONT_FAULT("sceFontGetFontList(%08x, %08x, %i): invalid style pointer", libHandle, fontStylePtr, numFonts);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetFontList(%08x, %08x, %i)", libHandle, fontStylePtr, numFonts);
    // A record's position in this list is the index that the find calls return and that
    // sceFontGetFontInfoByIndexNumber accepts, so all of them must walk InternalFonts in the same
    // order.
    for (int i = 0; i < count; i++)
        StoreRecordToGuest(fontStylePtr + i * kFontStyleSize, &fonts[i]->style, kFontStyleSize);
    // Only the successful result is deferred; the failures above return at once.
    return static_cast<int>(DeferSyscallResult(0, "font list read", 100));
}

int sceFontFindOptimumFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr) {
    if (!ValidWord(errorCodePtr)) {
        FONT_FAULT("sceFontFindOptimumFont(%08x, %08x, %08x): invalid error address", libHandle, fontStylePtr,
                   errorCodePtr);
        return static_cast<int>(kFontErrorFindBadPointer);
    }
    const FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontFindOptimumFont(%08x, %08x, %08x): invalid font lib", libHandle, fontStylePtr,
                   errorCodePtr);
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        // Index 0 is also a valid answer, so only the error word shows that the search did not
        // take place.
        return 0;
    }
    if (!IsValidGuestRange(fontStylePtr, kFontStyleSize)) {
        FONT_FAULT("sceFontFindOptimumFont(%08x, %08x, %08x): invalid style address", libHandle, fontStylePtr,
                   errorCodePtr);
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return 0;
    }
    DEBUG_LOG(Font, "sceFontFindOptimumFont(%08x, %08x, %08x)", libHandle, fontStylePtr, errorCodePtr);
    const FontStyle wanted = ReadStyle(fontStylePtr);
    // A resolution missing from the request is taken from the library, so sceFontSetResolution
    // influences which font is chosen.
    const float hRes = wanted.fontHRes > 0 ? wanted.fontHRes : lib->fontHRes;
    const float vRes = wanted.fontVRes > 0 ? wanted.fontVRes : lib->fontVRes;
    const auto &fonts = InternalFonts();
    int optimum = -1;
    int nearlyMatching = -1;
    // One record distance serves both axes, so the nearest single measurement wins, whether
    // horizontal or vertical. Any finite distance beats the starting infinity.
    float best = std::numeric_limits<float>::infinity();
    for (int i = 0; i < static_cast<int>(fonts.size()); i++) {
        const FontStyle &face = fonts[i]->style;
        const int match = MatchFontStyle(face, wanted);
        if (match == 1)
            continue;
        if (wanted.fontH > 0) {
            // Size times resolution makes faces of different resolutions comparable. Wanting size
            // 10 at 128 means 1280; a face of 9 at 128 is 128 away and one of 10.5 at 128 is 64
            // away, so the second is preferred.
            const float d = std::fabs(face.fontH * face.fontHRes - wanted.fontH * hRes);
            // The strict comparison keeps the earlier font when two are equally near.
            if (d < best) {
                best = d;
                optimum = i;
            }
        }
        if (wanted.fontV > 0) {
            const float d = std::fabs(face.fontV * face.fontVRes - wanted.fontV * vRes);
            if (d < best) {
                best = d;
                optimum = i;
            }
        }
        // Later matches overwrite earlier ones, so the last font fulfilling all criteria is kept.
        // It decides the result only when no size distance chose a font, as when the request gives
        // no size.
        if (match == 2)
            nearlyMatching = i;
    }
    WriteGuestU32(0, errorCodePtr);
    // The order of preference is nearest size, then last style match, then font 0. This call
    // therefore always names some font with error 0, even when every face was ruled out, unlike
    // sceFontFindFont, which answers -1.
    if (optimum >= 0)
        return optimum;
    return nearlyMatching >= 0 ? nearlyMatching : 0;
}

int sceFontFindFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr) {
    if (!ValidWord(errorCodePtr)) {
        FONT_FAULT("sceFontFindFont(%x, %x, %x): invalid error address", libHandle, fontStylePtr, errorCodePtr);
        return static_cast<int>(kFontErrorFindBadPointer);
    }
    const FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontFindFont(%08x, %08x, %08x): invalid font lib", libHandle, fontStylePtr, errorCodePtr);
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return 0;
    }
    if (!IsValidGuestRange(fontStylePtr, kFontStyleSize)) {
        FONT_FAULT("sceFontFindFont(%08x, %08x, %08x): invalid style address", libHandle, fontStylePtr,
                   errorCodePtr);
        WriteGuestU32(kFontErrorInvalidParameter, errorCodePtr);
        return 0;
    }
    DEBUG_LOG(Font, "sceFontFindFont(%x, %x, %x)", libHandle, fontStylePtr, errorCodePtr);
    const FontStyle wanted = ReadStyle(fontStylePtr);
    // Only the horizontal resolution is needed, because no vertical size is compared below.
    const float hRes = wanted.fontHRes > 0 ? wanted.fontHRes : lib->fontHRes;
    const auto &fonts = InternalFonts();
    // Finding nothing is not an error: the word stays 0 and the return value -1 carries the
    // answer.
    WriteGuestU32(0, errorCodePtr);
    for (int i = 0; i < static_cast<int>(fonts.size()); i++) {
        const FontStyle &face = fonts[i]->style;
        if (MatchFontStyle(face, wanted) == 1)
            continue;
        // The products are compared with a tolerance of 0.001, so 10 at 128 equals 20 at 64, both
        // being 1280. Without a horizontal size, a face passes only if no vertical size was asked
        // for either; a request with just fontV ends in -1.
        const bool sizeMatches = wanted.fontH > 0
                                     ? std::fabs(face.fontH * face.fontHRes - wanted.fontH * hRes) <= 0.001
                                     : !(wanted.fontV > 0);
        // The first suitable font in table order wins, where sceFontFindOptimumFont keeps the last
        // for a request without sizes.
        if (sizeMatches)
            return i;
    }
    return -1;
}

int sceFontGetFontInfoByIndexNumber(uint32_t libHandle, uint32_t fontInfoPtr, uint32_t index) {
    const FontLib *lib = GetFontLib(libHandle);
    // Two states share this log text but not the code: an unknown handle is an invalid library,
    // while a library that exists with handle 0 is an invalid parameter.
    if (!lib || lib->handle == 0) {
        FONT_FAULT("sceFontGetFontInfoByIndexNumber(%08x, %08x, %i): invalid font lib", libHandle, fontInfoPtr,
                   index);
        return !lib ? kFontErrorInvalidLibId : kFontErrorInvalidParameter;
    }
    const auto &fonts = InternalFonts();
    // The index is unsigned, so a guest's -1 arrives as a huge number and is refused by this one
    // comparison.
    if (index >= fonts.size()) {
        FONT_FAULT("sceFontGetFontInfoByIndexNumber(%08x, %08x, %i): invalid font index", libHandle, fontInfoPtr,
                   index);
        return kFontErrorInvalidParameter;
    }
    if (!IsValidGuestRange(fontInfoPtr, kFontStyleSize)) {
        FONT_FAULT("sceFontGetFontInfoByIndexNumber(%08x, %08x, %i): invalid info pointer", libHandle, fontInfoPtr,
                   index);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetFontInfoByIndexNumber(%08x, %08x, %i)", libHandle, fontInfoPtr, index);
    StoreRecordToGuest(fontInfoPtr, &fonts[index]->style, kFontStyleSize);
    return 0;
}

int sceFontGetFontInfo(uint32_t fontHandle, uint32_t fontInfoPtr) {
    if (!IsValidGuestRange(fontInfoPtr, kFontInfoSize)) {
        ERROR_LOG(Font, "sceFontGetFontInfo(%x, %x): bad fontInfo pointer", fontHandle, fontInfoPtr);
        return kFontErrorInvalidParameter;
    }
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    if (!font) {
        FONT_FAULT("sceFontGetFontInfo(%x, %x): bad font", fontHandle, fontInfoPtr);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetFontInfo(%x, %x)", fontHandle, fontInfoPtr);
    // PgfFont fills the record first and the style is laid over it at offset 92. The style ends at
    // 92 + 168 = 260, so kFontInfoSize must not be smaller than that. For a user font this style
    // holds sizes and resolutions, with the rest zero.
    font->face->pgf.GetFontInfo(fontInfoPtr);
    StoreRecordToGuest(fontInfoPtr + 92, &font->face->style, kFontStyleSize);
    return 0;
}

int sceFontGetCharInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr) {
    // The pointer is tested before the font, so when both are bad the call logs the pointer and
    // sends no report.
    if (!IsValidGuestRange(charInfoPtr, kFontCharInfoSize)) {
        ERROR_LOG(Font, "sceFontGetCharInfo(%08x, %i, %08x): bad charInfo pointer", fontHandle, charCode,
                  charInfoPtr);
        return kFontErrorInvalidParameter;
    }
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    if (!font) {
        FONT_FAULT("sceFontGetCharInfo(%08x, %i, %08x): bad font", fontHandle, charCode, charInfoPtr);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetCharInfo(%08x, %i, %08x)", fontHandle, charCode, charInfoPtr);
    WriteCharInfo(*font, charCode, charInfoPtr, kPgfCharGlyph);
    return 0;
}

int sceFontGetShadowInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr) {
    if (!IsValidGuestRange(charInfoPtr, kFontCharInfoSize)) {
        ERROR_LOG(Font, "sceFontGetShadowInfo(%08x, %i, %08x): bad charInfo pointer", fontHandle, charCode,
                  charInfoPtr);
        return kFontErrorInvalidParameter;
    }
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    if (!font) {
        FONT_FAULT("sceFontGetShadowInfo(%08x, %i, %08x): bad font", fontHandle, charCode, charInfoPtr);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetShadowInfo(%08x, %i, %08x)", fontHandle, charCode, charInfoPtr);
    // The glyph kind is the only difference from sceFontGetCharInfo in what is looked up; the
    // record's layout and size are the same.
    WriteCharInfo(*font, charCode, charInfoPtr, kPgfShadowGlyph);
    return 0;
}

int sceFontGetCharImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr) {
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    // Here the font is tested before the pointer, the reverse of the character information calls,
    // so a call with both wrong is reported as a bad font.
    if (!font) {
        FONT_FAULT("sceFontGetCharImageRect(%08x, %i, %08x): bad font", fontHandle, charCode, charRectPtr);
        return kFontErrorInvalidParameter;
    }
    if (!IsValidGuestRange(charRectPtr, 4)) {
        FONT_FAULT("sceFontGetCharImageRect(%08x, %i, %08x): invalid rect pointer", fontHandle, charCode,
                   charRectPtr);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetCharImageRect(%08x, %i, %08x)", fontHandle, charCode, charRectPtr);
    WriteImageRect(*font, charCode, charRectPtr, kPgfCharGlyph);
    return 0;
}

int sceFontGetShadowImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr) {
    const OpenFontRecord *font = GetLoadedFont(fontHandle, true);
    if (!font) {
        FONT_FAULT("sceFontGetShadowImageRect(%08x, %i, %08x): bad font", fontHandle, charCode, charRectPtr);
        return kFontErrorInvalidParameter;
    }
    if (!IsValidGuestRange(charRectPtr, 4)) {
        FONT_FAULT("sceFontGetShadowImageRect(%08x, %i, %08x): invalid rect pointer", fontHandle, charCode,
                   charRectPtr);
        return kFontErrorInvalidParameter;
    }
    DEBUG_LOG(Font, "sceFontGetShadowImageRect(%08x, %i, %08x)", fontHandle, charCode, charRectPtr);
    // The size comes from the shadow glyph of the same character code, so it can differ from the
    // one sceFontGetCharImageRect gives.
    WriteImageRect(*font, charCode, charRectPtr, kPgfShadowGlyph);
    return 0;
}

// The four -1 values stand for a call without a clip. They also fill the arguments that this
// call's texts do not print.
int sceFontGetCharGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr) {
    return DrawGlyphImage(kCharGlyphImage, fontHandle, charCode, glyphImagePtr, -1, -1, -1, -1);
}

int sceFontGetCharGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                  int clipYPos, int clipWidth, int clipHeight) {
    // The clip goes on to DrawCharacter exactly as the game gave it. The buffer test does not
    // depend on it.
    return DrawGlyphImage(kCharGlyphImageClip, fontHandle, charCode, glyphImagePtr, clipXPos, clipYPos, clipWidth,
                          clipHeight);
}

int sceFontGetShadowGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr) {
    return DrawGlyphImage(kShadowGlyphImage, fontHandle, charCode, glyphImagePtr, -1, -1, -1, -1);
}

int sceFontGetShadowGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                    int clipYPos, int clipWidth, int clipHeight) {
    return DrawGlyphImage(kShadowGlyphImageClip, fontHandle, charCode, glyphImagePtr, clipXPos, clipYPos,
                          clipWidth, clipHeight);
}

float sceFontPixelToPointH(uint32_t libHandle, float fontPixelsH, uint32_t errorCodePtr) {
    // A converted value of 0 and a failed call both return 0.0f; the error word, where its address
    // is valid, tells them apart.
    const FontLib *lib = ConversionLib(kPixelToPointHTexts, libHandle, fontPixelsH, errorCodePtr);
    return lib ? PixelsToPoints(fontPixelsH, lib->fontHRes) : 0.0f;
}

float sceFontPixelToPointV(uint32_t libHandle, float fontPixelsV, uint32_t errorCodePtr) {
    const FontLib *lib = ConversionLib(kPixelToPointVTexts, libHandle, fontPixelsV, errorCodePtr);
    return lib ? PixelsToPoints(fontPixelsV, lib->fontVRes) : 0.0f;
}

float sceFontPointToPixelH(uint32_t libHandle, float fontPointsH, uint32_t errorCodePtr) {
    const FontLib *lib = ConversionLib(kPointToPixelHTexts, libHandle, fontPointsH, errorCodePtr);
    return lib ? PointsToPixels(fontPointsH, lib->fontHRes) : 0.0f;
}

float sceFontPointToPixelV(uint32_t libHandle, float fontPointsV, uint32_t errorCodePtr) {
    // The vertical calls differ from the horizontal ones in using fontVRes, so the same number can
    // convert differently once the two resolutions are set apart.
    const FontLib *lib = ConversionLib(kPointToPixelVTexts, libHandle, fontPointsV, errorCodePtr);
    return lib ? PointsToPixels(fontPointsV, lib->fontVRes) : 0.0f;
}

int sceFontSetAltCharacterCode(uint32_t libHandle, uint32_t charCode) {
    FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        FONT_FAULT("sceFontSetAltCharacterCode(%08x, %08x): invalid font lib", libHandle, charCode);
        return kFontErrorInvalidLibId;
    }
    INFO_LOG(Font, "sceFontSetAltCharacterCode(%08x, %08x)", libHandle, charCode);
    // The stored code is cut to 16 bits, so 0x1005F is kept as 0x5F. That also makes the 16-bit
    // copy in the guest block lossless.
    lib->altCharCode = CharCode(charCode);
    if (HasGuestBlock(*lib))
        WriteGuestU16(static_cast<uint16_t>(lib->altCharCode), lib->nfl + 72);
    return 0;
}
