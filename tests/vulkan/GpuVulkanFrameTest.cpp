// The Vulkan GPU object's frame start, configuration step and cache-invalidation entry, on
// what of its parts exists: the texture cache's shared policy.

#include <gtest/gtest.h>

#include <vector>

#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/GPU_Vulkan.h"
#include "common/Config.h"
#include "tests/gpu/GpuFrameTextureCache.h"

namespace {

constexpr uint32_t kTex = 0x08800000;
constexpr int kTrimBytes = 0x1000000;  // the size estimate from which old entries are evicted

class GpuVulkanFrameTest : public testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedStats_ = gpuStats;
        gpuStats = {};
        gpu.textureCache = &textures;
    }
    void TearDown() override {
        g_Config = savedConfig_;
        gpuStats = savedStats_;
    }

    Config savedConfig_;
    GpuStatistics savedStats_{};
    gpu_test::NumberedTextureCache textures;
    GPU_Vulkan gpu;
};

TEST_F(GpuVulkanFrameTest, AFlipTrimsTheTextureCacheAndStartsANewScalingBudget) {
    textures.Add(kTex, 1000, 11);
    textures.Add(kTex + 0x10000, 1150, 12);
    textures.cacheSizeEstimate = kTrimBytes;
    textures.texelsScaledThisFrame = 40000;
    gpuStats.flipCount = 1200;

    gpu.Flip();

    EXPECT_EQ(textures.deleted, std::vector<uintptr_t>{11});
    EXPECT_EQ(textures.cache.size(), 1u);
    EXPECT_EQ(textures.texelsScaledThisFrame, 0);

    gpu.textureCache = nullptr;
    gpu.Flip();
    EXPECT_EQ(gpuStats.flipCount, 1202u);
}

TEST_F(GpuVulkanFrameTest, ScalingLevelAndInvalidationsReachTheTextureCache) {
    g_Config.iTexScalingLevel = 3;
    gpu.ApplySettings();
    EXPECT_EQ(textures.standardScaleFactor, 3);

    g_Config.bTextureBackoffCache = true;
    gpuStats.flipCount = 20;
    CachedTexture &entry = textures.Add(kTex, 2, 1);
    gpu.ForgetCachedRange(kTex, 16, 1);
    EXPECT_EQ(entry.invalidHint, 1);
    gpu.ForgetCachedRange(kTex, 16, 2);
    EXPECT_EQ(entry.framesStable, 256);
    // Last used 18 frames ago: a write now is not a frequent change.
    EXPECT_EQ(entry.status & TextureStatus::ChangesOften, 0u);
}

}  // namespace
