// Runs cut short or run side by side: a kill or an I/O error at each write, two instances on one
// file, a file reached through a symbolic link. After each, the file and its backup each hold
// what they held before or a complete file of one run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/CliTestSupport.h"

namespace {

using clitest::ListDir;
using clitest::RunResult;
using clitest::RunUpscale;
using clitest::TempDir;
using clitest::Version;
using clitest::VersionOf;
using test_support::ReadFile;
using test_support::WriteFile;

const char kTexture[] = "snowball.png";
const std::vector<std::string> kArgs = {"--scale", "2", "a.png"};

std::string Texture() {
    return ReadFile(std::string(TEXTURES_DIR) + "/" + kTexture);
}

// What the tool writes for the texture, once and scaled again.
std::string Output(int times) {
    TempDir dir;
    dir.AddTexture(kTexture, "a.png");
    for (int i = 0; i < times; ++i) {
        if (RunUpscale(kArgs, dir.path()).exitCode != 0)
            return std::string();
    }
    return ReadFile(dir / "a.png");
}

// Names other than the file and its backup: the tool's temporary files, ".a.png.XXXXXX" or
// ".a.png~.XXXXXX".
std::vector<std::string> Leftovers(const std::string &dir) {
    std::vector<std::string> names;
    for (const std::string &name : ListDir(dir)) {
        if (name != "a.png" && name != "a.png~")
            names.push_back(name);
    }
    return names;
}

bool IsTemporaryName(const std::string &name) {
    for (const char *prefix : {".a.png.", ".a.png~."}) {
        const std::string p = prefix;
        if (name.rfind(p, 0) == 0 && name.size() == p.size() + 6)
            return true;
    }
    return false;
}

// strace, with leak checking off: LeakSanitizer cannot stop a process that is being traced.
std::vector<std::string> Strace(const std::vector<std::string> &straceArgs) {
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> argv = {
        "env", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0", "strace",
        "-f", "-qq"};
    argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
    argv.push_back(clitest::UpscaleBinary());
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    return argv;
}

// The calls that change files, by name, each with the numbers (counted from 1 for that call, as
// strace's injection counts) of those an uninterrupted run makes on the image and its backup.
// Other writes are left out: under a tracer the tool reports its diagnostics on standard error,
// and the sanitizers write to pipes of their own.
std::map<std::string, std::vector<int>> FileChangingCalls() {
    const std::string calls = "write,fchmod,rename,renameat,renameat2";
    TempDir dir;
    dir.AddTexture(kTexture, "a.png");
    if (clitest::Run(Strace({"-y", "-o", dir / "trace", "-e", "trace=" + calls}), dir.path())
            .exitCode != 0)
        return {};
    std::map<std::string, int> seen;
    std::map<std::string, std::vector<int>> onFiles;
    std::istringstream trace(ReadFile(dir / "trace"));
    std::string line;
    while (std::getline(trace, line)) {
        // "<pid> name(arguments) = result", a descriptor shown with its path: "3</dir/a.png>"
        const size_t paren = line.find('(');
        const size_t space = line.rfind(' ', paren);
        if (paren == std::string::npos || space == std::string::npos)
            continue;
        const size_t start = space + 1;
        const std::string name = line.substr(start, paren - start);
        const int number = ++seen[name];
        const std::string fd = line.substr(paren + 1, line.find(',', paren) - paren - 1);
        if (name != "write" || fd.find("a.png") != std::string::npos)
            onFiles[name].push_back(number);
    }
    return onFiles;
}

// The standard error text without the diagnostics that appear only under a tracer.
std::string WithoutDiagnostics(const std::string &err) {
    std::istringstream lines(err);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.rfind("I: ", 0) != 0)
            kept += line + "\n";
    }
    return kept;
}

