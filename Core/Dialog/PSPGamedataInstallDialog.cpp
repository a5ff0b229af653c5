/*
 * Works through an install one small step per frame. InitStart lists and measures the disc files,
 * copies the guest's block into request and refuses target names that are not plain components.
 * Each running UpdateFrame then either opens the file at index readFiles or copies a slice of the
 * open one, and once readFiles reaches numFiles it writes PARAM.SFO and schedules Finished. The
 * two file handles say which step is next, with 0 meaning no open file. Progress and the final
 * counts go into request first and reach the guest through CopyRequestBack.
 */
#include "Core/Dialog/PSPGamedataInstallDialog.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Core/Dialog/SavedataParam.h"
#include "Core/ELF/ParamSFO.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

const char *const kInstallFolder = "disc0:/PSP_GAME/INSDIR";
constexpr int64_t kInitDelayUs = 200000;
constexpr uint32_t kReadChunk = 32768;
// Together with kReadChunk this caps a frame's copy at 20 * 32768 = 655360 bytes, so a large file
// cannot stall a single frame.
constexpr int kReadsPerFrame = 20;
// Truncate matters when a file already exists: a shorter new version must not keep the tail of the
// old one, and a copy restarted after a state load begins from an empty file.
constexpr uint32_t kWriteAccess = FileAccess::Write | FileAccess::Create | FileAccess::Truncate;

std::string SourcePath(const std::string &name) { return std::string(kInstallFolder) + "/" + name; }

}  // namespace

// The copy starts with the guest's size word; a size below 4 copied only the low bytes, which hold all of it.
uint32_t PSPGamedataInstallDialog::BlockSize() const {
    uint32_t size;
    memcpy(&size, request, sizeof(size));
    // The cap keeps offsets checked against this size inside request: a size word of 2000 counts
    // as 1432.
    return std::min(size, kInstallBlockSize);
}

const uint8_t *PSPGamedataInstallDialog::BlockBytes() const {
    // The guest may have changed its block since the last frame wrote it back.
    return IsValidGuestRange(requestAddr, BlockSize()) ? GuestMemoryBase + requestAddr : request;
}

// A field that straddles the end of the block is cut there: the detail text at 344 in a block of
// 400 bytes is searched for at most 56 bytes, not 1024. A field without a terminator yields all
// the bytes it may use.
std::string PSPGamedataInstallDialog::BlockText(uint32_t offset, uint32_t bytes) const {
    const uint32_t size = BlockSize();
    // Must come before size - offset below, which is unsigned and would wrap to a huge length.
    if (offset >= size)
        return std::string();
    const char *text = reinterpret_cast<const char *>(BlockBytes() + offset);
    return std::string(text, strnlen(text, std::min(bytes, size - offset)));
}

// Empty when the guest's names could leave the save-data root.
std::string PSPGamedataInstallDialog::TargetFolder() const {
    // The names come from the copy taken at the start, not from live guest memory, so every file
    // of one install goes to the same folder. The game name field ends at 52 + 16 = 68, right
    // where the save name begins; the length limit stops a name that fills its field from running
    // into the next one.
    const char *game = reinterpret_cast<const char *>(request + kInstallOffsetGameName);
    const char *save = reinterpret_cast<const char *>(request + kInstallOffsetSaveName);
    const std::string gameName(game, strnlen(game, kInstallGameNameBytes));
    const std::string saveName(save, strnlen(save, kInstallSaveNameBytes));
    if (!SavedataParam::IsSafeComponent(gameName) || !SavedataParam::IsSafeComponent(saveName))
        return std::string();
    // The two names are joined without a separator, so "GAME01" and "DATA" give the folder
    // "GAME01DATA/" below the root. Callers append a file name directly, or strip the final slash
    // to get the folder itself.
    return std::string(kSavedataRoot) + gameName + saveName + "/";
}

