// The assembled GL backend on Mesa llvmpipe: what it makes while a list runs is gone when it
// is destroyed, and its frame start reaches each part it linked.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/GlesBackend.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"
#include "tests/support/GeBackendTestSupport.h"

using platform::gl;

namespace {

using ge_test::Word;

constexpr int kSize = 16;
constexpr uint32_t kList = 0x08000000 + 0x10000;
constexpr uint32_t kData = 0x08400000;
constexpr uint32_t kA = 0, kB = 0x10000;  // frame-buffer addresses

uint32_t F24(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits >> 8;
}

// Names below this bound cover everything the tests of this program make.
constexpr GLuint kNameBound = 4096;

// Not in the backend's table: only tests ask whether a name is alive.
using IsName = GLboolean (*)(GLuint);
IsName EglProc(const char *name) {
    using GetProc = void *(*)(const char *);
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc = library ? reinterpret_cast<GetProc>(dlsym(library, "eglGetProcAddress")) : nullptr;
    return getProc ? reinterpret_cast<IsName>(getProc(name)) : nullptr;
}

// The live names of each kind of GL object.
struct LiveNames {
    std::vector<GLuint> textures, framebuffers, renderbuffers, programs, shaders, buffers;

    static LiveNames Now() {
        LiveNames live;
        static const struct {
            const char *function;
            std::vector<GLuint> LiveNames::*names;
        } kinds[] = {
            {"glIsTexture", &LiveNames::textures},   {"glIsFramebuffer", &LiveNames::framebuffers},
            {"glIsRenderbuffer", &LiveNames::renderbuffers}, {"glIsProgram", &LiveNames::programs},
            {"glIsShader", &LiveNames::shaders},     {"glIsBuffer", &LiveNames::buffers},
        };
        for (const auto &kind : kinds) {
            const IsName is = EglProc(kind.function);
            EXPECT_NE(is, nullptr) << kind.function;
            for (GLuint n = 1; is != nullptr && n < kNameBound; ++n)
                if (is(n) == GL_TRUE)
                    (live.*kind.names).push_back(n);
        }
        return live;
    }
};

// Names in now that are not in before.
std::vector<GLuint> Added(const std::vector<GLuint> &before, const std::vector<GLuint> &now) {
    std::vector<GLuint> added;
    for (GLuint n : now)
        if (std::find(before.begin(), before.end(), n) == before.end())
            added.push_back(n);
    return added;
}

// Run as the process's GPU: a new target loads guest memory through it.
struct ProcessBackend : GlesBackend {
    ProcessBackend() { CurrentGpuEngine = &gpu; }
    ~ProcessBackend() { CurrentGpuEngine = savedEngine; }
    GpuEngine *savedEngine = CurrentGpuEngine;
};

class GlesBackendTest : public ge_test::GeBackendTest {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        GeBackendTest::SetUp();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.bFragmentTestCache = true;
        DetectGpuFeatures();
        gles_test::ResetGlToKnownState();
        ready_ = true;
    }
    void TearDown() override {
        if (!ready_)
            return;
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        gles_test::ResetGlToKnownState();
        g_Config = savedConfig_;
        GeBackendTest::TearDown();
    }

