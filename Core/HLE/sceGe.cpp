/*
 * Connects the emulated GE's list events to the guest's threads and interrupt handlers. When a
 * list raises SIGNAL or FINISH, `__GeQueueInterrupt` stores a record and schedules an event; that
 * event raises the interrupt, `Run` picks a guest handler from the oldest record, and
 * `AfterHandler` removes the record once the handler has returned. Waiting threads are kept in
 * waiter lists and resumed by a second scheduled event. The guest functions at the end mostly
 * translate ids and check arguments before calling the engine. `__GeStartup` must run first, since
 * it registers the event types that everything else schedules.
 */
#include "Core/HLE/sceGe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorInvalidValue = 0x800001FE;
constexpr uint32_t kErrorInvalidMode = 0x80000107;
constexpr uint32_t kErrorInvalidPointer = 0x80000023;
constexpr uint32_t kErrorOutOfIds = 0x80000022;
constexpr uint32_t kErrorInvalidId = 0x80000100;
constexpr uint32_t kErrorInvalidIndex = 0x80000102;
constexpr uint32_t kErrorBusy = 0x80000021;

constexpr uint32_t kSdkWithSignalPc = 0x02000010;
// Serves both as the interval of the cycle event and as the lag the engine may build up before
// `CycleEventHandler` waits for it.
constexpr int64_t kCyclePeriodUs = 1666;

// The index is the callback id the guest gets. Slot n owns sub-interrupts 2n (signal) and 2n + 1
// (finish), so slot 3 uses 6 and 7.
GeCallbackSlot callbackSlots[kGeCallbackSlotCount];
// The only lock of the module: the engine's thread appends, the emulation thread reads the
// head and removes it.
std::mutex pendingLock;
// Served strictly from the front. The scheduled event and the raised interrupt carry no record of
// their own that is consulted, so what an interrupt means is decided by whatever stands at the
// head.
std::deque<GeInterruptRecord> pendingInterrupts;
std::vector<SceUID> drawSyncWaiters;
std::map<int, std::vector<SceUID>> listSyncWaiters;
// Not reset at start-up: the value survives a new program as it does on the console.
uint32_t edramTranslation = 1024;

// These stay -1 until `__GeStartup` registers the event types; nothing may be scheduled with them
// before that.
int syncEvent = -1;
int interruptEvent = -1;
int cycleEvent = -1;

int64_t CyclePeriod() {
    return CoreTiming::UsToCycles(kCyclePeriodUs);
}

// Copies the head out under the lock, so the caller can work on it while the engine's thread goes
// on appending. On an empty queue the argument is left untouched.
bool HeadRecord(GeInterruptRecord &record) {
    std::lock_guard<std::mutex> guard(pendingLock);
    if (pendingInterrupts.empty())
        return false;
    record = pendingInterrupts.front();
    return true;
}

bool PopHeadRecord(GeInterruptRecord &record) {
    std::lock_guard<std::mutex> guard(pendingLock);
    if (pendingInterrupts.empty())
        return false;
    record = pendingInterrupts.front();
    pendingInterrupts.pop_front();
    return true;
}

// A waiting SIGNAL of an old program lets its list run on once the interrupt is handled.
void RequeueUnlessDone(GeDisplayList &list) {
    // None and Completed are left alone, as queueing such a list would bring an unused or finished
    // one back to life.
    if (list.state != GeListState::None && list.state != GeListState::Completed)
        list.state = GeListState::Queued;
}

// The boundary counts as old: a program built with exactly 0x02000010 still gets the old
// behaviour, which affects both the third handler argument and the requeueing after a Wait signal.
bool OldSignalSemantics() {
    return sceKernelGetCompiledSdkVersion() <= kSdkWithSignalPc;
}

// A record the interrupt cannot run is dropped; the problem is logged the first time only, as
// it would repeat for every later interrupt of that list.
void DropOnce(const char *format, uint32_t listId, bool report) {
    // Only the format text is the key, not the list id, so a second list with the same problem
    // adds no message. The format must take exactly one value, the list id.
    if (!CompatReport::IsFirstReport(format))
        return;
    if (report) {
        ERROR_LOG(SceGe, format, listId);
        CompatReport::SendMessage(format, listId);
    } else {
        WARN_LOG(SceGe, format, listId);
    }
}

