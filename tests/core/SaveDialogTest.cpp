// The save dialog as a guest program drives it through the utility calls: direct modes and the
// save, load and delete screens with scripted buttons, on a host folder mounted as "ms0:" and
// checked from the host with ls, sha256sum and cmp.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/Dialog/PSPSaveDialog.h"
#include "Core/Dialog/SavedataParam.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "FileSystemTestSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::ButtonScript;
using fs_test::Shell;
using fs_test::Trim;

constexpr uint32_t kBlock = 0x08A00000;
constexpr uint32_t kData = 0x08A10000;
constexpr uint32_t kNames = 0x08A20000;
constexpr uint32_t kDirList = 0x08A30000;
constexpr uint32_t kDirEntries = 0x08A30100;
constexpr uint32_t kDataCapacity = 0x8000;
constexpr int kFrameLimit = 300;
// The first frame whose presses count: the fade-in takes thirty frames at speed 1.
constexpr uint32_t kFirstInput = 32;

constexpr uint32_t kCircle = kDialogButtonCircle;
constexpr uint32_t kCross = kDialogButtonCross;
constexpr uint32_t kLeft = kDialogButtonLeft;
constexpr uint32_t kDown = kDialogButtonDown;

constexpr int32_t kResultUntouched = static_cast<int32_t>(0xEEEEEEEE);

template <size_t N>
void SetText(char (&field)[N], const std::string &text) {
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N));
}

// The start, then per turn the frame's buttons, an update and a status query a frame apart until
// the status reads Finished; then the shutdown and the result word.
const char *const kSaveProgram = R"(
main:
    li $s0, BLOCK
    move $a0, $s0
    CALL(sceUtility.sceUtilitySavedataInitStart)
    move $a0, $v0
    SYS(record)
    li $s1, 0
    li $s2, 0
loop:
    move $a0, $s1
    CALL(SaveTest.frame)
    li $a0, 1
    CALL(sceUtility.sceUtilitySavedataUpdate)
    bnez $v0, polled
    nop
    addiu $s1, $s1, 1
polled:
    CALL(sceUtility.sceUtilitySavedataGetStatus)
    move $s4, $v0
    li $a0, 16666
    CALL(ThreadManForUser.sceKernelDelayThread)
    addiu $s2, $s2, 1
    li $t0, 3
    beq $s4, $t0, finished
    nop
    li $t0, LIMIT
    bne $s2, $t0, loop
    nop
finished:
    move $a0, $s4
    SYS(record)
    CALL(sceUtility.sceUtilitySavedataShutdownStart)
    move $a0, $v0
    SYS(record)
    li $a0, 30000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceUtility.sceUtilitySavedataGetStatus)
    move $a0, $v0
    SYS(record)
    lw $a0, 28($s0)
    SYS(record)
)";

struct SaveRun {
    uint32_t start = 0, lastStatus = 0, shutdown = 0, statusAfter = 0;
    int32_t result = 0;
};

// Presses (frame, buttons): held that frame, released the next.
std::map<uint32_t, uint32_t> Presses(std::initializer_list<std::pair<uint32_t, uint32_t>> presses) {
    std::map<uint32_t, uint32_t> script;
    for (const auto &[frame, buttons] : presses) {
        script[frame] = buttons;
        if (!script.count(frame + 1))
            script[frame + 1] = 0;
    }
    return script;
}

// (drawn frame): a started save job has finished before the frame's buttons are played, so that
// scripted presses land on the screen the job leads to.
// Runs on the emulation thread at a drawn frame, after the job has settled; argument: the frame.
std::function<void(uint32_t)> &FrameHook() {
    static std::function<void(uint32_t)> hook;
    return hook;
}

void WrapSettledFrame() {
    __UtilitySaveDialog().WaitForIo();
    if (FrameHook())
        FrameHook()(kernel_test::Arg(0));
    dialog_test::WrapFrame();
}

