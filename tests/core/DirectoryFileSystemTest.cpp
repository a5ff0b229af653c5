// The host-directory file system against the host's own view of the folder (coreutils), with
// the escape attempts, a full disk and an unprivileged user.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/NoticeQueue.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "FileSystemTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using fs_test::ReadHostFile;
using fs_test::ScratchDir;
using fs_test::Shell;
using fs_test::Trim;
using fs_test::WriteHostFile;

// The size as text, as coreutils prints it. A missing file gives an empty string, since the error
// output is thrown away.
std::string HostSize(const std::string &path) { return Trim(Shell("stat -c %s '" + path + "' 2>/dev/null")); }

// Lives outside the fixture because the observer is a plain function with no object to write to. A
// test that uses it clears it first.
std::vector<std::string> reports;
void RecordReport(const char *, const char *text) { reports.push_back(text); }

// The mounted root is a folder inside the scratch folder, so a test can put files next to it and
// see whether a path got out. The members depend on each other in the order they are declared: the
// root on the scratch folder, the file system on both the handle source and the root.
class DirectoryFileSystemTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string root = dir / "root";
    MetaFileSystem handles;  // only as the handle source
    DirectoryFileSystem fs{&handles, root + "/", FileSystemFlags::FatShortNames};

    // A single Read of up to max bytes, cut to the count returned, so a short result shows where
    // the file system stopped.
    std::string ReadAll(uint32_t h, int64_t max = 4096) {
        std::string out(max, '\0');
        size_t got = fs.Read(h, reinterpret_cast<uint8_t *>(out.data()), max);
        out.resize(got);
        return out;
    }
    // Passes on the raw return value, which is either a byte count or an error code widened to
    // size_t.
    size_t Write(uint32_t h, const std::string &bytes) {
        return fs.Write(h, reinterpret_cast<const uint8_t *>(bytes.data()), (int64_t)bytes.size());
    }
};

TEST_F(DirectoryFileSystemTest, TruncatingOpenCutsTheHostFileOnlyAtClose) {
    WriteHostFile(root + "/f.bin", std::string(100, 'x'));
    int h = fs.OpenFile("/f.bin", FileAccess::Write | FileAccess::Create | FileAccess::Truncate);
    ASSERT_GT(h, 0);
    // The open has set the logical end to 0, as the seek below shows, but the host file keeps its
    // 100 bytes until the close cuts it to the 10 written.
    EXPECT_EQ(HostSize(root + "/f.bin"), "100");
    EXPECT_EQ(fs.Seek(h, 0, SeekOrigin::End), 0u);
    EXPECT_EQ(Write(h, "0123456789"), 10u);
    EXPECT_EQ(fs.Seek(h, 0, SeekOrigin::End), 10u);
    fs.Close(h);
    EXPECT_EQ(HostSize(root + "/f.bin"), "10");
    EXPECT_EQ(ReadHostFile(root + "/f.bin"), "0123456789");
}

TEST_F(DirectoryFileSystemTest, AppendWritesAtTheEndAndReadsStopAtTheLogicalEnd) {
    WriteHostFile(root + "/a.bin", std::string(100, 'a'));
    int h = fs.OpenFile("/a.bin", FileAccess::Write | FileAccess::Append);
    ASSERT_GT(h, 0);
    // There is no seek before this write: append mode alone puts the 4 bytes after the 100 already
    // there.
    EXPECT_EQ(Write(h, "tail"), 4u);
    fs.Close(h);
    EXPECT_EQ(Trim(Shell("tail -c 4 '" + root + "/a.bin'")), "tail");
    EXPECT_EQ(HostSize(root + "/a.bin"), "104");

    int t = fs.OpenFile("/a.bin", FileAccess::Read | FileAccess::Write | FileAccess::Truncate);
    ASSERT_GT(t, 0);
    // The host file still holds 104 bytes, so a read that went by the host's size would return old
    // data here.
    EXPECT_EQ(ReadAll(t), "");  // at the logical end already
    EXPECT_EQ(Write(t, "0123456789"), 10u);
    EXPECT_EQ(fs.Seek(t, 0, SeekOrigin::Begin), 0u);
    // 100 bytes are asked for and 10 come back: the read ends at the logical end, not at the old
    // bytes behind it.
    EXPECT_EQ(ReadAll(t, 100), "0123456789");
    // Any unknown origin counts from the beginning.
    EXPECT_EQ(fs.Seek(t, 3, (SeekOrigin)7), 3u);
    EXPECT_EQ(ReadAll(t, 2), "34");
    fs.Close(t);
    EXPECT_EQ(ReadHostFile(root + "/a.bin"), "0123456789");
}

