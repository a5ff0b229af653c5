/*
 * Carries out a guest's save data request, with screens the user steps through or directly, and
 * does the file work on a worker thread. InitStart copies the request into host memory and picks
 * the first screen from its mode. UpdateFrame then takes in guest changes and runs one screen per
 * frame, and copies the request with its result back once the dialog finishes. The screen number
 * and the job status are what the two threads share to follow a job, and paramLock guards the
 * bound parameters. A thread must be joined before that lock is taken, because the worker holds it
 * for its whole job.
 */
#include "Core/Dialog/PSPSaveDialog.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/SystemText.h"
#include "framework/util/i18n.h"

namespace {

constexpr uint32_t kRequestBytes = sizeof(SavedataRequest);
constexpr int64_t kInitDelayUs = 200000;
constexpr int64_t kShutdownDelayUs = 2000;

// InitStart copies this many bytes straight into SavedataRequest, so a size added here must fit
// that structure.
bool AcceptedSize(uint32_t size) {
    return size == 1480 || size == 1500 || size == 1536;
}

// A translation in "Dialog"; a backslash-n in the default text is a line break.
std::string DialogText(const char *key, const char *defaultText = nullptr) {
    const char *source = g_TranslationStore.GetCategory("Dialog").Translate(key, defaultText);
    std::string text;
    for (const char *c = source; *c; ++c) {
        // Looking one character ahead stays inside the string, because after the last character
        // comes the terminator. The second step of c skips the "n".
        if (c[0] == '\\' && c[1] == 'n') {
            text.push_back('\n');
            ++c;
        } else {
            text.push_back(*c);
        }
    }
    return text;
}

}  // namespace

PSPSaveDialog::PSPSaveDialog() = default;

// Destroying a std::thread that is still joinable ends the program, so the join is needed even
// when nobody wants the result.
PSPSaveDialog::~PSPSaveDialog() {
    // Guest memory may be gone by now: only the thread is waited for.
    if (ioWorker.joinable())
        ioWorker.join();
}

void PSPSaveDialog::PrepareSavedataRoot() {
    SavedataParam::Init();
}

// Points at the host's copy of the request, not at guest memory, and is null while no request is
// bound.
const uint8_t *PSPSaveDialog::CommonParamAddr() const {
    return reinterpret_cast<const uint8_t *>(param.Request());
}