const HLETableEntry kSaveTestRows[] = {
    {0x4000, WrapSettledFrame, "frame", 'x', "x", 0, 0},
};

class SaveDialogTest : public dialog_test::UtilityTest {
protected:
    SaveDialogTest() { FrameHook() = nullptr; }
    ~SaveDialogTest() override { FrameHook() = nullptr; }

    void SetUp() override {
        UtilityTest::SetUp();
        RegisterModuleTable("SaveTest", sizeof(kSaveTestRows) / sizeof(kSaveTestRows[0]), kSaveTestRows);
        pspFileSystem.Reset();
        card_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / "ms", FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", card_.get());
        __MemStickStartup();
        SavedataParam::Init();
    }
    void TearDown() override {
        UtilityTest::TearDown();
        pspFileSystem.Reset();
        card_.reset();
    }

    // A request for GAME + save with the data buffer at kData.
    static SavedataRequest Request(int32_t mode, const std::string &save = "SLOT0") {
        SavedataRequest r;
        memset(&r, 0, sizeof(r));
        r.size = 1536;
        r.result = kResultUntouched;
        r.mode = mode;
        SetText(r.gameName, "ULUS00001");
        SetText(r.saveName, save);
        SetText(r.fileName, "DATA.BIN");
        r.dataAddr = kData;
        r.dataCapacity = kDataCapacity;
        SetText(r.sfoTitle, "Game");
        SetText(r.sfoSaveTitle, "Save " + save);
        SetText(r.sfoDetail, "Chapter 1");
        return r;
    }
    void PutData(const std::string &bytes) {
        FillGuestMemory(kData, 0, kDataCapacity);
        memcpy(GetPointerRange(kData, kDataCapacity), bytes.data(), bytes.size());
    }
    std::string GuestData(uint32_t size) { return std::string(reinterpret_cast<char *>(GetPointerRange(kData, size)), size); }

    // One guest run on a fresh kernel (the card stays): the data buffer holds data (its size is
    // the request's data size) and prepare writes any other guest memory.
    SaveRun Run(SavedataRequest request, const std::map<uint32_t, uint32_t> &script = {},
                const std::string &data = "", const std::function<void()> &prepare = {}) {
        if (ran_)
            Restart();
        ran_ = true;
        PutData(data);
        request.dataSize = static_cast<uint32_t>(data.size());
        if (prepare)
            prepare();
        memcpy(GetPointerRange(kBlock, sizeof(request)), &request, sizeof(request));
        ButtonScript() = script;
        kernel_test::Records().clear();
        RunMain(dialog_test::Program(kSaveProgram, kBlock, kFrameLimit));
        const std::vector<uint32_t> values = RecordedValues();
        SaveRun run;
        EXPECT_EQ(values.size(), 5u);
        if (values.size() != 5)
            return run;
        run.start = values[0];
        run.lastStatus = values[1];
        run.shutdown = values[2];
        run.statusAfter = values[3];
        run.result = static_cast<int32_t>(values[4]);
        return run;
    }
    // A finished run whose result is that.
    void ExpectFinished(const SaveRun &run, int32_t result, const char *what) {
        EXPECT_EQ(run.start, 0u) << what;
        EXPECT_EQ(run.lastStatus, 3u) << what;
        EXPECT_EQ(run.shutdown, 0u) << what;
        EXPECT_EQ(run.statusAfter, 0u) << what;
        EXPECT_EQ(run.result, result) << std::hex << what;
    }

