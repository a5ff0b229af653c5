/*
 * Finds, lists, loads, writes and deletes the save folders under the memory stick's save root for
 * a guest's request. BindRequest turns the request into a list of entries, and the calls that take
 * an index later resolve it through that list, so binding has to come first for them. The other
 * calls build the folder from the request's game and save names. Guest names pass a path check
 * before they reach the file system, and guest addresses a range check before they are used.
 * Results go back into the request or into the answer blocks it points at.
 */
#include "Core/Dialog/SavedataParam.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

#include "Core/ELF/ParamSFO.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/MemMap.h"
#include "Core/NoticeQueue.h"
#include "Core/Util/DaboDraw.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "framework/util/i18n.h"

const char *const kSavedataRoot = "ms0:/PSP/SAVEDATA/";

namespace {

const char *const kParamSfo = "PARAM.SFO";
const char *const kIcon0 = "ICON0.PNG";
const char *const kIcon1 = "ICON1.PMF";
const char *const kPic1 = "PIC1.PNG";
const char *const kSnd0 = "SND0.AT3";

constexpr uint32_t kFileListBytes = 3168;  // 99 entries of 32 bytes
constexpr uint32_t kFileListEntryBytes = 32;
constexpr uint32_t kSaveParamsBytes = 128;
// Far above any real game's list, but keeps a list without its empty end from running on.
constexpr int kMaxSaveNameList = 4096;
constexpr uint32_t kDirEntryMode = 0x11FF;
constexpr uint32_t kFileEntryMode = 0x21FF;
constexpr uint32_t kSdkWithSystemLimit = 0x2060000;

// SavedataModeName uses the mode number as the index here, so the order must follow the numeric
// values of the modes, from 0 for AUTOLOAD to 22 for GETSIZE.
const char *const kModeNames[] = {
    "AUTOLOAD",        "AUTOSAVE",   "LOAD",           "SAVE",          "LISTLOAD",
    "LISTSAVE",        "DELETE",     "LISTDELETE",     "SIZES",         "AUTODELETE",
    "SINGLEDELETE",    "LIST",       "FILES",          "MAKEDATASECURE", "MAKEDATA",
    "READDATASECURE",  "READDATA",   "WRITEDATASECURE", "WRITEDATA",    "ERASESECURE",
    "ERASE",           "DELETEDATA", "GETSIZE",
};

// A guest field that is filled to its full width has no NUL, so the length is bounded by the
// field's size instead of trusting a terminator.
std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

bool IsDotEntry(const std::string &name) { return name == "." || name == ".."; }

// An empty path counts as missing. GetSaveFilePath answers a refused name with an empty string, so
// callers can pass its result straight in.
bool Exists(const std::string &path) { return !path.empty() && pspFileSystem.GetFileInfo(path).exists; }

// Guest block of size bytes, or null when any of it lies outside guest memory.
template <typename T>
T *GuestBlock(uint32_t address) {
    if (!IsValidGuestAddress(address) || !IsValidGuestRange(address, sizeof(T)))
        return nullptr;
    // The pointer leads directly into guest memory, so a write through it is seen by the guest at
    // once, without a copy back.
    return reinterpret_cast<T *>(GuestMemoryBase + address);
}

// An array of count records; refused when the whole array does not lie in guest memory.
bool GuestArrayFits(uint32_t address, uint64_t count, uint64_t recordBytes) {
    // The product is taken in 64 bits so that a large guest count cannot wrap to a small size:
    // 0x10000000 records of 32 bytes give 0x200000000, which the next test refuses. An array of no
    // records passes as long as its address is valid.
    const uint64_t bytes = count * recordBytes;
    if (bytes > 0xFFFFFFFFULL || !IsValidGuestAddress(address))
        return false;
    return bytes == 0 || IsValidGuestRange(address, static_cast<uint32_t>(bytes));
}

// A text of 8 or more characters fills the field and leaves no NUL. The sizes below a terabyte
// that SizeText makes have 7 characters at most, such as "1023 MB", and so keep one.
void PutText8(char (&field)[8], const std::string &text) {
    memset(field, 0, sizeof(field));
    memcpy(field, text.data(), std::min(text.size(), sizeof(field)));
}

// Copies up to the field's size, NUL-filling the rest.
template <size_t N>
void PutField(char (&field)[N], const std::string &text) {
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N));
}

// Signed 32-bit rounding up to whole sectors, wrapping as the guest's arithmetic does.
int32_t RoundUpToSector(int32_t bytes, int32_t sector) {
    // With sectors of 512 bytes, 1000 becomes 1511 here, the division gives 2 and the result is
    // 1024; 0 stays 0. The sum and the product go through unsigned types because signed overflow
    // is undefined in C++.
    const int32_t padded = static_cast<int32_t>(static_cast<uint32_t>(bytes) + static_cast<uint32_t>(sector - 1));
    return static_cast<int32_t>(static_cast<uint32_t>(padded / sector) * static_cast<uint32_t>(sector));
}

SavedataDate GuestDate(const CalendarTime &time) {
    PspDateTime date{};
    FillPspDateTime(date, time);
    SavedataDate out;
    static_assert(sizeof(out) == sizeof(date));
    memcpy(&out, &date, sizeof(out));
    return out;
}

// Gives two calendar times a common scale so that FocusIndex can compare them. mktime reads the
// fields as local time and may normalize them, which is why it works on a copy here.
time_t LocalSeconds(const CalendarTime &time) {
    tm t{};
    t.tm_sec = time.tm_sec;
    t.tm_min = time.tm_min;
    t.tm_hour = time.tm_hour;
    t.tm_mday = time.tm_mday;
    t.tm_mon = time.tm_mon;
    t.tm_year = time.tm_year;
    t.tm_wday = time.tm_wday;
    t.tm_yday = time.tm_yday;
    t.tm_isdst = time.tm_isdst;
    return mktime(&t);
}

// The directory listing without its "." and ".." entries.
std::vector<PSPFileInfo> ListEntries(const std::string &path) {
    std::vector<PSPFileInfo> all = pspFileSystem.ListDirectory(path);
    std::vector<PSPFileInfo> out;
    out.reserve(all.size());
    for (PSPFileInfo &info : all) {
        if (!IsDotEntry(info.name))
            out.push_back(std::move(info));
    }
    return out;
}

// Names a save's files take while it is written, beside their places in the save's folder.
std::string PendingName(size_t slot) { return "~SAVING" + std::to_string(slot) + ".TMP"; }
// One fixed name is enough because ReplaceWithPending handles one file at a time and clears the
// name before it uses it.
const char *const kReplacedName = "~SAVING.OLD";

// Puts a written file in name's place, under the name the folder holds it by (lookups ignore
// case). The old file is moved aside first and back when the new one cannot take its place.
bool ReplaceWithPending(const std::string &dirPath, const std::vector<PSPFileInfo> &listing, const std::string &name,
                        const std::string &pending) {
    // An exact match is preferred, and a match that ignores case is the second choice. If the
    // folder holds "Data.bin" and the save writes "DATA.BIN", the new file is stored as
    // "Data.bin", so the folder does not end up with two spellings of one file.
    auto held = std::find_if(listing.begin(), listing.end(), [&](const PSPFileInfo &f) { return f.name == name; });
    if (held == listing.end())
        held = std::find_if(listing.begin(), listing.end(),
                            [&](const PSPFileInfo &f) { return strcasecmp(f.name.c_str(), name.c_str()) == 0; });
    const std::string stored = held != listing.end() ? held->name : name;
    const std::string target = dirPath + "/" + stored;
    const std::string aside = dirPath + "/" + kReplacedName;
    const bool hadOld = Exists(target);
    pspFileSystem.EraseFile(aside);  // left by a save the host cut short
    // Rename takes the full path of the old file but a bare new name. When the old file cannot be
    // moved, it is still in its place, so dropping the pending one is all the cleanup needed.
    if (hadOld && pspFileSystem.Rename(target, kReplacedName) != 0) {
        pspFileSystem.EraseFile(pending);
        return false;
    }
    // From here until this rename succeeds the folder has no file under the stored name. On
    // failure the old one therefore comes back from its side name before the pending file is
    // erased.
    if (pspFileSystem.Rename(pending, stored) != 0) {
        if (hadOld)
            pspFileSystem.Rename(aside, stored);
        pspFileSystem.EraseFile(pending);
        return false;
    }
    if (hadOld)
        pspFileSystem.EraseFile(aside);
    return true;
}

