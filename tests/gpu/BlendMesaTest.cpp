/*
 * Checks the blend state derived from GE registers by rendering with it through OpenGL and reading
 * a pixel back. Each test writes register values, has ComputeBlendSetup fill a BlendSetup and
 * hands that to MesaBlender::Draw, which lays a source colour over a cleared destination. The
 * pixel is then compared with a value worked out on the CPU from the same register numbers. Init
 * must succeed before the first Draw, which relies on the program Init builds and on the vertex
 * array, framebuffer and viewport it leaves bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GPUState.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"

using platform::gl;
using namespace gpu_test;

namespace {

// Channels in the order red, green, blue, alpha, 0 to 255. They are ints so that 255 - x and
// products of two channels do not wrap.
struct Rgba {
    int c[4];
};

// Draws one colour over a cleared 4x4 RGBA8 target with a blend state and reads a pixel.
class MesaBlender {
public:
    // Returns false if a shader does not compile, the program does not link or the framebuffer is
    // incomplete. Names not yet created at that point stay 0, which the GL delete calls in the
    // destructor ignore.
    bool Init() {
        const char *vs = "#version 330 core\n"
                         "layout(location = 0) in vec2 pos;\n"
                         "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
        const char *fs = "#version 330 core\n"
                         "uniform vec4 color;\n"
                         "out vec4 fragColor;\n"
                         "void main() { fragColor = color; }\n";
        program_ = gl.CreateProgram();
        for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
            GLuint shader = gl.CreateShader(type);
            gl.ShaderSource(shader, 1, &text, nullptr);
            gl.CompileShader(shader);
            GLint ok = 0;
            gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
            if (!ok)
                return false;
            gl.AttachShader(program_, shader);
            // GL only marks an attached shader for deletion, so the program can still link; the
            // shader goes away with the program.
            gl.DeleteShader(shader);
        }
        gl.LinkProgram(program_);
        GLint linked = 0;
        gl.GetProgramiv(program_, GL_LINK_STATUS, &linked);
        if (!linked)
            return false;
        colorLocation_ = gl.GetUniformLocation(program_, "color");

        // One oversized triangle covers the whole target: its long edge runs from (3, -1) to (-1,
        // 3) and just touches the clip corner (1, 1).
        const float triangle[] = {-1, -1, 3, -1, -1, 3};
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);
        gl.GenBuffers(1, &vbo_);
        gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(triangle), triangle, GL_STATIC_DRAW);
        gl.EnableVertexAttribArray(0);
        gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

        gl.GenTextures(1, &texture_);
        gl.BindTexture(GL_TEXTURE_2D, texture_);
        // Eight bits per channel let a colour given as c / 255 come back as c. The storage starts
        // undefined, which is harmless as Draw clears it first.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        gl.Viewport(0, 0, 4, 4);
        return gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }

    // Must run while the GL context is still current. Blending is switched off and the default
    // framebuffer bound again, so neither setting outlives the object.
    ~MesaBlender() {
        gl.Disable(GL_BLEND);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
        gl.DeleteTextures(1, &texture_);
        gl.DeleteBuffers(1, &vbo_);
        gl.DeleteVertexArrays(1, &vao_);
        gl.DeleteProgram(program_);
    }

    Rgba Draw(const BlendSetup &blend, const Rgba &src, const Rgba &dst) {
        // An earlier Draw may have left blending on; a setup that is not enabled has to overwrite
        // the destination.
        gl.Disable(GL_BLEND);
        gl.ClearColor(dst.c[0] / 255.0f, dst.c[1] / 255.0f, dst.c[2] / 255.0f, dst.c[3] / 255.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        if (blend.enabled) {
            gl.Enable(GL_BLEND);
            gl.BlendFuncSeparate(Factor(blend.srcColor), Factor(blend.dstColor), Factor(blend.srcAlpha),
                                 Factor(blend.dstAlpha));
            gl.BlendEquationSeparate(Equation(blend.eqColor), Equation(blend.eqAlpha));
            // Red sits in the low byte: 0x4080C0 gives red 192, green 128 and blue 64. Without a
            // blend colour the constant is set to 0, so that one from an earlier Draw cannot
            // linger.
            const uint32_t c = blend.hasBlendColor ? blend.blendColor : 0;
            gl.BlendColor((c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f,
                          (c >> 24) / 255.0f);
        }
        // The program has to be current before the uniform is set, since Uniform4fv writes to the
        // program in use.
        gl.UseProgram(program_);
        const float color[4] = {src.c[0] / 255.0f, src.c[1] / 255.0f, src.c[2] / 255.0f, src.c[3] / 255.0f};
        gl.Uniform4fv(colorLocation_, 1, color);
        gl.DrawArrays(GL_TRIANGLES, 0, 3);
        uint8_t pixel[4] = {};
        gl.ReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        // GL keeps an error until it is asked for, so a bad call in Init also shows up here, at
        // the first Draw.
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        return {{pixel[0], pixel[1], pixel[2], pixel[3]}};
    }

private:
    // Turns a BlendSetup factor code into the GL enum at that position, for example 6 into
    // GL_SRC_ALPHA. A code above 15 fails the test without stopping it, so the mask keeps the
    // index inside the table.
    static GLenum Factor(uint8_t code) {
        static const GLenum factors[] = {
            GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
            GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_CONSTANT_COLOR,
            GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_SRC1_ALPHA,
            GL_ONE_MINUS_SRC1_ALPHA};
        EXPECT_LT(code, 16) << "factor code";
        return factors[code & 15];
    }
    // Works like Factor, with a modulo because a table of five entries cannot be indexed through a
    // bit mask.
    static GLenum Equation(uint8_t code) {
        static const GLenum equations[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN,
                                           GL_MAX};
        EXPECT_LT(code, 5) << "equation code";
        return equations[code % 5];
    }

    GLuint program_ = 0, vao_ = 0, vbo_ = 0, texture_ = 0, framebuffer_ = 0;
    GLint colorLocation_ = -1;
};

// The GE's blend of one channel, from its own factor and equation numbers.
int GeBlendChannel(int a, int b, int eq, uint32_t fixA, uint32_t fixB, const Rgba &s, const Rgba &d, int ch) {
    // Factors 2 to 5 mean the same on both sides, while 0 and 1 refer to the opposite side's
    // colour: the destination for A, the source for B. Codes 6 to 9 end up as -1, which is no
    // usable factor, so test cases must not use them.
    const int sc = s.c[ch], dc = d.c[ch], sa = s.c[3], da = d.c[3];
    auto common = [&](int f) {
        switch (f) {
        case 2: return sa;
        case 3: return 255 - sa;
        case 4: return da;
        case 5: return 255 - da;
        }
        return -1;
    };
    // From code 10 upwards the factor is the fixed colour's byte for this channel, with red
    // lowest.
    const int fs = a == 0 ? dc : a == 1 ? 255 - dc : a >= 10 ? int((fixA >> (8 * ch)) & 0xFF) : common(a);
    const int fd = b == 0 ? sc : b == 1 ? 255 - sc : b >= 10 ? int((fixB >> (8 * ch)) & 0xFF) : common(b);
    // With A=2, B=3 and addition, source 200 at alpha 128 over 30 gives 200*128/255 = 100.4 plus
    // 30*127/255 = 14.9, rounded to 115.
    const double st = sc * fs / 255.0, dt = dc * fd / 255.0;
    double v;
    switch (eq) {
    case 0: v = st + dt; break;
    case 1: v = st - dt; break;
    case 2: v = dt - st; break;
    // Minimum and maximum compare the plain colours; the factors play no part.
    case 3: v = std::min(sc, dc); break;
    default: v = std::max(sc, dc); break;
    }
    // A sum can reach 510 and a difference -255, so the result is limited after rounding.
    return std::clamp(int(std::lround(v)), 0, 255);
}

// The first colour of a pair is the source, the second the destination. Alphas of 255 and 0 drive
// the alpha factors to both ends of their range.
const Rgba kPairs[][2] = {
    {{{200, 100, 50, 128}}, {{30, 160, 220, 77}}},
    {{{255, 0, 128, 255}}, {{64, 255, 10, 0}}},
    {{{17, 240, 99, 200}}, {{250, 5, 133, 190}}},
};

// States the interface's blending carries out alone; the GE result is computed from the GE's
// definition and compared with what Mesa draws from the derived state.
TEST(BlendMesaTest, FixedFunctionBlendsMatchTheGeFormula) {
    REQUIRE_GL_CONTEXT();
    MesaBlender blender;
    ASSERT_TRUE(blender.Init());
    const struct {
        int a, b, eq;
        uint32_t fixA, fixB;
    } cases[] = {
        {2, 3, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {4, 5, 0, 0, 0}, {5, 4, 1, 0, 0},
        {2, 1, 2, 0, 0}, {3, 2, 0, 0, 0}, {0, 3, 1, 0, 0}, {0, 1, 3, 0, 0}, {2, 3, 4, 0, 0},
        // Fixed colours: exact ones, nearly white or black ones, and pairs with a trivial side.
        {10, 1, 0, 0x808080, 0}, {10, 0, 2, 0x336699, 0}, {10, 5, 0, 0xFFFFFF, 0},
        {2, 10, 0, 0, 0x4080C0}, {4, 10, 1, 0, 0x000000}, {2, 10, 0, 0, 0xFEFEFE},
        {10, 10, 0, 0xFFFFFF, 0x123456}, {10, 10, 0, 0x000000, 0x808080},
        {10, 10, 1, 0x123456, 0xFFFFFF}, {10, 10, 0, 0x203040, 0x000000}, {12, 3, 0, 0x010203, 0},
    };
    for (const auto &c : cases) {
        ResetGeState();
        geDerived.featureFlags = GpuFeature::BlendMinMax;
        SetReg(0xD2, 3);
        SetBlend(c.a, c.b, c.eq);
        SetReg(0xE0, c.fixA);
        SetReg(0xE1, c.fixB);
        // Draw's fragment shader outputs the source colour unchanged, so the comparison holds only
        // for states that need no help from a shader.
        ASSERT_EQ(ChooseBlendReplacement(false, 3), BlendReplace::Standard) << c.a << "," << c.b;
        BlendSetup blend{};
        ComputeBlendSetup(blend, false);
        ASSERT_TRUE(blend.enabled);
        for (const auto &pair : kPairs) {
            const Rgba out = blender.Draw(blend, pair[0], pair[1]);
            for (int ch = 0; ch < 3; ++ch) {
                const int want = GeBlendChannel(c.a, c.b, c.eq, c.fixA, c.fixB, pair[0], pair[1], ch);
                // One step of tolerance allows for the renderer rounding differently from the
                // double arithmetic.
                EXPECT_NEAR(out.c[ch], want, 1) << "A=" << c.a << " B=" << c.b << " eq=" << c.eq << std::hex
                                                << " fixA=" << c.fixA << " fixB=" << c.fixB << std::dec
                                                << " channel " << ch;
            }
            EXPECT_EQ(out.c[3], pair[1].c[3]) << "the stored alpha is kept";
        }
    }
}

// Logic operations that blending (with the fragment shader's help where the key asks for
// it) reproduces exactly.
TEST(BlendMesaTest, LogicOpApproximationsMatchTheOperation) {
    REQUIRE_GL_CONTEXT();
    MesaBlender blender;
    ASSERT_TRUE(blender.Init());
    const int ops[] = {0, 3, 5, 10, 12, 15};
    for (int op : ops) {
        ResetGeState();
        SetReg(0xD2, 3);
        SetReg(0x28, 1);
        SetReg(0xE6, op);
        BlendSetup blend{};
        ComputeBlendSetup(blend, false);
        // The shader's part of the operation is imitated by changing the source colour before the
        // draw, as MesaBlender's own shader just passes it on.
        const int shaderMode = LogicOpReplaceMode();
        for (const auto &pair : kPairs) {
            Rgba src = pair[0];
            for (int ch = 0; ch < 3; ++ch) {
                if (shaderMode == LogicOpReplace::OneOutput)
                    src.c[ch] = 255;
                else if (shaderMode == LogicOpReplace::Invert)
                    src.c[ch] = 255 - src.c[ch];
            }
            const Rgba out = blender.Draw(blend, src, pair[1]);
            for (int ch = 0; ch < 3; ++ch) {
                const int s = pair[0].c[ch], d = pair[1].c[ch];
                // The expected value uses the untouched source. For op 12 a source channel of 200
                // has to come out as 55, whether the shader mode or the blend state does the
                // inverting.
                const int want = op == 0 ? 0 : op == 3 ? s : op == 5 ? d : op == 10 ? 255 - d
                                 : op == 12 ? 255 - s : 255;
                EXPECT_EQ(out.c[ch], want) << "op=" << op << " channel " << ch;
            }
        }
    }
}

}  // namespace
