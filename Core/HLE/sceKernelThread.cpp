/*
 * Runs the guest's threads on one emulated CPU: it builds them with their stacks, swaps register
 * contexts, parks them in waits and injects guest function calls for callbacks. The running
 * thread's registers live in CurrentCpuState, and its saved context is stale until
 * __KernelChangeRunningThread stores it. __KernelRunScheduler queues notified callbacks, picks a
 * ready thread and switches to it, while timed events and ended threads put waiters back in the
 * ready queue. An injected call returns through a stub in a small kernel block, and
 * __KernelReturnFromMipsCall then restores what the call interrupted. __KernelThreadingStartup has
 * to run first, since it creates that block, the event types and the idle threads.
 */
#include "Core/HLE/sceKernelThread.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/ThreadQueueList.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

MipsCallManager mipsCalls;

namespace {

constexpr uint32_t kNidThreadReturn = 0xC0DEBABE;
constexpr uint32_t kNidMipsCallReturn = 0xBADC0FEE;
constexpr uint32_t kNidInterruptReturn = 0xBADD00D5;
constexpr uint32_t kNidExtendReturn = 0xBAD0B0C9;
constexpr uint32_t kNidModuleReturn = 0xBAD0D318;
// 16 bytes of idle loop plus five return stubs of 8 bytes each: 16 + 5 × 8 = 56. The offsets used
// in __KernelThreadingStartup must stay in step with this.
constexpr uint32_t kKernelBlockSize = 56;
// A smaller number is more urgent, so at 127 the idle threads stand behind threads with lower
// numbers.
constexpr int kIdlePriority = 127;

// Cycles taken from the CPU's downcount on a context switch. The lower cost applies when either
// side is an idle thread; a switch from one idle thread to the other costs nothing.
constexpr int kSwitchCostThreads = 2700;
constexpr int kSwitchCostIdle = 1200;

// begin sets a wait aside when a callback interrupts it, and end takes it up again or finishes it
// once the callback has returned.
struct WaitTypeFuncs {
    WaitBeginCallbackFunc begin;
    WaitEndCallbackFunc end;
};

// Survives the threading teardown on purpose: the memory module registers its pairs first.
WaitTypeFuncs waitTypeFuncs[kThreadWaitKindCount];

// eventType is the CoreTiming event that ends such a wait, queued with the thread's id as its
// data. releaseCancels tells __KernelReleaseThreadWait whether to cancel that event.
struct WaitTimeoutEvent {
    int eventType;
    bool releaseCancels;
};
constexpr WaitTimeoutEvent kNoTimeoutEvent = {-1, false};
// Filled explicitly because zero-initialised entries would name event type 0 instead of the -1
// that stands for none.
std::array<WaitTimeoutEvent, kThreadWaitKindCount> waitTypeTimeoutEvents = [] {
    std::array<WaitTimeoutEvent, kThreadWaitKindCount> none;
    none.fill(kNoTimeoutEvent);
    return none;
}();

// Ids in the order the threads were built, idle threads included. __KernelForgetThread takes an id
// out again.
std::vector<SceUID> threadList;
// The id, the pointer below and the published thread name change together in PublishCurrentThread;
// setting one alone would leave them naming different threads.
SceUID currentThreadId = 0;
Thread *currentThread = nullptr;
SceUID idleThreadIds[2] = {0, 0};
// While false, __KernelRunScheduler does not switch threads and RecordWaitOfCurrentThread refuses
// to start a wait.
bool dispatchEnabled = true;

uint32_t kernelBlockAddr = 0;
uint32_t threadReturnAddr = 0;
uint32_t mipsCallReturnAddr = 0;
uint32_t interruptReturnAddr = 0;
uint32_t extendReturnAddr = 0;
uint32_t moduleReturnAddr = 0;

int eventScheduledWakeup = -1;
int eventThreadEndTimeout = -1;
std::vector<ThreadCallback> threadEndHooks;
// Tick count of the last switch that was not between the two idle threads; it feeds the debug
// log's elapsed time.
uint64_t lastSwitchCycles = 0;
// Holds absolute deadlines in CoreTiming ticks, not remaining time, so the time a callback takes
// counts towards the delay.
PausedWaitMap<uint64_t> pausedDelays;

// -1 makes MakeAction return null until the factories are registered.
int actionAfterMipsCallType = -1;
int actionAfterCallbackType = -1;
// Number of callbacks with a nonzero notifyCount, not the number of notifications. Code that moves
// a notifyCount away from zero or back to it has to adjust this too.
int readyCallbacksCount = 0;
// Raised while a call with a nonzero callback id runs. As long as it is above zero, new calls for
// a thread are held back in its pending list.
int callbackDepth = 0;
SceUID callbackThreadId = 0;
SceUID exitCallbackId = 0;

const char *const kEmptyQueueReportKey = "threadqueueempty";

// Drops the error code, for callers that need no more than a null check.
Thread *LookUpThread(SceUID id) {
    uint32_t error = 0;
    return kernelObjects.Get<Thread>(id, error);
}

Callback *LookUpCallback(SceUID id) {
    uint32_t error = 0;
    return kernelObjects.Get<Callback>(id, error);
}

// A null name becomes an empty one. strncpy writes no terminator when the name has 31 or more
// characters, so byte 31 is set by hand.
void CopyName(char *dest, const char *name) {
    // The fields are zeroed: at most 31 characters and NUL padding.
    strncpy(dest, name ? name : "", 31);
    dest[31] = '\0';
}

// Both idle slots hold 0 while there are no idle threads; without the first test, "no current
// thread" would then count as idle.
bool IsIdle(SceUID id) {
    return id != 0 && (id == idleThreadIds[0] || id == idleThreadIds[1]);
}

// Maps a VFPU register number from 0 to 127 to its word in storage; each number gets a different
// slot. For i = 37, k is 1, m is 1 and j is 1, which gives 16 + 4 + 1 = 21.
int VfpuStorageOffset(int i) {
    const int k = i >> 5;
    const int m = (i >> 2) & 7;
    const int j = i & 3;
    return 16 * m + 4 * j + k;
}

// Goes by the wait type still recorded in the thread, so __KernelQueueMipsCall has to call it
// before it clears waitType.
void CallWaitBeginHook(Thread *thread) {
    const uint32_t type = thread->nt.waitType;
    WaitBeginCallbackFunc begin = type < kThreadWaitKindCount ? waitTypeFuncs[type].begin : nullptr;
    if (begin) {
        begin(thread->GetUID(), thread->currentCallbackId);
    } else {
        ERROR_LOG(Kernel, "Missing begin/restore funcs for wait type %d", type);
        CompatReport::SendMessage("Missing begin/restore funcs for wait type %d", type);
    }
}

// Needs the wait type put back first, which ActionAfterMipsCall::run does before
// __KernelReturnFromMipsCall gets here.
void CallWaitEndHook(Thread *thread) {
    const uint32_t type = thread->nt.waitType;
    WaitEndCallbackFunc end = type < kThreadWaitKindCount ? waitTypeFuncs[type].end : nullptr;
    if (end) {
        end(thread->GetUID(), thread->currentCallbackId);
    } else {
        ERROR_LOG(Kernel, "Missing begin/restore funcs for wait type %d", type);
        CompatReport::SendMessage("Missing begin/restore funcs for wait type %d", type);
    }
}

// Moves only the identity of the current thread; registers, status and ready queue are the
// caller's business. The published name points into the thread, so null has to be published before
// the current thread is destroyed.
void PublishCurrentThread(Thread *thread) {
    currentThread = thread;
    currentThreadId = thread ? thread->GetUID() : 0;
    CurrentGuestThreadName = thread ? thread->nt.name : nullptr;
}

// How far an argument block may lower sp from its start value without leaving the stack block.
uint32_t ArgumentRoom(uint32_t sp, uint32_t stackStart) {
    // Rounds down to a multiple of 16: with sp 0x6F above the start, 0x60 bytes may be used. The
    // comparison keeps the unsigned subtraction from wrapping when sp is not above the start.
    return sp > stackStart ? (sp - stackStart) & ~15u : 0;
}

// Timed events

void WakeDelayedThread(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    // The event data is the thread id zero-extended to 64 bits, the same form used to queue and
    // cancel the event.
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    // A delay records the thread's own id as its wait id, while a thread in another kind of wait
    // yields 0. A late event for a thread that has moved on to another wait therefore does
    // nothing.
    if (__KernelGetWaitID(threadId, ThreadWaitKind::Delay, error) == static_cast<uint32_t>(threadId) &&
        error == 0) {
        __KernelResumeThreadFromWait(threadId, 0);
        __KernelRunScheduler("thread delay finished");
    }
}

// Ends a wait for another thread's end when its time is up: the guest's timeout word becomes 0 and
// the waiter gets kErrorWaitTimeout. The waiter's id may stay in the awaited thread's list, which
// is why __KernelStopThread checks each entry again.
void ThreadEndTimeout(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    const SceUID awaited = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::ThreadEnd, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    // A wait id of 0 means the thread is no longer waiting for a thread to end. A thread that has
    // vanished yields 0xFFFFFFFF, which the object lookup then has to reject.
    if (awaited == 0 || !kernelObjects.Get<Thread>(awaited, error))
        return;
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");
}

// The stopped thread's id may be handed to a new thread, which must not meet these events.
void CancelWaitTimeouts(SceUID threadId) {
    // Covers each registered wait kind, not just the one the thread is in, and pays no heed to
    // releaseCancels. It runs as a thread end hook.
    for (const WaitTimeoutEvent &timeout : waitTypeTimeoutEvents) {
        if (CoreTiming::GetEventType(timeout.eventType))
            CoreTiming::CancelEvent(timeout.eventType, static_cast<uint32_t>(threadId));
    }
}

// The thread module's own wait hooks

void SleepBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    (void)threadId;
    (void)prevCallbackId;
    // A sleep has no timer to set aside; wakeupCount alone decides in SleepEndCallback whether it
    // goes on.
    DEBUG_LOG(Kernel, "sceKernelSleepThreadCB: Suspending sleep for callback");
}

// If a wakeup has been counted by the time the callback returns, one is used up and the sleep
// ends. Otherwise the thread stays in the wait that ActionAfterMipsCall::run has just put back.
void SleepEndCallback(SceUID threadId, SceUID prevCallbackId) {
    (void)prevCallbackId;
    Thread *thread = LookUpThread(threadId);
    if (!thread) {
        WARN_LOG(Kernel, "sceKernelSleepThreadCB: thread deleted?");
        CompatReport::SendMessage("sceKernelSleepThreadCB: thread deleted?");
        return;
    }
    if (thread->nt.wakeupCount > 0) {
        thread->nt.wakeupCount--;
        DEBUG_LOG(Kernel, "sceKernelSleepThreadCB: resume from callback, wakeupCount decremented to %i",
                  thread->nt.wakeupCount);
        __KernelResumeThreadFromWait(threadId, 0);
    } else {
        DEBUG_LOG(Kernel, "sceKernelSleepThreadCB: Resuming sleep after callback");
    }
}

