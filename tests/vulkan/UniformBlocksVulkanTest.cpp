/*
 * Checks the functions that copy GE state into the base, light and bone uniform blocks, both in
 * what they write and in where each member lies. A table of cases pairs dirty bits with register
 * settings and hand-computed values; each case starts from reset state and runs the three update
 * functions over a sentinel pattern, so a stray write shows up as clearly as a wrong value. A
 * separate test compiles GLSL declarations of the same blocks and compares the reflected offsets,
 * strides, sizes and bindings with the C++ structs. The cases work through global state
 * (geRegisters, geDerived and g_Config), which the fixture resets around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/UniformBlocksVulkan.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using namespace gpu_test;
using test_support::RunShell;
using test_support::ShellQuote;

namespace {

constexpr float k255 = 1.0f / 255.0f;
// Repeated over a word this gives 0xA5A5A5A5, which as a float is about -2.9e-16. No case expects
// that value, so a word holding it in the expected blocks means "must not be written".
constexpr uint8_t kSentinelByte = 0xA5;

// The three blocks side by side, so a case can say which words it expects to change.
struct Blocks {
    BaseUniformBlock base;
    LightUniformBlock light;
    BoneUniformBlock bone;
};
// The comparison walks the blocks as 4-byte words, which relies on the members being floats or
// 32-bit integers.
constexpr size_t kWords = sizeof(Blocks) / 4;
// Integer members compared as integers: alphacolorref and alphacolormask.
constexpr size_t kFirstIntWord = offsetof(BaseUniformBlock, alphacolorref) / 4;
// One past the last integer word: the 16 bytes are the four components of alphacolormask. These
// offsets within BaseUniformBlock also index the whole of Blocks because base is its first member.
constexpr size_t kEndIntWord = (offsetof(BaseUniformBlock, alphacolormask) + 16) / 4;

// Filling raw bytes covers any padding too, so whole blocks can be compared with memcmp or word by
// word.
void FillSentinel(Blocks &b) {
    memset(&b, kSentinelByte, sizeof(b));
}

void Set4(float out[4], float a, float b, float c, float d) {
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
}

// Column-major elements 1..16 in the projection registers.
void SetCountingProjection() {
    // Distinct values make a transposed or misplaced element visible in the result.
    for (int i = 0; i < 16; i++)
        geRegisters.projMatrix[i] = float(i + 1);
}

// Expected result of widening a 4x3 matrix, stored as 12 consecutive values, to a 4x4 one: each
// group of three becomes a column, with 0 as its fourth element, or 1 in the last column. With
// first = 101, column 2 is 107, 108, 109, 0.
void ExpectWidened(float m[16], float first) {
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 3; r++)
            m[4 * c + r] = first + float(3 * c + r);
        m[4 * c + 3] = c == 3 ? 1.0f : 0.0f;
    }
}

// One row of the table. setGe runs on freshly reset state, so it sets just what differs from that;
// expect runs on a copy of the sentinel, so a member it does not mention is required to stay
// untouched.
struct UniformCase {
    const char *name;
    UniformDirtyBits bits;
    std::function<void()> setGe;
    std::function<void(Blocks &)> expect;  // the values written, over the sentinel
};

const std::vector<UniformCase> &UniformCases() {
    static const std::vector<UniformCase> cases = {
        {"texture environment colour, red lowest, padding zeroed", DirtyTexEnv, [] { SetReg(0xCA, 0x336699); },
         [](Blocks &b) { Set4(b.base.texenv, 153 * k255, 102 * k255, 51 * k255, 0.0f); }},
        {"colour test reference and mask as integers; alpha reference masked", DirtyAlphaColorRef | DirtyAlphaColorMask,
         [] {
             // Colours hold red in the lowest byte, so 0x102030 is expected as 0x30, 0x20, 0x10.
             SetReg(0xD9, 0x102030);
             SetReg(0xDA, 0xFF80FF);
             // The alpha reference is in bits 8-15 (0x9C) and its mask in bits 16-23 (0x0F). The
             // expected reference is already masked, 0x0C, and the 5 in the low byte must not
             // reach either member.
             SetReg(0xDB, 0x0F9C00 | 5);
         },
         [](Blocks &b) {
             const int32_t ref[4] = {0x30, 0x20, 0x10, 0x9C & 0x0F};
             const int32_t mask[4] = {0xFF, 0x80, 0xFF, 0x0F};
             memcpy(b.base.alphacolorref, ref, sizeof(ref));
             memcpy(b.base.alphacolormask, mask, sizeof(mask));
         }},
        {"fog colour", DirtyFogColor, [] { SetReg(0xCF, 0xFF0001); },
         [](Blocks &b) { Set4(b.base.fogcolor, 1 * k255, 0.0f, 1.0f, 0.0f); }},
        {"both fixed blend colours", DirtyShaderBlend,
         [] {
             SetReg(0xE0, 0x804020);
             SetReg(0xE1, 0x0000FF);
         },
         [](Blocks &b) {
             Set4(b.base.blendFixA, 32 * k255, 64 * k255, 128 * k255, 0.0f);
             Set4(b.base.blendFixB, 1.0f, 0.0f, 0.0f, 0.0f);
         }},
        {"texture clamp of a 256 x 128 texture drawn at 200 x 100 from (10, 20)", DirtyTexClamp,
         [] {
             // Sizes are stored as powers of two: 8 for a width of 256, 7 for a height of 128.
             SetReg(0xB8, 8 | 7 << 8);
             geDerived.curTextureWidth = 200;
             geDerived.curTextureHeight = 100;
             geDerived.curTextureXOffset = 10;
             geDerived.curTextureYOffset = 20;
         },
         [](Blocks &b) {
             // The first pair is 256 / 200 and 128 / 100; the second is half a texel of the drawn
             // size, 0.5 / 200 and 0.5 / 100.
             Set4(b.base.texclamp, 1.28f, 1.28f, 0.0025f, 0.005f);
             // The offsets are fractions of the drawn size: 10 / 200 and 20 / 100.
             Set4(b.base.texclampoff, 0.05f, 0.2f, 0.0f, 0.0f);
         }},
        {"projection with a negative viewport height mirrors the y row", DirtyProjMatrix,
         [] {
             SetCountingProjection();
             geDerived.vpWidth = 10.0f;
             geDerived.vpHeight = -10.0f;
             // Three offsets followed by three scales, for x, y and z. Depth becomes 0.5z + 0.2w
             // and is then halved and moved up by w / 2 to fit 0..1, giving 0.25z + 0.6w: the
             // first column has 0.25 x 3 + 0.6 x 4 = 3.15.
             const float adjust[6] = {0.25f, 0.5f, 0.2f, 2.0f, 3.0f, 0.5f};
             memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
         },
         [](Blocks &b) {
             // x scaled by 2, y by 3 (negated), z by 0.25 plus w x 0.6; no x or y translation.
             const float m[16] = {2, -6, 3.15f, 4, 10, -18, 6.55f, 8, 18, -30, 9.95f, 12, 26, -42, 13.35f, 16};
             memcpy(b.base.proj_mtx, m, sizeof(m));
         }},
        {"projection with a positive height keeps y; a negative width mirrors x", DirtyProjMatrix,
         [] {
             SetCountingProjection();
             geDerived.vpWidth = -10.0f;
             geDerived.vpHeight = 10.0f;
             const float adjust[6] = {0.25f, 0.5f, 0.2f, 2.0f, 3.0f, 0.5f};
             memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
         },
         [](Blocks &b) {
             // The same magnitudes as in the previous case, with the signs of the x and y rows
             // exchanged; z and w do not depend on the mirroring.
             const float m[16] = {-2, 6, 3.15f, 4, -10, 18, 6.55f, 8, -18, 30, 9.95f, 12, -26, 42, 13.35f, 16};
             memcpy(b.base.proj_mtx, m, sizeof(m));
         }},
        {"through projection over the 480 x 272 target, depth 0..1", DirtyProjThroughMatrix,
         [] {
             geDerived.curRTWidth = 480;
             geDerived.curRTHeight = 272;
         },
         [](Blocks &b) {
             // Pixel x = 0 maps to -1 and x = 480 to 2 - 1 = 1, and likewise for y over 272. Depth
             // passes through unchanged.
             const float m[16] = {2.0f / 480, 0, 0, 0, 0, 2.0f / 272, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
             memcpy(b.base.proj_through_mtx, m, sizeof(m));
         }},
        {"world, view and texture matrices widened", DirtyWorldMatrix | DirtyViewMatrix | DirtyTexMatrix,
         [] {
             for (int i = 0; i < 12; i++) {
                 // The three matrices count from different starts, so reading one in place of
                 // another gives wrong numbers.
                 geRegisters.worldMatrix[i] = float(1 + i);
                 geRegisters.viewMatrix[i] = float(101 + i);
                 geRegisters.tgenMatrix[i] = float(201 + i);
             }
         },
         [](Blocks &b) {
             ExpectWidened(b.base.world_mtx, 1);
             ExpectWidened(b.base.view_mtx, 101);
             ExpectWidened(b.base.tex_mtx, 201);
         }},
        {"fog and the stencil value, 0-1, with the padding word left alone", DirtyFogCoef,
         [] {
             SetReg(0xCD, Float24(500.0f));
             SetReg(0xCE, Float24(0.25f));
             // The stencil reference is in bits 8-15, here 128.
             SetReg(0xDC, 0x80 << 8);
         },
         [](Blocks &b) {
             // Assigned one by one instead of through Set4, which would also put a 0 in the fourth
             // word; that word has to keep the sentinel.
             b.base.fogcoef_stencilreplace[0] = 500.0f;
             b.base.fogcoef_stencilreplace[1] = 0.25f;
             b.base.fogcoef_stencilreplace[2] = 128 * k255;
         }},
        {"a new stencil reference rewrites the fog values too", DirtyStencilReplaceValue,
         [] {
             SetReg(0xCD, Float24(-2.0f));
             SetReg(0xCE, Float24(8.0f));
             // The low byte, 0x12, is there to show that it does not leak into the result: 0xFF /
             // 255 is exactly 1.
             SetReg(0xDC, 0xFF << 8 | 0x12);
         },
         [](Blocks &b) {
             b.base.fogcoef_stencilreplace[0] = -2.0f;
             b.base.fogcoef_stencilreplace[1] = 8.0f;
             b.base.fogcoef_stencilreplace[2] = 1.0f;
         }},
        {"an infinite fog slope is held at 10000", DirtyFogCoef,
         [] {
             SetReg(0xCD, Float24(1.0f));
             // These are the upper 24 bits of the float 0x7F800000, positive infinity.
             SetReg(0xCE, 0x7F8000);
         },
         [](Blocks &b) {
             b.base.fogcoef_stencilreplace[0] = 1.0f;
             b.base.fogcoef_stencilreplace[1] = 10000.0f;
             b.base.fogcoef_stencilreplace[2] = 0.0f;
         }},
        {"texture scale with 8-bit coordinates widened by the vertex type's format", DirtyUvScaleOffset,
         [] {
             // Changes the global config, which TearDown puts back as a whole.
             g_Config.bPrescaleUVCoords = false;
             SetReg(0x12, 1);
             // 256 x 256, equal to the current texture size below, so the size ratio is 1 and the
             // expected scale carries just the coordinate factor, 255 / 128 = 1.9921875. The
             // offsets are not multiplied by it.
             SetReg(0xB8, 8 | 8 << 8);
             geDerived.curTextureWidth = 256;
             geDerived.curTextureHeight = 256;
             geDerived.uScale = 0.5f;
             geDerived.vScale = 0.25f;
             geDerived.uOff = 0.125f;
             geDerived.vOff = 1.0f;
         },
         [](Blocks &b) { Set4(b.base.uvscaleoffset, 0.5f * 1.9921875f, 0.25f * 1.9921875f, 0.125f, 1.0f); }},
        {"depth range", DirtyDepthRange,
         [] {
             SetReg(0x44, Float24(16384.0f));
             SetReg(0x47, Float24(32768.0f));
             geDerived.vpAdjust[2] = 0.25f;
             geDerived.vpAdjust[5] = 2.0f;
         },
         [](Blocks &b) {
             // centre: 32768 - 32768.5 - 0.25 x 65535.
             Set4(b.base.depthRange, 16384.0f, -16384.25f, -16384.25f, 1.0f / 16384.0f);
         }},
        {"a depth scale of 0 gives an inverse of 0", DirtyDepthRange,
         [] {
             SetReg(0x47, Float24(32768.0f));
             geDerived.vpAdjust[5] = 1.0f;
         },
         [](Blocks &b) { Set4(b.base.depthRange, 0.0f, -0.5f, -0.5f, 0.0f); }},
        {"material ambient lives in the base block", DirtyMatAmbientAlpha,
         [] {
             SetReg(0x55, 0x0A141E);
             // The alpha is the low byte, 0x33 = 51; the 0xFF above it has to be ignored.
             SetReg(0x58, 0xFF33);
         },
         [](Blocks &b) { Set4(b.base.matambientalpha, 30 * k255, 20 * k255, 10 * k255, 51 * k255); }},
        {"global ambient with its alpha; material colours; specular power",
         DirtyAmbient | DirtyMatDiffuse | DirtyMatEmissive | DirtyMatSpecular,
         [] {
             SetReg(0x5C, 0x000080);
             SetReg(0x5D, 0x40);
             // Each material colour lights a different channel, blue, green and red in turn, so
             // swapped registers cannot go unnoticed.
             SetReg(0x56, 0xFF0000);
             SetReg(0x54, 0x00FF00);
             SetReg(0x57, 0x0000FF);
             // The specular power is a float, not a colour byte, and lands unscaled in the fourth
             // word of matspecular.
             SetReg(0x5B, Float24(12.5f));
         },
         [](Blocks &b) {
             Set4(b.light.globalAmbient, 128 * k255, 0, 0, 64 * k255);
             Set4(b.light.matdiffuse, 0, 0, 1, 0);
             Set4(b.light.matemissive, 0, 1, 0, 0);
             Set4(b.light.matspecular, 1, 0, 0, 12.5f);
         }},
        {"a directional light's position is normalised; a point light's is not", DirtyLight1 | DirtyLight2,
         [] {
             // Light types are one register apart, while positions, directions, attenuation and
             // colours take three registers per light.
             SetReg(0x5F + 1, 1 << 8);  // point
             SetReg(0x5F + 2, 0);       // directional
             for (int i : {1, 2}) {
                 // Both lights get the position (3, 0, 4) of length 5, so normalising gives (0.6,
                 // 0, 0.8) and the two results can be told apart.
                 SetReg(0x63 + 3 * i, Float24(3.0f));
                 SetReg(0x64 + 3 * i, Float24(0.0f));
                 SetReg(0x65 + 3 * i, Float24(4.0f));
             }
             // From here on just light 2 is set. Light 1 is expected to read zeros for these
             // members, which exposes a wrong light index.
             SetReg(0x6F + 3 * 2, Float24(1.0f));
             SetReg(0x70 + 3 * 2, Float24(-1.0f));
             SetReg(0x71 + 3 * 2, Float24(0.5f));
             SetReg(0x7B + 3 * 2, Float24(1.0f));
             SetReg(0x7C + 3 * 2, Float24(0.5f));
             SetReg(0x7D + 3 * 2, Float24(0.25f));
             SetReg(0x8B + 2, Float24(0.75f));
             SetReg(0x87 + 2, Float24(2.0f));
             SetReg(0x8F + 3 * 2, 0x0000FF);
             SetReg(0x90 + 3 * 2, 0x00FF00);
             SetReg(0x91 + 3 * 2, 0xFF0000);
         },
         [](Blocks &b) {
             Set4(b.light.pos[1], 3, 0, 4, 0);
             Set4(b.light.pos[2], 0.6f, 0, 0.8f, 0);
             for (int i : {1, 2}) {
                 const bool two = i == 2;
                 Set4(b.light.dir[i], two ? 1 : 0, two ? -1 : 0, two ? 0.5f : 0, 0);
                 Set4(b.light.att[i], two ? 1 : 0, two ? 0.5f : 0, two ? 0.25f : 0, 0);
                 Set4(b.light.angle[i], two ? 0.75f : 0, 0, 0, 0);
                 Set4(b.light.spotCoef[i], two ? 2 : 0, 0, 0, 0);
                 Set4(b.light.ambient[i], two ? 1 : 0, 0, 0, 0);
                 Set4(b.light.diffuse[i], 0, two ? 1 : 0, 0, 0);
                 Set4(b.light.specular[i], 0, 0, two ? 1 : 0, 0);
             }
         }},
        {"a zero directional light stays zero", DirtyLight0, [] {},
         [](Blocks &b) {
             // Visits row 0 of the eight per-light arrays. Normalising a zero vector without a
             // check would divide 0 by 0, and the resulting NaN would fail the comparison.
             for (float(*member)[4][4] : {&b.light.pos, &b.light.dir, &b.light.att, &b.light.angle, &b.light.spotCoef,
                                          &b.light.ambient, &b.light.diffuse, &b.light.specular})
                 Set4((*member)[0], 0, 0, 0, 0);
         }},
        {"bone matrices named by their bits only", DirtyBoneMatrix0 << 5 | DirtyBoneMatrix0 << 7,
         [] {
             // Eight bones of 12 values each. Bone n starts at 12n, hence 60 for bone 5 and 84 for
             // bone 7; the other six matrices must keep the sentinel.
             for (int i = 0; i < 96; i++)
                 geRegisters.boneMatrix[i] = float(i);
         },
         [](Blocks &b) {
             ExpectWidened(b.bone.m[5], 60);
             ExpectWidened(b.bone.m[7], 84);
         }},
    };
    return cases;
}

// Gives each test default settings and reset GE state, and restores the caller's config
// afterwards.
class UniformBlocksVulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the defaults overwrite it.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        CompatReport::Startup();
        ResetGeState();
    }
    void TearDown() override {
        // Reporting is shut down while the test's settings are still in place; the saved config
        // comes back after that.
        CompatReport::Teardown();
        g_Config = savedConfig_;
        ResetGeState();
    }

    // The three functions receive the same bits, as a case may mix them, so each must ignore bits
    // that belong to another block.
    static void Update(Blocks &b, UniformDirtyBits bits) {
        UpdateBaseUniformBlock(b.base, bits);
        UpdateLightUniformBlock(b.light, bits);
        UpdateBoneUniformBlock(b.bone, bits);
    }

    Config savedConfig_;
};

// Every word of the three blocks: the ones a case names hold its values, all others keep what
// they held before.
TEST_F(UniformBlocksVulkanTest, DirtyBitsWriteTheirMembersWithHandComputedValues) {
    Blocks sentinel;
    FillSentinel(sentinel);
    uint32_t sentinelWord;
    // All bytes are equal, so the first word stands for every sentinel word.
    memcpy(&sentinelWord, &sentinel, 4);
    for (const UniformCase &c : UniformCases()) {
        SCOPED_TRACE(c.name);
        // Registers left over from the previous case would otherwise reach this one's results.
        ResetGeState();
        c.setGe();
        Blocks actual = sentinel, expected = sentinel;
        Update(actual, c.bits);
        c.expect(expected);

        uint32_t a[kWords], e[kWords];
        memcpy(a, &actual, sizeof(a));
        memcpy(e, &expected, sizeof(e));
        for (size_t w = 0; w < kWords; w++) {
            SCOPED_TRACE("byte offset " + std::to_string(4 * w));
            // Sentinel and integer words are compared exactly because the float tolerance below
            // would hide errors: a stray 0 is within 2e-6 of the sentinel's -2.9e-16, and small
            // integers read as floats are all practically 0.
            if (e[w] == sentinelWord || (w >= kFirstIntWord && w < kEndIntWord)) {
                EXPECT_EQ(a[w], e[w]);
                continue;
            }
            float af, ef;
            memcpy(&af, &a[w], 4);
            memcpy(&ef, &e[w], 4);
            // The tolerance is absolute up to 1 and relative above it: 2e-6 for a colour, 0.02 for
            // the fog slope of 10000.
            EXPECT_NEAR(af, ef, 2e-6f * std::max(1.0f, std::fabs(ef)));
        }
    }
}

TEST_F(UniformBlocksVulkanTest, NoBitsWriteNothing) {
    Blocks b;
    FillSentinel(b);
    // Nonzero sources for the base and bone blocks, so there is something to copy if the bits are
    // disregarded.
    SetReg(0xCA, 0x123456);
    geRegisters.boneMatrix[0] = 1.0f;
    Update(b, 0);
    Blocks sentinel;
    FillSentinel(sentinel);
    EXPECT_EQ(memcmp(&b, &sentinel, sizeof(b)), 0);
}

// A text declaring the same blocks as the generated shaders, compiled by glslang, validated and
// reflected by SPIRV-Cross: each member's offset and array stride is the C++ struct's.
TEST_F(UniformBlocksVulkanTest, OffsetsMatchTheCompiledBlocks) {
    // A missing tool fails the test instead of skipping it.
    ASSERT_EQ(test_support::ShellStatus("command -v glslangValidator && command -v spirv-cross && "
                                        "command -v spirv-val && command -v python3"),
              0)
        << "needs glslang-tools, spirv-cross, spirv-tools, python3 (scripts/deps.sh test)";
    // Under std140 a vec3 followed by another vector takes a 16-byte slot, and so does each
    // element of a float array such as angle, which is why the structs need padded members. main
    // reads from all three blocks so that none is an unused resource. A member added to a struct
    // has to be added here and to the table below.
    const char *source = R"(#version 450
layout(std140, set = 0, binding = 2) uniform baseVars {
  mat4 proj_mtx; mat4 proj_through_mtx; mat4 view_mtx; mat4 world_mtx; mat4 tex_mtx;
  vec4 uvscaleoffset; vec4 depthRange; vec3 fogcoef_stencilreplace; vec4 matambientalpha;
  vec3 fogcolor; vec3 texenv; ivec4 alphacolorref; ivec4 alphacolormask;
  vec3 blendFixA; vec3 blendFixB; vec4 texclamp; vec2 texclampoff;
} base;
layout(std140, set = 0, binding = 3) uniform lightVars {
  vec4 globalAmbient; vec3 matdiffuse; vec4 matspecular; vec3 matemissive;
  vec3 pos[4]; vec3 dir[4]; vec3 att[4]; float angle[4]; float spotCoef[4];
  vec3 ambient[4]; vec3 diffuse[4]; vec3 specular[4];
} light;
layout(std140, set = 0, binding = 4) uniform boneVars { mat4 m[8]; } bone;
layout(location = 0) out vec4 color;
void main() {
  color = base.proj_mtx[0] + base.texclampoff.xyxy + light.globalAmbient + light.specular[3].xyzz +
          bone.m[7][3];
}
)";
    // Prints five fields per row so one loop can read them all: a "-" row with the size and
    // binding of a block, then a row with the offset and array stride of each member. Fields that
    // do not apply are 0.
    const char *extract = R"(import json, sys
d = json.load(sys.stdin)
for u in d["ubos"]:
    t = d["types"][u["type"]]
    print(t["name"], "-", u["block_size"], 0, u["binding"])
    for m in t["members"]:
        print(t["name"], m["name"], m["offset"], m.get("array_stride", 0), 0)
)";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The .frag suffix tells glslangValidator which shader stage to compile.
    const std::string glsl = dir.Write("blocks.frag", source);
    const std::string py = dir.Write("extract.py", extract);
    const std::string spv = glsl + ".spv";
    int status = -1;
    std::string out = RunShell("glslangValidator -V -o " + ShellQuote(spv) + " " + ShellQuote(glsl) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    out = RunShell("spirv-val " + ShellQuote(spv) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // Error output is not merged here, since the text is parsed. A pipeline's status is that of
    // its last command, but a failing spirv-cross that prints nothing still shows, because the
    // script cannot load empty JSON.
    out = RunShell("spirv-cross " + ShellQuote(spv) + " --reflect | python3 " + ShellQuote(py), &status);
    ASSERT_EQ(status, 0) << out;

    struct Member {
        size_t offset, stride;
    };
    // Expected layout keyed as "block.member", the form the reading loop builds. Members that are
    // not arrays have stride 0, matching the script's default; matrices count as such, except for
    // the bone array.
    const std::map<std::string, Member> cpp = {
#define BASE(m, s) {"baseVars." #m, {offsetof(BaseUniformBlock, m), s}}
#define LIGHT(m, s) {"lightVars." #m, {offsetof(LightUniformBlock, m), s}}
        BASE(proj_mtx, 0), BASE(proj_through_mtx, 0), BASE(view_mtx, 0), BASE(world_mtx, 0),
        BASE(tex_mtx, 0), BASE(uvscaleoffset, 0), BASE(depthRange, 0), BASE(fogcoef_stencilreplace, 0),
        BASE(matambientalpha, 0), BASE(fogcolor, 0), BASE(texenv, 0), BASE(alphacolorref, 0),
        BASE(alphacolormask, 0), BASE(blendFixA, 0), BASE(blendFixB, 0), BASE(texclamp, 0),
        BASE(texclampoff, 0),
        LIGHT(globalAmbient, 0), LIGHT(matdiffuse, 0), LIGHT(matspecular, 0), LIGHT(matemissive, 0),
        LIGHT(pos, sizeof(LightUniformBlock::pos[0])), LIGHT(dir, sizeof(LightUniformBlock::dir[0])),
        LIGHT(att, sizeof(LightUniformBlock::att[0])), LIGHT(angle, sizeof(LightUniformBlock::angle[0])),
        LIGHT(spotCoef, sizeof(LightUniformBlock::spotCoef[0])),
        LIGHT(ambient, sizeof(LightUniformBlock::ambient[0])),
        LIGHT(diffuse, sizeof(LightUniformBlock::diffuse[0])),
        LIGHT(specular, sizeof(LightUniformBlock::specular[0])),
        {"boneVars.m", {offsetof(BoneUniformBlock, m), sizeof(BoneUniformBlock::m[0])}},
#undef BASE
#undef LIGHT
    };
    // Struct size and descriptor binding of each block.
    const std::map<std::string, std::pair<size_t, int>> sizes = {
        {"baseVars", {sizeof(BaseUniformBlock), 2}},
        {"lightVars", {sizeof(LightUniformBlock), 3}},
        {"boneVars", {sizeof(BoneUniformBlock), 4}},
    };

    std::istringstream lines(out);
    std::string block, member;
    size_t a = 0, b = 0;
    int c = 0;
    size_t seen = 0;
    // Stops at the end of the text or at the first row that does not parse; the count after the
    // loop catches a premature stop.
    while (lines >> block >> member >> a >> b >> c) {
        SCOPED_TRACE(block + "." + member);
        // In this row a is the block size and c the binding. A block ending in a vec2 at offset
        // 496 has 504 bytes of content, which rounds up to 512.
        if (member == "-") {
            ASSERT_TRUE(sizes.count(block));
            // The struct covers the block and rounds it up to whole 16-byte slots.
            EXPECT_EQ(sizes.at(block).first, (a + 15) / 16 * 16);
            EXPECT_EQ(sizes.at(block).second, c);
            continue;
        }
        const auto it = cpp.find(block + "." + member);
        // A member declared in the shader but absent from the table stops the test here, before
        // the iterator is used.
        ASSERT_NE(it, cpp.end());
        EXPECT_EQ(it->second.offset, a);
        EXPECT_EQ(it->second.stride, b);
        seen++;
    }
    // The opposite direction: a table entry that was not reflected, or empty output, leaves the
    // count short.
    EXPECT_EQ(seen, cpp.size()) << out;
}

}  // namespace
