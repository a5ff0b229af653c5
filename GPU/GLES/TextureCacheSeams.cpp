#include "GPU/GLES/TextureCacheSeams.h"

#include "GPU/GLES/FramebufferManagerGL.h"

DepalettizeShaderGL *DepalettizeShaderCacheGL::FindOrBuildShader(uint32_t) {
    return nullptr;
}

GLuint DepalettizeShaderCacheGL::FindOrBuildClutTexture(uint32_t, uint32_t, const void *) {
    return 0;
}

void DownloadFramebufferForClut(FramebufferManagerGL *framebufferManager, uint32_t address, uint32_t bytes) {
    if (framebufferManager != nullptr)
        framebufferManager->DownloadFramebufferForClut(address, bytes);
}
