#pragma once

// The interface every guest file system implements, the handle source they share and the
// record that describes one file or directory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ChunkFile.h"

// Bits of the access argument of OpenFile.
namespace FileAccess {
constexpr uint32_t None = 0x00;
constexpr uint32_t Read = 0x01;
constexpr uint32_t Write = 0x02;
constexpr uint32_t Append = 0x04;    // position at the end after opening
constexpr uint32_t Create = 0x08;    // create the file when it does not exist
constexpr uint32_t Truncate = 0x10;  // the file counts as empty from the open on
}  // namespace FileAccess

// PSPFileInfo::type.
namespace FileType {
constexpr int32_t Normal = 1;
constexpr int32_t Directory = 2;
}  // namespace FileType

// Any other value counts as SeekOrigin::Begin.
enum class SeekOrigin : int32_t {
    Begin = 0,
    Current = 1,
    End = 2,
};

// Feature bits returned by FeatureFlags.
namespace FileSystemFlags {
constexpr int32_t None = 0;
constexpr int32_t FatShortNames = 0x1;  // directory reads also report 8.3 names
}  // namespace FileSystemFlags

// Device type codes returned by DeviceType.
constexpr int32_t DEVICE_TYPE_DIRECTORY = 0x10;

// Console error codes the file systems return (0x80010000 | the console's errno).
constexpr int32_t FS_ERROR_NOT_FOUND = (int32_t)0x80010002;      // ENOENT
constexpr int32_t FS_ERROR_ACCESS = (int32_t)0x8001000D;         // EACCES, also a full disk on open
constexpr int32_t FS_ERROR_EXISTS = (int32_t)0x80010011;         // EEXIST, every failed rename
constexpr int32_t FS_ERROR_NOT_DIRECTORY = (int32_t)0x80010014;  // ENOTDIR
constexpr int32_t FS_ERROR_NO_SPACE = (int32_t)0x8001001C;       // ENOSPC
constexpr int32_t FS_ERROR_READ_ONLY = (int32_t)0x8001001E;      // EROFS
constexpr int32_t FS_ERROR_NOT_EMPTY = (int32_t)0x8001005A;      // ENOTEMPTY
constexpr int32_t FS_ERROR_DEVCTL_UNSUPPORTED = (int32_t)0x8001B000;
constexpr int32_t FS_ERROR_NO_DEVICE = (int32_t)0x80020001;      // no mounted system holds the handle
constexpr int32_t FS_ERROR_CROSS_DEVICE = (int32_t)0x80020322;   // rename across file systems
constexpr int32_t FS_ERROR_NO_CWD = (int32_t)0x8002032C;
constexpr int32_t FS_ERROR_BAD_DEVICE = (int32_t)0x80020321;
constexpr int32_t FS_ERROR_NAME_TOO_LONG = (int32_t)0x8002032D;

// The C library's broken-down local time with its nine fields (36 bytes).
using CalendarTime = StateRecordTime;

struct PSPFileInfo {
    std::string name;         // entry name in a listing; the path asked for in GetFileInfo
    int64_t size = 0;
    uint32_t access = 0;      // Unix permission bits (0666, 0777, 0444 ...)
    bool exists = false;
    int32_t type = FileType::Normal;
    CalendarTime accessTime{};
    CalendarTime createTime{};
    CalendarTime modifyTime{};
    bool onSectorDevice = false;
    uint32_t startSector = 0;
    uint32_t sectorCount = 0;
    uint32_t sectorSize = 0;

    void SerializeState(StateStream &stream);
};

bool operator==(const CalendarTime &a, const CalendarTime &b);
bool operator==(const PSPFileInfo &a, const PSPFileInfo &b);

// Hands out handle numbers shared by every mounted file system.
class FileHandleSource {
public:
    virtual ~FileHandleSource() = default;
    virtual uint32_t NextHandle() = 0;
    virtual void ReleaseHandle(uint32_t handle) = 0;
};

// Paths are inside the device (the prefix removed), UTF-8 with '/' separators. Handle
// operations on a handle the system does not hold do nothing and return 0.
class FileSystemInterface {
public:
    virtual ~FileSystemInterface() = default;
    virtual void SerializeState(StateStream &stream) = 0;
    virtual std::vector<PSPFileInfo> ListDirectory(const std::string &path) = 0;
    // A handle (> 0), or 0 / a negative console error code.
    virtual int OpenFile(const std::string &path, uint32_t access, const char *devicename = nullptr) = 0;
    virtual void Close(uint32_t handle) = 0;
    // The byte count, or a negative console error code sign-extended into the result.
    // usec is the simulated duration; systems that do not model it leave it untouched.
    virtual size_t ReadTimed(uint32_t handle, uint8_t *pointer, int64_t size, int &usec) = 0;
    virtual size_t Read(uint32_t handle, uint8_t *pointer, int64_t size) = 0;
    virtual size_t WriteTimed(uint32_t handle, const uint8_t *pointer, int64_t size, int &usec) = 0;
    virtual size_t Write(uint32_t handle, const uint8_t *pointer, int64_t size) = 0;
    virtual size_t Seek(uint32_t handle, int32_t position, SeekOrigin origin) = 0;
    virtual PSPFileInfo GetFileInfo(const std::string &path) = 0;
    virtual bool HasHandle(uint32_t handle) = 0;
    virtual bool MakeDir(const std::string &path) = 0;
    // Removes the directory with everything in it (save data relies on that).
    virtual bool RemoveDir(const std::string &path) = 0;
    virtual int Rename(const std::string &from, const std::string &to) = 0;
    virtual bool EraseFile(const std::string &path) = 0;
    virtual bool ToHostPath(const std::string &path, std::string &hostPath) = 0;
    virtual int DeviceControl(uint32_t handle, uint32_t cmd, uint32_t indataPtr, int inlen,
                              uint32_t outdataPtr, int outlen, int &usec) = 0;
    virtual int DeviceType(uint32_t handle) = 0;
    virtual int FeatureFlags() = 0;
    virtual uint64_t FreeBytes(const std::string &path) = 0;
    // Removes the directory only when it is empty: 0, or FS_ERROR_NOT_FOUND, FS_ERROR_NOT_EMPTY,
    // FS_ERROR_NOT_DIRECTORY, FS_ERROR_ACCESS, FS_ERROR_READ_ONLY (what the guest's rmdir needs).
    virtual int RemoveEmptyDir(const std::string &path) = 0;
};
