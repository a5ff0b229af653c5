#pragma once

// The Vulkan draw engine: the shared queue decoded straight into the frame's vertex push buffer,
// drawn with a cached pipeline, a per-frame descriptor set and three dynamically offset uniform
// blocks (base, lights, bones). Nothing is cached across frames but the descriptor-set layout,
// the pipeline layout and the decoders. The CPU transform's vertices go through the same push
// buffers; its clears go to the output-area clear.
//
// Frames: two sets of resources used by the parity of a counter that BeginFrame advances. The
// owner calls BeginFrame only once the GPU has finished the frame that last used the same
// parity (VulkanDeviceContext's two-frame ring gives that). Draws are recorded into the
// framebuffer manager's pass, or without one into the command buffer and render pass the owner
// sets.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "GPU/Common/DrawEngineQueue.h"
#include "GPU/Vulkan/ClearOutputVulkan.h"
#include "GPU/Vulkan/StateMappingVulkan.h"
#include "GPU/Vulkan/VulkanImage.h"
#include "GPU/Vulkan/VulkanMemory.h"

class FramebufferManagerVulkan;
class ShaderManagerVulkan;
class PipelineManagerVulkan;
class TextureCacheVulkan;
class VulkanDeviceContext;

// Ordered by its fields in this order.
struct DescriptorSetKey {
    VkImageView imageView;
    VkSampler sampler;
    VkImageView secondaryImageView;  // always null here
    VkBuffer baseBuffer;
    VkBuffer lightBuffer;
    VkBuffer boneBuffer;

    bool operator<(const DescriptorSetKey &other) const;
};

struct VulkanFrameResources {
    // Pools are reset together at the frame's start; a further one is made when all are full.
    std::vector<VkDescriptorPool> descriptorPools;
    size_t currentPool = 0;
    uint32_t setsInCurrentPool = 0;  // a driver need not refuse sets beyond the pool's size
    std::unique_ptr<VulkanStreamBuffer> pushUniform;
    std::unique_ptr<VulkanStreamBuffer> pushVertex;
    std::unique_ptr<VulkanStreamBuffer> pushIndex;
    std::map<DescriptorSetKey, VkDescriptorSet> descriptorSets;
};

// The counters the tests and the statistics read, beyond the queue's.
struct DrawEngineVulkanStats {
    uint32_t descriptorSetsAllocated = 0;
    uint32_t descriptorPoolsCreated = 0;
    uint32_t failedPushes = 0;  // draws skipped because a push buffer had no room
    uint32_t noPipeline = 0;    // flushes that recorded nothing for want of a pipeline
};

class DrawEngineVulkan : public DrawEngineQueue {
public:
    // Descriptor sets in one pool; each distinct key of a frame takes one.
    static constexpr uint32_t kDescriptorPoolSets = 1024;
    static constexpr size_t kUniformPushSize = 512 * 1024;
    static constexpr size_t kVertexPushSize = 2 * 1024 * 1024;
    static constexpr size_t kIndexPushSize = 512 * 1024;
    // Dynamic uniform ranges: the sizes of the three blocks.
    static constexpr uint32_t kBaseRange = 512;
    static constexpr uint32_t kLightRange = 576;
    static constexpr uint32_t kBoneRange = 512;

    // Without a device: a flush empties the queue and records nothing (the command handlers'
    // tests run so).
    DrawEngineVulkan();
    // Makes the descriptor-set layout, the pipeline layout, the null texture and sampler and
    // both frames' resources; Valid() tells whether all were made. The null texture's clear is
    // recorded into the context's setup command buffer.
    explicit DrawEngineVulkan(VulkanDeviceContext *context, uint32_t descriptorPoolSets = kDescriptorPoolSets);
    ~DrawEngineVulkan() override;

    bool Valid() const { return valid_; }

    // Not owned. Flushes without a shader manager or pipeline manager record nothing. The
    // queue's textureCache (the CPU transform's) and framebufferManager are set as well.
    ShaderManagerVulkan *shaderManager = nullptr;
    PipelineManagerVulkan *pipelineManager = nullptr;
    TextureCacheVulkan *textureCacheVulkan = nullptr;

