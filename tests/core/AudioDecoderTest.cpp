// The shared audio frame decoder against ffmpeg's own decoding of clips that ffmpeg encoded,
// its failures, the FFmpeg log hook, and the MP3/AAC stream context on guest memory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "AudioFixtures.h"
#include "Core/HW/FFmpegLayer.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "GuestMemoryTestSupport.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using audio_test::ClipSpec;
using test_support::LogCapture;
using test_support::TempDir;

std::string ReadAll(const std::string &path) {
    return test_support::ReadFile(path);
}

TEST(AudioCodecTypeTest, NamesAndValidity) {
    // Both edges of the accepted range are in the table: 0x0FFF and 0x1004 sit just outside 0x1000
    // to 0x1003. A type outside it still gets a printable name, so a caller can log the name
    // without checking validity first.
    const struct {
        uint32_t type;
        const char *name;
        bool valid;
    } cases[] = {{0x1000, "AT3+", true}, {0x1001, "AT3", true}, {0x1002, "MP3", true}, {0x1003, "AAC", true},
                 {0x1004, "(unk)", false}, {0x0FFF, "(unk)", false}, {0xFFF, "(unk)", false},
                 {0, "(unk)", false}, {0xFFFFFFFF, "(unk)", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(AudioCodecName(c.type), c.name);
        EXPECT_EQ(IsValidAudioCodec(c.type), c.valid);
    }
}

// Frame by frame through the decoder, the clips come out as ffmpeg decodes the whole file to the
// byte, and the codec context ends up with the stream's own rate and channel count.
TEST(SimpleAudioDecTest, DecodesClipsAsFfmpegDoes) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const struct {
        ClipSpec clip;
        int outputRate;
    } cases[] = {
        {{"mp3_stereo", PSP_CODEC_MP3, 44100, 2, 1.5}, 44100},
        {{"mp3_mono", PSP_CODEC_MP3, 44100, 1, 1.0}, 44100},
        {{"mp3_48k", PSP_CODEC_MP3, 48000, 2, 1.0}, 48000},
        {{"mp3_mpeg2", PSP_CODEC_MP3, 22050, 2, 1.0}, 22050},
        {{"aac_stereo", PSP_CODEC_AAC, 44100, 2, 1.5}, 44100},
        {{"aac_mono", PSP_CODEC_AAC, 44100, 1, 1.0}, 44100},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip.name);
        const std::string path = audio_test::MakeClip(dir, c.clip);
        const std::string expected = audio_test::FfmpegPcm(path, c.outputRate);
        // The shortest clip here, one second at 22050 Hz, is about 22050 * 4 = 88200 bytes of
        // stereo s16. The floor keeps two nearly empty outputs from passing as equal.
        ASSERT_GT(expected.size(), 40000u);
        const audio_test::Probe probe = audio_test::FfprobeStream(path);
        EXPECT_EQ(probe.rate, c.clip.rate);
        EXPECT_EQ(probe.channels, c.clip.channels);

        SimpleAudioDec decoder(c.clip.type, 44100, 2);
        // The output rate is set before the first frame and matches the rate given to FfmpegPcm,
        // which is the clip's own. No rate conversion takes part, but a mono clip is still widened
        // to stereo on both sides.
        decoder.outputSampleRate = c.outputRate;
        const audio_test::Decoded decoded = audio_test::DecodeStream(decoder, ReadAll(path));
        EXPECT_FALSE(decoded.failed);
        EXPECT_EQ(decoded.pcm.size(), expected.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both PCM strings, hundreds of
        // kilobytes of binary, on a mismatch.
        EXPECT_TRUE(decoded.pcm == expected) << "PCM differs from ffmpeg's";
        EXPECT_EQ(decoder.codecCtx->sample_rate, probe.rate);
        EXPECT_EQ(ffmpeg_layer::Channels(decoder.codecCtx), probe.channels);
        // outSamples counts 16-bit values over both channels and here describes the last frame
        // decoded. An MP3 frame at 44100 Hz gives 2 * 1152 = 2304, one at 22050 Hz has half the
        // samples and gives 1152, and an AAC frame gives 2048.
        EXPECT_EQ(decoder.outSamples, 2 * (c.clip.type == PSP_CODEC_MP3 ? (c.clip.rate < 32000 ? 576 : 1152) : 1024));
    }
}

