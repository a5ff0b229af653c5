// The thread manager's guest functions and the tables that reach them: "ThreadManForUser",
// "ThreadManForKernel", "LoadExecForUser" and "LoadExecForKernel".

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ThreadQueueList.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelAlarm.h"
#include "Core/HLE/sceKernelEventFlag.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMbx.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelMsgPipe.h"
#include "Core/HLE/sceKernelMutex.h"
#include "Core/HLE/sceKernelSemaphore.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceKernelTime.h"
#include "Core/HLE/sceKernelVTimer.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

namespace {

// Guest-visible results. Functions that return int cast these to a negative number, so a guest can
// tell an error from an id, a count or a status by its sign; functions that return uint32_t pass
// them on as they are.
constexpr uint32_t kErrorIllegalPriority = 0x80020193;
constexpr uint32_t kErrorIllegalAttr = 0x80020191;
// One value serves two kinds of refusal here: an id buffer that lies outside guest memory, and an
// object or parameter of an unacceptable kind. sceKernelRegisterExitCallback also returns it for a
// bad id on newer SDK versions.
constexpr uint32_t kErrorIllegalMemoryOrType = 0x800200D2;
constexpr uint32_t kErrorThreadAlreadySuspended = 0x800201A3;
constexpr uint32_t kErrorThreadNotSuspended = 0x800201A5;
constexpr uint32_t kErrorNotWaiting = 0x800201A6;
constexpr uint32_t kErrorIllegalSize = 0x800201BC;
constexpr uint32_t kErrorIllegalType = 0x800201BB;
// Answer of the two dispatch calls while guest interrupts are off. It differs from
// kErrorDispatchSuspended, with which WaitThreadEnd answers both for suspended dispatch and for
// disabled interrupts.
constexpr uint32_t kErrorInterruptsDisabled = 0x80020066;
// The exit status of a thread ended from outside.
constexpr uint32_t kExitStatusTerminated = 0x800201AC;

// Both ends are included. Thread creation clamps a priority into this range, while the priority
// change and the queue rotation refuse one outside it.
constexpr uint32_t kMinPriority = 8;
constexpr uint32_t kMaxPriority = 119;

// The cast turns a negative priority into a large number, which then fails the upper bound: -1
// becomes 0xFFFFFFFF, far above 119. Zero fails too, so callers that give 0 the meaning "current
// priority" must replace it before they ask here.
bool IsUserPriority(int priority) {
    return static_cast<uint32_t>(priority) >= kMinPriority && static_cast<uint32_t>(priority) <= kMaxPriority;
}

// On a miss the result is null and error holds the code to hand to the guest. The pointer is
// borrowed from the object table and must not be used after the thread has been destroyed.
Thread *FindThread(SceUID id, uint32_t &error) {
    return kernelObjects.Get<Thread>(id, error);
}

// Turns the guest's shorthand 0 into the running thread's id. When no thread runs the result is
// still 0, so the lookup that follows has to deal with it. Log lines keep the number the guest
// passed.
SceUID OrCurrent(int threadId) {
    return threadId == 0 ? __KernelCurrentThreadId() : threadId;
}

// Guards calls that a thread may not aim at itself, whether it names itself by its id or by 0.
// Callers differ in the error they return for it: sceKernelDeleteThread says "not dormant", the
// others say "illegal thread id".
bool IsCurrentOrZero(int threadId) {
    return threadId == 0 || threadId == __KernelCurrentThreadId();
}

// Returns a reference into the live CPU state, so an assignment changes the guest's register at
// once. Register 2 is V0, where the guest expects a function's result.
uint32_t &Reg(int n) {
    return CurrentCpuState->r[n];
}

// The 44-byte run status record.
#pragma pack(push, 4)
struct ThreadRunStatusBlock {
    uint32_t size;
    uint32_t status;
    int32_t currentPriority;
    uint32_t waitType;
    uint32_t waitId;
    int32_t wakeupCount;
    // Starts at offset 24, after six 4-byte fields. Together with the three counters behind it
    // that makes 24 + 8 + 12 = 44 bytes.
    uint64_t runForClocks;
    uint32_t numInterruptPreempts;
    uint32_t numThreadPreempts;
    uint32_t numReleases;
};
#pragma pack(pop)
// Without the 4-byte packing, a compiler that aligns uint64_t to 8 would pad the end and give 48
// bytes. The record is copied to the guest in one piece, so that padding would overwrite 4 bytes
// behind the guest's buffer.
static_assert(sizeof(ThreadRunStatusBlock) == 44);

// The delay is a 64-bit value in guest memory, used as microseconds. Unlike DelayByUsec, a value
// of 0 gets no special case here and goes through the normal delay, with its minimum length. A
// pointer without 8 readable bytes gives -1 and the thread doesn't wait.
int DelayBySysClock(uint32_t clockPtr, bool processCallbacks, const char *name) {
    if (!IsValidGuestRange(clockPtr, 8)) {
        ERROR_LOG(Kernel, "%s(%08x) - bad pointer", name, clockPtr);
        return -1;
    }
    __KernelDelayCurrentThread(ReadGuestU64(clockPtr), processCallbacks, "thread delayed");
    return 0;
}

// A delay of 0 is a plain yield: the thread stays runnable and a reschedule is requested. Any
// other value puts it into a wait; usec = 1, for instance, is lengthened to the 210 minimum. The
// 2000 cycles are charged in both cases.
int DelayByUsec(uint32_t usec, bool processCallbacks) {
    ChargeCycles(2000);
    if (usec == 0)
        RequestReschedule("thread delayed");
    else
        __KernelDelayCurrentThread(usec, processCallbacks, "thread delayed");
    return 0;
}

// Shared by the plain and the CB form. The checks run in a fixed order that decides which error
// the guest sees: own id, then dispatch or interrupts off, then interrupt context, then an unknown
// id. They come first because past them the function queues an event and changes the target's
// waiter list, which a later refusal would have to undo.
int WaitThreadEnd(int threadId, uint32_t timeoutPtr, bool processCallbacks, const char *name) {
    if (IsCurrentOrZero(threadId))
        return static_cast<int>(kErrorIllegalThreadId);
    if (!__KernelIsDispatchEnabled() || !__InterruptsAllowed())
        return static_cast<int>(kErrorDispatchSuspended);
    if (__InInterruptContext())
        return static_cast<int>(kErrorInInterrupt);
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "%s - bad thread %i", name, threadId);
        return static_cast<int>(error);
    }
    // A dormant target has nothing left to wait for, so its exit status is returned at once. A
    // thread that was created but not yet started is dormant too and reports
    // kExitStatusNotStarted.
    if (thread->nt.status == kThreadDormant) {
        if (processCallbacks) {
            // No wait is entered on this path, so the CB form has to open the door for callbacks
            // itself: it marks the thread as processing them and asks for a check. Without this a
            // guest that polls finished threads with the CB call would get no callbacks from it.
            if (Thread *current = __KernelCurrentThread())
                current->isProcessingCallbacks = true;
            RequestCallbackCheck();
        }
        return static_cast<int>(thread->nt.exitStatus);
    }
    const SceUID me = __KernelCurrentThreadId();
    // The timeout word holds microseconds. The event carries the waiting thread's id, not the
    // target's, since the handler must know whom to wake. When the pointer is 0 or unreadable no
    // event is queued and the wait has no deadline.
    if (IsValidGuestRange(timeoutPtr, 4))
        CoreTiming::QueueEvent(CoreTiming::UsToCycles(ReadGuestU32(timeoutPtr)), __KernelThreadEndTimeoutEvent(),
                               static_cast<uint32_t>(me));
    // A thread is listed once at most, even if an earlier wait left its id in the list, so that
    // the end of the target doesn't treat the same waiter twice.
    if (std::find(thread->waitingThreads.begin(), thread->waitingThreads.end(), me) == thread->waitingThreads.end())
        thread->waitingThreads.push_back(me);
    // The target's id becomes the wait id, which ties the wait to this one thread. It has to be
    // the same id whose waitingThreads list was just extended, or the two records of the wait
    // would disagree.
    __KernelEnterWait(ThreadWaitKind::ThreadEnd, static_cast<uint32_t>(threadId), 0, timeoutPtr, processCallbacks,
                      "thread wait end");
    // This value isn't the answer to the wait. It stays in V0 while the thread waits and is
    // replaced by the result given when the wait ends. For a target that is still running it is
    // normally kExitStatusRunning.
    return static_cast<int>(thread->nt.exitStatus);
}

// The thread leaves the queue of its priority, if it is in one.
void UnqueueThread(SceUID id, int priority) {
    // The priority passed in must be the one the thread was queued under. The queues are kept per
    // priority, so after currentPriority has changed the thread could no longer be found through
    // it. A priority whose queue was not linked yet is skipped.
    if (threadReadyQueue.IsLinked(priority))
        threadReadyQueue.Erase(priority, id);
}

// Links the queue of a priority before a thread is pushed to it. A queue that exists is left alone
// with the threads in it, so the call can be repeated.
void EnsureQueue(int priority) {
    if (!threadReadyQueue.IsLinked(priority))
        threadReadyQueue.EnsureQueue(priority);
}

// Types 64 to 67 ask for sleeping, delayed, suspended and dormant threads. The status bits are
// tested one at a time, so a thread that is both waiting in a sleep and suspended (4 + 8 = 12)
// matches 64 as well as 66.
bool ThreadMatchesListType(const Thread &thread, SceUID id, uint32_t type) {
    const ThreadStatusBlock &nt = thread.nt;
    const bool waiting = (nt.status & kThreadWaiting) != 0;
    switch (type) {
    case 64:
        // Sleep waits carry the wait id 0, and sceKernelWakeupThread applies the same test. Both
        // places must agree on what counts as a sleeping thread.
        return waiting && nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Sleep) && nt.waitId == 0;
    case 65:
        // A delay carries the thread's own id as its wait id. A wait of the delay kind with
        // another id is not listed.
        return waiting && nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Delay) &&
               nt.waitId == static_cast<uint32_t>(id);
    case 66:
        return (nt.status & kThreadSuspended) != 0;
    // Stands for type 67, because sceKernelGetThreadmanIdList lets just 64 to 67 through. Another
    // type added there needs its own case, or it would list dormant threads.
    default:
        return (nt.status & kThreadDormant) != 0;
    }
}

