// The MPEG module's access units and decoding: guest programs feed a movie made by libx264
// behind a PSMF header through the ring buffer with their own fill function, take AVC and ATRAC
// access units, decode frames into their memory in every pixel format and compare them with
// ffmpeg's decode of the same clip; the YCbCr decode, the colour-conversion rectangles and the
// YCbCr planes against a plain reference conversion; PMP access units; delays and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceMpegDecode.h"
#include "Core/HLE/sceMpegPmp.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "HLETestSupport.h"
#include "MovieClipSupport.h"
#include "MpegGuestSupport.h"
#include "RecordingGpu.h"
#include "tests/support/TestSupport.h"

namespace {

using mpeg_test::Call;
using mpeg_test::kFillFunction;

using test_support::HexText;
using test_support::Hex8Text;

using device_test::DeviceTest;
using gpu_test::GpuCall;
using gpu_test::RecordingGpu;
using test_support::ShellQuote;

constexpr uint32_t kMpeg = 0x08B00000;      // the guest's handle word
constexpr uint32_t kMpeg2 = 0x08B00010;     // a second handle, without a ring buffer
constexpr uint32_t kBadMpeg = 0x08B00020;   // a word that names no context
constexpr uint32_t kRing = 0x08B00100;
constexpr uint32_t kFillArgs = 0x08B00200;  // the fill function's source and its end
constexpr uint32_t kAu = 0x08B00300;
constexpr uint32_t kAttr = 0x08B00320;
constexpr uint32_t kBufPtr = 0x08B00330;    // the word that holds the frame buffer's address
constexpr uint32_t kInit = 0x08B00340;
constexpr uint32_t kDetail = 0x08B00400;
constexpr uint32_t kModeRecord = 0x08B00440;
constexpr uint32_t kRange = 0x08B00460;
constexpr uint32_t kOutWord = 0x08B00480;
constexpr uint32_t kMpegData = 0x08B10000;
constexpr uint32_t kMpegData2 = 0x08B30000;
constexpr uint32_t kBlocks = 0x08B40000;    // PMP block lists, 0x100 apart
constexpr uint32_t kPackets = 0x08C00000;   // the ring buffer's packets
constexpr uint32_t kSource = 0x09000000;    // the movie file as the guest read it; PMP data
constexpr uint32_t kFrames = 0x09400000;    // decoded frames, one after the other
constexpr uint32_t kOut = 0x09C00000;       // rectangles, planes and audio
constexpr uint32_t kMemoryEnd = 0x0A000000;

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr int kClipFrames = 24;
constexpr int kCyclesPerUs = 222;
// What scheduling, waking and the guest instructions between a call and the record after it
// take, in cycles; well below the shortest delay.
constexpr uint64_t kSlack = 2000;

constexpr uint32_t kNoData = 0x80618001;
constexpr uint32_t kBufferEmpty = 0x80628002;
constexpr uint32_t kBad = 0xFFFFFFFF;



std::string RecordWord(uint32_t address) {
    return "    li $t9, " + HexText(address) + "\n    lw $a0, 0($t9)\n    SYS(record)\n";
}

std::string StoreWord(uint32_t address, const std::string &value) {
    const char *op = value[0] == '$' ? "move" : "li";
    return std::string("    ") + op + " $t8, " + value + "\n    li $t9, " + HexText(address) + "\n    sw $t8, 0($t9)\n";
}

// The access unit's four time words: pts high, pts low, dts high, dts low.
std::string RecordAuTimes() {
    return RecordWord(kAu) + RecordWord(kAu + 4) + RecordWord(kAu + 8) + RecordWord(kAu + 12);
}

uint64_t Delay(size_t record) {
    const std::vector<kernel_test::Record> &r = kernel_test::Records();
    return r[record].ticks - r[record - 1].ticks;
}

// The call recorded at `record` returned after `us` microseconds.
void ExpectDelay(size_t record, int us) {
    SCOPED_TRACE("record " + std::to_string(record));
    const uint64_t cycles = uint64_t(us) * kCyclesPerUs;
    EXPECT_GE(Delay(record), cycles);
    EXPECT_LT(Delay(record), cycles + kSlack);
}

// Nothing deferred: only the guest's own instructions between the records.
void ExpectImmediate(size_t record) {
    SCOPED_TRACE("record " + std::to_string(record));
    EXPECT_LT(Delay(record), kSlack);
}

// ATRAC3plus frames in private stream 1 ahead of the video, as movies interleave them: the
// engine's demuxer extracts them, FFmpeg skips the substream.
struct AudioPacket {
    int channel;
    int64_t pts;  // 0: none
};

std::string AudioPackets(const std::vector<AudioPacket> &packets) {
    std::string s;
    for (const AudioPacket &p : packets) {
        s += std::string("\x00\x00\x01\xBA", 4) + std::string("\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 10);
        const uint8_t code1 = 0x28, code2 = 0x20;
        std::string frame((((code1 & 3) << 8) | (code2 * 8)) + 16, '\x55');
        frame[0] = '\x0F';
        frame[1] = '\xD0';
        frame[2] = char(code1);
        frame[3] = char(code2);
        std::string pes = std::string("\x81", 1) + (p.pts ? "\x80\x05" : std::string("\x00\x00", 2));
        if (p.pts) {
            pes += char(0x21 | ((p.pts >> 29) & 0x0E));
            pes += char(p.pts >> 22);
            pes += char(((p.pts >> 14) & 0xFE) | 1);
            pes += char(p.pts >> 7);
            pes += char(((p.pts << 1) & 0xFE) | 1);
        }
        pes += char(p.channel) + std::string(3, '\0') + frame;
        s += std::string("\x00\x00\x01\xBD", 4) + char(pes.size() >> 8) + char(pes.size()) + pes;
    }
    return s;
}

struct Movie {
    bool ok = false;
    movie_test::Clip clip;
};

const Movie &SharedMovie() {
    static const Movie *movie = [] {
        auto *m = new Movie;
        test_support::TempDir dir;
        m->ok = movie_test::MakeClip(dir, "movie", kWidth, kHeight, kClipFrames, &m->clip);
        return m;
    }();
    return *movie;
}

// Offsets of the Annex-B start codes and the NAL type after each; access units split at
// their delimiters.
std::vector<std::string> AccessUnits(const std::string &s) {
    std::vector<std::pair<size_t, int>> nals;
    for (size_t i = 0; i + 3 < s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            nals.emplace_back((i > 0 && s[i - 1] == 0) ? i - 1 : i, s[i + 3] & 0x1F);
            i += 2;
        }
    }
    std::vector<std::string> units;
    for (size_t i = 0; i < nals.size(); i++) {
        const size_t end = i + 1 < nals.size() ? nals[i + 1].first : s.size();
        if (nals[i].second == 9 || units.empty())
            units.emplace_back();
        units.back() += s.substr(nals[i].first, end - nals[i].first);
    }
    return units;
}

// The plain conversion: every pixel's Y, the chroma of each group of four's first pixel.
void ReferenceYCbCr(const uint8_t *rgba, int w, int h, std::vector<uint8_t> &y, std::vector<uint8_t> &cb,
                    std::vector<uint8_t> &cr) {
    auto channel = [](double v) { return uint8_t(std::min(255.0, std::max(0.0, std::trunc(v)))); };
    for (int row = 0; row < h; row++) {
        for (int x = 0; x < w; x++) {
            const uint8_t *p = rgba + (size_t(row) * w + x) * 4;
            const double r = p[0], g = p[1], b = p[2];
            y.push_back(channel(0.299 * r + 0.587 * g + 0.114 * b));
            if (x % 4 == 0) {
                cb.push_back(channel(0.499 * b - (0.169 * r + 0.331 * g) + 128));
                cr.push_back(channel(0.499 * r - 0.418 * g - 0.0813 * b + 128));
            }
        }
    }
}

int MaxDifference(const uint8_t *a, const std::vector<uint8_t> &b) {
    int worst = 0;
    for (size_t i = 0; i < b.size(); i++)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

class MpegDecodeTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        __MpegStartup();
        __PmpVideoStartup();
    }
    void TearDown() override {
        __PmpVideoTeardown();
        __MpegTeardown();
        DeviceTest::TearDown();
    }
    void Run(const std::string &body) { RunMain("main:\n" + body + "    SYS(done)\n" + kFillFunction); }

