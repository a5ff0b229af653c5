/*
 * Decides, for the texture registers now set, whether a cached host texture can be used again or
 * must be built, and keeps the caches within their memory limits. SelectTexture refreshes the
 * palette hash, forms the key and looks the entry up; a new or outdated entry goes to Build, which
 * attaches a render target or fills a plan for BuildTexture. A secondary cache, keyed by palette
 * and data hash, keeps earlier contents of textures that are rebuilt repeatedly. InvalidateRange
 * changes just counters and flags, which a later SelectTexture acts on. An entry's estimate must
 * be subtracted before its dim or format changes.
 */
#include "GPU/Common/TextureCachePolicy.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "Core/NoticeQueue.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/util/i18n.h"

namespace {

constexpr int kCmdTexAddr0 = 0xA0;
constexpr int kCmdTexBufWidth0 = 0xA8;
constexpr int kCmdTexSize0 = 0xB8;
constexpr int kCmdTexMode = 0xC2;
constexpr int kCmdTexFormat = 0xC3;
constexpr int kCmdClutFormat = 0xC5;

constexpr uint32_t kClutHashSeed = 0xC0108888;
constexpr int32_t kPrimaryTrimBytes = 0x1000000;
constexpr int32_t kSecondaryTrimBytes = 0x400000;
constexpr int kTrimInterval = 13;

// Bits 16-19 of the buffer-width register become address bits 24-27, and the low four bits are
// dropped. Register values ending in 0x080200 and 0x900010 give 0x08900010.
uint32_t LevelAddress(int level) {
    return ((geRegisters.cmd[kCmdTexBufWidth0 + level] & 0xF0000) << 8) |
           (geRegisters.cmd[kCmdTexAddr0 + level] & 0xFFFFF0);
}

int LevelWidthLog2(int level) {
    return int(geRegisters.cmd[kCmdTexSize0 + level] & 0xF);
}

int LevelHeightLog2(int level) {
    return int((geRegisters.cmd[kCmdTexSize0 + level] >> 8) & 0xF);
}

// The whole level (buffer width x height texels) lies in one guest mapping.
bool LevelInMemory(int level, uint32_t address, int format) {
    if (!IsValidGuestAddress(address))
        return false;
    // Multiplied out in 64 bits before the division, since the height exponent can be 15 and a
    // 4-bit texel has no whole byte size. A buffer width of 512 with 4-bit texels and 512 rows
    // needs 131072 bytes.
    const uint64_t bytes = uint64_t(GetLevelBufferWidth(level, address, format)) *
                           TextureFormatBitsPerTexel(format) * (uint64_t(1) << LevelHeightLog2(level)) / 8;
    return bytes <= GuestBytesLeftInView(address);
}

uint32_t ReadFirstWord(uint32_t address) {
    uint32_t word = 0;
    memcpy(&word, GuestMemoryBase + address, std::min<uint32_t>(4, GuestBytesLeftInView(address)));
    return word;
}

int64_t FramesSince(int32_t frame) {
    return int64_t(gpuStats.flipCount) - int64_t(uint32_t(frame));
}

// The key alone does not settle this: maxLevel is not in it, nor is the format itself, and a
// palette hash XORed into the low half can make two different dims collide.
bool SameParams(const CachedTexture &entry, uint16_t dim, uint8_t format, int maxLevel) {
    return entry.dim == dim && entry.format == format && entry.maxLevel == maxLevel;
}

void ReportOnce(const char *format, int a, int b) {
    if (!CompatReport::IsFirstReport(format))
        return;
    WARN_LOG(G3D, format, a, b);
    CompatReport::SendMessage(format, a, b);
}

}  // namespace

// The register is mixed in because one palette read with another shift, mask or base gives other
// colours. SelectTexture takes zero to mean that no palette is involved.
uint32_t TextureCachePolicy::CurrentClutKeyHash(uint8_t format) const {
    if (format < 4 || format > 7)
        return 0;
    return clutHash ^ geRegisters.cmd[kCmdClutFormat];
}