    std::string SaveDir(const std::string &save = "SLOT0") const { return dir_ / ("ms/PSP/SAVEDATA/ULUS00001" + save); }
    std::string Ls(const std::string &path) const {
        return Trim(Shell("LC_ALL=C ls -a " + test_support::ShellQuote(path) + " 2>&1 | tr '\\n' ' '"));
    }
    std::string Sha(const std::string &path) const {
        return Trim(Shell("sha256sum < " + test_support::ShellQuote(path) + " | cut -d' ' -f1"));
    }
    // True when the host file holds exactly those bytes (cmp against a host copy).
    bool HostFileHolds(const std::string &path, const std::string &bytes) const {
        const std::string expected = dir_ / "expected.bin";
        fs_test::WriteHostFile(expected, bytes);
        return Trim(Shell("cmp " + test_support::ShellQuote(expected) + " " + test_support::ShellQuote(path) +
                          " >/dev/null 2>&1 && echo same")) == "same";
    }
    static std::string RandomBytes(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::string out(n, '\0');
        for (char &c : out)
            c = static_cast<char>(rng());
        return out;
    }
    // Writes the save through the direct mode.
    void SaveDirect(const std::string &bytes, const std::string &save = "SLOT0") {
        ExpectFinished(Run(Request(SavedataMode::AutoSave, save), {}, bytes), 0, "direct save");
    }
    // The list of saves A and B for the list modes.
    SavedataRequest ListRequest(int32_t mode) {
        SavedataRequest r = Request(mode, "");
        r.saveNameListAddr = kNames;
        r.focus = 1;
        return r;
    }
    static void PutNames() {
        FillGuestMemory(kNames, 0, 64);
        memcpy(GetPointerRange(kNames, 20), "A", 1);
        memcpy(GetPointerRange(kNames + 20, 20), "B", 1);
    }

    fs_test::ScratchDir dir_;
    std::unique_ptr<DirectoryFileSystem> card_;
    bool ran_ = false;
};

TEST_F(SaveDialogTest, DirectModesSaveLoadListAndDeleteOnTheCard) {
    const std::string bytes = RandomBytes(3000, 7);
    SaveDirect(bytes);
    EXPECT_EQ(Ls(SaveDir()), ". .. DATA.BIN PARAM.SFO");
    EXPECT_TRUE(HostFileHolds(SaveDir() + "/DATA.BIN", bytes));

    // Load back into a cleared buffer: the bytes and the size come back.
    ExpectFinished(Run(Request(SavedataMode::AutoLoad)), 0, "direct load");
    EXPECT_EQ(GuestData(3000), bytes);
    EXPECT_EQ(ReadGuestU32(kBlock + offsetof(SavedataRequest, dataSize)), 3000u);

    struct Case {
        int32_t mode;
        const char *save;
        int32_t result;
    } const failures[] = {
        {SavedataMode::AutoLoad, "NOSUCH", SavedataError::LoadFailed},
        {SavedataMode::ReadData, "NOSUCH", SavedataError::NoData},
        {SavedataMode::ReadDataSecure, "NOSUCH", SavedataError::NoData},
        {SavedataMode::GetSize, "NOSUCH", SavedataError::NoData},
        {SavedataMode::GetSize, "SLOT0", 0},
    };
    for (const Case &c : failures)
        ExpectFinished(Run(Request(c.mode, c.save)), c.result, SavedataModeName(c.mode));

    // A save whose PARAM.SFO went away reads as missing its PARAM.SFO.
    SaveDirect(bytes, "SLOT1");
    Shell("rm " + test_support::ShellQuote(SaveDir("SLOT1") + "/PARAM.SFO"));
    ExpectFinished(Run(Request(SavedataMode::ReadData, "SLOT1")), SavedataError::ParamSfoMissing, "no sfo");

    // The directory list names both saves.
    SavedataRequest list = Request(SavedataMode::List, "*");
    list.dirListAddr = kDirList;
    ExpectFinished(Run(list, {}, "",
                       [] {
                           WriteGuestU32(8, kDirList);
                           WriteGuestU32(0, kDirList + 4);
                           WriteGuestU32(kDirEntries, kDirList + 8);
                       }),
                   0, "list");
    ASSERT_EQ(ReadGuestU32(kDirList + 4), 2u);
    std::string names;
    for (uint32_t i = 0; i < 2; ++i) {
        const SavedataDirEntry *e = reinterpret_cast<const SavedataDirEntry *>(
            GetPointerRange(kDirEntries + i * sizeof(SavedataDirEntry), sizeof(SavedataDirEntry)));
        names += std::string(e->name, strnlen(e->name, sizeof(e->name))) + " ";
    }
    // The entries carry the save part of the directory names that ls shows.
    const std::string listed = Trim(Shell("LC_ALL=C ls " + test_support::ShellQuote(dir_ / "ms/PSP/SAVEDATA") +
                                          " | sed 's/^ULUS00001//' | tr '\\n' ' '"));
    EXPECT_EQ(names, listed + " ");
    EXPECT_EQ(listed, "SLOT0 SLOT1");

    // The data-file delete takes the file only; the single delete takes the directory.
    ExpectFinished(Run(Request(SavedataMode::DeleteData, "SLOT1")), 0, "delete data");
    EXPECT_EQ(Ls(SaveDir("SLOT1")), ". ..");
    ExpectFinished(Run(Request(SavedataMode::SingleDelete, "SLOT1")), 0, "single delete");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". .. ULUS00001SLOT0");
    ExpectFinished(Run(Request(SavedataMode::SingleDelete, "SLOT1")), SavedataError::DeleteFailed, "delete again");
}