    void Add(uint8_t cmd, uint32_t data) { words_.push_back(Word(cmd, data)); }
    uint32_t Data(const void *bytes, size_t size) {
        const uint32_t address = data_;
        std::memcpy(GetPointerRange(address, uint32_t(size)), bytes, size);
        data_ += (uint32_t(size) + 15) & ~15u;
        return address;
    }
    // A size x size 8888 target at fbAddress (stride 64) with plain state.
    void Target(uint32_t fbAddress, int size = kSize) {
        const uint32_t last = uint32_t(size - 1) | uint32_t(size - 1) << 10;
        Add(0x9C, fbAddress), Add(0x9D, 64), Add(0x9E, 0x40000), Add(0x9F, 64), Add(0xD2, 3);
        Add(0x15, 0), Add(0x16, last), Add(0xD4, 0), Add(0xD5, last);
        Add(0x42, F24(size / 2.0f)), Add(0x43, F24(-size / 2.0f)), Add(0x44, F24(32767));
        Add(0x45, F24(size / 2.0f)), Add(0x46, F24(size / 2.0f)), Add(0x47, F24(32768));
        Add(0x4C, 0), Add(0x4D, 0), Add(0x1D, 0), Add(0x17, 0), Add(0xDE, 0), Add(0x21, 0), Add(0x50, 1);
    }
    // Through-mode rectangles: {colour, x, y, z} corner pairs, or {u, v, x, y, z} when textured.
    void Rect(uint32_t colour, float x0, float y0, float x1, float y1, bool clear = false) {
        struct {
            uint32_t colour;
            float x, y, z;
        } corners[2] = {{colour, x0, y0, 0}, {colour, x1, y1, 0}};
        const uint32_t at = Data(corners, sizeof(corners));
        Add(0x1E, 0);
        if (clear)
            Add(0xD3, 1 | 0x100 | 0x200);
        Add(0x10, (at >> 8) & 0x0F0000), Add(0x12, 7 << 2 | 3 << 7 | 1u << 23), Add(0x01, at & 0xFFFFFF);
        Add(0x04, 6 << 16 | 2);
        if (clear)
            Add(0xD3, 0);
    }
    void TexturedRect(float x0, float y0, float x1, float y1) {
        const float corners[10] = {x0, y0, x0, y0, 0, x1, y1, x1, y1, 0};
        const uint32_t at = Data(corners, sizeof(corners));
        Add(0x1E, 1), Add(0x10, (at >> 8) & 0x0F0000), Add(0x12, 3 | 3 << 7 | 1u << 23), Add(0x01, at & 0xFFFFFF);
        Add(0x04, 6 << 16 | 2);
    }
    // A 16 x 16 texture sampled nearest and clamped, replacing the colour.
    void Texture(uint32_t address, uint32_t format) {
        Add(0xA0, address & 0xFFFFF0), Add(0xA8, ((address >> 8) & 0xF0000) | kSize);
        Add(0xB8, 4 | 4 << 8), Add(0xC3, format), Add(0xC2, 0);
        Add(0xC6, 0), Add(0xC7, 0x101), Add(0xC9, 0x103), Add(0xC0, 0);
        Add(0x48, F24(1)), Add(0x49, F24(1)), Add(0x4A, 0), Add(0x4B, 0);
    }

    // Draws on A, then on B: a memory texture, then A read as CLUT8 through a palette, with an
    // alpha test that needs a lookup texture. Every part makes GL objects on the way.
    void RunListThatUsesEveryPart(GlesBackend &backend) {
        std::vector<uint32_t> texels(kSize * kSize, 0xFF00FF00);
        std::vector<uint32_t> palette(256, 0xFFFFFFFF);
        const uint32_t memoryTexture = Data(texels.data(), texels.size() * 4);
        const uint32_t clut = Data(palette.data(), palette.size() * 4);
        Target(kA);
        Rect(0xFF404040, 0, 0, kSize, kSize, true);
        Rect(0xFF000010, 0, 0, 8, kSize);
        Target(kB);
        Rect(0xFF000000, 0, 0, kSize, kSize, true);
        Texture(memoryTexture, 3);
        TexturedRect(0, 0, 8, 8);
        Add(0x22, 1), Add(0xDB, 6 | 0x20 << 8 | 0xFF << 16);  // alpha greater than 0x20
        Add(0xB0, clut & 0xFFFFF0), Add(0xB1, (clut >> 8) & 0xF0000), Add(0xC5, 0xFF00 | 3), Add(0xC4, 1024 / 32);
        Texture(0x04000000 | kA, 5);
        TexturedRect(0, 8, kSize, kSize);
        Add(0x22, 0);
        Run(backend);
    }
    // Runs the words added so far to the list's end and draws what is queued.
    void Run(GlesBackend &backend) {
        Add(GeCmd::Finish, 0), Add(GeCmd::End, 0);
        for (size_t i = 0; i < words_.size(); i++)
            WriteGuestU32(words_[i], kList + uint32_t(i) * 4);
        words_.clear();
        backend.gpu.RunList(Queue(backend.gpu, kList));
        backend.gpu.FlushDrawEngine();
        EXPECT_EQ(backend.drawEngine.stats.refusedDraws, 0u);
    }

    Config savedConfig_;
    bool ready_ = false;
    std::vector<uint32_t> words_;
    uint32_t data_ = kData;
};

