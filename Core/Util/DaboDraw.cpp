/*
 * Turns rectangles, atlas images, text and PNG images into GE commands and vertices written
 * straight to two fixed blocks of guest memory. A frame starts by rewinding both write positions
 * and emitting the base state, then each drawing call asks HaveRoom for its full need, writes
 * vertices and closes them with one primitive. Ending the frame appends the closing words and
 * queues the list if it has vertices. Text takes two passes through a shared buffer: layout fills
 * it with placed glyphs, drawing turns them into rectangles and empties it. Images keep their own
 * textures and sit in a shared list from which stale ones are freed.
 */
#include "Core/Util/DaboDraw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceIoStartup.h"
#include "Core/Host.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "Core/Util/BlockAllocator.h"
#include "Core/Util/DaboAtlas.h"
#include "GPU/GPUInterface.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"
#include "common/Utf8.h"
#include "framework/image/png_load.h"
#include "framework/image/zim_load.h"

#define DABO_LOG(severity, ...) \
    WriteLog(LogSeverity::severity, LogCategoryId::SceGe, "Util\\DaboDraw.cpp", __LINE__, __VA_ARGS__)

namespace {

// What the allocator returns when it has no space. Reserve turns it into 0, so the rest of the
// code tests addresses against 0.
constexpr uint32_t kNoBlock = 0xFFFFFFFF;
constexpr uint32_t kArgsBytes = 16;
constexpr uint32_t kSavedContextBytes = 2048;
// Sixteen entries of two bytes, one for each value a 4-bit atlas texel can have.
constexpr uint32_t kPaletteBytes = 32;
// Finish and end always have their room at the end of the list block.
constexpr uint32_t kListTailWords = 2;
// Larger than the whole kernel partition: such an image could never be placed.
constexpr uint64_t kMaxImageTextureBytes = 4u << 20;
constexpr float kScreenWidth = 480.0f;
constexpr uint32_t kDecimateAge = 30;

// One glyph placed by the layout: x and y are the top-left corner of its rectangle in screen
// pixels. The size is not stored; DrawText works it out from the glyph and lastTextScale.
struct GlyphQuad {
    float x, y;
    const AtlasGlyph *glyph;
};

struct TextLayout {
    float x, y;  // first baseline after alignment
    float width;
    float lineHeight;
    float scale;
    int lines;
};

// Guest addresses, with 0 meaning that no block is held. The base values stay fixed between
// startup and teardown, while the write positions run from the base towards base + kDaboBlockBytes
// and go back at the start of a frame.
uint32_t listBase, listWrite;
uint32_t vertexBase, vertexWrite;
uint32_t atlasTexture, atlasWidth, atlasHeight;
uint32_t paletteAddr, listArgs, savedContext;
// The primitive being built: where its first vertex lies and how many vertices have followed.
// BeginPrimitive sets both, Vertex counts, FlushPrimitive reads them.
uint32_t batchStart, batchCount;
bool frameFull;

// Lines waiting between LayoutText and DrawText. DrawText empties the buffer even when the text
// does not fit in the frame, so no text leaks into the next call.
std::vector<std::vector<GlyphQuad>> textLines;
float lastTextScale;

// The images that hold a texture, as plain pointers that own nothing. An image must leave the list
// before it dies and be replaced in it when it moves, or DaboDecimateImages would follow a
// dangling pointer.
std::vector<DaboImage *> loadedImages;

bool LibraryOn() {
    return listBase != 0 && vertexBase != 0;
}

uint32_t Reserve(uint32_t size, bool fromTop, const char *tag) {
    const uint32_t address = KernelPartitionAllocator.Allocate(size, fromTop, tag);
    return address == kNoBlock ? 0 : address;
}

// Position and colour take 16 bytes; texture coordinates add 8 as two floats or 4 as two 16-bit
// values. Must agree with what Vertex writes, since HaveRoom counts with it.
uint32_t VertexBytes() {
    return ExdataMode ? 24 : 20;
}

// Room for `words` more commands and `vertices` more vertices in this frame. Once either block
// is short the frame takes nothing more, so what it holds stays whole and ends properly.
bool HaveRoom(uint32_t words, uint32_t vertices) {
    // frameFull is sticky: after one refusal even a small request that would still fit is turned
    // down, until DaboBeginList clears the flag. This also limits the warning below to one per
    // frame.
    if (!LibraryOn() || frameFull)
        return false;
    // Computed in 64 bits so that a huge request cannot wrap around and seem to fit. The tail
    // words are added on top of the request, which keeps them free for DaboEndList.
    const uint64_t listEnd = uint64_t(listWrite) + 4ull * (words + kListTailWords);
    const uint64_t vertexEnd = uint64_t(vertexWrite) + uint64_t(vertices) * VertexBytes();
    if (listEnd <= uint64_t(listBase) + kDaboBlockBytes && vertexEnd <= uint64_t(vertexBase) + kDaboBlockBytes)
        return true;
    frameFull = true;
    DABO_LOG(Warning, "Dabo frame full (list %u of %u bytes, vertices %u of %u bytes): the rest is not drawn",
             listWrite - listBase, kDaboBlockBytes, vertexWrite - vertexBase, kDaboBlockBytes);
    return false;
}

// Does no bounds check: callers reserve their words through HaveRoom first, or write right after
// the list was rewound or into the tail room.
void Command(uint32_t word) {
    WriteGuestU32(word, listWrite);
    listWrite += 4;
}

// Smallest n with 2^n >= size.
uint32_t Log2Ceil(uint32_t size) {
    // For example 480 gives 9, since 256 is too small and 512 is enough; 512 also gives 9, and 0
    // or 1 give 0. The limit of 31 keeps the shift defined for sizes above 2^31.
    uint32_t n = 0;
    while (n < 31 && (1u << n) < size)
        ++n;
    return n;
}

uint32_t TextureSizeCommand(uint32_t width, uint32_t height) {
    // Both sizes go in as exponents, height in the second byte and width in the lowest. A 512 by
    // 256 texture gives 0xB8000809.
    return 0xB8000000 + (Log2Ceil(height) << 8) + Log2Ceil(width);
}

uint16_t TexCoord16(float value) {
    // Truncation toward zero, kept inside what the 16 bits can carry.
    if (!(value > -32768.0f))
        return static_cast<uint16_t>(value != value ? 0 : -32768);
    // Examples: -0.5 becomes 0, 255.5 becomes 255 and 70000 becomes 65535. Negative values keep
    // their two's complement bits, so -3 is stored as 0xFFFD. NaN was already turned into 0 above,
    // because it fails the comparison.
    return static_cast<uint16_t>(static_cast<int32_t>(std::min(value, 65535.0f)));
}

void Vertex(float x, float y, float u, float v, int textureWidth, int textureHeight, uint32_t color) {
    // Normalised coordinates become texels here: u = 0.5 on a 512 wide texture gives 255.5. The
    // half is also taken off the screen position below.
    const float tu = u * textureWidth - 0.5f;
    const float tv = v * textureHeight - 0.5f;
    const float px = x - 0.5f, py = y - 0.5f, pz = 0.0f;
    uint8_t bytes[24];
    size_t at = 0;
    // The field order and sizes must match the vertex format word that DaboBeginList emits for the
    // same ExdataMode, so the mode must not change within a frame.
    if (ExdataMode) {
        memcpy(bytes + at, &tu, 4);
        memcpy(bytes + at + 4, &tv, 4);
        at += 8;
    } else {
        const uint16_t su = TexCoord16(tu), sv = TexCoord16(tv);
        memcpy(bytes + at, &su, 2);
        memcpy(bytes + at + 2, &sv, 2);
        at += 4;
    }
    memcpy(bytes + at, &color, 4);
    memcpy(bytes + at + 4, &px, 4);
    memcpy(bytes + at + 8, &py, 4);
    memcpy(bytes + at + 12, &pz, 4);
    at += 16;
    // Reports the write of the whole vertex to the memory watches.
    CopyHostToGuestChecked(vertexWrite, bytes, static_cast<uint32_t>(at));
    vertexWrite += static_cast<uint32_t>(at);
    ++batchCount;
}

void BeginPrimitive() {
    batchStart = vertexWrite;
    batchCount = 0;
}

void FlushPrimitive(uint32_t type) {
    // The vertex address is split over two commands: top byte first, then the low 24 bits. With
    // batchStart 0x08812340 they are 0x10080000 and 0x01812340.
    Command(0x10000000 + ((batchStart >> 8) & 0xFF0000));
    Command(0x01000000 + (batchStart & 0xFFFFFF));
    // Type and count share the word, so two vertices of type 6 give 0x04060002. The count cannot
    // spill into the type: a full vertex block holds 3276 vertices at 20 bytes each, well below
    // 65536.
    Command(0x04000000 + (type << 16) + batchCount);
}

constexpr uint32_t kRectangles = 6;
constexpr uint32_t kFlushWords = 3;

// Needs room for kFlushWords commands and two vertices, which the callers reserve beforehand. Two
// opposite corners are enough to describe the rectangle.
void Rectangle(float x1, float y1, float x2, float y2, float u1, float v1, float u2, float v2, int textureWidth,
               int textureHeight, uint32_t color) {
    BeginPrimitive();
    Vertex(x1, y1, u1, v1, textureWidth, textureHeight, color);
    Vertex(x2, y2, u2, v2, textureWidth, textureHeight, color);
    FlushPrimitive(kRectangles);
}

// Runs at startup and again at the end of each frame, so a reservation that failed earlier is
// tried again. The block starts with the value 8, followed by the address of the saved context.
void EnsureListArgs() {
    if (IsValidGuestAddress(listArgs))
        return;
    listArgs = Reserve(kArgsBytes, false, "Dabo List Args");
    if (IsValidGuestAddress(listArgs)) {
        WriteGuestU32(8, listArgs);
        // The context block can outlive a failed or invalid argument block, so it is reserved only
        // if there is none yet.
        if (savedContext == 0)
            savedContext = Reserve(kSavedContextBytes, false, "Dabo Saved Context");
        WriteGuestU32(savedContext, listArgs + 4);
    }
}

// Takes the variable by reference and zeroes it, so releasing the same variable again does
// nothing. Zeroing listBase or vertexBase is also what makes LibraryOn false.
void Release(uint32_t &address) {
    if (address != 0)
        KernelPartitionAllocator.Release(address);
    address = 0;
}

// Text layout.

bool IsSpaceLike(uint32_t c) {
    return c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A line may break after these even without a space: "a,b" is laid out as the two words "a," and
// "b". The mark stays with the word before it.
bool EndsWordAfter(uint32_t c) {
    switch (c) {
    case '!':
    case ')':
    case ',':
    case '.':
    case ':':
    case '?':
    case 0x06D4:
    case 0x3001:
    case 0x3002:
    case 0xFF01:
    case 0xFF09:
    case 0xFF1F:
        return true;
    default:
        return false;
    }
}

// Scripts written without spaces: every character is a word of its own.
bool BreaksAnywhere(uint32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3040 && c <= 0x4DB5) ||
           (c >= 0x4E00 && c <= 0x9FBB) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAD9) ||
           (c >= 0x20000 && c <= 0x2A6D6) || (c >= 0x2F800 && c <= 0x2FA1D);
}

