#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HW/PsmfFormat.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::ShellQuote;

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// Writes a PSMF file with the fixture script and returns its bytes.
std::vector<uint8_t> MakePsmf(const test_support::TempDir &dir, const std::string &arguments) {
    std::string out = dir / "movie.psmf";
    int status = -1;
    std::string log = test_support::RunShell("/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_psmf.py") +
                                                 " " + ShellQuote(out) + " " + arguments + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << log;
    std::string bytes = test_support::ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

PsmfHeader Parse(const std::vector<uint8_t> &bytes, size_t size = kPsmfHeaderSize) {
    PsmfHeader header;
    PsmfParseHeader(bytes.data(), std::min(size, bytes.size()), &header);
    return header;
}

class PsmfFormatTest : public ::testing::Test {
protected:
    test_support::TempDir dir_;
};

TEST_F(PsmfFormatTest, ReadsTheFieldsTheWriterPuts) {
    test_support::WriteFile(dir_ / "stream.bin", std::string(5000, '\x11'));
    auto bytes = MakePsmf(dir_, "--version 0014 --offset 4096 --first 90000 --last 900810 --stream " +
                                    ShellQuote(dir_ / "stream.bin") +
                                    " --entry 'id=0xE0,priv=0,w=480,h=272,ep=0:0;3003:4;6006:9'"
                                    " --entry id=0xBD,priv=1,ch=2,rate=2");
    ASSERT_EQ(bytes.size(), 4096u + 5000u);
    PsmfHeader h = Parse(bytes);
    EXPECT_EQ(h.magic, kPsmfMagic);
    EXPECT_EQ(h.version, 0x34313030u);
    EXPECT_EQ(PsmfVersionIndex(h.version), 2);
    EXPECT_EQ(h.streamOffset, 4096u);
    EXPECT_EQ(h.streamSize, 5000u);
    // A two-entry stream table gives the byte counts of the MPEG module's default header.
    EXPECT_EQ(h.byteCount50, 78u);
    EXPECT_EQ(h.byteCount6A, 52u);
    EXPECT_EQ(h.byteCount7C, 34u);
    EXPECT_EQ(h.firstTimestamp, 90000);
    EXPECT_EQ(h.lastTimestamp, 900810);
    EXPECT_EQ(h.streamCount, 2u);
    EXPECT_EQ(h.firstEntryWidth, 480);
    EXPECT_EQ(h.firstEntryHeight, 272);

    ASSERT_EQ(h.entries.size(), 2u);
    const PsmfStreamEntry &video = h.entries[0];
    EXPECT_EQ(video.kind, PsmfStreamKind::Video);
    EXPECT_EQ(video.id, 0xE0);
    EXPECT_EQ(video.streamNumber, 0);
    EXPECT_EQ(video.channel, 0);
    EXPECT_EQ(video.width, 480);
    EXPECT_EQ(video.height, 272);
    EXPECT_EQ(video.epMapOffset, kPsmfStreamTableOffset + 2 * kPsmfStreamEntrySize);
    EXPECT_EQ(video.epMapCount, 3u);
    const PsmfStreamEntry &audio = h.entries[1];
    EXPECT_EQ(audio.kind, PsmfStreamKind::Audio);
    EXPECT_EQ(audio.privateId, 1);
    EXPECT_EQ(audio.streamNumber, 1);
    EXPECT_EQ(audio.channel, 0);
    EXPECT_EQ(audio.audioChannels, 2);
    EXPECT_EQ(audio.sampleRateCode, 2);

    ASSERT_EQ(h.epMap.size(), 3u);
    const int32_t times[] = {0, 3003, 6006};
    const uint32_t positions[] = {0, 4, 9};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(h.epMap[i].presentationTime, times[i]);
        EXPECT_EQ(h.epMap[i].position, positions[i]);
        EXPECT_EQ(h.epMap[i].index, i);
        EXPECT_EQ(h.epMap[i].pictureOffset, 1u);
    }
    // The guest form is four little-endian words: time, position, index, picture offset.
    uint8_t guest[16];
    memcpy(guest, &h.epMap[1], sizeof(guest));
    const uint8_t expected[16] = {0xBB, 0x0B, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(guest, expected, 16), 0);
}

