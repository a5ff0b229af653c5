#include "GPU/Vulkan/FragmentShaderGeneratorVulkan.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Log.h"
#include "framework/gfx_es2/gpu_features.h"

namespace {

// Texture functions by function, without and with texture alpha.
const char *const kTexFunction[5][2] = {
    {"  vec4 v = vec4(t.rgb * p.rgb, p.a)%s;\n", "  vec4 v = p * t%s;\n"},
    {"  vec4 v = vec4(t.rgb, p.a)%s;\n", "  vec4 v = vec4(mix(p.rgb, t.rgb, t.a), p.a)%s;\n"},
    {"  vec4 v = vec4(mix(p.rgb, base.texenv.rgb, t.rgb), p.a)%s;\n",
     "  vec4 v = vec4(mix(p.rgb, base.texenv.rgb, t.rgb), p.a * t.a)%s;\n"},
    {"  vec4 v = vec4(t.rgb, p.a)%s;\n", "  vec4 v = t%s;\n"},
    {"  vec4 v = vec4(p.rgb + t.rgb, p.a)%s;\n", "  vec4 v = vec4(p.rgb + t.rgb, p.a * t.a)%s;\n"},
};

// The source factor applied in the shader when the rest of the blend is fixed-function; every
// fixed-colour code uses colour A.
const char *ShaderSourceFactor(uint32_t factor) {
    switch (factor) {
    case 2: return "vec3(v.a)";
    case 3: return "vec3(1.0 - v.a)";
    case 6: return "vec3(v.a * 2.0)";
    case 7: return "vec3(1.0 - v.a * 2.0)";
    case 8: return "vec3(2.0)";
    default: return factor >= 10 ? "base.blendFixA" : nullptr;
    }
}

// Both sides of a blend done whole in the shader against the render target's copy. Codes above
// 10 are not fixed colours here: they give one for the source and zero for the destination.
const char *const kWholeBlendFactor[10] = {
    "destColor.rgb",          "(vec3(1.0) - destColor.rgb)", "vec3(v.a)",
    "vec3(1.0 - v.a)",        "vec3(destColor.a)",           "vec3(1.0 - destColor.a)",
    "vec3(v.a * 2.0)",        "vec3(1.0 - v.a * 2.0)",       "vec3(destColor.a * 2.0)",
    "vec3(1.0 - destColor.a * 2.0)",
};

const char *WholeBlendSource(uint32_t factor) {
    return factor < 10 ? kWholeBlendFactor[factor] : factor == 10 ? "base.blendFixA" : "vec3(1.0)";
}

const char *WholeBlendDest(uint32_t factor) {
    switch (factor) {
    case 0: return "v.rgb";
    case 1: return "(vec3(1.0) - v.rgb)";
    case 10: return "base.blendFixB";
    default: return factor < 10 ? kWholeBlendFactor[factor] : "vec3(0.0)";
    }
}

}  // namespace