// Tries the character itself, then a plain space for the wide and narrow spaces, then the
// replacement character, then a question mark. The result is null if the font has none of them,
// and callers then skip the character.
const AtlasGlyph *GlyphFor(const FontAtlas &font, uint32_t c) {
    const AtlasGlyph *glyph = font.FindGlyph(static_cast<int32_t>(c));
    if (!glyph && IsSpaceLike(c))
        glyph = font.FindGlyph(' ');
    if (!glyph)
        glyph = font.FindGlyph(0xFFFD);
    if (!glyph)
        glyph = font.FindGlyph('?');
    return glyph;
}

// Splits the text into words, places each on the current line, a new line or behind an ellipsis,
// and shifts the finished block for the alignment. Null text counts as empty, which still gives
// one line of width 0. With measureOnly the same arithmetic runs but no glyph is stored and
// textLines is not touched. The caller must set lastTextScale before drawing.
TextLayout LayoutText(const char *text, const FontAtlas &font, float x, float y, int align, float scale, int wrap,
                      int maxWidthIn, bool measureOnly) {
    if (!text)
        text = "";
    const float maxWidth = maxWidthIn <= 0 ? kScreenWidth : static_cast<float>(maxWidthIn);
    const float lineHeight = kDaboFontHeight * scale;
    float baseline = y + kDaboFontAscent * scale;
    const float firstBaseline = baseline;

    const AtlasGlyph *ellipsis = font.FindGlyph('.');
    if (!ellipsis)
        ellipsis = font.FindGlyph(0xFFFD);
    if (!ellipsis)
        ellipsis = font.FindGlyph('?');
    // Three dots side by side, starting at ellipsisX, end exactly at x + maxWidth. The 8 stands in
    // for the width when the font has no usable glyph.
    const float ellipsisWidth = ellipsis ? 3.0f * ellipsis->advance * scale : 8.0f;
    const float ellipsisX = x + maxWidth - ellipsisWidth;

    std::vector<std::vector<GlyphQuad>> lines;
    std::vector<GlyphQuad> line;
    float penX = x;
    float lineWidth = 0.0f;
    bool truncated = false;
    float widest = 0.0f;
    int lineCount = 0;

    // Closes the line and resets the pen, the width and the truncation for the next one. The clear
    // after the move gives the moved-from vector a known empty state.
    auto endLine = [&]() {
        widest = std::max(widest, lineWidth);
        baseline += lineHeight;
        ++lineCount;
        if (!measureOnly)
            lines.push_back(std::move(line));
        line.clear();
        penX = x;
        lineWidth = 0.0f;
        truncated = false;
    };
    auto place = [&](const AtlasGlyph *glyph, float at) {
        if (!measureOnly)
            line.push_back({at + glyph->offsetX * scale, baseline + glyph->offsetY * scale, glyph});
    };

    int pos = 0;
    // Each pass consumes at least one character unless the text has ended, so the loop finishes.
    // wordStart to wordEnd is what gets drawn; after may lie further on, past a space or control
    // character that ended the word.
    for (;;) {
        // One word: its characters, its width and what ends it.
        const int wordStart = pos;
        int wordEnd = pos;
        float wordWidth = 0.0f;
        int wordGlyphs = 0;
        const AtlasGlyph *trailingSpace = nullptr;
        bool endsAtSpace = false;
        uint32_t control = 0;  // tab, line feed or carriage return that ended the word
        int after = pos;       // where scanning continues
        for (;;) {
            if (text[wordEnd] == 0) {
                after = wordEnd;
                break;
            }
            int next = wordEnd;
            const uint32_t c = Utf8DecodeNext(text, &next);
            if (c == 0x20 || c == 0x3000) {
                endsAtSpace = true;
                trailingSpace = GlyphFor(font, c);
                after = next;
                break;
            }
            // All three end the word and are consumed without taking any width, but only the line
            // feed starts a new line further down.
            if (c == '\t' || c == '\n' || c == '\r') {
                control = c;
                after = next;
                break;
            }
            // The word stops in front of this character, which then opens the next word. The glyph
            // count must be above 0, or a word starting with such a character would end before
            // consuming it and the loop would stand still.
            if (BreaksAnywhere(c) && wordGlyphs > 0) {
                after = wordEnd;
                break;
            }
            if (const AtlasGlyph *glyph = GlyphFor(font, c)) {
                wordWidth += glyph->advance * scale;
                ++wordGlyphs;
            }
            wordEnd = next;
            if (EndsWordAfter(c)) {
                after = wordEnd;
                break;
            }
        }

        // A word that does not fit: onto a new line, else cut with the ellipsis. A word moved to
        // a new line is drawn whole there, however wide.
        bool ellipsisMode = false;
        // With maxWidth 480 and 450 already used, a word of 40 does not fit: word wrapping starts
        // a new line, ellipsis mode alone cuts. On a line of width 0 wrapping would gain nothing,
        // so an over-wide word goes to the ellipsis if that bit is set. Once a line is truncated,
        // its later words come here too.
        if (wrap != 0 && (lineWidth + wordWidth > maxWidth || truncated)) {
            if ((wrap & kDaboWrapWords) && lineWidth > 0.0f)
                endLine();
            else if (wrap & kDaboWrapEllipsis)
                ellipsisMode = true;
        }

        bool drawWord = true;
        if (ellipsisMode) {
            if (truncated) {
                // The dots already stand on this line, so later words are swallowed until the line
                // ends.
                drawWord = false;
            } else if (wordWidth < ellipsisWidth) {
                // A word narrower than the dots is replaced by them as a whole: with the pen at
                // ellipsisX, the check in the loop below fires at its first character.
                penX = ellipsisX;
            }
        }

        if (drawWord) {
            int p = wordStart;
            while (p < wordEnd) {
                const uint32_t c = Utf8DecodeNext(text, &p);
                const AtlasGlyph *glyph = GlyphFor(font, c);
                if (!glyph)
                    continue;
                // Characters are drawn until the pen reaches the place of the dots, then the dots
                // take the place of the rest of the word.
                if (ellipsisMode && ellipsis && penX >= ellipsisX) {
                    for (int i = 0; i < 3; ++i)
                        place(ellipsis, penX + i * ellipsis->advance * scale);
                    truncated = true;
                    break;
                }
                place(glyph, penX);
                penX += glyph->advance * scale;
            }
        }

        if (ellipsisMode) {
            // A cut line counts as full width, so alignment uses the edge where the dots end and
            // the next word cannot seem to fit.
            lineWidth = maxWidth;
        } else {
            lineWidth += wordWidth;
        }

        // A space is placed like a glyph, except after the dots. When wrapping, its width is
        // capped at the limit: a line of 478 plus a space of 5 counts as 480, so a trailing space
        // does not make the block wider than allowed.
        if (endsAtSpace && trailingSpace && !(ellipsisMode && truncated)) {
            place(trailingSpace, penX);
            penX += trailingSpace->advance * scale;
            if (!ellipsisMode) {
                lineWidth += trailingSpace->advance * scale;
                if (wrap != 0)
                    lineWidth = std::min(lineWidth, maxWidth);
            }
        } else if (control == '\n') {
            endLine();
        }

        pos = after;
        if (text[pos] == 0)
            break;
    }
    // Closes the last line, which no line feed ended. Text ending in a line feed therefore counts
    // one more, empty line: "a\\n" gives two.
    endLine();

    TextLayout result{x, firstBaseline, widest, lineHeight, scale, lineCount};
    // One offset for the whole block, taken from its widest line: lines keep a common left edge
    // rather than being centred one by one. A widest line of 200 centred gives -100. If both bits
    // of an axis are set, centring wins.
    float dx = 0.0f, dy = 0.0f;
    if (align & kDaboAlignHCenter)
        dx = -widest / 2.0f;
    else if (align & kDaboAlignRight)
        dx = -widest;
    const float totalHeight = lineCount * lineHeight;
    if (align & kDaboAlignVCenter)
        dy = -totalHeight / 2.0f;
    else if (align & kDaboAlignBottom)
        dy = -totalHeight;
    result.x += dx;
    result.y += dy;
    if (!measureOnly) {
        for (auto &l : lines) {
            for (GlyphQuad &q : l) {
                q.x += dx;
                q.y += dy;
            }
            textLines.push_back(std::move(l));
        }
    }
    return result;
}

