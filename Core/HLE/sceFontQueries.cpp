// Stand-ins for the font library's queries, glyph images and settings: each logs its call and
// answers 0 until this file gets their real bodies.

#include "Core/HLE/sceFont.h"
#include "common/Log.h"

int sceFontSetResolution(uint32_t libHandle, float hRes, float vRes) {
    ERROR_LOG(Font, "UNIMPL sceFontSetResolution(%08x, %f, %f)", libHandle, hRes, vRes);
    return 0;
}
int sceFontGetNumFontList(uint32_t libHandle, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetNumFontList(%08x, %08x)", libHandle, errorCodePtr);
    return 0;
}
int sceFontGetFontList(uint32_t libHandle, uint32_t fontStylePtr, int numFonts) {
    ERROR_LOG(Font, "UNIMPL sceFontGetFontList(%08x, %08x, %i)", libHandle, fontStylePtr, numFonts);
    return 0;
}
int sceFontFindOptimumFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontFindOptimumFont(%08x, %08x, %08x)", libHandle, fontStylePtr, errorCodePtr);
    return 0;
}
int sceFontFindFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontFindFont(%08x, %08x, %08x)", libHandle, fontStylePtr, errorCodePtr);
    return 0;
}
int sceFontGetFontInfoByIndexNumber(uint32_t libHandle, uint32_t fontInfoPtr, uint32_t index) {
    ERROR_LOG(Font, "UNIMPL sceFontGetFontInfoByIndexNumber(%08x, %08x, %i)", libHandle, fontInfoPtr, index);
    return 0;
}
int sceFontGetFontInfo(uint32_t fontHandle, uint32_t fontInfoPtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetFontInfo(%08x, %08x)", fontHandle, fontInfoPtr);
    return 0;
}
int sceFontGetCharInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetCharInfo(%08x, %x, %08x)", fontHandle, charCode, charInfoPtr);
    return 0;
}
int sceFontGetShadowInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetShadowInfo(%08x, %x, %08x)", fontHandle, charCode, charInfoPtr);
    return 0;
}
int sceFontGetCharImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetCharImageRect(%08x, %x, %08x)", fontHandle, charCode, charRectPtr);
    return 0;
}
int sceFontGetShadowImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetShadowImageRect(%08x, %x, %08x)", fontHandle, charCode, charRectPtr);
    return 0;
}
int sceFontGetCharGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetCharGlyphImage(%08x, %x, %08x)", fontHandle, charCode, glyphImagePtr);
    return 0;
}
int sceFontGetCharGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                  int clipYPos, int clipWidth, int clipHeight) {
    ERROR_LOG(Font, "UNIMPL sceFontGetCharGlyphImage_Clip(%08x, %x, %08x, %i, %i, %i, %i)", fontHandle, charCode,
              glyphImagePtr, clipXPos, clipYPos, clipWidth, clipHeight);
    return 0;
}
float sceFontPixelToPointH(uint32_t libHandle, float fontPixelsH, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontPixelToPointH(%08x, %f, %08x)", libHandle, fontPixelsH, errorCodePtr);
    return 0;
}
float sceFontPixelToPointV(uint32_t libHandle, float fontPixelsV, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontPixelToPointV(%08x, %f, %08x)", libHandle, fontPixelsV, errorCodePtr);
    return 0;
}
float sceFontPointToPixelH(uint32_t libHandle, float fontPointsH, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontPointToPixelH(%08x, %f, %08x)", libHandle, fontPointsH, errorCodePtr);
    return 0;
}
float sceFontPointToPixelV(uint32_t libHandle, float fontPointsV, uint32_t errorCodePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontPointToPixelV(%08x, %f, %08x)", libHandle, fontPointsV, errorCodePtr);
    return 0;
}
int sceFontSetAltCharacterCode(uint32_t libHandle, uint32_t charCode) {
    ERROR_LOG(Font, "UNIMPL sceFontSetAltCharacterCode(%08x, %x)", libHandle, charCode);
    return 0;
}
int sceFontGetShadowGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr) {
    ERROR_LOG(Font, "UNIMPL sceFontGetShadowGlyphImage(%08x, %x, %08x)", fontHandle, charCode, glyphImagePtr);
    return 0;
}
int sceFontGetShadowGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                    int clipYPos, int clipWidth, int clipHeight) {
    ERROR_LOG(Font, "UNIMPL sceFontGetShadowGlyphImage_Clip(%08x, %x, %08x, %i, %i, %i, %i)", fontHandle, charCode,
              glyphImagePtr, clipXPos, clipYPos, clipWidth, clipHeight);
    return 0;
}
