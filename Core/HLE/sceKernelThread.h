#pragma once

// The guest thread manager: thread objects, their ready queues, scheduling and the context
// switch, waits with their timeouts, guest calls with their after-actions, and callbacks.
//
// Everything here runs on the emulation thread (inside system functions, their after-syscall
// work and scheduler event handlers) and takes no locks.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Core/HLE/sceKernel.h"

class StateStream;

using SceUID = int32_t;

// The waitType numbers of a guest thread's wait.
enum class ThreadWaitKind : uint32_t {
    None = 0,
    Sleep = 1,
    Delay = 2,
    Semaphore = 3,
    EventFlag = 4,
    Mbx = 5,
    Vpl = 6,
    Fpl = 7,
    MsgPipe = 8,
    ThreadEnd = 9,
    AudioChannel = 10,
    Umd = 11,
    VBlank = 12,
    Mutex = 13,
    LwMutex = 14,
    Control = 15,
    Io = 16,
    GeDrawSync = 17,
    GeListSync = 18,
    Module = 19,
    HleDelay = 20,
    Tls = 21,
    VolatileMem = 22,
    AsyncIo = 23,
};
constexpr int kThreadWaitKindCount = 24;
// The kernel's name of a wait type ("None", "Sleep", ...); "(unknown)" outside the table.
const char *ThreadWaitKindName(ThreadWaitKind waitType);

// Bits of a thread's status word; more than one may be set (Wait + Suspend).
enum ThreadRunState : uint32_t {
    kThreadRunning = 1,
    kThreadReady = 2,
    kThreadWaiting = 4,
    kThreadSuspended = 8,
    kThreadDormant = 16,
    kThreadDead = 32,
};

// Attribute bits the kernel acts on.
constexpr uint32_t kThreadAttrKernel = 0x00001000;
constexpr uint32_t kThreadAttrVfpu = 0x00004000;
constexpr uint32_t kThreadAttrNoFillStack = 0x00100000;
constexpr uint32_t kThreadAttrClearStack = 0x00200000;
constexpr uint32_t kThreadAttrLowStack = 0x00400000;
constexpr uint32_t kThreadAttrUser = 0x80000000;

// The typed lookup's answer for an id that names no thread.
constexpr uint32_t kErrorUnknownThreadId = 0x80020198;
constexpr uint32_t kErrorUnknownCallbackId = 0x800201A1;
constexpr uint32_t kErrorNoMemory = 0x80020190;
constexpr uint32_t kErrorIllegalThreadId = 0x80020197;
constexpr uint32_t kErrorIllegalArgument = 0x800200D3;
constexpr uint32_t kErrorStackSizeTooSmall = 0x80020194;
constexpr uint32_t kErrorThreadNotDormant = 0x800201A4;
constexpr uint32_t kErrorThreadIsDormant = 0x800201A2;
constexpr uint32_t kErrorWaitTimeout = 0x800201A8;
constexpr uint32_t kErrorWaitCancelled = 0x800201A9;
constexpr uint32_t kErrorWaitReleased = 0x800201AA;
constexpr uint32_t kErrorWaitDeleted = 0x800201B5;
// exitStatus of a thread that was never started / that was started and has not exited.
constexpr uint32_t kExitStatusNotStarted = 0x800201A2;
constexpr uint32_t kExitStatusRunning = 0x800201A4;

// The console's thread status record, copied to guest memory as it is.
#pragma pack(push, 4)
struct ThreadStatusBlock {
    uint32_t size;
    char name[32];
    uint32_t attr;
    uint32_t status;
    uint32_t entry;
    uint32_t initialStack;
    uint32_t stackSize;
    uint32_t gpReg;
    int32_t initialPriority;
    int32_t currentPriority;
    uint32_t waitType;
    uint32_t waitId;
    int32_t wakeupCount;
    uint32_t exitStatus;
    uint64_t runForClocks;
    uint32_t numInterruptPreempts;
    uint32_t numThreadPreempts;
    uint32_t numReleases;
};
#pragma pack(pop)
static_assert(sizeof(ThreadStatusBlock) == 104);

// Registers of a thread that is not running. The last six words are copied to and from CpuState
// (pc through nextPC) as one block.
struct ThreadContext {
    uint32_t r[32];
    uint32_t f[32];
    uint32_t v[128];  // storage order, as in CpuState
    uint32_t vfpuCtrl[16];
    uint32_t pc;
    uint32_t lo;
    uint32_t hi;
    uint32_t fcr31;
    uint32_t fpcond;
    uint32_t nextPC;
};
static_assert(sizeof(ThreadContext) == 856);

