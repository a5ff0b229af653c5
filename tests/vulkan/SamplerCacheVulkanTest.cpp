// The Vulkan sampler cache on lavapipe, under the validation layer, which checks every sampler
// it makes (anisotropy beyond the device's limit or without the feature is reported).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/SamplerCacheVulkan.h"
#include "common/Config.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

// The tests change g_Config and the backend's feature flags, which are globals that outlive a
// test, so the fixture keeps a copy of both and writes it back afterwards.
class SamplerCacheVulkanTest : public VulkanTestContext {
protected:
    void SetUp() override {
        VulkanTestContext::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked again here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        savedConfig_ = g_Config;
        savedFeatures_ = geDerived.featureFlags;
    }
    void TearDown() override {
        g_Config = savedConfig_;
        geDerived.featureFlags = savedFeatures_;
        VulkanTestContext::TearDown();
    }

    // Puts the flag bits in word 0 and the level count in the key through its setter. Key(0, 1)
    // and Key(0, 0) therefore share word 0 and still have to be told apart by the cache.
    static SamplerKey Key(uint32_t bits, int maxLevel) {
        SamplerKey key;
        key.words[0] = bits;
        key.SetMaxLevel(maxLevel);
        return key;
    }

    Config savedConfig_;
    uint32_t savedFeatures_ = 0;
};

TEST_F(SamplerCacheVulkanTest, CreateInfoFollowsTheKey) {
    // With anisotropy off, each row can expect VK_FALSE and 1.0 whatever the device offers.
    g_Config.iAnisotropyLevel = 0;
    // Each row sets a few bits and spells out the whole result, so a bit that leaks into another
    // field shows. MagLinear with ClampS changes magFilter and addressModeU only. The third row
    // has no MipEnable and still expects maxLod 3, so maxLod follows the level count alone. The
    // 0xC0 in the fourth row changes no filter or address mode.
    struct Case {
        uint32_t bits;
        int maxLevel;
        VkFilter mag, min;
        VkSamplerMipmapMode mip;
        VkSamplerAddressMode u, v;
        float maxLod;
    } cases[] = {
        {0, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         VK_SAMPLER_ADDRESS_MODE_REPEAT, 0.0f},
        {SamplerKey::MagLinear | SamplerKey::ClampS, 0, VK_FILTER_LINEAR, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT, 0.0f},
        {SamplerKey::MinLinear | SamplerKey::ClampT, 3, VK_FILTER_NEAREST, VK_FILTER_LINEAR,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 3.0f},
        {SamplerKey::MipEnable | SamplerKey::MipLinear | 0xC0, 7, VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 7.0f},
        // A negative level count would put maxLod under minLod.
        {SamplerKey::FilterBits, -1, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f},
    };
    VulkanSamplerCache cache(&context);
    // Holds each handle returned so far. Insert reports false for a handle seen before, which
    // would mean two keys were given one sampler.
    std::set<VkSampler> made;
    for (const Case &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " max level " + std::to_string(c.maxLevel));
        const SamplerKey key = Key(c.bits, c.maxLevel);
        // The key keeps -1 as it is. The raise to 0 shows only in maxLod, so it belongs to
        // CreateInfo and not to the key.
        EXPECT_EQ(key.MaxLevel(), c.maxLevel);
        const VkSamplerCreateInfo info = cache.CreateInfo(key);
        EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_EQ(info.mipmapMode, c.mip);
        EXPECT_EQ(info.addressModeU, c.u);
        EXPECT_EQ(info.addressModeV, c.v);
        EXPECT_EQ(info.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
        EXPECT_EQ(info.maxLod, c.maxLod);
        EXPECT_EQ(info.minLod, 0.0f);
        EXPECT_EQ(info.mipLodBias, 0.0f);
        EXPECT_EQ(info.anisotropyEnable, VK_FALSE);
        EXPECT_EQ(info.maxAnisotropy, 1.0f);
        EXPECT_EQ(info.compareEnable, VK_FALSE);
        EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
        EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
        const VkSampler sampler = cache.GetOrCreate(key);
        ASSERT_NE(sampler, VkSampler(VK_NULL_HANDLE));
        EXPECT_EQ(cache.GetOrCreate(key), sampler) << "made once";
        EXPECT_TRUE(made.insert(sampler).second) << "each key its own sampler";
    }
    // Five distinct keys were asked for twice each, so five samplers are held. A second entry for
    // a repeated key would make the size larger than the set.
    EXPECT_EQ(cache.Size(), made.size());
    // Keys differing only in the level count (word 1) or the caller's bits are different keys.
    EXPECT_NE(cache.GetOrCreate(Key(0, 1)), cache.GetOrCreate(Key(0, 0)));
    EXPECT_NE(cache.GetOrCreate(Key(0x40, 0)), cache.GetOrCreate(Key(0, 0)));
}