TEST_F(GlesBackendTest, DestroyingTheBackendLeavesNoGlObjectItMade) {
    const LiveNames before = LiveNames::Now();
    auto backend = std::make_unique<ProcessBackend>();
    RunListThatUsesEveryPart(*backend);
    ASSERT_EQ(backend->framebuffers.framebuffers.size(), 2u);
    EXPECT_FALSE(backend->textures.renderTargets.empty());
    EXPECT_FALSE(backend->depalettizeShaders.shaders.empty());
    EXPECT_FALSE(backend->depalettizeShaders.clutTextures.empty());
    EXPECT_FALSE(backend->framebuffers.TempFbos().empty());
    EXPECT_GT(backend->fragmentTests.Size(), 0u);
    EXPECT_GT(backend->shaders.NumFragmentShaders(), 0u);

    const LiveNames during = LiveNames::Now();
    // Each kind the parts use was made, so that the check below is not vacuous.
    EXPECT_FALSE(Added(before.textures, during.textures).empty());
    EXPECT_FALSE(Added(before.framebuffers, during.framebuffers).empty());
    EXPECT_FALSE(Added(before.programs, during.programs).empty());
    EXPECT_FALSE(Added(before.shaders, during.shaders).empty());
    const float vertices[8] = {};
    const GLuint stream = backend->drawEngine.UploadStreamVertices(vertices, sizeof(vertices));
    EXPECT_EQ(EglProc("glIsBuffer")(stream), GL_TRUE);

    backend.reset();
    const LiveNames after = LiveNames::Now();
    EXPECT_EQ(Added(before.textures, after.textures), std::vector<GLuint>{});
    EXPECT_EQ(Added(before.framebuffers, after.framebuffers), std::vector<GLuint>{});
    EXPECT_EQ(Added(before.renderbuffers, after.renderbuffers), std::vector<GLuint>{});
    EXPECT_EQ(Added(before.programs, after.programs), std::vector<GLuint>{});
    EXPECT_EQ(Added(before.shaders, after.shaders), std::vector<GLuint>{});
    EXPECT_EQ(Added(before.buffers, after.buffers), std::vector<GLuint>{});
}

// The texture cache hears of each target the framebuffer manager makes, grows and destroys: a
// texture at a target's address shows it, is rebuilt and shown again after the target grew,
// and nothing points at a target once it is gone.
TEST_F(GlesBackendTest, TheTextureCacheHearsOfTargetsMadeResizedAndDestroyed) {
    ProcessBackend backend;
    Target(kA);
    Rect(0xFF0000FF, 0, 0, kSize, kSize, true);
    Target(kB);
    Texture(0x04000000 | kA, 3);
    TexturedRect(0, 0, kSize, kSize);
    Run(backend);
    ASSERT_EQ(backend.framebuffers.framebuffers.size(), 2u);
    EmulatedFramebuffer *a = backend.framebuffers.framebuffers[0];
    EXPECT_EQ(backend.textures.renderTargets,
              (std::vector<EmulatedFramebuffer *>{a, backend.framebuffers.framebuffers[1]}));
    ASSERT_EQ(backend.textures.renderTargetTextures.size(), 1u);
    CachedTexture *shown = backend.textures.renderTargetTextures.begin()->second.entry;
    EXPECT_EQ(shown->renderTarget, a);

    // A draws twice as large: its GL target is remade, and the entry lets go of it.
    Target(kA, 2 * kSize);
    Rect(0xFF00FF00, 0, 0, 2 * kSize, 2 * kSize, true);
    Run(backend);
    ASSERT_EQ(a->bufferWidth, 2 * kSize);
    EXPECT_EQ(backend.framebuffers.framebuffers.size(), 2u);
    EXPECT_EQ(backend.textures.renderTargets.size(), 2u);
    EXPECT_TRUE(backend.textures.renderTargetTextures.empty());
    EXPECT_EQ(shown->renderTarget, nullptr);

    // The next use rebuilds the entry, which shows the grown target again.
    Target(kB);
    Texture(0x04000000 | kA, 3);
    TexturedRect(0, 0, kSize, kSize);
    Run(backend);
    ASSERT_EQ(backend.textures.renderTargetTextures.size(), 1u);
    EXPECT_EQ(backend.textures.renderTargetTextures.begin()->second.framebuffer, a);
    EXPECT_EQ(geDerived.curTextureWidth, 2 * kSize);

    // A framebuffer manager that goes takes its targets out of the cache it told of them.
    {
        FramebufferManagerGL other;
        other.SetTextureCache(&backend.textures);
        Target(0x20000);
        for (uint32_t word : words_)
            geRegisters.cmd[word >> 24] = word;
        words_.clear();
        RenderTargetRequest request;
        FramebufferCommon::BuildRenderTargetRequest(request, geRegisters);
        EmulatedFramebuffer *made = other.SelectRenderTarget(request, 0);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(backend.textures.renderTargets.size(), 3u);
        EXPECT_EQ(backend.textures.renderTargets.back(), made);
    }
    EXPECT_EQ(backend.textures.renderTargets.size(), 2u);
    EXPECT_EQ(std::count(backend.textures.renderTargets.begin(), backend.textures.renderTargets.end(), a), 1);
}

