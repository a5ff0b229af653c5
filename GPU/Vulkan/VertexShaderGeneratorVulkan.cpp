/*
 * Turns a vertex shader key into GLSL text by appending formatted pieces in the order GLSL needs
 * them: header, blocks, inputs, outputs, a depth helper, then main. The key is decoded once into
 * flags, and the same flags pick both the declarations and the statements that use them, so a
 * condition changed in one place must be matched in the other. The inputs come from a mask that
 * can also be computed without writing text. main has two shapes: a short copy for vertices the
 * CPU has transformed, which returns early, and the full path of skinning, transform, lighting,
 * texture coordinates and fog.
 */
#include "GPU/Vulkan/VertexShaderGeneratorVulkan.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

// Order and types must follow BaseUniformBlock, since the record is copied as bytes and a moved
// line shifts what the later names read. The five matrices take bytes 0 to 319, so uvscaleoffset
// lands on 320 as in the struct. A scalar added straight after a vec3 would be packed into its
// fourth float instead of a new slot.
const char kBaseUniformBlockMembers[] =
    "  mat4 proj_mtx;\n"
    "  mat4 proj_through_mtx;\n"
    "  mat4 view_mtx;\n"
    "  mat4 world_mtx;\n"
    "  mat4 tex_mtx;\n"
    "  vec4 uvscaleoffset;\n"
    "  vec4 depthRange;\n"
    "  vec3 fogcoef_stencilreplace;\n"
    "  vec4 matambientalpha;\n"
    "  vec3 fogcolor;\n"
    "  vec3 texenv;\n"
    "  ivec4 alphacolorref;\n"
    "  ivec4 alphacolormask;\n"
    "  vec3 blendFixA;\n"
    "  vec3 blendFixB;\n"
    "  vec4 texclamp;\n"
    "  vec2 texclampoff;\n";

// The float arrays take 64 bytes each, not 16: angle starts at 256 and spotCoef at 320.
// matspecular is a vec4 because its alpha is the exponent in the lighting code.
const char kLightUniformBlockMembers[] =
    "  vec4 globalAmbient;\n"
    "  vec3 matdiffuse;\n"
    "  vec4 matspecular;\n"
    "  vec3 matemissive;\n"
    "  vec3 pos[4];\n"
    "  vec3 dir[4];\n"
    "  vec3 att[4];\n"
    "  float angle[4];\n"
    "  float spotCoef[4];\n"
    "  vec3 ambient[4];\n"
    "  vec3 diffuse[4];\n"
    "  vec3 specular[4];\n";

// All eight matrices are declared whatever the bone count, so the block is 8 * 64 = 512 bytes for
// each skinned key.
const char kBoneUniformBlockMembers[] = "  mat4 m[8];\n";

namespace {

// Indexed by the number of weights, with entry 0 for no skinning. Four weights fit one location
// and the rest go to the next: six give a vec4 w1 and a vec2 w2. The component counts must cover
// the names in kWeightNames, where the sixth weight is w2.y.
const char *const kWeightDecls[9] = {
    "",
    "layout(location = 3) in float w1;\n",
    "layout(location = 3) in vec2 w1;\n",
    "layout(location = 3) in vec3 w1;\n",
    "layout(location = 3) in vec4 w1;\n",
    "layout(location = 3) in vec4 w1;\nlayout(location = 4) in float w2;\n",
    "layout(location = 3) in vec4 w1;\nlayout(location = 4) in vec2 w2;\n",
    "layout(location = 3) in vec4 w1;\nlayout(location = 4) in vec3 w2;\n",
    "layout(location = 3) in vec4 w1;\nlayout(location = 4) in vec4 w2;\n",
};

// Scalar weights are read as .x too (a scalar swizzle, allowed by the 420pack extension).
const char *const kWeightNames[8] = {"w1.x", "w1.y", "w1.z", "w1.w", "w2.x", "w2.y", "w2.z", "w2.w"};

}  // namespace