// False covers a missing file, a failed read and contents that do not parse. Callers then go on
// with whatever the given ParamSFO holds, or with nothing.
bool ReadSfo(const std::string &path, ParamSFO &sfo) {
    if (!Exists(path))
        return false;
    std::vector<uint8_t> image;
    if (pspFileSystem.ReadWholeFile(path, image) != 0)
        return false;
    return sfo.ReadFromBuffer(image.data(), image.size());
}

}  // namespace

const char *SavedataModeName(int32_t mode) {
    if (mode < 0 || mode >= static_cast<int32_t>(sizeof(kModeNames) / sizeof(kModeNames[0])))
        return "UNKNOWN";
    return kModeNames[mode];
}

SavedataParam::~SavedataParam() { Clear(); }

void SavedataParam::Init() {
    if (!pspFileSystem.GetFileInfo(kSavedataRoot).exists)
        pspFileSystem.MakeDir(kSavedataRoot);
}

// Names and paths.

std::string SavedataParam::RequestGameName(const SavedataRequest *request) {
    return request ? FieldText(request->gameName, sizeof(request->gameName)) : std::string();
}

std::string SavedataParam::RequestSaveName(const SavedataRequest *request) {
    if (!request)
        return std::string();
    std::string name = FieldText(request->saveName, sizeof(request->saveName));
    // "<>" in the request means that no save name is given. It becomes an empty string, so the
    // folder is the game name alone.
    return name == "<>" ? std::string() : name;
}

std::string SavedataParam::RequestFileName(const SavedataRequest *request) {
    return request ? FieldText(request->fileName, sizeof(request->fileName)) : std::string();
}

// Refuses whatever could turn one name into a path: both kinds of slash and the two dot names.
// "A..B" passes, since the dots matter only as a whole name. An empty name passes too, and
// IsSafeComponent is the stricter form for places where a name must be present.
bool SavedataParam::IsSafeName(std::string_view name) {
    return name.find_first_of("/\\") == std::string_view::npos && name != "." && name != "..";
}

bool SavedataParam::IsSafeComponent(std::string_view name) { return !name.empty() && IsSafeName(name); }

std::string SavedataParam::SaveDirName(const SavedataRequest *request, int index) const {
    if (!request)
        return std::string();
    // A negative index, or a list with nothing filled, means the save named in the request. This
    // is what lets a single save that does not exist yet be addressed before it is written.
    if (index < 0 || filledCount_ <= 0)
        return RequestSaveName(request);
    const SaveFileInfo *entry = index < filledCount_ ? Entry(index) : nullptr;
    return entry ? entry->saveName : std::string();
}

std::string SavedataParam::FolderName(const SavedataRequest *request, const std::string &dirName) const {
    return request ? RequestGameName(request) + dirName : std::string();
}

std::string SavedataParam::GetSaveFilePath(const SavedataRequest *request, const std::string &folder) const {
    // Only a direct child of the root: never the root itself, never anything above or beside.
    if (!request || !IsSafeComponent(folder))
        return std::string();
    return kSavedataRoot + folder;
}

std::string SavedataParam::GetSaveFilePath(const SavedataRequest *request, int index) const {
    if (!request)
        return std::string();
    // SaveDirName gives an empty name for an index past the list, and that would leave the game
    // name alone as the folder. Such an index has to be stopped here, before it can point at a
    // different folder.
    if (index >= 0 && filledCount_ > 0 && (index >= filledCount_ || !Entry(index)))
        return std::string();
    return GetSaveFilePath(request, FolderName(request, SaveDirName(request, index)));
}

// BindRequest passes the number of entries filled so far. The entries after those are still blank,
// and their empty names would otherwise match a folder that is named by the game name alone.
bool SavedataParam::IsInList(const std::string &name, int count) const {
    for (int i = 0; i < count && i < entryCount_; ++i) {
        if (entries_[i].saveName == name)
            return true;
    }
    return false;
}

// A selection left over from a longer list falls back to the first entry. The result is 0 for an
// empty list too, so it does not prove that an entry exists.
int SavedataParam::SelectedSave() const {
    return selectedSave_ >= 0 && selectedSave_ < filledCount_ ? selectedSave_ : 0;
}

SaveFileInfo *SavedataParam::Entry(int index) {
    return index >= 0 && index < entryCount_ ? &entries_[index] : nullptr;
}

const SaveFileInfo *SavedataParam::Entry(int index) const {
    return index >= 0 && index < entryCount_ ? &entries_[index] : nullptr;
}

// The list.

void SavedataParam::FreeIcon(SaveFileInfo &entry) {
    // Entries for saves that do not exist share the one image owned by noSaveIcon_. It is only let
    // go here, because deleting it would leave the other entries with a dangling pointer; Clear
    // deletes it once.
    if (entry.icon && !(noSaveIcon_ && entry.icon == noSaveIcon_->icon))
        delete entry.icon;
    entry.icon = nullptr;
}

void SavedataParam::Clear() {
    // The entries must go before noSaveIcon_. FreeIcon recognises the shared image by comparing
    // with it, and without that comparison it would delete the same image a second time.
    for (SaveFileInfo &entry : entries_)
        FreeIcon(entry);
    entries_.clear();
    entryCount_ = 0;
    if (noSaveIcon_) {
        delete noSaveIcon_->icon;
        delete noSaveIcon_;
        noSaveIcon_ = nullptr;
    }
}

void SavedataParam::FillEntry(int index, const PSPFileInfo &info, const std::string &saveName) {
    SaveFileInfo *entry = Entry(index);
    if (!entry)
        return;
    // This is the size of the save's data file, not of its folder. FocusIndex takes a size of 0 as
    // a save without data, so an existing but empty data file counts as empty there.
    entry->size = info.size;
    entry->saveName = saveName;
    entry->modifiedTime = info.modifyTime;
    // The texts are blanked first because a save without a readable PARAM.SFO returns from here
    // with nothing written over them.
    entry->title[0] = entry->saveTitle[0] = entry->saveDetail[0] = 0;
    FreeIcon(*entry);

    entry->index = index;
    const std::string dirPath = GetSaveFilePath(request_, FolderName(request_, saveName));
    if (dirPath.empty())
        return;
    const std::string dir = dirPath + "/";
    if (Exists(dir + kIcon0))
        entry->icon = new DaboImage(dir + kIcon0);
    ParamSFO sfo;
    if (ReadSfo(dir + kParamSfo, sfo)) {
        auto copy = [](char *field, size_t size, const std::string &text) {
            // Text longer than the field is cut to leave room for the final NUL: a field of 128
            // bytes takes 127 characters.
            const size_t n = std::min(text.size(), size - 1);
            memcpy(field, text.data(), n);
            field[n] = 0;
        };
        copy(entry->title, sizeof(entry->title), sfo.GetString("TITLE"));
        copy(entry->saveTitle, sizeof(entry->saveTitle), sfo.GetString("SAVEDATA_TITLE"));
        copy(entry->saveDetail, sizeof(entry->saveDetail), sfo.GetString("SAVEDATA_DETAIL"));
    }
}

