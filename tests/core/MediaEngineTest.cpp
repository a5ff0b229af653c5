#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HW/BufferQueue.h"
#include "Core/HW/MediaEngine.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "GPU/Common/TextureDecoder.h"
#include "tests/core/GuestMemoryTestSupport.h"
#include "tests/core/MovieClipSupport.h"

namespace {

using movie_test::Clip;

constexpr uint32_t kRamFrame = 0x08900000;
constexpr uint32_t kVramLinear = 0x04000000;
constexpr uint32_t kVramSwizzled = 0x04200000;
constexpr int kBytesPerPixel[4] = {2, 2, 2, 4};

// The clips are made once for the whole suite.
struct Clips {
    test_support::TempDir dir;
    bool ok = false;
    Clip large;  // the console's movie size
    Clip small;  // a width that is not a multiple of 16
    Clip longer;  // more frames than a seek may step over
};

Clips &SharedClips() {
    static Clips *clips = [] {
        auto *c = new Clips;
        c->ok = movie_test::HaveFfmpeg() && movie_test::MakeClip(c->dir, "large", 480, 272, 40, &c->large) &&
                movie_test::MakeClip(c->dir, "small", 88, 48, 60, &c->small) &&
                movie_test::MakeClip(c->dir, "longer", 32, 32, 1010, &c->longer);
        return c;
    }();
    return *clips;
}

const uint8_t *Bytes(const std::string &s, size_t at = 0) {
    return reinterpret_cast<const uint8_t *>(s.data() + at);
}

class MediaEngineTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        if (!movie_test::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(SharedClips().ok) << "the clips could not be made";
    }

    // Loads the PSMF header and appends the whole stream at once (the ring holds it all).
    static void LoadWhole(MediaEngine &engine, const std::string &psmf) {
        engine.LoadStream(Bytes(psmf), 2048, int(psmf.size()) + 0x10000);
        ASSERT_EQ(int(psmf.size()) - 2048, engine.AppendStreamBytes(Bytes(psmf, 2048), int(psmf.size()) - 2048));
    }
};

// One decoded frame as the guest saw it.
struct GuestFrame {
    int64_t pts;
    std::string image;   // frameWidth x desHeight as written, unswizzled
    std::string pixels;  // desWidth x desHeight, tightly packed
};

// The guest image at address back in linear rows.
std::string ReadGuestImage(uint32_t address, int lineSize, int rows) {
    std::string image(size_t(rows) * lineSize, '\0');
    if (IsGuestVramAddress(address) && (address & 0x200000)) {
        const int blockRows = (rows + 7) / 8;
        std::vector<uint8_t> linear(size_t(blockRows) * 8 * lineSize);
        UnswizzleFrom16x8Blocks(GuestMemoryBase + address, linear.data(), lineSize / 16, blockRows, lineSize);
        memcpy(image.data(), linear.data(), image.size());
    } else {
        memcpy(image.data(), GuestMemoryBase + address, image.size());
    }
    return image;
}

// Feeds the stream the way the MPEG module does: the PSMF header at load, then pieces of the
// stream as the queue's free space allows, one frame decoded and copied out between puts.
std::vector<GuestFrame> DecodeThroughGuest(MediaEngine &engine, const Clip &clip, int ringSize, int piece, int mode,
                                           uint32_t address, int frameWidth) {
    std::vector<GuestFrame> out;
    const std::string &s = clip.psmf;
    // FFmpeg must not read the queue dry in the middle of a packet: a small ring gets small reads.
    engine.ioBufSize = std::min(8192, ringSize / 4);
    engine.LoadStream(Bytes(s), 2048, ringSize);
    size_t pos = 2048;
    for (int guard = 0; guard < 10000; ++guard) {
        while (pos < s.size() && engine.QueueFreeSpace() >= std::min<int>(piece, int(s.size() - pos))) {
            const int n = int(std::min<size_t>(piece, s.size() - pos));
            EXPECT_EQ(n, engine.AppendStreamBytes(Bytes(s, pos), n));
            pos += n;
        }
        if (!engine.AdvanceVideoFrame(mode, false)) {
            if (pos >= s.size() && engine.videoEnded)
                break;
            continue;
        }
        const int bpp = kBytesPerPixel[mode];
        const int lineSize = frameWidth * bpp;
        EXPECT_EQ(engine.desHeight * lineSize, engine.CopyFrameToGuest(address, frameWidth, mode));
        GuestFrame f{engine.VideoTimestamp(), ReadGuestImage(address, lineSize, engine.desHeight), {}};
        for (int y = 0; y < engine.desHeight; ++y)
            f.pixels.append(f.image, size_t(y) * lineSize, size_t(engine.desWidth) * bpp);
        out.push_back(std::move(f));
    }
    return out;
}

