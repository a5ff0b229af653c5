// Message pipes. A pipe with a buffer keeps its bytes contiguous at the buffer's start; a pipe
// without one moves bytes straight between a sender's and a receiver's guest areas. Every copy
// is checked as a whole range: a record whose area no longer lies in guest memory moves nothing.

#include "Core/HLE/sceKernelMsgPipe.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

// Moves guest bytes between sending and receiving threads, either through a buffer block or
// straight from one thread's memory to the other's. A guest call passes argument checks and the
// pipe lookup, then tries its transfer at once; if it cannot finish, it leaves a waiter record in
// one of the pipe's two lists and the thread goes to sleep. Later transfers on the other side
// serve those records in place, from the front, and wake their threads. The lists and the kernel's
// own wait state are separate, so stale records must be pruned before a list is served. Startup
// has to run first, because it registers the timer and the hooks that end or pause waits.
constexpr uint32_t kAttrPrioritySenders = 0x100;
// Each priority bit concerns one list only: 0x100 sorts the waiting senders and 0x1000 the waiting
// receivers. Without its bit, a list is pruned but not sorted.
constexpr uint32_t kAttrPriorityReceivers = 0x1000;
constexpr uint32_t kAttrFromTop = 0x4000;

constexpr uint32_t kErrorPipeNoMemory = 0x80020190;
constexpr uint32_t kErrorIllegalAttr = 0x80020191;
constexpr uint32_t kErrorIllegalPartition = 0x800200D2;
constexpr uint32_t kErrorIllegalPermission = 0x800200D1;
constexpr uint32_t kErrorIllegalAddress = 0x800200D3;
constexpr uint32_t kErrorIllegalMode = 0x80020195;
constexpr uint32_t kErrorCannotDispatch = 0x800201A7;
constexpr uint32_t kErrorInInterrupt = 0x80020064;
constexpr uint32_t kErrorIllegalSize = 0x800201BC;
constexpr uint32_t kErrorPipeFull = 0x800201B3;
constexpr uint32_t kErrorPipeEmpty = 0x800201B4;

// Stays -1 until startup registers the event. The code that queues or cancels a timeout first asks
// whether the type exists. The event's user data is the waiting thread's id.
int msgPipeWaitTimer = -1;

}  // namespace

// Copied whole to the guest and stored raw in save states, so the layout is fixed. freeSize is the
// only record of how full the buffer is. The two thread counts are brought up to date only when
// the guest asks for the status.
struct MsgPipeStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    uint32_t bufSize;
    uint32_t freeSize;
    int32_t numSendWaitThreads;
    int32_t numReceiveWaitThreads;
};
static_assert(sizeof(MsgPipeStatus) == 56);

// One blocked transfer. bufAddr and bufSize keep the values from the start of the wait and only
// remaining falls, so progress can be derived at any time. Save states hold the raw 32 bytes.
struct MsgPipeWaiter {
    SceUID threadId;
    uint32_t bufAddr;
    uint32_t bufSize;
    uint32_t remaining;
    int32_t waitMode;
    uint32_t resultAddr;
    // The absolute deadline while the wait is paused for a callback.
    uint64_t pausedTimeout;

    // With bufAddr 0x08800000, bufSize 100 and remaining 40, 60 bytes are done and the next one is
    // at 0x0880003C.
    uint32_t NextByte() const { return bufAddr + bufSize - remaining; }
    // Call this after the copy, since it moves NextByte on. The running total lives in the guest's
    // result word, which AddWaiter sets to 0; without a valid result address the transfer still
    // advances.
    void Count(uint32_t n) {
        if (IsValidGuestRange(resultAddr, 4))
            WriteGuestU32(ReadGuestU32(resultAddr) + n, resultAddr);
        remaining -= n;
    }
};
static_assert(sizeof(MsgPipeWaiter) == 32);

namespace {

// True only while the thread is blocked on this very pipe. A thread that was released, or that now
// waits on something else, must not be woken or served through an old record.
bool StillWaits(SceUID pipeId, SceUID threadId) {
    uint32_t error = 0;
    const uint32_t waitId = __KernelGetWaitID(threadId, ThreadWaitKind::MsgPipe, error);
    return error == 0 && waitId == static_cast<uint32_t>(pipeId);
}

// Copies when both ranges lie in guest memory; false otherwise (nothing moves).
bool CopyChecked(uint32_t destination, uint32_t source, uint32_t n) {
    // An empty copy succeeds whatever the addresses are, so a zero length needs no valid area.
    if (n == 0)
        return true;
    if (!IsValidGuestRange(destination, n) || !IsValidGuestRange(source, n))
        return false;
    CopyGuestToGuest(destination, source, n);
    return true;
}

// Stops the thread's pending timeout and tells the guest how many microseconds were left, at least
// 0. It reads the pointer from the thread's wait, so it has to run before the thread is resumed.
void WriteRemainingTime(SceUID pipeId, SceUID threadId) {
    if (!StillWaits(pipeId, threadId))
        return;
    uint32_t error = 0;
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(msgPipeWaitTimer))
        return;
    // The event is cancelled even when the pointer is no longer writable; otherwise it could still
    // fire after this wait has ended.
    const int64_t cyclesLeft = CoreTiming::CancelEvent(msgPipeWaitTimer, static_cast<uint32_t>(threadId));
    if (IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(std::max<int64_t>(0, CoreTiming::CyclesToUs(cyclesLeft))), timeoutPtr);
}

// Ends a wait with any result, 0 for success included. It leaves the record in its list: callers
// erase it, clear the list or destroy the pipe afterwards.
void Cancel(SceUID pipeId, const MsgPipeWaiter &waiter, uint32_t result) {
    if (!StillWaits(pipeId, waiter.threadId))
        return;
    WriteRemainingTime(pipeId, waiter.threadId);
    __KernelResumeThreadFromWait(waiter.threadId, result);
}

}  // namespace

