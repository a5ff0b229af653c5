/*
 * Small device helpers for making shader modules, opening the current frame's setup command
 * buffer, choosing a memory type and recording image layout changes. The layout change is the
 * involved one: the old and new layouts give access masks, the masks give pipeline stages, and
 * reads that have no mask add their stages separately. Callers therefore pass only layouts, and a
 * layout used in a new way needs its case here.
 */
#include "GPU/Vulkan/VulkanContext.h"

// codeSize is in bytes while the vector counts words, hence the multiplication. On success the
// caller owns the module and must destroy it.
bool CreateShaderModuleFromSpirv(VulkanDeviceContext *context, const std::vector<uint32_t> &spirv,
                                 VkShaderModule *module) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = spirv.size() * sizeof(uint32_t);
    info.pCode = spirv.data();
    return vkCreateShaderModule(context->device, &info, nullptr, module) == VK_SUCCESS;
}

// The first call in a frame opens the buffer and later calls append to it, so setup work keeps its
// call order. setupBegun must be cleared before the frame's buffer is used again, or commands
// would go into a buffer that was not begun.
VkCommandBuffer BeginSetupCommandBuffer(VulkanDeviceContext *context) {
    VulkanFrame &frame = context->frames[context->currentFrame];
    if (!frame.setupBegun) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(frame.setupCommandBuffer, &begin);
        frame.setupBegun = true;
    }
    return frame.setupCommandBuffer;
}

// Takes the lowest index that the resource allows and that has all the required properties; extra
// properties do not matter. With typeBits 0b1010 only types 1 and 3 are considered. On failure
// *index is left as it was.
bool FindMemoryTypeIndex(const VulkanDeviceContext *context, uint32_t typeBits,
                         VkMemoryPropertyFlags required, uint32_t *index) {
    // Entries past the device's count are not memory types.
    const VkPhysicalDeviceMemoryProperties &memory = context->memoryProperties;
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((typeBits >> i & 1) && (memory.memoryTypes[i].propertyFlags & required) == required) {
            *index = i;
            return true;
        }
    }
    return false;
}

namespace {

// The stages in which the accesses happen; with no access only the execution order matters.
VkPipelineStageFlags StagesOf(VkAccessFlags access, VkPipelineStageFlags none) {
    // Stages add up: host write with transfer write gives HOST and TRANSFER. A shader read names
    // both the vertex and fragment stages because the mask does not tell which one reads.
    VkPipelineStageFlags stages = 0;
    if (access & (VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_HOST_BIT;
    if (access & (VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_TRANSFER_BIT;
    if (access & VK_ACCESS_SHADER_READ_BIT)
        stages |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    if (access & (VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    if (access & (VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                  VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    if (access & (VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    // A barrier's stage mask may not be empty here, so the caller chooses what stands in when
    // there is no access.
    return stages ? stages : none;
}

// Reads in a layout need no access mask to be waited for, only their stages: a change away from
// it must wait for them (write-after-read).
VkPipelineStageFlags ReadStagesOf(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return VK_PIPELINE_STAGE_TRANSFER_BIT;
    default:
        return 0;
    }
}

}  // namespace

// Record this outside a render pass, where image layouts can be changed by a barrier. The old
// layout must be the image's current one or UNDEFINED, which lets the contents be discarded.
void RecordLayoutBarrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                         VkImageLayout oldLayout, VkImageLayout newLayout, uint32_t levels) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers mip levels 0 to levels - 1 of the first array layer only.
    barrier.subresourceRange = {aspect, 0, levels, 0, 1};

    switch (oldLayout) {
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
        barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        break;
    // Writes in these layouts must finish before the image moves on.
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        barrier.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        break;
    default:
        break;
    }
    switch (newLayout) {
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        // A preinitialised image was filled by the CPU through mapped memory, so those writes must
        // be visible before the copy reads them.
        if (oldLayout == VK_IMAGE_LAYOUT_PREINITIALIZED)
            barrier.srcAccessMask |= VK_ACCESS_HOST_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        // The texels may come from the CPU or from a copy, so both kinds of write are added to
        // what the old layout gave. From UNDEFINED there are no contents to wait for.
        if (oldLayout != VK_IMAGE_LAYOUT_UNDEFINED)
            barrier.srcAccessMask |= VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        barrier.dstAccessMask =
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        barrier.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        break;
    default:
        barrier.dstAccessMask = 0;
        break;
    }
    // The source fallback is 0 so that read stages can be added before testing for empty. Leaving
    // SHADER_READ_ONLY for TRANSFER_DST has no source access but still waits for the vertex and
    // fragment stages; leaving UNDEFINED for it has neither and gets TOP_OF_PIPE.
    VkPipelineStageFlags srcStages = StagesOf(barrier.srcAccessMask, 0) | ReadStagesOf(oldLayout);
    if (srcStages == 0)
        srcStages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    vkCmdPipelineBarrier(cmd, srcStages, StagesOf(barrier.dstAccessMask, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT), 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
}