// The alpha bits the engine must clear, per mode (mode 0 has none).
bool AlphaBitsClear(const std::string &pixels, int mode) {
    for (size_t i = 0; i + kBytesPerPixel[mode] <= pixels.size(); i += kBytesPerPixel[mode]) {
        const uint8_t hi = uint8_t(pixels[i + kBytesPerPixel[mode] - 1]);
        if ((mode == 1 && (hi & 0x80)) || (mode == 2 && (hi & 0xF0)) || (mode == 3 && hi))
            return false;
    }
    return true;
}

TEST_F(MediaEngineTest, FramesMatchFfmpegInEveryFormatLinearAndSwizzled) {
    struct Case {
        const char *clip;
        int frameWidth;
        int ringSize;  // smaller than the stream: the queue wraps
        int piece;
    };
    const Case cases[] = {{"large", 512, 0x10000, 0x2000}, {"small", 96, 0x1000, 0x400}};
    for (const Case &c : cases) {
        const Clip &clip = std::string(c.clip) == "large" ? SharedClips().large : SharedClips().small;
        ASSERT_GT(clip.vob.size(), size_t(c.ringSize));
        for (uint32_t address : {kRamFrame, kVramLinear, kVramSwizzled}) {
            for (int mode = 0; mode < 4; ++mode) {
                SCOPED_TRACE(std::string(c.clip) + " mode " + std::to_string(mode) + " at " + std::to_string(address));
                MediaEngine engine;
                const auto frames = DecodeThroughGuest(engine, clip, c.ringSize, c.piece, mode, address, c.frameWidth);
                EXPECT_EQ(clip.width, engine.desWidth);
                EXPECT_EQ(clip.height, engine.desHeight);
                const auto &ref = clip.frames[mode];
                ASSERT_EQ(ref.size(), frames.size());
                for (size_t i = 0; i < frames.size(); ++i) {
                    EXPECT_EQ(ref[i].key, frames[i].pts) << "frame " << i;
                    EXPECT_GE(movie_test::Psnr(Bytes(frames[i].pixels), Bytes(ref[i].pixels),
                                               clip.width * clip.height, mode),
                              45.0)
                        << "frame " << i;
                    EXPECT_TRUE(AlphaBitsClear(frames[i].pixels, mode)) << "frame " << i;
                }
                EXPECT_TRUE(engine.videoEnded);
            }
        }
    }
}

TEST_F(MediaEngineTest, DemuxingStartsOnceTheQueueHoldsAHeaderAndAppendsClearTheEnd) {
    const std::string &s = SharedClips().large.psmf;
    MediaEngine engine;
    EXPECT_EQ(5, engine.AppendStreamBytes(Bytes(s), 5)) << "no queue: the count comes back";
    engine.LoadStream(Bytes(s), 1000, 0x20000);
    EXPECT_EQ(1000, engine.AppendStreamBytes(Bytes(s, 1000), 1000));
    EXPECT_EQ(nullptr, engine.formatCtx) << "2000 bytes are not a header yet";
    EXPECT_EQ(0, engine.AppendStreamBytes(Bytes(s, 2000), 0));
    EXPECT_EQ(-3, engine.AppendStreamBytes(Bytes(s, 2000), -3));

    EXPECT_EQ(0x8000, engine.AppendStreamBytes(Bytes(s, 2000), 0x8000));
    AVFormatContext *started = engine.formatCtx;
    ASSERT_NE(nullptr, started);
    EXPECT_EQ(0, engine.videoStream);
    EXPECT_EQ(480, engine.desWidth);
    EXPECT_EQ(272, engine.desHeight);
    ASSERT_NE(nullptr, engine.rgbBuffer);
    EXPECT_EQ(engine.rgbBuffer, engine.FrameImage());

    // Draining the queue ends the video; the next append clears that.
    int frames = 0;
    while (engine.AdvanceVideoFrame(kVideoPixel8888, true))
        ++frames;
    EXPECT_GT(frames, 0);
    EXPECT_TRUE(engine.videoEnded);
    EXPECT_EQ(0, engine.decodingSize);
    const int64_t endedAt = engine.VideoTimestamp();
    const size_t rest = 2000 + 0x8000;
    EXPECT_EQ(int(s.size() - rest), engine.AppendStreamBytes(Bytes(s, rest), int(s.size() - rest)));
    EXPECT_FALSE(engine.videoEnded);
    EXPECT_EQ(started, engine.formatCtx) << "demuxing starts once";
    // The drained decoder takes the new data: decoding goes on to the clip's last frame.
    int more = 0;
    while (engine.AdvanceVideoFrame(kVideoPixel8888, true))
        ++more;
    EXPECT_GT(more, 0);
    EXPECT_GT(engine.VideoTimestamp(), endedAt);
    EXPECT_EQ(SharedClips().large.frames[0].back().key, engine.VideoTimestamp());

    // A full queue refuses the bytes.
    std::string big(0x40000 - 0x100, '\0');
    EXPECT_EQ(0, engine.AppendStreamBytes(Bytes(big), int(big.size())));
}

