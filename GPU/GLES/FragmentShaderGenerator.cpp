/*
 * Writes the shader text front to back: version and extension lines, uniforms and varyings, helper
 * functions, then main. Inside main the local v carries the fragment colour, and the stages
 * rewrite it in turn from texturing through tests, doubling, fog and blending to the output.
 * Driver abilities and key bits are first turned into local flags. Declarations and body test the
 * same flags, so a condition changed in one place has to change in the other, or the shader names
 * something it never declared.
 */
#include "GPU/GLES/FragmentShaderGenerator.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

namespace {

// Texture functions by function, without and with texture alpha.
const char *const kTexFunction[5][2] = {
    {"  vec4 v = vec4(t.rgb * p.rgb, p.a)%s;\n", "  vec4 v = p * t%s;\n"},
    {"  vec4 v = vec4(t.rgb, p.a)%s;\n", "  vec4 v = vec4(mix(p.rgb, t.rgb, t.a), p.a)%s;\n"},
    {"  vec4 v = vec4(mix(p.rgb, u_texenv.rgb, t.rgb), p.a)%s;\n",
     "  vec4 v = vec4(mix(p.rgb, u_texenv.rgb, t.rgb), p.a * t.a)%s;\n"},
    {"  vec4 v = vec4(t.rgb, p.a)%s;\n", "  vec4 v = t%s;\n"},
    {"  vec4 v = vec4(p.rgb + t.rgb, p.a)%s;\n", "  vec4 v = vec4(p.rgb + t.rgb, p.a * t.a)%s;\n"},
};

// Blend factors applied in the shader to the source colour when the rest of the blend is
// fixed-function, and the two sides of a whole blend done in the shader.
const char *ShaderSourceFactor(uint32_t factor) {
    // Factors 0, 1, 4, 5 and 9 give null and the caller then writes no multiplication. Factor 8
    // supplies just the doubling; compare kWholeBlendFactor, where entry 8 also contains the
    // destination alpha. With alpha 0.25, factor 6 scales the colour by 0.5 and factor 7 by 0.5 as
    // well.
    switch (factor) {
    case 2: return "vec3(v.a)";
    case 3: return "vec3(1.0 - v.a)";
    case 6: return "vec3(v.a * 2.0)";
    case 7: return "vec3(1.0 - v.a * 2.0)";
    case 8: return "vec3(2.0)";
    default: return factor >= 10 ? "u_blendFixA" : nullptr;
    }
}

// Indexed by factor and written for the source side: entries 0 and 1 mean the colour of the other
// operand. The destination side replaces those two and shares entries 2 to 9. Factors from 10 up
// must not index this table.
const char *const kWholeBlendFactor[10] = {
    "destColor.rgb",          "(vec3(1.0) - destColor.rgb)", "vec3(v.a)",
    "vec3(1.0 - v.a)",        "vec3(destColor.a)",           "vec3(1.0 - destColor.a)",
    "vec3(v.a * 2.0)",        "vec3(1.0 - v.a * 2.0)",       "vec3(destColor.a * 2.0)",
    "vec3(1.0 - destColor.a * 2.0)",
};

}  // namespace

