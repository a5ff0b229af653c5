/*
 * Writes the HLSL text of one vertex shader into the caller's buffer, choosing each piece from the
 * bits of the key. The flags decoded first steer declarations and body alike, so a constant or
 * input must be declared under conditions at least as wide as those of its use. Without hardware
 * transform the shader mostly passes finished vertices on and returns early; otherwise it goes
 * through skinning, world and view transforms, lighting, texture coordinates and fog in that
 * order. A config setting and a GPU feature flag also shape the text, so equal keys give equal
 * text only while those stay unchanged.
 */
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderKeyFields.h"
#include "GPU/Common/ShaderTextWriter.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

// Indexed by bone count, 0 to 8. Weights past the fourth spill into a_w2, and counts 1 and 5 leave
// a plain float in the last attribute.
const char *const kWeightDecls[9] = {
    "",
    "float  a_w1:TEXCOORD1;\n",
    "float2 a_w1:TEXCOORD1;\n",
    "float3 a_w1:TEXCOORD1;\n",
    "float4 a_w1:TEXCOORD1;\n",
    "float4 a_w1:TEXCOORD1;\n float  a_w2:TEXCOORD2;\n",
    "float4 a_w1:TEXCOORD1;\n float2 a_w2:TEXCOORD2;\n",
    "float4 a_w1:TEXCOORD1;\n float3 a_w2:TEXCOORD2;\n",
    "float4 a_w1:TEXCOORD1;\n float4 a_w2:TEXCOORD2;\n",
};

const char *const kWeightNames[8] = {"a_w1.x", "a_w1.y", "a_w1.z", "a_w1.w",
                                     "a_w2.x", "a_w2.y", "a_w2.z", "a_w2.w"};

}  // namespace

