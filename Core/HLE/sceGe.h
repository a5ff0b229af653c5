#pragma once

// The GE module ("sceGe_user"): hands display lists to the GPU engine, answers list and draw
// syncs, saves and restores GE contexts, keeps the guest's 16 GE callbacks and turns list
// signals and list ends into guest interrupt 25 and into wake-ups of threads waiting for lists.
//
// Only __GeQueueInterrupt and __GeScheduleSyncWake may be called from other host threads (the
// GPU engine's list thread); everything else belongs to the emulation thread.

#include <cstdint>

#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"

class StateStream;

constexpr uint32_t kGeInterruptNumber = 25;
constexpr int kGeCallbackSlotCount = 16;
// The guest sees the engine's list ids XORed with this, in both directions.
constexpr uint32_t kGeListIdMask = 0x35000000;

// The guest's callback block: a signal handler and a finish handler with their arguments.
struct GeCallbackBlock {
    uint32_t signalFunc;
    uint32_t signalArg;
    uint32_t finishFunc;
    uint32_t finishArg;
};
static_assert(sizeof(GeCallbackBlock) == 16);

struct GeCallbackSlot {
    bool inUse = false;
    GeCallbackBlock block{};
};

// One pending GE interrupt: the list, the pc after the command that raised it and that
// command's number (14 SIGNAL, 15 FINISH).
struct GeInterruptRecord {
    uint32_t listId;
    uint32_t pc;
    uint32_t cmd;
    bool operator==(const GeInterruptRecord &) const = default;
};

// The handler object of interrupt 25: its entries stand for the head of the module's own queue.
class GeInterruptSlot : public InterruptSlot {
public:
    GeInterruptSlot() : InterruptSlot(kGeInterruptNumber) {}
    bool Run(const QueuedInterrupt &entry) override;
    void AfterHandler(const QueuedInterrupt &entry) override;
};

void __GeStartup();
// Any thread: queues an interrupt of the list for the command word before pc, due at atTicks.
bool __GeQueueInterrupt(int listId, uint32_t pc, uint64_t atTicks);
// Any thread: wakes the waiters of wait type 0 (draw sync) or 1 (list sync) of the list at
// atTicks. A later draw-sync request never fires earlier than the one it replaces.
bool __GeScheduleSyncWake(int waitType, int listId, uint64_t atTicks);
// Wakes the threads waiting for the list; true when one was woken.
bool __GeTriggerWait(int waitType, int listId);
// For the engine's sync operations: the current thread joins the draw-sync waiters
// (GeDrawSync) or the list's waiters (GeListSync) and waits with the list id as wait id.
void __GeWaitCurrentThread(ThreadWaitKind waitType, int listId, const char *reason);

// The callback slots, the pending interrupts, the waiter lists and the translation value.
void __GeSerializeState(StateStream &p);

// Tests and the debugger.
const GeCallbackSlot &__GeCallbackSlot(int index);
size_t __GePendingInterruptCount();

// The implementations behind the rows that other modules call.
uint32_t sceGeListEnQueue(uint32_t listAddress, uint32_t stallAddress, int callbackId, uint32_t argAddress);
uint32_t sceGeListEnQueueHead(uint32_t listAddress, uint32_t stallAddress, int callbackId, uint32_t argAddress);
uint32_t sceGeSaveContext(uint32_t address);
uint32_t sceGeRestoreContext(uint32_t address);

void RegisterHleTable_sceGe_user();
