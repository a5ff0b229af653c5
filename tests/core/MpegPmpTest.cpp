// The MPEG module's PMP path: block lists written by guest code, H.264 made by libx264 at test
// time and cut into access units described through those lists, decoded and compared with
// ffmpeg's own RGBA decode, and the lists and contexts the path refuses or forgets.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceMpeg.h"
#include "Core/HLE/sceMpegPmp.h"
#include "Core/HW/MediaEngine.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "MovieClipSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::HexText;

using device_test::DeviceTest;
using test_support::ShellQuote;

constexpr uint32_t kMpeg = 0x08B00000;
constexpr uint32_t kRing = 0x08B00100;
constexpr uint32_t kData = 0x08B10000;      // the handle's memory
constexpr uint32_t kPackets = 0x08C10000;   // the ring buffer's packets
constexpr uint32_t kBlocks = 0x08D00000;    // a block list
constexpr uint32_t kStream = 0x08E00000;    // the bytes the blocks point at
constexpr uint32_t kMemoryEnd = 0x0A000000;
constexpr int kFrameBytes = kPmpWidth * kPmpHeight * 4;

void PutWords(uint32_t address, const std::vector<uint32_t> &words) {
    memcpy(GuestMemoryBase + address, words.data(), words.size() * 4);
}

// A list of blocks over the pieces, which are stored one after the other at kStream.
void PutBlockList(const std::vector<std::string> &pieces) {
    uint32_t at = kStream;
    for (size_t i = 0; i < pieces.size(); i++) {
        memcpy(GuestMemoryBase + at, pieces[i].data(), pieces[i].size());
        const uint32_t more = i + 1 < pieces.size() ? 1 : 0;
        PutWords(kBlocks + uint32_t(i) * kPmpBlockSize, {at, 0xDEADBEEF, more, uint32_t(pieces[i].size())});
        at += uint32_t(pieces[i].size());
    }
}

// Offsets of the Annex-B start codes (three or four bytes) and the NAL type after each.
struct Nal {
    size_t start;
    int type;
};
std::vector<Nal> FindNals(const std::string &s) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 < s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, s[i + 3] & 0x1F});
            i += 2;
        }
    }
    return nals;
}

// Access units split at their delimiters, each as its NAL units.
std::vector<std::vector<std::string>> AccessUnits(const std::string &stream) {
    std::vector<std::vector<std::string>> units;
    const std::vector<Nal> nals = FindNals(stream);
    for (size_t i = 0; i < nals.size(); i++) {
        const size_t end = i + 1 < nals.size() ? nals[i + 1].start : stream.size();
        if (nals[i].type == 9 || units.empty())
            units.emplace_back();
        units.back().push_back(stream.substr(nals[i].start, end - nals[i].start));
    }
    return units;
}

struct H264Clip {
    bool ok = false;
    std::string stream;
    std::vector<std::string> frames;  // ffmpeg's RGBA decode
};

// Twelve frames of a moving pattern with B-frames, so that the decoder holds pictures back.
const H264Clip &SharedClip() {
    static const H264Clip *clip = [] {
        auto *c = new H264Clip;
        test_support::TempDir dir;
        const std::string h264 = dir / "clip.h264";
        const std::string rgba = dir / "clip.rgba";
        int status = -1;
        test_support::RunShell("ffmpeg -v error -y -f lavfi -i testsrc=size=480x272:rate=30 -frames:v 12 "
                               "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 6 -bsf:v h264_metadata=aud=insert -f h264 " +
                                   ShellQuote(h264) + " 2>&1",
                               &status);
        if (status != 0)
            return c;
        test_support::RunShell("ffmpeg -v error -y -i " + ShellQuote(h264) + " -pix_fmt rgba -f rawvideo " +
                                   ShellQuote(rgba) + " 2>&1",
                               &status);
        if (status != 0)
            return c;
        c->stream = test_support::ReadFile(h264);
        const std::string all = test_support::ReadFile(rgba);
        for (size_t at = 0; at + kFrameBytes <= all.size(); at += kFrameBytes)
            c->frames.push_back(all.substr(at, kFrameBytes));
        c->ok = !c->stream.empty() && c->frames.size() == 12;
        return c;
    }();
    return *clip;
}

