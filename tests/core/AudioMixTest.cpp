// The mix and the host side: what one mix block takes from the channels and hands on, the
// latency settings and block timing, the host resampler's ring, conversions, rate steering,
// underruns and overruns, and the module's saved state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "Core/CoreTiming.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"

namespace {

using audio_test::AudioTest;

// Base of the guest PCM buffers. Tests that need several of them step by 0x1000 bytes, which
// leaves ample room for a 64-frame stereo block of 256 bytes.
constexpr uint32_t kPcm = 0x08A10000;

// Reserves the channel directly, as the reservation calls leave it.
void Reserve(int number, uint32_t sampleCount, uint32_t format = kAudioFormatStereo) {
    // Only the settings are written. Whatever the channel's ring and waiter list hold stays, so a
    // test that needs an empty channel clears it before calling this.
    AudioChannelState &channel = audioChannels[number];
    channel.reserved = true;
    channel.sampleCount = sampleCount;
    channel.format = format;
    channel.leftVolume = kAudioUnityVolume;
    channel.rightVolume = kAudioUnityVolume;
}

// Queues the guest values at the address on the channel, non-blocking.
uint32_t Queue(int number, uint32_t address) {
    audioChannels[number].sampleAddress = address;
    // The result is the channel's sample count when the block is accepted, in frames rather than
    // values: 64 for a block that puts 128 stereo values in the ring.
    return __AudioQueueChannelBlock(audioChannels[number], number, false);
}

void WriteValues(uint32_t address, const std::vector<int16_t> &values) {
    // Values lie two bytes apart, and the cast to unsigned keeps the bit pattern of negative
    // samples.
    for (size_t i = 0; i < values.size(); i++)
        WriteGuestU16(static_cast<uint16_t>(values[i]), address + 2 * static_cast<uint32_t>(i));
}

// Copies the ring's contents in playing order without consuming them. The mask wraps the index
// past the end of the storage, which works only while kCapacity is a power of two.
std::vector<int16_t> Queued(int number) {
    const AudioSampleRing &ring = audioChannels[number].ring;
    std::vector<int16_t> values;
    for (int32_t i = 0; i < ring.count; i++)
        values.push_back(ring.storage[(ring.head + i) & (AudioSampleRing::kCapacity - 1)]);
    return values;
}

// frames stereo frames from the direct path of the resampler.
std::vector<int16_t> Take(HostAudioResampler &resampler, int frames, int *taken = nullptr) {
    // The vector has the full requested length even when fewer frames are taken, so the tail holds
    // the resampler's filler. A caller that has to tell the two apart passes taken.
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    const bool saved = g_Config.bAudioResampler;
    // The direct path needs the setting off and an output rate equal to the input rate. The
    // setting goes back at once, because tests go on using the resampler after this.
    g_Config.bAudioResampler = false;
    const int n = resampler.Render(out.data(), frames, 0, resampler.InputSampleRate());
    g_Config.bAudioResampler = saved;
    if (taken)
        *taken = n;
    return out;
}

// The numbers in these tests rest on the fixture's settings: latency 1 gives mix blocks of 64
// frames, and global volume 10 passes the mix on unshifted.
class AudioMixTest : public AudioTest {};

TEST_F(AudioMixTest, AMixBlockSumsTheReservedChannelsAndSaturatesAtFullVolume) {
    std::vector<int16_t> a, b, c;
    // The sum at index i is 30007 + 99 * i, so the block covers both cases: i = 27 gives 32680,
    // which fits, and from i = 28 (32779) on the result is held at 32767.
    for (int i = 0; i < 128; i++) {
        a.push_back(static_cast<int16_t>(i * 100));
        b.push_back(static_cast<int16_t>(30000 - i));
        c.push_back(7);
    }
    WriteValues(kPcm, a);
    WriteValues(kPcm + 0x1000, b);
    WriteValues(kPcm + 0x2000, c);
    Reserve(0, 64);
    Reserve(3, 64);
    Reserve(8, 64);
    EXPECT_EQ(Queue(0, kPcm), 64u);
    EXPECT_EQ(Queue(3, kPcm + 0x1000), 64u);
    EXPECT_EQ(Queue(8, kPcm + 0x2000), 64u);
    // Values on a channel that is not reserved are not mixed.
    Reserve(5, 64);
    EXPECT_EQ(Queue(5, kPcm + 0x2000), 64u);
    // The reservation is dropped only after queueing, so the channel has values to offer and the
    // mix has to skip it by its flag. Its 128 values must still be there afterwards.
    audioChannels[5].reserved = false;

    DrainHost();
    __AudioMixBlock();
    int taken = 0;
    // The ring holds 65 frames, the silent one from DrainHost and 64 from the mix. One frame stays
    // behind in a pull, so asking for 65 takes 64 and pads the last.
    const std::vector<int16_t> out = Take(hostAudioResampler, 65, &taken);
    // The frame left from before comes first; the block's last frame stays behind.
    EXPECT_EQ(taken, 64);
    EXPECT_EQ(out[0], 0);
    // The silent frame shifts the block by two values, and 63 of its 64 frames were taken, hence
    // 126 values at i + 2.
    for (int i = 0; i < 126; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i + 2], std::min(32767, a[i] + b[i] + c[i]));
    }
    for (int number : {0, 3, 8})
        EXPECT_EQ(audioChannels[number].ring.count, 0) << number;
    EXPECT_EQ(audioChannels[5].ring.count, 128);
    EXPECT_EQ(hostAudioResampler.LastPushFrames(), 64);
}

