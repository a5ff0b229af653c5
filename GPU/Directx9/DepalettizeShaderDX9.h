#pragma once

// Pixel shaders that read a render target as palette indices, and one-row palette (CLUT)
// textures, cached for the Direct3D 9 texture cache's depalettize draw. The texture cache owns
// one, clears it and drops CLUT textures it has not used for a while.

#include <cstdint>
#include <map>

#include "platform/d3d9/D3D9Device.h"

struct ClutTextureDX9 {
    IDirect3DTexture9 *texture = nullptr;
    uint32_t lastFrame = 0;  // gpuStats.flipCount when last used
};

class DepalettizeShaderDX9 {
public:
    DepalettizeShaderDX9() = default;
    ~DepalettizeShaderDX9();
    DepalettizeShaderDX9(const DepalettizeShaderDX9 &) = delete;
    DepalettizeShaderDX9 &operator=(const DepalettizeShaderDX9 &) = delete;

    // Key: pixelFormat << 24 | the CLUT-format register's data bits (whose low two bits are
    // clutFormat). Null when the shader, or the shared vertex shader, does not compile; a failed
    // pixel shader is not cached, so the next request compiles again.
    IDirect3DPixelShader9 *FindOrBuildPixelShader(uint32_t clutFormat, uint32_t pixelFormat);
    // The 1024 palette bytes as a 256 (8888) or 512 (16-bit formats) x 1 texture, keyed by
    // clutHash ^ clutFormat. Null when the texture cannot be made or filled.
    IDirect3DTexture9 *FindOrBuildClutTexture(uint32_t clutFormat, uint32_t clutHash, const void *palette);

    // Releases every shader, declaration and texture.
    void Clear();
    // Releases the CLUT textures not used within the last maxAge flips.
    void Decimate(uint32_t maxAge);

    // Input of the depalettize draw: 20-byte vertices, POSITION (3 floats) at 0 and TEXCOORD0
    // (2 floats) at 12. Made with the first pixel shader; null before that or when it failed.
    IDirect3DVertexShader9 *vertexShader = nullptr;
    IDirect3DVertexDeclaration9 *vertexDeclaration = nullptr;
    bool vertexShaderFailed = false;  // no pixel shader is built any more
    std::map<uint32_t, IDirect3DPixelShader9 *> pixelShaders;
    std::map<uint32_t, ClutTextureDX9> clutTextures;

private:
    bool BuildVertexShader();
};
