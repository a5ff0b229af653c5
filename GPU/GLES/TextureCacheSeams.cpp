#include "GPU/GLES/TextureCacheSeams.h"

void DownloadFramebufferForClut(FramebufferManagerGL *, uint32_t, uint32_t) {}
