#pragma once

// The base of every utility dialog: the status the guest polls (with changes that can wait for a
// moment in emulated time), the fade of the drawing, the confirm and back buttons, the controller
// sampling, the frame's drawing through the on-screen drawing library, and the state section that
// all dialogs share.

#include <cstdint>

class StateStream;

// What the guest reads with the GetStatus calls.
enum class DialogStatus : int32_t {
    None = 0,
    Initialize = 1,
    Running = 2,
    Finished = 3,
    Shutdown = 4,
    // Only the screenshot dialog goes here.
    ScreenshotContinue = 5,
};

// Controller bits the dialogs read.
constexpr uint32_t kDialogButtonSelect = 0x0001;
constexpr uint32_t kDialogButtonStart = 0x0008;
constexpr uint32_t kDialogButtonUp = 0x0010;
constexpr uint32_t kDialogButtonRight = 0x0020;
constexpr uint32_t kDialogButtonDown = 0x0040;
constexpr uint32_t kDialogButtonLeft = 0x0080;
constexpr uint32_t kDialogButtonLTrigger = 0x0100;
constexpr uint32_t kDialogButtonRTrigger = 0x0200;
constexpr uint32_t kDialogButtonCircle = 0x2000;
constexpr uint32_t kDialogButtonCross = 0x4000;
constexpr uint32_t kDialogButtonSquare = 0x8000;

// Atlas images of the button symbols.
constexpr int32_t kDialogImageCross = 0;
constexpr int32_t kDialogImageCircle = 1;
constexpr int32_t kDialogImageSquare = 2;
constexpr int32_t kDialogImageTriangle = 3;

// Results shared by the dialog calls.
constexpr int32_t kDialogErrorWrongStatus = static_cast<int32_t>(0x80110001);
constexpr int32_t kDialogErrorBadParamSize = static_cast<int32_t>(0x80110004);
constexpr int32_t kDialogErrorWrongType = static_cast<int32_t>(0x80110005);

// Which hints DrawButtonHints draws.
constexpr int kDialogHintConfirm = 1;
constexpr int kDialogHintBack = 2;

class PSPDialog {
public:
    PSPDialog();
    virtual ~PSPDialog();

    // One frame of the dialog; returns the guest's result.
    virtual int32_t UpdateFrame(int32_t animSpeed) = 0;
    // Cancels a pending change; None when forced, else Shutdown.
    virtual int32_t ShutdownStart(bool force);
    virtual void SerializeState(StateStream &p);
    // The common header of the dialog's parameter block (button swap at byte 8), or null.
    virtual const uint8_t *CommonParamAddr() const { return nullptr; }
    // True: Initialize becomes Running and Shutdown becomes None at the first query that sees them.
    virtual bool AutoAdvancesStatus() const { return true; }
    // The end of a fade-out: Finished, nothing pending.
    virtual void OnFadeOutDone();
    virtual int32_t InitStart(uint32_t paramAddr) = 0;
    // Only the screenshot dialog continues.
    virtual int32_t ContinueStart() { return 0; }

    // Applies a change that has come due, then reports; see AutoAdvancesStatus.
    DialogStatus PollStatus();

    // Read-only views for the utility module and tests.
    DialogStatus CurrentStatus() const { return static_cast<DialogStatus>(status); }
    uint32_t FadeValue() const { return fadeValue; }
    bool IsFading() const { return isFading; }
    uint64_t PendingStatusTicks() const { return pendingStatusTicks; }

protected:
    // delayUs <= 0: at once; otherwise newStatus takes effect delayUs of emulated time from now.
    void ScheduleStatus(DialogStatus newStatus, int64_t delayUs);
    void BeginInitStatus(int64_t delayUs);
    void BeginShutdownStatus(int64_t delayUs);
    // Refused until the dialog has finished unless forced; a forced one ends at once, otherwise
    // the status goes back to none delayUs later.
    int32_t ShutdownWhenFinished(bool force, int64_t delayUs);
    void SetStatus(DialogStatus newStatus) { status = static_cast<int32_t>(newStatus); }
    void CancelPendingStatus() { pendingStatusTicks = 0; }

    void SampleButtons();
    bool ButtonJustPressed(uint32_t mask) const;
    bool ButtonRepeating(uint32_t mask, int &counter, int startDelay, int interval);

    void BeginFade(bool in);
    void AdvanceFade(int32_t animSpeed);
    uint32_t FadedColor(uint32_t abgr) const;

    void BeginDraw();
    void FinishDraw();
    // which: kDialogHintConfirm | kDialogHintBack; caption (optional) replaces both texts.
    void DrawButtonHints(int which, const char *caption = nullptr);

    int32_t status = 0;
    int32_t pendingStatus = 0;
    uint64_t pendingStatusTicks = 0;
    uint32_t heldButtons = 0;
    uint32_t pressedButtons = 0;
    float fadeTimer = 0.0f;
    bool isFading = false;
    bool fadeIn = false;
    uint32_t fadeValue = 0;
    int32_t okButtonImg = 0;
    int32_t cancelButtonImg = 0;
    uint32_t okButtonFlag = 0;
    uint32_t cancelButtonFlag = 0;
};
