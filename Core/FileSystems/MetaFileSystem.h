#pragma once

// The mount table: device prefixes ("ms0:", "flash0:" ...) to mounted file systems, per-thread
// current directories, and the forwarding of every file operation under one recursive lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/FileSystems/FileSystem.h"

class MetaFileSystem : public FileHandleSource, public FileSystemInterface {
public:
    struct MountEntry {
        std::string prefix;             // with the colon, e.g. "ms0:"
        FileSystemInterface *system;    // not owned
    };

    MetaFileSystem() = default;
    ~MetaFileSystem() override = default;

    // FileHandleSource
    uint32_t NextHandle() override;
    void ReleaseHandle(uint32_t) override {}
    // Sets the calling guest thread's current directory: 0, FS_ERROR_NAME_TOO_LONG or
    // FS_ERROR_BAD_DEVICE.
    virtual int ChDir(const std::string &dir);

    void AttachDevice(const std::string &prefix, FileSystemInterface *system);
    // Removes every entry of exactly that prefix and system.
    void DetachDevice(const std::string &prefix, FileSystemInterface *system);
    // Drops every mount, current directory and the handle counter's progress.
    void Reset();

    // The entry points into the table: valid until the next attach or detach.
    bool MapFilePath(const std::string &inpath, std::string &outpath, MountEntry **system);
    bool RealPath(const std::string &currentDirectory, const std::string &inPath, std::string &outPath);
    static std::vector<std::string> CollapseDotDot(const std::string &text);
    static std::string CanonicalDevicePrefix(const std::string &prefix);

    // No lock: emulation thread only.
    FileSystemInterface *SystemForPrefix(const std::string &prefix);
    FileSystemInterface *SystemForPath(const std::string &path);
    FileSystemInterface *FindSystemForHandle(uint32_t handle);

    void ForgetThreadDir(int threadId);
    // The calling thread's current directory, empty when it has none.
    std::string CurrentDirectory();

    int OpenCapturingError(int &error, const std::string &path, uint32_t access,
                           const char *devicename = nullptr);
    int ReadWholeFile(const std::string &path, std::vector<uint8_t> &data);
    int32_t LastOpenError();

    // FileSystemInterface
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
    bool HasHandle(uint32_t) override { return false; }
    bool MakeDir(const std::string &path) override;
    bool RemoveDir(const std::string &path) override;
    int Rename(const std::string &from, const std::string &to) override;
    bool EraseFile(const std::string &path) override;
    bool ToHostPath(const std::string &path, std::string &hostPath) override;
    int DeviceControl(uint32_t handle, uint32_t cmd, uint32_t indataPtr, int inlen,
                      uint32_t outdataPtr, int outlen, int &usec) override;
    int DeviceType(uint32_t handle) override;
    int FeatureFlags() override { return 0; }
    uint64_t FreeBytes(const std::string &path) override;
    int RemoveEmptyDir(const std::string &path) override;

    // The lock every operation holds; callers that need several calls as one may take it too.
    std::recursive_mutex &Lock() { return lock_; }

private:
    int32_t handleCounter_ = 6;
    std::vector<MountEntry> mounts_;
    std::map<int, std::string> currentDirectories_;
    std::string startDirectory_;
    int32_t lastOpenError_ = 0;
    std::recursive_mutex lock_;
};

extern MetaFileSystem pspFileSystem;
