#include "GPU/Directx9/GPU_DX9.h"
#include "GPU/Directx9/DrawEngineDX9.h"
#include "tests/gpu/GeHandlersBackendTest.h"

// At file scope: ctest names the shared tests after it.
struct Dx9Handlers {
    using Gpu = GPU_DX9;
    using Engine = DrawEngineDX9;
    static constexpr bool kHasPrim = false;
};

namespace ge_handlers_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Dx9, GeHandlersTest, Dx9Handlers);
}  // namespace ge_handlers_test
