/*
 * Turns a shader key into HLSL text in a single pass, appending each piece in the order the
 * compiler needs it: constants, helper functions, the input struct, then main. The key is unpacked
 * into locals first, and the same locals decide both what is declared and what the body uses, so a
 * condition changed in one place must be changed in the other. Inside main the variable v carries
 * the colour from step to step. The tests see it after texturing but before doubling, fog and
 * blending, and the stencil and logic steps come last.
 */
#include "GPU/Directx9/PixelShaderGeneratorDX9.h"

#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"

namespace {

// Texture functions by function, without and with texture alpha.
const char *const kTexFunction[5][2] = {
    {"  float4 v = float4(t.rgb * p.rgb, p.a)%s;\n", "  float4 v = p * t%s;\n"},
    {"  float4 v = float4(t.rgb, p.a)%s;\n", "  float4 v = float4(lerp(p.rgb, t.rgb, t.a), p.a)%s;\n"},
    {"  float4 v = float4(lerp(p.rgb, u_texenv.rgb, t.rgb), p.a)%s;\n",
     "  float4 v = float4(lerp(p.rgb, u_texenv.rgb, t.rgb), p.a * t.a)%s;\n"},
    {"  float4 v = float4(t.rgb, p.a)%s;\n", "  float4 v = t%s;\n"},
    {"  float4 v = float4(p.rgb + t.rgb, p.a)%s;\n", "  float4 v = float4(p.rgb + t.rgb, p.a * t.a)%s;\n"},
};

// The blend source factor applied in the shader when the rest of the blend is fixed-function.
const char *ShaderSourceFactor(uint32_t factor) {
    // Null means there is nothing to multiply by, and the caller then leaves the line out. That is
    // the result for 0, 1, 4, 5 and 9. From 10 up the text names a constant, so the caller must
    // have declared it under the same limit.
    switch (factor) {
    case 2: return "float3(v.a, v.a, v.a)";
    case 3: return "float3(1.0 - v.a, 1.0 - v.a, 1.0 - v.a)";
    case 6: return "float3(v.a * 2.0, v.a * 2.0, v.a * 2.0)";
    case 7: return "float3(1.0 - v.a * 2.0, 1.0 - v.a * 2.0, 1.0 - v.a * 2.0)";
    case 8: return "float3(2.0, 2.0, 2.0)";
    default: return factor >= 10 ? "u_blendFixA" : nullptr;
    }
}

}  // namespace

