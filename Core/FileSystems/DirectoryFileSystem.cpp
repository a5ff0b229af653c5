/*
 * Maps guest file calls onto a host folder. A guest path is split and normalised, matched to the
 * names on disk by Resolve and then opened relative to rootFd_; calls that remove or rename open
 * the parent folder and act on the last component. Open files live in entries_, keyed by handle,
 * and reads, writes and seeks share the host descriptor's own position. A truncating open leaves
 * the host file as it is and keeps a logical end in truncateAt, which reads, writes and seeks
 * honour and CloseHost finally applies, so an entry in the map must pass through CloseHost before
 * it is dropped.
 */
#include "Core/FileSystems/DirectoryFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Core/HLE/CompatReport.h"
#include "Core/NoticeQueue.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "framework/util/i18n.h"
#include "platform/FileAttributes.h"
#include "platform/OpenBeneath.h"

namespace {

// Guest path -> components relative to the root; "." dropped, ".." never above the root.
// Both separators count: guest programs write either.
std::vector<std::string> SplitGuestPath(const std::string &path) {
    // "a//b/../c" gives {a, c} and "../../x" gives {x}. An empty list stands for the root itself.
    std::vector<std::string> parts;
    size_t start = 0;
    // When no separator is left, end becomes path.size() and start one more than that, which ends
    // the loop after the last piece.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(piece));
    }
    return parts;
}