// Cancels the wakeup event and keeps the moment it was due, so that the delay cannot end in the
// middle of the callback.
void DelayBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    if (__KernelGetWaitID(threadId, ThreadWaitKind::Delay, error) != static_cast<uint32_t>(threadId)) {
        WARN_LOG(Kernel, "sceKernelDelayThreadCB: beginning callback with bad wait?");
        CompatReport::SendMessage("sceKernelDelayThreadCB: beginning callback with bad wait?");
        return;
    }
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    // A deadline already kept under this key stands; a second pass would otherwise replace it
    // after its event had been cancelled.
    if (pausedDelays.find(pauseKey) == pausedDelays.end()) {
        uint64_t deadline = 0;
        // With 500 cycles left at tick 1000 the deadline is 1500. If the callback ends at tick
        // 1200, DelayEndCallback queues the remaining 300; if it ends at 1600, the result is -100
        // and the thread wakes at once.
        if (CoreTiming::GetEventType(eventScheduledWakeup))
            deadline = CoreTiming::CancelEvent(eventScheduledWakeup, static_cast<uint32_t>(threadId)) +
                       CoreTiming::CurrentTicks();
        pausedDelays[pauseKey] = deadline;
    }
    DEBUG_LOG(Kernel, "sceKernelDelayThreadCB: Suspending delay for callback");
}

void DelayEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    auto it = pausedDelays.find(pauseKey);
    if (it == pausedDelays.end()) {
        WARN_LOG(Kernel, "sceKernelDelayThreadCB: cannot find delay deadline");
        CompatReport::SendMessage("sceKernelDelayThreadCB: cannot find delay deadline");
        // Without a deadline there is no event left to wake the thread, so it is woken here rather
        // than left waiting forever.
        __KernelResumeThreadFromWait(threadId, 0);
        return;
    }
    const uint64_t deadline = it->second;
    pausedDelays.erase(it);
    // The unsigned difference is read as signed, so a deadline that has passed comes out negative.
    // Exactly 0 still goes through the event.
    const int64_t cyclesLeft = static_cast<int64_t>(deadline - CoreTiming::CurrentTicks());
    if (cyclesLeft < 0) {
        __KernelResumeThreadFromWait(threadId, 0);
    } else {
        // The current thread is the waiting thread here, because CallWaitEndHook runs from
        // __KernelReturnFromMipsCall for the thread whose call has just ended.
        CoreTiming::QueueEvent(cyclesLeft, eventScheduledWakeup, static_cast<uint32_t>(__KernelCurrentThreadId()));
        DEBUG_LOG(Kernel, "sceKernelDelayThreadCB: Resuming delay after callback");
    }
}

// Returns true when the waiter is settled, either because it no longer waits for this thread or
// because it is woken here, and false while the awaited thread has not ended. woke is set only in
// the case where this function wakes it.
bool CheckThreadEndWaiter(Thread *thread, SceUID &waiterId, uint32_t &error, int result, bool &woke) {
    (void)error;
    (void)result;
    if (!__KernelVerifyWait(waiterId, ThreadWaitKind::ThreadEnd, static_cast<uint32_t>(thread->GetUID())))
        return true;
    if (thread->nt.status != kThreadDormant)
        return false;
    uint32_t lookupError = 0;
    // Cancelled before the wakeup, so the guest gets its remaining time and the event cannot fire
    // for a wait that is over.
    __KernelCancelWaitTimeout(waiterId, __KernelGetWaitTimeoutPtr(waiterId, lookupError), eventThreadEndTimeout);
    __KernelResumeThreadFromWait(waiterId, thread->nt.exitStatus);
    woke = true;
    return true;
}

void ThreadEndBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result =
        __KernelBeginObjectWaitCallback<Thread, ThreadWaitKind::ThreadEnd>(threadId, prevCallbackId, eventThreadEndTimeout);
    __KernelLogBeginObjectWaitCallback("sceKernelWaitThreadEndCB", result);
}

void ThreadEndEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelEndObjectWaitCallback<Thread, ThreadWaitKind::ThreadEnd, SceUID>(
        threadId, prevCallbackId, eventThreadEndTimeout, CheckThreadEndWaiter);
    if (result == 1)
        DEBUG_LOG(Kernel, "sceKernelWaitThreadEndCB: Resuming wait from callback");
}

}  // namespace

const char *ThreadWaitKindName(ThreadWaitKind waitType) {
    // Indexed by the enum's value, so the order must follow ThreadWaitKind. With too few names the
    // last entries would be null pointers, and the compiler would not object.
    static const char *const names[kThreadWaitKindCount] = {
        "None",  "Sleep",   "Delay",   "Semaphore",  "Event flag", "MBX",        "VPL",          "FPL",
        "Message pipe", "Thread end", "Audio channel", "UMD", "VBlank", "Mutex", "LwMutex", "Control",
        "IO",    "GeDrawSync", "GeListSync", "Module", "HleDelay",   "TLS",        "Volatile Mem", "AsyncIO",
    };
    const uint32_t index = static_cast<uint32_t>(waitType);
    return index < kThreadWaitKindCount ? names[index] : "(unknown)";
}

// Thread

void Thread::SummaryText(char *buffer, size_t size) const {
    if (size == 0)
        return;
    // The status is a set of bits, so several words can appear at once: a waiting thread that is
    // also suspended prints "WAIT SUSPEND".
    const uint32_t s = nt.status;
    snprintf(buffer, size, "pc= %08x sp= %08x %s %s %s %s %s %s (wt=%i wid=%i wv= %08x )", context.pc, context.r[29],
             (s & kThreadRunning) ? "RUN" : "", (s & kThreadReady) ? "READY" : "", (s & kThreadWaiting) ? "WAIT" : "",
             (s & kThreadSuspended) ? "SUSPEND" : "", (s & kThreadDormant) ? "DORMANT" : "",
             (s & kThreadDead) ? "DEAD" : "", static_cast<int>(nt.waitType), static_cast<int>(nt.waitId), waitValue);
}

// The same sequence of transfers saves and loads, so its order is the format. Later versions may
// add fields at the end; older data is converted after it has been read.
void Thread::SerializeState(StateStream &p) {
    auto s = p.BeginSectionRange("Thread", 1, 5);
    if (!s)
        return;
    const int version = s.Version();
    const bool loading = p.Mode() == StateStreamMode::Load;

    p.Transfer(&nt, sizeof(nt));
    // Transfer may read or write, so the pair goes through an array and is copied back; when
    // saving, the copy back changes nothing.
    uint32_t waitRecord[2] = {waitValue, timeoutPtr};
    p.Transfer(waitRecord, sizeof(waitRecord));
    waitValue = waitRecord[0];
    timeoutPtr = waitRecord[1];
    p.Transfer(&moduleId, sizeof(moduleId));
    p.Transfer(&isProcessingCallbacks, 1);
    p.Transfer(&currentMipsCallId, sizeof(currentMipsCallId));
    p.Transfer(&currentCallbackId, sizeof(currentCallbackId));
    p.Transfer(&context, sizeof(context));

    if (loading && version <= 3) {
        // Older states kept the VFPU words in register-number order.
        uint32_t byNumber[128];
        // The permutation needs a copy, since working in place would overwrite words that are
        // still to be moved.
        memcpy(byNumber, context.v, sizeof(byNumber));
        for (int i = 0; i < 128; i++)
            context.v[VfpuStorageOffset(i)] = byNumber[i];
    }
    // For these versions the word read into nextPC supplies both fpcond and fcr31.
    if (loading && version <= 2)
        context.fcr31 = context.fpcond = context.nextPC;
    // Up to version 4 the two words were stored in the opposite order.
    if (loading && version <= 4)
        std::swap(context.lo, context.hi);

    p.TransferIdVector(callbacks);

    uint32_t count = static_cast<uint32_t>(pendingMipsCalls.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // Each entry takes 4 bytes: a count beyond what a state can hold is a broken one.
        if (count > (1u << 24)) {
            p.RaiseError(2);
            return;
        }
        // Sizes the list so that the loop below has entries to read into; when saving, the same
        // loop writes the ones already there.
        pendingMipsCalls.assign(count, 0);
    }
    for (uint32_t &id : pendingMipsCalls)
        p.Transfer(&id, sizeof(id));

    count = static_cast<uint32_t>(pushedStacks.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        if (count > (1u << 24)) {
            p.RaiseError(2);
            return;
        }
        pushedStacks.assign(count, StackRange{0, 0});
    }
    for (StackRange &range : pushedStacks)
        p.Transfer(&range, sizeof(range));
    p.Transfer(&currentStack, sizeof(currentStack));

    // Version 1 has neither of these, so loading such a state leaves both members as they were.
    if (version >= 2) {
        p.TransferIdVector(waitingThreads);
        p.TransferDeadlineMap(pausedWaits);
    }
}

// Frees the previous block first, then takes a new one from the kernel or user partition,
// depending on the attribute. nt.stackSize takes size as it stands after the allocation, so the
// caller should go on with that value too.
bool Thread::ReserveStack(uint32_t &size) {
    ReleaseStack();
    const std::string tag = std::string("stack/") + nt.name;
    BlockAllocator &partition = (nt.attr & kThreadAttrKernel) ? KernelPartitionAllocator : UserPartitionAllocator;
    const uint32_t block = partition.Allocate(size, (nt.attr & kThreadAttrLowStack) == 0, tag.c_str());
    if (block == BlockAllocator::kInvalidAddress) {
        // A start of 0 means "no stack", which PrepareStack and ReleaseStack test for.
        currentStack.start = 0;
        nt.initialStack = 0;
        ERROR_LOG(Kernel, "Failed to allocate stack for thread");
        return false;
    }
    currentStack.start = block;
    nt.initialStack = block;
    nt.stackSize = size;
    return true;
}

// Lays out a fresh stack. For a block at 0x08800000 of 0x1000 bytes, the end is 0x08801000 and sp
// and k0 are both 0x08800F00; the thread id goes to 0x08800FC0 and to the lowest word, the block's
// address to 0x08800FC8. It sets registers in the saved context, so it must come after
// __KernelResetContextRegisters.
void Thread::PrepareStack() {
    if (currentStack.start == 0)
        return;
    // Comes before the writes below, which it would otherwise wipe out. The attribute skips this
    // fill, but the top 256 bytes are still zeroed.
    if (!(nt.attr & kThreadAttrNoFillStack))
        FillGuestMemory(currentStack.start, 0xFF, nt.stackSize);
    uint32_t sp = currentStack.start + nt.stackSize;
    // The end is first recorded here, not in ReserveStack; LeaveExtendedStack later works out the
    // size from it.
    currentStack.end = sp;
    sp -= 256;
    context.r[29] = sp;
    context.r[26] = sp;
    const uint32_t k0 = sp;
    FillGuestMemory(k0, 0, 256);
    WriteGuestU32(static_cast<uint32_t>(GetUID()), k0 + 0xC0);
    WriteGuestU32(nt.initialStack, k0 + 0xC8);
    WriteGuestU32(0xFFFFFFFF, k0 + 0xF8);
    WriteGuestU32(0xFFFFFFFF, k0 + 0xFC);
    WriteGuestU32(static_cast<uint32_t>(GetUID()), nt.initialStack);
}

// May be called repeatedly, since the start is set to 0 after the release. The partition is chosen
// by the same attribute bit as in ReserveStack, so that bit must not change while the block is
// held.
void Thread::ReleaseStack() {
    if (currentStack.start == 0)
        return;
    DEBUG_LOG(Kernel, "Freeing thread stack %s", nt.name);
    // Clearing has to happen before the release, while the block still belongs to this thread.
    if ((nt.attr & kThreadAttrClearStack) && nt.initialStack != 0)
        FillGuestMemory(nt.initialStack, 0, nt.stackSize);
    BlockAllocator &partition = (nt.attr & kThreadAttrKernel) ? KernelPartitionAllocator : UserPartitionAllocator;
    partition.Release(currentStack.start);
    currentStack.start = 0;
}

