// The audio channels as guest programs reach them: reservations and their rules, output calls
// that queue, refuse or wait, waits that the mix ends and releases that cut them short, the
// shared channel 8 of Output2, SRC and VAUDIO, and the routing rows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"

namespace {

using audio_test::AudioTest;
using audio_test::CallAndRecord;
using audio_test::CallLines;
using audio_test::ExpectedCall;
using kernel_test::Records;

// This address is written twice, as a number for writes from the test side and as text pasted into
// the guest calls, so both constants must change together. Otherwise the guest would play memory
// that WriteRamp never filled.
constexpr uint32_t kPcm = 0x08A10000;
const std::string kPcmText = "0x08A10000";

// Stereo frames whose left value is the frame number and right value its negative.
void WriteRamp(uint32_t address, int frames) {
    // A frame takes four bytes, left at offset 0 and right at offset 2. Frame 0 becomes 1 and
    // 0xFFFF (-1), frame 63 becomes 64 and -64. Counting from 1 keeps every sample of the short
    // ramps used here different from zero, so it can be told from silence.
    for (int i = 0; i < frames; i++) {
        WriteGuestU16(static_cast<uint16_t>(i + 1), address + 4 * i);
        WriteGuestU16(static_cast<uint16_t>(-(i + 1)), address + 4 * i + 2);
    }
}

// The ring's queued values, oldest first.
std::vector<int16_t> Queued(int number) {
    // Copies without consuming: head and count stay as they are, so a test may look at the queue
    // at any point after the run.
    const AudioSampleRing &ring = audioChannels[number].ring;
    std::vector<int16_t> values;
    // The count is in single values, not frames, so 256 stereo frames give 512 entries. The mask
    // wraps an index past the end of the storage back to its start, which works only while
    // kCapacity is a power of two.
    for (int32_t i = 0; i < ring.count; i++)
        values.push_back(ring.storage[(ring.head + i) & (AudioSampleRing::kCapacity - 1)]);
    return values;
}

// The rows form one sequence, each depending on the reservations left by those before it. The
// search hands out 7 and 6, channels 0 and 1 are then taken by number, and the next searches find
// 5, 4, 3 and 2. Moving a row changes the numbers expected after it.
TEST_F(AudioTest, ReservationsFollowTheirRulesAndAFreeChannelIsSearchedFromTheTop) {
    // CallLines fills this list with the expected result of each row, in call order, while it
    // builds the guest text. RunMain then executes that text, and the recorded results must match
    // the list one for one.
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 7},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0x10"}, 6},
        {"sceAudio.sceAudioChReserve", {"0", "64", "0"}, 0},
        {"sceAudio.sceAudioChReserve", {"0", "64", "0"}, kErrorAudioInvalidChannel},  // taken
        {"sceAudio.sceAudioChReserve", {"8", "64", "0"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioChReserve", {"1", "0", "0"}, kErrorAudioOutputSampleDataSizeNotAligned},
        {"sceAudio.sceAudioChReserve", {"1", "63", "0"}, kErrorAudioOutputSampleDataSizeNotAligned},
        {"sceAudio.sceAudioChReserve", {"1", "0x10000", "0"}, kErrorAudioOutputSampleDataSizeNotAligned},
        {"sceAudio.sceAudioChReserve", {"1", "0xFFC0", "0x20"}, kErrorAudioInvalidFormat},
        {"sceAudio.sceAudioChReserve", {"1", "0xFFC0", "0"}, 1},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 5},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 4},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 3},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 2},
        // Channel 0 is free again but never chosen for the asking.
        {"sceAudio.sceAudioChRelease", {"0"}, 1},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, kErrorAudioNoChannelsAvailable},
        {"sceAudio.sceAudioChRelease", {"0"}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioChRelease", {"8"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioChRelease", {"-1"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioChRelease", {"4"}, 1},
        {"sceAudio.sceAudioChReserve", {"-1", "64", "0"}, 4},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    // 0xFFC0 is 0x10000 - 64, the largest multiple of 64 below the refused 0x10000. That this
    // reservation succeeded also shows that the refused attempts on channel 1 before it did not
    // leave the channel taken.
    EXPECT_EQ(audioChannels[1].sampleCount, 0xFFC0u);
    EXPECT_EQ(audioChannels[6].format, kAudioFormatMono);
    EXPECT_TRUE(log_->Contains("sceAudioChReserve - no channels remaining"));
    // The log prints arguments as eight hex digits, so 0x3f is the refused count of 63.
    EXPECT_TRUE(log_->Contains("sceAudioChReserve(00000001, 0000003f, 00000000) - invalid sample count"));
}

// The order of checks shows where one call has two faults: channel 8 with volume 0x10000 answers
// the volume error, and only with a valid volume does it answer the channel error. The code for an
// unreserved channel also differs by call: setting the length or an output gives ChannelNotInit,
// changing config or volume gives ChannelNotReserved, and asking for the rest length simply gives
// 0.
TEST_F(AudioTest, ChannelSettingsAndOutputCallsCheckVolumeThenChannelThenReservation) {
    // 256 frames match the length set later by sceAudioSetChannelDataLen, not the 128 of the
    // reservation. The output takes the newer length, which is why it answers 256.
    WriteRamp(kPcm, 256);
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"2", "128", "0"}, 2},
        {"sceAudio.sceAudioSetChannelDataLen", {"8", "64"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioSetChannelDataLen", {"3", "64"}, kErrorAudioChannelNotInit},
        {"sceAudio.sceAudioSetChannelDataLen", {"2", "65"}, kErrorAudioOutputSampleDataSizeNotAligned},
        {"sceAudio.sceAudioSetChannelDataLen", {"2", "0x10000"}, kErrorAudioOutputSampleDataSizeNotAligned},
        {"sceAudio.sceAudioSetChannelDataLen", {"2", "256"}, 0},
        {"sceAudio.sceAudioChangeChannelConfig", {"8", "0"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioChangeChannelConfig", {"3", "0"}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioChangeChannelVolume", {"8", "0x10000", "0"}, kErrorAudioInvalidVolume},
        {"sceAudio.sceAudioChangeChannelVolume", {"8", "0", "0"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioChangeChannelVolume", {"3", "0", "0"}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioChangeChannelVolume", {"2", "0x1000", "0x2000"}, 0},
        {"sceAudio.sceAudioGetChannelRestLen", {"8"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioGetChannelRestLength", {"-1"}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioGetChannelRestLen", {"3"}, 0},
        {"sceAudio.sceAudioOutput", {"2", "0x10000", kPcmText}, kErrorAudioInvalidVolume},
        {"sceAudio.sceAudioOutputBlocking", {"8", "0x8000", kPcmText}, kErrorAudioInvalidChannel},
        {"sceAudio.sceAudioOutput", {"3", "0x8000", kPcmText}, kErrorAudioChannelNotInit},
        {"sceAudio.sceAudioOutputPanned", {"2", "0x8000", "0x10000", kPcmText}, kErrorAudioInvalidVolume},
        {"sceAudio.sceAudioOutputPannedBlocking", {"2", "-1", "0x8000", kPcmText}, kErrorAudioInvalidVolume},
        {"sceAudio.sceAudioOutputPannedBlocking", {"3", "0x8000", "0x8000", kPcmText}, kErrorAudioChannelNotInit},
        // A negative side of the plain panned call keeps the stored volume.
        {"sceAudio.sceAudioOutputPanned", {"2", "-1", "0x8000", kPcmText}, 256},
        {"sceAudio.sceAudioGetChannelRestLength", {"2"}, 256},
        // Queued values make a non-blocking output busy.
        {"sceAudio.sceAudioOutput", {"2", "0x8000", kPcmText}, kErrorAudioChannelBusy},
        {"sceAudio.sceAudioGetChannelRestLen", {"2"}, 256},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    const std::vector<int16_t> queued = Queued(2);
    // Each of the 256 frames queues two values. The check is fatal because the loop below indexes
    // the vector without bounds checks.
    ASSERT_EQ(queued.size(), 512u);
    // Left at 0x1000 (1/8), right at unity.
    for (int i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        // The shift drops the fraction: frame 7 gives 7 * 0x1000 >> 15 = 0, frame 8 gives 1 and
        // frame 256 gives 32. The 0x1000 is the stored left volume, kept because the call passed
        // -1 for that side.
        EXPECT_EQ(queued[2 * i], static_cast<int16_t>(((i + 1) * 0x1000) >> 15));
        // The right side uses the 0x8000 passed with the call instead of the stored 0x2000. With
        // the stored volume, a quarter, the last frame would be -64 and not -256.
        EXPECT_EQ(queued[2 * i + 1], static_cast<int16_t>(-(i + 1)));
    }
    // Unlike the plain panned call, the blocking one treats a volume of -1 as an error.
    EXPECT_TRUE(log_->Contains("sceAudioOutputPannedBlocking() - invalid volume"));
    EXPECT_TRUE(log_->Contains("sceAudioOutput(00000003, 00008000, 08a10000) - channel not reserved"));
    // Successful calls are logged too, with the result in front; 0x100 is the new length of 256.
    EXPECT_TRUE(log_->Contains("00000000 = sceAudioSetChannelDataLen(00000002, 00000100)"));
}

// The second block goes behind the first, making 128 frames queued. One mix takes 64 of them, the
// caller wakes, and the last query sees the other 64.
TEST_F(AudioTest, ABlockingOutputWaitsForTheMixAndStillQueuesItsBlock) {
    WriteRamp(kPcm, 64);
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"0", "64", "0"}, 0},
        // Without a buffer nothing is queued, but a numbered channel still answers its count.
        {"sceAudio.sceAudioOutput", {"0", "0x8000", "0"}, 64},
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 0},
        {"sceAudio.sceAudioOutput", {"0", "0x8000", kPcmText}, 64},
        {"sceAudio.sceAudioOutput", {"0", "0x8000", kPcmText}, kErrorAudioChannelBusy},
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 64},
        // Queued at once; the call returns when the mix has taken the first block.
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, 64},
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 64},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    // One record per call, so index 5 is the query just before the blocking output and index 6 is
    // the result of that output. The fatal check guards the indexing below.
    ASSERT_EQ(Records().size(), 8u);
    const int64_t interval = __AudioUpdateIntervalCycles();
    EXPECT_EQ(interval, 322176);
    // The calls up to here finish before the first mix, so none of them had to wait. The blocking
    // output is recorded after the first mix and before the second, which shows that a single mix
    // was enough to wake it.
    EXPECT_LT(Records()[5].ticks, static_cast<uint64_t>(interval));
    EXPECT_GE(Records()[6].ticks, static_cast<uint64_t>(interval));
    EXPECT_LT(Records()[6].ticks, static_cast<uint64_t>(2 * interval));
    // A woken thread must also leave the channel's waiting list, or a later mix or release would
    // find a stale entry.
    EXPECT_TRUE(audioChannels[0].waitingThreads.empty());
}

