/*
 * Checks the depalettisation shader texts against exact strings, a stored copy and external
 * compilers, and tests how the writer reports unsupported settings and respects its buffer size.
 * The writer takes its CLUT setting from geRegisters and the ES or desktop choice from
 * gpuFeatures.isGLES, so both have to be set before a call; Text does the first, the test bodies
 * the second. The fixture restores or clears these globals after each test and gathers
 * compatibility reports through an observer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/DepalettizeShaderCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

std::vector<std::string> reports;
void CollectReport(const char *, const char *text) {
    reports.emplace_back(text);
}

// The CLUT-format word: offset is the palette offset itself (a multiple of 16 up to 0x1F0).
uint32_t ClutWord(uint32_t shift, uint32_t mask, uint32_t offset, uint32_t paletteFormat) {
    // For example shift 8, mask 0xFF, offset 0x20 and palette format 3 give 0xC502FF23. Arguments
    // are not masked, so each has to fit its field.
    return (0xC5u << 24) | (offset << 12) | (mask << 8) | (shift << 2) | paletteFormat;
}

class DepalShaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedGles_ = gpuFeatures.isGLES;
        g_Config.sReportingHost = "";
        // Each start-up renews the once-per-run report limit, so what one test reports cannot
        // silence the next.
        CompatReport::Startup();
        reports.clear();
        CompatReport::SetMessageObserver(CollectReport);
        geRegisters = {};
    }
    void TearDown() override {
        // The observer goes first, so nothing said during shut-down reaches the list. GoogleTest
        // calls TearDown after a failed assertion too, so an early return from a test leaves no
        // changed globals behind.
        CompatReport::SetMessageObserver(nullptr);
        CompatReport::Teardown();
        gpuFeatures.isGLES = savedGles_;
        g_Config = savedConfig_;
        geRegisters = {};
    }

    static std::string Text(int pixelFormat, int language, uint32_t clut) {
        geRegisters.cmd[0xC5] = clut;
        char buffer[4096];
        EXPECT_TRUE(WriteDepalettizeShaderText(buffer, sizeof(buffer), pixelFormat, language));
        return buffer;
    }

private:
    decltype(g_Config) savedConfig_;
    bool savedGles_ = false;
};

bool Has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

TEST_F(DepalShaderTest, IntegerShaderReadsOnlyTheChannelsTheMaskSelects) {
    gpuFeatures.isGLES = false;
    // Mask 0x1F at shift 0 lies in red alone, so green and blue are constants. The factor 31.99
    // keeps full red at 31 after truncation, where 32 would spill into green's bits. Adding 0.5
    // aims at the centre of the palette texel.
    EXPECT_EQ(Text(0, DepalGlsl3, ClutWord(0, 0x1F, 0, 1)),
              "#version 330\n"
              "in vec2 v_texcoord0;\n"
              "out vec4 fragColor0;\n"
              "uniform sampler2D tex;\n"
              "uniform sampler2D pal;\n"
              "void main() {\n"
              "  vec4 color = texture(tex, v_texcoord0);\n"
              "  int r = int(color.r * 31.99);\n"
              "  int g = 0;\n"
              "  int b = 0;\n"
              "  int index = (b << 11) | (g << 5) | (r);\n"
              "  index = (index & 0x1f);\n"
              "  fragColor0 = texture(pal, vec2((float(index) + 0.5) * (1.0 / 512.000000), 0.0));\n"
              "}\n");

    gpuFeatures.isGLES = true;
    // Bits 8 to 15 are exactly green. The index is shifted as unsigned because alpha at bit 24 can
    // set the sign bit, which a signed shift would copy downwards. The newline before a semicolon
    // belongs to the exact text.
    EXPECT_EQ(Text(3, DepalVulkan, ClutWord(8, 0xFF, 0x20, 3)),
              "#version 140\n"
              "#extension GL_ARB_separate_shader_objects : enable\n"
              "#extension GL_ARB_shading_language_420pack : enable\n"
              "layout(set = 0, binding = 0) uniform sampler2D tex;\n"
              "layout(set = 0, binding = 1) uniform sampler2D pal;\n"
              "layout(location = 0) in vec2 v_texcoord0;\n"
              "layout(location = 0) out vec4 fragColor0\n;"
              "void main() {\n"
              "  vec4 color = texture(tex, v_texcoord0);\n"
              "  int r = 0;\n"
              "  int g = int(color.g * 255.99);\n"
              "  int b = 0;\n"
              "  int a = 0;\n"
              "  int index = (a << 24) | (b << 16) | (g << 8) | (r);\n"
              "  index = (int(uint(index) >> 8) & 0xff) | 32;\n"
              "  fragColor0 = texture(pal, vec2((float(index) + 0.5) * (1.0 / 256.000000), 0.0));\n"
              "}\n");

    // A mask reaching across channels reads every channel it touches.
    const std::string wide = Text(2, DepalGlsl3, ClutWord(2, 0x3F, 0, 0));
    EXPECT_TRUE(Has(wide, "#version 300 es\nprecision highp float;\nin vec2"));
    // Mask 0x3F at shift 2 covers bits 2 to 7, which are the upper half of red and all of green.
    EXPECT_TRUE(Has(wide, "  int r = int(color.r * 15.99);\n  int g = int(color.g * 15.99);\n"
                          "  int b = 0;\n  int a = 0;\n  int index = (a << 12)"));
    const std::string alpha = Text(1, DepalGlsl3, ClutWord(15, 1, 0, 0));
    // A one-bit alpha arrives as 0.0 or 1.0, so the plain conversion needs no factor.
    EXPECT_TRUE(Has(alpha, "  int r = 0;\n  int g = 0;\n  int b = 0;\n  int a = int(color.a);\n"
                           "  int index = (a << 15) | (b << 10) | (g << 5) | (r);\n"
                           "  index = (int(uint(index) >> 15) & 0x01);\n"));
}

TEST_F(DepalShaderTest, FloatShaderPicksOneChannelWithItsScale) {
    gpuFeatures.isGLES = false;
    // The scale is the channel's maximum over the palette width, 255 / 256 = 0.996094, and the
    // constant is half a palette texel, 0.5 / 256 = 0.001953. Value 255 thus lands at 255.5 / 256,
    // the centre of the last entry.
    EXPECT_EQ(Text(3, DepalGlsl1, ClutWord(0, 0xFF, 0, 3)),
              "#version 110\n"
              "varying vec2 v_texcoord0;\n"
              "uniform sampler2D tex;\n"
              "uniform sampler2D pal;\n"
              "void main() {\n"
              "  vec4 index = texture2D(tex, v_texcoord0);\n"
              "  float coord = (index.r * 0.996094) + 0.001953;\n"
              "  gl_FragColor = texture2D(pal, vec2(coord, 0.0));\n"
              "}\n");

    // A mask that fills its channel needs just a scale, as 31 / 512 = 0.060547. A partial one is
    // cut out with mod: shift 6 in format 0 starts one bit into green, so the factor is 63.99 / 2
    // = 31.995, mod 16 keeps four bits, and offset 0x10 adds 16 / 256 to the half texel, giving
    // 0.064453. Full green then yields floor(15.995) = 15, as (63 >> 1) & 15 does.
    struct Case {
        int format;
        uint32_t clut;
        const char *coord;
    } cases[] = {
        {0, ClutWord(0, 0x1F, 0, 1), "(index.r * 0.060547) + 0.000977"},
        {0, ClutWord(5, 0x3F, 0, 1), "(index.g * 0.123047) + 0.000977"},
        {0, ClutWord(6, 0x0F, 0x10, 3), "(floor(mod(index.g * 31.995001, 16.0)) * 0.003906) + 0.064453"},
        {1, ClutWord(15, 1, 0, 1), "(index.a * 0.001953) + 0.000977"},
        {1, ClutWord(5, 0x1F, 0, 3), "(index.g * 0.121094) + 0.001953"},
        {2, ClutWord(4, 0x0F, 0, 1), "(index.g * 0.029297) + 0.000977"},
        {2, ClutWord(9, 0x03, 0, 1), "(floor(mod(index.b * 7.995000, 4.0)) * 0.001953) + 0.000977"},
        {3, ClutWord(24, 0xFF, 0x1F0, 3), "(index.a * 0.996094) + 1.939453"},
        {3, ClutWord(10, 0x3F, 0, 0), "(floor(mod(index.g * 63.997501, 64.0)) * 0.001953) + 0.000977"},
    };
    for (const Case &c : cases) {
        const std::string text = Text(c.format, DepalGlsl1, c.clut);
        EXPECT_TRUE(Has(text, std::string("  float coord = ") + c.coord + ";\n"))
            << "format " << c.format << " clut " << std::hex << c.clut << "\n" << text;
    }
    EXPECT_TRUE(reports.empty());

    gpuFeatures.isGLES = true;
    const std::string es = Text(2, DepalGlsl1, ClutWord(9, 0x03, 0, 1));
    EXPECT_TRUE(Has(es, "#version 100\nprecision mediump float;\nvarying vec2 v_texcoord0;\n"));
    EXPECT_TRUE(Has(Text(2, DepalHlsl, ClutWord(9, 0x03, 0, 1)),
                    "(floor(fmod(index.b * 7.995000, 4.0)) * 0.001953)"));
}

TEST_F(DepalShaderTest, UnsupportedSettingIsReportedOnceAndStillWritten) {
    test_support::LogCapture log;
    // Mask 0x0E leaves out the channel's lowest bit, so the field is not a run of bits starting at
    // the shift, and a scale with mod cannot express it. A complete coordinate line is still
    // written.
    const std::string text = Text(2, DepalGlsl1, ClutWord(0, 0x0E, 0, 1));
    EXPECT_TRUE(Has(text, "  float coord = (index.r * 0.500000) + 0.000977;\n"));
    // Other unsupported settings in the same run stay quiet.
    Text(3, DepalHlsl, ClutWord(0, 0x05, 0, 3));
    Text(0, DepalGlsl1, ClutWord(1, 0x1F, 0, 1));  // 31 > 31 - 2: bits above the channel
    // Three unsupported settings were written, and just the first is reported. The report gives
    // the mask in hexadecimal and the offset in decimal, so 0x40 further down reads 64.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "2 depal unsupported: shift=0 mask=0e offset=0");
    EXPECT_EQ(log.Count("2 depal unsupported: shift=0 mask=0e offset=0"), 1);
    EXPECT_EQ(log.Count("E[G3D]"), 1);

    // The limit is per run: a new start-up reports again.
    CompatReport::Teardown();
    CompatReport::Startup();
    // Shift 16 lies beyond a 16-bit pixel. The list is not cleared between the runs, so the new
    // report is entry 1.
    Text(1, DepalGlsl1, ClutWord(16, 1, 0x40, 1));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "1 depal unsupported: shift=16 mask=01 offset=64");

    // Integer arithmetic has no unsupported case.
    CompatReport::Teardown();
    // The new run matters here: with the limit already spent, a report from the integer writer
    // would go unnoticed.
    CompatReport::Startup();
    Text(2, DepalGlsl3, ClutWord(0, 0x0E, 0, 1));
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(DepalShaderTest, WriterStaysWithinItsCapacity) {
    geRegisters.cmd[0xC5] = ClutWord(8, 0xFF, 0x20, 3);
    for (int language = 0; language < 4; ++language) {
        char full[4096];
        ASSERT_TRUE(WriteDepalettizeShaderText(full, sizeof(full), 3, language));
        const size_t length = std::strlen(full);
        ASSERT_GT(length, 100u);
        ASSERT_LT(length, 2048u);

        // The first capacity just holds the text and its terminator, the second lacks one byte,
        // and the last has room for the terminator alone. Sixteen marker bytes follow the stated
        // capacity to expose a write past it.
        for (size_t capacity : {length + 1, length, length / 2, size_t(1)}) {
            std::vector<char> buffer(capacity + 16, '#');
            const bool ok = WriteDepalettizeShaderText(buffer.data(), capacity, 3, language);
            EXPECT_EQ(ok, capacity > length) << "language " << language << " capacity " << capacity;
            const size_t written = std::strlen(buffer.data());
            EXPECT_LT(written, capacity);
            // A buffer that is too short still receives a terminated beginning of the full text.
            EXPECT_EQ(std::string(buffer.data(), written), std::string(full, written));
            for (size_t i = capacity; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << "written past the capacity at " << i;
        }
        char untouched = '#';
        EXPECT_FALSE(WriteDepalettizeShaderText(&untouched, 0, 3, language));
        EXPECT_EQ(untouched, '#');
    }

    char buffer[64] = "left over";
    // A language outside 0 to 3 counts as success with an empty text, and the old contents show
    // that the terminator really is written.
    EXPECT_TRUE(WriteDepalettizeShaderText(buffer, sizeof(buffer), 3, 4));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(WriteDepalettizeShaderText(buffer, sizeof(buffer), 3, -1));
    EXPECT_STREQ(buffer, "");
}

// CLUT settings that exercise each branch of both writers.
const uint32_t kClutSettings[] = {
    ClutWord(0, 0xFF, 0, 3),     ClutWord(0, 0x1F, 0, 1),  ClutWord(5, 0x3F, 0x10, 2),
    ClutWord(15, 0x01, 0, 0),    ClutWord(4, 0x0F, 0, 1),  ClutWord(9, 0x03, 0x1F0, 1),
    ClutWord(24, 0xFF, 0x20, 3), ClutWord(3, 0x0E, 0, 3),  ClutWord(31, 0x7F, 0, 1),
};

std::string ToolError(const std::string &tool) {
    return tool + " is missing (package glslang-tools / spirv-tools, scripts/deps.sh test)";
}

TEST_F(DepalShaderTest, EveryGlslTextCompiles) {
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << ToolError("glslangValidator");
    ASSERT_EQ(test_support::ShellStatus("command -v spirv-val >/dev/null"), 0) << ToolError("spirv-val");
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());

    // The flag picks the ES or desktop header for the two GLSL languages. Five variants, four
    // formats and nine settings make 180 texts.
    struct Variant {
        const char *name;
        int language;
        bool gles;
    } variants[] = {
        {"es100", DepalGlsl1, true}, {"gl110", DepalGlsl1, false}, {"es300", DepalGlsl3, true},
        {"gl330", DepalGlsl3, false}, {"vulkan", DepalVulkan, false},
    };
    for (const Variant &v : variants) {
        gpuFeatures.isGLES = v.gles;
        for (int format = 0; format < 4; ++format) {
            for (uint32_t clut : kClutSettings) {
                const std::string text = Text(format, v.language, clut);
                // The .frag ending tells glslangValidator the shader stage. With -V it also writes
                // the SPIR-V module that spirv-val reads below; otherwise it just checks the
                // source.
                const std::string path = dir.Write("depal.frag", text);
                std::string command = "glslangValidator ";
                if (v.language == DepalVulkan)
                    command += "-V -o " + ShellQuote(dir / "depal.spv") + " ";
                command += ShellQuote(path) + " 2>&1";
                int status = -1;
                const std::string output = RunShell(command, &status);
                ASSERT_EQ(status, 0) << v.name << " format " << format << " clut " << std::hex << clut
                                     << "\n" << output << "\n" << text;
                if (v.language == DepalVulkan) {
                    const std::string val =
                        RunShell("spirv-val " + ShellQuote(dir / "depal.spv") + " 2>&1", &status);
                    ASSERT_EQ(status, 0) << "format " << format << " clut " << std::hex << clut << "\n"
                                         << val;
                }
            }
        }
    }
}

// The HLSL texts against a reviewed copy; glslang's HLSL front end also takes them.
TEST_F(DepalShaderTest, HlslTextsMatchTheReviewedCopy) {
    std::string all;
    for (int format = 0; format < 4; ++format) {
        for (uint32_t clut : kClutSettings) {
            char header[64];
            // The header line names the combination, so a difference in the joined text can be
            // traced to one shader. The loop order and the order of kClutSettings are part of the
            // stored file: changing either means renewing it.
            snprintf(header, sizeof(header), "== format %d clut %08x\n", format, unsigned(clut));
            all += header + Text(format, DepalHlsl, clut);
        }
    }
    const std::string goldenPath = std::string(TEXTURES_DIR) + "/../gpu/depal_hlsl.txt";
    EXPECT_EQ(all, test_support::ReadFile(goldenPath)) << "compare with " << goldenPath;

    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << ToolError("glslangValidator");
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (int format = 0; format < 4; ++format) {
        for (uint32_t clut : kClutSettings) {
            const std::string text = Text(format, DepalHlsl, clut);
            const std::string path = dir.Write("depal.hlsl", text);
            int status = -1;
            // The .hlsl ending does not give the stage, so -S names it; -D selects HLSL input and
            // -e the entry point.
            const std::string output =
                RunShell("glslangValidator -V -D -S frag -e main -o " + ShellQuote(dir / "depal.spv") + " " + ShellQuote(path) + " 2>&1", &status);
            ASSERT_EQ(status, 0) << "format " << format << " clut " << std::hex << clut << "\n"
                                 << output << "\n" << text;
        }
    }
}

}  // namespace
