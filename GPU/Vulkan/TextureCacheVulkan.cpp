/*
 * Turns guest textures into Vulkan images and gives each draw a view and a sampler for them.
 * SelectTexture lends the frame's push buffer to the shared policy, whose hooks are overridden
 * here; BuildTexture makes the image, stages each level through UploadLevel and DecodeLevel, and
 * records the copies. The choice waits in nextTexture until BindSelectedTexture takes it, so a
 * draw must select first and bind second. An entry's hostTexture is a VulkanCachedImage pointer
 * stored as an integer, with 0 meaning no image. Palette state set by RefreshClut is read again
 * while levels are decoded.
 */
#include "GPU/Vulkan/TextureCacheVulkan.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

constexpr int kCmdVertexType = 0x12;
constexpr int kCmdClutFormat = 0xC5;

bool IsDxt(int format) {
    return format >= 8 && format <= 10;
}

// Covers just the formats TexelFormat returns: everything except 8888 is a 16-bit format.
uint32_t BytesPerTexel(VkFormat format) {
    return format == VK_FORMAT_R8G8B8A8_UNORM ? 4 : 2;
}

// Scans the texels as they lie in memory. They keep the guest's layout, with alpha in the top
// bits, because the channel swap exists only in the image view; this is why B4G4R4A4 data goes to
// the ARGB4444 scan. rowLength is in texels and may exceed width, so row padding does not count.
// The 565 format has no alpha bits and needs no scan.
AlphaClass ClassifyAlpha(const void *texels, VkFormat format, int rowLength, int width, int height) {
    switch (format) {
    case VK_FORMAT_B4G4R4A4_UNORM_PACK16:
        return ScanAlphaARGB4444(static_cast<const uint16_t *>(texels), rowLength, width, height);
    case VK_FORMAT_B5G6R5_UNORM_PACK16: return AlphaClass::Opaque;
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
        return ScanAlphaARGB1555(static_cast<const uint16_t *>(texels), rowLength, width, height);
    default: return ScanAlpha8888(static_cast<const uint32_t *>(texels), rowLength, width, height);
    }
}

}  // namespace

TextureCacheVulkan::TextureCacheVulkan(VulkanDeviceContext *context, VulkanSlabAllocator *allocator)
    : samplerCache(context), context_(context), allocator_(allocator), nullTexture_(context, allocator) {}

TextureCacheVulkan::~TextureCacheVulkan() {
    // The images are deleted here and not left to the base class: once this destructor has
    // finished, a virtual call no longer reaches this class's DeleteHostTexture.
    for (auto &[key, entry] : cache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
    for (auto &[key, entry] : secondCache)
        if (entry.hostTexture != 0)
            DeleteHostTexture(entry.hostTexture);
}

VkFormat TextureCacheVulkan::TexelFormat(int format, int clutFormat) {
    // Formats 4 to 7 are palette indices, so the texels take the palette's format: format 5 with
    // palette format 1 becomes A1R5G5B5. Formats 8 to 10 (DXT) match no case below and come out as
    // 8888.
    if (format >= 4 && format <= 7)
        format = clutFormat & 3;
    switch (format) {
    case 0: return VK_FORMAT_B5G6R5_UNORM_PACK16;
    case 1: return VK_FORMAT_A1R5G5B5_UNORM_PACK16;
    case 2: return VK_FORMAT_B4G4R4A4_UNORM_PACK16;
    default: return VK_FORMAT_R8G8B8A8_UNORM;
    }
}

VkComponentMapping TextureCacheVulkan::ComponentMapping(VkFormat format) {
    switch (format) {
    // The guest's 5551 has red in the low bits, where this format keeps blue.
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
        return {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A};
    // The guest's 4444 is R, G, B, A from the low nibble up; this format is A, R, G, B.
    case VK_FORMAT_B4G4R4A4_UNORM_PACK16:
        // Each entry names the format channel that holds the guest's R, G, B and A in turn. Guest
        // opaque red is 0xF00F: the format reads B = F, G = 0, R = 0, A = F, and the mapping
        // returns red from A and alpha from B, both full.
        return {VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B};
    default:
        return {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
    }
}

// Leaves behind the palette state that DecodeLevel passes to the decoder. clutAlphaColor is
// meaningful only while clutAlphaIsIndex is true, and the shift of 12 here has to agree with
// clutAlphaIndexShift there.
void TextureCacheVulkan::RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) {
    HashClut(clutFormat, clutBase);
    // The index sits in the alpha nibble, bits 12-15, of the guest's 4444 layout.
    clutAlphaIsIndex = clutFormat == 2 && plainLookup &&
                       PaletteAlphaIsIndex(reinterpret_cast<const uint16_t *>(paletteRaw), 12, clutAlphaColor);
    paletteFormatKey = geRegisters.cmd[kCmdClutFormat];
}

void TextureCacheVulkan::UnbindInvalidTexture() {
    // Nothing is bound between draws; the draw just gets no texture.
    nextTexture = nullptr;
}

// The entry is the image's only owner, so the integer must not be used after this call.
void TextureCacheVulkan::DeleteHostTexture(uintptr_t texture) {
    delete reinterpret_cast<VulkanCachedImage *>(texture);  // the image object queues its deletion
}

void TextureCacheVulkan::DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) {
    if (framebufferManager_ != nullptr)
        framebufferManager_->DownloadFramebufferForClut(address, bytes);
}

