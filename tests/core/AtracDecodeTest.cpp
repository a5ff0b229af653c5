// ATRAC decoding bookkeeping: delay skipping, the end of the stream and loops, decoder failures,
// streamed buffers refilled as a guest refills them, reset records, the second buffer and the
// low-level mode. No ATRAC encoder exists here, so FFmpeg's decoder is opened for real but each
// frame is decoded by a stand-in that reads the frame number stamped into the file's frame and
// gives a known frame: left channel sample i is i, right channel is the frame number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceAtrac.h"
#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "GuestMemoryTestSupport.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

constexpr uint32_t kFile = 0x08900000;
constexpr uint32_t kOut = 0x08C00000;
constexpr uint32_t kBlock = 0x08A00000;

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

uint32_t Le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void PutGuest(uint32_t address, const std::string &bytes) {
    std::memcpy(GetPointerRange(address, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
}

struct FakeDecoder {
    static inline std::vector<uint32_t> stamps;  // the frame number of every packet handed in
    static inline int failOnCall = -1;           // this call (0-based) returns failCode
    static inline int failCode = 0;
    static inline bool noFrame = false;
    static inline int samples = 0;  // frame length; 0 for the codec's

    static void Reset() {
        stamps.clear();
        failOnCall = -1;
        failCode = 0;
        noFrame = false;
        samples = 0;
    }

    static int Decode(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size) {
        *gotFrame = 0;
        const int call = static_cast<int>(stamps.size());
        stamps.push_back(size >= 4 ? Le32(data) : 0xFFFFFFFF);
        if (call == failOnCall)
            return failCode;
        if (noFrame)
            return size;
        av_frame_unref(frame);
        frame->format = ctx->sample_fmt;
        frame->nb_samples = samples ? samples : (ctx->codec_id == AV_CODEC_ID_ATRAC3P ? 2048 : 1024);
        frame->sample_rate = 44100;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
        if (av_frame_get_buffer(frame, 0) < 0)
            return AVERROR(ENOMEM);
        for (int i = 0; i < frame->nb_samples; i++) {
            reinterpret_cast<float *>(frame->extended_data[0])[i] = i / 32768.0f;
            if (frame->ch_layout.nb_channels > 1)
                reinterpret_cast<float *>(frame->extended_data[1])[i] = stamps.back() / 32768.0f;
        }
        *gotFrame = 1;
        return size;
    }
};

class AtracDecodeTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        FakeDecoder::Reset();
        SetAtracFrameDecoderForTest(&FakeDecoder::Decode);
    }
    void TearDown() override {
        SetAtracFrameDecoderForTest(nullptr);
        guest_test::GuestMemoryTest::TearDown();
    }

    // A RIFF file from the header script whose data frames carry their numbers in their first
    // four bytes.
    std::string MakeFile(const std::string &chunks, uint32_t bpf) {
        const std::string path = dir / "f.wav";
        int status = -1;
        const std::string recipe = "{\"riff\":[" + chunks + "]}";
        const std::string out = RunShell("/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_atrac.py") +
                                             " " + ShellQuote(path) + " " + ShellQuote(recipe) + " 2>&1",
                                         &status);
        EXPECT_EQ(status, 0) << out;
        std::string file = test_support::ReadFile(path);
        const size_t data = file.find("data") + 8;
        for (uint32_t k = 0; data + k * bpf + 4 <= file.size(); k++)
            std::memcpy(&file[data + k * bpf], &k, 4);
        return file;
    }

    // ATRAC3plus, 376 bytes per frame, with the chunks given after the format.
    std::string Plus(const std::string &chunks) {
        return MakeFile(R"({"fmt":{"codec":"at3plus","bpf":376}},)" + chunks, 376);
    }

    void Load(const std::string &file, uint32_t readSize, uint32_t bufferSize) {
        PutGuest(kFile, file.substr(0, std::min<size_t>(file.size(), bufferSize)));
        ASSERT_EQ(ctx.ParseRiffHeader(kFile, readSize), 0u);
        ASSERT_EQ(ctx.AttachData(kFile, readSize, bufferSize, 0), 0u);
        FakeDecoder::stamps.clear();
    }
    void LoadWhole(const std::string &file) { Load(file, file.size(), file.size()); }

    struct Call {
        uint32_t result;
        int samples = -7;
        int finish = -7;
        int remains = -7;
    };
    Call Decode(uint32_t out = kOut) {
        Call c;
        c.result = ctx.DecodeNextFrame(out ? reinterpret_cast<int16_t *>(GetPointer(out)) : nullptr, out, &c.samples,
                                       &c.finish, &c.remains);
        return c;
    }
    int16_t Out(int i) { return static_cast<int16_t>(ReadGuestU16(kOut + 2 * i)); }

    test_support::TempDir dir;
    test_support::LogCapture log{test_support::Alerts::Silenced};
    AtracContext ctx;
};

