/*
 * Checks how GE registers and settings become a Vulkan pipeline key and the dynamic state, without
 * making a device. A test writes the global registers, Build hands them to BuildVulkanRenderState,
 * and the two results are compared with values worked out by hand. The builder also adds to the
 * pending uniform bits and marks the render target as depth-written, so those are checked as well.
 * ResetDraw has to run before each new case, because registers, settings and the target's mark
 * last from one build to the next. Further tests cover the key's bit layout and blend codes that
 * Vulkan cannot express.
 */
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/StateMappingVulkan.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using namespace gpu_test;

namespace {

// Primitive codes as the GE numbers them. The table below also uses 2 for a line strip, 5 for a
// triangle fan and 7, which falls back to points.
constexpr int kTriangles = 3;
constexpr int kRectangles = 6;
// A bit of the vertex type, which the cases write through register 0x12.
constexpr uint32_t kThroughMode = 1u << 23;

// A framebuffer manager whose drawing and transfer hooks do nothing. The tests need it only to
// carry currentRenderTarget into the builder.
class NoTransferFramebuffer : public FramebufferCommon {
protected:
    void RebindRenderTarget() override {}
    void UploadMemoryRange(uint32_t, uint32_t, bool) override {}
    void ReadbackRegion(EmulatedFramebuffer *, bool, int, int, int, int) override {}
    void DrawPixelsToTarget(EmulatedFramebuffer *, int, int, const uint8_t *, uint32_t, int, int, int) override {}
    void DrawPixelsToOutput(const uint8_t *, uint32_t, int, bool) override {}
    void PrepareForTransfer() override {}
    void BlitTargets(EmulatedFramebuffer *, int, int, EmulatedFramebuffer *, int, int, int, int, int) override {}
    void ResizeTarget(EmulatedFramebuffer *, int, int, bool) override {}
    void OnTargetCreated(EmulatedFramebuffer *) override {}
    void OnTargetSwitched(EmulatedFramebuffer *, EmulatedFramebuffer *, bool) override {}
    void OnTargetReselected(EmulatedFramebuffer *, bool) override {}
};

// Text for failure messages. The keys themselves are compared by their bits, so a field left out
// here would still be checked.
std::string Describe(const VulkanRasterKey &k) {
    char text[400];
    snprintf(text, sizeof(text),
             "blend %u src %u dst %u srcA %u dstA %u op %u opA %u logic %u/%u mask %u depth %u/%u/%u "
             "stencil %u cmp %u pass %u fail %u zfail %u cull %u topology %u",
             k.blendEnable, k.srcColor, k.destColor, k.srcAlpha, k.destAlpha, k.colorOp, k.alphaOp, k.logicOpEnable,
             k.logicOp, k.colorWriteMask, k.depthTestEnable, k.depthWriteEnable, k.depthCompareOp,
             k.stencilTestEnable, k.stencilCompareOp, k.stencilPassOp, k.stencilFailOp, k.stencilDepthFailOp,
             k.cullMode, k.topology);
    return text;
}

// This text is the comparison itself, since the test compares the two strings. A field added to
// the dynamic state is not checked until it is added here. %g prints six significant digits, which
// is why the depth range gets a closer check of its own.
std::string Describe(const VulkanDynamicState &d) {
    char text[400];
    snprintf(text, sizeof(text),
             "viewport %g %g %g %g depth %g %g scissor %d %d %d %d blendColor %u %08x stencil %u ref %02x "
             "write %02x compare %02x",
             d.viewportX, d.viewportY, d.viewportW, d.viewportH, d.minDepth, d.maxDepth, d.scissorX, d.scissorY,
             d.scissorW, d.scissorH, d.useBlendColor, d.blendColor, d.useStencil, d.stencilRef, d.stencilWriteMask,
             d.stencilCompareMask);
    return text;
}

// Each case starts from a zeroed register file with an 8888 frame buffer, rendering to a
// 960 x 544 target for a 480 x 272 buffer (twice the size).
class StateMappingVulkanTest : public ::testing::Test {
protected:
    // Saves the settings and emulation parameters before changing them, and points the framebuffer
    // manager at the test's own target.
    void SetUp() override {
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        savedParams_ = *CurrentEmulationParameters();
        // The window is made as large as the render target, so rendering straight to the window
        // gives the same scale of two.
        CurrentEmulationParameters()->pixelWidth = 960;
        CurrentEmulationParameters()->pixelHeight = 544;
        CompatReport::Startup();
        target_.renderWidth = 960;
        target_.renderHeight = 544;
        target_.bufferWidth = 480;
        target_.bufferHeight = 272;
        framebuffers_.currentRenderTarget = &target_;
        ResetDraw();
    }
    void TearDown() override {
        // The target belongs to the fixture, so the manager lets go of it before either is
        // destroyed.
        framebuffers_.currentRenderTarget = nullptr;
        CompatReport::Teardown();
        *CurrentEmulationParameters() = savedParams_;
        g_Config = savedConfig_;
        ResetGeState();
    }

