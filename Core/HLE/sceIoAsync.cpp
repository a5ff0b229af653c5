// The guest's asynchronous file calls: one operation in flight per open file, completed by the
// "IoAsyncNotify" event and collected by waiting, polling or a callback; and the completion of
// synchronous reads and writes that were handed to the "IO" thread ("IoSyncNotify").

#include "Core/HLE/sceIoAsync.h"

#include <atomic>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/FileSystems/AsyncIOManager.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/SystemText.h"

int asyncNotifyEvent = -1;
int syncNotifyEvent = -1;

namespace {

// Atomic because __IoThreadMain polls it on the host thread while other threads read or change it.
// Clearing it does not interrupt a running slice; the loop notices once RunUntil returns.
std::atomic<bool> ioThreadOn{false};

// Guest delay before the completion event of an open, close or seek. Reads, writes and ioctls
// bring their own usec.
constexpr int64_t kAsyncOpUsec = 100;
constexpr int64_t kRetryUsec = 500;

// How the notify events decide that an operation is over. Estimate accepts the first event as the
// end, Host retries every 500 usec until the manager holds the result, and FinishTick postpones
// the event to the finish tick the manager reports.
enum IoTimingMethod { kTimingEstimate = 0, kTimingHost = 1, kTimingFinishTick = 2 };

int TimingMethod() {
    // A configured value other than 1 or 2 falls back to the estimate, so a setting of 7 behaves
    // like 0.
    const int method = g_Config.iIOTimingMethod;
    return method == kTimingHost || method == kTimingFinishTick ? method : kTimingEstimate;
}

// Logs and reports a fixed text, which is also the report's format.
#define IO_REPORT(text)                      \
    do {                                     \
        ERROR_LOG(Io, text);                 \
        CompatReport::SendMessage(text);     \
    } while (false)

// Writes the result where the guest asked for it and ends the operation's life on the node.
void CollectResult(FileNode *node, int32_t fd, uint32_t address) {
    // An address that fails the range test only skips the write. The result still counts as
    // collected, so it cannot be fetched again.
    if (IsValidGuestRange(address, 8))
        WriteGuestU64(static_cast<uint64_t>(node->asyncResult), address);
    // From here AsyncBusy() is false unless another operation is pending, so the descriptor
    // accepts a new operation, and a second collect gets kIoErrorNoAsync.
    node->resultReady = false;
    if (node->closeWhenCollected) {
        uint32_t error = 0;
        // This destroys the node, so callers must not touch it after CollectResult returns.
        __IoReleaseFd(fd, error);
    }
}

// A thread listed in asyncWaiters may have left its wait by other means. Comparing its current
// wait id with the node's uid keeps a result from going to a thread that no longer waits for it.
bool WaitsOnNode(SceUID threadId, const FileNode *node) {
    uint32_t error = 0;
    const uint32_t waitId = __KernelGetWaitID(threadId, ThreadWaitKind::AsyncIo, error);
    return error == 0 && waitId == static_cast<uint32_t>(node->GetUID());
}

// The current thread waits (type 23) for the node's result, which lands at address.
void WaitForResult(FileNode *node, uint32_t address) {
    // The wait id is the node's uid, not the descriptor, and the address travels as the wait
    // value. The completing side reads it back with __KernelGetWaitValue.
    node->asyncWaiters.push_back(__KernelCurrentThreadId());
    __KernelEnterWait(ThreadWaitKind::AsyncIo, static_cast<uint32_t>(node->GetUID()), address, 0, false,
                      "io waited");
}

// 0 when the operation is complete now, otherwise the tick it must wait for.
uint64_t CompleteAsyncIO(FileNode *node) {
    // The early return comes before any change to the node, so the event can be queued again and
    // this function repeated without notifying the callback twice.
    if (TimingMethod() == kTimingFinishTick) {
        const uint64_t finish = ioManager.AwaitResult(node->handle);
        if (CoreTiming::CurrentTicks() < finish)
            return finish;
    }
    IoAsyncResult managed;
    // The manager has a result only for operations that were queued to it. For the others, such as
    // a seek, asyncResult keeps what the call itself stored.
    if (ioManager.AwaitResultInto(node->handle, managed))
        node->asyncResult = managed.result;
    if (node->asyncCallbackId != 0)
        __KernelNotifyCallback(node->asyncCallbackId, node->asyncCallbackArg);
    // Pending turns into ready, so AsyncBusy() stays true across completion until the result is
    // collected.
    node->resultReady = true;
    node->asyncPending = false;
    return 0;
}

// The descriptor whose slot holds the node, -1 when none.
int32_t FdOfNode(const FileNode *node) {
    for (int32_t fd = 0; fd < kIoMaxFds; fd++) {
        // Free slots hold 0, so the match relies on a live node having a nonzero uid.
        if (ioDescriptors[fd] == node->GetUID())
            return fd;
    }
    return -1;
}

// Whether a paused AsyncIo wait is over once its callback returned.
bool CheckAsyncWait(FileNode *node, SceUID threadId, uint32_t &error, int result, bool &woke) {
    (void)error;
    // The wait records only the node's uid, while CollectResult needs the descriptor, hence the
    // reverse search.
    const int32_t fd = FdOfNode(node);
    if (fd < 0) {
        IO_REPORT("__IoCheckAsyncWait: could not find io handle");
        return true;
    }
    if (WaitsOnNode(threadId, node)) {
        // With result 0 the wait goes on while the operation is pending, and also when another
        // thread has already collected the result. A nonzero result ends the wait regardless of
        // the flags.
        if (result == 0 && (node->asyncPending || !node->resultReady))
            return false;
        uint32_t waitError = 0;
        // The address has to be read while the thread is still in its wait, before the resume
        // below ends it.
        const uint32_t address = __KernelGetWaitValue(threadId, waitError);
        CollectResult(node, fd, address);
        __KernelResumeThreadFromWait(threadId, static_cast<uint32_t>(result));
        woke = true;
    }
    return true;
}

}  // namespace