// Every refusal returns before BeginInitStatus, so a failed start leaves the dialog not running.
// The disc is examined before the guest's block, which means an empty install folder is reported
// even when the block address is bad too.
int32_t PSPGamedataInstallDialog::InitStart(uint32_t paramAddr) {
    if (PollStatus() != DialogStatus::None) {
        ERROR_LOG(Util, "A game install request is already running, not starting a new one");
        CompatReport::SendMessage("A game install request is already running, not starting a new one");
        return kDialogErrorWrongStatus;
    }

    requestAddr = paramAddr;
    inFileNames.clear();
    for (const PSPFileInfo &entry : pspFileSystem.ListDirectory(kInstallFolder)) {
        if (entry.name == "." || entry.name == "..")
            continue;
        // The name is later appended to the target folder, so it must not lead elsewhere. A
        // skipped file is left out of both numFiles and allFilesSize.
        if (!SavedataParam::IsSafeComponent(entry.name)) {
            WARN_LOG(Util, "Game install skips the file name %s", entry.name.c_str());
            continue;
        }
        inFileNames.push_back(entry.name);
    }
    numFiles = static_cast<int32_t>(inFileNames.size());
    readFiles = 0;
    progressValue = 0;
    allFilesSize = 0;
    allReadSize = 0;
    currentOutputFile = 0;
    for (const std::string &name : inFileNames)
        allFilesSize += static_cast<uint64_t>(pspFileSystem.GetFileInfo(SourcePath(name)).size);

    // Covers an empty folder as well as one that holds only empty files. It also keeps the divisor
    // of the progress calculation above zero for a fresh install.
    if (allFilesSize == 0) {
        ERROR_LOG(Util, "Game install with no files / data");
        CompatReport::SendMessage("Game install with no files / data");
        return kInstallErrorNoData;
    }

    // Every frame writes the guest's part of the block back, so all of it must be guest memory.
    const uint32_t size = IsValidGuestRange(paramAddr, 4) ? std::min(ReadGuestU32(paramAddr), kInstallBlockSize) : 0;
    // At least the four bytes of the size word are checked, even when the word itself names fewer.
    // An address whose size word is unreadable gets size 0 above and fails here.
    if (!IsValidGuestRange(paramAddr, std::max<uint32_t>(size, 4))) {
        ERROR_LOG(Util, "Game install block at %08x leaves guest memory", paramAddr);
        CompatReport::SendMessage("Game install block at %08x leaves guest memory", paramAddr);
        return kInstallErrorBadPointer;
    }
    // Clearing first makes the fields beyond a short block read as zeros instead of as leftovers
    // from an earlier install.
    memset(request, 0, sizeof(request));
    CopyFromGuest(request, paramAddr, size);

    // Tested at the start so that bad names are refused before any folder or file is created.
    if (TargetFolder().empty()) {
        ERROR_LOG(Util, "Game install refuses the target names of the block at %08x", paramAddr);
        CompatReport::SendMessage("Game install refuses the target names of the block at %08x", paramAddr);
        return kInstallErrorNoData;
    }

    BeginInitStatus(kInitDelayUs);
    return 0;
}

// Opening takes a frame of its own; copying begins with the next one. Each failure steps
// readFiles, so a file that cannot be opened is passed over and the install still reaches its end.
// Its bytes never enter allReadSize: with two files of 500 bytes and one failing, progress stops
// at 50.
void PSPGamedataInstallDialog::OpenNextFile() {
    const std::string folder = TargetFolder();
    const std::string &name = inFileNames[static_cast<size_t>(readFiles)];
    // InitStart has already checked these names, but a loaded state replaces both request and
    // inFileNames without passing through it.
    if (folder.empty() || !SavedataParam::IsSafeComponent(name)) {
        ERROR_LOG(Util, "Unable to write to install file: %s", name.c_str());
        readFiles++;
        return;
    }
    const std::string folderPath = folder.substr(0, folder.size() - 1);
    if (!pspFileSystem.GetFileInfo(folderPath).exists)
        pspFileSystem.MakeDir(folderPath);

    const std::string source = SourcePath(name);
    const int input = pspFileSystem.OpenFile(source, FileAccess::Read);
    if (input <= 0) {
        ERROR_LOG(Util, "Unable to read from install file: %s", name.c_str());
        CompatReport::SendMessage("Unable to read from install file: %s", name.c_str());
        readFiles++;
        return;
    }
    const int output = pspFileSystem.OpenFile(folder + name, kWriteAccess);
    if (output <= 0) {
        ERROR_LOG(Util, "Unable to write to install file: %s", name.c_str());
        CompatReport::SendMessage("Unable to write to install file: %s", name.c_str());
        // The members do not hold this handle yet, so CloseCurrentFiles could not release it.
        pspFileSystem.Close(static_cast<uint32_t>(input));
        readFiles++;
        return;
    }
    // Stored only once both files are open, because UpdateFrame takes two non-zero handles as the
    // sign to call CopySlice.
    currentInputFile = static_cast<uint32_t>(input);
    currentOutputFile = static_cast<uint32_t>(output);
    // An empty file gives 0 here; the next CopySlice then skips its loop and finishes the file at
    // once.
    currentRemaining = static_cast<uint32_t>(pspFileSystem.GetFileInfo(source).size);
}

