/*
 * Builds a GLSL vertex shader by printing text piece by piece, each piece chosen by flags decoded
 * from the key. The same flags gate the declarations and the code in main, so a changed condition
 * has to change wherever the name it guards is declared, written or read. Vertices from the CPU
 * take a short branch that copies values through and returns early. Otherwise main computes
 * worldpos, worldnormal and viewPos first, because lighting, texture coordinates and fog read them
 * afterwards.
 */
#include "GPU/GLES/VertexShaderGenerator.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"

namespace {

// Indexed by bone count, 0 to 8. Rows 5 to 7 declare two attributes in separate statements and
// consume two qualifiers, which is why the caller passes the qualifier twice; the other rows leave
// the spare unused.
const char *const kWeightDecls[9] = {
    "",
    "%s mediump float w1;\n",
    "%s mediump vec2 w1;\n",
    "%s mediump vec3 w1;\n",
    "%s mediump vec4 w1;\n",
    "%s mediump vec4 w1;\n%s mediump float w2;\n",
    "%s mediump vec4 w1;\n%s mediump vec2 w2;\n",
    "%s mediump vec4 w1;\n%s mediump vec3 w2;\n",
    "%s mediump vec4 w1, w2;\n",
};

// Indexed by bone and valid only where the attribute is a vector. With 1 or 5 bones the last
// weight is a plain float, which the GLSL versions chosen here do not let a swizzle select from.
const char *const kWeightNames[8] = {"w1.x", "w1.y", "w1.z", "w1.w", "w2.x", "w2.y", "w2.z", "w2.w"};

}  // namespace

