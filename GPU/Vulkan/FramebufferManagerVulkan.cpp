#include "GPU/Vulkan/FramebufferManagerVulkan.h"

#include <algorithm>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/FramebufferPixels.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Log.h"

namespace {

constexpr VkFormat kColourFormat = VK_FORMAT_R8G8B8A8_UNORM;

// A host-visible, coherent, mapped buffer.
struct HostBuffer {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *data = nullptr;

    ~HostBuffer() {
        if (buffer)
            vkDestroyBuffer(device, buffer, nullptr);
        if (memory)
            vkFreeMemory(device, memory, nullptr);
    }
    static void DeleteLater(void *self) { delete static_cast<HostBuffer *>(self); }
};

bool MakeHostBuffer(const VulkanDeviceContext *context, VkDeviceSize size, VkBufferUsageFlags usage,
                    HostBuffer *out) {
    out->device = context->device;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(context->device, &info, nullptr, &out->buffer) != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(context->device, out->buffer, &requirements);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = requirements.size;
    if (!FindMemoryTypeIndex(context, requirements.memoryTypeBits,
                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                             &alloc.memoryTypeIndex))
        return false;
    if (vkAllocateMemory(context->device, &alloc, nullptr, &out->memory) != VK_SUCCESS) {
        out->memory = VK_NULL_HANDLE;
        return false;
    }
    return vkBindBufferMemory(context->device, out->buffer, out->memory, 0) == VK_SUCCESS &&
           vkMapMemory(context->device, out->memory, 0, VK_WHOLE_SIZE, 0, &out->data) == VK_SUCCESS;
}

struct DeviceHandle {
    VkDevice device;
    VkFramebuffer framebuffer;
    VkRenderPass renderPass;

