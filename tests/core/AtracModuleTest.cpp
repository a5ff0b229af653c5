// The guest ATRAC module through real MIPS code: ids and slots, the data-setting family, buffer
// queries and stream refills, decoding, loops, repositioning, the low-level mode and the errors.
// No ATRAC encoder exists here: FFmpeg's decoder is opened for real but each frame is decoded by
// a stand-in that gives a known frame (left sample i is i, right is the frame number stamped into
// the frame's first four bytes), so whole runs can be compared sample by sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Core/HLE/sceAtrac.h"
#include "Core/HLE/sceSasCore.h"
#include "Core/HW/AtracContext.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using test_support::RunShell;
using test_support::ShellQuote;

// The "disc" file, the guest's buffer, the decoded PCM, out words.
constexpr uint32_t kFile = 0x08B00000;
constexpr uint32_t kBuffer = 0x08C00000;
constexpr uint32_t kPcm = 0x09000000;
constexpr uint32_t kWords = 0x08A80000;
constexpr uint32_t kSamples = kWords, kFinish = kWords + 4, kRemain = kWords + 8;
constexpr uint32_t kInfo = kWords + 0x20;  // three words of a query
constexpr uint32_t kRecord = kWords + 0x40;
constexpr uint32_t kCycles = 222;

constexpr uint32_t kPlusBpf = 376;
constexpr uint32_t kAt3Bpf = 192;

constexpr uint32_t kBadId = 0x80630005, kNoData = 0x80630010, kAllDecoded = 0x80630024;

uint32_t Le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct FakeDecoder {
    static int Decode(AVCodecContext *ctx, AVFrame *frame, int *gotFrame, const uint8_t *data, int size) {
        *gotFrame = 0;
        const uint32_t stamp = size >= 4 ? Le32(data) : 0xFFFF;
        av_frame_unref(frame);
        frame->format = ctx->sample_fmt;
        frame->nb_samples = ctx->codec_id == AV_CODEC_ID_ATRAC3P ? 2048 : 1024;
        frame->sample_rate = 44100;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (av_frame_get_buffer(frame, 0) < 0)
            return AVERROR(ENOMEM);
        for (int i = 0; i < frame->nb_samples; i++) {
            reinterpret_cast<float *>(frame->extended_data[0])[i] = i / 32768.0f;
            if (frame->ch_layout.nb_channels > 1)
                reinterpret_cast<float *>(frame->extended_data[1])[i] = stamp / 32768.0f;
        }
        *gotFrame = 1;
        return size;
    }
};

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%x", v);
    return text;
}

// Loads the arguments (a register name is moved, anything else is an immediate), calls the row
// and records its result.
std::string Call(const std::string &row, std::initializer_list<std::string> list) {
    const std::vector<std::string> args(list);
    static const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
    std::string text;
    for (size_t i = 0; i < args.size(); i++)
        text += (args[i][0] == '$' ? "    move " : "    li ") + std::string(regs[i]) + ", " + args[i] + "\n";
    return text + "    CALL(sceAtrac3plus." + row + ")\n    move $a0, $v0\n    move $s7, $v0\n    SYS(record)\n";
}
std::string Call(const std::string &row, std::initializer_list<uint32_t> args) {
    std::string text;
    static const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
    int i = 0;
    for (uint32_t a : args)
        text += "    li " + std::string(regs[i++]) + ", " + Hex(a) + "\n";
    return text + "    CALL(sceAtrac3plus." + row + ")\n    move $a0, $v0\n    move $s7, $v0\n    SYS(record)\n";
}
// Records the word at an address.
std::string Word(uint32_t address) {
    return "    li $t9, " + Hex(address) + "\n    lw $a0, 0($t9)\n    SYS(record)\n";
}