// The writer declares its inputs from this mask, so a bit dropped here also removes the
// declaration that main may still read. For example, a hardware-transformed key with texturing,
// texture coordinates, normals and six bones but no colour gives locations 0 to 4, a mask of 0x1F.
uint32_t VulkanVertexShaderInputs(const VertexShaderKey &key) {
    const bool hw = key.Bit(VsKey::HardwareTransform);
    const bool through = key.Bit(VsKey::Through);
    // Vertices transformed on the CPU count as having a colour and texture coordinates whatever
    // the key says.
    const bool hasColor = key.Bit(VsKey::HasColor) || !hw;
    const bool hasTexcoord = key.Bit(VsKey::HasTexcoord) || !hw;
    uint32_t inputs = 1u << kVulkanLocPosition;
    if (key.Bit(VsKey::Texturing) && hasTexcoord)
        inputs |= 1u << kVulkanLocTexcoord;
    if (hw && key.Bit(VsKey::HasNormal))
        inputs |= 1u << kVulkanLocNormal;
    if (key.Bit(VsKey::Skinning)) {
        inputs |= 1u << kVulkanLocWeights0;
        // Three bits hold the count less one, so 0 to 7 stand for 1 to 8 bones; the fifth weight
        // is the first to need a second location.
        if (key.Bits(VsKey::BoneCountMinus1, 3) + 1 > 4)
            inputs |= 1u << kVulkanLocWeights1;
    }
    if (hasColor) {
        inputs |= 1u << kVulkanLocColor0;
        // A second colour is an input only when the CPU did the lighting; the hardware path
        // computes it. The condition has to agree with lmode in the writer, which reads color1.
        if (!hw && key.Bit(VsKey::SeparateSpecular) && !through)
            inputs |= 1u << kVulkanLocColor1;
    }
    return inputs;
}

