/*
 * Turns one level of a guest texture, described by the GE registers, into linear rows ready for
 * upload. Decode settles address, layout and size, checks the source range, then branches by
 * format to unswizzle, apply a palette or expand blocks, and last repacks rows if the upload wants
 * another width. The paths share two buffers: unswizzling writes to decode32, and palette
 * expansion goes to decode16 when it cannot run in place. Later calls reuse both, so a result must
 * be consumed before the next Decode. Null means the level was not decoded.
 */
#include "GPU/Common/TextureLevelDecoder.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/Common/TextureDecodeKernels.h"
#include "common/Log.h"

namespace {

// Bit 0 of this register marks swizzled texels; bit 8 gives each level its own 16 palette entries
// in format 4.
constexpr int kCmdTexMode = 0xC2;
constexpr int kMaxLevelSide = 1024;

// The message text alone is the key, so a second address with the same text is not reported. The
// text must take one unsigned value and then one int.
void ReportOnce(const char *format, uint32_t a, int b) {
    if (!CompatReport::IsFirstReport(format))
        return;
    WARN_LOG(G3D, format, a, b);
    CompatReport::SendMessage(format, a, b);
}

// Rounds up to whole 32-bit elements, 5 bytes to 2. Sizes arrive as 64-bit values so that large
// products do not wrap before they are tested.
bool ReserveBytes(PageBuffer32 &buffer, uint64_t bytes) {
    return buffer.Reserve((bytes + 3) / 4);
}

// Bytes of guest memory a level's decode reads: swizzled data in blocks of 8 rows, compressed
// data in 4x4 blocks.
uint64_t LevelSourceBytes(int format, uint32_t bufferWidth, int width, int height, bool swizzled) {
    if (format >= 8) {
        const uint64_t blockBytes = format == 8 ? 8 : 16;
        const uint64_t columns = (std::min<uint64_t>(uint64_t(width), bufferWidth) + 3) / 4;
        if (columns == 0)
            return 0;
        const uint64_t blockRows = (uint64_t(height) + 3) / 4;
        // The last block row counts only up to its last decoded column. Format 8, buffer width 16,
        // a 10x8 level: 3 columns, 2 block rows, (1 * 4 + 3) * 8 = 56 bytes.
        return ((blockRows - 1) * (bufferWidth / 4) + columns) * blockBytes;
    }
    // A swizzled level of height 4 still takes a full block of 8 rows: format 4 at buffer width 32
    // reads 8 * 32 * 4 / 8 = 128 bytes.
    const uint64_t rows = swizzled ? (uint64_t(height) + 7) / 8 * 8 : uint64_t(height);
    return rows * bufferWidth * uint64_t(TextureFormatBitsPerTexel(format)) / 8;
}

// Without a converter, a source already in its destination is left alone; this also keeps memcpy
// from being given overlapping ranges.
void Convert(const TextureLevelDecodeOptions &options, void *dst, const void *src, int count, int bytesPerTexel) {
    if (options.convert != nullptr)
        options.convert(dst, src, options.type, count);
    else if (dst != src)
        memcpy(dst, src, size_t(count) * size_t(bytesPerTexel));
}

}  // namespace

// For palette formats the size comes from the palette entry, not the index; compressed formats
// always decode to 32 bits.
int DecodedTexelBytes(int format, int clutFormat) {
    if (format <= 2)
        return 2;
    if (format >= 4 && format <= 7)
        return (clutFormat & 3) == 3 ? 4 : 2;
    return 4;
}

// Tests whether the 16 entries share one colour and differ only in a 4-bit field equal to their
// index. With shift 12, entries 0x0FFF, 0x1FFF up to 0xFFFF pass and give colour 0x0FFF. Then
// ExpandClut4LinearAlpha can compute texels without the table. colour is written even when the
// answer is false.
bool PaletteAlphaIsIndex(const uint16_t *palette, int indexShift, uint16_t &colour) {
    colour = uint16_t(palette[15] & ~(0xF << indexShift));
    for (int i = 0; i < 16; ++i)
        if (palette[i] != uint16_t(colour | (i << indexShift)))
            return false;
    return true;
}

// Takes two bytes, four indices, at a time, low nibble first: bytes 0x21 0x43 with colour 0x0FFF
// and shift 12 give 0x1FFF, 0x2FFF, 0x3FFF, 0x4FFF. Only whole groups of four are written.
void ExpandClut4LinearAlpha(uint16_t *dst, const uint8_t *src, int count, uint16_t colour, int indexShift) {
    for (int i = 0; i < count / 4; ++i) {
        const uint16_t word = uint16_t(src[i * 2] | src[i * 2 + 1] << 8);
        for (int k = 0; k < 4; ++k)
            dst[i * 4 + k] = uint16_t(colour | (((word >> (4 * k)) & 0xF) << indexShift));
    }
}

