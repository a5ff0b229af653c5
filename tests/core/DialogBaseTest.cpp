// The dialog base on its own: delayed status changes against the CPU tick count, the automatic
// advance of Initialize and Shutdown, the fade's steps, the auto-repeat of a held button, the
// faded colours, and its state section in both versions.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Dialog/PSPDialog.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/MIPS/MIPS.h"
#include "DialogTestSupport.h"
#include "HLETestSupport.h"
#include "common/ChunkFile.h"

namespace {

// Opens the base's protected operations to the tests.
class TestDialog : public PSPDialog {
public:
    // This and InitStart do nothing but return 0, so status, fade and buttons move only when a
    // test calls the base's own operations.
    int32_t UpdateFrame(int32_t) override { return 0; }
    int32_t InitStart(uint32_t) override { return 0; }
    bool AutoAdvancesStatus() const override { return autoAdvance; }
    void OnFadeOutDone() override {
        // Counts the call and then passes it on: the fade test expects the base's change to
        // Finished as well as the count.
        fadeOutsDone++;
        PSPDialog::OnFadeOutDone();
    }

    using PSPDialog::AdvanceFade;
    using PSPDialog::BeginFade;
    using PSPDialog::BeginInitStatus;
    using PSPDialog::BeginShutdownStatus;
    using PSPDialog::ButtonJustPressed;
    using PSPDialog::ButtonRepeating;
    using PSPDialog::FadedColor;
    using PSPDialog::SampleButtons;
    using PSPDialog::ScheduleStatus;

    // Writes the button fields straight into the dialog, past the controller, so the state test
    // can save values that no sampling produced.
    void Set(int32_t held, int32_t pressed, int32_t okImg, uint32_t okFlag) {
        heldButtons = static_cast<uint32_t>(held);
        pressedButtons = static_cast<uint32_t>(pressed);
        okButtonImg = okImg;
        okButtonFlag = okFlag;
    }
    std::vector<uint8_t> Saved() { return dialog_test::SaveDialogState(*this); }
    // Takes its own copy because the stream needs a writable pointer even when loading. Success
    // means no error and every byte consumed, so a section that is read short fails too.
    bool Load(std::vector<uint8_t> bytes) {
        StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
        SerializeState(load);
        return load.ErrorLevel() == 0 && load.Position() == bytes.size();
    }

    bool autoAdvance = true;
    int fadeOutsDone = 0;
};

class DialogBaseTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        // Elapse moves time by lowering this counter, so each test starts from the same point of
        // the slice.
        CurrentCpuState->downcount = 0;
        __CtrlStartup();
    }
    void TearDown() override {
        __CtrlTeardown();
        // The vblank listener registered at start-up goes with the display's list.
        __DisplayTeardown();
        hle_test::HLETest::TearDown();
    }
    // Emulated time passes by the cycles the CPU has used of its slice.
    static void Elapse(int64_t cycles) { CurrentCpuState->downcount -= static_cast<int>(cycles); }
    // Two steps: the host's buttons are set, then the controller samples them. A test that needs
    // the two to disagree calls the first step alone.
    static void Hold(uint32_t buttons) {
        __CtrlHostSetButtons(buttons);
        __CtrlSampleNow();
    }
    // Delays are given in microseconds and pending changes in CPU ticks: 300000 us is 66,600,000
    // ticks.
    static constexpr int64_t kCyclesPerUs = 222;
};

TEST_F(DialogBaseTest, ADelayedStatusTakesEffectExactlyAtItsTick) {
    TestDialog dialog;
    // With automatic advance on, the second poll would already move to Running and hide the timing
    // under test.
    dialog.autoAdvance = false;
    const uint64_t start = CoreTiming::CurrentTicks();
    dialog.BeginInitStatus(300000);
    EXPECT_EQ(dialog.PendingStatusTicks(), start + 300000 * kCyclesPerUs);
    EXPECT_EQ(dialog.PollStatus(), DialogStatus::Initialize);
    // One tick short of the deadline the poll must still say Initialize; the single tick that
    // follows makes the change due.
    Elapse(300000 * kCyclesPerUs - 1);
    EXPECT_EQ(dialog.PollStatus(), DialogStatus::Initialize);
    Elapse(1);
    EXPECT_EQ(dialog.PollStatus(), DialogStatus::Running);
    EXPECT_EQ(dialog.PendingStatusTicks(), 0u);

    // No delay: at once, nothing pending.
    dialog.BeginShutdownStatus(0);
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::None);
    EXPECT_EQ(dialog.PendingStatusTicks(), 0u);
    // A negative delay counts as none: the status changes in the call itself.
    dialog.ScheduleStatus(DialogStatus::Finished, -5);
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::Finished);

    // A shutdown cancels what is pending.
    dialog.BeginInitStatus(1000);
    // The pending change to Running is dropped here. Twice its 1000 us then pass, and the poll
    // still says Shutdown.
    EXPECT_EQ(dialog.ShutdownStart(false), 0);
    Elapse(2000 * kCyclesPerUs);
    EXPECT_EQ(dialog.PollStatus(), DialogStatus::Shutdown);
    // With true the dialog goes on to None without a wait, although automatic advance is off.
    EXPECT_EQ(dialog.ShutdownStart(true), 0);
    EXPECT_EQ(dialog.PollStatus(), DialogStatus::None);
}