    // Copies the movie where the guest "read" it, and the guest code that constructs the ring
    // buffer, creates the handle (default frame width 512), registers the video as uid 1 and
    // the audio as uid 2, analyses the header and puts the whole stream. Six records.
    std::string Feed(const std::string &psmf) {
        memcpy(GuestMemoryBase + kSource, psmf.data(), psmf.size());
        WriteGuestU32(kSource + 2048, kFillArgs);
        WriteGuestU32(kSource + uint32_t(psmf.size()), kFillArgs + 4);
        const int packets = int(psmf.size() / 2048) + 2;
        std::string body = Call("sceMpegRingbufferConstruct", {HexText(kRing), std::to_string(packets), HexText(kPackets),
                                                               std::to_string(packets * 2152), "fill", HexText(kFillArgs)});
        body += Call("sceMpegCreate", {HexText(kMpeg), HexText(kMpegData), "0x10000", HexText(kRing), "512", "0", "0"});
        body += Call("sceMpegRegistStream", {HexText(kMpeg), "0", "0"});
        body += Call("sceMpegRegistStream", {HexText(kMpeg), "1", "0"});
        body += Call("sceMpegQueryStreamOffset", {HexText(kMpeg), HexText(kSource), HexText(kOutWord)});
        body += Call("sceMpegRingbufferPut", {HexText(kRing), "1000", "1000"});
        return body;
    }
    // The six records of Feed: the uids and the packets the put added.
    static void ExpectFed(const std::vector<uint32_t> &v, const std::string &psmf) {
        ASSERT_GE(v.size(), 6u);
        const std::vector<uint32_t> fed = {0, 0, 1, 2, 0, uint32_t(psmf.size() / 2048 - 1)};
        EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.begin() + 6), fed);
    }
    static MpegRingBuffer Ring() {
        MpegRingBuffer ring;
        memcpy(&ring, GuestMemoryBase + kRing, sizeof(ring));
        return ring;
    }
};

// The whole movie, frame by frame: each access unit's time before the decode is the time of the
// frame before, each decode's the frame's own (ffprobe's best-effort timestamp plus duration);
// then the end of the video and of the data.
TEST_F(MpegDecodeTest, AvcAccessUnitsAndDecodesPlayTheWholeMovieAsFfmpegDecodesIt) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Movie &movie = SharedMovie();
    ASSERT_TRUE(movie.ok);
    const movie_test::Clip &clip = movie.clip;
    const std::vector<movie_test::RefFrame> &ref = clip.frames[kVideoPixel8888];
    const int frames = int(ref.size());
    ASSERT_EQ(frames, kClipFrames);
    const uint32_t frameBytes = kWidth * kHeight * 4;
    RecordingGpu gpu;

    std::string body = Feed(clip.psmf);
    body += "    li $s1, 0\n    li $s2, " + HexText(kFrames) + "\n4:\n";
    body += StoreWord(kBufPtr, "$s2");
    body += Call("sceMpegGetAvcAu", {HexText(kMpeg), "1", HexText(kAu), HexText(kAttr)}) + RecordAuTimes() + RecordWord(kAttr);
    body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), std::to_string(kWidth), HexText(kBufPtr), HexText(kInit)});
    body += RecordWord(kInit) + RecordWord(kAu) + RecordWord(kAu + 4);
    body += "    li $t9, " + HexText(frameBytes) + "\n    addu $s2, $s2, $t9\n    addiu $s1, $s1, 1\n";
    body += "    li $t9, " + std::to_string(frames) + "\n    bne $s1, $t9, 4b\n    nop\n";
    // Past the last frame: no picture, and the engine's empty queue leaves no packet filled.
    // Told of one filled packet, the module finds the end of the video, then no data at all.
    body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), std::to_string(kWidth), HexText(kBufPtr), HexText(kInit)});
    body += RecordWord(kInit) + RecordWord(kRing + 12);
    body += StoreWord(kRing + 12, "1");
    body += Call("sceMpegGetAvcAu", {HexText(kMpeg), "1", HexText(kAu), HexText(kAttr)}) + RecordAuTimes();
    body += Call("sceMpegGetAvcAu", {HexText(kMpeg), "1", HexText(kAu), HexText(kAttr)}) + RecordAuTimes();
    body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), std::to_string(kWidth), HexText(kBufPtr), HexText(kInit)});
    body += Call("sceMpegAvcDecodeDetail", {HexText(kMpeg), HexText(kDetail)});
    // Each access unit names its stream and keeps its size.
    WriteGuestU32(0x1234, kAu + 20);
    memset(GuestMemoryBase + kFrames, 0xEE, size_t(frameBytes) * frames);
    Run(body);

    const std::vector<uint32_t> v = Results();
    constexpr size_t kPerFrame = 10;
    ASSERT_EQ(v.size(), 6 + kPerFrame * frames + 3 + 5 + 5 + 1 + 1);
    ExpectFed(v, clip.psmf);
    const uint64_t first = uint64_t(clip.firstTs);
    uint64_t before = first;
    for (int f = 0; f < frames; f++) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const size_t at = 6 + kPerFrame * f;
        const uint64_t pts = first + uint64_t(ref[f].key);
        EXPECT_EQ(v[at], 0u);
        EXPECT_EQ(v[at + 1], uint32_t(before >> 32));
        EXPECT_EQ(v[at + 2], uint32_t(before));
        EXPECT_EQ(v[at + 3], uint32_t((before - 3003) >> 32));
        EXPECT_EQ(v[at + 4], uint32_t(before - 3003));
        EXPECT_EQ(v[at + 5], 1u) << "attr";
        EXPECT_EQ(v[at + 6], 0u);
        EXPECT_EQ(v[at + 7], 1u) << "a frame came out";
        EXPECT_EQ(v[at + 8], uint32_t(pts >> 32));
        EXPECT_EQ(v[at + 9], uint32_t(pts));
        ExpectDelay(at, 100);
        ExpectDelay(at + 6, f == 0 ? 3600 : 5400);
        before = pts;

        const uint8_t *picture = GuestMemoryBase + kFrames + f * frameBytes;
        EXPECT_GE(movie_test::Psnr(picture, reinterpret_cast<const uint8_t *>(ref[f].pixels.data()),
                                   kWidth * kHeight, kVideoPixel8888),
                  45.0);
        bool alphaClear = true;
        for (int p = 0; p < kWidth * kHeight; p++)
            alphaClear = alphaClear && picture[p * 4 + 3] == 0;
        EXPECT_TRUE(alphaClear);
    }
    size_t at = 6 + kPerFrame * frames;
    EXPECT_EQ(v[at], 0u) << "the decode past the last frame";
    EXPECT_EQ(v[at + 1], 0u) << "no frame came out";
    EXPECT_EQ(v[at + 2], 0u) << "packets filled";
    ExpectDelay(at, 5400);
    at += 3;
    const std::vector<uint32_t> ended = {kNoData, uint32_t(before >> 32), uint32_t(before),
                                         uint32_t((before - 3003) >> 32), uint32_t(before - 3003)};
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + at, v.begin() + at + 5), ended);
    ExpectDelay(at, 100);
    at += 5;
    const std::vector<uint32_t> noData = {kNoData, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + at, v.begin() + at + 5), noData);
    ExpectDelay(at, 100);
    at += 5;
    EXPECT_EQ(v[at], kBufferEmpty);
    ExpectDelay(at, 320);
    EXPECT_EQ(v[at + 1], 0u);

    EXPECT_EQ(ReadGuestU32(kAu + 16), 0u) << "the stream's number";
    EXPECT_EQ(ReadGuestU32(kAu + 20), 0x1234u);
    EXPECT_EQ(Ring().packetsAvail, 0) << "the end of the video empties the ring buffer";
    EXPECT_TRUE(log_->Contains("video end reach. pts: " + std::to_string(before)));
    const std::vector<uint32_t> detail = {1, uint32_t(frames), kWidth, kHeight, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(GuestMemoryBase + kDetail, detail.data(), 36), 0);

    std::vector<GpuCall> expected;
    for (int f = 0; f < frames; f++)
        expected.push_back({"NoteVideoFrameWritten", kFrames + f * frameBytes, frameBytes, kWidth, kVideoPixel8888});
    EXPECT_EQ(gpu.calls, expected);
}

