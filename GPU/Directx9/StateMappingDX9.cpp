/*
 * Turns the GE's registers and derived state into Direct3D 9 render states for one draw, sent
 * through the dxstate cache. ApplyGeStateDX9 comes first: it selects the texture, has the common
 * code work out blending and viewport, branches to the clear-mode or the normal state, then sets
 * scissor and viewport. Constants that went stale on the way are ORed into the set behind
 * dirtyUniforms, so it must run before the shaders are selected. ApplyGeStateLateDX9 follows and
 * binds the selected texture. Codes go through lookup tables, and a blend code without a Direct3D
 * 9 form turns blending off.
 */
#include "GPU/Directx9/StateMappingDX9.h"

#include "Core/HLE/CompatReport.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// One sentinel serves both the factor and the operation table, so a single comparison finds a
// missing translation.
constexpr DWORD kNoValue = D3DBLEND_FORCE_DWORD;

// Indexed by the factor codes of BlendSetup. Codes 12 and 13 repeat 10 and 11, codes 14 to 16 have
// no form here, and Lookup answers 17 and above the same way.
constexpr DWORD kBlendFactors[] = {
    D3DBLEND_ZERO,        D3DBLEND_ONE,           D3DBLEND_SRCCOLOR,    D3DBLEND_INVSRCCOLOR,
    D3DBLEND_DESTCOLOR,   D3DBLEND_INVDESTCOLOR,  D3DBLEND_SRCALPHA,    D3DBLEND_INVSRCALPHA,
    D3DBLEND_DESTALPHA,   D3DBLEND_INVDESTALPHA,  D3DBLEND_BLENDFACTOR, D3DBLEND_INVBLENDFACTOR,
    D3DBLEND_BLENDFACTOR, D3DBLEND_INVBLENDFACTOR,  // constant alpha: the one blend-factor colour
    kNoValue,             kNoValue,               kNoValue,  // second source; unresolved fixed colour
};
constexpr DWORD kBlendOps[] = {D3DBLENDOP_ADD, D3DBLENDOP_SUBTRACT, D3DBLENDOP_REVSUBTRACT, D3DBLENDOP_MIN,
                               D3DBLENDOP_MAX};
constexpr DWORD kComparisons[] = {D3DCMP_NEVER, D3DCMP_ALWAYS,   D3DCMP_EQUAL,   D3DCMP_NOTEQUAL,
                                  D3DCMP_LESS,  D3DCMP_LESSEQUAL, D3DCMP_GREATER, D3DCMP_GREATEREQUAL};
// Filled up to eight entries so that an index masked with 7 stays inside the table; codes 6 and 7
// keep the stencil value.
constexpr DWORD kStencilOps[] = {D3DSTENCILOP_KEEP,    D3DSTENCILOP_ZERO,    D3DSTENCILOP_REPLACE,
                                 D3DSTENCILOP_INVERT,  D3DSTENCILOP_INCRSAT, D3DSTENCILOP_DECRSAT,
                                 D3DSTENCILOP_KEEP,    D3DSTENCILOP_KEEP};

template <size_t N>
DWORD Lookup(const DWORD (&table)[N], int code) {
    return code >= 0 && size_t(code) < N ? table[code] : kNoValue;
}

uint32_t Reg(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}

// Does nothing without a manager or a current target, so callers need not test for either.
void MarkDepthWritten(FramebufferManagerDX9 *framebufferManager) {
    if (framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->currentRenderTarget->depthWritten = 1;
}

}  // namespace

DWORD DX9BlendFactor(uint8_t code) { return Lookup(kBlendFactors, code); }
DWORD DX9BlendOp(uint8_t code) { return Lookup(kBlendOps, code); }

void SetBlendFactorsDX9(DWORD srcColor, DWORD dstColor, DWORD srcAlpha, DWORD dstAlpha) {
    dxstate.blendFunc.set(srcColor, dstColor, srcAlpha, dstAlpha);
}

