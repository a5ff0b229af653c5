// The real program on copies of real textures, checked with ImageMagick, pngcheck and cmp-like
// byte comparisons.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Config.h"
#include "scaler/TextureScalerCommon.h"
#include "scaler/TextureScalerGL.h"
#include "tests/cli/CliTestSupport.h"

namespace {

using clitest::DecodeWithImageMagick;
using clitest::IdentifySize;
using clitest::Image;
using clitest::PassesPngcheck;
using clitest::RunResult;
using clitest::RunUpscale;
using clitest::TempDir;
using test_support::Exists;
using test_support::ReadFile;
using test_support::WriteFile;

const char kTexture[] = "snowball.png";  // 44 × 48: not square, so width and height cannot swap
// Cannot be mistaken for a size, which has the form "W,H".
const char kUntouched[] = "untouched";

// The text starts with the path of the binary under test, so the comparison holds wherever the
// build puts it.
std::string Usage() {
    return "Usage: " + clitest::UpscaleBinary() +
           " [--type hybrid] [--no-deposterize] [--scale 3] [--width 30] [--height 60] "
           "filename.png...\n";
}

// The value is echoed unchanged. An empty one leaves two spaces in a row: "value:  (xbrz, ...".
std::string TypeMessage(const std::string &value) {
    return "Unexpected --type value: " + value + " (xbrz, hybrid, bicubic, hybrid_bicubic)\n";
}

// Either kUntouched (same bytes, no backup) or the "W,H" of a written file whose backup holds
// the original bytes.
void ExpectOutcome(const std::string &path, const std::string &original,
                   const std::string &expected) {
    // A failed run must leave no trace, so a stray backup counts as an error even when the texture
    // itself is intact.
    if (expected == kUntouched) {
        EXPECT_EQ(ReadFile(path), original) << path << " was changed";
        EXPECT_FALSE(Exists(path + "~")) << path << " got a backup";
        return;
    }
    // The size comes from ImageMagick and the validity from pngcheck, so the program's own PNG
    // code is not its own judge. The backup is the path with "~" appended and must equal the input
    // byte for byte.
    EXPECT_EQ(IdentifySize(path), expected);
    EXPECT_TRUE(PassesPngcheck(path)) << path;
    EXPECT_EQ(ReadFile(path + "~"), original) << "backup of " << path;
}

// Each row runs the program once in a fresh directory holding a.png and checks exit code, both
// output streams and the file. Rows with exit code 1 expect a.png untouched even where the path
// comes before the bad option, so the whole command line must be checked before a file is written.
TEST(UpscaleCommandTest, ExitCodesMessagesAndSizes) {
    // The two crop warnings go with exit code 0: the oversized dimension is dropped and the other
    // one still applies. With --height 49 --width 10 at factor 3, 147 exceeds 144 and is ignored,
    // while the width becomes 30.
    const std::string width = "Warning: --width greater than png, ignoring.\n";
    const std::string height = "Warning: --height greater than png, ignoring.\n";
    // This is libpng's message for a null FILE pointer, which is what opening a nonexistent path
    // yields. Rows expecting it show that the unknown word was taken as a file name, and that the
    // run ended there without reaching a.png.
    const std::string missing = "Could not read png: png_image_begin_read_from_stdio: invalid argument\n";
    // For written files the outcome is the texture size times the factor: 44 × 48 at the default 3
    // gives "132,144". Crop options are in unscaled pixels, so --width 30 gives 30 × 3 = 90
    // columns.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
        std::string outcome;
    } cases[] = {
        {"no arguments", {}, 1, Usage(), kUntouched},
        {"only options", {"--type", "xbrz", "--no-deposterize", "--scale", "2"}, 1, Usage(), kUntouched},
        {"empty type", {"--type=", "a.png"}, 1, TypeMessage(""), kUntouched},
        {"unknown type", {"--type", "lanczos", "a.png"}, 1, TypeMessage("lanczos"), kUntouched},
        {"non-ASCII value", {"--type=\xc3\xbc", "a.png"}, 1, TypeMessage("\xc3\xbc"), kUntouched},
        {"value taken whatever it looks like", {"--type", "--scale", "2", "a.png"}, 1,
         TypeMessage("--scale"), kUntouched},
        {"bad value after the path", {"a.png", "--scale", "6"}, 1, "Unexpected --scaling value: 6\n", kUntouched},
        {"scale -1", {"--scale", "-1", "a.png"}, 1, "Unexpected --scaling value: -1\n", kUntouched},
        {"scale word", {"--scale=word", "a.png"}, 1, "Unexpected --scaling value: word\n", kUntouched},
        {"scale 0", {"--scale", "0", "a.png"}, 1, "Unexpected --scaling value: 0\n", kUntouched},
        {"scale 1", {"--scale=1", "a.png"}, 1, "Unexpected --scaling value: 1\n", kUntouched},
        {"width word", {"--width=abc", "a.png"}, 1, "Unexpected --width value: abc\n", kUntouched},
        {"width 0", {"--width", "0", "a.png"}, 1, "Unexpected --width value: 0\n", kUntouched},
        {"width -2", {"--width", "-2", "a.png"}, 1, "Unexpected --width value: -2\n", kUntouched},
        {"height 0", {"--height=0", "a.png"}, 1, "Unexpected --height value: 0\n", kUntouched},
        {"height beyond 32 bits", {"--height", "99999999999", "a.png"}, 1,
         "Unexpected --height value: 99999999999\n", kUntouched},
        {"type without value", {"a.png", "--type"}, 1, TypeMessage(""), kUntouched},
        {"scale without value", {"a.png", "--scale"}, 1, "Unexpected --scaling value: \n", kUntouched},
        {"width without value", {"a.png", "--width"}, 1, "Unexpected --width value: \n", kUntouched},
        {"height without value", {"a.png", "--height"}, 1, "Unexpected --height value: \n", kUntouched},
        {"-x is a path", {"-x", "a.png"}, 1, missing, kUntouched},
        {"an option's prefix is a path", {"--scaled", "a.png"}, 1, missing, kUntouched},
        {"no-deposterize takes no = form", {"--no-deposterize=1", "a.png"}, 1, missing, kUntouched},
        {"default factor 3", {"a.png"}, 0, "", "132,144"},
        {"capitals and 4x", {"--type", "XBRZ", "--scale", "4x", "a.png"}, 0, "", "176,192"},
        {"last scale wins", {"--scale", "2", "--scale", "4", "a.png"}, 0, "", "176,192"},
        {"= form", {"--type=bicubic", "--scale=2", "a.png"}, 0, "", "88,96"},
        {"hybrid_bicubic at 5", {"--type", "hybrid_bicubic", "--scale", "5", "a.png"}, 0, "", "220,240"},
        {"crop -1 is no crop", {"--width", "-1", "--height=-1", "a.png"}, 0, "", "132,144"},
        {"crop width", {"--width", "30", "a.png"}, 0, "", "90,144"},
        {"crop height", {"--height=20", "--scale", "2", "a.png"}, 0, "", "88,40"},
        {"crop to the whole image", {"--width", "44", "--height", "48", "a.png"}, 0, "", "132,144"},
        {"crop too wide", {"--width", "45", "a.png"}, 0, width, "132,144"},
        {"crop too high", {"--height", "49", "--width", "10", "a.png"}, 0, height, "30,144"},
        // 1431655766 × 3 wraps to 2 in 32 bits.
        {"crop product in 64 bits", {"--width", "1431655766", "a.png"}, 0, width, "132,144"},
    };
    const std::string original = ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture);
    // With an empty original the byte comparisons below would prove little, so stop here.
    ASSERT_FALSE(original.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per row keeps the backup or scaled file of one run from being the input
        // of the next.
        TempDir dir;
        const std::string path = dir.AddTexture(kTexture, "a.png");
        // The arguments name a.png without a directory, so the program has to run inside the
        // temporary one.
        RunResult run = RunUpscale(c.args, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        // Messages belong on standard error; standard output stays empty on success and failure
        // alike.
        EXPECT_EQ(run.out, "");
        ExpectOutcome(path, original, c.outcome);
    }
}

