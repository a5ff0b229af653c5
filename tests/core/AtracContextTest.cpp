// The ATRAC stream context: RIFF/WAVE and EA3 headers written by an independent script
// (tests/core/oracles/make_atrac.py) and checked against what ffprobe reads from the same files,
// malformed headers and their error codes, the choice of buffer state when data is set, the
// host copy of the file, and the guest context block written and read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "GuestMemoryTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

// The file and the context block lie 1 MiB apart. The largest file here has 100000 bytes, so
// putting a file into guest memory cannot overwrite the block.
constexpr uint32_t kFile = 0x08900000;
constexpr uint32_t kBlock = 0x08A00000;

// The path is cut at the last "/core/", so a source at "x/tests/core/AtracContextTest.cpp" gives
// "x/tests". The script's path is then built from that directory.
std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// The shell's own lookup returns status 0 when the command exists. Tests that compare against
// ffprobe skip themselves when it does not.
bool HaveFfprobe() { return test_support::ShellStatus("command -v ffprobe >/dev/null 2>&1") == 0; }

// The file that the script writes for a JSON description.
std::string MakeFile(const test_support::TempDir &dir, const std::string &name, const std::string &recipe) {
    const std::string path = dir / name;
    int status = -1;
    // The recipe is JSON full of double quotes, so it has to be quoted for the shell. The script's
    // error output is joined to its normal output, which lets the failure message below show what
    // went wrong.
    const std::string out = RunShell("/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_atrac.py") + " " +
                                         ShellQuote(path) + " " + ShellQuote(recipe) + " 2>&1",
                                     &status);
    EXPECT_EQ(status, 0) << recipe << "\n" << out;
    return test_support::ReadFile(path);
}

// The values ffprobe reports for one file. Those set to -1 here match what Field returns for a key
// that is missing.
struct Probe {
    std::string codec;
    int rate = 0;
    int channels = 0;
    long bitRate = 0;
    long firstPacketPos = -1;
    long firstPacketSize = -1;
};

// Reads the number after "key=" at its first occurrence and stops at the first character that is
// no digit. From "sample_rate=44100" the key sample_rate gives 44100. The text after the sign must
// start with a number, since std::stol throws otherwise.
long Field(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 1));
}

// Runs ffprobe twice: once for the properties of the first audio stream, and once for the position
// and size of a packet, where the read interval stops after the first one. The position is the
// independent check of where the audio data begins.
Probe FfprobeFile(const test_support::TempDir &dir, const std::string &name) {
    const std::string path = ShellQuote(dir / name);
    const std::string stream = RunShell("ffprobe -v error -select_streams a:0 -show_entries "
                                        "stream=codec_name,sample_rate,channels,bit_rate -of default=noprint_wrappers=1 " +
                                        path);
    const std::string packet =
        RunShell("ffprobe -v error -read_intervals %+#1 -show_entries packet=pos,size -of default=noprint_wrappers=1 " +
                 path);
    Probe probe;
    const size_t codec = stream.find("codec_name=");
    // The name starts after the 11 characters of "codec_name=" and runs to the end of that line.
    if (codec != std::string::npos)
        probe.codec = stream.substr(codec + 11, stream.find('\n', codec) - codec - 11);
    probe.rate = static_cast<int>(Field(stream, "sample_rate"));
    probe.channels = static_cast<int>(Field(stream, "channels"));
    probe.bitRate = Field(stream, "bit_rate");
    probe.firstPacketPos = Field(packet, "pos");
    probe.firstPacketSize = Field(packet, "size");
    return probe;
}

