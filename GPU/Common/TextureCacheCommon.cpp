/*
 * Does the texture-cache work that backends share: keys and size estimates, palette loading and
 * lookup, row repacking, sampler settings and the ties between entries and render targets.
 * LoadPalette fills paletteRaw from guest memory and resets paletteFormatKey, so that the palette
 * is hashed or converted again before its next use. The ApplyPalette functions read the
 * CLUT-format register themselves, so it must hold the draw's value when they run. Entries showing
 * a render target are left out of cacheSizeEstimate until DetachRenderTarget puts them back.
 */
#include "GPU/Common/TextureCacheCommon.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Core/Host.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/TextureDecodeKernels.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

constexpr int kCmdVertexType = 0x12;
constexpr int kCmdAlphaTestEnable = 0x22;
constexpr int kCmdColorTestEnable = 0x27;
constexpr int kCmdClutFormat = 0xC5;
constexpr int kCmdTexFilter = 0xC6;
constexpr int kCmdTexWrap = 0xC7;
constexpr int kCmdTexLevel = 0xC8;
constexpr int kCmdD9 = 0xD9;

// Bit the palette search sets in a render target's usage flags.
constexpr uint16_t kUsedAsPalette = 8;

bool IsClutFormat(uint8_t format) {
    return format >= 4 && format <= 7;
}

// The general form of the index rule for a format word that is not the plain one.
struct ClutIndex {
    // Bits 2-6 give the shift, 8-15 the mask and 16-20 the base in steps of 16. With f =
    // 0xC5020F10 the shift is 4, the mask 0x0F and the base 0x20, so the texel 0xA7 picks entry
    // 0x2A.
    uint32_t shift, mask, base;
    explicit ClutIndex(uint32_t f) {
        shift = (f >> 2) & 0x1F;
        mask = (f >> 8) & 0xFF;
        // Format 3 loses the base's top bit, which keeps the index below 256; with the other
        // formats it stays below 512, whatever the texel holds.
        const uint32_t limit = (f & 3) == 3 ? 0xFF : 0x1FF;
        base = (f >> 12) & 0x1F0 & limit;
    }
    uint32_t operator()(uint32_t value) const { return ((value >> shift) & mask) | base; }
};

inline bool IsPlainClut(uint32_t f) {
    // Shift 0, mask 0xFF and base 0 make the index the texel's low byte. The two format bits are
    // left out because they do not change that.
    return (f & 0xFFFFFFFC) == 0xC500FF00;
}

template <typename Src, typename Out>
void ApplyPaletteWide(Out *dst, const Src *src, int count, const Out *palette) {
    const uint32_t f = geRegisters.cmd[kCmdClutFormat];
    if (IsPlainClut(f)) {
        if constexpr (sizeof(Src) == 1 && sizeof(Out) == 4) {
            TextureDecodeKernelsInUse().bytesTo32(dst, src, count, palette);
        } else {
            for (int i = 0; i < count; ++i)
                dst[i] = palette[uint8_t(src[i])];
        }
        return;
    }
    const ClutIndex index(f);
    for (int i = 0; i < count; ++i)
        dst[i] = palette[index(src[i])];
}

// Sixteen indices take sixteen colours, looked up once for the kernel.
template <typename Out>
void ApplyPaletteNibbles(Out *dst, const uint8_t *src, int count, const Out *palette) {
    if (count <= 0)
        return;
    const uint32_t f = geRegisters.cmd[kCmdClutFormat];
    alignas(16) Out table[16];
    if (IsPlainClut(f)) {
        for (uint32_t n = 0; n < 16; ++n)
            table[n] = palette[n];
    } else {
        // The rule is applied to the sixteen possible nibbles, not to the texels, so the kernel
        // needs no shift, mask or base. A shift of 4 or more sends all sixteen to the base entry.
        const ClutIndex index(f);
        for (uint32_t n = 0; n < 16; ++n)
            table[n] = palette[index(n)];
    }
    if constexpr (sizeof(Out) == 4)
        TextureDecodeKernelsInUse().nibblesTo32(dst, src, count, table);
    else
        TextureDecodeKernelsInUse().nibblesTo16(dst, src, count, table);
}

}  // namespace