struct StackRange {
    uint32_t start;
    uint32_t end;  // one past the top
};

// Paused waits by pause key: the absolute deadline in cycles (0 = none) for objects that keep
// thread ids, the whole waiter record for objects that keep records.
template <typename Entry>
using PausedWaitMap = std::map<SceUID, Entry>;

class Thread : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeThread;
    static constexpr uint32_t kMissingError = kErrorUnknownThreadId;

    const char *KindName() const override { return "Thread"; }
    const char *ObjectName() const override { return nt.name; }
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    // Reserves the stack block for size bytes (rounded up in place); false with the start of
    // currentStack 0 when the partition has no room.
    bool ReserveStack(uint32_t &size);
    // Fills the stack (unless attr says not to), sets sp and k0 and writes the k0 area.
    void PrepareStack();
    void ReleaseStack();
    bool EnterExtendedStack(uint32_t size);
    bool LeaveExtendedStack();
    // Callbacks, extended stacks and the stack; before the object is destroyed.
    void ReleaseResources();

    bool HasStatus(uint32_t bits) const { return (nt.status & bits) != 0; }
    bool UsesVfpu() const { return (nt.attr & kThreadAttrVfpu) != 0; }

    ThreadStatusBlock nt{};
    uint32_t waitValue = 0;
    uint32_t timeoutPtr = 0;
    SceUID moduleId = 0;
    bool isProcessingCallbacks = false;
    uint32_t currentMipsCallId = 0;
    SceUID currentCallbackId = 0;
    ThreadContext context{};
    std::vector<SceUID> callbacks;
    std::list<uint32_t> pendingMipsCalls;
    std::vector<StackRange> pushedStacks;
    StackRange currentStack{0, 0};
    std::vector<SceUID> waitingThreads;
    PausedWaitMap<uint64_t> pausedWaits;
};

// The console's callback status record.
struct CallbackStatusBlock {
    uint32_t size;
    char name[32];
    SceUID threadId;
    uint32_t entrypoint;
    uint32_t commonArgument;
    int32_t notifyCount;
    uint32_t notifyArg;
};
static_assert(sizeof(CallbackStatusBlock) == 56);

class Callback : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeCallback;
    static constexpr uint32_t kMissingError = kErrorUnknownCallbackId;

    const char *KindName() const override { return "CallBack"; }
    const char *ObjectName() const override { return nc.name; }
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    CallbackStatusBlock nc{};
    // Kept only for the save state.
    uint32_t savedPc = 0;
    uint32_t savedRa = 0;
    uint32_t savedV0 = 0;
    uint32_t savedV1 = 0;
};

struct MipsCall;

// What runs when a guest call returns. actionTypeId is the number of the factory that made it.
class MipsCallAction {
public:
    virtual ~MipsCallAction() = default;
    virtual void run(MipsCall &call) = 0;
    virtual void SerializeState(StateStream &p) = 0;
    int actionTypeId = 0;
};

// Puts a thread back as it was when a guest call was queued on it, then runs the caller's action.
class ActionAfterMipsCall : public MipsCallAction {
public:
    ~ActionAfterMipsCall() override;
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    static MipsCallAction *Create() { return new ActionAfterMipsCall(); }

    SceUID threadId = 0;
    uint32_t status = 0;
    uint32_t waitType = 0;
    uint32_t waitId = 0;
    uint32_t waitValue = 0;  // waitValue and timeoutPtr travel as one 8-byte record
    uint32_t timeoutPtr = 0;
    bool isProcessingCallbacks = false;
    SceUID currentCallbackId = 0;
    MipsCallAction *chainedAction = nullptr;  // owned
};

// Queues the owner's next notified callback and deletes a callback that returned non-zero.
class ActionAfterCallback : public MipsCallAction {
public:
    void run(MipsCall &call) override;
    void SerializeState(StateStream &p) override;
    static MipsCallAction *Create() { return new ActionAfterCallback(); }

    SceUID cbId = 0;
};

// One guest call in flight.
struct MipsCall {
    ~MipsCall();
    // Replaces the V0 that the thread gets back when the call returns.
    void SetReturnValue(uint32_t value) { savedV0 = value; }

    uint32_t entryPoint = 0;
    SceUID cbId = 0;
    uint32_t args[6] = {};
    int numArgs = 0;
    MipsCallAction *doAfter = nullptr;  // owned
    uint32_t savedRa = 0;
    uint32_t savedPc = 0;
    uint32_t savedV0 = 0;
    uint32_t savedV1 = 0;
    std::string tag;
    uint32_t savedId = 0;
    bool reschedAfter = false;
};