void SavedataParam::ClearEntry(SaveFileInfo &entry, const std::string &saveName) {
    entry.size = 0;
    entry.saveName = saveName;
    entry.index = 0;
    FreeIcon(entry);
    if (!request_)
        return;
    const SavedataFileRef *newEntry = GuestBlock<SavedataFileRef>(request_->newEntryAddr);
    if (!newEntry || !IsValidGuestAddress(newEntry->addr) || !GuestArrayFits(newEntry->addr, newEntry->size, 1))
        return;
    // The placeholder image is made for the first missing save and shared by the later ones. Clear
    // drops it, so the next binding builds it again from the new request's buffer.
    if (!noSaveIcon_) {
        noSaveIcon_ = new SaveFileInfo();
        noSaveIcon_->icon = new DaboImage(newEntry->addr, newEntry->size);
    }
    entry.icon = noSaveIcon_->icon;
}

// Rebuilds the entries for a request, or empties them for null. With a valid name list there may
// be many entries; without one there is a single entry for the save the request names. The request
// pointer is kept, so the request must outlive its use by FillEntry, ClearEntry and FocusIndex.
int SavedataParam::BindRequest(SavedataRequest *request) {
    request_ = request;
    if (!request) {
        Clear();
        return 0;
    }
    // Loading and deleting from a list offer existing saves only. In the other modes a named save
    // without a data file still gets an entry, made by ClearEntry.
    const bool includeMissing = request->mode != SavedataMode::ListLoad && request->mode != SavedataMode::ListDelete;
    const std::string game = RequestGameName(request);
    const std::string file = RequestFileName(request);
    // The data file of a save, or "" when a guest name would leave the save's directory.
    auto dataPath = [&](const std::string &saveName) -> std::string {
        const std::string dir = GetSaveFilePath(request, game + saveName);
        if (dir.empty() || !IsSafeComponent(file))
            return std::string();
        return dir + "/" + file;
    };

    if (IsValidGuestAddress(request->saveNameListAddr)) {
        Clear();
        // Every name of the list must lie in guest memory whole; the list ends at the first
        // empty name, at a name that leaves guest memory, or at the cap.
        std::vector<std::string> names;
        uint32_t address = request->saveNameListAddr;
        while (static_cast<int>(names.size()) < kMaxSaveNameList) {
            // Names lie 20 bytes apart, and the range is checked before the first byte of each is
            // read.
            if (!IsValidGuestRange(address, 20))
                break;
            const char *name = reinterpret_cast<const char *>(GuestMemoryBase + address);
            if (name[0] == 0)
                break;
            names.push_back(FieldText(name, 20));
            address += 20;
        }
        if (static_cast<int>(names.size()) == kMaxSaveNameList)
            WARN_LOG(Util, "Save name list cut at %d names", kMaxSaveNameList);
        // One name fills at most one entry, so the list is sized by the number of names and
        // entries_[filled] stays in range below. Skipped names leave blank entries at the end,
        // which filledCount_ keeps out of view.
        entryCount_ = static_cast<int32_t>(names.size());
        entries_.assign(names.size(), SaveFileInfo());

        int filled = 0;
        for (const std::string &name : names) {
            if (name == "<>") {
                // The next save of this game that the list does not hold yet.
                for (const PSPFileInfo &dir : ListEntries(kSavedataRoot)) {
                    // The folder name must begin with the game name, and the rest is the save
                    // name. For the game "GAME01" the folder "GAME01SLOT2" gives "SLOT2", which is
                    // then looked up among the entries filled so far so that one save is not
                    // listed twice.
                    if (dir.type != FileType::Directory || dir.name.compare(0, game.size(), game) != 0)
                        continue;
                    const std::string saveName = dir.name.substr(game.size());
                    if (IsInList(saveName, filled))
                        continue;
                    const std::string path = dataPath(saveName);
                    // A refused name yields an empty path, and the default PSPFileInfo stands in
                    // for it without asking the file system.
                    const PSPFileInfo info = path.empty() ? PSPFileInfo() : pspFileSystem.GetFileInfo(path);
                    if (info.exists) {
                        FillEntry(filled, info, saveName);
                        DEBUG_LOG(Util, "%s Exist", path.c_str());
                        ++filled;
                        break;
                    }
                    if (!includeMissing)
                        break;
                }
                continue;
            }
            DEBUG_LOG(Util, "Name : %s", name.c_str());
            if (!IsSafeName(name)) {
                WARN_LOG(Util, "Save name refused: %s", name.c_str());
                continue;
            }
            const std::string path = dataPath(name);
            const PSPFileInfo info = path.empty() ? PSPFileInfo() : pspFileSystem.GetFileInfo(path);
            if (info.exists) {
                FillEntry(filled, info, name);
                DEBUG_LOG(Util, "%s Exist", path.c_str());
                ++filled;
            } else if (includeMissing) {
                ClearEntry(entries_[filled], name);
                DEBUG_LOG(Util, "Don't Exist");
                ++filled;
            }
        }
        // Readers go by this count and not by entryCount_, which still includes the names that
        // gave no entry.
        filledCount_ = filled;
        return 0;
    }

    Clear();
    entries_.assign(1, SaveFileInfo());
    // The entry is there even when the save is missing, but filledCount_ is then 0. That sends
    // SaveDirName back to the name in the request instead of to the entry.
    entryCount_ = 1;
    const std::string saveName = RequestSaveName(request);
    DEBUG_LOG(Util, "Name : %s", saveName.c_str());
    const std::string path = dataPath(saveName);
    const PSPFileInfo info = path.empty() ? PSPFileInfo() : pspFileSystem.GetFileInfo(path);
    if (info.exists) {
        FillEntry(0, info, saveName);
        DEBUG_LOG(Util, "%s Exist", path.c_str());
        filledCount_ = 1;
    } else {
        if (includeMissing) {
            ClearEntry(entries_[0], saveName);
            DEBUG_LOG(Util, "Don't Exist");
        }
        filledCount_ = 0;
    }
    return 0;
}

// Turns the request's focus option into an index to start the list at. Each case falls back to 0
// when nothing fits, so callers must still cope with an empty list.
int SavedataParam::FocusIndex(int32_t focus) const {
    const int count = std::min(filledCount_, entryCount_);
    // Entries made by ClearEntry have size 0, which is how a missing save is told from one with
    // data.
    auto holdsData = [&](int i) { return entries_[i].size != 0; };
    switch (focus) {
    case 0: {
        const std::string name = RequestSaveName(request_);
        for (int i = 0; i < count; ++i) {
            if (entries_[i].saveName == name)
                return i;
        }
        return 0;
    }
    case 1:
        return 0;
    case 2:
        // An empty list has no last entry to point at.
        return count > 0 ? count - 1 : 0;
    case 3: {
        int best = 0;
        time_t latest = 0;
        for (int i = 0; i < count; ++i) {
            if (!holdsData(i))
                continue;
            const time_t t = LocalSeconds(entries_[i].modifiedTime);
            // A strict comparison keeps the earlier entry when two saves have the same time. Since
            // latest starts at 0, a time that mktime cannot express and returns as -1 is not
            // chosen.
            if (t > latest) {
                latest = t;
                best = i;
            }
        }
        return best;
    }
    case 4: {
        int best = 0;
        bool any = false;
        time_t oldest = 0;
        for (int i = 0; i < count; ++i) {
            if (!holdsData(i))
                continue;
            const time_t t = LocalSeconds(entries_[i].modifiedTime);
            // The flag lets the first save with data set the starting value, because no fixed time
            // would do as a start for a minimum.
            if (!any || t < oldest) {
                oldest = t;
                best = i;
                any = true;
            }
        }
        return best;
    }
    case 5:
    case 6:
    case 7:
    case 8: {
        // Options 5 and 6 look for saves with data, 7 and 8 for those without; 5 and 7 stop at the
        // first, 6 and 8 run on to the last. With sizes 0, 10, 0, 20 the results are 1, 3, 0 and 2
        // for options 5 to 8.
        const bool wantData = focus == 5 || focus == 6;
        const bool first = focus == 5 || focus == 7;
        int found = -1;
        for (int i = 0; i < count; ++i) {
            if (holdsData(i) == wantData) {
                found = i;
                if (first)
                    break;
            }
        }
        return found < 0 ? 0 : found;
    }
    default:
        WARN_LOG(Util, "Unknown save list focus option: %d", focus);
        return 0;
    }
}

