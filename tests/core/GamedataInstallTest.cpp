// The game-data install as a guest program drives it through the utility calls: the disc's install
// folder (a host folder the test mounts as "disc0:") is copied into a save-data folder of a host
// folder mounted as "ms0:", a slice per frame; the copies are checked on the host with sha256sum
// and cmp, the PARAM.SFO with the independent python reader, the block with its progress words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Dialog/PSPGamedataInstallDialog.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "FileSystemTestSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::CallAndRecord;
using fs_test::Shell;
using fs_test::Trim;
using test_support::ShellQuote;

// Guest address where the parameter block is written. The program reads its result words relative
// to this address, and the direct dialog tests pass it to InitStart.
constexpr uint32_t kBlock = 0x08A00000;
// Expected when a call comes in a status that does not take it, such as an update before the first
// status query or a shutdown while the copy still runs.
constexpr uint32_t kWrongStatus = 0x80110001;
constexpr uint32_t kWrongType = 0x80110005;
// The failed start returns -1, seen here as an unsigned record, both when there is nothing to copy
// and when a target name is refused.
constexpr uint32_t kNoData = 0xFFFFFFFF;
// Caps the guest loop, so an install that never finishes ends as a failed record count instead of
// a hanging test.
constexpr int kFrameLimit = 200;
constexpr uint32_t kMiB = 1024 * 1024;

// The python helpers are looked up beside this source through __FILE__. If the build passes a
// relative path, the test has to run from a directory where that path resolves.
std::string OracleDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/oracles/";
}

// Bytes that differ from file to file and from offset to offset.
std::string Pattern(size_t size, uint32_t seed) {
    // The sequence depends on the seed and the size alone, so a test can build the same bytes
    // again later as its expected value. Unsigned arithmetic wraps, which keeps it identical on
    // every host.
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23 because the low bits of such a multiply-and-add
        // sequence repeat quickly: the lowest byte alone would cycle every 256 bytes, and
        // misplaced slices could then go unnoticed.
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// The start, then per turn a status query and, while it reads neither Finished nor None, an
// update and the progress word, a frame apart; then the shutdown, two status queries and the two
// file counts.
const char *const kInstallProgram = R"(
main:
    li $s0, BLOCK
    move $a0, $s0
    CALL(sceUtility.sceUtilityGamedataInstallInitStart)
    move $a0, $v0
    SYS(record)
    li $s2, 0
loop:
    CALL(sceUtility.sceUtilityGamedataInstallGetStatus)
    move $s4, $v0
    move $a0, $v0
    SYS(record)
    li $t0, 3
    beq $s4, $t0, finished
    nop
    beqz $s4, finished
    nop
    li $a0, 1
    CALL(sceUtility.sceUtilityGamedataInstallUpdate)
    move $a0, $v0
    SYS(record)
    lw $a0, 1372($s0)
    SYS(record)
    li $a0, 16666
    CALL(ThreadManForUser.sceKernelDelayThread)
    addiu $s2, $s2, 1
    li $t0, LIMIT
    bne $s2, $t0, loop
    nop
finished:
    CALL(sceUtility.sceUtilityGamedataInstallShutdownStart)
    move $a0, $v0
    SYS(record)
    CALL(sceUtility.sceUtilityGamedataInstallGetStatus)
    move $a0, $v0
    SYS(record)
    CALL(sceUtility.sceUtilityGamedataInstallGetStatus)
    move $a0, $v0
    SYS(record)
    lw $a0, 1376($s0)
    SYS(record)
    lw $a0, 1380($s0)
    SYS(record)
)";

// One run of the guest program, unpacked from its flat record list. The three vectors grow
// together, one entry per frame; the other values come from the tail after the last status query.
struct InstallRun {
    uint32_t start = 0;
    std::vector<uint32_t> statuses, updates, progress;
    uint32_t lastStatus = 0, shutdown = 0, statusAfter = 0, statusLater = 0, filesDone = 0, filesDoneAgain = 0;
};

// What a test may vary in the guest's parameter block. The default game and save names have to
// stay in step with the folder spelled out in Dst. A size below the full block makes the dialog
// ignore the fields behind it.
struct Block {
    std::string game = "ULUS12345", save = "INSTALL";
    std::string title = "Adventure", saveTitle = "Install data", detail = "Installs the movies.";
    uint8_t parental = 5;
    uint32_t size = kInstallBlockSize;
};