// The options must reach the scaler: the written pixels are what the scaler itself makes of the
// decoded original with the same settings.
TEST(UpscaleCommandTest, WritesWhatTheScalerMakesOfTheOptions) {
    // The last three fields are the settings the arguments must turn into, with type numbers as
    // ParseScalingTypeName returns them. The empty row pins the defaults (hybrid, deposterize on,
    // factor 3), and the last row shows that a repeated --type or --scale replaces the earlier
    // one.
    const struct {
        std::vector<std::string> args;
        int type;
        bool deposterize;
        int factor;
    } cases[] = {
        {{}, 1, true, 3},
        {{"--type", "xbrz", "--no-deposterize", "--scale", "2"}, 0, false, 2},
        {{"--type=XBRZ", "--scale=5"}, 0, true, 5},
        {{"--type", "bicubic", "--no-deposterize", "--scale", "4"}, 2, false, 4},
        {{"--type", "hybrid_bicubic", "--scale", "2"}, 3, true, 2},
        {{"--type", "bicubic", "--scale", "2", "--type", "hybrid", "--scale", "3"}, 1, true, 3},
    };
    Image source;
    ASSERT_TRUE(DecodeWithImageMagick(std::string(TEXTURES_DIR) + "/" + kTexture, source));
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined);

        TempDir dir;
        const std::string path = dir.AddTexture(kTexture, "a.png");
        std::vector<std::string> args = c.args;
        args.push_back("a.png");
        RunResult run = RunUpscale(args, dir.path());
        // A failed run must end the test here: the file would still be the original, and the later
        // mismatch would hide the real error text.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Image written;
        ASSERT_TRUE(DecodeWithImageMagick(path, written));

        // Four bytes make one pixel. memcpy moves them into 32-bit values without breaking
        // aliasing rules and keeps the byte order in memory, so the result can be compared as
        // bytes again.
        std::vector<uint32_t> pixels(source.rgba.size() / 4);
        memcpy(pixels.data(), source.rgba.data(), source.rgba.size());
        // The scaler reads these globals. They are set in the test process and do not reach the
        // program, which has to derive its own from the arguments.
        g_Config.iTexScalingType = c.type;
        g_Config.bTexDeposterize = c.deposterize;
        TextureScalerGL scaler;
        // Upscale changes these variables: afterwards width and height are the scaled size, and
        // data has to lead to the scaled pixels, which no longer fit in the pixels vector.
        uint32_t *data = pixels.data();
        uint32_t format = 5121;
        int width = source.width;
        int height = source.height;
        ASSERT_TRUE(scaler.Upscale(data, format, width, height, c.factor));
        // Equal sizes are required before memcmp, which reads as many bytes from data as the
        // written image has.
        ASSERT_EQ(written.width, width);
        ASSERT_EQ(written.height, height);
        EXPECT_TRUE(memcmp(written.rgba.data(), data, written.rgba.size()) == 0);
    }
}

