#pragma once

// The device-context services the memory and image objects use, under the platform context's
// names. The platform's Vulkan context replaces this file; until then it holds the least those
// objects need.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

struct VulkanDeletionCallback {
    void (*function)(void *argument);
    void *argument;
};

struct VulkanDeletionQueue {
    std::vector<VkImage> images;
    std::vector<VkImageView> imageViews;
    std::vector<VkDeviceMemory> deviceMemory;
    std::vector<VulkanDeletionCallback> callbacks;
};

struct VulkanFrame {
    VkCommandBuffer setupCommandBuffer = VK_NULL_HANDLE;
    bool setupBegun = false;
    VulkanDeletionQueue deletions;
};

class VulkanDeviceContext {
public:
    // Deferred destruction into the open frame's queue.
    void DeleteImage(VkImage image) { frames[currentFrame].deletions.images.push_back(image); }
    void DeleteImageView(VkImageView view) { frames[currentFrame].deletions.imageViews.push_back(view); }
    void FreeDeviceMemory(VkDeviceMemory memory) { frames[currentFrame].deletions.deviceMemory.push_back(memory); }
    void DeleteLater(void (*function)(void *), void *argument) {
        frames[currentFrame].deletions.callbacks.push_back({function, argument});
    }

    VkPhysicalDeviceMemoryProperties memoryProperties{};
    VkDevice device = VK_NULL_HANDLE;
    std::vector<VulkanFrame> frames;
    uint32_t currentFrame = 0;
};

VkCommandBuffer BeginSetupCommandBuffer(VulkanDeviceContext *context);
// The first of the device's memory types that is in typeBits and has every required flag.
bool FindMemoryTypeIndex(const VulkanDeviceContext *context, uint32_t typeBits, VkMemoryPropertyFlags required,
                         uint32_t *index);