// Decodes the id in $s0 into PCM from kPcm on until the finish flag (or an error). Records each
// call's sample count, then the final result, then the PCM bytes collected. With refill, the
// buffer is topped up from the file at kFile after every decode, as a streaming guest does.
std::string DecodeAll(bool refill) {
    std::string s = "    li $s1, " + Hex(kPcm) + "\n";
    s += "decode_loop:\n    move $a0, $s0\n    move $a1, $s1\n    li $a2, " + Hex(kSamples) + "\n    li $a3, " +
         Hex(kFinish) + "\n    li $t0, " + Hex(kRemain) + "\n    CALL(sceAtrac3plus.sceAtracDecodeData)\n";
    s += "    bnez $v0, decode_done\n    nop\n";
    s += "    li $t9, " + Hex(kSamples) + "\n    lw $s2, 0($t9)\n    sll $t1, $s2, 2\n    addu $s1, $s1, $t1\n";
    s += "    move $a0, $s2\n    SYS(record)\n";
    if (refill) {
        s += "    move $a0, $s0\n    li $a1, " + Hex(kInfo) + "\n    li $a2, " + Hex(kInfo + 4) + "\n    li $a3, " +
             Hex(kInfo + 8) + "\n    CALL(sceAtrac3plus.sceAtracGetStreamDataInfo)\n";
        s += "    bnez $v0, decode_done\n    nop\n";
        s += "    li $t9, " + Hex(kInfo) + "\n    lw $s3, 4($t9)\n    beqz $s3, refilled\n    nop\n";
        s += "    lw $t2, 0($t9)\n    lw $t3, 8($t9)\n    li $t4, " + Hex(kFile) + "\n    addu $t3, $t3, $t4\n";
        s += "    move $t1, $s3\ncopy:\n    lbu $t5, 0($t3)\n    sb $t5, 0($t2)\n    addiu $t3, $t3, 1\n"
             "    addiu $t1, $t1, -1\n    bgtz $t1, copy\n    addiu $t2, $t2, 1\n";
        s += "    move $a0, $s0\n    move $a1, $s3\n    CALL(sceAtrac3plus.sceAtracAddStreamData)\n";
        s += "    bnez $v0, decode_done\n    nop\nrefilled:\n";
    }
    s += "    li $t9, " + Hex(kFinish) + "\n    lw $t1, 0($t9)\n    beqz $t1, decode_loop\n    nop\n";
    s += "    move $v0, $zero\ndecode_done:\n    move $a0, $v0\n    SYS(record)\n";
    s += "    li $t9, " + Hex(kPcm) + "\n    subu $a0, $s1, $t9\n    SYS(record)\n";
    return s;
}

const char *kEnd = "    SYS(done)\nhang:\n    j hang\n    nop\n";

class AtracModuleTest : public device_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        SetAtracFrameDecoderForTest(&FakeDecoder::Decode);
        __AtracStartup();
    }
    void TearDown() override {
        __AtracTeardown();
        SetAtracFrameDecoderForTest(nullptr);
        DeviceTest::TearDown();
    }

    // A RIFF file from the header script; each data frame carries its number in its first four
    // bytes.
    std::string MakeFile(const std::string &recipe, uint32_t bpf) {
        const std::string here = __FILE__;
        const std::string script = here.substr(0, here.rfind("/core/")) + "/core/oracles/make_atrac.py";
        const std::string path = dir_ / "f.wav";
        int status = -1;
        const std::string out =
            RunShell("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(path) + " " + ShellQuote(recipe) + " 2>&1",
                     &status);
        EXPECT_EQ(status, 0) << out;
        std::string file = test_support::ReadFile(path);
        const size_t tag = file.find("data");
        if (tag == std::string::npos)
            return file;
        const size_t data = tag + 8;
        for (uint32_t k = 0; data + k * bpf + 4 <= file.size(); k++)
            std::memcpy(&file[data + k * bpf], &k, 4);
        return file;
    }
    // ATRAC3plus stereo, 376 bytes per frame, fso 0, with these chunks after the format.
    std::string Plus(const std::string &chunks) {
        return MakeFile(R"({"riff":[{"fmt":{"codec":"at3plus","bpf":376}},{"fact":[0,0]},)" + chunks + "]}", kPlusBpf);
    }
    std::string At3(const std::string &chunks, int channels = 2) {
        return MakeFile(R"({"riff":[{"fmt":{"codec":"at3","bpf":192,"channels":)" + std::to_string(channels) +
                            R"(}},{"fact":[0,0]},)" + chunks + "]}",
                        kAt3Bpf);
    }
    static void Put(uint32_t address, const std::string &bytes) {
        std::memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
    }
    static std::string Guest(uint32_t address, size_t size) {
        return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
    }
    void Run(const std::string &body, int maxOps = 20000000) { RunMain("main:\n" + body + kEnd, maxOps); }

    test_support::TempDir dir_;
};

TEST_F(AtracModuleTest, TablesMatchTheirListing) {
    const auto rows = hle_test::ExpectTablesMatchListing("atrac/atrac_tables.txt");
    EXPECT_EQ(rows.at("sceAtrac3plus"), 38);
    EXPECT_EQ(rows.at("sceATRAC3plus_Library"), 38);
    // Both names reach the same functions.
    EXPECT_EQ(FindHLEFunction("sceAtrac3plus", 0x6A8C3CD5)->func, FindHLEFunction("sceATRAC3plus_Library", 0x6A8C3CD5)->func);
}

