#pragma once

// The GPU engine as the rest of the core sees it. The engine object itself (its display-list
// processor, backend, caches and threads) lives outside the core; the host start-up creates it
// and sets CurrentGpuEngine before the kernel starts. The operations are the engine's virtual
// slots in their order; the destructor comes first.

#include <cstdint>
#include <string>

// List states that the GE module and the command handlers agree on; the list processor may
// use other values of its own.
namespace GeListState {
constexpr int32_t None = 0;       // the record is not in use
constexpr int32_t Queued = 1;     // the list may run
constexpr int32_t Completed = 3;
constexpr int32_t Paused = 4;
}  // namespace GeListState

// The behaviour byte of a SIGNAL command, kept in GeDisplayList::signal.
namespace GeSignalKind {
constexpr int32_t None = 0;
constexpr int32_t Wait = 1;
constexpr int32_t NoWait = 2;
constexpr int32_t Pause = 3;
constexpr int32_t Sync = 8;
constexpr int32_t Jump = 0x10;
constexpr int32_t Call = 0x11;
constexpr int32_t Return = 0x12;
}  // namespace GeSignalKind

struct GeStackEntry {
    uint32_t returnAddress;
    uint32_t offsetAddress;
    uint32_t baseWord;  // the base command's word; only a SIGNAL call saves it
};

// One display list known to the engine, shared by the GE module and the command handlers.
struct GeDisplayList {
    static constexpr int kMaxStackDepth = 32;

    int32_t id;             // the guest sees id ^ 0x35000000
    uint32_t pc;            // next command word
    uint32_t stallAddress;  // 0: none
    int32_t state;          // GeListState
    int32_t signal;         // GeSignalKind of the last SIGNAL met
    int32_t subIntrBase;    // 2 x callback id; negative: no callback
    uint16_t signalArgument;
    GeStackEntry stack[kMaxStackDepth];
    int32_t stackDepth;
    uint64_t waitTicks;  // when the list counts as finished for the syncs
    bool interruptsEnabled;
    bool pendingInterrupt;
    bool hasContext;
    uint32_t contextAddress;  // a GeContextBlock
    bool bboxResult;          // BJUMP jumps when false
};

// Process-wide GPU counters; the backends keep further counters of their own.
struct GpuStatistics {
    uint32_t flipCount;           // every flip of the display; dates framebuffers and textures
    uint32_t commandsByDepth[4];  // command words run at call depth 0, 1, 2, 3 or more
    uint32_t listCycleTotal;
    uint32_t textureInvalidations;  // texture cache entries found changed or written
    uint32_t texturesDecoded;       // texture levels decoded for upload
    uint32_t vertexGpuCycles;       // GE cycles charged for primitive vertices
};

inline GpuStatistics gpuStats{};

class GpuEngine {
public:
    virtual ~GpuEngine() = default;

    // The display's first successful mode set of the run.
    virtual void OnFirstDisplayMode() = 0;
    // A new guest program starts: everything the engine knew of the old one is stale.
    virtual void RestartForNewProgram() = 0;
    // Null when no list has the id. The record stays valid until the after-handler step of
    // an interrupt of that list has run.
    virtual GeDisplayList *FindDisplayList(uint32_t id) = 0;
    // The new list's id (0 or more) or a negative guest error. argumentBlock 0: none.
    virtual int32_t QueueDisplayList(uint32_t listAddress, uint32_t stallAddress, int32_t subIntrBase,
                                     uint32_t argumentBlock, bool atHead) = 0;
    virtual uint32_t RemoveDisplayList(uint32_t id) = 0;
    virtual uint32_t SetStallAddress(uint32_t id, uint32_t stallAddress) = 0;
    // mode 0 waits for completion (through the GE module's draw-sync waiters), 1 peeks.
    virtual uint32_t SyncAllLists(uint32_t mode) = 0;
    virtual uint32_t SyncOneList(uint32_t id, uint32_t mode) = 0;
    virtual uint32_t ResumeLists() = 0;
    // Mode 0: the id of the interrupted list or a negative error; mode 1: a result code.
    virtual int32_t PauseLists(uint32_t mode) = 0;
    virtual uint32_t ReadCallStack(int32_t level, uint32_t address) = 0;
    // Paired for every interrupt of a list with interrupts enabled; after EndListInterrupt
    // the list may go on.
    virtual void BeginListInterrupt(uint32_t id) = 0;
    virtual void EndListInterrupt(uint32_t id) = 0;
    virtual void FinishSyncWait(int32_t waitType, int32_t listId, bool wokeThread) = 0;
    virtual void SetScanoutBuffer(uint32_t topAddress, uint32_t stride, uint32_t pixelFormat) = 0;
    virtual void StartFrame() = 0;
    virtual void PresentFrame() = 0;
    // Drops (kind 1: one range; kind 2: a buffer the font rasteriser wrote) or writes back
    // (kind 0, address 0, size 0xFFFFFFFF: everything) the engine's copies of guest memory.
    virtual void ForgetCachedRange(uint32_t address, uint32_t size, int kind) = 0;
    virtual void NoteVideoFrameWritten(uint32_t address, uint32_t size, uint32_t width, uint32_t pixelFormat) = 0;
    // Offered copies and fills whose source or destination lies in video memory. True: the
    // engine did the work and the caller must not touch guest memory; false: the caller does it.
    virtual bool TryMemoryCopy(uint32_t destination, uint32_t source, uint32_t size) = 0;
    virtual bool TryMemoryFill(uint32_t destination, uint8_t value, uint32_t size) = 0;
    // Writes the engine's frame-buffer contents for the range back into guest memory, before
    // guest code reads it.
    virtual void FlushRangeToMemory(uint32_t address, uint32_t size) = 0;
    // Takes guest memory that the CPU wrote into a frame buffer.
    virtual void LoadRangeFromMemory(uint32_t address, uint32_t size) = 0;
    // Takes stencil values that the CPU wrote into guest memory.
    virtual void LoadStencilFromMemory(uint32_t address, uint32_t size) = 0;
    virtual void SetInterruptsEnabled(bool enabled) = 0;
    // The register file was loaded from a guest context: derived state must follow it.
    virtual void RefreshAfterContextLoad() = 0;
    // On return the GPU side has processed the work handed to it. Always precedes IsBusy.
    virtual void WaitForGpuThread(bool force) = 0;
    // The tick at which the list work still pending was issued; 0 when nothing is pending.
    virtual uint64_t PendingListTicks() = 0;
    // The displayed frame buffer was drawn to since the last flip.
    virtual bool HasNewFrame() = 0;
    virtual bool HasNewFrameForDisplay() = 0;
    virtual bool IsBusy() = 0;
    // The short and full descriptions that problem reports send.
    virtual void DescribeForReport(std::string &shortText, std::string &fullText) = 0;
    // END reloaded a finished list's context into the register file.
    virtual void ApplyRestoredContext() = 0;
    // A CALL to a bone-matrix upload: the engine performs the whole call, the handler neither
    // pushes a stack entry nor moves pc.
    virtual void RunMatrixCall(uint32_t target, GeDisplayList *list, uint32_t returnAddress) = 0;
};

// The one engine of the process; callers use it without testing it.
inline GpuEngine *CurrentGpuEngine = nullptr;