void TextureCacheVulkan::SelectTexture(VulkanStreamBuffer *push) {
    // push_ is set for the length of this call only. A build outside it finds null and gets no
    // staging space, and no pointer to a finished frame's buffer is kept.
    push_ = push;
    TextureCachePolicy::SelectTexture(false);
    push_ = nullptr;
}

void TextureCacheVulkan::SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) {
    SYS_ASSERT_MSG(G3D, target != nullptr, "Framebuffer must not be null.");
    target->usageFlags |= 0x4;
    if (g_Config.iRenderingMode != 0) {
        // The record is filled only when the key is new; an entry already recorded keeps its
        // earlier target and data.
        auto &record = renderTargetTextures[CacheKey(*entry)];
        if (record.entry == nullptr)
            record = {entry, target, 0};
        // There is no depalettize pass in this backend, so the request is dropped before the
        // target is sampled.
        entry->status &= ~TextureStatus::NeedsDepalettize;
        geDerived.textureFlagsA = entry->format == 0;
        geDerived.textureFlagsB = entry->format == 0;
        SampleRenderTarget(entry, target);
    } else {
        if (targets_ != nullptr)
            targets_->ReleaseRenderTargetImages(target);
        geDerived.textureKeyFlags[1] = 0;
    }
}

// factor and format are in-out: when the scaled image cannot be made they are rewritten to what
// was made, and the caller must size its uploads from them afterwards. For example, a 1024 wide
// texture at factor 5 needs 5120 texels; with a device limit of 4096 it is refused, and the retry
// makes it 1024 wide in unscaledFormat. If low-memory mode was already on, there is no retry.
bool TextureCacheVulkan::CreateImage(CachedTexture *entry, int &factor, int levels, VkFormat &format,
                                     VkFormat unscaledFormat, int width, int height) {
    auto *wrapper = new VulkanCachedImage(context_, allocator_);
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    auto tryCreate = [&](int f, VkFormat fmt) {
        const uint32_t w = uint32_t(width * f), h = uint32_t(height * f);
        // Asking the device for more than its limit is invalid use, not a failure it reports.
        const uint32_t limit = context_->deviceProperties.limits.maxImageDimension2D;
        if (w > limit || h > limit) {
            ERROR_LOG(G3D, "A %ux%u texture is larger than the device allows (%u)", w, h, limit);
            return false;
        }
        const VkComponentMapping mapping = ComponentMapping(fmt);
        if (wrapper->image.Create(w, h, uint32_t(levels), fmt, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, usage, &mapping))
            return true;
        // Clears away whatever the failed attempt left, since the same wrapper is used for the
        // retry.
        wrapper->image.Destroy();
        return false;
    };
    bool made = tryCreate(factor, format);
    if (!made && !lowMemoryMode) {
        EnterLowMemoryMode(entry, factor > 1);
        factor = 1;
        format = unscaledFormat;
        made = tryCreate(1, format);
    }
    if (!made) {
        delete wrapper;
        // With 0 here BindSelectedTexture returns a null view and sampler for this entry.
        entry->hostTexture = 0;
        return false;
    }
    // Ownership passes to the entry; DeleteHostTexture turns the integer back into the pointer and
    // frees it.
    entry->hostTexture = reinterpret_cast<uintptr_t>(wrapper);
    return true;
}

