/*
 * Builds and keeps the Direct3D 9 objects for drawing with a palette: pixel shaders keyed by
 * format, palette textures keyed by content, and one vertex shader with its declaration. Objects
 * are made on first request and a failure yields null, which callers must handle. The maps own
 * what they hold, so returned pointers are borrowed and last until Clear or, for palettes,
 * Decimate. Decimate depends on the frame stamp that each palette lookup refreshes.
 */
#include "GPU/Directx9/DepalettizeShaderDX9.h"

#include <cstring>
#include <string>

#include "GPU/Common/DepalettizeShaderCommon.h"
#include "GPU/Directx9/DepalettizeShaderDX9Seams.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Log.h"

namespace {

constexpr int kCmdClutFormat = 0xC5;
// Both palette widths fill exactly this: 512 entries of 2 bytes or 256 of 4.
constexpr size_t kPaletteBytes = 1024;

// Positions pass through untransformed, so vertices must already be in clip space.
const char kVertexShaderHlsl[] =
    "struct VS_IN {\n"
    "  float3 a_position : POSITION;\n"
    "  float2 a_texcoord0 : TEXCOORD0;\n"
    "};\n"
    "struct VS_OUT {\n"
    "  float4 Position : POSITION;\n"
    "  float2 Texcoord : TEXCOORD0;\n"
    "};\n"
    "VS_OUT main(VS_IN In) {\n"
    "  VS_OUT Out;\n"
    "  Out.Position = float4(In.a_position, 1.0);\n"
    "  Out.Texcoord = In.a_texcoord0;\n"
    "  return Out;\n"
    "}\n";

// The texture coordinate starts at byte 12, after three 4-byte floats, which makes a vertex 20
// bytes.
const D3DVERTEXELEMENT9 kVertexElements[] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    D3DDECL_END,
};

// Formats 0 to 2 take 2 bytes per entry and the default takes 4; the texture width chosen below
// relies on this.
D3DFORMAT ClutHostFormat(uint32_t paletteFormat) {
    switch (paletteFormat) {
    case 0: return D3DFMT_R5G6B5;
    case 1: return D3DFMT_A1R5G5B5;
    case 2: return D3DFMT_A4R4G4B4;
    default: return D3DFMT_A8R8G8B8;
    }
}

// Takes the pointer by reference so the owner's copy becomes null and a second call does nothing.
template <typename T>
void ReleaseAndClear(T *&object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

}  // namespace

DepalettizeShaderDX9::~DepalettizeShaderDX9() {
    Clear();
}

bool DepalettizeShaderDX9::BuildVertexShader() {
    // A failure is remembered, so later calls neither compile nor log again.
    if (vertexShaderFailed)
        return false;
    std::string errors;
    // The declaration is created only once the shader has compiled. Success leaves both set.
    if (!CompileVertexShaderDX9(kVertexShaderHlsl, &vertexShader, &errors) ||
        FAILED(d3dDevice->CreateVertexDeclaration(kVertexElements, &vertexDeclaration)) ||
        vertexDeclaration == nullptr) {
        ERROR_LOG(G3D, "Failed to compile depal vertex shader: %s\n\n%s", kVertexShaderHlsl, errors.c_str());
        // FindOrBuildPixelShader tests only vertexShader, so a shader left without its declaration
        // would pass for a finished pair.
        ReleaseAndClear(vertexShader);
        vertexDeclaration = nullptr;
        vertexShaderFailed = true;
        return false;
    }
    return true;
}

