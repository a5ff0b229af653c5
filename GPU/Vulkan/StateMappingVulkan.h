#pragma once

// The GE's per-draw render state condensed for Vulkan: what pipelines bake in goes into a 64-bit
// raster key, what the draw engine sets as dynamic state (viewport, scissor, stencil reference
// and masks, blend constants) into a small record. This backend never blends in the shader
// against a copy of the render target, has no dither state and never flips the picture.

#include <cstdint>
#include <cstring>

#include "GPU/Common/GeCommandTable.h"

class FramebufferCommon;
struct BlendSetup;

// Every field holds a valid Vulkan enumeration (or 0 with its enable off), so a key can go to
// pipeline creation as it is. Compared and ordered as its eight bytes.
struct VulkanRasterKey {
    // Word 0.
    uint32_t blendEnable : 1;
    uint32_t srcColor : 5;  // VkBlendFactor
    uint32_t destColor : 5;
    uint32_t srcAlpha : 5;
    uint32_t destAlpha : 5;
    uint32_t colorOp : 3;  // VkBlendOp
    uint32_t alphaOp : 3;
    uint32_t logicOpEnable : 1;
    uint32_t logicOp : 4;  // VkLogicOp
    // Word 1.
    uint32_t colorWriteMask : 4;  // 1 red, 2 green, 4 blue, 8 alpha
    uint32_t depthTestEnable : 1;
    uint32_t depthWriteEnable : 1;
    uint32_t depthCompareOp : 3;  // VkCompareOp
    uint32_t stencilTestEnable : 1;
    uint32_t stencilCompareOp : 3;
    uint32_t stencilPassOp : 4;  // VkStencilOp
    uint32_t stencilFailOp : 4;
    uint32_t stencilDepthFailOp : 4;
    uint32_t cullMode : 2;  // 0 none, VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT
    uint32_t topology : 4;  // VkPrimitiveTopology
    uint32_t unused : 1;

    uint64_t Bits() const {
        uint64_t bits;
        memcpy(&bits, this, sizeof(bits));
        return bits;
    }
    bool operator==(const VulkanRasterKey &other) const { return Bits() == other.Bits(); }
    bool operator<(const VulkanRasterKey &other) const { return Bits() < other.Bits(); }
};
static_assert(sizeof(VulkanRasterKey) == 8);

// Zeroed as a whole before filling, padding included.
struct VulkanDynamicState {
    float viewportX, viewportY, viewportW, viewportH;
    float minDepth, maxDepth;
    int32_t scissorX, scissorY, scissorW, scissorH;
    uint8_t useBlendColor;
    uint32_t blendColor;  // red in the lowest byte, alpha in the highest; each byte / 255 is a constant
    uint8_t useStencil;
    uint8_t stencilRef;
    uint8_t stencilWriteMask;
    uint8_t stencilCompareMask;
};
static_assert(sizeof(VulkanDynamicState) == 52);

// Translations of the setup's blend codes and the GE's codes; codes outside a table give
// kVulkanNoEnum.
constexpr uint32_t kVulkanNoEnum = 0x7FFFFFFF;
uint32_t VulkanBlendFactor(uint8_t code);
uint32_t VulkanBlendOp(uint8_t code);

// Packs the blend fields of the key and the blend colour from the setup. A factor or operation with
// no Vulkan form leaves blending off (false, logged once per run), so it never reaches a pipeline.
bool PackBlendSetupVulkan(const BlendSetup &blend, VulkanRasterKey &key, VulkanDynamicState &dynState);

// Called by the Vulkan draw engine for every batch before it asks for a pipeline. prim is the GE
// primitive type (6 rectangles, which arrive as triangles). The current render target comes from
// framebufferManager (may be null); the uniform groups this raises are ORed into pendingDirty.
void BuildVulkanRenderState(FramebufferCommon *framebufferManager, UniformDirtyBits &pendingDirty, int prim,
                            VulkanRasterKey &key, VulkanDynamicState &dynState);
