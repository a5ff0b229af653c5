/*
 * Builds small PGF fonts, loads them with PgfFont and checks the decoded glyphs, the metrics
 * written to guest memory and the pixels drawn there. Most fonts start as PGM pictures and a JSON
 * recipe that a python script turns into a file, so the pictures must be written before the font
 * is made; a few are packed bit by bit here to control the exact end of the data. Drawing reads an
 * image record from guest memory, which has to be filled in first. The tests share fixed guest
 * addresses and refill them with a known byte, so that a stray or missing write shows up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Font/PGF.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingGpu.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::ShellQuote;

// Three areas 4 KiB apart: the information records, the image record and the pixels. The largest
// buffer drawn here is 96 × 16 = 1536 bytes, so they do not overlap.
constexpr uint32_t kInfo = 0x08800000;
constexpr uint32_t kImage = 0x08801000;
constexpr uint32_t kBuffer = 0x08802000;

// Cuts this file's own path at its last "/core/", so an earlier folder of that name higher up does
// no harm.
std::string TestsDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/core/"));
}

std::string Python() { return "/usr/bin/python3 " + ShellQuote(TestsDir() + "/core/oracles/make_pgf.py"); }

using Bitmap = std::vector<uint8_t>;  // rows, 8-bit coverage

// Coverage that mixes long runs, short runs and single values, all multiples of 17.
Bitmap Pattern(int w, int h, int seed) {
    Bitmap b(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A value from 0 to 15; times 17 it repeats its nibble, as 9 becomes 153 or 0x99. The
            // font stores four bits per pixel, so values of this form survive encoding and
            // decoding without rounding.
            int v = (x * 3 + y * 5 + seed + (x * y) % 7) % 16;
            if ((y + seed) % 4 == 0)
                v = 15;  // a whole row of one value
            // Comes after the full-row rule and wins where both apply, so such a row holds one
            // long run of 15 and then one of 0.
            if (x > w / 2 && y % 3 == 1)
                v = 0;
            b[y * w + x] = static_cast<uint8_t>(v * 17);
        }
    }
    return b;
}

int32_t S32(uint32_t address) { return static_cast<int32_t>(ReadGuestU32(address)); }

// Little-endian bit writer for fonts assembled by hand, independent of the fixture script.
struct Bits {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    // Packs the lowest bit first and adds a zero byte whenever the position passes the end. After
    // 14 zero bits, a 7-bit 17 puts its low two bits at the top of byte 1, which becomes 0x40, and
    // the rest in byte 2, which becomes 0x04.
    void Put(uint64_t value, int width) {
        for (int i = 0; i < width; ++i, ++pos) {
            if (pos / 8 >= bytes.size())
                bytes.push_back(0);
            if ((value >> i) & 1)
                bytes[pos / 8] |= static_cast<uint8_t>(1 << (pos % 8));
        }
    }
};

// A one-glyph font for code 'A': no metric tables or shadow map, inline metrics, and exactly the
// given bitmap nibbles as the last bytes of the file.
std::vector<uint8_t> HandFont(int w, int h, int flags, const std::vector<int> &nibbles) {
    // The file is this 392-byte header, then the character map, the pointer table and the glyph
    // record, with no gaps between them.
    std::vector<uint8_t> file(392, 0);
    auto put32 = [&](size_t at, int32_t v) { memcpy(file.data() + at, &v, 4); };
    put32(8, 2);
    put32(16, 1);   // character map entries
    put32(20, 1);   // glyphs
    put32(24, 8);   // bits per map entry
    put32(28, 32);  // bits per pointer
    // The first code the map covers, so 'A' is offset 0 in it.
    file[182] = 'A';
    file.insert(file.end(), {0, 0, 0, 0});  // map: code 'A' -> glyph 0
    file.insert(file.end(), {0, 0, 0, 0});  // pointer 0
    // The fields before the metrics add up to 14 + 7 + 7 + 14 + 6 + 16 = 64 bits and the metrics
    // to 256, so the bitmap starts on a byte boundary, 40 bytes into the record.
    Bits g;
    g.Put(0, 14);
    g.Put(w, 7);
    g.Put(h, 7);
    g.Put(0, 14);
    g.Put(flags, 6);
    g.Put(0, 16);
    for (int i = 0; i < 8; ++i)
        g.Put(0, 32);  // four inline metric pairs
    // The first nibble of a pair takes the low half of its byte: 7, 15 is stored as 0xF7. An even
    // number of nibbles fills the last byte, which the tests about the end of the data rely on.
    for (int n : nibbles)
        g.Put(n, 4);
    file.insert(file.end(), g.bytes.begin(), g.bytes.end());
    return file;
}

// Gives each test guest memory and a temporary folder of its own, plus helpers that make fonts and
// move data between the host and the guest.
class PgfFontTest : public guest_test::GuestMemoryTest {
protected:
    // Binary PGM: a text header with the size and the maximum 255, then one byte per pixel, row by
    // row, which is the layout of Bitmap.
    std::string WritePgm(const std::string &name, int w, int h, const Bitmap &pixels) {
        std::string text = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        text.append(pixels.begin(), pixels.end());
        return dir_.Write(name, text);
    }
    // Writes a font with the fixture script; "$D/" in the recipe stands for the temporary folder.
    std::vector<uint8_t> MakeFont(std::string recipe) {
        for (size_t at; (at = recipe.find("$D/")) != std::string::npos;)
            recipe.replace(at, 3, dir_.path() + "/");
        dir_.Write("font.json", recipe);
        int status = -1;
        // Error output is merged into the log, so a python traceback appears in the failure
        // message.
        std::string log = test_support::RunShell(Python() + " font " + ShellQuote(dir_ / "font.json") + " " +
                                                     ShellQuote(dir_ / "font.pgf") + " 2>&1",
                                                 &status);
        EXPECT_EQ(status, 0) << log;
        std::string bytes = test_support::ReadFile(dir_ / "font.pgf");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Fills in the record DrawCharacter reads: three 32-bit words, three 16-bit sizes at 12, 14
    // and 16, and the buffer's address at 20. x and y count in 64ths of a pixel, so 0x41 is one
    // pixel and 1/64.
    void WriteGlyphImage(int format, int32_t x, int32_t y, int bufferWidth, int bufferHeight, int bytesPerLine) {
        WriteGuestU32(static_cast<uint32_t>(format), kImage);
        WriteGuestU32(static_cast<uint32_t>(x), kImage + 4);
        WriteGuestU32(static_cast<uint32_t>(y), kImage + 8);
        WriteGuestU16(static_cast<uint16_t>(bufferWidth), kImage + 12);
        WriteGuestU16(static_cast<uint16_t>(bufferHeight), kImage + 14);
        WriteGuestU16(static_cast<uint16_t>(bytesPerLine), kImage + 16);
        WriteGuestU32(kBuffer, kImage + 20);
    }
    std::vector<uint8_t> GuestBytes(uint32_t address, uint32_t size) {
        std::vector<uint8_t> out(size);
        for (uint32_t i = 0; i < size; ++i)
            out[i] = ReadGuestU8(address + i);
        return out;
    }

    test_support::TempDir dir_;
};

TEST_F(PgfFontTest, DecodesEveryBitmapBackExactly) {
    struct Case {
        int w, h, direction;
        const char *encoding;
    };
    // Direction 1 stores the pixels row by row, 2 column by column. The sizes run from a single
    // pixel to 127, the largest a 7-bit field can hold.
    const Case cases[] = {
        {13, 9, 1, "mixed"}, {13, 9, 2, "mixed"}, {20, 6, 1, "runs"}, {7, 11, 2, "runs"},
        {9, 9, 1, "literals"}, {5, 17, 2, "literals"}, {1, 1, 1, "mixed"}, {127, 3, 1, "mixed"}, {2, 127, 2, "mixed"},
    };
    // Shadow tops with each value of the field's two high bits, which share bits with the bitmap.
    const int shadowTops[] = {5, 40, -20, -60};
    std::string glyphs;
    std::vector<Bitmap> bitmaps, shadows;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        bitmaps.push_back(Pattern(c.w, c.h, static_cast<int>(i)));
        // The shadow swaps width and height and uses another seed, so a mix-up of the two bitmaps
        // cannot pass.
        shadows.push_back(Pattern(c.h, c.w, static_cast<int>(i) + 5));
        const std::string n = std::to_string(i);
        WritePgm("g" + n + ".pgm", c.w, c.h, bitmaps.back());
        WritePgm("s" + n + ".pgm", c.h, c.w, shadows.back());
        // Glyph i names shadow i, which is looked up in slot i below. In seven bits the tops 5,
        // 40, -20 and -60 begin with 00, 01, 11 and 10, which covers the four values of the high
        // bits.
        glyphs += std::string(i ? "," : "") + R"({"pgm": "$D/g)" + n + R"(.pgm", "direction": )" +
                  std::to_string(c.direction) + R"(, "encoding": ")" + c.encoding + R"(", "shadowId": )" + n +
                  R"(, "shadow": {"pgm": "$D/s)" + n + R"(.pgm", "left": -3, "top": )" +
                  std::to_string(shadowTops[i % 4]) + R"(, "encoding": ")" + c.encoding + R"("}})";
    }
    const std::vector<uint8_t> file = MakeFont(R"({"glyphs": [)" + glyphs + "]}");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    // Must hold before the loop, which indexes the glyphs by case number.
    ASSERT_EQ(font.glyphs().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("glyph " + std::to_string(i));
        const PgfGlyph &g = font.glyphs()[i];
        EXPECT_EQ(g.bitmapWidth, cases[i].w);
        EXPECT_EQ(g.bitmapHeight, cases[i].h);
        // The low two bits of the flags hold the direction.
        EXPECT_EQ(g.glyphFlags & 3, cases[i].direction);
        EXPECT_EQ(font.DecodeBitmap(g), bitmaps[i]);
        const PgfGlyph &s = font.shadowGlyphs()[i];
        EXPECT_EQ(s.bitmapWidth, cases[i].h);
        EXPECT_EQ(s.bitmapHeight, cases[i].w);
        EXPECT_EQ(s.bitmapLeft, -3);
        EXPECT_EQ(s.bitmapTop, shadowTops[i % 4]);
        EXPECT_EQ(font.DecodeBitmap(s), shadows[i]);
    }
}

TEST_F(PgfFontTest, ShadowGlyphsFollowTheShadowMap) {
    const Bitmap s1 = Pattern(2, 2, 3);
    WritePgm("g.pgm", 4, 2, Pattern(4, 2, 1));
    WritePgm("s0.pgm", 3, 3, Pattern(3, 3, 2));
    WritePgm("s1.pgm", 2, 2, s1);
    WritePgm("s2.pgm", 5, 1, Pattern(5, 1, 4));
    const std::string glyphs = R"("first": 65, "glyphs": [
        {"pgm": "$D/g.pgm", "shadowId": 0, "shadow": {"pgm": "$D/s0.pgm"}},
        {"pgm": "$D/g.pgm", "shadowId": 1, "shadow": {"pgm": "$D/s1.pgm", "left": 7, "top": -7}},
        {"pgm": "$D/g.pgm", "shadowId": 2, "shadow": {"pgm": "$D/s2.pgm"}}])";
    {
        // Glyph 0's shadow id leads to slot 1, which is decoded from glyph 1's record; glyph 2's
        // entry names no glyph. Slots nobody names stay empty.
        const std::vector<uint8_t> file = MakeFont(R"({"shadowMap": [1, 1, 9], )" + glyphs + "}");
        PgfFont font;
        ASSERT_TRUE(font.Load(file.data(), file.size()));
        // Two map entries lead to slot 1 and the third to a glyph that does not exist, so slots 0
        // and 2 still equal a default glyph.
        EXPECT_EQ(font.shadowGlyphs()[0], PgfGlyph{});
        EXPECT_EQ(font.shadowGlyphs()[2], PgfGlyph{});
        const PgfGlyph &shadow = font.shadowGlyphs()[1];
        EXPECT_EQ(std::vector<int>({shadow.bitmapWidth, shadow.bitmapHeight, shadow.bitmapLeft, shadow.bitmapTop,
                                    shadow.shadowId}),
                  std::vector<int>({2, 2, 7, -7, 1}));
        EXPECT_EQ(font.DecodeBitmap(shadow), s1);
        // 'B' is glyph 1, whose shadow is the 2 × 2 picture, so the width at offset 0 is 2 and not
        // the character's 4.
        ASSERT_TRUE(font.GetCharInfo('B', kInfo, -1, kPgfShadowGlyph));
        EXPECT_EQ(S32(kInfo), 2);

        test_support::LogCapture log;
        WriteGlyphImage(kFontPixel8, 0, 0, 4, 4, 4);
        FillGuestMemory(kBuffer, 0x11, 16);
        // 'A' ends at the empty slot 0. With no width there is nothing to draw, and the 0x11 fill
        // must remain.
        font.DrawCharacter(kImage, -1, -1, -1, -1, 'A', -1, kPgfShadowGlyph);
        EXPECT_TRUE(log.Contains("Glyph with negative size, not rendering"));
        EXPECT_EQ(GuestBytes(kBuffer, 16), std::vector<uint8_t>(16, 0x11));
        font.DrawCharacter(kImage, -1, -1, -1, -1, 'B', -1, kPgfShadowGlyph);
        // A line is 4 bytes, so the first two bytes are the top row of the 2 × 2 shadow.
        EXPECT_EQ(GuestBytes(kBuffer, 2), Bitmap(s1.begin(), s1.begin() + 2));
    }
    {
        // A shadow offset that leads past the glyph data keeps the character glyph's fields.
        // The glyph data starts at 392 + 8 (shadow map) + 8 (map) + 12 (pointers); the offset is
        // its first 14 bits, and the width of 4 keeps the two bits after them clear.
        const std::vector<uint8_t> file =
            MakeFont(R"({"patch": [[420, "B", 255], [421, "B", 63]], )" + glyphs + "}");
        PgfFont font;
        ASSERT_TRUE(font.Load(file.data(), file.size()));
        // The patch sets the 14 offset bits to 255 + 63 × 256 = 16383, far past this small file.
        // The width still reads 4, so the patch did not spill into the next field.
        EXPECT_EQ(font.glyphs()[0].bitmapWidth, 4);
        EXPECT_EQ(font.shadowGlyphs()[0], font.glyphs()[0]);
        EXPECT_EQ(font.shadowGlyphs()[1].bitmapWidth, 2);
    }
}

TEST_F(PgfFontTest, ReadsRecordFieldsIntoCharacterAndFontInformation) {
    WritePgm("a.pgm", 3, 2, Bitmap(6, 0x88));
    WritePgm("b.pgm", 2, 2, Bitmap(4, 0x11));
    // The metrics come in both forms: a single number is an index into the table of that name, a
    // pair is stored inline in the glyph.
    const std::vector<uint8_t> file = MakeFont(R"({"first": 65, "bpp": 8,
        "fontMetrics": [3, 4, 5, 6, 7, 8, 9, 10, -64, 640], "maxima": [17, 65535],
        "dimension": [[100, 200], [300, 400]], "xadjust": [[11, 12]], "yadjust": [[21, 22], [23, 24]],
        "advance": [[1000, 2000]], "shadowMap": [],
        "glyphs": [
          {"pgm": "$D/a.pgm", "left": -5, "top": 63, "dimension": 1, "xadjust": 0, "yadjust": [70, -80],
           "advance": 0, "shadowFlags": 93, "shadowId": 300},
          {"pgm": "$D/b.pgm", "left": -64, "top": 0, "dimension": 7, "xadjust": [-1, -2], "yadjust": 1,
           "advance": [5, 6]},
          {"pgm": "$D/b.pgm", "dimension": [0, -1], "yadjust": [2147483647, 0]}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    EXPECT_EQ(font.fontName(), "Test");

    // Holds the 14 words of the record in guest order, then the two 16-bit values that follow them
    // at 56 and 58.
    struct Expect {
        int code;
        int32_t fields[14];
        uint16_t shadowFlags, shadowId;
    };
    // For 'A', dimension index 1 gives 300 and 400, and the inline vertical adjustment 70 makes
    // the seventh word 70 - 400 = -330. For 'B', index 1 of the second adjustment table gives 23
    // and 24.
    const Expect expects[] = {
        // width, height, left, top, dimension, yAdjustH, yAdjustH - dimensionV, xAdjustH, yAdjustH,
        // xAdjustV, yAdjustV, advance
        {'A', {3, 2, -5, 63, 300, 400, 70, 70 - 400, 11, 70, 12, -80, 1000, 2000}, 93, 300},
        // An index past the dimension table leaves the dimension at zero.
        {'B', {2, 2, -64, 0, 0, 0, 23, 23, -1, 23, -2, 24, 5, 6}, 0, 0},
        // The difference wraps like the guest's 32-bit arithmetic.
        {'C', {2, 2, 0, 0, 0, -1, INT32_MAX, INT32_MIN, 0, INT32_MAX, 0, 0, 0, 0}, 0, 0},
    };
    for (const Expect &e : expects) {
        SCOPED_TRACE(e.code);
        // The record takes 60 bytes; filling 64 leaves a guard word that must still read
        // 0xCCCCCCCC.
        FillGuestMemory(kInfo, 0xCC, 64);
        ASSERT_TRUE(font.GetCharInfo(e.code, kInfo, -1, kPgfCharGlyph));
        for (int i = 0; i < 14; ++i)
            EXPECT_EQ(S32(kInfo + 4 * i), e.fields[i]) << "offset " << 4 * i;
        EXPECT_EQ(ReadGuestU16(kInfo + 56), e.shadowFlags);
        EXPECT_EQ(ReadGuestU16(kInfo + 58), e.shadowId);
        EXPECT_EQ(ReadGuestU32(kInfo + 60), 0xCCCCCCCCu) << "wrote past the record";
    }

    // The known fill lets the last checks tell which bytes GetFontInfo left untouched.
    FillGuestMemory(kInfo, 0xAB, kFontInfoSize);
    font.GetFontInfo(kInfo);
    // The last two numbers of the recipe come first in the guest record. Each metric appears
    // twice: as an integer in the first 40 bytes and as a float in pixels in the next 40, so 640
    // is also 10.0.
    const int32_t metrics[10] = {-64, 640, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(S32(kInfo + 4 * i), metrics[i]);
        uint32_t bits = ReadGuestU32(kInfo + 40 + 4 * i);
        float f;
        // Copies the bits unchanged; a conversion would turn the bit pattern into a different
        // number.
        memcpy(&f, &bits, 4);
        EXPECT_EQ(f, metrics[i] / 64.0f);
    }
    EXPECT_EQ(ReadGuestU16(kInfo + 80), 17);
    EXPECT_EQ(ReadGuestU16(kInfo + 82), 65535);
    // Three glyphs, and a shadow map with no entries.
    EXPECT_EQ(S32(kInfo + 84), 3);
    EXPECT_EQ(S32(kInfo + 88), 0);
    EXPECT_EQ(ReadGuestU8(kInfo + 260), 8);
    // The style and the tail belong to the font library.
    const std::vector<uint8_t> style = GuestBytes(kInfo + 92, 168);
    EXPECT_EQ(style, std::vector<uint8_t>(168, 0xAB));
    EXPECT_EQ(GuestBytes(kInfo + 261, 3), std::vector<uint8_t>(3, 0xAB));
}

TEST_F(PgfFontTest, ListedFontsTakeIndexZeroMetricsFromTheBitmap) {
    WritePgm("g.pgm", 4, 3, Bitmap(12, 0xFF));
    // The name has to match exactly: a trailing space or a lower-case first letter makes it an
    // ordinary font.
    const struct {
        const char *name;
        bool own;
    } fonts[] = {{"Sazanami", true},          {"Liberation Sans", true}, {"Liberation Serif", true},
                 {"UnDotum", true},           {"Microsoft YaHei", true}, {"Sazanami ", false},
                 {"sazanami", false},         {"Test", false}};
    for (const auto &f : fonts) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(UsesOwnBitmapMetrics(f.name), f.own);
        // Glyph 0 refers to entry 0 of each table and glyph 1 to other entries or inline pairs.
        // Table values such as 999 differ from anything the 4 × 3 bitmap would give.
        const std::vector<uint8_t> file = MakeFont(std::string(R"({"name": ")") + f.name + R"(",
            "dimension": [[999, 998], [888, 887]], "xadjust": [[5, 6]], "yadjust": [[7, 8]], "advance": [[1, 2]],
            "glyphs": [{"pgm": "$D/g.pgm", "left": -2, "top": 9, "dimension": 0, "xadjust": 0, "yadjust": 0,
                        "advance": 0},
                       {"pgm": "$D/g.pgm", "left": -2, "top": 9, "dimension": 1, "xadjust": [3, 4],
                        "yadjust": [5, 6], "advance": 0}]})");
        PgfFont font;
        ASSERT_TRUE(font.Load(file.data(), file.size()));
        const PgfGlyph &own = font.glyphs()[0];
        if (f.own) {
            // Pixels become 64ths: the 4 × 3 bitmap gives 256 and 192, left -2 gives -128 and top
            // 9 gives 576, the same for the horizontal and vertical adjustments.
            EXPECT_EQ(std::vector<int>({own.dimensionH, own.dimensionV, own.xAdjustH, own.xAdjustV, own.yAdjustH,
                                        own.yAdjustV}),
                      std::vector<int>({4 * 64, 3 * 64, -2 * 64, -2 * 64, 9 * 64, 9 * 64}));
        } else {
            EXPECT_EQ(std::vector<int>({own.dimensionH, own.dimensionV, own.xAdjustH, own.xAdjustV, own.yAdjustH,
                                        own.yAdjustV}),
                      std::vector<int>({999, 998, 5, 6, 7, 8}));
        }
        // The advance never comes from the bitmap, nor do other indices or inline values.
        EXPECT_EQ(own.advanceH, 1);
        // The same font and bitmap, but dimension index 1 still comes from the table and the
        // inline pairs are kept.
        const PgfGlyph &other = font.glyphs()[1];
        EXPECT_EQ(std::vector<int>({other.dimensionH, other.dimensionV, other.xAdjustH, other.yAdjustV}),
                  std::vector<int>({888, 887, 3, 6}));
    }
}

TEST_F(PgfFontTest, LooksCodesUpThroughTheMapAndTheAlternativeCode) {
    // The four glyphs are 1 to 4 pixels wide, so a reported width tells which glyph was found:
    // width 3 is glyph 2.
    for (int w = 1; w <= 4; ++w)
        WritePgm("g" + std::to_string(w) + ".pgm", w, 1, Bitmap(w, 0xFF));
    // Map entry 1 names the glyph count, which means "no glyph".
    const std::vector<uint8_t> file = MakeFont(R"({"first": 64, "charMap": [2, 4, 0], "charMapBits": 8,
        "glyphs": [{"pgm": "$D/g1.pgm"}, {"pgm": "$D/g2.pgm"}, {"pgm": "$D/g3.pgm"}, {"pgm": "$D/g4.pgm"}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    // Entry 1 held 4, the number of glyphs, and is loaded as 0xFFFF.
    EXPECT_EQ(font.charMap(), std::vector<uint32_t>({2, 0xFFFF, 0}));

    // Code 0x40 is offset 0, which the map sends to glyph 2, width 3. Code 0x43 is offset 3, just
    // past the three entries, and becomes glyph 3, width 4. Code 0x44 would be glyph 4, which does
    // not exist.
    const struct {
        int code, alt;
        int width;  // 0: not found
    } lookups[] = {
        {0x40, -1, 3},
        {0x41, -1, 0},
        {0x41, 0x42, 1},    // the unmapped code falls back to the alternative
        {0x41, 0x3F, 0},    // an alternative below the first code is not tried
        {0x43, -1, 4},      // past the map, the offset is the glyph index
        {0x44, 0x40, 3},
        {0x44, -1, 0},
        {0x3F, 0x40, 0},    // a code below the first code gives up at once
    };
    for (const auto &l : lookups) {
        SCOPED_TRACE(std::to_string(l.code) + " alt " + std::to_string(l.alt));
        FillGuestMemory(kInfo, 0xCC, kFontCharInfoSize);
        EXPECT_EQ(font.GetCharInfo(l.code, kInfo, l.alt, kPgfCharGlyph), l.width != 0);
        EXPECT_EQ(S32(kInfo), l.width);
        if (l.width == 0) {
            // A failed lookup clears the whole record, so none of the 0xCC fill may remain.
            EXPECT_EQ(GuestBytes(kInfo, kFontCharInfoSize), std::vector<uint8_t>(kFontCharInfoSize, 0));
        }
    }

    // Drawing a code below the first code still draws the alternative.
    FillGuestMemory(kBuffer, 0, 16);
    WriteGlyphImage(kFontPixel8, 0, 0, 16, 1, 16);
    // GetCharInfo refuses the same pair of codes above, while drawing falls through to 0x40 and
    // its three-pixel glyph.
    font.DrawCharacter(kImage, -1, -1, -1, -1, 0x3F, 0x40, kPgfCharGlyph);
    EXPECT_EQ(GuestBytes(kBuffer, 4), std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0}));
    // Neither code has a glyph, so the pixels of the previous call stay.
    font.DrawCharacter(kImage, -1, -1, -1, -1, 0x3F, 0x3E, kPgfCharGlyph);
    EXPECT_EQ(GuestBytes(kBuffer, 4), std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0}));
}

TEST_F(PgfFontTest, RefusesFilesWhoseTablesDoNotFit) {
    WritePgm("g.pgm", 2, 2, Bitmap(4, 0x33));
    const std::string glyph = R"("glyphs": [{"pgm": "$D/g.pgm"}])";
    // A patch gives a file offset, a kind and a value, written over a font that is otherwise
    // whole. The first case shows that this font loads, so a refusal is due to the change. The two
    // "pad" cases mark the limit: at least one byte must follow the tables.
    const struct {
        const char *what;
        std::string recipe;
        bool loads;
    } cases[] = {
        {"a whole font", "{" + glyph + "}", true},
        {"391 bytes", R"({"truncate": 391, )" + glyph + "}", false},
        {"tables ending at the end", R"({"dimension": [[1, 2]], "glyphs": [], "charMap": [], "shadowMap": [], "pad": 0})",
         false},
        {"one byte of glyph data", R"({"dimension": [[1, 2]], "glyphs": [], "charMap": [], "shadowMap": [], "pad": 1})",
         true},
        {"a negative map length", R"({"patch": [[16, "i", -1]], )" + glyph + "}", false},
        {"a negative glyph count", R"({"patch": [[20, "i", -2]], )" + glyph + "}", false},
        {"a negative shadow-map length", R"({"patch": [[364, "i", -1]], )" + glyph + "}", false},
        {"a glyph count the file cannot hold", R"({"patch": [[20, "i", 2147483647]], )" + glyph + "}", false},
        {"33-bit pointers", R"({"patch": [[28, "i", 33]], )" + glyph + "}", false},
        {"negative map entry bits", R"({"patch": [[24, "i", -8]], )" + glyph + "}", false},
        {"a map past the end", R"({"patch": [[16, "i", 200]], )" + glyph + "}", false},
        {"a shadow map past the end", R"({"patch": [[364, "i", 100], [368, "i", 32]], )" + glyph + "}", false},
        {"revision-3 tables past the end", R"({"revision": 3, "patch": [[396, "H", 5000]], )" + glyph + "}", false},
        {"a revision-3 header alone", R"({"revision": 3, "truncate": 400, )" + glyph + "}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = MakeFont(c.recipe);
        PgfFont font;
        // With a bad length, Load has to report failure, not read past the vector; the cases cover
        // negative counts, large counts and entries of more than 32 bits.
        EXPECT_EQ(font.Load(file.data(), file.size()), c.loads);
    }
}

TEST_F(PgfFontTest, Revision3TablesTakeTheirLengthsFromTheLowHalves) {
    // A picture of unequal sides and varied values, so that a bitmap read from the wrong place
    // does not match by chance.
    const Bitmap bitmap = Pattern(6, 5, 3);
    WritePgm("g.pgm", 6, 5, bitmap);
    const std::vector<uint8_t> file = MakeFont(R"({"revision": 3, "rev3A": [[1, 2], [3, 4], [65535, 6]],
        "rev3B": [[7, 8]], "rev3Junk": 48879, "glyphs": [{"pgm": "$D/g.pgm"}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    using Pairs = std::vector<std::array<int32_t, 2>>;
    // 65535 must come back as it is, not as -1, so the pairs are not cut to signed 16-bit values.
    EXPECT_EQ(font.rev3TableA(), Pairs({{1, 2}, {3, 4}, {65535, 6}}));
    EXPECT_EQ(font.rev3TableB(), Pairs({{7, 8}}));
    ASSERT_EQ(font.glyphs().size(), 1u);
    // Decoding the bitmap shows that the glyph data is still found with the two extra tables in
    // the file.
    EXPECT_EQ(font.DecodeBitmap(font.glyphs()[0]), bitmap);
}

TEST_F(PgfFontTest, DecodesControlNibblesAndStopsAtTheEndOfTheData) {
    // A control nibble n below 8 repeats the next nibble n + 1 times; from 8 up, 16 - n literals
    // follow. So 7, 15 gives eight pixels of 0xFF, 8 announces eight literals and 15 a single one.
    // In the fourth case 0, 10 gives one pixel of 0xAA, and the pair 1, 11 fills the last byte, so
    // the other three pixels stay 0.
    const struct {
        const char *what;
        int w, h, direction;
        std::vector<int> nibbles;
        Bitmap pixels;
    } cases[] = {
        {"run of eight, eight literals, one literal", 17, 1, 1, {7, 15, 8, 1, 2, 3, 4, 5, 6, 7, 8, 15, 9, 0, 0, 0},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
        {"a run cut at the last pixel", 3, 1, 1, {7, 5, 0, 0}, {0x55, 0x55, 0x55}},
        {"columns", 2, 3, 2, {10, 1, 2, 3, 4, 5, 6, 0, 0}, {0x11, 0x44, 0x22, 0x55, 0x33, 0x66}},
        {"a control nibble in the last byte is not read", 4, 1, 1, {0, 10, 1, 11}, {0xAA, 0, 0, 0}},
        {"literals past the end read as zero", 4, 1, 1, {12, 3, 4}, {0x33, 0x44, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = HandFont(c.w, c.h, c.direction, c.nibbles);
        PgfFont font;
        ASSERT_TRUE(font.Load(file.data(), file.size()));
        const PgfGlyph *glyph = font.FindGlyph('A', -1, kPgfCharGlyph, false);
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(font.DecodeBitmap(*glyph), c.pixels);
    }
}

TEST_F(PgfFontTest, ReadsLittleEndianBitFieldsInsideTheData) {
    // Bit 0 is the lowest bit of the first byte. Reading 9 bits at 60 takes the high nibble 9 of
    // 0x9A and then the low bits of 0x01, giving 0x19. A read that starts past the 72 bits yields
    // 0.
    const uint8_t data[] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x01};
    const struct {
        int width;
        uint64_t pos;
        uint32_t value;
    } reads[] = {
        {32, 0, 0x12345678}, {4, 4, 0x7}, {8, 28, 0x01}, {32, 32, 0x9ABCDEF0}, {16, 24, 0xF012},
        {9, 60, 0x19},       {32, 40, 0x019ABCDE},       {8, 72, 0},        {0, 8, 0},
        {32, uint64_t{1} << 40, 0},
    };
    for (const auto &r : reads)
        EXPECT_EQ(ReadBits(r.width, data, sizeof(data), r.pos), r.value) << r.width << " bits at " << r.pos;
    // The 12-bit entries lie back to back from bit 0, so 0x12345678 splits into 0x678, 0x345 and
    // 0x012.
    EXPECT_EQ(ReadBitTable(data, 4, 12, 3), std::vector<uint32_t>({0x678, 0x345, 0x012}));

    test_support::LogCapture log(test_support::Alerts::Silenced);
    // Captures standard output, where the message about too many bits is expected; the result of
    // such a read is 0.
    test_support::CapturedFd out(1);
    EXPECT_EQ(ReadBits(33, data, sizeof(data), 0), 0u);
    EXPECT_NE(out.Finish().find("Unable to return more than 32 bits, 33 requested"), std::string::npos);
}

// Draws one glyph in each pixel format at whole and fractional positions, with and without a clip,
// and compares the buffer that ImageMagick reads back with the picture the fixture script expects.
TEST_F(PgfFontTest, DrawsWhatTheReferenceRendererExpectsInEveryFormat) {
    // The glyph is smaller than the 24 × 16 buffer, so it can sit fully inside it, hang over an
    // edge or be clipped.
    const int gw = 9, gh = 7, bw = 24, bh = 16;
    WritePgm("g.pgm", gw, gh, Pattern(gw, gh, 2));
    const std::vector<uint8_t> file = MakeFont(R"({"first": 65, "glyphs": [{"pgm": "$D/g.pgm"}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));

    // Positions are in 64ths of a pixel: 5 * 64 + 20 is 5 pixels and 20/64. The negative one,
    // -118, starts almost two pixels left of the buffer, so its first columns must be cut off.
    const struct {
        int32_t x, y;
        int clip[4];
    } draws[] = {
        {0, 0, {-1, -1, -1, -1}},
        {0x41, 0, {-1, -1, -1, -1}},
        {0, 0x7F, {-1, -1, -1, -1}},
        {5 * 64 + 20, 3 * 64 + 45, {-1, -1, -1, -1}},
        {-2 * 64 + 10, -64 - 3, {-1, -1, -1, -1}},
        {20 * 64 + 7, 12 * 64, {-1, -1, -1, -1}},  // runs off the buffer's right and bottom edges
        {2 * 64 + 33, 64 + 7, {3, 2, 5, 4}},
        {2 * 64 + 33, 64 + 7, {4, -3, -5, 6}},  // a negative width does not clip
    };
    // The 24- and 32-bit formats repeat the coverage in each byte of a pixel. The raw buffer can
    // therefore be read as a gray picture three or four times as wide, and the expected one is
    // stretched to match.
    const struct {
        int format;
        int bytesPerLine;
        const char *read;  // how ImageMagick reads the raw buffer
        const char *widen;  // how the expected picture becomes that raw layout
        int depth;
    } formats[] = {
        {kFontPixel4Low, bw / 2, "-depth 4 -size 24x16 gray:", "", 4},
        {kFontPixel4High, bw / 2, "-depth 4 -size 24x16 gray:", "", 4},
        {kFontPixel8, bw, "-depth 8 -size 24x16 gray:", "", 8},
        {kFontPixel24, bw * 3, "-depth 8 -size 72x16 gray:", "-sample 300%x100%", 8},
        {kFontPixel32, bw * 4, "-depth 8 -size 96x16 gray:", "-sample 400%x100%", 8},
    };
    for (const auto &f : formats) {
        for (const auto &d : draws) {
            const std::string what = "format " + std::to_string(f.format) + " at " + std::to_string(d.x) + "," +
                                     std::to_string(d.y) + " clip " + std::to_string(d.clip[0]) + "," +
                                     std::to_string(d.clip[1]) + "," + std::to_string(d.clip[2]) + "," +
                                     std::to_string(d.clip[3]);
            SCOPED_TRACE(what);
            const uint32_t size = f.bytesPerLine * bh;
            // Cleared before each drawing, so nothing of the previous position or format is left
            // in the comparison.
            FillGuestMemory(kBuffer, 0, size);
            WriteGlyphImage(f.format, d.x, d.y, bw, bh, f.bytesPerLine);
            font.DrawCharacter(kImage, d.clip[0], d.clip[1], d.clip[2], d.clip[3], 'A', -1, kPgfCharGlyph);
            std::vector<uint8_t> raw = GuestBytes(kBuffer, size);
            // The format keeps the even pixel in the low nibble, so the halves are swapped before
            // the file is written; 0x21 becomes 0x12.
            if (f.format == kFontPixel4Low) {
                // ImageMagick packs the even pixel into the high nibble.
                for (uint8_t &b : raw)
                    b = static_cast<uint8_t>((b << 4) | (b >> 4));
            }
            dir_.Write("raw.bin", std::string(raw.begin(), raw.end()));
            std::string clip = std::to_string(d.clip[0]) + "," + std::to_string(d.clip[1]) + "," +
                               std::to_string(d.clip[2]) + "," + std::to_string(d.clip[3]);
            int status = -1;
            // Four steps joined by &&, so the first failure ends the chain and its status is
            // reported: render the expected picture, convert it, convert the drawn buffer, compare
            // the two. "=" ties the value to --x, --y and --clip, since a value with a leading
            // minus could pass for an option.
            std::string log = test_support::RunShell(
                Python() + " render " + ShellQuote(dir_ / "g.pgm") + " " + ShellQuote(dir_ / "want.pgm") +
                    " --x=" + std::to_string(d.x) + " --y=" + std::to_string(d.y) + " --width 24 --height 16" +
                    " --clip=" + clip + " --depth " + std::to_string(f.depth) + " 2>&1 && /usr/bin/convert " +
                    ShellQuote(dir_ / "want.pgm") + " " + f.widen + " -depth 8 " + ShellQuote(dir_ / "want.png") +
                    " && /usr/bin/convert " + f.read + ShellQuote(dir_ / "raw.bin") + " -depth 8 " +
                    ShellQuote(dir_ / "got.png") + " && /usr/bin/compare -metric AE " + ShellQuote(dir_ / "want.png") +
                    " " + ShellQuote(dir_ / "got.png") + " null: 2>&1",
                &status);
            EXPECT_EQ(status, 0) << log;
            // The AE metric is the number of differing pixels, which compare prints last; earlier
            // output may precede it, so the last line alone is checked.
            EXPECT_EQ(log.substr(log.find_last_of('\n') + 1), "0") << log;
        }
    }
}

TEST_F(PgfFontTest, FractionalPositionsWidenTheGlyphAndMixNeighbours) {
    WritePgm("g.pgm", 1, 1, Bitmap(1, 0xFF));
    const std::vector<uint8_t> file = MakeFont(R"({"first": 65, "glyphs": [{"pgm": "$D/g.pgm"}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    FillGuestMemory(kBuffer, 0xEE, 8);
    // One line of 8 pixels. The offset 0x41 leaves column 0 free and spreads the single pixel over
    // columns 1 and 2.
    WriteGlyphImage(kFontPixel8, 0x41, 0, 8, 1, 8);
    font.DrawCharacter(kImage, -1, -1, -1, -1, 'A', -1, kPgfCharGlyph);
    // Column 1 holds 255 × 63 / 64, column 2 the 1/64 that moved right; nothing else is written.
    EXPECT_EQ(GuestBytes(kBuffer, 4), std::vector<uint8_t>({0xEE, 251, 3, 0xEE}));
}

TEST_F(PgfFontTest, WritesPixelsInsideTheBufferOnly) {
    // The value 0x5F goes over a fill of 0xAB. The 4-bit formats keep its high nibble 5 and must
    // leave the neighbour's nibble, giving 0xA5 or 0x5B. An empty list of changes means the pixel
    // is refused.
    const struct {
        const char *what;
        int format, x, y, bytesPerLine, width, height;
        std::vector<std::pair<int, uint8_t>> changes;  // byte offset, new value
    } cases[] = {
        {"4-bit low, even pixel in the low nibble", 0, 2, 0, 8, 16, 2, {{1, 0xA5}}},
        {"4-bit low, odd pixel in the high nibble", 0, 3, 0, 8, 16, 2, {{1, 0x5B}}},
        {"4-bit high, even pixel in the high nibble", 1, 2, 0, 8, 16, 2, {{1, 0x5B}}},
        {"4-bit high, odd pixel in the low nibble", 1, 3, 0, 8, 16, 2, {{1, 0xA5}}},
        {"8-bit on the second line", 2, 3, 1, 8, 8, 2, {{11, 0x5F}}},
        {"24-bit", 3, 1, 0, 8, 2, 2, {{3, 0x5F}, {4, 0x5F}, {5, 0x5F}}},
        {"32-bit", 4, 1, 1, 8, 2, 2, {{12, 0x5F}, {13, 0x5F}, {14, 0x5F}, {15, 0x5F}}},
        {"x at the buffer width", 2, 8, 0, 16, 8, 1, {}},
        {"negative y", 2, 0, -1, 8, 8, 2, {}},
        {"y at the buffer height", 2, 0, 2, 8, 8, 2, {}},
        {"unknown format", 5, 0, 0, 8, 8, 2, {}},
        {"negative format", -1, 0, 0, 8, 8, 2, {}},
        {"32-bit pixel past the line", 4, 1, 0, 7, 10, 2, {}},
        {"4-bit pixel past the line", 0, 2, 0, 1, 10, 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FillGuestMemory(kBuffer, 0xAB, 16);
        // The position must fit the buffer's size and the pixel must fit the line: a 32-bit pixel
        // at x = 1 needs bytes 4 to 7, one more than a line of 7 bytes has.
        SetFontPixel(kBuffer, c.bytesPerLine, c.width, c.height, c.x, c.y, 0x5F, c.format);
        std::vector<uint8_t> want(16, 0xAB);
        for (auto [offset, value] : c.changes)
            want[offset] = value;
        // Compares all 16 bytes, so a write to a wrong place fails as well as a missing one.
        EXPECT_EQ(GuestBytes(kBuffer, 16), want);
    }
}

TEST_F(PgfFontTest, RefusedGlyphsLeaveTheBufferAndTheGpuAlone) {
    WritePgm("g.pgm", 2, 2, Bitmap(4, 0xFF));
    const std::vector<uint8_t> file = MakeFont(R"({"first": 65, "glyphs": [{"pgm": "$D/g.pgm"},
        {"pgm": "$D/g.pgm", "flags": 0}, {"pgm": "$D/g.pgm", "flags": 3}]})");
    PgfFont font;
    ASSERT_TRUE(font.Load(file.data(), file.size()));
    // A width of 0 with a valid direction, so the size check is what stops it.
    const std::vector<uint8_t> empty = HandFont(0, 5, 1, {0, 15});
    PgfFont emptyFont;
    ASSERT_TRUE(emptyFont.Load(empty.data(), empty.size()));

    // These three collect GPU calls, log lines and reports, so they must exist before the first
    // drawing.
    gpu_test::RecordingGpu gpu;
    test_support::LogCapture log(test_support::Alerts::Silenced);
    guest_test::ReportCollector reports;
    WriteGlyphImage(kFontPixel8, 0, 0, 4, 4, 4);
    FillGuestMemory(kBuffer, 0x11, 16);
    for (int code : {'B', 'C'})
        font.DrawCharacter(kImage, -1, -1, -1, -1, code, -1, kPgfCharGlyph);
    // Flags 0 and 3 are neither rows nor columns. Each of the two glyphs is logged and also
    // reported.
    EXPECT_EQ(log.Count("Nonsense glyph bitmap direction flag"), 2);
    EXPECT_EQ(reports.texts(), std::vector<std::string>(2, "Nonsense glyph bitmap direction flag"));
    emptyFont.DrawCharacter(kImage, -1, -1, -1, -1, 'A', -1, kPgfCharGlyph);
    EXPECT_TRUE(log.Contains("Glyph with negative size, not rendering"));
    font.DrawCharacter(kImage, -1, -1, -1, -1, 'Z', -1, kPgfCharGlyph);  // no glyph
    EXPECT_EQ(GuestBytes(kBuffer, 16), std::vector<uint8_t>(16, 0x11));
    // Checked before the first successful drawing, because that one adds a call.
    EXPECT_TRUE(gpu.calls.empty());

    // A drawn glyph, and one clipped away entirely, both make the GPU forget the whole buffer.
    font.DrawCharacter(kImage, -1, -1, -1, -1, 'A', -1, kPgfCharGlyph);
    // The clip starts at 3, 3 with no width or height, while the glyph covers pixels 0 and 1, so
    // nothing is drawn, yet the range is still forgotten.
    font.DrawCharacter(kImage, 3, 3, 0, 0, 'A', -1, kPgfCharGlyph);
    // The size 16 is 4 lines of 4 bytes, the whole buffer and not just the glyph's part of it.
    const gpu_test::GpuCall forget{"ForgetCachedRange", kBuffer, 16, 2};
    EXPECT_EQ(gpu.calls, std::vector<gpu_test::GpuCall>({forget, forget}));
    // Two drawn pixels and two untouched ones in each 4-byte line; the clipped call changed
    // nothing.
    EXPECT_EQ(GuestBytes(kBuffer, 8), std::vector<uint8_t>({0xFF, 0xFF, 0x11, 0x11, 0xFF, 0xFF, 0x11, 0x11}));
}

}  // namespace