TEST_F(SaveDialogTest, RefusedStartsAndModesWithoutAnActionTouchNothing) {
    SavedataRequest odd = Request(SavedataMode::AutoSave);
    odd.size = 1499;
    memcpy(GetPointerRange(kBlock, sizeof(odd)), &odd, sizeof(odd));
    RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
            dialog_test::CallAndRecord("sceUtility.sceUtilitySavedataInitStart") +
            dialog_test::CallAndRecord("sceUtility.sceUtilitySavedataGetStatus"));
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{static_cast<uint32_t>(kDialogErrorBadParamSize), 0u}));
    ran_ = true;

    for (int32_t mode : {9, 19, 20, 23, -1}) {
        ExpectFinished(Run(Request(mode), {}, "x"), 0, "no action");
        EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". ..") << mode;
    }
}

TEST_F(SaveDialogTest, SaveScreensConfirmOverwriteAndCancel) {
    const std::string first = RandomBytes(2000, 1);
    const std::string second = RandomBytes(5000, 2);

    // An empty slot: Yes is highlighted, confirm saves, back on "Save completed" closes with 0.
    ExpectFinished(Run(Request(SavedataMode::Save), Presses({{kFirstInput, kCircle}, {kFirstInput + 10, kCross}}), first),
                   0, "save");
    EXPECT_TRUE(HostFileHolds(SaveDir() + "/DATA.BIN", first));
    const std::string savedSha = Sha(SaveDir() + "/DATA.BIN");

    // Over existing data No is highlighted: confirm cancels with 1 and the card keeps the old save.
    ExpectFinished(Run(Request(SavedataMode::Save), Presses({{kFirstInput, kCircle}}), second), kSaveResultCancelled,
                   "overwrite refused");
    EXPECT_EQ(Sha(SaveDir() + "/DATA.BIN"), savedSha);

    // Left chooses Yes; with swapped buttons cross confirms and circle goes back.
    SavedataRequest swapped = Request(SavedataMode::Save);
    swapped.buttonSwap = 1;
    ExpectFinished(
        Run(swapped, Presses({{kFirstInput, kLeft}, {kFirstInput + 3, kCross}, {kFirstInput + 12, kCircle}}), second),
        0, "overwrite");
    EXPECT_TRUE(HostFileHolds(SaveDir() + "/DATA.BIN", second));
}

TEST_F(SaveDialogTest, ASaveNameTheGuestRewritesWhileTheDialogRunsIsTakenUp) {
    const std::string bytes = RandomBytes(300, 13);
    FrameHook() = [&](uint32_t frame) {
        if (frame == kFirstInput - 2)
            memcpy(GetPointerRange(kBlock + offsetof(SavedataRequest, saveName), 6), "LATER", 6);
    };
    ExpectFinished(Run(Request(SavedataMode::Save, "FIRST"), Presses({{kFirstInput, kCircle}, {kFirstInput + 10, kCross}}),
                       bytes),
                   0, "save");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". .. ULUS00001LATER");
    EXPECT_TRUE(HostFileHolds(SaveDir("LATER") + "/DATA.BIN", bytes));
}