    // Puts registers, settings and outputs back to the common start. The register reset comes
    // first, because the derived values set after it belong to the GE state it clears.
    void ResetDraw() {
        ResetGeState();
        // Min and max blending is there from the start. Logic operations are not, so the cases
        // that need them add that flag.
        geDerived.featureFlags = GpuFeature::BlendMinMax;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        // Format 3 is 8888, which has stored alpha bits. The case that writes 0 here gets 565,
        // which has none.
        SetReg(0xD2, 3);
        // Nonzero renders to the target. One case sets 0 to go straight to the window.
        g_Config.iRenderingMode = 1;
        g_Config.bDisableSlowFramebufEffects = false;
        g_Config.bAlwaysDepthWrite = false;
        g_Config.bDisableStencilTest = false;
        target_.depthWritten = 0;
        dirty_ = 0;
    }

    // Runs the builder on the current globals. The outputs are overwritten on each call, but
    // dirty_ is passed on as it is and collects bits until a test clears it.
    void Build(int prim = kTriangles) {
        // Garbage in the outputs shows whether they are zeroed before filling.
        memset(&key_, 0xA5, sizeof(key_));
        memset(&dyn_, 0xA5, sizeof(dyn_));
        BuildVulkanRenderState(&framebuffers_, dirty_, prim, key_, dyn_);
    }

