/*
 * Serves two kinds of request, told apart by the action word of the guest's block. Internet
 * actions show a notice that the feature is unsupported and wait for the OK button; ad-hoc actions
 * draw nothing and create a group from a record the guest points to. UpdateFrame moves the status
 * itself, one step per call, from Initialize through Running and Finished to Shutdown. The copy in
 * request is only read after InitStart fills it.
 */
#include "Core/Dialog/PSPNetconfigDialog.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/sceNetAdhoc.h"
#include "Core/MemMap.h"
#include "Core/Util/DaboDraw.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/util/i18n.h"

namespace {

constexpr uint32_t kBannerColor = 0x65636358;
constexpr uint32_t kBackgroundColor = 0x63636363;
constexpr uint32_t kWhite = 0xFFFFFFFF;

bool IsInternetAction(uint32_t action) {
    return action == 0 || action == 1;
}

// An action such as 3 belongs to neither group, and a running dialog then draws nothing and keeps
// its status.
bool IsAdhocAction(uint32_t action) {
    return action == 2 || action == 4 || action == 5;
}

}  // namespace

uint32_t PSPNetconfigDialog::RequestWord(uint32_t offset) const {
    uint32_t value;
    memcpy(&value, request + offset, sizeof(value));
    return value;
}

// Shutdown is accepted as well as None because UpdateFrame moves a finished dialog to Shutdown and
// goes no further; without it a second start could be refused.
int32_t PSPNetconfigDialog::InitStart(uint32_t paramAddr) {
    const DialogStatus current = CurrentStatus();
    if (current != DialogStatus::None && current != DialogStatus::Shutdown)
        return kDialogErrorWrongStatus;

    // The size word and then the whole block it names must lie in guest memory before any of it
    // is taken.
    if (!IsValidGuestRange(paramAddr, 4)) {
        ERROR_LOG(Util, "sceUtilityNetconfInitStart: no parameter block at %08x", paramAddr);
        return kDialogErrorBadParamSize;
    }
    const uint32_t size = std::min(ReadGuestU32(paramAddr), kNetconfBlockBytes);
    if (!IsValidGuestRange(paramAddr, size)) {
        ERROR_LOG(Util, "sceUtilityNetconfInitStart: block of %u bytes at %08x leaves guest memory", size,
                  paramAddr);
        return kDialogErrorBadParamSize;
    }
    // Fields beyond a short block read as zeros. A block that ends before its action word
    // therefore has action 0, which shows the notice.
    memset(request, 0, sizeof(request));
    CopyFromGuest(request, paramAddr, size);

    // No delay is scheduled here: the first UpdateFrame call turns Initialize into Running.
    SetStatus(DialogStatus::Initialize);
    SampleButtons();
    BeginFade(true);
    return 0;
}

// Must be called between BeginDraw and FinishDraw, after UpdateFrame has chosen okButtonImg. The
// full-screen tint is drawn after the banner and so covers it too, while the notice and the OK
// hint stay on top.
void PSPNetconfigDialog::DrawNotice() {
    TranslationCategory &dialog = g_TranslationStore.GetCategory("Dialog");
    TranslationCategory &error = g_TranslationStore.GetCategory("Error");

    DaboFillRect(0.0f, 0.0f, 480.0f, 23.0f, FadedColor(kBannerColor));
    // One texel of the bound atlas, stretched into the banner's square.
    DaboPutImage(10.0f, 6.0f, 12.0f, 12.0f, 1.0f, 10.0f, 1.0f, 10.0f, 10, 10, FadedColor(kWhite));
    DaboPutText(dialog.Translate("Network Connection"), 30.0f, 11.0f, kDaboAlignVCenter, 0.6f, FadedColor(kWhite));

    DaboFillRect(0.0f, 0.0f, 480.0f, 272.0f, FadedColor(kBackgroundColor));
    const char *notice = error.Translate(
        "ZANTORDoesNotSupportInternet",
        "ZANTOR currently does not support connecting to the Internet for DLC, PSN, or game updates.");
    DaboPutWrappedText(notice, 241.0f, 132.0f, 254.0f, kDaboAlignHCenter | kDaboAlignVCenter, 0.5f,
                       FadedColor(kWhite));
    DaboPutAtlasImage(okButtonImg, 195.0f, 250.0f, 20.0f, 20.0f, FadedColor(kWhite));
    DaboPutText(dialog.Translate("OK"), 225.0f, 252.0f, 0, 0.5f, FadedColor(kWhite));
}

int32_t PSPNetconfigDialog::UpdateFrame(int32_t animSpeed) {
    SampleButtons();
    // The confirm button comes from the user's configuration, not from the guest's block, and is
    // read again each frame so that a changed setting takes effect at once.
    if (g_Config.iButtonPreference == 1) {
        okButtonImg = kDialogImageCross;
        okButtonFlag = kDialogButtonCross;
    } else {
        okButtonImg = kDialogImageCircle;
        okButtonFlag = kDialogButtonCircle;
    }

    const uint32_t action = RequestWord(kNetconfOffsetAction);
    // The status is read once per call, so a step made in one case is acted on in the next call.
    switch (CurrentStatus()) {
    case DialogStatus::Initialize:
        SetStatus(DialogStatus::Running);
        break;
    case DialogStatus::Running:
        if (IsInternetAction(action)) {
            AdvanceFade(animSpeed);
            BeginDraw();
            DrawNotice();
            if (ButtonJustPressed(okButtonFlag)) {
                BeginFade(false);
                // The frame is still completed by FinishDraw after this change of status.
                SetStatus(DialogStatus::Finished);
            }
            FinishDraw();
        } else if (IsAdhocAction(action)) {
            // The record is a guest address. If the name it should hold is not in guest memory,
            // the dialog stays Running and tries again on the next call.
            const uint32_t record = RequestWord(kNetconfOffsetAdhocRecord);
            // Ad-hoc control reads the whole group name from the record.
            if (!IsValidGuestRange(record, kNetconfGroupNameBytes))
                break;
            // Force is needed because the status is still Running, which ShutdownStart would
            // otherwise refuse. On success the status is then set to Finished; on failure it stays
            // as the shutdown left it and the error goes to the caller.
            ShutdownStart(true);
            if (sceNetAdhocctlCreate(record) != 0)
                return kNetconfErrorAdhocFailed;
            SetStatus(DialogStatus::Finished);
        }
        break;
    case DialogStatus::Finished:
        SetStatus(DialogStatus::Shutdown);
        break;
    default:
        break;
    }
    return 0;
}

int32_t PSPNetconfigDialog::ShutdownStart(bool force) {
    if (CurrentStatus() != DialogStatus::Finished && !force)
        return kDialogErrorWrongStatus;
    return PSPDialog::ShutdownStart(force);
}

void PSPNetconfigDialog::SerializeState(StateStream &p) {
    PSPDialog::SerializeState(p);
    StateSection section = p.BeginSectionRange("PSPNetconfigDialog", 0, 1);
    if (!section)
        return;
    // The action and the record address live only in these bytes, so a dialog restored while
    // running needs them to know what to do.
    p.Transfer(request, sizeof(request));
}