IDirect3DPixelShader9 *DepalettizeShaderDX9::FindOrBuildPixelShader(uint32_t clutFormat, uint32_t pixelFormat) {
    (void)clutFormat;  // the register's low bits; the key takes the whole register
    // The pixel format sits above the register's low 24 bits: format 3 with register bits 0x00FF03
    // gives 0x0300FF03. Any change in those bits selects another shader.
    const uint32_t key = (pixelFormat << 24) | (geRegisters.cmd[kCmdClutFormat] & 0xFFFFFF);
    if (auto it = pixelShaders.find(key); it != pixelShaders.end())
        return it->second;
    // Comes before the pixel shader is built, so a cached pixel shader implies that the vertex
    // shader exists.
    if (vertexShader == nullptr && !BuildVertexShader())
        return nullptr;

    char text[2048];
    WriteDepalettizeShaderText(text, sizeof(text), int(pixelFormat), DepalHlsl);
    IDirect3DPixelShader9 *shader = nullptr;
    std::string errors;
    if (!CompilePixelShaderDX9(text, &shader, &errors)) {
        ERROR_LOG(G3D, "Failed to compile depal pixel shader: %s\n\n%s", text, errors.c_str());
        // Nothing is stored, so the next request for this key compiles again.
        return nullptr;
    }
    pixelShaders[key] = shader;
    return shader;
}

IDirect3DTexture9 *DepalettizeShaderDX9::FindOrBuildClutTexture(uint32_t clutFormat, uint32_t clutHash,
                                                                const void *palette) {
    const uint32_t paletteFormat = clutFormat & 3;
    // Mixing in the format keeps equal palette bytes read in two formats apart: hash 0x10 gives
    // key 0x10 for format 0 and 0x13 for format 3.
    const uint32_t key = clutHash ^ paletteFormat;
    if (auto it = clutTextures.find(key); it != clutTextures.end()) {
        // Restarts the age that Decimate measures.
        it->second.lastFrame = gpuStats.flipCount;
        return it->second.texture;
    }

    const UINT width = paletteFormat == 3 ? 256 : 512;
    // An Ex device has no managed pool, and a default-pool texture can be locked only if it is
    // dynamic.
    const DWORD usage = d3dDeviceIsEx ? D3DUSAGE_DYNAMIC : 0;
    const D3DPOOL pool = d3dDeviceIsEx ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
    IDirect3DTexture9 *texture = nullptr;
    if (FAILED(d3dDevice->CreateTexture(width, 1, 1, usage, ClutHostFormat(paletteFormat), pool, &texture, nullptr)) ||
        texture == nullptr) {
        ERROR_LOG(G3D, "Failed to create D3D texture for depal");
        return nullptr;
    }
    D3DLOCKED_RECT locked;
    if (FAILED(texture->LockRect(0, &locked, nullptr, 0)) || locked.pBits == nullptr) {
        ERROR_LOG(G3D, "Failed to lock D3D texture for depal");
        texture->Release();
        return nullptr;
    }
    // Copied without conversion, and always in full, so palette must have 1024 readable bytes in
    // any format. With a single row, the pitch doesn't matter.
    memcpy(locked.pBits, palette, kPaletteBytes);
    texture->UnlockRect(0);

    // Sent directly because dxstate covers sampler 0 only. Point filtering keeps neighbouring
    // palette entries from blending.
    d3dDevice->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
    d3dDevice->SetSamplerState(1, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    d3dDevice->SetSamplerState(1, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    d3dDevice->SetSamplerState(1, D3DSAMP_MAGFILTER, D3DTEXF_POINT);

    clutTextures[key] = {texture, gpuStats.flipCount};
    return texture;
}

// The maps hold raw pointers, so each object is released before its map is emptied. Repeated calls
// are harmless, as the destructor's call after an earlier one shows.
void DepalettizeShaderDX9::Clear() {
    for (auto &[key, shader] : pixelShaders)
        shader->Release();
    pixelShaders.clear();
    for (auto &[key, clut] : clutTextures)
        clut.texture->Release();
    clutTextures.clear();
    ReleaseAndClear(vertexShader);
    ReleaseAndClear(vertexDeclaration);
}

void DepalettizeShaderDX9::Decimate(uint32_t maxAge) {
    for (auto it = clutTextures.begin(); it != clutTextures.end();) {
        // With maxAge 10, a palette last used at flip 100 survives flip 110 and goes at 111. Pixel
        // shaders don't age.
        if (gpuStats.flipCount - it->second.lastFrame > maxAge) {
            it->second.texture->Release();
            // erase returns the next entry, so the loop advances itself only when it keeps one.
            it = clutTextures.erase(it);
        } else {
            ++it;
        }
    }
}
