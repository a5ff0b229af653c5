#pragma once

// The Direct3D 9 backend's GPU object: its GE command table and the command handlers it names.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/GeHandlerLists.h"
#include "platform/gpu/GeEngineStandIn.h"

class DepalettizeShaderDX9;
class DrawEngineDX9;
class FramebufferCommon;
class ShaderManagerDX9;
class TextureCacheBase;

class GPU_DX9 : public GeEngineStandIn {
public:
    // Sends the render-state cache to the device when there is one.
    GPU_DX9();

    DrawEngineDX9 *drawEngine = nullptr;
    // Not owned; null until attached. Handlers that need a missing one skip that step.
    FramebufferCommon *framebufferManager = nullptr;
    TextureCacheBase *textureCache = nullptr;
    // Not owned; its CLUT textures age at frame start. May be null.
    DepalettizeShaderDX9 *depalettizeShaders = nullptr;
    // CLUT textures unused for more flips than this are released at frame start.
    static constexpr uint32_t kClutTextureMaxAge = 120;

    static constexpr const char *kSourceFile = "GPU_DX9";
    static constexpr UniformDirtyBits kDepthRangeBit = DirtyDepthRange;
    static constexpr bool kCpuSkinning = true;
    // The table has no masks: the groups the other backends' masks give, with this
    // backend's depth bit.
    static UniformDirtyBits EntryBits(uint32_t op);

    GE_BACKEND_HANDLERS(GE_DECLARE_HANDLER)
    GE_BACKEND_LIGHT_HANDLERS(GE_DECLARE_HANDLER)
    void CmdViewport(uint32_t op, uint32_t diff);
    int32_t EstimatePerVertexCost();

    // The table names no handler for primitives (0x04) and the transfer start (0xea): they
    // are drawn and copied here, as the other backends' handlers do; the rest as the stand-in.
    void GeneralCommand(uint32_t op, uint32_t diff) override;

    // The texture cache's trim and new scaling budget, then the ageing of temporary targets
    // and CLUT textures; missing parts are skipped.
    void BeginFrame() override;
    // The texture cache's upscaling factor.
    void ApplySettings() override;
    // The texture cache learns of the range (see InvalidateTextures).
    void ForgetCachedRange(uint32_t address, uint32_t size, int kind) override;
    // The device was reset: the render-state cache is sent to it.
    void DeviceRestore();

    // The draw engine draws what it has queued.
    void FlushDrawEngine() override;
    // ORs into the shader manager's pending set.
    void DirtyUniforms(UniformDirtyBits bits) override;
    // Not owned; hands over the bits collected so far. Null detaches.
    void AttachShaderManager(ShaderManagerDX9 *manager);

protected:
    void InterpretWord(uint32_t op) override;

private:
    // What a transfer tells the texture cache of the memory it wrote.
    class TransferTextures : public TransferTextureCache {
    public:
        explicit TransferTextures(GPU_DX9 &gpu) : gpu_(gpu) {}
        void InvalidateRange(uint32_t address, uint32_t size, int type) override;

    private:
        GPU_DX9 &gpu_;
    };
    TransferTextures transferTextures_{*this};

    // Until the shader manager is attached, the bits collect here.
    UniformDirtyBits pendingDirty_ = 0;
    ShaderManagerDX9 *shaderManager_ = nullptr;
};

struct D3DCAPS9;
// The feature bits (GpuFeature) of a device with these capabilities.
uint32_t Dx9FeatureFlags(const D3DCAPS9 &caps);

using DX9CommandEntry = GeCommandEntry<GPU_DX9, NoDirtyMask>;

// Every command byte once; not in numeric order. Index by command through DX9CommandFor.
extern const DX9CommandEntry dx9CommandTable[256];
const DX9CommandEntry &DX9CommandFor(uint8_t cmd);