// Owns the buffer block and the records of the threads blocked on it. The block's address is 0 for
// a pipe without a buffer, and then freeSize and bufSize are both 0 too.
class MsgPipe : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeMsgPipe;
    static constexpr uint32_t kMissingError = 0x8002019E;

    // Also frees the block when creation fails after the allocation, because the address is stored
    // in the object before it is registered.
    ~MsgPipe() override {
        if (buffer != 0)
            UserPartitionAllocator.Release(buffer);
    }
    const char *KindName() const override { return "MsgPipe"; }
    const char *ObjectName() const override { return nmp.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    // Removes records whose threads no longer wait here, then sorts if asked. Run it before
    // trusting front() or the list's size.
    void SortThreads(std::vector<MsgPipeWaiter> &list, bool byPriority) {
        for (size_t i = 0; i < list.size();) {
            if (StillWaits(GetUID(), list[i].threadId)) {
                ++i;
                continue;
            }
            // The last record fills the hole and i stays where it is, so the moved record is
            // checked next. With A gone from A, B, C the list becomes C, B and C is looked at in
            // slot 0.
            std::swap(list[i], list.back());
            list.pop_back();
        }
        // Priorities are read afresh at each call, so a change made during the wait counts. The
        // stable sort keeps threads of equal priority in their list order.
        if (byPriority)
            std::stable_sort(list.begin(), list.end(), [](const MsgPipeWaiter &a, const MsgPipeWaiter &b) {
                return __KernelThreadPriorityLess(a.threadId, b.threadId);
            });
    }
    // Every wait that ends without data drops its record: one left listed would serve the
    // thread's next wait on this pipe through the old buffer.
    void DropWaiter(SceUID thread) {
        // Both lists are searched, so callers need not know whether the thread was sending or
        // receiving.
        __KernelDropWaitingThread(sendWaitingThreads, thread);
        __KernelDropWaitingThread(receiveWaitingThreads, thread);
    }
    void AddWaiter(std::vector<MsgPipeWaiter> &list, SceUID thread, uint32_t address, uint32_t size, int mode,
                   uint32_t resultAddr) {
        // A thread waits once at a time: a record still listed is left from a wait that ended
        // outside the pipe (a release).
        DropWaiter(thread);
        // Count adds to this word, so it must start at 0 or the guest would read a total that
        // includes its old contents.
        if (IsValidGuestRange(resultAddr, 4))
            WriteGuestU32(0, resultAddr);
        // The size goes in twice, as the full length and as the part still to move. The closing 0
        // means that no paused deadline is set.
        list.push_back({thread, address, size, size, mode, resultAddr, 0});
    }
    // Also the offset of the first free byte, since the stored bytes begin at the buffer's start.
    uint32_t Used() const { return nmp.bufSize - nmp.freeSize; }
    // Takes n bytes off the buffer's start and moves the rest down.
    void Drop(uint32_t n) {
        // n must not exceed Used(), or this unsigned subtraction wraps; callers take the minimum
        // first. With bufSize 100, freeSize 40 and n 25, 35 bytes move down from offset 25 and
        // freeSize becomes 65. The areas can overlap, hence memmove.
        const uint32_t rest = Used() - n;
        if (rest != 0)
            std::memmove(GetPointer(buffer), GetPointer(buffer + n), rest);
        nmp.freeSize += n;
    }

    bool CheckSendThreads(bool chain = true);
    bool CheckReceiveThreads(bool chain = true);

    MsgPipeStatus nmp{};
    // The front record is served first in both lists.
    std::vector<MsgPipeWaiter> sendWaitingThreads;
    std::vector<MsgPipeWaiter> receiveWaitingThreads;
    // Waits interrupted by a callback, found again by pause key. MsgPipeEndCallback takes the
    // record out and continues from its remaining count.
    PausedWaitMap<MsgPipeWaiter> pausedSendWaits;
    PausedWaitMap<MsgPipeWaiter> pausedReceiveWaits;
    uint32_t buffer = 0;
};

namespace {

// Writes the count, then the raw records. Saving them as one block gives the same bytes as the
// record-by-record load reads, because each record is 32 bytes with nothing between them.
void TransferWaiters(StateStream &p, std::vector<MsgPipeWaiter> &list) {
    uint32_t count = static_cast<uint32_t>(list.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // One record at a time: a count that does not fit fails the stream, not the heap.
        list.clear();
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
            MsgPipeWaiter waiter{};
            p.Transfer(&waiter, sizeof(waiter));
            list.push_back(waiter);
        }
    } else if (count != 0) {
        p.Transfer(list.data(), count * sizeof(MsgPipeWaiter));
    }
}

void TransferPaused(StateStream &p, PausedWaitMap<MsgPipeWaiter> &paused) {
    uint32_t count = static_cast<uint32_t>(paused.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        paused.clear();
        for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
            SceUID key = 0;
            MsgPipeWaiter waiter{};
            p.Transfer(&key, sizeof(key));
            p.Transfer(&waiter, sizeof(waiter));
            paused[key] = waiter;
        }
        return;
    }
    for (auto &[key, waiter] : paused) {
        // Map keys are const, while the stream takes a pointer that it writes through when
        // loading, so a copy is passed.
        SceUID k = key;
        p.Transfer(&k, sizeof(k));
        p.Transfer(&waiter, sizeof(waiter));
    }
}

}  // namespace

