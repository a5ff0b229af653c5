/*
 * Turns the guest's parameter block into a set of display flags and a text, then draws from those
 * each frame. InitStart copies the block into request, checks its options and fills displayFlags
 * and messageText. UpdateFrame samples the buttons, draws, stores the answer in request and copies
 * the block back to the guest. A refused block does not fail the start: it is marked kInvalid and
 * ended by the first running frame, the same way as an aborted dialog.
 */
#include "Core/Dialog/PSPMsgDialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "Core/Util/DaboDraw.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/Utf8.h"
#include "framework/util/i18n.h"

namespace {

constexpr int64_t kInitDelayUs = 300000;
constexpr int64_t kShutdownDelayUs = 26000;

constexpr float kTextScale = 0.65f;
constexpr int kAlignCentred = kDaboAlignHCenter | kDaboAlignVCenter;
constexpr uint32_t kBackgroundColor = 0xC0C8B2AC;
constexpr uint32_t kButtonBoxColor = 0x6DCFCFCF;
constexpr uint32_t kShadowColor = 0x80000000;
constexpr uint32_t kTextColor = 0xFFFFFFFF;

}  // namespace

// Goes through memcpy because request is a plain byte array with no promised alignment for a
// 32-bit read. The offset may be at most 704, four bytes before the end of the block.
uint32_t PSPMsgDialog::RequestWord(uint32_t offset) const {
    uint32_t value;
    memcpy(&value, request + offset, sizeof(value));
    return value;
}

// Changes only the local copy; the guest sees the value after the next CopyRequestBack.
void PSPMsgDialog::SetRequestWord(uint32_t offset, uint32_t value) {
    memcpy(request + offset, &value, sizeof(value));
}

uint32_t PSPMsgDialog::RequestSize() const {
    return std::min(RequestWord(0), kMsgDialogSizeLong);
}

