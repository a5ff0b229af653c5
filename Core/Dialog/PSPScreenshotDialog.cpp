/*
 * Runs the screenshot utility as a chain of statuses. InitStart checks the guest's block, keeps
 * its mode word and schedules Initialize; each UpdateFrame then moves at most one step, from
 * Initialize to Running to Finished to Shutdown. When the mode is 100, Running leads to
 * ScreenshotContinue instead, where frames change nothing until ContinueStart sets Finished. A new
 * start is accepted only from None or Shutdown.
 */
#include "Core/Dialog/PSPScreenshotDialog.h"

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

int32_t PSPScreenshotDialog::InitStart(uint32_t paramAddr) {
    if (CurrentStatus() != DialogStatus::None && CurrentStatus() != DialogStatus::Shutdown) {
        ERROR_LOG(Hle, "sceUtilityScreenshotInitStart(%08x): invalid status", paramAddr);
        CompatReport::SendMessage("sceUtilityScreenshotInitStart(%08x): invalid status", paramAddr);
        return kDialogErrorWrongStatus;
    }
    // Stored before the checks, so a start refused for its pointer or size still changes
    // requestAddr, while mode keeps its old value.
    requestAddr = paramAddr;
    if (!IsValidGuestRange(paramAddr, 4)) {
        ERROR_LOG(Hle, "sceUtilityScreenshotInitStart(%08x): invalid pointer", paramAddr);
        CompatReport::SendMessage("sceUtilityScreenshotInitStart(%08x): invalid pointer", paramAddr);
        return kScreenshotErrorBadPointer;
    }
    // The size word must be readable before it can decide how much of the block is checked next.
    const uint32_t size = ReadGuestU32(paramAddr);
    if (size != kScreenshotSizeSmall && size != kScreenshotSizeMedium && size != kScreenshotSizeLarge) {
        ERROR_LOG(Hle, "sceUtilityScreenshotInitStart(%08x): invalid size %d", paramAddr, static_cast<int>(size));
        CompatReport::SendMessage("sceUtilityScreenshotInitStart(%08x): invalid size %d", paramAddr,
                                  static_cast<int>(size));
        return kDialogErrorBadParamSize;
    }
    // A block that its own size word runs out of guest memory is as bad as a wild pointer.
    if (!IsValidGuestRange(paramAddr, size)) {
        ERROR_LOG(Hle, "sceUtilityScreenshotInitStart(%08x): invalid pointer", paramAddr);
        CompatReport::SendMessage("sceUtilityScreenshotInitStart(%08x): invalid pointer", paramAddr);
        return kScreenshotErrorBadPointer;
    }
    // The smallest accepted size, 436, reaches past offset 48, so the range check above covers
    // this read.
    mode = static_cast<int32_t>(ReadGuestU32(paramAddr + kScreenshotOffsetMode));
    ScheduleStatus(DialogStatus::Initialize, 0);
    return 0;
}

int32_t PSPScreenshotDialog::UpdateFrame(int32_t) {
    switch (CurrentStatus()) {
    case DialogStatus::Initialize:
        SetStatus(DialogStatus::Running);
        break;
    case DialogStatus::Running:
        SetStatus(mode == kScreenshotModeContinue ? DialogStatus::ScreenshotContinue : DialogStatus::Finished);
        break;
    case DialogStatus::Finished:
        SetStatus(DialogStatus::Shutdown);
        break;
    default:
        break;
    }
    return 0;
}

int32_t PSPScreenshotDialog::ContinueStart() {
    if (CurrentStatus() != DialogStatus::ScreenshotContinue)
        return kDialogErrorWrongStatus;
    SetStatus(DialogStatus::Finished);
    return 0;
}

void PSPScreenshotDialog::SerializeState(StateStream &p) {
    PSPDialog::SerializeState(p);
    StateSection section = p.BeginSectionRange("PSPScreenshotDialog", 0, 2);
    if (!section)
        return;
    p.Transfer(&mode, sizeof(mode));
    // Sections below version 2 hold no address; loading one leaves requestAddr as it was.
    if (section.Version() >= 2)
        p.Transfer(&requestAddr, sizeof(requestAddr));
}