// Adds one log line, under the guest function's name, to the failed lookup. As with FindThread,
// null means that error holds the code for the guest.
Callback *FindCallback(int cbId, uint32_t &error, const char *name) {
    Callback *cb = kernelObjects.Get<Callback>(cbId, error);
    if (!cb)
        ERROR_LOG(Kernel, "%s(%i): bad cbId", name, cbId);
    return cb;
}

}  // namespace

// Thread life

int __KernelCreateThread(const char *name, SceUID moduleId, uint32_t entry, uint32_t priority, int stackSize,
                         uint32_t attr, uint32_t optionAddr) {
    // The arguments are checked before anything is allocated, so a refused call leaves no thread
    // and no stack behind. The order matters when several are wrong: a null name wins over a small
    // stack, a small stack over a bad entry, a bad entry over bad attributes.
    if (!name) {
        ERROR_LOG(Kernel, "sceKernelCreateThread(): NULL thread name");
        CompatReport::SendMessage("NULL thread name");
        return static_cast<int>(kErrorNoName);
    }
    // 0x200 is the smallest stack accepted: 0x1FF is refused, 0x200 passes. The size is handed on
    // unrounded; rounding up is left to the stack reservation.
    if (static_cast<uint32_t>(stackSize) < 0x200) {
        WARN_LOG(Kernel, "sceKernelCreateThread(name=%s): bogus thread stack size %08x", name, stackSize);
        CompatReport::SendMessage("bogus thread stack size %08x", stackSize);
        return static_cast<int>(kErrorStackSizeTooSmall);
    }
    // A bad priority is reported but doesn't fail the call. It is moved to the nearer end of the
    // range: 5 becomes 8 and 200 becomes 119. A negative guest value arrives here as a huge
    // unsigned number and so ends at 119.
    if (priority < kMinPriority || priority > kMaxPriority) {
        WARN_LOG(Kernel, "sceKernelCreateThread(name=%s): bogus priority %08x", name, priority);
        CompatReport::SendMessage("sceKernelCreateThread(name=%s): bogus priority %08x", name, priority);
        priority = priority < kMinPriority ? kMinPriority : kMaxPriority;
    }
    // An entry of 0 passes this check on purpose of the first condition; other entries must
    // translate to guest memory.
    if (entry != 0 && !IsValidGuestAddress(entry)) {
        ERROR_LOG(Kernel, "sceKernelCreateThread(name=%s): invalid thread entry %08x", name, entry);
        CompatReport::SendMessage("invalid thread entry %08x", entry);
        return static_cast<int>(kErrorIllegalArgument);
    }
    // Any one of these bits refuses the creation. The second mask, below, covers more bits but
    // merely reports them, and creation goes on. The VFPU bit 0x4000 and the three stack bits
    // 0x100000, 0x200000 and 0x400000 are in neither mask and pass silently.
    if (attr & 0x070F9F00) {
        WARN_LOG(Kernel, "sceKernelCreateThread(name=%s): illegal thread attributes %08x", name, attr);
        CompatReport::SendMessage("illegal thread attributes %08x", attr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    if (attr & 0x7F8FAFFF) {
        WARN_LOG(Kernel, "sceKernelCreateThread(name=%s): unsupported attributes %08x", name, attr);
        CompatReport::SendMessage("sceKernelCreateThread(name=%s): unsupported attributes %08x", name, attr);
    }
    // Drops the bits 0x78800000 and marks the thread as a user thread. An attr of 0x00004000
    // (VFPU) is stored as 0x80004000, which is what a later status query shows.
    if (!(attr & kThreadAttrKernel))
        attr = (attr & 0x877FFFFF) | kThreadAttrUser;

    SceUID id = 0;
    // Fills in id through its reference parameter. A null result means that the stack could not be
    // reserved, and then no thread exists, so there is nothing to clean up here.
    if (!__KernelBuildThread(id, moduleId, name, entry, static_cast<int>(priority), static_cast<uint32_t>(stackSize),
                             attr)) {
        ERROR_LOG(Kernel, "sceKernelCreateThread(name=%s): out of memory, %08x stack requested", name, stackSize);
        CompatReport::SendMessage("out of memory, %08x stack requested", stackSize);
        return static_cast<int>(kErrorNoMemory);
    }
    // The option block is not read. A guest that passes one gets a report and an ordinary thread.
    if (optionAddr != 0) {
        WARN_LOG(Kernel, "sceKernelCreateThread(name=%s): unsupported options parameter %08x", name, optionAddr);
        CompatReport::SendMessage("sceKernelCreateThread(name=%s): unsupported options parameter %08x", name,
                                  optionAddr);
    }
    // A successful creation turns thread dispatch back on, even if the guest had suspended it
    // before. It comes ahead of the reschedule request, since a switch is not possible while
    // dispatch is off. The failing paths above leave the flag as it was.
    __KernelSetDispatchEnabled(true);
    ChargeCycles(32000);
    RequestReschedule("thread created");
    return id;
}

int sceKernelCreateThread(const char *name, uint32_t entry, uint32_t priority, int stackSize, uint32_t attr,
                          uint32_t optionAddr) {
    // The new thread belongs to the module of the thread that creates it. Code that creates a
    // thread for another module calls __KernelCreateThread directly.
    return __KernelCreateThread(name, __KernelCurrentThreadModule(), entry, priority, stackSize, attr, optionAddr);
}

int sceKernelStartThread(int threadId, int argSize, uint32_t argPtr) {
    // False means that the arguments are not forced, in contrast to launches made by the kernel
    // itself. Whether the thread may be started at all is decided behind this call, and its error
    // is passed on to the guest unchanged.
    const uint32_t result = __KernelLaunchThreadChecked(threadId, argSize, argPtr, false);
    INFO_LOG(Kernel, "%08x=sceKernelStartThread(%d, %d, %08x)", result, threadId, argSize, argPtr);
    return static_cast<int>(result);
}

// Stops the running thread but keeps its object, so that others can still read the exit status or
// start it again. sceKernelExitDeleteThread is the form that removes it.
void sceKernelExitThread(int exitStatus) {
    Thread *current = __KernelCurrentThread();
    SYS_ASSERT_MSG(Kernel, current != nullptr, "Exited from a NULL thread.");
    // The assertion may let execution go on, so the null case is handled again before a thread is
    // stopped.
    if (!current)
        return;
    INFO_LOG(Kernel, "sceKernelExitThread(%d)", exitStatus);
    __KernelStopThread(__KernelCurrentThreadId(), static_cast<uint32_t>(exitStatus));
    // Stopping the thread doesn't by itself move the CPU to another one. Without this request the
    // guest code of the stopped thread would run on after the call.
    RequestReschedule("thread exited");
}

// Does the same work as sceKernelExitThread, but reports the call as unexpected. The guest can
// reach it through its own row at the end of the table.
void _sceKernelExitThread(int exitStatus) {
    Thread *current = __KernelCurrentThread();
    SYS_ASSERT_MSG(Kernel, current != nullptr, "_Exited from a NULL thread.");
    if (!current)
        return;
    ERROR_LOG(Kernel, "_sceKernelExitThread(%d): should not be called directly", exitStatus);
    CompatReport::SendMessage("_sceKernelExitThread(%d): should not be called directly", exitStatus);
    __KernelStopThread(__KernelCurrentThreadId(), static_cast<uint32_t>(exitStatus));
    RequestReschedule("thread _exited");
}

void sceKernelExitDeleteThread(int exitStatus) {
    if (!__KernelCurrentThread()) {
        ERROR_LOG(Kernel, "sceKernelExitDeleteThread(%d) ERROR - could not find myself!", exitStatus);
        CompatReport::SendMessage("sceKernelExitDeleteThread(%d) ERROR - could not find myself!", exitStatus);
        return;
    }
    INFO_LOG(Kernel, "sceKernelExitDeleteThread(%d)", exitStatus);
    // The thread object is gone after this line, which is why the rest of the function works
    // without a Thread pointer.
    __KernelDestroyThread(__KernelCurrentThreadId(), static_cast<uint32_t>(exitStatus), "thread exited with delete");
    // A thread can exit from inside one of its callbacks. That guest call then never returns to
    // lower the depth, so it is set to 0 here; a depth left above 0 would make the kernel believe
    // that a callback is still running.
    __KernelSetCallbackDepth(0);
    RequestReschedule("thread exited with delete");
}

int sceKernelTerminateThread(int threadId) {
    // Programs built for an SDK older than 0x03080000 may terminate a thread from an interrupt
    // handler. The version test keeps that working and refuses it for newer programs.
    if (__InInterruptContext() && sceKernelGetCompiledSdkVersion() >= 0x03080000) {
        WARN_LOG(Kernel, "sceKernelTerminateThread(%i): in interrupt", threadId);
        return static_cast<int>(kErrorInInterrupt);
    }
    if (IsCurrentOrZero(threadId)) {
        ERROR_LOG(Kernel, "sceKernelTerminateThread(%i): cannot terminate current thread", threadId);
        return static_cast<int>(kErrorIllegalThreadId);
    }
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelTerminateThread(%i): thread doesn't exist", threadId);
        return static_cast<int>(error);
    }
    // Terminating a stopped thread is an error here, whereas sceKernelTerminateDeleteThread has no
    // such check and accepts a dormant thread.
    if (thread->HasStatus(kThreadDormant)) {
        ERROR_LOG(Kernel, "sceKernelTerminateThread(%i): already stopped", threadId);
        return static_cast<int>(kErrorThreadIsDormant);
    }
    INFO_LOG(Kernel, "sceKernelTerminateThread(%i)", threadId);
    // The thread pointer stays usable after this, as a stop doesn't destroy the object. Threads
    // waiting for its end are served by the stop, and the recorded exit status tells them that it
    // was ended from outside.
    __KernelStopThread(threadId, kExitStatusTerminated);
    // A restart begins with the priority given at creation. The reset comes after the stop because
    // ready queues are found by currentPriority: changing it for a thread that is still queued
    // would leave its id in the queue of the old priority.
    thread->nt.currentPriority = thread->nt.initialPriority;
    return 0;
}

int sceKernelTerminateDeleteThread(int threadId) {
    if (IsCurrentOrZero(threadId)) {
        ERROR_LOG(Kernel, "sceKernelTerminateDeleteThread(%i): cannot terminate current thread", threadId);
        return static_cast<int>(kErrorIllegalThreadId);
    }
    uint32_t error = 0;
    // The lookup serves just to log and return the error. Its pointer is not kept, since the next
    // step destroys the thread.
    if (!FindThread(threadId, error)) {
        ERROR_LOG(Kernel, "sceKernelTerminateDeleteThread(%i): thread doesn't exist", threadId);
        return static_cast<int>(error);
    }
    INFO_LOG(Kernel, "sceKernelTerminateDeleteThread(%i)", threadId);
    // Stops the thread if need be and removes it in one call, with the same exit status as a plain
    // termination. The result of the destruction goes back to the guest.
    return static_cast<int>(__KernelDestroyThread(threadId, kExitStatusTerminated, "thread terminated with delete"));
}

int sceKernelDeleteThread(int threadId) {
    if (IsCurrentOrZero(threadId)) {
        // The running thread can't be dormant, so the answer is the same as for any other thread
        // that has not stopped.
        ERROR_LOG(Kernel, "sceKernelDeleteThread(%i): cannot delete current thread", threadId);
        return static_cast<int>(kErrorThreadNotDormant);
    }
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelDeleteThread(%i): thread doesn't exist", threadId);
        return static_cast<int>(error);
    }
    // Deleting is allowed for stopped threads alone. This keeps the stack from being released
    // under a thread that still runs or waits on it.
    if (!thread->HasStatus(kThreadDormant)) {
        ERROR_LOG(Kernel, "sceKernelDeleteThread(%i): thread not dormant", threadId);
        return static_cast<int>(kErrorThreadNotDormant);
    }
    return static_cast<int>(__KernelDestroyThread(threadId, kExitStatusTerminated, "thread deleted"));
}

