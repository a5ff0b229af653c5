// The message dialog as a guest program drives it through the utility calls: it starts the dialog
// with a parameter block, updates it once per frame while the controller plays scripted buttons,
// polls the status through start-up, fade-in, running, fade-out and finish, shuts it down and reads
// the chosen button and the result back from its block.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Dialog/PSPDialog.h"
#include "Core/Dialog/PSPMsgDialog.h"
#include "Core/MemMap.h"
#include "DialogTestSupport.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using dialog_test::ButtonScript;
using dialog_test::CallAndRecord;
using dabo_test::LastFrameRects;
using dabo_test::Rect;

// Guest address that holds the parameter block in each run; the guest program reads it back
// through $s0 after the shutdown.
constexpr uint32_t kBlock = 0x08A00000;
// Turns microseconds into the ticks stored with each record: 300000 us is 66,600,000 ticks.
constexpr uint64_t kCyclesPerUs = 222;
// The answer to an update, abort or shutdown that comes in a status which does not allow it.
constexpr uint32_t kWrongStatus = 0x80110001;
// Most turns the guest loop makes, about 3.3 s of guest time at 16666 us a turn. A dialog that no
// press can end still leaves the loop this way, and the shutdown and the final reads then run as
// usual.
constexpr int kFrameLimit = 200;

// Host-side description of a parameter block, turned into guest bytes by WriteBlock. The defaults
// give a long text block (mode 1) without swap, options or captions, so a test sets just what it
// is about.
struct MsgBlock {
    uint32_t size = kMsgDialogSizeLong;
    uint32_t swap = 0;
    uint32_t mode = 1;
    uint32_t errorCode = 0;
    std::string message = "Save the game?";
    uint32_t options = 0;
    std::string confirmCaption, backCaption;

    // Works on a copy, like InMode, so a case table can chain it onto Text() without touching a
    // shared block.
    MsgBlock Swapped() const {
        MsgBlock b = *this;
        b.swap = 1;
        return b;
    }
    MsgBlock InMode(uint32_t m) const {
        MsgBlock b = *this;
        b.mode = m;
        return b;
    }
};

// A text block with those options.
MsgBlock Text(uint32_t options, uint32_t size = kMsgDialogSizeLong) {
    MsgBlock b;
    b.size = size;
    b.options = options;
    return b;
}
// An error-code block.
MsgBlock ErrorCode(uint32_t code, uint32_t options, uint32_t size = kMsgDialogSizeLong) {
    // Starts from a text block and changes only the mode and the code. The default message stays
    // in the block, so a dialog that showed it in mode 0 would fail the text checks.
    MsgBlock b = Text(options, size);
    b.mode = 0;
    b.errorCode = code;
    return b;
}

// Builds the block in a zeroed host buffer and copies it to guest memory in one go. All the long
// block's bytes are written even if b.size states the short size, so the size word alone tells the
// dialog how much counts. Message and captions must fit their fields with room for a final zero;
// no length is checked here.
void WriteBlock(const MsgBlock &b, uint32_t address = kBlock) {
    std::vector<uint8_t> bytes(kMsgDialogSizeLong, 0);
    auto word = [&](uint32_t offset, uint32_t value) { memcpy(&bytes[offset], &value, 4); };
    word(0, b.size);
    word(kMsgDialogOffsetButtonSwap, b.swap);
    // The result and the chosen button start from a marker that no expected answer uses. A test
    // can so tell a field the dialog wrote, even with 0, from one it left alone.
    word(kMsgDialogOffsetResult, 0xEEEEEEEE);
    word(kMsgDialogOffsetMode, b.mode);
    word(kMsgDialogOffsetErrorCode, b.errorCode);
    // Only the characters are copied; the terminating zero comes from the zeroed buffer. The same
    // holds for the two captions below.
    memcpy(&bytes[kMsgDialogOffsetMessage], b.message.data(), b.message.size());
    word(kMsgDialogOffsetOptions, b.options);
    word(kMsgDialogOffsetButtonPressed, 0xEEEEEEEE);
    memcpy(&bytes[kMsgDialogOffsetConfirmCaption], b.confirmCaption.data(), b.confirmCaption.size());
    memcpy(&bytes[kMsgDialogOffsetBackCaption], b.backCaption.data(), b.backCaption.size());
    memcpy(GetPointerRange(address, kMsgDialogSizeLong), bytes.data(), kMsgDialogSizeLong);
}

