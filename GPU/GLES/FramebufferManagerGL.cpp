/*
 * Draws guest frame buffers into OpenGL framebuffer objects and moves pixels between these, guest
 * memory and the window. A record's GL target hangs on backendObject and is null when none could
 * be made, so users of TargetOf must expect null. Uploads pass through one shared texture; scaled
 * readbacks and draws that sample their own target pass through temporary targets. Code that
 * disturbs GL bindings has to put them back in step: the draw target through RebindRenderTarget or
 * BindForDraw, the scissor through glstate, and the texture cache through ForgetBoundTexture.
 */
#include "GPU/GLES/FramebufferManagerGL.h"

#include <algorithm>
#include <cstring>

#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferPixels.h"
#include "GPU/Debugger/Stepping.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

using platform::gl;

namespace {

// A null record and a record without a target both give null, so callers need one test for the two
// cases.
FramebufferObjectGL *TargetOf(const EmulatedFramebuffer *fb) {
    return fb ? static_cast<FramebufferObjectGL *>(fb->backendObject) : nullptr;
}

// Host pixels per guest pixel of a record.
float ScaleX(const EmulatedFramebuffer &fb) {
    // A buffer 480 wide rendered at 960 gives 2.0. A width of 0 gives 1.0 instead of a division by
    // zero.
    return fb.bufferWidth ? float(fb.renderWidth) / fb.bufferWidth : 1.0f;
}
float ScaleY(const EmulatedFramebuffer &fb) {
    return fb.bufferHeight ? float(fb.renderHeight) / fb.bufferHeight : 1.0f;
}

}  // namespace

FramebufferManagerGL::~FramebufferManagerGL() {
    // The records are deleted by the base right after this.
    for (EmulatedFramebuffer *fb : framebuffers) {
        if (textureCache_ != nullptr)
            textureCache_->NotifyRenderTarget(fb, RenderTargetChange::Destroyed);
        // Just the targets in ownTargets_ are destroyed below, so just their pointers are cleared.
        // The base then meets no pointer to a dead object when it deletes the records.
        if (ownTargets_.count(TargetOf(fb)))
            fb->backendObject = nullptr;
    }
    for (FramebufferObjectGL *fbo : ownTargets_)
        FboDestroy(fbo);
    if (uploadFbo_ != 0)
        gl.DeleteFramebuffers(1, &uploadFbo_);
    if (uploadTexture_ != 0)
        gl.DeleteTextures(1, &uploadTexture_);
}

void FramebufferManagerGL::ForgetBoundTexture() {
    if (textureCache_ != nullptr)
        textureCache_->lastBoundTexture = GLuint(-1);  // the name of no texture
    // Or-ed in, so that a change already pending for the next draw is kept.
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
}

FramebufferObjectGL *FramebufferManagerGL::MakeTarget(int width, int height, FboColorDepth colorDepth) {
    FramebufferObjectGL *fbo = FboCreate(width, height, 1, true, colorDepth);
    // Comes before the null check, so that a creation that touched the texture binding and then
    // failed is covered too.
    ForgetBoundTexture();
    if (fbo == nullptr)
        return nullptr;
    ClearBuffer(true);
    // Being in this set is what makes the destructor free the target. DestroyTarget takes it out
    // again, or it would be destroyed twice.
    ownTargets_.insert(fbo);
    return fbo;
}

void FramebufferManagerGL::DestroyTarget(FramebufferObjectGL *fbo) {
    ownTargets_.erase(fbo);
    FboDestroy(fbo);
}

void FramebufferManagerGL::BindForDraw(EmulatedFramebuffer *target) {
    if (FramebufferObjectGL *fbo = TargetOf(target)) {
        FboBindAsRenderTarget(fbo);
    } else {
        // Without a target of its own a draw must not land in another buffer's.
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        // GL_FRAMEBUFFER changes the draw and the read binding at once, so both records of them
        // are updated.
        currentDrawFramebuffer = 0;
        currentReadFramebuffer = 0;
    }
}