bool __IoThreadEnabled() {
    return ioThreadOn.load();
}

void __IoSetThreadEnabled(bool on) {
    ioThreadOn.store(on);
}

bool __IoManagerBusy(uint32_t handle) {
    return ioManager.IsBusy(handle);
}

void __IoManagerQueue(bool read, uint32_t handle, uint8_t *buffer, uint64_t size, uint32_t invalidateAddress) {
    // Only a read changes guest memory, so a write passes 0 as the address to invalidate.
    ioManager.QueueFileOp(
        {read ? IoEventType::Read : IoEventType::Write, handle, buffer, size, read ? invalidateAddress : 0});
}

void __IoManagerSyncThread() {
    ioManager.SyncThread(false);
}

void __IoManagerDiscardResult(uint32_t handle) {
    IoAsyncResult discarded;
    ioManager.AwaitResultInto(handle, discarded);
}

void __IoSchedAsync(FileNode *node, int32_t fd, int64_t usec) {
    // The event carries the descriptor rather than the node pointer. __IoAsyncNotify looks the
    // node up again, so a descriptor released in the meantime does not leave a dangling pointer in
    // the queue.
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(usec), asyncNotifyEvent, static_cast<uint32_t>(fd));
    node->resultReady = false;
    node->asyncPending = true;
}

void __IoSchedSync(FileNode *node, int32_t fd, int64_t usec) {
    // The inner casts to 32 bits stop sign extension from spilling into the other half. Thread
    // 0x12 with descriptor 5 gives 0x0000001200000005, which __IoSyncNotify splits again.
    const uint64_t userdata = (static_cast<uint64_t>(static_cast<uint32_t>(__KernelCurrentThreadId())) << 32) |
                              static_cast<uint32_t>(fd);
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(usec), syncNotifyEvent, userdata);
    // With both flags off, a synchronous operation does not count as an asynchronous one:
    // AsyncBusy() is false and sceIoWaitAsync answers kIoErrorNoAsync.
    node->resultReady = false;
    node->asyncPending = false;
}

