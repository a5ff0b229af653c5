// The Vulkan backend end to end on lavapipe with validation: display lists written into guest
// memory are interpreted by the assembled backend (GPU_Vulkan with its draw engine, shader and
// pipeline managers, texture cache and framebuffer manager); the render targets they create are
// read back through guest memory, and the output image where rendering goes straight to it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/support/GeBackendTestSupport.h"
#include "tests/support/GeListBuilder.h"
#include "tests/support/GeLogicOpCases.h"
#include "tests/vulkan/VulkanBackendTestSupport.h"

namespace {

using namespace ge_list;

// ABGR, as the GE and RGBA bytes read on a little-endian host.
constexpr uint32_t kGrey = 0xFF404040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF,
                   kYellow = 0xFF00FFFF, kBlue = 0xFFFF0000;

// A clear of colour, alpha and depth over the whole target: the CPU transform makes it a clear
// action rather than a draw.
GeList &ClearEverything(GeList &list, uint32_t colour) {
    const ColorVertex corners[2] = {{colour, 0, 0, 0}, {colour, kSize, kSize, 0}};
    list.Add(0xD3, 1 | 0x100 | 0x200 | 0x400).Draw(kPrimRectangles, kThroughColorType, list.Data(corners), 2);
    return list.Add(0xD3, 0);
}

class VulkanBackendEndToEndTest : public ge_test::GeBackendTest {
protected:
    void SetUp() override {
        GeBackendTest::SetUp();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.iTexScalingLevel = 1;
        g_Config.iTextureFiltering = 1;
        ready_ = true;
        std::string error;
        if (!device_.Create(kWindowWidth, kWindowHeight, &error)) {
            ASSERT_EQ(error.find("VK_LAYER_KHRONOS_validation"), std::string::npos) << error;
            GTEST_SKIP() << "no Vulkan device: " << error;
        }
        NewBackend();
    }
    void NewBackend() {
        b_.reset();
        b_ = std::make_unique<vulkan_test::RunningBackend>(&device_.context);
        ASSERT_TRUE(b_->Valid());
    }
    void TearDown() override {
        if (!ready_)
            return;
        b_.reset();
        device_.context.Destroy();
        for (const std::string &message : device_.TakeMessages())
            ADD_FAILURE() << "Vulkan " << message;
        g_Config = savedConfig_;
        GeBackendTest::TearDown();
    }

    void Run(GeList &list) {
        list.Add(GeCmd::Finish, 0).Add(GeCmd::End, 0);
        ASSERT_TRUE(vulkan_test::RunList(*b_, list));
        EXPECT_EQ(b_->drawEngine.stats.refusedDraws, 0u);
        EXPECT_EQ(b_->drawEngine.vulkanStats.noPipeline, 0u);
        EXPECT_EQ(b_->drawEngine.vulkanStats.failedPushes, 0u);
    }
    EmulatedFramebuffer *TargetAt(uint32_t fbAddress) const { return vulkan_test::TargetAt(*b_, fbAddress); }
    // Every pixel of the target read back against want(x, y); the first few misses are shown.
    void ExpectImage(EmulatedFramebuffer *target, const std::function<uint32_t(int, int)> &want) {
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(target->width, kSize);
        ASSERT_EQ(target->height, kSize);
        std::vector<uint32_t> pixels;
        ASSERT_TRUE(vulkan_test::ReadTarget(*b_, target, &pixels));
        int wrong = 0;
        for (int y = 0; y < kSize; y++)
            for (int x = 0; x < kSize; x++) {
                const uint32_t expected = want(x, y), got = pixels[size_t(y) * kSize + x];
                if (got != expected && wrong++ < 4)
                    ADD_FAILURE() << std::hex << "pixel " << std::dec << x << "," << y << std::hex << ": " << got
                                  << ", want " << expected;
            }
        EXPECT_EQ(wrong, 0) << "pixels differ";
    }

