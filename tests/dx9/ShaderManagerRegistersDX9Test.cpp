// The registers the HLSL writers declare against the ones the shader manager writes: for every
// constant a shader text declares, marking its group must write exactly that register range.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderId.h"
#include "GPU/Directx9/PixelShaderGeneratorDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/DebugOutput.h"
#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "tests/gpu/GpuTestState.h"
#include "HlslTextParsing.h"

using namespace gpu_test;

namespace {

// Fields are packed from bit 0 upwards. The skinned type below adds its weight fields at bits 9
// and 14, while kVtThrough starts from other fields and sets bit 23.
constexpr uint32_t kVtTransform = 3 | 7 << 2 | 3 << 5 | 3 << 7;
// The field at bit 14 holds one less than the number of weights, so 7 stands for eight.
constexpr uint32_t kVtSkinned8 = kVtTransform | 3 << 9 | 7 << 14;  // eight float weights
constexpr uint32_t kVtThrough = 2 | 7 << 2 | 2 << 7 | 1u << 23;

// One constant register holds four floats. A float4x3 stored by columns needs three registers, one
// for each column of four values. A type not named here counts as one register, so a new matrix
// type in the shader texts needs its own line.
int RegistersOf(const std::string &type) {
    if (type == "float4x4")
        return 4;
    if (type == "float4x3")
        return 3;
    return 1;
}

// Which group uploads each constant.
std::map<std::string, uint32_t> GroupOfConstant() {
    // Some constants share a bit: DirtyShaderBlend covers both blend colours and DirtyTexClamp
    // both clamp constants. A declared name that is missing here fails the lookup in the test, and
    // a name that no state declares fails its last loop.
    std::map<std::string, uint32_t> groups = {
        {"u_proj", DirtyProjMatrix},
        {"u_proj_through", DirtyProjThroughMatrix},
        {"u_view", DirtyViewMatrix},
        {"u_world", DirtyWorldMatrix},
        {"u_texmtx", DirtyTexMatrix},
        {"u_uvscaleoffset", DirtyUvScaleOffset},
        {"u_fogcoef", DirtyFogCoef},
        {"u_ambient", DirtyAmbient},
        {"u_matambientalpha", DirtyMatAmbientAlpha},
        {"u_matdiffuse", DirtyMatDiffuse},
        {"u_matspecular", DirtyMatSpecular},
        {"u_matemissive", DirtyMatEmissive},
        {"u_depthRange", DirtyDepthRange},
        {"u_texenv", DirtyTexEnv},
        {"u_alphacolorref", DirtyAlphaColorRef},
        {"u_alphacolormask", DirtyAlphaColorMask},
        {"u_fogcolor", DirtyFogColor},
        {"u_stencilReplaceValue", DirtyStencilReplaceValue},
        {"u_blendFixA", DirtyShaderBlend},
        {"u_blendFixB", DirtyShaderBlend},
        {"u_texclamp", DirtyTexClamp},
        {"u_texclampoff", DirtyTexClamp},
    };
    // The shifts rely on the bits of the eight bones being consecutive, as the loop below does for
    // the four lights: u_bone3 belongs to DirtyBoneMatrix0 << 3.
    for (int i = 0; i < 8; i++)
        groups["u_bone" + std::to_string(i)] = DirtyBoneMatrix0 << i;
    for (int i = 0; i < 4; i++) {
        // The eight constants of a light share its one bit, so marking light 2 covers u_lightpos2
        // through u_lightambient2.
        for (const char *light : {"u_lightpos", "u_lightdir", "u_lightatt", "u_lightangle",
                                  "u_lightspotCoef", "u_lightdiffuse", "u_lightspecular",
                                  "u_lightambient"})
            groups[light + std::to_string(i)] = DirtyLight0 << i;
    }
    return groups;
}

// set runs after the registers are reset and the target and texture sizes are filled in, so a
// state may change them. vertexType goes to register 0x12 and is also passed to the key and to
// SelectShaders.
struct State {
    const char *name;
    int prim;
    uint32_t vertexType;
    std::function<void()> set;
};

// Between them these states declare every constant.
const State kStates[] = {
    {"skinned, four full lights, texture matrix, fog, depth rounding", 3, kVtSkinned8,
     [] {
         SetReg(0x17, 1);
         for (int i = 0; i < 4; i++)
             SetReg(0x18 + i, 1);
         // Directional, point with specular, spot with powered diffuse, spot.
         SetReg(0x5F, 0x000);
         // The bits from 8 up choose the kind of light and the low bits its calculation: 0x101 is
         // a point light with specular, 0x202 a spot light with powered diffuse.
         SetReg(0x60, 0x101);
         SetReg(0x61, 0x202);
         SetReg(0x62, 0x200);
         SetReg(0x1E, 1);
         SetReg(0xC0, 1 | 1 << 8);
         SetReg(0x1F, 1);
         // Depth rounding comes from a feature flag, not from a GE register. It is ORed in so that
         // the other flags stay as they are.
         geDerived.featureFlags |= GpuFeature::VertexDepthRound;
     }},
    // Spot lights with specular declare every register a light has.
    {"four spot lights with specular", 3, kVtTransform,
     [] {
         SetReg(0x17, 1);
         for (int i = 0; i < 4; i++) {
             SetReg(0x18 + i, 1);
             SetReg(0x5F + i, 0x201);
         }
     }},
    {"textured with uv scale", 3, kVtTransform, [] { SetReg(0x1E, 1); }},
    {"through mode", 3, kVtThrough, [] { SetReg(0x1E, 1); }},
    {"texture blend, tests, fog, shader clamp", 3, kVtTransform,
     [] {
         SetReg(0x1E, 1);
         SetReg(0xC9, 2);
         SetReg(0x1F, 1);
         SetReg(0x22, 1);
         SetReg(0xDB, 6 | 0x80 << 8 | 0xF0 << 16);
         SetReg(0x27, 1);
         SetReg(0xD8, 2);
         SetReg(0xD9, 0x112233);
         SetReg(0xDA, 0xF0E0D0);
         // The clamp flag and the texture offset are derived values, so they are set directly. The
         // last loop of the test needs some state to declare both u_texclamp and u_texclampoff.
         geDerived.textureKeyFlags[1] = 1;
         geDerived.curTextureXOffset = 16;
     }},
    {"stencil replace", 3, kVtTransform,
     [] {
         SetReg(0xD2, 3);
         SetReg(0x24, 1);
         SetReg(0xDC, 7 | 0x80 << 8 | 0xFF << 16);
         // The third byte is the operation for a passing test, and 2 there is replace.
         SetReg(0xDD, 2 << 16);
     }},
    {"fixed blend colours", 3, kVtTransform,
     [] {
         SetReg(0xD2, 3);
         SetBlend(10, 10);
         SetReg(0xE0, 0x336699);
         SetReg(0xE1, 0x112233);
     }},
};

// For each state the test writes both shader texts itself and reads the declared registers from
// them. It then marks one constant's group at a time, selects the shaders again and looks in the
// device's call log for an upload of that range.
TEST(ShaderManagerRegistersDX9Test, EveryDeclaredConstantIsWrittenAtItsRegister) {
    Config savedConfig = g_Config;
    ApplySettingDefaults(g_Config);
    g_Config.sReportingHost = "";
    g_Config.bHardwareTransform = true;
    g_Config.bSoftwareSkinning = false;
    g_Config.bPrescaleUVCoords = false;
    IDirect3DDevice9 device;
    d3dDevice = &device;
    const D3DCompileFunction savedCompile = d3dCompileFunction;
    d3dCompileFunction = RecordingD3DCompile;
    recordingCompiler.Reset();
    const platform::DebugOutputHook savedHook =
        platform::SetDebugOutputHook([](const char *) {});

    const std::map<std::string, uint32_t> groups = GroupOfConstant();
    std::set<std::string> declared;
    {
        // The inner scope destroys the manager while d3dDevice still points at the device and the
        // recording compiler is still installed.
        ShaderManagerDX9 manager;
        std::vector<char> text(kHlslShaderTextCapacity);
        for (const State &state : kStates) {
            SCOPED_TRACE(state.name);
            ResetGeState();
            geDerived.curRTWidth = 480;
            geDerived.curRTHeight = 272;
            geDerived.curRTRenderWidth = 480;
            geDerived.curRTRenderHeight = 272;
            geDerived.curTextureWidth = 256;
            geDerived.curTextureHeight = 256;
            SetReg(0x12, state.vertexType);
            state.set();

            VertexShaderKey vertexKey;
            ComputeVertexShaderKey(vertexKey, state.vertexType, HardwareTransformAllowed(state.prim));
            FragmentShaderKey fragmentKey;
            ComputeFragmentShaderKey(fragmentKey);
            struct Stage {
                const char *call;
                std::vector<HlslConstantDeclaration> declarations;
            };
            ASSERT_TRUE(VertexShaderWriterHLSL(vertexKey, text.data(), text.size()));
            std::vector<Stage> stages = {{"SetVertexShaderConstantF", HlslConstantDeclarations(text.data())}};
            // The pixel shader writer fills the same buffer, so the vertex shader's declarations
            // have to be parsed before this call.
            ASSERT_TRUE(PixelShaderWriterHLSL(fragmentKey, text.data(), text.size()));
            stages.push_back({"SetPixelShaderConstantF", HlslConstantDeclarations(text.data())});

            // This first selection takes up the new state, before the loop below starts marking
            // groups one at a time.
            ASSERT_NE(manager.SelectShaders(state.prim, state.vertexType), nullptr);
            for (const Stage &stage : stages) {
                for (const HlslConstantDeclaration &d : stage.declarations) {
                    SCOPED_TRACE(d.type + " " + d.name + " : c" + std::to_string(d.reg));
                    declared.insert(d.name);
                    auto group = groups.find(d.name);
                    ASSERT_NE(group, groups.end()) << "a constant the manager does not know";
                    // Clearing comes before the marking, so the log holds just what this one group
                    // causes.
                    device.ClearCalls();
                    manager.DirtyUniform(group->second);
                    ASSERT_NE(manager.SelectShaders(state.prim, state.vertexType), nullptr);
                    // Each upload is kept as start register and register count: a float4x3 at c8
                    // must appear as "8x3". A wider upload that merely covers the register does
                    // not match, while further uploads from the same group are allowed.
                    std::set<std::string> written;
                    for (const D3DCall &call : device.CallsNamed(stage.call))
                        written.insert(call.args[0] + "x" + call.args[2]);
                    EXPECT_EQ(written.count(std::to_string(d.reg) + "x" +
                                            std::to_string(RegistersOf(d.type))),
                              1u);
                }
            }
        }
    }
    // Nothing the manager writes is left out of the check.
    for (const auto &[name, bits] : groups)
        EXPECT_EQ(declared.count(name), 1u) << name << " is never declared";

    platform::SetDebugOutputHook(savedHook);
    d3dCompileFunction = savedCompile;
    // The device is a local of this test, so the global pointer must not outlive it.
    d3dDevice = nullptr;
    g_Config = savedConfig;
}

}  // namespace
