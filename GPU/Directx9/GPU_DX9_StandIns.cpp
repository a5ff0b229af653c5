// Stand-ins for the Direct3D 9 handlers and the draw-engine and shader-manager seams, until the
// handlers, the draw engine and the shader manager are attached. Each handler only marks the
// uniform groups of its command (a light's handler, its light's group), as the real one also does.

#include "GPU/Directx9/GPU_DX9.h"

namespace {
// The table carries no masks, so the handlers mark what the other backends' masks give for
// their commands, with this backend's depth-range bit.
UniformDirtyBits EntryBits(uint32_t op) {
    switch (op >> 24) {
    case 0x44: case 0x47: return DirtyProjMatrix | DirtyDepthRange;
    case 0x48: case 0x49: case 0x4a: case 0x4b: case 0xc0: return DirtyUvScaleOffset;
    case 0xca: return DirtyTexEnv;
    case 0xda: return DirtyAlphaColorMask;
    case 0xdb: return DirtyAlphaColorRef | DirtyAlphaColorMask;
    case 0xdc: return DirtyStencilReplaceValue;
    default: break;
    }
    return 0;
}
}  // namespace

#define STAND_IN(name) void GPU_DX9::name(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
GE_BACKEND_HANDLERS(STAND_IN)
STAND_IN(CmdViewport)
#undef STAND_IN

void GPU_DX9::CmdLight0(uint32_t, uint32_t) { DirtyUniforms(DirtyLight0); }
void GPU_DX9::CmdLight1(uint32_t, uint32_t) { DirtyUniforms(DirtyLight1); }
void GPU_DX9::CmdLight2(uint32_t, uint32_t) { DirtyUniforms(DirtyLight2); }
void GPU_DX9::CmdLight3(uint32_t, uint32_t) { DirtyUniforms(DirtyLight3); }

void GPU_DX9::FlushDrawEngine() {}

void GPU_DX9::DirtyUniforms(UniformDirtyBits bits) { pendingDirty_ |= bits; }
