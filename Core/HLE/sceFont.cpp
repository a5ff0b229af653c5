/*
 * Implements the guest's font library: libraries that live in a block of guest memory, and the
 * fonts opened in them from the built-in set, from a file or from guest memory. Creating a library
 * loads the built-in faces, then has the guest's own allocator supply the block; a callback fills
 * that block in and makes its address the library handle. Opening a font takes a free slot of the
 * library, whose guest address becomes the font handle. Handles lead through fontLibMap to an
 * index into fontLibList, and through fontMap to open or closed font records. A built-in face is
 * shared and stays with internalFonts, while a user face belongs to its record once the open has
 * succeeded.
 */
#include "Core/HLE/sceFont.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// The size is in 1/64 units, so 648 means 10.125 and 448 means 7.0.
struct InternalFontRow {
    const char *fileName;
    const char *fontName;
    int size26_6;
    uint16_t family;
    uint16_t style;
    uint16_t language;
    uint16_t country;
};

// Row order matters: faces are loaded in this order and the guest opens them by position. The
// table must also fill all kInternalFontCount rows, since an absent row would hand a null file
// name to LoadInternalFonts.
constexpr InternalFontRow kInternalFonts[kInternalFontCount] = {
    {"zh_gb.pgf", "FTT-NewRodin Pro DB", 648, 1, 103, 4, 1},
    {"jpn0.pgf", "FTT-NewRodin Pro DB", 648, 1, 103, 1, 1},
    {"ltn0.pgf", "FTT-NewRodin Pro Latin", 648, 1, 1, 2, 1},
    {"ltn1.pgf", "FTT-Matisse Pro Latin", 648, 2, 1, 2, 1},
    {"ltn2.pgf", "FTT-NewRodin Pro Latin", 648, 1, 2, 2, 1},
    {"ltn3.pgf", "FTT-Matisse Pro Latin", 648, 2, 2, 2, 1},
    {"ltn4.pgf", "FTT-NewRodin Pro Latin", 648, 1, 5, 2, 1},
    {"ltn5.pgf", "FTT-Matisse Pro Latin", 648, 2, 5, 2, 1},
    {"ltn6.pgf", "FTT-NewRodin Pro Latin", 648, 1, 6, 2, 1},
    {"ltn7.pgf", "FTT-Matisse Pro Latin", 648, 2, 6, 2, 1},
    {"ltn8.pgf", "FTT-NewRodin Pro Latin", 448, 1, 1, 2, 1},
    {"ltn9.pgf", "FTT-Matisse Pro Latin", 448, 2, 1, 2, 1},
    {"ltn10.pgf", "FTT-NewRodin Pro Latin", 448, 1, 2, 2, 1},
    {"ltn11.pgf", "FTT-Matisse Pro Latin", 448, 2, 2, 2, 1},
    {"ltn12.pgf", "FTT-NewRodin Pro Latin", 448, 1, 5, 2, 1},
    {"ltn13.pgf", "FTT-Matisse Pro Latin", 448, 2, 5, 2, 1},
    {"ltn14.pgf", "FTT-NewRodin Pro Latin", 448, 1, 6, 2, 1},
    {"ltn15.pgf", "FTT-Matisse Pro Latin", 448, 2, 6, 2, 1},
    {"kr0.pgf", "AsiaNHH(512Johab)", 648, 1, 1, 3, 3},
};

// Font records keep plain pointers to these faces. Each face has its own allocation, so its
// address holds while the vector grows.
std::vector<std::unique_ptr<FontFace>> internalFonts;
// A library is known by its index here, which font records and pending callbacks store. Entries
// are therefore not removed one at a time, not even by sceFontDoneLib; the list is emptied at
// teardown.
std::vector<std::unique_ptr<FontLib>> fontLibList;
// Guest library handle to index in fontLibList. An entry appears when the guest's allocator has
// returned a usable block.
std::map<uint32_t, int32_t> fontLibMap;
// Owns its records through plain pointers, so an entry must go through DeleteRecord before it is
// erased or replaced. Closed fonts stay in the map too.
std::map<uint32_t, OpenFontRecord *> fontMap;
// The action ids are -1 until __FontStartup registers the factories; sceFontNewLib needs the first
// one to make its callback.
int actionPostAllocCallback = -1;
int actionPostOpenCallback = -1;

// Keeps at most 63 characters. For a longer name strncpy writes no terminator, so the last byte is
// set by hand.
void CopyName(char (&to)[64], const char *from) {
    strncpy(to, from, sizeof(to) - 1);
    to[sizeof(to) - 1] = 0;
}

bool ValidWord(uint32_t address) {
    return IsValidGuestRange(address, 4);
}