bool VertexShaderWriterHLSL(const VertexShaderKey &key, char *buffer, size_t capacity) {
    ShaderTextWriter w(buffer, capacity);

    const bool through = key.Bit(VsKey::Through);
    const bool hw = key.Bit(VsKey::HardwareTransform);
    const bool lmode = key.Bit(VsKey::SeparateSpecular) && !through;
    // Without hardware transform the input struct declares a colour, and a texture coordinate when
    // texturing, whatever the key says, so both flags are forced on. The normal is forced off
    // because that struct has none.
    const bool hasColor = key.Bit(VsKey::HasColor) || !hw;
    const bool hasNormal = key.Bit(VsKey::HasNormal) && hw;
    const bool hasTexcoord = key.Bit(VsKey::HasTexcoord) || !hw;
    const bool texturing = key.Bit(VsKey::Texturing);
    const bool texProj = key.Bit(VsKey::TexProjection);
    const bool fog = key.Bit(VsKey::Fog);
    const bool lighting = key.Bit(VsKey::Lighting);
    const bool reverseNormal = key.Bit(VsKey::ReverseNormal);
    const bool skinning = key.Bit(VsKey::Skinning);
    // The three-bit field stores the count less one, so 0 to 7 means 1 to 8 bones. Zero without
    // skinning keeps the bone declaration loop from running.
    const int numBones = skinning ? int(key.Bits(VsKey::BoneCountMinus1, 3)) + 1 : 0;
    const uint32_t uvGen = key.Bits(VsKey::UvGenMode, 2);
    const bool prescale = g_Config.bPrescaleUVCoords && !through && (uvGen == 0 || uvGen == 3);
    const bool depthRound = !through && (geDerived.featureFlags & GpuFeature::VertexDepthRound);

    // The plan sorts the four lights: LightOff gets no constants, LightFull is evaluated in the
    // lighting loop, and any other use gets only its position constant.
    const VertexLightPlan lights = PlanVertexLights(key);
    // The key's material-update bits equal the GE register's whenever lighting is on, the only
    // time they are read.
    const uint32_t matUpdate = key.Bits(VsKey::MaterialUpdate, 3);
    // Bits 1, 2 and 4 take ambient, diffuse and specular from the vertex colour, but only if there
    // is one to read. A value of 5 takes ambient and specular from In.color0 and leaves diffuse to
    // u_matdiffuse.
    const bool diffuseFromVertex = (matUpdate & 2) && hasColor;
    const char *ambientSource = (matUpdate & 1) && hasColor ? "In.color0" : "u_matambientalpha";
    const char *diffuseSource = diffuseFromVertex ? "In.color0.rgb" : "u_matdiffuse";
    const char *specularSource = (matUpdate & 4) && hasColor ? "In.color0.rgb" : "u_matspecular.rgb";

    w.F("#pragma warning( disable : 3571 )\n");

    // Constants, each in its fixed register.
    if (through)
        w.F("float4x4 u_proj_through : register(c%i);\n", DxReg::ProjThrough);
    else
        w.F("float4x4 u_proj : register(c%i);\n", DxReg::Proj);
    if (fog)
        w.F("float2 u_fogcoef : register(c%i);\n", DxReg::FogCoef);
    if (hw) {
        w.F("float4 u_matambientalpha : register(c%i);\n", DxReg::MatAmbientAlpha);
        w.F("float4x3 u_world : register(c%i);\n", DxReg::World);
        w.F("float4x3 u_view : register(c%i);\n", DxReg::View);
        // The uvGen 1 code further down uses u_texmtx and writes three coordinate components, so
        // it depends on TexProjection being set along with that mode.
        if (texProj)
            w.F("float4x3 u_texmtx : register(c%i);\n", DxReg::TexMtx);
        for (int i = 0; i < numBones; ++i)
            w.F("float4x3 u_bone%i : register(c%i);\n", i, DxReg::Bone(i));
        if (texturing)
            w.F("float4 u_uvscaleoffset : register(c%i);\n", DxReg::UvScaleOffset);
        for (int i = 0; i < 4; ++i) {
            if (lights.use[i] != LightOff)
                w.F("float3 u_lightpos%i : register(c%i);\n", i, DxReg::LightPos(i));
            if (lights.use[i] != LightFull)
                continue;
            // Type 0 has no attenuation, and only types 2 and up have a cone. These tests must
            // match the type branches in the lighting loop, which read the same constants.
            if (lights.type[i] != 0)
                w.F("float3 u_lightatt%i : register(c%i);\n", i, DxReg::LightAtt(i));
            if (lights.type[i] >= 2) {
                w.F("float3 u_lightdir%i : register(c%i);\n", i, DxReg::LightDir(i));
                w.F("float u_lightangle%i : register(c%i);\n", i, DxReg::LightAngle(i));
                w.F("float u_lightspotCoef%i : register(c%i);\n", i, DxReg::LightSpotCoef(i));
            }
            w.F("float3 u_lightambient%i : register(c%i);\n", i, DxReg::LightAmbient(i));
            w.F("float3 u_lightdiffuse%i : register(c%i);\n", i, DxReg::LightDiffuse(i));
            if (lights.computation[i] != 0)
                w.F("float3 u_lightspecular%i : register(c%i);\n", i, DxReg::LightSpecular(i));
        }
        if (lighting) {
            w.F("float4 u_ambient : register(c%i);\n", DxReg::Ambient);
            // Must stay the opposite of the diffuseSource choice, or the body would name an
            // undeclared constant.
            if (!diffuseFromVertex)
                w.F("float3 u_matdiffuse : register(c%i);\n", DxReg::MatDiffuse);
            // Declared even if the specular colour comes from the vertex, since the exponent is
            // still read from here.
            w.F("float4 u_matspecular : register(c%i);\n", DxReg::MatSpecular);  // alpha: the power
            w.F("float3 u_matemissive : register(c%i);\n", DxReg::MatEmissive);
        }
    }
    if (depthRound)
        w.F("float4 u_depthRange : register(c%i);\n", DxReg::DepthRange);

    // Input.
    if (hw) {
        w.F("struct VS_IN {                              \n");
        if (skinning)
            w.F("%s", kWeightDecls[numBones]);
        if (texturing && hasTexcoord)
            w.F("  float2 texcoord : TEXCOORD0;\n");
        if (hasColor)
            w.F("  float4 color0 : COLOR0;\n");
        if (hasNormal)
            w.F("  float3 normal : NORMAL;\n");
        w.F("  float3 position : POSITION;\n");
        w.F("};\n");
    } else {
        w.F("struct VS_IN {\n");
        w.F("  float4 position : POSITION;\n");  // w carries the fog depth
        // Through mode supplies two components even with projection; the body then fills in 1.0 as
        // the third.
        if (texturing)
            w.F("%s", texProj && !through ? "  float3 texcoord : TEXCOORD0;\n" : "  float2 texcoord : TEXCOORD0;\n");
        w.F("  float4 color0 : COLOR0;\n");
        if (lmode)
            w.F("  float4 color1 : COLOR1;\n");
        w.F("};\n");
    }

    // Output.
    w.F("struct VS_OUT {\n");
    w.F("  float4 gl_Position   : POSITION;\n");
    if (texturing)
        w.F("%s", texProj ? "  float3 v_texcoord: TEXCOORD0;\n" : "  float2 v_texcoord: TEXCOORD0;\n");
    w.F("  float4 v_color0    : COLOR0;\n");
    if (lmode)
        w.F("  float3 v_color1    : COLOR1;\n");
    if (fog)
        w.F("  float2 v_fogdepth: TEXCOORD1;\n");
    w.F("};\n");

    // Rounds z to whole 16-bit depth steps the way the GE stores it.
    if (depthRound) {
        w.F("\nfloat4 depthRoundZVP(float4 v) {\n");
        // The rounding is done on z after the divide by w, because that is the value that ends up
        // in the depth buffer.
        w.F("  float z = v.z / v.w;\n");
        w.F("  z = (z * u_depthRange.x + u_depthRange.y);\n");
        w.F("  z = floor(z);\n");
        // Undoes the scale and offset after the floor. With u_depthRange = (100, 50, 50, 0.01) and
        // z/w = 0.256, z becomes 75.6, then 75, then 0.25.
        w.F("  z = (z - u_depthRange.z) * u_depthRange.w;\n");
        // Multiplying by w again cancels the divide the hardware still performs, leaving the
        // rounded depth.
        w.F("  return float4(v.x, v.y, z * v.w, v.w);\n");
        w.F("}\n\n");
    }

    w.F("VS_OUT main(VS_IN In) {\n");
    // Zeroing the struct gives a value to outputs that are written only in part, such as the y of
    // v_fogdepth.
    w.F("  VS_OUT Out = (VS_OUT)0;\t\t\t\t\t\t\t   \n");

    // Vertices the CPU has transformed and lit.
    if (!hw) {
        if (texturing) {
            if (texProj)
                w.F("%s", through ? "  Out.v_texcoord = float3(In.texcoord.x, In.texcoord.y, 1.0);\n"
                                  : "  Out.v_texcoord = In.texcoord;\n");
            else
                w.F("  Out.v_texcoord = In.texcoord.xy;\n");
        }
        w.F("  Out.v_color0 = In.color0;\n");
        if (lmode)
            w.F("  Out.v_color1 = In.color1.rgb;\n");
        // In.position.w is the fog depth on this path, which is why the position products below
        // put 1.0 in its place.
        if (fog)
            w.F("  Out.v_fogdepth.x = In.position.w;\n");
        if (through)
            w.F("  Out.gl_Position = mul(float4(In.position.xyz, 1.0), u_proj_through);\n");
        else if (depthRound)
            w.F("  Out.gl_Position = depthRoundZVP(mul(float4(In.position.xyz, 1.0), u_proj));\n");
        else
            w.F("  Out.gl_Position = mul(float4(In.position.xyz, 1.0), u_proj);\n");
        // The path must end here: the code below names constants such as u_world and u_view that
        // are declared only for hardware transform.
        w.F("  return Out;\n");
        w.F("}\n");
        return w.Ok();
    }

    // Position and normal; matrices multiply row vectors from the left. The weights reach the
    // bone matrices as decoded.
    const char *minus = reverseNormal ? "-" : "";
    if (skinning) {
        if (numBones == 1) {
            // The statement is left open so that the loop can append further terms; the semicolon
            // is written after both branches.
            w.F("  float4x3 skinMatrix = mul(In.a_w1, u_bone0)");
        } else {
            w.F("  float4x3 skinMatrix = mul(In.a_w1.x, u_bone0)");
            // Adds one weighted matrix per remaining bone. Three bones give a_w1.x, a_w1.y and
            // a_w1.z; with five, the last weight is the scalar a_w2 and takes no component suffix.
            for (int i = 1; i < numBones; ++i)
                w.F(" + mul(In.%s, u_bone%i)", numBones == 5 && i == 4 ? "a_w2" : kWeightNames[i], i);
        }
        w.F(";\n");
        w.F("  float3 skinnedpos = mul(float4(In.position.xyz, 1.0), skinMatrix);\n");
        w.F("  float3 worldpos = mul(float4(skinnedpos, 1.0), u_world);\n");
        // The w of 0.0 keeps the matrix translation out of the normal. A vertex without one uses
        // the z axis, which is still reversed and skinned like a real normal.
        if (hasNormal)
            w.F("  float3 skinnednormal = mul(float4(%sIn.normal, 0.0), skinMatrix);\n", minus);
        else
            w.F("  float3 skinnednormal = mul(float4(0.0, 0.0, %s1.0, 0.0), skinMatrix);\n", minus);
        w.F("  float3 worldnormal = normalize(mul(float4(skinnednormal, 0.0), u_world));\n");
    } else {
        w.F("  float3 worldpos = mul(float4(In.position.xyz, 1.0), u_world);\n");
        // Unlike the skinned case, a missing normal here becomes a fixed world-space z axis,
        // neither reversed nor transformed.
        if (hasNormal)
            w.F("  float3 worldnormal = normalize(\tmul(float4(%sIn.normal, 0.0), u_world));\n", minus);
        else
            w.F("  float3 worldnormal = float3(0.0, 0.0, 1.0);\n");
    }
    // Kept in a variable of its own because the fog output at the end reads viewPos.z.
    w.F("  float4 viewPos = float4(mul(float4(worldpos, 1.0), u_view), 1.0);\n");
    w.F("%s", depthRound ? "  Out.gl_Position = depthRoundZVP(mul(viewPos, u_proj));\n"
                         : "  Out.gl_Position = mul(viewPos, u_proj);\n");

    // Lighting.
    if (lighting) {
        // Alpha is settled here as ambient alpha times material alpha; the lights below add to rgb
        // only.
        w.F("  float4 lightSum0 = u_ambient * %s + float4(u_matemissive, 0.0);\n", ambientSource);
        // The loop adds to lightSum1 for fully used lights with a nonzero computation, so
        // specularIsZero may hold only when there are none.
        if (!lights.specularIsZero)
            w.F("  float3 lightSum1 = 0;\n");
        if (!lights.diffuseIsZero) {
            w.F("  float3 toLight;\n");
            w.F("  float3 diffuse;\n");
        }
        // Types other than 0 use both variables, so distanceNeeded must be set as soon as one such
        // light is fully used.
        if (lights.distanceNeeded) {
            w.F("  float distance;\n");
            w.F("  float lightScale;\n");
        }
        for (int i = 0; i < 4; ++i) {
            if (lights.use[i] != LightFull)
                continue;
            const int type = lights.type[i];
            if (type != 0) {
                w.F("  toLight = u_lightpos%i - worldpos;\n", i);
                w.F("  distance = length(toLight);\n");
                w.F("  toLight /= distance;\n");
            } else {
                // For type 0 the position constant serves directly as the direction to the light
                // and is not normalized here.
                w.F("  toLight = u_lightpos%i;\n", i);
            }
            if (lights.computation[i] == 2) {
                // pow of a negative base is undefined; the clamp keeps the term at zero for a
                // surface facing away, as the GLSL writer does.
                w.F("  float dot%i = pow(max(dot(toLight, worldnormal), 0.0), u_matspecular.a);\n", i);
            } else {
                w.F("  float dot%i = dot(toLight, worldnormal);\n", i);
            }
            const char *scale = "";
            if (type == 1) {
                // The reciprocal of constant, linear and quadratic terms. Attenuation (1, 0, 0.25)
                // at distance 2 gives 1 / 2 = 0.5; a sum below 1 is capped at a scale of 1.
                w.F("  lightScale = clamp(1.0 / dot(u_lightatt%i, float3(1.0, distance, distance*distance)), 0.0, "
                    "1.0);\n",
                    i);
                scale = " * lightScale";
            } else if (type >= 2) {
                // toLight has unit length by now, so this is a cosine and larger means nearer the
                // axis: 0.9 against a limit of 0.8 is inside the cone. Outside, the zero scale
                // removes the light's ambient part too.
                w.F("  float angle%i = dot(normalize(u_lightdir%i), toLight);\n", i, i);
                w.F("  if (angle%i >= u_lightangle%i) {\n", i, i);
                w.F("    lightScale = clamp(1.0 / dot(u_lightatt%i, float3(1.0, distance, distance*distance)), 0.0, "
                    "1.0) * pow(angle%i, u_lightspotCoef%i);\n",
                    i, i, i);
                w.F("  } else {\n");
                w.F("    lightScale = 0.0;\n");
                w.F("  }\n");
                scale = " * lightScale";
            }
            // Must be written before the specular step, which reuses the same dot variable. The
            // max drops light from behind the surface.
            w.F("  diffuse = (u_lightdiffuse%i * %s) * max(dot%i, 0.0);\n", i, diffuseSource, i);
            if (lights.computation[i] != 0) {
                // The half vector uses a constant z axis as the view direction, so highlights do
                // not depend on the camera position.
                w.F("  dot%i = dot(normalize(toLight + float3(0.0, 0.0, 1.0)), worldnormal);\n", i);
                // Keeps pow away from a zero or negative base and skips highlights on surfaces
                // turned away.
                w.F("  if (dot%i > 0.0)\n", i);
                w.F("    lightSum1 += u_lightspecular%i * %s * (pow(dot%i, u_matspecular.a) %s);\n", i,
                    specularSource, i, scale);
            }
            w.F("  lightSum0.rgb += (u_lightambient%i * %s.rgb + diffuse)%s;\n", i, ambientSource, scale);
        }
    }

    // Output colours.
    if (lighting) {
        // With separate specular the two sums leave in their own outputs; otherwise specular is
        // folded into v_color0. Its added alpha is 0.0, so it never changes the output alpha.
        if (lmode) {
            w.F("  Out.v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
            w.F("%s", lights.specularIsZero ? "  Out.v_color1 = float3(0, 0, 0);\n"
                                            : "  Out.v_color1 = clamp(lightSum1, 0.0, 1.0);\n");
        } else if (lights.specularIsZero) {
            w.F("  Out.v_color0 = clamp(lightSum0, 0.0, 1.0);\n");
        } else {
            w.F("  Out.v_color0 = clamp(clamp(lightSum0, 0.0, 1.0) + float4(lightSum1, 0.0), 0.0, 1.0);\n");
        }
    } else {
        // u_matambientalpha is declared for hardware transform whether or not lighting is on,
        // which this fallback needs.
        w.F("%s", hasColor ? "  Out.v_color0 = In.color0;\n" : "  Out.v_color0 = u_matambientalpha;\n");
        if (lmode)
            w.F("  Out.v_color1 = float3(0, 0, 0);\n");
    }

    // Texture coordinates; the texture-coordinate format's scale is not applied here either.
    if (texturing) {
        if (uvGen == 0 || uvGen == 3) {
            // Prescaled coordinates get the scale but no offset, so a vertex without coordinates
            // yields zero instead of the offset.
            if (prescale)
                w.F("%s", hasTexcoord ? "  Out.v_texcoord = In.texcoord * u_uvscaleoffset.xy;\n"
                                      : "  Out.v_texcoord = float2(0.0, 0.0);\n");
            else
                w.F("%s", hasTexcoord ? "  Out.v_texcoord = In.texcoord * u_uvscaleoffset.xy + u_uvscaleoffset.zw;\n"
                                      : "  Out.v_texcoord = u_uvscaleoffset.zw;\n");
        } else if (uvGen == 1) {
            const char *source;
            // Sources are the vertex's own values before skinning and the world transform. Cases 2
            // and 3 differ only in normalizing the normal, and a missing normal becomes the z
            // axis, not reversed.
            switch (key.Bits(VsKey::UvProjSource, 2)) {
            case 0: source = "float4(In.position.xyz, 1.0)"; break;
            case 1: source = hasTexcoord ? "float4(In.texcoord.xy, 0.0, 1.0)" : "float4(0.0, 0.0, 0.0, 1.0)"; break;
            case 2:
                source = !hasNormal      ? "float4(0.0, 0.0, 1.0, 1.0)"
                         : reverseNormal ? "float4(normalize(-In.normal), 1.0)"
                                         : "float4(normalize(In.normal), 1.0)";
                break;
            default:
                source = !hasNormal      ? "float4(0.0, 0.0, 1.0, 1.0)"
                         : reverseNormal ? "float4(-In.normal, 1.0)"
                                         : "float4(In.normal, 1.0)";
                break;
            }
            // The 4x3 matrix yields three components; only x and y are scaled, and the offset in
            // zw is not added.
            w.F("  Out.v_texcoord.xyz = mul(%s,u_texmtx) * float3(u_uvscaleoffset.xy, 1.0);\n", source);
        } else {
            // In this mode the projection source bits pick the light for u and EnvLight1 the one
            // for v. Each cosine maps from -1..1 to 0..1 before scaling, so a right angle gives
            // 0.5. The light plan must not mark either light LightOff, or its u_lightpos would be
            // undeclared.
            const uint32_t l0 = key.Bits(VsKey::UvProjSource, 2), l1 = key.Bits(VsKey::EnvLight1, 2);
            w.F("  Out.v_texcoord.xy = u_uvscaleoffset.xy * float2(1.0 + dot(normalize(u_lightpos%u), worldnormal), "
                "1.0 + dot(normalize(u_lightpos%u), worldnormal)) * 0.5;\n",
                l0, l1);
        }
    }

    // A linear ramp over view depth, not clamped here: with u_fogcoef = (100, 0.02), a z of -50
    // gives 1.0 and -75 gives 0.5.
    if (fog)
        w.F("  Out.v_fogdepth.x = (viewPos.z + u_fogcoef.x) * u_fogcoef.y;\n");
    w.F("  return Out;\n");
    w.F("}\n");
    return w.Ok();
}