// A 48 kHz or mono stream comes out as 44.1 kHz stereo: the same samples ffmpeg's resampler makes.
// A frame yields no more samples than it has: an upsampled stream's surplus waits in the
// resampler, and draining it at the end gives the rest, in blocks of at most a frame, up to the
// last sample.
TEST(SimpleAudioDecTest, ResamplesOtherRatesTo44100Stereo) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const struct {
        ClipSpec clip;
        // True where one frame resamples to more than its own length, so that every call hits the
        // limit. At 32 kHz, 1152 samples become about 1587 and are capped; at 48 kHz they become
        // about 1058 and fit.
        bool capped;
    } cases[] = {{{"mp3_48k", PSP_CODEC_MP3, 48000, 2, 1.0}, false},
                 {{"aac_48k_mono", PSP_CODEC_AAC, 48000, 1, 1.0}, false},
                 {{"mp3_32k_mono", PSP_CODEC_MP3, 32000, 1, 1.0}, true},
                 {{"aac_8k", PSP_CODEC_AAC, 8000, 2, 1.0}, true}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip.name);
        const std::string path = audio_test::MakeClip(dir, c.clip);
        const std::string expected = audio_test::FfmpegPcm(path, 44100);
        SimpleAudioDec decoder(c.clip.type, 44100, 2);
        audio_test::Decoded decoded = audio_test::DecodeStream(decoder, ReadAll(path));
        EXPECT_FALSE(decoded.failed);
        // Checked as a precondition: the drained blocks below are appended to this PCM, so it may
        // be short of the expected length but not past it.
        ASSERT_LE(decoded.pcm.size(), expected.size());
        const int frameSamples = c.clip.type == PSP_CODEC_MP3 ? 1152 : 1024;
        // A capped stream gives exactly one frame's worth of 4-byte stereo samples per call. An
        // uncapped one lacks only what the resampler's filter still holds, here fewer than 64
        // stereo samples, or 256 bytes.
        if (c.capped)
            EXPECT_EQ(decoded.pcm.size(), 4u * frameSamples * decoded.frames);
        else
            EXPECT_GT(decoded.pcm.size() + 4 * 64, expected.size());

        // The block and the capacity passed to Drain are 16 bytes larger than a frame, so the
        // limit of one frame checked below has to come from Drain itself and not from the
        // capacity.
        std::vector<uint8_t> block(4 * frameSamples + 16, 0xAA);
        int bytes = 0;
        // The bound ends the test if Drain never reports an empty block. The comparisons after the
        // loop would then show the wrong length.
        for (int blocks = 0; blocks < 1000; blocks++) {
            ASSERT_TRUE(decoder.Drain(block.data(), &bytes, 4 * frameSamples + 16));
            // The end of the drain is a successful call with zero bytes, not a failure, which is
            // why the return value is asserted before the count is looked at.
            if (bytes == 0)
                break;
            ASSERT_LE(bytes, 4 * frameSamples);
            // Drain sets outSamples in the same unit as a decode does: a full MP3 block of 4608
            // bytes is 2304 values over both channels.
            EXPECT_EQ(decoder.outSamples, bytes / 2);
            decoded.pcm.append(reinterpret_cast<const char *>(block.data()), static_cast<size_t>(bytes));
        }
        EXPECT_EQ(decoded.pcm.size(), expected.size());
        EXPECT_TRUE(decoded.pcm == expected) << "PCM differs from ffmpeg's";
        EXPECT_EQ(decoder.swrCtx, nullptr) << "a drained resampler is let go";
    }
}

