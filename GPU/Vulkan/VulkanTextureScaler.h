#pragma once

// TextureScaler for the Vulkan cache's texel formats. The cache uploads the guest's 16-bit bit
// layouts unchanged under the Vulkan formats whose view mappings put the channels in place;
// scaled textures are VK_FORMAT_R8G8B8A8_UNORM.

#include <vulkan/vulkan.h>

#include "GPU/Common/GuestLayoutTextureScaler.h"

class VulkanTextureScaler : public GuestLayoutTextureScaler {
public:
    VulkanTextureScaler()
        : GuestLayoutTextureScaler({VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16,
                                    VK_FORMAT_B4G4R4A4_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UNORM}) {}
};