// The same code saves and loads: a Transfer reads or writes by the stream's mode. The order and
// widths of the calls are therefore the stored format, and a change to them needs a new section
// version.
void SavedataParam::SerializeState(StateStream &p) {
    StateSection section = p.BeginSection("SavedataParam", 1);
    if (!section)
        return;
    // The count travels through a local copy so that entryCount_ does not take a value from the
    // stream before it is checked.
    int32_t entryCount = entryCount_;
    p.Transfer(&selectedSave_, 4);
    p.Transfer(&entryCount, 4);
    p.Transfer(&filledCount_, 4);
    if (p.Mode() == StateStreamMode::Load) {
        // The current icons have to be released while the entries still point at them; clearing
        // the vector would not delete the images.
        for (SaveFileInfo &entry : entries_)
            FreeIcon(entry);
        entries_.clear();
        entryCount_ = 0;
        // Each entry takes well over a kilobyte of the stream: a count the stream cannot hold fails it.
        if (entryCount < 0 || entryCount > kMaxSaveNameList) {
            // The list is already empty at this point, so zeroing filledCount_ leaves a consistent
            // object behind the failed load.
            p.RaiseError(2);
            filledCount_ = 0;
            return;
        }
        entryCount_ = entryCount;
        entries_.assign(entryCount, SaveFileInfo());
        // The list readers index entries by the filled count.
        filledCount_ = std::clamp(filledCount_, 0, entryCount_);
    }
    for (SaveFileInfo &entry : entries_) {
        StateSection item = p.BeginSectionRange("SaveFileInfo", 1, 2);
        if (!item)
            continue;
        p.Transfer(&entry.size, 8);
        p.TransferString(entry.saveName);
        p.Transfer(&entry.index, 4);
        p.Transfer(entry.title, sizeof(entry.title));
        p.Transfer(entry.saveTitle, sizeof(entry.saveTitle));
        p.Transfer(entry.saveDetail, sizeof(entry.saveDetail));
        // The stream may hold text without a terminator, so the last byte is forced to NUL after
        // the transfer. When saving, this changes nothing for text that is already terminated.
        entry.title[sizeof(entry.title) - 1] = 0;
        entry.saveTitle[sizeof(entry.saveTitle) - 1] = 0;
        entry.saveDetail[sizeof(entry.saveDetail) - 1] = 0;
        p.TransferTime(entry.modifiedTime);
        if (item.Version() >= 2) {
            uint8_t hasIcon = entry.icon ? 1 : 0;
            p.Transfer(&hasIcon, 1);
            if (hasIcon) {
                if (p.Mode() == StateStreamMode::Load) {
                    FreeIcon(entry);
                    // An image is needed before its fields can be read into it. After a load each
                    // entry with an icon owns its own image, also where several shared the
                    // placeholder before, and FreeIcon then deletes them one by one.
                    entry.icon = new DaboImage(std::string());
                }
                entry.icon->SerializeState(p);
            }
        } else {
            // Version 1 stored a texture and its dimensions instead of a whole image. A texture of
            // 0 stands for no icon, so no image is made for it.
            uint32_t texture = 0, width = 0, height = 0;
            p.Transfer(&texture, 4);
            p.Transfer(&width, 4);
            p.Transfer(&height, 4);
            if (p.Mode() == StateStreamMode::Load && texture != 0) {
                FreeIcon(entry);
                entry.icon = new DaboImage(std::string());
                entry.icon->AdoptTexture(texture, width, height);
            }
        }
    }
}

// Whole files.

bool SavedataParam::ReadFile(const std::string &path, std::vector<uint8_t> &data) {
    data.clear();
    const uint32_t handle = pspFileSystem.OpenFile(path, FileAccess::Read);
    if (handle == 0)
        return false;
    const int64_t size = pspFileSystem.GetFileInfo(path).size;
    if (size > 0) {
        data.resize(static_cast<size_t>(size));
        // The second resize cuts the buffer down to what was really read. True tells that the file
        // could be opened, and the size of data tells how much came.
        data.resize(pspFileSystem.Read(handle, data.data(), size));
    }
    pspFileSystem.Close(handle);
    return true;
}

// Reads into the caller's buffer and takes no more than capacity, so a longer file is cut. An
// empty file gives true with bytesRead 0, which differs from false for a file that does not open.
bool SavedataParam::ReadFile(const std::string &path, uint8_t *buffer, uint32_t capacity, uint32_t &bytesRead) {
    bytesRead = 0;
    const uint32_t handle = pspFileSystem.OpenFile(path, FileAccess::Read);
    if (handle == 0)
        return false;
    if (capacity > 0)
        bytesRead = static_cast<uint32_t>(pspFileSystem.Read(handle, buffer, capacity));
    pspFileSystem.Close(handle);
    return true;
}

bool SavedataParam::WriteFile(const std::string &path, const uint8_t *data, uint32_t size) {
    const uint32_t handle =
        pspFileSystem.OpenFile(path, FileAccess::Write | FileAccess::Create | FileAccess::Truncate);
    if (handle == 0)
        return false;
    // A size of 0 makes an empty file and counts as success. Otherwise the byte count must match
    // exactly, so a write cut short by a full card is reported as a failure.
    const size_t written = size > 0 ? pspFileSystem.Write(handle, data, size) : 0;
    pspFileSystem.Close(handle);
    return written == size;
}

// Storage.

bool SavedataParam::Load(SavedataRequest *request, const std::string &dirName, int, bool secure) {
    if (!request)
        return false;
    const std::string dirPath = GetSaveFilePath(request, FolderName(request, dirName));
    const std::string file = RequestFileName(request);
    if (dirPath.empty() || !IsSafeComponent(file)) {
        ERROR_LOG(Util, "Bad save name, cannot load: %s%s/%s", RequestGameName(request).c_str(), dirName.c_str(),
                  file.c_str());
        return false;
    }
    if (!Exists(dirPath + "/" + file))
        return false;
    // The data file decides whether the load succeeds. The PARAM.SFO and the media files after it
    // are optional, and their absence leaves the related fields of the request as they were.
    if (!LoadDataFile(request, dirName, dirPath, secure))
        return false;
    LoadParamSfo(request, dirPath);
    request->infoFlags = kSavedataInfoFlagsLoaded;
    LoadExtraFile(dirPath, kIcon0, request->icon0File);
    LoadExtraFile(dirPath, kIcon1, request->icon1File);
    LoadExtraFile(dirPath, kPic1, request->pic1File);
    LoadExtraFile(dirPath, kSnd0, request->snd0File);
    return true;
}

