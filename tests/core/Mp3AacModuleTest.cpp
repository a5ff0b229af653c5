// The guest MP3, AAC and MP4 modules: guest programs that reserve a stream, feed it from guest
// memory through the stream-data cycle, decode, loop and release. Fixtures are made at test time
// with ffmpeg; decoded PCM is compared with ffmpeg's own decoding of the same file and cross-
// checked with mpg123 and faad, the rates and channels the module reports with ffprobe.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "Core/HLE/sceMp3.h"
#include "Core/HLE/sceMp4.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using audio_test::FfmpegPcm;
using device_test::DeviceTest;
using test_support::RunShell;
using test_support::ShellQuote;

constexpr uint32_t kParams = 0x08A00000;
// Words the stream calls write: buffer, size, position, then the decoded block's address.
constexpr uint32_t kInfo = 0x08A00100;
constexpr uint32_t kAuBuf = 0x08A10000;
constexpr uint32_t kPcmBuf = 0x08A30000;
// The stream "file" the guest copies from, and where it collects the decoded PCM.
constexpr uint32_t kFile = 0x08B00000;
constexpr uint32_t kOut = 0x09000000;
constexpr uint32_t kScratchEnd = 0x00014000;
constexpr int64_t kCyclesPerUs = 222;

bool HaveTools(std::initializer_list<const char *> tools) {
    for (const char *tool : tools) {
        if (test_support::ShellStatus(std::string("command -v ") + tool + " >/dev/null") != 0)
            return false;
    }
    return true;
}

std::string Shell(const std::string &command) {
    int status = -1;
    std::string out = RunShell(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

struct Probe {
    int sampleRate = 0, channels = 0, bitRate = 0;
};

Probe FfprobeAudio(const std::string &path) {
    const std::string out = Shell("ffprobe -v error -select_streams a:0 -show_entries "
                                  "stream=sample_rate,channels,bit_rate -of default=noprint_wrappers=1 " +
                                  ShellQuote(path));
    Probe p;
    auto field = [&](const std::string &key) {
        const size_t at = out.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size() + 1);
    };
    p.sampleRate = field("sample_rate");
    p.channels = field("channels");
    p.bitRate = field("bit_rate");
    return p;
}

std::vector<int16_t> Samples(const std::string &bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

int MaxDifference(const std::string &a, const std::string &b) {
    const std::vector<int16_t> x = Samples(a), y = Samples(b);
    int worst = 0;
    for (size_t i = 0; i < std::min(x.size(), y.size()); i++)
        worst = std::max(worst, std::abs(int(x[i]) - int(y[i])));
    return worst;
}

// Decoded PCM is ffmpeg's decoding of the whole file, to the last sample.
void ExpectPcm(const std::string &pcm, const std::string &expected) {
    ASSERT_FALSE(pcm.empty());
    EXPECT_EQ(pcm.size(), expected.size());
    EXPECT_TRUE(pcm == expected) << "PCM differs from ffmpeg's, by up to " << MaxDifference(pcm, expected);
}

void Put(uint32_t address, const std::string &bytes) {
    memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
}

std::string GuestBytes(uint32_t address, size_t size) {
    return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
}

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

// A call with up to five arguments whose result is recorded.
std::string Call(const std::string &row, std::vector<uint32_t> args) {
    std::string text;
    const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
    for (size_t i = 0; i < args.size(); i++)
        text += Li(regs[i], args[i]);
    return text + "    CALL(" + row + ")\n    move $a0, $v0\n    SYS(record)\n";
}

struct StreamParams {
    uint64_t startPos = 0, endPos = 0;
    uint32_t auBufSize = 0x2000, pcmBufSize = 0x2400, freq = 44100;
};

void PutParams(uint32_t address, const StreamParams &p) {
    WriteGuestU64(p.startPos, address);
    WriteGuestU64(p.endPos, address + 8);
    WriteGuestU32(kAuBuf, address + 16);
    WriteGuestU32(p.auBufSize, address + 20);
    WriteGuestU32(kPcmBuf, address + 24);
    WriteGuestU32(p.pcmBufSize, address + 28);
    WriteGuestU32(p.freq, address + 32);
}

// The guest's player: opens the stream (handle in $s0), feeds it whenever the module asks,
// decodes until a decode gives no bytes, and copies every block to kOut. After each of `resets`
// plays it resets the play position and plays on; with `resetAfter` it also resets once after
// that many blocks. It records the open's results, each reset's result, then the last decode
// result, the bytes collected, the decoded-sample total, the loop count left and the release
// result.
std::string PlayerSource(bool mp3, int loops, int resets = 0, int resetAfter = 0) {
    const std::string m = mp3 ? "sceMp3.sceMp3" : "sceAac.sceAac";
    auto call = [&](const std::string &name) { return "    CALL(" + m + name + ")\n"; };
    std::string s = "main:\n";
    s += Li("$a0", kParams);
    s += mp3 ? "    CALL(sceMp3.sceMp3ReserveMp3Handle)\n" : "    CALL(sceAac.sceAacInit)\n";
    s += "    move $s0, $v0\n    move $a0, $v0\n    SYS(record)\n";
    s += "    move $a0, $s0\n" + Li("$a1", static_cast<uint32_t>(loops)) + call("SetLoopNum");
    s += "    jal feed\n    nop\n";
    if (mp3) {
        for (const char *q : {"Init", "GetMp3ChannelNum", "GetSamplingRate", "GetBitRate", "GetMPEGVersion",
                              "GetMaxOutputSample"})
            s += "    move $a0, $s0\n" + call(q) + "    move $a0, $v0\n    SYS(record)\n";
    } else {
        s += "    move $a0, $s0\n" + call("GetMaxOutputSample") + "    move $a0, $v0\n    SYS(record)\n";
    }
    s += Li("$s1", kOut) + Li("$s3", static_cast<uint32_t>(resets)) + Li("$s4", static_cast<uint32_t>(resetAfter));
    s += R"(decode:
    jal feed
    nop
    move $a0, $s0
)" + Li("$a1", kInfo + 12) +
         call("Decode") + R"(    blez $v0, finished
    nop
)" + Li("$t9", kInfo) +
         R"(    lw $t0, 12($t9)
    move $t1, $v0
copy:
    lw $t2, 0($t0)
    sw $t2, 0($s1)
    addiu $t0, $t0, 4
    addiu $t1, $t1, -4
    bgtz $t1, copy
    addiu $s1, $s1, 4
    addiu $s4, $s4, -1
    bnez $s4, decode
    nop
    j reset
    nop
finished:
    blez $s3, played
    nop
    addiu $s3, $s3, -1
reset:
    move $a0, $s0
)" + call("ResetPlayPosition") +
         R"(    move $a0, $v0
    SYS(record)
    j decode
    nop
