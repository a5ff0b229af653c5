// The Vulkan texture cache on lavapipe, under the validation layer: guest textures of every GE
// format are sampled through the image views the cache made (so the device applies the format
// and the component mapping) and compared with the tests' own decode of the GE layouts; DXT
// blocks against ImageMagick's DDS reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/TextureCacheVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/GeTextureReference.h"
#include "tests/support/TestSupport.h"
#include "tests/vulkan/VulkanTestContext.h"

using ge_texture_test::Colour;
using ge_texture_test::Fill;
using ge_texture_test::FillDxtBlocks;
using ge_texture_test::SetTexture;
using ge_texture_test::Swizzle;
using gpu_test::SetReg;

namespace {

// Puts textures and palettes into guest memory, points the GE registers at them, and checks which
// image, view and sampler the texture cache makes of them. The usual path is Select, which looks
// up or builds the entry and stages its texels, then Bind, which hands out the view and sampler,
// then Sample, which draws one texel per pixel and reads the target back for ExpectTexels. The
// fixture owns the push buffer, the cache and the drawing pipeline, while guest memory, g_Config
// and the GE state are globals that it sets up and puts back around each test. Tests with several
// cases at one address make a new cache for each, so that no entry carries over. One last test
// runs the scaler alone, without a device.
constexpr uint32_t kTex = 0x08800000;
// 2 MiB above kTex (0x200000 bytes), far beyond the largest fill of 0x10000 bytes, so writing
// texels does not disturb the palette.
constexpr uint32_t kClut = 0x08A00000;

// Opens UpdateSamplingParams to the tests, so that they can inspect the sampler key for an entry
// without binding it.
class TestTextureCache : public TextureCacheVulkan {
public:
    using TextureCacheVulkan::TextureCacheVulkan;
    using TextureCacheVulkan::UpdateSamplingParams;
};

// Takes the place of the framebuffer manager when the cache needs the image of a render target. It
// answers with whatever view the test put in it and records the targets it was called with, owning
// neither views nor targets.
class FakeTargetImages : public VulkanRenderTargetImages {
public:
    VkImageView RenderTargetColourView(EmulatedFramebuffer *target) override {
        asked.push_back(target);
        return view;
    }
    void ReleaseRenderTargetImages(EmulatedFramebuffer *target) override { released.push_back(target); }

    // Left null, it plays a target that has no image yet.
    VkImageView view = VK_NULL_HANDLE;
    std::vector<EmulatedFramebuffer *> asked, released;
};

// Channel differences of 1 come from the device's rounding of narrow channels.
void ExpectTexels(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want, int tolerance,
                  const std::string &what) {
    // The loop below indexes got by want's size, so lengths must agree first. An empty result from
    // Sample therefore ends here as a failure. The ASSERT returns from this helper only; the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    // The limit is tested once per texel, not per channel: with 4 failures counted, a texel wrong
    // in all four channels still brings the total to 8.
    for (size_t i = 0; i < want.size() && bad < 5; ++i) {
        for (int c = 0; c < 4; ++c) {
            // Channel 0 is the lowest byte, red. For 0x80FF4010 the loop compares 0x10, 0x40, 0xFF
            // and 0x80 in turn. Signed ints keep the difference below from wrapping round.
            const int g = int((got[i] >> (8 * c)) & 0xFF), w = int((want[i] >> (8 * c)) & 0xFF);
            // An example of such rounding: a five-bit 3 widened by repeating its bits is 24, while
            // 3 * 255 / 31 is 24.7, which rounds to 25.
            if (std::abs(g - w) > tolerance) {
                ADD_FAILURE() << what << ": texel " << i << " channel " << c << " is " << g << ", want " << w;
                ++bad;
            }
        }
    }
}

// Gives each test a fresh cache and an open push buffer on the base class's device. The drawing
// pipeline is made at the first Sample and then serves all later ones of that test, even after
// cache_ has been replaced.
class TextureCacheVulkanTest : public VulkanTestContext {
protected:
    // glslang is set up once for the suite, because MakePipeline may compile shaders in any of its
    // tests.
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    void SetUp() override {
        VulkanTestContext::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be tested for here; going on would use a device that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        // Copied before the first change below, so that TearDown can give later tests in the same
        // process the settings they would have had.
        savedConfig_ = g_Config;
        gpu_test::ResetGeState();
        gpuStats = {};
        gpuStats.flipCount = 100;
        // Fixes the options that change how textures are built, whatever the defaults are. Tests
        // of the secondary cache, replacement or scaling turn on what they need themselves, before
        // their first Select.
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = true;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.bTexDeposterize = false;
        g_Config.iTextureFiltering = 1;
        g_Config.iRenderingMode = 1;
        uint32_t type = 0;
        // There is no buffer yet whose requirements could narrow the choice, so every memory type
        // is allowed. Host-visible memory can be written through a mapping, and coherent memory
        // needs no explicit flush before the device reads it.
        ASSERT_TRUE(FindMemoryTypeIndex(&context, ~0u,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                        &type));
        push_ = std::make_unique<VulkanStreamBuffer>(context.device, 1 << 20, type);
        // The buffer must be inside a frame before anything is allocated from it. This frame stays
        // open until TearDown, except where a test ends it to get the same memory again.
        ASSERT_TRUE(push_->BeginFrame());
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
    }
    void TearDown() override {
        // Without a device, SetUp returned before copying g_Config, so there is nothing to destroy
        // and savedConfig_ must not be written back.
        if (context.device != VK_NULL_HANDLE) {
            // The cache goes first, while the device and the push buffer it worked with still
            // exist.
            cache_.reset();
            // Vulkan forbids destroying objects that submitted work still uses; after this wait
            // the stream buffer, the pipeline and the layouts are free to go.
            vkDeviceWaitIdle(context.device);
            if (push_)
                push_->EndFrame();
            push_.reset();
            // Null when the test never sampled. The three handles are tested one by one because
            // MakePipeline can stop halfway and leave only the earlier ones made.
            if (pipeline_)
                vkDestroyPipeline(context.device, pipeline_, nullptr);
            if (pipelineLayout_)
                vkDestroyPipelineLayout(context.device, pipelineLayout_, nullptr);
            if (setLayout_)
                vkDestroyDescriptorSetLayout(context.device, setLayout_, nullptr);
            g_Config = savedConfig_;
            gpu_test::ResetGeState();
            ShutdownGuestMemory();
        }
        // Last, since everything above needs the device.
        VulkanTestContext::TearDown();
    }

