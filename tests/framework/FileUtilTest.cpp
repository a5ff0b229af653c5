/*
 * Checks the local file helpers against the host's own tools: sizes, write permission and free
 * space are compared with what stat, test and df report through a shell, so the expected numbers
 * do not come from the code under test. Ordinary files live in a TempDir that is checked with ok()
 * before use. The two tests with huge sparse files try two folders in turn and skip themselves
 * when neither can hold the file. The read that no allocation can satisfy runs in a child process,
 * which reports its result through the exit code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/file/file_util.h"
#include "tests/framework/HostFileFixture.h"

namespace {

using test_support::RunShell;
using test_support::ShellQuote;
using test_support::ShellStatus;
using test_support::TempDir;

// The -L makes stat follow symbolic links, so a link gives the size of its target. A failing
// command is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value;
// empty output then converts to 0.
uint64_t CoreutilsSize(const std::string &path) {
    int code = -1;
    std::string out = RunShell("stat -L -c %s " + ShellQuote(path), &code);
    EXPECT_EQ(code, 0) << path;
    return std::strtoull(out.c_str(), nullptr, 10);
}

// Asks for the access of the user running the tests, not for the mode bits. Root may write to a
// file with mode 0444, so a fixed expectation would depend on who runs the tests.
bool CoreutilsWritable(const std::string &path) {
    return ShellStatus("test -w " + ShellQuote(path)) == 0;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. The low 8 bits of each draw are kept, which allows zeros and line-end bytes anywhere in the
// content.
std::string RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char &b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(ReadLocalFileTest, ReturnsTheBytesWithATrailingNul) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The empty file, values just below and at 4 KiB, one byte over 64 KiB, and 1 MiB.
    const size_t sizes[] = {0, 1, 2, 4095, 4096, 65537, 1 << 20};
    for (size_t length : sizes) {
        SCOPED_TRACE(length);
        std::string bytes = RandomBytes(length, static_cast<unsigned>(length));
        std::string path = dir.Write("f" + std::to_string(length) + ".bin", bytes);
        // Starts at a value that is none of the lengths, so even the empty file shows that the
        // size was written.
        uint64_t size = 12345;
        uint8_t *data = ReadLocalFile(path.c_str(), &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, CoreutilsSize(path));
        // The explicit length keeps zero bytes in the content from ending the comparison early.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), bytes);
        // The terminator lies just past the reported size, so the buffer has size + 1 bytes. An
        // empty file therefore still gives a non-null buffer whose first byte is 0.
        EXPECT_EQ(data[size], 0);
        // The caller owns the buffer and must release it as an array.
        delete[] data;
    }
}

TEST(ReadLocalFileTest, UnreadablePathsGiveNullAndSizeZero) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Each path fails for a different reason. On Linux a folder can be opened for reading, so a
    // successful open alone does not prove that there is a file to read.
    const std::string paths[] = {
        dir / "missing.bin",
        dir.path(),                 // a folder
        dir / "missing/x.bin",  // below a missing folder
        "",
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        uint64_t size = 77;
        EXPECT_EQ(ReadLocalFile(path.c_str(), &size), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// Runs in a child process; exits with 0 when the read failed cleanly.
void ReadUnallocatableFile(const std::string &path, const std::vector<std::string> &dirsToRemove) {
    // Starts non-zero, so the check below passes only if the failed read resets it.
    uint64_t size = 1;
    uint8_t *data = ReadLocalFile(path.c_str(), &size);
    bool clean = data == nullptr && size == 0;
    // Deleting null does nothing, so this line suits both outcomes.
    delete[] data;
    std::error_code ignored;
    // _Exit runs no destructors, so the TempDir objects of the child would leave their folders
    // behind. The error code overload keeps a failed removal from throwing and changing the exit
    // status.
    for (const std::string &dir : dirsToRemove)
        std::filesystem::remove_all(dir, ignored);
    std::_Exit(clean ? 0 : 1);
}

// A sparse file whose size no allocation can hold. Its low 32 bits are 7, so a 32-bit
// position would "succeed" with 7 bytes.
TEST(ReadLocalFileDeathTest, SizeBeyondAnyAllocationFailsCleanly) {
    // This is 4611686018427387911, which still fits a signed 64-bit file offset, so the size
    // itself can be represented and the allocation is what has to fail.
    const uint64_t hugeSize = (uint64_t(1) << 62) + 7;
    std::string path;
    TempDir tmp;
    TempDir shm("/dev/shm");
    for (const TempDir *dir : {&tmp, &shm}) {
        if (!dir->ok())
            continue;
        std::string candidate = *dir / "huge.bin";
        // A file system may refuse this size. That is an expected outcome, so the error text is
        // hidden and the next folder gets its turn.
        if (ShellStatus("truncate -s " + std::to_string(hugeSize) + " " + ShellQuote(candidate) + " 2>/dev/null") == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        GTEST_SKIP() << "no file system here holds a sparse file of 2^62 bytes";
    ASSERT_EQ(CoreutilsSize(path), hugeSize);

    // The child is a fresh run of this program, so it reads the options below: under
    // AddressSanitizer an impossible allocation then fails as it does without it.
    const char *previous = getenv("ASAN_OPTIONS");
    // Copied because the setenv call below may invalidate the text that getenv returned.
    std::string saved = previous ? previous : "";
    // Options already set are kept and joined with a colon: "a=1" becomes
    // "a=1:allocator_may_return_null=1". This must come before EXPECT_EXIT, as the child inherits
    // the environment when it starts.
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the child runs the test again from its start and makes its own folders and
    // file. The paths handed over here are then the child's, and its cleanup leaves those of the
    // parent alone.
    EXPECT_EXIT(ReadUnallocatableFile(path, {tmp.path(), shm.path()}), ::testing::ExitedWithCode(0), "");
    // The pointer is tested only for null here, which tells a variable that was unset from one
    // that was set but empty.
    if (previous)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

// Just over 2 GiB: the end position no longer fits a signed 32-bit number. Memory-backed
// folders are tried first: reading holes there costs least.
TEST(ReadLocalFileTest, FileOverTwoGibibytesIsReadWhole) {
    // 2147483651, while a signed 32-bit number ends at 2147483647.
    const uint64_t bigSize = (uint64_t(1) << 31) + 3;
    std::string path;
    TempDir shm("/dev/shm");
    TempDir tmp;
    for (const TempDir *dir : {&shm, &tmp}) {
        if (!dir->ok())
            continue;
        std::string candidate = *dir / "big.bin";
        // The hole takes exactly 2^31 bytes and the three letters of "end" are appended after it,
        // giving bigSize. The braces apply the error redirection to both commands, and && makes a
        // failure of either one count.
        if (ShellStatus("{ truncate -s " + std::to_string(bigSize - 3) + " " + ShellQuote(candidate) +
                        " && printf end >>" + ShellQuote(candidate) + "; } 2>/dev/null") == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        GTEST_SKIP() << "cannot create a sparse file of 2 GiB here";
    ASSERT_EQ(CoreutilsSize(path), bigSize);

    uint64_t size = 0;
    uint8_t *data = ReadLocalFile(path.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, bigSize);
    EXPECT_EQ(data[0], 0);
    // Compares the last three bytes and the terminator after them. The length 4 is given because
    // the string would otherwise stop before its NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + bigSize - 3, 4), std::string("end\0", 4));
    delete[] data;
}

TEST(GetLocalFileInfoTest, AgreesWithCoreutils) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string plain = dir.Write("plain.txt", "hello\n");
    std::string readOnly = dir.Write("readonly.txt", "r");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    std::string empty = dir.Write("sub/empty.txt", "");
    ASSERT_EQ(symlink(plain.c_str(), (dir / "link.txt").c_str()), 0);
    struct Case {
        std::string path;
        bool isDirectory;
    };
    // The link must report its target, and /proc/version has a size of 0 although it can be read,
    // so the size comes from the file's metadata and not from its content.
    const Case cases[] = {
        {plain, false},       {readOnly, false},        {empty, false}, {dir / "link.txt", false},
        {dir.path(), true},   {dir / "sub", true},  {"/", true},    {"/proc/version", false},
        {"/dev/null", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        VfsFileInfo info;
        // The query fills in the other fields but leaves the name to its caller.
        info.name = "untouched";
        ASSERT_TRUE(GetLocalFileInfo(c.path.c_str(), &info));
        EXPECT_TRUE(info.exists);
        EXPECT_EQ(info.isDirectory, c.isDirectory);
        EXPECT_EQ(info.isWritable, CoreutilsWritable(c.path));
        EXPECT_EQ(info.size, CoreutilsSize(c.path));
        // The path comes back as it was passed in; for the link this is the path of the link, not
        // of its target.
        EXPECT_EQ(info.fullName, c.path);
        EXPECT_EQ(info.name, "untouched");
    }
}

TEST(GetLocalFileInfoTest, MissingPathKeepsTheNameAndClearsTheRest) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string paths[] = {dir / "missing.txt", dir / "missing/deeper.txt", ""};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        VfsFileInfo info;
        info.name = "kept";
        info.fullName = "old";
        info.exists = true;
        info.isDirectory = true;
        info.isWritable = true;
        info.size = 99;
        EXPECT_FALSE(GetLocalFileInfo(path.c_str(), &info));
        EXPECT_EQ(info.fullName, path);
        EXPECT_EQ(info.name, "kept");
        EXPECT_FALSE(info.exists);
        EXPECT_FALSE(info.isDirectory);
        // A failed query leaves this true, so it means nothing unless exists is true as well.
        EXPECT_TRUE(info.isWritable);
        EXPECT_EQ(info.size, 0u);
    }
}

// Names are bytes to the host: UTF-8 and even invalid UTF-8 must reach it unchanged.
TEST(OpenLocalFileTest, NamesPassAsBytes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string names[] = {"plain.txt", "caf\xC3\xA9.ini", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "bad\xFF.bin"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        FILE *out = OpenLocalFile(dir / name, "wb");
        ASSERT_NE(out, nullptr);
        fputs(("data of " + name).c_str(), out);
        fclose(out);
    }

    int code = -1;
    // Given a bytes path, listdir returns bytes names, so the invalid UTF-8 name comes through
    // without any decoding. The bar can separate them because none of the names contains one.
    std::string listed = RunShell(
        "python3 -I -S -c \"import os,sys; sys.stdout.buffer.write(b'|'.join(sorted(os.listdir(os.fsencode(sys.argv[1])))))\" " +
            ShellQuote(dir.path()),
        &code);
    ASSERT_EQ(code, 0);
    std::vector<std::string> sorted(std::begin(names), std::end(names));
    // std::string orders its chars as unsigned values, as Python orders bytes, so both lists
    // agree: "bad", "caf", "plain", then the name that starts with 0xE6.
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const std::string &name : sorted)
        expected += (expected.empty() ? "" : "|") + name;
    EXPECT_EQ(listed, expected);

    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        FILE *in = OpenLocalFile(dir / name, "rb");
        ASSERT_NE(in, nullptr);
        // One byte less than the buffer is read, so the zeroed last byte always ends the string.
        char buffer[64] = {};
        fread(buffer, 1, sizeof(buffer) - 1, in);
        fclose(in);
        EXPECT_EQ(std::string(buffer), "data of " + name);
    }
    EXPECT_EQ(OpenLocalFile(dir / "missing.txt", "rb"), nullptr);
}

TEST(GetFreeDiskSpaceTest, MatchesDf) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string paths[] = {dir.path(), "/", "/dev/shm"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        int code = -1;
        // Second line of the report: the bytes available to unprivileged users.
        std::string report = RunShell("df --output=avail -B1 " + ShellQuote(path) + " 2>/dev/null", &code);
        // A path that df cannot report on, such as a missing /dev/shm, is passed over.
        if (code != 0)
            continue;
        uint64_t expected = std::strtoull(report.substr(report.find('\n') + 1).c_str(), nullptr, 10);
        uint64_t bytes = 0;
        ASSERT_TRUE(GetFreeDiskSpace(path, &bytes));
        // Other programs write to the same volume meanwhile.
        double drift = static_cast<double>(bytes) - static_cast<double>(expected);
        // Allows less than 256 MiB of difference either way. The subtraction is done in double
        // because unsigned numbers would wrap when the free space shrank between the two readings.
        EXPECT_LT(std::abs(drift), 256.0 * 1024 * 1024) << bytes << " vs " << expected;
    }
}

TEST(GetFreeDiskSpaceTest, FailureLeavesTheCountUntouched) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    uint64_t bytes = 42;
    // The parent of this path is missing too, so looking one level up would not find a volume
    // either.
    EXPECT_FALSE(GetFreeDiskSpace(dir / "missing/below", &bytes));
    EXPECT_EQ(bytes, 42u);
}

}  // namespace
