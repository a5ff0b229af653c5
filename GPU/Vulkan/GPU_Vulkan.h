#pragma once

// The Vulkan backend's GPU object: its GE command table and the command handlers it names.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/GeHandlerLists.h"
#include "platform/gpu/GeEngineStandIn.h"

class DrawEngineVulkan;
class ShaderManagerVulkan;
class TextureCacheBase;

class GPU_Vulkan : public GeEngineStandIn {
public:
    GPU_Vulkan();

    DrawEngineVulkan *drawEngine = nullptr;
    // Not owned; null until attached. Handlers that need a missing one skip that step.
    FramebufferCommon *framebufferManager = nullptr;
    TextureCacheBase *textureCache = nullptr;

    static constexpr const char *kSourceFile = "GPU_Vulkan";
    static constexpr UniformDirtyBits kDepthRangeBit = DirtyDepthRange;
    // Bone words always reach the shaders.
    static constexpr bool kCpuSkinning = false;
    static UniformDirtyBits EntryBits(uint32_t op);

    GE_BACKEND_HANDLERS(GE_DECLARE_HANDLER)
    GE_BACKEND_LIGHT_HANDLERS(GE_DECLARE_HANDLER)
    GE_GL_VK_HANDLERS(GE_DECLARE_HANDLER)

    int32_t EstimatePerVertexCost();

    // The texture cache's trim and new scaling budget; skipped without one.
    void BeginFrame() override;
    // The texture cache's upscaling factor.
    void ApplySettings() override;
    // The texture cache learns of the range (see InvalidateTextures).
    void ForgetCachedRange(uint32_t address, uint32_t size, int kind) override;

    // The draw engine draws what it has queued.
    void FlushDrawEngine() override;
    // ORs into the shader manager's pending set.
    void DirtyUniforms(UniformDirtyBits bits) override;
    // Not owned; hands over the bits collected so far. Null detaches.
    void AttachShaderManager(ShaderManagerVulkan *manager);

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
    ShaderManagerVulkan *shaderManager_ = nullptr;
};

class VulkanDeviceContext;
// The feature bits (GpuFeature) of the context's device, from the features it was made with and
// its limits.
uint32_t VulkanFeatureFlags(const VulkanDeviceContext &context);

using VulkanCommandEntry = GeCommandEntry<GPU_Vulkan, uint64_t>;

// Every command byte once; not in numeric order. Index by command through VulkanCommandFor.
extern const VulkanCommandEntry vulkanCommandTable[256];
const VulkanCommandEntry &VulkanCommandFor(uint8_t cmd);
