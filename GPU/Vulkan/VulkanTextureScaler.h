#pragma once

// TextureScaler for the Vulkan cache's texel formats. The cache uploads the guest's 16-bit bit
// layouts unchanged (red in the low bits) under the Vulkan formats whose view mappings put the
// channels in place, so those expand to 8888 words with red in the low byte, which is
// VK_FORMAT_R8G8B8A8_UNORM, the scaled result's format.

#include <cstdint>

#include "scaler/TextureScalerCommon.h"

class VulkanTextureScaler : public TextureScaler {
protected:
    void ExpandTo8888(uint32_t format, const uint32_t *source, uint32_t *&destination, int width,
                      int height) override;
    int PixelSize(uint32_t format) override;
    uint32_t FullColorFormat() override;
    bool IsSupportedFormat(uint32_t format) override;
};
