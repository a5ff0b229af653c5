#pragma once

// A GPU engine that records every call it gets and answers as the test scripts it: queue ids
// and results, busy, new frame, new frame for display, pending list ticks, the copy and fill
// offers. It keeps display-list records that FindDisplayList hands out, and it has the shared
// command handlers and list-execution state of a real engine.
// Installed as CurrentGpuEngine for as long as it lives.

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "GPU/Common/GPUCommon.h"
#include "GPU/GPUInterface.h"

namespace gpu_test {

// One call: the operation's name and its arguments in order (unused ones 0). The first three
// keep the order the copy and fill offers always used: destination, size, then source or byte.
struct GpuCall {
    std::string operation;
    uint32_t address;  // the first argument (the destination for copies and fills)
    uint32_t size;     // the second (the size for copies, fills and ranges)
    uint32_t extra;    // the third (the source of a copy, the byte of a fill)
    uint32_t fourth = 0;
    uint32_t fifth = 0;

    bool operator==(const GpuCall &) const = default;
};

class RecordingGpu : public GPUCommon {
public:
    RecordingGpu() : saved_(CurrentGpuEngine) { CurrentGpuEngine = this; }
    ~RecordingGpu() override { CurrentGpuEngine = saved_; }
    RecordingGpu(const RecordingGpu &) = delete;
    RecordingGpu &operator=(const RecordingGpu &) = delete;

    void OnFirstDisplayMode() override { Record("OnFirstDisplayMode"); }
    void RestartForNewProgram() override { Record("RestartForNewProgram"); }
    GeDisplayList *FindDisplayList(uint32_t id) override {
        Record("FindDisplayList", id);
        auto it = lists.find(id);
        return it == lists.end() ? nullptr : &it->second;
    }
    // Answers the next scripted result; without one, the next id (from 0), and a non-negative
    // answer gets a queued list record.
    int32_t QueueDisplayList(uint32_t listAddress, uint32_t stallAddress, int32_t subIntrBase,
                             uint32_t argumentBlock, bool atHead) override {
        calls.push_back({"QueueDisplayList", listAddress, stallAddress, static_cast<uint32_t>(subIntrBase),
                         argumentBlock, atHead ? 1u : 0u});
        int32_t id = nextQueueId;
        if (!queueResults.empty()) {
            id = queueResults.front();
            queueResults.pop_front();
        } else {
            ++nextQueueId;
        }
        if (id >= 0) {
            GeDisplayList &list = lists[static_cast<uint32_t>(id)];
            list = GeDisplayList{};
            list.id = id;
            list.pc = listAddress;
            list.stallAddress = stallAddress;
            list.state = GeListState::Queued;
            list.subIntrBase = subIntrBase;
            list.interruptsEnabled = interruptsEnabled;
        }
        return id;
    }
    uint32_t RemoveDisplayList(uint32_t id) override {
        Record("RemoveDisplayList", id);
        return removeResult;
    }
    uint32_t SetStallAddress(uint32_t id, uint32_t stallAddress) override {
        Record("SetStallAddress", id, stallAddress);
        return stallResult;
    }
    uint32_t SyncAllLists(uint32_t mode) override {
        Record("SyncAllLists", mode);
        return syncAllResult;
    }
    uint32_t SyncOneList(uint32_t id, uint32_t mode) override {
        Record("SyncOneList", id, mode);
        return syncOneResult;
    }
    uint32_t ResumeLists() override {
        Record("ResumeLists");
        return resumeResult;
    }
    int32_t PauseLists(uint32_t mode) override {
        Record("PauseLists", mode);
        return pauseResult;
    }
    uint32_t ReadCallStack(int32_t level, uint32_t address) override {
        Record("ReadCallStack", static_cast<uint32_t>(level), address);
        return callStackResult;
    }
    void BeginListInterrupt(uint32_t id) override { Record("BeginListInterrupt", id); }
    void EndListInterrupt(uint32_t id) override { Record("EndListInterrupt", id); }
    void FinishSyncWait(int32_t waitType, int32_t listId, bool wokeThread) override {
        Record("FinishSyncWait", static_cast<uint32_t>(waitType), static_cast<uint32_t>(listId), wokeThread);
    }
    void SetScanoutBuffer(uint32_t topAddress, uint32_t stride, uint32_t pixelFormat) override {
        Record("SetScanoutBuffer", topAddress, stride, pixelFormat);
    }
    void StartFrame() override { Record("StartFrame"); }
    void PresentFrame() override { Record("PresentFrame"); }
    void ForgetCachedRange(uint32_t address, uint32_t size, int kind) override {
        Record("ForgetCachedRange", address, size, static_cast<uint32_t>(kind));
    }
    void NoteVideoFrameWritten(uint32_t address, uint32_t size, uint32_t width, uint32_t pixelFormat) override {
        calls.push_back({"NoteVideoFrameWritten", address, size, width, pixelFormat});
    }
    bool TryMemoryCopy(uint32_t destination, uint32_t source, uint32_t size) override {
        Record("TryMemoryCopy", destination, size, source);
        return acceptCopies;
    }
    bool TryMemoryFill(uint32_t destination, uint8_t value, uint32_t size) override {
        Record("TryMemoryFill", destination, size, value);
        return acceptFills;
    }
    void FlushRangeToMemory(uint32_t address, uint32_t size) override { Record("FlushRangeToMemory", address, size); }
    void LoadRangeFromMemory(uint32_t address, uint32_t size) override { Record("LoadRangeFromMemory", address, size); }
    void LoadStencilFromMemory(uint32_t address, uint32_t size) override {
        Record("LoadStencilFromMemory", address, size);
    }
    void SetInterruptsEnabled(bool enabled) override {
        Record("SetInterruptsEnabled", enabled);
        interruptsEnabled = enabled;
    }
    void RefreshAfterContextLoad() override { Record("RefreshAfterContextLoad"); }
    void WaitForGpuThread(bool force) override { Record("WaitForGpuThread", force); }
    uint64_t PendingListTicks() override {
        Record("PendingListTicks");
        return pendingTicks;
    }
    bool HasNewFrame() override {
        Record("HasNewFrame");
        return newFrame;
    }
    bool HasNewFrameForDisplay() override {
        Record("HasNewFrameForDisplay");
        return newFrameForDisplay;
    }
    bool IsBusy() override {
        Record("IsBusy");
        return busy;
    }
    // Not recorded: the problem report asks for it from its own threads.
    void DescribeForReport(std::string &shortText, std::string &fullText) override {
        shortText = reportShortText;
        fullText = reportFullText;
    }
    void ApplyRestoredContext() override { Record("ApplyRestoredContext"); }
    void RunMatrixCall(uint32_t target, GeDisplayList *list, uint32_t returnAddress) override {
        Record("RunMatrixCall", target, list ? static_cast<uint32_t>(list->id) : 0xFFFFFFFF, returnAddress);
    }