// Makes the new target first and gives up the old one only after the copy, so a failure leaves the
// record as it was. The record must already have a target, which both callers check. GL's bindings
// are left changed: ResizeTarget rebinds afterwards, and the callers of MatchColorDepth go on to
// BindForDraw.
bool FramebufferManagerGL::ReplaceTarget(EmulatedFramebuffer *target, int width, int height,
                                         FboColorDepth colorDepth) {
    FramebufferObjectGL *old = TargetOf(target);
    FramebufferObjectGL *fresh = MakeTarget(width, height, colorDepth);
    if (fresh == nullptr)
        return false;
    // Both targets have the same scale, so the overlap is copied pixel for pixel.
    const int w = std::min(old->width, width), h = std::min(old->height, height);
    // Growing from 960 x 544 to 1024 x 544 copies 960 x 544 pixels, and the 64 new columns keep
    // the zeros of the first clear. Shrinking drops what lies outside the new size.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, old->handle);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fresh->handle);
    const bool scissor = glstate.scissorTest.get();
    glstate.scissorTest.disable();
    // GL accepts depth and stencil bits in a blit only with GL_NEAREST.
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT,
                       GL_NEAREST);
    glstate.scissorTest.set(scissor);
    // The record is switched before the old target goes, so it does not point at a destroyed
    // object in between.
    target->backendObject = fresh;
    DestroyTarget(old);
    return true;
}

void FramebufferManagerGL::MatchColorDepth(EmulatedFramebuffer *target) {
    FramebufferObjectGL *fbo = TargetOf(target);
    const FboColorDepth wanted = FboColorDepthForFormat(target->format);
    // This early return keeps a switch to a buffer of unchanged format free of reallocation and
    // copying.
    if (fbo == nullptr || fbo->colorDepth == wanted)
        return;
    if (!ReplaceTarget(target, fbo->width, fbo->height, wanted)) {
        ERROR_LOG(G3D, "Render target for %08x kept in its old format: no new one of format %d", target->fbAddress,
                  int(target->format));
        return;
    }
    // Reached only after a replacement: the record's colour now lives in a different GL object,
    // which the cache has to learn.
    if (textureCache_ != nullptr)
        textureCache_->NotifyRenderTarget(target, RenderTargetChange::Changed);
}

// Holds the new sizes in a local, replaces the GL target if its host size differs, and stores the
// sizes last. When no new target can be made it returns before StoreTargetSize, so the record
// still describes the old target and ScaleX and ScaleY stay right for it.
void FramebufferManagerGL::ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) {
    const TargetSize size = ResizedTargetSize(*target, width, height, force);
    const uint16_t hostWidth = size.hostWidth, hostHeight = size.hostHeight;

    FramebufferObjectGL *fbo = TargetOf(target);
    // A record without a target skips this and only gets its sizes. OnTargetCreated later makes
    // the target from them.
    if (fbo != nullptr && (fbo->width != hostWidth || fbo->height != hostHeight)) {
        const bool replaced = ReplaceTarget(target, hostWidth, hostHeight, FboColorDepthForFormat(target->format));
        // Runs whether or not the replacement worked, because the attempt itself can change the
        // bound framebuffer.
        RebindRenderTarget();
        if (!replaced) {
            ERROR_LOG(G3D, "Render target for %08x kept at %d x %d: none of %d x %d could be made",
                      target->fbAddress, fbo->width, fbo->height, int(hostWidth), int(hostHeight));
            return;
        }
    }
    const bool resized = StoreTargetSize(*target, size);
    // A record being created is not known yet: OnTargetCreated tells the cache of it.
    if (resized && textureCache_ != nullptr)
        textureCache_->NotifyRenderTarget(target, RenderTargetChange::Changed);
}