// Undoes `WakeUserdata`: 0x0000000300000001 is list 3 with wait type 1. The engine is told whether
// a thread really woke, since the waiters may have left in the meantime.
void SyncEventHandler(uint64_t userdata, int) {
    const int listId = static_cast<int>(userdata >> 32);
    const int waitType = static_cast<int>(userdata & 0xFFFFFFFF);
    const bool woke = __GeTriggerWait(waitType, listId);
    CurrentGpuEngine->FinishSyncWait(waitType, listId, woke);
}

// The userdata is not needed, because `Run` takes the list and command from the head of
// `pendingInterrupts` and works out the sub-interrupt itself.
void InterruptEventHandler(uint64_t, int) {
    __RaiseInterrupt(0, kGeInterruptNumber, -1);
}

void CycleEventHandler(uint64_t, int) {
    const uint64_t pending = CurrentGpuEngine->PendingListTicks();
    // The first test is needed because 0 would otherwise look like a very old list. The engine
    // counts as behind only when its pending ticks lie more than one full period in the past.
    if (pending != 0 && CoreTiming::CurrentTicks() > pending + static_cast<uint64_t>(CyclePeriod())) {
        // The engine fell behind: let it catch up, then run what it queued meanwhile.
        CurrentGpuEngine->WaitForGpuThread(false);
        CoreTiming::AdvanceSlice();
    }
    // The event rearms itself, so the single start in `__GeStartup` keeps it going; without this
    // line it would fire once.
    CoreTiming::QueueEvent(CyclePeriod(), cycleEvent, 0);
}

// The list id goes in the upper half, the wait type in the lower. Going through uint32_t matters
// for the wait type: a negative one would be sign-extended and overwrite the list id.
// `__GeScheduleSyncWake` also cancels by this exact value, so both uses must pack it alike.
uint64_t WakeUserdata(int listId, int waitType) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(listId)) << 32) | static_cast<uint32_t>(waitType);
}

// Wakes every waiter that still waits for the list, then forgets them all. A thread that left
// its wait some other way may wait for something else now, and a wait id of 0 alone would
// match every other kind of wait.
bool WakeWaiters(std::vector<SceUID> &waiters, ThreadWaitKind waitType, int listId) {
    bool woke = false;
    for (SceUID id : waiters) {
        uint32_t error = 0;
        const Thread *thread = kernelObjects.Get<Thread>(id, error);
        // The thread may have been deleted, may be running again or may wait for something else,
        // so all three conditions are needed before it is resumed.
        if (thread && thread->HasStatus(kThreadWaiting) &&
            __KernelVerifyWait(id, waitType, static_cast<uint32_t>(listId))) {
            __KernelResumeThreadFromWait(id, 0);
            woke = true;
        }
    }
    waiters.clear();
    return woke;
}

}  // namespace

// Interrupt delivery