// Pushes the current range and makes a new block the stack. The block comes from the user
// partition even for a kernel thread. If the allocation fails, nothing has changed.
bool Thread::EnterExtendedStack(uint32_t size) {
    const std::string tag = std::string("extended/") + nt.name;
    const uint32_t block = UserPartitionAllocator.Allocate(size, true, tag.c_str());
    if (block == BlockAllocator::kInvalidAddress)
        return false;
    pushedStacks.push_back(currentStack);
    currentStack = {block, block + size};
    nt.initialStack = block;
    nt.stackSize = size;
    FillGuestMemory(block, 0xFF, size);
    // The lowest word carries the thread id, as on the first stack, and is written after the fill
    // so that it survives.
    WriteGuestU32(static_cast<uint32_t>(GetUID()), block);
    return true;
}

// Refuses when nothing was pushed; otherwise the thread's own stack would be released as if it
// were an extended one.
bool Thread::LeaveExtendedStack() {
    if (pushedStacks.empty())
        return false;
    UserPartitionAllocator.Release(currentStack.start);
    currentStack = pushedStacks.back();
    pushedStacks.pop_back();
    nt.initialStack = currentStack.start;
    nt.stackSize = currentStack.end - currentStack.start;
    return true;
}

// Gives back what the thread owns before the object goes. Callbacks are destroyed directly, not
// through __KernelDeleteCallback, so __KernelDestroyThread has to correct readyCallbacksCount
// beforehand.
void Thread::ReleaseResources() {
    for (SceUID cbId : callbacks)
        kernelObjects.Destroy<Callback>(cbId);
    callbacks.clear();

    if (!pushedStacks.empty()) {
        WARN_LOG(Kernel, "Thread ended within an extended stack");
        CompatReport::SendMessage("Thread ended within an extended stack");
        // Every extended block is the user partition's; the first pushed range is the thread's
        // own stack, which goes back where it came from.
        UserPartitionAllocator.Release(currentStack.start);
        // Starts at 1 because entry 0 is the thread's own stack. After two extensions the list
        // holds the own stack and the first extension: the second extension is released above, the
        // first one here and the own stack by ReleaseStack.
        for (size_t i = 1; i < pushedStacks.size(); i++)
            UserPartitionAllocator.Release(pushedStacks[i].start);
        currentStack = pushedStacks[0];
        pushedStacks.clear();
        nt.initialStack = currentStack.start;
        nt.stackSize = currentStack.end - currentStack.start;
    }
    ReleaseStack();
}

// Callback

void Callback::SummaryText(char *buffer, size_t size) const {
    if (size > 0)
        snprintf(buffer, size, "thread=%i, argument= %08x", nc.threadId, nc.commonArgument);
}

void Callback::SerializeState(StateStream &p) {
    auto s = p.BeginSection("Callback", 1);
    if (!s)
        return;
    p.Transfer(&nc, sizeof(nc));
    p.Transfer(&savedPc, sizeof(savedPc));
    p.Transfer(&savedRa, sizeof(savedRa));
    p.Transfer(&savedV0, sizeof(savedV0));
    p.Transfer(&savedV1, sizeof(savedV1));
    // A filler word that keeps the record's length; what is loaded into it is dropped.
    uint32_t unused = 0;
    p.Transfer(&unused, sizeof(unused));
}

// Actions and guest calls

ActionAfterMipsCall::~ActionAfterMipsCall() {
    // Owns the chained action. run deletes and clears it, so this matters for calls that are
    // dropped without having run.
    delete chainedAction;
}

// Puts back the scheduling state that __KernelQueueMipsCall saved when it queued the call, then
// runs the action the caller had passed in. The thread may have been destroyed meanwhile, in which
// case just the chained action runs.
void ActionAfterMipsCall::run(MipsCall &call) {
    if (Thread *thread = LookUpThread(threadId)) {
        // Has to come before the status is overwritten, because the present Ready bit tells
        // whether the thread is in the queue. With the saved status already in place, the queue
        // and the bit could disagree.
        __KernelMarkThreadReady(thread, threadId, (status & kThreadReady) != 0);
        thread->nt.status = status;
        thread->nt.waitType = waitType;
        thread->nt.waitId = waitId;
        thread->waitValue = waitValue;
        thread->timeoutPtr = timeoutPtr;
        thread->isProcessingCallbacks = isProcessingCallbacks;
        thread->currentCallbackId = currentCallbackId;
    }
    if (chainedAction) {
        chainedAction->run(call);
        delete chainedAction;
        chainedAction = nullptr;
    }
}

void ActionAfterMipsCall::SerializeState(StateStream &p) {
    auto s = p.BeginSection("ActionAfterMipsCall", 1);
    if (!s)
        return;
    p.Transfer(&threadId, sizeof(threadId));
    p.Transfer(&status, sizeof(status));
    p.Transfer(&waitType, sizeof(waitType));
    p.Transfer(&waitId, sizeof(waitId));
    uint32_t waitRecord[2] = {waitValue, timeoutPtr};
    p.Transfer(waitRecord, sizeof(waitRecord));
    waitValue = waitRecord[0];
    timeoutPtr = waitRecord[1];
    p.Transfer(&isProcessingCallbacks, 1);
    p.Transfer(&currentCallbackId, sizeof(currentCallbackId));

    // 0 in the stream stands for no chained action. Other values are factory ids, so a state loads
    // properly only if the factories are registered in the same order.
    int32_t chainedType = chainedAction ? chainedAction->actionTypeId : 0;
    p.Transfer(&chainedType, sizeof(chainedType));
    if (chainedType == 0)
        return;
    if (p.Mode() == StateStreamMode::Load) {
        delete chainedAction;
        // Creates an empty action of the stored type, which then loads its own fields; a longer
        // chain is handled by recursion.
        chainedAction = __KernelMakeAction(chainedType);
    }
    if (chainedAction)
        chainedAction->SerializeState(p);
}

void ActionAfterCallback::run(MipsCall &call) {
    (void)call;
    // This id marks an action that was never given a callback.
    if (cbId == static_cast<SceUID>(0xFFFFFFFF))
        return;
    Callback *cb = LookUpCallback(cbId);
    if (!cb)
        return;
    // Queues the owner's next notified callback, if there is one, and ignores the processing flag.
    // When called from __KernelReturnFromMipsCall, callbackDepth is still raised, so the new call
    // goes to the pending list and starts once the registers have been put back.
    if (Thread *owner = LookUpThread(cb->nc.threadId))
        __KernelTryThreadCallbacks(owner, true);
    DEBUG_LOG(Kernel, "Left callback %i - %s", cbId, cb->nc.name);
    // Still holds the callback's own return value, since __KernelReturnFromMipsCall restores v0
    // after the actions. A nonzero value asks for the callback to be deleted.
    if (CurrentCpuState->r[2] != 0) {
        DEBUG_LOG(Kernel, "ActionAfterCallback::run(): Callback returned non-zero, gets deleted!");
        __KernelDeleteCallback(cbId);
    }
}

void ActionAfterCallback::SerializeState(StateStream &p) {
    auto s = p.BeginSection("ActionAfterCallback", 1);
    if (!s)
        return;
    p.Transfer(&cbId, sizeof(cbId));
}

MipsCall::~MipsCall() {
    delete doAfter;
}

// Takes ownership of the call. Ids start at 1, so 0 in currentMipsCallId means that no call is
// running.
uint32_t MipsCallManager::Add(MipsCall *call) {
    const uint32_t id = ++idGen_;
    calls_[id] = call;
    return id;
}

MipsCall *MipsCallManager::Get(uint32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second;
}

// Hands ownership to the caller, who must delete the call; Get leaves it with the manager.
MipsCall *MipsCallManager::Pop(uint32_t id) {
    auto it = calls_.find(id);
    if (it == calls_.end())
        return nullptr;
    MipsCall *call = it->second;
    calls_.erase(it);
    return call;
}

// Deleting a call also deletes its action. The factories go as well, so action type ids handed out
// earlier are void afterwards.
void MipsCallManager::Clear() {
    for (auto &entry : calls_)
        delete entry.second;
    calls_.clear();
    types_.clear();
    idGen_ = 0;
}

// The id is the position in the list and ends up in save states, so the order of registration is
// part of their format.
int MipsCallManager::RegisterActionType(ActionCreator creator) {
    types_.push_back(creator);
    return static_cast<int>(types_.size()) - 1;
}

// An unknown id gives null, which callers must expect. The id is stamped on the new action so that
// a chained one can be saved and created again.
MipsCallAction *MipsCallManager::MakeAction(int actionTypeId) {
    if (actionTypeId < 0 || actionTypeId >= static_cast<int>(types_.size()) || !types_[actionTypeId])
        return nullptr;
    MipsCallAction *action = types_[actionTypeId]();
    action->actionTypeId = actionTypeId;
    return action;
}

int __KernelAddActionFactory(ActionCreator creator) {
    return mipsCalls.RegisterActionType(creator);
}

MipsCallAction *__KernelMakeAction(int actionTypeId) {
    return mipsCalls.MakeAction(actionTypeId);
}

// Context