// Copies until the file or the frame's allowance runs out. A file of 700000 bytes takes two calls:
// 655360 bytes in the first, the other 44640 in the second.
void PSPGamedataInstallDialog::CopySlice() {
    std::vector<uint8_t> buffer(kReadChunk);
    for (int i = 0; i < kReadsPerFrame && currentRemaining > 0; ++i) {
        const uint32_t want = std::min(kReadChunk, currentRemaining);
        // Limiting the result to want, before it is narrowed to 32 bits, keeps the write inside
        // the buffer and stops currentRemaining from wrapping below zero.
        const uint32_t got = static_cast<uint32_t>(
            std::min<size_t>(pspFileSystem.Read(currentInputFile, buffer.data(), want), want));
        if (got == 0) {
            // A file that shrank after it was measured would otherwise be retried every frame.
            WARN_LOG(Util, "Install file %s ended %u bytes early", inFileNames[static_cast<size_t>(readFiles)].c_str(),
                     currentRemaining);
            currentRemaining = 0;
            break;
        }
        pspFileSystem.Write(currentOutputFile, buffer.data(), got);
        currentRemaining -= got;
        allReadSize += got;
    }
    if (currentRemaining == 0)
        FinishCurrentFile();
}

// readFiles is the index of the current file until this point; stepping it makes the next frame
// open another file or write PARAM.SFO.
void PSPGamedataInstallDialog::FinishCurrentFile() {
    CloseCurrentFiles();
    readFiles++;
}

// Clearing the handles makes a repeated call harmless, which matters because finishing a file,
// shutting down and aborting all come through here.
void PSPGamedataInstallDialog::CloseCurrentFiles() {
    if (currentOutputFile != 0)
        pspFileSystem.Close(currentOutputFile);
    if (currentInputFile != 0)
        pspFileSystem.Close(currentInputFile);
    currentOutputFile = 0;
    currentInputFile = 0;
    currentRemaining = 0;
}

// An existing PARAM.SFO is loaded first and the entries below are set on top of it; if it cannot
// be read, the entries start from an empty set. Each early return skips the file without stopping
// the dialog from finishing.
void PSPGamedataInstallDialog::WriteSfo() {
    const std::string folder = TargetFolder();
    if (folder.empty())
        return;
    const std::string folderPath = folder.substr(0, folder.size() - 1);
    if (!pspFileSystem.GetFileInfo(folderPath).exists)
        pspFileSystem.MakeDir(folderPath);

    const std::string path = folder + "PARAM.SFO";
    ParamSFO sfo;
    if (pspFileSystem.GetFileInfo(path).exists) {
        std::vector<uint8_t> existing;
        if (pspFileSystem.ReadWholeFile(path, existing) == 0)
            sfo.ReadFromBuffer(existing.data(), existing.size());
    }
    sfo.SetString("TITLE", BlockText(kInstallOffsetTitle, kInstallTitleBytes), 128);
    sfo.SetString("SAVEDATA_TITLE", BlockText(kInstallOffsetSaveTitle, kInstallTitleBytes), 128);
    sfo.SetString("SAVEDATA_DETAIL", BlockText(kInstallOffsetDetail, kInstallDetailBytes), 1024);
    // The level is a single byte at 1368, so a block of exactly 1368 bytes does not contain it and
    // gives 0.
    const uint8_t parental = kInstallOffsetParentalLevel < BlockSize() ? BlockBytes()[kInstallOffsetParentalLevel] : 0;
    sfo.SetInt("PARENTAL_LEVEL", parental, 4);
    sfo.SetString("CATEGORY", "MS", 4);
    sfo.SetString("SAVEDATA_DIRECTORY",
                  BlockText(kInstallOffsetGameName, kInstallGameNameBytes) +
                      BlockText(kInstallOffsetSaveName, kInstallSaveNameBytes),
                  64);

    uint8_t *image = nullptr;
    size_t imageSize = 0;
    const bool built = sfo.WriteToBuffer(&image, &imageSize);
    // Takes ownership before the result is tested, so the buffer is released on the failure path
    // as well; a null image is fine here.
    std::unique_ptr<uint8_t[]> owner(image);
    if (!built)
        return;
    const int handle = pspFileSystem.OpenFile(path, kWriteAccess);
    if (handle <= 0) {
        ERROR_LOG(Util, "Unable to write to install file: %s", "PARAM.SFO");
        return;
    }
    pspFileSystem.Write(static_cast<uint32_t>(handle), image, static_cast<int64_t>(imageSize));
    pspFileSystem.Close(static_cast<uint32_t>(handle));
}