    static constexpr uint32_t kWindowWidth = 480, kWindowHeight = 272;
    vulkan_test::ValidatedDevice device_;
    std::unique_ptr<vulkan_test::RunningBackend> b_;
    Config savedConfig_;
    bool ready_ = false;
};

// A clear, a hardware-transformed triangle pair covering the left half, a flat rectangle and an
// 8888 texture of four coloured quarters drawn at pixels 8..15 x 8..15; at twice the render size
// too, read back in guest pixels.
TEST_F(VulkanBackendEndToEndTest, ClearUntexturedAndTexturedDrawsLandInTheTarget) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        // A fresh backend on a fresh register file: a list writing the values already there would
        // change nothing.
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
        NewBackend();
        b_->framebuffers.renderWidth = 480.0f * float(scale);
        b_->framebuffers.renderHeight = 272.0f * float(scale);
        GeList list;
        // Two transformed triangles over x in [-1, 0]: pixels 0..7 of every row.
        const ColorVertex triangles[6] = {{kGreen, -1, 1, 0}, {kGreen, 0, 1, 0},  {kGreen, -1, -1, 0},
                                          {kGreen, 0, 1, 0},  {kGreen, 0, -1, 0}, {kGreen, -1, -1, 0}};
        uint32_t texels[4 * 4];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                texels[y * 4 + x] = y < 2 ? (x < 2 ? kRed : kYellow) : (x < 2 ? kWhite : kBlue);
        const uint32_t texture = list.Data(texels);
        list.Target(0).PlainState().Clear(kGrey);
        list.Add(0x1E, 0).Draw(3, kColorType, list.Data(triangles), 6);
        list.Rect(kBlue, 0, 0, 4, 2);
        list.Texture(texture, 2, 4).TexturedRects({{0, 0, 8, 8, 0}, {4, 4, 16, 16, 0}});
        Run(list);
        ASSERT_EQ(b_->framebuffers.framebuffers.size(), 1u);
        EXPECT_EQ(TargetAt(0)->renderWidth, kSize * scale);
        EXPECT_GT(b_->pipelines.NumPipelines(), 0u);
        ExpectImage(TargetAt(0), [](int x, int y) {
            if (x < 4 && y < 2)
                return kBlue;
            if (x < 8)
                return kGreen;
            if (y >= 8)
                return y < 12 ? (x < 12 ? kRed : kYellow) : (x < 12 ? kWhite : kBlue);
            return kGrey;
        });
    }
}

// GE viewport scales of 0 give an empty viewport, which Vulkan refuses: the draw is skipped and
// the draws around it land.
TEST_F(VulkanBackendEndToEndTest, DrawIntoAnEmptyViewportIsSkipped) {
    GeList list;
    const ColorVertex triangle[3] = {{kGreen, -1, 1, 0}, {kGreen, 1, 1, 0}, {kGreen, -1, -1, 0}};
    list.Target(0).PlainState().Clear(kGrey);
    list.Add(0x42, 0).Add(0x43, 0);
    list.Add(0x1E, 0).Draw(3, kColorType, list.Data(triangle), 3);
    list.Rect(kBlue, 0, 0, 4, 2);
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int y) { return x < 4 && y < 2 ? kBlue : kGrey; });
}

// The same list over several frames: each frame's draws use that frame's descriptor sets and
// push buffers, and what a frame drew is still there in the next.
TEST_F(VulkanBackendEndToEndTest, FramesInTurnKeepTheTargetAndDrawAgain) {
    GeList first;
    first.Target(0).PlainState().Clear(kGrey).Rect(kRed, 0, 0, 8, 8);
    Run(first);
    for (int frame = 0; frame < 3; frame++) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(b_->EndFrame());
        GeList next;
        const uint32_t colour = frame % 2 ? kYellow : kBlue;
        next.Target(0).PlainState().Rect(colour, 8, float(frame * 4), 16, float(frame * 4 + 4));
        Run(next);
        ExpectImage(TargetAt(0), [&](int x, int y) {
            if (x < 8)
                return y < 8 ? kRed : kGrey;
            const int band = y / 4;
            if (band > frame)
                return kGrey;
            return band % 2 ? kYellow : kBlue;
        });
    }
}

// Cleared caches are made again by the next draws, which still land in the kept target.
TEST_F(VulkanBackendEndToEndTest, ClearedCachesAreRebuiltByTheNextDraw) {
    GeList first;
    first.Target(0).PlainState().Clear(kGrey).Rect(kRed, 0, 0, 8, 8);
    Run(first);
    ASSERT_GT(b_->pipelines.NumPipelines(), 0u);
    b_->ClearCaches();
    EXPECT_EQ(b_->pipelines.NumPipelines(), 0u);
    EXPECT_EQ(b_->shaders.NumVertexShaders(), 0u);
    GeList next;
    next.Target(0).PlainState().Rect(kBlue, 8, 8, 16, 16);
    Run(next);
    EXPECT_GT(b_->pipelines.NumPipelines(), 0u);
    ExpectImage(TargetAt(0), [](int x, int y) {
        if (x < 8 && y < 8)
            return kRed;
        return x >= 8 && y >= 8 ? kBlue : kGrey;
    });
}

