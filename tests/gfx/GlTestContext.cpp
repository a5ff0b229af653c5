#include "tests/gfx/GlTestContext.h"

#include <cstdlib>

#include "platform/gl/OffscreenContext.h"

namespace gfx_test {

namespace {

// Kept until the process ends: terminating the display at exit makes Mesa drop a small block
// (in ICU, which its LLVM pulls in) that the leak checker would report against us.
platform::OffscreenGlContext &context = *new platform::OffscreenGlContext;
platform::GlFunctions realTable;
bool tried = false;
std::string failure;

}  // namespace

bool EnsureGlContext(std::string *error) {
    if (!tried) {
        tried = true;
        // Mesa's software rasterizer, the same on every machine, whatever GPU it has.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        if (context.Create(&failure)) {
            realTable = platform::gl;
        }
    }
    if (!context.ok()) {
        *error = failure;
        return false;
    }
    // A test may have failed before putting back the table or the current context.
    platform::gl = realTable;
    if (platform::egl.GetCurrentContext() != context.context() && !context.MakeCurrent()) {
        *error = "the shared context cannot be made current again";
        return false;
    }
    return true;
}

const platform::GlFunctions &RealGlFunctions() {
    return realTable;
}

}  // namespace gfx_test
