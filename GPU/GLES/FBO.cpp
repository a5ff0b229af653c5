/*
 * Creates, binds and destroys render targets made of one colour texture plus depth and stencil
 * renderbuffers. FboCreate picks the core or the EXT functions; either way creation starts in
 * NewWithColorTexture and ends in FinishCreate, which hands back the target or destroys it again
 * through FboDestroy. Two globals mirror the framebuffer bindings made here, and
 * FboBindAsRenderTarget relies on the draw one to skip a bind. The functions issue GL calls
 * directly, so a context has to be current.
 */
#include "GPU/GLES/FBO.h"

#include "GPU/GLES/GLStateCache.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

using platform::gl;

// Compared with a target's handle before binding. If other code binds framebuffer 0 and leaves
// this at 5, the next request for target 5 is skipped and the drawing lands in framebuffer 0.
GLuint currentDrawFramebuffer = 0;
GLuint currentReadFramebuffer = 0;

namespace {

// ES drivers have the core entry points without naming the ARB extension.
bool HasCoreFramebuffers() {
    return gpuFeatures.ARB_framebuffer_object || gpuFeatures.isGLES;
}

void SetColorSampling() {
    // The texture has a single level, and GL's default minifying filter expects mipmaps, so
    // without these calls it would count as incomplete when sampled. Clamping also keeps sizes
    // that are not powers of two usable on GLES 2.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
}

// A record with its colour texture made and bound.
FramebufferObjectGL *NewWithColorTexture(int width, int height, FboColorDepth colorDepth) {
    // The record belongs to the caller until FboDestroy deletes it. The texture stays bound on
    // return, and FinishCreate unbinds it.
    auto *fbo = new FramebufferObjectGL;
    fbo->width = width;
    fbo->height = height;
    fbo->colorDepth = colorDepth;
    gl.GenTextures(1, &fbo->colorTexture);
    gl.BindTexture(GL_TEXTURE_2D, fbo->colorTexture);
    SetColorSampling();
    // The null data pointer reserves storage with undefined contents, so a new target has to be
    // cleared or fully drawn before it is read. GLES 2 wants the internal format equal to the
    // format, which leaves the type argument to choose the 16-bit layout.
    switch (colorDepth) {
    case Fbo8888:
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        break;
    case Fbo565:
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, nullptr);
        break;
    case Fbo4444:
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, nullptr);
        break;
    case Fbo5551:
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, nullptr);
        break;
    }
    SetColorSampling();
    return fbo;
}

// A target that is not complete would draw nothing or fail later in ways harder to find. The
// caller has undone the renderbuffer binding with its own form of the function.
FramebufferObjectGL *FinishCreate(FramebufferObjectGL *fbo, GLenum status) {
    gl.BindTexture(GL_TEXTURE_2D, 0);
    // Binding GL_FRAMEBUFFER sets the draw and the read binding together, so both mirrors take the
    // new handle. In the failure case below, FboDestroy puts them back to 0.
    currentDrawFramebuffer = fbo->handle;
    currentReadFramebuffer = fbo->handle;
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        return fbo;
    }
    if (status == GL_FRAMEBUFFER_UNSUPPORTED) {
        ELOG("E: GL_FRAMEBUFFER_UNSUPPORTED");
    } else if (status == GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT) {
        ELOG("E: GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT ");
    } else {
        ELOG("E: Other framebuffer error: %i", int(status));
    }
    FboDestroy(fbo);
    return nullptr;
}

// Storage is given to whatever renderbuffer is bound, so the bind has to come first. The binding
// is left in place; the callers reset it after the completeness check.
GLuint NewRenderbuffer(GLenum format, int width, int height) {
    GLuint name = 0;
    gl.GenRenderbuffers(1, &name);
    gl.BindRenderbuffer(GL_RENDERBUFFER, name);
    gl.RenderbufferStorage(GL_RENDERBUFFER, format, width, height);
    return name;
}

}  // namespace

FramebufferObjectGL *FboCreate(int width, int height, int colorTextures, bool zStencil, FboColorDepth colorDepth) {
    // Has to run before the first look at gpuFeatures, since the flags decide which functions and
    // formats are used below.
    DetectGpuFeatures();
    if (!HasCoreFramebuffers()) {
        if (gpuFeatures.EXT_framebuffer_object) {
            return FboCreateExt(width, height, colorTextures, zStencil, colorDepth);
        }
        return nullptr;
    }

    FramebufferObjectGL *fbo = NewWithColorTexture(width, height, colorDepth);
    gl.GenFramebuffers(1, &fbo->handle);
    // Desktop GL takes the packed branch whatever this says. A GLES 2 driver without the packed
    // extension gets two renderbuffers, for example 24-bit depth beside 8-bit stencil with
    // OES_depth24, or 16-bit depth without it.
    const bool packedDepthStencil = gpuFeatures.OES_packed_depth_stencil || gpuFeatures.isGLES3;
    if (gpuFeatures.isGLES && !packedDepthStencil) {
        ILOG("I: Creating %i x %i FBO using separate stencil", width, height);
        fbo->zBuffer = NewRenderbuffer(gpuFeatures.OES_depth24 ? GL_DEPTH_COMPONENT24 : GL_DEPTH_COMPONENT16,
                                       width, height);
        fbo->stencilBuffer = NewRenderbuffer(GL_STENCIL_INDEX8, width, height);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo->handle);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo->colorTexture, 0);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, fbo->zBuffer);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, fbo->stencilBuffer);
    } else {
        if (gpuFeatures.isGLES) {
            ILOG("I: Creating %i x %i FBO using DEPTH24_STENCIL8", width, height);
        }
        fbo->zStencilBuffer = NewRenderbuffer(GL_DEPTH24_STENCIL8, width, height);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo->handle);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo->colorTexture, 0);
        // One renderbuffer goes on both attachment points, because GLES 2 has no combined
        // depth-stencil attachment.
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, fbo->zStencilBuffer);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, fbo->zStencilBuffer);
    }
    // The query looks at the bound framebuffer, so it comes after the attachments and before
    // anything else is bound.
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    return FinishCreate(fbo, status);
}