TEST_F(AtracDecodeTest, CodecDelayIsSkippedAtTheStart) {
    const struct {
        const char *name;
        const char *fmt;
        uint32_t bpf;
        int spf;
        int delay;
    } codecs[] = {
        {"atrac3+", R"({"fmt":{"codec":"at3plus","bpf":376}})", 376, 2048, 368},
        {"atrac3", R"({"fmt":{"codec":"at3","bpf":384}})", 384, 1024, 69},
    };
    for (const auto &c : codecs) {
        SCOPED_TRACE(c.name);
        LoadWhole(MakeFile(std::string(c.fmt) + R"(,{"fact":[0,0]},{"data":10})", c.bpf));

        Call first = Decode();
        EXPECT_EQ(first.result, 0u);
        EXPECT_EQ(first.samples, c.spf - c.delay);
        EXPECT_EQ(first.finish, 0);
        EXPECT_EQ(first.remains, -1);  // all loaded
        // The samples after the delay, at both output channels: frame 1, after frame 0 primed.
        EXPECT_EQ(Out(0), c.delay);
        EXPECT_EQ(Out(1), 1);
        EXPECT_EQ(Out(2 * (first.samples - 1)), c.spf - 1);
        EXPECT_EQ(FakeDecoder::stamps, (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(ctx.currentSample, c.spf - c.delay);
        EXPECT_EQ(ctx.decodePos, 0u);

        // Later calls give whole frames, one new frame each, without priming again.
        Decode();
        Call third = Decode();
        EXPECT_EQ(third.samples, c.spf);
        EXPECT_EQ(Out(0), 0);
        EXPECT_EQ(FakeDecoder::stamps.size(), 4u);
        EXPECT_EQ(FakeDecoder::stamps[3], FakeDecoder::stamps[2] + 1);
        EXPECT_EQ(ctx.currentSample, 3 * c.spf - c.delay);
        EXPECT_EQ(ctx.decodePos, 2 * c.bpf);

        // Without an output only the bookkeeping moves.
        Decode(0);
        EXPECT_EQ(ctx.currentSample, 4 * c.spf - c.delay);
    }
}

TEST_F(AtracDecodeTest, EndOfStreamAndLoops) {
    // 10 frames: samples 0 .. 20111; the loop runs from 4096 to 12000 (file samples, delay added).
    const std::string file = Plus(R"({"fact":[0,0]},{"smpl":[[4096,12000]]},{"data":10})");
    const struct {
        const char *name;
        int loopNum;
        uint8_t state;
        int loopNumAfter;
        bool loops;
    } cases[] = {
        {"no loops left", 0, ATRAC_STATUS_ALL_DATA_LOADED, 0, false},
        {"two loops", 2, ATRAC_STATUS_ALL_DATA_LOADED, 1, true},
        {"endless", -1, ATRAC_STATUS_ALL_DATA_LOADED, -1, true},
        {"SAS ignores the count", 3, ATRAC_STATUS_FOR_SCESAS, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadWhole(file);
        ctx.loopNum = c.loopNum;
        ctx.bufferState = c.state;
        ASSERT_EQ(ctx.endSample, 10 * 2048 - 368 - 1);
        ASSERT_EQ(ctx.loopEndSample, 12000 + 368);

        int played = 0;
        bool looped = false;
        for (int i = 0; i < 20 && !looped; i++) {
            Call call = Decode(0);
            ASSERT_EQ(call.result, 0u);
            played += call.samples;
            if (ctx.currentSample < played) {
                // Back at the loop start, which the loop end was passed to reach.
                EXPECT_GT(played, 12000);
                EXPECT_EQ(ctx.currentSample, 4096);
                EXPECT_EQ(call.finish, 0);
                looped = true;
            } else if (call.finish) {
                break;
            }
        }
        EXPECT_EQ(looped, c.loops);
        EXPECT_EQ(ctx.loopNum, c.loopNumAfter);
        if (!c.loops) {
            // Played to the end: the last frame is cut at the end sample, then nothing is left.
            EXPECT_EQ(played, ctx.endSample + 1);
            Call after = Decode();
            EXPECT_EQ(after.result, ATRAC_ERROR_ALL_DATA_DECODED);
            EXPECT_EQ(after.samples, 0);
            EXPECT_EQ(after.finish, 1);
            EXPECT_EQ(after.remains, -7);  // not written
        } else {
            // The next frame is the one holding the loop start: 4096 + 368 lies in frame 2's output.
            FakeDecoder::stamps.clear();
            Call next = Decode();
            EXPECT_EQ(next.samples, 2048 - 368);
            EXPECT_EQ(Out(0), 368);
            ASSERT_FALSE(FakeDecoder::stamps.empty());
            EXPECT_EQ(FakeDecoder::stamps.back(), 2u);
        }
    }
}

TEST_F(AtracDecodeTest, DecoderFailures) {
    const std::string file = Plus(R"({"fact":[0,0]},{"data":10})");

    // An error ends the call and every later call decodes nothing.
    LoadWhole(file);
    FakeDecoder::failOnCall = 3;
    FakeDecoder::failCode = AVERROR_INVALIDDATA;
    EXPECT_EQ(Decode().samples, 1680);
    EXPECT_EQ(Decode().samples, 2048);
    Call failed = Decode();
    EXPECT_EQ(failed.result, ATRAC_ERROR_ALL_DATA_DECODED);
    EXPECT_EQ(failed.samples, 0);
    EXPECT_EQ(failed.finish, 1);
    EXPECT_TRUE(ctx.failedDecode);
    EXPECT_TRUE(log.Contains("avcodec_decode_audio4: Error decoding audio"));
    const size_t calls = FakeDecoder::stamps.size();
    for (int i = 0; i < 3; i++) {
        Call later = Decode();
        EXPECT_EQ(later.result, 0u);
        EXPECT_EQ(later.samples, 0);
    }
    EXPECT_EQ(FakeDecoder::stamps.size(), calls);
    // New data clears the failure.
    LoadWhole(file);
    EXPECT_FALSE(ctx.failedDecode);
    EXPECT_EQ(Decode().samples, 1680);

    // Data the decoder cannot handle, or no frame at all, gives silence of the frame's length.
    const struct {
        const char *name;
        int code;
        bool noFrame;
    } silent[] = {{"unsupported", AVERROR_PATCHWELCOME, false}, {"no frame", 0, true}};
    for (const auto &c : silent) {
        SCOPED_TRACE(c.name);
        LoadWhole(file);
        Decode();
        FillGuestMemory(kOut, 0x55, 8196);
        FakeDecoder::failOnCall = static_cast<int>(FakeDecoder::stamps.size());
        FakeDecoder::failCode = c.code;
        FakeDecoder::noFrame = c.noFrame;
        Call call = Decode();
        EXPECT_EQ(call.result, 0u);
        EXPECT_EQ(call.samples, 2048);
        EXPECT_EQ(call.finish, 0);
        EXPECT_FALSE(ctx.failedDecode);
        EXPECT_EQ(ReadGuestU32(kOut), 0u);
        EXPECT_EQ(ReadGuestU32(kOut + 8188), 0u);
        EXPECT_EQ(ReadGuestU32(kOut + 8192), 0x55555555u);
        FakeDecoder::noFrame = false;
    }
}

TEST_F(AtracDecodeTest, OutputStaysInsideItsBuffer) {
    LoadWhole(Plus(R"({"fact":[0,0]},{"data":10})"));
    // The first call writes 1680 stereo samples; only 100 bytes are left before the end of RAM.
    const uint32_t nearEnd = kGuestRamBase + GuestRamSize - 100;
    FillGuestMemory(nearEnd, 0x55, 100);
    Call call = Decode(nearEnd);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.samples, 1680);
    EXPECT_EQ(ReadGuestU32(nearEnd), 0x55555555u);

    // A frame longer than the codec's gives one frame's samples.
    FakeDecoder::samples = 4096;
    FillGuestMemory(kOut, 0x55, 4 * 4096 + 4);
    Call longer = Decode();
    EXPECT_EQ(longer.samples, 2048);
    EXPECT_EQ(ReadGuestU32(kOut + 8188), static_cast<uint32_t>(2047 & 0xFFFF) | 1u << 16);
    EXPECT_EQ(ReadGuestU32(kOut + 8192), 0x55555555u);
}

// Plays a streamed file as a guest does: after each decode call it writes the file's next bytes
// where the write window says and adds them. The frame number of every call that decoded, and
// the samples of all calls.
struct Played {
    std::vector<uint32_t> frames;
    int samples = 0;
    bool finished = false;
};

class AtracStreamTest : public AtracDecodeTest {
protected:
    Played Play(const std::string &file, uint32_t bufferSize, int maxCalls) {
        Played played;
        for (int i = 0; i < maxCalls && !played.finished; i++) {
            const size_t before = FakeDecoder::stamps.size();
            Call call = Decode();
            EXPECT_EQ(call.result, 0u) << i;
            if (call.result != 0)
                break;
            played.samples += call.samples;
            played.finished = call.finish == 1;
            if (FakeDecoder::stamps.size() > before && call.samples > 0)
                played.frames.push_back(static_cast<uint16_t>(Out(1)));

            uint32_t readPos = 0;
            ctx.ComputeWriteWindow(&readPos);
            const uint32_t writable = ctx.first.writableBytes;
            if (writable == 0)
                continue;
            EXPECT_LE(ctx.first.offset + writable, bufferSize);
            // More than the window is refused and changes nothing.
            const AtracGuestBuffer saved = ctx.first;
            EXPECT_EQ(ctx.AddStreamData(writable + 1), ATRAC_ERROR_ADD_DATA_IS_TOO_BIG);
            EXPECT_EQ(ctx.first.fileoffset, saved.fileoffset);
            EXPECT_EQ(ctx.first.size, saved.size);
            EXPECT_EQ(ctx.first.offset, saved.offset);
            PutGuest(kFile + ctx.first.offset, file.substr(readPos, writable));
            EXPECT_EQ(ctx.AddStreamData(writable), 0u);
            EXPECT_EQ(std::memcmp(ctx.dataBuf.get() + readPos, file.data() + readPos, writable), 0);
        }
        return played;
    }

    // 60 frames through a buffer of 20 frames and a bit.
    static constexpr uint32_t kBufferSize = 20 * 376 + 100;
};

TEST_F(AtracStreamTest, StreamedFilePlaysThroughAsTheGuestRefillsIt) {
    const std::string file = Plus(R"({"fact":[0,0]},{"data":60})");
    Load(file, kBufferSize, kBufferSize);
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_STREAMED_WITHOUT_LOOP);

    const Played played = Play(file, kBufferSize, 200);
    EXPECT_TRUE(played.finished);
    EXPECT_EQ(played.samples, ctx.endSample + 1);
    // Every frame's samples came from the file's frames in order (frame 1 opens the stream).
    ASSERT_GE(played.frames.size(), 58u);
    for (size_t k = 2; k < played.frames.size(); k++)
        EXPECT_EQ(played.frames[k], played.frames[k - 1] + 1) << k;
    EXPECT_EQ(played.frames.back(), 59u);
    // The whole file went into the host copy, and nothing more can be added.
    EXPECT_EQ(ctx.first.fileoffset, ctx.first.filesize);
    EXPECT_EQ(std::memcmp(ctx.dataBuf.get(), file.data(), file.size()), 0);
    EXPECT_EQ(ctx.FramesLeftInBuffer(), -2);
    uint32_t readPos = 7;
    ctx.ComputeWriteWindow(&readPos);
    EXPECT_EQ(ctx.first.writableBytes, 0u);
    EXPECT_EQ(readPos, 0u);
}

TEST_F(AtracStreamTest, StreamedLoopRestartsAtTheLoopStart) {
    LoadWhole(Plus(R"({"fact":[0,0]},{"data":60})"));
    const int32_t last = ctx.endSample;
    const std::string file = Plus(R"({"fact":[0,0]},{"smpl":[[20000,)" + std::to_string(last) + R"(]]},{"data":60})");
    Load(file, kBufferSize, kBufferSize);
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_STREAMED_LOOP_FROM_END);
    ctx.loopNum = 1;

    const Played played = Play(file, kBufferSize, 400);
    EXPECT_TRUE(played.finished);
    EXPECT_EQ(ctx.loopNum, 0);
    // Up to the last frame, back to the frame that holds sample 20000 (+ 368 of delay), and on
    // to the last frame again.
    const auto drop = std::adjacent_find(played.frames.begin(), played.frames.end(),
                                         [](uint32_t a, uint32_t b) { return b < a; });
    ASSERT_NE(drop, played.frames.end());
    EXPECT_EQ(*drop, 59u);
    EXPECT_EQ(*(drop + 1), (20000u + 368) / 2048);
    for (auto it = drop + 2; it != played.frames.end(); ++it)
        EXPECT_EQ(*it, *(it - 1) + 1);
    EXPECT_EQ(played.frames.back(), 59u);
    EXPECT_EQ(played.samples, (last + 1) + (last + 1 - 20000));
    EXPECT_EQ(std::memcmp(ctx.dataBuf.get(), file.data(), file.size()), 0);
}

