#include "GPU/Directx9/Dx9Backend.h"

#include "GPU/GPUState.h"

Dx9Backend::Dx9Backend()
    : shaders_(std::make_unique<ShaderManagerDX9>()),
      depal_(std::make_unique<DepalettizeShaderDX9>()),
      textures_(std::make_unique<TextureCacheDX9>()),
      framebuffers_(std::make_unique<FramebufferManagerDX9>()),
      engine_(std::make_unique<DrawEngineDX9>()),
      gpu_(std::make_unique<GPU_DX9>()) {
    if (d3dDevice) {
        D3DCAPS9 caps;
        d3dDevice->GetDeviceCaps(&caps);
        geDerived.featureFlags = Dx9FeatureFlags(caps);
    }
    Link();
}

Dx9Backend::~Dx9Backend() {
    // Users go before what they use, all while the device still exists.
    gpu_.reset();
    engine_.reset();
    framebuffers_.reset();
    textures_.reset();
    depal_.reset();
    shaders_.reset();
}

void Dx9Backend::Link() {
    textures_->SetShaderManager(shaders_.get());
    textures_->SetDepalettizeShaders(depal_.get());
    textures_->SetFramebufferManager(framebuffers_.get());
    framebuffers_->SetTextureCache(textures_.get());

    engine_->shaderManager = shaders_.get();
    engine_->textureCache = textures_.get();
    engine_->framebufferManager = framebuffers_.get();
    engine_->stateMapping.textureCache = textures_.get();
    engine_->stateMapping.framebufferManager = framebuffers_.get();
    engine_->stateMapping.dirtyUniforms = &shaders_->pendingDirty;

    gpu_->drawEngine = engine_.get();
    gpu_->framebufferManager = framebuffers_.get();
    gpu_->textureCache = textures_.get();
    gpu_->depalettizeShaders = depal_.get();
    gpu_->AttachShaderManager(shaders_.get());
}

void Dx9Backend::ClearCaches() {
    // Queued draws would use what is about to go.
    gpu_->FlushDrawEngine();
    // The texture cache has no clear of its own: a new one starts empty, knowing the render
    // targets the old one knew and with the configured scaling.
    auto fresh = std::make_unique<TextureCacheDX9>();
    fresh->renderTargets = textures_->renderTargets;
    textures_ = std::move(fresh);
    Link();
    gpu_->ApplySettings();
    depal_->Clear();
    shaders_->ClearCaches();
}
