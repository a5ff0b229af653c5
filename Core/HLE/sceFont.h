#pragma once

// The guest's font library: libraries whose block the game allocates through its own allocation
// function, the console's internal fonts, and fonts opened from user files or user memory. The
// glyph work is PgfFont's.

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Font/PGF.h"
#include "Core/HLE/sceKernelThread.h"

constexpr uint32_t kFontErrorOutOfMemory = 0x80460001;
constexpr uint32_t kFontErrorInvalidLibId = 0x80460002;
constexpr uint32_t kFontErrorInvalidParameter = 0x80460003;
constexpr uint32_t kFontErrorHandlerOpenFailed = 0x80460005;
constexpr uint32_t kFontErrorTooManyOpenFonts = 0x80460009;
constexpr uint32_t kFontErrorInvalidFontData = 0x8046000A;
constexpr uint32_t kFontErrorFindBadPointer = 0x800001FF;
constexpr uint32_t kFontErrorNewLibBadPointer = 0x800200D3;

constexpr int kInternalFontCount = 19;
constexpr uint32_t kMaxFontsPerLib = 9;
constexpr uint32_t kFontLibBlockHeaderSize = 76;
constexpr uint32_t kFontSlotSize = 636;
constexpr uint32_t kFontStyleSize = 168;

// The guest's style record, 168 bytes, little-endian like the host.
struct FontStyle {
    float fontH = 0;
    float fontV = 0;
    float fontHRes = 0;
    float fontVRes = 0;
    float fontWeight = 0;
    uint16_t fontFamily = 0;
    uint16_t fontStyle = 0;
    uint16_t fontStyleSub = 0;
    uint16_t fontLanguage = 0;
    uint16_t fontRegion = 0;
    uint16_t fontCountry = 0;
    char fontName[64] = {};
    char fontFileName[64] = {};
    uint32_t fontAttributes = 0;
    uint32_t fontExpire = 0;
};
static_assert(sizeof(FontStyle) == kFontStyleSize);

// The guest's parameters of sceFontNewLib, 44 bytes.
struct FontNewLibParams {
    uint32_t userDataAddr = 0;
    uint32_t numFonts = 0;
    uint32_t cacheDataAddr = 0;
    uint32_t allocFuncAddr = 0;
    uint32_t freeFuncAddr = 0;
    uint32_t more[6] = {};
};
static_assert(sizeof(FontNewLibParams) == 44);

// A loaded font with its style; `valid` is PgfFont::Load's answer.
struct FontFace {
    PgfFont pgf;
    FontStyle style;
    bool valid = false;

    // An internal font: the style comes from its table row.
    FontFace(const uint8_t *data, size_t size, const FontStyle &rowStyle);
    // A user font: sizes and resolutions from the header's 26.6 values, the rest zero.
    FontFace(const uint8_t *data, size_t size);
};

struct FontLib {
    std::vector<uint32_t> fonts;  // slot handles
    std::vector<int> isfontopen;  // 1 = open
    FontNewLibParams params;
    float fontHRes = 128.0f;
    float fontVRes = 128.0f;
    int32_t fileFontHandle = -1;
    uint32_t handle = 0;  // 0 until the allocation returned, and after sceFontDoneLib
    int32_t altCharCode = 0x5F;
    uint32_t nfl = 0;  // the guest block, kept after sceFontDoneLib

    // Called with the block the game's allocator returned.
    void AllocDone(uint32_t blockAddress);
};

enum FontOpenMode : int32_t {
    kFontOpenInternalStingy = 0,
    kFontOpenInternalFull = 1,
    kFontOpenUserFile = 2,
    kFontOpenUserFileFull = 3,
    kFontOpenUserMemory = 4,
};

struct OpenFontRecord {
    OpenFontRecord(int32_t libIndex, FontFace *face, uint32_t handle, int32_t mode);
    ~OpenFontRecord();
    OpenFontRecord(const OpenFontRecord &) = delete;
    OpenFontRecord &operator=(const OpenFontRecord &) = delete;
    bool OwnsFace() const { return mode >= kFontOpenUserFile; }