// Each pixel mode against ffmpeg's decode into the same format; an unknown mode keeps the last
// one; frame width 0 takes the handle's default, whose rows are that many pixels apart.
TEST_F(MpegDecodeTest, DecodeModeSelectsThePixelFormatAndFrameWidthZeroTakesTheDefault) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Movie &movie = SharedMovie();
    ASSERT_TRUE(movie.ok);
    const movie_test::Clip &clip = movie.clip;
    constexpr uint32_t kStride = 0x10000;
    const struct {
        uint32_t set;   // the pixel mode the guest asks for
        int mode;       // the mode the frame comes out in
        uint32_t topBits;  // bits that must be clear in every pixel
    } cases[] = {
        {0, kVideoPixel5650, 0},
        {1, kVideoPixel5551, 0x8000},
        {2, kVideoPixel4444, 0xF000},
        {3, kVideoPixel8888, 0xFF000000},
        {4, kVideoPixel8888, 0xFF000000},
    };
    std::string body = Feed(clip.psmf);
    for (size_t i = 0; i < std::size(cases); i++) {
        body += StoreWord(kModeRecord, "7") + StoreWord(kModeRecord + 4, std::to_string(cases[i].set));
        body += Call("sceMpegAvcDecodeMode", {HexText(kMpeg), HexText(kModeRecord)});
        body += StoreWord(kBufPtr, HexText(kFrames + uint32_t(i) * kStride));
        body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), "128", HexText(kBufPtr), HexText(kInit)});
    }
    const uint32_t wide = kFrames + uint32_t(std::size(cases)) * kStride;
    body += StoreWord(kModeRecord + 4, "0") + Call("sceMpegAvcDecodeMode", {HexText(kMpeg), HexText(kModeRecord)});
    body += StoreWord(kBufPtr, HexText(wide));
    body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), "0", HexText(kBufPtr), HexText(kInit)});
    memset(GuestMemoryBase + kFrames, 0xCD, kStride * (std::size(cases) + 4));
    RecordingGpu gpu;
    Run(body);

    const std::vector<uint32_t> v = Results();
    ExpectFed(v, clip.psmf);
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + 6, v.end()), std::vector<uint32_t>(2 * (std::size(cases) + 1), 0u));
    EXPECT_EQ(log_->Count("sceMpegAvcDecodeMode(7, 4): unknown pixelMode "), 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].set);
        const int mode = cases[i].mode;
        const int bpp = mode == kVideoPixel8888 ? 4 : 2;
        const uint8_t *picture = GuestMemoryBase + kFrames + i * kStride;
        EXPECT_GE(movie_test::Psnr(picture, reinterpret_cast<const uint8_t *>(clip.frames[mode][i].pixels.data()),
                                   kWidth * kHeight, mode),
                  45.0);
        uint32_t seen = 0;
        for (int p = 0; p < kWidth * kHeight; p++) {
            uint32_t pixel = 0;
            memcpy(&pixel, picture + p * bpp, bpp);
            seen |= pixel & cases[i].topBits;
        }
        EXPECT_EQ(seen, 0u);
        EXPECT_EQ(picture[kWidth * kHeight * bpp], 0xCD) << "nothing past the picture";
        ASSERT_GE(gpu.calls.size(), i + 1);
        EXPECT_EQ(gpu.calls[i], (GpuCall{"NoteVideoFrameWritten", kFrames + uint32_t(i) * kStride,
                                         uint32_t(kWidth * kHeight * bpp), kWidth, uint32_t(mode)}));
    }
    // Mode 0 at the default width of 512: rows 1024 bytes apart, the rest of each row untouched.
    const size_t n = std::size(cases);
    const std::string &ref = clip.frames[kVideoPixel5650][n].pixels;
    std::string rows, gaps;
    for (int row = 0; row < kHeight; row++) {
        const uint8_t *at = GuestMemoryBase + wide + row * 1024;
        rows.append(reinterpret_cast<const char *>(at), kWidth * 2);
        gaps.append(reinterpret_cast<const char *>(at + kWidth * 2), 1024 - kWidth * 2);
    }
    EXPECT_GE(movie_test::Psnr(reinterpret_cast<const uint8_t *>(rows.data()),
                               reinterpret_cast<const uint8_t *>(ref.data()), kWidth * kHeight, kVideoPixel5650),
              45.0);
    EXPECT_EQ(gaps, std::string(gaps.size(), '\xCD'));
    ASSERT_EQ(gpu.calls.size(), n + 1);
    EXPECT_EQ(gpu.calls[n], (GpuCall{"NoteVideoFrameWritten", wide, 1024u * kHeight, 512, kVideoPixel5650}));
}