// Tolerates a bad address by writing nothing, which the allocation callback relies on: it runs
// later and may hold an address of 0 from an older state.
void WriteErrorCode(uint32_t errorCodePtr, uint32_t code) {
    if (ValidWord(errorCodePtr))
        WriteGuestU32(code, errorCodePtr);
}

// The bytes of a library's guest block: the header, the slots and the internal styles.
uint64_t LibBlockSize(uint32_t numFonts) {
    // The products are taken in 64 bits, so a large numFonts gives a large size instead of
    // wrapping round to a small one. The result depends on how many built-in faces are loaded, so
    // LoadInternalFonts has to run first.
    return uint64_t(internalFonts.size()) * kFontStyleSize + uint64_t(numFonts) * kFontSlotSize +
           kFontLibBlockHeaderSize;
}

void DeleteRecord(OpenFontRecord *record) {
    delete record;
}

// Loads the built-in faces once; later calls return at once while at least one face is held. If no
// file could be loaded, the next call searches again.
void LoadInternalFonts() {
    if (!internalFonts.empty())
        return;
    const std::string fontDir = "flash0:/font/";
    const std::string msFontDir = "ms0:/PSP/flash0/font/";
    const std::string gameFontDir = "disc0:/PSP_GAME/USRDIR/";
    if (!pspFileSystem.GetFileInfo(fontDir).exists)
        pspFileSystem.MakeDir(fontDir);
    for (int row = 0; row < kInternalFontCount; row++) {
        const std::string file = kInternalFonts[row].fileName;
        std::string path;
        // The first directory that has the file wins: the game's own copy, then the memory stick,
        // then flash.
        for (const std::string &dir : {gameFontDir, msFontDir, fontDir}) {
            if (pspFileSystem.GetFileInfo(dir + file).exists) {
                path = dir + file;
                break;
            }
        }
        if (path.empty()) {
            WARN_LOG(Font, "Font file not found: %s", (fontDir + file).c_str());
            // A skipped file leaves no gap in internalFonts, so later faces move down. With
            // jpn0.pgf absent, ltn0.pgf gets index 1 instead of 2.
            continue;
        }
        const PSPFileInfo info = pspFileSystem.GetFileInfo(path);
        DEBUG_LOG(Font, "Loading internal font %s (%i bytes)", path.c_str(), static_cast<int>(info.size));
        std::vector<uint8_t> data;
        if (pspFileSystem.ReadWholeFile(path, data) < 0) {
            ERROR_LOG(Font, "Failed opening font");
            continue;
        }
        // The style comes from the table row, not from the position in internalFonts, as the two
        // differ once a file has been skipped.
        internalFonts.push_back(std::make_unique<FontFace>(data.data(), data.size(), InternalFontRowStyle(row)));
        DEBUG_LOG(Font, "Loaded font %s", path.c_str());
    }
}

// Takes the first free slot of the library; on failure the error code is written and the
// caller keeps the face.
OpenFontRecord *OpenFont(int32_t libIndex, FontFace *face, int32_t mode, uint32_t errorCodePtr) {
    // The library is used unchecked: callers must have resolved its handle before passing the
    // index.
    FontLib *lib = FontLibAt(libIndex);
    // A library that has been done has an empty slot list, so the search fails here and the open
    // ends as too many fonts.
    auto slot = std::find(lib->isfontopen.begin(), lib->isfontopen.end(), 0);
    if (slot == lib->isfontopen.end()) {
        ERROR_LOG(Font, "Too many fonts opened in FontLib");
        WriteErrorCode(errorCodePtr, kFontErrorTooManyOpenFonts);
        return nullptr;
    }
    if (!face->valid) {
        ERROR_LOG(Font, "Invalid font data");
        WriteErrorCode(errorCodePtr, kFontErrorInvalidFontData);
        return nullptr;
    }
    // The handle is the slot's fixed guest address, so a slot that is freed and taken again yields
    // the same handle.
    const uint32_t handle = lib->fonts[slot - lib->isfontopen.begin()];
    auto *record = new OpenFontRecord(libIndex, face, handle, mode);
    *slot = 1;
    // sceFontClose leaves its record in the map under this handle. That stale record, along with a
    // face it owns, is deleted now that the slot is taken again.
    auto old = fontMap.find(handle);
    if (old != fontMap.end())
        DeleteRecord(old->second);
    fontMap[handle] = record;
    return record;
}

// Gives -1 for an unknown handle, which FontLibAt turns into null, so the two can be chained
// without a check between them.
int32_t LibIndexOf(uint32_t libHandle) {
    auto it = fontLibMap.find(libHandle);
    return it == fontLibMap.end() ? -1 : it->second;
}