TEST_F(AtracDecodeTest, FramesLeftInBuffer) {
    const std::string plain = Plus(R"({"fact":[0,0]},{"data":60})");
    LoadWhole(plain);
    EXPECT_EQ(ctx.FramesLeftInBuffer(), -1);

    // Streamed: the frames still waiting in the ring, until the file was copied whole.
    const uint32_t bufferSize = 20 * 376 + 100;
    Load(plain, bufferSize, bufferSize);
    EXPECT_EQ(ctx.FramesLeftInBuffer(), static_cast<int>(ctx.streamValidBytes / 376));
    ctx.first.fileoffset = ctx.first.filesize;
    EXPECT_EQ(ctx.FramesLeftInBuffer(), -2);

    // A loop to the end with no loops left: -3 once the file is copied.
    LoadWhole(plain);
    const int32_t last = ctx.endSample;
    const std::string looped = Plus(R"({"fact":[0,0]},{"smpl":[[1000,)" + std::to_string(last) + R"(]]},{"data":60})");
    Load(looped, bufferSize, bufferSize);
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_STREAMED_LOOP_FROM_END);
    ctx.first.fileoffset = ctx.first.filesize;
    ctx.loopNum = 0;
    EXPECT_EQ(ctx.FramesLeftInBuffer(), -3);
    ctx.loopNum = 1;
    EXPECT_EQ(ctx.FramesLeftInBuffer(), static_cast<int>(ctx.streamValidBytes / 376));

    // Halfway: the frames between the decoder and the bytes copied so far.
    Load(plain, 10 * 376 + 500, plain.size());
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
    // 4260 bytes read; the decoder is at frame 1, which starts at 96 + 376.
    ASSERT_EQ(ctx.dataOff, 96u);
    EXPECT_EQ(ctx.FramesLeftInBuffer(), 10);
    for (int i = 0; i < 3; i++)
        Decode();
    EXPECT_EQ(ctx.FramesLeftInBuffer(), 8);
    ctx.currentSample = 40000;
    EXPECT_EQ(ctx.FramesLeftInBuffer(), 0);
}

