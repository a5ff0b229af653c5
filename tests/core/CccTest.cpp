// The character-code module: its table against the row listing, Shift-JIS decoding and encoding
// against Python's codecs, whole-text conversions with tables generated the same way and loaded
// into guest memory as a guest would, checked against iconv, and the single-character, length,
// lookup and error-character calls through guest code.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/sceCcc.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kJisToUcs = 0x09000000;
constexpr uint32_t kUcsToJis = 0x09020000;
constexpr uint32_t kSource = 0x09100000;
constexpr uint32_t kDest = 0x09200000;
constexpr uint32_t kWord = 0x09300000;

std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

// The reference tables and code pairs of the oracle script, generated once per test.
struct SjisReference {
    test_support::TempDir dir;
    bool ok = false;
    SjisReference() {
        int status = -1;
        const std::string out = test_support::RunShell(
            "python3 " + test_support::ShellQuote(TestsDir() + "/core/oracles/sjis_tables.py") + " " +
                test_support::ShellQuote(dir.path()),
            &status);
        ok = status == 0;
        EXPECT_TRUE(ok) << "python3 must be installed: " << out;
    }
    std::string Read(const std::string &name) const { return test_support::ReadFile(dir / name); }
};

// Text through iconv; the exit status must be 0.
std::string Iconv(const std::string &text, const char *from, const char *to) {
    test_support::TempDir dir;
    const std::string in = dir.Write("in", text);
    int status = -1;
    const std::string out =
        test_support::RunShell(std::string("iconv -f ") + from + " -t " + to + " " + test_support::ShellQuote(in), &status);
    EXPECT_EQ(status, 0) << from << " -> " << to;
    return out;
}

void PutBytes(uint32_t address, const std::string &bytes) {
    std::memcpy(GetPointerRange(address, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
}

std::string GetBytes(uint32_t address, uint32_t size) {
    return std::string(reinterpret_cast<const char *>(GetPointerRange(address, size)), size);
}

// Guest code for one call with up to three immediate arguments whose result is recorded.
std::string Call(const std::string &name, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "    li $a0, 0x%x\n    li $a1, 0x%x\n    li $a2, 0x%x\n    CALL(sceCcc.%s)\n"
                  "    move $a0, $v0\n    SYS(record)\n",
                  a0, a1, a2, name.c_str());
    return text;
}

// The same for a call without a result.
std::string Do(const std::string &name, uint32_t a0 = 0, uint32_t a1 = 0) {
    const std::string call = Call(name, a0, a1);
    return call.substr(0, call.find("    move $a0"));
}

std::string Program(const std::string &calls) {
    return "main:\n" + calls + "    SYS(done)\n";
}

class CccTest : public device_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        __CccStartup();
        std::memset(GetPointerRange(0x09000000, 0x400000), 0, 0x400000);
    }
    void LoadTables(const SjisReference &reference) {
        PutBytes(kJisToUcs, reference.Read("jis_to_ucs.bin"));
        PutBytes(kUcsToJis, reference.Read("ucs_to_jis.bin"));
    }
};

class CccTablesTest : public hle_test::HLETest {};

TEST_F(CccTablesTest, EveryRowHasTheNidNameMasksAndWrapperOfTheListing) {
    const std::map<std::string, int> rowsSeen = hle_test::ExpectTablesMatchListing("devices/ccc_table.txt");
    EXPECT_EQ(rowsSeen, (std::map<std::string, int>{{"sceCcc", 28}}));
}

