#pragma once

// The Vulkan backend's GPU object: its GE command table and the command handlers it names.

#include <cstdint>

#include "GPU/Common/BlockTransfer.h"
#include "GPU/Common/GeCommandTable.h"
#include "platform/gpu/GeEngineStandIn.h"

class GPU_Vulkan : public GeEngineStandIn {
public:
    GPU_Vulkan();

    void CmdVertexAddress(uint32_t op, uint32_t diff);
    void CmdIndexAddress(uint32_t op, uint32_t diff);
    void CmdPrim(uint32_t op, uint32_t diff);
    void CmdBezier(uint32_t op, uint32_t diff);
    void CmdSpline(uint32_t op, uint32_t diff);
    void CmdBoundingBox(uint32_t op, uint32_t diff);
    void CmdVertexType(uint32_t op, uint32_t diff);
    void CmdFramebufferState(uint32_t op, uint32_t diff);
    void CmdViewportZ(uint32_t op, uint32_t diff);

    void CmdBoneMatrixNumber(uint32_t op, uint32_t diff);
    void CmdBoneMatrixData(uint32_t op, uint32_t diff);
    void CmdWorldMatrixNumber(uint32_t op, uint32_t diff);
    void CmdWorldMatrixData(uint32_t op, uint32_t diff);
    void CmdViewMatrixNumber(uint32_t op, uint32_t diff);
    void CmdViewMatrixData(uint32_t op, uint32_t diff);
    void CmdProjMatrixNumber(uint32_t op, uint32_t diff);
    void CmdProjMatrixData(uint32_t op, uint32_t diff);
    void CmdTexGenMatrixNumber(uint32_t op, uint32_t diff);
    void CmdTexGenMatrixData(uint32_t op, uint32_t diff);

    void CmdTexScaleU(uint32_t op, uint32_t diff);
    void CmdTexScaleV(uint32_t op, uint32_t diff);
    void CmdTexOffsetU(uint32_t op, uint32_t diff);
    void CmdTexOffsetV(uint32_t op, uint32_t diff);
    void CmdTexMapMode(uint32_t op, uint32_t diff);
    void CmdTexAddr0(uint32_t op, uint32_t diff);
    void CmdTexSize0(uint32_t op, uint32_t diff);
    void CmdTexFormatChanged(uint32_t op, uint32_t diff);
    void CmdTexParamsChanged(uint32_t op, uint32_t diff);
    void CmdLoadClut(uint32_t op, uint32_t diff);
    void CmdTransferStart(uint32_t op, uint32_t diff);

    void CmdMaterialEmissive(uint32_t op, uint32_t diff);
    void CmdMaterialAmbient(uint32_t op, uint32_t diff);
    void CmdMaterialDiffuse(uint32_t op, uint32_t diff);
    void CmdMaterialSpecular(uint32_t op, uint32_t diff);
    void CmdAmbient(uint32_t op, uint32_t diff);
    void CmdLight0(uint32_t op, uint32_t diff);
    void CmdLight1(uint32_t op, uint32_t diff);
    void CmdLight2(uint32_t op, uint32_t diff);
    void CmdLight3(uint32_t op, uint32_t diff);
    void CmdTexEnvColor(uint32_t op, uint32_t diff);
    void CmdFogCoefficient(uint32_t op, uint32_t diff);
    void CmdFogColor(uint32_t op, uint32_t diff);
    void CmdColorRef(uint32_t op, uint32_t diff);
    void CmdColorTestMask(uint32_t op, uint32_t diff);
    void CmdAlphaTest(uint32_t op, uint32_t diff);
    void CmdStencilTest(uint32_t op, uint32_t diff);

    int32_t EstimatePerVertexCost();

    // The draw engine draws what it has queued.
    void FlushDrawEngine() override;
    // ORs into the shader manager's pending set.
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

using VulkanCommandEntry = GeCommandEntry<GPU_Vulkan, uint64_t>;

// Every command byte once; not in numeric order. Index by command through VulkanCommandFor.
extern const VulkanCommandEntry vulkanCommandTable[256];
const VulkanCommandEntry &VulkanCommandFor(uint8_t cmd);
