#pragma once

// The GE's per-draw render state (blending, logic operation, dither, culling, depth, write
// masks, stencil, scissor, viewport and depth range) as OpenGL state, set through `glstate`
// just before the GL draw engine draws a batch. Also keeps the render-target copy that
// shader blending reads and its per-frame budget.

#include <cstdint>

#include "GPU/Common/GPUStateUtils.h"
#include "platform/gl/GlLoader.h"

class ShaderManager;
class TextureCache;
class FramebufferManagerGL;
class FragmentTestTextureCache;

// Blend codes to GL enumerations. Codes outside the tables (and the unresolved fixed-colour
// factor) give GL_INVALID_ENUM.
GLenum GlBlendFactor(uint8_t code);
GLenum GlBlendEquation(uint8_t code);

// Sets blending from the setup; false (with blending off) when a factor or equation has no
// GL form, which is logged once per run.
bool ApplyBlendSetupGL(const BlendSetup &blend);

// The GL draw engine owns one and attaches its collaborators before the first draw.
class StateMappingGL {
public:
    ShaderManager *shaderManager = nullptr;
    TextureCache *textureCache = nullptr;
    FramebufferManagerGL *framebufferManager = nullptr;
    FragmentTestTextureCache *fragmentTestCache = nullptr;

    // A render-target copy must be bound before the draw.
    bool copyPending = false;
    // A copy is bound on texture unit 1.
    bool copyBound = false;

    // Before the shaders are chosen; prim is the GE primitive type (6 rectangles).
    void ApplyGeStateGL(int prim);
    // After the vertices are decoded, before the program is selected: binds textures.
    void ApplyGeStateLateGL();
    // Whether this draw may blend in the shader against a copy of the render target.
    bool ReserveShaderBlendCopyGL();

private:
    void UnbindCopy();
    void ApplyClearState();
    void ApplyDrawState(int prim, bool buffered);
    void DirtyUniform(uint32_t bits);
};
