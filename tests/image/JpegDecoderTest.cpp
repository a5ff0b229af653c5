/*
 * Checks the JPEG decoder in three ways: its pixels against djpeg's, its entry points and
 * line-by-line interface against their contract, and its refusals against the exact status code.
 * Most inputs start as a sample or seeded picture that cjpeg encodes; the malformed ones are then
 * made by patching bytes at offsets found from the markers. Whole pictures go through Decode,
 * while JpegDecodeState is driven by hand where the order of calls, the line buffers or the status
 * matter: construction reads the headers, BeginDecoding must follow, and DecodeNextLine then hands
 * out one line at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/image/jpeg_decoder.h"
#include "tests/image/JpegFixtures.h"

namespace {

using namespace jpeg_test;

// A picture: a sample texture (converted by ImageMagick) or one generated from a seed.
struct Picture {
    const char *texture;  // or null
    // Size and seed count only when texture is null; the cases with a texture leave them 0.
    int width, height;
    unsigned seed;
};

// A texture wins over the size and seed, so {"yeti.png", 0, 0, 0} loads a file and {nullptr, 61,
// 37, 1} generates 61 x 37 pixels. The same seed is expected to give the same picture, which keeps
// the cases repeatable.
Image Make(const Picture &picture, int channels) {
    if (picture.texture)
        return LoadTexture(picture.texture, channels);
    return MakePicture(picture.width, picture.height, channels, picture.seed);
}

// Overwrites bytes from position at onwards and returns the changed copy; the string is taken by
// value, so the caller's file stays intact for the next case. The length does not change, and at
// plus the number of values must stay within the string.
std::string Set(std::string bytes, size_t at, std::initializer_list<int> values) {
    for (int v : values)
        bytes[at++] = static_cast<char>(v);
    return bytes;
}

// Puts what in front of the byte at position at. A position equal to the length appends; a larger
// one makes substr throw. Offsets found in the original no longer hold behind the insertion.
std::string Insert(const std::string &bytes, size_t at, const std::string &what) {
    return bytes.substr(0, at) + what + bytes.substr(at);
}

// ---------------------------------------------------------------------------------------------
// Against djpeg.

struct OracleCase {
    const char *name;
    // The source picture, encoded anew for the case.
    Picture picture;
    // Both the channels given to cjpeg and the components asked of the decoder, so no conversion
    // between grey and colour takes part in the comparison.
    int channels;
    const char *cjpeg;
    // Added after "-dct int"; empty where there is no subsampled chroma to replicate.
    const char *djpeg;
};

// libjpeg runs the first inverse-DCT pass over columns and this decoder over rows, so the
// rounding between the passes differs: plain djpeg output is off by one in about 1% of the grey
// samples (up to 3 in RGB, where a step of Y, Cb or Cr is multiplied by the colour matrix).
// jpegtran -transpose transposes the coefficient blocks losslessly; djpeg then runs its passes
// in our order, and its output transposed back must be identical to the byte. Both
// replicate the chroma of 2x1 and 1x2 images when djpeg is given -nosmooth (the transposed 2x1
// file is a 1x2 file and back), and both use the same 16-bit colour tables.
TEST(JpegOracleTest, DecodesLikeDjpegToTheByte) {
    // The sizes aim at edges: 61 x 37 leaves partial blocks on both sides, and 1 x 1, 17 x 1 and 1
    // x 17 leave a single row or column in a block. Low qualities need quantiser steps above 255
    // and thus 16-bit tables. The restart options count MCU rows, or blocks when the number ends
    // in b.
    const OracleCase cases[] = {
        {"grey generated, partial blocks", {nullptr, 61, 37, 1}, 1, "-quality 75", ""},
        {"grey texture, optimised tables", {"yeti.png", 0, 0, 0}, 1, "-quality 90 -optimize", ""},
        {"grey one pixel", {nullptr, 1, 1, 2}, 1, "-quality 80", ""},
        {"grey one row", {nullptr, 17, 1, 3}, 1, "-quality 80", ""},
        {"grey one column", {nullptr, 1, 17, 4}, 1, "-quality 80", ""},
        {"grey quality 5, 16-bit tables", {nullptr, 40, 40, 5}, 1, "-quality 5", ""},
        {"grey quality 100", {"snowball.png", 0, 0, 0}, 1, "-quality 100", ""},
        {"grey restart every row", {nullptr, 50, 30, 6}, 1, "-quality 70 -restart 1", ""},
        {"grey restart every block", {nullptr, 80, 24, 7}, 1, "-quality 70 -restart 1b", ""},
        {"1x1 generated", {nullptr, 64, 48, 8}, 3, "-quality 95 -sample 1x1", ""},
        {"1x1 texture", {"yeti.png", 0, 0, 0}, 3, "-quality 50 -sample 1x1", ""},
        {"1x1 quality 100", {"snowball.png", 0, 0, 0}, 3, "-quality 100 -sample 1x1", ""},
        {"1x1 quality 5, 16-bit tables", {nullptr, 33, 19, 9}, 3, "-quality 5 -sample 1x1", ""},
        {"1x1 quality 25, optimised", {"castle-block.png", 0, 0, 0}, 3,
         "-quality 25 -optimize -sample 1x1", ""},
        {"1x1 restart every 3 blocks", {nullptr, 45, 21, 10}, 3,
         "-quality 80 -restart 3b -sample 1x1", ""},
        {"1x1 one pixel", {nullptr, 1, 1, 11}, 3, "-quality 90 -sample 1x1", ""},
        {"2x1 texture", {"forest-tiles.png", 0, 0, 0}, 3, "-quality 85 -sample 2x1", "-nosmooth"},
        {"2x1 restart every row, odd size", {nullptr, 17, 9, 12}, 3,
         "-quality 60 -sample 2x1 -restart 1", "-nosmooth"},
        {"2x1 quality 20", {"brick.png", 0, 0, 0}, 3, "-quality 20 -optimize -sample 2x1",
         "-nosmooth"},
        {"1x2 texture", {"snow-convex.png", 0, 0, 0}, 3, "-quality 85 -sample 1x2", "-nosmooth"},
        {"1x2 odd height", {nullptr, 20, 9, 13}, 3, "-quality 75 -sample 1x2", "-nosmooth"},
        {"1x2 restart every 2 blocks", {nullptr, 9, 17, 14}, 3,
         "-quality 90 -sample 1x2 -restart 2b", "-nosmooth"},
    };
    for (const OracleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = Cjpeg(c.cjpeg, Make(c.picture, c.channels));
        // An empty file means that the encoder gave nothing, which must not pass for a decoder
        // result.
        ASSERT_FALSE(jpeg.empty());
        // Starts at -1, a count that no file has, so that the check below sees whether the decoder
        // reported one.
        int components = -1;
        const Image ours = Decode(jpeg, c.channels, &components);
        ASSERT_FALSE(ours.pixels.empty());
        EXPECT_EQ(components, c.channels);

        // The space at the end separates the fixed option from the one that the case adds.
        const std::string args = std::string("-dct int ") + c.djpeg;
        const Image transposed = ParsePnm(
            RunTool("jpegtran -transpose \"$IN\" | djpeg -pnm " + args, jpeg));
        // Transposing swaps the sides: the 61 x 37 picture comes back from the tools as 37 x 61.
        // The size is checked first, so that a wrong shape is reported as such and not as
        // differing pixels.
        ASSERT_EQ(transposed.width, ours.height);
        EXPECT_TRUE(ours == Transposed(transposed)) << "max difference "
                                                    << MaxDifference(ours, Transposed(transposed));

        // The upright file goes through djpeg as well. Its passes run in the other order, so only
        // a bound on the difference can be asked for here.
        const Image direct = Djpeg(args, jpeg);
        // Equal byte counts make sure that the samples pair up one to one.
        ASSERT_EQ(direct.pixels.size(), ours.pixels.size());
        EXPECT_LE(MaxDifference(ours, direct), c.channels == 1 ? 1 : 3);
    }
}

// 2x2 chroma is expanded in the frequency domain here and filtered (triangle) in libjpeg; the
// luma and the colour arithmetic are the same. On these pictures the two agree at 41 to 45 dB and
// stand equally far from the source picture (ours at most 0.6 dB further). The thresholds, 38 dB
// and 1 dB, leave room for that spread; chroma quarters in the wrong place or with the wrong
// signs drop the agreement to 17-27 dB.
TEST(JpegOracleTest, TwoByTwoChromaAgreesWithDjpegUpsampling) {
    // The odd sizes end in the middle of a 16 x 16 MCU, where chroma has to be expanded although
    // part of the result lies outside the picture.
    const struct {
        const char *name;
        Picture picture;
        const char *cjpeg;
    } cases[] = {
        {"photo-sized texture", {"bench-1024.png", 0, 0, 0}, "-quality 90"},
        {"texture, odd size", {"yeti.png", 0, 0, 0}, "-quality 75 -restart 2"},
        {"generated", {nullptr, 200, 150, 21}, "-quality 95"},
        {"generated, odd size", {nullptr, 17, 9, 22}, "-quality 85"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Kept beside the encoded file, because the second threshold measures both decoders
        // against the picture before compression.
        const Image source = Make(c.picture, 3);
        const std::string jpeg = Cjpeg(std::string(c.cjpeg) + " -sample 2x2", source);
        const Image ours = Decode(jpeg, 3);
        const Image theirs = Djpeg("-dct int", jpeg);
        ASSERT_EQ(ours.pixels.size(), theirs.pixels.size());
        // A higher figure means closer pictures, so this is a lower bound on the agreement between
        // the two decoders.
        EXPECT_GE(Psnr(ours, theirs), 38.0);
        // The loss from compression hits both decoders, so the bound is relative: if djpeg reaches
        // 35 dB against the source, this decoder must reach at least 34 dB.
        EXPECT_GE(Psnr(ours, source), Psnr(theirs, source) - 1.0);
    }
}

// Files that are valid JPEG but outside what the decoder takes must give no pixels and the status
// that names the reason.
TEST(JpegOracleTest, ArithmeticCodedAndCmykFilesGiveNull) {
    const Image picture = MakePicture(40, 24, 3, 30);
    const std::string sequential = Cjpeg("-arithmetic", picture);
    // Made from the sequential file by jpegtran, which recodes the coefficients without going
    // through pixels. If the first tool gives nothing, the size check in the loop stops the test.
    const std::string progressive = RunTool("jpegtran -arithmetic -progressive \"$IN\"", sequential);
    const std::string cmyk = RunTool("/usr/bin/convert ppm:\"$IN\" -colorspace CMYK jpg:-", Pnm(picture));
    const struct {
        const char *name;
        // References to the strings above, which outlive the table.
        const std::string &jpeg;
        int status;
        int components;  // reported although the decoding fails
    } cases[] = {
        {"arithmetic sequential (SOF9)", sequential, kJpegArithmeticCoding, 0},
        {"arithmetic progressive (SOF10)", progressive, kJpegUnsupportedFrame, 0},
        {"CMYK", cmyk, kJpegUnsupportedComponents, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Tells a real file from the empty or very short output of a tool that failed; without it
        // a missing tool could look like a correct refusal.
        ASSERT_GT(c.jpeg.size(), 100u);
        int components = -1;
        EXPECT_TRUE(Decode(c.jpeg, 4, &components).pixels.empty());
        // The two arithmetic files are refused at the frame header with a count of 0. The CMYK
        // file gets far enough for its 4 components to be reported, and is then refused because of
        // them.
        EXPECT_EQ(components, c.components);
        EXPECT_EQ(DecodeStatus(c.jpeg), c.status);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry points and output forms.

TEST(JpegDecoderTest, ConvertsToTheWantedComponents) {
    // 23 x 11 is no multiple of 8 in either direction, so the conversions also run on cut-off
    // blocks.
    const Image greyPicture = MakePicture(23, 11, 1, 40);
    const std::string grey = Cjpeg("-quality 90", greyPicture);
    const Image y = Decode(grey, 1);
    ASSERT_EQ(y.pixels.size(), 23u * 11);
    const Image yyy = Decode(grey, 3);
    const Image yyya = Decode(grey, 4);
    for (size_t i = 0; i < y.pixels.size(); ++i) {
        // Grey is repeated into R, G and B: a sample of 0x40 becomes 40 40 40, and with four
        // components 40 40 40 FF.
        ASSERT_EQ(yyy.pixels.substr(i * 3, 3), std::string(3, y.pixels[i])) << i;
        ASSERT_EQ(yyya.pixels.substr(i * 4, 4), std::string(3, y.pixels[i]) + '\xFF') << i;
    }

    const std::string colour = Cjpeg("-quality 90 -sample 2x1", MakePicture(23, 11, 3, 41));
    const Image rgb = Decode(colour, 3);
    const Image rgba = Decode(colour, 4);
    // One component asked of a colour file: the result is computed from the RGB values and is not
    // the file's own Y plane, as the formula below requires.
    const Image luma = Decode(colour, 1);
    ASSERT_EQ(rgb.pixels.size(), 23u * 11 * 3);
    ASSERT_EQ(rgba.pixels.size(), 23u * 11 * 4);
    ASSERT_EQ(luma.pixels.size(), 23u * 11);
    for (size_t i = 0; i < luma.pixels.size(); ++i) {
        const uint32_t r = uint8_t(rgb.pixels[i * 3]), g = uint8_t(rgb.pixels[i * 3 + 1]),
                       b = uint8_t(rgb.pixels[i * 3 + 2]);
        // The fourth byte is an opaque alpha; the three before it must match the RGB output
        // exactly.
        ASSERT_EQ(rgba.pixels.substr(i * 4, 4), rgb.pixels.substr(i * 3, 3) + '\xFF') << i;
        // The weights add up to 65536, so white stays 255, and 32768 rounds to nearest. Pure red
        // gives (19595 * 255 + 32768) >> 16 = 76.
        ASSERT_EQ(uint8_t(luma.pixels[i]), (19595 * r + 38470 * g + 7471 * b + 32768) >> 16) << i;
    }
}

// Counts the reads, so that refusals before reading show.
class CountingSource : public JpegByteSource {
public:
    explicit CountingSource(const std::string &bytes)
        : inner_(reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size())) {}
    int32_t Read(uint8_t *buffer, uint32_t maxBytes, bool *endOfData) override {
        // Counted before the call is passed on, so a read that fails or finds the end counts as
        // well.
        ++reads;
        return inner_.Read(buffer, maxBytes, endOfData);
    }
    int reads = 0;

private:
    JpegMemorySource inner_;
};

// Bad arguments must be refused without touching the source. 1, 3 and 4 are the component counts
// used successfully elsewhere; 0, 2, 5 and -1 lie between or beyond them.
TEST(JpegDecoderTest, RefusesBadArgumentsBeforeReading) {
    const std::string jpeg = Cjpeg("-quality 80", MakePicture(8, 8, 1, 42));
    int width = -1, height = -1, components = -1;
    for (int wanted : {0, 2, 5, -1}) {
        SCOPED_TRACE(wanted);
        CountingSource source(jpeg);
        // Reset for each request, so that the 0 expected below must have been written by this
        // call.
        components = -1;
        EXPECT_EQ(DecodeJpegFromSource(&source, &width, &height, &components, wanted), nullptr);
        EXPECT_EQ(source.reads, 0);
        EXPECT_EQ(components, 0);
    }
    // One source serves the calls with a null result pointer. Each of them leaves out one
    // argument, and the read count is checked once after all of them.
    CountingSource source(jpeg);
    EXPECT_EQ(DecodeJpegFromSource(&source, nullptr, &height, &components, 4), nullptr);
    EXPECT_EQ(DecodeJpegFromSource(&source, &width, nullptr, &components, 4), nullptr);
    EXPECT_EQ(DecodeJpegFromSource(&source, &width, &height, nullptr, 4), nullptr);
    EXPECT_EQ(DecodeJpegFromSource(nullptr, &width, &height, &components, 4), nullptr);
    EXPECT_EQ(source.reads, 0);

    const uint8_t *data = reinterpret_cast<const uint8_t *>(jpeg.data());
    // The last value is the smallest 32-bit integer. It is written as a difference because
    // 2147483648 does not fit an int, and the list would then mix two types.
    for (int32_t size : {0, -1, -2147483647 - 1}) {
        SCOPED_TRACE(size);
        components = -1;
        EXPECT_EQ(DecodeJpegFromMemory(data, size, &width, &height, &components, 4), nullptr);
        EXPECT_EQ(components, 0);
    }
    // The same bytes with their true size decode, which shows that the refusals above came from
    // the arguments and not from the file.
    uint8_t *pixels = DecodeJpegFromMemory(data, int32_t(jpeg.size()), &width, &height, &components, 4);
    ASSERT_NE(pixels, nullptr);
    // The pixels belong to the caller, who releases them with free.
    free(pixels);
}

// Delivers the first goodBytes bytes and then fails every further read, without ever reporting an
// end of data. With 100 good bytes and a request for 8192, the first call returns 100 and the
// second -1. The limit must not exceed the string's length, since the copy is bounded by the limit
// alone.
class FailingSource : public JpegByteSource {
public:
    FailingSource(const std::string &bytes, uint32_t goodBytes) : bytes_(bytes), good_(goodBytes) {}
    int32_t Read(uint8_t *buffer, uint32_t maxBytes, bool *endOfData) override {
        *endOfData = false;
        // Comes before the subtraction below, which is unsigned and relies on offset_ being less
        // than good_.
        if (offset_ >= good_)
            return -1;
        const uint32_t n = std::min(maxBytes, good_ - offset_);
        memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        return int32_t(n);
    }

private:
    // A reference, so the string must outlive the source.
    const std::string &bytes_;
    uint32_t good_;
    uint32_t offset_ = 0;
};

TEST(JpegDecoderTest, SourceReadErrorsFailTheDecoding) {
    // Big enough that the entropy-coded data needs more than one 8 KiB read.
    const std::string jpeg = Cjpeg("-quality 95", MakePicture(200, 200, 1, 43));
    // Keeps the largest limit used below, 16384, inside the file, so that each failure happens
    // before the data runs out.
    ASSERT_GT(jpeg.size(), 2 * 8192u);
    // 0 fails the first read and 100 cuts off the headers. 8192 and 16384 lie on the borders of 8
    // KiB reads, where a whole buffer arrives and the following read fails.
    for (uint32_t good : {0u, 100u, 8192u, 16384u}) {
        SCOPED_TRACE(good);
        FailingSource source(jpeg, good);
        int width = -1, height = -1, components = -1;
        EXPECT_EQ(DecodeJpegFromSource(&source, &width, &height, &components, 1), nullptr);
        // The first source has used up its good bytes, so the second attempt needs one that starts
        // from the beginning.
        FailingSource again(jpeg, good);
        JpegDecodeState state(&again, 1);
        int32_t status = state.status();
        // The failure may show in the constructor, in BeginDecoding or in a later line, depending
        // on the limit. Each step runs only if the one before it succeeded, and the status must be
        // the same wherever it stopped.
        if (status == kJpegOk && state.BeginDecoding() == 0) {
            const uint8_t *line;
            uint32_t length;
            while (state.DecodeNextLine(&line, &length) == 0) {
            }
        }
        EXPECT_EQ(state.status(), kJpegSourceFailed);
    }
    // A memory source without data is a failing source.
    int width, height, components;
    // The size is valid here, so it is the null data that must be refused.
    EXPECT_EQ(DecodeJpegFromMemory(nullptr, 100, &width, &height, &components, 4), nullptr);
    JpegMemorySource none(nullptr, 100);
    EXPECT_EQ(JpegDecodeState(&none).status(), kJpegSourceFailed);
}

// A read that gets less than it asked for reports the end at once. A read that gets exactly the
// rest does not, and the end shows only when the next read returns 0.
TEST(JpegMemorySourceTest, ReadsTheRestAndThenReportsTheEnd) {
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t buffer[16];
    // Starts as true, so that the first expectation proves that Read clears it.
    bool end = true;

    JpegMemorySource exact(data, 10);
    EXPECT_EQ(exact.Read(buffer, 4, &end), 4);
    EXPECT_FALSE(end);
    EXPECT_EQ(exact.Read(buffer, 6, &end), 6);  // exactly the rest: no end yet
    EXPECT_FALSE(end);
    // The second read went on from byte 4 and did not start over.
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(exact.Read(buffer, 6, &end), 0);
    EXPECT_TRUE(end);

    JpegMemorySource more(data, 10);
    // 16 bytes asked, 10 there: the short read returns the data and the end together.
    EXPECT_EQ(more.Read(buffer, 16, &end), 10);
    EXPECT_TRUE(end);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), std::vector<uint8_t>(data, data + 10));

    JpegMemorySource none(nullptr, 10);
    end = true;
    // Missing data is an error, -1, and not an end, so the flag must be cleared as well.
    EXPECT_EQ(none.Read(buffer, 4, &end), -1);
    EXPECT_FALSE(end);
}

// Walks through the call order of the line interface. DecodeNextLine returns 0 with a line, 1
// after the last line and -1 on failure or before BeginDecoding.
TEST(JpegDecodeStateTest, HandsOutTheLinesOfAPartialMcuRow) {
    // 17 x 9 at 2x2: one MCU row of two MCUs (32 x 16 samples), 9 lines of 17 pixels.
    const std::string jpeg = Cjpeg("-quality 90 -sample 2x2", MakePicture(17, 9, 3, 44));
    // The reference from the one-call path; the lines collected below must add up to the same
    // bytes.
    const Image whole = Decode(jpeg, 4);
    JpegMemorySource source(reinterpret_cast<const uint8_t *>(jpeg.data()), uint32_t(jpeg.size()));
    JpegDecodeState state(&source);
    ASSERT_EQ(state.status(), kJpegOk);
    const uint8_t *line = nullptr;
    uint32_t length = 0;
    // The early call must be refused without spoiling the state, because BeginDecoding still has
    // to succeed after it.
    EXPECT_EQ(state.DecodeNextLine(&line, &length), -1);  // not begun
    ASSERT_EQ(state.BeginDecoding(), 0);
    EXPECT_EQ(state.layout(), JpegLayout::H2V2);
    // Beginning twice is allowed and must not lose a line, as the full count of 9 lines below
    // shows.
    EXPECT_EQ(state.BeginDecoding(), 0);
    std::string pixels;
    for (int y = 0; y < 9; ++y) {
        ASSERT_EQ(state.DecodeNextLine(&line, &length), 0) << y;
        // 17 pixels of 4 bytes are 68 bytes. The 15 padding columns of the second MCU are not
        // handed out.
        ASSERT_EQ(length, 17u * 4);
        // Copied at once, since the pointer leads into a buffer that the decoder may fill again
        // for a later line.
        pixels.append(reinterpret_cast<const char *>(line), length);
    }
    EXPECT_EQ(state.DecodeNextLine(&line, &length), 1);
    // Asking again after the end repeats the 1 and does not turn into an error.
    EXPECT_EQ(state.DecodeNextLine(&line, &length), 1);
    EXPECT_EQ(pixels, whole.pixels);
}

TEST(JpegDecodeStateTest, OneByTwoImagesAlternateTheirTwoLineBuffers) {
    const std::string jpeg = Cjpeg("-quality 90 -sample 1x2", MakePicture(12, 9, 3, 45));
    JpegMemorySource source(reinterpret_cast<const uint8_t *>(jpeg.data()), uint32_t(jpeg.size()));
    JpegDecodeState state(&source);
    ASSERT_EQ(state.BeginDecoding(), 0);
    // Only the addresses are kept for comparison; the pixels behind them are overwritten as
    // decoding goes on.
    std::vector<const uint8_t *> lines;
    const uint8_t *line;
    uint32_t length;
    while (state.DecodeNextLine(&line, &length) == 0)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_NE(lines[0], lines[1]);
    for (size_t y = 2; y < lines.size(); ++y)
        EXPECT_EQ(lines[y], lines[y % 2]) << y;
    // The odd height's last line comes from the first buffer.
    EXPECT_EQ(lines[8], lines[0]);
}

TEST(JpegDecodeStateTest, FailureIsFinal) {
    // A restart marker out of sequence in the second MCU row fails that row and every later call.
    std::string jpeg = Cjpeg("-quality 80 -restart 1", MakePicture(16, 40, 1, 46));
    // With a restart after each 8-line row, RST0 follows the first row and RST1, byte 0xD1, the
    // second.
    const size_t rst = FindMarker(jpeg, 0xD1);
    ASSERT_NE(rst, std::string::npos);
    // The found position is that of the 0xFF, so the marker's code is one byte further. RST3 where
    // RST1 is due breaks the sequence.
    jpeg[rst + 1] = char(0xD3);
    JpegMemorySource source(reinterpret_cast<const uint8_t *>(jpeg.data()), uint32_t(jpeg.size()));
    JpegDecodeState state(&source);
    ASSERT_EQ(state.BeginDecoding(), 0);
    const uint8_t *line;
    uint32_t length;
    int delivered = 0;
    while (state.DecodeNextLine(&line, &length) == 0)
        ++delivered;
    // Two rows of 8 lines come out before the wrong marker is met.
    EXPECT_EQ(delivered, 16);  // the rows before the bad marker
    EXPECT_EQ(state.status(), kJpegBadRestart);
    EXPECT_EQ(state.DecodeNextLine(&line, &length), -1);
    // BeginDecoding returns 0 when repeated on a sound state, but it must not bring a failed one
    // back to life.
    EXPECT_EQ(state.BeginDecoding(), -1);
    EXPECT_TRUE(Decode(jpeg, 1).pixels.empty());
}

// ---------------------------------------------------------------------------------------------
// Marker and segment handling.

TEST(JpegDecoderTest, FindsTheStartOfImageBehindUpTo4095Bytes) {
    const std::string jpeg = Cjpeg("-quality 80", MakePicture(9, 9, 1, 50));
    const Image expected = Decode(jpeg, 1);
    ASSERT_FALSE(expected.pixels.empty());
    // The start marker may lie at offset 4095 at the latest. The prefix with a lone FF is 2000 + 1
    // + 2094 = 4095 bytes long and still passes. An FF D9, or an FF D8 with no FF after it, fails
    // the file although a proper start follows.
    const struct {
        const char *name;
        std::string prefix;
        bool decodes;
    } cases[] = {
        {"nothing", "", true},
        {"one byte", "A", true},
        {"4095 bytes", std::string(4095, 'x'), true},
        {"4095 bytes with lone FFs", std::string(2000, 'x') + "\xFF" + std::string(2094, 'x'), true},
        {"4096 bytes", std::string(4096, 'x'), false},
        {"an FF D9 in front", "ab\xFF\xD9" "cd", false},
        {"FF D9 first", "\xFF\xD9", false},
        {"an FF D8 without a marker after it", "a\xFF\xD8" "x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = Decode(c.prefix + jpeg, 1);
        if (c.decodes)
            EXPECT_TRUE(image == expected);
        else
            EXPECT_TRUE(image.pixels.empty());
    }
    // Too long a prefix and a text without any marker end in the same status.
    EXPECT_EQ(DecodeStatus(std::string(4096, 'x') + jpeg), kJpegNoStartOfImage);
    EXPECT_EQ(DecodeStatus("not a jpeg"), kJpegNoStartOfImage);
}

TEST(JpegDecoderTest, SkipsApplicationCommentAndLineCountSegments) {
    const std::string jpeg = Cjpeg("-quality 85 -sample 2x1", MakePicture(30, 20, 3, 51));
    const Image expected = Decode(jpeg, 3);
    const std::string app1 = MakeSegment(0xE1, "Exif\0\0 some metadata");
    const std::string comment = MakeSegment(0xFE, "a comment");
    // 0x0014 is 20, the picture's own height.
    const std::string dnl = MakeSegment(0xDC, Bytes({0x00, 0x14}));
    // Adobe with transform 0 would mean RGB to others; three components are Y Cb Cr here.
    const std::string adobe = MakeSegment(0xEE, std::string("Adobe") + Bytes({0, 100, 0, 0, 0, 0, 0}));
    const size_t sof = FindSegment(jpeg, 0xC0), dht = FindSegment(jpeg, 0xC4, 1),
                 sos = FindSegment(jpeg, 0xDA);
    for (const std::string *segment : {&app1, &comment, &dnl, &adobe}) {
        // Right behind the two bytes of the start marker, and in front of three later segments.
        // Each insertion works on the untouched file, so the offsets hold.
        for (size_t at : {size_t(2), sof, dht, sos}) {
            SCOPED_TRACE(testing::Message() << "marker " << std::hex << int(uint8_t((*segment)[1]))
                                            << " at " << std::dec << at);
            EXPECT_TRUE(Decode(Insert(jpeg, at, *segment), 3) == expected);
        }
    }
    // Fill bytes before a marker are allowed too.
    EXPECT_TRUE(Decode(Insert(jpeg, sos, "\xFF\xFF\xFF"), 3) == expected);
}

TEST(JpegDecoderTest, EndOfDataAfterTheLastMcuRowEndsTheImage) {
    const std::string jpeg = Cjpeg("-quality 85 -sample 1x2", MakePicture(24, 40, 3, 52));
    // Makes sure that the two bytes cut off below are the end marker and no coded data.
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    const Image expected = Decode(jpeg, 3);
    EXPECT_TRUE(Decode(jpeg.substr(0, jpeg.size() - 2), 3) == expected);
    // Cut inside the data the missing part is made of fill bits; the rows before stay.
    const Image cut = Decode(jpeg.substr(0, FindSegment(jpeg, 0xDA) + 60), 3);
    // The cut leaves 60 bytes from the scan marker on, 14 of them header and 46 coded data. Both a
    // refusal and a full-sized picture with other pixels are accepted.
    if (!cut.pixels.empty()) {
        ASSERT_EQ(cut.pixels.size(), expected.pixels.size());
        EXPECT_NE(cut.pixels, expected.pixels);
    }
}

TEST(JpegDecoderTest, ReadsHuffmanTablesOfEveryShapeTheCountsAllow) {
    const std::string jpeg = Cjpeg("-quality 85 -sample 2x2", MakePicture(20, 20, 3, 53));
    const Image expected = Decode(jpeg, 3);
    const size_t sos = FindSegment(jpeg, 0xDA);
    // Builds a table segment from pairs of code length and number of codes, with the symbols
    // numbered 0, 1, 2 and so on. {{15, 2}, {16, 253}} sets the 15th count to 2 and the 16th to
    // 253, followed by 255 symbols. Lengths must be 1 to 16.
    auto table = [](int classAndNumber, std::vector<std::pair<int, int>> lengths) {
        std::string counts(16, '\0'), symbols;
        for (auto [length, count] : lengths) {
            counts[length - 1] = char(count);
            for (int i = 0; i < count; ++i)
                symbols += char(symbols.size() & 0xFF);
        }
        return MakeSegment(0xC4, std::string(1, char(classAndNumber)) + counts + symbols);
    };
    // Tables for the unused slots DC 3 and AC 3 are built for every scan all the same.
    const struct {
        const char *name;
        std::string segment;
        int status;
    } cases[] = {
        {"255 codes of 16 bits", table(0x13, {{16, 255}}), kJpegOk},
        {"2 of 15 and 253 of 16 bits (the deepest tree)", table(0x13, {{15, 2}, {16, 253}}), kJpegOk},
        {"a complete table", table(0x03, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 2}}), kJpegOk},
        {"one code", table(0x03, {{1, 1}}), kJpegOk},
        {"empty", table(0x13, {}), kJpegOk},
        {"256 symbols", table(0x13, {{15, 1}, {16, 255}}), kJpegTooManyHuffmanSymbols},
        {"3 codes of 1 bit", table(0x13, {{1, 3}}), kJpegBadHuffmanCounts},
        {"5 of 2 bits", table(0x03, {{1, 0}, {2, 5}}), kJpegBadHuffmanCounts},
        {"one code too many at 16 bits",
         table(0x13, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1},
                      {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 3}}),
         kJpegBadHuffmanCounts},
        {"class 1 table 4", table(0x14, {{2, 1}}), kJpegBadHuffmanSlot},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Placed just before the scan header, so the table is in force when the scan begins.
        const std::string patched = Insert(jpeg, sos, c.segment);
        EXPECT_EQ(DecodeStatus(patched), c.status);
        if (c.status == kJpegOk) {
            // The additional table must leave the picture alone, since no component refers to it.
            EXPECT_TRUE(Decode(patched, 3) == expected);
        }
    }
    // A DC table numbered 4 lands in the slot of AC table 0.
    bool renumbered = false;
    // Numbering the slots as class * 4 + number puts both 0x10 and 0x04 at 4, and the scan
    // therefore still finds its AC table.
    std::string patched = jpeg;
    for (const Segment &segment : Segments(jpeg)) {
        // The byte at offset 4 comes after the marker and the length, two bytes each, and holds
        // the class in its upper half and the number in its lower half.
        if (segment.marker == 0xC4 && uint8_t(jpeg[segment.offset + 4]) == 0x10) {
            patched[segment.offset + 4] = 0x04;
            renumbered = true;
        }
    }
    // Without a table to renumber, the comparison below would pass on an unchanged file.
    ASSERT_TRUE(renumbered);
    EXPECT_TRUE(Decode(patched, 3) == expected);
}

// Builds a bare frame: SOI, SOFn, EOI.
std::string Frame(int sof, int width, int height, std::vector<std::array<int, 3>> components,
                  int precision = 8) {
    // Height comes before width, each with the high byte first: 16384 is written as 0x40 0x00.
    // Each component adds its id, its two sampling factors in one byte and its quantisation table
    // number.
    std::string body = Bytes({precision, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
                              int(components.size())});
    for (const auto &c : components)
        body += Bytes({c[0], c[1], c[2]});
    return "\xFF\xD8" + MakeSegment(sof, body) + "\xFF\xD9";
}

TEST(JpegDecoderTest, ChecksTheFrameSizeAndTheMemoryItNeeds) {
    const std::vector<std::array<int, 3>> grey = {{1, 0x11, 0}};
    const std::vector<std::array<int, 3>> colour = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
    // The headers are read during construction, so the status can be taken at once. These frames
    // have no tables or scan and could not be decoded further.
    auto headerStatus = [](const std::string &bytes, int bytesPerPixel) {
        JpegMemorySource source(reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
        return JpegDecodeState(&source, bytesPerPixel).status();
    };
    // 16384 x 16384 pixels make 256 MiB for each byte of a pixel. Progressive files add their
    // coefficient planes: grey with RGBA needs 520 + 1024 MiB, and colour at 2x2 about 780 + 256
    // MiB, both above 1 GiB. At 8192 x 8192 the colour file needs a quarter of the planes, 195
    // MiB, and 256 MiB of output, which fits.
    const struct {
        const char *name;
        std::string frame;
        int bytesPerPixel;
        int status;
    } cases[] = {
        {"16384 x 16384 grey", Frame(0xC0, 16384, 16384, grey), 4, kJpegOk},
        // 1 GiB of RGBA output, the most the limit takes.
        {"16384 x 16384 colour", Frame(0xC1, 16384, 16384, colour), 4, kJpegOk},
        // 520 MiB of planes and 256 MiB of output.
        {"16384 x 16384 progressive grey, 1 byte a pixel", Frame(0xC2, 16384, 16384, grey), 1, kJpegOk},
        {"16384 x 16384 progressive grey, RGBA", Frame(0xC2, 16384, 16384, grey), 4, kJpegTooLarge},
        {"16384 x 16384 progressive colour", Frame(0xC2, 16384, 16384, colour), 1, kJpegTooLarge},
        {"8192 x 8192 progressive colour", Frame(0xC2, 8192, 8192, colour), 4, kJpegOk},
        {"width 16385", Frame(0xC0, 16385, 10, grey), 4, kJpegBadWidth},
        {"width 0", Frame(0xC0, 0, 10, grey), 4, kJpegBadWidth},
        {"height 16385", Frame(0xC0, 10, 16385, grey), 4, kJpegBadHeight},
        {"height 0", Frame(0xC0, 10, 0, grey), 4, kJpegBadHeight},
        {"precision 12", Frame(0xC1, 10, 10, grey, 12), 4, kJpegBadPrecision},
        {"five components", Frame(0xC0, 10, 10, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}, {5, 0x11, 0}}), 4, kJpegTooManyComponents},
        {"quantisation table 4", Frame(0xC0, 10, 10, {{1, 0x11, 4}}), 4, kJpegBadTableNumber},
        {"lossless", Frame(0xC3, 10, 10, grey), 4, kJpegUnsupportedFrame},
        {"hierarchical", Frame(0xC5, 10, 10, grey), 4, kJpegUnsupportedFrame},
        {"arithmetic", Frame(0xC9, 10, 10, grey), 4, kJpegArithmeticCoding},
        {"no frame", "\xFF\xD8\xFF\xD9", 4, kJpegUnsupportedFrame},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headerStatus(c.frame, c.bytesPerPixel), c.status);
    }
}

TEST(JpegDecoderTest, RefusesMalformedFilesWithTheirStatus) {
    const std::string colour = Cjpeg("-quality 75 -sample 2x2", MakePicture(24, 16, 3, 60));
    const std::string grey = Cjpeg("-quality 75", MakePicture(24, 16, 1, 61));
    // 40 x 8 pixels are five blocks, so there are four markers between them, RST0 to RST3, and
    // RST2 is there to be patched.
    const std::string restarts = Cjpeg("-quality 75 -restart 1b", MakePicture(40, 8, 1, 62));
    // A flat picture codes every block's AC coefficients as a lone end-of-block.
    const std::string flat = Cjpeg("-quality 75", Image{16, 16, 1, std::string(256, '\x60')});
    // Offsets count from the 0xFF of the marker. In the frame header the length is at 2, the
    // component count at 9, and id, sampling and table of the first component at 10, 11 and 12,
    // with 3 bytes more for each following one. In the scan header the count is at 4 and the pairs
    // of id and table numbers start at 5.
    const size_t sof = FindSegment(colour, 0xC0), sos = FindSegment(colour, 0xDA),
                 dqt = FindSegment(colour, 0xDB), dht = FindSegment(colour, 0xC4);
    // Inserting here puts a segment after the last coded data and before the end marker.
    const size_t eoi = colour.size() - 2;
    const size_t greySof = FindSegment(grey, 0xC0);

    // The AC table of the flat picture with every symbol turned into 15 zeros and a coefficient:
    // the fourth one in a block would land past position 63.
    std::string runs = flat;
    for (const Segment &segment : Segments(flat)) {
        // Only AC tables are changed; the DC tables keep their symbols so that each block's first
        // coefficient still decodes.
        if (segment.marker != 0xC4 || (uint8_t(flat[segment.offset + 4]) >> 4) != 1)
            continue;
        // Marker, length, class byte and 16 counts take 21 bytes, and the symbols follow. With
        // 0xF1 throughout, the coefficients land at positions 16, 32, 48 and 64, the last one
        // outside the block.
        for (size_t i = segment.offset + 21; i < segment.offset + segment.size; ++i)
            runs[i] = char(0xF1);
    }
    // The grey frame segment is 13 bytes long. Its 9 bytes of content are kept and a second
    // component is added, with MakeSegment writing the new length.
    std::string twoComponents = grey.substr(0, greySof) +
                                MakeSegment(0xC0, grey.substr(greySof + 4, 9) + Bytes({2, 0x11, 0})) +
                                grey.substr(greySof + 2 + 11);
    // The copied content still says one component, so the count is raised to match.
    twoComponents = Set(twoComponents, greySof + 9, {2});

    // Each case changes one thing, so that the status can be traced to it. After the last row a
    // stray RST0 is still an error, while another frame header ends the picture normally and is
    // the one case here that decodes.
    const struct {
        const char *name;
        std::string jpeg;
        int status;
    } cases[] = {
        {"two components", twoComponents, kJpegUnsupportedComponents},
        {"chroma sampled 2x1", Set(colour, sof + 14, {0x21}), kJpegUnsupportedSampling},
        {"luma sampled 3x1", Set(colour, sof + 11, {0x31}), kJpegUnsupportedSampling},
        {"grey sampled 2x2", Set(grey, greySof + 11, {0x22}), kJpegUnsupportedSampling},
        {"luma sampled 0x0", Set(colour, sof + 11, {0x00}), kJpegUnsupportedSampling},
        {"frame length off by one", Set(colour, sof + 3, {uint8_t(colour[sof + 3]) + 1}), kJpegBadFrameLength},
        {"undefined quantisation table", Set(colour, sof + 12, {2}), kJpegUndefinedQuantTable},
        {"DQT table number 4", Set(colour, dqt + 4, {0x04}), kJpegBadQuantTableNumber},
        {"DQT length 1", Set(colour, dqt + 2, {0, 1}), kJpegBadQuantLength},
        {"DQT shorter than its table", Set(colour, dqt + 3, {uint8_t(colour[dqt + 3]) - 1}), kJpegShortQuantTable},
        {"DHT length 1", Set(colour, dht + 2, {0, 1}), kJpegBadHuffmanLength},
        {"DHT shorter than its symbols", Set(colour, dht + 3, {uint8_t(colour[dht + 3]) - 1}), kJpegBadHuffmanLength},
        {"DRI length 5", Insert(colour, sos, MakeSegment(0xDD, Bytes({0, 1, 0}))), kJpegBadRestartIntervalLength},
        {"APP1 length 1", Insert(colour, sos, Bytes({0xFF, 0xE1, 0, 1})), kJpegBadSegmentLength},
        {"DAC segment", Insert(colour, sof, MakeSegment(0xCC, Bytes({0x00, 0x10}))), kJpegArithmeticCoding},
        {"RST0 among the headers", Insert(colour, sof, Bytes({0xFF, 0xD0})), kJpegMarkerOutOfPlace},
        {"TEM among the headers", Insert(colour, sos, Bytes({0xFF, 0x01})), kJpegMarkerOutOfPlace},
        {"JPG among the headers", Insert(colour, dht, Bytes({0xFF, 0xC8})), kJpegMarkerOutOfPlace},
        {"EOI where the scan must start", colour.substr(0, sos) + "\xFF\xD9", kJpegMarkerOutOfPlace},
        {"RST0 after the last MCU row", Insert(colour, eoi, Bytes({0xFF, 0xD0})), kJpegMarkerOutOfPlace},
        {"second frame header after the image", Insert(colour, eoi, colour.substr(sof, 19)), kJpegOk},
        {"SOS length off by one", Set(colour, sos + 3, {uint8_t(colour[sos + 3]) + 1}), kJpegBadScanHeader},
        {"SOS with 5 components", Set(colour, sos + 4, {5}), kJpegBadScanHeader},
        {"SOS names a missing component", Set(colour, sos + 5, {9}), kJpegUnknownScanComponent},
        {"SOS DC slot 8", Set(colour, sos + 6, {0x80}), kJpegBadTableNumber},
        {"SOS AC table 4", Set(colour, sos + 6, {0x04}), kJpegBadTableNumber},
        {"SOS undefined DC table", Set(colour, sos + 6, {0x20}), kJpegUndefinedHuffmanTable},
        {"SOS undefined AC table", Set(colour, sos + 6, {0x02}), kJpegUndefinedHuffmanTable},
        {"SOS lists a component twice", Set(colour, sos + 7, {uint8_t(colour[sos + 5])}), kJpegBadScanComponents},
        {"SOS out of frame order", Set(colour, sos + 7, {uint8_t(colour[sos + 9]), uint8_t(colour[sos + 10]), uint8_t(colour[sos + 7]), uint8_t(colour[sos + 8])}), kJpegBadScanComponents},
        {"sequential scans one component each", JpegtranScans("", "0;\n1;\n2;\n", colour), kJpegBadScanComponents},
        {"restart marker skips a number", Set(restarts, FindMarker(restarts, 0xD2) + 1, {0xD3}), kJpegBadRestart},
        {"restart marker missing", restarts.substr(0, FindMarker(restarts, 0xD2)) + restarts.substr(FindMarker(restarts, 0xD2) + 2), kJpegBadRestart},
        {"run of zeros past the block", runs, kJpegCoefficientOverrun},
    };
    // The unpatched picture must not overrun, otherwise the last case would prove nothing about
    // the changed symbols.
    ASSERT_NE(DecodeStatus(flat), kJpegCoefficientOverrun);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Catches a tool that produced no file, as for the case that jpegtran rearranges.
        ASSERT_FALSE(c.jpeg.empty());
        EXPECT_EQ(DecodeStatus(c.jpeg), c.status);
        // The status and the one-call path must agree: pixels come back exactly when the status is
        // kJpegOk.
        EXPECT_EQ(Decode(c.jpeg, 4).pixels.empty(), c.status != kJpegOk);
    }
}

}  // namespace
