#include "GPU/GLES/TextureCacheSeams.h"

DepalettizeShaderGL *DepalettizeShaderCacheGL::FindOrBuildShader(uint32_t) {
    return nullptr;
}

GLuint DepalettizeShaderCacheGL::FindOrBuildClutTexture(uint32_t, uint32_t, const void *) {
    return 0;
}

void DownloadFramebufferForClut(FramebufferManagerGL *, uint32_t, uint32_t) {}
