// The pipeline manager on lavapipe under the validation layer: every pipeline a test makes is
// checked by the layer, and draws through them are read back from the off-screen target.

#include <gtest/gtest.h>

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_to_string.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/SoftwareTransformCommon.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/PipelineManagerVulkan.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/StateMappingVulkan.h"
#include "GPU/Vulkan/UniformBlocksVulkan.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"
#include "tests/vulkan/VulkanTestContext.h"

using namespace gpu_test;

namespace {

// Vertex type fields.
constexpr uint32_t kColor8888 = 7 << 2;
// These values sit in the same packed word, so a vertex type is built by OR-ing one constant per
// field: kPosFloat | kColor8888 means a colour word followed by three position floats, 16 bytes in
// the drawing test.
constexpr uint32_t kNormalFloat = 3 << 5;
constexpr uint32_t kPosFloat = 3 << 7;
constexpr uint32_t kWeightFloat = 3 << 9;
// The field holds the weight count less one, so 3 stands for four.
constexpr uint32_t kFourBones = 3 << 14;
constexpr int kTriangles = 3;

// Draw clears the target to this, so any pixel the triangles miss must read back as
// kBackgroundPixel. The two constants have to change together.
constexpr float kBackground[4] = {0.0f, 0.0f, 1.0f, 1.0f};
// Red 0, green 0, blue 1, alpha 1 are stored as the bytes 00 00 FF FF. Read as one little-endian
// word, the last byte, alpha, ends up on top: 0xFFFF0000.
constexpr uint32_t kBackgroundPixel = 0xFFFF0000u;  // RGBA8 bytes in memory order, read as little-endian

// Value initialisation leaves blending, the stencil test and culling off. The two fields set here
// cannot stay zero: a zero write mask would write no colour, and topology 0 is a point list in
// Vulkan.
VulkanRasterKey PlainKey() {
    VulkanRasterKey k{};
    k.colorWriteMask = 0xF;
    k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    return k;
}

// The base class supplies the device, target and command buffers. This class adds what pipelines
// and draws need on top: two pipeline layouts made in SetUp, plus a descriptor pool and a second
// render pass that helpers make on demand. All of them are stored in members, so that TearDown can
// destroy them even when a test leaves early through an ASSERT.
class PipelineManagerVulkanTest : public VulkanTestContext {
protected:
    // glslang keeps process-wide state, so it is started once for the suite, before any test
    // compiles a shader, and stopped after the last one.
    static void SetUpTestSuite() { InitGlslang(); }
    static void TearDownTestSuite() { FinishGlslang(); }

    void SetUp() override {
        // Shader selection and the state mapping read the global GE registers, so each test has to
        // start from the reset state and not from what an earlier test wrote.
        ResetGeState();
        VulkanTestContext::SetUp();
        // The base set-up may skip or fail when there is no usable device. The layouts below need
        // one, so nothing more is made and the handles stay null for TearDown.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The bindings the generated shaders declare: texture, then the base, light and bone blocks.
        // The layout draws use has no texture: nothing drawn here samples, and this lavapipe faults
        // on a bound set with an unwritten sampler.
        const VkShaderStageFlags both = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        const VkDescriptorSetLayoutBinding bindings[] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, both, nullptr},
            {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        };
        // Starting at the second entry drops the sampler: this set holds bindings 2, 3 and 4 only.
        // Vulkan lets binding numbers have gaps, so the numbers the shaders declare stay the same
        // in both layouts.
        MakeLayout(bindings + 1, 3, &setLayout, &layout);
        // This layout is for creating textured pipelines only; no descriptor set is allocated from
        // it.
        MakeLayout(bindings, 4, &texturedSetLayout, &texturedLayout);
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no device. Each
        // handle is tested on its own because most tests never make a pool or a second render
        // pass.
        if (context.device != VK_NULL_HANDLE) {
            // Vulkan forbids destroying objects that submitted work still uses, so the device has
            // to go idle first.
            vkDeviceWaitIdle(context.device);
            if (pool)
                vkDestroyDescriptorPool(context.device, pool, nullptr);
            if (layout)
                vkDestroyPipelineLayout(context.device, layout, nullptr);
            if (setLayout)
                vkDestroyDescriptorSetLayout(context.device, setLayout, nullptr);
            if (texturedLayout)
                vkDestroyPipelineLayout(context.device, texturedLayout, nullptr);
            if (texturedSetLayout)
                vkDestroyDescriptorSetLayout(context.device, texturedSetLayout, nullptr);
            if (otherRenderPass)
                vkDestroyRenderPass(context.device, otherRenderPass, nullptr);
        }
        // The base class comes last since everything above is a child of its device.
        VulkanTestContext::TearDown();
        ResetGeState();
    }

