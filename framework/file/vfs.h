#pragma once

#include <cstdint>
#include <string>
#include <vector>

// File information as the virtual file layer reports it.
struct VfsFileInfo {
    std::string name;      // not filled by the host query
    std::string fullName;  // the host query stores its path argument here
    bool exists = false;
    bool isDirectory = false;
    bool isWritable = false;
    uint64_t size = 0;
};

// A reader behind a path prefix. Paths handed to it are relative to its prefix.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // Whole file as a new[] array that the caller releases with delete[], or null.
    virtual uint8_t *ReadFile(const char *path, uint64_t *size) = 0;
    // Entries of a folder; sources without listings keep the default.
    virtual bool ListFolder(const char *path, std::vector<VfsFileInfo> *entries) {
        (void)path;
        (void)entries;
        return false;
    }
    virtual bool GetFileInfo(const char *path, VfsFileInfo *info) = 0;
};

constexpr int kMaxAssetSources = 16;

// Appends a prefix to the table. Neither the prefix text nor the source is copied or owned:
// both must stay alive while registered, and registering must be finished before any thread
// reads files. False when the table is full.
bool RegisterAssetSource(const char *prefix, AssetSource *source);
// Empties the table (the sources are not deleted).
void UnregisterAllAssetSources();

// A path starting with '/' or a drive letter and ':' goes to the host file system; any other
// path is served by the registered sources whose prefix begins it, in registration order.
// The result is a new[] array (the host read adds a NUL after the data) or null.
uint8_t *ReadVirtualFile(const char *path, uint64_t *size);
bool QueryVirtualFileInfo(const char *path, VfsFileInfo *info);