// The block is copied twice. The first copy is the working request that jobs and screens write
// results into; the second stays as the guest wrote it, so RefreshRequest can tell a guest change
// from the dialog's own.
int32_t PSPSaveDialog::InitStart(uint32_t paramAddr) {
    if (PollStatus() != DialogStatus::None) {
        ERROR_LOG(Util, "A save request is already running, not starting a new one");
        CompatReport::SendMessage("A save request is already running, not starting a new one");
        return kDialogErrorWrongStatus;
    }
    // An earlier job works on the request that is about to be cleared, so it has to be over first.
    JoinIoWorker();
    ioStatus = static_cast<int32_t>(SaveIoStatus::Idle);
    jobUnbound = false;
    requestAddr = paramAddr;
    const uint32_t size = ReadGuestU32(paramAddr);
    // Cleared before the copy so that the fields past the end of a shorter block, such as one of
    // 1480 bytes, read as 0.
    memset(&request, 0, sizeof(request));
    if (!AcceptedSize(size)) {
        ERROR_LOG(Util, "sceUtilitySavedataInitStart: invalid size %d", static_cast<int>(size));
        CompatReport::SendMessage("sceUtilitySavedataInitStart: invalid size %d", static_cast<int>(size));
        return kDialogErrorBadParamSize;
    }
    memset(&requestCopy, 0, sizeof(requestCopy));
    CopyFromGuest(&request, paramAddr, size);
    CopyFromGuest(&requestCopy, paramAddr, size);

    int rc;
    {
        std::lock_guard<std::mutex> guard(paramLock);
        // A failed bind does not return here: the screen is still chosen, and the end of the
        // method then schedules the shutdown and passes the error on.
        rc = param.BindRequest(&request);
    }
    const int32_t mode = request.mode;
    INFO_LOG(Util, "sceUtilitySavedataInitStart(%08x) - %s (%d)", paramAddr, SavedataModeName(mode), mode);

    // 1 is yes and 0 is no. Questions start on yes, except overwriting and deleting, which are set
    // to no before their screens open.
    yesNoChoice = 1;
    // Needs the bound request, so it cannot move above BindRequest.
    selectedIndex = param.FocusIndex(request.focus);

    const std::string game = SavedataParam::RequestGameName(&request);
    const std::string save = SelectedSaveDirName();
    const std::string file = SavedataParam::RequestFileName(&request);
    const SaveFileInfo *first = param.Entry(0);
    // A missing entry and an entry of size 0 both count as no data, which decides between asking
    // and the no-data screen for Load, and between the two questions for Save.
    const bool firstHoldsData = first && first->size > 0;
    switch (mode) {
    case SavedataMode::AutoLoad:
        DEBUG_LOG(Util, "Loading. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        SetScreen(SaveScreen::Direct);
        break;
    case SavedataMode::AutoSave:
        DEBUG_LOG(Util, "Saving. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        SetScreen(SaveScreen::Direct);
        break;
    case SavedataMode::Load:
        DEBUG_LOG(Util, "Loading. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        SetScreen(firstHoldsData ? SaveScreen::LoadConfirm : SaveScreen::LoadNoData);
        break;
    case SavedataMode::Save:
        DEBUG_LOG(Util, "Saving. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        if (firstHoldsData) {
            yesNoChoice = 0;
            SetScreen(SaveScreen::SaveOverwrite);
        } else {
            SetScreen(SaveScreen::SaveConfirm);
        }
        break;
    case SavedataMode::ListLoad:
        DEBUG_LOG(Util, "Loading. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        // With no filled entry there is nothing to list. ListSave has no such test, since an empty
        // entry can be saved into.
        SetScreen(param.FilledCount() != 0 ? SaveScreen::LoadList : SaveScreen::LoadNoData);
        break;
    case SavedataMode::ListSave:
        DEBUG_LOG(Util, "Saving. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        SetScreen(SaveScreen::SaveList);
        break;
    case SavedataMode::Delete:
        SetScreen(SaveScreen::DeleteList);
        break;
    case SavedataMode::ListDelete:
        DEBUG_LOG(Util, "Delete. Title: %s Save: %s File: %s", game.c_str(), save.c_str(), file.c_str());
        SetScreen(param.FilledCount() != 0 ? SaveScreen::DeleteList : SaveScreen::DeleteNoData);
        break;
    // These modes ask the user nothing: the Direct screen starts their job in the first update and
    // closes the dialog after it.
    case SavedataMode::Sizes:
    case SavedataMode::SingleDelete:
    case SavedataMode::List:
    case SavedataMode::Files:
    case SavedataMode::MakeDataSecure:
    case SavedataMode::MakeData:
    case SavedataMode::ReadDataSecure:
    case SavedataMode::ReadData:
    case SavedataMode::WriteDataSecure:
    case SavedataMode::WriteData:
    case SavedataMode::DeleteData:
    case SavedataMode::GetSize:
        SetScreen(SaveScreen::Direct);
        break;
    default:
        ERROR_LOG(Util, "Load/Save function %d not coded. Title: %s Save: %s File: %s", mode, game.c_str(),
                  save.c_str(), file.c_str());
        CompatReport::SendMessage("Load/Save function %d not coded. Title: %s Save: %s File: %s", mode,
                                  game.c_str(), save.c_str(), file.c_str());
        // An unknown mode is answered as a success. It still passes through the Direct screen,
        // where the job finds no case for the mode and leaves this 0 in place.
        request.result = 0;
        BeginInitStatus(kInitDelayUs);
        SetScreen(SaveScreen::Direct);
        return 0;
    }

    // After a failed bind the dialog goes straight to its shutdown delay, while the guest gets the
    // error from this call.
    if (rc < 0)
        BeginShutdownStatus(kShutdownDelayUs);
    else
        BeginInitStatus(kInitDelayUs);
    SampleButtons();
    BeginFade(true);
    return rc;
}

// Takes over changes the guest makes to its block while the dialog runs. The comparison uses
// requestCopy because request also holds results written here, which would look like a guest
// change in every frame.
void PSPSaveDialog::RefreshRequest() {
    // The guest can rewrite the size too, so it is read again and capped at the size of the
    // structure: a size of 5000 compares and copies kRequestBytes.
    uint32_t size = std::min<uint32_t>(ReadGuestU32(requestAddr), kRequestBytes);
    const uint8_t *guest = GetPointerRange(requestAddr, size);
    if (!guest || memcmp(guest, &requestCopy, size) == 0)
        return;
    // A job may be using the copy: wait for it (and take its buffers back) before the copy
    // changes under it.
    JoinIoWorker();
    std::lock_guard<std::mutex> guard(paramLock);
    memset(&request, 0, sizeof(request));
    CopyFromGuest(&request, requestAddr, size);
    CopyFromGuest(&requestCopy, requestAddr, size);
    // The parameters were built from the old contents, so they are bound again, under the same
    // lock as the copy.
    param.BindRequest(&request);
}

int32_t PSPSaveDialog::UpdateFrame(int32_t animSpeed) {
    if (PollStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;
    // Without a bound request there is no screen to run, so the dialog only closes.
    if (!param.Request()) {
        BeginShutdownStatus(kShutdownDelayUs);
        return 0;
    }
    // A scheduled change to another status means the dialog is on its way out, and a further frame
    // could act on a button or start a job.
    if (static_cast<DialogStatus>(pendingStatus) != DialogStatus::Running)
        return 0;

    RefreshRequest();
    SampleButtons();
    AdvanceFade(animSpeed);

    // Circle confirms unless the request asks for the swap. This comes after RefreshRequest, so a
    // swap the guest changed takes effect in the same frame. Images and flags are exchanged
    // together, so the hints match the buttons.
    okButtonImg = kDialogImageCircle;
    cancelButtonImg = kDialogImageCross;
    okButtonFlag = kDialogButtonCircle;
    cancelButtonFlag = kDialogButtonCross;
    if (request.buttonSwap == 1) {
        std::swap(okButtonImg, cancelButtonImg);
        std::swap(okButtonFlag, cancelButtonFlag);
    }

    HandleScreen();

    // The pending status is tested too, because a screen may have scheduled Finished in this very
    // frame. Until then results stay in the host's copy, and this method does not write to the
    // guest's block.
    if (CurrentStatus() == DialogStatus::Finished || static_cast<DialogStatus>(pendingStatus) == DialogStatus::Finished) {
        const uint32_t size = std::min<uint32_t>(request.size, kRequestBytes);
        CopyHostToGuestChecked(requestAddr, &request, size);
    }
    return 0;
}

// The screen has to be set before the worker starts: both StartIoWorker and the job itself pick
// their work from it.
void PSPSaveDialog::StartWorkerIn(SaveScreen s) {
    SetScreen(s);
    StartIoWorker();
}

// The result goes into the host's copy and reaches the guest when UpdateFrame sees the dialog
// finish.
void PSPSaveDialog::Close(int32_t result) {
    request.result = result;
    BeginFade(false);
}

void PSPSaveDialog::HandleScreen() {
    const bool confirm = ButtonJustPressed(okButtonFlag);
    const bool back = ButtonJustPressed(cancelButtonFlag);
    // Read once, since the worker can change the screen while this frame is being drawn. The frame
    // ends on the screen it began with, and the new one shows in the next.
    const SaveScreen current = CurrentScreen();
    const bool jobPending = CurrentIoStatus() == SaveIoStatus::Pending;

    // The first update starts the job. The next one waits in the join until the job is over,
    // however long it takes, and then finishes the dialog without a delay.
    if (current == SaveScreen::Direct) {
        if (CurrentIoStatus() == SaveIoStatus::Idle) {
            StartIoWorker();
        } else {
            JoinIoWorker();
            ScheduleStatus(DialogStatus::Finished, 0);
        }
        return;
    }
    // SerializeState stores whatever number the stream held, so a value outside the known screens
    // ends the dialog. The test relies on DeleteFailed being the last screen.
    if (static_cast<int32_t>(current) < 0 || current > SaveScreen::DeleteFailed) {
        ScheduleStatus(DialogStatus::Finished, 0);
        return;
    }

    // Done screens rebind after a job so that the list shows what the job changed.
    // Keyed to the job rather than to a live thread: a progress screen may already have joined a
    // job that finished between its two reads.
    auto joinAndRebind = [&] {
        JoinIoWorker();
        // Clearing the flag makes the rebind happen once per job and not in every frame the screen
        // stays up.
        if (jobUnbound) {
            jobUnbound = false;
            std::lock_guard<std::mutex> guard(paramLock);
            param.BindRequest(&request);
        }
    };
    // A done screen's way out: success, with the selected entry as the request's save.
    auto finishWithSelected = [&] {
        request.result = 0;
        {
            std::lock_guard<std::mutex> guard(paramLock);
            // The selection is a position in the list, while the request needs the entry's own
            // index. The position stands in when there is no such entry.
            const SaveFileInfo *entry = param.Entry(selectedIndex);
            param.SetSelectedSave(entry ? entry->index : selectedIndex);
        }
        BeginFade(false);
    };
    // Backing out of a step: a dialog opened for that one step is cancelled, a list dialog goes
    // back to its list.
    auto backOut = [&](int32_t singleMode, SaveScreen list) {
        // For example, no at the overwrite question cancels a dialog in Save mode, but returns to
        // the save list in ListSave mode.
        if (Mode() == singleMode)
            Close(kSaveResultCancelled);
        else
            SetScreen(list);
    };

    BeginDraw();
    switch (current) {
    case SaveScreen::SaveList:
        DrawSaveList(true);
        DrawSaveInfoLarge();
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerSave);
        if (back) {
            Close(kSaveResultCancelled);
        } else if (confirm) {
            bool holdsData;
            {
                // The entry is copied out under the lock, so the choice of the next screen needs
                // no lock. A position without an entry counts as empty and is saved into without a
                // question.
                std::lock_guard<std::mutex> guard(paramLock);
                SaveFileInfo entry;
                holdsData = SelectedEntry(entry) && entry.size > 0;
            }
            if (holdsData) {
                yesNoChoice = 0;
                SetScreen(SaveScreen::SaveOverwrite);
            } else {
                StartWorkerIn(SaveScreen::Saving);
            }
        }
        break;
    case SaveScreen::SaveConfirm:
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Confirm Save", "Do you want to save this data?"), true);
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerSave);
        // Confirming on no does the same as the back button.
        if (back || (confirm && yesNoChoice == 0))
            Close(kSaveResultCancelled);
        else if (confirm)
            StartWorkerIn(SaveScreen::Saving);
        break;
    case SaveScreen::SaveOverwrite:
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Confirm Overwrite", "Do you want to overwrite the data?"), true);
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerSave);
        if (back || (confirm && yesNoChoice == 0))
            backOut(SavedataMode::Save, SaveScreen::SaveList);
        else if (confirm)
            StartWorkerIn(SaveScreen::Saving);
        break;
    case SaveScreen::Saving:
        // The join waits until the job has ended, so that it does not hold up the frame. The
        // worker moves the dialog on to the done or failed screen by itself.
        if (!jobPending)
            JoinIoWorker();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Saving", "Saving\\nPlease Wait..."), false);
        DrawBanner(kSaveBannerSave);
        break;
    case SaveScreen::SaveDone:
        joinAndRebind();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Save completed"), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerSave);
        if (back)
            finishWithSelected();
        break;
    case SaveScreen::LoadList:
        DrawSaveList(true);
        DrawSaveInfoLarge();
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerLoad);
        if (back)
            Close(kSaveResultCancelled);
        else if (confirm)
            StartWorkerIn(SaveScreen::Loading);
        break;
    case SaveScreen::LoadConfirm:
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("ConfirmLoad", "Load this data?"), true);
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerLoad);
        if (back || (confirm && yesNoChoice == 0))
            Close(kSaveResultCancelled);
        else if (confirm)
            StartWorkerIn(SaveScreen::Loading);
        break;
    case SaveScreen::Loading:
        if (!jobPending)
            JoinIoWorker();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Loading", "Loading\\nPlease Wait..."), false);
        DrawBanner(kSaveBannerLoad);
        break;
    case SaveScreen::LoadDone:
        // Joins without binding again, unlike the done screens for saving and deleting. The join
        // also takes the job's buffers back.
        JoinIoWorker();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("Load completed"), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerLoad);
        // Both buttons leave this screen, while the save's done screen leaves on back alone.
        if (back || confirm)
            finishWithSelected();
        break;
    case SaveScreen::LoadNoData:
        DrawMessage(DialogText("There is no data"), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerLoad);
        if (back)
            Close(SavedataError::LoadFailed);
        break;
    case SaveScreen::DeleteList:
        DrawSaveList(true);
        DrawSaveInfoLarge();
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerDelete);
        if (back) {
            Close(kSaveResultCancelled);
        } else if (confirm) {
            // Set on each way into the question, so a yes from an earlier deletion is not carried
            // over to the next entry.
            yesNoChoice = 0;
            SetScreen(SaveScreen::DeleteConfirm);
        }
        break;
    case SaveScreen::DeleteConfirm:
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("DeleteConfirm",
                               "This save data will be deleted.\\nAre you sure you want to continue?"),
                    true);
        DrawButtonHints(kDialogHintConfirm | kDialogHintBack);
        DrawBanner(kSaveBannerDelete);
        if (back || (confirm && yesNoChoice == 0))
            SetScreen(SaveScreen::DeleteList);
        else if (confirm)
            StartWorkerIn(SaveScreen::Deleting);
        break;
    case SaveScreen::Deleting:
        if (!jobPending)
            JoinIoWorker();
        DrawMessage(DialogText("Deleting", "Deleting\\nPlease Wait..."), false);
        DrawBanner(kSaveBannerDelete);
        break;
    case SaveScreen::DeleteDone:
        joinAndRebind();
        DrawMessage(DialogText("Delete completed"), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerDelete);
        if (back) {
            std::lock_guard<std::mutex> guard(paramLock);
            // The count is taken after the rebind, so it leaves the deleted entry out. With five
            // entries and the fifth deleted, position 4 becomes 3; with none left, the lower bound
            // gives 0.
            const int filled = param.FilledCount();
            // The deleted entry may have been the last one: keep the selection inside the list.
            selectedIndex = std::max(0, std::min(selectedIndex, filled - 1));
            SetScreen(filled != 0 ? SaveScreen::DeleteList : SaveScreen::DeleteNoData);
        }
        break;
    case SaveScreen::DeleteNoData:
        DrawMessage(DialogText("There is no data"), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerDelete);
        if (back)
            Close(SavedataError::DeleteFailed);
        break;
    case SaveScreen::SaveFailed:
        JoinIoWorker();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("SavingFailed", "Unable to save data."), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerSave);
        // Goes back to the list for another try in ListSave mode, while a dialog in Save mode
        // closes as cancelled.
        if (back)
            backOut(SavedataMode::Save, SaveScreen::SaveList);
        break;
    case SaveScreen::LoadFailed:
        JoinIoWorker();
        DrawSaveIcon();
        DrawSaveInfoSmall();
        DrawMessage(DialogText("LoadingFailed", "Unable to load data."), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerLoad);
        if (back)
            backOut(SavedataMode::Load, SaveScreen::LoadList);
        break;
    case SaveScreen::DeleteFailed:
        JoinIoWorker();
        DrawMessage(DialogText("DeleteFailed", "Unable to delete data."), false);
        DrawButtonHints(kDialogHintBack);
        DrawBanner(kSaveBannerDelete);
        if (back)
            SetScreen(SaveScreen::DeleteList);
        break;
    case SaveScreen::Direct:
        break;
    }
    FinishDraw();
}

