/*
 * Opens the current frame's setup command buffer at most once while its flag stands, and picks a
 * memory type from the properties stored in the context; image creation and slab allocation rely
 * on both.
 */
#include "GPU/Vulkan/VulkanContextSeam.h"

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

bool FindMemoryTypeIndex(const VulkanDeviceContext *context, uint32_t typeBits, VkMemoryPropertyFlags required,
                         uint32_t *index) {
    const VkPhysicalDeviceMemoryProperties &props = context->memoryProperties;
    // typeBits shifts along with i, so bit 0 stands for type i: with typeBits 0b110, type 0 is
    // passed over and type 1 is the first whose flags are tested.
    for (uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++, typeBits >>= 1) {
        if ((typeBits & 1) && (props.memoryTypes[i].propertyFlags & required) == required) {
            *index = i;
            return true;
        }
    }
    return false;
}
