#pragma once

// The guest thread manager as the system-call dispatcher reaches it.
//
// For now a stand-in: at most one guest thread exists, the current one, described by
// threadManagerStandIn. The thread manager (thread objects, ready queues, scheduling, waits,
// callbacks) replaces the stand-in behind these same calls.

#include <cstdint>
#include <functional>
#include <string>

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

// The typed lookup's answer for an id that names no thread.
constexpr uint32_t kErrorUnknownThreadId = 0x80020198;

// Thread dispatch is neither suspended nor blocked by disabled guest interrupts.
bool __KernelDispatchAllowed();
// 0 when no thread runs.
SceUID __KernelCurrentThreadId();
// Start of the current thread's stack, 0 when no thread runs.
uint32_t __KernelCurrentThreadStackBlock();

void __KernelRunScheduler(const char *reason);
void __KernelRunSchedulerWithCallbacks(bool processCallbacks, const char *reason);
// True when a callback of the current thread was started.
bool __KernelRunCurrentThreadCallbacks();

// The current thread starts waiting; the system function's result stays in V0 until the wait
// ends. Requests the reschedule that lets another thread run.
void __KernelEnterWait(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue, uint32_t timeoutPtr,
                       bool processCallbacks, const char *reason);
// The wait id when the thread waits with that type, 0 when it waits otherwise; 0xFFFFFFFF and
// the lookup error in error when the id names no thread (error is 0 otherwise).
uint32_t __KernelGetWaitID(SceUID threadId, ThreadWaitKind waitType, uint32_t &error);
uint32_t __KernelGetWaitValue(SceUID threadId, uint32_t &error);
// Ends the thread's wait with the result in V0 (64-bit form: V1 gets the high word); 0, or the
// lookup error for an id that names no thread.
uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint32_t result);
uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint64_t result);
// So that a plain number (most results are written as one) picks the 32-bit form.
inline uint32_t __KernelResumeThreadFromWait(SceUID threadId, int result) {
    return __KernelResumeThreadFromWait(threadId, static_cast<uint32_t>(result));
}

// Hooks that pause a wait of one kind while a callback runs on the waiting thread, and resume
// it afterwards: (thread id, the thread's previous callback id).
using WaitBeginCallbackFunc = void (*)(SceUID threadId, SceUID prevCallbackId);
using WaitEndCallbackFunc = void (*)(SceUID threadId, SceUID prevCallbackId);
void __KernelSetWaitTypeHandlers(ThreadWaitKind waitType, WaitBeginCallbackFunc begin, WaitEndCallbackFunc end);

// Called with the id of every thread that stops, in registration order.
using ThreadCallback = void (*)(SceUID threadId);
void __KernelAddThreadEndHook(ThreadCallback hook);

// The system functions behind the kernel's return stubs and the idle loop ("FakeSysCalls").
void __KernelReturnFromThread();
void __KernelReturnFromMipsCall();
void __KernelReturnFromExtendStack();
void _sceKernelIdle();

// The stand-in's one thread (none while currentThread is 0) and a view of the calls above that
// change scheduling: onCall gets each one as text, e.g. "__KernelRunScheduler(idle)", and may
// request more after-syscall work. Tests set the fields.
struct ThreadManagerStandIn {
    bool dispatchAllowed = true;
    SceUID currentThread = 0;
    uint32_t currentStackBlock = 0;
    ThreadWaitKind waitType = ThreadWaitKind::None;
    uint32_t waitId = 0;
    uint32_t waitValue = 0;
    std::function<void(const std::string &call)> onCall;
};
extern ThreadManagerStandIn threadManagerStandIn;
