// The same display lists through the GL backend (Mesa llvmpipe) and the Vulkan backend
// (lavapipe): GL's picture is checked against what each list draws, and Vulkan's against GL's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpudiff/GlSide.h"
#include "tests/gpudiff/GpuDiffLists.h"
#include "tests/gpudiff/VulkanSide.h"
#include "tests/support/GeBackendTestSupport.h"

using namespace gpudiff;

namespace {

// Both backends draw through Mesa's gallium rasteriser and sampler (llvmpipe and lavapipe), here
// at scale 1 into 8-bit targets with nearest sampling, and every list comes out the same to the
// bit on both: any pixel that differs is a fault.
constexpr int kChannelTolerance = 0;

int MaxChannelDifference(uint32_t a, uint32_t b, uint32_t mask = 0xFFFFFFFF) {
    int most = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        if (((mask >> shift) & 0xFF) == 0)
            continue;
        most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    }
    return most;
}

class GpuDiffTest : public ge_test::GeBackendTest {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        GeBackendTest::SetUp();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.iInternalResolution = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.iTexScalingLevel = 1;
        g_Config.iTextureFiltering = 1;
        DetectGpuFeatures();
        ready_ = true;
    }
    void TearDown() override {
        if (!ready_)
            return;
        g_Config = savedConfig_;
        GeBackendTest::TearDown();
    }

    // The case's list; its data goes into guest memory now, its words when a backend runs it.
    ge_list::GeList Build(const DiffCase &c) {
        ge_list::GeList list;
        c.build(list);
        return list;
    }
    static void ResetRegisters() {
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
    }

    Config savedConfig_;
    bool ready_ = false;
};

TEST_F(GpuDiffTest, GlDrawsEachListsPicture) {
    for (const DiffCase &c : DiffCases()) {
        SCOPED_TRACE(c.name);
        const ge_list::GeList list = Build(c);
        ResetRegisters();
        std::vector<uint32_t> pixels;
        ASSERT_TRUE(RenderListGl(list, &pixels));
        int wrong = 0, decided = 0;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                const uint32_t want = c.expected.colour(x, y);
                if (want == kAny)
                    continue;
                decided++;
                const uint32_t got = pixels[size_t(y) * kWidth + x];
                if (MaxChannelDifference(got, want, c.expected.mask) > c.expected.tolerance && wrong++ < 4)
                    ADD_FAILURE() << std::hex << "pixel " << std::dec << x << "," << y << std::hex << ": " << got
                                  << ", want " << want;
            }
        EXPECT_EQ(wrong, 0) << "pixels differ";
        EXPECT_GT(decided, kWidth * kHeight * 9 / 10) << "the picture decides most pixels";
    }
}

TEST_F(GpuDiffTest, VulkanDrawsEachListAsGlDoes) {
    for (const DiffCase &c : DiffCases()) {
        SCOPED_TRACE(c.name);
        const ge_list::GeList list = Build(c);
        ResetRegisters();
        std::vector<uint32_t> gl, vulkan;
        ASSERT_TRUE(RenderListGl(list, &gl));
        ResetRegisters();
        if (!RenderListVulkan(list, &vulkan))
            GTEST_SKIP() << "no Vulkan device to compare with";
        ASSERT_EQ(vulkan.size(), gl.size());
        int differing = 0;
        for (size_t i = 0; i < gl.size(); i++) {
            if (MaxChannelDifference(gl[i], vulkan[i]) > kChannelTolerance && differing++ < 4)
                ADD_FAILURE() << std::hex << "pixel " << std::dec << i % kWidth << "," << i / kWidth << std::hex
                              << ": GL " << gl[i] << ", Vulkan " << vulkan[i];
        }
        EXPECT_EQ(differing, 0) << "pixels differ";
    }
}

}  // namespace

namespace ge_test {
// The shared backend support defines the command-table suite; this program has no table to check.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GeBackendTableTest);
}  // namespace ge_test