TEST_F(MediaEngineTest, HeaderStreamOffsetDecidesWhatLeavesTheQueueFront) {
    // Not a stream FFmpeg opens, so only the offset moves the queue.
    struct Case {
        uint32_t offset;
        int dropped;
    };
    const Case cases[] = {{2048, 2048}, {100, 100}, {0, 0}, {0x80000000u, 0}, {0x7FFFFFFF, 2048 + 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        std::string header(2048, '\0');
        for (int i = 0; i < 4; ++i)
            header[8 + i] = char(c.offset >> (24 - 8 * i));
        MediaEngine engine;
        engine.LoadStream(Bytes(header), 2048, 0x10000);
        std::string data(4096, '\x5A');
        ASSERT_EQ(4096, engine.AppendStreamBytes(Bytes(data), 4096));
        EXPECT_EQ(2048 + 4096 - c.dropped, engine.byteQueue->Held());
        EXPECT_EQ(0, memcmp(engine.header, header.data(), 2048)) << "the header copy is the queue's front";
        EXPECT_EQ(0x5A, engine.header[2048 + 4095]);
        EXPECT_EQ(0, engine.header[2048 + 4096]) << "beyond what the queue held";
    }
}

TEST_F(MediaEngineTest, FiguresBeforeAndAfterLoading) {
    const Clip &clip = SharedClips().large;
    MediaEngine engine;
    EXPECT_EQ(0, engine.QueueFreeSpace());
    EXPECT_EQ(0, engine.DemuxFreeSpace());
    EXPECT_EQ(0, engine.StreamDuration());
    EXPECT_EQ(-1, engine.AudioTimestamp());
    EXPECT_EQ(nullptr, engine.FrameImage());
    EXPECT_FALSE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
    EXPECT_EQ(0, engine.CopyFrameToGuest(kRamFrame, 512, kVideoPixel8888));
    EXPECT_FALSE(engine.SetVideoDim(0, 0));

    engine.LoadStream(Bytes(clip.psmf), 2048, 0x10000);
    EXPECT_EQ(0x10000 + 2048 - 2048 - 2048, engine.QueueFreeSpace());
    EXPECT_EQ(0x10000 + 2048 - 2048, engine.DemuxFreeSpace());
    EXPECT_EQ(clip.frames[0].back().key, engine.StreamDuration()) << "last - first from the header";
    EXPECT_EQ(clip.firstTs, engine.firstTimestamp);
    EXPECT_EQ(-kMovieAudioFrameTicks, engine.AudioTimestamp());

    // Ring sizes from the guest are bounded.
    engine.LoadStream(Bytes(clip.psmf), 2048, 0x7FFFFFF0);
    EXPECT_LE(engine.ringBufferSize, 0x4000000);
    EXPECT_LE(engine.QueueFreeSpace(), 0x4000000);
    engine.LoadStream(Bytes(clip.psmf), 2048, -100);
    EXPECT_EQ(0, engine.ringBufferSize);
    EXPECT_EQ(0, engine.QueueFreeSpace());
    EXPECT_EQ(0, engine.AppendStreamBytes(Bytes(clip.psmf, 2048), 100)) << "the queue holds the header only";
}

TEST_F(MediaEngineTest, SixByteTimesOverlapInBitsThirtySixToThirtyNine) {
    std::string header(2048, '\0');
    const uint8_t first[6] = {0x01, 0x02, 0x00, 0x01, 0x5F, 0x90};
    const uint8_t last[6] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    memcpy(header.data() + 0x54, first, 6);
    memcpy(header.data() + 0x5A, last, 6);
    MediaEngine engine;
    engine.LoadStream(Bytes(header), 2048, 0x1000);
    EXPECT_EQ((int64_t(1) << 36) | (int64_t(2) << 32) | 90000, engine.firstTimestamp);
    EXPECT_EQ(int64_t(1) << 32, engine.lastTimestamp);
}

class DecodedFrameTest : public MediaEngineTest {
protected:
    void SetUp() override {
        MediaEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        LoadWhole(engine, SharedClips().large.psmf);
        ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
    }
    MediaEngine engine;
};

TEST_F(DecodedFrameTest, RefusesBadDestinationsAndModesWithoutWriting) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    guest_test::ReportCollector reports;
    // Fewer bytes than any of the images; the last two cases end their window with them.
    constexpr uint32_t kFill = 0x19000;
    struct Case {
        uint32_t address;
        int frameWidth;
        int mode;
        const char *logged;
    };
    const Case cases[] = {
        {kRamFrame, 2049, 3, "Ignoring invalid video decode address 08900000/801"},
        {kRamFrame, -4, 3, "Ignoring invalid video decode address 08900000/fffffffc"},
        {0x00000010, 512, 3, "Ignoring invalid video decode address 00000010/200"},
        // The whole image must lie in one window: the end of RAM and of video memory.
        {0x0A000000 - kFill, 512, 3, "Ignoring invalid video decode address 09fe7000/200"},
        {0x04800000 - kFill, 512, 0, "Ignoring invalid video decode address 047e7000/200"},
        {kRamFrame, 512, 5, "Unsupported video pixel format 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        const uint32_t start = c.address < 0x04000000 ? kRamFrame : c.address;
        FillGuestMemory(start, 0xEE, kFill);
        log.Clear();
        EXPECT_EQ(0, engine.CopyFrameToGuest(c.address, c.frameWidth, c.mode));
        EXPECT_EQ(0, engine.CopyFrameRectToGuest(c.address, c.frameWidth, c.mode, 0, 0, 480, 272));
        EXPECT_EQ(2, log.Count(c.logged));
        EXPECT_EQ(2, std::count(reports.texts().begin(), reports.texts().end(), std::string(c.logged)));
        const uint8_t *p = GuestMemoryBase + start;
        EXPECT_TRUE(std::all_of(p, p + kFill, [](uint8_t b) { return b == 0xEE; }));
    }
}

TEST_F(DecodedFrameTest, RectanglesAreClampedToThePicture) {
    const int lineSize = 512 * 4;
    // The whole picture, to compare the rectangles with.
    ASSERT_EQ(272 * lineSize, engine.CopyFrameToGuest(kRamFrame, 512, kVideoPixel8888));
    const std::string whole = ReadGuestImage(kRamFrame, lineSize, 272);

    struct Case {
        int x, y, w, h;
        int cx, cy, cw, ch;  // what is copied
        int result;
    };
    const Case cases[] = {
        {400, 10, 200, 20, 400, 10, 80, 20, 30 * lineSize},    // past the right edge
        {0, 260, 64, 40, 0, 260, 64, 12, 300 * lineSize},     // past the bottom
        {-8, -3, 16, 4, 0, 0, 16, 4, 4 * lineSize},           // negative corners count as 0
        {500, 300, 10, 10, 480, 272, 0, 0, 282 * lineSize},   // wholly outside: nothing copied
    };
    const uint32_t dst = kRamFrame + 0x100000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        FillGuestMemory(dst, 0xEE, 64 * lineSize);
        ClearMemoryWatches();
        AddMemoryWatch({dst, dst + 64 * lineSize, kWatchWrite, kWatchLog, 0});
        EXPECT_EQ(c.result, engine.CopyFrameRectToGuest(dst, 512, kVideoPixel8888, c.x, c.y, c.w, c.h));
        for (int row = 0; row < 64; ++row) {
            const uint8_t *got = GuestMemoryBase + dst + row * lineSize;
            const int copied = row < c.ch ? c.cw * 4 : 0;
            const uint8_t *want = Bytes(whole, size_t(c.cy + row) * lineSize + c.cx * 4);
            if (copied > 0) {
                ASSERT_EQ(0, memcmp(got, want, copied)) << "row " << row;
            }
            ASSERT_TRUE(std::all_of(got + copied, got + lineSize, [](uint8_t b) { return b == 0xEE; })) << "row " << row;
        }
        // One report per row written.
        EXPECT_EQ(uint32_t(c.cw > 0 ? c.ch : 0), ListMemoryWatches().at(0).hits);
    }
    ClearMemoryWatches();
}