bool GeInterruptSlot::Run(const QueuedInterrupt &) {
    // Returns true when the CPU has been set up to enter a guest handler; the record then stays at
    // the head for `AfterHandler`. On false no handler runs, and a record that was found has
    // already been removed here.
    GeInterruptRecord record{};
    if (!HeadRecord(record)) {
        ERROR_LOG(SceGe, "Unable to run GE interrupt: no pending interrupt");
        CompatReport::SendMessage("Unable to run GE interrupt: no pending interrupt");
        return false;
    }
    GeDisplayList *list = CurrentGpuEngine->FindDisplayList(record.listId);
    if (!list || !list->interruptsEnabled) {
        // Left at the head, the record would stand for every later interrupt of other lists.
        PopHeadRecord(record);
        if (!list)
            DropOnce("Unable to run GE interrupt: list doesn't exist: %d", record.listId, false);
        else
            DropOnce("Unable to run GE interrupt: list %d has interrupts disabled, should not happen", record.listId,
                     true);
        return false;
    }

    // Opens the interrupt for the engine. `EndListInterrupt` closes it, either below when no
    // handler runs or in `AfterHandler` when one does.
    CurrentGpuEngine->BeginListInterrupt(record.listId);

    // -1 means that no handler is to run, which is also the outcome for a list without a callback,
    // whose base is negative.
    int sub = -1;
    if (list->subIntrBase >= 0) {
        switch (list->signal) {
        // A pausing list runs its signal handler when FINISH arrives, not at the SIGNAL itself.
        // With base 6, SIGNAL selects nothing and FINISH selects 6.
        case GeSignalKind::Pause:
            if (record.cmd == GeCmd::Finish)
                sub = list->subIntrBase;
            break;
        case GeSignalKind::Sync:
        // These signals select no handler, for SIGNAL and FINISH alike.
        case GeSignalKind::Jump:
        case GeSignalKind::Call:
        case GeSignalKind::Return:
            break;
        default:
            // The usual case, matching the numbering of `sceGeSetCallback`: with base 6, SIGNAL
            // selects 6 and FINISH selects 7.
            sub = record.cmd == GeCmd::Signal ? list->subIntrBase : list->subIntrBase + 1;
            break;
        }
    }
    // Set before the handler is entered, so guest code and `RequeueUnlessDone` already see the
    // list as done. A pausing list is excepted, because its FINISH does not end it.
    if (list->signal != GeSignalKind::Pause && record.cmd == GeCmd::Finish)
        list->state = GeListState::Completed;

    // A sub-interrupt may have been chosen but have no entry, for instance after the callback was
    // released. That case takes the same path as having no handler.
    if (SubInterruptEntry *handler = sub >= 0 ? FindSub(sub) : nullptr) {
        CpuState *cpu = CurrentCpuState;
        cpu->pc = handler->handlerAddress;
        // Registers 4 to 6 are the first three arguments of the MIPS calling convention: the
        // signal's argument, the handler's registered argument and a list address, which old
        // programs receive as 0.
        cpu->r[4] = list->signalArgument;
        cpu->r[5] = handler->handlerArgument;
        cpu->r[6] = OldSignalSemantics() ? 0 : record.pc + 4;
        DEBUG_LOG(SceGe, "Entering GE interrupt handler %08x", handler->handlerAddress);
        return true;
    }

    // Without a guest handler `AfterHandler` has nothing to follow, so its work is done here:
    // requeue a waiting list, remove the record and close the interrupt.
    if (list->signal == GeSignalKind::Wait && OldSignalSemantics())
        RequeueUnlessDone(*list);
    PopHeadRecord(record);
    CurrentGpuEngine->EndListInterrupt(record.listId);
    if (sub >= 0)
        DEBUG_LOG(SceGe, "Ignoring interrupt for display list %d, already been released.", record.listId);
    return false;
}

// Removes the record that `Run` left at the head, so the next interrupt sees the next one. The pop
// comes before the list checks; otherwise an early return would leave a handled record in front.
void GeInterruptSlot::AfterHandler(const QueuedInterrupt &) {
    GeInterruptRecord record{};
    if (!PopHeadRecord(record))
        return;
    // Looked up afresh rather than kept from `Run`, because guest code has run since and the list
    // may no longer exist.
    GeDisplayList *list = CurrentGpuEngine->FindDisplayList(record.listId);
    if (!list)
        return;
    if (!list->interruptsEnabled) {
        ERROR_LOG(SceGe, "Unable to finish GE interrupt: list has interrupts disabled, should not happen");
        CompatReport::SendMessage("Unable to finish GE interrupt: list has interrupts disabled, should not happen");
        return;
    }
    if (list->signal == GeSignalKind::Wait && OldSignalSemantics()) {
        // On this little-endian guest, this is the lowest byte of the command word that raised the
        // interrupt. A value other than 2 is only reported; the list is requeued either way.
        const uint32_t newState = ReadGuestU8(record.pc - 4);
        if (newState != 2) {
            VERBOSE_LOG(SceGe, "GE Interrupt: newState might be %d", newState);
            CompatReport::SendMessage("GE Interrupt: newState might be %d", newState);
        }
        RequeueUnlessDone(*list);
    }
    CurrentGpuEngine->EndListInterrupt(record.listId);
}

// The command number is the top byte of the word before pc: 0x0E010002 gives 14, a SIGNAL.
bool __GeQueueInterrupt(int listId, uint32_t pc, uint64_t atTicks) {
    const uint32_t cmd = ReadGuestU32(pc - 4) >> 24;
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        // The record must be in the queue before its event is scheduled. The emulation thread
        // could otherwise raise the interrupt first and `Run` would find nothing. The lock is
        // released before the scheduler is called.
        pendingInterrupts.push_back({static_cast<uint32_t>(listId), pc, cmd});
    }
    // Timed as the scheduler's thread-safe queue times its events.
    const int64_t delay = static_cast<int64_t>(atTicks - CoreTiming::PublishedTicks());
    CoreTiming::QueueEventFromAnyThread(delay, interruptEvent,
                                        (static_cast<uint64_t>(static_cast<uint32_t>(listId)) << 32) | pc);
    return true;
}