    // The set layout is made first because the pipeline layout refers to it; `set` is both the
    // output of the first call and the input of the second. If the first call fails, the ASSERT
    // leaves this function with the pipeline layout still null. It does not leave the caller,
    // which sees the failure only through HasFatalFailure.
    void MakeLayout(const VkDescriptorSetLayoutBinding *bindings, uint32_t count, VkDescriptorSetLayout *set,
                    VkPipelineLayout *pipelineLayout) {
        VkDescriptorSetLayoutCreateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        setInfo.bindingCount = count;
        setInfo.pBindings = bindings;
        ASSERT_EQ(vkCreateDescriptorSetLayout(context.device, &setInfo, nullptr, set), VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = set;
        ASSERT_EQ(vkCreatePipelineLayout(context.device, &layoutInfo, nullptr, pipelineLayout), VK_SUCCESS);
    }

    // A render pass compatible with the context's, made separately.
    VkRenderPass OtherRenderPass() {
        // Compatibility depends on the attachment formats, sample counts and references, which
        // match the context's here, and not on load and store operations or image layouts. The
        // result is a different handle that pipelines could share, which lets a test show that the
        // cache tells render passes apart by handle. The member keeps one handle, so call this at
        // most once per test.
        VkAttachmentDescription attachments[2]{};
        attachments[0].format = context.colourFormat;
        attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
        attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachments[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The depth attachment starts as a copy of the colour one. The lines after it change what
        // differs: the format, the stencil operations, which keep the contents instead of ignoring
        // them, and the two image layouts.
        attachments[1] = attachments[0];
        attachments[1].format = context.depthFormat;
        attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &colour;
        subpass.pDepthStencilAttachment = &depth;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 2;
        info.pAttachments = attachments;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        EXPECT_EQ(vkCreateRenderPass(context.device, &info, nullptr, &otherRenderPass), VK_SUCCESS);
        return otherRenderPass;
    }

    // A descriptor set whose base block has identity matrices, so positions arrive in clip space.
    VkDescriptorSet IdentityDescriptorSet() {
        // The block starts all zero, and indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix,
        // whether it is read by rows or by columns. Every matrix in the list therefore becomes the
        // identity, and a vertex at x = -1 lands on the left edge of the target.
        BaseUniformBlock block{};
        for (float *m : {block.proj_mtx, block.proj_through_mtx, block.view_mtx, block.world_mtx, block.tex_mtx})
            for (int i = 0; i < 4; i++)
                m[i * 5] = 1.0f;
        HostBuffer ubo = MakeHostBuffer(sizeof(block), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        memcpy(ubo.data, &block, sizeof(block));

        // The pool has room for exactly one set with the three uniform buffers of setLayout. Each
        // call makes a new pool and stores it in the member, so a test that draws twice must
        // destroy the first pool in between.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        EXPECT_EQ(vkCreateDescriptorPool(context.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &setLayout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateDescriptorSets(context.device, &alloc, &set), VK_SUCCESS);
        VkDescriptorBufferInfo bufferInfo{ubo.buffer, 0, sizeof(block)};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        // Only the base block is written. The light and bone bindings stay unwritten, which Vulkan
        // allows as long as the shaders drawn with this set do not use them. A lit or skinned draw
        // would need those two filled as well.
        write.dstBinding = 2;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &bufferInfo;
        vkUpdateDescriptorSets(context.device, 1, &write, 0, nullptr);
        return set;
    }

    // One draw of `count` vertices through the pipeline over the whole target; the pixels after.
    // afterRecording runs once the draw is recorded, before the frame is submitted.
    std::vector<uint32_t> Draw(const CachedPipeline &pipeline, const std::vector<uint8_t> &vertices, uint32_t count,
                               const std::function<void()> &afterRecording = {}) {
        // The set and the vertex buffer are filled before recording starts. The set comes from
        // setLayout, so the pipeline passed in has to be made with `layout`, not texturedLayout.
        VkDescriptorSet set = IdentityDescriptorSet();
        HostBuffer vb = MakeHostBuffer(vertices.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        memcpy(vb.data, vertices.data(), vertices.size());
        // The frame starts from the background colour, so whatever the draw leaves uncovered can
        // be checked too.
        context.BeginRenderPass(kBackground, 1.0f, 0);
        VkCommandBuffer cmd = context.CurrentCommandBuffer();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vb.buffer, &offset);
        VkViewport viewport{0, 0, float(context.width), float(context.height), 0, 1};
        VkRect2D scissor{{0, 0}, {context.width, context.height}};
        // Viewport and scissor are dynamic in the pipelines made here, so they must be set before
        // the draw. Blend constants and stencil values are not set, so a pipeline with those
        // dynamic states cannot be drawn by this helper as it stands.
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdDraw(cmd, count, 1, 0, 0);
        context.EndRenderPass();
        // The command buffer already refers to the pipeline but the GPU has not run it yet. That
        // is the moment to test that clearing the manager does not pull a pipeline out from under
        // an open frame. `pipeline` is not read after this point, so the callback may discard its
        // record.
        if (afterRecording)
            afterRecording();
        // The expectations here do not stop the function. If the submit or the read fails, the
        // pixels may be missing, and the size check in ExpectLeftHalf then stops the comparison.
        EXPECT_TRUE(context.SubmitFrame());
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(context.ReadColourTarget(&pixels));
        return pixels;
    }

    // Pixels left of the target's middle column hold `left`, the others the background.
    void ExpectLeftHalf(const std::vector<uint32_t> &pixels, uint32_t left) {
        // This has to stop the function, since the loop indexes the vector by the target's full
        // width and height.
        ASSERT_EQ(pixels.size(), size_t(context.width) * context.height);
        int wrong = 0;
        for (uint32_t y = 0; y < context.height; y++)
            for (uint32_t x = 0; x < context.width; x++) {
                const uint32_t want = x < context.width / 2 ? left : kBackgroundPixel;
                // The count goes up only on a mismatch, because && tests the pixel first. The
                // first four mismatches are printed and the rest only counted, so a blank image
                // does not flood the log. std::hex stays in force on the stream, so the wanted
                // value is printed in hex as well.
                if (pixels[y * context.width + x] != want && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << pixels[y * context.width + x]
                                  << ", want " << want;
            }
        EXPECT_EQ(wrong, 0);
    }

    // This pair has no sampler binding. It serves the descriptor sets and every pipeline that is
    // drawn.
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout texturedSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout texturedLayout = VK_NULL_HANDLE;
    // Holds the pool of the latest draw.
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkRenderPass otherRenderPass = VK_NULL_HANDLE;
};

// A macro, because the return has to leave the test body; a helper function could only return from
// itself. The do-while wrapper makes it act as one statement followed by a semicolon.
#define SKIP_WITHOUT_DEVICE()                 \
    do {                                      \
        if (IsSkipped() || HasFatalFailure()) \
            return;                           \
    } while (0)

// The two triangles covering the left half of clip space, as x, y pairs.
constexpr float kLeftHalf[6][2] = {{-1, -1}, {0, -1}, {-1, 1}, {0, -1}, {0, 1}, {-1, 1}};

// Looks up pipelines while changing one part of the key at a time. An equal pointer means a cache
// hit, a different one a new entry, and NumPipelines confirms that no hidden extra was made. The
// last part calls the creation function directly to inspect the vertex input it describes.
TEST_F(PipelineManagerVulkanTest, EachCombinationGetsItsPipelineAndEqualLayoutContentsShareOne) {
    SKIP_WITHOUT_DEVICE();
    ShaderManagerVulkan shaders(&context, 16);
    // Both managers are locals, so they are gone before TearDown takes down the device they work
    // with.
    PipelineManagerVulkan manager(&context);
    VertexShaderVulkan *vs = nullptr, *swVs = nullptr;
    FragmentShaderVulkan *fs = nullptr, *swFs = nullptr;
    // The last argument selects hardware or CPU transform. The same vertex type gives one shader
    // pair for each, and the pairs must later be handed to GetPipeline with the matching flag.
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &vs, &fs, true);
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &swVs, &swFs, false);
    SetReg(0x22, 1);  // alpha test: another fragment shader
    SetReg(0xDB, 0x00FF04);
    VertexShaderVulkan *unused = nullptr;
    FragmentShaderVulkan *alphaFs = nullptr;
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &unused, &alphaFs, true);
    ASSERT_TRUE(vs && fs && swVs && swFs && alphaFs);
    // The key identifies shaders by their modules. If the alpha test did not produce another
    // module, the later check that a new fragment shader makes a new pipeline would fail for the
    // wrong reason.
    ASSERT_NE(alphaFs->module, fs->module);

    GeVertexDecoder decoder;
    decoder.Configure(kPosFloat | kColor8888, VertexDecoderOptions{}, nullptr);
    const DecodedVertexLayout first = decoder.GetLayout();
    // It lives at another address, so a hit with it shows that the key compares the contents of a
    // layout and not its pointer.
    const DecodedVertexLayout copy = first;  // another record, the same contents
    const VulkanRasterKey key = PlainKey();

    CachedPipeline *hw = manager.GetPipeline(layout, key, &first, vs, fs, true);
    ASSERT_NE(hw, nullptr);
    ASSERT_NE(hw->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(manager.GetPipeline(layout, key, &copy, vs, fs, true), hw);
    // Naming the current render pass finds the same entry as leaving the argument out, so the
    // default stands for that pass.
    EXPECT_EQ(manager.GetPipeline(layout, key, &first, vs, fs, true, context.currentRenderPass), hw);
    EXPECT_EQ(manager.NumPipelines(), 1u);

    // Without hardware transform the layout is not part of the key.
    CachedPipeline *sw = manager.GetPipeline(layout, key, &first, swVs, swFs, false);
    ASSERT_NE(sw, nullptr);
    EXPECT_NE(sw, hw);
    // No decoder output has to match this stride: the lookup with it must still hit, and so must
    // the one with no layout at all.
    DecodedVertexLayout unrelated{};
    unrelated.stride = 99;
    EXPECT_EQ(manager.GetPipeline(layout, key, &unrelated, swVs, swFs, false), sw);
    EXPECT_EQ(manager.GetPipeline(layout, key, nullptr, swVs, swFs, false), sw);

    // Each part of the key on its own makes another pipeline.
    DecodedVertexLayout moved = first;
    // Only the stride changes, so the attribute offsets stay valid and the pipeline can still be
    // created.
    moved.stride += 4;
    VulkanRasterKey culled = key;
    culled.cullMode = VK_CULL_MODE_BACK_BIT;
    // Starting with the two known entries and adding four, the set reaches 6 only if all the
    // pointers differ from one another. Two equal results would leave it at 5 or fewer.
    std::set<CachedPipeline *> made = {hw, sw};
    for (CachedPipeline *p : {manager.GetPipeline(layout, key, &moved, vs, fs, true),
                              manager.GetPipeline(layout, culled, &first, vs, fs, true),
                              manager.GetPipeline(layout, key, &first, vs, alphaFs, true),
                              manager.GetPipeline(layout, key, &first, vs, fs, true, OtherRenderPass())}) {
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->pipeline, VK_NULL_HANDLE);
        made.insert(p);
    }
    EXPECT_EQ(made.size(), 6u);
    EXPECT_EQ(manager.NumPipelines(), 6u);

    // The same raster key with and without hardware transform: different vertex input. Only
    // what the shaders read is fetched: colour and position.
    GraphicsPipelineDescription hwInfo, swInfo;
    // These calls go past the manager's table, so the pipelines are not counted in it and the test
    // must destroy them itself. The description out-parameter exposes the create info, which
    // cannot be read back from a Vulkan pipeline.
    auto a = CreateGraphicsPipelineForKey(context.device, manager.pipelineCache, layout, context.currentRenderPass,
                                          context.provokingVertexLast, key, &first, vs, fs, true, &hwInfo);
    auto b = CreateGraphicsPipelineForKey(context.device, manager.pipelineCache, layout, context.currentRenderPass,
                                          context.provokingVertexLast, key, nullptr, swVs, swFs, false, &swInfo);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hwInfo.binding.stride, first.stride);
    EXPECT_EQ(swInfo.binding.stride, sizeof(TransformedVertex));
    ASSERT_EQ(hwInfo.vertexInput.vertexAttributeDescriptionCount, 2u);
    ASSERT_EQ(swInfo.vertexInput.vertexAttributeDescriptionCount, 2u);
    // The order of the attributes differs between the paths. Decoded vertices list the position
    // last, so colour at location 5 comes first; CPU-transformed vertices begin with the position
    // at location 0, with four floats where the decoded position has three.
    EXPECT_EQ(hwInfo.attributes[0].location, 5u);
    EXPECT_EQ(hwInfo.attributes[0].offset, first.color0Offset);
    EXPECT_EQ(hwInfo.attributes[1].location, 0u);
    EXPECT_EQ(hwInfo.attributes[1].format, VK_FORMAT_R32G32B32_SFLOAT);
    EXPECT_EQ(swInfo.attributes[0].location, 0u);
    EXPECT_EQ(swInfo.attributes[0].format, VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(swInfo.attributes[1].location, 5u);
    EXPECT_EQ(swInfo.attributes[1].offset, offsetof(TransformedVertex, color0));
    vkDestroyPipeline(context.device, a->pipeline, nullptr);
    vkDestroyPipeline(context.device, b->pipeline, nullptr);

    // A textured, separately lit draw on the CPU path reads all four parts of its vertex.
    ResetGeState();
    SetReg(0x1E, 1);  // texturing
    SetReg(0x17, 1);  // lighting
    SetReg(0x5E, 1);  // separate specular colour
    // Selecting again after the register writes is needed because the shaders are generated from
    // the registers as they are now. The old pointers in swVs and swFs are replaced.
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888 | 3, &swVs, &swFs, false);
    ASSERT_TRUE(swVs && swFs);
    GraphicsPipelineDescription allInfo;
    // The fragment shader now declares a sampler, and Vulkan requires the pipeline layout to
    // contain each binding a shader uses, so the layout with the texture is passed.
    auto c = CreateGraphicsPipelineForKey(context.device, manager.pipelineCache, texturedLayout,
                                          context.currentRenderPass, context.provokingVertexLast, key, nullptr, swVs,
                                          swFs, false, &allInfo);
    ASSERT_TRUE(c);
    const uint32_t wantLocations[] = {0, 1, 5, 6};
    const uint32_t wantOffsets[] = {0, offsetof(TransformedVertex, u), offsetof(TransformedVertex, color0),
                                    offsetof(TransformedVertex, color1)};
    // The four formats take 16, 12, 4 and 4 bytes, together the 36 bytes of a CPU-transformed
    // vertex.
    const VkFormat wantFormats[] = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                                    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    ASSERT_EQ(allInfo.vertexInput.vertexAttributeDescriptionCount, 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(allInfo.attributes[i].location, wantLocations[i]);
        EXPECT_EQ(allInfo.attributes[i].offset, wantOffsets[i]);
        EXPECT_EQ(allInfo.attributes[i].format, wantFormats[i]);
    }
    vkDestroyPipeline(context.device, c->pipeline, nullptr);
}

