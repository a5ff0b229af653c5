#pragma once

// The Vulkan backend's framebuffer manager: every guest frame buffer is drawn into a
// VulkanTargetImages (held in EmulatedFramebuffer::backendObject), and the manager owns the
// render pass of the frame's draw command buffer: a target switch ends the open pass and begins
// one on the new target. All targets use one set of attachment formats and dependencies, so a
// pipeline made against CurrentRenderPass() serves every target; the context's output image
// (drawn without buffered rendering) has pipelines of its own.
//
// Layouts: between passes a target's colour image rests in SHADER_READ_ONLY_OPTIMAL (so any
// target but the one being drawn can be sampled from inside a pass) and its depth-stencil image
// in DEPTH_STENCIL_ATTACHMENT_OPTIMAL. Copies move the colour image to a transfer layout and back
// outside any pass.
//
// Draw command buffers change when a read-back submits the frame early: callers fetch
// CurrentCommandBuffer() for every batch instead of keeping it.

#include <vulkan/vulkan.h>

#include <cstdint>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/TempTargetCache.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Vulkan/ClearOutputVulkan.h"
#include "GPU/Vulkan/TextureCacheVulkan.h"
#include "GPU/Vulkan/VulkanImage.h"

// The host side of one guest frame buffer. Deleting it releases its images and framebuffer
// through the context's deletion queue, so a frame still in flight keeps them alive.
struct VulkanTargetImages {
    explicit VulkanTargetImages(VulkanDeviceContext *context) : colour(context), depth(context), context_(context) {}
    ~VulkanTargetImages();
    VulkanTargetImages(const VulkanTargetImages &) = delete;
    VulkanTargetImages &operator=(const VulkanTargetImages &) = delete;

    VulkanImageObject colour;  // RGBA8 whatever the guest format
    VulkanImageObject depth;   // the context's depth-stencil format
    // The attachment names depth and stencil; the image object's own view has depth only.
    VkImageView depthStencilView = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;  // host pixels
    FboColorDepth colourDepth = Fbo8888;  // the guest format it currently stands for
    // Applied by the next pass begun on it.
    bool clearColourPending = true;
    bool clearDepthPending = true;

private:
    VulkanDeviceContext *context_;
};

class FramebufferManagerVulkan : public FramebufferCommon, public VulkanRenderTargetImages {
public:
    // Makes the render passes; Valid() tells whether that worked (failures are logged).
    explicit FramebufferManagerVulkan(VulkanDeviceContext *context);
    // Ends an open pass and releases every target and temporary image it made.
    ~FramebufferManagerVulkan() override;
    FramebufferManagerVulkan(const FramebufferManagerVulkan &) = delete;
    FramebufferManagerVulkan &operator=(const FramebufferManagerVulkan &) = delete;

    bool Valid() const { return loadPass_ != VK_NULL_HANDLE; }
    void SetTextureCache(TextureCacheBase *textureCache) { textureCache_ = textureCache; }
    // The shader manager's pending bits: a pass on another target changes the through-mode
    // projection.
    void SetDirtyUniforms(UniformDirtyBits *bits) { dirtyUniforms_ = bits; }

    static VulkanTargetImages *TargetImagesOf(const EmulatedFramebuffer *fb) {
        return fb ? static_cast<VulkanTargetImages *>(fb->backendObject) : nullptr;
    }

    // The open frame's draw command buffer inside a render pass: the pass on the current target,
    // begun again (contents loaded) when none is open; without buffered rendering, the context's
    // output image (cleared by the first pass of a frame). VK_NULL_HANDLE when no pass can be
    // open (buffered rendering without a target, or a target without images): nothing is drawn.
    VkCommandBuffer CurrentCommandBuffer();
    // The render pass pipelines are made against: one for every target, and the context's own for
    // the output image (its dependencies differ, so its pipelines do too).
    VkRenderPass CurrentRenderPass() const {
        return passOpen_ == kOutputPass ? context_->renderPass : loadPass_;
    }
    bool InRenderPass() const { return passOpen_ != kNoPass; }
    // The target the open pass draws into; null for the output image or no pass.
    EmulatedFramebuffer *PassTarget() const { return passTarget_; }

    // What the output clear reads; the command buffer is the open pass's (null without one).
    VulkanOutputClearState OutputClearState() const;
    // The output clear on the output image's pass (begun when none is open); nothing with
    // buffered rendering.
    void ClearOutputArea(bool clearColor, bool clearAlpha, bool clearDepth, uint32_t color, float depth,
                         uint32_t skipDrawReasons);

    // Ends the open pass; call before the context submits the frame. The next batch begins a pass
    // again through CurrentCommandBuffer().
    void EndFrame();
    // Releases temporary images not used in the last few flips.
    void DecimateTempImages() { tempImages_.Decimate(); }