played:
    move $a0, $v0
    SYS(record)
)" + Li("$t9", kOut) +
         R"(    subu $a0, $s1, $t9
    SYS(record)
    move $a0, $s0
)" + call("GetSumDecodedSample") +
         "    move $a0, $v0\n    SYS(record)\n    move $a0, $s0\n" + call("GetLoopNum") +
         "    move $a0, $v0\n    SYS(record)\n    move $a0, $s0\n" +
         (mp3 ? std::string("    CALL(sceMp3.sceMp3ReleaseMp3Handle)\n") : call("Exit")) +
         "    move $a0, $v0\n    SYS(record)\n    SYS(done)\n";
    // feed: tops the input buffer up from the file at kFile; keeps $ra in $s7.
    s += R"(feed:
    move $s7, $ra
feed_more:
    move $a0, $s0
)" + call("CheckStreamDataNeeded") +
         R"(    blez $v0, feed_done
    nop
    move $a0, $s0
)" + Li("$a1", kInfo) +
         Li("$a2", kInfo + 4) + Li("$a3", kInfo + 8) + call("GetInfoToAddStreamData") + Li("$t9", kInfo) +
         R"(    lw $t0, 0($t9)
    lw $t1, 4($t9)
    lw $t2, 8($t9)
)" + Li("$t3", kFile) +
         R"(    addu $t3, $t3, $t2
    move $s2, $t1
    blez $t1, notify
    nop
fcopy:
    lbu $t4, 0($t3)
    sb $t4, 0($t0)
    addiu $t3, $t3, 1
    addiu $t1, $t1, -1
    bgtz $t1, fcopy
    addiu $t0, $t0, 1
notify:
    move $a0, $s0
    move $a1, $s2
)" + call("NotifyAddStreamData") +
         R"(    bgtz $s2, feed_more
    nop
feed_done:
    jr $s7
    nop
)";
    return s;
}

class Mp3AacTest : public DeviceTest {
protected:
    void TearDown() override {
        __Mp3Teardown();
        __Mp4Teardown();
        DeviceTest::TearDown();
    }

    // Feeds and decodes the file through the guest player; returns the PCM it collected.
    // A fresh kernel for each stream.
    std::string Play(bool mp3, const std::string &file, StreamParams params, int loops = 0, int resets = 0,
                     int resetAfter = 0) {
        TearDown();
        SetUp();
        params.endPos = file.size();
        PutParams(kParams, params);
        Put(kFile, file);
        RunMain(PlayerSource(mp3, loops, resets, resetAfter), 40000000);
        const std::vector<uint32_t> r = Results();
        const size_t total = (mp3 ? 8 : 3) + static_cast<size_t>(resets) + (resetAfter > 0 ? 1 : 0);
        return r.size() > total ? GuestBytes(kOut, r[total]) : std::string();
    }

    test_support::TempDir dir_;
};

TEST_F(Mp3AacTest, TablesMatchTheirListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("media/mp3_aac_tables.txt");
    const std::map<std::string, int> expected = {{"sceAac", 13}, {"sceMp3", 24}, {"sceMp4", 39}};
    EXPECT_EQ(rows, expected);
}

// Files without a Xing/LAME frame: ffmpeg's demuxer would drop that frame and trim the encoder
// delay it records, which a raw stream fed to the module cannot know about.
struct Mp3Case {
    const char *name;
    const char *encode;  // ffmpeg options making the file from plain.mp3 or the tone
    int outputRate;      // the rate the module's PCM comes out at
    int version;
};

TEST_F(Mp3AacTest, Mp3StreamsDecodeAsFfmpegDecodesTheFile) {
    if (!HaveTools({"ffmpeg", "ffprobe"}))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_TRUE(dir_.ok());
    const std::string tone = "-f lavfi -i 'sine=frequency=440:duration=1.5,aeval=val(0)|val(0)*0.5:c=stereo'";
    const std::string plain = dir_ / "plain.mp3";
    Shell("ffmpeg -v error " + tone + " -ar 44100 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " +
        ShellQuote(plain));
    const std::string cover = dir_ / "cover.png";
    // Noise keeps the picture incompressible, so the tag is far longer than the input buffer.
    Shell("ffmpeg -v error -f lavfi -i 'testsrc=size=128x128,noise=alls=100' -frames:v 1 " + ShellQuote(cover));
    const Mp3Case cases[] = {
        {"plain", "", 44100, 3},
        {"id3v23", "-i plain.mp3 -c copy -id3v2_version 3 -metadata title=Song -metadata artist=Someone", 44100, 3},
        {"id3v24", "-i plain.mp3 -c copy -id3v2_version 4 -metadata title=Song -metadata album=Album -metadata "
                   "comment='a longer comment to grow the tag'",
         44100, 3},
        {"picture", "-i plain.mp3 -i cover.png -map 0 -map 1 -c copy -id3v2_version 4 -metadata title=Song", 44100, 3},
        {"48k", "TONE -ar 48000 -c:a libmp3lame -b:a 160k -id3v2_version 0", 48000, 3},
        {"22k-mono", "TONE -ac 1 -ar 22050 -c:a libmp3lame -b:a 64k -id3v2_version 0", 44100, 2},
    };
    const std::string plainPcm = FfmpegPcm(plain, 44100);
    ASSERT_GT(plainPcm.size(), 100000u);
    for (const Mp3Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = plain;
        if (*c.encode) {
            std::string encode = c.encode;
            if (encode.rfind("TONE", 0) == 0)
                encode = tone + encode.substr(4);
            path = dir_ / (std::string(c.name) + ".mp3");
            Shell("cd " + ShellQuote(dir_.path()) + " && ffmpeg -v error " + encode + " -write_xing 0 " +
                ShellQuote(path));
        }
        const std::string file = test_support::ReadFile(path);
        const std::string expected = FfmpegPcm(path, c.outputRate);
        ASSERT_FALSE(expected.empty());
        const Probe probe = FfprobeAudio(path);
        const std::string pcm = Play(true, file, {});
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(r[0], kParams);
        EXPECT_EQ(r[1], 0u) << "init";
        EXPECT_EQ(int(r[2]), probe.channels);
        EXPECT_EQ(int(r[3]), probe.sampleRate);
        if (std::string(c.name) != "picture") {
            EXPECT_EQ(int(r[4]) * 1000, probe.bitRate);
            EXPECT_EQ(int(r[5]), c.version);
        }
        EXPECT_EQ(r[6], 0x2400u / 4);
        EXPECT_EQ(r[7], 0u) << "the decode that found no more data";
        ExpectPcm(pcm, expected);
        EXPECT_EQ(r[9], r[8] / 2) << "decoded samples count both channels";
        EXPECT_EQ(r[10], 0u);
        EXPECT_EQ(r[11], 0u) << "release";
        if (c.outputRate == 44100 && std::string(c.name) != "22k-mono") {
            EXPECT_TRUE(pcm == plainPcm) << "the tag reached the decoder";
        }
    }
    // mpg123 rounds its synthesis output on its own: at most one step apart.
    if (HaveTools({"mpg123"})) {
        const std::string mpg = Shell("mpg123 -q -s " + ShellQuote(plain));
        EXPECT_EQ(mpg.size(), plainPcm.size());
        EXPECT_LE(MaxDifference(mpg, plainPcm), 1);
    }
}