TEST_F(DirectoryFileSystemTest, BadHandlesAndNegativeSizesDoNothing) {
    reports.clear();
    // The observer is global, so the last line of this test takes it away again.
    CompatReport::SetMessageObserver(RecordReport);
    test_support::LogCapture capture;
    WriteHostFile(root + "/r.bin", "abc");
    int h = fs.OpenFile("/r.bin", FileAccess::Read);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(fs.HasHandle(h));
    uint8_t buffer[8];
    // A negative size reads nothing and files one compatibility report.
    EXPECT_EQ(fs.Read(h, buffer, -1), 0u);
    EXPECT_EQ(reports.size(), 1u);
    fs.Close(h);
    EXPECT_FALSE(fs.HasHandle(h));
    // Cleared so that the message found below can only come from the second close of the same
    // handle.
    capture.Clear();
    fs.Close(h);
    EXPECT_TRUE(capture.Contains("Cannot close file that hasn't been opened"));
    EXPECT_EQ(fs.Read(h, buffer, 1), 0u);
    EXPECT_EQ(fs.Write(h, buffer, 1), 0u);
    EXPECT_EQ(fs.Seek(h, 1, SeekOrigin::Begin), 0u);
    // A missing file without create: 0, and no error code.
    EXPECT_EQ(fs.OpenFile("/missing", FileAccess::Read), 0);
    // A folder is not a file.
    EXPECT_EQ(fs.OpenFile("/", FileAccess::Read), 0);
    // 12345 was never opened here: the device type and the refused device control do not depend on
    // a valid handle.
    EXPECT_EQ(fs.DeviceType(12345), DEVICE_TYPE_DIRECTORY);
    int usec = 0;
    EXPECT_EQ(fs.DeviceControl(12345, 1, 0, 0, 0, 0, usec), FS_ERROR_DEVCTL_UNSUPPORTED);
    EXPECT_EQ(fs.FeatureFlags(), FileSystemFlags::FatShortNames);
    CompatReport::SetMessageObserver(nullptr);
}

TEST_F(DirectoryFileSystemTest, ListingMatchesTheHost) {
    Shell("mkdir -p '" + root + "/D/sub' && printf 12345 > '" + root + "/D/five' && touch '" + root + "/D/empty'");
    std::vector<PSPFileInfo> list = fs.ListDirectory("/D");
    std::set<std::string> names;
    for (const PSPFileInfo &info : list) {
        names.insert(info.name);
        // Entries of a listing leave the exists flag unset, unlike the answers of GetFileInfo.
        EXPECT_FALSE(info.exists);
        if (info.name == "..") {
            // The parent entry has a fixed size, not the host's; for the other folders only type
            // and access are checked.
            EXPECT_EQ(info.size, 4096);
            EXPECT_EQ(info.type, FileType::Directory);
        } else if (info.name == "sub" || info.name == ".") {
            EXPECT_EQ(info.type, FileType::Directory);
            EXPECT_EQ(info.access, 0777u);
        } else {
            EXPECT_EQ(info.type, FileType::Normal);
            EXPECT_EQ(info.access, 0666u);
            EXPECT_EQ(std::to_string(info.size), HostSize(root + "/D/" + info.name));
        }
    }
    // Sets are compared because the order of a listing is not part of the check. ls -a also prints
    // the two dot entries, so the file system has to list them too.
    std::set<std::string> host;
    std::istringstream ls(Shell("ls -a '" + root + "/D'"));
    for (std::string line; std::getline(ls, line);)
        host.insert(line);
    EXPECT_EQ(names, host);
    EXPECT_TRUE(fs.ListDirectory("/nothing").empty());
}