// Every double-byte code of shift_jis decodes to the JIS code euc_jp gives its character and
// encodes back to the same bytes; plane-2 codes of lead 0xF0 decode as shift_jis_2004 says.
TEST(SjisCodecTest, EveryDoubleByteCodeMatchesThePythonCodecs) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    std::istringstream pairs(reference.Read("pairs.txt"));
    std::string sjisHex;
    unsigned jis = 0, ucs = 0;
    int seen = 0;
    while (pairs >> sjisHex >> std::hex >> jis >> ucs) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(std::stoul(sjisHex.substr(0, 2), nullptr, 16)),
                                  static_cast<uint8_t>(std::stoul(sjisHex.substr(2, 2), nullptr, 16))};
        uint32_t position = 0;
        EXPECT_EQ(SjisDecodeNext(bytes, 2, &position), jis) << sjisHex;
        EXPECT_EQ(position, 2u) << sjisHex;
        if (bytes[0] < 0xF0) {
            uint8_t out[2] = {};
            EXPECT_EQ(SjisEncodeChar(out, jis), 2) << sjisHex;
            EXPECT_EQ(out[0], bytes[0]) << sjisHex;
            EXPECT_EQ(out[1], bytes[1]) << sjisHex;
        }
        seen++;
    }
    EXPECT_GT(seen, 7000) << "the oracle listed too few codes";
}

TEST(SjisCodecTest, SingleBytesErrorsAndTheEndOfTheBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t value;
        uint32_t consumed;
    };
    const Case cases[] = {
        {{0x41}, 0x41, 1},                  // ASCII
        {{0xB1}, 0xB1, 1},                  // half-width katakana
        {{0xFD, 0x40}, 0xFD, 1},            // no lead byte from 0xFD
        {{0x80, 0x40}, kSjisDecodeError, 1},
        {{0x81, 0x3F}, kSjisDecodeError, 2},
        {{0x81, 0x7F}, kSjisDecodeError, 2},
        {{0x81, 0xFD}, kSjisDecodeError, 2},
        {{0x81}, kSjisDecodeError, 1},      // the trail byte lies past the end, where 0 is read
        {{0x81, 0x00, 0x42}, kSjisDecodeError, 1},  // a 0 trail byte is the terminator
        {{0xF0, 0x40}, 0xA121, 2},          // extended row 0x87 read as 0x81
        {{0xF4, 0x40}, 0xAF21, 2},          // extended row 0xCD read as 0x8F
        {{0xF0, 0x9F}, 0xA821, 2},
    };
    for (const Case &c : cases) {
        uint32_t position = 0;
        EXPECT_EQ(SjisDecodeNext(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &position), c.value)
            << std::hex << int(c.bytes[0]);
        EXPECT_EQ(position, c.consumed) << std::hex << int(c.bytes[0]);
    }
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_EQ(SjisEncodeChar(out, 0x2121), 2);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], 0x40);
    EXPECT_EQ(SjisEncodeChar(out, 0x2221), 2);
    EXPECT_EQ(out[1], 0x9F);
    // Without a lead byte only the trail byte is written, and only it is counted.
    out[1] = 0xEE;
    EXPECT_EQ(SjisEncodeChar(out, 0x7F21), 1);
    EXPECT_EQ(out[0], 0x21 + 0x1F);  // row 0x5F is odd
    EXPECT_EQ(out[1], 0xEE);
}

// Kana, kanji, full-width and half-width forms and ASCII (no backslash or tilde, whose
// Shift-JIS meaning differs between iconv and the tables).
const std::string kText = "Ccc: あいう漢字テスト、ＡＢＣ１２３ ｱｲｳ end";