// Floats arrive in their own registers from f12 on, apart from the integer arguments from r4 on,
// so functions that take floats get hand-written wrappers. An integer result goes back in r2.
void WrapSetResolution() {
    CpuState *cpu = CurrentCpuState;
    cpu->r[2] = static_cast<uint32_t>(sceFontSetResolution(cpu->r[4], cpu->f[12], cpu->f[13]));
}

// The float in the middle uses up no integer register, so the third argument is in r5 and not r6.
// A float result goes back in f0.
template <float (*F)(uint32_t, float, uint32_t)>
void WrapFloatConversion() {
    CpuState *cpu = CurrentCpuState;
    cpu->f[0] = F(cpu->r[4], cpu->f[12], cpu->r[5]);
}

// Seven integer arguments run through consecutive registers r4 to r10; the last four are signed.
template <int (*F)(uint32_t, uint32_t, uint32_t, int, int, int, int)>
void WrapClipped() {
    CpuState *cpu = CurrentCpuState;
    cpu->r[2] = static_cast<uint32_t>(F(cpu->r[4], cpu->r[5], cpu->r[6], static_cast<int>(cpu->r[7]),
                                        static_cast<int>(cpu->r[8]), static_cast<int>(cpu->r[9]),
                                        static_cast<int>(cpu->r[10])));
}

constexpr uint32_t kClear = kHleClearStackBytes;

// Each signature string has one letter per guest argument and must agree with what the wrapper
// reads. Entries flagged kClear carry their byte count in the last column; the others leave it 0.
const HLETableEntry kSceLibFontTable[] = {
    {0x67F17ED7, &WrapHle<&sceFontNewLib>, "sceFontNewLib", 'x', "xx", kClear, 1440},
    {0x574B6FBC, &WrapHle<&sceFontDoneLib>, "sceFontDoneLib", 'i', "x", kClear, 44},
    {0x48293280, &WrapSetResolution, "sceFontSetResolution", 'i', "xff", 0, 0},
    {0x27F6E642, &WrapHle<&sceFontGetNumFontList>, "sceFontGetNumFontList", 'i', "xx", 0, 0},
    {0xBC75D85B, &WrapHle<&sceFontGetFontList>, "sceFontGetFontList", 'i', "xxi", kClear, 796},
    {0x099EF33C, &WrapHle<&sceFontFindOptimumFont>, "sceFontFindOptimumFont", 'i', "xxx", kClear, 240},
    {0x681E61A7, &WrapHle<&sceFontFindFont>, "sceFontFindFont", 'i', "xxx", kClear, 64},
    {0x2F67356A, &WrapHle<&sceFontCalcMemorySize>, "sceFontCalcMemorySize", 'i', "", 0, 0},
    {0x5333322D, &WrapHle<&sceFontGetFontInfoByIndexNumber>, "sceFontGetFontInfoByIndexNumber", 'i', "xxx", kClear,
     32},
    {0xA834319D, &WrapHle<&sceFontOpen>, "sceFontOpen", 'x', "xxxx", kClear, 1120},
    {0x57FCB733, &WrapHle<&sceFontOpenUserFile>, "sceFontOpenUserFile", 'x', "xsxx", 0, 0},
    {0xBB8E7FE6, &WrapHle<&sceFontOpenUserMemory>, "sceFontOpenUserMemory", 'x', "xxxx", kClear, 1088},
    {0x3AEA8CB6, &WrapHle<&sceFontClose>, "sceFontClose", 'i', "x", kClear, 84},
    {0x0DA7535E, &WrapHle<&sceFontGetFontInfo>, "sceFontGetFontInfo", 'i', "xx", 0, 0},
    {0xDCC80C2F, &WrapHle<&sceFontGetCharInfo>, "sceFontGetCharInfo", 'i', "xxx", kClear, 272},
    {0xAA3DE7B5, &WrapHle<&sceFontGetShadowInfo>, "sceFontGetShadowInfo", 'i', "xxx", kClear, 336},
    {0x5C3E4A9E, &WrapHle<&sceFontGetCharImageRect>, "sceFontGetCharImageRect", 'i', "xxx", kClear, 288},
    {0x48B06520, &WrapHle<&sceFontGetShadowImageRect>, "sceFontGetShadowImageRect", 'i', "xxx", kClear, 336},
    {0x980F4895, &WrapHle<&sceFontGetCharGlyphImage>, "sceFontGetCharGlyphImage", 'i', "xxx", kClear, 288},
    {0xCA1E6945, &WrapClipped<&sceFontGetCharGlyphImage_Clip>, "sceFontGetCharGlyphImage_Clip", 'i', "xxxiiii",
     kClear, 304},
    {0x74B21701, &WrapFloatConversion<&sceFontPixelToPointH>, "sceFontPixelToPointH", 'f', "xfx", kClear, 16},
    {0xF8F0752E, &WrapFloatConversion<&sceFontPixelToPointV>, "sceFontPixelToPointV", 'f', "xfx", kClear, 16},
    {0x472694CD, &WrapFloatConversion<&sceFontPointToPixelH>, "sceFontPointToPixelH", 'f', "xfx", 0, 0},
    {0x3C4B7E82, &WrapFloatConversion<&sceFontPointToPixelV>, "sceFontPointToPixelV", 'f', "xfx", 0, 0},
    {0xEE232411, &WrapHle<&sceFontSetAltCharacterCode>, "sceFontSetAltCharacterCode", 'i', "xx", 0, 0},
    {0x568BE516, &WrapHle<&sceFontGetShadowGlyphImage>, "sceFontGetShadowGlyphImage", 'i', "xxx", kClear, 352},
    {0x5DCF6858, &WrapClipped<&sceFontGetShadowGlyphImage_Clip>, "sceFontGetShadowGlyphImage_Clip", 'i',
     "xxxiiii", kClear, 368},
    {0x02D7F94B, &WrapHle<&sceFontFlush>, "sceFontFlush", 'i', "x", 0, 0},
};

}  // namespace

