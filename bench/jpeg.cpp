// Decoding a 2048 x 2048 photo-like JPEG (the 1024 x 1024 sample texture enlarged, written by
// cjpeg at quality 90) in each sampling mode, against libjpeg-turbo's djpeg in the same run.
//
// The Google Benchmark runs give this decoder's times. After them a side-by-side report runs
// rounds in which each mode is decoded here and by djpeg to /dev/null, and djpeg's start-up (the
// same command on an 8 x 8 file) is taken off its time; it prints the ratio ours / djpeg as the
// median, min and max over the rounds. --rounds=N sets the number of rounds (default 7, 0 skips
// the report).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "framework/image/jpeg_decoder.h"

extern char **environ;

namespace {

struct Mode {
    const char *name;   // file name without .jpg
    const char *cjpeg;  // options for cjpeg, or null for the progressive copy of h2v2
    int wanted;         // components asked of this decoder: what djpeg writes
};

constexpr Mode kModes[] = {
    {"h1v1", "-sample 1x1", 3}, {"h2v1", "-sample 2x1", 3}, {"h1v2", "-sample 1x2", 3},
    {"h2v2", "-sample 2x2", 3}, {"grey", "-grayscale", 1},  {"progressive", nullptr, 3},
};

struct Files {
    std::string dir;
    bool ok = false;
};

// Outlives every static object, for the removal at exit.
char gDir[64];

// The temporary files, made once and removed at exit.
const Files &TestFiles() {
    static const Files files = [] {
        Files f;
        char pattern[] = "/tmp/bench_jpeg.XXXXXX";
        if (!mkdtemp(pattern))
            return f;
        f.dir = pattern;
        snprintf(gDir, sizeof(gDir), "%s", pattern);
        atexit([] { bench::RunCommand(std::string("rm -rf '") + gDir + "'"); });
        const std::string d = "'" + f.dir + "/";
        f.ok = bench::RunCommand("convert '" + std::string(TEXTURES_DIR) +
                   "/bench-1024.png' -background gray50 -flatten -filter Lanczos -resize 2048x2048 " +
                   d + "photo.ppm'");
        for (const Mode &mode : kModes) {
            if (mode.cjpeg)
                f.ok = f.ok && bench::RunCommand(std::string("cjpeg -quality 90 ") + mode.cjpeg + " " + d +
                                   "photo.ppm' > " + d + mode.name + ".jpg'");
        }
        f.ok = f.ok && bench::RunCommand("jpegtran -progressive " + d + "h2v2.jpg' > " + d + "progressive.jpg'") &&
               bench::RunCommand("convert -size 8x8 xc:gray50 " + d + "tiny.ppm' && cjpeg " + d + "tiny.ppm' > " +
                   d + "tiny.jpg'");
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

std::vector<uint8_t> ModeFile(const char *name) {
    const Files &files = TestFiles();
    return files.ok ? ReadAll(files.dir + "/" + name + ".jpg") : std::vector<uint8_t>();
}

void BM_Decode(benchmark::State &state, const char *name, int wanted) {
    const std::vector<uint8_t> jpeg = ModeFile(name);
    if (jpeg.empty()) {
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

BENCHMARK_CAPTURE(BM_Decode, h1v1_rgb, "h1v1", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h2v1_rgb, "h2v1", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h1v2_rgb, "h1v2", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h2v2_rgb, "h2v2", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, h2v2_rgba, "h2v2", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, grey, "grey", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, progressive_h2v2_rgb, "progressive", 3)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Side by side with djpeg.

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One djpeg process, spawned directly so that no shell start-up enters the time; -1 on failure.
double TimeDjpeg(const std::string &path) {
    const char *argv[] = {"djpeg", "-dct", "int", "-outfile", "/dev/null", path.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return Seconds(start);
}

double TimeOurs(const std::vector<uint8_t> &jpeg, int wanted) {
    int width, height, components;
    const auto start = std::chrono::steady_clock::now();
    uint8_t *pixels =
        DecodeJpegFromMemory(jpeg.data(), int32_t(jpeg.size()), &width, &height, &components, wanted);
    const double seconds = Seconds(start);
    if (!pixels)
        return -1;
    free(pixels);
    return seconds;
}

// Each round takes, per mode, the median of five decodes here, five djpeg runs and five djpeg
// runs on the tiny file right before, so that a busy spell of the machine hits both sides.
int ReportRatios(int rounds) {
    const Files &files = TestFiles();
    if (!files.ok) {
        fprintf(stderr, "could not make the test files (ImageMagick, cjpeg, jpegtran)\n");
        return 1;
    }
    constexpr int kEach = 5;
    const std::string tiny = files.dir + "/tiny.jpg";
    constexpr int kModeCount = sizeof(kModes) / sizeof(kModes[0]);
    std::vector<double> ratios[kModeCount], ours[kModeCount], theirs[kModeCount], startup;
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < kModeCount; ++m) {
            const std::string path = files.dir + "/" + kModes[m].name + ".jpg";
            const std::vector<uint8_t> jpeg = ReadAll(path);
            const double start = bench::MedianOf(kEach, [&] { return TimeDjpeg(tiny); });
            const double djpeg = bench::MedianOf(kEach, [&] { return TimeDjpeg(path); });
            const double mine = bench::MedianOf(kEach, [&] { return TimeOurs(jpeg, kModes[m].wanted); });
            if (start < 0 || djpeg < 0 || mine < 0) {
                fprintf(stderr, "%s: decoding failed\n", kModes[m].name);
                return 1;
            }
            startup.push_back(start);
            ours[m].push_back(mine);
            theirs[m].push_back(djpeg - start);
            ratios[m].push_back(mine / (djpeg - start));
        }
    }
    printf("\nThis decoder against djpeg -dct int to /dev/null minus its start-up (median %.2f ms),\n"
           "2048 x 2048, quality 90, %d rounds:\n",
           bench::Median(startup) * 1e3, rounds);
    printf("%-12s %10s %10s %8s %8s %8s\n", "mode", "ours ms", "djpeg ms", "ratio", "min", "max");
    for (int m = 0; m < kModeCount; ++m) {
        printf("%-12s %10.2f %10.2f %8.2f %8.2f %8.2f\n", kModes[m].name, bench::Median(ours[m]) * 1e3,
               bench::Median(theirs[m]) * 1e3, bench::Median(ratios[m]),
               *std::min_element(ratios[m].begin(), ratios[m].end()),
               *std::max_element(ratios[m].begin(), ratios[m].end()));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench::TakeRoundsArgument(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return rounds > 0 ? ReportRatios(rounds) : 0;
}
