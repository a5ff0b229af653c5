/*
 * Checks the process-wide state cache glstate from three sides: what it was set to, which GL calls
 * it sends, and what the driver then reports. The fixture tests set states through the cache, then
 * compare a read-back map of named number lists with a hand-written map, or compare recorded calls
 * with expected ones. Since glstate outlives each test, a test sets the values it relies on first,
 * and teardown unbinds its buffers through the cache. The last two tests run their bodies in child
 * processes, because one needs start-up values and the other expects Restore to end the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "GPU/GLES/GLStateCache.h"
#include "platform/DebugOutput.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"

using platform::gl;
using platform::GlCall;
using platform::GlCallRecorder;
using platform::MakeGlCall;

namespace {

using Snapshot = std::map<std::string, std::vector<double>>;

// Returns the first count values of an integer query; count must not exceed 4, the size of the
// local array. The array has room for the largest queries made here, the viewport and the scissor
// box, which write four values each.
std::vector<double> Ints(GLenum name, int count) {
    GLint values[4] = {};
    gl.GetIntegerv(name, values);
    return std::vector<double>(values, values + count);
}

std::vector<double> Int(GLenum name) {
    return Ints(name, 1);
}

std::vector<double> Enabled(GLenum cap) {
    // The cast is needed because a braced list refuses an implicit conversion from GLboolean to
    // double. An enabled state reads as 1 and a disabled one as 0.
    return {double(gl.IsEnabled(cap))};
}

// The driver's view of every state the cache keeps.
Snapshot ReadGl() {
    // These queries go to the driver, not to the cache, so a value that was cached but not sent
    // shows up as a difference. Storing everything as double lets enums, flags and floats share
    // one map type and compare exactly.
    GLfloat color[4] = {};
    gl.GetFloatv(GL_BLEND_COLOR, color);
    GLdouble range[2] = {};
    gl.GetDoublev(GL_DEPTH_RANGE, range);
    GLboolean depthWrite = GL_FALSE;
    gl.GetBooleanv(GL_DEPTH_WRITEMASK, &depthWrite);
    GLboolean mask[4] = {};
    gl.GetBooleanv(GL_COLOR_WRITEMASK, mask);
    // The keys must match those in ExpectedAway, since map equality compares keys as well as
    // values. The stencil queries return front-face state, which is enough here because
    // glStencilFunc, glStencilOp and glStencilMask set both faces alike.
    return {
        {"blend", Enabled(GL_BLEND)},
        {"blendFuncSeparate", {Int(GL_BLEND_SRC_RGB)[0], Int(GL_BLEND_DST_RGB)[0],
                               Int(GL_BLEND_SRC_ALPHA)[0], Int(GL_BLEND_DST_ALPHA)[0]}},
        {"blendEquationSeparate", {Int(GL_BLEND_EQUATION_RGB)[0], Int(GL_BLEND_EQUATION_ALPHA)[0]}},
        {"blendColor", {color[0], color[1], color[2], color[3]}},
        {"colorLogicOp", Enabled(GL_COLOR_LOGIC_OP)},
        {"logicOp", Int(GL_LOGIC_OP_MODE)},
        {"dither", Enabled(GL_DITHER)},
        {"cullFace", Enabled(GL_CULL_FACE)},
        {"cullFaceMode", Int(GL_CULL_FACE_MODE)},
        {"frontFace", Int(GL_FRONT_FACE)},
        {"depthTest", Enabled(GL_DEPTH_TEST)},
        {"depthRange", {range[0], range[1]}},
        {"depthFunc", Int(GL_DEPTH_FUNC)},
        {"depthWrite", {double(depthWrite)}},
        {"colorMask", {double(mask[0]), double(mask[1]), double(mask[2]), double(mask[3])}},
        {"viewport", Ints(GL_VIEWPORT, 4)},
        {"scissorTest", Enabled(GL_SCISSOR_TEST)},
        {"scissorRect", Ints(GL_SCISSOR_BOX, 4)},
        {"stencilTest", Enabled(GL_STENCIL_TEST)},
        {"stencilOp", {Int(GL_STENCIL_FAIL)[0], Int(GL_STENCIL_PASS_DEPTH_FAIL)[0],
                       Int(GL_STENCIL_PASS_DEPTH_PASS)[0]}},
        {"stencilFunc", {Int(GL_STENCIL_FUNC)[0], Int(GL_STENCIL_REF)[0],
                         Int(GL_STENCIL_VALUE_MASK)[0]}},
        {"stencilMask", Int(GL_STENCIL_WRITEMASK)},
        {"arrayBuffer", Int(GL_ARRAY_BUFFER_BINDING)},
        {"elementArrayBuffer", Int(GL_ELEMENT_ARRAY_BUFFER_BINDING)},
    };
}

// The values every member is set to: none is a default, so a member that never reaches the
// driver shows in the read-back.
void SetEverythingAway(OpenGLState &s, GLuint arrayName, GLuint elementName) {
    s.blend.enable();
    // All four factors differ, so arguments passed on in the wrong order also show in the
    // read-back.
    s.blendFuncSeparate.set(GL_ONE, GL_ZERO, GL_DST_ALPHA, GL_ONE_MINUS_DST_COLOR);
    s.blendEquationSeparate.set(GL_FUNC_SUBTRACT, GL_MAX);
    // Quarters are exact in binary floating point, so the floats widen to the same doubles that
    // ExpectedAway lists and no tolerance is needed. The depth range below uses 0.25 and 0.75 for
    // the same reason.
    s.blendColor.set(0.25f, 0.5f, 0.75f, 0.0f);
    s.colorLogicOp.enable();
    s.logicOp.set(GL_XOR);
    s.dither.enable();
    s.cullFace.enable();
    s.cullFaceMode.set(GL_FRONT);
    s.frontFace.set(GL_CW);
    s.depthTest.enable();
    s.depthRange.set(0.25, 0.75);
    s.depthFunc.set(GL_GEQUAL);
    s.depthWrite.set(false);
    s.colorMask.set(true, false, true, false);
    s.viewport.set(3, 4, 50, 60);
    s.scissorTest.enable();
    s.scissorRect.set(1, 2, 30, 40);
    s.stencilTest.enable();
    s.stencilOp.set(GL_ZERO, GL_INCR, GL_DECR_WRAP);
    // The reference 5 fits in 8 stencil bits, so the driver returns it unclamped.
    s.stencilFunc.set(GL_EQUAL, 5, 0x0f);
    s.stencilMask.set(0x3c);
    s.arrayBuffer.set(arrayName);
    s.elementArrayBuffer.set(elementName);
}

// Repeats the literals of SetEverythingAway by hand, so the expectation does not depend on the
// cache. A new state has to be added here, in the setter and in ReadGl together, or the maps
// differ.
Snapshot ExpectedAway(GLuint arrayName, GLuint elementName) {
    return {
        {"blend", {1}},
        {"blendFuncSeparate", {GL_ONE, GL_ZERO, GL_DST_ALPHA, GL_ONE_MINUS_DST_COLOR}},
        {"blendEquationSeparate", {GL_FUNC_SUBTRACT, GL_MAX}},
        {"blendColor", {0.25, 0.5, 0.75, 0.0}},
        {"colorLogicOp", {1}},
        {"logicOp", {GL_XOR}},
        {"dither", {1}},
        {"cullFace", {1}},
        {"cullFaceMode", {GL_FRONT}},
        {"frontFace", {GL_CW}},
        {"depthTest", {1}},
        {"depthRange", {0.25, 0.75}},
        {"depthFunc", {GL_GEQUAL}},
        {"depthWrite", {0}},
        {"colorMask", {1, 0, 1, 0}},
        {"viewport", {3, 4, 50, 60}},
        {"scissorTest", {1}},
        {"scissorRect", {1, 2, 30, 40}},
        {"stencilTest", {1}},
        {"stencilOp", {GL_ZERO, GL_INCR, GL_DECR_WRAP}},
        {"stencilFunc", {GL_EQUAL, 5, 0x0f}},
        {"stencilMask", {0x3c}},
        {"arrayBuffer", {double(arrayName)}},
        {"elementArrayBuffer", {double(elementName)}},
    };
}

// Changes every state straight through GL, as the palette pass or a new context would.
void ScrambleGl() {
    // Each state gets a value other than the one SetEverythingAway chose, so a state that Restore
    // skips stays visibly wrong. The colour mask, for example, goes from 1,0,1,0 to 0,1,0,1. The
    // cache is not told of any of this.
    gl.Disable(GL_BLEND);
    gl.BlendFuncSeparate(GL_SRC_COLOR, GL_DST_COLOR, GL_ONE, GL_ONE);
    gl.BlendEquationSeparate(GL_MIN, GL_FUNC_REVERSE_SUBTRACT);
    gl.BlendColor(1, 0, 1, 0);
    gl.Disable(GL_COLOR_LOGIC_OP);
    gl.LogicOp(GL_AND);
    gl.Disable(GL_DITHER);
    gl.Disable(GL_CULL_FACE);
    gl.CullFace(GL_FRONT_AND_BACK);
    gl.FrontFace(GL_CCW);
    gl.Disable(GL_DEPTH_TEST);
    // A near value above the far one is legal in GL, so this raises no error that the later
    // GetError check would pick up.
    gl.DepthRange(1, 0);
    gl.DepthFunc(GL_NEVER);
    gl.DepthMask(GL_TRUE);
    gl.ColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
    gl.Viewport(9, 9, 9, 9);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Scissor(7, 7, 7, 7);
    gl.Disable(GL_STENCIL_TEST);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    gl.StencilFunc(GL_NEVER, 1, 1);
    gl.StencilMask(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// A target with 8 stencil bits: without one the driver clamps the stencil reference to 0.
class GLStateCacheTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        // Starting from 0 matters: a context too old to know these queries leaves the variables
        // untouched, and the version check then fails.
        GLint major = 0, minor = 0;
        gl.GetIntegerv(GL_MAJOR_VERSION, &major);
        gl.GetIntegerv(GL_MINOR_VERSION, &minor);
        // Version 3.2 gives 32 and fails, 3.3 gives 33 and passes, 4.0 gives 40.
        ASSERT_GE(major * 10 + minor, 33) << "these tests need OpenGL 3.3";
        gl.GenRenderbuffers(2, renderbuffers_);
        gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 64, 64);
        gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 64, 64);
        gl.GenFramebuffers(1, &framebuffer_);
        // The framebuffer stays bound for the whole test, because the stencil reference is clamped
        // to the bits of the bound draw target.
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                   renderbuffers_[0]);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                   renderbuffers_[1]);
        ASSERT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        gl.GenBuffers(2, buffers_);
        // Binding makes the names buffers of their own.
        gl.BindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[1]);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early, so a zero name means there is
        // nothing to release.
        if (buffers_[0] != 0) {
            // Unbinding goes through the cache and comes before the delete. Deleting a bound
            // buffer makes GL fall back to 0 on its own, which would leave the cache holding a
            // dead name. GenBuffers may hand that name out again, and setting it would then look
            // like no change.
            glstate.arrayBuffer.set(0);
            glstate.elementArrayBuffer.set(0);
            gl.DeleteBuffers(2, buffers_);
        }
        if (framebuffer_ != 0) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            // The framebuffer goes before the renderbuffers attached to it.
            gl.DeleteFramebuffers(1, &framebuffer_);
            gl.DeleteRenderbuffers(2, renderbuffers_);
        }
    }
    GLuint buffers_[2] = {};
    GLuint framebuffer_ = 0;
    GLuint renderbuffers_[2] = {};
};

}  // namespace

TEST_F(GLStateCacheTest, SetsReachTheDriver) {
    SetEverythingAway(glstate, buffers_[0], buffers_[1]);
    EXPECT_EQ(ReadGl(), ExpectedAway(buffers_[0], buffers_[1]));
    // Catches a call that GL rejected, for example for a bad enum, which the comparison alone
    // would not explain.
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLStateCacheTest, RestoreSendsTheCachedValuesAgain) {
    SetEverythingAway(glstate, buffers_[0], buffers_[1]);
    ScrambleGl();
    // Makes sure the scramble took effect; otherwise the check after Restore would pass even if
    // Restore sent nothing. One differing state is enough to satisfy it.
    ASSERT_NE(ReadGl(), ExpectedAway(buffers_[0], buffers_[1]));
    // Restore has to send without comparing against the cache: the cached values have not changed
    // since they were set, so a comparison would find nothing to do.
    glstate.Restore();
    EXPECT_EQ(ReadGl(), ExpectedAway(buffers_[0], buffers_[1]));
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLStateCacheTest, OnlyChangedValuesAreSentAndThenWhole) {
    // Gives the cache known starting values whatever earlier tests left in it. The recorder is
    // created afterwards, so these calls do not reach the cases.
    glstate.viewport.set(0, 0, 480, 272);
    glstate.blendFuncSeparate.set(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO);
    glstate.stencilFunc.set(GL_ALWAYS, 0, 0xff);
    glstate.blendColor.set(0.0f, 0.0f, 0.0f, 0.0f);
    glstate.depthRange.set(0.0, 1.0);
    glstate.scissorTest.disable();
    glstate.depthWrite.set(true);

    GlCallRecorder recorder;
    struct Case {
        const char *what;
        // A plain function pointer is enough, because the lambdas capture nothing and work on the
        // global glstate.
        void (*set)();
        std::vector<GlCall> calls;
    };
    // The cases run in order and build on each other: "scissor test off" sends a call only because
    // the case before it switched the test on. When one component changes, the call carries all of
    // them, so going from height 272 to 136 gives a single glViewport with 0, 0, 480, 136.
    // Negative zero equals zero as a number but has a different sign bit, hence one call for the
    // blend colour and none for the depth range.
    const Case cases[] = {
        {"same viewport", [] { glstate.viewport.set(0, 0, 480, 272); }, {}},
        {"viewport height", [] { glstate.viewport.set(0, 0, 480, 136); },
         {MakeGlCall("glViewport", 0, 0, 480, 136)}},
        {"same blend factors", [] { glstate.blendFuncSeparate.set(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO); },
         {}},
        {"destination alpha factor",
         [] { glstate.blendFuncSeparate.set(GL_ONE, GL_ZERO, GL_ONE, GL_ONE); },
         {MakeGlCall("glBlendFuncSeparate", GL_ONE, GL_ZERO, GL_ONE, GL_ONE)}},
        {"stencil reference", [] { glstate.stencilFunc.set(GL_ALWAYS, 7, 0xff); },
         {MakeGlCall("glStencilFunc", GL_ALWAYS, 7, 0xffu)}},
        // Blend colours compare bit for bit, depth ranges as numbers.
        {"blend colour -0", [] { glstate.blendColor.set(0.0f, -0.0f, 0.0f, 0.0f); },
         {MakeGlCall("glBlendColor", 0.0f, -0.0f, 0.0f, 0.0f)}},
        {"depth range -0", [] { glstate.depthRange.set(-0.0, 1.0); }, {}},
        {"scissor test already off", [] { glstate.scissorTest.disable(); }, {}},
        {"scissor test on", [] { glstate.scissorTest.enable(); },
         {MakeGlCall("glEnable", GL_SCISSOR_TEST)}},
        {"scissor test off", [] { glstate.scissorTest.set(false); },
         {MakeGlCall("glDisable", GL_SCISSOR_TEST)}},
        {"depth write off", [] { glstate.depthWrite.set(false); },
         {MakeGlCall("glDepthMask", GLboolean(GL_FALSE))}},
    };
    for (const Case &c : cases) {
        // Drops the calls of the previous case, so each comparison sees just its own.
        recorder.Clear();
        c.set();
        EXPECT_EQ(recorder.Calls(), c.calls) << c.what;
    }
    // The index counts from 0, so 3 is the height; in the stencil function 1 is the reference.
    EXPECT_EQ(glstate.viewport.get<3>(), 136);
    EXPECT_EQ(glstate.stencilFunc.get<1>(), 7);
    // Shows that recorded calls still take effect in the driver.
    EXPECT_EQ(ReadGl()["viewport"], (std::vector<double>{0, 0, 480, 136}));
    // The last case left depth writes off. With the mask off, depth clears have no effect either,
    // which could disturb later tests in the same process.
    glstate.depthWrite.set(true);
}

// Each case runs in a fresh process, where the cache holds what start-up gave it.
TEST(GLStateCacheDeathTest, RestoreAfterStartUpSendsTheDefaults) {
    // This style starts the test program anew for the child instead of only forking, so the child
    // does not inherit a cache that earlier tests have changed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::string error;
        if (!gfx_test::EnsureGlContext(&error)) {
            fprintf(stderr, "no context: %s\n", error.c_str());
            // Any code but 0 fails the expectation; 2 tells a missing context apart from a wrong
            // call, which exits with 1.
            exit(2);
        }
        // Declared outside the block so the list outlives the recorder, which is gone before
        // ReadGl makes its own GL calls.
        std::vector<GlCall> calls;
        {
            GlCallRecorder recorder;
            glstate.Restore();
            calls = recorder.Calls();
        }
        // The order is part of the expectation, since the lists are compared index by index.
        // Reordering Restore or adding a state means changing this list, and a new state also
        // changes the member count printed below.
        const std::vector<GlCall> expected = {
            MakeGlCall("glDisable", GL_BLEND),
            MakeGlCall("glBlendEquationSeparate", GL_FUNC_ADD, GL_FUNC_ADD),
            MakeGlCall("glBlendFuncSeparate", GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA,
                       GL_ONE_MINUS_SRC_ALPHA),
            MakeGlCall("glBlendColor", 1.0f, 1.0f, 1.0f, 1.0f),
            MakeGlCall("glDisable", GL_SCISSOR_TEST),
            MakeGlCall("glScissor", 0, 0, 128, 128),
            MakeGlCall("glDisable", GL_CULL_FACE),
            MakeGlCall("glCullFace", GL_BACK),
            MakeGlCall("glFrontFace", GL_CCW),
            MakeGlCall("glDisable", GL_DEPTH_TEST),
            MakeGlCall("glDepthRange", 0.0, 1.0),
            MakeGlCall("glDepthFunc", GL_LESS),
            MakeGlCall("glDepthMask", GLboolean(GL_TRUE)),
            MakeGlCall("glColorMask", GLboolean(1), GLboolean(1), GLboolean(1), GLboolean(1)),
            MakeGlCall("glViewport", 0, 0, 128, 128),
            MakeGlCall("glDisable", GL_STENCIL_TEST),
            MakeGlCall("glStencilOp", GL_KEEP, GL_KEEP, GL_KEEP),
            MakeGlCall("glStencilFunc", GL_ALWAYS, 0, 0xffu),
            MakeGlCall("glStencilMask", 0xffu),
            MakeGlCall("glDisable", GL_DITHER),
            MakeGlCall("glDisable", GL_COLOR_LOGIC_OP),
            MakeGlCall("glLogicOp", GL_COPY),
            MakeGlCall("glBindBuffer", GL_ARRAY_BUFFER, 0u),
            MakeGlCall("glBindBuffer", GL_ELEMENT_ARRAY_BUFFER, 0u),
        };
        // Runs to the longer of the two lists, so missing and surplus calls are both caught. With
        // 23 calls against 24 expected, index 23 compares "nothing" with the last glBindBuffer.
        for (size_t i = 0; i < std::max(calls.size(), expected.size()); ++i) {
            std::string got = i < calls.size() ? calls[i].Text() : "nothing";
            std::string want = i < expected.size() ? expected[i].Text() : "nothing";
            if (got != want) {
                fprintf(stderr, "call %zu: %s, expected %s\n", i, got.c_str(), want.c_str());
                exit(1);
            }
        }
        Snapshot state = ReadGl();
        // The parent process sees only the exit code and stderr, so the results are printed for it
        // to match. The %g format writes 128.0 as 128, which the expected text relies on.
        fprintf(stderr, "members %d, error %u, viewport %g %g, depth range %g %g\n",
                OpenGLState::MemberCount(), gl.GetError(), state["viewport"][2],
                state["viewport"][3], state["depthRange"][0], state["depthRange"][1]);
        exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0),
                "members 24, error 0, viewport 128 128, depth range 0 1");
}

TEST(GLStateCacheDeathTest, RestoreStopsWhenTheMemberCountIsWrong) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::string error;
        if (!gfx_test::EnsureGlContext(&error)) {
            // Must not be 1, because 1 is the code this test expects from Restore.
            exit(2);
        }
        // Sends debug output to stderr, the one stream EXPECT_EXIT searches, and has to be in
        // place before Restore reports its failure.
        platform::SetDebugOutputHook([](const char *text) { fputs(text, stderr); });
        // A second cache counts 24 more members than the one Restore walks through.
        new OpenGLState;
        // The count is now 48 while Restore still walks 24 states, so it is expected to report the
        // mismatch and exit with 1. The lines after it run only if it returns, and their exit code
        // 0 then fails the test.
        glstate.Restore();
        fprintf(stderr, "Restore returned\n");
        exit(0);
    };
    // The pattern accepts any directory before the file name and any line number, but excludes
    // newlines so that the prefix and the message must be on one line.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                "F: [^\n]*GLStateCache\\.cpp:[0-9]+: OpenGLState::Restore is missing some states");
}