void TextureCachePolicy::HashClut(uint32_t clutFormat, uint32_t clutBase) {
    const uint32_t entryBytes = clutFormat == 3 ? 4 : 2;
    // The hash covers the loaded bytes plus the part skipped by the base, but not beyond the
    // largest load so far. With 512 bytes loaded and base 16 in two-byte entries, up to 544 bytes
    // are hashed.
    const uint32_t bytes = std::min(paletteMaxBytes, paletteTotalBytes + clutBase * entryBytes);
    clutHash = XXH32(paletteRaw, std::min<uint32_t>(bytes, kPaletteBufferBytes), kClutHashSeed);
}

void TextureCachePolicy::RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) {
    (void)plainLookup;
    HashClut(clutFormat, clutBase);
    paletteFormatKey = geRegisters.cmd[kCmdClutFormat];
}

void TextureCachePolicy::ResetDerivedTextureFlags() {
    geDerived.textureKeyFlags[1] = 0;
}

void TextureCachePolicy::NotifyRenderTarget(EmulatedFramebuffer *framebuffer, RenderTargetChange change) {
    TextureCacheBase::NotifyRenderTarget(framebuffer, change);
    if (change != RenderTargetChange::Created)
        return;
    // Draws into the target never reach guest memory, so a hash check would never tell such an
    // entry that its texels are now the target's.
    for (auto &keyed : cache) {
        if (keyed.second.renderTarget == nullptr)
            AttachRenderTarget(&keyed.second, keyed.second.address, framebuffer, 0);
    }
}

void TextureCachePolicy::AttachRenderTarget(CachedTexture *entry, uint32_t address, EmulatedFramebuffer *target,
                                            uint32_t offset) {
    (void)address;
    // Only a target that starts exactly at the entry's address is accepted. The mask drops the two
    // top bits and bit 26, which is then set, so 0x44088000 compares as 0x04088000.
    if (offset != 0 || FramebufferVideoAddress(*target) != ((entry->address & 0x3BFFFFFF) | 0x04000000))
        return;
    // Build offers the entry to all listed targets in turn, and a second match replaces the first,
    // so the estimate may be taken off just once.
    if (entry->renderTarget == nullptr)
        cacheSizeEstimate -= EntryMemoryEstimate(*entry);
    entry->renderTarget = target;
    if (entry->format >= 4 && entry->format <= 7)
        entry->status |= TextureStatus::NeedsDepalettize;
    else
        entry->status &= ~TextureStatus::NeedsDepalettize;
    renderTargetTextures[CacheKey(*entry)] = {entry, target, 0};
}

void TextureCachePolicy::ReuseEntry(CachedTexture *entry) {
    entry->lastFrame = int32_t(gpuStats.flipCount);
    if (entry->hostTexture != lastBoundTexture)
        SetAlphaFlags(entry->status);
    nextTexture = entry;
}

void TextureCachePolicy::LogReload(uint32_t address, const char *reason) {
    DEBUG_LOG(G3D, "Texture different or overwritten, reloading at %08x: %s", address, reason);
}

void TextureCachePolicy::SetAlphaFlags(uint32_t status) {
    // An opaque texture sets both flags, a partial one neither, and any other class just
    // textureFlagsB.
    const uint32_t alpha = status & TextureStatus::AlphaMask;
    geDerived.textureFlagsA = alpha == uint32_t(AlphaClass::Opaque);
    geDerived.textureFlagsB = alpha != uint32_t(AlphaClass::Partial);
}

uint32_t TextureCachePolicy::HashTextureBytes(uint32_t address, int bufferWidth, int width, int height, int format,
                                              const CachedTexture &entry) {
    if (replacer.enabled)
        return replacer.HashTextureData(address, bufferWidth, width, height, format, entry.maxSeenV);
    // A tall texture is hashed down to the height its draws reach, so changes below that do not
    // rebuild it. At 512 bytes a row and maxSeenV 272 that is 139264 bytes rather than 262144.
    if (height == 512 && entry.maxSeenV > 0 && entry.maxSeenV < 512)
        height = entry.maxSeenV;
    const uint64_t bytes = uint64_t(std::max(bufferWidth, 0)) * TextureFormatBitsPerTexel(format) *
                           uint64_t(std::max(height, 0)) / 8;
    // The caller checked the level; a range that still runs out of its mapping hashes what is there.
    return FastTextureHash(GuestMemoryBase + address, std::min<uint64_t>(bytes, GuestBytesLeftInView(address)));
}