    // Selects the GE's current texture; the chosen entry, or null.
    CachedTexture *Select() {
        // Set by hand because some tests change only guest memory between two calls and write no
        // register that could mark the texture as changed.
        geDerived.textureChanged = 1;
        cache_->SelectTexture(push_.get());
        // The entry belongs to the cache, so the pointer is good only until cache_ is replaced or
        // the entry is dropped.
        return cache_->nextTexture;
    }
    // What a draw would receive. Both handles stay the property of the cache or of the render
    // target's owner and are not destroyed here.
    struct Bound {
        VkImageView view;
        VkSampler sampler;
    };
    // The cache writes through the two pointers or leaves them alone. Passing a preset view lets a
    // test tell these apart: the caller's view has to survive in one case, and a junk value has to
    // become null in another.
    Bound Bind(VkImageView preset = VK_NULL_HANDLE) {
        Bound b{preset, VK_NULL_HANDLE};
        cache_->BindSelectedTexture(&b.view, &b.sampler);
        return b;
    }
    // Null both for a null entry and for an entry without an image, so one check on
    // Image(Select()) covers both. The result points into the entry's present image and must be
    // fetched again after a rebuild.
    VulkanImageObject *Image(const CachedTexture *entry) {
        VulkanCachedImage *wrapper = entry ? TextureCacheVulkan::EntryImage(*entry) : nullptr;
        return wrapper ? &wrapper->image : nullptr;
    }
    // Loads 256 palette entries: 1024 bytes for format 3, whose entries take 4 bytes, and 512
    // bytes for the 16-bit formats. The format also goes into the low bits of register C5; it must
    // agree with the format given to ReferenceTexel, or both sides decode different colours.
    void LoadClut(int clutFormat, uint32_t seed) {
        Fill(kClut, 1024, seed);
        cache_->LoadPalette(kClut, clutFormat == 3 ? 1024 : 512);
        SetReg(0xC5, 0xFF00 | uint32_t(clutFormat));
    }

    // Level `level` of the bound texture, width x height texels from the top left, as RGBA bytes
    // after the device has read it through the view (format and component mapping applied).
    std::vector<uint32_t> Sample(const Bound &bound, int level, int width, int height) {
        if (!pipeline_)
            MakePipeline();
        // EXPECT is used throughout, because gtest's ASSERT macros need a function returning void.
        // Failures that would make later calls invalid are handled by the early return below.
        EXPECT_NE(pipeline_, VkPipeline(VK_NULL_HANDLE));
        // Each texel is drawn to the pixel with the same coordinates, so a region larger than the
        // target could not be read back whole.
        EXPECT_LE(uint32_t(width), context.width);
        EXPECT_LE(uint32_t(height), context.height);
        // The empty result differs in size from what any caller expects, so the comparison fails
        // without drawing with null handles.
        if (!pipeline_ || bound.view == VK_NULL_HANDLE || bound.sampler == VK_NULL_HANDLE)
            return {};

        // A pool with room for just the one set, made anew for each call and destroyed with its
        // set at the end.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDescriptorPool(context.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &setLayout_;
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateDescriptorSets(context.device, &alloc, &set), VK_SUCCESS);
        // States the layout the image is in when the draw runs. Nothing here transitions it, so
        // the cache has to have left every level ready for shader reads.
        VkDescriptorImageInfo image{bound.sampler, bound.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image;
        vkUpdateDescriptorSets(context.device, 1, &write, 0, nullptr);

        const float clear[4] = {0, 0, 0, 0};
        context.BeginRenderPass(clear, 1.0f, 0);
        VkCommandBuffer cmd = context.CurrentCommandBuffer();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &set, 0, nullptr);
        // The level goes to texelFetch as a push constant. A fetch ignores the sampler's
        // filtering, wrapping and LOD range, so texels arrive unblended whichever sampler was
        // bound; the level must exist in the view, or the result is undefined.
        const int32_t lod = level;
        vkCmdPushConstants(cmd, pipelineLayout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &lod);
        // Three vertices without a vertex buffer: the shader derives the positions from the vertex
        // index.
        vkCmdDraw(cmd, 3, 1, 0, 0);
        context.EndRenderPass();
        // The target can be read only after the frame has been submitted. A test that samples
        // several levels thus submits one frame per level while using the same Bound.
        EXPECT_TRUE(context.SubmitFrame());
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(context.ReadColourTarget(&pixels));
        // Only now, with the drawn pixels read back, has the device finished with the descriptor
        // set from this pool.
        vkDestroyDescriptorPool(context.device, pool, nullptr);
        std::vector<uint32_t> region;
        // A failed read-back leaves too few pixels for the indexing below.
        if (pixels.size() != size_t(context.width) * context.height)
            return region;
        // Rows of the target are context.width pixels apart, not width: texel (3, 2) is pixel 2 *
        // context.width + 3.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                region.push_back(pixels[size_t(y) * context.width + size_t(x)]);
        return region;
    }

    // Builds the one pipeline Sample draws with. A failed ASSERT returns early with pipeline_
    // still null, which Sample checks, and the layouts made so far are kept in members for
    // TearDown to destroy.
    void MakePipeline() {
        // One triangle covering the whole target. Indices 0, 1 and 2 give corners (0,0), (2,0) and
        // (0,2), which become (-1,-1), (3,-1) and (-1,3) in clip space; the square from -1 to 1
        // lies inside, with no diagonal seam.
        const char *vertex = R"(#version 450
void main() {
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.5, 1.0);
}
)";
        // gl_FragCoord is at pixel centres, so 3.5 truncates to texel 3. Pixels beyond the level's
        // size fetch out of range; Sample keeps only the region asked for.
        const char *fragment = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(push_constant) uniform Level { int level; } pc;
layout(location = 0) out vec4 fragColor0;
void main() { fragColor0 = texelFetch(tex, ivec2(gl_FragCoord.xy), pc.level); }
)";
        std::vector<uint32_t> vsWords, fsWords;
        ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT, vertex, &vsWords, nullptr));
        ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, fragment, &fsWords, nullptr));
        VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
        ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, vsWords, &vs));
        ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, fsWords, &fs));

        // Set 0, binding 0 and the fragment stage have to match the shader's declaration of tex
        // and the set that Sample writes.
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        setInfo.bindingCount = 1;
        setInfo.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(context.device, &setInfo, nullptr, &setLayout_), VK_SUCCESS);
        // Four bytes at offset 0 for the fragment stage: the int in the shader's Level block, and
        // the same range Sample pushes.
        VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout_;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
        ASSERT_EQ(vkCreatePipelineLayout(context.device, &layoutInfo, nullptr, &pipelineLayout_), VK_SUCCESS);

        pipeline_ = MakeScreenPipeline(pipelineLayout_, vs, fs);
        EXPECT_NE(pipeline_, VkPipeline(VK_NULL_HANDLE));
        // Vulkan lets shader modules go as soon as the pipeline has been created from them.
        vkDestroyShaderModule(context.device, vs, nullptr);
        vkDestroyShaderModule(context.device, fs, nullptr);
    }

    std::unique_ptr<VulkanStreamBuffer> push_;
    std::unique_ptr<TestTextureCache> cache_;
    Config savedConfig_;
    VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

