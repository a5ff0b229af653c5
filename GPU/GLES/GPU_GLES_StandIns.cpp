// Stand-ins for the OpenGL handlers and the draw-engine and shader-manager seams, until the
// handlers, the draw engine and the shader manager are attached. Each handler only marks the
// uniform groups of its command's table entry, as the real one also does.

#include "GPU/GLES/GPU_GLES.h"

#include "GPU/GLES/DrawEngineGLES.h"

namespace {
UniformDirtyBits EntryBits(uint32_t op) {
    return DirtyMaskBits(GLESCommandFor(static_cast<uint8_t>(op >> 24)).dirty);
}
}  // namespace

void GPU_GLES::CmdVertexAddress(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdIndexAddress(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdPrim(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdBezier(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdSpline(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdBoundingBox(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdVertexType(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdFramebufferState(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdViewportZ(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdBoneMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdBoneMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdWorldMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdWorldMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdViewMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdViewMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdProjMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdProjMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexGenMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexGenMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexScaleU(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexScaleV(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexOffsetU(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexOffsetV(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexMapMode(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexAddr0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexSize0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexFormatChanged(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexParamsChanged(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdLoadClut(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTransferStart(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdMaterialEmissive(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdMaterialAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdMaterialDiffuse(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdMaterialSpecular(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdLight0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdLight1(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdLight2(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdLight3(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdTexEnvColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdFogCoefficient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdFogColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdColorRef(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdColorTestMask(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdAlphaTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_GLES::CmdStencilTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }

// The cost of a vertex with nothing switched on.
int32_t GPU_GLES::EstimatePerVertexCost() { return 20; }

void GPU_GLES::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_GLES::DirtyUniforms(UniformDirtyBits bits) { pendingDirty_ |= bits; }