TEST_F(AtracDecodeTest, ResetRecordsAndPlayPosition) {
    const std::string file = Plus(R"({"fact":[0,0]},{"data":60})");

    // All loaded: nothing to write, and the next frame is the one holding the sample.
    LoadWhole(file);
    AtracResetBufferInfo info;
    ctx.FillResetRecord(&info, 10340);
    EXPECT_EQ(info.first.writePosPtr, kFile);
    EXPECT_EQ(info.first.writableBytes, 0u);
    EXPECT_EQ(info.first.minWriteBytes, 0u);
    EXPECT_EQ(info.second.writableBytes, 0u);
    EXPECT_EQ(ctx.ResetPlayPosition(10340, 1, 0), ATRAC_ERROR_BAD_FIRST_RESET_SIZE);
    EXPECT_EQ(ctx.ResetPlayPosition(10340, 0, 1), ATRAC_ERROR_BAD_SECOND_RESET_SIZE);
    EXPECT_EQ(ctx.currentSample, 0);
    EXPECT_EQ(ctx.ResetPlayPosition(10340, 0, 0), 0u);
    EXPECT_EQ(ctx.currentSample, 10340);
    // The decoder is primed with two frames, the second one the frame decoded next.
    EXPECT_EQ(FakeDecoder::stamps, (std::vector<uint32_t>{4, 5}));
    Call call = Decode();
    // 10340 + 368 = 5 x 2048 + 468: the rest of that frame.
    EXPECT_EQ(call.samples, 2048 - 468);
    EXPECT_EQ(Out(0), 468);
    EXPECT_EQ(Out(1), 5);

    // Streamed: the guest writes from the record's file position into the buffer's start.
    const uint32_t bufferSize = 20 * 376 + 100;
    const struct {
        int sample;
        uint32_t minFrames;
    } samples[] = {{10340, 2}, {2048 * 5 + 1700, 3}};
    for (const auto &s : samples) {
        SCOPED_TRACE(s.sample);
        Load(file, bufferSize, bufferSize);
        ctx.FillResetRecord(&info, s.sample);
        EXPECT_EQ(info.first.writePosPtr, kFile);
        EXPECT_EQ(info.first.minWriteBytes, s.minFrames * 376);
        EXPECT_EQ(info.first.writableBytes, 20u * 376);
        ASSERT_LT(info.first.filePos, file.size());
        EXPECT_EQ(ctx.ResetPlayPosition(s.sample, info.first.minWriteBytes - 1, 0), ATRAC_ERROR_BAD_FIRST_RESET_SIZE);
        EXPECT_EQ(ctx.ResetPlayPosition(s.sample, info.first.writableBytes + 1, 0), ATRAC_ERROR_BAD_FIRST_RESET_SIZE);

        const uint32_t bytes = info.first.writableBytes;
        PutGuest(kFile, file.substr(info.first.filePos, bytes));
        ASSERT_EQ(ctx.ResetPlayPosition(s.sample, bytes, 0), 0u);
        EXPECT_EQ(ctx.first.fileoffset, info.first.filePos + bytes);
        EXPECT_EQ(std::memcmp(ctx.dataBuf.get() + info.first.filePos, file.data() + info.first.filePos, bytes), 0);
        const int skip = (s.sample + 368) % 2048;
        Call next = Decode();
        EXPECT_EQ(next.samples, 2048 - skip);
        EXPECT_EQ(Out(0), skip);
        EXPECT_EQ(Out(1), (s.sample + 368) / 2048);
    }

    // Halfway: the bytes written at the end of what the buffer holds are taken, and the state
    // turns into all loaded once the file is complete.
    const uint32_t part = 10 * 376 + 500;
    Load(file, part, file.size());
    ctx.FillResetRecord(&info, 0);
    EXPECT_EQ(info.first.writePosPtr, kFile + part);
    EXPECT_EQ(info.first.writableBytes, file.size() - part);
    EXPECT_EQ(info.first.filePos, part);
    PutGuest(kFile, file);
    ASSERT_EQ(ctx.ResetPlayPosition(0, file.size() - part, 0), 0u);
    EXPECT_EQ(ctx.first.size, file.size());
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
}

