#include <gtest/gtest.h>

#include <string>

#include "GPU/Common/ShaderId.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"

using namespace gpu_test;

namespace {

class ShaderIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGeState();
        saved_ = g_Config;
        SetReg(0x50, 1);  // smooth shading, so that only what a test sets shows
    }
    void TearDown() override {
        g_Config = saved_;
        ResetGeState();
    }
    static FragmentShaderKey Fragment() {
        FragmentShaderKey key;
        key.word[0] = key.word[1] = 0xDEADBEEF;  // every word is rewritten
        ComputeFragmentShaderKey(key);
        return key;
    }
    static VertexShaderKey Vertex(uint32_t vertexType, bool hardwareTransform = true) {
        VertexShaderKey key;
        key.word[0] = key.word[1] = 0xDEADBEEF;
        ComputeVertexShaderKey(key, vertexType, hardwareTransform);
        return key;
    }
    Config saved_;
};

TEST_F(ShaderIdTest, ClearModeFragmentKeyIsOne) {
    // Everything else set, none of it counts.
    SetReg(0x1E, 1);
    SetReg(0x1F, 1);
    SetReg(0x50, 0);
    SetReg(0x21, 1);
    SetReg(0xDF, 0x26);
    SetReg(0xD3, 1);
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.word[0], 1u);
    EXPECT_EQ(key.word[1], 0u);
    EXPECT_EQ(DescribeFragmentShaderKey(key), "00000000:00000001 Clear ");
}

TEST_F(ShaderIdTest, FragmentKeyOfATexturedLitBlendedState) {
    SetReg(0x1E, 1);
    SetReg(0xC9, 0x10000 | 0x100 | 0);  // doubling, texture alpha, modulate
    geDerived.textureKeyFlags[0] = 1;
    geDerived.textureKeyFlags[1] = 1;
    SetReg(0xC7, 1);  // clamp S
    geDerived.curTextureXOffset = 4;
    SetReg(0x5E, 1);
    SetReg(0x17, 1);
    SetReg(0x22, 1);
    SetReg(0xDB, 6 | 0x10 << 8 | 0xFF << 16);  // greater than 0x10
    SetReg(0x27, 1);
    SetReg(0xD8, 2);
    SetReg(0xDA, 0xFFFFFF);
    SetReg(0x1F, 1);
    SetReg(0xC0, 1);
    SetReg(0x50, 0);
    SetReg(0xD2, 3);
    SetReg(0x21, 1);
    SetReg(0xDF, 6 | 2 << 4);  // doubled source alpha, source colour: source term in the shader
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.word[0], 0x00FADDA2u);
    EXPECT_EQ(key.word[1], 0x0000C982u);
    EXPECT_EQ(DescribeFragmentShaderKey(key),
              "0000c982:00fadda2 Tex TexProj TexAlpha TexOffs LM Fog 2x Flat BGRA TClampS "
              "ReplaceBlend_2A:6_B:2_Eq:0 TFuncMod AlphaTest > ColorTest0 == ");

    // Through mode has no lighting or fog.
    SetReg(0x12, 1 << 23);
    key = Fragment();
    EXPECT_FALSE(key.Bit(11));
    EXPECT_FALSE(key.Bit(21));
    // An opaque texture drops texture alpha, except for replace.
    geDerived.textureFlagsA = 1;
    EXPECT_FALSE(Fragment().Bit(5));
    SetReg(0xC9, 0x103);
    EXPECT_TRUE(Fragment().Bit(5));
    EXPECT_EQ(Fragment().Bits(2, 3), 3u);
    // Texturing off takes every texture field with it, projection excepted.
    SetReg(0x1E, 0);
    key = Fragment();
    EXPECT_EQ(key.word[0] & 0x8007BE, 0u);
    EXPECT_FALSE(key.Bit(47));
    EXPECT_TRUE(key.Bit(22));
}

TEST_F(ShaderIdTest, FragmentTestsDropOutWhenTheyCannotFail) {
    SetReg(0x22, 1);
    SetReg(0xDB, 1);  // always
    SetReg(0x27, 1);
    SetReg(0xD8, 1);
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.word[0], 0u);
    EXPECT_EQ(key.word[1], 0u);
    SetReg(0xDB, 4 | 0x80 << 8 | 0xFF << 16);
    EXPECT_EQ(Fragment().word[0], 1u << 12 | 4u << 13);
    EXPECT_EQ(DescribeFragmentShaderKey(Fragment()), "00000000:00009000 AlphaTest < ");
    g_Config.bDisableAlphaTest = true;
    EXPECT_EQ(Fragment().word[0], 0u);
}

