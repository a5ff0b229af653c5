#pragma once

// The least run loop the interpreter's handlers expect (fetch at PC, interpret, finish a delay
// slot at nextPC, one cycle per op), with no scheduling; shared by the tests and the benchmark.

#include <cstdint>

#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"

namespace guest_test {

constexpr uint32_t kNoStopPc = 0xFFFFFFFF;

// Executes ops from the current PC until maxOps ops ran or PC reaches stopPc (the op there is
// not executed). Returns the number of ops executed.
inline int RunGuestOps(int maxOps, uint32_t stopPc = kNoStopPc) {
    return InterpretOps(maxOps, stopPc);
}

}  // namespace guest_test

#include "Core/CoreTiming.h"

namespace guest_test {

// The run loop with the event scheduler: when the slice's down-counter has run out (and no delay
// slot is pending), CoreTiming::AdvanceSlice books it and runs the due events, which may switch
// guest threads. Every op is fetched from the CPU state as the last op or event left it. Runs
// until maxOps ops ran or done() holds; returns the number of ops executed.
template <typename Done>
inline int RunGuestScheduled(int maxOps, Done done) {
    CpuState *cpu = CurrentCpuState;
    int executed = 0;
    while (executed < maxOps && !done()) {
        if (cpu->downcount <= 0 && !cpu->inDelaySlot) {
            CoreTiming::AdvanceSlice();
            continue;
        }
        const bool wasDelaySlot = cpu->inDelaySlot;
        uint32_t pc = InterpretOpcodeAtPc(cpu->pc);
        cpu->downcount -= 1;
        if (wasDelaySlot && cpu->inDelaySlot) {
            pc = cpu->nextPC;
            cpu->inDelaySlot = false;
        }
        cpu->pc = pc;
        executed++;
    }
    return executed;
}

}  // namespace guest_test