TEST_F(PsmfFormatTest, StreamNumbersCountOnlyVideoAndAudioEntries) {
    auto bytes = MakePsmf(dir_, "--entry id=0xE0,w=16,h=16 --entry id=0x42 --entry id=0xBD,ch=1 --entry id=0xFD,w=32,h=32"
                                " --entry id=0xBF,ch=2 --entry id=0xC0");
    PsmfHeader h = Parse(bytes);
    EXPECT_EQ(h.streamCount, 6u);
    ASSERT_EQ(h.entries.size(), 6u);
    struct Expected {
        PsmfStreamKind kind;
        int streamNumber, channel;
    } expected[] = {
        {PsmfStreamKind::Video, 0, 0}, {PsmfStreamKind::Other, -1, -1}, {PsmfStreamKind::Audio, 1, 0},
        {PsmfStreamKind::Video, 2, 1}, {PsmfStreamKind::Audio, 3, 1},   {PsmfStreamKind::Other, -1, -1},
    };
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.entries[i].kind, expected[i].kind);
        EXPECT_EQ(h.entries[i].streamNumber, expected[i].streamNumber);
        EXPECT_EQ(h.entries[i].channel, expected[i].channel);
    }

    struct {
        uint8_t id;
        PsmfStreamKind kind;
    } ids[] = {{0xE0, PsmfStreamKind::Video}, {0xEF, PsmfStreamKind::Video}, {0xFD, PsmfStreamKind::Video},
               {0xFF, PsmfStreamKind::Video}, {0xBD, PsmfStreamKind::Audio}, {0xBF, PsmfStreamKind::Audio},
               {0x42, PsmfStreamKind::Other}, {0xC0, PsmfStreamKind::Other},
               {0x00, PsmfStreamKind::Other}, {0xBC, PsmfStreamKind::Other}};
    for (const auto &c : ids)
        EXPECT_EQ(PsmfClassifyStreamId(c.id), c.kind) << std::hex << (int)c.id;
}

TEST_F(PsmfFormatTest, EpMapOfTheLastVideoEntryRemains) {
    PsmfHeader two = Parse(MakePsmf(dir_, "--entry 'id=0xE0,w=16,h=16,ep=0:0;3003:1' --entry id=0xBD"
                                          " --entry 'id=0xE1,w=16,h=16,ep=100:7'"));
    ASSERT_EQ(two.epMap.size(), 1u);
    EXPECT_EQ(two.epMap[0].presentationTime, 100);
    EXPECT_EQ(two.epMap[0].position, 7u);

    // A video entry without a map clears the one before it.
    PsmfHeader cleared = Parse(MakePsmf(dir_, "--entry 'id=0xE0,w=16,h=16,ep=0:0' --entry id=0xE1,w=16,h=16"));
    EXPECT_EQ(cleared.entries[1].epMapOffset, 0u);
    EXPECT_TRUE(cleared.epMap.empty());

    PsmfHeader none = Parse(MakePsmf(dir_, "--first 1234 --last 5678"));
    EXPECT_EQ(none.streamCount, 0u);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.epMap.empty());
    EXPECT_EQ(none.firstTimestamp, 1234);
    EXPECT_EQ(none.lastTimestamp, 5678);
}

TEST_F(PsmfFormatTest, ReadingStopsAtTheEndOfTheBytesGiven) {
    // Five entries announced at 2028: two fit in the 2048 bytes.
    auto bytes = MakePsmf(dir_, "--entry 'id=0xE0,w=16,h=16,epoff=2028,epnum=5'");
    EXPECT_EQ(Parse(bytes).epMap.size(), 2u);
    EXPECT_EQ(Parse(bytes, 2047).epMap.size(), 1u);
    // An offset or a count so large that offset + 10 i overflows 32 bits.
    bytes = MakePsmf(dir_, "--entry 'id=0xE0,w=16,h=16,epoff=0xFFFFFFFA,epnum=0xFFFFFFFF'");
    EXPECT_TRUE(Parse(bytes).epMap.empty());

    // A stream count beyond the table that fits: the entries stop at the last whole one.
    bytes[0x80] = 0xFF;
    bytes[0x81] = 0xFF;
    PsmfHeader h = Parse(bytes);
    EXPECT_EQ(h.streamCount, 0xFFFFu);
    EXPECT_EQ(h.entries.size(), (kPsmfHeaderSize - kPsmfStreamTableOffset) / kPsmfStreamEntrySize);

    // Fields beyond the bytes keep 0.
    PsmfHeader shortHeader = Parse(bytes, 0x58);
    EXPECT_EQ(shortHeader.magic, kPsmfMagic);
    EXPECT_EQ(shortHeader.byteCount50, 78u - 32u + 16u);
    EXPECT_EQ(shortHeader.firstTimestamp, 0);
    EXPECT_EQ(shortHeader.streamCount, 0u);
    PsmfHeader empty;
    PsmfParseHeader(nullptr, 0, &empty);
    EXPECT_EQ(empty.magic, 0u);
}