bool TextureCachePolicy::TryReuse(CachedTexture *entry, const char *&reason) {
    const uint32_t status = entry->status;
    // Reuse is refused in one case: scaling was postponed, this frame still has budget for it and
    // the texture does not change often. The caller then rebuilds it to get the scaled version.
    if (!(status & TextureStatus::ScaleDeferred) || standardScaleFactor == 1 ||
        texelsScaledThisFrame >= kScaledTexelsPerFrame || (status & TextureStatus::ChangesOften)) {
        ReuseEntry(entry);
        return true;
    }
    reason = "scaling";
    return false;
}

void TextureCachePolicy::SelectTexture(bool force) {
    if (force)
        lastBoundTexture = kNoTexture;

    const uint32_t address = LevelAddress(0);
    if (!IsValidGuestAddress(address)) {
        lastBoundTexture = kNoTexture;
        UnbindInvalidTexture();
        return;
    }

    const uint16_t dim = uint16_t(geRegisters.cmd[kCmdTexSize0] & 0x0F0F);
    const int width = 1 << LevelWidthLog2(0);
    const int height = 1 << LevelHeightLog2(0);
    uint8_t format = uint8_t(geRegisters.cmd[kCmdTexFormat] & 0xF);
    if (format >= 11) {
        static const char kUnknown[] = "Unknown texture format %i";
        if (CompatReport::IsFirstReport(kUnknown)) {
            ERROR_LOG(G3D, kUnknown, int(format));
            CompatReport::SendMessage(kUnknown, int(format));
        }
        format = 0;
    }
    const bool usesClut = format >= 4 && format <= 7;
    if (usesClut) {
        const uint32_t clutReg = geRegisters.cmd[kCmdClutFormat];
        // Has to precede the key, which contains the palette hash. An unchanged register means
        // that the hash still fits the loaded palette.
        if (clutReg != paletteFormatKey)
            RefreshClut(clutReg & 3, (clutReg >> 12) & 0x1F0, (clutReg & 0xFFFFFFFC) == 0xC500FF00);
    }
    const uint32_t clutKeyHash = CurrentClutKeyHash(format);
    const uint64_t key = CacheKey(address, dim, format, clutKeyHash);
    const uint32_t bufferWidth = GetLevelBufferWidth(0, address, format);
    const int maxLevel = int((geRegisters.cmd[kCmdTexMode] >> 16) & 7);

    // Nothing reads, hashes or decodes a level that runs out of guest memory.
    if (!LevelInMemory(0, address, format)) {
        static const char kOutside[] = "Texture at %08x runs past guest memory (bufw %d)";
        if (CompatReport::IsFirstReport(kOutside))
            ERROR_LOG(G3D, kOutside, address, int(bufferWidth));
        lastBoundTexture = kNoTexture;
        UnbindInvalidTexture();
        return;
    }
    const uint32_t firstWord = ReadFirstWord(address);

    geDerived.skipDrawReason &= ~GeSkipDraw::Framebuffer;
    ResetDerivedTextureFlags();

    const bool badBufferWidth =
        (bufferWidth == 0 || (geRegisters.cmd[kCmdTexBufWidth0] & 0xF800) != 0) && address >= 0x08400000;
    // Checked before anything is changed, so a refused build leaves the cache as it was.
    auto refuseBadBufferWidth = [&]() {
        if (!badBufferWidth)
            return false;
        static const char kBadBufw[] = "Texture with unexpected bufw (full=%d)";
        const int full = int(geRegisters.cmd[kCmdTexBufWidth0] & 0xFFFF);
        if (CompatReport::IsFirstReport(kBadBufw)) {
            ERROR_LOG(G3D, kBadBufw, full);
            CompatReport::SendMessage(kBadBufw, full);
        }
        return true;
    };

    auto it = cache.find(key);
    if (it == cache.end()) {
        if (refuseBadBufferWidth())
            return;
        CachedTexture fresh;
        // Without the backoff setting InvalidateRange does nothing, so the entry has to notice
        // changed data by hashing whenever the texture registers have changed.
        fresh.status = g_Config.bTextureBackoffCache ? TextureStatus::HashChecking : TextureStatus::HashAlways;
        if (usesClut && paletteRenderAddress != 0xFFFFFFFF)
            ReportOnce("Using texture with rendered CLUT: texfmt=%d, clutfmt=%d", format,
                       int(geRegisters.cmd[kCmdClutFormat] & 3));
        // The pointer stays valid while other entries come and go, because std::map does not move
        // its nodes; nextTexture and renderTargetTextures depend on that.
        CachedTexture *entry = &cache.emplace(key, fresh).first->second;
        const uint32_t hash = HashTextureBytes(address, int(bufferWidth), width, height, format, *entry);
        Build(entry, key, format, firstWord, bufferWidth, maxLevel, hash, false, false);
        return;
    }

    CachedTexture *entry = &it->second;
    bool match = SameParams(*entry, dim, format, maxLevel);
    const char *reason = "different params";
    // Such an entry needs no hash, as its pixels come from the target. With other parameters it is
    // detached, which counts it in the estimate again, so the subtraction before the rebuild stays
    // balanced.
    if (entry->renderTarget) {
        if (match) {
            if (usesClut && paletteRenderAddress != 0xFFFFFFFF)
                ReportOnce("Using rendered texture with rendered CLUT: texfmt=%d, clutfmt=%d", format,
                           int(geRegisters.cmd[kCmdClutFormat] & 3));
            SelectRenderTargetTexture(entry, entry->renderTarget);
            entry->lastFrame = int32_t(gpuStats.flipCount);
            return;
        }
        DetachRenderTarget(entry, entry->renderTarget);
        reason = "detached framebuf";
    }
    // Detached while its parameters still match: nothing was ever uploaded to reuse.
    if (!entry->renderTarget && (entry->status & TextureStatus::ShowedRenderTarget)) {
        match = false;
        reason = "detached framebuf";
    }

    // HashAlways asks for a hash only if the texture registers changed; a recheck caused by
    // another palette is wanted regardless, and its flag is cleared so that it happens once.
    bool rehash = (entry->status & TextureStatus::HashMask) == TextureStatus::HashAlways;
    if (entry->status & TextureStatus::ClutRecheck) {
        entry->status &= ~TextureStatus::ClutRecheck;
        rehash = true;
    } else if (!(geDerived.textureChanged & 1)) {
        rehash = false;
    }

    bool haveHash = false;
    uint32_t newHash = 0;
    bool hostTextureGivenAway = false;
    bool inSecondCache = false;
    if (match) {
        const int32_t flips = int32_t(gpuStats.flipCount);
        if (entry->lastFrame != flips) {
            const uint32_t elapsed = uint32_t(flips) - uint32_t(entry->lastFrame);
            entry->framesStable++;
            // The wait between full hashes grows with stability. If framesStable is 10 and the
            // counter 0, the data is hashed and the counter becomes 10; used on every flip, the
            // texture is next hashed when framesStable is 21.
            if (entry->framesUntilFullHash < elapsed) {
                // Spread the full hashes of many textures over different frames.
                entry->framesUntilFullHash =
                    entry->framesStable <= 32
                        ? uint32_t(entry->framesStable)
                        : uint32_t(std::min(entry->framesStable, 512)) + uint32_t(entry->hostTexture & 0xF);
                rehash = true;
            } else {
                entry->framesUntilFullHash -= elapsed;
            }
        }
        // Textures under 512 in both dimensions are hashed after 16 hinted writes; larger ones,
        // which cost more to hash, after 181.
        if (entry->invalidHint > 180 ||
            (entry->invalidHint > 15 && (entry->dim & 0xFF00) < 0x900 && (entry->dim & 0xF) < 9)) {
            entry->invalidHint = 0;
            rehash = true;
        }

        const uint32_t hashState = entry->status & TextureStatus::HashMask;
        bool hashFail = false;
        // A changed first word proves that the data is different without a full hash, even for
        // entries whose hashing is skipped. The hash is still made, because Build stores it and
        // the secondary cache is searched by it.
        if (firstWord != entry->firstWord) {
            newHash = HashTextureBytes(address, int(bufferWidth), width, height, format, *entry);
            haveHash = true;
            hashFail = true;
        } else if (rehash && hashState != TextureStatus::HashSkipped) {
            newHash = HashTextureBytes(address, int(bufferWidth), width, height, format, *entry);
            haveHash = true;
            if (newHash != entry->fullHash) {
                hashFail = true;
            } else if (g_Config.bTextureBackoffCache) {
                if (hashState != TextureStatus::HashChecking && entry->framesStable > 1000)
                    entry->status &= ~(TextureStatus::HashMask | TextureStatus::ChangesOften);
            } else if (entry->framesStable > 33) {
                entry->status &= ~TextureStatus::ChangesOften;
            }
        }

        if (!hashFail) {
            if (TryReuse(entry, reason))
                return;
        } else {
            entry->status = (entry->status & ~TextureStatus::HashMask) | TextureStatus::HashAlways;
            reason = "hash fail";
            // A change within the first few stable flips marks the entry as changing often, which
            // keeps Build from scaling it. After a change of the tracked height the mark is waived
            // once, as the hash then covers other rows.
            if (entry->framesStable < 6) {
                if (entry->status & TextureStatus::FreeChange)
                    entry->status &= ~TextureStatus::FreeChange;
                else
                    entry->status |= TextureStatus::ChangesOften;
            }
            entry->framesStable = 0;

            // An entry rebuilt 3 to 127 times may be switching among a few images. The secondary
            // cache is searched for one built from the same palette and bytes, whatever its
            // address.
            if (g_Config.bTextureSecondaryCache && entry->rebuildCount >= 3 && entry->rebuildCount <= 127 &&
                !lowMemoryMode) {
                const uint64_t wantedKey = (uint64_t(clutKeyHash) << 32) | newHash;
                auto second = secondCache.find(wantedKey);
                if (second != secondCache.end() && SameParams(second->second, dim, format, maxLevel)) {
                    // Hits bring the count down towards 8, so an entry whose images keep coming
                    // back stays below the limit of 127.
                    if (entry->rebuildCount > 8)
                        entry->rebuildCount--;
                    if (TryReuse(&second->second, reason))
                        return;
                    // From here on the rebuild works on the secondary entry, and its size is
                    // booked in that cache's estimate.
                    entry = &second->second;
                    inSecondCache = true;
                } else if (second == secondCache.end()) {
                    if (refuseBadBufferWidth())
                        return;
                    // Kept under the hash of the data it was built from, so that data coming back
                    // finds its own texture.
                    const uint64_t ownKey = (uint64_t(entry->clutHash) << 32) | entry->fullHash;
                    // The copy in the secondary cache takes over the host texture, so the primary
                    // entry must let go of it without deleting it. If that key is already taken,
                    // nothing is handed over.
                    if (entry->hostTexture != 0 && secondCache.emplace(ownKey, *entry).second) {
                        secondCacheSizeEstimate += EntryMemoryEstimate(*entry);
                        hostTextureGivenAway = true;
                    }
                }
            }
        }
    }

    if (refuseBadBufferWidth())
        return;

    (inSecondCache ? secondCacheSizeEstimate : cacheSizeEstimate) -= EntryMemoryEstimate(*entry);
    entry->rebuildCount++;
    gpuStats.textureInvalidations++;
    LogReload(address, reason);

    bool replaceImages = false;
    // A texture that was handed over is just forgotten. One with unchanged parameters can keep its
    // object and take new images if the backend allows it. Otherwise it is deleted, and
    // lastBoundTexture is reset because a new texture could receive the same handle.
    if (hostTextureGivenAway) {
        entry->hostTexture = 0;
    } else if (match && CanReplaceImages() && entry->hostTexture != 0) {
        replaceImages = true;
    } else {
        if (entry->hostTexture != 0) {
            DeleteHostTexture(entry->hostTexture);
            if (lastBoundTexture == entry->hostTexture)
                lastBoundTexture = kNoTexture;
        }
        entry->hostTexture = 0;
    }
    if ((entry->status & TextureStatus::HashMask) == TextureStatus::HashSkipped)
        entry->status &= ~TextureStatus::HashMask;

    // The data at this address is being rebuilt, so entries for the same address with other
    // palettes may be stale as well. They share the key's high half, and the flag makes their next
    // use hash again.
    if (clutKeyHash != 0) {
        const uint64_t high = key >> 32;
        const auto last = cache.upper_bound((high + 1) << 32);
        for (auto other = cache.lower_bound(high << 32); other != last; ++other) {
            if (other->second.clutHash != clutKeyHash)
                other->second.status |= TextureStatus::ClutRecheck;
        }
    }

    if (!haveHash)
        newHash = HashTextureBytes(address, int(bufferWidth), width, height, format, *entry);
    Build(entry, key, format, firstWord, bufferWidth, maxLevel, newHash, replaceImages, inSecondCache);
}