void __IoAsyncNotify(uint64_t userdata, int cyclesLate) {
    const int32_t fd = static_cast<int32_t>(userdata);
    uint32_t error = 0;
    // The unsigned comparison also rejects negative descriptors: -1 becomes 0xFFFFFFFF, which is
    // not below 64.
    FileNode *node = static_cast<uint32_t>(fd) < kIoMaxFds ? __IoGetFd(fd, error) : nullptr;
    if (!node) {
        IO_REPORT("__IoAsyncNotify: file no longer exists?");
        return;
    }

    const int method = TimingMethod();
    if (method == kTimingHost) {
        // Both tests are needed. An operation that was never queued to the manager has no result
        // there, but is not busy either, and must complete now instead of retrying forever.
        if (!ioManager.ResultReady(node->handle) && ioManager.IsBusy(node->handle)) {
            // Subtracting the lateness measures the retry from when this event was due, not from
            // when it ran, so delays do not add up.
            CoreTiming::QueueEvent(CoreTiming::UsToCycles(kRetryUsec) - cyclesLate, asyncNotifyEvent, userdata);
            return;
        }
        CompleteAsyncIO(node);
    } else if (method == kTimingFinishTick) {
        // A return of 0 means completed and can never exceed the current tick, so control falls
        // through to the waiters. A finish of 5000 at tick 3000 queues the event again 2000 ticks
        // ahead.
        const uint64_t finish = CompleteAsyncIO(node);
        const uint64_t now = CoreTiming::CurrentTicks();
        if (now < finish) {
            CoreTiming::QueueEvent(static_cast<int64_t>(finish - now), asyncNotifyEvent, userdata);
            return;
        }
    } else {
        CompleteAsyncIO(node);
    }

    // Without a waiter the result stays ready on the node until a later wait or poll collects it.
    if (node->asyncWaiters.empty())
        return;
    // One result serves one thread, so only the longest-queued waiter is taken; the others stay
    // listed.
    const SceUID threadId = node->asyncWaiters.front();
    node->asyncWaiters.erase(node->asyncWaiters.begin());
    // Read before the resume, which ends the wait that holds the address.
    const uint32_t address = __KernelGetWaitValue(threadId, error);
    if (WaitsOnNode(threadId, node)) {
        __KernelResumeThreadFromWait(threadId, 0);
        // Comes last because collecting may destroy the node.
        CollectResult(node, fd, address);
    }
}

void __IoSyncNotify(uint64_t userdata, int cyclesLate) {
    const int32_t fd = static_cast<int32_t>(userdata & 0xFFFFFFFF);
    const SceUID threadId = static_cast<SceUID>(userdata >> 32);
    uint32_t error = 0;
    FileNode *node = static_cast<uint32_t>(fd) < kIoMaxFds ? __IoGetFd(fd, error) : nullptr;
    if (!node) {
        IO_REPORT("__IoSyncNotify: file no longer exists?");
        return;
    }

    const int method = TimingMethod();
    if (method == kTimingHost && !ioManager.ResultReady(node->handle)) {
        CoreTiming::QueueEvent(CoreTiming::UsToCycles(kRetryUsec) - cyclesLate, syncNotifyEvent, userdata);
        return;
    }
    if (method == kTimingFinishTick) {
        const uint64_t finish = ioManager.AwaitResult(node->handle);
        const uint64_t now = CoreTiming::CurrentTicks();
        // The thread stays blocked and the same userdata is queued again for the remaining ticks;
        // the node is left unchanged until then.
        if (now < finish) {
            CoreTiming::QueueEvent(static_cast<int64_t>(finish - now), syncNotifyEvent, userdata);
            return;
        }
    }

    node->asyncPending = false;
    node->resultReady = false;
    // The waiting thread receives -1 as its return value when the manager has no result for the
    // handle.
    int64_t result = -1;
    IoAsyncResult managed;
    if (ioManager.AwaitResultInto(node->handle, managed))
        result = managed.result;
    else
        ERROR_LOG(Io, "Unable to complete IO operation on %s", node->fullPath.c_str());

    // Io waits use the descriptor as wait id, unlike AsyncIo waits, which use the node's uid. The
    // error is tested after the call that sets it, so the order of the two conditions matters.
    if (__KernelGetWaitID(threadId, ThreadWaitKind::Io, error) == static_cast<uint32_t>(fd) && error == 0)
        __KernelResumeThreadFromWait(threadId, static_cast<uint64_t>(result));
    // Done even when the thread was not resumed, so that no stale entry stays in the list.
    __KernelDropWaitingThread(node->syncWaiters, threadId);
}

void __IoAsyncBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::AsyncIo, error));
    FileNode *node = uid != 0 && error == 0 ? kernelObjects.Get<FileNode>(uid, error) : nullptr;
    if (!node) {
        WARN_LOG(Io, "sceIoWaitAsync: beginning callback with bad wait id?");
        CompatReport::SendMessage("sceIoWaitAsync: beginning callback with bad wait id?");
        return;
    }
    // Pairs with __IoAsyncEndCallback, which takes the entry out of pausedWaits and puts the
    // thread back into asyncWaiters if the wait goes on.
    if (__KernelPauseWaitForCallback(threadId, prevCallbackId, -1, node->asyncWaiters, node->pausedWaits, false) == 0)
        DEBUG_LOG(Io, "sceIoWaitAsync: Suspending wait for callback");
}