// Owns a scratch folder with one host directory per mount. The disc is not mounted by SetUp, so a
// test can also run without one.
class GamedataInstallTest : public dialog_test::UtilityTest {
protected:
    void SetUp() override {
        UtilityTest::SetUp();
        pspFileSystem.Reset();
        ms_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / "ms", FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", ms_.get());
    }
    void TearDown() override {
        UtilityTest::TearDown();
        // The mount table was given raw pointers, so it is emptied before the file systems they
        // point to are destroyed.
        pspFileSystem.Reset();
        disc_.reset();
        ms_.reset();
    }

    void MountDisc() {
        // Mounted read-only, so an install that wrote to its source side would be refused. The
        // mkdir below leaves an empty install folder, which is a case of its own until SourceFile
        // adds something.
        disc_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / "disc", FileSystemFlags::None,
                                                      MountAccess::ReadOnly);
        pspFileSystem.AttachDevice("disc0:", disc_.get());
        Shell("mkdir -p " + ShellQuote(Src("")));
    }
    std::string Src(const std::string &name) const { return dir_ / ("disc/PSP_GAME/INSDIR/" + name); }
    // Fixed to the default game and save names joined without a separator: ULUS12345 and INSTALL
    // give ULUS12345INSTALL. A test that changes either name cannot use this path.
    std::string Dst(const std::string &name) const { return dir_ / ("ms/PSP/SAVEDATA/ULUS12345INSTALL/" + name); }
    void SourceFile(const std::string &name, const std::string &bytes) { fs_test::WriteHostFile(Src(name), bytes); }

    // The block with every byte the dialog does not own set to a pattern, text fields included
    // after their terminators.
    void WriteBlock(const Block &b) {
        // Starting from a pattern rather than zeros exposes a stray write anywhere in the block,
        // and a text field read past its terminator would pick up visible garbage.
        std::string bytes = Pattern(kInstallBlockSize, 99);
        auto text = [&](uint32_t offset, const std::string &value) {
            // The length is not checked against the field, so a value together with its terminator
            // must fit, or it runs into the next field.
            memcpy(&bytes[offset], value.data(), value.size());
            bytes[offset + value.size()] = '\0';
        };
        memcpy(&bytes[0], &b.size, 4);
        text(kInstallOffsetGameName, b.game);
        text(kInstallOffsetSaveName, b.save);
        text(kInstallOffsetTitle, b.title);
        text(kInstallOffsetSaveTitle, b.saveTitle);
        text(kInstallOffsetDetail, b.detail);
        bytes[kInstallOffsetParentalLevel] = static_cast<char>(b.parental);
        // The whole block is written even when its size word is smaller. Real field values then
        // lie behind the declared end, where a dialog that ignored the size would find them.
        memcpy(GetPointerRange(kBlock, kInstallBlockSize), bytes.data(), kInstallBlockSize);
    }
    // A copy, so a snapshot taken before a run stays unchanged. It spans the full block whatever
    // the size word says.
    std::string GuestBlock() const {
        return std::string(reinterpret_cast<const char *>(GetPointerRange(kBlock, kInstallBlockSize)),
                           kInstallBlockSize);
    }

    // Runs the guest program on a block already in guest memory and splits its records. On a
    // malformed record list it adds a failure and returns what it has, since a fatal assertion
    // cannot be used in a function that returns a value.
    InstallRun Run(uint32_t block = kBlock) {
        // Tests that loop over cases call this repeatedly; records left from an earlier run would
        // shift each index below.
        kernel_test::Records().clear();
        RunMain(dialog_test::Program(kInstallProgram, block, kFrameLimit));
        const std::vector<uint32_t> v = RecordedValues();
        InstallRun run;
        // The shortest valid run is a refused start: the start's result, one status of None, the
        // shutdown, two statuses and two counts make seven.
        if (v.size() < 7) {
            ADD_FAILURE() << "only " << v.size() << " records";
            return run;
        }
        run.start = v[0];
        size_t i = 1;
        // Each turn left three records: status, update result, progress. A status of 3 or 0 made
        // the guest leave its loop before the update, so it begins the tail instead of another
        // turn.
        while (i + 2 < v.size() && v[i] != 3 && v[i] != 0) {
            run.statuses.push_back(v[i]);
            run.updates.push_back(v[i + 1]);
            run.progress.push_back(v[i + 2]);
            i += 3;
        }
        // Exactly six records must follow the turns. A guest that ran into the frame limit skips
        // the final status query, so its list does not fit and is reported here.
        if (i + 6 != v.size()) {
            ADD_FAILURE() << "the tail has " << v.size() - i << " records";
            return run;
        }
        run.lastStatus = v[i];
        run.shutdown = v[i + 1];
        run.statusAfter = v[i + 2];
        run.statusLater = v[i + 3];
        run.filesDone = v[i + 4];
        run.filesDoneAgain = v[i + 5];
        return run;
    }

    // The python reader's view of the installed PARAM.SFO: key -> "kind max value".
    std::map<std::string, std::string> InstalledSfo() const {
        std::map<std::string, std::string> out;
        std::istringstream lines(
            Shell("python3 " + ShellQuote(OracleDir() + "sfo_reader.py") + " " + ShellQuote(Dst("PARAM.SFO"))));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            // The reader separates its columns with tabs. The first ends the key, the others
            // become spaces, so a row of TITLE, s, 128 and Adventure is stored as "s 128
            // Adventure" under TITLE.
            std::string rest = line.substr(tab + 1);
            for (char &c : rest)
                if (c == '\t')
                    c = ' ';
            out[line.substr(0, tab)] = rest;
        }
        return out;
    }
    // Whole scratch tree as the host lists it, for "nothing was written".
    std::string HostTree() const { return Shell("cd " + ShellQuote(dir_.path()) + " && LC_ALL=C find . | sort"); }
    // cmp exits with 0 only for identical files. A difference and a file that cannot be opened
    // both come back as false.
    bool Cmp(const std::string &a, const std::string &b) const {
        int status = -1;
        test_support::RunShell("cmp " + ShellQuote(a) + " " + ShellQuote(b), &status);
        return status == 0;
    }
    // sha256sum lines of the named files of a folder, names as given.
    std::string Sums(const std::string &folder, const std::string &names) const {
        // The names go to the shell unquoted so that one string can list several files; they must
        // not contain spaces or shell characters. Running inside the folder keeps paths out of the
        // output, so two folders can be compared directly.
        return Shell("cd " + ShellQuote(folder) + " && sha256sum " + names);
    }

    // Declared before the file systems, hence destroyed after them: the host folders outlive the
    // objects that are rooted in them.
    fs_test::ScratchDir dir_;
    std::unique_ptr<DirectoryFileSystem> ms_, disc_;
};