// A row that hands the guest's $a0 to the test, so host checks run between guest calls.
std::function<void(uint32_t)> &StepHook() {
    static std::function<void(uint32_t)> hook;
    return hook;
}
void WrapStep() {
    if (StepHook())
        StepHook()(kernel_test::Arg(0));
    kernel_test::Return(0);
}
const HLETableEntry kStepRows[] = {{0x2000, WrapStep, "step", 'x', "x", 0, 0}};

class MpegPmpTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        RegisterModuleTable("PmpTestHost", 1, kStepRows);
        __MpegStartup();
        __PmpVideoStartup();
        MpegRingBuffer ring{};
        ring.packets = 16;
        ring.packetSize = 2048;
        ring.data = kPackets;
        ring.dataUpperBound = kPackets + 11 * 2048;
        memcpy(GuestMemoryBase + kRing, &ring, sizeof(ring));
    }
    void TearDown() override {
        StepHook() = nullptr;
        ClearMemoryWatches();
        __PmpVideoTeardown();
        __MpegTeardown();
        DeviceTest::TearDown();
    }
    void Run(const std::string &body) { RunMain("main:\n" + body + "    SYS(done)\n"); }
    static std::string CreateCall() {
        return "    li $a0, " + HexText(kMpeg) + "\n    li $a1, " + HexText(kData) + "\n    li $a2, 0x10000\n    li $a3, " +
               HexText(kRing) + "\n    li $t0, 512\n    li $t1, 0\n    li $t2, 0\n    CALL(sceMpeg.sceMpegCreate)\n";
    }
    static std::string BlockListCall(uint32_t list) {
        return "    li $a0, " + HexText(list) + "\n    CALL(sceMpegbase.sceMpegbase_BEA18F91)\n    move $a0, $v0\n"
               "    SYS(record)\n";
    }
    static std::string StepCall(int n) {
        return "    li $a0, " + std::to_string(n) + "\n    CALL(PmpTestHost.step)\n";
    }
    MpegStreamContext *Create() {
        Run(CreateCall());
        return MpegLookupContext(kMpeg);
    }
    static int32_t PacketsRead() {
        MpegRingBuffer ring;
        memcpy(&ring, GuestMemoryBase + kRing, sizeof(ring));
        return ring.packetsRead;
    }
};

TEST_F(MpegPmpTest, TheBlockListIsCountedUpToItsLastBlockOrTheEndOfMemory) {
    struct Case {
        const char *name;
        uint32_t list;
        std::vector<uint32_t> mores;  // offset 8 of each block written there
        int count;
    };
    const Case cases[] = {
        {"three blocks, the third the last", kBlocks, {1, 7, 0, 1}, 3},
        {"one block", kBlocks + 0x100, {0}, 1},
        {"the list runs into the end of memory", kMemoryEnd - 2 * kPmpBlockSize, {1, 1}, 2},
        {"a list outside memory", 0x10, {}, 0},
    };
    constexpr uint32_t kCount = 99;
    // The blocks are written just before each call: the root thread's stack sits at the end of
    // memory.
    std::string body;
    for (size_t n = 0; n < std::size(cases); n++)
        body += StepCall(int(n)) + BlockListCall(cases[n].list) + StepCall(kCount);
    std::vector<std::pair<uint32_t, int32_t>> seen;
    StepHook() = [&](uint32_t step) {
        if (step == kCount) {
            seen.emplace_back(PmpBlockList(), PmpBlockCount());
            return;
        }
        const Case &c = cases[step];
        for (size_t i = 0; i < c.mores.size(); i++)
            PutWords(c.list + uint32_t(i) * kPmpBlockSize, {kStream, 0, c.mores[i], 4});
    };
    // Each block the first list's walk reads is one 16-byte read.
    AddMemoryWatch({kBlocks, kBlocks + 4 * kPmpBlockSize, kWatchRead, 0, 0});
    test_support::LogCapture log;
    Run(body);
    EXPECT_EQ(Results(), std::vector<uint32_t>(std::size(cases), 0u));
    ASSERT_EQ(ListMemoryWatches().size(), 1u);
    EXPECT_EQ(ListMemoryWatches()[0].hits, 3u);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t n = 0; n < std::size(cases); n++) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen[n].first, c.list);
        EXPECT_EQ(seen[n].second, c.count);
        char line[80];
        snprintf(line, sizeof(line), "sceMpegbase_BEA18F91(%08x), received %d block(s)", c.list, c.count);
        EXPECT_TRUE(log.Contains(line)) << line;
    }
}