TEST_F(AtracModuleTest, IdsComeFromTheSlotsOfTheirCodec) {
    std::string s;
    for (uint32_t codec : {0x1000u, 0x1000u, 0x1000u, 0x1001u, 0x1001u, 0x1001u, 0x1234u})
        s += Call("sceAtracGetAtracID", {codec});
    // Reinit refuses while ids are in use.
    s += Call("sceAtracReinit", {1u, 1u});
    for (uint32_t id : {0u, 1u, 2u, 3u, 0u, 4u, 6u, 0xFFFFFFFFu})
        s += Call("sceAtracReleaseAtracID", {id});
    // (0, 0) empties every slot; (1, 3) gives three ATRAC3plus slots and no ATRAC3 one.
    s += Call("sceAtracReinit", {0u, 0u}) + Call("sceAtracGetAtracID", {0x1000u});
    s += Call("sceAtracReinit", {1u, 3u});
    for (uint32_t codec : {0x1000u, 0x1000u, 0x1000u, 0x1000u, 0x1001u})
        s += Call("sceAtracGetAtracID", {codec});
    for (uint32_t id : {0u, 1u, 2u})
        s += Call("sceAtracReleaseAtracID", {id});
    // Six ATRAC3 ids fill all six slots.
    s += Call("sceAtracReinit", {6u, 0u});
    for (int i = 0; i < 7; i++)
        s += Call("sceAtracGetAtracID", {0x1001u});
    for (uint32_t id = 0; id < 6; id++)
        s += Call("sceAtracReleaseAtracID", {id});
    s += Call("sceAtracReleaseAtracID", {5u});
    Run(s);
    EXPECT_EQ(RecordedValues(),
              (std::vector<uint32_t>{0, 1, 0x80630003, 2, 3, 0x80630003, 0x80630004, 0x80000021,
                                     0, 0, 0, 0, kBadId, kBadId, kBadId, kBadId,  //
                                     0, 0x80630003,                                    //
                                     0x80000022, 0, 1, 2, 0x80630003, 0x80630003, 0, 0, 0,  //
                                     0, 0, 1, 2, 3, 4, 5, 0x80630003, 0, 0, 0, 0, 0, 0, kBadId}));
}