TEST_F(ShaderIdTest, TextureProjectionNeedsNoTexturing) {
    SetReg(0xC0, 1);
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.word[0], 1u << 22);
    EXPECT_EQ(key.word[1], 0u);
    EXPECT_EQ(DescribeFragmentShaderKey(key), "00000000:00400000 TexProj ");
}

TEST_F(ShaderIdTest, StencilAndLogicOpFields) {
    SetReg(0xD2, 3);
    SetReg(0x24, 1);
    SetReg(0xDD, 5 << 16);  // decrement on an 8888 buffer: by 1/256
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.Bits(24, 2), 1u);
    EXPECT_EQ(key.Bits(26, 4), 8u);
    EXPECT_EQ(DescribeFragmentShaderKey(key), "00000000:21000000 StenToAlpha StenDecr4 ");
    SetReg(0xDD, 2 << 16);
    EXPECT_EQ(DescribeFragmentShaderKey(Fragment()), "00000000:01000000 StenToAlpha StenUniform ");
    SetReg(0xDD, 4 << 16);
    SetReg(0xD2, 2);
    EXPECT_EQ(DescribeFragmentShaderKey(Fragment()), "00000000:15000000 StenToAlpha StenIncr4 ");

    // Dual source: blending that reads the source alpha.
    geDerived.featureFlags = 1;
    SetReg(0x21, 1);
    SetReg(0xDF, 2 | 3 << 4);
    EXPECT_EQ(Fragment().Bits(24, 2), 2u);
    EXPECT_EQ(Fragment().word[1], 0u);  // replacement 1 writes no blend fields

    ResetGeState();
    SetReg(0x50, 1);
    SetReg(0x28, 1);
    SetReg(0xE6, 15);  // set
    EXPECT_EQ(Fragment().word[0], 1u << 30);
    SetReg(0xE6, 12);  // copy inverted
    EXPECT_EQ(Fragment().word[0], 2u << 30);
}

TEST_F(ShaderIdTest, BlendFieldsOnlyForShaderReplacements) {
    SetReg(0xD2, 3);
    SetReg(0x21, 1);
    SetReg(0xDF, 0 | 1 << 4);  // plain blending
    EXPECT_EQ(Fragment().word[1], 0u);
    SetReg(0xDF, 10 | 10 << 4);
    SetReg(0xE0, 0xFFFFFF);  // white and black: no blending at all
    EXPECT_EQ(Fragment().word[1], 0u);
    // A shader blend against the copy when the backend allows it.
    geDerived.textureKeyFlags[2] = 1;
    SetReg(0xDF, 8 | 3 << 4 | 1 << 8);
    FragmentShaderKey key = Fragment();
    EXPECT_EQ(key.Bits(32, 3), 6u);
    EXPECT_EQ(key.Bits(35, 3), 1u);
    EXPECT_EQ(key.Bits(38, 4), 8u);
    EXPECT_EQ(key.Bits(42, 4), 3u);
    EXPECT_EQ(DescribeFragmentShaderKey(key), "00000e0e:00000000 ReplaceBlend_6A:8_B:3_Eq:1 ");
}

TEST_F(ShaderIdTest, VertexKeyWithShaderSkinning) {
    g_Config.bSoftwareSkinning = false;
    // 8-bit normal, 8888 colour, 16-bit UV, 8-bit weights, two of them.
    const uint32_t vt = 2 | 7 << 2 | 1 << 5 | 1 << 9 | 1 << 14;
    VertexShaderKey key = Vertex(vt);
    EXPECT_EQ(key.word[0], 0x40C00B08u);
    EXPECT_EQ(key.word[1], 0x32000000u);
    EXPECT_EQ(DescribeVertexShaderKey(key), "32000000:40c00b08 HWX C T N Bones:4 WScale 1 TCScale 3 ");

    // Skinning on the CPU unless the vertex morphs as well.
    g_Config.bSoftwareSkinning = true;
    key = Vertex(vt);
    EXPECT_FALSE(key.Bit(30));
    EXPECT_EQ(key.Bits(22, 3), 0u);
    EXPECT_EQ(key.Bits(57, 2), 0u);
    key = Vertex(vt | 1 << 18);
    EXPECT_TRUE(key.Bit(30));
    // Six bones stay six.
    key = Vertex(1 << 9 | 5 << 14 | 1 << 18);
    EXPECT_EQ(key.Bits(22, 3), 5u);
    EXPECT_EQ(DescribeVertexShaderKey(key).find("Bones:6 ") != std::string::npos, true);
}

