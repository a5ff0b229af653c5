#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/HW/MpegDemux.h"
#include "Core/HW/PsmfFormat.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes &to, const Bytes &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

Bytes Text(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// The five bytes of a PES timestamp; prefix is the top nibble ('0010' pts only, '0011' pts with dts).
Bytes Pts(int64_t pts, uint8_t prefix = 0x20) {
    return {(uint8_t)(prefix | ((pts >> 29) & 0x0E) | 1), (uint8_t)(pts >> 22), (uint8_t)(((pts >> 14) & 0xFE) | 1),
            (uint8_t)(pts >> 7), (uint8_t)(((pts << 1) & 0xFE) | 1)};
}

Bytes Packet(uint8_t code, const Bytes &body) {
    Bytes out = {0, 0, 1, code, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    Append(out, body);
    return out;
}

Bytes PackHeader() {
    return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
}

Bytes Mpeg2Header(int64_t pts) {
    Bytes header = {0x81, 0x80, 5};
    Append(header, Pts(pts));
    return header;
}

// A private-stream-1 packet: PES header, channel byte, the three bytes after it, payload.
Bytes AudioPacket(uint8_t channel, int64_t pts, const Bytes &payload, const Bytes &header = {}) {
    Bytes body = header.empty() ? Mpeg2Header(pts) : header;
    Append(body, {channel, 0xA1, 0xA2, 0xA3});
    Append(body, payload);
    return Packet(0xBD, body);
}

// Demuxes the whole stream at once; a zero tail lets the parser reach the last packet.
Bytes DemuxAll(const Bytes &stream, int channel, PsmfStreamDemuxer **keep = nullptr) {
    static thread_local std::unique_ptr<PsmfStreamDemuxer> last;
    last = std::make_unique<PsmfStreamDemuxer>((int)stream.size() + 4096, 0);
    Bytes all = stream;
    all.resize(stream.size() + PsmfStreamDemuxer::kMinParseBytes);
    EXPECT_TRUE(last->AddStreamData(all.data(), (int)all.size()));
    last->Demux(channel);
    if (keep)
        *keep = last.get();
    ByteRingQueue &queue = last->AudioQueue();
    Bytes out(queue.Held());
    queue.PeekFront(out.data(), (int)out.size());
    return out;
}

TEST(PsmfStreamDemuxer, ExtractsTheChosenChannelAndSkipsOtherPackets) {
    Bytes stream = PackHeader();
    Append(stream, {0, 0, 1, 0xBB, 0, 12, 0x80, 0, 1, 4, 0xE1, 0xFF, 0xE0, 0xE0, 0xE8, 0xBD, 0xE0, 0x3A});
    Append(stream, AudioPacket(0, 1000, Text("AAAAAAAAAA")));
    // A start code inside a video payload must not be taken for a packet.
    Bytes video = {0x81, 0x80, 5};
    Append(video, Pts(900));
    Append(video, {0, 0, 1, 0xBD, 0, 20, 0x81, 0x80, 5, 0x21, 0, 1, 0, 1, 0, 0xA1, 0xA2, 0xA3, 'X', 'X', 'X'});
    Append(stream, Packet(0xE0, video));
    Append(stream, AudioPacket(1, 2000, Text("BBBBBBBBBB")));
    Append(stream, Packet(0xBE, Bytes(30, 0xFF)));
    Append(stream, Packet(0xBF, {0, 0, 1, 0xBD, 1, 2, 3}));
    Append(stream, PackHeader());
    Append(stream, AudioPacket(0, 3000, Text("CCCCCCCCCC")));

    PsmfStreamDemuxer *demuxer = nullptr;
    // Channel -1 takes the first private-stream-1 packet's channel and keeps it.
    EXPECT_EQ(DemuxAll(stream, -1, &demuxer), Text("AAAAAAAAAACCCCCCCCCC"));
    EXPECT_EQ(demuxer->AudioChannel(), 0);
    int64_t ts = -1;
    ByteRingQueue &queue = demuxer->AudioQueue();
    ASSERT_EQ(queue.PopFront(nullptr, 10, &ts), 10);
    EXPECT_EQ(ts, 1000);
    ASSERT_EQ(queue.PopFront(nullptr, 10, &ts), 10);
    EXPECT_EQ(ts, 3000);
    // Everything held was parsed but the tail in which a start code could begin.
    EXPECT_LE(demuxer->ReadSize(), 3);

    EXPECT_EQ(DemuxAll(stream, 1, &demuxer), Text("BBBBBBBBBB"));
    EXPECT_EQ(demuxer->AudioChannel(), 1);
}

TEST(PsmfStreamDemuxer, ReadsEveryPesHeaderForm) {
    auto with = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            Append(out, p);
        return out;
    };
    const int64_t pts = 0x1ABCDEF12LL;  // all 33 bits in use
    struct {
        const char *name;
        Bytes header;
        int64_t pts;
    } cases[] = {
        {"MPEG-2, pts", Mpeg2Header(pts), pts},
        {"MPEG-2, pts and dts", with({{0x81, 0xC0, 10}, Pts(pts, 0x30), Pts(pts - 3003, 0x10)}), pts},
        {"MPEG-2, stuffing in the header", with({{0x81, 0x80, 8}, Pts(pts), {0xFF, 0xFF, 0xFF}}), pts},
        {"MPEG-2, no timestamp", {0x81, 0x00, 0}, 0},
        {"MPEG-2, P-STD buffer extension", with({{0x81, 0x81, 8}, Pts(pts), {0x10, 0x60, 0x3A}}), pts},
        {"MPEG-2, private data extension", with({{0x81, 0x81, 22}, Pts(pts), {0x80}, Bytes(16, 0x55)}), pts},
        {"MPEG-2, extension larger than the header: nothing skipped",
         with({{0x81, 0x81, 8}, Pts(pts), {0x80, 0x11, 0x22}}), pts},
        {"MPEG-2, extension flag with an empty header", {0x81, 0x01, 0}, 0},
        {"MPEG-1, stuffing, buffer size, pts", with({{0xFF, 0xFF, 0x60, 0x3A}, Pts(pts)}), pts},
        {"MPEG-1, pts and dts", with({Pts(pts, 0x30), Pts(pts - 3003, 0x10)}), pts},
        {"MPEG-1, no timestamp", {0x0F}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = PackHeader();
        Append(stream, AudioPacket(0, 0, Text("payload1"), c.header));
        Append(stream, AudioPacket(0, 77, Text("next")));
        PsmfStreamDemuxer *demuxer = nullptr;
        EXPECT_EQ(DemuxAll(stream, 0, &demuxer), Text("payload1next"));
        int64_t ts = -1;
        demuxer->AudioQueue().PopFront(nullptr, 8, &ts);
        EXPECT_EQ(ts, c.pts);
        demuxer->AudioQueue().PopFront(nullptr, 4, &ts);
        EXPECT_EQ(ts, 77);
    }
}

TEST(PsmfStreamDemuxer, SubstreamHeaderLengthDependsOnTheChannel) {
    struct {
        uint8_t channel;
        int extra;  // header bytes after the channel byte
    } cases[] = {{0x00, 3}, {0x85, 3}, {0xB0, 4}, {0xB5, 4}, {0xBF, 4}, {0xC0, 3}, {0xAF, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        Bytes body = Mpeg2Header(1234);
        body.push_back(c.channel);
        Append(body, Bytes(c.extra, 0xEE));
        Append(body, Text("data"));
        Bytes stream = Packet(0xBD, body);
        EXPECT_EQ(DemuxAll(stream, c.channel), Text("data"));
    }
    // A header that claims more bytes than the packet has gives a negative payload: nothing is pushed.
    Bytes body = {0x81, 0x80, 40};
    Append(body, Pts(5));
    Append(body, {0, 1, 2, 3, 'z'});
    Bytes stream = Packet(0xBD, body);
    // The header reads ran on past the packet; the next one lies beyond them.
    Append(stream, Bytes(60, 0));
    Append(stream, AudioPacket(0, 9, Text("after")));
    EXPECT_EQ(DemuxAll(stream, 0), Text("after"));
}

// Feeds the stream in chunks of the given sizes, demuxing after each, and returns the audio.
Bytes DemuxInChunks(const Bytes &stream, int length, const std::vector<int> &chunks) {
    PsmfStreamDemuxer demuxer(length, 0);
    Bytes all = stream;
    all.resize(stream.size() + PsmfStreamDemuxer::kMinParseBytes);
    Bytes audio;
    size_t at = 0;
    for (size_t i = 0; at < all.size(); i++) {
        int n = std::min<int>({chunks[i % chunks.size()], demuxer.FreeSpace(), (int)(all.size() - at)});
        EXPECT_GT(n, 0) << "the demuxer stalled with " << demuxer.ReadSize() << " bytes";
        if (n <= 0)
            break;
        EXPECT_TRUE(demuxer.AddStreamData(all.data() + at, n));
        at += n;
        demuxer.Demux(0);
        ByteRingQueue &queue = demuxer.AudioQueue();
        size_t old = audio.size();
        audio.resize(old + queue.Held());
        queue.PopFront(audio.data() + old, queue.Held());
    }
    return audio;
}

TEST(PsmfStreamDemuxer, PacketsSplitAcrossAddsWaitForTheirRest) {
    // Packets longer than the 2048 bytes that parsing waits for: they can be held in part.
    Bytes stream, expected;
    for (int i = 0; i < 12; i++) {
        Bytes payload(2500 + 500 * i);
        for (size_t k = 0; k < payload.size(); k++)
            payload[k] = (uint8_t)(k * 7 + i);
        Append(stream, PackHeader());
        Append(stream, AudioPacket(0, 1000 * i, payload));
        Append(stream, Packet(0xE0, Bytes(700, 0x33)));
        Append(expected, payload);
    }
    EXPECT_EQ(DemuxInChunks(stream, 8192, {1000, 333, 2500, 4096}), expected);
    EXPECT_EQ(DemuxInChunks(stream, 9000, {17, 2049}), expected);

    // Fewer than 2048 unparsed bytes: nothing is parsed, the buffer is only compacted.
    PsmfStreamDemuxer demuxer(8192, 100);
    Bytes start(1000, 0);
    Append(start, PackHeader());
    ASSERT_TRUE(demuxer.AddStreamData(start.data(), (int)start.size()));
    demuxer.Demux();
    EXPECT_EQ(demuxer.ReadSize(), (int)start.size() - 100);
    Bytes rest = AudioPacket(3, 55, Text("late"));
    rest.resize(rest.size() + 2048);
    ASSERT_TRUE(demuxer.AddStreamData(rest.data(), (int)rest.size()));
    demuxer.Demux();
    EXPECT_EQ(demuxer.AudioQueue().Held(), 4);
    EXPECT_EQ(demuxer.AudioChannel(), 3);

    // A full buffer refuses more.
    PsmfStreamDemuxer small(100, 0);
    Bytes fill(60);
    EXPECT_TRUE(small.AddStreamData(fill.data(), 60));
    EXPECT_FALSE(small.AddStreamData(fill.data(), 41));
    EXPECT_TRUE(small.AddStreamData(fill.data(), 40));
    EXPECT_EQ(small.FreeSpace(), 0);
}

TEST(PsmfStreamDemuxer, PacketLargerThanTheBufferIsCutNotStalled) {
    Bytes payload(60000);
    for (size_t k = 0; k < payload.size(); k++)
        payload[k] = (uint8_t)(k * 13);
    Bytes stream = AudioPacket(0, 42, payload);
    Append(stream, AudioPacket(0, 43, Text("tail")));
    PsmfStreamDemuxer demuxer(4096, 0);
    ASSERT_TRUE(demuxer.AddStreamData(stream.data(), 4096));
    demuxer.Demux(0);
    // The packet is taken up to the bytes held and the parser moves on.
    Bytes expected(payload.begin(), payload.begin() + 4096 - 18);
    Bytes got(demuxer.AudioQueue().Held());
    demuxer.AudioQueue().PeekFront(got.data(), (int)got.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(demuxer.ReadSize(), 0);
}

// ATRAC3plus frames: 0x0F 0xD0, code1, code2, four more header bytes, data.
Bytes AtracFrame(uint8_t code1, uint8_t code2, uint8_t fill) {
    int size = (((code1 & 3) << 8) | (code2 * 8)) + 16;
    Bytes frame(size, fill);
    frame[0] = 0x0F;
    frame[1] = 0xD0;
    frame[2] = code1;
    frame[3] = code2;
    for (int i = 4; i < 8; i++)
        frame[i] = 0;
    return frame;
}

TEST(PsmfStreamDemuxer, HandsOutAtracFramesBehindAPsmfHeader) {
    test_support::TempDir dir;
    // Three frames of 792 bytes, one per packet, then one split over two packets.
    Bytes stream;
    Bytes frames[4] = {AtracFrame(3, 1, 0x11), AtracFrame(3, 1, 0x22), AtracFrame(3, 1, 0x33), AtracFrame(3, 1, 0x44)};
    for (int i = 0; i < 3; i++) {
        Append(stream, PackHeader());
        Append(stream, AudioPacket(0, 90000 + 4180 * i, frames[i]));
    }
    Append(stream, AudioPacket(0, 200000, Bytes(frames[3].begin(), frames[3].begin() + 500)));
    Append(stream, AudioPacket(0, 0, Bytes(frames[3].begin() + 500, frames[3].end())));
    test_support::WriteFile(dir / "ps.bin", std::string(stream.begin(), stream.end()));
    std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/core/")) +
                         "/core/oracles/make_psmf.py";
    int status = -1;
    test_support::RunShell("/usr/bin/python3 " + test_support::ShellQuote(script) + " " +
                               test_support::ShellQuote(dir / "m.psmf") + " --stream " +
                               test_support::ShellQuote(dir / "ps.bin") + " --entry id=0xBD,ch=2,rate=2",
                           &status);
    ASSERT_EQ(status, 0);
    std::string file = test_support::ReadFile(dir / "m.psmf");
    Bytes movie(file.begin(), file.end());
    PsmfHeader header;
    PsmfParseHeader(movie.data(), movie.size(), &header);
    ASSERT_EQ(header.streamOffset, 2048u);

    PsmfStreamDemuxer demuxer(65536, (int)header.streamOffset);
    movie.resize(movie.size() + 2048);
    ASSERT_TRUE(demuxer.AddStreamData(movie.data(), (int)movie.size()));
    demuxer.Demux(0);

    int got = 0, size = 0, code1 = -1, code2 = -1;
    ASSERT_TRUE(demuxer.HasNextAudioFrame(&got, &size, &code1, &code2));
    EXPECT_EQ(got, 4 * 792);
    EXPECT_EQ(size, 792);
    EXPECT_EQ(code1, 3);
    EXPECT_EQ(code2, 1);
    const int64_t timestamps[4] = {90000, 90000 + 4180, 90000 + 8360, 200000};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const uint8_t *frame = nullptr;
        int64_t ts = -1;
        code1 = code2 = -1;
        ASSERT_EQ(demuxer.NextAudioFrame(&frame, &code1, &code2, &ts), 784);
        EXPECT_EQ(Bytes(frame, frame + 784), Bytes(frames[i].begin() + 8, frames[i].end()));
        EXPECT_EQ(ts, timestamps[i]);
        EXPECT_EQ(code1, 3);
        EXPECT_EQ(code2, 1);
    }
    EXPECT_EQ(demuxer.AudioQueue().Held(), 0);
    EXPECT_EQ(demuxer.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(demuxer.HasNextAudioFrame(nullptr, nullptr, nullptr, nullptr));
}

TEST(PsmfStreamDemuxer, FrameBoundsComeFromTheNextFrameHeader) {
    auto queueOf = [](PsmfStreamDemuxer &d, const Bytes &bytes) { ASSERT_TRUE(d.AudioQueue().Push(bytes.data(), (int)bytes.size())); };

    // The next header is not at the frame size: the frame ends at the first one found from offset 8.
    {
        PsmfStreamDemuxer d(8192, 0);
        Bytes first = AtracFrame(3, 1, 0x10);
        first[100] = 0x0F;
        first[101] = 0xD0;
        first[102] = 0;
        first[103] = 0;
        queueOf(d, first);
        queueOf(d, Bytes(50, 0x99));
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 784);
        EXPECT_EQ(d.AudioQueue().Held(), 792 + 50 - 100);
    }
    // Sizes from the two code bytes, ORed: ((3 << 8) | 8) + 16 = 792, ((1 << 8) | (0x21 * 8)) + 16.
    {
        PsmfStreamDemuxer d(8192, 0);
        queueOf(d, AtracFrame(3, 1, 0));
        queueOf(d, AtracFrame(0xFD, 0x21, 0));  // only the low two bits of code1 count
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 784);
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), ((1 << 8) | 0x108) + 16 - 8);
    }
    // An incomplete frame gives nothing until its rest arrives; no next header takes all bytes.
    {
        PsmfStreamDemuxer d(8192, 0);
        Bytes frame = AtracFrame(3, 1, 0x77);
        queueOf(d, Bytes(frame.begin(), frame.begin() + 500));
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_FALSE(d.HasNextAudioFrame(nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(d.AudioQueue().Held(), 500);
        queueOf(d, Bytes(frame.begin() + 500, frame.end()));
        queueOf(d, Bytes(50, 0x99));
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 784);
        EXPECT_EQ(d.AudioQueue().Held(), 0);
    }
    // Bytes that do not start with a frame header give nothing and stay queued.
    {
        PsmfStreamDemuxer d(8192, 0);
        Bytes frame = AtracFrame(3, 1, 0x77);
        frame[1] = 0xD1;
        queueOf(d, frame);
        EXPECT_EQ(d.NextAudioFrame(nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(d.AudioQueue().Held(), 792);
    }
}

TEST(PsmfStreamDemuxer, ReadsTheStandardTimestampBits) {
    for (int64_t pts : {int64_t(0), int64_t(90000), int64_t(0x1FFFFFFFF), int64_t(0x100000000), int64_t(0x12345678)}) {
        Bytes b = Pts(pts);
        EXPECT_EQ(PsmfStreamDemuxer::ReadPts(b.data()), pts);
    }
}

}  // namespace
