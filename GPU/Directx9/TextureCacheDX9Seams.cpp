/*
 * Forwards palette download requests to the framebuffer manager, so callers need only its forward
 * declaration.
 */
#include "GPU/Directx9/TextureCacheDX9Seams.h"

#include "GPU/Directx9/FramebufferManagerDX9.h"

void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *framebufferManager, uint32_t address, uint32_t bytes) {
    if (framebufferManager != nullptr)
        framebufferManager->DownloadFramebufferForClut(address, bytes);
}
