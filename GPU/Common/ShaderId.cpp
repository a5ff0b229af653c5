/*
 * Packs the current GE state into 64-bit shader keys and turns such keys back into readable text.
 * Both compute functions zero the two words first and then OR fields in, so a skipped field reads
 * as 0. Many fields are stored only while the state they depend on is active, which keeps
 * irrelevant register differences from producing extra shaders. The describe functions read
 * nothing but the key, so a bit that moves in one half must move in the other and in
 * ShaderKeyFields.h.
 */
#include "GPU/Common/ShaderId.h"

#include <cstdio>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

// Drops the top byte, so that tests and shifts see just the low 24 bits of the command word.
uint32_t Reg(int command) {
    return geRegisters.cmd[command] & 0xFFFFFF;
}
bool On(int command) {
    return (geRegisters.cmd[command] & 1) != 0;
}

// Vertex type word fields.
bool VertexThrough(uint32_t vt) {
    return (vt >> 23) & 1;
}
uint32_t VertexWeightFormat(uint32_t vt) {
    return (vt >> 9) & 3;
}

// Indexed by the 3-bit alpha function; the colour test's 2-bit function reaches only the first
// four names.
const char *const kTestFuncNames[8] = {"NEVER", "ALWAYS", "==", "!=", "<", "<=", ">", ">="};

// Prints the high word first so the text reads as one 64-bit number: bits 0 and 62 alone give
// "40000000:00000001 ".
std::string KeyWords(const ShaderKey64 &key) {
    char text[32];
    snprintf(text, sizeof(text), "%08x:%08x ", key.word[1], key.word[0]);
    return text;
}

}  // namespace

void ComputeFragmentShaderKey(FragmentShaderKey &key) {
    key.word[0] = key.word[1] = 0;
    // A clear ends here with bit 0 alone, so every clear shares one key whatever else is enabled.
    if (On(0xD3)) {
        key.SetBit(0);
        return;
    }
    const bool through = VertexThrough(Reg(0x12));
    const bool lmode = On(0x5E) && On(0x17) && !through;
    const bool fog = On(0x1F) && !through;
    // An enabled test that passes everything counts as off, so it shares the shader of a draw
    // without the test.
    const bool alphaTest = On(0x22) && !AlphaTestAlwaysPasses() && !g_Config.bDisableAlphaTest;
    const bool colorTest = On(0x27) && !ColorTestAlwaysPasses();
    const bool texturing = On(0x1E);
    const bool doubleColor = ((Reg(0xC9) >> 16) & 1) && texturing;
    const bool texProj = (Reg(0xC0) & 3) == 1;
    const bool flat = !On(0x50);

    // The blend choice has to come first because the stencil-to-alpha mode is derived from it.
    const int replaceBlend = ChooseBlendReplacement(geDerived.textureKeyFlags[2], Reg(0xD2) & 3);
    const int stencilToAlpha = StencilToAlphaMode(replaceBlend);

    if (texturing) {
        const uint32_t texFunc = Reg(0xC9) & 7;
        // With textureFlagsA set, the register's alpha bit counts only for function 3; otherwise
        // the bit decides alone.
        const bool texAlpha = ((Reg(0xC9) >> 8) & 1) && !(geDerived.textureFlagsA && texFunc != 3);
        key.SetBit(1);
        key.SetBits(2, 3, texFunc);
        key.SetBit(5, texAlpha);
        // Wrap modes and the offset enter the key only when the shader itself wraps or clamps the
        // coordinates; otherwise they stay 0 and cause no extra shaders.
        if (geDerived.textureKeyFlags[1]) {
            key.SetBit(7);
            key.SetBit(8, Reg(0xC7) & 1);
            key.SetBit(9, (Reg(0xC7) >> 8) & 1);
            key.SetBit(10, geDerived.curTextureXOffset != 0 || geDerived.curTextureYOffset != 0);
        }
    }
    key.SetBit(11, lmode);
    if (alphaTest) {
        key.SetBit(12);
        key.SetBits(13, 3, Reg(0xDB) & 7);
        // Set only inside this branch, so bit 16 implies bit 12; bits 20 and 17 of the colour test
        // are related in the same way.
        key.SetBit(16, AlphaTestComparesWithZero());
    }
    if (colorTest) {
        key.SetBit(17);
        key.SetBits(18, 2, Reg(0xD8) & 3);
        key.SetBit(20, ColorTestComparesWithZero());
    }
    key.SetBit(21, fog);
    key.SetBit(22, texProj);
    key.SetBit(23, doubleColor);
    if (stencilToAlpha != StencilToAlpha::Off) {
        key.SetBits(24, 2, stencilToAlpha);
        // The source matters only while alpha carries the stencil value, so it is left at 0 in the
        // Off mode.
        key.SetBits(26, 4, StencilReplaceSource());
    }
    // This field ends exactly at bit 31. SetBits writes a single word, so no field may straddle
    // bits 31 and 32.
    key.SetBits(30, 2, LogicOpReplaceMode());
    // Equation and factors are stored only for modes above Standard. A mode word of 0x123 gives
    // equation 1, source factor 3 and destination factor 2.
    if (replaceBlend > BlendReplace::Standard) {
        const uint32_t mode = Reg(0xDF);
        key.SetBits(32, 3, replaceBlend);
        key.SetBits(35, 3, (mode >> 8) & 7);
        key.SetBits(38, 4, mode & 0xF);
        key.SetBits(42, 4, (mode >> 4) & 0xF);
    }
    key.SetBit(46, flat);
    key.SetBit(47, texturing && geDerived.textureKeyFlags[0]);
}

