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

// Paths that are no regular file are refused before they are opened: reading a FIFO would wait
// for a writer for ever, and a device would be read and replaced. The timeout catches a hang.
TEST(FileFailureTest, PathsThatAreNoRegularFileAreRefused) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "dir.png").c_str(), 0755), 0);
    ASSERT_EQ(symlink("fifo.png", (dir / "link.png").c_str()), 0);
    const struct {
        const char *path;
        const char *err;
    } cases[] = {
        {"fifo.png", "Could not read png: fifo.png is a FIFO, not a regular file\n"},
        {"dir.png", "Could not read png: dir.png is a directory, not a regular file\n"},
        {"link.png", "Could not read png: link.png is a FIFO, not a regular file\n"},
        {"/dev/null",
         "Could not read png: /dev/null is a character device, not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        RunResult run =
            clitest::Run({"timeout", "20", clitest::UpscaleBinary(), c.path}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(clitest::ListDir(dir.path()),
              (std::vector<std::string>{"dir.png", "fifo.png", "link.png"}));
}

// A backup name that cannot take a file fails the run before the image is touched; a FIFO there
// must not block.
TEST(FileFailureTest, BackupThatCannotBeWritten) {
    const struct {
        const char *name;
        int (*make)(const char *path);
    } cases[] = {
        {"directory", [](const char *path) { return mkdir(path, 0755); }},
        {"FIFO", [](const char *path) { return mkfifo(path, 0644); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.AddTexture(kTexture, "a.png");
        ASSERT_EQ(c.make((path + "~").c_str()), 0);
        RunResult run =
            clitest::Run({"timeout", "20", clitest::UpscaleBinary(), "a.png"}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "Unable to backup old file.\n");
        EXPECT_EQ(ReadFile(path), Texture());
        EXPECT_EQ(clitest::ListDir(dir.path()), (std::vector<std::string>{"a.png", "a.png~"}));
    }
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
    EXPECT_EQ(clitest::ListDir(dir.path()), (std::vector<std::string>{"a.png", "a.png~"}));
}

// A full disk, as a file-size limit, at every stage: the backup, the encoding and the last
// flush. Each name keeps what it held or gets a complete file; no temporary file stays.
TEST(FileFailureTest, FullDiskLeavesEachNameAsItWasOrComplete) {
    const std::string original = Texture();
    const std::string older(5000, 'o');
    std::string output;
    {
        TempDir dir;
        dir.AddTexture(kTexture, "a.png");
        ASSERT_EQ(RunUpscale({"--scale", "4", "a.png"}, dir.path()).exitCode, 0);
        output = ReadFile(dir / "a.png");
    }
    ASSERT_GT(output.size(), original.size() + 20000);
    const std::string backupFailed = "Unable to backup old file.\n";
    const std::string encodeFailed = "Texture PNG encode failed.\nCould not write png: ";
    const std::string closeFailed = "Texture file write failed.\n";
    const struct {
        uint64_t limit;
        std::string err;  // the whole message, or its start when it ends in ": "
        const char *file;
        const char *backup;
    } cases[] = {
        // Not less: the limit also holds for the file that takes the message.
        {100, backupFailed, "original", "older"},
        {original.size() - 1, backupFailed, "original", "older"},
        {original.size(), encodeFailed, "original", "original"},
        {original.size() + 10000, encodeFailed, "original", "original"},
        {output.size() - 1, closeFailed, "original", "original"},
        {output.size(), "", "output", "original"},
    };
    const std::vector<clitest::Version> versions = {
        {"original", original}, {"older", older}, {"output", output}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        TempDir dir;
        const std::string path = dir.AddTexture(kTexture, "a.png");
        WriteFile(path + "~", older);
        RunResult run = RunUpscale({"--scale", "4", "a.png"}, dir.path(), {c.limit});
        EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
        if (c.err.ends_with(": ")) {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
            EXPECT_GT(run.err.size(), c.err.size() + 1);
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(clitest::VersionOf(path, versions), c.file);
        EXPECT_EQ(clitest::VersionOf(path + "~", versions), c.backup);
        EXPECT_EQ(clitest::ListDir(dir.path()), (std::vector<std::string>{"a.png", "a.png~"}));
    }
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
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(ReadFile(path + "~"), original);
    EXPECT_EQ(clitest::ListDir(dir.path()),
              (std::vector<std::string>{"noise.png", "noise.png~"}));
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