bool SavedataParam::LoadDataFile(SavedataRequest *request, const std::string &dirName, const std::string &dirPath,
                                 bool) {
    const std::string dataPath = dirPath + "/" + RequestFileName(request);
    INFO_LOG(Util, "Loading file with size %u in %s", request->dataCapacity, dataPath.c_str());
    // Without a valid data address the file is still read and its size reported, but nothing is
    // copied. A valid address whose buffer runs out of guest memory fails the load before the file
    // is opened.
    const bool toGuest = IsValidGuestAddress(request->dataAddr);
    if (toGuest && !GuestArrayFits(request->dataAddr, request->dataCapacity, 1)) {
        ERROR_LOG(Util, "Data buffer %08x (%u bytes) leaves guest memory", request->dataAddr, request->dataCapacity);
        return false;
    }
    std::vector<uint8_t> data;
    if (!ReadFile(dataPath, data)) {
        ERROR_LOG(Util, "Error reading file %s", dataPath.c_str());
        return false;
    }
    PutField(request->saveName, dirName);
    if (toGuest) {
        // The copy stops at the smaller of buffer and file, while dataSize below takes the full
        // file size. A file of 1500 bytes with a buffer of 1000 copies 1000 and reports 1500, so
        // the guest can tell that its buffer was short.
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(request->dataCapacity, data.size()));
        if (count > 0)
            CopyHostToGuestChecked(request->dataAddr, data.data(), count);
    }
    request->dataSize = static_cast<uint32_t>(data.size());
    return true;
}

void SavedataParam::LoadParamSfo(SavedataRequest *request, const std::string &dirPath) {
    const std::string path = dirPath + "/" + kParamSfo;
    if (!Exists(path))
        return;
    std::vector<uint8_t> image;
    if (pspFileSystem.ReadWholeFile(path, image) != 0)
        return;
    ParamSFO sfo;
    sfo.ReadFromBuffer(image.data(), image.size());
    // The fields are replaced only after the file was found and read, so the guest's own texts
    // survive a save without a PARAM.SFO.
    PutField(request->sfoTitle, sfo.GetString("TITLE"));
    PutField(request->sfoSaveTitle, sfo.GetString("SAVEDATA_TITLE"));
    PutField(request->sfoDetail, sfo.GetString("SAVEDATA_DETAIL"));
    request->sfoParentalLevel = static_cast<uint8_t>(sfo.GetInt("PARENTAL_LEVEL"));
}

void SavedataParam::LoadExtraFile(const std::string &dirPath, const char *name, SavedataFileRef &ref) {
    if (!IsValidGuestAddress(ref.addr))
        return;
    if (!GuestArrayFits(ref.addr, ref.capacity, 1)) {
        ERROR_LOG(Util, "Buffer for %s at %08x (%u bytes) leaves guest memory", name, ref.addr, ref.capacity);
        return;
    }
    // The file goes through a host buffer so that only the bytes really read reach the guest. The
    // rest of the guest's buffer is left alone, and ref.size changes only when the file opened.
    std::vector<uint8_t> data(ref.capacity);
    uint32_t bytesRead = 0;
    if (!ReadFile(dirPath + "/" + name, data.data(), ref.capacity, bytesRead))
        return;
    if (bytesRead > 0)
        CopyHostToGuestChecked(ref.addr, data.data(), bytesRead);
    ref.size = bytesRead;
}