// The address fills the high half, and the palette hash is mixed into the low half only. All keys
// of one address therefore lie together in an ordered map, which the range searches in
// TextureCachePolicy rely on. Address 0x48900000 with dim 0x0808 and no palette gives
// 0x0890000000000808.
uint64_t TextureCacheBase::CacheKey(uint32_t address, uint16_t dim, uint8_t format, uint32_t clutHash) {
    uint64_t key = (uint64_t(address & 0x3FFFFFFF) << 32) | dim;
    if (IsClutFormat(format))
        key ^= clutHash;
    return key;
}

// Adding an entry and taking it off must give the same number, so format and dim may not change
// while it is counted. Dim 0x0908 with format 3 gives 4 << 17, or 524288 bytes.
int TextureCacheBase::EntryMemoryEstimate(const CachedTexture &entry) {
    const uint64_t bytesPerTexel = entry.format <= 2 ? 2 : 4;
    const uint64_t bytes = bytesPerTexel << ((entry.dim & 0xF) + ((entry.dim >> 8) & 0xF));
    // Size exponents reach 15 each; such a size is not a real texture, but must not wrap.
    return int(std::min<uint64_t>(bytes, INT_MAX));
}

int TextureCacheBase::CurrentTextureHeight() const {
    if (!nextTexture)
        return 0;
    if (nextTexture->renderTarget)
        return nextTexture->renderTarget->height;
    return 1 << ((nextTexture->dim >> 8) & 0xF);
}

// An address written at flip 10 is kept through flip 14 and dropped at 15.
void TextureCacheBase::ForgetOldVideoAddresses() {
    const int64_t now = gpuStats.flipCount;
    for (auto it = videoAddresses.begin(); it != videoAddresses.end();) {
        if (int64_t(it->second) + 4 < now)
            it = videoAddresses.erase(it);
        else
            ++it;
    }
}

// Must run before the entry's address, dim, format or clutHash change, since the attachment is
// found by the key made from them. The estimate goes up because attaching took the entry out of
// it.
void TextureCacheBase::DetachRenderTarget(CachedTexture *entry, EmulatedFramebuffer *framebuffer) {
    if (entry->renderTarget != framebuffer)
        return;
    cacheSizeEstimate += EntryMemoryEstimate(*entry);
    entry->renderTarget = nullptr;
    renderTargetTextures.erase(CacheKey(*entry));
    if (CurrentHost)
        CurrentHost->NotifyTextureChanged(entry->address);
}

void TextureCacheBase::NotifyRenderTarget(EmulatedFramebuffer *framebuffer, RenderTargetChange change) {
    const auto listed = std::find(renderTargets.begin(), renderTargets.end(), framebuffer);
    if (change == RenderTargetChange::Destroyed) {
        if (listed != renderTargets.end())
            renderTargets.erase(listed);
    } else if (change == RenderTargetChange::Created && listed == renderTargets.end()) {
        renderTargets.push_back(framebuffer);
    }
    if (change == RenderTargetChange::Created)
        return;

    // DetachRenderTarget erases from renderTargetTextures too, which could invalidate the iterator
    // of this loop. So the entries are gathered and their records erased first, and detaching
    // follows.
    std::vector<CachedTexture *> showing;
    for (auto it = renderTargetTextures.begin(); it != renderTargetTextures.end();) {
        if (it->second.framebuffer != framebuffer) {
            ++it;
            continue;
        }
        if (it->second.entry != nullptr && it->second.entry->renderTarget == framebuffer)
            showing.push_back(it->second.entry);
        it = renderTargetTextures.erase(it);
    }
    for (CachedTexture *entry : showing)
        DetachRenderTarget(entry, framebuffer);
}