// Runs after the guest's allocator and finishes sceFontNewLib: r2 holds the block address the
// allocator returned. A usable block is filled in and registered, and its address becomes the
// caller's result. In the failing cases the result is 0 and the library stays in fontLibList
// without a handle, so the guest cannot reach it.
void PostAllocCallback::run(MipsCall &call) {
    INFO_LOG(Font, "Entering PostAllocCallback::run");
    const uint32_t v0 = CurrentCpuState->r[2];
    FontLib *lib = FontLibAt(fontLibID);
    if (!lib) {
        ERROR_LOG(Font, "PostAllocCallback: no fontlib %d", fontLibID);
        call.SetReturnValue(0);
    } else if (v0 == 0) {
        WriteErrorCode(errorCodePtr, kFontErrorOutOfMemory);
        call.SetReturnValue(0);
    } else if (!IsValidGuestRange(v0, static_cast<uint32_t>(
                                          std::min<uint64_t>(LibBlockSize(lib->params.numFonts), UINT32_MAX)))) {
        // The block is written at once: one that is not all guest memory is no allocation.
        ERROR_LOG(Font, "PostAllocCallback: fontlib block %08x is not guest memory", v0);
        CompatReport::SendMessage("PostAllocCallback: fontlib block %08x is not guest memory", v0);
        WriteErrorCode(errorCodePtr, kFontErrorOutOfMemory);
        call.SetReturnValue(0);
    } else {
        // AllocDone sets the handle, so it has to come before the map entry that is keyed by it.
        lib->AllocDone(v0);
        fontLibMap[lib->handle] = fontLibID;
        call.SetReturnValue(lib->handle);
    }
    INFO_LOG(Font, "Leaving PostAllocCallback::run");
}

void PostAllocCallback::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("PostAllocCallback", 1, 2);
    if (!section)
        return;
    p.Transfer(&fontLibID, sizeof(fontLibID));
    // Version 1 states do not hold the error address. It is then set to 0, so that no earlier
    // value is left in the field.
    if (section.Version() >= 2)
        p.Transfer(&errorCodePtr, sizeof(errorCodePtr));
    else
        errorCodePtr = 0;
}

// Keeps what the guest's function returned in r2 as the library's file handle. It leaves the
// call's own return value alone.
void PostOpenCallback::run(MipsCall &) {
    // The index may come from a saved state.
    FontLib *lib = FontLibAt(fontLibID);
    if (!lib) {
        ERROR_LOG(Font, "PostOpenCallback: no fontlib %d", fontLibID);
        return;
    }
    lib->fileFontHandle = static_cast<int32_t>(CurrentCpuState->r[2]);
}

void PostOpenCallback::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("PostOpenCallback", 1);
    if (!section)
        return;
    p.Transfer(&fontLibID, sizeof(fontLibID));
}

MipsCallAction *PostAllocCallback::Create() {
    return new PostAllocCallback();
}

MipsCallAction *PostOpenCallback::Create() {
    return new PostOpenCallback();
}

int FontPostAllocActionType() {
    return actionPostAllocCallback;
}

int FontPostOpenActionType() {
    return actionPostOpenCallback;
}