// The YCbCr decode writes nothing itself; the rectangles and the planes come from its picture.
TEST_F(MpegDecodeTest, YCbCrDecodesFeedTheConversionRectanglesAndThePlanes) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Movie &movie = SharedMovie();
    ASSERT_TRUE(movie.ok);
    const movie_test::Clip &clip = movie.clip;
    constexpr uint32_t kRect = kOut;
    constexpr uint32_t kEdge = kOut + 0x40000;
    constexpr uint32_t kPlanes = kOut + 0x80000;
    constexpr uint32_t kPitch = 160;  // pixels; wider than the picture

    std::string body = Feed(clip.psmf);
    body += StoreWord(kBufPtr, HexText(kFrames));
    body += Call("sceMpegAvcDecodeYCbCr", {HexText(kMpeg), HexText(kAu), HexText(kBufPtr), HexText(kInit)}) + RecordWord(kInit);
    body += Call("sceMpegAvcDecodeYCbCr", {HexText(kMpeg), HexText(kAu), HexText(kBufPtr), HexText(kInit)}) + RecordWord(kInit);
    body += RecordWord(kAu + 4);
    const auto range = [&](int x, int y, int w, int h) {
        return StoreWord(kRange, std::to_string(x)) + StoreWord(kRange + 4, std::to_string(y)) +
               StoreWord(kRange + 8, std::to_string(w)) + StoreWord(kRange + 12, std::to_string(h));
    };
    body += range(16, 8, 64, 40) + Call("sceMpegAvcCsc", {HexText(kMpeg), HexText(kSource), HexText(kRange), "160", HexText(kRect)});
    // Beyond the right edge: only the picture's part of each row.
    body += range(100, 90, 64, 6) + Call("sceMpegAvcCsc", {HexText(kMpeg), HexText(kSource), HexText(kRange), "160", HexText(kEdge)});
    body += Call("sceMpegAvcConvertToYuv420", {HexText(kMpeg), HexText(kPlanes), "0", "0"});
    // Planes that would leave memory are not written at all.
    body += Call("sceMpegAvcConvertToYuv420", {HexText(kMpeg), HexText(kMemoryEnd - 0x4000), "0", "0"});
    memset(GuestMemoryBase + kOut, 0xCD, 0x100000);
    memset(GuestMemoryBase + kFrames, 0xCD, 0x10000);
    RecordingGpu gpu;
    Run(body);

    const std::vector<uint32_t> v = Results();
    const uint64_t pts = uint64_t(clip.firstTs + clip.frames[3][1].key);
    ExpectFed(v, clip.psmf);
    const std::vector<uint32_t> expected = {0, 1, 0, 1, uint32_t(pts), 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + 6, v.end()), expected);
    ExpectDelay(6, 3600);
    ExpectDelay(8, 5400);
    ExpectDelay(11, 4000);
    ExpectDelay(12, 4000);
    ExpectImmediate(13);
    EXPECT_TRUE(log_->Contains("sceMpegAvcConvertToYuv420(" + Hex8Text(kMpeg) + ", " + Hex8Text(kMemoryEnd - 0x4000) +
                               ", 00000000, 00000000): 128x96 does not fit"));
    EXPECT_EQ(GuestMemoryBase[kFrames], 0xCD) << "the YCbCr decode writes no picture";
    const std::vector<GpuCall> calls = {
        {"NoteVideoFrameWritten", kRect, (40 + 8) * kPitch * 4, kPitch, kVideoPixel8888},
        {"NoteVideoFrameWritten", kEdge, (6 + 90) * kPitch * 4, kPitch, kVideoPixel8888},
    };
    EXPECT_EQ(gpu.calls, calls);

    // The rectangle starts at the destination; its rows are the picture's from (x, y).
    const uint8_t *ref = reinterpret_cast<const uint8_t *>(clip.frames[3][1].pixels.data());
    std::string got, want;
    for (int row = 0; row < 40; row++) {
        got.append(reinterpret_cast<const char *>(GuestMemoryBase + kRect + row * kPitch * 4), 64 * 4);
        want.append(reinterpret_cast<const char *>(ref + ((8 + row) * kWidth + 16) * 4), 64 * 4);
    }
    EXPECT_GE(movie_test::Psnr(reinterpret_cast<const uint8_t *>(got.data()),
                               reinterpret_cast<const uint8_t *>(want.data()), 64 * 40, kVideoPixel8888),
              45.0);
    EXPECT_EQ(GuestMemoryBase[kRect + 64 * 4], 0xCD) << "nothing right of the rectangle";
    EXPECT_EQ(GuestMemoryBase[kRect + 40 * kPitch * 4], 0xCD) << "nothing below it";
    for (int row = 0; row < 6; row++) {
        const uint8_t *at = GuestMemoryBase + kEdge + row * kPitch * 4;
        EXPECT_EQ(at[27 * 4 + 3], 0) << row;
        EXPECT_EQ(at[28 * 4 + 3], 0xCD) << row;
    }

    // The planes against the plain conversion of the engine's own picture.
    const MediaEngine &engine = *MpegLookupContext(kMpeg)->mediaengine;
    std::vector<uint8_t> y, cb, cr;
    ReferenceYCbCr(engine.FrameImage(), kWidth, kHeight, y, cb, cr);
    const uint8_t *planes = GuestMemoryBase + kPlanes;
    const size_t pixels = size_t(kWidth) * kHeight;
    EXPECT_LE(MaxDifference(planes, y), 1);
    EXPECT_LE(MaxDifference(planes + pixels, cb), 1);
    EXPECT_LE(MaxDifference(planes + pixels + pixels / 4, cr), 1);
    EXPECT_EQ(planes[pixels * 3 / 2], 0xCD) << "nothing past the planes";
    // And the planes follow the picture ffmpeg decodes.
    std::vector<uint8_t> fy, fcb, fcr;
    ReferenceYCbCr(ref, kWidth, kHeight, fy, fcb, fcr);
    double sum = 0;
    for (size_t i = 0; i < pixels; i++)
        sum += (planes[i] - fy[i]) * (planes[i] - fy[i]);
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * pixels / std::max(sum, 1.0)), 45.0);
}

