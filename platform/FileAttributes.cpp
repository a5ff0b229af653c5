/*
 * Answers file and disk-space queries with POSIX calls, filling the output only on success.
 */
#include "platform/FileAttributes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool QueryHostFileAttributes(const char *path, HostFileAttributes *out) {
    struct stat st;
    // stat follows symbolic links, so a link reports its target.
    if (stat(path, &st) != 0) {
        return false;
    }
    out->size = static_cast<uint64_t>(st.st_size);
    out->isDirectory = S_ISDIR(st.st_mode);
    out->isWritable = access(path, W_OK) == 0;
    return true;
}

// Counts only blocks available to unprivileged users: 1000 blocks of 4096 bytes give 4096000.
bool QueryHostFreeBytes(const char *path, uint64_t *out) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        return false;
    }
    *out = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}
