#pragma once

// The save dialog behind the save-data calls: it copies the guest's request, binds the save-data
// engine to the copy, and either walks the user through list and confirmation screens or runs one
// engine operation directly. Every file operation runs on a host thread "SaveIO", one at a time,
// while the emulation thread keeps updating the frames.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Core/Dialog/PSPDialog.h"
#include "Core/Dialog/SaveIoStage.h"
#include "Core/Dialog/SavedataParam.h"

enum class SaveScreen : int32_t {
    Direct = 0,
    SaveList = 1,
    SaveConfirm = 2,
    SaveOverwrite = 3,
    Saving = 4,
    SaveDone = 5,
    LoadList = 6,
    LoadConfirm = 7,
    Loading = 8,
    LoadDone = 9,
    LoadNoData = 10,
    DeleteList = 11,
    DeleteConfirm = 12,
    Deleting = 13,
    DeleteDone = 14,
    DeleteNoData = 15,
    SaveFailed = 16,
    LoadFailed = 17,
    DeleteFailed = 18,
};

enum class SaveIoStatus : int32_t {
    Idle = 0,
    Pending = 1,  // a job was started
    Done = 2,     // the job has finished
};

// What the dialog writes into the request's result itself.
constexpr int32_t kSaveResultCancelled = 1;

// Banner kinds.
constexpr int kSaveBannerSave = 1;
constexpr int kSaveBannerLoad = 2;
constexpr int kSaveBannerDelete = 3;

class PSPSaveDialog : public PSPDialog {
public:
    PSPSaveDialog();
    ~PSPSaveDialog() override;

    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ShutdownStart(bool force) override;
    void SerializeState(StateStream &p) override;
    const uint8_t *CommonParamAddr() const override;
    bool AutoAdvancesStatus() const override { return false; }

    // The utility start-up's call into the save-data engine: the save-data root exists afterwards.
    void PrepareSavedataRoot();

    // Views for the utility module and tests.
    SaveScreen CurrentScreen() const { return static_cast<SaveScreen>(screen.load()); }
    SaveIoStatus CurrentIoStatus() const { return static_cast<SaveIoStatus>(ioStatus.load()); }
    int32_t SelectedIndex() const { return selectedIndex; }
    int32_t YesNoChoice() const { return yesNoChoice; }
    // Waits until a started job has finished, without joining its thread (the done screens
    // still see the worker and rebind); for tests that step frames against a finished job.
    void WaitForIo() const;
    int EngineSelectedSave() {
        std::lock_guard<std::mutex> guard(paramLock);
        return param.SelectedSave();
    }

    // The entry's time of day as the settings show it, at most 9 characters.
    static std::string TimeText(const CalendarTime &time, int timeFormat);
    // The entry's date as the settings arrange it ("%d/%02d/%02d" by default).
    static std::string DateText(const CalendarTime &time, int dateFormat);

protected:
    void StartIoWorker();
    void JoinIoWorker();
    void RunIoAction();
    void RunDirectIoAction();
    std::string SelectedSaveDirName() const;

    // The screens' pieces, between BeginDraw and FinishDraw.
    void DrawBanner(int kind);
    void DrawMessage(const std::string &text, bool hasYesNo);
    void DrawSaveList(bool canMove);
    void DrawSaveIcon();
    void DrawSaveInfoLarge();
    void DrawSaveInfoSmall();

private:
    void SetScreen(SaveScreen s) { screen.store(static_cast<int32_t>(s)); }
    void StartWorkerIn(SaveScreen s);
    void Close(int32_t result);
    // Rereads the guest's block when it changed since the last copy.
    void RefreshRequest();
    void HandleScreen();
    // A copy of the selected entry taken under the lock; false when there is none.
    bool SelectedEntry(SaveFileInfo &out);
    int32_t Mode() const { return request.mode; }

    std::atomic<int32_t> screen{static_cast<int32_t>(SaveScreen::Direct)};
    SavedataParam param;
    SavedataRequest request{};
    SavedataRequest requestCopy{};
    uint32_t requestAddr = 0;
    int32_t selectedIndex = 0;
    int32_t yesNoChoice = 1;
    std::thread ioWorker;
    std::mutex paramLock;
    std::atomic<int32_t> ioStatus{static_cast<int32_t>(SaveIoStatus::Idle)};
    // A job has run since the list was last built from the card (emulation thread only).
    bool jobUnbound = false;
    // The guest buffers of the running job.
    SaveIoStage stage;
};
