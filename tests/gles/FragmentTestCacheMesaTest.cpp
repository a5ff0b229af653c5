/*
 * Checks the textures a FragmentTestTextureCache builds to carry out the GE's alpha and colour
 * tests by lookup. Tests write the test state with SetReg, call BindTestTexture for unit 2, and
 * then read the 256 bound texels back or look at the GL calls a GlCallRecorder caught. The first
 * test compares texels with predicates, the others cover reuse by key, states that need no
 * texture, and dropping by age in flips. The cache reads the shared registers, g_Config and
 * gpuStats, so the fixture sets these before each test.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"

using platform::gl;
using platform::GlCallRecorder;
using namespace gpu_test;

namespace {

// Not in the backend's table: only these tests read textures back.
PFNGLGETTEXIMAGEPROC GetTexImage() {
    // Looked up once, on the first call. RTLD_NOLOAD gives a handle just when libEGL is already in
    // the process, so the result is null without it; SetUp asserts on that before a test reads
    // texels.
    static PFNGLGETTEXIMAGEPROC function = [] {
        void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress"))
                               : nullptr;
        return getProc ? reinterpret_cast<PFNGLGETTEXIMAGEPROC>(getProc("glGetTexImage")) : nullptr;
    }();
    return function;
}

// The binding query answers for the active unit, so the unit is switched first and unit 0 is made
// active again afterwards, as the tests expect.
GLint BoundOnUnit(GLenum unit) {
    gl.ActiveTexture(unit);
    GLint texture = -1;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    gl.ActiveTexture(GL_TEXTURE0);
    return texture;
}

// The 256 RGBA texels of the texture bound on unit 2.
std::vector<uint8_t> ReadLookup() {
    // Prefilled with 0x55, which is neither 0 nor 255, so texels that the read did not write count
    // as wrong for pass and fail alike.
    std::vector<uint8_t> texels(256 * 4, 0x55);
    gl.ActiveTexture(GL_TEXTURE2);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GetTexImage()(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    gl.ActiveTexture(GL_TEXTURE0);
    return texels;
}

// Packs function, reference and mask into one register word from the low byte up: AlphaTest(6,
// 0x80, 0xFF) writes 0xFF8006.
void AlphaTest(int function, int reference, int mask) {
    SetReg(0x22, 1);
    SetReg(0xDB, uint32_t(function) | uint32_t(reference) << 8 | uint32_t(mask) << 16);
}

// Reference and mask hold red in the low byte, then green, then blue: in 0x302010 red is 0x10 and
// blue is 0x30.
void ColorTest(int function, uint32_t reference, uint32_t mask) {
    SetReg(0x27, 1);
    SetReg(0xD8, uint32_t(function));
    SetReg(0xD9, reference);
    SetReg(0xDA, mask);
}

class FragmentTestCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        ASSERT_NE(GetTexImage(), nullptr);
        savedConfig_ = g_Config;
        g_Config.bFragmentTestCache = true;
        ResetGeState();
        gpuStats.flipCount = 100;
        gl.ActiveTexture(GL_TEXTURE0);
        cache_ = std::make_unique<FragmentTestTextureCache>(&textures_);
    }
    void TearDown() override {
        // The cache was given the address of textures_, so it goes first, while that object still
        // exists.
        cache_.reset();
        g_Config = savedConfig_;
        ResetGeState();
    }

    Config savedConfig_;
    TextureCache textures_;
    std::unique_ptr<FragmentTestTextureCache> cache_;
};

using Pass = std::function<bool(int)>;
bool Always(int) { return true; }

// One GE state and what its texture must hold: texel i has 255 in a channel whose predicate
// accepts i, and 0 otherwise.
struct LookupCase {
    const char *name;
    std::function<void()> setGe;
    std::array<Pass, 4> pass;  // red, green, blue, alpha: whether value i passes
};

TEST_F(FragmentTestCacheTest, LookupTexturesHoldEachChannelsTest) {
    // The mask applies to value and reference. Reference 0x40 under mask 0x0F becomes 0, so
    // less-equal passes just the multiples of 16. Colour mask 0x00FFF0 gives red 0xF0, green 0xFF
    // and blue 0x00: red accepts 0x10 to 0x1F, green exactly 0x20, and blue compares 0 with 0,
    // which passes for equal and fails for not equal.
    const LookupCase cases[] = {
        {"alpha greater 0x80", [] { AlphaTest(6, 0x80, 0xFF); },
         {Always, Always, Always, [](int i) { return i >= 129; }}},
        {"alpha less-equal with a low-nibble mask", [] { AlphaTest(5, 0x40, 0x0F); },
         {Always, Always, Always, [](int i) { return i % 16 == 0; }}},
        {"alpha never", [] { AlphaTest(0, 0x10, 0xFF); },
         {Always, Always, Always, [](int) { return false; }}},
        {"alpha less 0x10", [] { AlphaTest(4, 0x10, 0xFF); },
         {Always, Always, Always, [](int i) { return i < 16; }}},
        {"colour equal per channel", [] { ColorTest(2, 0x302010, 0x00FFF0); },
         {[](int i) { return i >= 0x10 && i <= 0x1F; }, [](int i) { return i == 0x20; }, Always, Always}},
        {"colour not equal per channel", [] { ColorTest(3, 0x302010, 0x00FFF0); },
         {[](int i) { return i < 0x10 || i > 0x1F; }, [](int i) { return i != 0x20; },
          [](int) { return false; }, Always}},
        {"colour never with alpha greater-equal",
         [] {
             // Both tests are on at once and share one texture: colour in RGB, alpha in A.
             ColorTest(0, 0, 0xFFFFFF);
             AlphaTest(7, 0xC0, 0xFF);
         },
         {[](int) { return false; }, [](int) { return false; }, [](int) { return false; },
          [](int i) { return i >= 0xC0; }}},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        ResetGeState();
        c.setGe();
        cache_->BindTestTexture(GL_TEXTURE2);
        ASSERT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        GLint active = 0;
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
        EXPECT_EQ(active, GL_TEXTURE0);
        ASSERT_NE(BoundOnUnit(GL_TEXTURE2), 0);
        const std::vector<uint8_t> texels = ReadLookup();
        // Counts all mismatches among the 1024 channel values but reports just the first four, to
        // keep the output of a wholly wrong texture short.
        int wrong = 0;
        for (int i = 0; i < 256; ++i) {
            for (int n = 0; n < 4; ++n) {
                const uint8_t expected = c.pass[n](i) ? 255 : 0;
                if (texels[4 * i + n] != expected && wrong++ < 4)
                    ADD_FAILURE() << "value " << i << " channel " << n << ": " << int(texels[4 * i + n]);
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    // The last case's texture is still bound on unit 2. Linear filtering would blend a passing
    // texel with a failing neighbour, and repeating could bring in the texel from the other end.
    gl.ActiveTexture(GL_TEXTURE2);
    GLint wrapS = 0, wrapT = 0, minFilter = 0, magFilter = 0;
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
    gl.ActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(wrapT, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(minFilter, GL_NEAREST);
    EXPECT_EQ(magFilter, GL_NEAREST);
}

TEST_F(FragmentTestCacheTest, TexturesAreReusedByKey) {
    AlphaTest(6, 0x80, 0xFF);
    cache_->BindTestTexture(GL_TEXTURE2);
    const GLint alphaTexture = BoundOnUnit(GL_TEXTURE2);
    {
        // Same state and the texture still bound: not even a bind is sent.
        GlCallRecorder recorder;
        cache_->BindTestTexture(GL_TEXTURE2);
        EXPECT_TRUE(recorder.Calls().empty());
    }

    // The alpha test stays on, so this state combines both tests and needs a texture of its own.
    ColorTest(2, 0x102030, 0xFFFFFF);
    cache_->BindTestTexture(GL_TEXTURE2);
    const GLint bothTexture = BoundOnUnit(GL_TEXTURE2);
    EXPECT_NE(bothTexture, alphaTexture);

    // Only the colour mask differs.
    SetReg(0xDA, 0xFFFF00);
    cache_->BindTestTexture(GL_TEXTURE2);
    const GLint maskTexture = BoundOnUnit(GL_TEXTURE2);
    EXPECT_NE(maskTexture, bothTexture);
    EXPECT_EQ(cache_->Size(), 3u);

    // Back to the first state: its texture again, nothing made.
    SetReg(0x27, 0);
    {
        GlCallRecorder recorder;
        cache_->BindTestTexture(GL_TEXTURE2);
        // A texture found by its key is bound without being uploaded again.
        EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);
        EXPECT_EQ(recorder.Count("glBindTexture"), 1u);
    }
    EXPECT_EQ(BoundOnUnit(GL_TEXTURE2), alphaTexture);
    EXPECT_EQ(cache_->Size(), 3u);

    // The colour words do not count while the colour test is off.
    SetReg(0xD9, 0x777777);
    cache_->BindTestTexture(GL_TEXTURE2);
    EXPECT_EQ(cache_->Size(), 3u);
}

TEST_F(FragmentTestCacheTest, TestsWithoutALookupBindNothing) {
    const std::function<void()> states[] = {
        // Compares with zero, and a colour test that always passes.
        [] {
            AlphaTest(6, 0, 0xFF);
            ColorTest(1, 0x102030, 0xFFFFFF);
        },
        [] { AlphaTest(1, 0x80, 0xFF); },
        [] { ColorTest(2, 0, 0xFFFFFF); },
        [] {},
        [] {
            g_Config.bFragmentTestCache = false;
            AlphaTest(6, 0x80, 0xFF);
        },
    };
    for (const auto &state : states) {
        ResetGeState();
        // One of the states switches the option off, so it is switched on again before each state
        // runs.
        g_Config.bFragmentTestCache = true;
        state();
        GlCallRecorder recorder;
        cache_->BindTestTexture(GL_TEXTURE2);
        EXPECT_TRUE(recorder.Calls().empty());
    }
    EXPECT_EQ(cache_->Size(), 0u);
}

TEST_F(FragmentTestCacheTest, UnusedTexturesAgeOut) {
    AlphaTest(6, 0x80, 0xFF);  // last used at flip 100
    cache_->BindTestTexture(GL_TEXTURE2);
    gpuStats.flipCount = 350;
    AlphaTest(6, 0x40, 0xFF);
    cache_->BindTestTexture(GL_TEXTURE2);

    // The first texture's age is now exactly kMaxUnusedFlips, which still keeps it. One flip later
    // it is over the limit, while the second, used at flip 350, is 249 flips short of it.
    gpuStats.flipCount = 100 + FragmentTestTextureCache::kMaxUnusedFlips;
    cache_->Decimate();
    EXPECT_EQ(cache_->Size(), 2u);

    gpuStats.flipCount = 101 + FragmentTestTextureCache::kMaxUnusedFlips;
    {
        GlCallRecorder recorder;
        cache_->Decimate();
        EXPECT_EQ(recorder.Count("glDeleteTextures"), 1u);
    }
    EXPECT_EQ(cache_->Size(), 1u);

    // The one used at flip 350 stays, and is still the bound one.
    {
        GlCallRecorder recorder;
        cache_->BindTestTexture(GL_TEXTURE2);
        EXPECT_TRUE(recorder.Calls().empty());
    }
    // The dropped one is made anew when used again.
    AlphaTest(6, 0x80, 0xFF);
    GlCallRecorder recorder;
    cache_->BindTestTexture(GL_TEXTURE2);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 1u);
    EXPECT_EQ(cache_->Size(), 2u);
}

}  // namespace
