// The Vulkan draw engine on lavapipe under the validation layer: GE draws queued on the engine,
// recorded into the context's off-screen render pass with the real shader and pipeline managers,
// and the target read back.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/DrawEngineVulkan.h"
#include "GPU/Vulkan/FramebufferManagerVulkan.h"
#include "GPU/Vulkan/PipelineManagerVulkan.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/TextureCacheVulkan.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/GeTextureReference.h"
#include "tests/vulkan/VulkanTestContext.h"

using namespace gpu_test;

namespace {

constexpr int kW = 64, kH = 32;  // the fixture's target
// Words in the target's byte order, red in the lowest byte: kRed is the bytes FF 00 00 FF.
constexpr uint32_t kBlack = 0xFF000000, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000,
                   kWhite = 0xFFFFFFFF;
constexpr float kBackground[4] = {0.0f, 0.0f, 0.0f, 1.0f};

constexpr int kTriangles = 3, kRectangles = 6;
constexpr uint32_t kColorType = 7 << 2 | 3 << 7;  // 8888 colour, float position, transformed
// 2 << 11 selects 16-bit indices, so the index arrays are made of uint16_t.
constexpr uint32_t kColorIdx16Type = kColorType | 2 << 11;
constexpr uint32_t kUvIdx16Type = 3 | 3 << 7 | 2 << 11;  // float UV and position
// Bit 23 selects through mode: positions are then pixels of the target, not clip-space
// coordinates.
constexpr uint32_t kThroughColorType = kColorType | 1u << 23;

// The two areas are 1 MiB apart, far more than the largest vertex array here, which is 101
// vertices of 16 bytes, so writing vertices never overwrites the indices.
constexpr uint32_t kVerts = 0x08400000, kInds = 0x08500000;

// Has to match kColorType byte for byte: the GE reads the colour before the position, 16 bytes per
// vertex without padding.
struct ColorVertex {
    uint32_t color;
    float x, y, z;
};
// Matches kUvIdx16Type: texture coordinates before the position, 20 bytes per vertex.
struct UvVertex {
    float u, v, x, y, z;
};

// Supplies the engine with a current render target while every transfer hook does nothing, so the
// draws end up in the pass the fixture opened on the context's own target.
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

// Wires a real engine to real shader and pipeline managers over a GE state in which clip space
// maps onto the 64 x 32 target. A test writes vertices into guest memory with Guest, sets the
// vertex type register, queues with Submit and reads the pixels back after EndFrameAndRead. The
// fixture owns all the objects; the engine sees them through raw pointers.
class DrawEngineVulkanTest : public VulkanTestContext {
protected:
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    void SetUp() override {
        VulkanTestContext::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The whole configuration is copied and then replaced by defaults, so the results do not
        // depend on settings left by other tests.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        // Sends transformed draws down the hardware path, which lastReservedVertices observes, and
        // leaves skinning to the shader, so the skinned case has to read the bone block.
        g_Config.bHardwareTransform = true;
        g_Config.bSoftwareSkinning = false;
        CompatReport::Startup();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        // TearDown shuts guest memory down only if this is set, so a setup that stopped earlier
        // does not shut down what was never started.
        memoryUp_ = true;

        ResetGeState();
        SetReg(0xD2, 3);  // 8888 frame buffer
        geDerived.curRTWidth = kW;
        geDerived.curRTHeight = kH;
        geDerived.uScale = geDerived.vScale = 1.0f;
        // Clip space onto the whole target, +y up; scissor over all of it.
        SetReg(0x42, Float24(kW / 2));
        // The negative scale puts +y at the top: y = 1 gives 1 * -16 + 16 = row 0, and y = -1
        // gives 32, the bottom edge.
        SetReg(0x43, Float24(-kH / 2));
        SetReg(0x44, Float24(32767));
        SetReg(0x45, Float24(kW / 2));
        SetReg(0x46, Float24(kH / 2));
        SetReg(0x47, Float24(32768));
        SetReg(0xD4, 0);
        // The scissor's end corner is inclusive, hence 63 and 31, with y in the bits from 10 up.
        SetReg(0xD5, (kW - 1) | (kH - 1) << 10);
        SetReg(0x50, 1);  // shade Gouraud
        SetReg(0x58, 0xFF);
        // Three floats per column: the 3 x 3 identity followed by a zero translation.
        const float identity4x3[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        memcpy(geRegisters.worldMatrix, identity4x3, sizeof(identity4x3));
        memcpy(geRegisters.viewMatrix, identity4x3, sizeof(identity4x3));
        // Indices 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix.
        for (int i = 0; i < 16; i++)
            geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;

        target_.renderWidth = kW;
        target_.renderHeight = kH;
        target_.bufferWidth = kW;
        target_.bufferHeight = kH;
        target_.width = kW;
        target_.height = kH;
        framebuffers_.currentRenderTarget = &target_;

        // Vulkan requires every dynamic uniform offset to be a multiple of this device limit, so
        // the shader manager has to know it.
        shaders_ = std::make_unique<ShaderManagerVulkan>(
            &context, uint32_t(context.deviceProperties.limits.minUniformBufferOffsetAlignment));
        // The matrices above were written straight into geRegisters, so everything is marked as
        // changed before the first draw.
        shaders_->DirtyUniform(0xFFFFFFFFu);
        pipelines_ = std::make_unique<PipelineManagerVulkan>(&context);
        MakeEngine(DrawEngineVulkan::kDescriptorPoolSets);
    }

    void TearDown() override {
        if (context.device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(context.device);
            // The engine goes first because it holds raw pointers to the managers and the texture
            // cache. All of these come before the base TearDown, as they still need the device.
            engine_.reset();
            textures_.reset();
            pipelines_.reset();
            shaders_.reset();
            texture_.reset();
            if (sampler_)
                vkDestroySampler(context.device, sampler_, nullptr);
        }
        if (memoryUp_) {
            framebuffers_.currentRenderTarget = nullptr;
            ShutdownGuestMemory();
            CompatReport::Teardown();
            g_Config = savedConfig_;
            ResetGeState();
        }
        VulkanTestContext::TearDown();
    }

    // Replaces the current engine, so a test can call it again with another pool size; poolSets is
    // the number of descriptor sets one pool can hold. The managers are kept and attached to the
    // new engine. An ASSERT here leaves only this function.
    void MakeEngine(uint32_t poolSets) {
        engine_.reset();
        engine_ = std::make_unique<DrawEngineVulkan>(&context, poolSets);
        ASSERT_TRUE(engine_->Valid());
        engine_->shaderManager = shaders_.get();
        engine_->pipelineManager = pipelines_.get();
        engine_->framebufferManager = &framebuffers_;
        engine_->SetRenderPass(context.renderPass);
        // Gives the engine's output clear a window as large as the target and no buffered
        // rendering, the mode in which ClearOutputArea records commands.
        VulkanOutputClearState clear;
        clear.useBufferedRendering = false;
        clear.pixelWidth = kW;
        clear.pixelHeight = kH;
        engine_->SetOutputClearState(clear);
    }

    // One frame of the context and of the engine, recorded inside the render pass.
    void BeginFrame(const float *background = kBackground) {
        // The pass has to be open first, because the engine records into the command buffer taken
        // from it.
        context.BeginRenderPass(background, 0.0f, 0);
        engine_->SetCommandBuffer(context.CurrentCommandBuffer());
        engine_->BeginFrame();
    }
    void EndFrame() {
        // Has to run while the pass is still open: tests that never call Flush rely on it to draw
        // what is queued.
        engine_->EndFrame();
        context.EndRenderPass();
        ASSERT_TRUE(context.SubmitFrame());
    }
    std::vector<uint32_t> EndFrameAndRead() {
        EndFrame();
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(context.ReadColourTarget(&pixels));
        EXPECT_EQ(pixels.size(), size_t(kW * kH));
        // Keeps At and Count within bounds even after a failed read; pixels added this way are 0,
        // which equals none of the named colours.
        pixels.resize(size_t(kW * kH));
        return pixels;
    }

    template <class T>
    static const void *Guest(uint32_t address, const std::vector<T> &items) {
        // Copies the items into guest memory and returns the host pointer that Submit takes. A
        // second call with the same address overwrites the first data, so tests with several draws
        // flush in between or use another offset.
        uint8_t *p = GetPointerRange(address, uint32_t(items.size() * sizeof(T)));
        memcpy(p, items.data(), items.size() * sizeof(T));
        return p;
    }
    // Only queues the draw; nothing is recorded before a flush. The type must equal the one
    // written to register 0x12. The byte count is dropped, and tests that check it call the engine
    // directly.
    void Submit(const void *vertices, const void *indices, int prim, int count, uint32_t type) {
        int bytesRead = 0;
        engine_->SubmitPrimitive(vertices, indices, prim, count, type, &bytesRead);
    }

    // Two triangles over the whole target in clip space, one colour per corner.
    void QueueColouredQuad(uint32_t color) {
        // Corners run top-left, top-right, bottom-left, bottom-right. The triangles 0-1-2 and
        // 2-1-3 wind the same way and share the diagonal 1-2, so each pixel is covered once.
        const void *v = Guest(kVerts, std::vector<ColorVertex>{
                                          {color, -1, 1, 0}, {color, 1, 1, 0}, {color, -1, -1, 0}, {color, 1, -1, 0}});
        const void *i = Guest(kInds, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});
        SetReg(0x12, kColorIdx16Type);
        Submit(v, i, kTriangles, 6, kColorIdx16Type);
    }