bool __GeScheduleSyncWake(int waitType, int listId, uint64_t atTicks) {
    int64_t delay = static_cast<int64_t>(atTicks - CoreTiming::PublishedTicks());
    const uint64_t userdata = WakeUserdata(listId, waitType);
    // A draw sync replaces the pending event for the same list id and keeps the later of the two
    // times: with 500 ticks left and a new delay of 200, the wake comes after 500. List syncs are
    // not merged; each request adds its own event.
    if (waitType == 0) {
        const int64_t left = CoreTiming::CancelEventFromAnyThread(syncEvent, userdata);
        if (left > delay)
            delay = left;
    }
    CoreTiming::QueueEventFromAnyThread(delay, syncEvent, userdata);
    return true;
}

// Accepts both the short codes 0 and 1 that scheduled wakes carry and the kernel's own wait kinds.
// Any other value wakes nobody and returns false.
bool __GeTriggerWait(int waitType, int listId) {
    if (waitType == 0 || waitType == static_cast<int>(ThreadWaitKind::GeDrawSync))
        return WakeWaiters(drawSyncWaiters, ThreadWaitKind::GeDrawSync, listId);
    // Indexing creates an empty entry for a list nobody waits for, which then also appears in a
    // saved state.
    if (waitType == 1 || waitType == static_cast<int>(ThreadWaitKind::GeListSync))
        return WakeWaiters(listSyncWaiters[listId], ThreadWaitKind::GeListSync, listId);
    ERROR_LOG(SceGe, "__GeTriggerWait: bad wait type");
    CompatReport::SendMessage("__GeTriggerWait: bad wait type");
    return false;
}

// Every kind other than GeDrawSync is filed under the list. The kind and list id given to the
// kernel must be those `WakeWaiters` later verifies, or the thread is dropped from the waiters
// without being resumed.
void __GeWaitCurrentThread(ThreadWaitKind waitType, int listId, const char *reason) {
    const SceUID thread = __KernelCurrentThreadId();
    if (waitType == ThreadWaitKind::GeDrawSync)
        drawSyncWaiters.push_back(thread);
    else
        listSyncWaiters[listId].push_back(thread);
    __KernelEnterWait(waitType, static_cast<uint32_t>(listId), 0, 0, false, reason);
}

// Start-up and state

void __GeStartup() {
    // Nothing of an earlier program may survive here: an old record would be taken for the first
    // interrupt of the new one, and old thread ids could match new threads.
    for (GeCallbackSlot &slot : callbackSlots)
        slot = GeCallbackSlot{};
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        pendingInterrupts.clear();
    }
    __InstallIntrHandler(kGeInterruptNumber, new GeInterruptSlot());
    // Registration must come before the cycle event is queued below, since that call uses the
    // number returned here.
    syncEvent = CoreTiming::AddEventType("GeSyncEvent", &SyncEventHandler);
    interruptEvent = CoreTiming::AddEventType("GeInterruptEvent", &InterruptEventHandler);
    cycleEvent = CoreTiming::AddEventType("GeCycleEvent", &CycleEventHandler);
    listSyncWaiters.clear();
    drawSyncWaiters.clear();
    // Only a separate emulator thread can fall behind the GPU thread.
    if (IsOnEmulatorThread())
        CoreTiming::QueueEvent(CyclePeriod(), cycleEvent, 0);
}

// The index is not checked; it must lie between 0 and 15.
const GeCallbackSlot &__GeCallbackSlot(int index) {
    return callbackSlots[index];
}

// Locked because the engine's thread may be appending. The count can be outdated as soon as it is
// returned.
size_t __GePendingInterruptCount() {
    std::lock_guard<std::mutex> guard(pendingLock);
    return pendingInterrupts.size();
}

