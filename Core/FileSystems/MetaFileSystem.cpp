/*
 * Routes guest file operations to whichever mounted file system owns the path or the handle. Path
 * operations go through MapFilePath, which completes a relative path from the calling guest
 * thread's current directory, folds device aliases and takes the first mount whose prefix matches;
 * the mount then sees the path without its device. Handle operations ask the mounts in table order
 * which one owns the handle. The mount table, the per-thread directories and the last open error
 * sit behind one recursive lock, because public methods call each other while holding it. Mounts
 * must be attached before a save state is loaded, since the state records how many there are but
 * not which.
 */
#include "Core/FileSystems/MetaFileSystem.h"

#include <strings.h>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/System.h"
#include "common/Log.h"

MetaFileSystem pspFileSystem;

namespace {

// The length test comes first so that a text shorter than the prefix cannot match; "MS0:/a"
// matches "ms0:", while "ms0" does not.
bool PrefixMatchesIgnoringCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Appends the pieces of text to components; ".." removes the last one but never goes above the root.
void AddComponents(std::vector<std::string> &components, const std::string &text) {
    size_t start = 0;
    // The bound is inclusive so the piece after the last separator is handled too: there end
    // becomes text.size(), start becomes one more than that, and the loop stops. For "a//b/../c"
    // the pieces are a, an empty one, b, .. and c, which leaves a and c.
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            if (components.empty())
                WARN_LOG(FileSys, "RealPath: ignoring .. beyond root - root directory is its own parent: \"%s\"",
                         text.c_str());
            else
                components.pop_back();
            continue;
        }
        components.push_back(std::move(piece));
    }
}

}  // namespace

uint32_t MetaFileSystem::NextHandle() {
    int32_t handle = handleCounter_;
    // The counter wraps by hand because incrementing INT32_MAX would be signed overflow; every
    // value handed out is therefore non-negative when read as an int.
    handleCounter_ = handle == INT32_MAX ? 0 : handle + 1;
    return (uint32_t)handle;
}

// Entries are appended and not checked for duplicates. Lookups scan from the front, so of two
// mounts with the same prefix the one attached first is used.
void MetaFileSystem::AttachDevice(const std::string &prefix, FileSystemInterface *system) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    mounts_.push_back({prefix, system});
}

void MetaFileSystem::DetachDevice(const std::string &prefix, FileSystemInterface *system) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Both fields must match, and the prefix comparison is case-sensitive, unlike the one in
    // MapFilePath. Only the table entry goes; the file system object is left to its owner.
    std::erase_if(mounts_, [&](const MountEntry &e) { return e.prefix == prefix && e.system == system; });
}

void MetaFileSystem::Reset() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    mounts_.clear();
    currentDirectories_.clear();
    startDirectory_.clear();
    lastOpenError_ = 0;
    // Must stay equal to the member's initial value in the class, so a reset table numbers handles
    // like a new one.
    handleCounter_ = 6;
}

std::vector<std::string> MetaFileSystem::CollapseDotDot(const std::string &text) {
    std::vector<std::string> components;
    AddComponents(components, text);
    return components;
}