// The uniform blocks a pipeline reads follow its vertex shader, and only with hardware transform.
TEST_F(PipelineManagerVulkanTest, UniformBlocksFollowLightingAndSkinning) {
    SKIP_WITHOUT_DEVICE();
    struct Case {
        const char *name;
        uint32_t vertexType;
        bool hardwareTransform;
        bool lighting;
        // The exact mask expected, so an extra block fails the case just as a missing one does.
        // "Skinned and lit" wants all three bits; the last case has lighting on too, but wants the
        // base block alone because its vertices are transformed on the CPU.
        uint32_t blocks;
    } cases[] = {
        {"plain", kPosFloat | kColor8888, true, false, kPipelineUsesBaseBlock},
        {"lit", kPosFloat | kNormalFloat, true, true, kPipelineUsesBaseBlock | kPipelineUsesLightBlock},
        {"skinned", kPosFloat | kWeightFloat | kFourBones, true, false, kPipelineUsesBaseBlock | kPipelineUsesBoneBlock},
        {"skinned and lit", kPosFloat | kNormalFloat | kWeightFloat | kFourBones, true, true,
         kPipelineUsesBaseBlock | kPipelineUsesBoneBlock | kPipelineUsesLightBlock},
        {"lit, transformed on the CPU", kPosFloat | kNormalFloat, false, true, kPipelineUsesBaseBlock},
    };
    ShaderManagerVulkan shaders(&context, 16);
    PipelineManagerVulkan manager(&context);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The registers are cleared per case, or the lighting from "lit" would still be on in
        // "skinned" and add the light block.
        ResetGeState();
        if (c.lighting) {
            SetReg(0x17, 1);  // lighting
            SetReg(0x18, 1);  // light 0
        }
        VertexShaderVulkan *vs = nullptr;
        FragmentShaderVulkan *fs = nullptr;
        // Lighting reaches the shader through the registers, skinning through the vertex type.
        // Both must be settled before this call.
        shaders.SelectShaders(kTriangles, c.vertexType, &vs, &fs, c.hardwareTransform);
        ASSERT_TRUE(vs && fs);
        GeVertexDecoder decoder;
        decoder.Configure(c.vertexType, VertexDecoderOptions{}, nullptr);
        CachedPipeline *p = manager.GetPipeline(layout, PlainKey(), &decoder.GetLayout(), vs, fs, c.hardwareTransform);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->pipeline, VK_NULL_HANDLE);
        EXPECT_EQ(p->uniformBlocks, c.blocks);
    }
}