TEST_F(GamedataInstallTest, OneMebibyteFileTakesFourFramesAndMatchesItsSource) {
    MountDisc();
    SourceFile("MOVIE.PMF", Pattern(kMiB, 1));
    WriteBlock(Block());
    const std::string before = GuestBlock();
    const InstallRun run = Run();

    EXPECT_EQ(run.start, 0u);
    // The first query sees Initialize and moves on; one frame opens, two copy, one finishes.
    EXPECT_EQ(run.statuses, (std::vector<uint32_t>{1, 2, 2, 2}));
    EXPECT_EQ(run.updates, (std::vector<uint32_t>{0, 0, 0, 0}));
    // One frame copies 640 KiB: 655360 of 1048576 bytes is 62.5 percent, cut to 62. The next frame
    // takes the remaining 393216 bytes, and the finishing frame leaves 100 in place.
    EXPECT_EQ(run.progress, (std::vector<uint32_t>{0, 62, 100, 100}));
    EXPECT_EQ(run.lastStatus, 3u);
    EXPECT_EQ(run.shutdown, 0u);
    // The shutdown status is visible to exactly one query; that query moves the dialog on to None,
    // which the next one reads.
    EXPECT_EQ(run.statusAfter, 4u);
    EXPECT_EQ(run.statusLater, 0u);
    EXPECT_EQ(run.filesDone, 1u);
    EXPECT_EQ(run.filesDoneAgain, 1u);

    EXPECT_TRUE(Cmp(Src("MOVIE.PMF"), Dst("MOVIE.PMF")));
    EXPECT_EQ(Trim(Shell("sha256sum < " + ShellQuote(Dst("MOVIE.PMF")))),
              Trim(Shell("sha256sum < " + ShellQuote(Src("MOVIE.PMF")))));
    // The exact listing also catches leftovers, such as a temporary file, that comparing the movie
    // alone would miss.
    EXPECT_EQ(Trim(Shell("LC_ALL=C ls -a " + ShellQuote(Dst("")) + " | tr '\\n' ' '")), ". .. MOVIE.PMF PARAM.SFO");

    // Only the progress and the two counts changed in the block.
    std::string after = GuestBlock();
    // These three adjacent words belong to the dialog. Putting the old values back lets one
    // comparison cover every other byte of the block.
    for (uint32_t offset = kInstallOffsetProgress; offset < kInstallOffsetFilesDoneAgain + 4; ++offset)
        after[offset] = before[offset];
    EXPECT_TRUE(after == before);

    const std::map<std::string, std::string> expected = {
        {"CATEGORY", "s 4 MS"},
        {"PARENTAL_LEVEL", "i 4 5"},
        {"SAVEDATA_DETAIL", "s 1024 Installs the movies."},
        {"SAVEDATA_DIRECTORY", "s 64 ULUS12345INSTALL"},
        {"SAVEDATA_TITLE", "s 128 Install data"},
        {"TITLE", "s 128 Adventure"},
    };
    EXPECT_EQ(InstalledSfo(), expected);
}

