#pragma once

// A headless Vulkan device with the validation layer and synchronisation validation on. Every
// warning or error the layer (or the loader) sends is recorded, and a test that leaves any fails.
// Without a Vulkan device the test is skipped; a missing validation layer is a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vulkan/VulkanDeviceContext.h"

class VulkanTestContext : public ::testing::Test {
protected:
    void SetUp() override;
    // Destroys the context (so leaked objects are reported too) and checks the messages.
    void TearDown() override;

    // The messages so far, and forgets them.
    std::vector<std::string> TakeMessages();

    // A buffer of host-visible, coherent memory, mapped; released by the fixture.
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void *data = nullptr;
    };
    HostBuffer MakeHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage);

    // A pipeline of the two modules for vertex-less triangle lists over the whole target, against
    // the context's current render pass: no culling or blending; depth and stencil as given
    // (none tested without); dynamic state as given. Null when creation fails; the caller
    // destroys it.
    VkPipeline MakeScreenPipeline(VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                                  const VkPipelineDepthStencilStateCreateInfo *depthStencil = nullptr,
                                  const VkPipelineDynamicStateCreateInfo *dynamic = nullptr);

    VulkanDeviceContext context;

private:
    static void OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                          VkDebugUtilsMessageTypeFlagsEXT types, const char *message,
                          void *self);
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<HostBuffer> buffers_;
};