    Config savedConfig_;
    EmulationParameters savedParams_;
    EmulatedFramebuffer target_{};
    NoTransferFramebuffer framebuffers_;
    UniformDirtyBits dirty_ = 0;
    VulkanRasterKey key_;
    VulkanDynamicState dyn_;
};

// What the zeroed registers give: nothing blended or tested, colour written, a triangle list, an
// empty viewport and the 1 x 1 scissor at the origin scaled by two.
VulkanRasterKey DefaultKey() {
    // Zero is a real value in the remaining fields: VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
    // VK_STENCIL_OP_KEEP and VK_CULL_MODE_NONE. A case that does not mention a field expects that.
    // The write mask 7 is red, green and blue; alpha, 8, is added only when stencil values are
    // written.
    VulkanRasterKey k{};
    k.colorWriteMask = 7;
    k.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    return k;
}

VulkanDynamicState DefaultDynamic() {
    VulkanDynamicState d;
    // The viewport and the depth range stay at zero because the GE viewport registers are zero
    // too.
    memset(&d, 0, sizeof(d));
    d.scissorW = 2;
    d.scissorH = 2;
    return d;
}

// One row of the table: setGe writes the globals, key and dyn then change the default results into
// the expected ones.
struct StateCase {
    const char *name;
    std::function<void()> setGe;
    std::function<void(VulkanRasterKey &)> key;  // changes from DefaultKey
    // The test calls this without checking, so a row that leaves it out needs an empty function
    // and not an empty std::function, which would throw. Rows that set prim or depthWritten have
    // to write it out, as those fields come after it.
    std::function<void(VulkanDynamicState &)> dyn = [](VulkanDynamicState &) {};
    int prim = kTriangles;
    bool depthWritten = false;
};

// The test word holds the function, the reference at bit 8 and the compare mask at bit 16. The
// operations word holds the one for stencil fail, then depth fail at bit 8 and pass at bit 16.
void SetStencil(uint32_t test, uint32_t ops) {
    SetReg(0x24, 1);
    SetReg(0xDC, test);
    SetReg(0xDD, ops);
}

// Built once and kept. The lambdas only describe the changes; they run later, after the test has
// reset the state for their row.
const std::vector<StateCase> &StateCases() {
    static const std::vector<StateCase> cases = {
        {"alpha blending keeps the stored alpha", [] { SetBlend(2, 3); },
         [](VulkanRasterKey &k) {
             k.blendEnable = 1;
             k.srcColor = VK_BLEND_FACTOR_SRC_ALPHA;
             k.destColor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
             // Source alpha times 0 plus stored alpha times 1 leaves the stored alpha as it was.
             k.srcAlpha = VK_BLEND_FACTOR_ZERO;
             k.destAlpha = VK_BLEND_FACTOR_ONE;
         }},
        {"a fixed colour becomes the blend constant, red still in the lowest byte",
         [] {
             // Factor 10 selects a fixed colour, A from register 0xE0 for the source and B from
             // 0xE1 for the destination. White B is the same as the factor ONE, which leaves the
             // single blend constant free for A.
             SetBlend(10, 10);
             SetReg(0xE0, 0x804020);
             SetReg(0xE1, 0xFFFFFF);
         },
         [](VulkanRasterKey &k) {
             k.blendEnable = 1;
             k.srcColor = VK_BLEND_FACTOR_CONSTANT_COLOR;
             k.destColor = VK_BLEND_FACTOR_ONE;
             k.destAlpha = VK_BLEND_FACTOR_ONE;
         },
         [](VulkanDynamicState &d) {
             d.useBlendColor = 1;
             // The register's 24 bits are kept in order and a full alpha is put on top: 0xFF000000
             // | 0x804020.
             d.blendColor = 0xFF804020;
         }},
        {"white and black fixed colours leave blending off",
         [] {
             // White A is ONE and B, left at zero, is ZERO. The result is the source itself, which
             // is what drawing without blending gives.
             SetBlend(10, 10);
             SetReg(0xE0, 0xFFFFFF);
         },
         [](VulkanRasterKey &) {}},
        {"min and reverse subtract",
         [] { SetBlend(2, 3, 3); },
         [](VulkanRasterKey &k) {
             // Equation 3 is min. Only the colour operation changes; the alpha operation stays at
             // add.
             k.blendEnable = 1;
             k.srcColor = VK_BLEND_FACTOR_SRC_ALPHA;
             k.destColor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
             k.destAlpha = VK_BLEND_FACTOR_ONE;
             k.colorOp = VK_BLEND_OP_MIN;
         }},
        // Never blended in the shader here, even with slow effects allowed.
        {"absolute difference as max", [] { SetBlend(2, 3, 5); },
         [](VulkanRasterKey &k) {
             k.blendEnable = 1;
             k.srcColor = VK_BLEND_FACTOR_SRC_ALPHA;
             k.destColor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
             k.destAlpha = VK_BLEND_FACTOR_ONE;
             k.colorOp = VK_BLEND_OP_MAX;
         }},
        {"logic operation with the device feature",
         [] {
             // Added to the flags and not assigned, so that min and max blending stays available.
             geDerived.featureFlags |= GpuFeature::LogicOp;
             SetReg(0x28, 1);
             SetReg(0xE6, 6);
         },
         [](VulkanRasterKey &k) {
             k.logicOpEnable = 1;
             // The GE's operation codes have the same numbers as VkLogicOp in these cases: 6 is
             // XOR, 15 is SET and 3 is COPY.
             k.logicOp = VK_LOGIC_OP_XOR;
         }},
        {"logic operation SET is the last one",
         [] {
             geDerived.featureFlags |= GpuFeature::LogicOp;
             SetReg(0x28, 1);
             SetReg(0xE6, 15);
         },
         [](VulkanRasterKey &k) {
             // 15 is the largest value that the four-bit logicOp field can hold.
             k.logicOpEnable = 1;
             k.logicOp = VK_LOGIC_OP_SET;
         }},
        {"logic operation COPY stays off",
         [] {
             // COPY writes the source unchanged, exactly as with no logic operation, so enabling
             // it would only split pipelines that behave alike.
             geDerived.featureFlags |= GpuFeature::LogicOp;
             SetReg(0x28, 1);
             SetReg(0xE6, 3);
         },
         [](VulkanRasterKey &) {}},
        {"without the device feature a NOOP becomes a blend and the logic fields stay 0",
         [] {
             SetReg(0x28, 1);
             SetReg(0xE6, 5);
         },
         [](VulkanRasterKey &k) {
             // NOOP keeps the stored colour, and source times 0 plus destination times 1 does the
             // same. The alpha factors replace the stored alpha instead, but the write mask of 7
             // keeps alpha from being written.
             k.blendEnable = 1;
             k.srcColor = VK_BLEND_FACTOR_ZERO;
             k.destColor = VK_BLEND_FACTOR_ONE;
             k.srcAlpha = VK_BLEND_FACTOR_ONE;
             k.destAlpha = VK_BLEND_FACTOR_ZERO;
         }},
        {"cull face 0 culls the back", [] { SetReg(0x1D, 1); },
         [](VulkanRasterKey &k) { k.cullMode = VK_CULL_MODE_BACK_BIT; }},
        {"cull face 1 culls the front",
         [] {
             // 0x1D turns culling on and 0x9B chooses the face. The later case that sets 0x9B
             // alone expects no culling.
             SetReg(0x1D, 1);
             SetReg(0x9B, 1);
         },
         [](VulkanRasterKey &k) { k.cullMode = VK_CULL_MODE_FRONT_BIT; }},
        {"straight to the window culls the same",
         [] {
             g_Config.iRenderingMode = 0;
             SetReg(0x1D, 1);
         },
         // Placed in the 960 x 544 window as the output picture is: no offset, the same scissor.
         [](VulkanRasterKey &k) { k.cullMode = VK_CULL_MODE_BACK_BIT; }},
        {"through mode is never culled",
         [] {
             // Culling is on in the registers, yet the through bit of the vertex type overrides
             // it.
             SetReg(0x1D, 1);
             SetReg(0x12, kThroughMode);
         },
         [](VulkanRasterKey &) {},
         [](VulkanDynamicState &d) {
             // Through vertices are already in screen positions, so the viewport is the whole
             // target with depth from 0 to 1, whatever the viewport registers say. The scissor
             // still applies, so it keeps its 2 x 2 default.
             d.viewportW = 960;
             d.viewportH = 544;
             d.maxDepth = 1.0f;
         }},
        {"rectangles are a triangle list and never culled", [] { SetReg(0x1D, 1); }, [](VulkanRasterKey &) {},
         [](VulkanDynamicState &) {}, kRectangles},
        {"culling off", [] { SetReg(0x9B, 1); }, [](VulkanRasterKey &) {}},
        {"line strip", [] {}, [](VulkanRasterKey &k) { k.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP; },
         [](VulkanDynamicState &) {}, 2},
        {"triangle fan", [] {}, [](VulkanRasterKey &k) { k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN; },
         [](VulkanDynamicState &) {}, 5},
        {"primitive 7 is points", [] {}, [](VulkanRasterKey &k) { k.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; },
         [](VulkanDynamicState &) {}, 7},
        {"depth greater with writes marks the target",
         [] {
             // GE comparison codes are not Vulkan's: 6 here means greater, while 6 in VkCompareOp
             // is greater-or-equal. They have to be translated and cannot be cast.
             SetReg(0x23, 1);
             SetReg(0xDE, 6);
         },
         [](VulkanRasterKey &k) {
             k.depthTestEnable = 1;
             // Register 0xE7 is a write inhibit. Left at zero it allows depth writes, and the next
             // case sets it to 1 to stop them.
             k.depthWriteEnable = 1;
             k.depthCompareOp = VK_COMPARE_OP_GREATER;
         },
         [](VulkanDynamicState &) {}, kTriangles, true},
        {"depth less-equal without writes, whatever AlwaysDepthWrite says",
         [] {
             g_Config.bAlwaysDepthWrite = true;
             SetReg(0x23, 1);
             SetReg(0xDE, 5);
             SetReg(0xE7, 1);
         },
         [](VulkanRasterKey &k) {
             k.depthTestEnable = 1;
             k.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
         }},
        {"depth test off ignores its function and mask",
         [] {
             // The test's enable register, 0x23, stays off, so the function in 0xDE must not reach
             // the key. Otherwise equal draws would get different pipelines.
             SetReg(0xDE, 4);
             SetReg(0xE7, 0);
         },
         [](VulkanRasterKey &) {}},
        {"green masked, alpha unwritten without stencil", [] { SetReg(0xE8, 0x00FF00); },
         [](VulkanRasterKey &k) { k.colorWriteMask = 1 | 4; }},
        {"stencil test, operations, reference and masks",
         [] {
             // Function 3 is not-equal, the reference 0x40 and the compare mask 0xF0. The
             // operations are 1 zero on stencil fail, 3 invert on depth fail and 2 replace on
             // pass.
             SetStencil(3 | 0x40 << 8 | 0xF0 << 16, 1 | 3 << 8 | 2 << 16);
             // Set bits protect the stencil, so the write mask is the inverse: ~0x0F & 0xFF =
             // 0xF0.
             SetReg(0xE9, 0x0F);
         },
         [](VulkanRasterKey &k) {
             k.colorWriteMask = 0xF;  // a replace writes the stencil value through alpha
             k.stencilTestEnable = 1;
             k.stencilCompareOp = VK_COMPARE_OP_NOT_EQUAL;
             k.stencilFailOp = VK_STENCIL_OP_ZERO;
             k.stencilDepthFailOp = VK_STENCIL_OP_INVERT;
             k.stencilPassOp = VK_STENCIL_OP_REPLACE;
         },
         [](VulkanDynamicState &d) {
             d.useStencil = 1;
             d.stencilRef = 0x40;
             d.stencilCompareMask = 0xF0;
             d.stencilWriteMask = 0xF0;
         }},
        {"saturating stencil steps; 565 keeps no stencil bits",
         [] {
             // 565 stores no alpha, so the expected stencil write mask stays at 0 and the steps
             // change nothing in the buffer. Operation 6 is not a known one and becomes keep.
             SetReg(0xD2, 0);
             SetStencil(7 | 0x40 << 8 | 0xFF << 16, 4 | 5 << 8 | 6 << 16);
         },
         [](VulkanRasterKey &k) {
             k.colorWriteMask = 0xF;
             k.stencilTestEnable = 1;
             k.stencilCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
             k.stencilFailOp = VK_STENCIL_OP_INCREMENT_AND_CLAMP;
             k.stencilDepthFailOp = VK_STENCIL_OP_DECREMENT_AND_CLAMP;
             k.stencilPassOp = VK_STENCIL_OP_KEEP;
         },
         [](VulkanDynamicState &d) {
             d.useStencil = 1;
             d.stencilRef = 0x40;
             d.stencilCompareMask = 0xFF;
         }},
        {"stencil keep never writes alpha; GE operation 7 keeps too",
         [] { SetStencil(0, 7 | 7 << 8 | 7 << 16); },
         [](VulkanRasterKey &k) {
             // Every operation keeps, so alpha is left out of the colour mask, which stays at 7.
             // The stencil test is still on, since function 0 rejects every pixel.
             k.stencilTestEnable = 1;
             k.stencilCompareOp = VK_COMPARE_OP_NEVER;
         },
         [](VulkanDynamicState &d) {
             d.useStencil = 1;
             d.stencilWriteMask = 0xFF;
         }},
        {"stencil disabled by setting",
         [] {
             // The pass operation is replace, so the alpha channel stays in the write mask
             // although the stencil fields of the key and the dynamic state remain zero.
             g_Config.bDisableStencilTest = true;
             SetStencil(3 | 0x40 << 8, 2 << 16);
         },
         // The write-channel rules still see the test register on.
         [](VulkanRasterKey &k) { k.colorWriteMask = 0xF; }},
        {"scissor scaled to the render target",
         [] {
             // Each corner holds x in the low ten bits and y above them, and the second corner is
             // inclusive. From 10,20 to 109,69 is 100 x 50 pixels, which at twice the size is 200
             // x 100 at 20,40.
             SetReg(0xD4, 10 | 20 << 10);
             SetReg(0xD5, 109 | 69 << 10);
         },
         [](VulkanRasterKey &) {},
         [](VulkanDynamicState &d) {
             d.scissorX = 20;
             d.scissorY = 40;
             d.scissorW = 200;
             d.scissorH = 100;
         }},
        {"a scissor covering the target clips nothing", [] { SetReg(0xD5, 479 | 271 << 10); },
         [](VulkanRasterKey &) {},
         [](VulkanDynamicState &d) {
             // The inclusive corner 479,271 gives 480 x 272, scaled to the full 960 x 544.
             d.scissorW = 960;
             d.scissorH = 544;
         }},
        {"viewport and depth range, mirrored vertically without a flip",
         [] {
             // The viewport is a centre and a half size, less an offset kept in sixteenths of a
             // pixel. Across, 2048 - 240 - 1808 = 0 up to 480, which is 0 to 960 on the target.
             // Down, the negative half size gives the same span of 0 to 272 mirrored, and the
             // height stays positive.
             SetReg(0x42, Float24(240.0f));
             SetReg(0x43, Float24(-136.0f));
             SetReg(0x45, Float24(2048.0f));
             SetReg(0x46, Float24(2048.0f));
             SetReg(0x4C, (2048 - 240) << 4);
             SetReg(0x4D, (2048 - 136) << 4);
             SetReg(0x44, Float24(16384.0f));
             SetReg(0x47, Float24(32768.0f));
         },
         [](VulkanRasterKey &) {},
         [](VulkanDynamicState &d) {
             d.viewportW = 960;
             d.viewportH = 544;
             // Depth is centre 32768 plus and minus 16384, so 16384 to 49152, divided by 65535.
             d.minDepth = 16384.0f / 65535.0f;
             d.maxDepth = 49152.0f / 65535.0f;
         }},
        {"clear of colour and depth ignores the draw state",
         [] {
             // Everything set here besides 0xD3 would change a normal draw: logic operation,
             // culling, a depth function of never, a full colour mask, stencil and blending. None
             // of it may show in the key.
             geDerived.featureFlags |= GpuFeature::LogicOp;
             SetReg(0x28, 1);
             SetReg(0xE6, 6);
             // Bit 0 turns clear mode on, 0x100 selects colour and 0x400 depth. The next cases use
             // 0x200 for alpha and stencil.
             SetReg(0xD3, 1 | 0x100 | 0x400);
             SetReg(0x1D, 1);
             SetReg(0x23, 1);
             SetReg(0xDE, 0);
             SetReg(0xE8, 0xFFFFFF);
             SetStencil(3, 2 << 16);
             SetBlend(2, 3);
         },
         [](VulkanRasterKey &k) {
             // Vulkan writes depth only while the depth test is enabled, so a clear turns the test
             // on and lets it always pass.
             k.depthTestEnable = 1;
             k.depthWriteEnable = 1;
         },
         [](VulkanDynamicState &) {}, kTriangles, true},
        {"clear of alpha and stencil replaces with 0xFF",
         [] { SetReg(0xD3, 1 | 0x200); },
         [](VulkanRasterKey &k) {
             // The test is on but depthWriteEnable stays 0, since depth was not selected. The
             // colour mask of 8 is alpha alone.
             k.depthTestEnable = 1;
             k.colorWriteMask = 8;
             k.stencilTestEnable = 1;
             // With all three operations set to replace, the stencil is written however the tests
             // turn out. The compare mask can stay 0 because the comparison always passes.
             k.stencilCompareOp = VK_COMPARE_OP_ALWAYS;
             k.stencilPassOp = VK_STENCIL_OP_REPLACE;
             k.stencilFailOp = VK_STENCIL_OP_REPLACE;
             k.stencilDepthFailOp = VK_STENCIL_OP_REPLACE;
         },
         [](VulkanDynamicState &d) {
             d.useStencil = 1;
             d.stencilRef = 0xFF;
             d.stencilWriteMask = 0xFF;
         }},
        {"clear consults neither AlwaysDepthWrite nor DisableStencilTest",
         [] {
             // Depth writes remain off and the stencil remains on, the same result as in the
             // previous case without these settings.
             g_Config.bAlwaysDepthWrite = true;
             g_Config.bDisableStencilTest = true;
             SetReg(0xD3, 1 | 0x200);
         },
         [](VulkanRasterKey &k) {
             k.depthTestEnable = 1;
             k.colorWriteMask = 8;
             k.stencilTestEnable = 1;
             k.stencilCompareOp = VK_COMPARE_OP_ALWAYS;
             k.stencilPassOp = VK_STENCIL_OP_REPLACE;
             k.stencilFailOp = VK_STENCIL_OP_REPLACE;
             k.stencilDepthFailOp = VK_STENCIL_OP_REPLACE;
         },
         [](VulkanDynamicState &d) {
             d.useStencil = 1;
             d.stencilRef = 0xFF;
             d.stencilWriteMask = 0xFF;
         }},
    };
    return cases;
}

// Runs each row on a fresh state and compares the key, the dynamic state, the target's depth mark
// and the texture key flag that the builder clears.
TEST_F(StateMappingVulkanTest, GeStatesGiveTheKeyAndDynamicStateWorkedOutByHand) {
    for (const StateCase &c : StateCases()) {
        SCOPED_TRACE(c.name);
        ResetDraw();
        // Set before the build so that a builder which leaves it alone is noticed.
        geDerived.textureKeyFlags[2] = 1;
        c.setGe();
        Build(c.prim);
        EXPECT_EQ(geDerived.textureKeyFlags[2], 0);  // no shader blending in this backend

        VulkanRasterKey key = DefaultKey();
        c.key(key);
        // Bits covers fields that the text might miss; the two descriptions show which one
        // differs.
        EXPECT_EQ(key_.Bits(), key.Bits()) << "got      " << Describe(key_) << "\nexpected " << Describe(key);

        VulkanDynamicState dyn = DefaultDynamic();
        c.dyn(dyn);
        EXPECT_EQ(Describe(dyn_), Describe(dyn));
        EXPECT_NEAR(dyn_.minDepth, dyn.minDepth, 1e-7f);
        EXPECT_NEAR(dyn_.maxDepth, dyn.maxDepth, 1e-7f);
        // Zeroed as a whole: the padding after useBlendColor too.
        EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(&dyn_) + 41, "\0\0\0", 3), 0);
        // Pipelines are looked up by the whole eight bytes, so a stray value in the spare bit
        // would make two equal states look different.
        EXPECT_EQ(key_.unused, 0u);
        EXPECT_EQ(target_.depthWritten, c.depthWritten ? 1 : 0);
    }
}