void __KernelResetContextRegisters(ThreadContext &context) {
    for (uint32_t &reg : context.r)
        reg = 0xDEADBEEF;
    // Register 0 reads as zero on MIPS, so it must not keep the filler value.
    context.r[0] = 0;
    // 0x7F800001 has all exponent bits set and a nonzero fraction, so it is a NaN: a float read
    // before it is written shows up in results.
    for (uint32_t &reg : context.f)
        reg = 0x7F800001;
    for (uint32_t &reg : context.v)
        reg = 0x7F800001;
    static const uint32_t kVfpuCtrl[16] = {0xE4,       0xE4,       0,          0x3F,       0,          0,
                                           0,          0x7772CEAB, 0x3F800001, 0x3F800002, 0x3F800004, 0x3F800008,
                                           0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
    memcpy(context.vfpuCtrl, kVfpuCtrl, sizeof(kVfpuCtrl));
    context.lo = context.hi = 0xDEADBEEF;
    context.fcr31 = 0x00000E00;
    context.fpcond = 0;
}

// Brings the saved context to the state a thread has at its entry point. The reset comes first
// because the pc, ra, gp and stack registers are written on top of it.
void __KernelPrepareThreadContext(Thread *thread, int starterPriority) {
    __KernelResetContextRegisters(thread->context);
    thread->context.pc = thread->nt.entry;
    // A current priority more urgent than the starter's falls back to the initial one. A thread
    // built with 32 and since raised to 16 returns to 32 when a thread at 20 starts it; a starter
    // priority of 0 leaves nonnegative values alone.
    if (thread->nt.currentPriority < starterPriority)
        thread->nt.currentPriority = thread->nt.initialPriority;
    thread->nt.waitType = 0;
    thread->nt.waitId = 0;
    thread->waitValue = 0;
    thread->timeoutPtr = 0;
    thread->nt.exitStatus = kExitStatusRunning;
    thread->isProcessingCallbacks = false;
    thread->currentMipsCallId = 0;
    thread->currentCallbackId = 0;
    thread->pendingMipsCalls.clear();
    // When the entry function returns, it lands on the kernel block's stub for ended threads.
    thread->context.r[31] = threadReturnAddr;
    thread->context.r[28] = thread->nt.gpReg;
    thread->PrepareStack();
    if (!thread->waitingThreads.empty()) {
        ERROR_LOG(Kernel, "Resetting thread with threads waiting on end?");
        CompatReport::SendMessage("Resetting thread with threads waiting on end?");
    }
}

// Copies the live registers into a thread's context. The 128 VFPU words and their control words
// are copied on request, and without that the context keeps its earlier ones.
void __KernelStoreThreadContext(ThreadContext &context, bool withVfpu) {
    const CpuState *cpu = CurrentCpuState;
    memcpy(context.r, cpu->r, sizeof(context.r));
    memcpy(context.f, cpu->fi, sizeof(context.f));
    if (withVfpu) {
        memcpy(context.v, cpu->vi, sizeof(context.v));
        memcpy(context.vfpuCtrl, cpu->vfpuCtrl, sizeof(context.vfpuCtrl));
    }
    context.pc = cpu->pc;
    context.lo = cpu->lo;
    context.hi = cpu->hi;
    context.fcr31 = cpu->fcr31;
    context.fpcond = cpu->fpcond;
    context.nextPC = cpu->nextPC;
}

// Mirror of __KernelStoreThreadContext; both must be asked about the VFPU in the same way for a
// given thread, or its registers would not come back as they were saved.
void __KernelRestoreThreadContext(const ThreadContext &context, bool withVfpu) {
    CpuState *cpu = CurrentCpuState;
    memcpy(cpu->r, context.r, sizeof(context.r));
    memcpy(cpu->fi, context.f, sizeof(context.f));
    if (withVfpu) {
        memcpy(cpu->vi, context.v, sizeof(context.v));
        memcpy(cpu->vfpuCtrl, context.vfpuCtrl, sizeof(context.vfpuCtrl));
    }
    cpu->pc = context.pc;
    cpu->lo = context.lo;
    cpu->hi = context.hi;
    cpu->fcr31 = context.fcr31;
    cpu->fpcond = context.fpcond;
    cpu->nextPC = context.nextPC;
    // A store-conditional must fail if a thread switch came between it and its load-linked, so the
    // link is dropped.
    cpu->llBit = 0;
}

// Building, starting, stopping

Thread *__KernelBuildThread(SceUID &id, SceUID moduleId, const char *name, uint32_t entry, int priority,
                            uint32_t stackSize, uint32_t attr) {
    // On success the object belongs to kernelObjects and id names it; on failure the result is
    // null and id is 0. The thread starts out dormant and becomes ready through
    // __KernelLaunchThread.
    Thread *thread = new Thread();
    id = kernelObjects.Create(thread);
    // The object was not registered, so it still has to be deleted here.
    if (id == 0) {
        delete thread;
        return nullptr;
    }
    threadList.push_back(id);
    if (!threadReadyQueue.IsLinked(priority))
        threadReadyQueue.EnsureQueue(priority);

    // Name and attributes must be filled in before ReserveStack, which uses the name for the
    // block's tag and the attributes to choose the partition.
    ThreadStatusBlock &nt = thread->nt;
    nt.entry = entry;
    nt.size = sizeof(ThreadStatusBlock);
    // The low eight bits are set whatever the caller passed.
    nt.attr = attr | 0xFF;
    nt.currentPriority = nt.initialPriority = priority;
    nt.stackSize = stackSize;
    nt.status = kThreadDormant;
    nt.exitStatus = kExitStatusNotStarted;
    // Threads without a module, such as the idle threads, start with gp at 0;
    // __KernelActivateIdleThreads supplies theirs later.
    nt.gpReg = moduleId != 0 ? __KernelModuleGpValue(moduleId) : 0;
    thread->moduleId = moduleId;
    CopyName(nt.name, name);

    uint32_t size = stackSize;
    if (!thread->ReserveStack(size)) {
        // Nothing of a thread without a stack stays behind.
        __KernelForgetThread(id);
        kernelObjects.Destroy<Thread>(id);
        id = 0;
        return nullptr;
    }
    nt.stackSize = size;
    return thread;
}

SceUID __KernelNewThreadId(const char *name, SceUID moduleId, uint32_t entry, int priority, uint32_t stackSize,
                           uint32_t attr) {
    // A failed build is reported as kErrorNoMemory, whether an id or the stack was lacking.
    SceUID id = 0;
    if (!__KernelBuildThread(id, moduleId, name, entry, priority, stackSize, attr))
        return static_cast<SceUID>(kErrorNoMemory);
    return id;
}

// Checks the arguments and the thread's state before the launch that resets its context. Without
// the dormant check, a running thread's registers and stack would be wiped.
uint32_t __KernelLaunchThreadChecked(SceUID threadId, int argSize, uint32_t argPtr, bool forceArgs) {
    if (threadId == 0) {
        ERROR_LOG(Kernel, "__KernelLaunchThread(%d): thread id is 0", threadId);
        return kErrorIllegalThreadId;
    }
    // Reading the pointer as signed turns down addresses with the top bit set.
    if (argSize < 0 || static_cast<int32_t>(argPtr) < 0) {
        ERROR_LOG(Kernel, "__KernelLaunchThread(%d): bad thread argument pointer/length %08x / %08x", threadId,
                  static_cast<uint32_t>(argSize), argPtr);
        CompatReport::SendMessage("bad thread argument pointer/length %08x / %08x", static_cast<uint32_t>(argSize),
                                  argPtr);
        return kErrorIllegalArgument;
    }
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelLaunchThread(%d): thread does not exist", threadId);
        return error;
    }
    if (thread->nt.status != kThreadDormant) {
        ERROR_LOG(Kernel, "__KernelLaunchThread(%d): thread already running", threadId);
        return kErrorThreadNotDormant;
    }
    ChargeCycles(3400);
    return __KernelLaunchThread(threadId, argSize, argPtr, forceArgs);
}

// Prepares a dormant thread and puts it in the ready queue without switching to it. It does not
// check the state, unlike __KernelLaunchThreadChecked.
uint32_t __KernelLaunchThread(SceUID threadId, int argSize, uint32_t argPtr, bool forceArgs) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread)
        return error;
    Thread *current = currentThread;
    __KernelPrepareThreadContext(thread, current ? current->nt.currentPriority : 0);

    // Refers to the saved context, so the changes below take effect when the thread is first
    // switched in.
    uint32_t &sp = thread->context.r[29];
    if ((argPtr != 0 && argSize > 0) || forceArgs) {
        uint32_t copySize = static_cast<uint32_t>(argSize);
        // With forceArgs nothing is copied: the thread gets the size and its starting sp, and the
        // caller sees to the contents.
        if (!forceArgs) {
            // Rounded up so that sp stays a multiple of 16: 20 argument bytes take 32 bytes of
            // stack.
            uint32_t drop = (copySize + 15) & ~15u;
            const uint32_t room = ArgumentRoom(sp, thread->currentStack.start);
            // Arguments larger than the room are cut to it, which keeps the copy from writing
            // below the stack block.
            if (drop > room) {
                WARN_LOG(Kernel, "__KernelLaunchThread(%d): %d argument bytes do not fit the stack", threadId,
                         argSize);
                drop = room;
                copySize = room;
            }
            sp -= drop;
            if (IsValidGuestAddress(argPtr))
                CopyGuestToGuest(sp, argPtr, copySize);
        }
        thread->context.r[4] = static_cast<uint32_t>(argSize);
        thread->context.r[5] = sp;
    } else {
        thread->context.r[4] = 0;
        thread->context.r[5] = 0;
    }
    sp -= 64;

    // The new thread is more urgent, so the current one goes back in the queue and a reschedule is
    // requested. MarkThreadReady puts it in front of its priority, provided it was running.
    if (current && current->nt.currentPriority > thread->nt.currentPriority) {
        __KernelMarkThreadReady(current, currentThreadId, true);
        RequestReschedule("thread started");
    }
    // Starting a thread ends a period of disabled dispatching.
    dispatchEnabled = true;
    __KernelMarkThreadReady(thread, threadId, true);
    return 0;
}

SceUID __KernelStartRootThread(SceUID moduleId, int argSize, const void *argBlock, int priority,
                               uint32_t stackSize, uint32_t attr) {
    // The CPU's pc must already hold the entry point, since the thread is built from it. The new
    // thread becomes current at once, without passing through the ready queue.
    CpuState *cpu = CurrentCpuState;
    SceUID id = 0;
    Thread *thread = __KernelBuildThread(id, moduleId, "root", cpu->pc, priority, stackSize, attr);
    if (!thread) {
        ERROR_LOG(Kernel, "Unable to allocate stack for root thread.");
        CompatReport::SendMessage("Unable to allocate stack for root thread.");
        return static_cast<SceUID>(kErrorNoMemory);
    }
    __KernelPrepareThreadContext(thread, 0);

    // The thread current until now keeps its chance to run: if it was running, it goes back to the
    // ready queue.
    if (currentThreadId != 0) {
        Thread *previous = LookUpThread(currentThreadId);
        if (!previous)
            WARN_LOG(Kernel, "Trying to change the ready state of an unknown thread?");
        else if (previous->HasStatus(kThreadRunning))
            __KernelMarkThreadReady(previous, currentThreadId, true);
    }
    PublishCurrentThread(thread);
    thread->nt.status = kThreadRunning;
    // From here on the registers live in the CPU, so the argument setup below writes to cpu and
    // not to the saved context.
    __KernelRestoreThreadContext(thread->context, thread->UsesVfpu());

    const uint32_t size = argSize > 0 ? static_cast<uint32_t>(argSize) : 0;
    uint32_t drop = (size + 15) & ~15u;
    uint32_t copySize = size;
    const uint32_t room = ArgumentRoom(cpu->r[29], thread->currentStack.start);
    // The same limit as in __KernelLaunchThread: a block that does not fit is cut so that it
    // cannot reach below the stack.
    if (drop > room) {
        WARN_LOG(Kernel, "Root thread: %d argument bytes do not fit the stack", argSize);
        drop = copySize = room;
    }
    cpu->r[4] = static_cast<uint32_t>(argSize);
    cpu->r[29] -= drop;
    cpu->r[5] = cpu->r[29];
    if (argBlock && copySize > 0)
        CopyHostToGuestChecked(cpu->r[29], argBlock, copySize);
    cpu->r[29] -= 64;
    return id;
}

// Makes a thread dormant and wakes the threads waiting for its end. It requests no reschedule, so
// callers that want a switch have to ask for one, as __KernelReturnFromThread does.
void __KernelStopThread(SceUID threadId, uint32_t exitStatus) {
    Thread *thread = LookUpThread(threadId);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelStopThread: thread %d does not exist", threadId);
        CompatReport::SendMessage("__KernelStopThread: thread %d does not exist", threadId);
        return;
    }
    // The queue entry is found by the current priority, and the Ready bit says whether there is
    // one, so it goes before the status changes.
    if (thread->HasStatus(kThreadReady))
        threadReadyQueue.Erase(thread->nt.currentPriority, threadId);
    thread->nt.exitStatus = exitStatus;
    thread->nt.status = kThreadDormant;

    // Hooks see the thread already dormant but still existing, and its waiters not yet woken.
    for (ThreadCallback hook : threadEndHooks)
        hook(threadId);

    for (SceUID waiter : thread->waitingThreads) {
        // Entries can be stale, for instance after a timeout, and waking such a thread would break
        // whatever it is doing now.
        if (!__KernelVerifyWait(waiter, ThreadWaitKind::ThreadEnd, static_cast<uint32_t>(threadId)))
            continue;
        uint32_t error = 0;
        __KernelCancelWaitTimeout(waiter, __KernelGetWaitTimeoutPtr(waiter, error), eventThreadEndTimeout);
        // The waiter's call returns the ended thread's exit status.
        __KernelResumeThreadFromWait(waiter, exitStatus);
    }
    thread->waitingThreads.clear();
    thread->nt.waitType = 0;
    thread->nt.waitId = 0;
}

// Has to run while the object still exists, because the priority that selects the queue is read
// from it. A priority of 0 also stands for an unknown thread, and the queue is then left alone.
void __KernelForgetThread(SceUID threadId) {
    const int priority = __KernelGetThreadPriority(threadId);
    if (priority != 0 && threadReadyQueue.IsLinked(priority))
        threadReadyQueue.Erase(priority, threadId);
    __KernelDropWaitingThread(threadList, threadId);
}