TEST_F(AtracDecodeTest, SecondBuffer) {
    const std::string plain = Plus(R"({"fact":[0,0]},{"data":60})");
    LoadWhole(plain);
    const int32_t last = ctx.endSample;
    const std::string trailer =
        Plus(R"({"fact":[0,0]},{"smpl":[[1000,)" + std::to_string(last - 20000) + R"(]]},{"data":60})");
    const uint32_t bufferSize = 20 * 376 + 100;
    Load(trailer, bufferSize, bufferSize);
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER);
    ctx.contextAddr = kBlock;

    // The trailer starts at the frame after the loop end.
    const uint32_t pos = ctx.SecondBufferFilePosition();
    EXPECT_EQ(pos, static_cast<uint32_t>(ctx.loopEndSample / 2048 + 1) * 376 + ctx.dataOff);
    EXPECT_EQ(ctx.SecondBufferBytesNeeded(), trailer.size() - pos);
    EXPECT_EQ(ctx.SetSecondBuffer(0x08B00000, 3 * 376 - 1), ATRAC_ERROR_SIZE_TOO_SMALL);
    EXPECT_EQ(ctx.second.addr, 0u);
    EXPECT_EQ(ctx.SetSecondBuffer(0x08B00000, 3 * 376), 0u);
    EXPECT_EQ(ctx.second.addr, 0x08B00000u);
    EXPECT_EQ(ReadGuestU32(kBlock + 188), 0x08B00000u);
    EXPECT_EQ(ReadGuestU32(kBlock + 196), 3u * 376);

    Load(plain, bufferSize, bufferSize);
    EXPECT_EQ(ctx.SetSecondBuffer(0x08B00000, 100000), ATRAC_ERROR_SECOND_BUFFER_NOT_NEEDED);
}

