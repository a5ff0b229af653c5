#pragma once

// A guest file system kept in a folder of the host. No guest path leaves the folder: ".." is
// collapsed, and every host lookup resolves beneath the folder, so a symbolic link pointing
// outside is not followed. A name that is not found as given is looked up again ignoring case,
// as the console's FAT names are.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/FileSystems/FileSystem.h"

enum class MountAccess {
    ReadWrite,
    ReadOnly,   // opens for writing and every change are refused with FS_ERROR_READ_ONLY
};

class DirectoryFileSystem : public FileSystemInterface {
public:
    // Creates the root folder (with missing parents). The root is taken with or without its
    // trailing '/'.
    DirectoryFileSystem(FileHandleSource *handleSource, const std::string &root,
                        int flags = FileSystemFlags::None, MountAccess mountAccess = MountAccess::ReadWrite);
    ~DirectoryFileSystem() override;
    DirectoryFileSystem(const DirectoryFileSystem &) = delete;
    DirectoryFileSystem &operator=(const DirectoryFileSystem &) = delete;

    // Closes every open file (cut to its logical end); handle numbers are not given back.
    void CloseAll();
    // The root followed by the guest path with ".." collapsed; no case lookup, no link check.
    std::string HostPathFor(const std::string &path) const;
    const std::string &Root() const { return root_; }

    void SerializeState(StateStream &stream) override;
    std::vector<PSPFileInfo> ListDirectory(const std::string &path) override;
    int OpenFile(const std::string &path, uint32_t access, const char *devicename = nullptr) override;
    void Close(uint32_t handle) override;
    size_t ReadTimed(uint32_t handle, uint8_t *pointer, int64_t size, int &usec) override;
    size_t Read(uint32_t handle, uint8_t *pointer, int64_t size) override;
    size_t WriteTimed(uint32_t handle, const uint8_t *pointer, int64_t size, int &usec) override;
    size_t Write(uint32_t handle, const uint8_t *pointer, int64_t size) override;
    size_t Seek(uint32_t handle, int32_t position, SeekOrigin origin) override;
    PSPFileInfo GetFileInfo(const std::string &path) override;
    bool HasHandle(uint32_t handle) override;
    bool MakeDir(const std::string &path) override;
    bool RemoveDir(const std::string &path) override;
    int Rename(const std::string &from, const std::string &to) override;
    bool EraseFile(const std::string &path) override;
    bool ToHostPath(const std::string &path, std::string &hostPath) override;
    int DeviceControl(uint32_t handle, uint32_t cmd, uint32_t indataPtr, int inlen,
                      uint32_t outdataPtr, int outlen, int &usec) override;
    int DeviceType(uint32_t handle) override;
    int FeatureFlags() override { return flags_; }
    uint64_t FreeBytes(const std::string &path) override;
    int RemoveEmptyDir(const std::string &path) override;

private:
    struct OpenFileEntry {
        int fd = -1;
        int64_t truncateAt = -1;   // logical end of file while set (an open with truncate)
        std::string guestName;
        uint32_t access = 0;
    };

    // Opens the host file of a guest path beneath the root: fd, or -1 with error set to 0 or
    // a console code.
    int OpenHost(const std::string &path, uint32_t access, int &error);
    void CloseHost(OpenFileEntry &entry);
    // The guest path as components relative to the root, ".." collapsed, case fixed where the
    // exact name is missing.
    std::string Resolve(const std::string &path) const;
    OpenFileEntry *Find(uint32_t handle);

    std::map<uint32_t, OpenFileEntry> entries_;
    std::string root_;          // with its trailing '/'
    int rootFd_ = -1;
    FileHandleSource *handleSource_;
    int flags_;
    bool readOnly_;
};