TEST(InterruptedRunTest, KillOrIoErrorAtEachFileChangingCall) {
    if (clitest::Run({"strace", "-qq", "-o", "/dev/null", "true"}, "/").exitCode != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::map<std::string, std::vector<int>> calls = FileChangingCalls();
    ASSERT_GT(calls.count("write"), 0u);
    // The backup and the image each take more than one write.
    ASSERT_GT(calls.at("write").size(), 3u);
    const std::string older(5000, 'o');
    const std::vector<Version> versions = {
        {"original", Texture()}, {"older", older}, {"output", Output(1)}};
    const std::vector<std::string> messages = {
        "Unable to backup old file.\n", "Unable to open texture file for writing.\n",
        "Texture PNG encode failed.\nCould not write png: ", "Texture file write failed.\n"};

    for (const auto &[call, numbers] : calls) {
        for (const int n : numbers) {
            for (const std::string fault : {"signal=KILL", "error=EIO"}) {
                SCOPED_TRACE(call + " " + std::to_string(n) + " " + fault);
                TempDir dir;
                const std::string path = dir.AddTexture(kTexture, "a.png");
                WriteFile(path + "~", older);
                const std::string inject = call + ":" + fault + ":when=" + std::to_string(n);
                const RunResult run = clitest::Run(
                    Strace({"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + inject}),
                    dir.path());
                const std::string file = VersionOf(path, versions);
                const std::string backup = VersionOf(path + "~", versions);
                EXPECT_TRUE(file == "original" || file == "output") << file;
                EXPECT_TRUE(backup == "older" || backup == "original") << backup;
                // The image is replaced only after its backup is complete.
                EXPECT_FALSE(file == "output" && backup == "older");
                if (fault == "signal=KILL") {
                    EXPECT_EQ(run.exitCode, 128 + SIGKILL) << run.err;
                    for (const std::string &name : Leftovers(dir.path()))
                        EXPECT_TRUE(IsTemporaryName(name)) << name;
                    continue;
                }
                // A failed call fails the run with its message, and leaves nothing behind.
                EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
                EXPECT_EQ(run.exitCode, 1);
                bool known = false;
                for (const std::string &message : messages)
                    known = known || WithoutDiagnostics(run.err).rfind(message, 0) == 0;
                EXPECT_TRUE(known) << run.err;
                EXPECT_EQ(file, "original");
            }
        }
    }
}

// Both instances succeed; whatever order their steps take, neither name ever holds a part of a
// file. The later one may have read the earlier one's output, so "twice" is a complete result.
TEST(InterruptedRunTest, TwoInstancesOnOneFile) {
    const std::vector<Version> versions = {
        {"original", Texture()}, {"once", Output(1)}, {"twice", Output(2)}};
    ASSERT_NE(versions[1].bytes, "");
    ASSERT_NE(versions[2].bytes, "");
    std::vector<std::string> argv = {clitest::UpscaleBinary()};
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.AddTexture(kTexture, "a.png");
        const std::vector<RunResult> runs = clitest::RunTogether({argv, argv}, dir.path());
        for (const RunResult &run : runs) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.err, "");
        }
        const std::string file = VersionOf(path, versions);
        const std::string backup = VersionOf(path + "~", versions);
        EXPECT_TRUE(file == "once" || file == "twice") << file;
        EXPECT_TRUE(backup == "original" || backup == "once") << backup;
        EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
    }
}

// The link stays a link; the file it names gets the image and keeps its permissions, the backup
// sits beside the name that was given.
TEST(InterruptedRunTest, SymbolicLinkKeepsPointingAtItsTarget) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    const std::string target = dir.AddTexture(kTexture, "real/t.png");
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    ASSERT_EQ(symlink("real/t.png", (dir / "a.png").c_str()), 0);
    RunResult run = RunUpscale(kArgs, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;

    char link[64] = {};
    ASSERT_GT(readlink((dir / "a.png").c_str(), link, sizeof(link) - 1), 0);
    EXPECT_STREQ(link, "real/t.png");
    EXPECT_EQ(ReadFile(target), Output(1));
    EXPECT_EQ(ReadFile(dir / "a.png~"), Texture());
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(lstat((dir / "a.png~").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.png", "a.png~", "real"}));
    EXPECT_EQ(ListDir(dir / "real"), std::vector<std::string>{"t.png"});
}

// A link already at the backup's name is replaced by the backup, never followed: neither a file
// elsewhere nor the image itself may receive the backup's bytes.
TEST(InterruptedRunTest, LinkAtTheBackupNameIsReplacedNotFollowed) {
    const struct {
        const char *linkTarget;
        const char *what;
    } cases[] = {
        {"../elsewhere/victim.txt", "a file outside the folder"},
        {"a.png", "the image itself"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
        WriteFile(dir / "elsewhere/victim.txt", "not a texture");
        dir.AddTexture(kTexture, "work/a.png");
        ASSERT_EQ(symlink(c.linkTarget, (dir / "work/a.png~").c_str()), 0);
        RunResult run = RunUpscale(kArgs, dir / "work");
        ASSERT_EQ(run.exitCode, 0) << run.err;

        // Whole PNGs compared as a truth: a mismatch would print them byte by byte.
        EXPECT_TRUE(ReadFile(dir / "work/a.png") == Output(1)) << "the image is not the output";
        struct stat st;
        ASSERT_EQ(lstat((dir / "work/a.png~").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(ReadFile(dir / "work/a.png~") == Texture()) << "the backup is not the original";
        EXPECT_EQ(ListDir(dir / "work"), (std::vector<std::string>{"a.png", "a.png~"}));
        EXPECT_EQ(ListDir(dir / "elsewhere"), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(dir / "elsewhere/victim.txt"), "not a texture");
    }
}

}  // namespace
