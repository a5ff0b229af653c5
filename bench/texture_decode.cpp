// Texture decoding throughput beside a memcpy of the same bytes. Each GE format is decoded as a
// 512x512 level through the level decoder the texture caches use, and every iteration also
// copies the decoded size with memcpy, so load from other work on the shared machine falls on
// both alike: ratio_to_memcpy is the memcpy's time over the decode's (1 = as fast as memcpy).
// The repetitions give the spread (min, median, max). The "plain" runs use the plain palette
// and DXT loops instead of the processor's widest kernels, for the gain of the kernels in the
// same run. Also the DXT5 block routine alone, a swizzled 8888 texture and the fast hash.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <ctime>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/TextureDecodeKernels.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/GPUState.h"

namespace {

constexpr int kSize = 512;  // a 512x512 texture, as large as the GE allows
constexpr int kLog2 = 9;
constexpr uint32_t kTex = 0x08800000;
constexpr int kPasses = 8;  // decodes per timed stretch

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// CPU time of this thread: on the shared machine the wall clock also counts the time other
// processes hold the core, which would fall on one stretch and not the other.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void SetReg(int command, uint32_t data) {
    geRegisters.cmd[command] = (uint32_t(command) << 24) | (data & 0xFFFFFF);
}

class BenchCache : public TextureCacheBase {
public:
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

bool GuestReady() {
    static const bool ready = [] {
        if (!InitGuestMemory(kGuestMinRamSize))
            return false;
        const auto bytes = RandomBytes(size_t(kSize) * kSize * 4);
        memcpy(GetPointerRange(kTex, uint32_t(bytes.size())), bytes.data(), bytes.size());
        return true;
    }();
    return ready;
}

// format: GE texture format 0-10; clut: CLUT colour format 0-3 for formats 4-7.
void BM_DecodeLevel(benchmark::State &state, int format, int clut, bool plain) {
    if (!GuestReady()) {
        state.SkipWithError("no guest memory");
        return;
    }
    memset(&geRegisters, 0, sizeof(geRegisters));
    SetReg(0xA0, kTex & 0xFFFFF0);
    SetReg(0xA8, ((kTex >> 8) & 0xF0000) | kSize);
    SetReg(0xB8, kLog2 | kLog2 << 8);
    SetReg(0xC2, 0);
    SetReg(0xC3, uint32_t(format));
    SetReg(0xC5, 0xFF00 | uint32_t(clut));
    const auto palette = RandomBytes(2048);
    TextureLevelDecodeOptions options;
    options.palette = palette.data();
    BenchCache cache;
    TextureLevelDecoder decoder;
    const size_t outBytes = size_t(kSize) * kSize * size_t(DecodedTexelBytes(format, clut));
    std::vector<uint8_t> copy(outBytes);
    const auto copySource = RandomBytes(outBytes);
    const TextureDecodeKernels &widest = TextureDecodeKernelsInUse();
    if (plain)
        UseTextureDecodeKernels(PlainTextureDecodeKernels());
    double decoding = 0, copying = 0;
    for (auto _ : state) {
        int alignment = 0, bufferWidth = 0;
        const double t0 = ThreadSeconds();
        for (int i = 0; i < kPasses; ++i)
            benchmark::DoNotOptimize(decoder.Decode(cache, format, clut, 0, options, alignment, bufferWidth));
        const double t1 = ThreadSeconds();
        for (int i = 0; i < kPasses; ++i) {
            memcpy(copy.data(), copySource.data(), outBytes);
            benchmark::DoNotOptimize(copy.data());
        }
        const double t2 = ThreadSeconds();
        decoding += t1 - t0;
        copying += t2 - t1;
    }
    UseTextureDecodeKernels(widest);
    const double n = double(state.iterations()) * kPasses;
    state.counters["texels_per_s"] = n * kSize * kSize / decoding;
    state.counters["memcpy_bytes_per_s"] = n * double(outBytes) / copying;
    state.counters["ratio_to_memcpy"] = copying / decoding;
}

void BM_Memcpy8888(benchmark::State &state) {
    auto src = RandomBytes(size_t(kSize) * kSize * 4);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_Dxt5(benchmark::State &state) {
    auto src = RandomBytes(size_t(kSize / 4) * (kSize / 4) * 16);
    std::vector<uint32_t> dst(size_t(kSize) * kSize);
    for (auto _ : state) {
        const uint8_t *block = src.data();
        for (int by = 0; by < kSize / 4; ++by)
            for (int bx = 0; bx < kSize / 4; ++bx, block += 16)
                ExpandDxt5Block(&dst[size_t(by) * 4 * kSize + bx * 4], block, kSize);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

void BM_Unswizzle8888(benchmark::State &state) {
    auto src = RandomBytes(size_t(kSize) * kSize * 4);
    std::vector<uint8_t> dst(src.size());
    const int pitch = kSize * 4;
    for (auto _ : state) {
        UnswizzleFrom16x8Blocks(src.data(), dst.data(), pitch / 16, kSize / 8, pitch);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_FastTextureHash(benchmark::State &state) {
    auto src = RandomBytes(size_t(kSize) * kSize * 4);  // vector storage is 16-byte aligned
    for (auto _ : state)
        benchmark::DoNotOptimize(FastTextureHash(src.data(), src.size()));
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

double Min(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

#define DECODE_LEVEL_RUN(name, format, clut, plain)              \
    BENCHMARK_CAPTURE(BM_DecodeLevel, name, format, clut, plain) \
        ->Repetitions(5)                                         \
        ->ReportAggregatesOnly(true)                             \
        ->ComputeStatistics("min", Min)                          \
        ->ComputeStatistics("max", Max)                          \
        ->Unit(benchmark::kMicrosecond)
#define DECODE_LEVEL(name, format, clut)          \
    DECODE_LEVEL_RUN(name, format, clut, false); \
    DECODE_LEVEL_RUN(name##_plain, format, clut, true)

DECODE_LEVEL(565, 0, 0);
DECODE_LEVEL(5551, 1, 0);
DECODE_LEVEL(4444, 2, 0);
DECODE_LEVEL(8888, 3, 0);
DECODE_LEVEL(clut4_to_16, 4, 2);
DECODE_LEVEL(clut4_to_32, 4, 3);
DECODE_LEVEL(clut8_to_16, 5, 2);
DECODE_LEVEL(clut8_to_32, 5, 3);
DECODE_LEVEL(clut16_to_16, 6, 2);
DECODE_LEVEL(clut16_to_32, 6, 3);
DECODE_LEVEL(clut32_to_16, 7, 2);
DECODE_LEVEL(clut32_to_32, 7, 3);
DECODE_LEVEL(dxt1, 8, 0);
DECODE_LEVEL(dxt3, 9, 0);
DECODE_LEVEL(dxt5, 10, 0);

}  // namespace

BENCHMARK(BM_Memcpy8888);
BENCHMARK(BM_Dxt5);
BENCHMARK(BM_Unswizzle8888);
BENCHMARK(BM_FastTextureHash);
BENCHMARK_MAIN();
