// Vertices decoded per second by the decoder's steps, for three common vertex types: textured
// with colour and float positions; 16-bit normals and positions; eight float weights skinned
// while decoding. Each iteration decodes a batch right after a memcpy of the same guest bytes
// (the reference: reading the input costs at least that), so load on the machine falls on both
// alike and the ratio is taken per repetition.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "GPU/Common/VertexDecoder.h"
#include "GPU/Common/VertexDecoderJit.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

using namespace GeVtype;

constexpr int kVertices = 4096;  // a large batch, inside the caches

constexpr uint32_t kTexturedColoured =
    (FmtFloat << TcShift) | (Col8888 << ColShift) | (FmtFloat << PosShift);
constexpr uint32_t kNormals16 = (Fmt16 << NrmShift) | (Fmt16 << PosShift);
constexpr uint32_t kSkinned8 =
    (FmtFloat << WeightShift) | (7u << WeightCountShift) | (FmtFloat << NrmShift) | (FmtFloat << PosShift);

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_Decode(benchmark::State &state, uint32_t type) {
    g_Config.bSoftwareSkinning = true;
    g_Config.bPrescaleUVCoords = false;
    g_Config.bVertexDecJit = false;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float &b : geRegisters.boneMatrix)
        b = unit(rng);

    GeVertexDecoder dec;
    dec.Configure(type, {}, nullptr);
    std::vector<uint8_t> guest(size_t(dec.vertexSize) * kVertices);
    for (size_t i = 0; i + 4 <= guest.size(); i += 4) {
        // Small finite floats where floats are; any bytes elsewhere.
        const float f = unit(rng);
        std::memcpy(&guest[i], &f, 4);
    }
    std::vector<uint8_t> decoded(size_t(dec.layout.stride) * kVertices);
    std::vector<uint8_t> copy(guest.size());

    double ours = 0, reference = 0;
    int64_t vertices = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), guest.data(), guest.size());
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        dec.DecodeVertexRange(decoded.data(), guest.data(), 0, kVertices - 1);
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        reference += Seconds(t1 - t0);
        ours += Seconds(t2 - t1);
        vertices += kVertices;
    }
    benchmark::DoNotOptimize(decoded.data());
    state.counters["Mvertices_per_s"] = double(vertices) / ours * 1e-6;
    state.counters["memcpy_Mvertices_per_s"] = double(vertices) / reference * 1e-6;
    state.counters["ratio_to_memcpy"] = ours / reference;
    state.counters["guest_bytes"] = dec.vertexSize;
    state.counters["steps"] = dec.stepCount;
}

// The generated routine beside the steps of the same type, both timed in each iteration so
// that load on the machine falls on both alike: ratio_to_steps below 1 is the routine's gain.
void BM_GeneratedBesideSteps(benchmark::State &state, uint32_t type) {
    g_Config.bSoftwareSkinning = true;
    g_Config.bPrescaleUVCoords = false;
    g_Config.bVertexDecJit = true;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float &b : geRegisters.boneMatrix)
        b = unit(rng);

    static VertexJitCompiler jit;
    GeVertexDecoder steps, generated;
    steps.Configure(type, {}, nullptr);
    generated.Configure(type, {}, &jit);
    if (!generated.routine) {
        state.SkipWithError("no generated routine for this type");
        return;
    }
    std::vector<uint8_t> guest(size_t(steps.vertexSize) * kVertices + 16);
    for (size_t i = 0; i + 4 <= guest.size(); i += 4) {
        const float f = unit(rng);
        std::memcpy(&guest[i], &f, 4);
    }
    std::vector<uint8_t> decoded(size_t(steps.layout.stride) * kVertices + 16);

    double stepTime = 0, generatedTime = 0;
    int64_t vertices = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        steps.DecodeVertexRange(decoded.data(), guest.data(), 0, kVertices - 1);
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        generated.DecodeVertexRange(decoded.data(), guest.data(), 0, kVertices - 1);
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        stepTime += Seconds(t1 - t0);
        generatedTime += Seconds(t2 - t1);
        vertices += kVertices;
    }
    benchmark::DoNotOptimize(decoded.data());
    state.counters["Mvertices_per_s"] = double(vertices) / generatedTime * 1e-6;
    state.counters["steps_Mvertices_per_s"] = double(vertices) / stepTime * 1e-6;
    state.counters["ratio_to_steps"] = generatedTime / stepTime;
    state.counters["routine_bytes"] = generated.routineSize;
}

double Min(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

#define VERTEX_BENCHMARK(name, type)                \
    BENCHMARK_CAPTURE(BM_Decode, name, type)        \
        ->Repetitions(9)                            \
        ->ReportAggregatesOnly(true)                \
        ->ComputeStatistics("min", Min)             \
        ->ComputeStatistics("max", Max)

VERTEX_BENCHMARK(textured_colour_float, kTexturedColoured);
VERTEX_BENCHMARK(normal16_pos16, kNormals16);
VERTEX_BENCHMARK(skinned_8_weights, kSkinned8);

#define GENERATED_BENCHMARK(name, type)                       \
    BENCHMARK_CAPTURE(BM_GeneratedBesideSteps, name, type)    \
        ->Repetitions(9)                                      \
        ->ReportAggregatesOnly(true)                          \
        ->ComputeStatistics("min", Min)                       \
        ->ComputeStatistics("max", Max)

GENERATED_BENCHMARK(generated_textured_colour_float, kTexturedColoured);
GENERATED_BENCHMARK(generated_normal16_pos16, kNormals16);
GENERATED_BENCHMARK(generated_skinned_8_weights, kSkinned8);

}  // namespace

BENCHMARK_MAIN();
