/*
 * Translates GE register state into the two structures that describe a Vulkan draw: the raster key
 * with the fixed pipeline state, and the dynamic state with viewport, scissor, stencil values and
 * blend colour. BuildVulkanRenderState clears both, packs blending, then takes either the
 * clear-mode or the normal-draw path, and finally adds topology, viewport and scissor. The packers
 * write only the fields that apply and rely on that clearing for the rest. Besides its outputs it
 * changes shared state: it adds dirty bits for the uniforms and marks the render target once depth
 * may be written.
 */
#include "GPU/Vulkan/StateMappingVulkan.h"

#include <vulkan/vulkan_core.h>

#include <algorithm>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

// Indexed by the blend setup's factor code, so the order must follow that numbering. Code 16, the
// last entry, gives kVulkanNoEnum on purpose, the same answer Lookup gives for a code beyond the
// table.
constexpr uint32_t kBlendFactors[] = {
    VK_BLEND_FACTOR_ZERO,           VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,      VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_DST_COLOR,      VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,      VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,      VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
    VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_SRC1_ALPHA,     VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
    kVulkanNoEnum,  // the fixed colour the setup could not resolve
};
constexpr uint32_t kBlendOps[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                  VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};
// Indexed by the 3-bit GE comparison code, which is ordered differently from VkCompareOp: code 1
// is ALWAYS here, while Vulkan's value 1 is LESS. The depth and stencil tests share this table.
constexpr uint32_t kComparisons[] = {VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_ALWAYS,
                                     VK_COMPARE_OP_EQUAL,     VK_COMPARE_OP_NOT_EQUAL,
                                     VK_COMPARE_OP_LESS,      VK_COMPARE_OP_LESS_OR_EQUAL,
                                     VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};
// The GE code has 3 bits but only 0 to 5 name an operation; the two KEEP entries at the end make
// codes 6 and 7 leave the stencil alone and keep the masked index inside the table.
constexpr uint32_t kStencilOps[] = {VK_STENCIL_OP_KEEP,
                                    VK_STENCIL_OP_ZERO,
                                    VK_STENCIL_OP_REPLACE,
                                    VK_STENCIL_OP_INVERT,
                                    VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                                    VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                    VK_STENCIL_OP_KEEP,
                                    VK_STENCIL_OP_KEEP};
constexpr uint32_t kTopologies[] = {
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST,     VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
    VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,  // rectangles arrive expanded to triangles
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
};
// PackDraw stores the register's 4-bit operation in the key without a table, which works only
// while both numberings agree; this checks three points of the Vulkan side.
static_assert(VK_LOGIC_OP_CLEAR == 0 && VK_LOGIC_OP_COPY == 3 && VK_LOGIC_OP_SET == 15,
              "GE logic operations number like VkLogicOp");

// Bounds-checked table access: a code outside the table yields kVulkanNoEnum, which
// PackBlendSetupVulkan treats as unresolved.
template <size_t N>
uint32_t Lookup(const uint32_t (&table)[N], int code) {
    return code >= 0 && size_t(code) < N ? table[code] : kVulkanNoEnum;
}

// Keeps the low 24 bits, the parameter of a GE command word; the top byte holds the command
// number.
uint32_t Reg(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}

// Only ever sets the flag. It is called when the state enables depth writes, before anything is
// drawn, and does nothing without a current render target.
void MarkDepthWritten(FramebufferCommon *framebufferManager) {
    if (framebufferManager && framebufferManager->currentRenderTarget)
        framebufferManager->currentRenderTarget->depthWritten = 1;
}

