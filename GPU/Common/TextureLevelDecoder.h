#pragma once

// One level of the GE's current texture decoded into 16- or 32-bit texels ready for upload,
// shared by the GL and Direct3D 9 texture caches. The whole range of guest memory the decode
// reads is checked before anything is read; swizzled data is unswizzled, palettes applied and
// DXT blocks expanded into the decoder's buffers. The backends differ only in the options: GL
// converts texels into its channel orders, Direct3D 9 keeps the guest's bit layout.

#include <algorithm>
#include <cstdint>

#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/GPUState.h"
#include "common/PageBuffer32.h"

inline uint32_t TextureLevelAddress(int level) {
    return ((geRegisters.cmd[0xA8 + level] & 0xF0000) << 8) | (geRegisters.cmd[0xA0 + level] & 0xFFFFF0);
}
inline int TextureLevelWidth(int level) {
    return 1 << (geRegisters.cmd[0xB8 + level] & 0xF);
}
inline int TextureLevelHeight(int level) {
    return 1 << ((geRegisters.cmd[0xB8 + level] >> 8) & 0xF);
}
// Texels a decoded row holds and the width the level is uploaded at. DXT levels are whole 4x4
// blocks wide; a mip level is no wider than its place in the chain that level 0 starts, so that
// the host texture's levels keep halving.
inline int TextureLevelUploadWidth(int format, int level) {
    const int width = TextureLevelWidth(level);
    if (format < 8 || format > 10)
        return width;
    const int blocksWide = (width + 3) & ~3;
    if (level == 0)
        return blocksWide;
    const int chainWidth = std::max(1, ((TextureLevelWidth(0) + 3) & ~3) >> level);
    return std::min(blocksWide, chainWidth);
}

struct TextureLevelDecodeOptions {
    // Rewrites count texels of a colour format (0-3) or of expanded DXT blocks into the
    // backend's layout; dst may equal src. Null keeps the guest's layout.
    void (*convert)(void *dst, const void *src, uint32_t type, int count) = nullptr;
    uint32_t type = 0;  // handed to convert
    // The upload reads rows of the buffer width: rows are not repacked to the upload width.
    bool keepBufferRows = false;
    // A linear 8888 level whose rows need no change may be handed back in guest memory.
    bool texelsFromGuestMemory = false;
    const uint8_t *palette = nullptr;  // the current palette
    // CLUT4 with a 16-bit palette whose first 16 entries are one colour plus the index.
    bool clutAlphaIsIndex = false;
    uint16_t clutAlphaColor = 0;
    int clutAlphaIndexShift = 0;  // bit of the index in a texel
};

class TextureLevelDecoder {
public:
    // Null when the level cannot be decoded (unknown format, no buffer width, a side above
    // 1024, data past guest memory, no memory). bufferWidth receives the texels per decoded row
    // before any repack; alignment the row alignment of the result.
    const void *Decode(TextureCacheBase &cache, int format, int clutFormat, int level,
                       const TextureLevelDecodeOptions &options, int &alignment, int &bufferWidth);

    PageBuffer32 decode32;
    PageBuffer32 decode16;  // 16-bit texels, two a word

private:
    const void *DecodeIndexed(int level, const uint8_t *texels, int bytesPerIndex, int clutFormat,
                              const uint8_t *palette, int bufferWidth, bool swizzled);
};

// Bytes of a decoded texel of a GE format: 2 for the 16-bit colour formats and 16-bit palettes.
int DecodedTexelBytes(int format, int clutFormat);

// Whether the first 16 entries of a 16-bit palette are one colour with the entry's index at
// indexShift; colour receives that colour (the palette's entry 15 without the index bits).
bool PaletteAlphaIsIndex(const uint16_t *palette, int indexShift, uint16_t &colour);
// 4-bit indices to colour | index << indexShift, four texels per 16-bit word read.
void ExpandClut4LinearAlpha(uint16_t *dst, const uint8_t *src, int count, uint16_t colour, int indexShift);

// The alpha class of a level joins the entry's: level 0 or any translucency sets it, a cut-out
// level turns an opaque texture into a cut-out one.
void MergeLevelAlpha(CachedTexture &entry, int level, AlphaClass alpha);
