/*
 * Times the xBRZ row scaler and the filling of its distance table with Google Benchmark. main
 * first makes one tiny scaling call, so that the one-off set-up is printed by itself and stays out
 * of the measured loops. The scaling benchmark draws on a texture that is decoded on first use and
 * then shared by all factors; if it cannot be loaded, the benchmark reports an error instead of
 * running.
 */
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scaler/xbrz/xbrz.h"
#include "scaler/xbrz/xbrz_internal.h"

namespace {

constexpr int kSize = 512;

// The top-left 512 x 512 of the benchmark atlas, as RGBA words.
const std::vector<uint32_t>& Texture() {
    // The initialiser runs once, so decoding is not repeated for each factor. A failure is kept as
    // well, as an empty vector.
    static const std::vector<uint32_t> pixels = [] {
        std::vector<uint32_t> out;
        png_image image;
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        const std::string path = std::string(TEXTURES_DIR) + "/bench-1024.png";
        if (!png_image_begin_read_from_file(&image, path.c_str())) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return out;
        }
        // Set between begin and finish, this makes libpng convert whatever the file holds to four
        // bytes per pixel, so one word per pixel is enough.
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint32_t> full(size_t(image.width) * image.height);
        // The size test comes first and keeps the row copies below inside `full`.
        if (image.width < kSize || image.height < kSize ||
            !png_image_finish_read(&image, nullptr, full.data(), 0, nullptr)) {
            std::fprintf(stderr, "cannot decode %s\n", path.c_str());
            png_image_free(&image);
            return out;
        }
        out.resize(size_t(kSize) * kSize);
        // Row by row, because the source rows are image.width words apart: at a width of 1024, row
        // 1 moves from word 1024 to word 512.
        for (int y = 0; y < kSize; ++y)
            std::memcpy(&out[size_t(y) * kSize], &full[size_t(y) * image.width], kSize * sizeof(uint32_t));
        return out;
    }();
    return pixels;
}

void BM_ScaleRows(benchmark::State& state) {
    const size_t factor = size_t(state.range(0));
    const std::vector<uint32_t>& src = Texture();
    if (src.empty()) {
        state.SkipWithError("texture not available");
        return;
    }
    // Both sides grow by the factor, so factor 3 needs 9 words per source pixel. Allocated outside
    // the loop to stay untimed.
    std::vector<uint32_t> trg(src.size() * factor * factor);
    const xbrz::ScalerCfg cfg;
    for (auto _ : state) {
        xbrz::ScaleRows(factor, src.data(), trg.data(), kSize, kSize, xbrz::ColorFormat::ARGB, cfg, 0, kSize);
        // Nothing reads the result, so these two calls keep the compiler from dropping the writes.
        benchmark::DoNotOptimize(trg.data());
        benchmark::ClobberMemory();
    }
    // Counts pixels written, not read; kIsRate divides the total by the elapsed time.
    state.counters["out_MPix/s"] = benchmark::Counter(double(trg.size()) * double(state.iterations()) / 1e6,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScaleRows)->DenseRange(2, 6)->Unit(benchmark::kMillisecond);

void BM_BuildDistanceTable(benchmark::State& state) {
    std::vector<float> table(xbrz::kDistanceTableSize);
    for (auto _ : state) {
        xbrz::FillDistanceTable(table.data());
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildDistanceTable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The first call of the process also allocates and builds the distance table.
    const uint32_t src[4] = {0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t trg[16];
    const auto start = std::chrono::steady_clock::now();
    xbrz::ScaleRows(2, src, trg, 2, 2, xbrz::ColorFormat::ARGB, xbrz::ScalerCfg(), 0, 2);
    const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - start;
    std::printf("first ScaleRows call of the process (allocates and builds the distance table): %.1f ms\n",
                first.count());

    // Initialize takes the flags it knows out of argv; what is left over is reported as an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