// Clear mode ignores the ordinary tests: bits 8, 9 and 10 of register 0xD3 choose colour, alpha
// and depth. For example 0x501 has clear mode on with colour and depth, giving a colour mask of 7,
// depth writes on and no stencil.
void PackClear(FramebufferCommon *framebufferManager, VulkanRasterKey &key, VulkanDynamicState &dynState) {
    const uint32_t clear = Reg(0xD3);
    const bool colorOn = (clear & 0x100) != 0, alphaOn = (clear & 0x200) != 0, depthOn = (clear & 0x400) != 0;
    key.cullMode = 0;
    // Vulkan writes no depth while the depth test is disabled, so the test stays on and ALWAYS
    // lets every fragment through.
    key.depthTestEnable = 1;
    key.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    key.logicOpEnable = 0;
    key.depthWriteEnable = depthOn;
    if (depthOn)
        MarkDepthWritten(framebufferManager);
    key.colorWriteMask = (colorOn ? 7 : 0) | (alphaOn ? 8 : 0);
    // Destination alpha is kept in the stencil buffer as well, so clearing alpha also replaces the
    // stencil. The compare mask can stay 0 because ALWAYS does not depend on it.
    if (alphaOn) {
        key.stencilTestEnable = 1;
        key.stencilCompareOp = VK_COMPARE_OP_ALWAYS;
        key.stencilPassOp = VK_STENCIL_OP_REPLACE;
        key.stencilFailOp = VK_STENCIL_OP_REPLACE;
        key.stencilDepthFailOp = VK_STENCIL_OP_REPLACE;
        dynState.useStencil = 1;
        dynState.stencilRef = 0xFF;
        dynState.stencilWriteMask = 0xFF;
    }
}

void PackDraw(FramebufferCommon *framebufferManager, int prim, VulkanRasterKey &key,
              VulkanDynamicState &dynState) {
    if (LogicOpOnDevice()) {
        key.logicOpEnable = 1;
        key.logicOp = Reg(0xE6) & 0xF;
    }

    const bool through = (Reg(0x12) >> 23) & 1;
    // Rectangles (primitive 6) and through-mode vertices are never culled; for them cullMode keeps
    // the 0 from the initial clearing, which is VK_CULL_MODE_NONE.
    if (!through && prim != 6 && On(0x1D))
        key.cullMode = (Reg(0x9B) & 1) ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_BACK_BIT;

    if (On(0x23)) {
        key.depthTestEnable = 1;
        key.depthCompareOp = kComparisons[Reg(0xDE) & 7];
        // The register bit is a write-protect bit, hence the negation: 1 means that depth is
        // tested but not written.
        key.depthWriteEnable = !(Reg(0xE7) & 1);
        if (key.depthWriteEnable)
            MarkDepthWritten(framebufferManager);
    } else {
        // depthTestEnable stays 0 here, so depth is neither tested nor written.
        key.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    }

    const WriteChannels channels = ComputeWriteChannels();
    // One bit per channel in the order of VkColorComponentFlagBits: red and blue without green or
    // alpha give 1 | 4 = 5.
    key.colorWriteMask = (channels.r ? 1 : 0) | (channels.g ? 2 : 0) | (channels.b ? 4 : 0) | (channels.a ? 8 : 0);

    StencilSetup stencil;
    ComputeStencilSetup(stencil);
    if (stencil.enabled) {
        key.stencilTestEnable = 1;
        key.stencilCompareOp = kComparisons[stencil.testFunc & 7];
        key.stencilPassOp = kStencilOps[stencil.opPass & 7];
        key.stencilFailOp = kStencilOps[stencil.opFail & 7];
        key.stencilDepthFailOp = kStencilOps[stencil.opDepthFail & 7];
        // Reference and masks go into the dynamic state and not the key, so draws that differ only
        // in these values have equal keys.
        dynState.useStencil = 1;
        dynState.stencilRef = stencil.ref;
        dynState.stencilCompareMask = stencil.mask;
        dynState.stencilWriteMask = stencil.writeMask;
    }
}

}  // namespace

uint32_t VulkanBlendFactor(uint8_t code) { return Lookup(kBlendFactors, code); }
uint32_t VulkanBlendOp(uint8_t code) { return Lookup(kBlendOps, code); }

