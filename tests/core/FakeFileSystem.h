#pragma once

// A file system in memory for the asynchronous I/O tests: every open file reads the same
// content from its own position, writes are appended to a record, the timed calls report a set
// duration, and a gate can hold reads and writes on the thread that performs them until the
// test lets them go.

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/FileSystems/FileSystem.h"

namespace io_test {

class FakeFileSystem : public FileSystemInterface {
public:
    FakeFileSystem(FileHandleSource *source, std::string content) : source_(source), content_(std::move(content)) {}

    // Held: reads and writes wait until Release. Entered() counts operations that reached the gate.
    void Hold() {
        std::lock_guard<std::mutex> guard(gateLock_);
        held_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(gateLock_);
        held_ = false;
        gate_.notify_all();
    }
    int Entered() {
        std::lock_guard<std::mutex> guard(gateLock_);
        return entered_;
    }
    // Waits until n operations reached the gate.
    void WaitEntered(int n) {
        std::unique_lock<std::mutex> lock(gateLock_);
        gate_.wait(lock, [&] { return entered_ >= n; });
    }
    std::string Written() {
        std::lock_guard<std::mutex> guard(gateLock_);
        return written_;
    }
    void SetTimedUsec(int usec) { timedUsec_ = usec; }

    void SerializeState(StateStream &) override {}
    std::vector<PSPFileInfo> ListDirectory(const std::string &) override { return {}; }
    int OpenFile(const std::string &, uint32_t, const char * = nullptr) override {
        const uint32_t handle = source_->NextHandle();
        positions_[handle] = 0;
        return static_cast<int>(handle);
    }
    void Close(uint32_t handle) override { positions_.erase(handle); }
    size_t ReadTimed(uint32_t handle, uint8_t *pointer, int64_t size, int &usec) override {
        usec = timedUsec_;
        return Read(handle, pointer, size);
    }
    size_t Read(uint32_t handle, uint8_t *pointer, int64_t size) override {
        Gate();
        auto it = positions_.find(handle);
        if (it == positions_.end())
            return 0;
        const size_t n = std::min<size_t>(static_cast<size_t>(size), content_.size() - it->second);
        memcpy(pointer, content_.data() + it->second, n);
        it->second += n;
        return n;
    }
    size_t WriteTimed(uint32_t handle, const uint8_t *pointer, int64_t size, int &usec) override {
        usec = timedUsec_;
        return Write(handle, pointer, size);
    }
    size_t Write(uint32_t handle, const uint8_t *pointer, int64_t size) override {
        Gate();
        if (positions_.count(handle) == 0)
            return 0;
        std::lock_guard<std::mutex> guard(gateLock_);
        written_.append(reinterpret_cast<const char *>(pointer), static_cast<size_t>(size));
        return static_cast<size_t>(size);
    }
    size_t Seek(uint32_t handle, int32_t position, SeekOrigin) override {
        positions_[handle] = static_cast<size_t>(position);
        return static_cast<size_t>(position);
    }
    PSPFileInfo GetFileInfo(const std::string &path) override {
        PSPFileInfo info;
        info.name = path;
        info.exists = true;
        info.size = static_cast<int64_t>(content_.size());
        return info;
    }
    bool HasHandle(uint32_t handle) override { return positions_.count(handle) != 0; }
    bool MakeDir(const std::string &) override { return false; }
    bool RemoveDir(const std::string &) override { return false; }
    int Rename(const std::string &, const std::string &) override { return -1; }
    bool EraseFile(const std::string &) override { return false; }
    bool ToHostPath(const std::string &, std::string &) override { return false; }
    int DeviceControl(uint32_t, uint32_t, uint32_t, int, uint32_t, int, int &) override { return -1; }
    int DeviceType(uint32_t) override { return DEVICE_TYPE_DIRECTORY; }
    int FeatureFlags() override { return 0; }
    uint64_t FreeBytes(const std::string &) override { return 0; }
    int RemoveEmptyDir(const std::string &) override { return -1; }

private:
    void Gate() {
        std::unique_lock<std::mutex> lock(gateLock_);
        entered_++;
        gate_.notify_all();
        gate_.wait(lock, [&] { return !held_; });
    }

    FileHandleSource *source_;
    std::string content_;
    std::map<uint32_t, size_t> positions_;
    int timedUsec_ = 0;
    std::mutex gateLock_;
    std::condition_variable gate_;
    bool held_ = false;
    int entered_ = 0;
    std::string written_;
};

}  // namespace io_test
