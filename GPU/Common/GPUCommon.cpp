/*
 * Runs the control-flow commands of GE display lists: jumps, calls, returns and the END word,
 * whose meaning comes from the SIGNAL or FINISH before it. The list handlers work on currentList
 * under listLock, which is recursive because their helpers lock it again. While a handler runs, pc
 * names the word being executed, so a new position is stored one word before the next command. A
 * change of pc is preceded by AccountListProgress, which charges the words run so far and
 * recomputes commandsLeft; a handler that wants the run to stop must therefore clear commandsLeft
 * after that call.
 */
#include "GPU/Common/GPUCommon.h"

#include <algorithm>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceGe.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/MemMap.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace {

constexpr int32_t kListSyncWait = 1;
// Lists built for this SDK version or older pause at a SIGNAL with wait.
constexpr uint32_t kLastSdkPausingOnSignalWait = 0x02000010;

}  // namespace

// Every handler error goes to the log and, with the same text, to the problem report.
#define GE_ERROR_REPORTED(...)                  \
    do {                                        \
        ERROR_LOG(G3D, __VA_ARGS__);            \
        CompatReport::SendMessage(__VA_ARGS__); \
    } while (false)

uint32_t GPUCommon::JumpTarget(uint32_t op) {
    // Bits 16-19 of the BASE word become address bits 24-27, and the low two bits of the data are
    // dropped. BASE data 0x080000 and jump data 0x123456 with a zero offset give 0x08123454. The
    // offset is added last, and a carry past bit 27 is cut off.
    const uint32_t base = (geRegisters.cmd[GeCmd::Base] & 0x000F0000) << 8;
    return (geDerived.offsetAddr + (base | (op & 0x00FFFFFC))) & 0x0FFFFFFF;
}

void GPUCommon::AccountListProgress(uint32_t from, uint32_t to) {
    // Only the words from the last mark up to from are charged, and to becomes the new mark. Four
    // words run before a jump cost 8 cycles; as the mark is then set one word before the target,
    // the jump word itself is charged with the next span. from must not lie below the mark, or the
    // unsigned difference wraps.
    const uint32_t words = (from - cycleAccountedPc) >> 2;
    cycleAccountedPc = to;
    cyclesExecuted += static_cast<int32_t>(2 * words);

    std::lock_guard<std::recursive_mutex> guard(listLock);
    if (g_Config.bCollectStatistics) {
        gpuStats.listCycleTotal += 2 * words;
        // Depths of three and more share the last counter.
        const int depth = currentList ? std::min(currentList->stackDepth, 3) : 0;
        gpuStats.commandsByDepth[depth] += words;
    }
    if (!currentList)
        commandsLeft = 0;
    else if (currentList->stallAddress != 0)
        commandsLeft = static_cast<int32_t>((currentList->stallAddress - to) >> 2);
    else
        commandsLeft = 0x0FFFFFFF;
}

void GPUCommon::JumpTo(uint32_t op, const char *illegalFormat) {
    std::lock_guard<std::recursive_mutex> guard(listLock);
    GeDisplayList *list = currentList;
    if (!list)
        return;
    const uint32_t target = JumpTarget(op);
    // A refused jump leaves pc alone, so the list goes on with the word after the jump.
    if (!IsValidGuestAddress(target)) {
        GE_ERROR_REPORTED(illegalFormat, target, op & 0x00FFFFFF);
        return;
    }
    AccountListProgress(list->pc, target - 4);
    list->pc = target - 4;
}

void GPUCommon::CmdJump(uint32_t op, uint32_t) {
    JumpTo(op, "JUMP to illegal address %08x - ignoring! data=%06x");
}

void GPUCommon::CmdBJump(uint32_t op, uint32_t) {
    // Taken when the bounding-box test failed; a passed test costs no lock.
    if (currentList && !currentList->bboxResult)
        JumpTo(op, "BJUMP to illegal address %08x - ignoring! data=%06x");
}

void GPUCommon::CmdCall(uint32_t op, uint32_t) {
    std::lock_guard<std::recursive_mutex> guard(listLock);
    GeDisplayList *list = currentList;
    if (!list)
        return;
    const uint32_t target = JumpTarget(op);
    if (!IsValidGuestAddress(target)) {
        GE_ERROR_REPORTED("CALL to illegal address %08x - ignoring! data=%06x", target, op & 0x00FFFFFF);
        return;
    }

    // A call of a bone-matrix upload (data words up to target + 44, RET at + 48) is run by the
    // engine as a whole. The probe reads only a block that lies wholly in guest memory.
    constexpr uint32_t kMatrixCallBytes = 52;
    // 52 bytes are twelve data words and the RET. Only the first and last data words and the RET
    // are looked at. This comes before the stack check because such a call takes no stack entry
    // and so works with a full stack too.
    if (IsValidGuestRange(target, kMatrixCallBytes) && (ReadGuestU32(target) >> 24) == GeCmd::BoneMatrixData &&
        (ReadGuestU32(target + 44) >> 24) == GeCmd::BoneMatrixData && (ReadGuestU32(target + 48) >> 24) == GeCmd::Ret) {
        RunMatrixCall(target, list, list->pc + 4);
        return;
    }

    if (list->stackDepth >= GeDisplayList::kMaxStackDepth) {
        GE_ERROR_REPORTED("CALL: Stack full!");
        return;
    }
    GeStackEntry &entry = list->stack[list->stackDepth++];
    // CmdRet takes the 4 off again, so that execution resumes at the word after the CALL.
    entry.returnAddress = list->pc + 4;
    entry.offsetAddress = geDerived.offsetAddr;
    // The base word stays as it was: only a SIGNAL return restores the base.
    AccountListProgress(list->pc, target - 4);
    list->pc = target - 4;
}