// A failed creation is stored as an entry with a null result, so a draw that repeats it every
// frame costs one attempt and one log line. The test counts log lines to tell a cached refusal
// from a new one.
TEST_F(PipelineManagerVulkanTest, ShadersWithoutModulesAreRefusedOnceAndCachedAsNull) {
    SKIP_WITHOUT_DEVICE();
    test_support::LogCapture log;
    ShaderManagerVulkan shaders(&context, 16);
    PipelineManagerVulkan manager(&context);
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &vs, &fs, true);
    ASSERT_TRUE(vs && fs);
    // Texts the writer refused: shaders with no module.
    VertexShaderVulkan badVs(&context, VertexShaderKey{}, nullptr, true, false);
    FragmentShaderVulkan badFs(&context, FragmentShaderKey{}, nullptr, true);
    // Its shader key differs from that of badFs, but neither has a module, so both lead to the
    // same pipeline entry.
    FragmentShaderVulkan otherBadFs(&context, FragmentShaderKey{{1, 0}}, nullptr, true);
    GeVertexDecoder decoder;
    decoder.Configure(kPosFloat | kColor8888, VertexDecoderOptions{}, nullptr);
    const DecodedVertexLayout &vl = decoder.GetLayout();

    const char *const kBadShaders = "Failed creating graphics pipeline - bad shaders";
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, vs, &badFs, true), nullptr);
    EXPECT_EQ(log.Count(kBadShaders), 1);
    // Every module-less shader is the same null handle in the key: no new attempt, no new line.
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, vs, &badFs, true), nullptr);
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, vs, &otherBadFs, true), nullptr);
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, vs, nullptr, true), nullptr);
    EXPECT_EQ(log.Count(kBadShaders), 1);
    // The refusal itself takes up this one entry.
    EXPECT_EQ(manager.NumPipelines(), 1u);

    // A missing vertex module with a good fragment module is a different key, so it is tried once
    // and logged once; the second call finds the stored null.
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, &badVs, fs, true), nullptr);
    EXPECT_EQ(manager.GetPipeline(layout, PlainKey(), &vl, &badVs, fs, true), nullptr);
    EXPECT_EQ(log.Count(kBadShaders), 2);
    // The refusal has a log line of its own. This other failure text must not appear beside it.
    EXPECT_EQ(log.Count("Failed creating graphics pipeline!"), 0);

    // The good pair with the same raster key still works.
    CachedPipeline *good = manager.GetPipeline(layout, PlainKey(), &vl, vs, fs, true);
    ASSERT_NE(good, nullptr);
    EXPECT_NE(good->pipeline, VK_NULL_HANDLE);
    // Two stored refusals, one per missing module, plus the good pipeline.
    EXPECT_EQ(manager.NumPipelines(), 3u);
}