TEST_F(AtracDecodeTest, FramesAreReadOnlyFromTheDataInsideGuestMemory) {
    // A file whose header claims 60 frames, of which 30 lie before the end of RAM.
    const std::string file = Plus(R"({"fact":[0,0]},{"data":60})");
    const uint32_t inMemory = 96 + 30 * 376;
    const uint32_t at = kGuestRamBase + GuestRamSize - inMemory;
    PutGuest(at, file.substr(0, inMemory));
    ASSERT_EQ(ctx.ParseRiffHeader(at, inMemory), 0u);
    ASSERT_EQ(ctx.AttachData(at, file.size(), file.size(), 0), 0u);
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
    FakeDecoder::stamps.clear();
    int silent = 0;
    for (int i = 0; i < 40; i++) {
        const size_t before = FakeDecoder::stamps.size();
        Call call = Decode();
        ASSERT_EQ(call.result, 0u);
        if (FakeDecoder::stamps.size() == before) {
            EXPECT_EQ(call.samples, 2048);
            silent++;
        }
    }
    // Frames 1 to 29 took 30 calls (the opening call leaves the rest of frame 1 for the next
    // one); the calls past the end of memory are silence.
    EXPECT_EQ(FakeDecoder::stamps.back(), 29u);
    EXPECT_EQ(silent, 10);

    // A position before the data is no frame either.
    ctx.currentSample = -5000;
    EXPECT_FALSE(ctx.PreparePacketAt(0));
}