    int32_t libIndex;
    FontFace *face;
    uint32_t handle;
    int32_t mode;
    bool open = true;
};

// Runs when the game's allocation function returns: completes the library with the block in V0.
class PostAllocCallback : public MipsCallAction {
public:
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    static MipsCallAction *Create();

    int32_t fontLibID = 0;
    uint32_t errorCodePtr = 0;
};

// Keeps V0 as the library's open-file handle; only a saved state brings one back.
class PostOpenCallback : public MipsCallAction {
public:
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    static MipsCallAction *Create();

    int32_t fontLibID = 0;
};

int FontPostAllocActionType();
int FontPostOpenActionType();

// Lookups for the library's calls; both log at Error when they find nothing.
FontLib *GetFontLib(uint32_t libHandle);
OpenFontRecord *GetLoadedFont(uint32_t fontHandle, bool allowClosed);
// The library of a font record; null when its index is out of range.
FontLib *FontLibAt(int32_t libIndex);
// The internal fonts that loaded or failed to load, in table order, missing files left out.
const std::vector<std::unique_ptr<FontFace>> &InternalFonts();
// The style of an internal font table row (0-18).
FontStyle InternalFontRowStyle(int row);

void __FontStartup();
void __FontTeardown();
void RegisterHleTable_sceLibFont();
void RegisterHleTable_sceLibFttt();

uint32_t sceFontNewLib(uint32_t paramPtr, uint32_t errorCodePtr);
int sceFontDoneLib(uint32_t libHandle);
int sceFontCalcMemorySize();
uint32_t sceFontOpen(uint32_t libHandle, uint32_t index, uint32_t mode, uint32_t errorCodePtr);
uint32_t sceFontOpenUserFile(uint32_t libHandle, uint32_t fileNamePtr, uint32_t mode, uint32_t errorCodePtr);
uint32_t sceFontOpenUserMemory(uint32_t libHandle, uint32_t memoryFontPtr, uint32_t memoryFontLength,
                               uint32_t errorCodePtr);
int sceFontClose(uint32_t fontHandle);
int sceFontFlush(uint32_t fontHandle);

// The queries, glyph images and settings; sceFontQueries.cpp holds them.
int sceFontSetResolution(uint32_t libHandle, float hRes, float vRes);
int sceFontGetNumFontList(uint32_t libHandle, uint32_t errorCodePtr);
int sceFontGetFontList(uint32_t libHandle, uint32_t fontStylePtr, int numFonts);
int sceFontFindOptimumFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr);
int sceFontFindFont(uint32_t libHandle, uint32_t fontStylePtr, uint32_t errorCodePtr);
int sceFontGetFontInfoByIndexNumber(uint32_t libHandle, uint32_t fontInfoPtr, uint32_t index);
int sceFontGetFontInfo(uint32_t fontHandle, uint32_t fontInfoPtr);
int sceFontGetCharInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr);
int sceFontGetShadowInfo(uint32_t fontHandle, uint32_t charCode, uint32_t charInfoPtr);
int sceFontGetCharImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr);
int sceFontGetShadowImageRect(uint32_t fontHandle, uint32_t charCode, uint32_t charRectPtr);
int sceFontGetCharGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr);
int sceFontGetCharGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                  int clipYPos, int clipWidth, int clipHeight);
float sceFontPixelToPointH(uint32_t libHandle, float fontPixelsH, uint32_t errorCodePtr);
float sceFontPixelToPointV(uint32_t libHandle, float fontPixelsV, uint32_t errorCodePtr);
float sceFontPointToPixelH(uint32_t libHandle, float fontPointsH, uint32_t errorCodePtr);
float sceFontPointToPixelV(uint32_t libHandle, float fontPointsV, uint32_t errorCodePtr);
int sceFontSetAltCharacterCode(uint32_t libHandle, uint32_t charCode);
int sceFontGetShadowGlyphImage(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr);
int sceFontGetShadowGlyphImage_Clip(uint32_t fontHandle, uint32_t charCode, uint32_t glyphImagePtr, int clipXPos,
                                    int clipYPos, int clipWidth, int clipHeight);
