#pragma once

// The network-configuration dialog: for an Internet connection it shows a notice that only the
// ad-hoc network is there and waits for the confirm button; for the ad-hoc actions it creates or
// joins the group named in the guest's record through ad-hoc control, without drawing.

#include <cstdint>

#include "Core/Dialog/PSPDialog.h"

// The part of the guest's parameter block the dialog keeps.
constexpr uint32_t kNetconfBlockBytes = 68;
constexpr uint32_t kNetconfOffsetAction = 48;
constexpr uint32_t kNetconfOffsetAdhocRecord = 52;
// The first bytes of the ad-hoc record: the group name.
constexpr uint32_t kNetconfGroupNameBytes = 8;

// An ad-hoc action whose group ad-hoc control refused.
constexpr int32_t kNetconfErrorAdhocFailed = -1;

class PSPNetconfigDialog : public PSPDialog {
public:
    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ShutdownStart(bool force) override;
    void SerializeState(StateStream &p) override;

    uint32_t Action() const { return RequestWord(kNetconfOffsetAction); }

private:
    uint32_t RequestWord(uint32_t offset) const;
    void DrawNotice();

    uint8_t request[kNetconfBlockBytes] = {};
};
