// The GL backend end to end on Mesa llvmpipe: display lists written into guest memory are
// interpreted by the assembled GL backend (GPU_GLES with its draw engine, shader manager,
// texture cache, depalettize cache, frame-buffer manager and state mapping); the render
// targets they create are read back, and guest memory where a list copies within it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/GlesBackend.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/TextureCache.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gles/GlKnownState.h"
#include "tests/support/GeBackendTestSupport.h"
#include "tests/support/GeListBuilder.h"
#include "tests/support/GeLogicOpCases.h"

using platform::gl;

namespace {

using ge_test::Word;
using namespace ge_list;

constexpr uint32_t kVertices = 0x08100000, kIndices = 0x08110000, kRect = 0x08120000;
constexpr uint32_t kTexels = 0x08200000, kClut = 0x08210000;
// ABGR, as the GE and glReadPixels' RGBA bytes read on a little-endian host.
constexpr uint32_t kGrey = 0xFF404040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF,
                   kYellow = 0xFF00FFFF, kBlue = 0xFFFF0000;

// The assembled backend, run as the process's GPU: a new target loads what guest memory holds
// through it.
struct Backend : GlesBackend {
    Backend() { CurrentGpuEngine = &gpu; }
    ~Backend() { CurrentGpuEngine = savedEngine; }
    GpuEngine *savedEngine = CurrentGpuEngine;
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

        NewBackend();
    }
    // The old one goes first: it puts back the process's GPU it found.
    void NewBackend() {
        b_.reset();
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

    // Runs the list to its end and draws what is queued.
    void Run(GeList &list) {
        list.Add(GeCmd::Finish, 0).Add(GeCmd::End, 0);
        for (size_t i = 0; i < list.words.size(); i++)
            WriteGuestU32(list.words[i], kList + uint32_t(i) * 4);
        b_->gpu.RunList(Queue(b_->gpu, kList));
        b_->gpu.FlushDrawEngine();
        EXPECT_EQ(b_->drawEngine.stats.refusedDraws, 0u);
    }
    EmulatedFramebuffer *TargetAt(uint32_t fbAddress) const {
        for (EmulatedFramebuffer *fb : b_->framebuffers.framebuffers)
            if (fb->fbAddress == fbAddress)
                return fb;
        return nullptr;
    }
    // Every pixel of the target read back against want(x, y); the first few misses are shown.
    void ExpectImage(const EmulatedFramebuffer *target, const std::function<uint32_t(int, int)> &want) {
        ASSERT_NE(target, nullptr);
        ASSERT_NE(target->backendObject, nullptr);
        ASSERT_EQ(target->width, kSize);
        ASSERT_EQ(target->height, kSize);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<FramebufferObjectGL *>(target->backendObject)->handle);
        std::vector<uint32_t> pixels(kSize * kSize);
        gl.ReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        int wrong = 0;
        for (int y = 0; y < kSize; y++) {
            for (int x = 0; x < kSize; x++) {
                const uint32_t expected = want(x, y), got = pixels[size_t(y) * kSize + x];
                if (got != expected && wrong++ < 4)
                    ADD_FAILURE() << std::hex << "pixel " << std::dec << x << "," << y << std::hex << ": " << got
                                  << ", want " << expected;
            }
        }
        EXPECT_EQ(wrong, 0) << "pixels differ";
    }