TEST_F(GamedataInstallTest, EveryFileIsCopiedAnExistingSfoKeepsItsOtherKeysAnUnreadableSourceStillCounts) {
    MountDisc();
    // The sizes cover several shapes: 70000 is no multiple of 32 KiB, 32768 is exactly one, and
    // the others are zero bytes and a single byte.
    SourceFile("A.BIN", Pattern(70000, 2));
    SourceFile("B.BIN", Pattern(32768, 3));
    SourceFile("EMPTY.DAT", "");
    SourceFile("C.BIN", Pattern(1, 4));
    // Its target lies outside the disc's mount, so the open is refused.
    Shell("printf secret > " + ShellQuote(dir_ / "outside.bin") + " && ln -s ../../../outside.bin " +
          ShellQuote(Src("LINK.BIN")));
    Shell("mkdir -p " + ShellQuote(Dst("")));
    // The writer prints the image as hex text, which survives the trip through the shell's output;
    // the loop below turns each pair of digits back into a byte.
    const std::string hex = Trim(Shell("printf '%s\\n' 'TITLE s 128 Old title' 'DISC_ID s 16 ULUS99999' "
                                       "'PARENTAL_LEVEL i 4 1' | python3 " +
                                       ShellQuote(OracleDir() + "sfo_writer.py")));
    std::string image;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        image.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_FALSE(image.empty());
    // In place before the install starts, so the dialog has to merge into it: TITLE and
    // PARENTAL_LEVEL are replaced, while DISC_ID, which the block does not supply, has to survive.
    fs_test::WriteHostFile(Dst("PARAM.SFO"), image);
    Block block;
    block.parental = 3;
    WriteBlock(block);

    const InstallRun run = Run();
    EXPECT_EQ(run.start, 0u);
    EXPECT_EQ(run.lastStatus, 3u);
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back(), 100u);
    for (size_t i = 1; i < run.progress.size(); ++i)
        EXPECT_LE(run.progress[i - 1], run.progress[i]);
    // Four copied files plus LINK.BIN, whose refused open still counts as done. Without that the
    // count would stop at four although the install finished.
    EXPECT_EQ(run.filesDone, 5u);
    EXPECT_EQ(run.filesDoneAgain, 5u);

    const std::string names = "A.BIN B.BIN C.BIN EMPTY.DAT";
    EXPECT_EQ(Sums(Dst(""), names), Sums(Src(""), names));
    for (const char *name : {"A.BIN", "B.BIN", "C.BIN", "EMPTY.DAT"})
        EXPECT_TRUE(Cmp(Src(name), Dst(name))) << name;
    EXPECT_EQ(Trim(Shell("LC_ALL=C ls -a " + ShellQuote(Dst("")) + " | tr '\\n' ' '")),
              ". .. A.BIN B.BIN C.BIN EMPTY.DAT PARAM.SFO");
    EXPECT_TRUE(log_->Contains("Unable to read from install file: LINK.BIN"));

    const std::map<std::string, std::string> sfo = InstalledSfo();
    EXPECT_EQ(sfo.at("DISC_ID"), "s 16 ULUS99999");
    EXPECT_EQ(sfo.at("TITLE"), "s 128 Adventure");
    EXPECT_EQ(sfo.at("PARENTAL_LEVEL"), "i 4 3");
    EXPECT_EQ(sfo.at("CATEGORY"), "s 4 MS");
    // The six keys a fresh install writes plus the preserved DISC_ID.
    EXPECT_EQ(sfo.size(), 7u);
}