// Construction with an unknown type logs an error but still gives an object whose methods can be
// called: decoding and opening return false, and the settings keep their values.
TEST(SimpleAudioDecTest, UnknownTypeHasNoCodecAndDecodesNothing) {
    LogCapture log;
    SimpleAudioDec decoder(0x1004);
    EXPECT_TRUE(log.HasLineEndingWith(
        "E[ME]: This version of FFMPEG does not support Audio codec type: 00001004. Update your submodule.\n"));
    EXPECT_EQ(decoder.codecCtx, nullptr);
    EXPECT_FALSE(decoder.IsReady());
    EXPECT_EQ(decoder.ctxPtr, 0xFFFFFFFFu);
    EXPECT_EQ(decoder.outputSampleRate, 44100);
    const uint8_t frame[8] = {0xFF, 0xFB, 0x90, 0x44, 0, 0, 0, 0};
    uint8_t out[16];
    memset(out, 0xAA, sizeof(out));
    // Starting at -1 shows that a failed decode stores zero in the count, so a caller that ignores
    // the result copies nothing.
    int bytes = -1;
    EXPECT_FALSE(decoder.DecodeFrame(frame, sizeof(frame), out, &bytes));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(decoder.GetSourcePos(), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_FALSE(decoder.OpenDecoder(100));
    // There is no codec context to update here, so the call has to cope with a null codecCtx while
    // still recording the new count.
    decoder.ChangeChannelCount(1);
    EXPECT_EQ(decoder.channels, 1);
}

TEST(SimpleAudioDecTest, ChannelCountChangesOnlyBeforeTheFirstFrame) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    LogCapture log;
    SimpleAudioDec early(PSP_CODEC_MP3);
    early.ChangeChannelCount(1);
    EXPECT_EQ(early.channels, 1);
    // The count has to reach the codec context as well as the wrapper, and the channel layout has
    // to agree with it, because FFmpeg describes channels by layout.
    EXPECT_EQ(ffmpeg_layer::Channels(early.codecCtx), 1);
    EXPECT_EQ(early.codecCtx->ch_layout.u.mask, AV_CH_LAYOUT_MONO);

    TempDir dir;
    const std::string clip = ReadAll(audio_test::MakeClip(dir, {"one", PSP_CODEC_MP3, 44100, 2, 0.2}));
    SimpleAudioDec late(PSP_CODEC_MP3);
    // Room for exactly one stereo MP3 frame. The call below gets the whole clip and no capacity,
    // so it relies on a decode call stopping after one frame.
    std::vector<uint8_t> out(4 * 1152);
    int bytes = 0;
    ASSERT_TRUE(late.DecodeFrame(reinterpret_cast<const uint8_t *>(clip.data()), static_cast<int>(clip.size()),
                                 out.data(), &bytes));
    EXPECT_EQ(bytes, 4 * 1152);
    EXPECT_TRUE(late.codecOpen);
    // The first decode has opened the codec, and from then on a change is refused with a log line
    // and the old count of 2 stays.
    late.ChangeChannelCount(1);
    EXPECT_TRUE(log.HasLineEndingWith("E[ME]: Codec already open, cannot change channels\n"));
    EXPECT_EQ(late.channels, 2);
}