void TextureCacheBase::ComputeSamplingParams(int &minFilter, int &magFilter, bool &clampS, bool &clampT,
                                             float &lodBias, uint8_t maxLevel, uint32_t textureAddress) const {
    const uint32_t filter = geRegisters.cmd[kCmdTexFilter];
    const uint32_t wrap = geRegisters.cmd[kCmdTexWrap];
    const uint32_t level = geRegisters.cmd[kCmdTexLevel];
    // Bit 0 of either filter selects linear. The adjustments below depend on their order: forced
    // linear comes first, forced nearest overrides it, and the mip modes are removed last.
    minFilter = int(filter & 7);
    magFilter = int((filter >> 8) & 1);
    clampS = (wrap & 1) != 0;
    clampT = ((wrap >> 8) & 1) != 0;

    if (maxLevel != 0) {
        // The byte is signed and counts sixteenths of a level: 0xF0 is -16 and gives -1.0.
        lodBias = float(int8_t((level >> 16) & 0xFF)) * 0.0625f;
    } else {
        minFilter &= 1;
        lodBias = 0.0f;
    }

    const bool colorTestEnabled = (geRegisters.cmd[kCmdColorTestEnable] & 1) != 0;
    const bool alphaTestEnabled = (geRegisters.cmd[kCmdAlphaTestEnable] & 1) != 0;
    const int filtering = g_Config.iTextureFiltering;
    if (filtering == 4 && videoAddresses.count(textureAddress & 0x3FFFFFFF)) {
        minFilter |= 1;
        magFilter |= 1;
    }
    if (filtering == 3) {
        const bool testsDiscard = (colorTestEnabled && !ColorTestAlwaysPasses()) ||
                                  (alphaTestEnabled && !AlphaTestAlwaysPasses());
        // Interpolated colour or alpha can land on the other side of a test's threshold, so this
        // setting forces linear only when no active test can discard a pixel.
        if (!testsDiscard) {
            minFilter |= 1;
            magFilter |= 1;
        }
    }

    // Linear filtering smears colour-keyed through-mode sprites at higher resolutions.
    const bool keyedSprites = colorTestEnabled && !ColorTestAlwaysPasses() && g_Config.iInternalResolution != 1 &&
                              (geRegisters.cmd[kCmdVertexType] & (1u << 23)) != 0 &&
                              (geRegisters.cmd[kCmdD9] & 0xFFFFFF) != 0;
    if (filtering == 2 || keyedSprites) {
        minFilter &= ~1;
        magFilter &= ~1;
    }

    const uint32_t levelMode = level & 0xFFFFFF;
    if (!g_Config.bMipMap || levelMode == 0x000001 || levelMode == 0x100001)
        minFilter &= 1;
}

uint32_t TextureCacheBase::LoadPalette(uint32_t address, uint32_t bytes) {
    bytes = std::min(bytes, kPaletteBufferBytes);
    paletteTotalBytes = bytes;
    paletteRenderAddress = 0xFFFFFFFF;

    if (!IsValidGuestAddress(address)) {
        memset(paletteRaw, 0, bytes);
    } else {
        if (IsGuestVramAddress(address)) {
            uint32_t bestOffset = 4096;
            // Looks for the target that covers the palette and starts nearest below it. The offset
            // is unsigned, so a target starting above the address gives a huge value and fails
            // against bestOffset.
            for (EmulatedFramebuffer *fb : renderTargets) {
                const uint32_t fbAddress = fb->fbAddress | 0x04000000;
                const uint32_t bpp = fb->drawnFormat == GeBufferFormat::Rgba8888 ? 4 : 2;
                const uint32_t offset = address - fbAddress;
                // A stride of 0 would divide by zero; such a target holds no palette.
                if (fb->fbStride == 0 || (address & 0x3FFFFFFF) >= fbAddress + fb->fbStride * bpp ||
                    fbAddress >= address + bytes || offset >= bestOffset)
                    continue;
                // Columns between the target's width and its stride are not part of the image.
                // With stride 512, width 480 and four bytes a pixel, offset 1940 is column 485 and
                // is passed over.
                if ((offset / bpp) % fb->fbStride >= fb->width)
                    continue;
                fb->usageFlags |= kUsedAsPalette;
                fb->lastFramePalette = gpuStats.flipCount;
                paletteRenderAddress = fb->fbAddress;
                paletteRenderOffset = offset;
                bestOffset = offset;
                if (offset == 0)
                    break;
            }
        }

        const uint32_t valid = GuestValidSize(address, bytes);
        // The download has to come before the copy, which reads guest memory. It counts from the
        // target's start, so the palette's offset is added to its size.
        if (paletteRenderAddress != 0xFFFFFFFF && !g_Config.bDisableSlowFramebufEffects)
            DownloadRenderTargetForPalette(paletteRenderAddress, paletteRenderOffset + valid);
        memcpy(paletteRaw, GuestMemoryBase + address, valid);
        memset(paletteRaw + valid, 0, bytes - valid);
    }

    paletteFormatKey = 0xFFFFFFFF;
    paletteMaxBytes = std::max(paletteMaxBytes, bytes);
    return paletteMaxBytes;
}

