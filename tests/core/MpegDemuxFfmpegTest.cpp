// The demultiplexer against FFmpeg: libx264 + AC-3 clips muxed as MPEG-2 program streams behind a
// PSMF header; the audio payload must equal FFmpeg's own stream copy and the timestamps its packets'.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Core/HW/MpegDemux.h"
#include "Core/HW/PsmfFormat.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

struct ProbedPacket {
    int64_t pts;
    int size;
    bool startsPes;  // FFmpeg knows its file position: the first frame that starts in a PES packet
};

class MpegDemuxFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test_support::ShellStatus("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }

    // Makes the clip, FFmpeg's raw audio copy and its packet list; returns the PSMF file.
    std::vector<uint8_t> MakeMovie(const std::string &audioOptions, double seconds) {
        std::string vob = dir_ / "clip.vob";
        std::ostringstream make;
        make << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x96:rate=30000/1001"
             << " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " << seconds
             << " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " << audioOptions << " -f vob " << ShellQuote(vob)
             << " 2>&1";
        int status = -1;
        std::string log = RunShell(make.str(), &status);
        EXPECT_EQ(status, 0) << log;
        log = RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + ShellQuote(vob) +
                           " -map 0:a -c copy -f ac3 " + ShellQuote(dir_ / "audio.ac3") + " 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << log;
        std::string probe = RunShell("ffprobe -v error -select_streams a -show_entries packet=pts,size,pos -of csv=p=0 " +
                                         ShellQuote(vob),
                                     &status);
        EXPECT_EQ(status, 0);
        std::istringstream lines(probe);
        std::string line;
        while (std::getline(lines, line)) {
            // Fields in the order asked for are printed in FFmpeg's own order: pts, size, pos.
            std::istringstream fields(line);
            std::string pts, size, pos;
            std::getline(fields, pts, ',');
            std::getline(fields, size, ',');
            std::getline(fields, pos, ',');
            packets_.push_back({std::stoll(pts), std::stoi(size), pos != "N/A"});
        }
        std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/core/")) +
                             "/core/oracles/make_psmf.py";
        log = RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(dir_ / "movie.psmf") + " --stream " +
                           ShellQuote(vob) + " --entry 'id=0xE0,w=160,h=96' --entry id=0xBD,ch=2,rate=2 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << log;
        std::string movie = test_support::ReadFile(dir_ / "movie.psmf");
        return std::vector<uint8_t>(movie.begin(), movie.end());
    }

    test_support::TempDir dir_;
    std::vector<ProbedPacket> packets_;
};

TEST_F(MpegDemuxFfmpegTest, AudioAndTimestampsMatchFfmpeg) {
    struct {
        const char *audio;
        double seconds;
        int bufferLength;
        std::vector<int> chunks;
    } cases[] = {
        // Small frames, several to a packet; the audio queue wraps many times.
        {"-c:a ac3 -b:a 64k", 4, 16384 + 2048, {5000, 1500, 333, 4096}},
        // Frames larger than a pack: most packets hold only part of a frame.
        {"-c:a ac3 -b:a 448k", 3, 32768 + 2048, {8192, 2047, 2049}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.audio);
        packets_.clear();
        std::vector<uint8_t> movie = MakeMovie(c.audio, c.seconds);
        ASSERT_FALSE(packets_.empty());
        PsmfHeader header;
        PsmfParseHeader(movie.data(), movie.size(), &header);
        ASSERT_EQ(header.streamOffset, 2048u);
        ASSERT_EQ(header.streamSize, movie.size() - 2048);
        // The end of the ring buffer: zeros behind the last pack so that it is parsed too.
        movie.resize(movie.size() + 2048);

        PsmfStreamDemuxer demuxer(c.bufferLength, (int)header.streamOffset);
        ByteRingQueue &queue = demuxer.AudioQueue();
        std::string audio;
        std::vector<std::pair<size_t, int64_t>> stamps;  // frame number, timestamp popped with it
        size_t frame = 0, at = 0;
        for (size_t i = 0; at < movie.size(); i++) {
            int n = std::min<int>({c.chunks[i % c.chunks.size()], demuxer.FreeSpace(), (int)(movie.size() - at)});
            ASSERT_GT(n, 0) << "the demuxer stalled at " << at;
            ASSERT_TRUE(demuxer.AddStreamData(movie.data() + at, n));
            at += n;
            demuxer.Demux(-1);
            while (frame < packets_.size() && queue.Held() >= packets_[frame].size) {
                std::string bytes(packets_[frame].size, '\0');
                int64_t ts = 0;
                ASSERT_EQ(queue.PopFront((uint8_t *)bytes.data(), (int)bytes.size(), &ts), (int)bytes.size());
                audio += bytes;
                if (ts != 0)
                    stamps.push_back({frame, ts});
                frame++;
            }
        }
        EXPECT_EQ(frame, packets_.size());
        EXPECT_EQ(queue.Held(), 0);
        EXPECT_EQ(demuxer.AudioChannel(), 0x80);  // FFmpeg's first AC-3 substream
        EXPECT_TRUE(audio == test_support::ReadFile(dir_ / "audio.ac3")) << "audio bytes differ";

        // A packet's timestamp belongs to the first frame that starts in it; the mark sits at the
        // packet's first byte, which may lie inside the frame before.
        std::vector<int64_t> expected, got;
        for (const ProbedPacket &p : packets_)
            if (p.startsPes)
                expected.push_back(p.pts);
        for (auto [index, ts] : stamps) {
            got.push_back(ts);
            bool thisOrNext = ts == packets_[index].pts || (index + 1 < packets_.size() && ts == packets_[index + 1].pts);
            EXPECT_TRUE(thisOrNext) << "frame " << index << " got " << ts;
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(stamps.front(), (std::pair<size_t, int64_t>{0, packets_[0].pts}));
    }
}

}  // namespace