// What one decode call consumes: a frame at a time (zero bytes before it included), a trailing tag
// that gives no samples whole, nothing of bytes that are not audio.
TEST(SimpleAudioDecTest, ConsumesOneFramePerCall) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    const std::string mp3 = ReadAll(audio_test::MakeClip(dir, {"mp3", PSP_CODEC_MP3, 44100, 2, 0.5}));
    const std::string aac = ReadAll(audio_test::MakeClip(dir, {"aac", PSP_CODEC_AAC, 44100, 2, 0.5}));
    ASSERT_GT(mp3.size(), 1000u);
    ASSERT_GT(aac.size(), 1000u);
    // 128 kbit/s at 44.1 kHz: 417 bytes, 418 with padding. ADTS carries its frame length.
    const int mp3First = 144 * 128000 / 44100 + ((static_cast<uint8_t>(mp3[2]) >> 1) & 1);
    // The ADTS frame length has 13 bits spread over three bytes: 2 low bits of byte 3, all of byte
    // 4 and the top 3 bits of byte 5. A length of 372 is stored as 0, 46 and 4, giving 46 * 8 + 4
    // = 372. The casts stop a signed char from smearing its sign bit over the result.
    const int aacFirst = ((aac[3] & 3) << 11) | (static_cast<uint8_t>(aac[4]) << 3) | (static_cast<uint8_t>(aac[5]) >> 5);
    // 3 + 125 = 128 bytes, the size of an ID3v1 tag. The decoder reports success with no PCM and
    // consumes it whole, so a caller's loop moves past it instead of stopping.
    const std::string tag = "TAG" + std::string(125, 'x');
    const struct {
        const char *name;
        uint32_t type;
        std::string bytes;
        bool ok;
        int consumed;
        int pcmBytes;
    } cases[] = {
        {"mp3 frame", PSP_CODEC_MP3, mp3, true, mp3First, 4 * 1152},
        {"mp3 after zeros", PSP_CODEC_MP3, std::string(5, '\0') + mp3, true, 5 + mp3First, 4 * 1152},
        {"aac frame", PSP_CODEC_AAC, aac, true, aacFirst, 4 * 1024},
        {"tag without samples", PSP_CODEC_MP3, tag, true, 128, 0},
        {"not audio", PSP_CODEC_MP3, std::string(600, 'z'), false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each case gets its own decoder, so the position and codec state left by one input cannot
        // affect what the next one consumes.
        SimpleAudioDec decoder(c.type);
        // 8192 bytes, more than the largest expected frame of 4608, so that the byte just after
        // the PCM can be inspected without leaving the buffer.
        std::vector<uint8_t> out(4 * 2048, 0xAA);
        int bytes = -1;
        EXPECT_EQ(decoder.DecodeFrame(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                      static_cast<int>(c.bytes.size()), out.data(), &bytes),
                  c.ok);
        EXPECT_EQ(decoder.GetSourcePos(), c.consumed);
        EXPECT_EQ(bytes, c.pcmBytes);
        EXPECT_EQ(out[c.pcmBytes], 0xAA) << "written past the frame";
        // The 600 in the message is the length of the one failing input. Changing that input's
        // size means changing this text too.
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("E[ME]: Error decoding Audio frame (600 bytes): "));
        }
    }
}

// With a capacity a frame that would not fit is dropped before anything is written.
TEST(SimpleAudioDecTest, AFrameLargerThanTheCapacityWritesNothing) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    const std::string mp3 = ReadAll(audio_test::MakeClip(dir, {"mp3", PSP_CODEC_MP3, 44100, 2, 0.3}));
    SimpleAudioDec decoder(PSP_CODEC_MP3);
    std::vector<uint8_t> out(4 * 1152 + 16, 0xAA);
    int bytes = -1;
    LogCapture log;
    // The capacity is 4604 bytes, a single stereo sample short of the 4608 the frame needs, so
    // even the smallest shortage must refuse the whole frame.
    EXPECT_FALSE(decoder.DecodeFrame(reinterpret_cast<const uint8_t *>(mp3.data()), static_cast<int>(mp3.size()),
                                     out.data(), &bytes, 4 * 1152 - 4));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(out.size(), 0xAA));
    // Decoding goes on from the position reported after the refusal, which shows that the decoder
    // stays usable. The capacity now equals the frame size exactly, and that is enough.
    EXPECT_TRUE(decoder.DecodeFrame(reinterpret_cast<const uint8_t *>(mp3.data()) + decoder.GetSourcePos(),
                                    static_cast<int>(mp3.size()) - decoder.GetSourcePos(), out.data(), &bytes,
                                    4 * 1152));
    EXPECT_EQ(bytes, 4 * 1152);
    EXPECT_EQ(out[4 * 1152], 0xAA);
}

