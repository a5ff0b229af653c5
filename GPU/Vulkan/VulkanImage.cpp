/*
 * Builds a 2D image in steps that must keep their order: Create makes the image, binds its memory
 * and makes the view, UploadMip records the copy for one level, and EndCreate makes the levels
 * readable by shaders. Copies and barriers only go into the open frame's setup command buffer, so
 * the texels arrive when that buffer executes. When uploads follow, Create must be given the
 * transfer-destination layout, because both UploadMip and EndCreate name it as the layout the
 * image is in.
 */
#include "GPU/Vulkan/VulkanImage.h"

#include "GPU/Vulkan/VulkanContext.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "common/Log.h"

bool VulkanImageObject::IsDepthFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return true;
    default:
        return false;
    }
}

// Unless separate depth and stencil layouts are enabled, Vulkan wants a barrier on a combined
// depth-stencil image to name both aspects, so among the depth formats only the two without
// stencil give depth alone.
VkImageAspectFlags VulkanImageObject::BarrierAspect() const {
    if (!IsDepthFormat(format_))
        return VK_IMAGE_ASPECT_COLOR_BIT;
    if (format_ == VK_FORMAT_D16_UNORM || format_ == VK_FORMAT_D32_SFLOAT)
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
}

bool VulkanImageObject::Create(uint32_t width, uint32_t height, uint32_t mipCount, VkFormat format,
                               VkImageLayout initialLayout, VkImageUsageFlags usage, const VkComponentMapping *mapping) {
    // The former handles must be handed over before the calls below overwrite them; on a new
    // object they are null and nothing happens.
    Destroy();
    VkCommandBuffer cmd = BeginSetupCommandBuffer(context_);
    width_ = width;
    height_ = height;
    mipCount_ = mipCount;
    format_ = format;
    VkDevice device = context_->device;

    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = mipCount;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan accepts only these two layouts at creation, so any other requested layout is reached
    // through the barrier recorded after the memory is bound.
    info.initialLayout =
        initialLayout == VK_IMAGE_LAYOUT_PREINITIALIZED ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image_) != VK_SUCCESS) {
        image_ = VK_NULL_HANDLE;
        ERROR_LOG(G3D, "Creating a %ux%u image of format %d failed", width, height, (int)format);
        return false;
    }

    // Size, alignment and permitted memory types are known only once the image exists, so this
    // query precedes both ways of getting memory.
    vkGetImageMemoryRequirements(device, image_, &memoryRequirements_);
    if (allocator_) {
        VkDeviceSize offset = allocator_->Allocate(memoryRequirements_, &memory_);
        if (offset == VulkanSlabAllocator::kAllocFailed) {
            // A null handle keeps Destroy from giving the allocator an allocation it never made.
            memory_ = VK_NULL_HANDLE;
            ERROR_LOG(G3D, "No slab memory for a %ux%u image", width, height);
            return false;
        }
        memoryOffset_ = offset;
    } else {
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = memoryRequirements_.size;
        if (!FindMemoryTypeIndex(context_, memoryRequirements_.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                 &alloc.memoryTypeIndex)) {
            ERROR_LOG(G3D, "No device-local memory type for a %ux%u image", width, height);
            return false;
        }
        if (vkAllocateMemory(device, &alloc, nullptr, &memory_) != VK_SUCCESS) {
            memory_ = VK_NULL_HANDLE;
            ERROR_LOG(G3D, "Allocating memory for a %ux%u image failed", width, height);
            return false;
        }
        memoryOffset_ = 0;
    }
    if (vkBindImageMemory(device, image_, memory_, memoryOffset_) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Binding memory to a %ux%u image failed", width, height);
        return false;
    }

    // Recorded once the image has its memory.
    if (initialLayout != VK_IMAGE_LAYOUT_UNDEFINED && initialLayout != VK_IMAGE_LAYOUT_PREINITIALIZED)
        RecordLayoutBarrier(cmd, image_, BarrierAspect(), VK_IMAGE_LAYOUT_UNDEFINED, initialLayout, mipCount_);

    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image_;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.components = mapping ? *mapping
                              : VkComponentMapping{VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                                   VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
    // A view used for sampling may name only one aspect of a depth-stencil image, so stencil is
    // left out here although the barrier includes it.
    view.subresourceRange = {IsDepthFormat(format) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                                   : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                             0, mipCount, 0, 1};
    if (vkCreateImageView(device, &view, nullptr, &view_) != VK_SUCCESS) {
        view_ = VK_NULL_HANDLE;
        ERROR_LOG(G3D, "Creating the view of a %ux%u image failed", width, height);
        return false;
    }
    return true;
}

void VulkanImageObject::UploadMip(uint32_t mip, uint32_t width, uint32_t height, VkBuffer buffer, uint32_t offset,
                                  uint32_t rowLength) {
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    // The row length counts texels, not bytes, and 0 means rows packed to the copy's width. With
    // width 60 and rowLength 64, the last four texels of each source row are skipped.
    region.bufferRowLength = rowLength;
    region.bufferImageHeight = 0;
    // The aspect is fixed, so this fills colour images only. The extent below is that of level
    // mip, not of level 0.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, 1};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(BeginSetupCommandBuffer(context_), buffer, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
}

void VulkanImageObject::EndCreate() {
    RecordLayoutBarrier(BeginSetupCommandBuffer(context_), image_, BarrierAspect(),
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, mipCount_);
}

void VulkanImageObject::Destroy() {
    if (view_)
        context_->DeleteImageView(view_);
    if (image_)
        context_->DeleteImage(image_);
    // With an allocator, only this image's blocks go back, and Free itself waits for the deletion
    // queue. Queuing memory_ directly would take the whole slab from the other images placed in
    // it.
    if (memory_) {
        if (allocator_)
            allocator_->Free(memory_, memoryOffset_);
        else
            context_->FreeDeviceMemory(memory_);
    }
    // Null handles make a repeated Destroy, such as the destructor's after an explicit call, do
    // nothing. The size, format and offset keep their last values.
    view_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
}
