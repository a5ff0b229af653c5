#pragma once

// The dialogs the utility module owns that are not built yet, under their final names. Each one
// refuses to start (an Error line and a problem report, status stays None), so its calls answer
// as a dialog that never runs: updates see the wrong status and status queries see None. The
// dialog that arrives replaces its class here with its own header.

#include <cstdint>

#include "Core/Dialog/PSPDialog.h"

class PendingDialog : public PSPDialog {
public:
    explicit PendingDialog(const char *startCall) : startCall_(startCall) {}
    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;

private:
    const char *startCall_;
};

class PSPOskDialog : public PendingDialog {
public:
    PSPOskDialog() : PendingDialog("sceUtilityOskInitStart") {}
};

class PSPScreenshotDialog : public PendingDialog {
public:
    PSPScreenshotDialog() : PendingDialog("sceUtilityScreenshotInitStart") {}
    int32_t ContinueStart() override { return kDialogErrorWrongStatus; }
};

class PSPGamedataInstallDialog : public PendingDialog {
public:
    PSPGamedataInstallDialog() : PendingDialog("sceUtilityGamedataInstallInitStart") {}
    int32_t Abort() { return kDialogErrorWrongStatus; }
};