    // A 2x2 texture: red, green / blue, white.
    void MakeTexture() {
        texture_ = std::make_unique<VulkanImageObject>(&context);
        ASSERT_TRUE(texture_->Create(2, 2, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
        HostBuffer staging = MakeHostBuffer(16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        const uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
        memcpy(staging.data, texels, sizeof(texels));
        texture_->UploadMip(0, 2, 2, staging.buffer, 0, 2);
        texture_->EndCreate();
        VkSamplerCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Nearest filtering keeps each texel's exact colour up to its border, so the tests can
        // compare whole words.
        info.magFilter = info.minFilter = VK_FILTER_NEAREST;
        info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ASSERT_EQ(vkCreateSampler(context.device, &info, nullptr, &sampler_), VK_SUCCESS);
    }
    // Texture mapping on, 8888 2x2, replace with the texture's colour and alpha.
    void UseTexture() {
        SetReg(0x1E, 1);
        // The size is stored as powers of two, width in the low byte and height in the next: 1 and
        // 1 mean 2 x 2.
        SetReg(0xB8, 1 | 1 << 8);
        SetReg(0xC3, 3);
        SetReg(0xC7, 0x101);
        SetReg(0xC9, 0x103);
        geDerived.curTextureWidth = geDerived.curTextureHeight = 2;
        // With no change pending, the flush keeps the view and sampler set by hand below.
        // MissingTextureBindsTheNullTexture sets the flag again to get the other outcome.
        geDerived.textureChanged = 0;
        engine_->imageView = texture_->View();
        engine_->sampler = sampler_;
    }

    static uint32_t At(const std::vector<uint32_t> &pixels, int x, int y) { return pixels[size_t(y * kW + x)]; }
    static int Count(const std::vector<uint32_t> &pixels, uint32_t color) {
        int n = 0;
        for (uint32_t p : pixels)
            n += p == color;
        return n;
    }

    Config savedConfig_;
    bool memoryUp_ = false;
    EmulatedFramebuffer target_{};
    NoTransferFramebuffer framebuffers_;
    std::unique_ptr<ShaderManagerVulkan> shaders_;
    std::unique_ptr<PipelineManagerVulkan> pipelines_;
    std::unique_ptr<DrawEngineVulkan> engine_;
    std::unique_ptr<TextureCacheVulkan> textures_;
    std::unique_ptr<VulkanImageObject> texture_;
    VkSampler sampler_ = VK_NULL_HANDLE;
};

TEST_F(DrawEngineVulkanTest, UntexturedTriangleDrawsWithHardwareTransform) {
    BeginFrame();
    // The lower-left half of the target below the diagonal.
    const void *v = Guest(kVerts, std::vector<ColorVertex>{{kRed, -1, 1, 0}, {kRed, 1, -1, 0}, {kRed, -1, -1, 0}});
    SetReg(0x12, kColorType);
    Submit(v, nullptr, kTriangles, 3, kColorType);
    EXPECT_EQ(engine_->QueuedCount(), 1);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    EXPECT_EQ(engine_->QueuedCount(), 0);
    EXPECT_EQ(engine_->lastReservedVertices, 3);
    EXPECT_EQ(At(pixels, 2, kH - 2), kRed);
    EXPECT_EQ(At(pixels, kW - 2, 1), kBlack);
    // Half of 64 x 32 is 1024 pixels. The slack of 64 leaves room for pixels on the diagonal to
    // fall on either side.
    EXPECT_NEAR(Count(pixels, kRed), kW * kH / 2, kW);
    EXPECT_EQ(pipelines_->NumPipelines(), 1u);
}

TEST_F(DrawEngineVulkanTest, TexturedQuadSamplesTheBoundImage) {
    MakeTexture();
    BeginFrame();
    UseTexture();
    const void *v = Guest(kVerts, std::vector<UvVertex>{
                                      {0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}});
    const void *i = Guest(kInds, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});
    SetReg(0x12, kUvIdx16Type);
    Submit(v, i, kTriangles, 6, kUvIdx16Type);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    // Texel rows go down the target.
    EXPECT_EQ(At(pixels, kW / 4, kH / 4), kRed);
    EXPECT_EQ(At(pixels, 3 * kW / 4, kH / 4), kGreen);
    EXPECT_EQ(At(pixels, kW / 4, 3 * kH / 4), kBlue);
    EXPECT_EQ(At(pixels, 3 * kW / 4, 3 * kH / 4), kWhite);
    // The four counts add up to the whole target, so no pixel has a blended colour or was left
    // undrawn.
    EXPECT_EQ(Count(pixels, kRed) + Count(pixels, kGreen) + Count(pixels, kBlue) + Count(pixels, kWhite), kW * kH);
}

// A changed texture is chosen by the texture cache at the flush, staged in the frame's uniform
// push buffer, and sampled through the view and sampler the cache binds.
TEST_F(DrawEngineVulkanTest, ChangedTextureComesFromTheTextureCache) {
    // Created here and not in SetUp, because the tests that bind a texture by hand, or expect none
    // to be found, need an engine without a cache.
    textures_ = std::make_unique<TextureCacheVulkan>(&context, nullptr);
    engine_->textureCacheVulkan = textures_.get();
    engine_->textureCache = textures_.get();
    // 4x4 8888 in guest memory: red, green over blue, white, in 2x2 quadrants.
    constexpr uint32_t kTex = 0x08800000;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Each quadrant is 2 x 2 texels: x = 1, y = 0 is red, and x = 2, y = 3 is white.
            const uint32_t texel = y < 2 ? (x < 2 ? kRed : kGreen) : (x < 2 ? kBlue : kWhite);
            memcpy(GetPointerRange(kTex + uint32_t(y * 4 + x) * 4, 4), &texel, 4);
        }
    ge_texture_test::SetTexture(kTex, 2, 2, 3, 4);
    SetReg(0x1E, 1);
    SetReg(0xC6, 0);
    SetReg(0xC7, 0x101);
    SetReg(0xC9, 0x103);
    // The pending change makes the flush ask the cache for a texture; the checks below see the
    // flag cleared and a view and sampler other than the null ones.
    geDerived.textureChanged = GeTextureChange::Updated;

    BeginFrame();
    // Taken before the draw, so the difference after the flush shows how much was staged.
    const size_t staged = engine_->CurrentFrame().pushUniform->WriteOffset();
    const void *v = Guest(kVerts, std::vector<UvVertex>{
                                      {0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}});
    const void *i = Guest(kInds, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});
    SetReg(0x12, kUvIdx16Type);
    Submit(v, i, kTriangles, 6, kUvIdx16Type);
    engine_->Flush();
    EXPECT_EQ(geDerived.textureChanged, 0);
    EXPECT_NE(engine_->imageView, engine_->NullImageView());
    EXPECT_NE(engine_->sampler, engine_->NullSampler());
    // 16 texels of 4 bytes are 64 bytes. This is a lower bound, since the draw's uniform blocks go
    // into the same buffer.
    EXPECT_GE(engine_->CurrentFrame().pushUniform->WriteOffset() - staged, size_t(4 * 4 * 4));
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    EXPECT_EQ(At(pixels, kW / 4, kH / 4), kRed);
    EXPECT_EQ(At(pixels, 3 * kW / 4, kH / 4), kGreen);
    EXPECT_EQ(At(pixels, kW / 4, 3 * kH / 4), kBlue);
    EXPECT_EQ(At(pixels, 3 * kW / 4, 3 * kH / 4), kWhite);
}

// With the texture lost (no texture cache to choose one), the null texture is bound: its black
// replaces the colour.
TEST_F(DrawEngineVulkanTest, MissingTextureBindsTheNullTexture) {
    MakeTexture();
    // On the usual black background the test would pass with nothing drawn; on blue, black pixels
    // prove that the quad was drawn with the null texture.
    const float blue[4] = {0, 0, 1, 1};
    BeginFrame(blue);
    UseTexture();
    geDerived.textureChanged = GeTextureChange::Updated;
    const void *v = Guest(kVerts, std::vector<UvVertex>{
                                      {0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}});
    const void *i = Guest(kInds, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});
    SetReg(0x12, kUvIdx16Type);
    Submit(v, i, kTriangles, 6, kUvIdx16Type);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    EXPECT_EQ(geDerived.textureChanged, 0);
    EXPECT_EQ(engine_->imageView, engine_->NullImageView());
    EXPECT_EQ(engine_->sampler, engine_->NullSampler());
    int black = 0;
    // Only the colour is compared; the mask leaves alpha out.
    for (uint32_t p : pixels)
        black += (p & 0xFFFFFF) == 0;
    EXPECT_EQ(black, kW * kH);
}