TEST_F(CccTest, WholeTextsConvertBetweenTheThreeEncodingsAsIconvDoes) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    LoadTables(reference);
    const std::string sjis = Iconv(kText, "UTF-8", "SHIFT_JIS");
    const std::string utf16 = Iconv(kText, "UTF-8", "UTF-16LE");
    ASSERT_FALSE(sjis.empty());
    const uint32_t characters = static_cast<uint32_t>(utf16.size() / 2);
    const uint32_t utf8In = kSource, sjisIn = kSource + 0x1000, utf16In = kSource + 0x2000;
    PutBytes(utf8In, kText + '\0');
    PutBytes(sjisIn, sjis + '\0');
    PutBytes(utf16In, utf16 + std::string(2, '\0'));
    const uint32_t out = kDest;
    RunMain(Program(Do("sceCccSetTable", kJisToUcs, kUcsToJis) +
                    Call("sceCccUTF8toSJIS", out, 0x100, utf8In) +
                    Call("sceCccUTF16toSJIS", out + 0x100, 0x100, utf16In) +
                    Call("sceCccSJIStoUTF8", out + 0x200, 0x100, sjisIn) +
                    Call("sceCccSJIStoUTF16", out + 0x300, 0x100, sjisIn) +
                    Call("sceCccUTF8toUTF16", out + 0x400, 0x100, utf8In) +
                    Call("sceCccUTF16toUTF8", out + 0x500, 0x100, utf16In) +
                    Call("sceCccStrlenUTF8", utf8In) + Call("sceCccStrlenUTF16", utf16In) +
                    Call("sceCccStrlenSJIS", sjisIn)));
    EXPECT_EQ(Results(), std::vector<uint32_t>(9, characters));
    EXPECT_EQ(GetBytes(out, static_cast<uint32_t>(sjis.size()) + 1), sjis + '\0');
    EXPECT_EQ(GetBytes(out + 0x100, static_cast<uint32_t>(sjis.size()) + 1), sjis + '\0');
    EXPECT_EQ(GetBytes(out + 0x200, static_cast<uint32_t>(kText.size()) + 1), kText + '\0');
    EXPECT_EQ(GetBytes(out + 0x300, static_cast<uint32_t>(utf16.size()) + 2), utf16 + std::string(2, '\0'));
    EXPECT_EQ(GetBytes(out + 0x400, static_cast<uint32_t>(utf16.size()) + 2), utf16 + std::string(2, '\0'));
    EXPECT_EQ(GetBytes(out + 0x500, static_cast<uint32_t>(kText.size()) + 1), kText + '\0');
}

// A short destination keeps room for the terminator, counts only whole characters written and
// never writes past its size; a character that needs two units does not fit in the last one.
TEST_F(CccTest, ConversionsStopBeforeTheDestinationIsFull) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    LoadTables(reference);
    PutBytes(kSource, std::string("abc\0", 4));
    PutBytes(kSource + 0x10, "\xe3\x81\x82\xe3\x81\x84" + std::string(1, '\0'));         // あい
    PutBytes(kSource + 0x20, std::string("a\0\x3d\xd8\x00\xde\0\0", 8));                  // a U+1F600
    std::memset(GetPointerRange(kDest, 0x100), 0xEE, 0x100);
    RunMain(Program(Do("sceCccSetTable", kJisToUcs, kUcsToJis) +
                    Call("sceCccUTF8toUTF16", kDest, 6, kSource) +
                    Call("sceCccUTF8toUTF16", kDest + 0x10, 7, kSource) +         // odd size: 6
                    Call("sceCccUTF8toSJIS", kDest + 0x20, 4, kSource + 0x10) +   // あ fits, い does not
                    Call("sceCccUTF16toUTF8", kDest + 0x30, 5, kSource + 0x20) +  // U+1F600 takes 4
                    Call("sceCccUTF16toUTF8", kDest + 0x40, 6, kSource + 0x20) +
                    Call("sceCccUTF8toUTF16", kDest + 0x50, 0, kSource) +
                    Call("sceCccUTF8toUTF16", kDest + 0x60, -4, kSource)));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{2, 2, 1, 1, 2, 0, 0}));
    EXPECT_EQ(GetBytes(kDest, 8), std::string("a\0b\0\0\0\xee\xee", 8));
    EXPECT_EQ(GetBytes(kDest + 0x10, 8), std::string("a\0b\0\0\0\xee\xee", 8));
    EXPECT_EQ(GetBytes(kDest + 0x20, 4), std::string("\x82\xa0\0\xee", 4));
    EXPECT_EQ(GetBytes(kDest + 0x30, 3), std::string("a\0\xee", 3));
    EXPECT_EQ(GetBytes(kDest + 0x40, 6), std::string("a\xf0\x9f\x98\x80\0", 6));
    EXPECT_EQ(GetBytes(kDest + 0x50, 1), "\xee");
    EXPECT_EQ(GetBytes(kDest + 0x60, 1), "\xee");
}