bool FragmentShaderWriterVulkan(const FragmentShaderKey &key, char *buffer, size_t capacity) {
    ShaderTextWriter w(buffer, capacity);

    const uint32_t features = geDerived.featureFlags;
    const bool poorPrecision = (gpuFeatures.quirks & GpuQuirkPvrBadPrecision) != 0;
    const bool terriblePrecision = (gpuFeatures.quirks & GpuQuirkPvrTerriblePrecision) != 0;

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
    const uint32_t blendMode = clear ? 0 : key.Bits(FsKey::BlendReplace, 3);
    const uint32_t blendEq = key.Bits(FsKey::BlendEquation, 3);
    const uint32_t blendSrc = key.Bits(FsKey::BlendSrcFactor, 4);
    const uint32_t blendDst = key.Bits(FsKey::BlendDstFactor, 4);
    const bool flat = key.Bit(FsKey::FlatShading);

    // 1. Header and the base block.
    w.F("#version 400\n#extension GL_ARB_separate_shader_objects : enable\n"
        "#extension GL_ARB_shading_language_420pack : enable\n\n");
    w.F("layout (std140, set = 0, binding = 2) uniform baseUBO {\n%s} base;\n", kBaseUniformBlockMembers);

    // 2. Samplers.
    if (texturing)
        w.F("layout (binding = 0) uniform sampler2D tex;\n");
    if (blendMode == 6)
        w.F("layout (binding = 1) uniform sampler2D fbotex;\n");

    // 3. Inputs.
    w.F("layout (location = 1) %s in vec4 v_color0;\n", flat ? "flat" : "");
    if (lmode)
        w.F("layout (location = 2) %s in vec3 v_color1;\n", flat ? "flat" : "");
    if (fog)
        w.F("layout (location = 3) in float v_fogdepth;\n");
    if (texturing)
        w.F("%s", texProj ? "layout (location = 0) in vec3 v_texcoord;\n" : "layout (location = 0) in vec2 v_texcoord;\n");

    // 4. Rounding to the GE's 8-bit steps for the tests.
    if (alphaTest && !alphaZero)
        w.F("int roundAndScaleTo255i(in float x) { return int(floor(x * 255.0 + 0.5)); }\n");
    if (colorTest && !colorZero)
        w.F("ivec3 roundAndScaleTo255iv(in vec3 x) { return ivec3(floor(x * 255.0 + 0.5)); }\n");

    // 5. Outputs; the second one is the dual-source blend factor.
    w.F("layout (location = 0, index = 0) out vec4 fragColor0;\n");
    if (stencilToAlpha == 2)
        w.F("layout (location = 0, index = 1) out vec4 fragColor1;\n");

    // 6.
    if (poorPrecision && texClamp)
        w.F("float mymod(float a, float b) { return a - b * floor(a / b); }\n");

    w.F("void main() {\n");

    if (clear) {
        w.F("  vec4 v = v_color0;\n");
    } else {
        // 8. Secondary colour and texture function.
        const char *secondary = "";
        if (lmode) {
            w.F("  vec4 s = vec4(v_color1, 0.0);\n");
            secondary = " + s";
        }
        if (!texturing) {
            w.F("  vec4 v = v_color0 %s;\n", secondary);
        } else {
            if (!texClamp || terriblePrecision) {
                w.F(texProj ? "  vec4 t = textureProj(tex, %s);\n" : "  vec4 t = texture(tex, %s);\n", "v_texcoord");
            } else {
                const ClampedCoordText coord =
                    ShaderClampedCoords(key, "v_texcoord", poorPrecision ? "mymod" : "mod", "base.");
                w.F("  vec2 fixedcoord = vec2(%s, %s);\n", coord.u, coord.v);
                w.F("  vec4 t = texture(tex, %s);\n", "fixedcoord");
            }
            w.F("  vec4 p = v_color0;\n");
            w.F(kTexFunction[texFunc < 4 ? texFunc : 4][texAlpha ? 1 : 0], secondary);
        }

        // 9. Alpha and colour tests.
        if (alphaTest) {
            if (alphaZero) {
                if (alphaFunc == 0 || alphaFunc == 4)  // never, or less than zero
                    w.F("  discard;\n");
                else if (alphaFunc == 3 || alphaFunc == 6)
                    w.F("  if (v.a < 0.002) discard;\n");
                else
                    w.F("  if (v.a > 0.002) discard;\n");  // alpha equal to zero; 0.002 is about half of 1/255
            } else if (!kAlphaTestFail[alphaFunc]) {
                w.F("  discard;\n");
            } else {
                w.F("  if ((roundAndScaleTo255i(v.a) & base.alphacolormask.a) %s base.alphacolorref.a) discard;\n",
                    kAlphaTestFail[alphaFunc]);
            }
        }
        if (colorTest) {
            if (colorZero) {
                if (colorFunc == 3)
                    w.F("  if (v.r < 0.002 && v.g < 0.002 && v.b < 0.002) discard;\n");
                else if (colorFunc == 0)
                    w.F("  discard;\n");
                else
                    w.F("  if (v.r > 0.002 || v.g > 0.002 || v.b > 0.002) discard;\n");
            } else if (!kColorTestFail[colorFunc]) {
                w.F("  discard;\n");
            } else {
                w.F("  ivec3 v_scaled = roundAndScaleTo255iv(v.rgb);\n");
                w.F("  if ((v_scaled & base.alphacolormask.rgb) %s (base.alphacolorref.rgb & base.alphacolormask.rgb)) "
                    "discard;\n",
                    kColorTestFail[colorFunc]);
            }
        }

        // 10. Colour doubling and fog.
        if (key.Bit(FsKey::ColorDoubling))
            w.F("%s", blendMode == 5 ? "  v.rgb = v.rgb * 4.0;\n" : "  v.rgb = v.rgb * 2.0;\n");
        else if (blendMode == 5)
            w.F("  v.rgb = v.rgb * 2.0;\n");
        if (fog) {
            w.F("  float fogCoef = clamp(v_fogdepth, 0.0, 1.0);\n");
            w.F("  v = mix(vec4(base.fogcolor, v.a), v, fogCoef);\n");
        }

        // 11. Shader blending.
        if (blendMode == 2 || blendMode == 3) {
            const char *factor = ShaderSourceFactor(blendSrc);
            if (factor)
                w.F("  v.rgb = v.rgb * %s;\n", factor);
        }
        if (blendMode == 6) {
            w.F("  vec4 destColor = texelFetch(fbotex, ivec2(gl_FragCoord.x, gl_FragCoord.y), 0);\n");
            const char *src = WholeBlendSource(blendSrc), *dst = WholeBlendDest(blendDst);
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
        if (blendMode == 3 || blendMode == 4)
            w.F("  v.a = v.a * 2.0;\n");
    }

    // 12. Output, with the stencil value through alpha; the reference value sits in the base
    // block already scaled to 0..1.
    const StencilAlphaText replaced = StencilReplacedAlpha(stencilSource);
    const char *replacedAlpha = stencilSource == 0 ? "base.fogcoef_stencilreplace.z" : replaced.text;
    switch (stencilToAlpha) {
    case 0: w.F("  fragColor0 = v;\n"); break;
    case 1: w.F("  fragColor0 = vec4(v.rgb, %s);\n", replacedAlpha); break;
    case 2:
        w.F("  fragColor0 = vec4(v.rgb, %s);\n", replacedAlpha);
        w.F("  fragColor1 = vec4(0.0, 0.0, 0.0, v.a);\n");
        break;
    default:
        ERROR_LOG(G3D, "Bad stencil-to-alpha type, corrupt ID?");
        return false;
    }

    // 13. Logic operations that reduce to a constant colour.
    switch (logicOp) {
    case 0: break;
    case 1: w.F("  fragColor0.rgb = vec3(1.0, 1.0, 1.0);\n"); break;
    case 2: w.F("  fragColor0.rgb = vec3(1.0, 1.0, 1.0) - fragColor0.rgb;\n"); break;
    default:
        ERROR_LOG(G3D, "Bad logic op type, corrupt ID?");
        return false;
    }

    // 14. Depth rounded to the GE's 16 bits. No precision words in this text: glslang warns on
    // them in a fragment shader, and the shader manager makes no module from a text with messages.
    if (features & GpuFeature::FragmentDepthRound) {
        w.F("  float z = gl_FragCoord.z;\n");
        w.F("  z = (1.0/65535.0) * floor(z * 65535.0);\n");
        w.F("  gl_FragDepth = z;\n");
    }

    w.F("}\n");
    return w.Ok();
}