TEST_F(SaveDialogTest, ListSaveGoesThroughTheOverwriteScreenOfAFilledSlot) {
    const std::string old = RandomBytes(100, 3);
    SaveDirect(old, "B");
    const std::string fresh = RandomBytes(700, 4);
    // Slots A (empty) and B (filled); down selects B, confirm asks to overwrite, back returns to
    // the list, confirm again and Yes saves; back on "Save completed" closes with 0.
    const uint32_t f = kFirstInput;
    ExpectFinished(Run(ListRequest(SavedataMode::ListSave),
                       Presses({{f, kDown},
                                {f + 3, kCircle},
                                {f + 6, kCross},
                                {f + 9, kCircle},
                                {f + 12, kLeft},
                                {f + 15, kCircle},
                                {f + 24, kCross}}),
                       fresh, PutNames),
                   0, "list save");
    EXPECT_TRUE(HostFileHolds(SaveDir("B") + "/DATA.BIN", fresh));
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". .. ULUS00001B");
    EXPECT_EQ(__UtilitySaveDialog().EngineSelectedSave(), 1);
}

TEST_F(SaveDialogTest, LoadScreensLoadOrReportNoData) {
    const std::string bytes = RandomBytes(4096, 5);
    SaveDirect(bytes);
    ExpectFinished(Run(Request(SavedataMode::Load), Presses({{kFirstInput, kCircle}, {kFirstInput + 10, kCircle}})), 0,
                   "load");
    EXPECT_EQ(GuestData(4096), bytes);

    // Cancelled on the confirmation: the buffer stays as it was.
    ExpectFinished(Run(Request(SavedataMode::Load), Presses({{kFirstInput, kCross}})), kSaveResultCancelled, "back");
    EXPECT_EQ(GuestData(4096), std::string(4096, '\0'));

    ExpectFinished(Run(Request(SavedataMode::Load, "NONE"), Presses({{kFirstInput, kCross}})),
                   SavedataError::LoadFailed, "no data");

    // A save whose data file went away holds no data: confirm does nothing there, back closes.
    Shell("rm " + test_support::ShellQuote(SaveDir() + "/DATA.BIN"));
    ExpectFinished(Run(Request(SavedataMode::Load), Presses({{kFirstInput, kCircle}, {kFirstInput + 10, kCross}})),
                   SavedataError::LoadFailed, "data file gone");
}

TEST_F(SaveDialogTest, ListLoadLoadsTheChosenSave) {
    const std::string a = RandomBytes(900, 41), b = RandomBytes(1200, 42);
    SaveDirect(a, "A");
    SaveDirect(b, "B");
    const uint32_t f = kFirstInput;
    // Down to B, confirm loads it; back on "Load completed" closes with 0.
    ExpectFinished(Run(ListRequest(SavedataMode::ListLoad), Presses({{f, kDown}, {f + 3, kCircle}, {f + 12, kCross}}),
                       "", PutNames),
                   0, "list load");
    EXPECT_EQ(GuestData(1200), b);
    EXPECT_EQ(__UtilitySaveDialog().EngineSelectedSave(), 1);
    // Back on the list cancels with 1 and loads nothing.
    ExpectFinished(Run(ListRequest(SavedataMode::ListLoad), Presses({{f, kCross}}), "", PutNames),
                   kSaveResultCancelled, "list back");
    EXPECT_EQ(GuestData(1200), std::string(1200, '\0'));
    // Without any of the listed saves there is nothing to load.
    Shell("rm -r " + test_support::ShellQuote(SaveDir("A")) + " " + test_support::ShellQuote(SaveDir("B")));
    ExpectFinished(Run(ListRequest(SavedataMode::ListLoad), Presses({{f, kCross}}), "", PutNames),
                   SavedataError::LoadFailed, "nothing listed");
}