TEST_F(DrawEngineVulkanTest, ThroughModeRectanglesDrawWithTheCpuTransform) {
    BeginFrame();
    // Pixel corners; the second rectangle overlaps the first.
    const void *v = Guest(kVerts, std::vector<ColorVertex>{
                                      {kGreen, 4, 2, 0}, {kGreen, 20, 10, 0}, {kBlue, 16, 8, 0}, {kBlue, 40, 30, 0}});
    SetReg(0x12, kThroughColorType);
    Submit(v, nullptr, kRectangles, 4, kThroughColorType);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    // The first rectangle has 16 x 8 = 128 pixels, and the second covers columns 16 to 19 of rows
    // 8 and 9, which are 8 of them, so 120 stay green.
    EXPECT_EQ(Count(pixels, kGreen), 16 * 8 - 4 * 2);
    EXPECT_EQ(Count(pixels, kBlue), 24 * 22);
    EXPECT_EQ(At(pixels, 4, 2), kGreen);
    EXPECT_EQ(At(pixels, 3, 2), kBlack);
    // The second corner is exclusive: a rectangle ending at x = 40 fills column 39 and leaves
    // column 40 black.
    EXPECT_EQ(At(pixels, 39, 29), kBlue);
    EXPECT_EQ(At(pixels, 40, 29), kBlack);
    EXPECT_EQ(engine_->lastReservedVertices, 0);  // nothing went through the hardware path
}