// The row indexes kInternalFonts and is not checked, so it must be below kInternalFontCount. Sizes
// are converted from 1/64 units: 648 / 64 = 10.125.
FontStyle InternalFontRowStyle(int row) {
    const InternalFontRow &r = kInternalFonts[row];
    FontStyle style;
    style.fontH = style.fontV = static_cast<float>(r.size26_6) / 64.0f;
    style.fontHRes = style.fontVRes = 128.0f;
    style.fontFamily = r.family;
    style.fontStyle = r.style;
    style.fontLanguage = r.language;
    style.fontCountry = r.country;
    CopyName(style.fontName, r.fontName);
    CopyName(style.fontFileName, r.fileName);
    return style;
}

// For built-in fonts: sizes and names come from the table, and the file's own header fields are
// not consulted. Failed parsing only clears valid; OpenFont is what refuses such a face.
FontFace::FontFace(const uint8_t *data, size_t size, const FontStyle &rowStyle) : style(rowStyle) {
    valid = pgf.Load(data, size);
}

FontFace::FontFace(const uint8_t *data, size_t size) {
    valid = pgf.Load(data, size);
    // The header's four 26.6 sizes and resolutions at offsets 36-51.
    float *fields[4] = {&style.fontH, &style.fontV, &style.fontHRes, &style.fontVRes};
    // Data shorter than 52 bytes does not hold all four fields, so they all become 0 rather than
    // being read past the end. A stored 448 becomes 7.0.
    for (int i = 0; i < 4; i++) {
        int32_t value = 0;
        if (size >= 52)
            memcpy(&value, data + 36 + 4 * i, 4);
        *fields[i] = static_cast<float>(value) / 64.0f;
    }
}

OpenFontRecord::OpenFontRecord(int32_t libIndex_, FontFace *face_, uint32_t handle_, int32_t mode_)
    : libIndex(libIndex_), face(face_), handle(handle_), mode(mode_) {}

OpenFontRecord::~OpenFontRecord() {
    // Two opens of the same built-in font share one face, which internalFonts frees, so a record
    // may free only a face of its own.
    if (OwnsFace())
        delete face;
}

// Lays out the library in the block the guest allocated and resets its slots to free. The caller
// must have checked that the whole block is guest memory and must have capped params.numFonts.
void FontLib::AllocDone(uint32_t blockAddress) {
    handle = blockAddress;
    fonts.assign(params.numFonts, 0);
    isfontopen.assign(params.numFonts, 0);
    // Slot handles are guest addresses inside the block: slot 0 is one header size past the start,
    // slot 1 two. OpenFont hands these out unchanged.
    for (uint32_t i = 0; i < params.numFonts; i++)
        fonts[i] = blockAddress + kFontLibBlockHeaderSize * (i + 1);
    nfl = blockAddress;

    // Bytes 74-75 are not the library's.
    uint8_t block[74] = {};
    auto put32 = [&](int at, uint32_t v) { memcpy(block + at, &v, 4); };
    memcpy(block, &params, sizeof(params));
    put32(44, blockAddress + kFontLibBlockHeaderSize);
    // One step past the last slot handle. With 4 fonts the handles are at 1 to 4 header sizes, and
    // this points at 5.
    put32(48, blockAddress + kFontLibBlockHeaderSize * (params.numFonts + 1));
    memcpy(block + 56, &fontHRes, 4);
    memcpy(block + 60, &fontVRes, 4);
    put32(64, static_cast<uint32_t>(internalFonts.size()));
    // The start of the style area, which LibBlockSize reserves behind the header and the slots.
    put32(68, blockAddress + kFontLibBlockHeaderSize + params.numFonts * kFontSlotSize);
    const uint16_t alt = static_cast<uint16_t>(altCharCode);
    memcpy(block + 72, &alt, 2);
    StoreRecordToGuest(blockAddress, block, sizeof(block));
}

// Null for any index outside the list, which covers the -1 of an unknown handle as well as an
// index restored from a saved state.
FontLib *FontLibAt(int32_t libIndex) {
    if (libIndex < 0 || static_cast<size_t>(libIndex) >= fontLibList.size())
        return nullptr;
    return fontLibList[libIndex].get();
}

FontLib *GetFontLib(uint32_t libHandle) {
    FontLib *lib = FontLibAt(LibIndexOf(libHandle));
    if (!lib)
        ERROR_LOG(Font, "No fontlib with handle %08x", libHandle);
    return lib;
}

// A closed font is still found here, as its record outlives sceFontClose until its slot is taken
// again. Callers that may work on such a font pass allowClosed; the pointer is good only until the
// record is deleted.
OpenFontRecord *GetLoadedFont(uint32_t fontHandle, bool allowClosed) {
    auto it = fontMap.find(fontHandle);
    if (it == fontMap.end()) {
        ERROR_LOG(Font, "No font with handle %08x", fontHandle);
        return nullptr;
    }
    if (!it->second->open && !allowClosed) {
        ERROR_LOG(Font, "Font exists but is closed, which was not allowed in this call.");
        return nullptr;
    }
    return it->second;
}

