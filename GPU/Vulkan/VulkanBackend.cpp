#include "GPU/Vulkan/VulkanBackend.h"

#include "GPU/GPUState.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"

VulkanBackend::GlslangUse::GlslangUse() { InitGlslang(); }
VulkanBackend::GlslangUse::~GlslangUse() { FinishGlslang(); }

VulkanBackend::VulkanBackend(VulkanDeviceContext *context)
    : context(context),
      allocator(context, kTextureSlabSize, kTextureSlabMaxSize),
      shaders(context, uint32_t(context->deviceProperties.limits.minUniformBufferOffsetAlignment)),
      pipelines(context),
      textures(context, &allocator),
      framebuffers(context),
      drawEngine(context) {
    geDerived.featureFlags = VulkanFeatureFlags(*context);
    textures.SetRenderTargetImages(&framebuffers);
    textures.SetFramebufferManager(&framebuffers);
    framebuffers.SetTextureCache(&textures);
    framebuffers.SetDirtyUniforms(&shaders.pendingDirty);
    // Every block is written from the registers before the first draw.
    shaders.DirtyUniform(~UniformDirtyBits(0));

    drawEngine.shaderManager = &shaders;
    drawEngine.pipelineManager = &pipelines;
    drawEngine.textureCacheVulkan = &textures;
    drawEngine.textureCache = &textures;
    drawEngine.framebufferManager = &framebuffers;
    drawEngine.framebufferManagerVulkan = &framebuffers;

    gpu.drawEngine = &drawEngine;
    gpu.framebufferManager = &framebuffers;
    gpu.textureCache = &textures;
    gpu.transferFramebuffers = &framebuffers;
    gpu.transferTextures = &transferTextures;
    gpu.AttachShaderManager(&shaders);
    BeginFrame();
}

VulkanBackend::~VulkanBackend() {
    // Nothing queued may be drawn into a pass that is about to go.
    gpu.drawEngine = nullptr;
    gpu.framebufferManager = nullptr;
    gpu.textureCache = nullptr;
    gpu.transferFramebuffers = nullptr;
    gpu.transferTextures = nullptr;
    gpu.AttachShaderManager(nullptr);
    drawEngine.framebufferManagerVulkan = nullptr;
    framebuffers.SetDirtyUniforms(nullptr);
    textures.SetRenderTargetImages(nullptr);
    textures.SetFramebufferManager(nullptr);
    framebuffers.EndFrame();
    // Recorded work may name the pipelines, which go at once rather than through the queue.
    context->WaitIdle();
    pipelines.Clear();
}

void VulkanBackend::BeginFrame() {
    drawEngine.BeginFrame();
    gpu.BeginFrame();
    framebuffers.DecimateTempImages();
    framebuffers.RebindRenderTarget();
}

bool VulkanBackend::EndFrame() {
    gpu.FlushDrawEngine();
    drawEngine.EndFrame();
    framebuffers.EndFrame();
    const bool submitted = context->SubmitFrame();
    BeginFrame();
    return submitted;
}

void VulkanBackend::ClearCaches() {
    gpu.FlushDrawEngine();
    // The open frame may name them: it is submitted and waited for first.
    EndFrame();
    context->WaitIdle();
    pipelines.Clear();
    shaders.ClearShaders();
}