TEST_F(TextureCacheVulkanTest, EveryUncompressedFormatSamplesAsTheGeDecode) {
    struct FormatCase {
        int format;
        int clutFormat;
        bool swizzled;
        VkFormat imageFormat;
    };
    // Formats 0 to 3 hold colours directly, so the image takes the matching device format and the
    // palette column is not used. Formats 4 to 7 hold indices, and the image takes the palette's
    // format: {5, 3} is an 8-bit index into an 8888 palette and gives R8G8B8A8.
    const FormatCase cases[] = {
        {0, 0, false, VK_FORMAT_B5G6R5_UNORM_PACK16},  {1, 0, false, VK_FORMAT_A1R5G5B5_UNORM_PACK16},
        {2, 0, false, VK_FORMAT_B4G4R4A4_UNORM_PACK16}, {3, 0, false, VK_FORMAT_R8G8B8A8_UNORM},
        {0, 0, true, VK_FORMAT_B5G6R5_UNORM_PACK16},   {1, 0, true, VK_FORMAT_A1R5G5B5_UNORM_PACK16},
        {2, 0, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16},  {3, 0, true, VK_FORMAT_R8G8B8A8_UNORM},
        {4, 1, false, VK_FORMAT_A1R5G5B5_UNORM_PACK16}, {4, 3, false, VK_FORMAT_R8G8B8A8_UNORM},
        {4, 2, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16},  {4, 3, true, VK_FORMAT_R8G8B8A8_UNORM},
        {5, 0, false, VK_FORMAT_B5G6R5_UNORM_PACK16},  {5, 3, false, VK_FORMAT_R8G8B8A8_UNORM},
        {5, 2, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16},  {5, 3, true, VK_FORMAT_R8G8B8A8_UNORM},
        {6, 1, false, VK_FORMAT_A1R5G5B5_UNORM_PACK16}, {6, 3, true, VK_FORMAT_R8G8B8A8_UNORM},
        {7, 2, false, VK_FORMAT_B4G4R4A4_UNORM_PACK16}, {7, 3, true, VK_FORMAT_R8G8B8A8_UNORM},
    };
    // Bits per texel, indexed by GE format. A row of 64 texels is then 32 bytes in format 4, 64 in
    // format 5, 128 in formats 0 to 2 and 6, and 256 in formats 3 and 7.
    static const int bits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
    int seed = 1;
    for (const FormatCase &c : cases) {
        const std::string what = "format " + std::to_string(c.format) + " clut " + std::to_string(c.clutFormat) +
                                 (c.swizzled ? " swizzled" : "");
        SCOPED_TRACE(what);
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        // A buffer wider than the texture, so that rows are repacked.
        constexpr int kW = 32, kH = 16, kBufw = 64;
        const int rowBytes = kBufw * bits[c.format] / 8;
        // The whole 64-texel rows are filled, so the 32 texels right of the texture hold other
        // data, and a level copied without repacking would differ from row 1 on.
        Fill(kTex, uint32_t(rowBytes * kH), uint32_t(seed++));
        if (c.format >= 4)
            LoadClut(c.clutFormat, uint32_t(seed++));
        // Worked out while guest memory is still linear, because ReferenceTexel is given no
        // swizzle flag. Swizzling first would make the expected texels wrong.
        std::vector<uint32_t> want;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                want.push_back(ge_texture_test::ReferenceTexel(c.format, c.clutFormat, kClut, kTex, kBufw, x, y));
        if (c.swizzled) {
            // Swizzle returns a rearranged copy, which then replaces the linear rows at the same
            // address; the texels the GE sees stay the same.
            const auto swizzled = Swizzle(GuestMemoryBase + kTex, rowBytes, kH);
            memcpy(GuestMemoryBase + kTex, swizzled.data(), swizzled.size());
        }
        SetTexture(kTex, 5, 4, c.format, kBufw, 0, 0, c.swizzled);
        CachedTexture *entry = Select();
        ASSERT_NE(entry, nullptr);
        VulkanImageObject *image = Image(entry);
        ASSERT_NE(image, nullptr);
        // Checked besides the texels, since a 16-bit texture expanded to 8888 would sample almost
        // alike and pass the comparison.
        EXPECT_EQ(image->Format(), c.imageFormat);
        EXPECT_EQ(image->Width(), uint32_t(kW));
        EXPECT_EQ(image->Height(), uint32_t(kH));
        const Bound bound = Bind();
        EXPECT_EQ(bound.view, image->View());
        ExpectTexels(Sample(bound, 0, kW, kH), want, 1, what);
    }
}

TEST_F(TextureCacheVulkanTest, Clut4WithAnIndexAlphaPaletteExpandsWithoutLookups) {
    // Entries 0-15: one colour whose alpha nibble (bits 12-15 of the guest's 4444) is the index.
    Fill(kClut, 1024, 5);
    // Written straight into guest memory over the first 16 of the random entries; entry 7, for
    // instance, becomes 0x7321. The remaining entries stay random, as a 4-bit index cannot reach
    // them.
    auto *palette = reinterpret_cast<uint16_t *>(GuestMemoryBase + kClut);
    for (int i = 0; i < 16; ++i)
        palette[i] = uint16_t(0x0321 | i << 12);
    cache_->LoadPalette(kClut, 512);
    SetReg(0xC5, 0xFF00 | 2);
    // Two 4-bit texels to a byte: 32 * 16 / 2 is 256 bytes.
    Fill(kTex, 32 * 16 / 2, 9);
    SetTexture(kTex, 5, 4, 4, 32);
    ASSERT_NE(Image(Select()), nullptr);
    // The flag shows that the shortcut was taken, which the texels cannot: they must come out the
    // same with and without lookups.
    EXPECT_TRUE(cache_->clutAlphaIsIndex);
    std::vector<uint32_t> want;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            want.push_back(ge_texture_test::ReferenceTexel(4, 2, kClut, kTex, 32, x, y));
    ExpectTexels(Sample(Bind(), 0, 32, 16), want, 1, "index alpha");

    // Any other entry breaks the pattern: looked up as usual.
    palette[7] = 0x1234;
    // Guest memory alone does not change the palette in use; it has to be loaded again. Entry 7
    // now has alpha 1 and another colour, so index and entry no longer correspond.
    cache_->LoadPalette(kClut, 512);
    // Register C5 is the same as at the first Select, so the remembered key is overwritten to have
    // the new palette examined.
    cache_->paletteFormatKey = 0xFFFFFFFF;
    ASSERT_NE(Image(Select()), nullptr);
    EXPECT_FALSE(cache_->clutAlphaIsIndex);
    want.clear();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            want.push_back(ge_texture_test::ReferenceTexel(4, 2, kClut, kTex, 32, x, y));
    ExpectTexels(Sample(Bind(), 0, 32, 16), want, 1, "looked up");
}