// The order of these transfers is the save format. Only the buffer's address is stored here; the
// bytes themselves lie in guest memory.
void MsgPipe::SerializeState(StateStream &p) {
    auto section = p.BeginSection("MsgPipe", 1);
    if (!section)
        return;
    p.Transfer(&nmp, sizeof(nmp));
    TransferWaiters(p, sendWaitingThreads);
    TransferWaiters(p, receiveWaitingThreads);
    TransferPaused(p, pausedSendWaits);
    TransferPaused(p, pausedReceiveWaits);
    p.Transfer(&buffer, sizeof(buffer));
}

// Fills free buffer space from the waiting senders and returns whether any thread was woken. With
// 30 bytes free and a mode 0 sender that has 50 left, 30 are copied and it stays in front with 20;
// a mode 1 sender would be woken instead. A pipe without a buffer has freeSize 0, so the loop
// never runs.
bool MsgPipe::CheckSendThreads(bool chain) {
    SortThreads(sendWaitingThreads, (nmp.attr & kAttrPrioritySenders) != 0);
    bool woke = false;
    bool moved = false;
    while (!sendWaitingThreads.empty() && nmp.freeSize != 0) {
        MsgPipeWaiter &w = sendWaitingThreads.front();
        const uint32_t n = std::min(nmp.freeSize, w.remaining);
        uint32_t result = 0;
        // New bytes go right after the stored ones. Used() depends on freeSize, so the copy has to
        // come before freeSize is lowered.
        if (n != 0 && CopyChecked(buffer + Used(), w.NextByte(), n)) {
            w.Count(n);
            nmp.freeSize -= n;
            moved = true;
        } else if (n != 0) {
            // A sender whose area is no longer valid is woken with an error and removed, so that
            // it cannot block the senders behind it.
            result = kErrorIllegalAddress;
        }
        // Mode 0 waits for the whole length. A sender left unfinished here has used up the free
        // space, and it keeps its place at the front.
        if (result == 0 && w.waitMode == 0 && w.remaining != 0)
            break;
        // w refers to the list's element, so the wake must come before the erase.
        Cancel(GetUID(), w, result);
        sendWaitingThreads.erase(sendWaitingThreads.begin());
        woke = true;
    }
    // The two checks call each other only after a pass that moved bytes.
    if (chain && moved)
        woke = CheckReceiveThreads(true) || woke;
    return woke;
}

// The counterpart for receivers: hands out bytes from the buffer's start. With 60 bytes stored, a
// first receiver wanting 40 is filled and woken; a second in mode 0 wanting 50 gets 20 and stays
// with 30 to go.
bool MsgPipe::CheckReceiveThreads(bool chain) {
    SortThreads(receiveWaitingThreads, (nmp.attr & kAttrPriorityReceivers) != 0);
    bool woke = false;
    bool moved = false;
    while (!receiveWaitingThreads.empty() && Used() != 0) {
        MsgPipeWaiter &w = receiveWaitingThreads.front();
        const uint32_t n = std::min(Used(), w.remaining);
        uint32_t result = 0;
        if (n != 0 && CopyChecked(w.NextByte(), buffer, n)) {
            w.Count(n);
            // Closes the gap at once, so the next receiver again reads from the buffer's start.
            Drop(n);
            moved = true;
        } else if (n != 0) {
            result = kErrorIllegalAddress;
        }
        if (result == 0 && w.waitMode == 0 && w.remaining != 0)
            break;
        Cancel(GetUID(), w, result);
        receiveWaitingThreads.erase(receiveWaitingThreads.begin());
        woke = true;
    }
    if (chain && moved)
        woke = CheckSendThreads(true) || woke;
    return woke;
}