// Needs the render size and the format to be set already. On failure the record lives on with a
// null target: BindForDraw selects the default framebuffer for it, and uploads, readbacks and
// blits return early.
void FramebufferManagerGL::OnTargetCreated(EmulatedFramebuffer *target) {
    target->depthWritten = 0;
    FramebufferObjectGL *fbo =
        MakeTarget(target->renderWidth, target->renderHeight, FboColorDepthForFormat(target->format));
    target->backendObject = fbo;
    if (fbo == nullptr) {
        ERROR_LOG(G3D, "No render target for %08x (%d x %d): its draws are lost", target->fbAddress,
                  int(target->renderWidth), int(target->renderHeight));
    }
    if (textureCache_ != nullptr)
        textureCache_->NotifyRenderTarget(target, RenderTargetChange::Created);
    BindForDraw(target);
}

void FramebufferManagerGL::OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target,
                                            bool clearsDepth) {
    (void)previous;
    // Comes before the bind, because matching the format may destroy the target that a bind would
    // have selected.
    MatchColorDepth(target);
    BindForDraw(target);
    // Without the null test the clear would hit the default framebuffer, which BindForDraw selects
    // in that case. Colour is not among the bits, so the picture survives while depth and stencil
    // go to 0.
    if (clearsDepth && TargetOf(target) != nullptr)
        ClearTarget(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, true);
}

void FramebufferManagerGL::OnTargetReselected(EmulatedFramebuffer *target, bool changed) {
    if (changed)
        MatchColorDepth(target);
    BindForDraw(target);
}

void FramebufferManagerGL::PrepareForTransfer() {
    glstate.scissorTest.disable();
}

// On success uploadFbo_ is left bound for reading with the pixels at (0, 0), so the caller can
// blit at once. The texture may be larger and hold older pixels beyond width x height, so the blit
// must stay inside that size. The input rows are tightly packed.
bool FramebufferManagerGL::StageUpload(const uint32_t *rgba, int width, int height) {
    if (uploadTexture_ == 0) {
        gl.GenTextures(1, &uploadTexture_);
        gl.GenFramebuffers(1, &uploadFbo_);
    }
    ForgetBoundTexture();
    gl.BindTexture(GL_TEXTURE_2D, uploadTexture_);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // 0 means that a row is as long as the upload is wide, whatever another upload had set.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Each dimension grows on its own and does not shrink: 512 x 16 followed by 64 x 272 gives 512
    // x 272, after which both sizes fit without new storage. The first call allocates, because the
    // stored size starts at 0 x 0 and callers pass positive sizes.
    const bool grow = width > uploadWidth_ || height > uploadHeight_;
    if (grow) {
        uploadWidth_ = std::max(width, uploadWidth_);
        uploadHeight_ = std::max(height, uploadHeight_);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, uploadWidth_, uploadHeight_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, uploadFbo_);
    currentReadFramebuffer = uploadFbo_;
    // The attachment stays with uploadFbo_ between calls, so it is made again only after the
    // storage was reallocated.
    if (grow)
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, uploadTexture_, 0);
    const GLenum status = gl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        ERROR_LOG(G3D, "Pixels of %d x %d not drawn: upload framebuffer status %04x", width, height, status);
        // The caller skips its blit but still has to rebind the render target, since uploadFbo_ is
        // already bound for reading.
        return false;
    }
    return true;
}

// Converts the guest pixels to RGBA on the CPU, stages them in the upload texture and lets the
// blit scale them to host size. Only colour is written; depth and stencil stay as they are.
void FramebufferManagerGL::DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels,
                                              uint32_t format, int stride, int width, int height) {
    FramebufferObjectGL *fbo = TargetOf(target);
    if (fbo == nullptr || pixels == nullptr || width <= 0 || height <= 0)
        return;
    // stride counts pixels, so row offsets are multiplied by bpp: with 2 bytes per pixel and a
    // stride of 512, row 3 starts at byte 3072.
    const size_t bpp = BytesPerPixel(format);
    rgbaScratch_.resize(size_t(width) * height);
    for (int row = 0; row < height; ++row)
        GuestToHostPixels(rgbaScratch_.data() + size_t(row) * width, pixels + size_t(row) * stride * bpp, width,
                          format, HostPixelOrder::Rgba);
    if (StageUpload(rgbaScratch_.data(), width, height)) {
        const float sx = ScaleX(*target), sy = ScaleY(*target);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo->handle);
        currentDrawFramebuffer = fbo->handle;
        const bool scissor = glstate.scissorTest.get();
        glstate.scissorTest.disable();
        // Both corners are scaled and then truncated, so neighbouring rectangles share an edge: at
        // scale 1.5 the guest span from 1 to 3 becomes the host span from 1 to 4, and a rectangle
        // starting at 3 begins at host column 4.
        gl.BlitFramebuffer(0, 0, width, height, GLint(x * sx), GLint(y * sy), GLint((x + width) * sx),
                           GLint((y + height) * sy), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glstate.scissorTest.set(scissor);
    }
    RebindRenderTarget();
}