TEST_F(AudioMixTest, AShortChannelIsMixedAsFarAsItGoesAndLogged) {
    // Twenty values are ten stereo frames, so the channel runs dry 54 frames before the mix block
    // ends.
    WriteValues(kPcm, std::vector<int16_t>(20, 1000));
    Reserve(3, 10);
    EXPECT_EQ(Queue(3, kPcm), 10u);
    DrainHost();
    __AudioMixBlock();
    const std::vector<int16_t> out = Take(hostAudioResampler, 65);
    EXPECT_TRUE(log_->Contains("Channel 3 buffer underrun at 10 of 64"));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(out[i + 2], 1000) << i;
    // The missing part of a channel counts as zero in the mix. This differs from an underrun in
    // the host resampler, which repeats its last frame.
    for (int i = 20; i < 126; i++)
        EXPECT_EQ(out[i + 2], 0) << i;
}

TEST_F(AudioMixTest, WithSoundOffOrAfterTeardownTheMixReachesNoHost) {
    DrainHost();
    // QueuedValues counts single values, not frames, so one mix block of 64 stereo frames adds
    // 128.
    const uint32_t before = hostAudioResampler.QueuedValues();
    g_Config.bEnable = false;
    __AudioMixBlock();
    EXPECT_EQ(hostAudioResampler.QueuedValues(), before);
    g_Config.bEnable = true;
    __AudioMixBlock();
    EXPECT_EQ(hostAudioResampler.QueuedValues(), before + 128);
    // The teardown leaves the events queued; a mix after it has nothing to mix into.
    __AudioTeardown();
    __AudioMixBlock();
    EXPECT_EQ(hostAudioResampler.QueuedValues(), before + 128);
}

