#pragma once

// Save data: the guest's request block, the list of save slots it names, and the operations on
// the saves under "ms0:/PSP/SAVEDATA/" (load, save, delete, sizes, directory and file lists).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/FileSystems/FileSystem.h"

class DaboImage;
class StateStream;

// One optional extra file of a save (icon, movie, picture, sound), 16 bytes.
struct SavedataFileRef {
    uint32_t addr;
    uint32_t capacity;  // bytes a save writes; the most a load reads
    uint32_t size;      // written by a load
    uint32_t unused;
};
static_assert(sizeof(SavedataFileRef) == 16);

// The host copy of the guest's request block, little-endian as the guest lays it out. Copied
// into a zeroed 1536-byte record so that fields behind a shorter block read as zero. Texts are
// NUL-padded and not necessarily NUL-terminated when full.
struct SavedataRequest {
    uint32_t size;
    uint32_t common4;
    uint32_t buttonSwap;
    uint8_t common12[16];
    int32_t result;
    uint8_t common32[16];
    int32_t mode;
    uint32_t infoFlags;
    uint32_t unused56;
    char gameName[13];
    uint8_t pad73[3];
    char saveName[20];  // "<>" stands for an empty save name
    uint32_t saveNameListAddr;
    char fileName[13];
    uint8_t pad113[3];
    uint32_t dataAddr;
    uint32_t dataCapacity;
    uint32_t dataSize;
    char sfoTitle[128];
    char sfoSaveTitle[128];
    char sfoDetail[1024];
    uint8_t sfoParentalLevel;
    uint8_t pad1409[3];
    SavedataFileRef icon0File;
    SavedataFileRef icon1File;
    SavedataFileRef pic1File;
    SavedataFileRef snd0File;
    uint32_t newEntryAddr;
    int32_t focus;
    uint32_t unused1484;
    uint32_t freeSpaceAddr;
    uint32_t saveSpaceAddr;
    uint32_t neededSpaceAddr;
    uint8_t unused1500[24];
    uint32_t dirListAddr;
    uint32_t fileListAddr;
    uint32_t sizeInfoAddr;
};
static_assert(sizeof(SavedataRequest) == 1536);
static_assert(offsetof(SavedataRequest, mode) == 48);
static_assert(offsetof(SavedataRequest, gameName) == 60);
static_assert(offsetof(SavedataRequest, sfoParentalLevel) == 1408);
static_assert(offsetof(SavedataRequest, newEntryAddr) == 1476);
static_assert(offsetof(SavedataRequest, dirListAddr) == 1524);

// The request's mode word.
namespace SavedataMode {
constexpr int32_t AutoLoad = 0;
constexpr int32_t AutoSave = 1;
constexpr int32_t Load = 2;
constexpr int32_t Save = 3;
constexpr int32_t ListLoad = 4;
constexpr int32_t ListSave = 5;
constexpr int32_t Delete = 6;
constexpr int32_t ListDelete = 7;
constexpr int32_t Sizes = 8;
constexpr int32_t AutoDelete = 9;
constexpr int32_t SingleDelete = 10;
constexpr int32_t List = 11;
constexpr int32_t Files = 12;
constexpr int32_t MakeDataSecure = 13;
constexpr int32_t MakeData = 14;
constexpr int32_t ReadDataSecure = 15;
constexpr int32_t ReadData = 16;
constexpr int32_t WriteDataSecure = 17;
constexpr int32_t WriteData = 18;
constexpr int32_t EraseSecure = 19;
constexpr int32_t Erase = 20;
constexpr int32_t DeleteData = 21;
constexpr int32_t GetSize = 22;
}  // namespace SavedataMode

// The name of a mode for the log; "UNKNOWN" outside 0 to 22.
const char *SavedataModeName(int32_t mode);

// Result codes the request's result word receives.
namespace SavedataError {
constexpr int32_t LoadFailed = (int32_t)0x80110307;
constexpr int32_t SaveFailed = (int32_t)0x80110383;
constexpr int32_t DeleteFailed = (int32_t)0x80110347;
constexpr int32_t NoMemStick = (int32_t)0x80110321;
constexpr int32_t NoSpace = (int32_t)0x80110323;
constexpr int32_t ParamSfoMissing = (int32_t)0x80110326;
constexpr int32_t NoData = (int32_t)0x80110327;
constexpr int32_t BadParams = (int32_t)0x80110328;
constexpr int32_t ReadFailed = (int32_t)0x80110329;
constexpr int32_t FilesNoRequest = (int32_t)0x8011032C;
constexpr int32_t SizesNoData = (int32_t)0x801103C7;
}  // namespace SavedataError

// infoFlags after a successful load or file list.
constexpr uint32_t kSavedataInfoFlagsLoaded = 1021;

// Answer blocks of the query modes, in guest memory.
struct SavedataFreeSpace {
    uint32_t sectorBytes;
    uint32_t freeSectors;
    uint32_t freeKB;
    char freeText[8];
};
static_assert(sizeof(SavedataFreeSpace) == 20);

struct SavedataSaveSpace {
    char gameName[13];
    uint8_t pad13[3];
    char saveName[20];
    uint32_t usedSectors;
    int32_t usedKB;
    char usedText[8];
    int32_t usedKB2;
    char usedText2[8];
};
static_assert(sizeof(SavedataSaveSpace) == 64);

struct SavedataNeededSpace {
    int32_t neededSectors;
    int32_t neededKB;
    char neededText[8];
    int32_t neededKB2;
    char neededText2[8];
};
static_assert(sizeof(SavedataNeededSpace) == 28);

