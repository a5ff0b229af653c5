// MP3 decoding through the shared audio frame decoder (one frame per call, converted to 16-bit
// stereo as the guest modules get it), in times real time, against ffmpeg decoding the same file
// to its null muxer in the same run.
//
// The file is 600 s of 44.1 kHz stereo at 128 kbit/s that ffmpeg (libmp3lame) encodes at start.
// The Google Benchmark run gives this decoder's rate. After it a side-by-side report runs rounds
// in which the file is decoded here and by `ffmpeg -i f -f null -`, ffmpeg's start-up (the same
// command on a 0.1 s file) taken off its time; it prints both rates and the ratio of times
// ours / ffmpeg as median, min and max over the rounds. --rounds=N sets the rounds (default 7,
// 0 skips the report).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HW/SimpleAudioDec.h"
#include "bench/BenchSupport.h"

namespace {

// Long enough that ffmpeg's start-up, taken off its time, is a small part of it.
constexpr double kSeconds = 600.0;

char gDir[64];

std::string Encode(const std::string &path, double seconds) {
    char command[512];
    snprintf(command, sizeof(command),
             "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
             "'aevalsrc=0.4*sin(2*PI*(200+9*t)*t)|0.3*sin(2*PI*660*t)+0.05*(random(0)-0.5):s=44100:d=%g' "
             "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 '%s'",
             seconds, path.c_str());
    return bench::RunCommand(command) ? path : std::string();
}

struct Files {
    std::string clip, tiny;
    std::string bytes;
};

const Files &TestFiles() {
    static const Files files = [] {
        Files f;
        char pattern[] = "/tmp/bench_audio.XXXXXX";
        if (!mkdtemp(pattern))
            return f;
        snprintf(gDir, sizeof(gDir), "%s", pattern);
        atexit([] { bench::RunCommand(std::string("rm -rf '") + gDir + "'"); });
        f.clip = Encode(std::string(pattern) + "/clip.mp3", kSeconds);
        f.tiny = Encode(std::string(pattern) + "/tiny.mp3", 0.1);
        if (!f.clip.empty())
            f.bytes = bench::ReadAll(f.clip);
        return f;
    }();
    return files;
}

// Decodes the stream as the MP3 module does; the PCM bytes produced, -1 on a failure.
long DecodeAll(const std::string &stream) {
    SimpleAudioDec decoder(PSP_CODEC_MP3);
    static uint8_t out[4 * 2048];
    long total = 0;
    size_t pos = 0;
    while (pos < stream.size()) {
        int bytes = 0;
        if (!decoder.DecodeFrame(reinterpret_cast<const uint8_t *>(stream.data()) + pos,
                                 static_cast<int>(stream.size() - pos), out, &bytes))
            return -1;
        if (decoder.GetSourcePos() <= 0)
            break;
        pos += static_cast<size_t>(decoder.GetSourcePos());
        total += bytes;
    }
    return total;
}

void BM_DecodeMp3(benchmark::State &state) {
    const Files &files = TestFiles();
    if (files.bytes.empty()) {
        state.SkipWithError("could not make the clip (ffmpeg with libmp3lame)");
        return;
    }
    for (auto _ : state) {
        const long bytes = DecodeAll(files.bytes);
        if (bytes <= 0) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond);

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double TimeFfmpeg(const std::string &path) {
    const double start = Now();
    if (!bench::RunCommand("ffmpeg -hide_banner -loglevel error -i '" + path + "' -f null -"))
        return -1;
    return Now() - start;
}

double TimeOurs(const std::string &bytes) {
    const double start = Now();
    if (DecodeAll(bytes) <= 0)
        return -1;
    return Now() - start;
}

// Each round: the median of three start-up runs, three ffmpeg decodes and three decodes here,
// back to back, so that a busy spell of the machine hits both sides.
int ReportRatios(int rounds) {
    const Files &files = TestFiles();
    if (files.bytes.empty() || files.tiny.empty()) {
        fprintf(stderr, "could not make the clips (ffmpeg with libmp3lame)\n");
        return 1;
    }
    constexpr int kEach = 3;
    std::vector<double> ratios, rawRatios, ours, theirs, startup;
    for (int round = 0; round < rounds; ++round) {
        const double start = bench::MedianOf(kEach, [&] { return TimeFfmpeg(files.tiny); });
        const double ffmpeg = bench::MedianOf(kEach, [&] { return TimeFfmpeg(files.clip); });
        const double mine = bench::MedianOf(kEach, [&] { return TimeOurs(files.bytes); });
        if (start < 0 || ffmpeg < 0 || mine < 0) {
            fprintf(stderr, "decoding failed\n");
            return 1;
        }
        startup.push_back(start);
        ours.push_back(mine);
        theirs.push_back(ffmpeg - start);
        ratios.push_back(mine / (ffmpeg - start));
        rawRatios.push_back(mine / ffmpeg);
    }
    printf("\nMP3 decode, %g s of 44.1 kHz stereo at 128 kbit/s, %d rounds; ffmpeg -i f -f null - minus its\n"
           "start-up (median %.1f ms):\n",
           kSeconds, rounds, bench::Median(startup) * 1e3);
    printf("%-8s %10s %12s\n", "", "ms", "x realtime");
    printf("%-8s %10.1f %12.0f\n", "ours", bench::Median(ours) * 1e3, kSeconds / bench::Median(ours));
    printf("%-8s %10.1f %12.0f\n", "ffmpeg", bench::Median(theirs) * 1e3, kSeconds / bench::Median(theirs));
    printf("time ratio ours / ffmpeg: median %.2f, min %.2f, max %.2f\n", bench::Median(ratios),
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    printf("time ratio ours / whole ffmpeg run: median %.2f, min %.2f, max %.2f\n", bench::Median(rawRatios),
           *std::min_element(rawRatios.begin(), rawRatios.end()),
           *std::max_element(rawRatios.begin(), rawRatios.end()));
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