TEST_F(AtracDecodeTest, HalfwayBufferPlaysWhatIsThereUntilItFillsUp) {
    const std::string file = Plus(R"({"fact":[0,0]},{"data":20})");
    const uint32_t part = 96 + 10 * 376;  // frames 0 to 9
    Load(file, part, file.size());
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
    ctx.contextAddr = kBlock;

    // Frames are read in place up to the last one there; past it the guest hears silence.
    uint32_t lastFrame = 0;
    Call call{};
    for (int i = 0; i < 20; i++) {
        const size_t before = FakeDecoder::stamps.size();
        FillGuestMemory(kOut, 0x55, 4);
        call = Decode();
        if (FakeDecoder::stamps.size() == before)
            break;
        lastFrame = FakeDecoder::stamps.back();
    }
    EXPECT_EQ(lastFrame, 9u);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.samples, 2048);
    EXPECT_EQ(call.finish, 0);
    EXPECT_EQ(ReadGuestU32(kOut), 0u);

    // The rest of the file goes where the guest has not written yet.
    uint32_t readPos = 0;
    ctx.ComputeWriteWindow(&readPos);
    EXPECT_EQ(readPos, part);
    EXPECT_EQ(ctx.first.offset, part);
    EXPECT_EQ(ctx.first.writableBytes, file.size() - part);
    EXPECT_EQ(ctx.AddStreamData(file.size() - part + 1), ATRAC_ERROR_ADD_DATA_IS_TOO_BIG);
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
    EXPECT_EQ(ctx.AddStreamData(file.size() - part), 0u);
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
    EXPECT_EQ(ReadGuestU8(kBlock + 149), ATRAC_STATUS_ALL_DATA_LOADED);
    EXPECT_EQ(ctx.FramesLeftInBuffer(), -1);
    const size_t before = FakeDecoder::stamps.size();
    EXPECT_EQ(Decode().samples, 2048);
    ASSERT_EQ(FakeDecoder::stamps.size(), before + 1);
    EXPECT_GT(FakeDecoder::stamps.back(), 9u);
}

TEST_F(AtracDecodeTest, SasStreamFeedsTheHostCopy) {
    const std::string file = Plus(R"({"fact":[0,0]},{"data":20})");
    const uint32_t part = 5 * 376 + 200;
    Load(file, part, file.size());
    ASSERT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
    ctx.contextAddr = kBlock;
    PutGuest(0x08B00000, file.substr(part));
    // Fed in two parts, the second one longer than what is left of the file.
    ctx.FeedSasStream(0x08B00000, 1000);
    EXPECT_EQ(ctx.first.fileoffset, part + 1000);
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
    ctx.FeedSasStream(0x08B00000 + 1000, 100000);
    EXPECT_EQ(ctx.first.fileoffset, file.size());
    EXPECT_EQ(ctx.first.size, file.size());
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
    EXPECT_EQ(ReadGuestU8(kBlock + 149), ATRAC_STATUS_ALL_DATA_LOADED);
    EXPECT_EQ(std::memcmp(ctx.dataBuf.get() + part, file.data() + part, file.size() - part), 0);
}