// One loop plays the stream twice, the ID3 tag only once: after its first frames the second pass
// is the first.
TEST_F(Mp3AacTest, Mp3LoopReplaysTheStreamAfterItsTag) {
    if (!HaveTools({"ffmpeg"}))
        GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_TRUE(dir_.ok());
    const std::string path = dir_ / "tagged.mp3";
    Shell("ffmpeg -v error -f lavfi -i 'sine=frequency=300:duration=1' -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k "
        "-write_xing 0 -id3v2_version 3 -metadata title=Loop " +
        ShellQuote(path));
    const std::string expected = FfmpegPcm(path, 44100);
    const std::string pcm = Play(true, test_support::ReadFile(path), {}, 1);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 12u);
    ASSERT_EQ(pcm.size(), 2 * expected.size());
    EXPECT_TRUE(pcm.substr(0, expected.size()) == expected);
    const size_t twoFrames = 2 * 1152 * 4;
    EXPECT_TRUE(pcm.substr(expected.size() + twoFrames) == expected.substr(twoFrames));
    EXPECT_EQ(r[10], 0u) << "the loop was used up";
}

TEST_F(Mp3AacTest, AacStreamsDecodeAsFfmpegDecodesTheFile) {
    if (!HaveTools({"ffmpeg", "ffprobe"}))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_TRUE(dir_.ok());
    const struct {
        int rate;
        uint32_t auBufSize;
    } cases[] = {{44100, 8192}, {48000, 12000}, {32000, 8192}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string path = dir_ / ("s" + std::to_string(c.rate) + ".aac");
        Shell("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:duration=1.5,aeval=val(0)|val(0)*0.5:c=stereo' -ar " +
            std::to_string(c.rate) + " -c:a aac -b:a 128k -f adts " + ShellQuote(path));
        EXPECT_EQ(FfprobeAudio(path).sampleRate, c.rate);
        // The module's decoder always resamples to 44100 Hz.
        const std::string expected = FfmpegPcm(path, 44100);
        StreamParams params;
        params.auBufSize = c.auBufSize;
        params.pcmBufSize = 8192;
        params.freq = static_cast<uint32_t>(c.rate);
        const std::string pcm = Play(false, test_support::ReadFile(path), params);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(r[0], kParams);
        EXPECT_EQ(r[1], 8192u / 4);
        EXPECT_EQ(r[2], 0u);
        ExpectPcm(pcm, expected);
        EXPECT_EQ(r[4], r[3] / 2);
        EXPECT_EQ(r[6], 0u) << "exit";
        // faad leaves out the encoder's priming frame and rounds on its own: up to 16 steps where
        // the tone starts and stops, one elsewhere.
        if (c.rate == 44100 && HaveTools({"faad"})) {
            const std::string wav = Shell("faad -q -w " + ShellQuote(path) + " 2>/dev/null");
            ASSERT_GT(wav.size(), 44u);
            const std::string faad = wav.substr(44);
            const size_t frame = 1024 * 4;
            ASSERT_EQ(faad.size() + frame, pcm.size());
            const std::string ours = pcm.substr(frame);
            EXPECT_LE(MaxDifference(faad, ours), 16);
            const std::string middle = ours.substr(4 * frame, ours.size() - 8 * frame);
            EXPECT_LE(MaxDifference(faad.substr(4 * frame, middle.size()), middle), 1);
        }
    }
}

// The rate the module's PCM comes out at: 44.1 kHz, 48 kHz for a 48 kHz MP3 stream.
int ModuleOutputRate(const audio_test::ClipSpec &clip) {
    return clip.type == PSP_CODEC_MP3 && clip.rate == 48000 ? 48000 : 44100;
}

// Streams at every rate, mono and stereo, CBR and VBR, come out whole: what ffmpeg makes of the
// file at the module's output rate, the resampler's last samples included, also when the output
// buffer holds one frame or less.
TEST_F(Mp3AacTest, StreamsAtEveryRateComeOutWhole) {
    if (!HaveTools({"ffmpeg"}))
        GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_TRUE(dir_.ok());
    const struct {
        audio_test::ClipSpec clip;
        const char *rateControl;
        uint32_t pcmBufSize;
    } cases[] = {
        {{"mp3_8k_mono", PSP_CODEC_MP3, 8000, 1, 1.0}, "-b:a 32k", 0x2400},
        {{"mp3_11k_vbr", PSP_CODEC_MP3, 11025, 2, 1.0}, "-q:a 4", 0x2400},
        {{"mp3_12k_mono", PSP_CODEC_MP3, 12000, 1, 1.0}, "-b:a 32k", 0x2400},
        {{"mp3_16k_mono_vbr", PSP_CODEC_MP3, 16000, 1, 1.0}, "-q:a 2", 0x2400},
        {{"mp3_22k_one_frame", PSP_CODEC_MP3, 22050, 2, 1.0}, "-b:a 64k", 576 * 4},
        {{"mp3_24k_vbr_one_frame", PSP_CODEC_MP3, 24000, 2, 1.0}, "-q:a 4", 576 * 4},
        {{"mp3_32k_mono_vbr_one_frame", PSP_CODEC_MP3, 32000, 1, 1.0}, "-q:a 2", 1152 * 4},
        {{"mp3_44k_vbr", PSP_CODEC_MP3, 44100, 2, 1.0}, "-q:a 2", 0x2400},
        // Smaller than a frame: each frame is written whole all the same.
        {{"mp3_44k_under_a_frame", PSP_CODEC_MP3, 44100, 2, 1.0}, "-b:a 128k", 2048},
        {{"mp3_48k_mono_one_frame", PSP_CODEC_MP3, 48000, 1, 1.0}, "-b:a 96k", 1152 * 4},
        {{"aac_8k", PSP_CODEC_AAC, 8000, 2, 1.0}, "-b:a 32k", 8192},
        {{"aac_11k_mono", PSP_CODEC_AAC, 11025, 1, 1.0}, "-b:a 32k", 8192},
        {{"aac_12k", PSP_CODEC_AAC, 12000, 2, 1.0}, "-b:a 32k", 8192},
        {{"aac_16k", PSP_CODEC_AAC, 16000, 2, 1.0}, "-b:a 64k", 8192},
        {{"aac_22k_mono", PSP_CODEC_AAC, 22050, 1, 1.0}, "-b:a 64k", 8192},
        {{"aac_24k_mono", PSP_CODEC_AAC, 24000, 1, 1.0}, "-b:a 64k", 8192},
        {{"aac_32k", PSP_CODEC_AAC, 32000, 2, 1.0}, "-b:a 96k", 8192},
        {{"aac_44k_mono", PSP_CODEC_AAC, 44100, 1, 1.0}, "-b:a 96k", 8192},
        {{"aac_48k", PSP_CODEC_AAC, 48000, 2, 1.0}, "-b:a 128k", 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip.name);
        const bool mp3 = c.clip.type == PSP_CODEC_MP3;
        const std::string path = audio_test::MakeClip(dir_, c.clip, c.rateControl);
        const std::string expected = FfmpegPcm(path, ModuleOutputRate(c.clip));
        ASSERT_GT(expected.size(), 100000u);
        StreamParams params;
        params.pcmBufSize = c.pcmBufSize;
        const std::string pcm = Play(mp3, test_support::ReadFile(path), params);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), mp3 ? 12u : 7u);
        const uint32_t *end = &r[mp3 ? 7 : 2];
        EXPECT_EQ(end[0], 0u) << "the decode that found no more data";
        ExpectPcm(pcm, expected);
        EXPECT_EQ(end[2], end[1] / 2) << "decoded samples count both channels";
        EXPECT_FALSE(log_->Contains("does not fit"));
    }
}