// One routine serves both directions, as `Transfer` reads or writes by the stream's mode. The
// order and size of the transfers therefore are the saved format, and a change to them makes
// existing states of this section version unreadable.
void __GeSerializeState(StateStream &p) {
    StateSection section = p.BeginSection("sceGe", 1);
    if (!section)
        return;
    // Transferred through copies, so that a load that fails half-way changes nothing.
    GeCallbackSlot slots[kGeCallbackSlotCount];
    std::copy(std::begin(callbackSlots), std::end(callbackSlots), slots);
    std::vector<GeInterruptRecord> records;
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        records.assign(pendingInterrupts.begin(), pendingInterrupts.end());
    }
    std::vector<SceUID> drawWaiters = drawSyncWaiters;
    std::map<int, std::vector<SceUID>> listWaiters = listSyncWaiters;
    uint32_t translation = edramTranslation;
    const bool loading = p.Mode() == StateStreamMode::Load;

    for (GeCallbackSlot &slot : slots) {
        // Goes through a byte so the format does not depend on how bool is stored, and so any
        // nonzero value loads as true.
        uint8_t inUse = slot.inUse ? 1 : 0;
        p.Transfer(&inUse, sizeof(inUse));
        slot.inUse = inUse != 0;
        p.Transfer(&slot.block, sizeof(slot.block));
    }
    uint32_t count = static_cast<uint32_t>(records.size());
    p.Transfer(&count, sizeof(count));
    // On saving, the vector already has its size. On loading it still holds the records from
    // before and must be resized to the stored count before the loop fills it.
    if (loading) {
        // Never more records than the rest of the stream could hold.
        if (p.ErrorLevel() >= 2 || count > (1u << 16))
            p.RaiseError(2);
        else
            records.resize(count);
    }
    for (GeInterruptRecord &record : records) {
        if (p.ErrorLevel() >= 2)
            break;
        p.Transfer(&record, sizeof(record));
    }
    p.TransferIdVector(drawWaiters);
    uint32_t lists = static_cast<uint32_t>(listWaiters.size());
    p.Transfer(&lists, sizeof(lists));
    if (loading) {
        // The copy starts with the current waiters, so it is emptied first; lists absent from the
        // stream would otherwise keep theirs. The loop also ends at the first serious error,
        // whatever count was read.
        listWaiters.clear();
        for (uint32_t i = 0; i < lists && p.ErrorLevel() < 2; i++) {
            int32_t listId = 0;
            p.Transfer(&listId, sizeof(listId));
            p.TransferIdVector(listWaiters[listId]);
        }
    } else {
        for (auto &[listId, waiters] : listWaiters) {
            int32_t id = listId;
            p.Transfer(&id, sizeof(id));
            p.TransferIdVector(waiters);
        }
    }
    p.Transfer(&translation, sizeof(translation));

    // Saving ends here, and so does a load that reached error level 2. The live data is replaced
    // only below, all of it together.
    if (!loading || p.ErrorLevel() >= 2)
        return;
    std::copy(std::begin(slots), std::end(slots), callbackSlots);
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        pendingInterrupts.assign(records.begin(), records.end());
    }
    drawSyncWaiters = std::move(drawWaiters);
    listSyncWaiters = std::move(listWaiters);
    edramTranslation = translation;
}

// Guest functions