// The pipeline manager compares the key's eight bytes: each field sits at its place in its word.
TEST_F(StateMappingVulkanTest, KeyFieldsSitAtTheirBitsInTheTwoWords) {
    // The widths add up to 32 in word 0 and 31 in word 1, which leaves one spare bit at the top. A
    // field that is moved or widened has to be changed here as well.
    const struct {
        const char *name;
        // A setter function is used because C++ has no pointer to a bit-field.
        void (*set)(VulkanRasterKey &, uint32_t);
        int word, shift, width;
    } fields[] = {
        {"blendEnable", [](VulkanRasterKey &k, uint32_t v) { k.blendEnable = v; }, 0, 0, 1},
        {"srcColor", [](VulkanRasterKey &k, uint32_t v) { k.srcColor = v; }, 0, 1, 5},
        {"destColor", [](VulkanRasterKey &k, uint32_t v) { k.destColor = v; }, 0, 6, 5},
        {"srcAlpha", [](VulkanRasterKey &k, uint32_t v) { k.srcAlpha = v; }, 0, 11, 5},
        {"destAlpha", [](VulkanRasterKey &k, uint32_t v) { k.destAlpha = v; }, 0, 16, 5},
        {"colorOp", [](VulkanRasterKey &k, uint32_t v) { k.colorOp = v; }, 0, 21, 3},
        {"alphaOp", [](VulkanRasterKey &k, uint32_t v) { k.alphaOp = v; }, 0, 24, 3},
        {"logicOpEnable", [](VulkanRasterKey &k, uint32_t v) { k.logicOpEnable = v; }, 0, 27, 1},
        {"logicOp", [](VulkanRasterKey &k, uint32_t v) { k.logicOp = v; }, 0, 28, 4},
        {"colorWriteMask", [](VulkanRasterKey &k, uint32_t v) { k.colorWriteMask = v; }, 1, 0, 4},
        {"depthTestEnable", [](VulkanRasterKey &k, uint32_t v) { k.depthTestEnable = v; }, 1, 4, 1},
        {"depthWriteEnable", [](VulkanRasterKey &k, uint32_t v) { k.depthWriteEnable = v; }, 1, 5, 1},
        {"depthCompareOp", [](VulkanRasterKey &k, uint32_t v) { k.depthCompareOp = v; }, 1, 6, 3},
        {"stencilTestEnable", [](VulkanRasterKey &k, uint32_t v) { k.stencilTestEnable = v; }, 1, 9, 1},
        {"stencilCompareOp", [](VulkanRasterKey &k, uint32_t v) { k.stencilCompareOp = v; }, 1, 10, 3},
        {"stencilPassOp", [](VulkanRasterKey &k, uint32_t v) { k.stencilPassOp = v; }, 1, 13, 4},
        {"stencilFailOp", [](VulkanRasterKey &k, uint32_t v) { k.stencilFailOp = v; }, 1, 17, 4},
        {"stencilDepthFailOp", [](VulkanRasterKey &k, uint32_t v) { k.stencilDepthFailOp = v; }, 1, 21, 4},
        {"cullMode", [](VulkanRasterKey &k, uint32_t v) { k.cullMode = v; }, 1, 25, 2},
        {"topology", [](VulkanRasterKey &k, uint32_t v) { k.topology = v; }, 1, 27, 4},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        VulkanRasterKey key{};
        // The largest value the field can hold, so for a width of 5 it is 31.
        f.set(key, (1u << f.width) - 1);
        uint32_t words[2];
        memcpy(words, &key, sizeof(words));
        // For srcColor this is 31 << 1 = 0x3E. An exact match shows that the field starts at its
        // bit, has its full width and touches no neighbour.
        const uint32_t mask = ((1u << f.width) - 1) << f.shift;
        EXPECT_EQ(words[f.word], mask);
        EXPECT_EQ(words[1 - f.word], 0u);
    }
}