struct StreamFrame {
    size_t pos = 0, size = 0;
};

// The stream's frames: ffprobe's packets.
std::vector<StreamFrame> FfprobeFrames(const std::string &path) {
    const std::string packets = Shell("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size "
                                      "-of default=noprint_wrappers=1 " +
                                      ShellQuote(path));
    std::vector<size_t> positions, sizes;
    for (size_t at = 0; at < packets.size();) {
        size_t value = 0;
        if (sscanf(packets.c_str() + at, "pos=%zu", &value) == 1)
            positions.push_back(value);
        else if (sscanf(packets.c_str() + at, "size=%zu", &value) == 1)
            sizes.push_back(value);
        const size_t next = packets.find('\n', at);
        at = next == std::string::npos ? packets.size() : next + 1;
    }
    EXPECT_EQ(positions.size(), sizes.size());
    std::vector<StreamFrame> frames(std::min(positions.size(), sizes.size()));
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = {positions[i], sizes[i]};
    return frames;
}

// One damaged frame costs that frame only: decoding goes on from the next frame. With its header
// whole, the PCM is ffmpeg's decoding of the damaged file; with the header damaged too, ffmpeg's
// decoding of the file without that frame (ffmpeg's own reader loses the next MP3 frame as well).
TEST_F(Mp3AacTest, ADamagedFrameCostsThatFrameOnly) {
    if (!HaveTools({"ffmpeg", "ffprobe"}))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_TRUE(dir_.ok());
    const struct {
        audio_test::ClipSpec clip;
        const char *rateControl;
        int frame;  // the damaged one
        bool headerKept;
    } cases[] = {
        {{"mp3", PSP_CODEC_MP3, 44100, 2, 1.5}, "-b:a 128k", 20, true},
        {{"mp3_22k_mono", PSP_CODEC_MP3, 22050, 1, 1.5}, "-b:a 64k", 30, true},
        {{"aac", PSP_CODEC_AAC, 44100, 2, 1.5}, "-b:a 128k", 16, true},
        {{"aac_32k_mono", PSP_CODEC_AAC, 32000, 1, 1.5}, "-b:a 96k", 20, true},
        {{"mp3_vbr_header", PSP_CODEC_MP3, 44100, 2, 1.5}, "-q:a 2", 25, false},
        {{"mp3_16k_header", PSP_CODEC_MP3, 16000, 2, 1.5}, "-b:a 64k", 25, false},
        {{"aac_header", PSP_CODEC_AAC, 44100, 2, 1.5}, "-b:a 128k", 25, false},
        {{"aac_48k_mono_header", PSP_CODEC_AAC, 48000, 1, 1.5}, "-b:a 96k", 25, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip.name);
        const bool mp3 = c.clip.type == PSP_CODEC_MP3;
        const std::string path = audio_test::MakeClip(dir_, c.clip, c.rateControl);
        const std::vector<StreamFrame> frames = FfprobeFrames(path);
        ASSERT_GT(frames.size(), size_t(c.frame) + 10);
        const size_t from = frames[c.frame].pos, bytes = frames[c.frame].size;
        const std::string file = test_support::ReadFile(path);
        std::string damaged = file;
        uint32_t noise = 12345;
        for (size_t i = c.headerKept ? (mp3 ? 4 : 7) : 0; i < bytes; i++) {
            noise = noise * 1103515245 + 12345;
            damaged[from + i] = static_cast<char>(noise >> 16);
        }
        const std::string reference = dir_ / (std::string("reference_") + c.clip.name + (mp3 ? ".mp3" : ".aac"));
        test_support::WriteFile(reference, c.headerKept ? damaged : file.substr(0, from) + file.substr(from + bytes));
        const std::string expected = FfmpegPcm(reference, 44100);
        const size_t frameBytes = (mp3 ? (c.clip.rate < 32000 ? 576 : 1152) : 1024) * 4 * 44100 / c.clip.rate;
        const double lost = double(FfmpegPcm(path, 44100).size()) - double(expected.size());
        EXPECT_NEAR(lost, double(frameBytes), 8) << "the damage costs one frame";

        StreamParams params;
        params.pcmBufSize = 8192;
        const std::string pcm = Play(mp3, damaged, params);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), mp3 ? 12u : 7u);
        EXPECT_EQ(r[mp3 ? 7 : 2], 0u) << "the decode that found no more data";
        ExpectPcm(pcm, expected);
    }
}

TEST_F(Mp3AacTest, AacLoopReplaysTheStream) {
    if (!HaveTools({"ffmpeg"}))
        GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_TRUE(dir_.ok());
    const std::string path = dir_ / "loop.aac";
    Shell("ffmpeg -v error -f lavfi -i 'sine=frequency=300:duration=1' -ac 2 -ar 44100 -c:a aac -aac_pns 0 -f adts " +
        ShellQuote(path));
    const std::string expected = FfmpegPcm(path, 44100);
    StreamParams params;
    params.pcmBufSize = 8192;
    const std::string pcm = Play(false, test_support::ReadFile(path), params, 1);
    ASSERT_EQ(pcm.size(), 2 * expected.size());
    EXPECT_TRUE(pcm.substr(0, expected.size()) == expected);
    // From its second frame on the second pass is the first.
    const size_t frame = 1024 * 4;
    EXPECT_TRUE(pcm.substr(expected.size() + frame) == expected.substr(frame));
    EXPECT_EQ(Results()[5], 0u);
}

