// Decoding a photo-sized JPEG (the 1024 x 1024 sample texture scaled to 1280 x 1280, 1.6 Mpx,
// written by cjpeg at quality 90) with this decoder, and the same file with libjpeg-turbo's djpeg
// in the same run, so that the ratio can be read off. djpeg runs as a process per decode: its
// time includes starting the process and writing the PPM to /dev/null, and the djpeg start-up
// benchmark (an 8 x 8 file) gives that overhead on its own.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/image/jpeg_decoder.h"

namespace {

struct Files {
    std::string dir;
    bool ok = false;
};

// Outlives every static object, for the removal at exit.
char gDir[64];

bool Run(const std::string &command) {
    const int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The temporary files, made once at start-up and removed at exit.
const Files &TestFiles() {
    static const Files files = [] {
        Files f;
        char pattern[] = "/tmp/bench_jpeg.XXXXXX";
        if (!mkdtemp(pattern))
            return f;
        f.dir = pattern;
        snprintf(gDir, sizeof(gDir), "%s", pattern);
        atexit([] { Run(std::string("rm -rf '") + gDir + "'"); });
        const std::string d = f.dir;
        f.ok = Run("/usr/bin/convert '" + std::string(TEXTURES_DIR) +
                   "/bench-1024.png' -background gray50 -flatten -filter Lanczos -resize 1280x1280 '" +
                   d + "/photo.ppm'") &&
               Run("cjpeg -quality 90 '" + d + "/photo.ppm' > '" + d + "/h2v2.jpg'") &&
               Run("cjpeg -quality 90 -sample 1x1 '" + d + "/photo.ppm' > '" + d + "/h1v1.jpg'") &&
               Run("cjpeg -quality 90 -grayscale '" + d + "/photo.ppm' > '" + d + "/grey.jpg'") &&
               Run("jpegtran -progressive '" + d + "/h2v2.jpg' > '" + d + "/progressive.jpg'") &&
               Run("/usr/bin/convert -size 8x8 xc:gray50 '" + d + "/tiny.ppm' && cjpeg '" + d +
                   "/tiny.ppm' > '" + d + "/tiny.jpg'");
        return f;
    }();
    return files;
}

std::vector<uint8_t> ReadAll(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(file);
    return bytes;
}

void BM_Decode(benchmark::State &state, const char *name, int wanted) {
    const Files &files = TestFiles();
    const std::vector<uint8_t> jpeg = ReadAll(files.dir + "/" + name + ".jpg");
    if (!files.ok || jpeg.empty()) {
        state.SkipWithError("could not make the test file (ImageMagick, cjpeg, jpegtran)");
        return;
    }
    int width = 0, height = 0, components = 0;
    for (auto _ : state) {
        uint8_t *pixels = DecodeJpegFromMemory(jpeg.data(), int32_t(jpeg.size()), &width, &height,
                                               &components, wanted);
        if (!pixels) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(pixels[0]);
        free(pixels);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(width) * height / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + ", " +
                   std::to_string(jpeg.size()) + " bytes");
}

// Each iteration runs djpeg kRuns times from one shell and counts as one decode of that length.
void BM_Djpeg(benchmark::State &state, const char *name) {
    constexpr int kRuns = 10;
    const Files &files = TestFiles();
    if (!files.ok) {
        state.SkipWithError("could not make the test file (ImageMagick, cjpeg, jpegtran)");
        return;
    }
    const std::string command = "for i in 1 2 3 4 5 6 7 8 9 10; do djpeg -dct int -outfile /dev/null '" +
                                files.dir + "/" + name + ".jpg' || exit 1; done";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!Run(command)) {
            state.SkipWithError("djpeg failed");
            return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count() / kRuns);
    }
}

BENCHMARK_CAPTURE(BM_Decode, h2v2_rgba, "h2v2", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h2v2_rgb, "h2v2", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h1v1_rgba, "h1v1", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, grey, "grey", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, progressive_h2v2_rgba, "progressive", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Djpeg, h2v2, "h2v2")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Djpeg, h1v1, "h1v1")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Djpeg, grey, "grey")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Djpeg, progressive_h2v2, "progressive")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Djpeg, startup_8x8, "tiny")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
