/*
 * Builds the source text of a fragment shader that turns a render target's colours back into
 * palette indices and looks them up in a palette. Both writers take shift, mask, offset and
 * palette format from the CLUT-format register when called, so it must already hold the wanted
 * setting, and a later change calls for new text. The integer writer rebuilds the pixel's bits and
 * applies the setting literally. The floating-point writer uses no bit operations: it picks one
 * channel and imitates shift and mask with a scale and a modulo. The text function only chooses
 * between them by language.
 */
#include "GPU/Common/DepalettizeShaderCommon.h"

#include <cstdint>
#include <cstdio>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

namespace {

constexpr uint8_t kClutFormatCmd = 0xC5;
// IsFirstReport compares keys by address.
const char kKeyDepal[] = "depal";

struct ClutSettings {
    uint32_t shift, mask, offset, paletteFormat;
    // Both writers divide by this to get a texture coordinate, so the texture bound as pal has to
    // be this many texels wide.
    float PaletteWidth() const { return paletteFormat == 3 ? 256.0f : 512.0f; }
};

// Palette format is in bits 0 and 1, shift in bits 2 to 6, mask in bits 8 to 15 and offset in bits
// 16 to 20. The offset counts steps of 16 entries, hence the shift by 12 rather than 16: 0x02FF03
// gives format 3, shift 0, mask 0xFF and offset 0x20.
ClutSettings CurrentClut() {
    const uint32_t f = geRegisters.cmd[kClutFormatCmd];
    return {(f >> 2) & 0x1F, (f >> 8) & 0xFF, (f >> 12) & 0x1F0, f & 3};
}

// Pairs the pixel bits a channel occupies with the GLSL that recovers them, so that the CLUT mask
// can decide whether the read is needed.
struct ChannelLine {
    uint32_t bits;
    const char *text;
};

// Per render-target format: the r, g, b, a reads (a null text where the format has no alpha)
// and the line that packs them back into the pixel's bits.
struct PixelLayout {
    ChannelLine channels[4];
    const char *indexLine;
};

// The scales end in .99 so that truncation by int() gives back the stored value: a 5-bit 16 is
// sampled as 16/31, and 16/31 x 31.99 = 16.51 becomes 16, while 1.0 becomes 31 and not 32.
constexpr PixelLayout kLayouts[4] = {
    {{{0x1F, "  int r = int(color.r * 31.99);\n"},
      {0x7E0, "  int g = int(color.g * 63.99);\n"},
      {0xF800, "  int b = int(color.b * 31.99);\n"},
      {0, nullptr}},
     "  int index = (b << 11) | (g << 5) | (r);\n"},
    {{{0x1F, "  int r = int(color.r * 31.99);\n"},
      {0x3E0, "  int g = int(color.g * 31.99);\n"},
      {0x7C00, "  int b = int(color.b * 31.99);\n"},
      {0x8000, "  int a = int(color.a);\n"}},
     "  int index = (a << 15) | (b << 10) | (g << 5) | (r);\n"},
    {{{0xF, "  int r = int(color.r * 15.99);\n"},
      {0xF0, "  int g = int(color.g * 15.99);\n"},
      {0xF00, "  int b = int(color.b * 15.99);\n"},
      {0xF000, "  int a = int(color.a * 15.99);\n"}},
     "  int index = (a << 12) | (b << 8) | (g << 4) | (r);\n"},
    {{{0xFF, "  int r = int(color.r * 255.99);\n"},
      {0xFF00, "  int g = int(color.g * 255.99);\n"},
      {0xFF0000, "  int b = int(color.b * 255.99);\n"},
      {0xFF000000u, "  int a = int(color.a * 255.99);\n"}},
     "  int index = (a << 24) | (b << 16) | (g << 8) | (r);\n"},
};

// Stands in for a read whose bits the CLUT setting drops. The variable must still be declared,
// because the packing line names it.
const char *const kUnusedChannel[4] = {
    "  int r = 0;\n", "  int g = 0;\n", "  int b = 0;\n", "  int a = 0;\n",
};

// One letter per bit of the pixel: the channel that bit belongs to.
const char *const kChannelLetters[4] = {
    "rrrrrggggggbbbbb",
    "rrrrrgggggbbbbba",
    "rrrrggggbbbbaaaa",
    "rrrrrrrrggggggggbbbbbbbbaaaaaaaa",
};

}  // namespace