// Bad pointers and missing tables give 0 and write nothing; a table reaching past the end of
// a memory window is not loaded; a source at the end of a window ends there; a destination at
// the end of a window is cut at the end.
TEST_F(CccTest, RefusalsAndTheEndOfMemory) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    LoadTables(reference);
    const uint32_t memoryEnd = 0x04800000;  // the end of the video-memory window
    PutBytes(kSource, std::string("abc\0", 4));
    std::memset(GetPointerRange(kDest, 0x10), 0xEE, 0x10);
    const uint32_t lastBytes = memoryEnd - 4;
    PutBytes(lastBytes, "wxyz");
    std::memset(GetPointerRange(memoryEnd - 0x20, 0x1C), 0xEE, 0x1C);
    RunMain(Program(Call("sceCccUTF8toSJIS", kDest, 16, kSource) +                  // no table yet
                    Call("sceCccSJIStoUTF16", kDest, 16, kSource) +
                    Do("sceCccSetTable", kJisToUcs, memoryEnd - 0x10000) +          // UCS table too short
                    Call("sceCccUTF8toSJIS", kDest, 16, kSource) +
                    Call("sceCccUCStoJIS", 0x3042, 0x12345) +
                    Call("sceCccSJIStoUTF16", kDest, 16, kSource) +                // JIS table fine
                    Call("sceCccUTF8toUTF16", memoryEnd, 16, kSource) +
                    Call("sceCccUTF8toUTF16", kDest + 8, 16, memoryEnd) +
                    Call("sceCccStrlenUTF8", memoryEnd) +
                    Call("sceCccStrlenUTF8", lastBytes) + Call("sceCccStrlenSJIS", lastBytes) +
                    Call("sceCccUTF8toUTF16", memoryEnd - 0x20, 0x100, lastBytes) +
                    Call("sceCccUTF8toUTF16", memoryEnd - 6, 100, kSource)));       // a, b and the end
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 0x12345, 3, 0, 0, 0, 4, 4, 4, 2}));
    EXPECT_EQ(GetBytes(kDest, 16), std::string("a\0b\0c\0\0\0", 8) + std::string(8, '\xee'));
    EXPECT_EQ(GetBytes(memoryEnd - 0x20, 12), std::string("w\0x\0y\0z\0\0\0\xee\xee", 12));
    EXPECT_EQ(GetBytes(memoryEnd - 6, 6), std::string("a\0b\0\0\0", 6));
}

std::string SetWord(uint32_t word, uint32_t value) {
    char text[128];
    std::snprintf(text, sizeof(text), "    li $t0, 0x%x\n    li $t1, 0x%x\n    sw $t0, 0($t1)\n", value, word);
    return text;
}

