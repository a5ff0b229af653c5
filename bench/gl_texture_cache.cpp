// GL texture cache lookups per second on Mesa llvmpipe: SelectTexture on an unchanged 256 x 256
// 8888 texture in guest memory, once as a parameters-only change and once as a texture update
// (which checks the texel hash again). In the same iteration the same bytes are hashed with
// FastTextureHash and copied with memcpy, so machine load falls on both alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/OffscreenContext.h"

using platform::gl;

namespace {

constexpr uint32_t kTex = 0x08800000;
constexpr int kLog2 = 8;
// 256 x 256 texels of 4 bytes, 262,144 bytes in all, which is also what each hash and each memcpy
// covers.
constexpr uint32_t kBytes = (1u << kLog2) * (1u << kLog2) * 4;
constexpr int kLookups = 1000;

void SetReg(int command, uint32_t data) {
    geRegisters.cmd[command] = (uint32_t(command) << 24) | (data & 0xFFFFFF);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sets up the context, guest memory, settings and texture registers on the first call only. Later
// calls return the stored result, so a failure is not retried.
bool Ready() {
    static platform::OffscreenGlContext context;
    static std::string error;
    static bool ready = [] {
        if (!context.Create(&error) || !InitGuestMemory(kGuestMinRamSize))
            return false;
        ApplySettingDefaults(g_Config);
        g_Config.sReportingHost = "";
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        DetectGpuFeatures();
        memset(&geRegisters, 0, sizeof(geRegisters));
        memset(&geDerived, 0, sizeof(geDerived));
        uint8_t *texels = GetPointerRange(kTex, kBytes);
        for (uint32_t i = 0; i < kBytes; i++)
            texels[i] = uint8_t(i * 2654435761u >> 24);
        SetReg(0xA0, kTex & 0xFFFFF0);
        // A register holds 24 data bits, so the address is split: 0xA0 gets 0x800000, and address
        // bits 24 to 27 go here at bits 16 to 19, above the row length of 256. The value is
        // 0x080100.
        SetReg(0xA8, ((kTex >> 8) & 0xF0000) | (1u << kLog2));
        // Width and height as powers of two, one per byte: 0x0808 means 256 x 256.
        SetReg(0xB8, kLog2 | kLog2 << 8);
        SetReg(0xC3, 3);
        SetReg(0x1E, 1);
        return true;
    }();
    if (!ready)
        fprintf(stderr, "no GL context: %s\n", error.c_str());
    return ready;
}

// Each run has its own cache, filled once before the timing. The three timed phases then do the
// same number of operations, so their times compare directly.
void BM_SelectTexture(benchmark::State &state, uint8_t change) {
    if (!Ready()) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    TextureCache cache;
    geDerived.textureChanged = GeTextureChange::Updated;
    cache.SelectTexture(false);  // the first upload, outside the timing
    std::vector<uint8_t> copy(kBytes);
    const uint8_t *texels = GetPointerRange(kTex, kBytes);
    uint32_t sink = 0;
    double ours = 0, hashing = 0, copying = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups; i++) {
            // Set again before every call, so that each lookup starts from the same kind of change
            // whatever the previous one left behind.
            geDerived.textureChanged = change;
            cache.SelectTexture(false);
        }
        const auto t1 = std::chrono::steady_clock::now();
        // The hashes are summed and the sum is handed to DoNotOptimize after the loop, so the
        // compiler cannot drop the calls.
        for (int i = 0; i < kLookups; i++)
            sink += FastTextureHash(texels, kBytes);
        const auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups; i++) {
            memcpy(copy.data(), texels, kBytes);
            // Makes the copied bytes count as used; otherwise the compiler could remove the
            // repeated memcpy.
            benchmark::DoNotOptimize(copy.data());
        }
        const auto t3 = std::chrono::steady_clock::now();
        ours += Seconds(t1 - t0);
        hashing += Seconds(t2 - t1);
        copying += Seconds(t3 - t2);
    }
    benchmark::DoNotOptimize(sink);
    // Operations per phase over the whole run: 5 iterations make 5,000.
    const double n = double(state.iterations()) * kLookups;
    state.counters["lookups_per_s"] = n / ours;
    state.counters["hashes_per_s"] = n / hashing;
    state.counters["memcpys_per_s"] = n / copying;
    // Near 1 means that a lookup costs about as much as hashing the whole texture once.
    state.counters["ratio_to_hash"] = ours / hashing;
    state.counters["ratio_to_memcpy"] = ours / copying;
}

double Min(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

BENCHMARK_CAPTURE(BM_SelectTexture, unchanged, GeTextureChange::ParamsOnly)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);
// Differs from the run above only in the change flag, so the gap between the two is the cost of
// checking the texels again.
BENCHMARK_CAPTURE(BM_SelectTexture, rehash, GeTextureChange::Updated)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
