#pragma once

// The game-data install: copies every file of the disc's install folder into a save-data folder
// on the memory stick, a slice per frame, reports the progress in the guest's block, and ends
// with a PARAM.SFO that describes the installed data. It draws nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Dialog/PSPDialog.h"

constexpr uint32_t kInstallBlockSize = 1432;
constexpr uint32_t kInstallOffsetGameName = 52;
constexpr uint32_t kInstallOffsetSaveName = 68;
constexpr uint32_t kInstallOffsetTitle = 88;
constexpr uint32_t kInstallOffsetSaveTitle = 216;
constexpr uint32_t kInstallOffsetDetail = 344;
constexpr uint32_t kInstallOffsetParentalLevel = 1368;
constexpr uint32_t kInstallOffsetProgress = 1372;
constexpr uint32_t kInstallOffsetFilesDone = 1376;
constexpr uint32_t kInstallOffsetFilesDoneAgain = 1380;
constexpr uint32_t kInstallGameNameBytes = 16;
constexpr uint32_t kInstallSaveNameBytes = 20;
constexpr uint32_t kInstallTitleBytes = 128;
constexpr uint32_t kInstallDetailBytes = 1024;

constexpr int32_t kInstallErrorNoData = static_cast<int32_t>(0xFFFFFFFF);
constexpr int32_t kInstallErrorBadPointer = static_cast<int32_t>(0x80000103);

class PSPGamedataInstallDialog : public PSPDialog {
public:
    int32_t InitStart(uint32_t paramAddr) override;
    int32_t UpdateFrame(int32_t animSpeed) override;
    int32_t ShutdownStart(bool force) override;
    void SerializeState(StateStream &p) override;
    int32_t Abort();

    // Read-only views for tests.
    int32_t FilesDone() const { return readFiles; }
    int32_t FileCount() const { return numFiles; }
    uint64_t BytesCopied() const { return allReadSize; }
    uint64_t BytesTotal() const { return allFilesSize; }
    int32_t Progress() const { return progressValue; }
    bool HasOpenFiles() const { return currentInputFile != 0 || currentOutputFile != 0; }

private:
    std::string TargetFolder() const;
    void OpenNextFile();
    void CopySlice();
    void FinishCurrentFile();
    void CloseCurrentFiles();
    void WriteSfo();
    void CopyRequestBack();
    // The bytes of the block the guest gave (its size word, at most the whole block); the dialog
    // reads and writes back no others.
    uint32_t BlockSize() const;
    // The guest's block while it lies in guest memory, else the copy.
    const uint8_t *BlockBytes() const;
    // The zero-terminated text of a field of the guest's block, at most its size; the bytes
    // behind the block's size read as zeros.
    std::string BlockText(uint32_t offset, uint32_t bytes) const;

    uint8_t request[kInstallBlockSize] = {};
    uint32_t requestAddr = 0;
    std::vector<std::string> inFileNames;
    int32_t numFiles = 0;
    int32_t readFiles = 0;
    uint64_t allFilesSize = 0;
    uint64_t allReadSize = 0;
    int32_t progressValue = 0;
    uint32_t currentInputFile = 0;
    uint32_t currentOutputFile = 0;
    uint32_t currentRemaining = 0;
};
