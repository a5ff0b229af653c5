#pragma once

// The guest interrupt manager as the system-call dispatcher reaches it.
//
// For now a stand-in: no handler runs and nothing is queued unless a test says so through
// interruptStandIn. The interrupt manager (lines, handlers, the pending queue, the interrupt
// context) replaces the stand-in behind these same calls.

#include <functional>

// A guest interrupt handler runs.
bool __InInterruptContext();
// Enters the first runnable queued interrupt; true when a guest handler was entered.
bool __RunNextPendingInterrupt();

// onRunNext is called by each __RunNextPendingInterrupt and may request more after-syscall work.
struct InterruptStandIn {
    bool inInterrupt = false;
    bool interruptsEnabled = true;
    std::function<void()> onRunNext;
};
extern InterruptStandIn interruptStandIn;

// Guest interrupts are enabled (not suspended by the guest).
bool __InterruptsAllowed();
// Start-up and teardown of the interrupt manager, called by the kernel's.
void __InterruptsStartup();
void __InterruptsTeardown();
// The system function behind the interrupt return stub.
void __KernelReturnFromInterrupt();
