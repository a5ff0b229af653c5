#pragma once

// Vulkan samplers made once per distinct sampling state and kept for the life of the cache.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>

#include "platform/vulkan/VulkanDeviceContext.h"

// Word 0 byte 0: the filter and address bits below (bits 6-7 belong to the caller); word 1 bits
// 4-7: the largest level the sampler may reach, a signed 4-bit field.
struct SamplerKey {
    static constexpr uint32_t MipEnable = 1u << 0;
    static constexpr uint32_t MinLinear = 1u << 1;
    static constexpr uint32_t MipLinear = 1u << 2;
    static constexpr uint32_t MagLinear = 1u << 3;
    static constexpr uint32_t ClampS = 1u << 4;
    static constexpr uint32_t ClampT = 1u << 5;
    static constexpr uint32_t FilterBits = 0x3F;

    uint32_t words[2] = {0, 0};

    int MaxLevel() const { return int(int32_t(words[1] << 24) >> 28); }
    void SetMaxLevel(int level) { words[1] = (words[1] & ~0xF0u) | ((uint32_t(level) & 0xF) << 4); }

    bool operator<(const SamplerKey &other) const {
        return words[0] != other.words[0] ? words[0] < other.words[0] : words[1] < other.words[1];
    }
    bool operator==(const SamplerKey &other) const {
        return words[0] == other.words[0] && words[1] == other.words[1];
    }
};

class VulkanSamplerCache {
public:
    explicit VulkanSamplerCache(VulkanDeviceContext *context) : context_(context) {}
    // The samplers go through the context's deletion queue: frames in flight may still use them.
    ~VulkanSamplerCache();
    VulkanSamplerCache(const VulkanSamplerCache &) = delete;
    VulkanSamplerCache &operator=(const VulkanSamplerCache &) = delete;

    // VK_NULL_HANDLE when the device refuses the sampler (nothing is cached then).
    VkSampler GetOrCreate(const SamplerKey &key);

    // What GetOrCreate asks the device for. Anisotropy follows the AnisotropyLevel setting when
    // the backend offers anisotropic filtering and the device enabled it, clamped to the device's
    // limit.
    VkSamplerCreateInfo CreateInfo(const SamplerKey &key) const;

    size_t Size() const { return samplers_.size(); }

private:
    VulkanDeviceContext *context_;
    std::map<SamplerKey, VkSampler> samplers_;
};