void GPUCommon::CmdRet(uint32_t, uint32_t) {
    std::lock_guard<std::recursive_mutex> guard(listLock);
    GeDisplayList *list = currentList;
    if (!list)
        return;
    if (list->stackDepth == 0) {
        DEBUG_LOG(G3D, "RET: Stack empty!");
        CompatReport::SendMessage("RET: Stack empty!");
        return;
    }
    const GeStackEntry &entry = list->stack[--list->stackDepth];
    // A callee may change the offset; the caller gets back the one it had at the CALL.
    geDerived.offsetAddr = entry.offsetAddress;
    const uint32_t newPc = (entry.returnAddress & 0x0FFFFFFF) - 4;
    AccountListProgress(list->pc, newPc);
    list->pc = newPc;
    // pc has already moved here. commandsLeft has to be cleared after AccountListProgress, which
    // would otherwise set it again from the stall address.
    if (!IsValidGuestAddress(newPc)) {
        GE_ERROR_REPORTED("Invalid DL PC %08x on return", newPc);
        executionState = GeExecution::Error;
        commandsLeft = 0;
    }
}

// The caller holds listLock and has checked currentList. Now() is built from cyclesExecuted, so
// CmdEnd settles the cycle count before it comes here. If no interrupt is queued, the run carries
// on.
void GPUCommon::RaiseListInterrupt() {
    GeDisplayList *list = currentList;
    if (list->interruptsEnabled && __GeQueueInterrupt(list->id, list->pc, Now())) {
        list->pendingInterrupt = true;
        commandsLeft = 0;
        executionState = GeExecution::Interrupted;
    }
}

