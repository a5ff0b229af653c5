#pragma once

// TextureScaler for the Direct3D 9 cache's texel formats. The cache keeps the guest's bit layout
// in D3D9 textures (red in the low bits; the pixel shaders swap channels when sampling), so the
// scaled result is an "A8R8G8B8" texture read the same way.

#include "GPU/Common/GuestLayoutTextureScaler.h"
#include "platform/d3d9/D3D9Types.h"

class TextureScalerDX9 : public GuestLayoutTextureScaler {
public:
    TextureScalerDX9()
        : GuestLayoutTextureScaler({D3DFMT_R5G6B5, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}) {}
};