    static void Destroy(void *self) {
        auto *h = static_cast<DeviceHandle *>(self);
        if (h->framebuffer)
            vkDestroyFramebuffer(h->device, h->framebuffer, nullptr);
        if (h->renderPass)
            vkDestroyRenderPass(h->device, h->renderPass, nullptr);
        delete h;
    }
};

// Released once the frames that may use them have finished.
void DestroyLater(VulkanDeviceContext *context, VkFramebuffer framebuffer, VkRenderPass renderPass) {
    if (framebuffer || renderPass)
        context->DeleteLater(DeviceHandle::Destroy, new DeviceHandle{context->device, framebuffer, renderPass});
}

// A guest-pixel rectangle in a record's host pixels, clipped to its images.
struct HostRect {
    int32_t x0, y0, x1, y1;
    bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

HostRect HostRectOf(const EmulatedFramebuffer &fb, const VulkanTargetImages &images, int x, int y, int width,
                    int height) {
    const float sx = fb.bufferWidth ? float(fb.renderWidth) / fb.bufferWidth : 1.0f;
    const float sy = fb.bufferHeight ? float(fb.renderHeight) / fb.bufferHeight : 1.0f;
    HostRect r{int32_t(x * sx), int32_t(y * sy), int32_t((x + width) * sx), int32_t((y + height) * sy)};
    r.x0 = std::clamp<int32_t>(r.x0, 0, int32_t(images.width));
    r.x1 = std::clamp<int32_t>(r.x1, 0, int32_t(images.width));
    r.y0 = std::clamp<int32_t>(r.y0, 0, int32_t(images.height));
    r.y1 = std::clamp<int32_t>(r.y1, 0, int32_t(images.height));
    return r;
}

void BlitRect(VkCommandBuffer cmd, VkImage src, const HostRect &from, VkImage dst, const HostRect &to) {
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[0] = {from.x0, from.y0, 0};
    blit.srcOffsets[1] = {from.x1, from.y1, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {to.x0, to.y0, 0};
    blit.dstOffsets[1] = {to.x1, to.y1, 1};
    vkCmdBlitImage(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_NEAREST);
}

void CopyRect(VkCommandBuffer cmd, VkImage src, int32_t srcX, int32_t srcY, VkImage dst, int32_t dstX,
              int32_t dstY, uint32_t width, uint32_t height) {
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.srcOffset = {srcX, srcY, 0};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstOffset = {dstX, dstY, 0};
    copy.extent = {width, height, 1};
    vkCmdCopyImage(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &copy);
}

constexpr VkImageLayout kRest = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kSrc = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkImageLayout kDst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;

}  // namespace

VulkanTargetImages::~VulkanTargetImages() {
    DestroyLater(context_, framebuffer, VK_NULL_HANDLE);
    if (depthStencilView)
        context_->DeleteImageView(depthStencilView);
    // The image objects queue their own releases.
}

FramebufferManagerVulkan::FramebufferManagerVulkan(VulkanDeviceContext *context) : context_(context) {
    if (!CreateRenderPasses()) {
        ERROR_LOG(G3D, "Vulkan render passes could not be made: nothing will be drawn");
        for (VkRenderPass *pass : {&loadPass_, &clearDepthPass_, &clearAllPass_, &outputLoadPass_}) {
            DestroyLater(context_, VK_NULL_HANDLE, *pass);
            *pass = VK_NULL_HANDLE;
        }
    }
}

FramebufferManagerVulkan::~FramebufferManagerVulkan() {
    EndPass();
    // The records are deleted by the base right after this.
    for (EmulatedFramebuffer *fb : framebuffers) {
        Notify(fb, RenderTargetChange::Destroyed);
        delete TargetImagesOf(fb);
        fb->backendObject = nullptr;
    }
    DestroyLater(context_, outputFramebuffer_, VK_NULL_HANDLE);
    for (VkRenderPass pass : {loadPass_, clearDepthPass_, clearAllPass_, outputLoadPass_})
        DestroyLater(context_, VK_NULL_HANDLE, pass);
}

VkRenderPass FramebufferManagerVulkan::MakeRenderPass(VkImageLayout colourLayout, bool clearColour,
                                                      bool clearDepth, bool forOutput) {
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = kColourFormat;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = clearColour ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = colourLayout;
    attachments[0].finalLayout = colourLayout;
    const VkAttachmentLoadOp depthLoad = clearDepth ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[1].format = context_->depthFormat;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = depthLoad;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].stencilLoadOp = depthLoad;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colourRef;
    subpass.pDepthStencilAttachment = &depthRef;

