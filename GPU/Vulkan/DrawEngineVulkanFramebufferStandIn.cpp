// Until the Vulkan framebuffer manager is built: the two calls the draw engine makes, as weak
// symbols that the manager's own definitions replace. Delete this file when the manager lands.

#include "GPU/Vulkan/FramebufferManagerVulkan.h"

__attribute__((weak)) VkCommandBuffer FramebufferManagerVulkan::CurrentCommandBuffer() { return VK_NULL_HANDLE; }

__attribute__((weak)) VulkanOutputClearState FramebufferManagerVulkan::OutputClearState() { return {}; }
