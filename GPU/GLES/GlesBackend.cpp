#include "GPU/GLES/GlesBackend.h"

#include "GPU/GPUState.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlLoader.h"

using platform::gl;

namespace {

// Also describes the context first: the parts are made after it.
bool HasGlsl3() {
    DetectGpuFeatures();
    return gpuFeatures.isGLES ? GpuVersionAtLeast(3, 0, 0) : GpuVersionAtLeast(3, 3, 0);
}

}  // namespace

GlesBackend::GlesBackend() : depalettizeShaders(HasGlsl3()) {
    geDerived.featureFlags = GlesFeatureFlags();
    textures.SetShaderManager(&shaders);
    textures.SetDepalettizeShaders(&depalettizeShaders);
    textures.SetFramebufferManager(&framebuffers);
    framebuffers.SetTextureCache(&textures);

    drawEngine.shaderManager = &shaders;
    drawEngine.textureCache = &textures;
    drawEngine.framebufferManager = &framebuffers;
    drawEngine.stateMapping.shaderManager = &shaders;
    drawEngine.stateMapping.textureCache = &textures;
    drawEngine.stateMapping.framebufferManager = &framebuffers;
    drawEngine.stateMapping.fragmentTestCache = &fragmentTests;

    gpu.drawEngine = &drawEngine;
    gpu.shaderManager = &shaders;
    gpu.textureCache = &textures;
    gpu.framebufferManager = &framebuffers;
    gpu.depalettizeShaders = &depalettizeShaders;
    gpu.transferFramebuffers = &framebuffers;
    gpu.transferTextures = &transferTextures;
}

GlesBackend::~GlesBackend() {
    // The GPU object is destroyed first, but a part's destructor must not reach it through
    // another part either.
    gpu.drawEngine = nullptr;
    gpu.shaderManager = nullptr;
    gpu.textureCache = nullptr;
    gpu.framebufferManager = nullptr;
    gpu.depalettizeShaders = nullptr;
    gpu.transferFramebuffers = nullptr;
    gpu.transferTextures = nullptr;
    drawEngine.stateMapping.fragmentTestCache = nullptr;
    ClearCaches();
    // GL keeps a deleted program, and the shaders attached to it, while it is in use.
    gl.UseProgram(0);
}

void GlesBackend::ClearCaches() {
    shaders.ClearCaches();
    depalettizeShaders.Clear();
    fragmentTests.Clear();
}