TEST_F(AtracModuleTest, WholeBufferDecodesEveryFrameOnceAfterTheDelay) {
    const std::string file = Plus(R"({"data":10})");
    Put(kBuffer, file);
    std::string s = Call("sceAtracSetDataAndGetID", {kBuffer, uint32_t(file.size())}) + "    move $s0, $s7\n";
    for (const char *q : {"sceAtracGetRemainFrame", "sceAtracGetNextSample", "sceAtracGetMaxSample",
                          "sceAtracGetChannel", "sceAtracGetOutputChannel", "sceAtracGetBitrate"})
        s += Call(q, {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += Call("sceAtracGetSoundSample", {"$s0", Hex(kInfo), Hex(kInfo + 4), Hex(kInfo + 8)}) + Word(kInfo) +
         Word(kInfo + 4) + Word(kInfo + 8);
    s += Call("sceAtracGetStreamDataInfo", {"$s0", Hex(kInfo), Hex(kInfo + 4), Hex(kInfo + 8)}) + Word(kInfo) +
         Word(kInfo + 4) + Word(kInfo + 8);
    s += Call("sceAtracAddStreamData", {"$s0", "0"});
    s += DecodeAll(false);
    // At the end: no samples, finished, and no more positions.
    s += Call("sceAtracDecodeData", {"$s0", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)}) + Word(kSamples) +
         Word(kFinish);
    s += Call("sceAtracGetNextDecodePosition", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += Call("sceAtracGetNextSample", {"$s0", Hex(kInfo)}) + Word(kInfo);
    const uint64_t start = CoreTiming::CurrentTicks();
    Run(s);
    const std::vector<uint32_t> v = RecordedValues();
    const uint32_t end = 10 * 2048 - 368 - 1;
    std::vector<uint32_t> expected = {0,    0, 0xFFFFFFFF, 0, 1680, 0, 2048, 0, 2, 0, 2,
                                      0,    ((376 * 352800 / 1000 >> 11) + 8) & ~0xFu,  //
                                      0,    end, 0xFFFFFFFF, 0xFFFFFFFF,               //
                                      0,    kBuffer, 0, 0,                             //
                                      0x80630009, 1680};
    for (int i = 0; i < 8; i++)
        expected.push_back(2048);
    expected.insert(expected.end(), {2048, 0, (end + 1) * 4, kAllDecoded, 0, 1, kAllDecoded, 0, 0, 0});
    EXPECT_EQ(v, expected);
    // Each call decodes the frame after the one that holds its first sample (frame 0 only
    // primes the decoder): left runs on within the frame, right names the frame.
    uint32_t i = 0;
    for (uint32_t call = 0; call < 10; call++) {
        const uint32_t first = call == 0 ? 368 : 0;
        for (uint32_t k = first; k < 2048; k++, i++) {
            ASSERT_EQ(ReadGuestU16(kPcm + 4 * i), k) << i;
            ASSERT_EQ(ReadGuestU16(kPcm + 4 * i + 2), call == 0 ? 1 : call) << i;
        }
    }
    EXPECT_EQ(i, end + 1);
    // Ten delayed decodes of 2300 us each, at least.
    EXPECT_GE(CoreTiming::CurrentTicks() - start, uint64_t(10 * 2300) * kCycles);
}

// Streaming through a small ring, and filling a buffer that holds the whole file by halves, give
// the PCM of the whole file.
TEST_F(AtracModuleTest, StreamedAndHalfwayBuffersDecodeAsTheWholeFileDoes) {
    const std::string file = Plus(R"({"data":40})");
    const uint32_t header = uint32_t(file.find("data") + 8);
    const uint32_t size = uint32_t(file.size());
    Put(kFile, file);
    Put(kBuffer, file);
    Run(Call("sceAtracSetDataAndGetID", {kBuffer, size}) + "    move $s0, $s7\n" + DecodeAll(false));
    const std::vector<uint32_t> whole = RecordedValues();
    const uint32_t bytes = whole[whole.size() - 1];
    ASSERT_EQ(bytes, (40 * 2048 - 368) * 4u);
    const std::string pcm = Guest(kPcm, bytes);

    const struct {
        const char *name;
        uint32_t readSize, bufferSize, state;
    } cases[] = {
        {"ring of 8 frames", header + 8 * kPlusBpf, header + 8 * kPlusBpf, 4},
        {"ring of 5 frames, read 3", header + 3 * kPlusBpf, header + 5 * kPlusBpf, 4},
        {"halfway", header + 2 * kPlusBpf, size, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Put(kFile, file);
        std::memset(GuestMemoryBase + kBuffer, 0, size);
        Put(kBuffer, file.substr(0, c.readSize));
        std::memset(GuestMemoryBase + kPcm, 0x5A, bytes);
        std::string s = Call("sceAtracSetHalfwayBufferAndGetID", {kBuffer, c.readSize, c.bufferSize}) +
                        "    move $s0, $s7\n" + Call("_sceAtracGetContextAddress", {"$s0"}) + "    move $s4, $s7\n" +
                        "    lbu $a0, 149($s4)\n    SYS(record)\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}) +
                        Word(kInfo) + DecodeAll(true) + "    lbu $a0, 149($s4)\n    SYS(record)\n";
        Run(s);
        const std::vector<uint32_t> v = RecordedValues();
        ASSERT_GE(v.size(), 8u);
        EXPECT_EQ(v[0], 0u);
        EXPECT_EQ(v[2], c.state);
        EXPECT_EQ(v[3], 0u);
        // Frames in the buffer after the one the set-up consumed.
        EXPECT_EQ(v[4], c.state == 3 ? 1u : (c.readSize - header) / kPlusBpf - 1);
        EXPECT_EQ(v[v.size() - 3], 0u) << "decode or refill failed";
        EXPECT_EQ(v[v.size() - 2], bytes);
        EXPECT_TRUE(Guest(kPcm, bytes) == pcm);
        // The halfway buffer became a whole one once the last byte arrived.
        EXPECT_EQ(v.back(), c.state == 3 ? 2u : c.state);
    }
}

TEST_F(AtracModuleTest, LoopsPlayTheLoopAgainUntilTheCountRunsOut) {
    // Loop from sample 4096 to 12000 of 10 frames; played once more.
    const std::string file = Plus(R"({"smpl":[[4096,12000]]},{"data":10})");
    Put(kBuffer, file);
    std::string s = Call("sceAtracSetDataAndGetID", {kBuffer, uint32_t(file.size())}) + "    move $s0, $s7\n";
    s += Call("sceAtracSetLoopNum", {"$s0", "1"});
    s += Call("sceAtracGetLoopStatus", {"$s0", Hex(kInfo), Hex(kInfo + 4)}) + Word(kInfo) + Word(kInfo + 4);
    s += Call("sceAtracGetSoundSample", {"$s0", Hex(kInfo), Hex(kInfo + 4), Hex(kInfo + 8)}) + Word(kInfo + 4) +
         Word(kInfo + 8);
    s += DecodeAll(false);
    s += Call("sceAtracGetLoopStatus", {"$s0", Hex(kInfo), Hex(kInfo + 4)}) + Word(kInfo);
    Run(s);
    const std::vector<uint32_t> v = RecordedValues();
    ASSERT_GE(v.size(), 12u);
    EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.begin() + 9),
              (std::vector<uint32_t>{0, 0, 0, 1, 1, 0, 4096 + 368, 12000 + 368, 1680}));
    EXPECT_EQ(v[v.size() - 4], 0u);
    EXPECT_EQ(v[v.size() - 2], 0u);  // no loops left
    EXPECT_EQ(v.back(), 0u);
    // The frames named on the right: forward, back once to the loop start's frame, forward to the end.
    const uint32_t bytes = v[v.size() - 3];
    std::vector<uint16_t> frames;
    for (uint32_t i = 0; i < bytes / 4; i++) {
        const uint16_t f = ReadGuestU16(kPcm + 4 * i + 2);
        if (frames.empty() || frames.back() != f)
            frames.push_back(f);
    }
    ASSERT_FALSE(frames.empty());
    int backs = 0;
    for (size_t i = 1; i < frames.size(); i++)
        backs += frames[i] < frames[i - 1];
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(frames.back(), 9);
    // Every loop sample played twice: the run is longer than the file by the loop's length.
    EXPECT_GE(bytes / 4, uint32_t(10 * 2048 - 368 + (12000 - 4096) - 2048));
    // Without loop information the count cannot be set.
    TearDown();
    SetUp();
    const std::string plain = Plus(R"({"data":4})");
    Put(kBuffer, plain);
    Run(Call("sceAtracSetDataAndGetID", {kBuffer, uint32_t(plain.size())}) +
        Call("sceAtracSetLoopNum", {"$s7", "1"}));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0x80630021}));
}

