// Until the Vulkan texture cache is built: the two calls the draw engine makes, as weak symbols
// that the cache's own definitions replace. Delete this file when the cache lands.

#include "GPU/Vulkan/TextureCacheVulkan.h"

__attribute__((weak)) void TextureCacheVulkan::SelectTexture(VulkanStreamBuffer *) {}

__attribute__((weak)) void TextureCacheVulkan::BindSelectedTexture(VkImageView *view, VkSampler *sampler) {
    *view = VK_NULL_HANDLE;
    *sampler = VK_NULL_HANDLE;
}