TEST_F(AudioMixTest, GuestBlocksWithBadAddressesQueueSilenceNothingOrZeros) {
    const uint32_t bad = 0x0BFFFF00;  // past the end of guest RAM
    struct Case {
        const char *what;
        uint32_t format;
        uint32_t volume;
        int32_t queuedValues;
    };
    const Case cases[] = {
        {"unity stereo: silence", kAudioFormatStereo, kAudioUnityVolume, 128},
        {"scaled stereo: nothing", kAudioFormatStereo, 0x4000, 0},
        {"mono: zeros", kAudioFormatMono, kAudioUnityVolume, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AudioChannelState &channel = audioChannels[2];
        // Empties the ring so that each case counts from zero. Otherwise the 128 values of the
        // first case would still be there when the second expects none.
        channel.Clear();
        // Leftovers in the storage must not come back.
        std::fill(channel.ring.storage.get(), channel.ring.storage.get() + 1024, 0x1234);
        Reserve(2, 64, c.format);
        channel.leftVolume = channel.rightVolume = c.volume;
        // The guest gets the full sample count back in all three cases, even where nothing reached
        // the ring, so the return value can't be used to detect a bad address.
        EXPECT_EQ(Queue(2, bad), 64u);
        EXPECT_EQ(channel.ring.count, c.queuedValues);
        for (int16_t value : Queued(2))
            ASSERT_EQ(value, 0);
    }
}

// The expected values follow in * volume >> 15, then saturation, so 0x8000 is unity. For example,
// 0x1000 * 0x2000 >> 15 is 0x400, and -1 at 0x4000 stays -1 because the shift rounds down. The
// right side has its own volume: 0x100 * 0x4000 >> 15 is 0x80.
TEST_F(AudioMixTest, ScalingSaturatesAndUsesEachSidesVolume) {
    struct Case {
        int16_t in;
        uint32_t volume;
        int16_t out;
    };
    const Case cases[] = {
        {0x4000, 0x8000, 0x4000},  {0x4000, 0xFFFF, 0x7FFF},   {-32768, 0xFFFF, -32768}, {0x7FFF, 0xFFFFF, 0x7FFF},
        {-1, 0x4000, -1},          {100, 0, 0},                {-0x4000, 0x10000, -0x8000},
        {0x1000, 0x2000, 0x400},
    };
    for (const Case &c : cases) {
        int16_t in[2] = {c.in, 0x100};
        int16_t out[2] = {};
        ScaleStereoBlock(out, in, 2, c.volume, 0x4000);
        EXPECT_EQ(out[0], c.out) << c.in << " " << c.volume;
        EXPECT_EQ(out[1], 0x80);
    }
}

// An interval is the block's frames times the CPU clock divided by 44100, rounded down. At 222
// MHz, 64 frames give 64 * 222000000 / 44100 = 322176 cycles and 512 frames give 2577414.
TEST_F(AudioMixTest, LatencyChoosesTheBlocksAndTheClockTheirIntervals) {
    struct Case {
        int latency;
        int hardware, host, factor;
        int64_t interval, hostInterval;
    };
    const Case cases[] = {
        {0, 16, 256, 1, 80544, 1288707},
        {1, 64, 512, 1, 322176, 2577414},
        {2, 64, 512, 2, 322176, 2577414},
        // Out of range counts as the default.
        {7, 64, 512, 1, 322176, 2577414},
        {-1, 64, 512, 1, 322176, 2577414},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latency);
        CoreTiming::ForgetEventTypes();
        CoreTiming::ResetForNewRun();
        g_Config.iAudioLatency = c.latency;
        __AudioStartup();
        EXPECT_EQ(__AudioHardwareBlockFrames(), c.hardware);
        EXPECT_EQ(__AudioHostBlockFrames(), c.host);
        EXPECT_EQ(__AudioMinQueueFactor(), c.factor);
        EXPECT_EQ(__AudioUpdateIntervalCycles(), c.interval);
        EXPECT_EQ(__AudioHostUpdateIntervalCycles(), c.hostInterval);
    }
    // The module is not started again here, so the intervals have to follow the clock as it
    // changes. The last case left blocks of 64 and 512 frames, which at 333 MHz last 483265 and
    // 3866122 cycles.
    CoreTiming::SetCpuMHz(333);
    EXPECT_EQ(__AudioUpdateIntervalCycles(), 483265);
    EXPECT_EQ(__AudioHostUpdateIntervalCycles(), 3866122);
    CoreTiming::SetCpuMHz(222);
    EXPECT_EQ(__AudioUpdateIntervalCycles(), 322176);
}

// Counts the host's audio-update calls.
class CountingHost : public HostInterface {
public:
    void UpdateSound() override { updates++; }
    int updates = 0;
};

TEST_F(AudioMixTest, TheEventsMixEveryHardwareBlockAndCallTheHostEveryHostBlock) {
    CountingHost host;
    HostInterface *saved = CurrentHost;
    // The host is a local object, so the old pointer has to be back before the test returns.
    // Otherwise the global would point at a destroyed host during teardown.
    CurrentHost = &host;
    DrainHost();
    const uint32_t before = hostAudioResampler.QueuedValues();
    // 20 ms of guest time.
    RunMain(R"(
main:
    li $a0, 20000
    CALL(ThreadManForUser.sceKernelDelayThread)
    SYS(done)
)");
    CurrentHost = saved;
    // The expected counts come from the ticks that really passed, since the guest's own
    // instructions add to the delay. 20 ms at 222 MHz are 4440000 cycles, enough for 13 mix blocks
    // and one host block.
    const uint64_t ticks = CoreTiming::CurrentTicks();
    EXPECT_EQ(host.updates, static_cast<int>(ticks / 2577414));
    EXPECT_GE(host.updates, 1);
    // This host only counts and pulls nothing, so what was mixed stays in the ring. Some 13 blocks
    // are 832 frames, far below the limit of 4096 at which pushes are dropped.
    EXPECT_EQ(hostAudioResampler.QueuedValues() - before, 128 * (ticks / 322176));
}