// The order matters: stopping wakes the waiters, forgetting needs the object for its priority, and
// the current pointer must be cleared before the object goes.
uint32_t __KernelDestroyThread(SceUID threadId, uint32_t exitStatus, const char *reason) {
    INFO_LOG(Kernel, "Destroying thread %d (exit status %08x): %s", threadId, exitStatus, reason ? reason : "");
    __KernelStopThread(threadId, exitStatus);
    __KernelForgetThread(threadId);
    if (threadId == currentThreadId)
        PublishCurrentThread(nullptr);
    // A thread destroyed inside an injected call never returns from it, so the depth is reset
    // here; otherwise later callbacks would be held back.
    if (threadId == callbackThreadId) {
        callbackThreadId = 0;
        callbackDepth = 0;
    }
    if (Thread *thread = LookUpThread(threadId)) {
        // Callbacks that are still notified are counted in readyCallbacksCount and have to be
        // subtracted before ReleaseResources destroys them.
        for (SceUID cbId : thread->callbacks) {
            Callback *cb = LookUpCallback(cbId);
            if (cb && cb->nc.notifyCount != 0)
                readyCallbacksCount--;
        }
        thread->ReleaseResources();
    }
    return kernelObjects.Destroy<Thread>(threadId);
}

void __KernelAddThreadEndHook(ThreadCallback hook) {
    threadEndHooks.push_back(hook);
}

// Makes a thread return to the module stub instead of the thread stub; another nid is refused with
// -1.
int __KernelSetThreadRA(SceUID threadId, uint32_t nid) {
    if (nid != kNidModuleReturn) {
        ERROR_LOG(Kernel, "__KernelSetThreadRA(): invalid RA address");
        CompatReport::SendMessage("__KernelSetThreadRA(): invalid RA address");
        return -1;
    }
    // For the current thread the live register counts: a value in its saved context would be
    // overwritten at the next switch.
    if (threadId == currentThreadId && currentThread) {
        CurrentCpuState->r[31] = moduleReturnAddr;
        return 0;
    }
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread)
        return static_cast<int>(error);
    thread->context.r[31] = moduleReturnAddr;
    return 0;
}

// Ends the current thread with the value its entry function left in v0. The stop alone leaves the
// CPU on the same thread, hence the reschedule request.
void __KernelReturnFromThread() {
    SkipScratchFill();
    const uint32_t exitStatus = CurrentCpuState->r[2];
    SYS_ASSERT_MSG(Kernel, currentThread != nullptr, "Returned from a NULL thread.");
    if (!currentThread)
        return;
    INFO_LOG(Kernel, "__KernelReturnFromThread: %d", static_cast<int>(exitStatus));
    __KernelStopThread(currentThreadId, exitStatus);
    RequestReschedule("thread returned");
}

// Start-up and teardown

void __KernelThreadingStartup() {
    // Sets the shared state first, then the kernel block, event types and actions, and finally the
    // idle threads and wait handlers, each of which uses what came before.
    dispatchEnabled = true;
    PublishCurrentThread(nullptr);
    callbackDepth = 0;
    callbackThreadId = 0;
    readyCallbacksCount = 0;
    exitCallbackId = 0;
    lastSwitchCycles = 0;

    // The idle function's module number follows the registry of this run.
    const uint32_t idleOp = EncodeSyscallOp("FakeSysCalls", FindNIDByName("FakeSysCalls", "_sceKernelIdle"));
    const uint32_t idleLoop[4] = {0x3C1F0800, 0x03E00008, idleOp, 0x0000000D};

    uint32_t blockSize = kKernelBlockSize;
    kernelBlockAddr = KernelPartitionAllocator.Allocate(blockSize, false, "threadrethack");
    if (kernelBlockAddr == BlockAllocator::kInvalidAddress) {
        ERROR_LOG(Kernel, "Unable to reserve the kernel's idle loop and return stubs");
        kernelBlockAddr = 0;
    } else {
        // The loop fills bytes 0 to 15; the stubs follow at 16, 24, 32, 40 and 48.
        CopyHostToGuestChecked(kernelBlockAddr, idleLoop, sizeof(idleLoop));
        threadReturnAddr = kernelBlockAddr + 16;
        mipsCallReturnAddr = kernelBlockAddr + 24;
        interruptReturnAddr = kernelBlockAddr + 32;
        extendReturnAddr = kernelBlockAddr + 40;
        moduleReturnAddr = kernelBlockAddr + 48;
        WriteSyscallStub("FakeSysCalls", kNidThreadReturn, threadReturnAddr);
        WriteSyscallStub("FakeSysCalls", kNidMipsCallReturn, mipsCallReturnAddr);
        WriteSyscallStub("FakeSysCalls", kNidInterruptReturn, interruptReturnAddr);
        WriteSyscallStub("FakeSysCalls", kNidExtendReturn, extendReturnAddr);
        WriteSyscallStub("FakeSysCalls", kNidModuleReturn, moduleReturnAddr);
        // The block has just been rewritten, so code cached for these addresses must not be run.
        CurrentCpuState->InvalidateCodeRange(kernelBlockAddr, kKernelBlockSize);
    }

    eventScheduledWakeup = CoreTiming::AddEventType("ScheduledWakeup", WakeDelayedThread);
    eventThreadEndTimeout = CoreTiming::AddEventType("ThreadEndTimeout", ThreadEndTimeout);

    actionAfterMipsCallType = __KernelAddActionFactory(&ActionAfterMipsCall::Create);
    actionAfterCallbackType = __KernelAddActionFactory(&ActionAfterCallback::Create);

    const char *const idleNames[2] = {"idle0", "idle1"};
    // Both idle threads start at the top of the kernel block. They are prepared but stay dormant
    // until __KernelActivateIdleThreads queues them.
    for (int i = 0; i < 2; i++) {
        Thread *idle = __KernelBuildThread(idleThreadIds[i], 0, idleNames[i], kernelBlockAddr, kIdlePriority, 4096,
                                           kThreadAttrKernel);
        if (idle)
            __KernelPrepareThreadContext(idle, 0);
    }

    __KernelAddThreadEndHook(CancelWaitTimeouts);

    __KernelSetWaitTypeHandlers(ThreadWaitKind::Sleep, SleepBeginCallback, SleepEndCallback);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Delay, DelayBeginCallback, DelayEndCallback);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::ThreadEnd, ThreadEndBeginCallback, ThreadEndEndCallback);
    // Events are passed by value, so these calls must come after AddEventType has set the ids.
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Delay, eventScheduledWakeup, true);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::ThreadEnd, eventThreadEndTimeout, true);
}

// Undoes the start-up. The thread objects stay in kernelObjects; only the ids and pointers kept
// here are dropped.
void __KernelThreadingTeardown() {
    if (kernelBlockAddr != 0)
        KernelPartitionAllocator.Release(kernelBlockAddr);
    kernelBlockAddr = 0;
    // Cleared here and not at start-up, so pairs registered before __KernelThreadingStartup are
    // still there after it.
    for (WaitTypeFuncs &funcs : waitTypeFuncs)
        funcs = {nullptr, nullptr};
    waitTypeTimeoutEvents.fill(kNoTimeoutEvent);
    threadList.clear();
    threadReadyQueue.Clear();
    threadEndHooks.clear();
    // Drops the action factories too, which is why the two action type ids go back to -1 below.
    mipsCalls.Clear();
    threadReturnAddr = mipsCallReturnAddr = interruptReturnAddr = extendReturnAddr = moduleReturnAddr = 0;
    PublishCurrentThread(nullptr);
    idleThreadIds[0] = idleThreadIds[1] = 0;
    pausedDelays.clear();
    eventScheduledWakeup = eventThreadEndTimeout = -1;
    actionAfterMipsCallType = actionAfterCallbackType = -1;
    callbackDepth = 0;
    callbackThreadId = 0;
    readyCallbacksCount = 0;
    exitCallbackId = 0;
}

void __KernelActivateIdleThreads(SceUID moduleId) {
    const uint32_t gp = __KernelModuleGpValue(moduleId);
    for (SceUID id : idleThreadIds) {
        Thread *idle = LookUpThread(id);
        if (!idle)
            continue;
        // Kept in the status block as well as in the context, so that a later
        // __KernelPrepareThreadContext would set the same gp.
        idle->nt.gpReg = gp;
        idle->context.r[28] = gp;
        if (!threadReadyQueue.IsLinked(idle->nt.currentPriority))
            threadReadyQueue.EnsureQueue(idle->nt.currentPriority);
        __KernelMarkThreadReady(idle, id, true);
    }
}

// Accessors

bool __KernelDispatchAllowed() {
    // Needs both this module's own flag and enabled interrupts; __KernelIsDispatchEnabled reports
    // the flag alone.
    return dispatchEnabled && __InterruptsAllowed();
}

bool __KernelIsDispatchEnabled() {
    return dispatchEnabled;
}

void __KernelSetDispatchEnabled(bool enabled) {
    dispatchEnabled = enabled;
}

SceUID __KernelCurrentThreadId() {
    return currentThreadId;
}

Thread *__KernelCurrentThread() {
    return currentThread;
}

SceUID __KernelCurrentThreadModule() {
    return currentThread ? currentThread->moduleId : 0;
}

uint32_t __KernelCurrentThreadStackBlock() {
    return currentThread ? currentThread->currentStack.start : 0;
}

// Returns 0 for an unknown thread, which __KernelForgetThread relies on.
int __KernelGetThreadPriority(SceUID threadId) {
    Thread *thread = LookUpThread(threadId);
    return thread ? thread->nt.currentPriority : 0;
}

uint32_t __KernelIntrReturnAddress() {
    return interruptReturnAddr;
}

SceUID __KernelIdleThreadId(int which) {
    return (which == 0 || which == 1) ? idleThreadIds[which] : 0;
}

bool __KernelIsIdleThread(SceUID threadId) {
    return IsIdle(threadId);
}

// A reference to the live list: a caller whose loop may end threads has to walk a copy, as
// __KernelScanReadyCallbacks does.
const std::vector<SceUID> &__KernelThreadList() {
    return threadList;
}

int __KernelCallbackDepth() {
    return callbackDepth;
}

void __KernelSetCallbackDepth(int depth) {
    callbackDepth = depth;
}

int __KernelReadyCallbacksCount() {
    return readyCallbacksCount;
}

// For code that changes a callback's notifyCount itself: +1 when it leaves zero, -1 when it
// returns to zero.
void __KernelAdjustReadyCallbacksCount(int delta) {
    readyCallbacksCount += delta;
}

SceUID __KernelExitCallbackId() {
    return exitCallbackId;
}

void __KernelSetExitCallbackId(SceUID cbId) {
    exitCallbackId = cbId;
}

int __KernelScheduledWakeupEvent() {
    return eventScheduledWakeup;
}

int __KernelThreadEndTimeoutEvent() {
    return eventThreadEndTimeout;
}

// Ready queues and scheduling

void __KernelMarkThreadReady(Thread *thread, SceUID threadId, bool ready) {
    // Keeps the Ready bit and the ready queue in step. Making a thread ready replaces its whole
    // status with Ready. Taking it out removes just the queue entry and leaves the bit, so the
    // caller must set the new status itself.
    SYS_ASSERT_MSG(Kernel, thread->GetUID() == threadId, "Incorrect threadID");
    const int priority = thread->nt.currentPriority;
    if (thread->HasStatus(kThreadReady)) {
        if (!ready)
            threadReadyQueue.Erase(priority, threadId);
        return;
    }
    if (!ready)
        return;
    // The queue for this priority may not exist yet, for instance after the priority was changed.
    if (!threadReadyQueue.IsLinked(priority))
        threadReadyQueue.EnsureQueue(priority);
    // A running thread that is put back goes first among its priority.
    if (thread->HasStatus(kThreadRunning))
        threadReadyQueue.PushFront(priority, threadId);
    else
        threadReadyQueue.PushBack(priority, threadId);
    thread->nt.status = kThreadReady;
}