namespace {

uint32_t sceGeEdramGetAddr() {
    ChargeCycles(150);
    return 0x04000000;
}

// 2 MiB, whatever translation value is set.
uint32_t sceGeEdramGetSize() {
    return 0x00200000;
}

// The callback id becomes the number of its signal sub-interrupt: 3 gives 6, and -1 gives -2,
// which `Run` reads as no callback. A valid list id is masked for the guest, so 3 becomes
// 0x35000003, while a negative result is an error code and must pass unmasked.
uint32_t EnqueueList(uint32_t listAddress, uint32_t stallAddress, int callbackId, uint32_t argAddress, bool head) {
    const int32_t id = CurrentGpuEngine->QueueDisplayList(listAddress, stallAddress, callbackId * 2, argAddress, head);
    const uint32_t result = id >= 0 ? static_cast<uint32_t>(id) ^ kGeListIdMask : static_cast<uint32_t>(id);
    if (head)
        DEBUG_LOG(SceGe, "List %i enqueued at head.", static_cast<int>(result));
    else
        DEBUG_LOG(SceGe, "List %i enqueued.", static_cast<int>(result));
    ChargeCycles(head ? 480 : 490);
    // The scheduler must run at once: the list may already have raised interrupts or wakes.
    CoreTiming::RequestCheck();
    return result;
}

// XOR with the same mask restores the engine's id: 0x35000003 becomes 3. `sceGeListSync` and
// `sceGeListDeQueue` do the same.
int sceGeListUpdateStallAddr(uint32_t listId, uint32_t stallAddress) {
    ChargeCycles(190);
    CoreTiming::RequestCheck();
    return static_cast<int>(CurrentGpuEngine->SetStallAddress(listId ^ kGeListIdMask, stallAddress));
}

int sceGeListSync(uint32_t listId, uint32_t mode) {
    return static_cast<int>(CurrentGpuEngine->SyncOneList(listId ^ kGeListIdMask, mode));
}

uint32_t sceGeDrawSync(uint32_t mode) {
    return CurrentGpuEngine->SyncAllLists(mode);
}

// The reschedule is requested whether or not the removal succeeded, and the engine's result is
// returned unchanged.
int sceGeListDeQueue(uint32_t listId) {
    const uint32_t result = CurrentGpuEngine->RemoveDisplayList(listId ^ kGeListIdMask);
    RequestReschedule("dlist dequeued");
    return static_cast<int>(result);
}

int sceGeContinue() {
    const uint32_t result = CurrentGpuEngine->ResumeLists();
    ChargeCycles(220);
    RequestReschedule("ge continue");
    return static_cast<int>(result);
}

int sceGeBreak(uint32_t mode, uint32_t pointer) {
    if (mode > 1) {
        WARN_LOG(SceGe, "sceGeBreak(mode=%d, unknown=%08x): invalid mode", mode, pointer);
        return static_cast<int>(kErrorInvalidMode);
    }
    // Both the start and the address 16 bytes on must have the top bit clear. 0x7FFFFFF8 passes
    // the first test but fails the second, as adding 16 gives 0x80000008. Null passes both.
    if (static_cast<int32_t>(pointer) < 0 || static_cast<int32_t>(pointer + 16) < 0) {
        WARN_LOG(SceGe, "sceGeBreak(mode=%d, unknown=%08x): invalid ptr", mode, pointer);
        CompatReport::SendMessage("sceGeBreak(mode=%d, unknown=%08x): invalid ptr", mode, pointer);
        return static_cast<int>(kErrorInvalidPointer);
    }
    // A nonzero pointer that got this far is only reported; it changes neither the call to the
    // engine nor the result.
    if (pointer != 0) {
        const char *validity = IsValidGuestAddress(pointer) ? "valid" : "invalid";
        WARN_LOG(SceGe, "sceGeBreak(mode=%d, unknown=%08x): unknown ptr (%s)", mode, pointer, validity);
        CompatReport::SendMessage("sceGeBreak(mode=%d, unknown=%08x): unknown ptr (%s)", mode, pointer, validity);
    }
    const int32_t result = CurrentGpuEngine->PauseLists(mode);
    // Only a non-negative result of mode 0 is a list id that needs the guest's mask. Errors and
    // results of mode 1 go back as they are.
    if (result < 0 || mode == 1)
        return result;
    return static_cast<int>(static_cast<uint32_t>(result) ^ kGeListIdMask);
}

uint32_t sceGeSetCallback(uint32_t blockAddress) {
    // Takes the lowest free slot, so an id released by `sceGeUnsetCallback` is handed out again.
    int n = 0;
    while (n < kGeCallbackSlotCount && callbackSlots[n].inUse)
        n++;
    if (n == kGeCallbackSlotCount) {
        WARN_LOG(SceGe, "sceGeSetCallback(): out of callback ids");
        return kErrorOutOfIds;
    }
    GeCallbackSlot &slot = callbackSlots[n];
    slot.inUse = true;
    if (IsValidGuestRange(blockAddress, sizeof(GeCallbackBlock))) {
        memcpy(&slot.block, GetPointerRange(blockAddress, sizeof(GeCallbackBlock)), sizeof(GeCallbackBlock));
        // The block was copied straight from host memory, so the watches must be told of the
        // access explicitly.
        CheckMemoryWatches(blockAddress, false, sizeof(GeCallbackBlock), CurrentCpuState->pc);
    } else {
        // What an earlier owner of the slot left there must not become this caller's handlers.
        WARN_LOG(SceGe, "sceGeSetCallback(%08x): unreadable callback block", blockAddress);
        slot.block = GeCallbackBlock{};
    }
    // `Run` relies on this numbering, and `EnqueueList` on the doubling; all three must change
    // together.
    const uint32_t signalSub = 2 * n;
    const uint32_t finishSub = 2 * n + 1;
    // A zero address means no such handler. Nothing is registered then, and `Run` finishes that
    // interrupt by itself.
    if (slot.block.finishFunc != 0) {
        sceKernelRegisterSubIntrHandler(kGeInterruptNumber, finishSub, slot.block.finishFunc, slot.block.finishArg);
        sceKernelEnableSubIntr(kGeInterruptNumber, finishSub);
    }
    if (slot.block.signalFunc != 0) {
        sceKernelRegisterSubIntrHandler(kGeInterruptNumber, signalSub, slot.block.signalFunc, slot.block.signalArg);
        sceKernelEnableSubIntr(kGeInterruptNumber, signalSub);
    }
    return static_cast<uint32_t>(n);
}

int sceGeUnsetCallback(uint32_t callbackId) {
    // The id is unsigned, so a negative one from the guest arrives as a huge number and is refused
    // here as well.
    if (callbackId >= kGeCallbackSlotCount) {
        WARN_LOG(SceGe, "sceGeUnsetCallback(cbid=%08x): invalid callback id", callbackId);
        return static_cast<int>(kErrorInvalidId);
    }
    GeCallbackSlot &slot = callbackSlots[callbackId];
    // Both sub-interrupts are released, even if only one had a handler. An unused slot is merely
    // logged, and the call still returns 0.
    if (slot.inUse) {
        sceKernelReleaseSubIntrHandler(kGeInterruptNumber, 2 * callbackId + 1);
        sceKernelReleaseSubIntrHandler(kGeInterruptNumber, 2 * callbackId);
    } else {
        WARN_LOG(SceGe, "sceGeUnsetCallback(cbid=%08x): ignoring unregistered callback id", callbackId);
    }
    slot.inUse = false;
    return 0;
}

uint32_t sceGeEdramSetAddrTranslation(uint32_t value) {
    // Accepted are 0, 512, 1024, 2048 and 4096. Zero skips the range test and also passes the
    // power-of-two test. 768 lies in range, but 768 & 767 is 512, so it is refused and the stored
    // value stays.
    const bool outOfRange = value != 0 && (value < 512 || value > 4096);
    if (outOfRange || (value & (value - 1)) != 0) {
        WARN_LOG(SceGe, "sceGeEdramSetAddrTranslation(%i): invalid value", value);
        return kErrorInvalidValue;
    }
    const uint32_t previous = edramTranslation;
    edramTranslation = value;
    return previous;
}

uint32_t sceGeGetCmd(uint32_t cmd) {
    if (cmd > 255)
        return kErrorInvalidIndex;
    return geRegisters.cmd[cmd];
}

int sceGeGetMtx(uint32_t type, uint32_t address) {
    const float *matrix = nullptr;
    // Counted in words: 12 for every matrix except the projection matrix, which has 16 and so
    // needs 64 bytes at the guest address.
    uint32_t count = 12;
    if (type < 8) {
        // The bone matrices lie one after another, 12 floats each, so type 2 starts at float 24.
        matrix = geRegisters.boneMatrix + 12 * type;
    } else if (type == 8) {
        matrix = geRegisters.worldMatrix;
    } else if (type == 9) {
        matrix = geRegisters.viewMatrix;
    } else if (type == 10) {
        matrix = geRegisters.projMatrix;
        count = 16;
    } else if (type == 11) {
        matrix = geRegisters.tgenMatrix;
    }
    // The whole matrix must fit; an unknown type is checked for one matrix of 12 words.
    if (!IsValidGuestRange(address, count * 4)) {
        ERROR_LOG(SceGe, "sceGeGetMtx(%d, %08x) - bad matrix ptr", type, address);
        return -1;
    }
    // Tested after the address, so an unknown type with a bad address returns -1 rather than the
    // index error.
    if (!matrix)
        return static_cast<int>(kErrorInvalidIndex);
    uint8_t *out = GetPointerRange(address, count * 4);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &matrix[i], sizeof(bits));
        // The guest gets the upper 24 bits of each float, moved down by 8: 1.0f is 0x3F800000 and
        // is stored as 0x003F8000. The copies through memcpy give access to the raw bits without
        // breaking aliasing rules.
        bits >>= 8;
        memcpy(out + 4 * i, &bits, sizeof(bits));
    }
    return 0;
}

