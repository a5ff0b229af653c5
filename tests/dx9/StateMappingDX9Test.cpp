/*
 * Checks how GE registers and settings become Direct3D 9 render states, scissor, viewport and
 * pending uniform bits. A test writes registers with SetReg, calls ApplyGeStateDX9, and
 * ApplyGeStateLateDX9 where the texture binding or the call log matters, then looks at the
 * device's state, its recorded calls, the dirty bits or the render target. The device and the
 * dxstate cache are shared by all draws of a test and have to agree from the start, since
 * unchanged values are not sent again. Most single mappings sit in one ordered table, and the
 * later tests cover call counts, unresolved blending, depth marking, mask reports and textures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/StateMappingDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/GeTextureReference.h"
#include "tests/support/TestSupport.h"
#include "TestFramebufferManagerDX9.h"

using namespace gpu_test;

namespace {

constexpr int kTriangles = 3;
constexpr int kRectangles = 6;
// This is a bit of the vertex type, so a case selects through mode by writing it to register 0x12.
constexpr uint32_t kThroughMode = 1u << 23;

using Values = std::vector<DWORD>;

using NoTransferManager = TestFramebufferManagerDX9;

// Filled by CollectReport, which is installed as the message observer in SetUp. The list is
// emptied there too, so that a test sees its own messages alone.
std::vector<std::string> reports;

void CollectReport(const char *, const char *text) {
    reports.push_back(text);
}

// The device's view of the state the mapping sets, under names the cases use.
std::map<std::string, Values> ReadDevice(const IDirect3DDevice9 &device) {
    // The values come back in the order the states are listed, and the expected lists in the cases
    // must follow it: "depth" is enable, function, write enable.
    auto rs = [&](std::initializer_list<D3DRENDERSTATETYPE> states) {
        Values values;
        for (D3DRENDERSTATETYPE s : states) {
            DWORD v = 0;
            device.GetRenderState(s, &v);
            values.push_back(v);
        }
        return values;
    };
    RECT scissor;
    device.GetScissorRect(&scissor);
    D3DVIEWPORT9 viewport;
    device.GetViewport(&viewport);
    // The scissor is given by its edges but the viewport by corner and size, so a viewport of
    // {240, 136, 480, 272} ends at 720 and 408. Rounding the depths hides float error: a MinZ of
    // 0.25 is 16383.75 and reads as 16384.
    return {
        {"blend", rs({D3DRS_ALPHABLENDENABLE})},
        {"separate", rs({D3DRS_SEPARATEALPHABLENDENABLE})},
        {"blendFunc", rs({D3DRS_SRCBLEND, D3DRS_DESTBLEND, D3DRS_SRCBLENDALPHA, D3DRS_DESTBLENDALPHA})},
        {"blendOp", rs({D3DRS_BLENDOP, D3DRS_BLENDOPALPHA})},
        {"blendFactor", rs({D3DRS_BLENDFACTOR})},
        {"cull", rs({D3DRS_CULLMODE})},
        {"depth", rs({D3DRS_ZENABLE, D3DRS_ZFUNC, D3DRS_ZWRITEENABLE})},
        {"colorWrite", rs({D3DRS_COLORWRITEENABLE})},
        {"stencil", rs({D3DRS_STENCILENABLE, D3DRS_STENCILFUNC, D3DRS_STENCILREF, D3DRS_STENCILMASK,
                        D3DRS_STENCILFAIL, D3DRS_STENCILZFAIL, D3DRS_STENCILPASS, D3DRS_STENCILWRITEMASK})},
        {"scissor", rs({D3DRS_SCISSORTESTENABLE})},
        {"scissorRect", {DWORD(scissor.left), DWORD(scissor.top), DWORD(scissor.right), DWORD(scissor.bottom)}},
        {"viewport", {viewport.X, viewport.Y, viewport.Width, viewport.Height}},
        // In GE depth units.
        {"depthRange", {DWORD(std::lround(viewport.MinZ * 65535.0f)), DWORD(std::lround(viewport.MaxZ * 65535.0f))}},
    };
}

// Each case starts from a zeroed register file with an 8888 frame buffer, rendering to a
// 960 x 544 target for a 480 x 272 buffer (twice the size).
class StateMappingDX9Test : public ::testing::Test {
protected:
    // Global settings and emulation parameters are saved before anything changes them. d3dDevice
    // must point at the fixture's device before dxstate.Restore(), which sends the fresh cache's
    // values to it.
    void SetUp() override {
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        savedParams_ = *CurrentEmulationParameters();
        CurrentEmulationParameters()->pixelWidth = 960;
        CurrentEmulationParameters()->pixelHeight = 544;
        CompatReport::Startup();
        reports.clear();
        CompatReport::SetMessageObserver(CollectReport);
        d3dDevice = &device;
        dxstate = D3DRenderStateCache();
        dxstate.Restore();  // the device starts as the cache believes it is
        ResetDraw();
        target_.renderWidth = 960;
        target_.renderHeight = 544;
        target_.bufferWidth = 480;
        target_.bufferHeight = 272;
        // The mapping reaches the target and the pending bits through these pointers into the
        // fixture. No texture cache is attached here; the texture test attaches its own.
        framebuffers_.currentRenderTarget = &target_;
        mapping_.framebufferManager = &framebuffers_;
        mapping_.dirtyUniforms = &dirty_;
    }
    // The global device pointer is cleared before the fixture's members are destroyed, so their
    // destructors run with no device set. The observer is removed before the reporting is torn
    // down.
    void TearDown() override {
        framebuffers_.currentRenderTarget = nullptr;
        d3dDevice = nullptr;
        CompatReport::SetMessageObserver(nullptr);
        CompatReport::Teardown();
        *CurrentEmulationParameters() = savedParams_;
        g_Config = savedConfig_;
        ResetGeState();
    }

    // Resets the GE registers and the options that cases change, but neither the device nor
    // dxstate. Render states left by an earlier draw therefore carry over into the next one.
    void ResetDraw() {
        ResetGeState();
        // Assigned rather than ORed, so a draw starts with this feature alone. The min and
        // absolute difference cases expect real MIN and MAX operations.
        geDerived.featureFlags = GpuFeature::BlendMinMax;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        // Frame buffer format 3 is 8888, which has alpha bits to hold the stencil; the 565 case
        // sets 0 instead.
        SetReg(0xD2, 3);
        g_Config.iRenderingMode = 1;
        g_Config.bDisableSlowFramebufEffects = false;
        g_Config.bAlwaysDepthWrite = false;
        g_Config.bDisableStencilTest = false;
    }

    // at() throws for a name ReadDevice does not know, so a misspelt name fails the test instead
    // of comparing with an empty list.
    Values Read(const std::string &name) const { return ReadDevice(device).at(name); }

    Config savedConfig_;
    EmulationParameters savedParams_;
    IDirect3DDevice9 device;
    EmulatedFramebuffer target_{};
    NoTransferManager framebuffers_;
    // Nothing in these tests uploads uniforms, so bits gather here until a test sets it back to 0.
    UniformDirtyBits dirty_ = 0;
    StateMappingDX9 mapping_;
};

// Names in expected are the ones compared; a group that is not listed is not checked for that
// case.
struct StateCase {
    const char *name;
    std::function<void()> setGe;
    std::map<std::string, Values> expected;
    int prim = kTriangles;
};

// The order is part of the data. "depth test off keeps the rest" expects LESS without writes
// because the case before it left them, and several stencil expectations repeat values from the
// 565 case. A case added or moved in between can change what later ones must expect.
const std::vector<StateCase> &StateCases() {
    static const std::vector<StateCase> cases = {
        {"alpha blending keeps the stored alpha", [] { SetBlend(2, 3); },
         {{"blend", {TRUE}},
          {"separate", {TRUE}},
          {"blendFunc", {D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLEND_ZERO, D3DBLEND_ONE}},
          {"blendOp", {D3DBLENDOP_ADD, D3DBLENDOP_ADD}}}},
        {"white and black fixed colours leave blending off",
         [] {
             SetBlend(10, 10);
             // A white source factor and a black destination factor give source * 1 + destination
             // * 0, the same result as no blending.
             SetReg(0xE0, 0xFFFFFF);
             SetReg(0xE1, 0);
         },
         {{"blend", {FALSE}}}},
        {"another fixed colour becomes the blend factor, red and blue exchanged",
         [] {
             SetBlend(10, 10);
             // GE colours keep red in the low byte: 0x804020 is blue 80, green 40, red 20. As
             // A8R8G8B8 with full alpha that is 0xFF204080. The white destination colour needs no
             // constant and becomes D3DBLEND_ONE.
             SetReg(0xE0, 0x804020);
             SetReg(0xE1, 0xFFFFFF);
         },
         {{"blend", {TRUE}},
          {"blendFunc", {D3DBLEND_BLENDFACTOR, D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLEND_ONE}},
          {"blendFactor", {0xFF204080}}}},
        {"min equation", [] { SetBlend(2, 3, 3); },
         {{"blend", {TRUE}}, {"blendOp", {D3DBLENDOP_MIN, D3DBLENDOP_ADD}}}},
        // Never blended in the shader here, even with slow effects allowed.
        {"absolute difference as max", [] { SetBlend(2, 3, 5); },
         {{"blend", {TRUE}}, {"blendOp", {D3DBLENDOP_MAX, D3DBLENDOP_ADD}}}},
        {"blending off", [] {}, {{"blend", {FALSE}}}},
        {"cull face 0 culls clockwise", [] { SetReg(0x1D, 1); }, {{"cull", {D3DCULL_CW}}}},
        {"cull face 1 culls counter-clockwise",
         [] {
             SetReg(0x1D, 1);
             SetReg(0x9B, 1);
         },
         {{"cull", {D3DCULL_CCW}}}},
        {"cull face 0 straight to the window is the same",
         [] {
             g_Config.iRenderingMode = 0;
             SetReg(0x1D, 1);
         },
         {{"cull", {D3DCULL_CW}}}},
        {"through mode is never culled",
         [] {
             SetReg(0x1D, 1);
             SetReg(0x12, kThroughMode);
         },
         {{"cull", {D3DCULL_NONE}}}},
        {"rectangles are never culled", [] { SetReg(0x1D, 1); }, {{"cull", {D3DCULL_NONE}}}, kRectangles},
        {"culling off", [] { SetReg(0x9B, 1); }, {{"cull", {D3DCULL_NONE}}}},
        {"depth greater with writes",
         [] {
             SetReg(0x23, 1);
             // GE comparison codes are not Direct3D's and have to be translated: 4, 5 and 6 are
             // less, less-equal and greater here, while the D3DCMP values of those are 2, 4 and 5.
             SetReg(0xDE, 6);
         },
         {{"depth", {TRUE, D3DCMP_GREATER, TRUE}}}},
        {"depth less-equal without writes",
         [] {
             SetReg(0x23, 1);
             SetReg(0xDE, 5);
             // A 1 here blocks depth writes, so the expected write enable is the opposite of the
             // register.
             SetReg(0xE7, 1);
         },
         {{"depth", {TRUE, D3DCMP_LESSEQUAL, FALSE}}}},
        {"always depth write does not override the mask here",
         [] {
             g_Config.bAlwaysDepthWrite = true;
             SetReg(0x23, 1);
             SetReg(0xDE, 4);
             SetReg(0xE7, 1);
         },
         {{"depth", {TRUE, D3DCMP_LESS, FALSE}}}},
        {"depth test off keeps the rest", [] {}, {{"depth", {FALSE, D3DCMP_LESS, FALSE}}}},
        {"green masked, alpha unwritten without stencil", [] { SetReg(0xE8, 0x00FF00); },
         {{"colorWrite", {1 | 4}}}},
        {"alpha written by a stencil replace",
         [] {
             SetReg(0x24, 1);
             // The stencil lives in the frame buffer's alpha, so an operation that changes it
             // turns alpha writes on: 7 for the colours plus 8 for alpha gives 0xF.
             SetReg(0xDD, 2 << 16);
         },
         {{"colorWrite", {0xF}}}},
        {"alpha masked by the alpha mask",
         [] {
             SetReg(0x24, 1);
             SetReg(0xDD, 2 << 16);
             SetReg(0xE9, 0xFF);
         },
         {{"colorWrite", {7}}}},
        {"stencil keep never writes alpha", [] { SetReg(0x24, 1); }, {{"colorWrite", {7}}}},
        {"stencil test, operations and write mask",
         [] {
             SetReg(0x24, 1);
             // Function, reference and mask take one byte each from the bottom: 3 is not-equal,
             // then 0x40 and 0xF0.
             SetReg(0xDC, 3 | 0x40 << 8 | 0xF0 << 16);
             // The bytes are the operations for a failed stencil test, a failed depth test and a
             // pass, in that order: 1 is zero, 3 invert and 2 replace.
             SetReg(0xDD, 1 | 3 << 8 | 2 << 16);
             // The GE mask names the bits to protect and Direct3D's the bits to write, so 0x0F
             // becomes 0xF0.
             SetReg(0xE9, 0x0F);
         },
         {{"stencil", {TRUE, D3DCMP_NOTEQUAL, 0x40, 0xF0, D3DSTENCILOP_ZERO, D3DSTENCILOP_INVERT,
                       D3DSTENCILOP_REPLACE, 0xF0}}}},
        {"saturating stencil steps, write mask 0 for 565",
         [] {
             // A 565 buffer has no alpha and so nowhere to keep a stencil value, which is why the
             // write mask comes out as 0.
             SetReg(0xD2, 0);
             SetReg(0x24, 1);
             SetReg(0xDC, 7 | 0x40 << 8 | 0xFF << 16);
             // Codes 4 and 5 are the saturating increment and decrement. The pass code 6 comes out
             // as KEEP.
             SetReg(0xDD, 4 | 5 << 8 | 6 << 16);
         },
         {{"stencil", {TRUE, D3DCMP_GREATEREQUAL, 0x40, 0xFF, D3DSTENCILOP_INCRSAT, D3DSTENCILOP_DECRSAT,
                       D3DSTENCILOP_KEEP, 0}}}},
        {"stencil test off keeps the rest", [] {},
         {{"stencil", {FALSE, D3DCMP_GREATEREQUAL, 0x40, 0xFF, D3DSTENCILOP_INCRSAT, D3DSTENCILOP_DECRSAT,
                       D3DSTENCILOP_KEEP, 0}}}},
        {"scissor scaled to the render target",
         [] {
             SetReg(0xD4, 10 | 20 << 10);
             // Both corners are inclusive, with y from bit 10 up. Doubled for the target, the left
             // edge is 10 * 2 = 20 and the top 20 * 2 = 40, while the right edge is (109 + 1) * 2
             // = 220 and the bottom (69 + 1) * 2 = 140.
             SetReg(0xD5, 109 | 69 << 10);
         },
         {{"scissor", {TRUE}}, {"scissorRect", {20, 40, 220, 140}}}},
        {"scissor straight to the window is not flipped",
         [] {
             // The window is also 960 x 544, so the numbers match the case before. Counted from
             // the bottom edge, the top would be 544 - 140 = 404 instead of 40.
             g_Config.iRenderingMode = 0;
             SetReg(0xD4, 10 | 20 << 10);
             SetReg(0xD5, 109 | 69 << 10);
         },
         {{"scissor", {TRUE}}, {"scissorRect", {20, 40, 220, 140}}}},
        {"whole-target scissor is off", [] { SetReg(0xD5, 479 | 271 << 10); },
         {{"scissor", {FALSE}}, {"scissorRect", {20, 40, 220, 140}}}},
        {"viewport and depth range",
         [] {
             // The scales are half sizes around the centre at 2048, and the offsets are in
             // sixteenths. The left edge is 2048 - 1808 - 240 = 0 and the width 2 * 240 = 480,
             // doubled to 960 for the target.
             SetReg(0x42, Float24(240.0f));
             SetReg(0x43, Float24(-136.0f));
             SetReg(0x45, Float24(2048.0f));
             SetReg(0x46, Float24(2048.0f));
             SetReg(0x4C, (2048 - 240) << 4);
             SetReg(0x4D, (2048 - 136) << 4);
             // The depth range is the centre plus and minus the scale: 32768 - 16384 = 16384 and
             // 32768 + 16384 = 49152.
             SetReg(0x44, Float24(16384.0f));
             SetReg(0x47, Float24(32768.0f));
         },
         {{"viewport", {0, 0, 960, 544}}, {"depthRange", {16384, 49152}}}},
        {"viewport straight to the window is not flipped",
         [] {
             g_Config.iRenderingMode = 0;
             // The left edge is 2048 - 1808 - 120 = 120 and the top 2048 - 1912 - 68 = 68, which
             // double to 240 and 136. The size 240 x 136 doubles to 480 x 272.
             SetReg(0x42, Float24(120.0f));
             SetReg(0x43, Float24(-68.0f));
             SetReg(0x45, Float24(2048.0f));
             SetReg(0x46, Float24(2048.0f));
             SetReg(0x4C, (2048 - 240) << 4);  // half the screen each way, centred at (240, 136)
             SetReg(0x4D, (2048 - 136) << 4);
         },
         {{"viewport", {240, 136, 480, 272}}}},
        {"clear of colour and depth",
         [] {
             // Bit 0 turns clear mode on; 0x100, 0x200 and 0x400 choose colour, alpha with
             // stencil, and depth. The registers set after it ask for culling, another depth
             // function, a stencil test and blending, and the clear has to win over the first
             // three as checked below.
             SetReg(0xD3, 1 | 0x100 | 0x400);
             SetReg(0x1D, 1);
             SetReg(0x23, 1);
             SetReg(0xDE, 0);
             SetReg(0x24, 1);
             SetBlend(2, 3);
         },
         {{"cull", {D3DCULL_NONE}},
          {"depth", {TRUE, D3DCMP_ALWAYS, TRUE}},
          {"colorWrite", {7}},
          {"stencil", {FALSE, D3DCMP_GREATEREQUAL, 0x40, 0xFF, D3DSTENCILOP_INCRSAT, D3DSTENCILOP_DECRSAT,
                       D3DSTENCILOP_KEEP, 0}}}},
        {"clear of alpha and stencil",
         [] { SetReg(0xD3, 1 | 0x200); },
         {{"depth", {TRUE, D3DCMP_ALWAYS, FALSE}},
          {"colorWrite", {8}},
          {"stencil", {TRUE, D3DCMP_ALWAYS, 255, 255, D3DSTENCILOP_REPLACE, D3DSTENCILOP_REPLACE,
                       D3DSTENCILOP_REPLACE, 255}}}},
        {"clear with always depth write still writes no depth",
         [] {
             // Without 0x400 the clear leaves depth alone on the device, whatever the setting
             // says. DepthWritesMarkTheRenderTarget shows that the target is marked in this
             // combination all the same.
             g_Config.bAlwaysDepthWrite = true;
             SetReg(0xD3, 1 | 0x100);
         },
         {{"depth", {TRUE, D3DCMP_ALWAYS, FALSE}}, {"colorWrite", {7}}}},
        {"clear of stencil with the stencil test disabled by setting",
         [] {
             // The setting takes away the stencil enable alone: alpha is still written, and the
             // remaining stencil values are those of an alpha clear.
             g_Config.bDisableStencilTest = true;
             SetReg(0xD3, 1 | 0x200);
         },
         {{"colorWrite", {8}},
          {"stencil", {FALSE, D3DCMP_ALWAYS, 255, 255, D3DSTENCILOP_REPLACE, D3DSTENCILOP_REPLACE,
                       D3DSTENCILOP_REPLACE, 255}}}},
    };
    return cases;
}

// The cases run in order in one test so that each starts from the device state the one before
// left (a case that names a value also shows it was changed back).
TEST_F(StateMappingDX9Test, GeStatesReachTheDeviceAsComputedByHand) {
    for (const StateCase &c : StateCases()) {
        SCOPED_TRACE(c.name);
        // Registers and options start afresh for each case, while the device and the cache keep
        // what the previous case set.
        ResetDraw();
        c.setGe();
        mapping_.ApplyGeStateDX9(c.prim);
        EXPECT_EQ(geDerived.textureKeyFlags[2], 0);  // no shader blending in this backend
        const auto actual = ReadDevice(device);
        for (const auto &[name, values] : c.expected)
            EXPECT_EQ(actual.at(name), values) << name;
        // What the device holds is what the cache believes.
        EXPECT_EQ(actual.at("cull")[0], dxstate.cullMode.get());
        EXPECT_EQ(actual.at("colorWrite")[0], dxstate.colorMask.get());
    }
}

// The first pair of calls brings the device up to date for blending, culling, depth, stencil and
// scissor. Repeating the pair must then send nothing.
TEST_F(StateMappingDX9Test, UnchangedStateMakesNoDeviceCall) {
    SetBlend(10, 10);
    SetReg(0xE0, 0x804020);
    SetReg(0xE1, 0xFFFFFF);
    SetReg(0x1D, 1);
    SetReg(0x23, 1);
    SetReg(0xDE, 4);
    SetReg(0x24, 1);
    SetReg(0xDD, 2 << 16);
    SetReg(0xD4, 10 | 20 << 10);
    SetReg(0xD5, 109 | 69 << 10);
    mapping_.ApplyGeStateDX9(kTriangles);
    mapping_.ApplyGeStateLateDX9();

    device.ClearCalls();
    mapping_.ApplyGeStateDX9(kTriangles);
    mapping_.ApplyGeStateLateDX9();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(device.Calls().empty()) << device.Calls().front().Text();

    // Going from less to greater touches one render state, so exactly one call may follow.
    SetReg(0xDE, 6);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(device.Calls(), std::vector{MakeD3DCall("SetRenderState", D3DRS_ZFUNC, D3DCMP_GREATER)});
}

// Factors and operations with no Direct3D 9 form leave blending off and never reach the
// device, however often they come; the problem is logged once.
TEST_F(StateMappingDX9Test, UnresolvedBlendNeverReachesTheDevice) {
    test_support::LogCapture log;
    // Blending is switched on first, so that the first unresolved setup has something to turn off.
    SetBlend(2, 3);
    mapping_.ApplyGeStateDX9(kTriangles);
    ASSERT_EQ(Read("blend"), Values{TRUE});

    // Each row has a single field with no Direct3D 9 form, in turn a source colour factor, two
    // source alpha factors, the alpha operation and the colour operation.
    const struct {
        uint8_t srcColor, srcAlpha, eqColor, eqAlpha;
    } unresolved[] = {
        {BlendFactorCode::FixedApprox, BlendFactorCode::Zero, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::Src1Alpha, BlendFactorCode::Zero, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::OneMinusSrc1Alpha, BlendEqCode::Add, BlendEqCode::Add},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::Zero, BlendEqCode::Add, 7},
        {BlendFactorCode::SrcAlpha, BlendFactorCode::Zero, 5, BlendEqCode::Add},
    };
    device.ClearCalls();
    for (const auto &u : unresolved) {
        BlendSetup blend{};
        blend.enabled = true;
        blend.srcColor = u.srcColor;
        blend.dstColor = BlendFactorCode::One;
        blend.srcAlpha = u.srcAlpha;
        blend.dstAlpha = BlendFactorCode::One;
        blend.eqColor = u.eqColor;
        blend.eqAlpha = u.eqAlpha;
        EXPECT_FALSE(ApplyBlendSetupDX9(blend));
        EXPECT_EQ(Read("blend"), Values{FALSE});
    }
    // Five setups make one call: the first turns blending off and the other four find it off
    // already. No factor or operation shows up in the log of calls.
    EXPECT_EQ(device.Calls(), std::vector{MakeD3DCall("SetRenderState", D3DRS_ALPHABLENDENABLE, FALSE)});
    EXPECT_EQ(log.Count("Unresolved blend state"), 1);
    // D3DBLEND_FORCE_DWORD is the mark for a factor that cannot be translated, not a value meant
    // for the device.
    EXPECT_EQ(DX9BlendFactor(BlendFactorCode::FixedApprox), DWORD(D3DBLEND_FORCE_DWORD));
}

// Direct3D 9 has one blend-factor colour: constant alpha factors use it too, and the colour goes
// to the device in A8R8G8B8 order.
TEST_F(StateMappingDX9Test, ConstantAlphaUsesTheOneBlendFactorColour) {
    BlendSetup blend{};
    blend.enabled = true;
    blend.srcColor = BlendFactorCode::ConstAlpha;
    blend.dstColor = BlendFactorCode::OneMinusConstAlpha;
    blend.srcAlpha = BlendFactorCode::One;
    blend.dstAlpha = BlendFactorCode::Zero;
    blend.hasBlendColor = true;
    // The input holds alpha, blue, green and red from the top byte down. Exchanging red and blue
    // turns 0x80102030 into 0x80302010, with alpha left in place.
    blend.blendColor = 0x80102030;
    EXPECT_TRUE(ApplyBlendSetupDX9(blend));
    EXPECT_EQ(Read("blendFunc"), (Values{D3DBLEND_BLENDFACTOR, D3DBLEND_INVBLENDFACTOR, D3DBLEND_ONE, D3DBLEND_ZERO}));
    EXPECT_EQ(Read("blendFactor"), Values{0x80302010});
    EXPECT_EQ(Read("separate"), Values{TRUE});

    // The four factors are sent one by one, only those that change.
    device.ClearCalls();
    // Three of the factors repeat what the device has; only the source alpha factor goes from ONE
    // to SRCALPHA.
    SetBlendFactorsDX9(D3DBLEND_BLENDFACTOR, D3DBLEND_INVBLENDFACTOR, D3DBLEND_SRCALPHA, D3DBLEND_ZERO);
    EXPECT_EQ(device.Calls(), std::vector{MakeD3DCall("SetRenderState", D3DRS_SRCBLENDALPHA, D3DBLEND_SRCALPHA)});
}

TEST_F(StateMappingDX9Test, DirtyBitsFollowViewportAndTextureChanges) {
    SetReg(0x42, Float24(240.0f));
    SetReg(0x43, Float24(-136.0f));
    mapping_.ApplyGeStateDX9(kTriangles);
    // The first draw moves the projection and the depth range away from the zeroed state; this
    // backend uploads the depth range under its own bit.
    EXPECT_EQ(dirty_ & (DirtyProjMatrix | DirtyDepthRange), DirtyProjMatrix | DirtyDepthRange);
    EXPECT_EQ(dirty_ & DirtyTexClamp, 0u);

    // The bits are cleared by hand, so whatever appears next comes from the second, unchanged
    // draw.
    dirty_ = 0;
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(dirty_, 0u);

    // A texture change is taken in clear mode only once the clear is over.
    geDerived.textureChanged = 1;
    geDerived.textureKeyFlags[1] = 1;
    SetReg(0x1E, 1);
    // Clear mode alone, with no channel chosen, is already enough to hold the texture change back.
    SetReg(0xD3, 1);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(geDerived.textureChanged, 1);
    EXPECT_EQ(dirty_, 0u);
    SetReg(0xD3, 0);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(geDerived.textureChanged, 0);
    // Equality shows that the texture change marks nothing besides the clamp, as the viewport is
    // still the same.
    EXPECT_EQ(dirty_, DirtyTexClamp);

    // Without a pending set attached the bits go nowhere.
    mapping_.dirtyUniforms = nullptr;
    // A new viewport scale gives the mapping something to mark, so the missing set is really put
    // to the test.
    SetReg(0x42, Float24(100.0f));
    mapping_.ApplyGeStateDX9(kTriangles);
}

// A draw marks its target's depth as written only when the device writes depth, but a clear
// also marks it under AlwaysDepthWrite.
TEST_F(StateMappingDX9Test, DepthWritesMarkTheRenderTarget) {
    // clear is the value for register 0xD3, with 0 for an ordinary draw. marked is what
    // depthWritten must be afterwards.
    const struct {
        const char *name;
        uint32_t clear;
        bool depthTest, depthMasked, alwaysDepthWrite, marked;
    } cases[] = {
        {"masked draw", 0, true, true, false, false},
        {"masked draw under always depth write", 0, true, true, true, false},
        {"draw without depth test", 0, false, false, true, false},
        {"writing draw", 0, true, false, false, true},
        {"colour clear", 1 | 0x100, false, false, false, false},
        {"depth clear", 1 | 0x400, false, false, false, true},
        {"colour clear under always depth write", 1 | 0x100, false, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetDraw();
        // The mark has to be taken back for each case, or an earlier writing draw would hide a
        // missing one.
        target_.depthWritten = false;
        g_Config.bAlwaysDepthWrite = c.alwaysDepthWrite;
        SetReg(0xD3, c.clear);
        SetReg(0x23, c.depthTest);
        SetReg(0xE7, c.depthMasked);
        mapping_.ApplyGeStateDX9(kTriangles);
        EXPECT_EQ(bool(target_.depthWritten), c.marked);
    }
    // No render target: nothing to mark, nothing fails.
    framebuffers_.currentRenderTarget = nullptr;
    // A depth clear is used because it would mark a target if there were one.
    SetReg(0xD3, 1 | 0x400);
    mapping_.ApplyGeStateDX9(kTriangles);
}

TEST_F(StateMappingDX9Test, PartialWriteMasksAreReportedOncePerRun) {
    test_support::LogCapture log;
    // Red is the low byte. With mask 0x7F it is still written, giving 7; with 0x80 it is not,
    // giving 2 | 4. The two masks lie on either side of where a partial mask changes from writing
    // the channel to blocking it.
    SetReg(0xE8, 0x7F);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(Read("colorWrite"), Values{7});
    SetReg(0xE8, 0x80);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(Read("colorWrite"), Values{2 | 4});
    // The two counts together show that the later mask 0x80 added no message, although it is
    // partial as well.
    EXPECT_EQ(log.Count("Unsupported RGB mask: r=7f g=00 b=00"), 1);
    EXPECT_EQ(log.Count("Unsupported RGB mask"), 1);

    // With the stencil test off, alpha stays unwritten whatever its mask.
    SetReg(0xE9, 0x01);
    mapping_.ApplyGeStateDX9(kTriangles);
    SetReg(0xE9, 0x00);
    mapping_.ApplyGeStateDX9(kTriangles);
    EXPECT_EQ(Read("colorWrite"), Values{2 | 4});
    EXPECT_EQ(log.Count("Unsupported alpha/stencil mask: 01"), 1);
    // RGB and alpha masks are reported independently, so each kind sends its first message.
    EXPECT_EQ(reports, (std::vector<std::string>{"Unsupported RGB mask: r=7f g=00 b=00",
                                                  "Unsupported alpha/stencil mask: 01"}));
}

// The draw's texture is selected before the shaders are chosen and bound by the late step, on
// stage 0; clears take no texture, and a change waits until the clear is over.
TEST_F(StateMappingDX9Test, TextureIsSelectedEarlyAndBoundLateOutsideClears) {
    ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
    {
        // The inner scope destroys the texture cache before the guest memory it reads from is shut
        // down.
        TextureCacheDX9 textures;
        mapping_.textureCache = &textures;
        constexpr uint32_t kTexture = 0x08800000;
        // The fill covers 16 x 16 texels of 4 bytes, 1024 bytes in all.
        ge_texture_test::Fill(kTexture, 16 * 16 * 4, 9);
        ge_texture_test::SetTexture(kTexture, 4, 4, 3, 16);
        SetReg(0x1E, 1);
        SetReg(0xD3, 1 | 0x100);
        // The change is already pending when the clear is drawn, so the clear has a chance to take
        // it too early. It must still be 1 afterwards.
        geDerived.textureChanged = 1;
        mapping_.ApplyGeStateDX9(kTriangles);
        mapping_.ApplyGeStateLateDX9();
        EXPECT_EQ(device.Count("CreateTexture"), 0u);
        EXPECT_EQ(device.Count("SetTexture"), 0u);
        EXPECT_EQ(geDerived.textureChanged, 1);

        SetReg(0xD3, 0);
        mapping_.ApplyGeStateDX9(kTriangles);
        EXPECT_EQ(device.Count("CreateTexture"), 1u);
        EXPECT_EQ(device.Count("SetTexture"), 0u);  // not before the late step
        mapping_.ApplyGeStateLateDX9();
        // This has to be an ASSERT, because the next line reads through the pointer.
        ASSERT_NE(device.BoundTexture(0), nullptr);
        EXPECT_EQ(device.BoundTexture(0)->width, 16u);
        EXPECT_EQ(device.Count("SetTexture"), 1u);
        // The mapping outlives the local texture cache, so the pointer is taken away before the
        // scope ends.
        mapping_.textureCache = nullptr;
    }
    ShutdownGuestMemory();
}

}  // namespace