// Two draws that differ only in what is dynamic state share one pipeline.
TEST_F(StateMappingVulkanTest, StencilReferenceAndViewportAreDynamicOnly) {
    SetStencil(2 | 0x10 << 8 | 0xFF << 16, 2 << 16);
    SetReg(0x42, Float24(240.0f));
    SetReg(0x43, Float24(-136.0f));
    SetReg(0x45, Float24(2048.0f));
    SetReg(0x4C, (2048 - 240) << 4);
    Build();
    // Copied now, since the next Build overwrites both members.
    const VulkanRasterKey first = key_;
    const VulkanDynamicState firstDyn = dyn_;

    // Only the reference changes, from 0x10 to 0x80; function, mask and operations are the same.
    SetStencil(2 | 0x80 << 8 | 0xFF << 16, 2 << 16);
    // 2048 - 120 - 1808 = 120, and 240 wide, which doubled is 240 and 480.
    SetReg(0x42, Float24(120.0f));  // half as wide, centred: starts a quarter in
    Build();
    EXPECT_TRUE(key_ == first) << Describe(key_) << "\n" << Describe(first);
    EXPECT_EQ(dyn_.stencilRef, 0x80);
    EXPECT_EQ(firstDyn.stencilRef, 0x10);
    EXPECT_EQ(firstDyn.viewportX, 0.0f);
    EXPECT_EQ(firstDyn.viewportW, 960.0f);
    EXPECT_EQ(dyn_.viewportX, 240.0f);
    EXPECT_EQ(dyn_.viewportW, 480.0f);
}