using ActionCreator = MipsCallAction *(*)();

// The guest calls in flight by id, and the action factories.
class MipsCallManager {
public:
    ~MipsCallManager() { Clear(); }
    // Takes ownership; the new id (1, 2, 3 ...).
    uint32_t Add(MipsCall *call);
    MipsCall *Get(uint32_t id);
    // Out of the map; the caller owns it. Null when none.
    MipsCall *Pop(uint32_t id);
    void Clear();
    int RegisterActionType(ActionCreator creator);
    MipsCallAction *MakeAction(int actionTypeId);
    size_t Count() const { return calls_.size(); }

private:
    std::map<uint32_t, MipsCall *> calls_;
    std::vector<ActionCreator> types_;
    uint32_t idGen_ = 0;
};
extern MipsCallManager mipsCalls;

int __KernelAddActionFactory(ActionCreator creator);
MipsCallAction *__KernelMakeAction(int actionTypeId);

// Start-up, teardown, launch

void __KernelThreadingStartup();
void __KernelThreadingTeardown();
void __KernelActivateIdleThreads(SceUID moduleId);
// The first thread of a loaded executable, made current at once; its entry is the CPU's pc.
// Returns its id, or kErrorNoMemory (no thread left) when its stack cannot be reserved.
SceUID __KernelStartRootThread(SceUID moduleId, int argSize, const void *argBlock, int priority,
                               uint32_t stackSize, uint32_t attr);
// The id, or kErrorNoMemory (and no thread) when the stack cannot be reserved.
SceUID __KernelNewThreadId(const char *name, SceUID moduleId, uint32_t entry, int priority, uint32_t stackSize,
                           uint32_t attr);
Thread *__KernelBuildThread(SceUID &id, SceUID moduleId, const char *name, uint32_t entry, int priority,
                            uint32_t stackSize, uint32_t attr);
uint32_t __KernelLaunchThreadChecked(SceUID threadId, int argSize, uint32_t argPtr, bool forceArgs);
uint32_t __KernelLaunchThread(SceUID threadId, int argSize, uint32_t argPtr, bool forceArgs);
void __KernelStopThread(SceUID threadId, uint32_t exitStatus);
uint32_t __KernelDestroyThread(SceUID threadId, uint32_t exitStatus, const char *reason);
void __KernelForgetThread(SceUID threadId);
// Registers for module entry calls; only the module-function return NID is accepted.
int __KernelSetThreadRA(SceUID threadId, uint32_t nid);

void __KernelResetContextRegisters(ThreadContext &context);
void __KernelPrepareThreadContext(Thread *thread, int starterPriority);
void __KernelStoreThreadContext(ThreadContext &context, bool withVfpu);
void __KernelRestoreThreadContext(const ThreadContext &context, bool withVfpu);

// Accessors

// Thread dispatch is neither suspended nor blocked by disabled guest interrupts.
bool __KernelDispatchAllowed();
// The dispatch flag alone (suspend / resume dispatch calls).
bool __KernelIsDispatchEnabled();
void __KernelSetDispatchEnabled(bool enabled);
// 0 when no thread runs.
SceUID __KernelCurrentThreadId();
Thread *__KernelCurrentThread();
SceUID __KernelCurrentThreadModule();
// Start of the current thread's stack, 0 when no thread runs.
uint32_t __KernelCurrentThreadStackBlock();
int __KernelGetThreadPriority(SceUID threadId);
uint32_t __KernelIntrReturnAddress();
SceUID __KernelIdleThreadId(int which);
bool __KernelIsIdleThread(SceUID threadId);
const std::vector<SceUID> &__KernelThreadList();
// The callback depth (0: no callback runs) and the thread the last guest call started on.
int __KernelCallbackDepth();
void __KernelSetCallbackDepth(int depth);
int __KernelReadyCallbacksCount();
void __KernelAdjustReadyCallbacksCount(int delta);
// The event types of delay ends and thread-end timeouts, -1 while threading is down.
int __KernelScheduledWakeupEvent();
int __KernelThreadEndTimeoutEvent();

// Scheduling

void __KernelRunScheduler(const char *reason);
void __KernelRunSchedulerWithCallbacks(bool processCallbacks, const char *reason);
void __KernelChangeRunningThread(Thread *thread, const char *reason);
bool __KernelSwitchToThread(SceUID threadId, const char *reason);
bool __KernelLeaveThreadForIdle(const char *reason);
// The one place a thread enters or leaves the ready queues.
void __KernelMarkThreadReady(Thread *thread, SceUID threadId, bool ready);
Thread *__KernelPickNextReadyThread();
void __KernelReportEmptyReadyQueue();

