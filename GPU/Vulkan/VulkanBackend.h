#pragma once

// The Vulkan backend as one object: it makes the GPU object and the parts it draws with on a
// device context, links each part to the ones it uses, runs the frame (the draw engine's frame
// resources, the framebuffer manager's render pass, the context's submission) and takes the
// parts down in an order where none outlives what it points at. The context must outlive it.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/Vulkan/DrawEngineVulkan.h"
#include "GPU/Vulkan/FramebufferManagerVulkan.h"
#include "GPU/Vulkan/GPU_Vulkan.h"
#include "GPU/Vulkan/PipelineManagerVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"
#include "GPU/Vulkan/TextureCacheVulkan.h"
#include "GPU/Vulkan/VulkanMemory.h"

// Block transfers tell the Vulkan texture cache which memory they wrote.
class TransferToTextureCacheVulkan : public TransferTextureCache {
public:
    explicit TransferToTextureCacheVulkan(TextureCacheVulkan *textures) : textures_(textures) {}
    void InvalidateRange(uint32_t address, uint32_t size, int type) override {
        textures_->InvalidateRange(address, size, TextureInvalidation(type));
    }

private:
    TextureCacheVulkan *textures_;
};

class VulkanBackend {
public:
    static constexpr size_t kTextureSlabSize = 16 * 1024 * 1024;
    static constexpr size_t kTextureSlabMaxSize = 128 * 1024 * 1024;

    // The feature bits are set from the context's device and the first frame is begun. Valid()
    // tells whether the device objects could all be made.
    explicit VulkanBackend(VulkanDeviceContext *context);
    // Waits for the GPU, then destroys the parts, users before what they use.
    ~VulkanBackend();
    VulkanBackend(const VulkanBackend &) = delete;
    VulkanBackend &operator=(const VulkanBackend &) = delete;

    bool Valid() const { return framebuffers.Valid() && drawEngine.Valid(); }

    // Draws what is queued, ends the render pass and the draw engine's frame and submits the
    // frame; then begins the next one (its first pass on the current target, contents kept).
    // False when the submission failed.
    bool EndFrame();

    // Destroys the cached shaders and pipelines, after the GPU has finished with them.
    void ClearCaches();

    // Declared in the order they are made; destroyed in reverse.
    VulkanDeviceContext *context;
    // glslang set up for as long as the shader manager compiles.
    struct GlslangUse {
        GlslangUse();
        ~GlslangUse();
    } glslang;
    VulkanSlabAllocator allocator;
    ShaderManagerVulkan shaders;
    PipelineManagerVulkan pipelines;
    TextureCacheVulkan textures;
    TransferToTextureCacheVulkan transferTextures{&textures};
    FramebufferManagerVulkan framebuffers;
    DrawEngineVulkan drawEngine;
    GPU_Vulkan gpu;

private:
    void BeginFrame();
};
