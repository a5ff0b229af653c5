/*
 * Builds labelled 64-bit shader keys and device descriptions, and installs a device into the
 * global GPU state for the length of a scope. VertexKeys and FragmentKeys combine the bit helpers
 * of the vs and fs namespaces into raw values, which MakeKey splits into the two words of a
 * concrete key type. Devices supplies the records that DeviceScope::Use writes into gpuFeatures
 * and geDerived.featureFlags, the state a writer must see before it runs. So a DeviceScope has to
 * exist first, then Use is called for a device, then text is generated from the keys.
 */
#pragma once

// Shader keys that reach every branch of the two GLSL writers, and the device records the
// writers are run against (the ES ones are faked: detection on this machine never yields them).

#include <cstdint>
#include <string>
#include <vector>

#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/ShaderId.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"

namespace shader_keys {

// Nothing is masked: a value wider than its field spills into the next one, and a negative value
// sets the bits above as well. Taking value as uint64_t is what makes shifts past bit 31 valid;
// bit itself must stay within 0 to 63.
constexpr uint64_t B(int bit, uint64_t value = 1) {
    return value << bit;
}

// Key must be default constructible and have a word array of at least two elements. Bits 0 to 31
// go to word[0] and bits 32 to 63 to word[1], so vs::Lighting, bit 56, ends up as bit 24 of
// word[1].
template <typename Key>
Key MakeKey(uint64_t bits) {
    Key key;
    key.word[0] = uint32_t(bits);
    key.word[1] = uint32_t(bits >> 32);
    return key;
}

// Vertex key fields.
namespace vs {
// The fs namespace reuses several of these names for other positions: Tex is bit 4 here but bit 1
// there. Both sets are plain uint64_t, so the compiler won't notice a constant from the wrong
// namespace.
constexpr uint64_t SepSpec = B(0), Through = B(1), Fog = B(2), Color = B(3), Tex = B(4), TexProj = B(6);
constexpr uint64_t Hw = B(8), Normal = B(9), RevNormal = B(10), Texcoord = B(11), Lighting = B(56), Flat = B(62);
constexpr uint64_t UvGen(int mode) { return B(16, mode); }
constexpr uint64_t ProjSource(int source) { return B(18, source); }
// The first light occupies bits 18 and 19, the same ones as ProjSource, so a key may use one or
// the other. The tables below pair ProjSource with UvGen(1) and EnvLights with UvGen(2).
constexpr uint64_t EnvLights(int l0, int l1) { return B(18, l0) | B(20, l1); }
// The count is stored minus one so that 1 to 8 fit in three bits, with bit 30 telling one bone
// from none. Bones(8) puts 7 in bits 22 to 24. A count of 0 must not be passed: it would become -1
// and flood the higher bits.
constexpr uint64_t Bones(int count) { return B(30) | B(22, count - 1); }
constexpr uint64_t WeightFmt(int format) { return B(57, format); }
constexpr uint64_t TexcoordFmt(int format) { return B(60, format); }
constexpr uint64_t MatUpdate(int bits) { return B(48, bits); }
// A light's computation (0 diffuse, 1 specular, 2 powered diffuse) and type (0 directional,
// 1 point, 2 spot, 3 also spot), without and with its on bit.
constexpr uint64_t LightInfo(int i, int comp, int type) { return B(32 + 4 * i, comp) | B(34 + 4 * i, type); }
// Each light has four bits of description starting at bit 32 and its on bit starting at 52.
// Light(3, 1, 2) sets 1 at bit 44, 2 at bit 46 and the on bit 55, just below Lighting at 56, so i
// must stay within 0 to 3.
constexpr uint64_t Light(int i, int comp, int type) { return LightInfo(i, comp, type) | B(52 + i); }
}  // namespace vs

// Fragment key fields.
namespace fs {
constexpr uint64_t Clear = B(0), Tex = B(1), TexAlpha = B(5), TexClamp = B(7), ClampS = B(8), ClampT = B(9);
constexpr uint64_t TexOffset = B(10), SepSpec = B(11), Fog = B(21), TexProj = B(22), Doubling = B(23);
constexpr uint64_t Flat = B(46), Bgra = B(47);
// Includes the Tex bit, so even TexFunc(0) differs from an untextured key. The function number has
// bits 2 to 4, and 8 would run into TexAlpha.
constexpr uint64_t TexFunc(int f) { return Tex | B(2, f); }
constexpr uint64_t AlphaTest(int func, bool zero) { return B(12) | B(13, func) | B(16, zero); }
constexpr uint64_t ColorTest(int func, bool zero) { return B(17) | B(18, func) | B(20, zero); }
// The source needs four bits, 26 to 29, because values up to 8 are used; the mode has only bits 24
// and 25.
constexpr uint64_t StencilToAlpha(int mode, int source) { return B(24, mode) | B(26, source); }
constexpr uint64_t LogicOp(int mode) { return B(30, mode); }
// Fields are packed without gaps: mode in 32 to 34, equation in 35 to 37, source factor in 38 to
// 41, destination factor in 42 to 45. A destination above 15 would turn on Flat at bit 46.
constexpr uint64_t Blend(int mode, int eq, int src, int dst) { return B(32, mode) | B(35, eq) | B(38, src) | B(42, dst); }
}  // namespace fs

// The name labels the key in a form people can read, and the loops build their varying parts into
// it so that entries stay distinguishable.
struct NamedKey {
    std::string name;
    uint64_t bits;
};

inline std::vector<NamedKey> VertexKeys() {
    using namespace vs;
    // Hand-picked combinations, including ones where an input is requested but absent:
    // hw-mtx-uv-missing selects ProjSource(1) without Texcoord, and hw-env-shade-only describes
    // two lights without their on bits or Lighting.
    std::vector<NamedKey> keys = {
        {"through", Through | Color | Tex},
        {"through-proj-flat", Through | Color | Tex | TexProj | Flat},
        {"through-untextured", Through | Color},
        {"sw-fog-lmode", Tex | Fog | SepSpec | Color},
        {"sw-proj", Tex | TexProj | Fog},
        {"sw-flat", Color | Flat | SepSpec},
        {"hw-bare", Hw},
        {"hw-uv0", Hw | Color | Tex | Texcoord | TexcoordFmt(3) | Fog},
        {"hw-uv0-notexcoord", Hw | Tex | TexcoordFmt(3)},
        {"hw-uv3", Hw | Tex | Texcoord | UvGen(3) | TexcoordFmt(3) | Flat},
        {"hw-mtx-pos", Hw | Tex | TexProj | UvGen(1) | ProjSource(0) | TexcoordFmt(3)},
        {"hw-mtx-uv8", Hw | Tex | TexProj | Texcoord | UvGen(1) | ProjSource(1) | TexcoordFmt(1)},
        {"hw-mtx-uv16", Hw | Tex | TexProj | Texcoord | UvGen(1) | ProjSource(1) | TexcoordFmt(2)},
        {"hw-mtx-uv-missing", Hw | Tex | TexProj | UvGen(1) | ProjSource(1) | TexcoordFmt(0)},
        {"hw-mtx-nnormal", Hw | Tex | TexProj | Normal | UvGen(1) | ProjSource(2) | TexcoordFmt(3)},
        {"hw-mtx-nnormal-rev", Hw | Tex | TexProj | Normal | RevNormal | UvGen(1) | ProjSource(2) | TexcoordFmt(3)},
        {"hw-mtx-normal-rev", Hw | Tex | TexProj | Normal | RevNormal | UvGen(1) | ProjSource(3) | TexcoordFmt(3)},
        {"hw-mtx-normal-missing", Hw | Tex | TexProj | UvGen(1) | ProjSource(3) | TexcoordFmt(3)},
        {"hw-mtx-nnormal-missing", Hw | Tex | TexProj | UvGen(1) | ProjSource(2) | TexcoordFmt(3)},
        {"hw-env-shade-only", Hw | Tex | Normal | UvGen(2) | EnvLights(1, 2) | LightInfo(1, 0, 0) | LightInfo(2, 1, 1) |
                                  TexcoordFmt(3)},
        {"hw-env-lit", Hw | Tex | Normal | Color | UvGen(2) | EnvLights(3, 3) | Lighting | Light(3, 1, 2) |
                           TexcoordFmt(3)},
        {"hw-light-dir-diffuse", Hw | Normal | Color | Lighting | Light(0, 0, 0) | TexcoordFmt(3)},
        {"hw-light-all-lmode", Hw | Normal | Color | Lighting | SepSpec | MatUpdate(7) | Light(0, 1, 0) |
                                   Light(1, 1, 1) | Light(2, 2, 2) | Light(3, 1, 3) | TexcoordFmt(3)},
        {"hw-light-specular-combined", Hw | Normal | Lighting | MatUpdate(7) | Light(1, 1, 1) | TexcoordFmt(3)},
        {"hw-light-lmode-nospec", Hw | Normal | Color | Lighting | SepSpec | MatUpdate(2) | Light(2, 0, 2) |
                                      TexcoordFmt(3)},
        {"hw-light-powered", Hw | Lighting | MatUpdate(1) | Color | Light(0, 2, 0) | Light(1, 2, 1) | TexcoordFmt(3)},
        {"hw-light-nolights", Hw | Lighting | Color | MatUpdate(4) | TexcoordFmt(3)},
        {"hw-light-comp3", Hw | Normal | Lighting | Light(0, 3, 1) | TexcoordFmt(3)},
        {"hw-flat-fog", Hw | Color | Fog | Flat | TexcoordFmt(3)},
        {"hw-nolight-lmode", Hw | Color | SepSpec | TexcoordFmt(3)},
    };
    // Every bone count with each weight format, with and without a (reversed) normal.
    for (int bones = 1; bones <= 8; ++bones) {
        for (int format = 1; format <= 3; ++format) {
            // Cycles through three cases by bone count: 3 and 6 have no normal, 1, 4 and 7 a plain
            // one, 2, 5 and 8 a reversed one. Format 2 adds RevNormal below regardless, so
            // hw-bones1-w2 is reversed and hw-bones3-w2 has the reverse bit with no normal.
            const uint64_t normal = bones % 3 == 0 ? 0 : bones % 3 == 1 ? Normal : Normal | RevNormal;
            keys.push_back({"hw-bones" + std::to_string(bones) + "-w" + std::to_string(format),
                            Hw | Color | Tex | Texcoord | Bones(bones) | WeightFmt(format) | normal | TexcoordFmt(3) |
                                (format == 2 ? Lighting | Light(0, 1, 1) | RevNormal : 0)});
        }
    }
    // Reversal without a normal again, this time with skinning and a directional diffuse light;
    // the loop lights its keys only for weight format 2, with a specular point light.
    keys.push_back({"hw-bones2-nonormal-rev", Hw | Bones(2) | WeightFmt(3) | RevNormal | Lighting | Light(0, 0, 0) |
                                                  TexcoordFmt(3)});
    return keys;
}

inline std::vector<NamedKey> FragmentKeys() {
    using namespace fs;
    // These entries cover interactions between features, such as clamping one axis while wrapping
    // the other, or doubling together with blend mode 5. The loops after the table mostly sweep
    // one field at a time.
    std::vector<NamedKey> keys = {
        {"clear", Clear},
        {"plain", 0},
        {"plain-lmode-flat", SepSpec | Flat},
        {"proj", TexFunc(0) | TexProj | Bgra},
        {"fog", TexFunc(0) | Fog},
        {"fog-lmode", Fog | SepSpec},
        {"clamp-st", TexFunc(0) | TexClamp | ClampS | ClampT},
        {"wrap-st-offset", TexFunc(0) | TexClamp | TexOffset},
        {"clamp-s-wrap-t-proj", TexFunc(1) | TexClamp | ClampS | TexProj},
        {"wrap-s-clamp-t-offset-proj", TexFunc(3) | TexAlpha | TexClamp | ClampT | TexOffset | TexProj},
        {"doubling", TexFunc(0) | Doubling},
        {"doubling-blend5", TexFunc(0) | Doubling | Blend(5, 0, 0, 0)},
        {"blend5", Blend(5, 0, 0, 0)},
        {"alpha+color-nonzero", AlphaTest(4, false) | ColorTest(2, false)},
        {"alpha+color-nonzero-ne", TexFunc(0) | AlphaTest(3, false) | ColorTest(3, false)},
        {"stencil-dual", TexFunc(0) | StencilToAlpha(2, 0) | Blend(2, 0, 2, 3)},
        {"logic-one", LogicOp(1)},
        {"logic-invert", LogicOp(2) | TexFunc(0)},
        {"blend-src-fixed", Blend(2, 0, 10, 11)},
        {"blend-src-alpha-double", Blend(3, 0, 6, 7)},
        {"blend-double-alpha", Blend(4, 0, 6, 8)},
    };
    // Odd functions also get SepSpec, which exercises both settings without doubling the number of
    // keys: texfunc3-alpha has it, texfunc2-alpha doesn't.
    for (int f = 0; f < 8; ++f)
        for (int alpha = 0; alpha < 2; ++alpha)
            keys.push_back({"texfunc" + std::to_string(f) + (alpha ? "-alpha" : ""),
                            TexFunc(f) | (alpha ? TexAlpha : 0) | (f % 2 ? SepSpec : 0)});
    for (int func = 0; func < 8; ++func)
        for (int zero = 0; zero < 2; ++zero)
            keys.push_back({"alpha" + std::to_string(func) + (zero ? "-zero" : ""), TexFunc(0) | AlphaTest(func, zero)});
    for (int func = 0; func < 4; ++func)
        for (int zero = 0; zero < 2; ++zero)
            keys.push_back({"color" + std::to_string(func) + (zero ? "-zero" : ""), ColorTest(func, zero)});
    for (int source = 0; source <= 8; ++source)
        keys.push_back({"stencil-src" + std::to_string(source), StencilToAlpha(1, source) | TexFunc(0)});
    // The destination factor stays at 1, so the keys in this group differ in the source factor
    // alone.
    for (int src : {2, 3, 6, 7, 8, 10, 15})
        keys.push_back({"blend-src" + std::to_string(src), Blend(2, 0, src, 1) | TexFunc(0)});
    for (int eq = 0; eq < 8; ++eq)
        keys.push_back({"copy-eq" + std::to_string(eq), Blend(6, eq, 6, 7) | TexFunc(0)});
    // Source and destination run in opposite directions, so sixteen keys put each 4-bit value on
    // both sides once. Factor 4, for example, gives equation 1, source 4 and destination 11.
    for (int factor = 0; factor < 16; ++factor)
        keys.push_back({"copy-factors" + std::to_string(factor), Blend(6, factor % 3, factor, 15 - factor)});
    return keys;
}

// A device the writers are run against.
struct Device {
    const char *name;
    bool gles;
    int version[3];
    // Copied whole into geDerived.featureFlags. For a GLES device the GlslEs300 bit also decides
    // isGLES3, which is why the ES 3 records can keep version 2.0.0.
    uint32_t featureFlags;
    int vendor = GpuVendorOther;
    int quirks = 0;
    // Independent of the DualSourceBlend flag, so the two can disagree: es100-pvr has the
    // extension but not the flag.
    bool blendFuncExtended = false;
    // The "#version" line glslangValidator checks the text under.
    const char *expectVersion = "";
};

// Initializers are positional, so a new Device field must go at the end or each record here has to
// be adjusted.
inline std::vector<Device> Devices() {
    using namespace GpuFeature;
    return {
        {"gl110", false, {2, 1, 0}, 0, GpuVendorOther, 0, false, "#version 110\n"},
        {"gl130", false, {3, 0, 0}, FragmentDepthRound, GpuVendorOther, 0, false, "#version 130\n"},
        {"gl330", false, {3, 3, 0}, DualSourceBlend | VertexDepthRound | AccurateDepth, GpuVendorOther, 0, false,
         "#version 330\n"},
        {"gl460", false, {4, 6, 0}, DualSourceBlend | FragmentDepthRound | AccurateDepth | DepthSlices256,
         GpuVendorOther, 0, false, "#version 330\n"},
        {"es100", true, {2, 0, 0}, 0, GpuVendorOther, 0, false, "#version 100\n"},
        {"es100-pvr", true, {2, 0, 0}, 0, GpuVendorImagination,
         GpuQuirkPvrBadPrecision | GpuQuirkPvrDriver, true, "#version 100\n"},
        {"es100-pvr-terrible", true, {2, 0, 0}, VertexDepthRound, GpuVendorImagination,
         GpuQuirkPvrBadPrecision | GpuQuirkPvrTerriblePrecision, false, "#version 100\n"},
        {"es300", true, {2, 0, 0}, GlslEs300 | DualSourceBlend | VertexDepthRound | FragmentDepthRound, GpuVendorOther,
         0, true, "#version 300 es\n"},
        {"es300-pvr", true, {2, 0, 0}, GlslEs300, GpuVendorImagination, GpuQuirkPvrBadPrecision, false,
         "#version 300 es\n"},
    };
}

// Puts a device into gpuFeatures and geDerived.featureFlags, and restores what was there.
class DeviceScope {
public:
    // Construct this before changing g_Config as well as before Use, since the values held at this
    // moment are the ones the destructor puts back.
    DeviceScope() : savedFeatures_(gpuFeatures), savedFlags_(geDerived.featureFlags), savedConfig_(g_Config) {}
    ~DeviceScope() {
        gpuFeatures = savedFeatures_;
        geDerived.featureFlags = savedFlags_;
        g_Config = savedConfig_;
    }
    // A copy would hold the same saved state and write it back a second time, possibly over
    // changes made after the first restore.
    DeviceScope(const DeviceScope &) = delete;
    DeviceScope &operator=(const DeviceScope &) = delete;

    // May be called repeatedly in one scope; the saved state is not touched, so the destructor
    // still returns to the state from before the first device.
    void Use(const Device &device) {
        // Starts from a fresh record so that nothing from the real machine or the previous device
        // carries over into fields not set below.
        gpuFeatures = GpuFeatureInfo{};
        gpuFeatures.isGLES = device.gles;
        // Both conditions are needed: a desktop device stays false even if its flags contain
        // GlslEs300.
        gpuFeatures.isGLES3 = device.gles && (device.featureFlags & GpuFeature::GlslEs300);
        for (int i = 0; i < 3; ++i)
            gpuFeatures.version[i] = device.version[i];
        gpuFeatures.vendor = device.vendor;
        gpuFeatures.quirks = device.quirks;
        gpuFeatures.EXT_blend_func_extended = device.blendFuncExtended;
        geDerived.featureFlags = device.featureFlags;
    }

private:
    GpuFeatureInfo savedFeatures_;
    uint32_t savedFlags_;
    // Use leaves the configuration alone; it is saved so that a caller can change settings within
    // the scope without affecting later tests.
    Config savedConfig_;
};

}  // namespace shader_keys
