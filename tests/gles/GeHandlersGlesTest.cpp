#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "tests/gpu/GeHandlersBackendTest.h"

// At file scope: ctest names the shared tests after it.
struct GlesHandlers {
    using Gpu = GPU_GLES;
    using Engine = DrawEngineGLES;
    static constexpr bool kHasPrim = true;
};

namespace ge_handlers_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Gles, GeHandlersTest, GlesHandlers);
}  // namespace ge_handlers_test