// A clear of every channel becomes a clear of the output area (the 480x272 picture fitted into
// the window: letterboxed here); a colour-only clear cannot be one and is drawn as rectangles.
TEST_F(DrawEngineVulkanTest, ClearsOfAllChannelsClearTheOutputArea) {
    // Bit 0 turns clear mode on and bits 8 to 10 choose colour, alpha and depth, so 0x701 clears
    // everything and 0x101 only colour.
    struct Case {
        uint32_t clearMode;
        bool edgeCleared;  // the window's left column, outside the fitted picture
    };
    for (const Case &c : {Case{0x701, false}, Case{0x101, true}}) {
        SCOPED_TRACE(c.clearMode);
        BeginFrame();
        SetReg(0xD3, c.clearMode);
        const void *v = Guest(kVerts, std::vector<ColorVertex>{{kGreen, 0, 0, 0}, {kGreen, kW, kH, 0}});
        SetReg(0x12, kThroughColorType);
        Submit(v, nullptr, kRectangles, 2, kThroughColorType);
        const std::vector<uint32_t> pixels = EndFrameAndRead();
        SetReg(0xD3, 0);
        EXPECT_EQ(At(pixels, kW / 2, kH / 2), kGreen);
        // Fitted with its aspect kept, the picture is 480 / 272 * 32 = 56.47 wide and starts at
        // column 3.76, so column 0 lies outside it. Drawn as a rectangle, the clear reaches that
        // column.
        EXPECT_EQ(At(pixels, 0, kH / 2), c.edgeCleared ? kGreen : kBlack);
    }
}

