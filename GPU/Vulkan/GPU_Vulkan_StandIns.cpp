// Stand-ins for the Vulkan handlers and the draw-engine and shader-manager seams, until the
// handlers, the draw engine and the shader manager are attached. Each handler only marks the
// uniform groups of its command's table entry, as the real one also does.

#include "GPU/Vulkan/GPU_Vulkan.h"

namespace {
UniformDirtyBits EntryBits(uint32_t op) {
    // The command is the top byte of the word: for 0x12000001 the shift gives 0x12. The shift is
    // unsigned, so at most eight bits remain and the cast loses nothing. The lookup goes through
    // VulkanCommandFor because the table is not in numeric order, so indexing it directly would
    // pick another command's entry.
    return DirtyMaskBits(VulkanCommandFor(static_cast<uint8_t>(op >> 24)).dirty);
}
}  // namespace

// The second argument has no name because it is not read; the address itself is not kept here. The
// table bits of the command in op go to DirtyUniforms, which collects them.
void GPU_Vulkan::CmdVertexAddress(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdIndexAddress(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
// Nothing is drawn or queued for a primitive, nor for the curved surfaces below: only the command
// byte of op matters, and the rest of the word is ignored.
void GPU_Vulkan::CmdPrim(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdBezier(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdSpline(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdBoundingBox(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdVertexType(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdFramebufferState(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdViewportZ(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
// Matrix numbers and matrix data are handled alike: no position is advanced and no matrix element
// is stored, so only the uniform groups show that a word arrived.
void GPU_Vulkan::CmdBoneMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdBoneMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdWorldMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdWorldMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdViewMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdViewMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdProjMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdProjMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexGenMatrixNumber(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexGenMatrixData(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexScaleU(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexScaleV(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexOffsetU(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexOffsetV(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexMapMode(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
// The texture cache is not told of the new address, so its state does not depend on whether
// textureCache is set.
void GPU_Vulkan::CmdTexAddr0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexSize0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexFormatChanged(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexParamsChanged(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdLoadClut(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
// No copy runs from here; BlockTransfer in the class is a separate call that does the copying.
void GPU_Vulkan::CmdTransferStart(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdMaterialEmissive(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdMaterialAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdMaterialDiffuse(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdMaterialSpecular(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdAmbient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
// The four light handlers share one body, yet may mark different groups, because op carries the
// command and so selects its own table entry.
void GPU_Vulkan::CmdLight0(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdLight1(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdLight2(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdLight3(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdTexEnvColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdFogCoefficient(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdFogColor(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdColorRef(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdColorTestMask(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdAlphaTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
void GPU_Vulkan::CmdStencilTest(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }

// The cost of a vertex with nothing switched on.
int32_t GPU_Vulkan::EstimatePerVertexCost() { return 20; }

// The class declares this override, so it needs a body even with nothing to flush.
// GPU_Vulkan_Handlers.cpp defines this method and DirtyUniforms too, so a program can link only
// one of the two files.
void GPU_Vulkan::FlushDrawEngine() {}

// Bits are only ever added here: 0x1 pending and 0x4 arriving leave 0x5, and marking a group twice
// changes nothing.
void GPU_Vulkan::DirtyUniforms(UniformDirtyBits bits) { pendingDirty_ |= bits; }
