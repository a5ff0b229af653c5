/*
 * Compares pngLoad with ImageMagick's own decoding of the same files and checks how it refuses bad
 * input. The suite set-up writes raw pixel files, has convert turn them into one PNG per fixture
 * and decode each back to raw RGBA, and the tests then read both results from the shared
 * directory. Refusals use damaged copies of a fixture or PNGs put together by hand, whose header
 * can claim a size that the data does not have. The caught diagnostics are cleared before each
 * load, since a success must log nothing and a refusal exactly one line.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/image/png_load.h"
#include "tests/framework/HostFileFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using hostfile::DiagnosticCatcher;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

constexpr int kWidth = 7;  // odd, so that 1-, 2- and 4-bit rows end inside a byte
// The size 7x5 is also written out in the convert inputs below, and the 35 in PaletteSource is its
// pixel count, so these have to change together.
constexpr int kHeight = 5;

// The installed ImageMagick, not a stand-in earlier on the PATH.
const char *const kConvert = "/usr/bin/convert";

// One PNG to generate. The name is the stem of both the .png and the .rgba file; type, depth and
// trns are what the finished file must contain, and the decoding test checks them before it trusts
// the fixture.
struct Fixture {
    const char *name;
    const char *source;  // input of convert
    // Pasted into a shell command unquoted, so quoting such as that around the -draw argument has
    // to be part of the text.
    const char *options;
    // PNG's own code: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
    int colourType;
    int bitDepth;
    bool trns;
    // 16-bit files keep ImageMagick's gAMA chunk: without gamma information libpng takes them
    // as linear light. The two decoders then round the narrowing apart by one at most.
    int tolerance;
};

// Raw files carry no header, so size and depth must be given here. The names are relative and rely
// on the script's cd into the temporary directory.
const char *const kGrey = "-size 7x5 -depth 8 gray:grey8.raw";
const char *const kRgba = "-size 7x5 -depth 8 rgba:rgba8.raw";
// MSB matches Rgba16Source, which writes the high byte of each sample first.
const char *const kRgba16 = "-size 7x5 -depth 16 -endian MSB rgba:rgba16.raw";
const char *const kTwoColours = "-size 7x5 -depth 8 rgba:pal2.raw";
const char *const kThreeColours = "-size 7x5 -depth 8 rgba:pal3.raw";
const char *const kSixColours = "-size 7x5 -depth 8 rgba:pal6.raw";
const char *const kManyColours = "-size 7x5 -depth 8 rgba:pal40.raw";

// Type and depth are forced with -define except in the last four rows. Where -draw is used, it
// makes the pixel at 1,1 transparent, so that a grey or RGB file needs a tRNS chunk. The 16-bit
// rows leave out -strip, which would remove the gAMA chunk they depend on.
const Fixture kFixtures[] = {
    {"grey1", kGrey, "-threshold 50% -strip -define png:color-type=0 -define png:bit-depth=1", 0, 1, false, 0},
    {"grey2", kGrey, "-posterize 4 -strip -define png:color-type=0 -define png:bit-depth=2", 0, 2, false, 0},
    {"grey4", kGrey, "-posterize 16 -strip -define png:color-type=0 -define png:bit-depth=4", 0, 4, false, 0},
    {"grey8", kGrey, "-strip -define png:color-type=0 -define png:bit-depth=8", 0, 8, false, 0},
    {"grey16", kRgba16, "-alpha off -colorspace gray -define png:color-type=0 -define png:bit-depth=16", 0, 16, false, 1},
    {"grey2_trns", kGrey,
     "-posterize 4 -alpha set -fill none -draw 'color 1,1 point' -strip -define png:color-type=0 "
     "-define png:bit-depth=2",
     0, 2, true, 0},
    {"grey8_trns", kGrey,
     "-alpha set -fill none -draw 'color 1,1 point' -strip -define png:color-type=0 -define png:bit-depth=8", 0, 8,
     true, 0},
    {"grey_alpha8", kRgba, "-colorspace gray -strip -define png:color-type=4 -define png:bit-depth=8", 4, 8, false, 0},
    {"grey_alpha16", kRgba16, "-colorspace gray -define png:color-type=4 -define png:bit-depth=16", 4, 16, false, 1},
    {"rgb8", kRgba, "-alpha off -strip -define png:color-type=2 -define png:bit-depth=8", 2, 8, false, 0},
    {"rgb8_trns", kRgba,
     "-alpha off -alpha on -fill none -draw 'color 1,1 point' -strip -define png:color-type=2 "
     "-define png:bit-depth=8",
     2, 8, true, 0},
    {"rgb16", kRgba16, "-alpha off -define png:color-type=2 -define png:bit-depth=16", 2, 16, false, 1},
    {"rgba8", kRgba, "-strip -define png:color-type=6 -define png:bit-depth=8", 6, 8, false, 0},
    {"rgba16", kRgba16, "-define png:color-type=6 -define png:bit-depth=16", 6, 16, false, 1},
    {"palette1", kRgba, "-alpha off -colors 2 -strip -define png:color-type=3 -define png:bit-depth=1", 3, 1, false, 0},
    {"palette2", kRgba, "-alpha off -colors 4 -strip -define png:color-type=3 -define png:bit-depth=2", 3, 2, false, 0},
    {"palette4", kRgba, "-alpha off -colors 16 -strip -define png:color-type=3 -define png:bit-depth=4", 3, 4, false,
     0},
    {"palette8", kRgba, "-alpha off -strip -define png:color-type=3 -define png:bit-depth=8", 3, 8, false, 0},
    // With a transparent colour ImageMagick picks the palette and its depth from the colour count.
    {"palette1_trns", kTwoColours, "-strip", 3, 1, true, 0},
    {"palette2_trns", kThreeColours, "-strip", 3, 2, true, 0},
    {"palette4_trns", kSixColours, "-strip", 3, 4, true, 0},
    {"palette8_trns", kManyColours, "-strip", 3, 8, true, 0},
};

// Alpha cycles along the diagonals, and fully transparent pixels keep a colour: at x 4, y 1 the
// bytes are 159, 80, 107, 0. A loader that cleared or premultiplied such pixels would differ from
// the reference.
std::string Rgba8Source() {
    const uint8_t alphas[] = {0, 255, 128, 10, 200};
    std::string raw;
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            raw += static_cast<char>((x * 37 + y * 11) % 256);
            raw += static_cast<char>((x * 5 + y * 60) % 256);
            raw += static_cast<char>((x * 90 + y * 3) % 256);
            raw += static_cast<char>(alphas[(x + y) % 5]);
        }
    }
    return raw;
}

std::string Rgba16Source() {
    const int alphas[] = {0, 65535, 32768, 1000, 60000};
    std::string raw;
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            for (int c = 0; c < 4; c++) {
                // At x 6, y 4 the third channel is 54000 + 4936 + 40022 + 77 = 99035, which wraps
                // to 33499 and is stored as bytes 130 and 219. Low bytes that are not zero make
                // the narrowing to 8 bits round.
                int v = c == 3 ? alphas[(x + y) % 5] : (x * 9000 + y * 1234 + c * 20011 + 77) % 65536;
                raw += static_cast<char>(v >> 8);
                raw += static_cast<char>(v & 0xFF);
            }
        }
    }
    return raw;
}

// The value is the pixel's index times 7, from 0 to 34 * 7 = 238, so all 35 levels differ and
// nothing wraps at this size.
std::string GreySource() {
    std::string raw;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            raw += static_cast<char>(((x + y * 7) * 7) % 256);
    return raw;
}

// Every pixel one of `count` colours of a fixed table; colour 1 is fully transparent.
std::string PaletteSource(int count) {
    const uint8_t alphas[] = {255, 0, 128, 7};
    std::string raw;
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            // Up to 6 colours the formula uses every one of them. For a larger count each of the
            // 35 pixels gets its own index, so the file has 35 colours whatever the count says.
            // The colour counts 2, 3, 6 and 35 need palette depths of 1, 2, 4 and 8 bits.
            int i = count <= 6 ? (x * 2 + y * 3) % count : (x * 3 + y * 7) % 35;
            raw += static_cast<char>((i * 53 + 9) % 256);
            raw += static_cast<char>((i * 101) % 256);
            raw += static_cast<char>((i * 197 + 40) % 256);
            // Small palettes have just one transparent entry and the rest opaque. The large one
            // cycles through 255, 0, 128 and 7, so its tRNS chunk holds partial alpha as well.
            raw += static_cast<char>(count <= 6 ? (i == 1 ? 0 : 255) : alphas[i % 4]);
        }
    }
    return raw;
}

// Each byte passes through uint8_t first: where char is signed, 0x89 would otherwise widen to
// 0xFFFFFF89 and spoil the higher bytes. The caller must make sure that four bytes exist at `at`.
uint32_t BigEndian32(const std::string &bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

std::set<std::string> ChunkTypes(const std::string &png) {
    std::set<std::string> types;
    // The walk starts behind the 8-byte signature. A chunk takes 12 bytes besides its data, for
    // length, type and checksum: IHDR with 13 data bytes leads from 8 to 33. Repeated types, such
    // as several IDAT chunks, count once in the set.
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + BigEndian32(png, at))
        types.insert(png.substr(at + 4, 4));
    return types;
}

// Most significant byte first, as PNG stores its numbers: 65536 becomes 00 01 00 00.
std::string BigEndianWord(uint32_t v) {
    std::string word;
    for (int shift = 24; shift >= 0; shift -= 8)
        word += static_cast<char>(v >> shift);
    return word;
}

void AppendChunk(std::string *png, const char *type, const std::string &data) {
    std::string body = std::string(type, 4) + data;
    // The checksum covers type and data but not the length, and the length counts the data alone.
    // Mixing these up would make libpng refuse the chunk before the condition under test is
    // reached.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size());
    png->append(BigEndianWord(data.size())).append(body).append(BigEndianWord(crc));
}

// An 8-bit RGBA PNG with the given header size and one zlib stream of `raw` as its data.
std::string CraftedPng(uint32_t width, uint32_t height, const std::string &raw) {
    std::string png = "\x89PNG\r\n\x1a\n";
    // The explicit 5 keeps the trailing zero bytes, at which a plain C string would end. They
    // stand for compression, filter and no interlacing, after depth 8 and colour type 6.
    std::string ihdr = BigEndianWord(width) + BigEndianWord(height) + std::string("\x08\x06\x00\x00\x00", 5);
    AppendChunk(&png, "IHDR", ihdr);
    std::string packed(compressBound(raw.size()), '\0');
    // In and out: compress reads the room available from it and stores the size really used, to
    // which the buffer is then shrunk.
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
             raw.size());
    packed.resize(packedSize);
    AppendChunk(&png, "IDAT", packed);
    AppendChunk(&png, "IEND", "");
    return png;
}

class PngTest : public ::testing::Test {
protected:
    // The fixtures and ImageMagick's decoding of them are made once for all tests.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_TRUE(dir_->ok());
        dir_->Write("rgba8.raw", Rgba8Source());
        dir_->Write("rgba16.raw", Rgba16Source());
        dir_->Write("grey8.raw", GreySource());
        dir_->Write("pal2.raw", PaletteSource(2));
        dir_->Write("pal3.raw", PaletteSource(3));
        dir_->Write("pal6.raw", PaletteSource(6));
        dir_->Write("pal40.raw", PaletteSource(40));
        // Every fixture is made and decoded in a job of its own, all at once.
        std::string script = "cd " + ShellQuote(dir_->path()) + " || exit 1\n";
        for (const Fixture &f : kFixtures) {
            const std::string png = std::string(f.name) + ".png";
            // A job reads: { convert source options grey8.png && convert grey8.png -depth 8
            // rgba:grey8.rgba || echo FAILED grey8; } 2>&1 &. The decoding runs only if the file
            // was made, and a failure of either step prints the fixture's name.
            script.append("{ ").append(kConvert).append(" ").append(f.source).append(" ").append(f.options);
            script.append(" ").append(png);
            script.append(" && ").append(kConvert).append(" ").append(png).append(" -depth 8 rgba:");
            script.append(f.name).append(".rgba || echo FAILED ").append(f.name).append("; } 2>&1 &\n");
        }
        // The final wait holds the shell until every job has ended, so the files are complete when
        // the tests read them. It does not pass on the exit codes of the jobs, hence the search
        // for FAILED in the output.
        std::string out = RunShell(script + "wait", nullptr);
        ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string Png(const char *name) { return ReadFile(*dir_ / (std::string(name) + ".png")); }
    static std::string Expected(const char *name) { return ReadFile(*dir_ / (std::string(name) + ".rgba")); }

    // The reader's diagnostics, whole lines.
    static const std::vector<std::string> &Lines() { return DiagnosticCatcher::Lines(); }

    // A pointer shared by all tests of the suite, made in SetUpTestSuite and deleted at its end,
    // whereas the catcher below is new for each test.
    static TempDir *dir_;
    DiagnosticCatcher diagnostics;
};

TempDir *PngTest::dir_ = nullptr;

// Owns the pixel block and releases it with free, so an object must not be copied. The starting
// values of -1 and null let a test see what pngLoad left unset.
struct Loaded {
    int result = -1;
    int width = -1;
    int height = -1;
    uint8_t *pixels = nullptr;
    ~Loaded() { free(pixels); }
    std::string Bytes() const { return pixels ? std::string(reinterpret_cast<char *>(pixels), width * height * 4) : ""; }
};

void Load(const std::string &png, bool flip, Loaded *out) {
    // A heap copy of exactly the file's size, so that a read past its end shows.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[png.size()]);
    memcpy(copy.get(), png.data(), png.size());
    // The copy is gone when Load returns, so the pixels that tests examine later must not point
    // into the input.
    out->result = pngLoad(copy.get(), png.size(), &out->width, &out->height, &out->pixels, flip);
}

// Index of the first byte further from the expected one than the tolerance, or -1.
long FirstDifference(const std::string &got, const std::string &want, int tolerance) {
    if (got.size() != want.size())
        return 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (std::abs(static_cast<uint8_t>(got[i]) - static_cast<uint8_t>(want[i])) > tolerance)
            return static_cast<long>(i);
    }
    return -1;
}

TEST_F(PngTest, DecodesEveryColourTypeAndDepthAsImageMagickDoes) {
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        const std::string png = Png(f.name);
        // 33 bytes are the signature and the whole IHDR chunk. Depth and colour type sit at 24 and
        // 25, after signature 8, length and type 8, width 4 and height 4.
        ASSERT_GT(png.size(), 33u);
        // The fixture is of the kind it stands for.
        EXPECT_EQ(png[25], f.colourType);
        EXPECT_EQ(png[24], f.bitDepth);
        std::set<std::string> chunks = ChunkTypes(png);
        EXPECT_EQ(chunks.count("tRNS"), f.trns ? 1u : 0u);
        // The other fixtures must have no colour-space chunk at all, so that no gamma conversion
        // can enter a comparison made with tolerance 0.
        if (f.bitDepth == 16)
            EXPECT_EQ(chunks.count("gAMA"), 1u);
        else
            EXPECT_EQ(chunks.count("gAMA") + chunks.count("sRGB") + chunks.count("iCCP"), 0u);

        Loaded got;
        diagnostics.Clear();
        Load(png, false, &got);
        ASSERT_EQ(got.result, 1);
        EXPECT_EQ(got.width, kWidth);
        EXPECT_EQ(got.height, kHeight);
        const std::string want = Expected(f.name);
        ASSERT_EQ(want.size(), static_cast<size_t>(kWidth * kHeight * 4));
        long at = FirstDifference(got.Bytes(), want, f.tolerance);
        // The byte index is split for the message: 30 is pixel 7, channel 2, the blue of the
        // second row's first pixel.
        EXPECT_EQ(at, -1) << "pixel " << at / 4 << " channel " << at % 4;
        EXPECT_TRUE(Lines().empty());
    }
}

TEST_F(PngTest, FlipDeliversTheRowsBottomToTop) {
    // A selection of different row layouts: whole bytes, packed bits, palette with transparency
    // and 16-bit samples.
    for (const char *name : {"rgba8", "grey1", "palette4_trns", "rgba16"}) {
        SCOPED_TRACE(name);
        const Fixture *fixture = nullptr;
        for (const Fixture &f : kFixtures)
            if (std::string(f.name) == name)
                fixture = &f;
        ASSERT_NE(fixture, nullptr);
        Loaded got;
        diagnostics.Clear();
        Load(Png(name), true, &got);
        ASSERT_EQ(got.result, 1);
        ASSERT_EQ(got.width, kWidth);
        ASSERT_EQ(got.height, kHeight);
        const std::string want = Expected(name);
        const std::string bytes = got.Bytes();
        const size_t row = kWidth * 4;
        for (int y = 0; y < kHeight; y++) {
            // Output row 0 must be source row 4, and row 2 stays where it is. Rows are 28 bytes
            // and follow each other without padding.
            EXPECT_EQ(FirstDifference(bytes.substr(y * row, row), want.substr((kHeight - 1 - y) * row, row),
                                      fixture->tolerance),
                      -1)
                << "row " << y;
        }
        EXPECT_TRUE(Lines().empty());
    }
}

TEST_F(PngTest, RefusesWhatLibpngRefusesAndAllocatesNothing) {
    const std::string rgba8 = Png("rgba8");
    std::string badCrc = rgba8;
    // Byte 29 is the first of the checksum: signature 8, length and type 8, data 13. The header
    // fields themselves stay valid.
    badCrc[29] ^= 1;  // the IHDR checksum
    struct Case {
        const char *name;
        std::string data;
        bool headerRead;  // libpng accepted the header, so the size is stored
    };
    // One byte is too little for 2x2 pixels, which need 2 * (1 + 8) = 18 with the filter bytes.
    // The cut of 20 bytes is longer than the 12-byte IEND chunk and so reaches into the chunk
    // before it.
    const Case cases[] = {
        {"text", "this is not a PNG file at all", false},
        {"empty", "", false},
        {"signature only", rgba8.substr(0, 8), false},
        {"header damaged", badCrc, false},
        {"data missing", CraftedPng(2, 2, std::string(1, '\0')), true},
        {"data cut short", rgba8.substr(0, rgba8.size() - 20), true},
    };
    // A recognisable pointer that is never followed: it must come back unchanged. A Loaded object
    // would not do here, as its destructor would free it.
    uint8_t *const untouched = reinterpret_cast<uint8_t *>(uintptr_t{0x77});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.Clear();
        int width = -1, height = -1;
        uint8_t *pixels = untouched;
        // The extra byte keeps the block from having size zero in the empty case; the length
        // passed on is still the real one.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.data.size() + 1]);
        memcpy(copy.get(), c.data.data(), c.data.size());
        EXPECT_EQ(pngLoad(copy.get(), c.data.size(), &width, &height, &pixels, false), 0);
        EXPECT_EQ(pixels, untouched);
        if (c.headerRead) {
            EXPECT_GT(width, 0);
            EXPECT_GT(height, 0);
        } else {
            EXPECT_EQ(width, -1);
        }
        // One line, "E: image\png_load.cpp:NN: E: pngLoad: " and libpng's own text.
        ASSERT_EQ(Lines().size(), 1u);
        const std::string &line = Lines()[0];
        EXPECT_EQ(line.rfind("E: image\\png_load.cpp:", 0), 0u) << line;
        size_t text = line.find(": E: pngLoad: ");
        ASSERT_NE(text, std::string::npos) << line;
        // The 1 allows for the newline at the end of the line, so some text from libpng must stand
        // before it.
        EXPECT_GT(line.size(), text + strlen(": E: pngLoad: ") + 1) << line;
    }
}

TEST_F(PngTest, RefusesAnImageTooLargeForOneBlock) {
    // 65536 x 16384 x 4 bytes is 2^32: a 32-bit count would wrap to 0.
    struct Case {
        uint32_t width;
        uint32_t height;
        const char *message;
    };
    // The second size needs 4,296,000,000 bytes, which would wrap to 1,032,704: a small count that
    // looks plausible, unlike the 0 of the first.
    const Case cases[] = {
        {65536, 16384, "E: pngLoad: image too large: 65536x16384\n"},
        {1000000, 1074, "E: pngLoad: image too large: 1000000x1074\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        diagnostics.Clear();
        Loaded got;
        Load(CraftedPng(c.width, c.height, std::string(1, '\0')), false, &got);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.pixels, nullptr);
        ASSERT_EQ(Lines().size(), 1u);
        const std::string &line = Lines()[0];
        // Compares only the end of the line, because the source position at its start changes with
        // the code.
        EXPECT_EQ(line.substr(line.size() - strlen(c.message)), c.message);
    }
}

}  // namespace