// The projection and depth-range groups are raised only when the viewport adjustment changes;
// the shader-blend group when the shader applies fixed colour A. Bits already pending stay.
TEST_F(StateMappingVulkanTest, RaisesTheUniformGroupsItChanges) {
    // A bit that the builder has no business with, set beforehand to show that pending bits are
    // kept.
    dirty_ = DirtyLight2;
    Build();  // zeroed adjustment to the identity one
    EXPECT_EQ(dirty_, DirtyLight2 | DirtyProjMatrix | DirtyDepthRange);

    // The adjustment from the first build is remembered, so an unchanged viewport raises nothing
    // and the uniforms are not written again.
    dirty_ = 0;
    Build();
    EXPECT_EQ(dirty_, 0u);

    // Wider than the target: clipped, with the projection making up the difference.
    SetReg(0x42, Float24(480.0f));
    SetReg(0x45, Float24(2048.0f));
    // The viewport now runs from 2048 - 480 - 1808 = -240 to 720. Only 0 to 480 lies on the
    // target, so the Vulkan viewport is 960 wide and the projection has to be adjusted.
    SetReg(0x4C, (2048 - 240) << 4);
    Build();
    // The depth range did not change, so its group stays down.
    EXPECT_EQ(dirty_, DirtyProjMatrix);
    EXPECT_EQ(dyn_.viewportW, 960.0f);

    // Two fixed colours neither black nor white: the shader forms source x A.
    dirty_ = 0;
    // Vulkan has a single blend constant and there are two colours to apply. A moves into the
    // shader, which leaves the source factor at ONE.
    SetBlend(10, 10);
    SetReg(0xE0, 0x804020);
    SetReg(0xE1, 0x202020);
    Build();
    EXPECT_EQ(key_.srcColor, uint32_t(VK_BLEND_FACTOR_ONE));
    // Masked, because only the shader-blend group matters here and other groups may be raised as
    // well.
    EXPECT_EQ(dirty_ & DirtyShaderBlend, DirtyShaderBlend);
}