TEST_F(SaveDialogTest, ListDeleteRemovesTheChosenSaveAndEndsWithNoData) {
    SaveDirect(RandomBytes(10, 8), "A");
    SaveDirect(RandomBytes(10, 9), "B");
    const uint32_t f = kFirstInput;
    // Down to B, confirm; No is highlighted and confirm returns to the list; confirm, left, confirm
    // deletes; back on "Delete completed" shows the list with A; back closes with 1.
    ExpectFinished(Run(ListRequest(SavedataMode::ListDelete),
                       Presses({{f, kDown},
                                {f + 3, kCircle},
                                {f + 6, kCircle},
                                {f + 9, kCircle},
                                {f + 12, kLeft},
                                {f + 15, kCircle},
                                {f + 24, kCross},
                                {f + 27, kCross}}),
                       "", PutNames),
                   kSaveResultCancelled, "list delete");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". .. ULUS00001A");

    // The last save deleted: back leads to "There is no data", whose back closes with its code.
    ExpectFinished(Run(ListRequest(SavedataMode::ListDelete),
                       Presses({{f, kCircle}, {f + 3, kLeft}, {f + 6, kCircle}, {f + 15, kCross}, {f + 18, kCross}}), "",
                       PutNames),
                   SavedataError::DeleteFailed, "last delete");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". ..");
    ExpectFinished(Run(ListRequest(SavedataMode::ListDelete), Presses({{f, kCross}}), "", PutNames),
                   SavedataError::DeleteFailed, "nothing to delete");
}

TEST_F(SaveDialogTest, AJobWritesTheGuestsBuffersOnlyWhenItIsTakenBackOnTheEmulationThread) {
    const std::string bytes = RandomBytes(6000, 11);
    SaveDirect(bytes);
    // Frame 0 starts the load; at frame 1 the job has finished but its bytes still sit in the
    // dialog's copy; the update of frame 1 takes them back.
    std::string seenAtFrame1;
    FrameHook() = [&](uint32_t frame) {
        if (frame == 1)
            seenAtFrame1 = GuestData(6000);
    };
    ExpectFinished(Run(Request(SavedataMode::AutoLoad)), 0, "load");
    EXPECT_TRUE(seenAtFrame1 == std::string(6000, '\0'));
    EXPECT_EQ(GuestData(6000), bytes);

    // The guest changing its buffer while a save runs does not change what is written.
    const std::string later = RandomBytes(6000, 12);
    FrameHook() = [&](uint32_t frame) {
        if (frame == 1)
            memcpy(GetPointerRange(kData, 6000), later.data(), later.size());
    };
    ExpectFinished(Run(Request(SavedataMode::AutoSave, "SLOT1"), {}, bytes), 0, "save");
    EXPECT_TRUE(HostFileHolds(SaveDir("SLOT1") + "/DATA.BIN", bytes));
}

TEST_F(SaveDialogTest, AStateSavedAfterADirectJobDoesNotRunItAgain) {
    // The job has run when the state is saved; the save directory is removed from the host and the
    // state loaded back: the next frame finishes without writing the save again.
    FrameHook() = [&](uint32_t frame) {
        if (frame != 1)
            return;
        PSPSaveDialog &dialog = __UtilitySaveDialog();
        std::vector<uint8_t> bytes = dialog_test::SaveDialogState(dialog);
        Shell("rm -r " + test_support::ShellQuote(SaveDir()));
        StateStream in(bytes.data(), bytes.size(), StateStreamMode::Load);
        dialog.SerializeState(in);
        EXPECT_EQ(in.ErrorLevel(), 0);
        EXPECT_EQ(dialog.CurrentIoStatus(), SaveIoStatus::Done);
    };
    ExpectFinished(Run(Request(SavedataMode::AutoSave), {}, "abc"), 0, "save");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". ..");

    // A state saved before any job starts one on the next frame.
    FrameHook() = [&](uint32_t frame) {
        if (frame != 0)
            return;
        PSPSaveDialog &dialog = __UtilitySaveDialog();
        StateStream measure(StateStreamMode::Measure);
        dialog.SerializeState(measure);
        EXPECT_EQ(dialog.CurrentIoStatus(), SaveIoStatus::Idle);
    };
    ExpectFinished(Run(Request(SavedataMode::AutoSave), {}, "abc"), 0, "save");
    EXPECT_TRUE(HostFileHolds(SaveDir() + "/DATA.BIN", "abc"));
}