// Turns inPath into a full device path. A path with a colon stands alone; one without is appended
// to currentDirectory, even if it starts with a slash. With "ms0:/PSP/GAME" as directory,
// "../SAVE/x" gives "ms0:/PSP/SAVE/x". On false, outPath has not been written.
bool MetaFileSystem::RealPath(const std::string &currentDirectory, const std::string &inPath,
                              std::string &outPath) {
    // Has to come before the colon test below: for an empty string size() - 1 wraps to npos, which
    // equals a failed find, and the result would be empty instead of the current directory.
    if (inPath.empty()) {
        WARN_LOG(FileSys, "RealPath: inPath is empty");
        outPath = currentDirectory;
        return true;
    }
    size_t colon = inPath.find(':');
    // A bare device such as "ms0:" stays as it is, with no slash added.
    if (colon == inPath.size() - 1) {
        outPath = inPath;
        return true;
    }
    std::string prefix;
    std::vector<std::string> components;
    if (colon == std::string::npos) {
        if (currentDirectory.empty()) {
            ERROR_LOG(FileSys, "RealPath: inPath \"%s\" is relative, but current directory is empty", inPath.c_str());
            return false;
        }
        size_t dirColon = currentDirectory.find(':');
        if (dirColon == std::string::npos) {
            ERROR_LOG(FileSys, "RealPath: inPath \"%s\" is relative, but current directory \"%s\" has no prefix",
                      inPath.c_str(), currentDirectory.c_str());
            return false;
        }
        // The directory contributes no components here, so the relative path is resolved from the
        // device root: "ms0:" and "a/b" give "ms0:/a/b".
        if (dirColon == currentDirectory.size() - 1) {
            WARN_LOG(FileSys,
                     "RealPath: inPath \"%s\" is relative, but current directory \"%s\" is all prefix and no path. "
                     "Using \"/\" as path for current directory.",
                     inPath.c_str(), currentDirectory.c_str());
        } else {
            components = CollapseDotDot(currentDirectory.substr(dirColon + 1));
        }
        prefix = currentDirectory.substr(0, dirColon + 1);
        // Appending to the directory's own components lets a leading ".." in inPath remove the
        // last directory level.
        AddComponents(components, inPath);
    } else {
        prefix = inPath.substr(0, colon + 1);
        std::string rest = inPath.substr(colon + 1);
        // Without this case the component list would be empty and the root's slash would be lost,
        // turning "disc0:/" into "disc0:".
        if (rest == "/") {
            outPath = prefix + "/";
            return true;
        }
        components = CollapseDotDot(rest);
    }
    // Each component gets its own leading slash, so "ms0:a\b/" comes out as "ms0:/a/b".
    outPath = prefix;
    for (const std::string &c : components)
        outPath += "/" + c;
    return true;
}

// Folds aliases into one name per device: "umd:" and "umd1:" both become "umd0:". The tests are
// case-sensitive, and unknown prefixes pass through unchanged. Mounts need to be attached under
// the resulting name; one attached as "memstick:" is not reached by a "memstick:" path, which is
// looked up as "ms0:".
std::string MetaFileSystem::CanonicalDevicePrefix(const std::string &prefix) {
    if (prefix == "memstick:")
        return "ms0:";
    if (prefix.starts_with("umd"))
        return "umd0:";
    if (prefix.starts_with("host"))
        return "host0:";
    if (prefix == "DISC0:")
        return "disc0:";
    return prefix;
}

// On success outpath is what follows the colon, slash included: "memstick:/PSP/x" gives "/PSP/x"
// and the "ms0:" entry. On failure neither output is written. No file system is asked whether the
// path exists.
bool MetaFileSystem::MapFilePath(const std::string &inpath, std::string &outpath, MountEntry **system) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string path = inpath;
    // Leading spaces are dropped only when a device is named; in a relative path they may belong
    // to the file name.
    if (path.find(':') != std::string::npos)
        path.erase(0, path.find_first_not_of(' '));
    // Removes the six characters of "host0:". What remains is normally resolved like any path
    // without a device, so "host0:/a" becomes "/a" under the current directory; in an unattended
    // run it becomes "umd0:/a".
    if (PrefixMatchesIgnoringCase(path, "host0:")) {
        INFO_LOG(FileSys, "Host0 path detected, stripping: %s", path.c_str());
        path.erase(0, 6);
        if (CurrentEmulationParameters()->unattended)
            path = "umd0:" + path;
    }

    int threadId = __KernelCurrentThreadId();
    std::string currentDirectory = startDirectory_;
    auto it = currentDirectories_.find(threadId);
    if (it != currentDirectories_.end()) {
        currentDirectory = it->second;
    } else if (path.find(':') == std::string::npos) {
        // OpenFile clears this field before mapping, so after a failed open the caller finds this
        // code here. Control still falls through to RealPath, which refuses a relative path when
        // the current directory is empty.
        lastOpenError_ = FS_ERROR_NO_CWD;
        WARN_LOG(FileSys,
                 "Path is relative, but current directory not set for thread %i. returning 8002032C(SCE_KERNEL_ERROR_NOCWD) instead.",
                 threadId);
    }

    std::string fullPath;
    if (RealPath(currentDirectory, path, fullPath)) {
        size_t colon = fullPath.find(':');
        std::string prefix = CanonicalDevicePrefix(colon == std::string::npos ? fullPath : fullPath.substr(0, colon + 1));
        for (MountEntry &entry : mounts_) {
            // Both sides end at their first colon, so this prefix test amounts to equality without
            // regard to case.
            if (PrefixMatchesIgnoringCase(prefix, entry.prefix)) {
                outpath = colon == std::string::npos ? fullPath : fullPath.substr(colon + 1);
                *system = &entry;
                return true;
            }
        }
    }
    DEBUG_LOG(FileSys, "MapFilePath: failed mapping \"%s\", returning false", path.c_str());
    return false;
}

