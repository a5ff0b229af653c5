/*
 * Turns shader keys into GLSL text, builds that text as programs in a real GL context and draws
 * with some of them. The key-pair test stops at compile and link, while the others send cases
 * through PixelDraw, which renders one flat quad, and compare the pixel it returns with numbers
 * worked out by hand. The text depends on the device in use and on g_Config and gpuFeatures, so a
 * test sets these before it asks for a shader. The GL context is shared as well: PixelDraw has to
 * exist before the first draw and leaves its framebuffer and vertex array bound while it lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "GPU/GLES/FragmentShaderGenerator.h"
#include "GPU/GLES/VertexShaderGenerator.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"
#include "tests/gles/ShaderGeneratorTestKeys.h"

using namespace shader_keys;
using platform::gl;

namespace {

// A writer failure is recorded without stopping the caller, which still gets whatever text is in
// the buffer. The vector starts zeroed and the result is read as a C string, so an untouched
// buffer gives an empty string.
std::string VertexText(uint64_t bits) {
    std::vector<char> buffer(kGlslShaderTextCapacity);
    EXPECT_TRUE(VertexShaderWriterGLES(MakeKey<VertexShaderKey>(bits), buffer.data(), buffer.size()));
    return buffer.data();
}

// The same key can give different text after the device or g_Config changes, so the result must
// not be kept across such a change.
std::string FragmentText(uint64_t bits) {
    std::vector<char> buffer(kGlslShaderTextCapacity);
    EXPECT_TRUE(FragmentShaderWriterGLES(MakeKey<FragmentShaderKey>(bits), buffer.data(), buffer.size()));
    return buffer.data();
}

// Compiles and links one pair; 0 with *error filled when either step fails.
GLuint BuildProgram(const std::string &vs, const std::string &fs, std::string *error) {
    // Created ahead of the shaders, so every early return below has to delete it too.
    const GLuint program = gl.CreateProgram();
    // The pairs hold pointers to the two texts, which saves copying them and lets the error
    // message print the one that failed.
    for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, &vs}, std::pair{GL_FRAGMENT_SHADER, &fs}}) {
        const GLuint shader = gl.CreateShader(type);
        const char *source = text->c_str();
        gl.ShaderSource(shader, 1, &source, nullptr);
        gl.CompileShader(shader);
        GLint ok = 0;
        gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[2048] = {};
            // The log is cut at 2048 bytes. The full source follows it in *error, because
            // generated text has no file to look the reported line up in.
            gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
            *error = std::string(type == GL_VERTEX_SHADER ? "vertex: " : "fragment: ") + log + "\n" + *text;
            gl.DeleteShader(shader);
            // If the fragment shader is the one that fails, the vertex shader is already attached
            // and marked for deletion, so deleting the program releases it as well.
            gl.DeleteProgram(program);
            return 0;
        }
        gl.AttachShader(program, shader);
        // Deleting an attached shader only marks it. It lives until the program goes, so callers
        // have just the program to delete.
        gl.DeleteShader(shader);
    }
    // Output bindings take effect at the next link, so both calls must come before LinkProgram.
    // Both names share colour number 0, and index 1 makes fragColor1 the second source of
    // dual-source blending. A name the shader does not declare is ignored, so single-output
    // shaders and those using gl_FragColor pass through here too.
    gl.BindFragDataLocationIndexed(program, 0, 0, "fragColor0");
    gl.BindFragDataLocationIndexed(program, 0, 1, "fragColor1");
    gl.LinkProgram(program);
    GLint linked = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[2048] = {};
        gl.GetProgramInfoLog(program, sizeof(log), nullptr, log);
        *error = std::string("link: ") + log + "\n" + vs + "\n" + fs;
        gl.DeleteProgram(program);
        return 0;
    }
    return program;
}

// The vertex key of a draw that feeds this fragment key (software transform).
uint64_t FeedingVertexKey(uint64_t fsKey) {
    // A fragment shader input that the vertex shader does not write can fail the link, so each
    // varying the fragment key reads is switched on here. Colour is included whatever the key.
    // With neither vs::Hw nor vs::Through set, the vertex counts as already transformed.
    uint64_t vsKey = vs::Color;
    if (fsKey & fs::Tex)
        vsKey |= vs::Tex | ((fsKey & fs::TexProj) ? vs::TexProj : 0);
    if (fsKey & fs::Fog)
        vsKey |= vs::Fog;
    if (fsKey & fs::SepSpec)
        vsKey |= vs::SepSpec;
    if (fsKey & fs::Flat)
        vsKey |= vs::Flat;
    return vsKey;
}

// The fragment key of a draw that reads every varying of this vertex key.
uint64_t ReadingFragmentKey(uint64_t vsKey) {
    // The reverse of FeedingVertexKey: it starts from zero, and the tests, blending and stencil
    // output stay off, so a failing pair points to the vertex key or its varyings.
    uint64_t fsKey = 0;
    if (vsKey & vs::Tex)
        fsKey |= fs::TexFunc(0) | ((vsKey & vs::TexProj) ? fs::TexProj : 0);
    if (vsKey & vs::Fog)
        fsKey |= fs::Fog;
    // A through key may carry the SepSpec bit, but its fragment partner is then built without the
    // secondary colour.
    if ((vsKey & vs::SepSpec) && !(vsKey & vs::Through))
        fsKey |= fs::SepSpec;
    if (vsKey & vs::Flat)
        fsKey |= fs::Flat;
    return fsKey;
}

// llvmpipe also takes "#version 100" and "#version 300 es" texts in its desktop context.
TEST(ShaderGeneratorMesaTest, EveryKeyPairCompilesAndLinks) {
    REQUIRE_GL_CONTEXT();
    gles_test::ResetGlToKnownState();
    DeviceScope scope;
    for (const Device &device : Devices()) {
        scope.Use(device);
        // The two settings are switched together, giving two configurations per device rather than
        // four.
        for (bool setting : {false, true}) {
            g_Config.bPrescaleUVCoords = setting;
            g_Config.bFragmentTestCache = setting;
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            // A key with the value 2 in bits 24 and 25 needs the second colour output, so it is
            // left out on devices without DualSourceBlend. For example, bits of 0x2000000 shifted
            // right by 24 give 2 and are skipped there, while 0x1000000 gives 1 and is kept.
            for (const NamedKey &key : FragmentKeys())
                if (((key.bits >> 24) & 3) != 2 || (device.featureFlags & GpuFeature::DualSourceBlend))
                    pairs.push_back({FeedingVertexKey(key.bits), key.bits});
            for (const NamedKey &key : VertexKeys())
                pairs.push_back({key.bits, ReadingFragmentKey(key.bits)});
            // Counted afresh for each device and setting, so one broken device cannot hide the
            // messages of the next.
            int failures = 0;
            for (const auto &[vsKey, fsKey] : pairs) {
                std::string error;
                const GLuint program = BuildProgram(VertexText(vsKey), FragmentText(fsKey), &error);
                if (!program) {
                    // Only the first three failures print their sources, which are long. Later
                    // ones go unreported, but by then the test has already failed.
                    if (failures++ < 3)
                        ADD_FAILURE() << device.name << " vs " << std::hex << vsKey << " fs " << fsKey << "\n" << error;
                    continue;
                }
                gl.DeleteProgram(program);
            }
        }
    }
    // GL keeps an error flag until it is read, so this single check covers the whole loop, though
    // it cannot tell which pair raised the error.
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
}

// Draws one full-target quad into a 4 x 4 RGBA8 target and reads its centre pixel.
class PixelDraw {
public:
    // Seventeen packed floats, 68 bytes, with the members at offsets 0, 16, 28, 44 and 56. Draw
    // passes these offsets and the struct size to GL, so a member whose type or length changes
    // needs its entry in the attribute table changed too.
    struct Vertex {
        float position[4];  // clip space; w of a software-transformed vertex is its fog depth
        float texcoord[3];
        float color0[4];
        float color1[3];
        float normal[3];
    };

    // A constructor cannot use gtest's ASSERT macros, so a failure goes into *error, and the
    // caller must check it before drawing.
    explicit PixelDraw(std::string *error) {
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);
        gl.GenBuffers(1, &vbo_);
        GLuint textures[4];
        gl.GenTextures(4, textures);
        target_ = textures[0];
        texture_ = textures[1];
        copy_ = textures[2];
        lookup_ = textures[3];
        for (GLuint t : {target_, texture_, copy_, lookup_}) {
            gl.BindTexture(GL_TEXTURE_2D, t);
            // The default minifying filter expects mipmaps, and a texture with level 0 alone would
            // then be incomplete and sample as black. Nearest filtering also returns exact texel
            // values, which the expected numbers rely on.
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            // Null data allocates storage with undefined contents, so a case that samples a
            // texture must have it filled first.
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        gl.GenFramebuffers(1, &framebuffer_);
        // Stays bound from here on. Draw does not bind it again, so nothing else may change the
        // framebuffer binding between draws.
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
        gl.Viewport(0, 0, kSide, kSide);
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            *error = "incomplete framebuffer";
        // The context is shared with tests that leave any fixed-function state behind.
        gl.Disable(GL_BLEND);
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_SCISSOR_TEST);
        gl.Disable(GL_STENCIL_TEST);
        gl.Disable(GL_CULL_FACE);
        gl.Disable(GL_COLOR_LOGIC_OP);
        // Dithering may move a channel by a level, which would use up the tolerance of PixelNear.
        gl.Disable(GL_DITHER);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }

    ~PixelDraw() {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
        const GLuint textures[4] = {target_, texture_, copy_, lookup_};
        gl.DeleteTextures(4, textures);
        gl.DeleteBuffers(1, &vbo_);
        gl.DeleteVertexArrays(1, &vao_);
    }

    // Every texel of the sampled texture ("tex") and of the render-target copy ("fbotex").
    void FillTexture(const uint8_t rgba[4]) { Fill(texture_, rgba); }
    void FillCopy(const uint8_t rgba[4]) { Fill(copy_, rgba); }
    // The sampled texture with its left half one colour and its right half another.
    void FillTextureHalves(const uint8_t left[4], const uint8_t right[4]) {
        // i % kSide is the column: columns 0 and 1 take the left colour, 2 and 3 the right. The
        // sample at u = 0.25 falls on the edge between columns 0 and 1, both left, so rounding
        // there cannot change the result.
        std::vector<uint8_t> texels(kSide * kSide * 4);
        for (int i = 0; i < kSide * kSide; ++i)
            for (int c = 0; c < 4; ++c)
                texels[4 * i + c] = (i % kSide) < kSide / 2 ? left[c] : right[c];
        gl.BindTexture(GL_TEXTURE_2D, texture_);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }
    // The 256 x 1 alpha and colour test lookup texture ("testtex").
    void FillLookup(const std::vector<uint8_t> &rgba) {
        gl.BindTexture(GL_TEXTURE_2D, lookup_);
        // Replaces the 4 x 4 storage given by the constructor. rgba must hold 1024 bytes, four for
        // each value from 0 to 255.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 256, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }

    // Clears the target to `clear`, draws with the pair and the uniforms `setUniforms` sets,
    // and returns the centre pixel; empty with *error when the pair does not build.
    std::vector<uint8_t> Draw(uint64_t vsKey, uint64_t fsKey, const Vertex &vertex,
                              const std::function<void(GLuint)> &setUniforms, std::string *error,
                              const uint8_t clear[4] = kBlack) {
        const GLuint program = BuildProgram(VertexText(vsKey), FragmentText(fsKey), error);
        if (!program)
            return {};
        // The four corners share every attribute but x and y, so interpolation gives the same
        // value across the quad and the centre pixel stands for all of it. z and w come from the
        // caller, which is how the fog case passes its 0.25.
        Vertex quad[4];
        const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        for (int i = 0; i < 4; ++i) {
            quad[i] = vertex;
            quad[i].position[0] = corners[i][0];
            quad[i].position[1] = corners[i][1];
        }
        gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STREAM_DRAW);
        // Hardware transform takes a three-component position. The stride and offsets do not
        // change, so w is just stepped over.
        const bool hw = (vsKey & vs::Hw) != 0;
        const struct {
            const char *name;
            int size;
            size_t offset;
        } attributes[] = {
            {"position", hw ? 3 : 4, offsetof(Vertex, position)}, {"texcoord", 3, offsetof(Vertex, texcoord)},
            {"color0", 4, offsetof(Vertex, color0)},              {"color1", 3, offsetof(Vertex, color1)},
            {"normal", 3, offsetof(Vertex, normal)},
        };
        std::vector<GLint> enabled;
        for (const auto &a : attributes) {
            const GLint location = gl.GetAttribLocation(program, a.name);
            // Attributes the shader does not use have location -1. Skipping them lets one table
            // serve every key.
            if (location < 0)
                continue;
            gl.EnableVertexAttribArray(GLuint(location));
            // The last argument is a byte offset into the buffer bound to GL_ARRAY_BUFFER at this
            // moment, so vbo_ must be bound first.
            gl.VertexAttribPointer(GLuint(location), a.size, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                   reinterpret_cast<const void *>(a.offset));
            enabled.push_back(location);
        }

        // Uniform calls act on the program in use, so this comes before the defaults and before
        // setUniforms.
        gl.UseProgram(program);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Names the program lacks resolve to -1, which GL ignores, so no check by key is needed.
        // Identity matrices leave the corners at -1 and 1, covering the whole target.
        for (const char *matrix : {"u_proj", "u_proj_through", "u_world", "u_view"})
            gl.UniformMatrix4fv(gl.GetUniformLocation(program, matrix), 1, GL_FALSE, identity);
        // Scale 1 and offset 0 keep the texture coordinates as given.
        const float uvScaleOffset[4] = {1, 1, 0, 0};
        gl.Uniform4fv(gl.GetUniformLocation(program, "u_uvscaleoffset"), 1, uvScaleOffset);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, texture_);
        gl.Uniform1i(gl.GetUniformLocation(program, "tex"), 0);
        gl.ActiveTexture(GL_TEXTURE1);
        gl.BindTexture(GL_TEXTURE_2D, copy_);
        gl.Uniform1i(gl.GetUniformLocation(program, "fbotex"), 1);
        gl.ActiveTexture(GL_TEXTURE2);
        gl.BindTexture(GL_TEXTURE_2D, lookup_);
        gl.Uniform1i(gl.GetUniformLocation(program, "testtex"), 2);
        // The Fill functions bind to whichever unit is active. Returning to unit 0 keeps a later
        // fill from replacing the bindings of units 1 and 2.
        gl.ActiveTexture(GL_TEXTURE0);
        // Runs after the defaults, so a case can override any of them.
        setUniforms(program);

        // Dividing by 255 makes the RGBA8 target store the same bytes again, so a discarded pixel
        // reads back as `clear`.
        gl.ClearColor(clear[0] / 255.0f, clear[1] / 255.0f, clear[2] / 255.0f, clear[3] / 255.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        std::vector<uint8_t> pixel(4);
        gl.ReadPixels(kSide / 2, kSide / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        // The vertex array object is shared by all draws and the next program may place its
        // attributes elsewhere, so arrays enabled here must not stay on.
        for (GLint location : enabled)
            gl.DisableVertexAttribArray(GLuint(location));
        gl.UseProgram(0);
        gl.DeleteProgram(program);
        // Also picks up an error left by a fill or by setUniforms. The pixel is dropped then, so
        // callers check *error before comparing.
        if (GLenum e = gl.GetError(); e != GL_NO_ERROR) {
            *error = "OpenGL error " + std::to_string(e);
            return {};
        }
        return pixel;
    }

    // Alpha is 0 too, so a discarded pixel differs from one drawn black with an alpha above zero.
    static constexpr uint8_t kBlack[4] = {0, 0, 0, 0};

private:
    // Some cases have this size written into their uniforms: 1/4 as u_fbotexSize and 1/8 as half a
    // texel in u_texclamp. Changing it means changing them.
    static constexpr int kSide = 4;

    void Fill(GLuint texture, const uint8_t rgba[4]) {
        std::vector<uint8_t> texels(kSide * kSide * 4);
        for (size_t i = 0; i < texels.size(); ++i)
            texels[i] = rgba[i % 4];
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }

    GLuint vao_ = 0, vbo_ = 0, framebuffer_ = 0, target_ = 0, texture_ = 0, copy_ = 0, lookup_ = 0;
};

// The program must already be in use. A misspelt name raises no GL error and shows up only as a
// wrong pixel.
void Uniform3(GLuint program, const char *name, float x, float y, float z) {
    const float v[3] = {x, y, z};
    gl.Uniform3fv(gl.GetUniformLocation(program, name), 1, v);
}
void Uniform4(GLuint program, const char *name, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    gl.Uniform4fv(gl.GetUniformLocation(program, name), 1, v);
}

::testing::AssertionResult PixelNear(const std::vector<uint8_t> &pixel, const std::vector<int> &expected) {
    // Draw returns an empty vector on failure, which must not be indexed below.
    if (pixel.size() != 4)
        return ::testing::AssertionFailure() << "no pixel";
    for (int i = 0; i < 4; ++i) {
        // One step of slack absorbs rounding: 0.5 becomes 127.5, which may be stored as 127 or
        // 128.
        if (std::abs(int(pixel[i]) - expected[i]) > 1) {
            return ::testing::AssertionFailure()
                   << "got " << int(pixel[0]) << "," << int(pixel[1]) << "," << int(pixel[2]) << "," << int(pixel[3])
                   << " expected " << expected[0] << "," << expected[1] << "," << expected[2] << "," << expected[3];
        }
    }
    return ::testing::AssertionSuccess();
}

// Pixels a person can work out, on the modern desktop, the old desktop and both ES headers.
TEST(ShaderGeneratorMesaTest, RenderedPixelsMatchHandComputedValues) {
    REQUIRE_GL_CONTEXT();
    gles_test::ResetGlToKnownState();
    DeviceScope scope;
    const auto devices = Devices();
    std::string setupError;
    PixelDraw draw(&setupError);
    ASSERT_EQ(setupError, "");
    // As fractions about 0.502, 1, 0.251 and 0.4.
    const uint8_t texel[4] = {128, 255, 64, 102};
    draw.FillTexture(texel);
    const uint8_t destination[4] = {0, 255, 204, 255};
    draw.FillCopy(destination);

    // Draw calls its function without testing it, and an empty std::function would throw, so cases
    // without uniforms pass this one.
    auto noUniforms = [](GLuint) {};
    // In bytes the colour is 255, 153, 51 with alpha 204, the result where a shader changes
    // nothing. The secondary colour of 0.2 counts only in the case that sets SepSpec.
    const PixelDraw::Vertex colour = {{0, 0, 0, 1}, {0.5f, 0.5f, 1}, {1, 0.6f, 0.2f, 0.8f}, {0.2f, 0.2f, 0.2f}, {0, 0, 1}};
    PixelDraw::Vertex lowAlpha = colour;
    lowAlpha.color0[3] = 100 / 255.0f;
    PixelDraw::Vertex fogged = colour;
    fogged.position[3] = 0.25f;  // fog depth of a software-transformed vertex

    const uint64_t throughVs = vs::Through | vs::Color | vs::Tex;
    const uint64_t plainVs = vs::Through | vs::Color;
    const struct {
        const char *name;
        uint64_t vsKey, fsKey;
        const PixelDraw::Vertex *vertex;
        std::function<void(GLuint)> uniforms;
        std::vector<int> expected;
    } cases[] = {
        // t.rgb * p.rgb, p.a: 128*1, 255*0.6, 64*0.2; alpha 0.8.
        {"modulate", throughVs, fs::TexFunc(0), &colour, noUniforms, {128, 153, 13, 204}},
        // p * t: alpha 0.8 * 102.
        {"modulate-alpha", throughVs, fs::TexFunc(0) | fs::TexAlpha, &colour, noUniforms, {128, 153, 13, 82}},
        // mix(p, t, t.a) with t.a = 0.4.
        {"decal-alpha", throughVs, fs::TexFunc(1) | fs::TexAlpha, &colour, noUniforms, {204, 194, 56, 204}},
        // mix(p, texenv (0, 1, 0), t): r 1*(1-0.502), g 0.6*0 + 1*1, b 0.2*0.749 + 0.
        {"blend", throughVs, fs::TexFunc(2), &colour, [](GLuint p) { Uniform3(p, "u_texenv", 0, 1, 0); },
         {127, 255, 38, 204}},
        {"replace-alpha", throughVs, fs::TexFunc(3) | fs::TexAlpha, &colour, noUniforms, {128, 255, 64, 102}},
        // p + t clamps at the output.
        {"add", throughVs, fs::TexFunc(4), &colour, noUniforms, {255, 255, 115, 204}},
        // Doubling after modulate: 2 x (128, 153, 13).
        {"doubled", throughVs, fs::TexFunc(0) | fs::Doubling, &colour, noUniforms, {255, 255, 26, 204}},
        // Alpha greater than 128 passes at 204 and discards at 100, leaving the clear colour.
        {"alpha-test-pass", plainVs, fs::AlphaTest(6, false), &colour,
         [](GLuint p) {
             // The alpha reference sits in w and is in units of 0 to 255. Mask 255 keeps every
             // bit, so the test compares 204 with 128.
             Uniform4(p, "u_alphacolorref", 0, 0, 0, 128);
             const GLint mask[4] = {255, 255, 255, 255};
             gl.Uniform4iv(gl.GetUniformLocation(p, "u_alphacolormask"), 1, mask);
         },
         {255, 153, 51, 204}},
        {"alpha-test-discard", plainVs, fs::AlphaTest(6, false), &lowAlpha,
         [](GLuint p) {
             // Here 100 is compared with 128 and fails, so the transparent black clear remains.
             Uniform4(p, "u_alphacolorref", 0, 0, 0, 128);
             const GLint mask[4] = {255, 255, 255, 255};
             gl.Uniform4iv(gl.GetUniformLocation(p, "u_alphacolormask"), 1, mask);
         },
         {0, 0, 0, 0}},
        {"alpha-never", plainVs, fs::AlphaTest(0, false), &colour, noUniforms, {0, 0, 0, 0}},
        // A colour equal to zero fails a not-equal-to-zero colour test.
        {"color-test-zero", plainVs, fs::ColorTest(3, true), &colour, noUniforms, {255, 153, 51, 204}},
        // Fog at depth 0.25: 0.25 x colour + 0.75 x fog colour (0, 0, 1).
        {"fog", vs::Color | vs::Fog, fs::Fog, &fogged, [](GLuint p) { Uniform3(p, "u_fogcolor", 0, 0, 1); },
         {64, 38, 204, 204}},
        // The stencil value written through alpha: an increment in 4 bits is 1/15.
        {"stencil-increment", plainVs, fs::StencilToAlpha(1, 5), &colour, noUniforms, {255, 153, 51, 17}},
        {"stencil-uniform", plainVs, fs::StencilToAlpha(1, 0), &colour,
         [](GLuint p) { gl.Uniform1f(gl.GetUniformLocation(p, "u_stencilReplaceValue"), 0.5f); },
         {255, 153, 51, 128}},
        {"logic-invert", plainVs, fs::LogicOp(2), &colour, noUniforms, {0, 102, 204, 204}},
        {"logic-one", plainVs, fs::LogicOp(1), &colour, noUniforms, {255, 255, 255, 204}},
        // Secondary colour added: (1, 0.6, 0.2) + 0.2.
        {"secondary", vs::Color | vs::SepSpec, fs::SepSpec, &colour, noUniforms, {255, 204, 102, 204}},
        // Source alpha factor in the shader: colour x 0.8.
        {"src-alpha-in-shader", plainVs, fs::Blend(2, 0, 2, 3), &colour, noUniforms, {204, 122, 41, 204}},
        // The whole blend against the copy: src x a + dst x (1 - a) = (0.8, 0.48 + 0.2, 0.16 + 0.16).
        {"copy-blend", plainVs, fs::Blend(6, 0, 2, 3), &colour,
         [](GLuint p) {
             // One over the side of the 4 x 4 copy.
             const float size[2] = {1.0f / 4, 1.0f / 4};
             gl.Uniform2fv(gl.GetUniformLocation(p, "u_fbotexSize"), 1, size);
         },
         {204, 173, 82, 204}},
        // One directional light straight on: ambient 0.1 x material 0.2 plus diffuse 0.5 x 1.
        {"hw-directional-light", vs::Hw | vs::Normal | vs::Lighting | vs::Light(0, 0, 0) | vs::TexcoordFmt(3), 0,
         &colour,
         [](GLuint p) {
             // The direction equals the normal (0, 0, 1) under identity matrices, so the diffuse
             // factor is exactly 1.
             Uniform3(p, "u_lightpos0", 0, 0, 1);
             // Ambient reaches red only: 0.1 x 0.2 + 0.5 = 0.52, or 133. Green has just the
             // diffuse 0.5, or 128, and blue has nothing.
             Uniform3(p, "u_lightambient0", 0.1f, 0, 0);
             Uniform3(p, "u_lightdiffuse0", 0.5f, 0.5f, 0);
             Uniform4(p, "u_ambient", 0, 0, 0, 1);
             Uniform4(p, "u_matambientalpha", 0.2f, 0.2f, 0.2f, 1);
             Uniform3(p, "u_matdiffuse", 1, 1, 1);
             // Black specular and emissive colours remove those terms from the sum.
             Uniform4(p, "u_matspecular", 0, 0, 0, 1);
             Uniform3(p, "u_matemissive", 0, 0, 0);
         },
         {133, 128, 0, 255}},
    };
    // The indices rely on the order of Devices(); a device inserted before one of them would
    // change which headers are tested.
    for (int d : {0, 2, 4, 7}) {  // gl110, gl330, es100, es300
        scope.Use(devices[d]);
        // The lookup texture is not filled in this test, so the alpha and colour tests must work
        // from uniforms.
        g_Config.bFragmentTestCache = false;
        for (const auto &c : cases) {
            std::string error;
            const std::vector<uint8_t> pixel = draw.Draw(c.vsKey, c.fsKey, *c.vertex, c.uniforms, &error);
            // A build or GL error ends the test, while a wrong pixel below lets the remaining
            // cases run.
            ASSERT_EQ(error, "") << devices[d].name << " " << c.name;
            EXPECT_TRUE(PixelNear(pixel, c.expected)) << devices[d].name << " " << c.name;
        }
    }
}

// Wrapping and clamping in the shader, and the tests through the lookup texture.
TEST(ShaderGeneratorMesaTest, ShaderClampAndLookupTestsDraw) {
    REQUIRE_GL_CONTEXT();
    gles_test::ResetGlToKnownState();
    DeviceScope scope;
    const auto devices = Devices();
    std::string setupError;
    PixelDraw draw(&setupError);
    ASSERT_EQ(setupError, "");
    const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255};
    draw.FillTextureHalves(red, green);
    // Alpha passes above 128; red passes at 255 only, green and blue everywhere.
    std::vector<uint8_t> lookup(256 * 4);
    // Index i is the channel value under test and each channel holds its own verdict, 255 for
    // pass. Alpha 204 finds 255 and passes; alpha 100 finds 0 and fails.
    for (int i = 0; i < 256; ++i) {
        lookup[4 * i + 0] = i == 255 ? 255 : 0;
        lookup[4 * i + 1] = 255;
        lookup[4 * i + 2] = 255;
        lookup[4 * i + 3] = i > 128 ? 255 : 0;
    }
    draw.FillLookup(lookup);

    // u = 1.25 on a texture wrapped at 1.0 samples 0.25 (red); clamped to 1 - 1/8 it samples
    // 0.875 (green). An offset of 0.5 moves the wrapped sample into the green half.
    PixelDraw::Vertex past = {{0, 0, 0, 1}, {1.25f, 0.5f, 1}, {1, 1, 1, 1}, {0, 0, 0}, {0, 0, 1}};
    auto clampUniforms = [](GLuint p) {
        // The first two values are the wrap size, and the last two are the margin kept at the
        // edge, half a texel of a texture four wide: 0.5 / 4 = 0.125.
        Uniform4(p, "u_texclamp", 1, 1, 0.125f, 0.125f);
        // 1.25 wraps to 0.25, and adding 0.5 gives 0.75, in the green half. Keys without TexOffset
        // ignore it, so the cases can share these uniforms.
        const float offset[2] = {0.5f, 0};
        gl.Uniform2fv(gl.GetUniformLocation(p, "u_texclampoff"), 1, offset);
    };
    PixelDraw::Vertex colour = {{0, 0, 0, 1}, {0, 0, 1}, {1, 0.6f, 0.2f, 0.8f}, {0, 0, 0}, {0, 0, 1}};
    PixelDraw::Vertex lowAlpha = colour;
    lowAlpha.color0[3] = 100 / 255.0f;
    PixelDraw::Vertex grey = colour;
    // Red at 0.5 looks up entry 127 or 128, and both hold 0 in red, so rounding does not matter.
    // Green and blue still pass.
    grey.color0[0] = 0.5f;
    const uint64_t throughVs = vs::Through | vs::Color | vs::Tex;
    const uint64_t plainVs = vs::Through | vs::Color;
    auto none = [](GLuint) {};
    const struct {
        const char *name;
        uint64_t vsKey, fsKey;
        const PixelDraw::Vertex *vertex;
        std::function<void(GLuint)> uniforms;
        std::vector<int> expected;
    } cases[] = {
        {"wrap", throughVs, fs::TexFunc(3) | fs::TexClamp, &past, clampUniforms, {255, 0, 0, 255}},
        {"clamp", throughVs, fs::TexFunc(3) | fs::TexClamp | fs::ClampS, &past, clampUniforms, {0, 255, 0, 255}},
        {"wrap-offset", throughVs, fs::TexFunc(3) | fs::TexClamp | fs::TexOffset, &past, clampUniforms,
         {0, 255, 0, 255}},
        {"lookup-alpha-pass", plainVs, fs::AlphaTest(6, false), &colour, none, {255, 153, 51, 204}},
        {"lookup-alpha-discard", plainVs, fs::AlphaTest(6, false), &lowAlpha, none, {0, 0, 0, 0}},
        // Not-equal: passes when any channel passes (green and blue always do).
        {"lookup-color-any", plainVs, fs::ColorTest(3, false), &grey, none, {128, 153, 51, 204}},
        // Equal: every channel must pass, red at 0.5 does not.
        {"lookup-color-all", plainVs, fs::ColorTest(2, false), &grey, none, {0, 0, 0, 0}},
        {"lookup-color-all-pass", plainVs, fs::ColorTest(2, false), &colour, none, {255, 153, 51, 204}},
    };
    for (int d : {0, 2, 4, 7}) {  // gl110, gl330, es100, es300
        scope.Use(devices[d]);
        // Sends the tests through the lookup texture, which is why these cases set no reference or
        // mask uniforms.
        g_Config.bFragmentTestCache = true;
        for (const auto &c : cases) {
            std::string error;
            const std::vector<uint8_t> pixel = draw.Draw(c.vsKey, c.fsKey, *c.vertex, c.uniforms, &error);
            ASSERT_EQ(error, "") << devices[d].name << " " << c.name;
            EXPECT_TRUE(PixelNear(pixel, c.expected)) << devices[d].name << " " << c.name;
        }
    }
}

// Extensions glslangValidator does not know, on llvmpipe, which has them: framebuffer fetch
// under both ES headers, integer operations through GL_EXT_gpu_shader4 on an old desktop
// header, and the ES 2 second colour output.
TEST(ShaderGeneratorMesaTest, ExtensionVariantsDrawOnMesa) {
    REQUIRE_GL_CONTEXT();
    gles_test::ResetGlToKnownState();
    DeviceScope scope;
    std::string setupError;
    PixelDraw draw(&setupError);
    ASSERT_EQ(setupError, "");
    const uint8_t destination[4] = {0, 255, 204, 255};
    // The target is cleared to the same colour in Draw, so a shader that fetches from the target
    // and one that reads the copy must give the same pixel.
    draw.FillCopy(destination);
    const PixelDraw::Vertex colour = {{0, 0, 0, 1}, {0.5f, 0.5f, 1}, {1, 0.6f, 0.2f, 0.8f}, {0, 0, 0}, {0, 0, 1}};
    PixelDraw::Vertex lowAlpha = colour;
    lowAlpha.color0[3] = 100 / 255.0f;
    const uint64_t plainVs = vs::Through | vs::Color;
    auto alphaRef = [](GLuint p) {
        Uniform4(p, "u_alphacolorref", 0, 0, 0, 128);
        const GLint mask[4] = {255, 255, 255, 255};
        gl.Uniform4iv(gl.GetUniformLocation(p, "u_alphacolormask"), 1, mask);
    };
    auto fboSize = [](GLuint p) {
        const float size[2] = {1.0f / 4, 1.0f / 4};
        gl.Uniform2fv(gl.GetUniformLocation(p, "u_fbotexSize"), 1, size);
    };

    // Names the one extension a case turns on; the loop derives the three feature flags from it.
    enum Extension { FetchExt, GpuShader4, BlendFuncExt };
    const struct {
        const char *name;
        Device device;
        Extension extension;
        uint64_t fsKey;
        const PixelDraw::Vertex *vertex;
        std::function<void(GLuint)> uniforms;
        // Text that must appear in the generated shader. Without it, a variant that reached the
        // right pixel by another route would go unnoticed.
        const char *expectedPiece;
        std::vector<int> expected;
    } cases[] = {
        // The blend reads the target itself, cleared to the destination colour.
        {"es300-fetch", {"es300", true, {2, 0, 0}, GpuFeature::GlslEs300 | GpuFeature::FramebufferFetch}, FetchExt,
         fs::Blend(6, 0, 2, 3), &colour, fboSize, "inout vec4 fragColor0;\n", {204, 173, 82, 204}},
        {"es100-fetch", {"es100", true, {2, 0, 0}, GpuFeature::FramebufferFetch}, FetchExt, fs::Blend(6, 0, 2, 3),
         &colour, fboSize, "destColor = gl_LastFragData[0];\n", {204, 173, 82, 204}},
        {"gl110-shader4-copy", {"gl110", false, {2, 1, 0}, 0}, GpuShader4, fs::Blend(6, 0, 2, 3), &colour, fboSize,
         "texelFetch2D(fbotex", {204, 173, 82, 204}},
        {"gl110-shader4-alpha-pass", {"gl110", false, {2, 1, 0}, 0}, GpuShader4, fs::AlphaTest(6, false), &colour,
         alphaRef, "u_alphacolormask.a", {255, 153, 51, 204}},
        {"gl110-shader4-alpha-discard", {"gl110", false, {2, 1, 0}, 0}, GpuShader4, fs::AlphaTest(6, false),
         &lowAlpha, alphaRef, "u_alphacolormask.a", {0, 255, 204, 255}},
        // Colour with the stencil value 1/255 as alpha; the real alpha goes to the second output.
        {"es100-dual", {"es100", true, {2, 0, 0}, GpuFeature::DualSourceBlend}, BlendFuncExt,
         fs::StencilToAlpha(2, 6) | fs::Blend(2, 0, 2, 3), &colour, [](GLuint) {}, "gl_SecondaryFragColorEXT",
         {204, 122, 41, 1}},
    };
    for (const auto &c : cases) {
        scope.Use(c.device);
        g_Config.bFragmentTestCache = false;
        // All three flags are written for each case, so none carries over from the case before.
        // They must be set before FragmentText, here and inside Draw, since the text is generated
        // anew each time.
        gpuFeatures.EXT_shader_framebuffer_fetch = c.extension == FetchExt;
        gpuFeatures.EXT_gpu_shader4 = c.extension == GpuShader4;
        // Blending is disabled in PixelDraw, so the second output has no effect on the target, and
        // the dual-source case reads back the first output alone, with alpha 1.
        gpuFeatures.EXT_blend_func_extended = c.extension == BlendFuncExt;
        EXPECT_NE(FragmentText(c.fsKey).find(c.expectedPiece), std::string::npos) << c.name;
        std::string error;
        // Clearing to the destination colour gives the fetch cases something to blend with, and
        // makes a discarded pixel read 0, 255, 204, 255.
        const std::vector<uint8_t> pixel = draw.Draw(plainVs, c.fsKey, *c.vertex, c.uniforms, &error, destination);
        ASSERT_EQ(error, "") << c.name;
        EXPECT_TRUE(PixelNear(pixel, c.expected)) << c.name;
    }
}

}  // namespace