// FFmpeg's lines reach the log as "FF: <text>" at a severity picked from FFmpeg's level; lines
// above FFmpeg's own level are dropped, and the one ATRAC3+ warning is also reported.
TEST(FfmpegLogHookTest, LevelsTextAndTheGhaReport) {
    LogCapture log;
    guest_test::ReportCollector reports;
    InitFFmpeg();
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    // One line has two effects: it goes to the log at info severity and its text triggers a
    // report. The report has its own fixed wording, not FFmpeg's.
    av_log(nullptr, AV_LOG_WARNING, "GHA Phase shifting\n");
    EXPECT_TRUE(log.HasLineEndingWith("I[ME]: FF: GHA Phase shifting\n"));
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"Atrac3+: GHA phase shifting"}));

    // The format arguments are expanded before the line is logged, so %d arrives as 7.
    av_log(nullptr, AV_LOG_PANIC, "stop %d\n", 7);
    // A message without a line end gets one added, as the expectation below shows, while the two
    // line ends of the verbose message further down are kept.
    av_log(nullptr, AV_LOG_ERROR, "no newline");
    // FFmpeg's levels grow with chattiness: INFO is 32 and the current level WARNING is 24, so
    // this line is dropped.
    av_log(nullptr, AV_LOG_INFO, "too chatty\n");
    EXPECT_TRUE(log.HasLineEndingWith("E[ME]: FF: stop 7\n"));
    EXPECT_TRUE(log.HasLineEndingWith("I[ME]: FF: no newline\n"));
    EXPECT_FALSE(log.Contains("too chatty"));
    // The level belongs to the whole process. At DEBUG (48) a VERBOSE line (40) gets through, and
    // it is logged at debug severity.
    av_log_set_level(AV_LOG_DEBUG);
    av_log(nullptr, AV_LOG_VERBOSE, "verbose line\n\n");
    InitFFmpeg();
    EXPECT_TRUE(log.HasLineEndingWith("D[ME]: FF: verbose line\n\n"));
    // Still the single report from the first line: ordinary messages, even errors, are logged
    // without being reported.
    EXPECT_EQ(reports.texts().size(), 1u);
}

// Fixture for the stream context on guest memory. It holds the speed hack off unless a test turns
// it on, and plays the guest's part in the supply and decode cycle. Guest addresses index
// GuestMemoryBase directly.
class AuCtxTest : public guest_test::GuestMemoryTest {
protected:
    // The areas are 64 KiB apart, so the 8192-byte stream buffer and the 9216-byte PCM buffer
    // cannot run into each other or into the output words.
    static constexpr uint32_t kAuBuf = 0x08900000;
    static constexpr uint32_t kPcmBuf = 0x08910000;
    // Four output words in a row: the address to write to, the size wanted, the position in the
    // stream, and at +12 the address of the decoded PCM.
    static constexpr uint32_t kOut = 0x08920000;
    // The first address past guest RAM. Tests place buffers just below it to make them run out of
    // memory.
    static constexpr uint32_t kRamEnd = 0x0A000000;

    void SetUp() override {
        GuestMemoryTest::SetUp();
        // The setting is global, so it is saved here and put back in TearDown. Otherwise a test
        // that turns the hack on would change how many frames later tests decode.
        savedHack_ = g_Config.bSoundSpeedHack;
        g_Config.bSoundSpeedHack = false;
    }
    void TearDown() override {
        g_Config.bSoundSpeedHack = savedHack_;
        GuestMemoryTest::TearDown();
    }
    // A context over the stream as the MP3 module sets one up, stopping at the end.
    static void Configure(AuCtx &ctx, uint32_t type, size_t streamBytes) {
        ctx.audioType = type;
        ctx.decoder = new SimpleAudioDec(type);
        ctx.startPos = 0;
        ctx.endPos = streamBytes;
        ctx.AuBuf = kAuBuf;
        ctx.AuBufSize = 8192;
        ctx.PCMBuf = kPcmBuf;
        // 9216 bytes hold two stereo MP3 frames of 4608 bytes, which is what one decode call gives
        // with the speed hack. MaxOutputSample follows as 9216 / 4 = 2304 stereo samples.
        ctx.PCMBufSize = 9216;
        ctx.MaxOutputSample = ctx.PCMBufSize / 4;
        ctx.LoopNum = 0;
    }
    // One turn of the guest's cycle: supply what is asked for, then decode; the PCM of the turn.
    static std::string Turn(AuCtx &ctx, const std::string &stream) {
        // Asking for the request details already moves the context's read position, so this is
        // done only when data is needed and is followed by a notification of what was delivered.
        if (ctx.AuCheckStreamDataNeeded()) {
            ctx.AuGetInfoToAddStreamData(kOut, kOut + 4, kOut + 8);
            const uint32_t size = ReadGuestU32(kOut + 4);
            const uint32_t from = ReadGuestU32(kOut + 8);
            // Stream positions serve directly as indexes because startPos is 0. The request is cut
            // at endPos, which Configure sets to the stream's length, so the copy stays inside the
            // string.
            memcpy(GuestMemoryBase + ReadGuestU32(kOut), stream.data() + from, size);
            ctx.AuNotifyAddStreamData(static_cast<int>(size));
        }
        const uint32_t bytes = ctx.AuDecode(kOut + 12);
        EXPECT_EQ(ReadGuestU32(kOut + 12), ctx.PCMBuf);
        // The PCM is copied out of guest memory because the next decode clears the same buffer. An
        // empty result means that nothing was decoded.
        return std::string(reinterpret_cast<const char *>(GuestMemoryBase + ctx.PCMBuf), bytes);
    }

private:
    bool savedHack_ = false;
};