void __IoAsyncEndCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    const SceUID uid = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::AsyncIo, error));
    FileNode *node = uid != 0 ? kernelObjects.Get<FileNode>(uid, error) : nullptr;
    // Must be built from the same thread and previous callback as at the pause, or the entry is
    // not found.
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    if (!node || node->pausedWaits.find(pauseKey) == node->pausedWaits.end()) {
        // The node went away during the callback, or no pause was recorded. Resuming with an error
        // keeps the thread from waiting for a result that cannot reach it.
        __KernelResumeThreadFromWait(threadId, kErrorWaitDeleted);
        return;
    }
    SceUID entry = 0;
    __KernelTakePausedWait(pauseKey, threadId, node->pausedWaits, entry);
    bool woke = false;
    // The operation may have completed while the callback ran. Its result then stayed ready on the
    // node, and this check collects it instead of waiting for an event that has already passed.
    if (CheckAsyncWait(node, threadId, error, 0, woke))
        return;
    // The thread rejoins at the back, behind waiters that queued during its callback.
    node->asyncWaiters.push_back(threadId);
    DEBUG_LOG(Io, "sceKernelWaitEventFlagCB: Resuming lock wait for callback");
}

void __IoThreadMain(uint64_t sliceCycles) {
    NameCurrentThread("IO");
    while (ioThreadOn.load() && !ioManager.StopFlag()) {
        const CoreRunState state = CurrentCoreState.load();
        // A faulted or powered-down core ends the thread even while the flag is still on.
        if (state == CoreRunState::Faulted || state == CoreRunState::PowerDown)
            break;
        // Each pass is bounded by one slice past the published tick count, so the stop conditions
        // above are tested again between slices. At tick 1000000 with a slice of 1000, it runs
        // until 1001000.
        ioManager.RunUntil(CoreTiming::PublishedTicks() + sliceCycles);
    }
}

int32_t sceIoOpenAsync(const char *path, int32_t flags, int32_t mode) {
    // A suspended dispatch is lifted here, whereas sceIoWaitAsync refuses the call in that state.
    if (!__KernelDispatchAllowed())
        sceKernelResumeDispatchThread(1);
    // Building a std::string from a null pointer is undefined, so a null path becomes an empty
    // name.
    const std::string name = path ? path : "";
    int32_t error = 0;
    // The file is opened right here; only the report of the outcome is delayed.
    FileNode *node = __IoOpenNode(name, flags, mode, error);
    if (!node) {
        ERROR_LOG(Io, "ERROR_ERRNO_FILE_NOT_FOUND=sceIoOpenAsync(%s, %08x, %08x) - file not found", name.c_str(),
                  flags, mode);
        // The failure reaches the guest only as the collected result; collecting frees the fd.
        node = new FileNode();
        const SceUID uid = kernelObjects.Create(node, 16, 0x7FFFFFFF);
        node->handle = static_cast<uint32_t>(uid);
        node->holdsNoFile = true;
        node->fullPath = name;
        // The open error may be 0, which would read as success, so file-not-found replaces it. The
        // int32_t cast keeps the code negative in the 64-bit result: 0x80010002 is stored as
        // 0xFFFFFFFF80010002.
        node->asyncResult = error != 0 ? error : static_cast<int32_t>(kIoErrorFileNotFound);
        node->closeWhenCollected = true;
    }
    const int fd = __IoAllocFd(node);
    if (fd < 0) {
        ERROR_LOG(Io, "%08x=sceIoOpenAsync(%s, %08x, %08x): out of fds", kIoErrorTooManyFiles, name.c_str(), flags,
                  mode);
        // The node is in no slot yet, so __IoReleaseFd cannot free it. Destroying it also closes
        // the handle if it holds a file.
        kernelObjects.Destroy<FileNode>(node->GetUID());
        return static_cast<int32_t>(kIoErrorTooManyFiles);
    }
    // A successful open reports its own descriptor as the result; a failed one keeps the error
    // stored above. The call returns the descriptor in both cases.
    if (!node->holdsNoFile)
        node->asyncResult = fd;
    __IoSchedAsync(node, fd, kAsyncOpUsec);
    return fd;
}