// A dialog that is already active and an invalid address both return 0 without starting anything,
// so 0 alone does not prove that the dialog runs.
int32_t PSPMsgDialog::InitStart(uint32_t paramAddr) {
    if (PollStatus() != DialogStatus::None) {
        ERROR_LOG(Util, "sceUtilityMsgDialogInitStart: invalid status");
        CompatReport::SendMessage("sceUtilityMsgDialogInitStart: invalid status");
        return 0;
    }

    requestAddr = paramAddr;
    if (!IsValidGuestAddress(paramAddr))
        return 0;
    // The whole block as its size word gives it must be readable before any of it is taken.
    if (!IsValidGuestRange(paramAddr, 4))
        return kDialogErrorBadParamSize;
    // The cap equals the size of request, so the copy below cannot run past it whatever the
    // guest's size word says.
    const uint32_t size = std::min(ReadGuestU32(paramAddr), kMsgDialogSizeLong);
    if (!IsValidGuestRange(paramAddr, size)) {
        ERROR_LOG(Util, "sceUtilityMsgDialogInitStart: block of %u bytes at %08x leaves guest memory", size,
                  paramAddr);
        return kDialogErrorBadParamSize;
    }
    // A short block fills only the first 580 bytes; clearing makes the two caption fields behind
    // them read as empty.
    memset(request, 0, sizeof(request));
    CopyFromGuest(request, paramAddr, size);

    // This is the guest's own size word, not the capped size. A word of 1000 has 708 bytes copied
    // but equals neither known form, so the rules tied to a form do not apply to it.
    const uint32_t blockSize = RequestWord(0);
    const uint32_t mode = RequestWord(kMsgDialogOffsetMode);
    const uint32_t errorCode = RequestWord(kMsgDialogOffsetErrorCode);
    const uint32_t options = RequestWord(kMsgDialogOffsetOptions);
    // Only reports the unknown bits; whether they are refused depends on the tests below. Option
    // 0x40 is refused in a long block or a short text block, but a short error-code block passes
    // with it.
    if ((options & ~kMsgOptionsLong) != 0) {
        ERROR_LOG(Util, "PSPMsgDialog options not coded : 0x%08x", options);
        CompatReport::SendMessage("PSPMsgDialog options not coded : 0x%08x", options);
    }

    displayFlags = 0;
    uint32_t invalidResult = 0;
    // An error-code dialog needs the top bit set: 0x80110501 is accepted, 5 is not. In the long
    // form, kMsgOptionNoFirst makes sense only with Yes/No buttons, so 0x100 alone is refused and
    // 0x110 passes.
    if (mode == 0 && (errorCode & 0x80000000) == 0)
        invalidResult = kMsgResultBadErrorCode;
    else if (blockSize == kMsgDialogSizeShort && mode == 1 && (options & ~kMsgOptionsShortText) != 0)
        invalidResult = kMsgResultBadOptions;
    else if (blockSize == kMsgDialogSizeLong && (options & kMsgOptionNoFirst) != 0 && (options & kMsgOptionYesNo) == 0)
        invalidResult = kMsgResultBadOptions;
    else if (blockSize == kMsgDialogSizeLong && (options & ~kMsgOptionsLong) != 0)
        invalidResult = kMsgResultBadOptions;

    // The start still goes on and returns 0. The guest finds the result code in its block once
    // UpdateFrame handles kInvalid.
    if (invalidResult != 0) {
        displayFlags = kInvalid;
        SetRequestWord(kMsgDialogOffsetResult, invalidResult);
    } else {
        const bool isLong = blockSize == kMsgDialogSizeLong;
        yesNoSelection = 1;
        if (mode == 1)
            displayFlags |= kShowText;
        else if (mode == 0)
            displayFlags |= kShowErrorCode;
        // The long form allows Yes/No in either mode, the short form only with a text message.
        if ((options & kMsgOptionYesNo) != 0 && (isLong || (blockSize == kMsgDialogSizeShort && mode == 1)))
            displayFlags |= kShowYesNo;
        // Starts the selection on No, which is 0; the default of 1 is Yes.
        if ((options & kMsgOptionNoFirst) != 0) {
            displayFlags |= kNoFirst;
            yesNoSelection = 0;
        }
        // Sets the selection back to 1, because an OK press is reported through the same variable
        // as Yes and would otherwise be answered as 2 when kMsgOptionNoFirst is set too.
        if (isLong && (options & kMsgOptionOk) != 0) {
            displayFlags |= kShowOk;
            yesNoSelection = 1;
        }
        if (displayFlags & (kShowYesNo | kShowOk))
            displayFlags |= kHasConfirm;
        // Back is available by default; only a long block can switch it off.
        if (!(isLong && (options & kMsgOptionNoBack) != 0))
            displayFlags |= kHasBack;
        if (options & kMsgOptionNoSound)
            displayFlags |= kNoSound;
    }

    if (mode == 0) {
        snprintf(messageText, sizeof(messageText), "Error code: %08x", errorCode);
    } else {
        // Copies 511 of the field's 512 bytes and ends them with a zero, so a message without a
        // terminator is still a valid string and merely loses its last byte.
        memcpy(messageText, request + kMsgDialogOffsetMessage, sizeof(messageText) - 1);
        messageText[sizeof(messageText) - 1] = '\0';
    }

    BeginInitStatus(kInitDelayUs);
    SampleButtons();
    BeginFade(true);
    return 0;
}