TEST_F(AuCtxTest, TheStreamCycleDecodesTheWholeStreamAsFfmpegDoes) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    for (const ClipSpec &clip : {ClipSpec{"mp3", PSP_CODEC_MP3, 44100, 2, 1.0}, ClipSpec{"aac", PSP_CODEC_AAC, 44100, 2, 1.0}}) {
        SCOPED_TRACE(clip.name);
        const std::string path = audio_test::MakeClip(dir, clip);
        const std::string stream = ReadAll(path);
        const std::string expected = audio_test::FfmpegPcm(path);
        AuCtx ctx;
        Configure(ctx, clip.type, stream.size());
        std::string pcm;
        int turns = 0;
        for (; turns < 1000; turns++) {
            const std::string block = Turn(ctx, stream);
            // The empty turn leaves by break before turns is raised, so turns counts just the
            // turns that gave PCM. With the hack off that equals the number of frames.
            if (block.empty())
                break;
            pcm += block;
        }
        EXPECT_TRUE(pcm == expected) << pcm.size() << " bytes against " << expected.size();
        EXPECT_EQ(ctx.FrameNum, turns);
        // Samples are counted per channel value of two bytes, so one stereo MP3 frame adds 2304.
        EXPECT_EQ(ctx.SumDecodedSamples, expected.size() / 2);
        EXPECT_EQ(ctx.readPos, static_cast<int>(stream.size()));
        EXPECT_EQ(ctx.AuBufAvailable, 0);
        EXPECT_EQ(ctx.AuCheckStreamDataNeeded(), 0u);
    }
}

// One frame per call, two with the speed hack; the PCM buffer is cleared first either way.
TEST_F(AuCtxTest, FramesPerDecodeFollowTheSpeedHack) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    const std::string stream = ReadAll(audio_test::MakeClip(dir, {"mp3", PSP_CODEC_MP3, 44100, 2, 1.0}));
    for (const bool hack : {false, true}) {
        SCOPED_TRACE(hack);
        g_Config.bSoundSpeedHack = hack;
        AuCtx ctx;
        Configure(ctx, PSP_CODEC_MP3, stream.size());
        // The fill reaches 16 bytes past the PCM buffer: inside it, leftover 0x55 would show
        // missing clearing; outside it, a changed byte would show an overrun.
        memset(GuestMemoryBase + kPcmBuf, 0x55, ctx.PCMBufSize + 16);
        const std::string pcm = Turn(ctx, stream);
        EXPECT_EQ(pcm.size(), (hack ? 2u : 1u) * 4608);
        EXPECT_EQ(ctx.FrameNum, hack ? 2 : 1);
        EXPECT_EQ(ctx.SumDecodedSamples, (hack ? 2u : 1u) * 2304);
        // With one frame the second 4608 bytes hold no PCM and must be zero from the clearing.
        // With two frames they hold sound, so the check does not apply.
        if (!hack) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(GuestMemoryBase + kPcmBuf + 4608), 4608),
                      std::string(4608, '\0'));
        }
        EXPECT_EQ(GuestMemoryBase[kPcmBuf + ctx.PCMBufSize], 0x55);
    }
}