void FramebufferManagerGL::ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width,
                                          int height) {
    (void)sync;
    FramebufferObjectGL *fbo = TargetOf(target);
    if (fbo == nullptr)
        return;
    FramebufferRegion region;
    if (!ClipFramebufferRegion(*target, x, y, width, height, region))
        return;
    // From here on the clipped region replaces the request, so that pixels and guest address
    // belong together.
    x = region.x;
    y = region.y;
    width = region.width;
    height = region.height;
    const uint32_t rowBytes = region.rowBytes;
    const uint32_t address = region.address;

    // A scaled target is first brought down to guest pixels.
    FramebufferObjectGL *source = fbo;
    if (target->renderWidth != target->bufferWidth || target->renderHeight != target->bufferHeight) {
        // The 8888 target leaves the reduction to the guest format to HostToGuestPixels, which
        // does it once at the end.
        source = GetTempFbo(target->bufferWidth, target->bufferHeight, Fbo8888);
        if (source == nullptr) {
            RebindRenderTarget();
            return;
        }
        const float sx = ScaleX(*target), sy = ScaleY(*target);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo->handle);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, source->handle);
        currentDrawFramebuffer = source->handle;
        const bool scissor = glstate.scissorTest.get();
        glstate.scissorTest.disable();
        // The region lands at the same guest coordinates in the temporary target, so the
        // ReadPixels call below can use x and y for either source. GL_LINEAR blends neighbouring
        // host pixels and is allowed because only colour is copied.
        gl.BlitFramebuffer(GLint(x * sx), GLint(y * sy), GLint((x + width) * sx), GLint((y + height) * sy), x, y,
                           x + width, y + height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        glstate.scissorTest.set(scissor);
        RebindRenderTarget();
    }
    // Has to follow RebindRenderTarget, which may point the read binding elsewhere. Only reading
    // is redirected, so later draws still reach the render target.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source->handle);
    currentReadFramebuffer = source->handle;
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    rgbaScratch_.resize(size_t(width) * height);
    gl.ReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgbaScratch_.data());
    for (int row = 0; row < height; ++row)
        HostToGuestPixels(GuestMemoryBase + address + size_t(row) * rowBytes,
                          rgbaScratch_.data() + size_t(row) * width, width, target->format, HostPixelOrder::Rgba);
}

void FramebufferManagerGL::DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride,
                                              bool applyPostShader) {
    (void)applyPostShader;
    const EmulationParameters &params = *CurrentEmulationParameters();
    if (pixels == nullptr || params.pixelWidth <= 0 || params.pixelHeight <= 0)
        return;
    constexpr int kWidth = 480, kHeight = 272;
    const size_t bpp = BytesPerPixel(format);
    rgbaScratch_.resize(size_t(kWidth) * kHeight);
    for (int row = 0; row < kHeight; ++row)
        GuestToHostPixels(rgbaScratch_.data() + size_t(row) * kWidth, pixels + size_t(row) * stride * bpp, kWidth,
                          format, HostPixelOrder::Rgba);
    if (StageUpload(rgbaScratch_.data(), kWidth, kHeight)) {
        // Placed as draws straight to the output are (rotation 1: upright).
        float x, y, w, h;
        FitOutputRectangle(x, y, w, h, float(kWidth), float(kHeight), float(params.pixelWidth),
                           float(params.pixelHeight), 1);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        currentDrawFramebuffer = 0;
        const bool scissor = glstate.scissorTest.get();
        // A clear obeys the colour mask, though a blit does not, so the mask is saved and opened
        // here as well.
        const auto colorMask = glstate.colorMask;
        glstate.scissorTest.disable();
        glstate.colorMask.set(true, true, true, true);
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        // With the scissor off this covers the whole output, so what the fitted picture leaves
        // free is black.
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.BlitFramebuffer(0, 0, kWidth, kHeight, GLint(x), GLint(y), GLint(x + w), GLint(y + h),
                           GL_COLOR_BUFFER_BIT, GL_LINEAR);
        glstate.scissorTest.set(scissor);
        glstate.colorMask.set(colorMask.get<0>(), colorMask.get<1>(), colorMask.get<2>(), colorMask.get<3>());
    }
    // Needed even when staging failed, because StageUpload has changed the read binding by then.
    RebindRenderTarget();
}