void DrawText(uint32_t color) {
    uint32_t quads = 0;
    for (const auto &l : textLines)
        quads += static_cast<uint32_t>(l.size());
    // All glyphs go into one primitive, two vertices each, so a text is drawn whole or not at all.
    if (quads > 0 && HaveRoom(kFlushWords, 2 * quads)) {
        BeginPrimitive();
        for (const auto &l : textLines) {
            for (const GlyphQuad &q : l) {
                const AtlasGlyph &g = *q.glyph;
                Vertex(q.x, q.y, g.u0, g.v0, static_cast<int>(atlasWidth), static_cast<int>(atlasHeight), color);
                Vertex(q.x + DaboGlyphPixelWidth(g) * lastTextScale, q.y + DaboGlyphPixelHeight(g) * lastTextScale,
                       g.u1, g.v1, static_cast<int>(atlasWidth), static_cast<int>(atlasHeight), color);
            }
        }
        FlushPrimitive(kRectangles);
    }
    textLines.clear();
    lastTextScale = 0.0f;
}

}  // namespace

// Loads the atlas, reserves the guest blocks and converts the atlas to 4-bit texels. If there is
// nothing to draw on or the atlas is unusable, it returns before reserving, and the drawing calls
// then do nothing because LibraryOn is false.
void __DaboStartup() {
    const EmulationParameters *params = CurrentEmulationParameters();
    if (!params || params->gpuKind == 0 || (CurrentHost && CurrentHost->ShouldSkipDrawing())) {
        listBase = 0;
        DABO_LOG(Notice, "Not initializing Dabo - GPU is NullGpu");
        return;
    }

    int widths[kZimMaxLevels] = {};
    int heights[kZimMaxLevels] = {};
    int flags = 0;
    uint8_t *levels[kZimMaxLevels] = {};
    const int levelCount = LoadZimFile("dabo_atlas.zim", widths, heights, &flags, levels, kZimMaxLevels);
    const int format = flags & kZimFormatMask;
    // The conversion below reads 16-bit pixels in pairs.
    const bool usable = levelCount > 0 && levels[0] && (format == 1 || format == 2) && widths[0] > 0 &&
                        heights[0] > 0 && (uint64_t(widths[0]) * uint64_t(heights[0])) % 2 == 0 &&
                        uint64_t(widths[0]) * uint64_t(heights[0]) / 2 <= kMaxImageTextureBytes;
    if (!usable) {
        free(levels[0]);
        ShowAlert(false, AlertStyle::Warning,
                  "Failed to load dabo_atlas.zim.\n\nPlace it in the directory \"assets\" under your ZANTOR "
                  "directory.");
        DABO_LOG(Error, "Dabo init failed - no atlas texture. Dabo stuff will not be drawn.");
        return;
    }

    atlasWidth = static_cast<uint32_t>(widths[0]);
    atlasHeight = static_cast<uint32_t>(heights[0]);
    // Two pixels share a byte, so a 512 by 512 atlas takes 131072 bytes. The even pixel count
    // checked above makes the division exact.
    const uint32_t atlasBytes = atlasWidth * atlasHeight / 2;
    listBase = Reserve(kDaboBlockBytes, false, "Dabo Display List");
    vertexBase = Reserve(kDaboBlockBytes, false, "Dabo Vertex Data");
    EnsureListArgs();
    atlasTexture = Reserve(atlasBytes, false, "Dabo Atlas Texture");
    paletteAddr = Reserve(kPaletteBytes, false, "Dabo Texture Palette");
    if (paletteAddr != 0) {
        // Entry i carries i in its top four bits and has the other twelve set: entry 0 is 0x0FFF
        // and entry 15 is 0xFFFF. A texel thus varies only the top four bits.
        for (uint32_t i = 0; i < 16; ++i)
            WriteGuestU16(static_cast<uint16_t>(0x0FFF + i * 4096), paletteAddr + i * 2);
    }

    if (atlasTexture != 0) {
        std::vector<uint8_t> nibbles(atlasBytes);
        const uint8_t *pixels = levels[0];
        for (uint32_t i = 0; i < atlasBytes; ++i) {
            // Little-endian 16-bit pixels: the low byte holds each pixel's lowest 4 bits.
            const uint8_t first = pixels[4 * i] & 0x0F;
            const uint8_t second = pixels[4 * i + 2] & 0x0F;
            // The earlier pixel goes into the low half of the byte: pixels with low bits 3 and 10
            // give 0xA3.
            nibbles[i] = static_cast<uint8_t>(first | (second << 4));
        }
        CopyHostToGuestChecked(atlasTexture, nibbles.data(), atlasBytes);
    }
    free(levels[0]);

    listWrite = listBase;
    vertexWrite = vertexBase;
    frameFull = false;
    DABO_LOG(Debug, "Dabo drawing library initialized. DL: %08x Data: %08x Atlas: %08x (%i) Args: %08x", listBase,
             vertexBase, atlasTexture, static_cast<int>(atlasBytes), listArgs);
}