TEST_F(AuCtxTest, DecodeWithoutDataOrWithABadAddress) {
    // This context has no decoder and no supplied bytes. A decode still succeeds, clears the
    // 64-byte PCM buffer, stores its address and returns 0; the 16 bytes after the buffer stay as
    // they were.
    AuCtx ctx;
    ctx.PCMBuf = kPcmBuf;
    ctx.PCMBufSize = 64;
    memset(GuestMemoryBase + kPcmBuf, 0x55, 80);
    EXPECT_EQ(ctx.AuDecode(kOut), 0u);
    EXPECT_EQ(ReadGuestU32(kOut), kPcmBuf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(GuestMemoryBase + kPcmBuf), 80),
              std::string(64, '\0') + std::string(16, '\x55'));

    memset(GuestMemoryBase + kPcmBuf, 0x55, 80);
    LogCapture log;
    // The output address is checked before anything else is touched, so a refused call leaves the
    // PCM buffer uncleared.
    EXPECT_EQ(ctx.AuDecode(0x01000000), 0xFFFFFFFFu);
    EXPECT_TRUE(log.HasLineEndingWith("E[ME]: AuCtx::AuDecode: output bufferAddress 01000000 is invalctx\n"));
    EXPECT_EQ(GuestMemoryBase[kPcmBuf], 0x55);
    // The word must fit whole: two bytes before the scratchpad's end do not take it.
    EXPECT_EQ(ctx.AuDecode(0x00013FFE), 0xFFFFFFFFu);
    EXPECT_EQ(GuestMemoryBase[kPcmBuf], 0x55);
    EXPECT_EQ(ctx.FrameNum, 0);
}