const std::vector<std::unique_ptr<FontFace>> &InternalFonts() {
    return internalFonts;
}

// Must run before the first sceFontNewLib, which makes its callback from the id obtained here.
void __FontStartup() {
    actionPostAllocCallback = __KernelAddActionFactory(&PostAllocCallback::Create);
    actionPostOpenCallback = __KernelAddActionFactory(&PostOpenCallback::Create);
}

// Records go first: they look up their library by index, and some point at faces that
// internalFonts owns. Emptying internalFonts also makes the next sceFontNewLib load the files
// again.
void __FontTeardown() {
    for (auto &[handle, record] : fontMap) {
        if (FontLib *lib = FontLibAt(record->libIndex)) {
            for (size_t i = 0; i < lib->fonts.size(); i++)
                if (lib->fonts[i] == handle)
                    lib->isfontopen[i] = 0;
        }
        record->open = false;
        DeleteRecord(record);
    }
    fontMap.clear();
    fontLibList.clear();
    fontLibMap.clear();
    internalFonts.clear();
}

void RegisterHleTable_sceLibFont() {
    RegisterModuleTable("sceLibFont", sizeof(kSceLibFontTable) / sizeof(kSceLibFontTable[0]), kSceLibFontTable);
}

// The same functions are offered under a second module name, so a change to the table affects
// both.
void RegisterHleTable_sceLibFttt() {
    RegisterModuleTable("sceLibFttt", sizeof(kSceLibFontTable) / sizeof(kSceLibFontTable[0]), kSceLibFontTable);
}

// Checks the parameters, adds a library without a handle and starts the guest's allocator.
// PostAllocCallback completes the library and supplies the handle, which is the block's address
// and so not known yet here.
uint32_t sceFontNewLib(uint32_t paramPtr, uint32_t errorCodePtr) {
    // Has to come before the block size is worked out, since the block has room for a style per
    // loaded face.
    LoadInternalFonts();
    if (!IsValidGuestRange(paramPtr, sizeof(FontNewLibParams)) || !ValidWord(errorCodePtr)) {
        ERROR_LOG(Font, "sceFontNewLib(%08x, %08x): invalid addresses", paramPtr, errorCodePtr);
        CompatReport::SendMessage("sceFontNewLib(%08x, %08x): invalid addresses", paramPtr, errorCodePtr);
        // The error is the return value here because the error address itself may be the bad one.
        // Later failures write the code to that address and return 0.
        return kFontErrorNewLibBadPointer;
    }
    FontNewLibParams params;
    memcpy(&params, GuestMemoryBase + paramPtr, sizeof(params));
    CheckMemoryWatches(paramPtr, false, sizeof(params), CurrentCpuState->pc);
    if (!IsValidGuestAddress(params.allocFuncAddr) || !IsValidGuestAddress(params.freeFuncAddr)) {
        ERROR_LOG(Font, "sceFontNewLib(%08x, %08x): missing alloc func", paramPtr, errorCodePtr);
        CompatReport::SendMessage("sceFontNewLib(%08x, %08x): missing alloc func", paramPtr, errorCodePtr);
        WriteGuestU32(kFontErrorInvalidParameter, errorCodePtr);
        return 0;
    }
    INFO_LOG(Font, "sceFontNewLib(%08x, %08x)", paramPtr, errorCodePtr);
    // Success is written before the allocator is called, as PostAllocCallback touches the error
    // code only on failure.
    WriteGuestU32(0, errorCodePtr);

    auto lib = std::make_unique<FontLib>();
    lib->params = params;
    // Only the library's copy is capped. The block size, the slots and the guest header must all
    // use this copy, or they would disagree on the number of fonts.
    if (lib->params.numFonts > kMaxFontsPerLib)
        lib->params.numFonts = kMaxFontsPerLib;
    auto *action = static_cast<PostAllocCallback *>(__KernelMakeAction(actionPostAllocCallback));
    // The index the library gets from the push_back below; nothing may be added to the list in
    // between. The push must also precede the guest call, so that the callback finds the library.
    action->fontLibID = static_cast<int32_t>(fontLibList.size());
    action->errorCodePtr = errorCodePtr;
    const uint32_t args[2] = {params.userDataAddr, static_cast<uint32_t>(LibBlockSize(lib->params.numFonts))};
    fontLibList.push_back(std::move(lib));
    __KernelDoMipsCall(params.allocFuncAddr, action, args, 2, true);
    return DeferSyscallResult(0, "new fontlib", 30000);
}