// The start, then per loop turn the frame's buttons, an update (counted as a drawn frame when it
// answers 0) and a status query, one frame of time apart, until the status reads Finished; then the
// shutdown, the status just after it and 30 ms later, the chosen button and the result.
const char *const kDialogProgram = R"(
main:
    li $s0, BLOCK
    move $a0, $s0
    CALL(sceUtility.sceUtilityMsgDialogInitStart)
    move $a0, $v0
    SYS(record)
    li $s1, 0
    li $s2, 0
loop:
    move $a0, $s1
    CALL(DialogTest.frame)
    li $a0, 1
    CALL(sceUtility.sceUtilityMsgDialogUpdate)
    move $s3, $v0
    move $a0, $v0
    SYS(record)
    bnez $s3, polled
    nop
    addiu $s1, $s1, 1
polled:
    CALL(sceUtility.sceUtilityMsgDialogGetStatus)
    move $s4, $v0
    move $a0, $v0
    SYS(record)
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
    CALL(sceUtility.sceUtilityMsgDialogShutdownStart)
    move $a0, $v0
    SYS(record)
    CALL(sceUtility.sceUtilityMsgDialogGetStatus)
    move $a0, $v0
    SYS(record)
    li $a0, 30000
    CALL(ThreadManForUser.sceKernelDelayThread)
    CALL(sceUtility.sceUtilityMsgDialogGetStatus)
    move $a0, $v0
    SYS(record)
    lw $a0, 576($s0)
    SYS(record)
    lw $a0, 48($s0)
    SYS(record)
)";

// Hands over the block address and the turn limit that the program text calls BLOCK and LIMIT.
std::string Program(const char *source) { return dialog_test::Program(source, kBlock, kFrameLimit); }

// What one run of the program saw.
struct DialogRun {
    uint32_t startResult = 0;
    // Parallel to statusTicks: index i is the same loop turn in all three, with the update made
    // before the status was polled.
    std::vector<uint32_t> updates, statuses;
    std::vector<uint64_t> statusTicks;
    uint64_t startTicks = 0;
    uint32_t shutdownResult = 0, statusAfterShutdown = 0, statusLater = 0, buttonPressed = 0, result = 0;
    // Updates that answered 0.
    int drawnFrames = 0;
    // Turns whose status was 1, 2 (before a press is answered) ...
    int Count(uint32_t status) const {
        int n = 0;
        for (uint32_t s : statuses)
            n += s == status;
        return n;
    }
};

// Adds the full run from start to shutdown to the shared fixture. Tests that need another order of
// calls write their own guest program and pass it to RunMain directly.
class MsgDialogTest : public dialog_test::UtilityTest {
protected:
    // Runs one dialog to its end and sorts the recorded values into a DialogRun. The script maps a
    // drawn-frame number to the buttons from that frame on. The guest counts a frame only when its
    // update answers 0, so the length of the start-up does not shift the script.
    DialogRun RunDialog(const MsgBlock &block, const std::map<uint32_t, uint32_t> &script) {
        WriteBlock(block);
        ButtonScript() = script;
        RunMain(Program(kDialogProgram));
        const std::vector<kernel_test::Record> &records = kernel_test::Records();
        DialogRun run;
        // Eight is the least a full run can record: the start, one update and status pair, and
        // five values after the loop. Fewer would make the indexes below run outside the records.
        // ASSERT_GE cannot be used in a function that returns a value, hence the EXPECT with its
        // own return.
        EXPECT_GE(records.size(), 8u);
        if (records.size() < 8)
            return run;
        run.startResult = records[0].value;
        run.startTicks = records[0].ticks;
        // Index of the shutdown's answer, the first of the last five records. Three turns give 1 +
        // 6 + 5 = 12 records, so tail is 7 and the pairs start at 1, 3 and 5.
        const size_t tail = records.size() - 5;
        for (size_t i = 1; i + 1 < tail; i += 2) {
            run.updates.push_back(records[i].value);
            run.statuses.push_back(records[i + 1].value);
            run.statusTicks.push_back(records[i + 1].ticks);
            run.drawnFrames += records[i].value == 0;
        }
        run.shutdownResult = records[tail].value;
        run.statusAfterShutdown = records[tail + 1].value;
        run.statusLater = records[tail + 2].value;
        run.buttonPressed = records[tail + 3].value;
        run.result = records[tail + 4].value;
        return run;
    }
};