// Target A is drawn, then the list moves to target B and draws rectangles textured from A's
// address: the texture cache shows A's pixels through the framebuffer manager's view of them.
TEST_F(VulkanBackendEndToEndTest, TextureAtARenderTargetShowsWhatWasDrawnThere) {
    constexpr uint32_t kA = 0, kB = 0x10000;
    GeList list;
    list.Target(kA).PlainState().Clear(kGrey).Rect(kBlue, 0, 0, 4, 2).Rect(kRed, 8, 8, 16, 16);
    list.Target(kB).Clear(kWhite).Texture(0x04000000 | kA, 4, kSize);
    // B's left half from A's right half and the other way round.
    list.TexturedRects({{8, 0, 0, 0, 0}, {16, 16, 8, 16, 0}, {0, 0, 8, 0, 0}, {8, 16, 16, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers.framebuffers.size(), 2u);
    EXPECT_EQ(b_->framebuffers.currentRenderTarget, TargetAt(kB));
    const auto drawnOnA = [](int x, int y) {
        if (x < 4 && y < 2)
            return kBlue;
        return x >= 8 && y >= 8 ? kRed : kGrey;
    };
    ExpectImage(TargetAt(kB), [&](int x, int y) { return drawnOnA((x + 8) % 16, y); });
    ExpectImage(TargetAt(kA), drawnOnA);
}

// A draw that samples the target it renders to reads a copy made before the draw: the two
// halves swapped in one draw come out swapped, not smeared.
TEST_F(VulkanBackendEndToEndTest, DrawSamplingItsOwnTargetReadsACopy) {
    GeList list;
    list.Target(0).PlainState().Clear(kGrey).Rect(kRed, 0, 0, 8, 16).Rect(kGreen, 8, 0, 16, 16);
    list.Rect(kBlue, 0, 0, 4, 2);
    list.Texture(0x04000000, 4, kSize);
    list.TexturedRects({{8, 0, 0, 0, 0}, {16, 16, 8, 16, 0}, {0, 0, 8, 0, 0}, {8, 16, 16, 16, 0}});
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int y) {
        if (x >= 8 && x < 12 && y < 2)
            return kBlue;
        return x < 8 ? kGreen : kRed;
    });
}

// A clear action reaches the render target too, whole, whichever channels it clears; the draws
// after it land on top.
TEST_F(VulkanBackendEndToEndTest, ClearActionFillsTheRenderTarget) {
    GeList list;
    ClearEverything(list.Target(0).PlainState(), kGrey).Rect(kRed, 4, 4, 8, 8);
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int y) { return x >= 4 && x < 8 && y >= 4 && y < 8 ? kRed : kGrey; });
    EXPECT_TRUE(TargetAt(0)->depthWritten);
}

// A clear of a render target writes its stencil from the colour's top byte: a stencil test for
// that value passes afterwards and one for another value fails.
TEST_F(VulkanBackendEndToEndTest, ClearActionSetsTheTargetsStencil) {
    GeList list;
    ClearEverything(list.Target(0).PlainState(), 0x80404040);
    list.Add(0x24, 1).Add(0xDD, 0);
    list.Add(0xDC, 2 | 0x80 << 8 | 0xFF << 16).Rect(kRed, 0, 0, 8, 8);
    list.Add(0xDC, 2 | 0x40 << 8 | 0xFF << 16).Rect(kGreen, 8, 8, 16, 16);
    list.Add(0x24, 0);
    Run(list);
    // The stencil keeps its value, and the alpha channel shows it.
    ExpectImage(TargetAt(0), [](int x, int y) { return x < 8 && y < 8 ? 0x800000FFu : 0x80404040u; });
}

// The stencil pass operation's result, always passing, lands in the target's alpha over the
// value the clear left; the colour is drawn as is.
TEST_F(VulkanBackendEndToEndTest, StencilPassOperationsWriteTheirResultThroughAlpha) {
    const struct {
        const char *name;
        int op;
        uint32_t before, after;  // alpha
    } cases[] = {
        {"invert", 3, 0x66, 0x99},
        {"decrement", 5, 0x03, 0x02},
        {"decrement stops at zero", 5, 0x00, 0x00},
        {"increment", 4, 0x03, 0x04},
    };
    constexpr uint32_t kPrim = 0x90F160A6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        const uint32_t dst = c.before << 24 | 0xB04795;
        GeList list;
        ClearEverything(list.Target(0).PlainState(), dst);
        list.Add(0x24, 1).Add(0xDC, 1 | 0xFF << 16).Add(0xDD, uint32_t(c.op) << 16);
        list.Rect(kPrim, 0, 0, 8, 8).Add(0x24, 0);
        Run(list);
        ExpectImage(TargetAt(0), [&](int x, int y) {
            return x < 8 && y < 8 ? c.after << 24 | (kPrim & 0xFFFFFF) : dst;
        });
    }
}