// Compares exactly, unlike MapFilePath: with "ms0:" mounted, "MS0:" yields nullptr. The prefix has
// to include its colon.
FileSystemInterface *MetaFileSystem::SystemForPrefix(const std::string &prefix) {
    std::string canonical = CanonicalDevicePrefix(prefix);
    for (const MountEntry &entry : mounts_)
        if (entry.prefix == canonical)
            return entry.system;
    return nullptr;
}

FileSystemInterface *MetaFileSystem::SystemForPath(const std::string &path) {
    size_t colon = path.find(':');
    // A relative path yields nullptr because the thread's current directory is not consulted here.
    if (colon == std::string::npos)
        return nullptr;
    return SystemForPrefix(path.substr(0, colon + 1));
}

// Takes the lock itself, unlike the two lookups above. The first mount that claims the handle
// wins, so a number must not be open in two mounts at once; drawing numbers from the shared
// counter in NextHandle keeps them apart.
FileSystemInterface *MetaFileSystem::FindSystemForHandle(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const MountEntry &entry : mounts_)
        if (entry.system->HasHandle(handle))
            return entry.system;
    return nullptr;
}

int MetaFileSystem::ChDir(const std::string &dir) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The longest accepted name has 1022 characters.
    if (dir.size() >= 1023)
        return FS_ERROR_NAME_TOO_LONG;
    int threadId = __KernelCurrentThreadId();
    std::string inner;
    MountEntry *entry = nullptr;
    if (MapFilePath(dir, inner, &entry)) {
        // Stores the mount's own prefix and the collapsed path, so "memstick:/PSP/." is kept as
        // "ms0:/PSP". The directory's existence is not checked.
        currentDirectories_[threadId] = entry->prefix + inner;
        return 0;
    }
    // Second chance on the raw text. For instance, "host0:/x" loses its device in MapFilePath and
    // cannot be resolved on a thread without a directory, but if "host0:" is mounted the text is
    // stored here as given, without collapsing.
    for (const MountEntry &mount : mounts_) {
        if (PrefixMatchesIgnoringCase(dir, mount.prefix)) {
            WARN_LOG(FileSys, "ChDir failed to map path \"%s\", saving as current directory anyway", dir.c_str());
            currentDirectories_[threadId] = dir;
            return 0;
        }
    }
    WARN_LOG(FileSys, "ChDir failed to map device for \"%s\", failing", dir.c_str());
    CompatReport::SendMessage("ChDir failed to map device for \"%s\", failing", dir.c_str());
    return FS_ERROR_BAD_DEVICE;
}

// Until the next ChDir, relative paths under this id fail with FS_ERROR_NO_CWD. An unknown id is
// ignored.
void MetaFileSystem::ForgetThreadDir(int threadId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    currentDirectories_.erase(threadId);
}

std::string MetaFileSystem::CurrentDirectory() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = currentDirectories_.find(__KernelCurrentThreadId());
    return it == currentDirectories_.end() ? std::string() : it->second;
}

// Holds the negative result of the latest failed open, or FS_ERROR_NO_CWD, which other path
// operations can set too; OpenFile and Reset are what clear it.
int32_t MetaFileSystem::LastOpenError() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return lastOpenError_;
}

