#include <gtest/gtest.h>
#include <dlfcn.h>

#include <EGL/egl.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "GPU/Common/TextureDecoder.h"
#include "tests/gfx/GlTestContext.h"

using platform::gl;

namespace {

constexpr GLenum kDxt1 = 0x83F1, kDxt3 = 0x83F2, kDxt5 = 0x83F3;

typedef void (*CompressedTexImage2DFn)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const void *);
typedef void (*GetTexImageFn)(GLenum, GLint, GLenum, GLenum, void *);

// Mesa's own S3TC decoder: uploads standard-order blocks and reads back RGBA8 texels.
class MesaS3tc {
public:
    bool Init() {
        void *egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!egl)
            return false;
        auto lookup = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
        if (!lookup)
            return false;
        upload_ = reinterpret_cast<CompressedTexImage2DFn>(lookup("glCompressedTexImage2D"));
        read_ = reinterpret_cast<GetTexImageFn>(lookup("glGetTexImage"));
        return upload_ && read_;
    }

    // One 4x4 block. The standard's 565 has red in the high bits, the GE's in the low ones, so
    // the standard's red channel is the GE's blue.
    bool Decode(GLenum format, const std::vector<uint8_t> &block, uint32_t out[16]) {
        GLuint tex = 0;
        gl.GenTextures(1, &tex);
        gl.BindTexture(GL_TEXTURE_2D, tex);
        upload_(GL_TEXTURE_2D, 0, format, 4, 4, 0, GLsizei(block.size()), block.data());
        uint8_t rgba[64] = {};
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        read_(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        bool ok = gl.GetError() == GL_NO_ERROR;
        gl.DeleteTextures(1, &tex);
        for (int i = 0; i < 16; ++i)
            out[i] = (uint32_t(rgba[4 * i + 3]) << 24) | (uint32_t(rgba[4 * i + 2]) << 16) |
                     (uint32_t(rgba[4 * i + 1]) << 8) | rgba[4 * i];
        return ok;
    }

private:
    CompressedTexImage2DFn upload_ = nullptr;
    GetTexImageFn read_ = nullptr;
};

int Channel(uint32_t t, int shift) { return int((t >> shift) & 0xFF); }

// GE colour part (indices, c0, c1) to the standard order (c0, c1, indices).
std::vector<uint8_t> StandardColour(const uint8_t *ge) {
    return {ge[4], ge[5], ge[6], ge[7], ge[0], ge[1], ge[2], ge[3]};
}

// Random blocks plus the mode edges: equal colours, colour 0 < colour 1, extremes.
std::vector<std::vector<uint8_t>> ColourParts() {
    std::vector<std::vector<uint8_t>> parts;
    std::mt19937 rng(11);
    const uint16_t pairs[][2] = {{0x001F, 0x001F}, {0x0000, 0xFFFF}, {0xFFFF, 0x0000}, {0x1234, 0x1235}, {0x07E0, 0xF81F}};
    for (auto &p : pairs) {
        uint32_t idx = 0xE4E4E4E4 ^ uint32_t(rng());
        parts.push_back({uint8_t(idx), uint8_t(idx >> 8), uint8_t(idx >> 16), uint8_t(idx >> 24),
                         uint8_t(p[0]), uint8_t(p[0] >> 8), uint8_t(p[1]), uint8_t(p[1] >> 8)});
    }
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> b(8);
        for (auto &x : b)
            x = uint8_t(rng());
        parts.push_back(b);
    }
    return parts;
}

// Index of texel i in a GE colour part.
int ColourIndex(const std::vector<uint8_t> &ge, int i) { return (ge[i / 4] >> (2 * (i % 4))) & 3; }

