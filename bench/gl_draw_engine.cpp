// Draw calls and vertices per second through the GL draw engine on Mesa llvmpipe: a frame of
// 1,000 textured triangle strips (four vertices each, UV, colour and float position) is
// submitted, flushed and finished. In the same iteration the same vertices are drawn by plain
// GL (one stream upload, one glDrawArrays per strip), so load on the machine falls on both
// alike and the ratio is taken per repetition. The texture is bound by the benchmark (the GL
// texture cache is not attached to the engine yet).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GLES/DrawEngineGLES.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/ShaderManager.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/OffscreenContext.h"

using platform::gl;

namespace {

// Init lays the strips out in 40 columns and 25 rows, which makes exactly 1000, so a change here
// needs the 40 and 25 there changed too.
constexpr int kStrips = 1000;
constexpr int kSize = 64;
// The value is 3 + 28 + 384 = 0x19F. It goes into register 0x12 and into each SubmitPrimitive
// call, and it must describe the fields of Vertex.
constexpr uint32_t kType = 3 | 7 << 2 | 3 << 7;  // float UV, 8888 colour, float position
constexpr uint32_t kGuestVertices = 0x08100000;

struct Vertex {
    float u, v;
    uint32_t color;
    float x, y, z;
};
// UV takes 8 bytes, colour 4 and position 12. Both sides step through the data by sizeof(Vertex),
// so padding would break the packed layout that kType describes.
static_assert(sizeof(Vertex) == 24);

// Puts the command number in the top byte above 24 bits of data, so SetReg(0x12, 0x19F) stores
// 0x1200019F; higher data bits are dropped.
void SetReg(int command, uint32_t data) {
    geRegisters.cmd[command] = (uint32_t(command) << 24) | (data & 0xFFFFFF);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Context, target, texture and GE state shared by every run.
struct Scene {
    platform::OffscreenGlContext context;
    GLuint vao = 0, target = 0, framebuffer = 0, texture = 0, referenceBuffer = 0;
    GLuint referenceProgram = 0;
    std::vector<Vertex> vertices;

    // The order matters: the context comes before the gl calls, guest memory before the vertex
    // copy, and the clearing of the GE state before registers and matrices are filled in.
    bool Init(std::string *error) {
        if (!context.Create(error) || !InitGuestMemory(kGuestMinRamSize)) {
            return false;
        }
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.iRenderingMode = 1;
        g_Config.bSoftwareSkinning = false;
        g_Config.bFragmentTestCache = false;
        g_Config.bPrescaleUVCoords = false;
        DetectGpuFeatures();
        memset(&geRegisters, 0, sizeof(geRegisters));
        memset(&geDerived, 0, sizeof(geDerived));
        SetReg(0x12, kType);
        SetReg(0x50, 1);
        SetReg(0x1E, 1);  // texturing on
        const float identity4x3[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        memcpy(geRegisters.worldMatrix, identity4x3, sizeof(identity4x3));
        memcpy(geRegisters.viewMatrix, identity4x3, sizeof(identity4x3));
        // Elements 0, 5, 10 and 15 form the diagonal, so this is an identity like the world and
        // view matrices.
        for (int i = 0; i < 16; i++)
            geRegisters.projMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        geDerived.vpWidth = geDerived.vpHeight = 1.0f;
        const float adjust[6] = {0, 0, 0, 1, 1, 1};
        memcpy(geDerived.vpAdjust, adjust, sizeof(adjust));
        geDerived.uScale = geDerived.vScale = 1.0f;
        // Must agree with the 4 x 4 texture uploaded below.
        geDerived.curTextureWidth = geDerived.curTextureHeight = 4;
        geDerived.curRTWidth = geDerived.curRTHeight = kSize;

        gl.GenVertexArrays(1, &vao);
        gl.BindVertexArray(vao);
        gl.GenTextures(1, &target);
        gl.BindTexture(GL_TEXTURE_2D, target);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &framebuffer);
        // Left bound, because DrawReference binds no framebuffer of its own and has to draw into
        // the same target.
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        uint32_t texels[16];
        // With four texels to a row, the parity of i is that of the column, which gives vertical
        // stripes of grey and white.
        for (int i = 0; i < 16; i++)
            texels[i] = (i & 1) ? 0xFFFFFFFF : 0xFF808080;
        gl.GenTextures(1, &texture);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        // Only level 0 is uploaded, and GL's default minification filter needs mipmaps, so the
        // texture would be incomplete without this.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glstate.Restore();
        glstate.viewport.set(0, 0, kSize, kSize);
        gl.GenBuffers(1, &referenceBuffer);

        // Small strips spread over the target, each its own guest range.
        vertices.resize(size_t(kStrips) * 4);
        for (int s = 0; s < kStrips; s++) {
            // Strip 41 lands in column 1, row 1, at x = -0.95, y = -0.92. The steps of 0.05 and
            // 0.08 are smaller than the 0.1 sides, so neighbours overlap, and the last column and
            // row are clipped at the edge.
            const float x = -1.0f + 2.0f * float(s % 40) / 40.0f, y = -1.0f + 2.0f * float(s / 40) / 25.0f;
            const float w = 0.1f, h = 0.1f;
            // The product wraps at 32 bits and its upper 24 bits become the colour under an opaque
            // alpha: strip 1 gets 0xFF9E3779.
            const uint32_t color = 0xFF000000u | uint32_t(s * 2654435761u >> 8);
            const Vertex quad[4] = {{0, 0, color, x, y, 0}, {1, 0, color, x + w, y, 0},
                                    {0, 1, color, x, y + h, 0}, {1, 1, color, x + w, y + h, 0}};
            memcpy(&vertices[size_t(s) * 4], quad, sizeof(quad));
        }
        memcpy(GetPointerRange(kGuestVertices, uint32_t(vertices.size() * sizeof(Vertex))), vertices.data(),
               vertices.size() * sizeof(Vertex));
        return true;
    }
};

// The statics make every run share one scene. Init is tried once; after a failure each call
// reports it again and sets ok to false, and the scene must not be used.
Scene &TheScene(bool *ok) {
    static Scene scene;
    static std::string error;
    static bool ready = scene.Init(&error);
    if (!ready)
        fprintf(stderr, "no GL context: %s\n", error.c_str());
    *ok = ready;
    return scene;
}

// The same strips by plain GL with the engine's program (bound by the last engine flush).
void DrawReference(Scene &scene) {
    gl.BindBuffer(GL_ARRAY_BUFFER, scene.referenceBuffer);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(scene.vertices.size() * sizeof(Vertex)), scene.vertices.data(),
                  GL_STREAM_DRAW);
    // No attribute array is enabled here, so this relies on the arrays being enabled already, just
    // as it relies on the program left bound. It must therefore follow an engine frame.
    gl.VertexAttribPointer(AttrTexcoord, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    gl.VertexAttribPointer(AttrColor0, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                           reinterpret_cast<void *>(offsetof(Vertex, color)));
    gl.VertexAttribPointer(AttrPosition, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                           reinterpret_cast<void *>(offsetof(Vertex, x)));
    for (int s = 0; s < kStrips; s++)
        gl.DrawArrays(GL_TRIANGLE_STRIP, s * 4, 4);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    glstate.arrayBuffer.restore();
}

void BM_DrawStrips(benchmark::State &state, bool vertexCache) {
    bool ok = false;
    Scene &scene = TheScene(&ok);
    if (!ok) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    g_Config.bVertexCache = vertexCache;
    // Declared before the engine, which keeps a pointer to it, so that it is destroyed after the
    // engine.
    ShaderManager shaders;
    DrawEngineGLES engine;
    engine.shaderManager = &shaders;
    const uint8_t *guest = GetPointerRange(kGuestVertices, kStrips * 4 * sizeof(Vertex));
    auto frame = [&] {
        gl.BindTexture(GL_TEXTURE_2D, scene.texture);
        for (int s = 0; s < kStrips; s++) {
            int bytes = 0;
            engine.SubmitPrimitive(guest + size_t(s) * 4 * sizeof(Vertex), nullptr, 4, 4, kType, &bytes);
        }
        engine.Flush();
        engine.ReleaseFrameBuffers();
        gpuStats.flipCount++;
    };
    frame();  // compiles the program outside the timing
    frame();

    double ours = 0, reference = 0;
    int64_t frames = 0;
    // Taken after the two untimed frames, so that their draws stay out of the rate.
    const uint32_t callsBefore = engine.stats.drawCalls;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        frame();
        // Waits until the engine's rendering is complete; otherwise part of it would be counted in
        // the time of the plain GL draws that follow.
        gl.Finish();
        const auto t1 = std::chrono::steady_clock::now();
        DrawReference(scene);
        gl.Finish();
        const auto t2 = std::chrono::steady_clock::now();
        // The benchmark's own time covers both halves of the iteration, so each half is summed
        // separately for the counters.
        ours += Seconds(t1 - t0);
        reference += Seconds(t2 - t1);
        frames++;
    }
    state.counters["draw_calls_per_s"] = double(engine.stats.drawCalls - callsBefore) / ours;
    // Ten frames are 40,000 vertices; in 0.02 s of engine time that gives 2 million per second.
    state.counters["Mvertices_per_s"] = double(frames) * kStrips * 4 / ours * 1e-6;
    state.counters["plain_gl_Mvertices_per_s"] = double(frames) * kStrips * 4 / reference * 1e-6;
    // Above 1 the engine is slower than plain GL: 0.3 s against 0.2 s gives 1.5.
    state.counters["ratio_to_plain_gl"] = ours / reference;
    // A total since the engine was created, so it includes the two untimed frames.
    state.counters["cached_draws"] = engine.stats.cachedDrawCalls;
}

double Min(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

// Each repetition calls BM_DrawStrips again with a new engine, and min and max show the spread of
// the seven results.
BENCHMARK_CAPTURE(BM_DrawStrips, vertex_cache, true)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DrawStrips, no_vertex_cache, false)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