bool WriteDepalettizeShaderInteger(char *buffer, size_t capacity, int pixelFormat, int language) {
    ShaderTextWriter w(buffer, capacity);
    const ClutSettings clut = CurrentClut();

    if (language == DepalVulkan) {
        w.F("#version 140\n");
        w.F("#extension GL_ARB_separate_shader_objects : enable\n");
        w.F("#extension GL_ARB_shading_language_420pack : enable\n");
        w.F("layout(set = 0, binding = 0) uniform sampler2D tex;\n");
        w.F("layout(set = 0, binding = 1) uniform sampler2D pal;\n");
        w.F("layout(location = 0) in vec2 v_texcoord0;\n");
        w.F("layout(location = 0) out vec4 fragColor0\n;");
    } else {
        if (gpuFeatures.isGLES) {
            w.F("#version 300 es\n");
            // Channel x 255.99 needs more than half floats: at mediump it reaches 256 and
            // spills into the next channel's bits. ES 3 fragment shaders always have highp.
            w.F("precision highp float;\n");
        } else {
            w.F("#version 330\n");
        }
        w.F("in vec2 v_texcoord0;\n");
        w.F("out vec4 fragColor0;\n");
        w.F("uniform sampler2D tex;\n");
        w.F("uniform sampler2D pal;\n");
    }

    // From here on the text is the same for each GLSL dialect; only the declarations above differ.
    w.F("void main() {\n");
    w.F("  vec4 color = texture(tex, v_texcoord0);\n");

    if (pixelFormat >= 0 && pixelFormat < 4) {
        const PixelLayout &layout = kLayouts[pixelFormat];
        // The mask moved back to its place in the pixel decides which channels are read. With
        // 4444, shift 8 and mask 0x0F this is 0xF00, so only blue is read and the other three
        // become 0.
        const uint32_t bits = clut.mask << clut.shift;
        for (int c = 0; c < 4; ++c) {
            const ChannelLine &line = layout.channels[c];
            if (!line.text)
                continue;
            w.F("%s", (bits & line.bits) ? line.text : kUnusedChannel[c]);
        }
        w.F("%s", layout.indexLine);
    }

    // The cast to uint makes the shift bring in zeros. In 8888 an alpha of 128 or more sets bit
    // 31, and a signed shift by 28 would copy that sign into bits 4 to 7, which a mask of 0xFF
    // lets through.
    if (clut.shift != 0)
        w.F("  index = (int(uint(index) >> %i) & 0x%02x)", int(clut.shift), unsigned(clut.mask));
    else
        w.F("  index = (index & 0x%02x)", unsigned(clut.mask));
    if (clut.offset != 0)
        w.F(" | %i;\n", int(clut.offset));
    else
        w.F(";\n");

    // The added half aims at the texel's centre: entry 37 of 256 is read at 37.5 / 256 = 0.1465.
    w.F("  fragColor0 = texture(pal, vec2((float(index) + 0.5) * (1.0 / %f), 0.0));\n",
        double(clut.PaletteWidth()));
    w.F("}\n");
    return w.Ok();
}