TEST_F(DecodedFrameTest, SwizzledRectanglesGoIntoBlocksAndAreReportedOnce) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const int lineSize = 512 * 2;
    ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel5650, false));
    ASSERT_EQ(272 * lineSize, engine.CopyFrameToGuest(kRamFrame, 512, kVideoPixel5650));
    const std::string whole = ReadGuestImage(kRamFrame, lineSize, 272);

    // 13 rows: the last block row is partly beyond the rectangle.
    for (int round = 0; round < 2; ++round) {
        FillGuestMemory(kVramSwizzled, 0xEE, 16 * lineSize);
        log.Clear();
        EXPECT_EQ((13 + 5) * lineSize, engine.CopyFrameRectToGuest(kVramSwizzled, 512, kVideoPixel5650, 32, 5, 64, 13));
        const std::string got = ReadGuestImage(kVramSwizzled, lineSize, 16);
        for (int row = 0; row < 13; ++row)
            ASSERT_EQ(0, memcmp(got.data() + row * lineSize, whole.data() + (5 + row) * lineSize + 64, 128)) << row;
        // Once per run (ctest runs each test in a process of its own).
        EXPECT_EQ(round == 0 ? 1 : 0, log.Count("Swizzling Video with range"));
    }
}

TEST_F(MediaEngineTest, SeeksSkipConversionAndStopAtTheEndOrTheStepBudget) {
    const Clip &clip = SharedClips().large;
    {
        MediaEngine engine;
        LoadWhole(engine, clip.psmf);
        EXPECT_TRUE(engine.SeekTo(0, kVideoPixel8888));
        EXPECT_EQ(0, engine.VideoTimestamp()) << "a target at or before 0 decodes nothing";

        const int64_t target = clip.frames[3][20].key;
        // Without audio to bring level the seek reports false, but the video stands just before the target.
        EXPECT_FALSE(engine.SeekTo(target, kVideoPixel8888));
        EXPECT_GE(engine.VideoTimestamp(), target - kMovieVideoFrameTicks);
        EXPECT_LT(engine.VideoTimestamp(), target);
        // The frame after the seek is the one at the target, converted as usual.
        ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
        EXPECT_EQ(target, engine.VideoTimestamp());
        ASSERT_EQ(272 * 480 * 4, engine.CopyFrameToGuest(kRamFrame, 480, kVideoPixel8888));
        EXPECT_GE(movie_test::Psnr(GuestMemoryBase + kRamFrame, Bytes(clip.frames[3][20].pixels), 480 * 272, 3), 45.0);

        EXPECT_FALSE(engine.SeekTo(int64_t(1) << 40, kVideoPixel8888)) << "the video runs out";
        EXPECT_TRUE(engine.videoEnded);
    }
    {
        MediaEngine engine;
        LoadWhole(engine, SharedClips().longer.psmf);
        EXPECT_TRUE(engine.SeekTo(int64_t(1) << 40, kVideoPixel8888)) << "1000 steps end the seek";
        EXPECT_EQ(1000 * kMovieVideoFrameTicks, engine.VideoTimestamp());
    }
}