// Settles format, scale and level count first, because the image is created with them, then fills
// the levels one by one. An entry that already has an image keeps it, and its levels are written
// again.
void TextureCacheVulkan::BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) {
    const int clutFormat = int(geRegisters.cmd[kCmdClutFormat] & 3);
    ReplacementImage *replacement =
        plan.replacement != nullptr && !plan.replacement->levels.empty() ? plan.replacement : nullptr;
    // Masking with 3 keeps a replacement's format out of the palette range, so the palette format
    // passed as 0 is not used.
    const VkFormat unscaledFormat =
        replacement ? TexelFormat(replacement->levels[0].format & 3, 0) : TexelFormat(entry->format, clutFormat);
    int factor = plan.scaleFactor;
    int maxLevel = plan.badMipSizes ? 0 : plan.maxLevel;
    // Each level is copied into the image's mip of that number: one of another size would not
    // fit (the size check above is made only where the device has level control).
    for (int level = 1; level <= maxLevel; ++level) {
        const int width = replacement ? replacement->levels[size_t(level)].width : TextureLevelWidth(level);
        const int height = replacement ? replacement->levels[size_t(level)].height : TextureLevelHeight(level);
        // Vulkan fixes the size of mip n at the base size shifted right by n, but at least 1. A
        // 64x16 texture must have 16x4 at level 2 and 2x1 at level 5. One level that differs drops
        // all the smaller ones, leaving just the base.
        if (width != std::max(1, plan.width >> level) || height != std::max(1, plan.height >> level)) {
            maxLevel = 0;
            break;
        }
    }
    VkFormat format = unscaledFormat;
    // The scaler's output is 8888 whatever went in, and a scaled texture keeps only its base
    // level.
    if (factor > 1) {
        maxLevel = 0;
        format = VK_FORMAT_R8G8B8A8_UNORM;
    }

    // The image is as wide as the rows uploaded into it, which is the upload width for guest
    // textures and not necessarily plan.width.
    const int baseWidth = replacement ? plan.width : TextureLevelUploadWidth(entry->format, 0);
    if (entry->hostTexture == 0 &&
        !CreateImage(entry, factor, maxLevel + 1, format, unscaledFormat, baseWidth, plan.height))
        return;
    VulkanCachedImage *wrapper = EntryImage(*entry);
    lastBoundTexture = entry->hostTexture;

    ReplacementSaveInfo saveInfo{};
    const bool saving = replacer.enabled && replacement == nullptr;
    if (saving) {
        int32_t saveFormat = kReplacedRgba8888;
        // Read after CreateImage, which may have replaced format and factor; the saved description
        // has to match the texels that are really staged.
        switch (format) {
        case VK_FORMAT_B5G6R5_UNORM_PACK16: saveFormat = kReplacedPsp565; break;
        case VK_FORMAT_A1R5G5B5_UNORM_PACK16: saveFormat = kReplacedPsp5551; break;
        case VK_FORMAT_B4G4R4A4_UNORM_PACK16: saveFormat = kReplacedPsp4444; break;
        default: break;
        }
        saveInfo = SaveInfoFor(*entry, factor, saveFormat);
    }

    const uint32_t bytes = BytesPerTexel(format);
    for (int level = 0; level <= maxLevel; ++level) {
        int width = TextureLevelUploadWidth(entry->format, level) * factor;
        int height = TextureLevelHeight(level) * factor;
        if (replacement != nullptr) {
            width = replacement->levels[size_t(level)].width;
            height = replacement->levels[size_t(level)].height;
        }
        // Rounds the row up to 16 bytes. Four 16-bit texels take 8 bytes and get a pitch of 16,
        // which UploadMip receives as a row length of 8 texels. The division is exact because 2
        // and 4 both divide 16.
        const uint32_t pitch = (bytes * uint32_t(width) + 15) & ~15u;
        // DXT blocks are written four rows at a time.
        const uint32_t rows = IsDxt(entry->format) ? (uint32_t(height) + 3) & ~3u : uint32_t(height);
        VkBuffer buffer = VK_NULL_HANDLE;
        uint8_t *destination = nullptr;
        // Vulkan wants the buffer offset of a copy to be a multiple of the texel size; an
        // alignment of 4 serves both 2 and 4 byte texels.
        const size_t offset =
            push_ != nullptr ? push_->Allocate(size_t(pitch) * rows, 4, &buffer, &destination) : VulkanStreamBuffer::kPushFailed;
        if (destination == nullptr) {
            static const char kNoSpace[] = "No staging space for a %dx%d texture level";
            if (CompatReport::IsFirstReport(kNoSpace))
                ERROR_LOG(G3D, kNoSpace, width, height);
            break;
        }
        if (replacement != nullptr) {
            // Staging memory is reused, so a level that fails to load is zeroed to keep old
            // contents from being shown.
            if (!replacement->LoadLevel(level, destination, int(pitch)))
                memset(destination, 0, size_t(pitch) * rows);
        } else {
            UploadLevel(entry, destination, pitch, level, factor);
            if (saving)
                replacer.SaveDecodedTexture(saveInfo, destination, int(pitch), level, width, height);
        }
        wrapper->image.UploadMip(uint32_t(level), uint32_t(width), uint32_t(height), buffer, uint32_t(offset),
                                 pitch / bytes);
    }
    // Must follow the last UploadMip: the image was created in the transfer destination layout
    // that the copies need.
    wrapper->image.EndCreate();
}