// With the framebuffer manager attached, each flush draws into the pass the manager opens on the
// current render target, which is read back into guest memory.
TEST_F(DrawEngineVulkanTest, FramebufferManagerSuppliesThePassOfEachFlush) {
    textures_ = std::make_unique<TextureCacheVulkan>(&context, nullptr);
    FramebufferManagerVulkan manager(&context);
    ASSERT_TRUE(manager.Valid());
    manager.SetTextureCache(textures_.get());
    manager.skipMemorySync = true;
    RenderTargetRequest request{};
    request.fbAddress = 0;
    // The uncached mirror of video memory at 0x04000000, the address the pixels are read back from
    // below.
    request.fbAddressTagged = 0x44000000;
    request.fbStride = kW;
    request.zAddress = 0x110000;
    request.zStride = kW;
    request.format = GeBufferFormat::Rgba8888;
    request.isDrawing = 1;
    request.depthFlag = 1;
    request.viewportWidth = request.regionWidth = request.scissorWidth = kW;
    request.viewportHeight = request.regionHeight = request.scissorHeight = kH;
    EmulatedFramebuffer *target = manager.SelectRenderTarget(request, 0);
    ASSERT_NE(target, nullptr);
    engine_->framebufferManager = &manager;
    engine_->framebufferManagerVulkan = &manager;
    // No pass is opened by the fixture here. With the handle empty, the flush can get a command
    // buffer only from the manager's pass, and the checks after it confirm that it did.
    engine_->SetCommandBuffer(VK_NULL_HANDLE);
    engine_->BeginFrame();

    QueueColouredQuad(kRed);
    engine_->Flush();
    EXPECT_EQ(manager.PassTarget(), target);
    EXPECT_EQ(engine_->CommandBuffer(), context.CurrentCommandBuffer());
    EXPECT_EQ(engine_->RenderPass(), manager.CurrentRenderPass());
    manager.ReadbackRegion(target, true, 0, 0, kW, kH);
    int red = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t pixel;
            memcpy(&pixel, GetPointerRange(0x04000000 + uint32_t(y * kW + x) * 4, 4), 4);
            // The colour draw is compared without alpha, whereas the clear further down, which
            // also covers alpha, is compared as a whole word.
            red += (pixel & 0xFFFFFF) == (kRed & 0xFFFFFF);
        }
    EXPECT_EQ(red, kW * kH);

    // A full clear while rendering into targets clears the whole target in its pass.
    SetReg(0xD3, 0x701);
    const void *corners = Guest(kVerts + 0x1000, std::vector<ColorVertex>{{kGreen, 0, 0, 0}, {kGreen, kW, kH, 0}});
    SetReg(0x12, kThroughColorType);
    Submit(corners, nullptr, kRectangles, 2, kThroughColorType);
    engine_->Flush();
    SetReg(0xD3, 0);
    target->depthWritten = 0;
    EXPECT_EQ(manager.PassTarget(), target);
    manager.ReadbackRegion(target, true, 0, 0, kW, kH);
    int green = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t pixel;
            memcpy(&pixel, GetPointerRange(0x04000000 + uint32_t(y * kW + x) * 4, 4), 4);
            green += pixel == kGreen;
        }
    EXPECT_EQ(green, kW * kH);
    // The fixture's EndFrame does not fit here, since it ends the context's own pass. The engine
    // finishes first, then the manager, and only then is the frame submitted.
    engine_->EndFrame();
    manager.EndFrame();
    ASSERT_TRUE(context.SubmitFrame());
    // The manager is a local of this test while the engine lives on until TearDown, so the engine
    // must not keep pointers to it.
    engine_->framebufferManager = &framebuffers_;
    engine_->framebufferManagerVulkan = nullptr;
}