TEST_F(DirectoryFileSystemTest, FileInformationMatchesTheHost) {
    WriteHostFile(root + "/ro.bin", std::string(77, 'r'));
    Shell("chmod 0444 '" + root + "/ro.bin' && touch -d '2011-05-06 07:08:09' '" + root + "/ro.bin' && mkdir '" +
          root + "/folder'");
    PSPFileInfo info = fs.GetFileInfo("/ro.bin");
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.name, "/ro.bin");
    EXPECT_EQ(info.type, FileType::Normal);
    EXPECT_EQ(info.size, 77);
    // Here the access bits are the host's own mode, while the listing test expects a flat 0666 for
    // files.
    EXPECT_EQ(info.access, 0444u);
    tm modified{};
    modified.tm_sec = info.modifyTime.tm_sec;
    modified.tm_min = info.modifyTime.tm_min;
    modified.tm_hour = info.modifyTime.tm_hour;
    modified.tm_mday = info.modifyTime.tm_mday;
    modified.tm_mon = info.modifyTime.tm_mon;
    modified.tm_year = info.modifyTime.tm_year;
    // -1 lets mktime work out daylight saving itself. The fields are local time, so the result
    // must equal the seconds since the epoch that stat prints.
    modified.tm_isdst = -1;
    EXPECT_EQ(std::to_string(mktime(&modified)), Trim(Shell("stat -c %Y '" + root + "/ro.bin'")));

    PSPFileInfo folder = fs.GetFileInfo("/folder");
    EXPECT_TRUE(folder.exists);
    EXPECT_EQ(folder.type, FileType::Directory);
    // A folder asked for by name has size 0 and access 0, although a listing gives 0777 for it.
    EXPECT_EQ(folder.size, 0);
    EXPECT_EQ(folder.access, 0u);

    PSPFileInfo missing = fs.GetFileInfo("/no/such");
    // A missing path gives a default record in which only the name is filled in.
    PSPFileInfo expected;
    expected.name = "/no/such";
    EXPECT_EQ(missing, expected);
}

TEST_F(DirectoryFileSystemTest, RenameStaysInTheOldFolderAndNeverReplaces) {
    Shell("mkdir -p '" + root + "/SAVE' '" + root + "/OTHER' && printf A > '" + root + "/SAVE/a.bin' && printf K > '" +
          root + "/SAVE/keep.bin'");
    // The folder in the new name is ignored: the file becomes /SAVE/b.bin and OTHER stays empty.
    EXPECT_EQ(fs.Rename("/SAVE/a.bin", "/OTHER/b.bin"), 0);
    EXPECT_EQ(ReadHostFile(root + "/SAVE/b.bin"), "A");
    EXPECT_EQ(Shell("ls -A '" + root + "/OTHER'"), "");
    // An existing target is never replaced.
    EXPECT_EQ(fs.Rename("/SAVE/b.bin", "keep.bin"), FS_ERROR_EXISTS);
    EXPECT_EQ(ReadHostFile(root + "/SAVE/keep.bin"), "K");
    EXPECT_EQ(ReadHostFile(root + "/SAVE/b.bin"), "A");
    // Renaming a name to itself gives the same error, and this test never made a file called /a.
    EXPECT_EQ(fs.Rename("/a", "a"), FS_ERROR_EXISTS);
    // What counts is the last part of the name: "x/.." ends in "..", "/SAVE/" ends in nothing. A
    // colon or a backslash in it is refused as well.
    for (const char *bad : {"", ".", "..", "x/..", "c:d", "back\\slash", "/SAVE/"})
        EXPECT_EQ(fs.Rename("/SAVE/b.bin", bad), FS_ERROR_EXISTS) << bad;
    // The length is given because a string built from the bare literal would stop at the null byte
    // and become the valid name "n".
    EXPECT_EQ(fs.Rename("/SAVE/b.bin", std::string("n\0ul", 4)), FS_ERROR_EXISTS);
    // "../x" keeps only its last name: the file stays in SAVE.
    EXPECT_EQ(fs.Rename("/SAVE/b.bin", "../../up.bin"), 0);
    EXPECT_EQ(ReadHostFile(root + "/SAVE/up.bin"), "A");
    // Nothing but the root lies in the scratch folder, so the rename with ".." did not place a
    // file above it.
    EXPECT_EQ(Shell("ls -A '" + dir.path() + "'"), "root\n");
}