bool SavedataParam::Save(SavedataRequest *request, const std::string &dirName, bool secure) {
    if (!request)
        return false;
    const std::string folder = FolderName(request, dirName);
    const std::string dirPath = GetSaveFilePath(request, folder);
    const std::string file = RequestFileName(request);
    // A save without a data buffer is allowed. It then writes the PARAM.SFO and the media files,
    // and the file name is not checked because it is not used.
    const bool hasData = IsValidGuestAddress(request->dataAddr);
    // Every file of a save takes its name by a rename, which the card refuses for a name with ':'.
    if (dirPath.empty() || (hasData && (!IsSafeComponent(file) || file.find(':') != std::string::npos))) {
        ERROR_LOG(Util, "Bad save name, cannot save: %s/%s", folder.c_str(), file.c_str());
        return false;
    }
    const uint32_t length = request->dataSize != 0 && request->dataSize <= request->dataCapacity
                                ? request->dataSize
                                : request->dataCapacity;
    if (hasData && !GuestArrayFits(request->dataAddr, length, 1)) {
        ERROR_LOG(Util, "Data buffer %08x (%u bytes) leaves guest memory", request->dataAddr, length);
        return false;
    }

    // Remembered so that a failed save removes the folder only if it made it. After a failed
    // MakeDir the notice is posted and the save goes on; the write of the first required file then
    // decides the result.
    const bool madeDir = !pspFileSystem.GetFileInfo(dirPath).exists;
    if (madeDir && !pspFileSystem.MakeDir(dirPath)) {
        TranslationCategory &err = g_TranslationStore.GetCategory("Error");
        g_NoticeQueue.Post(err.Translate("Unable to write savedata, disk may be full"), 1.0f, 0xFFFFFF, -1, true,
                           nullptr);
    }

    ParamSFO sfo;
    // Starting from the stored PARAM.SFO keeps the keys that are not set below. For a new save the
    // read fails and the object starts out empty.
    ReadSfo(dirPath + "/" + kParamSfo, sfo);
    sfo.SetString("TITLE", FieldText(request->sfoTitle, sizeof(request->sfoTitle)), 128);
    sfo.SetString("SAVEDATA_TITLE", FieldText(request->sfoSaveTitle, sizeof(request->sfoSaveTitle)), 128);
    sfo.SetString("SAVEDATA_DETAIL", FieldText(request->sfoDetail, sizeof(request->sfoDetail)), 1024);
    sfo.SetInt("PARENTAL_LEVEL", request->sfoParentalLevel, 4);
    sfo.SetString("CATEGORY", "MS", 4);
    sfo.SetString("SAVEDATA_DIRECTORY", folder, 64);

    if (secure) {
        uint8_t list[kFileListBytes] = {};
        uint32_t oldSize = 0;
        // The names of earlier secure files are carried over, cut to the fixed size of the list. A
        // shorter old list is followed by zeros, which the search below takes as free places.
        if (const uint8_t *old = sfo.GetBytes("SAVEDATA_FILE_LIST", &oldSize))
            memcpy(list, old, std::min(oldSize, kFileListBytes));
        if (hasData) {
            uint32_t pos = 0;
            // Stops at the file's own entry or at the first free one, so saving a file again does
            // not add it twice. With two other files listed, a new one lands at 64. A full list
            // ends the loop at 3168, and both writes below are skipped.
            for (; pos < kFileListBytes; pos += kFileListEntryBytes) {
                const char *name = reinterpret_cast<const char *>(list + pos);
                if (name[0] == 0 || FieldText(name, 20) == file)
                    break;
            }
            if (pos + 13 <= kFileListBytes) {
                // The name takes 13 bytes, 12 characters and a NUL, which is the width
                // SecureFileNames reads back. The 16 bytes after it are cleared so that nothing
                // from the entry's earlier use remains.
                memset(list + pos, 0, 13);
                memcpy(list + pos, file.data(), std::min<size_t>(file.size(), 12));
            }
            if (pos + 29 <= kFileListBytes)
                memset(list + pos + 13, 0, 16);
        }
        sfo.SetBytes("SAVEDATA_FILE_LIST", list, kFileListBytes, kFileListBytes);
    }
    const uint8_t params[kSaveParamsBytes] = {};
    sfo.SetBytes("SAVEDATA_PARAMS", params, kSaveParamsBytes, kSaveParamsBytes);

    uint8_t *image = nullptr;
    size_t imageSize = 0;
    const bool sfoBuilt = sfo.WriteToBuffer(&image, &imageSize);
    // WriteToBuffer hands over an array that must be freed. The owner is set up before the first
    // return below, and image stays usable until the method ends.
    std::unique_ptr<uint8_t[]> imageOwner(image);

    // Every file is written beside its place first, and the old ones are replaced only once the
    // data file and the PARAM.SFO are whole: a save that does not fit leaves the old save as it was.
    struct PendingFile {
        std::string name, path;
        bool required;  // the data file and the PARAM.SFO: the save fails without them
    };
    std::vector<PendingFile> pending;
    size_t slots = 0;
    auto writePending = [&](const std::string &name, const uint8_t *bytes, uint32_t size, bool required) {
        // A folder under the file's name cannot be replaced by a file, so it is refused before
        // anything is written.
        const PSPFileInfo old = pspFileSystem.GetFileInfo(dirPath + "/" + name);
        if (old.exists && old.type == FileType::Directory)
            return false;
        // The slot number goes up even when the write fails, so a name is not used twice within
        // one save.
        const std::string path = dirPath + "/" + PendingName(slots++);
        if (!WriteFile(path, bytes, size)) {
            pspFileSystem.EraseFile(path);
            return false;
        }
        pending.push_back({name, path, required});
        return true;
    };
    // Erases the pending files from the given position on. Those before it have already taken
    // their final names and must not be touched, which is why the replacing loop passes the
    // position after the one that failed.
    auto discardFrom = [&](size_t first) {
        for (size_t i = first; i < pending.size(); ++i)
            pspFileSystem.EraseFile(pending[i].path);
        if (madeDir)
            pspFileSystem.RemoveEmptyDir(dirPath);
    };

    if (hasData) {
        const std::string dataPath = dirPath + "/" + file;
        INFO_LOG(Util, "Saving file with size %u in %s", length, dataPath.c_str());
        PutField(request->saveName, dirName);
        // The host pointer is formed without a check here and relies on the range test made on
        // length above.
        if (!writePending(file, GuestMemoryBase + request->dataAddr, length, true)) {
            ERROR_LOG(Util, "Error writing file %s", dataPath.c_str());
            discardFrom(0);
            return false;
        }
    }
    // Before the extra files, so that they cannot take the room it needs.
    const std::string sfoPath = dirPath + "/" + kParamSfo;
    if (!sfoBuilt || !writePending(kParamSfo, image, static_cast<uint32_t>(imageSize), true)) {
        ERROR_LOG(Util, "Error writing file %s", sfoPath.c_str());
        discardFrom(0);
        return false;
    }
    // This is 1 with a data file and 0 without. The rotation below uses it to turn data,
    // PARAM.SFO, ICON0, PIC1 into data, ICON0, PIC1, PARAM.SFO.
    const size_t sfoAt = pending.size() - 1;

    const std::pair<const char *, const SavedataFileRef *> extras[] = {
        {kIcon0, &request->icon0File},
        {kIcon1, &request->icon1File},
        {kPic1, &request->pic1File},
        {kSnd0, &request->snd0File},
    };
    for (const auto &[name, ref] : extras) {
        if (!IsValidGuestAddress(ref->addr))
            continue;
        // A bad media buffer costs the save that one file and not the whole save, unlike a bad
        // data buffer.
        if (!GuestArrayFits(ref->addr, ref->capacity, 1)) {
            ERROR_LOG(Util, "Buffer for %s at %08x (%u bytes) leaves guest memory", name, ref->addr, ref->capacity);
            continue;
        }
        // One that cannot be written whole leaves the old one in its place.
        if (!writePending(name, GuestMemoryBase + ref->addr, ref->capacity, false))
            WARN_LOG(Util, "Error writing file %s/%s", dirPath.c_str(), name);
    }

    // The PARAM.SFO goes in last.
    std::rotate(pending.begin() + sfoAt, pending.begin() + sfoAt + 1, pending.end());
    // Taken once before the replacing starts. It also holds the pending files, but it is searched
    // for the final names, so they do no harm.
    const std::vector<PSPFileInfo> listing = ListEntries(dirPath);
    for (size_t i = 0; i < pending.size(); ++i) {
        const PendingFile &f = pending[i];
        if (ReplaceWithPending(dirPath, listing, f.name, f.path))
            continue;
        if (!f.required) {
            WARN_LOG(Util, "Error writing file %s/%s", dirPath.c_str(), f.name.c_str());
            continue;
        }
        ERROR_LOG(Util, "Error writing file %s/%s", dirPath.c_str(), f.name.c_str());
        // ReplaceWithPending has already erased the pending file that failed, so the cleanup
        // starts with the next one. Files replaced in earlier rounds stay replaced.
        discardFrom(i + 1);
        return false;
    }
    return true;
}

bool SavedataParam::Delete(SavedataRequest *request, int index) {
    if (!request)
        return false;
    // With an empty game name the folder would be the save name alone, which could be the folder
    // of another game.
    if (RequestGameName(request).empty()) {
        ERROR_LOG(Util, "Bad param with gameName empty - cannot delete save directory");
        return false;
    }
    const std::string dirPath = GetSaveFilePath(request, index);
    if (dirPath.empty()) {
        ERROR_LOG(Util, "GetSaveFilePath returned empty - cannot delete save directory");
        return false;
    }
    if (!Exists(dirPath))
        return false;
    pspFileSystem.RemoveDir(dirPath);
    return true;
}

int32_t SavedataParam::DeleteDataFile(SavedataRequest *request) {
    // RequestFileName accepts null and returns an empty string, so it may be called before the
    // request itself is tested.
    const std::string file = RequestFileName(request);
    if (!request || file.empty())
        return SavedataError::DeleteFailed;
    if (!IsSafeComponent(file)) {
        ERROR_LOG(Util, "Bad file name, ignoring delete of %s", file.c_str());
        return SavedataError::DeleteFailed;
    }
    const std::string subfolder = RequestGameName(request) + RequestSaveName(request);
    const std::string filePath = kSavedataRoot + subfolder + "/" + file;
    if (!IsSafeComponent(subfolder)) {
        ERROR_LOG(Util, "Bad subfolder, ignoring delete of %s", filePath.c_str());
        return 0;
    }
    // A file that is already gone is not an error: the guest gets 0 as it does after a real
    // delete.
    if (Exists(filePath))
        pspFileSystem.EraseFile(filePath);
    return 0;
}

// Queries.

std::string SavedataParam::SizeText(uint64_t bytes) {
    static const char *const kUnits[] = {"B", "KB", "MB", "GB"};
    char text[50];
    int shifts = 0;
    // Each round divides by 1024 and drops the remainder, so 1536 shows as "1 KB" and 5242880 as
    // "5 MB" after two rounds. Four rounds reach terabytes, where the number may grow past 1023
    // because no larger unit follows.
    while (bytes >= 1024 && shifts < 4) {
        bytes >>= 10;
        ++shifts;
    }
    if (shifts < 4)
        snprintf(text, sizeof(text), "%lld %s", static_cast<long long>(bytes), kUnits[shifts]);
    else
        snprintf(text, sizeof(text), "%llu TB", static_cast<unsigned long long>(bytes));
    return text;
}

