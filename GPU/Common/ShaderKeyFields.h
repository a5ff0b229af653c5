#pragma once

// Where the fields of the vertex and fragment shader keys sit, and what the vertex key says
// about the four lights: the decoding every backend's shader writers share. The shader text
// itself stays with each language's writer.

#include <cstdint>
#include <cstdio>

#include "GPU/Common/ShaderId.h"

// Vertex shader key fields (bit, width).
namespace VsKey {
constexpr int SeparateSpecular = 0;
constexpr int Through = 1;
constexpr int Fog = 2;
constexpr int HasColor = 3;
constexpr int Texturing = 4;
constexpr int TexProjection = 6;
constexpr int HardwareTransform = 8;
constexpr int HasNormal = 9;
constexpr int ReverseNormal = 10;
constexpr int HasTexcoord = 11;
constexpr int UvGenMode = 16;         // 2 bits
constexpr int UvProjSource = 18;      // 2 bits; envLight0 in environment-map mode
constexpr int EnvLight1 = 20;         // 2 bits
constexpr int BoneCountMinus1 = 22;   // 3 bits
constexpr int Skinning = 30;
constexpr int LightComputation = 32;  // 2 bits at 32 + 4i
constexpr int LightType = 34;         // 2 bits at 34 + 4i
constexpr int MaterialUpdate = 48;    // 3 bits
constexpr int LightOn = 52;           // bit 52 + i
constexpr int Lighting = 56;
constexpr int WeightFormat = 57;      // 2 bits
constexpr int TexcoordFormat = 60;    // 2 bits
constexpr int FlatShading = 62;
}  // namespace VsKey

// Fragment shader key fields (bit, width).
namespace FsKey {
constexpr int Clear = 0;
constexpr int Texturing = 1;
constexpr int TexFunction = 2;  // 3 bits
constexpr int TexAlpha = 5;
constexpr int ShaderTexClamp = 7;
constexpr int ClampS = 8;
constexpr int ClampT = 9;
constexpr int TexOffset = 10;
constexpr int SeparateSpecular = 11;
constexpr int AlphaTest = 12;
constexpr int AlphaTestFunc = 13;  // 3 bits
constexpr int AlphaTestZero = 16;
constexpr int ColorTest = 17;
constexpr int ColorTestFunc = 18;  // 2 bits
constexpr int ColorTestZero = 20;
constexpr int Fog = 21;
constexpr int TexProjection = 22;
constexpr int ColorDoubling = 23;
constexpr int StencilToAlpha = 24;  // 2 bits
constexpr int StencilSource = 26;   // 4 bits
constexpr int LogicOpReplace = 30;  // 2 bits
constexpr int BlendReplace = 32;    // 3 bits
constexpr int BlendEquation = 35;   // 3 bits
constexpr int BlendSrcFactor = 38;  // 4 bits
constexpr int BlendDstFactor = 42;  // 4 bits
constexpr int FlatShading = 46;
constexpr int BgraTexture = 47;
}  // namespace FsKey

// The comparison that fails the alpha test and the colour test, by GE function; null: the test
// never passes.
inline const char *const kAlphaTestFail[8] = {nullptr, nullptr, " != ", " == ", " >= ", " > ", " <= ", " < "};
inline const char *const kColorTestFail[4] = {nullptr, nullptr, " != ", " == "};

// Decoded 8- and 16-bit weights and texture coordinates lie in 0..1 while the GE's fixed point
// reaches 255/128 and 65535/32768: the factor, by the key's 2-bit format, that restores them.
inline const char *ComponentScaleSuffix(uint32_t format) {
    static const char *const kSuffix[4] = {"", " * 1.9921875", " * 1.999969482421875", ""};
    return kSuffix[format & 3];
}

enum LightUse { LightOff = 0, LightShade = 1, LightFull = 2 };

// What the lights need in a hardware-transform vertex shader.
struct VertexLightPlan {
    int use[4] = {LightOff, LightOff, LightOff, LightOff};
    int computation[4];  // 0 diffuse, 1 specular, 2 powered diffuse
    int type[4];         // 0 directional, 1 point, 2 and 3 spot
    // Over the fully lit lights.
    bool diffuseIsZero = true;
    bool specularIsZero = true;
    bool distanceNeeded = false;
};

