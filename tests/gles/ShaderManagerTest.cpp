/*
 * Drives ShaderManager against a real OpenGL context, from GE register state through shader and
 * program selection to uniform uploads and pixels. A test sets registers with a State function,
 * calls Draw, which selects shaders and a program but draws nothing, and then reads results back
 * from the driver or from recorded GL calls. A later register change reaches a uniform only after
 * DirtyUniform and another Draw. Settings, GPU features and GE state are globals, so the fixture
 * saves or resets them around each test. SourcePoison stands between manager and driver to force
 * compile and link failures.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/NoticeQueue.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderId.h"
#include "GPU/GLES/FragmentShaderGenerator.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/VertexShaderGenerator.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"

using platform::gl;
using namespace gpu_test;

namespace {

// Vertex type words: texture coordinates bits 0-1, colour 2-4, normal 5-6, position 7-8,
// weights 9-10, weight count - 1 bits 14-16, through mode bit 23.
constexpr uint32_t kVtThrough = 2 | 7 << 2 | 2 << 7 | 1u << 23;
constexpr uint32_t kVtTransform = 3 | 7 << 2 | 3 << 5 | 3 << 7;
// Differs from kVtTransform only in the texture coordinate bits, 1 in place of 3. The uv upload
// test needs it because the uploaded scale depends on the coordinate format.
constexpr uint32_t kVtTransform8BitUv = 1 | 7 << 2 | 3 << 5 | 3 << 7;
// The count field holds the number of weights minus 1, so 3 << 14 means four weights, and the
// program must then report a boneCount of 4.
constexpr uint32_t kVtSkinned = kVtTransform | 3 << 9 | 3 << 14;  // four float weights

constexpr int kTriangles = 3;
// With this primitive the manager takes the software transform even for a vertex type without the
// through bit; the "software rectangles" state relies on that.
constexpr int kRectangles = 6;

// CountNotices compares whole strings, so this must stay equal to the notice the manager posts,
// letter for letter.
const char *const kFallbackNotice = "hardware transform error - falling back to software";

// Not in the backend's table: only these tests read the attribute array switches back.
PFNGLGETVERTEXATTRIBIVPROC GetVertexAttribiv() {
    // The lookup runs once, on the first call. RTLD_NOLOAD gives a handle only if libEGL is
    // already in the process, so without it the result is null and stays null; SetUp asserts on
    // that before a test can call through the pointer.
    static PFNGLGETVERTEXATTRIBIVPROC function = [] {
        void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(
                                     dlsym(library, "eglGetProcAddress"))
                               : nullptr;
        return getProc ? reinterpret_cast<PFNGLGETVERTEXATTRIBIVPROC>(
                             getProc("glGetVertexAttribiv"))
                       : nullptr;
    }();
    return function;
}

// Asks the driver for the switch of each location and sets bit i for location i. That is the
// layout of ProgramGL::attributeMask, so the two can be compared directly.
uint32_t EnabledAttributeArrays() {
    uint32_t mask = 0;
    for (int i = 0; i < AttrCount; i++) {
        GLint enabled = 0;
        GetVertexAttribiv()(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        if (enabled)
            mask |= 1u << i;
    }
    return mask;
}

// Register 0x12 is what the key computation sees, while Draw also takes the vertex type as an
// argument. Pass the same value to both, as the tests do.
void SetVertexType(uint32_t vertexType) {
    SetReg(0x12, vertexType);
}

// GE states the tests draw with. Each starts from a zeroed register file.
void StateThroughTextured() {
    SetVertexType(kVtThrough);
    SetReg(0x1E, 1);
    SetReg(0x50, 1);
}

// The light type registers 0x5F to 0x62 hold the kind in the second byte (0 directional, 1 point,
// 2 spot) and the computation in the low byte. The mix is used by the upload cases: light 0 is
// normalised as directional, light 1 keeps its position, and lights 2 and 3 have spot uniforms to
// read.
void StateLitFourLights() {
    SetVertexType(kVtTransform);
    SetReg(0x17, 1);
    for (int i = 0; i < 4; i++)
        SetReg(0x18 + i, 1);
    // Directional diffuse, point with specular, spot with powered diffuse, spot.
    SetReg(0x5F, 0x000);
    SetReg(0x60, 0x101);
    SetReg(0x61, 0x202);
    SetReg(0x62, 0x200);
    SetReg(0x50, 1);
}

// Adds only the material switch to the lit state, so the two states differ in whether material
// colours come from the vertex, and they must give different programs.
void StateLitMaterialFromVertex() {
    StateLitFourLights();
    SetReg(0x53, 7);
}

void StateSkinned() {
    SetVertexType(kVtSkinned);
    SetReg(0x50, 1);
}

void StateTextureMatrix() {
    SetVertexType(kVtTransform);
    SetReg(0x1E, 1);
    SetReg(0xC0, 1 | 1 << 8);  // texture matrix from texture coordinates
}

// Starts from the lit state because environment mapping takes its coordinates from lights. 0xC0
// changes from the value 1 of StateTextureMatrix to 2, which selects that mapping mode.
void StateEnvironmentMap() {
    StateLitFourLights();
    SetReg(0x1E, 1);
    SetReg(0xC0, 2);
    SetReg(0xC1, 0 | 1 << 8);
}

void StateTexturedTransform() {
    SetVertexType(kVtTransform);
    SetReg(0x1E, 1);
    SetReg(0xC9, 2);  // blend with the environment colour
    SetReg(0x50, 1);
}

void StateFogAndTests() {
    SetVertexType(kVtTransform);
    SetReg(0x1F, 1);
    SetReg(0x22, 1);
    SetReg(0xDB, 6 | 0x80 << 8 | 0xF0 << 16);  // alpha greater than 0x80 under mask 0xF0
    SetReg(0x27, 1);
    SetReg(0xD8, 2);  // colour equal
    SetReg(0xD9, 0x112233);
    SetReg(0xDA, 0xF0E0D0);
    SetReg(0x50, 1);
}

void StateFixedBlendColours() {
    SetVertexType(kVtTransform);
    SetReg(0xD2, 3);
    SetBlend(10, 10);  // fixed colours on both sides: the source factor goes into the shader
    SetReg(0xE0, 0x336699);
    SetReg(0xE1, 0x112233);
}

// Sets derived values that register writes alone do not produce here: the flag that makes the
// shader read the target copy, and the target size from which u_fbotexSize is uploaded as 1/width
// and 1/height.
void StateCopyBlend() {
    SetVertexType(kVtTransform);
    SetReg(0xD2, 3);
    SetBlend(8, 0);  // destination alpha: only against a copy of the target
    geDerived.textureKeyFlags[2] = 1;
    geDerived.curRTRenderWidth = 480;
    geDerived.curRTRenderHeight = 272;
}

// Keeps the source factor 8, which forces the target copy, and makes the other factor the fixed
// colour. The shader then has to read u_blendFixB, which StateFixedBlendColours does not offer for
// the test.
void StateCopyBlendFixedB() {
    StateCopyBlend();
    SetBlend(8, 10);
}

// The middle byte of 0xDC is the reference value. It is what the shader writes to alpha when
// stencil replaces, so the upload case that puts 0x33 there expects 0x33/255 = 0.2.
void StateStencilReplace() {
    SetVertexType(kVtTransform);
    SetReg(0xD2, 3);
    SetReg(0x24, 1);
    SetReg(0xDC, 7 | 0x80 << 8 | 0xFF << 16);
    SetReg(0xDD, 2 << 16);  // replace on pass
}

// The key flag asks for clamping in the shader. The offsets 16 and 32 are in texels and are
// uploaded divided by the texture size, which the upload cases set to 256 by 512.
void StateShaderTexClamp() {
    SetVertexType(kVtTransform);
    SetReg(0x1E, 1);
    SetReg(0xC7, 1 | 1 << 8);
    geDerived.textureKeyFlags[1] = 1;
    geDerived.curTextureXOffset = 16;
    geDerived.curTextureYOffset = 32;
}

void StateClear() {
    SetVertexType(kVtThrough);
    SetReg(0xD3, 1 | 7 << 8);
}

void StateSoftwareRectangles() {
    SetVertexType(kVtTransform);
    SetReg(0x1E, 1);
    SetReg(0x1F, 1);
}

// One GE state with what Draw needs and what it should lead to. set expects a state that has just
// been reset, vertexType must be the value that set writes to the register, and hardwareTransform
// is the expected outcome, not an input.
struct DrawState {
    const char *name;
    std::function<void()> set;
    int prim;
    uint32_t vertexType;
    bool hardwareTransform;
};

// Each state must lead to a program of its own, since the first test expects exactly as many
// programs as there are rows. A new row that maps to the same pair of keys as an old one breaks
// that count.
const DrawState kStates[] = {
    {"through textured", StateThroughTextured, kTriangles, kVtThrough, false},
    {"four lights", StateLitFourLights, kTriangles, kVtTransform, true},
    {"material from vertex", StateLitMaterialFromVertex, kTriangles, kVtTransform, true},
    {"skinned", StateSkinned, kTriangles, kVtSkinned, true},
    {"texture matrix", StateTextureMatrix, kTriangles, kVtTransform, true},
    {"environment map", StateEnvironmentMap, kTriangles, kVtTransform, true},
    {"textured transform", StateTexturedTransform, kTriangles, kVtTransform, true},
    {"fog and tests", StateFogAndTests, kTriangles, kVtTransform, true},
    {"fixed blend colours", StateFixedBlendColours, kTriangles, kVtTransform, true},
    {"copy blend", StateCopyBlend, kTriangles, kVtTransform, true},
    {"stencil replace", StateStencilReplace, kTriangles, kVtTransform, true},
    {"shader clamp", StateShaderTexClamp, kTriangles, kVtTransform, true},
    {"clear", StateClear, kRectangles, kVtThrough, false},
    {"software rectangles", StateSoftwareRectangles, kRectangles, kVtTransform, false},
};

// Replaces the texts a test names with one that does not compile, or one that compiles but
// cannot link, on their way to the driver.
struct SourcePoison {
    // Both sets hold complete shader texts, compared exactly. VertexText and FragmentText below
    // give the texts to put in, made from the current GE state in the way the manager makes its
    // own.
    static inline std::set<std::string> uncompilable;
    static inline std::set<std::string> unlinkable;
    static inline PFNGLSHADERSOURCEPROC real = nullptr;

    // Has the signature of glShaderSource so that it can sit in the gl table. The pieces are
    // joined as NUL-terminated strings to find the text in the sets; lengths plays no part in that
    // and is only passed on when the text goes through unchanged.
    static void APIENTRY ShaderSource(GLuint shader, GLsizei count, const GLchar *const *text,
                                      const GLint *lengths) {
        // Static pointers, because glShaderSource takes the address of an array of strings and not
        // a string.
        static const char *const kBroken = "#version 330\nvoid main() { this is not glsl }\n";
        // Calls a function no shader defines: compiles alone, fails to link.
        static const char *const kUnlinkable =
            "#version 330\nvec4 nowhere();\nout vec4 fragColor0;\n"
            "void main() { fragColor0 = nowhere(); }\n";
        std::string source;
        for (GLsizei i = 0; i < count; i++)
            source += text[i];
        // A text listed in both sets counts as uncompilable, as that set is looked at first.
        if (uncompilable.count(source)) {
            real(shader, 1, &kBroken, nullptr);
        } else if (unlinkable.count(source)) {
            real(shader, 1, &kUnlinkable, nullptr);
        } else {
            real(shader, count, text, lengths);
        }
    }

    // Call it once before Remove. A second call would store the hook itself in real, and
    // ShaderSource would then call itself without end.
    static void Install() {
        real = gl.ShaderSource;
        gl.ShaderSource = &ShaderSource;
    }
    // TearDown calls this after each test, including tests that did not install the hook. The
    // check on real keeps the table entry from being overwritten with null, and clearing the sets
    // stops one test from poisoning the next.
    static void Remove() {
        if (real)
            gl.ShaderSource = real;
        real = nullptr;
        uncompilable.clear();
        unlinkable.clear();
    }
};

// Gives the text the manager will send for the current registers, for either transform path. Call
// it after the state is set: the key comes from the global state, and a later register change
// could make the text no longer match.
std::string VertexText(uint32_t vertexType, bool hardwareTransform) {
    VertexShaderKey key;
    ComputeVertexShaderKey(key, vertexType, hardwareTransform);
    std::vector<char> text(kGlslShaderTextCapacity);
    EXPECT_TRUE(VertexShaderWriterGLES(key, text.data(), text.size()));
    return text.data();
}

std::string FragmentText() {
    FragmentShaderKey key;
    ComputeFragmentShaderKey(key);
    std::vector<char> text(kGlslShaderTextCapacity);
    EXPECT_TRUE(FragmentShaderWriterGLES(key, text.data(), text.size()));
    return text.data();
}

// Adds one for each queued notice with exactly this text; the comparison yields 0 or 1.
int CountNotices(const char *text) {
    int count = 0;
    for (const Notice &notice : g_NoticeQueue.Snapshot())
        count += notice.text == text;
    return count;
}

class ShaderManagerTest : public ::testing::Test {
protected:
    // The order counts. Defaults go in first and the single settings on top of them, the features
    // are read from the driver and then saved for tests that change them, and the manager is
    // created last, when settings, features and context are in place.
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bFragmentTestCache = false;
        g_Config.bPrescaleUVCoords = false;
        ResetGeState();
        DetectGpuFeatures();
        savedFeatures_ = gpuFeatures;
        ASSERT_TRUE(GpuVersionAtLeast(3, 3, 0)) << "the tests need OpenGL 3.3";
        ASSERT_NE(GetVertexAttribiv(), nullptr);
        // Attribute array switches belong to the vertex array object. A new one for each test
        // starts with all arrays off, and a core profile context needs one bound before attributes
        // can be used at all.
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);
        manager_ = std::make_unique<ShaderManager>();
    }

    // The hook goes first, so that the real driver entry is back in place. The manager is
    // destroyed while its GL context is still usable, and the globals are restored at the end.
    void TearDown() override {
        SourcePoison::Remove();
        manager_.reset();
        // vao_ is still 0 when SetUp stopped early, and then there is nothing to unbind or delete.
        if (vao_) {
            gl.UseProgram(0);
            gl.BindVertexArray(0);
            gl.DeleteVertexArrays(1, &vao_);
        }
        gpuFeatures = savedFeatures_;
        g_Config = savedConfig_;
    }

    // Resets before it sets, because a State function writes only the registers it cares about and
    // would otherwise inherit the rest from the previous state.
    void SetState(const DrawState &state) {
        ResetGeState();
        state.set();
    }

    // Runs the two selection steps in the order the manager needs: SelectVertexShader fills in the
    // key, and SelectProgram takes that key with the shader to find or link the program, bind it
    // and upload what is dirty. No glDraw call is made; ShaderManagerDrawTest does that
    // separately.
    ProgramGL *Draw(int prim, uint32_t vertexType) {
        VertexShaderKey key;
        ShaderGL *vs = manager_->SelectVertexShader(prim, vertexType, &key);
        EXPECT_NE(vs, nullptr);
        return manager_->SelectProgram(key, vs, vertexType);
    }
    ProgramGL *Draw(const DrawState &state) { return Draw(state.prim, state.vertexType); }

    // Asks the driver and not the manager, so a wrong lastProgram cannot hide a missing
    // glUseProgram.
    static GLint CurrentProgram() {
        GLint current = 0;
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &current);
        return current;
    }

    Config savedConfig_;
    GpuFeatureInfo savedFeatures_{};
    GLuint vao_ = 0;
    std::unique_ptr<ShaderManager> manager_;
};

TEST_F(ShaderManagerTest, CompilesAndLinksEveryStateAndFindsItAgain) {
    std::vector<ProgramGL *> first;
    for (const DrawState &state : kStates) {
        SCOPED_TRACE(state.name);
        SetState(state);
        ProgramGL *program = Draw(state);
        ASSERT_FALSE(program->failed);
        GLint linked = 0;
        gl.GetProgramiv(program->program, GL_LINK_STATUS, &linked);
        EXPECT_TRUE(linked);
        EXPECT_EQ(CurrentProgram(), GLint(program->program));
        EXPECT_EQ(program->useHardwareTransform, state.hardwareTransform);
        EXPECT_EQ(program->vertexShader->useHardwareTransform, state.hardwareTransform);
        EXPECT_TRUE(program->attributeMask & (1u << AttrPosition));
        first.push_back(program);
    }
    const size_t programs = manager_->NumPrograms();
    // One program for each state, so no two states may share a pair of shaders.
    EXPECT_EQ(programs, std::size(kStates));

    // The same states again, in another order: only cache hits.
    manager_->cachesChanged = false;
    platform::GlCallRecorder recorder({"glCreateShader", "glCompileShader", "glCreateProgram",
                                       "glLinkProgram"});
    // Goes from the last state to the first. The test and the decrement are one expression, so the
    // body sees size - 1 down to 0 and the unsigned index is never used after it wraps.
    for (size_t i = std::size(kStates); i-- > 0;) {
        SCOPED_TRACE(kStates[i].name);
        SetState(kStates[i]);
        ProgramGL *program = Draw(kStates[i]);
        EXPECT_EQ(program, first[i]);
        EXPECT_EQ(CurrentProgram(), GLint(program->program));
    }
    EXPECT_TRUE(recorder.Calls().empty());
    EXPECT_EQ(manager_->NumPrograms(), programs);
    EXPECT_FALSE(manager_->cachesChanged);
}

// The same states under the older desktop GLSL headers the writers choose from the driver
// version (this context is newer, and runs them all).
TEST_F(ShaderManagerTest, CompilesAndLinksUnderOlderDriverVersions) {
    struct Version {
        int32_t major, minor;
        bool gpuShader4;
        const char *header;
    };
    for (const Version &v : {Version{3, 0, false, "#version 130\n"},
                             Version{2, 1, true, "#version 110\n"},
                             Version{2, 1, false, "#version 110\n"}}) {
        SCOPED_TRACE(testing::Message() << v.major << "." << v.minor << " gpu_shader4 "
                                        << v.gpuShader4);
        // Starts again from the detected features, so a version or flag from the previous round
        // does not carry over.
        gpuFeatures = savedFeatures_;
        gpuFeatures.version[0] = v.major;
        gpuFeatures.version[1] = v.minor;
        gpuFeatures.version[2] = 0;
        gpuFeatures.EXT_gpu_shader4 = v.gpuShader4;
        // Shaders from the previous version are still cached under their keys. Without clearing, a
        // state could find one of them and never be written with the new header.
        manager_->ClearCaches();
        for (const DrawState &state : kStates) {
            SCOPED_TRACE(state.name);
            SetState(state);
            ProgramGL *program = Draw(state);
            EXPECT_FALSE(program->failed);
            EXPECT_EQ(CurrentProgram(), GLint(program->program));
            EXPECT_EQ(program->vertexShader->source.rfind(v.header, 0), 0u);
            // After ClearCaches each state adds a new program, so the last entry in the list is
            // the one just drawn with.
            EXPECT_EQ(manager_->programs.back().fragmentShader->source.rfind(v.header, 0), 0u);
        }
    }
}

// Without texel fetch the copy is sampled by coordinates, scaled by the target's size.
TEST_F(ShaderManagerTest, CopyBlendUploadsTheTargetSizeWithoutTexelFetch) {
    // Pretends to be a 2.1 driver without gpu_shader4, which takes texel fetch away from the
    // generated shader. This must happen before the first Draw, since the text is written there.
    gpuFeatures.version[0] = 2;
    gpuFeatures.version[1] = 1;
    gpuFeatures.EXT_gpu_shader4 = false;
    StateCopyBlend();
    ProgramGL *program = Draw(kTriangles, kVtTransform);
    ASSERT_FALSE(program->failed);
    ASSERT_NE(program->u_fbotexSize, -1);
    EXPECT_TRUE(program->availableUniforms & DirtyShaderBlend);
    geDerived.curRTRenderWidth = 960;
    geDerived.curRTRenderHeight = 544;
    // The target size is uploaded with the blend group; it has no dirty bit of its own. The first
    // Draw has sent 1/480 and 1/272, so reading 1/960 and 1/544 proves that a second upload took
    // place.
    manager_->DirtyUniform(DirtyShaderBlend);
    Draw(kTriangles, kVtTransform);
    float value[2] = {};
    gl.GetUniformfv(program->program, program->u_fbotexSize, value);
    EXPECT_FLOAT_EQ(value[0], 1.0f / 960);
    EXPECT_FLOAT_EQ(value[1], 1.0f / 544);
}

// availableUniforms tells the manager which dirty groups a program can take. A missing bit would
// leave a uniform stale, and an extra one would send values to a shader that does not have it, so
// both directions are checked.
TEST_F(ShaderManagerTest, UniformGroupsMatchTheShaders) {
    struct Case {
        const char *name;
        std::function<void()> set;
        uint32_t vertexType;
        uint32_t present;
        uint32_t absent;
    };
    const Case cases[] = {
        {"through", StateThroughTextured, kVtThrough, DirtyProjThroughMatrix,
         DirtyProjMatrix | DirtyWorldMatrix | DirtyLight0},
        {"four lights", StateLitFourLights, kVtTransform,
         DirtyProjMatrix | DirtyWorldMatrix | DirtyViewMatrix | DirtyLight0 | DirtyLight1 |
             DirtyLight2 | DirtyLight3 | DirtyAmbient | DirtyMatDiffuse | DirtyMatEmissive,
         DirtyProjThroughMatrix | DirtyBoneMatrix0 | DirtyTexMatrix},
        {"skinned", StateSkinned, kVtSkinned,
         DirtyBoneMatrix0 | DirtyBoneMatrix1 | DirtyBoneMatrix2 | DirtyBoneMatrix3,
         DirtyBoneMatrix4 | DirtyLight0},
        {"texture matrix", StateTextureMatrix, kVtTransform, DirtyTexMatrix | DirtyUvScaleOffset,
         0},
        {"fog and tests", StateFogAndTests, kVtTransform,
         DirtyFogColor | DirtyFogCoef | DirtyAlphaColorRef, 0},
        {"fixed blend", StateFixedBlendColours, kVtTransform, DirtyShaderBlend, 0},
        {"stencil", StateStencilReplace, kVtTransform, DirtyStencilReplaceValue, 0},
        {"clamp", StateShaderTexClamp, kVtTransform, DirtyTexClamp, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetGeState();
        c.set();
        ProgramGL *program = Draw(kTriangles, c.vertexType);
        ASSERT_FALSE(program->failed);
        // All bits in present have to be set, while not one bit in absent may be. Bits in neither
        // mask are left open, and a mask of 0 in absent checks nothing.
        EXPECT_EQ(program->availableUniforms & c.present, c.present);
        EXPECT_EQ(program->availableUniforms & c.absent, 0u);
    }
    ResetGeState();
    StateSkinned();
    EXPECT_EQ(Draw(kTriangles, kVtSkinned)->boneCount, 4);
}

// One uniform group: the state that has it, the registers to change, and what the uniform
// must read back afterwards.
struct UploadCase {
    // state runs before the first Draw and change after it, so change may alter only values that
    // are uploaded and not values that lead to another shader; UploadsEachDirtyGroup checks that
    // the program stays the same. expected may be shorter than 16, and only that many elements are
    // compared.
    const char *name;
    std::function<void()> state;
    uint32_t vertexType;
    uint32_t bit;
    std::function<void()> change;
    const char *uniform;
    std::vector<float> expected;
    bool integer = false;
};

// A colour byte as the 0-1 float the uniforms hold: F(0x33) is 51/255 = 0.2.
float F(uint32_t byte) {
    return float(byte) / 255.0f;
}

// Fills consecutive values, so an element copied to the wrong place shows up as a wrong number. A
// matrix of equal values would hide that.
void SetMatrixRamp(float *m, int count, float start) {
    for (int i = 0; i < count; i++)
        m[i] = start + float(i);
}

const float kInf = std::numeric_limits<float>::infinity();

std::vector<UploadCase> UploadCases() {
    // The GE matrices have 12 values, four rows of three. As a uniform each row gets a fourth
    // value, 0 for the first three and 1 for the translation row, so 1 to 12 becomes 1 2 3 0, 4 5
    // 6 0, 7 8 9 0, 10 11 12 1. Bones lie 12 values apart, which puts bone 3 at index 36.
    const std::vector<float> widened = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
    // The projection is the identity, since i % 5 is 0 just on the diagonal, so the uniform shows
    // the adjustments alone. adjust holds three offsets and then three scales. Negative sizes flip
    // the scales 2 and 3 to -2 and -3 and leave the offsets 0.25 and 0.5; drawing to the window
    // flips y as a whole, giving the scale -3 and the offset -0.5.
    auto viewport = [](float width, float height) {
        for (int i = 0; i < 16; i++)
            geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        geDerived.vpWidth = width;
        geDerived.vpHeight = height;
        const float adjust[6] = {0.25f, 0.5f, 0.125f, 2.0f, 3.0f, 0.5f};
        memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
    };
    // 0xB8 holds the texture size as powers of two, here 2^7 = 128 by 2^8 = 256. The current
    // texture is 256 by 256, so u is scaled by 128/256 = 0.5 and v by 1.
    auto uvState = [](uint32_t mapMode) {
        return [mapMode] {
            StateTextureMatrix();
            SetReg(0xC0, mapMode);
            SetReg(0xB8, 7 | 8 << 8);
            geDerived.curTextureWidth = 256;
            geDerived.curTextureHeight = 256;
        };
    };
    // With the size factors 0.5 and 1 the upload is 2 * 0.5 = 1, 4 * 1 = 4, 0.25 * 0.5 = 0.125 and
    // 0.5. With 8-bit coordinates the scales are also multiplied by 1.9921875, which gives
    // 1.9921875 and 7.96875. When prescaled or under the texture matrix only the factors remain
    // and the offsets are 0.
    auto uvChange = [] {
        geDerived.uScale = 2.0f;
        geDerived.vScale = 4.0f;
        geDerived.uOff = 0.25f;
        geDerived.vOff = 0.5f;
    };
    // An infinite slope is expected as 10000 with its sign kept, while the end value goes through
    // unchanged.
    auto fog = [](float end, float slope) {
        return [end, slope] {
            SetReg(0xCD, Float24(end));
            SetReg(0xCE, Float24(slope));
        };
    };
    // Light 0 of the lit state is directional, light 1 a point light.
    auto light = [](int i) {
        // The vector (3, 0, 4) has length 5. For the directional light 0 it must arrive as (0.6,
        // 0, 0.8), and for the point light 1 as it is, since a position must keep its length. Each
        // light takes three registers.
        return [i] {
            SetReg(0x63 + 3 * i, Float24(3.0f));
            SetReg(0x64 + 3 * i, Float24(0.0f));
            SetReg(0x65 + 3 * i, Float24(4.0f));
        };
    };
    return {
        {"projection mirrored", StateLitFourLights, kVtTransform, DirtyProjMatrix,
         [=] { viewport(-1.0f, -1.0f); }, "u_proj",
         {-2, 0, 0, 0, 0, -3, 0, 0, 0, 0, 0.5f, 0, 0.25f, 0.5f, 0.125f, 1}},
        {"projection to the window", StateLitFourLights, kVtTransform, DirtyProjMatrix,
         [=] {
             g_Config.iRenderingMode = 0;
             viewport(1.0f, 1.0f);
         },
         "u_proj", {2, 0, 0, 0, 0, -3, 0, 0, 0, 0, 0.5f, 0, 0.25f, -0.5f, 0.125f, 1}},
        {"through projection", StateThroughTextured, kVtThrough, DirtyProjThroughMatrix,
         [] {
             // Maps target pixels to clip space: x = 0 gives -1 and x = 480 gives 480 * 2/480 - 1
             // = 1, and z is mapped as 2z - 1.
             geDerived.curRTWidth = 480;
             geDerived.curRTHeight = 272;
         },
         "u_proj_through",
         {2.0f / 480, 0, 0, 0, 0, 2.0f / 272, 0, 0, 0, 0, 2, 0, -1, -1, -1, 1}},
        {"through projection to the window", StateThroughTextured, kVtThrough,
         DirtyProjThroughMatrix,
         [] {
             // On the way to the window y is turned over: y = 0 gives 1 and y = 272 gives -1. x
             // and z stay as in the case above.
             g_Config.iRenderingMode = 0;
             geDerived.curRTWidth = 480;
             geDerived.curRTHeight = 272;
         },
         "u_proj_through",
         {2.0f / 480, 0, 0, 0, 0, -2.0f / 272, 0, 0, 0, 0, 2, 0, -1, 1, -1, 1}},
        {"texture environment", StateTexturedTransform, kVtTransform, DirtyTexEnv,
         [] { SetReg(0xCA, 0x804020); }, "u_texenv", {F(0x20), F(0x40), F(0x80)}},
        {"alpha and colour reference", StateFogAndTests, kVtTransform, DirtyAlphaColorRef,
         [] {
             // Colour registers keep red in the low byte, so 0x445566 arrives as 0x66, 0x55, 0x44.
             // The alpha reference is uploaded already masked: 0xC3 & 0x81 = 0x81. The colour
             // reference goes up unmasked, although the state sets a colour mask.
             SetReg(0xD9, 0x445566);
             SetReg(0xDB, 6 | 0xC3 << 8 | 0x81 << 16);
         },
         "u_alphacolorref", {0x66, 0x55, 0x44, 0x81}},
        {"alpha and colour reference, 0-1 vendor", StateFogAndTests, kVtTransform,
         DirtyAlphaColorRef,
         [] {
             // The vendor changes only after the shader was made, so this case tests the upload
             // alone: the same four values, now divided by 255.
             gpuFeatures.vendor = GpuVendorImagination;
             SetReg(0xD9, 0x445566);
             SetReg(0xDB, 6 | 0xC3 << 8 | 0x81 << 16);
         },
         "u_alphacolorref", {F(0x66), F(0x55), F(0x44), F(0x81)}},
        {"fog colour", StateFogAndTests, kVtTransform, DirtyFogColor,
         [] { SetReg(0xCF, 0x0080FF); }, "u_fogcolor", {1.0f, F(0x80), 0.0f}},
        {"fog coefficients", StateFogAndTests, kVtTransform, DirtyFogCoef, fog(100.0f, 0.5f),
         "u_fogcoef", {100.0f, 0.5f}},
        {"fog slope +inf", StateFogAndTests, kVtTransform, DirtyFogCoef, fog(100.0f, kInf),
         "u_fogcoef", {100.0f, 10000.0f}},
        {"fog slope -inf", StateFogAndTests, kVtTransform, DirtyFogCoef, fog(100.0f, -kInf),
         "u_fogcoef", {100.0f, -10000.0f}},
        {"fog slope NaN", StateFogAndTests, kVtTransform, DirtyFogCoef,
         [] {
             // 0x7FC000 holds the top 24 bits of 0x7FC00000, a NaN. Both coefficients are then
             // replaced, the finite end of 100 as well, which is why the case expects 100000 and
             // 1.
             SetReg(0xCD, Float24(100.0f));
             SetReg(0xCE, 0x7FC000);
         },
         "u_fogcoef", {100000.0f, 1.0f}},
        {"uv scale and offset", uvState(0), kVtTransform, DirtyUvScaleOffset, uvChange,
         "u_uvscaleoffset", {1.0f, 4.0f, 0.125f, 0.5f}},
        {"uv scale and offset, 8-bit coordinates", uvState(0), kVtTransform8BitUv,
         DirtyUvScaleOffset, uvChange, "u_uvscaleoffset", {1.9921875f, 7.96875f, 0.125f, 0.5f}},
        {"uv scale and offset, prescaled", uvState(0), kVtTransform, DirtyUvScaleOffset,
         [=] {
             g_Config.bPrescaleUVCoords = true;
             uvChange();
         },
         "u_uvscaleoffset", {0.5f, 1.0f, 0.0f, 0.0f}},
        {"uv scale and offset, texture matrix", uvState(1 | 1 << 8), kVtTransform,
         DirtyUvScaleOffset, uvChange, "u_uvscaleoffset", {0.5f, 1.0f, 0.0f, 0.0f}},
        {"texture clamp", StateShaderTexClamp, kVtTransform, DirtyTexClamp,
         [] {
             // The first two values are the used part of the texture, 128/256 and 256/512, both
             // 0.5. The last two are half a texel in each direction, which the shader keeps as a
             // margin when it clamps.
             SetReg(0xB8, 7 | 8 << 8);
             geDerived.curTextureWidth = 256;
             geDerived.curTextureHeight = 512;
         },
         "u_texclamp", {0.5f, 0.5f, 0.5f / 256, 0.5f / 512}},
        {"texture clamp offset", StateShaderTexClamp, kVtTransform, DirtyTexClamp,
         [] {
             SetReg(0xB8, 7 | 8 << 8);
             geDerived.curTextureWidth = 256;
             geDerived.curTextureHeight = 512;
         },
         "u_texclampoff", {16.0f / 256, 32.0f / 512}},
        {"world matrix", StateLitFourLights, kVtTransform, DirtyWorldMatrix,
         [] { SetMatrixRamp(geRegisters.worldMatrix, 12, 1.0f); }, "u_world", widened},
        {"view matrix", StateLitFourLights, kVtTransform, DirtyViewMatrix,
         [] { SetMatrixRamp(geRegisters.viewMatrix, 12, 1.0f); }, "u_view", widened},
        {"texture matrix", StateTextureMatrix, kVtTransform, DirtyTexMatrix,
         [] { SetMatrixRamp(geRegisters.tgenMatrix, 12, 1.0f); }, "u_texmtx", widened},
        {"stencil replace value", StateStencilReplace, kVtTransform, DirtyStencilReplaceValue,
         [] { SetReg(0xDC, 7 | 0x33 << 8 | 0xFF << 16); }, "u_stencilReplaceValue", {F(0x33)}},
        {"bone 0", StateSkinned, kVtSkinned, DirtyBoneMatrix0,
         [] { SetMatrixRamp(&geRegisters.boneMatrix[0], 12, 1.0f); }, "u_bone0", widened},
        {"bone 3", StateSkinned, kVtSkinned, DirtyBoneMatrix3,
         [] { SetMatrixRamp(&geRegisters.boneMatrix[36], 12, 1.0f); }, "u_bone3", widened},
        {"blend fixed colour A", StateFixedBlendColours, kVtTransform, DirtyShaderBlend,
         [] { SetReg(0xE0, 0x204080); }, "u_blendFixA", {F(0x80), F(0x40), F(0x20)}},
        {"blend fixed colour B", StateCopyBlendFixedB, kVtTransform, DirtyShaderBlend,
         [] { SetReg(0xE1, 0x102030); }, "u_blendFixB", {F(0x30), F(0x20), F(0x10)}},
        {"ambient", StateLitFourLights, kVtTransform, DirtyAmbient,
         [] {
             SetReg(0x5C, 0x102030);
             SetReg(0x5D, 0x80);
         },
         "u_ambient", {F(0x30), F(0x20), F(0x10), F(0x80)}},
        {"material ambient and alpha", StateLitFourLights, kVtTransform, DirtyMatAmbientAlpha,
         [] {
             SetReg(0x55, 0x0A0B0C);
             SetReg(0x58, 0x40);
         },
         "u_matambientalpha", {F(0x0C), F(0x0B), F(0x0A), F(0x40)}},
        {"material diffuse", StateLitFourLights, kVtTransform, DirtyMatDiffuse,
         [] { SetReg(0x56, 0xFF0000); }, "u_matdiffuse", {0.0f, 0.0f, 1.0f}},
        {"material emissive", StateLitFourLights, kVtTransform, DirtyMatEmissive,
         [] { SetReg(0x54, 0x00FF00); }, "u_matemissive", {0.0f, 1.0f, 0.0f}},
        {"material specular", StateLitFourLights, kVtTransform, DirtyMatSpecular,
         [] {
             // The colour and the specular power come from two registers but share one uniform,
             // with the power in the fourth element.
             SetReg(0x57, 0x0000FF);
             SetReg(0x5B, Float24(8.0f));
         },
         "u_matspecular", {1.0f, 0.0f, 0.0f, 8.0f}},
        {"directional light normalised", StateLitFourLights, kVtTransform, DirtyLight0,
         light(0), "u_lightpos0", {0.6f, 0.0f, 0.8f}},
        {"directional light at the origin", StateLitFourLights, kVtTransform, DirtyLight0,
         [] {
             // A zero vector has no direction, and normalising it by its length would divide by 0.
             // The upload has to give zeros and not NaN.
             SetReg(0x63, 0);
             SetReg(0x64, 0);
             SetReg(0x65, 0);
         },
         "u_lightpos0", {0.0f, 0.0f, 0.0f}},
        {"point light kept", StateLitFourLights, kVtTransform, DirtyLight1, light(1),
         "u_lightpos1", {3.0f, 0.0f, 4.0f}},
        {"spot direction", StateLitFourLights, kVtTransform, DirtyLight2,
         [] {
             // Light 2 lies 6 registers on, at three registers a light. The direction has a length
             // above 1 and must arrive unchanged; unlike a directional position it is not
             // normalised.
             SetReg(0x6F + 6, Float24(0.0f));
             SetReg(0x70 + 6, Float24(-1.0f));
             SetReg(0x71 + 6, Float24(0.5f));
         },
         "u_lightdir2", {0.0f, -1.0f, 0.5f}},
        {"light attenuation", StateLitFourLights, kVtTransform, DirtyLight1,
         [] {
             // The step per light depends on the register block. Here and at 0x90 and 0x91 a light
             // takes three registers, so + 3 is light 1. The spot registers at 0x87 and 0x8B have
             // one per light, so + 3 there is light 3.
             SetReg(0x7B + 3, Float24(1.0f));
             SetReg(0x7C + 3, Float24(0.5f));
             SetReg(0x7D + 3, Float24(0.25f));
         },
         "u_lightatt1", {1.0f, 0.5f, 0.25f}},
        {"spot angle", StateLitFourLights, kVtTransform, DirtyLight3,
         [] { SetReg(0x8B + 3, Float24(0.75f)); }, "u_lightangle3", {0.75f}},
        {"spot coefficient", StateLitFourLights, kVtTransform, DirtyLight3,
         [] { SetReg(0x87 + 3, Float24(2.0f)); }, "u_lightspotCoef3", {2.0f}},
        {"light diffuse", StateLitFourLights, kVtTransform, DirtyLight1,
         [] { SetReg(0x90 + 3, 0x336699); }, "u_lightdiffuse1", {F(0x99), F(0x66), F(0x33)}},
        {"light specular", StateLitFourLights, kVtTransform, DirtyLight1,
         [] { SetReg(0x91 + 3, 0x010203); }, "u_lightspecular1", {F(3), F(2), F(1)}},
    };
}

// Every group: after a first draw has uploaded everything, a register change marked with the
// group's bit reaches the uniform on the next draw, and nothing else is sent.
TEST_F(ShaderManagerTest, UploadsEachDirtyGroup) {
    for (const UploadCase &c : UploadCases()) {
        SCOPED_TRACE(c.name);
        // A case's change may touch settings and features as well as registers, for instance
        // iRenderingMode or the vendor, so all of them are put back before the next case.
        ResetGeState();
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bFragmentTestCache = false;
        g_Config.bPrescaleUVCoords = false;
        gpuFeatures = savedFeatures_;
        c.state();
        // A new program gets its uniforms uploaded on its first selection. Whatever is sent after
        // this point comes from the dirty bit set below.
        ProgramGL *program = Draw(kTriangles, c.vertexType);
        ASSERT_FALSE(program->failed);
        const GLint location = gl.GetUniformLocation(program->program, c.uniform);
        ASSERT_NE(location, -1) << "the shader has no " << c.uniform;

        c.change();
        manager_->DirtyUniform(c.bit);
        std::vector<platform::GlCall> calls;
        {
            // The block ends the recording before the uniform is read back, and the calls are
            // copied out because the recorder does not outlive it. Getting the same program proves
            // that the change has not selected another shader.
            platform::GlCallRecorder recorder;
            EXPECT_EQ(Draw(kTriangles, c.vertexType), program);
            calls = recorder.Calls();
        }
        float value[16] = {};
        gl.GetUniformfv(program->program, location, value);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_FLOAT_EQ(value[i], c.expected[i]) << "element " << i;

        // Only uploads, none but of this group's uniforms, and this one among them.
        bool sawUniform = false;
        for (const platform::GlCall &call : calls) {
            // Calls of any other kind, such as a bind or a switch of an attribute array, would
            // mean that the manager did more than upload.
            EXPECT_EQ(call.name.rfind("glUniform", 0), 0u) << call.Text();
            // The first argument of the glUniform functions is the location, recorded here as
            // text. The group may send other uniforms too, so it is enough that this one is among
            // them.
            sawUniform |= call.args.at(0) == std::to_string(location);
        }
        EXPECT_TRUE(sawUniform);
        // Drops the cached programs, so the next case starts with a new one and a full first
        // upload.
        manager_->ClearCaches();
    }
}

TEST_F(ShaderManagerTest, AlphaColourMaskUploadsIntegers) {
    StateFogAndTests();
    ProgramGL *program = Draw(kTriangles, kVtTransform);
    ASSERT_FALSE(program->failed);
    // Shaders that compare in floats do not apply the mask and have no such uniform, so there is
    // nothing to read back on such a device.
    if (program->u_alphacolormask == -1)
        GTEST_SKIP() << "this device compares without the mask uniform";
    // The colour mask comes from 0xDA with red in the low byte, and the alpha mask is the third
    // byte of 0xDB: the expected values are 0x2F, 0x1F, 0x0F and 0x3F.
    SetReg(0xDA, 0x0F1F2F);
    SetReg(0xDB, 6 | 0x80 << 8 | 0x3F << 16);
    manager_->DirtyUniform(DirtyAlphaColorMask);
    Draw(kTriangles, kVtTransform);
    GLint value[4] = {};
    gl.GetUniformiv(program->program, program->u_alphacolormask, value);
    EXPECT_EQ(value[0], 0x2F);
    EXPECT_EQ(value[1], 0x1F);
    EXPECT_EQ(value[2], 0x0F);
    EXPECT_EQ(value[3], 0x3F);
}

TEST_F(ShaderManagerTest, FogEndNotFiniteIsReportedOnce) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Starts the report state afresh, so that a report made by an earlier test cannot swallow the
    // one counted here.
    CompatReport::Startup();
    StateFogAndTests();
    SetReg(0xCD, Float24(kInf));
    SetReg(0xCE, Float24(0.5f));
    ProgramGL *program = Draw(kTriangles, kVtTransform);
    // Marks the group dirty so that the second Draw uploads the fog values again and meets the
    // infinite end once more. The count of 1 below shows that the second meeting stays silent.
    manager_->DirtyUniform(DirtyFogCoef);
    Draw(kTriangles, kVtTransform);
    EXPECT_EQ(log.Count("Unhandled fog NaN/INF combo"), 1);
    float value[2] = {};
    gl.GetUniformfv(program->program, program->u_fogcoef, value);
    EXPECT_EQ(value[0], kInf);
    EXPECT_EQ(value[1], 0.5f);
}

// The uniform holds the scale, the centre twice and the inverse of the scale: 0.5 and 0.25 give
// 0.5, 0.25, 0.25, 2. For a scale of 0 the inverse must be 0 and not infinite. With accurate depth
// the scale and centre are first recomputed from the viewport adjustment, which gives 2, 0, 0,
// 0.5.
TEST_F(ShaderManagerTest, DepthRangeUpload) {
    struct Case {
        const char *name;
        uint32_t features;
        float scale, centre;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"plain", 0, 0.5f, 0.25f, {0.5f, 0.25f, 0.25f, 2.0f}},
        {"zero scale", 0, 0.0f, 0.25f, {0.0f, 0.25f, 0.25f, 0.0f}},
        // half = 0.5 / 0.25 = 2; minZ = -(0.125 * 2 - 0.25) - 2 = -2; centre = 0.
        {"accurate depth", GpuFeature::AccurateDepth, 0.5f, 0.25f, {2.0f, 0.0f, 0.0f, 0.5f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetGeState();
        // Rounding depth in the vertex shader is what reads the range.
        geDerived.featureFlags = c.features | GpuFeature::VertexDepthRound;
        StateLitFourLights();
        geDerived.vpAdjust[2] = 0.125f;
        geDerived.vpAdjust[5] = 0.25f;
        ProgramGL *program = Draw(kTriangles, kVtTransform);
        ASSERT_FALSE(program->failed);
        if (program->u_depthRange == -1)
            GTEST_SKIP() << "no shader of this device reads the depth range";
        // The depth range has no dirty bit of its own and travels with DirtyTexClamp, which is
        // therefore set even though this state has no texture. Code that changes the depth
        // viewport has to mark that bit.
        EXPECT_TRUE(program->availableUniforms & DirtyTexClamp);
        SetReg(0x44, Float24(c.scale));
        SetReg(0x47, Float24(c.centre));
        manager_->DirtyUniform(DirtyTexClamp);
        Draw(kTriangles, kVtTransform);
        float value[4] = {};
        gl.GetUniformfv(program->program, program->u_depthRange, value);
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(value[i], c.expected[i]) << "element " << i;
        manager_->ClearCaches();
    }
}

// Drawing twice with nothing changed must not reach the driver at all: no bind, no upload and no
// attribute switch. The message after << is evaluated only when the check fails, so front() is not
// called on an empty list.
TEST_F(ShaderManagerTest, SecondIdenticalDrawMakesNoCall) {
    StateFogAndTests();
    Draw(kTriangles, kVtTransform);
    platform::GlCallRecorder recorder;
    Draw(kTriangles, kVtTransform);
    EXPECT_TRUE(recorder.Calls().empty()) << recorder.Calls().front().Text();

    // A group the program lacks is not sent either.
    manager_->DirtyUniform(DirtyBoneMatrix5 | DirtyLight2);
    // The dirty bits are set, but the fog program has neither bones nor lights, so masking with
    // availableUniforms has to leave nothing to send.
    Draw(kTriangles, kVtTransform);
    EXPECT_TRUE(recorder.Calls().empty());
}

// Dirty bits must be remembered for each program. If they were cleared after the first upload, a
// program that is not current at that time would keep its old value for good.
TEST_F(ShaderManagerTest, ChangeMarkedUnderOneProgramReachesBoth) {
    StateFogAndTests();
    ProgramGL *fogged = Draw(kTriangles, kVtTransform);
    ResetGeState();
    StateFogAndTests();
    SetReg(0x1E, 1);  // textured: another fragment shader, another program
    ProgramGL *textured = Draw(kTriangles, kVtTransform);
    ASSERT_NE(fogged, textured);

    SetReg(0xCF, 0x0000FF);
    manager_->DirtyUniform(DirtyFogColor);
    {
        // One call means one program: the change goes to the current program now and to the other
        // one when it is next selected.
        platform::GlCallRecorder recorder({"glUniform3fv"});
        Draw(kTriangles, kVtTransform);  // still the textured program
        EXPECT_EQ(recorder.Count("glUniform3fv"), 1u);
    }
    float value[3] = {};
    // glGetUniformfv can read a program that is not in use, which makes it possible to see that
    // this one still holds its old fog colour.
    gl.GetUniformfv(fogged->program, fogged->u_fogcolor, value);
    EXPECT_EQ(value[0], 0.0f) << "not uploaded before the program is used";

    // Back to the state without texture, whose program still has the fog change waiting. Selecting
    // it has to bind it and upload the new colour in one go.
    SetReg(0x1E, 0);
    EXPECT_EQ(Draw(kTriangles, kVtTransform), fogged);
    gl.GetUniformfv(fogged->program, fogged->u_fogcolor, value);
    EXPECT_EQ(value[0], 1.0f);
    gl.GetUniformfv(textured->program, textured->u_fogcolor, value);
    EXPECT_EQ(value[0], 1.0f);
}

TEST_F(ShaderManagerTest, AttributeArraysFollowTheProgram) {
    // Turns all arrays on behind the manager's back. The first selection cannot assume a known
    // state and has to switch off the arrays its program does not use.
    for (int i = 0; i < AttrCount; i++)
        gl.EnableVertexAttribArray(i);

    StateThroughTextured();
    ProgramGL *through = Draw(kTriangles, kVtThrough);
    EXPECT_EQ(EnabledAttributeArrays(), through->attributeMask);
    EXPECT_EQ(through->attributeMask & (1u << AttrNormal), 0u);

    ResetGeState();
    StateLitFourLights();
    ProgramGL *lit = Draw(kTriangles, kVtTransform);
    EXPECT_TRUE(lit->attributeMask & (1u << AttrNormal));
    // The second program needs other arrays than the first, so some must be switched on, and any
    // that only the first one used switched off.
    EXPECT_EQ(EnabledAttributeArrays(), lit->attributeMask);

    // For use when other code is about to change GL state: it turns all arrays off and clears
    // lastProgram, so the next selection starts from nothing.
    manager_->ForgetLastProgram();
    EXPECT_EQ(EnabledAttributeArrays(), 0u);
    EXPECT_EQ(manager_->lastProgram, nullptr);

    // With no last program the selection binds again even for the same state.
    platform::GlCallRecorder recorder({"glUseProgram"});
    EXPECT_EQ(Draw(kTriangles, kVtTransform), lit);
    EXPECT_EQ(recorder.Count("glUseProgram"), 1u);
    EXPECT_EQ(EnabledAttributeArrays(), lit->attributeMask);
}

// If the hardware transform shader does not compile, the manager puts the software one in its
// place under the same key. The user is told once, and later draws with that state find the
// replacement in the cache.
TEST_F(ShaderManagerTest, HardwareTransformCompileFailureFallsBackOnce) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    StateLitFourLights();
    SourcePoison::Install();
    // Only the hardware text is poisoned. The software text differs from it and so reaches the
    // driver as written.
    SourcePoison::uncompilable.insert(VertexText(kVtTransform, true));
    const int noticesBefore = CountNotices(kFallbackNotice);

    VertexShaderKey key;
    ShaderGL *vs = manager_->SelectVertexShader(kTriangles, kVtTransform, &key);
    // Bit 8 is the hardware transform flag. It stays set although the shader returned is a
    // software one, because the cache has to be searched with the original key next time.
    EXPECT_TRUE(key.Bit(8)) << "the caller's key stays the hardware-transform key";
    EXPECT_FALSE(vs->failed);
    EXPECT_FALSE(vs->useHardwareTransform);
    EXPECT_EQ(vs->source, VertexText(kVtTransform, false));
    // The program is linked from the shader that was handed over, so useHardwareTransform has to
    // follow the shader and not the key.
    ProgramGL *program = manager_->SelectProgram(key, vs, kVtTransform);
    EXPECT_FALSE(program->failed);
    EXPECT_FALSE(program->useHardwareTransform);
    EXPECT_EQ(CurrentProgram(), GLint(program->program));

    EXPECT_EQ(log.Count("Shader compilation failed, falling back to software transform"), 1);
    EXPECT_EQ(log.Count("Error in shader compilation!"), 1);
    // Together the two checks ask for exactly one notice.
    EXPECT_LE(CountNotices(kFallbackNotice), 1);
    EXPECT_GE(CountNotices(kFallbackNotice), 1);
    bool colourSeen = false;
    for (const Notice &notice : g_NoticeQueue.Snapshot())
        colourSeen |= notice.text == kFallbackNotice && notice.colour == 0xff3030ff;
    EXPECT_TRUE(colourSeen);
    (void)noticesBefore;

    // Away and back: the same state finds the fallback without compiling again.
    ResetGeState();
    StateThroughTextured();
    Draw(kTriangles, kVtThrough);
    ResetGeState();
    StateLitFourLights();
    platform::GlCallRecorder recorder({"glCompileShader", "glLinkProgram"});
    // Empties the capture, so the count at the end covers only the second visit to the lit state.
    log.Clear();
    EXPECT_EQ(Draw(kTriangles, kVtTransform), program);
    EXPECT_TRUE(recorder.Calls().empty());
    EXPECT_EQ(log.Count("falling back"), 0);
}

// When both transform paths fail, the result is a program object marked as failed that was never
// created in GL. It must not be bound, it must not leave the arrays of the previous program on,
// and it must be remembered so that the failure is not repeated at each draw.
TEST_F(ShaderManagerTest, ProgramWithFailedShaderIsNeverUsed) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    StateThroughTextured();
    ProgramGL *good = Draw(kTriangles, kVtThrough);
    ASSERT_FALSE(good->failed);

    ResetGeState();
    StateLitFourLights();
    SourcePoison::Install();
    SourcePoison::uncompilable.insert(VertexText(kVtTransform, true));
    SourcePoison::uncompilable.insert(VertexText(kVtTransform, false));
    // Declared outside the block because the later steps compare with it after the recorder is
    // gone.
    ProgramGL *failed;
    {
        // glDisableVertexAttribArray is left out of the list on purpose: switching off the arrays
        // of the previous program is expected here.
        platform::GlCallRecorder recorder({"glUseProgram", "glCreateProgram", "glLinkProgram",
                                           "glUniform1i", "glUniform4fv", "glUniform3fv",
                                           "glUniformMatrix4fv", "glEnableVertexAttribArray"});
        failed = Draw(kTriangles, kVtTransform);
        EXPECT_TRUE(failed->failed);
        EXPECT_EQ(failed->program, 0u);
        EXPECT_TRUE(recorder.Calls().empty()) << recorder.Calls().front().Text();
    }
    // Cleared, so the next good program is bound afresh and not taken for the one already in use.
    EXPECT_EQ(manager_->lastProgram, nullptr);
    EXPECT_EQ(EnabledAttributeArrays(), 0u) << "the previous program's arrays are switched off";
    EXPECT_EQ(log.Count("falling back to software transform"), 1);

    // Asked again: the same failed program, with no new compile or link.
    {
        platform::GlCallRecorder recorder({"glCompileShader", "glCreateProgram", "glUseProgram"});
        EXPECT_EQ(Draw(kTriangles, kVtTransform), failed);
        EXPECT_TRUE(recorder.Calls().empty());
    }

    // A good state afterwards binds as usual.
    ResetGeState();
    StateThroughTextured();
    EXPECT_EQ(Draw(kTriangles, kVtThrough), good);
    EXPECT_EQ(CurrentProgram(), GLint(good->program));
    EXPECT_EQ(EnabledAttributeArrays(), good->attributeMask);
}

TEST_F(ShaderManagerTest, MissingFragmentShaderLinksNothing) {
    StateFogAndTests();
    // The key has to come from the same state that Draw will see, or the null entry would sit
    // under a key nobody looks up.
    FragmentShaderKey key;
    ComputeFragmentShaderKey(key);
    // What a key the writer refuses leaves behind.
    manager_->fragmentCache[key] = nullptr;
    // With no fragment shader there is nothing to attach, so not even glCreateProgram may be
    // called, and the result is a failed program.
    platform::GlCallRecorder recorder({"glCreateProgram", "glUseProgram"});
    ProgramGL *program = Draw(kTriangles, kVtTransform);
    EXPECT_TRUE(program->failed);
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(ShaderManagerTest, LinkFailureIsLoggedWithTheKeysAndReported) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Static, so the observer can reach the list without capturing anything. It outlives the test,
    // hence the clear on the next line.
    static std::vector<std::string> reports;
    reports.clear();
    CompatReport::SetMessageObserver(
        [](const char *format, const char *) { reports.push_back(format); });

    StateFogAndTests();
    SourcePoison::Install();
    // The shader compiles but calls a function that has no body anywhere, so the error shows up
    // only at link time and the compile fallback is not involved.
    SourcePoison::unlinkable.insert(FragmentText());
    // The keys are computed here in the same way as in the manager, so their descriptions can be
    // searched for in the log.
    VertexShaderKey vertexKey;
    ComputeVertexShaderKey(vertexKey, kVtTransform, true);
    FragmentShaderKey fragmentKey;
    ComputeFragmentShaderKey(fragmentKey);

    platform::GlCallRecorder recorder({"glUseProgram"});
    ProgramGL *program = Draw(kTriangles, kVtTransform);
    // Removed before the checks, so that a later report cannot reach this test's list.
    CompatReport::SetMessageObserver(nullptr);
    EXPECT_TRUE(program->failed);
    EXPECT_EQ(program->availableUniforms, 0u);
    EXPECT_EQ(program->attributeMask, 0u);
    EXPECT_TRUE(recorder.CallsNamed("glUseProgram").empty());
    EXPECT_EQ(log.Count("Could not link program"), 1);
    EXPECT_TRUE(log.Contains(DescribeVertexShaderKey(vertexKey)));
    EXPECT_TRUE(log.Contains(DescribeFragmentShaderKey(fragmentKey)));
    // The observer gets the format string and not the finished message, so the comparison is with
    // the placeholders still in it.
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         std::string("Error in shader program link: info: %s / fs: %s / vs: %s")),
              1);
}

// Draws a 4x4 target through the manager's programs: the attributes reach the shader at the
// locations bound by name and the matrices arrive in the layout the shader multiplies by.
class ShaderManagerDrawTest : public ShaderManagerTest {
protected:
    void SetUp() override {
        ShaderManagerTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be asked
        // for here before more GL calls are made.
        if (HasFatalFailure())
            return;
        gl.GenTextures(1, &texture_);
        gl.BindTexture(GL_TEXTURE_2D, texture_);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        ASSERT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        gl.Viewport(0, 0, 4, 4);
        // State left on by an earlier test, such as scissoring or blending, would change the
        // pixels, so it is all switched off.
        for (GLenum cap : {GL_DEPTH_TEST, GL_BLEND, GL_SCISSOR_TEST, GL_CULL_FACE, GL_STENCIL_TEST})
            gl.Disable(cap);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.GenBuffers(1, &buffer_);
    }
    // The objects made here go first; the base then frees the manager and the vertex array object.
    void TearDown() override {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
        gl.DeleteTextures(1, &texture_);
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        gl.DeleteBuffers(1, &buffer_);
        ShaderManagerTest::TearDown();
    }

    struct Vertex {
        float x, y, z;
        uint8_t rgba[4];
    };

    // A strip of four vertices, all one colour.
    void DrawQuad(float x0, float y0, float x1, float y1, const uint8_t rgba[4]) {
        // The corners go in the order a triangle strip needs: bottom left, bottom right, top left,
        // top right. Call this after Draw, because it relies on the program and the attribute
        // arrays which that has switched on.
        Vertex v[4] = {{x0, y0, 0, {}}, {x1, y0, 0, {}}, {x0, y1, 0, {}}, {x1, y1, 0, {}}};
        for (Vertex &vertex : v)
            memcpy(vertex.rgba, rgba, 4);
        gl.BindBuffer(GL_ARRAY_BUFFER, buffer_);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
        gl.VertexAttribPointer(AttrPosition, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        // The colour bytes are normalised, so 0xFF reaches the shader as 1.0. The last argument is
        // an offset into the bound buffer and not a real pointer.
        gl.VertexAttribPointer(AttrColor0, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                               reinterpret_cast<void *>(offsetof(Vertex, rgba)));
        gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

    // Packs red into the low byte, so the bytes FF 80 00 FF read as 0xFF0080FF. Alpha is cast
    // first, since shifting a set top bit into a signed int would overflow.
    uint32_t Pixel(int x, int y) {
        uint8_t p[4];
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }

    GLuint texture_ = 0, framebuffer_ = 0, buffer_ = 0;
};

TEST_F(ShaderManagerDrawTest, ThroughModeFillsTheTargetWithTheVertexColour) {
    constexpr uint32_t vertexType = 7 << 2 | 3 << 7 | 1u << 23;  // 8888 colour, float position
    SetVertexType(vertexType);
    SetReg(0x50, 1);
    // With a 4x4 target the through matrix maps 0 to 4 onto the full clip range, so the quad from
    // (0, 0) to (4, 4) must cover all 16 pixels.
    geDerived.curRTWidth = 4;
    geDerived.curRTHeight = 4;
    ProgramGL *program = Draw(kTriangles, vertexType);
    ASSERT_FALSE(program->failed);
    // Exactly position and colour. Any further attribute would read an array that DrawQuad does
    // not fill.
    EXPECT_EQ(program->attributeMask, (1u << AttrPosition) | (1u << AttrColor0));
    const uint8_t colour[4] = {0xFF, 0x80, 0x00, 0xFF};
    DrawQuad(0, 0, 4, 4, colour);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(Pixel(x, y), 0xFF0080FFu) << x << "," << y;
    }
}

TEST_F(ShaderManagerDrawTest, WorldTranslationMovesTheQuadRight) {
    constexpr uint32_t vertexType = 7 << 2 | 3 << 7;
    SetVertexType(vertexType);
    SetReg(0x50, 1);
    const float identity4x3[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    memcpy(geRegisters.worldMatrix, identity4x3, sizeof(identity4x3));
    // The fourth row of the 4x3 matrix is the translation and starts at index 9. If it were
    // uploaded transposed, the quad would not move to the right.
    geRegisters.worldMatrix[9] = 1.0f;  // x += 1
    memcpy(geRegisters.viewMatrix, identity4x3, sizeof(identity4x3));
    for (int i = 0; i < 16; i++)
        geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    geDerived.vpWidth = 1.0f;
    geDerived.vpHeight = 1.0f;
    // No offsets and scales of 1, so the view, the projection and the adjustment leave the
    // position alone and only the world matrix moves the quad.
    const float adjust[6] = {0, 0, 0, 1, 1, 1};
    memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));

    ProgramGL *program = Draw(kTriangles, vertexType);
    ASSERT_FALSE(program->failed);
    ASSERT_TRUE(program->useHardwareTransform);
    const uint8_t colour[4] = {0x00, 0xFF, 0x00, 0xFF};
    // x runs from -1 to 0 and becomes 0 to 1 after the translation, which is pixel columns 2 and
    // 3. The quad spans the full height, so a flip in y would not change the result.
    DrawQuad(-1, -1, 0, 1, colour);  // the left half, before the world matrix
    for (int y = 0; y < 4; y++) {
        // 0 is the clear colour, so the left half has not been drawn to at all.
        EXPECT_EQ(Pixel(0, y), 0u);
        EXPECT_EQ(Pixel(1, y), 0u);
        EXPECT_EQ(Pixel(2, y), 0xFF00FF00u);
        EXPECT_EQ(Pixel(3, y), 0xFF00FF00u);
    }
}

// The first argument chooses what is described: 0 gives the readable key, 1 the source text, and
// the 2 tried here gives N/A. The key is passed in by the caller, for either shader type.
TEST_F(ShaderManagerTest, DescribeGivesKeyTextSourceOrNothing) {
    StateFogAndTests();
    VertexShaderKey vertexKey;
    ShaderGL *vs = manager_->SelectVertexShader(kTriangles, kVtTransform, &vertexKey);
    manager_->SelectProgram(vertexKey, vs, kVtTransform);
    // The fragment shader is chosen inside SelectProgram and not returned, so it is taken from the
    // program just added.
    ShaderGL *fs = manager_->programs.back().fragmentShader;
    FragmentShaderKey fragmentKey;
    ComputeFragmentShaderKey(fragmentKey);
    EXPECT_EQ(vs->Describe(0, vertexKey), DescribeVertexShaderKey(vertexKey));
    EXPECT_EQ(fs->Describe(0, fragmentKey), DescribeFragmentShaderKey(fragmentKey));
    EXPECT_EQ(vs->Describe(1, vertexKey), vs->source);
    EXPECT_EQ(fs->Describe(2, fragmentKey), "N/A");
    EXPECT_TRUE(fs->isFragment);
    EXPECT_FALSE(vs->isFragment);
}

}  // namespace
