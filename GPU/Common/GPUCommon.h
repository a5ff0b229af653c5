#pragma once

// The part of a GPU engine that every backend shares: the list-execution state and the
// handlers of the display-list control commands (jumps, calls, returns, END with its SIGNAL or
// FINISH meaning) and of the offset and vertex/index address bookkeeping.
//
// The handlers run wherever the engine runs its lists. They reach the GE module only through
// __GeQueueInterrupt and __GeScheduleSyncWake, which are safe from any thread.

#include <cstdint>
#include <mutex>

#include "GPU/GPUInterface.h"

// Values the handlers write to GPUCommon::executionState; the list processor may use others.
namespace GeExecution {
constexpr int32_t Running = 0;
constexpr int32_t Done = 1;         // a list finished
constexpr int32_t Interrupted = 3;  // the run stops for a GE interrupt
constexpr int32_t Error = 4;        // an invalid return address
}  // namespace GeExecution

class GPUCommon : public GpuEngine {
public:
    // Each receives the complete command word and its XOR with the word stored before; the
    // list-flow commands act on every word, so none of them reads diff.
    void CmdJump(uint32_t op, uint32_t diff);
    void CmdBJump(uint32_t op, uint32_t diff);
    void CmdCall(uint32_t op, uint32_t diff);
    void CmdRet(uint32_t op, uint32_t diff);
    void CmdEnd(uint32_t op, uint32_t diff);
    void CmdSetOffsetAddress(uint32_t op, uint32_t diff);
    void CmdOffsetFromPC(uint32_t op, uint32_t diff);

    // After each primitive: indices or vertices consumed move the matching address on.
    void SkipConsumedVertices(uint32_t vertexType, int vertexCount, uint32_t bytesRead);
    // Charges the words run since the last accounted address (2 cycles each) and recomputes
    // commandsLeft from the stall address.
    void AccountListProgress(uint32_t from, uint32_t to);

    // Held by every handler but CmdSetOffsetAddress while it reads or changes list state.
    std::recursive_mutex listLock;
    GeDisplayList *currentList = nullptr;  // null between lists
    int32_t executionState = GeExecution::Running;
    int32_t commandsLeft = 0;  // 0 stops the current run
    uint64_t runStartTicks = 0;
    int32_t cyclesExecuted = 0;  // now = runStartTicks + cyclesExecuted
    uint32_t cycleAccountedPc = 0;
    uint64_t maxWaitTicks = 0;  // the largest waitTicks of a list finished so far

private:
    // Target of a jump or call: offset + base bits + data, in the 28-bit guest space.
    static uint32_t JumpTarget(uint32_t op);
    void JumpTo(uint32_t op, const char *illegalFormat);
    uint64_t Now() const { return runStartTicks + static_cast<int64_t>(cyclesExecuted); }
    void RaiseListInterrupt();
};
