#pragma once

// What the GL texture cache needs from code built elsewhere: the depalettize shader cache and
// the draw engine's stream buffers. The stand-ins in TextureCacheSeams.cpp find no shader, so
// textures read through a palette from a render target show the target's colours unchanged.

#include <cstddef>
#include <cstdint>

#include "platform/gl/GlLoader.h"

class FramebufferManagerGL;

struct DepalettizeShaderGL {
    GLuint program = 0;
    GLint positionLocation = -1;
    GLint texcoordLocation = -1;
};

class DepalettizeShaderCacheGL {
public:
    // Null when no shader can be made for a target of that GE pixel format.
    DepalettizeShaderGL *FindOrBuildShader(uint32_t pixelFormat);
    // The palette as a 1-row texture, made once per (CLUT format, hash); 0 on failure.
    GLuint FindOrBuildClutTexture(uint32_t clutFormat, uint32_t clutHash, const void *palette);
};

// Brings a render target's pixels at [address, address + bytes) into guest memory so that a
// palette loaded from there is current. The stand-in leaves guest memory as it is.
void DownloadFramebufferForClut(FramebufferManagerGL *framebufferManager, uint32_t address, uint32_t bytes);