TEST_F(AtracDecodeTest, EntryPointsWithoutAContext) {
    FillGuestMemory(kBlock, 0, kAtracContextBlockSize);
    WriteGuestU32(4, kBlock + 252);
    EXPECT_EQ(AtracIdFromGuestContext(kBlock), 4);
    EXPECT_EQ(AtracIdFromGuestContext(kGuestRamBase + GuestRamSize - 100), -1);
    int samples = -7, finish = -7, remains = -7;
    EXPECT_EQ(AtracDecodeNextFrame(4, nullptr, 0, &samples, &finish, &remains), ATRAC_ERROR_BAD_ATRACID);
    EXPECT_EQ(samples, -7);
    EXPECT_EQ(AtracFeedSasStream(4, kFile, 100), 0u);
    // A context without data.
    EXPECT_EQ(ctx.DecodeNextFrame(nullptr, 0, &samples, &finish, &remains), ATRAC_ERROR_NO_DATA);
}

TEST_F(AtracDecodeTest, LowLevelInitAndDecode) {
    constexpr uint32_t kParams = 0x08B00000;
    auto init = [&](uint32_t codec, uint32_t channels, uint32_t outputChannels, uint32_t bpf) {
        ctx.codecType = codec;
        WriteGuestU32(channels, kParams);
        WriteGuestU32(outputChannels, kParams + 4);
        WriteGuestU32(bpf, kParams + 8);
        return ctx.InitLowLevel(kParams);
    };
    const struct {
        uint32_t bpf;
        uint32_t channels;
        uint32_t joint;
        uint32_t bitrate;
        bool inTable;
    } at3[] = {{192, 2, 1, 66, true}, {384, 2, 0, 132, true}, {192, 1, 0, 66, true}, {200, 2, 0, 69, false}};
    for (const auto &c : at3) {
        SCOPED_TRACE(c.bpf);
        log.Clear();
        ctx.jointStereo = 7;
        const uint32_t result = init(ATRAC_CODEC_AT3, c.channels, 2, c.bpf);
        EXPECT_EQ(ctx.jointStereo, c.joint);
        EXPECT_EQ(ctx.bitrate, c.bitrate);
        EXPECT_EQ(log.Contains("AT3 header map lacks entry for bpf: 200  channels: 2"), !c.inTable);
        EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_LOW_LEVEL);
        EXPECT_EQ(ctx.first.filesize, c.bpf);
        if (c.inTable) {
            EXPECT_EQ(result, 0u);
        }
    }
    // Every frame position divides by the frame size.
    EXPECT_EQ(init(ATRAC_CODEC_AT3PLUS, 2, 2, 0), ATRAC_ERROR_API_FAIL);
    EXPECT_EQ(init(ATRAC_CODEC_AT3PLUS, 2, 2, 0x10000), ATRAC_ERROR_API_FAIL);

    // ATRAC3plus, mono in and out: one frame from guest memory into guest memory.
    ASSERT_EQ(init(ATRAC_CODEC_AT3PLUS, 1, 1, 376), 0u);
    EXPECT_EQ(ctx.jointStereo, 0u);
    EXPECT_EQ(ctx.bitrate, 64u);
    WriteGuestU32(9, kFile);
    uint32_t consumed = 0, written = 0;
    FakeDecoder::samples = 1000;
    ctx.DecodeLowLevel(kFile, kOut, &consumed, &written);
    EXPECT_EQ(consumed, 376u);
    EXPECT_EQ(written, 2000u);
    EXPECT_EQ(FakeDecoder::stamps, (std::vector<uint32_t>{9}));
    EXPECT_EQ(Out(999), 999);

    // A source frame past guest memory is not decoded; a whole frame's length is still reported.
    FakeDecoder::samples = 0;
    ctx.DecodeLowLevel(kGuestRamBase + GuestRamSize - 100, kOut, &consumed, &written);
    EXPECT_EQ(FakeDecoder::stamps.size(), 1u);
    EXPECT_EQ(written, 2048u * 2);
}

}  // namespace
