/*
 * Tests, creates, deletes and copies host files through POSIX calls, reporting success as a bool.
 * PathExists and IsRealDirectory use lstat and so see a link itself, while IsDirectoryPath and
 * ReadPathDetails look through it. CreateFullPath makes each missing level with CreateDir;
 * DeleteDirRecursively empties a tree through Delete and itself before DeleteDir removes the bare
 * directory. CopyFile hands its first failure back to Copy in errno.
 */
#include "common/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/SystemText.h"

namespace File {

static std::string StripTrailingSeparators(const std::string &path) {
    std::string s = path;
    // The first character is never removed, so "/" and "//" both test the root.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

bool PathExists(const std::string &path) {
    struct stat st;
    // Given "link/", the kernel would resolve the link and report a dangling one as missing, hence
    // the stripping before lstat.
    return lstat(StripTrailingSeparators(path).c_str(), &st) == 0;
}

bool IsDirectoryPath(const std::string &path) {
    std::string bare = StripTrailingSeparators(path);
    struct stat st;
    if (stat(bare.c_str(), &st) != 0) {
        WARN_LOG(Common, "GetFileAttributes failed on %s: %08x", bare.c_str(),
                 static_cast<unsigned>(errno));
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// A directory itself, not a symbolic link to one.
static bool IsRealDirectory(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadPathDetails(const std::string &path, PathDetails *details) {
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return false;
    details->isDirectory = S_ISDIR(stx.stx_mode);
    details->size = stx.stx_size;
    details->accessTime = stx.stx_atime.tv_sec;
    details->modificationTime = stx.stx_mtime.tv_sec;
    details->creationTime =
        (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec;
    // Only the owner's write bit counts: a file with mode 0640 gives 0666, a directory with 0555
    // gives 0444 | 0111 = 0555.
    details->access = (stx.stx_mode & S_IWUSR) ? 0666 : 0444;
    if (details->isDirectory)
        details->access |= 0111;
    return true;
}

bool CreateDir(const std::string &path) {
    INFO_LOG(Common, "CreateDir: directory %s", path.c_str());
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    // Saved at once, because the lstat in IsRealDirectory and the log calls can change errno.
    int err = errno;
    if (err == EEXIST && IsRealDirectory(path)) {
        WARN_LOG(Common, "CreateDir: CreateDirectory failed on %s: already exists", path.c_str());
        return true;
    }
    ERROR_LOG(Common, "CreateDir: CreateDirectory failed on %s: %i", path.c_str(), err);
    return false;
}

// Length of a root or drive prefix that is never created on its own: "/" or "X:\" / "X:/".
static size_t RootPrefixLength(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return 1;
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return 3;
    return 0;
}

// Walks the separators from left to right, so a parent is made before its child. For "/a/b/c" the
// search starts at 1, past the root, and tries "/a", then "/a/b"; the last component is left to
// the final CreateDir.
bool CreateFullPath(const std::string &path) {
    DEBUG_LOG(Common, "CreateFullPath: path %s", path.c_str());
    if (PathExists(path)) {
        DEBUG_LOG(Common, "CreateFullPath: path exists %s", path.c_str());
        return true;
    }
    size_t pos = RootPrefixLength(path);
    int budget = 100;
    for (;;) {
        size_t sep = path.find('/', pos);
        if (sep == std::string::npos)
            break;
        std::string prefix = path.substr(0, sep);
        // The result is not tested: when a level cannot be made, the mkdir calls beneath it fail
        // too, and the last one reports it.
        if (!prefix.empty() && !PathExists(prefix))
            CreateDir(prefix);
        if (--budget == 0) {
            ERROR_LOG(Common, "CreateFullPath: directory structure too deep");
            return false;
        }
        pos = sep + 1;
    }
    if (!PathExists(path))
        return CreateDir(path);
    return true;
}

bool Delete(const std::string &path) {
    INFO_LOG(Common, "Delete: file %s", path.c_str());
    if (!PathExists(path)) {
        WARN_LOG(Common, "Delete: %s does not exists", path.c_str());
        return true;
    }
    if (IsRealDirectory(path)) {
        WARN_LOG(Common, "Delete failed: %s is a directory", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        WARN_LOG(Common, "Delete: DeleteFile failed on %s: %s", path.c_str(),
                 FormatLastSystemError());
        return false;
    }
    return true;
}

bool DeleteDir(const std::string &path) {
    INFO_LOG(Common, "DeleteDir: directory %s", path.c_str());
    if (!IsDirectoryPath(path)) {
        ERROR_LOG(Common, "DeleteDir: Not a directory %s", path.c_str());
        return false;
    }
    // rmdir takes only an empty directory, and refuses a link that the check above let through
    // because stat follows links.
    if (rmdir(path.c_str()) != 0) {
        ERROR_LOG(Common, "DeleteDir: %s: %s", path.c_str(), FormatLastSystemError());
        return false;
    }
    return true;
}

bool DeleteDirRecursively(const std::string &path) {
    INFO_LOG(Common, "DeleteDirRecursively: %s", path.c_str());
    // A trailing slash would make the kernel follow a link to a directory.
    const std::string bare = StripTrailingSeparators(path);
    // O_NOFOLLOW makes the open fail on a link, so testing the type and opening the directory are
    // a single step.
    int fd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        if (lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Delete(bare);
        return false;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        // fdopendir takes over fd only on success, after which closedir closes it too; on failure
        // it is still ours to close.
        close(fd);
        return false;
    }
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::string child = bare + "/" + name;
        // IsRealDirectory does not follow links, so a link to a directory goes to Delete and the
        // tree behind it stays. The first failure ends the walk, with earlier entries already
        // gone.
        bool ok = IsRealDirectory(child) ? DeleteDirRecursively(child) : Delete(child);
        if (!ok) {
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    return DeleteDir(bare);
}

static bool WriteAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

static bool CopyContents(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!WriteAll(out, buf, static_cast<size_t>(n)))
            return false;
    }
}

static bool CopyFile(const std::string &source, const std::string &destination) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat src;
    // A directory can be opened for reading, so the type is checked here, before a destination is
    // created.
    int statErr = fstat(in, &src) != 0 ? errno : (S_ISDIR(src.st_mode) ? EISDIR : 0);
    if (statErr != 0) {
        int err = statErr;
        close(in);
        errno = err;
        return false;
    }
    // No O_TRUNC yet: copying a file onto itself must not empty it first.
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, src.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return false;
    }
    struct stat dst;
    bool ok = fstat(out, &dst) == 0;
    // Equal device and inode numbers mean that both names lead to one file, through a link or
    // another spelling. This must be known before the ftruncate.
    if (ok && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        errno = EINVAL;
        ok = false;
    }
    ok = ok && ftruncate(out, 0) == 0 && CopyContents(in, out);
    if (ok) {
        // The mode given to open is reduced by the umask and ignored for an existing file, so it
        // is set again. Times come after the contents, since writing changes them. Neither call
        // affects the result.
        fchmod(out, src.st_mode & 07777);
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        futimens(out, times);
    }
    int err = errno;
    // close can report a delayed write error; it counts only if nothing failed earlier, so err
    // keeps the first cause.
    if (close(out) != 0 && ok) {
        err = errno;
        ok = false;
    }
    close(in);
    errno = err;
    return ok;
}

bool Copy(const std::string &source, const std::string &destination) {
    INFO_LOG(Common, "Copy: %s --> %s", source.c_str(), destination.c_str());
    if (!CopyFile(source, destination)) {
        ERROR_LOG(Common, "Copy: failed %s --> %s: %s", source.c_str(), destination.c_str(),
                  FormatLastSystemError());
        return false;
    }
    return true;
}

FILE *OpenStdioFile(const std::string &path, const char *mode) {
    return fopen(path.c_str(), mode);
}

}  // namespace File
