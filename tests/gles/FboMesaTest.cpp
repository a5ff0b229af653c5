// Render targets and the GL framebuffer manager on Mesa llvmpipe: what is created, drawn into,
// read back and sampled, and what happens to targets the driver does not accept.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "GPU/Debugger/Stepping.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/TextureCache.h"
#include "TestFramebufferManagerGL.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/DebugOutput.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"

using platform::gl;
using platform::GlCallRecorder;
using platform::MakeGlCall;

namespace {

using Rgba = std::array<uint8_t, 4>;

// Width and height differ, so swapped arguments show up as a wrong size. The expected "Creating 64
// x 32 FBO" lines further down spell these numbers out and must change with them.
constexpr int kWidth = 64;
constexpr int kHeight = 32;

// Lives at namespace scope because the debug hook is a lambda without captures. Text is appended,
// so a test that looks at one step has to clear it first.
std::string diagnostics;

// Real features of this context, the debug output captured, and the process-wide state the
// code under test changes put back afterwards.
class FboTest : public ::testing::Test {
protected:
    // The order matters: features are detected before they are saved, so savedFeatures_ holds what
    // this context really offers and a test can go back to it after faking a record.
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        DetectGpuFeatures();
        savedFeatures_ = gpuFeatures;
        savedConfig_ = g_Config;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        diagnostics.clear();
        savedHook_ = platform::SetDebugOutputHook([](const char *text) { diagnostics += text; });
        gles_test::ResetGlToKnownState();
        // Set through glstate because FboBindAsRenderTarget sends the viewport stored there again
        // each time it is called.
        glstate.viewport.set(0, 0, kWidth, kHeight);
    }
    // Puts the real GL function table back before making any GL call, so a test that left a
    // replaced entry behind cannot affect the cleanup. The error check comes last and so also
    // covers errors raised by the test itself.
    void TearDown() override {
        platform::SetDebugOutputHook(savedHook_);
        gl = gfx_test::RealGlFunctions();
        gpuFeatures = savedFeatures_;
        g_Config = savedConfig_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        gpuSteppingActive = false;
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        // The recorded handles have to agree with the real binding of 0. FboBindAsRenderTarget
        // skips the bind when the handle already matches, so a stale value would send drawing to
        // the wrong target.
        currentDrawFramebuffer = currentReadFramebuffer = 0;
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    }

    GpuFeatureInfo savedFeatures_;
    Config savedConfig_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
    platform::DebugOutputHook savedHook_ = nullptr;
};

// Binds the read target alone, so the draw binding and currentDrawFramebuffer stay as they were
// and drawing can go on after a check. The read binding is left at 0. y counts from the bottom
// row, as GL does.
Rgba ReadPixel(const FramebufferObjectGL *fbo, int x, int y) {
    Rgba pixel = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo->handle);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return pixel;
}

// A GL clear ignores the viewport but obeys the scissor and the colour mask, so the caller has to
// have both open to fill the whole target.
void ClearTo(float r, float g, float b, float a) {
    gl.ClearColor(r, g, b, a);
    gl.Clear(GL_COLOR_BUFFER_BIT);
}

// A compile error is reported together with the source but does not stop the test, and the shader
// name is returned either way. The caller owns it; Link deletes it once the program is linked.
GLuint Compile(GLenum type, const char *source) {
    GLuint shader = gl.CreateShader(type);
    gl.ShaderSource(shader, 1, &source, nullptr);
    gl.CompileShader(shader);
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    EXPECT_TRUE(ok) << source;
    return shader;
}

// Draws rectangles in normalised device coordinates, in a solid colour or sampling the
// texture bound to unit 0 (texture coordinates follow the rectangle over the whole target).
class QuadDrawer {
public:
    QuadDrawer() {
        // Positions pass straight through as clip coordinates with z 0 and w 1, which the default
        // depth range turns into window depth 0.5. The texture coordinate maps -1 to 0 and 1 to 1.
        // Both programs share this shader; the solid one leaves uv unread.
        const char *vs =
            "#version 330\n"
            "layout(location = 0) in vec2 position;\n"
            "out vec2 uv;\n"
            "void main() { uv = position * 0.5 + 0.5; gl_Position = vec4(position, 0.0, 1.0); }\n";
        const char *solid =
            "#version 330\n"
            "uniform vec4 color;\n"
            "out vec4 fragColor;\n"
            "void main() { fragColor = color; }\n";
        const char *textured =
            "#version 330\n"
            "uniform sampler2D tex;\n"
            "in vec2 uv;\n"
            "out vec4 fragColor;\n"
            "void main() { fragColor = texture(tex, uv); }\n";
        solid_ = Link(vs, solid);
        textured_ = Link(vs, textured);
        gl.GenVertexArrays(1, &vao_);
        gl.GenBuffers(1, &vbo_);
    }
    // GL keeps a deleted program alive while it is in use, so UseProgram(0) is what finally
    // releases it. Setting the array buffer to 0 through glstate keeps it from still naming the
    // deleted buffer.
    ~QuadDrawer() {
        gl.DeleteBuffers(1, &vbo_);
        gl.DeleteVertexArrays(1, &vao_);
        gl.DeleteProgram(solid_);
        gl.DeleteProgram(textured_);
        gl.UseProgram(0);
        gl.BindVertexArray(0);
        glstate.arrayBuffer.set(0);
    }

