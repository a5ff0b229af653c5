// The output-area clear on lavapipe, under the validation layer: the off-screen target is read
// back, and depth and stencil are probed with draws that pass only where the clear wrote them.

#include <gtest/gtest.h>

#include <vector>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/ClearOutputVulkan.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "common/Config.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

// Half-open pixel rectangle: column x + w and row y + h are already outside, so {8, 2, 48, 27}
// holds columns 8 to 55 and rows 2 to 28. With zero width or height it contains no pixel, which a
// test can use to expect one value over the whole target.
struct Rect {
    int x, y, w, h;
    bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

constexpr float kBackground[4] = {0.0f, 0.0f, 1.0f, 1.0f};
// Must change together with kBackground, since ExpectPixels compares exact words: blue and alpha
// at 1.0 give the bytes 00 00 FF FF, which read as 0xFFFF0000.
constexpr uint32_t kBackgroundPixel = 0xFFFF0000u;  // RGBA8 bytes in memory order, read as little-endian
constexpr uint32_t kProbePixel = 0xFF00FF00u;

// Each frame of a test is a Begin and EndAndRead pair with ClearOutputArea, and perhaps Probe,
// recorded in between. The display settings and skip reasons are process-wide, so the fixture
// saves them for TearDown to put back; the clear's own inputs live in state, which every test gets
// fresh.
class ClearOutputVulkanTest : public VulkanTestContext {
protected:
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }
    void SetUp() override {
        VulkanTestContext::SetUp();
        // A skip or a fatal assertion in the base SetUp returns only from that function, so it has
        // to be checked for here before context is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        savedZoomType = g_Config.iSmallDisplayZoomType;
        savedZoomLevel = g_Config.fSmallDisplayZoomLevel;
        savedOffsetX = g_Config.fSmallDisplayOffsetX;
        savedOffsetY = g_Config.fSmallDisplayOffsetY;
        savedSkip = geDerived.skipDrawReason;
        // The clear records commands only while drawing goes straight to the output. The window
        // starts out as large as the target; the colour test shrinks it for one case.
        state.useBufferedRendering = false;
        state.pixelWidth = (int)context.width;
        state.pixelHeight = (int)context.height;
    }
    void TearDown() override {
        if (!IsSkipped()) {
            g_Config.iSmallDisplayZoomType = savedZoomType;
            g_Config.fSmallDisplayZoomLevel = savedZoomLevel;
            g_Config.fSmallDisplayOffsetX = savedOffsetX;
            g_Config.fSmallDisplayOffsetY = savedOffsetY;
            geDerived.skipDrawReason = savedSkip;
        }
        // The device can be absent after a skipped or failed setup. When it exists, it has to be
        // idle first, because Vulkan forbids destroying a pipeline that submitted commands still
        // use.
        if (context.device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(context.device);
            if (probePipeline)
                vkDestroyPipeline(context.device, probePipeline, nullptr);
            if (probeLayout)
                vkDestroyPipelineLayout(context.device, probeLayout, nullptr);
            for (VkShaderModule m : modules)
                vkDestroyShaderModule(context.device, m, nullptr);
        }
        VulkanTestContext::TearDown();
    }

