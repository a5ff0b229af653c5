// Each scaler pass on a 512 x 512 crop of a real texture atlas.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/CPUDetect.h"
#include "common/Config.h"
#include "framework/thread/threadpool.h"
#include "scaler/ScalePasses.h"
#include "scaler/TextureScalerGL.h"

namespace {

// Times the texture scaler's passes one by one on the same 512 x 512 pixels, cut once from a PNG
// and shared by the runs. Most benchmarks only wrap one pass in a lambda and hand it to RunPass,
// which fetches the crop, sizes the output for the scale factor and runs the timed loop. The
// bicubic benchmark also changes the global processor flags around its run, and the edge mask
// benchmark calls the ScalePasses kernels directly with its own buffers.
constexpr int kSize = 512;

// The using-declarations make the passes public here, so that the lambdas below, which are not
// members, can call them.
class BenchScaler : public TextureScalerGL {
public:
    using TextureScaler::ApplyDeposterize;
    using TextureScaler::RunBicubicMitchellPass;
    using TextureScaler::RunBilinearPass;
    using TextureScaler::RunHybridPass;
    using TextureScaler::RunXbrzPass;
};

// The static initialiser loads the crop on the first call and keeps the result. An empty vector
// means the file could not be read or is under 512 pixels on a side, and that outcome is kept too,
// without a retry.
const std::vector<uint32_t> &Texture() {
    static const std::vector<uint32_t> texture = [] {
        std::vector<uint32_t> crop;
        png_image image;
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        std::string path = std::string(TEXTURES_DIR) + "/bench-1024.png";
        if (!png_image_begin_read_from_file(&image, path.c_str()))
            return crop;
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint32_t> full(static_cast<size_t>(image.width) * image.height);
        if (!png_image_finish_read(&image, nullptr, full.data(), 0, nullptr) || image.width < kSize ||
            image.height < kSize)
            return crop;
        crop.resize(kSize * kSize);
        // Rows are copied singly because the strides differ: with an image 1024 wide, row 1 is
        // read from full[1024] but written to crop[512].
        for (int y = 0; y < kSize; ++y)
            std::memcpy(&crop[y * kSize], &full[static_cast<size_t>(y) * image.width], kSize * 4);
        return crop;
    }();
    return texture;
}

template <typename Pass>
void RunPass(benchmark::State &state, int factor, Pass pass) {
    const std::vector<uint32_t> &texture = Texture();
    if (texture.empty()) {
        state.SkipWithError("bench-1024.png not readable");
        return;
    }
    BenchScaler scaler;
    // Both sides grow by the factor, so factor 4 needs 2048 x 2048 = 4194304 pixels.
    std::vector<uint32_t> out(static_cast<size_t>(kSize) * kSize * factor * factor);
    for (auto _ : state) {
        pass(scaler, texture.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Items are source texels whatever the factor, so rates at 2 and 4 compare the cost per input
    // texel.
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

void BM_Deposterize(benchmark::State &state) {
    RunPass(state, 1, [](BenchScaler &s, const uint32_t *in, uint32_t *out) { s.ApplyDeposterize(in, out, kSize, kSize); });
}

void BM_Bilinear(benchmark::State &state) {
    int f = static_cast<int>(state.range(0));
    RunPass(state, f, [f](BenchScaler &s, const uint32_t *in, uint32_t *out) { s.RunBilinearPass(f, in, out, kSize, kSize); });
}

// The second argument picks the kernel: 0 plain, 1 SSE4.1, 2 AVX2.
void BM_BicubicMitchell(benchmark::State &state) {
    int f = static_cast<int>(state.range(0));
    const int kernel = static_cast<int>(state.range(1));
    const ProcessorInfo saved = g_ProcessorInfo;
    // This check comes before the flags are touched, so the early return has nothing to restore.
    if ((kernel >= 1 && !ScalePasses::Sse41KernelsUsable()) || (kernel == 2 && !ScalePasses::Avx2KernelsUsable())) {
        state.SkipWithError("this processor cannot run that kernel");
        return;
    }
    // Kernel 2 sets both flags, 1 sets SSE4.1 alone and 0 clears both.
    g_ProcessorInfo.bSSE4_1 = kernel >= 1;
    g_ProcessorInfo.bAVX2 = kernel == 2;
    RunPass(state, f, [f](BenchScaler &s, const uint32_t *in, uint32_t *out) {
        s.RunBicubicMitchellPass(f, in, out, kSize, kSize);
    });
    // The flags are global, so without this the benchmarks that follow would run with the forced
    // set.
    g_ProcessorInfo = saved;
}

void BM_Xbrz(benchmark::State &state) {
    int f = static_cast<int>(state.range(0));
    RunPass(state, f, [f](BenchScaler &s, const uint32_t *in, uint32_t *out) { s.RunXbrzPass(f, in, out, kSize, kSize); });
}

void BM_Hybrid(benchmark::State &state) {
    int f = static_cast<int>(state.range(0));
    bool bicubic = state.range(1) != 0;
    RunPass(state, f, [f, bicubic](BenchScaler &s, const uint32_t *in, uint32_t *out) {
        s.RunHybridPass(f, in, out, kSize, kSize, bicubic);
    });
}

void BM_EdgeMaskAndBoxSum(benchmark::State &state) {
    const std::vector<uint32_t> &texture = Texture();
    std::vector<uint32_t> mask(kSize * kSize), summed(kSize * kSize);
    for (auto _ : state) {
        ScalePasses::EdgeMask(texture.data(), mask.data(), kSize, kSize, 0, kSize);
        // Sums the mask just written, so the time covers both steps together.
        ScalePasses::BoxSum(mask.data(), summed.data(), kSize, kSize, 0, kSize);
        benchmark::DoNotOptimize(summed.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

}  // namespace

BENCHMARK(BM_Deposterize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bilinear)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
// The product gives six runs, each factor with each kernel.
BENCHMARK(BM_BicubicMitchell)
    ->ArgsProduct({{2, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xbrz)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hybrid)->Args({2, 0})->Args({2, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeMaskAndBoxSum)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // As in the command-line tool: one thread, so the numbers are per core.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