TEST_F(MediaEngineTest, EveryFrameComesOutOnceWhereverTheProbeStopped) {
    // The whole clip fits in the header copy, and FFmpeg's probe stops well before its end.
    const Clip &clip = SharedClips().longer;
    ASSERT_LT(clip.psmf.size(), size_t(kMediaHeaderCopySize));
    MediaEngine engine;
    LoadWhole(engine, clip.psmf);
    std::vector<int64_t> got, want;
    while (engine.AdvanceVideoFrame(kVideoPixel8888, true))
        got.push_back(engine.VideoTimestamp());
    for (const auto &f : clip.frames[0])
        want.push_back(f.key);
    EXPECT_EQ(want, got);
    EXPECT_TRUE(engine.videoEnded);
}

TEST_F(MediaEngineTest, PictureSizesWithoutPixelsConvertNothing) {
    // FFmpeg's scaler aborts on such sizes instead of refusing them; the engine must not ask.
    const struct {
        int width, height;
    } sizes[] = {{-16, 8}, {8, 0}, {0, 272}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        MediaEngine engine;
        LoadWhole(engine, SharedClips().small.psmf);
        EXPECT_TRUE(engine.SetVideoDim(size.width, size.height));
        EXPECT_EQ(nullptr, engine.rgbBuffer);
        EXPECT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false)) << "frames still decode";
        EXPECT_EQ(0, engine.CopyFrameToGuest(kRamFrame, 512, kVideoPixel8888));
        EXPECT_EQ(0, engine.CopyFrameRectToGuest(kRamFrame, 512, kVideoPixel8888, 0, 0, 16, 16));
    }
}