// Lets the decoder choose where the texels are, in its own buffer or directly in guest memory,
// then copies them row by row. bufferWidth is the source stride in texels and is set by Decode, so
// the sizes below can only be worked out after it.
bool TextureCacheVulkan::DecodeLevel(uint8_t *destination, uint32_t pitch, int format, int clutFormat, int level) {
    TextureLevelDecodeOptions options;
    options.palette = paletteRaw;
    options.clutAlphaIsIndex = clutAlphaIsIndex;
    options.clutAlphaColor = clutAlphaColor;
    options.clutAlphaIndexShift = 12;
    // Rows are copied out at the destination's pitch below: no repacking, and guest texels
    // that need no change are read where they are.
    options.keepBufferRows = true;
    options.texelsFromGuestMemory = true;
    int alignment = 0, bufferWidth = 0;
    const void *texels = decoder_.Decode(*this, format, clutFormat, level, options, alignment, bufferWidth);
    if (texels == nullptr)
        return false;
    const size_t texelBytes = size_t(DecodedTexelBytes(format, clutFormat));
    const size_t rowBytes = size_t(TextureLevelUploadWidth(format, level)) * texelBytes;
    // Source and destination strides are independent. A 64 wide 16-bit level in a 128 wide guest
    // buffer steps 256 bytes per source row and copies 128, leaving out the texels beside the
    // texture.
    const size_t sourcePitch = size_t(bufferWidth) * texelBytes;
    const auto *source = static_cast<const uint8_t *>(texels);
    for (int y = 0; y < TextureLevelHeight(level); ++y)
        memcpy(destination + size_t(y) * pitch, source + size_t(y) * sourcePitch, rowBytes);
    return true;
}