void *TextureCacheBase::RepackRows(void *data, uint32_t srcPitch, uint32_t dstPitch, uint32_t rows,
                                   bool inPlace) {
    uint8_t *src = static_cast<uint8_t *>(data);
    if (inPlace && dstPitch <= srcPitch) {
        // Front to back: a row never lands beyond where its source started.
        for (uint32_t y = 0; y < rows; ++y)
            memmove(src + uint64_t(y) * dstPitch, src + uint64_t(y) * srcPitch, dstPitch);
        return data;
    }
    const uint64_t dstBytes = uint64_t(rows) * dstPitch;
    if (!scratch.Reserve((dstBytes + 3) / 4))
        return nullptr;
    uint8_t *out = reinterpret_cast<uint8_t *>(scratch.data);
    const uint64_t srcBytes = uint64_t(rows) * srcPitch;
    for (uint32_t y = 0; y < rows; ++y) {
        // A wider destination row reaches into the next source row; the last one past the data.
        const uint64_t from = uint64_t(y) * srcPitch;
        // With two rows, a source pitch of 8 and a destination pitch of 12, row 0 takes 12 bytes,
        // while row 1 starts at 8, takes the remaining 8 and gets 4 zeros.
        const uint64_t n = std::min<uint64_t>(dstPitch, srcBytes - from);
        memcpy(out + uint64_t(y) * dstPitch, src + from, n);
        memset(out + uint64_t(y) * dstPitch + n, 0, dstPitch - n);
    }
    return out;
}

void TextureCacheBase::UnswizzleLevel(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t bufferWidth,
                                      uint32_t height, uint32_t bytesPerTexel) {
    const uint32_t rowBytes = bytesPerTexel != 0 ? bufferWidth * bytesPerTexel : bufferWidth / 2;
    // Blocks are 16 bytes wide and 8 rows high. A 4-bit level 64 texels wide and 20 high has 2
    // blocks across and 3 down, so dst needs room for 24 rows.
    UnswizzleFrom16x8Blocks(src, dst, int(rowBytes / 16), int((height + 7) / 8), int(dstPitch));
}

void TextureCacheBase::TrackTallTextureHeight(bool throughMode) {
    if (!nextTexture || nextTexture->dim < 0x900)
        return;
    if (!throughMode) {
        nextTexture->maxSeenV = 512;
        return;
    }
    const uint16_t v = geDerived.throughUVMaxV;
    // The first height is raised to at least 272, and 512 stands for the whole texture. A first
    // draw to v = 100 stores 272; a later one to 300 moves to 512 and sets the flag, because the
    // hash then covers more rows and may differ with unchanged data.
    if (nextTexture->maxSeenV == 0) {
        if (v != 0)
            nextTexture->maxSeenV = std::max<uint16_t>(272, v);
    } else if (v > nextTexture->maxSeenV) {
        nextTexture->maxSeenV = 512;
        nextTexture->status |= TextureStatus::SampledBeyondTrackedHeight;
    }
}

void ApplyPalette4To16(uint16_t *dst, const uint8_t *src, int count, const uint16_t *palette) {
    ApplyPaletteNibbles(dst, src, count, palette);
}
void ApplyPalette4To32(uint32_t *dst, const uint8_t *src, int count, const uint32_t *palette) {
    ApplyPaletteNibbles(dst, src, count, palette);
}
void ApplyPalette8To16(uint16_t *dst, const uint8_t *src, int count, const uint16_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
void ApplyPalette8To32(uint32_t *dst, const uint8_t *src, int count, const uint32_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
void ApplyPalette16To16(uint16_t *dst, const uint16_t *src, int count, const uint16_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
void ApplyPalette16To32(uint32_t *dst, const uint16_t *src, int count, const uint32_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
void ApplyPalette32To16(uint16_t *dst, const uint32_t *src, int count, const uint16_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
void ApplyPalette32To32(uint32_t *dst, const uint32_t *src, int count, const uint32_t *palette) {
    ApplyPaletteWide(dst, src, count, palette);
}