// Copies raw bytes into guest memory. The whole range must lie inside it, so tests near the end of
// RAM work out the address from the file's length.
void PutGuest(uint32_t address, const std::string &bytes) {
    std::memcpy(GetPointerRange(address, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
}

class AtracContextTest : public guest_test::GuestMemoryTest {
protected:
    // Puts the file into guest memory and analyses it with the buffer size given (the file's
    // length by default).
    uint32_t ParseRiff(const std::string &file, int bufferSize = -1) {
        PutGuest(kFile, file);
        // The buffer size only tells the parser how much it may rely on. The whole file is in
        // guest memory in any case, so a test can claim less or more than is there.
        return ctx.ParseRiffHeader(kFile, bufferSize < 0 ? static_cast<uint32_t>(file.size()) : bufferSize);
    }
    uint32_t ParseEa3(const std::string &file, int bufferSize = -1) {
        PutGuest(kFile, file);
        const uint32_t size = static_cast<uint32_t>(file.size());
        // Besides the buffer size, this parser takes the size of the whole file, which is the true
        // length here even when the buffer is said to be smaller.
        return ctx.ParseEa3Header(kFile, bufferSize < 0 ? size : bufferSize, size);
    }

    test_support::TempDir dir;
    // Several tests analyse one header after another with this same context, so they also show
    // that a new analysis replaces the values of the one before.
    AtracContext ctx;
};

// Pieces of a recipe, to be joined with commas inside Riff. The order of the pieces is the order
// of the chunks in the file, which lets a test put "fmt" after "data" or repeat it.
const char *const kAt3Fmt = R"({"fmt":{"codec":"at3","bpf":384,"joint":1}})";
const char *const kAt3PlusFmt = R"({"fmt":{"codec":"at3plus","bpf":376}})";

// Wraps a chunk list into a full recipe. The options are members that stand beside the list:
// chunks A with the option "riff_size":5 give {"riff":[A],"riff_size":5}.
std::string Riff(const std::string &chunks, const std::string &options = "") {
    return "{\"riff\":[" + chunks + "]" + (options.empty() ? "" : "," + options) + "}";
}

// Each header is read twice, by the context and by ffprobe, and the two must agree on codec,
// channels, bit rate and the offset of the first frame. The frame size is compared with the recipe
// instead.
TEST_F(AtracContextTest, RiffHeadersReadAsFfprobeReadsThem) {
    if (!HaveFfprobe())
        GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char *name;
        std::string recipe;
        uint32_t codec;
        int bpf;
    };
    const Case cases[] = {
        {"at3 joint stereo", Riff(std::string(kAt3Fmt) + R"(,{"fact":[20000,0]},{"data":12})"), ATRAC_CODEC_AT3, 384},
        {"at3 mono", Riff(R"({"fmt":{"codec":"at3","channels":1,"bpf":192}},{"data":8})"), ATRAC_CODEC_AT3, 192},
        {"at3plus stereo", Riff(std::string(kAt3PlusFmt) + R"(,{"fact":[0,2048,2048]},{"data":10})"), ATRAC_CODEC_AT3PLUS,
         376},
        {"at3plus mono", Riff(R"({"fmt":{"codec":"at3plus","channels":1,"bpf":192}},{"data":4})"), ATRAC_CODEC_AT3PLUS,
         192},
        {"a chunk between fmt and data",
         Riff(std::string(kAt3PlusFmt) + R"(,{"tag":"LIST","bytes":26},{"fact":[0,0]},{"data":6})"), ATRAC_CODEC_AT3PLUS,
         376},
        {"an odd-sized chunk before data", Riff(std::string(kAt3Fmt) + R"(,{"tag":"junk","bytes":5},{"data":3})"),
         ATRAC_CODEC_AT3, 384},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file name of its own, so ffprobe reads exactly the file that the
        // context analyses.
        const std::string name = "riff" + std::to_string(index++) + ".wav";
        const std::string file = MakeFile(dir, name, c.recipe);
        const Probe probe = FfprobeFile(dir, name);
        ASSERT_EQ(ParseRiff(file), 0u);
        EXPECT_EQ(ctx.codecType, c.codec);
        EXPECT_EQ(probe.codec, c.codec == ATRAC_CODEC_AT3 ? "atrac3" : "atrac3p");
        EXPECT_EQ(probe.rate, 44100);
        EXPECT_EQ(ctx.channels, probe.channels);
        EXPECT_EQ(static_cast<long>(ctx.bitrate), probe.bitRate);
        EXPECT_EQ(static_cast<long>(ctx.dataOff), probe.firstPacketPos);
        EXPECT_EQ(ctx.bytesPerFrame, c.bpf);
        // The buffer holds the whole file here, so the file size taken from the header and the
        // size of the first buffer are both the file's length.
        EXPECT_EQ(ctx.first.filesize, file.size());
        EXPECT_EQ(ctx.first.addr, kFile);
        EXPECT_EQ(ctx.first.size, file.size());
        // Without a "smpl" chunk both loop points are -1, the mark for no loop.
        EXPECT_EQ(ctx.loopStartSample, -1);
        EXPECT_EQ(ctx.loopEndSample, -1);
        // Analysing a header only fills in the stream's parameters. The data and the decoder come
        // later, with AttachData.
        EXPECT_FALSE(ctx.HasData());
    }
}

TEST_F(AtracContextTest, RiffSampleCountsAndLoops) {
    // Ten ATRAC3plus frames without an end sample in "fact": the end comes from the data size.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "a.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"fact":[0,100]},{"data":10})"))), 0u);
    EXPECT_EQ(ctx.firstSampleOffset, 100u);
    // Ten frames of 2048 samples make 20480. Taking off the codec delay of 368, the offset of 100
    // and 1 more, because this is the index of the last sample, leaves 20011.
    EXPECT_EQ(ctx.endSample, 10 * 2048 - 368 - 100 - 1);

    // An end sample in "fact" is taken as it is, less one; ATRAC3 has its own frame and delay.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "b.wav", Riff(std::string(kAt3Fmt) + R"(,{"fact":[5000]},{"data":10})"))), 0u);
    EXPECT_EQ(ctx.endSample, 4999);
    EXPECT_EQ(ctx.jointStereo & 0xFF, 1u);

    // Loop points are shifted by the codec delay and by the first-sample offset less the third
    // "fact" word.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "c.wav",
                                 Riff(std::string(kAt3PlusFmt) +
                                      R"(,{"fact":[15000,400,300]},{"smpl":[[1000,9000],[2000,3000]]},{"data":10})"))),
              0u);
    ASSERT_EQ(ctx.loops.size(), 2u);
    // The entries of the loop list keep the values from the file; the shift is applied only to the
    // two loop fields of the context, which come from the first entry.
    EXPECT_EQ(ctx.loops[1].startSample, 2000);
    EXPECT_EQ(ctx.loops[1].endSample, 3000);
    EXPECT_EQ(ctx.loops[1].cuePointID, 1);
    // The "fact" words 400 and 300 differ by 100, so the loop runs from 1000 + 368 + 100 = 1468 to
    // 9468.
    EXPECT_EQ(ctx.loopStartSample, 1000 + 368 + 100);
    EXPECT_EQ(ctx.loopEndSample, 9000 + 368 + 100);
    EXPECT_EQ(ctx.endSample, 14999);

    // A loop count far beyond what the chunk holds takes the loops that are there.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "d.wav",
                                 Riff(std::string(kAt3PlusFmt) +
                                      R"(,{"smpl":[[10,500]],"count":4294967295},{"data":10})"))),
              0u);
    // The chunk has room for one loop while its count claims 4294967295. The walk over the loops
    // must be bounded by the chunk's size, not by the count.
    ASSERT_EQ(ctx.loops.size(), 1u);
    // There is no "fact" chunk in this file, so only the codec delay is added: 500 + 368 = 868.
    EXPECT_EQ(ctx.loopEndSample, 500 + 368);

    // A second analysis forgets the loops of the first.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "e.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"data":10})"))), 0u);
    EXPECT_TRUE(ctx.loops.empty());
    EXPECT_EQ(ctx.loopStartSample, -1);
    EXPECT_EQ(ctx.loopEndSample, -1);
}