TEST_F(AtracModuleTest, ResetPlayPositionRestartsAtTheSample) {
    const std::string file = Plus(R"({"data":10})");
    Put(kBuffer, file);
    std::string s = Call("sceAtracSetDataAndGetID", {kBuffer, uint32_t(file.size())}) + "    move $s0, $s7\n";
    s += Call("sceAtracGetBufferInfoForResetting", {"$s0", "4096", Hex(kRecord)});
    s += Call("sceAtracGetBufferInfoForReseting", {"$s0", "4096", "0x100"});
    s += Call("sceAtracResetPlayPosition", {"$s0", "30000", "0", "0"});
    s += Call("sceAtracResetPlayPosition", {"$s0", "4096", "0", "0"});
    s += Call("sceAtracGetNextDecodePosition", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += Call("sceAtracDecodeData", {"$s0", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)}) + Word(kSamples);
    // An output that is not guest memory still moves the stream on.
    s += Call("sceAtracDecodeData", {"$s0", "0x100", Hex(kSamples), Hex(kFinish), Hex(kRemain)}) + Word(kSamples);
    s += Call("sceAtracGetNextDecodePosition", {"$s0", Hex(kInfo)}) + Word(kInfo);
    Run(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0x800200d3, 0x80630015, 0, 0, 4096, 0, 1680, 0, 2048, 0,
                                                      4096 + 1680 + 2048}));
    const uint32_t record[8] = {kBuffer, 0, 0, 0, kBuffer, 0, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(ReadGuestU32(kRecord + 4 * i), record[i]) << i;
    // The first samples come from the frame that holds sample 4096 after the delay.
    EXPECT_EQ(ReadGuestU16(kPcm), 368);
    EXPECT_EQ(ReadGuestU16(kPcm + 2), 2);
}

TEST_F(AtracModuleTest, SecondBufferOfALoopWithATrailer) {
    // 40 frames, the loop ends well before the last sample, the guest buffer holds 8 frames.
    const std::string file = Plus(R"({"smpl":[[4096,20000]]},{"data":40})");
    const uint32_t header = uint32_t(file.find("data") + 8);
    const uint32_t ring = header + 8 * kPlusBpf;
    Put(kBuffer, file.substr(0, ring));
    const uint32_t loopEnd = 20000 + 368;
    const uint32_t position = (loopEnd / 2048 + 1) * kPlusBpf + header;
    std::string s = Call("sceAtracSetHalfwayBufferAndGetID", {kBuffer, ring, ring}) + "    move $s0, $s7\n";
    s += Call("sceAtracIsSecondBufferNeeded", {"$s0"});
    s += Call("sceAtracResetPlayPosition", {"$s0", "0", "0", "0"});
    s += Call("sceAtracGetSecondBufferInfo", {"$s0", Hex(kInfo), Hex(kInfo + 4)}) + Word(kInfo) + Word(kInfo + 4);
    s += Call("sceAtracGetSecondBufferInfo", {"$s0", Hex(kInfo), "0x100"});
    s += Call("sceAtracSetSecondBuffer", {"$s0", Hex(kBuffer + 0x10000), Hex(kPlusBpf)});
    s += Call("sceAtracSetSecondBuffer", {"$s0", Hex(kBuffer + 0x10000), Hex(3 * kPlusBpf)});
    s += Call("sceAtracGetBufferInfoForResetting", {"$s0", "0", Hex(kRecord)});
    Run(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 1, 0x80630012, 0, position, uint32_t(file.size()) - position,
                                                      0x800200d3, 0x80630011, 0, 0}));
    // The first buffer restarts at the first frame, two frames at least.
    EXPECT_EQ(ReadGuestU32(kRecord), kBuffer);
    EXPECT_EQ(ReadGuestU32(kRecord + 4), 8 * kPlusBpf);
    EXPECT_EQ(ReadGuestU32(kRecord + 8), 2 * kPlusBpf);
    EXPECT_EQ(ReadGuestU32(kRecord + 12), header);

    // A stream without a trailer needs none.
    TearDown();
    SetUp();
    const std::string plain = Plus(R"({"data":40})");
    Put(kBuffer, plain.substr(0, ring));
    Run(Call("sceAtracSetHalfwayBufferAndGetID", {kBuffer, ring, ring}) + "    move $s0, $s7\n" +
        Call("sceAtracIsSecondBufferNeeded", {"$s0"}) + Call("sceAtracAddStreamData", {"$s0", "0x100000"}) +
        Call("sceAtracSetSecondBuffer", {"$s0", Hex(kBuffer + 0x10000), Hex(0x10000)}) +
        Call("sceAtracGetSecondBufferInfo", {"$s0", Hex(kInfo), Hex(kInfo + 4)}) + Word(kInfo) + Word(kInfo + 4));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0x80630018, 0x80630022, 0x80630022, 0, 0}));
}

