#pragma once

// The message dialog: a message or an error code, with optional Yes/No or OK buttons and a back
// button; reports the user's choice in the guest's parameter block.

#include <cstdint>

#include "Core/Dialog/PSPDialog.h"

// The two forms of the guest's parameter block, by its size word.
constexpr uint32_t kMsgDialogSizeShort = 580;
constexpr uint32_t kMsgDialogSizeLong = 708;

// Offsets in the parameter block.
constexpr uint32_t kMsgDialogOffsetButtonSwap = 8;
constexpr uint32_t kMsgDialogOffsetResult = 48;
constexpr uint32_t kMsgDialogOffsetMode = 52;
constexpr uint32_t kMsgDialogOffsetErrorCode = 56;
constexpr uint32_t kMsgDialogOffsetMessage = 60;
constexpr uint32_t kMsgDialogOffsetOptions = 572;
constexpr uint32_t kMsgDialogOffsetButtonPressed = 576;
constexpr uint32_t kMsgDialogOffsetConfirmCaption = 580;
constexpr uint32_t kMsgDialogOffsetBackCaption = 644;
constexpr uint32_t kMsgDialogMessageBytes = 512;
constexpr uint32_t kMsgDialogCaptionBytes = 64;

// Option bits.
constexpr uint32_t kMsgOptionNoSound = 0x02;
constexpr uint32_t kMsgOptionYesNo = 0x10;
constexpr uint32_t kMsgOptionOk = 0x20;
constexpr uint32_t kMsgOptionNoBack = 0x80;
constexpr uint32_t kMsgOptionNoFirst = 0x100;
constexpr uint32_t kMsgOptionsLong = 0x1B3;
constexpr uint32_t kMsgOptionsShortText = 0x111;

// Result field values for a block the dialog refuses.
constexpr uint32_t kMsgResultBadOptions = 0x80110501;
constexpr uint32_t kMsgResultBadErrorCode = 0x80110502;

class PSPMsgDialog : public PSPDialog {
public:
    // displayFlags bits.
    static constexpr uint32_t kShowText = 0x001;
    static constexpr uint32_t kShowErrorCode = 0x002;
    static constexpr uint32_t kShowYesNo = 0x004;
    static constexpr uint32_t kNoFirst = 0x008;
    static constexpr uint32_t kShowOk = 0x010;
    static constexpr uint32_t kHasConfirm = 0x020;
    static constexpr uint32_t kHasBack = 0x040;
    static constexpr uint32_t kNoSound = 0x080;
    static constexpr uint32_t kInvalid = 0x100;
    static constexpr uint32_t kAborted = 0x200;

    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ShutdownStart(bool force) override;
    void SerializeState(StateStream &p) override;
    const uint8_t *CommonParamAddr() const override { return request; }
    bool AutoAdvancesStatus() const override { return false; }
    int32_t Abort();

    uint32_t DisplayFlags() const { return displayFlags; }
    const char *MessageText() const { return messageText; }
    int32_t YesNoSelection() const { return yesNoSelection; }

private:
    uint32_t RequestWord(uint32_t offset) const;
    void SetRequestWord(uint32_t offset, uint32_t value);
    uint32_t RequestSize() const;
    void DrawMessage();
    void CopyRequestBack();

    uint32_t displayFlags = 0;
    uint8_t request[kMsgDialogSizeLong] = {};
    uint32_t requestAddr = 0;
    char messageText[kMsgDialogMessageBytes] = {};
    int32_t yesNoSelection = 1;
};
