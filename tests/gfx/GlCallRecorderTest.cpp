/*
 * Checks the recorder that replaces entries of the global GL function table with ones that note
 * each call and pass it on. Calls are compared with ones built by MakeGlCall, by value or as text.
 * The recorder works for as long as it lives, so inner scopes end it before the table is checked
 * for the original pointers.
 */
#include <gtest/gtest.h>

#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"

using platform::GlCall;
using platform::GlCallRecorder;
using platform::MakeGlCall;

TEST(GlCallRecorderTest, ArgumentsAreFormattedByType) {
    // Floats are widened to double and printed with up to 17 significant digits, which is why 0.1f
    // shows its rounding error. Character strings are quoted, while other pointers become just
    // "null" or "ptr", so the text does not depend on addresses.
    const std::pair<GlCall, std::string> cases[] = {
        {MakeGlCall("glViewport", 0, -3, 128u, GLsizei(64)), "glViewport(0, -3, 128, 64)"},
        {MakeGlCall("glBlendColor", 1.0f, 0.5f, 0.1f, -0.0f),
         "glBlendColor(1, 0.5, 0.10000000149011612, -0)"},
        {MakeGlCall("glDepthRange", 0.0, 0.25), "glDepthRange(0, 0.25)"},
        {MakeGlCall("glColorMask", GLboolean(GL_TRUE), GLboolean(GL_FALSE)), "glColorMask(1, 0)"},
        {MakeGlCall("glGetUniformLocation", 7u, static_cast<const GLchar *>("u_proj")),
         "glGetUniformLocation(7, \"u_proj\")"},
        {MakeGlCall("glBufferData", static_cast<const void *>(nullptr),
                    static_cast<const void *>("x")),
         "glBufferData(null, ptr)"},
        {MakeGlCall("glFlush"), "glFlush()"},
    };
    for (const auto &[call, text] : cases) {
        EXPECT_EQ(call.Text(), text);
    }
}

TEST(GlCallRecorderTest, RecordsChosenCallsAndForwardsThem) {
    REQUIRE_GL_CONTEXT();
    // A copy and not a reference, because the recorder changes the table in place.
    const platform::GlFunctions before = platform::gl;
    {
        GlCallRecorder recorder({"glViewport", "glEnable"});
        platform::gl.Viewport(1, 2, 30, 40);
        platform::gl.Enable(GL_SCISSOR_TEST);
        platform::gl.Disable(GL_SCISSOR_TEST);  // not chosen
        platform::gl.Enable(GL_SCISSOR_TEST);
        const std::vector<GlCall> expected = {
            MakeGlCall("glViewport", 1, 2, 30, 40),
            MakeGlCall("glEnable", GL_SCISSOR_TEST),
            MakeGlCall("glEnable", GL_SCISSOR_TEST),
        };
        EXPECT_EQ(recorder.Calls(), expected);
        EXPECT_EQ(recorder.Count("glEnable"), 2u);
        EXPECT_EQ(recorder.CallsNamed("glViewport"), std::vector<GlCall>{expected[0]});

        // The real context saw the calls.
        GLint viewport[4] = {};
        platform::gl.GetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[0], 1);
        EXPECT_EQ(viewport[3], 40);
        EXPECT_TRUE(platform::gl.IsEnabled(GL_SCISSOR_TEST));
        recorder.Clear();
        EXPECT_TRUE(recorder.Calls().empty());
    }
    EXPECT_EQ(platform::gl.Viewport, before.Viewport);
    EXPECT_EQ(platform::gl.Enable, before.Enable);
    // The scissor test is state of the shared context and would otherwise stay on for later tests.
    platform::gl.Disable(GL_SCISSOR_TEST);
}

TEST(GlCallRecorderTest, RecordsEveryEntryWhenNoneAreNamed) {
    REQUIRE_GL_CONTEXT();
    GlCallRecorder recorder;
    GLint value = 0;
    platform::gl.GetIntegerv(GL_STENCIL_VALUE_MASK, &value);
    platform::gl.StencilMask(0xff);
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(recorder.Calls().size(), 2u);
    EXPECT_EQ(recorder.Calls()[0], MakeGlCall("glGetIntegerv", GL_STENCIL_VALUE_MASK,
                                              static_cast<const void *>(&value)));
    EXPECT_EQ(recorder.Calls()[1].Text(), "glStencilMask(255)");
}

TEST(GlCallRecorderTest, EmptyEntryIsRecordedAndReturnsZero) {
    const platform::GlFunctions before = platform::gl;
    // With the entry null there is nothing to forward to, so this test needs no GL context.
    platform::gl.GetError = nullptr;
    {
        GlCallRecorder recorder({"glGetError"});
        EXPECT_EQ(platform::gl.GetError(), GLenum(0));
        EXPECT_EQ(recorder.Count("glGetError"), 1u);
    }
    EXPECT_EQ(platform::gl.GetError, nullptr);
    // The recorder puts back the null it found, so the test itself must restore the real entry.
    platform::gl = before;
}

TEST(GlCallRecorderDeathTest, UnknownNameStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The capital P makes this an unknown name: the lookup is case-sensitive.
    EXPECT_DEATH(GlCallRecorder({"glViewPort"}), "no entry point named glViewPort");
}
