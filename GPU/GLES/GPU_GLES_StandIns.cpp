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

#define STAND_IN(name) void GPU_GLES::name(uint32_t op, uint32_t) { DirtyUniforms(EntryBits(op)); }
GE_BACKEND_HANDLERS(STAND_IN)
GE_BACKEND_LIGHT_HANDLERS(STAND_IN)
GE_GL_VK_HANDLERS(STAND_IN)
#undef STAND_IN

// The cost of a vertex with nothing switched on.
int32_t GPU_GLES::EstimatePerVertexCost() { return 20; }

void GPU_GLES::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_GLES::DirtyUniforms(UniformDirtyBits bits) { pendingDirty_ |= bits; }
