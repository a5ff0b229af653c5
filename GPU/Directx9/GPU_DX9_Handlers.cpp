// The Direct3D 9 GPU object's command handlers: the shared family without primitives,
// transfers or material uniforms, and one viewport handler; primitives and transfers are run
// by the general routine. Until the shader manager is attached, its dirty bits collect in the
// object.

#include "GPU/Directx9/GPU_DX9.h"

#include "GPU/Common/GeHandlersCommon.h"
#include "GPU/Common/TextureCachePolicy.h"
#include "GPU/Directx9/DrawEngineDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"

UniformDirtyBits GPU_DX9::EntryBits(uint32_t op) {
    switch (op >> 24) {
    case 0x42: case 0x43: return DirtyProjMatrix;  // the signs of the scales flip the projection
    case 0x44: case 0x47: return DirtyProjMatrix | DirtyDepthRange;
    case 0x48: case 0x49: case 0x4a: case 0x4b: case 0xc0: return DirtyUvScaleOffset;
    case 0xca: return DirtyTexEnv;
    case 0xd9: return DirtyAlphaColorRef;
    case 0xda: return DirtyAlphaColorMask;
    case 0xdb: return DirtyAlphaColorRef | DirtyAlphaColorMask;
    case 0xdc: return DirtyStencilReplaceValue;
    default: break;
    }
    return 0;
}

GE_SHARED_HANDLER_BODIES(GPU_DX9)

void GPU_DX9::CmdViewport(uint32_t op, uint32_t diff) {
    CmdFramebufferState(op, diff);
}

int32_t GPU_DX9::EstimatePerVertexCost() {
    return ge_handlers::EstimatePerVertexCost(*this);
}

void GPU_DX9::GeneralCommand(uint32_t op, uint32_t diff) {
    switch (op >> 24) {
    case 0x04:
        ge_handlers::Prim(*this, op);
        break;
    case 0xea:
        PerformBlockTransfer(geRegisters, framebufferManager, &transferTextures_, cyclesExecuted,
                             geDerived.skipDrawReason);
        geDerived.textureChanged = GeTextureChange::Updated;
        break;
    default:
        GeEngineStandIn::GeneralCommand(op, diff);
        break;
    }
}

void GPU_DX9::TransferTextures::InvalidateRange(uint32_t address, uint32_t size, int type) {
    if (auto *policy = dynamic_cast<TextureCachePolicy *>(gpu_.textureCache))
        policy->InvalidateRange(address, size, TextureInvalidation(type));
}

void GPU_DX9::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_DX9::DirtyUniforms(UniformDirtyBits bits) {
    if (shaderManager_)
        shaderManager_->DirtyUniform(bits);
    else
        pendingDirty_ |= bits;
}

void GPU_DX9::AttachShaderManager(ShaderManagerDX9 *manager) {
    shaderManager_ = manager;
    if (manager) {
        manager->DirtyUniform(pendingDirty_);
        pendingDirty_ = 0;
    }
}
