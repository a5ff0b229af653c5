// libFuzzer entry point for the PGF font parser: any bytes, any length, taken as a whole font file.
// A loaded font must answer lookups, decode its bitmaps and draw in every pixel format while reading
// only inside its data and writing only inside the buffer it was given.
// fuzz-sources: Core/Font/PGF.cpp
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Font/PGF.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// Guest memory is the scratchpad alone, backed by a host array; everything else is invalid.
namespace {
constexpr uint32_t kScratchpad = 0x00010000;
constexpr uint32_t kImage = kScratchpad;
constexpr uint32_t kInfo = kScratchpad + 0x100;
constexpr uint32_t kBuffer = kScratchpad + 0x400;
uint8_t guestBytes[0x14000];
}  // namespace

uint8_t *GuestMemoryBase = guestBytes;
uint32_t GuestRamSize = 0;
void ReportBadGuestRead(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestWrite(uint32_t, int) { __builtin_trap(); }
void ReportBadGuestPointer(uint32_t) { __builtin_trap(); }
void ReportBadGuestRange(uint32_t, uint32_t) { __builtin_trap(); }
namespace CompatReport {
void SendMessage(const char *, ...) {}
}  // namespace CompatReport
void ReportFailedAssertMsg(LogCategoryId, const char *, int, const char *, ...) { __builtin_trap(); }

// The parser's log lines are formatted and dropped.
void WriteLog(LogSeverity, LogCategoryId, const char *, int, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input, so that a read past its end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    PgfFont font;
    if (!font.Load(bytes.data(), bytes.size()))
        return 0;
    if (font.glyphs().size() != font.shadowGlyphs().size() || font.glyphs().size() > size)
        __builtin_trap();
    for (const std::vector<PgfGlyph> *kind : {&font.glyphs(), &font.shadowGlyphs()}) {
        for (size_t i = 0; i < kind->size() && i < 256; ++i) {
            const PgfGlyph &g = (*kind)[i];
            const std::vector<uint8_t> pixels = font.DecodeBitmap(g);
            if (!pixels.empty() && pixels.size() != static_cast<size_t>(g.bitmapWidth) * g.bitmapHeight)
                __builtin_trap();
        }
    }
    font.GetFontInfo(kInfo);
    // A 48-line buffer of at most 255 bytes per line stays inside the scratchpad.
    const int bytesPerLine = 1 + static_cast<int>(size % 255);
    for (int n = 0; n < 24; ++n) {
        const int code = font.firstCharCode() + n * 7 - 3;
        font.GetCharInfo(code, kInfo, font.firstCharCode(), n & 1 ? kPgfShadowGlyph : kPgfCharGlyph);
        WriteGuestU32(static_cast<uint32_t>(n % 6), kImage);  // format 5 draws nothing
        WriteGuestU32(static_cast<uint32_t>(n * 37 - 200), kImage + 4);
        WriteGuestU32(static_cast<uint32_t>(n * 53 - 100), kImage + 8);
        WriteGuestU16(static_cast<uint16_t>(100 + n), kImage + 12);
        WriteGuestU16(48, kImage + 14);
        WriteGuestU16(static_cast<uint16_t>(bytesPerLine), kImage + 16);
        WriteGuestU32(kBuffer, kImage + 20);
        font.DrawCharacter(kImage, n % 3 - 1, n % 5 - 1, n * 3 - 2, n * 2 - 5, code, -1,
                           n & 2 ? kPgfShadowGlyph : kPgfCharGlyph);
    }
    return 0;
}