    // Depth 0 and stencil 0 everywhere before the clear.
    void Begin() {
        context.BeginRenderPass(kBackground, 0.0f, 0);
        // state holds a copy of the handle, so it is refreshed for every pass; otherwise the clear
        // would go on using the handle of an earlier frame.
        state.commandBuffer = context.CurrentCommandBuffer();
    }
    // Checks with EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    // If the read fails and leaves too few pixels, the size check in ExpectPixels stops the
    // comparison.
    std::vector<uint32_t> EndAndRead() {
        context.EndRenderPass();
        EXPECT_TRUE(context.SubmitFrame());
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(context.ReadColourTarget(&pixels));
        return pixels;
    }
    void ExpectPixels(const std::vector<uint32_t> &pixels, const Rect &inside, uint32_t in, uint32_t out) {
        // Guards the indexing below, which trusts the vector to hold width * height pixels.
        ASSERT_EQ(pixels.size(), (size_t)context.width * context.height);
        int wrong = 0;
        for (int y = 0; y < (int)context.height; y++)
            for (int x = 0; x < (int)context.width; x++) {
                uint32_t want = inside.Contains(x, y) ? in : out;
                // The counter is increased on each mismatch, but only the first four are printed;
                // the check after the loops then reports the total. A wholly wrong picture thus
                // gives a short log.
                if (pixels[y * context.width + x] != want && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                                  << pixels[y * context.width + x] << ", want " << want;
            }
        EXPECT_EQ(wrong, 0);
    }

    // A full-target triangle at depth z that passes where z > the stored depth and the stored
    // stencil equals reference; it writes no depth or stencil.
    void Probe(float z, uint32_t reference, uint32_t rgba) {
        // Built on the first probe and reused. An ASSERT inside MakeProbePipeline leaves only that
        // helper, so the handle is checked again here.
        if (!probePipeline)
            MakeProbePipeline();
        ASSERT_NE(probePipeline, VK_NULL_HANDLE);
        VkCommandBuffer cmd = context.CurrentCommandBuffer();
        float constants[5];
        // Unpacks the lowest byte first to match the target's byte order: 0xFF00FF00 becomes 0, 1,
        // 0, 1, which is opaque green.
        for (int i = 0; i < 4; i++)
            constants[i] = (float)((rgba >> (8 * i)) & 0xFF) / 255.0f;
        constants[4] = z;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, probePipeline);
        vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
        // The layout's range covers both stages, so Vulkan requires both to be named here as well.
        // The vertex shader reads z and the fragment shader reads the colour.
        vkCmdPushConstants(cmd, probeLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(constants), constants);
        vkCmdDraw(cmd, 3, 1, 0, 0);
    }

    VulkanOutputClearState state;
    VkPipeline probePipeline = VK_NULL_HANDLE;
    VkPipelineLayout probeLayout = VK_NULL_HANDLE;
    std::vector<VkShaderModule> modules;

private:
    void MakeProbePipeline() {
        // No vertex buffer is needed: indices 0, 1 and 2 give the corners (0,0), (2,0) and (0,2),
        // hence the positions (-1,-1), (7,-1) and (-1,7), a triangle that encloses the whole clip
        // square. With w at 1 the divide leaves z unchanged.
        const char *vertex = R"(#version 450
layout(push_constant) uniform Probe { vec4 colour; float z; } pc;
void main() {
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(corner * 4.0 - 1.0, pc.z, 1.0);
}
)";
        const char *fragment = R"(#version 450
layout(location = 0) out vec4 fragColor0;
layout(push_constant) uniform Probe { vec4 colour; float z; } pc;
void main() { fragColor0 = pc.colour; }
)";
        std::vector<uint32_t> vsWords, fsWords;
        ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT, vertex, &vsWords, nullptr));
        ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, fragment, &fsWords, nullptr));
        VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
        ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, vsWords, &vs));
        // Stored right after creation, so that TearDown destroys it even if a later ASSERT leaves
        // this function early.
        modules.push_back(vs);
        ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, fsWords, &fs));
        modules.push_back(fs);

        // 20 bytes are the vec4 colour at offset 0 and the float z at offset 16, the same layout
        // as the five floats Probe pushes.
        VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 20};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
        ASSERT_EQ(vkCreatePipelineLayout(context.device, &layoutInfo, nullptr, &probeLayout), VK_SUCCESS);

        VkPipelineDepthStencilStateCreateInfo depth{};
        depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = VK_FALSE;
        // Strictly greater, so a probe at exactly the stored depth fails. Over a stored depth of
        // 0, a probe with any z above 0 passes this test.
        depth.depthCompareOp = VK_COMPARE_OP_GREATER;
        depth.stencilTestEnable = VK_TRUE;
        depth.front.failOp = depth.front.passOp = depth.front.depthFailOp = VK_STENCIL_OP_KEEP;
        depth.front.compareOp = VK_COMPARE_OP_EQUAL;
        depth.front.compareMask = 0xFF;
        depth.front.writeMask = 0;
        // Both faces get the same test, so the winding of the probe triangle has no effect on the
        // stencil result.
        depth.back = depth.front;
        VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_STENCIL_REFERENCE};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 1;
        dynamic.pDynamicStates = dynamicStates;
        probePipeline = MakeScreenPipeline(probeLayout, vs, fs, &depth, &dynamic);
        ASSERT_NE(probePipeline, VkPipeline(VK_NULL_HANDLE));
    }

    int savedZoomType = 0;
    float savedZoomLevel = 0, savedOffsetX = 0, savedOffsetY = 0;
    uint32_t savedSkip = 0;
};

