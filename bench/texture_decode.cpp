// Texture decoding throughput beside a memcpy of the same bytes: DXT5 blocks and a swizzled
// 8888 texture in pixels per second, the fast hash in bytes per second. Run with
// --benchmark_repetitions to get the spread; compare each figure with the memcpy run of the
// same repetition set, as the machine is shared.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "GPU/Common/TextureDecoder.h"

namespace {

constexpr int kSize = 512;  // a 512x512 texture, as large as the GE allows

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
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

}  // namespace

BENCHMARK(BM_Memcpy8888);
BENCHMARK(BM_Dxt5);
BENCHMARK(BM_Unswizzle8888);
BENCHMARK(BM_FastTextureHash);
BENCHMARK_MAIN();