TEST_F(MediaEngineTest, ReloadStartsAgainFromTheHeader) {
    const Clip &clip = SharedClips().small;
    MediaEngine engine;
    LoadWhole(engine, clip.psmf);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel5650, false));
    ASSERT_TRUE(engine.ReloadStream());
    EXPECT_EQ(nullptr, engine.formatCtx);
    EXPECT_EQ(0, engine.VideoTimestamp());
    EXPECT_EQ(2048, engine.byteQueue->Held());
    ASSERT_EQ(int(clip.psmf.size()) - 2048,
              engine.AppendStreamBytes(Bytes(clip.psmf, 2048), int(clip.psmf.size()) - 2048));
    ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel5650, false));
    EXPECT_EQ(clip.frames[0][0].key, engine.VideoTimestamp());
    ASSERT_EQ(48 * 96 * 2, engine.CopyFrameToGuest(kRamFrame, 96, kVideoPixel5650));
    std::string pixels;
    for (int y = 0; y < 48; ++y)
        pixels.append(reinterpret_cast<const char *>(GuestMemoryBase + kRamFrame + y * 192), 88 * 2);
    EXPECT_GE(movie_test::Psnr(Bytes(pixels), Bytes(clip.frames[0][0].pixels), 88 * 48, 0), 45.0);
}

TEST_F(MediaEngineTest, ChosenSizesAndStreams) {
    MediaEngine engine;
    LoadWhole(engine, SharedClips().large.psmf);
    EXPECT_FALSE(engine.SetVideoStream(7, false)) << "no such stream";
    EXPECT_EQ(0, engine.videoStream);
    EXPECT_TRUE(engine.SetVideoStream(0, false));

    // A smaller picture is scaled into a smaller buffer.
    ASSERT_TRUE(engine.SetVideoDim(240, 136));
    ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
    EXPECT_EQ(136 * 256 * 4, engine.CopyFrameToGuest(kRamFrame, 256, kVideoPixel8888));
    // A caller that grows the picture without a new buffer gets nothing rather than a read past it.
    engine.desWidth = 480;
    engine.desHeight = 272;
    EXPECT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
    EXPECT_EQ(0, engine.CopyFrameToGuest(kRamFrame, 512, kVideoPixel8888));

    // A frame width below the picture's overlaps the rows (each still desWidth pixels), linear and swizzled.
    ASSERT_TRUE(engine.SetVideoDim(0, 0));
    ASSERT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
    // (The swizzled rectangle's once-per-run message belongs to the test of its own.)
    EXPECT_EQ(272 * 256 * 4, engine.CopyFrameToGuest(kRamFrame, 256, kVideoPixel8888));
    EXPECT_EQ(272 * 256 * 4, engine.CopyFrameToGuest(kVramSwizzled, 256, kVideoPixel8888));
    EXPECT_EQ((8 + 264) * 256 * 4, engine.CopyFrameRectToGuest(kRamFrame, 256, kVideoPixel8888, 0, 264, 480, 8));
}

// A program stream of hand-made ATRAC3plus frames in private stream 1, ahead of a real clip so
// that demuxing starts and the engine has its audio decoder.
struct AudioPacket {
    int channel;
    int64_t pts;  // 0: none
    uint8_t code1;
};