int MetaFileSystem::OpenFile(const std::string &path, uint32_t access, const char *) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    lastOpenError_ = 0;
    std::string inner;
    MountEntry *entry = nullptr;
    if (!MapFilePath(path, inner, &entry))
        return 0;
    // The mount receives its own prefix as device name; the caller's devicename argument is
    // ignored.
    int result = entry->system->OpenFile(inner, access, entry->prefix.c_str());
    if (result >= 0)
        return result;
    // Callers of this class see a failed open as handle 0, with the mount's negative code kept
    // aside for LastOpenError.
    lastOpenError_ = result;
    return 0;
}

int MetaFileSystem::OpenCapturingError(int &error, const std::string &path, uint32_t access,
                                       const char *devicename) {
    // Held across both steps so that an open on another host thread cannot replace the error
    // before it is copied.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    int handle = OpenFile(path, access, devicename);
    error = lastOpenError_;
    return handle;
}

int MetaFileSystem::ReadWholeFile(const std::string &path, std::vector<uint8_t> &data) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    int error = 0;
    int handle = OpenCapturingError(error, path, FileAccess::Read);
    if (handle == 0)
        return error;
    // The size is looked up by path, since the handle interface offers no size query; the lock
    // taken above covers the open, this lookup and the read.
    int64_t size = GetFileInfo(path).size;
    data.resize((size_t)size);
    size_t got = Read(handle, data.data(), size);
    Close(handle);
    // A short read is reported as FS_ERROR_NO_DEVICE. data keeps its full size in that case, so
    // the return value must be checked before the contents are used.
    return got == (size_t)size ? 0 : FS_ERROR_NO_DEVICE;
}

std::vector<PSPFileInfo> MetaFileSystem::ListDirectory(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    if (!MapFilePath(path, inner, &entry))
        return {};
    return entry->system->ListDirectory(inner);
}

PSPFileInfo MetaFileSystem::GetFileInfo(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    if (!MapFilePath(path, inner, &entry))
        return PSPFileInfo();
    return entry->system->GetFileInfo(inner);
}

bool MetaFileSystem::MakeDir(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    // The && order matters: entry is still null unless MapFilePath succeeded.
    return MapFilePath(path, inner, &entry) && entry->system->MakeDir(inner);
}

bool MetaFileSystem::RemoveDir(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    return MapFilePath(path, inner, &entry) && entry->system->RemoveDir(inner);
}

int MetaFileSystem::RemoveEmptyDir(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    if (!MapFilePath(path, inner, &entry))
        return FS_ERROR_NOT_FOUND;
    return entry->system->RemoveEmptyDir(inner);
}

bool MetaFileSystem::EraseFile(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    return MapFilePath(path, inner, &entry) && entry->system->EraseFile(inner);
}

bool MetaFileSystem::ToHostPath(const std::string &path, std::string &hostPath) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    return MapFilePath(path, inner, &entry) && entry->system->ToHostPath(inner, hostPath);
}

uint64_t MetaFileSystem::FreeBytes(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string inner;
    MountEntry *entry = nullptr;
    if (!MapFilePath(path, inner, &entry))
        return 0;
    return entry->system->FreeBytes(inner);
}

int MetaFileSystem::Rename(const std::string &from, const std::string &to) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string innerFrom;
    MountEntry *fromEntry = nullptr;
    if (!MapFilePath(from, innerFrom, &fromEntry))
        return -1;
    FileSystemInterface *system = fromEntry->system;
    // A target without ":/" goes to the mount unresolved, so renaming "ms0:/a/x" to "y" passes
    // "/a/x" and "y", and the mount decides what the bare name is relative to.
    if (to.find(":/") == std::string::npos)
        return system->Rename(innerFrom, to);
    std::string innerTo;
    MountEntry *toEntry = nullptr;
    if (!MapFilePath(to, innerTo, &toEntry))
        return -1;
    // Compares the file system objects, not the prefixes, so two prefixes attached to one system
    // count as the same device.
    if (toEntry->system != system)
        return FS_ERROR_CROSS_DEVICE;
    return system->Rename(innerFrom, innerTo);
}