TEST_F(AtracModuleTest, DataSetOnAnIdReplacesWhatItHad) {
    const std::string file = Plus(R"({"data":10})");
    const uint32_t header = uint32_t(file.find("data") + 8), size = uint32_t(file.size());
    Put(kBuffer, file);
    // An EA3 file: ATRAC3plus (codec 1), 44100 Hz, two channels, 376 bytes per frame.
    const std::string ea3 = MakeFile(R"({"ea3":{"codec":1,"params":10286,"frames":6,"bpf":376}})", kPlusBpf);
    constexpr uint32_t kEa3 = kBuffer + 0x10000;
    Put(kEa3, ea3);
    const uint32_t ea3Size = uint32_t(ea3.size());
    std::string s = Call("sceAtracGetAtracID", {0x1000u});
    s += Call("sceAtracSetData", {0u, kBuffer, size}) + Call("sceAtracGetRemainFrame", {0u, kInfo}) + Word(kInfo);
    s += Call("sceAtracSetHalfwayBuffer", {0u, kBuffer, header + 2 * kPlusBpf, size}) +
         Call("sceAtracGetRemainFrame", {0u, kInfo}) + Word(kInfo);
    s += Call("sceAtracGetNextSample", {0u, kInfo}) + Word(kInfo);
    s += Call("sceAtracSetAA3DataAndGetID", {kEa3, ea3Size, ea3Size, kInfo});
    s += Call("sceAtracGetMaxSample", {1u, kInfo}) + Word(kInfo) + Call("sceAtracGetChannel", {1u, kInfo}) + Word(kInfo);
    s += Call("sceAtracGetSoundSample", {1u, kInfo, kInfo + 4, kInfo + 8}) + Word(kInfo);
    s += Call("sceAtracSetAA3HalfwayBufferAndGetID", {kEa3, ea3Size, ea3Size - 1, ea3Size});
    Run(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0xFFFFFFFF, 0, 0, 1, 0, 1680, 1, 0, 2048, 0, 2, 0,
                                                      6 * 2048 - 1, 0x80630013}));
}

TEST_F(AtracModuleTest, DataSettingErrors) {
    const std::string stereoPlus = Plus(R"({"data":4})");
    const std::string monoAt3 = At3(R"({"data":4})", 1);
    const std::string stereoAt3 = At3(R"({"data":4})");
    constexpr uint32_t kMono = kBuffer + 0x10000, kStereo3 = kBuffer + 0x20000;
    Put(kBuffer, stereoPlus);
    Put(kMono, monoAt3);
    Put(kStereo3, stereoAt3);
    const uint32_t plusSize = uint32_t(stereoPlus.size()), monoSize = uint32_t(monoAt3.size()),
                   stereoSize = uint32_t(stereoAt3.size());
    std::string s;
    // An ATRAC3 slot refuses an ATRAC3plus file and keeps no data.
    s += Call("sceAtracGetAtracID", {0x1001u}) + "    move $s0, $s7\n";
    s += Call("sceAtracSetData", {"$s0", Hex(kBuffer), Hex(plusSize)});
    s += Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)});
    s += Call("sceAtracGetNextSample", {"$s0", Hex(kInfo)});
    s += Call("sceAtracDecodeData", {"$s0", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)});
    // One output channel: a stereo file is still set, with two.
    s += Call("sceAtracSetMOutData", {"$s0", Hex(kStereo3), Hex(stereoSize)});
    s += Call("sceAtracGetOutputChannel", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += Call("sceAtracSetMOutData", {"$s0", Hex(kMono), Hex(monoSize)});
    s += Call("sceAtracGetOutputChannel", {"$s0", Hex(kInfo)}) + Word(kInfo);
    // The id variants keep no context they refuse.
    s += Call("sceAtracSetMOutDataAndGetID", {kStereo3, stereoSize});
    s += Call("sceAtracSetMOutHalfwayBufferAndGetID", {kMono, monoSize, monoSize - 1});
    s += Call("sceAtracSetHalfwayBuffer", {"$s0", Hex(kMono), Hex(monoSize), Hex(monoSize - 1)});
    s += Call("sceAtracSetHalfwayBuffer", {"6", Hex(kMono), Hex(monoSize), Hex(monoSize - 1)});
    s += Call("sceAtracSetDataAndGetID", {kBuffer, 44u});
    s += Call("sceAtracSetMOutDataAndGetID", {kMono, monoSize});
    // Calls on ids without a context.
    s += Call("sceAtracDecodeData", {"5", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)});
    s += Call("sceAtracGetRemainFrame", {"4", Hex(kInfo)});
    s += Call("sceAtracGetBitrate", {"7", Hex(kInfo)});
    s += Call("sceAtracAddStreamData", {"1", "0"});
    s += Call("_sceAtracGetContextAddress", {"1"});
    Run(s);
    EXPECT_EQ(RecordedValues(),
              (std::vector<uint32_t>{2, 0x80630007, kNoData, kNoData, kNoData,  //
                                     0x80630019, 0, 2, 0, 0xFFFFFFFF, 0, 0, 1,  //
                                     0x80630019, 0x80630013, 0x80630013, kBadId, 0x80630011, 3,  //
                                     kBadId, kBadId, kBadId, kBadId, 0}));
}