// Scales two copies of one texture with the same type and default factor, one of them cropped, and
// compares the shared area. Cropping must happen after scaling: scaling a cropped source could
// change pixels near the cut, where the scaler would miss its neighbours.
TEST(UpscaleCommandTest, CropKeepsTheTopLeftOfTheScaledImage) {
    TempDir dir;
    const std::string whole = dir.AddTexture(kTexture, "whole.png");
    const std::string part = dir.AddTexture(kTexture, "part.png");
    ASSERT_EQ(RunUpscale({"--type", "xbrz", "whole.png"}, dir.path()).exitCode, 0);
    RunResult run = RunUpscale({"--type", "xbrz", "--width", "30", "--height=20", "part.png"},
                               dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Image big, cropped;
    ASSERT_TRUE(DecodeWithImageMagick(whole, big));
    ASSERT_TRUE(DecodeWithImageMagick(part, cropped));
    // These widths are the row lengths used in the comparison below; 30 × 3 = 90 and 20 × 3 = 60
    // for the crop.
    ASSERT_EQ(big.width, 132);
    ASSERT_EQ(cropped.width, 90);
    ASSERT_EQ(cropped.height, 60);
    for (int y = 0; y < cropped.height; ++y) {
        SCOPED_TRACE(y);
        // The images have different row lengths, so they are compared row by row. Row 1 starts at
        // byte 360 in the crop and at byte 528 in the whole image, and 360 bytes are compared from
        // each.
        ASSERT_TRUE(memcmp(&cropped.rgba[static_cast<size_t>(y) * 90 * 4],
                           &big.rgba[static_cast<size_t>(y) * 132 * 4], 90 * 4) == 0);
    }
}

// The crop still compares the option times the factor with the unscaled size.
TEST(UpscaleCommandTest, FlatImageIsWrittenBackUnscaled) {
    // The image has a single colour and keeps its 20 × 10 size. With factor 3 the width option
    // gives 15, which fits in 20 and crops; the height option gives 12, which exceeds 10, so it is
    // ignored with a warning. The result is 15 × 10.
    TempDir dir;
    // On a little-endian machine the bytes in memory are 33 66 99 C0, the red, green, blue and
    // alpha expected below. The partial alpha also shows that transparency survives.
    const uint32_t colour = 0xC0996633u;
    const std::string path = dir / "flat.png";
    clitest::WritePng(path, 20, 10, std::vector<uint32_t>(200, colour));
    const std::string original = ReadFile(path);
    RunResult run = RunUpscale({"--width", "5", "--height", "4", "flat.png"}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "Warning: --height greater than png, ignoring.\n");
    // The backup is made even though nothing was enlarged.
    EXPECT_EQ(ReadFile(path + "~"), original);
    EXPECT_TRUE(PassesPngcheck(path));
    Image written;
    ASSERT_TRUE(DecodeWithImageMagick(path, written));
    EXPECT_EQ(written.width, 15);
    EXPECT_EQ(written.height, 10);
    std::vector<uint8_t> expected;
    // 15 × 10 pixels make 150.
    for (int i = 0; i < 150; ++i)
        expected.insert(expected.end(), {0x33, 0x66, 0x99, 0xC0});
    EXPECT_EQ(written.rgba, expected);
}

// Files are handled in order and each is finished before the next: the first stays converted, the
// broken second keeps its bytes, and the third is not touched.
TEST(UpscaleCommandTest, FailureOnTheSecondOfThreeFilesStopsThere) {
    TempDir dir;
    const std::string original = ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture);
    const std::string a = dir.AddTexture(kTexture, "a.png");
    const std::string b = dir / "b.png";
    // Half of a valid PNG starts with a correct signature, so the failure comes from the missing
    // data and not from a file of another type.
    WriteFile(b, original.substr(0, original.size() / 2));
    const std::string c = dir.AddTexture(kTexture, "c.png");
    RunResult run = RunUpscale({"--scale", "2", "a.png", "b.png", "c.png"}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    // Just the start is compared, because the rest depends on where libpng gives up. rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(run.err.rfind("Could not read png: ", 0), 0u) << run.err;
    ExpectOutcome(a, original, "88,96");
    // No backup may exist here, so the image must be read successfully before the original is
    // moved or copied.
    ExpectOutcome(b, original.substr(0, original.size() / 2), kUntouched);
    ExpectOutcome(c, original, kUntouched);
}

TEST(UpscaleCommandTest, NonAsciiFileName) {
    TempDir dir;
    // The escapes spell UTF-8 bytes. A hex escape runs on through every hex digit that follows,
    // which is harmless here because x, r and the full stop are none.
    const std::string name = "t\xc3\xabxt\xc3\xbcre-\xe6\x97\xa5\xe6\x9c\xac.png";  // tëxtüre-日本
    const std::string path = dir.AddTexture(kTexture, name);
    RunResult run = RunUpscale({"--scale=2", name}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectOutcome(path, ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture), "88,96");
}

TEST(UpscaleCommandTest, ExistingBackupIsReplaced) {
    TempDir dir;
    const std::string path = dir.AddTexture(kTexture, "a.png");
    // The old backup is longer than the 8448 bytes a 44 × 48 RGBA image takes uncompressed, so
    // overwriting it without truncation would leave a tail that the comparison finds.
    WriteFile(path + "~", std::string(100000, 'x'));
    RunResult run = RunUpscale({"--scale", "2", "a.png"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectOutcome(path, ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture), "88,96");
}

}  // namespace
