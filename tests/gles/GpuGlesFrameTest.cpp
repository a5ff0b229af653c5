// The GL GPU object's frame start, configuration step, cache-invalidation entry and state
// restore, on Mesa llvmpipe with the real parts attached: textures, temporary targets and
// lookup textures are real GL objects, and what reached GL is read back from it.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FragmentTestCache.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"
#include "tests/gles/TestFramebufferManagerGL.h"
#include "tests/gpu/GpuTestState.h"

using platform::gl;
using gpu_test::SetReg;

namespace {

constexpr uint32_t kTex = 0x08800000;
constexpr uint32_t kOtherTex = 0x08810000;
constexpr int kTrimBytes = 0x1000000;  // the size estimate from which old entries are evicted

// A 16 x 16 RGBA 8888 texture (512 bytes of size estimate) at address.
void SetTexture(uint32_t address) {
    for (uint32_t i = 0; i < 16 * 16 * 4; ++i)
        GuestMemoryBase[address + i] = uint8_t(i * 7 + (address >> 16));
    SetReg(0xA0, address & 0xFFFFF0);
    SetReg(0xA8, ((address >> 8) & 0xF0000) | 16);
    SetReg(0xB8, 4 | 4 << 8);
    SetReg(0xC3, 3);
    SetReg(0xC2, 0);
}

// Not in the backend's table: only tests read texture sizes back.
GLint BoundTextureWidth() {
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress")) : nullptr;
    auto getLevel = getProc ? reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(getProc("glGetTexLevelParameteriv"))
                            : nullptr;
    GLint width = 0;
    if (getLevel)
        getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    return width;
}

// A texture cache of another kind than the shared policy's.
class NotAPolicyCache : public TextureCacheBase {
public:
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

class GpuGlesFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        gles_test::ResetGlToKnownState();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedStats_ = gpuStats;
        gpu_test::ResetGeState();
        gpuStats = {};
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.bTexDeposterize = false;
        g_Config.bFragmentTestCache = true;
        textures_ = std::make_unique<TextureCache>();
        gpu_.textureCache = textures_.get();
    }
    void TearDown() override {
        textures_.reset();
        g_Config = savedConfig_;
        gpuStats = savedStats_;
        gpu_test::ResetGeState();
        ShutdownGuestMemory();
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        gles_test::ResetGlToKnownState();
    }

    // Builds (or reuses) the entry for the texture at address at the current flip.
    CachedTexture *Use(uint32_t address) {
        SetTexture(address);
        geDerived.textureChanged = 1;
        textures_->SelectTexture(false);
        CachedTexture *entry = textures_->nextTexture;
        textures_->BindSelectedTexture();
        return entry;
    }

    Config savedConfig_;
    GpuStatistics savedStats_{};
    std::unique_ptr<TextureCache> textures_;
    GPU_GLES gpu_;
};

TEST_F(GpuGlesFrameTest, AFlipTrimsTheTextureCacheAndStartsANewScalingBudget) {
    gpuStats.flipCount = 1000;
    ASSERT_NE(Use(kTex), nullptr);
    gpuStats.flipCount = 1150;
    ASSERT_NE(Use(kOtherTex), nullptr);
    ASSERT_EQ(textures_->cache.size(), 2u);
    // Past the size from which entries unused for 200 frames go.
    textures_->cacheSizeEstimate += kTrimBytes;
    textures_->texelsScaledThisFrame = 40000;
    gpuStats.flipCount = 1200;

    gpu_.Flip();

    EXPECT_EQ(gpuStats.flipCount, 1201u);
    ASSERT_EQ(textures_->cache.size(), 1u);
    EXPECT_EQ(textures_->cache.begin()->second.address, kOtherTex);
    EXPECT_EQ(textures_->texelsScaledThisFrame, 0);
}

TEST_F(GpuGlesFrameTest, AFlipAgesTemporaryTargetsLookupTexturesAndTheFramesStreamBuffers) {
    TestFramebufferManagerGL framebuffers;
    DrawEngineGLES engine;
    FragmentTestTextureCache lookups(textures_.get());
    engine.stateMapping.fragmentTestCache = &lookups;
    gpu_.framebufferManager = &framebuffers;
    gpu_.drawEngine = &engine;

    gpuStats.flipCount = 10;
    ASSERT_NE(framebuffers.GetTempFbo(16, 16, Fbo8888), nullptr);
    SetReg(0x22, 1);
    SetReg(0xDB, 6 | 0x80 << 8 | 0xFF << 16);  // alpha greater than 0x80, on translucent vertices
    geDerived.vertexFullAlpha = false;
    lookups.BindTestTexture(GL_TEXTURE2);
    ASSERT_EQ(lookups.Size(), 1u);
    const std::vector<uint8_t> vertices(256, 1);
    const GLuint stream = engine.UploadStreamVertices(vertices.data(), vertices.size());

    gpu_.Flip();
    // Young enough to stay; the frame's stream name is free for the next frame.
    EXPECT_EQ(framebuffers.TempFbos().size(), 1u);
    EXPECT_EQ(lookups.Size(), 1u);
    EXPECT_EQ(engine.AcquireBufferName(vertices.size()), stream);
    engine.ReleaseBufferName(stream);

    gpuStats.flipCount = 10 + FragmentTestTextureCache::kMaxUnusedFlips;
    gpu_.Flip();
    EXPECT_TRUE(framebuffers.TempFbos().empty());
    EXPECT_EQ(lookups.Size(), 0u);
}