    Config savedConfig_;
    std::unique_ptr<Backend> b_;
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
    EXPECT_EQ(b_->drawEngine.stats.refusedDraws, 0u);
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

// Flat patches over known squares: evenly spaced control points in a plane make a bezier patch,
// and a spline with open edges, cover the square of the points; a spline with closed edges
// covers only its middle span, from (p0 + 4 p1 + p2) / 6 to (p1 + 4 p2 + p3) / 6.
TEST_F(GlBackendEndToEndTest, BezierAndSplineSurfacesCoverTheirSquares) {
    struct Case {
        const char *name;
        uint8_t cmd;
        int countU, countV;
        uint32_t edges;  // spline edge types, already in place
        float low, high;  // control points span [low, high] in x and y
        int first, end;   // pixels [first, end) covered in x and y
        uint32_t colour;
    };
    const Case cases[] = {
        {"bezier 4 x 4", 0x05, 4, 4, 0, -0.5f, 0.5f, 4, 12, kRed},
        {"two bezier patches side by side", 0x05, 7, 4, 0, -0.75f, 0.75f, 2, 14, kGreen},
        {"spline with open edges", 0x06, 4, 4, 3 << 16 | 3 << 18, -0.5f, 0.5f, 4, 12, kYellow},
        {"spline with closed edges", 0x06, 4, 4, 0, -0.75f, 0.75f, 6, 10, kBlue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        std::vector<ColorVertex> points;
        for (int j = 0; j < c.countV; j++)
            for (int i = 0; i < c.countU; i++)
                points.push_back({c.colour, c.low + (c.high - c.low) * float(i) / float(c.countU - 1),
                                  c.high - (c.high - c.low) * float(j) / float(c.countV - 1), 0});
        GeList list;
        const uint32_t address = list.Data(points.data(), points.size() * sizeof(ColorVertex));
        list.Target(0).PlainState().Clear(kGrey);
        // Tessellation 4 x 4, triangles, no normals.
        list.Add(0x36, 4 | 4 << 8).Add(0x37, 0).Add(0x38, 0).Add(0x1E, 0).Vertices(kColorType, address);
        list.Add(c.cmd, c.edges | uint32_t(c.countU) | uint32_t(c.countV) << 8);
        Run(list);
        EXPECT_EQ(geDerived.vertexAddr, address + points.size() * sizeof(ColorVertex)) << "points consumed";
        ExpectImage(TargetAt(0), [&](int x, int y) {
            const bool inside = x >= c.first && x < c.end && y >= c.first && y < c.end;
            return inside ? c.colour : kGrey;
        });
    }
}

// A bounding box wholly outside the frustum makes the conditional jump skip the draw after it;
// a box inside, or box data that cannot be tested, lets the draw happen.
TEST_F(GlBackendEndToEndTest, BoundingBoxOutsideTheFrustumSkipsTheDraw) {
    struct Case {
        const char *name;
        float offsetX;  // of a cube of side 0.5 around the origin
        uint32_t count;
        bool drawn;
    };
    const Case cases[] = {
        {"inside", 0, 8, true},
        {"right of the frustum", 3, 8, false},
        {"reaching into the frustum", 1, 8, true},
        {"count not a multiple of 8 counts as visible", 3, 12, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        float cube[16][3];
        for (int i = 0; i < 16; i++) {
            cube[i][0] = c.offsetX + ((i & 1) ? 0.25f : -0.25f);
            cube[i][1] = (i & 2) ? 0.25f : -0.25f;
            cube[i][2] = (i & 4) ? 0.25f : -0.25f;
        }
        GeList list;
        const uint32_t box = list.Data(cube);
        list.Target(0).PlainState().Clear(kGrey).Vertices(kPositionType, box).Add(0x07, c.count);
        const size_t jump = list.words.size();
        list.Add(GeCmd::BJump, 0).Rect(kRed, 2, 2, 6, 6);
        list.words[jump] = Word(GeCmd::BJump, list.Here() & 0xFFFFFF);
        Run(list);
        ExpectImage(TargetAt(0), [&](int x, int y) {
            return c.drawn && x >= 2 && x < 6 && y >= 2 && y < 6 ? kRed : kGrey;
        });
    }
}

// Transfers between two images in main memory, run from the list: each pixel of the rectangle
// lands at its place in the destination, nothing else changes, and an overlapping move reads
// what the source held before.
TEST_F(GlBackendEndToEndTest, BlockTransfersCopyRectanglesInGuestMemory) {
    struct Case {
        const char *name;
        int bpp, srcStride, dstStride, srcX, srcY, dstX, dstY, width, height;
        bool sameImage;
    };
    const Case cases[] = {
        {"4-byte pixels between strides 16 and 32", 4, 16, 32, 1, 2, 3, 1, 5, 3, false},
        {"2-byte rows of the full stride", 2, 16, 16, 0, 1, 0, 2, 16, 4, false},
        {"overlapping move along the rows of one image", 4, 16, 16, 0, 1, 2, 1, 8, 4, true},
    };
    constexpr uint32_t kSrc = 0x08500000, kDst = 0x08510000, kBytes = 0x1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        const uint32_t dst = c.sameImage ? kSrc : kDst;
        uint8_t *srcBytes = GetPointerRange(kSrc, kBytes), *dstBytes = GetPointerRange(dst, kBytes);
        for (uint32_t i = 0; i < kBytes; i++)
            srcBytes[i] = uint8_t(i * 7 + i / 256 + 1);
        if (!c.sameImage)
            std::memset(dstBytes, 0xEE, kBytes);
        const std::vector<uint8_t> before(srcBytes, srcBytes + kBytes);
        std::vector<uint8_t> want(dstBytes, dstBytes + kBytes);
        for (int y = 0; y < c.height; y++)
            std::memcpy(&want[size_t(((c.dstY + y) * c.dstStride + c.dstX) * c.bpp)],
                        &before[size_t(((c.srcY + y) * c.srcStride + c.srcX) * c.bpp)], size_t(c.width * c.bpp));

        GeList list;
        list.Transfer(kSrc, c.srcStride, c.srcX, c.srcY, dst, c.dstStride, c.dstX, c.dstY, c.width, c.height,
                      c.bpp);
        Run(list);
        EXPECT_EQ(std::vector<uint8_t>(dstBytes, dstBytes + kBytes), want);
        EXPECT_TRUE(b_->framebuffers.framebuffers.empty());
    }
}

// A texture drawn, then partly overwritten by a transfer from main memory, then drawn again:
// the second draw shows the new texels, so the texture cache saw the change.
TEST_F(GlBackendEndToEndTest, BlockTransferIntoATextureShowsInTheNextDraw) {
    GeList list;
    uint32_t blue[64], yellow[64];
    for (int i = 0; i < 64; i++) {
        blue[i] = kBlue;
        yellow[i] = kYellow;
    }
    const uint32_t texture = list.Data(blue), image = list.Data(yellow);
    list.Target(0).PlainState().Clear(kGrey).Texture(texture, 3, 8);
    list.TexturedRects({{0, 0, 0, 0, 0}, {8, 8, 8, 8, 0}});
    // The right half of the texture, 4 x 8 pixels, from the image.
    list.Transfer(image, 8, 0, 0, texture, 8, 4, 0, 4, 8, 4);
    list.TexturedRects({{0, 0, 8, 8, 0}, {8, 8, 16, 16, 0}});
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int y) {
        if (x < 8 && y < 8)
            return kBlue;
        if (x >= 8 && y >= 8)
            return x < 12 ? kBlue : kYellow;
        return kGrey;
    });
}

