/*
 * Sets up and tears down a Vulkan device around each test and turns what the debug callback
 * recorded into test failures. SetUp passes the fixture itself as the callback's user data, so
 * OnMessage can append to messages_ from whichever thread makes the Vulkan call; the mutex guards
 * that list. Test bodies then work through context and the two helpers. Buffers are remembered in
 * buffers_ and released by TearDown, while pipelines belong to the caller. TearDown destroys the
 * device before it collects the messages, so complaints raised by the destruction count too.
 */
#include "tests/vulkan/VulkanTestContext.h"

#include <dlfcn.h>

#include <utility>

// Debian's validation layer leaks a few small allocations per instance, and lavapipe keeps one in
// its static data that becomes unreachable when the loader unloads it. The leak checker can only
// tell them apart while both stay mapped, so the fixture keeps them loaded.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer looks this function up by name and drops leaks whose call stack passes through
    // a module matching the pattern. Lavapipe needs no entry, since its allocation stays reachable
    // while the library is mapped.
    return "leak:libVkLayer_khronos_validation.so\n";
}

void VulkanTestContext::OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                  VkDebugUtilsMessageTypeFlagsEXT, const char *message,
                                  void *self) {
    auto *fixture = static_cast<VulkanTestContext *>(self);
    std::lock_guard<std::mutex> lock(fixture->mutex_);
    // Anything without the error bit is labelled a warning, whatever its severity.
    fixture->messages_.push_back(
        std::string(severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error: " : "warning: ") +
        message);
}

void VulkanTestContext::SetUp() {
    // A function-local static runs the two dlopen calls once per process, at the first SetUp.
    // RTLD_NODELETE keeps the libraries mapped even when the loader later closes its own handles.
    // A null result is ignored, so a machine without either library still reaches Create.
    static void *const keepMapped[] = {
        dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE),
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE)};
    (void)keepMapped;
    VulkanContextOptions options;
    options.validation = true;
    options.messageCallback = &VulkanTestContext::OnMessage;
    options.messageUserData = this;
    options.width = 64;
    options.height = 32;
    std::string error;
    if (!context.Create(options, &error)) {
        // This check must come before the skip: an error naming the layer fails the test and
        // leaves SetUp, whereas skipping first would let a missing layer pass unnoticed.
        ASSERT_EQ(error.find("VK_LAYER_KHRONOS_validation"), std::string::npos) << error;
        GTEST_SKIP() << "no Vulkan device: " << error;
    }
}

void VulkanTestContext::TearDown() {
    // GoogleTest calls TearDown even after a skip or a fatal failure in SetUp, so there may be no
    // device here.
    if (context.device != VK_NULL_HANDLE) {
        // The GPU must have finished with the buffers before they are destroyed. Freeing the
        // memory also unmaps it.
        vkDeviceWaitIdle(context.device);
        for (const HostBuffer &b : buffers_) {
            vkDestroyBuffer(context.device, b.buffer, nullptr);
            vkFreeMemory(context.device, b.memory, nullptr);
        }
    }
    buffers_.clear();
    context.Destroy();
    for (const std::string &message : TakeMessages())
        ADD_FAILURE() << "Vulkan " << message;
}

std::vector<std::string> VulkanTestContext::TakeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping in an empty list means a message is reported once. A test that provokes messages on
    // purpose takes them here, so TearDown finds none.
    return std::exchange(messages_, {});
}

VulkanTestContext::HostBuffer VulkanTestContext::MakeHostBuffer(VkDeviceSize size,
                                                                VkBufferUsageFlags usage) {
    HostBuffer b;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    EXPECT_EQ(vkCreateBuffer(context.device, &info, nullptr, &b.buffer), VK_SUCCESS);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(context.device, b.buffer, &requirements);
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Type 0 is only a starting value: Vulkan guarantees ordinary buffers at least one allowed
    // type that is both host-visible and coherent. With memoryTypeBits 0b0110, type 0 is passed
    // over and types 1 and 2 are tested in turn.
    uint32_t type = 0;
    for (uint32_t i = 0; i < context.memoryProperties.memoryTypeCount; ++i) {
        if ((requirements.memoryTypeBits >> i & 1) &&
            (context.memoryProperties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The required size can exceed the requested one because of alignment, so the allocation must
    // use it.
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = type;
    EXPECT_EQ(vkAllocateMemory(context.device, &alloc, nullptr, &b.memory), VK_SUCCESS);
    EXPECT_EQ(vkBindBufferMemory(context.device, b.buffer, b.memory, 0), VK_SUCCESS);
    EXPECT_EQ(vkMapMemory(context.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.data), VK_SUCCESS);
    buffers_.push_back(b);
    return b;
}

VkPipeline VulkanTestContext::MakeScreenPipeline(VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                                                 const VkPipelineDepthStencilStateCreateInfo *depthStencil,
                                                 const VkPipelineDynamicStateCreateInfo *dynamic) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = i == 0 ? vs : fs;
        stages[i].pName = "main";
    }
    // Left empty, so the vertex shader has to make its positions without vertex buffers, for
    // instance from the vertex index.
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport viewport{0, 0, float(context.width), float(context.height), 0, 1};
    VkRect2D scissor{{0, 0}, {context.width, context.height}};
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // All tests are off in the zeroed struct. It is passed instead of null because a render pass
    // with a depth attachment requires a valid pointer.
    VkPipelineDepthStencilStateCreateInfo noDepth{};
    noDepth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    // Red, green, blue and alpha are bits 1, 2, 4 and 8; a mask left at zero would discard all
    // colour output.
    blendAttachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = depthStencil ? depthStencil : &noDepth;
    info.pColorBlendState = &blend;
    info.pDynamicState = dynamic;
    info.layout = layout;
    // Read at call time, so the context must already have its render pass. The zeroed info selects
    // subpass 0.
    info.renderPass = context.currentRenderPass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}