// Interpolated colours: the 3/8 delta differs from the standard's thirds by design, by at most
// d/24 plus rounding; the end points and the transparent texel agree exactly.
void ExpectColoursMatch(const uint32_t ours[16], const uint32_t mesa[16], const std::vector<uint8_t> &ge,
                        bool threeColourMode, bool checkAlpha) {
    for (int i = 0; i < 16; ++i) {
        int idx = ColourIndex(ge, i);
        if (checkAlpha) {
            EXPECT_EQ(ours[i] >> 24, mesa[i] >> 24) << "texel " << i;
        }
        if (threeColourMode && idx == 3)
            continue;  // transparent black in the standard; colour 1 kept here by design
        for (int shift : {0, 8, 16}) {
            int d = std::abs(Channel(ours[i], shift) - Channel(mesa[i], shift));
            if (idx < 2) {
                EXPECT_EQ(d, 0) << "texel " << i << " shift " << shift;
            } else {
                EXPECT_LE(d, threeColourMode ? 1 : 12) << "texel " << i << " shift " << shift;
            }
        }
    }
}

TEST(TextureDecoderMesa, Dxt1MatchesMesaS3tc) {
    REQUIRE_GL_CONTEXT();
    MesaS3tc mesa;
    ASSERT_TRUE(mesa.Init());
    for (const auto &ge : ColourParts()) {
        uint32_t ours[16], ref[16];
        ExpandDxt1Block(ours, ge.data(), 4, false);
        ASSERT_TRUE(mesa.Decode(kDxt1, StandardColour(ge.data()), ref));
        uint16_t c0 = uint16_t(ge[4] | (ge[5] << 8)), c1 = uint16_t(ge[6] | (ge[7] << 8));
        ExpectColoursMatch(ours, ref, ge, c0 <= c1, true);
    }
}

TEST(TextureDecoderMesa, Dxt3AndDxt5MatchMesaS3tc) {
    REQUIRE_GL_CONTEXT();
    MesaS3tc mesa;
    ASSERT_TRUE(mesa.Init());
    std::mt19937 rng(5);
    const uint8_t alphaPairs[][2] = {{255, 0}, {0, 255}, {7, 7}, {200, 13}, {13, 200}};
    int n = 0;
    for (const auto &ge : ColourParts()) {
        std::vector<uint8_t> alpha(8);
        for (auto &x : alpha)
            x = uint8_t(rng());
        // DXT3: explicit alpha rows after the colour part; the standard puts them first.
        std::vector<uint8_t> geBlock = ge, std = alpha, colour = StandardColour(ge.data());
        geBlock.insert(geBlock.end(), alpha.begin(), alpha.end());
        std.insert(std.end(), colour.begin(), colour.end());
        uint32_t ours[16], ref[16];
        ExpandDxt3Block(ours, geBlock.data(), 4);
        ASSERT_TRUE(mesa.Decode(kDxt3, std, ref));
        ExpectColoursMatch(ours, ref, ge, false, true);

        // DXT5: GE has 48 index bits then alpha 0, alpha 1; the standard has them first.
        uint8_t a0 = alpha[6], a1 = alpha[7];
        if (n < 5) {
            a0 = alphaPairs[n][0];
            a1 = alphaPairs[n][1];
        }
        ++n;
        geBlock = ge;
        geBlock.insert(geBlock.end(), alpha.begin(), alpha.begin() + 6);
        geBlock.push_back(a0);
        geBlock.push_back(a1);
        std = {a0, a1};
        std.insert(std.end(), alpha.begin(), alpha.begin() + 6);
        std.insert(std.end(), colour.begin(), colour.end());
        ExpandDxt5Block(ours, geBlock.data(), 4);
        ASSERT_TRUE(mesa.Decode(kDxt5, std, ref));
        ExpectColoursMatch(ours, ref, ge, false, false);
        uint64_t bits = 0;
        for (int i = 0; i < 6; ++i)
            bits |= uint64_t(alpha[i]) << (8 * i);
        for (int i = 0; i < 16; ++i) {
            int idx = int(bits >> (3 * i)) & 7;
            int d = std::abs(int(ours[i] >> 24) - int(ref[i] >> 24));
            // End points and the fixed 0/255 exact; interpolation truncates where the standard rounds.
            if (idx < 2 || (a0 <= a1 && idx >= 6)) {
                EXPECT_EQ(d, 0) << int(a0) << "/" << int(a1) << " texel " << i;
            } else {
                EXPECT_LE(d, 1) << int(a0) << "/" << int(a1) << " texel " << i;
            }
        }
    }
}

}  // namespace
