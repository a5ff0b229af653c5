#pragma once

// The screenshot utility without a picture: it walks through the statuses the guest waits for,
// and in the continue mode holds until the guest continues it.

#include <cstdint>

#include "Core/Dialog/PSPDialog.h"

// The block sizes the guest's firmware versions use.
constexpr uint32_t kScreenshotSizeSmall = 436;
constexpr uint32_t kScreenshotSizeMedium = 928;
constexpr uint32_t kScreenshotSizeLarge = 932;
constexpr uint32_t kScreenshotOffsetMode = 48;
constexpr int32_t kScreenshotModeContinue = 100;
constexpr int32_t kScreenshotErrorBadPointer = static_cast<int32_t>(0x80000103);

class PSPScreenshotDialog : public PSPDialog {
public:
    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ContinueStart() override;
    void SerializeState(StateStream &p) override;

    int32_t Mode() const { return mode; }
    uint32_t RequestAddr() const { return requestAddr; }

private:
    int32_t mode = 0;
    uint32_t requestAddr = 0;
};