// Sleeping, waking and delays

int sceKernelSleepThread() {
    // False and true, here and in the CB form below, decide whether notified callbacks may run
    // while the thread sleeps. A wake-up counted earlier ends either call at once, without a wait.
    return __KernelSleepCurrentThread(false);
}

int sceKernelSleepThreadCB() {
    return __KernelSleepCurrentThread(true);
}

int sceKernelWakeupThread(int threadId) {
    // Unlike most calls here, 0 is not taken as the running thread; it goes to the lookup as an
    // ordinary id.
    if (threadId == __KernelCurrentThreadId()) {
        WARN_LOG(Kernel, "sceKernelWakeupThread(%i): unable to wakeup current thread", threadId);
        return static_cast<int>(kErrorIllegalThreadId);
    }
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelWakeupThread(%i): bad thread id", threadId);
        return static_cast<int>(error);
    }
    // All three conditions are needed. A thread that waits for something else, such as a
    // semaphore, must not be released by a wake-up; for it the wake-up is counted instead.
    if (thread->HasStatus(kThreadWaiting) && thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Sleep) &&
        thread->nt.waitId == 0) {
        // The sleeping call's own result becomes 0. The reschedule that follows lets the woken
        // thread take over at once if its priority calls for it.
        __KernelResumeThreadFromWait(threadId, 0);
        RequestReschedule("thread woken up");
        return 0;
    }
    // The wake-up is saved for the next sleep. If a thread is woken twice while it runs, the count
    // is 2 and its next sleep returns without waiting. The count also grows for suspended and
    // dormant threads, since no status is checked here.
    thread->nt.wakeupCount++;
    DEBUG_LOG(Kernel, "sceKernelWakeupThread(%i): wakeupCount incremented to %i", threadId, thread->nt.wakeupCount);
    return 0;
}

int sceKernelCancelWakeupThread(int threadId) {
    const SceUID id = OrCurrent(threadId);
    uint32_t error = 0;
    Thread *thread = FindThread(id, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelCancelWakeupThread(%i): bad thread id", threadId);
        return static_cast<int>(error);
    }
    // The old count is read before it is cleared, because it is the guest's result. After three
    // saved wake-ups the call returns 3, and a second call returns 0.
    const int count = thread->nt.wakeupCount;
    thread->nt.wakeupCount = 0;
    DEBUG_LOG(Kernel, "%i=sceKernelCancelWakeupThread(%i): wakeupCount reset to 0", count, threadId);
    return count;
}

int sceKernelDelayThread(uint32_t usec) {
    return DelayByUsec(usec, false);
}

int sceKernelDelayThreadCB(uint32_t usec) {
    return DelayByUsec(usec, true);
}

int sceKernelDelaySysClockThread(uint32_t clockPtr) {
    return DelayBySysClock(clockPtr, false, "sceKernelDelaySysClockThread");
}

int sceKernelDelaySysClockThreadCB(uint32_t clockPtr) {
    return DelayBySysClock(clockPtr, true, "sceKernelDelaySysClockThreadCB");
}

int sceKernelWaitThreadEnd(int threadId, uint32_t timeoutPtr) {
    return WaitThreadEnd(threadId, timeoutPtr, false, "sceKernelWaitThreadEnd");
}

int sceKernelWaitThreadEndCB(int threadId, uint32_t timeoutPtr) {
    return WaitThreadEnd(threadId, timeoutPtr, true, "sceKernelWaitThreadEndCB");
}

// Ends another thread's wait from outside, whatever it waits for, apart from the two kinds refused
// below. The waiting call then returns kErrorWaitReleased in its own thread, while this call
// returns 0.
int sceKernelReleaseWaitThread(int threadId) {
    // Just a report: the release goes on when a callback is running.
    if (__KernelCallbackDepth() > 0) {
        WARN_LOG(Kernel, "UNTESTED sceKernelReleaseWaitThread() might not do the right thing in a callback");
        CompatReport::SendMessage("UNTESTED sceKernelReleaseWaitThread() might not do the right thing in a callback");
    }
    if (IsCurrentOrZero(threadId))
        return static_cast<int>(kErrorIllegalThreadId);
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelReleaseWaitThread - bad thread %i", threadId);
        return static_cast<int>(error);
    }
    // Tests the bit rather than the whole status, so a thread that is waiting and suspended can be
    // released too. A dormant or ready thread is refused.
    if (!thread->HasStatus(kThreadWaiting))
        return static_cast<int>(kErrorNotWaiting);
    // Separate keys, so that the first report about one kind of wait doesn't silence the first
    // report about the other.
    static const char *const kDelayKey = "rwt_delay";
    static const char *const kModuleKey = "rwt_sm";
    // These waits belong to the emulator's own delays, not to a wait the guest asked for. The
    // guest is told that the thread isn't waiting, the same answer as for a running thread. The
    // refusal happens each time, the report just once.
    if (thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::HleDelay)) {
        if (CompatReport::IsFirstReport(kDelayKey)) {
            WARN_LOG(Kernel, "sceKernelReleaseWaitThread(): Refusing to wake HLE-delayed thread, right thing to do?");
            CompatReport::SendMessage(
                "sceKernelReleaseWaitThread(): Refusing to wake HLE-delayed thread, right thing to do?");
        }
        return static_cast<int>(kErrorNotWaiting);
    }
    // A thread in this wait depends on a module's start to finish, so it is refused in the same
    // way as the delay above.
    if (thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Module)) {
        if (CompatReport::IsFirstReport(kModuleKey)) {
            WARN_LOG(Kernel, "sceKernelReleaseWaitThread(): Refusing to wake start_module thread, right thing to do?");
            CompatReport::SendMessage(
                "sceKernelReleaseWaitThread(): Refusing to wake start_module thread, right thing to do?");
        }
        return static_cast<int>(kErrorNotWaiting);
    }
    // Used instead of __KernelResumeThreadFromWait because this form also cancels the timeout
    // event of the wait's kind. A timeout left pending could fire later and end a different wait
    // of the same thread.
    __KernelReleaseThreadWait(threadId, kErrorWaitReleased);
    RequestReschedule("thread released from wait");
    return 0;
}

// Suspension, priority and dispatch

int sceKernelSuspendThread(int threadId) {
    if (IsCurrentOrZero(threadId))
        return static_cast<int>(kErrorIllegalThreadId);
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread)
        return static_cast<int>(error);
    if (thread->HasStatus(kThreadDormant))
        return static_cast<int>(kErrorThreadIsDormant);
    if (thread->HasStatus(kThreadSuspended))
        return static_cast<int>(kErrorThreadAlreadySuspended);
    // The thread leaves the ready queue first, so the scheduler can't pick it any more, and the
    // status word follows. A waiting thread keeps its wait: its status 4 becomes 4 + 8 = 12, and
    // its wait id and timeout are not touched.
    __KernelMarkThreadReady(thread, threadId, false);
    thread->nt.status = (thread->nt.status & ~kThreadReady) | kThreadSuspended;
    return 0;
}

int sceKernelResumeThread(int threadId) {
    if (IsCurrentOrZero(threadId)) {
        ERROR_LOG(Kernel, "sceKernelResumeThread(%i): cannot resume current thread", threadId);
        return static_cast<int>(kErrorIllegalThreadId);
    }
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread)
        return static_cast<int>(error);
    if (!thread->HasStatus(kThreadSuspended))
        return static_cast<int>(kErrorThreadNotSuspended);
    // Suspension and waiting are independent. A thread that was merely suspended goes from 8 to 0
    // and is made ready; one that also waits goes from 12 to 4 and stays out of the queues until
    // its wait ends. Testing for 0 after the bit is cleared tells the two apart.
    thread->nt.status &= ~kThreadSuspended;
    if (thread->nt.status == 0)
        __KernelMarkThreadReady(thread, threadId, true);
    // No reschedule is requested here, so the resumed thread gets its turn at the next one, even
    // if it has the better priority.
    return 0;
}

