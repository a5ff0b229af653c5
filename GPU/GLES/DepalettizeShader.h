#pragma once

// Programs that read a render target as palette indices, and one-row palette (CLUT) textures,
// cached for the GL texture cache's depalettize draw. The texture cache owns one, clears it and
// drops CLUT textures it has not used for a while.

#include <cstdint>
#include <map>

#include "platform/gl/GlLoader.h"

struct DepalShaderGL {
    GLuint program = 0;  // 0 when the link failed: the key answers with no shader
    GLuint fragmentShader = 0;
    GLint positionLocation = -1;  // "a_position"
    GLint texcoordLocation = -1;  // "a_texcoord0"
};

struct ClutTextureGL {
    GLuint texture = 0;
    uint32_t lastFrame = 0;  // gpuStats.flipCount when last used
};

class DepalettizeShader {
public:
    explicit DepalettizeShader(bool glsl3 = false) : useGlsl3(glsl3) {}
    ~DepalettizeShader();
    DepalettizeShader(const DepalettizeShader &) = delete;
    DepalettizeShader &operator=(const DepalettizeShader &) = delete;

    // Key: pixelFormat << 24 | the CLUT-format register's data bits. Null when the program
    // does not link, or for good once the shared vertex shader failed to compile.
    DepalShaderGL *FindOrBuildShader(uint32_t pixelFormat);
    // The 1024 palette bytes as a 256 (8888) or 512 (16-bit formats) x 1 texture on the active
    // unit, keyed by clutHash ^ palette format (the low two bits of clutFormat).
    GLuint FindOrBuildClutTexture(uint32_t clutFormat, uint32_t clutHash, const void *palette);

    // Deletes every program, shader and texture; a failed vertex shader stays failed.
    void Clear();
    // Deletes the CLUT textures not used within the last maxAge flips.
    void Decimate(uint32_t maxAge);

    bool useGlsl3;  // GLSL 3.30 text instead of GLSL 1.x
    GLuint vertexShader = 0;
    bool vertexShaderFailed = false;
    std::map<uint32_t, DepalShaderGL *> shaders;
    std::map<uint32_t, ClutTextureGL *> clutTextures;

private:
    bool BuildVertexShader();
};