// A stream played to its end and reset plays again as it played the first time, sample for
// sample, and so does one reset in the middle of its play; a loop's second pass is the first
// from its second frame on. The streams stop in the
// middle of the sound, without the encoder's closing frames, so that the decoder and the
// resampler hold much of it at the end; the right channel's noise makes the AAC encoder
// substitute noise, whose random state a decoder carries from frame to frame.
TEST_F(Mp3AacTest, ReplaysAfterAResetOrALoopAreTheFirstPlay) {
    if (!HaveTools({"ffmpeg"}))
        GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_TRUE(dir_.ok());
    const struct {
        audio_test::ClipSpec clip;
        const char *rateControl;
    } cases[] = {
        {{"mp3_44k", PSP_CODEC_MP3, 44100, 2, 1.0}, "-b:a 128k"},
        {{"mp3_44k_vbr", PSP_CODEC_MP3, 44100, 2, 1.0}, "-q:a 2"},
        {{"mp3_48k_vbr", PSP_CODEC_MP3, 48000, 2, 1.0}, "-q:a 4"},
        {{"mp3_22k_mono", PSP_CODEC_MP3, 22050, 1, 1.0}, "-b:a 64k"},
        {{"mp3_32k_vbr", PSP_CODEC_MP3, 32000, 2, 1.0}, "-q:a 4"},
        {{"aac_44k", PSP_CODEC_AAC, 44100, 2, 1.5}, "-b:a 128k"},
        {{"aac_48k", PSP_CODEC_AAC, 48000, 2, 1.0}, "-b:a 128k"},
        {{"aac_32k_mono", PSP_CODEC_AAC, 32000, 1, 1.0}, "-b:a 96k"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip.name);
        const bool mp3 = c.clip.type == PSP_CODEC_MP3;
        const std::string whole = audio_test::MakeClip(dir_, c.clip, c.rateControl);
        const std::vector<StreamFrame> frames = FfprobeFrames(whole);
        ASSERT_GT(frames.size(), 20u);
        const std::string file = test_support::ReadFile(whole).substr(0, frames[frames.size() - 3].pos);
        const std::string path = dir_ / (std::string("cut_") + c.clip.name + (mp3 ? ".mp3" : ".aac"));
        test_support::WriteFile(path, file);
        const int outRate = ModuleOutputRate(c.clip);
        const std::string expected = FfmpegPcm(path, outRate);
        ASSERT_GT(expected.size(), 100000u);
        StreamParams params;
        params.pcmBufSize = 8192;

        const std::string reset = Play(mp3, file, params, 0, 1);
        const std::vector<uint32_t> r = Results();
        ASSERT_EQ(r.size(), mp3 ? 13u : 8u);
        EXPECT_EQ(r[mp3 ? 7 : 2], 0u) << "the reset";
        EXPECT_EQ(reset.size(), 2 * expected.size());
        EXPECT_TRUE(reset.substr(0, expected.size()) == expected);
        const std::string replay = reset.substr(std::min(reset.size(), expected.size()));
        EXPECT_TRUE(replay == expected) << "the replay differs by up to " << MaxDifference(replay, expected);

        // Reset after ten blocks, with stream bytes held that the replay must not play.
        const std::string midway = Play(mp3, file, params, 0, 0, 10);
        ASSERT_GT(midway.size(), expected.size());
        const size_t played = midway.size() - expected.size();
        EXPECT_TRUE(midway.substr(0, played) == expected.substr(0, played));
        EXPECT_TRUE(midway.substr(played) == expected)
            << "the replay differs by up to " << MaxDifference(midway.substr(played), expected);

        const std::string looped = Play(mp3, file, params, 1);
        EXPECT_EQ(looped.size(), 2 * expected.size());
        EXPECT_TRUE(looped.substr(0, expected.size()) == expected);
        // The first frame as it comes out at the output rate.
        const int frameSamples = mp3 ? (c.clip.rate < 32000 ? 576 : 1152) : 1024;
        const size_t frame = 4 * ((size_t(frameSamples) * outRate + c.clip.rate - 1) / c.clip.rate);
        const std::string second = looped.substr(std::min(looped.size(), expected.size() + frame));
        EXPECT_TRUE(second == expected.substr(frame))
            << "the second pass differs by up to " << MaxDifference(second, expected.substr(frame));
    }
}

// The first frame header read at init, by the MPEG audio tables: version, bit rate, rate, mode.
TEST_F(Mp3AacTest, Mp3InitReadsTheFirstFrameHeader) {
    const struct {
        uint32_t header;
        int version, bitRate, sampleRate, channels;
    } headers[] = {
        {0xFFFB9064, 3, 128, 44100, 2},  // MPEG-1 layer III, joint stereo
        {0xFFFB9C64, 3, 128, -1, 2},     // rate index 3
        {0xFFFBF064, 3, -1, 44100, 2},   // bit-rate index 15
        {0xFFFF9064, 3, 288, 44100, 2},  // layer I
        {0xFFFD9464, 3, 160, 48000, 2},  // layer II
        {0xFFF990C4, 3, -1, 44100, 1},   // layer 0, mono
        {0xFFF390C4, 2, 80, 22050, 1},   // MPEG-2 layer III, mono
        {0xFFF79864, 2, 144, 16000, 2},  // MPEG-2 layer I
        {0xFFE39464, 0, 80, 12000, 2},   // MPEG-2.5
        {0xFFEB9064, 1, -1, -1, 2},      // reserved version
    };
    PutParams(kParams, {});
    std::string source = "main:\n";
    for (const auto &h : headers) {
        source += Li("$t0", __builtin_bswap32(h.header)) + Li("$t1", kAuBuf) + "    sw $t0, 0($t1)\n";
        source += Call("sceMp3.sceMp3ReserveMp3Handle", {kParams});
        for (const char *q : {"sceMp3Init", "sceMp3GetMPEGVersion", "sceMp3GetBitRate", "sceMp3GetSamplingRate",
                              "sceMp3GetMp3ChannelNum"})
            source += Call(std::string("sceMp3.") + q, {kParams});
    }
    source += "    SYS(done)\n";
    RunMain(source);
    std::vector<uint32_t> expected;
    for (const auto &h : headers) {
        for (int v : {int(kParams), 0, h.version, h.bitRate, h.sampleRate, h.channels})
            expected.push_back(static_cast<uint32_t>(v));
    }
    EXPECT_EQ(Results(), expected);
    ASSERT_NE(__Mp3Context(kParams), nullptr);
    EXPECT_EQ(__Mp3Context(kParams)->startPos, 0u);
    EXPECT_TRUE(log_->Contains("sceMp3Init(): channels=2, samplerate=44100Hz, bitrate=128kbps"));
}