// Joins the first count components, so a caller can name any parent level: {a, b, c} with count 2
// gives "a/b", and count 0 gives the empty string that stands for the root.
std::string Join(const std::vector<std::string> &parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// The *at calls need a non-empty name, so the root is spelled ".". The pointer may point into rel
// and is valid only as long as that string; a temporary lasts just to the end of the full
// expression.
const char *RelOrDot(const std::string &rel) { return rel.empty() ? "." : rel.c_str(); }

// A descriptor that closes itself.
struct Fd {
    // A negative value is kept as it came, so after a failed OpenBeneath it still holds the
    // negated errno, which Resolve tests.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor twice, and by then the number might belong to another
    // file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    bool ok() const { return fd >= 0; }
};

// The directory holding rel (opened beneath the root) and the last component.
int OpenParent(int rootFd, const std::string &rel, std::string &leaf) {
    // "a/b/c" opens "a/b" and leaves "c" in leaf; a bare "c" opens the root. The leaf itself is
    // not opened or followed, so callers act on the directory entry, even if it is a link. The
    // caller owns the result, which is negative on failure.
    size_t slash = rel.rfind('/');
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    return OpenBeneath(rootFd, RelOrDot(parent), O_PATH | O_DIRECTORY);
}

CalendarTime ToCalendar(int64_t seconds) {
    time_t t = (time_t)seconds;
    // Zeroed first, so a time that localtime_r cannot convert comes out as all zeros instead of
    // stack contents.
    tm local{};
    localtime_r(&t, &local);
    CalendarTime out{};
    out.tm_sec = local.tm_sec;
    out.tm_min = local.tm_min;
    out.tm_hour = local.tm_hour;
    out.tm_mday = local.tm_mday;
    out.tm_mon = local.tm_mon;
    out.tm_year = local.tm_year;
    out.tm_wday = local.tm_wday;
    out.tm_yday = local.tm_yday;
    out.tm_isdst = local.tm_isdst;
    return out;
}

// An exhausted quota and the file size limit are treated like a full disk.
bool IsDiskFull(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

void ReportDiskFull() {
    ERROR_LOG(FileSys, "Disk full while writing data");
    const char *text = g_TranslationStore.GetCategory("Error").Translate("Disk full while writing data");
    g_NoticeQueue.Post(text, 1.0f, 0xFFFFFF, -1, true, nullptr);
}

// Deletes a directory tree below parentFd without following any symbolic link.
bool RemoveTree(int parentFd, const std::string &name) {
    // O_NOFOLLOW together with O_DIRECTORY makes this fail for a link or a plain file, so nothing
    // is deleted unless name is a real directory.
    int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
    // by hand.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent *entry = readdir(dir)) {
        std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        struct stat st;
        // The stat does not follow links, so a link to a directory takes the unlink branch and its
        // target keeps its contents. The deletion stands left of "&& ok" so that it still runs
        // after an earlier failure: as much as possible is removed, and the result stays false.
        if (fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            ok = RemoveTree(fd, child) && ok;
        else
            ok = unlinkat(fd, child.c_str(), 0) == 0 && ok;
    }
    closedir(dir);
    return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

DirectoryFileSystem::DirectoryFileSystem(FileHandleSource *handleSource, const std::string &root, int flags,
                                         MountAccess mountAccess)
    : root_(root), handleSource_(handleSource), flags_(flags), readOnly_(mountAccess == MountAccess::ReadOnly) {
    // The other methods append relative paths directly to root_, so the slash must be there.
    if (root_.empty() || root_.back() != '/')
        root_ += '/';
    // Must come before the open, which does not create the folder.
    File::CreateFullPath(root_);
    rootFd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0)
        ERROR_LOG(FileSys, "DirectoryFileSystem: cannot open root %s", root_.c_str());
}

DirectoryFileSystem::~DirectoryFileSystem() {
    // Closing the files also applies their pending truncation, so dropping the map alone would
    // lose it and leak the descriptors.
    CloseAll();
    if (rootFd_ >= 0)
        close(rootFd_);
}

void DirectoryFileSystem::CloseAll() {
    for (auto &[handle, entry] : entries_)
        CloseHost(entry);
    entries_.clear();
}

std::string DirectoryFileSystem::HostPathFor(const std::string &path) const {
    std::vector<std::string> parts = SplitGuestPath(path);
    return root_ + Join(parts, parts.size());
}

std::string DirectoryFileSystem::Resolve(const std::string &path) const {
    std::vector<std::string> parts = SplitGuestPath(path);
    std::string rel = Join(parts, parts.size());
    if (rel.empty())
        return rel;
    {
        // The common case: the name exists exactly as written. Errors other than ENOENT also
        // return the name unchanged, since a search ignoring case would not cure them and the
        // caller's own open will report them.
        Fd exact(OpenBeneath(rootFd_, rel.c_str(), O_PATH));
        if (exact.ok() || exact.fd != -ENOENT)
            return rel;
    }
    // Some component is missing as written: look each one up again ignoring case.
    for (size_t i = 0; i < parts.size(); ++i) {
        // Uses the components already corrected in earlier rounds. With "SAVE" on disk and
        // "save/new.bin" asked for, round 0 turns parts[0] into "SAVE" and round 1 searches inside
        // "SAVE".
        std::string parentRel = Join(parts, i);
        Fd parent(OpenBeneath(rootFd_, RelOrDot(parentRel), O_RDONLY | O_DIRECTORY));
        if (!parent.ok())
            break;
        struct stat st;
        if (fstatat(parent.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        // closedir closes the descriptor it was given, so the listing gets a duplicate and parent
        // keeps its own.
        int listFd = dup(parent.fd);
        DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0)
                close(listFd);
            break;
        }
        bool found = false;
        while (dirent *entry = readdir(dir)) {
            // If several names differ only in case, the first one readdir delivers wins.
            if (strcasecmp(entry->d_name, parts[i].c_str()) == 0 && strcmp(entry->d_name, ".") != 0 &&
                strcmp(entry->d_name, "..") != 0) {
                parts[i] = entry->d_name;
                found = true;
                break;
            }
        }
        closedir(dir);
        // Nothing below a missing component can exist, so the rest stays as written. This lets a
        // create or MakeDir use the guest's spelling for new names under corrected parents.
        if (!found)
            break;
    }
    return Join(parts, parts.size());
}

int DirectoryFileSystem::OpenHost(const std::string &path, uint32_t access, int &error) {
    error = 0;
    // Create and Truncate count as changes even without Write, so a read-only mount refuses them
    // before touching the host.
    const uint32_t changing = FileAccess::Write | FileAccess::Append | FileAccess::Create | FileAccess::Truncate;
    if (readOnly_ && (access & changing)) {
        error = FS_ERROR_READ_ONLY;
        return -1;
    }
    std::string rel = Resolve(path);
    DEBUG_LOG(FileSys, "Actually opening %s", (root_ + rel).c_str());
    // Append sets no host flag here: OpenFile moves the position once after opening, and later
    // seeks can move it away again.
    int flags = O_RDONLY;
    if (access & FileAccess::Write)
        flags = (access & FileAccess::Read) ? O_RDWR : O_WRONLY;
    if (access & FileAccess::Create)
        flags |= O_CREAT;
    // The host file is never emptied on open: a truncating open only moves the logical end.
    int fd = OpenBeneath(rootFd_, RelOrDot(rel), flags, 0666);
    if (fd >= 0) {
        struct stat st;
        // A directory can be opened with O_RDONLY, so it is filtered out here. error stays 0, and
        // OpenFile then returns 0 instead of a console code.
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // OpenBeneath returns the negated errno. Codes not listed below, such as ENOENT, leave error
    // at 0.
    int err = -fd;
    if (IsDiskFull(err)) {
        ReportDiskFull();
        error = FS_ERROR_ACCESS;
    } else if (err == EACCES || err == EPERM) {
        error = FS_ERROR_ACCESS;
    } else if (err == EROFS) {
        error = FS_ERROR_READ_ONLY;
    }
    errno = err;
    return -1;
}

void DirectoryFileSystem::CloseHost(OpenFileEntry &entry) {
    // Makes a second call on the same entry harmless, because fd is set to -1 at the end.
    if (entry.fd < 0)
        return;
    // Cuts off what remains of the old contents. A 100-byte file opened with Truncate and given 10
    // bytes has truncateAt 10 and shrinks to 10 here; until then the old 90 bytes are still on the
    // host.
    if (entry.truncateAt >= 0 && ftruncate(entry.fd, entry.truncateAt) != 0) {
        ERROR_LOG(FileSys, "Failed to truncate file.");
        CompatReport::SendMessage("Failed to truncate file.");
    }
    close(entry.fd);
    entry.fd = -1;
}

DirectoryFileSystem::OpenFileEntry *DirectoryFileSystem::Find(uint32_t handle) {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : &it->second;
}

int DirectoryFileSystem::OpenFile(const std::string &path, uint32_t access, const char *) {
    int error = 0;
    int fd = OpenHost(path, access, error);
    if (fd < 0) {
        ERROR_LOG(FileSys, "DirectoryFileSystem::OpenFile: FAILED, %i - access = %i", errno, (int)access);
        return error;
    }
    OpenFileEntry entry;
    entry.fd = fd;
    entry.guestName = path;
    entry.access = access;
    if (access & FileAccess::Truncate)
        entry.truncateAt = 0;
    // The host file still has its old length after a truncating open, so SEEK_END would land
    // behind the old data. With Truncate and Append together the position is therefore 0.
    if (access & FileAccess::Append) {
        if (entry.truncateAt >= 0)
            lseek(fd, entry.truncateAt, SEEK_SET);
        else
            lseek(fd, 0, SEEK_END);
    }
    uint32_t handle = handleSource_->NextHandle();
    // CloseAll and loading a state do not tell the handle source anything, so a number may come
    // back while still in the map. The old file is closed first, as emplace would not replace it.
    auto it = entries_.find(handle);
    if (it != entries_.end()) {
        CloseHost(it->second);
        entries_.erase(it);
    }
    entries_.emplace(handle, std::move(entry));
    return (int)handle;
}

void DirectoryFileSystem::Close(uint32_t handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) {
        ERROR_LOG(FileSys, "Cannot close file that hasn't been opened: %08x", handle);
        return;
    }
    handleSource_->ReleaseHandle(handle);
    CloseHost(it->second);
    entries_.erase(it);
}

size_t DirectoryFileSystem::ReadTimed(uint32_t handle, uint8_t *pointer, int64_t size, int &) {
    OpenFileEntry *entry = Find(handle);
    if (!entry) {
        ERROR_LOG(FileSys, "Cannot read file that hasn't been opened: %08x", handle);
        return 0;
    }
    if (size < 0) {
        ERROR_LOG(FileSys, "Invalid read for %lld bytes from disk %s", (long long)size, entry->guestName.c_str());
        CompatReport::SendMessage("Invalid read for %lld bytes from disk %s", (long long)size,
                                  entry->guestName.c_str());
        return 0;
    }
    // Data past the logical end is still in the host file and must not reach the guest. With
    // truncateAt 10, position 6 and size 8, the read is cut to 4 bytes; at position 10 it returns
    // 0.
    if (entry->truncateAt >= 0) {
        off_t position = lseek(entry->fd, 0, SEEK_CUR);
        if (position < 0 || position >= entry->truncateAt)
            return 0;
        if (position + size > entry->truncateAt)
            size = entry->truncateAt - position;
    }
    // The host may deliver less than asked before the end; keep reading until it has no more.
    size_t done = 0;
    while ((int64_t)done < size) {
        ssize_t got = read(entry->fd, pointer + done, (size_t)size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and errors both end the loop, and the bytes read before them are still
        // returned.
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

size_t DirectoryFileSystem::Read(uint32_t handle, uint8_t *pointer, int64_t size) {
    int usec = 0;
    return ReadTimed(handle, pointer, size, usec);
}

size_t DirectoryFileSystem::WriteTimed(uint32_t handle, const uint8_t *pointer, int64_t size, int &) {
    OpenFileEntry *entry = Find(handle);
    if (!entry) {
        ERROR_LOG(FileSys, "Cannot write to file that hasn't been opened: %08x", handle);
        return 0;
    }
    if (size <= 0)
        return 0;
    size_t done = 0;
    bool diskFull = false;
    while ((int64_t)done < size) {
        ssize_t put = write(entry->fd, pointer + done, (size_t)size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            // errno is examined at once, because the later lseek and logging may overwrite it.
            diskFull = IsDiskFull(errno);
            break;
        }
        if (put == 0)
            break;
        done += (size_t)put;
    }
    // Runs after failed and partial writes too, since those may have moved the position. The end
    // only grows: with truncateAt 10, writing 3 bytes at 4 stops at 7 and keeps 10, while writing
    // 20 bytes at 4 raises it to 24.
    if (entry->truncateAt >= 0) {
        off_t position = lseek(entry->fd, 0, SEEK_CUR);
        if (position > entry->truncateAt)
            entry->truncateAt = position;
    }
    if (diskFull) {
        ERROR_LOG(FileSys, "Disk full");
        ReportDiskFull();
        // Nothing written at all: the guest sees the full card, not a silent 0-byte write.
        if (done == 0)
            return (size_t)(int64_t)FS_ERROR_NO_SPACE;
    }
    return done;
}

size_t DirectoryFileSystem::Write(uint32_t handle, const uint8_t *pointer, int64_t size) {
    int usec = 0;
    return WriteTimed(handle, pointer, size, usec);
}

size_t DirectoryFileSystem::Seek(uint32_t handle, int32_t position, SeekOrigin origin) {
    OpenFileEntry *entry = Find(handle);
    if (!entry) {
        ERROR_LOG(FileSys, "Cannot seek in file that hasn't been opened: %08x", handle);
        return 0;
    }
    int64_t offset = position;
    // SEEK_END would use the host length, so the offset is rebased on the logical end: truncateAt
    // 100 with position -20 becomes an absolute seek to 80.
    if (entry->truncateAt >= 0 && origin == SeekOrigin::End) {
        origin = SeekOrigin::Begin;
        offset += (int32_t)(uint32_t)entry->truncateAt;
    }
    int whence = origin == SeekOrigin::Current ? SEEK_CUR : origin == SeekOrigin::End ? SEEK_END : SEEK_SET;
    off_t result = lseek(entry->fd, offset, whence);
    // A failed seek, for example to before the start, gives 0xFFFFFFFF. It is unsigned, so it is
    // not sign-extended where size_t is 64 bits wide.
    return result < 0 ? 0xFFFFFFFFu : (uint32_t)result;
}

PSPFileInfo DirectoryFileSystem::GetFileInfo(const std::string &path) {
    PSPFileInfo info;
    info.name = path;
    std::string rel = Resolve(path);
    // O_PATH needs no read permission on the file, so an unreadable file is still found. If the
    // open fails, info goes back with exists false.
    Fd fd(OpenBeneath(rootFd_, RelOrDot(rel), O_PATH));
    if (!fd.ok())
        return info;
    struct statx stx;
    // The empty name with AT_EMPTY_PATH asks about the open descriptor itself, so the path is not
    // looked up a second time.
    if (statx(fd.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        ERROR_LOG(FileSys, "DirectoryFileSystem::GetFileInfo: GetFileDetails failed: %s", (root_ + rel).c_str());
        info.exists = true;
        return info;
    }
    info.exists = true;
    // For a directory, size, access and times keep their defaults; ListDirectory does fill them
    // in.
    if (S_ISDIR(stx.stx_mode)) {
        info.type = FileType::Directory;
        return info;
    }
    info.size = (int64_t)stx.stx_size;
    // Only the owner's write bit counts: host mode 0644 is reported as 0666, and 0400 as 0444.
    info.access = (stx.stx_mode & S_IWUSR) ? 0666 : 0444;
    info.accessTime = ToCalendar(stx.stx_atime.tv_sec);
    // Not every host file system records a birth time; the mask tells whether it was filled in,
    // and the status change time is used otherwise.
    info.createTime = ToCalendar((stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec);
    info.modifyTime = ToCalendar(stx.stx_mtime.tv_sec);
    return info;
}

std::vector<PSPFileInfo> DirectoryFileSystem::ListDirectory(const std::string &path) {
    std::vector<PSPFileInfo> list;
    std::string rel = Resolve(path);
    int fd = OpenBeneath(rootFd_, RelOrDot(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return list;
    // From here closedir releases fd, which stays usable for the stat calls in the loop.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return list;
    }
    struct stat self;
    bool haveSelf = fstat(fd, &self) == 0;
    while (dirent *entry = readdir(dir)) {
        PSPFileInfo info;
        info.name = entry->d_name;
        struct stat st;
        bool known;
        if (info.name == "." || info.name == "..") {
            // ".." of the root lies outside the mount: describe both by the folder itself.
            st = self;
            known = haveSelf;
        } else {
            known = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (known && S_ISLNK(st.st_mode)) {
                // A link is described by its target only while that stays inside the mount.
                Fd target(OpenBeneath(rootFd_, (rel.empty() ? info.name : rel + "/" + info.name).c_str(), O_PATH));
                if (target.ok())
                    fstat(target.fd, &st);
            }
        }
        // An entry whose stat failed is still listed, as a normal file of size 0 with zeroed
        // times.
        bool isDir = known && S_ISDIR(st.st_mode);
        info.type = isDir ? FileType::Directory : FileType::Normal;
        info.access = isDir ? 0777 : 0666;
        info.size = info.name == ".." ? 4096 : (known ? (int64_t)st.st_size : 0);
        if (known) {
            info.accessTime = ToCalendar(st.st_atim.tv_sec);
            info.createTime = ToCalendar(st.st_ctim.tv_sec);
            info.modifyTime = ToCalendar(st.st_mtim.tv_sec);
        }
        list.push_back(std::move(info));
    }
    closedir(dir);
    return list;
}

bool DirectoryFileSystem::HasHandle(uint32_t handle) { return entries_.count(handle) != 0; }

bool DirectoryFileSystem::MakeDir(const std::string &path) {
    if (readOnly_)
        return false;
    // Resolve first, so that existing folders are reused whatever case the guest writes, instead
    // of gaining a twin.
    std::vector<std::string> parts = SplitGuestPath(Resolve(path));
    for (size_t i = 0; i < parts.size(); ++i) {
        Fd parent(OpenBeneath(rootFd_, RelOrDot(Join(parts, i)), O_PATH | O_DIRECTORY));
        if (!parent.ok())
            return false;
        // Creates one level per round: for "a/b/c", a in the root, b in "a", c in "a/b". An
        // existing level is accepted; levels made before a failure remain.
        if (mkdirat(parent.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST may also have come from a plain file of that name, so only opening the result as a
    // directory proves success. For the root the loop does nothing and this succeeds if the root
    // can be opened.
    Fd made(OpenBeneath(rootFd_, RelOrDot(Join(parts, parts.size())), O_PATH | O_DIRECTORY));
    return made.ok();
}

bool DirectoryFileSystem::RemoveDir(const std::string &path) {
    if (readOnly_)
        return false;
    std::string rel = Resolve(path);
    // An empty path is the mount's root, which must not be deleted.
    if (rel.empty())
        return false;
    std::string leaf;
    Fd parent(OpenParent(rootFd_, rel, leaf));
    if (!parent.ok())
        return false;
    return RemoveTree(parent.fd, leaf);
}

int DirectoryFileSystem::RemoveEmptyDir(const std::string &path) {
    if (readOnly_)
        return FS_ERROR_READ_ONLY;
    std::string rel = Resolve(path);
    if (rel.empty())
        return FS_ERROR_ACCESS;
    std::string leaf;
    Fd parent(OpenParent(rootFd_, rel, leaf));
    if (!parent.ok())
        return FS_ERROR_NOT_FOUND;
    if (unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) == 0)
        return 0;
    switch (errno) {
    // A non-empty directory may be reported with either code, depending on the host file system.
    case ENOTEMPTY:
    case EEXIST:
        return FS_ERROR_NOT_EMPTY;
    case ENOTDIR:
        return FS_ERROR_NOT_DIRECTORY;
    case EACCES:
    case EPERM:
    case EBUSY:
        return FS_ERROR_ACCESS;
    case EROFS:
        return FS_ERROR_READ_ONLY;
    default:
        return FS_ERROR_NOT_FOUND;
    }
}

int DirectoryFileSystem::Rename(const std::string &from, const std::string &to) {
    if (readOnly_)
        return FS_ERROR_READ_ONLY;
    // The new name stays in the old name's folder: any folder part of it is dropped.
    std::string newName = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    if (newName.empty() || newName == "." || newName == ".." ||
        newName.find_first_of(std::string("\\:\0", 3)) != std::string::npos)
        return FS_ERROR_EXISTS;
    std::string rel = Resolve(from);
    if (rel.empty())
        return FS_ERROR_EXISTS;
    std::string leaf;
    Fd parent(OpenParent(rootFd_, rel, leaf));
    // leaf has the spelling found on disk and the comparison is exact, so a change of case alone
    // gets past this test.
    if (!parent.ok() || leaf == newName)
        return FS_ERROR_EXISTS;
    // Never replaces an existing entry.
    if (renameat2(parent.fd, leaf.c_str(), parent.fd, newName.c_str(), RENAME_NOREPLACE) != 0)
        return FS_ERROR_EXISTS;
    return 0;
}

bool DirectoryFileSystem::EraseFile(const std::string &path) {
    if (readOnly_)
        return false;
    std::string rel = Resolve(path);
    if (rel.empty())
        return false;
    std::string leaf;
    Fd parent(OpenParent(rootFd_, rel, leaf));
    // Without AT_REMOVEDIR a directory is refused, and for a link the link itself goes, not its
    // target.
    return parent.ok() && unlinkat(parent.fd, leaf.c_str(), 0) == 0;
}

bool DirectoryFileSystem::ToHostPath(const std::string &path, std::string &hostPath) {
    // Succeeds for a missing path as well, and the resulting string carries no guarantee that
    // links in it stay beneath the root.
    hostPath = root_ + Resolve(path);
    return true;
}

int DirectoryFileSystem::DeviceControl(uint32_t, uint32_t, uint32_t, int, uint32_t, int, int &) {
    return FS_ERROR_DEVCTL_UNSUPPORTED;
}

int DirectoryFileSystem::DeviceType(uint32_t) { return DEVICE_TYPE_DIRECTORY; }

uint64_t DirectoryFileSystem::FreeBytes(const std::string &path) {
    uint64_t free = 0;
    std::string host = root_ + Resolve(path);
    // The path may not exist yet, so the root is asked next. If both fail, the largest value is
    // returned rather than 0, which would read as a full disk.
    if (QueryHostFreeBytes(host.c_str(), &free) || QueryHostFreeBytes(root_.c_str(), &free))
        return free;
    return ~0ULL;
}

void DirectoryFileSystem::SerializeState(StateStream &stream) {
    auto section = stream.BeginSectionRange("DirectoryFileSystem", 0, 2);
    if (section.Version() <= 0)
        return;
    // Saving writes this count; loading overwrites it with the stored one before the loop uses it.
    uint32_t count = (uint32_t)entries_.size();
    stream.Transfer(&count, sizeof(count));
    if (stream.Mode() == StateStreamMode::Load) {
        CloseAll();
        for (uint32_t i = 0; i < count && stream.ErrorLevel() < 2; ++i) {
            uint32_t handle = 0;
            OpenFileEntry entry;
            stream.Transfer(&handle, sizeof(handle));
            stream.TransferString(entry.guestName);
            stream.Transfer(&entry.access, sizeof(entry.access));
            int error = 0;
            // Bypasses OpenFile because the handle number comes from the state. Reopening with
            // Truncate does not harm the data, as the host file is not emptied on open.
            entry.fd = OpenHost(entry.guestName, entry.access, error);
            uint32_t position = 0;
            // States before version 2 hold no logical end, so a truncating open falls back to 0
            // there.
            int64_t truncateAt = (entry.access & FileAccess::Truncate) ? 0 : -1;
            stream.Transfer(&position, sizeof(position));
            if (section.Version() >= 2)
                stream.Transfer(&truncateAt, sizeof(truncateAt));
            // Checked only after the whole record has been read; skipping earlier would leave the
            // stream in the middle of it and garble the following records.
            if (entry.fd < 0) {
                ERROR_LOG(FileSys, "Failed to reopen file while loading state: %s", entry.guestName.c_str());
                continue;
            }
            if (lseek(entry.fd, position, SEEK_SET) != (off_t)position) {
                ERROR_LOG(FileSys, "Failed to restore seek position while loading state: %s",
                          entry.guestName.c_str());
                // truncateAt has not been copied into entry yet, and a plain close leaves the
                // file's length alone.
                close(entry.fd);
                continue;
            }
            entry.truncateAt = truncateAt;
            // CloseAll has emptied the map, so a match means that this state lists the same handle
            // twice; the later record wins.
            auto old = entries_.find(handle);
            if (old != entries_.end()) {
                CloseHost(old->second);
                entries_.erase(old);
            }
            entries_.emplace(handle, std::move(entry));
        }
        return;
    }
    for (auto &[handle, entry] : entries_) {
        // The map key is const, so a copy is handed to Transfer. The order of fields from here on
        // must match the loading loop above.
        uint32_t h = handle;
        stream.Transfer(&h, sizeof(h));
        stream.TransferString(entry.guestName);
        stream.Transfer(&entry.access, sizeof(entry.access));
        uint32_t position = (uint32_t)lseek(entry.fd, 0, SEEK_CUR);
        stream.Transfer(&position, sizeof(position));
        stream.Transfer(&entry.truncateAt, sizeof(entry.truncateAt));
    }
}