TEST_F(TextureCacheVulkanTest, LevelsThatCannotBeDecodedAreUploadedAsZeros) {
    // 2048 texels wide is more than the decoder takes; the image is still made.
    Fill(kTex, 0x10000, 12);
    // Width 1 << 11 = 2048 and height 1, in 8888: one level of 0x2000 bytes, half of the staging
    // memory dirtied below.
    SetTexture(kTex, 11, 0, 3, 64);
    // Staging memory that held something else before.
    VkBuffer buffer;
    uint8_t *space = nullptr;
    // Offset 0 shows that nothing has been staged in this frame yet, so the pattern starts where
    // the level will.
    ASSERT_EQ(push_->Allocate(0x4000, 4, &buffer, &space), 0u);
    memset(space, 0xA5, 0x4000);
    // Ending the frame and beginning another rewinds the buffer, and Select stages into the
    // dirtied bytes. If the failed level were left unwritten, 0xA5 would be sampled instead of 0.
    push_->EndFrame();
    ASSERT_TRUE(push_->BeginFrame());
    CachedTexture *entry = Select();
    ASSERT_NE(Image(entry), nullptr);
    EXPECT_EQ(Image(entry)->Width(), 2048u);
    // Only the first 64 of the 2048 texels are read, which keeps the region within the render
    // target.
    ExpectTexels(Sample(Bind(), 0, 64, 1), std::vector<uint32_t>(64, 0u), 0, "zeros");
}

TEST_F(TextureCacheVulkanTest, DxtTexturesMatchImageMagicksDdsReader) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    constexpr int kW = 32, kH = 16;
    struct DxtCase {
        int format;
        const char *fourcc;
        int bufw;
    };
    // A buffer of 64 texels: only the leftmost blocks of each row are the texture's.
    const DxtCase cases[] = {{8, "DXT1", 32}, {9, "DXT3", 32}, {10, "DXT5", 32}, {8, "DXT1", 64}, {10, "DXT5", 64}};
    for (const DxtCase &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " bufw " + std::to_string(c.bufw));
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        // Writes random blocks to guest memory in the GE's layout and returns the same blocks in
        // standard order for the DDS file. The seed differs for each case, such as 832 for DXT1
        // with 32 texels and 864 with 64.
        const std::string standard =
            FillDxtBlocks(kTex, c.format, kW, kH, c.bufw, uint32_t(c.format * 100 + c.bufw));
        const std::vector<uint32_t> want = ge_texture_test::DecodeDdsWithImageMagick(dir, c.fourcc, kW, kH, standard);
        // Catches a failed conversion before its result is taken for the expected texels.
        ASSERT_EQ(want.size(), size_t(kW * kH));

        SetTexture(kTex, 5, 4, c.format, uint32_t(c.bufw));
        CachedTexture *entry = Select();
        ASSERT_NE(Image(entry), nullptr);
        // The blocks are decoded before upload rather than passed on compressed, so full 8-bit
        // channels reach the device and the comparison can be exact.
        EXPECT_EQ(Image(entry)->Format(), VK_FORMAT_R8G8B8A8_UNORM);
        ExpectTexels(Sample(Bind(), 0, kW, kH), want, 0, c.fourcc);
    }
}

TEST_F(TextureCacheVulkanTest, DxtLevelsNarrowerThanABlockAreUploadedWholeBlocksWide) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const ge_texture_test::NarrowDxtCase &c : ge_texture_test::kNarrowDxtCases) {
        const int h = 1 << c.heightLog2;
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(1 << c.widthLog2) + "x" + std::to_string(h));
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        const std::vector<uint32_t> want = ge_texture_test::SetNarrowDxtLevel(dir, c, kTex);
        // Four texels a row although the GE's width is smaller: the expected image covers the
        // whole block, including the columns beyond the texture's width.
        ASSERT_EQ(want.size(), size_t(4 * h));
        CachedTexture *entry = Select();
        ASSERT_NE(Image(entry), nullptr);
        EXPECT_EQ(Image(entry)->Width(), 4u);
        EXPECT_EQ(Image(entry)->Height(), uint32_t(h));
        ExpectTexels(Sample(Bind(), 0, 4, h), want, 0, c.fourcc);
    }

    const auto levels = ge_texture_test::SetNarrowDxtChain(dir, kTex);
    ASSERT_EQ(levels.size(), 3u);
    cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
    // Level control lets the levels above 0 into the image.
    geDerived.featureFlags = GpuFeature::TextureLod;
    CachedTexture *entry = Select();
    ASSERT_NE(Image(entry), nullptr);
    EXPECT_EQ(Image(entry)->MipCount(), 3u);
    EXPECT_EQ(Image(entry)->Width(), 4u);
    const Bound bound = Bind();
    // One view covers all levels, so a single Bind is enough. The widths read are 4, 2 and 1:
    // level 0 was widened to a block, and the levels below halve from there.
    for (int level = 0; level < 3; ++level)
        ExpectTexels(Sample(bound, level, 4 >> level, ge_texture_test::kNarrowDxtChainHeights[level]),
                     levels[size_t(level)], 0, "level " + std::to_string(level));
}

TEST_F(TextureCacheVulkanTest, ReplacementImagesAreUploadedAtTheirOwnSize) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    g_Config.bReplaceTextures = true;
    g_Config.bSaveNewTextures = false;
    cache_->replacer.enabled = true;
    cache_->replacer.basePath = dir.path() + "/";
    // Set to show that scaling is passed over: a scaled replacement would be 128x64.
    cache_->standardScaleFactor = 2;  // a replacement is never scaled

    // A 32x16 5551 texture replaced by a 64x32 image of random texels, written by ImageMagick.
    Fill(kTex, 32 * 16 * 2, 17);
    SetTexture(kTex, 5, 4, 1, 32);
    // 0x0405 packs the size as the registers do, height log2 4 above width log2 5, and has to
    // match the SetTexture call. Key and hash together name the file, so both are taken from the
    // final texels before Select looks for it.
    const uint64_t key = TextureCacheBase::CacheKey(kTex, 0x0405, 1, 0);
    const uint32_t hash = cache_->replacer.HashTextureData(kTex, 32, 32, 16, 1, 0);
    std::string rgba(64 * 32 * 4, '\0');
    std::mt19937 rng(23);
    for (char &c : rgba)
        c = char(rng());
    const std::string raw = dir.Write("raw.rgba", rgba);
    const std::string png = cache_->replacer.basePath + TextureReplacer::HashFileName(key, hash, 0) + ".png";
    // Raw RGBA has no header, so its size and depth are given on the command line. The PNG32
    // prefix keeps 8-bit RGBA in the file, whatever the texels look like.
    ASSERT_EQ(test_support::ShellStatus("convert -size 64x32 -depth 8 rgba:" + test_support::ShellQuote(raw) +
                                        " PNG32:" + test_support::ShellQuote(png)),
              0);

    CachedTexture *entry = Select();
    VulkanImageObject *image = Image(entry);
    ASSERT_NE(image, nullptr);
    // Scaling the guest's 32x16 texture by 2 would give 64x32 as well, so the size alone does not
    // prove the replacement; the exact comparison with the random texels does.
    EXPECT_EQ(image->Width(), 64u);
    EXPECT_EQ(image->Height(), 32u);
    EXPECT_EQ(image->MipCount(), 1u);
    EXPECT_EQ(image->Format(), VK_FORMAT_R8G8B8A8_UNORM);
    std::vector<uint32_t> want(64 * 32);
    memcpy(want.data(), rgba.data(), rgba.size());
    ExpectTexels(Sample(Bind(), 0, 64, 32), want, 0, "replacement");
}

