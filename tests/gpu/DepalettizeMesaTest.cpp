/*
 * Runs the generated integer depalettisation shader on a real OpenGL context and compares what it
 * draws with palette lookups computed on the CPU. For each case a CLUT word goes into geRegisters,
 * WriteDepalettizeShaderText turns it into fragment text, and the raw pixels are widened to RGBA
 * bytes. DepalDrawer then uploads pixels and palette, draws once and reads the target back, so
 * input pixel i and output pixel i belong together. Init must succeed before Draw, which relies on
 * the vertex array, framebuffer and viewport that Init leaves bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GPU/Common/DepalettizeShaderCommon.h"
#include "GPU/GPUState.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"

using platform::gl;

namespace {

constexpr int kSide = 16;  // the render target: 256 pixels

// Draws a kSide x kSide RGBA8 texture through a depalettisation fragment shader into a target
// of the same size, so each fragment samples exactly its own texel.
class DepalDrawer {
public:
    bool Init(std::string *error) {
        // One triangle twice the size of the clip square covers the whole target. Clipping leaves
        // texture coordinates from 0 to 1, and the centre of column 3, for example, gets 3.5 / 16,
        // the centre of texel 3.
        const float triangle[] = {-1, -1, 3, -1, -1, 3};
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);
        gl.GenBuffers(1, &vbo_);
        gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(triangle), triangle, GL_STATIC_DRAW);
        gl.EnableVertexAttribArray(0);
        gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

        GLuint textures[3];
        gl.GenTextures(3, textures);
        source_ = textures[0];
        palette_ = textures[1];
        target_ = textures[2];
        // Nearest filtering is needed because the texels are indices: a blend of two would name an
        // unrelated entry. The target has to stay last in this list, since the TexImage2D below
        // gives storage to whichever texture is still bound.
        for (GLuint t : {source_, palette_, target_}) {
            gl.BindTexture(GL_TEXTURE_2D, t);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
        gl.Viewport(0, 0, kSide, kSide);
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            *error = "incomplete framebuffer";
            return false;
        }
        return true;
    }

    ~DepalDrawer() {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
        const GLuint textures[3] = {source_, palette_, target_};
        gl.DeleteTextures(3, textures);
        gl.DeleteBuffers(1, &vbo_);
        gl.DeleteVertexArrays(1, &vao_);
    }

    // Pixels and palette entries as RGBA bytes; returns the target's bytes, or nothing when
    // the shader does not build (error says why).
    std::vector<uint8_t> Draw(const std::string &fragment, const std::vector<uint8_t> &pixels,
                              const std::vector<uint8_t> &palette, std::string *error) {
        const char *vs = "#version 330\n"
                         "layout(location = 0) in vec2 pos;\n"
                         "out vec2 v_texcoord0;\n"
                         "void main() { v_texcoord0 = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n";
        const GLuint program = gl.CreateProgram();
        for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fragment.c_str()}}) {
            GLuint shader = gl.CreateShader(type);
            gl.ShaderSource(shader, 1, &text, nullptr);
            gl.CompileShader(shader);
            GLint ok = 0;
            gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
            if (!ok) {
                char log[1024] = {};
                gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
                *error = log;
                gl.DeleteShader(shader);
                gl.DeleteProgram(program);
                return {};
            }
            gl.AttachShader(program, shader);
            // Deleting an attached shader only marks it; it is freed together with the program, so
            // the link error path deletes just the program.
            gl.DeleteShader(shader);
        }
        gl.LinkProgram(program);
        GLint linked = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            *error = "link failed";
            gl.DeleteProgram(program);
            return {};
        }

        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, source_);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        gl.ActiveTexture(GL_TEXTURE1);
        gl.BindTexture(GL_TEXTURE_2D, palette_);
        // Specifying the storage again on each call lets one drawer take palettes of 256 and of
        // 512 entries; the width is the byte count over four.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(palette.size() / 4), 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      palette.data());
        gl.UseProgram(program);
        gl.Uniform1i(gl.GetUniformLocation(program, "tex"), 0);
        gl.Uniform1i(gl.GetUniformLocation(program, "pal"), 1);
        gl.Disable(GL_BLEND);  // the context is shared with tests that blend
        gl.DrawArrays(GL_TRIANGLES, 0, 3);
        std::vector<uint8_t> out(kSide * kSide * 4);
        gl.ReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        gl.UseProgram(0);
        gl.DeleteProgram(program);
        gl.ActiveTexture(GL_TEXTURE0);
        if (gl.GetError() != GL_NO_ERROR) {
            *error = "OpenGL error";
            return {};
        }
        return out;
    }

private:
    GLuint vao_ = 0, vbo_ = 0, source_ = 0, palette_ = 0, target_ = 0, framebuffer_ = 0;
};

// A GE pixel as the RGBA bytes of a render target: each channel widened to 8 bits.
void ExpandPixel(int format, uint32_t p, uint8_t *rgba) {
    struct Field {
        int shift, bits;
    };
    static const Field fields[4][4] = {
        {{0, 5}, {5, 6}, {11, 5}, {0, 0}},
        {{0, 5}, {5, 5}, {10, 5}, {15, 1}},
        {{0, 4}, {4, 4}, {8, 4}, {12, 4}},
        {{0, 8}, {8, 8}, {16, 8}, {24, 8}},
    };
    for (int c = 0; c < 4; ++c) {
        const Field f = fields[format][c];
        // Format 0 has no alpha bits. Its alpha is opaque, and the branch keeps max from being 0
        // in the division below.
        if (f.bits == 0) {
            rgba[c] = 255;
            continue;
        }
        const uint32_t max = (1u << f.bits) - 1;
        const uint32_t v = (p >> f.shift) & max;
        // Rounds to the nearest byte: the 5-bit value 16 becomes (4080 + 15) / 31 = 132, and a
        // shader factor of 31.99 brings it back as int(132 / 255 * 31.99) = 16.
        rgba[c] = uint8_t((v * 255 + max / 2) / max);
    }
}

uint32_t ClutWord(uint32_t shift, uint32_t mask, uint32_t offset, uint32_t paletteFormat) {
    // The offset is a multiple of 16, so shifting by 12 puts offset / 16 at bit 16: 0x40 becomes 4
    // << 16. Nothing is masked, so an argument too large for its field would run into the next
    // one.
    return (0xC5u << 24) | (offset << 12) | (mask << 8) | (shift << 2) | paletteFormat;
}

// The integer shader looks up exactly the entry the GE's rule gives for each pixel:
// ((pixel >> shift) & mask) | offset.
TEST(DepalettizeMesaTest, IntegerShaderLooksUpTheGeIndex) {
    REQUIRE_GL_CONTEXT();
    DepalDrawer drawer;
    std::string error;
    ASSERT_TRUE(drawer.Init(&error)) << error;
    const bool savedGles = gpuFeatures.isGLES;
    // Selects the desktop text with #version 330; an ES shader would not link with the vertex
    // shader in Draw.
    gpuFeatures.isGLES = false;

    // Some fields straddle channels, such as shift 3 with mask 0xFF in format 0. Offsets of 0x100
    // and above go with palette formats other than 3, because the index must stay below the
    // palette width: 0xFF | 0x100 is 511, the last of 512 entries.
    const struct {
        int format;
        uint32_t shift, mask, offset, paletteFormat;
    } cases[] = {
        {0, 0, 0x1F, 0, 1},     {0, 5, 0x3F, 0x40, 1}, {0, 3, 0xFF, 0, 3},   {0, 11, 0x1F, 0x1F0, 2},
        {1, 0, 0xFF, 0, 1},     {1, 15, 0x01, 0x10, 0}, {1, 7, 0x7F, 0, 3},  {2, 4, 0xFF, 0, 1},
        {2, 12, 0x0F, 0x100, 2}, {2, 2, 0x3C, 0, 3},   {3, 0, 0xFF, 0, 3},   {3, 8, 0xFF, 0x20, 3},
        {3, 20, 0xFF, 0x100, 1}, {3, 24, 0xFF, 0, 3},  {3, 29, 0x07, 0x1F0, 0},
    };
    for (const auto &c : cases) {
        geRegisters.cmd[0xC5] = ClutWord(c.shift, c.mask, c.offset, c.paletteFormat);
        char text[2048];
        ASSERT_TRUE(WriteDepalettizeShaderText(text, sizeof(text), c.format, DepalGlsl3));

        // Must agree with the width the shader divides by, or the lookups land on other entries.
        const int paletteWidth = c.paletteFormat == 3 ? 256 : 512;
        std::vector<uint8_t> palette(paletteWidth * 4);
        for (int i = 0; i < paletteWidth; ++i) {
            // Red separates neighbours but repeats after 256 entries; blue tells the halves apart,
            // as entry 5 has 0x05 and entry 261 has 0xF5.
            palette[4 * i + 0] = uint8_t(i);
            palette[4 * i + 1] = uint8_t(0x5A ^ (i >> 1));
            palette[4 * i + 2] = uint8_t((i >> 8) * 0xF0 | (i & 0x0F));
            palette[4 * i + 3] = uint8_t(255 - i);
        }
        std::vector<uint32_t> gePixels(kSide * kSide);
        std::vector<uint8_t> pixels(kSide * kSide * 4);
        uint32_t seed = 0x2545F491u * uint32_t(c.format + 1);
        for (int i = 0; i < kSide * kSide; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Every value of the low byte once, and varied upper bits.
            uint32_t p = uint32_t(i) | (seed & 0xFFFFFF00u);
            // The upper bits would otherwise enter the expected index through the shift, though
            // the widened bytes cannot carry them.
            if (c.format != 3)
                p &= 0xFFFF;
            gePixels[i] = p;
            ExpandPixel(c.format, p, &pixels[4 * i]);
        }

        const std::vector<uint8_t> out = drawer.Draw(text, pixels, palette, &error);
        ASSERT_FALSE(out.empty()) << error << "\n" << text;
        // Five wrong pixels end the case, and the break below counts a pixel once however many
        // channels differ.
        int wrong = 0;
        for (int i = 0; i < kSide * kSide && wrong < 5; ++i) {
            // The offset is ORed in, not added: with shift 5, mask 0x3F and offset 0x40, pixel
            // 0x07E0 gives 0x3F | 0x40 = 127.
            const uint32_t index = ((gePixels[i] >> c.shift) & c.mask) | c.offset;
            for (int ch = 0; ch < 4; ++ch) {
                if (out[4 * i + ch] != palette[4 * index + ch]) {
                    ADD_FAILURE() << "format " << c.format << " shift " << c.shift << " mask " << c.mask
                                  << " offset " << c.offset << ": pixel " << std::hex << gePixels[i]
                                  << " should use entry " << std::dec << index << ", channel " << ch
                                  << " is " << int(out[4 * i + ch]);
                    ++wrong;
                    break;
                }
            }
        }
    }
    gpuFeatures.isGLES = savedGles;
    geRegisters = {};
}

}  // namespace
