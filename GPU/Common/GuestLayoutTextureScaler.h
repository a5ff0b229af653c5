#pragma once

// TextureScaler for texture caches that upload the guest's texel bit layouts unchanged (red in the
// low bits) under host formats that read them that way. The 16-bit layouts expand to 8888 words
// with red in the low byte, which is the guest's 8888 layout and the scaled result's format.

#include <cstdint>

#include "scaler/TextureScalerCommon.h"

// The host's codes for the four guest layouts.
struct GuestLayoutFormats {
    uint32_t rgb565;
    uint32_t rgba5551;
    uint32_t rgba4444;
    uint32_t rgba8888;
};

class GuestLayoutTextureScaler : public TextureScaler {
public:
    explicit GuestLayoutTextureScaler(const GuestLayoutFormats &formats) : formats_(formats) {}

protected:
    void ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                      int height) override;
    int PixelSize(uint32_t format) override;
    uint32_t FullColorFormat() override;
    bool IsSupportedFormat(uint32_t format) override;

private:
    using TexelConverter = uint32_t (*)(uint32_t);
    TexelConverter ConverterFor(uint32_t format) const;

    GuestLayoutFormats formats_;
};