    // Masks, depth, stencil and viewport come from the caller's current state, which is how the
    // stencil and depth test steers these quads. The program has to be in use before the uniform
    // is set, since glUniform writes to the current program.
    void Solid(float x0, float y0, float x1, float y1, float r, float g, float b, float a) {
        gl.UseProgram(solid_);
        const float color[4] = {r, g, b, a};
        gl.Uniform4fv(gl.GetUniformLocation(solid_, "color"), 1, color);
        Draw(x0, y0, x1, y1);
    }
    // The sampler reads unit 0, so the caller binds the source texture there first and must not be
    // drawing into that same texture.
    void Textured(float x0, float y0, float x1, float y1) {
        gl.UseProgram(textured_);
        gl.Uniform1i(gl.GetUniformLocation(textured_, "tex"), 0);
        Draw(x0, y0, x1, y1);
    }

private:
    // The shaders can be deleted right after linking: while attached they are merely marked, and
    // they go away together with the program.
    GLuint Link(const char *vs, const char *fs) {
        GLuint program = gl.CreateProgram();
        GLuint v = Compile(GL_VERTEX_SHADER, vs), f = Compile(GL_FRAGMENT_SHADER, fs);
        gl.AttachShader(program, v);
        gl.AttachShader(program, f);
        gl.LinkProgram(program);
        gl.DeleteShader(v);
        gl.DeleteShader(f);
        GLint ok = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
        EXPECT_TRUE(ok);
        return program;
    }
    void Draw(float x0, float y0, float x1, float y1) {
        // Corner order for a two-triangle strip: bottom left, bottom right, top left, top right.
        // The arguments 0, -1, 1, 1 give (0,-1), (1,-1), (0,1), (1,1), the right half of the
        // viewport.
        const float corners[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
        gl.BindVertexArray(vao_);
        // The buffer has to be bound before glVertexAttribPointer, because the null pointer there
        // means offset 0 in whatever array buffer is bound at that moment.
        glstate.arrayBuffer.set(vbo_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STREAM_DRAW);
        gl.EnableVertexAttribArray(0);
        gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

    GLuint solid_ = 0, textured_ = 0, vao_ = 0, vbo_ = 0;
};

// The value a channel of `bits` bits stores for v, as glReadPixels gives it back in 8 bits.
uint8_t Quantise(float v, int bits) {
    // Expects v in 0 to 1. With 5 bits max is 31, so 0.4 gives 12.4, stored as 12, and comes back
    // as (12 * 255 + 15) / 31 = 99. With one bit 0.8 is stored as 1 and reads 255, while 0.35 is
    // stored as 0.
    const int max = (1 << bits) - 1;
    const int stored = int(v * max + 0.5f);
    // Adding max / 2 before the integer division rounds to the nearest 8-bit value instead of
    // cutting off.
    return uint8_t((stored * 255 + max / 2) / max);
}

struct DepthCase {
    FboColorDepth depth;
    int bits[4];  // red, green, blue, alpha; 0 alpha: none (reads 255)
};

constexpr DepthCase kDepthCases[] = {
    {Fbo8888, {8, 8, 8, 8}},
    {Fbo565, {5, 6, 5, 0}},
    {Fbo4444, {4, 4, 4, 4}},
    {Fbo5551, {5, 5, 5, 1}},
};

// Works channel by channel. For Fbo565 the colour 0.2, 0.4, 0.6, 0.8 is stored as 6, 25 and 19 and
// reads back as 49, 101, 156, with 255 for the absent alpha.
Rgba Expected(const DepthCase &c, const float color[4]) {
    Rgba out;
    for (int i = 0; i < 4; ++i)
        out[i] = c.bits[i] ? Quantise(color[i], c.bits[i]) : 255;
    return out;
}

TEST_F(FboTest, EachColourDepthIsDrawnReadBackAndSampled) {
    QuadDrawer drawer;
    // Channel values that land between the levels of 4, 5 and 6 bits (away from the halfway
    // points), with alphas that a one-bit channel rounds up and down.
    const float clear[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    const float quad[4] = {1.0f, 0.0f, 0.35f, 0.35f};
    for (const DepthCase &c : kDepthCases) {
        SCOPED_TRACE(int(c.depth));
        FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, c.depth);
        ASSERT_NE(fbo, nullptr);
        // Creation leaves the new target bound for drawing and records its handle, which is why
        // the bind a few lines below needs no GL bind of its own.
        EXPECT_EQ(currentDrawFramebuffer, fbo->handle);
        EXPECT_EQ(fbo->width, kWidth);
        EXPECT_EQ(fbo->colorDepth, c.depth);
        FboBindAsRenderTarget(fbo);
        ClearTo(clear[0], clear[1], clear[2], clear[3]);
        drawer.Solid(0.0f, -1.0f, 1.0f, 1.0f, quad[0], quad[1], quad[2], quad[3]);  // right half
        // Pixel (5, 5) lies left of x 32 and keeps the clear colour; (59, 27) lies in the half the
        // quad covered. One read therefore checks the clear and the other the draw at this depth.
        EXPECT_EQ(ReadPixel(fbo, 5, 5), Expected(c, clear));
        EXPECT_EQ(ReadPixel(fbo, kWidth - 5, kHeight - 5), Expected(c, quad));

        // Sampled into an 8888 target, the stored values come back unchanged.
        FramebufferObjectGL *view = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
        ASSERT_NE(view, nullptr);
        // The view has to be the draw target before fbo is sampled, since GL leaves sampling from
        // the texture being drawn into undefined.
        FboBindAsRenderTarget(view);
        gl.ActiveTexture(GL_TEXTURE0);
        FboBindColorAsTexture(fbo, 0);
        GLint bound = 0;
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(GLuint(bound), fbo->colorTexture);
        // Black with zero alpha differs from both expected colours, so a textured draw that did
        // nothing cannot pass.
        ClearTo(0, 0, 0, 0);
        // Source and view have the same size and the quad fills the view, so each pixel samples at
        // a texel centre and linear filtering blends in no neighbour.
        drawer.Textured(-1.0f, -1.0f, 1.0f, 1.0f);
        EXPECT_EQ(ReadPixel(view, 5, 5), Expected(c, clear));
        EXPECT_EQ(ReadPixel(view, kWidth - 5, kHeight - 5), Expected(c, quad));
        gl.BindTexture(GL_TEXTURE_2D, 0);
        FboDestroy(view);
        FboDestroy(fbo);
        // Destroying a target also resets the recorded draw handle to 0, so a later target that is
        // given the same GL name is not taken for one already bound.
        EXPECT_EQ(currentDrawFramebuffer, 0u);
    }
    EXPECT_EQ(diagnostics, "");  // desktop GL writes no creation line
}

TEST_F(FboTest, ColourTextureClampsAndFiltersLinearly) {
    FramebufferObjectGL *fbo = FboCreate(16, 16, 1, false, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, fbo->colorTexture);
    // names and expected are parallel arrays; the index printed on failure tells which parameter
    // was wrong.
    const GLenum names[] = {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER};
    const GLint expected[] = {GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR};
    for (int i = 0; i < 4; ++i) {
        GLint value = 0;
        gl.GetTexParameteriv(GL_TEXTURE_2D, names[i], &value);
        EXPECT_EQ(value, expected[i]) << i;
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    FboDestroy(fbo);
}

TEST_F(FboTest, PackedDepthStencilHoldsDepthAndStencil) {
    QuadDrawer drawer;
    FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    // The packed renderbuffer is kept in zStencilBuffer, and the two fields for separate buffers
    // stay 0. DepthStencilStorageFollowsTheFeatures checks the reverse case.
    EXPECT_NE(fbo->zStencilBuffer, 0u);
    EXPECT_EQ(fbo->zBuffer, 0u);
    EXPECT_EQ(fbo->stencilBuffer, 0u);
    FboBindAsRenderTarget(fbo);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearDepth(1.0);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

    // The left half marks the stencil; then only marked pixels take a full-size quad.
    glstate.stencilTest.enable();
    // The test passes everywhere and the REPLACE below writes the reference value, so the covered
    // half of the stencil becomes 1 while the rest keeps the cleared 0.
    glstate.stencilFunc.set(GL_ALWAYS, 1, 0xFF);
    glstate.stencilOp.set(GL_KEEP, GL_KEEP, GL_REPLACE);
    glstate.stencilMask.set(0xFF);
    // With colour writes off, the marking quad leaves its trace in the stencil alone. They have to
    // be back on before the second quad, or the red would not appear.
    glstate.colorMask.set(false, false, false, false);
    drawer.Solid(-1.0f, -1.0f, 0.0f, 1.0f, 0, 0, 0, 0);
    glstate.colorMask.set(true, true, true, true);
    // Now the stencil value must equal 1 and is kept as it is. Pixel (5, 5) passes and turns red;
    // (59, 5) holds 0 and keeps the cleared colour.
    glstate.stencilFunc.set(GL_EQUAL, 1, 0xFF);
    glstate.stencilOp.set(GL_KEEP, GL_KEEP, GL_KEEP);
    drawer.Solid(-1.0f, -1.0f, 1.0f, 1.0f, 1, 0, 0, 1);
    glstate.stencilTest.disable();
    EXPECT_EQ(ReadPixel(fbo, 5, 5), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(ReadPixel(fbo, kWidth - 5, 5), (Rgba{0, 0, 0, 0}));

    // Depth: the quad at depth 0 (window 0.5) passes LESS against the cleared 1.0 once, and a
    // second one at the same depth does not.
    glstate.depthTest.enable();
    glstate.depthFunc.set(GL_LESS);
    glstate.depthWrite.set(true);
    drawer.Solid(-1.0f, -1.0f, 1.0f, 1.0f, 0, 1, 0, 1);
    drawer.Solid(-1.0f, -1.0f, 1.0f, 1.0f, 0, 0, 1, 1);
    glstate.depthTest.disable();
    // Read in the half the stencil part left black: the green quad passed with 0.5 < 1.0, and the
    // blue one failed with 0.5 < 0.5.
    EXPECT_EQ(ReadPixel(fbo, kWidth - 5, 5), (Rgba{0, 255, 0, 255}));
    FboDestroy(fbo);
}

// Feature records this machine cannot produce: which depth-stencil storage each one gets.
struct StorageCase {
    const char *name;
    bool gles, gles3, packed, depth24;
    // The length also tells the kinds apart in the checks below: one entry means packed storage,
    // two mean a depth buffer followed by a stencil buffer.
    std::vector<GLenum> formats;  // renderbuffer storage, in order
    const char *line;             // the creation line, or "" for none
};

TEST_F(FboTest, DepthStencilStorageFollowsTheFeatures) {
    // The rows show the order of choice. Desktop and ES3 get packed storage even with the packed
    // flag off, ES2 needs that flag, and without it OES_depth24 decides between 24 and 16 bits for
    // the separate depth buffer.
    const StorageCase cases[] = {
        {"desktop", false, false, false, false, {GL_DEPTH24_STENCIL8}, ""},
        {"es packed", true, false, true, false, {GL_DEPTH24_STENCIL8}, "Creating 64 x 32 FBO using DEPTH24_STENCIL8"},
        {"es3", true, true, false, false, {GL_DEPTH24_STENCIL8}, "Creating 64 x 32 FBO using DEPTH24_STENCIL8"},
        {"es depth24", true, false, false, true, {GL_DEPTH_COMPONENT24, GL_STENCIL_INDEX8},
         "Creating 64 x 32 FBO using separate stencil"},
        {"es depth16", true, false, false, false, {GL_DEPTH_COMPONENT16, GL_STENCIL_INDEX8},
         "Creating 64 x 32 FBO using separate stencil"},
    };
    for (const StorageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, because a creation line left from the row before would satisfy
        // the search for this one.
        diagnostics.clear();
        gpuFeatures.isGLES = c.gles;
        gpuFeatures.isGLES3 = c.gles3;
        gpuFeatures.OES_packed_depth_stencil = c.packed;
        gpuFeatures.OES_depth24 = c.depth24;
        // Started after the features are set and before the target is created, so it holds the
        // calls of this one creation.
        GlCallRecorder recorder({"glRenderbufferStorage", "glFramebufferRenderbuffer", "glCheckFramebufferStatus"});
        FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
        std::vector<platform::GlCall> expected;
        for (GLenum format : c.formats)
            expected.push_back(MakeGlCall("glRenderbufferStorage", GL_RENDERBUFFER, format, kWidth, kHeight));
        // Compares the whole list, so an extra storage call or stencil before depth fails as well
        // as a wrong format.
        EXPECT_EQ(recorder.CallsNamed("glRenderbufferStorage"), expected);
        // Depth and stencil attachments each get a renderbuffer (the packed one twice).
        const auto attachments = recorder.CallsNamed("glFramebufferRenderbuffer");
        // Fatal, because the lines below index the first two entries.
        ASSERT_GE(attachments.size(), 2u);
        // Recorded arguments are text, hence to_string. In glFramebufferRenderbuffer argument 1 is
        // the attachment point and argument 3 the renderbuffer name.
        EXPECT_EQ(attachments[0].args[1], std::to_string(GL_DEPTH_ATTACHMENT));
        EXPECT_EQ(attachments[1].args[1], std::to_string(GL_STENCIL_ATTACHMENT));
        // Equal names on both attachments mean one shared packed renderbuffer; different names
        // mean two separate ones.
        EXPECT_EQ(attachments[0].args[3] == attachments[1].args[3], c.formats.size() == 1);
        // An empty line stands for silence: no text containing "Creating" may have been logged at
        // all.
        if (c.line[0]) {
            EXPECT_NE(diagnostics.find(c.line), std::string::npos) << diagnostics;
        } else {
            EXPECT_EQ(diagnostics.find("Creating"), std::string::npos) << diagnostics;
        }
        // llvmpipe takes the packed storage and refuses separate depth and stencil buffers;
        // a refused target is gone, with the driver's answer logged.
        if (c.formats.size() == 1) {
            EXPECT_NE(fbo, nullptr);
        } else if (fbo == nullptr) {
            EXPECT_NE(diagnostics.find("E: GL_FRAMEBUFFER_UNSUPPORTED"), std::string::npos) << diagnostics;
            EXPECT_EQ(currentDrawFramebuffer, 0u);
        }
        // Also reached when a driver does accept separate buffers. Packed and separate storage
        // exclude each other, so exactly one of the two sets of fields may be filled.
        if (fbo != nullptr) {
            EXPECT_EQ(fbo->zStencilBuffer != 0, c.formats.size() == 1);
            EXPECT_EQ(fbo->zBuffer != 0, c.formats.size() == 2);
            EXPECT_EQ(fbo->stencilBuffer != 0, c.formats.size() == 2);
            FboDestroy(fbo);
        }
    }
}

// The status FakeStatus hands out. It sits outside the function because a plain function pointer
// in the GL table can carry no state of its own.
GLenum fakeStatus = 0;
// Has to match the signature and calling convention of glCheckFramebufferStatus to take its place
// in the table. It ignores the target and makes any framebuffer look refused, whatever the driver
// thinks of it.
GLenum APIENTRY FakeStatus(GLenum) {
    return fakeStatus;
}

TEST_F(FboTest, TargetThatIsNotCompleteIsDestroyedAndNoneReturned) {
    struct Case {
        GLenum status;
        const char *line;
    };
    // The first two statuses are logged by name. The third falls to the general message, which
    // prints the number in decimal: GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT is 0x8CD7, or
    // 36055.
    const Case cases[] = {
        {GL_FRAMEBUFFER_UNSUPPORTED, "E: GL_FRAMEBUFFER_UNSUPPORTED"},
        {GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT, "E: GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT"},
        {GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT, "E: Other framebuffer error: 36055"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        diagnostics.clear();
        fakeStatus = c.status;
        // The fake goes in before the recorder starts, and the real function comes back after the
        // recorder's block has ended, so the two stay nested.
        gl.CheckFramebufferStatus = FakeStatus;
        {
            GlCallRecorder recorder({"glDeleteFramebuffers", "glDeleteTextures", "glDeleteRenderbuffers",
                                     "glCheckFramebufferStatus"});
            EXPECT_EQ(FboCreate(kWidth, kHeight, 1, true, Fbo8888), nullptr);
            // One status query, then one delete call for each kind of object. A single
            // renderbuffer delete is enough because this context uses packed depth and stencil; a
            // missing call here would be a leak on every refusal.
            EXPECT_EQ(recorder.Count("glCheckFramebufferStatus"), 1u);
            EXPECT_EQ(recorder.Count("glDeleteFramebuffers"), 1u);
            EXPECT_EQ(recorder.Count("glDeleteTextures"), 1u);
            EXPECT_EQ(recorder.Count("glDeleteRenderbuffers"), 1u);
        }
        gl.CheckFramebufferStatus = gfx_test::RealGlFunctions().CheckFramebufferStatus;
        EXPECT_NE(diagnostics.find(c.line), std::string::npos) << diagnostics;
        EXPECT_EQ(currentDrawFramebuffer, 0u);
    }
}

TEST_F(FboTest, DriverRefusalsGiveNone) {
    // A zero-sized colour attachment, and a texture without storage (colour depth 4), are not
    // complete on the real driver.
    EXPECT_EQ(FboCreate(0, 0, 1, true, Fbo8888), nullptr);
    {
        GlCallRecorder recorder({"glTexImage2D"});
        EXPECT_EQ(FboCreate(kWidth, kHeight, 1, true, FboColorDepth(4)), nullptr);
        // Shows why the second target is refused: no image was ever specified for its colour
        // texture, so the attachment has nothing behind it.
        EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);
    }
    // Looks for the common prefix alone, since which status a driver reports for these targets is
    // its own choice.
    EXPECT_NE(diagnostics.find("E: "), std::string::npos);
    EXPECT_EQ(currentDrawFramebuffer, 0u);
}

TEST_F(FboTest, ExtFunctionsServeDriversWithoutTheCoreForm) {
    // The context itself is unchanged; the two flags by themselves steer the code to the EXT entry
    // points.
    gpuFeatures.ARB_framebuffer_object = false;
    gpuFeatures.EXT_framebuffer_object = true;
    GlCallRecorder recorder({"glGenFramebuffers", "glGenFramebuffersEXT", "glRenderbufferStorageEXT",
                             "glBindFramebuffer", "glBindFramebufferEXT", "glDeleteFramebuffersEXT",
                             "glBindRenderbuffer", "glCheckFramebufferStatus"});
    FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    // Such a driver may have no core entry points at all.
    for (const char *core : {"glGenFramebuffers", "glBindFramebuffer", "glBindRenderbuffer", "glCheckFramebufferStatus"})
        EXPECT_EQ(recorder.Count(core), 0u) << core;
    EXPECT_EQ(recorder.Count("glGenFramebuffersEXT"), 1u);
    // This path asks for the unsized GL_DEPTH_STENCIL, where the core path asks for
    // GL_DEPTH24_STENCIL8.
    EXPECT_EQ(recorder.CallsNamed("glRenderbufferStorageEXT"),
              (std::vector{MakeGlCall("glRenderbufferStorageEXT", GL_RENDERBUFFER, GL_DEPTH_STENCIL, kWidth, kHeight)}));
    // Creation left the target recorded as bound; forgetting that makes the next call issue a real
    // bind to look at.
    currentDrawFramebuffer = 0;
    recorder.Clear();
    FboBindAsRenderTarget(fbo);
    // The EXT form binds to GL_FRAMEBUFFER, which sets drawing and reading together, not to the
    // separate draw target.
    EXPECT_EQ(recorder.CallsNamed("glBindFramebufferEXT"),
              (std::vector{MakeGlCall("glBindFramebufferEXT", GL_FRAMEBUFFER, fbo->handle)}));
    ClearTo(0, 1, 0, 1);
    EXPECT_EQ(ReadPixel(fbo, 1, 1), (Rgba{0, 255, 0, 255}));
    // ReadPixel binds through the core function, so its calls have to be dropped before counting
    // what FboDestroy does.
    recorder.Clear();
    FboDestroy(fbo);
    EXPECT_EQ(recorder.Count("glDeleteFramebuffersEXT"), 1u);
    EXPECT_EQ(recorder.Count("glBindFramebuffer"), 0u);

    // With neither extension on desktop there is no way to make a target, and the result is null
    // before any of the recorded functions is called.
    gpuFeatures.EXT_framebuffer_object = false;
    recorder.Clear();
    EXPECT_EQ(FboCreate(kWidth, kHeight, 1, true, Fbo8888), nullptr);
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(FboTest, BindAsRenderTargetBindsOnlyOnChangeButAlwaysSetsTheViewport) {
    FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    // Values that no target size would produce, so the viewport call seen below can only come from
    // the stored state.
    glstate.viewport.set(3, 4, 20, 10);
    {
        GlCallRecorder recorder({"glBindFramebuffer", "glViewport"});
        FboBindAsRenderTarget(fbo);  // still bound from creation
        EXPECT_EQ(recorder.Calls(), (std::vector{MakeGlCall("glViewport", 3, 4, 20, 10)}));
    }
    // Both the real binding and the recorded handle are reset, as changing one alone would make
    // the next call skip a bind it needs or check against a false state.
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    currentDrawFramebuffer = 0;
    {
        GlCallRecorder recorder({"glBindFramebuffer", "glViewport"});
        FboBindAsRenderTarget(fbo);
        // The full list fixes the order too: the bind comes first, then the viewport.
        EXPECT_EQ(recorder.Calls(), (std::vector{MakeGlCall("glBindFramebuffer", GL_DRAW_FRAMEBUFFER, fbo->handle),
                                                 MakeGlCall("glViewport", 3, 4, 20, 10)}));
    }
    GLint drawn = 0;
    // Asks the driver as well, so the recorded handle and the real binding are both confirmed.
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawn);
    EXPECT_EQ(GLuint(drawn), fbo->handle);
    EXPECT_EQ(currentDrawFramebuffer, fbo->handle);
    FboDestroy(fbo);
}

TEST_F(FboTest, DrawBindingTargetFollowsTheFeatures) {
    FramebufferObjectGL *fbo = FboCreate(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    struct Case {
        const char *name;
        bool gles, gles3, nvBlit, arb;
        const char *function;
        GLenum target;
    };
    // A separate draw target is used on desktop with ARB, on ES3 and on ES2 with
    // NV_framebuffer_blit. The other two rows have to bind GL_FRAMEBUFFER, and the desktop row
    // without ARB also switches to the EXT function.
    const Case cases[] = {
        {"desktop", false, false, false, true, "glBindFramebuffer", GL_DRAW_FRAMEBUFFER},
        {"desktop ext only", false, false, false, false, "glBindFramebufferEXT", GL_FRAMEBUFFER},
        {"es2", true, false, false, false, "glBindFramebuffer", GL_FRAMEBUFFER},
        {"es2 nv blit", true, false, true, false, "glBindFramebuffer", GL_DRAW_FRAMEBUFFER},
        {"es3", true, true, false, false, "glBindFramebuffer", GL_DRAW_FRAMEBUFFER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gpuFeatures.isGLES = c.gles;
        gpuFeatures.isGLES3 = c.gles3;
        gpuFeatures.NV_framebuffer_blit = c.nvBlit;
        gpuFeatures.ARB_framebuffer_object = c.arb;
        // All rows use the same target, so without this reset each bind after the first would be
        // skipped as already done.
        currentDrawFramebuffer = 0;
        GlCallRecorder recorder({"glBindFramebuffer", "glBindFramebufferEXT"});
        FboBindAsRenderTarget(fbo);
        EXPECT_EQ(recorder.Calls(), (std::vector{MakeGlCall(c.function, c.target, fbo->handle)}));
    }
    // The last row leaves an ES3 record behind. FboDestroy picks its functions by these features
    // too, so the real ones return first.
    gpuFeatures = savedFeatures_;
    FboDestroy(fbo);
}

TEST_F(FboTest, WrappedFramebufferIsNotDeleted) {
    auto *native = new FramebufferObjectGL;
    // Handle 0 is GL's default framebuffer, which the program does not own. nativeFbo marks the
    // record as a wrapper, and FboDestroy must then make no GL call for it.
    native->handle = 0;
    native->nativeFbo = true;
    GlCallRecorder recorder;
    FboDestroy(native);
    EXPECT_TRUE(recorder.Calls().empty());
}

class TestManager : public TestFramebufferManagerGL {
public:
    using FramebufferManagerGL::BlitTargets;
};

constexpr uint32_t kFbAddress = 0x88000;

// A guest buffer of 64 x 32 pixels drawn at twice the size.
EmulatedFramebuffer MakeFramebuffer(uint32_t address, uint32_t format) {
    // Starts from all zeros, so fields not named below are 0 or null.
    EmulatedFramebuffer fb{};
    fb.fbAddress = address;
    fb.format = format;
    fb.width = fb.bufferWidth = fb.drawnWidth = kWidth;
    fb.height = fb.bufferHeight = fb.drawnHeight = kHeight;
    // The guest size stays 64 x 32 while the target is 128 x 64, so guest pixel (28, 10) starts at
    // host pixel (56, 20). Code that mixes the two units gives visibly wrong results in the copy
    // tests.
    fb.renderWidth = 2 * kWidth;
    fb.renderHeight = 2 * kHeight;
    // Stays null when creation fails, so callers check Target() before going on. They also destroy
    // the target themselves; creating it leaves it bound for drawing.
    fb.backendObject = FboCreate(fb.renderWidth, fb.renderHeight, 1, true, FboColorDepthForFormat(format));
    return fb;
}

FramebufferObjectGL *Target(const EmulatedFramebuffer &fb) {
    return static_cast<FramebufferObjectGL *>(fb.backendObject);
}

// GL reports the 2D binding of the active unit alone, so this switches to the asked unit and back.
// A check with ActiveUnit afterwards therefore still sees what the code under test left.
GLuint TextureOnUnit(GLenum unit) {
    GLint active = 0, bound = 0;
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    gl.ActiveTexture(unit);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    gl.ActiveTexture(GLenum(active));
    return GLuint(bound);
}

GLenum ActiveUnit() {
    GLint active = 0;
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    return GLenum(active);
}

TEST_F(FboTest, TempTargetsAreReusedBySizeAndDepth) {
    TestManager manager;
    TextureCache textures;
    manager.SetTextureCache(&textures);
    gpuStats.flipCount = 7;
    // 12 is just a recognisable value: whether it survives tells if the manager touched the
    // texture state.
    textures.lastBoundTexture = 12;
    geDerived.textureChanged = 0;

    FramebufferObjectGL *first = manager.GetTempFbo(kWidth, kHeight, Fbo8888);
    ASSERT_NE(first, nullptr);
    // Making a target binds its new colour texture, so the cache can no longer trust its last
    // bound name. It is set to -1, which no texture has, and the change is flagged for the next
    // draw.
    EXPECT_EQ(textures.lastBoundTexture, GLuint(-1));
    EXPECT_EQ(geDerived.textureChanged, GeTextureChange::ParamsOnly);
    EXPECT_EQ(currentDrawFramebuffer, first->handle);
    EXPECT_EQ(ReadPixel(first, kWidth - 1, kHeight - 1), (Rgba{0, 0, 0, 0}));  // cleared

    textures.lastBoundTexture = 12;
    geDerived.textureChanged = 0;
    // The count moves from 7 to 9 so that the hit below can be seen renewing lastFrameUsed, which
    // is what keeps a target in use from ageing out.
    gpuStats.flipCount = 9;
    EXPECT_EQ(manager.GetTempFbo(kWidth, kHeight, Fbo8888), first);
    EXPECT_EQ(textures.lastBoundTexture, 12u);  // a hit leaves the texture state alone
    EXPECT_EQ(geDerived.textureChanged, 0);
    EXPECT_EQ(manager.TempFbos().begin()->second.lastFrameUsed, 9u);

    // Each request differs from the first in one part of the key: the colour depth here, a single
    // row of height on the next line.
    FramebufferObjectGL *other = manager.GetTempFbo(kWidth, kHeight, Fbo565);
    FramebufferObjectGL *taller = manager.GetTempFbo(kWidth, kHeight + 1, Fbo8888);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(taller, nullptr);
    EXPECT_NE(other, first);
    EXPECT_NE(taller, first);
    EXPECT_EQ(other->colorDepth, Fbo565);
    EXPECT_EQ(manager.TempFbos().size(), 3u);
    // The key holds the depth from bit 32 up, the width in bits 16 to 31 and the height in the low
    // 16. 64 x 32 gives 0x400020 in the lower half. The depth is widened to 64 bits first, or the
    // shift by 32 would be undefined.
    EXPECT_EQ(manager.TempFbos().count((uint64_t(Fbo565) << 32) | (uint32_t(kWidth) << 16) | kHeight), 1u);
}

TEST_F(FboTest, TempTargetKeepsTheStateItClearsWith) {
    TestManager manager;
    // A state that would spoil a clear: a one-pixel scissor, green and alpha writes off, depth
    // writes off and half of the stencil bits masked. The manager has to open all this for its
    // clear and then put it back.
    glstate.scissorTest.enable();
    glstate.scissorRect.set(0, 0, 1, 1);
    glstate.colorMask.set(true, false, true, false);
    glstate.depthWrite.set(false);
    glstate.stencilMask.set(0x0F);
    FramebufferObjectGL *fbo = manager.GetTempFbo(kWidth, kHeight, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    // Asked from the driver and not from glstate, so a state restored in the record but not in GL
    // would be noticed.
    EXPECT_TRUE(gl.IsEnabled(GL_SCISSOR_TEST));
    GLboolean mask[4] = {};
    gl.GetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ(std::vector<int>(mask, mask + 4), (std::vector<int>{1, 0, 1, 0}));
    GLint stencilMask = 0;
    gl.GetIntegerv(GL_STENCIL_WRITEMASK, &stencilMask);
    EXPECT_EQ(stencilMask, 0x0F);
    glstate.scissorTest.disable();
    glstate.colorMask.set(true, true, true, true);
    glstate.depthWrite.set(true);
    glstate.stencilMask.set(0xFF);
    // The clear ignored the one-pixel scissor.
    EXPECT_EQ(ReadPixel(fbo, kWidth - 1, kHeight - 1), (Rgba{0, 0, 0, 0}));
}

TEST_F(FboTest, TempTargetsAgeOutByFlipCount) {
    struct Case {
        uint32_t usedAt, decimateAt;
        bool kept;
    };
    // A target survives an age of 3 flips and goes at 4. The last two rows cross the 32-bit wrap:
    // from 0xFFFFFFFE to 1 is 3 flips and to 2 is 4, so the age has to be an unsigned difference
    // and not a comparison of counts.
    const Case cases[] = {
        {10, 10, true}, {10, 13, true}, {10, 14, false}, {0xFFFFFFFE, 1, true}, {0xFFFFFFFE, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decimateAt);
        // A new manager for each row, so one target at most is held and the size check speaks for
        // this row alone.
        TestManager manager;
        gpuStats.flipCount = c.usedAt;
        ASSERT_NE(manager.GetTempFbo(16, 16, Fbo8888), nullptr);
        gpuStats.flipCount = c.decimateAt;
        manager.DecimateTempFbos();
        EXPECT_EQ(manager.TempFbos().size(), c.kept ? 1u : 0u);
    }
}

TEST_F(FboTest, TempTargetThatCannotBeMadeIsNotKept) {
    TestManager manager;
    fakeStatus = GL_FRAMEBUFFER_UNSUPPORTED;
    gl.CheckFramebufferStatus = FakeStatus;
    EXPECT_EQ(manager.GetTempFbo(kWidth, kHeight, Fbo8888), nullptr);
    EXPECT_TRUE(manager.TempFbos().empty());
    gl.CheckFramebufferStatus = gfx_test::RealGlFunctions().CheckFramebufferStatus;
    // The same request works once the driver agrees, which shows that the failure was not stored
    // under its key.
    EXPECT_NE(manager.GetTempFbo(kWidth, kHeight, Fbo8888), nullptr);
}

// A manager drawing to a 64 x 32 guest buffer at twice the size: left half red, right half
// green in host pixels.
class BindColorTest : public FboTest {
protected:
    void SetUp() override {
        FboTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // checked here before a target is made.
        if (HasFatalFailure())
            return;
        fb_ = MakeFramebuffer(kFbAddress, GeBufferFormat::Rgba8888);
        ASSERT_NE(Target(fb_), nullptr);
        manager_.currentRenderTarget = &fb_;
        // Has to cover the full 128 x 64 and be stored before the bind that sends it; with the
        // base fixture's 64 x 32 the green quad would land in the wrong place.
        glstate.viewport.set(0, 0, 2 * kWidth, 2 * kHeight);
        FboBindAsRenderTarget(Target(fb_));
        QuadDrawer drawer;
        ClearTo(1, 0, 0, 1);
        // Runs from the middle to the right edge, host x 64 to 127.
        drawer.Solid(0.0f, -1.0f, 1.0f, 1.0f, 0, 1, 0, 1);
        g_Config.bDisableSlowFramebufEffects = false;
        geDerived.skipDrawReason = 0;
        // Minimum above maximum stands for empty bounds. A test that needs draw bounds sets its
        // own.
        geDerived.throughUVMinU = geDerived.throughUVMinV = 512;
        geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0;
    }
    // Leaves unit 0 active with both units empty and destroys the buffer's target before the base
    // class resets the bindings and checks for GL errors.
    void TearDown() override {
        gl.ActiveTexture(GL_TEXTURE1);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        FboDestroy(Target(fb_));
        FboTest::TearDown();
    }

    // The temporary target the manager made, or null.
    FramebufferObjectGL *Copy() const {
        // Takes the first entry, which is enough while a test causes a single copy. The manager
        // owns the target, so callers must not destroy it.
        return manager_.TempFbos().empty() ? nullptr : manager_.TempFbos().begin()->second.fbo;
    }

    TestManager manager_;
    EmulatedFramebuffer fb_{};
};

TEST_F(BindColorTest, OwnBufferIsSampledFromACopy) {
    // A null framebuffer means the current render target. Sampling it while drawing into it would
    // be a feedback loop, so a copy is bound in its place.
    manager_.BindFramebufferColor(GL_TEXTURE1, kFbAddress, nullptr, BindFramebufferColorFlags::MayCopy);
    FramebufferObjectGL *copy = Copy();
    ASSERT_NE(copy, nullptr);
    // The copy has the render size of 128 x 64, not the guest size.
    EXPECT_EQ(copy->width, 2 * kWidth);
    EXPECT_EQ(copy->height, 2 * kHeight);
    EXPECT_EQ(TextureOnUnit(GL_TEXTURE1), copy->colorTexture);
    EXPECT_EQ(ActiveUnit(), GLenum(GL_TEXTURE0));
    // One pixel from each half, x 10 and x 118, shows that the copy spans the whole width.
    EXPECT_EQ(ReadPixel(copy, 10, 10), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(ReadPixel(copy, 2 * kWidth - 10, 10), (Rgba{0, 255, 0, 255}));
    // Drawing goes on into the buffer itself.
    GLint drawn = 0;
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawn);
    EXPECT_EQ(GLuint(drawn), Target(fb_)->handle);
    EXPECT_EQ(geDerived.skipDrawReason, 0u);
}

TEST_F(BindColorTest, CopyCoversOnlyTheDrawBoundsWhenAsked) {
    struct Case {
        uint32_t flags;
        int x, y;  // guest pixels of the copied 8 x 4 block
    };
    // The bounds set below, 28 to 36 by 10 to 14, make the 8 x 4 guest block, which is 16 x 8 host
    // pixels. The second row moves it by the texture offset of 6 and 3.
    const uint32_t bounds = BindFramebufferColorFlags::MayCopy | BindFramebufferColorFlags::CopyDrawBounds;
    const Case cases[] = {
        {bounds, 28, 10},
        {bounds | BindFramebufferColorFlags::ApplyTextureOffset, 28 + 6, 10 + 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Temporary targets are reused by size and depth and cleared when made, so a shared
        // manager would still show the first row's block in the second.
        TestManager manager;
        manager.currentRenderTarget = &fb_;
        FboBindAsRenderTarget(Target(fb_));
        geDerived.throughUVMinU = 28;
        geDerived.throughUVMinV = 10;
        geDerived.throughUVMaxU = 36;
        geDerived.throughUVMaxV = 14;
        geDerived.curTextureXOffset = 6;
        geDerived.curTextureYOffset = 3;
        // Passing the render target explicitly counts as the own buffer too, just like null in the
        // test above.
        manager.BindFramebufferColor(GL_TEXTURE0, kFbAddress, &fb_, c.flags);
        ASSERT_EQ(manager.TempFbos().size(), 1u);
        FramebufferObjectGL *copy = manager.TempFbos().begin()->second.fbo;
        // Host pixels: inside the block the source (red left of host x 64), outside still cleared.
        const int hx = 2 * c.x, hy = 2 * c.y;
        const Rgba inside = ReadPixel(copy, hx + 1, hy + 1);
        EXPECT_EQ(inside, hx + 1 < kWidth ? (Rgba{255, 0, 0, 255}) : (Rgba{0, 255, 0, 255}));
        EXPECT_EQ(ReadPixel(copy, hx + 15, hy + 7), (Rgba{0, 255, 0, 255}));
        EXPECT_EQ(ReadPixel(copy, hx - 1, hy + 1), (Rgba{0, 0, 0, 0}));
        EXPECT_EQ(ReadPixel(copy, hx + 16, hy + 1), (Rgba{0, 0, 0, 0}));
        EXPECT_EQ(ReadPixel(copy, hx + 1, hy + 8), (Rgba{0, 0, 0, 0}));
    }
}

TEST_F(BindColorTest, OwnColourIsBoundWhenNoCopyIsAllowed) {
    // Lies 0x8000 above the first buffer, well clear of the 0x2000 bytes that 64 x 32 pixels of 4
    // bytes take up.
    EmulatedFramebuffer other = MakeFramebuffer(kFbAddress + 0x8000, GeBufferFormat::Rgba8888);
    ASSERT_NE(Target(other), nullptr);
    struct Case {
        const char *name;
        EmulatedFramebuffer *framebuffer;
        uint32_t flags;
        bool disableSlow, stepping;
    };
    // Each row removes one condition for a copy: the flag, the buffer being the one drawn to, slow
    // effects being allowed, or the GPU not being stepped. Any one missing is enough to bind the
    // buffer's own texture.
    const Case cases[] = {
        {"no copy flag", nullptr, 0, false, false},
        {"another buffer", &other, BindFramebufferColorFlags::MayCopy, false, false},
        {"slow effects off", nullptr, BindFramebufferColorFlags::MayCopy, true, false},
        {"stepping", nullptr, BindFramebufferColorFlags::MayCopy, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bDisableSlowFramebufEffects = c.disableSlow;
        gpuSteppingActive = c.stepping;
        manager_.BindFramebufferColor(GL_TEXTURE1, kFbAddress, c.framebuffer, c.flags);
        EmulatedFramebuffer *expected = c.framebuffer ? c.framebuffer : &fb_;
        EXPECT_EQ(TextureOnUnit(GL_TEXTURE1), Target(*expected)->colorTexture);
        EXPECT_EQ(ActiveUnit(), GLenum(GL_TEXTURE0));
        EXPECT_TRUE(manager_.TempFbos().empty());
    }
    // The fixture destroys fb_ alone, so this second target is released here.
    FboDestroy(Target(other));
}

TEST_F(BindColorTest, BufferWithoutTargetUnbindsAndMarksTheDraw) {
    EmulatedFramebuffer empty{};
    empty.fbAddress = kFbAddress;
    struct Case {
        const char *name;
        EmulatedFramebuffer *framebuffer;
        bool buffered;
    };
    // Two ways to the same result: a buffer with a null target while rendering is buffered, and a
    // buffer with a good target while it is not.
    const Case cases[] = {
        {"no render target", &empty, true},
        {"unbuffered", &fb_, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set beforehand so the check below can tell that the new reason is added to the old one
        // and does not replace it.
        geDerived.skipDrawReason = GeSkipDraw::FrameSkip;
        manager_.bufferedRendering = c.buffered;
        gl.ActiveTexture(GL_TEXTURE1);
        // Puts a real texture on unit 1 first; otherwise finding 0 there would not prove that
        // anything was unbound.
        gl.BindTexture(GL_TEXTURE_2D, Target(fb_)->colorTexture);
        gl.ActiveTexture(GL_TEXTURE0);
        manager_.BindFramebufferColor(GL_TEXTURE1, kFbAddress, c.framebuffer, BindFramebufferColorFlags::MayCopy);
        EXPECT_EQ(TextureOnUnit(GL_TEXTURE1), 0u);
        EXPECT_EQ(ActiveUnit(), GLenum(GL_TEXTURE0));
        EXPECT_EQ(geDerived.skipDrawReason, GeSkipDraw::FrameSkip | GeSkipDraw::Framebuffer);
        EXPECT_TRUE(manager_.TempFbos().empty());
    }
}

}  // namespace
