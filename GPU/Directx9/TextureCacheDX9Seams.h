#pragma once

// What the Direct3D 9 texture cache needs from code built elsewhere: the depalettize shader
// cache, the shader manager's "forget the last shaders", the shader manager's viewport helper
// and the palette download from a render target. The stand-ins in TextureCacheDX9Seams.cpp
// find no depalettize shader, so textures read through a palette from a render target show
// the target's colours unchanged; they are completed here when those parts land.

#include <cstdint>

#include "platform/d3d9/D3D9Device.h"

class DepalettizeShaderDX9;
class FramebufferManagerDX9;
class ShaderManagerDX9;

// DepalettizeShaderDX9::FindOrBuildPixelShader: null when no shader can be made.
IDirect3DPixelShader9 *DepalPixelShaderFor(DepalettizeShaderDX9 *depal, uint32_t clutFormat, uint32_t pixelFormat);
// DepalettizeShaderDX9::FindOrBuildClutTexture: the palette as a 1-row texture, or null.
IDirect3DTexture9 *DepalClutTextureFor(DepalettizeShaderDX9 *depal, uint32_t clutFormat, uint32_t clutHash,
                                       const void *palette);
// The depalettize vertex shader and its position-texcoord declaration (x, y, z, u, v floats).
IDirect3DVertexShader9 *DepalVertexShader(DepalettizeShaderDX9 *depal);
IDirect3DVertexDeclaration9 *DepalVertexDeclaration(DepalettizeShaderDX9 *depal);
// ShaderManagerDX9::ForgetLastShaders: the next draw binds its shaders again.
void ForgetLastShadersOf(ShaderManagerDX9 *shaderManager);
// SetViewportDX9 of the shader manager's module.
void SetDepalViewport(float x, float y, float width, float height, float minZ, float maxZ);
// Brings a render target's pixels at [address, address + bytes) into guest memory so that a
// palette loaded from there is current. The stand-in leaves guest memory as it is.
void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *framebufferManager, uint32_t address, uint32_t bytes);
