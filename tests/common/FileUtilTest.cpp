/*
 * Runs the File functions on real files inside a temporary directory and compares the outcome with
 * what shell tools such as test, cmp and stat report, so the code under test is not its own judge.
 * The fixture supplies the directory and a log capture, and many tests also check the exact end of
 * the logged line. Permission failures do not show up for root, so those tests prepare ownership
 * with HandOver, set the modes, and then make the call through RunUnprivileged, skipping when
 * privileges cannot be dropped.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "common/FileUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

// Needed for each path put into a command line, because the tests use names with spaces,
// backslashes and non-ASCII bytes.
const std::string Q(const std::string &s) {
    return ShellQuote(s);
}

// Follows symbolic links, as test -d does, so a link to a directory counts as one.
bool IsDir(const std::string &path) {
    return ShellStatus("test -d " + Q(path)) == 0;
}

// Also false when either file is missing, since cmp then exits with a nonzero status.
bool SameContents(const std::string &a, const std::string &b) {
    return ShellStatus("cmp -s " + Q(a) + " " + Q(b)) == 0;
}

// Drops the newline that stat prints, so the result can be compared with plain numbers and with
// other StatText results.
std::string StatText(const std::string &format, const std::string &path) {
    std::string out = RunShell("stat -c " + Q(format) + " " + Q(path));
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

constexpr uid_t kNobody = 65534;
// Must differ from 0 and 1, which carry the result of fn through the same exit status.
constexpr int kCannotDrop = 77;

// Runs fn without root's privileges: as user 65534 in a child when we are root, else directly.
// Returns 1 when fn returned true, 0 when false, kCannotDrop when privileges could not be dropped.
int RunUnprivileged(const std::function<bool()> &fn) {
    if (geteuid() != 0)
        return fn() ? 1 : 0;
    // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
    // output that could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return kCannotDrop;
    if (child == 0) {
        // The user id goes last, because once it is dropped the process may no longer change its
        // groups. Clearing the supplementary groups removes access that root's groups might still
        // grant.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(kCannotDrop);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return kCannotDrop;
    return WEXITSTATUS(status);
}

// Gives the tree to the unprivileged user so that it may change what it owns.
void HandOver(const std::string &path) {
    // Without root the files already belong to the user who runs the tests, so there is nothing to
    // hand over.
    if (geteuid() == 0) {
        ASSERT_EQ(ShellStatus("chown -R 65534:65534 " + Q(path)), 0);
    }
}

class FileUtilTest : public testing::Test {
protected:
    // User 65534 must be able to search the directory to reach the files in it, whatever mode it
    // was created with.
    void SetUp() override { chmod(dir.path().c_str(), 0755); }
    std::string P(const std::string &name) const { return dir / name; }
    // Declared before the log, so it is destroyed after it, and after the locals of the test body.
    TempDir dir;
    LogCapture log;
};

TEST_F(FileUtilTest, CopyMatchesTheSourceByteForByte) {
    std::mt19937 rng(99);
    // The shift binds tighter than the bitwise or, giving 1048576 + 123 = 1048699 bytes, a length
    // that is not a multiple of a common buffer size. The fixed seed makes the contents the same
    // on each run.
    std::string big(1 << 20 | 123, '\0');
    for (char &c : big)
        c = static_cast<char>(rng());
    // The binary case passes its length of 5 explicitly, because a string built from the bare
    // literal would end at the first NUL. Its old destination is longer than the source, so a copy
    // that overwrote without truncating would leave a tail behind.
    struct Case {
        const char *name;
        std::string contents;
        std::string oldDestination;  // empty: no destination yet
    } cases[] = {
        {"empty", "", ""},
        {"text", "hello\nworld\n", ""},
        {"binary with NULs", std::string("a\0b\0\xff", 5), "a much longer old destination file"},
        {"large", big, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = P("src"), dst = P("dst \xC3\xA9");
        WriteFile(src, c.contents);
        // The cases share one destination name, so the file left by the previous case has to go
        // first.
        unlink(dst.c_str());
        if (!c.oldDestination.empty())
            WriteFile(dst, c.oldDestination);
        // An unusual mode and an old time make the later comparison meaningful: a freshly created
        // file would be unlikely to have mode 640 and could not carry a time from 2003.
        ASSERT_EQ(ShellStatus("chmod 640 " + Q(src) + " && touch -d '2003-04-05 06:07:08' " + Q(src)), 0);
        EXPECT_TRUE(File::Copy(src, dst));
        EXPECT_TRUE(SameContents(src, dst));
        EXPECT_EQ(StatText("%a %Y", dst), StatText("%a %Y", src));
    }
    EXPECT_TRUE(log.HasLineEndingWith("I[COMMON]: Copy: " + P("src") + " --> " + P("dst \xC3\xA9") + "\n"));
}

TEST_F(FileUtilTest, CopyFailuresLeaveTheDestinationAlone) {
    WriteFile(P("dst"), "precious");
    // A second copy of the same contents, against which dst is compared after the failed calls.
    WriteFile(P("keep"), "precious");
    ASSERT_EQ(mkdir(P("adir").c_str(), 0755), 0);
    // The destination exists here, so opening it for writing before the source is known to be
    // readable would already have emptied it.
    EXPECT_FALSE(File::Copy(P("missing"), P("dst")));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: Copy: failed " + P("missing") + " --> " + P("dst") +
                                      ": No such file or directory\n"));
    EXPECT_FALSE(File::Copy(P("adir"), P("dst")));
    EXPECT_TRUE(SameContents(P("dst"), P("keep")));
    EXPECT_FALSE(File::Copy(P("dst"), P("no/such/dir/dst")));
    EXPECT_FALSE(File::Copy(P("dst"), P("adir")));
    EXPECT_TRUE(IsDir(P("adir")));
    // Onto itself, directly or through a hard link: refused, and the data is kept.
    EXPECT_FALSE(File::Copy(P("dst"), P("dst")));
    ASSERT_EQ(link(P("dst").c_str(), P("hard").c_str()), 0);
    EXPECT_FALSE(File::Copy(P("dst"), P("hard")));
    EXPECT_TRUE(SameContents(P("dst"), P("keep")));
}

TEST_F(FileUtilTest, CopyOntoAReadOnlyTargetFailsWithoutPrivileges) {
    WriteFile(P("src"), "new contents");
    WriteFile(P("target"), "old contents");
    WriteFile(P("expected"), "old contents");
    // Makes the unprivileged user the owner, who could lift the read-only mode. The copy still has
    // to fail and must not change the mode to get its way.
    HandOver(P("target"));
    ASSERT_EQ(chmod(P("target").c_str(), 0444), 0);
    const std::string src = P("src"), target = P("target");
    int result = RunUnprivileged([&] { return File::Copy(src, target); });
    if (result == kCannotDrop)
        GTEST_SKIP() << "cannot drop privileges to user 65534";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SameContents(P("target"), P("expected")));
}

TEST_F(FileUtilTest, CreateDir) {
    EXPECT_TRUE(File::CreateDir(P("new")));
    EXPECT_TRUE(IsDir(P("new")));
    EXPECT_TRUE(log.HasLineEndingWith("I[COMMON]: CreateDir: directory " + P("new") + "\n"));

    // An existing directory counts as success and is logged as a warning, whereas a missing parent
    // below is a failure logged with a bare number instead of text.
    EXPECT_TRUE(File::CreateDir(P("new")));
    EXPECT_TRUE(log.HasLineEndingWith("W[COMMON]: CreateDir: CreateDirectory failed on " + P("new") +
                                      ": already exists\n"));

    EXPECT_FALSE(File::CreateDir(P("missing/child")));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: CreateDir: CreateDirectory failed on " + P("missing/child") +
                                      ": 2\n"));
    // A file in the way is not a directory that already exists.
    WriteFile(P("file"), "x");
    EXPECT_FALSE(File::CreateDir(P("file")));
}

TEST_F(FileUtilTest, CreateFullPathCreatesEveryMissingLevel) {
    const std::string deep = P("a/b c/\xC3\xA9/d");
    EXPECT_TRUE(File::CreateFullPath(deep));
    EXPECT_TRUE(IsDir(deep));
    // Empties the log so that the next match can come only from the second call.
    log.sink.lines.clear();
    EXPECT_TRUE(File::CreateFullPath(deep + "/"));
    EXPECT_TRUE(log.HasLineEndingWith("D[COMMON]: CreateFullPath: path exists " + deep + "/\n"));
    EXPECT_TRUE(File::CreateFullPath(P("x/y/")));
    EXPECT_TRUE(IsDir(P("x/y")));

    WriteFile(P("file"), "x");
    // A regular file in the middle of the path blocks the levels below it.
    EXPECT_FALSE(File::CreateFullPath(P("file/sub/dir")));
    EXPECT_FALSE(Exists(P("file/sub")));
}

// Changes the current directory for one scope. This is state of the whole process, so it must be
// put back before other tests run. As a local of the test body it is destroyed before the
// fixture's members, which means the temporary directory is no longer the current one when its own
// object goes away.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &path) {
        char buf[4096];
        saved_ = getcwd(buf, sizeof(buf)) ? buf : "/";
        ok_ = chdir(path.c_str()) == 0;
    }
    ~WorkingDirectory() {
        // A destructor cannot return a result, so a failed return is recorded as a test failure.
        if (chdir(saved_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << saved_;
    }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

TEST_F(FileUtilTest, CreateFullPathOnRelativePaths) {
    WorkingDirectory cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    EXPECT_TRUE(File::CreateFullPath("a/b/c"));
    EXPECT_TRUE(IsDir(P("a/b/c")));
    // A name without any separator still has to be created.
    EXPECT_TRUE(File::CreateFullPath("z"));
    EXPECT_TRUE(IsDir(P("z")));
}

TEST_F(FileUtilTest, CreateFullPathStopsAfterOneHundredLevels) {
    WorkingDirectory cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    // Builds 105 components joined by 104 separators. The path is relative so that the separators
    // of the temporary directory's own path do not count towards the limit.
    std::string path = "d";
    for (int i = 1; i < 105; i++)
        path += "/d";
    EXPECT_FALSE(File::CreateFullPath(path));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: CreateFullPath: directory structure too deep\n"));
    // The prefixes before the first 100 separators exist, nothing deeper.
    const std::string hundred = path.substr(0, 2 * 100 - 1);
    EXPECT_TRUE(IsDir(P(hundred)));
    EXPECT_FALSE(Exists(P(hundred + "/d")));
}

TEST_F(FileUtilTest, DeleteRemovesFilesAndLinksButNoDirectory) {
    WriteFile(P("file"), "x");
    WriteFile(P("target"), "kept");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(ShellStatus("cd " + Q(dir.path()) +
                          " && ln -s target filelink && ln -s dir dirlink && ln -s nowhere dangling"),
              0);
    EXPECT_TRUE(File::Delete(P("file")));
    EXPECT_FALSE(Exists(P("file")));
    EXPECT_TRUE(log.HasLineEndingWith("I[COMMON]: Delete: file " + P("file") + "\n"));

    // Deleting a file that is already gone counts as success, with a warning.
    EXPECT_TRUE(File::Delete(P("file")));
    EXPECT_TRUE(log.HasLineEndingWith("W[COMMON]: Delete: " + P("file") + " does not exists\n"));

    EXPECT_FALSE(File::Delete(P("dir")));
    EXPECT_TRUE(IsDir(P("dir")));
    EXPECT_TRUE(log.HasLineEndingWith("W[COMMON]: Delete failed: " + P("dir") + " is a directory\n"));

    // The link itself is removed in each case: one to a directory is not refused as a directory,
    // and a dangling one is not taken for a missing file.
    for (const char *link : {"filelink", "dirlink", "dangling"}) {
        EXPECT_TRUE(File::Delete(P(link))) << link;
        EXPECT_FALSE(Exists(P(link))) << link;
    }
    EXPECT_EQ(ShellStatus("test -f " + Q(P("target"))), 0);
    EXPECT_TRUE(IsDir(P("dir")));
}

TEST_F(FileUtilTest, DeleteFailureIsReportedWithTheHostText) {
    ASSERT_EQ(mkdir(P("locked").c_str(), 0755), 0);
    WriteFile(P("locked/f"), "x");
    HandOver(P("locked"));
    // Removing a name needs write permission on the directory that holds it, not on the file, so
    // mode 0555 here is what makes the deletion fail.
    ASSERT_EQ(chmod(P("locked").c_str(), 0555), 0);
    const std::string file = P("locked/f");
    int result = RunUnprivileged([&] {
        // The log is checked inside the function because, when a child is used, its log lines
        // never reach the parent.
        return !File::Delete(file) &&
               log.HasLineEndingWith("W[COMMON]: Delete: DeleteFile failed on " + file + ": Permission denied\n");
    });
    if (result == kCannotDrop)
        GTEST_SKIP() << "cannot drop privileges to user 65534";
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Exists(file));
}

TEST_F(FileUtilTest, DeleteDirRemovesOnlyEmptyDirectories) {
    ASSERT_EQ(mkdir(P("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("full").c_str(), 0755), 0);
    WriteFile(P("full/f"), "x");
    WriteFile(P("file"), "x");
    EXPECT_TRUE(File::DeleteDir(P("empty")));
    EXPECT_FALSE(Exists(P("empty")));
    EXPECT_FALSE(File::DeleteDir(P("full")));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: DeleteDir: " + P("full") + ": Directory not empty\n"));
    EXPECT_FALSE(File::DeleteDir(P("file")));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: DeleteDir: Not a directory " + P("file") + "\n"));
    EXPECT_FALSE(File::DeleteDir(P("missing")));
}

TEST_F(FileUtilTest, DeleteDirRecursivelyRemovesTheTreeButNoLinkTarget) {
    const std::string tree = P("tree");
    // The tree mixes nested, hidden and empty entries, names with a space, a backslash and
    // non-ASCII bytes, and links that lead outside by relative and absolute paths. A deletion that
    // followed any of the outside links would destroy files that are checked afterwards.
    ASSERT_EQ(ShellStatus("set -e; cd " + Q(dir.path()) +
                          "; mkdir -p outside/sub tree/a/b/c 'tree/sp ace' 'tree/back\\slash' tree/.hidden;"
                          " echo keep > outside/sub/file; echo keep > outside/file;"
                          " echo x > tree/a/f; echo x > tree/a/b/c/g; echo x > tree/.hidden/.h;"
                          " echo x > 'tree/sp ace/\xC3\xA9.txt'; : > tree/empty;"
                          " ln -s ../outside tree/dirlink; ln -s ../../outside/file tree/a/filelink;"
                          " ln -s nowhere tree/a/b/dangling; ln -s \"$PWD/outside/sub\" tree/a/b/c/abslink"),
              0);
    EXPECT_TRUE(File::DeleteDirRecursively(tree));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ShellStatus("test -f " + Q(P("outside/sub/file")) + " && test -f " + Q(P("outside/file"))), 0);
    EXPECT_TRUE(log.HasLineEndingWith("I[COMMON]: DeleteDirRecursively: " + tree + "\n"));
}

TEST_F(FileUtilTest, DeleteDirRecursivelyOnALinkRemovesOnlyTheLink) {
    ASSERT_EQ(ShellStatus("set -e; cd " + Q(dir.path()) + "; mkdir target; echo keep > target/f"), 0);
    // With a trailing slash the system resolves the link to its target, so these forms show that
    // the slashes are dropped before the path is examined.
    for (const char *link : {"link", "link/", "link//"}) {
        SCOPED_TRACE(link);
        // The n option replaces a leftover link instead of creating a new one inside the directory
        // it points to.
        ASSERT_EQ(ShellStatus("cd " + Q(dir.path()) + " && ln -sfn target link"), 0);
        EXPECT_TRUE(File::DeleteDirRecursively(P(link)));
        EXPECT_FALSE(Exists(P("link")));
        EXPECT_EQ(ShellStatus("test -f " + Q(P("target/f"))), 0);
    }
    ASSERT_EQ(ShellStatus("cd " + Q(dir.path()) + " && mkdir -p plain/sub && touch plain/sub/f"), 0);
    EXPECT_TRUE(File::DeleteDirRecursively(P("plain//")));
    EXPECT_FALSE(Exists(P("plain")));
}

TEST_F(FileUtilTest, DeleteDirRecursivelyNeedsADirectory) {
    WriteFile(P("file"), "x");
    // A missing directory is a failure here, unlike a missing file passed to Delete.
    EXPECT_FALSE(File::DeleteDirRecursively(P("missing")));
    EXPECT_FALSE(File::DeleteDirRecursively(P("file")));
    EXPECT_TRUE(Exists(P("file")));
}

TEST_F(FileUtilTest, DeleteDirRecursivelyReportsWhatItCouldNotDelete) {
    // "stuck" holds a file that cannot be removed; "sealed" can be emptied but not removed.
    ASSERT_EQ(ShellStatus("set -e; cd " + Q(dir.path()) +
                          "; mkdir -p stuck/locked parent/sealed; echo x > stuck/locked/keep;"
                          " echo x > parent/sealed/a; mkdir parent/sealed/sub; echo x > parent/sealed/sub/b"),
              0);
    HandOver(P("stuck"));
    HandOver(P("parent"));
    ASSERT_EQ(chmod(P("stuck/locked").c_str(), 0555), 0);
    // A read-only parent protects the entry "sealed" but not what is inside it, as "sealed" keeps
    // its own write permission.
    ASSERT_EQ(chmod(P("parent").c_str(), 0555), 0);
    const std::string stuck = P("stuck"), sealed = P("parent/sealed");
    int stuckResult = RunUnprivileged([&] { return File::DeleteDirRecursively(stuck); });
    if (stuckResult == kCannotDrop)
        GTEST_SKIP() << "cannot drop privileges to user 65534";
    EXPECT_EQ(stuckResult, 0);
    EXPECT_TRUE(Exists(P("stuck/locked/keep")));

    // The sense is inverted: the function returns true when something went wrong, either a
    // reported success or a missing log line, so 0 is the good result.
    int sealedResult = RunUnprivileged([&] {
        return File::DeleteDirRecursively(sealed) ||
               !log.HasLineEndingWith("E[COMMON]: DeleteDir: " + sealed + ": Permission denied\n");
    });
    EXPECT_EQ(sealedResult, 0);
    EXPECT_TRUE(IsDir(sealed));
    // Empty output shows that the contents were deleted although the directory itself had to stay.
    EXPECT_EQ(RunShell("ls -A " + Q(sealed)), "");
}

TEST_F(FileUtilTest, PathExistsAndIsDirectoryPath) {
    WriteFile(P("file"), "x");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(ShellStatus("cd " + Q(dir.path()) + " && ln -s dir dirlink && ln -s nowhere dangling"), 0);
    // Trailing slashes make no difference, so "file/" exists although the system would reject it
    // as not a directory. A dangling link exists as an entry but is no directory, and the root
    // must survive the removal of its slashes rather than turn into an empty path.
    struct Case {
        std::string path;
        bool exists;
        bool isDirectory;
    } cases[] = {
        {P("file"), true, false},
        {P("file/"), true, false},
        {P("dir"), true, true},
        {P("dir/"), true, true},
        {P("dir///"), true, true},
        {P("dirlink"), true, true},
        {P("dangling"), true, false},
        {P("missing"), false, false},
        {P("missing/"), false, false},
        {"/", true, true},
        {"//", true, true},
        {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::PathExists(c.path), c.exists);
        EXPECT_EQ(File::IsDirectoryPath(c.path), c.isDirectory);
        // Checks the expected column itself against the shell, so a wrong table entry is noticed.
        EXPECT_EQ(ShellStatus("test -d " + Q(c.path)) == 0, c.isDirectory);
    }
    EXPECT_TRUE(log.HasLineEndingWith("W[COMMON]: GetFileAttributes failed on " + P("missing") + ": 00000002\n"));
}

TEST_F(FileUtilTest, ReadPathDetailsAgreesWithStat) {
    WriteFile(P("file"), std::string(12345, 'z'));
    WriteFile(P("readonly"), "r");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("rodir").c_str(), 0755), 0);
    // The times are given in UTC to be independent of the local zone. The one from 1960 lies
    // before the epoch and gives a negative number, -315619200.
    ASSERT_EQ(ShellStatus("cd " + Q(dir.path()) +
                          " && chmod 644 file && chmod 444 readonly && chmod 555 rodir"
                          " && touch -m -d '2001-02-03 04:05:06 UTC' file && touch -a -d '1999-12-31 23:59:59 UTC' file"
                          " && touch -m -d '1960-01-01 00:00:00 UTC' readonly"),
              0);
    // The expected access is not the raw mode: read is granted to all, write to all unless the
    // entry is read-only, and directories add execute. Mode 644 thus becomes 0666 and a directory
    // with 555 stays 0555.
    struct Case {
        const char *name;
        bool isDirectory;
        uint32_t access;
    } cases[] = {{"file", false, 0666}, {"readonly", false, 0444}, {"dir", true, 0777}, {"rodir", true, 0555}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        File::PathDetails d{};
        ASSERT_TRUE(File::ReadPathDetails(P(c.name), &d));
        EXPECT_EQ(d.isDirectory, c.isDirectory);
        EXPECT_EQ(d.access, c.access);
        EXPECT_EQ(std::to_string(d.size) + " " + std::to_string(d.accessTime) + " " +
                      std::to_string(d.modificationTime),
                  StatText("%s %X %Y", P(c.name)));
        const std::string birth = StatText("%W", P(c.name));
        // stat prints 0 or a dash when the file system records no birth time; the change time is
        // then expected instead.
        EXPECT_EQ(std::to_string(d.creationTime), birth == "0" || birth == "-" ? StatText("%Z", P(c.name)) : birth);
    }
    File::PathDetails d{};
    ASSERT_TRUE(File::ReadPathDetails(P("file"), &d));
    EXPECT_EQ(d.modificationTime, 981173106);
    EXPECT_EQ(d.accessTime, 946684799);

    // Distinct values in the fields show that a failed call leaves the caller's structure as it
    // was.
    File::PathDetails untouched{true, 7, 8, 9, 10, 11};
    EXPECT_FALSE(File::ReadPathDetails(P("missing"), &untouched));
    EXPECT_TRUE(untouched.isDirectory);
    EXPECT_EQ(untouched.size, 7u);
    EXPECT_EQ(untouched.creationTime, 10);
    EXPECT_EQ(untouched.access, 11u);
}

TEST_F(FileUtilTest, OpenStdioFile) {
    const std::string path = P("\xE6\x97\xA5\xE6\x9C\xAC.bin");
    FILE *f = File::OpenStdioFile(path, "wb");
    ASSERT_NE(f, nullptr);
    fputs("written", f);
    fclose(f);
    EXPECT_EQ(RunShell("cat " + Q(path)), "written");
    f = File::OpenStdioFile(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // Asks for 16 bytes but gets 7, the length of "written", which also shows that nothing was
    // added on the way.
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 7u);
    fclose(f);
    EXPECT_EQ(File::OpenStdioFile(P("missing"), "rb"), nullptr);
}

}  // namespace