void ComputeVertexShaderKey(VertexShaderKey &key, uint32_t vertexType, bool hardwareTransform) {
    key.word[0] = key.word[1] = 0;
    const bool clear = On(0xD3);
    const bool through = VertexThrough(vertexType);
    const bool lighting = On(0x17);
    const bool texturing = On(0x1E) && !clear;
    const uint32_t uvGen = Reg(0xC0) & 3;
    const uint32_t projSource = (Reg(0xC0) >> 8) & 3;
    const bool envMap = texturing && uvGen == 2;

    // A clear's fragment shader reads no second colour.
    key.SetBit(0, On(0x5E) && lighting && !clear);
    key.SetBit(1, through);
    key.SetBit(2, On(0x1F) && !through && !clear);
    key.SetBit(3, ((vertexType >> 2) & 7) != 0);
    key.SetBit(4, texturing);
    key.SetBit(6, texturing && uvGen == 1);

    // Without hardware transform this whole block stays 0, so light modes, skinning and component
    // formats do not tell keys apart.
    if (hardwareTransform) {
        key.SetBit(8);
        key.SetBit(9, ((vertexType >> 5) & 3) != 0);
        key.SetBit(10, On(0x51));
        key.SetBit(11, (vertexType & 3) != 0);
        key.SetBits(16, 2, uvGen);
        // Bits 18-19 have two meanings: the projection source in mode 1 and the first light in
        // environment-map mode. A reader must look at bits 16-17 first.
        if (uvGen == 1)
            key.SetBits(18, 2, projSource);
        else if (envMap)
            key.SetBits(18, 2, Reg(0xC1) & 3);
        if (envMap)
            key.SetBits(20, 2, (Reg(0xC1) >> 8) & 3);
        if (VertexTypeNeedsShaderSkinning(vertexType)) {
            key.SetBit(30);
            // Storing the count minus one lets 1 to 8 bones fit in 3 bits; DescribeVertexShaderKey
            // adds the one back.
            key.SetBits(22, 3, BoneCountForShader(((vertexType >> 14) & 7) + 1) - 1);
            key.SetBits(57, 2, VertexWeightFormat(vertexType));
        }
        for (int i = 0; i < 4; ++i) {
            const bool lightOn = lighting && On(0x18 + i);
            // An environment map uses its two lights even when they are off, so their modes are
            // stored too. With lighting off and light 2 chosen, bits 40-43 are filled while bit 54
            // stays clear.
            const bool envLight = envMap && (int(Reg(0xC1) & 3) == i || int((Reg(0xC1) >> 8) & 3) == i);
            if (lightOn || envLight) {
                const uint32_t light = Reg(0x5F + i);
                key.SetBits(32 + 4 * i, 2, light & 3);
                key.SetBits(34 + 4 * i, 2, (light >> 8) & 3);
            }
            key.SetBit(52 + i, lightOn);
        }
        if (lighting)
            key.SetBits(48, 3, Reg(0x53) & 7);
        key.SetBit(56, lighting);
        // The format is needed only when the texture coordinates themselves are projected.
        // Elsewhere 3 is stored, for which ComponentScaleSuffix gives no factor, so differing
        // formats share a shader.
        key.SetBits(60, 2, (uvGen == 1 && projSource == 1) ? (vertexType & 3) : 3);
    }
    // Placed outside the hardware block because the shading mode counts with either kind of
    // transform.
    key.SetBit(62, !On(0x50) && !clear);
}

