#pragma once

// A GE clear drawn straight into the output image: only the part of the window that shows the
// 480 x 272 picture is cleared, with vkCmdClearAttachments inside the open render pass.

#include <vulkan/vulkan.h>

#include <cstdint>

struct EmulatedFramebuffer;

// The Vulkan framebuffer manager's members the clear reads; the manager hands over its own.
struct VulkanOutputClearState {
    bool useBufferedRendering = true;  // rendering goes into render targets: the clear does nothing
    int pixelWidth = 0, pixelHeight = 0;  // the output window
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;  // recording, inside a render pass
    EmulatedFramebuffer *currentRenderTarget = nullptr;
};

// colour: red in bits 0-7 ... alpha in 24-31; its top byte is also the stencil value. Colour and
// alpha are cleared together (a clear attachment has no channel mask). skipDrawReasons are
// GeSkipDraw bits.
void ClearOutputArea(const VulkanOutputClearState &state, bool clearColor, bool clearAlpha, bool clearDepth,
                     uint32_t color, float depth, uint32_t skipDrawReasons);