    // Before: sampling and copies of the colour, and earlier passes' attachment writes. After:
    // the same, so that sampling, copies and the next pass see what this one drew.
    constexpr VkPipelineStageFlags kAttachmentStages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                                       VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                       VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags kAttachmentAccess =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr VkPipelineStageFlags kOutsideStages =
        kAttachmentStages | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubpassDependency dependencies[2]{};
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    dependencies[0].srcStageMask = kOutsideStages;
    dependencies[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    dependencies[0].dstStageMask = kAttachmentStages;
    dependencies[0].dstAccessMask = kAttachmentAccess;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[1].srcStageMask = kAttachmentStages;
    dependencies[1].srcAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstStageMask = kOutsideStages;
    dependencies[1].dstAccessMask = kAttachmentAccess | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                                    VK_ACCESS_TRANSFER_WRITE_BIT;
    if (forOutput)
        VulkanDeviceContext::OutputPassDependencies(dependencies);

    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(context_->device, &info, nullptr, &pass) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pass;
}

bool FramebufferManagerVulkan::CreateRenderPasses() {
    if (context_ == nullptr || context_->device == VK_NULL_HANDLE || context_->colourFormat != kColourFormat)
        return false;
    loadPass_ = MakeRenderPass(kRest, false, false);
    clearDepthPass_ = MakeRenderPass(kRest, false, true);
    clearAllPass_ = MakeRenderPass(kRest, true, true);
    // The output image's depth is not stored by the context's pass: it starts cleared.
    outputLoadPass_ = MakeRenderPass(kSrc, false, true, true);
    if (!loadPass_ || !clearDepthPass_ || !clearAllPass_ || !outputLoadPass_)
        return false;
    VkImageView views[2] = {context_->colourView, context_->depthView};
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = outputLoadPass_;
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = context_->width;
    info.height = context_->height;
    info.layers = 1;
    if (vkCreateFramebuffer(context_->device, &info, nullptr, &outputFramebuffer_) != VK_SUCCESS) {
        outputFramebuffer_ = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

VulkanTargetImages *FramebufferManagerVulkan::MakeImages(uint32_t width, uint32_t height) {
    if (!Valid() || width == 0 || height == 0)
        return nullptr;
    auto *images = new VulkanTargetImages(context_);
    images->width = width;
    images->height = height;
    bool made = images->colour.Create(width, height, 1, kColourFormat, kRest,
                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) &&
                images->depth.Create(width, height, 1, context_->depthFormat,
                                     VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    if (made) {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = images->depth.Image();
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = context_->depthFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        made = vkCreateImageView(context_->device, &view, nullptr, &images->depthStencilView) == VK_SUCCESS;
        if (!made)
            images->depthStencilView = VK_NULL_HANDLE;
    }
    if (made) {
        VkImageView views[2] = {images->colour.View(), images->depthStencilView};
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = loadPass_;
        info.attachmentCount = 2;
        info.pAttachments = views;
        info.width = width;
        info.height = height;
        info.layers = 1;
        made = vkCreateFramebuffer(context_->device, &info, nullptr, &images->framebuffer) == VK_SUCCESS;
        if (!made)
            images->framebuffer = VK_NULL_HANDLE;
    }
    if (!made) {
        delete images;
        return nullptr;
    }
    return images;
}

void FramebufferManagerVulkan::Notify(EmulatedFramebuffer *target, RenderTargetChange change) {
    if (textureCache_ != nullptr)
        textureCache_->NotifyRenderTarget(target, change);
}

void FramebufferManagerVulkan::EndPass() {
    if (passOpen_ == kNoPass)
        return;
    vkCmdEndRenderPass(context_->CurrentCommandBuffer());
    passOpen_ = kNoPass;
    passTarget_ = nullptr;
}

void FramebufferManagerVulkan::BeginTargetPass(EmulatedFramebuffer *target, bool clearDepth) {
    EndPass();
    VulkanTargetImages *images = TargetImagesOf(target);
    if (images == nullptr)
        return;
    VkRenderPass pass = loadPass_;
    if (images->clearColourPending)
        pass = clearAllPass_;
    else if (clearDepth || images->clearDepthPending)
        pass = clearDepthPass_;
    images->clearColourPending = images->clearDepthPending = false;

    VkClearValue clears[2]{};
    clears[1].depthStencil = {0.0f, 0};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pass;
    begin.framebuffer = images->framebuffer;
    begin.renderArea = {{0, 0}, {images->width, images->height}};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(context_->CurrentCommandBuffer(), &begin, VK_SUBPASS_CONTENTS_INLINE);
    passOpen_ = kTargetPass;
    passTarget_ = target;
    // Through-mode draws are placed by the target's size.
    if (dirtyUniforms_ != nullptr)
        *dirtyUniforms_ |= DirtyProjThroughMatrix;
}

void FramebufferManagerVulkan::BeginOutputPass() {
    EndPass();
    if (!Valid())
        return;
    if (outputClearedInFrame_ != context_->frameNumber) {
        const float black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        context_->BeginRenderPass(black, 0.0f, 0);
        outputClearedInFrame_ = context_->frameNumber;
    } else {
        VkClearValue clears[2]{};
        VkRenderPassBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = outputLoadPass_;
        begin.framebuffer = outputFramebuffer_;
        begin.renderArea = {{0, 0}, {context_->width, context_->height}};
        begin.clearValueCount = 2;
        begin.pClearValues = clears;
        vkCmdBeginRenderPass(context_->CurrentCommandBuffer(), &begin, VK_SUBPASS_CONTENTS_INLINE);
    }
    passOpen_ = kOutputPass;
    if (dirtyUniforms_ != nullptr)
        *dirtyUniforms_ |= DirtyProjThroughMatrix;
}

void FramebufferManagerVulkan::BeginPassFor(EmulatedFramebuffer *target, bool clearDepth) {
    if (!bufferedRendering)
        BeginOutputPass();
    else if (target != nullptr)
        BeginTargetPass(target, clearDepth);  // no pass when it has no images: its draws are lost
    else
        EndPass();
}

VkCommandBuffer FramebufferManagerVulkan::CurrentCommandBuffer() {
    if (passOpen_ == kNoPass)
        RebindRenderTarget();
    return passOpen_ == kNoPass ? VK_NULL_HANDLE : context_->CurrentCommandBuffer();
}

void FramebufferManagerVulkan::RebindRenderTarget() {
    const bool open = bufferedRendering ? passOpen_ == kTargetPass && passTarget_ == currentRenderTarget
                                        : passOpen_ == kOutputPass;
    if (!open)
        BeginPassFor(currentRenderTarget, false);
}

void FramebufferManagerVulkan::EndFrame() { EndPass(); }

VulkanOutputClearState FramebufferManagerVulkan::OutputClearState() const {
    VulkanOutputClearState state;
    state.useBufferedRendering = bufferedRendering;
    state.pixelWidth = int(context_->width);
    state.pixelHeight = int(context_->height);
    state.commandBuffer = passOpen_ == kNoPass ? VK_NULL_HANDLE : context_->CurrentCommandBuffer();
    state.currentRenderTarget = currentRenderTarget;
    return state;
}

void FramebufferManagerVulkan::ClearOutputArea(bool clearColor, bool clearAlpha, bool clearDepth, uint32_t color,
                                               float depth, uint32_t skipDrawReasons) {
    if (bufferedRendering || CurrentCommandBuffer() == VK_NULL_HANDLE)
        return;
    ::ClearOutputArea(OutputClearState(), clearColor, clearAlpha, clearDepth, color, depth, skipDrawReasons);
}

void FramebufferManagerVulkan::MatchColorDepth(EmulatedFramebuffer *target) {
    VulkanTargetImages *images = TargetImagesOf(target);
    const FboColorDepth wanted = FboColorDepthForFormat(target->format);
    if (images == nullptr || images->colourDepth == wanted)
        return;
    // Every format is stored as RGBA8: the images stay, textures showing it in the old format do not.
    images->colourDepth = wanted;
    Notify(target, RenderTargetChange::Changed);
}

void FramebufferManagerVulkan::OnTargetCreated(EmulatedFramebuffer *target) {
    target->depthWritten = 0;
    VulkanTargetImages *images = MakeImages(target->renderWidth, target->renderHeight);
    if (images != nullptr)
        images->colourDepth = FboColorDepthForFormat(target->format);
    else
        ERROR_LOG(G3D, "No render target for %08x (%d x %d): its draws are lost", target->fbAddress,
                  int(target->renderWidth), int(target->renderHeight));
    target->backendObject = images;
    Notify(target, RenderTargetChange::Created);
    // Begun now so that the images are cleared before anything reads them.
    BeginPassFor(target, false);
}

void FramebufferManagerVulkan::OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target,
                                                bool clearsDepth) {
    (void)previous;
    MatchColorDepth(target);
    BeginPassFor(target, clearsDepth);
}

void FramebufferManagerVulkan::OnTargetReselected(EmulatedFramebuffer *target, bool changed) {
    if (changed)
        MatchColorDepth(target);
    if (!(passOpen_ == kTargetPass && passTarget_ == target))
        BeginPassFor(target, false);
}

void FramebufferManagerVulkan::ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) {
    const TargetSize size = ResizedTargetSize(*target, width, height, force);
    const uint16_t hostWidth = size.hostWidth, hostHeight = size.hostHeight;

    VulkanTargetImages *old = TargetImagesOf(target);
    if (old != nullptr && (old->width != hostWidth || old->height != hostHeight)) {
        const bool wasDrawing = passOpen_ == kTargetPass && passTarget_ == target;
        EndPass();
        VulkanTargetImages *fresh = MakeImages(hostWidth, hostHeight);
        if (fresh == nullptr) {
            ERROR_LOG(G3D, "Render target for %08x kept at %u x %u: none of %d x %d could be made",
                      target->fbAddress, old->width, old->height, int(hostWidth), int(hostHeight));
            if (wasDrawing)
                BeginTargetPass(target, false);
            return;
        }
        // Both have the same scale: the overlap is copied pixel for pixel, the rest cleared.
        VkCommandBuffer cmd = context_->CurrentCommandBuffer();
        RecordLayoutBarrier(cmd, old->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
        RecordLayoutBarrier(cmd, fresh->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
        const VkClearColorValue zero{};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, fresh->colour.Image(), kDst, &zero, 1, &range);
        VkMemoryBarrier clearDone{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &clearDone, 0,
                             nullptr, 0, nullptr);
        CopyRect(cmd, old->colour.Image(), 0, 0, fresh->colour.Image(), 0, 0, std::min(old->width, fresh->width),
                 std::min(old->height, fresh->height));
        RecordLayoutBarrier(cmd, old->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
        RecordLayoutBarrier(cmd, fresh->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kRest);
        fresh->clearColourPending = false;
        fresh->colourDepth = old->colourDepth;
        target->backendObject = fresh;
        delete old;
        if (wasDrawing)
            BeginTargetPass(target, false);  // depth and stencil start cleared
    }
    const bool resized = StoreTargetSize(*target, size);
    // A record being created is not known yet: OnTargetCreated tells the cache of it.
    if (resized && old != nullptr)
        Notify(target, RenderTargetChange::Changed);
}

VulkanImageObject *FramebufferManagerVulkan::TempImage(uint32_t width, uint32_t height) {
    const uint64_t key = TempTargetCache<VulkanImageObject, DestroyTempImage>::Key(uint16_t(width), uint16_t(height),
                                                                                  Fbo8888);
    if (VulkanImageObject *kept = tempImages_.Find(key))
        return kept;
    auto *image = new VulkanImageObject(context_);
    if (!image->Create(width, height, 1, kColourFormat, kRest,
                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        delete image;
        ERROR_LOG(G3D, "No temporary image of %u x %u", width, height);
        return nullptr;
    }
    tempImages_.Insert(key, image);
    return image;
}

void FramebufferManagerVulkan::ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width,
                                              int height) {
    (void)sync;
    VulkanTargetImages *images = TargetImagesOf(target);
    if (images == nullptr)
        return;
    FramebufferRegion region;
    if (!ClipFramebufferRegion(*target, x, y, width, height, region))
        return;
    HostBuffer buffer;
    if (!MakeHostBuffer(context_, VkDeviceSize(region.width) * region.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        &buffer)) {
        ERROR_LOG(G3D, "Read-back of %08x failed: no host buffer of %d x %d", target->fbAddress, region.width,
                  region.height);
        return;
    }
    EndPass();
    VkCommandBuffer cmd = context_->CurrentCommandBuffer();

    // A scaled target is first brought down to guest pixels.
    VkImage source = images->colour.Image();
    int32_t sourceX = region.x, sourceY = region.y;
    VulkanImageObject *scaled = nullptr;
    if (target->renderWidth != target->bufferWidth || target->renderHeight != target->bufferHeight) {
        scaled = TempImage(uint32_t(region.width), uint32_t(region.height));
        if (scaled == nullptr)
            return;
        RecordLayoutBarrier(cmd, source, VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
        RecordLayoutBarrier(cmd, scaled->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
        BlitRect(cmd, source, HostRectOf(*target, *images, region.x, region.y, region.width, region.height),
                 scaled->Image(), HostRect{0, 0, region.width, region.height});
        RecordLayoutBarrier(cmd, source, VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
        RecordLayoutBarrier(cmd, scaled->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kSrc);
        source = scaled->Image();
        sourceX = sourceY = 0;
    } else {
        RecordLayoutBarrier(cmd, source, VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
    }
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {sourceX, sourceY, 0};
    copy.imageExtent = {uint32_t(region.width), uint32_t(region.height), 1};
    vkCmdCopyImageToBuffer(cmd, source, kSrc, buffer.buffer, 1, &copy);
    RecordLayoutBarrier(cmd, source, VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
    VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr,
                         0, nullptr);

    const bool submitted = context_->SubmitFrame();
    context_->WaitIdle();
    if (!submitted) {
        ERROR_LOG(G3D, "Read-back of %08x failed: the frame was not submitted", target->fbAddress);
        return;
    }
    const auto *host = static_cast<const uint32_t *>(buffer.data);
    for (int row = 0; row < region.height; ++row)
        HostToGuestPixels(GuestMemoryBase + region.address + size_t(row) * region.rowBytes,
                          host + size_t(row) * region.width, region.width, target->format, HostPixelOrder::Rgba);
}

void FramebufferManagerVulkan::DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels,
                                                  uint32_t format, int stride, int width, int height) {
    VulkanTargetImages *images = TargetImagesOf(target);
    if (images == nullptr || pixels == nullptr)
        return;
    // Copies must stay inside the image: clip in guest pixels, keeping the scale.
    if (!ClipPixelsToBuffer(*target, format, stride, pixels, x, y, width, height))
        return;
    const HostRect to = HostRectOf(*target, *images, x, y, width, height);
    if (to.Empty())
        return;

    auto *staging = new HostBuffer;
    if (!MakeHostBuffer(context_, VkDeviceSize(width) * height * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging)) {
        delete staging;
        ERROR_LOG(G3D, "Pixels of %d x %d not drawn into %08x: no staging buffer", width, height, target->fbAddress);
        return;
    }
    auto *host = static_cast<uint32_t *>(staging->data);
    const size_t bpp = BytesPerPixel(format);
    for (int row = 0; row < height; ++row)
        GuestToHostPixels(host + size_t(row) * width, pixels + size_t(row) * stride * bpp, width, format,
                          HostPixelOrder::Rgba);

    EndPass();
    VkCommandBuffer cmd = context_->CurrentCommandBuffer();
    const bool unscaled = to.x1 - to.x0 == width && to.y1 - to.y0 == height;
    VkImage landing = images->colour.Image();
    int32_t landX = to.x0, landY = to.y0;
    VulkanImageObject *temp = nullptr;
    if (!unscaled) {
        temp = TempImage(uint32_t(width), uint32_t(height));
        if (temp == nullptr) {
            delete staging;
            return;
        }
        landing = temp->Image();
        landX = landY = 0;
    }
    RecordLayoutBarrier(cmd, landing, VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {landX, landY, 0};
    copy.imageExtent = {uint32_t(width), uint32_t(height), 1};
    vkCmdCopyBufferToImage(cmd, staging->buffer, landing, kDst, 1, &copy);
    if (temp != nullptr) {
        RecordLayoutBarrier(cmd, landing, VK_IMAGE_ASPECT_COLOR_BIT, kDst, kSrc);
        RecordLayoutBarrier(cmd, images->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
        BlitRect(cmd, landing, HostRect{0, 0, width, height}, images->colour.Image(), to);
        RecordLayoutBarrier(cmd, landing, VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
    }
    RecordLayoutBarrier(cmd, images->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kRest);
    context_->DeleteLater(HostBuffer::DeleteLater, staging);
}

void FramebufferManagerVulkan::DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride,
                                                  bool applyPostShader) {
    (void)pixels;
    (void)format;
    (void)stride;
    (void)applyPostShader;
    if (!outputWarned_)
        WARN_LOG(G3D, "Guest pixels drawn straight to the output are not shown on Vulkan");
    outputWarned_ = true;
}

void FramebufferManagerVulkan::BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src,
                                           int srcX, int srcY, int width, int height, int bytesPerPixel) {
    (void)bytesPerPixel;
    VulkanTargetImages *to = TargetImagesOf(dst);
    VulkanTargetImages *from = TargetImagesOf(src);
    if (to == nullptr || from == nullptr)
        return;
    const HostRect srcRect = HostRectOf(*src, *from, srcX, srcY, width, height);
    const HostRect dstRect = HostRectOf(*dst, *to, dstX, dstY, width, height);
    if (srcRect.Empty() || dstRect.Empty())
        return;
    EndPass();
    VkCommandBuffer cmd = context_->CurrentCommandBuffer();
    if (to == from) {
        // The rectangles may overlap: through a temporary image.
        VulkanImageObject *temp = TempImage(uint32_t(srcRect.x1 - srcRect.x0), uint32_t(srcRect.y1 - srcRect.y0));
        if (temp == nullptr)
            return;
        const HostRect tempRect{0, 0, srcRect.x1 - srcRect.x0, srcRect.y1 - srcRect.y0};
        RecordLayoutBarrier(cmd, from->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
        RecordLayoutBarrier(cmd, temp->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
        CopyRect(cmd, from->colour.Image(), srcRect.x0, srcRect.y0, temp->Image(), 0, 0, uint32_t(tempRect.x1),
                 uint32_t(tempRect.y1));
        RecordLayoutBarrier(cmd, temp->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kSrc);
        RecordLayoutBarrier(cmd, from->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kDst);
        BlitRect(cmd, temp->Image(), tempRect, to->colour.Image(), dstRect);
        RecordLayoutBarrier(cmd, temp->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
        RecordLayoutBarrier(cmd, to->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kRest);
        return;
    }
    RecordLayoutBarrier(cmd, from->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
    RecordLayoutBarrier(cmd, to->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
    BlitRect(cmd, from->colour.Image(), srcRect, to->colour.Image(), dstRect);
    RecordLayoutBarrier(cmd, from->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
    RecordLayoutBarrier(cmd, to->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kRest);
}

VkImageView FramebufferManagerVulkan::BindFramebufferColor(EmulatedFramebuffer *framebuffer, uint32_t flags) {
    if (framebuffer == nullptr)
        framebuffer = currentRenderTarget;
    VulkanTargetImages *images = TargetImagesOf(framebuffer);
    if (images == nullptr || !bufferedRendering)
        return VK_NULL_HANDLE;
    const bool drawnInto = passOpen_ == kTargetPass && passTarget_ == framebuffer;
    const bool ownTarget = (flags & BindFramebufferColorFlags::MayCopy) && framebuffer == currentRenderTarget;
    if (!drawnInto && !ownTarget)
        return images->colour.View();

    // A pass cannot sample what it draws into: the draw reads a copy.
    VulkanImageObject *copy = TempImage(images->width, images->height);
    if (copy == nullptr)
        return VK_NULL_HANDLE;
    EndPass();
    VkCommandBuffer cmd = context_->CurrentCommandBuffer();
    RecordLayoutBarrier(cmd, images->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kSrc);
    RecordLayoutBarrier(cmd, copy->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kRest, kDst);
    CopyRect(cmd, images->colour.Image(), 0, 0, copy->Image(), 0, 0, images->width, images->height);
    RecordLayoutBarrier(cmd, images->colour.Image(), VK_IMAGE_ASPECT_COLOR_BIT, kSrc, kRest);
    RecordLayoutBarrier(cmd, copy->Image(), VK_IMAGE_ASPECT_COLOR_BIT, kDst, kRest);
    if (drawnInto)
        BeginTargetPass(framebuffer, false);
    return copy->View();
}

VkImageView FramebufferManagerVulkan::RenderTargetColourView(EmulatedFramebuffer *target) {
    return BindFramebufferColor(target, BindFramebufferColorFlags::MayCopy);
}

void FramebufferManagerVulkan::ReleaseRenderTargetImages(EmulatedFramebuffer *target) {
    if (passTarget_ == target)
        EndPass();
    delete TargetImagesOf(target);
    target->backendObject = nullptr;
}