// Shared by every dialog that finishes by a choice: the status runs 1 -> 2 -> 3 -> 4 -> 0, the
// first 2 is seen only 300 ms after the start, updates answer 0x80110001 until then, and the
// shutdown takes 26 ms.
void ExpectOrdinaryLife(const DialogRun &run) {
    // An ASSERT that fails in this helper leaves only the helper; the calling test goes on with
    // its own checks.
    EXPECT_EQ(run.startResult, 0u);
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.front(), 1u);
    EXPECT_EQ(run.statuses.back(), 3u);
    size_t firstRunning = 0;
    while (firstRunning < run.statuses.size() && run.statuses[firstRunning] != 2)
        firstRunning++;
    // Needed before the index is used below: a run that never showed status 2 would leave
    // firstRunning one past the end.
    ASSERT_LT(firstRunning, run.statuses.size());
    // The status is polled about every 16.7 ms, so the first 2 can be seen somewhat after the 300
    // ms are over. The upper bound of 340 ms leaves room for two such turns.
    EXPECT_GE(run.statusTicks[firstRunning] - run.startTicks, 300000u * kCyclesPerUs);
    EXPECT_LT(run.statusTicks[firstRunning] - run.startTicks, 340000u * kCyclesPerUs);
    for (size_t i = 0; i < run.statuses.size(); i++) {
        SCOPED_TRACE(i);
        // The status never goes back, and updates draw exactly while it is Running.
        if (i > 0) {
            EXPECT_GE(run.statuses[i], run.statuses[i - 1]);
        }
        // In each turn the update comes before the poll. The turn that first reads 2 has therefore
        // made its update while the dialog was still starting, which is why the comparison is <=
        // and not <. The last update, after which the status reads 3, still answers 0.
        EXPECT_EQ(run.updates[i], i <= firstRunning ? kWrongStatus : 0u);
    }
    EXPECT_EQ(run.shutdownResult, 0u);
    EXPECT_EQ(run.statusAfterShutdown, 4u);
    EXPECT_EQ(run.statusLater, 0u);
    // The field held the 0xEEEEEEEE marker before the start, so a 0 here was written by the
    // dialog.
    EXPECT_EQ(run.result, 0u);
}