// A rectangle under a logic operation: the operation meets the blended colour, or, where that
// takes a copy of the target, which this backend does not blend against, is approximated; a
// stencil value that the stored alpha decides is written as the stencil operation gives it.
TEST_F(VulkanBackendEndToEndTest, LogicOperationsMeetTheBlendedColourAndTheStencilValue) {
    for (const ge_test::LogicOpCase &c : ge_test::LogicOpCases()) {
        if (c.needsCopy)
            continue;
        SCOPED_TRACE(c.name);
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
        NewBackend();
        g_Config.bDisableSlowFramebufEffects = c.copiesDisabled;
        GeList list;
        ClearEverything(list.Target(0).PlainState(), c.dst);
        for (const auto &[cmd, data] : c.state)
            list.Add(cmd, data);
        list.Rect(c.prim, 0, 0, 8, 8);
        Run(list);
        ExpectImage(TargetAt(0), [&](int x, int y) { return x < 8 && y < 8 ? c.want : c.dst; });
    }
}

// Alpha tests that no alpha passes draw nothing, whatever the alpha of the colour.
TEST_F(VulkanBackendEndToEndTest, AlphaTestsThatNothingPassesDrawNothing) {
    const struct {
        const char *name;
        uint32_t test;  // function, reference, mask
        uint32_t colour;
    } cases[] = {
        {"less than 0, alpha 0", 4 | 0x00 << 8 | 0xFF << 16, 0x00FF0000},
        {"greater than 0xFF, opaque", 6 | 0xFF << 8 | 0xFF << 16, kBlue},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        GeList list;
        list.Target(0).PlainState().Clear(kGrey);
        list.Add(0x22, 1).Add(0xDB, c.test).Rect(c.colour, 0, 0, 8, 8);
        list.Add(0xDB, 6 | 0x7F << 8 | 0xFF << 16).Rect(kRed, 8, 8, 16, 16).Add(0x22, 0);
        Run(list);
        ExpectImage(TargetAt(0), [](int x, int y) { return x >= 8 && y >= 8 ? kRed : kGrey; });
    }
}

// Without render targets a clear goes to the output image, only where the picture is shown; the
// draws of a frame all land there and the next frame starts from black.
TEST_F(VulkanBackendEndToEndTest, ClearWithoutRenderTargetsFillsTheOutputPicture) {
    b_->framebuffers.bufferedRendering = false;
    GeList list;
    ClearEverything(list.Target(0).PlainState(), kYellow);
    Run(list);
    EXPECT_TRUE(b_->framebuffers.framebuffers.empty() || b_->framebuffers.PassTarget() == nullptr);
    ASSERT_TRUE(b_->EndFrame());
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(device_.context.ReadColourTarget(&pixels));
    float x, y, w, h;
    FitOutputRectangle(x, y, w, h, 480.0f, 272.0f, float(kWindowWidth), float(kWindowHeight), 1);
    int wrong = 0;
    for (int py = 0; py < int(kWindowHeight); py++)
        for (int px = 0; px < int(kWindowWidth); px++) {
            const bool inside = px >= int(x) && px < int(x + w) && py >= int(y) && py < int(y + h);
            const uint32_t got = pixels[size_t(py) * kWindowWidth + px];
            if (got != (inside ? kYellow : 0u) && wrong++ < 4)
                ADD_FAILURE() << std::hex << "pixel " << std::dec << px << "," << py << std::hex << ": " << got;
        }
    EXPECT_EQ(wrong, 0);

    // A frame with nothing drawn leaves the output cleared.
    ASSERT_TRUE(b_->EndFrame());
    ASSERT_TRUE(device_.context.ReadColourTarget(&pixels));
    EXPECT_EQ(pixels[size_t(kWindowHeight / 2) * kWindowWidth + kWindowWidth / 2], 0u);
}