namespace {

// Returns 0 or the error for the guest. The order of the tests decides which error wins when
// several apply, and all of them come before the pipe lookup, so a bad argument is reported ahead
// of a bad id.
uint32_t Validate(const char *name, int uid, uint32_t address, uint32_t size, uint32_t mode, bool poll) {
    // The size is judged as a signed number, so 0x80000000 and above are refused.
    if (static_cast<int32_t>(size) < 0) {
        ERROR_LOG(Kernel, "%s(%d): illegal size %d", name, uid, static_cast<int32_t>(size));
        return kErrorIllegalAddress;
    }
    if (size != 0 && !IsValidGuestRange(address, size)) {
        ERROR_LOG(Kernel, "%s(%d): bad buffer address %08x (should crash?)", name, uid, address);
        return kErrorIllegalAddress;
    }
    if (mode > 1) {
        ERROR_LOG(Kernel, "%s(%d): invalid wait mode %d", name, uid, mode);
        return kErrorIllegalMode;
    }
    // A polling call never blocks, so it may run with dispatch disabled or inside an interrupt.
    if (poll)
        return 0;
    if (!__KernelDispatchAllowed()) {
        WARN_LOG(Kernel, "%s(%d): dispatch disabled", name, uid);
        return kErrorCannotDispatch;
    }
    if (__InInterruptContext()) {
        WARN_LOG(Kernel, "%s(%d): in interrupt", name, uid);
        return kErrorInInterrupt;
    }
    return 0;
}

void WriteResult(uint32_t resultAddr, uint32_t value) {
    if (IsValidGuestRange(resultAddr, 4))
        WriteGuestU32(value, resultAddr);
}

// Tries the send and returns the guest's result. When needsWait is set, a record is already listed
// for the current thread, and the caller must either start the wait or drop the record. cur minus
// address is the number of bytes moved by this call.
uint32_t SendBytes(MsgPipe *pipe, uint32_t address, uint32_t size, int mode, uint32_t resultAddr, bool poll,
                   bool &needsResched, bool &needsWait) {
    uint32_t cur = address;
    MsgPipeStatus &nmp = pipe->nmp;
    if (nmp.bufSize > 0) {
        // Refused in both modes, as the whole message could never be in the buffer at once. A size
        // equal to the buffer is accepted.
        if (size > nmp.bufSize) {
            ERROR_LOG(Kernel, "__KernelSendMsgPipe(%d): size %d too large for buffer", pipe->GetUID(), size);
            return kErrorIllegalSize;
        }
        pipe->SortThreads(pipe->sendWaitingThreads, (nmp.attr & kAttrPrioritySenders) != 0);
        // While earlier senders wait, a new one does not pass them, even if its bytes would fit.
        if (pipe->sendWaitingThreads.empty()) {
            uint32_t n = 0;
            // With 30 bytes free and 50 to send, mode 1 sends 30 and returns, while mode 0 copies
            // nothing here and goes on to wait or to report a full pipe.
            if (size <= nmp.freeSize)
                n = size;
            else if (mode == 1)
                n = nmp.freeSize;
            if (n > 0) {
                if (CopyChecked(pipe->buffer + pipe->Used(), address, n)) {
                    nmp.freeSize -= n;
                    cur += n;
                }
                // The new bytes may be just what a blocked receiver needs, so the receivers are
                // served before returning.
                if (pipe->CheckReceiveThreads())
                    needsResched = true;
                WriteResult(resultAddr, cur - address);
                return 0;
            }
        }
        if (size == 0) {
            WriteResult(resultAddr, 0);
            return 0;
        }
        if (poll)
            return kErrorPipeFull;
        // Nothing has been copied on this path, so the record covers the whole area.
        pipe->AddWaiter(pipe->sendWaitingThreads, __KernelCurrentThreadId(), address, size, mode, resultAddr);
        needsWait = true;
        return 0;
    }

    // Without a buffer the bytes go straight into the receivers' areas. The pruning keeps the loop
    // from writing into the memory of a thread that has stopped waiting.
    pipe->SortThreads(pipe->receiveWaitingThreads, (nmp.attr & kAttrPriorityReceivers) != 0);
    auto &receivers = pipe->receiveWaitingThreads;
    // Sending 100 bytes to receivers that want 60 and 80 fills and wakes the first; the second
    // gets 40. In mode 0 it stays listed with 40 to go, in mode 1 it is woken with what it has.
    while (size > 0 && !receivers.empty()) {
        MsgPipeWaiter &w = receivers.front();
        const uint32_t n = std::min(size, w.remaining);
        // A record whose area left guest memory is dropped, so that it cannot stall the loop.
        uint32_t result = 0;
        if (n > 0 && CopyChecked(w.NextByte(), cur, n)) {
            w.Count(n);
            size -= n;
            cur += n;
        } else if (n > 0) {
            result = kErrorIllegalAddress;
        }
        // A receiver that is still short has taken all that was left, so size is 0 and this
        // continue ends the loop.
        if (result == 0 && w.remaining != 0 && w.waitMode != 1 && n != 0)
            continue;
        Cancel(pipe->GetUID(), w, result);
        receivers.erase(receivers.begin());
        needsResched = true;
    }
    // Mode 1 is content with any bytes moved; mode 0 needs the full size.
    if (size == 0 || (mode == 1 && cur != address)) {
        WriteResult(resultAddr, cur - address);
        return 0;
    }
    if (poll) {
        if (mode == 1)
            WriteResult(resultAddr, cur - address);
        return kErrorPipeFull;
    }
    // Receivers may have taken a first part already, so the record starts at cur and covers only
    // the rest.
    pipe->AddWaiter(pipe->sendWaitingThreads, __KernelCurrentThreadId(), cur, size, mode, resultAddr);
    needsWait = true;
    return 0;
}

// The receiving counterpart of SendBytes, with the same contract for needsWait and the returned
// result.
uint32_t ReceiveBytes(MsgPipe *pipe, uint32_t address, uint32_t size, int mode, uint32_t resultAddr, bool poll,
                      bool &needsResched, bool &needsWait) {
    uint32_t cur = address;
    MsgPipeStatus &nmp = pipe->nmp;
    if (nmp.bufSize > 0) {
        if (size > nmp.bufSize) {
            ERROR_LOG(Kernel, "__KernelReceiveMsgPipe(%d): size %d too large for buffer", pipe->GetUID(), size);
            return kErrorIllegalSize;
        }
        // Each round empties what it can and lets waiting senders refill the space, so one call
        // can take more than was stored at its start. With a 100-byte buffer holding 60, a sender
        // waiting with 50 and a request for 100, the first round takes 60, the sender's 50 move
        // in, and the second takes 40 and leaves 10.
        while (pipe->Used() > 0) {
            const uint32_t n = std::min(size, pipe->Used());
            // n is 0 once the request is met while bytes are still stored; without this exit the
            // loop would spin.
            if (n == 0 || !CopyChecked(cur, pipe->buffer, n))
                break;
            pipe->Drop(n);
            cur += n;
            size -= n;
            if (pipe->CheckSendThreads())
                needsResched = true;
        }
        if (size == 0 || (mode == 1 && cur != address)) {
            WriteResult(resultAddr, cur - address);
            return 0;
        }
        if (poll)
            return kErrorPipeEmpty;
        // The record covers only the part still missing, from cur on.
        pipe->AddWaiter(pipe->receiveWaitingThreads, __KernelCurrentThreadId(), cur, size, mode, resultAddr);
        needsWait = true;
        return 0;
    }

    // Without a buffer the bytes come straight out of the waiting senders' areas, the front sender
    // first.
    pipe->SortThreads(pipe->sendWaitingThreads, (nmp.attr & kAttrPrioritySenders) != 0);
    auto &senders = pipe->sendWaitingThreads;
    while (size > 0 && !senders.empty()) {
        MsgPipeWaiter &w = senders.front();
        const uint32_t n = std::min(size, w.remaining);
        // A record whose area left guest memory is dropped, so that it cannot stall the loop.
        uint32_t result = 0;
        if (n > 0 && CopyChecked(cur, w.NextByte(), n)) {
            w.Count(n);
            size -= n;
            cur += n;
        } else if (n > 0) {
            result = kErrorIllegalAddress;
        }
        // A sender with bytes left over means the request is met, so size is 0 and the loop ends.
        // In mode 0 that sender stays listed for the next receiver.
        if (result == 0 && w.remaining != 0 && w.waitMode != 1 && n != 0)
            continue;
        Cancel(pipe->GetUID(), w, result);
        senders.erase(senders.begin());
        needsResched = true;
    }
    if (size == 0 || (mode == 1 && cur != address)) {
        WriteResult(resultAddr, cur - address);
        return 0;
    }
    if (poll) {
        if (mode == 1)
            WriteResult(resultAddr, 0);
        return kErrorPipeEmpty;
    }
    pipe->AddWaiter(pipe->receiveWaitingThreads, __KernelCurrentThreadId(), cur, size, mode, resultAddr);
    needsWait = true;
    return 0;
}

// False for an immediate timeout.
bool ArmTimeout(uint32_t timeoutPtr) {
    // No timeout, an unregistered timer or an unusable pointer all mean waiting without a limit,
    // which also counts as true.
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(msgPipeWaitTimer) || !IsValidGuestRange(timeoutPtr, 4))
        return true;
    // Read as signed, so values from 0x80000000 up are negative and end as an immediate timeout
    // below.
    int64_t micros = static_cast<int32_t>(ReadGuestU32(timeoutPtr));
    if (micros <= 2)
        return false;
    // 3 to 210 microseconds become 250, while 211 is kept as it is.
    if (micros <= 210)
        micros = 250;
    // The thread id is the key by which WriteRemainingTime later cancels this event.
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(micros), msgPipeWaitTimer,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
    return true;
}