void MetaFileSystem::Close(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A handle no mount claims is ignored.
    if (FileSystemInterface *system = FindSystemForHandle(handle))
        system->Close(handle);
}

size_t MetaFileSystem::ReadTimed(uint32_t handle, uint8_t *pointer, int64_t size, int &usec) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    // An unclaimed handle reads 0 bytes and leaves usec unwritten.
    return system ? system->ReadTimed(handle, pointer, size, usec) : 0;
}

size_t MetaFileSystem::Read(uint32_t handle, uint8_t *pointer, int64_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    return system ? system->Read(handle, pointer, size) : 0;
}

size_t MetaFileSystem::WriteTimed(uint32_t handle, const uint8_t *pointer, int64_t size, int &usec) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    return system ? system->WriteTimed(handle, pointer, size, usec) : 0;
}

size_t MetaFileSystem::Write(uint32_t handle, const uint8_t *pointer, int64_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    return system ? system->Write(handle, pointer, size) : 0;
}

size_t MetaFileSystem::Seek(uint32_t handle, int32_t position, SeekOrigin origin) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    return system ? system->Seek(handle, position, origin) : 0;
}

int MetaFileSystem::DeviceControl(uint32_t handle, uint32_t cmd, uint32_t indataPtr, int inlen,
                                  uint32_t outdataPtr, int outlen, int &usec) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    // Here an unclaimed handle gives an error code instead of 0, and usec is not written.
    return system ? system->DeviceControl(handle, cmd, indataPtr, inlen, outdataPtr, outlen, usec)
                  : FS_ERROR_NO_DEVICE;
}

int MetaFileSystem::DeviceType(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FileSystemInterface *system = FindSystemForHandle(handle);
    return system ? system->DeviceType(handle) : FS_ERROR_NO_DEVICE;
}

// One routine saves and loads, so the order of the transfers is the format: handle counter,
// directories, mount count, then each mount's own state in table order. Mounts must be attached in
// the same order when loading as when saving.
void MetaFileSystem::SerializeState(StateStream &stream) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto section = stream.BeginSection("MetaFileSystem", 1);
    if (!section)
        return;
    stream.Transfer(&handleCounter_, sizeof(handleCounter_));

    uint32_t dirCount = (uint32_t)currentDirectories_.size();
    stream.Transfer(&dirCount, sizeof(dirCount));
    if (stream.Mode() == StateStreamMode::Load) {
        currentDirectories_.clear();
        // The error check ends the loop when the stream fails, so a damaged count cannot keep
        // adding entries.
        for (uint32_t i = 0; i < dirCount && stream.ErrorLevel() < 2; ++i) {
            uint32_t threadId = 0;
            std::string dir;
            stream.Transfer(&threadId, sizeof(threadId));
            stream.TransferString(dir);
            currentDirectories_[(int)threadId] = dir;
        }
    } else {
        for (auto &[threadId, dir] : currentDirectories_) {
            uint32_t id = (uint32_t)threadId;
            stream.Transfer(&id, sizeof(id));
            stream.TransferString(dir);
        }
    }

    uint32_t mountCount = (uint32_t)mounts_.size();
    // On load this overwrites the live count with the stored one, which is what the comparisons
    // below rely on; on save the two are equal.
    stream.Transfer(&mountCount, sizeof(mountCount));
    // A state from before the "pfat0:" mount has one entry fewer.
    bool skipPfat = mountCount + 1 == mounts_.size();
    if (mountCount != mounts_.size() && !skipPfat) {
        stream.RaiseError(2);
        ERROR_LOG(FileSys, "Savestate failure: number of filesystems doesn't match.");
        return;
    }
    uint32_t done = 0;
    for (size_t i = 0; i < mounts_.size() && done < mountCount; ++i) {
        // The absent entry is skipped wherever it sits in the table, so the mounts after it still
        // line up with their stored data.
        if (skipPfat && mounts_[i].prefix == "pfat0:")
            continue;
        mounts_[i].system->SerializeState(stream);
        ++done;
    }
}