using dabo_test::Rect;
// The untextured rectangles of that colour in the frame last drawn.
std::vector<Rect> LastFrameRects(uint32_t color) {
    std::vector<Rect> rects;
    for (const Rect &r : dabo_test::LastFrameRects())
        if (r.color == color)
            rects.push_back(r);
    return rects;
}

TEST_F(SaveDialogTest, TheListFrameAndTheYesNoHighlightAreDrawnWhereTheChoiceIs) {
    SaveDirect(RandomBytes(10, 31), "A");
    SaveDirect(RandomBytes(10, 32), "B");
    constexpr uint32_t kFrame = 0xD0FFFFFF, kHighlight = 0x40C0C0C0;
    const uint32_t f = kFirstInput;
    std::map<uint32_t, std::vector<Rect>> frames, highlights;
    FrameHook() = [&](uint32_t frame) {
        frames[frame] = LastFrameRects(kFrame);
        highlights[frame] = LastFrameRects(kHighlight);
    };
    // The list, confirm (No), left (Yes), right (No), back to the list, back.
    ExpectFinished(Run(ListRequest(SavedataMode::ListDelete),
                       Presses({{f, kCircle}, {f + 3, kLeft}, {f + 6, kDialogButtonRight}, {f + 9, kCross},
                                {f + 12, kCross}}),
                       "", PutNames),
                   kSaveResultCancelled, "list delete");
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". .. ULUS00001A ULUS00001B");

    const float box[4][4] = {{25.8f, 95.8f, 172.2f, 97}, {25.8f, 97, 27, 177}, {25.8f, 177, 172.2f, 178.2f},
                             {171, 97, 172.2f, 177}};
    ASSERT_EQ(frames[f].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const Rect &r = frames[f][i];
        EXPECT_NEAR(r.x1, box[i][0], 1e-3);
        EXPECT_NEAR(r.y1, box[i][1], 1e-3);
        EXPECT_NEAR(r.x2, box[i][2], 1e-3);
        EXPECT_NEAR(r.y2, box[i][3], 1e-3);
    }
    EXPECT_TRUE(highlights[f].empty());
    // The highlight sits behind No (366), then Yes (302), then No again; the list is not drawn.
    const std::pair<uint32_t, float> centres[] = {{f + 2, 366}, {f + 5, 302}, {f + 8, 366}};
    for (const auto &[frame, x] : centres) {
        ASSERT_EQ(highlights[frame].size(), 1u) << frame;
        EXPECT_NEAR((highlights[frame][0].x1 + highlights[frame][0].x2) / 2, x, 1e-3) << frame;
        EXPECT_TRUE(frames[frame].empty()) << frame;
    }
    EXPECT_EQ(frames[f + 11].size(), 4u);
}