TEST_F(GamedataInstallTest, NothingToInstallFailsTheStartAndWritesNothing) {
    struct Case {
        const char *what;
        bool mount;
        std::map<std::string, std::string> files;
    };
    // Each case puts more on the host than the one before, and the loop itself deletes nothing
    // between them, so the empty folder has to come before the case that fills it.
    const std::vector<Case> cases = {
        {"no disc mounted", false, {}},
        {"an empty install folder", true, {}},
        {"only empty files", true, {{"A.BIN", ""}, {"B.BIN", ""}}},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            Restart();
            disc_.reset();
        }
        first = false;
        if (c.mount)
            MountDisc();
        for (const auto &[name, bytes] : c.files)
            SourceFile(name, bytes);
        WriteBlock(Block());
        // Taken after the mount and the source files are set up, so that only changes made by the
        // run can show.
        const std::string tree = HostTree();
        const std::string block = GuestBlock();
        const InstallRun run = Run();
        EXPECT_EQ(run.start, kNoData);
        EXPECT_TRUE(run.statuses.empty());
        EXPECT_EQ(run.lastStatus, 0u);
        // A failed start leaves no dialog in Finished, so the shutdown is refused too.
        EXPECT_EQ(run.shutdown, kWrongStatus);
        EXPECT_EQ(HostTree(), tree);
        EXPECT_TRUE(GuestBlock() == block);
        EXPECT_TRUE(log_->Contains("Game install with no files / data"));
    }
}

TEST_F(GamedataInstallTest, TargetNamesThatCouldLeaveTheSaveDataRootAreRefusedBeforeAnyPath) {
    struct Case {
        std::string game, save;
    };
    // Each part is judged on its own, not just the joined name: ".." with "X" would join to the
    // harmless "..X" and is still refused. An empty part is refused even when the other is valid.
    const std::vector<Case> cases = {
        {"..", "X"}, {".", "X"}, {"ULUS1", ".."}, {"ULUS1", "."}, {"../../x", "Y"},
        {"ULUS1", "a/b"}, {"UL\\US", "X"}, {"", "X"}, {"ULUS1", ""},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.game + " + " + c.save);
        if (!first) {
            Restart();
            disc_.reset();
        }
        first = false;
        MountDisc();
        // A valid source is present in each case, so the refusal can only come from the names and
        // not from having nothing to install.
        SourceFile("A.BIN", Pattern(100, 5));
        Block block;
        block.game = c.game;
        block.save = c.save;
        WriteBlock(block);
        const std::string tree = HostTree();
        const InstallRun run = Run();
        EXPECT_EQ(run.start, kNoData);
        EXPECT_EQ(run.lastStatus, 0u);
        EXPECT_EQ(HostTree(), tree);
    }
}

TEST_F(GamedataInstallTest, ABlockThatLeavesGuestMemoryIsRefused) {
    MountDisc();
    SourceFile("A.BIN", Pattern(100, 5));
    // The size word fits in the scratchpad, the whole block does not.
    const uint32_t block = 0x00014000 - 8;
    WriteGuestU32(kInstallBlockSize, block);
    const std::string tree = HostTree();
    const InstallRun run = Run(block);
    EXPECT_EQ(run.start, 0x80000103u);
    EXPECT_EQ(run.lastStatus, 0u);
    EXPECT_EQ(HostTree(), tree);
}

