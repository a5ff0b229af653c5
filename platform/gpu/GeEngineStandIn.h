#pragma once

// Stand-in for the GPU engine object that drives a rendering backend. This machine has no such
// engine; the stand-in keeps display-list records, interprets a list over the backend's command
// table word by word, sends handler-less entries to its general command routine, keeps the GE
// cycle count and advances the frame clock at each flip. The rest of the engine interface
// answers as an idle engine would.

#include <cstdint>
#include <string>

#include "GPU/Common/GPUCommon.h"
#include "GPU/Common/GeCommandTable.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"

class TextureCacheBase;

class GeEngineStandIn : public GPUCommon {
public:
    static constexpr int kMaxLists = 64;
    // Returned by the queue for a full list table and by operations on an unknown list.
    static constexpr uint32_t kErrorNoFreeList = 0x80000022;
    static constexpr uint32_t kErrorUnknownList = 0x80000100;

    GeEngineStandIn();

    // Runs the list from its pc until an END completes or interrupts it, a return fails, the
    // stall address is reached, the pc leaves guest memory or maxWords words were read. The
    // list is currentList meanwhile and its pc is written back at the end. Returns the words
    // read.
    int RunList(GeDisplayList &list, int maxWords = 1 << 24);

    // A displayed frame ends: the frame clock (gpuStats.flipCount) advances and the next
    // frame starts.
    void Flip();

    // What the interpreter reaches in the backend: its draw engine's flush of queued
    // primitives and its shader manager's dirty set.
    virtual void FlushDrawEngine() = 0;
    virtual void DirtyUniforms(UniformDirtyBits bits) = 0;
    // Frame-start work of the backend (cache trimming and the like).
    virtual void BeginFrame() {}
    // The configuration step: hands the settings the backend's parts read to them. The owner
    // calls it once the parts are attached and again whenever the settings change.
    virtual void ApplySettings() {}
    // Told of every handler or general-routine call the interpreter makes, before it.
    virtual void OnCommandExecute(uint32_t op, uint32_t diff, bool hasHandler) {
        (void)op, (void)diff, (void)hasHandler;
    }
    // Entries that ask for execution but name no handler. Gives the list-flow commands and the
    // material, ambient and fog uniforms their usual effect (the Direct3D 9 table names no
    // handler for them); every other command does nothing.
    virtual void GeneralCommand(uint32_t op, uint32_t diff);

    // GpuEngine
    void OnFirstDisplayMode() override {}
    void RestartForNewProgram() override;
    GeDisplayList *FindDisplayList(uint32_t id) override;
    int32_t QueueDisplayList(uint32_t listAddress, uint32_t stallAddress, int32_t subIntrBase,
                             uint32_t argumentBlock, bool atHead) override;
    uint32_t RemoveDisplayList(uint32_t id) override;
    uint32_t SetStallAddress(uint32_t id, uint32_t stallAddress) override;
    uint32_t SyncAllLists(uint32_t) override { return 0; }
    uint32_t SyncOneList(uint32_t id, uint32_t) override { return FindDisplayList(id) ? 0 : kErrorUnknownList; }
    uint32_t ResumeLists() override { return 0; }
    int32_t PauseLists(uint32_t) override { return 0; }
    uint32_t ReadCallStack(int32_t, uint32_t) override { return 0; }
    void BeginListInterrupt(uint32_t) override {}
    void EndListInterrupt(uint32_t id) override;
    void FinishSyncWait(int32_t, int32_t, bool) override {}
    void SetScanoutBuffer(uint32_t, uint32_t, uint32_t) override {}
    void StartFrame() override { BeginFrame(); }
    void PresentFrame() override {}
    void ForgetCachedRange(uint32_t, uint32_t, int) override {}
    void NoteVideoFrameWritten(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    bool TryMemoryCopy(uint32_t, uint32_t, uint32_t) override { return false; }
    bool TryMemoryFill(uint32_t, uint8_t, uint32_t) override { return false; }
    void FlushRangeToMemory(uint32_t, uint32_t) override {}
    void LoadRangeFromMemory(uint32_t, uint32_t) override {}
    void LoadStencilFromMemory(uint32_t, uint32_t) override {}
    void SetInterruptsEnabled(bool enabled) override { interruptsEnabled_ = enabled; }
    void RefreshAfterContextLoad() override {}
    void WaitForGpuThread(bool) override {}
    uint64_t PendingListTicks() override { return 0; }
    bool HasNewFrame() override { return false; }
    bool HasNewFrameForDisplay() override { return false; }
    bool IsBusy() override { return false; }
    void DescribeForReport(std::string &shortText, std::string &fullText) override;
    void ApplyRestoredContext() override {}
    // Interprets the twelve bone words of the called block; the list's pc stays on the CALL.
    void RunMatrixCall(uint32_t target, GeDisplayList *list, uint32_t returnAddress) override;

protected:
    // The backend's table rule for the word at runPc_; advances runPc_.
    virtual void InterpretWord(uint32_t op) = 0;

    // The table rule: diff, flush, store, execute with PC write-back and reload, dirty mask,
    // next word.
    template <class Gpu, class Mask>
    void Interpret(Gpu &gpu, const GeCommandEntry<Gpu, Mask> &entry, uint32_t op) {
        const uint8_t cmd = static_cast<uint8_t>(op >> 24);
        const uint32_t diff = op ^ geRegisters.cmd[cmd];
        const uint8_t flags = entry.flags;
        if ((flags & FlagFlushBefore) || ((flags & FlagFlushBeforeOnChange) && diff != 0))
            FlushDrawEngine();
        geRegisters.cmd[cmd] = op;
        if ((flags & FlagExecute) || ((flags & FlagExecuteOnChange) && diff != 0)) {
            if ((flags & FlagReadsPc) && currentList)
                currentList->pc = runPc_;
            OnCommandExecute(op, diff, entry.handler != nullptr);
            if (entry.handler)
                (gpu.*entry.handler)(op, diff);
            else
                GeneralCommand(op, diff);
            if ((flags & FlagWritesPc) && currentList)
                runPc_ = currentList->pc;
        }
        if (diff != 0)
            DirtyUniforms(DirtyMaskBits(entry.dirty));
        runPc_ += 4;
    }

    uint32_t runPc_ = 0;  // the interpreter's own copy of the running list's pc

    // What every backend does with its texture cache. A cache that is missing or does not run
    // the shared policy is skipped.
    // Frame start: the eviction step and a new scaling budget.
    static void StartTextureFrame(TextureCacheBase *cache);
    // The cache-invalidation entry: a range the CPU may have written (kind 1) only hints, a
    // buffer known to be written (kind 2) is hashed again; a write-back of everything (kind 0)
    // changes no guest memory and leaves the textures alone.
    static void InvalidateTextures(TextureCacheBase *cache, uint32_t address, uint32_t size, int kind);
    // The upscaling factor from TexScalingLevel, 1 (none) to 5.
    static void ConfigureTextureScaling(TextureCacheBase *cache);

private:
    GeDisplayList lists_[kMaxLists];
    bool interruptsEnabled_ = true;
};