TEST_F(SaveDialogTest, HoldingDownMovesOnThePressAndThenRepeatsToTheEnd) {
    const std::vector<std::string> saves = {"A", "B", "C", "D", "E"};
    for (const std::string &save : saves)
        SaveDirect(RandomBytes(10, 50), save);
    auto names = [&] {
        FillGuestMemory(kNames, 0, 20 * 6);
        for (size_t i = 0; i < saves.size(); ++i)
            memcpy(GetPointerRange(kNames + 20 * static_cast<uint32_t>(i), 20), saves[i].data(), 1);
    };
    const uint32_t f = kFirstInput;
    struct Case {
        uint32_t heldFrames;
        const char *left;
    } const cases[] = {
        // Each case deletes the entry it reaches from what the one before left.
        // 45 frames: the press and two repeats, ten frames apart, reach the fourth entry (D).
        {45, ". .. ULUS00001A ULUS00001B ULUS00001C ULUS00001E"},
        // The press moves to the second entry (B); nothing more before the repeat starts.
        {20, ". .. ULUS00001A ULUS00001C ULUS00001E"},
        // Long enough for more repeats than entries: the selection stops at the last one (E).
        {120, ". .. ULUS00001A ULUS00001C"},
    };
    for (const Case &c : cases) {
        std::map<uint32_t, uint32_t> script = {{f, kDown}, {f + c.heldFrames, 0}};
        const uint32_t g = f + c.heldFrames + 2;
        for (const auto &[frame, buttons] : Presses({{g, kCircle}, {g + 3, kLeft}, {g + 6, kCircle}, {g + 15, kCross},
                                                     {g + 18, kCross}}))
            script[frame] = buttons;
        ExpectFinished(Run(ListRequest(SavedataMode::ListDelete), script, "", names), kSaveResultCancelled, c.left);
        EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), c.left);
    }
}

TEST_F(SaveDialogTest, AnEmptyListDrawsNoEntryAndRefusesToDeleteNothing) {
    // The delete mode shows its list even without saves: no frame, no entry; confirming and
    // choosing Yes fails the delete, and back leaves the list again.
    const uint32_t f = kFirstInput;
    std::map<uint32_t, size_t> frameRects;
    FrameHook() = [&](uint32_t frame) { frameRects[frame] = LastFrameRects(0xD0FFFFFF).size(); };
    ExpectFinished(Run(ListRequest(SavedataMode::Delete),
                       Presses({{f, kCircle}, {f + 3, kLeft}, {f + 6, kCircle}, {f + 15, kCross}, {f + 18, kCross}}),
                       "", [] { FillGuestMemory(kNames, 0, 64); }),
                   kSaveResultCancelled, "empty delete list");
    EXPECT_EQ(frameRects[f], 0u);
    EXPECT_EQ(Ls(dir_ / "ms/PSP/SAVEDATA"), ". ..");
}

TEST(SaveDialogTimeTextTest, ClockAndDateFollowTheSettingsAsDateDoes) {
    // The texts against date(1) for the same moments.
    struct Case {
        const char *when;
        int hour, minute, day, month, year;
    } const cases[] = {
        {"2014-03-07 13:05", 13, 5, 7, 3, 2014},
        {"2014-03-07 00:05", 0, 5, 7, 3, 2014},
        {"2014-03-07 12:30", 12, 30, 7, 3, 2014},
        {"1999-12-31 23:59", 23, 59, 31, 12, 1999},
    };
    for (const Case &c : cases) {
        CalendarTime t{};
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_mday = c.day;
        t.tm_mon = c.month - 1;
        t.tm_year = c.year - 1900;
        auto date = [&](const char *format) {
            return Trim(Shell(std::string("LC_ALL=C date -d '") + c.when + "' '+" + format + "'"));
        };
        EXPECT_EQ(PSPSaveDialog::TimeText(t, 1), date("%I:%M %p")) << c.when;
        EXPECT_EQ(PSPSaveDialog::TimeText(t, 0), date("%I:%M %p")) << c.when;
        EXPECT_EQ(PSPSaveDialog::TimeText(t, 2), date("%H:%M")) << c.when;
        EXPECT_EQ(PSPSaveDialog::DateText(t, 1), date("%Y/%m/%d")) << c.when;
        EXPECT_EQ(PSPSaveDialog::DateText(t, 2), date("%m/%d/%Y")) << c.when;
        EXPECT_EQ(PSPSaveDialog::DateText(t, 3), date("%d/%m/%Y")) << c.when;
    }
}

}  // namespace