int32_t sceIoCloseAsync(int32_t fd) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node)
        return static_cast<int32_t>(error);
    // Nothing is closed yet. The descriptor stays in the table until CollectResult releases it,
    // and a read started before that is refused as busy.
    node->closeWhenCollected = true;
    node->asyncResult = 0;
    __IoSchedAsync(node, fd, kAsyncOpUsec);
    return 0;
}

namespace {

int32_t ReadOrWriteAsync(bool read, int32_t fd, uint32_t address, int32_t size) {
    const char *name = read ? "sceIoReadAsync" : "sceIoWriteAsync";
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "%s: bad file %d", name, fd);
        return static_cast<int32_t>(error);
    }
    // Must precede the transfer, which could otherwise move data and the file position for a call
    // that is then refused.
    if (node->AsyncBusy()) {
        WARN_LOG(Io, "%s(%d, %08x, %x): async busy", name, fd, address, size);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    int64_t result = 0;
    int usec = 0;
    const bool complete = read ? __IoRead(result, fd, address, size, usec) : __IoWrite(result, fd, address, size, usec);
    // If the operation was handed to the I/O thread there is no result yet, and CompleteAsyncIO
    // fetches it from the manager later.
    if (complete)
        node->asyncResult = result;
    __IoSchedAsync(node, fd, usec);
    return 0;
}

}  // namespace

int32_t sceIoReadAsync(int32_t fd, uint32_t address, int32_t size) {
    return ReadOrWriteAsync(true, fd, address, size);
}

int32_t sceIoWriteAsync(int32_t fd, uint32_t address, int32_t size) {
    return ReadOrWriteAsync(false, fd, address, size);
}

int32_t sceIoLseekAsync(int32_t fd, int64_t offset, int32_t whence) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "sceIoLseekAsync(%d, %llx, %i) - ERROR: invalid file", fd, (unsigned long long)offset, whence);
        return static_cast<int32_t>(error);
    }
    // The unsigned cast makes one comparison cover both ends: -1 turns into 4294967295 and is
    // refused like 3. The test precedes the busy check, so a bad whence is reported even on a busy
    // descriptor.
    if (static_cast<uint32_t>(whence) > 2) {
        WARN_LOG(Io, "sceIoLseekAsync(%d, %llx, %i): invalid whence", fd, (unsigned long long)offset, whence);
        return static_cast<int32_t>(kIoErrorBadWhence);
    }
    if (node->AsyncBusy()) {
        WARN_LOG(Io, "sceIoLseekAsync(%d, %llx, %i): async busy", fd, (unsigned long long)offset, whence);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    // The seek takes effect at once; the guest merely learns the new position later. An error from
    // it also arrives as the collected result, while the call itself returns 0.
    node->asyncResult = __IoLseek(fd, offset, whence);
    __IoSchedAsync(node, fd, kAsyncOpUsec);
    return 0;
}

int32_t sceIoLseek32Async(int32_t fd, int32_t offset, int32_t whence) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "sceIoLseek32Async(%d, %x, %i) - ERROR: invalid file", fd, offset, whence);
        return static_cast<int32_t>(error);
    }
    if (static_cast<uint32_t>(whence) > 2) {
        WARN_LOG(Io, "sceIoLseek32Async(%d, %x, %i): invalid whence", fd, offset, whence);
        return static_cast<int32_t>(kIoErrorBadWhence);
    }
    if (node->AsyncBusy()) {
        WARN_LOG(Io, "sceIoLseek*(%d, %x, %i): async busy", fd, offset, whence);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    // The offset is widened with its sign, so 0xFFFFFFF0 seeks by -16.
    node->asyncResult = __IoLseek(fd, offset, whence);
    __IoSchedAsync(node, fd, kAsyncOpUsec);
    return 0;
}