bool VertexShaderWriterGLES(const VertexShaderKey &key, char *buffer, size_t capacity) {
    ShaderTextWriter w(buffer, capacity);

    const bool through = key.Bit(VsKey::Through);
    const bool hw = key.Bit(VsKey::HardwareTransform);
    const bool lmode = key.Bit(VsKey::SeparateSpecular) && !through;
    // Software-transformed vertices count as having a colour and texture coordinates whatever the
    // key says, because the short branch copies them. The normal is dropped there, since nothing
    // in that branch reads it.
    const bool hasColor = key.Bit(VsKey::HasColor) || !hw;
    const bool hasNormal = key.Bit(VsKey::HasNormal) && hw;
    const bool hasTexcoord = key.Bit(VsKey::HasTexcoord) || !hw;
    const bool texturing = key.Bit(VsKey::Texturing);
    const bool texProj = key.Bit(VsKey::TexProjection);
    const bool fog = key.Bit(VsKey::Fog);
    const bool lighting = key.Bit(VsKey::Lighting);
    const bool reverseNormal = key.Bit(VsKey::ReverseNormal);
    const bool flat = key.Bit(VsKey::FlatShading);
    const bool skinning = key.Bit(VsKey::Skinning);
    // The field holds the count less one, so three bits cover 1 to 8 bones: a stored 5 means 6.
    // Without skinning the count is 0, which also keeps the u_bone uniforms out of the text.
    const int numBones = skinning ? int(key.Bits(VsKey::BoneCountMinus1, 3)) + 1 : 0;
    const uint32_t uvGen = key.Bits(VsKey::UvGenMode, 2);
    const bool prescale = g_Config.bPrescaleUVCoords && !through && (uvGen == 0 || uvGen == 3);
    const char *weightScale = ComponentScaleSuffix(key.Bits(VsKey::WeightFormat, 2));
    const char *texcoordScale = ComponentScaleSuffix(key.Bits(VsKey::TexcoordFormat, 2));
    const bool depthRound = !through && (geDerived.featureFlags & GpuFeature::VertexDepthRound);

    const VertexLightPlan lights = PlanVertexLights(key);
    const int *lightUse = lights.use, *lightComp = lights.computation, *lightType = lights.type;
    const bool diffuseIsZero = lights.diffuseIsZero, specularIsZero = lights.specularIsZero;
    const bool distanceNeeded = lights.distanceNeeded;
    const uint32_t matUpdate = key.Bits(VsKey::MaterialUpdate, 3);
    // Bits 0, 1 and 2 of matUpdate replace the ambient, diffuse and specular material with the
    // vertex colour, provided there is one. For example, 5 takes ambient and specular from color0
    // and leaves diffuse to u_matdiffuse.
    const char *ambientSource = (matUpdate & 1) && hasColor ? "color0" : "u_matambientalpha";
    const char *diffuseSource = (matUpdate & 2) && hasColor ? "color0.rgb" : "u_matdiffuse";
    const char *specularSource = (matUpdate & 4) && hasColor ? "color0.rgb" : "u_matspecular.rgb";

    // 1. Header.
    bool glsl3;
    bool highpVaryings;
    if (gpuFeatures.isGLES) {
        glsl3 = (geDerived.featureFlags & GpuFeature::GlslEs300) != 0;
        w.F("%s", glsl3 ? "#version 300 es\n" : "#version 100\n");
        w.F("precision highp float;\n");
        highpVaryings = (gpuFeatures.quirks & GpuQuirkPvrBadPrecision) != 0;
    } else {
        glsl3 = GpuVersionAtLeast(3, 3, 0);
        if (glsl3)
            w.F("#version 330\n");
        else if (GpuVersionAtLeast(3, 0, 0))
            w.F("#version 130\n");
        else
            w.F("#version 110\n");
        // Desktop GLSL 1.10 has no precision qualifiers, so these defines erase them and one set
        // of declarations serves both GL and GLES. They must follow the version directive, which
        // has to come first.
        w.F("#define lowp\n#define mediump\n#define highp\n");
        highpVaryings = false;
    }
    // Desktop versions 3.0 to 3.2 keep the old keywords, which #version 130 still accepts. The
    // flat qualifier is written only together with in and out.
    const char *attribute = glsl3 ? "in" : "attribute";
    const char *varying = glsl3 ? "out" : "varying";
    const char *flatQualifier = glsl3 && flat ? "flat " : "";
    const char *varyingPrecision = highpVaryings ? "highp" : "mediump";

    // 2. Attributes.
    if (skinning)
        w.F(kWeightDecls[numBones], attribute, attribute);
    if (hw) {
        w.F("%s vec3 position;\n", attribute);
        if (hasNormal)
            w.F("%s mediump vec3 normal;\n", attribute);
    } else {
        w.F("%s vec4 position;\n", attribute);  // w carries the fog depth
    }
    if (texturing && hasTexcoord) {
        // The width must match what main assigns to v_texcoord. CPU-projected coordinates bring
        // their divisor as a third component; through mode supplies two, and main appends 1.0 so
        // that the divide changes nothing.
        if (!hw && texProj && !through)
            w.F("%s vec3 texcoord;\n", attribute);
        else
            w.F("%s vec2 texcoord;\n", attribute);
    }
    if (hasColor) {
        w.F("%s lowp vec4 color0;\n", attribute);
        if (lmode && !hw)
            w.F("%s lowp vec3 color1;\n", attribute);
    }

    // 3. Uniforms.
    w.F("%s", through ? "uniform mat4 u_proj_through;\n" : "uniform mat4 u_proj;\n");
    if (hw) {
        w.F("uniform mat4 u_world;\n");
        w.F("uniform mat4 u_view;\n");
        if (texProj)
            w.F("uniform mediump mat4 u_texmtx;\n");
        for (int i = 0; i < numBones; ++i)
            w.F("uniform mat4 u_bone%i;\n", i);
        if (texturing)
            w.F("uniform vec4 u_uvscaleoffset;\n");
        // A position is declared for any light not marked LightOff, because environment mapping
        // reads u_lightpos even when the light adds no colour. The rest follows the lighting code:
        // attenuation for types other than 0, cone values from type 2 up, specular colour for
        // computations other than 0.
        for (int i = 0; i < 4; ++i) {
            if (lightUse[i] != LightOff)
                w.F("uniform vec3 u_lightpos%i;\n", i);
            if (lightUse[i] == LightFull) {
                if (lightType[i] != 0)
                    w.F("uniform mediump vec3 u_lightatt%i;\n", i);
                if (lightType[i] >= 2) {
                    w.F("uniform mediump vec3 u_lightdir%i;\n", i);
                    w.F("uniform mediump float u_lightangle%i;\n", i);
                    w.F("uniform mediump float u_lightspotCoef%i;\n", i);
                }
                w.F("uniform lowp vec3 u_lightambient%i;\n", i);
                w.F("uniform lowp vec3 u_lightdiffuse%i;\n", i);
                if (lightComp[i] != 0)
                    w.F("uniform lowp vec3 u_lightspecular%i;\n", i);
            }
        }
        if (lighting) {
            w.F("uniform lowp vec4 u_ambient;\n");
            if (!((matUpdate & 2) && hasColor))
                w.F("uniform lowp vec3 u_matdiffuse;\n");
            w.F("uniform lowp vec4 u_matspecular;\n");  // alpha: the specular power
            w.F("uniform lowp vec3 u_matemissive;\n");
        }
        w.F("uniform lowp vec4 u_matambientalpha;\n");
    }
    // The hardware path computes the fog depth as (viewPos.z + x) * y: a view z of -50 with
    // coefficients (100, 0.01) gives 0.5. The software path takes a finished depth from
    // position.w.
    if (fog)
        w.F("uniform highp vec2 u_fogcoef;\n");
    if (depthRound)
        w.F("uniform highp vec4 u_depthRange;\n");

    // 4. Varyings.
    w.F("%s%s lowp vec4 v_color0;\n", flatQualifier, varying);
    if (lmode)
        w.F("%s%s lowp vec3 v_color1;\n", flatQualifier, varying);
    if (texturing)
        w.F("%s %s %s v_texcoord;\n", varying, varyingPrecision, texProj ? "vec3" : "vec2");
    if (fog)
        w.F("%s %s float v_fogdepth;\n", varying, varyingPrecision);

    // 5. Rounds z to whole 16-bit depth steps the way the GE stores it.
    if (depthRound) {
        // Rounding must happen after the perspective divide, and z is multiplied by w again
        // because the GPU will divide once more. With u_depthRange (32767.5, 32767.5, 32767.5,
        // 1/32767.5), a divided z of 0 becomes 32767.5, is floored to 32767 and returns as about
        // -0.000015.
        w.F("\nvec4 depthRoundZVP(vec4 v) {\n");
        w.F("  float z = v.z / v.w;\n");
        w.F("  z = z * u_depthRange.x + u_depthRange.y;\n");
        w.F("  z = floor(z);\n");
        w.F("  z = (z - u_depthRange.z) * u_depthRange.w;\n");
        w.F("  return vec4(v.x, v.y, z * v.w, v.w);\n");
        w.F("}\n\n");
    }

    w.F("void main() {\n");

    // 7. Vertices the CPU has transformed and lit.
    if (!hw) {
        if (texturing)
            w.F("%s", through && texProj ? "  v_texcoord = vec3(texcoord, 1.0);\n" : "  v_texcoord = texcoord;\n");
        w.F("  v_color0 = color0;\n");
        if (lmode)
            w.F("  v_color1 = color1;\n");
        if (fog)
            w.F("  v_fogdepth = position.w;\n");
        if (through)
            w.F("  gl_Position = u_proj_through * vec4(position.xyz, 1.0);\n");
        else if (depthRound)
            w.F("  gl_Position = depthRoundZVP(u_proj * vec4(position.xyz, 1.0));\n");
        else
            w.F("  gl_Position = u_proj * vec4(position.xyz, 1.0);\n");
        w.F("}\n");
        return w.Ok();
    }

    // 8. Position and normal.
    const char *minus = reverseNormal ? "-" : "";
    if (skinning) {
        // Six bones give w1.x to w1.w for bones 0 to 3, then w2.x and w2.y for bones 4 and 5. With
        // five, the last term is plain w2.
        if (numBones == 1) {
            w.F("  mat4 skinMatrix = w1 * u_bone0");
        } else {
            w.F("  mat4 skinMatrix = w1.x * u_bone0");
            for (int i = 1; i < numBones; ++i)
                w.F(" + %s * u_bone%i", numBones == 5 && i == 4 ? "w2" : kWeightNames[i], i);
        }
        w.F(";\n");
        // The weight format's scale is applied once to the blended result instead of to each
        // weight, which is equivalent because the blend is linear.
        w.F("  vec3 skinnedpos = (skinMatrix * vec4(position, 1.0)).xyz %s;\n", weightScale);
        w.F("  vec3 worldpos = (u_world * vec4(skinnedpos, 1.0)).xyz;\n");
        if (hasNormal)
            w.F("  mediump vec3 skinnednormal = (skinMatrix * vec4(%snormal, 0.0)).xyz %s;\n", minus, weightScale);
        else
            w.F("  mediump vec3 skinnednormal = (skinMatrix * vec4(0.0, 0.0, %s1.0, 0.0)).xyz %s;\n", minus,
                weightScale);
        // Normalised only after both matrices, since blending and world scaling can change the
        // length and the lighting dot products need a unit vector.
        w.F("  mediump vec3 worldnormal = normalize((u_world * vec4(skinnednormal, 0.0)).xyz);\n");
    } else {
        w.F("  vec3 worldpos = (u_world * vec4(position.xyz, 1.0)).xyz;\n");
        if (hasNormal)
            w.F("  mediump vec3 worldnormal = normalize((u_world * vec4(%snormal, 0.0)).xyz);\n", minus);
        else
            w.F("  mediump vec3 worldnormal = vec3(0.0, 0.0, 1.0);\n");
    }
    w.F("  vec4 viewPos = u_view * vec4(worldpos, 1.0);\n");
    w.F("%s", depthRound ? "  gl_Position = depthRoundZVP(u_proj * viewPos);\n" : "  gl_Position = u_proj * viewPos;\n");

    // 9. Lighting.
    if (lighting) {
        // Alpha is settled here as ambient alpha times material alpha: the emissive term adds 0
        // and the lights below add to rgb only.
        w.F("  lowp vec4 lightSum0 = u_ambient * %s + vec4(u_matemissive, 0.0);\n", ambientSource);
        if (!specularIsZero)
            w.F("  lowp vec3 lightSum1 = vec3(0.0);\n");
        // Declared once and overwritten by each light, so the plan's flags must cover whatever the
        // loop below assigns.
        if (!diffuseIsZero) {
            w.F("  vec3 toLight;\n");
            w.F("  lowp vec3 diffuse;\n");
        }
        if (distanceNeeded) {
            w.F("  float distance;\n");
            w.F("  lowp float lightScale;\n");
        }
        for (int i = 0; i < 4; ++i) {
            if (lightUse[i] != LightFull)
                continue;
            if (lightType[i] != 0) {
                w.F("  toLight = u_lightpos%i - worldpos;\n", i);
                w.F("  distance = length(toLight);\n");
                w.F("  toLight /= distance;\n");
            } else {
                // A type 0 light uses its position as a direction, without normalising, so the
                // uniform must arrive at unit length for the dot product to be a cosine.
                w.F("  toLight = u_lightpos%i;\n", i);
            }
            w.F("  mediump float dot%i = max(dot(toLight, worldnormal), 0.0);\n", i);
            // GLSL leaves pow(0, 0) undefined, hence the explicit branch.
            if (lightComp[i] == 2) {
                // The GE takes 0^0 as 1.
                w.F("  if (dot%i == 0.0 && u_matspecular.a == 0.0) {\n", i);
                w.F("    dot%i = 1.0;\n", i);
                w.F("  } else {\n");
                w.F("    dot%i = pow(dot%i, u_matspecular.a);\n", i, i);
                w.F("  }\n");
            }
            const char *scale = "";
            // With attenuation (1, 0, 0.25) at distance 2 the divisor is 1 + 0 + 1, giving a scale
            // of 0.5. The clamp stops a divisor below 1 from brightening the light. Type 0 leaves
            // the scale text empty.
            if (lightType[i] == 1) {
                w.F("  lightScale = clamp(1.0 / dot(u_lightatt%i, vec3(1.0, distance, distance*distance)), 0.0, 1.0);\n",
                    i);
                scale = " * lightScale";
            } else if (lightType[i] >= 2) {
                w.F("  lowp float angle%i = dot(normalize(u_lightdir%i), toLight);\n", i, i);
                // Both sides are cosines, so a larger value lies nearer the cone's axis. Outside
                // the cone lightScale is 0, which removes the light's ambient and specular parts
                // as well as its diffuse.
                w.F("  if (angle%i >= u_lightangle%i) {\n", i, i);
                w.F("    lightScale = clamp(1.0 / dot(u_lightatt%i, vec3(1.0, distance, distance*distance)), 0.0, "
                    "1.0) * pow(angle%i, u_lightspotCoef%i);\n",
                    i, i, i);
                w.F("  } else {\n");
                w.F("    lightScale = 0.0;\n");
                w.F("  }\n");
                scale = " * lightScale";
            }
            // Must precede the specular step, which reuses the same dot variable for the
            // half-vector product.
            w.F("  diffuse = (u_lightdiffuse%i * %s) * dot%i;\n", i, diffuseSource, i);
            if (lightComp[i] != 0) {
                w.F("  dot%i = dot(normalize(toLight + vec3(0.0, 0.0, 1.0)), worldnormal);\n", i);
                w.F("  if (dot%i > 0.0)\n", i);
                w.F("    lightSum1 += u_lightspecular%i * %s * (pow(dot%i, u_matspecular.a) %s);\n", i,
                    specularSource, i, scale);
            }
            w.F("  lightSum0.rgb += (u_lightambient%i * %s.rgb + diffuse)%s;\n", i, ambientSource, scale);
        }
    }

    // 10. Output colours.
    if (lighting) {
        if (lmode) {
            w.F("  v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
            w.F("%s", specularIsZero ? "  v_color1 = vec3(0.0);\n" : "  v_color1 = clamp(lightSum1, 0.0, 1.0);\n");
        } else if (specularIsZero) {
            w.F("  v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
        } else {
            // Without a separate specular varying the specular sum is folded into the one colour,
            // with 0 in the fourth component so that alpha stays as it was.
            w.F("  v_color0 = clamp(clamp(lightSum0, 0.0, 1.0) + vec4(lightSum1, 0.0), 0.0, 1.0);\n");
        }
    } else {
        w.F("%s", hasColor ? "  v_color0 = color0;\n" : "  v_color0 = u_matambientalpha;\n");
        if (lmode)
            w.F("  v_color1 = vec3(0.0);\n");
    }

    // 11. Texture coordinates.
    if (texturing) {
        if (uvGen == 0 || uvGen == 3) {
            // Prescaling leaves out the zw offset, so a vertex without coordinates gets 0 here
            // instead of the offset.
            if (prescale)
                w.F("%s", hasTexcoord ? "  v_texcoord = texcoord * u_uvscaleoffset.xy;\n" : "  v_texcoord = vec2(0.0);\n");
            else
                w.F("%s", hasTexcoord ? "  v_texcoord = texcoord * u_uvscaleoffset.xy + u_uvscaleoffset.zw;\n"
                                      : "  v_texcoord = u_uvscaleoffset.zw;\n");
        } else if (uvGen == 1) {
            // The chosen expression, including any scale suffix, has to fit in 63 characters plus
            // the NUL.
            char source[64];
            ShaderTextWriter s(source, sizeof(source));
            switch (key.Bits(VsKey::UvProjSource, 2)) {
            // This is the position attribute itself, before skinning and the world matrix.
            case 0:
                s.F("vec4(position.xyz, 1.0)");
                break;
            case 1:
                if (hasTexcoord)
                    s.F("vec4(texcoord.xy %s, 0.0, 1.0)", texcoordScale);
                else
                    s.F("vec4(0.0, 0.0, 0.0, 1.0)");
                break;
            case 2:
                s.F("%s", !hasNormal ? "vec4(0.0, 0.0, 1.0, 1.0)"
                          : reverseNormal ? "vec4(normalize(-normal), 1.0)"
                                          : "vec4(normalize(normal), 1.0)");
                break;
            default:
                s.F("%s", !hasNormal ? "vec4(0.0, 0.0, 1.0, 1.0)" : reverseNormal ? "vec4(-normal, 1.0)" : "vec4(normal, 1.0)");
                break;
            }
            // The third component is multiplied by 1 because it is the projective divisor. This
            // mode relies on the key's TexProjection bit, which declares u_texmtx and makes
            // v_texcoord a vec3.
            w.F("  v_texcoord = (u_texmtx * %s).xyz * vec3(u_uvscaleoffset.xy, 1.0);\n", source);
        } else {
            const uint32_t l0 = key.Bits(VsKey::UvProjSource, 2), l1 = key.Bits(VsKey::EnvLight1, 2);
            // Maps each cosine from -1..1 to 0..1 before scaling: 0.5 becomes 0.75. Neither light
            // may be marked LightOff in the plan, or its position would be undeclared.
            w.F("  v_texcoord = u_uvscaleoffset.xy * vec2(1.0 + dot(normalize(u_lightpos%u), worldnormal), 1.0 + "
                "dot(normalize(u_lightpos%u), worldnormal)) * 0.5;\n",
                l0, l1);
        }
    }

    // 12. Fog.
    if (fog)
        w.F("  v_fogdepth = (viewPos.z + u_fogcoef.x) * u_fogcoef.y;\n");
    w.F("}\n");
    return w.Ok();
}
