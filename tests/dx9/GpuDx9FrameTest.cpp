// The Direct3D 9 GPU object's frame start, configuration step, cache-invalidation entry and
// render-state restore, against the recording device.

#include <gtest/gtest.h>

#include <vector>

#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/GPU_DX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuFrameTextureCache.h"
#include "TestFramebufferManagerDX9.h"

namespace {

constexpr uint32_t kTex = 0x08800000;
constexpr int kTrimBytes = 0x1000000;  // the size estimate from which old entries are evicted

using TestFramebufferManager = TestFramebufferManagerDX9;

// The code under test works through globals (device pointer, render-state cache, config and
// statistics), so the fixture owns what they refer to and puts config and statistics back
// afterwards.
class GpuDx9FrameTest : public testing::Test {
protected:
    void SetUp() override {
        d3dDevice = &device;
        // A fresh cache keeps states set by an earlier test out of the restore list.
        dxstate = D3DRenderStateCache();
        savedConfig_ = g_Config;
        savedStats_ = gpuStats;
        gpuStats = {};
    }
    void TearDown() override {
        g_Config = savedConfig_;
        gpuStats = savedStats_;
        d3dDevice = nullptr;
    }

    DWORD State(const IDirect3DDevice9 &on, D3DRENDERSTATETYPE state) const {
        DWORD value = 0;
        on.GetRenderState(state, &value);
        return value;
    }
    // The calls a restore of the cache as it is now makes.
    std::vector<D3DCall> RestoreCalls() {
        // Restoring into a throwaway device leaves the call log of the fixture's device alone. The
        // pointer is switched back before scratch goes out of scope.
        IDirect3DDevice9 scratch;
        d3dDevice = &scratch;
        dxstate.Restore();
        d3dDevice = &device;
        return scratch.Calls();
    }

    IDirect3DDevice9 device;
    Config savedConfig_;
    GpuStatistics savedStats_{};
};

TEST_F(GpuDx9FrameTest, RenderStateIsSentAtCreationAndAfterADeviceReset) {
    dxstate.depthFunc.set(D3DCMP_GREATER);
    dxstate.cullMode.set(D3DCULL_CW);
    const std::vector<D3DCall> restore = RestoreCalls();
    // An empty list would let the comparisons below pass with nothing sent.
    ASSERT_FALSE(restore.empty());

    device.SetRenderState(D3DRS_ZFUNC, D3DCMP_ALWAYS);  // behind the cache's back
    // Drops the call just logged, so only what the constructor sends is compared.
    device.ClearCalls();
    GPU_DX9 gpu;
    EXPECT_EQ(device.Calls(), restore);
    EXPECT_EQ(State(device, D3DRS_ZFUNC), DWORD(D3DCMP_GREATER));

    // A reset device holds its defaults, not what the cache holds.
    IDirect3DDevice9 reset;
    d3dDevice = &reset;
    gpu.DeviceRestore();
    EXPECT_EQ(reset.Calls(), restore);
    EXPECT_EQ(State(reset, D3DRS_ZFUNC), DWORD(D3DCMP_GREATER));
    EXPECT_EQ(State(reset, D3DRS_CULLMODE), DWORD(D3DCULL_CW));

    // Tools and tests without a device make the object all the same.
    d3dDevice = nullptr;
    GPU_DX9 withoutDevice;
    d3dDevice = &device;
}

TEST_F(GpuDx9FrameTest, AFlipTrimsTheTextureCacheAndAgesTemporaryTargets) {
    gpu_test::NumberedTextureCache textures;
    TestFramebufferManager framebuffers;
    // Declared after the two objects it points at, so it is destroyed before them.
    GPU_DX9 gpu;
    gpu.textureCache = &textures;
    gpu.framebufferManager = &framebuffers;

    // The count jumps from 1000 to 1200, which leaves the temporary target 200 flips behind. Of
    // the two textures, the one marked 1000 is 200 behind and must go, while the one marked 1150
    // is 50 behind and must stay.
    gpuStats.flipCount = 1000;
    ASSERT_NE(framebuffers.GetTempFbo(16, 16, Fbo8888), nullptr);
    textures.Add(kTex, 1000, 11);
    textures.Add(kTex + 0x10000, 1150, 12);
    textures.cacheSizeEstimate = kTrimBytes;
    // Starts above zero so that the reset by Flip shows.
    textures.texelsScaledThisFrame = 40000;
    gpuStats.flipCount = 1200;

    gpu.Flip();

    EXPECT_EQ(textures.deleted, std::vector<uintptr_t>{11});
    ASSERT_EQ(textures.cache.size(), 1u);
    EXPECT_EQ(textures.cache.begin()->second.address, kTex + 0x10000);
    EXPECT_EQ(textures.texelsScaledThisFrame, 0);
    EXPECT_TRUE(framebuffers.TempFbos().empty());
}

TEST_F(GpuDx9FrameTest, ScalingLevelAndInvalidationsReachTheTextureCache) {
    gpu_test::NumberedTextureCache textures;
    GPU_DX9 gpu;
    gpu.textureCache = &textures;
    g_Config.iTexScalingLevel = 4;
    gpu.ApplySettings();
    EXPECT_EQ(textures.standardScaleFactor, 4);

    g_Config.bTextureBackoffCache = true;
    // The entry is marked 18, two flips before the current 20.
    gpuStats.flipCount = 20;
    CachedTexture &entry = textures.Add(kTex, 18, 1);
    // These eight bytes start inside the texture, not at its address, and must still reach the
    // entry. Type 1 raises invalidHint and leaves framesStable at 0; type 2 below sets
    // framesStable to 256 and does not raise the hint again.
    gpu.ForgetCachedRange(kTex + 8, 8, 1);
    EXPECT_EQ(entry.invalidHint, 1);
    EXPECT_EQ(entry.framesStable, 0);
    gpu.ForgetCachedRange(kTex, 64, 2);
    EXPECT_EQ(entry.framesStable, 256);
    EXPECT_NE(entry.status & TextureStatus::ChangesOften, 0u);
    EXPECT_EQ(entry.invalidHint, 1);
}

}  // namespace
