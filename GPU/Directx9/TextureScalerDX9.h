#pragma once

// TextureScaler for the Direct3D 9 cache's texel formats. The cache keeps the guest's bit layout
// in D3D9 textures (red in the low bits; the pixel shaders swap channels when sampling), so the
// 16-bit formats expand to 8888 words with red in the low byte, like guest 8888 texels, and the
// scaled result is an "A8R8G8B8" texture read the same way.

#include <cstdint>

#include "platform/d3d9/D3D9Types.h"
#include "scaler/TextureScalerCommon.h"

class TextureScalerDX9 : public TextureScaler {
protected:
    void ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                      int height) override;
    int PixelSize(uint32_t format) override;
    uint32_t FullColorFormat() override;
    bool IsSupportedFormat(uint32_t format) override;
};
