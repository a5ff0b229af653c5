/*
 * Translates the GE's render state into GL state in two steps per draw. ApplyGeStateGL sets
 * blending, masks, depth, stencil, scissor and viewport, and marks the uniform groups they make
 * stale; ApplyGeStateLateGL then binds the textures. Blending that has to read the framebuffer in
 * the shader links the two: the first step reserves a copy within a per-frame budget and sets
 * copyPending, and the second makes it available on texture unit 1. Uniform bits marked here reach
 * the programs at the next SelectVertexShader.
 */
#include "GPU/GLES/StateMapping.h"

#include <cstdint>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

using platform::gl;

namespace {

// Indexed by the factor codes of the blend setup, so the order must not change. The last entry,
// code 16, is an explicit invalid marker, which ApplyBlendSetupGL answers by drawing unblended.
constexpr GLenum kBlendFactors[] = {
    GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
    GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_CONSTANT_COLOR,
    GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_SRC1_ALPHA,
    GL_ONE_MINUS_SRC1_ALPHA, GL_INVALID_ENUM,
};
constexpr GLenum kBlendEquations[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
constexpr GLenum kCullFaces[] = {GL_FRONT, GL_BACK};
// Shared by the depth and the stencil test, which mask their codes to three bits, so the eight
// entries cover each possible index.
constexpr GLenum kComparisons[] = {GL_NEVER, GL_ALWAYS, GL_EQUAL, GL_NOTEQUAL,
                                   GL_LESS,  GL_LEQUAL, GL_GREATER, GL_GEQUAL};
// Codes 6 and 7 act as GL_KEEP, which fills the table up to the range of the three-bit mask.
constexpr GLenum kStencilOps[] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INVERT, GL_INCR, GL_DECR, GL_KEEP, GL_KEEP};
constexpr GLenum kLogicOps[] = {
    GL_CLEAR, GL_AND,    GL_AND_REVERSE, GL_COPY,        GL_AND_INVERTED, GL_NOOP,
    GL_XOR,   GL_OR,     GL_NOR,         GL_EQUIV,       GL_INVERT,       GL_OR_REVERSE,
    GL_COPY_INVERTED,    GL_OR_INVERTED, GL_NAND,        GL_SET,
};

// A code past the end gives GL_INVALID_ENUM and not a read outside the table: equation code 5 is
// one past the five entries.
template <size_t N>
GLenum Lookup(const GLenum (&table)[N], int code) {
    return code >= 0 && size_t(code) < N ? table[code] : GL_INVALID_ENUM;
}

uint32_t Reg(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}
bool Feature(uint32_t bit) {
    return (geDerived.featureFlags & bit) != 0;
}

// Runs when depth writes are switched on, before the draw itself, so the mark means that depth may
// have been written. Without a current render target it does nothing.
void MarkDepthWritten(FramebufferManagerGL *framebufferManager) {
    if (framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->currentRenderTarget->depthWritten = 1;
}

// The copy budget is shared by every draw engine of the process.
int64_t copyBudgetFrame = -1;
int copiesThisFrame = 0;

}  // namespace

GLenum GlBlendFactor(uint8_t code) { return Lookup(kBlendFactors, code); }
GLenum GlBlendEquation(uint8_t code) { return Lookup(kBlendEquations, code); }

// False means that a code had no GL value and blending was turned off; disabled blending counts as
// success. The four factors and two equations are checked before blending is enabled, so no
// half-applied setup is left.
bool ApplyBlendSetupGL(const BlendSetup &blend) {
    if (!blend.enabled) {
        glstate.blend.disable();
        return true;
    }
    const GLenum factors[4] = {GlBlendFactor(blend.srcColor), GlBlendFactor(blend.dstColor),
                               GlBlendFactor(blend.srcAlpha), GlBlendFactor(blend.dstAlpha)};
    const GLenum eqColor = GlBlendEquation(blend.eqColor), eqAlpha = GlBlendEquation(blend.eqAlpha);
    bool resolved = eqColor != GL_INVALID_ENUM && eqAlpha != GL_INVALID_ENUM;
    for (GLenum factor : factors)
        resolved = resolved && factor != GL_INVALID_ENUM;
    if (!resolved) {
        // An enum GL rejects would leave the previous blend in force; drawing unblended is
        // the lesser fault.
        if (CompatReport::IsFirstReport("unresolvedBlend"))
            WARN_LOG(G3D, "Unresolved blend state: factors %d %d %d %d, equations %d %d", blend.srcColor,
                     blend.dstColor, blend.srcAlpha, blend.dstAlpha, blend.eqColor, blend.eqAlpha);
        glstate.blend.disable();
        return false;
    }
    glstate.blend.enable();
    glstate.blendEquationSeparate.set(eqColor, eqAlpha);
    glstate.blendFuncSeparate.set(factors[0], factors[1], factors[2], factors[3]);
    if (blend.hasBlendColor) {
        // Red sits in the lowest byte: 0x80FF0000 gives blue 1.0 and alpha 128 / 255, about 0.5.
        const uint32_t c = blend.blendColor;
        glstate.blendColor.set((c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f,
                               (c >> 24) / 255.0f);
    }
    return true;
}

void StateMappingGL::DirtyUniform(uint32_t bits) {
    shaderManager->DirtyUniform(bits);
}

// Selects unit 0 again at the end, so that later code which binds without choosing a unit does not
// hit the copy's unit.
void StateMappingGL::UnbindCopy() {
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    copyBound = false;
}

// Reserves a framebuffer copy for this draw but does not make it. With framebuffer fetch it
// returns true without a copy and without using the budget. Otherwise 48 requests a frame are
// granted; the 49th and later ones return false.
bool StateMappingGL::ReserveShaderBlendCopyGL() {
    if (Feature(GpuFeature::FramebufferFetch))
        return true;
    const uint32_t blendWord = Reg(0xDF);
    const int src = blendWord & 0xF, dst = (blendWord >> 4) & 0xF, eq = (blendWord >> 8) & 7;
    const int64_t frame = gpuStats.flipCount;
    // A new flip count starts a new budget. The total of the frame before is reported ahead of the
    // reset if it went above 24, and it includes refused requests.
    if (frame != copyBudgetFrame) {
        if (copiesThisFrame > 24 && CompatReport::IsFirstReport("blendingBlit")) {
            WARN_LOG(G3D, "Lots of blits needed for obscure blending: %d per frame, blend %d/%d/%d",
                     copiesThisFrame, src, dst, eq);
            CompatReport::SendMessage("Lots of blits needed for obscure blending: %d per frame, blend %d/%d/%d",
                                      copiesThisFrame, src, dst, eq);
        }
        copyBudgetFrame = frame;
        copiesThisFrame = 0;
    }
    ++copiesThisFrame;
    if (copiesThisFrame > 48) {
        if (CompatReport::IsFirstReport("blendingBlit2"))
            WARN_LOG(G3D, "Skipping additional blits needed for obscure blending: %d per frame, blend %d/%d/%d",
                     copiesThisFrame, src, dst, eq);
        return false;
    }
    // ApplyGeStateLateGL picks this up. The uniform group goes stale with it because it carries
    // the render target's size for the shader.
    copyPending = true;
    DirtyUniform(DirtyShaderBlend);
    return true;
}

void StateMappingGL::ApplyGeStateGL(int prim) {
    const bool clearMode = On(0xD3);
    // In clear mode, or with the enable bit off, textureChanged stays set, so the selection is put
    // off until a draw that needs it.
    if (geDerived.textureChanged && !clearMode && On(0x1E)) {
        textureCache->SelectTexture(false);
        geDerived.textureChanged = 0;
        if (geDerived.textureKeyFlags[1])
            DirtyUniform(DirtyTexClamp);
    }

    // Set again for each draw, because a refused copy clears it further down.
    geDerived.textureKeyFlags[2] = !g_Config.bDisableSlowFramebufEffects;
    BlendSetup blend;
    ComputeBlendSetup(blend, geDerived.textureKeyFlags[2] != 0);

    const EmulatedFramebuffer *target = framebufferManager ? framebufferManager->currentRenderTarget : nullptr;
    const bool buffered = g_Config.iRenderingMode != 0;
    ViewportScissorSetup vs;
    ComputeViewportAndScissor(buffered, target ? target->renderWidth : 480.0f,
                              target ? target->renderHeight : 272.0f, target ? target->bufferWidth : 480,
                              target ? target->bufferHeight : 272, vs);

    if (blend.shaderBlend) {
        if (ReserveShaderBlendCopyGL()) {
            ApproximateLogicOpWithBlend(blend.stencilToAlpha, blend);
        } else {
            // Keeps the fixed-function approximation the setup already holds.
            UnbindCopy();
            geDerived.textureKeyFlags[2] = 0;
        }
    } else if (blend.releaseBlendCopy && copyBound) {
        UnbindCopy();
    }

    ApplyBlendSetupGL(blend);
    if (blend.shaderSourceFactor)
        DirtyUniform(DirtyShaderBlend);  // the shader multiplies by fixed colour A

    glstate.dither.set(On(0x20));

    if (clearMode)
        ApplyClearState();
    else
        ApplyDrawState(prim, buffered);

    const int windowHeight = CurrentEmulationParameters()->pixelHeight;
    if (vs.scissorEnabled) {
        glstate.scissorTest.enable();
        // GL counts window rows from the bottom: in a window 544 high, a box at y 20 with height
        // 100 starts at 544 - 20 - 100 = 424. Buffered rendering takes y as it is, and the
        // viewport below follows the same rule.
        const int y = buffered ? vs.scissorY : windowHeight - vs.scissorY - vs.scissorH;
        glstate.scissorRect.set(vs.scissorX, y, vs.scissorW, vs.scissorH);
    } else {
        glstate.scissorTest.disable();
    }

    const int vx = int(vs.viewportX), vy = int(vs.viewportY), vw = int(vs.viewportW), vh = int(vs.viewportH);
    glstate.viewport.set(vx, buffered ? vy : windowHeight - vy - vh, vw, vh);
    glstate.depthRange.set(vs.depthRangeMin, vs.depthRangeMax);

    // UploadProjMatrix folds the viewport adjustment into the projection, so a new adjustment
    // makes that matrix stale.
    if (vs.projectionChanged)
        DirtyUniform(DirtyProjMatrix);
    if (vs.depthChanged)
        DirtyUniform(DirtyTexClamp);  // the depth-range uniform travels with this group here
}

// A clear is drawn like other geometry, with register bits choosing what is written: 0x100 colour,
// 0x200 alpha and stencil, 0x400 depth. A value with 0x500 set and 0x200 clear writes colour and
// depth and turns the stencil test off.
void StateMappingGL::ApplyClearState() {
    const uint32_t clear = Reg(0xD3);
    const bool colorOn = (clear & 0x100) != 0, alphaOn = (clear & 0x200) != 0, depthOn = (clear & 0x400) != 0;
    if (Feature(GpuFeature::LogicOp))
        glstate.colorLogicOp.disable();
    glstate.cullFace.disable();
    // GL writes no depth while the depth test is off, so the test is enabled and GL_ALWAYS lets
    // the pixels through.
    glstate.depthTest.enable();
    glstate.depthFunc.set(GL_ALWAYS);
    const bool depthWrite = depthOn || g_Config.bAlwaysDepthWrite;
    glstate.depthWrite.set(depthWrite);
    if (depthWrite)
        MarkDepthWritten(framebufferManager);
    glstate.colorMask.set(colorOn, colorOn, colorOn, alphaOn);
    if (alphaOn && !g_Config.bDisableStencilTest) {
        glstate.stencilTest.enable();
        // Replacing in all three outcomes, with a full mask, stores the reference 255 in each
        // covered pixel.
        glstate.stencilOp.set(GL_REPLACE, GL_REPLACE, GL_REPLACE);
        glstate.stencilFunc.set(GL_ALWAYS, 255, 0xFF);
        glstate.stencilMask.set(0xFF);
    } else {
        glstate.stencilTest.disable();
    }
}

void StateMappingGL::ApplyDrawState(int prim, bool buffered) {
    if (Feature(GpuFeature::LogicOp)) {
        if (LogicOpOnDevice()) {
            glstate.colorLogicOp.enable();
            glstate.logicOp.set(kLogicOps[Reg(0xE6) & 0xF]);
        } else {
            glstate.colorLogicOp.disable();
        }
    }

    const bool through = (Reg(0x12) >> 23) & 1;
    // Through-mode vertices and primitive 6 are drawn without culling, whatever the enable bit
    // says.
    if (!through && prim != 6 && On(0x1D)) {
        glstate.cullFace.enable();
        // Drawing straight to the window flips the picture, and with it the winding.
        glstate.cullFaceMode.set(kCullFaces[(Reg(0x9B) & 1) ^ (buffered ? 0 : 1)]);
    } else {
        glstate.cullFace.disable();
    }

    if (On(0x23)) {
        glstate.depthTest.enable();
        glstate.depthFunc.set(kComparisons[Reg(0xDE) & 7]);
        // The register bit disables writing, hence the negation; the config option overrides it.
        const bool depthWrite = !(Reg(0xE7) & 1) || g_Config.bAlwaysDepthWrite;
        glstate.depthWrite.set(depthWrite);
        if (depthWrite)
            MarkDepthWritten(framebufferManager);
    } else {
        // With the test off GL leaves the depth buffer alone, so the write mask can keep its old
        // value and the target is not marked.
        glstate.depthTest.disable();
    }

    const WriteChannels channels = ComputeWriteChannels();
    glstate.colorMask.set(channels.r, channels.g, channels.b, channels.a);

    StencilSetup stencil;
    ComputeStencilSetup(stencil);
    if (stencil.enabled) {
        glstate.stencilTest.enable();
        glstate.stencilFunc.set(kComparisons[stencil.testFunc & 7], stencil.ref, stencil.mask);
        glstate.stencilOp.set(kStencilOps[stencil.opFail & 7], kStencilOps[stencil.opDepthFail & 7],
                              kStencilOps[stencil.opPass & 7]);
        glstate.stencilMask.set(stencil.writeMask);
    } else {
        glstate.stencilTest.disable();
    }
}

// Must run after ApplyGeStateGL, which sets copyPending. Clear mode returns early, before the
// texture bindings.
void StateMappingGL::ApplyGeStateLateGL() {
    if (On(0xD3))
        return;
    if ((On(0x22) || On(0x27)) && fragmentTestCache)
        fragmentTestCache->BindTestTexture(GL_TEXTURE2);
    if (copyPending) {
        framebufferManager->BindFramebufferColor(GL_TEXTURE1, Reg(0x9C), nullptr,
                                                 BindFramebufferColorFlags::MayCopy);
        // Fetching the colour may involve a copy, so the render target is bound again before the
        // draw.
        framebufferManager->RebindRenderTarget();
        // Unit 1 is selected explicitly, so the filters go to the copy whichever unit the calls
        // above left active.
        gl.ActiveTexture(GL_TEXTURE1);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.ActiveTexture(GL_TEXTURE0);
        copyPending = false;
        copyBound = true;
    }
    textureCache->BindSelectedTexture();
}