int sceKernelChangeThreadPriority(int threadId, int priority) {
    const SceUID id = OrCurrent(threadId);
    // A priority of 0 means that of the calling thread, not that of the target. If the caller runs
    // at 32 and the target at 40, the target moves to 32. Without a current thread the 0 stays and
    // is refused by the range check further down, provided that the target exists and is not
    // dormant.
    if (priority == 0) {
        if (Thread *current = __KernelCurrentThread()) {
            priority = current->nt.currentPriority;
        } else {
            ERROR_LOG(Kernel, "sceKernelChangeThreadPriority(%i, %i): no current thread?", threadId, priority);
            CompatReport::SendMessage("sceKernelChangeThreadPriority(%i, %i): no current thread?", threadId,
                                      priority);
        }
    }
    uint32_t error = 0;
    Thread *thread = FindThread(id, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelChangeThreadPriority(%i, %i): thread not found", threadId, priority);
        return static_cast<int>(error);
    }
    if (thread->HasStatus(kThreadDormant))
        return static_cast<int>(kErrorThreadIsDormant);
    if (!IsUserPriority(priority))
        return static_cast<int>(kErrorIllegalPriority);

    // The order matters: the thread leaves its old queue while currentPriority still names it,
    // then the field changes, then the new queue is linked and filled. Swapping the first two
    // steps would search the wrong queue and leave a stale entry in the old one.
    UnqueueThread(id, thread->nt.currentPriority);
    thread->nt.currentPriority = priority;
    EnsureQueue(priority);
    // The running thread isn't in a queue. It is turned into a ready one here so that the next
    // step queues it and the reschedule below can weigh it against the others at its new priority.
    // A waiting or suspended thread just gets the new number and is queued when it becomes ready.
    if (thread->HasStatus(kThreadRunning))
        thread->nt.status = (thread->nt.status & ~kThreadRunning) | kThreadReady;
    if (thread->HasStatus(kThreadReady))
        threadReadyQueue.PushBack(priority, id);
    ChargeCycles(450);
    RequestReschedule("change thread priority");
    return 0;
}

// Gives the next thread of one priority its turn. With A running at 32 and B, C queued there, the
// queue becomes B, C, A and B is next. If A runs at another priority, B, C becomes C, B.
int sceKernelRotateThreadReadyQueue(int priority) {
    Thread *current = __KernelCurrentThread();
    if (priority == 0 && current)
        priority = current->nt.currentPriority;
    if (!IsUserPriority(priority))
        return static_cast<int>(kErrorIllegalPriority);
    // With no other thread ready at this priority there is nobody to yield to. The queues stay as
    // they are and the call still succeeds.
    if (threadReadyQueue.IsLinked(priority) && !threadReadyQueue.Empty(priority)) {
        // The check for the running bit keeps the current thread from being queued twice. After a
        // first rotation it is ready and already in the queue, so a second call before the switch
        // moves the front thread instead.
        if (current && current->nt.currentPriority == priority && current->HasStatus(kThreadRunning)) {
            threadReadyQueue.PushBack(priority, __KernelCurrentThreadId());
            current->nt.status = (current->nt.status & ~kThreadRunning) | kThreadReady;
        } else {
            threadReadyQueue.MoveFrontToBack(priority);
        }
    }
    RequestReschedule("rotatethreadreadyqueue");
    ChargeCycles(250);
    return 0;
}

// Returns the earlier state, 1 for on and 0 for off, for the guest to hand back to
// sceKernelResumeDispatchThread. That makes nesting work: the outer call gets 1 and the inner one
// 0, so the inner resume leaves dispatch off and the outer one turns it on again.
uint32_t sceKernelSuspendDispatchThread() {
    if (!__InterruptsAllowed())
        return kErrorInterruptsDisabled;
    const uint32_t old = __KernelIsDispatchEnabled() ? 1 : 0;
    __KernelSetDispatchEnabled(false);
    ChargeCycles(940);
    return old;
}

uint32_t sceKernelResumeDispatchThread(uint32_t enabled) {
    if (!__InterruptsAllowed())
        return kErrorInterruptsDisabled;
    // The flag is set before the reschedule is requested, so that threads made ready while
    // dispatch was off can be chosen. Passing 0 is valid and keeps dispatch off.
    __KernelSetDispatchEnabled(enabled != 0);
    RequestReschedule("dispatch resumed");
    ChargeCycles(940);
    return 0;
}

