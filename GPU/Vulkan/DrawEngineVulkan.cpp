/*
 * Draws queued GE batches with Vulkan, using per-frame push buffers and descriptor pools. A frame
 * runs from BeginFrame to EndFrame, and Flush draws only between them: it refreshes the texture,
 * fetches the command buffer and pass, and sends the batch down the hardware or the software
 * transform path. Both paths decode the vertices, have BindDrawState set dynamic state, pipeline,
 * uniforms and descriptor set, and then record the draw. Uniform offsets and dirty bits carry over
 * between draws, so an unchanged block is not pushed again within a frame. A failed step drops the
 * batch and never leaves it queued.
 */
#include "GPU/Vulkan/DrawEngineVulkan.h"

#include <algorithm>
#include <tuple>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/FramebufferManagerVulkan.h"
#include "GPU/Vulkan/PipelineManagerVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/TextureCacheVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "common/Log.h"
#include "platform/vulkan/VulkanDeviceContext.h"

namespace {

// Once-per-run keys; IsFirstReport compares them by address.
constexpr char kKeyPushFailed[] = "vk-draw-push-failed";
constexpr char kKeyNoFrame[] = "vk-draw-no-frame";
constexpr char kKeyPoolFailed[] = "vk-draw-descriptor-pool";
constexpr char kKeyEmptyViewport[] = "vk-draw-empty-viewport";

// Logs and sends a message the first time its key is seen; later calls with the same key do
// nothing, so a failure repeated on every draw does not flood the log.
void ReportOnce(const char *key, const char *message) {
    if (CompatReport::IsFirstReport(key)) {
        ERROR_LOG(G3D, "%s", message);
        CompatReport::SendMessage("%s", message);
    }
}

// These numbers must agree with the bindings declared in the shaders. Number 1 is not part of the
// layout.
constexpr uint32_t kBindingTexture = 0;
constexpr uint32_t kBindingBase = 2;
constexpr uint32_t kBindingLight = 3;
constexpr uint32_t kBindingBone = 4;

// The dynamic ranges are the whole blocks the shader manager pushes.
static_assert(DrawEngineVulkan::kBaseRange == sizeof(BaseUniformBlock));
static_assert(DrawEngineVulkan::kLightRange == sizeof(LightUniformBlock));
static_assert(DrawEngineVulkan::kBoneRange == sizeof(BoneUniformBlock));

// The three masks do not overlap and together cover all 32 bits, so each dirty bit belongs to
// exactly one block. Bone 0 is bit 24 and bone 7 is bit 31.
constexpr UniformDirtyBits kBaseDirty = 0x00FF00FF;
constexpr UniformDirtyBits kLightDirty = 0x0000FF00;
constexpr UniformDirtyBits kBoneDirty = 0xFF000000;

}  // namespace

// Orders keys field by field for the per-frame map. A field left out here would make two different
// keys compare as equal, and a draw would then get a set written for other resources.
bool DescriptorSetKey::operator<(const DescriptorSetKey &other) const {
    return std::tie(imageView, sampler, secondaryImageView, baseBuffer, lightBuffer, boneBuffer) <
           std::tie(other.imageView, other.sampler, other.secondaryImageView, other.baseBuffer, other.lightBuffer,
                    other.boneBuffer);
}

// Sets two flags and makes no Vulkan objects. The device constructor delegates here first, so both
// kinds of engine start with the same flags.
DrawEngineVulkan::DrawEngineVulkan() {
    decodeSkinnedOnSubmit_ = false;
    keepUvRecords_ = true;
}

// A null context or device leaves the engine without device objects. If creation fails halfway,
// device_ stays set and the destructor still frees whatever was made.
DrawEngineVulkan::DrawEngineVulkan(VulkanDeviceContext *context, uint32_t descriptorPoolSets)
    : DrawEngineVulkan() {
    context_ = context;
    device_ = context ? context->device : VK_NULL_HANDLE;
    if (device_)
        valid_ = CreateDeviceObjects(descriptorPoolSets);
}

