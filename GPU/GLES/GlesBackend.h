#pragma once

// The OpenGL backend as one object: it makes the GPU object and the parts it draws with, links
// each part to the ones it uses, and takes them down in an order where no part outlives what
// it points at. Made and destroyed with the GL context current, on the context's thread.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/TextureCache.h"

// Block transfers tell the GL texture cache which memory they wrote.
class TransferToTextureCache : public TransferTextureCache {
public:
    explicit TransferToTextureCache(TextureCache *textures) : textures_(textures) {}
    void InvalidateRange(uint32_t address, uint32_t size, int type) override {
        textures_->InvalidateRange(address, size, TextureInvalidation(type));
    }

private:
    TextureCache *textures_;
};

class GlesBackend {
public:
    // Describes the context (DetectGpuFeatures) and sets the feature bits from it. The
    // depalettize programs are GLSL 3 where the context has it.
    GlesBackend();
    // Unlinks the parts, then destroys them with every GL object they made.
    ~GlesBackend();
    GlesBackend(const GlesBackend &) = delete;
    GlesBackend &operator=(const GlesBackend &) = delete;

    // Deletes the programs, depalettize shaders, palette textures and lookup textures; they are
    // made again when next needed.
    void ClearCaches();

    // Declared in the order they are made; destroyed in reverse: the GPU object and the draw
    // engine first, the framebuffer manager while the texture cache it tells of its targets
    // still exists.
    ShaderManager shaders;
    DepalettizeShader depalettizeShaders;
    TextureCache textures;
    TransferToTextureCache transferTextures{&textures};
    FragmentTestTextureCache fragmentTests{&textures};
    FramebufferManagerGL framebuffers;
    DrawEngineGLES drawEngine;
    GPU_GLES gpu;
};