// A kept target comes back with whatever was last drawn into it and is not bound; a new one is
// cleared and bound. Callers therefore fill the part they use and restore the render target
// themselves.
FramebufferObjectGL *FramebufferManagerGL::GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth) {
    const uint64_t key = TempFboCache::Key(width, height, colorDepth);
    if (FramebufferObjectGL *kept = tempFbos_.Find(key))
        return kept;

    // The new target's colour texture takes over the active unit's binding.
    ForgetBoundTexture();
    FramebufferObjectGL *fbo = FboCreate(width, height, 1, false, colorDepth);
    if (fbo == nullptr) {
        return nullptr;
    }
    FboBindAsRenderTarget(fbo);
    ClearBuffer(true);
    // Reached only with a real target, so a failure is not remembered and the next request tries
    // again.
    tempFbos_.Insert(key, fbo);
    return fbo;
}

void FramebufferManagerGL::DecimateTempFbos() { tempFbos_.Decimate(); }

// Decides whether the draw samples the buffer itself or a copy of it. GL_TEXTURE0 has to be the
// active unit on entry and is active again on return.
void FramebufferManagerGL::BindFramebufferColor(GLenum textureUnit, uint32_t fbAddress,
                                                EmulatedFramebuffer *framebuffer, uint32_t flags) {
    if (framebuffer == nullptr) {
        framebuffer = currentRenderTarget;
    }
    if (textureUnit != GL_TEXTURE0) {
        gl.ActiveTexture(textureUnit);
    }
    FramebufferObjectGL *own = TargetOf(framebuffer);
    if (own == nullptr || !bufferedRendering) {
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.ActiveTexture(GL_TEXTURE0);
        // Or-ed in beside other reasons, so the draw is skipped instead of sampling the empty
        // binding.
        geDerived.skipDrawReason |= GeSkipDraw::Framebuffer;
        return;
    }

    FramebufferObjectGL *copy = nullptr;
    // A copy is wanted only when the address shows that the draw reads the buffer it writes. While
    // stepping, with the setting on, or when no temporary target can be made, copy stays null and
    // the buffer is bound directly.
    if (!IsGpuStepping() && !g_Config.bDisableSlowFramebufEffects && (flags & BindFramebufferColorFlags::MayCopy) &&
        currentRenderTarget != nullptr && framebuffer->fbAddress == fbAddress) {
        copy = GetTempFbo(framebuffer->renderWidth, framebuffer->renderHeight,
                          FboColorDepthForFormat(framebuffer->format));
    }
    if (copy != nullptr) {
        int x = 0, y = 0;
        int w = framebuffer->drawnWidth, h = framebuffer->drawnHeight;
        // Limits the copy to what the draw samples: U from 16 to 80 and V from 0 to 32 give 64 x
        // 32 pixels at (16, 0). A texture offset moves that origin but not the size. With an empty
        // U range the whole drawn area is copied.
        if ((flags & BindFramebufferColorFlags::CopyDrawBounds) && geDerived.throughUVMaxU > geDerived.throughUVMinU) {
            x = geDerived.throughUVMinU;
            y = geDerived.throughUVMinV;
            w = geDerived.throughUVMaxU - geDerived.throughUVMinU;
            h = geDerived.throughUVMaxV - geDerived.throughUVMinV;
            if (flags & BindFramebufferColorFlags::ApplyTextureOffset) {
                x += geDerived.curTextureXOffset;
                y += geDerived.curTextureYOffset;
            }
        }
        // BlitTargets takes records, so the copy borrows one that differs only in backendObject.
        // Equal sizes give equal scales, and equal positions on both sides keep the draw's texture
        // coordinates valid.
        EmulatedFramebuffer copyRecord = *framebuffer;
        copyRecord.backendObject = copy;
        BlitTargets(&copyRecord, x, y, framebuffer, x, y, w, h, 0);
        FboBindColorAsTexture(copy, 0);
    } else {
        FboBindColorAsTexture(own, 0);
    }

    if (textureUnit != GL_TEXTURE0) {
        gl.ActiveTexture(GL_TEXTURE0);
    }
}

