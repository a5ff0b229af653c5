#include "GPU/Directx9/TextureCacheDX9Seams.h"

IDirect3DPixelShader9 *DepalPixelShaderFor(DepalettizeShaderDX9 *, uint32_t, uint32_t) {
    return nullptr;
}

IDirect3DTexture9 *DepalClutTextureFor(DepalettizeShaderDX9 *, uint32_t, uint32_t, const void *) {
    return nullptr;
}

IDirect3DVertexShader9 *DepalVertexShader(DepalettizeShaderDX9 *) {
    return nullptr;
}

IDirect3DVertexDeclaration9 *DepalVertexDeclaration(DepalettizeShaderDX9 *) {
    return nullptr;
}

void ForgetLastShadersOf(ShaderManagerDX9 *) {}

void SetDepalViewport(float x, float y, float width, float height, float minZ, float maxZ) {
    D3DVIEWPORT9 viewport = {DWORD(x), DWORD(y), DWORD(width), DWORD(height), minZ, maxZ};
    d3dDevice->SetViewport(&viewport);
}

void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *, uint32_t, uint32_t) {}
