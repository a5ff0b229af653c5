// PARAM.SFO images: our writer against an independent python writer (tests/core/oracles/
// sfo_writer.py), the reader on its images, and images whose offsets leave the buffer.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/ELF/ParamSFO.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;

// The python writer's image of the entry lines ("key kind max value").
std::vector<uint8_t> OracleImage(const std::string &lines, const std::string &flags = "") {
    // Finds the script beside this source file, so the result does not depend on the working
    // directory.
    const std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/')) + "/oracles/sfo_writer.py";
    int status = -1;
    // "printf %s" passes the lines through as they are, without acting on a percent sign or
    // backslash in them. The flags are left unquoted so that "--version 0x102" arrives as two
    // arguments.
    const std::string hex =
        RunShell("printf %s " + ShellQuote(lines) + " | python3 " + ShellQuote(script) + " " + flags, &status);
    EXPECT_EQ(status, 0) << "python3 must be installed: " << hex;
    std::vector<uint8_t> out;
    // Two digits make one byte, up to the newline; the i + 1 test keeps a lone last digit from
    // being read as a pair.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// WriteToBuffer hands over an array the caller must free with delete[], so it is copied into a
// vector first.
std::vector<uint8_t> Written(const ParamSFO &sfo) {
    uint8_t *image = nullptr;
    size_t size = 0;
    EXPECT_TRUE(sfo.WriteToBuffer(&image, &size));
    std::vector<uint8_t> out(image, image + size);
    delete[] image;
    return out;
}

// Copies the four bytes because the offset need not suit a uint32_t pointer. The value is in host
// order, which matches the little-endian image on a little-endian host. The caller must keep at +
// 4 within the image.
uint32_t Word(const std::vector<uint8_t> &image, size_t at) {
    uint32_t v;
    memcpy(&v, image.data() + at, 4);
    return v;
}

TEST(ParamSFOTest, TheWriterLaysOutKeysInByteOrderAsTheOracleDoes) {
    ParamSFO sfo;
    sfo.SetString("TITLE", "Abc", 128);
    sfo.SetInt("PARENTAL_LEVEL", 5, 4);
    const std::vector<uint8_t> image = Written(sfo);
    EXPECT_EQ(image, OracleImage("TITLE s 128 Abc\nPARENTAL_LEVEL i 4 5\n"));
    // 20 bytes of header and two 16-byte index entries put the keys at 52. "PARENTAL_LEVEL" and
    // "TITLE" with their terminators take 15 + 6 = 21 bytes, padded to 24, so the data starts at
    // 76. Slots of 4 and 128 bytes end it at 208. TITLE was set first but comes second in the
    // image.
    ASSERT_EQ(image.size(), 208u);
    EXPECT_EQ(Word(image, 8), 52u);
    EXPECT_EQ(Word(image, 12), 76u);
    EXPECT_EQ(Word(image, 16), 2u);
    // entry 1: key offset 15, text, used 4, maximum 128, data offset 4
    EXPECT_EQ(Word(image, 36), 0x0204000Fu);
    EXPECT_EQ(Word(image, 40), 4u);
    EXPECT_EQ(Word(image, 44), 128u);
    EXPECT_EQ(Word(image, 48), 4u);
    // The result is an offset into the whole image: data table 76 plus TITLE's data offset 4. A
    // key that is just the start of a stored one is not found.
    EXPECT_EQ(ParamSFO::FindValueOffset(image.data(), image.size(), "TITLE"), 80);
    EXPECT_EQ(ParamSFO::FindValueOffset(image.data(), image.size(), "PARENTAL_LEVEL"), 76);
    EXPECT_EQ(ParamSFO::FindValueOffset(image.data(), image.size(), "TITL"), -1);

    // Unsigned byte order: 0xC3 sorts after 'Z', a prefix before its longer key.
    ParamSFO mixed;
    // Set out of order on purpose. The sorted image has A, SAVEDATA, SAVEDATA_PARAMS and then the
    // key starting with 0xC3, which a signed comparison would put first.
    mixed.SetBytes("SAVEDATA_PARAMS", reinterpret_cast<const uint8_t *>("\x01\x02\x03"), 3, 8);
    mixed.SetString("\xC3\xA9T", "x", 4);
    mixed.SetString("SAVEDATA", "", 4);
    mixed.SetInt("A", -2, 4);
    EXPECT_EQ(Written(mixed),
              OracleImage("SAVEDATA_PARAMS b 8 010203\n\xC3\xA9T s 4 x\nSAVEDATA s 4 \nA i 4 -2\n"));
}

TEST(ParamSFOTest, TheReaderTakesTheOraclesImagesWithTheirKinds) {
    const std::vector<uint8_t> image = OracleImage(
        "DISC_ID s 16 ULUS10000\nPARENTAL_LEVEL i 4 5\nSAVEDATA_PARAMS b 128 00ff10\nEMPTY b 4 -\n");
    ParamSFO sfo;
    // Values present before the read show that it merges: OTHER survives, while DISC_ID changes
    // from integer to text and GetInt then answers 0.
    sfo.SetString("OTHER", "kept", 8);
    sfo.SetInt("DISC_ID", 7, 4);
    ASSERT_TRUE(sfo.ReadFromBuffer(image.data(), image.size()));
    EXPECT_EQ(sfo.GetString("DISC_ID"), "ULUS10000");
    EXPECT_EQ(sfo.GetInt("DISC_ID"), 0);
    EXPECT_EQ(sfo.Values().at("DISC_ID").integer, 7) << "the integer field stays as it was";
    EXPECT_EQ(sfo.GetInt("PARENTAL_LEVEL"), 5);
    EXPECT_EQ(sfo.GetString("PARENTAL_LEVEL"), "");
    EXPECT_EQ(sfo.GetInt("DISC_ID_"), 0);
    EXPECT_EQ(sfo.GetString("OTHER"), "kept");
    // 99 marks a size that was not written. An empty value sets it to 0, an absent key leaves it
    // alone, and both return null.
    uint32_t size = 99;
    const uint8_t *bytes = sfo.GetBytes("SAVEDATA_PARAMS", &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
    EXPECT_EQ(sfo.Values().at("SAVEDATA_PARAMS").maxLength, 128);
    size = 99;
    EXPECT_EQ(sfo.GetBytes("EMPTY", &size), nullptr);
    EXPECT_EQ(size, 0u);
    size = 99;
    EXPECT_EQ(sfo.GetBytes("ABSENT", &size), nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(sfo.GetBytes("DISC_ID", &size), nullptr);

    // Read into an empty map and written again, the image is the oracle's.
    ParamSFO again;
    // A new object is needed because the first one also holds OTHER, which would be written into
    // the image.
    ASSERT_TRUE(again.ReadFromBuffer(image.data(), image.size()));
    EXPECT_EQ(Written(again), image);
}

TEST(ParamSFOTest, ShortOrForeignImagesAreRefusedAndAnotherVersionOnlyWarns) {
    std::vector<uint8_t> image = OracleImage("TITLE s 8 Abc\n");
    ParamSFO sfo;
    // One byte less than the 20-byte header.
    EXPECT_FALSE(sfo.ReadFromBuffer(image.data(), 19));
    std::vector<uint8_t> foreign = image;
    foreign[0] = 0x01;  // 0x46535001
    EXPECT_FALSE(sfo.ReadFromBuffer(foreign.data(), foreign.size()));
    EXPECT_EQ(ParamSFO::FindValueOffset(foreign.data(), foreign.size(), "TITLE"), -1);
    EXPECT_TRUE(sfo.Values().empty());

    const std::vector<uint8_t> v102 = OracleImage("TITLE s 8 Abc\n", "--version 0x102");
    LogCapture log;
    ASSERT_TRUE(sfo.ReadFromBuffer(v102.data(), v102.size()));
    EXPECT_TRUE(log.Contains("W[LOAD]: Unexpected SFO header version: 00000102"));
    EXPECT_EQ(sfo.GetString("TITLE"), "Abc");
    // The sole key's value lies at the very start of the data table, whose offset is the word at
    // 12.
    EXPECT_EQ(ParamSFO::FindValueOffset(v102.data(), v102.size(), "TITLE"), Word(v102, 12) + 0);
}

TEST(ParamSFOTest, ImagesWhoseIndexKeysOrValuesLeaveTheBufferAreRefusedWhole) {
    const std::vector<uint8_t> good = OracleImage("A i 4 1\nTITLE s 8 Abc\n");
    // Index entry 1 starts at 36; the key table at 52, the data table at 60.
    struct Case {
        const char *what;
        size_t at;
        uint32_t word;
    };
    // Each case overwrites one word. Entry 1 keeps its key offset and kind at 36, its slot size at
    // 44 and its data offset at 48. With the data table at 0xFFFFFFFC, adding TITLE's offset 4 in
    // 32 bits would wrap to 0 and look valid.
    const Case cases[] = {
        {"entry count past the end", 16, 0x10000000},
        {"key offset past the key table", 36, 0x02040100},
        {"data offset past the end", 48, 0x7FFFFFF0},
        {"data table at the top of the address range", 12, 0xFFFFFFFC},
        {"key table past the end", 8, 0xFFFFFFF0},
        {"value slot past the end", 44, 0x100},
        {"value slot the size of the address range", 44, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = good;
        memcpy(image.data() + c.at, &c.word, 4);
        ParamSFO sfo;
        sfo.SetInt("KEEP", 3, 4);
        EXPECT_FALSE(sfo.ReadFromBuffer(image.data(), image.size()));
        // Entry 0 is intact in several of these images, so a size of 1 shows that it was not
        // stored before entry 1 was found bad.
        EXPECT_EQ(sfo.Values().size(), 1u);
    }
    // A text with no terminator before the end of the buffer, and a byte value longer than it.
    std::vector<uint8_t> image = good;
    ParamSFO sfo;
    // The image is 72 bytes: data at 60, a 4-byte integer, then TITLE's slot at 64. Cut to 67
    // bytes it ends right after "Abc", before the terminator.
    EXPECT_FALSE(sfo.ReadFromBuffer(image.data(), image.size() - 5));
    const std::vector<uint8_t> blob = OracleImage("B b 8 0102030405060708\n");
    EXPECT_FALSE(sfo.ReadFromBuffer(blob.data(), blob.size() - 1));
    EXPECT_TRUE(sfo.ReadFromBuffer(blob.data(), blob.size()));
    // 40 bytes end inside index entry 1, which runs from 36 to 52.
    EXPECT_EQ(ParamSFO::FindValueOffset(good.data(), 40, "TITLE"), -1);
}

TEST(ParamSFOTest, TheWriterCutsValuesToTheirSlots) {
    ParamSFO sfo;
    sfo.SetString("T", "abcdefgh", 4);
    sfo.SetBytes("B", reinterpret_cast<const uint8_t *>("123456"), 6, 2);
    // A slot of 0 bytes for an integer must still give an image that reads back; the value itself
    // is not checked.
    sfo.SetInt("I", 0x11223344, 0);
    const std::vector<uint8_t> image = Written(sfo);
    ParamSFO back;
    ASSERT_TRUE(back.ReadFromBuffer(image.data(), image.size()));
    // A text gives up one byte of its slot to the terminator, so 4 bytes hold "abc"; the byte
    // value below fills its 2 bytes with data.
    EXPECT_EQ(back.GetString("T"), "abc");
    uint32_t size = 0;
    const uint8_t *bytes = back.GetBytes("B", &size);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(memcmp(bytes, "12", 2), 0);
}

}  // namespace