TEST_F(GpuGlesFrameTest, MissingOrOtherPartsAreSkipped) {
    NotAPolicyCache other;
    for (TextureCacheBase *cache : {static_cast<TextureCacheBase *>(nullptr), static_cast<TextureCacheBase *>(&other)}) {
        GPU_GLES gpu;
        gpu.textureCache = cache;
        const uint32_t flips = gpuStats.flipCount;
        gpu.Flip();
        gpu.ApplySettings();
        gpu.ForgetCachedRange(kTex, 64, 2);
        EXPECT_EQ(gpuStats.flipCount, flips + 1);
    }
}

TEST_F(GpuGlesFrameTest, TexScalingLevelReachesTheCacheAtConfiguration) {
    struct Case {
        int level;
        int factor;
    };
    // Out-of-range stored values are held to what the scaler makes.
    const Case cases[] = {{2, 2}, {3, 3}, {1, 1}, {5, 5}, {0, 1}, {-4, 1}, {9, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        g_Config.iTexScalingLevel = c.level;
        gpu_.ApplySettings();
        EXPECT_EQ(textures_->standardScaleFactor, c.factor);
    }

    // The factor is what the next texture is built at.
    g_Config.iTexScalingLevel = 2;
    gpu_.ApplySettings();
    ASSERT_NE(Use(kTex), nullptr);
    EXPECT_EQ(BoundTextureWidth(), 32);
    EXPECT_EQ(textures_->texelsScaledThisFrame, 16 * 16);
}

TEST_F(GpuGlesFrameTest, InvalidationEntryHintsOrMarksAKnownWrite) {
    struct Case {
        const char *name;
        uint32_t address, size;
        int kind;
        int invalidHint;   // after
        int framesStable;  // after, from 7
        uint32_t invalidations;
        bool changesOften;
    };
    const Case cases[] = {
        {"CPU range inside the texture", kTex + 16, 4, 1, 1, 7, 0, false},
        {"font buffer over the texture", kTex - 64, 128, 2, 0, 256, 1, true},
        {"write-back of everything", 0, 0xFFFFFFFF, 0, 0, 7, 0, false},
        {"range past the texture", kTex + 0x1000, 64, 1, 0, 7, 0, false},
        {"known write past the texture", kTex + 0x1000, 64, 2, 0, 7, 0, false},
    };
    g_Config.bTextureBackoffCache = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        textures_ = std::make_unique<TextureCache>();
        gpu_.textureCache = textures_.get();
        gpuStats.flipCount = 50;
        CachedTexture *entry = Use(kTex);
        ASSERT_NE(entry, nullptr);
        entry->framesStable = 7;
        gpuStats.textureInvalidations = 0;

        gpu_.ForgetCachedRange(c.address, c.size, c.kind);

        EXPECT_EQ(entry->invalidHint, c.invalidHint);
        EXPECT_EQ(entry->framesStable, c.framesStable);
        EXPECT_EQ(gpuStats.textureInvalidations, c.invalidations);
        EXPECT_EQ((entry->status & TextureStatus::ChangesOften) != 0, c.changesOften);
    }
}

TEST_F(GpuGlesFrameTest, CachedStateIsSentAtCreationAndAfterAContextLoss) {
    glstate.depthFunc.set(GL_LEQUAL);
    // What a lost and remade context, or another user of it, leaves: GL's own defaults.
    auto changeBehindTheCache = [] {
        gl.Enable(GL_BLEND);
        gl.Enable(GL_SCISSOR_TEST);
        gl.DepthFunc(GL_LESS);
    };
    auto expectCachedState = [] {
        EXPECT_FALSE(gl.IsEnabled(GL_BLEND));
        EXPECT_FALSE(gl.IsEnabled(GL_SCISSOR_TEST));
        GLint depthFunc = 0;
        gl.GetIntegerv(GL_DEPTH_FUNC, &depthFunc);
        EXPECT_EQ(depthFunc, GL_LEQUAL);
    };

    changeBehindTheCache();
    GPU_GLES gpu;
    expectCachedState();

    changeBehindTheCache();
    gpu.DeviceRestore();
    expectCachedState();

    // Without the GL tables (no context), creation sends nothing.
    const platform::GlFunctions saved = gl;
    gl = platform::GlFunctions{};
    { GPU_GLES withoutContext; }
    gl = saved;
}

}  // namespace