TEST_F(MpegPmpTest, AccessUnitsDecodeToFfmpegsPicturesAndEachListIsUsedOnce) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const H264Clip &clip = SharedClip();
    ASSERT_TRUE(clip.ok) << "the clip could not be made";
    const std::vector<std::vector<std::string>> units = AccessUnits(clip.stream);
    ASSERT_EQ(units.size(), 12u);

    MpegStreamContext *ctx = Create();
    ASSERT_NE(ctx, nullptr);
    ctx->mpegFirstTimestamp = 90000;
    ctx->mpegLastTimestamp = 900000;
    MediaEngine *engine = ctx->mediaengine.get();

    std::vector<std::string> pictures;
    for (size_t i = 0; i < units.size(); i++) {
        SCOPED_TRACE(i);
        // Each NAL unit its own block, so the decode has to join them.
        PutBlockList(units[i]);
        sceMpegbase_BEA18F91(kBlocks);
        ASSERT_EQ(PmpBlockCount(), int(units[i].size()));
        ASSERT_TRUE(PmpDecodeFrame(kRing, kMpeg));
        EXPECT_EQ(PmpBlockList(), 0u);
        EXPECT_EQ(PacketsRead(), int(units[i].size()));
        if (i == 0) {
            EXPECT_TRUE(PmpContextReady(kMpeg));
            EXPECT_EQ(ctx->mpegFirstTimestamp, 0);
            EXPECT_EQ(ctx->mpegLastTimestamp, 0);
            EXPECT_EQ(engine->desWidth, kPmpWidth);
            EXPECT_EQ(engine->desHeight, kPmpHeight);
            // The B-frames keep the first picture back: nothing is queued yet.
            EXPECT_TRUE(PmpFrameQueue().empty());
        }
        ASSERT_LE(PmpFrameQueue().size(), 1u);
        if (PmpFrameQueue().empty())
            continue;
        AVFrame *picture = PmpFrameQueue().front();
        EXPECT_EQ(picture, engine->frameRGB);
        ASSERT_EQ(picture->linesize[0], kPmpWidth * 4);
        pictures.emplace_back(reinterpret_cast<const char *>(picture->data[0]), kFrameBytes);
        PmpFrameQueue().pop_front();
    }
    // The decoder still holds its reorder delay's pictures.
    ASSERT_GE(pictures.size(), 8u);
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(movie_test::Psnr(reinterpret_cast<const uint8_t *>(pictures[i].data()),
                                   reinterpret_cast<const uint8_t *>(clip.frames[i].data()),
                                   kPmpWidth * kPmpHeight, 3),
                  45.0);
    }
    EXPECT_NE(pictures.front(), pictures.back());

    // Without a new list the decode is not the PMP path's.
    EXPECT_FALSE(PmpDecodeFrame(kRing, kMpeg));
}

