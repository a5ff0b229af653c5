#pragma once

// The Direct3D 9 backend assembled: shader manager, depalettize cache, texture cache,
// framebuffer manager, draw engine (with its state mapping) and the GPU object, each linked to
// the parts it uses. Built on the platform layer's device, which must outlive it.

#include <memory>

#include "GPU/Directx9/DepalettizeShaderDX9.h"
#include "GPU/Directx9/DrawEngineDX9.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/GPU_DX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"

class Dx9Backend {
public:
    // With a device, the feature bits are set from its capabilities.
    Dx9Backend();
    // Destroys the parts, users before what they use.
    ~Dx9Backend();
    Dx9Backend(const Dx9Backend &) = delete;
    Dx9Backend &operator=(const Dx9Backend &) = delete;

    // Releases every cached shader, texture and CLUT texture; the next draws make them again.
    void ClearCaches();

    ShaderManagerDX9 &shaders() { return *shaders_; }
    DepalettizeShaderDX9 &depalettizeShaders() { return *depal_; }
    TextureCacheDX9 &textures() { return *textures_; }
    FramebufferManagerDX9 &framebuffers() { return *framebuffers_; }
    DrawEngineDX9 &drawEngine() { return *engine_; }
    GPU_DX9 &gpu() { return *gpu_; }

private:
    void Link();

    // Declared in the order they are made; each is destroyed before the ones above it.
    std::unique_ptr<ShaderManagerDX9> shaders_;
    std::unique_ptr<DepalettizeShaderDX9> depal_;
    std::unique_ptr<TextureCacheDX9> textures_;
    std::unique_ptr<FramebufferManagerDX9> framebuffers_;
    std::unique_ptr<DrawEngineDX9> engine_;
    std::unique_ptr<GPU_DX9> gpu_;
};
