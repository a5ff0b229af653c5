// The Vulkan command table against the listing in tests/data/gpu/, and display lists run over
// it by the engine stand-in: flushes, handler and general-routine calls, register writes,
// dirty bits and the list's path.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GPU/Vulkan/GPU_Vulkan.h"
#include "tests/support/GeBackendTestSupport.h"

// At file scope: ctest names the shared tests after it (Vulkan.TableMatchesTheListing<VulkanTable>).
struct VulkanTable {
    using Gpu = GPU_Vulkan;
    static constexpr const char *kName = "vk";
    static constexpr auto &kTable = vulkanCommandTable;
    static const auto &For(uint8_t cmd) { return VulkanCommandFor(cmd); }
    static const ge_test::HandlerNames<GPU_Vulkan> &Names() {
#define NAMED(fn) {&GPU_Vulkan::fn, #fn},
        static const ge_test::HandlerNames<GPU_Vulkan> names = {
            GE_BACKEND_HANDLERS(NAMED) GE_BACKEND_LIGHT_HANDLERS(NAMED) GE_GL_VK_HANDLERS(NAMED)};
#undef NAMED
        return names;
    }
};

namespace {

using namespace ge_test;

INSTANTIATE_TYPED_TEST_SUITE_P(Vulkan, GeBackendTableTest, VulkanTable);

class VulkanCommandTableTest : public GeBackendTest {};
using Case = GeBackendTest::RuleCase;

TEST_F(VulkanCommandTableTest, EachWordFollowsItsEntry) {
    CheckRule<GPU_Vulkan>({
        {0xcb, 0, 5, false, Case::None, 0},
        {0x0e, 0, 0x120000, true, Case::None, 0},
        {0xca, 0x123456, 0x123456, false, Case::None, 0},
        {0xca, 0x123456, 0x123457, true, Case::Handler, DirtyTexEnv},
        // The depth range has its own group here.
        {0xd6, 0x000000, 0x004000, true, Case::None, DirtyDepthRange},
        {0xd7, 0x00ffff, 0x00fffe, true, Case::None, DirtyDepthRange},
        {0x44, 0, 0x3f8000, true, Case::Handler, DirtyDepthRange},
        {0x47, 0, 0x3f8000, true, Case::Handler, DirtyDepthRange},
        // Never a flush for this switch.
        {0x1c, 0, 1, false, Case::None, 0},
        {0x1d, 0, 1, true, Case::None, 0},
        {0xc8, 0x10000, 0x10000, false, Case::None, 0},
        {0xc8, 0x10000, 0x20000, false, Case::Handler, 0},
        // The level-1 word above left a texture change pending: an unchanged size marks too.
        {0xb8, 0x0404, 0x0404, false, Case::Handler, DirtyUvScaleOffset},
        {0x04, 0, 3, false, Case::Handler, 0},
        {0xea, 0, 0, true, Case::Handler, 0},
        {0x03, 0, 0, false, Case::General, 0},
        {0x42, 0, 0x3f8000, true, Case::Handler, DirtyProjMatrix},
        {0x4a, 0, 0x3f8000, true, Case::Handler, DirtyUvScaleOffset},
        {0x56, 0, 0xff, true, Case::Handler, DirtyMatDiffuse},
        {0x7b, 0, 1, true, Case::Handler, DirtyLight0},
        {0x89, 0, 1, true, Case::Handler, DirtyLight2},
        {0xce, 0, 1, true, Case::Handler, DirtyFogCoef},
        {0xda, 0, 1, true, Case::Handler, DirtyAlphaColorMask},
        // Registers a uniform is computed from mark its group: the colour test reference, a
        // light's type (a directional light's position is uploaded as a unit vector) and the
        // viewport scales (their signs mirror the projection).
        {0xd9, 0, 0xb08423, true, Case::Handler, DirtyAlphaColorRef},
        {0x5f, 0, 0x100, true, Case::Handler, DirtyLight0},
        {0x62, 0x100, 0, true, Case::Handler, DirtyLight3},
        {0x43, 0xc30800, 0x430800, true, Case::Handler, DirtyProjMatrix},  // -136 to 136
    });
}

}  // namespace