// Returns false, with the key and dynamic state untouched, when a factor or equation has no Vulkan
// value. Disabled blending is a success that also writes nothing, so blendEnable keeps the
// caller's value, which is 0 after the clearing in BuildVulkanRenderState.
bool PackBlendSetupVulkan(const BlendSetup &blend, VulkanRasterKey &key, VulkanDynamicState &dynState) {
    if (!blend.enabled)
        return true;
    // All six values are resolved before the first is stored, so a bad one cannot leave the key
    // half filled.
    const uint32_t values[6] = {VulkanBlendFactor(blend.srcColor), VulkanBlendFactor(blend.dstColor),
                                VulkanBlendFactor(blend.srcAlpha), VulkanBlendFactor(blend.dstAlpha),
                                VulkanBlendOp(blend.eqColor),      VulkanBlendOp(blend.eqAlpha)};
    for (uint32_t value : values) {
        if (value == kVulkanNoEnum) {
            // A pipeline with this state would be invalid; drawing unblended is the lesser fault.
            if (CompatReport::IsFirstReport("unresolvedBlendVulkan"))
                WARN_LOG(G3D, "Unresolved blend state: factors %d %d %d %d, equations %d %d", blend.srcColor,
                         blend.dstColor, blend.srcAlpha, blend.dstAlpha, blend.eqColor, blend.eqAlpha);
            return false;
        }
    }
    key.blendEnable = 1;
    key.srcColor = values[0];
    key.destColor = values[1];
    key.srcAlpha = values[2];
    key.destAlpha = values[3];
    key.colorOp = values[4];
    key.alphaOp = values[5];
    dynState.useBlendColor = blend.hasBlendColor;
    if (blend.hasBlendColor)
        dynState.blendColor = blend.blendColor;
    return true;
}

void BuildVulkanRenderState(FramebufferCommon *framebufferManager, UniformDirtyBits &pendingDirty, int prim,
                            VulkanRasterKey &key, VulkanDynamicState &dynState) {
    // Clearing the whole structures gives every field that is skipped later a defined value, so
    // equal states do not differ through leftovers of an earlier draw.
    memset(&key, 0, sizeof(key));
    memset(&dynState, 0, sizeof(dynState));

    // No copy of the render target to blend against in this backend.
    geDerived.textureKeyFlags[2] = 0;
    BlendSetup blend;
    ComputeBlendSetup(blend, false);

    const EmulatedFramebuffer *target = framebufferManager ? framebufferManager->currentRenderTarget : nullptr;
    // Without a render target the sizes fall back to the PSP screen, 480 by 272.
    const float renderW = target ? target->renderWidth : 480.0f, renderH = target ? target->renderHeight : 272.0f;
    ViewportScissorSetup vs;
    ComputeViewportAndScissor(g_Config.iRenderingMode != 0, renderW, renderH, target ? target->bufferWidth : 480,
                              target ? target->bufferHeight : 272, vs);

    // The result is ignored because a failure leaves blending off, which is the wanted fallback.
    PackBlendSetupVulkan(blend, key, dynState);
    if (blend.shaderSourceFactor)
        pendingDirty |= DirtyShaderBlend;  // the shader multiplies by fixed colour A

    if (On(0xD3))
        PackClear(framebufferManager, key, dynState);
    else
        PackDraw(framebufferManager, prim, key, dynState);

    // The mask keeps the index within the eight entries; rectangles and triangle lists both become
    // TRIANGLE_LIST.
    key.topology = kTopologies[prim & 7];

    dynState.viewportX = vs.viewportX;
    dynState.viewportY = vs.viewportY;
    dynState.viewportW = vs.viewportW;
    dynState.viewportH = vs.viewportH;
    // Vulkan takes nothing outside 0..1.
    dynState.minDepth = std::clamp(vs.depthRangeMin, 0.0f, 1.0f);
    dynState.maxDepth = std::clamp(vs.depthRangeMax, 0.0f, 1.0f);
    if (vs.scissorEnabled) {
        dynState.scissorX = vs.scissorX;
        dynState.scissorY = vs.scissorY;
        dynState.scissorW = vs.scissorW;
        dynState.scissorH = vs.scissorH;
    } else {
        // The setup leaves the rectangle unset when the scissor covers the target; the draw engine
        // sets one for every batch, so it must clip nothing.
        dynState.scissorW = int32_t(renderW);
        dynState.scissorH = int32_t(renderH);
    }

    // These bits are added to those already pending, never assigned, so earlier marks survive
    // until the uniforms are updated.
    if (vs.projectionChanged)
        pendingDirty |= DirtyProjMatrix;
    if (vs.depthChanged)
        pendingDirty |= DirtyDepthRange;
}
