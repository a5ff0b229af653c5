#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Host file functions on UTF-8 paths. Only '/' separates path components here; a backslash is
// an ordinary byte of a Linux file name. Symbolic links are never followed when deleting.
namespace File {

struct PathDetails {
    bool isDirectory;
    uint64_t size;
    int64_t accessTime;        // seconds since 1970-01-01 UTC
    int64_t modificationTime;
    int64_t creationTime;      // birth time where the file system keeps one, else status change
    uint32_t access;           // 0444 when the owner may not write, else 0666; plus 0111 for a directory
};

// Copies contents, permission bits and times, replacing an existing destination.
bool Copy(const std::string &source, const std::string &destination);
// An existing directory counts as success; any other existing entry is a failure.
bool CreateDir(const std::string &path);
bool CreateFullPath(const std::string &path);
// Removes a file or a symbolic link; a missing path counts as success; a directory is refused.
bool Delete(const std::string &path);
bool DeleteDir(const std::string &path);
// A symbolic link in the tree (or as the path itself) is removed, its target kept.
bool DeleteDirRecursively(const std::string &path);
// True when the entry exists (a dangling symbolic link exists too).
bool PathExists(const std::string &path);
// False (the record untouched) when the path cannot be examined. Follows symbolic links.
bool ReadPathDetails(const std::string &path, PathDetails *details);
bool IsDirectoryPath(const std::string &path);
FILE *OpenStdioFile(const std::string &path, const char *mode);

}  // namespace File
