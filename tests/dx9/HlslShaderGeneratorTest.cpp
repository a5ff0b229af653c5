/*
 * Turns 64-bit shader keys into HLSL text through the two writers and judges the text itself, so
 * no Direct3D device is needed. VertexText and PixelText lead from key to text for every test but
 * the small-buffer one, which calls the writers directly. The writers also depend on global
 * feature flags and the prescale setting, so a test has to set those before it asks for a text.
 * Key tables feed the sweeps over compiling, register numbers and flat shading, while hand-written
 * cases pin down single branches, the match between the two stages and whole texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "GPU/Directx9/PixelShaderGeneratorDX9.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"
#include "tests/gles/ShaderGeneratorTestKeys.h"
#include "tests/support/TestSupport.h"
#include "HlslTextParsing.h"

using namespace shader_keys;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

// A writer that returns false fails the test without stopping it, so a sweep goes on to the next
// key, and the hex key in the message tells which text it was. The returned string is copied up to
// the terminator, so the unused rest of the buffer never enters a comparison.
std::string VertexText(uint64_t bits) {
    std::vector<char> buffer(kHlslShaderTextCapacity);
    EXPECT_TRUE(VertexShaderWriterHLSL(MakeKey<VertexShaderKey>(bits), buffer.data(), buffer.size()))
        << std::hex << bits;
    return buffer.data();
}

// Works as VertexText does, with the fragment key type. Both take plain bits, so the compiler does
// not notice vs:: bits passed here; the caller has to pick the namespace that fits.
std::string PixelText(uint64_t bits) {
    std::vector<char> buffer(kHlslShaderTextCapacity);
    EXPECT_TRUE(PixelShaderWriterHLSL(MakeKey<FragmentShaderKey>(bits), buffer.data(), buffer.size()))
        << std::hex << bits;
    return buffer.data();
}

// A plain substring search in which spaces count. The piece "u_proj " with its trailing space
// therefore finds the declaration of u_proj but not that of u_proj_through.
bool Has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// Keys beyond the GLSL table for what only this backend has or does differently.
std::vector<NamedKey> HlslVertexKeys() {
    using namespace vs;
    // The shared rows come first and the extra ones are appended, so a sweep over this list covers
    // both. Names become file names in ExpectAllCompile, so a new row needs a name that no other
    // row has. The last row packs much into one text: four lights whose third arguments 2, 3, 0
    // and 1 all differ, and eight bones, which puts many constants side by side for the overlap
    // check.
    std::vector<NamedKey> keys = VertexKeys();
    keys.push_back({"hw-uv0-nocolor-untextured-fog", Hw | Fog | TexcoordFmt(2)});
    keys.push_back({"hw-light-spot3-powered", Hw | Normal | Lighting | Light(3, 2, 3) | TexcoordFmt(3)});
    keys.push_back({"hw-all-lights-full", Hw | Normal | Color | Tex | Texcoord | Lighting | MatUpdate(3) |
                                              Light(0, 0, 2) | Light(1, 2, 3) | Light(2, 1, 0) | Light(3, 0, 1) |
                                              Bones(8) | WeightFmt(2) | Fog | TexcoordFmt(3)});
    return keys;
}

std::vector<NamedKey> HlslPixelKeys() {
    using namespace fs;
    // The Bgra rows take three sampling paths: plain, clamped with an offset, and wrapped with
    // projection. PixelBranches expects the modes of stencil3-logic3 to write nothing; here the
    // same modes have to give a text that still compiles.
    std::vector<NamedKey> keys = FragmentKeys();
    keys.push_back({"bgra-plain", TexFunc(0) | Bgra});
    keys.push_back({"bgra-clamp-offset", TexFunc(2) | TexClamp | ClampS | ClampT | TexOffset | Bgra});
    keys.push_back({"bgra-wrap-proj", TexFunc(4) | TexAlpha | TexClamp | TexProj | Bgra});
    keys.push_back({"stencil3-logic3", fs::StencilToAlpha(3, 0) | LogicOp(3) | TexFunc(0)});
    keys.push_back({"everything", TexFunc(2) | TexAlpha | SepSpec | Fog | Doubling | AlphaTest(7, false) |
                                      ColorTest(3, false) | fs::StencilToAlpha(1, 0) | LogicOp(2) |
                                      Blend(3, 0, 10, 10) | Flat});
    return keys;
}

// What the writers read besides the key, restored after each test.
class HlslShaderGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Save before clearing, or TearDown would put the cleared values back. Starting with both
        // off means that a test which sets neither gets a text without depth rounding or
        // prescaling, whatever ran before it.
        savedFlags_ = geDerived.featureFlags;
        savedPrescale_ = g_Config.bPrescaleUVCoords;
        geDerived.featureFlags = 0;
        g_Config.bPrescaleUVCoords = false;
    }
    void TearDown() override {
        geDerived.featureFlags = savedFlags_;
        g_Config.bPrescaleUVCoords = savedPrescale_;
    }

private:
    uint32_t savedFlags_ = 0;
    bool savedPrescale_ = false;
};

// glslang's HLSL front end, reading samplers the Direct3D 9 way (tex2D on a plain sampler).
void ExpectAllCompile(const std::vector<std::pair<std::string, std::string>> &texts) {
    // Needed up front because a missing tool makes each command below fail, and then every text
    // would be listed as one that does not compile.
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator >/dev/null"), 0)
        << "glslangValidator is missing (package glslang-tools, scripts/deps.sh test)";
    // Has to live to the end of the function, since failing texts are compiled a second time from
    // the same files.
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Four shells side by side; each prints the names of its texts that fail.
    std::string scripts[4];
    size_t index = 0;
    // Texts are dealt out in turn: numbers 0, 4 and 8 go to the first script, 1, 5 and 9 to the
    // second. That keeps the scripts within one line of each other in length.
    for (const auto &[name, text] : texts) {
        // The stage comes from the extension, so "through.vert" gives "vert" and any other ending
        // counts as "frag". The length test comes first because size() - 5 would wrap around on a
        // shorter name.
        const std::string stage = name.size() > 5 && name.substr(name.size() - 5) == ".vert" ? "vert" : "frag";
        const std::string path = dir.Write(name, text);
        // The compiler's own output is thrown away, so a text that compiles prints nothing and one
        // that fails prints just its name on a line of its own. The parsing below relies on that.
        scripts[index++ % 4] += "glslangValidator -D -V --hlsl-dx9-compatible -e main -S " + stage + " -o /dev/null " +
                  ShellQuote(path) + " >/dev/null 2>&1 || echo " + ShellQuote(name) + "\n";
    }
    std::string command;
    // The "&" sends each script to the background, and the closing "wait" holds the outer shell
    // until all of them are done, so the result has the names from all four.
    for (int i = 0; i < 4; ++i)
        command += "sh " + ShellQuote(dir.Write("run" + std::to_string(i) + ".sh", scripts[i])) + " & ";
    const std::string failed = RunShell(command + "wait");
    if (failed.empty())
        return;
    // Show the first few in full.
    int shown = 0;
    size_t start = 0;
    // Stops after three, because one bad piece in a writer can break a great many texts at once.
    // The complete list of names still follows after the loop.
    while (start < failed.size() && shown < 3) {
        const size_t end = failed.find('\n', start);
        const std::string name = failed.substr(start, end - start);
        start = end + 1;
        // The last four characters are enough, as the names end in ".vert" or ".frag".
        const std::string stage = name.substr(name.size() - 4);
        std::string text;
        for (const auto &entry : texts)
            if (entry.first == name)
                text = entry.second;
        // The first run discarded the messages, so the compiler runs again here with its errors
        // sent to the output, followed by the source they refer to.
        ADD_FAILURE() << name << "\n"
                      << RunShell("glslangValidator -D -V --hlsl-dx9-compatible -e main -S " + stage +
                                  " -o /dev/null " + ShellQuote(dir / name) + " 2>&1")
                      << "\n"
                      << text;
        ++shown;
    }
    ADD_FAILURE() << "texts that do not compile:\n" << failed;
}

TEST_F(HlslShaderGeneratorTest, EveryKeyCompilesWithEveryFeatureAndSetting) {
    std::vector<std::pair<std::string, std::string>> texts;
    // Two flag values times two prescale values give four passes over the vertex keys. The suffix
    // keeps the file names apart: a key named "a" becomes a.vert, a-prescale.vert, a-round.vert
    // and a-round-prescale.vert. Without it each pass would write over the files of the one
    // before.
    for (uint32_t flags : {0u, uint32_t(GpuFeature::VertexDepthRound)}) {
        for (bool prescale : {false, true}) {
            geDerived.featureFlags = flags;
            g_Config.bPrescaleUVCoords = prescale;
            const std::string suffix = std::string(flags ? "-round" : "") + (prescale ? "-prescale" : "");
            for (const NamedKey &key : HlslVertexKeys())
                texts.push_back({key.name + suffix + ".vert", VertexText(key.bits)});
        }
    }
    // Pixel keys are written once, with the settings the last pass left behind: rounding and
    // prescaling both on.
    for (const NamedKey &key : HlslPixelKeys())
        texts.push_back({key.name + ".frag", PixelText(key.bits)});
    ExpectAllCompile(texts);
}

// Every register a text binds is the one the shared list names for that constant, and no two
// constants of one text overlap; the shader manager uploads by the same list.
TEST_F(HlslShaderGeneratorTest, RegistersFollowTheSharedList) {
    // One map serves both stages. Equal numbers in it are no clash, because vertex and pixel
    // shaders have separate constant registers: u_proj and u_texenv both sit at c0. Overlap is
    // therefore judged within one text and not across this map.
    std::map<std::string, int> expected = {
        {"u_proj", DxReg::Proj},
        {"u_proj_through", DxReg::ProjThrough},
        {"u_view", DxReg::View},
        {"u_world", DxReg::World},
        {"u_texmtx", DxReg::TexMtx},
        {"u_uvscaleoffset", DxReg::UvScaleOffset},
        {"u_fogcoef", DxReg::FogCoef},
        {"u_ambient", DxReg::Ambient},
        {"u_matambientalpha", DxReg::MatAmbientAlpha},
        {"u_matdiffuse", DxReg::MatDiffuse},
        {"u_matspecular", DxReg::MatSpecular},
        {"u_matemissive", DxReg::MatEmissive},
        {"u_depthRange", DxReg::DepthRange},
        {"u_texenv", DxReg::TexEnv},
        {"u_alphacolorref", DxReg::AlphaColorRef},
        {"u_alphacolormask", DxReg::AlphaColorMask},
        {"u_fogcolor", DxReg::FogColor},
        {"u_stencilReplaceValue", DxReg::StencilReplaceValue},
        {"u_blendFixA", DxReg::BlendFixA},
        {"u_blendFixB", DxReg::BlendFixB},
        {"u_texclamp", DxReg::TexClamp},
        {"u_texclampoff", DxReg::TexClampOff},
    };
    // A bone matrix fills three registers, so the numbers go up by three: u_bone0 is c20, u_bone1
    // is c23, u_bone4 is 20 + 4 * 3 = c32 and u_bone7 is c41, reaching to c43.
    for (int i = 0; i < 8; ++i)
        expected["u_bone" + std::to_string(i)] = DxReg::Bone(i);
    // Light constants are grouped by quantity first and by light second. In the cases further down
    // u_lightpos1 and u_lightpos2 are neighbours at c52 and c53, while u_lightdir2 is at c57.
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        expected["u_lightpos" + n] = DxReg::LightPos(i);
        expected["u_lightdir" + n] = DxReg::LightDir(i);
        expected["u_lightatt" + n] = DxReg::LightAtt(i);
        expected["u_lightangle" + n] = DxReg::LightAngle(i);
        expected["u_lightspotCoef" + n] = DxReg::LightSpotCoef(i);
        expected["u_lightdiffuse" + n] = DxReg::LightDiffuse(i);
        expected["u_lightspecular" + n] = DxReg::LightSpecular(i);
        expected["u_lightambient" + n] = DxReg::LightAmbient(i);
    }

    // Collects the constants of both stages over all keys, so the loop at the end can tell which
    // entries of the expected list no text declared.
    std::map<std::string, int> seen;
    // Walks one text line by line and marks the registers each constant takes. owner holds, per
    // register, an index into owners, or -1 while it is free; both start afresh for each text. A
    // failing ASSERT leaves only this lambda, so the remaining keys are still checked.
    auto check = [&](const std::string &name, const std::string &text, int registerCount) {
        std::vector<int> owner(registerCount, -1);
        std::vector<std::string> owners;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            // A last line without a newline makes find return npos. substr then takes the rest of
            // the text, and moving start to the end finishes the loop.
            start = end == std::string::npos ? text.size() : end + 1;
            HlslConstantDeclaration declaration;
            // Most lines of a text are not constants and are passed over. One that mentions a c
            // register but cannot be parsed is a failure, since otherwise a change of spelling in
            // the writer would silently take constants out of this test. The sampler, bound to s0,
            // does not match that search.
            if (!ParseHlslConstantDeclaration(line, declaration)) {
                EXPECT_EQ(line.find("register(c"), std::string::npos) << name << ": unreadable " << line;
                continue;
            }
            const std::string &type = declaration.type, &constant = declaration.name;
            const int reg = declaration.reg;
            // Has to precede the lookup, because operator[] would add an unknown name to the map
            // with register 0.
            ASSERT_TRUE(expected.count(constant)) << name << ": " << line;
            EXPECT_EQ(reg, expected[constant]) << name << ": " << line;
            // HLSL stores matrices by column unless told otherwise, so a float4x3 takes three
            // registers and not four. That is why u_view at c8 ends at c10 and u_world can start
            // at c11, with u_texmtx following at c14. Scalars and vectors take one whole register
            // each, whatever their width.
            const int size = type == "float4x4" ? 4 : type == "float4x3" ? 3 : 1;
            // Must stop the check here, as the loop below uses the register numbers as indexes
            // into owner.
            ASSERT_LE(reg + size, registerCount) << name << ": " << line;
            // If u_world were bound to c10, its first register would already belong to u_view, and
            // the message would name both constants and c10. The index stored is the place the
            // constant gets in owners by the push_back after the loop.
            for (int r = reg; r < reg + size; ++r) {
                EXPECT_EQ(owner[r], -1) << name << ": " << constant << " overlaps " << owners[owner[r]] << " at c" << r;
                owner[r] = int(owners.size());
            }
            owners.push_back(constant);
            seen[constant] = reg;
        }
    };
    // Rounding is switched on so that u_depthRange gets declared; the final loop demands to see
    // every name in the list.
    geDerived.featureFlags = GpuFeature::VertexDepthRound;
    for (const NamedKey &key : HlslVertexKeys())
        check(key.name, VertexText(key.bits), DxReg::VertexRegisterCount);
    // The pixel stage has its own register count, and so its own limit for the check.
    for (const NamedKey &key : HlslPixelKeys())
        check(key.name, PixelText(key.bits), DxReg::PixelRegisterCount);
    // The key table reaches every constant of the list.
    for (const auto &[constant, reg] : expected)
        EXPECT_TRUE(seen.count(constant)) << constant << " (c" << reg << ") is never declared by the key table";
}

// The pieces each key branch must and must not write.
TEST_F(HlslShaderGeneratorTest, VertexBranches) {
    using namespace vs;
    // Pieces are matched character by character, indentation and line ends included. Bone weights
    // fill a float4 before they spill into a second input: with five bones a_w1 holds four weights
    // and the float a_w2 the fifth. The environment-map row reads u_lightpos1 and u_lightpos2
    // though neither light is on, so those two must be declared while positions 0 and 3 must not.
    // A directional light has no distance, so nothing about distance or attenuation may appear in
    // its row.
    const struct {
        const char *name;
        uint64_t bits;
        uint32_t flags;
        bool prescale;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"through mode",
         Through | Color | Tex | TexProj | SepSpec,
         GpuFeature::VertexDepthRound,
         false,
         {"float4x4 u_proj_through : register(c4);\n", "  float4 position : POSITION;\n",
          "  float2 texcoord : TEXCOORD0;\n", "  Out.v_texcoord = float3(In.texcoord.x, In.texcoord.y, 1.0);\n",
          "  Out.gl_Position = mul(float4(In.position.xyz, 1.0), u_proj_through);\n  return Out;\n}\n"},
         {"u_world", "u_view", "u_proj ", "depthRound", "u_depthRange", "v_color1", "u_matambientalpha"}},
        {"software transform rounds depth",
         Tex | TexProj | Fog | SepSpec | Color,
         GpuFeature::VertexDepthRound,
         false,
         {"float4x4 u_proj : register(c0);\n", "float2 u_fogcoef : register(c18);\n", "  float3 texcoord : TEXCOORD0;\n",
          "  float4 color1 : COLOR1;\n", "  Out.v_color1 = In.color1.rgb;\n", "  Out.v_fogdepth.x = In.position.w;\n",
          "float4 u_depthRange : register(c83);\n", "\nfloat4 depthRoundZVP(float4 v) {\n",
          "  Out.gl_Position = depthRoundZVP(mul(float4(In.position.xyz, 1.0), u_proj));\n"},
         {"u_world", "u_proj_through"}},
        {"one bone: the whole weight",
         Hw | Bones(1) | WeightFmt(1) | Normal | RevNormal,
         0,
         false,
         {"float  a_w1:TEXCOORD1;\n", "float4x3 u_bone0 : register(c20);\n",
          "  float4x3 skinMatrix = mul(In.a_w1, u_bone0);\n",
          "  float3 skinnedpos = mul(float4(In.position.xyz, 1.0), skinMatrix);\n",
          "  float3 skinnednormal = mul(float4(-In.normal, 0.0), skinMatrix);\n"},
         {"1.9921875", "u_bone1"}},
        {"five bones end with the float a_w2",
         Hw | Bones(5) | WeightFmt(2),
         0,
         false,
         {"float4 a_w1:TEXCOORD1;\n float  a_w2:TEXCOORD2;\n", "float4x3 u_bone4 : register(c32);\n",
          "  float4x3 skinMatrix = mul(In.a_w1.x, u_bone0) + mul(In.a_w1.y, u_bone1) + mul(In.a_w1.z, u_bone2) + "
          "mul(In.a_w1.w, u_bone3) + mul(In.a_w2, u_bone4);\n",
          "  float3 skinnednormal = mul(float4(0.0, 0.0, 1.0, 0.0), skinMatrix);\n"},
         {"1.999969482421875", "u_bone5"}},
        {"eight bones",
         Hw | Bones(8) | WeightFmt(3),
         0,
         false,
         {"float4 a_w1:TEXCOORD1;\n float4 a_w2:TEXCOORD2;\n", "float4x3 u_bone7 : register(c41);\n",
          " + mul(In.a_w2.w, u_bone7);\n"},
         {}},
        {"texture matrix from 8-bit coordinates: no rescale",
         Hw | Tex | TexProj | Texcoord | UvGen(1) | ProjSource(1) | TexcoordFmt(1),
         0,
         true,
         {"float4x3 u_texmtx : register(c14);\n", "float4 u_uvscaleoffset : register(c17);\n",
          "  Out.v_texcoord.xyz = mul(float4(In.texcoord.xy, 0.0, 1.0),u_texmtx) * float3(u_uvscaleoffset.xy, 1.0);\n"},
         {"1.9921875"}},
        {"pass-through with prescale",
         Hw | Tex | Texcoord | UvGen(3),
         0,
         true,
         {"  Out.v_texcoord = In.texcoord * u_uvscaleoffset.xy;\n"},
         {"u_uvscaleoffset.zw"}},
        {"pass-through without coordinates, prescaled",
         Hw | Tex,
         0,
         true,
         {"  Out.v_texcoord = float2(0.0, 0.0);\n"},
         {"texcoord : TEXCOORD0"}},
        {"pass-through without coordinates",
         Hw | Tex,
         0,
         false,
         {"  Out.v_texcoord = u_uvscaleoffset.zw;\n"},
         {}},
        {"environment map from lights that are not on",
         Hw | Tex | Normal | UvGen(2) | EnvLights(1, 2) | LightInfo(1, 1, 1) | LightInfo(2, 1, 2),
         0,
         false,
         {"float3 u_lightpos1 : register(c52);\n", "float3 u_lightpos2 : register(c53);\n",
          "  Out.v_texcoord.xy = u_uvscaleoffset.xy * float2(1.0 + dot(normalize(u_lightpos1), worldnormal), 1.0 + "
          "dot(normalize(u_lightpos2), worldnormal)) * 0.5;\n"},
         {"u_lightatt", "u_lightdiffuse", "lightSum0", "toLight", "u_lightpos0", "u_lightpos3"}},
        {"directional diffuse only",
         Hw | Normal | Color | Lighting | MatUpdate(2) | Light(0, 0, 0),
         0,
         false,
         {"  float3 worldnormal = normalize(\tmul(float4(In.normal, 0.0), u_world));\n",
          "  float4 lightSum0 = u_ambient * u_matambientalpha + float4(u_matemissive, 0.0);\n",
          "  toLight = u_lightpos0;\n", "  float dot0 = dot(toLight, worldnormal);\n",
          "  diffuse = (u_lightdiffuse0 * In.color0.rgb) * max(dot0, 0.0);\n",
          "  lightSum0.rgb += (u_lightambient0 * u_matambientalpha.rgb + diffuse);\n",
          "  Out.v_color0 = clamp(lightSum0, 0.0, 1.0);\n"},
         {"distance", "lightScale", "lightSum1", "u_matdiffuse", "u_lightspecular0", "u_lightatt0"}},
        {"powered diffuse clamps its base before pow",
         Hw | Normal | Lighting | Light(1, 2, 1),
         0,
         false,
         {"  float dot1 = pow(max(dot(toLight, worldnormal), 0.0), u_matspecular.a);\n",
          "  lightScale = clamp(1.0 / dot(u_lightatt1, float3(1.0, distance, distance*distance)), 0.0, 1.0);\n",
          "  diffuse = (u_lightdiffuse1 * u_matdiffuse) * max(dot1, 0.0);\n",
          "    lightSum1 += u_lightspecular1 * u_matspecular.rgb * (pow(dot1, u_matspecular.a)  * lightScale);\n",
          "  Out.v_color0 = clamp(clamp(lightSum0, 0.0, 1.0) + float4(lightSum1, 0.0), 0.0, 1.0);\n"},
         {"pow(dot(toLight"}},
        {"spot light, specular in its own colour",
         Hw | Normal | Color | Lighting | SepSpec | MatUpdate(7) | Light(2, 1, 3),
         0,
         false,
         {"float3 u_lightdir2 : register(c57);\n", "float u_lightangle2 : register(c65);\n",
          "float u_lightspotCoef2 : register(c69);\n", "float3 u_lightspecular2 : register(c77);\n",
          "  float angle2 = dot(normalize(u_lightdir2), toLight);\n",
          "    lightScale = clamp(1.0 / dot(u_lightatt2, float3(1.0, distance, distance*distance)), 0.0, 1.0) * "
          "pow(angle2, u_lightspotCoef2);\n",
          "    lightSum1 += u_lightspecular2 * In.color0.rgb * (pow(dot2, u_matspecular.a)  * lightScale);\n",
          "  lightSum0.rgb += (u_lightambient2 * In.color0.rgb + diffuse) * lightScale;\n",
          "  Out.v_color1 = clamp(lightSum1, 0.0, 1.0);\n"},
         {"u_matdiffuse"}},
        {"no lighting, no vertex colour",
         Hw | SepSpec | Fog,
         GpuFeature::VertexDepthRound,
         false,
         {"  Out.v_color0 = u_matambientalpha;\n", "  Out.v_color1 = float3(0, 0, 0);\n",
          "  float3 worldnormal = float3(0.0, 0.0, 1.0);\n",
          "  Out.gl_Position = depthRoundZVP(mul(viewPos, u_proj));\n",
          "  Out.v_fogdepth.x = (viewPos.z + u_fogcoef.x) * u_fogcoef.y;\n  return Out;\n}\n"},
         {"u_ambient", "color0 : COLOR0"}},
    };
    // The powered-diffuse row forbids a bare dot inside pow because HLSL defines no result for a
    // negative base. With the surface turned away and a dot of -0.5, max lifts the base to 0
    // before the power is taken.
    for (const auto &c : cases) {
        // Both settings are assigned for each row, and before the text is made, so a row never
        // inherits them from the one above it.
        geDerived.featureFlags = c.flags;
        g_Config.bPrescaleUVCoords = c.prescale;
        const std::string text = VertexText(c.bits);
        for (const std::string &piece : c.present)
            EXPECT_TRUE(Has(text, piece)) << c.name << ": missing\n" << piece << "\nin\n" << text;
        for (const std::string &piece : c.absent)
            EXPECT_FALSE(Has(text, piece)) << c.name << ": unexpected " << piece << "\nin\n" << text;
    }
}

// Direct3D 9 flat shading is the device's shade mode: the flat key bit changes no text.
TEST_F(HlslShaderGeneratorTest, FlatShadingLeavesTheTextAlone) {
    // Each key is written twice, with the bit forced on and forced off, so it makes no difference
    // whether the table's own key has it set.
    for (const NamedKey &key : HlslVertexKeys())
        EXPECT_EQ(VertexText(key.bits | vs::Flat), VertexText(key.bits & ~vs::Flat)) << key.name;
    for (const NamedKey &key : HlslPixelKeys()) {
        // Clear keys are left out, so this test says nothing about the flat bit combined with
        // Clear.
        if (key.bits & fs::Clear)
            continue;
        EXPECT_EQ(PixelText(key.bits | fs::Flat), PixelText(key.bits & ~fs::Flat)) << key.name;
    }
}

// clip discards a pixel when its argument is below zero, so the comparisons are written inverted:
// "less" becomes >= in front of clip(-1). Colour "equal" discards as soon as one channel differs,
// hence ||, and "not equal" only when all three match, hence &&. For "greater against zero" a
// threshold does the work: alpha 1/255, about 0.0039, leaves 0.0019 and stays, while alpha 0 gives
// -0.002 and is dropped.
TEST_F(HlslShaderGeneratorTest, PixelBranches) {
    using namespace fs;
    // Wrapping has to follow the projective divide, but tex2Dproj divides inside the sampling
    // call, too late for that. With x = 3, z = 2 and u_texclamp.x = 1, fmod(1.5, 1) gives 0.5;
    // wrapping first would give 0 / 2 = 0. In the clamped row the offset is added after the clamp:
    // with a limit of 0.5 and a margin of 0.01, coordinate 0.9 becomes 0.49 plus the offset.
    // Colour doubling and the doubled blend colour fold into a single factor, 2 * 2 = 4.
    const struct {
        const char *name;
        uint64_t bits;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"bgra in the plain sample", TexFunc(0) | Bgra, {"  float4 t = tex2D(tex, In.v_texcoord.xy).bgra;\n"}, {}},
        {"bgra in the projective sample",
         TexFunc(0) | TexProj | Bgra,
         {"  float4 t = tex2Dproj(tex, float4(In.v_texcoord.x, In.v_texcoord.y, 0, In.v_texcoord.z)).bgra;\n"},
         {}},
        {"bgra in the clamped sample, offset",
         TexFunc(0) | TexClamp | ClampS | ClampT | TexOffset | Bgra,
         {"float4 u_texclamp : register(c8);\n", "float2 u_texclampoff : register(c9);\n",
          "  float2 fixedcoord = float2((clamp(In.v_texcoord.x, u_texclamp.z, u_texclamp.x - u_texclamp.z) + "
          "u_texclampoff.x), (clamp(In.v_texcoord.y, u_texclamp.w, u_texclamp.y - u_texclamp.w) + u_texclampoff.y));\n",
          "  float4 t = tex2D(tex, fixedcoord.xy).bgra;\n"},
         {}},
        {"wrapped and projected: divided first, never tex2Dproj",
         TexFunc(0) | TexClamp | TexProj,
         {"  float2 fixedcoord = float2(fmod((In.v_texcoord.x / In.v_texcoord.z), u_texclamp.x), "
          "fmod((In.v_texcoord.y / In.v_texcoord.z), u_texclamp.y));\n",
          "  float4 t = tex2D(tex, fixedcoord.xy);\n"},
         {"tex2Dproj", ".bgra", "u_texclampoff"}},
        {"blend texture function with the secondary colour",
         TexFunc(2) | TexAlpha | SepSpec,
         {"float3 u_texenv : register(c0);\n", "  float4 s = float4(In.v_color1, 0);\n",
          "  float4 v = float4(lerp(p.rgb, u_texenv.rgb, t.rgb), p.a * t.a) + s;\n"},
         {}},
        {"untextured", SepSpec, {"  float4 v = In.v_color0  + s;\n"}, {"sampler", "tex2D"}},
        {"alpha test greater-or-equal against zero", AlphaTest(7, true), {"  clip(-v.a + 0.002);\n"}, {}},
        {"alpha test greater against zero", AlphaTest(6, true), {"  clip(v.a - 0.002);\n"}, {}},
        {"alpha test never", AlphaTest(0, false), {"  clip(-1);\n"}, {}},
        {"alpha test less than zero", AlphaTest(4, true), {"  clip(-1);\n"}, {"0.002"}},
        {"alpha test less, mask not applied",
         AlphaTest(4, false),
         {"float4 u_alphacolorref : register(c1);\n", "float4 u_alphacolormask : register(c2);\n",
          "float roundAndScaleTo255f(float x) { return floor(x * 255.0f + 0.5f); }\n",
          "  if (roundAndScaleTo255f(v.a)  >=  u_alphacolorref.a) clip(-1);\n"},
         {"u_alphacolormask.", "&"}},
        {"colour test equal: any channel that differs fails",
         ColorTest(2, false),
         {"  float3 colortest = roundAndScaleTo255v(v.rgb);\n",
          "  if ((colortest.r  !=  u_alphacolorref.r) || (colortest.g  !=  u_alphacolorref.g) || (colortest.b  !=  "
          "u_alphacolorref.b )) clip(-1);\n"},
         {"&&"}},
        {"colour test not equal: only all three equal fail",
         ColorTest(3, false),
         {"  if ((colortest.r  ==  u_alphacolorref.r) && (colortest.g  ==  u_alphacolorref.g) && (colortest.b  ==  "
          "u_alphacolorref.b )) clip(-1);\n"},
         {"||"}},
        {"colour test not equal against zero",
         ColorTest(3, true),
         {"  if (v.r < 0.002 && v.g < 0.002 && v.b < 0.002) clip(-1);\n"},
         {"colortest"}},
        {"colour doubling with doubled blend colour", TexFunc(0) | Doubling | Blend(5, 0, 0, 0), {"  v.rgb = v.rgb * 4.0;\n"}, {}},
        {"fog", Fog, {"float3 u_fogcolor : register(c3);\n", "  float2 v_fogdepth: TEXCOORD1;\n",
                      "  float fogCoef = clamp(In.v_fogdepth.x, 0.0, 1.0);\n",
                      "  v = lerp(float4(u_fogcolor, v.a), v, fogCoef);\n"}, {}},
        {"source factor fixed, destination fixed",
         Blend(2, 0, 10, 12),
         {"float3 u_blendFixA : register(c5);\n", "float3 u_blendFixB : register(c6);\n",
          "  v.rgb = v.rgb * u_blendFixA;\n"},
         {"v.a = v.a * 2.0"}},
        {"doubled inverse source alpha, alpha doubled",
         Blend(3, 0, 7, 1),
         {"  v.rgb = v.rgb * float3(1.0 - v.a * 2.0, 1.0 - v.a * 2.0, 1.0 - v.a * 2.0);\n", "  v.a = v.a * 2.0;\n"},
         {"u_blendFix"}},
        {"stencil reference through alpha", fs::StencilToAlpha(1, 0),
         {"float u_stencilReplaceValue : register(c4);\n", "  v.a = u_stencilReplaceValue;\n  return v;\n"}, {}},
        {"dual-source stencil writes as the single one", fs::StencilToAlpha(2, 5), {"  v.a = 0.066667;\n  return v;\n"},
         {"u_stencilReplaceValue"}},
        {"8-bit stencil step", fs::StencilToAlpha(1, 8), {"  v.a = 0.003922;\n"}, {}},
        {"stencil keep", fs::StencilToAlpha(1, 3), {"  v.a = 0.0;\n"}, {}},
        {"logic op one", LogicOp(1), {"  v.rgb = float3(1.0, 1.0, 1.0);\n  return v;\n"}, {}},
        {"logic op invert", LogicOp(2), {"  v.rgb = float3(1.0, 1.0, 1.0) - v.rgb;\n  return v;\n"}, {}},
        {"corrupt stencil and logic modes write nothing",
         fs::StencilToAlpha(3, 0) | LogicOp(3),
         {"  float4 v = In.v_color0 ;\n  return v;\n}\n"},
         {"v.a =", "v.rgb ="}},
        {"whole blend does not occur here: nothing of it is written",
         Blend(6, 0, 0, 1),
         {"  return v;\n"},
         {"destColor", "fbotex", "u_blendFix"}},
    };
    // Separate pieces are searched for separately and fix no order among themselves. Lines that
    // must follow each other are put into one piece, as with the stencil write to v.a and the
    // return right after it, which shows that nothing changes alpha in between.
    for (const auto &c : cases) {
        // The test runs with the flags and prescaling that SetUp cleared, as these rows carry no
        // settings of their own.
        const std::string text = PixelText(c.bits);
        for (const std::string &piece : c.present)
            EXPECT_TRUE(Has(text, piece)) << c.name << ": missing\n" << piece << "\nin\n" << text;
        for (const std::string &piece : c.absent)
            EXPECT_FALSE(Has(text, piece)) << c.name << ": unexpected " << piece << "\nin\n" << text;
    }
}

// The members of one of the text's structures, name to "type semantic", without spaces.
std::map<std::string, std::string> StructMembers(const std::string &text, const std::string &structName) {
    std::map<std::string, std::string> members;
    const size_t start = text.find("struct " + structName + " {");
    // A structure that is not in the text gives an empty map and no failure here. The caller
    // notices through its check on gl_Position.
    if (start == std::string::npos)
        return members;
    const size_t end = text.find("};", start);
    const std::string body = text.substr(start, end - start);
    // Starting at the first newline skips the "struct ... {" line. Each pass takes what lies
    // between two newlines; when there is no further one, substr takes the rest, which may be
    // empty, and at becomes npos and ends the loop.
    size_t at = body.find('\n');
    while (at != std::string::npos) {
        const size_t next = body.find('\n', at + 1);
        std::string type, name, semantic;
        // Lines that are not members are dropped. Parsing also evens out the spacing, which
        // differs between the stages: "v_color0    : COLOR0" in the vertex text and "v_color0:
        // COLOR0" in the pixel text have to compare equal.
        if (ParseHlslMember(body.substr(at + 1, next - at - 1), type, name, semantic))
            members[name] = type + " " + semantic;
        at = next;
    }
    return members;
}

// What the vertex shader of a draw hands on is what the pixel shader of the same draw reads:
// the same names with the same types on the same semantics.
TEST_F(HlslShaderGeneratorTest, VertexOutputsMatchPixelInputs) {
    // The two keys of a row describe one draw by hand, so bits that shape the shared structure
    // have to be set on both sides. TexProj is the plainest case: it makes v_texcoord a float3 in
    // place of a float2, and setting it on one side alone would give two different types. Fog and
    // SepSpec likewise bring in v_fogdepth and v_color1.
    const struct {
        const char *name;
        uint64_t vs, fs;
    } pairs[] = {
        {"through", vs::Through | vs::Color | vs::Tex, fs::TexFunc(0)},
        {"through projected", vs::Through | vs::Color | vs::Tex | vs::TexProj, fs::TexFunc(0) | fs::TexProj},
        {"software lmode fog projected", vs::Tex | vs::TexProj | vs::Fog | vs::SepSpec | vs::Color,
         fs::TexFunc(2) | fs::TexProj | fs::Fog | fs::SepSpec},
        {"hardware lit lmode", vs::Hw | vs::Normal | vs::Color | vs::Lighting | vs::SepSpec | vs::Light(0, 1, 2),
         fs::SepSpec},
        {"hardware texture matrix clamped", vs::Hw | vs::Tex | vs::TexProj | vs::UvGen(1),
         fs::TexFunc(0) | fs::TexProj | fs::TexClamp},
        {"hardware environment map fog", vs::Hw | vs::Tex | vs::Normal | vs::UvGen(2) | vs::Fog,
         fs::TexFunc(1) | fs::Fog},
    };
    for (const auto &pair : pairs) {
        auto out = StructMembers(VertexText(pair.vs), "VS_OUT");
        const auto in = StructMembers(PixelText(pair.fs), "PS_IN");
        // The position goes to the rasterizer and is not an input of the pixel shader, so it is
        // checked on its own and removed before the comparison. This also catches a VS_OUT that
        // was not found, where two empty maps would otherwise be equal.
        EXPECT_EQ(out["gl_Position"], "float4 POSITION") << pair.name;
        out.erase("gl_Position");
        // Comparing whole maps works in both directions: an output nobody reads fails as much as
        // an input nobody writes. The order of the members does not count, since a map sorts them
        // by name.
        EXPECT_EQ(out, in) << pair.name;
    }
}

// Whole texts where the order of the pieces matters to the compiler and the manager.
TEST_F(HlslShaderGeneratorTest, GoldenTexts) {
    // The smallest pixel text: a clear passes the vertex colour through, with no sampler, constant
    // or helper function.
    EXPECT_EQ(PixelText(fs::Clear),
              "struct PS_IN {\n"
              "  float4 v_color0: COLOR0;\n"
              "};\n"
              "float4 main( PS_IN In ) : COLOR\n"
              "{\n"
              "  float4 v = In.v_color0;\n"
              "  return v;\n"
              "}\n");
    // Fixes the order of the steps: the alpha test first, then fog, then the blend factor, so the
    // factor scales a colour that is already fogged. Fog leaves alpha as it was because both ends
    // of the lerp carry v.a; a fogCoef of 1 keeps v and 0 gives the fog colour. The rounding
    // helper stands ahead of main, as HLSL wants a function declared before it is called. It turns
    // 0.5 into floor(127.5 + 0.5) = 128, so the comparison is between whole numbers.
    EXPECT_EQ(PixelText(fs::TexFunc(3) | fs::TexAlpha | fs::AlphaTest(2, false) | fs::Fog | fs::Blend(2, 0, 10, 11)),
              "sampler tex : register(s0);\n"
              "float3 u_blendFixA : register(c5);\n"
              "float3 u_blendFixB : register(c6);\n"
              "float4 u_alphacolorref : register(c1);\n"
              "float4 u_alphacolormask : register(c2);\n"
              "float3 u_fogcolor : register(c3);\n"
              "float roundAndScaleTo255f(float x) { return floor(x * 255.0f + 0.5f); }\n"
              "struct PS_IN {\n"
              "  float2 v_texcoord: TEXCOORD0;\n"
              "  float4 v_color0: COLOR0;\n"
              "  float2 v_fogdepth: TEXCOORD1;\n"
              "};\n"
              "float4 main( PS_IN In ) : COLOR\n"
              "{\n"
              "  float4 t = tex2D(tex, In.v_texcoord.xy);\n"
              "  float4 p = In.v_color0;\n"
              "  float4 v = t;\n"
              "  if (roundAndScaleTo255f(v.a)  !=  u_alphacolorref.a) clip(-1);\n"
              "  float fogCoef = clamp(In.v_fogdepth.x, 0.0, 1.0);\n"
              "  v = lerp(float4(u_fogcolor, v.a), v, fogCoef);\n"
              "  v.rgb = v.rgb * u_blendFixA;\n"
              "  return v;\n"
              "}\n");
    // The comparison is exact to the byte, so the tabs and blanks after "(VS_OUT)0;" belong to the
    // expected text and an editor that trims line ends would break it only if it touched the
    // string. The input position is a float4, but its w is replaced by 1.0 before the
    // multiplication.
    EXPECT_EQ(VertexText(vs::Through | vs::Color | vs::Tex),
              "#pragma warning( disable : 3571 )\n"
              "float4x4 u_proj_through : register(c4);\n"
              "struct VS_IN {\n"
              "  float4 position : POSITION;\n"
              "  float2 texcoord : TEXCOORD0;\n"
              "  float4 color0 : COLOR0;\n"
              "};\n"
              "struct VS_OUT {\n"
              "  float4 gl_Position   : POSITION;\n"
              "  float2 v_texcoord: TEXCOORD0;\n"
              "  float4 v_color0    : COLOR0;\n"
              "};\n"
              "VS_OUT main(VS_IN In) {\n"
              "  VS_OUT Out = (VS_OUT)0;\t\t\t\t\t\t\t   \n"
              "  Out.v_texcoord = In.texcoord.xy;\n"
              "  Out.v_color0 = In.color0;\n"
              "  Out.gl_Position = mul(float4(In.position.xyz, 1.0), u_proj_through);\n"
              "  return Out;\n"
              "}\n");
    // Declaration order of a hardware-transform shader with a full light.
    const std::string lit = VertexText(vs::Hw | vs::Normal | vs::Tex | vs::Texcoord | vs::Lighting | vs::Fog |
                                       vs::Bones(2) | vs::WeightFmt(3) | vs::Light(0, 1, 2));
    // The register numbers do not rise from line to line, and need not: each declaration names its
    // register, so the order here has no effect on uploading. Two bones make a_w1 a float2, and
    // u_bone1 starts three registers after u_bone0.
    const std::string litStart = "#pragma warning( disable : 3571 )\n"
                          "float4x4 u_proj : register(c0);\n"
                          "float2 u_fogcoef : register(c18);\n"
                          "float4 u_matambientalpha : register(c47);\n"
                          "float4x3 u_world : register(c11);\n"
                          "float4x3 u_view : register(c8);\n"
                          "float4x3 u_bone0 : register(c20);\n"
                          "float4x3 u_bone1 : register(c23);\n"
                          "float4 u_uvscaleoffset : register(c17);\n"
                          "float3 u_lightpos0 : register(c51);\n"
                          "float3 u_lightatt0 : register(c59);\n"
                          "float3 u_lightdir0 : register(c55);\n"
                          "float u_lightangle0 : register(c63);\n"
                          "float u_lightspotCoef0 : register(c67);\n"
                          "float3 u_lightambient0 : register(c79);\n"
                          "float3 u_lightdiffuse0 : register(c71);\n"
                          "float3 u_lightspecular0 : register(c75);\n"
                          "float4 u_ambient : register(c19);\n"
                          "float3 u_matdiffuse : register(c48);\n"
                          "float4 u_matspecular : register(c49);\n"
                          "float3 u_matemissive : register(c50);\n"
                          "struct VS_IN {                              \n"
                          "float2 a_w1:TEXCOORD1;\n"
                          "  float2 texcoord : TEXCOORD0;\n"
                          "  float3 normal : NORMAL;\n"
                          "  float3 position : POSITION;\n"
                          "};\n";
    // Only the beginning is compared, up to the end of VS_IN; the code after it is left to the
    // other tests. If the text were shorter than litStart, substr would return what there is and
    // the comparison would fail.
    EXPECT_EQ(lit.substr(0, litStart.size()), litStart);
}

// A buffer too small for the text gets a cut, terminated text and false, never an overrun.
TEST_F(HlslShaderGeneratorTest, SmallBufferIsReportedNotOverrun) {
    // Both keys give texts far longer than 64 characters, so none of the capacities below can hold
    // one.
    const VertexShaderKey vkey = MakeKey<VertexShaderKey>(vs::Hw | vs::Normal | vs::Lighting | vs::Light(0, 1, 1));
    const FragmentShaderKey fkey = MakeKey<FragmentShaderKey>(fs::TexFunc(0) | fs::Fog);
    // Three edges: no room even for a terminator, room for the terminator alone, and a cut in the
    // middle of the text.
    for (size_t capacity : {size_t(0), size_t(1), size_t(64)}) {
        // The eight extra '#' characters lie past the capacity the writers are told about and show
        // any write beyond it. They also give capacity 0 a real buffer to point at.
        std::vector<char> buffer(capacity + 8, '#');
        EXPECT_FALSE(VertexShaderWriterHLSL(vkey, buffer.data(), capacity)) << capacity;
        EXPECT_FALSE(PixelShaderWriterHLSL(fkey, buffer.data(), capacity)) << capacity;
        // With capacity 0 no terminator can be written, and reading the '#' characters as a string
        // would run past the end of the buffer.
        if (capacity > 0) {
            // A length below the capacity means that the terminator itself lies within it: at
            // capacity 64 at most 63 characters of text remain.
            EXPECT_LT(std::string(buffer.data()).size(), capacity);
        }
        // Runs after both writers have used the same buffer, so a stray write by either one shows
        // up here.
        for (size_t i = capacity; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << capacity;
    }
}

}  // namespace