// Lit and skinned draws read the light and bone blocks through the set's dynamic bindings: each
// draws the lower-left half red (global ambient white on a red material, or an identity bone).
TEST_F(DrawEngineVulkanTest, LitAndSkinnedDrawsReadTheirBlocks) {
    // The floats of each case follow its vertex type: lit has a normal and a position, 6 floats
    // per vertex; skinned has a weight, a packed colour and a position, 5 floats per vertex.
    struct Case {
        const char *what;
        uint32_t vertexType;
        std::vector<float> vertices;  // three vertices of the type
    };
    // Carries the packed colour through a float array by copying its bits. 0xFF0000FF has exponent
    // 254, so it is a finite float and not a NaN whose bits might change on the way.
    const float red = [] {
        float f;
        memcpy(&f, &kRed, 4);
        return f;
    }();
    const Case cases[] = {
        {"lit", 3 << 5 | 3 << 7, {0, 0, 1, -1, 1, 0, 0, 0, 1, 1, -1, 0, 0, 0, 1, -1, -1, 0}},
        {"skinned", 3 << 9 | 7 << 2 | 3 << 7, {1, red, -1, 1, 0, 1, red, 1, -1, 0, 1, red, -1, -1, 0}},
    };
    // Indices 0, 4 and 8 are the diagonal of the 3 x 3 part, so a weight of 1 leaves every
    // position where it was.
    for (int i = 0; i < 12; i++)
        geRegisters.boneMatrix[i] = i % 4 == 0 ? 1.0f : 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool lit = c.vertexType & (3 << 5);
        SetReg(0x17, lit ? 1 : 0);
        SetReg(0x5C, 0xFFFFFF);
        SetReg(0x5D, 0xFF);
        SetReg(0x54, 0);
        // Red is in the low byte of the 24-bit colour, so 0x0000FF is a red material. The lit
        // vertices carry no colour of their own and take it from here.
        SetReg(0x55, 0x0000FF);
        SetReg(0x53, 0);
        // Lighting was switched between the cases and the bone matrix written directly, so every
        // block is uploaded afresh.
        shaders_->DirtyUniform(0xFFFFFFFFu);
        BeginFrame();
        const void *v = Guest(kVerts, c.vertices);
        SetReg(0x12, c.vertexType);
        Submit(v, nullptr, kTriangles, 3, c.vertexType);
        const std::vector<uint32_t> pixels = EndFrameAndRead();
        EXPECT_EQ(At(pixels, 2, kH - 2) & 0xFFFFFF, kRed & 0xFFFFFF);
        EXPECT_EQ(At(pixels, kW - 2, 1), kBlack);
    }
}