TEST_F(AtracModuleTest, GuestWritesToTheContextBlockReachTheContext) {
    const std::string file = Plus(R"({"data":40})");
    const uint32_t ring = uint32_t(file.find("data") + 8) + 8 * kPlusBpf;
    Put(kBuffer, file.substr(0, ring));
    std::string s = Call("sceAtracSetHalfwayBufferAndGetID", {kBuffer, ring, ring}) + "    move $s0, $s7\n";
    s += Call("_sceAtracGetContextAddress", {"$s0"}) + "    move $s4, $s7\n";
    s += Call("_sceAtracGetContextAddress", {"$s0"});
    s += "    lw $a0, 252($s4)\n    SYS(record)\n    lbu $a0, 149($s4)\n    SYS(record)\n";
    // 2 (all loaded) is taken; 7 is no state and is ignored.
    s += "    li $t1, 2\n    sb $t1, 149($s4)\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += "    li $t1, 4\n    sb $t1, 149($s4)\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}) + Word(kInfo);
    s += "    li $t1, 7\n    sb $t1, 149($s4)\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}) + Word(kInfo);
    // 16 hands the stream to SAS; the buffer functions refuse it then.
    s += "    li $t1, 16\n    sb $t1, 149($s4)\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)});
    s += "    li $t1, 8\n    sb $t1, 149($s4)\n" + Call("sceAtracGetStreamDataInfo", {"$s0", Hex(kInfo), Hex(kInfo + 4), Hex(kInfo + 8)});
    Run(s);
    const std::vector<uint32_t> v = RecordedValues();
    ASSERT_EQ(v.size(), 13u);
    EXPECT_GE(v[1], 0x08000000u);
    EXPECT_LT(v[1], 0x08400000u);
    EXPECT_EQ(v[2], v[1]);
    EXPECT_EQ(std::vector<uint32_t>(v.begin() + 3, v.end()),
              (std::vector<uint32_t>{0, 4, 0, 0xFFFFFFFF, 0, 7, 0, 7, 0x80630040, 0x80630031}));
}

TEST_F(AtracModuleTest, LowLevelModeDecodesSingleFrames) {
    constexpr uint32_t kParams = kWords + 0x80, kSource = kBuffer;
    const uint32_t params[3] = {2, 2, kAt3Bpf};
    for (int i = 0; i < 3; i++)
        WriteGuestU32(params[i], kParams + 4 * i);
    WriteGuestU32(7, kSource);  // the frame's stamp
    // A file of the other codec, refused, leaves the id's codec as it was.
    const std::string plus = Plus(R"({"data":4})");
    Put(kBuffer + 0x1000, plus);
    std::string s = Call("sceAtracGetAtracID", {0x1001u}) + "    move $s0, $s7\n";
    s += Call("sceAtracSetData", {"$s0", Hex(kBuffer + 0x1000), Hex(uint32_t(plus.size()))});
    s += Call("sceAtracLowLevelInitDecoder", {"$s0", Hex(kParams)});
    s += Call("sceAtracLowLevelDecode", {"$s0", Hex(kSource), Hex(kInfo), Hex(kPcm), Hex(kInfo + 4)}) + Word(kInfo) +
         Word(kInfo + 4);
    s += Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)});
    // Addresses that are not guest memory do nothing.
    s += Call("sceAtracLowLevelDecode", {"$s0", Hex(kSource), "0x100", Hex(kPcm), Hex(kInfo + 4)});
    s += Call("sceAtracLowLevelDecode", {"$s0", Hex(kSource), Hex(kInfo), "0x13FF0", Hex(kInfo + 4)});
    s += Call("sceAtracLowLevelInitDecoder", {"$s0", "0x100"});
    s += Call("sceAtracLowLevelInitDecoder", {"5", Hex(kParams)});
    s += Call("sceAtracLowLevelDecode", {"5", Hex(kSource), Hex(kInfo), Hex(kPcm), Hex(kInfo + 4)});
    Run(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{2, 0x80630007, 0, 0, kAt3Bpf, 1024 * 2 * 2, 0x80630031, 0, 0, 0, kBadId, kBadId}));
    for (uint32_t i = 0; i < 1024; i++) {
        ASSERT_EQ(ReadGuestU16(kPcm + 4 * i), i);
        ASSERT_EQ(ReadGuestU16(kPcm + 4 * i + 2), 7);
    }
    // A 192-byte stereo ATRAC3 frame is joint stereo.
    AtracContext *ctx = LookupAtracContext(2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->jointStereo, 1u);
    EXPECT_EQ(ctx->bufferState, ATRAC_STATUS_LOW_LEVEL);
}