bool PixelShaderWriterHLSL(const FragmentShaderKey &key, char *buffer, size_t capacity) {
    ShaderTextWriter w(buffer, capacity);

    const bool clear = key.Bit(FsKey::Clear);
    const bool lmode = key.Bit(FsKey::SeparateSpecular);
    const bool texturing = key.Bit(FsKey::Texturing);
    const uint32_t texFunc = key.Bits(FsKey::TexFunction, 3);
    const bool texAlpha = key.Bit(FsKey::TexAlpha);
    // The key carries the derived clamp flag, so the declaration and its use cannot disagree.
    const bool texClamp = texturing && key.Bit(FsKey::ShaderTexClamp);
    const bool texOffset = key.Bit(FsKey::TexOffset);
    const bool texProj = key.Bit(FsKey::TexProjection);
    const bool alphaTest = key.Bit(FsKey::AlphaTest);
    const uint32_t alphaFunc = key.Bits(FsKey::AlphaTestFunc, 3);
    const bool alphaZero = key.Bit(FsKey::AlphaTestZero);
    const bool colorTest = key.Bit(FsKey::ColorTest);
    const uint32_t colorFunc = key.Bits(FsKey::ColorTestFunc, 2);
    const bool colorZero = key.Bit(FsKey::ColorTestZero);
    const bool fog = key.Bit(FsKey::Fog);
    const uint32_t stencilToAlpha = key.Bits(FsKey::StencilToAlpha, 2);
    const uint32_t stencilSource = key.Bits(FsKey::StencilSource, 4);
    const uint32_t logicOp = key.Bits(FsKey::LogicOpReplace, 2);
    // A clear takes its colour straight from the vertex, so mode 0 here keeps the blend constants
    // from being declared for it.
    const uint32_t blendMode = clear ? 0 : key.Bits(FsKey::BlendReplace, 3);
    const uint32_t blendSrc = key.Bits(FsKey::BlendSrcFactor, 4);
    const uint32_t blendDst = key.Bits(FsKey::BlendDstFactor, 4);
    const char *swizzle = key.Bit(FsKey::BgraTexture) ? ".bgra" : "";

    // Samplers and constants, each in its fixed register.
    if (texturing)
        w.F("sampler tex : register(s%i);\n", DxReg::TexSampler);
    // The limit of 9 matches ShaderSourceFactor. With mode 2, source factor 10 declares
    // u_blendFixA and later multiplies by it, while factor 8 multiplies by 2.0 and needs no
    // constant.
    if (blendMode > 1) {
        if (blendSrc > 9)
            w.F("float3 u_blendFixA : register(c%i);\n", DxReg::BlendFixA);
        if (blendDst > 9)
            w.F("float3 u_blendFixB : register(c%i);\n", DxReg::BlendFixB);
    }
    if (texClamp) {
        w.F("float4 u_texclamp : register(c%i);\n", DxReg::TexClamp);
        if (texOffset)
            w.F("float2 u_texclampoff : register(c%i);\n", DxReg::TexClampOff);
    }
    if (alphaTest || colorTest) {
        w.F("float4 u_alphacolorref : register(c%i);\n", DxReg::AlphaColorRef);
        w.F("float4 u_alphacolormask : register(c%i);\n", DxReg::AlphaColorMask);
    }
    if (stencilToAlpha != 0 && stencilSource == 0)
        w.F("float u_stencilReplaceValue : register(c%i);\n", DxReg::StencilReplaceValue);
    // Row 2 of kTexFunction is the one row that reads u_texenv, so the declaration depends on the
    // same function number.
    if (texturing && texFunc == 2)
        w.F("float3 u_texenv : register(c%i);\n", DxReg::TexEnv);
    if (fog)
        w.F("float3 u_fogcolor : register(c%i);\n", DxReg::FogColor);

    // Adding 0.5 before floor rounds to the nearest whole byte: 0.5 becomes floor(128.0) = 128.
    // The reference register holds unscaled bytes, so both sides of the comparison are whole
    // numbers.
    if (alphaTest)
        w.F("float roundAndScaleTo255f(float x) { return floor(x * 255.0f + 0.5f); }\n");
    if (colorTest)
        w.F("float3 roundAndScaleTo255v(float3 x) { return floor(x * 255.0f + 0.5f); }\n");

    w.F("struct PS_IN {\n");
    // Projection needs a third coordinate, which is passed to tex2Dproj as the divisor. The width
    // chosen here has to agree with what the vertex shader outputs.
    if (texturing)
        w.F("%s", texProj ? "  float3 v_texcoord: TEXCOORD0;\n" : "  float2 v_texcoord: TEXCOORD0;\n");
    w.F("  float4 v_color0: COLOR0;\n");
    if (lmode)
        w.F("  float3 v_color1: COLOR1;\n");
    if (fog)
        w.F("  float2 v_fogdepth: TEXCOORD1;\n");
    w.F("};\n");
    w.F("float4 main( PS_IN In ) : COLOR\n");
    w.F("{\n");

    // The clear path skips texturing, tests, fog and blend work, but the stencil and logic steps
    // below still apply to it.
    if (clear) {
        w.F("  float4 v = In.v_color0;\n");
    } else {
        const char *secondary = "";
        // The text is pasted into the line that defines v. Because s has alpha 0, adding the
        // secondary colour changes rgb and leaves alpha as it was.
        if (lmode) {
            w.F("  float4 s = float4(In.v_color1, 0);\n");
            secondary = " + s";
        }

        if (!texturing) {
            w.F("  float4 v = In.v_color0 %s;\n", secondary);
        } else {
            // Clamping is tested before projection, so a key with both takes its coordinates from
            // ShaderClampedCoords and does not reach tex2Dproj.
            if (texClamp) {
                const ClampedCoordText coord = ShaderClampedCoords(key, "In.v_texcoord", "fmod");
                w.F("  float2 fixedcoord = float2(%s, %s);\n", coord.u, coord.v);
                w.F("  float4 t = tex2D(tex, %s.xy)%s;\n", "fixedcoord", swizzle);
            } else if (texProj) {
                w.F("  float4 t = tex2Dproj(tex, float4(In.v_texcoord.x, In.v_texcoord.y, 0, In.v_texcoord.z))%s;\n",
                    swizzle);
            } else {
                w.F("  float4 t = tex2D(tex, %s.xy)%s;\n", "In.v_texcoord", swizzle);
            }
            w.F("  float4 p = In.v_color0;\n");
            // The function field has three bits but the table has five rows, so 4 to 7 share the
            // last one. Function 6 with texture alpha picks row 4, column 1: colours are added and
            // alphas multiplied.
            w.F(kTexFunction[texFunc < 4 ? texFunc : 4][texAlpha ? 1 : 0], secondary);
        }

        if (alphaTest) {
            // clip() discards the pixel when its argument is negative. For functions 3 and 6,
            // alpha 0 gives -0.002 and is dropped, while alpha 1/255, about 0.0039, gives a
            // positive value and stays.
            if (alphaZero) {
                if (alphaFunc == 0 || alphaFunc == 4)  // never, or less than zero
                    w.F("  clip(-1);\n");
                else if (alphaFunc == 3 || alphaFunc == 6)
                    w.F("  clip(v.a - 0.002);\n");
                else
                    w.F("  clip(-v.a + 0.002);\n");  // alpha equal to zero; 0.002 is about half of 1/255
            } else if (!kAlphaTestFail[alphaFunc]) {
                // The table holds the operator that makes the test fail, so the emitted line
                // discards when the comparison is true. A null entry leaves nothing to compare,
                // and the pixel is dropped outright.
                w.F("  clip(-1);\n");
            } else {
                // The mask is loaded but not applied: ps_2_0 has no integer operations.
                w.F("  if (roundAndScaleTo255f(v.a) %s u_alphacolorref.a) clip(-1);\n", kAlphaTestFail[alphaFunc]);
            }
        }

        if (colorTest) {
            // Take the colour (0, 0, 1/255), whose blue is about 0.0039. Function 3 keeps it
            // because blue is not below 0.002; functions 1 and 2 discard it because blue is above
            // 0.002.
            if (colorZero) {
                if (colorFunc == 3)
                    w.F("  if (v.r < 0.002 && v.g < 0.002 && v.b < 0.002) clip(-1);\n");
                else if (colorFunc == 0)
                    w.F("  clip(-1);\n");
                else
                    w.F("  if (v.r > 0.002 || v.g > 0.002 || v.b > 0.002) clip(-1);\n");
            } else if (!kColorTestFail[colorFunc]) {
                w.F("  clip(-1);\n");
            } else {
                // Equal fails when any channel differs, not-equal only when all three match.
                const char *cmp = kColorTestFail[colorFunc];
                const char *join = colorFunc == 2 ? "||" : "&&";
                w.F("  float3 colortest = roundAndScaleTo255v(v.rgb);\n");
                w.F("  if ((colortest.r %s u_alphacolorref.r) %s (colortest.g %s u_alphacolorref.g) %s (colortest.b %s "
                    "u_alphacolorref.b )) clip(-1);\n",
                    cmp, join, cmp, join, cmp);
            }
        }

        // Doubling and blend mode 5 each contribute a factor of 2, hence 4.0 together. This
        // follows the tests, which must compare the undoubled colour.
        if (key.Bit(FsKey::ColorDoubling))
            w.F("%s", blendMode == 5 ? "  v.rgb = v.rgb * 4.0;\n" : "  v.rgb = v.rgb * 2.0;\n");
        else if (blendMode == 5)
            w.F("  v.rgb = v.rgb * 2.0;\n");
        // A coefficient of 1 keeps the colour and 0 gives pure fog; 0.25 gives three quarters fog.
        // Both ends of the lerp carry v.a, so alpha survives.
        if (fog) {
            w.F("  float fogCoef = clamp(In.v_fogdepth.x, 0.0, 1.0);\n");
            w.F("  v = lerp(float4(u_fogcolor, v.a), v, fogCoef);\n");
        }
        // The factor reads v.a, so this must precede the alpha doubling below. In mode 3 with
        // factor 6 and alpha 0.4, rgb is scaled by 0.8 and alpha then becomes 0.8; in the reverse
        // order rgb would be scaled by 1.6.
        if (blendMode == 2 || blendMode == 3) {
            const char *factor = ShaderSourceFactor(blendSrc);
            if (factor)
                w.F("  v.rgb = v.rgb * %s;\n", factor);
        }
        if (blendMode == 3 || blendMode == 4)
            w.F("  v.a = v.a * 2.0;\n");
    }

    // Stencil value through alpha; with no second output, mode 2 writes as mode 1.
    if (stencilToAlpha == 1 || stencilToAlpha == 2)
        w.F("  v.a = %s;\n", StencilReplacedAlpha(stencilSource).text);

    // Logic operations that reduce to a constant colour.
    if (logicOp == 1)
        w.F("  v.rgb = float3(1.0, 1.0, 1.0);\n");
    else if (logicOp == 2)
        w.F("  v.rgb = float3(1.0, 1.0, 1.0) - v.rgb;\n");

    w.F("  return v;\n");
    w.F("}\n");
    // Overflow is checked once here rather than after each write, so the text in the buffer is
    // usable only when this is true.
    return w.Ok();
}