// The buffer starts with a RIFF form of another type, and the WAVE form follows it. The parser has
// to step over the first one by its size and still report offsets from the start of the buffer.
TEST_F(AtracContextTest, RiffWaveFormAfterAnotherRiffForm) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const std::string file = MakeFile(dir, "p.wav", Riff(std::string(kAt3Fmt) + R"(,{"data":4})", R"("prefix":40)"));
    ASSERT_EQ(ParseRiff(file), 0u);
    const uint32_t waveStart = 8 + 4 + 40;  // "RIFF", size, "AVI " and its body
    // From the WAVE form at 52 there are 12 bytes of form header, 8 + 32 for the ATRAC3 "fmt"
    // chunk and 8 for the header of "data", which puts the first frame at 112.
    EXPECT_EQ(ctx.dataOff, waveStart + 12 + 8 + 32 + 8);
    // Chunk offsets count from the buffer's start, the RIFF size from the WAVE form's: the data
    // seems to run past the form, and the file size grows to its end.
    EXPECT_EQ(ctx.first.filesize, file.size());
    EXPECT_TRUE(log.Contains("RIFF chunk at offset:"));
    EXPECT_TRUE(log.Contains("Atrac data chunk extends beyond riff chunk"));

    // The first form claims more bytes than the buffer holds.
    std::string cut = file;
    const uint32_t huge = 0x10000;
    // Bytes 4 to 7 hold the size of the first form. With 0x10000 there, the place where the next
    // form should start lies outside the buffer.
    std::memcpy(&cut[4], &huge, 4);
    EXPECT_EQ(ParseRiff(cut), ATRAC_ERROR_SIZE_TOO_SMALL);
    EXPECT_TRUE(log.Contains("too small for WAVE chunk at"));
    // What follows the first form is not a RIFF form.
    std::string other = file;
    // Offset 52 is where the second form's "RIFF" tag stands.
    std::memcpy(&other[8 + 4 + 40], "LIST", 4);
    EXPECT_EQ(ParseRiff(other), ATRAC_ERROR_API_FAIL);
    EXPECT_TRUE(log.Contains("RIFF chunk did not contain WAVE"));
}

