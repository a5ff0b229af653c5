#pragma once

// The lookup, rehash, rebuild and eviction rules that the three backends' texture caches share.
// A backend cache derives from TextureCachePolicy and implements its virtual operations: the
// policy decides when an entry is reused, rebuilt, kept in the secondary cache or dropped, and
// the backend decodes, uploads, binds and deletes host textures when asked.
//
// The frame clock is gpuStats.flipCount. At every frame start the GPU engine calls TrimCache and
// sets texelsScaledThisFrame to 0.

#include <cstdint>
#include <map>

#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Common/TextureReplacer.h"

enum class TextureInvalidation {
    HintOnly = 0,    // entries without a render target count the write
    RehashSoon = 1,  // hash again on the next use
    KnownWrite = 2,  // hash again on the next use; marks entries that change within 6 frames
};

// What the policy decided for a (re)build, handed to the backend's upload.
struct TextureBuildPlan {
    int scaleFactor = 1;
    int maxLevel = 0;             // levels 1..maxLevel are valid memory (uploaded only at factor 1)
    bool badMipSizes = false;     // a level is not half the size of the one before
    bool replaceImages = false;   // overwrite the entry's host texture in place
    int width = 0, height = 0;    // level 0, the replacement's when there is one
    ReplacementImage *replacement = nullptr;  // null or without levels: none
};

class TextureCachePolicy : public TextureCacheBase {
public:
    static constexpr uintptr_t kNoTexture = ~uintptr_t(0);
    static constexpr int kScaledTexelsPerFrame = 65536;

    // Picks the entry for the GE's current texture, building it when needed. force forgets
    // the last bound texture first.
    void SelectTexture(bool force = false);
    // A new target also takes over the entries already built at its address.
    void NotifyRenderTarget(EmulatedFramebuffer *framebuffer, RenderTargetChange change) override;
    // Guest memory in [address, address + size) was written.
    void InvalidateRange(uint32_t address, uint32_t size, TextureInvalidation type);
    // Runs its eviction every 13th call. keep, the entry being built, is never evicted.
    void TrimCache(const CachedTexture *keep = nullptr);
    // The device is out of texture memory: shorter lifetimes from now on, a trim at once that
    // spares the entry being built (it may be a secondary one), a log line, a report and the
    // on-screen notice (scaled: the upscaling is reduced too).
    void EnterLowMemoryMode(const CachedTexture *building, bool scaled);
    // Deletes the host texture and forgets the entry.
    void RemoveEntry(std::map<uint64_t, CachedTexture>::iterator it);

    // The change-detection hash of a level in guest memory: never reads past the mapping.
    uint32_t HashTextureBytes(uint32_t address, int bufferWidth, int width, int height, int format,
                              const CachedTexture &entry);
    // Bytes of palette the current CLUT format reads, and their hash into clutHash.
    void HashClut(uint32_t clutFormat, uint32_t clutBase);

    // The key's CLUT part of the moment for a palette format, else 0.
    uint32_t CurrentClutKeyHash(uint8_t format) const;

    std::map<uint64_t, CachedTexture> cache;
    std::map<uint64_t, CachedTexture> secondCache;  // (CLUT hash << 32) | full hash
    int32_t secondCacheSizeEstimate = 0;
    uintptr_t lastBoundTexture = kNoTexture;
    int standardScaleFactor = 1;
    int texelsScaledThisFrame = 0;
    bool lowMemoryMode = false;
    int decimationCounter = 0;
    uint32_t clutHash = 0;
    TextureReplacer replacer;

protected:
    // The palette changed or another CLUT format is in use. The backend converts the palette
    // when it needs to; the base hashes it and remembers the format word.
    virtual void RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup);
    // The texture address is invalid: unbind whatever is bound.
    virtual void UnbindInvalidTexture() = 0;
    // The derived flags a backend resets before every lookup (shader clamping, channel order).
    virtual void ResetDerivedTextureFlags();
    // Show the render target's pixels for this entry.
    virtual void SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) = 0;
    // The part of showing a render target the backends share: the texture's size becomes the
    // target's buffer, with the shader clamp when that differs from level 0, and entry is bound
    // next.
    void SampleRenderTarget(CachedTexture *entry, EmulatedFramebuffer *target);
    // The replacer's save record of entry's decoded texels (format: a ReplacedPixelFormat).
    ReplacementSaveInfo SaveInfoFor(const CachedTexture &entry, int scaleFactor, int32_t format) const;
    // Called for each known render target after an entry is (re)built; may set its
    // renderTarget (taking it out of cacheSizeEstimate) and NeedsDepalettize. Only a target that
    // starts where the texture does is attached; offsets inside targets are not tracked.
    virtual void AttachRenderTarget(CachedTexture *entry, uint32_t address, EmulatedFramebuffer *target,
                                    uint32_t offset);
    // An unchanged entry is used again.
    virtual void ReuseEntry(CachedTexture *entry);
    // Whether a rebuild with unchanged size, format and levels may overwrite the host texture.
    virtual bool CanReplaceImages() const { return standardScaleFactor == 1; }
    virtual void DeleteHostTexture(uintptr_t texture) = 0;
    // Before the render-target attach of a (re)built entry (the GL cache takes a name here).
    virtual void PrepareHostTexture(CachedTexture *entry, bool replaceImages) {
        (void)entry;
        (void)replaceImages;
    }
    // Decode and upload by the plan; sets the entry's hostTexture and its alpha class.
    virtual void BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) = 0;
    // Before eviction of primary entries.
    virtual void UnbindForTrim() {}
    virtual void LogReload(uint32_t address, const char *reason);

private:
    // Reuses an unchanged entry unless its postponed scaling can run now (reason "scaling").
    bool TryReuse(CachedTexture *entry, const char *&reason);
    // Fills the entry for the current registers, uploads it and makes it the next texture.
    void Build(CachedTexture *entry, uint64_t key, uint8_t format, uint32_t firstWord, uint32_t bufferWidth,
               int maxLevel, uint32_t fullHash, bool replaceImages, bool inSecondCache);
    void SetAlphaFlags(uint32_t status);
};
