/*
 * Checks how the JPEG decoder builds an image from several scans, with cjpeg encoding the pictures
 * and jpegtran splitting them into chosen scan layouts. The first tests decode a sequential file
 * and its progressive twin and require equal pixels, after asserting that the second file really
 * has the structure under test. The later ones cut or edit the bytes of a valid file and check the
 * pixels or the status that results. Segment offsets point at the 0xFF of a marker, so fixed
 * additions such as 4, 5 and 21 include the marker and the length field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/image/jpeg_decoder.h"
#include "tests/image/JpegFixtures.h"

namespace {

using namespace jpeg_test;

// Progressive files come from jpegtran, which rewrites the coefficients of a sequential file
// losslessly: their decoding must give the bytes of the sequential original.

// Scan scripts as jpegtran reads them: components: Ss-Se, Ah, Al;
const char kSpectralOnly[] =
    "0,1,2: 0-0, 0, 0;\n0: 1-5, 0, 0;\n0: 6-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n";
// Eleven scans, a number the cut-file test relies on. Luma AC starts as two bands, 1-5 and 6-63,
// both at Al 2, and is then refined as one band 1-63, so a refinement scan meets coefficients that
// came from different first scans.
const char kApproximation[] =
    "0,1,2: 0-0, 0, 2;\n0: 1-5, 0, 2;\n2: 1-63, 0, 1;\n1: 1-63, 0, 1;\n0: 6-63, 0, 2;\n"
    "0: 1-63, 2, 1;\n0,1,2: 0-0, 2, 1;\n0,1,2: 0-0, 1, 0;\n2: 1-63, 1, 0;\n1: 1-63, 1, 0;\n"
    "0: 1-63, 1, 0;\n";
// Each DC scan holds one component, so its blocks follow that component's own size and not whole
// MCUs. At 17x9 with 2x1 sampling luma has 3 blocks per row here, where an interleaved scan would
// code 4.
const char kSeparateDc[] =
    "0: 0-0, 0, 0;\n2: 0-0, 0, 0;\n1: 0-0, 0, 0;\n0: 1-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n";
// The first DC scans cover component 0 alone and then 1 with 2, while the DC refinement takes all
// three. The block order therefore changes between the first bits of a coefficient and its last
// one.
const char kChromaDcTogether[] =
    "0: 0-0, 0, 1;\n1,2: 0-0, 0, 1;\n0,1,2: 0-0, 1, 0;\n0: 1-63, 0, 3;\n1: 1-63, 0, 0;\n"
    "2: 1-63, 0, 0;\n0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n";
// Ah is Al plus 1 in each refinement, which adds one bit: DC goes from 4 to 0 in four scans,
// coefficients 1-2 from 3 in three, and 3-63 from 5 in five.
const char kGreyDeep[] =
    "0: 0-0, 0, 4;\n0: 1-2, 0, 3;\n0: 3-63, 0, 5;\n0: 0-0, 4, 3;\n0: 0-0, 3, 2;\n0: 0-0, 2, 1;\n"
    "0: 0-0, 1, 0;\n0: 1-2, 3, 2;\n0: 1-2, 2, 1;\n0: 1-2, 1, 0;\n0: 3-63, 5, 4;\n"
    "0: 3-63, 4, 3;\n0: 3-63, 3, 2;\n0: 3-63, 2, 1;\n0: 3-63, 1, 0;\n";
const char kGreyTwoScans[] = "0: 0-0, 0, 0;\n0: 1-63, 0, 0;\n";

// Both branches transcode `sequential` itself instead of encoding the picture again, so the two
// files hold the same coefficients and their pixels can be compared exactly.
std::string Progressive(const std::string &jpegtranArgs, const char *script,
                        const std::string &sequential) {
    if (!script)
        return RunTool("jpegtran -progressive " + jpegtranArgs + " \"$IN\"", sequential);
    return JpegtranScans(jpegtranArgs, script, sequential);
}

TEST(JpegProgressiveTest, DecodesToTheBytesOfTheSequentialOriginal) {
    // Sizes such as 33x19 and 17x9 leave partly filled blocks at the right and bottom edges. A
    // restart interval of 1 counts MCU rows and 3b counts three MCUs, so DC predictions and
    // end-of-band runs must reset inside a scan. Quality 5 scales some quantisers above 255, which
    // is why that case has 16-bit tables.
    const struct {
        const char *name;
        Image picture;
        const char *cjpeg;
        const char *jpegtran;
        const char *script;  // null: jpegtran's own progression
    } cases[] = {
        {"grey, default", MakePicture(61, 37, 1, 1), "-quality 85", "", nullptr},
        {"grey, deep approximation", LoadTexture("yeti.png", 1), "-quality 90", "", kGreyDeep},
        {"grey, restart every row", MakePicture(45, 40, 1, 2), "-quality 75", "-restart 1", kGreyDeep},
        {"grey, one pixel", MakePicture(1, 1, 1, 3), "-quality 75", "", nullptr},
        {"1x1, default", MakePicture(33, 19, 3, 4), "-quality 90 -sample 1x1", "", nullptr},
        {"1x1, spectral selection", LoadTexture("forest-tiles.png", 3), "-quality 80 -sample 1x1", "",
         kSpectralOnly},
        {"1x1, 16-bit tables", MakePicture(24, 24, 3, 5), "-quality 5 -sample 1x1", "", kApproximation},
        {"2x1, approximation", LoadTexture("snow-convex.png", 3), "-quality 85 -sample 2x1", "",
         kApproximation},
        {"2x1, separate DC scans", MakePicture(17, 9, 3, 6), "-quality 60 -sample 2x1", "", kSeparateDc},
        {"1x2, default", MakePicture(9, 17, 3, 7), "-quality 95 -sample 1x2", "", nullptr},
        {"1x2, chroma DC together, restarts", MakePicture(40, 33, 3, 8), "-quality 70 -sample 1x2",
         "-restart 3b", kChromaDcTogether},
        {"2x2, default", LoadTexture("yeti.png", 3), "-quality 75 -sample 2x2", "", nullptr},
        {"2x2, approximation, restarts", MakePicture(50, 35, 3, 9), "-quality 92 -sample 2x2",
         "-restart 1", kApproximation},
        {"2x2, separate DC scans", MakePicture(17, 9, 3, 10), "-quality 50 -sample 2x2", "", kSeparateDc},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sequential = Cjpeg(c.cjpeg, c.picture);
        const std::string progressive = Progressive(c.jpegtran, c.script, sequential);
        // 0xC2 is the progressive frame header. If the tool had left the file sequential, the
        // comparison below would pass without testing anything.
        ASSERT_NE(FindSegment(progressive, 0xC2), std::string::npos);
        const int channels = c.picture.channels;
        const Image expected = Decode(sequential, channels);
        // Two failed decodes would both be empty and compare equal, so the reference must have
        // pixels.
        ASSERT_FALSE(expected.pixels.empty());
        EXPECT_TRUE(Decode(progressive, channels) == expected);
    }
}

TEST(JpegProgressiveTest, OneDcAndOneAcScanOfAnEightByEightImage) {
    const std::string sequential = Cjpeg("-quality 90", MakePicture(8, 8, 1, 20));
    const std::string progressive = JpegtranScans("", kGreyTwoScans, sequential);
    ASSERT_NE(FindSegment(progressive, 0xC2), std::string::npos);
    // The last argument counts scans from 0: scan 1 must exist and scan 2 must not, which makes
    // exactly two.
    ASSERT_NE(FindSegment(progressive, 0xDA, 1), std::string::npos);
    EXPECT_EQ(FindSegment(progressive, 0xDA, 2), std::string::npos);
    EXPECT_TRUE(Decode(progressive, 1) == Decode(sequential, 1));
}

TEST(JpegProgressiveTest, EndOfBandRunsSpanThousandsOfBlocks) {
    // 16,384 flat blocks, then a row of busy ones: the first AC scan codes the flat part as one
    // run (symbol 0xE0, 2^14 plus 14 bits), the refinement scan as runs too.
    Image picture = MakePicture(1024, 1032, 1, 21);
    // 1024 rows of 1024 pixels are 128 x 128 = 16,384 blocks, the shortest run that symbol 0xE0
    // can express. One block row fewer would give 16,256 and fall to symbol 0xD0.
    std::fill(picture.pixels.begin(), picture.pixels.begin() + 1024 * 1024, '\x64');
    const std::string sequential = Cjpeg("-quality 90", picture);
    const std::string progressive =
        JpegtranScans("", "0: 0-0, 0, 0;\n0: 1-63, 0, 1;\n0: 1-63, 1, 0;\n", sequential);
    // jpegtran optimises every scan's table, so a symbol it holds is one that scan uses.
    bool longRun = false;
    for (const Segment &segment : Segments(progressive)) {
        // The byte at offset 4 gives class and number, 0x10 being AC table 0. Sixteen code-length
        // counts follow it, so the symbols begin at 5 + 16 = 21. This reads one table per segment.
        if (segment.marker != 0xC4 || uint8_t(progressive[segment.offset + 4]) != 0x10)
            continue;
        const std::string symbols = progressive.substr(segment.offset + 21, segment.size - 21);
        longRun |= symbols.find('\xE0') != std::string::npos;
    }
    EXPECT_TRUE(longRun);
    EXPECT_TRUE(Decode(progressive, 1) == Decode(sequential, 1));
}

TEST(JpegProgressiveTest, UsesTheQuantisationTablesAsTheLastScanLeftThem) {
    const std::string sequential = Cjpeg("-quality 80 -sample 2x1", MakePicture(30, 20, 3, 22));
    const std::string progressive = Progressive("", nullptr, sequential);
    const Image expected = Decode(sequential, 3);
    // `spoiled` is overwritten in place and keeps its length, so the segment offsets found in
    // `progressive` are valid in it too.
    std::string tables, spoiledTables, spoiled = progressive;
    for (const Segment &segment : Segments(progressive)) {
        if (segment.marker != 0xDB)
            continue;
        tables += progressive.substr(segment.offset, segment.size);
        // The 5 passes over the marker, the length and the byte with precision and table number;
        // overwriting those would break the segment itself.
        for (size_t i = segment.offset + 5; i < segment.offset + segment.size; ++i)
            spoiled[i] = 1;  // 8-bit tables: every value 1
        spoiledTables += spoiled.substr(segment.offset, segment.size);
    }
    ASSERT_FALSE(tables.empty());
    // The last two bytes are the EOI marker. It is cut off here and appended again after the extra
    // tables, so that they still lie inside the image.
    const size_t eoi = progressive.size() - 2;
    // Tables after the last scan replace the ones before for the whole image, either way round.
    EXPECT_TRUE(Decode(spoiled.substr(0, eoi) + tables + "\xFF\xD9", 3) == expected);
    const Image late = Decode(progressive.substr(0, eoi) + spoiledTables + "\xFF\xD9", 3);
    ASSERT_FALSE(late.pixels.empty());
    EXPECT_NE(late.pixels, expected.pixels);
    // Differing from the good image is not enough: the result must equal that of a file with bad
    // tables from the start. A decoder that dequantised each scan as it arrived would fail here.
    EXPECT_TRUE(late == Decode(spoiled, 3));
}

TEST(JpegProgressiveTest, AFileCutAfterAScanDecodesTheScansItHas) {
    const std::string sequential = Cjpeg("-quality 85 -sample 2x2", MakePicture(40, 30, 3, 23));
    const std::string progressive = Progressive("", kApproximation, sequential);
    const Image full = Decode(progressive, 3);
    ASSERT_TRUE(full == Decode(sequential, 3));
    const std::vector<Segment> segments = Segments(progressive);
    int scans = 0;
    // The cut is made where the next segment starts, so a scan needs a successor in the list; for
    // the last scan that is EOI.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].marker != 0xDA)
            continue;
        ++scans;
        SCOPED_TRACE(scans);
        const std::string cut = progressive.substr(0, segments[i + 1].offset);
        const Image partial = Decode(cut, 3);
        ASSERT_FALSE(partial.pixels.empty());
        EXPECT_TRUE(partial == Decode(cut + "\xFF\xD9", 3));
        // Before EOI the cut removes nothing but the marker, so the last round gives the full
        // picture. In earlier rounds a scan is missing and the pixels must show it.
        if (segments[i + 1].marker != 0xD9) {
            EXPECT_NE(partial.pixels, full.pixels);
        }
    }
    EXPECT_EQ(scans, 11);
}

// Offset of byte `field` of the nth scan header: 0 is the component count, then the components,
// then Ss, Se and Ah/Al at 1 + 2n, 2 + 2n and 3 + 2n.
size_t ScanField(const std::string &jpeg, int nth, int field) {
    const size_t sos = FindSegment(jpeg, 0xDA, nth);
    return sos == std::string::npos ? sos : sos + 4 + field;
}

// Works on its own copy, so calls can be nested to change two fields and one valid file can serve
// many cases.
std::string Patched(std::string jpeg, size_t at, int value) {
    jpeg.at(at) = static_cast<char>(value);
    return jpeg;
}

// Every symbol of the Huffman table defined last before the nth scan turned into `symbol`.
std::string WithScanSymbols(const std::string &jpeg, int nth, int symbol) {
    // The code lengths stay as they are, so the scan's bits still split into the same codes; only
    // what each code means changes.
    std::string out = jpeg;
    const size_t sos = FindSegment(jpeg, 0xDA, nth);
    size_t dht = std::string::npos;
    for (const Segment &segment : Segments(jpeg)) {
        if (segment.offset >= sos)
            break;
        if (segment.marker == 0xC4)
            dht = segment.offset;
    }
    // The length field counts its own two bytes but not the marker, so the segment ends at dht + 2
    // + length.
    const size_t length = (size_t(uint8_t(jpeg.at(dht + 2))) << 8) | uint8_t(jpeg.at(dht + 3));
    for (size_t i = dht + 21; i < dht + 2 + length; ++i)
        out[i] = static_cast<char>(symbol);
    return out;
}

TEST(JpegProgressiveTest, RefusesBadScans) {
    const std::string sequential = Cjpeg("-quality 85", MakePicture(32, 24, 1, 24));
    // Scans: 0 DC first (Al 1), 1 AC 1-63 first (Al 1), 2 DC refinement, 3 AC refinement.
    const std::string grey = JpegtranScans(
        "", "0: 0-0, 0, 1;\n0: 1-63, 0, 1;\n0: 0-0, 1, 0;\n0: 1-63, 1, 0;\n", sequential);
    const std::string colour =
        Progressive("", kSpectralOnly, Cjpeg("-quality 85 -sample 2x2", MakePicture(32, 24, 3, 25)));
    const std::string restarts = Progressive("-restart 1", nullptr, sequential);
    // The unpatched files must decode, or a case below could be refused for a reason other than
    // its patch.
    ASSERT_EQ(DecodeStatus(grey), kJpegOk);
    ASSERT_EQ(DecodeStatus(colour), kJpegOk);
    ASSERT_EQ(DecodeStatus(restarts), kJpegOk);
    const size_t secondScan = FindSegment(restarts, 0xDA, 1);
    // AC tables 0 and 1 defined before the first scan, so that a DC scan turned into an AC scan
    // fails on its spectral selection rather than on a missing table.
    auto withAcTables = [](const std::string &jpeg) {
        // Sixteen counts that declare a single code, one bit long, followed by its symbol 0x00:
        // the smallest table that is still well formed.
        const std::string table = std::string(16, '\0').replace(0, 1, 1, '\x01') + '\x00';
        // The tables go in after the patch, because they shift everything from the first scan on
        // and the ScanField offsets were taken from the shorter file.
        const size_t sos = FindSegment(jpeg, 0xDA);
        return jpeg.substr(0, sos) + MakeSegment(0xC4, '\x10' + table) +
               MakeSegment(0xC4, '\x11' + table) + jpeg.substr(sos);
    };
    // 0xF1 skips 15 positions and sets one: starting at 1 it fills 16, 32 and 48, and the fourth
    // would land on 64. 0x02 announces a two-bit value where a refinement may only add
    // coefficients of size 1. 0x20 drops two bits in one step. The 13 bytes of the copied frame
    // header are marker 2, length 2, fixed fields 6 and one component of 3.
    const struct {
        const char *name;
        std::string jpeg;
        int status;
    } cases[] = {
        {"DC scan with Se 1", withAcTables(Patched(grey, ScanField(grey, 0, 4), 1)),
         kJpegBadSpectralSelection},
        {"AC scan with Ss above Se",
         Patched(Patched(grey, ScanField(grey, 1, 3), 2), ScanField(grey, 1, 4), 1),
         kJpegBadSpectralSelection},
        {"AC scan with Se 64", Patched(grey, ScanField(grey, 1, 4), 64), kJpegBadSpectralSelection},
        {"AC scan of three components",
         withAcTables(Patched(Patched(colour, ScanField(colour, 0, 7), 1), ScanField(colour, 0, 8), 5)),
         kJpegBadSpectralSelection},
        {"refinement with Ah 2 and Al 0", Patched(grey, ScanField(grey, 2, 5), 0x20), kJpegBadRefinement},
        {"AC run past position 63", WithScanSymbols(grey, 1, 0xF1), kJpegCoefficientOverrun},
        {"refinement coefficient of size 2", WithScanSymbols(grey, 3, 0x02), kJpegCoefficientOverrun},
        {"restart marker out of sequence", Patched(restarts, FindMarker(restarts, 0xD1) + 1, 0xD2),
         kJpegBadRestart},
        {"RST between scans", restarts.substr(0, secondScan) + "\xFF\xD0" + restarts.substr(secondScan),
         kJpegMarkerOutOfPlace},
        {"frame header between scans",
         restarts.substr(0, secondScan) + restarts.substr(FindSegment(restarts, 0xC2), 13) +
             restarts.substr(secondScan),
         kJpegMarkerOutOfPlace},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeStatus(c.jpeg), c.status);
        // A refused file yields no partial picture, even where good scans precede the bad one.
        // This differs from a file that merely ends after a scan, which still gives pixels.
        EXPECT_TRUE(Decode(c.jpeg, 1).pixels.empty());
    }
}

}  // namespace