void PSPSaveDialog::StartIoWorker() {
    // Assigning to a std::thread that is still joinable ends the program, so a leftover worker is
    // joined first.
    if (ioWorker.joinable()) {
        WARN_LOG(Util, "Starting a save io thread when one already pending, uh oh.");
        CompatReport::SendMessage("Starting a save io thread when one already pending, uh oh.");
        JoinIoWorker();
    }
    // Must be set before the thread exists: a quick job could set Done first, and Pending written
    // over it would keep WaitForIo looping for good.
    ioStatus = static_cast<int32_t>(SaveIoStatus::Pending);
    jobUnbound = true;
    SaveIoStage::Job job = SaveIoStage::Job::None;
    switch (CurrentScreen()) {
    case SaveScreen::Saving:
        job = SaveIoStage::Job::Save;
        break;
    case SaveScreen::Loading:
        job = SaveIoStage::Job::Load;
        break;
    case SaveScreen::Direct:
        job = SaveIoStage::Job::Direct;
        break;
    default:
        break;
    }
    // Staging comes before the thread starts, since the job uses the request at once. A screen
    // outside the three cases, such as Deleting, stages with Job::None.
    const bool staged = stage.Stage(request, job);
    ioWorker = std::thread([this] {
        NameCurrentThread("SaveIO");
        RunIoAction();
    });
    // Without room for copies the guest's own buffers are used: guest code waits for the job.
    if (!staged)
        WaitForIo();
}