// Gives the blocks back and clears the write positions, leaving the library off until the next
// startup.
void __DaboTeardown() {
    Release(atlasTexture);
    Release(vertexBase);
    Release(listBase);
    Release(savedContext);
    Release(paletteAddr);
    if (IsValidGuestAddress(listArgs))
        KernelPartitionAllocator.Release(listArgs);
    listArgs = 0;
    listWrite = 0;
    vertexWrite = 0;
    frameFull = false;
    textLines.clear();
}

void DaboBeginList() {
    if (!LibraryOn())
        return;
    // Both positions and the flag must be reset before the first request for room, as
    // DaboUseAtlasTexture below would otherwise be refused after a full frame. The commands
    // written here without asking fit easily in the fresh list.
    vertexWrite = vertexBase;
    listWrite = listBase;
    frameFull = false;
    static const uint32_t kStateWords[] = {
        0x13000000, 0x21000001, 0xDF000032, 0x22000000, 0x27000000, 0x23000000, 0x17000000,
        0x1F000000, 0x24000000, 0x1D000000, 0xD3000000, 0xE8000000, 0xE9000000,
    };
    for (uint32_t word : kStateWords)
        Command(word);
    DaboUseAtlasTexture();
    Command(0xD4000000);
    Command(0xD5043DDF);
    Command(0xD6000000);
    Command(0xD700FFFF);
    // Tells the GE which of the two vertex layouts follows; it has to match the branch that Vertex
    // takes.
    Command(ExdataMode ? 0x1280019F : 0x1280019E);
}