// At the highest latency setting a blocking output returns when half the queued frames are
// still to be mixed.
class AudioLatencyTwoTest : public AudioTest {
protected:
    int Latency() const override { return 2; }
};

// The first output meets an empty queue and the second brings it to 256 frames. One mix of 64
// leaves 192, and that is already enough to wake the caller. No ramp is written, as only counts
// and times are checked.
TEST_F(AudioLatencyTwoTest, ABlockingOutputWakesWithHalfTheQueueLeft) {
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"0", "128", "0"}, 0},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, 128},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, 128},
        // One 64-frame block of the first output was mixed.
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 192},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    const uint64_t interval = static_cast<uint64_t>(__AudioUpdateIntervalCycles());
    ASSERT_EQ(Records().size(), 4u);
    // Waiting for the whole first block of 128 frames would take two mixes. The upper bound of two
    // intervals tells the early wake from that case.
    EXPECT_GE(Records()[2].ticks, interval);
    EXPECT_LT(Records()[2].ticks, 2 * interval);
}

// The first blocking output succeeds because nothing is queued ahead of it and no wait is needed.
// The second would have to wait and answers an error, yet its block is in the queue: the rest
// length is 64 + 64 = 128. A caller that repeated the call after this error would queue the block
// twice.
TEST_F(AudioTest, WithDispatchSuspendedABlockingOutputCannotWaitButQueues) {
    WriteRamp(kPcm, 64);
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"0", "64", "0"}, 0},
        {"ThreadManForUser.sceKernelSuspendDispatchThread", {}, 1},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, 64},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, kErrorAudioCannotWait},
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 128},
        {"ThreadManForUser.sceKernelResumeDispatchThread", {"1"}, 0},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    // The refused wait must not leave the thread on the list, since it never went to sleep.
    EXPECT_TRUE(audioChannels[0].waitingThreads.empty());
}