// Draws the text and its buttons, and also moves the Yes/No selection, so it has to run after
// SampleButtons. The layout grows from the middle: two lines of height 20 give a halfHeight of 20,
// with rules at 105 and 180, or at 92 and 193 when Yes/No buttons need room.
void PSPMsgDialog::DrawMessage() {
    const bool yesNo = (displayFlags & kShowYesNo) != 0;
    const bool ok = (displayFlags & kShowOk) != 0;
    TranslationCategory &dialog = g_TranslationStore.GetCategory("Dialog");

    // Text with four or more non-ASCII characters gets wider lines. The same width must be used
    // for measuring and for drawing, or the rules would not fit the text.
    const float wrapWidth = Utf8CountNonAscii(messageText) >= 4 ? 372.0f : 300.0f;
    float lineHeight = 0.0f;
    int lines = 0;
    DaboTextExtent(nullptr, &lineHeight, &lines, messageText, kTextScale, kDaboWrapWords, static_cast<int>(wrapWidth));
    const float halfHeight = static_cast<float>(lines) * lineHeight / 2.0f;

    float textY = 140.0f;
    float upperRule = 125.0f - halfHeight;
    float lowerRule = halfHeight + 160.0f;

    if (yesNo) {
        const float selected = yesNoSelection == 1 ? 204.0f : 273.0f;
        DaboFillRect(selected - 15.0f, halfHeight + 140.0f, selected + 15.0f, halfHeight + 156.0f,
                     FadedColor(kButtonBoxColor));
        const char *yes = dialog.Translate("Yes");
        const char *no = dialog.Translate("No");
        // Shadows are drawn first, one unit right and two down, so that the bright text lies on
        // top of them.
        DaboPutText(yes, 204.0f, halfHeight + 149.0f, kAlignCentred, kTextScale, FadedColor(kShadowColor));
        DaboPutText(no, 273.0f, halfHeight + 149.0f, kAlignCentred, kTextScale, FadedColor(kShadowColor));
        DaboPutText(yes, 203.0f, halfHeight + 147.0f, kAlignCentred, kTextScale, FadedColor(kTextColor));
        DaboPutText(no, 272.0f, halfHeight + 147.0f, kAlignCentred, kTextScale, FadedColor(kTextColor));
        // The selection does not wrap around: Left works only from No and Right only from Yes. The
        // highlight is already drawn by now, so a move shows in the next frame.
        if (ButtonJustPressed(kDialogButtonLeft) && yesNoSelection == 0)
            yesNoSelection = 1;
        else if (ButtonJustPressed(kDialogButtonRight) && yesNoSelection == 1)
            yesNoSelection = 0;
        textY = 127.0f;
        upperRule -= 13.0f;
        lowerRule = halfHeight + 173.0f;
    }
    if (ok) {
        DaboFillRect(225.0f, halfHeight + 140.0f, 255.0f, halfHeight + 156.0f, FadedColor(kButtonBoxColor));
        const char *okText = dialog.Translate("OK");
        DaboPutText(okText, 240.0f, halfHeight + 149.0f, kAlignCentred, kTextScale, FadedColor(kShadowColor));
        DaboPutText(okText, 239.0f, halfHeight + 147.0f, kAlignCentred, kTextScale, FadedColor(kTextColor));
        textY = 127.0f;
        upperRule -= 13.0f;
        lowerRule = halfHeight + 173.0f;
    }

    DaboPutWrappedText(messageText, 241.0f, textY + 2.0f, wrapWidth, kAlignCentred, kTextScale,
                       FadedColor(kShadowColor));
    DaboPutWrappedText(messageText, 240.0f, textY, wrapWidth, kAlignCentred, kTextScale, FadedColor(kTextColor));
    DaboFillRect(40.0f, upperRule, 440.0f, upperRule + 1.0f, FadedColor(kTextColor));
    DaboFillRect(40.0f, lowerRule, 440.0f, lowerRule + 1.0f, FadedColor(kTextColor));
}

