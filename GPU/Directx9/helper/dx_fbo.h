#pragma once

// Host render targets of the Direct3D 9 backend: a render-target texture with a depth-stencil
// surface (the level of an INTZ depth texture when the device can sample depth).

#include <cstdint>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "platform/d3d9/D3D9Device.h"

struct FramebufferObjectDX9 {
    uint32_t id = 0;  // creation order, from 0 in each process
    IDirect3DSurface9 *surface = nullptr;       // level 0 of tex
    IDirect3DSurface9 *depthStencil = nullptr;  // level 0 of depthTex, or a depth-stencil surface
    IDirect3DTexture9 *tex = nullptr;
    IDirect3DTexture9 *depthTex = nullptr;  // INTZ, or null
    int width = 0, height = 0;
    FboColorDepth colorDepth = Fbo8888;
};

// Null (logged) when the device refuses a part; nothing of it is left then. Every colour depth
// is stored as A8R8G8B8; colorTextures and zStencil are not used.
FramebufferObjectDX9 *FboCreateDX9(int width, int height, int colorTextures, bool zStencil,
                                   FboColorDepth colorDepth);
// Null does nothing.
void FboDestroyDX9(FramebufferObjectDX9 *fbo);
// Also sends the cached scissor and viewport, which the device resets with the target.
void FboBindAsRenderTargetDX9(FramebufferObjectDX9 *fbo);
// On stage 0.
void FboBindColorAsTextureDX9(FramebufferObjectDX9 *fbo);