// Waits

// The current thread starts waiting; the system function's result stays in V0 until the wait
// ends. Requests the reschedule that lets another thread run.
void __KernelEnterWait(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue, uint32_t timeoutPtr,
                       bool processCallbacks, const char *reason);
// The same, then runs the current thread's notified callback at once.
void __KernelEnterWaitWithCallbacks(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue,
                                    uint32_t timeoutPtr);
// The wait id when the thread waits with that type, 0 when it waits otherwise; 0xFFFFFFFF and
// the lookup error in error when the id names no thread (error is 0 otherwise).
uint32_t __KernelGetWaitID(SceUID threadId, ThreadWaitKind waitType, uint32_t &error);
uint32_t __KernelGetWaitValue(SceUID threadId, uint32_t &error);
uint32_t __KernelGetWaitTimeoutPtr(SceUID threadId, uint32_t &error);
bool __KernelVerifyWait(SceUID threadId, ThreadWaitKind waitType, uint32_t waitId);
bool __KernelThreadPriorityLess(SceUID threadA, SceUID threadB);
// Ends the thread's wait with the result in V0 (64-bit form: V1 gets the high word); 0, or the
// lookup error for an id that names no thread.
uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint32_t result);
uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint64_t result);
// So that a plain number (most results are written as one) picks the 32-bit form.
inline uint32_t __KernelResumeThreadFromWait(SceUID threadId, int result) {
    return __KernelResumeThreadFromWait(threadId, static_cast<uint32_t>(result));
}
// Ends a wait from outside its object (the release call): also cancels the timeout event of the
// thread's wait type, so that a timeout cannot end the same wait a second time.
uint32_t __KernelReleaseThreadWait(SceUID threadId, uint32_t result);
// Cancels the thread's event of that type and writes the microseconds it had left (0 when
// none or overdue) to the timeout word, when the word is not 0 and the type is registered.
void __KernelCancelWaitTimeout(SceUID threadId, uint32_t timeoutPtr, int timeoutEvent);

// Hooks that pause a wait of one kind while a callback runs on the waiting thread, and resume
// it afterwards: (thread id, the thread's previous callback id).
using WaitBeginCallbackFunc = void (*)(SceUID threadId, SceUID prevCallbackId);
using WaitEndCallbackFunc = void (*)(SceUID threadId, SceUID prevCallbackId);
void __KernelSetWaitTypeHandlers(ThreadWaitKind waitType, WaitBeginCallbackFunc begin, WaitEndCallbackFunc end);
// The timeout event type of a wait kind (-1: none), queued with the waiting thread's id: a
// thread that stops loses its pending events of every kind; when releaseCancels, the release
// of a wait of that kind cancels its event too.
void __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind waitType, int eventType, bool releaseCancels);

// The current thread sleeps, unless a wake-up is pending; 0, or -1 without a current thread.
int __KernelSleepCurrentThread(bool processCallbacks);
// Delays the current thread by usec (the console's rounding: at least 210, else usec + 10).
void __KernelDelayCurrentThread(uint64_t usec, bool processCallbacks, const char *reason);

// Called with the id of every thread that stops, in registration order.
using ThreadCallback = void (*)(SceUID threadId);
void __KernelAddThreadEndHook(ThreadCallback hook);

// Guest calls and callbacks

void __KernelQueueMipsCall(Thread *thread, uint32_t entry, MipsCallAction *afterAction, const uint32_t *args,
                           int numArgs, bool reschedAfter, SceUID cbId);
void __KernelDoMipsCall(uint32_t entry, MipsCallAction *afterAction, const uint32_t *args, int numArgs,
                        bool reschedAfter);
void __KernelExecuteMipsCallOnCurrentThread(uint32_t callId, bool reschedAfter);
bool __KernelExecutePendingMipsCalls(Thread *thread, bool reschedAfter);
// The call running on the current thread, null when none.
MipsCall *__KernelCurrentMipsCall();