// Draws of one frame with the same texture, sampler and uniform buffers share a set; the next
// frame fills the other frame's map, and the first map is refilled when its parity returns.
TEST_F(DrawEngineVulkanTest, DescriptorSetsAreSharedWithinAFrame) {
    const uint32_t colours[3] = {kRed, kGreen, kBlue};
    std::set<VulkanFrameResources *> frames;
    for (int frame = 0; frame < 3; frame++) {
        SCOPED_TRACE(frame);
        BeginFrame();
        VulkanFrameResources &resources = engine_->CurrentFrame();
        frames.insert(&resources);
        // Holds for the third frame too, which gets the first frame's resources back and must find
        // their map emptied.
        EXPECT_TRUE(resources.descriptorSets.empty());
        // The counter runs on over the frames, so only its growth within this frame counts.
        const uint32_t before = engine_->vulkanStats.descriptorSetsAllocated;
        QueueColouredQuad(colours[frame]);
        // Flushing after each quad makes two separate draws, so the second has to find the first
        // one's set again.
        engine_->Flush();
        QueueColouredQuad(colours[frame]);
        engine_->Flush();
        EXPECT_EQ(resources.descriptorSets.size(), 1u);
        EXPECT_EQ(engine_->vulkanStats.descriptorSetsAllocated - before, 1u);
        const std::vector<uint32_t> pixels = EndFrameAndRead();
        EXPECT_EQ(Count(pixels, colours[frame]), kW * kH);
    }
    // Three frames alternate between two sets of resources, so the third adds no new pointer.
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(DrawEngineVulkanTest, AFullDescriptorPoolTakesAnotherForTheFrame) {
    // With room for one set per pool, the second distinct set of the frame already needs another
    // pool.
    MakeEngine(1);
    MakeTexture();
    const uint32_t poolsAtStart = engine_->vulkanStats.descriptorPoolsCreated;  // one per frame
    BeginFrame();
    // Untextured: the null texture's set; textured: another key, which the one-set pool cannot take.
    QueueColouredQuad(kRed);
    engine_->Flush();
    UseTexture();
    const void *v = Guest(kVerts + 0x1000, std::vector<UvVertex>{{0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, 0, 0}});
    // Clears the index bits, so the three vertices are drawn in order without an index array.
    SetReg(0x12, kUvIdx16Type & ~(3u << 11));
    Submit(v, nullptr, kTriangles, 3, kUvIdx16Type & ~(3u << 11));
    engine_->Flush();
    EXPECT_EQ(engine_->CurrentFrame().descriptorPools.size(), 2u);
    EXPECT_EQ(engine_->vulkanStats.descriptorPoolsCreated, poolsAtStart + 1);
    // One set for the null texture and one for the 2 x 2 image, each from its own pool.
    EXPECT_EQ(engine_->vulkanStats.descriptorSetsAllocated, 2u);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    EXPECT_EQ(At(pixels, 1, 1), kRed);  // the texture's red texel over the top-left
    EXPECT_EQ(At(pixels, kW - 2, kH - 2), kRed);  // the untextured quad
    // The pixel centre lies at u = 56.5 / 64 = 0.88 and v = 0.5 / 16 = 0.03, in the green texel.
    // This is the sample that proves the textured draw, since the quad beneath is red.
    EXPECT_EQ(At(pixels, kW - 8, 0), kGreen);
}

TEST_F(DrawEngineVulkanTest, OnlyTheChangedUniformBlockIsPushedAgain) {
    BeginFrame();
    QueueColouredQuad(kRed);
    engine_->Flush();
    // Where the first flush put the three blocks; the later flushes are compared with these
    // buffers and offsets.
    const VkBuffer base = engine_->baseBuffer, light = engine_->lightBuffer, bone = engine_->boneBuffer;
    const uint32_t baseOffset = engine_->baseOffset, lightOffset = engine_->lightOffset,
                   boneOffset = engine_->boneOffset;
    ASSERT_NE(base, VK_NULL_HANDLE);
    ASSERT_NE(light, VK_NULL_HANDLE);
    ASSERT_NE(bone, VK_NULL_HANDLE);

    // Nothing changed: nothing pushed.
    QueueColouredQuad(kRed);
    engine_->Flush();
    EXPECT_EQ(engine_->baseOffset, baseOffset);
    EXPECT_EQ(engine_->boneOffset, boneOffset);

    // The vertices have no weights, so the changed matrix does not move them and the quad still
    // fills the target.
    geRegisters.boneMatrix[0] = 2.0f;
    shaders_->DirtyUniform(DirtyBoneMatrix0);
    QueueColouredQuad(kRed);
    engine_->Flush();
    EXPECT_EQ(engine_->baseBuffer, base);
    EXPECT_EQ(engine_->baseOffset, baseOffset);
    EXPECT_EQ(engine_->lightBuffer, light);
    EXPECT_EQ(engine_->lightOffset, lightOffset);
    EXPECT_GT(engine_->boneOffset, boneOffset);
    // A set names the buffers, while the offsets are given when it is bound. Moving the bone block
    // therefore needs no new set.
    EXPECT_EQ(engine_->CurrentFrame().descriptorSets.size(), 1u);  // same buffers, new offset only
    EXPECT_EQ(Count(EndFrameAndRead(), kRed), kW * kH);
}

// Indices 0, 50 and 100 reserve and decode the whole range they name, and the draw finds the
// three corners in it.
TEST_F(DrawEngineVulkanTest, SparseIndicesReserveTheirWholeRange) {
    BeginFrame();
    // The vertices between the corners are blue, so the check for zero blue pixels would catch a
    // triangle built from wrong indices.
    std::vector<ColorVertex> vertices(101, ColorVertex{kBlue, 0, 0, 0});
    vertices[0] = {kRed, -1, 1, 0};
    vertices[50] = {kRed, 1, -1, 0};
    vertices[100] = {kRed, -1, -1, 0};
    const void *v = Guest(kVerts, vertices);
    const void *i = Guest(kInds, std::vector<uint16_t>{0, 50, 100});
    SetReg(0x12, kColorIdx16Type);
    Submit(v, i, kTriangles, 3, kColorIdx16Type);
    // Measured after Submit and before Flush, because the vertices are decoded into the push
    // buffer by the flush.
    const size_t before = engine_->CurrentFrame().pushVertex->WriteOffset();
    engine_->Flush();
    // Indices 0 to 100 span 101 vertices although the draw uses three; at 16 bytes each, the push
    // buffer grows by at least 1616 bytes.
    EXPECT_EQ(engine_->lastReservedVertices, 101);
    EXPECT_GE(engine_->CurrentFrame().pushVertex->WriteOffset() - before, 101 * sizeof(ColorVertex));
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    EXPECT_EQ(At(pixels, 2, kH - 2), kRed);
    EXPECT_EQ(Count(pixels, kBlue), 0);
}

// Indexed draws on one vertex pointer decode as one run even when the texture scale differs
// between them; the run is decoded (with the scale applied) under its first draw's scale.
TEST_F(DrawEngineVulkanTest, IndexedDrawsSharingVerticesDecodeAsOneRun) {
    g_Config.bPrescaleUVCoords = true;
    MakeTexture();
    BeginFrame();
    UseTexture();
    const void *v = Guest(kVerts, std::vector<UvVertex>{
                                      {0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}});
    const void *i = Guest(kInds, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});
    SetReg(0x12, kUvIdx16Type);
    Submit(v, i, kTriangles, 3, kUvIdx16Type);
    // Changed between the two queued draws, so the flush must return to the first draw's scale for
    // decoding and put 0.25 back afterwards, as checked below.
    geDerived.uScale = geDerived.vScale = 0.25f;
    // Skips three indices, so this draw takes the second triangle, 2-1-3.
    Submit(v, static_cast<const uint16_t *>(i) + 3, kTriangles, 3, kUvIdx16Type);
    EXPECT_EQ(engine_->QueuedCount(), 2);
    engine_->Flush();
    // The draws name vertices 0 to 2 and 1 to 3. Decoded as one run that is 4 vertices; decoded
    // apart it would be 3 each.
    EXPECT_EQ(engine_->lastReservedVertices, 4);
    EXPECT_EQ(geDerived.uScale, 0.25f);
    const std::vector<uint32_t> pixels = EndFrameAndRead();
    // With the second scale applied, no coordinate would exceed 0.25 and the whole quad would
    // sample the red texel, so the other three colours show which scale was used.
    EXPECT_EQ(At(pixels, kW / 4, kH / 4), kRed);
    EXPECT_EQ(At(pixels, 3 * kW / 4, kH / 4), kGreen);
    EXPECT_EQ(At(pixels, kW / 4, 3 * kH / 4), kBlue);
    EXPECT_EQ(At(pixels, 3 * kW / 4, 3 * kH / 4), kWhite);
}

