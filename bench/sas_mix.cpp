// SAS mixing cost per grain: 32 looping VAG voices at different pitches with the Hall reverb on,
// in host microseconds, beside a memcpy of the grain's output bytes run in the same program.
// The guest-time cost the SAS module charges for such a grain (68 us per voice + 0.6 us per
// sample + 20 us) is reported as the counter modelled_us. Repetitions give median, min and max.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Core/HW/SasAudio.h"
#include "Core/MemMap.h"

namespace {

constexpr uint32_t kVagBase = 0x08900000;
constexpr uint32_t kOutput = 0x08C00000;
constexpr int kBlocksPerVoice = 64;

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// Random ADPCM that loops over its whole length.
void StoreVag(uint32_t address, std::mt19937 &rng) {
    for (int b = 0; b < kBlocksPerVoice; ++b) {
        uint8_t *block = GuestMemoryBase + address + 16 * uint32_t(b);
        block[0] = uint8_t((rng() % 5) << 4 | (4 + rng() % 6));
        block[1] = b == 0 ? 6 : b == kBlocksPerVoice - 1 ? 3 : 0;
        for (int i = 2; i < 16; ++i)
            block[i] = uint8_t(rng());
    }
}

std::unique_ptr<SasMixer> MakeMixer(int grain) {
    auto mixer = std::make_unique<SasMixer>();
    mixer->ResizeGrain(grain);
    std::mt19937 rng(11);
    for (int v = 0; v < SasMixer::kVoiceCount; ++v) {
        const uint32_t address = kVagBase + uint32_t(v) * kBlocksPerVoice * 16;
        StoreVag(address, rng);
        SasVoiceSlot &voice = mixer->voices[v];
        voice.type = kSasVoiceVag;
        voice.vagAddress = address;
        voice.vagSize = kBlocksPerVoice * 16;
        voice.loop = true;
        voice.pitch = 0x800 + v * 0x180;
        voice.dryLeft = voice.dryRight = 1024;
        voice.effectLeft = voice.effectRight = 1024;
        // Hold at full scale once the attack is over.
        voice.envelope.attackCurve = kCurveDirect;
        voice.envelope.attackRate = 0x40000000;
        voice.envelope.decayCurve = kCurveDirect;
        voice.envelope.decayRate = 0x40000000;
        voice.envelope.sustainLevel = 0;
        voice.envelope.sustainCurve = kCurveDirect;
        voice.envelope.sustainRate = 0x40000000;
        voice.StartNote();
    }
    mixer->wetOn = 1;
    mixer->effectLeftVolume = mixer->effectRightVolume = 4096;
    mixer->SelectReverbPreset(4);
    // Past the key-on grain and the envelopes' delay.
    for (int i = 0; i < 4; ++i)
        mixer->RenderGrain(kOutput, 0, 0, 0);
    return mixer;
}

void BM_SasMixGrain(benchmark::State &state) {
    const int grain = int(state.range(0));
    auto mixer = MakeMixer(grain);
    int playing = 0;
    for (const SasVoiceSlot &v : mixer->voices)
        playing += v.playing;
    if (playing != SasMixer::kVoiceCount)
        state.SkipWithError("voices stopped");
    for (auto _ : state) {
        mixer->RenderGrain(kOutput, 0, 0, 0);
        benchmark::DoNotOptimize(GuestMemoryBase + kOutput);
    }
    state.counters["modelled_us"] = 68.0 * SasMixer::kVoiceCount + grain * 60 / 100 + 20;
    state.SetItemsProcessed(state.iterations() * grain);
}

void BM_MemcpyGrainOutput(benchmark::State &state) {
    const size_t bytes = size_t(state.range(0)) * 4;
    std::vector<uint8_t> src(bytes, 0x5A);
    for (auto _ : state) {
        std::memcpy(GuestMemoryBase + kOutput, src.data(), bytes);
        benchmark::DoNotOptimize(GuestMemoryBase + kOutput);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SasMixGrain)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->Repetitions(9)
    ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyGrainOutput)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->Repetitions(9)
    ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max)->ReportAggregatesOnly(true);

int main(int argc, char **argv) {
    if (!InitGuestMemory(0x02000000))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ShutdownGuestMemory();
    return 0;
}
