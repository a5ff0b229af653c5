// The guest audio codec module driven by MIPS code: MP3 frames that ffmpeg encoded, decoded one
// call at a time through guest context blocks into what ffmpeg decodes, the rows that only log,
// guest memory bounds, teardown and the saved list of contexts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AudioFixtures.h"
#include "Core/HLE/sceAudiocodec.h"
#include "Core/HW/SimpleAudioDec.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"

namespace {

using device_test::DeviceTest;

constexpr uint32_t kCtx = 0x08A10000;
constexpr uint32_t kCtx2 = 0x08A10100;
constexpr uint32_t kInput = 0x08A20000;
constexpr uint32_t kPcm = 0x08A80000;
// The scratchpad's end: the top of RAM holds the guest thread's stack.
constexpr uint32_t kMemoryEnd = 0x00014000;
constexpr uint32_t kUnimplemented = 0x8002013A;

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

std::string Call(const std::string &function, uint32_t ctx, uint32_t codec) {
    return Li("$a0", ctx) + Li("$a1", codec) + "    CALL(sceAudiocodec." + function +
           ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The guest fills the three words of its context block, then decodes.
std::string DecodeFrom(uint32_t ctx, uint32_t input, uint32_t size, uint32_t output, uint32_t codec = PSP_CODEC_MP3) {
    return Li("$t0", ctx) + Li("$t1", input) + "    sw $t1, 24($t0)\n" + Li("$t1", size) + "    sw $t1, 28($t0)\n" +
           Li("$t1", output) + "    sw $t1, 32($t0)\n" + Call("sceAudiocodecDecode", ctx, codec);
}

class AudiocodecTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        __AudiocodecStartup();
    }
    void TearDown() override {
        __AudiocodecTeardown();
        DeviceTest::TearDown();
    }
    // A line of that severity and category ("E[ME]") whose text is the given one. Lines written
    // while a guest thread runs carry the source position between the two.
    bool Logged(const std::string &kind, const std::string &text) const {
        for (const std::string &line : log_->Lines()) {
            if (line.find(" " + kind + ": ") != std::string::npos && line.size() > text.size() &&
                line.compare(line.size() - text.size() - 1, text.size() + 1, " " + text) == 0)
                return true;
        }
        return false;
    }
};

TEST_F(AudiocodecTest, TableMatchesItsListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("media/audiocodec_tables.txt");
    const std::map<std::string, int> expected = {{"sceAudiocodec", 7}};
    EXPECT_EQ(rows, expected);
}

// Each call decodes the one frame that the block names into the block's output, as ffmpeg
// decodes the file.
TEST_F(AudiocodecTest, DecodesTheFramesTheGuestNames) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    test_support::TempDir dir;
    const std::string path = audio_test::MakeClip(dir, {"clip", PSP_CODEC_MP3, 44100, 2, 0.5});
    const std::string stream = test_support::ReadFile(path);
    const std::string expected = audio_test::FfmpegPcm(path);
    memcpy(GuestMemoryBase + kInput, stream.data(), stream.size());
    memset(GuestMemoryBase + kPcm, 0xAA, 4 * 4608);

    // Frame boundaries as the decoder itself finds them.
    std::vector<uint32_t> offsets = {0};
    {
        SimpleAudioDec probe(PSP_CODEC_MP3);
        std::vector<uint8_t> out(4608);
        for (int i = 0; i < 3; i++) {
            int bytes = 0;
            ASSERT_TRUE(probe.DecodeFrame(reinterpret_cast<const uint8_t *>(stream.data()) + offsets.back(),
                                          static_cast<int>(stream.size() - offsets.back()), out.data(), &bytes));
            offsets.push_back(offsets.back() + static_cast<uint32_t>(probe.GetSourcePos()));
        }
    }
    std::string source = "main:\n" + Call("sceAudiocodecInit", kCtx, PSP_CODEC_MP3);
    for (int i = 0; i < 3; i++)
        source += DecodeFrom(kCtx, kInput + offsets[i], offsets[i + 1] - offsets[i], kPcm + 4608 * i);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(GuestMemoryBase + kPcm), 3 * 4608) == expected.substr(0, 3 * 4608));
    EXPECT_EQ(GuestMemoryBase[kPcm + 3 * 4608], 0xAA);
    ASSERT_NE(AudiocodecDecoderAt(kCtx), nullptr);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx)->ctxPtr, kCtx);
    EXPECT_TRUE(Logged("I[ME]", "sceAudiocodecInit(08a10000, 4098 (MP3))\n"));
    EXPECT_TRUE(Logged("D[ME]", "Number of playing sceAudioCodec audios : 1\n"));
}