TEST_F(ShaderIdTest, VertexKeyWithLightsAndEnvironmentMap) {
    SetReg(0x17, 1);
    SetReg(0x18, 1);
    SetReg(0x5F, 2 | 1 << 8);
    SetReg(0x53, 5);
    SetReg(0x1E, 1);
    SetReg(0xC0, 2);
    SetReg(0xC1, 2 | 3 << 8);  // environment lights 2 and 3, both off
    SetReg(0x61, 1 | 2 << 8);
    SetReg(0x62, 3);
    VertexShaderKey key = Vertex(0);
    EXPECT_EQ(key.word[0], 0x003A0110u);
    EXPECT_EQ(key.word[1], 0x31153906u);
    EXPECT_EQ(DescribeVertexShaderKey(key),
              "31153906:003a0110 HWX Tex UVEnv Light: 0: c:2 t:1 2: c:1 t:2 3: c:3 t:0 MatUp:5 TCScale 3 ");

    // Lighting off: lights that are on no longer count, the material neither.
    SetReg(0x17, 0);
    key = Vertex(0);
    EXPECT_FALSE(key.Bit(52));
    EXPECT_FALSE(key.Bit(56));
    EXPECT_EQ(key.Bits(48, 3), 0u);
    EXPECT_EQ(key.Bits(32, 4), 0u);
    EXPECT_EQ(key.Bits(40, 4), 1u | 2u << 2);  // the environment lights still do
}

TEST_F(ShaderIdTest, WithoutHardwareTransformOnlyTheLowBits) {
    SetReg(0x17, 1);
    SetReg(0x5E, 1);
    for (int i = 0; i < 4; ++i) {
        SetReg(0x18 + i, 1);
        SetReg(0x5F + i, 0x303);
    }
    SetReg(0x53, 7);
    SetReg(0x1E, 1);
    SetReg(0x1F, 1);
    SetReg(0x51, 1);
    SetReg(0xC0, 1 | 1 << 8);
    SetReg(0x50, 0);
    g_Config.bSoftwareSkinning = false;
    const uint32_t vt = 3 | 7 << 2 | 3 << 5 | 3 << 9 | 7 << 14;
    VertexShaderKey key = Vertex(vt, false);
    EXPECT_EQ(key.word[0], 0x5Du);  // LM, fog, colour, texturing and projection
    EXPECT_EQ(key.word[1], 1u << 30);
    EXPECT_EQ(DescribeVertexShaderKey(key), "40000000:0000005d C LM Fog Tex TexProj Flat ");
    // Through mode and clear mode turn off what they touch.
    key = Vertex(vt | 1 << 23, false);
    EXPECT_EQ(key.word[0], 0x5Bu);
    SetReg(0xD3, 1);
    key = Vertex(vt, false);
    EXPECT_EQ(key.word[0], 0x08u);  // colour alone: no separate specular either
    EXPECT_EQ(key.word[1], 0u);
    EXPECT_EQ(Vertex(vt, true).word[0] & 1, 0u);
}

TEST_F(ShaderIdTest, TextureCoordinateFormatFollowsTheProjectionSource) {
    const struct {
        uint32_t texMapMode, vertexType, format, projField;
    } cases[] = {
        {1 | 1 << 8, 2, 2, 1},  // texture matrix from the UVs: their format
        {1 | 1 << 8, 0, 0, 1},  // no UVs: 0
        {1 | 1 << 8, 3, 3, 1},
        {1 | 0 << 8, 1, 3, 0},  // from positions
        {1 | 2 << 8, 1, 3, 2},
        {0, 1, 3, 0},
        {2, 1, 3, 0},  // environment map without texturing: no light fields
        {3, 2, 3, 0},
    };
    for (const auto &c : cases) {
        SetReg(0xC0, c.texMapMode);
        VertexShaderKey key = Vertex(c.vertexType);
        EXPECT_EQ(key.Bits(60, 2), c.format) << std::hex << c.texMapMode << " " << c.vertexType;
        EXPECT_EQ(key.Bits(18, 2), c.projField) << std::hex << c.texMapMode;
        EXPECT_EQ(key.Bits(16, 2), c.texMapMode & 3);
    }
    SetReg(0xC0, 3);
    EXPECT_NE(DescribeVertexShaderKey(Vertex(0)).find("UVUnk "), std::string::npos);
}

}  // namespace