TEST_F(AtracContextTest, MalformedRiffHeadersGiveTheirErrors) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const std::string plus(kAt3PlusFmt);
    struct Case {
        const char *name;
        std::string recipe;
        uint32_t error;
        const char *reason;
    };
    // Many cases share one error code, so each also names the text that must be logged; that tells
    // which check refused the header. In the last one two frames hold 2 * 2048 - 368 = 3728
    // samples, numbered 0 to 3727, so a loop end of 3728 is one too far.
    const Case cases[] = {
        {"fmt after data", Riff(R"({"data":4},)" + plus), ATRAC_ERROR_API_FAIL, "could not detect codec"},
        {"no data chunk", Riff(plus + R"(,{"tag":"LIST","bytes":40})"), ATRAC_ERROR_SIZE_TOO_SMALL, "no data chunk"},
        {"data size beyond file and buffer", Riff(plus + R"(,{"data":2,"size":100000})"), ATRAC_ERROR_SIZE_TOO_SMALL,
         "no data chunk"},
        {"zero block align", Riff(R"({"fmt":{"codec":"at3","bpf":0}},{"data":0,"bytes":64})"), ATRAC_ERROR_API_FAIL,
         "invalid bytes per frame: 0"},
        {"short fmt", Riff(R"({"fmt":{"codec":"at3","size":30}},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "fmt definition too small (30)"},
        {"short extensible fmt", Riff(R"({"fmt":{"codec":"at3plus","size":40}},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "fmt definition too small (40)"},
        {"PCM format tag", Riff(R"({"fmt":{"codec":"1"}},{"data":2})"), ATRAC_ERROR_API_FAIL, "invalid fmt magic: 0001"},
        {"three channels", Riff(R"({"fmt":{"codec":"at3","channels":3}},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "invalid channel count: 3"},
        {"48 kHz", Riff(R"({"fmt":{"codec":"at3","rate":48000}},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "unsupported sample rate: 48000"},
        {"two fmt chunks", Riff(plus + "," + plus + R"(,{"data":2})"), ATRAC_ERROR_API_FAIL, "multiple fmt definitions"},
        {"short smpl", Riff(plus + R"(,{"smpl":[],"size":28},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "smpl chunk too small (28)"},
        {"smpl loop without room", Riff(plus + R"(,{"smpl":[],"count":1,"size":36},{"data":2})"), ATRAC_ERROR_API_FAIL,
         "smpl chunk too small for loop (36)"},
        {"loop ends at its start", Riff(plus + R"(,{"smpl":[[500,500]]},{"data":2})"), ATRAC_ERROR_BAD_CODEC_PARAMS,
         "loop starts after it ends"},
        {"loop beyond the data", Riff(plus + R"(,{"fact":[0,0]},{"smpl":[[0,3728]]},{"data":2})"),
         ATRAC_ERROR_BAD_CODEC_PARAMS, "loop after end of data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a reason logged by an earlier case could satisfy the check of a later one.
        log.Clear();
        EXPECT_EQ(ParseRiff(MakeFile(dir, "bad.wav", c.recipe)), c.error);
        EXPECT_TRUE(log.Contains(c.reason));
    }

    // A loop ending exactly at the last sample (2 frames x 2048 - delay - 1) is accepted.
    EXPECT_EQ(ParseRiff(MakeFile(dir, "ok.wav", Riff(plus + R"(,{"fact":[0,0]},{"smpl":[[0,3727]]},{"data":2})"))), 0u);

    const std::string good = MakeFile(dir, "good.wav", Riff(plus + R"(,{"data":2})"));
    // A 44-byte buffer is refused before any byte is read.
    EXPECT_EQ(ctx.ParseRiffHeader(0, 44), ATRAC_ERROR_SIZE_TOO_SMALL);
    // The form header and the ATRAC3plus "fmt" chunk take 12 + 60 = 72 bytes, so a buffer of 71 is
    // one byte short of them.
    EXPECT_EQ(ParseRiff(good, 71), ATRAC_ERROR_SIZE_TOO_SMALL);
    EXPECT_EQ(ParseRiff("RIFX" + good.substr(4)), ATRAC_ERROR_API_FAIL);
    EXPECT_EQ(ctx.ParseRiffHeader(0x20000000, 1000), ATRAC_ERROR_INVALID_BUFFER_ADDRESS);
    // The minimum header must fit before the end of guest memory.
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    // The start address is valid but only 40 bytes follow it. The error names the address,
    // although the size given is large enough.
    EXPECT_EQ(ctx.ParseRiffHeader(ramEnd - 40, 1000), ATRAC_ERROR_INVALID_BUFFER_ADDRESS);
}

TEST_F(AtracContextTest, RiffWalkStopsAtTheEndOfGuestMemory) {
    // The file sits at the very end of RAM; its sizes claim far more than is there.
    const std::string file =
        MakeFile(dir, "end.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"tag":"LIST","bytes":8,"size":400000},{"data":2})",
                                      R"("riff_size":500000)"));
    // The file's last byte is the last byte of RAM, so a step past the file is a step out of guest
    // memory. The LIST chunk claims 400000 bytes and the buffer size agrees with it, so memory
    // itself is the only limit that can stop the walk.
    const uint32_t at = kGuestRamBase + GuestRamSize - static_cast<uint32_t>(file.size());
    PutGuest(at, file);
    EXPECT_EQ(ctx.ParseRiffHeader(at, 0x10000000), ATRAC_ERROR_SIZE_TOO_SMALL);

    // A "fact" chunk whose words would lie past the end of memory ends the walk too.
    std::string cut = MakeFile(dir, "cut.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"fact":[0,0]})"));
    // The "fact" chunk has 8 header bytes and 8 bytes of words. Cutting 6 keeps the header whole
    // but leaves just 2 bytes of the words.
    cut.resize(cut.size() - 6);
    const uint32_t at2 = kGuestRamBase + GuestRamSize - static_cast<uint32_t>(cut.size());
    PutGuest(at2, cut);
    EXPECT_EQ(ctx.ParseRiffHeader(at2, 100000), ATRAC_ERROR_SIZE_TOO_SMALL);
    // The end sample is still unset, so no value was taken from the cut words.
    EXPECT_EQ(ctx.endSample, -1);
}

// EA3 parameter words: rate index in bits 13-15, joint stereo in bit 17 (ATRAC3), channel id in
// bits 10-12 (ATRAC3plus), frame size in bits 0-9.
std::string Ea3(int codec, uint32_t params, int tag, int frames, int bpf, int truncate = -1) {
    // The codec number selects ATRAC3 (0) or ATRAC3plus (1), and "tag" is the length of the tag
    // body before the EA3 header. The "truncate" member is added only for a length of 0 or more,
    // so the default of -1 leaves the file whole.
    std::string recipe = "{\"ea3\":{\"codec\":" + std::to_string(codec) + ",\"params\":" + std::to_string(params) +
                       ",\"tag\":" + std::to_string(tag) + ",\"frames\":" + std::to_string(frames) +
                       ",\"bpf\":" + std::to_string(bpf);
    if (truncate >= 0)
        recipe += ",\"truncate\":" + std::to_string(truncate);
    return recipe + "}}";
}

TEST_F(AtracContextTest, Ea3HeadersReadAsFfprobeReadsThem) {
    if (!HaveFfprobe())
        GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char *name;
        int codec;
        uint32_t params;
        int tag;
        int bpf;
        int channels;
    };
    // The frame size is stored in units of 8 bytes. ATRAC3plus stores one less than the count, so
    // 46 means 47 * 8 = 376 and 23 means 192; ATRAC3 stores the count itself, so 48 means 384 and
    // 24 means 192. The tag lengths of 300 and 1000 need more than one of the seven-bit size
    // bytes.
    const Case cases[] = {
        {"at3plus stereo", 1, 1u << 13 | 2u << 10 | 46, 0, 376, 2},
        {"at3plus mono, long tag", 1, 1u << 13 | 1u << 10 | 23, 300, 192, 1},
        {"at3 joint stereo", 0, 1u << 17 | 1u << 13 | 48, 20, 384, 2},
        {"at3 at 48 kHz", 0, 2u << 13 | 24, 1000, 192, 2},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "ea3_" + std::to_string(index++) + ".oma";
        const std::string file = MakeFile(dir, name, Ea3(c.codec, c.params, c.tag, 7, c.bpf));
        const Probe probe = FfprobeFile(dir, name);
        ASSERT_EQ(ParseEa3(file), 0u);
        EXPECT_EQ(ctx.codecType, c.codec == 0 ? ATRAC_CODEC_AT3 : ATRAC_CODEC_AT3PLUS);
        EXPECT_EQ(probe.codec, c.codec == 0 ? "atrac3" : "atrac3p");
        EXPECT_EQ(ctx.channels, probe.channels);
        // The count is checked against the table as well as against ffprobe, so an expected value
        // does not rest on the tool alone.
        EXPECT_EQ(ctx.channels, c.channels);
        EXPECT_EQ(ctx.bytesPerFrame, c.bpf);
        EXPECT_EQ(ctx.bytesPerFrame, probe.firstPacketSize);
        EXPECT_EQ(static_cast<long>(ctx.dataOff), probe.firstPacketPos);
        EXPECT_EQ(static_cast<long>(ctx.bitrate), probe.bitRate);
        EXPECT_EQ(ctx.jointStereo, (c.params >> 17) & 1);
        // An EA3 header gives no sample count, so the end comes from the frames alone, with no
        // codec delay taken off as RIFF does. Seven ATRAC3plus frames end at 7 * 2048 - 1 = 14335,
        // seven ATRAC3 frames at 7167.
        EXPECT_EQ(ctx.endSample, 7 * ctx.SamplesPerFrame() - 1);
        EXPECT_EQ(ctx.first.filesize, file.size());
        EXPECT_EQ(ctx.firstSampleOffset, 0u);
    }
}

TEST_F(AtracContextTest, MalformedEa3HeadersGiveTheirErrors) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const uint32_t plus = 1u << 13 | 2u << 10 | 46;
    // The file is a 10-byte tag header, a tag body of 50 bytes, an EA3 header of 96 bytes and then
    // the frames. The offsets used below follow from this: the EA3 header starts at 60 and the
    // frames at 156.
    const std::string good = MakeFile(dir, "good.oma", Ea3(1, plus, 50, 2, 376));
    struct Case {
        const char *name;
        std::string file;
        uint32_t error;
        const char *reason;
    };
    std::string badTag = good;
    badTag[0] = 'E';
    std::string badHeader = good;
    // Changing the first letter of the second header leaves the tag before it intact, so the
    // failure has to come from the EA3 check.
    badHeader[10 + 50] = 'e';
    // Codec 4 and codec 2 give the same error but different messages, so the reason tells the two
    // refusals apart. The frame size of 0 is tried with ATRAC3, where the stored number is used
    // without adding one and the frame would be 0 bytes long.
    const Case cases[] = {
        {"nine bytes", good.substr(0, 9), ATRAC_ERROR_AA3_SIZE_TOO_SMALL, "buffer too small"},
        {"ID3 magic", badTag, ATRAC_ERROR_AA3_INVALID_DATA, "invalid ea3 magic bytes"},
        {"EA3 magic", badHeader, ATRAC_ERROR_AA3_INVALID_DATA, "invalid EA3 magic bytes"},
        // The fields read lie in the first 36 bytes of the header; the rest of it is missing.
        {"header cut after its fields", good.substr(0, 10 + 50 + 40), ATRAC_ERROR_AA3_SIZE_TOO_SMALL,
         "truncated before id3 end"},
        {"header cut inside the tag", good.substr(0, 40), ATRAC_ERROR_AA3_SIZE_TOO_SMALL, "truncated before id3 end"},
        {"codec 4", MakeFile(dir, "c4.oma", Ea3(4, plus, 0, 1, 8)), ATRAC_ERROR_AA3_INVALID_DATA,
         "unsupported codec type 4"},
        {"codec 2", MakeFile(dir, "c2.oma", Ea3(2, plus, 0, 1, 8)), ATRAC_ERROR_AA3_INVALID_DATA,
         "invalid codec type 2"},
        {"at3 frame size 0", MakeFile(dir, "z.oma", Ea3(0, 1u << 13, 0, 1, 8)), ATRAC_ERROR_AA3_INVALID_DATA,
         "invalid bytes per frame: 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        EXPECT_EQ(ParseEa3(c.file), c.error);
        EXPECT_TRUE(log.Contains(c.reason));
    }
    // The whole header present, no frames yet.
    EXPECT_EQ(ParseEa3(good.substr(0, 10 + 50 + 96)), 0u);

    // Size bytes count seven bits each: high bits set in them change nothing.
    std::string flagged = good;
    // Byte 9 is the lowest of the four size bytes and byte 6 the highest. A size of 50 fits into
    // the lowest one, so setting bit 7 in either must still give 50.
    flagged[9] = static_cast<char>(flagged[9] | 0x80);
    flagged[6] = static_cast<char>(0x80);
    ASSERT_EQ(ParseEa3(flagged), 0u);
    EXPECT_EQ(ctx.dataOff, 50u + 106u);

    // Invalid memory, and a header that would run past the end of RAM.
    EXPECT_EQ(ctx.ParseEa3Header(0x20000000, 1000, 1000), ATRAC_ERROR_INVALID_BUFFER_ADDRESS);
    // The tag and the header need 156 bytes but only 100 are left in RAM, while the sizes passed
    // in claim 1000.
    const uint32_t at = kGuestRamBase + GuestRamSize - 100;
    PutGuest(at, good.substr(0, 100));
    EXPECT_EQ(ctx.ParseEa3Header(at, 1000, 1000), ATRAC_ERROR_INVALID_BUFFER_ADDRESS);
}

// An ATRAC3plus file of exactly 100000 bytes, with the loop given or none.
std::string File100k(const test_support::TempDir &dir, const std::string &loop) {
    // 12 + 60 (fmt) + 16 (fact) + 68 (smpl with one loop) + 8 = 164 bytes before the data.
    const std::string smpl = loop.empty() ? R"({"tag":"pad ","bytes":60})" : R"({"smpl":[)" + loop + "]}";
    return MakeFile(dir, "100k.wav",
                    Riff(std::string(kAt3PlusFmt) + R"(,{"fact":[0,0]},)" + smpl + R"(,{"data":0,"bytes":99836})"));
}

TEST_F(AtracContextTest, AttachDataChoosesTheBufferState) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const std::string plain = File100k(dir, "");
    ASSERT_EQ(plain.size(), 100000u);
    ASSERT_EQ(ParseRiff(plain), 0u);
    // The loop files need the real last sample, so it is read from the file without a loop. The
    // data has the same length in all three files, which makes the value hold for the others too.
    const int32_t last = ctx.endSample;  // no first-sample offset: the loop end equals it at the end
    const std::string toEnd = File100k(dir, "[1000," + std::to_string(last) + "]");
    const std::string early = File100k(dir, "[1000," + std::to_string(last - 5000) + "]");

    // The file is kept by reference, so the three strings above have to outlive the table.
    struct Case {
        const char *name;
        const std::string &file;
        uint32_t readSize;
        uint32_t bufferSize;
        uint8_t state;
    };
    // A buffer smaller than the file means streaming, and the loop's end then picks one of three
    // states. A buffer that can hold the file gives the halfway state while only part has been
    // read, here 40000 of 100000 bytes, and the loaded state once all of it is there, whatever the
    // loop.
    const Case cases[] = {
        {"streamed without loop", plain, 32768, 32768, ATRAC_STATUS_STREAMED_WITHOUT_LOOP},
        {"streamed, loop at the end", toEnd, 32768, 32768, ATRAC_STATUS_STREAMED_LOOP_FROM_END},
        {"streamed, earlier loop end", early, 32768, 32768, ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER},
        {"halfway", plain, 40000, 100000, ATRAC_STATUS_HALFWAY_BUFFER},
        {"all loaded", early, 100000, 100000, ATRAC_STATUS_ALL_DATA_LOADED},
        {"read size above the file", plain, 200000, 200000, ATRAC_STATUS_ALL_DATA_LOADED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case keeps the buffers, decoder and state of the previous one out
        // of the result.
        AtracContext context;
        PutGuest(kFile, c.file);
        ASSERT_EQ(context.ParseRiffHeader(kFile, c.readSize), 0u);
        log.Clear();
        // The last argument is the value returned on success, so 5 shows that the call reached its
        // end.
        EXPECT_EQ(context.AttachData(kFile, c.readSize, c.bufferSize, 5), 5u);
        EXPECT_TRUE(log.Contains("atrac3+ stereo audio"));
        EXPECT_EQ(context.bufferState, c.state);
        // A read size above the file's length counts only up to that length: 200000 becomes
        // 100000.
        const uint32_t read = std::min<uint32_t>(c.readSize, 100000);
        EXPECT_EQ(context.first.size, read);
        EXPECT_EQ(context.first.offset, read);
        EXPECT_EQ(context.first.fileoffset, read);
        EXPECT_EQ(context.bufferMaxSize, c.bufferSize);
        ASSERT_TRUE(context.HasData());
        EXPECT_NE(context.codecCtx, nullptr);
        EXPECT_NE(context.swrCtx, nullptr);
        EXPECT_NE(context.frame, nullptr);
        EXPECT_NE(context.packet, nullptr);
        const bool streamed = c.bufferSize < 100000;
        // Without streaming the flag is set, whether the file is already complete or only partly
        // read. A streamed file clears it.
        EXPECT_EQ(context.ignoreDataBuf, !streamed);
        if (streamed) {
            EXPECT_EQ(context.streamHeaderSize, 164u);
            // One frame after the header is already counted as used: 32768 - 164 - 376 = 32228
            // bytes are left, and reading goes on at 164 + 376 = 540.
            EXPECT_EQ(context.streamValidBytes, read - 164 - 376);
            EXPECT_EQ(context.streamReadPos, 164u + 376);
            // The guest buffer's bytes are in the host copy; the rest is still empty.
            EXPECT_EQ(std::memcmp(context.dataBuf.get(), c.file.data(), c.bufferSize), 0);
            EXPECT_EQ(context.dataBuf[c.bufferSize], 0);
        }
    }
}

TEST_F(AtracContextTest, AttachDataFailures) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Without an analysed header the codec is unknown.
    EXPECT_EQ(ctx.AttachData(kFile, 100, 100, 0), ATRAC_ERROR_API_FAIL);
    EXPECT_TRUE(log.Contains("unexpected codec type in set data"));
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_NO_DATA);
    EXPECT_FALSE(ctx.HasData());

    // A header that failed on its frame size leaves a context that cannot take data.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "zero.wav", Riff(R"({"fmt":{"codec":"at3","bpf":0}},{"data":0,"bytes":64})"))),
              ATRAC_ERROR_API_FAIL);
    // The failed analysis had already stored the codec, so the codec check passes this time and
    // the frame size of 0 is what stops the call, as the different message shows.
    EXPECT_EQ(ctx.AttachData(kFile, 1000, 1000, 0), ATRAC_ERROR_API_FAIL);
    EXPECT_TRUE(log.Contains("invalid bytes per frame in set data"));
    EXPECT_FALSE(ctx.HasData());

    // ATRAC3 frames of 200 bytes are none the decoder knows.
    const std::string odd = MakeFile(dir, "odd.wav", Riff(R"({"fmt":{"codec":"at3","bpf":200}},{"data":4})"));
    // The header passes because its own rules allow 200 bytes per frame. The refusal comes later,
    // when the decoder is opened, so a good header is no promise that AttachData succeeds.
    ASSERT_EQ(ParseRiff(odd), 0u);
    EXPECT_EQ(ctx.AttachData(kFile, odd.size(), odd.size(), 0), ATRAC_ERROR_BAD_CODEC_PARAMS);
    EXPECT_TRUE(log.Contains("failed to open decoder"));

    // A mono ATRAC3 file opens the decoder.
    const std::string mono = MakeFile(dir, "mono.wav", Riff(R"({"fmt":{"codec":"at3","channels":1,"bpf":192}},{"data":4})"));
    ASSERT_EQ(ParseRiff(mono), 0u);
    // The same context takes data after the earlier failures, so a refused call does not make it
    // unusable.
    EXPECT_EQ(ctx.AttachData(kFile, mono.size(), mono.size(), 0), 0u);
    EXPECT_TRUE(log.Contains("atrac3 mono audio"));
}

TEST_F(AtracContextTest, Ea3DataOpensTheDecoder) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    const struct {
        int codec;
        uint32_t params;
        const char *reason;
    } cases[] = {
        {0, 1u << 17 | 1u << 13 | 48, "atrac3 stereo audio"},
        {1, 1u << 13 | 1u << 10 | 23, "atrac3+ mono audio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string file = MakeFile(dir, "d.oma", Ea3(c.codec, c.params, 30, 4, 384));
        ASSERT_EQ(ParseEa3(file), 0u);
        log.Clear();
        // The buffer size equals the file's length, so an EA3 file ends up fully loaded just as a
        // RIFF file does. The last argument, 2, comes back on success.
        EXPECT_EQ(ctx.AttachData(kFile, file.size(), file.size(), 2), 2u);
        EXPECT_TRUE(log.Contains(c.reason));
        EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
        EXPECT_TRUE(ctx.ignoreDataBuf);
        EXPECT_NE(ctx.codecCtx, nullptr);
    }
}

TEST_F(AtracContextTest, HostCopyStopsAtTheEndOfGuestMemory) {
    // A streamed file at the end of RAM whose buffer size claims more than memory holds.
    const std::string file = File100k(dir, "");
    // Exactly half of the 100000-byte file fits before the end of RAM.
    const uint32_t at = kGuestRamBase + GuestRamSize - 50000;
    PutGuest(at, file.substr(0, 50000));
    ASSERT_EQ(ctx.ParseRiffHeader(at, 50000), 0u);
    // The buffer is said to hold 60000 bytes, 10000 more than exist there. It is still smaller
    // than the file, so the stream state is chosen and the host copy is made.
    ASSERT_EQ(ctx.AttachData(at, 50000, 60000, 0), 0u);
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_STREAMED_WITHOUT_LOOP);
    ASSERT_TRUE(ctx.HasData());
    EXPECT_EQ(std::memcmp(ctx.dataBuf.get(), file.data(), 50000), 0);
    // The copy ended with the last byte of RAM; the bytes after it keep the zeros they started
    // with.
    EXPECT_EQ(ctx.dataBuf[50000], 0);
}

// The offset is in bytes from the start of the block, not in words.
uint32_t BlockWord(uint32_t offset) { return ReadGuestU32(kBlock + offset); }

TEST_F(AtracContextTest, GuestBlockMirrorsTheContext) {
    const std::string file = MakeFile(dir, "loop.wav",
                                      Riff(std::string(kAt3PlusFmt) +
                                           R"(,{"fact":[0,500]},{"smpl":[[100,9000]]},{"data":40})"));
    // The filler lets the checks below find bytes that were written although they do not belong to
    // the context's fields.
    FillGuestMemory(kBlock, 0xAA, kAtracContextBlockSize);
    ctx.contextAddr = kBlock;
    ctx.atracID = 3;
    ASSERT_EQ(ParseRiff(file), 0u);
    // The file has more than 40 * 376 = 15040 bytes, so a buffer of 8000 makes it a stream. Its
    // loop ends before the last sample, which gives the trailer state checked below.
    ASSERT_EQ(ctx.AttachData(kFile, 4000, 8000, 0), 0u);
    ctx.second.addr = 0x08B00000;
    ctx.second.size = 1234;
    ctx.loopNum = -1;
    ctx.decodePos = 777;
    // The fields set by hand above changed after AttachData, so the block has to be written again
    // before it is read.
    ctx.WriteGuestBlock();

    // 81920 samples less 368, 500 and 1 give 81051. The block stores it with the delay and the
    // offset added back, 81919, which is the last sample counted from the first decoded one.
    const uint32_t end = 40 * 2048 - 368 - 500 - 1;
    // The loop words are 100 + 368 = 468 and 9000 + 368 = 9368: the offset of 500 is not added, as
    // this "fact" chunk has no third word. The word at 172 counts the bytes read after the header,
    // and a loop count of -1 appears as all ones.
    const struct {
        uint32_t offset;
        uint32_t value;
    } words[] = {
        {128, 777},
        {132, end + 368 + 500},
        {136, 100 + 368},
        {140, 9000 + 368},
        {144, 500 + 368},
        {156, ctx.dataOff},
        {160, 4000},
        {164, static_cast<uint32_t>(file.size())},
        {168, 0xFFFFFFFF},
        {172, 4000 - ctx.dataOff},
        {184, kFile},
        {188, 0x08B00000},
        {192, 8000},
        {196, 1234},
        {252, 3},
    };
    for (const auto &w : words)
        EXPECT_EQ(BlockWord(w.offset), w.value) << "offset " << w.offset;
    EXPECT_EQ(ReadGuestU8(kBlock + 149), ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER);
    // This byte holds the channel count, 2 for stereo.
    EXPECT_EQ(ReadGuestU8(kBlock + 151), 2);
    EXPECT_EQ(ReadGuestU16(kBlock + 152), 376);
    EXPECT_EQ(ReadGuestU16(kBlock + 154), ATRAC_CODEC_AT3PLUS);
    // Bytes that are not the context's stay as the guest left them.
    for (uint32_t offset : {0u, 127u, 148u, 150u, 176u, 200u, 251u})
        EXPECT_EQ(ReadGuestU8(kBlock + offset), 0xAA) << "offset " << offset;

    // Without a loop the loop words are 0; without a first-sample offset 144 holds the frame size.
    ASSERT_EQ(ParseRiff(MakeFile(dir, "plain.wav", Riff(std::string(kAt3Fmt) + R"(,{"data":4})"))), 0u);
    ctx.WriteGuestBlock();
    EXPECT_EQ(BlockWord(136), 0u);
    EXPECT_EQ(BlockWord(140), 0u);
    EXPECT_EQ(BlockWord(144), 1024u);
}

TEST_F(AtracContextTest, GuestWritesToTheBlockReachTheContext) {
    ASSERT_EQ(ParseRiff(MakeFile(dir, "s.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"data":40})"))), 0u);
    // The address is set before AttachData, which writes the block itself; the state byte is
    // checked right after it without a call to WriteGuestBlock.
    ctx.contextAddr = kBlock;
    ASSERT_EQ(ctx.AttachData(kFile, 4000, 8000, 0), 0u);
    ASSERT_EQ(ReadGuestU8(kBlock + 149), ATRAC_STATUS_STREAMED_WITHOUT_LOOP);

    // The guest changes the state and the loop count behind the context's back. Neither reaches
    // the context's fields until the block is read back.
    WriteGuestU8(ATRAC_STATUS_ALL_DATA_LOADED, kBlock + 149);
    WriteGuestU32(2, kBlock + 168);
    ctx.ReadBackGuestBlock();
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED);
    EXPECT_EQ(ctx.loopNum, 2);

    // A state byte that is no state leaves the context's own; the loop count still follows.
    for (uint8_t junk : {0, 7, 9, 17, 255}) {
        WriteGuestU8(junk, kBlock + 149);
        WriteGuestU32(junk, kBlock + 168);
        ctx.ReadBackGuestBlock();
        // The state stays as the last valid byte set it, while the loop count takes each value in
        // turn.
        EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_ALL_DATA_LOADED) << int(junk);
        EXPECT_EQ(ctx.loopNum, junk);
    }
    WriteGuestU8(ATRAC_STATUS_FOR_SCESAS, kBlock + 149);
    ctx.ReadBackGuestBlock();
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_FOR_SCESAS);

    // A block address that does not lie whole in guest memory is neither read nor written.
    ctx.contextAddr = kGuestRamBase + GuestRamSize - 100;
    ctx.bufferState = ATRAC_STATUS_HALFWAY_BUFFER;
    ctx.ReadBackGuestBlock();
    ctx.WriteGuestBlock();
    EXPECT_EQ(ctx.bufferState, ATRAC_STATUS_HALFWAY_BUFFER);
}

