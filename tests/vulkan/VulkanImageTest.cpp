// The texture image object on lavapipe, under the validation layer: levels uploaded from the push
// buffer are read back from the device.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/VulkanImage.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

// Uploads mip levels from a push buffer into texture images and checks them either by copying them
// back to host memory or by drawing with a shader that samples one texel. Texels supplies both the
// uploaded data and the values expected from a copy. Within a test the order is BeginFrame on the
// push buffer, Create, UploadLevels, EndCreate, EndFrame, then the read or draw, which submits the
// open frame. Other tests look at the handles that wait in the current frame's deletion queue, so
// they do so before Settle empties it.
constexpr VkImageUsageFlags kTextureUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

class VulkanImageTest : public VulkanTestContext {
protected:
    void SetUp() override {
        VulkanTestContext::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it is
        // tested here before the context's memory properties are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // All type bits are admitted because no buffer exists yet to restrict them. Coherent
        // memory lets CPU writes reach the device without an explicit flush.
        hostCoherent = MemoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        ASSERT_NE(hostCoherent, ~0u);
    }
    // Ends the open frame and waits for the GPU, which also runs the frame's deletions.
    void Settle() {
        context.SubmitFrame();
        context.WaitIdle();
    }
    // Picks the queue by currentFrame at the moment of the call, so tests call it before Settle,
    // which runs the waiting deletions.
    VulkanDeletionQueue &Deletions() { return context.frames[context.currentFrame].deletions; }
    // Returns the lowest type index that is set in bits and has all the flags, or ~0u if there is
    // none.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        const VkPhysicalDeviceMemoryProperties &p = context.memoryProperties;
        for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
            // Comparing with flags, not with zero, demands every requested property: a type that
            // is host-visible but not coherent fails a request for both.
            if ((bits >> i & 1) && (p.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        }
        return ~0u;
    }

    // A level's texels: distinct per level and position.
    static std::vector<uint32_t> Texels(uint32_t level, uint32_t width, uint32_t height) {
        std::vector<uint32_t> t(width * height);
        // On a little-endian host the bytes are x in red, y in green, level in blue and 0xff in
        // alpha. Level 1 at x 2, y 3 gives 0xff010302. Width and height must not exceed 256, or a
        // coordinate spills into the next byte.
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++)
                t[y * width + x] = 0xff000000u | level << 16 | y << 8 | x;
        return t;
    }

    // Pushes each level (level 0 with rows padded to rowLength texels) and records its upload.
    void UploadLevels(VulkanImageObject &image, VulkanStreamBuffer &push, uint32_t rowLength0) {
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            // The shift does not clamp at 1, so each dimension needs at least as many halvings as
            // there are extra levels: 16x8 with three levels ends at 4x2.
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            uint32_t row = level == 0 ? rowLength0 : w;
            std::vector<uint32_t> texels = Texels(level, w, h);
            // The filler's alpha byte is 0xde and a real texel's is 0xff, so an upload that
            // ignores the row length brings visibly wrong texels into the image. With a row of 24
            // and a width of 16, eight filler texels follow each row.
            std::vector<uint32_t> source(row * h, 0xdeadbeef);
            for (uint32_t y = 0; y < h; y++)
                std::memcpy(&source[y * row], &texels[y * w], w * 4);
            VkBuffer buffer;
            // Size and alignment are in bytes. Four is the texel size, and Vulkan requires a
            // buffer-to-image copy to start at a multiple of it.
            size_t offset = push.Push(source.data(), source.size() * 4, 4, &buffer);
            // A fatal failure in a helper leaves only the helper; the calling test goes on.
            ASSERT_NE(offset, VulkanStreamBuffer::kPushFailed);
            // The row length is passed in texels, while the offset is in bytes.
            image.UploadMip(level, w, h, buffer, (uint32_t)offset, row);
        }
    }

    // Every level of a shader-read image, through a copy to a host buffer.
    std::vector<std::vector<uint32_t>> ReadLevels(const VulkanImageObject &image) {
        // The barrier and copies recorded here run when Settle submits the frame.
        VkCommandBuffer cmd = BeginSetupCommandBuffer(&context);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // The old layout must be the one the image is really in, so EndCreate has to come first.
        // The image is left in the transfer-source layout, so a second call on the same image
        // would name the wrong old layout.
        barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // Zero would name a real queue family; the ignored value says that no ownership transfer
        // takes place.
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image.Image();
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, image.MipCount(), 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        // Eight bytes per level 0 texel is twice that level's size, enough for the whole chain,
        // which stays below four thirds of it. For 16x8 with three levels, 512 + 128 + 32 = 672
        // bytes go into 1024.
        HostBuffer host = MakeHostBuffer(image.Width() * image.Height() * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        std::vector<VkDeviceSize> offsets;
        VkDeviceSize at = 0;
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            // The zeroed row length and image height mean tightly packed rows in the buffer, which
            // is the form Texels returns.
            VkBufferImageCopy region{};
            region.bufferOffset = at;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            region.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cmd, image.Image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
            // Byte offsets, kept for the second loop: 0, 512 and 640 for a 16x8 image with three
            // levels.
            offsets.push_back(at);
            at += w * h * 4;
        }
        // The host memory holds the texels only after the GPU has finished the copies, so this
        // must precede the reads below.
        Settle();
        std::vector<std::vector<uint32_t>> levels;
        for (uint32_t level = 0; level < image.MipCount(); level++) {
            uint32_t w = image.Width() >> level, h = image.Height() >> level;
            std::vector<uint32_t> t(w * h);
            // The cast makes the addition count bytes, as the offsets do.
            std::memcpy(t.data(), static_cast<uint8_t *>(host.data) + offsets[level], t.size() * 4);
            levels.push_back(std::move(t));
        }
        return levels;
    }

    // Index of the memory type given to the push buffers; ~0u stands for no type found.
    uint32_t hostCoherent = ~0u;
};