TEST_F(GamedataInstallTest, ABlockShorterThanItsFieldsIsReadAndWrittenBackOnlyWithinItsSize) {
    MountDisc();
    SourceFile("A.BIN", Pattern(70000, 11));
    // The size word ends the block inside the title; the guest's own data follows.
    Block block;
    block.size = 100;
    block.title = "Adventure of the long title";
    WriteBlock(block);
    const std::string before = GuestBlock();
    uint32_t pattern[3];
    // Progress and the two counts lie behind the declared 100 bytes, so the guest must keep
    // reading these original pattern words through the whole run.
    memcpy(pattern, &before[kInstallOffsetProgress], sizeof(pattern));

    const InstallRun run = Run();
    EXPECT_EQ(run.start, 0u);
    EXPECT_EQ(run.lastStatus, 3u);
    EXPECT_TRUE(Cmp(Src("A.BIN"), Dst("A.BIN")));
    EXPECT_TRUE(GuestBlock() == before);
    EXPECT_EQ(run.progress, std::vector<uint32_t>(run.progress.size(), pattern[0]));
    EXPECT_EQ(run.filesDone, pattern[1]);
    EXPECT_EQ(run.filesDoneAgain, pattern[2]);

    // Fields behind the size read as empty.
    const std::map<std::string, std::string> expected = {
        {"CATEGORY", "s 4 MS"},
        {"PARENTAL_LEVEL", "i 4 0"},
        {"SAVEDATA_DETAIL", "s 1024 "},
        {"SAVEDATA_DIRECTORY", "s 64 ULUS12345INSTALL"},
        {"SAVEDATA_TITLE", "s 128 "},
        {"TITLE", "s 128 Adventure of"},
    };
    EXPECT_EQ(InstalledSfo(), expected);
}

TEST_F(GamedataInstallTest, AbortAndShutdownOutsideFinished) {
    MountDisc();
    SourceFile("A.BIN", Pattern(2 * kMiB, 6));
    WriteBlock(Block());
    // The calls are assembled by hand because the loop program makes them only in their proper
    // order.
    const std::string start = "    li $a0, " + std::to_string(kBlock) + "\n" +
                              CallAndRecord("sceUtility.sceUtilityGamedataInstallInitStart");
    const std::string status = CallAndRecord("sceUtility.sceUtilityGamedataInstallGetStatus");
    const std::string update = "    li $a0, 1\n" + CallAndRecord("sceUtility.sceUtilityGamedataInstallUpdate");
    RunMain("main:\n" + update + start + update + start + status + update + update +
            CallAndRecord("sceUtility.sceUtilityGamedataInstallShutdownStart") +
            CallAndRecord("sceUtility.sceUtilityGamedataInstallAbort") + status + status + update + start + status);
    // An update before any start names no dialog; one before the first query still sees
    // Initialize; a second start is refused (its
    // status query moves Initialize on); a shutdown outside Finished fails; the abort ends it
    // from Running and a new start is taken.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kWrongType, 0, kWrongStatus, kWrongStatus, 2, 0, 0,
                                                       kWrongStatus, 0, 4, 0, kWrongStatus, 0, 1}));
    EXPECT_TRUE(log_->Contains("A game install request is already running, not starting a new one"));
    // The aborted copy left its part on the card and no file open.
    EXPECT_EQ(fs_test::ReadHostFile(Dst("A.BIN")), Pattern(2 * kMiB, 6).substr(0, 655360));
}

// A source that comes out shorter than it measured when it was opened ends at its last byte.
TEST_F(GamedataInstallTest, ASourceThatShrinksWhileCopiedEndsInsteadOfRetrying) {
    MountDisc();
    SourceFile("A.BIN", Pattern(2 * kMiB, 7));
    SourceFile("B.BIN", Pattern(5000, 8));
    WriteBlock(Block());
    // Driven directly rather than by a guest program, because the source has to be changed on the
    // host between two particular frames.
    PSPGamedataInstallDialog dialog;
    ASSERT_EQ(dialog.InitStart(kBlock), 0);
    // Moves the dialog from Initialize to Running; an update before this query would be refused.
    dialog.PollStatus();
    ASSERT_EQ(dialog.UpdateFrame(1), 0);  // opens A.BIN
    ASSERT_EQ(dialog.UpdateFrame(1), 0);  // 640 KiB of it
    // 700000 lies above the 655360 bytes already copied, so 44640 bytes remain before the early
    // end and the finished copy can still equal the shortened source.
    ASSERT_EQ(Trim(Shell("truncate -s 700000 " + ShellQuote(Src("A.BIN")) + " && stat -c %s " +
                         ShellQuote(Src("A.BIN")))),
              "700000");
    int frames = 0;
    // The frame cap turns an endless retry at the short read into a failed expectation instead of
    // a hang.
    while (dialog.CurrentStatus() == DialogStatus::Running && frames < 50) {
        EXPECT_EQ(dialog.UpdateFrame(1), 0);
        frames++;
    }
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::Finished);
    // The rest of A, closing it at the short read, B's open, copy and the finish.
    EXPECT_EQ(frames, 4);
    EXPECT_EQ(dialog.FilesDone(), 2);
    EXPECT_FALSE(dialog.HasOpenFiles());
    EXPECT_EQ(dialog.BytesCopied(), 705000u);
    // The total keeps the size measured before the truncation: 705000 of 2102152 bytes is 33
    // percent, so an install can be Finished without its progress reaching 100.
    EXPECT_EQ(dialog.Progress(), static_cast<int32_t>(705000ull * 100 / (2 * kMiB + 5000)));
    EXPECT_TRUE(Cmp(Src("A.BIN"), Dst("A.BIN")));
    EXPECT_TRUE(Cmp(Src("B.BIN"), Dst("B.BIN")));
    EXPECT_TRUE(log_->Contains("Install file A.BIN ended"));
    EXPECT_EQ(dialog.ShutdownStart(false), 0);
}