// The ID3 tag's real size decides where the stream's audio starts, also for a v2.4 footer.
TEST_F(Mp3AacTest, Mp3InitSkipsTheId3TagByItsSize) {
    const struct {
        uint32_t bodySize;
        bool footer;
    } tags[] = {{0, false}, {300, false}, {1014, false}, {2000, false}, {300, true}, {0x1234, false}};
    for (const auto &t : tags) {
        SCOPED_TRACE(t.bodySize);
        TearDown();
        SetUp();
        const uint32_t tagSize = 10 + t.bodySize + (t.footer ? 10 : 0);
        std::string stream = "ID3";
        stream += t.footer ? std::string("\x04\x00\x10", 3) : std::string("\x03\x00\x00", 3);
        for (int shift : {21, 14, 7, 0})
            stream += static_cast<char>((t.bodySize >> shift) & 0x7F);
        stream += std::string(tagSize - 10, 'T');
        stream += std::string("\xFF\xF3\x90\xC4", 4);
        stream += std::string(0x3000, '\x55');
        StreamParams params;
        params.auBufSize = 0x2000;
        params.endPos = stream.size();
        PutParams(kParams, params);
        Put(kFile, stream);
        // One feed of the buffer, then init.
        std::string source = "main:\n" + Call("sceMp3.sceMp3ReserveMp3Handle", {kParams}) +
                             Call("sceMp3.sceMp3GetInfoToAddStreamData", {kParams, kInfo, kInfo + 4, kInfo + 8});
        source += Li("$t0", kFile) + Li("$t1", kAuBuf) + Li("$t2", params.auBufSize) +
                  R"(1:  lbu $t3, 0($t0)
    sb $t3, 0($t1)
    addiu $t0, $t0, 1
    addiu $t2, $t2, -1
    bgtz $t2, 1b
    addiu $t1, $t1, 1
)";
        source += Call("sceMp3.sceMp3NotifyAddStreamData", {kParams, params.auBufSize});
        source += Call("sceMp3.sceMp3Init", {kParams}) + Call("sceMp3.sceMp3GetSamplingRate", {kParams}) +
                  Call("sceMp3.sceMp3GetMp3ChannelNum", {kParams}) + "    SYS(done)\n";
        RunMain(source);
        EXPECT_EQ(Results(), (std::vector<uint32_t>{kParams, 0, 0, 0, 22050, 1}));
        AuCtx *ctx = __Mp3Context(kParams);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->startPos, tagSize);
        EXPECT_EQ(ctx->AuBufAvailable, int(params.auBufSize - tagSize));
        ASSERT_EQ(ctx->sourceBuffer.size(), params.auBufSize - tagSize);
        EXPECT_EQ(ctx->sourceBuffer.substr(0, 4), "\xFF\xF3\x90\xC4");
        EXPECT_EQ(ctx->readPos, int(params.auBufSize));
    }
}

// A tag longer than the bytes held is dropped whole and the next read starts after it; with no
// frame header in the buffer the stream keeps its defaults.
TEST_F(Mp3AacTest, Mp3TagLongerThanTheBufferMovesTheNextReadPastIt) {
    const uint32_t body = 0x5000;
    std::string stream = std::string("ID3\x03\x00\x00", 6);
    for (int shift : {21, 14, 7, 0})
        stream += static_cast<char>((body >> shift) & 0x7F);
    stream += std::string(body, 'T');
    StreamParams params;
    params.endPos = 0x10000;
    PutParams(kParams, params);
    Put(kAuBuf, stream.substr(0, params.auBufSize));
    std::string source = "main:\n" + Call("sceMp3.sceMp3ReserveMp3Handle", {kParams}) +
                         Call("sceMp3.sceMp3GetInfoToAddStreamData", {kParams, kInfo, kInfo + 4, kInfo + 8}) +
                         Call("sceMp3.sceMp3NotifyAddStreamData", {kParams, params.auBufSize}) +
                         Call("sceMp3.sceMp3Init", {kParams}) +
                         Call("sceMp3.sceMp3GetInfoToAddStreamData", {kParams, kInfo, kInfo + 4, kInfo + 8}) +
                         "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{kParams, 0, 0, 0, 0}));
    EXPECT_EQ(ReadGuestU32(kInfo + 4), params.auBufSize);
    EXPECT_EQ(ReadGuestU32(kInfo + 8), body + 10) << "the next read starts after the tag";
    AuCtx *ctx = __Mp3Context(kParams);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->startPos, body + 10);
    EXPECT_EQ(ctx->SamplingRate, 44100);
    EXPECT_EQ(ctx->Channels, 2);
}

// Reported stream data is taken from the input buffer only as far as the buffer and guest memory
// reach.
TEST_F(Mp3AacTest, AddedStreamDataStaysInsideTheBufferAndGuestMemory) {
    StreamParams params;
    params.endPos = 0x100000;
    PutParams(kParams, params);
    WriteGuestU64(0, kParams + 0x40);
    WriteGuestU64(0x100000, kParams + 0x48);
    WriteGuestU32(kScratchEnd - 0x100, kParams + 0x50);
    WriteGuestU32(0x2000, kParams + 0x54);
    WriteGuestU32(kPcmBuf, kParams + 0x58);
    WriteGuestU32(0x2400, kParams + 0x5C);
    RunMain("main:\n" + Call("sceMp3.sceMp3ReserveMp3Handle", {kParams}) +
            Call("sceMp3.sceMp3NotifyAddStreamData", {kParams, 0x5000}) +
            Call("sceMp3.sceMp3ReserveMp3Handle", {kParams + 0x40}) +
            Call("sceMp3.sceMp3NotifyAddStreamData", {kParams + 0x40, 0x2000}) + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{kParams, 0, kParams + 0x40, 0}));
    ASSERT_NE(__Mp3Context(kParams), nullptr);
    EXPECT_EQ(__Mp3Context(kParams)->sourceBuffer.size(), 0x2000u);
    ASSERT_NE(__Mp3Context(kParams + 0x40), nullptr);
    EXPECT_EQ(__Mp3Context(kParams + 0x40)->sourceBuffer.size(), 0x100u);
}