int sceGeGetStack(int level, uint32_t address) {
    WARN_LOG(SceGe, "sceGeGetStack(%i, %08x)", level, address);
    CompatReport::SendMessage("sceGeGetStack(%i, %08x)", level, address);
    return static_cast<int>(CurrentGpuEngine->ReadCallStack(level, address));
}

}  // namespace

uint32_t sceGeListEnQueue(uint32_t listAddress, uint32_t stallAddress, int callbackId, uint32_t argAddress) {
    return EnqueueList(listAddress, stallAddress, callbackId, argAddress, false);
}

uint32_t sceGeListEnQueueHead(uint32_t listAddress, uint32_t stallAddress, int callbackId, uint32_t argAddress) {
    return EnqueueList(listAddress, stallAddress, callbackId, argAddress, true);
}

uint32_t sceGeSaveContext(uint32_t address) {
    // The engine's thread has to catch up first; the busy test then shows whether lists are still
    // left that could change the registers during the copy. A busy engine gives 0xFFFFFFFF here,
    // but `kErrorBusy` in `sceGeRestoreContext`.
    CurrentGpuEngine->WaitForGpuThread(false);
    if (CurrentGpuEngine->IsBusy()) {
        WARN_LOG(SceGe, "sceGeSaveContext(%08x): lists in process, aborting", address);
        return 0xFFFFFFFF;
    }
    // Nothing is written unless the whole block lies in guest memory.
    geRegisters.StoreContextToGuest(address);
    return 0;
}

