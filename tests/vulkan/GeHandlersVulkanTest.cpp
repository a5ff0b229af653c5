#include "GPU/Vulkan/GPU_Vulkan.h"
#include "GPU/Vulkan/DrawEngineVulkan.h"
#include "tests/gpu/GeHandlersBackendTest.h"

// At file scope: ctest names the shared tests after it.
struct VulkanHandlers {
    using Gpu = GPU_Vulkan;
    using Engine = DrawEngineVulkan;
    static constexpr bool kHasPrim = true;
};

namespace ge_handlers_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Vulkan, GeHandlersTest, VulkanHandlers);
}  // namespace ge_handlers_test