// Runs one transfer, then turns its two flags into a reschedule request and a wait. For a call
// that blocks, the outcome is the value given later to the thread's resume.
uint32_t TransferWithWait(MsgPipe *pipe, bool send, uint32_t address, uint32_t size, int mode, uint32_t resultAddr,
                          uint32_t timeoutPtr, bool callbacks, bool poll) {
    bool needsResched = false, needsWait = false;
    uint32_t result;
    if (send) {
        ChargeCycles(2400);
        result = SendBytes(pipe, address, size, mode, resultAddr, poll, needsResched, needsWait);
    } else {
        result = ReceiveBytes(pipe, address, size, mode, resultAddr, poll, needsResched, needsWait);
    }
    if (needsResched)
        RequestRescheduleWithCallbacks(callbacks, send ? "msgpipe data sent" : "msgpipe data received");
    if (needsWait) {
        // The transfer has already listed a record, but the thread will not sleep. It has to go,
        // or later transfers would find a record without a wait behind it.
        if (!ArmTimeout(timeoutPtr)) {
            pipe->DropWaiter(__KernelCurrentThreadId());
            return kErrorWaitTimeout;
        }
        // The wait value is 0 for a sender and 1 for a receiver; the callback handlers read it to
        // pick the right list.
        __KernelEnterWait(ThreadWaitKind::MsgPipe, static_cast<uint32_t>(pipe->GetUID()), send ? 0 : 1, timeoutPtr,
                          callbacks, send ? "msgpipe send waited" : "msgpipe receive waited");
    }
    return result;
}

// Timer event for a wait that ran out. If the thread no longer waits on an existing pipe, nothing
// is touched.
void MsgPipeWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    const SceUID pipeId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::MsgPipe, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    MsgPipe *pipe = pipeId != 0 ? kernelObjects.Get<MsgPipe>(pipeId, error) : nullptr;
    if (!pipe)
        return;
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    pipe->DropWaiter(threadId);
    __KernelRunScheduler("wait timed out");
}

// A thread that ends while blocked must not leave a record that points at its old buffer.
void MsgPipeThreadEnded(SceUID threadId) {
    uint32_t error = 0;
    const SceUID pipeId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::MsgPipe, error));
    if (pipeId == 0 || error != 0)
        return;
    if (MsgPipe *pipe = kernelObjects.Get<MsgPipe>(pipeId, error))
        pipe->DropWaiter(threadId);
}

// Pauses a pipe wait so that the thread can run a callback, handing over the list and the paused
// map of the side it waits on.
void MsgPipeBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    const uint32_t side = __KernelGetWaitValue(threadId, error);
    if (side > 1) {
        ERROR_LOG(Kernel, "__KernelMsgPipeBeginCallback: Unexpected wait value");
        CompatReport::SendMessage("__KernelMsgPipeBeginCallback: Unexpected wait value");
        return;
    }
    const char *call = side == 0 ? "sceKernelSendMsgPipeCB" : "sceKernelReceiveMsgPipeCB";
    const SceUID pipeId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::MsgPipe, error));
    MsgPipe *pipe = pipeId != 0 ? kernelObjects.Get<MsgPipe>(pipeId, error) : nullptr;
    if (!pipe) {
        WARN_LOG(Kernel, "%s: beginning callback with bad wait id?", call);
        CompatReport::SendMessage("%s: beginning callback with bad wait id?", call);
        return;
    }
    const bool doTimeout = __KernelGetWaitTimeoutPtr(threadId, error) != 0;
    const int result = side == 0 ? __KernelPauseWaitForCallback(threadId, prevCallbackId, msgPipeWaitTimer,
                                                                pipe->sendWaitingThreads, pipe->pausedSendWaits,
                                                                doTimeout)
                                 : __KernelPauseWaitForCallback(threadId, prevCallbackId, msgPipeWaitTimer,
                                                                pipe->receiveWaitingThreads,
                                                                pipe->pausedReceiveWaits, doTimeout);
    if (result == 0) {
        DEBUG_LOG(Kernel, "%s: Suspending wait for callback", call);
    } else {
        ERROR_LOG(Kernel, "%s: wait not found to pause for callback", call);
        CompatReport::SendMessage("%s: wait not found to pause for callback", call);
    }
}