uint32_t sceGeRestoreContext(uint32_t address) {
    CurrentGpuEngine->WaitForGpuThread(false);
    if (CurrentGpuEngine->IsBusy()) {
        WARN_LOG(SceGe, "sceGeRestoreContext(%08x): lists in process, aborting", address);
        return kErrorBusy;
    }
    geRegisters.LoadContextFromGuest(address);
    // Must follow the load, as the registers were replaced without the engine executing any
    // commands.
    CurrentGpuEngine->RefreshAfterContextLoad();
    return 0;
}

namespace {

// The result letter follows the C++ return type, 'x' for uint32_t and 'i' for int, so the two must
// be changed together. The argument letters of the enqueue rows likewise match their parameters in
// order.
const HLETableEntry kGeUserRows[] = {
    {0xE47E40E4, WrapHle<&sceGeEdramGetAddr>, "sceGeEdramGetAddr", 'x', "", 0, 0},
    {0xAB49E76A, WrapHle<&sceGeListEnQueue>, "sceGeListEnQueue", 'x', "xxix", 0, 0},
    {0x1C0D95A6, WrapHle<&sceGeListEnQueueHead>, "sceGeListEnQueueHead", 'x', "xxix", 0, 0},
    {0xE0D68148, WrapHle<&sceGeListUpdateStallAddr>, "sceGeListUpdateStallAddr", 'i', "", 0, 0},
    {0x03444EB4, WrapHle<&sceGeListSync>, "sceGeListSync", 'i', "", 0, 0},
    {0xB287BD61, WrapHle<&sceGeDrawSync>, "sceGeDrawSync", 'x', "", 0, 0},
    {0xB448EC0D, WrapHle<&sceGeBreak>, "sceGeBreak", 'i', "", 0, 0},
    {0x4C06E472, WrapHle<&sceGeContinue>, "sceGeContinue", 'i', "", 0, 0},
    {0xA4FC06A4, WrapHle<&sceGeSetCallback>, "sceGeSetCallback", 'x', "", 0, 0},
    {0x05DB22CE, WrapHle<&sceGeUnsetCallback>, "sceGeUnsetCallback", 'i', "", 0, 0},
    {0x1F6752AD, WrapHle<&sceGeEdramGetSize>, "sceGeEdramGetSize", 'x', "", 0, 0},
    {0xB77905EA, WrapHle<&sceGeEdramSetAddrTranslation>, "sceGeEdramSetAddrTranslation", 'x', "", 0, 0},
    {0xDC93CFEF, WrapHle<&sceGeGetCmd>, "sceGeGetCmd", 'x', "", 0, 0},
    {0x57C8945B, WrapHle<&sceGeGetMtx>, "sceGeGetMtx", 'i', "", 0, 0},
    {0x438A385A, WrapHle<&sceGeSaveContext>, "sceGeSaveContext", 'x', "", 0, 0},
    {0x0BF608FB, WrapHle<&sceGeRestoreContext>, "sceGeRestoreContext", 'x', "", 0, 0},
    {0x5FB86AB0, WrapHle<&sceGeListDeQueue>, "sceGeListDeQueue", 'i', "", 0, 0},
    {0xE66CB92E, WrapHle<&sceGeGetStack>, "sceGeGetStack", 'i', "", 0, 0},
};

}  // namespace

void RegisterHleTable_sceGe_user() {
    RegisterModuleTable("sceGe_user", std::size(kGeUserRows), kGeUserRows);
}