// Translates all six codes before touching the device, so a failure leaves blending off rather
// than half set.
bool ApplyBlendSetupDX9(const BlendSetup &blend) {
    if (!blend.enabled) {
        dxstate.blend.disable();
        return true;
    }
    const DWORD factors[4] = {DX9BlendFactor(blend.srcColor), DX9BlendFactor(blend.dstColor),
                              DX9BlendFactor(blend.srcAlpha), DX9BlendFactor(blend.dstAlpha)};
    const DWORD opColor = DX9BlendOp(blend.eqColor), opAlpha = DX9BlendOp(blend.eqAlpha);
    bool resolved = opColor != kNoValue && opAlpha != kNoValue;
    for (DWORD factor : factors)
        resolved = resolved && factor != kNoValue;
    if (!resolved) {
        // The device would reject the draw's blend state; drawing unblended is the lesser fault.
        if (CompatReport::IsFirstReport("unresolvedBlendDX9"))
            WARN_LOG(G3D, "Unresolved blend state: factors %d %d %d %d, equations %d %d", blend.srcColor,
                     blend.dstColor, blend.srcAlpha, blend.dstAlpha, blend.eqColor, blend.eqAlpha);
        dxstate.blend.disable();
        return false;
    }
    dxstate.blend.enable();
    // Direct3D 9 ignores the alpha factors and the alpha operation unless separate alpha blending
    // is on.
    dxstate.blendSeparate.enable();
    dxstate.blendEquation.set(opColor, opAlpha);
    SetBlendFactorsDX9(factors[0], factors[1], factors[2], factors[3]);
    if (blend.hasBlendColor) {
        // Direct3D takes A8R8G8B8: red and blue change places.
        const uint32_t c = blend.blendColor;
        // For example 0x80112233 keeps 0x80002200, moves 0x33 up and 0x11 down, and gives
        // 0x80332211.
        dxstate.blendColor.set((c & 0xFF00FF00) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF));
    }
    return true;
}

void StateMappingDX9::DirtyUniform(UniformDirtyBits bits) {
    if (dirtyUniforms)
        *dirtyUniforms |= bits;
}

void StateMappingDX9::ApplyGeStateDX9(int prim) {
    const bool clearMode = On(0xD3);
    // In clear mode or with texturing off the changed flag stays set, so the next textured draw
    // still makes the selection. The key flag is read only after the selection has run.
    if (geDerived.textureChanged && !clearMode && On(0x1E)) {
        SelectTextureDX9(textureCache);
        geDerived.textureChanged = 0;
        if (geDerived.textureKeyFlags[1])
            DirtyUniform(DirtyTexClamp);
    }

    // No copy of the render target to blend against in this backend.
    geDerived.textureKeyFlags[2] = 0;
    BlendSetup blend;
    ComputeBlendSetup(blend, false);

    const EmulatedFramebuffer *target = framebufferManager ? framebufferManager->currentRenderTarget : nullptr;
    ViewportScissorSetup vs;
    ComputeViewportAndScissor(g_Config.iRenderingMode != 0, target ? target->renderWidth : 480.0f,
                              target ? target->renderHeight : 272.0f, target ? target->bufferWidth : 480,
                              target ? target->bufferHeight : 272, vs);

    // The result can be ignored: on failure blending is already off and the draw goes on
    // unblended.
    ApplyBlendSetupDX9(blend);
    if (blend.shaderSourceFactor)
        DirtyUniform(DirtyShaderBlend);  // the shader multiplies by fixed colour A

    if (clearMode)
        ApplyClearState();
    else
        ApplyDrawState(prim);

    // Direct3D's origin is the top left in both rendering modes: no flip.
    if (vs.scissorEnabled) {
        dxstate.scissorTest.enable();
        dxstate.scissorRect.set(vs.scissorX, vs.scissorY, vs.scissorW, vs.scissorH);
    } else {
        dxstate.scissorTest.disable();
    }
    // The fractions are dropped, 12.9 becoming 12. The step through int matters because converting
    // a negative float straight to an unsigned type is undefined.
    dxstate.viewport.set(DWORD(int(vs.viewportX)), DWORD(int(vs.viewportY)), DWORD(int(vs.viewportW)),
                         DWORD(int(vs.viewportH)), vs.depthRangeMin, vs.depthRangeMax);

    if (vs.projectionChanged)
        DirtyUniform(DirtyProjMatrix);
    if (vs.depthChanged)
        DirtyUniform(DirtyDepthRange);
}