FramebufferObjectGL *FboCreateExt(int width, int height, int colorTextures, bool zStencil, FboColorDepth colorDepth) {
    (void)colorTextures;
    (void)zStencil;
    FramebufferObjectGL *fbo = NewWithColorTexture(width, height, colorDepth);
    gl.GenFramebuffersEXT(1, &fbo->handle);
    // Depth and stencil are packed here in all cases; the EXT branch of FboDestroy therefore has
    // one renderbuffer to delete.
    gl.GenRenderbuffersEXT(1, &fbo->zStencilBuffer);
    gl.BindRenderbufferEXT(GL_RENDERBUFFER, fbo->zStencilBuffer);
    // GL_DEPTH_STENCIL_EXT has the value of the core GL_DEPTH_STENCIL.
    gl.RenderbufferStorageEXT(GL_RENDERBUFFER, GL_DEPTH_STENCIL, width, height);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER, fbo->handle);
    gl.FramebufferTexture2DEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo->colorTexture, 0);
    gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, fbo->zStencilBuffer);
    gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, fbo->zStencilBuffer);
    const GLenum status = gl.CheckFramebufferStatusEXT(GL_FRAMEBUFFER);
    gl.BindRenderbufferEXT(GL_RENDERBUFFER, 0);
    return FinishCreate(fbo, status);
}

void FboDestroy(FramebufferObjectGL *fbo) {
    if (fbo == nullptr) {
        return;
    }
    if (!fbo->nativeFbo) {
        // The same test as in FboCreate, so a target made there is taken apart with the family of
        // functions that built it.
        if (HasCoreFramebuffers()) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, fbo->handle);
            gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffers(1, &fbo->handle);
            // GL ignores the name 0 in a delete call, so one array serves both layouts: packed
            // storage leaves the last two at 0, separate storage the first.
            const GLuint renderbuffers[3] = {fbo->zStencilBuffer, fbo->zBuffer, fbo->stencilBuffer};
            gl.DeleteRenderbuffers(3, renderbuffers);
        } else {
            gl.BindFramebufferEXT(GL_FRAMEBUFFER, fbo->handle);
            gl.FramebufferTexture2DEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
            gl.BindFramebufferEXT(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffersEXT(1, &fbo->handle);
            gl.DeleteRenderbuffersEXT(1, &fbo->zStencilBuffer);
        }
        // Framebuffer 0 was bound above. A mirror still holding the deleted name could match a
        // later framebuffer that GL gives the same name, and its bind would be skipped.
        currentDrawFramebuffer = 0;
        currentReadFramebuffer = 0;
        gl.DeleteTextures(1, &fbo->colorTexture);
    }
    delete fbo;
}

void FboBindAsRenderTarget(FramebufferObjectGL *fbo) {
    if (fbo == nullptr) {
        return;
    }
    // With separate targets the bind leaves the read framebuffer alone, so a source chosen for a
    // blit survives. Drivers without them know GL_FRAMEBUFFER alone, which moves both bindings.
    bool separateDraw;
    if (gpuFeatures.isGLES) {
        separateDraw = gpuFeatures.isGLES3 || gpuFeatures.NV_framebuffer_blit;
    } else {
        separateDraw = gpuFeatures.ARB_framebuffer_object;
    }
    const GLenum target = separateDraw ? GL_DRAW_FRAMEBUFFER : GL_FRAMEBUFFER;
    if (fbo->handle != currentDrawFramebuffer) {
        if (HasCoreFramebuffers()) {
            gl.BindFramebuffer(target, fbo->handle);
        } else {
            gl.BindFramebufferEXT(target, fbo->handle);
        }
        currentDrawFramebuffer = fbo->handle;
    }
    // The viewport is context state and not part of the framebuffer, so it is sent even when the
    // bind was skipped.
    gl.Viewport(glstate.viewport.get<0>(), glstate.viewport.get<1>(), glstate.viewport.get<2>(),
                glstate.viewport.get<3>());
}

void FboBindColorAsTexture(FramebufferObjectGL *fbo, int color) {
    (void)color;
    if (fbo != nullptr) {
        gl.BindTexture(GL_TEXTURE_2D, fbo->colorTexture);
    }
}
