#pragma once

// The GE's per-draw render state (blending, culling, depth, write masks, stencil, scissor,
// viewport and depth range) as Direct3D 9 render states, set through `dxstate` just before the
// Direct3D 9 draw engine draws a batch. This backend has no dither or logic-op state and never
// blends in the shader against a copy of the render target.

#include <cstdint>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "platform/d3d9/D3D9Device.h"

class TextureCacheDX9;
class FramebufferManagerDX9;

// Blend codes to Direct3D enumerations. The second-source factors, the unresolved fixed-colour
// factor and codes outside the tables give D3DBLEND_FORCE_DWORD (no valid value).
DWORD DX9BlendFactor(uint8_t code);
DWORD DX9BlendOp(uint8_t code);

// The four blend factors through the render-state cache; each one is sent only when it changed.
void SetBlendFactorsDX9(DWORD srcColor, DWORD dstColor, DWORD srcAlpha, DWORD dstAlpha);

// Sets blending from the setup; false (with blending off) when a factor or operation has no
// Direct3D 9 form, which is logged once per run, so no invalid value reaches the device.
bool ApplyBlendSetupDX9(const BlendSetup &blend);

// The Direct3D 9 draw engine owns one and attaches its collaborators before the first draw.
class StateMappingDX9 {
public:
    TextureCacheDX9 *textureCache = nullptr;
    FramebufferManagerDX9 *framebufferManager = nullptr;
    // The shader manager's pending dirty set; the bits this unit raises are ORed into it.
    UniformDirtyBits *dirtyUniforms = nullptr;

    // Before the shaders are chosen; prim is the GE primitive type (6 rectangles).
    void ApplyGeStateDX9(int prim);
    // After the vertices are decoded, before the shaders are selected: binds the draw's texture.
    void ApplyGeStateLateDX9();

private:
    void ApplyClearState();
    void ApplyDrawState(int prim);
    void DirtyUniform(UniformDirtyBits bits);
};

// The texture cache's SelectTexture(false) and BindSelectedTexture, reached through
// StateMappingDX9Seams.cpp so that this unit builds before the Direct3D 9 texture cache does.
void SelectTextureDX9(TextureCacheDX9 *textureCache);
void BindSelectedTextureDX9(TextureCacheDX9 *textureCache);