TEST(MpegYCbCr, PixelsConvertWithTheModulesCoefficients) {
    const struct {
        uint32_t pixel;
        uint32_t ycbcr;
    } cases[] = {
        {0x00FFFFFF, (255u << 16) | (127u << 8) | 127u},  // white
        {0xFF000000, (0u << 16) | (128u << 8) | 128u},     // black; alpha is ignored
        {0x000000FF, (76u << 16) | (84u << 8) | 255u},     // red: Cr 255.2 clamps
        {0x0000FF00, (149u << 16) | (43u << 8) | 21u},     // green
        {0x00FF0000, (29u << 16) | (255u << 8) | 107u},    // blue: Cb 255.2 clamps
    };
    for (const auto &c : cases)
        EXPECT_EQ(MpegRgbToYCbCr(c.pixel), c.ycbcr) << Hex8Text(c.pixel);

    // Groups of four per row: four Y values, one Cb and one Cr from the group's first pixel.
    const uint32_t picture[2][8] = {{0x00FFFFFF, 0, 0, 0, 0, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
                                    {0x000000FF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FF0000, 0, 0, 0}};
    ASSERT_EQ(MpegYCbCrOutputSize(8, 2), 24u);
    uint8_t out[25];
    memset(out, 0xCD, sizeof(out));
    MpegConvertToYCbCr(reinterpret_cast<const uint8_t *>(picture), out, 8, 2);
    const uint8_t expected[25] = {255, 0,   0,   0,   0,   255, 255, 255,  // Y, row 0
                                  76,  255, 255, 255, 29,  0,   0,   0,    // Y, row 1
                                  127, 128, 84,  255,                      // Cb
                                  127, 128, 255, 107,                      // Cr
                                  0xCD};
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
}

// Audio access units carry the audio clock: the time of the frame a decode took, one frame
// further without a timestamp of its own; the end of the audio is reported once.
TEST_F(MpegDecodeTest, AtracAccessUnitsAndDecodesFollowTheMovieAudioFrames) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Movie &movie = SharedMovie();
    ASSERT_TRUE(movie.ok);
    const movie_test::Clip &clip = movie.clip;
    const int64_t first = clip.firstTs;
    const std::string psmf = clip.psmf.substr(0, 2048) +
                             AudioPackets({{0, first + 1000}, {0, first + 9000}, {0, 0}, {1, first + 3000},
                                           {0, first + 20000}}) +
                             clip.vob;
    // FFmpeg's own reading of the program stream sees only the video (the substream is not one
    // it knows), and every frame's packet is still there.
    test_support::TempDir dir;
    {
        FILE *f = fopen((dir / "a.vob").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(psmf.data() + 2048, 1, psmf.size() - 2048, f);
        fclose(f);
    }
    int rc = -1;
    const std::string probe = test_support::RunShell(
        "ffprobe -v error -show_packets -show_entries packet=codec_type -of csv=p=0 " + ShellQuote(dir / "a.vob"), &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<std::string> kinds = movie_test::SplitLines(probe);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "audio"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "video"), kClipFrames);

    constexpr uint32_t kPcm = kOut;
    constexpr uint32_t kPcmEnd = kMemoryEnd - 4096;  // 8192 bytes would leave memory
    std::string body = Feed(psmf);
    const auto getAu = [&](const char *uid) {
        return Call("sceMpegGetAtracAu", {HexText(kMpeg), uid, HexText(kAu), HexText(kAttr)}) + RecordWord(kAu + 4) +
               RecordWord(kAu + 16) + RecordWord(kAttr);
    };
    const auto decode = [&](uint32_t buffer) {
        return Call("sceMpegAtracDecode", {HexText(kMpeg), HexText(kAu), HexText(buffer), "1"}) + RecordWord(kAu + 4);
    };
    body += StoreWord(kAttr, "7") + getAu("2");                       // 6
    body += decode(kPcm) + getAu("2");                                // 10
    body += decode(kPcm) + decode(kPcm) + decode(kPcm);               // 16
    body += getAu("2") + getAu("2");                                  // 22
    body += StoreWord(kAu + 16, "0x777") + getAu("99");               // 30
    body += decode(kPcmEnd);                                          // 34
    // With data queued, a video uid the handle does not know is refused at once.
    body += Call("sceMpegGetAvcAu", {HexText(kMpeg), "99", HexText(kAu), HexText(kAttr)}) + RecordWord(kAu + 4);  // 36
    memset(GuestMemoryBase + kPcm, 0xAA, 8192 + 16);
    hle_test::ReportRecorder reports;
    Run(body);

    const std::vector<uint32_t> v = Results();
    const auto t = [&](int64_t pts) { return uint32_t(pts); };
    ExpectFed(v, psmf);
    const std::vector<uint32_t> expected = {
        0, t(first - 4180), 0, 0,                  // before any frame: one frame before the first
        0, t(first + 1000),                        // the decode takes the first frame
        0, t(first + 1000), 0, 0,
        0, t(first + 9000),
        0, t(first + 9000 + 4180),                 // no timestamp: one frame on
        0, t(first + 20000),                       // channel 1 is not this stream's
        kNoData, t(first + 20000), 0, 0,           // the audio has ended
        0, t(first + 20000), 0, 0,                 // ... which is said once
        0, t(first + 20000), 0x777, 0,             // an unknown uid keeps the buffer number
        kBad, t(first + 20000),                    // the output does not fit
        kBad, t(first + 20000),                    // the access unit is left alone
    };
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + 6, v.end()), expected);
    for (size_t at : {6, 12, 22, 26, 30})
        ExpectDelay(at, 100);
    for (size_t at : {10, 16, 18, 20})
        ExpectDelay(at, 3000);
    ExpectImmediate(34);
    ExpectImmediate(36);
    EXPECT_EQ(log_->Count("Audio end reach. pts: " + std::to_string(first + 20000)), 1);
    const std::vector<std::string> texts = reports.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "sceMpegGetAtracAu: invalid audio stream 00000063"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "sceMpegGetAvcAu: invalid video stream 00000063"), 1);
    EXPECT_TRUE(log_->Contains("sceMpegAtracDecode(" + Hex8Text(kMpeg) + ", " + Hex8Text(kAu) + ", " + Hex8Text(kPcmEnd) +
                               ", 1): invalid addresses"));
    // The output is cleared as a whole, and not one byte more.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestMemoryBase + kPcm), 8192), std::string(8192, '\0'));
    EXPECT_EQ(GuestMemoryBase[kPcm + 8192], 0xAA);
    EXPECT_EQ(MpegLookupContext(kMpeg)->mediaengine->audioStream, 0);
}