// The level is a power of two: 1 asks for 2x, 4 for 16x and 5 for 32x, and the result is cut to
// the device's limit. Level 0 turns anisotropy off.
TEST_F(SamplerCacheVulkanTest, AnisotropyIsClampedToTheDeviceAndNeedsItsFeature) {
    const float limit = context.deviceProperties.limits.maxSamplerAnisotropy;
    const bool deviceHasIt = context.deviceFeatures.samplerAnisotropy == VK_TRUE;
    // With a limit of 32 or more the level 5 row would not be cut, and the clamp would go
    // untested.
    if (!deviceHasIt || limit >= 32.0f)
        GTEST_SKIP() << "needs a device with anisotropic filtering below 32x";
    struct Case {
        const char *what;
        bool backendFeature;
        int level;
        bool deviceFeature;
        VkBool32 enabled;
        float maxAnisotropy;
        // Rows that leave this out filter linearly both ways. The last row drops MinLinear, which
        // alone must turn anisotropy off.
        uint32_t filters = SamplerKey::MinLinear | SamplerKey::MagLinear;
    } cases[] = {
        {"off in the settings", true, 0, true, VK_FALSE, 1.0f},
        {"2x", true, 1, true, VK_TRUE, 2.0f},
        {"32x on a smaller device", true, 5, true, VK_TRUE, limit},
        {"without the backend's feature", false, 4, true, VK_FALSE, 1.0f},
        {"without the device's feature", true, 4, false, VK_FALSE, 1.0f},
        // lavapipe filters a nearest texture anisotropically when asked to.
        {"nearest minification", true, 4, true, VK_FALSE, 1.0f, SamplerKey::MagLinear},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        geDerived.featureFlags = c.backendFeature ? GpuFeature::AnisotropicFilter : 0;
        g_Config.iAnisotropyLevel = c.level;
        // Changes only the context's record of the feature; the device itself stays as it was
        // created.
        context.deviceFeatures.samplerAnisotropy = c.deviceFeature ? VK_TRUE : VK_FALSE;
        // All rows but the last use the same key, so a cache shared between them would hand back
        // the first row's sampler and the later settings would never reach the driver.
        VulkanSamplerCache cache(&context);
        const SamplerKey key = Key(c.filters, 2);
        const VkSamplerCreateInfo info = cache.CreateInfo(key);
        EXPECT_EQ(info.anisotropyEnable, c.enabled);
        EXPECT_EQ(info.maxAnisotropy, c.maxAnisotropy);
        // Put back before a real sampler is made, and so that the context leaves the loop as it
        // entered it. In the row without the device's feature, the sampler made below is therefore
        // made with the feature present again.
        context.deviceFeatures.samplerAnisotropy = VK_TRUE;
        // The layer checks the real sampler against the device.
        EXPECT_NE(cache.GetOrCreate(key), VkSampler(VK_NULL_HANDLE));
    }
}

}  // namespace