// Target A is drawn, then the list moves to target B and draws a rectangle textured from A's
// address: the texture cache shows A's pixels, which are read back from B.
TEST_F(GlBackendEndToEndTest, TextureAtARenderTargetShowsWhatWasDrawnThere) {
    constexpr uint32_t kA = 0, kB = 0x10000;
    GeList list;
    list.Target(kA).PlainState().Clear(kGrey).Rect(kBlue, 0, 0, 4, 2).Rect(kRed, 8, 8, 16, 16);
    list.Target(kB).Clear(kWhite).Texture(0x04000000 | kA, 4, kSize);
    // B's left half from A's right half and the other way round.
    list.TexturedRects({{8, 0, 0, 0, 0}, {16, 16, 8, 16, 0}, {0, 0, 8, 0, 0}, {8, 16, 16, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers.framebuffers.size(), 2u);
    EmulatedFramebuffer *a = TargetAt(kA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b_->framebuffers.currentRenderTarget, TargetAt(kB));
    ASSERT_EQ(b_->textures.renderTargetTextures.size(), 1u);
    EXPECT_EQ(b_->textures.renderTargetTextures.begin()->second.framebuffer, a);
    EXPECT_NE(a->usageFlags & 0x4, 0) << "used as a texture";
    const auto drawnOnA = [](int x, int y) {
        if (x < 4 && y < 2)
            return kBlue;
        return x >= 8 && y >= 8 ? kRed : kGrey;
    };
    ExpectImage(a, drawnOnA);
    ExpectImage(TargetAt(kB), [&](int x, int y) { return drawnOnA((x + 8) % 16, y); });
}

// A CLUT8 texture at a render target reads each pixel's red byte as a palette index: A's two
// halves, drawn with reds 0x10 and 0x20, come out of B in those entries' colours.
TEST_F(GlBackendEndToEndTest, PalettedTextureAtARenderTargetReadsThroughThePalette) {
    constexpr uint32_t kA = 0, kB = 0x10000;
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; i++)
        palette[i] = kWhite;
    palette[0x10] = kYellow;
    palette[0x20] = kBlue;
    GeList list;
    const uint32_t clut = list.Data(palette);
    list.Target(kA).PlainState().Clear(kGrey).Rect(0xFF000010, 0, 0, 8, 16).Rect(0xFF000020, 8, 0, 16, 16);
    list.Target(kB).Clear(kGreen).Palette(clut).Texture(0x04000000 | kA, 4, kSize, 5);
    list.TexturedRects({{0, 0, 0, 0, 0}, {16, 16, 16, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers.framebuffers.size(), 2u);
    EXPECT_FALSE(b_->framebuffers.TempFbos().empty()) << "the depalettize draw's target";
    ExpectImage(TargetAt(kB), [](int x, int) { return x < 8 ? kYellow : kBlue; });
}

// A draw that samples the target it renders to reads a copy made before the draw: the two
// halves swapped in one draw come out swapped, not smeared.
TEST_F(GlBackendEndToEndTest, DrawSamplingItsOwnTargetReadsACopy) {
    GeList list;
    list.Target(0).PlainState().Clear(kGrey).Rect(kRed, 0, 0, 8, 16).Rect(kGreen, 8, 0, 16, 16);
    list.Rect(kBlue, 0, 0, 4, 2);
    list.Texture(0x04000000, 4, kSize);
    list.TexturedRects({{8, 0, 0, 0, 0}, {16, 16, 8, 16, 0}, {0, 0, 8, 0, 0}, {8, 16, 16, 16, 0}});
    Run(list);
    ASSERT_EQ(b_->framebuffers.framebuffers.size(), 1u);
    EXPECT_FALSE(b_->framebuffers.TempFbos().empty()) << "no copy was made";
    ExpectImage(TargetAt(0), [](int x, int y) {
        if (x >= 8 && x < 12 && y < 2)
            return kBlue;
        return x < 8 ? kGreen : kRed;
    });
}

// A rectangle drawn with the stencil test always passing writes its pass operation's result,
// held in the target's alpha, where the clear left the old value; the colour is drawn as is.
TEST_F(GlBackendEndToEndTest, StencilPassOperationsWriteTheirResultThroughAlpha) {
    enum { kZero = 1, kReplace = 2, kInvert = 3, kIncrement = 4, kDecrement = 5 };
    const struct {
        const char *name;
        int op;
        uint32_t before, after;  // alpha
    } cases[] = {
        {"invert", kInvert, 0x66, 0x99},
        {"decrement", kDecrement, 0x03, 0x02},
        {"decrement stops at zero", kDecrement, 0x00, 0x00},
        {"increment", kIncrement, 0x03, 0x04},
        {"replace", kReplace, 0x03, 0x5A},
        {"zero", kZero, 0x66, 0x00},
    };
    constexpr uint32_t kPrim = 0x90F160A6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        const uint32_t dst = c.before << 24 | 0xB04795;
        GeList list;
        list.Target(0).PlainState().Clear(dst);
        list.Add(0x24, 1).Add(0xDC, 1 | 0x5A << 8 | 0xFF << 16).Add(0xDD, uint32_t(c.op) << 16);
        list.Rect(kPrim, 0, 0, 8, 8);
        Run(list);
        ExpectImage(TargetAt(0), [&](int x, int y) {
            return x < 8 && y < 8 ? c.after << 24 | (kPrim & 0xFFFFFF) : dst;
        });
    }
}

// Blending by the source alpha while the stencil goes through alpha takes the second output:
// the colour is blended by the fragment's alpha 0x80 and a replace stores the reference alone.
TEST_F(GlBackendEndToEndTest, DualSourceBlendStoresTheStencilReferenceAsAlpha) {
    geDerived.featureFlags |= GpuFeature::DualSourceBlend;
    GeList list;
    list.Target(0).PlainState().Clear(0x1100FF00);
    list.Add(0x24, 1).Add(0xDC, 1 | 0x60 << 8 | 0xFF << 16).Add(0xDD, 2 << 16);
    list.Add(0x21, 1).Add(0xDF, 2 | 3 << 4);  // source alpha, one minus source alpha, add
    uint32_t texels[16];
    for (uint32_t &t : texels)
        t = 0x80FF00FF;
    list.Texture(list.Data(texels), 2, 4).TexturedRects({{0, 0, 0, 0, 0}, {4, 4, 8, 8, 0}});
    Run(list);
    ExpectImage(TargetAt(0), [](int x, int y) { return x < 8 && y < 8 ? 0x60807F80u : 0x1100FF00u; });
}

// A rectangle under a logic operation: the operation meets the blended colour, through a shader
// blend against a copy of the target, or an approximation where copies are off; a stencil value
// that the stored alpha decides is written as the stencil operation gives it.
TEST_F(GlBackendEndToEndTest, LogicOperationsMeetTheBlendedColourAndTheStencilValue) {
    for (const ge_test::LogicOpCase &c : ge_test::LogicOpCases()) {
        SCOPED_TRACE(c.name);
        geRegisters = GeRegisterFile{};
        geDerived = GeDerivedState{};
        NewBackend();
        g_Config.bDisableSlowFramebufEffects = c.copiesDisabled;
        GeList list;
        list.Target(0).PlainState().Clear(c.dst);
        for (const auto &[cmd, data] : c.state)
            list.Add(cmd, data);
        list.Rect(c.prim, 0, 0, 8, 8);
        Run(list);
        ExpectImage(TargetAt(0), [&](int x, int y) { return x < 8 && y < 8 ? c.want : c.dst; });
    }
}

// Alpha tests that no alpha passes draw nothing, whatever the alpha of the colour.
TEST_F(GlBackendEndToEndTest, AlphaTestsThatNothingPassesDrawNothing) {
    const struct {
        const char *name;
        uint32_t test;  // function, reference, mask
        uint32_t colour;
    } cases[] = {
        {"less than 0, alpha 0", 4 | 0x00 << 8 | 0xFF << 16, 0x00FF0000},
        {"less than 0, alpha 0x80", 4 | 0x00 << 8 | 0xFF << 16, 0x80FF0000},
        {"greater than 0xFF, opaque", 6 | 0xFF << 8 | 0xFF << 16, kBlue},
        {"greater than 0x0F under mask 0x0F, opaque", 6 | 0x0F << 8 | 0x0F << 16, kBlue},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NewBackend();
        GeList list;
        list.Target(0).PlainState().Clear(kGrey);
        list.Add(0x22, 1).Add(0xDB, c.test).Rect(c.colour, 0, 0, 8, 8);
        // An opaque colour still passes a greater-than test that it exceeds.
        list.Add(0xDB, 6 | 0x7F << 8 | 0xFF << 16).Rect(kRed, 8, 8, 16, 16);
        Run(list);
        ExpectImage(TargetAt(0), [](int x, int y) { return x >= 8 && y >= 8 ? kRed : kGrey; });
    }
}

}  // namespace
