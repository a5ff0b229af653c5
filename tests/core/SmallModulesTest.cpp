// The small guest modules: decompression against Python's zlib and gzip output, the headphone
// remote that reports nothing attached, the fixed console id, the channel mixer and the modules
// that answer with fixed values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using device_test::DeviceTest;

constexpr uint32_t kSrc = 0x08A10000;
constexpr uint32_t kDest = 0x08A20000;
constexpr uint32_t kCrc = 0x08A30000;
constexpr uint32_t kFill = 0xA5A5A5A5;
// The scratchpad's end: the top of RAM holds the guest thread's stack.
constexpr uint32_t kScratchEnd = 0x00014000;

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>("the quick brown fox "[i % 20] ^ ((i / 97) & 7));
    return bytes;
}

// Bytes that no compressor shrinks.
std::string Noise(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// What Python makes of the bytes: "raw" deflate, "gzip", "zlib", or "stored" (raw, level 0).
std::string PythonCompress(const std::string &kind, const std::string &bytes) {
    test_support::TempDir dir;
    const std::string in = dir.Write("in", bytes);
    const std::string out = dir / "out";
    const std::string script =
        "import sys, zlib, gzip\n"
        "kind, src, dst = sys.argv[1:4]\n"
        "data = open(src, 'rb').read()\n"
        "if kind == 'gzip': res = gzip.compress(data)\n"
        "elif kind == 'zlib': res = zlib.compress(data)\n"
        "else:\n"
        "    c = zlib.compressobj(0 if kind == 'stored' else 9, zlib.DEFLATED, -15)\n"
        "    res = c.compress(data) + c.flush()\n"
        "open(dst, 'wb').write(res)\n";
    int code = -1;
    test_support::RunShell("python3 -c " + test_support::ShellQuote(script) + " " + kind + " " +
                               test_support::ShellQuote(in) + " " + test_support::ShellQuote(out),
                           &code);
    EXPECT_EQ(code, 0) << kind;
    return test_support::ReadFile(out);
}

uint32_t PythonCrc32(const std::string &bytes) {
    test_support::TempDir dir;
    const std::string in = dir.Write("in", bytes);
    const std::string out = test_support::RunShell(
        "python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
        test_support::ShellQuote(in));
    return static_cast<uint32_t>(std::stoul(out));
}

void Put(uint32_t address, const std::string &bytes) {
    memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
}

std::string Get(uint32_t address, uint32_t size) {
    return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
}

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

// One call with up to five arguments, its result recorded.
std::string Call(const std::string &function, std::vector<uint32_t> args = {}) {
    std::string text;
    const char *regs[] = {"$a0", "$a1", "$a2", "$a3", "$t0"};
    for (size_t i = 0; i < args.size(); i++)
        text += Li(regs[i], args[i]);
    return text + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

std::string Decompress(const char *row, uint32_t dest, uint32_t size, uint32_t src, uint32_t crc) {
    return Call(std::string("sceDeflt.") + row, {dest, size, src, crc});
}

class SmallModulesTest : public DeviceTest {
protected:
    // Fills a guest range so that what a call leaves alone shows.
    static void Fill(uint32_t address, uint32_t size) { memset(GuestMemoryBase + address, 0xA5, size); }
};

TEST_F(SmallModulesTest, TablesMatchTheirListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("devices/small_module_tables.txt");
    const std::map<std::string, int> expected = {
        {"sceDeflt", 12}, {"sceHprm", 9},   {"sceOpenPSID", 1},  {"sceP3da", 3},     {"sceGameUpdate", 4},
        {"sceUsbGps", 11}, {"sceG729", 12}, {"sceParseHttp", 2}, {"sceParseUri", 4}};
    EXPECT_EQ(rows, expected);
}

TEST_F(SmallModulesTest, ZlibStreamOfAbcGivesItsLengthAndCrc) {
    Put(kSrc, PythonCompress("zlib", "abc"));
    Fill(kDest, 16);
    RunMain("main:\n" + Decompress("sceZlibDecompress", kDest, 16, kSrc, kCrc) + "    SYS(done)\n");
    EXPECT_EQ(Results(), std::vector<uint32_t>{3});
    EXPECT_EQ(Get(kDest, 3), "abc");
    EXPECT_EQ(ReadGuestU8(kDest + 3), 0xA5);
    EXPECT_EQ(ReadGuestU32(kCrc), 0x352441C2u);
}

// Each row reads only its own wrapper: the same bytes in the other formats are refused. The
// destination is larger than the output, which stops at the stream's end.
TEST_F(SmallModulesTest, EachRowInflatesItsFormatAndRefusesTheOthers) {
    const std::string data = Pattern(5000);
    const uint32_t crc = PythonCrc32(data);
    struct Case {
        const char *row;
        const char *kind;
    } cases[] = {{"sceDeflateDecompress", "raw"}, {"sceGzipDecompress", "gzip"}, {"sceZlibDecompress", "zlib"}};
    for (const Case &row : cases) {
        for (const Case &format : cases) {
            SCOPED_TRACE(std::string(row.row) + " of " + format.kind);
            TearDown();
            SetUp();
            const std::string packed = PythonCompress(format.kind, data);
            ASSERT_LT(packed.size(), data.size());
            Put(kSrc, packed);
            Fill(kDest, 6000);
            WriteGuestU32(kFill, kCrc);
            RunMain("main:\n" + Decompress(row.row, kDest, 6000, kSrc, kCrc) + "    SYS(done)\n");
            if (&row == &format) {
                EXPECT_EQ(Results(), std::vector<uint32_t>{5000});
                EXPECT_EQ(Get(kDest, 5000), data);
                EXPECT_EQ(ReadGuestU8(kDest + 5000), 0xA5);
                EXPECT_EQ(ReadGuestU32(kCrc), crc);
            } else {
                EXPECT_EQ(Results(), std::vector<uint32_t>{0});
                EXPECT_EQ(ReadGuestU32(kCrc), kFill);
            }
        }
    }
}

// An output one byte too big for the destination, a stream cut short and a stream with a bad
// check value all fail with 0 and leave the CRC word alone; a zero CRC address writes nothing.
TEST_F(SmallModulesTest, StreamsThatDoNotEndWithinTheDestinationFail) {
    const std::string data = Pattern(3000);
    const std::string raw = PythonCompress("raw", data);
    std::string badCheck = PythonCompress("zlib", data);
    badCheck.back() ^= 1;
    const std::string gzip = PythonCompress("gzip", data);
    Put(kSrc, raw);
    Put(kSrc + 0x4000, gzip.substr(0, gzip.size() / 2));  // the rest of memory there is zero
    Put(kSrc + 0x8000, badCheck);
    Put(kSrc + 0xC000, raw);
    WriteGuestU32(kFill, kCrc);
    std::string source = "main:\n";
    source += Decompress("sceDeflateDecompress", kDest, 2999, kSrc, kCrc);
    source += Decompress("sceGzipDecompress", kDest, 4000, kSrc + 0x4000, kCrc);
    source += Decompress("sceZlibDecompress", kDest, 4000, kSrc + 0x8000, kCrc);
    source += Decompress("sceDeflateDecompress", kDest + 0x1000, 3000, kSrc + 0xC000, 0);
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 3000}));
    EXPECT_EQ(ReadGuestU32(kCrc), kFill);
    EXPECT_EQ(Get(kDest + 0x1000, 3000), data);
}

