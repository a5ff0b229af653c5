/*
 * Runs the parts that all dialogs share: status, fade, buttons and common drawing. A status change
 * is either immediate or parked in a single pending slot, which PollStatus applies once emulated
 * time has reached it. The fade drives both input and output: while it runs, the button tests
 * report nothing, and fadeValue (0 to 255) scales the opacity of what is drawn here. When a
 * fade-out ends, AdvanceFade calls OnFadeOutDone, which moves the dialog to Finished, the status
 * an unforced ShutdownWhenFinished requires.
 */
#include "Core/Dialog/PSPDialog.h"

#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/Util/DaboDraw.h"
#include "common/ChunkFile.h"
#include "framework/util/i18n.h"

namespace {

constexpr float kScreenWidth = 480.0f;
constexpr float kScreenHeight = 272.0f;
// One thirtieth as the single-precision constant the fade steps by.
constexpr float kFadeStep = 0.033333335f;

constexpr float kConfirmHintX = 261.5f;
constexpr float kBackHintX = 183.5f;
constexpr float kHintImageSize = 11.5f;
constexpr float kHintTextScale = 0.55f;

// alpha must be at most 255, or its upper bits are lost in the shift.
uint32_t WithAlpha(uint32_t rgb, uint32_t alpha) {
    return (alpha << 24) | (rgb & 0x00FFFFFF);
}

}  // namespace

PSPDialog::PSPDialog() = default;
PSPDialog::~PSPDialog() = default;

int32_t PSPDialog::ShutdownStart(bool force) {
    // Without this, a change scheduled earlier could later overwrite the shutdown status.
    CancelPendingStatus();
    SetStatus(force ? DialogStatus::None : DialogStatus::Shutdown);
    return 0;
}

void PSPDialog::OnFadeOutDone() {
    SetStatus(DialogStatus::Finished);
    CancelPendingStatus();
}

// There is one slot, so a new change replaces a waiting one. Zero ticks mean that nothing is
// pending.
void PSPDialog::ScheduleStatus(DialogStatus newStatus, int64_t delayUs) {
    if (delayUs > 0) {
        pendingStatus = static_cast<int32_t>(newStatus);
        pendingStatusTicks = CoreTiming::CurrentTicks() + static_cast<uint64_t>(CoreTiming::UsToCycles(delayUs));
    } else {
        SetStatus(newStatus);
        pendingStatusTicks = 0;
    }
}

// The delay counts in full only where AutoAdvancesStatus returns false; otherwise the first
// PollStatus already moves on to Running. Initialize has to be set first, since a delay of zero or
// less sets Running at once.
void PSPDialog::BeginInitStatus(int64_t delayUs) {
    SetStatus(DialogStatus::Initialize);
    ScheduleStatus(DialogStatus::Running, delayUs);
}

void PSPDialog::BeginShutdownStatus(int64_t delayUs) {
    SetStatus(DialogStatus::Shutdown);
    ScheduleStatus(DialogStatus::None, delayUs);
}

int32_t PSPDialog::ShutdownWhenFinished(bool force, int64_t delayUs) {
    if (CurrentStatus() != DialogStatus::Finished && !force)
        return kDialogErrorWrongStatus;
    // The qualified call bypasses overrides; an override that uses this helper would otherwise
    // call itself without end.
    PSPDialog::ShutdownStart(force);
    if (!force)
        BeginShutdownStatus(delayUs);
    return 0;
}

DialogStatus PSPDialog::PollStatus() {
    // A due change takes effect only here, so CurrentStatus keeps showing the old status until
    // someone polls.
    if (pendingStatusTicks != 0 && CoreTiming::CurrentTicks() >= pendingStatusTicks) {
        status = pendingStatus;
        pendingStatusTicks = 0;
    }
    const DialogStatus seen = CurrentStatus();
    // The caller sees the old value once; the next query sees the advanced one.
    if (AutoAdvancesStatus()) {
        if (seen == DialogStatus::Shutdown)
            SetStatus(DialogStatus::None);
        else if (seen == DialogStatus::Initialize)
            SetStatus(DialogStatus::Running);
    }
    return seen;
}

void PSPDialog::SampleButtons() {
    heldButtons = __CtrlCurrentButtons();
    pressedButtons = __CtrlTakePressedButtons();
}

bool PSPDialog::ButtonJustPressed(uint32_t mask) const {
    return !isFading && (pressedButtons & mask) != 0;
}

// The caller keeps one counter per repeating button. It fires on multiples of interval from
// startDelay on: with 25 and 10, at counts 30, 40 and so on. Releasing the button or starting a
// fade resets it, and an interval of zero or less never fires.
bool PSPDialog::ButtonRepeating(uint32_t mask, int &counter, int startDelay, int interval) {
    if ((heldButtons & mask) != 0 && (__CtrlCurrentButtons() & mask) != 0 && !isFading) {
        counter++;
        return counter >= startDelay && interval > 0 && counter % interval == 0;
    }
    counter = 0;
    return false;
}

// fadeValue keeps its old value until the next AdvanceFade.
void PSPDialog::BeginFade(bool in) {
    isFading = true;
    fadeTimer = 0.0f;
    fadeIn = in;
}

