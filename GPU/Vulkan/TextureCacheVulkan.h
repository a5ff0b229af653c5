#pragma once

// The Vulkan backend's texture cache: the shared lookup and eviction policy over Vulkan images.
// Levels are decoded into staging space of the frame's push buffer at a 16-byte row pitch and
// copied into the image on the frame's setup command buffer. Texels keep the guest's bit layout;
// the image view's component mapping puts the channels in place. Samplers come from a cache
// keyed by the sampling state. Textures shown from render targets take the target's view from
// the framebuffer manager and get no depalettize pass.

#include <vulkan/vulkan.h>

#include <cstdint>

#include "GPU/Common/TextureCachePolicy.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/Vulkan/SamplerCacheVulkan.h"
#include "GPU/Vulkan/VulkanImage.h"
#include "GPU/Vulkan/VulkanTextureScaler.h"

class FramebufferCommon;
class VulkanSlabAllocator;
class VulkanStreamBuffer;

// What an entry's hostTexture points at.
struct VulkanCachedImage {
    VulkanCachedImage(VulkanDeviceContext *context, VulkanSlabAllocator *allocator) : image(context, allocator) {}
    VulkanImageObject image;
};

// Filled by the framebuffer manager, which owns the render targets' images.
class VulkanRenderTargetImages {
public:
    virtual ~VulkanRenderTargetImages() = default;
    // The view a draw samples the target's colour through (in the shader-read layout when the
    // draw runs); VK_NULL_HANDLE when the target has no colour image.
    virtual VkImageView RenderTargetColourView(EmulatedFramebuffer *target) = 0;
    // Without render-to-texture the target's images are not needed: destroy them and clear the
    // target's link to them.
    virtual void ReleaseRenderTargetImages(EmulatedFramebuffer *target) = 0;
};

class TextureCacheVulkan : public TextureCachePolicy {
public:
    // Neither is owned; both must outlive the cache.
    TextureCacheVulkan(VulkanDeviceContext *context, VulkanSlabAllocator *allocator);
    ~TextureCacheVulkan() override;
    TextureCacheVulkan(const TextureCacheVulkan &) = delete;
    TextureCacheVulkan &operator=(const TextureCacheVulkan &) = delete;

    void SetRenderTargetImages(VulkanRenderTargetImages *targets) { targets_ = targets; }
    // For palettes loaded from a render target's memory.
    void SetFramebufferManager(FramebufferCommon *framebufferManager) { framebufferManager_ = framebufferManager; }

    // Picks (and when needed builds) the GE's current texture; new levels are staged in push,
    // which must be open for the frame being recorded.
    void SelectTexture(VulkanStreamBuffer *push);
    // The view and sampler of the texture SelectTexture chose, and forgets the choice. Without
    // a texture (or when its image could not be made) both are null. A render-target texture
    // gets a one-level sampler and the target's view from SetRenderTargetImages, or the null
    // texture's when the target has none; with nothing attached the caller's view is left as is.
    void BindSelectedTexture(VkImageView *view, VkSampler *sampler);

    // A 1x1 transparent black image for descriptors that must name one; made on first use.
    // VK_NULL_HANDLE when it cannot be made.
    VkImageView NullTextureView();

    // The image format of a GE texture format (CLUT formats by the palette's format) and the
    // view mapping that puts the guest's channels in place.
    static VkFormat TexelFormat(int format, int clutFormat);
    static VkComponentMapping ComponentMapping(VkFormat format);

    VulkanCachedImage *LastBoundImage() const {
        return lastBoundTexture == kNoTexture ? nullptr : reinterpret_cast<VulkanCachedImage *>(lastBoundTexture);
    }
    static VulkanCachedImage *EntryImage(const CachedTexture &entry) {
        return reinterpret_cast<VulkanCachedImage *>(entry.hostTexture);
    }

    bool clutAlphaIsIndex = false;
    uint16_t clutAlphaColor = 0;
    VulkanTextureScaler scaler;
    VulkanSamplerCache samplerCache;

protected:
    void RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) override;
    void UnbindInvalidTexture() override;
    void SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) override;
    bool CanReplaceImages() const override { return false; }
    void DeleteHostTexture(uintptr_t texture) override;
    void BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) override;
    void DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) override;

    // Fills one level at destination (rows of pitch bytes): decoded, scaled by factor into 8888
    // when it is 2 or more, and zeroed when it cannot be decoded or scaled. Merges the level's
    // alpha class.
    void UploadLevel(CachedTexture *entry, uint8_t *destination, uint32_t pitch, int level, int factor);
    // False (nothing written) when the level cannot be decoded.
    bool DecodeLevel(uint8_t *destination, uint32_t pitch, int format, int clutFormat, int level);
    void UpdateSamplingParams(CachedTexture *entry, SamplerKey &key);

private:
    // Makes the entry's image; on failure enters low-memory mode once and tries unscaled. False
    // (entry left without an image) when no image could be made.
    bool CreateImage(CachedTexture *entry, int &factor, int levels, VkFormat &format, VkFormat unscaledFormat,
                     int width, int height);
    // Trims the cache without losing entry, which may be a secondary one.
    void EnterLowMemoryMode(CachedTexture *entry, bool scaled);
    // Byte 0 of a sampler key for the current registers.
    uint32_t SamplingBits(const CachedTexture &entry) const;

    VulkanDeviceContext *context_;
    VulkanSlabAllocator *allocator_;
    VulkanStreamBuffer *push_ = nullptr;
    VulkanRenderTargetImages *targets_ = nullptr;
    FramebufferCommon *framebufferManager_ = nullptr;
    TextureLevelDecoder decoder_;
    PageBuffer32 scaleBuffer_;
    VulkanImageObject nullTexture_;
    bool nullTextureMade_ = false;
};