// Expects an entry that is counted in neither estimate and whose old host texture is released or
// marked for replacement. Dim and format are stored before the estimate is added, since it is
// computed from them.
void TextureCachePolicy::Build(CachedTexture *entry, uint64_t key, uint8_t format, uint32_t firstWord,
                               uint32_t bufferWidth, int maxLevel, uint32_t fullHash, bool replaceImages,
                               bool inSecondCache) {
    const uint32_t address = LevelAddress(0);
    const int widthLog2 = LevelWidthLog2(0), heightLog2 = LevelHeightLog2(0);
    const int32_t flips = int32_t(gpuStats.flipCount);

    entry->firstWord = firstWord;
    entry->format = format;
    entry->address = address;
    entry->lastFrame = flips;
    entry->renderTarget = nullptr;
    entry->maxLevel = uint8_t(maxLevel);
    entry->lodBias = 0.0f;
    entry->dim = uint16_t(geRegisters.cmd[kCmdTexSize0] & 0x0F0F);
    entry->bufferWidth = uint16_t(bufferWidth);
    entry->sizeInMemory = uint32_t(TextureFormatBitsPerTexel(format)) * bufferWidth * (1u << heightLog2) / 2 / 8;
    entry->fullHash = fullHash;
    entry->status &= ~TextureStatus::AlphaMask;
    entry->clutHash = CurrentClutKeyHash(format);
    geDerived.curTextureWidth = 1 << widthLog2;
    geDerived.curTextureHeight = 1 << heightLog2;
    (inSecondCache ? secondCacheSizeEstimate : cacheSizeEstimate) += EntryMemoryEstimate(*entry);

    entry->status &= ~TextureStatus::ShowedRenderTarget;
    PrepareHostTexture(entry, replaceImages);
    for (EmulatedFramebuffer *target : renderTargets)
        AttachRenderTarget(entry, target->fbAddress, target, 0);
    // No plan is made here, since the target supplies the pixels. The flag stays on after a
    // detach, which makes SelectTexture build the entry anew.
    if (entry->renderTarget) {
        entry->status |= TextureStatus::ShowedRenderTarget;
        SelectRenderTargetTexture(entry, entry->renderTarget);
        entry->lastFrame = flips;
        return;
    }

    TextureBuildPlan plan;
    plan.replaceImages = replaceImages;
    plan.width = 1 << widthLog2;
    plan.height = 1 << heightLog2;
    plan.maxLevel = maxLevel;
    const bool lodControl = (geDerived.featureFlags & GpuFeature::TextureLod) != 0;
    // SelectTexture has checked level 0, so at least that one remains; a level 3 outside memory
    // limits the plan to level 2. A level is expected to halve its predecessor, down to 1: after
    // 64x1 comes 32x1.
    for (int level = 0; level <= maxLevel; ++level) {
        if (!LevelInMemory(level, LevelAddress(level), format)) {
            plan.maxLevel = level - 1;
            break;
        }
        if (lodControl && level > 0) {
            const int w = LevelWidthLog2(level), h = LevelHeightLog2(level);
            if (w != std::max(LevelWidthLog2(level - 1) - 1, 0) || h != std::max(LevelHeightLog2(level - 1) - 1, 0))
                plan.badMipSizes = true;
        }
    }
    if (!g_Config.bMipMap)
        plan.maxLevel = 0;

    int factor = standardScaleFactor;
    // Low memory brings factors above 4 down to 4, 3 and 4 to 2, and 2 to 1.
    if (lowMemoryMode)
        factor = factor > 4 ? 4 : factor >= 3 ? 2 : 1;

    ReplacementImage &replacement = replacer.LookupReplacement(key, entry->fullHash, plan.width, plan.height);
    if (!replacement.levels.empty()) {
        plan.replacement = &replacement;
        plan.width = replacement.levels[0].width;
        plan.height = replacement.levels[0].height;
        factor = 1;
        if (g_Config.bMipMap) {
            plan.maxLevel = int(replacement.levels.size()) - 1;
            plan.badMipSizes = false;
        }
    }

    // Video memory and the kernel's part of RAM hold rendered or streamed images.
    if (address > 0x05000000 && address < 0x08800000)
        factor = 1;

    if (factor > 1) {
        // The budget is tested before this texture is added, so one big texture may pass it.
        // ScaleDeferred lets TryReuse ask for the scaled build later.
        if ((entry->status & TextureStatus::ChangesOften) || texelsScaledThisFrame >= kScaledTexelsPerFrame) {
            entry->status |= TextureStatus::ScaleDeferred;
            factor = 1;
        } else {
            entry->status &= ~TextureStatus::ScaleDeferred;
            texelsScaledThisFrame += plan.width * plan.height;
        }
    }
    plan.scaleFactor = factor;

    BuildTexture(entry, plan);

    // The replacement's alpha class overrides whatever BuildTexture left in the status, since its
    // images stand in for the guest's texels.
    if (plan.replacement)
        entry->status = (entry->status & ~TextureStatus::AlphaMask) | uint32_t(replacement.alphaClass);
    SetAlphaFlags(entry->status);
    nextTexture = entry;
}

