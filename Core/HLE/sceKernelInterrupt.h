#pragma once

// The guest interrupt manager: 67 interrupt lines with one handler object each, the sub-interrupt
// handlers the guest registers, the queue of raised interrupts, the CPU interrupt switch, and the
// entry into and return from guest handlers. Handlers never nest.

#include <cstddef>
#include <cstdint>
#include <map>

struct SubInterruptEntry {
    bool enabled = false;
    uint32_t interruptNumber = 0;
    uint32_t subNumber = 0;
    uint32_t handlerAddress = 0;  // 0 = none
    uint32_t handlerArgument = 0;
};

struct QueuedInterrupt {
    int32_t interruptNumber;
    int32_t subNumber;  // -1 = the line's handler object itself
    bool operator==(const QueuedInterrupt &) const = default;
};

// The handler object of one line. Modules with handlers of their own derive from it.
class InterruptSlot {
public:
    explicit InterruptSlot(uint32_t number) : number_(number) {}
    virtual ~InterruptSlot() = default;
    // Points the CPU at the handler of a queued entry; false when there is nothing to run for it.
    virtual bool Run(const QueuedInterrupt &entry);
    virtual void EnterHandler(const QueuedInterrupt &entry);
    // After the guest handler returned, before the CPU state is restored; V0 holds its result.
    virtual void AfterHandler(const QueuedInterrupt &) {}

    // Queues sub (-1: the slot itself, -2: every enabled sub with a handler).
    void Queue(int sub);
    SubInterruptEntry *FindSub(int sub);

    uint32_t number() const { return number_; }
    std::map<int, SubInterruptEntry> subs;

private:
    uint32_t number_;
};

constexpr int kInterruptLineCount = 67;

// __RaiseInterrupt flags.
constexpr int kIntrFlagDeferToSyscallEnd = 1;
constexpr int kIntrFlagDropWhenDisabled = 2;
constexpr int kIntrFlagAlwaysReschedule = 4;

// A guest interrupt handler runs.
bool __InInterruptContext();
// Guest interrupts are enabled (not suspended by the guest).
bool __InterruptsAllowed();
// Start-up and teardown of the interrupt manager, called by the kernel's.
void __InterruptsStartup();
void __InterruptsTeardown();

// Takes ownership of slot and deletes the line's previous one (with its sub-interrupt handlers).
void __InstallIntrHandler(uint32_t number, InterruptSlot *slot);
void __RaiseInterrupt(int flags, int number, int sub);
void __DeliverPendingInterrupts(int flags);
// Enters the first runnable queued interrupt; true when a guest handler was entered.
bool __RunNextPendingInterrupt();
SubInterruptEntry *__CreateSubIntrHandler(uint32_t number, uint32_t sub, uint32_t handler, uint32_t argument,
                                          uint32_t &error);
uint32_t __RemoveSubIntrHandler(uint32_t number, uint32_t sub);
// The system function behind the interrupt return stub.
void __KernelReturnFromInterrupt();
// Number of queued entries, the running one included.
size_t __PendingInterruptCount();

// "InterruptManager" functions.
uint32_t sceKernelRegisterSubIntrHandler(uint32_t number, uint32_t sub, uint32_t handler, uint32_t argument);
uint32_t sceKernelReleaseSubIntrHandler(uint32_t number, uint32_t sub);
uint32_t sceKernelEnableSubIntr(uint32_t number, uint32_t sub);
uint32_t sceKernelDisableSubIntr(uint32_t number, uint32_t sub);
int QueryIntrHandlerInfo();

// The CPU interrupt switch ("Kernel_Library").
int sceKernelCpuSuspendIntr();
void sceKernelCpuResumeIntr(uint32_t flag);
int sceKernelIsCpuIntrSuspended(int flag);
int sceKernelIsCpuIntrEnable();

// Tests only: marks a guest handler as running without entering one.
void __InterruptsForceInInterrupt(bool inInterrupt);
