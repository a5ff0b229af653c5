// The OpenGL GPU object's command handlers: the shared family, reaching the GL draw engine,
// frame-buffer manager, texture cache and shader manager.

#include "GPU/GLES/GPU_GLES.h"

#include "GPU/Common/GeHandlersCommon.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/ShaderManager.h"

UniformDirtyBits GPU_GLES::EntryBits(uint32_t op) {
    return DirtyMaskBits(GLESCommandFor(static_cast<uint8_t>(op >> 24)).dirty);
}

GE_SHARED_HANDLER_BODIES(GPU_GLES)
GE_GL_VK_HANDLER_BODIES(GPU_GLES)

void GPU_GLES::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_GLES::DirtyUniforms(UniformDirtyBits bits) {
    pendingDirty_ |= bits;
    if (shaderManager) {
        shaderManager->DirtyUniform(pendingDirty_);
        pendingDirty_ = 0;
    }
}