// A stored stream is longer than what it holds: the input is not bounded by the destination
// size. A stream that ends at the end of its mapping is read to there and no further.
TEST_F(SmallModulesTest, InputRunsToTheEndOfItsMappingNotTheDestinationSize) {
    const std::string data = Noise(4000);
    const std::string stored = PythonCompress("stored", data);
    ASSERT_GT(stored.size(), data.size());
    const uint32_t atEnd = kScratchEnd - static_cast<uint32_t>(stored.size());
    Put(kSrc, stored);
    Put(atEnd, stored);
    // The same stream cut by the mapping's end: it cannot finish.
    const uint32_t cut = kScratchEnd - static_cast<uint32_t>(stored.size()) + 8;
    std::string source = "main:\n";
    source += Decompress("sceDeflateDecompress", kDest, 4000, kSrc, kCrc);
    source += Decompress("sceDeflateDecompress", kDest + 0x1000, 4000, atEnd, kCrc + 4);
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{4000, 4000}));
    EXPECT_EQ(Get(kDest, 4000), data);
    EXPECT_EQ(Get(kDest + 0x1000, 4000), data);
    EXPECT_EQ(ReadGuestU32(kCrc), PythonCrc32(data));
    EXPECT_EQ(ReadGuestU32(kCrc + 4), PythonCrc32(data));

    TearDown();
    SetUp();
    Put(cut, stored.substr(0, stored.size() - 8));
    RunMain("main:\n" + Decompress("sceDeflateDecompress", kDest, 4000, cut, 0) + "    SYS(done)\n");
    EXPECT_EQ(Results(), std::vector<uint32_t>{0});
}