void TextureCachePolicy::InvalidateRange(uint32_t address, uint32_t size, TextureInvalidation type) {
    if (!g_Config.bTextureBackoffCache)
        return;
    address &= 0x3FFFFFFF;
    const uint32_t end = address + size;
    // An entry that starts before the written range can still reach into it, so the key range is
    // widened by 0x100000 on both sides and the real overlap is tested for each entry found.
    const uint64_t firstKey = uint64_t(uint32_t(address - 0x100000)) << 32;
    uint64_t lastKey = uint64_t(uint32_t(end + 0x100000)) << 32;
    if (lastKey < firstKey)
        lastKey = ~uint64_t(0);
    const int64_t flips = gpuStats.flipCount;

    const auto stop = cache.upper_bound(lastKey);
    for (auto it = cache.lower_bound(firstKey); it != stop; ++it) {
        CachedTexture &entry = it->second;
        const uint32_t entryAddress = entry.address & 0x3FFFFFFF;
        if (!(entryAddress < end && address < entryAddress + entry.sizeInMemory))
            continue;
        if ((entry.status & TextureStatus::HashMask) == TextureStatus::HashSkipped)
            entry.status &= ~TextureStatus::HashMask;
        switch (type) {
        case TextureInvalidation::HintOnly:
            if (!entry.renderTarget)
                entry.invalidHint++;
            break;
        case TextureInvalidation::RehashSoon:
            gpuStats.textureInvalidations++;
            // Zero stable flips and no waiting time make the first use in a later flip due for a
            // hash, and a change found then counts as frequent.
            entry.framesStable = 0;
            entry.framesUntilFullHash = 0;
            break;
        case TextureInvalidation::KnownWrite:
            gpuStats.textureInvalidations++;
            // The value 256 keeps the coming hash failure from being judged by framesStable; the
            // entry is marked as changing often here, if it was used less than 6 flips ago.
            entry.framesStable = 256;
            if (flips - int64_t(uint32_t(entry.lastFrame)) < 6)
                entry.status |= TextureStatus::ChangesOften;
            entry.framesUntilFullHash = 0;
            break;
        }
    }
}