struct SavedataSizeInfo {
    uint8_t untouched[16];
    uint32_t sectorBytes;
    uint32_t freeSectors;
    uint32_t freeKB;
    char freeText[8];
    uint32_t answerKB;
    char answerText[8];
    uint32_t answerKB2;
    char answerText2[8];
};
static_assert(sizeof(SavedataSizeInfo) == 60);

struct SavedataDirList {
    uint32_t maxEntries;
    uint32_t resultCount;
    uint32_t entriesAddr;
};
static_assert(sizeof(SavedataDirList) == 12);

struct SavedataDate {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microsecond;
};
static_assert(sizeof(SavedataDate) == 16);

struct SavedataDirEntry {
    uint32_t mode;
    SavedataDate created;
    SavedataDate accessed;
    SavedataDate modified;
    char name[20];
};
static_assert(sizeof(SavedataDirEntry) == 72);

struct SavedataFileList {
    uint32_t maxSecure;
    uint32_t maxNormal;
    uint32_t maxSystem;
    uint32_t secureCount;
    uint32_t normalCount;
    uint32_t systemCount;
    uint32_t secureAddr;
    uint32_t normalAddr;
    uint32_t systemAddr;
};
static_assert(sizeof(SavedataFileList) == 36);

struct SavedataFileEntry {
    uint32_t mode;
    uint32_t unused;
    int64_t size;
    SavedataDate created;
    SavedataDate accessed;
    SavedataDate modified;
    char name[16];
};
static_assert(sizeof(SavedataFileEntry) == 80);

// One slot of the list.
struct SaveFileInfo {
    int64_t size = 0;  // of the data file; 0: the slot holds no data
    std::string saveName;
    int32_t index = 0;
    char title[128] = {};
    char saveTitle[128] = {};
    char saveDetail[1024] = {};
    CalendarTime modifiedTime = {};
    DaboImage *icon = nullptr;  // owned unless it is the engine's shared empty-slot icon
};

class SavedataParam {
public:
    SavedataParam() = default;
    ~SavedataParam();
    SavedataParam(const SavedataParam &) = delete;
    SavedataParam &operator=(const SavedataParam &) = delete;

    // Makes the save-data root when it is missing.
    static void Init();

    // Binds to a request copy (or to none) and rebuilds the list from the folder; always 0.
    int BindRequest(SavedataRequest *request);
    void Clear();
    void FillEntry(int index, const PSPFileInfo &info, const std::string &saveName);
    void ClearEntry(SaveFileInfo &entry, const std::string &saveName);
    void SerializeState(StateStream &stream);

    // Names and paths. Guest names are refused (empty result) when they hold a path separator
    // or are "." or ".."; folders must also be non-empty.
    static std::string RequestGameName(const SavedataRequest *request);
    static std::string RequestSaveName(const SavedataRequest *request);
    static std::string RequestFileName(const SavedataRequest *request);
    static bool IsSafeName(std::string_view name);
    static bool IsSafeComponent(std::string_view name);
    std::string SaveDirName(const SavedataRequest *request, int index) const;
    std::string FolderName(const SavedataRequest *request, const std::string &dirName) const;
    std::string GetSaveFilePath(const SavedataRequest *request, const std::string &folder) const;
    std::string GetSaveFilePath(const SavedataRequest *request, int index) const;
    bool IsInList(const std::string &name, int count) const;

    int SelectedSave() const;
    void SetSelectedSave(int value) { selectedSave_ = value; }
    // The initially selected entry of a focus rule (0 when nothing qualifies).
    int FocusIndex(int32_t focus) const;
    // Null outside the list.
    SaveFileInfo *Entry(int index);
    const SaveFileInfo *Entry(int index) const;
    int EntryCount() const { return entryCount_; }
    int FilledCount() const { return filledCount_; }
    SavedataRequest *Request() const { return request_; }

    // Storage.
    bool Load(SavedataRequest *request, const std::string &dirName, int index, bool secure);
    bool Save(SavedataRequest *request, const std::string &dirName, bool secure);
    bool Delete(SavedataRequest *request, int index);
    int32_t DeleteDataFile(SavedataRequest *request);
    bool LoadDataFile(SavedataRequest *request, const std::string &dirName, const std::string &dirPath,
                      bool secure);
    void LoadParamSfo(SavedataRequest *request, const std::string &dirPath);
    void LoadExtraFile(const std::string &dirPath, const char *name, SavedataFileRef &ref);
    // Whole-file reads and writes. A read succeeds once the file opened, also when it is empty.
    static bool ReadFile(const std::string &path, std::vector<uint8_t> &data);
    static bool ReadFile(const std::string &path, uint8_t *buffer, uint32_t capacity, uint32_t &bytesRead);
    static bool WriteFile(const std::string &path, const uint8_t *data, uint32_t size);

    // Queries.
    int32_t FillSizeBlocks(SavedataRequest *request);
    bool FillSizeInfo(SavedataRequest *request);
    bool FillDirList(SavedataRequest *request);
    int32_t GetFilesList(SavedataRequest *request);
    static std::string SizeText(uint64_t bytes);
    // Wildcards '?' (one character) and '*' (one or more, or zero or more as the last character).
    static bool NameMatches(std::string_view name, std::string_view pattern);
    static std::set<std::string> SecureFileNames(const std::string &dirPath);

private:
    void FreeIcon(SaveFileInfo &entry);

    SavedataRequest *request_ = nullptr;
    int32_t selectedSave_ = 0;
    std::vector<SaveFileInfo> entries_;
    SaveFileInfo *noSaveIcon_ = nullptr;
    int32_t entryCount_ = 0;
    int32_t filledCount_ = 0;
};

extern const char *const kSavedataRoot;  // "ms0:/PSP/SAVEDATA/"