// One row of the dynamic state test. The four factors are VkBlendFactor values copied into the
// raster key, and `states` is the full list expected back, in order.
struct DynamicCase {
    const char *name;
    bool blend;
    uint32_t src, dst, srcAlpha, dstAlpha;
    bool stencil;
    std::vector<VkDynamicState> states;
};

// Builds each pipeline straight from a key and compares the description, not pixels. The lists are
// compared element by element, so their order counts: blend constants first if present, then
// scissor and viewport, then the three stencil states.
TEST_F(PipelineManagerVulkanTest, DynamicStatesFollowTheBlendConstantsAndTheStencilTest) {
    SKIP_WITHOUT_DEVICE();
    constexpr VkDynamicState kConst = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
    constexpr VkDynamicState kScissor = VK_DYNAMIC_STATE_SCISSOR;
    constexpr VkDynamicState kViewport = VK_DYNAMIC_STATE_VIEWPORT;
    const std::vector<VkDynamicState> stencil = {VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                                                 VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
                                                 VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    // The list is taken by value, so appending the stencil states changes only this copy.
    auto with = [&](std::vector<VkDynamicState> head) {
        head.insert(head.end(), stencil.begin(), stencil.end());
        return head;
    };
    const uint32_t one = VK_BLEND_FACTOR_ONE, zero = VK_BLEND_FACTOR_ZERO;
    const DynamicCase cases[] = {
        {"nothing", false, one, zero, one, zero, false, {kScissor, kViewport}},
        {"plain blend", true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, one, zero, false,
         {kScissor, kViewport}},
        {"one minus constants only", true, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
         VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, one, zero, false, {kScissor, kViewport}},
        {"constant colour source", true, VK_BLEND_FACTOR_CONSTANT_COLOR, zero, one, zero, false,
         {kConst, kScissor, kViewport}},
        {"constant alpha in the destination alpha", true, one, zero, one, VK_BLEND_FACTOR_CONSTANT_ALPHA, false,
         {kConst, kScissor, kViewport}},
        {"constant factors with blending off", false, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA,
         one, zero, false, {kScissor, kViewport}},
        {"stencil", false, one, zero, one, zero, true, with({kScissor, kViewport})},
        {"stencil and constants", true, one, VK_BLEND_FACTOR_CONSTANT_COLOR, one, zero, true,
         with({kConst, kScissor, kViewport})},
        {"stencil, one minus constant", true, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, zero, one, zero, true,
         with({kScissor, kViewport})},
    };
    ShaderManagerVulkan shaders(&context, 16);
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &vs, &fs, false);
    ASSERT_TRUE(vs && fs);
    for (const DynamicCase &c : cases) {
        SCOPED_TRACE(c.name);
        VulkanRasterKey key = PlainKey();
        key.blendEnable = c.blend;
        key.srcColor = c.src;
        key.destColor = c.dst;
        key.srcAlpha = c.srcAlpha;
        key.destAlpha = c.dstAlpha;
        key.colorOp = key.alphaOp = VK_BLEND_OP_ADD;
        key.stencilTestEnable = c.stencil;
        // The stencil operations are set in every case, even with the test off. That is what gives
        // the check below its meaning: with the test off, REPLACE in the key must come out as
        // KEEP.
        key.stencilCompareOp = VK_COMPARE_OP_EQUAL;
        key.stencilPassOp = VK_STENCIL_OP_REPLACE;
        key.stencilFailOp = VK_STENCIL_OP_INVERT;
        key.stencilDepthFailOp = VK_STENCIL_OP_ZERO;
        GraphicsPipelineDescription d;
        // A null pipeline cache is valid in Vulkan and only means nothing is reused. The vertex
        // layout can be null because the shaders were selected for CPU transform.
        auto p = CreateGraphicsPipelineForKey(context.device, VK_NULL_HANDLE, layout, context.currentRenderPass,
                                              context.provokingVertexLast, key, nullptr, vs, fs, false, &d);
        ASSERT_TRUE(p);
        EXPECT_NE(p->pipeline, VK_NULL_HANDLE);
        // The pointers in `d.dynamic` are read while `d` is still in scope, and the states are
        // copied into a vector for the comparison.
        EXPECT_EQ(std::vector<VkDynamicState>(d.dynamic.pDynamicStates,
                                              d.dynamic.pDynamicStates + d.dynamic.dynamicStateCount),
                  c.states);
        // Blending off hands no factor on, whatever the key's factor fields hold.
        if (!c.blend) {
            EXPECT_EQ(d.blendAttachment.srcColorBlendFactor, VK_BLEND_FACTOR_ZERO);
            EXPECT_EQ(d.blendAttachment.dstColorBlendFactor, VK_BLEND_FACTOR_ZERO);
        }
        // Both faces test alike; masks and reference come from dynamic state.
        EXPECT_EQ(memcmp(&d.depthStencil.front, &d.depthStencil.back, sizeof(VkStencilOpState)), 0);
        EXPECT_EQ(d.depthStencil.front.passOp, c.stencil ? VK_STENCIL_OP_REPLACE : VK_STENCIL_OP_KEEP);
        vkDestroyPipeline(context.device, p->pipeline, nullptr);
    }
}