std::string DescribeFragmentShaderKey(const FragmentShaderKey &key) {
    std::string text = KeyWords(key);
    // Names come out in table order, not bit order.
    const struct {
        int bit;
        const char *name;
    } flags[] = {{0, "Clear "}, {1, "Tex "},  {22, "TexProj "}, {5, "TexAlpha "}, {10, "TexOffs "},
                 {11, "LM "},   {21, "Fog "}, {23, "2x "},      {46, "Flat "},    {47, "BGRA "}};
    for (const auto &flag : flags)
        if (key.Bit(flag.bit))
            text += flag.name;
    if (key.Bit(7)) {
        text += "TClamp";
        if (key.Bit(8))
            text += "S";
        if (key.Bit(9))
            text += "T";
        text += " ";
    }
    if (key.Bits(32, 3) != 0) {
        text += "ReplaceBlend_" + std::to_string(key.Bits(32, 3)) + "A:" + std::to_string(key.Bits(38, 4)) +
                "_B:" + std::to_string(key.Bits(42, 4)) + "_Eq:" + std::to_string(key.Bits(35, 3)) + " ";
    }
    const uint32_t stencilToAlpha = key.Bits(24, 2);
    if (stencilToAlpha == 1)
        text += "StenToAlpha ";
    else if (stencilToAlpha == 2)
        text += "StenToAlphaDual ";
    if (stencilToAlpha != 0) {
        static const char *const kSources[] = {"StenUniform ", "Sten0 ",     "Sten1 ",
                                               "StenKeep ",    "StenInv ",   "StenIncr4 ",
                                               "StenIncr8 ",   "StenDecr4 ", "StenDecr4 "};
        // The 4-bit field can hold up to 15 but there are nine names, so the range check keeps the
        // lookup inside the array; the texture function below is guarded likewise.
        const uint32_t source = key.Bits(26, 4);
        text += source <= 8 ? kSources[source] : "StenUnknown";
    }
    if (key.Bit(1)) {
        static const char *const kFuncs[] = {"TFuncMod ", "TFuncDecal ", "TFuncBlend ", "TFuncRepl ",
                                             "TFuncAdd "};
        const uint32_t func = key.Bits(2, 3);
        text += func <= 4 ? kFuncs[func] : "TFuncUnk ";
    }
    // Bit 16 picks the label and bits 13-15 the operator: function 6 compared with zero prints
    // "AlphaTest0 > ".
    if (key.Bit(16) || key.Bit(12)) {
        text += key.Bit(16) ? "AlphaTest0 " : "AlphaTest ";
        text += kTestFuncNames[key.Bits(13, 3)];
        text += " ";
    }
    if (key.Bit(20) || key.Bit(17)) {
        text += key.Bit(20) ? "ColorTest0 " : "ColorTest ";
        text += kTestFuncNames[key.Bits(18, 2)];
        text += " ";
    }
    return text;
}

std::string DescribeVertexShaderKey(const VertexShaderKey &key) {
    std::string text = KeyWords(key);
    const struct {
        int bit;
        const char *name;
    } flags[] = {{1, "THR "}, {8, "HWX "}, {3, "C "},     {11, "T "},  {9, "N "},
                 {0, "LM "},  {2, "Fog "}, {10, "RevN "}, {4, "Tex "}, {6, "TexProj "}};
    for (const auto &flag : flags)
        if (key.Bit(flag.bit))
            text += flag.name;
    const uint32_t uvGen = key.Bits(16, 2);
    // A 2-bit mode cannot exceed these four entries, so the lookup needs no range check.
    static const char *const kUvGen[] = {"", "UVMtx ", "UVEnv ", "UVUnk "};
    text += kUvGen[uvGen];
    if (key.Bit(30))
        text += "Bones:" + std::to_string(key.Bits(22, 3) + 1) + " ";
    if (key.Bit(56)) {
        text += "Light: ";
        for (int i = 0; i < 4; ++i) {
            // Follows the condition under which the key stores a light's modes, so a light that is
            // off but feeds the environment map is listed as well.
            const bool envLight =
                uvGen == 2 && (key.Bits(18, 2) == uint32_t(i) || key.Bits(20, 2) == uint32_t(i));
            if (key.Bit(52 + i) || envLight) {
                text += std::to_string(i) + ": c:" + std::to_string(key.Bits(32 + 4 * i, 2)) +
                        " t:" + std::to_string(key.Bits(34 + 4 * i, 2)) + " ";
            }
        }
    }
    if (key.Bits(48, 3) != 0)
        text += "MatUp:" + std::to_string(key.Bits(48, 3)) + " ";
    if (key.Bits(57, 2) != 0)
        text += "WScale " + std::to_string(key.Bits(57, 2)) + " ";
    // A printed 3 marks coordinates that need no format factor.
    if (key.Bits(60, 2) != 0)
        text += "TCScale " + std::to_string(key.Bits(60, 2)) + " ";
    if (key.Bit(62))
        text += "Flat ";
    return text;
}