TEST_F(AudioTest, AFullChannelQueueRefusesABlockInsteadOfOverwritingIt) {
    // Two of the largest blocks fill the ring but for 0x100 values; a third does not fit.
    std::vector<uint32_t> expected;
    // A block of 0xFFC0 frames takes 0x1FF80 values, so two take 0x3FF00. Dispatch is suspended so
    // that the second call returns at once instead of waiting for the mix to drain the queue. The
    // error then tells the cases apart: CannotWait means the block was queued, ChannelBusy means
    // it was not. The rest length, in frames, stays at two blocks after the third call.
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"0", "0xFFC0", "0"}, 0},
        {"ThreadManForUser.sceKernelSuspendDispatchThread", {}, 1},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, 0xFFC0},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, kErrorAudioCannotWait},
        {"sceAudio.sceAudioOutputBlocking", {"0", "0x8000", kPcmText}, kErrorAudioChannelBusy},
        {"sceAudio.sceAudioGetChannelRestLen", {"0"}, 0x1FF80},
        {"ThreadManForUser.sceKernelResumeDispatchThread", {"1"}, 0},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_TRUE(log_->Contains("Channel 0 queue full"));
}

// Main fills the queue with one block, starts a worker that blocks behind it, and releases the
// channel while the worker is still waiting. Calls are recorded one by one here, since the results
// come from two threads.
TEST_F(AudioTest, ReleasingAChannelWakesItsWaiterWithNotReserved) {
    WriteRamp(kPcm, 64);
    std::string source = "main:\n";
    source += CallAndRecord("sceAudio.sceAudioChReserve", {"1", "64", "0"});
    source += CallAndRecord("sceAudio.sceAudioOutputBlocking", {"1", "0x8000", kPcmText});
    // Main starts the worker and then delays, which gives the worker time to queue its block and
    // begin its wait. The rest length of 128 read next confirms that it got that far; without it
    // the release would find no waiter.
    source += R"(
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 0
    li $a1, 0
    SYS(delay)
)";
    source += CallAndRecord("sceAudio.sceAudioGetChannelRestLen", {"1"});
    source += CallAndRecord("sceAudio.sceAudioChRelease", {"1"});
    // The second delay keeps main from ending the run before the woken worker has recorded its
    // result. The worker's code stands after the done call so that main does not run into it.
    source += R"(
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    SYS(done)
worker:
)";
    source += CallAndRecord("sceAudio.sceAudioOutputBlocking", {"1", "0x8000", kPcmText});
    source += "    li $a0, 0\n    SYS(exit)\n";
    RunMain(source);
    const auto values = Values();
    // Four records come from main (reserve, output, rest length, release) and one from the worker.
    ASSERT_EQ(values.size(), 5u);
    // The first record precedes the start of the worker, so its thread must be main.
    const SceUID main = values[0].first;
    // The worker queued behind the first block and waited; the release ended its wait.
    EXPECT_EQ(values[0], std::make_pair(main, 1u));
    EXPECT_EQ(values[1], std::make_pair(main, 64u));
    EXPECT_EQ(values[2], std::make_pair(main, 128u));
    // Main's release result and the worker's error may be recorded in either order, depending on
    // which thread runs first after the wake. Both are therefore searched for and not compared by
    // position.
    std::vector<std::pair<SceUID, uint32_t>> rest(values.begin() + 3, values.end());
    EXPECT_NE(std::find(rest.begin(), rest.end(), std::make_pair(main, 1u)), rest.end());
    const auto worker = std::find_if(rest.begin(), rest.end(), [&](const auto &v) { return v.first != main; });
    ASSERT_NE(worker, rest.end());
    // The worker does not get the block length of 64, although its block had been queued.
    EXPECT_EQ(worker->second, kErrorAudioChannelNotReserved);
    EXPECT_FALSE(audioChannels[1].reserved);
    // Both queued blocks, 256 values in all, are dropped by the release.
    EXPECT_EQ(audioChannels[1].ring.count, 0);
}

