#pragma once

// A guest thread of a system module's own that runs one system function of that module: an
// 8-byte stub in kernel memory (jr ra; the function's syscall) is the thread's entry, so the
// function runs once and returns to the thread-return stub, ending the thread with the
// function's V0 as its exit status. The module that makes the record owns it.

#include <cstdint>

#include "Core/HLE/sceKernelThread.h"

class StateStream;

class GuestHelperThread {
public:
    // Reserves and writes the stub, then makes a dormant thread of the current thread's module.
    // The thread id is kErrorNoMemory when the stub or the stack could not be reserved.
    void Create(const char *threadName, const char *moduleName, const char *functionName, int priority,
                uint32_t stackSize);
    // a0 = value, a1 = the thread's stack pointer, nothing copied; the launch's result.
    uint32_t Start(uint32_t value, uint32_t argPtr);
    // Destroys the thread (whatever became of it) and frees the stub.
    void Destroy();

    // The thread id and the stub; the thread itself is saved with the kernel's objects.
    void SerializeState(StateStream &p);

    SceUID ThreadId() const { return threadId_; }
    uint32_t StubAddress() const { return stubAddress_; }

private:
    static constexpr uint32_t kNoStub = 0xFFFFFFFF;

    SceUID threadId_ = 0;
    uint32_t stubAddress_ = kNoStub;
};