    // When set, every flush takes the command buffer, the render pass and the output clear's
    // state from it (after the texture is chosen, which may restart the pass); else the values
    // below, which the owner sets.
    FramebufferManagerVulkan *framebufferManagerVulkan = nullptr;

    // What the framebuffer manager owns: the command buffer being recorded (inside a render
    // pass), that render pass, and the output clear's state.
    void SetCommandBuffer(VkCommandBuffer commandBuffer) { commandBuffer_ = commandBuffer; }
    void SetRenderPass(VkRenderPass renderPass) { renderPass_ = renderPass; }
    void SetOutputClearState(const VulkanOutputClearState &state) { clearState_ = state; }
    VkCommandBuffer CommandBuffer() const { return commandBuffer_; }
    VkRenderPass RenderPass() const { return renderPass_; }

    // Advances the frame counter, resets that parity's pools and descriptor-set map and begins
    // its push buffers. EndFrame flushes and ends them.
    void BeginFrame();
    void EndFrame();

    void Flush() override;

    VkDescriptorSet GetDescriptorSet(VkImageView imageView, VkSampler sampler, VkBuffer base, VkBuffer light,
                                     VkBuffer bone);
    // Pushes the blocks whose dirty bits are set (and any not pushed yet this frame); false when
    // a push found no room.
    bool PushUniformBuffers(VulkanFrameResources &frame);

    VulkanFrameResources &CurrentFrame() { return frames_[frameCounter_ & 1]; }
    uint32_t FrameCounter() const { return frameCounter_; }
    VkDescriptorSetLayout DescriptorSetLayout() const { return descriptorSetLayout_; }
    VkPipelineLayout PipelineLayout() const { return pipelineLayout_; }
    VkImageView NullImageView() const { return nullTexture_ ? nullTexture_->View() : VK_NULL_HANDLE; }
    VkSampler NullSampler() const { return nullSampler_; }

    // Uniform state: the dirty bits still to push, the buffers last pushed and their offsets.
    UniformDirtyBits dirtyUniforms = ~UniformDirtyBits(0);
    VkBuffer baseBuffer = VK_NULL_HANDLE, lightBuffer = VK_NULL_HANDLE, boneBuffer = VK_NULL_HANDLE;
    uint32_t baseOffset = 0, lightOffset = 0, boneOffset = 0;
    // The bound texture (null texture and sampler when there is none).
    VkImageView imageView = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;

    DrawEngineVulkanStats vulkanStats;
    // Vertices the last hardware-transform flush reserved in the vertex push buffer.
    int lastReservedVertices = 0;

private:
    bool CreateDeviceObjects(uint32_t descriptorPoolSets);
    bool CreateFrameResources(VulkanFrameResources &frame);
    void DestroyFrameResources(VulkanFrameResources &frame);
    VkDescriptorPool NewDescriptorPool();
    void DrawHardwareTransformed(VulkanFrameResources &frame);
    void DrawSoftwareTransformed(VulkanFrameResources &frame);
    // Render state, dynamic state, uniforms, shaders, pipeline and descriptor set for a draw;
    // false when nothing may be drawn. prim is the one drawn; stencilOverride >= 0 replaces the
    // stencil reference.
    bool BindDrawState(VulkanFrameResources &frame, int prim, bool hardwareTransform, int stencilOverride);
    void ReportPushFailure();
    // A clear action while rendering into render targets: the output-area clear does nothing
    // then, so the whole current target is cleared inside its pass.
    void ClearRenderTarget(bool color, bool alpha, bool depth, uint32_t rgba, float depthValue);

    VulkanDeviceContext *context_ = nullptr;
    VkDevice device_ = VK_NULL_HANDLE;
    bool valid_ = false;
    uint32_t poolSets_ = kDescriptorPoolSets;
    VkDescriptorSetLayout descriptorSetLayout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
    std::unique_ptr<VulkanImageObject> nullTexture_;
    VkSampler nullSampler_ = VK_NULL_HANDLE;
    VulkanFrameResources frames_[2];
    uint32_t frameCounter_ = 0;
    bool frameBegun_ = false;

    VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
    VkRenderPass renderPass_ = VK_NULL_HANDLE;
    VulkanOutputClearState clearState_;
};