// The iterator is invalid afterwards, so a loop has to take the next one first. Pointers to the
// entry in nextTexture and renderTargetTextures are dropped before the erase, or they would
// dangle.
void TextureCachePolicy::RemoveEntry(std::map<uint64_t, CachedTexture>::iterator it) {
    CachedTexture &entry = it->second;
    if (entry.hostTexture != 0) {
        DeleteHostTexture(entry.hostTexture);
        if (lastBoundTexture == entry.hostTexture)
            lastBoundTexture = kNoTexture;
    }
    renderTargetTextures.erase(it->first);
    // Entries shown from a render target are not counted (see DetachRenderTarget).
    if (!entry.renderTarget)
        cacheSizeEstimate -= EntryMemoryEstimate(entry);
    if (nextTexture == &entry)
        nextTexture = nullptr;
    cache.erase(it);
}

void TextureCachePolicy::EnterLowMemoryMode(const CachedTexture *building, bool scaled) {
    static const char kLowMemory[] = "Texture cache ran out of GPU memory; switching to low memory mode";
    WARN_LOG(G3D, "%s", kLowMemory);
    CompatReport::SendMessage("%s", kLowMemory);
    lowMemoryMode = true;
    // A zero counter makes TrimCache run now, and lowMemoryMode is already set, so the shorter age
    // limit applies. The entry being built is passed on to be spared.
    decimationCounter = 0;
    TrimCache(building);
    TranslationCategory &err = g_TranslationStore.GetCategory("Error");
    g_NoticeQueue.Post(err.Translate(scaled ? "Warning: Video memory FULL, reducing upscaling and switching to slow caching mode"
                                            : "Warning: Video memory FULL, switching to slow caching mode"),
                       2.0f, 0xFFFFFF, -1, true, nullptr);
}

