/*
 * Runs a Vulkan device context and checks what comes back: cleared and drawn pixels, copied
 * texels, validation messages and callback counts. The frame tests record into the open frame,
 * call SubmitFrame to close it and move on to the next frame record, then read results or queue
 * deletions. A frame's setup command buffer runs ahead of its draw buffer, and a queued deletion
 * waits until its frame has finished. Mapped memory the GPU writes, and objects destroyed
 * directly, need WaitIdle first. Two tests work without a device: one searches a hand-made memory
 * type table, the other makes creation fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

class VulkanContextDeviceTest : public VulkanTestContext {
protected:
    // glslang's set-up is process-wide, so it is done once around the whole suite and not for each
    // test.
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    // Every pixel of the colour target as RGBA bytes, within one step of the expected ones.
    void ExpectTargetIs(uint32_t rgba) {
        std::vector<uint32_t> pixels;
        // A failed ASSERT leaves only this helper, not the test that called it: the caller goes on
        // with its next frame.
        ASSERT_TRUE(context.ReadColourTarget(&pixels));
        ASSERT_EQ(pixels.size(), size_t(context.width) * context.height);
        int wrong = 0;
        for (uint32_t pixel : pixels) {
            // Red is the lowest byte and alpha the highest. The break counts a bad pixel once,
            // however many of its channels are off.
            for (int shift = 0; shift < 32; shift += 8) {
                int got = pixel >> shift & 0xFF, want = rgba >> shift & 0xFF;
                // The step of slack absorbs rounding: 0.5 * 255 is 127.5, so a device may store
                // 127 or 128, and both pass against 0x80.
                if (got - want > 1 || want - got > 1) {
                    ++wrong;
                    break;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << std::hex << "first pixel " << pixels[0] << " want " << rgba;
    }

    // Makes an 8x4 image with one mip level and binds it to device-local memory of its own. The
    // caller owns both and must release the image and *memory. Failures are EXPECTs because ASSERT
    // cannot be used in a function that returns a value.
    VkImage MakeImage(VkFormat format, VkImageUsageFlags usage, VkDeviceMemory *memory) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {8, 4, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        // The first barrier on the image must therefore start from the undefined layout.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(context.device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(context.device, image, &requirements);
        uint32_t type = 0;
        // Only the types in memoryTypeBits may back this image; another device-local type would
        // make the bind invalid.
        EXPECT_TRUE(FindMemoryTypeIndex(&context, requirements.memoryTypeBits,
                                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type));
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The required size can exceed the 128 bytes of texels (8 * 4 * 4), since the driver may
        // pad or align an optimally tiled image.
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = type;
        EXPECT_EQ(vkAllocateMemory(context.device, &alloc, nullptr, memory), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(context.device, image, *memory, 0), VK_SUCCESS);
        return image;
    }
};

// Three frames over two frame records, so the third one reuses the first record. Each clear has
// its own colour, so a stale target from an earlier frame would show. For the first, 0.6 * 255 =
// 153 = 0x99 is blue, which gives 0xFF9900FF with alpha on top and red at the bottom.
TEST_F(VulkanContextDeviceTest, RenderPassClearReadsBackOverSeveralFrames) {
    const struct {
        float colour[4];
        uint32_t rgba;
    } frames[] = {
        {{1.0f, 0.0f, 0.6f, 1.0f}, 0xFF9900FFu},
        {{0.0f, 0.2f, 0.0f, 0.4f}, 0x66003300u},
        {{0.25f, 0.5f, 0.75f, 0.0f}, 0x00BF8040u},
    };
    for (const auto &frame : frames) {
        SCOPED_TRACE(frame.rgba);
        context.BeginRenderPass(frame.colour, 1.0f, 0);
        context.EndRenderPass();
        // The clear is only recorded until here; the target has to be read after the submit.
        ASSERT_TRUE(context.SubmitFrame());
        ExpectTargetIs(frame.rgba);
    }
}

TEST_F(VulkanContextDeviceTest, CompiledShadersDrawThroughTheCurrentRenderPass) {
    // Makes one triangle from the vertex index alone, with no vertex buffer: indices 0, 1 and 2
    // give corners (0,0), (2,0) and (0,2), hence positions (-1,-1), (3,-1) and (-1,3). That covers
    // the whole target, so every pixel can be checked against a single colour.
    const char *vertex = R"(#version 450
void main() {
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.5, 1.0);
}
)";
    const char *fragment = R"(#version 450
layout(location = 0) out vec4 fragColor0;
layout(push_constant) uniform Colour { vec4 colour; } pc;
void main() { fragColor0 = pc.colour; }
)";
    std::vector<uint32_t> vsWords, fsWords;
    ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT, vertex, &vsWords, nullptr));
    ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, fragment, &fsWords, nullptr));
    VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
    ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, vsWords, &vs));
    ASSERT_TRUE(CreateShaderModuleFromSpirv(&context, fsWords, &fs));

    // Sixteen bytes hold the shader's one vec4. The stage and range must agree with the
    // vkCmdPushConstants call below.
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    ASSERT_EQ(vkCreatePipelineLayout(context.device, &layoutInfo, nullptr, &layout), VK_SUCCESS);

    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = VK_TRUE;
    depth.depthWriteEnable = VK_TRUE;
    depth.depthCompareOp = VK_COMPARE_OP_LESS;
    // The pipeline is made once and used in both rounds; only the clear depth differs between
    // them.
    VkPipeline pipeline = MakeScreenPipeline(layout, vs, fs, &depth);
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));

    // Depth 0.5 passes against a clear of 1.0 and fails against 0.25.
    const struct {
        float clearDepth;
        uint32_t rgba;
    } cases[] = {{1.0f, 0xFF00FF00u}, {0.25f, 0xFF000000u}};
    for (const auto &c : cases) {
        const float black[4] = {0, 0, 0, 1};
        const float green[4] = {0, 1, 0, 1};
        context.BeginRenderPass(black, c.clearDepth, 0);
        // Asked for again in each round, because SubmitFrame has moved on to the other frame
        // record.
        VkCommandBuffer cmd = context.CurrentCommandBuffer();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // Bound pipelines and push constants do not carry over from one command buffer to the
        // next, so both are set again for each frame.
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, green);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        context.EndRenderPass();
        ASSERT_TRUE(context.SubmitFrame());
        ExpectTargetIs(c.rgba);
    }
    // These objects are destroyed at once and not queued, so the device must have finished with
    // them.
    context.WaitIdle();
    vkDestroyPipeline(context.device, pipeline, nullptr);
    vkDestroyPipelineLayout(context.device, layout, nullptr);
    vkDestroyShaderModule(context.device, vs, nullptr);
    vkDestroyShaderModule(context.device, fs, nullptr);
}

// The words are as long as a SPIR-V header, but the first is not the magic number 0x07230203.
TEST_F(VulkanContextDeviceTest, BrokenSpirvMakesNoModule) {
    // A module that is not SPIR-V at all; the validation layer reports it, as it should.
    std::vector<uint32_t> words = {0x12345678u, 0, 0, 0, 0};
    VkShaderModule module = VK_NULL_HANDLE;
    // A driver may still hand back a module for such words. Either result is accepted, and a
    // module that was made is destroyed so that it does not leak; the test rests on the message.
    if (CreateShaderModuleFromSpirv(&context, words, &module))
        vkDestroyShaderModule(context.device, module, nullptr);
    std::vector<std::string> messages = TakeMessages();
    EXPECT_FALSE(messages.empty());
}

TEST_F(VulkanContextDeviceTest, SetupBufferBeginsOncePerFrameAndIsSubmittedFirst) {
    // The first call in a frame begins the buffer and sets setupBegun; later calls in that frame
    // return the same handle.
    VkCommandBuffer first = BeginSetupCommandBuffer(&context);
    EXPECT_TRUE(context.frames[context.currentFrame].setupBegun);
    // Beginning a recording buffer again would be a validation error.
    EXPECT_EQ(BeginSetupCommandBuffer(&context), first);

    // The setup buffer clears an image and makes it a copy source; the frame's draw buffer then
    // copies it out. Missing stages in the barriers are hazards for synchronisation validation.
    VkDeviceMemory memory;
    VkImage image = MakeImage(VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                              &memory);
    // The undefined layout lets the old contents be dropped, which is fine because the clear
    // overwrites the whole image.
    RecordLayoutBarrier(first, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour{};
    colour.float32[0] = 1.0f;
    colour.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(first, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    RecordLayoutBarrier(first, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Room for 32 texels of four bytes. It is zeroed so that a copy that never ran cannot look
    // like the expected red.
    HostBuffer out = MakeHostBuffer(8 * 4 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    std::memset(out.data, 0, 8 * 4 * 4);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {8, 4, 1};
    // Recorded in the draw buffer, while the clear and the layout changes are in the setup buffer.
    // It finds the image in the transfer-source layout only if the setup buffer is submitted
    // first.
    vkCmdCopyImageToBuffer(context.CurrentCommandBuffer(), image,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
    // Kept because SubmitFrame changes currentFrame, and the closed frame's flag is checked
    // afterwards.
    const uint32_t frameBefore = context.currentFrame;
    ASSERT_TRUE(context.SubmitFrame());
    EXPECT_FALSE(context.frames[frameBefore].setupBegun);
    // The next frame has a setup buffer of its own, not begun yet.
    EXPECT_NE(context.currentFrame, frameBefore);
    EXPECT_FALSE(context.frames[context.currentFrame].setupBegun);
    EXPECT_NE(BeginSetupCommandBuffer(&context), first);
    // The copy writes to mapped memory, so the texels may be read only once the GPU is done. Red
    // and alpha at 1.0 give the bytes FF 00 00 FF, which read as the word 0xFF0000FF.
    context.WaitIdle();
    const uint32_t *texels = static_cast<const uint32_t *>(out.data);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(texels[i], 0xFF0000FFu) << i;
    context.DeleteImage(image);
    context.FreeDeviceMemory(memory);
}

// The texels are not read back: the subject is the chain of layouts, undefined to
// transfer-destination to shader-read and round again, all in one setup buffer.
TEST_F(VulkanContextDeviceTest, ShaderReadBarrierOrdersUploadsBeforeSampling) {
    // An upload through a buffer copy, then the shader-read layout, as the texture code does.
    VkDeviceMemory memory;
    // Each layout used below needs its usage flag: transfer-destination for the copies, sampled
    // for the shader-read layout.
    VkImage image = MakeImage(VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &memory);
    HostBuffer in = MakeHostBuffer(8 * 4 * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::memset(in.data, 0x7F, 8 * 4 * 4);
    VkCommandBuffer cmd = BeginSetupCommandBuffer(&context);
    RecordLayoutBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {8, 4, 1};
    vkCmdCopyBufferToImage(cmd, in.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    RecordLayoutBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // A second upload into the same image after it was readable: back to transfer-destination.
    RecordLayoutBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdCopyBufferToImage(cmd, in.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    RecordLayoutBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_TRUE(context.SubmitFrame());
    // The submitted frame may still be using the image. These deletions join the queue of the
    // frame that has just opened, which runs later than that frame's end.
    context.DeleteImage(image);
    context.FreeDeviceMemory(memory);
}

TEST_F(VulkanContextDeviceTest, DeletionsRunOnlyAfterTheirFrameFinished) {
    // The counts below hold for two frame records only; with three, the first callback would need
    // one more submit.
    ASSERT_EQ(context.frames.size(), 2u);
    int runs = 0;
    // The callback gets a bare pointer to the local counter, so the queue must have run before
    // this test returns.
    auto count = [](void *argument) { ++*static_cast<int *>(argument); };
    // Queued in frame 0; frame 1 opens while frame 0 may still run; frame 0's record is reused
    // only after its fence, and then the callback runs.
    context.DeleteLater(count, &runs);
    ASSERT_TRUE(context.SubmitFrame());
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(context.SubmitFrame());
    EXPECT_EQ(runs, 1);
    // Frame 1's record comes round again here. The count stays at 1, so a queue is emptied when it
    // runs and its callbacks do not repeat.
    ASSERT_TRUE(context.SubmitFrame());
    EXPECT_EQ(runs, 1);

    // WaitIdle runs the closed frames' queues but not the open one's.
    context.DeleteLater(count, &runs);
    context.WaitIdle();
    EXPECT_EQ(runs, 1);
    // Submitting closes the frame that holds the second callback, so the next WaitIdle may run it
    // and the count reaches 2.
    ASSERT_TRUE(context.SubmitFrame());
    context.WaitIdle();
    EXPECT_EQ(runs, 2);

    // Images, views and memory queued and never released would be reported as leaked when the
    // device is destroyed; Destroy runs the open frame's queue too.
    VkDeviceMemory memory;
    VkImage image = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &memory);
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    ASSERT_EQ(vkCreateImageView(context.device, &viewInfo, nullptr, &view), VK_SUCCESS);
    // Users go before what they use: the view needs the image, and the image needs its memory.
    context.DeleteImageView(view);
    context.DeleteImage(image);
    context.FreeDeviceMemory(memory);
    context.DeleteLater(count, &runs);
    // Called here and not left to the fixture, because the open queue still points at the local
    // counter. The third callback runs now.
    context.Destroy();
    EXPECT_EQ(runs, 3);
}

// Creates no device: only the context's memory table is filled in, which makes the search order
// and limits the same on each machine.
TEST(VulkanContextMemoryTypeTest, FindsTheFirstMatchingTypeWithinTheDeviceCount) {
    VulkanDeviceContext context;
    VkPhysicalDeviceMemoryProperties &memory = context.memoryProperties;
    memory.memoryTypeCount = 3;
    memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    memory.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    memory.memoryTypes[2].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Past the count: stale entries that must never be chosen.
    for (uint32_t i = 3; i < VK_MAX_MEMORY_TYPES; ++i)
        memory.memoryTypes[i].propertyFlags = 0xFF;

    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Bit i of bits allows type i. With 0x6, types 1 and 2 are allowed; type 1 is not
    // device-local, so the answer is 2. Required flags of 0 are met by the first allowed type.
    const struct {
        uint32_t bits;
        VkMemoryPropertyFlags required;
        bool found;
        uint32_t index;
    } cases[] = {
        {0x7, local, true, 0},
        {0x6, local, true, 2},             // type 0 not allowed
        {0x7, host, true, 1},
        {0x7, local | host, true, 2},      // every flag, not any
        {0x7, 0, true, 0},
        {0x0, 0, false, 0},                // no type allowed
        {0x1, host, false, 0},
        {0xFFFFFFF8u, 0, false, 0},        // only types past the count
        {0xFFFFFFFFu, VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, false, 0},
    };
    for (const auto &c : cases) {
        // A marker that is no valid answer here: a failed search must leave the output as it was.
        uint32_t index = 99;
        EXPECT_EQ(FindMemoryTypeIndex(&context, c.bits, c.required, &index), c.found)
            << std::hex << c.bits << " " << c.required;
        EXPECT_EQ(index, c.found ? c.index : 99u) << std::hex << c.bits << " " << c.required;
    }
}

// Vulkan guarantees both a device-local type and one that is host-visible and coherent, so this
// holds on any conforming device. A mask of 0 allows no type and must fail even there.
TEST_F(VulkanContextDeviceTest, RealDeviceHasADeviceLocalAndAHostVisibleType) {
    uint32_t index = 0;
    EXPECT_TRUE(FindMemoryTypeIndex(&context, ~0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &index));
    EXPECT_LT(index, context.memoryProperties.memoryTypeCount);
    EXPECT_TRUE(FindMemoryTypeIndex(
        &context, ~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        &index));
    EXPECT_FALSE(FindMemoryTypeIndex(&context, 0, 0, &index));
}

}  // namespace

namespace {

TEST(VulkanContextCreateTest, NoDeviceFailsWithAReasonAndLeavesNothingBehind) {
    // The loader finds no driver at all.
    const char *names[] = {"VK_ICD_FILENAMES", "VK_DRIVER_FILES"};
    std::string saved[2];
    // Tells a variable that was unset from one that was set but empty, so that each is put back as
    // it was.
    bool had[2];
    for (int i = 0; i < 2; ++i) {
        const char *value = getenv(names[i]);
        had[i] = value != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (value)
            saved[i] = value;
        setenv(names[i], "/nonexistent/no_driver_icd.json", 1);
    }
    VulkanDeviceContext context;
    std::string error;
    const bool made = context.Create(VulkanContextOptions{}, &error);
    // The environment belongs to the whole process, so it is restored before any check; later
    // tests in the same process still need their driver.
    for (int i = 0; i < 2; ++i) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
    EXPECT_FALSE(made);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(context.instance, VK_NULL_HANDLE);
    EXPECT_EQ(context.device, VK_NULL_HANDLE);
    EXPECT_EQ(context.currentRenderPass, VK_NULL_HANDLE);
    EXPECT_TRUE(context.frames.empty());
    // Destroy must also cope with a context whose Create failed, with null handles and no frames.
    context.Destroy();
}

}  // namespace
