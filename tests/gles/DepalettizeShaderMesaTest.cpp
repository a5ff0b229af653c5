/*
 * Draws through the programs and palette textures of DepalettizeShader on a real Mesa context and
 * compares the pixels with the palette rule worked out on the CPU. A test puts a CLUT word into
 * geRegisters, asks the cache for a shader and a palette texture, and lets DepalRig draw with the
 * render target on unit 0 and the palette on unit 3. Other tests look at the cache itself: its
 * keys, the stored texture contents, ageing by gpuStats.flipCount, and its answers after a failed
 * compile or link. For the failures, fakes in the global GL table change single driver answers.
 * The context is shared with other tests, so GL state, features and table are put back.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"

using platform::gl;
using platform::GlCallRecorder;
using platform::MakeGlCall;
using namespace gpu_test;

namespace {

constexpr int kSide = 16;  // 256 pixels: every value of a pixel's low byte once

// Entry points outside the backend's table, for read-back only.
template <typename F>
F GlProc(const char *name) {
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so this works
    // after the context has been created and yields null otherwise.
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc =
        library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress")) : nullptr;
    return getProc ? reinterpret_cast<F>(getProc(name)) : nullptr;
}

// Packs the register: format in bits 0-1, shift from bit 2, mask in bits 8-15, offset from bit 16,
// command number on top. The offset is stored in units of 16, so its low four bits are lost.
// ClutWord(5, 0x3F, 0x40, 1) gives 0xC5043F15.
uint32_t ClutWord(uint32_t shift, uint32_t mask, uint32_t offset, uint32_t paletteFormat) {
    return (0xC5u << 24) | ((offset >> 4) << 16) | (mask << 8) | (shift << 2) | paletteFormat;
}

// A GE pixel format as a GL texture whose memory layout is the GE's: red in the low bits.
struct GeTargetFormat {
    GLenum internalFormat, format, type;
    // Size of one pixel in memory; FillTarget copies that many low bytes of each value.
    int bytes;
};
// Indexed by the GE pixel format, 0 to 3. The _REV types place the first component in the lowest
// bits, which puts red there.
constexpr GeTargetFormat kTargetFormats[4] = {
    {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5_REV, 2},
    {GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 2},
    {GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4_REV, 2},
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
};

// Scales a value of the given number of bits to 0..255, rounding to nearest: 16 of 31 gives (4080
// + 15) / 31 = 132. Zero stays 0 and the maximum becomes 255.
uint8_t Widen(uint32_t value, int bits) {
    const uint32_t max = (1u << bits) - 1;
    return uint8_t((value * 255 + max / 2) / max);
}

// A palette entry as the texture cache hands it over (GL texel order) to RGBA bytes.
void PaletteColor(uint32_t paletteFormat, const uint8_t *palette, uint32_t index, bool bgra, uint8_t *rgba) {
    if (paletteFormat == 3) {
        const uint8_t *p = palette + 4 * index;
        // With bgra the entry's first byte is blue and its third red, so the two trade places on
        // the way to RGBA.
        rgba[0] = bgra ? p[2] : p[0];
        rgba[1] = p[1];
        rgba[2] = bgra ? p[0] : p[2];
        rgba[3] = p[3];
        return;
    }
    uint16_t e;
    // memcpy reads the two bytes without assuming that the byte buffer is aligned for a uint16_t.
    memcpy(&e, palette + 2 * index, 2);
    switch (paletteFormat) {
    // Red sits in the top bits here, the reverse of the render-target layouts in kTargetFormats.
    // Format 0 has no alpha and reads as opaque.
    case 0: rgba[0] = Widen(e >> 11, 5), rgba[1] = Widen((e >> 5) & 63, 6), rgba[2] = Widen(e & 31, 5), rgba[3] = 255; break;
    // Alpha is the lowest bit, so it is either 0 or 255.
    case 1: rgba[0] = Widen(e >> 11, 5), rgba[1] = Widen((e >> 6) & 31, 5), rgba[2] = Widen((e >> 1) & 31, 5), rgba[3] = (e & 1) ? 255 : 0; break;
    default: rgba[0] = Widen(e >> 12, 4), rgba[1] = Widen((e >> 8) & 15, 4), rgba[2] = Widen((e >> 4) & 15, 4), rgba[3] = Widen(e & 15, 4); break;
    }
}

std::vector<uint8_t> TestPalette(uint32_t seed) {
    // 1024 bytes hold 256 entries of four bytes or 512 of two, so one palette serves all formats.
    std::vector<uint8_t> palette(1024);
    for (auto &b : palette) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after a few steps.
        b = uint8_t(seed >> 24);
    }
    return palette;
}

// A render target holding GE pixels, drawn through a depalettize program into an RGBA8 target
// of the same size with the cache's own attribute locations.
class DepalRig {
public:
    // Needs a current context, so a test creates the rig only after REQUIRE_GL_CONTEXT.
    DepalRig() {
        gl.GenTextures(1, &source_);
        gl.GenTextures(1, &output_);
        gl.BindTexture(GL_TEXTURE_2D, output_);
        // The null pointer allocates the storage without filling it; the quad covers every pixel
        // before anything is read back.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output_, 0);
        // An ASSERT cannot be used in a constructor, so the result is stored for the test to
        // check.
        complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        // x, y, z, u, v: the whole target, each fragment at its own texel's centre.
        const float quad[] = {-1, -1, 0, 0, 0, 1, -1, 0, 1, 0, -1, 1, 0, 0, 1, 1, 1, 0, 1, 1};
        // A core-profile context draws nothing without a vertex array object, so the rig brings
        // its own.
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);
        gl.GenBuffers(1, &vbo_);
        gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    }
    ~DepalRig() {
        gl.BindVertexArray(0);
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
        gl.DeleteTextures(1, &source_);
        gl.DeleteTextures(1, &output_);
        gl.DeleteBuffers(1, &vbo_);
        gl.DeleteVertexArrays(1, &vao_);
        // A program deleted while it is current lives on until it is replaced, so letting go of it
        // here allows it to be freed.
        gl.UseProgram(0);
    }

    // Uploads kSide * kSide pixels as the render target, each given as a GE value in the low bits
    // of its word. pixelFormat must be 0 to 3, as it indexes kTargetFormats.
    void FillTarget(int pixelFormat, const std::vector<uint32_t> &pixels) {
        const GeTargetFormat &f = kTargetFormats[pixelFormat];
        std::vector<uint8_t> bytes(pixels.size() * f.bytes);
        // Copies the low bytes of each value, relying on a little-endian machine; a 16-bit format
        // takes two bytes and drops the rest.
        for (size_t i = 0; i < pixels.size(); ++i)
            memcpy(&bytes[i * f.bytes], &pixels[i], f.bytes);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, source_);
        // The bytes are packed without row padding, and alignment 1 tells GL so.
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GLint(f.internalFormat), kSide, kSide, 0, f.format, f.type, bytes.data());
        // The default minifying filter needs mipmaps, and with level 0 alone the texture would be
        // incomplete. Nearest also keeps neighbouring pixels from being blended into an index that
        // neither of them has.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }

    // Draws the source through the shader and returns the target as RGBA bytes. The caller must
    // have filled the source and left the palette texture bound on unit 3, since only unit 0 is
    // set here.
    std::vector<uint8_t> Draw(const DepalShaderGL &shader) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.Viewport(0, 0, kSide, kSide);
        gl.Disable(GL_BLEND);  // the context is shared with tests that leave state behind
        gl.Disable(GL_SCISSOR_TEST);
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_STENCIL_TEST);
        gl.Disable(GL_CULL_FACE);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.BindVertexArray(vao_);
        gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
        gl.UseProgram(shader.program);
        gl.EnableVertexAttribArray(GLuint(shader.positionLocation));
        gl.EnableVertexAttribArray(GLuint(shader.texcoordLocation));
        // A vertex is five floats, or 20 bytes: the position at byte 0 and the texture coordinate
        // at byte 12, after three floats.
        gl.VertexAttribPointer(GLuint(shader.positionLocation), 3, GL_FLOAT, GL_FALSE, 20, nullptr);
        gl.VertexAttribPointer(GLuint(shader.texcoordLocation), 2, GL_FLOAT, GL_FALSE, 20,
                               reinterpret_cast<const void *>(12));
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, source_);
        gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        std::vector<uint8_t> out(kSide * kSide * 4);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        // Row 0 comes first, as in the upload, and the quad maps v = 0 to the bottom edge, so
        // output pixel i belongs to source pixel i.
        gl.ReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    bool complete = false;

private:
    GLuint source_ = 0, output_ = 0, framebuffer_ = 0, vao_ = 0, vbo_ = 0;
};

class DepalettizeShaderMesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGeState();
        // Detection or another test may have set the flags that decide the shader text and the
        // palette format, so the two used here get fixed values and the whole record is restored
        // afterwards.
        savedFeatures_ = gpuFeatures;
        gpuFeatures.isGLES = false;
        gpuFeatures.EXT_bgra = false;
        // The frame stamped on new palette textures; the ageing test counts on from 100.
        gpuStats.flipCount = 100;
    }
    void TearDown() override {
        gpuFeatures = savedFeatures_;
        gpuStats = {};
        ResetGeState();
    }
    GpuFeatureInfo savedFeatures_;
};

// Each render-target format drawn through the cache's program and CLUT texture matches the GE
// rule on the CPU: entry ((pixel >> shift) & mask) | offset of the palette, wrapping at the
// palette's width.
TEST_F(DepalettizeShaderMesaTest, DrawnTargetMatchesThePaletteRule) {
    REQUIRE_GL_CONTEXT();
    DepalRig rig;
    ASSERT_TRUE(rig.complete);
    // glsl3 chooses between the integer and the float shader text. The float rows keep to bit
    // fields that lie inside one channel, while the integer rows may cross channels, such as mask
    // 0xFF on a 565 pixel.
    const struct {
        bool glsl3;
        int pixelFormat;
        uint32_t shift, mask, offset, paletteFormat;
        bool bgra;
        bool es = false;  // GL ES texts, which this desktop context also takes
    } cases[] = {
        // The integer text: any bits of the pixel.
        {true, 0, 0, 0x1F, 0, 0, false},     {true, 0, 5, 0x3F, 0x40, 1, false},
        {true, 0, 3, 0xFF, 0, 3, false},     {true, 1, 0, 0xFF, 0x100, 2, false},
        {true, 1, 15, 0x01, 0x10, 0, false}, {true, 2, 4, 0xFF, 0, 1, false},
        {true, 2, 12, 0x0F, 0x1F0, 2, false}, {true, 3, 0, 0xFF, 0, 3, false},
        {true, 3, 8, 0xFF, 0, 3, true},      {true, 3, 16, 0xFF, 0x100, 3, false},
        {true, 3, 20, 0xFF, 0x30, 1, false}, {true, 3, 8, 0xFF, 0x10, 3, false, true},
        {true, 0, 5, 0x3F, 0, 1, false, true},
        // The float text where one whole channel (or 5551's alpha bit) is the index.
        {false, 0, 11, 0x1F, 0, 0, false},   {false, 1, 5, 0x1F, 0x20, 1, false},
        {false, 1, 15, 0x01, 0x40, 2, false}, {false, 2, 4, 0x0F, 0x10, 2, false},
        // 8888 whole channels: the low byte takes all 256 values, so every index must land on
        // its own texel of the 256- or 512-wide palette.
        {false, 3, 0, 0xFF, 0, 3, false},    {false, 3, 0, 0xFF, 0x100, 1, false},
        {false, 3, 24, 0xFF, 0, 3, false},
        // Scaled reads of part of a channel.
        {false, 3, 1, 0x7F, 0, 3, false},    {false, 3, 4, 0x0F, 0x20, 3, false},
        {false, 0, 1, 0x0F, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "glsl3 " << c.glsl3 << " format " << c.pixelFormat << " shift "
                                          << c.shift << " mask " << c.mask << " offset " << c.offset
                                          << " palette " << c.paletteFormat << " bgra " << c.bgra << " es "
                                          << c.es);
        gpuFeatures.EXT_bgra = c.bgra;
        gpuFeatures.isGLES = c.es;
        // FindOrBuildShader is given only the pixel format and takes the CLUT word from this
        // register, so it has to be set first.
        geRegisters.cmd[0xC5] = ClutWord(c.shift, c.mask, c.offset, c.paletteFormat);
        std::vector<uint32_t> pixels(kSide * kSide);
        uint32_t seed = 0x9E3779B9u * uint32_t(c.pixelFormat + 1);
        for (int i = 0; i < kSide * kSide; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The low byte runs through 0 to 255 while the upper bits are scattered, so a shader
            // that picks up bits outside its field shows wrong entries.
            pixels[i] = uint32_t(i) | (seed & 0xFFFFFF00u);
            // A 16-bit format has no upper half; leaving it in would make the CPU rule see bits
            // that were never uploaded.
            if (c.pixelFormat != 3)
                pixels[i] &= 0xFFFF;
        }
        rig.FillTarget(c.pixelFormat, pixels);
        const std::vector<uint8_t> palette = TestPalette(c.shift * 31 + c.mask);

        // A new cache for each case, so no shader or texture comes from an earlier one.
        DepalettizeShader cache(c.glsl3);
        const DepalShaderGL *shader = cache.FindOrBuildShader(uint32_t(c.pixelFormat));
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(shader->positionLocation, 0);
        EXPECT_EQ(shader->texcoordLocation, 1);
        // The cache binds the texture on the active unit, and the shader's "pal" sampler reads
        // unit 3.
        gl.ActiveTexture(GL_TEXTURE3);
        const GLuint clut = cache.FindOrBuildClutTexture(geRegisters.cmd[0xC5], 0x1234, palette.data());
        gl.ActiveTexture(GL_TEXTURE0);
        ASSERT_NE(clut, 0u);

        const std::vector<uint8_t> out = rig.Draw(*shader);
        ASSERT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        // The texture width: 256 texels for 8888 entries, 512 for 16-bit ones.
        const uint32_t entries = c.paletteFormat == 3 ? 256 : 512;
        int wrong = 0;
        // Stops after four wrong pixels, so a broken shader does not fill the log with 256
        // messages.
        for (int i = 0; i < kSide * kSide && wrong < 4; ++i) {
            // The texture repeats in S, and the modulo does the same. With 8888 entries and offset
            // 0x100, a field of 0x42 gives 0x142 % 256 = 0x42, so the offset drops out.
            const uint32_t index = (((pixels[i] >> c.shift) & c.mask) | c.offset) % entries;
            uint8_t want[4];
            PaletteColor(c.paletteFormat, palette.data(), index, c.bgra, want);
            for (int ch = 0; ch < 4; ++ch) {
                // Allows one step for the rounding of 4-, 5- and 6-bit channels on their way
                // through the shader.
                if (std::abs(int(out[4 * i + ch]) - int(want[ch])) > 1) {
                    ADD_FAILURE() << "pixel " << std::hex << pixels[i] << " should show entry " << std::dec << index
                                  << ": channel " << ch << " is " << int(out[4 * i + ch]) << ", want "
                                  << int(want[ch]);
                    ++wrong;
                    break;
                }
            }
        }
        // Takes the palette off unit 3 so that the next case cannot draw with it by accident.
        gl.ActiveTexture(GL_TEXTURE3);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.ActiveTexture(GL_TEXTURE0);
    }
}

// One program per pixel format and CLUT register; the uniforms name units 0 and 3.
TEST_F(DepalettizeShaderMesaTest, ShadersAreKeyedByFormatAndWholeClutRegister) {
    REQUIRE_GL_CONTEXT();
    DepalettizeShader cache(true);
    geRegisters.cmd[0xC5] = ClutWord(0, 0xFF, 0, 3);
    DepalShaderGL *base = cache.FindOrBuildShader(3);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(cache.FindOrBuildShader(3), base);
    EXPECT_NE(cache.FindOrBuildShader(1), base);  // another render-target format
    // Each word differs from the base in one field only: shift, mask or offset.
    for (uint32_t word : {ClutWord(8, 0xFF, 0, 3), ClutWord(0, 0x7F, 0, 3), ClutWord(0, 0xFF, 0x10, 3)}) {
        geRegisters.cmd[0xC5] = word;
        DepalShaderGL *other = cache.FindOrBuildShader(3);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, base) << std::hex << word;
        EXPECT_NE(other->program, base->program);
    }
    // Four register values with format 3, plus the one lookup with format 1.
    EXPECT_EQ(cache.shaders.size(), 5u);
    // The key holds the low 24 bits of the register, with the pixel format in the top byte where
    // the command number was.
    EXPECT_EQ(cache.shaders.count((3u << 24) | (ClutWord(0, 0xFF, 0x10, 3) & 0xFFFFFF)), 1u);

    GLint unit = -1;
    // The uniform values are read back from the linked program itself, so this shows what the
    // sampler will really use.
    gl.GetUniformiv(base->program, gl.GetUniformLocation(base->program, "tex"), &unit);
    EXPECT_EQ(unit, 0);
    gl.GetUniformiv(base->program, gl.GetUniformLocation(base->program, "pal"), &unit);
    EXPECT_EQ(unit, 3);
    gl.UseProgram(0);
}

// The key mixes the palette format into the hash; 8888 palettes are 256 texels wide, 16-bit
// ones 512; the bytes are the palette as given, in the type of its format.
TEST_F(DepalettizeShaderMesaTest, ClutTexturesByKeySizeAndContents) {
    REQUIRE_GL_CONTEXT();
    auto getLevel = GlProc<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv");
    auto getImage = GlProc<PFNGLGETTEXIMAGEPROC>("glGetTexImage");
    ASSERT_TRUE(getLevel && getImage);
    DepalettizeShader cache;
    const std::vector<uint8_t> palette = TestPalette(7);
    const struct {
        uint32_t paletteFormat;
        GLint width;
        GLenum format, type;
        int bytes;
    } cases[] = {
        {0, 512, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2},
        {1, 512, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 2},
        {2, 512, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 2},
        {3, 256, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    };
    std::vector<GLuint> names;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.paletteFormat);
        // The whole register is passed; only its low bits name the palette format.
        const GLuint texture = cache.FindOrBuildClutTexture(ClutWord(4, 0xFF, 0, c.paletteFormat), 0xABCD00, palette.data());
        ASSERT_NE(texture, 0u);
        names.push_back(texture);
        // The hash ends in a zero byte, so XOR with the format gives four different keys, 0xABCD00
        // to 0xABCD03.
        EXPECT_EQ(cache.clutTextures.count(0xABCD00 ^ c.paletteFormat), 1u);
        GLint width = 0, height = 0;
        // Asks about the bound texture, which works because the cache leaves a newly built one
        // bound on the active unit.
        getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, 1);
        std::vector<uint8_t> back(1024, 0);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        getImage(GL_TEXTURE_2D, 0, c.format, c.type, back.data());
        // Read back in the format and type of the upload, the bytes go through no conversion, so
        // all 1024 must match.
        EXPECT_EQ(back, palette);
        GLint wrapS = 0, wrapT = 0, minFilter = 0, magFilter = 0;
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
        // Repeat in S is what makes an index beyond the width wrap round, as the drawing test
        // expects.
        EXPECT_EQ(wrapS, GL_REPEAT);
        EXPECT_EQ(wrapT, GL_CLAMP_TO_EDGE);
        EXPECT_EQ(minFilter, GL_NEAREST);
        EXPECT_EQ(magFilter, GL_NEAREST);
    }
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_NE(names[i], names[i - 1]);
    // A hit makes nothing new, whatever palette bytes come with it.
    GlCallRecorder recorder({"glGenTextures", "glTexImage2D"});
    const std::vector<uint8_t> other = TestPalette(8);
    // Hash and format alone decide: the same pair returns the earlier texture although the palette
    // bytes differ.
    EXPECT_EQ(cache.FindOrBuildClutTexture(3, 0xABCD00, other.data()), names[3]);
    EXPECT_TRUE(recorder.Calls().empty());
}

// A hit renews the texture's frame; Decimate drops what was not used within its age, and
// Clear deletes everything.
TEST_F(DepalettizeShaderMesaTest, ClutTexturesAgeByLastUse) {
    REQUIRE_GL_CONTEXT();
    auto isTexture = GlProc<PFNGLISTEXTUREPROC>("glIsTexture");
    ASSERT_TRUE(isTexture);
    DepalettizeShader cache;
    const std::vector<uint8_t> palette = TestPalette(1);
    // The keys are hash XOR format, so this texture is stored under 10 ^ 1 = 11 and the next under
    // 20 ^ 1 = 21.
    const GLuint old = cache.FindOrBuildClutTexture(1, 10, palette.data());
    const GLuint renewed = cache.FindOrBuildClutTexture(1, 20, palette.data());
    EXPECT_EQ(cache.clutTextures.at(10 ^ 1)->lastFrame, 100u);
    gpuStats.flipCount = 150;
    // The hit moves this texture's last use from 100 to 150, while the other one stays at 100.
    EXPECT_EQ(cache.FindOrBuildClutTexture(1, 20, palette.data()), renewed);
    EXPECT_EQ(cache.clutTextures.at(20 ^ 1)->lastFrame, 150u);

    gpuStats.flipCount = 160;
    const GLuint fresh = cache.FindOrBuildClutTexture(3, 30, palette.data());
    cache.Decimate(30);  // 10 was last used 60 flips ago
    EXPECT_EQ(cache.clutTextures.count(10 ^ 1), 0u);
    // Dropping the entry must also delete the GL texture, not just forget its name.
    EXPECT_FALSE(isTexture(old));
    // Last used 10 flips ago, well within the age of 30.
    EXPECT_TRUE(isTexture(renewed));
    cache.Decimate(10);  // exactly 10 flips ago stays
    EXPECT_EQ(cache.clutTextures.count(20 ^ 1), 1u);
    // An age of 10 is now over the limit. The texture from flip 160 has age 0 and stays.
    cache.Decimate(9);
    EXPECT_EQ(cache.clutTextures.count(20 ^ 1), 0u);
    EXPECT_TRUE(isTexture(fresh));

    cache.Clear();
    EXPECT_TRUE(cache.clutTextures.empty());
    EXPECT_FALSE(isTexture(fresh));
}

// Fakes put into the GL table for a failing driver answer.
GLenum fakeFailStage = 0;
// The fakes are plain functions and cannot capture anything, so a test stores the real entry point
// here before it puts the fake into the table.
PFNGLGETSHADERIVPROC realGetShaderiv = nullptr;
// Passes each query on and then turns only the compile status of shaders of type fakeFailStage
// into a failure; the shader itself has compiled normally.
void FailingGetShaderiv(GLuint shader, GLenum name, GLint *value) {
    realGetShaderiv(shader, name, value);
    if (name == GL_COMPILE_STATUS) {
        GLint type = 0;
        realGetShaderiv(shader, GL_SHADER_TYPE, &type);
        if (GLenum(type) == fakeFailStage)
            *value = GL_FALSE;
    }
}
PFNGLGETPROGRAMIVPROC realGetProgramiv = nullptr;
// Reports every link as failed, whatever the program; other queries keep their real answers.
void FailingGetProgramiv(GLuint program, GLenum name, GLint *value) {
    realGetProgramiv(program, name, value);
    if (name == GL_LINK_STATUS)
        *value = GL_FALSE;
}

// A vertex shader that does not compile stops every later build without another attempt.
TEST_F(DepalettizeShaderMesaTest, FailedVertexShaderStopsBuildingPrograms) {
    REQUIRE_GL_CONTEXT();
    // A copy of the whole table, used both to give single entries back during the test and to
    // restore everything at the end.
    const platform::GlFunctions saved = gl;
    realGetShaderiv = saved.GetShaderiv;
    fakeFailStage = GL_VERTEX_SHADER;
    gl.GetShaderiv = FailingGetShaderiv;
    DepalettizeShader cache(true);
    {
        GlCallRecorder recorder({"glCreateShader", "glDeleteShader", "glCreateProgram"});
        EXPECT_EQ(cache.FindOrBuildShader(3), nullptr);
        EXPECT_TRUE(cache.vertexShaderFailed);
        EXPECT_EQ(cache.vertexShader, 0u);
        // The only shader created is the vertex shader, and it is deleted again; the build stops
        // before the fragment shader and the program.
        EXPECT_EQ(recorder.Count("glCreateShader"), 1u);
        EXPECT_EQ(recorder.Count("glDeleteShader"), 1u);
        EXPECT_EQ(recorder.Count("glCreateProgram"), 0u);
        recorder.Clear();
        gl.GetShaderiv = saved.GetShaderiv;  // even once the driver would compile it
        // A new key, so a null answer cannot come from an entry stored for the first one; the
        // vertexShaderFailed flag stops the build.
        geRegisters.cmd[0xC5] = ClutWord(8, 0xFF, 0, 3);
        EXPECT_EQ(cache.FindOrBuildShader(3), nullptr);
        EXPECT_EQ(cache.FindOrBuildShader(0), nullptr);
        EXPECT_TRUE(recorder.Calls().empty());
    }
    // This failure leaves no entry behind, unlike the failed link in the next test.
    EXPECT_TRUE(cache.shaders.empty());
    gl = saved;
}

// A fragment shader that does not compile still goes to the link, whose failure leaves an
// entry that answers null without building again.
TEST_F(DepalettizeShaderMesaTest, FailedLinkAnswersNullEveryTime) {
    REQUIRE_GL_CONTEXT();
    const platform::GlFunctions saved = gl;
    realGetShaderiv = saved.GetShaderiv;
    realGetProgramiv = saved.GetProgramiv;
    // Only the fragment stage is reported as failed, so the vertex shader counts as good and
    // vertexShaderFailed stays false.
    fakeFailStage = GL_FRAGMENT_SHADER;
    gl.GetShaderiv = FailingGetShaderiv;
    gl.GetProgramiv = FailingGetProgramiv;
    DepalettizeShader cache(false);
    {
        GlCallRecorder recorder({"glLinkProgram", "glDeleteProgram", "glCreateProgram"});
        EXPECT_EQ(cache.FindOrBuildShader(2), nullptr);
        EXPECT_EQ(recorder.Count("glLinkProgram"), 1u);
        EXPECT_EQ(recorder.Count("glDeleteProgram"), 1u);
        ASSERT_EQ(cache.shaders.size(), 1u);
        // The entry is kept with program 0, which is how later lookups know to answer null.
        EXPECT_EQ(cache.shaders.begin()->second->program, 0u);
        EXPECT_FALSE(cache.vertexShaderFailed);
        // The driver's true answers are back, so a rebuild would now succeed; null and no recorded
        // calls show that the stored entry decides.
        gl.GetShaderiv = saved.GetShaderiv;
        gl.GetProgramiv = saved.GetProgramiv;
        recorder.Clear();
        EXPECT_EQ(cache.FindOrBuildShader(2), nullptr);
        EXPECT_EQ(cache.FindOrBuildShader(2), nullptr);
        EXPECT_TRUE(recorder.Calls().empty());
        // Another key still builds.
        EXPECT_NE(cache.FindOrBuildShader(3), nullptr);
    }
    // Follows the block, so the recorder is gone before the whole table is put back.
    gl = saved;
    gl.UseProgram(0);
}

}  // namespace