// Deletes the fonts still open, then hands the block to the guest's free function with the
// library's user data. An unknown handle also returns 0. Records of fonts closed earlier are not
// touched and stay in fontMap.
int sceFontDoneLib(uint32_t libHandle) {
    INFO_LOG(Font, "sceFontDoneLib(%08x)", libHandle);
    FontLib *lib = GetFontLib(libHandle);
    if (!lib)
        return 0;
    for (size_t i = 0; i < lib->fonts.size(); i++) {
        if (lib->isfontopen[i] != 1)
            continue;
        auto it = fontMap.find(lib->fonts[i]);
        if (it != fontMap.end()) {
            it->second->open = false;
            DeleteRecord(it->second);
            fontMap.erase(it);
        }
    }
    // The arguments are taken before the handle is cleared below, as the guest needs the block
    // address to free it.
    const uint32_t args[2] = {lib->params.userDataAddr, lib->handle};
    __KernelDoMipsCall(lib->params.freeFuncAddr, nullptr, args, 2, false);
    lib->handle = 0;
    lib->fonts.clear();
    lib->isfontopen.clear();
    return 0;
}

int sceFontCalcMemorySize() {
    ERROR_LOG(Font, "UNIMPL sceFontCalcMemorySize()");
    CompatReport::SendMessage("UNIMPL sceFontCalcMemorySize()");
    return 0;
}

// A bad error address gives 0xFFFFFFFF with nothing written. Other failures return 0 and leave the
// reason at that address; the library is checked before the index, so its error wins when both are
// bad.
uint32_t sceFontOpen(uint32_t libHandle, uint32_t index, uint32_t mode, uint32_t errorCodePtr) {
    if (!ValidWord(errorCodePtr)) {
        ERROR_LOG(Font, "sceFontOpen(%x, %x, %x, %x): invalid pointer", libHandle, index, mode, errorCodePtr);
        return 0xFFFFFFFF;
    }
    DEBUG_LOG(Font, "sceFontOpen(%x, %x, %x, %x)", libHandle, index, mode, errorCodePtr);
    FontLib *lib = GetFontLib(libHandle);
    if (!lib) {
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return 0;
    }
    // The limit is the number of faces actually loaded, which is below kInternalFontCount when
    // files were absent.
    if (index >= internalFonts.size()) {
        WriteGuestU32(kFontErrorInvalidParameter, errorCodePtr);
        return 0;
    }
    OpenFontRecord *font = OpenFont(LibIndexOf(libHandle), internalFonts[index].get(),
                                    mode != 0 ? kFontOpenInternalFull : kFontOpenInternalStingy, errorCodePtr);
    if (!font)
        return 0;
    WriteGuestU32(0, errorCodePtr);
    return DeferSyscallResult(font->handle, "font open", 10000);
}

uint32_t sceFontOpenUserFile(uint32_t libHandle, uint32_t fileNamePtr, uint32_t mode, uint32_t errorCodePtr) {
    // The name is read up to its NUL inside its mapping only.
    std::string fileName;
    const char *name = nullptr;
    if (IsValidGuestAddress(fileNamePtr)) {
        const char *start = reinterpret_cast<const char *>(GuestMemoryBase + fileNamePtr);
        const size_t length = strnlen(start, GuestBytesLeftInView(fileNamePtr));
        // A length equal to the bytes left means no NUL was found before the mapping ends; name
        // then stays null and the call fails as an invalid filename.
        if (length < GuestBytesLeftInView(fileNamePtr)) {
            fileName.assign(start, length);
            name = fileName.c_str();
        }
    }
    const char *shown = name ? name : "(null)";
    if (!ValidWord(errorCodePtr)) {
        ERROR_LOG(Font, "sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid error address", libHandle, shown, mode,
                  errorCodePtr);
        CompatReport::SendMessage("sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid error address", libHandle,
                                  shown, mode, errorCodePtr);
        return kFontErrorInvalidParameter;
    }
    if (!name) {
        ERROR_LOG(Font, "sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid filename", libHandle, shown, mode,
                  errorCodePtr);
        CompatReport::SendMessage("sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid filename", libHandle, shown,
                                  mode, errorCodePtr);
        WriteGuestU32(kFontErrorInvalidParameter, errorCodePtr);
        return 0;
    }
    if (!GetFontLib(libHandle)) {
        ERROR_LOG(Font, "sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid font lib", libHandle, shown, mode,
                  errorCodePtr);
        CompatReport::SendMessage("sceFontOpenUserFile(%08x, %s, %08x, %08x): invalid font lib", libHandle, shown,
                                  mode, errorCodePtr);
        WriteGuestU32(kFontErrorInvalidLibId, errorCodePtr);
        return 0;
    }
    // Other modes only cause a warning: the file is still read directly, and mode 0 merely selects
    // a different open mode for the record.
    if (mode != 1) {
        WARN_LOG(Font, "Loading file directly instead of using handlers: %s", name);
        CompatReport::SendMessage("Loading file directly instead of using handlers: %s", name);
    }
    if (!pspFileSystem.GetFileInfo(fileName).exists) {
        ERROR_LOG(Font, "sceFontOpenUserFile(%08x, %s, %08x, %08x): file does not exist", libHandle, shown, mode,
                  errorCodePtr);
        CompatReport::SendMessage("sceFontOpenUserFile(%08x, %s, %08x, %08x): file does not exist", libHandle,
                                  shown, mode, errorCodePtr);
        WriteGuestU32(kFontErrorHandlerOpenFailed, errorCodePtr);
        return 0;
    }
    INFO_LOG(Font, "sceFontOpenUserFile(%08x, %s, %08x, %08x)", libHandle, shown, mode, errorCodePtr);
    std::vector<uint8_t> data;
    pspFileSystem.ReadWholeFile(fileName, data);
    auto face = std::make_unique<FontFace>(data.data(), data.size());
    // OpenFont gets a borrowed pointer. If it fails, the unique_ptr still frees the face; once it
    // succeeds, the record holds the face and release() below prevents a second delete.
    OpenFontRecord *font = OpenFont(LibIndexOf(libHandle), face.get(),
                                    mode != 0 ? kFontOpenUserFileFull : kFontOpenUserFile, errorCodePtr);
    if (!font)
        return 0;
    face.release();
    WriteGuestU32(0, errorCodePtr);
    return font->handle;
}

