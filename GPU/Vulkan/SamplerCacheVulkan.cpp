/*
 * Turns packed sampling bits into Vulkan samplers and keeps them in a map, so equal keys share one
 * handle. GetOrCreate looks the key up first and asks CreateInfo for a description only on a miss;
 * a handle enters the map only after the device has made it. On destruction the handles move to
 * the context's deletion queue, together with a callback that needs nothing from the cache itself.
 */
#include "GPU/Vulkan/SamplerCacheVulkan.h"

#include <algorithm>
#include <vector>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

struct PendingSamplers {
    VkDevice device;
    std::vector<VkSampler> samplers;
};

void DestroySamplers(void *argument) {
    auto *pending = static_cast<PendingSamplers *>(argument);
    for (VkSampler sampler : pending->samplers)
        vkDestroySampler(pending->device, sampler, nullptr);
    delete pending;
}

VkSamplerAddressMode AddressMode(bool clamp) {
    return clamp ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
}

}  // namespace

VulkanSamplerCache::~VulkanSamplerCache() {
    if (samplers_.empty())
        return;
    // The callback may run after the cache is gone, so the device and the handles are copied into
    // a heap block of their own. DestroySamplers frees that block once it has destroyed the
    // samplers.
    auto *pending = new PendingSamplers{context_->device, {}};
    for (const auto &[key, sampler] : samplers_)
        pending->samplers.push_back(sampler);
    context_->DeleteLater(DestroySamplers, pending);
}

// MipEnable is not read here, yet the map compares whole words, so two keys that differ only in
// that bit get separate samplers with equal settings.
VkSamplerCreateInfo VulkanSamplerCache::CreateInfo(const SamplerKey &key) const {
    const uint32_t bits = key.words[0];
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.flags = 0;
    info.magFilter = (bits & SamplerKey::MagLinear) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = (bits & SamplerKey::MinLinear) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = (bits & SamplerKey::MipLinear) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = AddressMode((bits & SamplerKey::ClampS) != 0);
    info.addressModeV = AddressMode((bits & SamplerKey::ClampT) != 0);
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.mipLodBias = 0.0f;
    // A device that did not enable the feature must not be asked for it, and no device for more
    // than its limit. Nearest minification stays nearest: some devices filter it anisotropically.
    const int level = g_Config.iAnisotropyLevel;
    info.anisotropyEnable = (geDerived.featureFlags & GpuFeature::AnisotropicFilter) && level > 0 &&
                                    context_->deviceFeatures.samplerAnisotropy && (bits & SamplerKey::MinLinear)
                                ? VK_TRUE
                                : VK_FALSE;
    info.maxAnisotropy = 1.0f;
    if (info.anisotropyEnable) {
        // The level is a power of two: level 3 asks for 8, and a device limit of 4 brings that
        // down to 4. The enable test has already ensured level > 0, and the cap of 16 keeps the
        // shift within 32 bits.
        const float wanted = float(1u << std::min(level, 16));
        info.maxAnisotropy = std::max(1.0f, std::min(wanted, context_->deviceProperties.limits.maxSamplerAnisotropy));
    }
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0.0f;
    // The level field is signed: a word 1 of 0x30 gives 3, while 0xF0 gives -1 and is raised to 0.
    info.maxLod = float(std::max(0, key.MaxLevel()));  // below minLod is invalid
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

VkSampler VulkanSamplerCache::GetOrCreate(const SamplerKey &key) {
    auto it = samplers_.find(key);
    if (it != samplers_.end())
        return it->second;
    const VkSamplerCreateInfo info = CreateInfo(key);
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(context_->device, &info, nullptr, &sampler) != VK_SUCCESS) {
        ERROR_LOG(G3D, "Creating a sampler (key %08x %08x) failed", key.words[0], key.words[1]);
        return VK_NULL_HANDLE;
    }
    samplers_.emplace(key, sampler);
    return sampler;
}