void PSPDialog::AdvanceFade(int32_t animSpeed) {
    if (!isFading)
        return;
    // At speed 1 a fade takes about thirty calls.
    fadeTimer += static_cast<float>(animSpeed) * kFadeStep;
    if (fadeTimer >= 1.0f) {
        // Cleared before the hook runs, so that an override of OnFadeOutDone can begin another
        // fade.
        isFading = false;
        fadeValue = fadeIn ? 255 : 0;
        if (!fadeIn)
            OnFadeOutDone();
        return;
    }
    // Truncated: at half time the ramp is 127, which gives 127 fading in and 128 fading out.
    const uint32_t ramp = static_cast<uint32_t>(fadeTimer * 255.0f);
    fadeValue = fadeIn ? ramp : 255 - ramp;
}

// Scales the colour's own alpha: 128 at fadeValue 127 gives 128 * 127 / 255 = 63.
uint32_t PSPDialog::FadedColor(uint32_t abgr) const {
    return WithAlpha(abgr, (abgr >> 24) * fadeValue / 255);
}

void PSPDialog::BeginDraw() {
    DaboBeginList();
    // Dims the whole screen behind the dialog, with alpha 32 at full fade.
    DaboFillRect(0.0f, 0.0f, kScreenWidth, kScreenHeight, WithAlpha(0x000000, fadeValue * 32 / 255));
}

void PSPDialog::FinishDraw() {
    DaboEndList();
}

void PSPDialog::DrawButtonHints(int which, const char *caption) {
    // Declared at this level because both text pointers may refer to it until the drawing below is
    // done.
    char captionCopy[65];
    const char *confirmText;
    const char *backText;
    if (caption && caption[0] != '\0') {
        strncpy(captionCopy, caption, sizeof(captionCopy) - 1);
        // strncpy writes no NUL when the caption fills the 64 characters.
        captionCopy[sizeof(captionCopy) - 1] = '\0';
        confirmText = captionCopy;
        backText = captionCopy;
    } else {
        TranslationCategory &dialog = g_TranslationStore.GetCategory("Dialog");
        confirmText = dialog.Translate("Enter");
        backText = dialog.Translate("Back");
    }

    float confirmX = kConfirmHintX;
    float backX = kBackHintX;
    const uint8_t *header = CommonParamAddr();
    if (header) {
        uint32_t swap = 0;
        memcpy(&swap, header + 8, sizeof(swap));
        // Only the value 1 swaps, and it swaps the positions alone; each image stays with its
        // text. Without a header the default places hold.
        if (swap == 1) {
            confirmX = kBackHintX;
            backX = kConfirmHintX;
        }
    }

    // Each shadow is drawn before its white copy, slightly offset, so that it lies underneath.
    const uint32_t shadow = WithAlpha(0x000000, fadeValue * 128 / 255);
    const uint32_t white = WithAlpha(0xFFFFFF, fadeValue);
    if (which & kDialogHintConfirm) {
        DaboPutAtlasImage(okButtonImg, confirmX, 258.0f, kHintImageSize, kHintImageSize, shadow);
        DaboPutAtlasImage(okButtonImg, confirmX, 256.0f, kHintImageSize, kHintImageSize, white);
        DaboPutText(confirmText, confirmX + 15.5f, 254.0f, 0, kHintTextScale, shadow);
        DaboPutText(confirmText, confirmX + 14.5f, 252.0f, 0, kHintTextScale, white);
    }
    if (which & kDialogHintBack) {
        DaboPutText(backText, backX + 15.5f, 254.0f, 0, kHintTextScale, shadow);
        DaboPutText(backText, backX + 14.5f, 252.0f, 0, kHintTextScale, white);
        DaboPutAtlasImage(cancelButtonImg, backX, 258.0f, kHintImageSize, kHintImageSize, shadow);
        DaboPutAtlasImage(cancelButtonImg, backX, 256.0f, kHintImageSize, kHintImageSize, white);
    }
}

// The order and sizes of these transfers are the saved format, so new fields belong at the end
// under a higher version.
void PSPDialog::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("PSPDialog", 1, 2);
    if (!section)
        return;
    p.Transfer(&status, sizeof(status));
    p.Transfer(&heldButtons, sizeof(heldButtons));
    p.Transfer(&pressedButtons, sizeof(pressedButtons));
    p.Transfer(&fadeTimer, sizeof(fadeTimer));
    p.Transfer(&isFading, sizeof(isFading));
    p.Transfer(&fadeIn, sizeof(fadeIn));
    p.Transfer(&fadeValue, sizeof(fadeValue));
    p.Transfer(&okButtonImg, sizeof(okButtonImg));
    p.Transfer(&cancelButtonImg, sizeof(cancelButtonImg));
    p.Transfer(&okButtonFlag, sizeof(okButtonFlag));
    p.Transfer(&cancelButtonFlag, sizeof(cancelButtonFlag));
    if (section.Version() >= 2) {
        p.Transfer(&pendingStatus, sizeof(pendingStatus));
        p.Transfer(&pendingStatusTicks, sizeof(pendingStatusTicks));
    } else {
        // Version 1 holds no pending change; clearing the ticks keeps one from before the load
        // from firing.
        pendingStatusTicks = 0;
    }
}