bool FragmentShaderWriterGLES(const FragmentShaderKey &key, char *buffer, size_t capacity) {
    ShaderTextWriter w(buffer, capacity);

    const uint32_t features = geDerived.featureFlags;
    const bool gles = gpuFeatures.isGLES;
    const bool es3 = gles && (features & GpuFeature::GlslEs300);
    const bool desktop30 = !gles && GpuVersionAtLeast(3, 0, 0);
    // This flag switches to in and out variables, declared outputs and the overloaded texture
    // function. Desktop GL 3.1, for example, has desktop30 set but not glsl3: it gets version 130
    // with varying, texture2D and gl_FragColor, yet may still use texelFetch and integer
    // operations.
    const bool glsl3 = es3 || (!gles && GpuVersionAtLeast(3, 3, 0));
    // GLSL 1.10 and GLSL ES 1.00 have no integer bit operations, so masks can be applied in the
    // shader text only when this is set.
    const bool bitwiseOps = es3 || desktop30 || gpuFeatures.EXT_gpu_shader4;
    const char *textureFn = glsl3 ? "texture" : "texture2D";
    const char *texelFetchFn = es3 || desktop30 ? "texelFetch"
                               : gpuFeatures.EXT_gpu_shader4 ? "texelFetch2D"
                                                             : nullptr;
    const char *fragColor0 = glsl3 ? "fragColor0" : "gl_FragColor";
    // GLSL ES 1.00 cannot declare outputs, so the second colour there goes to the extension's
    // built-in variable.
    const char *fragColor1 =
        gles && !es3 && gpuFeatures.EXT_blend_func_extended ? "gl_SecondaryFragColorEXT" : "fragColor1";
    // Null means the frame buffer cannot be read directly; a whole blend then samples fbotex. When
    // a driver offers several fetch extensions the first match below wins.
    const char *lastFragData = nullptr;
    const char *fetchExtension = nullptr;
    bool fetchFromOutput = false;
    if (features & GpuFeature::FramebufferFetch) {
        if (gpuFeatures.EXT_shader_framebuffer_fetch) {
            // Under GLSL ES 3.00 the extension makes the output itself readable.
            fetchFromOutput = es3;
            lastFragData = es3 ? "fragColor0" : "gl_LastFragData[0]";
            fetchExtension = "GL_EXT_shader_framebuffer_fetch";
        } else if (gpuFeatures.NV_shader_framebuffer_fetch) {
            lastFragData = "gl_LastFragData[0]";
            fetchExtension = "GL_NV_shader_framebuffer_fetch";
        } else if (gpuFeatures.ARM_shader_framebuffer_fetch) {
            lastFragData = "gl_LastFragColorARM";
            fetchExtension = "GL_ARM_shader_framebuffer_fetch";
        }
    }
    const bool highpVaryings = gles && (gpuFeatures.quirks & GpuQuirkPvrBadPrecision);
    const bool poorPrecision = (gpuFeatures.quirks & GpuQuirkPvrBadPrecision) != 0;
    const bool terriblePrecision = (gpuFeatures.quirks & GpuQuirkPvrTerriblePrecision) != 0;
    const bool isPowerVR = gpuFeatures.vendor == GpuVendorImagination;
    const bool testCache = g_Config.bFragmentTestCache;

    const bool clear = key.Bit(FsKey::Clear);
    const bool lmode = key.Bit(FsKey::SeparateSpecular);
    const bool texturing = key.Bit(FsKey::Texturing);
    const uint32_t texFunc = key.Bits(FsKey::TexFunction, 3);
    const bool texAlpha = key.Bit(FsKey::TexAlpha);
    const bool texClamp = key.Bit(FsKey::ShaderTexClamp);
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
    // A clear writes no blend code, so the mode is forced to 0 to keep the blend uniforms and
    // fbotex out of the declarations too.
    const uint32_t blendMode = clear ? 0 : key.Bits(FsKey::BlendReplace, 3);
    const uint32_t blendEq = key.Bits(FsKey::BlendEquation, 3);
    const uint32_t blendSrc = key.Bits(FsKey::BlendSrcFactor, 4);
    const uint32_t blendDst = key.Bits(FsKey::BlendDstFactor, 4);
    const bool flat = key.Bit(FsKey::FlatShading);
    // Tests against a real reference need the rounding helpers, the masks or the lookup
    // coordinates. Tests against zero get by with a fixed threshold and skip all of that.
    const bool alphaNonZero = alphaTest && !alphaZero;
    const bool colorNonZero = colorTest && !colorZero;

    // 1. Header.
    if (gles) {
        // The version line has to be the very first one, and extension lines must precede ordinary
        // code, including the precision statement.
        if (es3) {
            w.F("#version 300 es\n");
            if (stencilToAlpha == 2 && gpuFeatures.EXT_blend_func_extended)
                w.F("#extension GL_EXT_blend_func_extended : require\n");
        } else {
            w.F("#version 100\n");
            if (gpuFeatures.EXT_gpu_shader4)
                w.F("#extension GL_EXT_gpu_shader4 : enable\n");
            if (gpuFeatures.EXT_blend_func_extended && stencilToAlpha == 2)
                w.F("#extension GL_EXT_blend_func_extended : require\n");
        }
        if (fetchExtension)
            w.F("#extension %s : require\n", fetchExtension);
        // A lowp float need not hold values outside -2 to 2, so anything larger or finer, such as
        // texture coordinates, fog depth and z, has to carry its own qualifier.
        w.F("precision lowp float;\n");
    } else {
        if (glsl3) {
            w.F("#version 330\n");
        } else {
            w.F("%s", desktop30 ? "#version 130\n" : "#version 110\n");
            if (gpuFeatures.EXT_gpu_shader4)
                w.F("#extension GL_EXT_gpu_shader4 : enable\n");
        }
        // The shared text below uses precision qualifiers freely. GLSL 1.10 does not know them, so
        // on desktop they are defined away.
        w.F("#define lowp\n#define mediump\n#define highp\n");
    }
    const char *varying = glsl3 ? "in" : "varying";

    // 2. Declarations.
    if (texturing)
        w.F("uniform sampler2D tex;\n");
    if (blendMode > 1) {
        // With framebuffer fetch the destination needs no sampler. The size uniform is for drivers
        // without texelFetch, where the pixel position has to be scaled to the 0 to 1 range.
        if (blendMode == 6 && !lastFragData) {
            if (!texelFetchFn)
                w.F("uniform vec2 u_fbotexSize;\n");
            w.F("uniform sampler2D fbotex;\n");
        }
        if (blendSrc > 9)
            w.F("uniform vec3 u_blendFixA;\n");
        if (blendDst > 9)
            w.F("uniform vec3 u_blendFixB;\n");
    }
    if (texClamp && texturing) {
        w.F("uniform vec4 u_texclamp;\n");
        if (key.Bit(FsKey::TexOffset))
            w.F("uniform vec2 u_texclampoff;\n");
    }
    if (alphaTest || colorTest) {
        // The lookup texture already contains function, reference and mask, so the cached form
        // needs none of the uniforms in the other branch.
        if (testCache) {
            w.F("uniform sampler2D testtex;\n");
        } else {
            w.F("uniform vec4 u_alphacolorref;\n");
            if (bitwiseOps && (colorNonZero || alphaNonZero))
                w.F("uniform ivec4 u_alphacolormask;\n");
        }
    }
    // Declared for source 0 alone, so the alpha text for another source must not mention it.
    if (stencilToAlpha != 0 && stencilSource == 0)
        w.F("uniform float u_stencilReplaceValue;\n");
    if (texturing && texFunc == 2)
        w.F("uniform vec3 u_texenv;\n");
    // Without glsl3 the flat qualifier is dropped and the colour is interpolated like any other
    // varying.
    w.F("%s %s vec4 v_color0;\n", glsl3 && flat ? "flat" : "", varying);
    if (lmode)
        w.F("%s %s vec3 v_color1;\n", glsl3 && flat ? "flat" : "", varying);
    if (fog) {
        w.F("uniform vec3 u_fogcolor;\n");
        w.F("%s %s float v_fogdepth;\n", varying, highpVaryings ? "highp" : "mediump");
    }
    if (texturing)
        w.F("%s %s %s v_texcoord;\n", varying, highpVaryings ? "highp" : "mediump", texProj ? "vec3" : "vec2");
    if (!testCache) {
        if (alphaNonZero) {
            // The three helpers round to the nearest of 256 steps; plain truncation would make
            // equality tests fail on values just below a step. For 0.5 the first and last give
            // 128, while the PowerVR form gives 128/255. On PowerVR u_alphacolorref must therefore
            // be in the 0 to 1 range, elsewhere in 0 to 255.
            if (bitwiseOps)
                w.F("int roundAndScaleTo255i(in float x) { return int(floor(x * 255.0 + 0.5)); }\n");
            else if (isPowerVR)
                w.F("float roundTo255thf(in mediump float x) { mediump float y = x + (0.5/255.0); return y - "
                    "fract(y * 255.0) * (1.0 / 255.0); }\n");
            else
                w.F("float roundAndScaleTo255f(in float x) { return floor(x * 255.0 + 0.5); }\n");
        }
        if (colorNonZero) {
            if (bitwiseOps)
                w.F("ivec3 roundAndScaleTo255iv(in vec3 x) { return ivec3(floor(x * 255.0 + 0.5)); }\n");
            else if (isPowerVR)
                w.F("vec3 roundTo255thv(in vec3 x) { vec3 y = x + (0.5/255.0); return y - fract(y * 255.0) * (1.0 "
                    "/ 255.0); }\n");
            else
                w.F("vec3 roundAndScaleTo255v(in vec3 x) { return floor(x * 255.0 + 0.5); }\n");
        }
    }
    if (glsl3) {
        // As inout, the output starts with the colour already in the frame buffer, which is where
        // destColor reads it. It must not be written before that read.
        w.F("%s vec4 fragColor0;\n", fetchFromOutput ? "inout" : "out");
        if (stencilToAlpha == 2)
            w.F("out vec4 fragColor1;\n");
    }
    // Same result as the built-in mod, spelled out for GPUs with the precision quirk. For a =
    // -0.25 and b = 1.0 the floor is -1, giving 0.75, so negative coordinates wrap upwards.
    if (poorPrecision && texClamp)
        w.F("float mymod(float a, float b) { return a - b * floor(a / b); }\n");

    w.F("void main() {\n");

    // A clear takes the vertex colour as it is, with no texture, test, fog or blend. The output,
    // logic operation and depth steps after this block still apply to it.
    if (clear) {
        w.F("  vec4 v = v_color0;\n");
    } else {
        // 4. Secondary colour.
        const char *secondary = "";
        if (lmode) {
            // The fourth component is 0 so that adding s brightens the colour and leaves alpha
            // alone. The addition is pasted into the texture function itself, so the tests that
            // follow see the sum.
            w.F("  vec4 s = vec4(v_color1, 0.0);\n");
            secondary = " + s";
        }

        // 5. Texture function.
        if (!texturing) {
            w.F("  vec4 v = v_color0 %s;\n", secondary);
        } else {
            // With the terrible-precision quirk the clamp arithmetic is skipped and the
            // interpolated coordinate goes straight to the sampler.
            if (!texClamp || terriblePrecision) {
                w.F(texProj ? "  vec4 t = %sProj(tex, %s);\n" : "  vec4 t = %s(tex, %s);\n", textureFn, "v_texcoord");
            } else {
                // The result is used as a plain vec2 without the Proj function, so a projection
                // divide has to be part of the coordinate text already.
                const ClampedCoordText coord =
                    ShaderClampedCoords(key, "v_texcoord", poorPrecision ? "mymod" : "mod");
                w.F("  vec2 fixedcoord = vec2(%s, %s);\n", coord.u, coord.v);
                w.F("  vec4 t = %s(tex, %s);\n", textureFn, "fixedcoord");
            }
            w.F("  vec4 p = v_color0;\n");
            // Functions 4 to 7 share the last row. With function 0 and texture alpha, p = 0.8 and
            // t = 0.5 give 0.4, to which the secondary colour is added.
            w.F(kTexFunction[texFunc < 4 ? texFunc : 4][texAlpha ? 1 : 0], secondary);
        }

        // 6. Lookup-texture coordinates.
        const char *alphaCoord = "v.a";
        char alphaCoordText[64];
        // Moves a value to the centre of its texel in a texture 256 wide: 0.0 becomes 0.5/256 and
        // 1.0 becomes 255.5/256. Using v unscaled would put 1.0 on the edge of the texture and
        // other values near texel borders.
        if (testCache) {
            if (colorNonZero) {
                w.F("  vec4 vScale256 = v * %f + %f;\n", 255.0 / 256.0, 0.5 / 256.0);
                alphaCoord = "vScale256.a";
            } else if (alphaNonZero) {
                // The text is built in a local array, since it is pasted into the alpha test later
                // in this function.
                ShaderTextWriter aw(alphaCoordText, sizeof(alphaCoordText));
                aw.F("v.a * %f + %f", 255.0 / 256.0, 0.5 / 256.0);
                alphaCoord = alphaCoordText;
            }
        }

        // 7. Alpha test.
        if (alphaTest) {
            // Alpha is never negative, so not-equal and greater are the same test here, as are
            // equal and less-or-equal. Functions 1 and 7 would pass for all alphas but land in the
            // last branch, so a key must not combine them with this bit.
            if (alphaZero) {
                if (alphaFunc == 0 || alphaFunc == 4)  // never, or less than zero
                    w.F("  discard;\n");
                else if (alphaFunc == 3 || alphaFunc == 6)
                    w.F("  if (v.a < 0.002) discard;\n");
                else
                    w.F("  if (v.a > 0.002) discard;\n");  // alpha equal to zero; 0.002 is about half of 1/255
            } else if (testCache) {
                w.F("  float aResult = %s(testtex, vec2(%s, 0)).a;\n", textureFn, alphaCoord);
                // The texels hold 0 or 255, read as 0.0 or 1.0, so 0.5 separates fail from pass.
                w.F("  if (aResult < 0.5) discard;\n");
            } else if (!kAlphaTestFail[alphaFunc]) {
                // The table holds the operator that makes a fragment fail. Without one there is
                // nothing to compare and the fragment goes unconditionally.
                w.F("  discard;\n");
            } else if (bitwiseOps) {
                // The mask is applied to the fragment's side alone, so the reference has to arrive
                // masked: with mask 0xF0 an equality test can match 0x80 but never 0x85.
                w.F("  if ((roundAndScaleTo255i(v.a) & u_alphacolormask.a) %s int(u_alphacolorref.a)) discard;\n",
                    kAlphaTestFail[alphaFunc]);
            } else if (isPowerVR) {
                if (alphaFunc != 3)
                    w.F("  if (roundTo255thf(v.a) %s u_alphacolorref.a) discard;\n", kAlphaTestFail[alphaFunc]);
            } else {
                w.F("  if (roundAndScaleTo255f(v.a) %s u_alphacolorref.a) discard;\n", kAlphaTestFail[alphaFunc]);
            }
        }

        // 8. Colour test.
        if (colorTest) {
            // Colour function 2 means equal and 3 not equal. Against zero, equal drops anything
            // that is not black and not-equal drops black.
            if (colorZero) {
                if (colorFunc == 3)
                    w.F("  if (v.r < 0.002 && v.g < 0.002 && v.b < 0.002) discard;\n");
                else if (colorFunc == 0)
                    w.F("  discard;\n");
                else
                    w.F("  if (v.r > 0.002 || v.g > 0.002 || v.b > 0.002) discard;\n");
            } else if (testCache) {
                w.F("  float rResult = %s(testtex, vec2(vScale256.r, 0)).r;\n", textureFn);
                w.F("  float gResult = %s(testtex, vec2(vScale256.g, 0)).g;\n", textureFn);
                w.F("  float bResult = %s(testtex, vec2(vScale256.b, 0)).b;\n", textureFn);
                // Equality needs all three channels to match, so one failure discards. Inequality
                // holds as soon as one channel differs, so all three must fail: reference (10, 20,
                // 30) and colour (10, 20, 31) fail in red and green but pass in blue, and the
                // fragment stays.
                if (colorFunc == 2)
                    w.F("  if (rResult < 0.5 || gResult < 0.5 || bResult < 0.5) discard;\n");
                else
                    w.F("  if (rResult < 0.5 && gResult < 0.5 && bResult < 0.5) discard;\n");
            } else if (!kColorTestFail[colorFunc]) {
                w.F("  discard;\n");
            } else if (bitwiseOps) {
                w.F("  ivec3 v_scaled = roundAndScaleTo255iv(v.rgb);\n");
                // GLSL compares whole vectors to a single bool: != is true if one component
                // differs, == if all agree. That fits the failing side of both colour functions
                // without a test per channel.
                w.F("  if (%s %s %s) discard;\n",
                    "ivec3(v_scaled.r & u_alphacolormask.r, v_scaled.g & u_alphacolormask.g, v_scaled.b & "
                    "u_alphacolormask.b)",
                    kColorTestFail[colorFunc],
                    "ivec3(int(u_alphacolorref.r) & u_alphacolormask.r, int(u_alphacolorref.g) & "
                    "u_alphacolormask.g, int(u_alphacolorref.b) & u_alphacolormask.b)");
            } else if (isPowerVR) {
                w.F("  if (roundTo255thv(v.rgb) %s u_alphacolorref.rgb) discard;\n", kColorTestFail[colorFunc]);
            } else {
                w.F("  if (roundAndScaleTo255v(v.rgb) %s u_alphacolorref.rgb) discard;\n", kColorTestFail[colorFunc]);
            }
        }

        // 9. Colour doubling and fog.
        if (key.Bit(FsKey::ColorDoubling))
            w.F("%s", blendMode == 5 ? "  v.rgb = v.rgb * 4.0;\n" : "  v.rgb = v.rgb * 2.0;\n");
        else if (blendMode == 5)
            w.F("  v.rgb = v.rgb * 2.0;\n");
        // A coefficient of 1 keeps the colour and 0 gives pure fog; the fog vector repeats v.a so
        // that alpha is unchanged. Doubling comes first: 0.4 becomes 0.8, and half fog of 0.2
        // gives 0.5, where the reverse order would give 0.6.
        if (fog) {
            w.F("  float fogCoef = clamp(v_fogdepth, 0.0, 1.0);\n");
            w.F("  v = mix(vec4(u_fogcolor, v.a), v, fogCoef);\n");
        }

        // 10. Shader blending.
        if (blendMode == 2 || blendMode == 3) {
            // Modes 2 and 3 apply just the source factor and leave the sum with the destination to
            // fixed-function blending.
            const char *factor = ShaderSourceFactor(blendSrc);
            if (factor)
                w.F("  v.rgb = v.rgb * %s;\n", factor);
        }
        if (blendMode == 6) {
            // The fetch takes whole pixel indices: a fragment centre at 10.5 truncates to texel
            // 10. The last form needs normalised coordinates, so u_fbotexSize has to hold the
            // reciprocals of the width and height.
            if (lastFragData)
                w.F("  lowp vec4 destColor = %s;\n", lastFragData);
            else if (texelFetchFn)
                w.F("  lowp vec4 destColor = %s(fbotex, ivec2(gl_FragCoord.x, gl_FragCoord.y), 0);\n", texelFetchFn);
            else
                w.F("  lowp vec4 destColor = %s(fbotex, gl_FragCoord.xy * u_fbotexSize.xy);\n", textureFn);
            const char *src = blendSrc < 10 ? kWholeBlendFactor[blendSrc] : "u_blendFixA";
            // For the destination side factors 0 and 1 refer to the source colour, so they cannot
            // come from the table.
            const char *dst = blendDst == 0   ? "v.rgb"
                              : blendDst == 1 ? "(vec3(1.0) - v.rgb)"
                              : blendDst < 10 ? kWholeBlendFactor[blendDst]
                              : blendDst == 10 ? "u_blendFixB"
                                               : "vec3(0.0)";
            // Equations 3 to 5 ignore both factors. For equation 0 with source factor 2 and
            // destination factor 3, a colour of 0.8 with alpha 0.25 over 0.4 gives 0.8 * 0.25 +
            // 0.4 * 0.75 = 0.5.
            switch (blendEq) {
            case 0: w.F("  v.rgb = v.rgb * %s + destColor.rgb * %s;\n", src, dst); break;
            case 1: w.F("  v.rgb = v.rgb * %s - destColor.rgb * %s;\n", src, dst); break;
            case 2: w.F("  v.rgb = destColor.rgb * %s - v.rgb * %s;\n", dst, src); break;
            case 3: w.F("  v.rgb = min(v.rgb, destColor.rgb);\n"); break;
            case 4: w.F("  v.rgb = max(v.rgb, destColor.rgb);\n"); break;
            case 5: w.F("  v.rgb = abs(v.rgb - destColor.rgb);\n"); break;
            default: break;
            }
        }
        // Has to follow the factors above, which read the undoubled alpha: at 0.25, factor 6 means
        // 0.5, but after an earlier doubling it would become 1.0.
        if (blendMode == 3 || blendMode == 4)
            w.F("  v.a = v.a * 2.0;\n");
    }

    // 11. Output, with the stencil value through alpha.
    const StencilAlphaText replaced = StencilReplacedAlpha(stencilSource);
    const char *replacedAlpha = replaced.text;
    // Mode 1 gives up the fragment's own alpha in favour of the stencil value. Mode 2 keeps it in
    // the second output, so that dual-source blending can use it while the stencil value is
    // written to the target.
    switch (stencilToAlpha) {
    case 0: w.F("  %s = v;\n", fragColor0); break;
    case 1: w.F("  %s = vec4(v.rgb, %s);\n", fragColor0, replacedAlpha); break;
    case 2:
        w.F("  %s = vec4(v.rgb, %s);\n", fragColor0, replacedAlpha);
        w.F("  %s = vec4(0.0, 0.0, 0.0, v.a);\n", fragColor1);
        break;
    default:
        ERROR_LOG(G3D, "Bad stencil-to-alpha type, corrupt ID?");
        return false;
    }

    // 12. Logic operations that reduce to a constant colour.
    switch (logicOp) {
    // These rewrite rgb alone, because alpha may now carry the stencil value. Operation 2 inverts
    // what was just output, turning 0.2 into 0.8.
    case 0: break;
    case 1: w.F("  %s.rgb = vec3(1.0, 1.0, 1.0);\n", fragColor0); break;
    case 2: w.F("  %s.rgb = vec3(1.0, 1.0, 1.0) - %s.rgb;\n", fragColor0, fragColor0); break;
    default:
        ERROR_LOG(G3D, "Bad logic op type, corrupt ID?");
        return false;
    }

    // 13. Depth rounded to the GE's 16 bits.
    if (features & GpuFeature::FragmentDepthRound) {
        // Needs highp, as lowp cannot tell 65536 depth steps apart. The assignment to gl_FragDepth
        // below is unconditional, since a shader that writes depth on some paths leaves it
        // undefined on the others.
        w.F("  highp float z = gl_FragCoord.z;\n");
        if (!(features & GpuFeature::AccurateDepth)) {
            // Rounds down to a 16-bit step: 0.50001 * 65535 is about 32768.16, so the depth
            // becomes 32768/65535.
            w.F("  z = (1.0/65535.0) * floor(z * 65535.0);\n");
        } else {
            // Here the results lie halfway between the steps of the finer scale: a scaled depth of
            // 10.7 becomes 10.5, and 10.2 becomes 9.5.
            const double scale = double(DepthRoundingFactor()) * 65535.0;
            w.F("  z = (floor((z * %f) - (1.0 / 2.0)) + (1.0 / 2.0)) * (1.0 / %f);\n", scale, scale);
        }
        w.F("  gl_FragDepth = z;\n");
    }

    w.F("}\n");
    // Running out of space does not stop the writing above, so this one check at the end covers
    // all the pieces.
    return w.Ok();
}