int32_t PSPMsgDialog::UpdateFrame(int32_t animSpeed) {
    if (CurrentStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;

    // Ends the dialog without drawing. Returning here also keeps the refusal code in the result
    // field, which a drawn frame sets to 0.
    if (displayFlags & (kInvalid | kAborted)) {
        SetStatus(DialogStatus::Finished);
        CopyRequestBack();
        return 0;
    }

    SampleButtons();
    AdvanceFade(animSpeed);

    if (RequestWord(kMsgDialogOffsetButtonSwap) == 1) {
        okButtonImg = kDialogImageCross;
        okButtonFlag = kDialogButtonCross;
        cancelButtonImg = kDialogImageCircle;
        cancelButtonFlag = kDialogButtonCircle;
    } else {
        okButtonImg = kDialogImageCircle;
        okButtonFlag = kDialogButtonCircle;
        cancelButtonImg = kDialogImageCross;
        cancelButtonFlag = kDialogButtonCross;
    }

    BeginDraw();
    DaboFillRect(0.0f, 0.0f, 480.0f, 272.0f, FadedColor(kBackgroundColor));
    // A mode other than 0 or 1 sets neither flag, leaving just the background and the button
    // hints.
    if (displayFlags & (kShowText | kShowErrorCode))
        DrawMessage();

    const bool isLong = RequestWord(0) == kMsgDialogSizeLong;
    // The extra byte holds a terminator, as the guest may fill all 64 bytes of a caption.
    char caption[kMsgDialogCaptionBytes + 1];
    if (displayFlags & (kShowOk | kHasConfirm)) {
        const char *text = nullptr;
        if (isLong) {
            memcpy(caption, request + kMsgDialogOffsetConfirmCaption, kMsgDialogCaptionBytes);
            caption[kMsgDialogCaptionBytes] = '\0';
            text = caption;
        }
        DrawButtonHints(kDialogHintConfirm, text);
    }
    if (displayFlags & kHasBack) {
        const char *text = nullptr;
        if (isLong) {
            memcpy(caption, request + kMsgDialogOffsetBackCaption, kMsgDialogCaptionBytes);
            caption[kMsgDialogCaptionBytes] = '\0';
            text = caption;
        }
        DrawButtonHints(kDialogHintBack, text);
    }

    // Back is tested first and wins when both buttons go down in the same frame.
    if (ButtonJustPressed(cancelButtonFlag) && (displayFlags & kHasBack)) {
        const uint32_t size = RequestWord(0);
        const bool answersBack =
            size == kMsgDialogSizeLong || (size == kMsgDialogSizeShort && (displayFlags & kShowYesNo));
        // The answer is 3 for a long block or a short one with Yes/No; a short block that only
        // shows a message or error gets 0.
        SetRequestWord(kMsgDialogOffsetButtonPressed, answersBack ? 3 : 0);
        BeginFade(false);
    } else if (ButtonJustPressed(okButtonFlag) && (displayFlags & kHasConfirm)) {
        // Yes and OK both give 1, No gives 2.
        SetRequestWord(kMsgDialogOffsetButtonPressed, yesNoSelection == 1 ? 1 : 2);
        BeginFade(false);
    }
    FinishDraw();
    SetRequestWord(kMsgDialogOffsetResult, 0);

    CopyRequestBack();
    return 0;
}

void PSPMsgDialog::CopyRequestBack() {
    const uint32_t size = RequestSize();
    // The block was checked at the start; the check here keeps a restored state honest too.
    if (IsValidGuestRange(requestAddr, size))
        CopyHostToGuestChecked(requestAddr, request, size);
}

// Only sets a flag; the next UpdateFrame sees it, sets Finished and writes the block back.
int32_t PSPMsgDialog::Abort() {
    if (CurrentStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;
    displayFlags |= kAborted;
    return 0;
}

int32_t PSPMsgDialog::ShutdownStart(bool force) { return ShutdownWhenFinished(force, kShutdownDelayUs); }

void PSPMsgDialog::SerializeState(StateStream &p) {
    PSPDialog::SerializeState(p);
    StateSection section = p.BeginSection("PSPMsgDialog", 1);
    if (!section)
        return;
    p.Transfer(&displayFlags, sizeof(displayFlags));
    p.Transfer(request, sizeof(request));
    p.Transfer(&requestAddr, sizeof(requestAddr));
    p.Transfer(messageText, sizeof(messageText));
    // A loaded text may lack its terminator, and DrawMessage passes it on as a C string. When
    // saving, the last byte is already zero.
    messageText[sizeof(messageText) - 1] = '\0';
    p.Transfer(&yesNoSelection, sizeof(yesNoSelection));
}
