// The save dialog's "SaveIO" worker against the emulation thread's frame updates: the progress
// screens draw (taking the dialog's lock and reading its screen and job status) while a job runs,
// and guest code keeps writing its own buffers while the job works on its copies of them.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "Core/Dialog/PSPSaveDialog.h"
#include "Core/Dialog/SavedataParam.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/MemMap.h"
#include "FileSystemTestSupport.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kBlock = 0x08A00000;
constexpr uint32_t kData = 0x08B00000;
constexpr uint32_t kDataBytes = 2 << 20;
constexpr int kFrameLimit = 100000;

// The dialog with its status moved on by hand: these tests run no emulated time.
class SteppedSaveDialog : public PSPSaveDialog {
public:
    void MakeRunning() {
        SetStatus(DialogStatus::Running);
        CancelPendingStatus();
    }
};

class ConcurrentSaveDialogTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        pspFileSystem.Reset();
        card_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / "ms", FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", card_.get());
        __MemStickStartup();
        SavedataParam::Init();
        __CtrlStartup();
    }
    void TearDown() override {
        dialog_.ShutdownStart(true);
        __CtrlTeardown();
        __DisplayTeardown();
        pspFileSystem.Reset();
        card_.reset();
        KernelTest::TearDown();
    }

    void Start(int32_t mode, const std::string &save, const std::string &data) {
        SavedataRequest r;
        memset(&r, 0, sizeof(r));
        r.size = 1536;
        r.mode = mode;
        memcpy(r.gameName, "ULUS00001", 9);
        memcpy(r.saveName, save.data(), std::min<size_t>(save.size(), sizeof(r.saveName)));
        memcpy(r.fileName, "DATA.BIN", 8);
        r.dataAddr = kData;
        r.dataCapacity = kDataBytes;
        r.dataSize = static_cast<uint32_t>(data.size());
        memcpy(GetPointerRange(kData, kDataBytes), data.data(), data.size());
        memcpy(GetPointerRange(kBlock, sizeof(r)), &r, sizeof(r));
        ASSERT_EQ(dialog_.InitStart(kBlock), 0);
        dialog_.MakeRunning();
        // One update of speed 30 ends the fade-in (and starts a direct job).
        ASSERT_EQ(dialog_.UpdateFrame(30), 0);
    }
    // A frame with those buttons held (a press on the first frame that holds them).
    void Frame(uint32_t held) {
        __CtrlHostSetButtons(held);
        __CtrlSampleNow();
        EXPECT_EQ(dialog_.UpdateFrame(1), 0);
    }
    // Guest code between frames: it writes its whole data buffer.
    void GuestScribbles(uint8_t value) { memset(GetPointerRange(kData, kDataBytes), value, kDataBytes); }

    static std::string RandomBytes(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::string out(n, '\0');
        for (char &c : out)
            c = static_cast<char>(rng());
        return out;
    }
    bool HostFileHolds(const std::string &path, const std::string &bytes) const {
        const std::string expected = dir_ / "expected.bin";
        fs_test::WriteHostFile(expected, bytes);
        return fs_test::Trim(fs_test::Shell("cmp " + test_support::ShellQuote(expected) + " " +
                                            test_support::ShellQuote(path) + " >/dev/null 2>&1 && echo same")) ==
               "same";
    }

    fs_test::ScratchDir dir_;
    std::unique_ptr<DirectoryFileSystem> card_;
    SteppedSaveDialog dialog_;
};

TEST_F(ConcurrentSaveDialogTest, ProgressScreensDrawWhileTheWorkerSaves) {
    const std::string bytes = RandomBytes(kDataBytes, 21);
    Start(SavedataMode::Save, "SLOT0", bytes);
    ASSERT_EQ(dialog_.CurrentScreen(), SaveScreen::SaveConfirm);
    Frame(kDialogButtonCircle);
    for (int i = 0; i < kFrameLimit && dialog_.CurrentScreen() == SaveScreen::Saving; ++i) {
        GuestScribbles(static_cast<uint8_t>(i));
        Frame(0);
    }
    ASSERT_EQ(dialog_.CurrentScreen(), SaveScreen::SaveDone);
    Frame(0);
    Frame(kDialogButtonCross);
    for (int i = 0; i < kFrameLimit && dialog_.CurrentStatus() != DialogStatus::Finished; ++i)
        Frame(0);
    EXPECT_EQ(dialog_.CurrentStatus(), DialogStatus::Finished);
    EXPECT_EQ(static_cast<int32_t>(ReadGuestU32(kBlock + offsetof(SavedataRequest, result))), 0);
    // What was saved is the buffer as it was when the job started.
    EXPECT_TRUE(HostFileHolds(dir_ / "ms/PSP/SAVEDATA/ULUS00001SLOT0/DATA.BIN", bytes));
}

TEST_F(ConcurrentSaveDialogTest, DirectJobsOneAfterAnotherWhileGuestCodeWritesItsBuffers) {
    std::map<std::string, std::string> saved;
    for (int round = 0; round < 12; ++round) {
        const std::string save = "SLOT" + std::to_string(round % 3);
        const std::string bytes = RandomBytes(64 * 1024 + round, 100 + round);
        Start(round % 2 == 0 ? SavedataMode::AutoSave : SavedataMode::AutoLoad, save, bytes);
        // The first frame (in Start) starts the job; guest code runs and polls until the next
        // frame joins it.
        while (dialog_.CurrentIoStatus() == SaveIoStatus::Pending)
            GuestScribbles(static_cast<uint8_t>(round));
        Frame(0);
        ASSERT_EQ(dialog_.CurrentStatus(), DialogStatus::Finished) << round;
        const int32_t result = static_cast<int32_t>(ReadGuestU32(kBlock + offsetof(SavedataRequest, result)));
        if (round % 2 == 0) {
            EXPECT_EQ(result, 0) << round;
            EXPECT_TRUE(HostFileHolds(dir_ / ("ms/PSP/SAVEDATA/ULUS00001" + save + "/DATA.BIN"), bytes)) << round;
            saved[save] = bytes;
        } else if (!saved.count(save)) {
            EXPECT_EQ(result, SavedataError::LoadFailed) << round;
        } else {
            // The loaded bytes win over what guest code wrote while the job ran.
            EXPECT_EQ(result, 0) << round;
            const std::string &want = saved[save];
            EXPECT_TRUE(memcmp(GetPointerRange(kData, static_cast<uint32_t>(want.size())), want.data(), want.size()) == 0)
                << round;
        }
        ASSERT_EQ(dialog_.ShutdownStart(false), 0);
        dialog_.ShutdownStart(true);
    }
}

}  // namespace