// Looks at the status once a millisecond and does not join, so the thread stays joinable and a
// later JoinIoWorker still has to collect it.
void PSPSaveDialog::WaitForIo() const {
    while (CurrentIoStatus() == SaveIoStatus::Pending)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Can be called with no thread, in which case only the unstaging runs. The caller must not hold
// paramLock: the worker needs it to finish, and both would wait for ever.
void PSPSaveDialog::JoinIoWorker() {
    if (ioWorker.joinable())
        ioWorker.join();
    stage.Unstage();
}

// Runs on the worker thread and holds the lock to the end, so the drawing thread waits wherever it
// needs the parameters.
void PSPSaveDialog::RunIoAction() {
    std::lock_guard<std::mutex> guard(paramLock);
    switch (CurrentScreen()) {
    case SaveScreen::Saving:
        SetScreen(param.Save(&request, SelectedSaveDirName(), true) ? SaveScreen::SaveDone : SaveScreen::SaveFailed);
        break;
    case SaveScreen::Loading:
        SetScreen(param.Load(&request, SelectedSaveDirName(), selectedIndex, true) ? SaveScreen::LoadDone
                                                                                   : SaveScreen::LoadFailed);
        break;
    case SaveScreen::Deleting:
        SetScreen(param.Delete(&request, selectedIndex) ? SaveScreen::DeleteDone : SaveScreen::DeleteFailed);
        break;
    case SaveScreen::Direct:
        RunDirectIoAction();
        break;
    default:
        break;
    }
    // Comes after the screen change, so whoever reads Done and then reads the screen finds the
    // outcome and not the progress screen.
    ioStatus = static_cast<int32_t>(SaveIoStatus::Done);
}

std::string PSPSaveDialog::SelectedSaveDirName() const {
    const int32_t mode = request.mode;
    // These modes take the save name from the request itself; the others take it from the entry at
    // the selected position. The test compares mode numbers, so it depends on their order, and a
    // negative mode falls to the second way.
    if (mode >= 0 && (mode <= SavedataMode::Save || (mode >= SavedataMode::MakeDataSecure && mode <= SavedataMode::DeleteData)))
        return SavedataParam::RequestSaveName(&request);
    return param.SaveDirName(&request, selectedIndex);
}

// Expects paramLock to be held by the caller. It leaves the screen on Direct and reports through
// request.result, which UpdateFrame later copies to the guest.
void PSPSaveDialog::RunDirectIoAction() {
    const std::string dirName = SelectedSaveDirName();
    const int32_t mode = request.mode;
    switch (mode) {
    case SavedataMode::AutoLoad:
    case SavedataMode::Load:
        request.result = param.Load(&request, dirName, selectedIndex, true) ? 0 : SavedataError::LoadFailed;
        break;
    case SavedataMode::AutoSave:
    case SavedataMode::Save:
        request.result = param.Save(&request, dirName, true) ? 0 : SavedataError::SaveFailed;
        break;
    case SavedataMode::Sizes:
        // The return value is already a result code, unlike that of Save, Load and Delete, which
        // tell only success or failure.
        request.result = param.FillSizeBlocks(&request);
        break;
    case SavedataMode::SingleDelete:
        // Uses the save the parameters hold as selected, not selectedIndex, because the user picks
        // nothing in this mode.
        request.result = param.Delete(&request, param.SelectedSave()) ? 0 : SavedataError::DeleteFailed;
        break;
    case SavedataMode::List:
        param.FillDirList(&request);
        request.result = 0;
        break;
    case SavedataMode::Files:
        request.result = param.GetFilesList(&request);
        break;
    case SavedataMode::MakeDataSecure:
    case SavedataMode::MakeData:
        if (param.Save(&request, dirName, mode == SavedataMode::MakeDataSecure))
            request.result = 0;
        else
            request.result = __MemStickFreeBytes() == 0 ? SavedataError::NoSpace : SavedataError::NoData;
        break;
    case SavedataMode::ReadDataSecure:
    case SavedataMode::ReadData: {
        const std::string dirPath = std::string(kSavedataRoot) + SavedataParam::RequestGameName(&request) +
                                    SavedataParam::RequestSaveName(&request);
        // The tests go from the directory to PARAM.SFO to the load itself, so each failure has its
        // own code. In another order a missing directory would be reported as a missing PARAM.SFO
        // or as a failed read.
        if (!pspFileSystem.GetFileInfo(dirPath).exists)
            request.result = SavedataError::NoData;
        else if (!pspFileSystem.GetFileInfo(dirPath + "/PARAM.SFO").exists)
            request.result = SavedataError::ParamSfoMissing;
        else
            request.result = param.Load(&request, dirName, selectedIndex, mode == SavedataMode::ReadDataSecure)
                                 ? 0
                                 : SavedataError::ReadFailed;
        break;
    }
    case SavedataMode::WriteDataSecure:
    case SavedataMode::WriteData:
        request.result = param.Save(&request, dirName, mode == SavedataMode::WriteDataSecure) ? 0 : SavedataError::NoData;
        break;
    case SavedataMode::DeleteData:
        DEBUG_LOG(Util, "sceUtilitySavedata DELETEDATA: %s", SavedataParam::RequestSaveName(&request).c_str());
        request.result = param.DeleteDataFile(&request);
        break;
    case SavedataMode::GetSize:
        // A status other than 1 is answered as no memory stick, before the sizes are asked for.
        if (__MemStickStatus() != 1)
            request.result = SavedataError::NoMemStick;
        else
            request.result = param.FillSizeInfo(&request) ? 0 : SavedataError::NoData;
        break;
    default:
        break;
    }
}

// Without force the dialog must already be finished; with force it can be closed while a job is
// running, after waiting for it.
int32_t PSPSaveDialog::ShutdownStart(bool force) {
    if (PollStatus() != DialogStatus::Finished && !force)
        return kDialogErrorWrongStatus;
    // The job uses the request and the parameters that are unbound below, so it has to end first,
    // and before the lock is taken.
    JoinIoWorker();
    ioStatus = static_cast<int32_t>(SaveIoStatus::Idle);
    PSPDialog::ShutdownStart(force);
    if (!force)
        BeginShutdownStatus(kShutdownDelayUs);
    std::lock_guard<std::mutex> guard(paramLock);
    // From here on CommonParamAddr gives null, and an update that still got through would only
    // schedule the shutdown.
    param.BindRequest(nullptr);
    return 0;
}

void PSPSaveDialog::SerializeState(StateStream &p) {
    // With the worker gone, nothing changes the fields during the transfer, and staged buffers
    // have been taken back.
    JoinIoWorker();
    PSPDialog::SerializeState(p);
    StateSection section = p.BeginSectionRange("PSPSaveDialog", 1, 3);
    if (!section)
        return;
    std::lock_guard<std::mutex> guard(paramLock);
    // The screen is shared between threads, so its value goes through a plain integer, which the
    // stream can read or write as bytes.
    int32_t screenValue = screen.load();
    p.Transfer(&screenValue, sizeof(screenValue));
    screen = screenValue;
    param.SerializeState(p);
    p.Transfer(&request, sizeof(request));
    // A pointer means nothing in a saved state, so only whether a request was bound is stored. The
    // request itself is transferred before this, because the bind below reads it.
    uint8_t bound = param.Request() != nullptr ? 1 : 0;
    p.Transfer(&bound, sizeof(bound));
    if (bound)
        param.BindRequest(&request);
    jobUnbound = false;
    p.Transfer(&requestAddr, sizeof(requestAddr));
    p.Transfer(&selectedIndex, sizeof(selectedIndex));
    p.Transfer(&yesNoChoice, sizeof(yesNoChoice));
    // A job that has run (the worker was joined above) must not run again after a load: its
    // results are already in the request and on the card.
    int32_t io = CurrentIoStatus() == SaveIoStatus::Idle ? 0 : static_cast<int32_t>(SaveIoStatus::Done);
    // States before version 3 hold no job status. They load as Idle, so a dialog on the Direct
    // screen starts its job in the next update.
    if (section.Version() >= 3)
        p.Transfer(&io, sizeof(io));
    else
        io = static_cast<int32_t>(SaveIoStatus::Idle);
    ioStatus = io;
}
