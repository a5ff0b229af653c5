#pragma once

// A GPU engine that records every call it gets and answers the copy and fill offers as told.
// Installed as CurrentGpuEngine for as long as it lives.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "GPU/GPUInterface.h"

namespace gpu_test {

struct GpuCall {
    std::string operation;
    uint32_t address;  // the destination for copies and fills
    uint32_t size;
    uint32_t extra;  // the source of a copy, the byte of a fill, else 0

    bool operator==(const GpuCall &) const = default;
};

class RecordingGpu : public GpuEngine {
public:
    RecordingGpu() : saved_(CurrentGpuEngine) { CurrentGpuEngine = this; }
    ~RecordingGpu() override { CurrentGpuEngine = saved_; }
    RecordingGpu(const RecordingGpu &) = delete;
    RecordingGpu &operator=(const RecordingGpu &) = delete;

    bool TryMemoryCopy(uint32_t destination, uint32_t source, uint32_t size) override {
        calls.push_back({"TryMemoryCopy", destination, size, source});
        return acceptCopies;
    }
    bool TryMemoryFill(uint32_t destination, uint8_t value, uint32_t size) override {
        calls.push_back({"TryMemoryFill", destination, size, value});
        return acceptFills;
    }
    void FlushRangeToMemory(uint32_t address, uint32_t size) override {
        calls.push_back({"FlushRangeToMemory", address, size, 0});
    }
    void LoadRangeFromMemory(uint32_t address, uint32_t size) override {
        calls.push_back({"LoadRangeFromMemory", address, size, 0});
    }
    void LoadStencilFromMemory(uint32_t address, uint32_t size) override {
        calls.push_back({"LoadStencilFromMemory", address, size, 0});
    }
    void ForgetCachedRange(uint32_t address, uint32_t size, int kind) override {
        calls.push_back({"ForgetCachedRange", address, size, static_cast<uint32_t>(kind)});
    }
    void RestartForNewProgram() override { calls.push_back({"RestartForNewProgram", 0, 0, 0}); }
    void DescribeForReport(std::string &shortText, std::string &fullText) override {
        shortText = reportShortText;
        fullText = reportFullText;
    }

    bool acceptCopies = false;
    bool acceptFills = false;
    std::string reportShortText;
    std::string reportFullText;
    std::vector<GpuCall> calls;

private:
    GpuEngine *saved_;
};

inline std::ostream &operator<<(std::ostream &out, const GpuCall &c) {
    return out << c.operation << "(" << std::hex << c.address << ", " << c.size << ", " << c.extra << ")";
}

}  // namespace gpu_test