TEST_F(AtracContextTest, DropDataKeepsTheBlockAndTheDestructorFreesIt) {
    // The block is taken from the kernel partition, so the allocator needs its range before the
    // free space is measured.
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    const uint32_t freeBefore = KernelPartitionAllocator.GetTotalFreeBytes();
    {
        AtracContext context;
        uint32_t size = kAtracContextBlockSize;
        context.contextAddr = KernelPartitionAllocator.Allocate(size, false, "Atrac Context");
        ASSERT_NE(context.contextAddr, 0xFFFFFFFFu);
        const std::string file = MakeFile(dir, "d.wav", Riff(std::string(kAt3PlusFmt) + R"(,{"data":4})"));
        PutGuest(kFile, file);
        ASSERT_EQ(context.ParseRiffHeader(kFile, file.size()), 0u);
        ASSERT_EQ(context.AttachData(kFile, file.size(), file.size(), 0), 0u);
        // The flag is set by hand, because a successful attach leaves nothing for DropData to
        // clear there.
        context.failedDecode = true;
        context.DropData();
        EXPECT_FALSE(context.HasData());
        EXPECT_EQ(context.codecCtx, nullptr);
        EXPECT_EQ(context.swrCtx, nullptr);
        EXPECT_FALSE(context.ignoreDataBuf);
        EXPECT_FALSE(context.failedDecode);
        EXPECT_EQ(context.bufferState, ATRAC_STATUS_NO_DATA);
        // The block's address survives, and the free space is still below the start value, so the
        // context can be given new data without allocating again.
        EXPECT_NE(context.contextAddr, 0u);
        EXPECT_LT(KernelPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    }
    // The context went out of scope just above, and its destructor returned the block: the free
    // space is exactly what it was before.
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    // The allocator is a global, so it is emptied here to leave no blocks behind for other tests.
    KernelPartitionAllocator.ReleaseAllBlocks();
}

}  // namespace