// The output stops at the end of its mapping even when the destination size claims more.
TEST_F(SmallModulesTest, OutputStopsAtTheEndOfItsMapping) {
    const std::string data = Pattern(3000);
    Put(kSrc, PythonCompress("zlib", data));
    std::string source = "main:\n";
    source += Decompress("sceZlibDecompress", kScratchEnd - 3000, 0x100000, kSrc, 0);
    source += Decompress("sceZlibDecompress", kScratchEnd - 2999, 0x100000, kSrc, 0);
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{3000, 0}));
    EXPECT_EQ(Get(kScratchEnd - 3000, 3000).substr(1), data.substr(0, 2999));
}

TEST_F(SmallModulesTest, BadAddressesAreRefusedBeforeAnythingIsWritten) {
    Put(kSrc, PythonCompress("zlib", "abc"));
    Fill(kDest, 16);
    std::string source = "main:\n";
    source += Decompress("sceZlibDecompress", 0, 16, kSrc, 0);
    source += Decompress("sceZlibDecompress", kDest, 16, 0x04800000, 0);
    source += Decompress("sceZlibDecompress", kDest, 16, kSrc, 0x00000010);
    source += Decompress("sceZlibDecompress", kDest, 16, kSrc, kScratchEnd - 2);
    source += Decompress("sceGzipDecompress", 0x12345678, 16, kSrc, 0);
    source += Decompress("sceDeflateDecompress", kDest, 16, 0xFFFFFFF0, 0);
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(6, 0));
    EXPECT_EQ(Get(kDest, 16), std::string(16, '\xA5'));
}

// No remote is attached: nothing is pressed, latches stay as they were.
TEST_F(SmallModulesTest, HeadphoneRemoteReportsNothingAttached) {
    WriteGuestU32(kFill, kDest);
    Fill(kDest + 0x10, 32);
    std::string source = "main:\n";
    source += Call("sceHprm.sceHprmPeekCurrentKey", {kDest});
    source += Call("sceHprm.sceHprmIsRemoteExist");
    source += Call("sceHprm.sceHprmIsHeadphoneExist");
    source += Call("sceHprm.sceHprmIsMicrophoneExist");
    source += Call("sceHprm.sceHprmPeekLatch", {kDest + 0x10});
    source += Call("sceHprm.sceHprmReadLatch", {kDest + 0x20});
    source += Call("sceHprm.sceHprmPeekCurrentKey", {0});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(7, 0));
    EXPECT_EQ(ReadGuestU32(kDest), 0u);
    EXPECT_EQ(Get(kDest + 0x10, 32), std::string(32, '\xA5'));
}

// The same 16 bytes every time, nothing past them; an invalid address is answered with 0.
TEST_F(SmallModulesTest, ConsoleIdIsFixedAndWrittenOnlyToValidMemory) {
    Fill(kDest, 64);
    std::string source = "main:\n";
    source += Call("sceOpenPSID.sceOpenPSIDGetOpenPSID", {kDest});
    source += Call("sceOpenPSID.sceOpenPSIDGetOpenPSID", {kDest + 0x20});
    source += Call("sceOpenPSID.sceOpenPSIDGetOpenPSID", {0x00000004});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(3, 0));
    const std::string id = Get(kDest, 16);
    EXPECT_NE(id, std::string(16, '\xA5'));
    EXPECT_EQ(Get(kDest + 0x20, 16), id);
    EXPECT_EQ(Get(kDest + 16, 16), std::string(16, '\xA5'));
    EXPECT_EQ(Get(kDest + 0x30, 16), std::string(16, '\xA5'));
}