// A game's loop over a movie with audio, through a ring of 64 packets that it fills first: each
// round puts as many packets as are free, up to its chunk, then takes the access unit whose
// clock is behind; the sound starts once twelve frames are shown. Whatever the chunk, every video
// frame comes out with ffprobe's time, and every audio frame too: the times audio frames carry
// are ffprobe's times of the frames that start a PES packet.
TEST_F(MpegDecodeTest, PutsOfAnySizeBringEveryVideoAndAudioAccessUnitToTheGuest) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    test_support::TempDir dir;
    movie_test::Clip clip;
    ASSERT_TRUE(movie_test::MakeClip(dir, "av", kWidth, kHeight, 90, &clip, true));
    constexpr int kRingPackets = 64;
    // The file ends with a packet of zeros: the demuxer parses a packet only with 2048 bytes
    // behind it, and the last pack holds audio.
    const std::string file = clip.psmf + std::string(2048, '\0');
    ASSERT_GT(file.size() / 2048, size_t(kRingPackets + 16)) << "the ring must go round";
    std::vector<int64_t> stamped;
    for (const movie_test::AudioFrame &f : clip.audio)
        if (f.startsPes)
            stamped.push_back(f.pts);
    std::vector<uint32_t> wantVideo;
    for (const movie_test::RefFrame &f : clip.frames[kVideoPixel8888])
        wantVideo.push_back(uint32_t(clip.firstTs + f.key));

    const std::string ring = HexText(kRing), mpeg = HexText(kMpeg), au = HexText(kAu), attr = HexText(kAttr);
    const auto put = [&](int chunk) {
        return "    li $a0, " + ring + "\n    CALL(sceMpeg.sceMpegRingbufferAvailableSize)\n    li $a0, " + ring +
               "\n    li $a1, " + std::to_string(chunk) + "\n    move $a2, $v0\n    CALL(sceMpeg.sceMpegRingbufferPut)\n";
    };
    const auto args = [](const std::vector<std::string> &values) {
        static const char *const kRegs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
        std::string text;
        for (size_t i = 0; i < values.size(); i++)
            text += std::string("    li ") + kRegs[i] + ", " + values[i] + "\n";
        return text;
    };
    for (const int chunk : {1, 5, 16, 31, 32, 48, 64}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        TearDown();
        SetUp();
        memcpy(GuestMemoryBase + kSource, file.data(), file.size());
        WriteGuestU32(kSource + 2048, kFillArgs);
        WriteGuestU32(kSource + uint32_t(file.size()), kFillArgs + 4);
        std::string body = Call("sceMpegRingbufferConstruct", {ring, std::to_string(kRingPackets), HexText(kPackets),
                                                               std::to_string(kRingPackets * 2152), "fill",
                                                               HexText(kFillArgs)});
        body += Call("sceMpegCreate", {mpeg, HexText(kMpegData), "0x10000", ring, "512", "0", "0"});
        body += Call("sceMpegRegistStream", {mpeg, "0", "0"});
        body += Call("sceMpegRegistStream", {mpeg, "1", "0"});
        body += Call("sceMpegQueryStreamOffset", {mpeg, HexText(kSource), HexText(kOutWord)});
        body += "prebuffer:\n" + put(chunk) + "    bgtz $v0, prebuffer\n    nop\n";
        // s2: frames shown; s3, s4: the video, the audio has ended; s5, s6: their clocks.
        // Records: 1 and a video time, 2 and an audio time.
        body += "    li $s2, 0\n    li $s3, 0\n    li $s4, 0\n    li $s5, 0\n    li $s6, 0\n    li $s7, 2000\n";
        body += "round:\n    addiu $s7, $s7, -1\n    beqz $s7, finish\n    nop\n" + put(chunk);
        body += "    bnez $s4, video\n    nop\n    bnez $s3, audio\n    nop\n    sltiu $t0, $s2, 12\n"
                "    bnez $t0, video\n    nop\n    sltu $t0, $s6, $s5\n    beqz $t0, video\n    nop\n";
        body += "audio:\n" + args({mpeg, "2", au, attr}) + "    CALL(sceMpeg.sceMpegGetAtracAu)\n"
                "    bnez $v0, next\n    li $s4, 1\n    li $s4, 0\n";
        body += args({mpeg, au, HexText(kOut), "1"}) + "    CALL(sceMpeg.sceMpegAtracDecode)\n";
        body += "    li $t9, " + au + "\n    lw $s6, 4($t9)\n    li $a0, 2\n    SYS(record)\n"
                "    move $a0, $s6\n    SYS(record)\n    b next\n    nop\n";
        body += "video:\n    bnez $s3, next\n    nop\n" + args({mpeg, "1", au, attr}) +
                "    CALL(sceMpeg.sceMpegGetAvcAu)\n    bnez $v0, next\n    li $s3, 1\n    li $s3, 0\n";
        body += StoreWord(kBufPtr, HexText(kFrames)) +
                args({mpeg, au, std::to_string(kWidth), HexText(kBufPtr), HexText(kInit)}) +
                "    CALL(sceMpeg.sceMpegAvcDecode)\n";
        body += "    li $t9, " + HexText(kInit) + "\n    lw $t0, 0($t9)\n    beqz $t0, next\n    nop\n";
        body += "    addiu $s2, $s2, 1\n    li $t9, " + au + "\n    lw $s5, 4($t9)\n    li $a0, 1\n    SYS(record)\n"
                "    move $a0, $s5\n    SYS(record)\n";
        body += "next:\n    and $t0, $s3, $s4\n    beqz $t0, round\n    nop\nfinish:\n";
        Run(body);

        const std::vector<uint32_t> v = Results();
        ASSERT_GE(v.size(), 5u);
        EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.begin() + 5), (std::vector<uint32_t>{0, 0, 1, 2, 0}));
        std::vector<uint32_t> video, audio;
        for (size_t i = 5; i + 1 < v.size(); i += 2)
            (v[i] == 1 ? video : audio).push_back(v[i + 1]);
        EXPECT_EQ(video, wantVideo);
        EXPECT_EQ(audio.size(), clip.audio.size());
        // A frame that carries no time of its own is one frame (4180) after the one before.
        std::vector<int64_t> carried;
        for (size_t i = 0; i < audio.size(); i++)
            if (i == 0 || audio[i] != audio[i - 1] + 4180)
                carried.push_back(audio[i]);
        EXPECT_EQ(carried, stamped);
    }
}

// PMP access units described by block lists: each decode copies the pictures the H.264 decoder
// gave out and delays its result once.
TEST_F(MpegDecodeTest, PmpAccessUnitsDecodeIntoGuestMemoryAsFfmpegDecodesThem) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    test_support::TempDir dir;
    const std::string h264 = dir / "clip.h264";
    const std::string rgba = dir / "clip.rgba";
    int rc = -1;
    test_support::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=480x272:rate=30 -frames:v 6 -c:v libx264 "
                           "-pix_fmt yuv420p -bf 0 -g 6 -bsf:v h264_metadata=aud=insert -f h264 " +
                               ShellQuote(h264),
                           &rc);
    ASSERT_EQ(rc, 0);
    test_support::RunShell("ffmpeg -v error -y -i " + ShellQuote(h264) + " -pix_fmt rgba -f rawvideo " +
                               ShellQuote(rgba),
                           &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<std::string> units = AccessUnits(test_support::ReadFile(h264));
    const std::string pictures = test_support::ReadFile(rgba);
    constexpr uint32_t kPictureBytes = kPmpWidth * kPmpHeight * 4;
    ASSERT_EQ(units.size(), 6u);
    ASSERT_EQ(pictures.size(), 6 * size_t(kPictureBytes));

    // A ring buffer record for the handle, and one list of one block per access unit.
    MpegRingBuffer ring{};
    ring.packets = 16;
    ring.packetSize = 2048;
    ring.data = kPackets;
    ring.dataUpperBound = kPackets + 16 * 2048;
    memcpy(GuestMemoryBase + kRing, &ring, sizeof(ring));
    uint32_t at = kSource;
    for (size_t i = 0; i < units.size(); i++) {
        memcpy(GuestMemoryBase + at, units[i].data(), units[i].size());
        const uint32_t block[4] = {at, 0, 0, uint32_t(units[i].size())};
        memcpy(GuestMemoryBase + kBlocks + i * 0x100, block, sizeof(block));
        at += uint32_t(units[i].size());
    }
    constexpr uint32_t kFrameBytes = 512 * kPmpHeight * 4;
    std::string body = Call("sceMpegCreate", {HexText(kMpeg), HexText(kMpegData), "0x10000", HexText(kRing), "512", "0", "0"});
    for (size_t i = 0; i < units.size(); i++) {
        body += Call("sceMpegbase_BEA18F91", {HexText(kBlocks + uint32_t(i) * 0x100)});
        body += StoreWord(kBufPtr, HexText(kFrames + uint32_t(i) * kFrameBytes));
        body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), "512", HexText(kBufPtr), HexText(kInit)}) + RecordWord(kInit);
    }
    // Without a new list the decode takes the PSMF path, which has no stream.
    body += Call("sceMpegAvcDecode", {HexText(kMpeg), HexText(kAu), "512", HexText(kBufPtr), HexText(kInit)}) + RecordWord(kInit);
    RecordingGpu gpu;
    Run(body);

    const std::vector<uint32_t> v = Results();
    ASSERT_EQ(v.size(), 1 + 3 * units.size() + 2);
    std::vector<int> produced;
    for (size_t i = 0; i < units.size(); i++) {
        SCOPED_TRACE(i);
        const size_t r = 1 + 3 * i;
        EXPECT_EQ(v[r], 0u);
        EXPECT_EQ(v[r + 1], 0u);
        if (v[r + 2] == 1)
            produced.push_back(int(i));
        // One delayed result per decode, by the frames decoded so far.
        ExpectDelay(r + 1, produced.size() < 2 ? 3600 : 5400);
    }
    ASSERT_EQ(produced.size(), units.size()) << "without B-frames each access unit gives its picture";
    for (size_t n = 0; n < produced.size(); n++) {
        SCOPED_TRACE(n);
        std::string rows;
        for (int row = 0; row < kPmpHeight; row++)
            rows.append(reinterpret_cast<const char *>(GuestMemoryBase + kFrames + produced[n] * kFrameBytes +
                                                       row * 512 * 4),
                        kPmpWidth * 4);
        EXPECT_GE(movie_test::Psnr(reinterpret_cast<const uint8_t *>(rows.data()),
                                   reinterpret_cast<const uint8_t *>(pictures.data()) + n * kPictureBytes,
                                   kPmpWidth * kPmpHeight, kVideoPixel8888),
                  45.0);
    }
    EXPECT_TRUE(PmpFrameQueue().empty());
    EXPECT_EQ(v[v.size() - 2], 0u);
    EXPECT_EQ(v.back(), 0u) << "the PSMF path found no frame";
    ASSERT_EQ(gpu.calls.size(), units.size());
    EXPECT_EQ(gpu.calls[0], (GpuCall{"NoteVideoFrameWritten", kFrames, kFrameBytes, 512, kVideoPixel8888}));
    EXPECT_EQ(MpegLookupContext(kMpeg)->videoFrameCount, int(units.size()));
}

