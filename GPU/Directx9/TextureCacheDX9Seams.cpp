#include "GPU/Directx9/TextureCacheDX9Seams.h"

void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *, uint32_t, uint32_t) {}