// Single characters move the guest's pointer word by what they wrote or read; error characters
// stand in for what cannot be decoded or mapped; lookups fall back to the alternative.
TEST_F(CccTest, SingleCharactersLookupsAndErrorCharacters) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    LoadTables(reference);
    const uint32_t memoryEnd = 0x04800000;  // the end of the video-memory window
    PutBytes(kSource, std::string("\x3d\xd8\x00\xde\x41\x00", 6));
    PutBytes(kSource + 0x10, "\xf0\x40\x80\x81\x40");
    PutBytes(kSource + 0x20, "\xe3\x81\x82\x41");
    PutBytes(kSource + 0x30, "\xf0\x9f\x98\x80\x41");                         // U+1F600 A
    PutBytes(kSource + 0x40, std::string("\x81\xad\x80\x41\0", 5));           // unmapped, error, A
    std::memset(GetPointerRange(kDest, 0x100), 0xEE, 0x100);
    const std::string calls =
        Do("sceCccSetTable", kJisToUcs, kUcsToJis) + Call("sceCccSetErrorCharUTF16", 0x13013) + Call("sceCccSetErrorCharUTF16", 0x3013) +
        SetWord(kWord, kDest) + Do("sceCccEncodeUTF16", kWord, 0x1F600) + Do("sceCccEncodeUTF16", kWord, 0xFF01) +
        Do("sceCccEncodeUTF16", kWord, 0xD800) + Do("sceCccEncodeUTF16", kWord, 0x110000) +
        SetWord(kWord + 4, kDest + 0x10) + Call("sceCccEncodeUTF8", kWord + 4, 0x3042) +
        SetWord(kWord + 8, kDest + 0x20) + Call("sceCccEncodeSJIS", kWord + 8, 0x2121) +
        Call("sceCccEncodeSJIS", kWord + 8, 0x2221) + Call("sceCccEncodeSJIS", kWord + 8, 0x41) +
        SetWord(kWord + 12, kSource) + Call("sceCccDecodeUTF16", kWord + 12) + Call("sceCccDecodeUTF16", kWord + 12) +
        Call("sceCccSetErrorCharSJIS", 0x12345) + Call("sceCccSetErrorCharSJIS", 0x3F) +
        SetWord(kWord + 16, kSource + 0x10) + Call("sceCccDecodeSJIS", kWord + 16) +
        Call("sceCccDecodeSJIS", kWord + 16) + Call("sceCccDecodeSJIS", kWord + 16) +
        SetWord(kWord + 20, kSource + 0x20) + Call("sceCccDecodeUTF8", kWord + 20) + Call("sceCccDecodeUTF8", kWord + 20) +
        SetWord(kWord + 24, 0) + Call("sceCccDecodeSJIS", kWord + 24) + Call("sceCccEncodeUTF8", memoryEnd, 0x41) +
        SetWord(kWord + 28, memoryEnd - 2) + Call("sceCccEncodeUTF8", kWord + 28, 0x3042) +
        Call("sceCccUTF8toSJIS", kDest + 0x40, 16, kSource + 0x30) +
        Call("sceCccSJIStoUTF16", kDest + 0x50, 16, kSource + 0x40) +
        Call("sceCccUCStoJIS", 0x3042, 0x12345) + Call("sceCccUCStoJIS", 0x1F600, 0x12345) +
        Call("sceCccJIStoUCS", 0x12422, 0x12345) + Call("sceCccJIStoUCS", 0x2F7F, 0x12345) +
        Call("sceCccIsValidUTF8", 0) + Call("sceCccIsValidJIS", 5) + Call("sceCccIsValidUnicode", 0x80000000) +
        Call("sceCccSetErrorCharUTF8", 0x41) + Call("sceCccSetErrorCharUTF8", 0);
    RunMain(Program(calls));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0x3013, kDest + 0x13, kDest + 0x22, kDest + 0x24, kDest + 0x25,
                                                0x1F600, 0x41, 0, 0x2345, 0xA121, 0x3F, 0x2121, 0x3042, 0x41, 0, 0,
                                                0, 2, 3, 0x2422, 0x2345, 0x3042, 0x12345, 0, 1, 1, 0, 0x41}));
    // U+1F600 as a pair, U+FF01 as one unit, a surrogate and a value past Unicode as the error.
    EXPECT_EQ(GetBytes(kDest, 10), std::string("\x3d\xd8\x00\xde\x01\xff\x13\x30\x13\x30", 10));
    EXPECT_EQ(ReadGuestU32(kWord), kDest + 10);
    EXPECT_EQ(GetBytes(kDest + 0x10, 4), "\xe3\x81\x82\xee");
    EXPECT_EQ(GetBytes(kDest + 0x20, 6), "\x81\x40\x81\x9f\x41\xee");
    EXPECT_EQ(ReadGuestU32(kWord + 12), kSource + 6);
    EXPECT_EQ(ReadGuestU32(kWord + 16), kSource + 0x15);
    EXPECT_EQ(ReadGuestU32(kWord + 20), kSource + 0x24);
    EXPECT_EQ(ReadGuestU32(kWord + 28), memoryEnd - 2) << "a character that does not fit moved the pointer";
    EXPECT_EQ(GetBytes(kDest + 0x40, 3), std::string("?A\0", 3));
    EXPECT_EQ(GetBytes(kDest + 0x50, 8), std::string("\x13\x30\x13\x30\x41\0\0\0", 8));
}

