#pragma once

// Host render targets of the GL backend: a framebuffer with a colour texture and depth-stencil
// renderbuffers, through the core functions, or the EXT ones on drivers that have only those.

#include "GPU/Common/FramebufferManagerCommon.h"
#include "platform/gl/GlLoader.h"

struct FramebufferObjectGL {
    GLuint handle = 0;
    GLuint colorTexture = 0;
    GLuint zStencilBuffer = 0;  // packed depth and stencil, or 0
    GLuint zBuffer = 0;         // separate depth, or 0
    GLuint stencilBuffer = 0;   // separate stencil, or 0
    int width = 0, height = 0;
    FboColorDepth colorDepth = Fbo8888;
    bool nativeFbo = false;  // wraps a framebuffer it does not own: destruction deletes no GL object
};

// The framebuffer names these functions bound last (0 none).
extern GLuint currentDrawFramebuffer;
extern GLuint currentReadFramebuffer;

// Leaves the new framebuffer bound. Null when the driver has no framebuffer objects or the
// framebuffer is not complete (logged; nothing of it is left). colorTextures and zStencil are
// not used: every target has one colour texture and depth-stencil storage. A colour depth
// outside FboColorDepth gives a texture without storage.
FramebufferObjectGL *FboCreate(int width, int height, int colorTextures, bool zStencil, FboColorDepth colorDepth);
// The same through GL_EXT_framebuffer_object.
FramebufferObjectGL *FboCreateExt(int width, int height, int colorTextures, bool zStencil, FboColorDepth colorDepth);
// Null does nothing.
void FboDestroy(FramebufferObjectGL *fbo);
// Binds only when another framebuffer is bound for drawing; always sends the cached viewport.
void FboBindAsRenderTarget(FramebufferObjectGL *fbo);
// Binds the colour texture to GL_TEXTURE_2D of the active unit; null does nothing.
void FboBindColorAsTexture(FramebufferObjectGL *fbo, int color);