void __KernelReportEmptyReadyQueue() {
    char texts[2][256];
    int statuses[2];
    for (int i = 0; i < 2; i++) {
        Thread *idle = LookUpThread(idleThreadIds[i]);
        if (idle) {
            idle->SummaryText(texts[i], sizeof(texts[i]));
            statuses[i] = static_cast<int>(idle->nt.status);
        } else {
            snprintf(texts[i], sizeof(texts[i]), "DELETED");
            statuses[i] = -1;
        }
    }
    // The error and the compatibility report go out for the first occurrence of this key; the two
    // warnings below repeat each time.
    if (CompatReport::IsFirstReport(kEmptyQueueReportKey)) {
        ERROR_LOG(Kernel, "Failed to reschedule: out of threads on queue (%d, %d)", statuses[0], statuses[1]);
        CompatReport::SendMessage("Failed to reschedule: out of threads on queue (%d, %d)", statuses[0],
                                  statuses[1]);
    }
    WARN_LOG(Kernel, "Failed to reschedule: idle0 -> %s", texts[0]);
    WARN_LOG(Kernel, "Failed to reschedule: idle1 -> %s", texts[1]);
}

// Returns the thread to switch to, or null to go on with the current one. The chosen thread has
// left the queue but keeps its Ready bit until __KernelChangeRunningThread clears it.
Thread *__KernelPickNextReadyThread() {
    Thread *current = currentThread;
    if (current && current->HasStatus(kThreadRunning)) {
        // A running thread gives way to one with a better priority; with none available it keeps
        // the CPU.
        const SceUID better = threadReadyQueue.PopFirstBetter(current->nt.currentPriority);
        if (better == 0)
            return nullptr;
        __KernelMarkThreadReady(current, currentThreadId, true);
        return LookUpThread(better);
    }
    // The current thread is waiting, ended or absent, so the best ready thread is taken whatever
    // its priority.
    const SceUID next = threadReadyQueue.PopFirst();
    if (next != 0) {
        if (Thread *thread = LookUpThread(next))
            return thread;
    }
    __KernelReportEmptyReadyQueue();
    return idleThreadIds[1] != 0 ? LookUpThread(idleThreadIds[1]) : nullptr;
}

// Performs the switch: saves the old thread, publishes the new one and loads its registers. Saving
// must come before loading, since both use the same CPU state.
void __KernelChangeRunningThread(Thread *thread, const char *reason) {
    CpuState *cpu = CurrentCpuState;
    Thread *old = currentThread;
    const SceUID oldId = currentThreadId;
    const uint32_t oldPc = cpu->pc;
    const char *oldName = old ? old->nt.name : "(none)";
    if (old) {
        __KernelStoreThreadContext(old->context, old->UsesVfpu());
        // A thread that still counts as running was preempted and goes back in the queue. One that
        // has entered a wait or ended is left out of it.
        if (old->HasStatus(kThreadRunning))
            __KernelMarkThreadReady(old, oldId, true);
    }

    const SceUID newId = thread->GetUID();
    PublishCurrentThread(thread);
    if (thread->HasStatus(kThreadReady))
        threadReadyQueue.Erase(thread->nt.currentPriority, newId);
    thread->nt.status = (thread->nt.status & ~kThreadReady) | kThreadRunning;
    __KernelRestoreThreadContext(thread->context, thread->UsesVfpu());

    const bool oldIdle = IsIdle(oldId);
    const bool newIdle = IsIdle(newId);
    // The two idle threads may alternate without using up emulated time or moving the timestamp.
    if (!(oldIdle && newIdle)) {
        const uint64_t now = CoreTiming::CurrentTicks();
        if (IsLogEnabled(LogSeverity::Debug, LogCategoryId::Kernel)) {
            DEBUG_LOG(Kernel, "Context switch: %s -> %s (%i->%i, pc: %08x->%08x, %s) +%lldus", oldName,
                      thread->nt.name, oldId, newId, oldPc, thread->context.pc, reason ? reason : "",
                      static_cast<long long>(CoreTiming::CyclesToUs(static_cast<int64_t>(now - lastSwitchCycles))));
        }
        lastSwitchCycles = now;
        cpu->downcount -= (oldIdle || newIdle) ? kSwitchCostIdle : kSwitchCostThreads;
    }

    // The wait record outlives the wakeup and is cleared when the thread gets the CPU. Until then,
    // __KernelGetWaitID still finds it.
    thread->nt.waitType = 0;
    thread->nt.waitId = 0;
    // Calls queued while the thread was off the CPU can start now that its own registers are
    // loaded; starting earlier would save another thread's pc and ra.
    __KernelExecutePendingMipsCalls(thread, true);
}

void __KernelRunScheduler(const char *reason) {
    // Queueing a callback marks its thread ready, so it must come before the pick. These first two
    // steps run even when the check below forbids a switch.
    __KernelScanReadyCallbacks();
    CoreTiming::AdvanceSlice();
    if (__InInterruptContext() || !dispatchEnabled || !__InterruptsAllowed())
        return;
    if (Thread *next = __KernelPickNextReadyThread())
        __KernelChangeRunningThread(next, reason);
}

void __KernelRunSchedulerWithCallbacks(bool processCallbacks, const char *reason) {
    Thread *thread = currentThread;
    // Marks the thread as willing to take callbacks while it is off the CPU;
    // __KernelScanReadyCallbacks skips threads without the mark.
    if (processCallbacks && thread)
        thread->isProcessingCallbacks = true;
    __KernelRunScheduler(reason);
    // If the thread kept running, the mark is no longer needed. If it went into a wait, the mark
    // has to stay, and EndWait clears it on waking.
    if (processCallbacks && thread && thread == currentThread && thread->HasStatus(kThreadRunning))
        thread->isProcessingCallbacks = false;
}

// A direct switch from an idle thread to a chosen one, bypassing the queue order. True means the
// switch took place; threads that are missing or not ready just cause a reschedule request.
bool __KernelSwitchToThread(SceUID threadId, const char *reason) {
    if (!IsIdle(currentThreadId)) {
        ERROR_LOG(Kernel, "__KernelSwitchToThread used when already on a thread.");
        CompatReport::SendMessage("__KernelSwitchToThread used when already on a thread.");
        return false;
    }
    if (threadId == currentThreadId)
        return false;
    Thread *thread = LookUpThread(threadId);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelSwitchToThread: %x doesn't exist", threadId);
        CompatReport::SendMessage("__KernelSwitchToThread: %x doesn't exist", threadId);
        RequestReschedule("switch to deleted thread");
        return false;
    }
    if (!thread->HasStatus(kThreadReady | kThreadRunning)) {
        RequestReschedule("switch to waiting thread");
        return false;
    }
    if (currentThread && currentThread->HasStatus(kThreadRunning))
        __KernelMarkThreadReady(currentThread, currentThreadId, true);
    __KernelChangeRunningThread(thread, reason ? reason : "switch to thread");
    return true;
}

// Moves the CPU to the first idle thread. A running thread goes to the front of its queue, so it
// is the next of its priority to run.
bool __KernelLeaveThreadForIdle(const char *reason) {
    if (IsIdle(currentThreadId))
        return false;
    if (currentThread && currentThread->HasStatus(kThreadRunning))
        __KernelMarkThreadReady(currentThread, currentThreadId, true);
    Thread *idle = LookUpThread(idleThreadIds[0]);
    if (!idle) {
        ERROR_LOG(Kernel, "Unable to switch to idle thread.");
        return false;
    }
    SkipScratchFill();
    __KernelChangeRunningThread(idle, reason ? reason : "switch off thread");
    return true;
}

void _sceKernelIdle() {
    // Nobody has work, so emulated time is moved on before the scheduler looks again for a thread
    // that has become ready.
    CoreTiming::SkipIdleCycles(0);
    __KernelRunScheduler("idle");
}

// Waits

void __KernelSetWaitTypeHandlers(ThreadWaitKind waitType, WaitBeginCallbackFunc begin, WaitEndCallbackFunc end) {
    const uint32_t index = static_cast<uint32_t>(waitType);
    // A kind outside the table is ignored, and a second registration replaces the first.
    if (index < kThreadWaitKindCount)
        waitTypeFuncs[index] = {begin, end};
}

void __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind waitType, int eventType, bool releaseCancels) {
    const uint32_t index = static_cast<uint32_t>(waitType);
    if (index < kThreadWaitKindCount)
        waitTypeTimeoutEvents[index] = {eventType, releaseCancels};
}

namespace {

// What both ways into a wait do: the current thread leaves the ready queue and records the
// wait. False when there is no thread or dispatch is disabled (the thread goes on running).
bool RecordWaitOfCurrentThread(const char *caller, ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue,
                               uint32_t timeoutPtr) {
    Thread *thread = currentThread;
    if (!thread) {
        ERROR_LOG(Kernel, "%s: no current thread", caller);
        return false;
    }
    // A thread cannot be parked while switching is off, because nothing else could take the CPU.
    if (!dispatchEnabled) {
        WARN_LOG(Kernel, "Ignoring wait, dispatching disabled... right thing to do?");
        CompatReport::SendMessage("Ignoring wait, dispatching disabled... right thing to do?");
        return false;
    }
    thread->nt.waitId = waitId;
    thread->nt.waitType = static_cast<uint32_t>(waitType);
    // Suspension is independent of waiting and is kept; the Running and Ready bits are dropped.
    const uint32_t newStatus = kThreadWaiting | (thread->nt.status & kThreadSuspended);
    if (newStatus != thread->nt.status) {
        // Leaves the queue while the old status still shows whether the thread is in it.
        __KernelMarkThreadReady(thread, currentThreadId, false);
        thread->nt.status = newStatus;
    }
    if (newStatus == kThreadWaiting && waitType == ThreadWaitKind::None)
        ERROR_LOG(Kernel, "Waittype none not allowed here");
    thread->nt.numReleases++;
    thread->waitValue = waitValue;
    thread->timeoutPtr = timeoutPtr;
    return true;
}

}  // namespace

// Records the wait and requests the switch, which happens later and not within this call. If the
// wait is refused, no reschedule is requested and the caller carries on.
void __KernelEnterWait(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue, uint32_t timeoutPtr,
                       bool processCallbacks, const char *reason) {
    if (RecordWaitOfCurrentThread("__KernelEnterWait", waitType, waitId, waitValue, timeoutPtr))
        RequestRescheduleWithCallbacks(processCallbacks, reason ? reason : "started wait");
}

void __KernelEnterWaitWithCallbacks(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue,
                                    uint32_t timeoutPtr) {
    // The wait must be recorded before callbacks run, so that its begin hook can set it aside and
    // its end hook can take it up again.
    if (RecordWaitOfCurrentThread("__KernelEnterWaitWithCallbacks", waitType, waitId, waitValue, timeoutPtr))
        __KernelRunCurrentThreadCallbacks();
}

// Three outcomes: 0xFFFFFFFF for an unknown thread, 0 when it is in another kind of wait,
// otherwise the id of the object it waits for.
uint32_t __KernelGetWaitID(SceUID threadId, ThreadWaitKind waitType, uint32_t &error) {
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelGetWaitID ERROR: thread %i", threadId);
        return 0xFFFFFFFF;
    }
    return thread->nt.waitType == static_cast<uint32_t>(waitType) ? thread->nt.waitId : 0;
}