TEST(PsmfFormat, SixByteTimesOverlapTheirTopBytes) {
    struct {
        uint8_t bytes[6];
        int64_t value;
    } cases[] = {
        {{0, 0, 0, 0x01, 0x5F, 0x90}, 90000},
        {{0, 0x01, 0, 0, 0, 0}, int64_t(1) << 32},
        // b0 << 36 and b1 << 32 share bits 36-39: they are ORed, not added.
        {{0x01, 0x10, 0, 0, 0, 0}, int64_t(1) << 36},
        {{0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (int64_t(1) << 40) - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PsmfReadTime48(c.bytes), c.value);
    // The PSMF module and the player keep the low 32 bits.
    EXPECT_EQ((uint32_t)PsmfReadTime48(cases[1].bytes), 0u);
}

TEST(PsmfFormat, VersionWordsAndStreamOffsets) {
    struct {
        const char *text;
        int index;
    } versions[] = {{"0012", 0}, {"0013", 1}, {"0014", 2}, {"0015", 3}, {"0016", -1}, {"0011", -1}, {"PSMF", -1}};
    for (const auto &v : versions) {
        uint32_t word;
        memcpy(&word, v.text, 4);
        EXPECT_EQ(PsmfVersionIndex(word), v.index) << v.text;
    }
    EXPECT_FALSE(PsmfStreamOffsetValid(0));
    EXPECT_TRUE(PsmfStreamOffsetValid(2048));
    EXPECT_TRUE(PsmfStreamOffsetValid(8192));
    EXPECT_FALSE(PsmfStreamOffsetValid(2049));
    EXPECT_FALSE(PsmfStreamOffsetValid(1024));
}

TEST_F(PsmfFormatTest, ChecksOfTheMpegModuleAndOfVerify) {
    using Check = PsmfHeaderCheck;
    struct {
        const char *arguments;
        Check mpeg, verify;
    } cases[] = {
        {"", Check::Ok, Check::Ok},
        {"--version 0012 --offset 4096", Check::Ok, Check::Ok},
        {"--magic PSMG", Check::BadMagic, Check::BadMagic},
        {"--magic psmf --version 9999", Check::BadMagic, Check::BadMagic},
        // Unknown to the MPEG module, yet a positive word for verify.
        {"--version 0016", Check::BadVersion, Check::Ok},
        {"--offset 0", Check::BadOffset, Check::Ok},
        {"--offset 3000", Check::BadOffset, Check::Ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        PsmfHeader h = Parse(MakePsmf(dir_, c.arguments));
        EXPECT_EQ(PsmfCheckForMpeg(h), c.mpeg);
        EXPECT_EQ(PsmfCheckForVerify(h), c.verify);
    }
    // A version word negative as s32: its last character has the top bit set.
    PsmfHeader h = Parse(MakePsmf(dir_, ""));
    h.version = 0x80313030;
    EXPECT_EQ(PsmfCheckForVerify(h), Check::BadVersion);
    EXPECT_EQ(PsmfCheckForMpeg(h), Check::BadVersion);
}

std::vector<PsmfEpEntry> Map(std::initializer_list<std::pair<int32_t, uint32_t>> points) {
    std::vector<PsmfEpEntry> map;
    for (auto [time, position] : points)
        map.push_back({time, position, (uint32_t)map.size(), 0});
    return map;
}

TEST(PsmfFormat, EpLookupByTime) {
    auto map = Map({{0, 0}, {3003, 4}, {6006, 9}});
    struct {
        int32_t time;
        int index;
    } cases[] = {{3003, 1}, {4000, 1}, {10000, 2}, {-1, -1}, {0, 0}, {1, 0}, {6006, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(PsmfFindEpIndexForTime(map, c.time), c.index) << c.time;
    EXPECT_EQ(PsmfFindEpIndexForTime({}, 100), -1);
    // An equal time ends the scan at the first; among times below, a later equal one wins.
    auto ties = Map({{0, 0}, {3003, 1}, {3003, 2}});
    EXPECT_EQ(PsmfFindEpIndexForTime(ties, 3003), 1);
    EXPECT_EQ(PsmfFindEpIndexForTime(ties, 4000), 2);
    // Times are signed: an entry below 0 is never the answer, one above 2^31 reads negative.
    EXPECT_EQ(PsmfFindEpIndexForTime(Map({{-5, 0}, {-3, 1}}), 10), -1);
    EXPECT_EQ(PsmfFindEpIndexForTime(Map({{100, 0}, {(int32_t)0x80000000u, 1}}), 200), 0);
}

TEST(PsmfFormat, StreamPositionOfATime) {
    auto map = Map({{90000, 0}, {93003, 4}, {96006, 9}});
    struct {
        int64_t time;
        uint64_t position;
    } cases[] = {{0, 0}, {1, 0}, {3003, 0}, {3004, 4 * 2048}, {6007, 9 * 2048}, {1000000, 9 * 2048}};
    for (const auto &c : cases)
        EXPECT_EQ(PsmfEpStreamPositionForTime(map, 90000, c.time), c.position) << c.time;
    EXPECT_EQ(PsmfEpStreamPositionForTime({}, 90000, 5000), 0u);
    // The walk stops at the first entry that fails, even when a later one would pass.
    EXPECT_EQ(PsmfEpStreamPositionForTime(Map({{0, 1}, {9000, 2}, {10, 3}}), 0, 100), 2048u);
}

TEST_F(PsmfFormatTest, LogsEachAcceptedStream) {
    PsmfHeader h = Parse(MakePsmf(dir_, "--entry 'id=0xE0,priv=0,w=480,h=272,ep=0:0' --entry id=0x42"
                                        " --entry id=0xBD,priv=1,ch=2,rate=2"));
    test_support::LogCapture log;
    PsmfLogStreams(h);
    auto lines = log.Bodies();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("PSMF MPEG data found: id=e0, privid=00, epmoff=000000b2, epmnum=00000001, width=480, "
                            "height=272"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("PSMF private audio found: id=bd, privid=01, channels=2, freq=2"), std::string::npos)
        << lines[1];
}

}  // namespace