TEST_F(AudioMixTest, SavedStateLoadsIntoAFreshModuleAndSavesTheSame) {
    // Values that wrap the ring's end, a waiter record, settings on two channels.
    AudioChannelState &channel = audioChannels[4];
    Reserve(4, 0xFFC0);
    // Head and tail are equal, so the ring is still empty. Starting six places before the end puts
    // six of the ten values there and the other four at the start of the storage.
    channel.ring.head = channel.ring.tail = AudioSampleRing::kCapacity - 6;
    WriteValues(kPcm, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    channel.sampleCount = 5;
    EXPECT_EQ(Queue(4, kPcm), 5u);
    channel.waitingThreads.push_back({0x1234, 17});
    Reserve(8, 100, kAudioFormatMono);
    audioChannels[8].leftVolume = 0x1000;
    __AudioSetOutputRate(48000);

    // Serializes twice: the first pass only measures, the second writes into a buffer of exactly
    // that size. Both passes, and the load below, must visit the two modules in the same order.
    auto save = [] {
        StateStream measure(StateStreamMode::Measure);
        __AudioSerializeState(measure);
        __VaudioSerializeState(measure);
        std::vector<uint8_t> bytes(measure.Position());
        StateStream out(bytes.data(), bytes.size(), StateStreamMode::Save);
        __AudioSerializeState(out);
        __VaudioSerializeState(out);
        EXPECT_EQ(out.ErrorLevel(), 0);
        return bytes;
    };
    const std::vector<uint8_t> saved = save();
    __AudioStartup();
    __VaudioStartup();
    // The restarted modules must differ from the saved state. If they didn't, the comparison after
    // the load would pass even when the load did nothing.
    ASSERT_NE(save(), saved);

    // The stream takes a writable pointer, so the load works on a copy and saved stays intact for
    // the comparisons.
    std::vector<uint8_t> buffer = saved;
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    __AudioSerializeState(load);
    __VaudioSerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), saved.size());
    EXPECT_EQ(save(), saved);
    EXPECT_EQ(Queued(4), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(audioChannels[4].waitingThreads.size(), 1u);
    EXPECT_EQ(audioChannels[8].leftVolume, 0x1000u);
    EXPECT_EQ(__AudioOutputSampleRate(), 48000);

    // A queue count longer than a ring fails the load.
    const uint8_t queued[] = {10, 0, 0, 0, 1, 0, 2, 0, 3, 0};
    std::vector<uint8_t> bad = saved;
    // Finds channel 4's ring in the saved bytes by its count, 10 as a little-endian 32-bit number,
    // followed by its first values as 16-bit numbers.
    auto at = std::search(bad.begin(), bad.end(), std::begin(queued), std::end(queued));
    ASSERT_NE(at, bad.end());
    // Changes the count's top byte, making it 0x7F00000A. That is still positive as a signed
    // number, so a check for negative counts alone would let it through.
    at[3] = 0x7F;
    StateStream corrupt(bad.data(), bad.size(), StateStreamMode::Load);
    __AudioSerializeState(corrupt);
    EXPECT_GE(corrupt.ErrorLevel(), 2);
}

// The host side on its own.

std::unique_ptr<HostAudioResampler> FreshResampler() {
    // A resampler with its own ring and with counters at zero, apart from the global one that the
    // mix feeds.
    return std::make_unique<HostAudioResampler>();
}

// The left side counts up from first and the right side is its negative, so lost frames, repeats
// and swapped sides all show in the output.
std::vector<int32_t> Frames(int frames, int32_t first) {
    std::vector<int32_t> values;
    for (int i = 0; i < frames; i++) {
        values.push_back(first + i);
        values.push_back(-(first + i));
    }
    return values;
}

