#pragma once

// Small services of the device context that the shader, pipeline, memory and texture code use.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "platform/vulkan/VulkanDeviceContext.h"

// True exactly when vkCreateShaderModule succeeds.
bool CreateShaderModuleFromSpirv(VulkanDeviceContext *context, const std::vector<uint32_t> &spirv,
                                 VkShaderModule *module);

// The open frame's setup command buffer, begun on the first call in a frame.
VkCommandBuffer BeginSetupCommandBuffer(VulkanDeviceContext *context);

// The first of the device's memory types that is in typeBits and has every required flag;
// false when none does.
bool FindMemoryTypeIndex(const VulkanDeviceContext *context, uint32_t typeBits,
                         VkMemoryPropertyFlags required, uint32_t *index);

// One image barrier over the first `levels` mips of layer 0, with the access masks the layouts
// need and the pipeline stages those access masks belong to.
void RecordLayoutBarrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                         VkImageLayout oldLayout, VkImageLayout newLayout, uint32_t levels = 1);
