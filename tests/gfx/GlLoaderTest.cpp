/*
 * Checks extension name matching, the error texts when EGL or GL cannot be loaded, and that a
 * loaded Mesa fills the function tables. Loading fills process-wide tables, so the failure cases
 * run in child processes, while the others use the shared test context. EGL has to be loaded
 * before the GL functions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gl/GlLoader.h"
#include "platform/gl/OffscreenContext.h"
#include "tests/gfx/GlTestContext.h"

TEST(GlLoaderTest, ExtensionNamesMatchWholeWords) {
    const char *list = "EGL_KHR_a EGL_KHR_surfaceless_context_x EGL_MESA_b";
    const std::pair<const char *, bool> cases[] = {
        {"EGL_KHR_a", true},
        {"EGL_MESA_b", true},
        {"EGL_KHR_surfaceless_context", false},  // only a longer name holds it
        {"KHR_a", false},
        {"EGL_MESA", false},
        {"", false},
    };
    for (const auto &[name, found] : cases) {
        EXPECT_EQ(platform::HasExtensionName(list, name), found) << name;
    }
    // A null list, which eglQueryString returns on failure, counts as holding no names.
    EXPECT_FALSE(platform::HasExtensionName(nullptr, "EGL_KHR_a"));
    EXPECT_TRUE(platform::HasExtensionName("EGL_KHR_a EGL_KHR_a_b EGL_KHR_a_b", "EGL_KHR_a_b"));
}

// Run in a fresh process, before anything has loaded EGL.
TEST(GlLoaderDeathTest, LoadFailuresSayWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 means that loading failed, as wanted. The last printed field is 1 if an EGL
    // entry was filled in, so the patterns below end in 0 to show that a failure leaves it empty.
    auto attempt = [](const char *library) {
        std::string error;
        bool loaded = platform::LoadEgl(&error, library);
        fprintf(stderr, "%s|%s|%d\n", library, error.c_str(), platform::egl.Initialize != nullptr);
        exit(loaded ? 1 : 0);
    };
    EXPECT_EXIT(attempt("libnot-a-library.so.7"), testing::ExitedWithCode(0),
                "libnot-a-library.so.7\\|cannot open libnot-a-library.so.7: .*\\|0");
    // This library opens but lacks the EGL entry point, so it reaches the second failure and not
    // the first.
    EXPECT_EXIT(attempt("libz.so.1"), testing::ExitedWithCode(0),
                "libz.so.1\\|libz.so.1 has no eglGetProcAddress\\|0");
    auto withoutEgl = [] {
        std::string error;
        bool loaded = platform::LoadGlFunctions(&error);
        fprintf(stderr, "%s\n", error.c_str());
        exit(loaded ? 1 : 0);
    };
    EXPECT_EXIT(withoutEgl(), testing::ExitedWithCode(0), "the EGL library is not loaded");
}

TEST(GlLoaderTest, MesaSuppliesEveryEntryPoint) {
    REQUIRE_GL_CONTEXT();
    const platform::GlFunctions &gl = gfx_test::RealGlFunctions();
// The entry point list applies this macro to each entry, so a new entry is checked without a
// change here.
#define CHECK_ENTRY(type, member, name) \
    EXPECT_NE(reinterpret_cast<void *>(gl.member), nullptr) << name;
    PLATFORM_GL_ENTRY_POINTS(CHECK_ENTRY)
#undef CHECK_ENTRY
#define CHECK_ENTRY(type, member, name) \
    EXPECT_NE(reinterpret_cast<void *>(platform::egl.member), nullptr) << name;
    PLATFORM_EGL_ENTRY_POINTS(CHECK_ENTRY)
#undef CHECK_ENTRY
    EXPECT_EQ(gl.GetExtensionsStringEXT, nullptr);
    std::string error;
    EXPECT_TRUE(platform::LoadEgl(&error));  // a second call keeps what it has
}

// A second context shares the display; releasing it must leave the first one usable.
TEST(GlLoaderTest, SecondContextComesAndGoes) {
    REQUIRE_GL_CONTEXT();
    {
        platform::OffscreenGlContext second;
        std::string error;
        ASSERT_TRUE(second.Create(&error)) << error;
        // Create also makes the new context current, taking the place of the shared one on this
        // thread.
        EXPECT_EQ(platform::egl.GetCurrentContext(), second.context());
        EXPECT_NE(platform::gl.GetString(GL_VERSION), nullptr);
    }
    EXPECT_EQ(platform::egl.GetCurrentContext(), EGL_NO_CONTEXT);
    // Releasing the second context leaves none current, so the shared one has to be made current
    // again before any GL call.
    REQUIRE_GL_CONTEXT();
    EXPECT_NE(platform::egl.GetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_NE(platform::gl.GetString(GL_VERSION), nullptr);
    EXPECT_EQ(platform::gl.GetError(), GLenum(GL_NO_ERROR));
}
