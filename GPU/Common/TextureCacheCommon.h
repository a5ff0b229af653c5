#pragma once

// The part of the backends' texture caches that does not depend on the graphics interface:
// cache keys and memory estimates, the palette (CLUT) load, the expansion of palette-indexed
// texels, unswizzling and row repacking of a level, the sampling state derived from the GE
// registers and the settings, render-target detaching, video-frame ageing and the height
// tracking of 512-texel-tall textures. Backends derive from TextureCacheBase. One thread uses a
// cache at a time; nothing here locks.

#include <cstdint>
#include <map>
#include <vector>

#include "common/PageBuffer32.h"

struct EmulatedFramebuffer;

namespace TextureStatus {
// Bits 0-1: when the entry's data is hashed again.
constexpr uint32_t HashMask = 0x3;
constexpr uint32_t HashChecking = 0x0;  // when due
constexpr uint32_t HashSkipped = 0x1;   // never
constexpr uint32_t HashAlways = 0x2;    // on every use after the texture registers changed
// Bits 2-3: an AlphaClass value.
constexpr uint32_t AlphaMask = 0xC;
// The data changed less than 6 frames after its previous change.
constexpr uint32_t ChangesOften = 0x10;
// Another palette at the same address failed its hash.
constexpr uint32_t ClutRecheck = 0x20;
// The texture reads a render target through the palette.
constexpr uint32_t NeedsDepalettize = 0x40;
// Scaling was postponed to a later frame.
constexpr uint32_t ScaleDeferred = 0x80;
// A tall texture turned out to be sampled beyond the height it was tracked at.
constexpr uint32_t SampledBeyondTrackedHeight = 0x100;
// The same bit: the next hash failure is expected and does not mark the entry ChangesOften.
constexpr uint32_t FreeChange = SampledBeyondTrackedHeight;
// Only level 0 reached the host texture (scaled, or no way to make mip levels): sampled as one
// level, while maxLevel keeps the registers' count so that lookups still match.
constexpr uint32_t OnlyLevelZero = 0x200;
// The entry showed a render target: its host texture holds no texels of guest memory.
constexpr uint32_t ShowedRenderTarget = 0x400;
}  // namespace TextureStatus

// Backends keep further fields of their own (derive from it).
struct CachedTexture {
    uint32_t status = 0;
    uint32_t address = 0;  // level 0
    uint32_t firstWord = 0;  // the first data word when the entry was built
    EmulatedFramebuffer *renderTarget = nullptr;  // shown instead of memory when set
    uint32_t sizeInMemory = 0;  // half the bytes of level 0
    int32_t lastFrame = 0;      // flip count of the last use
    int32_t framesStable = 0;
    int32_t rebuildCount = 0;
    uint32_t framesUntilFullHash = 0;
    uint8_t format = 0;    // GE texture format 0-10
    uint8_t maxLevel = 0;
    uint16_t dim = 0;      // bits 0-3 log2 width, bits 8-11 log2 height
    uint16_t bufferWidth = 0;
    uintptr_t hostTexture = 0;  // the backend's texture; 0 for none
    int32_t invalidHint = 0;    // writes seen by hint-only invalidations
    uint32_t fullHash = 0;
    uint32_t clutHash = 0;
    float lodBias = 0.0f;
    uint16_t maxSeenV = 0;  // 512-tall textures only; 0 before the first draw
    // Sampler state last applied to the host texture (GL).
    uint8_t magFilt = 0, minFilt = 0, sClamp = 0, tClamp = 0;
};

// What the backends keep for an entry shown from a render target.
struct RenderTargetAttachment {
    CachedTexture *entry = nullptr;
    EmulatedFramebuffer *framebuffer = nullptr;
    uint32_t byteOffset = 0;
};

// What happened to a render target the cache is told about.
enum class RenderTargetChange {
    Created,
    Changed,    // resized or reformatted: entries showing it are attached again when next built;
                // nothing for a target the cache was not told of
    Destroyed,  // the record is about to be deleted
};

class TextureCacheBase {
public:
    // The largest palette a load keeps: 512 entries of 32 bits (a CLUT load asks for at most
    // 63 x 32 bytes).
    static constexpr uint32_t kPaletteBufferBytes = 2048;

    virtual ~TextureCacheBase() = default;