// Keys from the state mapping over many GE states all make pipelines the validation layer
// accepts: no unresolved blend factor or other invalid enumeration reaches creation.
TEST_F(PipelineManagerVulkanTest, KeysFromTheStateMappingMakeValidPipelines) {
    SKIP_WITHOUT_DEVICE();
    // The settings are global, so they are saved here and put back at the end. The defaults in
    // between keep the keys from depending on what an earlier test configured.
    const Config savedConfig = g_Config;
    ApplySettingDefaults(g_Config);
    g_Config.sReportingHost = "";
    CompatReport::Startup();
    test_support::LogCapture log;
    ShaderManagerVulkan shaders(&context, 16);
    PipelineManagerVulkan manager(&context);
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &vs, &fs, false);
    ASSERT_TRUE(vs && fs);

    // Different GE states can map to the same key. Collecting the distinct keys gives the number
    // of pipelines the manager should hold at the end.
    std::set<uint64_t> keys;
    int refused = 0;
    // Maps the current registers to a key, records it and asks for its pipeline. Call it after the
    // register writes. The dynamic values are dropped because nothing is drawn; only the key
    // affects creation.
    auto build = [&](int prim) {
        // Blend min/max and logic operations are marked as supported, so the mapping can use them
        // and those keys are covered too.
        geDerived.featureFlags = GpuFeature::BlendMinMax | GpuFeature::LogicOp;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        UniformDirtyBits dirty = 0;
        VulkanRasterKey key;
        VulkanDynamicState dyn;
        BuildVulkanRenderState(nullptr, dirty, prim, key, dyn);
        keys.insert(key.Bits());
        CachedPipeline *p = manager.GetPipeline(layout, key, nullptr, vs, fs, false);
        // Counts both forms of failure, no record and a record without a pipeline. Counting lets
        // the sweep run to its end instead of stopping at the first bad state.
        if (!p || !p->pipeline)
            refused++;
    };
    // Every blend equation and factor pair, with fixed colours that are neither black nor white.
    for (uint32_t eq = 0; eq < 6; eq++)
        for (uint32_t src = 0; src < 11; src++)
            for (uint32_t dst = 0; dst < 11; dst++) {
                // The three loops make 6 * 11 * 11 = 726 states, and each starts from reset
                // registers so that none inherits from the one before.
                ResetGeState();
                SetReg(0xD2, 3);
                SetBlend(src, dst, eq);
                SetReg(0xE0, 0x804020);
                SetReg(0xE1, 0x202020);
                build(kTriangles);
            }
    // Depth and stencil tests with every function and operation, logic ops, culling, clears.
    for (uint32_t func = 0; func < 8; func++) {
        ResetGeState();
        SetReg(0xD2, 3);
        SetReg(0x23, 1);
        SetReg(0xDE, func);
        SetReg(0x24, 1);
        SetReg(0xDC, func | 0x40 << 8 | 0xFF << 16);
        // The three operation fields are staggered so that they differ within a state while each
        // runs through 0 to 5. For func = 7 they are 1, 2 and 3.
        SetReg(0xDD, (func % 6) | ((func + 1) % 6) << 8 | ((func + 2) % 6) << 16);
        SetReg(0x28, 1);
        // Doubling spreads the eight rounds over the values 0, 2, 4 up to 14.
        SetReg(0xE6, func * 2);
        SetReg(0x1D, 1);
        SetReg(0x9B, func & 1);
        // Every primitive: points need the point size the vertex shaders write.
        build(int(func % 6));
    }
    // Bit 0 is set in each value; bits 8, 9 and 10 are tried one at a time and then together as
    // 0x701. These states use primitive 6, the value that func % 6 above never reaches.
    for (uint32_t clear : {0x101u, 0x201u, 0x401u, 0x701u}) {
        ResetGeState();
        SetReg(0xD2, 3);
        SetReg(0xD3, clear);
        build(6);
    }
    EXPECT_EQ(refused, 0);
    // Layout, shaders and render pass stay the same throughout, so the raster key alone decides.
    // One pipeline per distinct key means equal keys were shared and different keys were not mixed
    // up.
    EXPECT_EQ(manager.NumPipelines(), keys.size());
    // This is the common beginning of both failure messages that the test for shaders without
    // modules looks at.
    EXPECT_EQ(log.Count("Failed creating graphics pipeline"), 0);
    CompatReport::Teardown();
    g_Config = savedConfig;
}