// Each handle is tested before it is destroyed, because CreateDeviceObjects can stop at any step
// and leave the later ones null.
DrawEngineVulkan::~DrawEngineVulkan() {
    if (!device_)
        return;
    // Frames still in flight name the layouts, pools and buffers.
    vkDeviceWaitIdle(device_);
    for (VulkanFrameResources &frame : frames_)
        DestroyFrameResources(frame);
    nullTexture_.reset();
    if (nullSampler_)
        vkDestroySampler(device_, nullSampler_, nullptr);
    if (pipelineLayout_)
        vkDestroyPipelineLayout(device_, pipelineLayout_, nullptr);
    if (descriptorSetLayout_)
        vkDestroyDescriptorSetLayout(device_, descriptorSetLayout_, nullptr);
}

// Builds what lives as long as the engine, then the resources of each frame. It returns false at
// the first failure and leaves the finished objects in their members for the destructor.
bool DrawEngineVulkan::CreateDeviceObjects(uint32_t descriptorPoolSets) {
    // Vulkan requires a pool to hold at least one set, so a request for 0 becomes 1.
    poolSets_ = descriptorPoolSets > 0 ? descriptorPoolSets : 1;

    // The uniform blocks are dynamic: their offsets are given when the set is bound, so one set
    // serves many draws whose blocks lie at different places in the same buffers.
    VkDescriptorSetLayoutBinding bindings[4]{};
    bindings[0] = {kBindingTexture, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                   nullptr};
    const VkShaderStageFlags both = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    bindings[1] = {kBindingBase, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, both, nullptr};
    bindings[2] = {kBindingLight, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    bindings[3] = {kBindingBone, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = 4;
    layoutInfo.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &descriptorSetLayout_) != VK_SUCCESS) {
        descriptorSetLayout_ = VK_NULL_HANDLE;
        ERROR_LOG(G3D, "Draw engine: creating the descriptor-set layout failed");
        return false;
    }

    VkPipelineLayoutCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineInfo.setLayoutCount = 1;
    pipelineInfo.pSetLayouts = &descriptorSetLayout_;
    if (vkCreatePipelineLayout(device_, &pipelineInfo, nullptr, &pipelineLayout_) != VK_SUCCESS) {
        pipelineLayout_ = VK_NULL_HANDLE;
        ERROR_LOG(G3D, "Draw engine: creating the pipeline layout failed");
        return false;
    }

    // Transparent black, cleared on the setup command buffer.
    nullTexture_ = std::make_unique<VulkanImageObject>(context_);
    if (!nullTexture_->Create(1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        ERROR_LOG(G3D, "Draw engine: creating the null texture failed");
        return false;
    }
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The clear needs the transfer layout the image was created in, so it is recorded before
    // EndCreate. Descriptor sets later name the image in the shader-read layout.
    vkCmdClearColorImage(BeginSetupCommandBuffer(context_), nullTexture_->Image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    nullTexture_->EndCreate();

    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    samplerInfo.magFilter = VK_FILTER_NEAREST;
    samplerInfo.minFilter = VK_FILTER_NEAREST;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.maxLod = 0.0f;
    if (vkCreateSampler(device_, &samplerInfo, nullptr, &nullSampler_) != VK_SUCCESS) {
        nullSampler_ = VK_NULL_HANDLE;
        ERROR_LOG(G3D, "Draw engine: creating the null sampler failed");
        return false;
    }
    // Starts with the null texture and sampler selected, so there is something valid to bind
    // before a texture is first chosen.
    imageView = nullTexture_->View();
    sampler = nullSampler_;

    for (VulkanFrameResources &frame : frames_) {
        if (!CreateFrameResources(frame))
            return false;
    }
    return true;
}

// Sized so that maxSets full sets fit: each takes one image sampler and three dynamic uniform
// buffers. With poolSets_ at 64 that is 64 samplers and 192 buffers. Returns null on failure, and
// the caller has to store the pool, or it is never destroyed.
VkDescriptorPool DrawEngineVulkan::NewDescriptorPool() {
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, poolSets_},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3 * poolSets_},
    };
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = poolSets_;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(device_, &info, nullptr, &pool) != VK_SUCCESS) {
        ReportOnce(kKeyPoolFailed, "Draw engine: creating a descriptor pool failed");
        return VK_NULL_HANDLE;
    }
    vulkanStats.descriptorPoolsCreated++;
    return pool;
}