uint32_t __KernelGetWaitValue(SceUID threadId, uint32_t &error) {
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelGetWaitValue ERROR: thread %i", threadId);
        return 0;
    }
    return thread->waitValue;
}

uint32_t __KernelGetWaitTimeoutPtr(SceUID threadId, uint32_t &error) {
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelGetWaitTimeoutPtr ERROR: thread %i", threadId);
        return 0;
    }
    return thread->timeoutPtr;
}

// The quiet check for use on waiter lists: an unknown thread is simply false and is not logged.
// Both kind and id must match, since ids alone can coincide between kinds.
bool __KernelVerifyWait(SceUID threadId, ThreadWaitKind waitType, uint32_t waitId) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    return thread && thread->nt.waitType == static_cast<uint32_t>(waitType) && thread->nt.waitId == waitId;
}

// Strict order for sorting waiters: equal priorities give false. An unknown threadA counts as 0
// and sorts ahead, while an unknown threadB gives false.
bool __KernelThreadPriorityLess(SceUID threadA, SceUID threadB) {
    Thread *b = LookUpThread(threadB);
    if (!b)
        return false;
    Thread *a = LookUpThread(threadA);
    const int priorityA = a ? a->nt.currentPriority : 0;
    return priorityA < b->nt.currentPriority;
}

namespace {
// Clears the Wait bit and queues the thread unless something else holds it; the target of the
// result word: the CPU for the current thread, else the saved context.
uint32_t *EndWait(SceUID threadId, Thread *thread) {
    thread->nt.status &= ~kThreadWaiting;
    // A thread that was also suspended loses the Wait bit here but stays out of the queue.
    if (!thread->HasStatus(kThreadSuspended | kThreadDormant | kThreadDead | kThreadReady))
        __KernelMarkThreadReady(thread, threadId, true);
    thread->isProcessingCallbacks = false;
    return thread == currentThread ? CurrentCpuState->r : thread->context.r;
}
}  // namespace

// Ends a wait and sets the value the guest's call returns in v0. Timers are not cancelled and no
// reschedule is made; callers do both where needed.
uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint32_t result) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelResumeThreadFromWait(%d): bad thread: %08x", threadId, error);
        return error;
    }
    EndWait(threadId, thread)[2] = result;
    return 0;
}

uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint64_t result) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelResumeThreadFromWait(%d): bad thread: %08x", threadId, error);
        return error;
    }
    // The 64-bit result goes to v0 and v1, low word first: 0x100000002 gives v0 = 2 and v1 = 1.
    uint32_t *regs = EndWait(threadId, thread);
    regs[2] = static_cast<uint32_t>(result);
    regs[3] = static_cast<uint32_t>(result >> 32);
    return 0;
}

uint32_t __KernelReleaseThreadWait(SceUID threadId, uint32_t result) {
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(threadId, error);
    if (!thread)
        return error;
    const uint32_t type = thread->nt.waitType;
    // Kinds registered without releaseCancels keep their event running. For the others the guest
    // also gets its remaining time.
    if (type < kThreadWaitKindCount && waitTypeTimeoutEvents[type].releaseCancels)
        __KernelCancelWaitTimeout(threadId, thread->timeoutPtr, waitTypeTimeoutEvents[type].eventType);
    return __KernelResumeThreadFromWait(threadId, result);
}

// Stops a wait's timer and writes the microseconds left to the guest's timeout word. A null or
// invalid address skips the write but not the cancelling.
void __KernelCancelWaitTimeout(SceUID threadId, uint32_t timeoutPtr, int timeoutEvent) {
    if (!CoreTiming::GetEventType(timeoutEvent))
        return;
    const int64_t cyclesLeft = CoreTiming::CancelEvent(timeoutEvent, static_cast<uint32_t>(threadId));
    if (timeoutPtr == 0)
        return;
    // An event that is already due has nothing left.
    const uint32_t usLeft = cyclesLeft > 0 ? static_cast<uint32_t>(CoreTiming::CyclesToUs(cyclesLeft)) : 0;
    if (IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(usLeft, timeoutPtr);
}

int __KernelSleepCurrentThread(bool processCallbacks) {
    Thread *thread = currentThread;
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelSleepThread*(): bad current thread");
        CompatReport::SendMessage("sceKernelSleepThread*(): bad current thread");
        return -1;
    }
    // A wakeup that came earlier is used up instead of sleeping, so it is not lost.
    if (thread->nt.wakeupCount > 0) {
        thread->nt.wakeupCount--;
        DEBUG_LOG(Kernel, "wakeupCount decremented to %i", thread->nt.wakeupCount);
        return 0;
    }
    VERBOSE_LOG(Kernel, "sleeping");
    __KernelEnterWait(ThreadWaitKind::Sleep, 0, 0, 0, processCallbacks, "thread slept");
    return 0;
}

void __KernelDelayCurrentThread(uint64_t usec, bool processCallbacks, const char *reason) {
    const SceUID threadId = currentThreadId;
    // Adds 10 microseconds, with 210 as the minimum: 50 becomes 210, 200 becomes 210 and 1000
    // becomes 1010.
    const uint64_t delay = usec >= 200 ? usec + 10 : 210;
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(static_cast<int64_t>(delay)), eventScheduledWakeup,
                           static_cast<uint32_t>(threadId));
    // The wait id is the thread's own id, which WakeDelayedThread and DelayBeginCallback check.
    __KernelEnterWait(ThreadWaitKind::Delay, static_cast<uint32_t>(threadId), 0, 0, processCallbacks,
                      reason ? reason : "thread delayed");
}

// Guest calls

void __KernelQueueMipsCall(Thread *thread, uint32_t entry, MipsCallAction *afterAction, const uint32_t *args,
                           int numArgs, bool reschedAfter, SceUID cbId) {
    // Queues a guest function call for a thread, or starts it at once on the current one. It owns
    // afterAction from here on and frees it even when the call is refused.
    SkipScratchFill();
    if (numArgs < 0 || numArgs > 6) {
        SYS_ASSERT_MSG(Kernel, false, "MipsCalls can only take 6 args.");
        delete afterAction;
        return;
    }

    if (thread) {
        // Captures the thread's state as it is now, before the lines below change it, and hangs
        // the caller's action behind it. On return the state is restored first, then the caller's
        // action runs.
        MipsCallAction *made = __KernelMakeAction(actionAfterMipsCallType);
        if (ActionAfterMipsCall *after = static_cast<ActionAfterMipsCall *>(made)) {
            after->threadId = thread->GetUID();
            after->status = thread->nt.status;
            after->waitType = thread->nt.waitType;
            after->waitId = thread->nt.waitId;
            after->waitValue = thread->waitValue;
            after->timeoutPtr = thread->timeoutPtr;
            after->isProcessingCallbacks = thread->isProcessingCallbacks;
            after->currentCallbackId = thread->currentCallbackId;
            after->chainedAction = afterAction;
            afterAction = after;
        }
        if (thread->nt.waitType != 0) {
            // Just callbacks set the wait aside; a plain call with id 0 leaves the wait's timer
            // running. The hook reads waitType, so it comes before the line that clears it.
            if (cbId > 0)
                CallWaitBeginHook(thread);
            // While the call runs, the thread must not look like a waiter, or a signal could wake
            // it in the middle. ActionAfterMipsCall::run puts the type back.
            thread->nt.waitType = 0;
        }
        if (thread->nt.status != kThreadReady) {
            if (!dispatchEnabled && thread == currentThread) {
                ERROR_LOG(Kernel, "Dispatching suspended, not changing thread state");
            } else {
                // Even a waiting thread is made ready, because it has to get the CPU to run the
                // call.
                __KernelMarkThreadReady(thread, thread->GetUID(), true);
                thread->nt.status = kThreadReady;
            }
        }
    }

    MipsCall *call = new MipsCall();
    call->entryPoint = entry;
    for (int i = 0; i < numArgs; i++)
        call->args[i] = args[i];
    call->numArgs = numArgs;
    call->doAfter = afterAction;
    call->tag = "callAddress";
    call->cbId = cbId;
    const uint32_t callId = mipsCalls.Add(call);

    if ((!thread || thread == currentThread) && callbackDepth == 0) {
        Thread *current = currentThread;
        // The current thread may just have been marked ready above. The call starts on it right
        // now, so it leaves the queue and runs on.
        if (current && current->nt.status != kThreadRunning) {
            __KernelMarkThreadReady(current, currentThreadId, false);
            current->nt.status = kThreadRunning;
        }
        __KernelExecuteMipsCallOnCurrentThread(callId, reschedAfter);
    } else if (!thread) {
        WARN_LOG(Kernel, "Ignoring mispcall on NULL/deleted thread");
        // Deletes the call together with its action, since no thread is left to run it.
        delete mipsCalls.Pop(callId);
    } else {
        DEBUG_LOG(Kernel, "Making mipscall pending on thread");
        // Waits until the thread is switched in or its current call returns, whichever starts
        // pending calls first.
        thread->pendingMipsCalls.push_back(callId);
    }
}

void __KernelDoMipsCall(uint32_t entry, MipsCallAction *afterAction, const uint32_t *args, int numArgs,
                        bool reschedAfter) {
    __KernelQueueMipsCall(currentThread, entry, afterAction, args, numArgs, reschedAfter, 0);
}

void __KernelExecuteMipsCallOnCurrentThread(uint32_t callId, bool reschedAfter) {
    Thread *current = currentThread;
    if (!current) {
        ERROR_LOG(Kernel, "__KernelExecuteMipsCallOnCurrentThread(): Bad current thread");
        return;
    }
    if (callbackDepth > 0) {
        WARN_LOG(Kernel, "__KernelExecuteMipsCallOnCurrentThread(): Already in a callback!");
        CompatReport::SendMessage("__KernelExecuteMipsCallOnCurrentThread(): Already in a callback!");
    }
    DEBUG_LOG(Kernel, "Executing mipscall %i", callId);
    MipsCall *call = mipsCalls.Get(callId);
    if (!call)
        return;
    CpuState *cpu = CurrentCpuState;
    // Kept so that __KernelReturnFromMipsCall can resume the interrupted code. The previous call
    // id is kept too, which lets calls nest.
    call->savedPc = cpu->pc;
    call->savedRa = cpu->r[31];
    call->savedV0 = cpu->r[2];
    call->savedV1 = cpu->r[3];
    call->savedId = current->currentMipsCallId;
    call->reschedAfter = reschedAfter;

    cpu->pc = call->entryPoint;
    // The called function returns to the stub in the kernel block, not to the interrupted code.
    cpu->r[31] = mipsCallReturnAddr;
    current->currentMipsCallId = callId;
    // Arguments go into a0 onwards: a callback's three land in r4, r5 and r6.
    for (int i = 0; i < call->numArgs; i++)
        cpu->r[4 + i] = call->args[i];
    if (call->cbId != 0)
        callbackDepth++;
    callbackThreadId = currentThreadId;
}

// Starts the oldest pending call and leaves the rest for when it returns. True means the CPU now
// points at the called function, so the caller should not reschedule.
bool __KernelExecutePendingMipsCalls(Thread *thread, bool reschedAfter) {
    SYS_ASSERT_MSG(Kernel, thread == currentThread,
                   "__KernelExecutePendingMipsCalls() should be called only with the current thread.");
    if (!thread || thread != currentThread)
        return false;
    if (thread->pendingMipsCalls.empty() || callbackDepth != 0)
        return false;
    const uint32_t callId = thread->pendingMipsCalls.front();
    thread->pendingMipsCalls.pop_front();
    __KernelExecuteMipsCallOnCurrentThread(callId, reschedAfter);
    return true;
}

MipsCall *__KernelCurrentMipsCall() {
    return currentThread ? mipsCalls.Get(currentThread->currentMipsCallId) : nullptr;
}