// Resumes a paused wait after its callback. The pipe may have changed or vanished meanwhile, so
// the wait can end here with data, with a timeout or as deleted, or go on with the time it has
// left.
void MsgPipeEndCallback(SceUID threadId, SceUID prevCallbackId) {
    uint32_t error = 0;
    const SceUID pipeId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::MsgPipe, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    MsgPipe *pipe = pipeId != 0 ? kernelObjects.Get<MsgPipe>(pipeId, error) : nullptr;
    // The pipe was deleted while the callback ran. Its lists are gone, so the thread is woken from
    // here.
    if (!pipe) {
        ERROR_LOG(Kernel, "__KernelMsgPipeEndCallback: Invalid object");
        CompatReport::SendMessage("__KernelMsgPipeEndCallback: Invalid object");
        kernel_wait_detail::WriteTimeoutWord(timeoutPtr, msgPipeWaitTimer, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitDeleted);
        return;
    }
    const uint32_t side = __KernelGetWaitValue(threadId, error);
    if (side > 1) {
        ERROR_LOG(Kernel, "__KernelMsgPipeEndCallback: Unexpected wait value");
        CompatReport::SendMessage("__KernelMsgPipeEndCallback: Unexpected wait value");
        return;
    }
    const bool send = side == 0;
    auto &paused = send ? pipe->pausedSendWaits : pipe->pausedReceiveWaits;
    const SceUID pauseKey = __KernelPauseKey(threadId, prevCallbackId);
    auto it = paused.find(pauseKey);
    if (it == paused.end()) {
        kernel_wait_detail::WriteTimeoutWord(timeoutPtr, msgPipeWaitTimer, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitDeleted);
        return;
    }
    // Copied out first, because the erase destroys the map's element.
    const MsgPipeWaiter entry = it->second;
    paused.erase(it);
    if (!StillWaits(pipe->GetUID(), threadId))
        return;

    // The try runs the transfer again for the waiting thread; one that must go on waiting has
    // appended a fresh record.
    bool needsResched = false, needsWait = false;
    // Continues at the first byte not yet moved, not at the start of the area. Polling is off, so
    // a transfer that cannot finish lists itself again.
    const uint32_t result =
        send ? SendBytes(pipe, entry.NextByte(), entry.remaining, entry.waitMode, entry.resultAddr, false,
                         needsResched, needsWait)
             : ReceiveBytes(pipe, entry.NextByte(), entry.remaining, entry.waitMode, entry.resultAddr, false,
                            needsResched, needsWait);
    if (needsResched)
        RequestRescheduleWithCallbacks(true, send ? "msgpipe data sent" : "msgpipe data received");
    // The transfer finished or failed, so the wait ends now with that result.
    if (!needsWait) {
        Cancel(pipe->GetUID(), entry, result);
        return;
    }
    const uint64_t deadline = entry.pausedTimeout;
    // The unsigned difference read as signed is negative once the deadline has passed: a deadline
    // of 5000 at tick 5200 gives -200 and times out, while at tick 4700 the remaining 300 cycles
    // are queued again.
    const int64_t cyclesLeft = static_cast<int64_t>(deadline - CoreTiming::CurrentTicks());
    if (deadline != 0 && cyclesLeft < 0) {
        kernel_wait_detail::WriteTimeoutWord(timeoutPtr, msgPipeWaitTimer, 0);
        __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
        // The retry above has just listed a new record, which must not outlive the wait.
        pipe->DropWaiter(threadId);
        return;
    }
    if (timeoutPtr != 0 && CoreTiming::GetEventType(msgPipeWaitTimer))
        CoreTiming::QueueEvent(cyclesLeft, msgPipeWaitTimer, static_cast<uint32_t>(threadId));
    DEBUG_LOG(Kernel, "%s: Resuming wait from callback", send ? "sceKernelSendMsgPipeCB" : "sceKernelReceiveMsgPipeCB");
}

// Shared path of the three send calls. Arguments are checked first, then the pipe is looked up,
// and only then can anything move or block.
int SendCall(const char *name, int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
             uint32_t timeoutPtr, bool callbacks, bool poll) {
    uint32_t error = Validate("__KernelSendMsgPipe", uid, address, size, mode, poll);
    if (error != 0)
        return static_cast<int>(error);
    MsgPipe *pipe = kernelObjects.Get<MsgPipe>(uid, error);
    if (!pipe) {
        ERROR_LOG(Kernel, "%s(%i) - ERROR %08x", name, uid, error);
        return static_cast<int>(error);
    }
    DEBUG_LOG(Kernel, "%s(id=%i, addr=%08x, size=%i, mode=%i, result=%08x, timeout=%08x)", name, uid, address, size,
              mode, resultAddr, timeoutPtr);
    if (callbacks)
        RequestCallbackCheck();
    return static_cast<int>(
        TransferWithWait(pipe, true, address, size, static_cast<int>(mode), resultAddr, timeoutPtr, callbacks, poll));
}