// A text whose last character is cut short by the terminator (a lead byte or a lead surrogate
// before the 0) ends there: the unfinished character is one error character and nothing after
// the 0 is read, by the lengths, the conversions and the single-character decoders alike.
TEST_F(CccTest, ACharacterCutShortByTheTerminatorEndsTheText) {
    SjisReference reference;
    ASSERT_TRUE(reference.ok);
    LoadTables(reference);
    const uint32_t sjis = kSource, utf16 = kSource + 0x10;
    PutBytes(sjis, std::string("\x41\x81\0\x42\x43\0", 6));
    PutBytes(utf16, std::string("\x41\0\x3d\xd8\0\0\x42\0\x43\0\0\0", 12));
    std::memset(GetPointerRange(kDest, 0x100), 0xEE, 0x100);
    RunMain(Program(Do("sceCccSetTable", kJisToUcs, kUcsToJis) + Call("sceCccSetErrorCharUTF8", '?') +
                    Call("sceCccSetErrorCharUTF16", 0x3013) + Call("sceCccSetErrorCharSJIS", 0x2121) +
                    Call("sceCccStrlenSJIS", sjis) + Call("sceCccStrlenUTF16", utf16) +
                    Call("sceCccSJIStoUTF8", kDest, 16, sjis) + Call("sceCccSJIStoUTF16", kDest + 0x10, 16, sjis) +
                    Call("sceCccUTF16toUTF8", kDest + 0x20, 16, utf16) +
                    Call("sceCccUTF16toSJIS", kDest + 0x30, 16, utf16) +
                    SetWord(kWord, sjis + 1) + Call("sceCccDecodeSJIS", kWord) +
                    SetWord(kWord + 4, utf16 + 2) + Call("sceCccDecodeUTF16", kWord + 4)));
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 0, 0, 2, 2, 2, 2, 2, 2, 0x2121, 0x3013}));
    EXPECT_EQ(GetBytes(kDest, 4), std::string("A?\0\xee", 4));
    EXPECT_EQ(GetBytes(kDest + 0x10, 7), std::string("A\0\x13\x30\0\0\xee", 7));
    EXPECT_EQ(GetBytes(kDest + 0x20, 4), std::string("A?\0\xee", 4));
    EXPECT_EQ(GetBytes(kDest + 0x30, 5), std::string("A\x81\x40\0\xee", 5));
    EXPECT_EQ(ReadGuestU32(kWord), sjis + 2) << "the decoder took the terminator as a trail byte";
    EXPECT_EQ(ReadGuestU32(kWord + 4), utf16 + 4) << "the decoder took the terminator as a trail surrogate";
}

// The memory watches see the source bytes read, terminator included, and the destination bytes
// written, terminator included, and nothing beyond either.
TEST_F(CccTest, TheWatchesSeeTheBytesReadAndWritten) {
    PutBytes(kSource, std::string("abc\0xyz", 8));
    ClearMemoryWatches();
    AddMemoryWatch({kSource + 3, kSource + 4, kWatchRead, 0, 0});
    AddMemoryWatch({kSource + 4, kSource + 8, kWatchRead, 0, 0});
    AddMemoryWatch({kDest + 6, kDest + 8, kWatchWrite, 0, 0});
    AddMemoryWatch({kDest + 8, kDest + 16, kWatchWrite, 0, 0});
    RunMain(Program(Call("sceCccUTF8toUTF16", kDest, 16, kSource)));
    EXPECT_EQ(Results(), std::vector<uint32_t>{3});
    const std::vector<MemoryWatch> watches = ListMemoryWatches();
    ClearMemoryWatches();
    ASSERT_EQ(watches.size(), 4u);
    EXPECT_EQ(watches[0].hits, 1u) << "the terminator read";
    EXPECT_EQ(watches[1].hits, 0u) << "read past the terminator";
    EXPECT_EQ(watches[2].hits, 1u) << "the terminator written";
    EXPECT_EQ(watches[3].hits, 0u) << "written past the terminator";
}

}  // namespace