bool DrawEngineVulkan::CreateFrameResources(VulkanFrameResources &frame) {
    uint32_t memoryType = 0;
    // The mask ~0u accepts any memory type with these properties. Coherent memory lets the CPU
    // write into the push buffers without explicit flushes.
    if (!FindMemoryTypeIndex(context_, ~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                             &memoryType)) {
        ERROR_LOG(G3D, "Draw engine: no host-coherent memory for the push buffers");
        return false;
    }
    const VkDescriptorPool pool = NewDescriptorPool();
    if (!pool)
        return false;
    frame.descriptorPools.push_back(pool);
    frame.currentPool = 0;
    frame.pushUniform = std::make_unique<VulkanStreamBuffer>(device_, kUniformPushSize, memoryType);
    frame.pushVertex = std::make_unique<VulkanStreamBuffer>(device_, kVertexPushSize, memoryType);
    frame.pushIndex = std::make_unique<VulkanStreamBuffer>(device_, kIndexPushSize, memoryType);
    return true;
}

// Destroying a pool frees its sets, so the map is just emptied. It also works on a frame that was
// never filled, or only partly.
void DrawEngineVulkan::DestroyFrameResources(VulkanFrameResources &frame) {
    for (VkDescriptorPool pool : frame.descriptorPools)
        vkDestroyDescriptorPool(device_, pool, nullptr);
    frame.descriptorPools.clear();
    frame.descriptorSets.clear();
    frame.pushUniform.reset();
    frame.pushVertex.reset();
    frame.pushIndex.reset();
}

// Moves on to the next frame's resources and empties them for reuse. Vulkan forbids resetting a
// pool while pending commands use its sets, so the GPU must have finished with this frame's
// earlier work before the call.
void DrawEngineVulkan::BeginFrame() {
    if (!valid_)
        return;
    // A frame left open is ended before the counter moves, so its queued vertices still go into
    // that frame's own push buffers.
    if (frameBegun_)
        EndFrame();
    frameCounter_++;
    VulkanFrameResources &frame = CurrentFrame();
    for (VkDescriptorPool pool : frame.descriptorPools)
        vkResetDescriptorPool(device_, pool, 0);
    frame.currentPool = 0;
    frame.setsInCurrentPool = 0;
    // The pool reset has freed these sets. An entry kept here would hand a dead set to a later
    // draw.
    frame.descriptorSets.clear();
    bool begun = frame.pushUniform->BeginFrame();
    // The call stands to the left of && so that each buffer begins its frame even when an earlier
    // one failed.
    begun = frame.pushVertex->BeginFrame() && begun;
    begun = frame.pushIndex->BeginFrame() && begun;
    if (!begun)
        ERROR_LOG(G3D, "Draw engine: a push buffer could not begin the frame");
    // The blocks pushed last frame live in the other frame's buffers.
    baseBuffer = lightBuffer = boneBuffer = VK_NULL_HANDLE;
    frameBegun_ = true;
}

// The flush comes first because drawing the queued batch writes into the push buffers, which are
// closed right after. A second call without a new BeginFrame does nothing.
void DrawEngineVulkan::EndFrame() {
    if (!frameBegun_)
        return;
    Flush();
    VulkanFrameResources &frame = CurrentFrame();
    frame.pushUniform->EndFrame();
    frame.pushVertex->EndFrame();
    frame.pushIndex->EndFrame();
    frameBegun_ = false;
}