// Only the first four samples are given values, because only the eight values they turn into are
// compared.
TEST_F(AudioTest, MonoBlocksQueueEachSampleScaledToBothSides) {
    WriteGuestU16(0x4000, kPcm);
    WriteGuestU16(0x8000, kPcm + 2);  // -32768
    WriteGuestU16(0x7FFF, kPcm + 4);
    WriteGuestU16(0xFFFF, kPcm + 6);  // -1
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioChReserve", {"3", "64", "0x10"}, 3},
        {"sceAudio.sceAudioOutputPanned", {"3", "0x8000", "0xFFFF", kPcmText}, 64},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    const std::vector<int16_t> queued = Queued(3);
    // The 64 mono samples are doubled to 128 values, in left and right pairs.
    ASSERT_EQ(queued.size(), 128u);
    // Unity on the left, 0xFFFF (just under double) on the right, saturating.
    const std::vector<int16_t> first(queued.begin(), queued.begin() + 8);
    // On the right, 0x4000 * 0xFFFF >> 15 is 0x7FFF without clamping. The next two samples leave
    // the 16-bit range, at -65535 and 65533, and are clamped to -32768 and 0x7FFF. The last one
    // gives -65535 >> 15 = -2, since the shift rounds down; a division would round to -1.
    EXPECT_EQ(first, (std::vector<int16_t>{0x4000, 0x7FFF, -32768, -32768, 0x7FFF, 0x7FFF, -1, -2}));
}