TEST_F(VulkanImageTest, UploadedLevelsReadBackFromTheDevice) {
    struct Case {
        const char *what;
        // Chooses between the slab allocator and a null one, with which the image gets memory of
        // its own.
        bool slab;
        uint32_t rowLength0;
    } cases[] = {
        {"own memory, tight rows", false, 16},
        {"own memory, padded source rows", false, 24},
        {"slab memory", true, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VulkanSlabAllocator slabs(&context, 64 * 1024, 256 * 1024);
        VulkanStreamBuffer push(context.device, 64 * 1024, hostCoherent);
        // Pushes are refused outside a frame, so this comes before UploadLevels.
        ASSERT_TRUE(push.BeginFrame());
        VulkanImageObject image(&context, c.slab ? &slabs : nullptr);
        // The transfer-destination layout lets the uploads be recorded straight after creation.
        // The three levels are 16x8, 8x4 and 4x2.
        ASSERT_TRUE(image.Create(16, 8, 3, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        EXPECT_NE(image.View(), VkImageView(VK_NULL_HANDLE));
        // Only a lower bound, the 512 bytes of level 0: the smaller levels and the device's own
        // layout add to it.
        EXPECT_GE(image.MemoryRequirements().size, 16u * 8 * 4);
        UploadLevels(image, push, c.rowLength0);
        // Comes after the last upload and before ReadLevels, whose barrier expects the shader-read
        // layout.
        image.EndCreate();
        push.EndFrame();
        std::vector<std::vector<uint32_t>> levels = ReadLevels(image);
        for (uint32_t level = 0; level < 3; level++)
            EXPECT_EQ(levels[level], Texels(level, 16 >> level, 8 >> level)) << "level " << level;
        image.Destroy();
        // Runs the deletions that Destroy queued while the slab allocator of this case still
        // exists.
        Settle();
    }
}

TEST_F(VulkanImageTest, ImagesShareASlabAtTheirRequiredAlignment) {
    // One mebibyte is ample for both small images, so the second has no need of a further slab.
    VulkanSlabAllocator slabs(&context, 1024 * 1024, 1024 * 1024);
    VulkanStreamBuffer push(context.device, 64 * 1024, hostCoherent);
    ASSERT_TRUE(push.BeginFrame());
    VulkanImageObject a(&context, &slabs), b(&context, &slabs);
    // An odd size, so the second image's offset depends on rounding to blocks and alignment.
    ASSERT_TRUE(a.Create(13, 7, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    ASSERT_TRUE(b.Create(8, 8, 2, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    // Offsets can be compared only within one memory object, so this equality gives the two checks
    // below their meaning.
    EXPECT_EQ(a.Memory(), b.Memory());
    EXPECT_EQ(b.MemoryOffset() % b.MemoryRequirements().alignment, 0u);
    // The first image occupies its required size, which may exceed the 13 * 7 * 4 = 364 bytes of
    // its texels.
    EXPECT_GE(b.MemoryOffset(), a.MemoryOffset() + a.MemoryRequirements().size);
    UploadLevels(a, push, 13);
    UploadLevels(b, push, 8);
    a.EndCreate();
    b.EndCreate();
    push.EndFrame();
    // This read submits the frame that holds the uploads of both images; the read of the second
    // image then records and submits its own copy.
    EXPECT_EQ(ReadLevels(a)[0], Texels(0, 13, 7));
    std::vector<std::vector<uint32_t>> levels = ReadLevels(b);
    EXPECT_EQ(levels[0], Texels(0, 8, 8));
    EXPECT_EQ(levels[1], Texels(1, 4, 4));
}

TEST_F(VulkanImageTest, CreatingAgainHandsTheFirstObjectsToTheDeletionQueue) {
    for (bool slab : {false, true}) {
        SCOPED_TRACE(slab ? "slab memory" : "own memory");
        VulkanSlabAllocator slabs(&context, 64 * 1024, 64 * 1024);
        VulkanImageObject image(&context, slab ? &slabs : nullptr);
        ASSERT_TRUE(image.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        // The second Create replaces these handles in the object, so they are saved to be looked
        // for in the queue.
        VkImage firstImage = image.Image();
        VkImageView firstView = image.View();
        VkDeviceMemory firstMemory = image.Memory();
        ASSERT_TRUE(image.Create(8, 8, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage));
        const VulkanDeletionQueue &q = Deletions();
        // Whole vectors are compared, so the queue must be empty when an iteration starts; the
        // Settle at the end of the loop sees to that.
        EXPECT_EQ(q.images, std::vector<VkImage>{firstImage});
        EXPECT_EQ(q.imageViews, std::vector<VkImageView>{firstView});
        if (slab) {
            // The slab's memory belongs to the allocator and serves other images, so only the
            // blocks are given back, through a callback.
            EXPECT_TRUE(q.deviceMemory.empty());
            EXPECT_EQ(q.callbacks.size(), 1u);  // the slab blocks, freed once the frame is done
            // The first image's blocks are still taken, but the 64 KiB slab has room for the
            // second image beside them.
            EXPECT_EQ(image.Memory(), firstMemory);
        } else {
            EXPECT_EQ(q.deviceMemory, std::vector<VkDeviceMemory>{firstMemory});
        }
        // The first image is queued and not yet destroyed, so the two images exist side by side
        // here.
        EXPECT_NE(image.Image(), firstImage);
        EXPECT_EQ(image.Width(), 8u);
        image.EndCreate();
        Settle();
        image.Destroy();
        // Destroy clears the object's handles at once, although the Vulkan objects themselves wait
        // in the queue until Settle.
        EXPECT_EQ(image.Image(), VkImage(VK_NULL_HANDLE));
        EXPECT_EQ(image.View(), VkImageView(VK_NULL_HANDLE));
        EXPECT_EQ(image.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
        Settle();
    }
}

TEST_F(VulkanImageTest, DepthFormatsGetADepthViewAndColourFormatsAColourView) {
    // The layer rejects a view whose aspect does not match the format.
    struct Case {
        VkFormat format;
        VkImageUsageFlags usage;
        bool depth;
    } cases[] = {
        {VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, true},
        {VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, true},
        {VK_FORMAT_B8G8R8A8_UNORM, kTextureUsage, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VulkanImageObject::IsDepthFormat(c.format), c.depth);
        VulkanImageObject image(&context);
        // The depth cases lack transfer-destination usage, which Vulkan requires of an image in
        // that layout. Nothing is uploaded here, so undefined serves all three.
        EXPECT_TRUE(image.Create(4, 4, 1, c.format, VK_IMAGE_LAYOUT_UNDEFINED, c.usage)) << c.format;
    }
    // This format does hold depth, yet the answer is false, so the function cannot be used as a
    // general test for depth formats.
    EXPECT_FALSE(VulkanImageObject::IsDepthFormat(VK_FORMAT_X8_D24_UNORM_PACK32));
    EXPECT_FALSE(VulkanImageObject::IsDepthFormat(VK_FORMAT_S8_UINT));
}

TEST_F(VulkanImageTest, AFailedAllocationFailsCreateAndDestroyStillReleasesTheImage) {
    // A full copy, put back below once both Create calls have failed.
    const VkPhysicalDeviceMemoryProperties real = context.memoryProperties;
    context.memoryProperties.memoryTypeCount = 1;
    // With a single type that is not device-local, the search for a memory type fails.
    context.memoryProperties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    VulkanSlabAllocator slabs(&context, 64 * 1024, 64 * 1024);
    VulkanImageObject image(&context, &slabs);
    // EXPECT, not ASSERT, so that the test always reaches the line that restores the memory
    // properties.
    EXPECT_FALSE(image.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    VulkanImageObject own(&context);
    EXPECT_FALSE(own.Create(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTextureUsage));
    context.memoryProperties = real;
    EXPECT_EQ(own.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
    // Destroyed first, so its image is entry 0 of the queue and the slab-backed object's image is
    // entry 1.
    own.Destroy();
    VkImage made = image.Image();
    // Vulkan reports memory requirements only for an existing image, so the image is made before
    // the allocation fails, and Destroy has to release it.
    EXPECT_NE(made, VkImage(VK_NULL_HANDLE));
    EXPECT_EQ(image.Memory(), VkDeviceMemory(VK_NULL_HANDLE));
    image.Destroy();
    EXPECT_EQ(Deletions().images.size(), 2u);
    EXPECT_EQ(Deletions().images[1], made);
    // A view needs an image with memory bound, and no slab blocks were taken, so neither views nor
    // callbacks are queued.
    EXPECT_TRUE(Deletions().imageViews.empty());
    EXPECT_TRUE(Deletions().callbacks.empty());
    Settle();
}

// Draws the whole target with one texel of a level of the view, through a fragment shader.
class VulkanImageSampleTest : public VulkanImageTest {
protected:
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    void TearDown() override {
        // The device may be null when the set-up was skipped or failed. With a device, handles
        // that were never made are null, and the Vulkan destroy calls ignore those.
        if (context.device) {
            // Objects may not be destroyed while submitted work still uses them.
            vkDeviceWaitIdle(context.device);
            vkDestroyPipeline(context.device, pipeline_, nullptr);
            vkDestroyPipelineLayout(context.device, layout_, nullptr);
            // Destroying the pool also frees the descriptor sets that Draw allocated from it.
            vkDestroyDescriptorPool(context.device, pool_, nullptr);
            vkDestroyDescriptorSetLayout(context.device, setLayout_, nullptr);
            vkDestroySampler(context.device, sampler_, nullptr);
            for (VkShaderModule m : modules_)
                vkDestroyShaderModule(context.device, m, nullptr);
        }
        // Last, because everything above was made from the context's device.
        VulkanImageTest::TearDown();
    }

    // Compiles one stage and keeps the module for TearDown. The checks are not fatal, so after a
    // failed compile the returned handle may be null.
    VkShaderModule Module(VkShaderStageFlagBits stage, const char *text) {
        std::vector<uint32_t> spirv;
        std::string messages;
        EXPECT_TRUE(CompileGlslToSpirv(stage, text, &spirv, &messages)) << messages;
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_TRUE(CreateShaderModuleFromSpirv(&context, spirv, &module));
        modules_.push_back(module);
        return module;
    }

    // Stops at the first failure and returns false; whatever was made by then stays in the members
    // for TearDown to destroy.
    bool MakePipeline() {
        VkDevice device = context.device;
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Nearest filtering returns a stored texel unblended, so exact colours can be expected.
        si.magFilter = si.minFilter = VK_FILTER_NEAREST;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // A zeroed maxLod would clamp the shader's explicit level to 0, and level 1 would never be
        // sampled.
        si.maxLod = VK_LOD_CLAMP_NONE;
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &binding;
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Draw takes one set per call and does not give it back, so a test can draw four times.
        pi.maxSets = 4;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
        VkPipelineLayoutCreateInfo pl{};
        pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pl.setLayoutCount = 1;
        // The address is taken before the layout exists. The condition below creates the set
        // layout before the pipeline layout reads it, so that order must stay.
        pl.pSetLayouts = &setLayout_;
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &push;
        if (vkCreateSampler(device, &si, nullptr, &sampler_) != VK_SUCCESS ||
            vkCreateDescriptorSetLayout(device, &li, nullptr, &setLayout_) != VK_SUCCESS ||
            vkCreateDescriptorPool(device, &pi, nullptr, &pool_) != VK_SUCCESS ||
            vkCreatePipelineLayout(device, &pl, nullptr, &layout_) != VK_SUCCESS)
            return false;

        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers the
        // whole target without a vertex buffer.
        stages[0].module = Module(VK_SHADER_STAGE_VERTEX_BIT, R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
})");
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        // Coordinate 0.75 falls on texel (1, 1) of a 2x2 level, as 0.75 * 2 = 1.5, and on the only
        // texel of a 1x1 level. textureLod takes the level from the push constant, not from screen
        // derivatives.
        stages[1].module = Module(VK_SHADER_STAGE_FRAGMENT_BIT, R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(push_constant) uniform Level { float level; };
layout(location = 0) out vec4 colour;
void main() { colour = textureLod(tex, vec2(0.75), level); })");
        stages[1].pName = "main";
        VkPipelineVertexInputStateCreateInfo vertexInput{};
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // Viewport and scissor are fixed in the pipeline, as no dynamic state is declared.
        VkViewport viewport{0, 0, (float)context.width, (float)context.height, 0, 1};
        VkRect2D scissor{{0, 0}, {context.width, context.height}};
        VkPipelineViewportStateCreateInfo vp{};
        vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        vp.viewportCount = 1;
        vp.pViewports = &viewport;
        vp.scissorCount = 1;
        vp.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // Left zeroed, which keeps the depth and stencil tests off, so no pixel is rejected.
        VkPipelineDepthStencilStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        VkPipelineColorBlendAttachmentState attachment{};
        // Enables all four channels; a zero mask would write nothing. Blending stays off, so the
        // sampled value is stored as it is.
        attachment.colorWriteMask = 0xf;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;
        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &vp;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &ms;
        info.pDepthStencilState = &ds;
        info.pColorBlendState = &blend;
        info.layout = layout_;
        info.renderPass = context.renderPass;
        return vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_) == VK_SUCCESS;
    }

    // Every pixel of the target after drawing with the view at the given level.
    std::vector<uint32_t> Draw(VkImageView view, float level) {
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool_;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &setLayout_;
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateDescriptorSets(context.device, &ai, &set), VK_SUCCESS);
        // The layout named here must be the one the image has at the draw, so EndCreate comes
        // first.
        VkDescriptorImageInfo imageInfo{sampler_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &imageInfo;
        vkUpdateDescriptorSets(context.device, 1, &write, 0, nullptr);

        // No expected colour is zero, so a pixel the triangle missed shows up as the clear colour.
        const float clear[4] = {0, 0, 0, 0};
        context.BeginRenderPass(clear, 1.0f, 0);
        VkCommandBuffer cmd = context.CurrentCommandBuffer();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &level);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        context.EndRenderPass();
        // The draw has to be submitted before the target can be read.
        EXPECT_TRUE(context.SubmitFrame());
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(context.ReadColourTarget(&pixels));
        return pixels;
    }

    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    std::vector<VkShaderModule> modules_;
};

TEST_F(VulkanImageSampleTest, ShadersSampleEveryLevelThroughTheViewsSwizzle) {
    ASSERT_TRUE(MakePipeline());
    // Red and blue change places and alpha reads as one. The stored alpha is already 0xff, so only
    // the colour channels show the effect.
    VkComponentMapping swap{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                            VK_COMPONENT_SWIZZLE_ONE};
    struct Case {
        const char *what;
        const VkComponentMapping *mapping;
        float level;
        // The values follow from Texels: level 0 at (1, 1) has 1 in red and green, and level 1 at
        // (0, 0) has 1 in blue, which the swapped view moves to red.
        uint32_t expected;  // bytes R, G, B, A from the low end
    } cases[] = {
        {"identity, level 0", nullptr, 0.0f, 0xff000101u},  // texel (1, 1)
        {"identity, level 1", nullptr, 1.0f, 0xff010000u},
        {"blue-green-red-one, level 1", &swap, 1.0f, 0xff000001u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VulkanStreamBuffer push(context.device, 64 * 1024, hostCoherent);
        ASSERT_TRUE(push.BeginFrame());
        VulkanImageObject image(&context);
        ASSERT_TRUE(image.Create(2, 2, 2, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 kTextureUsage, c.mapping));
        UploadLevels(image, push, 2);
        image.EndCreate();
        push.EndFrame();
        std::vector<uint32_t> pixels = Draw(image.View(), c.level);
        // Fatal, because the first and last pixels are read next and an empty vector has neither.
        ASSERT_EQ(pixels.size(), size_t(context.width) * context.height);
        EXPECT_EQ(pixels[0], c.expected) << std::hex << pixels[0];
        // The first and last pixels are opposite corners of the target, so together they show that
        // the triangle spans it.
        EXPECT_EQ(pixels.back(), c.expected) << std::hex << pixels.back();
        image.Destroy();
        Settle();
    }
}

}  // namespace