int32_t sceIoIoctlAsync(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                        int32_t outLen) {
    // Preset because a descriptor out of range skips __IoGetFd, which would otherwise set the
    // error.
    uint32_t error = kIoErrorBadFile;
    FileNode *node = static_cast<uint32_t>(fd) < kIoMaxFds ? __IoGetFd(fd, error) : nullptr;
    if (!node) {
        ERROR_LOG(Io, "UNIMPL %08x=sceIoIoctlAsync id: %08x, cmd %08x, bad file", error, fd, command);
        return static_cast<int32_t>(error);
    }
    if (node->AsyncBusy()) {
        WARN_LOG(Io, "sceIoIoctlAsync(%08x, %08x, %08x, %08x, %08x, %08x): async busy", fd, command, inPtr, inLen,
                 outPtr, outLen);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    // A refused command leaves usec untouched, so this start value becomes the delay of its
    // completion event.
    int usec = 100;
    node->asyncResult = __IoIoctl(fd, command, inPtr, inLen, outPtr, outLen, usec);
    __IoSchedAsync(node, fd, usec);
    return 0;
}

namespace {

int32_t WaitAsync(const char *name, bool withCallbacks, int32_t fd, uint32_t address) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "ERROR - %s waiting for invalid id %i", name, fd);
        return static_cast<int32_t>(kIoErrorBadFile);
    }
    if (__InInterruptContext())
        return static_cast<int32_t>(kErrorInInterrupt);
    if (withCallbacks)
        RequestCallbackCheck();
    // Only the plain wait refuses a suspended dispatch; the callback variant goes ahead.
    const bool dispatchTest = !withCallbacks;
    if (node->asyncPending) {
        if (dispatchTest && !__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        WaitForResult(node, address);
        // This 0 says only that the wait was entered. The operation's own result, error or not, is
        // written to address on completion.
        return 0;
    }
    if (node->resultReady) {
        if (dispatchTest && !__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        // A finished operation is collected at once, without blocking the thread.
        CollectResult(node, fd, address);
        return 0;
    }
    WARN_LOG(Io, "SCE_KERNEL_ERROR_NOASYNC = %s(%i, %08x)", name, fd, address);
    return static_cast<int32_t>(kIoErrorNoAsync);
}

}  // namespace

int32_t sceIoWaitAsync(int32_t fd, uint32_t address) {
    return WaitAsync("sceIoWaitAsync", false, fd, address);
}

int32_t sceIoWaitAsyncCB(int32_t fd, uint32_t address) {
    return WaitAsync("sceIoWaitAsyncCB", true, fd, address);
}

int32_t sceIoPollAsync(int32_t fd, uint32_t address) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "ERROR - sceIoPollAsync waiting for invalid id %i", fd);
        return static_cast<int32_t>(kIoErrorBadFile);
    }
    // Polling never blocks: 1 means still pending, and the result stays uncollected and address
    // unwritten.
    if (node->asyncPending)
        return 1;
    if (node->resultReady) {
        CollectResult(node, fd, address);
        return 0;
    }
    return static_cast<int32_t>(kIoErrorNoAsync);
}

int32_t sceIoGetAsyncStat(int32_t fd, int32_t poll, uint32_t address) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "ERROR - sceIoGetAsyncStat with invalid id %i", fd);
        return static_cast<int32_t>(kIoErrorBadFile);
    }
    if (__InInterruptContext())
        return static_cast<int32_t>(kErrorInInterrupt);
    if (node->asyncPending) {
        // A nonzero poll only replaces the blocking wait. The interrupt test above and the
        // dispatch test on a ready result apply in both modes.
        if (poll != 0)
            return 1;
        if (!__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        WaitForResult(node, address);
        return 0;
    }
    if (node->resultReady) {
        if (!__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        CollectResult(node, fd, address);
        return 0;
    }
    WARN_LOG(Io, "SCE_KERNEL_ERROR_NOASYNC = sceIoGetAsyncStat(%i, %i, %08x)", fd, poll, address);
    return static_cast<int32_t>(kIoErrorNoAsync);
}

int32_t sceIoSetAsyncCallback(int32_t fd, SceUID callbackId, uint32_t argument) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node)
        return static_cast<int32_t>(error);
    // Read at completion, so setting it while an operation is in flight still affects that
    // operation. An id of 0 turns the notification off.
    node->asyncCallbackId = callbackId;
    node->asyncCallbackArg = argument;
    return 0;
}

int32_t sceIoChangeAsyncPriority(int32_t fd, int32_t priority) {
    // -1 is the lowest value accepted; -2 already gets the error.
    if (priority < -1) {
        ERROR_LOG(Io, "sceIoChangeAsyncPriority : Illegal Priority %i", priority);
        return static_cast<int32_t>(0x80020193);
    }
    ERROR_LOG(Io, "UNIMPL sceIoChangeAsyncPriority(%d, %d)", fd, priority);
    return 0;
}