// Unscaled levels are decoded straight into staging memory. Scaled ones go through scaleBuffer_:
// decoded there with tightly packed rows, enlarged, then copied out at the staging pitch. Each
// early return zeroes the whole level first, so the copy the caller records has defined contents.
void TextureCacheVulkan::UploadLevel(CachedTexture *entry, uint8_t *destination, uint32_t pitch, int level,
                                     int factor) {
    const int clutFormat = int(geRegisters.cmd[kCmdClutFormat] & 3);
    const int width = TextureLevelUploadWidth(entry->format, level), height = TextureLevelHeight(level);
    const VkFormat decodedFormat = TexelFormat(entry->format, clutFormat);
    const uint32_t decodedBytes = BytesPerTexel(decodedFormat);
    const bool scaling = factor >= 2;
    const uint32_t destinationRows = uint32_t(height * (scaling ? factor : 1));
    const size_t destinationBytes = size_t(pitch) * destinationRows;

    uint8_t *target = destination;
    uint32_t targetPitch = pitch;
    if (scaling) {
        // The buffer is sized for the wider of the guest's row and the upload row, and for DXT the
        // height is rounded up to whole blocks of four: a height of 2 counts as 4 rows.
        const uint64_t rows = IsDxt(entry->format) ? (uint64_t(height) + 3) & ~uint64_t(3) : uint64_t(height);
        const uint32_t bufferWidth = GetLevelBufferWidth(level, TextureLevelAddress(level), entry->format);
        if (!scaleBuffer_.Reserve(std::max<uint64_t>(bufferWidth, uint64_t(width)) * rows)) {
            memset(destination, 0, destinationBytes);
            return;
        }
        target = reinterpret_cast<uint8_t *>(scaleBuffer_.data);
        targetPitch = uint32_t(width) * decodedBytes;
    }
    if (!DecodeLevel(target, targetPitch, entry->format, clutFormat, level)) {
        memset(destination, 0, destinationBytes);
        return;
    }
    gpuStats.texturesDecoded++;

    const void *texels = target;
    int rowLength = int(targetPitch / decodedBytes);
    VkFormat texelFormat = decodedFormat;
    int texelsWide = width, texelsHigh = height;
    if (scaling) {
        uint32_t *data = scaleBuffer_.data;
        uint32_t scaledFormat = decodedFormat;
        scaler.UpscaleOrFill(data, scaledFormat, texelsWide, texelsHigh, factor);
        // UpscaleOrFill reports its result through the arguments, so a size other than the
        // requested multiple is how a refusal shows.
        if (texelsWide != width * factor || texelsHigh != height * factor) {
            // Refused by the scaler: the image was made for the larger size.
            static const char kRefused[] = "Texture scaling by %d refused; level uploaded as zeros";
            if (CompatReport::IsFirstReport(kRefused))
                ERROR_LOG(G3D, kRefused, factor);
            memset(destination, 0, destinationBytes);
            return;
        }
        texels = data;
        texelFormat = VK_FORMAT_R8G8B8A8_UNORM;
        rowLength = texelsWide;
    }

    // A texture that changes often is marked partially transparent without a scan, which saves
    // reading every texel on each rebuild. Partial is the class that assumes nothing about the
    // alpha values.
    if (entry->status & TextureStatus::ChangesOften)
        entry->status = (entry->status & ~TextureStatus::AlphaMask) | uint32_t(AlphaClass::Partial);
    else
        MergeLevelAlpha(*entry, level, ClassifyAlpha(texels, texelFormat, rowLength, texelsWide, texelsHigh));

    if (scaling) {
        const size_t rowBytes = size_t(texelsWide) * 4;
        const auto *source = static_cast<const uint8_t *>(texels);
        // Scaled rows are tight while staging rows are padded: 6 texels are 24 bytes in the source
        // but 32 bytes apart at the destination.
        for (int y = 0; y < texelsHigh; ++y)
            memcpy(destination + size_t(y) * pitch, source + size_t(y) * rowBytes, rowBytes);
    }
}

