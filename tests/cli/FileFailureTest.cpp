// Files that cannot be read or written: the run ends with 1 and no image is lost.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/CliTestSupport.h"

namespace {

using clitest::RunResult;
using clitest::RunUpscale;
using clitest::TempDir;
using test_support::Exists;
using test_support::ReadFile;
using test_support::WriteFile;

const char kTexture[] = "snowball.png";

std::string Texture() {
    return ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture);
}

void AppendBigEndian(std::string &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void AppendChunk(std::string &out, const char *type, const std::string &data) {
    AppendBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    AppendBigEndian(out, static_cast<uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                   static_cast<uInt>(body.size()))));
}

// A well-formed header for an 8-bit RGBA image of any size; the pixel data is never reached.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    AppendBigEndian(ihdr, width);
    AppendBigEndian(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    AppendChunk(png, "IHDR", ihdr);
    AppendChunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    AppendChunk(png, "IEND", "");
    return png;
}

// Flips one byte inside the first IDAT chunk's data, which its CRC then no longer matches.
std::string CorruptIdat(std::string png) {
    size_t at = png.find("IDAT");
    if (at != std::string::npos && at + 8 < png.size())
        png[at + 8] = static_cast<char>(png[at + 8] ^ 0x55);
    return png;
}

TEST(FileFailureTest, UnreadablePngsAreLeftAlone) {
    const std::string texture = Texture();
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"truncated", texture.substr(0, texture.size() / 2)},
        {"corrupt pixel data", CorruptIdat(texture)},
        {"not a png", "just some text\n"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a.png", c.bytes);
        RunResult run = RunUpscale({"a.png"}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        // One line with libpng's reason after the prefix.
        const std::string prefix = "Could not read png: ";
        EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
        EXPECT_GT(run.err.size(), prefix.size() + 1);
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_EQ(ReadFile(dir / "a.png"), c.bytes);
        EXPECT_FALSE(Exists(dir / "a.png~"));
    }
}

TEST(FileFailureTest, ImagesTooLargeToScaleAreRefusedAsReadFailures) {
    const struct {
        uint32_t width, height;
        const char *scale;
        const char *err;
    } cases[] = {
        // Fits the decoder's buffer, but not four times over.
        {30000, 30000, "2", "Could not read png: 30000 x 30000 pixels are too many to scale by 2\n"},
        {20000, 5000, "5", "Could not read png: 20000 x 5000 pixels are too many to scale by 5\n"},
        // More words than 32 bits can count even unscaled.
        {70000, 70000, "2", "Could not read png: 70000 x 70000 pixels are too many to scale by 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        const std::string png = PngHeaderOnly(c.width, c.height);
        WriteFile(dir / "big.png", png);
        RunResult run = RunUpscale({"--scale", c.scale, "big.png"}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(ReadFile(dir / "big.png"), png);
        EXPECT_FALSE(Exists(dir / "big.png~"));
    }
}

TEST(FileFailureTest, BackupThatCannotBeWritten) {
    TempDir dir;
    const std::string path = dir.AddTexture(kTexture, "a.png");
    ASSERT_EQ(mkdir((path + "~").c_str(), 0755), 0);
    RunResult run = RunUpscale({"a.png"}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Unable to backup old file.\n");
    EXPECT_EQ(ReadFile(path), Texture());
}

// A read-only file can still be backed up but not replaced. Root writes anyway, so the program
// runs as "nobody" when the tests run as root.
TEST(FileFailureTest, ReadOnlyTarget) {
    TempDir dir;
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};
        std::vector<std::string> probe = asNobody;
        probe.insert(probe.end(), {"test", "-x", clitest::UpscaleBinary()});
        if (chmod(dir.path().c_str(), 0755) != 0 || chown(dir.path().c_str(), 65534, 65534) != 0 ||
            clitest::Run(probe, "/").exitCode != 0) {
            GTEST_SKIP() << "cannot run " << clitest::UpscaleBinary() << " as user 65534";
        }
        prefix = asNobody;
    }
    const std::string path = dir.AddTexture(kTexture, "a.png");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    if (!prefix.empty()) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {clitest::UpscaleBinary(), "--scale", "2", "a.png"});
    RunResult run = clitest::Run(argv, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Unable to open texture file for writing.\n");
    EXPECT_EQ(ReadFile(path), Texture());
    EXPECT_EQ(ReadFile(path + "~"), Texture());
}

// A file-size limit just above the original lets the backup through and stops the image.
TEST(FileFailureTest, EncodingThatFailsRemovesTheHalfWrittenFile) {
    TempDir dir;
    const std::string path = dir.AddTexture(kTexture, "a.png");
    const std::string original = Texture();
    RunResult run = RunUpscale({"--scale", "4", "a.png"}, dir.path(), {original.size()});
    EXPECT_EQ(run.exitCode, 1);
    const std::string first = "Texture PNG encode failed.\nCould not write png: ";
    EXPECT_EQ(run.err.rfind(first, 0), 0u) << run.err;
    EXPECT_GT(run.err.size(), first.size() + 1);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(ReadFile(path + "~"), original);
}

// An output small enough to sit in the stdio buffer fails only when the file is closed.
TEST(FileFailureTest, FailingCloseIsReported) {
    TempDir dir;
    std::vector<uint32_t> noise(8 * 8);
    uint32_t state = 12345;
    for (uint32_t &pixel : noise) {
        state = state * 1103515245u + 12345u;
        pixel = state | 0xFF000000u;
    }
    const std::string path = dir / "noise.png";
    clitest::WritePng(path, 8, 8, noise);
    const std::string original = ReadFile(path);
    ASSERT_LT(original.size(), 1000u);
    RunResult run = RunUpscale({"--type", "xbrz", "--scale", "2", "noise.png"}, dir.path(),
                               {original.size()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Texture file write failed.\n");
    EXPECT_EQ(ReadFile(path + "~"), original);
}

// Too little memory for the scaler's buffers must fail the run, not write the image back unscaled.
TEST(FileFailureTest, ScalerWithoutMemoryFailsAndLeavesTheFile) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    TempDir dir;
    const std::string path = dir.AddTexture("bench-1024.png", "a.png");
    const std::string original = ReadFile(path);
    // 1024 x 1024 decodes in 4 MiB; scaled by 5 it needs 100 MiB more.
    RunResult run = RunUpscale({"--type", "bicubic", "--no-deposterize", "--scale", "5", "a.png"},
                               dir.path(), {0, 64u << 20});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Warning: Failed to allocate raw memory\nCould not scale png.\n");
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_FALSE(Exists(path + "~"));
}

}  // namespace