// Pushes a block again only when one of its dirty bits is set or it has no buffer yet in this
// frame. With dirtyUniforms at 0x01000000 only the bones are pushed, and the base and light
// offsets of an earlier draw stay in use. Dirty bits are cleared after a successful push, so a
// block that failed is tried again by the next draw.
bool DrawEngineVulkan::PushUniformBuffers(VulkanFrameResources &frame) {
    VulkanStreamBuffer *push = frame.pushUniform.get();
    // Failure is tested on the full size_t before the offset is narrowed to the 32 bits that
    // dynamic offsets have.
    auto pushed = [](size_t offset, uint32_t *out) {
        if (offset == VulkanStreamBuffer::kPushFailed)
            return false;
        *out = uint32_t(offset);
        return true;
    };
    if ((dirtyUniforms & kBaseDirty) || !baseBuffer) {
        if (!pushed(shaderManager->PushBaseUniforms(push, &baseBuffer), &baseOffset))
            return false;
        dirtyUniforms &= ~kBaseDirty;
    }
    if ((dirtyUniforms & kLightDirty) || !lightBuffer) {
        if (!pushed(shaderManager->PushLightUniforms(push, &lightBuffer), &lightOffset))
            return false;
        dirtyUniforms &= ~kLightDirty;
    }
    if ((dirtyUniforms & kBoneDirty) || !boneBuffer) {
        if (!pushed(shaderManager->PushBoneUniforms(push, &boneBuffer), &boneOffset))
            return false;
        dirtyUniforms &= ~kBoneDirty;
    }
    return true;
}