// Decoding nothing answers 0 after 4000 microseconds; a bad output address at once.
TEST_F(Mp3AacTest, Mp3DecodeOfNothingAnswersLate) {
    PutParams(kParams, {});
    std::string source = "main:\n" + Call("sceMp3.sceMp3ReserveMp3Handle", {kParams}) +
                         Call("sceMp3.sceMp3Init", {kParams}) + Call("sceMp3.sceMp3Decode", {kParams, kInfo + 12}) +
                         Call("sceMp3.sceMp3Decode", {kParams, 0}) + "    SYS(done)\n";
    WriteGuestU32(0, kInfo + 12);
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{kParams, 0, 0, 0xFFFFFFFF}));
    const auto &records = kernel_test::Records();
    const int64_t waited = int64_t(records[2].ticks - records[1].ticks);
    EXPECT_GE(waited, 4000 * kCyclesPerUs);
    EXPECT_LT(waited, 4100 * kCyclesPerUs);
    EXPECT_LT(int64_t(records[3].ticks - records[2].ticks), 100 * kCyclesPerUs);
    EXPECT_EQ(ReadGuestU32(kInfo + 12), kPcmBuf);
}

// Handles: reserving twice keeps one context, released handles and unknown ones fail with -1.
TEST_F(Mp3AacTest, Mp3HandlesAndTheirFailures) {
    PutParams(kParams, {});
    std::string source = "main:\n";
    source += Call("sceMp3.sceMp3ReserveMp3Handle", {kParams});
    source += Call("sceMp3.sceMp3SetLoopNum", {kParams, 3});
    source += Call("sceMp3.sceMp3ReserveMp3Handle", {kParams});
    source += Call("sceMp3.sceMp3GetLoopNum", {kParams});  // the replacement's own -1
    source += Call("sceMp3.sceMp3ReleaseMp3Handle", {kParams});
    source += Call("sceMp3.sceMp3ReleaseMp3Handle", {kParams});
    source += Call("sceMp3.sceMp3ReserveMp3Handle", {0});
    source += Call("sceMp3.sceMp3ReserveMp3Handle", {kScratchEnd - 16});
    for (const char *f : {"sceMp3Init", "sceMp3Decode", "sceMp3GetBitRate", "sceMp3GetSamplingRate",
                          "sceMp3CheckStreamDataNeeded", "sceMp3GetFrameNum", "sceMp3LowLevelDecode"})
        source += Call(std::string("sceMp3.") + f, {0x1234});
    source += Call("sceMp3.sceMp3InitResource", {});
    source += Call("sceMp3.sceMp3TermResource", {});
    source += Call("sceMp3.sceMp3StartEntry", {});
    source += Call("sceMp3.sceMp3EndEntry", {});
    source += "    SYS(done)\n";
    hle_test::ReportRecorder reports;
    RunMain(source);
    std::vector<uint32_t> expected = {kParams, 0, kParams, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    expected.insert(expected.end(), 7, 0xFFFFFFFF);
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(__Mp3Context(kParams), nullptr);
    EXPECT_TRUE(log_->Contains("sceMp3ReleaseMp3Handle: bad mp3 handle 08a00000"));
    EXPECT_TRUE(log_->Contains("sceMp3Decode: bad mp3 handle 00001234"));
    EXPECT_TRUE(log_->Contains("sceMp3ReserveMp3Handle(00013ff0) invalid address 00013ff0"));
    EXPECT_TRUE(log_->Contains("UNIMPL: sceMp3InitResource"));
    const std::vector<std::string> texts = reports.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "UNIMPL sceMp3StartEntry(...)"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "UNIMPL sceMp3EndEntry(...)"), 1);
}

// The low-level calls decode frame by frame from guest memory, as ffmpeg decodes the file; a
// destination at the end of guest memory takes what fits.
TEST_F(Mp3AacTest, Mp3LowLevelDecodeGoesFrameByFrame) {
    if (!HaveTools({"ffmpeg"}))
        GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_TRUE(dir_.ok());
    const std::string path = dir_ / "low.mp3";
    Shell("ffmpeg -v error -f lavfi -i 'sine=frequency=500:duration=0.5' -ac 2 -ar 44100 -c:a libmp3lame -b:a 96k "
        "-write_xing 0 -id3v2_version 0 " +
        ShellQuote(path));
    const std::string file = test_support::ReadFile(path);
    const std::string expected = FfmpegPcm(path, 44100);
    Put(kFile, file);
    const uint32_t handle = 0x08A00400;
    std::string source = "main:\n" + Call("sceMp3.sceMp3LowLevelInit", {handle});
    source += Li("$s0", kFile) + Li("$s1", kOut) + Li("$s2", kFile + uint32_t(file.size()));
    source += "frame:\n" + Li("$a0", handle) + "    move $a1, $s0\n" + Li("$a2", kInfo) + "    move $a3, $s1\n" +
              Li("$t0", kInfo + 4) + R"(    CALL(sceMp3.sceMp3LowLevelDecode)
    bnez $v0, stop
    nop
)" + Li("$t9", kInfo) +
              R"(    lw $t0, 0($t9)
    lw $t1, 4($t9)
    addu $s0, $s0, $t0
    addu $s1, $s1, $t1
    beqz $t0, stop
    nop
    sltu $t2, $s0, $s2
    bnez $t2, frame
    nop
stop:
    move $a0, $v0
    SYS(record)
)" + Li("$t9", kOut) +
              "    subu $a0, $s1, $t9\n    SYS(record)\n";
    // One more frame, to a destination 100 bytes before the scratchpad's end.
    source += Call("sceMp3.sceMp3LowLevelDecode", {handle, kFile, kInfo, kScratchEnd - 100, kInfo + 4});
    source += Call("sceMp3.sceMp3LowLevelDecode", {handle, kFile, 0, kOut, kInfo + 4});
    source += Call("sceMp3.sceMp3LowLevelDecode", {handle, kFile, kInfo, 0x10, kInfo + 4});
    // A result word that would cross the end of the scratchpad.
    source += Call("sceMp3.sceMp3LowLevelDecode", {handle, kFile, kScratchEnd - 2, kOut, kInfo + 4});
    source += "    SYS(done)\n";
    RunMain(source, 20000000);
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], expected.size());
    EXPECT_TRUE(GuestBytes(kOut, r[2]) == expected)
        << "PCM differs from ffmpeg's, by up to " << MaxDifference(GuestBytes(kOut, r[2]), expected);
    EXPECT_EQ(r[3], 0u);
    EXPECT_EQ(ReadGuestU32(kInfo + 4), 100u);
    EXPECT_EQ(r[4], 0xFFFFFFFF);
    EXPECT_EQ(r[5], 0xFFFFFFFF);
    EXPECT_EQ(r[6], 0xFFFFFFFF);
    EXPECT_TRUE(log_->Contains("invalid address in args"));
}