// The calls before any data, with handles that name no context or no ring buffer, and with
// guest ranges that are not whole.
TEST_F(MpegDecodeTest, CallsRefuseBadHandlesRingBuffersAndRangesThatAreNotWhole) {
    struct Row {
        const char *call;
        std::vector<std::string> args;
        uint32_t result;
        int delayUs;  // 0: immediate
        const char *log;  // a line the call writes, or null
    };
    const std::string m = HexText(kMpeg), m2 = HexText(kMpeg2), bad = HexText(kBadMpeg);
    const std::string au = HexText(kAu), attr = HexText(kAttr), buf = HexText(kBufPtr), init = HexText(kInit), out = HexText(kOut);
    const std::string nearEnd = HexText(kMemoryEnd - 32);
    const Row rows[] = {
        // Before any put: no data, and the decodes find the buffer empty.
        {"sceMpegGetAvcAu", {m, "1", au, attr}, kNoData, 100, "ERROR_MPEG_NO_DATA=sceMpegGetAvcAu"},
        {"sceMpegGetAtracAu", {m, "2", au, attr}, kNoData, 100, "ERROR_MPEG_NO_DATA=sceMpegGetAtracAu"},
        {"sceMpegAvcDecode", {m, au, "0", buf, init}, kBufferEmpty, 320, "mpeg buffer empty"},
        {"sceMpegAvcDecodeYCbCr", {m, au, buf, init}, kBufferEmpty, 320, "mpeg buffer empty"},
        // A handle whose word names no context.
        {"sceMpegGetAvcAu", {bad, "1", au, attr}, kBad, 0, "sceMpegGetAvcAu(08b00020, 00000001, 08b00300, 08b00320): bad mpeg handle"},
        {"sceMpegGetAtracAu", {bad, "1", au, attr}, kBad, 0, "bad mpeg handle"},
        {"sceMpegGetPcmAu", {bad, "1", au, attr}, kBad, 0, "UNIMPL sceMpegGetPcmAu(08b00020, 1, 08b00300, 08b00320): bad mpeg handle"},
        {"sceMpegGetUserdataAu", {bad, "1", au, attr}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAtracDecode", {bad, au, out, "1"}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecode", {bad, au, "0", buf, init}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeYCbCr", {bad, au, buf, init}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeStop", {bad, "0", buf, init}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeStopYCbCr", {bad, buf, init}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeDetail", {bad, HexText(kDetail)}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeMode", {bad, HexText(kModeRecord)}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcCsc", {bad, out, HexText(kRange), "128", out}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcConvertToYuv420", {bad, out, "0", "0"}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcInitYCbCr", {bad, "0", "480", "272", out}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcCopyYCbCr", {bad, out, out}, kBad, 0, "bad mpeg handle"},
        {"sceMpegAvcDecodeFlush", {bad}, kBad, 0, "UNIMPL sceMpegAvcDecodeFlush(08b00020): bad mpeg handle"},
        // A context without a ring buffer.
        {"sceMpegGetAvcAu", {m2, "1", au, attr}, kBad, 0, "sceMpegGetAvcAu(08b00010, 00000001, 08b00300, 08b00320): invalid ringbuffer address"},
        {"sceMpegGetAtracAu", {m2, "1", au, attr}, kBad, 0, "invalid ringbuffer address"},
        {"sceMpegGetPcmAu", {m2, "1", au, attr}, kBad, 0, "invalid ringbuffer address"},
        {"sceMpegAvcDecode", {m2, au, "0", buf, init}, kBad, 0, "Bogus mpegringbufferaddr"},
        {"sceMpegAvcDecodeYCbCr", {m2, au, buf, init}, kBad, 0, "Bogus mpegringbufferaddr"},
        // Ranges that are not whole guest memory.
        {"sceMpegAtracDecode", {m, au, HexText(kMemoryEnd - 8191), "1"}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcDecodeStop", {m, "0", "0x10", init}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcDecodeStop", {m, "0", buf, HexText(kMemoryEnd - 2)}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcDecodeStopYCbCr", {m, "0x10", init}, kBad, 0, "UNIMPL sceMpegAvcDecodeStopYCbCr(08b00000, 00000010, 08b00340): invalid addresses"},
        {"sceMpegAvcDecodeDetail", {m, nearEnd}, kBad, 0, "sceMpegAvcDecodeDetail(08b00000, 09ffffe0): invalid addresses"},
        {"sceMpegAvcDecodeMode", {m, HexText(kMemoryEnd - 4)}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCsc", {m, "0x10", HexText(kRange), "128", out}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCsc", {m, out, HexText(kMemoryEnd - 8), "128", out}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCsc", {m, out, HexText(kRange), "128", HexText(kMemoryEnd - 0x8000)}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCsc", {m, HexText(kMemoryEnd - 0x8000), HexText(kRange), "128", out}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcConvertToYuv420", {m, "0x10", "0", "0"}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcInitYCbCr", {m, "0", "480", "272", "0x10"}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCopyYCbCr", {m, "0x10", out}, kBad, 0, "invalid addresses"},
        {"sceMpegAvcCopyYCbCr", {m, out, "0x10"}, kBad, 0, "invalid addresses"},
        // No picture yet.
        {"sceMpegAvcConvertToYuv420", {m, out, "0", "0"}, 0x806201FE, 0, "m_buffer is zero "},
        // What the good handle answers.
        {"sceMpegAvcDecodeStop", {m, "0", buf, init}, 0, 0, nullptr},
        {"sceMpegAvcDecodeStopYCbCr", {m, buf, init}, 0, 0, "UNIMPL sceMpegAvcDecodeStopYCbCr(08b00000, 08b00330, 08b00340)"},
        {"sceMpegAvcInitYCbCr", {m, "1", "480", "272", out}, 0, 0, "UNIMPL sceMpegAvcInitYCbCr(08b00000, 1, 480, 272, 09c00000)"},
        {"sceMpegAvcCopyYCbCr", {m, out, out}, 0, 0, "UNIMPL sceMpegAvcCopyYCbCr(08b00000, 09c00000, 09c00000)"},
        {"sceMpegAvcDecodeFlush", {m}, 0, 0, "UNIMPL sceMpegAvcDecodeFlush(08b00000)"},
        {"sceMpegGetUserdataAu", {m, "1", au, HexText(kOutWord)}, kNoData, 0, nullptr},
        {"sceMpegGetPcmAu", {m, "1", au, attr}, 0x80610103, 0, "didn't get a fake stream"},
        {"sceMpegGetPcmAu", {m, HexText(kOut), au, attr}, kBad, 0, "bad streamUid "},
        {"sceMpegAvcResourceGetAvcDecTopAddr", {"5"}, 0x12345678, 0, "UNIMPL sceMpegAvcResourceGetAvcDecTopAddr(00000005)"},
        {"sceMpegAvcResourceFinish", {"5"}, 0, 0, "UNIMPL sceMpegAvcResourceFinish(00000005)"},
        {"sceMpegAvcResourceGetAvcEsBuf", {"5"}, 0, 0, nullptr},
        {"sceMpegAvcResourceGetAvcEsBuf", {"6"}, 0, 0, nullptr},
        {"sceMpegAvcResourceInit", {"1"}, 0, 0, "UNIMPL sceMpegAvcResourceInit(00000001)"},
        {"sceMpegAvcResourceInit", {"2"}, 0x806101FE, 0, nullptr},
    };
    MpegRingBuffer ring{};
    ring.packets = 8;
    ring.packetSize = 2048;
    ring.data = kPackets;
    ring.dataUpperBound = kPackets + 8 * 2048;
    memcpy(GuestMemoryBase + kRing, &ring, sizeof(ring));
    std::string body = Call("sceMpegCreate", {m, HexText(kMpegData), "0x10000", HexText(kRing), "512", "0", "0"});
    body += Call("sceMpegCreate", {m2, HexText(kMpegData2), "0x10000", "0", "512", "0", "0"});
    body += Call("sceMpegRegistStream", {m, "0", "0"}) + Call("sceMpegRegistStream", {m, "1", "0"});
    // A rectangle whose last row, 128 pixels apart, leaves memory from 0x8000 before its end.
    body += StoreWord(kRange, "0") + StoreWord(kRange + 4, "60") + StoreWord(kRange + 8, "16") +
            StoreWord(kRange + 12, "5");
    for (const Row &row : rows)
        body += Call(row.call, row.args);
    const uint32_t au0[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(GuestMemoryBase + kAu, au0, sizeof(au0));
    WriteGuestU32(0xABCD, kInit);
    WriteGuestU32(0xABCD, kOutWord);
    WriteGuestU32(0xABCD, kOutWord + 4);
    hle_test::ReportRecorder reports;
    RecordingGpu gpu;
    Run(body);

    const std::vector<uint32_t> v = Results();
    ASSERT_EQ(v.size(), 4 + std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(std::string(row.call) + " row " + std::to_string(i));
        EXPECT_EQ(v[4 + i], row.result);
        if (row.delayUs)
            ExpectDelay(4 + i, row.delayUs);
        else
            ExpectImmediate(4 + i);
        if (row.log) {
            EXPECT_TRUE(log_->Contains(row.log)) << row.log;
        }
    }
    // The first row wrote pts and dts all ones and kept the rest; nothing later wrote it.
    const uint32_t afterNoData[6] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x55, 0x66};
    EXPECT_EQ(memcmp(GuestMemoryBase + kAu, afterNoData, sizeof(afterNoData)), 0);
    EXPECT_EQ(ReadGuestU32(kInit), 0u) << "the stop wrote its status";
    EXPECT_EQ(ReadGuestU32(kOutWord), 0u) << "user data attributes";
    EXPECT_EQ(ReadGuestU32(kOutWord + 4), 0u);
    EXPECT_TRUE(gpu.calls.empty());
    // One line for the resource init of 1, none for 2.
    EXPECT_EQ(log_->Count("sceMpegAvcResourceInit("), 1);
    EXPECT_EQ(log_->Count("UNIMPL sceMpegAvcResourceGetAvcEsBuf("), 1) << "once per run";
    const std::vector<std::string> wanted = {
        "sceMpegGetAvcAu(08b00010, 00000001, 08b00300, 08b00320): invalid ringbuffer address",
        "UNIMPL sceMpegAvcResourceGetAvcEsBuf(00000005)",
    };
    EXPECT_EQ(reports.texts(), wanted);
}

// The YCbCr size query looks only at the picture size, not at the handle.
TEST_F(MpegDecodeTest, YCbCrSizeQueryTakesWholeMacroblocksUpTo480By272) {
    const struct {
        uint32_t w, h, result, size;
    } cases[] = {
        {480, 272, 0, 195968}, {16, 16, 0, 512}, {0, 0, 0, 128}, {488, 272, 0x806101FE, 0},
        {480, 288, 0x806101FE, 0}, {472, 8, 0x806101FE, 0}, {0xFFFFFFF0, 16, 0x806101FE, 0},
    };
    std::string body;
    for (const auto &c : cases)
        body += StoreWord(kOutWord, "0") +
                Call("sceMpegAvcQueryYCbCrSize", {HexText(kBadMpeg), "0", HexText(c.w), HexText(c.h), HexText(kOutWord)}) +
                RecordWord(kOutWord);
    Run(body);
    std::vector<uint32_t> expected;
    for (const auto &c : cases) {
        expected.push_back(c.result);
        expected.push_back(c.size);
    }
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("sceMpegAvcQueryYCbCrSize: bad w/h 488 x 272"));
}

// Calls that only look at the handle: a report on a good one.
TEST_F(MpegDecodeTest, CallsThatOnlyCheckTheHandleLogAndReport) {
    const char *const calls[] = {"sceMpegGetAvcEsAu", "sceMpegGetAvcNalAu", "sceMpegNextAvcRpAu",
                                 "sceMpegAvcDecodeDetailIndex", "sceMpegAvcDecodeDetail2", "sceMpegAvcCscInfo",
                                 "sceMpegAvcCscMode"};
    std::string body = Call("sceMpegCreate", {HexText(kMpeg), HexText(kMpegData), "0x10000", "0", "512", "0", "0"});
    for (const char *call : calls) {
        const bool twoArgs = std::string(call) == "sceMpegNextAvcRpAu";
        body += Call(call, twoArgs ? std::vector<std::string>{HexText(kBadMpeg), "9"} : std::vector<std::string>{HexText(kBadMpeg)});
        body += Call(call, twoArgs ? std::vector<std::string>{HexText(kMpeg), "9"} : std::vector<std::string>{HexText(kMpeg)});
    }
    hle_test::ReportRecorder reports;
    Run(body);
    std::vector<uint32_t> expected = {0};
    std::vector<std::string> texts;
    for (const char *call : calls) {
        expected.push_back(kBad);
        expected.push_back(0);
        const std::string args = std::string(call) == "sceMpegNextAvcRpAu" ? Hex8Text(kMpeg) + ", 00000009" : Hex8Text(kMpeg);
        texts.push_back("UNIMPL " + std::string(call) + "(" + args + ")");
        const std::string badArgs =
            std::string(call) == "sceMpegNextAvcRpAu" ? Hex8Text(kBadMpeg) + ", 00000009" : Hex8Text(kBadMpeg);
        EXPECT_TRUE(log_->Contains("UNIMPL " + std::string(call) + "(" + badArgs + "): bad mpeg handle")) << call;
    }
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(reports.texts(), texts);
}

}  // namespace
