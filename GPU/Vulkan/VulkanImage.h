#pragma once

// One sampled 2D image with its memory and view. Levels are filled by copies recorded into the
// frame's setup command buffer; destruction goes through the context's deletion queue so that
// frames still in flight keep the objects alive.

#include <vulkan/vulkan.h>

#include <cstdint>

#include "GPU/Vulkan/VulkanContext.h"

class VulkanSlabAllocator;

class VulkanImageObject {
public:
    // With an allocator, memory comes from its slabs; else each image has its own allocation.
    explicit VulkanImageObject(VulkanDeviceContext *context, VulkanSlabAllocator *allocator = nullptr)
        : context_(context), allocator_(allocator) {}
    ~VulkanImageObject() { Destroy(); }
    VulkanImageObject(const VulkanImageObject &) = delete;
    VulkanImageObject &operator=(const VulkanImageObject &) = delete;

    // Releases what the object held first. On failure, what was made stays until Destroy.
    bool Create(uint32_t width, uint32_t height, uint32_t mipCount, VkFormat format, VkImageLayout initialLayout,
                VkImageUsageFlags usage, const VkComponentMapping *mapping = nullptr);
    // The image must be in VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL.
    void UploadMip(uint32_t mip, uint32_t width, uint32_t height, VkBuffer buffer, uint32_t offset, uint32_t rowLength);
    // Moves every level from the transfer-destination layout to the shader-read layout.
    void EndCreate();
    void Destroy();

    VkImage Image() const { return image_; }
    VkImageView View() const { return view_; }
    VkDeviceMemory Memory() const { return memory_; }
    VkDeviceSize MemoryOffset() const { return memoryOffset_; }
    const VkMemoryRequirements &MemoryRequirements() const { return memoryRequirements_; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint32_t MipCount() const { return mipCount_; }
    VkFormat Format() const { return format_; }

    static bool IsDepthFormat(VkFormat format);

private:
    // Layout changes of depth images name their depth (and stencil) aspects.
    VkImageAspectFlags BarrierAspect() const;

    VulkanDeviceContext *context_;
    VulkanSlabAllocator *allocator_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t mipCount_ = 0;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    VkMemoryRequirements memoryRequirements_{};
    VkDeviceSize memoryOffset_ = 0;
};