void StateMappingDX9::ApplyClearState() {
    const uint32_t clear = Reg(0xD3);
    const bool colorOn = (clear & 0x100) != 0, alphaOn = (clear & 0x200) != 0, depthOn = (clear & 0x400) != 0;
    dxstate.cullMode.set(D3DCULL_NONE);
    // Direct3D 9 writes no depth while the depth test is off, so a clear keeps the test on and
    // lets each pixel pass.
    dxstate.depthTest.enable();
    dxstate.depthFunc.set(D3DCMP_ALWAYS);
    // AlwaysDepthWrite marks the target but does not change what the clear writes here.
    dxstate.depthWrite.set(depthOn);
    if (depthOn || g_Config.bAlwaysDepthWrite)
        MarkDepthWritten(framebufferManager);
    // The mask bits are red 1, green 2, blue 4 and alpha 8: colour alone gives 7, colour with
    // alpha 15, neither 0.
    dxstate.colorMask.set((colorOn ? 7 : 0) | (alphaOn ? 8 : 0));
    if (alphaOn && !g_Config.bDisableStencilTest) {
        dxstate.stencilTest.enable();
        // All three outcomes replace, so a covered pixel's stencil becomes 255 whatever it held.
        dxstate.stencilOp.set(D3DSTENCILOP_REPLACE, D3DSTENCILOP_REPLACE, D3DSTENCILOP_REPLACE);
        dxstate.stencilFunc.set(D3DCMP_ALWAYS, 255, 255);
        dxstate.stencilMask.set(255);
    } else {
        dxstate.stencilTest.disable();
    }
}

void StateMappingDX9::ApplyDrawState(int prim) {
    const bool through = (Reg(0x12) >> 23) & 1;
    // Through-mode vertices and rectangles are drawn unculled even when the culling register is
    // on.
    if (through || prim == 6 || !On(0x1D))
        dxstate.cullMode.set(D3DCULL_NONE);
    else
        dxstate.cullMode.set((Reg(0x9B) & 1) ? D3DCULL_CCW : D3DCULL_CW);

    if (On(0x23)) {
        dxstate.depthTest.enable();
        dxstate.depthFunc.set(kComparisons[Reg(0xDE) & 7]);
        // AlwaysDepthWrite is not applied in this backend.
        const bool depthWrite = !(Reg(0xE7) & 1);
        // The register bit is inverted: a set bit forbids depth writes. With the test off this
        // state is left alone, since no depth is written then.
        dxstate.depthWrite.set(depthWrite);
        if (depthWrite)
            MarkDepthWritten(framebufferManager);
    } else {
        dxstate.depthTest.disable();
    }

    const WriteChannels channels = ComputeWriteChannels();
    dxstate.colorMask.set((channels.r ? 1 : 0) | (channels.g ? 2 : 0) | (channels.b ? 4 : 0) |
                          (channels.a ? 8 : 0));

    StencilSetup stencil;
    ComputeStencilSetup(stencil);
    if (stencil.enabled) {
        dxstate.stencilTest.enable();
        dxstate.stencilFunc.set(kComparisons[stencil.testFunc & 7], stencil.ref, stencil.mask);
        dxstate.stencilOp.set(kStencilOps[stencil.opFail & 7], kStencilOps[stencil.opDepthFail & 7],
                              kStencilOps[stencil.opPass & 7]);
        dxstate.stencilMask.set(stencil.writeMask);
    } else {
        dxstate.stencilTest.disable();
    }
}

// Skips clear mode just as the selection in ApplyGeStateDX9 does.
void StateMappingDX9::ApplyGeStateLateDX9() {
    if (!On(0xD3))
        BindSelectedTextureDX9(textureCache);
}