    // The colour view of framebuffer (the current render target when null) for the coming draw,
    // in SHADER_READ_ONLY_OPTIMAL. The target the open pass draws into is copied into a temporary
    // image first (the pass is ended and begun again, contents kept), as is any target when
    // BindFramebufferColorFlags::MayCopy is set and it is the draw's own. VK_NULL_HANDLE when it has
    // no images.
    VkImageView BindFramebufferColor(EmulatedFramebuffer *framebuffer, uint32_t flags);
    // For the texture cache: the colour as BindFramebufferColor gives it with MayCopy.
    VkImageView RenderTargetColourView(EmulatedFramebuffer *target) override;
    // Without render-to-texture: the target's images go (its pass ends first).
    void ReleaseRenderTargetImages(EmulatedFramebuffer *target) override;

    // Guest pixels are read from and written to guest memory at the buffer's video address and
    // stride, in its GE pixel format. Row 0 of a guest buffer is row 0 of its images.

    // Reads a rectangle of guest pixels back, scaled down to guest pixels first; refused (logged)
    // unless its memory is all guest memory. Submits the frame and waits, so sync changes nothing.
    void ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width, int height) override;
    // Guest-format pixels, stride pixels apart, copied in at (x, y) of a target in guest pixels.
    void DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels, uint32_t format,
                            int stride, int width, int height) override;
    using FramebufferCommon::UploadMemoryRange;
    // Begins the pass on the current target again (the output image without one).
    void RebindRenderTarget() override;

protected:
    // The output image takes no copies: logged once, nothing drawn.
    void DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride, bool applyPostShader) override;
    // Every copy ends the open pass itself.
    void PrepareForTransfer() override {}
    // Sets the buffer and render sizes; a target with images gets new ones holding the old
    // colour (depth and stencil are cleared). Without force the buffer only grows.
    void ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) override;
    // Cleared images at the render size with the pass begun on them; none (logged) on failure.
    void OnTargetCreated(EmulatedFramebuffer *target) override;
    void OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target, bool clearsDepth) override;
    void OnTargetReselected(EmulatedFramebuffer *target, bool changed) override;
    // Colour in guest pixels, scaled to each record's images (vkCmdBlitImage, nearest).
    void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX, int srcY,
                     int width, int height, int bytesPerPixel) override;

private:
    enum PassKind { kNoPass, kTargetPass, kOutputPass };

    bool CreateRenderPasses();
    // One of the passes: colour from colourLayout (and back there at the end), loaded or cleared;
    // depth and stencil loaded or cleared. forOutput: the dependencies of the context's own pass,
    // which pipelines of the output image are made against.
    VkRenderPass MakeRenderPass(VkImageLayout colourLayout, bool clearColour, bool clearDepth, bool forOutput = false);
    // The pass for what the next draws go to: the target's, the output's, or none.
    void BeginPassFor(EmulatedFramebuffer *target, bool clearDepth);
    // Images, framebuffer and initial layouts for width x height host pixels; null on failure.
    VulkanTargetImages *MakeImages(uint32_t width, uint32_t height);
    // Ends any open pass and begins one on target; clearDepth clears depth and stencil.
    void BeginTargetPass(EmulatedFramebuffer *target, bool clearDepth);
    void BeginOutputPass();
    void EndPass();
    void MatchColorDepth(EmulatedFramebuffer *target);
    void Notify(EmulatedFramebuffer *target, RenderTargetChange change);
    // A colour image of that size for copies, in SHADER_READ_ONLY_OPTIMAL between uses.
    VulkanImageObject *TempImage(uint32_t width, uint32_t height);

    VulkanDeviceContext *context_;
    TextureCacheBase *textureCache_ = nullptr;
    UniformDirtyBits *dirtyUniforms_ = nullptr;
    // Compatible passes differing in load operations: all loaded; depth and stencil cleared;
    // everything cleared.
    VkRenderPass loadPass_ = VK_NULL_HANDLE;
    VkRenderPass clearDepthPass_ = VK_NULL_HANDLE;
    VkRenderPass clearAllPass_ = VK_NULL_HANDLE;
    // The context's output image after its first (clearing) pass of a frame: colour loaded.
    VkRenderPass outputLoadPass_ = VK_NULL_HANDLE;
    VkFramebuffer outputFramebuffer_ = VK_NULL_HANDLE;

    PassKind passOpen_ = kNoPass;
    EmulatedFramebuffer *passTarget_ = nullptr;
    uint64_t outputClearedInFrame_ = UINT64_MAX;  // frame number of the output's clearing pass

    static void DestroyTempImage(VulkanImageObject *image) { delete image; }
    TempTargetCache<VulkanImageObject, DestroyTempImage> tempImages_;
    bool outputWarned_ = false;

};