// The target is 64 x 32. The rectangles are FitOutputRectangle's, worked out by hand.
TEST_F(ClearOutputVulkanTest, ColourClearCoversThePictureAreaOnly) {
    // Expected areas drop the fractions of the fitted rectangle: 3.76 and 56.47 become 3 and 56,
    // and 2.4 and 27.2 become 2 and 27. The window size can be smaller than the target, and pixels
    // beyond it must keep the background.
    struct Case {
        const char *name;
        int zoomType;
        float zoomLevel;
        int windowWidth, windowHeight;
        bool clearColor, clearAlpha;
        Rect area;
    } cases[] = {
        // Stretched to the window: the whole target.
        {"stretch, whole window", 0, 1.0f, 64, 32, true, true, {0, 0, 64, 32}},
        {"stretch, alpha only", 0, 1.0f, 64, 32, false, true, {0, 0, 64, 32}},
        // A smaller window: the window's part of the target.
        {"stretch, smaller window", 0, 1.0f, 40, 20, true, false, {0, 0, 40, 20}},
        // Aspect kept: 480/272 * 32 = 56.47 wide, left edge (64 - 56.47) / 2 = 3.76.
        {"aspect", 2, 1.0f, 64, 32, true, true, {3, 0, 56, 32}},
        // Manual zoom 0.1, centred: 48 x 27.2 at (8, 2.4).
        {"manual zoom", 3, 0.1f, 64, 32, true, false, {8, 2, 48, 27}},
        // Manual zoom 1: 480 x 272 at (-208, -120), clipped to the window.
        {"manual zoom past the window", 3, 1.0f, 64, 32, true, false, {0, 0, 64, 32}},
    };
    const uint32_t colour = 0x80C04020u;  // red 0x20, green 0x40, blue 0xC0, alpha 0x80
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.iSmallDisplayZoomType = c.zoomType;
        g_Config.fSmallDisplayZoomLevel = c.zoomLevel;
        // An offset of 0.5 centres the manually zoomed picture: at zoom 0.1 it is 48 wide, and (64
        // - 48) / 2 = 8 is its left edge.
        g_Config.fSmallDisplayOffsetX = 0.5f;
        g_Config.fSmallDisplayOffsetY = 0.5f;
        state.pixelWidth = c.windowWidth;
        state.pixelHeight = c.windowHeight;
        Begin();
        // Either flag alone writes all four channels: the alpha-only case and the colour-only
        // cases both expect the complete colour word inside the area.
        ClearOutputArea(state, c.clearColor, c.clearAlpha, false, colour, 0.0f, 0);
        ExpectPixels(EndAndRead(), c.area, colour, kBackgroundPixel);
    }
}

// Depth only: one depth-and-stencil attachment, stencil from the colour's top byte, colour kept.
// Then depth and colour together: both in the same area.
TEST_F(ClearOutputVulkanTest, DepthClearWritesDepthAndStencilInTheArea) {
    g_Config.iSmallDisplayZoomType = 3;
    g_Config.fSmallDisplayZoomLevel = 0.1f;
    g_Config.fSmallDisplayOffsetX = 0.5f;
    g_Config.fSmallDisplayOffsetY = 0.5f;
    const Rect area{8, 2, 48, 27};
    // The top byte, 0x5A, is the stencil value the probes look for. The word differs from the
    // background, so an unwanted colour write would show up.
    const uint32_t colour = 0x5A102030u;

    Begin();
    ClearOutputArea(state, false, false, true, colour, 0.25f, 0);
    ExpectPixels(EndAndRead(), area, kBackgroundPixel, kBackgroundPixel);

    // The clear stores depth 0.25 and stencil 0x5A. A probe at 0.3 with 0x5A passes inside, but
    // outside it fails on the stencil, which is still 0. A probe at 0.1 with 0 passes only
    // outside, where 0.1 is above the kept depth 0.
    struct ProbeCase {
        const char *name;
        float z;
        uint32_t reference;
        bool passesInside, passesOutside;
    } probes[] = {
        {"above the cleared depth, its stencil", 0.3f, 0x5A, true, false},
        {"below the cleared depth", 0.2f, 0x5A, false, false},
        {"another stencil value", 0.3f, 0x5B, false, false},
        // Outside, depth 0 and stencil 0 were kept.
        {"the untouched depth and stencil", 0.1f, 0x00, false, true},
    };
    for (bool withColour : {false, true}) {
        for (const ProbeCase &p : probes) {
            SCOPED_TRACE(p.name);
            SCOPED_TRACE(withColour ? "depth and colour" : "depth only");
            Begin();
            ClearOutputArea(state, withColour, false, true, colour, 0.25f, 0);
            Probe(p.z, p.reference, kProbePixel);
            // Where the probe fails, the pixel shows what was there before it: the clear colour if
            // colour was cleared too, otherwise the background.
            uint32_t inside = p.passesInside ? kProbePixel : withColour ? colour : kBackgroundPixel;
            ExpectPixels(EndAndRead(), area, inside, p.passesOutside ? kProbePixel : kBackgroundPixel);
        }
    }
}

