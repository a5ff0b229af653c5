// The font-and-symbol atlas: the file the build drew, read back through LoadZimFile, holds what
// the script drew; the library's 4-bit copy in guest memory packs the same texels; the metadata
// in the tree is what the script writes today and describes the texture it drew.

#include <cstdlib>
#include <string>

#include "Core/MemMap.h"
#include "Core/Util/DaboAtlas.h"
#include "DaboTestSupport.h"
#include "framework/image/zim_load.h"

namespace {

using dabo_test::DaboTest;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::ShellQuote;

std::string Script() {
    return dabo_test::SourceDir() + "/scripts/make_dabo_atlas.py";
}

// The coverage the script drew, one byte (0-15) per texel.
std::string DrawnCoverage(const test_support::TempDir &dir) {
    int exitCode = -1;
    // Standard error is merged into the captured output, so a Python traceback appears in the
    // failure message of the exit code check.
    const std::string out =
        RunShell("python3 " + ShellQuote(Script()) + " --coverage " + ShellQuote(dir / "atlas.pgm") + " 2>&1",
                 &exitCode);
    EXPECT_EQ(exitCode, 0) << out;
    const std::string pgm = ReadFile(dir / "atlas.pgm");
    const std::string header = "P5\n2048 2048\n15\n";
    EXPECT_EQ(pgm.substr(0, header.size()), header);
    // A short or missing file gives an empty string, which the callers' size assertion turns into
    // a stop before they index the texels.
    return pgm.size() > header.size() ? pgm.substr(header.size()) : std::string();
}

TEST_F(DaboTest, AtlasReadsBackAsDrawnAndTheLibraryPacksItIntoFourBits) {
    test_support::TempDir dir;
    const std::string coverage = DrawnCoverage(dir);
    ASSERT_EQ(coverage.size(), 2048u * 2048u);

    int widths[kZimMaxLevels], heights[kZimMaxLevels], flags = 0;
    uint8_t *levels[kZimMaxLevels] = {};
    ASSERT_EQ(LoadZimFile("dabo_atlas.zim", widths, heights, &flags, levels, kZimMaxLevels), 1);
    EXPECT_EQ(widths[0], kDaboAtlasWidth);
    EXPECT_EQ(heights[0], kDaboAtlasHeight);
    EXPECT_EQ(flags & kZimFormatMask, 1);
    size_t differing = 0;
    // Each texel takes two bytes in the loaded image, and the low four bits of the first are its
    // coverage. Mismatches are counted and checked once, since a check per texel could print four
    // million failures.
    for (size_t i = 0; i < coverage.size(); ++i)
        differing += (levels[0][2 * i] & 0x0F) != static_cast<uint8_t>(coverage[i]);
    EXPECT_EQ(differing, 0u);
    free(levels[0]);

    StartLibrary();
    const DaboStatus s = DaboCurrentStatus();
    const uint8_t *texture = GetPointerRange(s.atlasTexture, 2048 * 2048 / 2);
    ASSERT_NE(texture, nullptr);
    differing = 0;
    for (size_t i = 0; i < coverage.size(); i += 2) {
        // The even texel goes into the low half of the byte and the odd one into the high half:
        // coverages 3 and 10 pack to 0xA3. Swapping them would exchange neighbouring columns.
        const uint8_t packed = static_cast<uint8_t>(coverage[i] | coverage[i + 1] << 4);
        differing += texture[i / 2] != packed;
    }
    EXPECT_EQ(differing, 0u);
}

TEST_F(DaboTest, AtlasMetadataIsWhatTheScriptWritesAndFramesWhatItDrew) {
    test_support::TempDir dir;
    int exitCode = -1;
    RunShell("python3 " + ShellQuote(Script()) + " --source " + ShellQuote(dir / "data.cpp"), &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "data.cpp"), ReadFile(dabo_test::SourceDir() + "/Core/Util/DaboAtlasData.cpp"))
        << "run scripts/make_dabo_atlas.py --source Core/Util/DaboAtlasData.cpp";

    const std::string coverage = DrawnCoverage(dir);
    ASSERT_EQ(coverage.size(), 2048u * 2048u);
    auto at = [&](int x, int y) { return static_cast<int>(coverage[size_t(y) * 2048 + size_t(x)]); };
    // A rectangle frames its drawing when something is drawn in it and nothing in the ring of
    // pixels around it.
    auto frames = [&](int x0, int y0, int w, int h, bool inked) {
        // The loops run one pixel past the rectangle on each side: for x0 = 10 and w = 3 they
        // visit 9 to 13, of which 10 to 12 are inside. A rectangle on the left or top edge of the
        // atlas has no ring there, so negative positions are skipped.
        int inside = 0, ring = 0;
        for (int y = y0 - 1; y <= y0 + h; ++y) {
            for (int x = x0 - 1; x <= x0 + w; ++x) {
                if (x < 0 || y < 0)
                    continue;
                const bool in = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                (in ? inside : ring) += at(x, y) != 0;
            }
        }
        return ring == 0 && (inside > 0) == inked;
    };

    for (int i = 0; i < kDaboAtlasImageCount; ++i) {
        const DaboAtlasImageInfo &image = kDaboAtlasImages[i];
        SCOPED_TRACE(image.name);
        // Coordinates point at texel centres, so half a texel comes off after scaling. An image 37
        // wide at x = 10 has u1 = 10.5 / 2048 and u2 = 46.5 / 2048, and 46 - 10 + 1 gives back 37.
        const float x0 = image.u1 * 2048 - 0.5f, y0 = image.v1 * 2048 - 0.5f;
        EXPECT_FLOAT_EQ(image.u2 * 2048 - 0.5f - x0 + 1, float(image.width));
        EXPECT_FLOAT_EQ(image.v2 * 2048 - 0.5f - y0 + 1, float(image.height));
        EXPECT_TRUE(frames(int(x0), int(y0), image.width, image.height, true));
    }

    const FontAtlas &font = DaboFont();
    for (int cp = 0x20; cp < 0x7F; ++cp)
        EXPECT_NE(font.FindGlyph(cp), nullptr) << cp;
    // These have no glyph of their own, so the text code must substitute one; the layout test
    // covers that for 0xA0 and 0x3042.
    for (int cp : {0x7F, 0xA0, 0x3000, 0x3042, 0xAC00})
        EXPECT_EQ(font.FindGlyph(cp), nullptr) << cp;
    for (int i = 0; i < kDaboGlyphEntryCount; ++i) {
        const AtlasGlyph &g = kDaboGlyphEntries[i].glyph;
        SCOPED_TRACE(kDaboGlyphEntries[i].index);
        const int pw = DaboGlyphPixelWidth(g), ph = DaboGlyphPixelHeight(g);
        const float x0 = g.u0 * 2048 - 0.5f, y0 = g.v0 * 2048 - 0.5f;
        EXPECT_FLOAT_EQ(g.u1 * 2048 - 0.5f - x0 + 1, float(pw));
        EXPECT_FLOAT_EQ(g.v1 * 2048 - 0.5f - y0 + 1, float(ph));
        EXPECT_GT(g.advance, float(pw));
        // For the space the check is reversed: its rectangle must be as empty as the ring around
        // it.
        const bool blank = kDaboGlyphEntries[i].index == 0;  // the space
        EXPECT_TRUE(frames(int(x0), int(y0), pw, ph, !blank));
    }
}

}  // namespace