int sceKernelChangeCurrentThreadAttr(uint32_t clearAttr, uint32_t setAttr) {
    // Only the VFPU bit may change this way.
    if ((clearAttr | setAttr) & ~kThreadAttrVfpu) {
        ERROR_LOG(Kernel, "sceKernelChangeCurrentThreadAttr(%08x, %08x): invalid attr", clearAttr, setAttr);
        CompatReport::SendMessage("sceKernelChangeCurrentThreadAttr(%08x, %08x): invalid attr", clearAttr, setAttr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    Thread *current = __KernelCurrentThread();
    if (!current) {
        ERROR_LOG(Kernel, "sceKernelChangeCurrentThreadAttr(%08x, %08x): no current thread", clearAttr, setAttr);
        CompatReport::SendMessage("sceKernelChangeCurrentThreadAttr(%08x, %08x): no current thread", clearAttr,
                                  setAttr);
        return -1;
    }
    // Clearing comes first, so a bit given in both masks ends up set. Because of the check above,
    // the VFPU bit is the one that can differ afterwards; it decides whether the VFPU registers
    // belong to the thread's saved state.
    current->nt.attr = (current->nt.attr & ~clearAttr) | setAttr;
    return 0;
}

// Queries

int sceKernelGetThreadId() {
    ChargeCycles(180);
    return __KernelCurrentThreadId();
}

int sceKernelGetThreadCurrentPriority() {
    Thread *current = __KernelCurrentThread();
    return current ? current->nt.currentPriority : 0;
}

int sceKernelGetThreadExitStatus(int threadId) {
    uint32_t error = 0;
    Thread *thread = FindThread(threadId, error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelGetThreadExitStatus Error %08x", error);
        return static_cast<int>(error);
    }
    // The stored status word is handed out for a stopped thread alone. For a running one it would
    // hold kExitStatusRunning, which has the same value, 0x800201A4, as the error returned below.
    if (thread->nt.status == kThreadDormant)
        return static_cast<int>(thread->nt.exitStatus);
    return static_cast<int>(kErrorThreadNotDormant);
}

// Measures how much of the stack was never touched. Stacks grow downwards, so the unused part lies
// at the low end and the scan runs upwards from there until the first byte that isn't 0xFF.
int sceKernelGetThreadStackFreeSize(int threadId) {
    uint32_t error = 0;
    Thread *thread = FindThread(OrCurrent(threadId), error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelGetThreadStackFreeSize: invalid thread id %i", threadId);
        return static_cast<int>(error);
    }
    const uint32_t start = thread->currentStack.start;
    // A stack of 16 bytes or less has nothing left after the skipped start, and a range outside
    // guest memory can't be read. Checking the whole range once lets the loop use a plain host
    // pointer.
    const uint32_t size = thread->nt.stackSize;
    if (size <= 16 || !IsValidGuestRange(start, size))
        return 0;
    // The stack is filled with 0xFF when made; what still holds it was never used.
    const uint8_t *stack = GetPointer(start);
    uint32_t count = 0;
    // The first 16 bytes are left out of the count. An untouched stack of 0x1000 bytes thus
    // reports 4096 - 16 = 4080 bytes free.
    for (uint32_t i = 16; i < size && stack[i] == 0xFF; i++)
        count++;
    // Rounded down to whole words: 1003 untouched bytes are reported as 1000.
    return static_cast<int>(count & ~3u);
}

int sceKernelCheckThreadStack() {
    if (!__KernelCurrentThread()) {
        ERROR_LOG(Kernel, "sceKernelCheckThreadStack() - not on thread");
        CompatReport::SendMessage("sceKernelCheckThreadStack() - not on thread");
        return -1;
    }
    // Distance between the stack pointer, register 29, and the low end of the stack. With sp at
    // 0x09FFF000 and a stack that starts at 0x09FFE000 the result is 0x1000. The 64-bit
    // subtraction keeps the sign when sp lies below the start; the guest then gets the distance
    // without a sign.
    const int64_t diff = static_cast<int64_t>(CurrentCpuState->r[29]) - __KernelCurrentThreadStackBlock();
    return static_cast<int>(diff < 0 ? -diff : diff);
}

uint32_t sceKernelReferThreadStatus(int threadId, uint32_t statusPtr) {
    uint32_t error = 0;
    Thread *thread = FindThread(OrCurrent(threadId), error);
    if (!thread) {
        ERROR_LOG(Kernel, "%08x=sceKernelReferThreadStatus(%i, %08x): bad thread", error, threadId, statusPtr);
        return error;
    }
    // The guest puts the size of its buffer in the first word of the record. An unreadable pointer
    // counts as size 0, and with size 0 nothing is written although the call succeeds.
    const uint32_t wanted = IsValidGuestRange(statusPtr, 4) ? ReadGuestU32(statusPtr) : 0;
    constexpr uint32_t kBlockSize = sizeof(ThreadStatusBlock);
    // Programs built for an SDK newer than 0x2060010 know a record that is 4 bytes longer: 108
    // instead of 104. For them a larger size is an error, whereas an older program may pass any
    // size and gets 104 bytes at most.
    const bool newSdk = sceKernelGetCompiledSdkVersion() > 0x2060010;
    if (newSdk && wanted > kBlockSize + 4) {
        ERROR_LOG(Kernel, "sceKernelReferThreadStatus(%i, %08x): bad size %d", threadId, statusPtr, wanted);
        return kErrorIllegalSize;
    }
    // Checks the full size asked for, not just the part that will be copied, so that neither the
    // copy nor the zero fill below can run out of guest memory.
    if (wanted != 0 && !IsValidGuestRange(statusPtr, wanted)) {
        ERROR_LOG(Kernel, "sceKernelReferThreadStatus(%i, %08x): %d bytes do not fit guest memory", threadId,
                  statusPtr, wanted);
        return kErrorIllegalArgument;
    }
    // Set before the copy because the size is the first field of what the guest receives. It is
    // written into the thread's own record, and so it stays there after the call.
    thread->nt.size = newSdk ? kBlockSize + 4 : kBlockSize;
    // A smaller size cuts the record short, so a guest that asks for 40 bytes gets the first 40.
    // The upper limit keeps the copy from reading past the host structure.
    if (wanted != 0)
        CopyHostToGuestChecked(statusPtr, &thread->nt, std::min(wanted, kBlockSize));
    // The extra word of the longer record has no counterpart in ThreadStatusBlock, so it is
    // zeroed: for a size of 108 the bytes 104 to 107 are cleared.
    if (newSdk && wanted > kBlockSize)
        FillGuestMemory(statusPtr + kBlockSize, 0, wanted - kBlockSize);
    ChargeCycles(1220);
    RequestReschedule("refer thread status");
    return 0;
}

uint32_t sceKernelReferThreadRunStatus(int threadId, uint32_t statusPtr) {
    uint32_t error = 0;
    Thread *thread = FindThread(OrCurrent(threadId), error);
    if (!thread) {
        ERROR_LOG(Kernel, "sceKernelReferThreadRunStatus Error %08x", error);
        return error;
    }
    // Unlike the full status query, the guest's size word isn't looked at. All 44 bytes must fit,
    // or the call returns 0xFFFFFFFF and writes nothing.
    if (!IsValidGuestRange(statusPtr, sizeof(ThreadRunStatusBlock)))
        return 0xFFFFFFFF;
    const ThreadStatusBlock &nt = thread->nt;
    // Built field by field because the wanted values are not contiguous in ThreadStatusBlock. The
    // initializers go by position, so their order must follow the declaration of
    // ThreadRunStatusBlock.
    const ThreadRunStatusBlock run = {sizeof(ThreadRunStatusBlock),
                                      nt.status,
                                      nt.currentPriority,
                                      nt.waitType,
                                      nt.waitId,
                                      nt.wakeupCount,
                                      nt.runForClocks,
                                      nt.numInterruptPreempts,
                                      nt.numThreadPreempts,
                                      nt.numReleases};
    CopyHostToGuestChecked(statusPtr, &run, sizeof(run));
    return 0;
}

// Types 1 to 14 list kernel objects of that type, 64 to 67 list threads in a given state. The
// buffer size counts ids, not bytes. With 5 matches and room for 3, three ids are written, the
// count word receives 5 and the call returns 3.
uint32_t sceKernelGetThreadmanIdList(uint32_t type, uint32_t readBufPtr, uint32_t readBufSize, uint32_t idCountPtr) {
    // The bound has to come before the multiplication by 4 in the next check: sizes below
    // 0x08000000 give less than 0x20000000 bytes, so the product can't wrap around and pass as a
    // small range.
    if (readBufSize >= 0x08000000) {
        ERROR_LOG(Kernel, "sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid size", type, readBufPtr,
                  readBufSize, idCountPtr);
        CompatReport::SendMessage("sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid size", type, readBufPtr,
                                  readBufSize, idCountPtr);
        return kErrorIllegalArgument;
    }
    // A size of 0 skips the pointer check, which lets a guest ask for the total alone. It gets 0
    // as the result and the number of matches through idCountPtr.
    if (readBufSize != 0 && !IsValidGuestRange(readBufPtr, readBufSize * 4)) {
        ERROR_LOG(Kernel, "sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid pointer", type, readBufPtr,
                  readBufSize, idCountPtr);
        CompatReport::SendMessage("sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid pointer", type,
                                  readBufPtr, readBufSize, idCountPtr);
        return kErrorIllegalMemoryOrType;
    }
    std::vector<SceUID> ids;
    if (type >= 1 && type <= 14) {
        ids = __KernelListObjectsByType(static_cast<int>(type));
    } else if (type >= 64 && type <= 67) {
        for (SceUID id : __KernelThreadList()) {
            // The lookup may miss for an id in the list. Such an id is passed over without an
            // error.
            uint32_t error = 0;
            const Thread *thread = FindThread(id, error);
            if (thread && ThreadMatchesListType(*thread, id, type))
                ids.push_back(id);
        }
    } else {
        ERROR_LOG(Kernel, "sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid type", type, readBufPtr,
                  readBufSize, idCountPtr);
        CompatReport::SendMessage("sceKernelGetThreadmanIdList(%i, %08x, %i, %08x): invalid type", type, readBufPtr,
                                  readBufSize, idCountPtr);
        return kErrorIllegalType;
    }
    const uint32_t total = static_cast<uint32_t>(ids.size());
    const uint32_t written = std::min(total, readBufSize);
    for (uint32_t i = 0; i < written; i++)
        WriteGuestU32(static_cast<uint32_t>(ids[i]), readBufPtr + 4 * i);
    // The count pointer is optional. It receives the number of matches, not the number written, so
    // the guest can see that its buffer was too small.
    if (IsValidGuestRange(idCountPtr, 4))
        WriteGuestU32(total, idCountPtr);
    return written;
}

uint32_t sceKernelGetThreadmanIdType(uint32_t uid) {
    const KernelObjectBase *object = kernelObjects.GetAny(static_cast<SceUID>(uid));
    if (!object) {
        ERROR_LOG(Kernel, "Kernel: Bad object handle %i (%08x)", uid, uid);
        ERROR_LOG(Kernel, "sceKernelGetThreadmanIdType(%i) - FAILED", uid);
        return kErrorIllegalMemoryOrType;
    }
    const int type = object->UidType();
    // Type numbers from 0x1000 up are not shown to the guest, which gets the same answer as for an
    // id that doesn't exist. The separate log line tells the two apart.
    if (type >= 0x1000) {
        ERROR_LOG(Kernel, "sceKernelGetThreadmanIdType(%i): invalid object type %i", uid, type);
        return kErrorIllegalMemoryOrType;
    }
    return static_cast<uint32_t>(type);
}

int sceKernelReferGlobalProfiler(uint32_t statusPtr) {
    ERROR_LOG(Kernel, "UNIMPL sceKernelReferGlobalProfiler(%08x)", statusPtr);
    return 0;
}

uint32_t sceKernelReferThreadProfiler(uint32_t) {
    ERROR_LOG(Kernel, "FAKE sceKernelReferThreadProfiler()");
    return 0;
}

// Callbacks

int sceKernelCreateCallback(const char *name, uint32_t entry, uint32_t commonArgument) {
    if (!name) {
        WARN_LOG(Kernel, "sceKernelCreateCallback(): invalid name");
        CompatReport::SendMessage("invalid name");
        return static_cast<int>(kErrorNoName);
    }
    // Refuses an entry with any of the top four bits set: 0x08804000 passes, 0x88804000 doesn't.
    // An entry of 0 passes as well.
    if (entry & 0xF0000000) {
        WARN_LOG(Kernel, "sceKernelCreateCallback(%s, %08x): invalid func", name, entry);
        CompatReport::SendMessage("invalid func");
        return static_cast<int>(kErrorIllegalArgument);
    }
    // The callback belongs to the thread that makes this call, and it is on that thread that it
    // will run later.
    return __KernelCreateCallback(name, entry, commonArgument);
}

int sceKernelDeleteCallback(int cbId) {
    uint32_t error = 0;
    if (!FindCallback(cbId, error, "sceKernelDeleteCallback"))
        return static_cast<int>(error);
    return static_cast<int>(__KernelDeleteCallback(cbId));
}

int sceKernelNotifyCallback(int cbId, int arg) {
    uint32_t error = 0;
    if (!FindCallback(cbId, error, "sceKernelNotifyCallback"))
        return static_cast<int>(error);
    // Records the notification for the callback's owner; the guest function need not have run when
    // this returns. The owner is the thread that created the callback, not the one that notifies.
    __KernelNotifyCallback(cbId, static_cast<uint32_t>(arg));
    return 0;
}

int sceKernelCancelCallback(int cbId) {
    uint32_t error = 0;
    Callback *cb = FindCallback(cbId, error, "sceKernelCancelCallback");
    if (!cb)
        return static_cast<int>(error);
    cb->nc.notifyArg = 0;
    return 0;
}

int sceKernelGetCallbackCount(int cbId) {
    uint32_t error = 0;
    Callback *cb = FindCallback(cbId, error, "sceKernelGetCallbackCount");
    if (!cb)
        return static_cast<int>(error);
    return cb->nc.notifyCount;
}

int sceKernelReferCallbackStatus(int cbId, uint32_t statusPtr) {
    uint32_t error = 0;
    Callback *cb = FindCallback(cbId, error, "sceKernelReferCallbackStatus");
    if (!cb)
        return static_cast<int>(error);
    // The first word must not be 0, but its value doesn't limit the copy: all 56 bytes are
    // written, which is why the whole range is checked first. In the other case nothing is written
    // and the guest still gets 0.
    if (IsValidGuestRange(statusPtr, sizeof(CallbackStatusBlock)) && ReadGuestU32(statusPtr) != 0)
        CopyHostToGuestChecked(statusPtr, &cb->nc, sizeof(CallbackStatusBlock));
    else
        DEBUG_LOG(Kernel, "sceKernelReferCallbackStatus(%i, %08x): struct size was 0", cbId, statusPtr);
    return 0;
}

int sceKernelRegisterExitCallback(int cbId) {
    uint32_t error = 0;
    // Looked up directly rather than through FindCallback, because an unknown id is logged as a
    // warning here and isn't an error for every program. On failure the callback registered before
    // stays in place.
    if (kernelObjects.Get<Callback>(cbId, error)) {
        __KernelSetExitCallbackId(cbId);
        return 0;
    }
    WARN_LOG(Kernel, "sceKernelRegisterExitCallback(%i): invalid callback id", cbId);
    // Programs built for an SDK before 0x03090500 get 0 for a bad id, newer ones an error.
    return sceKernelGetCompiledSdkVersion() >= 0x03090500 ? static_cast<int>(kErrorIllegalMemoryOrType) : 0;
}

// Works on the registered exit callback. Its common argument is a guest address; the word 8 bytes
// before it must be at most 3, and the word 4 bytes before it points to an area of at least 12
// bytes. When all of that holds, two words of the area are filled in. Each check guards the read
// that follows it.
int LoadExecForUser_362A956B() {
    WARN_LOG(Kernel, "LoadExecForUser_362A956B()");
    CompatReport::SendMessage("LoadExecForUser_362A956B()");
    uint32_t error = 0;
    Callback *cb = kernelObjects.Get<Callback>(__KernelExitCallbackId(), error);
    if (!cb) {
        WARN_LOG(Kernel, "LoadExecForUser_362A956B() : registeredExitCbId not found 0x%x", __KernelExitCallbackId());
        return static_cast<int>(kErrorUnknownCallbackId);
    }
    const uint32_t cbArg = cb->nc.commonArgument;
    // Two words in front of the argument describe it.
    if (!IsValidGuestAddress(cbArg) || !IsValidGuestRange(cbArg - 8, 8)) {
        WARN_LOG(Kernel, "LoadExecForUser_362A956B() : invalid address for cbArg (0x%08X)", cbArg);
        return static_cast<int>(kErrorIllegalArgument);
    }
    const uint32_t unknown1 = ReadGuestU32(cbArg - 8);
    if (unknown1 > 3) {
        WARN_LOG(Kernel, "LoadExecForUser_362A956B() : invalid value unknown1 (0x%08X)", unknown1);
        return static_cast<int>(kErrorIllegalMemoryOrType);
    }
    const uint32_t parameterArea = ReadGuestU32(cbArg - 4);
    if (!IsValidGuestRange(parameterArea, 12)) {
        WARN_LOG(Kernel, "LoadExecForUser_362A956B() : invalid address for parameterArea on userMemory  (0x%08X)",
                 parameterArea);
        return static_cast<int>(kErrorIllegalArgument);
    }
    const uint32_t size = ReadGuestU32(parameterArea);
    // The area states its own size in its first word. The 12 bytes were already found readable,
    // but the area must also claim them, as the writes below reach up to offset 11.
    if (size < 12) {
        WARN_LOG(Kernel, "LoadExecForUser_362A956B() : invalid parameterArea size %d", size);
        return static_cast<int>(kErrorIllegalSize);
    }
    WriteGuestU32(0, parameterArea + 4);
    WriteGuestU32(0xFFFFFFFF, parameterArea + 8);
    return 0;
}

// The tables

namespace {

// Sits in the table without WrapHle and writes V0 itself, since the order of writing V0 and
// starting the callback matters here.
void WrapCheckCallback() {
    // The 1 must be in V0 before the callback starts: the guest call saves V0 at that moment and
    // restores it on return. Written afterwards, it would change a register of the callback that
    // is about to run, and the older V0 would come back to the guest.
    Reg(2) = 1;
    // A callback that starts brings the 1 back when it returns.
    if (!__KernelRunCurrentThreadCallbacks())
        Reg(2) = 0;
    ChargeCycles(230);
}

// Kernel-mode aliases of user functions.
int ThreadManForKernel_ceadeb47(uint32_t usec) {
    WARN_LOG(Kernel, "ThreadManForKernel_ceadeb47:Not support this patcher");
    return sceKernelDelayThread(usec);
}

int ThreadManForKernel_446d8de6(const char *name, uint32_t entry, uint32_t priority, int stackSize, uint32_t attr,
                                uint32_t optionAddr) {
    WARN_LOG(Kernel, "ThreadManForKernel_446d8de6:Not support this patcher");
    return sceKernelCreateThread(name, entry, priority, stackSize, attr, optionAddr);
}

int ThreadManForKernel_f475845d(int threadId, int argSize, uint32_t argPtr) {
    WARN_LOG(Kernel, "ThreadManForKernel_f475845d:Not support this patcher");
    return sceKernelStartThread(threadId, argSize, argPtr);
}

// Same pattern as the aliases above, for the exit callback. Both tables end up setting the same
// registration, so the later call wins.
int LoadExecForKernel_4AC57943(int cbId) {
    WARN_LOG(Kernel, "LoadExecForKernel_4AC57943:Not support this patcher");
    return sceKernelRegisterExitCallback(cbId);
}

// Short forms for the flag column of the tables. Waiting calls mostly carry the combined form. The
// two sceKernelWaitThreadEnd rows carry 0, because WaitThreadEnd makes these checks itself, after
// it has looked at the id.
constexpr uint32_t kNoIntr = kHleNotInInterrupt;
constexpr uint32_t kNoIntrOrSuspended = kHleNotInInterrupt | kHleNotDispatchSuspended;

// The letters after a name give the result and the arguments and must match the C++ signature:
// "sxxixx" for sceKernelCreateThread is a text, two words, a signed stack size and two more words.
// A capital X is a 64-bit value. Rows with a null handler and '?' name a function that has no
// implementation here.
const HLETableEntry kThreadManForUser[] = {
    {0x55C20A00, WrapHle<&sceKernelCreateEventFlag>, "sceKernelCreateEventFlag", 'i', "sxxx", 0, 0},
    {0x812346E4, WrapHle<&sceKernelClearEventFlag>, "sceKernelClearEventFlag", 'x', "ix", 0, 0},
    {0xEF9E4C70, WrapHle<&sceKernelDeleteEventFlag>, "sceKernelDeleteEventFlag", 'x', "i", 0, 0},
    {0x1FB15A32, WrapHle<&sceKernelSetEventFlag>, "sceKernelSetEventFlag", 'x', "ix", 0, 0},
    {0x402FCF22, WrapHle<&sceKernelWaitEventFlag>, "sceKernelWaitEventFlag", 'i', "ixxpp", kNoIntr, 0},
    {0x328C546A, WrapHle<&sceKernelWaitEventFlagCB>, "sceKernelWaitEventFlagCB", 'i', "ixxpp", kNoIntr, 0},
    {0x30FD48F0, WrapHle<&sceKernelPollEventFlag>, "sceKernelPollEventFlag", 'i', "ixxp", 0, 0},
    {0xCD203292, WrapHle<&sceKernelCancelEventFlag>, "sceKernelCancelEventFlag", 'x', "ixp", 0, 0},
    {0xA66B0120, WrapHle<&sceKernelReferEventFlagStatus>, "sceKernelReferEventFlagStatus", 'x', "ix", 0, 0},
    {0x8FFDF9A2, WrapHle<&sceKernelCancelSema>, "sceKernelCancelSema", 'i', "iix", 0, 0},
    {0xD6DA4BA1, WrapHle<&sceKernelCreateSema>, "sceKernelCreateSema", 'i', "sxiix", 0, 0},
    {0x28B6489C, WrapHle<&sceKernelDeleteSema>, "sceKernelDeleteSema", 'i', "i", 0, 0},
    {0x58B1F937, WrapHle<&sceKernelPollSema>, "sceKernelPollSema", 'i', "ii", 0, 0},
    {0xBC6FEBC5, WrapHle<&sceKernelReferSemaStatus>, "sceKernelReferSemaStatus", 'i', "ix", 0, 0},
    {0x3F53E640, WrapHle<&sceKernelSignalSema>, "sceKernelSignalSema", 'i', "ii", 0, 0},
    {0x4E3A1105, WrapHle<&sceKernelWaitSema>, "sceKernelWaitSema", 'i', "iix", kNoIntrOrSuspended, 0},
    {0x6D212BAC, WrapHle<&sceKernelWaitSemaCB>, "sceKernelWaitSemaCB", 'i', "iix", kNoIntrOrSuspended, 0},
    {0x60107536, WrapHle<&sceKernelDeleteLwMutex>, "sceKernelDeleteLwMutex", 'i', "x", 0, 0},
    {0x19CFF145, WrapHle<&sceKernelCreateLwMutex>, "sceKernelCreateLwMutex", 'i', "xsxix", 0, 0},
    {0x4C145944, WrapHle<&sceKernelReferLwMutexStatusByID>, "sceKernelReferLwMutexStatusByID", 'i', "ix", 0, 0},
    {0xF8170FBE, WrapHle<&sceKernelDeleteMutex>, "sceKernelDeleteMutex", 'i', "i", 0, 0},
    {0xB011B11F, WrapHle<&sceKernelLockMutex>, "sceKernelLockMutex", 'i', "iix", kNoIntrOrSuspended, 0},
    {0x5BF4DD27, WrapHle<&sceKernelLockMutexCB>, "sceKernelLockMutexCB", 'i', "iix", kNoIntrOrSuspended, 0},
    {0x6B30100F, WrapHle<&sceKernelUnlockMutex>, "sceKernelUnlockMutex", 'i', "ii", 0, 0},
    {0xB7D098C6, WrapHle<&sceKernelCreateMutex>, "sceKernelCreateMutex", 'i', "sxix", 0, 0},
    {0x0DDCD2C9, WrapHle<&sceKernelTryLockMutex>, "sceKernelTryLockMutex", 'i', "ii", 0, 0},
    {0xA9C2CB9A, WrapHle<&sceKernelReferMutexStatus>, "sceKernelReferMutexStatus", 'i', "ix", 0, 0},
    {0x87D9223C, WrapHle<&sceKernelCancelMutex>, "sceKernelCancelMutex", 'i', "iix", 0, 0},
    {0xFCCFAD26, WrapHle<&sceKernelCancelWakeupThread>, "sceKernelCancelWakeupThread", 'i', "i", 0, 0},
    {0x1AF94D03, nullptr, "sceKernelDonateWakeupThread", '?', "", 0, 0},
    {0xEA748E31, WrapHle<&sceKernelChangeCurrentThreadAttr>, "sceKernelChangeCurrentThreadAttr", 'i', "xx", 0, 0},
    {0x71BC9871, WrapHle<&sceKernelChangeThreadPriority>, "sceKernelChangeThreadPriority", 'i', "ii", 0, 0},
    {0x446D8DE6, WrapHle<&sceKernelCreateThread>, "sceKernelCreateThread", 'i', "sxxixx", kNoIntr, 0},
    {0x9FA03CD3, WrapHle<&sceKernelDeleteThread>, "sceKernelDeleteThread", 'i', "i", 0, 0},
    {0xBD123D9E, WrapHle<&sceKernelDelaySysClockThread>, "sceKernelDelaySysClockThread", 'i', "x", kNoIntrOrSuspended, 0},
    {0x1181E963, WrapHle<&sceKernelDelaySysClockThreadCB>, "sceKernelDelaySysClockThreadCB", 'i', "x", kNoIntrOrSuspended, 0},
    {0xCEADEB47, WrapHle<&sceKernelDelayThread>, "sceKernelDelayThread", 'i', "x", kNoIntrOrSuspended, 0},
    {0x68DA9E36, WrapHle<&sceKernelDelayThreadCB>, "sceKernelDelayThreadCB", 'i', "x", kNoIntrOrSuspended, 0},
    {0xAA73C935, WrapHle<&sceKernelExitThread>, "sceKernelExitThread", 'v', "i", 0, 0},
    {0x809CE29B, WrapHle<&sceKernelExitDeleteThread>, "sceKernelExitDeleteThread", 'v', "i", 0, 0},
    {0x94AA61EE, WrapHle<&sceKernelGetThreadCurrentPriority>, "sceKernelGetThreadCurrentPriority", 'i', "", 0, 0},
    {0x293B45B8, WrapHle<&sceKernelGetThreadId>, "sceKernelGetThreadId", 'i', "", kNoIntr, 0},
    {0x3B183E26, WrapHle<&sceKernelGetThreadExitStatus>, "sceKernelGetThreadExitStatus", 'i', "i", 0, 0},
    {0x52089CA1, WrapHle<&sceKernelGetThreadStackFreeSize>, "sceKernelGetThreadStackFreeSize", 'i', "i", 0, 0},
    {0xFFC36A14, WrapHle<&sceKernelReferThreadRunStatus>, "sceKernelReferThreadRunStatus", 'x', "xx", 0, 0},
    {0x17C1684E, WrapHle<&sceKernelReferThreadStatus>, "sceKernelReferThreadStatus", 'x', "xx", 0, 0},
    {0x2C34E053, WrapHle<&sceKernelReleaseWaitThread>, "sceKernelReleaseWaitThread", 'i', "i", 0, 0},
    {0x75156E8F, WrapHle<&sceKernelResumeThread>, "sceKernelResumeThread", 'i', "i", 0, 0},
    {0x3AD58B8C, WrapHle<&sceKernelSuspendDispatchThread>, "sceKernelSuspendDispatchThread", 'x', "", kNoIntr, 0},
    {0x27E22EC2, WrapHle<&sceKernelResumeDispatchThread>, "sceKernelResumeDispatchThread", 'x', "x", kNoIntr, 0},
    {0x912354A7, WrapHle<&sceKernelRotateThreadReadyQueue>, "sceKernelRotateThreadReadyQueue", 'i', "i", 0, 0},
    {0x9ACE131E, WrapHle<&sceKernelSleepThread>, "sceKernelSleepThread", 'i', "", kNoIntrOrSuspended, 0},
    {0x82826F70, WrapHle<&sceKernelSleepThreadCB>, "sceKernelSleepThreadCB", 'i', "", kNoIntrOrSuspended, 0},
    {0xF475845D, WrapHle<&sceKernelStartThread>, "sceKernelStartThread", 'i', "iix", kNoIntr, 0},
    {0x9944F31F, WrapHle<&sceKernelSuspendThread>, "sceKernelSuspendThread", 'i', "i", 0, 0},
    {0x616403BA, WrapHle<&sceKernelTerminateThread>, "sceKernelTerminateThread", 'i', "i", 0, 0},
    {0x383F7BCC, WrapHle<&sceKernelTerminateDeleteThread>, "sceKernelTerminateDeleteThread", 'i', "i", 0, 0},
    {0x840E8133, WrapHle<&sceKernelWaitThreadEndCB>, "sceKernelWaitThreadEndCB", 'i', "ix", 0, 0},
    {0xD13BDE95, WrapHle<&sceKernelCheckThreadStack>, "sceKernelCheckThreadStack", 'i', "", 0, 0},
    {0x94416130, WrapHle<&sceKernelGetThreadmanIdList>, "sceKernelGetThreadmanIdList", 'x', "xxxx", 0, 0},
    {0x57CF62DD, WrapHle<&sceKernelGetThreadmanIdType>, "sceKernelGetThreadmanIdType", 'x', "x", 0, 0},
    {0xBC80EC7C, WrapHle<&sceKernelExtendThreadStack>, "sceKernelExtendThreadStack", 'x', "xxx", 0, 0},
    {0x82BC5777, WrapHle<&sceKernelGetSystemTimeWide>, "sceKernelGetSystemTimeWide", 'X', "", 0, 0},
    {0xDB738F35, WrapHle<&sceKernelGetSystemTime>, "sceKernelGetSystemTime", 'i', "x", 0, 0},
    {0x369ED59D, WrapHle<&sceKernelGetSystemTimeLow>, "sceKernelGetSystemTimeLow", 'x', "", 0, 0},
    {0x8218B4DD, WrapHle<&sceKernelReferGlobalProfiler>, "sceKernelReferGlobalProfiler", 'i', "x", 0, 0},
    {0x627E6F3A, WrapHle<&sceKernelReferSystemStatus>, "sceKernelReferSystemStatus", 'i', "x", 0, 0},
    {0x64D4540E, WrapHle<&sceKernelReferThreadProfiler>, "sceKernelReferThreadProfiler", 'x', "x", 0, 0},
    {0x6652B8CA, WrapHle<&sceKernelSetAlarm>, "sceKernelSetAlarm", 'i', "xxx", 0, 0},
    {0xB2C25152, WrapHle<&sceKernelSetSysClockAlarm>, "sceKernelSetSysClockAlarm", 'i', "xxx", 0, 0},
    {0x7E65B999, WrapHle<&sceKernelCancelAlarm>, "sceKernelCancelAlarm", 'i', "i", 0, 0},
    {0xDAA3F564, WrapHle<&sceKernelReferAlarmStatus>, "sceKernelReferAlarmStatus", 'i', "ix", 0, 0},
    {0xBA6B92E2, WrapHle<&sceKernelSysClock2USec>, "sceKernelSysClock2USec", 'i', "xxx", 0, 0},
    {0x110DEC9A, WrapHle<&sceKernelUSec2SysClock>, "sceKernelUSec2SysClock", 'i', "xx", 0, 0},
    {0xC8CD158C, WrapHle<&sceKernelUSec2SysClockWide>, "sceKernelUSec2SysClockWide", 'X', "x", 0, 0},
    {0xE1619D7C, WrapHle<&sceKernelSysClock2USecWide>, "sceKernelSysClock2USecWide", 'i', "xxxx", 0, 0},
    {0x278C0DF5, WrapHle<&sceKernelWaitThreadEnd>, "sceKernelWaitThreadEnd", 'i', "ix", 0, 0},
    {0xD59EAD2F, WrapHle<&sceKernelWakeupThread>, "sceKernelWakeupThread", 'i', "i", 0, 0},
    {0x0C106E53, nullptr, "sceKernelRegisterThreadEventHandler", '?', "", 0, 0},
    {0x72F3C145, nullptr, "sceKernelReleaseThreadEventHandler", '?', "", 0, 0},
    {0x369EEB6B, nullptr, "sceKernelReferThreadEventHandlerStatus", '?', "", 0, 0},
    {0x349D6D6C, WrapCheckCallback, "sceKernelCheckCallback", 'i', "", 0, 0},
    {0xE81CAF8F, WrapHle<&sceKernelCreateCallback>, "sceKernelCreateCallback", 'i', "sxx", 0, 0},
    {0xEDBA5844, WrapHle<&sceKernelDeleteCallback>, "sceKernelDeleteCallback", 'i', "i", 0, 0},
    {0xC11BA8C4, WrapHle<&sceKernelNotifyCallback>, "sceKernelNotifyCallback", 'i', "ii", 0, 0},
    {0xBA4051D6, WrapHle<&sceKernelCancelCallback>, "sceKernelCancelCallback", 'i', "i", 0, 0},
    {0x2A3D44FF, WrapHle<&sceKernelGetCallbackCount>, "sceKernelGetCallbackCount", 'i', "i", 0, 0},
    {0x730ED8BC, WrapHle<&sceKernelReferCallbackStatus>, "sceKernelReferCallbackStatus", 'i', "ip", 0, 0},
    {0x8125221D, WrapHle<&sceKernelCreateMbx>, "sceKernelCreateMbx", 'i', "sxx", 0, 0},
    {0x86255ADA, WrapHle<&sceKernelDeleteMbx>, "sceKernelDeleteMbx", 'i', "i", 0, 0},
    {0xE9B3061E, WrapHle<&sceKernelSendMbx>, "sceKernelSendMbx", 'i', "ix", 0, 0},
    {0x18260574, WrapHle<&sceKernelReceiveMbx>, "sceKernelReceiveMbx", 'i', "ixx", kNoIntrOrSuspended, 0},
    {0xF3986382, WrapHle<&sceKernelReceiveMbxCB>, "sceKernelReceiveMbxCB", 'i', "ixx", kNoIntrOrSuspended, 0},
    {0x0D81716A, WrapHle<&sceKernelPollMbx>, "sceKernelPollMbx", 'i', "ix", 0, 0},
    {0x87D4DD36, WrapHle<&sceKernelCancelReceiveMbx>, "sceKernelCancelReceiveMbx", 'i', "ix", 0, 0},
    {0xA8E8C846, WrapHle<&sceKernelReferMbxStatus>, "sceKernelReferMbxStatus", 'i', "ix", 0, 0},
    {0x7C0DC2A0, WrapHle<&sceKernelCreateMsgPipe>, "sceKernelCreateMsgPipe", 'i', "sixxx", 0, 0},
    {0xF0B7DA1C, WrapHle<&sceKernelDeleteMsgPipe>, "sceKernelDeleteMsgPipe", 'i', "i", 0, 0},
    {0x876DBFAD, WrapHle<&sceKernelSendMsgPipe>, "sceKernelSendMsgPipe", 'i', "ixxxxx", 0, 0},
    {0x7C41F2C2, WrapHle<&sceKernelSendMsgPipeCB>, "sceKernelSendMsgPipeCB", 'i', "ixxxxx", 0, 0},
    {0x884C9F90, WrapHle<&sceKernelTrySendMsgPipe>, "sceKernelTrySendMsgPipe", 'i', "ixxxx", 0, 0},
    {0x74829B76, WrapHle<&sceKernelReceiveMsgPipe>, "sceKernelReceiveMsgPipe", 'i', "ixxxxx", 0, 0},
    {0xFBFA697D, WrapHle<&sceKernelReceiveMsgPipeCB>, "sceKernelReceiveMsgPipeCB", 'i', "ixxxxx", 0, 0},
    {0xDF52098F, WrapHle<&sceKernelTryReceiveMsgPipe>, "sceKernelTryReceiveMsgPipe", 'i', "ixxxx", 0, 0},
    {0x349B864D, WrapHle<&sceKernelCancelMsgPipe>, "sceKernelCancelMsgPipe", 'i', "ixx", 0, 0},
    {0x33BE4024, WrapHle<&sceKernelReferMsgPipeStatus>, "sceKernelReferMsgPipeStatus", 'i', "ix", 0, 0},
    {0x56C039B5, WrapHle<&sceKernelCreateVpl>, "sceKernelCreateVpl", 'i', "sixxx", 0, 0},
    {0x89B3D48C, WrapHle<&sceKernelDeleteVpl>, "sceKernelDeleteVpl", 'i', "i", 0, 0},
    {0xBED27435, WrapHle<&sceKernelAllocateVpl>, "sceKernelAllocateVpl", 'i', "ixxx", kNoIntrOrSuspended, 0},
    {0xEC0A693F, WrapHle<&sceKernelAllocateVplCB>, "sceKernelAllocateVplCB", 'i', "ixxx", kNoIntrOrSuspended, 0},
    {0xAF36D708, WrapHle<&sceKernelTryAllocateVpl>, "sceKernelTryAllocateVpl", 'i', "ixx", 0, 0},
    {0xB736E9FF, WrapHle<&sceKernelFreeVpl>, "sceKernelFreeVpl", 'i', "ix", 0, 0},
    {0x1D371B8A, WrapHle<&sceKernelCancelVpl>, "sceKernelCancelVpl", 'i', "ix", 0, 0},
    {0x39810265, WrapHle<&sceKernelReferVplStatus>, "sceKernelReferVplStatus", 'i', "ix", 0, 0},
    {0xC07BB470, WrapHle<&sceKernelCreateFpl>, "sceKernelCreateFpl", 'i', "sxxxxx", 0, 0},
    {0xED1410E0, WrapHle<&sceKernelDeleteFpl>, "sceKernelDeleteFpl", 'i', "i", 0, 0},
    {0xD979E9BF, WrapHle<&sceKernelAllocateFpl>, "sceKernelAllocateFpl", 'i', "ixx", kNoIntrOrSuspended, 0},
    {0xE7282CB6, WrapHle<&sceKernelAllocateFplCB>, "sceKernelAllocateFplCB", 'i', "ixx", kNoIntrOrSuspended, 0},
    {0x623AE665, WrapHle<&sceKernelTryAllocateFpl>, "sceKernelTryAllocateFpl", 'i', "ix", 0, 0},
    {0xF6414A71, WrapHle<&sceKernelFreeFpl>, "sceKernelFreeFpl", 'i', "ix", 0, 0},
    {0xA8AA591F, WrapHle<&sceKernelCancelFpl>, "sceKernelCancelFpl", 'i', "ix", 0, 0},
    {0xD8199E4C, WrapHle<&sceKernelReferFplStatus>, "sceKernelReferFplStatus", 'i', "ix", 0, 0},
    {0x20FFF560, WrapHle<&sceKernelCreateVTimer>, "sceKernelCreateVTimer", 'x', "sx", kNoIntr, 0},
    {0x328F9E52, WrapHle<&sceKernelDeleteVTimer>, "sceKernelDeleteVTimer", 'x', "i", kNoIntr, 0},
    {0xC68D9437, WrapHle<&sceKernelStartVTimer>, "sceKernelStartVTimer", 'x', "i", 0, 0},
    {0xD0AEEE87, WrapHle<&sceKernelStopVTimer>, "sceKernelStopVTimer", 'x', "i", 0, 0},
    {0xD2D615EF, WrapHle<&sceKernelCancelVTimerHandler>, "sceKernelCancelVTimerHandler", 'x', "i", 0, 0},
    {0xB3A59970, WrapHle<&sceKernelGetVTimerBase>, "sceKernelGetVTimerBase", 'x', "ix", 0, 0},
    {0xB7C18B77, WrapHle<&sceKernelGetVTimerBaseWide>, "sceKernelGetVTimerBaseWide", 'X', "i", 0, 0},
    {0x034A921F, WrapHle<&sceKernelGetVTimerTime>, "sceKernelGetVTimerTime", 'x', "ix", 0, 0},
    {0xC0B3FFD2, WrapHle<&sceKernelGetVTimerTimeWide>, "sceKernelGetVTimerTimeWide", 'X', "i", 0, 0},
    {0x5F32BEAA, WrapHle<&sceKernelReferVTimerStatus>, "sceKernelReferVTimerStatus", 'x', "ix", 0, 0},
    {0x542AD630, WrapHle<&sceKernelSetVTimerTime>, "sceKernelSetVTimerTime", 'x', "ix", 0, 0},
    {0xFB6425C3, WrapHle<&sceKernelSetVTimerTimeWide>, "sceKernelSetVTimerTimeWide", 'X', "iX", 0, 0},
    {0xD8B299AE, WrapHle<&sceKernelSetVTimerHandler>, "sceKernelSetVTimerHandler", 'x', "ixxx", 0, 0},
    {0x53B00E9A, WrapHle<&sceKernelSetVTimerHandlerWide>, "sceKernelSetVTimerHandlerWide", 'x', "iXxx", 0, 0},
    {0x8DAFF657, WrapHle<&sceKernelCreateTlspl>, "sceKernelCreateTlspl", 'i', "sxxxxx", 0, 0},
    {0x32BF938E, WrapHle<&sceKernelDeleteTlspl>, "sceKernelDeleteTlspl", 'i', "i", 0, 0},
    {0x721067F3, WrapHle<&sceKernelReferTlsplStatus>, "sceKernelReferTlsplStatus", 'i', "ix", 0, 0},
    {0x4A719FB2, WrapHle<&sceKernelFreeTlspl>, "sceKernelFreeTlspl", 'i', "i", 0, 0},
    {0x0E927AED, WrapHle<&_sceKernelReturnFromTimerHandler>, "_sceKernelReturnFromTimerHandler", 'v', "", 0, 0},
    {0x532A522E, WrapHle<&_sceKernelExitThread>, "_sceKernelExitThread", 'v', "i", 0, 0},
};
// Guards against a row lost or doubled while editing. Whoever adds or removes a row has to change
// this number too.
static_assert(std::size(kThreadManForUser) == 142);

// The numbers repeat those of the user table. That is no clash, since a function is found by its
// module name together with its number. The flag column is 0 here, unlike in the user rows.
const HLETableEntry kThreadManForKernel[] = {
    {0xCEADEB47, WrapHle<&ThreadManForKernel_ceadeb47>, "ThreadManForKernel_ceadeb47", 'i', "x", 0, 0},
    {0x446D8DE6, WrapHle<&ThreadManForKernel_446d8de6>, "ThreadManForKernel_446d8de6", 'i', "sxxixx", 0, 0},
    {0xF475845D, WrapHle<&ThreadManForKernel_f475845d>, "ThreadManForKernel_f475845d", 'i', "iix", 0, 0},
};

const HLETableEntry kLoadExecForUser[] = {
    {0x05572A5F, WrapHle<&sceKernelExitGame>, "sceKernelExitGame", 'v', "", 0, 0},
    {0x4AC57943, WrapHle<&sceKernelRegisterExitCallback>, "sceKernelRegisterExitCallback", 'i', "i", 0, 0},
    {0xBD2F1094, WrapHle<&sceKernelLoadExec>, "sceKernelLoadExec", 'i', "sx", 0, 0},
    {0x2AC9954B, WrapHle<&sceKernelExitGameWithStatus>, "sceKernelExitGameWithStatus", 'v', "", 0, 0},
    {0x362A956B, WrapHle<&LoadExecForUser_362A956B>, "LoadExecForUser_362A956B", 'i', "", 0, 0},
    {0x8ADA38D3, nullptr, "LoadExecForUser_8ADA38D3", '?', "", 0, 0},
};

const HLETableEntry kLoadExecForKernel[] = {
    {0x4AC57943, WrapHle<&LoadExecForKernel_4AC57943>, "LoadExecForKernel_4AC57943", 'i', "i", 0, 0},
    {0xA3D5E142, nullptr, "LoadExecForKernel_a3d5e142", '?', "", 0, 0},
};

}  // namespace

// The row count is taken from the array, so a new row needs no change here or in the three
// functions below. The name must be spelled as guest programs import it.
void RegisterHleTable_ThreadManForUser() {
    RegisterModuleTable("ThreadManForUser", static_cast<int>(std::size(kThreadManForUser)), kThreadManForUser);
}

void RegisterHleTable_ThreadManForKernel() {
    RegisterModuleTable("ThreadManForKernel", static_cast<int>(std::size(kThreadManForKernel)), kThreadManForKernel);
}

void RegisterHleTable_LoadExecForUser() {
    RegisterModuleTable("LoadExecForUser", static_cast<int>(std::size(kLoadExecForUser)), kLoadExecForUser);
}

void RegisterHleTable_LoadExecForKernel() {
    RegisterModuleTable("LoadExecForKernel", static_cast<int>(std::size(kLoadExecForKernel)), kLoadExecForKernel);
}