// Returns the frame's set for these resources, writing a new one on first use. Offsets are not
// part of the key, as they are supplied at bind time. A returned set is good until this frame's
// pools are reset. Returns null when no pool or set can be had.
VkDescriptorSet DrawEngineVulkan::GetDescriptorSet(VkImageView view, VkSampler samplerHandle, VkBuffer base,
                                                   VkBuffer light, VkBuffer bone) {
    VulkanFrameResources &frame = CurrentFrame();
    const DescriptorSetKey key{view, samplerHandle, VK_NULL_HANDLE, base, light, bone};
    auto found = frame.descriptorSets.find(key);
    if (found != frame.descriptorSets.end())
        return found->second;

    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &descriptorSetLayout_;
    // A full pool moves the frame on to its next one, made when there is none.
    while (true) {
        // With poolSets_ at 2 and one pool, the third set moves currentPool from 0 to 1. That
        // equals the number of pools, so a second one is made. Pools added this way are kept and
        // reused when the frame comes round again.
        if (frame.setsInCurrentPool == poolSets_) {
            frame.currentPool++;
            frame.setsInCurrentPool = 0;
        }
        if (frame.currentPool == frame.descriptorPools.size()) {
            // If this fails, currentPool still points one past the last pool and its count is 0,
            // so the next call tries to create the pool again.
            const VkDescriptorPool pool = NewDescriptorPool();
            if (!pool)
                return VK_NULL_HANDLE;
            frame.descriptorPools.push_back(pool);
        }
        alloc.descriptorPool = frame.descriptorPools[frame.currentPool];
        const VkResult result = vkAllocateDescriptorSets(device_, &alloc, &set);
        if (result == VK_SUCCESS) {
            frame.setsInCurrentPool++;
            break;
        }
        set = VK_NULL_HANDLE;
        // Only these two results mean that the pool is exhausted; another error would not be cured
        // by a new pool.
        if (result != VK_ERROR_OUT_OF_POOL_MEMORY && result != VK_ERROR_FRAGMENTED_POOL) {
            ERROR_LOG(G3D, "Draw engine: allocating a descriptor set failed (%d)", int(result));
            return VK_NULL_HANDLE;
        }
        // Marks the pool as full whatever its real count, which makes the next pass of the loop
        // step to the following one.
        frame.setsInCurrentPool = poolSets_;
    }
    vulkanStats.descriptorSetsAllocated++;

    VkDescriptorImageInfo image{samplerHandle, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // Each range is the size of one block and starts at 0; the dynamic offset given at bind time
    // is added to it.
    const VkDescriptorBufferInfo buffers[3] = {{base, 0, kBaseRange}, {light, 0, kLightRange}, {bone, 0, kBoneRange}};
    VkWriteDescriptorSet writes[4]{};
    uint32_t n = 0;
    if (view) {
        VkWriteDescriptorSet &w = writes[n++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = kBindingTexture;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &image;
    }
    const uint32_t uniformBindings[3] = {kBindingBase, kBindingLight, kBindingBone};
    for (int i = 0; i < 3; i++) {
        VkWriteDescriptorSet &w = writes[n++];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = uniformBindings[i];
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        w.pBufferInfo = &buffers[i];
    }
    vkUpdateDescriptorSets(device_, n, writes, 0, nullptr);
    frame.descriptorSets[key] = set;
    return set;
}

// Counts every failure but reports only the first.
void DrawEngineVulkan::ReportPushFailure() {
    vulkanStats.failedPushes++;
    ReportOnce(kKeyPushFailed, "Draw engine: no room in a push buffer; draw skipped");
}

// Sets everything a draw needs except vertex and index buffers. On false the caller must not draw,
// since some state may be set and the rest missing. A stencilOverride of 0 or more replaces the
// GE's stencil reference; -1 keeps it.
bool DrawEngineVulkan::BindDrawState(VulkanFrameResources &frame, int prim, bool hardwareTransform, int stencilOverride) {
    VulkanRasterKey key;
    VulkanDynamicState dyn;
    BuildVulkanRenderState(framebufferManager, shaderManager->pendingDirty, prim, key, dyn);
    const VkRect2D scissor{{dyn.scissorX, dyn.scissorY}, {uint32_t(dyn.scissorW), uint32_t(dyn.scissorH)}};
    const VkViewport viewport{dyn.viewportX, dyn.viewportY, dyn.viewportW, dyn.viewportH, dyn.minDepth, dyn.maxDepth};
    // Vulkan refuses a viewport without width or height (GE scale registers of 0); nothing
    // could be drawn in it anyway.
    if (!(viewport.width > 0.0f && viewport.height > 0.0f)) {
        // The test is a negated "both above 0", so a NaN size is refused as well.
        ReportOnce(kKeyEmptyViewport, "Draw engine: a draw into an empty viewport; skipped");
        return false;
    }
    vkCmdSetScissor(commandBuffer_, 0, 1, &scissor);
    vkCmdSetViewport(commandBuffer_, 0, 1, &viewport);
    if (dyn.useStencil) {
        vkCmdSetStencilWriteMask(commandBuffer_, VK_STENCIL_FACE_FRONT_AND_BACK, dyn.stencilWriteMask);
        vkCmdSetStencilCompareMask(commandBuffer_, VK_STENCIL_FACE_FRONT_AND_BACK, dyn.stencilCompareMask);
    }
    // The override applies even when dyn.useStencil is off: a software batch that carries stencil
    // value 0x80 sets the reference to 128 either way.
    if (stencilOverride >= 0)
        vkCmdSetStencilReference(commandBuffer_, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencilOverride));
    else if (dyn.useStencil)
        vkCmdSetStencilReference(commandBuffer_, VK_STENCIL_FACE_FRONT_AND_BACK, dyn.stencilRef);
    if (dyn.useBlendColor) {
        float constants[4];
        // The lowest byte is red: 0x00FF8000 gives red 0, green 128/255, blue 1.0 and alpha 0.
        for (int i = 0; i < 4; i++)
            constants[i] = float((dyn.blendColor >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
        vkCmdSetBlendConstants(commandBuffer_, constants);
    }

    // New bits are added to those still set, so a block whose push failed or was never reached in
    // an earlier draw is not forgotten.
    dirtyUniforms |= shaderManager->UpdateUniforms();
    VertexShaderVulkan *vs = nullptr;
    FragmentShaderVulkan *fs = nullptr;
    shaderManager->SelectShaders(prim, decoderKey_, &vs, &fs, hardwareTransform);
    // Only the hardware path feeds decoded vertices to the pipeline. The software path uses the
    // fixed TransformedVertex format, so it passes no layout.
    const DecodedVertexLayout *layout = hardwareTransform ? &decoder_->GetLayout() : nullptr;
    const CachedPipeline *pipeline =
        pipelineManager->GetPipeline(pipelineLayout_, key, layout, vs, fs, hardwareTransform, renderPass_);
    if (!pipeline || !pipeline->pipeline) {
        vulkanStats.noPipeline++;
        return false;
    }
    vkCmdBindPipeline(commandBuffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    // This comes before the descriptor set is looked up, because it fills in the buffer handles
    // that are part of the set's key.
    if (!PushUniformBuffers(frame)) {
        ReportPushFailure();
        return false;
    }
    // A draw without texturing names the null texture: a texture it last used may be gone.
    const bool texturing = !(geRegisters.cmd[0xD3] & 1) && (geRegisters.cmd[0x1E] & 1);
    const VkDescriptorSet set = GetDescriptorSet(texturing ? imageView : NullImageView(),
                                                 texturing ? sampler : nullSampler_, baseBuffer, lightBuffer,
                                                 boneBuffer);
    if (!set)
        return false;
    // Vulkan takes dynamic offsets in the order of the binding numbers, here 2, 3, 4. Swapping two
    // of them would make the shaders read the wrong block.
    const uint32_t offsets[3] = {baseOffset, lightOffset, boneOffset};
    vkCmdBindDescriptorSets(commandBuffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &set, 3, offsets);
    return true;
}

// Draws the queued batch and empties the queue. Once something is queued, each way out passes
// through EndFlush, so a batch that cannot be drawn is lost and not retried.
void DrawEngineVulkan::Flush() {
    if (QueuedCount() == 0)
        return;
    stats.flushes++;
    // An engine that never became valid drops its batches silently; the report is for a valid one
    // used at the wrong time or without its managers.
    auto drop = [&] {
        if (valid_)
            ReportOnce(kKeyNoFrame, "Draw engine: flush outside a frame or without its managers; nothing drawn");
        EndFlush();
    };
    if (!valid_ || !frameBegun_ || !decoder_ || !shaderManager || !pipelineManager)
        return drop();
    VulkanFrameResources &frame = CurrentFrame();

    // The change is handled only for a draw that uses texturing outside clear mode. Otherwise
    // textureChanged stays set, and the next textured draw does the lookup.
    if (geDerived.textureChanged && !(geRegisters.cmd[0xD3] & 1) && (geRegisters.cmd[0x1E] & 1)) {
        if (textureCacheVulkan) {
            textureCacheVulkan->SelectTexture(frame.pushUniform.get());
            // Marked here so that the bit is in place before BindDrawState calls UpdateUniforms
            // for this same draw.
            if (geDerived.textureKeyFlags[1])
                shaderManager->pendingDirty |= DirtyTexClamp;
            textureCacheVulkan->BindSelectedTexture(&imageView, &sampler);
        } else {
            imageView = VK_NULL_HANDLE;
            sampler = VK_NULL_HANDLE;
        }
        geDerived.textureChanged = 0;
        // The view and the sampler fall back separately, so a descriptor set is never asked for
        // with a null one after this step.
        if (!imageView)
            imageView = NullImageView();
        if (!sampler)
            sampler = nullSampler_;
    }
    // Read on every flush and after the texture step, so a change of command buffer or pass made
    // by then is picked up. Without this manager the values already held stay in use.
    if (framebufferManagerVulkan) {
        commandBuffer_ = framebufferManagerVulkan->CurrentCommandBuffer();
        renderPass_ = framebufferManagerVulkan->CurrentRenderPass();
        clearState_ = framebufferManagerVulkan->OutputClearState();
    }
    if (!commandBuffer_)
        return drop();

    if (HardwareTransformAllowed(prevPrim_))
        DrawHardwareTransformed(frame);
    else
        DrawSoftwareTransformed(frame);
    EndFlush();
}

// Decodes straight into push-buffer memory, leaving the transform to the vertex shader. The space
// must therefore be reserved before the vertices are decoded.
void DrawEngineVulkan::DrawHardwareTransformed(VulkanFrameResources &frame) {
    const size_t stride = decoder_->GetLayout().stride;
    // The reservation uses the planned count, as the decoder writes without a further size check
    // here. For 100 vertices with a stride of 24 it is 2400 bytes.
    lastReservedVertices = PlannedDecodedVertices();
    VkBuffer vertexBuffer;
    uint8_t *target;
    const size_t vertexOffset = frame.pushVertex->Allocate(stride * size_t(lastReservedVertices), 4, &vertexBuffer, &target);
    if (!target) {
        ReportPushFailure();
        return;
    }
    DecodeVerts(target);
    stats.uncachedVertsDrawn += uint32_t(indexBuilder_.indexCount);
    const BatchDraw draw = DecodedBatch();
    // Placed between decoding and BindDrawState in both paths, so that its result is settled
    // before render state and shaders are chosen.
    NarrowAllAlphaOpaque();
    if (!BindDrawState(frame, draw.prim, true, -1))
        return;

    const VkDeviceSize offset = vertexOffset;
    if (draw.indexed) {
        VkBuffer indexBuffer;
        // Indices are 16 bits wide: 36 of them take 72 bytes.
        const size_t indexOffset = frame.pushIndex->PushData(decodedIndices_.data(), 2 * size_t(draw.count), &indexBuffer);
        if (indexOffset == VulkanStreamBuffer::kPushFailed) {
            ReportPushFailure();
            return;
        }
        // The batch's place in the push buffer is given as the binding offset, so indices count
        // from 0 and the draw needs no vertex offset.
        vkCmdBindVertexBuffers(commandBuffer_, 0, 1, &vertexBuffer, &offset);
        vkCmdBindIndexBuffer(commandBuffer_, indexBuffer, indexOffset, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(commandBuffer_, uint32_t(draw.count), 1, 0, 0, 0);
    } else {
        vkCmdBindVertexBuffers(commandBuffer_, 0, 1, &vertexBuffer, &offset);
        vkCmdDraw(commandBuffer_, uint32_t(draw.count), 1, 0, 0);
    }
}

// Clears the rendered area of the current target from its origin. Needs commandBuffer_ to be
// recording inside that target's render pass. Colour and alpha go together, since a clear
// attachment cannot select channels, and the top byte of rgba becomes the stencil value.
void DrawEngineVulkan::ClearRenderTarget(bool color, bool alpha, bool depth, uint32_t rgba, float depthValue) {
    EmulatedFramebuffer *target = framebufferManager ? framebufferManager->currentRenderTarget : nullptr;
    if (!target)
        return;
    VkClearAttachment attachments[2]{};
    uint32_t count = 0;
    if (color || alpha) {
        VkClearAttachment &a = attachments[count++];
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        for (int i = 0; i < 4; i++)
            a.clearValue.color.float32[i] = float((rgba >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
    }
    const VulkanTargetImages *images = FramebufferManagerVulkan::TargetImagesOf(target);
    if (depth) {
        VkClearAttachment &a = attachments[count++];
        a.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        a.clearValue.depthStencil.depth = depthValue;
        a.clearValue.depthStencil.stencil = rgba >> 24;
    }
    uint32_t width = target->renderWidth, height = target->renderHeight;
    // The rectangle must lie inside the pass, which covers the target's images.
    if (images) {
        width = std::min(width, images->width);
        height = std::min(height, images->height);
    }
    // Returns before the target is marked, so a clear that touched nothing does not count as a
    // write.
    if (count == 0 || width == 0 || height == 0)
        return;
    const VkClearRect rect{{{0, 0}, {width, height}}, 0, 1};
    vkCmdClearAttachments(commandBuffer_, count, attachments, 1, &rect);
    if (color || alpha)
        FramebufferCommon::MarkColorUpdated(target, geDerived.skipDrawReason);
    if (depth)
        target->depthWritten = 1;
}

// Transforms the batch on the CPU. TransformOnCpu answers either with vertices to draw or with
// SW_CLEAR, meaning that the batch amounts to a plain clear, which then needs no pipeline,
// uniforms or vertex data.
void DrawEngineVulkan::DrawSoftwareTransformed(VulkanFrameResources &frame) {
    DecodeVerts();
    NarrowAllAlphaOpaque();
    stats.uncachedVertsDrawn += uint32_t(indexBuilder_.indexCount);
    const SoftwareBatch batch = TransformOnCpu(false);
    const SoftwareTransformResult &result = batch.result;

    if (result.action == SW_CLEAR) {
        // Bits 8, 9 and 10 select colour, alpha and depth: a word of 0xD3000401 clears depth only,
        // with the stencil that goes with it.
        const uint32_t clearMode = geRegisters.cmd[0xD3];
        const bool color = (clearMode & 0x100) != 0, alpha = (clearMode & 0x200) != 0,
                   depth = (clearMode & 0x400) != 0;
        VulkanOutputClearState state = clearState_;
        // The copy takes the command buffer this flush is using, so the clear keeps its place in
        // order among the draws.
        state.commandBuffer = commandBuffer_;
        if (state.useBufferedRendering)
            ClearRenderTarget(color, alpha, depth, result.color, result.depth);
        else
            ClearOutputArea(state, color, alpha, depth, result.color, result.depth, geDerived.skipDrawReason);
        return;
    }

    if (batch.count <= 0 || !batch.vertices)
        return;
    // Binding comes before the pushes, so a batch without a pipeline takes no vertex space.
    if (!BindDrawState(frame, batch.prim, false, result.setStencil ? int(result.stencilValue) : -1))
        return;
    constexpr size_t kStride = sizeof(TransformedVertex);
    VkBuffer vertexBuffer;
    // An indexed batch stores its distinct vertices, and count is then the number of indices. A
    // quad of 4 vertices and 6 indices pushes 4 vertices and 12 index bytes; unindexed, count is
    // the vertex count itself.
    const size_t vertexBytes = kStride * size_t(batch.indexed ? batch.vertexCount : batch.count);
    const size_t vertexOffset = frame.pushVertex->Push(batch.vertices, vertexBytes, 4, &vertexBuffer);
    if (vertexOffset == VulkanStreamBuffer::kPushFailed) {
        ReportPushFailure();
        return;
    }
    const VkDeviceSize offset = vertexOffset;
    if (batch.indexed) {
        VkBuffer indexBuffer;
        const size_t indexOffset = frame.pushIndex->PushData(batch.indices, 2 * size_t(batch.count), &indexBuffer);
        // No draw has been recorded yet, so giving up here leaves only unused vertex bytes in the
        // push buffer.
        if (indexOffset == VulkanStreamBuffer::kPushFailed) {
            ReportPushFailure();
            return;
        }
        vkCmdBindVertexBuffers(commandBuffer_, 0, 1, &vertexBuffer, &offset);
        vkCmdBindIndexBuffer(commandBuffer_, indexBuffer, indexOffset, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(commandBuffer_, uint32_t(batch.count), 1, 0, 0, 0);
    } else {
        vkCmdBindVertexBuffers(commandBuffer_, 0, 1, &vertexBuffer, &offset);
        vkCmdDraw(commandBuffer_, uint32_t(batch.count), 1, 0, 0);
    }
}