void DaboEndList() {
    if (!LibraryOn())
        return;
    // Every other command keeps the room of these two free; only ending a frame twice uses it up.
    if (listWrite + 4 * kListTailWords > listBase + kDaboBlockBytes) {
        DABO_LOG(Error, "Dabo list ended twice without a new frame: not queued");
        return;
    }
    // These two words use the tail room that HaveRoom kept free, so a frame that ran full still
    // ends properly.
    Command(0x0F000000);
    Command(0x0C000000);
    EnsureListArgs();
    // A frame without vertices is closed in memory but not queued.
    if (vertexWrite <= vertexBase || !CurrentGpuEngine)
        return;
    // GE interrupts are off just for the queueing and must come back on afterwards; there is no
    // exit between the two calls. listWrite is passed as the stall address, right behind the last
    // command, and -1 means no callback.
    CurrentGpuEngine->SetInterruptsEnabled(false);
    const uint32_t id = sceGeListEnQueue(listBase, listWrite, -1, listArgs);
    DABO_LOG(Debug, "Dabo enqueued display list %i", static_cast<int>(id));
    CurrentGpuEngine->SetInterruptsEnabled(true);
}

void DaboFillRect(float x1, float y1, float x2, float y2, uint32_t color) {
    // Reserves the two texture switches together with the rectangle, so a full frame cannot leave
    // texture mapping off halfway. Mapping is on afterwards, whatever it was before.
    if (!HaveRoom(2 + kFlushWords, 2))
        return;
    Command(0x1E000000);
    Rectangle(x1, y1, x2, y2, 0.0f, 0.0f, 0.0f, 0.0f, 1, 1, color);
    Command(0x1E000001);
}