    // ((address & 0x3FFFFFFF) << 32) | dim, XORed with the CLUT hash for formats 4-7.
    static uint64_t CacheKey(uint32_t address, uint16_t dim, uint8_t format, uint32_t clutHash);
    static uint64_t CacheKey(const CachedTexture &entry) {
        return CacheKey(entry.address, entry.dim, entry.format, entry.clutHash);
    }
    static int EntryMemoryEstimate(const CachedTexture &entry);

    // 0 without a next texture.
    int CurrentTextureHeight() const;
    // Drops video addresses written more than 4 flips ago.
    void ForgetOldVideoAddresses();
    // Only when the entry shows that target.
    void DetachRenderTarget(CachedTexture *entry, EmulatedFramebuffer *framebuffer);
    // Called by the framebuffer managers: keeps renderTargets listing every live target once,
    // and detaches the entries that show a target which changed or goes away, so that none
    // keeps a pointer to a deleted record or a stale size or format.
    virtual void NotifyRenderTarget(EmulatedFramebuffer *framebuffer, RenderTargetChange change);
    void ComputeSamplingParams(int &minFilter, int &magFilter, bool &clampS, bool &clampT, float &lodBias,
                               uint8_t maxLevel, uint32_t textureAddress) const;
    // Returns the largest palette size loaded so far.
    uint32_t LoadPalette(uint32_t address, uint32_t bytes);
    // Rows of destination-pitch bytes, moved inside data when allowed and the rows do not
    // grow, else copied into scratch. The source is rows x srcPitch bytes and nothing past it
    // is read; null when scratch cannot be allocated.
    void *RepackRows(void *data, uint32_t srcPitch, uint32_t dstPitch, uint32_t rows, bool inPlace);
    // bytesPerTexel 0 means 4-bit texels. Writes whole blocks of 8 rows.
    static void UnswizzleLevel(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t bufferWidth,
                               uint32_t height, uint32_t bytesPerTexel);
    void TrackTallTextureHeight(bool throughMode);

    // A backend that can show the current render target's pixels at a byte offset without a
    // copy does so and answers true.
    virtual bool RebindWithOffset(uint32_t byteOffset) {
        (void)byteOffset;
        return false;
    }
    // Brings the render target's pixels into guest memory so the palette can be read there.
    virtual void DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) = 0;

    int32_t cacheSizeEstimate = 0;
    std::vector<EmulatedFramebuffer *> renderTargets;
    std::map<uint64_t, RenderTargetAttachment> renderTargetTextures;
    std::map<uint32_t, int32_t> videoAddresses;  // address & 0x3FFFFFFF -> flip count of the write
    PageBuffer32 scratch;
    CachedTexture *nextTexture = nullptr;

    alignas(16) uint8_t paletteRaw[kPaletteBufferBytes] = {};
    uint32_t paletteFormatKey = 0xFFFFFFFF;  // 0xFFFFFFFF: the converted palette must be rebuilt
    uint32_t paletteTotalBytes = 0;
    uint32_t paletteMaxBytes = 0;
    uint32_t paletteRenderAddress = 0xFFFFFFFF;
    uint32_t paletteRenderOffset = 0;
};

// Palette-indexed texels to colours, by the CLUT-format register (GE command 0xC5). The palette
// holds 512 entries (256 are enough for a 32-bit palette format or for 8-bit indices).
// 4-bit sources hold two texels a byte, the low nibble first; an odd count reads the last
// byte's low nibble only.
void ApplyPalette4To16(uint16_t *dst, const uint8_t *src, int count, const uint16_t *palette);
void ApplyPalette4To32(uint32_t *dst, const uint8_t *src, int count, const uint32_t *palette);
void ApplyPalette8To16(uint16_t *dst, const uint8_t *src, int count, const uint16_t *palette);
void ApplyPalette8To32(uint32_t *dst, const uint8_t *src, int count, const uint32_t *palette);
void ApplyPalette16To16(uint16_t *dst, const uint16_t *src, int count, const uint16_t *palette);
void ApplyPalette16To32(uint32_t *dst, const uint16_t *src, int count, const uint32_t *palette);
void ApplyPalette32To16(uint16_t *dst, const uint32_t *src, int count, const uint16_t *palette);
void ApplyPalette32To32(uint32_t *dst, const uint32_t *src, int count, const uint32_t *palette);