void GPUCommon::CmdEnd(uint32_t op, uint32_t) {
    std::lock_guard<std::recursive_mutex> guard(listLock);
    GeDisplayList *list = currentList;
    if (!list)
        return;
    const uint32_t prev = ReadGuestU32(list->pc - 4);
    const uint32_t sigData = prev & 0xFFFF;
    const uint32_t endData = op & 0xFFFF;

    // pc stays where it is; the call brings cyclesExecuted up to date for the interrupt and
    // completion times below.
    AccountListProgress(list->pc, list->pc);
    cyclesExecuted += 60;

    switch (prev >> 24) {
    case GeCmd::Signal: {
        list->signalArgument = static_cast<uint16_t>(sigData);
        const int32_t kind = (prev >> 16) & 0xFF;
        // The address is absolute, with no base or offset: SIGNAL data gives the upper half and
        // END data the lower. 0x0812 and 0x3450 make 0x08123450, stored as 0x0812344C.
        const uint32_t target = ((sigData << 16) | endData) - 4;
        // An unknown kind also leaves this set and so raises the interrupt.
        bool raise = true;
        switch (kind) {
        case GeSignalKind::Wait:
            list->signal = kind;
            if (sceKernelGetCompiledSdkVersion() <= kLastSdkPausingOnSignalWait)
                list->state = GeListState::Paused;
            DEBUG_LOG(G3D, "Signal with wait. signal/end: %04x %04x", sigData, endData);
            break;
        case GeSignalKind::NoWait:
            list->signal = kind;
            DEBUG_LOG(G3D, "Signal without wait. signal/end: %04x %04x", sigData, endData);
            break;
        case GeSignalKind::Pause:
            // Takes effect at the FINISH that follows.
            list->signal = kind;
            raise = false;
            DEBUG_LOG(G3D, "Signal with Pause. signal/end: %04x %04x", sigData, endData);
            break;
        case GeSignalKind::Sync:
            list->signal = kind;
            raise = false;
            DEBUG_LOG(G3D, "Signal with Sync. signal/end: %04x %04x", sigData, endData);
            break;
        case GeSignalKind::Jump:
            list->signal = kind;
            raise = false;
            if (IsValidGuestAddress(target)) {
                AccountListProgress(list->pc, target);
                list->pc = target;
                DEBUG_LOG(G3D, "Signal with Jump. signal/end: %04x %04x", sigData, endData);
            } else {
                GE_ERROR_REPORTED("Signal with Jump: bad address. signal/end: %04x %04x", sigData, endData);
            }
            break;
        case GeSignalKind::Call:
            list->signal = kind;
            raise = false;
            if (list->stackDepth >= GeDisplayList::kMaxStackDepth) {
                GE_ERROR_REPORTED("Signal with Call: stack full. signal/end: %04x %04x", sigData, endData);
            } else if (!IsValidGuestAddress(target)) {
                GE_ERROR_REPORTED("Signal with Call: bad address. signal/end: %04x %04x", sigData, endData);
            } else {
                GeStackEntry &entry = list->stack[list->stackDepth++];
                // This is the END word itself, without the + 4 of CmdCall, because a SIGNAL return
                // stores the address unchanged while CmdRet takes 4 off.
                entry.returnAddress = list->pc;
                entry.offsetAddress = geDerived.offsetAddr;
                // Jumps inside the callee may set another BASE, which JumpTarget reads; the SIGNAL
                // return puts this one back.
                entry.baseWord = geRegisters.cmd[GeCmd::Base];
                AccountListProgress(list->pc, target);
                list->pc = target;
                DEBUG_LOG(G3D, "Signal with Call. signal/end: %04x %04x", sigData, endData);
            }
            break;
        case GeSignalKind::Return:
            list->signal = kind;
            raise = false;
            if (list->stackDepth == 0) {
                GE_ERROR_REPORTED("Signal with Return: stack empty. signal/end: %04x %04x", sigData, endData);
            } else {
                const GeStackEntry &entry = list->stack[--list->stackDepth];
                geDerived.offsetAddr = entry.offsetAddress;
                geRegisters.cmd[GeCmd::Base] = entry.baseWord;
                AccountListProgress(list->pc, entry.returnAddress);
                list->pc = entry.returnAddress;
                DEBUG_LOG(G3D, "Signal with Return. signal/end: %04x %04x", sigData, endData);
            }
            break;
        default:
            GE_ERROR_REPORTED("UNKNOWN Signal UNIMPLEMENTED %i ! signal/end: %04x %04x", kind, sigData, endData);
            break;
        }
        if (raise)
            RaiseListInterrupt();
        break;
    }
    case GeCmd::Finish:
        // list->signal was left by an earlier SIGNAL and decides what this FINISH means: pause the
        // list, pass over a sync, or end it.
        if (list->signal == GeSignalKind::Pause) {
            list->state = GeListState::Paused;
            RaiseListInterrupt();
        } else if (list->signal == GeSignalKind::Sync) {
            // The sync signal's FINISH does not end the list.
            list->signal = GeSignalKind::None;
        } else {
            list->signalArgument = static_cast<uint16_t>(sigData);
            executionState = GeExecution::Done;
            commandsLeft = 0;
            // Queued directly and not through RaiseListInterrupt, which would replace Done with
            // Interrupted.
            if (list->interruptsEnabled && __GeQueueInterrupt(list->id, list->pc, Now())) {
                // The interrupt's after-handler completes the list.
                list->pendingInterrupt = true;
                break;
            }
            // With no interrupt to wait for, the list is completed on the spot: its finish time is
            // recorded, waiters are scheduled to wake at that time, and a saved context is loaded
            // back and applied.
            list->state = GeListState::Completed;
            list->waitTicks = Now();
            maxWaitTicks = std::max(maxWaitTicks, list->waitTicks);
            __GeScheduleSyncWake(kListSyncWait, list->id, list->waitTicks);
            if (list->hasContext && geRegisters.LoadContextFromGuest(list->contextAddress))
                ApplyRestoredContext();
        }
        break;
    default:
        DEBUG_LOG(G3D, "Ah, not finished: %06x", prev & 0x00FFFFFF);
        break;
    }
}

void GPUCommon::CmdSetOffsetAddress(uint32_t op, uint32_t) {
    // The shift pushes the command byte out, leaving the 24 data bits in bits 8-31: data 0x012345
    // gives 0x01234500.
    geDerived.offsetAddr = op << 8;
}

void GPUCommon::CmdOffsetFromPC(uint32_t, uint32_t) {
    std::lock_guard<std::recursive_mutex> guard(listLock);
    if (currentList)
        geDerived.offsetAddr = currentList->pc;
}

void GPUCommon::SkipConsumedVertices(uint32_t vertexType, int vertexCount, uint32_t bytesRead) {
    static constexpr uint32_t kIndexSize[4] = {0, 1, 2, 4};
    // Bits 11-12 give the index size. Six vertices with format 2 move indexAddr on by 12 bytes; an
    // indexed draw leaves vertexAddr in place, as later draws may index the same vertices.
    const uint32_t indexFormat = (vertexType >> 11) & 3;
    if (indexFormat != 0)
        geDerived.indexAddr += static_cast<uint32_t>(vertexCount) * kIndexSize[indexFormat];
    else
        geDerived.vertexAddr += bytesRead;
}