TEST_F(TextureCacheVulkanTest, NarrowAndShortLevelsAreStagedAtSixteenBytePitch) {
    // A 4-texel-wide 4444 texture: 8 bytes a row staged at 16 (row length 8). A swizzled one 4
    // rows high: unswizzled as a whole block of 8 rows elsewhere, only 4 staged.
    struct Case {
        const char *what;
        int widthLog2, heightLog2;
        bool swizzled;
        // The push buffer's offset after Select. A row of four 4444 texels has 8 bytes but takes
        // 16, so 4x8 needs 128 bytes; both swizzled cases need 64, not the 128 of a whole 8-row
        // block.
        uint32_t stagedBytes;
    } cases[] = {
        {"4x8 linear", 2, 3, false, 16 * 8},
        {"4x4 swizzled", 2, 2, true, 16 * 4},
        {"8x4 swizzled", 3, 2, true, 16 * 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        const int w = 1 << c.widthLog2, h = 1 << c.heightLog2;
        constexpr int kBufw = 8;  // the narrowest buffer of a 16-bit format
        // Always 8 rows of 16 bytes, even for a height of 4, because a swizzled texture is read in
        // blocks of 16 bytes by 8 rows.
        Fill(kTex, kBufw * 2 * 8, uint32_t(c.widthLog2 * 10 + c.heightLog2));
        std::vector<uint32_t> want;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                want.push_back(ge_texture_test::ReferenceTexel(2, 0, kClut, kTex, kBufw, x, y));
        if (c.swizzled) {
            // These 128 bytes are exactly one block, in which the rows follow each other as in
            // linear memory. What the swizzled cases test is how much gets staged.
            const auto swizzled = Swizzle(GuestMemoryBase + kTex, kBufw * 2, 8);
            memcpy(GuestMemoryBase + kTex, swizzled.data(), swizzled.size());
        }
        SetTexture(kTex, c.widthLog2, c.heightLog2, 2, kBufw, 0, 0, c.swizzled);

        // Staging space right after the level holds a pattern that the decode must not reach:
        // the same memory, handed out again from offset 0 in a new frame.
        push_->EndFrame();
        ASSERT_TRUE(push_->BeginFrame());
        VkBuffer buffer;
        uint8_t *space = nullptr;
        // 1024 bytes of pattern cover the level and well over the 64 bytes checked after it.
        ASSERT_EQ(push_->Allocate(1024, 4, &buffer, &space), 0u);
        memset(space, 0xA5, 1024);
        push_->EndFrame();
        ASSERT_TRUE(push_->BeginFrame());

        ASSERT_NE(Image(Select()), nullptr);
        // Exact, so that neither extra rows nor padding were staged.
        EXPECT_EQ(push_->WriteOffset(), c.stagedBytes);
        uint8_t *after = nullptr;
        // Allocating again hands out the bytes directly behind the level, since its end is a
        // multiple of the alignment, and so gives a pointer for examining them.
        ASSERT_EQ(push_->Allocate(64, 4, &buffer, &after), size_t(c.stagedBytes));
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(after[i], 0xA5) << "byte " << i << " after the staged level";
        ExpectTexels(Sample(Bind(), 0, w, h), want, 1, c.what);
    }
}

TEST_F(TextureCacheVulkanTest, MipLevelsAreUploadedAndScaledTexturesHaveOneLevel) {
    // Levels 1 and 2 at their own addresses, each half the size of the one before.
    const uint32_t addresses[3] = {kTex, kTex + 0x4000, kTex + 0x5000};
    for (int level = 0; level < 3; ++level) {
        Fill(addresses[level], uint32_t((32 >> level) * (16 >> level) * 4), uint32_t(40 + level));
        SetTexture(addresses[level], 5 - level, 4 - level, 3, uint32_t(32 >> level), 2, level);
    }
    geDerived.featureFlags = GpuFeature::TextureLod;
    CachedTexture *entry = Select();
    ASSERT_NE(Image(entry), nullptr);
    EXPECT_EQ(Image(entry)->MipCount(), 3u);
    const Bound bound = Bind();
    for (int level = 0; level < 3; ++level) {
        const int w = 32 >> level, h = 16 >> level;
        std::vector<uint32_t> want;
        // Each level's buffer is as wide as the level, so its texels lie without gaps and y * w +
        // x finds them.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                want.push_back(ge_texture_test::ReadGuest(addresses[level] + uint32_t(y * w + x) * 4, 4));
        ExpectTexels(Sample(bound, level, w, h), want, 0, "level " + std::to_string(level));
    }

    // Without level control nothing checked the sizes: a level 1 as large as level 0 would not
    // fit the image's mip 1 (the layer reports such a copy), so the image has one level.
    for (const uint32_t features : {0u, uint32_t(GpuFeature::TextureLod)}) {
        SCOPED_TRACE(features ? "level control" : "no level control");
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        geDerived.featureFlags = features;
        // Level 1 is given 32x16, the size of level 0, where the image's mip 1 has room for 16x8.
        // The other levels keep their registers, and the count still names three levels.
        SetTexture(addresses[1], 5, 4, 3, 32, 2, 1);
        entry = Select();
        ASSERT_NE(Image(entry), nullptr);
        EXPECT_EQ(Image(entry)->MipCount(), 1u);
        SetTexture(addresses[1], 4, 3, 3, 16, 2, 1);
    }

    // Scaled by 2: one level of twice the size in 8888, whatever the mip registers say. A flat
    // texture is still enlarged, filled with its colour.
    struct ScaledCase {
        const char *what;
        int format;
        bool flat;
    } scaled[] = {{"5551 texels", 1, false}, {"flat 4444", 2, true}};
    for (const ScaledCase &c : scaled) {
        SCOPED_TRACE(c.what);
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        // Set before Select, because the factor applies while the image is being built.
        cache_->standardScaleFactor = 2;
        if (c.flat) {
            auto *texels = reinterpret_cast<uint16_t *>(GuestMemoryBase + addresses[0]);
            for (int i = 0; i < 16 * 8; ++i)
                texels[i] = 0x8C4F;
        }
        // Registers for 16x8, 8x4 and 4x2, so there would be a valid chain to upload if scaling
        // did not rule it out.
        for (int level = 0; level < 3; ++level)
            SetTexture(addresses[level], 4 - level, 3 - level, c.format, uint32_t(16 >> level), 2, level);
        entry = Select();
        ASSERT_NE(Image(entry), nullptr);
        EXPECT_EQ(entry->maxLevel, 2) << "the registers' count, so that the next lookup matches";
        EXPECT_EQ(Image(entry)->MipCount(), 1u);
        EXPECT_EQ(Image(entry)->Width(), 32u);
        EXPECT_EQ(Image(entry)->Height(), 16u);
        EXPECT_EQ(Image(entry)->Format(), VK_FORMAT_R8G8B8A8_UNORM);
        SamplerKey key;
        cache_->UpdateSamplingParams(entry, key);
        // The entry remembers 2 from the registers, but the sampler must follow the image, which
        // has one level.
        EXPECT_EQ(key.MaxLevel(), 0);
        const std::vector<uint32_t> got = Sample(Bind(), 0, 32, 16);
        // The scaler run on the guest's texels by itself.
        std::vector<uint32_t> texels(16 * 8 / 2);
        memcpy(texels.data(), GuestMemoryBase + addresses[0], texels.size() * 4);
        // The scaler changes its arguments in place: data is redirected to the enlarged texels,
        // and format, w and h are updated. The result is read while reference is still alive.
        uint32_t *data = texels.data();
        uint32_t format = c.format == 1 ? VK_FORMAT_A1R5G5B5_UNORM_PACK16 : VK_FORMAT_B4G4R4A4_UNORM_PACK16;
        int w = 16, h = 8;
        VulkanTextureScaler reference;
        reference.UpscaleOrFill(data, format, w, h, 2);
        ASSERT_EQ(w, 32);
        ASSERT_EQ(h, 16);
        ExpectTexels(got, std::vector<uint32_t>(data, data + 32 * 16), 0, c.what);
        if (c.flat) {
            // Checked against the expected colour as well, because the comparison above would miss
            // a fault in the scaler that both sides share.
            EXPECT_EQ(got, std::vector<uint32_t>(32 * 16, Colour(2, 0x8C4F)));
        }
    }
}

TEST_F(TextureCacheVulkanTest, SamplersFollowTheFilterRegistersAndTheImagesLevelCount) {
    // Two textures sampled alike with three levels in their registers; the second's level 1 is
    // the wrong size, so its image has one level.
    Fill(kTex, 0x10000, 3);
    geDerived.featureFlags = GpuFeature::TextureLod;
    // Set once and left alone, so that any difference between the two samplers must come from the
    // level counts.
    SetReg(0xC6, 0x107);  // mag linear, min linear with linear mip filtering
    SetReg(0xC7, 0x101);  // clamp S and T
    for (int level = 0; level < 3; ++level)
        SetTexture(kTex + uint32_t(level) * 0x1000, 5 - level, 4 - level, 3, uint32_t(32 >> level), 2, level);
    CachedTexture *mipped = Select();
    ASSERT_NE(Image(mipped), nullptr);
    EXPECT_EQ(Image(mipped)->MipCount(), 3u);
    // Bind works on the texture selected last, so this has to come before the second Select.
    const Bound withLevels = Bind();
    const uint32_t second = kTex + 0x8000;
    SetTexture(second, 5, 4, 3, 32, 2, 0);
    // 32x16 where level 1 of a 32x16 texture should be 16x8. Only level 0 goes into the image,
    // although the registers still count three levels.
    SetTexture(second + 0x1000, 5, 4, 3, 32, 2, 1);
    CachedTexture *single = Select();
    ASSERT_NE(Image(single), nullptr);
    EXPECT_EQ(Image(single)->MipCount(), 1u);
    const Bound oneLevel = Bind();
    ASSERT_NE(withLevels.sampler, VkSampler(VK_NULL_HANDLE));
    ASSERT_NE(oneLevel.sampler, VkSampler(VK_NULL_HANDLE));
    EXPECT_NE(withLevels.sampler, oneLevel.sampler);

    SamplerKey mippedKey, singleKey;
    mippedKey.words[0] = 0xC0;  // the caller's bits stay
    cache_->UpdateSamplingParams(mipped, mippedKey);
    EXPECT_EQ(mippedKey.words[0], 0xC0u | SamplerKey::MipEnable | SamplerKey::MinLinear | SamplerKey::MipLinear |
                                      SamplerKey::MagLinear | SamplerKey::ClampS | SamplerKey::ClampT);
    EXPECT_EQ(mippedKey.MaxLevel(), 2);
    cache_->UpdateSamplingParams(single, singleKey);
    EXPECT_EQ(singleKey.words[0], mippedKey.words[0] & ~0xC0u) << "only the level count differs";
    EXPECT_EQ(singleKey.MaxLevel(), 0);
    // Bind began with an empty key, so the test's own extra bits are removed before looking up the
    // sampler it used.
    mippedKey.words[0] &= ~0xC0u;
    EXPECT_EQ(cache_->samplerCache.GetOrCreate(mippedKey), withLevels.sampler);
    EXPECT_EQ(cache_->samplerCache.GetOrCreate(singleKey), oneLevel.sampler);
    EXPECT_EQ(cache_->samplerCache.CreateInfo(mippedKey).maxLod, 2.0f);
    EXPECT_EQ(cache_->samplerCache.CreateInfo(singleKey).maxLod, 0.0f);
    // Still two: the lookups above found the samplers made by Bind and created none.
    EXPECT_EQ(cache_->samplerCache.Size(), 2u);

    // The first texture again binds the same view and sampler.
    for (int level = 0; level < 3; ++level)
        SetTexture(kTex + uint32_t(level) * 0x1000, 5 - level, 4 - level, 3, uint32_t(32 >> level), 2, level);
    EXPECT_EQ(Select(), mipped);
    const Bound again = Bind();
    EXPECT_EQ(again.view, withLevels.view);
    EXPECT_EQ(again.sampler, withLevels.sampler);
}

TEST_F(TextureCacheVulkanTest, RenderTargetTexturesTakeTheTargetsViewAndNoMipFiltering) {
    EmulatedFramebuffer target{};
    target.fbAddress = 0x04000000;
    target.bufferWidth = 32;
    target.bufferHeight = 16;
    target.format = 3;
    // The cache learns of targets through this call; from here on, a texture at the target's
    // address is tied to it.
    cache_->NotifyRenderTarget(&target, RenderTargetChange::Created);
    geDerived.featureFlags = GpuFeature::TextureLod;
    SetReg(0xC6, 0x107);
    SetTexture(0x04000000, 5, 4, 3, 32, 2, 0);
    SetTexture(0x04001000, 4, 3, 3, 16, 2, 1);
    SetTexture(0x04002000, 3, 2, 3, 8, 2, 2);

    FakeTargetImages targets;
    // A view of an image the framebuffer manager would own.
    VulkanImageObject colour(&context);
    ASSERT_TRUE(colour.Create(32, 16, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    colour.EndCreate();
    const VkImageView caller = colour.View();

    struct Case {
        const char *what;
        bool attached;
        VkImageView targetView;
    } cases[] = {
        {"no framebuffer manager: the caller's view", false, VK_NULL_HANDLE},
        {"the target's view", true, caller},
        {"a target without a view: the null texture", true, VK_NULL_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cache_->SetRenderTargetImages(c.attached ? &targets : nullptr);
        targets.view = c.targetView;
        CachedTexture *entry = Select();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->renderTarget, &target);
        // The entry has no image of its own, as the texels are the target's.
        EXPECT_EQ(entry->hostTexture, 0u);
        EXPECT_NE(target.usageFlags & 0x4, 0);
        EXPECT_EQ(geDerived.curTextureWidth, 32);
        const Bound bound = Bind(caller);
        if (!c.attached)
            EXPECT_EQ(bound.view, caller);
        else if (c.targetView != VK_NULL_HANDLE)
            EXPECT_EQ(bound.view, c.targetView);
        else
            EXPECT_EQ(bound.view, cache_->NullTextureView());
        EXPECT_NE(bound.view, VkImageView(VK_NULL_HANDLE));
        // A target's view is not one of the cache's images, nor is the null texture counted as
        // one.
        EXPECT_EQ(cache_->LastBoundImage(), nullptr);
        SamplerKey key;
        // The mip filter bit from the register stays, but MipEnable is missing and the highest
        // level is 0, although the registers count three levels.
        key.words[0] = SamplerKey::MinLinear | SamplerKey::MipLinear | SamplerKey::MagLinear;
        EXPECT_EQ(bound.sampler, cache_->samplerCache.GetOrCreate(key));
        // All three cases share one sampler: the key depends on the filter registers, not on where
        // the view came from.
        EXPECT_EQ(cache_->samplerCache.Size(), 1u);
    }
    // The null texture samples as transparent black.
    Select();
    cache_->SetRenderTargetImages(&targets);
    targets.view = VK_NULL_HANDLE;
    const Bound nullBound = Bind();
    ExpectTexels(Sample(nullBound, 0, 1, 1), {0u}, 0, "null texture");

    // Without render-to-texture the target's images are let go.
    g_Config.iRenderingMode = 0;
    Select();
    // Released exactly once over the whole test, so none of the selections before the mode change
    // let the target go.
    EXPECT_EQ(targets.released, std::vector<EmulatedFramebuffer *>{&target});
    EXPECT_EQ(geDerived.textureKeyFlags[1], 0);
    // The target is a local of this test and the cache lives until TearDown, so the cache must
    // drop its pointer now.
    cache_->NotifyRenderTarget(&target, RenderTargetChange::Destroyed);
    context.WaitIdle();
    colour.Destroy();
}

TEST_F(TextureCacheVulkanTest, ImagesTheDeviceCannotMakeSwitchToLowMemoryModeOnce) {
    const uint32_t limit = context.deviceProperties.limits.maxImageDimension2D;
    // Finds the largest power of two within the limit. With a limit of 16384, 2 << 13 still fits
    // and 2 << 14 does not, which leaves sideLog2 at 14.
    int sideLog2 = 0;
    while ((2u << sideLog2) <= limit)
        ++sideLog2;
    if (sideLog2 >= 15)
        GTEST_SKIP() << "the device takes every side the GE can name";
    // 1 << sideLog2 fits the limit; five times that does not, and twice it names no image.
    Fill(kTex, 0x10000, 7);

    // Scaled by 5 it is too wide: low-memory mode, and the unscaled image is made.
    cache_->standardScaleFactor = 5;
    // At a side of 16384 the scaled width would be 81920. The height of 1 keeps the staged data
    // small.
    SetTexture(kTex, sideLog2, 0, 1, 8);
    CachedTexture *entry = Select();
    ASSERT_NE(Image(entry), nullptr);
    EXPECT_TRUE(cache_->lowMemoryMode);
    EXPECT_EQ(Image(entry)->Width(), 1u << sideLog2);
    EXPECT_EQ(Image(entry)->Format(), VK_FORMAT_A1R5G5B5_UNORM_PACK16);
    EXPECT_EQ(Image(entry)->MipCount(), 1u);
    EXPECT_NE(Bind().view, VkImageView(VK_NULL_HANDLE));

    // Too large even unscaled: no image, and a null view and sampler for the draw.
    struct Case {
        const char *what;
        bool alreadyLow;
    } cases[] = {{"first failure", false}, {"already in low-memory mode", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cache_ = std::make_unique<TestTextureCache>(&context, nullptr);
        cache_->lowMemoryMode = c.alreadyLow;
        // Different from the restart value, so that a trim shows, and so does its absence when the
        // mode was already on.
        cache_->decimationCounter = 5;
        SetTexture(kTex, sideLog2 + 1, 0, 3, 8);
        entry = Select();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->hostTexture, 0u);
        EXPECT_TRUE(cache_->lowMemoryMode);
        // Entering the mode trims at once, which restarts the trim interval.
        EXPECT_EQ(cache_->decimationCounter, c.alreadyLow ? 5 : 13);
        EXPECT_EQ(push_->WriteOffset() % 4, 0u);
        // A made-up handle that is only compared, never used. It shows that Bind writes null over
        // the caller's view and does not leave it as it was.
        const Bound bound = Bind(reinterpret_cast<VkImageView>(uintptr_t(0x1234)));
        EXPECT_EQ(bound.view, VkImageView(VK_NULL_HANDLE));
        EXPECT_EQ(bound.sampler, VkSampler(VK_NULL_HANDLE));
    }
}

TEST_F(TextureCacheVulkanTest, RebuiltTexturesGetNewImagesAndInvalidAddressesNone) {
    Fill(kTex, 32 * 16 * 4, 21);
    SetTexture(kTex, 5, 4, 3, 32);
    CachedTexture *entry = Select();
    ASSERT_NE(Image(entry), nullptr);
    const Bound first = Bind();
    EXPECT_EQ(cache_->LastBoundImage(), TextureCacheVulkan::EntryImage(*entry));
    // The handle is copied now, because the object holding it is replaced by the rebuild.
    const VkImage firstImage = Image(entry)->Image();

    // New texels: the old image goes to the deletion queue and a new one is made.
    Fill(kTex, 32 * 16 * 4, 22);
    ASSERT_EQ(Select(), entry);
    ASSERT_NE(Image(entry), nullptr);
    // Read before Sample submits the frame, while the list still belongs to the frame in which the
    // image was replaced. Destruction is deferred because commands already recorded may use the
    // old image.
    const std::vector<VkImage> &deleted = context.frames[context.currentFrame].deletions.images;
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), firstImage), deleted.end());
    std::vector<uint32_t> want;
    for (int i = 0; i < 32 * 16; ++i)
        want.push_back(ge_texture_test::ReadGuest(kTex + uint32_t(i) * 4, 4));
    const Bound second = Bind();
    // The filter registers and the level count are unchanged, so the sampler is shared although
    // the image is new.
    EXPECT_EQ(second.sampler, first.sampler);
    ExpectTexels(Sample(second, 0, 32, 16), want, 0, "rebuilt");

    // An address outside guest memory: nothing to bind.
    SetReg(0xA0, 0);
    SetReg(0xA8, 0);
    Select();
    EXPECT_EQ(cache_->LastBoundImage(), nullptr);
    const Bound none = Bind();
    EXPECT_EQ(none.view, VkImageView(VK_NULL_HANDLE));
    EXPECT_EQ(none.sampler, VkSampler(VK_NULL_HANDLE));
}