// Each case is played from start to shutdown with updates of step 1. The presses meant to count
// come at frame 32 or later, when the fade-in is over.
TEST_F(MsgDialogTest, ChoicesAreAnsweredAfterTheFadeInAndFinishAfterTheFadeOut) {
    constexpr uint32_t circle = kDialogButtonCircle, cross = kDialogButtonCross;
    struct Case {
        const char *name;
        MsgBlock block;
        std::map<uint32_t, uint32_t> script;
        uint32_t buttonPressed;
        // The drawn frame whose press is answered; the fade-out then takes 30 more frames.
        int answeredFrame;
    };
    // The answers expected are 1 for Yes or OK, 2 for No and 3 for back, but 0 for back in a short
    // error-code block. In that case the circle at frame 40 must go unanswered, since the block
    // has no confirming button, and the cross at 45 ends the dialog. 0x20 moves the choice from
    // Yes to No and 0x80 moves it back; an entry of 0 lets the buttons go.
    const Case cases[] = {
        {"Yes by confirm", Text(kMsgOptionYesNo), {{35, circle}, {36, 0}}, 1, 35},
        {"No after a right press", Text(kMsgOptionYesNo), {{32, 0x20}, {33, 0}, {35, circle}, {36, 0}}, 2, 35},
        {"left goes back to Yes", Text(kMsgOptionYesNo | kMsgOptionNoFirst), {{32, 0x80}, {33, 0}, {35, circle}},
         1, 35},
        {"No first, then back", Text(kMsgOptionYesNo | kMsgOptionNoFirst), {{40, cross}}, 3, 40},
        {"confirm of No first", Text(kMsgOptionYesNo | kMsgOptionNoFirst), {{40, circle}}, 2, 40},
        {"a press during the fade-in is not seen", Text(kMsgOptionYesNo), {{5, circle}, {6, 0}, {50, circle}},
         1, 50},
        {"cross confirms with the swap", Text(kMsgOptionYesNo).Swapped(), {{40, cross}}, 1, 40},
        {"circle goes back with the swap", Text(kMsgOptionYesNo).Swapped(), {{40, circle}}, 3, 40},
        {"OK", Text(kMsgOptionOk), {{40, circle}}, 1, 40},
        {"short error code, back gives 0",
         ErrorCode(0x80020001, kMsgOptionYesNo, kMsgDialogSizeShort),
         {{40, circle}, {41, 0}, {45, cross}}, 0, 45},
        {"short text with Yes/No, back", Text(kMsgOptionYesNo, kMsgDialogSizeShort), {{40, cross}}, 3, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DialogRun run = RunDialog(c.block, c.script);
        ExpectOrdinaryLife(run);
        EXPECT_EQ(run.buttonPressed, c.buttonPressed);
        // Frames count from 0, so an answer at frame 35 makes 36 frames drawn up to and including
        // it, and the fade-out brings the total to 66.
        EXPECT_EQ(run.drawnFrames, c.answeredFrame + 1 + 30);
        EXPECT_EQ(QueuedLists(), run.drawnFrames) << "one display list per drawn frame";
        // The next case needs a dialog in status None and a count of display lists that starts
        // again at 0.
        Restart();
    }
}

TEST_F(MsgDialogTest, WithNeitherConfirmNorBackButtonNoPressEndsTheDialog) {
    // An error code in a long block with option 0x80: no back button, no confirming button.
    const MsgBlock block = ErrorCode(0x80020001, kMsgOptionNoBack);
    // Both buttons are tried well after the fade-in, with a release between them, so that neither
    // is missed for being too early or still held.
    const DialogRun run = RunDialog(block, {{40, kDialogButtonCircle}, {41, 0}, {42, kDialogButtonCross}});
    EXPECT_EQ(run.startResult, 0u);
    // As many turns as the limit allows means the loop ended by its counter and not by reading
    // Finished.
    EXPECT_EQ(run.statuses.size(), static_cast<size_t>(kFrameLimit));
    EXPECT_EQ(run.statuses.back(), 2u);
    // The dialog is still running, so the shutdown is refused and the status after it stays 2. The
    // button field keeps its marker because no choice was made.
    EXPECT_EQ(run.shutdownResult, kWrongStatus);
    EXPECT_EQ(run.statusAfterShutdown, 2u);
    EXPECT_EQ(run.buttonPressed, 0xEEEEEEEEu);
    // The std::string makes this compare characters; two plain C strings would be compared by
    // address. The code is shown as eight hex digits without a prefix.
    EXPECT_EQ(__UtilityMsgDialog().MessageText(), std::string("Error code: 80020001"));
    EXPECT_EQ(__UtilityMsgDialog().DisplayFlags(), PSPMsgDialog::kShowErrorCode);
}

// A bad block is not refused by the start, which answers 0 and goes through the usual start-up.
// The refusal shows at the first update accepted, which writes the result and finishes the dialog.
TEST_F(MsgDialogTest, RefusedBlocksFinishAtTheFirstUpdateWithTheirResult) {
    struct Case {
        const char *name;
        MsgBlock block;
        uint32_t result;
    };
    const Case cases[] = {
        {"error code without its top bit", ErrorCode(1, 0, kMsgDialogSizeShort), 0x80110502},
        {"No first without Yes/No", Text(kMsgOptionNoFirst), 0x80110501},
        {"unknown option in a long block", Text(kMsgOptionYesNo | 0x400), 0x80110501},
        {"OK in a short text block", Text(kMsgOptionOk, kMsgDialogSizeShort), 0x80110501},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DialogRun run = RunDialog(c.block, {});
        EXPECT_EQ(run.startResult, 0u);
        // drawnFrames counts updates that answered 0, and the refusing update is one of them
        // although it queues no display list.
        EXPECT_EQ(run.drawnFrames, 1);
        EXPECT_EQ(run.statuses.back(), 3u);
        // The poll that first reads 2 comes after that turn's update, so one turn sees Running;
        // the next turn's update ends the dialog and its poll reads 3.
        EXPECT_EQ(run.Count(2), 1) << "a refused block is seen running only until its first update";
        EXPECT_EQ(run.shutdownResult, 0u);
        // The result field is written back at the update; nothing else changed.
        EXPECT_EQ(ReadGuestU32(kBlock + kMsgDialogOffsetResult), c.result);
        EXPECT_EQ(run.buttonPressed, 0xEEEEEEEEu);
        EXPECT_EQ(__UtilityMsgDialog().DisplayFlags(), PSPMsgDialog::kInvalid);
        EXPECT_EQ(QueuedLists(), 0) << "a refused block draws nothing";
        // Options the dialog does not know are reported whatever the block's size.
        EXPECT_EQ(log_->Contains("PSPMsgDialog options not coded"), (c.block.options & ~kMsgOptionsLong) != 0);
        Restart();
    }
}

// The flags the start derives from the block, and the text it shows.
TEST_F(MsgDialogTest, TheStartDerivesWhatIsShownFromTheBlock) {
    using D = PSPMsgDialog;
    struct Case {
        const char *name;
        MsgBlock block;
        uint32_t flags;
        int32_t selection;
    };
    // A selection of 1 stands for Yes and 0 for No. No first alone gives 0, but together with OK
    // the selection is 1 again, while the kNoFirst flag stays set.
    const Case cases[] = {
        {"long text, Yes/No", Text(kMsgOptionYesNo), D::kShowText | D::kShowYesNo | D::kHasConfirm | D::kHasBack, 1},
        {"No first", Text(kMsgOptionYesNo | kMsgOptionNoFirst),
         D::kShowText | D::kShowYesNo | D::kNoFirst | D::kHasConfirm | D::kHasBack, 0},
        {"OK selects Yes", Text(kMsgOptionYesNo | kMsgOptionNoFirst | kMsgOptionOk),
         D::kShowText | D::kShowYesNo | D::kNoFirst | D::kShowOk | D::kHasConfirm | D::kHasBack, 1},
        {"no back, no sound", Text(kMsgOptionNoBack | kMsgOptionNoSound | 0x01), D::kShowText | D::kNoSound, 1},
        {"short error code keeps its back button but no Yes/No",
         ErrorCode(0x80020001, kMsgOptionYesNo, kMsgDialogSizeShort),
         D::kShowErrorCode | D::kHasBack, 1},
        {"other modes show no message", Text(0).InMode(2), D::kHasBack, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBlock(c.block);
        // The program only starts the dialog and asks for the status, with no delay and no update.
        // What is checked below must therefore have been derived by the start itself, while the
        // status is still 1.
        RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
                CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus"));
        EXPECT_EQ(kernel_test::KernelTest::RecordedValues(), (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(__UtilityMsgDialog().DisplayFlags(), c.flags);
        EXPECT_EQ(__UtilityMsgDialog().YesNoSelection(), c.selection);
        // All error-code cases in the table use 0x80020001, so one fixed text serves them; a case
        // with another code needs this line changed. Mode 2 still expects the block's message to
        // be held, even though no flag asks for it to be shown.
        const std::string expectedText = c.block.mode == 0 ? "Error code: 80020001" : c.block.message;
        EXPECT_EQ(__UtilityMsgDialog().MessageText(), expectedText);
        Restart();
    }
}

TEST_F(MsgDialogTest, CallsInTheWrongStatusAndBlocksOutsideMemoryAreRefused) {
    // Two starts: the second finds the dialog busy and changes nothing. An abort before Running
    // and a shutdown before Finished are refused; an update as well.
    WriteBlock(Text(kMsgOptionYesNo));
    const std::string block = "    li $a0, " + std::to_string(kBlock) + "\n";
    // A size word that runs past the end of the scratchpad: the block is not read.
    const uint32_t tail = 0x00014000 - 8;
    // Just the size word fits: tail is 0x00013FF8, and a long block from there would run far past
    // 0x00014000.
    WriteGuestU32(kMsgDialogSizeLong, tail);
    // All calls follow the first start without a delay, so each of them meets a dialog that is
    // still starting up.
    RunMain("main:\n" + block + CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
            "    li $a0, " + std::to_string(tail) + "\n" + CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogAbort") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogShutdownStart") + "    li $a0, 1\n" +
            CallAndRecord("sceUtility.sceUtilityMsgDialogUpdate") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus"));
    // In order: both starts, the abort, the shutdown, the update and the status. The second start
    // answers 0 just like the first, so only the log line and the unchanged flags below show that
    // it was turned away.
    EXPECT_EQ(kernel_test::KernelTest::RecordedValues(),
              (std::vector<uint32_t>{0, 0, kWrongStatus, kWrongStatus, kWrongStatus, 1}));
    EXPECT_TRUE(log_->Contains("sceUtilityMsgDialogInitStart: invalid status"));
    EXPECT_EQ(__UtilityMsgDialog().DisplayFlags(), PSPMsgDialog::kShowText | PSPMsgDialog::kShowYesNo |
                                                       PSPMsgDialog::kHasConfirm | PSPMsgDialog::kHasBack);

    // From None, the same block at the end of the scratchpad is refused as a whole.
    Restart();
    WriteGuestU32(kMsgDialogSizeLong, tail);
    RunMain("main:\n    li $a0, " + std::to_string(tail) + "\n" +
            CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") + "    li $a0, 0\n" +
            CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus"));
    // The block at the end of the scratchpad is answered with an error. Address 0 is answered with
    // 0, yet the status stays 0 after it, so no dialog was started in either case.
    EXPECT_EQ(kernel_test::KernelTest::RecordedValues(), (std::vector<uint32_t>{0x80110004, 0, 0, 0}));
}

// The abort itself changes no status: the poll right after it still reads 2, and the next update
// turns it to 3 without the 30 fade-out frames a choice would take. Once finished, a further abort
// and update are both refused.
TEST_F(MsgDialogTest, AnAbortFinishesAtTheNextFrameWithoutAFade) {
    WriteBlock(Text(kMsgOptionYesNo));
    const std::string block = "    li $a0, " + std::to_string(kBlock) + "\n";
    // 320 ms is past the 300 ms of start-up, so the next poll reads Running.
    const std::string wait = "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    const std::string update = "    li $a0, 1\n" + CallAndRecord("sceUtility.sceUtilityMsgDialogUpdate");
    RunMain("main:\n" + block + CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") + wait +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") + update +
            CallAndRecord("sceUtility.sceUtilityMsgDialogAbort") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") + update +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") +
            CallAndRecord("sceUtility.sceUtilityMsgDialogAbort") + update);
    // In order: start, status 2, update, abort, status still 2, update, status 3, then the refused
    // abort and update.
    EXPECT_EQ(kernel_test::KernelTest::RecordedValues(),
              (std::vector<uint32_t>{0, 2, 0, 0, 2, 0, 3, kWrongStatus, kWrongStatus}));
    // The abort leaves the module's dialog active.
    EXPECT_TRUE(__UtilityDialogActive());
    EXPECT_EQ(ReadGuestU32(kBlock + kMsgDialogOffsetResult), 0u);
}

// Drives a dialog through one accepted update, saves it and loads the bytes into a separate
// object. Message and captions differ from the defaults, and the message is made of three-byte
// UTF-8 characters.
TEST_F(MsgDialogTest, ItsStateRoundTripsMidDialog) {
    MsgBlock block = Text(kMsgOptionYesNo);
    block.message = "\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96\xE3\x81\x97";
    block.confirmCaption = "Go";
    block.backCaption = "Stay";
    WriteBlock(block);
    const std::string wait = "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n";
    RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
            CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") + wait +
            CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") + "    li $a0, 7\n" +
            CallAndRecord("sceUtility.sceUtilityMsgDialogUpdate"));
    PSPMsgDialog &dialog = __UtilityMsgDialog();
    std::vector<uint8_t> saved = dialog_test::SaveDialogState(dialog);
    // A fresh object and not the module's dialog, so the values compared below can come only from
    // the saved bytes.
    PSPMsgDialog restored;
    dialog_test::LoadDialogState(restored, saved);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(restored.FadeValue(), dialog.FadeValue());
    EXPECT_EQ(restored.DisplayFlags(), dialog.DisplayFlags());
    EXPECT_STREQ(restored.MessageText(), dialog.MessageText());
    // The restored dialog goes on where the saved one was: an abort then finishes it.
    EXPECT_EQ(restored.Abort(), 0);
    // Called directly on the object, with no guest program: the abort needs the restored status to
    // be Running, and the update after it needs the abort to have been noted.
    EXPECT_EQ(restored.UpdateFrame(1), 0);
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Finished);
}

// One faded-in frame, decoded from guest memory by the drawing library's own list reader and
// compared with the quads and colours the layout asks for: a Yes/No question with the default
// hints, and an OK message with swapped buttons and the block's own hint captions.
TEST_F(MsgDialogTest, AFrameDrawsTheMessageItsButtonsAndHintsAsLaidOut) {
    // Half the height of the one message line: 37.4375 * 0.65 = 24.334, halved to 12.167. The
    // buttons and the two rules are placed relative to it, so a message of more lines would move
    // them.
    const float half = 37.4375f * 0.65f / 2.0f;
    const uint32_t shadow = 0x80000000, white = 0xFFFFFFFF;
    struct Case {
        const char *name;
        MsgBlock block;
        bool yesNo;
    };
    MsgBlock captioned = Text(kMsgOptionOk).Swapped();
    captioned.confirmCaption = "Go";
    captioned.backCaption = "Stay";
    const Case cases[] = {
        {"Yes/No", Text(kMsgOptionYesNo), true},
        {"OK, swapped, captions", captioned, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBlock(c.block);
        // Runs 31 updates of step 1 after the start-up, which brings the fade to 255, so the
        // colours expected below are those of a fully visible dialog. The updates are not
        // recorded; only the start and the status are.
        RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
                "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") +
                "    li $s1, 31\nframes:\n    li $a0, 1\n    CALL(sceUtility.sceUtilityMsgDialogUpdate)\n"
                "    addiu $s1, $s1, -1\n    bnez $s1, frames\n    nop\n");
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 2}));
        // Stops the test if an update drew nothing, since the last frame would then not be the one
        // described below.
        ASSERT_EQ(QueuedLists(), 31);
        ASSERT_EQ(__UtilityMsgDialog().FadeValue(), 255u);

        std::vector<std::string> calls;
        // One buffer serves all three helpers because push_back copies it into a string. snprintf
        // cuts what does not fit, and a text line appears twice in its entry, so long lines need a
        // larger buffer.
        char text[256];
        auto rect = [&](float x1, float y1, float x2, float y2, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "rect", "x1": %.6f, "y1": %.6f, "x2": %.6f, "y2": %.6f, "color": %u})", x1, y1, x2,
                     y2, color);
            calls.push_back(text);
        };
        auto image = [&](int n, float x, float y, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "image", "image": %d, "x": %.6f, "y": %.6f, "w": 11.5, "h": 11.5, "color": %u})", n,
                     x, y, color);
            calls.push_back(text);
        };
        // Describes a single line of text, used both as name and as the only entry of lines.
        // Nothing is escaped, so the text must hold no quotes or backslashes.
        auto words = [&](const char *line, float x, float y, int align, float scale, uint32_t color) {
            snprintf(text, sizeof(text),
                     R"({"kind": "text", "name": "%s", "x": %.6f, "y": %.6f, "align": %d, "scale": %.6f, "color": %u, "lines": ["%s"]})",
                     line, x, y, align, scale, color, line);
            calls.push_back(text);
        };
        rect(0, 0, 480, 272, 0x20000000);  // the base's veil: alpha 32 at full fade
        rect(0, 0, 480, 272, 0xC0C8B2AC);
        if (c.yesNo) {
            // The highlight is 30 wide and centred on x = 204, where the Yes label's shadow
            // stands; for OK it is centred on 240. Each text is listed as shadow first, one pixel
            // right and two down, then white over it.
            rect(189, half + 140, 219, half + 156, 0x6DCFCFCF);  // Yes is selected
            words("Yes", 204, half + 149, 12, 0.65f, shadow);
            words("No", 273, half + 149, 12, 0.65f, shadow);
            words("Yes", 203, half + 147, 12, 0.65f, white);
            words("No", 272, half + 147, 12, 0.65f, white);
        } else {
            rect(225, half + 140, 255, half + 156, 0x6DCFCFCF);
            words("OK", 240, half + 149, 12, 0.65f, shadow);
            words("OK", 239, half + 147, 12, 0.65f, white);
        }
        words("Save the game?", 241, 129, 12, 0.65f, shadow);
        words("Save the game?", 240, 127, 12, 0.65f, white);
        // Buttons push each rule 13 pixels outwards: without them the rules start at 125 - half
        // and half + 160, as the wrap test below expects.
        rect(40, 125 - half - 13, 440, 125 - half - 12, white);
        rect(40, half + 173, 440, half + 174, white);
        // Without the swap circle confirms on the right; with it cross confirms, and the two
        // hints change places.
        const float confirmX = c.block.swap ? 183.5f : 261.5f, backX = c.block.swap ? 261.5f : 183.5f;
        const int confirmImage = c.block.swap ? kDialogImageCross : kDialogImageCircle;
        const int backImage = c.block.swap ? kDialogImageCircle : kDialogImageCross;
        // An empty caption falls back to the built-in word, so the first case checks the defaults
        // and the second the block's own captions.
        const char *confirmText = c.block.confirmCaption.empty() ? "Enter" : c.block.confirmCaption.c_str();
        const char *backText = c.block.backCaption.empty() ? "Back" : c.block.backCaption.c_str();
        image(confirmImage, confirmX, 258, shadow);
        image(confirmImage, confirmX, 256, white);
        // The white text starts 14.5 right of the image's left edge: the image's width of 11.5 and
        // a gap of 3.
        words(confirmText, confirmX + 15.5f, 254, 0, 0.55f, shadow);
        words(confirmText, confirmX + 14.5f, 252, 0, 0.55f, white);
        words(backText, backX + 15.5f, 254, 0, 0.55f, shadow);
        words(backText, backX + 14.5f, 252, 0, 0.55f, white);
        image(backImage, backX, 258, shadow);
        image(backImage, backX, 256, white);

        // Starts from a value that is not success, so a check that leaves it unset fails.
        int status = -1;
        const std::string report = dabo_test::CheckFrameWithReader(calls, &status);
        EXPECT_EQ(status, 0) << report;
        Restart();
    }
}