// The patch code queues its tessellated grid on the engine and flushes it: a flat, evenly spaced
// 4x4 grid over clip space covers the whole target.
TEST_F(DrawEngineVulkanTest, BezierPatchesDrawThroughTheEngine) {
    BeginFrame();
    std::vector<ColorVertex> points;
    // Control points lie 2/3 apart at -1, -1/3, 1/3 and 1. Evenly spaced control points make a
    // cubic Bezier curve a straight, evenly paced line, so the patch is a flat square over clip
    // space.
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 4; u++)
            points.push_back({kRed, -1.0f + 2.0f * float(u) / 3.0f, 1.0f - 2.0f * float(v) / 3.0f, 0});
    const void *cp = Guest(kVerts, points);
    SetReg(0x12, kColorType);
    int bytesRead = 0;
    engine_->DrawBezierPatches(cp, nullptr, 4, 4, 4, 4, 0, false, false, kColorType, &bytesRead);
    // 16 control points of 16 bytes are 256 bytes.
    EXPECT_EQ(bytesRead, int(16 * sizeof(ColorVertex)));
    EXPECT_EQ(engine_->QueuedCount(), 0);
    EXPECT_EQ(engine_->stats.drawCalls, 1u);
    EXPECT_EQ(Count(EndFrameAndRead(), kRed), kW * kH);
}

// A push that finds no room skips the draw; the queue is emptied all the same.
TEST_F(DrawEngineVulkanTest, AFailedPushSkipsTheDraw) {
    // The pointer to member picks which of the frame's push buffers is ended, so one loop body
    // serves all three cases.
    struct Case {
        const char *what;
        std::unique_ptr<VulkanStreamBuffer> VulkanFrameResources::*buffer;
    };
    const Case cases[] = {
        {"uniforms", &VulkanFrameResources::pushUniform},
        {"vertices", &VulkanFrameResources::pushVertex},
        {"indices", &VulkanFrameResources::pushIndex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BeginFrame();
        const uint32_t failed = engine_->vulkanStats.failedPushes;
        // An ended push buffer has nothing mapped to write to.
        (engine_->CurrentFrame().*c.buffer)->EndFrame();
        QueueColouredQuad(kRed);
        engine_->Flush();
        EXPECT_EQ(engine_->QueuedCount(), 0);
        // The flush gives up at the first push that fails, so the counter grows by exactly one
        // whichever buffer was ended.
        EXPECT_EQ(engine_->vulkanStats.failedPushes, failed + 1);
        EXPECT_EQ(Count(EndFrameAndRead(), kRed), 0);
    }
}

// Without a device the engine queues and empties its queue and records nothing.
TEST(DrawEngineVulkanNoDevice, FlushEmptiesTheQueue) {
    ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
    DrawEngineVulkan engine;
    EXPECT_FALSE(engine.Valid());
    const ColorVertex v[3] = {{kRed, 0, 0, 0}, {kRed, 1, 0, 0}, {kRed, 0, 1, 0}};
    uint8_t *p = GetPointerRange(kVerts, sizeof(v));
    memcpy(p, v, sizeof(v));
    int bytesRead = 0;
    engine.SubmitPrimitive(p, nullptr, kTriangles, 3, kThroughColorType, &bytesRead);
    // Three vertices of 16 bytes; the size comes from the vertex type and is reported at
    // submission, before any flush.
    EXPECT_EQ(bytesRead, 48);
    EXPECT_EQ(engine.QueuedCount(), 1);
    engine.Flush();
    EXPECT_EQ(engine.QueuedCount(), 0);
    // The flush is counted even though nothing could be recorded.
    EXPECT_EQ(engine.stats.flushes, 1u);
    ShutdownGuestMemory();
}

}  // namespace