void DaboPutAtlasImage(int image, float x, float y, float w, float h, uint32_t color) {
    // An index outside the table draws nothing. The rectangle samples whatever texture is bound,
    // so the atlas has to be bound again if an image was bound before.
    if (image < 0 || image >= kDaboAtlasImageCount || !HaveRoom(kFlushWords, 2))
        return;
    const DaboAtlasImageInfo &info = kDaboAtlasImages[image];
    Rectangle(x, y, x + w, y + h, info.u1, info.v1, info.u2, info.v2, static_cast<int>(atlasWidth),
              static_cast<int>(atlasHeight), color);
}

void DaboPutImage(float x, float y, float w, float h, float u1, float v1, float u2, float v2, int textureWidth,
                  int textureHeight, uint32_t color) {
    if (!HaveRoom(kFlushWords, 2))
        return;
    // The texture size only scales u and v to texels: u2 = 1 with a width of 144 gives 143.5.
    Rectangle(x, y, x + w, y + h, u1, v1, u2, v2, textureWidth, textureHeight, color);
}

void DaboPutText(const char *text, float x, float y, int align, float scale, uint32_t color) {
    const TextLayout layout =
        LayoutText(text, DaboFont(), x, y, align, scale, kDaboWrapEllipsis, static_cast<int>(kScreenWidth), false);
    lastTextScale = layout.scale;
    DrawText(color);
}