uint32_t sceFontOpenUserMemory(uint32_t libHandle, uint32_t memoryFontPtr, uint32_t memoryFontLength,
                               uint32_t errorCodePtr) {
    // Logs and reports a failure. A code of 0 means nothing is written, which the bad error
    // address case needs.
    auto fail = [&](const char *why, uint32_t code) {
        ERROR_LOG(Font, "sceFontOpenUserMemory(%08x, %08x, %08x, %08x): %s", libHandle, memoryFontPtr,
                  memoryFontLength, errorCodePtr, why);
        CompatReport::SendMessage("sceFontOpenUserMemory(%08x, %08x, %08x, %08x): %s", libHandle, memoryFontPtr,
                                  memoryFontLength, errorCodePtr, why);
        if (code != 0)
            WriteGuestU32(code, errorCodePtr);
    };
    if (!ValidWord(errorCodePtr)) {
        fail("invalid error address", 0);
        return 0xFFFFFFFF;
    }
    if (!IsValidGuestAddress(memoryFontPtr)) {
        fail("invalid address", kFontErrorInvalidParameter);
        return 0;
    }
    if (!GetFontLib(libHandle)) {
        fail("bad font lib", kFontErrorInvalidLibId);
        return 0;
    }
    if (memoryFontLength == 0) {
        fail("invalid size", kFontErrorInvalidParameter);
        return 0;
    }
    DEBUG_LOG(Font, "sceFontOpenUserMemory(%08x, %08x, %08x, %08x)", libHandle, memoryFontPtr, memoryFontLength,
              errorCodePtr);
    // The font is read in place: no further than the end of its mapping.
    const uint32_t size = std::min({memoryFontLength, 0x3FFFFFFu, GuestBytesLeftInView(memoryFontPtr)});
    auto face = std::make_unique<FontFace>(GuestMemoryBase + memoryFontPtr, size);
    OpenFontRecord *font = OpenFont(LibIndexOf(libHandle), face.get(), kFontOpenUserMemory, errorCodePtr);
    if (!font)
        return 0;
    face.release();
    WriteGuestU32(0, errorCodePtr);
    return font->handle;
}

// Frees the slot but keeps the record in fontMap, marked closed, so that calls which allow closed
// fonts can still use it. A face the record owns stays in memory until the slot is taken again or
// the module is torn down. An unknown or already closed font also returns 0.
int sceFontClose(uint32_t fontHandle) {
    OpenFontRecord *font = GetLoadedFont(fontHandle, false);
    if (!font) {
        ERROR_LOG(Font, "sceFontClose(%x) - font not open?", fontHandle);
        return 0;
    }
    DEBUG_LOG(Font, "sceFontClose(%x)", fontHandle);
    if (FontLib *lib = FontLibAt(font->libIndex)) {
        for (size_t i = 0; i < lib->fonts.size(); i++)
            if (lib->fonts[i] == font->handle)
                lib->isfontopen[i] = 0;
    }
    font->open = false;
    return 0;
}

// Has no effect beyond the log line; the handle is not checked.
int sceFontFlush(uint32_t fontHandle) {
    INFO_LOG(Font, "sceFontFlush(%i)", fontHandle);
    return 0;
}