// sceAacInit's checks in their order; a refused block leaves no context.
TEST_F(Mp3AacTest, AacInitChecksItsBlock) {
    const uint32_t kBadAddress = 0x80691002, kBadParameter = 0x80691003;
    struct Case {
        const char *what;
        uint64_t startPos, endPos;
        uint32_t auBuf, auBufSize, pcmBufSize, freq, result;
    };
    const Case cases[] = {
        {"valid", 0, 0x10000, kAuBuf, 8192, 8192, 44100, 0},
        {"input 8191", 0, 0x10000, kAuBuf, 8191, 8192, 44100, kBadParameter},
        {"output 8191", 0, 0x10000, kAuBuf, 8192, 8191, 44100, kBadParameter},
        {"22050 Hz", 0, 0x10000, kAuBuf, 8192, 8192, 22050, kBadParameter},
        {"24000 Hz", 0, 0x10000, kAuBuf, 8192, 8192, 24000, 0},
        {"32000 Hz", 0, 0x10000, kAuBuf, 8192, 8192, 32000, 0},
        {"48000 Hz", 0, 0x10000, kAuBuf, 8192, 8192, 48000, 0},
        {"no input buffer before a bad rate", 0, 0x10000, 0, 8192, 8192, 1, kBadAddress},
        {"start after end", 0x10001, 0x10000, kAuBuf, 8192, 8192, 44100, kBadParameter},
        {"start equals end", 0x10000, 0x10000, kAuBuf, 8192, 8192, 44100, 0},
        {"end counts its low word only", 0x10000, 0x100000010ull, kAuBuf, 8192, 8192, 44100, kBadParameter},
    };
    constexpr uint32_t kBlocks = 0x08A08000;
    std::string source = "main:\n";
    uint32_t block = kBlocks;
    for (const Case &c : cases) {
        WriteGuestU64(c.startPos, block);
        WriteGuestU64(c.endPos, block + 8);
        WriteGuestU32(c.auBuf, block + 16);
        WriteGuestU32(c.auBufSize, block + 20);
        WriteGuestU32(kPcmBuf, block + 24);
        WriteGuestU32(c.pcmBufSize, block + 28);
        WriteGuestU32(c.freq, block + 32);
        source += Call("sceAac.sceAacInit", {block});
        block += 0x40;
    }
    source += Call("sceAac.sceAacInit", {0});
    source += Call("sceAac.sceAacInit", {kScratchEnd - 20});
    block = kBlocks;
    for (size_t i = 0; i < std::size(cases); i++, block += 0x40)
        source += Call("sceAac.sceAacExit", {block});
    source += Call("sceAac.sceAacExit", {kBlocks});
    source += Call("sceAac.sceAacDecode", {kBlocks, kInfo});
    source += "    SYS(done)\n";
    RunMain(source);
    std::vector<uint32_t> expected;
    block = kBlocks;
    for (size_t i = 0; i < std::size(cases); i++, block += 0x40)
        expected.push_back(cases[i].result == 0 ? block : cases[i].result);
    expected.push_back(kBadAddress);
    expected.push_back(kBadAddress);
    for (const Case &c : cases)
        expected.push_back(c.result == 0 ? 0 : 0xFFFFFFFF);
    expected.push_back(0xFFFFFFFF);
    expected.push_back(0xFFFFFFFF);
    EXPECT_EQ(Results(), expected);
    EXPECT_TRUE(log_->Contains("sceAacInit() AAC INVALID PARAMETER, bufferSize 8191 outputSize 8192"));
    EXPECT_TRUE(log_->Contains("sceAacInit() AAC INVALID freq 22050"));
    EXPECT_TRUE(log_->Contains("sceAacInit() AAC INVALID ADDRESS AuBuf 00000000 PCMBuf 08a30000"));
    EXPECT_TRUE(log_->Contains("sceAacExit: bad aac id 08a08000"));
    EXPECT_TRUE(log_->Contains("sceAacDecode: bad aac id 08a08000"));
}

TEST_F(Mp3AacTest, Mp4CallsAnswerFixedValues) {
    hle_test::ReportRecorder reports;
    std::string source = "main:\n";
    source += Call("sceMp4.sceMp4Init", {});
    source += Call("sceMp4.sceMp4TrackSampleBufQueryMemSize", {0, 10, 20, 50, 4});
    // The larger term is chosen unsigned.
    source += Call("sceMp4.sceMp4TrackSampleBufQueryMemSize", {0, 1, 1, 0x40000000, 0});
    source += Call("sceMp4.sceMp4GetNumberOfSpecificTrack", {});
    source += Call("sceMp4.sceMp4Create", {1, 2, 0x08A00000, 4096});
    source += Call("sceMp4.sceMp4GetAacAu", {1, 2, 3, 4});
    source += Call("sceMp4.sceMp4PutSampleNum", {});
    source += Call("sceAac.sceAacInitResource", {2});
    source += Call("sceAac.sceAacTermResource", {});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 1100, 0x80000140, 1, 0, 0, 0x8002013A, 0, 0}));
    const std::string create =
        "UNIMPL sceMp4Create(mp4 1,unknown2 00000002,readBufferAddr 08a00000,readBufferSize 4096)";
    EXPECT_TRUE(log_->Contains(create));
    EXPECT_TRUE(log_->Contains("sceMp4GetAacAu(mp4 1,unknown2 00000002,auAddr 00000003,unknown4 4 "));
    EXPECT_TRUE(log_->Contains("sceMp4TrackSampleBufQueryMemSize return 1100"));
    const std::vector<std::string> texts = reports.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), create), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "sceAacInitResource(2)"), texts.end());
}

// Teardown deletes every stream of both modules.
TEST_F(Mp3AacTest, TeardownForgetsEveryStream) {
    PutParams(kParams, StreamParams{0, 0x10000, 8192, 8192, 44100});
    PutParams(kParams + 0x40, StreamParams{0, 0x10000, 8192, 8192, 44100});
    RunMain("main:\n" + Call("sceMp3.sceMp3ReserveMp3Handle", {kParams}) + Call("sceMp3.sceMp3LowLevelInit", {7}) +
            Call("sceAac.sceAacInit", {kParams + 0x40}) + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{kParams, 0, kParams + 0x40}));
    ASSERT_NE(__Mp3Context(kParams), nullptr);
    ASSERT_NE(__Mp3Context(7), nullptr);
    ASSERT_NE(__AacContext(kParams + 0x40), nullptr);
    EXPECT_EQ(__AacContext(kParams + 0x40)->decoder->audioType, 0x1003u);
    __Mp3Teardown();
    __Mp4Teardown();
    EXPECT_EQ(__Mp3Context(kParams), nullptr);
    EXPECT_EQ(__Mp3Context(7), nullptr);
    EXPECT_EQ(__AacContext(kParams + 0x40), nullptr);
}

}  // namespace