bool WriteDepalettizeShaderFloat(char *buffer, size_t capacity, int pixelFormat, int language) {
    ShaderTextWriter w(buffer, capacity);
    const ClutSettings clut = CurrentClut();
    const uint32_t shift = clut.shift;
    const uint32_t mask = clut.mask;
    // True for a mask of ones from bit 0 up, the kind a modulo by mask + 1 can imitate: 0x1F &
    // 0x20 is 0, but 0x1E & 0x1F is 0x1E. A mask of 0 passes too and yields index 0.
    const bool contiguous = (mask & (mask + 1)) == 0;
    const char *modFunc = language == DepalHlsl ? "fmod" : "mod";

    bool supported = true;
    char lookup[64] = "index.r";
    float multiplier = 1.0f;

    // The general case: scale the channel so the wanted bits land in the integer part, and
    // drop the fraction, which would otherwise push the upper half of the values a texel on.
    auto scaledLookup = [&](char letter, float scale) {
        // For 8888 with shift 12 and mask 0x0F the GLSL text is floor(mod(index.g * 15.999375,
        // 16.0)). Green 0xA7 is sampled as 167/255, scales to 10.48 and floors to 10, the same as
        // 0xA7 >> 4.
        snprintf(lookup, sizeof(lookup), "floor(%s(index.%c * %f, %d.0))", modFunc, letter, double(scale),
                 int(mask + 1));
        multiplier = 1.0f / 256.0f;
    };
    // With the mask covering the entire channel there are no bits to separate, so one
    // multiplication is enough: 4444 green 10 arrives as 10/15, and times 15/256 it is 10/256.
    auto wholeChannel = [&](char letter, float mult) {
        snprintf(lookup, sizeof(lookup), "index.%c", letter);
        multiplier = mult;
    };

    switch (pixelFormat) {
    case 3: {
        if (!contiguous) {
            supported = false;
        } else {
            // The shift field has five bits, so it cannot leave this 32-letter row; the 16-bit
            // formats refuse a shift of 16 or more before indexing theirs.
            const char letter = kChannelLetters[3][shift];
            const uint32_t low = 1u << (shift & 7);
            if ((shift & 7) == 0 && mask == 0xFF) {
                // index / 255 becomes index / 256; the offset term adds the half texel.
                wholeChannel(letter, 255.0f / 256.0f);
            } else {
                scaledLookup(letter, 255.99f / float(low));
                supported = mask <= 255 - low;
            }
        }
        break;
    }
    case 2: {
        if (!contiguous || shift >= 16) {
            supported = false;
        } else {
            const char letter = kChannelLetters[2][shift];
            const uint32_t low = 1u << (shift & 3);
            if ((shift & 3) == 0 && mask == 15) {
                wholeChannel(letter, 15.0f / 256.0f);
            } else {
                scaledLookup(letter, 15.99f / float(low));
                supported = mask <= 15 - low;
            }
        }
        break;
    }
    case 1: {
        if (!contiguous || shift >= 16) {
            supported = false;
        } else {
            const char letter = kChannelLetters[1][shift];
            const uint32_t low = 1u << (shift % 5);
            if (shift % 5 == 0 && mask == 31) {
                wholeChannel(letter, 31.0f / 256.0f);
            } else if (shift == 15 && mask == 1) {
                wholeChannel('a', 1.0f / 256.0f);
            } else {
                scaledLookup(letter, 31.99f / float(low));
                supported = mask <= 31 - low;
            }
        }
        break;
    }
    case 0: {
        if (!contiguous || shift >= 16) {
            supported = false;
        } else {
            // The 565 channels differ in width, so tables replace the modulo on the shift. Shift 7
            // is bit 2 of green, giving a scale of 63.99 / 4 = 15.9975. With mask 7, green 45
            // scales to 11.43, modulo 8 leaves 3.43 and the floor is 3, matching (45 >> 2) & 7.
            static const uint8_t bitInChannel[16] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4};
            static const uint8_t channelMax[16] = {31, 31, 31, 31, 31, 63, 63, 63,
                                                   63, 63, 63, 31, 31, 31, 31, 31};
            const char letter = kChannelLetters[0][shift];
            const uint32_t maximum = channelMax[shift];
            const uint32_t low = 1u << bitInChannel[shift];
            if (bitInChannel[shift] == 0 && mask == maximum) {
                wholeChannel(letter, float(maximum) / 256.0f);
            } else {
                scaledLookup(letter, (float(maximum) + 0.99f) / float(low));
                supported = mask <= maximum - low;
            }
        }
        break;
    }
    default:
        break;
    }

    // The 16-bit palettes have twice as many texels.
    if (clut.paletteFormat != 3)
        multiplier *= 0.5f;

    // Testing supported first keeps a supported setting from using up the single report. Reporting
    // does not stop the writer: text is still produced, and the return value tells only whether it
    // fitted.
    if (!supported && CompatReport::IsFirstReport(kKeyDepal)) {
        static const char format[] = "%i depal unsupported: shift=%i mask=%02x offset=%d";
        ERROR_LOG(G3D, format, pixelFormat, int(shift), unsigned(mask), int(clut.offset));
        CompatReport::SendMessage(format, pixelFormat, int(shift), unsigned(mask), int(clut.offset));
    }

    char offsetText[32];
    // Offset and half texel become one constant: offset 32 in a 256-entry palette adds 32.5 / 256
    // = 0.126953.
    snprintf(offsetText, sizeof(offsetText), " + %f",
             (double(clut.offset) + 0.5) / double(clut.PaletteWidth()));

    if (language == DepalGlsl1) {
        if (gpuFeatures.isGLES) {
            w.F("#version 100\n");
            w.F("precision mediump float;\n");
        } else {
            w.F("#version 110\n");
        }
        w.F("varying vec2 v_texcoord0;\n");
        w.F("uniform sampler2D tex;\n");
        w.F("uniform sampler2D pal;\n");
        w.F("void main() {\n");
        w.F("  vec4 index = texture2D(tex, v_texcoord0);\n");
        // %f writes six decimals, so 1/512 becomes 0.001953. At index 255 that moves the
        // coordinate by about 0.00003, far less than the half texel of 0.00098.
        w.F("  float coord = (%s * %f)%s;\n", lookup, double(multiplier), offsetText);
        w.F("  gl_FragColor = texture2D(pal, vec2(coord, 0.0));\n");
        w.F("}\n");
    } else if (language == DepalHlsl) {
        w.F("sampler tex: register(s0);\n");
        w.F("sampler pal: register(s1);\n");
        w.F("float4 main(float2 v_texcoord0 : TEXCOORD0) : COLOR0 {\n");
        w.F("  float4 index = tex2D(tex, v_texcoord0);\n");
        w.F("  float coord = (%s * %f)%s;\n", lookup, double(multiplier), offsetText);
        w.F("  return tex2D(pal, float2(coord, 0.0)).bgra;\n");
        w.F("}\n");
    }
    return w.Ok();
}

bool WriteDepalettizeShaderText(char *buffer, size_t capacity, int pixelFormat, int language) {
    switch (language) {
    case DepalGlsl1:
    case DepalHlsl:
        return WriteDepalettizeShaderFloat(buffer, capacity, pixelFormat, language);
    case DepalGlsl3:
    case DepalVulkan:
        return WriteDepalettizeShaderInteger(buffer, capacity, pixelFormat, language);
    default:
        // No writer object exists on this path, so the terminator is stored by hand and a zero
        // capacity has to be ruled out first.
        if (capacity == 0)
            return false;
        buffer[0] = '\0';
        return true;
    }
}