void TextureCachePolicy::TrimCache(const CachedTexture *keep) {
    // After a trim, twelve calls return here and the thirteenth trims again.
    if (--decimationCounter > 0)
        return;
    decimationCounter = kTrimInterval;

    if (cacheSizeEstimate >= kPrimaryTrimBytes) {
        UnbindForTrim();
        lastBoundTexture = kNoTexture;
        const int64_t age = lowMemoryMode ? 60 : 200;
        for (auto it = cache.begin(); it != cache.end();) {
            auto next = std::next(it);
            if (&it->second != keep && FramesSince(it->second.lastFrame) > age)
                RemoveEntry(it);
            it = next;
        }
    }

    if (g_Config.bTextureSecondaryCache && secondCacheSizeEstimate >= kSecondaryTrimBytes) {
        for (auto it = secondCache.begin(); it != secondCache.end();) {
            CachedTexture &entry = it->second;
            // In low memory mode everything but keep goes; otherwise entries used within the last
            // 100 flips stay.
            if (&entry == keep || (!lowMemoryMode && FramesSince(entry.lastFrame) <= 100)) {
                ++it;
                continue;
            }
            if (entry.hostTexture != 0) {
                DeleteHostTexture(entry.hostTexture);
                if (lastBoundTexture == entry.hostTexture)
                    lastBoundTexture = kNoTexture;
            }
            secondCacheSizeEstimate -= EntryMemoryEstimate(entry);
            if (nextTexture == &entry)
                nextTexture = nullptr;
            it = secondCache.erase(it);
        }
    }

    ForgetOldVideoAddresses();
}