// Bit 2 of the minifying filter enables mipmaps, bit 1 blends between levels and bit 0 filters
// within a level. Code 4 thus sets MipEnable alone and code 7 sets all three; magnifying uses bit
// 0 only.
uint32_t TextureCacheVulkan::SamplingBits(const CachedTexture &entry) const {
    int minFilter = 0, magFilter = 0;
    bool clampS = false, clampT = false;
    float lodBias = 0.0f;  // not applied: the samplers are shared by every texture
    ComputeSamplingParams(minFilter, magFilter, clampS, clampT, lodBias, entry.maxLevel, entry.address);
    uint32_t bits = 0;
    if (minFilter & 4)
        bits |= SamplerKey::MipEnable;
    if (minFilter & 1)
        bits |= SamplerKey::MinLinear;
    if (minFilter & 2)
        bits |= SamplerKey::MipLinear;
    if (magFilter & 1)
        bits |= SamplerKey::MagLinear;
    if (clampS)
        bits |= SamplerKey::ClampS;
    if (clampT)
        bits |= SamplerKey::ClampT;
    return bits;
}

void TextureCacheVulkan::UpdateSamplingParams(CachedTexture *entry, SamplerKey &key) {
    if (entry->renderTarget != nullptr) {
        static const char kAttached[] = "Framebuffer still attached in UpdateSamplingParams()?";
        if (CompatReport::IsFirstReport(kAttached)) {
            WARN_LOG(G3D, "%s", kAttached);
            CompatReport::SendMessage("%s", kAttached);
        }
    }
    key.words[0] = (key.words[0] & ~SamplerKey::FilterBits) | SamplingBits(*entry);
    const VulkanCachedImage *wrapper = EntryImage(*entry);
    // The limit comes from the image and not from entry.maxLevel, as BuildTexture may have kept
    // only the base level. An image with one mip gives 0.
    key.SetMaxLevel(wrapper != nullptr ? int(wrapper->image.MipCount()) - 1 : 0);
}

void TextureCacheVulkan::BindSelectedTexture(VkImageView *view, VkSampler *sampler) {
    CachedTexture *entry = nextTexture;
    // Cleared before anything else, so a second call without a new SelectTexture yields null
    // handles and not the previous draw's texture.
    nextTexture = nullptr;
    if (entry == nullptr) {
        *view = VK_NULL_HANDLE;
        *sampler = VK_NULL_HANDLE;
        return;
    }
    if (entry->renderTarget != nullptr) {
        // Render targets have one level.
        SamplerKey key;
        key.words[0] = SamplingBits(*entry) & ~SamplerKey::MipEnable;
        *sampler = samplerCache.GetOrCreate(key);
        if (targets_ != nullptr) {
            const VkImageView targetView = targets_->RenderTargetColourView(entry->renderTarget);
            *view = targetView != VK_NULL_HANDLE ? targetView : NullTextureView();
        }
        // LastBoundImage then returns null, since the target's image does not belong to this
        // cache.
        lastBoundTexture = kNoTexture;
        return;
    }
    VulkanCachedImage *wrapper = EntryImage(*entry);
    if (wrapper == nullptr) {
        *view = VK_NULL_HANDLE;
        *sampler = VK_NULL_HANDLE;
        return;
    }
    TrackTallTextureHeight(((geRegisters.cmd[kCmdVertexType] >> 23) & 1) != 0);
    SamplerKey key;
    UpdateSamplingParams(entry, key);
    *view = wrapper->image.View();
    *sampler = samplerCache.GetOrCreate(key);
    lastBoundTexture = entry->hostTexture;
}

VkImageView TextureCacheVulkan::NullTextureView() {
    if (nullTextureMade_)
        return nullTexture_.View();
    // Set before the attempt, so creation is tried once and a failure is not repeated on every
    // draw.
    nullTextureMade_ = true;
    const VkComponentMapping mapping = ComponentMapping(VK_FORMAT_R8G8B8A8_UNORM);
    if (!nullTexture_.Create(1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &mapping)) {
        nullTexture_.Destroy();
        return VK_NULL_HANDLE;
    }
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The clear has to be recorded outside a render pass, hence the setup command buffer, and
    // while the image is still in the transfer destination layout, hence before EndCreate. The
    // zeroed colour gives transparent black.
    vkCmdClearColorImage(BeginSetupCommandBuffer(context_), nullTexture_.Image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         &black, 1, &range);
    nullTexture_.EndCreate();
    return nullTexture_.View();
}