// Fills up to three blocks independently; one whose address is bad is skipped without an error.
// The result is not 0 only when there is no request or when the save asked about in the second
// block does not exist.
int32_t SavedataParam::FillSizeBlocks(SavedataRequest *request) {
    if (!request)
        return SavedataError::SizesNoData;
    int32_t result = 0;
    const uint32_t sector = __MemStickSectorBytes();
    const int32_t sectorSigned = static_cast<int32_t>(sector);

    if (SavedataFreeSpace *block = GuestBlock<SavedataFreeSpace>(request->freeSpaceAddr)) {
        const uint64_t freeBytes = __MemStickFreeBytes();
        block->sectorBytes = sector;
        block->freeSectors = static_cast<uint32_t>(freeBytes / sector);
        block->freeKB = static_cast<uint32_t>(freeBytes >> 10);
        PutText8(block->freeText, SizeText(freeBytes));
    }

    if (SavedataSaveSpace *block = GuestBlock<SavedataSaveSpace>(request->saveSpaceAddr)) {
        std::string saveName = FieldText(block->saveName, sizeof(block->saveName));
        if (saveName == "<>")
            saveName.clear();
        // The folder comes from the names inside this block and not from the request, so a guest
        // can ask about a different save than the one it is about to write.
        const std::string dirPath =
            GetSaveFilePath(request, FieldText(block->gameName, sizeof(block->gameName)) + saveName);
        if (Exists(dirPath)) {
            uint32_t usedSectors = 0;
            // Files are rounded up one by one, since a sector is not shared. With sectors of 512
            // bytes, files of 1 and 513 bytes take 1 + 2 = 3 sectors, although together they would
            // fit in 2.
            for (const PSPFileInfo &info : ListEntries(dirPath))
                usedSectors += static_cast<uint32_t>((static_cast<uint64_t>(info.size) + sector - 1) / sector);
            const int32_t usedBytes = static_cast<int32_t>(usedSectors * sector);
            const std::string text = SizeText(static_cast<uint64_t>(static_cast<int64_t>(usedBytes)));
            block->usedSectors = usedSectors;
            block->usedKB = usedBytes / 1024;
            PutText8(block->usedText, text);
            block->usedKB2 = block->usedKB;
            PutText8(block->usedText2, text);
        } else {
            block->usedSectors = 0;
            block->usedKB = 0;
            block->usedKB2 = 0;
            memset(block->usedText, 0, sizeof(block->usedText));
            memset(block->usedText2, 0, sizeof(block->usedText2));
            result = SavedataError::SizesNoData;
        }
    }

    if (SavedataNeededSpace *block = GuestBlock<SavedataNeededSpace>(request->neededSpaceAddr)) {
        // A directory record and the PARAM.SFO take one sector each.
        int32_t total = 2 * sectorSigned;
        // With sectors of 512 bytes the total starts at 1024. A data size of 1000 adds 1024, and
        // media sizes of 0 add nothing, so 2048 bytes give 4 sectors, 2 in neededKB and the text
        // "2 KB".
        auto add = [&](int32_t bytes) {
            total = static_cast<int32_t>(static_cast<uint32_t>(total) +
                                         static_cast<uint32_t>(RoundUpToSector(bytes, sectorSigned)));
        };
        // The data size counts only when the request names a data file, because without a name
        // there is no file to store it in.
        if (!RequestFileName(request).empty())
            add(static_cast<int32_t>(request->dataSize));
        add(static_cast<int32_t>(request->icon0File.size));
        add(static_cast<int32_t>(request->icon1File.size));
        add(static_cast<int32_t>(request->pic1File.size));
        add(static_cast<int32_t>(request->snd0File.size));
        const std::string text = SizeText(static_cast<uint64_t>(static_cast<int64_t>(total)));
        block->neededSectors = total / sectorSigned;
        block->neededKB = total / 1024;
        PutText8(block->neededText, text);
        block->neededKB2 = block->neededKB;
        PutText8(block->neededText2, text);
    }
    return result;
}

bool SavedataParam::FillSizeInfo(SavedataRequest *request) {
    if (!request)
        return false;
    // The answer depends on the save's folder alone. The block below is filled whether the folder
    // exists or not, and a bad block address does not change the result.
    const bool exists = Exists(GetSaveFilePath(request, RequestGameName(request) + RequestSaveName(request)));
    if (SavedataSizeInfo *block = GuestBlock<SavedataSizeInfo>(request->sizeInfoAddr)) {
        const uint64_t freeBytes = __MemStickFreeBytes();
        const uint32_t sector = __MemStickSectorBytes();
        block->sectorBytes = sector;
        block->freeSectors = static_cast<uint32_t>(freeBytes / sector);
        block->freeKB = static_cast<uint32_t>(freeBytes >> 10);
        PutText8(block->freeText, SizeText(freeBytes));
        // PutText8 leaves no NUL behind a text of 8 characters, so the last byte is set here to
        // end it in that case.
        block->freeText[7] = 0;
        block->answerKB = 0;
        // Five bytes include the NUL of the text. The bytes after it in the field keep what the
        // guest had there.
        memcpy(block->answerText, "0 KB", 5);
        block->answerKB2 = 0;
        memcpy(block->answerText2, "0 KB", 5);
    }
    return exists;
}