void TextureCachePolicy::SampleRenderTarget(CachedTexture *entry, EmulatedFramebuffer *target) {
    target->lastFrameUsed = gpuStats.flipCount;
    geDerived.curTextureWidth = target->bufferWidth;
    geDerived.curTextureHeight = target->bufferHeight;
    geDerived.curTextureXOffset = 0;
    geDerived.curTextureYOffset = 0;
    // Set when the target's buffer size differs from the size in the texture registers.
    // SelectTexture clears it before choosing an entry, so it does not carry over from an earlier
    // texture.
    geDerived.textureKeyFlags[1] =
        target->bufferWidth != TextureLevelWidth(0) || target->bufferHeight != TextureLevelHeight(0) ? 1 : 0;
    nextTexture = entry;
}

ReplacementSaveInfo TextureCachePolicy::SaveInfoFor(const CachedTexture &entry, int scaleFactor,
                                                    int32_t format) const {
    ReplacementSaveInfo info;
    // Made from the stored fields, this equals the key that Build gave to LookupReplacement, so a
    // saved image can be found under it.
    info.cachekey = CacheKey(entry);
    info.hash = entry.fullHash;
    info.address = entry.address;
    info.isVideo = videoAddresses.count(entry.address & 0x3FFFFFFF) != 0;
    info.scaleFactor = scaleFactor;
    info.format = format;
    return info;
}
