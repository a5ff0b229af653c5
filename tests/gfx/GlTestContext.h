#pragma once

#include <string>

#include "platform/gl/GlLoader.h"

namespace gfx_test {

// The one OpenGL context of the test program (Mesa through EGL surfaceless), created on first
// use and current on the main thread from then on. Null when none can be made; *error then
// tells what is missing.
bool EnsureGlContext(std::string *error);

// The table the context loaded, for tests that swap in fakes and must put it back.
const platform::GlFunctions &RealGlFunctions();

}  // namespace gfx_test

// Fails the test, naming what is missing, when there is no OpenGL context.
#define REQUIRE_GL_CONTEXT()                                                                \
    do {                                                                                    \
        std::string glError_;                                                               \
        ASSERT_TRUE(gfx_test::EnsureGlContext(&glError_))                                   \
            << "no OpenGL context through EGL surfaceless: " << glError_                    \
            << " (these tests need Mesa: libegl1 libegl-mesa0 libgl1-mesa-dri)";            \
    } while (0)
