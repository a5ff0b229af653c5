/*
 * Sends each path either to the host file functions or to the registered sources whose prefix
 * fits. Reading and querying walk the shared table alike: NextMatch finds a candidate, its source
 * is tried with the rest of the path, and a failure moves on to the next match.
 */
#include "framework/file/vfs.h"

#include <cctype>
#include <cstring>

#include "common/Log.h"
#include "framework/file/file_util.h"

// Diagnostics of this layer carry the framework's own name for it, whatever the build path.
#define VFS_ILOG(...) WriteDiagnostic('I', "file\\zip_read.cpp", __LINE__, __VA_ARGS__)
#define VFS_ELOG(...) WriteDiagnostic('E', "file\\zip_read.cpp", __LINE__, __VA_ARGS__)

namespace {

struct PrefixEntry {
    const char *prefix;
    AssetSource *source;
};

// Only the first entryCount entries are valid.
PrefixEntry entries[kMaxAssetSources];
int entryCount = 0;

// Index of the next entry from `start` whose prefix begins `path` (and is shorter than
// it), or -1.
int NextMatch(const char *path, size_t pathLength, int start) {
    // The count is read on every step: a source may register another while it is called.
    for (int i = start; i < entryCount; ++i) {
        // The strict comparison means a path equal to the prefix does not match, so no source gets
        // an empty path. With prefix "assets/", "assets/a.png" is passed on as "a.png".
        size_t prefixLength = strlen(entries[i].prefix);
        if (prefixLength < pathLength && memcmp(path, entries[i].prefix, prefixLength) == 0) {
            return i;
        }
    }
    return -1;
}

bool IsHostPath(const char *path) {
    // isalpha needs an unsigned char value. An empty path fails on its NUL, before path[1] is
    // read.
    unsigned char first = static_cast<unsigned char>(path[0]);
    return first == '/' || (isalpha(first) && path[1] == ':');
}

}  // namespace

bool RegisterAssetSource(const char *prefix, AssetSource *source) {
    if (entryCount >= kMaxAssetSources || !prefix || !source) {
        return false;
    }
    // Duplicate prefixes are accepted; the earlier entry is asked first.
    entries[entryCount] = {prefix, source};
    ++entryCount;
    return true;
}

void UnregisterAllAssetSources() {
    // Old pointers stay in the array but are out of reach, and new registrations overwrite them
    // from index 0.
    entryCount = 0;
}

uint8_t *ReadVirtualFile(const char *path, uint64_t *size) {
    if (IsHostPath(path)) {
        VFS_ILOG("I: Not a VFS path: %s . Reading local file.", path);
        return ReadLocalFile(path, size);
    }
    size_t pathLength = strlen(path);
    bool matched = false;
    // Resuming at i + 1 makes later matches fallbacks for earlier ones.
    for (int i = NextMatch(path, pathLength, 0); i >= 0; i = NextMatch(path, pathLength, i + 1)) {
        matched = true;
        uint8_t *data = entries[i].source->ReadFile(path + strlen(entries[i].prefix), size);
        if (data) {
            return data;
        }
    }
    // Logged only when no prefix fits; a source that returned null is not reported here. Without a
    // match *size is not written, so callers must test the pointer.
    if (!matched) {
        VFS_ELOG("E: Missing filesystem for %s", path);
    }
    return nullptr;
}

bool QueryVirtualFileInfo(const char *path, VfsFileInfo *info) {
    if (IsHostPath(path)) {
        VFS_ILOG("I: Not a VFS path: %s . Getting local file info.", path);
        return GetLocalFileInfo(path, info);
    }
    size_t pathLength = strlen(path);
    bool matched = false;
    for (int i = NextMatch(path, pathLength, 0); i >= 0; i = NextMatch(path, pathLength, i + 1)) {
        matched = true;
        // Every source tried gets the same info object, so its contents count only when the result
        // is true.
        if (entries[i].source->GetFileInfo(path + strlen(entries[i].prefix), info)) {
            return true;
        }
    }
    if (!matched) {
        VFS_ELOG("E: Missing filesystem for %s", path);
    }
    return false;
}
