#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/file/vfs.h"

// Whole host file as a new[] array of size+1 bytes with a NUL after the data; *size excludes
// the NUL. Null and *size 0 when the file cannot be opened, sized, allocated or read in full.
uint8_t *ReadLocalFile(const char *path, uint64_t *size);

// Always stores path into info->fullName. On failure: size 0, exists and isDirectory false,
// name and isWritable untouched, and false.
bool GetLocalFileInfo(const char *path, VfsFileInfo *info);

// Standard-I/O stream of a UTF-8 path (the bytes go to the host unchanged), or null.
FILE *OpenLocalFile(const std::string &path, const char *mode);

// Free bytes available to the calling user on the volume of path; out untouched on failure.
bool GetFreeDiskSpace(const std::string &path, uint64_t *bytes);
