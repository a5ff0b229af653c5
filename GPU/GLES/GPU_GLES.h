#pragma once

// The OpenGL backend's GPU object: its GE command table and the command handlers it names.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/GeHandlerLists.h"
#include "platform/gpu/GeEngineStandIn.h"

class DepalettizeShader;
class DrawEngineGLES;
class ShaderManager;
class TextureCacheBase;

class GPU_GLES : public GeEngineStandIn {
public:
    // Sends the GL state cache to the context when one is current.
    GPU_GLES();

    // Not owned; null until a draw engine is attached.
    DrawEngineGLES *drawEngine = nullptr;
    // Not owned; null until attached. Handlers that need a missing one skip that step.
    FramebufferCommon *framebufferManager = nullptr;
    TextureCacheBase *textureCache = nullptr;
    ShaderManager *shaderManager = nullptr;
    DepalettizeShader *depalettizeShaders = nullptr;
    // Palette textures of the depalettize cache unused for more flips than this go at frame start.
    static constexpr uint32_t kPaletteTextureMaxAge = 120;

    static constexpr const char *kSourceFile = "GPU_GLES";
    static constexpr UniformDirtyBits kDepthRangeBit = DirtyTexClamp;
    static constexpr bool kCpuSkinning = true;
    // The uniform groups of the command's table entry.
    static UniformDirtyBits EntryBits(uint32_t op);

    GE_BACKEND_HANDLERS(GE_DECLARE_HANDLER)
    GE_BACKEND_LIGHT_HANDLERS(GE_DECLARE_HANDLER)
    GE_GL_VK_HANDLERS(GE_DECLARE_HANDLER)

    int32_t EstimatePerVertexCost();

    // The texture cache's trim and new scaling budget, then the ageing of temporary targets,
    // palette textures, lookup textures and the draw engine's frame buffers and vertex cache;
    // missing parts are skipped.
    void BeginFrame() override;
    // The texture cache's upscaling factor.
    void ApplySettings() override;
    // The texture cache learns of the range (see InvalidateTextures).
    void ForgetCachedRange(uint32_t address, uint32_t size, int kind) override;
    // The context was lost and made again: the GL state cache is sent to it.
    void DeviceRestore();

    // The draw engine draws what it has queued.
    void FlushDrawEngine() override;
    // ORs into the shader manager's pending set; bits marked before it is attached are handed
    // over with the first bits after.
    void DirtyUniforms(UniformDirtyBits bits) override;

    // The copy of the transfer-start command, under the current skip-draw reasons.
    void BlockTransfer(uint32_t skipDrawReasons) {
        PerformBlockTransfer(geRegisters, transferFramebuffers, transferTextures, cyclesExecuted, skipDrawReasons);
    }
    // What transfers work with; null until the frame-buffer manager and texture cache are attached.
    FramebufferCommon *transferFramebuffers = nullptr;
    TransferTextureCache *transferTextures = nullptr;

protected:
    void InterpretWord(uint32_t op) override;

private:
    // Until the shader manager is attached, the bits collect here.
    UniformDirtyBits pendingDirty_ = 0;
};

// The feature bits (GpuFeature) of the context that DetectGpuFeatures has described.
uint32_t GlesFeatureFlags();

using GLESCommandEntry = GeCommandEntry<GPU_GLES, uint32_t>;

// Every command byte once; not in numeric order. Index by command through GLESCommandFor.
extern const GLESCommandEntry glesCommandTable[256];
const GLESCommandEntry &GLESCommandFor(uint8_t cmd);
