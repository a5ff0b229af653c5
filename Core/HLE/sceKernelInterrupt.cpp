#include "Core/HLE/sceKernelInterrupt.h"

InterruptStandIn interruptStandIn;

bool __InInterruptContext() {
    return interruptStandIn.inInterrupt;
}

bool __RunNextPendingInterrupt() {
    if (interruptStandIn.onRunNext)
        interruptStandIn.onRunNext();
    return false;
}

bool __InterruptsAllowed() {
    return interruptStandIn.interruptsEnabled;
}

void __InterruptsStartup() {}

void __InterruptsTeardown() {}

// No guest handler runs yet, so none returns.
void __KernelReturnFromInterrupt() {}
