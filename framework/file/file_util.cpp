/*
 * Reads whole host files into memory and answers queries about host files, using standard I/O and
 * the platform helpers. ReadLocalFile opens through OpenLocalFile, measures by seeking to the end,
 * and closes the stream on every path after a successful open. No state is kept between calls.
 */
#include "framework/file/file_util.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <new>

#include "platform/FileAttributes.h"

uint8_t *ReadLocalFile(const char *path, uint64_t *size) {
    FILE *file = OpenLocalFile(path, "rb");
    if (!file) {
        *size = 0;
        return nullptr;
    }
    // Opening a folder fails on other hosts; here it succeeds and its end position is
    // meaningless, so it is refused before sizing.
    struct stat st;
    // Checks the open stream, not the path, so the test and the read concern the same file.
    if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        *size = 0;
        fclose(file);
        return nullptr;
    }
    // 64-bit positions: a file over 2 GiB must neither read as negative nor wrap around.
    off_t end = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        end = ftello(file);
    }
    // An end of -1 covers a failed seek and a failed ftello. The rewind is needed because reading
    // would otherwise start at the end.
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        *size = 0;
        fclose(file);
        return nullptr;
    }
    uint64_t length = static_cast<uint64_t>(end);
    uint8_t *data = nullptr;
    // Keeps length + 1 from wrapping to 0.
    if (length < SIZE_MAX) {
        data = new (std::nothrow) uint8_t[length + 1];
    }
    if (!data) {
        *size = 0;
        fclose(file);
        return nullptr;
    }
    // An empty file passes, as 0 bytes are wanted and read; it yields a one-byte array holding the
    // NUL, not null.
    if (fread(data, 1, length, file) != length) {
        delete[] data;
        *size = 0;
        fclose(file);
        return nullptr;
    }
    data[length] = 0;
    *size = length;
    fclose(file);
    return data;
}

bool GetLocalFileInfo(const char *path, VfsFileInfo *info) {
    // The path must not be null, since it is assigned to a std::string.
    info->fullName = path;
    HostFileAttributes attributes;
    if (!QueryHostFileAttributes(path, &attributes)) {
        info->size = 0;
        info->exists = false;
        info->isDirectory = false;
        return false;
    }
    info->size = attributes.size;
    info->isDirectory = attributes.isDirectory;
    info->isWritable = attributes.isWritable;
    info->exists = true;
    return true;
}

FILE *OpenLocalFile(const std::string &path, const char *mode) {
    return fopen(path.c_str(), mode);
}

bool GetFreeDiskSpace(const std::string &path, uint64_t *bytes) {
    return QueryHostFreeBytes(path.c_str(), bytes);
}