TEST_F(DirectoryFileSystemTest, NoPathLeavesTheRoot) {
    WriteHostFile(dir / "secret", "outside");
    Shell("mkdir -p '" + dir.path() + "/outdir' && printf o > '" + dir.path() + "/outdir/keep'");
    Shell("printf inside > '" + root + "/in.txt'");
    // Four links: a relative and an absolute one to the file outside, one to the folder outside,
    // and one that stays within the root.
    Shell("ln -s ../secret '" + root + "/rel' && ln -s '" + dir.path() + "/secret' '" + root + "/abs' && ln -s ../outdir '" +
          root + "/dirlink' && ln -s in.txt '" + root + "/good'");

    // The first ".." cancels "a" and the other two stop at the root, so x ends up directly below
    // it. realpath -m gives the host's answer for a path that need not exist.
    EXPECT_EQ(fs.HostPathFor("/a/../../../x"), root + "/x");
    EXPECT_EQ(fs.HostPathFor("/a/../../../x"), Trim(Shell("realpath -m '" + root + "/x'")));
    // The same clamping turns this into /secret inside the root, where there is no such file, so
    // the answer is 0.
    EXPECT_EQ(fs.OpenFile("/../secret", FileAccess::Read), 0);
    for (const char *link : {"/rel", "/abs", "/dirlink/keep"}) {
        EXPECT_EQ(fs.OpenFile(link, FileAccess::Read), 0) << link;
        // A truncating open that followed the link would empty the outside file; its content is
        // compared at the end of the test.
        EXPECT_EQ(fs.OpenFile(link, FileAccess::Write | FileAccess::Truncate), 0) << link;
        EXPECT_FALSE(fs.GetFileInfo(link).exists) << link;
    }
    // A link in the middle of a path is refused like one at its end, for listing, making, erasing,
    // removing and renaming.
    EXPECT_TRUE(fs.ListDirectory("/dirlink").empty());
    EXPECT_FALSE(fs.MakeDir("/dirlink/newdir"));
    EXPECT_FALSE(fs.EraseFile("/dirlink/keep"));
    EXPECT_FALSE(fs.RemoveDir("/dirlink/"));
    EXPECT_NE(fs.Rename("/dirlink/keep", "moved"), 0);
    // A link inside the root is followed.
    int h = fs.OpenFile("/good", FileAccess::Read);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadAll(h), "inside");
    fs.Close(h);
    // Removing the link removes the link only.
    EXPECT_TRUE(fs.EraseFile("/rel"));
    EXPECT_EQ(ReadHostFile(dir / "secret"), "outside");
    EXPECT_EQ(Shell("ls '" + dir.path() + "/outdir'"), "keep\n");
    EXPECT_EQ(ReadHostFile(dir / "outdir/keep"), "o");
}

TEST_F(DirectoryFileSystemTest, NamesFallBackToACaseInsensitiveMatch) {
    Shell("mkdir -p '" + root + "/PSP/Game' && printf data > '" + root + "/PSP/Game/Data.BIN'");
    // Each part of the path is matched without regard to case, the folders as well as the file
    // name.
    int h = fs.OpenFile("/psp/GAME/data.bin", FileAccess::Read);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadAll(h), "data");
    fs.Close(h);
    EXPECT_TRUE(fs.GetFileInfo("/Psp/game").exists);
    // The new file must land in the existing PSP/Game folder, not in a second psp/game beside it,
    // while its own name keeps the case it was given.
    int n = fs.OpenFile("/psp/game/new.txt", FileAccess::Write | FileAccess::Create);
    ASSERT_GT(n, 0);
    fs.Close(n);
    EXPECT_EQ(Shell("ls '" + root + "/PSP/Game'"), "Data.BIN\nnew.txt\n");
    std::string host;
    EXPECT_TRUE(fs.ToHostPath("/psp/game/DATA.bin", host));
    // The host path comes back in the spelling found on disk, not in the one asked for.
    EXPECT_EQ(host, root + "/PSP/Game/Data.BIN");
}