// The device's MIN and MAX equations blend channel by channel; the GE's absolute difference,
// which no equation gives, comes out as the maximum.
TEST_F(VulkanBackendEndToEndTest, MinimumMaximumAndAbsoluteDifferenceBlends) {
    GeList list;
    ClearEverything(list.Target(0).PlainState(), 0xFF806040);
    list.Add(0x21, 1);
    for (int eq = 3; eq <= 5; eq++)
        list.Add(0xDF, 2 | 3 << 4 | uint32_t(eq) << 8).Rect(0xFF20A0C0, float(eq - 3) * 4, 0, float(eq - 2) * 4, kSize);
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int) {
        if (x < 4)
            return 0xFF206040u;
        return x < 12 ? 0xFF80A0C0u : 0xFF806040u;
    });
}

// A stencil value written through alpha under a blend by source alpha: the colour blends by the
// drawn alpha, which the second output carries, while the alpha channel takes the stencil
// value. The device must have been made with dual-source blending for the layer to accept it.
TEST_F(VulkanBackendEndToEndTest, StencilWrittenThroughAlphaBlendsByTheSecondOutput) {
    GeList list;
    ClearEverything(list.Target(0).PlainState(), 0x00FF0000);
    list.Add(0x24, 1).Add(0xDC, 1 | 0x40 << 8 | 0xFF << 16).Add(0xDD, 2 | 2 << 8 | 2 << 16);
    list.Add(0x21, 1).Add(0xDF, 2 | 3 << 4).Rect(0x800000FF, 0, 0, 8, kSize);
    list.Add(0x21, 0).Add(0x24, 0);
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int) { return x < 8 ? 0x407F0080u : 0x00FF0000u; });
}

// Started as the product starts it on lavapipe, the backend has every bit a Vulkan device can
// give it: lavapipe has dual-source blending, logic operations and anisotropic filtering, and
// takes viewports far past the target.
TEST_F(VulkanBackendEndToEndTest, StartsWithTheFeatureBitsOfTheDevice) {
    geDerived.featureFlags = 0;
    NewBackend();
    EXPECT_EQ(geDerived.featureFlags, GpuFeature::DualSourceBlend | GpuFeature::BlendMinMax | GpuFeature::LogicOp |
                                          GpuFeature::AnisotropicFilter | GpuFeature::LargeViewport |
                                          GpuFeature::AccurateDepth | GpuFeature::TextureLod);
}

// The bits follow the device's features and its viewport limits, one by one.
TEST(VulkanFeatureFlags, FollowTheDevicesFeaturesAndLimits) {
    constexpr uint32_t kAlways = GpuFeature::BlendMinMax | GpuFeature::TextureLod | GpuFeature::AccurateDepth;
    struct Case {
        const char *name;
        std::function<void(VulkanDeviceContext &)> describe;
        uint32_t flags;
    };
    const Case cases[] = {
        {"the least a device may have", [](VulkanDeviceContext &) {}, kAlways},
        {"dual-source blending", [](VulkanDeviceContext &c) { c.deviceFeatures.dualSrcBlend = VK_TRUE; },
         kAlways | GpuFeature::DualSourceBlend},
        {"logic operations", [](VulkanDeviceContext &c) { c.deviceFeatures.logicOp = VK_TRUE; },
         kAlways | GpuFeature::LogicOp},
        {"anisotropic filtering", [](VulkanDeviceContext &c) { c.deviceFeatures.samplerAnisotropy = VK_TRUE; },
         kAlways | GpuFeature::AnisotropicFilter},
        {"large viewports",
         [](VulkanDeviceContext &c) {
             VkPhysicalDeviceLimits &l = c.deviceProperties.limits;
             l.maxViewportDimensions[0] = l.maxViewportDimensions[1] = 16384;
             l.viewportBoundsRange[0] = -32768, l.viewportBoundsRange[1] = 32767;
         },
         kAlways | GpuFeature::LargeViewport},
        {"large viewports, but bounds that end close to the target",
         [](VulkanDeviceContext &c) {
             VkPhysicalDeviceLimits &l = c.deviceProperties.limits;
             l.maxViewportDimensions[0] = l.maxViewportDimensions[1] = 16384;
             l.viewportBoundsRange[0] = -8192, l.viewportBoundsRange[1] = 8191;
         },
         kAlways},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VulkanDeviceContext context;
        // Vulkan's minimum limits.
        context.deviceProperties.limits.maxViewportDimensions[0] = 4096;
        context.deviceProperties.limits.maxViewportDimensions[1] = 4096;
        context.deviceProperties.limits.viewportBoundsRange[0] = -8192;
        context.deviceProperties.limits.viewportBoundsRange[1] = 8191;
        c.describe(context);
        EXPECT_EQ(VulkanFeatureFlags(context), c.flags);
    }
}

}  // namespace