TEST_F(DialogBaseTest, AutoAdvancingDialogsShowInitializeAndShutdownOnce) {
    struct Case {
        bool autoAdvance;
        std::vector<DialogStatus> initQueries, shutdownQueries;
    };
    // The lists hold the answers to successive polls. With automatic advance each passing status
    // is shown once and the next poll has moved on; without it the status stays where it is.
    const Case cases[] = {
        {true, {DialogStatus::Initialize, DialogStatus::Running, DialogStatus::Running},
         {DialogStatus::Shutdown, DialogStatus::None}},
        {false, {DialogStatus::Initialize, DialogStatus::Initialize, DialogStatus::Initialize},
         {DialogStatus::Shutdown, DialogStatus::Shutdown}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autoAdvance);
        TestDialog dialog;
        dialog.autoAdvance = c.autoAdvance;
        // No time elapses in this test, so the 1000 us never run out and a move to Running can
        // only come from the automatic advance.
        dialog.BeginInitStatus(1000);
        for (DialogStatus expected : c.initQueries)
            EXPECT_EQ(dialog.PollStatus(), expected);
        dialog.ShutdownStart(false);
        for (DialogStatus expected : c.shutdownQueries)
            EXPECT_EQ(dialog.PollStatus(), expected);
    }
}

TEST_F(DialogBaseTest, FadesStepByAThirtiethOfTheAnimationSpeed) {
    TestDialog dialog;
    dialog.BeginFade(true);
    std::vector<uint32_t> values;
    // At speed 1 a fade-in takes 30 steps of 255 / 30 = 8.5, rounded down: step 1 gives 8, step 15
    // gives 127 from 127.5, step 29 gives 246 from 246.5 and step 30 gives 255 and ends the fade.
    for (int i = 0; i < 30; i++) {
        EXPECT_TRUE(dialog.IsFading()) << i;
        dialog.AdvanceFade(1);
        values.push_back(dialog.FadeValue());
    }
    EXPECT_FALSE(dialog.IsFading());
    EXPECT_EQ(values[0], 8u);
    EXPECT_EQ(values[14], 127u);
    EXPECT_EQ(values[28], 246u);
    EXPECT_EQ(values[29], 255u);
    for (size_t i = 1; i < values.size(); i++)
        EXPECT_GT(values[i], values[i - 1]);
    EXPECT_EQ(dialog.fadeOutsDone, 0);

    // Colours keep their 24 colour bits; the alpha scales by the fade.
    EXPECT_EQ(dialog.FadedColor(0xC0C8B2AC), 0xC0C8B2ACu);

    // A fade-out in one call at speed 30 ends the dialog's drawing: Finished.
    dialog.BeginInitStatus(5000);
    // The change to Running is still pending when this fade-out starts. Its end must set Finished
    // and also drop that change, or Running would replace Finished later.
    dialog.BeginFade(false);
    dialog.AdvanceFade(30);
    EXPECT_FALSE(dialog.IsFading());
    EXPECT_EQ(dialog.FadeValue(), 0u);
    EXPECT_EQ(dialog.fadeOutsDone, 1);
    EXPECT_EQ(dialog.CurrentStatus(), DialogStatus::Finished);
    EXPECT_EQ(dialog.PendingStatusTicks(), 0u);
    EXPECT_EQ(dialog.FadedColor(0xFFFFFFFF), 0x00FFFFFFu);

    dialog.BeginFade(false);
    for (int i = 0; i < 15; i++)
        dialog.AdvanceFade(1);
    // Halfway down the value is 255 - 127 = 128, not 127. An alpha of 0x80 then becomes 0x40 and
    // 0xC0 becomes 0x60, while the colour bits stay.
    EXPECT_EQ(dialog.FadeValue(), 128u);
    EXPECT_EQ(dialog.FadedColor(0x80FFFFFF), 0x40FFFFFFu);
    EXPECT_EQ(dialog.FadedColor(0xC0C8B2AC), 0x60C8B2ACu);

    // No fade running: nothing changes.
    TestDialog idle;
    // Without BeginFade even a full-length step leaves the value at 0 and reports no fade-out.
    idle.AdvanceFade(30);
    EXPECT_EQ(idle.FadeValue(), 0u);
    EXPECT_EQ(idle.fadeOutsDone, 0);
}