TEST_F(GamedataInstallTest, ItsStateRoundTripsMidCopyAndTheCurrentFileStartsOver) {
    MountDisc();
    SourceFile("A.BIN", Pattern(3000, 9));
    SourceFile("B.BIN", Pattern(kMiB, 10));
    WriteBlock(Block());
    PSPGamedataInstallDialog dialog;
    ASSERT_EQ(dialog.InitStart(kBlock), 0);
    dialog.PollStatus();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(dialog.UpdateFrame(1), 0);  // A opened and copied, B opened and partly copied
    ASSERT_TRUE(dialog.HasOpenFiles());
    ASSERT_EQ(dialog.FilesDone(), 1);

    const std::vector<uint8_t> saved = dialog_test::SaveDialogState(dialog);
    const uint64_t copied = dialog.BytesCopied();
    // Closes the first dialog's files before the restored one opens the same target. The partial
    // B.BIN stays on the card, so the restored dialog has to copy over it from the beginning.
    EXPECT_EQ(dialog.Abort(), 0);
    EXPECT_FALSE(dialog.HasOpenFiles());

    PSPGamedataInstallDialog restored;
    dialog_test::LoadDialogState(restored, saved);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(restored.FilesDone(), 1);
    EXPECT_EQ(restored.FileCount(), 2);
    EXPECT_EQ(restored.BytesCopied(), copied);
    EXPECT_EQ(restored.BytesTotal(), 3000u + kMiB);
    // Open handles are not carried by the state. The first update after a load has to open the
    // current file again.
    EXPECT_FALSE(restored.HasOpenFiles());

    int frames = 0;
    while (restored.CurrentStatus() == DialogStatus::Running && frames < 20) {
        EXPECT_EQ(restored.UpdateFrame(1), 0);
        frames++;
    }
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Finished);
    EXPECT_EQ(restored.FilesDone(), 2);
    EXPECT_TRUE(Cmp(Src("B.BIN"), Dst("B.BIN")));
    // The first dialog had finished only one file, so a 2 here was written by the restored one,
    // which shows that the block's address came through the state as well.
    EXPECT_EQ(ReadGuestU32(kBlock + kInstallOffsetFilesDone), 2u);

    // A broken name count fails the load instead of allocating for it.
    std::vector<uint8_t> broken = saved;
    const std::string a = "A.BIN";
    // Finds the first stored file name by its text; A.BIN has to be the first entry in the list
    // for the offset below to reach the count.
    auto at = std::search(broken.begin(), broken.end(), a.begin(), a.end());
    ASSERT_NE(at, broken.end());
    // The count word sits before the first name's length word.
    const size_t countAt = static_cast<size_t>(at - broken.begin()) - 8;
    const uint32_t huge = 0x7FFFFFFF;
    memcpy(&broken[countAt], &huge, 4);
    PSPGamedataInstallDialog failed;
    StateStream bad(broken.data(), broken.size(), StateStreamMode::Load);
    failed.SerializeState(bad);
    // The load has to report the error through the stream, and the dialog it leaves behind must
    // hold no open file.
    EXPECT_GE(bad.ErrorLevel(), 2);
    EXPECT_FALSE(failed.HasOpenFiles());
}

}  // namespace