// A file that claims more than guest memory holds, in a buffer that runs off the end of RAM.
TEST_F(AtracModuleTest, HostCopyStaysWithinGuestMemory) {
    std::string file = Plus(R"({"data":8})");
    // The buffer's 32 MB run past the end of RAM.
    const uint32_t at = kBuffer;
    // The RIFF size says the file goes on for 1.5 GB.
    const uint32_t riff = 0x60000000;
    std::memcpy(&file[4], &riff, 4);
    Put(at, file);
    Run(Call("sceAtracSetHalfwayBufferAndGetID", {at, uint32_t(file.size()), 0x02000000u}) +
        "    move $s0, $s7\n" + Call("sceAtracGetRemainFrame", {"$s0", Hex(kInfo)}));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0}));
    AtracContext *ctx = LookupAtracContext(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->bufferState, ATRAC_STATUS_STREAMED_WITHOUT_LOOP);
    EXPECT_EQ(ctx->first.filesize, riff + 8);
    EXPECT_LE(ctx->dataBufSize, GuestRamSize);
    EXPECT_EQ(std::memcmp(ctx->dataBuf.get(), file.data(), file.size()), 0);
}

TEST_F(AtracModuleTest, SaveStateRoundTripKeepsEveryContext) {
    const std::string file = Plus(R"({"smpl":[[4096,12000]]},{"data":40})");
    const uint32_t ring = uint32_t(file.find("data") + 8) + 8 * kPlusBpf;
    Put(kBuffer, file);
    Put(kFile, file.substr(0, ring));
    constexpr uint32_t kParams = kWords + 0x80;
    WriteGuestU32(2, kParams);
    WriteGuestU32(1, kParams + 4);
    WriteGuestU32(kAt3Bpf, kParams + 8);
    std::string s = Call("sceAtracSetDataAndGetID", {kBuffer, uint32_t(file.size())}) + "    move $s0, $s7\n";
    s += Call("sceAtracSetLoopNum", {"$s0", "3"});
    s += Call("sceAtracDecodeData", {"$s0", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)});
    s += Call("sceAtracDecodeData", {"$s0", Hex(kPcm), Hex(kSamples), Hex(kFinish), Hex(kRemain)});
    s += Call("sceAtracSetHalfwayBufferAndGetID", {kFile, ring, ring}) + "    move $s1, $s7\n";
    s += Call("_sceAtracGetContextAddress", {"$s1"});
    s += Call("sceAtracGetAtracID", {0x1001u}) + Call("sceAtracLowLevelInitDecoder", {"$s7", Hex(kParams)});
    Run(s);
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, 0, 0, 1, RecordedValues()[5], 2, 0}));

    const device_test::Bytes saved = device_test::SaveWith(__AtracSerializeState);
    __AtracTeardown();
    __AtracStartup();
    device_test::LoadWith(__AtracSerializeState, saved);
    EXPECT_EQ(device_test::SaveWith(__AtracSerializeState), saved);

    // The loaded stream goes on where it stood.
    AtracContext *ctx = LookupAtracContext(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->currentSample, 1680 + 2048);
    EXPECT_EQ(ctx->loopNum, 3);
    int samples = 0, finish = 0, remains = 0;
    EXPECT_EQ(AtracDecodeNextFrame(0, reinterpret_cast<int16_t *>(GuestMemoryBase + kPcm), kPcm, &samples, &finish,
                                   &remains),
              0u);
    EXPECT_EQ(samples, 2048);
    EXPECT_EQ(ReadGuestU16(kPcm + 2), 2);
    ASSERT_NE(LookupAtracContext(1), nullptr);
    EXPECT_EQ(LookupAtracContext(1)->bufferState, ATRAC_STATUS_STREAMED_LOOP_WITH_TRAILER);
    ASSERT_NE(LookupAtracContext(2), nullptr);
    EXPECT_EQ(LookupAtracContext(2)->outputChannels, 1);
    EXPECT_EQ(LookupAtracContext(3), nullptr);
}

}  // namespace
