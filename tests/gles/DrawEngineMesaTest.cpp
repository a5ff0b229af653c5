/*
 * Draws small guest primitives through DrawEngineGLES into an 8 x 8 texture and checks the pixels,
 * the recorded GL calls and the engine's counters. A typical test copies vertices into guest
 * memory, submits them, which normally just queues the draw, then calls Flush, which draws the
 * queue, and reads the target back. A GlCallRecorder created between submit and flush sees the
 * flush's GL calls alone. The configuration, the registers, the derived state and the GL state are
 * globals, so the fixture sets them up before a test body runs and builds a new shader manager and
 * engine for it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <xxhash.h>

#include "Core/MemMap.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/GPU_GLES.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/TestSupport.h"
#include "TestFramebufferManagerGL.h"
#include "tests/gles/GlKnownState.h"

using platform::gl;
using namespace gpu_test;

namespace {

// 8888 colour then float position, through mode: 16 bytes a vertex, positions in pixels.
constexpr uint32_t kVtThrough = 7 << 2 | 3 << 7 | 1u << 23;
// The two bits at 11 select 16-bit indices; draws with this type must pass an index pointer.
constexpr uint32_t kVtThroughIdx16 = kVtThrough | 2 << 11;
// The same layout transformed by the (identity) matrices: positions in clip space.
constexpr uint32_t kVtTransform = 7 << 2 | 3 << 7;
// The target is 8 x 8, so 64 is the pixel count of a full cover throughout.
constexpr int kSize = 8;
constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;

// The field order is the guest layout: colour at byte 0, position at bytes 4 to 15. Tests multiply
// counts by 16 to get byte sizes, which the assertion below keeps true.
struct Vertex {
    uint32_t color;
    float x, y, z;
};
static_assert(sizeof(Vertex) == 16);

// Owns the render target, the shader manager and the engine for one test. The helpers work on
// global guest registers and on the currently bound framebuffer, so a test that binds another one
// would read back the wrong pixels.
class DrawEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        // Saved before the defaults are applied, so that TearDown can put back what the process
        // had.
        savedConfig_ = g_Config;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bFragmentTestCache = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexCache = true;
        ResetGeState();
        // Register 0x12 holds the vertex type and Submit takes it as an argument too; a test that
        // changes the layout has to keep both in step.
        SetReg(0x12, kVtThrough);
        SetReg(0x50, 1);
        geDerived.curRTWidth = kSize;
        geDerived.curRTHeight = kSize;
        DetectGpuFeatures();
        ASSERT_TRUE(GpuVersionAtLeast(3, 3, 0));
        // The default vertex array: the engine draws from client memory on this context.
        gles_test::ResetGlToKnownState();
        // Storage is allocated with null data, so the texture's contents are undefined until the
        // clear further down.
        gl.GenTextures(1, &texture_);
        gl.BindTexture(GL_TEXTURE_2D, texture_);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        ASSERT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glstate.viewport.set(0, 0, kSize, kSize);
        // All four channels are cleared to zero, alpha included, so a pixel value of 0 means that
        // nothing was drawn there; the colours used by the tests all have a non-zero alpha.
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        manager_ = std::make_unique<ShaderManager>();
        engine_ = std::make_unique<DrawEngineGLES>();
        // A plain pointer: the fixture keeps ownership, and the manager has to outlive the
        // engine's use of it.
        engine_->shaderManager = manager_.get();
    }

    void TearDown() override {
        // The engine goes first because it points to the shader manager.
        engine_.reset();
        manager_.reset();
        // googletest runs TearDown even after a fatal failure in SetUp. A zero name means SetUp
        // stopped before the target existed, so the GL calls are left out.
        if (framebuffer_) {
            // Picks up an error raised by GL calls in the test body that no other check looked at.
            EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
            gl.DeleteFramebuffers(1, &framebuffer_);
            gl.DeleteTextures(1, &texture_);
            gles_test::ResetGlToKnownState();
        }
        ShutdownGuestMemory();
        g_Config = savedConfig_;
    }

    // Guest copies of vertices (and indices) at fixed RAM addresses.
    static uint8_t *Guest(uint32_t address, const void *data, size_t bytes) {
        // The engine refuses vertices outside guest memory, so data built on the host has to be
        // copied in first. Calling this again with the same address overwrites the earlier data,
        // which also changes a draw still in the queue.
        uint8_t *p = GetPointerRange(address, uint32_t(bytes));
        memcpy(p, data, bytes);
        return p;
    }

    // Identity world, view and projection, so that clip space is what the vertices say.
    static void SetTransformState() {
        SetReg(0x12, kVtTransform);
        // Three rows of the unit matrix followed by a zero translation row.
        const float identity4x3[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        memcpy(geRegisters.worldMatrix, identity4x3, sizeof(identity4x3));
        memcpy(geRegisters.viewMatrix, identity4x3, sizeof(identity4x3));
        // In a 4 x 4 matrix stored flat the diagonal is at 0, 5, 10 and 15, the multiples of 5.
        for (int i = 0; i < 16; i++)
            geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        geDerived.vpWidth = 1.0f;
        geDerived.vpHeight = 1.0f;
        const float adjust[6] = {0, 0, 0, 1, 1, 1};
        memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
    }

    // Returns the byte count the engine reports for the draw. It starts at -1, which no valid draw
    // reports, so an engine that leaves the output untouched fails the comparison.
    int Submit(const void *vertices, const void *indices, int prim, int count, uint32_t type) {
        int bytesRead = -1;
        engine_->SubmitPrimitive(vertices, indices, prim, count, type, &bytesRead);
        return bytesRead;
    }

    // Reads one pixel of the bound framebuffer with red in the low byte, the same order as the
    // vertex colours: bytes FF 00 00 FF become 0xFF0000FF, kRed. The y is GL's row number; no test
    // here depends on which end of the image row 0 is.
    static uint32_t Pixel(int x, int y) {
        uint8_t p[4];
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        // The cast keeps an alpha of 0x80 or more from being shifted into the sign bit of an int.
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }
    // Counts exact matches only, so a pixel whose colour was interpolated or blended is not
    // counted.
    static int CountPixels(uint32_t color) {
        int n = 0;
        for (int y = 0; y < kSize; y++)
            for (int x = 0; x < kSize; x++)
                n += Pixel(x, y) == color;
        return n;
    }

    Config savedConfig_;
    GLuint texture_ = 0, framebuffer_ = 0;
    // Declared before the engine, so that the engine is also destroyed first when the members go
    // in reverse order.
    std::unique_ptr<ShaderManager> manager_;
    std::unique_ptr<DrawEngineGLES> engine_;
};

constexpr float S = kSize;

// One draw and the area it should cover. The prim codes are 0 points, 1 lines, 3 triangles, 4
// triangle strip, 5 triangle fan and 6 rectangles. All vertices of a case need the same colour,
// because the test counts only the colour of the first one.
struct PrimCase {
    const char *name;
    int prim;
    std::vector<Vertex> vertices;
    std::vector<uint16_t> indices;  // empty: not indexed
    int expectedPixels;             // of the draw's colour
};

TEST_F(DrawEngineTest, EachPrimitiveKindDrawsThePixelsItCovers) {
    // The expected counts follow from the geometry: the rectangle from 2 to 6 covers 4 x 4 = 16
    // pixels, and the half strip 4 x 8 = 32. Points and the line sit on pixel centres (1.5, 2.5),
    // so rasterisation does not have to choose between neighbours: one pixel a point, and 8 for a
    // line across the target.
    const PrimCase cases[] = {
        {"triangles", 3, {{kRed, 0, 0, 0}, {kRed, S, 0, 0}, {kRed, 0, S, 0}, {kRed, S, 0, 0}, {kRed, S, S, 0}, {kRed, 0, S, 0}}, {}, 64},
        {"strip", 4, {{kGreen, 0, 0, 0}, {kGreen, S, 0, 0}, {kGreen, 0, S, 0}, {kGreen, S, S, 0}}, {}, 64},
        {"fan", 5, {{kBlue, 0, 0, 0}, {kBlue, S, 0, 0}, {kBlue, S, S, 0}, {kBlue, 0, S, 0}}, {}, 64},
        {"indexed triangles", 3, {{kRed, 0, 0, 0}, {kRed, S, 0, 0}, {kRed, 0, S, 0}, {kRed, S, S, 0}}, {0, 1, 2, 1, 3, 2}, 64},
        {"half strip", 4, {{kGreen, 0, 0, 0}, {kGreen, S / 2, 0, 0}, {kGreen, 0, S, 0}, {kGreen, S / 2, S, 0}}, {}, 32},
        {"rectangle", 6, {{kBlue, 2, 2, 0}, {kBlue, 6, 6, 0}}, {}, 16},
        {"points", 0, {{kRed, 1.5f, 1.5f, 0}, {kRed, 5.5f, 3.5f, 0}}, {}, 2},
        {"line", 1, {{kGreen, 0, 2.5f, 0}, {kGreen, S, 2.5f, 0}}, {}, 8},
    };
    // The cases reuse the same guest addresses; with the cache off, no case can be drawn from
    // buffers kept for an earlier one.
    g_Config.bVertexCache = false;
    for (const PrimCase &c : cases) {
        SCOPED_TRACE(c.name);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        const uint32_t type = c.indices.empty() ? kVtThrough : kVtThroughIdx16;
        const uint8_t *v = Guest(0x08100000, c.vertices.data(), c.vertices.size() * sizeof(Vertex));
        const uint8_t *i = c.indices.empty() ? nullptr : Guest(0x08200000, c.indices.data(), c.indices.size() * 2);
        const int count = int(c.indices.empty() ? c.vertices.size() : c.indices.size());
        // An indexed draw reports its bytes by index count: the quad with six indices gives 96,
        // although it has only four vertices.
        EXPECT_EQ(Submit(v, i, c.prim, count, type), count * 16);
        EXPECT_EQ(engine_->QueuedCount(), 1);
        engine_->Flush();
        EXPECT_EQ(engine_->QueuedCount(), 0);
        EXPECT_EQ(CountPixels(c.vertices[0].color), c.expectedPixels);
        // Colour and background together must make up the whole target, which rules out pixels of
        // a third colour.
        EXPECT_EQ(CountPixels(c.vertices[0].color) + CountPixels(0), 64);
    }
}

// A flat 4 x 4 bezier grid spanning clip x -1..0 is the plane itself: it fills the left half.
TEST_F(DrawEngineTest, ABezierPatchDrawsTheAreaItSpans) {
    SetTransformState();
    g_Config.bVertexCache = false;
    // Control points run over x = -1, -2/3, -1/3, 0 and y = -1 to 1. Even spacing on a flat grid
    // makes the surface a flat rectangle, so its edges are known exactly.
    std::vector<Vertex> grid;
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 4; u++)
            grid.push_back({kRed, -1.0f + u / 3.0f, -1.0f + 2.0f * v / 3.0f, 0});
    const uint8_t *points = Guest(0x08100000, grid.data(), grid.size() * sizeof(Vertex));
    int bytesRead = -1;
    // There is no Flush before the pixels are read: the patch must be on the target when this call
    // returns.
    engine_->DrawBezierPatches(points, nullptr, 4, 4, 4, 4, 0, false, false, kVtTransform, &bytesRead);
    // 16 control points of 16 bytes each.
    EXPECT_EQ(bytesRead, 16 * 16);
    EXPECT_EQ(engine_->stats.refusedDraws, 0u);
    // Clip x of 0 falls between columns 3 and 4, so columns 0 to 3 are red and 4 to 7 keep the
    // clear value.
    for (int y = 0; y < kSize; y++)
        for (int x = 0; x < kSize; x++)
            EXPECT_EQ(Pixel(x, y), x < kSize / 2 ? kRed : 0u) << x << "," << y;
}

TEST_F(DrawEngineTest, TwoQueuedRectanglesDrawInOneBatch) {
    const Vertex left[2] = {{kRed, 0, 0, 0}, {kRed, S / 2, S, 0}};
    const Vertex right[2] = {{kGreen, S / 2, 0, 0}, {kGreen, S, S, 0}};
    Submit(Guest(0x08100000, left, sizeof(left)), nullptr, 6, 2, kVtThrough);
    Submit(Guest(0x08100100, right, sizeof(right)), nullptr, 6, 2, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 2);
    // Watches both draw entry points, since either would do for the batch; what matters is that
    // there is one call in total.
    platform::GlCallRecorder recorder({"glDrawArrays", "glDrawElements"});
    engine_->Flush();
    EXPECT_EQ(recorder.Calls().size(), 1u);
    for (int y = 0; y < kSize; y++) {
        // Columns 0 and 7 are the outer edges, 3 and 4 the two sides of the seam at x = 4. Each
        // rectangle keeping its own colour shows that merging did not mix their vertices.
        EXPECT_EQ(Pixel(0, y), kRed);
        EXPECT_EQ(Pixel(3, y), kRed);
        EXPECT_EQ(Pixel(4, y), kGreen);
        EXPECT_EQ(Pixel(7, y), kGreen);
    }
}

TEST_F(DrawEngineTest, VertexCacheBuildsBuffersAfterAStableFlushAndDropsThemOnChange) {
    SetTransformState();
    Vertex strip[4] = {{kRed, -1, -1, 0}, {kRed, 1, -1, 0}, {kRed, -1, 1, 0}, {kRed, 1, 1, 0}};
    uint8_t *v = Guest(0x08100000, strip, sizeof(strip));
    // Submits the same strip and flushes it with an empty recorder, so the counts after a call
    // belong to that flush alone.
    auto flushOnce = [&](platform::GlCallRecorder &recorder) {
        recorder.Clear();
        Submit(v, nullptr, 4, 4, kVtTransform);
        // Has to be read before Flush, which empties the queue the identity is computed from.
        const uint32_t id = engine_->QueueIdentity();
        engine_->Flush();
        return id;
    };
    platform::GlCallRecorder recorder({"glBufferData", "glDrawArrays", "glDrawElements", "glGenBuffers"});

    const uint32_t id = flushOnce(recorder);
    // This pointer is used again after later flushes. They all find the same identity, so it keeps
    // naming the same record, whose state and buffers change in place.
    const CachedVertexArray *record = engine_->FindCachedArray(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, VertexCacheState::Verifying);
    EXPECT_EQ(record->vertexBuffer, 0u);
    // On the first sight of a queue the engine only starts a record: the strip is drawn without an
    // upload and no buffer is made.
    EXPECT_EQ(recorder.Count("glBufferData"), 0u);
    EXPECT_EQ(recorder.Count("glDrawArrays"), 1u);

    // Second stable flush: uploaded once as static data, drawn as a strip from the buffer.
    EXPECT_EQ(flushOnce(recorder), id);
    EXPECT_NE(record->vertexBuffer, 0u);
    EXPECT_EQ(record->indexBuffer, 0u);
    // Fatal on a mismatch, because the next line takes element 0.
    ASSERT_EQ(recorder.Count("glBufferData"), 1u);
    const auto upload = recorder.CallsNamed("glBufferData")[0];
    EXPECT_EQ(upload.args[0], std::to_string(GL_ARRAY_BUFFER));
    EXPECT_EQ(upload.args[3], std::to_string(GL_STATIC_DRAW));
    EXPECT_EQ(recorder.Count("glDrawElements"), 0u);
    EXPECT_EQ(recorder.CallsNamed("glDrawArrays")[0].args[2], "4");

    // Third: the buffer is reused, nothing uploaded.
    const GLuint buffer = record->vertexBuffer;
    EXPECT_EQ(flushOnce(recorder), id);
    EXPECT_EQ(recorder.Count("glBufferData"), 0u);
    EXPECT_EQ(record->vertexBuffer, buffer);
    // Of the three flushes so far, only one counts as a cached draw.
    EXPECT_EQ(engine_->stats.cachedDrawCalls, 1u);
    EXPECT_EQ(CountPixels(kRed), 64);

    // The last vertex's colour changes: the record turns volatile and the new data is drawn.
    strip[3].color = kGreen;
    // Rewrites guest memory in place. The address, count and type stay the same, so the identity
    // does too, and only a look at the contents can reveal the change.
    memcpy(v, strip, sizeof(strip));
    // Without this clear, the red pixels of the previous flush could hide a draw that did not
    // happen.
    gl.Clear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(flushOnce(recorder), id);
    EXPECT_EQ(record->state, VertexCacheState::Volatile);
    EXPECT_EQ(record->vertexBuffer, 0u);
    // The green corner is interpolated across its triangle, so some pixels are no longer exactly
    // kRed.
    EXPECT_LT(CountPixels(kRed), 64);
    EXPECT_EQ(recorder.Count("glBufferData"), 0u);

    // The released name goes back to the pool by its exact size.
    EXPECT_EQ(engine_->AcquireBufferName(4 * 16), buffer);
}

TEST_F(DrawEngineTest, AnIndexedQueueIsCachedWithAnIndexBuffer) {
    SetTransformState();
    constexpr uint32_t type = kVtTransform | 2 << 11;
    const Vertex quad[4] = {{kBlue, -1, -1, 0}, {kBlue, 1, -1, 0}, {kBlue, -1, 1, 0}, {kBlue, 1, 1, 0}};
    const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
    const uint8_t *v = Guest(0x08100000, quad, sizeof(quad));
    const uint8_t *i = Guest(0x08200000, indices, sizeof(indices));
    platform::GlCallRecorder recorder({"glBufferData", "glDrawElements"});
    // The recorder is not cleared between flushes, so the counts below cover all three: one upload
    // each for vertices and indices, and three draws.
    for (int flush = 0; flush < 3; flush++) {
        Submit(v, i, 3, 6, type);
        engine_->Flush();
    }
    const auto uploads = recorder.CallsNamed("glBufferData");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].args[0], std::to_string(GL_ARRAY_BUFFER));
    EXPECT_EQ(uploads[1].args[0], std::to_string(GL_ELEMENT_ARRAY_BUFFER));
    // Six indices of two bytes.
    EXPECT_EQ(uploads[1].args[1], "12");
    EXPECT_EQ(uploads[1].args[3], std::to_string(GL_STATIC_DRAW));
    const auto draws = recorder.CallsNamed("glDrawElements");
    // Fatal on a mismatch, since elements 0 and 2 are read next. With an element buffer bound, GL
    // takes the last argument as an offset, so null means its start.
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].args[3], "ptr") << "first flush: from the decoded indices";
    EXPECT_EQ(draws[2].args[3], "null") << "from the index buffer";
    EXPECT_EQ(CountPixels(kBlue), 64);
}

TEST_F(DrawEngineTest, WithVertexBuffersRequiredTheBatchIsStreamed) {
    SetTransformState();
    // With the cache off, a recorded upload can only come from streaming.
    g_Config.bVertexCache = false;
    // Set by hand: this context would otherwise let the engine draw from client memory.
    geDerived.featureFlags |= GpuFeature::VertexBuffersRequired;
    const Vertex strip[4] = {{kGreen, -1, -1, 0}, {kGreen, 1, -1, 0}, {kGreen, -1, 1, 0}, {kGreen, 1, 1, 0}};
    Submit(Guest(0x08100000, strip, sizeof(strip)), nullptr, 4, 4, kVtTransform);
    platform::GlCallRecorder recorder({"glBufferData"});
    engine_->Flush();
    ASSERT_EQ(recorder.Count("glBufferData"), 1u);
    // The usage hint tells the streamed batch from a cached one, which is uploaded as
    // GL_STATIC_DRAW.
    EXPECT_EQ(recorder.Calls()[0].args[3], std::to_string(GL_STREAM_DRAW));
    EXPECT_EQ(CountPixels(kGreen), 64);
    // The frame's stream name goes back to the pool and is taken again at the same size.
    const GLuint streamed = glstate.arrayBuffer.get<0>();
    engine_->ReleaseFrameBuffers();
    // With a single buffer in the pool, the pool's total is that buffer's size, which gives the
    // exact size needed to get the name back.
    EXPECT_EQ(engine_->AcquireBufferName(engine_->PoolBytes()), streamed);
}

TEST_F(DrawEngineTest, NothingIsCachedWhenTheSettingIsOffOrTheTypeMorphs) {
    SetTransformState();
    const Vertex strip[4] = {{kRed, -1, -1, 0}, {kRed, 1, -1, 0}, {kRed, -1, 1, 0}, {kRed, 1, 1, 0}};
    const uint8_t *v = Guest(0x08100000, strip, sizeof(strip));
    constexpr uint32_t kMorphing = kVtTransform | 1 << 18;  // two morph targets
    // The targets of one vertex are stored next to each other, so four vertices take eight
    // entries. Both targets are equal, and the shape stays the plain strip.
    const Vertex morphStrip[8] = {strip[0], strip[0], strip[1], strip[1], strip[2], strip[2], strip[3], strip[3]};
    const uint8_t *vm = Guest(0x08110000, morphStrip, sizeof(morphStrip));
    geDerived.morphWeights[0] = 1.0f;
    const struct {
        const char *name;
        bool cacheSetting;
        uint32_t type;
        const uint8_t *vertices;
    } cases[] = {{"setting off", false, kVtTransform, v}, {"morphing", true, kMorphing, vm}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bVertexCache = c.cacheSetting;
        gl.Clear(GL_COLOR_BUFFER_BIT);
        SetReg(0x12, c.type);
        // A cacheable queue has a record after the first flush and a buffer after the second, so
        // three flushes leave room for caching to show if it happened.
        for (int i = 0; i < 3; i++) {
            Submit(c.vertices, nullptr, 4, 4, c.type);
            engine_->Flush();
        }
        EXPECT_EQ(engine_->CachedArrayCount(), 0u);
        EXPECT_EQ(CountPixels(kRed), 64);
    }
}

TEST_F(DrawEngineTest, TheGpuObjectFlushesTheAttachedEngine) {
    GPU_GLES gpu;
    gpu.FlushDrawEngine();  // nothing attached: nothing happens
    // The GPU object only borrows the engine; the fixture still owns it.
    gpu.drawEngine = engine_.get();
    const Vertex rect[2] = {{kGreen, 0, 0, 0}, {kGreen, S, S, 0}};
    Submit(Guest(0x08100000, rect, sizeof(rect)), nullptr, 6, 2, kVtThrough);
    gpu.FlushDrawEngine();
    EXPECT_EQ(engine_->QueuedCount(), 0);
    EXPECT_EQ(CountPixels(kGreen), 64);
}

TEST_F(DrawEngineTest, RectanglesTexturingFromTheirOwnTargetFlushAtOnce) {
    // Texture 0x04000000 (video memory), render target 0 in video memory.
    SetReg(0xA0, 0);
    // Together with the zero in 0xA0 this names texture address 0x04000000, which is also where
    // the render target lies.
    SetReg(0xA8, 0x040000);
    SetReg(0x9C, 0);
    const Vertex rect[2] = {{kGreen, 0, 0, 0}, {kGreen, S, S, 0}};
    const uint8_t *v = Guest(0x08100000, rect, sizeof(rect));
    // With slow effects on, the submit itself flushes the rectangle and marks the texture as
    // changed, since the next draw may sample what was just drawn. With them off, the rectangle
    // waits in the queue like any other.
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "slow effects off" : "slow effects on");
        g_Config.bDisableSlowFramebufEffects = disabled;
        // Reset on each pass, so that the mark left by the first does not show up in the second.
        geDerived.textureChanged = 0;
        Submit(v, nullptr, 6, 2, kVtThrough);
        EXPECT_EQ(engine_->QueuedCount(), disabled ? 1 : 0);
        EXPECT_EQ(geDerived.textureChanged, disabled ? 0 : TextureChangeParamsOnly);
        // Empties the queue left by the second pass; after the first there is nothing to draw.
        engine_->Flush();
    }
}

TEST_F(DrawEngineTest, TheAttachedStateMappingBlendsTheBatch) {
    EmulatedFramebuffer target{};
    target.renderWidth = target.bufferWidth = target.width = kSize;
    target.renderHeight = target.bufferHeight = target.height = kSize;
    TestFramebufferManagerGL framebuffers;
    framebuffers.currentRenderTarget = &target;
    TextureCache textures;
    engine_->framebufferManager = &framebuffers;
    engine_->stateMapping.shaderManager = manager_.get();
    engine_->stateMapping.textureCache = &textures;
    engine_->stateMapping.framebufferManager = &framebuffers;
    SetBlend(2, 3);  // source alpha, one minus source alpha
    SetReg(0xD4, 0);
    // The last column is in the low ten bits and the last row in the next ten, both inclusive: 7
    // and 7 for eight pixels.
    SetReg(0xD5, (kSize - 1) | (kSize - 1) << 10);  // scissor: the whole target

    // Full red with alpha 0x80. Blended over the black target, red becomes 255 x 128 / 255 = 128,
    // the 0x80 checked below, with a tolerance of 1 for rounding.
    const Vertex strip[4] = {{0x800000FF, 0, 0, 0}, {0x800000FF, S, 0, 0}, {0x800000FF, 0, S, 0}, {0x800000FF, S, S, 0}};
    Submit(Guest(0x08100000, strip, sizeof(strip)), nullptr, 4, 4, kVtThrough);
    engine_->Flush();
    EXPECT_TRUE(gl.IsEnabled(GL_BLEND));
    const uint32_t p = Pixel(3, 3);
    EXPECT_NEAR(int(p & 0xFF), 0x80, 1) << std::hex << p;
    EXPECT_EQ(p & 0xFFFF00, 0u) << std::hex << p;
    // Shows that the flush also recorded the draw on the render target, not just in its pixels.
    EXPECT_EQ(target.drawnSinceDisplay, 1);
    framebuffers.currentRenderTarget = nullptr;
}

TEST_F(DrawEngineTest, FullScreenClearRectangleClearsThroughGl) {
    SetReg(0xD3, 1 | 0x100 | 0x200);  // clear mode: colour and alpha
    const Vertex rect[2] = {{kBlue, 0, 0, 0}, {kBlue, S, S, 0}};
    Submit(Guest(0x08100000, rect, sizeof(rect)), nullptr, 6, 2, kVtThrough);
    platform::GlCallRecorder recorder({"glClear", "glDrawArrays", "glDrawElements", "glClearColor"});
    engine_->Flush();
    EXPECT_EQ(recorder.Count("glDrawArrays") + recorder.Count("glDrawElements"), 0u);
    ASSERT_EQ(recorder.Count("glClear"), 1u);
    // The alpha part of a guest clear reaches GL as the stencil bit. Depth was not asked for in
    // the register, so its bit must be absent.
    EXPECT_EQ(recorder.CallsNamed("glClear")[0].args[0], std::to_string(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
    // The clear takes its colour from the rectangle's vertices.
    EXPECT_EQ(CountPixels(kBlue), 64);
}

TEST_F(DrawEngineTest, FailedProgramSkipsTheDraw) {
    SetTransformState();
    // The replacement has to convert to a plain function pointer, so it cannot capture; a static
    // is visible to it without a capture.
    static PFNGLSHADERSOURCEPROC real = gl.ShaderSource;
    // A static is initialised only once per process, so a repeated run has to take the current
    // entry point again here.
    real = gl.ShaderSource;
    // Swaps in a source that cannot compile, whatever text the shader manager passes. The manager
    // is new in each test, so no program from an earlier test can stand in.
    gl.ShaderSource = [](GLuint shader, GLsizei, const GLchar *const *, const GLint *) {
        static const char *const kBroken = "#version 330\nvoid main() { not glsl }\n";
        real(shader, 1, &kBroken, nullptr);
    };
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const Vertex strip[4] = {{kRed, -1, -1, 0}, {kRed, 1, -1, 0}, {kRed, -1, 1, 0}, {kRed, 1, 1, 0}};
    Submit(Guest(0x08100000, strip, sizeof(strip)), nullptr, 4, 4, kVtTransform);
    platform::GlCallRecorder recorder({"glDrawArrays", "glDrawElements", "glVertexAttribPointer"});
    engine_->Flush();
    // Put back before the checks, because the function table is shared with the tests that follow.
    gl.ShaderSource = real;
    // The text after the check is evaluated only on failure, when there is a first call to print.
    EXPECT_TRUE(recorder.Calls().empty()) << recorder.Calls().front().Text();
    EXPECT_EQ(engine_->stats.skippedDraws, 1u);
    // A draw that is skipped still leaves the queue; otherwise it would be tried again at the next
    // flush.
    EXPECT_EQ(engine_->QueuedCount(), 0);
    EXPECT_EQ(CountPixels(0), 64);
}

TEST_F(DrawEngineTest, DrawsTooShortForTheirPrimitiveAreNotQueuedButReportTheirBytes) {
    const Vertex v[3] = {};
    const uint8_t *g = Guest(0x08100000, v, sizeof(v));
    // The minimum is three vertices for triangles, strips and fans, and two for lines and
    // rectangles. Points have none: even a count of 0 is queued, with 0 bytes reported.
    const struct {
        int prim, count;
        bool queued;
    } cases[] = {{3, 2, false}, {4, 2, false}, {5, 2, false}, {1, 1, false}, {6, 1, false}, {0, 0, true}, {1, 2, true}, {3, 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prim << " x" << c.count);
        EXPECT_EQ(Submit(g, nullptr, c.prim, c.count, kVtThrough), c.count * 16);
        EXPECT_EQ(engine_->QueuedCount(), c.queued ? 1 : 0);
        // Empties the queue, so that the next case starts from zero.
        engine_->Flush();
    }
}

TEST_F(DrawEngineTest, RangesOutsideGuestMemoryAreRefusedWhole) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    std::vector<Vertex> host(4);
    // Not guest memory at all.
    EXPECT_EQ(Submit(host.data(), nullptr, 4, 4, kVtThrough), 64);
    EXPECT_EQ(engine_->QueuedCount(), 0);
    // The last vertex would run past the end of RAM by one byte.
    const uint32_t end = kGuestRamBase + kGuestMinRamSize;
    // Four vertices need 64 bytes and only 63 are left before the end.
    uint8_t *nearEnd = GetPointerRange(end - 63, 63);
    EXPECT_EQ(Submit(nearEnd, nullptr, 4, 4, kVtThrough), 64);
    EXPECT_EQ(engine_->QueuedCount(), 0);
    // An index that names a vertex past the end.
    const uint16_t indices[3] = {0, 1, 3};
    const uint8_t *i = Guest(0x08200000, indices, sizeof(indices));
    // Index 3 needs bytes 48 to 63 and the last of them is outside; indices 0 and 1 alone would
    // fit. The whole draw is refused, not just its bad vertex.
    EXPECT_EQ(Submit(nearEnd, i, 3, 3, kVtThroughIdx16), 48);
    EXPECT_EQ(engine_->QueuedCount(), 0);
    // Indices that run off memory.
    EXPECT_EQ(Submit(GetPointerRange(0x08100000, 16), GetPointerRange(end - 4, 4), 3, 3, kVtThroughIdx16), 48);
    EXPECT_EQ(engine_->QueuedCount(), 0);
    EXPECT_EQ(engine_->stats.refusedDraws, 4u);
    // The same draw fully inside is queued.
    EXPECT_EQ(Submit(GetPointerRange(end - 64, 64), nullptr, 4, 4, kVtThrough), 64);
    // A range that ends exactly at the end of RAM is still inside.
    EXPECT_EQ(engine_->QueuedCount(), 1);
}

TEST_F(DrawEngineTest, ARunWhoseVerticesDoNotFitFlushesFirst) {
    // One vertex pointer: indexed draws share a decoded range, so far-apart indices on it
    // take their whole span; on a second pointer the span would not fit with the first.
    const uint16_t low[3] = {0, 1, 2};
    const uint16_t high[3] = {40000, 40001, 40002};
    const uint16_t wide[3] = {0, 30000, 1};
    // 40003 vertices reach up to the highest index used, 40002. The index lists lie below this
    // range and do not overlap it.
    const uint8_t *vA = GetPointerRange(0x08100000, 40003 * 16);
    const uint8_t *vB = GetPointerRange(0x08900000, 40003 * 16);
    const uint8_t *iLow = Guest(0x08080000, low, sizeof(low));
    const uint8_t *iHigh = Guest(0x08080100, high, sizeof(high));
    const uint8_t *iWide = Guest(0x08080200, wide, sizeof(wide));
    Submit(vA, iLow, 3, 3, kVtThroughIdx16);
    Submit(vA, iHigh, 3, 3, kVtThroughIdx16);
    // On vA the two draws together span indices 0 to 40002, or 40003 vertices, and still fit in
    // one queue.
    EXPECT_EQ(engine_->QueuedCount(), 2);
    const uint32_t flushes = engine_->stats.flushes;
    // vB adds only indices 40000 to 40002, for a total of 40006.
    Submit(vB, iHigh, 3, 3, kVtThroughIdx16);  // three more vertices fit
    EXPECT_EQ(engine_->stats.flushes, flushes);
    // Index 0 stretches vB's span to 0 to 40002. With vA's 40003 that makes 80006 vertices, above
    // the 65536 a queue holds, so the earlier draws are flushed and this one is queued alone.
    Submit(vB, iWide, 3, 3, kVtThroughIdx16);  // vB's span grows to 40003: too many
    EXPECT_EQ(engine_->stats.flushes, flushes + 1);
    EXPECT_EQ(engine_->QueuedCount(), 1);
    engine_->Flush();
}

TEST_F(DrawEngineTest, TheQueueFlushesAtItsDrawAndVertexLimits) {
    std::vector<Vertex> many(65536);
    const uint8_t *v = Guest(0x08100000, many.data(), many.size() * 16);
    for (int i = 0; i < 128; i++)
        Submit(v, nullptr, 0, 1, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 128);
    // The 129th draw flushes the 128 before it and becomes the first of a new queue.
    Submit(v, nullptr, 0, 1, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 1);
    engine_->Flush();

    Submit(v, nullptr, 0, 65000, kVtThrough);
    // 65000 + 536 = 65536 reaches the vertex limit exactly, and both draws stay queued; one more
    // vertex then forces the flush.
    Submit(v, nullptr, 0, 536, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 2);
    Submit(v, nullptr, 0, 1, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 1);
    engine_->Flush();

    // Lines and a line strip merge; triangles after them start a new queue.
    Submit(v, nullptr, 1, 2, kVtThrough);
    Submit(v, nullptr, 2, 3, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 2);
    // A queue is drawn as one kind of primitive, so triangles cannot join lines.
    Submit(v, nullptr, 3, 3, kVtThrough);
    EXPECT_EQ(engine_->QueuedCount(), 1);
    engine_->Flush();
}

TEST_F(DrawEngineTest, HashesCoverTheLastVertexAndSamplesStayInTheirRange) {
    std::vector<Vertex> verts(8);
    for (int i = 0; i < 8; i++)
        verts[i] = {kRed, float(i), 0, 0};
    uint8_t *v = Guest(0x08100000, verts.data(), verts.size() * 16);
    const uint16_t indices[3] = {0, 3, 7};
    const uint8_t *i = Guest(0x08200000, indices, sizeof(indices));
    Submit(v, i, 3, 3, kVtThroughIdx16);
    const uint64_t full = engine_->HashQueuedVertices();
    // Three indices are used, but the hash covers the full span from vertex 0 to 7, 128 bytes,
    // plus the 6 index bytes under a seed of their own. A change in a vertex that no index names
    // therefore counts as a change too.
    EXPECT_EQ(full, XXH64(v, 8 * 16, 0x029F3EE1) + XXH64(i, 6, 0x955FD1CA));
    // Byte 127, the very end of the span; a hash that stopped short of it would miss the change.
    v[7 * 16 + 15] ^= 1;  // last byte of the last vertex
    EXPECT_NE(engine_->HashQueuedVertices(), full);
    engine_->Flush();

    // 101 words: five samples, the last one only the final word; ASan sees any overread.
    std::vector<uint8_t> exact(404);
    // A varying pattern, so that samples taken from the wrong offset give a different sum.
    for (size_t k = 0; k < exact.size(); k++)
        exact[k] = uint8_t(k * 7);
    const uint8_t *d = exact.data();
    uint32_t expected = 0;
    // Samples start at bytes 0, 100, 200, 300 and 400. At 400 only 4 bytes remain, so the length
    // is cut from 100 to 4.
    for (size_t k = 0; k < 101; k += 25)
        expected += XXH32(d + 4 * k, std::min<size_t>(100, 404 - 4 * k), 0x3A44B9C4);
    EXPECT_EQ(DrawEngineGLES::SampleHashRange(d, exact.size()), expected);
    uint32_t first, last;
    memcpy(&first, d, 4);
    memcpy(&last, d + 396, 4);
    // At 400 bytes the result is just the first word plus the last, which starts at byte 396; four
    // bytes more and the sampled hash above applies.
    EXPECT_EQ(DrawEngineGLES::SampleHashRange(d, 400), first + last);
}

// Through the GPU object's frame start, as the display's flip reaches it.
TEST_F(DrawEngineTest, FrameStartDropsCachedArraysPastTheirAgeAndFreesTheirBuffers) {
    SetTransformState();
    const Vertex strip[4] = {{kRed, -1, -1, 0}, {kRed, 1, -1, 0}, {kRed, -1, 1, 0}, {kRed, 1, 1, 0}};
    uint8_t *oldVertices = Guest(0x08100000, strip, sizeof(strip));
    uint8_t *youngVertices = Guest(0x08110000, strip, sizeof(strip));
    // Two stable flushes give the record its buffer.
    auto cache = [&](uint8_t *vertices) {
        // Returns the queue's identity, taken while the draw is still queued.
        Submit(vertices, nullptr, 4, 4, kVtTransform);
        const uint32_t id = engine_->QueueIdentity();
        engine_->Flush();
        Submit(vertices, nullptr, 4, 4, kVtTransform);
        engine_->Flush();
        return id;
    };
    gpuStats.flipCount = 100;
    const uint32_t oldId = cache(oldVertices);
    ASSERT_NE(engine_->FindCachedArray(oldId), nullptr);
    const GLuint oldBuffer = engine_->FindCachedArray(oldId)->vertexBuffer;
    ASSERT_NE(oldBuffer, 0u);
    // The old record was last used at flip 100 and the young one at this later count, so the same
    // frame start must drop the first and keep the second.
    gpuStats.flipCount = 100 + DrawEngineGLES::kVertexArrayMaxAge;
    const uint32_t youngId = cache(youngVertices);
    // Contents, count and type are equal, so the address alone has to tell the two apart.
    ASSERT_NE(youngId, oldId);

    GPU_GLES gpu;
    gpu.drawEngine = engine_.get();
    gpu.Flip();

    EXPECT_EQ(engine_->FindCachedArray(oldId), nullptr);
    ASSERT_NE(engine_->FindCachedArray(youngId), nullptr);
    EXPECT_NE(engine_->FindCachedArray(youngId)->vertexBuffer, 0u);
    EXPECT_EQ(engine_->stats.trackedVertexArrays, 1u);
    // The same draw starts over as a new record, and its buffer of the same size is the freed one.
    EXPECT_EQ(cache(oldVertices), oldId);
    // Both strips upload the same size, and the young record still holds its own buffer, so the
    // freed name is the one on offer.
    EXPECT_EQ(engine_->FindCachedArray(oldId)->vertexBuffer, oldBuffer);
}

TEST_F(DrawEngineTest, BufferNamesAreReusedOnlyAtTheirExactSize) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // A new name enters the pool at 128 bytes and is then released, which leaves exactly one free
    // entry.
    const GLuint a = engine_->AcquireBufferName(128);
    engine_->ReleaseBufferName(a);
    // The size index offers nothing of 100 bytes; the walk of the names then takes the first
    // free one and resizes it.
    EXPECT_EQ(engine_->AcquireBufferName(100), a);
    // The entry was resized from 128 to 100, not added to.
    EXPECT_EQ(engine_->PoolBytes(), 100u);
    EXPECT_NE(engine_->AcquireBufferName(128), a);
    // The first name is in use again, so a second one is made: 100 + 128 = 228. Names in use count
    // towards the total.
    EXPECT_EQ(engine_->PoolBytes(), 228u);
    // A name the pool has never handed out is only logged, and the total stays as it was.
    engine_->ReleaseBufferName(0xFFFFFF);
    EXPECT_EQ(log.Count("Unexpected buffer freed (16777215) but not tracked"), 1);
    EXPECT_EQ(engine_->PoolBytes(), 228u);
}

}  // namespace