TEST_F(DialogBaseTest, HeldButtonsRepeatAfterTheStartDelayAndNeverDuringAFade) {
    TestDialog dialog;
    int counter = 0;
    Hold(kDialogButtonDown);
    std::vector<int> fired;
    // The counter belongs to the caller and rises once per held frame. With a start delay of 10
    // and an interval of 5 it fires on frames 10, 15, 20 and 25; the next would be frame 30, past
    // the loop.
    for (int frame = 1; frame <= 26; frame++) {
        dialog.SampleButtons();
        if (dialog.ButtonRepeating(kDialogButtonDown, counter, 10, 5))
            fired.push_back(frame);
    }
    EXPECT_EQ(fired, (std::vector<int>{10, 15, 20, 25}));

    // Released: the counter starts again.
    Hold(0);
    dialog.SampleButtons();
    EXPECT_FALSE(dialog.ButtonRepeating(kDialogButtonDown, counter, 10, 5));
    EXPECT_EQ(counter, 0);

    // Sampled as held but let go since: no repeat.
    Hold(kDialogButtonDown);
    dialog.SampleButtons();
    // Only the host's state changes, without a new sample, so the dialog's sample still says held.
    // A start delay of 1 would fire on this very call if the current state were not looked at too.
    __CtrlHostSetButtons(0);
    EXPECT_FALSE(dialog.ButtonRepeating(kDialogButtonDown, counter, 1, 1));

    Hold(kDialogButtonDown);
    dialog.BeginFade(true);
    fired.clear();
    // Twelve frames go past the start delay of 10, yet nothing fires and the counter stays at 0:
    // time held during a fade does not count towards a later repeat.
    for (int frame = 1; frame <= 12; frame++) {
        dialog.SampleButtons();
        if (dialog.ButtonRepeating(kDialogButtonDown, counter, 10, 5))
            fired.push_back(frame);
    }
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(counter, 0);
}

TEST_F(DialogBaseTest, OnlyNewPressesOutsideAFadeCount) {
    TestDialog dialog;
    Hold(kDialogButtonCircle);
    dialog.SampleButtons();
    EXPECT_TRUE(dialog.ButtonJustPressed(kDialogButtonCircle));
    EXPECT_FALSE(dialog.ButtonJustPressed(kDialogButtonCross));
    // Still held: not new.
    Hold(kDialogButtonCircle);
    dialog.SampleButtons();
    EXPECT_FALSE(dialog.ButtonJustPressed(kDialogButtonCircle));
    // A new press while fading is not seen.
    Hold(0);
    // The release just before makes both buttons new presses, so the running fade is the only
    // reason they are not seen.
    Hold(kDialogButtonCircle | kDialogButtonCross);
    dialog.BeginFade(false);
    dialog.SampleButtons();
    EXPECT_FALSE(dialog.ButtonJustPressed(kDialogButtonCircle | kDialogButtonCross));
}

TEST_F(DialogBaseTest, StateSectionRoundTripsAndAVersionOneSectionLeavesNothingPending) {
    TestDialog dialog;
    dialog.BeginInitStatus(300000);
    dialog.BeginFade(true);
    // Seven of thirty steps leave the fade halfway, so its timer, value and running flag all
    // differ from those of a fresh dialog.
    dialog.AdvanceFade(7);
    dialog.Set(0x2000, 0x4000, kDialogImageCross, kDialogButtonCross);
    const std::vector<uint8_t> saved = dialog.Saved();

    TestDialog restored;
    ASSERT_TRUE(restored.Load(saved));
    // Equal bytes on saving again cover the fields that have no getter.
    EXPECT_EQ(restored.Saved(), saved);
    EXPECT_EQ(restored.PendingStatusTicks(), dialog.PendingStatusTicks());
    EXPECT_EQ(restored.CurrentStatus(), DialogStatus::Initialize);
    EXPECT_EQ(restored.FadeValue(), dialog.FadeValue());
    EXPECT_TRUE(restored.IsFading());

    // A version-1 section: the same fields without the pending change.
    std::vector<uint8_t> old(saved.size());
    {
        StateStream out(old.data(), old.size(), StateStreamMode::Save);
        // The order and widths of the transfers below are the version-1 layout, with the two flags
        // as single bytes. The buffer has the size of a current section, so the shorter old one
        // fits.
        StateSection section = out.BeginSection("PSPDialog", 1);
        int32_t status = 2;
        uint32_t held = 0x10, pressed = 0x20, fadeValue = 200, okImg = 1, cancelImg = 0, okFlag = 0x2000,
                 cancelFlag = 0x4000;
        float timer = 0.25f;
        bool fading = true, in = false;
        out.Transfer(&status, 4);
        out.Transfer(&held, 4);
        out.Transfer(&pressed, 4);
        out.Transfer(&timer, 4);
        out.Transfer(&fading, 1);
        out.Transfer(&in, 1);
        out.Transfer(&fadeValue, 4);
        out.Transfer(&okImg, 4);
        out.Transfer(&cancelImg, 4);
        out.Transfer(&okFlag, 4);
        out.Transfer(&cancelFlag, 4);
    }
    TestDialog fromOld;
    // Gives the dialog a pending change before the load, which the old section cannot mention; the
    // load must clear it and not leave it standing.
    fromOld.BeginInitStatus(1000);
    StateStream load(old.data(), old.size(), StateStreamMode::Load);
    fromOld.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(fromOld.PendingStatusTicks(), 0u);
    EXPECT_EQ(fromOld.CurrentStatus(), DialogStatus::Running);
    EXPECT_EQ(fromOld.FadeValue(), 200u);
    Elapse(5000 * kCyclesPerUs);
    EXPECT_EQ(fromOld.PollStatus(), DialogStatus::Running);
}

}  // namespace