void __KernelReturnFromMipsCall() {
    SkipScratchFill();
    Thread *current = currentThread;
    if (!current) {
        ERROR_LOG(Kernel, "__KernelReturnFromMipsCall(): Bad current thread");
        return;
    }
    CpuState *cpu = CurrentCpuState;
    // Leaves the manager at once, so the call belongs to this function until the delete at the
    // end.
    MipsCall *call = mipsCalls.Pop(current->currentMipsCallId);
    if (!call) {
        ERROR_LOG(Kernel, "__KernelReturnFromMipsCall(): no call %u on the thread", current->currentMipsCallId);
        return;
    }
    DEBUG_LOG(Kernel, "__KernelReturnFromMipsCall(), returned %08x", cpu->r[2]);
    // Runs before the registers are restored, since ActionAfterCallback::run reads the function's
    // return value from v0.
    if (call->doAfter) {
        call->doAfter->run(*call);
        delete call->doAfter;
        call->doAfter = nullptr;
    }
    cpu->pc = call->savedPc;
    cpu->r[31] = call->savedRa;
    cpu->r[2] = call->savedV0;
    cpu->r[3] = call->savedV1;
    current->currentMipsCallId = call->savedId;
    // Lowered after the actions, so a callback they queue has to wait in the pending list instead
    // of overwriting the registers about to be restored.
    if (call->cbId != 0 && callbackDepth > 0)
        callbackDepth--;
    callbackThreadId = 0;

    // If the actions queued another callback, waitType is 0 again and the hook waits for that one
    // to return. It comes after v0 is restored, because the hook may end the wait and write its
    // result there.
    if (current->nt.waitType != 0 && call->cbId != 0)
        CallWaitEndHook(current);

    if (!__KernelExecutePendingMipsCalls(current, call->reschedAfter)) {
        // A thread put back into its wait must give up the CPU even if no reschedule was asked
        // for.
        if (call->reschedAfter || !current->HasStatus(kThreadReady | kThreadRunning))
            __KernelRunScheduler("return from callback");
    }
    delete call;
}

// Callbacks

SceUID __KernelCreateCallback(const char *name, uint32_t entry, uint32_t commonArgument) {
    Callback *cb = new Callback();
    cb->nc.size = sizeof(CallbackStatusBlock);
    CopyName(cb->nc.name, name);
    // The callback belongs to the thread that creates it, and its function runs on that thread.
    cb->nc.threadId = currentThreadId;
    cb->nc.entrypoint = entry;
    cb->nc.commonArgument = commonArgument;
    const SceUID id = kernelObjects.Create(cb);
    if (id == 0) {
        delete cb;
        return 0;
    }
    if (currentThread)
        currentThread->callbacks.push_back(id);
    return id;
}

uint32_t __KernelDeleteCallback(SceUID cbId) {
    uint32_t error = 0;
    Callback *cb = kernelObjects.Get<Callback>(cbId, error);
    if (!cb)
        return error;
    if (Thread *owner = LookUpThread(cb->nc.threadId))
        __KernelDropWaitingThread(owner->callbacks, cbId);
    // A callback deleted while notified is still in the count and would keep the scans looking for
    // it.
    if (cb->nc.notifyCount != 0)
        readyCallbacksCount--;
    return kernelObjects.Destroy<Callback>(cbId);
}

// Notifications add up but only the latest argument is kept. After three of them the function
// receives 3 and the last argument, while readyCallbacksCount has risen by 1. Nothing runs yet;
// the scheduler's scan picks it up.
void __KernelNotifyCallback(SceUID cbId, uint32_t notifyArg) {
    Callback *cb = LookUpCallback(cbId);
    if (!cb) {
        ERROR_LOG(Kernel, "__KernelNotifyCallback - invalid callback %08x", static_cast<uint32_t>(cbId));
        return;
    }
    if (cb->nc.notifyCount == 0)
        readyCallbacksCount++;
    cb->nc.notifyCount++;
    cb->nc.notifyArg = notifyArg;
}

void __KernelRunCallbackOnThread(SceUID cbId, Thread *thread, bool reschedAfter) {
    Callback *cb = LookUpCallback(cbId);
    if (!cb) {
        ERROR_LOG(Kernel, "__KernelRunCallbackOnThread: Bad cbId %i", cbId);
        return;
    }
    DEBUG_LOG(Kernel, "__KernelRunCallbackOnThread: Turning callback %i into pending mipscall", cbId);
    // Copied before the count and argument are cleared, so notifications that arrive during the
    // call are collected for the next one. The caller lowers readyCallbacksCount.
    const uint32_t args[3] = {static_cast<uint32_t>(cb->nc.notifyCount), cb->nc.notifyArg, cb->nc.commonArgument};
    cb->nc.notifyCount = 0;
    cb->nc.notifyArg = 0;

    MipsCallAction *action = __KernelMakeAction(actionAfterCallbackType);
    if (action)
        static_cast<ActionAfterCallback *>(action)->cbId = cbId;
    else
        ERROR_LOG(Kernel, "Something went wrong creating a restore action for a callback.");
    __KernelQueueMipsCall(thread, cb->nc.entrypoint, action, args, 3, reschedAfter, cbId);
}

// Starts or queues at most one callback; ActionAfterCallback::run moves on to the next. force
// ignores the processing flag and also means no reschedule is requested for after the call.
bool __KernelTryThreadCallbacks(Thread *thread, bool force) {
    if (!thread || (!thread->isProcessingCallbacks && !force))
        return false;
    for (size_t i = 0; i < thread->callbacks.size(); i++) {
        const SceUID cbId = thread->callbacks[i];
        Callback *cb = LookUpCallback(cbId);
        if (cb && cb->nc.notifyCount != 0) {
            __KernelRunCallbackOnThread(cbId, thread, !force);
            readyCallbacksCount--;
            return true;
        }
    }
    return false;
}

namespace {
// Zero is the quick way out for the common case. A negative count is reported but still allows the
// scan, which looks at the callbacks themselves.
bool ReadyCountUsable() {
    if (readyCallbacksCount == 0)
        return false;
    if (readyCallbacksCount < 0) {
        ERROR_LOG(Kernel, "readyCallbacksCount became negative: %i", readyCallbacksCount);
        CompatReport::SendMessage("readyCallbacksCount became negative: %i", readyCallbacksCount);
    }
    return true;
}
}  // namespace

bool __KernelScanReadyCallbacks() {
    if (!ReadyCountUsable())
        return false;
    // Callbacks stay notified until a later scan if switching is off or another callback is
    // running.
    if (__InInterruptContext() || !dispatchEnabled || !__InterruptsAllowed() || callbackDepth > 0)
        return false;
    bool queued = false;
    // A callback may end a thread; walk a copy.
    const std::vector<SceUID> threads = threadList;
    for (SceUID id : threads) {
        if (Thread *thread = LookUpThread(id))
            queued = __KernelTryThreadCallbacks(thread, false) || queued;
    }
    if (queued && currentThread)
        return __KernelExecutePendingMipsCalls(currentThread, true);
    return false;
}

// Runs the current thread's first notified callback without regard to its processing flag, and
// asks for no reschedule afterwards.
bool __KernelRunCurrentThreadCallbacks() {
    if (!ReadyCountUsable())
        return false;
    Thread *current = currentThread;
    if (!current)
        return false;
    for (size_t i = 0; i < current->callbacks.size(); i++) {
        const SceUID cbId = current->callbacks[i];
        Callback *cb = LookUpCallback(cbId);
        if (cb && cb->nc.notifyCount != 0) {
            __KernelRunCallbackOnThread(cbId, current, false);
            readyCallbacksCount--;
            __KernelExecutePendingMipsCalls(current, false);
            return true;
        }
    }
    return false;
}

// A mere question: it starts nothing and leaves the counts alone.
bool __KernelCurrentHasReadyCallbacks() {
    if (readyCallbacksCount == 0 || !currentThread)
        return false;
    for (SceUID cbId : currentThread->callbacks) {
        Callback *cb = LookUpCallback(cbId);
        if (cb && cb->nc.notifyCount != 0)
            return true;
    }
    return false;
}

// Extended stacks

uint32_t sceKernelExtendThreadStack(uint32_t size, uint32_t entry, uint32_t entryParameter) {
    // Runs a function of the current thread on a freshly allocated stack; returning to the stub
    // brings the old stack back through __KernelReturnFromExtendStack.
    if (size < 512) {
        ERROR_LOG(Kernel, "%08x=sceKernelExtendThreadStack(%08x, %08x, %08x): stack size too small",
                  kErrorStackSizeTooSmall, size, entry, entryParameter);
        CompatReport::SendMessage("sceKernelExtendThreadStack(%08x, %08x, %08x): stack size too small", size, entry,
                                  entryParameter);
        return kErrorStackSizeTooSmall;
    }
    Thread *thread = currentThread;
    if (!thread) {
        ERROR_LOG(Kernel, "%08x=sceKernelExtendThreadStack(%08x, %08x, %08x): not on a thread?", 0xFFFFFFFFu, size,
                  entry, entryParameter);
        CompatReport::SendMessage("sceKernelExtendThreadStack(%08x, %08x, %08x): not on a thread?", size, entry,
                                  entryParameter);
        return 0xFFFFFFFF;
    }
    if (!thread->EnterExtendedStack(size)) {
        ERROR_LOG(Kernel, "%08x=sceKernelExtendThreadStack(%08x, %08x, %08x): could not allocate new stack",
                  kErrorNoMemory, size, entry, entryParameter);
        CompatReport::SendMessage("sceKernelExtendThreadStack(%08x, %08x, %08x): could not allocate new stack", size,
                                  entry, entryParameter);
        return kErrorNoMemory;
    }
    CpuState *cpu = CurrentCpuState;
    const uint32_t end = thread->currentStack.end;
    // The return state sits at the top of the new block, written after EnterExtendedStack has
    // filled it. With an end of 0x08901000, ra is at 0x08900FFC, sp at 0x08900FF8, pc at
    // 0x08900FF4, and the function starts with sp at 0x08900FF0.
    WriteGuestU32(cpu->r[31], end - 4);
    WriteGuestU32(cpu->r[29], end - 8);
    WriteGuestU32(cpu->pc, end - 12);
    cpu->pc = entry;
    cpu->r[4] = entryParameter;
    cpu->r[31] = extendReturnAddr;
    cpu->r[29] = end - 16;
    SkipScratchFill();
    return 0;
}

void __KernelReturnFromExtendStack() {
    SkipScratchFill();
    Thread *thread = currentThread;
    if (!thread) {
        ERROR_LOG(Kernel, "__KernelReturnFromExtendStack() - not on a thread?");
        CompatReport::SendMessage("__KernelReturnFromExtendStack() - not on a thread?");
        return;
    }
    // Read before LeaveExtendedStack, which releases this block and makes currentStack the
    // previous one. The offsets must match those in sceKernelExtendThreadStack.
    const uint32_t end = thread->currentStack.end;
    const uint32_t ra = ReadGuestU32(end - 4);
    const uint32_t sp = ReadGuestU32(end - 8);
    const uint32_t pc = ReadGuestU32(end - 12);
    if (!thread->LeaveExtendedStack()) {
        ERROR_LOG(Kernel, "__KernelReturnFromExtendStack() - no stack to restore?");
        CompatReport::SendMessage("__KernelReturnFromExtendStack() - no stack to restore?");
        return;
    }
    DEBUG_LOG(Kernel, "__KernelReturnFromExtendStack()");
    CpuState *cpu = CurrentCpuState;
    cpu->r[31] = ra;
    cpu->r[29] = sp;
    cpu->pc = pc;
}
