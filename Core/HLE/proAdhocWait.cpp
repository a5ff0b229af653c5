/*
 * Turns a host operation that would block into repeated tries on the emulated clock.
 * AdhocRetryUntil tries once, and if that fails stores the attempt in waits, queues a CoreTiming
 * event and puts the calling guest thread to sleep. OnRetry then runs the attempt at each event
 * until it succeeds, the deadline passes or the thread has left the wait. __AdhocWaitStartup has
 * to register the event first; without it a failed first try gives the timeout result.
 */
#include "Core/HLE/proAdhocWait.h"

#include <map>

#include "Core/CoreTiming.h"
#include "Core/HLE/sceKernelThread.h"
#include "common/Log.h"

namespace {

struct RetryWait {
    SceUID thread;
    AdhocAttempt attempt;
    uint64_t deadlineTicks;  // 0: none
    uint32_t timeoutResult;
    int64_t retryCycles;
};

// The wait id the thread waits on is the key, so a thread woken by someone else is noticed.
std::map<uint32_t, RetryWait> waits;
uint32_t nextWaitId = 1;
int retryEvent = -1;

void Finish(uint32_t waitId, const RetryWait &wait, uint32_t result) {
    // Copied first, since wait refers into the map entry that the erase destroys.
    const SceUID thread = wait.thread;
    waits.erase(waitId);
    __KernelResumeThreadFromWait(thread, result);
    __KernelRunScheduler("ad-hoc wait done");
}

void OnRetry(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const uint32_t waitId = uint32_t(userdata);
    auto it = waits.find(waitId);
    if (it == waits.end())
        return;
    RetryWait &wait = it->second;
    uint32_t error = 0;
    if (__KernelGetWaitID(wait.thread, ThreadWaitKind::HleDelay, error) != waitId || error != 0) {
        // Released or deleted meanwhile: the operation is abandoned.
        waits.erase(it);
        return;
    }
    uint32_t result = 0;
    if (wait.attempt(result)) {
        Finish(waitId, wait, result);
        return;
    }
    // Tested after the attempt, so a success on the last try still counts. A timeout of 1000 us
    // with retries every 300 us ends at the try at 1200 us.
    if (wait.deadlineTicks != 0 && CoreTiming::CurrentTicks() >= wait.deadlineTicks) {
        Finish(waitId, wait, wait.timeoutResult);
        return;
    }
    CoreTiming::QueueEvent(wait.retryCycles, retryEvent, waitId);
}

}  // namespace

uint32_t AdhocRetryUntil(const char *reason, uint64_t timeoutUs, uint32_t timeoutResult, int retryUs,
                         AdhocAttempt attempt) {
    uint32_t result = 0;
    if (attempt(result))
        return result;
    if (!__KernelDispatchAllowed() || retryEvent < 0) {
        WARN_LOG(Net, "%s: cannot wait here, giving up at once", reason);
        return timeoutResult;
    }
    const int64_t retryCycles = CoreTiming::UsToCycles(retryUs > 0 ? retryUs : 1);
    const uint64_t deadline = timeoutUs == 0 ? 0 : CoreTiming::CurrentTicks() + uint64_t(CoreTiming::UsToCycles(int64_t(timeoutUs)));
    uint32_t waitId = nextWaitId++;
    if (waitId == 0)  // 0 is no wait id
        waitId = nextWaitId++;
    // Stored before the event is queued, because OnRetry drops an event whose id it cannot find.
    waits[waitId] = RetryWait{__KernelCurrentThreadId(), std::move(attempt), deadline, timeoutResult, retryCycles};
    CoreTiming::QueueEvent(retryCycles, retryEvent, waitId);
    __KernelEnterWait(ThreadWaitKind::HleDelay, waitId, timeoutResult, 0, false, reason);
    return timeoutResult;
}

void __AdhocWaitStartup() {
    waits.clear();
    retryEvent = CoreTiming::AddEventType("AdhocRetryWait", &OnRetry);
}

void __AdhocWaitTeardown() {
    waits.clear();
    retryEvent = -1;
}

int AdhocWaitCount() {
    return int(waits.size());
}