// Overflow is not checked after each piece: the text writer keeps track of it and both exits
// return its Ok().
bool VertexShaderWriterVulkan(const VertexShaderKey &key, char *buffer, size_t capacity, bool *usesLighting) {
    ShaderTextWriter w(buffer, capacity);

    const bool through = key.Bit(VsKey::Through);
    const bool hw = key.Bit(VsKey::HardwareTransform);
    const bool lmode = key.Bit(VsKey::SeparateSpecular) && !through;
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
    const int numBones = skinning ? int(key.Bits(VsKey::BoneCountMinus1, 3)) + 1 : 0;
    const uint32_t uvGen = key.Bits(VsKey::UvGenMode, 2);
    // Only modes 0 and 3 take the coordinates straight from the vertex, so only they can arrive
    // prescaled; the other modes apply uvscaleoffset in the shader. This and depthRound come from
    // outside the key, so text made before either changes no longer matches an equal key.
    const bool prescale = g_Config.bPrescaleUVCoords && !through && (uvGen == 0 || uvGen == 3);
    const char *weightScale = ComponentScaleSuffix(key.Bits(VsKey::WeightFormat, 2));
    const char *texcoordScale = ComponentScaleSuffix(key.Bits(VsKey::TexcoordFormat, 2));
    const bool depthRound = !through && (geDerived.featureFlags & GpuFeature::VertexDepthRound);
    const bool lightBlock = lighting || uvGen == 2;
    // Null is accepted when the caller does not need the answer. It is set before any text is
    // written, so it holds even if the text does not fit.
    if (usesLighting)
        *usesLighting = lightBlock;

    const VertexLightPlan lights = PlanVertexLights(key);
    const uint32_t matUpdate = key.Bits(VsKey::MaterialUpdate, 3);
    // Each of the three bits lets the vertex colour replace one material colour: with 5, ambient
    // and specular use color0 and diffuse stays with light.matdiffuse. Without a vertex colour the
    // bits are ignored, as color0 would be undeclared. The ambient source is a vec4 because its
    // alpha becomes the alpha of the lit colour.
    const char *ambientSource = (matUpdate & 1) && hasColor ? "color0" : "base.matambientalpha";
    const char *diffuseSource = (matUpdate & 2) && hasColor ? "color0.rgb" : "light.matdiffuse";
    const char *specularSource = (matUpdate & 4) && hasColor ? "color0.rgb" : "light.matspecular.rgb";

    // 1. Header.
    w.F("#version 400\n#extension GL_ARB_separate_shader_objects : enable\n"
        "#extension GL_ARB_shading_language_420pack : enable\n\n");
    w.F("\n");

    // 2. Uniform blocks.
    w.F("layout (std140, set = 0, binding = 2) uniform baseVars {\n%s} base;\n", kBaseUniformBlockMembers);
    if (lightBlock)
        w.F("layout (std140, set = 0, binding = 3) uniform lightVars {\n%s} light;\n", kLightUniformBlockMembers);
    if (skinning)
        w.F("layout (std140, set = 0, binding = 4) uniform boneVars {\n%s} bone;\n", kBoneUniformBlockMembers);

    // 3. Vertex inputs: the pipelines fetch exactly these.
    const uint32_t inputs = VulkanVertexShaderInputs(key);
    auto declares = [inputs](uint32_t location) { return (inputs >> location & 1) != 0; };
    if (declares(kVulkanLocWeights0))
        w.F("%s", kWeightDecls[numBones]);
    if (hw) {
        w.F("layout (location = %d) in vec3 position;\n", 0);
        if (declares(kVulkanLocNormal))
            w.F("layout (location = %d) in vec3 normal;\n", 2);
    } else {
        w.F("layout (location = %d) in vec4 position;\n", 0);  // w carries the fog depth
    }
    if (declares(kVulkanLocTexcoord)) {
        // CPU-transformed projected coordinates carry their third component. Through vertices
        // bring two, and main adds 1.0 to fill the vec3 output.
        if (!hw && texProj && !through)
            w.F("layout (location = %d) in vec3 texcoord;\n", 1);
        else
            w.F("layout (location = %d) in vec2 texcoord;\n", 1);
    }
    if (declares(kVulkanLocColor0))
        w.F("layout (location = %d) in vec4 color0;\n", 5);
    if (declares(kVulkanLocColor1))
        w.F("layout (location = %d) in vec3 color1;\n", 6);

    // 4. Outputs.
    const char *flatQualifier = flat ? "flat " : "";
    w.F("layout (location = 1) %sout vec4 v_color0;\n", flatQualifier);
    if (lmode)
        w.F("layout (location = 2) %sout vec3 v_color1;\n", flatQualifier);
    if (texturing)
        w.F("%s", texProj ? "layout (location = 0) out vec3 v_texcoord;\n" : "layout (location = 0) out vec2 v_texcoord;\n");
    if (fog)
        w.F("layout (location = 3) out float v_fogdepth;\n");

    // 5. Rounds z to whole 16-bit depth steps the way the GE stores it.
    if (depthRound) {
        // Rounding happens on z after the divide, so the result is multiplied by w again for the
        // divide the hardware does later. The last step undoes the scaling when depthRange.z
        // equals .y and .w is 1 / .x. With depthRange (100, 100, 100, 0.01), z 1.006 and w 2:
        // 0.503 becomes 150.3, floors to 150, returns to 0.5 and leaves as 1.0.
        w.F("\nvec4 depthRoundZVP(vec4 v) {\n");
        w.F("  float z = v.z / v.w;\n");
        w.F("  z = z * base.depthRange.x + base.depthRange.y;\n");
        w.F("  z = floor(z);\n");
        w.F("  z = (z - base.depthRange.z) * base.depthRange.w;\n");
        w.F("  return vec4(v.x, v.y, z * v.w, v.w);\n");
        w.F("}\n\n");
    }

    w.F("void main() {\n");
    // A point-list pipeline reads the point size; other topologies ignore it.
    w.F("  gl_PointSize = 1.0;\n");

    // 6. Vertices the CPU has transformed and lit.
    if (!hw) {
        if (texturing)
            w.F("%s", through && texProj ? "  v_texcoord = vec3(texcoord, 1.0);\n" : "  v_texcoord = texcoord;\n");
        w.F("  v_color0 = color0;\n");
        if (lmode)
            w.F("  v_color1 = color1;\n");
        if (fog)
            w.F("  v_fogdepth = position.w;\n");
        // position.w has been used for fog, so each form puts 1.0 in its place.
        if (through)
            w.F("  gl_Position = base.proj_through_mtx * vec4(position.xyz, 1.0);\n");
        else if (depthRound)
            w.F("  gl_Position = depthRoundZVP(base.proj_mtx * vec4(position.xyz, 1.0));\n");
        else
            w.F("  gl_Position = base.proj_mtx * vec4(position.xyz, 1.0);\n");
        w.F("}\n");
        return w.Ok();
    }

    // 7. Position and normal.
    const char *minus = reverseNormal ? "-" : "";
    if (skinning) {
        // The first bone starts the sum, so the loop begins at 1; three bones give w1.x * m[0] +
        // w1.y * m[1] + w1.z * m[2]. The weights are not normalised. The format's scale can be
        // applied once to the transformed result because the sum is linear in the weights.
        w.F("  mat4 skinMatrix = w1.x * bone.m[0];\n");
        for (int i = 1; i < numBones; ++i)
            w.F("    skinMatrix += %s * bone.m[%i];\n", kWeightNames[i], i);
        w.F("  vec3 skinnedpos = (skinMatrix * vec4(position, 1.0)).xyz %s;\n", weightScale);
        if (hasNormal)
            w.F("  mediump vec3 skinnednormal = (skinMatrix * vec4(%snormal, 0.0)).xyz %s;\n", minus, weightScale);
        else
            w.F("  mediump vec3 skinnednormal = (skinMatrix * vec4(0.0, 0.0, %s1.0, 0.0)).xyz %s;\n", minus,
                weightScale);
        w.F("  vec3 worldpos = (base.world_mtx * vec4(skinnedpos, 1.0)).xyz;\n");
        // Normals go through with w = 0 so that translation does not move them, and are normalised
        // because the matrices may scale.
        w.F("  mediump vec3 worldnormal = normalize((base.world_mtx * vec4(skinnednormal, 0.0)).xyz);\n");
    } else {
        w.F("  vec3 worldpos = (base.world_mtx * vec4(position.xyz, 1.0)).xyz;\n");
        if (hasNormal)
            w.F("  mediump vec3 worldnormal = normalize((base.world_mtx * vec4(%snormal, 0.0)).xyz);\n", minus);
        else
            w.F("  mediump vec3 worldnormal = vec3(0.0, 0.0, 1.0);\n");
    }
    // The view position is kept in a variable because fog needs its z at the end of main.
    w.F("  vec4 viewPos = base.view_mtx * vec4(worldpos, 1.0);\n");
    w.F("%s", depthRound ? "  gl_Position = depthRoundZVP(base.proj_mtx * viewPos);\n"
                         : "  gl_Position = base.proj_mtx * viewPos;\n");

    // 8. Lighting.
    if (lighting) {
        // Emission has alpha 0 and the lights add only to rgb, so the final alpha is the global
        // ambient alpha times the material or vertex alpha.
        w.F("  vec4 lightSum0 = light.globalAmbient * %s + vec4(light.matemissive, 0.0);\n", ambientSource);
        if (!lights.specularIsZero)
            w.F("  vec3 lightSum1 = vec3(0.0);\n");
        // Variables are declared only where the plan says they are needed. The loop relies on
        // this: a LightFull light needs toLight and diffuse, a nonzero type needs distance, and a
        // nonzero computation needs lightSum1, or the text will not compile.
        if (!lights.diffuseIsZero) {
            w.F("  vec3 toLight;\n");
            w.F("  vec3 diffuse;\n");
        }
        if (lights.distanceNeeded) {
            w.F("  float distance;\n");
            w.F("  float lightScale;\n");
        }
        for (int i = 0; i < 4; ++i) {
            if (lights.use[i] != LightFull)
                continue;
            const int type = lights.type[i], comp = lights.computation[i];
            if (type != 0) {
                w.F("  toLight = light.pos[%i] - worldpos;\n", i);
                w.F("  distance = length(toLight);\n");
                w.F("  toLight /= distance;\n");
            } else {
                // Type 0 uses the position as a direction, as it stands: its length is not divided
                // out and there is no attenuation.
                w.F("  toLight = light.pos[%i];\n", i);
            }
            w.F("  mediump float dot%i = max(dot(toLight, worldnormal), 0.0);\n", i);
            if (comp == 2) {
                // The GE takes 0^0 as 1.
                w.F("  if (dot%i == 0.0 && light.matspecular.a == 0.0) {\n", i);
                w.F("    dot%i = 1.0;\n", i);
                w.F("  } else {\n");
                w.F("    dot%i = pow(dot%i, light.matspecular.a);\n", i, i);
                w.F("  }\n");
            }
            const char *scale = "";
            if (type == 1) {
                // Attenuation is 1 / (a + b*d + c*d*d): with att (1, 0, 0.25) and distance 2 it is
                // 1 / 2 = 0.5. The clamp stops a near light from exceeding full strength.
                w.F("  lightScale = clamp(1.0 / dot(light.att[%i], vec3(1.0, distance, distance*distance)), 0.0, 1.0);\n",
                    i);
                scale = " * lightScale";
            } else if (type >= 2) {
                // The limit is compared with a cosine, so a larger value means a narrower cone.
                // Outside it lightScale must be zeroed, because the variable is shared and may
                // hold the previous light's value.
                w.F("  float angle%i = dot(normalize(light.dir[%i]), toLight);\n", i, i);
                w.F("  if (angle%i >= light.angle[%i]) {\n", i, i);
                w.F("    lightScale = clamp(1.0 / dot(light.att[%i], vec3(1.0, distance, distance*distance)), 0.0, "
                    "1.0) * pow(angle%i, light.spotCoef[%i]);\n",
                    i, i, i);
                w.F("  } else {\n");
                w.F("    lightScale = 0.0;\n");
                w.F("  }\n");
                scale = " * lightScale";
            }
            w.F("  diffuse = (light.diffuse[%i] * %s) * dot%i;\n", i, diffuseSource, i);
            if (comp != 0) {
                // The diffuse term is already stored, so the dot variable is reused for the
                // highlight and this must stay after it. The half vector takes (0, 0, 1) as the
                // view direction for all vertices. The test keeps pow away from negative bases,
                // where GLSL leaves it undefined.
                w.F("  dot%i = dot(normalize(toLight + vec3(0.0, 0.0, 1.0)), worldnormal);\n", i);
                w.F("  if (dot%i > 0.0)\n", i);
                w.F("    lightSum1 += light.specular[%i] * %s * (pow(dot%i, light.matspecular.a) %s);\n", i,
                    specularSource, i, scale);
            }
            w.F("  lightSum0.rgb += (light.ambient[%i] * %s.rgb + diffuse)%s;\n", i, ambientSource, scale);
        }
    }

    // Output colours.
    if (lighting) {
        // With separate specular the highlight gets its own output, written even when zero because
        // it is declared. Otherwise it is added after the first sum is clamped, with alpha 0 so
        // that alpha is unchanged.
        if (lmode) {
            w.F("  v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
            w.F("%s", lights.specularIsZero ? "  v_color1 = vec3(0.0);\n" : "  v_color1 = clamp(lightSum1, 0.0, 1.0);\n");
        } else if (lights.specularIsZero) {
            w.F("  v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
        } else {
            w.F("  v_color0 = clamp(clamp(lightSum0, 0.0, 1.0) + vec4(lightSum1, 0.0), 0.0, 1.0);\n");
        }
    } else {
        w.F("%s", hasColor ? "  v_color0 = color0;\n" : "  v_color0 = base.matambientalpha;\n");
        if (lmode)
            w.F("  v_color1 = vec3(0.0);\n");
    }

    // 9. Texture coordinates. Prescaled ones already carry the scale and offset.
    if (texturing) {
        if (uvGen == 0 || uvGen == 3) {
            // A missing coordinate counts as zero, so scaling leaves just the offset.
            if (prescale)
                w.F("%s", hasTexcoord ? "  v_texcoord = texcoord;\n" : "  v_texcoord = vec2(0.0);\n");
            else
                w.F("%s", hasTexcoord ? "  v_texcoord = texcoord * base.uvscaleoffset.xy + base.uvscaleoffset.zw;\n"
                                      : "  v_texcoord = base.uvscaleoffset.zw;\n");
        } else if (uvGen == 1) {
            // The source expression is built apart so that the format's scale can be inserted; any
            // new form must fit 64 bytes with its NUL.
            char source[64];
            ShaderTextWriter s(source, sizeof(source));
            switch (key.Bits(VsKey::UvProjSource, 2)) {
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
                s.F("%s", !hasNormal      ? "vec4(0.0, 0.0, 1.0, 1.0)"
                          : reverseNormal ? "vec4(normalize(-normal), 1.0)"
                                          : "vec4(normalize(normal), 1.0)");
                break;
            default:
                s.F("%s", !hasNormal ? "vec4(0.0, 0.0, 1.0, 1.0)" : reverseNormal ? "vec4(-normal, 1.0)" : "vec4(normal, 1.0)");
                break;
            }
            // The scale applies to the first two components and the offset is not used. The result
            // is a vec3, so this mode relies on TexProjection being set; otherwise v_texcoord is a
            // vec2 and the text does not compile.
            w.F("  v_texcoord = (base.tex_mtx * %s).xyz * vec3(base.uvscaleoffset.xy, 1.0);\n", source);
        } else {
            const uint32_t l0 = key.Bits(VsKey::UvProjSource, 2), l1 = key.Bits(VsKey::EnvLight1, 2);
            // Two light positions serve as directions. Each cosine from -1 to 1 is mapped to 0 to
            // 1 before scaling: 0.5 gives 0.75.
            w.F("  v_texcoord = base.uvscaleoffset.xy * vec2(1.0 + dot(normalize(light.pos[%u]), worldnormal), 1.0 + "
                "dot(normalize(light.pos[%u]), worldnormal)) * 0.5;\n",
                l0, l1);
        }
    }

    // 10. Fog.
    if (fog)
        w.F("  v_fogdepth = (viewPos.z + base.fogcoef_stencilreplace.x) * base.fogcoef_stencilreplace.y;\n");
    w.F("}\n");
    return w.Ok();
}
