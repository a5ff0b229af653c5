#include "GPU/GLES/FramebufferManagerGL.h"

#include "GPU/Debugger/Stepping.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

using platform::gl;

namespace {

FramebufferObjectGL *TargetOf(const EmulatedFramebuffer *fb) {
    return fb ? static_cast<FramebufferObjectGL *>(fb->backendObject) : nullptr;
}

// Host pixels per guest pixel of a record.
float ScaleX(const EmulatedFramebuffer &fb) {
    return fb.bufferWidth ? float(fb.renderWidth) / fb.bufferWidth : 1.0f;
}
float ScaleY(const EmulatedFramebuffer &fb) {
    return fb.bufferHeight ? float(fb.renderHeight) / fb.bufferHeight : 1.0f;
}

}  // namespace

FramebufferObjectGL *FramebufferManagerGL::GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth) {
    const uint64_t key = TempFboCache::Key(width, height, colorDepth);
    if (FramebufferObjectGL *kept = tempFbos_.Find(key))
        return kept;

    // The new target's colour texture takes over the active unit's binding.
    if (textureCache_ != nullptr) {
        textureCache_->lastBoundTexture = GLuint(-1);
    }
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    FramebufferObjectGL *fbo = FboCreate(width, height, 1, false, colorDepth);
    if (fbo == nullptr) {
        return nullptr;
    }
    FboBindAsRenderTarget(fbo);
    ClearBuffer(true);
    tempFbos_.Insert(key, fbo);
    return fbo;
}

void FramebufferManagerGL::DecimateTempFbos() { tempFbos_.Decimate(); }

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
        geDerived.skipDrawReason |= GeSkipDraw::Framebuffer;
        return;
    }

    FramebufferObjectGL *copy = nullptr;
    if (!IsGpuStepping() && !g_Config.bDisableSlowFramebufEffects && (flags & BindFramebufferColorFlags::MayCopy) &&
        currentRenderTarget != nullptr && framebuffer->fbAddress == fbAddress) {
        copy = GetTempFbo(framebuffer->renderWidth, framebuffer->renderHeight,
                          FboColorDepthForFormat(framebuffer->format));
    }
    if (copy != nullptr) {
        int x = 0, y = 0;
        int w = framebuffer->drawnWidth, h = framebuffer->drawnHeight;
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
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    if (keepState) {
        glstate.scissorTest.set(scissor);
        glstate.colorMask.set(colorMask.get<0>(), colorMask.get<1>(), colorMask.get<2>(), colorMask.get<3>());
        glstate.depthWrite.set(depthWrite);
        glstate.stencilMask.set(stencilMask);
    }
}

void FramebufferManagerGL::RebindRenderTarget() {
    if (FramebufferObjectGL *fbo = TargetOf(currentRenderTarget)) {
        FboBindAsRenderTarget(fbo);
    } else {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        currentDrawFramebuffer = 0;
        currentReadFramebuffer = 0;
    }
}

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
