// The screenshot dialog as a guest program drives it through the utility calls: the statuses it
// walks through frame by frame, the continue mode that holds until the guest continues it, the
// blocks it refuses, and its saved state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Dialog/PSPScreenshotDialog.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using dialog_test::CallAndRecord;

constexpr uint32_t kBlock = 0x08A00000;
// Answers a call the present status does not allow: a continue while the dialog is not holding, or
// a start while one is still active.
constexpr uint32_t kWrongStatus = 0x80110001;
constexpr uint32_t kBadSize = 0x80110004;
constexpr uint32_t kBadPointer = 0x80000103;
// The size word fits in the scratchpad, the block its size gives does not.
constexpr uint32_t kScratchpadEndBlock = 0x00014000 - 8;

// The address goes into the assembly in decimal, so 0x100 is written as 256. Like the other call
// snippets, it records one result.
std::string Start(uint32_t address) {
    return "    li $a0, " + std::to_string(address) + "\n" + CallAndRecord("sceUtility.sceUtilityScreenshotInitStart");
}
const std::string kStatus = CallAndRecord("sceUtility.sceUtilityScreenshotGetStatus");
const std::string kUpdate = "    li $a0, 1\n" + CallAndRecord("sceUtility.sceUtilityScreenshotUpdate");
const std::string kContinue =
    "    li $a0, " + std::to_string(kBlock) + "\n" + CallAndRecord("sceUtility.sceUtilityScreenshotContStart");
const std::string kShutdown = CallAndRecord("sceUtility.sceUtilityScreenshotShutdownStart");

class ScreenshotDialogTest : public dialog_test::UtilityTest {
protected:
    // The clearing covers kBlock whatever address is passed, and its 1024 bytes exceed the largest
    // size used, 932.
    void WriteBlock(uint32_t size, uint32_t mode, uint32_t address = kBlock) {
        FillGuestMemory(kBlock, 0, 1024);
        WriteGuestU32(size, address);
        // With only 8 bytes left before the scratchpad's end, the size word fits but the mode word
        // is skipped, because 52 bytes from there are not all guest memory.
        if (IsValidGuestRange(address, 52))
            WriteGuestU32(mode, address + kScreenshotOffsetMode);
    }
};

TEST_F(ScreenshotDialogTest, GuestWalksTheStatusesOfEachMode) {
    struct Case {
        const char *what;
        uint32_t size, mode, address;
        std::string calls;
        // One value per call, in call order. In the plain case Start gives 0, the first query sees
        // 1 and moves the dialog on, the second sees 2, and the early continue is refused. A query
        // that sees 4 likewise leaves 0 for the next one.
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"plain: a frame or a query leaves Initialize, frames go on to Shutdown, which allows a restart",
         436, 0, kBlock,
         Start(kBlock) + kStatus + kStatus + kContinue + kUpdate + kStatus + kUpdate + kStatus + kStatus +
             Start(kBlock) + kUpdate + kStatus + kUpdate + kStatus + kShutdown + kStatus + kStatus,
         {0, 1, 2, kWrongStatus, 0, 3, 0, 4, 0, 0, 0, 2, 0, 3, 0, 4, 0}},
        {"continue: holds in 5 across frames until continued, refuses a second start and continue",
         932, kScreenshotModeContinue, kBlock,
         Start(kBlock) + kUpdate + kStatus + kUpdate + kStatus + kUpdate + kUpdate + kStatus + Start(kBlock) +
             kContinue + kStatus + kContinue + kShutdown + kStatus + kStatus,
         {0, 0, 2, 0, 5, 0, 0, 5, kWrongStatus, 0, 3, kWrongStatus, 0, 4, 0}},
        {"928 is a size too", 928, 0, kBlock, Start(kBlock) + kStatus + kStatus + kUpdate + kStatus,
         {0, 1, 2, 0, 3}},
        {"a size of 512 is refused and the status stays None", 512, 0, kBlock,
         Start(kBlock) + kStatus + kUpdate + kStatus, {kBadSize, 0, 0, 0}},
        {"an invalid address", 436, 0, 0x100, Start(0x100) + kStatus, {kBadPointer, 0}},
        {"a block that runs out of guest memory", 436, 0, kScratchpadEndBlock, Start(kScratchpadEndBlock) + kStatus,
         {kBadPointer, 0}},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A case may end in the middle of a dialog: the 928 one stops at 3, while the next expects
        // 0 after its refused start.
        if (!first)
            Restart();
        first = false;
        WriteBlock(c.size, c.mode, c.address);
        RunMain("main:\n" + c.calls);
        EXPECT_EQ(RecordedValues(), c.expected);
    }
}

TEST_F(ScreenshotDialogTest, StartRefusalsAreLoggedAndReported) {
    WriteBlock(512, 0);
    // The refused size leaves the status at None, so the second start is judged on its own address
    // and not refused for its status.
    RunMain("main:\n" + Start(kBlock) + Start(0x100));
    EXPECT_TRUE(log_->Contains("sceUtilityScreenshotInitStart(08a00000): invalid size 512"));
    EXPECT_TRUE(log_->Contains("sceUtilityScreenshotInitStart(00000100): invalid pointer"));
    EXPECT_TRUE(log_->Contains("80110004=sceUtilityScreenshotInitStart(08a00000)"));
}

TEST_F(ScreenshotDialogTest, ItsStateRoundTripsWhileItHolds) {
    WriteBlock(436, kScreenshotModeContinue);
    PSPScreenshotDialog dialog;
    ASSERT_EQ(dialog.InitStart(kBlock), 0);
    // Two frames are needed: the first goes from Initialize to 2, the second reaches the hold.
    dialog.UpdateFrame(1);
    dialog.UpdateFrame(1);
    ASSERT_EQ(dialog.CurrentStatus(), DialogStatus::ScreenshotContinue);
    std::vector<uint8_t> saved = dialog_test::SaveDialogState(dialog);
    // This dialog never had InitStart called, so the mode, address and status checked below can
    // only come from the saved bytes.
    PSPScreenshotDialog restored;
    dialog_test::LoadDialogState(restored, saved);
    EXPECT_EQ(restored.Mode(), kScreenshotModeContinue);
    EXPECT_EQ(restored.RequestAddr(), kBlock);
    // A further frame must not end the hold after loading; ContinueStart does, and moves the
    // dialog to Finished.
    EXPECT_EQ(restored.UpdateFrame(1), 0);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::ScreenshotContinue);
    EXPECT_EQ(restored.ContinueStart(), 0);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Finished);
}

}  // namespace