TEST_F(ClearOutputVulkanTest, RenderTargetsInUseRecordNothing) {
    g_Config.iSmallDisplayZoomType = 0;
    EmulatedFramebuffer target{};
    state.useBufferedRendering = true;
    state.currentRenderTarget = &target;
    Begin();
    ClearOutputArea(state, true, true, true, 0xFFFFFFFFu, 1.0f, 0);
    // The empty rectangle contains no pixel, so the whole target is compared with the last
    // argument. A recorded clear would have left white.
    ExpectPixels(EndAndRead(), {0, 0, 0, 0}, 0, kBackgroundPixel);
    Begin();
    ClearOutputArea(state, true, true, true, 0xFFFFFFFFu, 1.0f, 0);
    // Either written value would stop this probe: depth 1.0 is not below 0.5, and the stencil from
    // the colour's top byte would be 0xFF instead of 0.
    Probe(0.5f, 0x00, kProbePixel);  // depth 0 and stencil 0 kept everywhere
    ExpectPixels(EndAndRead(), {0, 0, 0, 0}, 0, kProbePixel);
    EXPECT_EQ(target.dirtySinceDisplay, 0);
    EXPECT_EQ(target.depthWritten, 0);
}

// The current render target's bookkeeping after each kind of clear.
TEST_F(ClearOutputVulkanTest, ClearsUpdateTheCurrentRenderTarget) {
    g_Config.iSmallDisplayZoomType = 0;
    // In the expectations, drawn covers the drawn size and format, the memory fields and
    // dirtySinceDisplay; shown covers drawnSinceDisplay alone. They part only under FrameSkip,
    // where the target counts as drawn but not as shown.
    struct Case {
        const char *name;
        bool clearColor, clearAlpha, clearDepth;
        uint32_t skipReasons;
        bool drawn, shown, depthWritten;
    } cases[] = {
        {"colour", true, false, false, 0, true, true, false},
        {"alpha", false, true, false, 0, true, true, false},
        {"colour while skipping the frame", true, false, false, GeSkipDraw::FrameSkip, true, false, false},
        {"colour, other skip reasons", true, false, false, GeSkipDraw::Suppressed, true, true, false},
        {"depth", false, false, true, 0, false, false, true},
        {"everything", true, true, true, 0, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The drawn values start out different from the target's own, 16 x 8 in format 1 against
        // 480 x 272 in format 3, so both a missing update and an unwanted one are noticed.
        EmulatedFramebuffer target{};
        target.width = 480;
        target.height = 272;
        target.format = 3;
        target.drawnWidth = 16;
        target.drawnHeight = 8;
        target.drawnFormat = 1;
        target.memoryFlag = 1;
        target.memoryWord = 512;
        state.currentRenderTarget = &target;
        Begin();
        ClearOutputArea(state, c.clearColor, c.clearAlpha, c.clearDepth, 0x11223344u, 0.5f, c.skipReasons);
        // The pixels are not compared here, but the pass still has to be closed and submitted
        // before the next Begin.
        EndAndRead();
        EXPECT_EQ(target.drawnWidth, c.drawn ? 480 : 16);
        EXPECT_EQ(target.drawnHeight, c.drawn ? 272 : 8);
        EXPECT_EQ(target.drawnFormat, c.drawn ? 3u : 1u);
        EXPECT_EQ(target.memoryFlag, c.drawn ? 0 : 1);
        EXPECT_EQ(target.memoryWord, c.drawn ? 0u : 512u);
        EXPECT_EQ(target.dirtySinceDisplay, c.drawn ? 1 : 0);
        EXPECT_EQ(target.drawnSinceDisplay, c.shown ? 1 : 0);
        EXPECT_EQ(target.depthWritten, c.depthWritten ? 1 : 0);
    }
}

}  // namespace