TEST_F(DirectoryFileSystemTest, DirectoriesAreMadeAndRemoved) {
    // The missing parents a and b are made along with c.
    EXPECT_TRUE(fs.MakeDir("/a/b/c"));
    EXPECT_EQ(Trim(Shell("test -d '" + root + "/a/b/c' && echo yes")), "yes");
    WriteHostFile(root + "/a/b/c/f", "x");
    // The three refusals are told apart: a folder with content, a path that is a file and a path
    // that is not there.
    EXPECT_EQ(fs.RemoveEmptyDir("/a/b"), FS_ERROR_NOT_EMPTY);
    EXPECT_EQ(fs.RemoveEmptyDir("/a/b/c/f"), FS_ERROR_NOT_DIRECTORY);
    EXPECT_EQ(fs.RemoveEmptyDir("/a/none"), FS_ERROR_NOT_FOUND);
    // RemoveDir takes the whole tree with the file in it, where RemoveEmptyDir refused just above.
    EXPECT_TRUE(fs.RemoveDir("/a/b"));
    EXPECT_EQ(Shell("ls -A '" + root + "/a'"), "");
    EXPECT_EQ(fs.RemoveEmptyDir("/a"), 0);
    EXPECT_EQ(Shell("ls -A '" + root + "'"), "");
    // The root itself cannot be removed, even though it is empty by now.
    EXPECT_FALSE(fs.RemoveDir("/"));
    WriteHostFile(root + "/gone", "x");
    EXPECT_TRUE(fs.EraseFile("/gone"));
    EXPECT_FALSE(fs.EraseFile("/gone"));
}

TEST_F(DirectoryFileSystemTest, ReadOnlyMountRefusesEveryChange) {
    Shell("mkdir -p '" + root + "/font' && printf ltn > '" + root + "/font/ltn0.pgf'");
    // Paths and sizes of everything below the root, taken before the attempts and compared after
    // them.
    std::string before = Shell("cd '" + root + "' && find . -printf '%p %s\\n' | sort");
    DirectoryFileSystem flash(&handles, root, FileSystemFlags::None, MountAccess::ReadOnly);
    // Each of these asks for some change. Read does not soften it: append, create or truncate
    // alone is enough for the refusal, even on a file that exists.
    for (uint32_t access : {(uint32_t)FileAccess::Write, FileAccess::Read | FileAccess::Append, FileAccess::Read | FileAccess::Create,
                            FileAccess::Read | FileAccess::Truncate})
        EXPECT_EQ(flash.OpenFile("/font/ltn0.pgf", access), FS_ERROR_READ_ONLY) << access;
    EXPECT_FALSE(flash.MakeDir("/new"));
    EXPECT_FALSE(flash.EraseFile("/font/ltn0.pgf"));
    EXPECT_FALSE(flash.RemoveDir("/font"));
    EXPECT_EQ(flash.RemoveEmptyDir("/font"), FS_ERROR_READ_ONLY);
    EXPECT_EQ(flash.Rename("/font/ltn0.pgf", "x.pgf"), FS_ERROR_READ_ONLY);
    EXPECT_EQ(Shell("cd '" + root + "' && find . -printf '%p %s\\n' | sort"), before);
    int h = flash.OpenFile("/font/ltn0.pgf", FileAccess::Read);
    ASSERT_GT(h, 0);
    uint8_t buffer[8];
    // Plain reading still works: 8 bytes are asked for and the file has 3.
    EXPECT_EQ(flash.Read(h, buffer, 8), 3u);
    flash.Close(h);
}