// The mix computed independently: each sample shifted by floor(log2(channels)), added to both
// halves of the stereo frame with 16-bit wrap; a channel whose pointer is not guest memory adds
// nothing. The result reaches the guest 240 microseconds later.
TEST_F(SmallModulesTest, ChannelMixerScalesAndSumsEveryChannelIntoBothSides) {
    constexpr uint32_t kSamples = 64;
    const int16_t extremes[] = {32767, -32768, -1, 1, 30000, -30000};
    for (uint32_t channels : {1u, 3u, 4u, 5u}) {
        SCOPED_TRACE(channels);
        TearDown();
        SetUp();
        const int shift = channels >= 4 ? 2 : channels >= 2 ? 1 : 0;
        std::vector<int16_t> expected(kSamples, 0);
        for (uint32_t c = 0; c < channels; c++) {
            // The second channel of five points nowhere.
            const uint32_t p = channels == 5 && c == 1 ? 0 : kSrc + 0x400 * c;
            WriteGuestU32(p, kSrc + 0x4000 + 4 * c);
            if (p == 0)
                continue;
            for (uint32_t j = 0; j < kSamples; j++) {
                const int16_t s = j < 6 ? extremes[j] : static_cast<int16_t>((j * 977 + c * 3001) * 13);
                WriteGuestU16(static_cast<uint16_t>(s), p + 2 * j);
                expected[j] = static_cast<int16_t>(expected[j] + (s >> shift));
            }
        }
        Fill(kDest, kSamples * 4 + 4);
        std::string source = "main:\n";
        source += Call("sceP3da.sceP3daBridgeInit", {1, 2});
        source += Call("sceP3da.sceP3daBridgeCore", {0x1234, channels, kSamples, kSrc + 0x4000, kDest});
        source += Call("sceP3da.sceP3daBridgeExit");
        source += "    SYS(done)\n";
        RunMain(source);
        EXPECT_EQ(Results(), std::vector<uint32_t>(3, 0));
        for (uint32_t j = 0; j < kSamples; j++) {
            EXPECT_EQ(static_cast<int16_t>(ReadGuestU16(kDest + 4 * j)), expected[j]) << j;
            EXPECT_EQ(static_cast<int16_t>(ReadGuestU16(kDest + 4 * j + 2)), expected[j]) << j;
        }
        EXPECT_EQ(ReadGuestU32(kDest + kSamples * 4), kFill);
        const auto &records = kernel_test::Records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_GE(records[1].ticks - records[0].ticks, 240u * kCyclesPerUs);
    }
}

// With the input table or the output outside guest memory nothing is mixed, and the result is
// still delayed.
TEST_F(SmallModulesTest, ChannelMixerWithBadAddressesStillAnswersLate) {
    WriteGuestU32(kSrc, kSrc + 0x4000);
    Fill(kDest, 16);
    std::string source = "main:\n";
    source += Call("sceHprm.sceHprmIsRemoteExist");
    source += Call("sceP3da.sceP3daBridgeCore", {0, 1, 4, 0, kDest});
    source += Call("sceP3da.sceP3daBridgeCore", {0, 1, 4, kSrc + 0x4000, 0});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(3, 0));
    EXPECT_EQ(Get(kDest, 16), std::string(16, '\xA5'));
    const auto &records = kernel_test::Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_GE(records[1].ticks - records[0].ticks, 240u * kCyclesPerUs);
    EXPECT_GE(records[2].ticks - records[1].ticks, 240u * kCyclesPerUs);
}

TEST_F(SmallModulesTest, FixedAnswerRowsReturnZero) {
    std::string source = "main:\n";
    for (const char *row : {"sceGameUpdate.sceGameUpdateInit", "sceGameUpdate.sceGameUpdateRun",
                            "sceGameUpdate.sceGameUpdateAbort", "sceGameUpdate.sceGameUpdateTerm",
                            "sceUsbGps.sceUsbGpsOpen", "sceUsbGps.sceUsbGpsGetState"})
        source += Li("$v0", kFill) + Call(row);
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), std::vector<uint32_t>(6, 0));
}

}  // namespace
