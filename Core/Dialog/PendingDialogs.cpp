/*
 * Refuses every start with the wrong-status error after logging and reporting the stored call
 * name, and answers each frame update with the same error.
 */
#include "Core/Dialog/PendingDialogs.h"

#include "Core/HLE/CompatReport.h"
#include "common/Log.h"

int32_t PendingDialog::InitStart(uint32_t paramAddr) {
    ERROR_LOG(Util, "UNIMPL %s(%08x): dialog not available", startCall_, paramAddr);
    CompatReport::SendMessage("UNIMPL %s(%08x): dialog not available", startCall_, paramAddr);
    return kDialogErrorWrongStatus;
}

int32_t PendingDialog::UpdateFrame(int32_t) {
    return kDialogErrorWrongStatus;
}
