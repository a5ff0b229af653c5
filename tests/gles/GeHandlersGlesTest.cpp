#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/ShaderManager.h"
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

namespace {

// Bits marked before the shader manager is attached reach it with the next ones.
TEST(GlesHandlerDirtyBits, ReachTheShaderManager) {
    GPU_GLES gpu;
    ShaderManager shaders;
    gpu.DirtyUniforms(DirtyLight2);
    gpu.shaderManager = &shaders;
    gpu.DirtyUniforms(DirtyFogColor);
    EXPECT_EQ(shaders.pendingDirty, DirtyLight2 | DirtyFogColor);
    shaders.pendingDirty = 0;
    gpu.CmdTexScaleU(0x483f8000, 0);
    EXPECT_EQ(shaders.pendingDirty, DirtyUvScaleOffset);
}

}  // namespace