TEST_F(TextureCacheVulkanTest, TheSecondaryCacheKeepsTheImageOfDataThatComesBack) {
    // Two contents alternating at one address: after a few rebuilds the old image is kept under
    // its data's hash, and the data coming back is shown from it without a rebuild.
    g_Config.bTextureSecondaryCache = true;
    // Copies of both contents, so that each can be put back byte for byte and hash the same as
    // before.
    std::vector<uint8_t> contents[2];
    for (int i = 0; i < 2; ++i) {
        Fill(kTex, 32 * 16 * 4, uint32_t(31 + i));
        contents[i].assign(GuestMemoryBase + kTex, GuestMemoryBase + kTex + 32 * 16 * 4);
    }
    auto show = [&](int which) {
        memcpy(GuestMemoryBase + kTex, contents[which].data(), contents[which].size());
        SetTexture(kTex, 5, 4, 3, 32);
        return Select();
    };
    // Contents 0, 1, 0, 1, 0 are shown in turn, each rebuilding the primary entry. At the end the
    // primary holds contents 0 and the secondary cache holds contents 1, so showing 1 once more
    // must find the kept entry.
    CachedTexture *primary = show(0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(show(i % 2), primary) << "rebuild " << i;
    ASSERT_EQ(cache_->secondCache.size(), 1u);
    CachedTexture *kept = show(1);
    ASSERT_NE(kept, primary);
    ASSERT_EQ(kept, &cache_->secondCache.begin()->second);
    ASSERT_NE(Image(kept), nullptr);
    ASSERT_NE(Image(primary), nullptr);
    EXPECT_NE(Image(kept)->View(), Image(primary)->View());

    auto want = [&](int which) {
        std::vector<uint32_t> texels(32 * 16);
        memcpy(texels.data(), contents[which].data(), contents[which].size());
        return texels;
    };
    ExpectTexels(Sample(Bind(), 0, 32, 16), want(1), 0, "the kept image");
    // Contents 0 are still in the primary entry, so going back to them returns it and not the kept
    // one.
    ASSERT_EQ(show(0), primary);
    ExpectTexels(Sample(Bind(), 0, 32, 16), want(0), 0, "the primary image");
}

TEST_F(TextureCacheVulkanTest, ASecondaryEntryWhoseImageFailsSurvivesTheLowMemoryTrim) {
    const uint32_t limit = context.deviceProperties.limits.maxImageDimension2D;
    int sideLog2 = 0;
    while ((2u << sideLog2) <= limit)
        ++sideLog2;
    if (sideLog2 >= 15)
        GTEST_SKIP() << "the device takes every side the GE can name";
    // Built unscaled while the frame's scaling budget is spent, so that scaling is postponed.
    g_Config.bTextureSecondaryCache = true;
    cache_->standardScaleFactor = 5;
    cache_->texelsScaledThisFrame = TextureCachePolicy::kScaledTexelsPerFrame;
    // Each content is one word repeated over the 8 texels of the buffer's row, enough to give the
    // two different hashes.
    uint32_t words[2] = {0x11111111, 0x22222222};
    auto show = [&](int which) {
        for (int i = 0; i < 8; ++i)
            memcpy(GuestMemoryBase + kTex + uint32_t(i) * 4, &words[which], 4);
        SetTexture(kTex, sideLog2, 0, 3, 8);
        return Select();
    };
    CachedTexture *primary = show(0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(show(i % 2), primary) << "rebuild " << i;
    ASSERT_EQ(cache_->secondCache.size(), 1u);
    CachedTexture &kept = cache_->secondCache.begin()->second;
    // The kept image is unscaled and marked as waiting for scaling, which makes the next lookup
    // build it again.
    ASSERT_NE(kept.status & TextureStatus::ScaleDeferred, 0u);
    EXPECT_FALSE(cache_->lowMemoryMode);

    // Next frame: the kept entry is built again, scaled, which the device cannot make. The
    // low-memory trim empties the secondary cache, but for the entry being built.
    kept.status &= ~TextureStatus::ChangesOften;
    cache_->texelsScaledThisFrame = 0;
    // Raised by hand, so that the low-memory trim finds a secondary cache worth emptying although
    // it has a single small entry.
    cache_->secondCacheSizeEstimate = 0x400000;
    // Contents 1 select the kept entry. Its scaled build fails, low-memory mode starts and trims,
    // and the build goes on unscaled in the same entry; had the trim erased it, this pointer would
    // dangle.
    CachedTexture *rebuilt = show(1);
    EXPECT_TRUE(cache_->lowMemoryMode);
    ASSERT_EQ(cache_->secondCache.size(), 1u);
    EXPECT_EQ(rebuilt, &cache_->secondCache.begin()->second);
    ASSERT_NE(Image(rebuilt), nullptr);
    EXPECT_EQ(Image(rebuilt)->Width(), 1u << sideLog2);
    EXPECT_NE(Bind().view, VkImageView(VK_NULL_HANDLE));
}

// Needs neither device nor fixture, because the scaler works on ordinary memory. It therefore
// saves and restores g_Config itself.
TEST(VulkanTextureScalerTest, FlatTexturesAreEnlargedInTheGuestsColours) {
    // The fill colour goes through the same expansion to 8888 as every scaled texel.
    struct Case {
        VkFormat format;
        int geFormat;
        uint32_t texel;
    } cases[] = {
        {VK_FORMAT_B5G6R5_UNORM_PACK16, 0, 0xA5C3}, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 0x8C4F},
        {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 0x7C4F}, {VK_FORMAT_B4G4R4A4_UNORM_PACK16, 2, 0x5E3A},
        {VK_FORMAT_R8G8B8A8_UNORM, 3, 0x80FF4010},
    };
    const Config saved = g_Config;
    g_Config.iTexScalingType = 0;
    g_Config.bTexDeposterize = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.geFormat) + " " + std::to_string(c.texel));
        // 32 words, of which the source takes 16: 8x2 texels in 8888, or 16x2 texels at two to a
        // word.
        std::vector<uint32_t> texels(8 * 4);
        // A 16-bit texel is put into both halves of each word: 0xA5C3 becomes 0xA5C3A5C3.
        if (c.geFormat == 3)
            std::fill(texels.begin(), texels.end(), c.texel);
        else
            std::fill(texels.begin(), texels.end(), c.texel | c.texel << 16);
        uint32_t *data = texels.data();
        uint32_t format = c.format;
        // 8 words a row in either case, which are 8 texels in 8888 and 16 in the 16-bit formats.
        int width = c.geFormat == 3 ? 8 : 16, height = 2;
        VulkanTextureScaler scaler;
        scaler.UpscaleOrFill(data, format, width, height, 3);
        EXPECT_EQ(format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
        ASSERT_EQ(height, 6);
        // width and height were updated by the call, so the comparison covers 24x6 or 48x6 texels.
        // data points to the enlarged texels, which are read while scaler still exists.
        EXPECT_EQ(std::vector<uint32_t>(data, data + size_t(width) * size_t(height)),
                  std::vector<uint32_t>(size_t(width) * size_t(height), Colour(c.geFormat, c.texel)));
    }
    g_Config = saved;
}

}  // namespace