TEST_F(MpegPmpTest, ListsThatAreNotWhollyMemoryOrTooLargeAreRefusedAndDropped) {
    MpegStreamContext *ctx = Create();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char *name;
        std::vector<std::vector<uint32_t>> blocks;  // {address, more, size}
    };
    const Case cases[] = {
        {"data running past the end of memory", {{kStream, 1, 16}, {kMemoryEnd - 8, 0, 16}}},
        {"a negative size", {{kStream, 0, 0xFFFFFFF0}}},
        {"data outside memory", {{0x100, 0, 4}}},
        {"more than the cap in all", {{kStream, 1, uint32_t(kPmpMaxDataSize / 2)}, {kStream, 0, uint32_t(kPmpMaxDataSize / 2 + 1)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.blocks.size(); i++)
            PutWords(kBlocks + uint32_t(i) * kPmpBlockSize, {c.blocks[i][0], 0, c.blocks[i][1], c.blocks[i][2]});
        sceMpegbase_BEA18F91(kBlocks);
        ASSERT_EQ(PmpBlockCount(), int(c.blocks.size()));
        test_support::LogCapture log;
        EXPECT_FALSE(PmpDecodeFrame(kRing, kMpeg));
        EXPECT_EQ(PmpBlockList(), 0u);
        EXPECT_TRUE(PmpFrameQueue().empty());
        EXPECT_TRUE(log.Contains("Pmp block"));
    }

    // No list, a list outside memory and an unknown context are not the PMP path's either. The
    // AVC decode asks every time, so a missing list is no bad access.
    {
        test_support::LogCapture log;
        EXPECT_FALSE(PmpDecodeFrame(kRing, kMpeg));
        EXPECT_FALSE(log.Contains("Unknown GetPointer"));
    }
    sceMpegbase_BEA18F91(0x10);
    EXPECT_FALSE(PmpDecodeFrame(kRing, kMpeg));
    PutBlockList({std::string(64, '\0')});
    sceMpegbase_BEA18F91(kBlocks);
    EXPECT_FALSE(PmpDecodeFrame(kRing, kMpeg + 4));
    EXPECT_EQ(PmpBlockList(), kBlocks);
}

TEST_F(MpegPmpTest, DataWithoutAPictureQueuesNothingButUsesUpTheList) {
    MpegStreamContext *ctx = Create();
    ASSERT_NE(ctx, nullptr);
    PutBlockList({std::string("\0\0\0\1\x09\xf0", 6), std::string(100, '\x55')});
    sceMpegbase_BEA18F91(kBlocks);
    EXPECT_TRUE(PmpDecodeFrame(kRing, kMpeg));
    EXPECT_TRUE(PmpFrameQueue().empty());
    EXPECT_EQ(PmpBlockList(), 0u);
    EXPECT_EQ(PacketsRead(), 2);
}

TEST_F(MpegPmpTest, DeletingReplacingOrReloadingAContextForgetsItsDecoderAndPictures) {
    if (!movie_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const H264Clip &clip = SharedClip();
    ASSERT_TRUE(clip.ok) << "the clip could not be made";
    const std::vector<std::vector<std::string>> units = AccessUnits(clip.stream);

    // Feeds access units until a picture is queued.
    auto decodeUntilPicture = [&] {
        for (const std::vector<std::string> &unit : units) {
            PutBlockList(unit);
            sceMpegbase_BEA18F91(kBlocks);
            if (!PmpDecodeFrame(kRing, kMpeg))
                return false;
            if (!PmpFrameQueue().empty())
                return true;
        }
        return false;
    };
    std::vector<std::string> failures;
    auto check = [&](bool ok, const char *what) {
        if (!ok)
            failures.push_back(what);
    };
    StepHook() = [&](uint32_t step) {
        if (step == 0) {
            check(decodeUntilPicture(), "a picture from the first context");
            check(sceMpegDelete(kMpeg) == 0, "the delete");
            check(!PmpContextReady(kMpeg), "the deleted context forgotten");
            check(PmpFrameQueue().empty(), "the deleted context's picture dropped");
        } else if (step == 1) {
            // A new context at the same address sets its decoder up again and decodes from the start.
            check(decodeUntilPicture(), "a picture from the second context");
            check(PmpContextReady(kMpeg), "the second context set up");
        } else {
            // Created over the same memory: the old context and its queued picture go.
            check(!PmpContextReady(kMpeg), "the replaced context forgotten");
            check(PmpFrameQueue().empty(), "the replaced context's picture dropped");
        }
    };
    Run(CreateCall() + StepCall(0) + CreateCall() + StepCall(1) + CreateCall() + StepCall(2));
    EXPECT_EQ(failures, std::vector<std::string>{});

    // A load rebuilds every context's engine: the decoder is set up again on the next decode.
    ASSERT_TRUE(decodeUntilPicture());
    device_test::LoadWith(&__MpegSerializeState, device_test::SaveWith(&__MpegSerializeState));
    EXPECT_FALSE(PmpContextReady(kMpeg));
    EXPECT_TRUE(PmpFrameQueue().empty());
    ASSERT_TRUE(decodeUntilPicture());
    EXPECT_TRUE(PmpContextReady(kMpeg));

    __PmpVideoTeardown();
    EXPECT_FALSE(PmpContextReady(kMpeg));
    EXPECT_TRUE(PmpFrameQueue().empty());
    // The teardown took the collected-data record; a decode makes a new one.
    PutBlockList(units[0]);
    sceMpegbase_BEA18F91(kBlocks);
    EXPECT_TRUE(PmpDecodeFrame(kRing, kMpeg));
}

}  // namespace