TEST_F(AudioMixTest, AnUnderrunTakesWhatThereIsAndFillsWithTheLastFrame) {
    auto resampler = FreshResampler();
    int taken = -1;
    // Nothing queued yet: all fill, and the last frame is still silence.
    std::vector<int16_t> out = Take(*resampler, 4, &taken);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(out, std::vector<int16_t>(8, 0));
    EXPECT_EQ(resampler->UnderrunCount(), 1u);

    // The temporary vector is gone after this statement, so QueueBlock has to copy the values.
    resampler->QueueBlock(Frames(4, 10).data(), 4);
    out = Take(*resampler, 6, &taken);
    // Of the four queued frames one has to stay behind, so three are taken and the other three
    // outputs repeat frame 12. The two buffered values are frame 13.
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(out, (std::vector<int16_t>{10, -10, 11, -11, 12, -12, 12, -12, 12, -12, 12, -12}));
    EXPECT_EQ(resampler->UnderrunCount(), 2u);
    EXPECT_EQ(resampler->BufferedValues(), 2u);

    out = Take(*resampler, 2, &taken);
    // Frame 13 is still in the ring but is not handed out alone. The pull counts as another
    // underrun and repeats 12.
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(out, (std::vector<int16_t>{12, -12, 12, -12}));
    EXPECT_EQ(resampler->UnderrunCount(), 3u);
    EXPECT_EQ(Take(*resampler, 0, &taken), std::vector<int16_t>());
    EXPECT_EQ(resampler->Render(nullptr, 10, 0, 44100), 0);
}

TEST_F(AudioMixTest, APushThatWouldFillTheHostRingIsDroppedWhole) {
    for (bool unthrottle : {false, true}) {
        SCOPED_TRACE(unthrottle);
        CurrentEmulationParameters()->unthrottle = unthrottle;
        auto resampler = FreshResampler();
        // With the throttle off the ring is held to a lower level, and a dropped block is not
        // counted as an overrun.
        const int limitFrames = unthrottle ? 1680 : 4096;
        // Leaves exactly 100 frames up to the limit. Throttled, that is 3996 frames: 100 more
        // would make 4096 and are refused, while 99 more make 4095 and fit.
        resampler->QueueBlock(Frames(limitFrames - 100, 1).data(), limitFrames - 100);
        EXPECT_EQ(resampler->QueuedValues(), 2u * (limitFrames - 100));
        // Exactly at the limit: dropped; one frame less: taken.
        resampler->QueueBlock(Frames(100, 1).data(), 100);
        EXPECT_EQ(resampler->QueuedValues(), 2u * (limitFrames - 100));
        EXPECT_EQ(resampler->OverrunCount(), unthrottle ? 0u : 1u);
        resampler->QueueBlock(Frames(99, 5000).data(), 99);
        EXPECT_EQ(resampler->QueuedValues(), 2u * (limitFrames - 1));
        EXPECT_EQ(resampler->LastPushFrames(), 99);
    }
    CurrentEmulationParameters()->unthrottle = false;
}

// Below 10 the mix is shifted right by 10 minus the volume: 100000 at volume 5 is 100000 >> 5 =
// 3125. At volume 9, 70000 becomes 35000 and is then held at 32767, whereas saturating first would
// give 16383. Volumes of zero or less are silent.
TEST_F(AudioMixTest, TheGlobalVolumeShiftsBeforeItSaturates) {
    struct Case {
        int volume;
        int32_t in;
        int16_t out;
    };
    const Case cases[] = {
        {5, 100000, 3125}, {5, -100000, -3125}, {10, 100000, 32767}, {12, -100000, -32768},
        {0, 100000, 0},    {-3, 5, 0},          {9, 70000, 32767},   {1, 1 << 20, 2048},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        g_Config.iGlobalVolume = c.volume;
        auto resampler = FreshResampler();
        // The second frame is there to be the one that stays behind, so that the first can be
        // taken.
        const int32_t block[4] = {c.in, c.in, 0, 0};
        resampler->QueueBlock(block, 2);
        const std::vector<int16_t> out = Take(*resampler, 1);
        EXPECT_EQ(out[0], c.out);
        EXPECT_EQ(out[1], c.out);
    }
}

TEST_F(AudioMixTest, BlockConversionsGiveTheScalarResultForEveryLengthAndShift) {
    // The seed is fixed so that a failure can be repeated with the same input.
    std::mt19937 random(7);
    // The range reaches well past 16 bits, so saturation still occurs after shifts of 1 and 2.
    // From a shift of 3 on, 200000 becomes 25000 and fits, which tests the plain values.
    std::uniform_int_distribution<int32_t> value(-200000, 200000);
    for (int length = 0; length <= 37; length++) {
        std::vector<int32_t> in(length);
        for (int32_t &v : in)
            v = value(random);
        if (length > 2) {
            // The extremes exceed 16 bits even after a shift of 9, where INT32_MIN is still
            // -4194304.
            in[0] = INT32_MIN;
            in[1] = INT32_MAX;
        }
        // The extra element is a guard: it must keep 0x5555, which shows that a conversion writes
        // no more than length values.
        std::vector<int16_t> out(length + 1, 0x5555);
        ConvertMixToS16(out.data(), in.data(), length);
        for (int i = 0; i < length; i++)
            ASSERT_EQ(out[i], std::clamp(in[i], -32768, 32767)) << length << " " << i;
        EXPECT_EQ(out[length], 0x5555);
        for (int shift = 1; shift <= 9; shift++) {
            ConvertMixToS16Shifted(out.data(), in.data(), length, shift);
            for (int i = 0; i < length; i++)
                ASSERT_EQ(out[i], std::clamp(in[i] >> shift, -32768, 32767)) << length << " " << shift;
            EXPECT_EQ(out[length], 0x5555);
        }
    }
}