void DaboPutWrappedText(const char *text, float x, float y, float width, int align, float scale, uint32_t color) {
    // The cap keeps the conversion to int defined for huge widths. Zero, negative and NaN widths
    // become 0, which the layout takes as the full 480 pixels, as does a width below 1 after
    // truncation.
    const int maxWidth = width > 0.0f ? static_cast<int>(std::min(width, 65536.0f)) : 0;
    const TextLayout layout =
        LayoutText(text, DaboFont(), x, y, align, scale, kDaboWrapEllipsis | kDaboWrapWords, maxWidth, false);
    lastTextScale = layout.scale;
    DrawText(color);
}

void DaboTextExtent(float *width, float *height, int *lines, const char *text, float scale, int wrapMode,
                    int maxWidth) {
    // Measuring stores no glyphs, so this can be called at any time without disturbing a frame.
    const TextLayout layout = LayoutText(text, DaboFont(), 0.0f, 0.0f, 0, scale, wrapMode, maxWidth, true);
    if (width)
        *width = layout.width;
    if (height)
        *height = layout.lineHeight;
    if (lines)
        *lines = layout.lines;
}

void DaboUseAtlasTexture() {
    // The 15 must equal the number of commands below; change both together. They are written all
    // or none, so a texture is never half bound.
    if (!HaveRoom(15, 0))
        return;
    Command(0x1E000001);
    // The palette and texture addresses are split like the vertex address, but with the low four
    // bits masked off. The word with the top byte also carries a size, here the atlas width in its
    // low bits.
    Command(0xB0000000 + (paletteAddr & 0xFFFFF0));
    Command(0xB1000000 + ((paletteAddr >> 8) & 0xFF0000));
    Command(0xC500FF02);
    Command(0xC4000002);
    Command(TextureSizeCommand(atlasWidth, atlasHeight));
    Command(0xC0000100);
    Command(0xC2000000);
    Command(0xC3000004);
    Command(0xC6000101);
    Command(0xC7000101);
    Command(0xC9000100);
    Command(0xA0000000 + (atlasTexture & 0xFFFFF0));
    Command(0xA8000000 + ((atlasTexture >> 8) & 0xFF0000) + atlasWidth);
    Command(0xCB000000);
}

void DaboTextureOff() {
    if (HaveRoom(1, 0))
        Command(0x1E000000);
}

DaboStatus DaboCurrentStatus() {
    // Filled by position, so the order here must follow the members of DaboStatus.
    return DaboStatus{LibraryOn(), listBase,  listWrite, vertexBase, vertexWrite,  atlasTexture,
                      atlasWidth,  atlasHeight, paletteAddr, listArgs, savedContext, frameFull};
}

// Images.

DaboImage::DaboImage(const std::string &name) : filename(name) {}

// Leaves filename empty, which is how Load knows to read the PNG from guest memory. Nothing is
// read or checked until Load.
DaboImage::DaboImage(uint32_t address, uint64_t size) : pngAddress(address), pngSize(size) {}

DaboImage::~DaboImage() {
    Free();
}

DaboImage::DaboImage(DaboImage &&other) noexcept {
    *this = std::move(other);
}

DaboImage &DaboImage::operator=(DaboImage &&other) noexcept {
    if (this == &other)
        return *this;
    // Releases this object's own texture first, since the address is overwritten below and the
    // block would be lost.
    Free();
    filename = std::move(other.filename);
    pngAddress = other.pngAddress;
    pngSize = other.pngSize;
    texture = other.texture;
    width = other.width;
    height = other.height;
    lastFrame = other.lastFrame;
    // Ownership passes over: with 0 here the other object's destructor will not release the block.
    // The list entry is redirected rather than added, so the image stays listed once.
    other.texture = 0;
    std::replace(loadedImages.begin(), loadedImages.end(), &other, this);
    return *this;
}

