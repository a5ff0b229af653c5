/*
 * Clears the picture's part of the output window by filling up to two clear attachments, clipping
 * the rectangle from FitOutputRectangle to the window, and recording one command for both. The
 * current render target is then marked as written, but only when something was really cleared.
 */
#include "GPU/Vulkan/ClearOutputVulkan.h"

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"

#include <algorithm>

void ClearOutputArea(const VulkanOutputClearState &state, bool clearColor, bool clearAlpha, bool clearDepth,
                     uint32_t color, float depth, uint32_t skipDrawReasons) {
    if (state.useBufferedRendering)
        return;
    float x, y, w, h;
    FitOutputRectangle(x, y, w, h, 480.0f, 272.0f, (float)state.pixelWidth, (float)state.pixelHeight, 1);

    const bool colorOrAlpha = clearColor || clearAlpha;
    VkClearAttachment attachments[2]{};
    uint32_t count = 0;
    if (colorOrAlpha) {
        VkClearAttachment &a = attachments[count++];
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        a.colorAttachment = 0;
        // Red is the lowest byte: 0x80FF0000 gives red 0, green 0, blue 1.0 and alpha 128/255,
        // about 0.502.
        for (int i = 0; i < 4; i++)
            a.clearValue.color.float32[i] = (float)((color >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
    }
    if (clearDepth) {
        VkClearAttachment &a = attachments[count++];
        a.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        a.clearValue.depthStencil.depth = depth;
        a.clearValue.depthStencil.stencil = color >> 24;
    }
    // Zoom settings can place the picture partly off the window; a clear rectangle must lie
    // inside the render area.
    const int left = std::max((int)x, 0), top = std::max((int)y, 0);
    // The far edges come from the unclipped x and y. With x = -20, w = 1000 and a window 960 wide,
    // left is 0 and right is min(980, 960) = 960.
    const int right = std::min((int)x + (int)w, state.pixelWidth);
    const int bottom = std::min((int)y + (int)h, state.pixelHeight);
    if (count == 0 || right <= left || bottom <= top)
        return;

    VkClearRect rect{};
    rect.rect.offset = {left, top};
    rect.rect.extent = {(uint32_t)(right - left), (uint32_t)(bottom - top)};
    rect.baseArrayLayer = 0;
    rect.layerCount = 1;
    vkCmdClearAttachments(state.commandBuffer, count, attachments, 1, &rect);

    // Without a current target the window is still cleared and just this bookkeeping is skipped.
    EmulatedFramebuffer *target = state.currentRenderTarget;
    if (!target)
        return;
    if (colorOrAlpha)
        FramebufferCommon::MarkColorUpdated(target, skipDrawReasons);
    if (clearDepth)
        target->depthWritten = 1;
}