TEST_F(AudiocodecTest, ResultsAndLinesOfEveryRow) {
    memset(GuestMemoryBase + kPcm, 0xAA, 64);
    WriteGuestU32(kInput, kCtx2 + 24);
    WriteGuestU32(16, kCtx2 + 28);
    WriteGuestU32(kPcm, kCtx2 + 32);
    std::string source = "main:\n";
    source += Call("sceAudiocodecInit", kCtx, 0x1004);
    source += Call("sceAudiocodecDecode", kCtx2, PSP_CODEC_AAC);  // no decoder there
    source += Call("sceAudiocodecDecode", 0, PSP_CODEC_MP3);
    source += Call("sceAudiocodecDecode", kCtx2, 7);
    source += Call("sceAudiocodecInit", kCtx, PSP_CODEC_AT3PLUS);
    source += Call("sceAudiocodecInit", kCtx, PSP_CODEC_AT3);
    source += Call("sceAudiocodecInit", kCtx2, PSP_CODEC_AAC);
    source += Call("sceAudiocodecGetInfo", kCtx, PSP_CODEC_AT3);
    source += Call("sceAudiocodecGetEDRAM", kCtx, PSP_CODEC_AT3);
    source += Call("sceAudiocodecCheckNeedMem", kCtx, PSP_CODEC_MP3);
    source += Call("sceAudiocodecReleaseEDRAM", kCtx2, 0);
    source += Call("sceAudiocodecReleaseEDRAM", kCtx2, 0);
    source += Call("sceAudiocodec_59176A0F", kCtx, 0);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUnimplemented}));
    EXPECT_EQ(GuestMemoryBase[kPcm], 0xAA) << "a decode without a decoder wrote";
    EXPECT_EQ(AudiocodecDecoderCount(), 1);
    ASSERT_NE(AudiocodecDecoderAt(kCtx), nullptr);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx)->audioType, PSP_CODEC_AT3);
    const struct {
        const char *kind, *text;
    } lines[] = {
        {"E[ME]", "sceAudiocodecInit(08a10000, 4100 ((unk))): Unknown audio codec 4100\n"},
        {"E[ME]", "sceAudiocodecDecode(00000000, 4098 (MP3)) got NULL pointer\n"},
        {"E[ME]", "UNIMPL sceAudiocodecDecode(08a10100, 7 ((unk)))\n"},
        {"W[HLE]", "sceAudiocodecInit(08a10000, 4097): replacing existing context\n"},
        {"E[ME]", "UNIMPL sceAudiocodecGetInfo(08a10000, 4097 (AT3))\n"},
        {"W[ME]", "UNIMPL sceAudiocodecGetEDRAM(08a10000, 4097 (AT3))\n"},
        {"W[ME]", "UNIMPL sceAudiocodecCheckNeedMem(08a10000, 4098 (MP3))\n"},
        {"I[ME]", "sceAudiocodecReleaseEDRAM(08a10100, 0)\n"},
        {"W[ME]", "UNIMPL sceAudiocodecReleaseEDRAM(08a10100, 0)\n"},
        {"D[ME]", "sceAudiocodecDec(08a10100, 4099 (AAC))\n"},
    };
    for (const auto &line : lines)
        EXPECT_TRUE(Logged(line.kind, line.text)) << line.kind << " " << line.text;
}

// A block, input or output that leaves guest memory decodes nothing and touches nothing outside;
// an output near the end of memory takes a frame only when it fits.
TEST_F(AudiocodecTest, BlocksAndBuffersStayInsideGuestMemory) {
    if (!audio_test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is needed";
    test_support::TempDir dir;
    const std::string stream =
        test_support::ReadFile(audio_test::MakeClip(dir, {"clip", PSP_CODEC_MP3, 44100, 2, 0.3}));
    memcpy(GuestMemoryBase + kInput, stream.data(), stream.size());
    const uint32_t size = static_cast<uint32_t>(stream.size());
    const uint32_t nearEnd = kMemoryEnd - 4000;
    memset(GuestMemoryBase + nearEnd, 0xAA, 4000);
    const uint32_t edgeCtx = kMemoryEnd - 28;  // words 24 and 28 are in memory, 32 is not

    std::string source = "main:\n" + Call("sceAudiocodecInit", kCtx, PSP_CODEC_MP3) +
                         Call("sceAudiocodecInit", edgeCtx, PSP_CODEC_MP3);
    source += Call("sceAudiocodecDecode", edgeCtx, PSP_CODEC_MP3);
    source += DecodeFrom(kCtx, kMemoryEnd - 100, 1000, kPcm);  // input runs out of memory
    source += DecodeFrom(kCtx, 0x01000000, 1000, kPcm);     // input not in memory
    source += DecodeFrom(kCtx, kInput, size, 0x01000000);   // output not in memory
    source += DecodeFrom(kCtx, kInput, size, nearEnd);      // 4608 bytes do not fit in 4000
    source += DecodeFrom(kCtx, kInput, size, kPcm);
    memset(GuestMemoryBase + kPcm, 0xAA, 8);
    RunMain(source + "    SYS(done)\n");
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(GuestMemoryBase + nearEnd), 4000) == std::string(4000, '\xAA'));
    EXPECT_TRUE(Logged("E[ME]", "sceAudiocodecDecode(00013fe4): context block outside memory\n"));
    EXPECT_TRUE(Logged("E[ME]", "Audio frame of 1152 samples does not fit in 4000 bytes\n"));
    EXPECT_EQ(log_->Count("or output"), 3);
    EXPECT_NE(std::string(reinterpret_cast<char *>(GuestMemoryBase + kPcm), 8), std::string(8, '\xAA'))
        << "the decoder stopped working after the refused calls";
}

TEST_F(AudiocodecTest, TeardownAndSavedContexts) {
    sceAudiocodecInit(kCtx, PSP_CODEC_MP3);
    sceAudiocodecInit(kCtx2, PSP_CODEC_AAC);
    const device_test::Bytes saved = device_test::SaveWith(&__AudiocodecSerializeState);
    __AudiocodecTeardown();
    EXPECT_EQ(AudiocodecDecoderCount(), 0);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx), nullptr);

    sceAudiocodecInit(0x08B00000, PSP_CODEC_AT3);
    device_test::LoadWith(&__AudiocodecSerializeState, saved);
    EXPECT_EQ(AudiocodecDecoderCount(), 2);
    ASSERT_NE(AudiocodecDecoderAt(kCtx2), nullptr);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx)->audioType, PSP_CODEC_MP3);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx2)->audioType, PSP_CODEC_AAC);
    EXPECT_EQ(AudiocodecDecoderAt(kCtx2)->ctxPtr, kCtx2);
    EXPECT_EQ(device_test::SaveWith(&__AudiocodecSerializeState), saved);
}

}  // namespace