// Calls BuildVertexAttributes on hand-made layouts and never touches the device, so it does not
// skip without one.
TEST_F(PipelineManagerVulkanTest, VertexAttributesWalkTheComponentsWithThePositionLast) {
    struct Attribute {
        uint32_t location;
        VkFormat format;
        uint32_t offset;
    };
    struct Case {
        const char *name;
        DecodedVertexLayout layout;
        std::vector<Attribute> attributes;
    };
    // Builds a layout from seven (format, offset) pairs by writing its bytes. The pairs must come
    // in the order listed below, and the record must begin with them in that order. In
    // "everything", the position pair at index 6 goes to bytes 12 and 13, and the last two bytes
    // stay zero.
    auto layoutOf = [](std::initializer_list<std::pair<int, int>> formatsAndOffsets) {
        // weights 0-3, weights 4-7, texcoord, colour 0, colour 1, normal, position
        uint8_t bytes[16] = {};
        int i = 0;
        for (const auto &[format, offset] : formatsAndOffsets) {
            bytes[i * 2] = uint8_t(format);
            bytes[i * 2 + 1] = uint8_t(offset);
            i++;
        }
        DecodedVertexLayout l;
        // The copy takes the size of the record, so the record must not be larger than the 16
        // bytes prepared above.
        memcpy(&l, bytes, sizeof(l));
        return l;
    };
    // A format of 0 marks an absent part, which yields no attribute. Otherwise the attributes come
    // out in layout order with fixed locations: 3 and 4 for weights, 1 for texture coordinates, 5
    // and 6 for colours, 2 for the normal, 0 for the position. Packed three-part formats are
    // fetched as four parts, as with DecFmtS16x3 and R16G16B16A16.
    const Case cases[] = {
        {"position only", layoutOf({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {DecFmtFloat3, 0}}),
         {{0, VK_FORMAT_R32G32B32_SFLOAT, 0}}},
        {"colour and position",
         layoutOf({{0, 0}, {0, 0}, {0, 0}, {DecFmtU8x4, 0}, {0, 0}, {0, 0}, {DecFmtFloat3, 4}}),
         {{5, VK_FORMAT_R8G8B8A8_UNORM, 0}, {0, VK_FORMAT_R32G32B32_SFLOAT, 4}}},
        {"everything",
         layoutOf({{DecFmtFloat4, 0}, {DecFmtFloat2, 16}, {DecFmtU16x2, 24}, {DecFmtU8x4, 28}, {DecFmtU8x3, 32},
                   {DecFmtS8x3, 36}, {DecFmtS16x3, 40}}),
         {{3, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
          {4, VK_FORMAT_R32G32_SFLOAT, 16},
          {1, VK_FORMAT_R16G16_UNORM, 24},
          {5, VK_FORMAT_R8G8B8A8_UNORM, 28},
          {6, VK_FORMAT_R8G8B8A8_UNORM, 32},
          {2, VK_FORMAT_R8G8B8A8_SNORM, 36},
          {0, VK_FORMAT_R16G16B16A16_SNORM, 40}}},
        {"weights and raw texture coordinates",
         layoutOf({{DecFmtU8x1, 0}, {0, 0}, {DecFmtU16x2Raw, 4}, {0, 0}, {0, 0}, {DecFmtFloat3, 8},
                   {DecFmtFloat3, 20}}),
         {{3, VK_FORMAT_R8G8B8A8_UNORM, 0},
          {1, VK_FORMAT_R16G16_UINT, 4},
          {2, VK_FORMAT_R32G32B32_SFLOAT, 8},
          {0, VK_FORMAT_R32G32B32_SFLOAT, 20}}},
        {"second weights without first, 16-bit weights, byte texture coordinates",
         layoutOf({{0, 0}, {DecFmtU16x4, 2}, {DecFmtU8x2Raw, 10}, {0, 0}, {0, 0}, {0, 0}, {DecFmtFloat1, 12}}),
         {{4, VK_FORMAT_R16G16B16A16_UNORM, 2}, {1, VK_FORMAT_R8G8_UINT, 10}, {0, VK_FORMAT_R32_SFLOAT, 12}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VkVertexInputAttributeDescription out[kMaxVertexAttributes];
        // A non-zero filler exposes fields the function forgets to write. With zeroed memory, a
        // binding that was never set would still pass as 0.
        memset(out, 0xCD, sizeof(out));
        const int count = BuildVertexAttributes(out, c.layout);
        // The count has to match before the loop, which indexes both arrays by it.
        ASSERT_EQ(count, int(c.attributes.size()));
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].location, c.attributes[i].location);
            EXPECT_EQ(out[i].binding, 0u);
            EXPECT_EQ(out[i].format, c.attributes[i].format);
            EXPECT_EQ(out[i].offset, c.attributes[i].offset);
        }
    }
}