// Texts with four or more code points above ASCII wrap at 372 pixels, others at 300; the lines
// the wrap gives move the two rules apart.
TEST_F(MsgDialogTest, TheWrapWidthFollowsTheShareOfNonAsciiText) {
    // Each accented letter is one code point but two bytes. Three of them make six bytes and must
    // still wrap at 300, which shows that code points are counted. The second literal is split
    // because the letter a would otherwise be read as part of the hex escape before it.
    const struct {
        const char *name, *message;
        int width;
    } cases[] = {
        {"ASCII", "aaaa bbbb cccc dddd eeee ffff", 300},
        {"three accents", "\xC3\xA9\xC3\xA9\xC3\xA9" "a bbbb cccc dddd eeee ffff", 300},
        {"four accents", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 bbbb cccc dddd eeee ffff", 372},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int lines300 = 0, lines372 = 0;
        float lineHeight = 0;
        // Measures the message with the library at both widths, so the expected line counts follow
        // the font and are not written down here.
        DaboTextExtent(nullptr, &lineHeight, &lines300, c.message, 0.65f, kDaboWrapWords, 300);
        DaboTextExtent(nullptr, nullptr, &lines372, c.message, 0.65f, kDaboWrapWords, 372);
        ASSERT_GT(lines300, lines372) << "the text must tell the two widths apart";
        MsgBlock block = Text(0);
        block.message = c.message;
        WriteBlock(block);
        // A single update with step 30 is enough here: the rules are already fully opaque white
        // after it, where the layout test takes 31 updates of step 1.
        RunMain("main:\n    li $a0, " + std::to_string(kBlock) + "\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogInitStart") +
                "    li $a0, 320000\n    CALL(ThreadManForUser.sceKernelDelayThread)\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogGetStatus") + "    li $a0, 30\n" +
                CallAndRecord("sceUtility.sceUtilityMsgDialogUpdate"));
        EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 2, 0}));
        // Two lines of 24 pixels, for example, would give 24, and so rules at 125 - 24 = 101 and
        // 24 + 160 = 184.
        const float half = static_cast<float>(c.width == 300 ? lines300 : lines372) * lineHeight / 2;
        std::vector<Rect> rules;
        for (const Rect &r : LastFrameRects())
            if (r.x1 == 40 && r.x2 == 440)
                rules.push_back(r);
        // The rules are picked out by their x range from 40 to 440. Exactly two must be found,
        // upper one first, before they are indexed below.
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_NEAR(rules[0].y1, 125 - half, 1e-3);
        EXPECT_NEAR(rules[1].y1, half + 160, 1e-3);
        EXPECT_NEAR(rules[1].y2, half + 161, 1e-3);
        EXPECT_EQ(rules[1].color, 0xFFFFFFFFu);
        Restart();
    }
}

}  // namespace