// A mono block whose range leaves memory costs one line for the whole block: its samples that lie
// in memory are queued, the others as 0.
TEST_F(AudioTest, AMonoBlockOverABadRangeLogsOnceAndKeepsTheSamplesInMemory) {
    // A sample is two bytes, so the block spans 0x80 bytes. The first address lies four bytes
    // below 0x04800000, which leaves samples 0 and 1 in memory. The second lies eight bytes below
    // 0x00010000, so samples 0 to 3 miss and sample 4 is the first inside. The message depends on
    // the start: a mapped start reports the range, an unmapped one reports the address.
    const struct {
        const char *address;
        const char *line;
        uint32_t firstInMemory, lastInMemory;  // sample indices, [first, last)
    } cases[] = {
        // The last two samples of the VRAM window's last mirror.
        {"0x047FFFFC", "GetPointer range 047ffffc size 00000080 leaves its view", 0, 2},
        // Unmapped space, then the scratchpad from its first byte.
        {"0x0000FFF8", "Unknown GetPointer 0000fff8", 4, 64},
        {"0xC8A00000", "Unknown GetPointer c8a00000", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // Each case needs a fresh fixture, because channel 3 would otherwise still be reserved and
        // the log counts would add up. The framework has already called SetUp before the first
        // pass and calls TearDown after the last, so the calls stay paired.
        TearDown();
        SetUp();
        const uint32_t address = static_cast<uint32_t>(std::stoul(c.address, nullptr, 16));
        // Only samples that lie in memory are written. The last case has an empty range and writes
        // nothing.
        for (uint32_t i = c.firstInMemory; i < c.lastInMemory; i++)
            WriteGuestU16(static_cast<uint16_t>(0x100 + i), address + 2 * i);
        std::vector<uint32_t> expected;
        std::string source = "main:\n" + CallLines({
            {"sceAudio.sceAudioChReserve", {"3", "64", "0x10"}, 3},
            {"sceAudio.sceAudioOutputPanned", {"3", "0x8000", "0x4000", c.address}, 64},
        }, expected);
        RunMain(source + "    SYS(done)\n");
        EXPECT_EQ(RecordedValues(), expected);
        std::vector<int16_t> values;
        for (uint32_t i = 0; i < 64; i++) {
            const int16_t sample = i >= c.firstInMemory && i < c.lastInMemory ? int16_t(0x100 + i) : 0;
            values.push_back(sample);
            // The right volume 0x4000 is one half. The samples are never negative, so the division
            // agrees with the mixer's shift: 0x103 (259) gives 129.
            values.push_back(static_cast<int16_t>(sample / 2));
        }
        EXPECT_EQ(Queued(3), values);
        // Counting every memory line, and not only the expected text, shows that the missing
        // samples do not each add a line.
        EXPECT_EQ(log_->Count("[MM]"), 1);
        EXPECT_EQ(log_->Count(c.line), 1);
    }
}

// The three front ends compete for one channel, so each section has to release it before the next
// can reserve it. VAUDIO answers its own error code only when it holds the channel through its own
// flag; if Output2 holds it, the general AlreadyReserved code comes back. The size rows mark
// Output2's limits: 16 and 4112 are refused, 17 is accepted.
TEST_F(AudioTest, ChannelEightIsSharedByOutput2SrcAndVaudio) {
    WriteRamp(kPcm, 64);
    // The mono sample sits 0x1000 bytes above the ramp, clear of its 256 bytes. The address text
    // below must stay equal to kPcm + 0x1000.
    WriteGuestU16(0x1234, kPcm + 0x1000);
    // The recorder has to exist before the program runs in order to catch the reports it makes.
    hle_test::ReportRecorder reports;
    const std::string mono = "0x08A11000";
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        // Nothing reserved: blocking outputs and the queries refuse.
        {"sceAudio.sceAudioOutput2OutputBlocking", {"0x8000", kPcmText}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioSRCOutputBlocking", {"0x8000", kPcmText}, kErrorAudioChannelNotReserved},
        {"sceVaudio.sceVaudioOutputBlocking", {"0x8000", kPcmText}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioOutput2GetRestSample", {}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioOutput2ChangeLength", {"100"}, kErrorAudioChannelNotReserved},
        {"sceAudio.sceAudioSRCChRelease", {}, kErrorAudioChannelNotReserved},
        {"sceVaudio.sceVaudioChRelease", {}, kErrorAudioChannelNotReserved},
        // Output2
        {"sceAudio.sceAudioOutput2Reserve", {"16"}, kErrorAudioInvalidSize},
        {"sceAudio.sceAudioOutput2Reserve", {"4112"}, kErrorAudioInvalidSize},
        {"sceAudio.sceAudioOutput2Reserve", {"17"}, 0},
        {"sceAudio.sceAudioOutput2Reserve", {"64"}, kErrorAudioChannelAlreadyReserved},
        {"sceAudio.sceAudioOutput2ChangeLength", {"16"}, kErrorAudioInvalidSize},
        {"sceAudio.sceAudioOutput2ChangeLength", {"64"}, 0},
        {"sceAudio.sceAudioOutput2OutputBlocking", {"0x100000", kPcmText}, kErrorAudioInvalidVolume},
        {"sceAudio.sceAudioOutput2OutputBlocking", {"0xFFFFF", "0"}, 0},
        {"sceAudio.sceAudioOutput2OutputBlocking", {"0x8000", kPcmText}, 64},
        {"sceAudio.sceAudioOutput2GetRestSample", {}, 64},
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, kErrorAudioChannelAlreadyReserved},
        {"sceAudio.sceAudioOutput2Release", {}, 0},
        // SRC
        {"sceAudio.sceAudioSRCChReserve", {"64", "48000", "4"}, kErrorAudioUnsupportedFormat},
        {"sceAudio.sceAudioSRCChReserve", {"64", "48000", "1"}, kErrorAudioInvalidSize},
        {"sceAudio.sceAudioSRCChReserve", {"16", "48000", "2"}, kErrorAudioInvalidSize},
        {"sceAudio.sceAudioSRCChReserve", {"64", "48000", "2"}, 0},
        {"sceAudio.sceAudioSRCChReserve", {"64", "48000", "2"}, kErrorAudioChannelAlreadyReserved},
        {"sceAudio.sceAudioSRCChRelease", {}, 0},
        // VAUDIO keeps its own flag.
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, 0},
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, kErrorVaudioAlreadyReserved},
        {"sceVaudio.sceVaudioChRelease", {}, 0},
        {"sceVaudio.sceVaudioChRelease", {}, kErrorAudioChannelNotReserved},
        {"sceVaudio.sceVaudioChReserve", {"64", "44100", "1"}, 0},
        {"sceVaudio.sceVaudioOutputBlocking", {"0x8000", mono}, 64},
        {"sceAudio.sceAudioOutput2GetRestSample", {}, 64},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    // Format 1 is mono: the sample on both sides.
    const std::vector<int16_t> queued = Queued(kAudioChannel2);
    // Only the VAUDIO block is left. The ramp queued through Output2 went with its release,
    // otherwise the first value would be 1 and the rest length 128.
    ASSERT_EQ(queued.size(), 128u);
    EXPECT_EQ(queued[0], 0x1234);
    EXPECT_EQ(queued[1], 0x1234);
    // The SRC reservation had switched the rate to 48000, and the later VAUDIO reservation at
    // 44100 switched it back.
    EXPECT_EQ(__AudioOutputSampleRate(), 44100);
    // The 0x64 is the length 100 of the refused call, not the accepted length 64, which would
    // print as 0x40. The space at the end belongs to the message.
    EXPECT_TRUE(log_->Contains("sceAudioOutput2ChangeLength(00000064) - channel not reserved "));
    const auto texts = reports.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Switching audio frequency to 48000"), texts.end());
}

