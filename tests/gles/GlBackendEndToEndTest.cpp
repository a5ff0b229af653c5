// The GL backend end to end on Mesa llvmpipe: a display list written into guest memory is
// interpreted by GPU_GLES with its draw engine, shader manager, texture cache, frame-buffer
// manager and state mapping attached; the render target it creates is read back.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/TextureCache.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"
#include "tests/support/GeBackendTestSupport.h"
#include "TestFramebufferManagerGL.h"

using platform::gl;

namespace {

using ge_test::Word;

constexpr int kSize = 16;
constexpr uint32_t kList = 0x08000000 + 0x10000;
constexpr uint32_t kVertices = 0x08100000, kIndices = 0x08110000, kRect = 0x08120000;
constexpr uint32_t kTexels = 0x08200000, kClut = 0x08210000;
// ABGR, as the GE and glReadPixels' RGBA bytes read on a little-endian host.
constexpr uint32_t kGrey = 0xFF404040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF,
                   kYellow = 0xFF00FFFF, kBlue = 0xFFFF0000;

uint32_t F24(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits >> 8;
}

// Each render target the list makes gets a real GL target, bound as the draw's.
class DrawingFramebufferManager : public TestFramebufferManagerGL {
public:
    ~DrawingFramebufferManager() override {
        for (EmulatedFramebuffer *fb : framebuffers)
            FboDestroy(static_cast<FramebufferObjectGL *>(fb->backendObject));
    }

protected:
    void OnTargetCreated(EmulatedFramebuffer *target) override {
        // Left bound by its creation.
        target->backendObject = FboCreate(target->renderWidth, target->renderHeight, 1, true, Fbo8888);
    }
    void OnTargetSwitched(EmulatedFramebuffer *, EmulatedFramebuffer *, bool) override { RebindRenderTarget(); }
};

// The backend's parts, each attached to the others that it uses.
struct Backend {
    Backend() {
        framebuffers.skipMemorySync = true;
        framebuffers.SetTextureCache(&textures);
        textures.SetFramebufferManager(&framebuffers);
        textures.SetShaderManager(&shaders);
        engine.shaderManager = &shaders;
        engine.textureCache = &textures;
        engine.framebufferManager = &framebuffers;
        engine.stateMapping.shaderManager = &shaders;
        engine.stateMapping.textureCache = &textures;
        engine.stateMapping.framebufferManager = &framebuffers;
        gpu.drawEngine = &engine;
        gpu.shaderManager = &shaders;
        gpu.textureCache = &textures;
        gpu.framebufferManager = &framebuffers;
    }
    ShaderManager shaders;
    TextureCache textures;
    DrawingFramebufferManager framebuffers;
    DrawEngineGLES engine;
    GPU_GLES gpu;
};

class GlBackendEndToEndTest : public ge_test::GeBackendTest {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        GeBackendTest::SetUp();
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.iTextureFiltering = 1;
        DetectGpuFeatures();
        ASSERT_TRUE(GpuVersionAtLeast(3, 3, 0));
        // The default vertex array: the engine draws from client memory on this context.
        gles_test::ResetGlToKnownState();

        b_ = std::make_unique<Backend>();
    }
    void TearDown() override {
        if (!b_)
            return;
        b_.reset();
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        gles_test::ResetGlToKnownState();
        g_Config = savedConfig_;
        GeBackendTest::TearDown();
    }

    static void Copy(uint32_t address, const void *data, size_t bytes) {
        std::memcpy(GetPointerRange(address, uint32_t(bytes)), data, bytes);
    }
    // Guest pixel (x, y) of the bound target: the backend keeps guest row 0 at GL row 0.
    static uint32_t Pixel(int x, int y) {
        uint8_t p[4];
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }

    Config savedConfig_;
    std::unique_ptr<Backend> b_;
};

struct UvVertex {
    float u, v, x, y, z;
};
struct ColorVertex {
    uint32_t color;
    float x, y, z;
};