// Writes the whole block from request, so anything the guest changed in it meanwhile is
// overwritten. The range is tested on each call because a loaded state can bring a different
// address.
void PSPGamedataInstallDialog::CopyRequestBack() {
    const uint32_t size = BlockSize();
    if (size > 0 && IsValidGuestRange(requestAddr, size))
        CopyHostToGuestChecked(requestAddr, request, size);
}

// Does one step per call: a single 100-byte file needs a frame to open it, a frame to copy it and
// a frame for PARAM.SFO.
int32_t PSPGamedataInstallDialog::UpdateFrame(int32_t) {
    if (CurrentStatus() != DialogStatus::Running)
        return kDialogErrorWrongStatus;

    if (readFiles < numFiles) {
        // After a state load both handles are 0, so the file at readFiles is opened again and
        // copied from its start.
        if (currentInputFile != 0 && currentOutputFile != 0)
            CopySlice();
        else
            OpenNextFile();
        // Multiplying first in 64 bits keeps the fraction: 655360 of 700000 bytes gives 93. The
        // zero test matters for loaded states, which do not pass InitStart's check.
        progressValue = allFilesSize == 0 ? 100 : static_cast<int32_t>(allReadSize * 100 / allFilesSize);
        memcpy(request + kInstallOffsetProgress, &progressValue, sizeof(progressValue));
        CopyRequestBack();
    } else {
        WriteSfo();
        memcpy(request + kInstallOffsetFilesDone, &readFiles, sizeof(readFiles));
        memcpy(request + kInstallOffsetFilesDoneAgain, &readFiles, sizeof(readFiles));
        CopyRequestBack();
        ScheduleStatus(DialogStatus::Finished, 0);
    }
    return 0;
}

int32_t PSPGamedataInstallDialog::ShutdownStart(bool force) {
    if (CurrentStatus() != DialogStatus::Finished && !force)
        return kDialogErrorWrongStatus;
    // Comes after the status check, so a refused call leaves a running copy undisturbed, while a
    // forced one releases files still open in mid-copy.
    CloseCurrentFiles();
    return PSPDialog::ShutdownStart(force);
}

// Calls the base class directly, so the Finished check in this class's own ShutdownStart does not
// apply.
int32_t PSPGamedataInstallDialog::Abort() {
    CloseCurrentFiles();
    return PSPDialog::ShutdownStart(false);
}

void PSPGamedataInstallDialog::SerializeState(StateStream &p) {
    StateSection section = p.BeginSectionRange("PSPGamedataInstallDialog", 0, 3);
    if (!section)
        return;
    // A failed load turns the stream into a count, so remember what it started as.
    const bool loading = p.Mode() == StateStreamMode::Load;
    PSPDialog::SerializeState(p);
    p.Transfer(request, sizeof(request));
    // Sections older than version 3 carry neither the block address nor the file list and
    // counters.
    if (section.Version() >= 3) {
        p.Transfer(&requestAddr, sizeof(requestAddr));
        uint32_t count = static_cast<uint32_t>(inFileNames.size());
        p.Transfer(&count, sizeof(count));
        if (loading) {
            inFileNames.clear();
            // Grown one name at a time: a broken count fails the stream instead of allocating.
            for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
                std::string name;
                p.TransferString(name);
                inFileNames.push_back(name);
            }
        } else {
            for (std::string &name : inFileNames)
                p.TransferString(name);
        }
        p.Transfer(&numFiles, sizeof(numFiles));
        p.Transfer(&readFiles, sizeof(readFiles));
        p.Transfer(&allFilesSize, sizeof(allFilesSize));
        p.Transfer(&allReadSize, sizeof(allReadSize));
        p.Transfer(&progressValue, sizeof(progressValue));
    } else {
        requestAddr = 0;
    }
    if (loading) {
        // Handles of the saved run mean nothing now; the current file starts over.
        currentInputFile = 0;
        currentOutputFile = 0;
        currentRemaining = 0;
        // UpdateFrame uses numFiles as the limit for indexing inFileNames, so it may not exceed
        // the list: a stored count of 5 with 3 names becomes 3.
        numFiles = std::clamp(numFiles, 0, static_cast<int32_t>(inFileNames.size()));
    }
}
