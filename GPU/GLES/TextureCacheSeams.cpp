/*
 * Passes a palette download request to the framebuffer manager, doing nothing while none is set.
 */
#include "GPU/GLES/TextureCacheSeams.h"

#include "GPU/GLES/FramebufferManagerGL.h"

void DownloadFramebufferForClut(FramebufferManagerGL *framebufferManager, uint32_t address, uint32_t bytes) {
    if (framebufferManager != nullptr)
        framebufferManager->DownloadFramebufferForClut(address, bytes);
}
