#pragma once

#include <cstdint>

// What the host reports about one path without opening it.
struct HostFileAttributes {
    uint64_t size = 0;
    bool isDirectory = false;
    bool isWritable = false;
};

// Follows symbolic links. Writable means the caller may write it (access W_OK), which is
// what the read-only attribute expresses elsewhere. False when the path cannot be examined.
bool QueryHostFileAttributes(const char *path, HostFileAttributes *out);

// Bytes the calling user may still write on the volume of path (honours reserved blocks and
// quotas, not the volume's total free space). False, out untouched, when it cannot be asked.
bool QueryHostFreeBytes(const char *path, uint64_t *out);