// The diagnostic names are the Vulkan headers' own names for the formats.
TEST_F(PipelineManagerVulkanTest, VertexFormatNamesAreTheVulkanNames) {
    // Brings the two spellings together: R8G8B8A8_UNORM and the R8G8B8A8Unorm of vk::to_string
    // both become r8g8b8a8unorm.
    auto squash = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
        // The parameter is unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        return s;
    };
    EXPECT_EQ(VulkanVertexFormat(DecFmtNone), VK_FORMAT_UNDEFINED);
    EXPECT_STREQ(VulkanVertexFormatName(DecFmtNone), "NULL");
    // Walks the range by number, so the format constants must stay contiguous from DecFmtFloat1 to
    // DecFmtU16x2Raw. A new one added after the last needs this bound and the check below moved.
    for (int f = DecFmtFloat1; f <= DecFmtU16x2Raw; f++) {
        SCOPED_TRACE(f);
        const VkFormat format = VulkanVertexFormat(f);
        ASSERT_NE(format, VK_FORMAT_UNDEFINED);
        EXPECT_EQ(squash(VulkanVertexFormatName(f)), squash(vk::to_string(vk::Format(format))));
    }
    // One past the end and one before the start must give the undefined format, so an unknown
    // value cannot index outside the known formats.
    EXPECT_EQ(VulkanVertexFormat(DecFmtU16x2Raw + 1), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(VulkanVertexFormat(-1), VK_FORMAT_UNDEFINED);
}

// One real draw per vertex family: the CPU transform's 36-byte vertices and the decoder's output
// of guest vertices, through the shader manager's modules.
TEST_F(PipelineManagerVulkanTest, DrawsThroughCreatedPipelinesReachThePixels) {
    SKIP_WITHOUT_DEVICE();
    ShaderManagerVulkan shaders(&context, 16);
    PipelineManagerVulkan manager(&context);
    // The four bytes differ, so a swapped channel shows up in the read-back. In memory they are 20
    // C0 40 FF, which reads as the little-endian word 0xFF40C020.
    const uint8_t rgba[4] = {0x20, 0xC0, 0x40, 0xFF};
    const uint32_t pixel = 0xFF40C020u;

    {
        SCOPED_TRACE("software transform");
        VertexShaderVulkan *vs = nullptr;
        FragmentShaderVulkan *fs = nullptr;
        shaders.SelectShaders(kTriangles, kPosFloat | kColor8888, &vs, &fs, false);
        ASSERT_TRUE(vs && fs);
        // CPU-transformed vertices have a fixed structure, so no decoded layout is passed.
        CachedPipeline *p = manager.GetPipeline(layout, PlainKey(), nullptr, vs, fs, false);
        ASSERT_TRUE(p && p->pipeline);
        std::vector<TransformedVertex> tv(6);
        for (int i = 0; i < 6; i++) {
            tv[i] = {};
            tv[i].x = kLeftHalf[i][0];
            tv[i].y = kLeftHalf[i][1];
            // Halfway through Vulkan's 0 to 1 depth range, so the triangles are not clipped.
            tv[i].z = 0.5f;
            tv[i].fog = 1.0f;
            memcpy(tv[i].color0, rgba, 4);
            // The second colour should not be read by this draw. The filler makes the pixels
            // visibly wrong if the attribute offset points at it instead of color0.
            memset(tv[i].color1, 0xEE, 4);
        }
        std::vector<uint8_t> bytes(tv.size() * sizeof(TransformedVertex));
        memcpy(bytes.data(), tv.data(), bytes.size());
        ExpectLeftHalf(Draw(*p, bytes, 6), pixel);
    }
    // The next draw stores a new pool in the member, which would lose this one. Clearing the
    // handle keeps TearDown from destroying it twice if that draw is never reached.
    vkDestroyDescriptorPool(context.device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    {
        SCOPED_TRACE("hardware transform");
        const uint32_t vertexType = kPosFloat | kColor8888;
        VertexShaderVulkan *vs = nullptr;
        FragmentShaderVulkan *fs = nullptr;
        shaders.SelectShaders(kTriangles, vertexType, &vs, &fs, true);
        ASSERT_TRUE(vs && fs);
        // Guest vertices: colour word, then three position floats.
        std::vector<uint8_t> guest(6 * 16);
        for (int i = 0; i < 6; i++) {
            const float pos[3] = {kLeftHalf[i][0], kLeftHalf[i][1], 0.5f};
            // Four colour bytes, then twelve position bytes, make up the 16-byte step between
            // vertices.
            memcpy(&guest[i * 16], rgba, 4);
            memcpy(&guest[i * 16 + 4], pos, 12);
        }
        GeVertexDecoder decoder;
        decoder.Configure(vertexType, VertexDecoderOptions{}, nullptr);
        // Checks that the decoder agrees with the hand-written guest layout before it reads from
        // it; another size would decode from the wrong places.
        ASSERT_EQ(decoder.VertexSize(), 16);
        const DecodedVertexLayout &vl = decoder.GetLayout();
        std::vector<uint8_t> decoded(6 * vl.stride);
        // Both bounds are inclusive: 0 to 5 decodes the six vertices the buffers were sized for.
        decoder.DecodeVertexRange(decoded.data(), guest.data(), 0, 5);
        CachedPipeline *p = manager.GetPipeline(layout, PlainKey(), &vl, vs, fs, true);
        ASSERT_TRUE(p && p->pipeline);
        // Cleared while the frame that binds it is still open: it lives until that frame is done.
        ExpectLeftHalf(Draw(*p, decoded, 6, [&] { manager.Clear(); }), pixel);
        // The manager forgets its entries at once, although the frame that was still open drew
        // correctly.
        EXPECT_EQ(manager.NumPipelines(), 0u);
    }
}

}  // namespace