// Level 0 replaces the stored class, so it has to be merged first. Later levels can only move it
// from Opaque to Cutout or to Partial, never back: a Cutout level after a Partial one changes
// nothing.
void MergeLevelAlpha(CachedTexture &entry, int level, AlphaClass alpha) {
    const uint32_t current = entry.status & TextureStatus::AlphaMask;
    if (level == 0 || alpha == AlphaClass::Partial)
        entry.status = (entry.status & ~TextureStatus::AlphaMask) | uint32_t(alpha);
    else if (alpha == AlphaClass::Cutout && current == uint32_t(AlphaClass::Opaque))
        entry.status = (entry.status & ~TextureStatus::AlphaMask) | uint32_t(AlphaClass::Cutout);
}

// On success, alignment is the size of a decoded texel in bytes and outBufferWidth the source row
// pitch in texels. When null is returned, outBufferWidth is left untouched.
const void *TextureLevelDecoder::Decode(TextureCacheBase &cache, int format, int clutFormat, int level,
                                        const TextureLevelDecodeOptions &options, int &alignment,
                                        int &outBufferWidth) {
    const uint32_t address = TextureLevelAddress(level);
    bool swizzled = (geRegisters.cmd[kCmdTexMode] & 1) != 0;
    if ((address & 0x600000) != 0 && IsGuestVramAddress(address)) {
        ReportOnce("Decoding texture from VRAM mirror at %08x swizzle=%d", address, swizzled ? 1 : 0);
        // Of the two mirror bits only 0x200000 reverses the layout; 0x400000 alone is reported and
        // decoded as the register says.
        if (address & 0x200000)
            swizzled = !swizzled;
    }
    // Rejected before the width and size lookups, so the code below can rely on formats 0-10.
    if (format < 0 || format > 10) {
        static const char kUnknown[] = "Unknown Texture Format %d!!!";
        if (CompatReport::IsFirstReport(kUnknown)) {
            ERROR_LOG(G3D, kUnknown, format);
            CompatReport::SendMessage(kUnknown, format);
        }
        return nullptr;
    }

    const uint32_t bufw = GetLevelBufferWidth(level, address, format);
    const int w = TextureLevelWidth(level), h = TextureLevelHeight(level);
    // The size registers allow 32768 texels a side, far past what the GE samples; the decode
    // buffers grow with the size, so such levels and empty buffers are not decoded.
    if (bufw == 0 || w > kMaxLevelSide || h > kMaxLevelSide) {
        ReportOnce("Texture level at %08x not decoded: bufw 0 or a side above 1024 (level %d)", address, level);
        return nullptr;
    }
    // The whole range the decode reads, checked before anything is read.
    const uint64_t sourceBytes = LevelSourceBytes(format, bufw, w, h, swizzled);
    // The address is tested first, so the remaining length is asked for only when the address is
    // valid. Every later read from texels relies on this check.
    if (!IsValidGuestAddress(address) || sourceBytes > GuestBytesLeftInView(address)) {
        ReportOnce("Texture level at %08x runs past guest memory (level %d)", address, level);
        return nullptr;
    }
    const uint8_t *texels = GuestMemoryBase + address;
    // Buffers get room for rows as wide as the larger of buffer width and level width, although
    // only bufw texels a row are filled.
    const uint64_t pitchTexels = std::max<uint64_t>(bufw, uint64_t(w));
    // Unswizzling writes whole blocks, so a level of height 4 needs space for 8 rows.
    const uint64_t rows8 = (uint64_t(h) + 7) / 8 * 8;
    const uint64_t count = pitchTexels * uint64_t(h);
    // Fits an int: the width is at most 8191 and the height at most 1024, about 8.4 million
    // texels.
    const int decoded = int(bufw) * h;
    uint32_t sourcePitch = bufw;  // texels per decoded row
    const void *out = nullptr;
    bool inGuestMemory = false;

    switch (format) {
    case 0:
    case 1:
    case 2:
        alignment = 2;
        if (swizzled) {
            if (!ReserveBytes(decode32, pitchTexels * rows8 * 2))
                return nullptr;
            TextureCacheBase::UnswizzleLevel(reinterpret_cast<uint8_t *>(decode32.data), bufw * 2, texels, bufw,
                                             uint32_t(h), 2);
            // Source and destination are the same buffer here, so a converter must be able to work
            // in place.
            Convert(options, decode32.data, decode32.data, decoded, 2);
            out = decode32.data;
        } else {
            if (!ReserveBytes(decode16, count * 2))
                return nullptr;
            Convert(options, decode16.data, texels, decoded, 2);
            out = decode16.data;
        }
        break;
    case 3:
        alignment = 4;
        if (swizzled) {
            if (!ReserveBytes(decode32, pitchTexels * rows8 * 4))
                return nullptr;
            TextureCacheBase::UnswizzleLevel(reinterpret_cast<uint8_t *>(decode32.data), bufw * 4, texels, bufw,
                                             uint32_t(h), 4);
            Convert(options, decode32.data, decode32.data, decoded, 4);
            out = decode32.data;
        } else if ((options.keepBufferRows || bufw == uint32_t(w)) && bufw >= uint32_t(w) &&
                   options.texelsFromGuestMemory) {
            // Rows of at least the width: the upload reads no further than the checked range.
            out = texels;
            // The result is guest memory itself, neither copied nor converted. The flag carries
            // this to RepackRows below, which is told whether the rows lie in a decode buffer.
            inGuestMemory = true;
        } else {
            if (!ReserveBytes(decode32, count * 4))
                return nullptr;
            Convert(options, decode32.data, texels, decoded, 4);
            out = decode32.data;
        }
        break;
    case 4: {
        // Counted in palette entries, not bytes: level 2 starts at entry 32 whichever entry size
        // is used.
        const uint32_t paletteOffset = (geRegisters.cmd[kCmdTexMode] & 0x100) ? uint32_t(level) * 16 : 0;
        const uint8_t *indices = texels;
        if (swizzled) {
            if (!ReserveBytes(decode32, (uint64_t(bufw) + 1) / 2 * rows8))
                return nullptr;
            TextureCacheBase::UnswizzleLevel(reinterpret_cast<uint8_t *>(decode32.data), bufw / 2, texels, bufw,
                                             uint32_t(h), 0);
            indices = reinterpret_cast<const uint8_t *>(decode32.data);
        }
        if (clutFormat != 3) {
            alignment = 2;
            if (!ReserveBytes(decode16, count * 2))
                return nullptr;
            auto *dst = reinterpret_cast<uint16_t *>(decode16.data);
            // The shortcut never looks at options.palette, so a level that starts further into the
            // palette has to go through the table.
            if (options.clutAlphaIsIndex && paletteOffset == 0)
                ExpandClut4LinearAlpha(dst, indices, decoded, options.clutAlphaColor, options.clutAlphaIndexShift);
            else
                ApplyPalette4To16(dst, indices, decoded,
                                  reinterpret_cast<const uint16_t *>(options.palette) + paletteOffset);
            out = dst;
        } else {
            alignment = 4;
            // Unswizzled indices already fill decode32, and a texel is eight times the size of its
            // 4-bit index, so writing there would destroy indices not yet read.
            PageBuffer32 &target = swizzled ? decode16 : decode32;
            if (!ReserveBytes(target, count * 4))
                return nullptr;
            ApplyPalette4To32(target.data, indices, decoded,
                              reinterpret_cast<const uint32_t *>(options.palette) + paletteOffset);
            out = target.data;
        }
        break;
    }
    case 5:
    case 6:
    case 7:
        alignment = clutFormat == 3 ? 4 : 2;
        // Formats 5, 6 and 7 have indices of 1, 2 and 4 bytes.
        out = DecodeIndexed(level, texels, 1 << (format - 5), clutFormat, options.palette, int(bufw), swizzled);
        break;
    default: {
        const uint64_t rows4 = (uint64_t(h) + 3) / 4 * 4;
        // Whole blocks are written: rows at least 4 texels apart.
        sourcePitch = (bufw + 3) & ~3u;
        if (!ReserveBytes(decode32, std::max<uint64_t>(sourcePitch, uint64_t(w)) * rows4 * 4))
            return nullptr;
        const uint32_t blockBytes = format == 8 ? 8 : 16;
        const uint32_t blocksPerRow = bufw / 4;
        // Only columns the level shows are expanded, while blocksPerRow still steps over the full
        // source row. With buffer width 16 and level width 10, 3 of 4 blocks are decoded.
        const uint32_t columns = (std::min(uint32_t(w), bufw) + 3) / 4;
        const TextureDecodeKernels &kernels = TextureDecodeKernelsInUse();
        const auto expandRow = format == 8 ? kernels.dxt1Row : format == 9 ? kernels.dxt3Row : kernels.dxt5Row;
        // For y = 4 at buffer width 16, format 8 reads from byte 1 * 4 * 8 = 32 and writes from
        // texel 4 * 16 = 64.
        for (int y = 0; y < h; y += 4)
            expandRow(decode32.data + uint64_t(y) * sourcePitch, texels + uint64_t(y / 4) * blocksPerRow * blockBytes,
                      int(columns), int(sourcePitch));
        if (options.convert != nullptr)
            options.convert(decode32.data, decode32.data, options.type, int(sourcePitch) * h);
        alignment = 4;
        out = decode32.data;
        break;
    }
    }
    // A failed reservation in DecodeIndexed arrives here; the other cases return at once.
    if (out == nullptr)
        return nullptr;

    outBufferWidth = int(sourcePitch);
    const uint32_t uploadWidth = uint32_t(TextureLevelUploadWidth(format, level));
    // Pitches are passed in bytes of the decoded texel: 512 texels repacked to 256 at 2 bytes each
    // go from 1024 to 512. outBufferWidth keeps the pitch from before the repack.
    if (!options.keepBufferRows && sourcePitch != uploadWidth) {
        const uint32_t bytes = uint32_t(DecodedTexelBytes(format, clutFormat));
        out = cache.RepackRows(const_cast<void *>(out), sourcePitch * bytes, uploadWidth * bytes, uint32_t(h),
                               !inGuestMemory);
    }
    return out;
}