// Each part ages what it keeps at frame start: after more flips than any part keeps an unused
// object, one frame start drops them all; one frame start before that drops none.
TEST_F(GlesBackendTest, FrameStartReachesEveryPart) {
    ProcessBackend backend;
    RunListThatUsesEveryPart(backend);
    const float vertices[8] = {};
    const GLuint stream = backend.drawEngine.UploadStreamVertices(vertices, sizeof(vertices));
    backend.textures.texelsScaledThisFrame = 5000;
    backend.textures.decimationCounter = 5;

    gpuStats.flipCount += 1;
    backend.gpu.BeginFrame();
    EXPECT_EQ(backend.textures.texelsScaledThisFrame, 0);
    EXPECT_EQ(backend.textures.decimationCounter, 4);
    EXPECT_FALSE(backend.depalettizeShaders.clutTextures.empty());
    EXPECT_FALSE(backend.framebuffers.TempFbos().empty());
    EXPECT_GT(backend.fragmentTests.Size(), 0u);
    // The frame's stream buffers went back to the pool: the next one of that size reuses it.
    EXPECT_EQ(backend.drawEngine.UploadStreamVertices(vertices, sizeof(vertices)), stream);

    gpuStats.flipCount += FragmentTestTextureCache::kMaxUnusedFlips + FramebufferManagerGL::kTempFboMaxAge +
                          GPU_GLES::kPaletteTextureMaxAge;
    backend.gpu.BeginFrame();
    EXPECT_TRUE(backend.depalettizeShaders.clutTextures.empty());
    EXPECT_TRUE(backend.framebuffers.TempFbos().empty());
    EXPECT_EQ(backend.fragmentTests.Size(), 0u);
    EXPECT_FALSE(backend.depalettizeShaders.shaders.empty()) << "programs stay until the caches are cleared";

    backend.ClearCaches();
    EXPECT_TRUE(backend.depalettizeShaders.shaders.empty());
    EXPECT_EQ(backend.shaders.NumFragmentShaders(), 0u);
}

// Started as the product starts it, the backend has the bits of llvmpipe's desktop OpenGL 4.5
// context: no OpenGL ES shaders, and framebuffer fetch only where the shader texts name it (ES).
TEST_F(GlesBackendTest, StartsWithTheFeatureBitsOfTheContext) {
    geDerived.featureFlags = 0;
    ProcessBackend backend;
    ASSERT_FALSE(gpuFeatures.isGLES);
    EXPECT_EQ(geDerived.featureFlags, GpuFeature::DualSourceBlend | GpuFeature::UnpackRowLength |
                                          GpuFeature::BlendMinMax | GpuFeature::LogicOp |
                                          GpuFeature::AnisotropicFilter | GpuFeature::AccurateDepth |
                                          GpuFeature::TextureLod);
}

// The bits of other described contexts: OpenGL ES 2 with and without extensions, ES 3 and an old
// desktop version.
TEST(GlesFeatureFlags, FollowTheDescribedContext) {
    const GpuFeatureInfo savedFeatures = gpuFeatures;
    const std::string savedExtensions = gpuExtensionList;
    struct Case {
        const char *name;
        std::function<void(GpuFeatureInfo &)> describe;
        uint32_t flags;
    };
    const Case cases[] = {
        {"ES 2, no extensions", [](GpuFeatureInfo &f) { f.isGLES = true, f.version[0] = 2; }, 0},
        {"ES 2 with blend, unpack, depth and fetch extensions",
         [](GpuFeatureInfo &f) {
             f.isGLES = true, f.version[0] = 2;
             f.EXT_blend_func_extended = f.EXT_blend_minmax = f.EXT_unpack_subimage = f.OES_depth24 = true;
             f.ARM_shader_framebuffer_fetch = true;
         },
         GpuFeature::DualSourceBlend | GpuFeature::BlendMinMax | GpuFeature::UnpackRowLength |
             GpuFeature::AccurateDepth | GpuFeature::FramebufferFetch | GpuFeature::PreferCopyForDoubleAlpha},
        {"ES 2 with packed depth and stencil", [](GpuFeatureInfo &f) {
             f.isGLES = true, f.version[0] = 2;
             f.OES_packed_depth_stencil = true;
         },
         GpuFeature::AccurateDepth},
        {"ES 3",
         [](GpuFeatureInfo &f) { f.isGLES = f.isGLES3 = true, f.version[0] = 3; },
         GpuFeature::GlslEs300 | GpuFeature::UnpackRowLength | GpuFeature::BlendMinMax | GpuFeature::AccurateDepth |
             GpuFeature::TextureLod},
        {"desktop 3.0: no second output in its shaders; fetch extensions unused",
         [](GpuFeatureInfo &f) { f.version[0] = 3, f.EXT_shader_framebuffer_fetch = f.ARB_blend_func_extended = true; },
         GpuFeature::UnpackRowLength | GpuFeature::BlendMinMax | GpuFeature::LogicOp | GpuFeature::AccurateDepth |
             GpuFeature::TextureLod},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&gpuFeatures, 0, sizeof(gpuFeatures));
        gpuExtensionList = "GL_EXT_texture_filter_anisotropic ";
        c.describe(gpuFeatures);
        EXPECT_EQ(GlesFeatureFlags(), c.flags | GpuFeature::AnisotropicFilter);
    }
    gpuFeatures = savedFeatures;
    gpuExtensionList = savedExtensions;
}

}  // namespace