// The request is counted as delivered before the guest reports it; a short report takes the
// difference back; the end of the stream sends readPos back while loops are left.
TEST_F(AuCtxTest, StreamPositionsAndLoops) {
    const struct {
        const char *name;
        // A supplied value of -1 means the guest delivers exactly what was asked for; other values
        // are the bytes it reports.
        int readPos, available, loopNum, supplied;
        // The size is the smaller of the free room and the data left. For "room and data" that is
        // min(4096 - 1000, 5000 - 100) = 3096. In "short supply" 600 arrive instead, so 2496 are
        // taken back: 3196 becomes 700 and 4096 becomes 1600.
        int size, readAfter, availableAfter, loopAfter;
    } cases[] = {
        {"room and data", 100, 1000, 0, -1, 3096, 3196, 4096, 0},
        {"the end of the data", 3000, 0, 0, -1, 2000, 5000, 2000, 0},
        {"at the end", 5000, 0, 0, -1, 0, 5000, 0, 0},
        {"buffer full", 0, 2048 * 2, 0, -1, 0, 0, 4096, 0},
        {"short supply", 100, 1000, 0, 600, 3096, 700, 1600, 0},
        {"last loop", 4000, 0, 1, -1, 1000, 200, 1000, 0},
        {"loops for ever", 4000, 0, -1, -1, 1000, 200, 1000, -1},
        {"a short supply before the end", 4000, 0, 2, 10, 1000, 4010, 10, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AuCtx ctx;
        ctx.startPos = 0x1'0000'00C8;  // only the low 32 bits count
        ctx.endPos = 5000;
        ctx.AuBuf = kAuBuf;
        ctx.AuBufSize = 4096;
        ctx.readPos = c.readPos;
        ctx.AuBufAvailable = c.available;
        ctx.LoopNum = c.loopNum;
        EXPECT_EQ(ctx.AuCheckStreamDataNeeded(), c.available < 4096 && c.readPos < 5000 ? 1u : 0u);
        // A stale value in the size word proves that a request of zero bytes is written out and
        // not just left alone.
        WriteGuestU32(0xDEAD, kOut + 4);
        EXPECT_EQ(ctx.AuGetInfoToAddStreamData(kOut, kOut + 4, kOut + 8), 0u);
        EXPECT_EQ(ReadGuestU32(kOut), kAuBuf);
        EXPECT_EQ(static_cast<int>(ReadGuestU32(kOut + 4)), c.size);
        // The guest is told where the read starts, that is, the position from before this request
        // was added to it.
        EXPECT_EQ(static_cast<int>(ReadGuestU32(kOut + 8)), c.readPos);
        EXPECT_EQ(ctx.requestedReadSize, c.size);
        ctx.AuNotifyAddStreamData(c.supplied < 0 ? c.size : c.supplied);
        // The return to the start is judged after a short report is corrected. "last loop" reaches
        // 5000, goes back to 200 (0xC8) and uses up its loop; "a short supply before the end"
        // stops at 4010 and keeps both of its loops. A count of -1 is not lowered.
        EXPECT_EQ(ctx.readPos, c.readAfter);
        EXPECT_EQ(ctx.AuBufAvailable, c.availableAfter);
        EXPECT_EQ(ctx.LoopNum, c.loopAfter);
        EXPECT_EQ(ctx.AuGetLoopNum(), c.loopAfter);
    }
    AuCtx ctx;
    ctx.startPos = 77;
    ctx.readPos = 900;
    ctx.AuResetPlayPosition();
    EXPECT_EQ(ctx.readPos, 77);
    // The argument becomes the read position as it stands, with no scaling by a frame size.
    ctx.AuResetPlayPositionByFrame(12345);
    EXPECT_EQ(ctx.readPos, 12345);
    ctx.AuSetLoopNum(3);
    EXPECT_EQ(ctx.AuGetLoopNum(), 3);
    // Addresses outside memory are skipped; the request still counts.
    ctx.endPos = 20000;
    // The three addresses are null, unmapped, and two bytes before the end of RAM, where a word
    // does not fit. 20000 - 12345 = 7655 bytes are left in the stream, so the 2048 comes from the
    // context's default buffer size.
    ctx.AuGetInfoToAddStreamData(0, 0x01000000, kRamEnd - 2);
    EXPECT_EQ(ctx.requestedReadSize, 2048);
}

// Supplied bytes are taken from the guest's buffer only as far as the buffer and guest memory go;
// a PCM buffer that runs out of memory is cleared and filled only as far as memory goes, and
// decoding stops before a frame that would not fit.
TEST_F(AuCtxTest, BuffersAreHeldToGuestMemory) {
    memset(GuestMemoryBase + kAuBuf, 'a', 9000);
    AuCtx ctx;
    ctx.endPos = 100000;
    ctx.AuBuf = kAuBuf;
    ctx.AuBufSize = 4096;
    ctx.AuGetInfoToAddStreamData(kOut, kOut + 4, kOut + 8);
    // The request was for 4096 bytes but the guest claims 9000. The copy stops at the buffer size,
    // while the available count follows the claim: 4096 + (9000 - 4096) = 9000.
    ctx.AuNotifyAddStreamData(9000);
    EXPECT_EQ(ctx.sourceBuffer, std::string(4096, 'a'));
    EXPECT_EQ(ctx.AuBufAvailable, 9000);

    AuCtx edge;
    edge.endPos = 100000;
    edge.AuBuf = kRamEnd - 100;
    memset(GuestMemoryBase + edge.AuBuf, 'b', 100);
    // Only 100 bytes of memory lie between the buffer address and the end of RAM, so 100 of the
    // claimed 1000 are taken.
    edge.AuNotifyAddStreamData(1000);
    EXPECT_EQ(edge.sourceBuffer, std::string(100, 'b'));
    edge.AuBuf = 0x01000000;
    // An unmapped buffer address adds nothing, and the 100 bytes taken before stay in place.
    edge.AuNotifyAddStreamData(10);
    EXPECT_EQ(edge.sourceBuffer.size(), 100u);

    // The skip stands here and not at the top, so the checks above, which need no clip, also run
    // without ffmpeg.
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed for the PCM part";
    TempDir dir;
    const std::string stream = ReadAll(audio_test::MakeClip(dir, {"mp3", PSP_CODEC_MP3, 44100, 2, 1.0}));
    g_Config.bSoundSpeedHack = true;
    AuCtx pcm;
    Configure(pcm, PSP_CODEC_MP3, stream.size());
    // Moved after Configure, which sets its own address. PCMBufSize stays 9216, so the end of
    // memory is the tighter limit: one frame of 4608 bytes fits in 6000, two would need 9216.
    pcm.PCMBuf = kRamEnd - 6000;
    EXPECT_EQ(Turn(pcm, stream).size(), 4608u);
    EXPECT_EQ(pcm.FrameNum, 1) << "the second frame would not have fitted in 6000 bytes";
    // The 1392 bytes between the first frame and the end of RAM are zero, so the clearing went up
    // to the end of memory and the refused second frame left no partial PCM.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(GuestMemoryBase + pcm.PCMBuf + 4608), 6000 - 4608),
              std::string(6000 - 4608, '\0'));
}

}  // namespace