std::string AudioStream(const std::vector<AudioPacket> &packets, const std::string &video) {
    std::string s;
    for (const AudioPacket &p : packets) {
        s += std::string("\x00\x00\x01\xBA", 4) + std::string("\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 10);
        // One frame: 0F D0 code1 code2, 4 more header bytes, then data; size from the codes.
        const uint8_t code2 = 0x20;
        const int frameSize = (((p.code1 & 3) << 8) | (code2 * 8)) + 16;
        std::string frame(frameSize, '\xFF');
        frame[0] = '\x0F';
        frame[1] = '\xD0';
        frame[2] = char(p.code1);
        frame[3] = char(code2);
        std::string pes;
        pes += '\x81';
        pes += p.pts ? '\x80' : '\x00';
        pes += p.pts ? '\x05' : '\x00';
        if (p.pts) {
            pes += char(0x21 | ((p.pts >> 29) & 0x0E));
            pes += char(p.pts >> 22);
            pes += char(((p.pts >> 14) & 0xFE) | 1);
            pes += char(p.pts >> 7);
            pes += char(((p.pts << 1) & 0xFE) | 1);
        }
        pes += char(p.channel);
        pes += std::string(3, '\0');
        pes += frame;
        s += std::string("\x00\x00\x01\xBD", 4);
        s += char(pes.size() >> 8);
        s += char(pes.size());
        s += pes;
    }
    return s + video;
}

TEST_F(MediaEngineTest, MovieAudioFramesMoveTheAudioClock) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    guest_test::ReportCollector reports;
    const Clip &clip = SharedClips().small;
    const int64_t first = clip.firstTs;
    const std::string stream = AudioStream({{0, 0, 0x24},             // mono, no timestamp
                                            {0, first + 9000, 0x28},  // stereo
                                            {1, first + 5000, 0x28},  // another channel
                                            {0, 0, 0x28}},
                                           clip.vob);
    const std::string psmf = clip.psmf.substr(0, 2048) + stream;

    MediaEngine engine;
    EXPECT_EQ(0, engine.DecodeMovieAudio(kRamFrame)) << "no stream";
    EXPECT_TRUE(engine.IsAudioDrained());
    LoadWhole(engine, psmf);
    ASSERT_NE(nullptr, engine.formatCtx);
    ASSERT_NE(nullptr, engine.audioDec);
    EXPECT_FALSE(engine.IsAudioDrained());

    // A bad address writes nothing and leaves the frame for the next call.
    EXPECT_EQ(0, engine.DecodeMovieAudio(0x00000010));
    EXPECT_EQ(1, log.Count("Ignoring bad audio decode address 00000010 during video playback"));
    EXPECT_EQ(1, std::count(reports.texts().begin(), reports.texts().end(),
                            std::string("Ignoring bad audio decode address 00000010 during video playback")));
    EXPECT_EQ(-kMovieAudioFrameTicks, engine.AudioTimestamp());

    EXPECT_EQ(kMovieAudioFrameResult, engine.DecodeMovieAudio(kRamFrame));
    EXPECT_EQ(0, engine.AudioTimestamp()) << "a frame without a timestamp moves the clock one frame";
    EXPECT_EQ(1, engine.audioDec->channels) << "0x24 is a mono frame";
    EXPECT_EQ(1, log.Count("Audio (AT3+) decode failed during video playback")) << "the frame data is not ATRAC";

    EXPECT_EQ(kMovieAudioFrameResult, engine.DecodeMovieAudio(kRamFrame));
    EXPECT_EQ(9000, engine.AudioTimestamp());
    EXPECT_EQ(kMovieAudioFrameResult, engine.DecodeMovieAudio(kRamFrame));
    EXPECT_EQ(9000 + kMovieAudioFrameTicks, engine.AudioTimestamp()) << "channel 1 was skipped";
    EXPECT_TRUE(engine.IsAudioDrained());
    EXPECT_EQ(0, engine.DecodeMovieAudio(kRamFrame));
    EXPECT_EQ(9000 + 2 * kMovieAudioFrameTicks, engine.AudioTimestamp()) << "the clock moves even without a frame";

    // The video behind the audio still decodes.
    EXPECT_TRUE(engine.AdvanceVideoFrame(kVideoPixel8888, false));
}

}  // namespace