// A callback owned by the current thread (none: owner 0); its uid.
SceUID __KernelCreateCallback(const char *name, uint32_t entry, uint32_t commonArgument);
// Removes it from its owner's list and destroys it; 0 or the lookup error.
uint32_t __KernelDeleteCallback(SceUID cbId);
void __KernelNotifyCallback(SceUID cbId, uint32_t notifyArg);
void __KernelRunCallbackOnThread(SceUID cbId, Thread *thread, bool reschedAfter);
bool __KernelTryThreadCallbacks(Thread *thread, bool force);
bool __KernelScanReadyCallbacks();
// True when a callback of the current thread was started.
bool __KernelRunCurrentThreadCallbacks();
bool __KernelCurrentHasReadyCallbacks();

// The implementation behind the thread manager's row: runs entry on a new stack of size bytes.
uint32_t sceKernelExtendThreadStack(uint32_t size, uint32_t entry, uint32_t entryParameter);

// The system functions behind the kernel's return stubs and the idle loop ("FakeSysCalls").
void __KernelReturnFromThread();
void __KernelReturnFromMipsCall();
void __KernelReturnFromExtendStack();
void _sceKernelIdle();

// The thread manager's guest functions, as the table rows call them (arguments as the guest
// passed them; a name is the host pointer of the guest text, null when it does not translate).

// The module id names the creating module (the rows pass the current thread's).
int __KernelCreateThread(const char *name, SceUID moduleId, uint32_t entry, uint32_t priority, int stackSize,
                         uint32_t attr, uint32_t optionAddr);
int sceKernelCreateThread(const char *name, uint32_t entry, uint32_t priority, int stackSize, uint32_t attr,
                          uint32_t optionAddr);
int sceKernelStartThread(int threadId, int argSize, uint32_t argPtr);
void sceKernelExitThread(int exitStatus);
void sceKernelExitDeleteThread(int exitStatus);
void _sceKernelExitThread(int exitStatus);
int sceKernelTerminateThread(int threadId);
int sceKernelTerminateDeleteThread(int threadId);
int sceKernelDeleteThread(int threadId);

int sceKernelSleepThread();
int sceKernelSleepThreadCB();
int sceKernelWakeupThread(int threadId);
int sceKernelCancelWakeupThread(int threadId);
int sceKernelDelayThread(uint32_t usec);
int sceKernelDelayThreadCB(uint32_t usec);
int sceKernelDelaySysClockThread(uint32_t clockPtr);
int sceKernelDelaySysClockThreadCB(uint32_t clockPtr);
int sceKernelWaitThreadEnd(int threadId, uint32_t timeoutPtr);
int sceKernelWaitThreadEndCB(int threadId, uint32_t timeoutPtr);
int sceKernelReleaseWaitThread(int threadId);

int sceKernelSuspendThread(int threadId);
int sceKernelResumeThread(int threadId);
int sceKernelChangeThreadPriority(int threadId, int priority);
int sceKernelRotateThreadReadyQueue(int priority);
uint32_t sceKernelSuspendDispatchThread();
uint32_t sceKernelResumeDispatchThread(uint32_t enabled);
int sceKernelChangeCurrentThreadAttr(uint32_t clearAttr, uint32_t setAttr);

int sceKernelGetThreadId();
int sceKernelGetThreadCurrentPriority();
int sceKernelGetThreadExitStatus(int threadId);
int sceKernelGetThreadStackFreeSize(int threadId);
int sceKernelCheckThreadStack();
uint32_t sceKernelReferThreadStatus(int threadId, uint32_t statusPtr);
uint32_t sceKernelReferThreadRunStatus(int threadId, uint32_t statusPtr);
uint32_t sceKernelGetThreadmanIdList(uint32_t type, uint32_t readBufPtr, uint32_t readBufSize, uint32_t idCountPtr);
uint32_t sceKernelGetThreadmanIdType(uint32_t uid);
int sceKernelReferGlobalProfiler(uint32_t statusPtr);
uint32_t sceKernelReferThreadProfiler(uint32_t statusPtr);

int sceKernelCreateCallback(const char *name, uint32_t entry, uint32_t commonArgument);
int sceKernelDeleteCallback(int cbId);
int sceKernelNotifyCallback(int cbId, int arg);
int sceKernelCancelCallback(int cbId);
int sceKernelGetCallbackCount(int cbId);
int sceKernelReferCallbackStatus(int cbId, uint32_t statusPtr);
int sceKernelRegisterExitCallback(int cbId);
int LoadExecForUser_362A956B();
// The callback registered as the program's exit callback (0 when none).
SceUID __KernelExitCallbackId();
void __KernelSetExitCallbackId(SceUID cbId);

void RegisterHleTable_ThreadManForUser();
void RegisterHleTable_ThreadManForKernel();
void RegisterHleTable_LoadExecForUser();
void RegisterHleTable_LoadExecForKernel();