// The same path for the three receive calls.
int ReceiveCall(const char *name, int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
                uint32_t timeoutPtr, bool callbacks, bool poll) {
    uint32_t error = Validate("__KernelReceiveMsgPipe", uid, address, size, mode, poll);
    if (error != 0)
        return static_cast<int>(error);
    MsgPipe *pipe = kernelObjects.Get<MsgPipe>(uid, error);
    if (!pipe) {
        ERROR_LOG(Kernel, "%s(%i) - ERROR %08x", name, uid, error);
        return static_cast<int>(error);
    }
    DEBUG_LOG(Kernel, "%s(%i, %08x, %i, %i, %08x, %08x)", name, uid, address, size, mode, resultAddr, timeoutPtr);
    if (callbacks)
        RequestCallbackCheck();
    return static_cast<int>(
        TransferWithWait(pipe, false, address, size, static_cast<int>(mode), resultAddr, timeoutPtr, callbacks, poll));
}

}  // namespace

// Must run before a pipe can block a thread: until then there is no timeout event, no cleanup for
// ended threads and no handling of callbacks during a wait.
void __KernelMsgPipeStartup() {
    msgPipeWaitTimer = CoreTiming::AddEventType("MsgPipeTimeout", MsgPipeWaitExpired);
    __KernelAddThreadEndHook(MsgPipeThreadEnded);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::MsgPipe, MsgPipeBeginCallback, MsgPipeEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::MsgPipe, msgPipeWaitTimer, true);
}

// Returns the new pipe's id or an error code. A size of 0 makes a pipe without a buffer, for which
// nothing is allocated.
int sceKernelCreateMsgPipe(const char *name, int partition, uint32_t attr, uint32_t size, uint32_t optAddr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMsgPipe(): invalid name", kErrorPipeNoMemory);
        CompatReport::SendMessage("%08x=sceKernelCreateMsgPipe(): invalid name", kErrorPipeNoMemory);
        return static_cast<int>(kErrorPipeNoMemory);
    }
    // Numbers outside 1 to 9, and 7, do not count as partitions at all. Of the rest only 2 and 6
    // pass; 1, 3, 4, 5, 8 and 9 get the permission error in the next test.
    if (partition < 1 || partition > 9 || partition == 7) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMsgPipe(): invalid partition %d", kErrorIllegalPartition, partition);
        CompatReport::SendMessage("%08x=sceKernelCreateMsgPipe(): invalid partition %d", kErrorIllegalPartition,
                                  partition);
        return static_cast<int>(kErrorIllegalPartition);
    }
    if (partition != 2 && partition != 6) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMsgPipe(): invalid partition %d", kErrorIllegalPermission, partition);
        CompatReport::SendMessage("%08x=sceKernelCreateMsgPipe(): invalid partition %d", kErrorIllegalPermission,
                                  partition);
        return static_cast<int>(kErrorIllegalPermission);
    }
    // The mask removes the three known bits, and the low eight bits are let through. 0x41FF leaves
    // 0xFF and passes; 0x200 stays 0x200 and is refused.
    if ((attr & ~0x5100u) >= 0x100) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMsgPipe(): invalid attr parameter: %08x", kErrorIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateMsgPipe(): invalid attr parameter: %08x", kErrorIllegalAttr,
                                  attr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    uint32_t block = 0;
    if (size != 0) {
        uint32_t allocSize = size;
        block = UserPartitionAllocator.Allocate(allocSize, (attr & kAttrFromTop) != 0, "MsgPipe");
        if (block == BlockAllocator::kInvalidAddress) {
            ERROR_LOG(Kernel, "%08x=sceKernelCreateMsgPipe(): failed to allocate %i bytes for buffer", kErrorPipeNoMemory,
                      size);
            return static_cast<int>(kErrorPipeNoMemory);
        }
    }
    MsgPipe *pipe = new MsgPipe();
    // Stored before registration, so that deleting the pipe on failure also releases the block.
    pipe->buffer = block;
    const SceUID id = kernelObjects.Create(pipe);
    if (id == 0) {
        delete pipe;
        return 0;
    }
    pipe->nmp.size = sizeof(MsgPipeStatus);
    strncpy(pipe->nmp.name, name, 31);
    pipe->nmp.name[31] = 0;
    pipe->nmp.attr = attr;
    // The whole buffer starts free. The size used is the one the guest asked for.
    pipe->nmp.bufSize = pipe->nmp.freeSize = size;
    DEBUG_LOG(Kernel, "%d=sceKernelCreateMsgPipe(%s, part=%d, attr=%08x, size=%d, opt=%08x)", id, name, partition,
              attr, size, optAddr);
    // The options' size word is read only to report sizes above 4; it does not change the pipe.
    if (optAddr != 0 && IsValidGuestRange(optAddr, 4)) {
        const uint32_t optSize = ReadGuestU32(optAddr);
        if (optSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateMsgPipe(%s) unsupported options parameter, size = %d", name, optSize);
            CompatReport::SendMessage("sceKernelCreateMsgPipe(%s) unsupported options parameter, size = %d", name,
                                      optSize);
        }
    }
    return id;
}

