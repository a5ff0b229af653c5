/*
 * Feeds guest GE register states through StateMappingGL on a live GL context and compares what
 * reaches the driver with values worked out by hand. The fixture zeroes the registers, connects
 * the mapping to a shader manager, a texture cache and a framebuffer manager, and binds a 960 x
 * 544 framebuffer. A test then writes registers, runs ApplyGeStateGL and, where late bindings
 * matter, ApplyGeStateLateGL after it. ReadGl shows the resulting driver state, while
 * GlCallRecorder shows which calls were issued. Both the mapping and the driver keep state from
 * one draw to the next, so the order of draws inside a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/System.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/StateMapping.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"
#include "TestFramebufferManagerGL.h"

using platform::gl;
using platform::GlCallRecorder;
using platform::MakeGlCall;
using namespace gpu_test;

namespace {

// Primitive numbers passed to ApplyGeStateGL. They matter to culling: with the same registers,
// triangles are expected to be culled and rectangles are not.
constexpr int kTriangles = 3;
constexpr int kRectangles = 6;
// Bit 23 of register 0x12. With it set, culling is expected to be off even while register 0x1D
// enables it.
constexpr uint32_t kThroughMode = 1u << 23;

using Values = std::vector<double>;

// GL writes as many integers as the queried name has, whatever count says, so the buffer has room
// for the four of a box and count must not exceed 4. Widening to double lets flags, enums and
// fractions share one map and one comparison.
Values Ints(GLenum name, int count = 1) {
    GLint values[4] = {};
    gl.GetIntegerv(name, values);
    return Values(values, values + count);
}

double Enabled(GLenum cap) {
    return gl.IsEnabled(cap);
}

// The driver's view of the state the mapping sets, under names the cases use.
std::map<std::string, Values> ReadGl() {
    // Each kind of state is queried in a matching type. An integer query of the blend colour or
    // depth range would return rescaled integers instead of the fractions the cases list.
    GLboolean depthWrite = GL_FALSE, mask[4] = {};
    gl.GetBooleanv(GL_DEPTH_WRITEMASK, &depthWrite);
    gl.GetBooleanv(GL_COLOR_WRITEMASK, mask);
    GLfloat color[4] = {};
    gl.GetFloatv(GL_BLEND_COLOR, color);
    GLdouble range[2] = {};
    gl.GetDoublev(GL_DEPTH_RANGE, range);
    // An enable flag comes first in its entry and the mode follows, because GL still reports a
    // mode while its test is off. Cases rely on this to show that switching a test off leaves the
    // earlier mode untouched. The stencil values are those of the front face.
    return {
        {"blend", {Enabled(GL_BLEND)}},
        {"blendFunc", {Ints(GL_BLEND_SRC_RGB)[0], Ints(GL_BLEND_DST_RGB)[0], Ints(GL_BLEND_SRC_ALPHA)[0],
                       Ints(GL_BLEND_DST_ALPHA)[0]}},
        {"blendEquation", {Ints(GL_BLEND_EQUATION_RGB)[0], Ints(GL_BLEND_EQUATION_ALPHA)[0]}},
        {"blendColor", {color[0], color[1], color[2], color[3]}},
        {"logicOp", {Enabled(GL_COLOR_LOGIC_OP), Ints(GL_LOGIC_OP_MODE)[0]}},
        {"dither", {Enabled(GL_DITHER)}},
        {"cull", {Enabled(GL_CULL_FACE), Ints(GL_CULL_FACE_MODE)[0]}},
        {"depth", {Enabled(GL_DEPTH_TEST), Ints(GL_DEPTH_FUNC)[0], double(depthWrite)}},
        {"colorMask", {double(mask[0]), double(mask[1]), double(mask[2]), double(mask[3])}},
        {"stencil", {Enabled(GL_STENCIL_TEST), Ints(GL_STENCIL_FUNC)[0], Ints(GL_STENCIL_REF)[0],
                     Ints(GL_STENCIL_VALUE_MASK)[0], Ints(GL_STENCIL_FAIL)[0],
                     Ints(GL_STENCIL_PASS_DEPTH_FAIL)[0], Ints(GL_STENCIL_PASS_DEPTH_PASS)[0],
                     Ints(GL_STENCIL_WRITEMASK)[0]}},
        {"scissor", {Enabled(GL_SCISSOR_TEST)}},
        {"scissorBox", Ints(GL_SCISSOR_BOX, 4)},
        {"viewport", Ints(GL_VIEWPORT, 4)},
        {"depthRange", {range[0], range[1]}},
    };
}

// Lives outside the fixture so that the free function CollectReport can reach it. SetUp empties it
// before installing the observer, so a test sees just its own reports.
std::vector<std::string> reports;

// The text is copied into a string, so the list does not depend on how long the caller's buffer
// lives.
void CollectReport(const char *, const char *text) {
    reports.push_back(text);
}

// Rebinding the current target (which has no host target here) keeps the fixture's own
// frame buffer bound instead of the default one.
class OwnTargetFramebufferManager : public TestFramebufferManagerGL {
public:
    // Filled in once SetUp has created the framebuffer. While it is 0, a rebind selects the
    // default framebuffer.
    GLuint ownFramebuffer = 0;
    void RebindRenderTarget() override { gl.BindFramebuffer(GL_FRAMEBUFFER, ownFramebuffer); }
};

// The mapping holds plain pointers to the other members. They are declared before it and so are
// destroyed after it, an order to keep when members are added.
class StateMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        // The global settings are copied before the defaults overwrite them, and the emulation
        // parameters likewise further down, because TearDown writes both copies back.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        // Mode 1 draws to a render target. The window cases switch to 0, which changes the
        // expected cull face and flips boxes vertically.
        g_Config.iRenderingMode = 1;
        g_Config.iSmallDisplayZoomType = 0;
        savedParams_ = *CurrentEmulationParameters();
        // The window gets the same size as the render target, so the window cases can compute a
        // flipped lower edge as 544 - top - height.
        CurrentEmulationParameters()->pixelWidth = 960;
        CurrentEmulationParameters()->pixelHeight = 544;
        CompatReport::Startup();
        reports.clear();
        CompatReport::SetMessageObserver(CollectReport);
        ResetGeState();
        // Set after the reset, as the case loop does again for each case. The cases that expect
        // GL_XOR, GL_MIN and GL_MAX run with these two features on. FramebufferFetch is left out,
        // because with it shader blending would need no copy of the target.
        geDerived.featureFlags = GpuFeature::LogicOp | GpuFeature::BlendMinMax;
        SetReg(0xD2, 3);  // 8888 frame buffer

        target_ = EmulatedFramebuffer{};
        target_.renderWidth = 960;
        target_.renderHeight = 544;
        target_.bufferWidth = 480;
        target_.bufferHeight = 272;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        framebuffers_.currentRenderTarget = &target_;

        // Made here and not as a plain member, so that its constructor runs after the context
        // check at the top.
        shaders_ = std::make_unique<ShaderManager>();
        mapping_.shaderManager = shaders_.get();
        mapping_.textureCache = &textures_;
        mapping_.framebufferManager = &framebuffers_;
        // The draw's render target; the stencil reference reads back only with stencil bits.
        gl.GenRenderbuffers(2, renderbuffers_);
        gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 960, 544);
        gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
        // One buffer serves depth and stencil, matching the combined attachment point used below.
        // Its eight stencil bits can hold the references the cases read back, 0x40 and 255.
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 960, 544);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        // RebindRenderTarget binds this name, so it has to be known before the first draw.
        framebuffers_.ownFramebuffer = framebuffer_;
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[0]);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffers_[1]);
        // A fatal check, so the test body does not run against a framebuffer that cannot be drawn
        // to.
        ASSERT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glstate.Restore();
        // Unit 0 is where the tests rest: TextureOnUnit1 goes back to it, and the copy test
        // expects the late step to do the same.
        gl.ActiveTexture(GL_TEXTURE0);
        // Every frame-number test starts in a frame of its own.
        gpuStats.flipCount += 1000;
    }

    void TearDown() override {
        // TearDown runs even when SetUp stopped early. The name is then still 0 and there are no
        // GL objects to delete.
        if (framebuffer_) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffers(1, &framebuffer_);
            gl.DeleteRenderbuffers(2, renderbuffers_);
        }
        framebuffers_.currentRenderTarget = nullptr;
        // The observer is taken away before the teardown, so that nothing can be added to the list
        // while reporting shuts down.
        CompatReport::SetMessageObserver(nullptr);
        CompatReport::Teardown();
        *CurrentEmulationParameters() = savedParams_;
        g_Config = savedConfig_;
        ResetGeState();
    }

    Config savedConfig_;
    EmulationParameters savedParams_;
    EmulatedFramebuffer target_{};
    TextureCache textures_;
    OwnTargetFramebufferManager framebuffers_;
    std::unique_ptr<ShaderManager> shaders_;
    StateMappingGL mapping_;
    GLuint framebuffer_ = 0;
    GLuint renderbuffers_[2] = {};
};

// One register state with its hand-computed result. setGe may also change g_Config, but just the
// settings the test loop resets for each case: iRenderingMode, bDisableSlowFramebufEffects and
// bAlwaysDepthWrite. Another setting would carry over into later cases. prim stands last so that
// an entry can omit it and draw triangles.
struct StateCase {
    const char *name;
    std::function<void()> setGe;
    std::map<std::string, Values> expected;
    int prim = kTriangles;
};

// Each case starts from a zeroed register file with an 8888 frame buffer, rendering to a
// 960 x 544 target for a 480 x 272 buffer (twice the size), and checks only what it names.
const std::vector<StateCase> &StateCases() {
    // The order of the entries matters. "stencil test off", for example, expects the function,
    // reference and operations that the 565 case left in the driver, and "logic op copy is off"
    // still expects GL_XOR. Inserting or moving a case can therefore change what a later one has
    // to list.
    static const std::vector<StateCase> cases = {
        {"alpha blending keeps the stored alpha", [] { SetBlend(2, 3); },
         {{"blend", {1}},
          {"blendFunc", {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE}},
          {"blendEquation", {GL_FUNC_ADD, GL_FUNC_ADD}}}},
        {"white and black fixed colours leave blending off",
         [] {
             // Factor 10 takes a fixed colour on both sides, from 0xE0 for the source and 0xE1 for
             // the destination. White times the source plus black times the destination is just
             // the source, so blending can stay off.
             SetBlend(10, 10);
             SetReg(0xE0, 0xFFFFFF);
             SetReg(0xE1, 0);
         },
         {{"blend", {0}}}},
        {"another fixed colour becomes the constant colour",
         [] {
             SetBlend(10, 10);
             // Red sits in the low byte, so 0x804020 is red 0x20, green 0x40 and blue 0x80, the
             // order blendColor lists. The white destination turns into GL_ONE, which leaves GL's
             // single constant colour free for the source.
             SetReg(0xE0, 0x804020);
             SetReg(0xE1, 0xFFFFFF);
         },
         {{"blend", {1}},
          {"blendFunc", {GL_CONSTANT_COLOR, GL_ONE, GL_ZERO, GL_ONE}},
          {"blendColor", {0x20 / 255.0f, 0x40 / 255.0f, 0x80 / 255.0f, 1.0f}}}},
        {"min equation", [] { SetBlend(2, 3, 3); },
         {{"blend", {1}}, {"blendEquation", {GL_MIN, GL_FUNC_ADD}}}},
        {"absolute difference as max without shader blending",
         [] {
             // Equation 5 is otherwise blended in the shader against a copy of the target. This
             // setting rules that out, and GL_MAX is the same approximation the copy-limit test
             // expects once copies are refused.
             g_Config.bDisableSlowFramebufEffects = true;
             SetBlend(2, 3, 5);
         },
         {{"blend", {1}}, {"blendEquation", {GL_MAX, GL_FUNC_ADD}}}},
        {"logic op xor",
         [] {
             // 0x28 enables the logic op and 0xE6 chooses it. Operation 6 comes out as GL_XOR.
             SetReg(0x28, 1);
             SetReg(0xE6, 6);
         },
         {{"logicOp", {1, GL_XOR}}}},
        {"logic op copy is off",
         [] {
             // Operation 3 copies the source unchanged, which is the same as no logic op, so the
             // enable goes off and the mode stays at the XOR of the case before.
             SetReg(0x28, 1);
             SetReg(0xE6, 3);
         },
         {{"logicOp", {0, GL_XOR}}}},
        {"dither on", [] { SetReg(0x20, 1); }, {{"dither", {1}}}},
        {"dither off", [] {}, {{"dither", {0}}}},
        {"cull face 0 to a render target culls front", [] { SetReg(0x1D, 1); }, {{"cull", {1, GL_FRONT}}}},
        {"cull face 1 to a render target culls back",
         [] {
             SetReg(0x1D, 1);
             SetReg(0x9B, 1);
         },
         {{"cull", {1, GL_BACK}}}},
        {"cull face 0 straight to the window culls back",
         [] {
             // The registers match the first cull case and just the rendering mode differs. Face 0
             // now gives GL_BACK instead of GL_FRONT, in step with the vertical flip in the window
             // cases for scissor and viewport.
             g_Config.iRenderingMode = 0;
             SetReg(0x1D, 1);
         },
         {{"cull", {1, GL_BACK}}}},
        {"through mode is never culled",
         [] {
             // Culling is enabled on purpose, to show that through mode wins over it. GL_BACK in
             // the expected list is what the previous case left.
             SetReg(0x1D, 1);
             SetReg(0x12, kThroughMode);
         },
         {{"cull", {0, GL_BACK}}}},
        {"rectangles are never culled", [] { SetReg(0x1D, 1); }, {{"cull", {0, GL_BACK}}}, kRectangles},
        {"depth greater with writes",
         [] {
             // 0x23 enables the test and 0xDE picks the function: 6 is greater, 5 is less-equal.
             // Register 0xE7 inhibits writes, so leaving it at 0 lets depth be written.
             SetReg(0x23, 1);
             SetReg(0xDE, 6);
         },
         {{"depth", {1, GL_GREATER, 1}}}},
        {"depth less-equal without writes",
         [] {
             SetReg(0x23, 1);
             SetReg(0xDE, 5);
             SetReg(0xE7, 1);
         },
         {{"depth", {1, GL_LEQUAL, 0}}}},
        {"always depth write overrides the mask",
         [] {
             // Same registers as the case before, with writes inhibited by 0xE7. The setting alone
             // brings the write flag back to 1.
             g_Config.bAlwaysDepthWrite = true;
             SetReg(0x23, 1);
             SetReg(0xDE, 5);
             SetReg(0xE7, 1);
         },
         {{"depth", {1, GL_LEQUAL, 1}}}},
        {"depth test off", [] {}, {{"depth", {0, GL_LEQUAL, 1}}}},
        {"green masked, alpha unwritten without stencil", [] { SetReg(0xE8, 0x00FF00); },
         {{"colorMask", {1, 0, 1, 0}}}},
        {"alpha written by a stencil replace",
         [] {
             // Alpha follows the stencil here and is written when an operation can change it. 0xDD
             // packs the operations for fail, depth fail and pass into its three bytes, so 2 << 16
             // means replace on pass.
             SetReg(0x24, 1);
             SetReg(0xDD, 2 << 16);
         },
         {{"colorMask", {1, 1, 1, 1}}}},
        {"alpha masked by the alpha mask",
         [] {
             SetReg(0x24, 1);
             SetReg(0xDD, 2 << 16);
             // Set bits in 0xE9 are protected from writing, so 0xFF withholds the whole channel
             // although the stencil operation is still a replace.
             SetReg(0xE9, 0xFF);
         },
         {{"colorMask", {1, 1, 1, 0}}}},
        {"stencil keep never writes alpha",
         [] { SetReg(0x24, 1); },
         {{"colorMask", {1, 1, 1, 0}}}},
        {"stencil test, operations and write mask",
         [] {
             SetReg(0x24, 1);
             // 0xDC packs function, reference and value mask: 3 is not-equal, the reference is
             // 0x40 and the mask 0xF0. GL's write mask is the inverse of 0xE9, so the 0x0F set
             // below becomes 0xF0.
             SetReg(0xDC, 3 | 0x40 << 8 | 0xF0 << 16);
             SetReg(0xDD, 1 | 3 << 8 | 2 << 16);
             SetReg(0xE9, 0x0F);
         },
         {{"stencil", {1, GL_NOTEQUAL, 0x40, 0xF0, GL_ZERO, GL_INVERT, GL_REPLACE, 0xF0}}}},
        {"stencil write mask 0 for 565",
         [] {
             // Format 0 is 565, which has no alpha bits to keep a stencil in. The write mask is
             // therefore expected to be 0 although 0xE9 protects nothing.
             SetReg(0xD2, 0);
             SetReg(0x24, 1);
             SetReg(0xDC, 7 | 0x40 << 8 | 0xFF << 16);
             SetReg(0xDD, 4 | 5 << 8 | 0 << 16);
         },
         {{"stencil", {1, GL_GEQUAL, 0x40, 0xFF, GL_INCR, GL_DECR, GL_KEEP, 0}}}},
        {"stencil test off", [] {}, {{"stencil", {0, GL_GEQUAL, 0x40, 0xFF, GL_INCR, GL_DECR, GL_KEEP, 0}}}},
        {"scissor scaled to the render target",
         [] {
             // 0xD4 and 0xD5 hold inclusive corners with y starting at bit 10. From (10, 20) to
             // (109, 69) is 100 x 50 guest pixels, which doubles to a 200 x 100 box at (20, 40).
             SetReg(0xD4, 10 | 20 << 10);
             SetReg(0xD5, 109 | 69 << 10);
         },
         {{"scissor", {1}}, {"scissorBox", {20, 40, 200, 100}}}},
        {"scissor straight to the window is flipped",
         [] {
             // GL counts rows from the bottom of the window. A box 100 high whose top is 40 rows
             // down has its lower edge at 544 - 40 - 100 = 404.
             g_Config.iRenderingMode = 0;
             SetReg(0xD4, 10 | 20 << 10);
             SetReg(0xD5, 109 | 69 << 10);
         },
         {{"scissor", {1}}, {"scissorBox", {20, 544 - 40 - 100, 200, 100}}}},
        {"whole-target scissor is off",
         [] { SetReg(0xD5, 479 | 271 << 10); },
         {{"scissor", {0}}}},
        {"viewport and depth range",
         [] {
             // 0x42 and 0x43 are half-extents, 0x45 and 0x46 the centre, and 0x4C and 0x4D an
             // offset in sixteenths to take off it. The centre is 2048 - 1808 = 240, so x runs
             // from 0 to 480 and doubles to 960. Rows work the same way with 136.
             SetReg(0x42, Float24(240.0f));
             SetReg(0x43, Float24(-136.0f));
             SetReg(0x45, Float24(2048.0f));
             SetReg(0x46, Float24(2048.0f));
             SetReg(0x4C, (2048 - 240) << 4);
             SetReg(0x4D, (2048 - 136) << 4);
             // Depth spans the centre 32768 plus and minus 16384, which gives 16384 and 49152,
             // each divided by 65535 for GL.
             SetReg(0x44, Float24(16384.0f));
             SetReg(0x47, Float24(32768.0f));
         },
         {{"viewport", {0, 0, 960, 544}},
          {"depthRange", {16384.0f / 65535.0f, 49152.0f / 65535.0f}}}},
        {"viewport straight to the window is flipped",
         [] {
             g_Config.iRenderingMode = 0;
             // Half of 240 either side of x = 240 gives 120 to 360, doubled to x = 240 and width
             // 480. Rows 68 to 204 double to a top of 136 and a height of 272, and the flip puts
             // the lower edge at 544 - 136 - 272 = 136.
             SetReg(0x42, Float24(120.0f));
             SetReg(0x43, Float24(-68.0f));
             SetReg(0x45, Float24(2048.0f));
             SetReg(0x46, Float24(2048.0f));
             SetReg(0x4C, (2048 - 240) << 4);  // half the screen each way, centred at (240, 136)
             SetReg(0x4D, (2048 - 136) << 4);
         },
         {{"viewport", {240, 544 - 136 - 272, 480, 272}}}},
        {"clear of colour and depth",
         [] {
             // Bit 0 of 0xD3 turns clear mode on; 0x100 selects colour, 0x200 alpha and stencil,
             // 0x400 depth. Culling, logic op, depth function and stencil are all set up below so
             // that the expected values show clear mode overriding them. The modes behind the
             // disabled tests are left over from earlier cases.
             SetReg(0xD3, 1 | 0x100 | 0x400);
             SetReg(0x1D, 1);
             SetReg(0x28, 1);
             SetReg(0xE6, 6);
             SetReg(0x23, 1);
             SetReg(0xDE, 0);
             SetReg(0x24, 1);
         },
         {{"logicOp", {0, GL_XOR}},
          {"cull", {0, GL_BACK}},
          {"depth", {1, GL_ALWAYS, 1}},
          {"colorMask", {1, 1, 1, 0}},
          {"stencil", {0, GL_GEQUAL, 0x40, 0xFF, GL_INCR, GL_DECR, GL_KEEP, 0}}}},
        {"clear of alpha and stencil",
         [] { SetReg(0xD3, 1 | 0x200); },
         {{"depth", {1, GL_ALWAYS, 0}},
          {"colorMask", {0, 0, 0, 1}},
          {"stencil", {1, GL_ALWAYS, 255, 0xFF, GL_REPLACE, GL_REPLACE, GL_REPLACE, 0xFF}}}},
    };
    return cases;
}

// The cases run in order in one test so that each starts from the GL state the one before
// left (a case that names a value also shows it was changed back).
TEST_F(StateMappingTest, GeStatesReadBackAsComputedByHand) {
    for (const StateCase &c : StateCases()) {
        SCOPED_TRACE(c.name);
        ResetGeState();
        geDerived.featureFlags = GpuFeature::LogicOp | GpuFeature::BlendMinMax;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        SetReg(0xD2, 3);
        g_Config.iRenderingMode = 1;
        g_Config.bDisableSlowFramebufEffects = false;
        g_Config.bAlwaysDepthWrite = false;
        // Runs after the resets, so a case can replace any of the values above, as the 565 case
        // does with 0xD2.
        c.setGe();
        mapping_.ApplyGeStateGL(c.prim);
        ASSERT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        const auto actual = ReadGl();
        for (const auto &[name, values] : c.expected) {
            // at() throws for a name that ReadGl does not produce, so a misspelt expectation fails
            // instead of passing unnoticed.
            const Values &got = actual.at(name);
            // Fatal, because the loop below indexes got by the expected size. It also ends the run
            // of cases, since later ones build on this one's state.
            ASSERT_EQ(got.size(), values.size()) << name;
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_NEAR(got[i], values[i], 1e-6) << name << "[" << i << "]";
        }
    }
}

// Constant-colour blending, culling, depth, stencil, scissor and the alpha test are all on at
// once, so a redundant call from any of these paths would be recorded.
TEST_F(StateMappingTest, UnchangedStateMakesNoGlCall) {
    SetBlend(10, 10);
    SetReg(0xE0, 0x804020);
    SetReg(0xE1, 0xFFFFFF);
    SetReg(0x1D, 1);
    SetReg(0x23, 1);
    SetReg(0xDE, 4);
    SetReg(0x24, 1);
    SetReg(0xDD, 2 << 16);
    SetReg(0xD4, 10 | 20 << 10);
    SetReg(0xD5, 109 | 69 << 10);
    SetReg(0x22, 1);  // alpha test on, but without the lookup cache attached
    mapping_.ApplyGeStateGL(kTriangles);
    mapping_.ApplyGeStateLateGL();

    // Created after the first draw has brought the driver up to date, so it sees just the repeated
    // one.
    GlCallRecorder recorder;
    mapping_.ApplyGeStateGL(kTriangles);
    mapping_.ApplyGeStateLateGL();
    // The streamed message is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(recorder.Calls().empty()) << recorder.Calls().front().Text();

    // The depth function goes from 4 to 6 and nothing else changes, so the whole record must be
    // that one call.
    SetReg(0xDE, 6);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(recorder.Calls(), std::vector{MakeGlCall("glDepthFunc", GL_GREATER)});
}

TEST_F(StateMappingTest, DirtyBitsFollowViewportAndTextureChanges) {
    SetReg(0x42, Float24(240.0f));
    SetReg(0x43, Float24(-136.0f));
    mapping_.ApplyGeStateGL(kTriangles);
    // The first draw moves the projection and depth adjustment away from the zeroed state.
    EXPECT_EQ(shaders_->pendingDirty & (DirtyProjMatrix | DirtyTexClamp), DirtyProjMatrix | DirtyTexClamp);

    // Cleared by hand, so that the next check shows what an identical draw would add by itself.
    shaders_->pendingDirty = 0;
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(shaders_->pendingDirty, 0u);

    // A texture change is taken in clear mode only once the clear is over.
    geDerived.textureChanged = 1;
    geDerived.textureKeyFlags[1] = 1;
    SetReg(0x1E, 1);
    SetReg(0xD3, 1);
    mapping_.ApplyGeStateGL(kTriangles);
    // The flag stays raised through the clear, so the change is not lost. The draw after the clear
    // consumes it and marks DirtyTexClamp.
    EXPECT_EQ(geDerived.textureChanged, 1);
    EXPECT_EQ(shaders_->pendingDirty, 0u);
    SetReg(0xD3, 0);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(geDerived.textureChanged, 0);
    EXPECT_EQ(shaders_->pendingDirty, DirtyTexClamp);
}

TEST_F(StateMappingTest, DepthWritesMarkTheRenderTarget) {
    SetReg(0x23, 1);
    SetReg(0xE7, 1);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_FALSE(target_.depthWritten);
    SetReg(0xE7, 0);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_TRUE(target_.depthWritten);

    // Lowered by hand, so that the clear draws below would have to raise it themselves.
    target_.depthWritten = false;
    // The registers still enable the depth test and its writes. The flag staying false shows that
    // a clear goes by its own bits: 0x100 alone touches colour, while 0x400 below adds depth.
    SetReg(0xD3, 1 | 0x100);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_FALSE(target_.depthWritten);
    SetReg(0xD3, 1 | 0x400);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_TRUE(target_.depthWritten);
}

TEST_F(StateMappingTest, PartialWriteMasksAreReportedOncePerRun) {
    test_support::LogCapture log;
    // GL can mask a whole channel but not single bits. 0x7F protects the low seven bits of red and
    // red is still written; 0x80 protects just the top bit and red is dropped. The result follows
    // the top bit, not the number of protected bits.
    SetReg(0xE8, 0x7F);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(ReadGl().at("colorMask"), (Values{1, 1, 1, 0}));
    SetReg(0xE8, 0x80);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(ReadGl().at("colorMask"), (Values{0, 1, 1, 0}));
    EXPECT_EQ(log.Count("Unsupported RGB mask: r=7f g=00 b=00"), 1);
    // 0x80 is a partial mask too, but the message for RGB masks has already been given once, so
    // the count stays at one.
    EXPECT_EQ(log.Count("Unsupported RGB mask"), 1);

    // With the stencil test off, alpha stays unwritten whatever its mask.
    SetReg(0xE9, 0x01);
    mapping_.ApplyGeStateGL(kTriangles);
    SetReg(0xE9, 0x00);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_EQ(ReadGl().at("colorMask"), (Values{0, 1, 1, 0}));
    EXPECT_EQ(log.Count("Unsupported alpha/stencil mask: 01"), 1);
    EXPECT_EQ(reports, (std::vector<std::string>{"Unsupported RGB mask: r=7f g=00 b=00",
                                                  "Unsupported alpha/stencil mask: 01"}));
}

TEST_F(StateMappingTest, UnresolvedBlendFactorNeverReachesTheDriver) {
    test_support::LogCapture log;
    // Blending is switched on by an ordinary draw first, so that finding it off later shows that
    // the refused setup turned it off.
    SetBlend(2, 3);
    mapping_.ApplyGeStateGL(kTriangles);
    ASSERT_EQ(ReadGl().at("blend"), Values{1});

    BlendSetup blend{};
    blend.enabled = true;
    // ApplyBlendSetupGL has no GL factor for this code. The other fields hold usable values, so
    // this one alone causes the refusal.
    blend.srcColor = BlendFactorCode::FixedApprox;
    blend.dstColor = BlendFactorCode::One;
    blend.dstAlpha = BlendFactorCode::One;
    GlCallRecorder recorder;
    EXPECT_FALSE(ApplyBlendSetupGL(blend));
    // Repeated so that the single log line expected below shows that the message is not given per
    // call.
    EXPECT_FALSE(ApplyBlendSetupGL(blend));
    EXPECT_EQ(recorder.Count("glBlendFuncSeparate"), 0u);
    EXPECT_EQ(recorder.Count("glBlendEquationSeparate"), 0u);
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(ReadGl().at("blend"), Values{0});
    EXPECT_EQ(log.Count("Unresolved blend state"), 1);

    // The factor is valid now, which leaves the alpha equation as the sole cause. The factors are
    // withheld all the same, so GL never gets half of a setup.
    blend.srcColor = BlendFactorCode::SrcAlpha;
    blend.eqAlpha = 7;  // no such equation either
    EXPECT_FALSE(ApplyBlendSetupGL(blend));
    EXPECT_EQ(recorder.Count("glBlendFuncSeparate"), 0u);
}

TEST_F(StateMappingTest, LateStepBindsTheTestLookupOnUnit2OutsideClears) {
    FragmentTestTextureCache lookups(&textures_);
    mapping_.fragmentTestCache = &lookups;
    g_Config.bFragmentTestCache = true;
    SetReg(0x22, 1);
    SetReg(0xDB, 6 | 0x80 << 8 | 0xFF << 16);  // alpha greater than 0x80

    // In clear mode the alpha test has no effect, so no lookup texture is made for it.
    SetReg(0xD3, 1);
    mapping_.ApplyGeStateGL(kTriangles);
    mapping_.ApplyGeStateLateGL();
    EXPECT_EQ(lookups.Size(), 0u);

    SetReg(0xD3, 0);
    mapping_.ApplyGeStateGL(kTriangles);
    mapping_.ApplyGeStateLateGL();
    EXPECT_EQ(lookups.Size(), 1u);
    // The binding query answers for the active unit, so unit 2 has to be selected first and unit 0
    // put back afterwards.
    gl.ActiveTexture(GL_TEXTURE2);
    EXPECT_NE(Ints(GL_TEXTURE_BINDING_2D)[0], 0);
    gl.ActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(Ints(GL_ACTIVE_TEXTURE)[0], GL_TEXTURE0);
    // mapping_ outlives the local cache, so its pointer must go before the test returns.
    mapping_.fragmentTestCache = nullptr;
}

// Starts from a blend that is done in the shader with a copy of the target. ApplyGeStateGL grants
// the copy and sets copyPending; ApplyGeStateLateGL binds it on unit 1 and sets copyBound. Tests
// that check the binding must therefore run both steps in that order.
class ShaderBlendCopyTest : public StateMappingTest {
protected:
    void SetUp() override {
        StateMappingTest::SetUp();
        SetBlend(2, 3, 5);  // absolute difference: the shader blends against a copy
    }

    GLint TextureOnUnit1() {
        gl.ActiveTexture(GL_TEXTURE1);
        // Starting at -1 tells a query that wrote nothing apart from a unit without a texture,
        // which reads 0.
        GLint texture = -1;
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        gl.ActiveTexture(GL_TEXTURE0);
        return texture;
    }
};

TEST_F(ShaderBlendCopyTest, GrantedCopyIsBoundLateAndReleasedByAPlainDraw) {
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_TRUE(mapping_.copyPending);
    EXPECT_EQ(geDerived.textureKeyFlags[2], 1);
    EXPECT_NE(shaders_->pendingDirty & DirtyShaderBlend, 0u);
    EXPECT_EQ(ReadGl().at("blend"), Values{0});  // the shader does it all

    {
        // The colour binding leaves unit 0 active, so the filters select unit 1 again.
        GlCallRecorder recorder({"glActiveTexture", "glTexParameteri"});
        mapping_.ApplyGeStateLateGL();
        EXPECT_EQ(recorder.Calls(),
                  (std::vector{MakeGlCall("glActiveTexture", GL_TEXTURE1), MakeGlCall("glActiveTexture", GL_TEXTURE0),
                               MakeGlCall("glActiveTexture", GL_TEXTURE1),
                               MakeGlCall("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR),
                               MakeGlCall("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR),
                               MakeGlCall("glActiveTexture", GL_TEXTURE0)}));
    }
    EXPECT_FALSE(mapping_.copyPending);
    EXPECT_TRUE(mapping_.copyBound);
    EXPECT_EQ(Ints(GL_ACTIVE_TEXTURE)[0], GL_TEXTURE0);

    // A texture on unit 1 that the release must take away.
    GLuint texture = textures_.TakeTextureName();
    // Bound behind the mapping's back, so that reading 0 further down can come just from the
    // release.
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.ActiveTexture(GL_TEXTURE0);
    SetBlend(2, 3, 0);
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_FALSE(mapping_.copyBound);
    EXPECT_EQ(TextureOnUnit1(), 0);
    EXPECT_EQ(ReadGl().at("blend"), Values{1});
    gl.DeleteTextures(1, &texture);
}

TEST_F(ShaderBlendCopyTest, FortyNinthCopyOfAFrameIsRefused) {
    test_support::LogCapture log;
    // Both steps run on each draw, because the early one grants a copy and the late one carries it
    // out. flipCount does not move, so the 48 copies belong to one frame.
    for (int draw = 1; draw <= 48; ++draw) {
        mapping_.ApplyGeStateGL(kTriangles);
        ASSERT_EQ(geDerived.textureKeyFlags[2], 1) << draw;
        mapping_.ApplyGeStateLateGL();
    }
    EXPECT_TRUE(mapping_.copyBound);
    // Draw 49 is the first to be refused. Draw 50 shows that the refusal holds without a second
    // log line.
    for (int draw = 49; draw <= 50; ++draw) {
        mapping_.ApplyGeStateGL(kTriangles);
        EXPECT_EQ(geDerived.textureKeyFlags[2], 0) << draw;
        EXPECT_FALSE(mapping_.copyPending);
        EXPECT_FALSE(mapping_.copyBound);
        // The fixed-function approximation of the absolute difference.
        EXPECT_EQ(ReadGl().at("blend"), Values{1});
        EXPECT_EQ(ReadGl().at("blendEquation"), (Values{GL_MAX, GL_FUNC_ADD}));
    }
    EXPECT_EQ(log.Count("Skipping additional blits needed for obscure blending: 49 per frame, blend 2/3/5"), 1);
    // The report waits for the next frame, when the total is known: 48 granted and 2 refused make
    // the 50 in its text, while the log line names the 49th.
    EXPECT_TRUE(reports.empty());

    // The next frame grants copies again and reports the busy frame once.
    gpuStats.flipCount++;
    mapping_.ApplyGeStateGL(kTriangles);
    EXPECT_TRUE(mapping_.copyPending);
    EXPECT_EQ(geDerived.textureKeyFlags[2], 1);
    EXPECT_EQ(reports, std::vector<std::string>{"Lots of blits needed for obscure blending: 50 per frame, blend 2/3/5"});
    EXPECT_EQ(log.Count("Skipping additional blits"), 1);
}

TEST_F(ShaderBlendCopyTest, FramebufferFetchNeedsNoCopy) {
    geDerived.featureFlags |= GpuFeature::FramebufferFetch;
    // 60 draws go well past the limit of 48, so the loop would fail if these draws were counted as
    // copies.
    for (int draw = 0; draw < 60; ++draw) {
        mapping_.ApplyGeStateGL(kTriangles);
        ASSERT_EQ(geDerived.textureKeyFlags[2], 1);
    }
    EXPECT_FALSE(mapping_.copyPending);
    GlCallRecorder recorder;
    mapping_.ApplyGeStateLateGL();
    EXPECT_TRUE(recorder.Calls().empty());
}

}  // namespace
