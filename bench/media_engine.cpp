// Decoding a 480 x 272 H.264 movie (ffmpeg's test pattern, 300 frames, libx264 at its default
// preset, muxed as an MPEG-2 program stream behind a PSMF header) through the media engine into
// guest memory as 32-bit pixels, against ffmpeg decoding the same program stream to its null
// output in the same run.
//
// The Google Benchmark run gives the engine's frames per second. After it a side-by-side report
// runs rounds in which the whole clip is decoded here and by `ffmpeg -threads 1 -i clip -f null -`
// (the engine decodes on one thread), with ffmpeg's start-up (the same command on a one-frame
// clip) taken off its time; it prints both rates and the ratio ours / ffmpeg as the median, min
// and max over the rounds, and ffmpeg's rate with its own threading for scale. --rounds=N sets the
// number of rounds (default 7, 0 skips the report).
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

#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "bench/BenchSupport.h"

extern char **environ;

namespace {

constexpr int kFrames = 300;
constexpr uint32_t kGuestFrame = 0x08900000;
constexpr int kRingSize = 0x40000;
constexpr int kPiece = 0x8000;

char gDir[64];

void PutBE32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char(v >> (24 - 8 * i));
}

struct Files {
    std::string dir;
    std::string psmf;  // header + program stream
    bool ok = false;
};

const Files &TestFiles() {
    static const Files files = [] {
        Files f;
        char pattern[] = "/tmp/bench_media.XXXXXX";
        if (!mkdtemp(pattern))
            return f;
        f.dir = pattern;
        snprintf(gDir, sizeof(gDir), "%s", pattern);
        atexit([] { bench::RunCommand(std::string("rm -rf '") + gDir + "'"); });
        const std::string d = "'" + f.dir + "/";
        const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=480x272:rate=30000/1001 -c:v libx264 "
                                 "-pix_fmt yuv420p -f vob -frames:v ";
        f.ok = bench::RunCommand(make + std::to_string(kFrames) + " " + d + "clip.vob'") && bench::RunCommand(make + "1 " + d + "one.vob'");
        if (!f.ok)
            return f;
        const std::string vob = bench::ReadAll(f.dir + "/clip.vob");
        std::string header(2048, '\0');
        header.replace(0, 8, "PSMF0015");
        PutBE32(header, 0x08, 2048);
        PutBE32(header, 0x0C, uint32_t(vob.size()));
        f.psmf = header + vob;
        return f;
    }();
    return files;
}

// The whole clip through the engine: the header at load, pieces as the queue has room, every
// frame converted and copied into guest memory. Returns the frames written.
int DecodeClip(const std::string &s) {
    MediaEngine engine;
    engine.LoadStream(reinterpret_cast<const uint8_t *>(s.data()), 2048, kRingSize);
    size_t pos = 2048;
    int frames = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        while (pos < s.size() && engine.QueueFreeSpace() >= int(std::min<size_t>(kPiece, s.size() - pos))) {
            const int n = int(std::min<size_t>(kPiece, s.size() - pos));
            engine.AppendStreamBytes(reinterpret_cast<const uint8_t *>(s.data() + pos), n);
            pos += n;
        }
        if (engine.AdvanceVideoFrame(kVideoPixel8888, false)) {
            if (engine.CopyFrameToGuest(kGuestFrame, 512, kVideoPixel8888) > 0)
                ++frames;
        } else if (pos >= s.size() && engine.videoEnded) {
            break;
        }
    }
    return frames;
}

void BM_DecodeIntoGuest(benchmark::State &state) {
    const Files &files = TestFiles();
    if (!files.ok) {
        state.SkipWithError("could not make the clip (ffmpeg with libx264)");
        return;
    }
    int frames = 0;
    for (auto _ : state)
        frames = DecodeClip(files.psmf);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(frames) + " frames, " + std::to_string(files.psmf.size()) + " bytes");
}

BENCHMARK(BM_DecodeIntoGuest)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Side by side with ffmpeg.

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One ffmpeg process, spawned directly so that no shell start-up enters the time; -1 on failure.
double TimeFfmpeg(const std::string &path, const char *threads) {
    const char *argv[] = {"ffmpeg", "-v", "fatal", "-nostdin", "-threads", threads, "-i", path.c_str(), "-f", "null",
                          "-", nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return Seconds(start);
}

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void SideBySide(int rounds) {
    const Files &files = TestFiles();
    if (!files.ok || rounds <= 0)
        return;
    const std::string clip = files.dir + "/clip.vob";
    const std::string one = files.dir + "/one.vob";
    std::vector<double> ours, theirs, ratio, threaded;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        const int frames = DecodeClip(files.psmf);
        const double tOurs = Seconds(start);
        const double startup = TimeFfmpeg(one, "1");
        const double tFfmpeg = TimeFfmpeg(clip, "1") - startup;
        const double tThreaded = TimeFfmpeg(clip, "0") - TimeFfmpeg(one, "0");
        if (frames <= 0 || startup < 0 || tFfmpeg <= 0 || tThreaded <= 0) {
            fprintf(stderr, "side-by-side round %d failed\n", r);
            return;
        }
        ours.push_back(frames / tOurs);
        theirs.push_back(kFrames / tFfmpeg);
        threaded.push_back(kFrames / tThreaded);
        ratio.push_back(tOurs / tFfmpeg);
    }
    const Spread o = SpreadOf(ours), t = SpreadOf(theirs), x = SpreadOf(ratio), m = SpreadOf(threaded);
    printf("\n480x272 H.264, %d frames, %d rounds (median [min, max])\n", kFrames, rounds);
    printf("  engine into guest memory (RGBA): %8.0f fps [%.0f, %.0f]\n", o.median, o.min, o.max);
    printf("  ffmpeg -threads 1 -f null:       %8.0f fps [%.0f, %.0f]\n", t.median, t.min, t.max);
    printf("  time ratio engine / ffmpeg:      %8.2f     [%.2f, %.2f]\n", x.median, x.min, x.max);
    printf("  ffmpeg, its own threads:         %8.0f fps [%.0f, %.0f]\n", m.median, m.min, m.max);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench::TakeRoundsArgument(argc, argv);
    if (!InitGuestMemory(0x02000000)) {
        fprintf(stderr, "no guest memory\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SideBySide(rounds);
    ShutdownGuestMemory();
    return 0;
}