// Wakes the listed threads with the deleted error, then destroys the pipe, which frees its buffer.
// Waits paused for a callback are not in these lists; they find the pipe gone in
// MsgPipeEndCallback.
int sceKernelDeleteMsgPipe(int uid) {
    ChargeCycles(900);
    uint32_t error = 0;
    MsgPipe *pipe = kernelObjects.Get<MsgPipe>(uid, error);
    if (!pipe) {
        ERROR_LOG(Kernel, "sceKernelDeleteMsgPipe(%i) - ERROR %08x", uid, error);
        return static_cast<int>(error);
    }
    ChargeCycles(3100);
    if (!pipe->sendWaitingThreads.empty() || !pipe->receiveWaitingThreads.empty())
        ChargeCycles(4000);
    for (const MsgPipeWaiter &w : pipe->sendWaitingThreads)
        Cancel(uid, w, kErrorWaitDeleted);
    for (const MsgPipeWaiter &w : pipe->receiveWaitingThreads)
        Cancel(uid, w, kErrorWaitDeleted);
    DEBUG_LOG(Kernel, "sceKernelDeleteMsgPipe(%i)", uid);
    return static_cast<int>(kernelObjects.Destroy<MsgPipe>(uid));
}

int sceKernelSendMsgPipe(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
                         uint32_t timeoutPtr) {
    return SendCall("sceKernelSendMsgPipe", uid, address, size, mode, resultAddr, timeoutPtr, false, false);
}

int sceKernelSendMsgPipeCB(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
                           uint32_t timeoutPtr) {
    return SendCall("sceKernelSendMsgPipeCB", uid, address, size, mode, resultAddr, timeoutPtr, true, false);
}

// Polling form: it never lists a record or sleeps, so it takes no timeout.
int sceKernelTrySendMsgPipe(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr) {
    return SendCall("sceKernelTrySendMsgPipe", uid, address, size, mode, resultAddr, 0, false, true);
}

int sceKernelReceiveMsgPipe(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
                            uint32_t timeoutPtr) {
    return ReceiveCall("sceKernelReceiveMsgPipe", uid, address, size, mode, resultAddr, timeoutPtr, false, false);
}

int sceKernelReceiveMsgPipeCB(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr,
                              uint32_t timeoutPtr) {
    return ReceiveCall("sceKernelReceiveMsgPipeCB", uid, address, size, mode, resultAddr, timeoutPtr, true, false);
}

int sceKernelTryReceiveMsgPipe(int uid, uint32_t address, uint32_t size, uint32_t mode, uint32_t resultAddr) {
    return ReceiveCall("sceKernelTryReceiveMsgPipe", uid, address, size, mode, resultAddr, 0, false, true);
}

// Wakes every listed thread with the cancelled error and empties the pipe, which stays usable.
int sceKernelCancelMsgPipe(int uid, uint32_t sendCountAddr, uint32_t receiveCountAddr) {
    ChargeCycles(900);
    uint32_t error = 0;
    MsgPipe *pipe = kernelObjects.Get<MsgPipe>(uid, error);
    if (!pipe) {
        ERROR_LOG(Kernel, "sceKernelCancelMsgPipe(%i) - ERROR %08x", uid, error);
        return static_cast<int>(error);
    }
    ChargeCycles(1100);
    if (!pipe->sendWaitingThreads.empty() || !pipe->receiveWaitingThreads.empty())
        ChargeCycles(4000);
    // The counts must be written before the lists are cleared.
    WriteResult(sendCountAddr, static_cast<uint32_t>(pipe->sendWaitingThreads.size()));
    WriteResult(receiveCountAddr, static_cast<uint32_t>(pipe->receiveWaitingThreads.size()));
    for (const MsgPipeWaiter &w : pipe->sendWaitingThreads)
        Cancel(uid, w, kErrorWaitCancelled);
    // Cancel leaves the records in place, so they are removed here; otherwise a later transfer
    // would still find them.
    pipe->sendWaitingThreads.clear();
    for (const MsgPipeWaiter &w : pipe->receiveWaitingThreads)
        Cancel(uid, w, kErrorWaitCancelled);
    pipe->receiveWaitingThreads.clear();
    // Throws away the stored bytes just by counting the whole buffer as free.
    pipe->nmp.freeSize = pipe->nmp.bufSize;
    DEBUG_LOG(Kernel, "sceKernelCancelMsgPipe(%i, %i, %i)", uid, sendCountAddr, receiveCountAddr);
    return 0;
}

int sceKernelReferMsgPipeStatus(int uid, uint32_t statusAddr) {
    uint32_t error = 0;
    MsgPipe *pipe = kernelObjects.Get<MsgPipe>(uid, error);
    if (!pipe) {
        DEBUG_LOG(Kernel, "sceKernelReferMsgPipeStatus(%i, %08x): bad message pipe", uid, statusAddr);
        return static_cast<int>(error);
    }
    if (!IsValidGuestRange(statusAddr, 4)) {
        ERROR_LOG(Kernel, "sceKernelReferMsgPipeStatus(%i, %08x): invalid address", uid, statusAddr);
        return -1;
    }
    DEBUG_LOG(Kernel, "sceKernelReferMsgPipeStatus(%i, %08x)", uid, statusAddr);
    // Pruning both lists first makes the counts below cover only threads that still wait.
    pipe->SortThreads(pipe->receiveWaitingThreads, (pipe->nmp.attr & kAttrPriorityReceivers) != 0);
    pipe->SortThreads(pipe->sendWaitingThreads, (pipe->nmp.attr & kAttrPrioritySenders) != 0);
    pipe->nmp.numSendWaitThreads = static_cast<int32_t>(pipe->sendWaitingThreads.size());
    pipe->nmp.numReceiveWaitThreads = static_cast<int32_t>(pipe->receiveWaitingThreads.size());
    // The first word at the address belongs to the guest. If it is 0, or the full 56 bytes do not
    // fit in guest memory, nothing is written and the call still returns 0; any other value gets
    // the whole record.
    if (ReadGuestU32(statusAddr) != 0 && IsValidGuestRange(statusAddr, sizeof(MsgPipeStatus)))
        StoreRecordToGuest(statusAddr, &pipe->nmp, sizeof(MsgPipeStatus));
    return 0;
}