inline VertexLightPlan PlanVertexLights(const VertexShaderKey &key) {
    VertexLightPlan plan;
    for (int i = 0; i < 4; ++i) {
        plan.computation[i] = int(key.Bits(VsKey::LightComputation + 4 * i, 2));
        plan.type[i] = int(key.Bits(VsKey::LightType + 4 * i, 2));
    }
    if (!key.Bit(VsKey::HardwareTransform))
        return plan;
    // An environment map needs only the positions of its two lights; a light that is on is
    // lit in full whatever else it serves.
    if (key.Bits(VsKey::UvGenMode, 2) == 2) {
        plan.use[key.Bits(VsKey::UvProjSource, 2)] = LightShade;
        plan.use[key.Bits(VsKey::EnvLight1, 2)] = LightShade;
    }
    for (int i = 0; i < 4; ++i) {
        if (!key.Bit(VsKey::Lighting) || !key.Bit(VsKey::LightOn + i))
            continue;
        plan.use[i] = LightFull;
        plan.diffuseIsZero = false;
        if (plan.computation[i] != 0)
            plan.specularIsZero = false;
        if (plan.type[i] != 0)
            plan.distanceNeeded = true;
    }
    return plan;
}

// The alpha that carries the stencil value, by the key's stencil source: the reference value,
// zero, one (invert), or one step of a 4- or 8-bit increment or decrement. Keep (3) writes zero
// and leaves the stored alpha to the colour mask.
struct StencilAlphaText {
    char text[24];
};
inline StencilAlphaText StencilReplacedAlpha(uint32_t source) {
    StencilAlphaText alpha;
    switch (source) {
    case 0: snprintf(alpha.text, sizeof(alpha.text), "u_stencilReplaceValue"); break;
    case 2:
    case 4: snprintf(alpha.text, sizeof(alpha.text), "1.0"); break;
    case 5:
    case 7: snprintf(alpha.text, sizeof(alpha.text), "%f", 1.0 / 15.0); break;
    case 6:
    case 8: snprintf(alpha.text, sizeof(alpha.text), "%f", 1.0 / 255.0); break;
    default: snprintf(alpha.text, sizeof(alpha.text), "0.0"); break;
    }
    return alpha;
}

// The texture coordinates wrapped or clamped in the shader (u_texclamp: x, y the wrap size,
// z, w the clamp margin; u_texclampoff: the texture's offset inside a larger target), from the
// interpolated coordinates named texcoord, divided by z first for projection since the
// clamped sample never uses the projective call. wrapFn is the language's floating modulo;
// uniformPrefix is what the two uniform names follow ("base." where they sit in a block).
struct ClampedCoordText {
    char u[192];
    char v[192];
};
inline ClampedCoordText ShaderClampedCoords(const FragmentShaderKey &key, const char *texcoord, const char *wrapFn,
                                            const char *uniformPrefix = "u_") {
    const char *const p = uniformPrefix;
    ClampedCoordText out;
    const bool proj = key.Bit(FsKey::TexProjection);
    const bool offset = key.Bit(FsKey::TexOffset);
    char u[64], v[64];
    if (proj) {
        snprintf(u, sizeof(u), "(%s.x / %s.z)", texcoord, texcoord);
        snprintf(v, sizeof(v), "(%s.y / %s.z)", texcoord, texcoord);
    } else {
        snprintf(u, sizeof(u), "%s.x", texcoord);
        snprintf(v, sizeof(v), "%s.y", texcoord);
    }
    char closeU[48] = "", closeV[48] = "";
    if (offset) {
        snprintf(closeU, sizeof(closeU), " + %stexclampoff.x)", p);
        snprintf(closeV, sizeof(closeV), " + %stexclampoff.y)", p);
    }
    if (key.Bit(FsKey::ClampS))
        snprintf(out.u, sizeof(out.u), "%sclamp(%s, %stexclamp.z, %stexclamp.x - %stexclamp.z)%s", offset ? "(" : "", u,
                 p, p, p, closeU);
    else
        snprintf(out.u, sizeof(out.u), "%s%s(%s, %stexclamp.x)%s", offset ? "(" : "", wrapFn, u, p, closeU);
    if (key.Bit(FsKey::ClampT))
        snprintf(out.v, sizeof(out.v), "%sclamp(%s, %stexclamp.w, %stexclamp.y - %stexclamp.w)%s", offset ? "(" : "", v,
                 p, p, p, closeV);
    else
        snprintf(out.v, sizeof(out.v), "%s%s(%s, %stexclamp.y)%s", offset ? "(" : "", wrapFn, v, p, closeV);
    return out;
}