// Runs body in a child process and returns its exit status (the body's result).
template <typename Body>
int InChild(Body body) {
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit ends the child at once, so the fixture's destructors and the exit handlers run in the
    // parent only.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 200 stands for a child that did not exit normally; the bodies in this file return 0 or a
    // code from 10 to 14.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(DirectoryFileSystemTest, FullDiskGivesAShortCountThenTheError) {
    // The file-size limit stands in for a full card: the host refuses past 1000 bytes.
    int result = InChild([&] {
        // By default this signal ends the process at the limit. Ignored, it lets the write fail
        // with an error the file system can report.
        signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are lowered. An unprivileged process cannot raise the
        // hard one again, so this happens in the child and leaves later tests alone.
        rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        int h = fs.OpenFile("/big.bin", FileAccess::Write | FileAccess::Create);
        // Each step has its own exit code, because a failed expectation inside the child would not
        // reach the parent's test result.
        if (h <= 0)
            return 11;
        std::string block(4096, 'z');
        if (Write(h, block) != 1000)
            return 12;  // a short write is reported short
        // The file is now exactly at the limit, so no byte fits and the error comes back in place
        // of a count. The code is widened through int64_t first, so it is compared at the width
        // Write returns.
        if (Write(h, block) != (size_t)(int64_t)FS_ERROR_NO_SPACE)
            return 13;
        fs.Close(h);
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(HostSize(root + "/big.bin"), "1000");
}

TEST_F(DirectoryFileSystemTest, DeviceFullIsNotReportedAsWritten) {
    // /dev/full cannot be reached through the root (links out are not followed), so a system
    // rooted at /dev writes to it directly.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    DirectoryFileSystem dev(&handles, "/dev/");
    int h = dev.OpenFile("/full", FileAccess::Write);
    ASSERT_GT(h, 0);
    const uint8_t bytes[16] = {};
    // The device opens normally and refuses each write as if it had no space left, so the failure
    // must come from the write, not from the open.
    EXPECT_EQ(dev.Write(h, bytes, 16), (size_t)(int64_t)FS_ERROR_NO_SPACE);
    dev.Close(h);
    // The user is told too, by a short notice.
    std::vector<Notice> notices = g_NoticeQueue.Snapshot();
    // Has to stop the test when the list is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text, "Disk full while writing data");
    EXPECT_EQ(notices.front().colour, 0xFFFFFFu);
    EXPECT_EQ(notices.front().icon, -1);
}

TEST_F(DirectoryFileSystemTest, PermissionDeniedForAnUnprivilegedUser) {
    // Root passes the permission checks itself, and only root can switch to another user, so the
    // test needs root to start with.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    WriteHostFile(root + "/locked.bin", "L");
    Shell("chmod 0644 '" + root + "/locked.bin' && mkdir '" + root + "/closed' && chmod 0555 '" + root + "/closed'");
    // The other user has to be able to enter the root; otherwise the refusals below would come
    // from the folder and not from the files under test.
    Shell("chmod 0755 '" + root + "'");
    int result = InChild([&] {
        // The group goes first: once the user is changed, the process no longer has the right to
        // change its group. The switch cannot be undone, so it is made in a child.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        if (fs.OpenFile("/locked.bin", FileAccess::Write) != FS_ERROR_ACCESS)
            return 11;
        if (fs.OpenFile("/closed/new", FileAccess::Write | FileAccess::Create) != FS_ERROR_ACCESS)
            return 12;
        if (fs.MakeDir("/closed/sub"))
            return 13;
        // Mode 0644 lets others read, so only writing may be refused.
        int h = fs.OpenFile("/locked.bin", FileAccess::Read);
        if (h <= 0)
            return 14;
        fs.Close(h);
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The same refusal as seen by coreutils run as that user.
    EXPECT_NE(Shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"printf x >> '" + root +
                    "/locked.bin'\" 2>&1"),
              "");
    EXPECT_EQ(ReadHostFile(root + "/locked.bin"), "L");
}

TEST_F(DirectoryFileSystemTest, SaveStateReopensFilesAtTheirPositions) {
    WriteHostFile(root + "/one", "0123456789");
    WriteHostFile(root + "/two", "abcdefghij");
    WriteHostFile(root + "/three", "ABCDEFGHIJ");
    WriteHostFile(root + "/gone", "g");
    int one = fs.OpenFile("/one", FileAccess::Read);
    int gone = fs.OpenFile("/gone", FileAccess::Read);
    // Opened with truncation and then given 3 bytes: at the time of the save its logical end is 3.
    int two = fs.OpenFile("/two", FileAccess::Read | FileAccess::Write | FileAccess::Truncate);
    ASSERT_GT(one, 0);
    ASSERT_GT(gone, 0);
    ASSERT_GT(two, 0);
    fs.Seek(one, 4, SeekOrigin::Begin);
    EXPECT_EQ(Write(two, "xyz"), 3u);

    StateStream measure(StateStreamMode::Measure);
    fs.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    fs.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    {
        test_support::LogCapture capture;
        // Verify mode compares the live object with the saved bytes; a mismatch would appear in
        // the log.
        StateStream verify(bytes.data(), bytes.size(), StateStreamMode::Verify);
        fs.SerializeState(verify);
        EXPECT_FALSE(capture.Contains("verification failure"));
    }
    // Closed before the load, so the handles found afterwards were opened by the load, and /gone
    // can be deleted in between.
    fs.CloseAll();
    Shell("rm '" + root + "/gone'");

    DirectoryFileSystem other(&handles, root);
    // A handle the second system holds before the load. The loaded state does not know it, so it
    // must be gone afterwards.
    int stale = other.OpenFile("/three", FileAccess::Read);
    ASSERT_GT(stale, 0);
    test_support::LogCapture capture;
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    other.SerializeState(load);
    // A file that cannot be reopened is logged and loses its handle, but the load goes on and
    // reads to the end.
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
    EXPECT_TRUE(capture.Contains("Failed to reopen file while loading state: /gone"));
    EXPECT_FALSE(other.HasHandle(stale));
    EXPECT_FALSE(other.HasHandle(gone));
    uint8_t buffer[16];
    ASSERT_TRUE(other.HasHandle(one));
    // Restored at position 4 of 10, so 6 bytes are left even though 16 are asked for.
    EXPECT_EQ(other.Read(one, buffer, 16), 6u);
    EXPECT_EQ(std::string((char *)buffer, 6), "456789");
    // The logical end came back with the file: 3 bytes long, and cut there at close.
    ASSERT_TRUE(other.HasHandle(two));
    EXPECT_EQ(other.Seek(two, 0, SeekOrigin::End), 3u);
    other.Close(two);
    EXPECT_EQ(ReadHostFile(root + "/two"), "xyz");
}

TEST(PSPFileInfoTest, RoundTripsAndReadsTimesWithoutTheirMarker) {
    PSPFileInfo empty;
    EXPECT_EQ(empty.type, FileType::Normal);
    PSPFileInfo full;
    full.name = "ms0:/PSP/GAME/x.bin";
    // Needs more than 32 bits, so a size cut to 32 would not compare equal.
    full.size = 0x123456789LL;
    full.access = 0444;
    full.exists = true;
    full.type = FileType::Directory;
    full.accessTime.tm_year = 111;
    full.createTime.tm_mday = 9;
    full.modifyTime.tm_sec = 59;
    full.startSector = 7;
    full.sectorCount = 8;
    full.sectorSize = 2048;
    for (PSPFileInfo original : {empty, full}) {
        StateStream measure(StateStreamMode::Measure);
        original.SerializeState(measure);
        std::vector<uint8_t> bytes(measure.Position());
        StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
        original.SerializeState(save);
        PSPFileInfo loaded;
        // Filled with other values first, so loading the empty record must overwrite them and not
        // just leave defaults in place.
        loaded.name = "stale";
        loaded.size = 5;
        StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
        loaded.SerializeState(load);
        EXPECT_EQ(load.ErrorLevel(), 0);
        EXPECT_EQ(loaded, original);

        // The same section with the three time markers left out reads the records raw.
        std::vector<uint8_t> bare;
        const uint8_t marker[4] = {0x74, 0x6D, 0x37, 0x13};
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i + 4 <= bytes.size() && memcmp(&bytes[i], marker, 4) == 0) {
                // Three here and one from the loop's own step skip the four bytes of a marker. The
                // length test before the comparison keeps it within the buffer.
                i += 3;
                continue;
            }
            bare.push_back(bytes[i]);
        }
        // Three markers of four bytes make 12. Any other difference would mean that the pattern
        // also matched, or was missing, somewhere else in the record.
        ASSERT_EQ(bare.size(), bytes.size() - 12);
        PSPFileInfo raw;
        StateStream loadBare(bare.data(), bare.size(), StateStreamMode::Load);
        raw.SerializeState(loadBare);
        EXPECT_EQ(loadBare.ErrorLevel(), 0);
        EXPECT_EQ(raw, original);
    }
}

}  // namespace
