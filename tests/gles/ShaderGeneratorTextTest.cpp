/*
 * Asks the GLES vertex and fragment shader writers for GLSL text from packed 64-bit keys and
 * checks it in two ways: glslangValidator compiles and links it, and exact source lines are
 * searched for in it. The writers read the current device features and settings as well as the
 * key, so each test first picks a device through the fixture's scope and only then asks for text.
 * VertexText and FragmentText turn key bits into a string, and Has looks for a piece in it. The
 * last tests cover keys the writers refuse and buffers too small for the text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPU/GLES/FragmentShaderGenerator.h"
#include "GPU/GLES/VertexShaderGenerator.h"
#include "tests/support/TestSupport.h"
#include "tests/gles/ShaderGeneratorTestKeys.h"

using namespace shader_keys;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

// With no ok pointer, a failed write is recorded as a test failure that prints the key in hex. A
// caller that passes ok gets the result there instead and nothing is recorded, which is what a
// test of an expected failure needs.
std::string VertexText(uint64_t bits, bool *ok = nullptr) {
    std::vector<char> buffer(kGlslShaderTextCapacity);
    const bool written = VertexShaderWriterGLES(MakeKey<VertexShaderKey>(bits), buffer.data(), buffer.size());
    if (ok)
        *ok = written;
    else
        EXPECT_TRUE(written) << std::hex << bits;
    // The vector starts as all zeros, so the string made here ends at the first NUL. The
    // conversion copies the text before the buffer is destroyed.
    return buffer.data();
}

// Same contract as VertexText, with the fragment writer and key type.
// ImpossibleKeyValuesAreRefused is the caller that passes ok.
std::string FragmentText(uint64_t bits, bool *ok = nullptr) {
    std::vector<char> buffer(kGlslShaderTextCapacity);
    const bool written = FragmentShaderWriterGLES(MakeKey<FragmentShaderKey>(bits), buffer.data(), buffer.size());
    if (ok)
        *ok = written;
    else
        EXPECT_TRUE(written) << std::hex << bits;
    return buffer.data();
}

// Plain substring search in which spacing counts. A piece that ends in a newline pins the end of
// its line, and its leading spaces must be there too, so a change in the writers' layout breaks
// these tests even when the GLSL still means the same.
bool Has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// Keys the key computation makes only on a device with the matching feature.
bool FragmentKeyFits(uint64_t bits, const Device &device) {
    // Bits 24 and 25 of the fragment key hold the stencil-to-alpha type. Type 2 writes a second
    // colour output, so it is kept only for a device with DualSourceBlend; the other types pass on
    // any device.
    const uint64_t stencilToAlpha = (bits >> 24) & 3;
    return stencilToAlpha != 2 || (device.featureFlags & GpuFeature::DualSourceBlend);
}

// Holds the scope that the tests switch from device to device with Use. Call Use before asking for
// text, and set single fields of gpuFeatures after it, as the extension tests do.
class ShaderGeneratorTextTest : public ::testing::Test {
protected:
    DeviceScope scope_;
};

// Runs glslangValidator over every text of one device in one call; on failure names each text
// that fails, with its source.
void ExpectAllCompile(const test_support::TempDir &dir, const std::vector<std::pair<std::string, std::string>> &texts,
                      const std::string &device) {
    // Each path is shell-quoted because it is built from a key name. The validator takes the stage
    // from the file extension, so the names must end in .vert or .frag.
    std::string files;
    for (const auto &[name, text] : texts) {
        files += ' ';
        files += ShellQuote(dir.Write(name, text));
    }
    // Starts at -1 so that a run which stores no exit status counts as a failure.
    int status = -1;
    const std::string output = RunShell("glslangValidator" + files + " 2>&1", &status);
    if (status == 0)
        return;
    // The batch status does not say which file is at fault, so the texts run again one at a time.
    // The increment stands after the && and thus happens for each failing text, while only the
    // first three print their source.
    int reported = 0;
    for (const auto &[name, text] : texts) {
        const std::string one = RunShell("glslangValidator " + ShellQuote(dir / name) + " 2>&1", &status);
        if (status != 0 && reported++ < 3)
            ADD_FAILURE() << device << " " << name << "\n" << one << "\n" << text;
    }
    // Catches a batch that fails although each text passes alone, for instance when the long
    // command line itself cannot run. Without this check the function would return with no failure
    // recorded.
    EXPECT_GT(reported, 0) << "the batch failed but no single text did:\n" << output;
}

TEST_F(ShaderGeneratorTextTest, EveryKeyCompilesUnderEveryHeader) {
    // An ASSERT, so a missing tool ends the test with one clear message and the texts are not
    // reported as broken one by one.
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << "glslangValidator is missing (package glslang-tools, scripts/deps.sh test)";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Device &device : Devices()) {
        scope_.Use(device);
        std::vector<std::pair<std::string, std::string>> texts;
        // The two settings move together: a key is seen with both off and with both on, but not
        // with just one of them. The suffix gives the two texts of a key separate files, since
        // both go into the same batch.
        for (bool setting : {false, true}) {
            g_Config.bPrescaleUVCoords = setting;
            g_Config.bFragmentTestCache = setting;
            const std::string suffix = setting ? "-on" : "-off";
            for (const NamedKey &key : VertexKeys())
                texts.push_back({key.name + suffix + ".vert", VertexText(key.bits)});
            for (const NamedKey &key : FragmentKeys())
                if (FragmentKeyFits(key.bits, device))
                    texts.push_back({key.name + suffix + ".frag", FragmentText(key.bits)});
        }
        // rfind with start position 0 can match only at index 0, so comparing the result with 0 is
        // a starts-with test. It is needed beside the compile check because a text under the wrong
        // #version may still compile.
        for (const auto &[name, text] : texts)
            ASSERT_EQ(text.rfind(device.expectVersion, 0), 0u) << device.name << " " << name << "\n" << text;
        ExpectAllCompile(dir, texts, device.name);
    }
}

// Vertex and fragment texts of one draw agree on their varyings: glslang links each pair.
TEST_F(ShaderGeneratorTextTest, VertexAndFragmentPairsLink) {
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << "glslangValidator is missing (package glslang-tools, scripts/deps.sh test)";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The keys are chosen by hand so that both stages agree: a fragment key with TexFunc goes with
    // a vertex key with Tex, and TexProj, Fog, SepSpec and Flat are set on both sides or on
    // neither. Keep that when adding a pair, or the two stages declare different varyings and the
    // link fails.
    struct Pair {
        const char *name;
        uint64_t vs, fs;
    } pairs[] = {
        {"through", vs::Through | vs::Color | vs::Tex, fs::TexFunc(0)},
        {"sw-lmode-fog-proj", vs::Tex | vs::TexProj | vs::Fog | vs::SepSpec | vs::Color,
         fs::TexFunc(2) | fs::TexProj | fs::Fog | fs::SepSpec},
        {"hw-lit-flat", vs::Hw | vs::Normal | vs::Color | vs::Lighting | vs::SepSpec | vs::Flat | vs::Light(0, 1, 2),
         fs::SepSpec | fs::Flat},
        {"hw-mtx-clamp", vs::Hw | vs::Tex | vs::TexProj | vs::UvGen(1), fs::TexFunc(0) | fs::TexProj | fs::TexClamp},
    };
    for (const Device &device : Devices()) {
        scope_.Use(device);
        for (const Pair &pair : pairs) {
            // The same two file names are used again for each pair, so a later pair overwrites an
            // earlier one and the failure message has to name the device and the pair.
            const std::string vsPath = dir.Write("pair.vert", VertexText(pair.vs));
            const std::string fsPath = dir.Write("pair.frag", FragmentText(pair.fs));
            int status = -1;
            // With -l the validator also links the two stages, which finds varyings that differ
            // between them; compiling each file alone would accept those.
            const std::string output =
                RunShell("glslangValidator -l " + ShellQuote(vsPath) + " " + ShellQuote(fsPath) + " 2>&1", &status);
            EXPECT_EQ(status, 0) << device.name << " " << pair.name << "\n" << output;
        }
    }
}

// What each header choice writes, by device.
TEST_F(ShaderGeneratorTextTest, HeaderFollowsTheDevice) {
    // The strings are prefixes of the text, not whole headers. On desktop the version number picks
    // the header: 2.1 gives 110, 3.0 gives 130 and 3.3 gives 330, and the precision words are
    // defined away. On ES the GlslEs300 flag decides, as both ES rows have version 2.0.0. The
    // default float precision differs by stage there, highp for vertex and lowp for fragment.
    const struct {
        Device device;
        const char *vertexStart;
        const char *fragmentStart;
    } cases[] = {
        {{"gl110", false, {2, 1, 0}, 0}, "#version 110\n#define lowp\n#define mediump\n#define highp\n",
         "#version 110\n#define lowp\n#define mediump\n#define highp\n"},
        {{"gl300", false, {3, 0, 0}, 0}, "#version 130\n#define lowp\n", "#version 130\n#define lowp\n"},
        {{"gl330", false, {3, 3, 0}, 0}, "#version 330\n#define lowp\n", "#version 330\n#define lowp\n"},
        {{"es100", true, {2, 0, 0}, 0}, "#version 100\nprecision highp float;\n", "#version 100\nprecision lowp float;\n"},
        {{"es300", true, {2, 0, 0}, GpuFeature::GlslEs300}, "#version 300 es\nprecision highp float;\n",
         "#version 300 es\nprecision lowp float;\n"},
    };
    for (const auto &c : cases) {
        scope_.Use(c.device);
        EXPECT_EQ(VertexText(vs::Through | vs::Color).rfind(c.vertexStart, 0), 0u) << c.device.name;
        EXPECT_EQ(FragmentText(0).rfind(c.fragmentStart, 0), 0u) << c.device.name;
    }

    // Extension lines that only a device with the extension gets.
    Device es2{"es100", true, {2, 0, 0}, GpuFeature::DualSourceBlend};
    scope_.Use(es2);
    gpuFeatures.EXT_blend_func_extended = true;
    gpuFeatures.EXT_gpu_shader4 = true;
    const std::string dual = FragmentText(fs::StencilToAlpha(2, 1) | fs::Blend(2, 0, 2, 3));
    // The prefix match fixes the order as well: GLSL wants #version first and #extension lines
    // ahead of ordinary code, so the precision line has to come after them.
    EXPECT_EQ(dual.rfind("#version 100\n#extension GL_EXT_gpu_shader4 : enable\n"
                         "#extension GL_EXT_blend_func_extended : require\nprecision lowp float;\n",
                         0),
              0u)
        << dual;
    EXPECT_TRUE(Has(dual, "  gl_SecondaryFragColorEXT = vec4(0.0, 0.0, 0.0, v.a);\n")) << dual;
    // Same device and same extension flags, but stencil-to-alpha type 1 needs only one colour
    // output, so the extension must not be required.
    EXPECT_FALSE(Has(FragmentText(fs::StencilToAlpha(1, 1)), "GL_EXT_blend_func_extended"));
}

// A through-mode key forwards already-transformed vertices only.
TEST_F(ShaderGeneratorTextTest, ThroughModeForwardsOnly) {
    scope_.Use(Devices()[2]);  // gl330 with depth rounding in the vertex shader
    // SepSpec is in the key on purpose. Through mode has to ignore it, which is why v_color1
    // stands among the absent names below.
    const std::string text = VertexText(vs::Through | vs::Color | vs::Tex | vs::SepSpec);
    EXPECT_TRUE(Has(text, "in vec4 position;\n"));
    EXPECT_TRUE(Has(text, "uniform mat4 u_proj_through;\n"));
    EXPECT_TRUE(Has(text, "  gl_Position = u_proj_through * vec4(position.xyz, 1.0);\n"));
    // The semicolon in "u_proj;" matters: with it the search finds a declaration of u_proj but not
    // u_proj_through, which this text must contain.
    for (const char *absent : {"u_world", "u_view", "u_light", "u_mat", "depthRound", "u_depthRange", "v_color1",
                               "color1", "u_proj;"})
        EXPECT_FALSE(Has(text, absent)) << absent << "\n" << text;

    // Software transform outside through mode rounds depth when asked.
    const std::string sw = VertexText(vs::Color);
    EXPECT_TRUE(Has(sw, "  gl_Position = depthRoundZVP(u_proj * vec4(position.xyz, 1.0));\n")) << sw;
}

// Old drivers get the GLSL 1.x words and never a flat qualifier.
TEST_F(ShaderGeneratorTextTest, OldDesktopUsesAttributeAndVarying) {
    scope_.Use(Devices()[0]);
    // Flat is set in the vertex key here and in the fragment key below, yet the word must not show
    // up in either text: GLSL 1.10 has no such qualifier, and the shader would not compile.
    const std::string vsText = VertexText(vs::Color | vs::Flat | vs::Tex | vs::Fog);
    EXPECT_TRUE(Has(vsText, "attribute vec4 position;\n"));
    EXPECT_TRUE(Has(vsText, "varying lowp vec4 v_color0;\n"));
    EXPECT_FALSE(Has(vsText, "flat"));
    const std::string fsText = FragmentText(fs::Flat | fs::TexFunc(0));
    EXPECT_TRUE(Has(fsText, " varying vec4 v_color0;\n"));
    EXPECT_TRUE(Has(fsText, "  gl_FragColor = v;\n"));
    EXPECT_FALSE(Has(fsText, "flat"));

    // The same flag on a newer device must put flat on the vertex output and on the fragment input
    // alike, so that the two declarations match.
    scope_.Use(Devices()[2]);
    EXPECT_TRUE(Has(VertexText(vs::Color | vs::Flat), "flat out lowp vec4 v_color0;\n"));
    EXPECT_TRUE(Has(FragmentText(fs::Flat), "flat in vec4 v_color0;\n"));
}

TEST_F(ShaderGeneratorTextTest, SkinningSumsTheWeightedBones) {
    scope_.Use(Devices()[2]);
    const struct {
        int bones;
        const char *declaration;
        const char *sum;
    } cases[] = {
        {1, "in mediump float w1;\n", "  mat4 skinMatrix = w1 * u_bone0;\n"},
        {4, "in mediump vec4 w1;\n", "  mat4 skinMatrix = w1.x * u_bone0 + w1.y * u_bone1 + w1.z * u_bone2 + w1.w * u_bone3;\n"},
        {5, "in mediump vec4 w1;\nin mediump float w2;\n",
         "  mat4 skinMatrix = w1.x * u_bone0 + w1.y * u_bone1 + w1.z * u_bone2 + w1.w * u_bone3 + w2 * u_bone4;\n"},
        {6, "in mediump vec2 w2;\n", " + w2.x * u_bone4 + w2.y * u_bone5;\n"},
        {8, "in mediump vec4 w1, w2;\n", " + w2.z * u_bone6 + w2.w * u_bone7;\n"},
    };
    for (const auto &c : cases) {
        const std::string text = VertexText(vs::Hw | vs::Bones(c.bones) | vs::WeightFmt(1) | vs::TexcoordFmt(3));
        EXPECT_TRUE(Has(text, c.declaration)) << c.bones << "\n" << text;
        EXPECT_TRUE(Has(text, c.sum)) << c.bones << "\n" << text;
        // Bones count from 0, so the highest one declared is the count minus 1. With 6 bones
        // "u_bone5;" must be there and "u_bone6;" must not.
        EXPECT_TRUE(Has(text, "uniform mat4 u_bone" + std::to_string(c.bones - 1) + ";\n"));
        EXPECT_FALSE(Has(text, "u_bone" + std::to_string(c.bones) + ";"));
        // The skinned position is scaled once after the sum. The factor 1.9921875 equals 255/128,
        // and the double space before the asterisk is part of the text the writer gives.
        EXPECT_TRUE(Has(text, "(skinMatrix * vec4(position, 1.0)).xyz  * 1.9921875;\n")) << text;
    }
}

// Works largely by absence: a name that the chosen lights do not need must not occur anywhere in
// the text, neither declared nor used. Presence checks beside them make sure that the lighting
// itself is still written.
TEST_F(ShaderGeneratorTextTest, LightingDeclaresOnlyWhatTheLightsUse) {
    scope_.Use(Devices()[2]);
    // Directional, diffuse only: no distance, no specular sum.
    std::string text = VertexText(vs::Hw | vs::Normal | vs::Lighting | vs::Light(0, 0, 0));
    for (const char *absent : {"distance", "lightScale", "lightSum1", "u_lightspecular0", "u_lightatt0"})
        EXPECT_FALSE(Has(text, absent)) << absent << "\n" << text;
    EXPECT_TRUE(Has(text, "  v_color0 = clamp(lightSum0, 0.0, 1.0);\n"));

    // A light that is only an environment-map source gets its position and nothing else.
    text = VertexText(vs::Hw | vs::Tex | vs::UvGen(2) | vs::EnvLights(1, 2) | vs::LightInfo(1, 1, 2));
    EXPECT_TRUE(Has(text, "uniform vec3 u_lightpos1;\n"));
    EXPECT_TRUE(Has(text, "uniform vec3 u_lightpos2;\n"));
    // This key has no Lighting flag. Lights 1 and 2 serve only as the two sources named by
    // EnvLights(1, 2): each position is normalised and dotted with the world normal to make a
    // texture coordinate, so diffuse colours and the per-light dot variables must be missing.
    EXPECT_FALSE(Has(text, "u_lightdiffuse1"));
    EXPECT_FALSE(Has(text, "dot1"));
    EXPECT_TRUE(Has(text, "dot(normalize(u_lightpos1), worldnormal), 1.0 + dot(normalize(u_lightpos2), worldnormal)"));

    // Material colours from the vertex: the diffuse uniform goes away.
    text = VertexText(vs::Hw | vs::Color | vs::Normal | vs::Lighting | vs::MatUpdate(7) | vs::Light(3, 1, 3));
    // With the three MatUpdate bits set, color0 takes the place of the ambient, diffuse and
    // specular material colours. The emissive colour and the specular power still come from
    // uniforms, as the next two checks show.
    EXPECT_FALSE(Has(text, "u_matdiffuse"));
    EXPECT_TRUE(Has(text, "  lowp vec4 lightSum0 = u_ambient * color0 + vec4(u_matemissive, 0.0);\n"));
    EXPECT_TRUE(Has(text, "    lightSum1 += u_lightspecular3 * color0.rgb * (pow(dot3, u_matspecular.a)  * lightScale);\n"))
        << text;
    EXPECT_TRUE(Has(text, "uniform mediump float u_lightspotCoef3;\n"));
}

// With bPrescaleUVCoords on, the shader multiplies by u_uvscaleoffset.xy and leaves out .zw; with
// it off, .zw is added. The upload side has to follow the same setting, and the uv cases in
// ShaderManagerTest.cpp check that half.
TEST_F(ShaderGeneratorTextTest, PrescaledCoordinatesOnlyInPassThroughModes) {
    scope_.Use(Devices()[2]);
    const uint64_t uv0 = vs::Hw | vs::Tex | vs::Texcoord | vs::TexcoordFmt(3);
    const uint64_t mtx = vs::Hw | vs::Tex | vs::TexProj | vs::Texcoord | vs::UvGen(1) | vs::ProjSource(1) |
                         vs::TexcoordFmt(2);
    g_Config.bPrescaleUVCoords = true;
    EXPECT_TRUE(Has(VertexText(uv0), "  v_texcoord = texcoord * u_uvscaleoffset.xy;\n"));
    EXPECT_TRUE(Has(VertexText(uv0 | vs::UvGen(3)), "  v_texcoord = texcoord * u_uvscaleoffset.xy;\n"));
    // On the texture matrix path the scale is applied after the matrix, and z gets the factor 1.0
    // so that the later divide by z is not changed. The factor 1.999969482421875 equals
    // 65535/32768.
    EXPECT_TRUE(Has(VertexText(mtx), "  v_texcoord = (u_texmtx * vec4(texcoord.xy  * 1.999969482421875, 0.0, 1.0)).xyz "
                                     "* vec3(u_uvscaleoffset.xy, 1.0);\n"));
    g_Config.bPrescaleUVCoords = false;
    EXPECT_TRUE(Has(VertexText(uv0), "  v_texcoord = texcoord * u_uvscaleoffset.xy + u_uvscaleoffset.zw;\n"));
    // Without Texcoord in the key there is no attribute to scale, so only the offset remains.
    EXPECT_TRUE(Has(VertexText(vs::Hw | vs::Tex), "  v_texcoord = u_uvscaleoffset.zw;\n"));
}

// Fragment texts for the branches a compile check alone cannot tell apart.
TEST_F(ShaderGeneratorTextTest, FragmentTestsAndBlendBranches) {
    // The three devices lead to three ways of comparing with the reference value: plain scales to
    // 0-255 in floats, pvr rounds to 255ths and stays in 0-1, and modern uses integers and can
    // therefore apply the mask.
    Device plain{"gl110", false, {2, 1, 0}, 0};
    Device pvr{"es100-pvr", true, {2, 0, 0}, 0, GpuVendorImagination};
    Device modern{"gl330", false, {3, 3, 0}, 0};
    // Each row sets a device, the test cache setting and a key. The clamp row with TexProj uses
    // both strings, since that path must divide by z itself and not call textureProj. In the cache
    // row for plain, alpha 1.0 becomes 0.996094 + 0.001953 = 0.998047, which is 255.5/256, the
    // centre of the last of 256 texels.
    const struct {
        const Device *device;
        bool testCache;
        uint64_t key;
        const char *expected;  // null: `absent` must not appear
        const char *absent;
    } cases[] = {
        {&modern, false, fs::AlphaTest(7, true), "  if (v.a > 0.002) discard;\n", nullptr},
        {&modern, false, fs::AlphaTest(6, true), "  if (v.a < 0.002) discard;\n", nullptr},
        {&modern, false, fs::AlphaTest(0, true), "  discard;\n", nullptr},
        {&modern, false, fs::AlphaTest(4, true), "  discard;\n", nullptr},  // nothing is below 0
        {&modern, false, fs::AlphaTest(4, false),
         "  if ((roundAndScaleTo255i(v.a) & u_alphacolormask.a)  >=  int(u_alphacolorref.a)) discard;\n", nullptr},
        {&plain, false, fs::AlphaTest(5, false), "  if (roundAndScaleTo255f(v.a)  >  u_alphacolorref.a) discard;\n",
         nullptr},
        {&plain, false, fs::AlphaTest(1, false), "  discard;\n", nullptr},
        {&pvr, false, fs::AlphaTest(2, false), "  if (roundTo255thf(v.a)  !=  u_alphacolorref.a) discard;\n", nullptr},
        {&pvr, false, fs::AlphaTest(3, false), nullptr, "discard"},
        {&plain, true, fs::AlphaTest(4, false),
         "  float aResult = texture2D(testtex, vec2(v.a * 0.996094 + 0.001953, 0)).a;\n", nullptr},
        {&modern, true, fs::AlphaTest(4, false) | fs::ColorTest(2, false),
         "  float aResult = texture(testtex, vec2(vScale256.a, 0)).a;\n", nullptr},
        {&modern, true, fs::ColorTest(2, false), "  if (rResult < 0.5 || gResult < 0.5 || bResult < 0.5) discard;\n",
         nullptr},
        {&modern, true, fs::ColorTest(3, false), "  if (rResult < 0.5 && gResult < 0.5 && bResult < 0.5) discard;\n",
         nullptr},
        {&modern, false, fs::ColorTest(3, true), "  if (v.r < 0.002 && v.g < 0.002 && v.b < 0.002) discard;\n", nullptr},
        {&modern, false, fs::ColorTest(2, true), "  if (v.r > 0.002 || v.g > 0.002 || v.b > 0.002) discard;\n", nullptr},
        {&plain, false, fs::ColorTest(3, false), "  if (roundAndScaleTo255v(v.rgb)  ==  u_alphacolorref.rgb) discard;\n",
         nullptr},
        {&pvr, false, fs::ColorTest(2, false), "  if (roundTo255thv(v.rgb)  !=  u_alphacolorref.rgb) discard;\n", nullptr},
        {&modern, false, fs::StencilToAlpha(1, 5), "  fragColor0 = vec4(v.rgb, 0.066667);\n", nullptr},
        {&modern, false, fs::StencilToAlpha(1, 8), "  fragColor0 = vec4(v.rgb, 0.003922);\n", nullptr},
        {&modern, false, fs::StencilToAlpha(1, 0), "  fragColor0 = vec4(v.rgb, u_stencilReplaceValue);\n", nullptr},
        {&modern, false, fs::LogicOp(2), "  fragColor0.rgb = vec3(1.0, 1.0, 1.0) - fragColor0.rgb;\n", nullptr},
        {&modern, false, fs::Blend(6, 2, 4, 10),
         "  v.rgb = destColor.rgb * u_blendFixB - v.rgb * vec3(destColor.a);\n", nullptr},
        {&modern, false, fs::Blend(6, 0, 0, 12), "  v.rgb = v.rgb * destColor.rgb + destColor.rgb * vec3(0.0);\n",
         nullptr},
        {&modern, false, fs::Blend(6, 0, 0, 0),
         "  lowp vec4 destColor = texelFetch(fbotex, ivec2(gl_FragCoord.x, gl_FragCoord.y), 0);\n", nullptr},
        {&plain, false, fs::Blend(6, 0, 0, 0), "  lowp vec4 destColor = texture2D(fbotex, gl_FragCoord.xy * u_fbotexSize.xy);\n",
         nullptr},
        {&modern, false, fs::Blend(3, 0, 8, 1), "  v.rgb = v.rgb * vec3(2.0);\n  v.a = v.a * 2.0;\n", nullptr},
        {&modern, false, fs::Doubling | fs::Blend(5, 0, 0, 0), "  v.rgb = v.rgb * 4.0;\n", nullptr},
        {&modern, false, fs::TexFunc(0) | fs::TexClamp | fs::TexProj | fs::TexOffset,
         "  vec2 fixedcoord = vec2((mod((v_texcoord.x / v_texcoord.z), u_texclamp.x) + u_texclampoff.x), "
         "(mod((v_texcoord.y / v_texcoord.z), u_texclamp.y) + u_texclampoff.y));\n",
         "textureProj"},
        {&modern, false, fs::TexFunc(0) | fs::TexClamp | fs::ClampS | fs::ClampT,
         "  vec2 fixedcoord = vec2(clamp(v_texcoord.x, u_texclamp.z, u_texclamp.x - u_texclamp.z), "
         "clamp(v_texcoord.y, u_texclamp.w, u_texclamp.y - u_texclamp.w));\n",
         nullptr},
    };
    for (const auto &c : cases) {
        scope_.Use(*c.device);
        // Set again for each row, so a row with the test cache on does not change the text of the
        // next one.
        g_Config.bFragmentTestCache = c.testCache;
        const std::string text = FragmentText(c.key);
        if (c.expected) {
            EXPECT_TRUE(Has(text, c.expected)) << c.device->name << " " << std::hex << c.key << "\n" << text;
        }
        if (c.absent) {
            EXPECT_FALSE(Has(text, c.absent)) << c.device->name << " " << std::hex << c.key << "\n" << text;
        }
    }
}

TEST_F(ShaderGeneratorTextTest, ClearKeyWritesOnlyTheColour) {
    scope_.Use(Devices()[3]);  // depth rounding with 256 slices
    const std::string text = FragmentText(fs::Clear);
    // Only the text from main onwards is compared, so declarations may change freely. The body
    // must match in full, which rules out a texture read, a test or a blend. The depth factor
    // 16776960 is 256 * 65535, one step for each slice of a 16-bit depth value.
    const size_t body = text.find("void main() {\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(text.substr(body), "void main() {\n"
                                 "  vec4 v = v_color0;\n"
                                 "  fragColor0 = v;\n"
                                 "  highp float z = gl_FragCoord.z;\n"
                                 "  z = (floor((z * 16776960.000000) - (1.0 / 2.0)) + (1.0 / 2.0)) * (1.0 / 16776960.000000);\n"
                                 "  gl_FragDepth = z;\n"
                                 "}\n");
}

// With framebuffer fetch the destination colour comes from the output itself, so the copy texture
// fbotex must be gone. The EXT form declares the output inout and reads it; the ARM form reads
// gl_LastFragColorARM. Both halves use the same key and differ only in gpuFeatures.
TEST_F(ShaderGeneratorTextTest, FramebufferFetchReadsTheOutputItself) {
    Device es3{"es300", true, {2, 0, 0}, GpuFeature::GlslEs300 | GpuFeature::FramebufferFetch};
    scope_.Use(es3);
    gpuFeatures.EXT_shader_framebuffer_fetch = true;
    std::string text = FragmentText(fs::Blend(6, 0, 6, 7));
    EXPECT_TRUE(Has(text, "#extension GL_EXT_shader_framebuffer_fetch : require\n"));
    EXPECT_TRUE(Has(text, "inout vec4 fragColor0;\n"));
    EXPECT_TRUE(Has(text, "  lowp vec4 destColor = fragColor0;\n"));
    EXPECT_FALSE(Has(text, "fbotex"));

    gpuFeatures.EXT_shader_framebuffer_fetch = false;
    gpuFeatures.ARM_shader_framebuffer_fetch = true;
    text = FragmentText(fs::Blend(6, 0, 6, 7));
    EXPECT_TRUE(Has(text, "#extension GL_ARM_shader_framebuffer_fetch : require\n"));
    EXPECT_TRUE(Has(text, "out vec4 fragColor0;\n"));
    EXPECT_TRUE(Has(text, "  lowp vec4 destColor = gl_LastFragColorARM;\n"));
}

TEST_F(ShaderGeneratorTextTest, ImpossibleKeyValuesAreRefused) {
    scope_.Use(Devices()[2]);
    const struct {
        uint64_t key;
        const char *line;
    } cases[] = {
        {fs::StencilToAlpha(3, 1), "Bad stencil-to-alpha type, corrupt ID?"},
        {fs::LogicOp(3), "Bad logic op type, corrupt ID?"},
    };
    for (const auto &c : cases) {
        test_support::LogCapture log;
        // Starts as true so that the false below must come from the writer. Passing it also keeps
        // FragmentText from recording the expected failure.
        bool ok = true;
        FragmentText(c.key, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.Count(c.line), 1) << c.line;
        // One G3D error in total means that the refusal is logged once, with no further error
        // after it.
        EXPECT_EQ(log.Count("E[G3D]"), 1);
    }
}

// A text one byte larger than the buffer fails the write and never runs past it.
TEST_F(ShaderGeneratorTextTest, TextThatDoesNotFitFails) {
    scope_.Use(Devices()[2]);
    const uint64_t vsKey = vs::Hw | vs::Normal | vs::Lighting | vs::Light(0, 1, 2) | vs::Bones(8) | vs::WeightFmt(2);
    const uint64_t fsKey = fs::TexFunc(2) | fs::TexClamp | fs::AlphaTest(4, false) | fs::Blend(6, 0, 10, 10);
    // Both stages go through the same steps: three capacities that are too small, one that just
    // fits, and zero.
    for (int stage = 0; stage < 2; ++stage) {
        const std::string full = stage == 0 ? VertexText(vsKey) : FragmentText(fsKey);
        // full.size() leaves no room for the closing NUL, so it is the case that is one byte
        // short. Half the size stops in the middle of the text, and 1 has room for the NUL alone.
        for (size_t capacity : {full.size(), full.size() / 2, size_t(1)}) {
            // The buffer is 16 bytes longer than the capacity the writer is told about. Those
            // bytes hold '#', and a change in any of them shows a write past the end.
            std::vector<char> buffer(capacity + 16, '#');
            const bool ok = stage == 0
                                ? VertexShaderWriterGLES(MakeKey<VertexShaderKey>(vsKey), buffer.data(), capacity)
                                : FragmentShaderWriterGLES(MakeKey<FragmentShaderKey>(fsKey), buffer.data(), capacity);
            EXPECT_FALSE(ok) << stage << " " << capacity;
            // Even a failed write must leave a NUL inside the capacity. strnlen returns the
            // capacity itself when it finds none, and with capacity 1 the check allows only an
            // empty string.
            EXPECT_LT(strnlen(buffer.data(), capacity), capacity);
            for (size_t i = capacity; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
        }
        // The smallest size that works is the text plus its NUL: a text of 3000 characters needs
        // 3001 bytes. The result must equal the text written into the large buffer.
        std::vector<char> exact(full.size() + 1);
        const bool ok = stage == 0 ? VertexShaderWriterGLES(MakeKey<VertexShaderKey>(vsKey), exact.data(), exact.size())
                                   : FragmentShaderWriterGLES(MakeKey<FragmentShaderKey>(fsKey), exact.data(), exact.size());
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(exact.data()), full);
        // With capacity 0 there is no room even for a NUL, so the writer has to fail without
        // touching the byte it is pointed at.
        char untouched = '#';
        EXPECT_FALSE(stage == 0 ? VertexShaderWriterGLES(MakeKey<VertexShaderKey>(vsKey), &untouched, 0)
                                : FragmentShaderWriterGLES(MakeKey<FragmentShaderKey>(fsKey), &untouched, 0));
        EXPECT_EQ(untouched, '#');
    }
}

}  // namespace