// A clear to grey; a quad of a 2 x 2 palette texture placed by the world and view matrices at
// pixels 8..15 x 4..11, a texel to each 4 x 4 quarter; a flat blue rectangle at 0..3 x 0..1.
TEST_F(GlBackendEndToEndTest, AListClearsDrawsATexturedStripAndARectangle) {
    const UvVertex strip[4] = {{0, 0, -1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, -1, -1, 0}, {1, 1, 1, -1, 0}};
    const uint16_t indices[4] = {0, 1, 2, 3};
    const ColorVertex clear[2] = {{kGrey, 0, 0, 0}, {kGrey, kSize, kSize, 0}};
    const ColorVertex rect[2] = {{kBlue, 0, 0, 0}, {kBlue, 4, 2, 0}};
    const uint8_t texels[32] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3};
    const uint32_t palette[8] = {kRed, kGreen, kWhite, kYellow};
    Copy(kVertices, strip, sizeof(strip));
    Copy(kIndices, indices, sizeof(indices));
    Copy(kRect, clear, sizeof(clear));
    Copy(kRect + sizeof(clear), rect, sizeof(rect));
    Copy(kTexels, texels, sizeof(texels));
    Copy(kClut, palette, sizeof(palette));

    constexpr uint32_t kThroughType = 7 << 2 | 3 << 7 | 1u << 23;  // 8888 colour, float position
    constexpr uint32_t kStripType = 3 | 3 << 7 | 2 << 11;           // float UV and position, 16-bit indices
    std::vector<uint32_t> words = {
        // Target: 16 x 16 8888 at the start of video memory.
        Word(0x9C, 0), Word(0x9D, kSize), Word(0x9E, 0x4000), Word(0x9F, kSize), Word(0xD2, 3),
        Word(0x15, 0), Word(0x16, (kSize - 1) | (kSize - 1) << 10),
        Word(0xD4, 0), Word(0xD5, (kSize - 1) | (kSize - 1) << 10),
        Word(0x42, F24(8)), Word(0x43, F24(-8)), Word(0x44, F24(32767)),
        Word(0x45, F24(8)), Word(0x46, F24(8)), Word(0x47, F24(32768)),
        Word(0x4C, 0), Word(0x4D, 0), Word(0x1D, 0), Word(0x17, 0), Word(0xDE, 0), Word(0x21, 0),
        Word(0x50, 1), Word(0xE8, 0), Word(0xE9, 0),
        // Clear colour and alpha with a full-target through-mode rectangle.
        Word(0x10, (kRect >> 8) & 0x0F0000), Word(0x12, kThroughType), Word(0x01, kRect & 0xFFFFFF),
        Word(0xD3, 1 | 0x100 | 0x200), Word(0x04, 6 << 16 | 2), Word(0xD3, 0),
        // World scales by a half, view moves right by a half; projection is the identity.
        Word(0x3A, 0), Word(0x3B, F24(0.5f)), Word(0x3B, 0), Word(0x3B, 0), Word(0x3B, 0), Word(0x3B, F24(0.5f)),
        Word(0x3B, 0), Word(0x3B, 0), Word(0x3B, 0), Word(0x3B, F24(1)), Word(0x3B, 0), Word(0x3B, 0), Word(0x3B, 0),
        Word(0x3C, 0), Word(0x3D, F24(1)), Word(0x3D, 0), Word(0x3D, 0), Word(0x3D, 0), Word(0x3D, F24(1)),
        Word(0x3D, 0), Word(0x3D, 0), Word(0x3D, 0), Word(0x3D, F24(1)), Word(0x3D, F24(0.5f)), Word(0x3D, 0),
        Word(0x3D, 0), Word(0x3E, 0),
    };
    for (int i = 0; i < 16; i++)
        words.push_back(Word(0x3F, i % 5 == 0 ? F24(1) : 0));
    const std::vector<uint32_t> rest = {
        // CLUT8 2 x 2 texture, its 8888 palette loaded, sampled nearest and clamped, replacing.
        Word(0xA0, kTexels & 0xFFFFF0), Word(0xA8, ((kTexels >> 8) & 0xF0000) | 16), Word(0xB8, 1 | 1 << 8),
        Word(0xC3, 5), Word(0xC2, 0), Word(0xC6, 0), Word(0xC7, 0x101), Word(0xC9, 0x103), Word(0xC0, 0),
        Word(0x48, F24(1)), Word(0x49, F24(1)), Word(0x4A, 0), Word(0x4B, 0),
        Word(0xB0, kClut & 0xFFFFF0), Word(0xB1, (kClut >> 8) & 0xF0000), Word(0xC5, 0xFF00 | 3), Word(0xC4, 1),
        Word(0x1E, 1),
        Word(0x10, (kVertices >> 8) & 0x0F0000), Word(0x12, kStripType), Word(0x01, kVertices & 0xFFFFFF),
        Word(0x02, kIndices & 0xFFFFFF), Word(0x04, 4 << 16 | 4),
        // Untextured through-mode rectangle.
        Word(0x1E, 0), Word(0x12, kThroughType), Word(0x01, (kRect + sizeof(clear)) & 0xFFFFFF),
        Word(0x04, 6 << 16 | 2),
        Word(GeCmd::Finish, 0), Word(GeCmd::End, 0),
    };
    words.insert(words.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < words.size(); i++)
        WriteGuestU32(words[i], kList + uint32_t(i) * 4);

    GPU_GLES &gpu = b_->gpu;
    gpu.RunList(Queue(gpu, kList));
    gpu.FlushDrawEngine();
    EXPECT_EQ(b_->engine.stats.refusedDraws, 0u);
    ASSERT_EQ(b_->framebuffers.framebuffers.size(), 1u);
    const EmulatedFramebuffer *target = b_->framebuffers.currentRenderTarget;
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->width, kSize);
    EXPECT_EQ(target->height, kSize);
    ASSERT_NE(target->backendObject, nullptr);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<FramebufferObjectGL *>(target->backendObject)->handle);

    for (int y = 0; y < kSize; y++) {
        for (int x = 0; x < kSize; x++) {
            uint32_t want = kGrey;
            if (x < 4 && y < 2)
                want = kBlue;
            else if (x >= 8 && y >= 4 && y < 12)
                want = y < 8 ? (x < 12 ? kRed : kGreen) : (x < 12 ? kWhite : kYellow);
            EXPECT_EQ(Pixel(x, y), want) << std::hex << "at " << std::dec << x << "," << y;
        }
    }
}

}  // namespace