TEST_F(AudioMixTest, OnlyDisplaysNearButNotAt60HzMoveTheInputRate) {
    // Inside the range the rate is 44100 * millihertz / 60000, rounded down: 59940 gives 44055.
    // The bounds 55000 and 65000 still count as near, while 70000 and the unknown rate -1 leave
    // 44100 unchanged.
    const std::pair<int, int> cases[] = {{-1, 44100},    {60000, 44100}, {59940, 44055},
                                         {65000, 47775}, {55000, 40425}, {70000, 44100}};
    for (const auto &[millihertz, rate] : cases)
        EXPECT_EQ(HostAudioResampler::InputRateForRefresh(millihertz), rate) << millihertz;
    EXPECT_EQ(FreshResampler()->InputSampleRate(), 44100);
}

TEST_F(AudioMixTest, ResamplingSteersTheRateByTheFillLevelAndInterpolates) {
    auto resampler = FreshResampler();
    // 2048 constant frames: the smoothed level is 64 after one pull, far below 1680, so the
    // rate is pulled down by the full 200 Hz.
    std::vector<int32_t> block;
    for (int i = 0; i < 2048; i++) {
        block.push_back(1000);
        block.push_back(-2000);
    }
    resampler->QueueBlock(block.data(), 2048);
    std::vector<int16_t> out(2 * 480);
    EXPECT_EQ(resampler->Render(out.data(), 480, 0, 48000), 480);
    EXPECT_FLOAT_EQ(resampler->SmoothedFillLevel(), 64.0f);
    EXPECT_FLOAT_EQ(resampler->CurrentOutputRate(), 43900.0f);
    // Interpolating between equal frames must give the same frame at any position, so a wrong
    // weight or a mix-up of the sides shows here despite the odd step.
    for (int i = 0; i < 480; i++) {
        ASSERT_EQ(out[2 * i], 1000) << i;
        ASSERT_EQ(out[2 * i + 1], -2000) << i;
    }
    // step = 43900 / 48000 in 16.16: 59937; 480 steps take 438 whole frames.
    EXPECT_EQ(resampler->BufferedValues(), 2u * (2048 - 480u * 59937 / 65536));
    EXPECT_EQ(resampler->UnderrunCount(), 0u);

    // Between a frame of 0 and one of 0x4000 at half a step the output is halfway.
    auto ramp = FreshResampler();
    const int32_t two[8] = {0, 0, 0x4000, -0x4000, 0x4000, -0x4000, 0x4000, -0x4000};
    ramp->QueueBlock(two, 4);
    int16_t half[6] = {};
    // At twice the input rate a step moves half a frame (less the 200 Hz the low level steers by).
    EXPECT_EQ(ramp->Render(half, 3, 0, 88200), 3);
    // The first output lies exactly on the first queued frame, before any step is taken.
    EXPECT_EQ(half[0], 0);
    EXPECT_EQ(half[1], 0);
    // One step moves 43900 / 88200 of a frame, about 0.498, which gives 8154. An exact half would
    // be 8192, so the tolerance of 1 also proves that the steering was applied.
    EXPECT_NEAR(half[2], 0x4000 * 43900 / 88200, 1);
    EXPECT_NEAR(half[3], -0x4000 * 43900 / 88200, 1);
}

TEST_F(AudioMixTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListing) {
    std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("audio/audio_tables.txt");
    // The counts guard against rows missing from both the tables and the listing. A table that was
    // not seen at all reads as 0 here and fails too.
    EXPECT_EQ(rowsSeen["sceAudio"], 36);
    EXPECT_EQ(rowsSeen["sceAudioRouting"], 4);
    EXPECT_EQ(rowsSeen["sceVaudio"], 8);
}

}  // namespace