    // The calls' names in order, for tests that only care about the sequence.
    std::vector<std::string> Operations() const {
        std::vector<std::string> out;
        for (const auto &c : calls)
            out.push_back(c.operation);
        return out;
    }

    // Scripted answers.
    std::deque<int32_t> queueResults;
    int32_t nextQueueId = 0;
    uint32_t removeResult = 0;
    uint32_t stallResult = 0;
    uint32_t syncAllResult = 0;
    uint32_t syncOneResult = 0;
    uint32_t resumeResult = 0;
    int32_t pauseResult = 0;
    uint32_t callStackResult = 0;
    uint64_t pendingTicks = 0;
    bool newFrame = false;
    bool newFrameForDisplay = false;
    bool busy = false;
    bool acceptCopies = false;
    bool acceptFills = false;
    bool interruptsEnabled = true;  // given to the lists QueueDisplayList makes
    std::string reportShortText;
    std::string reportFullText;

    // Lists by id, as FindDisplayList finds them; tests may add their own.
    std::map<uint32_t, GeDisplayList> lists;
    std::vector<GpuCall> calls;

private:
    void Record(const char *operation, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
        calls.push_back({operation, a, b, c});
    }

    GpuEngine *saved_;
};

inline std::ostream &operator<<(std::ostream &out, const GpuCall &c) {
    out << c.operation << "(" << std::hex << c.address << ", " << c.size << ", " << c.extra;
    if (c.fourth || c.fifth)
        out << ", " << c.fourth << ", " << c.fifth;
    return out << ")" << std::dec;
}

}  // namespace gpu_test