// Blend codes with no Vulkan form leave blending off whatever else the setup holds, so no
// invalid enumeration reaches a pipeline; logged once per run.
TEST_F(StateMappingVulkanTest, UnresolvedBlendNeverReachesTheKey) {
    test_support::LogCapture log;
    // Each row has one value that cannot be resolved and is otherwise valid, so all four fields
    // are shown to be checked. 17, 5 and 7 are used as numbers because they stand for codes with
    // no Vulkan counterpart.
    const struct {
        uint8_t srcColor, srcAlpha, eqColor, eqAlpha;
    } unresolved[] = {
        {BlendFactorCode::FixedApprox, BlendFactorCode::Zero, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::FixedApprox, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::SrcAlpha, 17, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::Zero, BlendEqCode::Add, 5},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::Zero, 7, BlendEqCode::Add},
    };
    for (const auto &u : unresolved) {
        BlendSetup blend{};
        // Blending is asked for and a constant is supplied, so a refusal can only come from the
        // row's unresolved value.
        blend.enabled = true;
        blend.srcColor = u.srcColor;
        blend.dstColor = BlendFactorCode::One;
        blend.srcAlpha = u.srcAlpha;
        blend.dstAlpha = BlendFactorCode::One;
        blend.eqColor = u.eqColor;
        blend.eqAlpha = u.eqAlpha;
        blend.hasBlendColor = true;
        blend.blendColor = 0x12345678;
        VulkanRasterKey key{};
        VulkanDynamicState dyn{};
        // On refusal the outputs must be untouched. A half-filled key, or a constant without
        // blending, would still show in the checks below.
        EXPECT_FALSE(PackBlendSetupVulkan(blend, key, dyn));
        EXPECT_EQ(key.Bits(), 0u);
        EXPECT_EQ(dyn.useBlendColor, 0);
        EXPECT_EQ(dyn.blendColor, 0u);
    }
    // Five refusals give one message. Logging each one would repeat it on every draw with that
    // state.
    EXPECT_EQ(log.Count("Unresolved blend state"), 1);
    EXPECT_EQ(VulkanBlendFactor(BlendFactorCode::FixedApprox), kVulkanNoEnum);

    // The second-source factors are the largest values and still fit their fields.
    BlendSetup dual{};
    dual.enabled = true;
    // The SRC1 alpha factors are 17 and 18 in Vulkan. They need all five bits of their fields;
    // four would cut them to 1 and 2.
    dual.srcColor = BlendFactorCode::Src1Alpha;
    dual.dstColor = BlendFactorCode::OneMinusSrc1Alpha;
    dual.srcAlpha = BlendFactorCode::ConstAlpha;
    dual.dstAlpha = BlendFactorCode::OneMinusConstColor;
    dual.eqColor = BlendEqCode::ReverseSubtract;
    dual.eqAlpha = BlendEqCode::Subtract;
    VulkanRasterKey key{};
    VulkanDynamicState dyn{};
    EXPECT_TRUE(PackBlendSetupVulkan(dual, key, dyn));
    EXPECT_EQ(key.srcColor, uint32_t(VK_BLEND_FACTOR_SRC1_ALPHA));
    EXPECT_EQ(key.destColor, uint32_t(VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA));
    EXPECT_EQ(key.srcAlpha, uint32_t(VK_BLEND_FACTOR_CONSTANT_ALPHA));
    EXPECT_EQ(key.destAlpha, uint32_t(VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR));
    EXPECT_EQ(key.colorOp, uint32_t(VK_BLEND_OP_REVERSE_SUBTRACT));
    EXPECT_EQ(key.alphaOp, uint32_t(VK_BLEND_OP_SUBTRACT));
    // The constant is switched on by hasBlendColor, which is false here, and not by the constant
    // factors in use.
    EXPECT_EQ(dyn.useBlendColor, 0);
}

}  // namespace