bool SavedataParam::NameMatches(std::string_view name, std::string_view pattern) {
    // A '*' stands for one or more characters, except as the pattern's last character, where
    // it may also stand for none. Greedy matching that returns to the last '*' on a mismatch
    // keeps this linear in practice and quadratic at worst, however many '*' there are.
    const size_t n = name.size();
    const size_t m = pattern.size();
    size_t i = 0, j = 0;
    size_t starPattern = std::string_view::npos;  // pattern position after the last '*' seen
    size_t starName = 0;                          // name position that '*' has reached
    while (i < n) {
        // The star is tested before the plain comparison, so a '*' in the pattern keeps its
        // special meaning even when the name holds the same character.
        if (j < m && pattern[j] == '*') {
            const bool last = j + 1 == m;
            if (last)
                return true;
            // One character is the '*''s own; more come from backtracking.
            starPattern = j + 1;
            starName = i + 1;
            ++i;
            ++j;
        } else if (j < m && (pattern[j] == '?' || pattern[j] == name[i])) {
            ++i;
            ++j;
        } else if (starPattern != std::string_view::npos) {
            // The last '*' takes one more character and the rest of the pattern is tried again.
            // For "AB*D" and "ABCCD" the star first takes the third character, 'D' fails on the
            // fourth, the star takes that too, and 'D' then matches the fifth. "ABD" does not
            // match, since the star must take at least one character here.
            j = starPattern;
            i = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up: only a final '*' may remain.
    return j == m || (j + 1 == m && pattern[j] == '*');
}

// Lists the save folders whose names fit the game name followed by the save name, which may hold
// wildcards. Without a save name the pattern is the game name alone and fits just a folder of
// exactly that name.
bool SavedataParam::FillDirList(SavedataRequest *request) {
    if (!request)
        return false;
    SavedataDirList *block = GuestBlock<SavedataDirList>(request->dirListAddr);
    if (!block)
        return true;
    const uint32_t max = block->maxEntries;
    const std::string game = RequestGameName(request);
    const std::string pattern = game + RequestSaveName(request);
    // A list of no entries needs no array, so its address is not tested then and the count comes
    // out as 0. Otherwise the full array must fit before the first entry is written.
    if (max > 0 && !GuestArrayFits(block->entriesAddr, max, sizeof(SavedataDirEntry))) {
        ERROR_LOG(Util, "Directory list array %08x of %u entries leaves guest memory", block->entriesAddr, max);
        block->resultCount = 0;
        return false;
    }
    std::vector<PSPFileInfo> kept;
    for (PSPFileInfo &info : ListEntries(kSavedataRoot)) {
        // Folders beyond the guest's maximum are dropped in the order of the directory listing,
        // and resultCount tells how many were kept, not how many there are.
        if (kept.size() >= max)
            break;
        if (NameMatches(info.name, pattern))
            kept.push_back(std::move(info));
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        const PSPFileInfo &dir = kept[i];
        const PSPFileInfo sfo = pspFileSystem.GetFileInfo(kSavedataRoot + dir.name + "/" + kParamSfo);
        // The dates come from the PARAM.SFO when there is one, and from the folder otherwise.
        const PSPFileInfo &dated = sfo.exists ? sfo : dir;
        SavedataDirEntry entry{};
        entry.mode = kDirEntryMode;
        entry.created = GuestDate(dated.createTime);
        entry.accessed = GuestDate(dated.accessTime);
        entry.modified = GuestDate(dated.modifyTime);
        // The guest gets the save name without the game part: "GAME01SLOT2" with the game "GAME01"
        // becomes "SLOT2". A folder with nothing after the game part leaves the name empty.
        if (dir.name.size() > game.size())
            PutField(entry.name, dir.name.substr(game.size()));
        CopyHostToGuestChecked(block->entriesAddr + static_cast<uint32_t>(i * sizeof(entry)), &entry, sizeof(entry));
    }
    block->resultCount = static_cast<uint32_t>(kept.size());
    return true;
}

std::set<std::string> SavedataParam::SecureFileNames(const std::string &dirPath) {
    std::set<std::string> names;
    ParamSFO sfo;
    if (!ReadSfo(dirPath + "/" + kParamSfo, sfo))
        return names;
    uint32_t size = 0;
    const uint8_t *list = sfo.GetBytes("SAVEDATA_FILE_LIST", &size);
    if (!list)
        return names;
    // Reads the list that Save writes: it ends at the first empty name, at the end of the stored
    // bytes or at the fixed size. The length passed on below shrinks near the end, so a list cut
    // short is not read past its last byte.
    for (uint32_t offset = 0; offset < size && offset < kFileListBytes; offset += kFileListEntryBytes) {
        if (list[offset] == 0)
            break;
        names.insert(FieldText(reinterpret_cast<const char *>(list + offset), std::min<uint32_t>(13, size - offset)));
    }
    return names;
}

// Sorts a save folder's files into secure, normal and system groups and writes each to the guest's
// array for it. The limits are checked before the folder is, so an oversized request gets
// BadParams even when the save does not exist.
int32_t SavedataParam::GetFilesList(SavedataRequest *request) {
    if (!request)
        return SavedataError::FilesNoRequest;
    SavedataFileList *block = GuestBlock<SavedataFileList>(request->fileListAddr);
    if (!block) {
        ERROR_LOG(Util, "SavedataParam::GetFilesList(): bad fileList address %08x", request->fileListAddr);
        CompatReport::SendMessage("SavedataParam::GetFilesList(): bad fileList address %08x", request->fileListAddr);
        return -1;
    }
    const bool hasSecure = IsValidGuestAddress(block->secureAddr);
    const bool hasNormal = IsValidGuestAddress(block->normalAddr);
    const bool hasSystem = IsValidGuestAddress(block->systemAddr);
    // The limits apply only to groups with a valid address, so the maximum of a group the guest
    // left out is ignored. For secure files the largest accepted value is 99, the number of
    // entries the stored list can hold.
    if (hasSecure && block->maxSecure >= 100) {
        ERROR_LOG(Util, "SavedataParam::GetFilesList(): too many secure entries, %d", block->maxSecure);
        CompatReport::SendMessage("SavedataParam::GetFilesList(): too many secure entries, %d", block->maxSecure);
        return SavedataError::BadParams;
    }
    if (hasNormal && block->maxNormal > 8192) {
        ERROR_LOG(Util, "SavedataParam::GetFilesList(): too many normal entries, %d", block->maxNormal);
        CompatReport::SendMessage("SavedataParam::GetFilesList(): too many normal entries, %d", block->maxNormal);
        return SavedataError::BadParams;
    }
    if (sceKernelGetCompiledSdkVersion() >= kSdkWithSystemLimit && hasSystem && block->maxSystem > 5) {
        ERROR_LOG(Util, "SavedataParam::GetFilesList(): too many system entries, %d", block->maxSystem);
        CompatReport::SendMessage("SavedataParam::GetFilesList(): too many system entries, %d", block->maxSystem);
        return SavedataError::BadParams;
    }

    const std::string dirPath = GetSaveFilePath(request, RequestGameName(request) + RequestSaveName(request));
    if (!Exists(dirPath)) {
        DEBUG_LOG(Util, "SavedataParam::GetFilesList(): directory %s does not exist", dirPath.c_str());
        return SavedataError::NoData;
    }
    // The counts are cleared once the folder is known to exist. A missing PARAM.SFO thus reports
    // three zeros, while a missing folder leaves the guest's old values.
    block->secureCount = block->normalCount = block->systemCount = 0;
    if (!Exists(dirPath + "/" + kParamSfo))
        return SavedataError::ParamSfoMissing;

    const std::set<std::string> secureNames = SecureFileNames(dirPath);
    struct Group {
        uint32_t addr;
        uint32_t max;
        // Points into the guest's block, so raising it in the loop updates the answer directly.
        uint32_t *count;
        bool usable;
    };
    auto group = [](bool given, uint32_t addr, uint32_t max, uint32_t *count, const char *what) {
        // A group the guest did not give, or whose array does not fit, is marked instead of
        // failing the call. Its files are passed over, and the other groups are still filled.
        bool usable = given && GuestArrayFits(addr, max, sizeof(SavedataFileEntry));
        if (given && !usable)
            ERROR_LOG(Util, "%s file array %08x of %u entries leaves guest memory", what, addr, max);
        return Group{addr, max, count, usable};
    };
    Group secure = group(hasSecure, block->secureAddr, block->maxSecure, &block->secureCount, "Secure");
    Group normal = group(hasNormal, block->normalAddr, block->maxNormal, &block->normalCount, "Normal");
    Group system = group(hasSystem, block->systemAddr, block->maxSystem, &block->systemCount, "System");
    static const char *const kSystemNames[] = {kIcon0, kIcon1, kPic1, kSnd0, kParamSfo};

    for (const PSPFileInfo &info : ListEntries(dirPath)) {
        if (info.type == FileType::Directory)
            continue;
        if (info.name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            DEBUG_LOG(Util, "SavedataParam::GetFilesList(): skipping file %s with lowercase", info.name.c_str());
            continue;
        }
        // A file starts as normal and becomes system by its name. Only one that is still normal is
        // looked up among the secure names, so ICON0.PNG counts as system even if the secure list
        // holds it.
        Group *target = &normal;
        for (const char *systemName : kSystemNames) {
            if (info.name == systemName)
                target = &system;
        }
        if (target == &normal && secureNames.count(info.name))
            target = &secure;
        // A full group drops its further files; they do not move over to another group.
        if (!target->usable || *target->count >= target->max)
            continue;
        SavedataFileEntry entry{};
        entry.mode = kFileEntryMode;
        entry.size = info.size;
        entry.created = GuestDate(info.createTime);
        entry.accessed = GuestDate(info.accessTime);
        entry.modified = GuestDate(info.modifyTime);
        memcpy(entry.name, info.name.data(), std::min<size_t>(info.name.size(), 15));
        // The word at offset 4 is not the engine's to write.
        const uint32_t at = target->addr + *target->count * static_cast<uint32_t>(sizeof(entry));
        CopyHostToGuestChecked(at, &entry, 4);
        CopyHostToGuestChecked(at + 8, reinterpret_cast<const uint8_t *>(&entry) + 8, sizeof(entry) - 8);
        // The count is also the index of the next free entry, so it goes up only after the entry
        // has been written.
        ++*target->count;
    }
    // Set on success only; the earlier returns leave the request's flags unchanged.
    request->infoFlags = kSavedataInfoFlagsLoaded;
    return 0;
}