// Channel and flag can disagree. After the Output2 release the channel is free, but VAUDIO still
// refuses because its flag is set, while Output2 can reserve. The VAUDIO release then clears the
// flag and also frees the channel that Output2 had reserved, so the next VAUDIO reservation
// succeeds.
TEST_F(AudioTest, AReleaseByAnotherFrontEndLeavesTheVaudioFlagSet) {
    std::vector<uint32_t> expected;
    std::string source = "main:\n" + CallLines({
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, 0},
        {"sceAudio.sceAudioOutput2Release", {}, 0},
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, kErrorVaudioAlreadyReserved},
        {"sceAudio.sceAudioOutput2Reserve", {"256"}, 0},
        {"sceVaudio.sceVaudioChRelease", {}, 0},
        {"sceVaudio.sceVaudioChReserve", {"256", "44100", "2"}, 0},
        {"sceAudio.sceAudioOutput2Reserve", {"256"}, kErrorAudioChannelAlreadyReserved},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
}

TEST_F(AudioTest, FrequencyRoutingAndTheRowsWithoutWork) {
    hle_test::ReportRecorder reports;
    std::vector<uint32_t> expected;
    // The setters of sceAudioRouting answer the value they replace: setting 7 and then 8 gives the
    // initial 1 and then 7. The volume mode goes the same way with 1 and 2. Rows without work
    // differ as well, since sceAudioSetVolumeOffset answers 0 but sceAudioOneshotOutput answers an
    // error.
    std::string source = "main:\n" + CallLines({
        {"sceAudio.sceAudioInit", {}, 0},
        {"sceAudio.sceAudioEnd", {}, 0},
        {"sceAudio.sceAudioSetVolumeOffset", {}, 0},
        {"sceAudio.sceAudioSetFrequency", {"44100"}, 0},
        {"sceAudio.sceAudioSetFrequency", {"22050"}, kErrorAudioInvalidFrequency},
        {"sceAudio.sceAudioSetFrequency", {"48000"}, 0},
        {"sceAudio.sceAudioOneshotOutput", {}, kErrorUnimplementedSyscall},
        // The routing rows of sceAudio keep their values...
        {"sceAudio.sceAudioRoutingSetMode", {"5"}, 1},
        {"sceAudio.sceAudioRoutingGetMode", {}, 5},
        {"sceAudio.sceAudioRoutingSetVolumeMode", {"3"}, 1},
        {"sceAudio.sceAudioRoutingGetVolumeMode", {}, 3},
        // ...apart from those of sceAudioRouting, whose getters always answer 0.
        {"sceAudioRouting.sceAudioRoutingSetMode", {"7"}, 1},
        {"sceAudioRouting.sceAudioRoutingSetMode", {"8"}, 7},
        {"sceAudioRouting.sceAudioRoutingGetMode", {}, 0},
        {"sceAudioRouting.sceAudioRoutingSetVolumeMode", {"2"}, 1},
        {"sceAudioRouting.sceAudioRoutingSetVolumeMode", {"4"}, 2},
        {"sceAudioRouting.sceAudioRoutingGetVolumeMode", {}, 0},
        {"sceVaudio.sceVaudioSetEffectType", {"1", "2"}, 0},
        {"sceVaudio.sceVaudioSetAlcMode", {"3"}, 0},
    }, expected);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(RecordedValues(), expected);
    EXPECT_EQ(__AudioOutputSampleRate(), 48000);
    // 0x5622 is the refused 22050.
    EXPECT_TRUE(log_->Contains("sceAudioSetFrequency(00005622) - invalid frequency (must be 44.1 or 48 khz)"));
    EXPECT_TRUE(log_->Contains("UNIMPL sceAudioSetVolumeOffset()"));
    const auto texts = reports.texts();
    // These texts must match whole reports, not parts of them. The routing setter prints its
    // argument as eight hex digits, the VAUDIO rows print theirs in decimal.
    for (const char *text : {"Switching audio frequency to 48000", "sceAudioRoutingSetMode(00000005)",
                             "sceAudioRoutingGetVolumeMode()", "UNIMPL sceVaudioSetEffectType(1, 2)",
                             "UNIMPL sceVaudioSetAlcMode(3)"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    // 44.1 kHz is no news.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Switching audio frequency to 44100"), texts.end());
}

}  // namespace
