#include "Core/HLE/sceKernelThread.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPS.h"
#include "common/Log.h"

ThreadManagerStandIn threadManagerStandIn;

namespace {

void Notify(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Notify(const char *format, ...) {
    if (!threadManagerStandIn.onCall)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    threadManagerStandIn.onCall(text);
}

bool IsTheThread(SceUID threadId) {
    return threadId != 0 && threadId == threadManagerStandIn.currentThread;
}

const char *Text(const char *reason) {
    return reason ? reason : "(null)";
}

}  // namespace

bool __KernelDispatchAllowed() {
    return threadManagerStandIn.dispatchAllowed;
}

SceUID __KernelCurrentThreadId() {
    return threadManagerStandIn.currentThread;
}

uint32_t __KernelCurrentThreadStackBlock() {
    return threadManagerStandIn.currentThread != 0 ? threadManagerStandIn.currentStackBlock : 0;
}

void __KernelRunScheduler(const char *reason) {
    Notify("__KernelRunScheduler(%s)", Text(reason));
}

void __KernelRunSchedulerWithCallbacks(bool processCallbacks, const char *reason) {
    Notify("__KernelRunSchedulerWithCallbacks(%d, %s)", processCallbacks ? 1 : 0, Text(reason));
}

bool __KernelRunCurrentThreadCallbacks() {
    Notify("__KernelRunCurrentThreadCallbacks()");
    return false;
}

void __KernelEnterWait(ThreadWaitKind waitType, uint32_t waitId, uint32_t waitValue, uint32_t timeoutPtr,
                       bool processCallbacks, const char *reason) {
    Notify("__KernelEnterWait(%u, %u, %08x, %08x, %d, %s)", static_cast<uint32_t>(waitType), waitId, waitValue,
           timeoutPtr, processCallbacks ? 1 : 0, Text(reason));
    if (!threadManagerStandIn.dispatchAllowed) {
        WARN_LOG(Kernel, "Ignoring wait, dispatching disabled... right thing to do?");
        CompatReport::SendMessage("Ignoring wait, dispatching disabled... right thing to do?");
        return;
    }
    threadManagerStandIn.waitType = waitType;
    threadManagerStandIn.waitId = waitId;
    threadManagerStandIn.waitValue = waitValue;
    RequestRescheduleWithCallbacks(processCallbacks, reason ? reason : "started wait");
}

uint32_t __KernelGetWaitID(SceUID threadId, ThreadWaitKind waitType, uint32_t &error) {
    if (!IsTheThread(threadId)) {
        ERROR_LOG(Kernel, "__KernelGetWaitID ERROR: thread %i", threadId);
        error = kErrorUnknownThreadId;
        return 0xFFFFFFFF;
    }
    error = 0;
    return threadManagerStandIn.waitType == waitType ? threadManagerStandIn.waitId : 0;
}

uint32_t __KernelGetWaitValue(SceUID threadId, uint32_t &error) {
    if (!IsTheThread(threadId)) {
        ERROR_LOG(Kernel, "__KernelGetWaitValue ERROR: thread %i", threadId);
        error = kErrorUnknownThreadId;
        return 0;
    }
    error = 0;
    return threadManagerStandIn.waitValue;
}

uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint32_t result) {
    Notify("__KernelResumeThreadFromWait(%d, %08x)", threadId, result);
    if (!IsTheThread(threadId)) {
        ERROR_LOG(Kernel, "__KernelResumeThreadFromWait(%d): bad thread: %08x", threadId, kErrorUnknownThreadId);
        return kErrorUnknownThreadId;
    }
    CurrentCpuState->r[2] = result;
    return 0;
}

uint32_t __KernelResumeThreadFromWait(SceUID threadId, uint64_t result) {
    Notify("__KernelResumeThreadFromWait(%d, %016" PRIx64 ")", threadId, result);
    if (!IsTheThread(threadId)) {
        ERROR_LOG(Kernel, "__KernelResumeThreadFromWait(%d): bad thread: %08x", threadId, kErrorUnknownThreadId);
        return kErrorUnknownThreadId;
    }
    CurrentCpuState->r[2] = static_cast<uint32_t>(result);
    CurrentCpuState->r[3] = static_cast<uint32_t>(result >> 32);
    return 0;
}

void __KernelSetWaitTypeHandlers(ThreadWaitKind waitType, WaitBeginCallbackFunc begin, WaitEndCallbackFunc end) {
    (void)waitType;
    (void)begin;
    (void)end;
}

void __KernelAddThreadEndHook(ThreadCallback hook) {
    (void)hook;
}

void __KernelReturnFromThread() {}
void __KernelReturnFromMipsCall() {}
void __KernelReturnFromExtendStack() {}
void _sceKernelIdle() {}
