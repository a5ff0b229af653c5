#pragma once

#include <cstdint>

#include "scaler/TextureScalerCommon.h"

// TextureScaler for OpenGL pixel format codes.
class TextureScalerGL : public TextureScaler {
public:
    static constexpr uint32_t kFormat8888 = 5121;    // GL_UNSIGNED_BYTE, bytes R, G, B, A
    static constexpr uint32_t kFormat4444 = 0x8033;  // GL_UNSIGNED_SHORT_4_4_4_4
    static constexpr uint32_t kFormat5551 = 0x8034;  // GL_UNSIGNED_SHORT_5_5_5_1
    static constexpr uint32_t kFormat565 = 0x8363;   // GL_UNSIGNED_SHORT_5_6_5

protected:
    void ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                      int height) override;
    int PixelSize(uint32_t format) override;
    uint32_t FullColorFormat() override;
    bool IsSupportedFormat(uint32_t format) override;
};