void FramebufferManagerGL::ClearBuffer(bool keepState) {
    ClearTarget(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, keepState);
}

// A clear obeys the scissor and the write masks, so all four are opened first. With keepState
// false they stay open, and the next user must set them. The clear values are set on each call
// because glstate does not hold them and DrawPixelsToOutput uses an alpha of 1.
void FramebufferManagerGL::ClearTarget(GLbitfield buffers, bool keepState) {
    const bool scissor = glstate.scissorTest.get();
    const auto colorMask = glstate.colorMask;
    const bool depthWrite = glstate.depthWrite.get<0>();
    const GLuint stencilMask = glstate.stencilMask.get<0>();
    glstate.scissorTest.disable();
    glstate.colorMask.set(true, true, true, true);
    glstate.depthWrite.set(true);
    glstate.stencilMask.set(0xFF);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.ClearDepth(0.0);
    gl.ClearStencil(0);
    gl.Clear(buffers);
    if (keepState) {
        glstate.scissorTest.set(scissor);
        glstate.colorMask.set(colorMask.get<0>(), colorMask.get<1>(), colorMask.get<2>(), colorMask.get<3>());
        glstate.depthWrite.set(depthWrite);
        glstate.stencilMask.set(stencilMask);
    }
}

// Transfers end with this so that the next draw does not land in a framebuffer they had bound.
void FramebufferManagerGL::RebindRenderTarget() {
    if (FramebufferObjectGL *fbo = TargetOf(currentRenderTarget)) {
        FboBindAsRenderTarget(fbo);
    } else {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        currentDrawFramebuffer = 0;
        currentReadFramebuffer = 0;
    }
}

// Each rectangle is scaled by its own record: 64 guest pixels from a source at scale 2 to a target
// at scale 1 read 128 host pixels and write 64. Nothing is copied when either side has no target.
// The draw binding on return is the current render target, not dst.
void FramebufferManagerGL::BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src,
                                       int srcX, int srcY, int width, int height, int bytesPerPixel) {
    (void)bytesPerPixel;
    FramebufferObjectGL *to = TargetOf(dst);
    FramebufferObjectGL *from = TargetOf(src);
    if (to == nullptr || from == nullptr) {
        return;
    }
    const float sx = ScaleX(*src), sy = ScaleY(*src);
    const float dx = ScaleX(*dst), dy = ScaleY(*dst);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, from->handle);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, to->handle);
    currentReadFramebuffer = from->handle;
    currentDrawFramebuffer = to->handle;
    // The scissor would clip the copy.
    const bool scissor = glstate.scissorTest.get();
    glstate.scissorTest.disable();
    gl.BlitFramebuffer(GLint(srcX * sx), GLint(srcY * sy), GLint((srcX + width) * sx), GLint((srcY + height) * sy),
                       GLint(dstX * dx), GLint(dstY * dy), GLint((dstX + width) * dx), GLint((dstY + height) * dy),
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glstate.scissorTest.set(scissor);
    RebindRenderTarget();
}
