/*
 * Checks how virtual paths are routed: host paths go straight to the local file system, and other
 * paths go to the registered sources whose prefix matches. Tests register sources in a
 * process-wide table, call ReadVirtualFile or QueryVirtualFileInfo, then compare what the sources
 * recorded, what came back and which diagnostics were written. The fixture empties the table
 * around each test and catches the diagnostics.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/file/vfs.h"
#include "tests/framework/HostFileFixture.h"

namespace {

using hostfile::DiagnosticCatcher;
using test_support::TempDir;

// Answers from an in-memory table and records every path it is asked for.
class RecordingSource : public AssetSource {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
    std::vector<std::string> infos;

    uint8_t *ReadFile(const char *path, uint64_t *size) override {
        // Recorded before the lookup, so a request that fails still shows that this source was
        // asked.
        reads.push_back(path);
        auto found = files.find(path);
        if (found == files.end())
            return nullptr;
        // The caller takes over the array and must release it with delete[]. For an empty file,
        // new uint8_t[0] still gives a non-null pointer, so it stays distinct from a missing one.
        uint8_t *data = new uint8_t[found->second.size()];
        memcpy(data, found->second.data(), found->second.size());
        *size = found->second.size();
        return data;
    }
    bool GetFileInfo(const char *path, VfsFileInfo *info) override {
        infos.push_back(path);
        auto found = files.find(path);
        if (found == files.end())
            return false;
        info->name = path;
        info->exists = true;
        info->size = found->second.size();
        return true;
    }
};

// Copies exactly `size` bytes, so embedded zeros survive, and frees the array. A null result
// becomes "<null>", which keeps a failed read apart from an empty file.
std::string TakeRead(const char *path) {
    uint64_t size = 0;
    uint8_t *data = ReadVirtualFile(path, &size);
    if (!data)
        return "<null>";
    std::string text(reinterpret_cast<char *>(data), size);
    delete[] data;
    return text;
}

// The length test must come first: with a tail longer than the text, the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The source table outlives each test, while the sources are locals of the test body. Clearing it
// on both sides keeps a later test from reaching a destroyed source.
class VfsTest : public ::testing::Test {
protected:
    void SetUp() override { UnregisterAllAssetSources(); }
    void TearDown() override { UnregisterAllAssetSources(); }

    // The single diagnostic written, or "" when there was not exactly one.
    std::string OnlyDiagnostic() const {
        const auto &lines = DiagnosticCatcher::Lines();
        return lines.size() == 1 ? lines[0] : std::string();
    }

    DiagnosticCatcher diagnostics;
};

TEST_F(VfsTest, HostPathsBypassSourcesAndOthersReachThem) {
    // A source with the empty prefix would serve every non-empty path that is not a host one.
    RecordingSource catchAll;
    ASSERT_TRUE(RegisterAssetSource("", &catchAll));
    struct Case {
        const char *path;
        bool host;
    };
    // A host path starts with a slash, or with an ASCII letter followed by a colon. "C" lacks the
    // colon, and "1:/x" and ":x" lack the letter.
    const Case cases[] = {
        {"C:\\data\\a.ini", true},
        {"c:x", true},
        {"/tmp/a", true},
        {"/", true},
        {"C", false},
        {"1:/x", false},
        {"assets/a.zim", false},
        {":x", false},
        {"\xC3\xA9:x", false},  // a non-ASCII lead byte is not a drive letter
        {"./a", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        catchAll.reads.clear();
        catchAll.infos.clear();
        diagnostics.Clear();
        uint64_t size = 99;
        uint8_t *data = ReadVirtualFile(c.path, &size);
        // The read may have given null, which delete[] accepts, so both kinds of case share this
        // line.
        delete[] data;
        VfsFileInfo info;
        QueryVirtualFileInfo(c.path, &info);
        if (c.host) {
            EXPECT_TRUE(catchAll.reads.empty());
            EXPECT_TRUE(catchAll.infos.empty());
            const auto &lines = DiagnosticCatcher::Lines();
            // One line comes from the read and one from the info query, in that order. ASSERT is
            // needed because the checks below index both lines.
            ASSERT_EQ(lines.size(), 2u);
            // Searching backwards from position 0 can only match at the start, so this is a
            // starts-with test that leaves the source line number open.
            EXPECT_EQ(lines[0].rfind("I: file\\zip_read.cpp:", 0), 0u) << lines[0];
            EXPECT_TRUE(EndsWith(lines[0], std::string(": I: Not a VFS path: ") + c.path +
                                               " . Reading local file.\n"))
                << lines[0];
            EXPECT_TRUE(EndsWith(lines[1], std::string(": I: Not a VFS path: ") + c.path +
                                               " . Getting local file info.\n"))
                << lines[1];
            EXPECT_EQ(info.fullName, c.path);
        } else {
            // The empty prefix removes nothing, so the source gets the path unchanged. Its table
            // is empty and both calls fail, yet no diagnostic is expected because a source did
            // match.
            EXPECT_EQ(catchAll.reads, std::vector<std::string>{c.path});
            EXPECT_EQ(catchAll.infos, std::vector<std::string>{c.path});
            EXPECT_TRUE(DiagnosticCatcher::Lines().empty());
        }
    }
}

TEST_F(VfsTest, HostPathReadsTheHostFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The explicit length 5 keeps the zero byte and the y after it; a plain literal would end at
    // "x=1".
    std::string path = dir.Write("a.ini", std::string("x=1\0y", 5));
    EXPECT_EQ(TakeRead(path.c_str()), std::string("x=1\0y", 5));

    VfsFileInfo info;
    EXPECT_TRUE(QueryVirtualFileInfo(path.c_str(), &info));
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.fullName, path);
}

TEST_F(VfsTest, NoMatchingPrefixReportsMissingFilesystem) {
    RecordingSource ui;
    ui.files["a.png"] = "png";
    ASSERT_TRUE(RegisterAssetSource("ui/", &ui));
    RecordingSource catchAll;
    ASSERT_TRUE(RegisterAssetSource("", &catchAll));

    // The empty path is no host path, and even the empty prefix is not shorter than it.
    uint64_t size = 7;
    EXPECT_EQ(ReadVirtualFile("", &size), nullptr);
    EXPECT_EQ(OnlyDiagnostic().rfind("E: file\\zip_read.cpp:", 0), 0u) << OnlyDiagnostic();
    EXPECT_TRUE(EndsWith(OnlyDiagnostic(), ": E: Missing filesystem for \n")) << OnlyDiagnostic();
    // OnlyDiagnostic gives "" for two lines, so the first message has to go before the query
    // writes its own.
    diagnostics.Clear();
    VfsFileInfo info;
    EXPECT_FALSE(QueryVirtualFileInfo("", &info));
    EXPECT_TRUE(EndsWith(OnlyDiagnostic(), ": E: Missing filesystem for \n")) << OnlyDiagnostic();
    EXPECT_TRUE(ui.reads.empty());
    EXPECT_TRUE(catchAll.reads.empty());
    EXPECT_TRUE(catchAll.infos.empty());

    // Drops the catch-all, which would otherwise match each non-empty path below and no filesystem
    // would be missing.
    UnregisterAllAssetSources();
    ASSERT_TRUE(RegisterAssetSource("ui/", &ui));
    struct Case {
        const char *path;
        const char *named;
    };
    // A prefix equal to the whole path does not match; case matters.
    const Case cases[] = {{"ui/", "ui/"}, {"UI/a.png", "UI/a.png"}, {"ui", "ui"}, {"lang/en_US.ini", "lang/en_US.ini"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        diagnostics.Clear();
        EXPECT_EQ(TakeRead(c.path), "<null>");
        EXPECT_TRUE(EndsWith(OnlyDiagnostic(), std::string(": E: Missing filesystem for ") + c.named + "\n"))
            << OnlyDiagnostic();
    }
    EXPECT_TRUE(ui.reads.empty());
}

TEST_F(VfsTest, MatchingPrefixHandsOnTheRestOfThePath) {
    RecordingSource ui;
    ui.files["a.png"] = "png-bytes";
    ASSERT_TRUE(RegisterAssetSource("ui/", &ui));

    EXPECT_EQ(TakeRead("ui/a.png"), "png-bytes");
    VfsFileInfo info;
    EXPECT_TRUE(QueryVirtualFileInfo("ui/a.png", &info));
    EXPECT_EQ(info.size, 9u);
    EXPECT_EQ(ui.reads, std::vector<std::string>{"a.png"});
    EXPECT_EQ(ui.infos, std::vector<std::string>{"a.png"});
    EXPECT_TRUE(DiagnosticCatcher::Lines().empty());
}

TEST_F(VfsTest, LaterSourcesAreAskedOnlyWhenEarlierOnesFail) {
    RecordingSource first, second, unrelated;
    // Registration order decides, not prefix length: "data/" is asked before the longer
    // "data/img/". For data/img/a.zim the first source sees "img/a.zim" and the second sees
    // "a.zim", each without its own prefix.
    ASSERT_TRUE(RegisterAssetSource("data/", &first));
    ASSERT_TRUE(RegisterAssetSource("zip/", &unrelated));
    ASSERT_TRUE(RegisterAssetSource("data/img/", &second));

    first.files["img/a.zim"] = "from first";
    second.files["a.zim"] = "from second";
    EXPECT_EQ(TakeRead("data/img/a.zim"), "from first");
    EXPECT_TRUE(second.reads.empty());

    first.files.clear();
    EXPECT_EQ(TakeRead("data/img/a.zim"), "from second");
    // A single entry, because the earlier read was answered by the first source and never got this
    // far.
    EXPECT_EQ(second.reads, std::vector<std::string>{"a.zim"});
    VfsFileInfo info;
    EXPECT_TRUE(QueryVirtualFileInfo("data/img/a.zim", &info));
    EXPECT_EQ(first.infos, std::vector<std::string>{"img/a.zim"});
    EXPECT_EQ(second.infos, std::vector<std::string>{"a.zim"});

    // Every matching source failed: null, and no diagnostic since a source was found.
    second.files.clear();
    EXPECT_EQ(TakeRead("data/img/a.zim"), "<null>");
    EXPECT_FALSE(QueryVirtualFileInfo("data/img/a.zim", &info));
    EXPECT_TRUE(DiagnosticCatcher::Lines().empty());
    EXPECT_TRUE(unrelated.reads.empty());
    EXPECT_TRUE(unrelated.infos.empty());
}

TEST_F(VfsTest, TableHoldsSixteenSources) {
    RecordingSource source;
    static const char *const kPrefixes[] = {"p0/", "p1/", "p2/",  "p3/",  "p4/",  "p5/",  "p6/",  "p7/",
                                            "p8/", "p9/", "p10/", "p11/", "p12/", "p13/", "p14/", "p15/"};
    for (const char *prefix : kPrefixes)
        EXPECT_TRUE(RegisterAssetSource(prefix, &source)) << prefix;
    // The seventeenth source is refused, and the refusal must leave nothing behind: p16/x finds no
    // source below.
    EXPECT_FALSE(RegisterAssetSource("p16/", &source));

    source.files["x"] = "last";
    // "p1/" does not catch this path, since the character after "p1" is 5 and not a slash, so the
    // last slot is the one that answers.
    EXPECT_EQ(TakeRead("p15/x"), "last");
    EXPECT_EQ(TakeRead("p16/x"), "<null>");
}

TEST_F(VfsTest, DirectorySourceServesRelativePaths) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.Write("lang/de_DE.ini", "[Dialog]\nYes = Ja\n");
    hostfile::DirectorySource source(dir.path());
    ASSERT_TRUE(RegisterAssetSource("", &source));

    uint64_t size = 0;
    uint8_t *data = ReadVirtualFile("lang/de_DE.ini", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "[Dialog]\nYes = Ja\n");
    delete[] data;
    EXPECT_EQ(ReadVirtualFile("lang/fr_FR.ini", &size), nullptr);
    // `size` still holds 18 from the read before, so a zero here shows that a failed read resets
    // it.
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(DiagnosticCatcher::Lines().empty());
}

}  // namespace
