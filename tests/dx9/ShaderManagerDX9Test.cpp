/*
 * Drives the Direct3D 9 shader manager with emulated GE state and checks what reaches a recording
 * device and a recording compiler. A test sets GE registers and derived state, calls
 * SelectShaders, then reads back the compile records, the device's call list, its bound shaders
 * and its constant registers. Expected shader texts come from running the generators on the same
 * state, so a text has to be taken while that state is in force. The GE state, configuration,
 * device pointer, compile function and recorder are globals, which the fixture prepares before it
 * creates the manager. Two tests go around the manager and call the compile and viewport functions
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderId.h"
#include "GPU/Directx9/GPU_DX9.h"
#include "GPU/Directx9/PixelShaderGeneratorDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/DebugOutput.h"
#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "common/SystemText.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using namespace gpu_test;

namespace {

// Vertex type words: texture coordinates bits 0-1, colour 2-4, normal 5-6, position 7-8,
// through mode bit 23.
constexpr uint32_t kVtTransform = 3 | 7 << 2 | 3 << 5 | 3 << 7;
// Works out to 0x80011E: coordinates 2, colour 7, position 2, bit 23 set, and the normal field
// left at 0.
constexpr uint32_t kVtThrough = 2 | 7 << 2 | 2 << 7 | 1u << 23;

// Primitive numbers passed as the first argument of SelectShaders. With the same vertex type,
// triangles can take the hardware-transform key while rectangles take the software one, so tests
// switch between the two to reach both.
constexpr int kTriangles = 3;
constexpr int kRectangles = 6;

// Scales a register byte to the 0 to 1 range the shaders get: 0x33 is 51, and 51 / 255 is 0.2.
constexpr float kB = 1.0f / 255.0f;  // a colour byte step

// Searched for in the captured log. A count of 1 after several draws shows that the fallback
// happened once and later draws used the cache.
const char *const kFallbackLine = "Shader compilation failed, falling back to software transform";

// Generates the text the manager is expected to compile for this vertex type. The key also depends
// on the current GE state, fog for example, so call it after the registers are set and before they
// change. The result ends at the first NUL in the buffer.
std::string VertexText(uint32_t vertexType, bool hardwareTransform) {
    VertexShaderKey key;
    ComputeVertexShaderKey(key, vertexType, hardwareTransform);
    std::vector<char> text(kHlslShaderTextCapacity);
    EXPECT_TRUE(VertexShaderWriterHLSL(key, text.data(), text.size()));
    return text.data();
}

// Takes no arguments because the fragment key comes from the global GE state alone. Two calls
// around a register change therefore show whether that register affects the pixel shader.
std::string PixelText() {
    FragmentShaderKey key;
    ComputeFragmentShaderKey(key);
    std::vector<char> text(kHlslShaderTextCapacity);
    EXPECT_TRUE(PixelShaderWriterHLSL(key, text.data(), text.size()));
    return text.data();
}

// A compiler that refuses the texts a test names and records everything else.
struct Refusing {
    // Whole texts to refuse, matched exactly. SetUp empties the list, so a test fills it after
    // stating its GE state, usually from VertexText or PixelText.
    static inline std::vector<std::string> sources;
    // Error text handed out with each refusal. SetUp leaves it alone, unlike the list of sources.
    static inline std::string messages = "error X3000: syntax error";

    // Static, so that it can be stored in the plain function pointer d3dCompileFunction. Accepted
    // texts pass through to the recording compiler with their arguments unchanged; refused ones
    // are recorded here, so compile counts cover both.
    static int32_t Compile(const char *source, size_t length, const D3DShaderMacro *defines,
                           D3DIncludeHandler *include, const char *entry, const char *profile,
                           uint32_t flags, D3DBlob **code, D3DBlob **errors,
                           D3DConstantTable **constants) {
        // Built from pointer and length, so the comparison covers exactly the characters the
        // caller passed and does not depend on a terminating NUL.
        const std::string text(source, length);
        if (std::find(sources.begin(), sources.end(), text) == sources.end())
            return RecordingD3DCompile(source, length, defines, include, entry, profile, flags,
                                       code, errors, constants);
        // Fills in just the source and profile. The other fields of the record keep their
        // defaults, so a test can't check the entry point or flags of a refused compile.
        RecordedCompile call;
        call.source = text;
        call.profile = profile;
        recordingCompiler.compiles.push_back(call);
        // A failing compiler may still hand out a code buffer; it must be released.
        *code = new D3DBlob{{1, 2, 3, 0}};
        *errors = new D3DBlob{std::vector<uint8_t>(messages.begin(), messages.end())};
        (*errors)->bytes.push_back(0);
        // These two blobs are made here and not by the recorder, so they have to be added to its
        // count by hand. TearDown expects the count to be back at 0, which makes a caller that
        // forgets either buffer fail the test.
        recordingCompiler.liveBlobs += 2;
        return E_FAIL;
    }
};

// Filled through the observer installed in SetUp. It lives at namespace scope because
// CollectReport is a plain function with no object to store into.
std::vector<std::string> Reports;
void CollectReport(const char *, const char *text) {
    Reports.push_back(text);
}

// Gives each test a fresh device and manager and puts the replaced globals back afterwards. The
// leak checks in TearDown apply to each test that uses the fixture, so a test that creates a
// shader itself must release it.
class ShaderManagerDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A full copy, restored at the end of TearDown, so that settings changed by a test don't
        // reach the next one.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        // Needed for the hardware-transform key. Without it the tests that expect
        // useHardwareTransform, or a fallback from it, would not get there.
        g_Config.bHardwareTransform = true;
        g_Config.bPrescaleUVCoords = false;
        ResetGeState();
        // The render size is twice the target size in both directions. A constant computed from
        // the wrong one of the two comes out different, 1 / 480 in place of 1 / 960, and fails its
        // comparison.
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        geDerived.curRTRenderWidth = 960;
        geDerived.curRTRenderHeight = 544;
        geDerived.curTextureWidth = 256;
        geDerived.curTextureHeight = 256;
        // The recorder is global and keeps its records between tests, so it is reset before the
        // manager can compile anything.
        recordingCompiler.Reset();
        Refusing::sources.clear();
        Reports.clear();
        savedCompile_ = d3dCompileFunction;
        d3dCompileFunction = RecordingD3DCompile;
        // The global points at a member of the fixture, so it is valid only as long as the fixture
        // lives. TearDown sets it back to null.
        d3dDevice = &device_;
        // Shader texts go to the debugger output; keep them out of the test log.
        savedHook_ = platform::SetDebugOutputHook([](const char *) {});
        CompatReport::SetMessageObserver(CollectReport);
        // Created last, when the device, compile function and observer are already in place.
        manager_ = std::make_unique<ShaderManagerDX9>();
    }

    void TearDown() override {
        // The manager goes first, because the shaders in its caches hold device objects. The two
        // checks below would otherwise count shaders that are still in use.
        manager_.reset();
        EXPECT_EQ(device_.LiveObjects(), 0);
        EXPECT_EQ(recordingCompiler.liveBlobs, 0);
        CompatReport::SetMessageObserver(nullptr);
        platform::SetDebugOutputHook(savedHook_);
        d3dDevice = nullptr;
        d3dCompileFunction = savedCompile_;
        g_Config = savedConfig_;
    }

    // A lit, textured, fogged draw with hardware transform.
    static void StateTransformed() {
        // The vertex type is written to the register and is also passed to SelectShaders by the
        // tests, so both sources agree.
        SetReg(0x12, kVtTransform);
        SetReg(0x17, 1);
        SetReg(0x18, 1);
        SetReg(0x1E, 1);
        SetReg(0x1F, 1);
        SetReg(0x50, 1);
    }

    // Counts recorded compiles, not shaders: a refused text counts too, and a cache hit adds
    // nothing.
    int CompilesOf(const char *profile) const {
        return int(std::count_if(recordingCompiler.compiles.begin(),
                                 recordingCompiler.compiles.end(),
                                 [&](const RecordedCompile &c) { return c.profile == profile; }));
    }

    Config savedConfig_;
    D3DCompileFunction savedCompile_ = nullptr;
    platform::DebugOutputHook savedHook_ = nullptr;
    // Declared before manager_, so it is destroyed after it. The manager can still release its
    // shaders if it is alive when the fixture is destroyed.
    IDirect3DDevice9 device_;
    std::unique_ptr<ShaderManagerDX9> manager_;
};

// The device keeps the text without its NUL.
std::string CodeText(const std::vector<uint8_t> &code) {
    // Works as a text comparison because the recording compiler hands back the source as the
    // compiled code. The code of a bound shader thus tells which source it was made from.
    return std::string(code.begin(), code.end());
}

// Walks through the cases in order: first draw, same state, changed fragment state, return to the
// first state, and a second vertex key. Each step relies on the shaders and compile records left
// by the one before.
TEST_F(ShaderManagerDX9Test, CompilesEachKeyOnceAndBindsOnlyOnChange) {
    StateTransformed();
    const std::string vsText = VertexText(kVtTransform, true);
    const std::string psText = PixelText();

    VertexShaderDX9 *vs = manager_->SelectShaders(kTriangles, kVtTransform);
    ASSERT_NE(vs, nullptr);
    EXPECT_TRUE(vs->useHardwareTransform);
    EXPECT_FALSE(vs->failed);
    EXPECT_EQ(vs->source, vsText);
    // Stops the test here when the count is wrong, because the entries are indexed below. The
    // order matters as well: the vertex shader is compiled before the pixel shader.
    ASSERT_EQ(recordingCompiler.compiles.size(), 2u);
    for (const RecordedCompile &c : recordingCompiler.compiles) {
        EXPECT_EQ(c.entryPoint, "main");
        EXPECT_EQ(c.flags, 0u);
        EXPECT_FALSE(c.hadDefines);
        EXPECT_FALSE(c.hadInclude);
        EXPECT_TRUE(c.wantedCode);
        EXPECT_TRUE(c.wantedErrors);
        EXPECT_FALSE(c.wantedConstants);
    }
    EXPECT_EQ(recordingCompiler.compiles[0].profile, "vs_2_0");
    EXPECT_EQ(recordingCompiler.compiles[0].source, vsText);
    EXPECT_EQ(recordingCompiler.compiles[1].profile, "ps_2_0");
    EXPECT_EQ(recordingCompiler.compiles[1].source, psText);
    ASSERT_NE(device_.BoundVertexShader(), nullptr);
    ASSERT_NE(device_.BoundPixelShader(), nullptr);
    EXPECT_EQ(CodeText(device_.BoundVertexShader()->code), vsText);
    EXPECT_EQ(CodeText(device_.BoundPixelShader()->code), psText);
    EXPECT_EQ(device_.Count("SetPixelShader"), 1u);
    EXPECT_EQ(device_.Count("SetVertexShader"), 1u);

    // The same state: nothing compiled, nothing bound, no constants without dirty bits.
    device_.ClearCalls();
    EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), vs);
    EXPECT_TRUE(device_.Calls().empty());
    EXPECT_EQ(recordingCompiler.compiles.size(), 2u);

    // Only the fragment state changes (the texture function): one pixel shader more, both
    // bound again.
    SetReg(0xC9, 2);
    // Makes sure that the register change alters the pixel text. Without this check the counts
    // below could not tell a working key from an ignored register.
    ASSERT_NE(PixelText(), psText);
    EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), vs);
    EXPECT_EQ(CompilesOf("vs_2_0"), 1);
    EXPECT_EQ(CompilesOf("ps_2_0"), 2);
    // The call list was cleared before the previous draw, which added nothing to it, so this
    // single bind belongs to the draw with the new pixel shader.
    EXPECT_EQ(device_.Count("SetPixelShader"), 1u);
    EXPECT_EQ(device_.Count("SetVertexShader"), 1u);
    EXPECT_EQ(manager_->NumPixelShaders(), 2u);

    // Back to the first state: found in the cache, bound, not compiled.
    SetReg(0xC9, 0);
    device_.ClearCalls();
    EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), vs);
    // One vertex shader and two pixel shaders since the start of the test. A fourth entry would
    // mean that the first pixel shader was not found again.
    EXPECT_EQ(recordingCompiler.compiles.size(), 3u);
    EXPECT_EQ(CodeText(device_.BoundPixelShader()->code), psText);
    EXPECT_EQ(device_.Count("SetPixelShader"), 1u);

    // Rectangles and through mode take the software-transform key.
    VertexShaderDX9 *rect = manager_->SelectShaders(kRectangles, kVtTransform);
    ASSERT_NE(rect, nullptr);
    EXPECT_FALSE(rect->useHardwareTransform);
    EXPECT_EQ(rect->source, VertexText(kVtTransform, false));
    EXPECT_EQ(manager_->NumVertexShaders(), 2u);
}

TEST_F(ShaderManagerDX9Test, ForgetLastShadersMakesTheNextDrawBindAgain) {
    StateTransformed();
    VertexShaderDX9 *vs = manager_->SelectShaders(kTriangles, kVtTransform);
    ASSERT_NE(vs, nullptr);
    // Kept to show later that the very same objects are bound again, not new ones made from the
    // same text.
    IDirect3DVertexShader9 *vertexShader = device_.BoundVertexShader();
    IDirect3DPixelShader9 *pixelShader = device_.BoundPixelShader();

    // Drops the remembered pair but leaves the caches alone, which is why the compile count at the
    // end is still 2. Without this call the next draw would take the state for unchanged and leave
    // the device with no shaders.
    manager_->ForgetLastShaders();
    EXPECT_EQ(manager_->lastVertexShader, nullptr);
    EXPECT_EQ(manager_->lastPixelShader, nullptr);
    // Someone else binds their own shaders in between.
    device_.SetVertexShader(nullptr);
    device_.SetPixelShader(nullptr);
    device_.ClearCalls();

    EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), vs);
    EXPECT_EQ(device_.BoundVertexShader(), vertexShader);
    EXPECT_EQ(device_.BoundPixelShader(), pixelShader);
    EXPECT_EQ(device_.Count("SetVertexShader"), 1u);
    EXPECT_EQ(device_.Count("SetPixelShader"), 1u);
    EXPECT_EQ(recordingCompiler.compiles.size(), 2u);
}

TEST_F(ShaderManagerDX9Test, ClearingTheCachesReleasesEveryDeviceObject) {
    StateTransformed();
    // A fallback too: its shader is held under two keys and must be released once.
    Refusing::sources = {VertexText(kVtTransform, true)};
    d3dCompileFunction = Refusing::Compile;
    test_support::LogCapture log;
    // Four keys come from three draws. This one is refused in hardware and stores the software
    // shader under the hardware and the software key; the through-mode draw adds a software shader
    // of its own. With fog off, the hardware text differs from the refused one, so the third draw
    // compiles normally.
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    ASSERT_NE(manager_->SelectShaders(kRectangles, kVtThrough), nullptr);
    SetReg(0x1F, 0);
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    // Three vertex shaders (fog is part of the vertex key) under four keys, and the pixel
    // shaders.
    EXPECT_EQ(manager_->NumVertexShaders(), 4u);
    // Counts objects rather than keys: the shared fallback shader is 1 although it sits under two
    // of the 4 keys.
    EXPECT_EQ(device_.LiveObjects(), 3 + int(manager_->NumPixelShaders()));

    device_.ClearCalls();
    manager_->ClearCaches();
    // Zero while the manager still exists, so the release is the work of ClearCaches and not of
    // the destructor.
    EXPECT_EQ(device_.LiveObjects(), 0);
    EXPECT_EQ(device_.BoundVertexShader(), nullptr);
    EXPECT_EQ(device_.BoundPixelShader(), nullptr);
    EXPECT_EQ(manager_->NumVertexShaders(), 0u);
    EXPECT_EQ(manager_->NumPixelShaders(), 0u);
    // Each vertex shader unbinds itself first.
    EXPECT_GE(device_.Count("SetVertexShader"), 2u);

    // The manager works on after a clear.
    SetReg(0x1F, 1);
    // Cleared so that the count below covers the new draw alone. The refusing compiler is still
    // installed, so the hardware text is tried and refused again once the caches are empty.
    recordingCompiler.compiles.clear();
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    EXPECT_EQ(recordingCompiler.compiles.size(), 3u);  // refused, fallback, pixel
}

// ---- Constants ----

struct ConstantWrite {
    // One expected device call. The length of values must be a multiple of four, since the
    // register count of the call is taken from it: 12 values stand for 3 registers starting at
    // reg.
    char stage;  // 'v' or 'p'
    int reg;
    std::vector<float> values;  // four per register
};

// The writes must name each call that the bits cause, no more and no fewer, because the test
// compares the complete lists. Two neighbouring registers written by separate calls need separate
// entries.
struct ConstantCase {
    const char *name;
    uint32_t bits;
    // Runs after the common state has been set up, so it may override that state, including the
    // vertex type register.
    std::function<void()> set;
    std::vector<ConstantWrite> writes;  // in any order
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Register values pass through the GE's 24-bit float form. Keep to numbers that survive it, such
// as 100 or 0.5, as the expected constants are written as plain floats.
void SetF24(int command, float value) {
    SetReg(command, Float24(value));
}

void SetProjectionState(float vpWidth, float vpHeight) {
    // Identity apart from the translation 2, 3, 4 in the last four elements. It ends up in the
    // fourth column of the expected registers, as each constant register holds one row.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 3, 4, 1};
    memcpy(geRegisters.projMatrix, m, sizeof(m));
    geDerived.vpWidth = vpWidth;
    geDerived.vpHeight = vpHeight;
    // The first three are offsets, the last three scales. For x: 2 * 2 + 0.25, less half a pixel
    // of 0.5 / 2, gives 4. For y, which is flipped: -(3 * 4) - 0.5 + 0.5 / 4 gives -12.375. For z,
    // moved from -1..1 to 0..1: (4 * 0.5 + 0.5 + 1) / 2 gives 1.75.
    const float adjust[6] = {0.25f, -0.5f, 0.5f, 2.0f, 4.0f, 0.5f};
    memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
    // A tiny target makes the half-pixel shift large, 0.25 in x and 0.125 in y, so a missing shift
    // or one with the wrong sign stands out.
    geDerived.curRTRenderWidth = 2;
    geDerived.curRTRenderHeight = 4;
}

// Ascending values make each element recognisable. Stored three to a column, 1 to 12 must reach
// the registers as the rows 1 4 7 10, 2 5 8 11 and 3 6 9 12, so an untransposed copy is noticed.
void SetMatrix12(float *m, float first) {
    for (int i = 0; i < 12; i++)
        m[i] = first + float(i);
}

// To add a case, state the registers it needs, the dirty bits, and the calls with their values.
// Colour registers hold red in the low byte, so 0x3366FF is expected as 255, 102, 51.
std::vector<ConstantCase> ConstantCases() {
    return {
        {"texture environment colour", DirtyTexEnv, [] { SetReg(0xCA, 0x3366FF); },
         {{'p', 0, {255 * kB, 102 * kB, 51 * kB, 0}}}},
        // The raw reference, not masked with the alpha mask 0xF0.
        {"alpha and colour reference", DirtyAlphaColorRef,
         [] {
             // These go to the shader as raw byte values, without the division by 255 used for
             // other colours. The reference 0x8F comes from bits 8 to 15 of the second register.
             SetReg(0xD9, 0x112233);
             SetReg(0xDB, 6 | 0x8F << 8 | 0xF0 << 16);
         },
         {{'p', 1, {0x33, 0x22, 0x11, 0x8F}}}},
        {"colour test mask", DirtyAlphaColorMask, [] { SetReg(0xDA, 0xF0E0D0); },
         {{'p', 2, {0xD0 * kB, 0xE0 * kB, 0xF0 * kB, 0}}}},
        {"fog colour", DirtyFogColor, [] { SetReg(0xCF, 0x0000FF); },
         {{'p', 3, {255 * kB, 0, 0, 0}}}},
        {"stencil replace value", DirtyStencilReplaceValue,
         [] { SetReg(0xDC, 7 | 0x80 << 8 | 0xFF << 16); }, {{'p', 4, {128 * kB, 0, 0, 0}}}},
        {"fixed blend colours and target size", DirtyShaderBlend,
         [] {
             // One dirty bit causes three separate one-register calls. The last holds the
             // reciprocal of the render size, 960 x 544, and not of the 480 x 272 target.
             SetReg(0xE0, 0x336699);
             SetReg(0xE1, 0x112233);
         },
         {{'p', 5, {0x99 * kB, 0x66 * kB, 0x33 * kB, 0}},
          {'p', 6, {0x33 * kB, 0x22 * kB, 0x11 * kB, 0}},
          {'p', 7, {1.0f / 960, 1.0f / 544, 0, 0}}}},
        // 256 x 128 of a 512 x 256 texture, 16 and 32 texels in.
        {"texture clamp", DirtyTexClamp,
         [] {
             // The size register holds exponents: 2^8 is 256 wide, 2^7 is 128 high. That gives
             // scales of 256 / 512 and 128 / 256, half texels of 0.5 / 512 and 0.5 / 256, and
             // offsets of 16 / 512 and 32 / 256.
             SetReg(0xB8, 8 | 7 << 8);
             geDerived.curTextureWidth = 512;
             geDerived.curTextureHeight = 256;
             geDerived.curTextureXOffset = 16;
             geDerived.curTextureYOffset = 32;
         },
         {{'p', 8, {0.5f, 0.5f, 1.0f / 1024, 1.0f / 512}}, {'p', 9, {1.0f / 32, 1.0f / 8, 0, 0}}}},
        {"projection", DirtyProjMatrix, [] { SetProjectionState(480, 272); },
         {{'v', 0, {2, 0, 0, 4, 0, -4, 0, -12.375f, 0, 0, 0.25f, 1.75f, 0, 0, 0, 1}}}},
        // A NaN height counts as a mirrored one.
        {"projection mirrored in x, NaN height", DirtyProjMatrix,
         [] { SetProjectionState(-480, kNaN); },
         {{'v', 0, {-2, 0, 0, -4.5f, 0, 4, 0, 12.625f, 0, 0, 0.25f, 1.75f, 0, 0, 0, 1}}}},
        // Top-down whatever the rendering mode.
        {"through projection", DirtyProjThroughMatrix, [] { g_Config.iRenderingMode = 0; },
         {{'v', 4, {2.0f / 480, 0, 0, -1 - 0.5f / 960, 0, -2.0f / 272, 0, 1 + 0.5f / 544, 0, 0, 1,
                    0, 0, 0, 0, 1}}}},
        {"through projection, buffered rendering", DirtyProjThroughMatrix,
         [] { g_Config.iRenderingMode = 1; },
         {{'v', 4, {2.0f / 480, 0, 0, -1 - 0.5f / 960, 0, -2.0f / 272, 0, 1 + 0.5f / 544, 0, 0, 1,
                    0, 0, 0, 0, 1}}}},
        {"world, view and texture matrices", DirtyWorldMatrix | DirtyViewMatrix | DirtyTexMatrix,
         [] {
             // The three matrices start at 1, 101 and 201, so a matrix sent to the registers of
             // another one shows up in the values.
             SetMatrix12(geRegisters.worldMatrix, 1);
             SetMatrix12(geRegisters.viewMatrix, 101);
             SetMatrix12(geRegisters.tgenMatrix, 201);
         },
         {{'v', 11, {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}},
          {'v', 8, {101, 104, 107, 110, 102, 105, 108, 111, 103, 106, 109, 112}},
          {'v', 14, {201, 204, 207, 210, 202, 205, 208, 211, 203, 206, 209, 212}}}},
        {"fog coefficients", DirtyFogCoef,
         [] {
             SetF24(0xCD, 100);
             SetF24(0xCE, 0.5f);
         },
         {{'v', 18, {100, 0.5f, 0, 0}}}},
        {"fog with an infinite slope", DirtyFogCoef,
         [] {
             SetF24(0xCD, 100);
             // An infinite slope is replaced by 10000 with its sign kept, and the fog end of 100
             // stays as it is.
             SetF24(0xCE, -kInf);
         },
         {{'v', 18, {100, -10000, 0, 0}}}},
        {"fog with a NaN slope", DirtyFogCoef,
         [] {
             SetF24(0xCD, 100);
             // A NaN slope replaces both values: the end of 100 becomes 100000 and the slope
             // becomes 1.
             SetF24(0xCE, kNaN);
         },
         {{'v', 18, {100000, 1, 0, 0}}}},
        {"bones 1 and 6, vertex type without weights", DirtyBoneMatrix1 | DirtyBoneMatrix6,
         [] {
             // Bone n starts at float 12 * n and goes to register 20 + 3 * n. Bone 1 is thus at
             // index 12 and register 23, bone 6 at index 72 and register 38.
             SetMatrix12(&geRegisters.boneMatrix[12], 1);
             SetMatrix12(&geRegisters.boneMatrix[72], 301);
         },
         {{'v', 23, {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}},
          {'v', 38, {301, 304, 307, 310, 302, 305, 308, 311, 303, 306, 309, 312}}}},
        // No 8- or 16-bit coordinate factor: the vertex input arrives normalised.
        {"uv scale and offset", DirtyUvScaleOffset,
         [] {
             // Replaces the vertex type set by the test loop. The scale is 2 * 256 / 512 = 1 in u
             // and 4 * 128 / 256 = 2 in v; the offsets shrink by the same ratios, 0.25 to 0.125
             // and 0.5 to 0.25.
             SetReg(0x12, 1);
             SetReg(0xB8, 8 | 7 << 8);
             geDerived.curTextureWidth = 512;
             geDerived.curTextureHeight = 256;
             geDerived.uScale = 2;
             geDerived.vScale = 4;
             geDerived.uOff = 0.25f;
             geDerived.vOff = 0.5f;
         },
         {{'v', 17, {1, 2, 0.125f, 0.25f}}}},
        {"uv scale under texture matrix mapping", DirtyUvScaleOffset,
         [] {
             // With this mapping the scale and offset of the state are left out. What remains is
             // the texture size ratio, 256 / 512 and 128 / 256.
             SetReg(0xB8, 8 | 7 << 8);
             SetReg(0xC0, 1);
             geDerived.curTextureWidth = 512;
             geDerived.curTextureHeight = 256;
             geDerived.uScale = 2;
             geDerived.uOff = 0.25f;
         },
         {{'v', 17, {0.5f, 0.5f, 0, 0}}}},
        {"uv scale with prescaled coordinates", DirtyUvScaleOffset,
         [] {
             // The vertices already carry the scale and offset, so applying 2 and 0.25 here would
             // count them twice. The 256 x 256 texture fills the current one, hence a ratio of 1.
             g_Config.bPrescaleUVCoords = true;
             SetReg(0xB8, 8 | 8 << 8);
             geDerived.uScale = 2;
             geDerived.uOff = 0.25f;
         },
         {{'v', 17, {1, 1, 0, 0}}}},
        // half = 2 / 0.5 = 4, min = -(0.25 * 4 - 3) - 4 = -2, centre = min + 4 / 256 / 2.
        {"depth range", DirtyDepthRange,
         [] {
             // The first value is the full range, 2 * 4 = 8, and the last its reciprocal, 0.125.
             // The two in the middle are the centre, -2 + 0.0078125.
             SetF24(0x44, 2);
             SetF24(0x47, 3);
             geDerived.vpAdjust[2] = 0.25f;
             geDerived.vpAdjust[5] = 0.5f;
         },
         {{'v', 83, {8, -1.9921875f, -1.9921875f, 0.125f}}}},
        {"depth range with 256 slices", DirtyDepthRange,
         [] {
             SetF24(0x44, 2);
             SetF24(0x47, 3);
             geDerived.vpAdjust[2] = 0.25f;
             geDerived.vpAdjust[5] = 0.5f;
             // Same range as the case above, but the centre now lies 0.5 above the minimum of -2
             // instead of 0.0078125.
             geDerived.featureFlags = GpuFeature::DepthSlices256;
         },
         {{'v', 83, {8, -1.5f, -1.5f, 0.125f}}}},
        {"depth range of zero scale", DirtyDepthRange,
         [] {
             // The scale register is left at its reset value. The reciprocal must then be written
             // as 0, where a plain division would give infinity.
             SetF24(0x47, 3);
             geDerived.vpAdjust[5] = 0.5f;
         },
         {{'v', 83, {0, 3.0078125f, 3.0078125f, 0}}}},
        {"ambient and materials",
         DirtyAmbient | DirtyMatAmbientAlpha | DirtyMatDiffuse | DirtyMatEmissive |
             DirtyMatSpecular,
         [] {
             // Colour and alpha sit in separate registers and are joined in one constant: 0x102030
             // supplies 0x30, 0x20, 0x10 and the next register the alpha 0x80. Likewise the
             // specular coefficient 8 becomes the fourth value of the specular colour.
             SetReg(0x5C, 0x102030);
             SetReg(0x5D, 0x80);
             SetReg(0x55, 0x0000FF);
             SetReg(0x58, 0x40);
             SetReg(0x56, 0x00FF00);
             SetReg(0x54, 0xFF0000);
             SetReg(0x57, 0x808080);
             SetF24(0x5B, 8);
         },
         {{'v', 19, {0x30 * kB, 0x20 * kB, 0x10 * kB, 0x80 * kB}},
          {'v', 47, {255 * kB, 0, 0, 0x40 * kB}},
          {'v', 48, {0, 255 * kB, 0, 0}},
          {'v', 50, {0, 0, 255 * kB, 0}},
          {'v', 49, {128 * kB, 128 * kB, 128 * kB, 8}}}},
        // A point light: the GE floats as they are.
        {"point light 1", DirtyLight1,
         [] {
             // The registers of light 1 follow those of light 0, by one for single values and by
             // three for vectors and colours. The constants are grouped by property with one slot
             // per light, so light 1 uses 52, 56, 60 and so on up to 80.
             SetReg(0x60, 0x100);
             SetF24(0x66, 3), SetF24(0x67, 4), SetF24(0x68, 12);
             SetF24(0x72, 0), SetF24(0x73, 0), SetF24(0x74, -1);
             SetF24(0x7E, 1), SetF24(0x7F, 0.5f), SetF24(0x80, 0.25f);
             SetF24(0x8C, 0.5f);
             SetF24(0x88, 2);
             SetReg(0x92, 0xFF0000);
             SetReg(0x93, 0x0000FF);
             SetReg(0x94, 0x00FF00);
         },
         {{'v', 52, {3, 4, 12, 0}},
          {'v', 56, {0, 0, -1, 0}},
          {'v', 60, {1, 0.5f, 0.25f, 0}},
          {'v', 64, {0.5f, 0, 0, 0}},
          {'v', 68, {2, 0, 0, 0}},
          {'v', 72, {255 * kB, 0, 0, 0}},
          {'v', 76, {0, 255 * kB, 0, 0}},
          {'v', 80, {0, 0, 255 * kB, 0}}}},
        // A directional light's position is its unit direction; all four registers of the
        // light are written even when it has no spot or colour.
        {"directional lights 0 and 3", DirtyLight0 | DirtyLight3,
         [] {
             // The vector 3, 4, 12 has length 13, as 9 + 16 + 144 = 169. Light 3 has length 0 and
             // must stay a zero vector, where dividing by its length would give NaN.
             SetF24(0x63, 3), SetF24(0x64, 4), SetF24(0x65, 12);
             SetReg(0x62, 0x000);  // light 3 directional at the origin
         },
         {{'v', 51, {3.0f / 13, 4.0f / 13, 12.0f / 13, 0}},
          {'v', 55, {0, 0, 0, 0}},
          {'v', 59, {0, 0, 0, 0}},
          {'v', 63, {0, 0, 0, 0}},
          {'v', 67, {0, 0, 0, 0}},
          {'v', 71, {0, 0, 0, 0}},
          {'v', 75, {0, 0, 0, 0}},
          {'v', 79, {0, 0, 0, 0}},
          {'v', 54, {0, 0, 0, 0}},
          {'v', 58, {0, 0, 0, 0}},
          {'v', 62, {0, 0, 0, 0}},
          {'v', 66, {0, 0, 0, 0}},
          {'v', 70, {0, 0, 0, 0}},
          {'v', 74, {0, 0, 0, 0}},
          {'v', 78, {0, 0, 0, 0}},
          {'v', 82, {0, 0, 0, 0}}}},
    };
}

// Names a write by stage, first register and register count: three vertex registers from 11 on
// give "v11x3". Comparing these strings catches a wrong start or length as well as a missing call.
std::string CallKey(char stage, int reg, size_t count) {
    return std::string(1, stage) + std::to_string(reg) + "x" + std::to_string(count);
}

// One manager and one device serve the whole table, so constants and cached shaders of earlier
// cases are still there. The exact list of calls is therefore compared along with the values.
TEST_F(ShaderManagerDX9Test, DirtyBitsWriteTheirRegistersWithValuesFromTheRegisters) {
    for (const ConstantCase &c : ConstantCases()) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same state again. What a previous case set, such as prescaled
        // coordinates or the 256-slice flag, must not reach the next one.
        ResetGeState();
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.bPrescaleUVCoords = false;
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        geDerived.curRTRenderWidth = 960;
        geDerived.curRTRenderHeight = 544;
        geDerived.curTextureWidth = 256;
        geDerived.curTextureHeight = 256;
        SetReg(0x12, kVtTransform);
        c.set();
        // The shaders are in place: only the constants of this case's bits are written.
        manager_->pendingDirty = 0;
        // Brings the shaders for this state into place first. A state change in the case may need
        // new shaders, and their binding would otherwise mix with the constant writes checked
        // below.
        ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
        device_.ClearCalls();
        manager_->DirtyUniform(c.bits);
        ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
        EXPECT_EQ(manager_->pendingDirty, 0u);

        std::vector<std::string> made, expected;
        for (const D3DCall &call : device_.Calls()) {
            ASSERT_TRUE(call.name == "SetVertexShaderConstantF" ||
                        call.name == "SetPixelShaderConstantF")
                << call.Text();
            // The fourth letter of the call name tells the stage, V or P. The first argument is
            // the start register and the third the number of registers.
            made.push_back(CallKey(call.name[3] == 'V' ? 'v' : 'p', std::stoi(call.args[0]),
                                   std::stoul(call.args[2])));
        }
        for (const ConstantWrite &w : c.writes) {
            expected.push_back(CallKey(w.stage, w.reg, w.values.size() / 4));
            // The banks are flat float arrays with four floats per register, so register 17 begins
            // at element 68.
            const std::vector<float> &bank =
                w.stage == 'v' ? device_.VertexConstants() : device_.PixelConstants();
            for (size_t i = 0; i < w.values.size(); i++) {
                SCOPED_TRACE(CallKey(w.stage, w.reg, 0) + " element " + std::to_string(i));
                // Allows for the last bits of rounding, since expected values such as 3 / 13 or
                // 102 * kB may be computed in another order than in the manager.
                EXPECT_FLOAT_EQ(bank[4 * w.reg + i], w.values[i]);
            }
        }
        std::sort(made.begin(), made.end());
        std::sort(expected.begin(), expected.end());
        // Sorted because the order of the writes is not part of this test. Full equality also
        // rejects a write that no case entry names.
        EXPECT_EQ(made, expected);
    }
}

TEST_F(ShaderManagerDX9Test, UnchangedStateWritesOnlyWhatWasMarkedPixelSideFirst) {
    StateTransformed();
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    device_.ClearCalls();

    // Marked between two draws of one state: written at the next draw, then not again.
    manager_->DirtyUniform(DirtyMatDiffuse | DirtyFogColor);
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    // The test stops here if the number of calls is off, because the entries are read by index
    // below. Fog colour goes to pixel register 3, the diffuse material to vertex register 48.
    ASSERT_EQ(device_.Calls().size(), 2u);
    EXPECT_EQ(device_.Calls()[0].name, "SetPixelShaderConstantF");
    EXPECT_EQ(device_.Calls()[0].args[0], "3");
    EXPECT_EQ(device_.Calls()[1].name, "SetVertexShaderConstantF");
    EXPECT_EQ(device_.Calls()[1].args[0], "48");

    device_.ClearCalls();
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    EXPECT_TRUE(device_.Calls().empty());

    // On a shader change the constants are written before the shaders are bound.
    SetReg(0xC9, 2);
    manager_->DirtyUniform(DirtyTexEnv | DirtyMatDiffuse);
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    std::vector<std::string> sets;
    for (const D3DCall &call : device_.Calls()) {
        // Tests for the prefix "Set". Other recorded calls of this draw are left out, as the order
        // of interest is that between constants and bindings.
        if (call.name.rfind("Set", 0) == 0)
            sets.push_back(call.name);
    }
    EXPECT_EQ(sets, (std::vector<std::string>{"SetPixelShaderConstantF", "SetVertexShaderConstantF",
                                              "SetPixelShader", "SetVertexShader"}));
}

TEST_F(ShaderManagerDX9Test, FogEndNotFiniteIsReportedOnce) {
    StateTransformed();
    ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    SetF24(0xCD, kInf);
    SetF24(0xCE, 0.5f);
    test_support::LogCapture log(test_support::Alerts::Silenced);
    CompatReport::Startup();
    // Marking the fog bit again each time makes the manager compute the constants three times. The
    // message must still appear once.
    for (int i = 0; i < 3; i++) {
        manager_->DirtyUniform(DirtyFogCoef);
        ASSERT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    }
    EXPECT_EQ(log.Count("Unhandled fog NaN/INF combo"), 1);
    // An infinite end is reported but written unchanged, unlike an infinite slope, which is
    // replaced. Register 18 starts at float 72.
    EXPECT_EQ(device_.VertexConstants()[4 * 18], kInf);
    EXPECT_EQ(device_.VertexConstants()[4 * 18 + 1], 0.5f);
}

// ---- The GPU object hands its bits over ----

TEST_F(ShaderManagerDX9Test, GpuObjectHandsCollectedBitsToTheAttachedManager) {
    // No manager is attached yet, so the object has to keep the bits itself until one is.
    GPU_DX9 gpu;
    gpu.DirtyUniforms(DirtyFogColor);
    // Drops what the new manager had pending, so the value checked next can have come only from
    // the attach.
    manager_->pendingDirty = 0;
    gpu.AttachShaderManager(manager_.get());
    EXPECT_EQ(manager_->pendingDirty, DirtyFogColor);
    gpu.DirtyUniforms(DirtyTexEnv);
    EXPECT_EQ(manager_->pendingDirty, DirtyFogColor | DirtyTexEnv);

    gpu.AttachShaderManager(nullptr);
    // Detached again: the manager's bits must not move. The bit is held back and then added to the
    // others at the next attach.
    gpu.DirtyUniforms(DirtyMatDiffuse);
    EXPECT_EQ(manager_->pendingDirty, DirtyFogColor | DirtyTexEnv);
    gpu.AttachShaderManager(manager_.get());
    EXPECT_EQ(manager_->pendingDirty, DirtyFogColor | DirtyTexEnv | DirtyMatDiffuse);
}

// ---- Failures ----

TEST_F(ShaderManagerDX9Test, HardwareCompileFailureFallsBackOnceAndIsCachedUnderBothKeys) {
    StateTransformed();
    const std::string hardwareText = VertexText(kVtTransform, true);
    const std::string softwareText = VertexText(kVtTransform, false);
    // Refuses the hardware text only; the software text still compiles, so the draw can go on.
    Refusing::sources = {hardwareText};
    d3dCompileFunction = Refusing::Compile;
    test_support::LogCapture log;

    VertexShaderDX9 *vs = manager_->SelectShaders(kTriangles, kVtTransform);
    ASSERT_NE(vs, nullptr);
    EXPECT_FALSE(vs->useHardwareTransform);
    EXPECT_FALSE(vs->failed);
    EXPECT_EQ(vs->source, softwareText);
    EXPECT_EQ(CodeText(device_.BoundVertexShader()->code), softwareText);

    // Later draws of the state, and a software-transform draw, find it without compiling.
    for (int i = 0; i < 3; i++) {
        // Removes the shortcut for an unchanged state, so each of these draws really looks the
        // shader up by its hardware key.
        manager_->ForgetLastShaders();
        EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), vs);
    }
    // Rectangles look under the software key and must find the same object, with the fallback
    // stored there too. Two keys are counted, yet the vertex shader exists once.
    EXPECT_EQ(manager_->SelectShaders(kRectangles, kVtTransform), vs);
    EXPECT_EQ(manager_->NumVertexShaders(), 2u);

    ASSERT_EQ(CompilesOf("vs_2_0"), 2);
    EXPECT_EQ(recordingCompiler.compiles[0].source, hardwareText);
    EXPECT_EQ(recordingCompiler.compiles[1].source, softwareText);
    EXPECT_EQ(log.Count(kFallbackLine), 1);
    EXPECT_EQ(log.Count("E[HLE]"), 1);
    EXPECT_EQ(log.Count("Error in shader compilation!"), 1);
    EXPECT_EQ(log.Count("Messages: error X3000: syntax error"), 1);
    ASSERT_EQ(Reports.size(), 1u);
    // The report carries the complete refused source after the message, so it can be told apart
    // from a report about the software text.
    EXPECT_EQ(Reports[0], "D3D error in shader compilation: info: error X3000: syntax error / "
                          "code: " + hardwareText);
    EXPECT_EQ(device_.LiveObjects(), 2);  // the one vertex shader and the pixel shader
}

TEST_F(ShaderManagerDX9Test, DeviceThatRefusesTheShaderIsAFailure) {
    StateTransformed();
    // Here the compiler succeeds and the device refuses its result. This has to be treated like a
    // compile error, including the attempt with software transform.
    device_.SetResult("CreateVertexShader", D3DERR_OUTOFVIDEOMEMORY);
    test_support::LogCapture log;

    // Hardware and software shaders both fail: nothing is bound, the draw is skipped.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    EXPECT_EQ(device_.BoundVertexShader(), nullptr);
    EXPECT_EQ(device_.BoundPixelShader(), nullptr);
    EXPECT_EQ(device_.Count("SetPixelShader"), 0u);
    // Hardware and software text are each compiled once over three draws, so a failure is cached
    // just like a success.
    EXPECT_EQ(CompilesOf("vs_2_0"), 2);
    EXPECT_EQ(CompilesOf("ps_2_0"), 1);
    EXPECT_EQ(log.Count(kFallbackLine), 1);
    // The device's result code appears in the message in hexadecimal, once for the hardware and
    // once for the software shader.
    EXPECT_EQ(log.Count("Messages: The device did not create the shader: 0x8876017c"), 2);
    EXPECT_EQ(log.Count("Compiled shader:"), 1);  // the pixel shader

    // Which entry comes first doesn't matter, since both the hardware and the software shader have
    // failed.
    auto failed = manager_->vertexCache.begin();
    ASSERT_NE(failed, manager_->vertexCache.end());
    EXPECT_TRUE(failed->second->failed);
    EXPECT_EQ(failed->second->shader, nullptr);

    // The device recovers; the cached failure stays a failure and is not retried.
    device_.SetResult("CreateVertexShader", D3D_OK);
    EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    EXPECT_EQ(CompilesOf("vs_2_0"), 2);
}

TEST_F(ShaderManagerDX9Test, DrawsWithAFailedPixelShaderAreSkipped) {
    StateTransformed();
    Refusing::sources = {PixelText()};
    d3dCompileFunction = Refusing::Compile;
    test_support::LogCapture log;

    manager_->DirtyUniform(DirtyTexEnv);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    // Nothing is bound, not even the vertex shader, which did compile. A draw needs both, and
    // binding one would leave a mixed pair on the device.
    EXPECT_EQ(device_.Count("SetPixelShader"), 0u);
    EXPECT_EQ(device_.Count("SetVertexShader"), 0u);
    // The constants still reach the device registers every shader shares.
    EXPECT_EQ(device_.Count("SetPixelShaderConstantF"), 1u);
    // The bits are used up by the first of the three draws although it was skipped, so the
    // constant is written once.
    EXPECT_EQ(manager_->pendingDirty, 0u);
    EXPECT_EQ(CompilesOf("ps_2_0"), 1);
    EXPECT_EQ(CompilesOf("vs_2_0"), 1);
    EXPECT_EQ(log.Count("Error in shader compilation!"), 1);
    EXPECT_EQ(Reports.size(), 1u);
    ASSERT_EQ(manager_->fragmentCache.size(), 1u);
    EXPECT_TRUE(manager_->fragmentCache.begin()->second->failed);

    // Another fragment state draws again.
    SetReg(0x1F, 0);
    // With fog off the fragment text no longer matches the refused one, so this state compiles.
    // One failed pixel shader must not hold back the others.
    EXPECT_NE(manager_->SelectShaders(kTriangles, kVtTransform), nullptr);
    EXPECT_NE(device_.BoundPixelShader(), nullptr);
}

TEST_F(ShaderManagerDX9Test, CompileEntryResults) {
    struct Case {
        const char *name;
        bool installed;
        int32_t result;
        bool giveCode;
        const char *errors;
        bool ok;
        std::string message;
    };
    // Taken from the formatting function itself, so the test doesn't spell out the wording for
    // these codes.
    const std::string failText = FormatSystemError(uint32_t(E_FAIL));
    const std::string unavailableText = FormatSystemError(uint32_t(kD3DCompileUnavailable));
    // A shader needs both a success code and a code buffer: D3D_OK without code is a failure with
    // an empty message. A failure without compiler messages gets the text of its result code
    // instead, and messages given with a success are passed on as warnings.
    const Case cases[] = {
        {"clean compile", true, D3D_OK, true, "", true, ""},
        {"warnings", true, D3D_OK, true, "warning X3206: truncation", true,
         "warning X3206: truncation"},
        {"success without code", true, D3D_OK, false, "", false, ""},
        {"failure without messages", true, E_FAIL, true, "", false, failText},
        {"failure with messages", true, E_FAIL, true, "error X3004: undeclared", false,
         "error X3004: undeclared"},
        {"no compiler loaded", false, D3D_OK, true, "", false, unavailableText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recordingCompiler.Reset();
        recordingCompiler.result = c.result;
        recordingCompiler.giveCode = c.giveCode;
        recordingCompiler.errors = c.errors;
        // A null function pointer stands for a system where no compiler could be loaded.
        d3dCompileFunction = c.installed ? RecordingD3DCompile : nullptr;
        const int liveBefore = device_.LiveObjects();

        // A pointer that is neither null nor valid, and a stale message. On failure the function
        // must overwrite both, which null and an empty string at the start could not show.
        IDirect3DVertexShader9 *vs = reinterpret_cast<IDirect3DVertexShader9 *>(1);
        std::string message = "stale";
        EXPECT_EQ(CompileVertexShaderDX9("float4 main() : POSITION { return 0; }", &vs, &message),
                  c.ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(vs != nullptr, c.ok);
        IDirect3DPixelShader9 *ps = reinterpret_cast<IDirect3DPixelShader9 *>(1);
        EXPECT_EQ(CompilePixelShaderDX9("float4 main() : COLOR { return 0; }", &ps, &message),
                  c.ok);
        EXPECT_EQ(ps != nullptr, c.ok);
        EXPECT_EQ(recordingCompiler.liveBlobs, 0);
        // One vertex and one pixel shader more on success, nothing left behind on failure. The
        // count is taken relative to the start of the case.
        EXPECT_EQ(device_.LiveObjects(), liveBefore + (c.ok ? 2 : 0));
        // These shaders belong to the test and not to the manager's caches, so they are released
        // here; TearDown expects no live objects.
        if (vs)
            vs->Release();
        if (ps)
            ps->Release();
        // Without a compiler nothing is recorded, so there are no entries to look at.
        if (c.installed) {
            ASSERT_EQ(recordingCompiler.compiles.size(), 2u);
            EXPECT_EQ(recordingCompiler.compiles[0].profile, "vs_2_0");
            EXPECT_EQ(recordingCompiler.compiles[1].profile, "ps_2_0");
        }
    }
}

TEST_F(ShaderManagerDX9Test, WarningsAreLoggedAndReportedButTheShaderIsUsed) {
    StateTransformed();
    // The recorder's result stays a success, so this text counts as a warning. Each count of 2
    // below is one for the vertex and one for the pixel shader.
    recordingCompiler.errors = "warning X3206: implicit truncation";
    test_support::LogCapture log;
    VertexShaderDX9 *vs = manager_->SelectShaders(kTriangles, kVtTransform);
    ASSERT_NE(vs, nullptr);
    EXPECT_FALSE(vs->failed);
    EXPECT_EQ(log.Count("Warnings in shader compilation!"), 2);
    EXPECT_EQ(log.Count("Messages: warning X3206: implicit truncation"), 2);
    EXPECT_EQ(log.Count("Compiled shader:"), 2);
    EXPECT_EQ(log.Count("Error in shader compilation!"), 0);
    EXPECT_EQ(Reports.size(), 2u);
}

TEST_F(ShaderManagerDX9Test, ViewportTruncatesPositionsAndKeepsDepth) {
    // Position and size have fractions that rounding would raise: 1.9 must become 1, not 2, and
    // 100.7 must become 100, not 101. The depth limits pass through unchanged.
    SetViewportDX9(1.9f, 2.5f, 100.7f, 50.2f, 0.25f, 0.75f);
    // Read back from the device, so the check covers what it was actually given.
    D3DVIEWPORT9 viewport{};
    device_.GetViewport(&viewport);
    EXPECT_EQ(viewport.X, 1u);
    EXPECT_EQ(viewport.Y, 2u);
    EXPECT_EQ(viewport.Width, 100u);
    EXPECT_EQ(viewport.Height, 50u);
    EXPECT_EQ(viewport.MinZ, 0.25f);
    EXPECT_EQ(viewport.MaxZ, 0.75f);
    EXPECT_EQ(device_.Count("SetViewport"), 1u);
}

}  // namespace