// Looks up 1-, 2- or 4-byte indices in the palette. Decode has already checked the source range
// and size limits, and this relies on both. Null means a buffer could not be reserved.
const void *TextureLevelDecoder::DecodeIndexed(int level, const uint8_t *texels, int bytesPerIndex, int clutFormat,
                                               const uint8_t *paletteBytes, int bufferWidth, bool swizzled) {
    const uint64_t w = uint64_t(TextureLevelWidth(level)), h = uint64_t(TextureLevelHeight(level));
    const uint64_t bufw = uint64_t(bufferWidth);
    const uint64_t count = std::max(bufw, w) * h;
    const uint64_t rows8 = (h + 7) / 8 * 8;
    const int decoded = int(bufw * h);
    const bool palette32 = (clutFormat & 3) == 3;

    // The unswizzled indices, and the 32-bit output when it may stay in the same buffer.
    const uint64_t indexBytes = bufw * uint64_t(bytesPerIndex) * rows8;
    // Reserved once for the larger of both uses, because indices may point into decode32 from here
    // on and the output may go to the same buffer.
    if (!ReserveBytes(decode32, std::max(indexBytes, palette32 ? count * 4 : 0)))
        return nullptr;
    const uint8_t *indices = texels;
    if (swizzled) {
        TextureCacheBase::UnswizzleLevel(reinterpret_cast<uint8_t *>(decode32.data),
                                         uint32_t(bufw) * uint32_t(bytesPerIndex), texels, uint32_t(bufw),
                                         uint32_t(h), uint32_t(bytesPerIndex));
        indices = reinterpret_cast<const uint8_t *>(decode32.data);
    }
    const auto *i16 = reinterpret_cast<const uint16_t *>(indices);
    const auto *i32 = reinterpret_cast<const uint32_t *>(indices);

    if (palette32) {
        const auto *palette = reinterpret_cast<const uint32_t *>(paletteBytes);
        // 8- and 16-bit indices cannot expand in place.
        PageBuffer32 &target = swizzled && bytesPerIndex < 4 ? decode16 : decode32;
        if (&target == &decode16 && !ReserveBytes(decode16, count * 4))
            return nullptr;
        if (bytesPerIndex == 1)
            ApplyPalette8To32(target.data, indices, decoded, palette);
        else if (bytesPerIndex == 2)
            ApplyPalette16To32(target.data, i16, decoded, palette);
        else
            ApplyPalette32To32(target.data, i32, decoded, palette);
        return target.data;
    }
    // 16-bit texels go to decode16 in every case, so they cannot overwrite indices held in
    // decode32.
    if (!ReserveBytes(decode16, count * 2))
        return nullptr;
    auto *dst = reinterpret_cast<uint16_t *>(decode16.data);
    const auto *palette = reinterpret_cast<const uint16_t *>(paletteBytes);
    if (bytesPerIndex == 1)
        ApplyPalette8To16(dst, indices, decoded, palette);
    else if (bytesPerIndex == 2)
        ApplyPalette16To16(dst, i16, decoded, palette);
    else
        ApplyPalette32To16(dst, i32, decoded, palette);
    return dst;
}