// Drops the old texture, fetches the PNG bytes, decodes them to four bytes per pixel and copies
// them to a block in guest memory. On failure the image stays unloaded, unlisted and with size 0,
// and the source fields are kept for another try.
bool DaboImage::Load() {
    Free();
    width = 0;
    height = 0;

    std::vector<uint8_t> fileData;
    const uint8_t *png = nullptr;
    size_t pngBytes = 0;
    if (!filename.empty()) {
        // A failed open of a missing host file can still come back as a read of 0 bytes.
        if (!pspFileSystem.GetFileInfo(filename).exists || pspFileSystem.ReadWholeFile(filename, fileData) != 0) {
            DABO_LOG(Warning, "Bad DaboImage - cannot load file");
            return false;
        }
        png = fileData.data();
        pngBytes = fileData.size();
    } else {
        // Guest data: the whole range must lie in guest memory before any byte is read.
        if (pngSize == 0 || pngSize > 0xFFFFFFFFull ||
            !IsValidGuestRange(pngAddress, static_cast<uint32_t>(pngSize))) {
            DABO_LOG(Warning, "Bad DaboImage - png data %08x (%llu bytes) is outside guest memory", pngAddress,
                     static_cast<unsigned long long>(pngSize));
            return false;
        }
        png = GuestMemoryBase + pngAddress;
        pngBytes = static_cast<size_t>(pngSize);
    }

    int w = 0, h = 0;
    uint8_t *pixels = nullptr;
    if (!pngLoad(png, pngBytes, &w, &h, &pixels, false)) {
        DABO_LOG(Warning, "Bad DaboImage - not a valid png");
        return false;
    }
    // Done in 64 bits so large dimensions cannot wrap. 144 by 80 needs 46080 bytes; 1024 by 1024
    // is exactly the 4 MiB limit and is still tried.
    const uint64_t textureBytes = uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)) * 4;
    uint32_t address = 0;
    if (textureBytes > 0 && textureBytes <= kMaxImageTextureBytes)
        address = Reserve(static_cast<uint32_t>(textureBytes), true, "Savedata Icon");
    if (address == 0) {
        free(pixels);
        DABO_LOG(Warning, "Bad DaboImage - unable to allocate space for texture");
        return false;
    }
    CopyHostToGuestChecked(address, pixels, static_cast<uint32_t>(textureBytes));
    free(pixels);
    texture = address;
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    // Counts as drawn now, so the next clean-up does not take a fresh image for a stale one.
    lastFrame = gpuStats.flipCount;
    loadedImages.push_back(this);
    return true;
}

// Keeps filename, pngAddress and pngSize, so a later Bind can load the image again.
void DaboImage::Free() {
    if (texture != 0)
        KernelPartitionAllocator.Release(texture);
    texture = 0;
    loadedImages.erase(std::remove(loadedImages.begin(), loadedImages.end(), this), loadedImages.end());
}

void DaboImage::Bind() {
    if (!LibraryOn())
        return;
    if (texture == 0) {
        // Stale images go first, so that their memory is available to the load. A failed load is
        // tried again at the next Bind.
        DaboDecimateImages();
        Load();
    }
    if (texture == 0) {
        // Without this the following rectangle would show the texture bound before it.
        DaboTextureOff();
        return;
    }
    if (!HaveRoom(11, 0))
        return;
    // Updated only when the commands are really written, so a Bind refused by a full frame does
    // not keep the image alive.
    lastFrame = gpuStats.flipCount;
    Command(0x1E000001);
    Command(TextureSizeCommand(width, height));
    Command(0xC0000100);
    Command(0xC2000000);
    Command(0xC3000003);
    Command(0xC6000101);
    Command(0xC7000101);
    Command(0xC9000100);
    Command(0xA0000000 + (texture & 0xFFFFF0));
    Command(0xA8000000 + ((texture >> 8) & 0xFF0000) + width);
    Command(0xCB000000);
}

void DaboImage::AdoptTexture(uint32_t textureAddress, uint32_t textureWidth, uint32_t textureHeight) {
    // The adopted block is released by Free like a loaded one. The source fields are not changed,
    // so a reload after that uses whatever they held.
    Free();
    texture = textureAddress;
    width = textureWidth;
    height = textureHeight;
    lastFrame = gpuStats.flipCount;
    if (texture != 0)
        loadedImages.push_back(this);
}

void DaboImage::SerializeState(StateStream &stream) {
    StateSection section = stream.BeginSection("DaboImage", 1);
    if (section.Version() <= 0)
        return;
    // The order and the byte counts are the saved format; changing either needs a new section
    // version.
    stream.TransferString(filename);
    stream.Transfer(&pngAddress, 4);
    stream.Transfer(&pngSize, 8);
    stream.Transfer(&texture, 4);
    stream.Transfer(&width, 4);
    stream.Transfer(&height, 4);
    stream.Transfer(&lastFrame, 4);
    // A loaded state brings its own texture block with guest memory.
    const bool listed = std::find(loadedImages.begin(), loadedImages.end(), this) != loadedImages.end();
    if (texture != 0 && !listed)
        loadedImages.push_back(this);
    else if (texture == 0 && listed)
        loadedImages.erase(std::remove(loadedImages.begin(), loadedImages.end(), this), loadedImages.end());
}

void DaboDecimateImages() {
    // Below 30 flips the subtraction would wrap to a huge number and make images look stale.
    if (gpuStats.flipCount < kDecimateAge)
        return;
    const uint32_t oldest = gpuStats.flipCount - kDecimateAge;
    // Works on a copy, because Free removes the image from loadedImages and would upset a loop
    // over it.
    const std::vector<DaboImage *> images = loadedImages;
    for (DaboImage *image : images) {
        // At flip 100 the limit is 70: an image last drawn at 70 stays, one at 69 is freed.
        if (image->lastFrame < oldest)
            image->Free();
    }
}
