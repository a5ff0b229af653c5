// Message boxes. A message is guest memory owned by the sender (see MbxRing.h); the kernel keeps
// only the first message and the count.

#include "Core/HLE/sceKernelMbx.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/MbxRing.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kAttrPriorityWaiters = 0x100;
constexpr uint32_t kAttrPriorityMessages = 0x400;
// Of the low eleven bits, 0x200 is the one absent here. sceKernelCreateMbx therefore refuses
// 0x200, accepts 0x500 silently and accepts a low bit such as 0x001 with a warning.
constexpr uint32_t kAttrKnownBits = 0x5FF;

constexpr uint32_t kErrorIllegalName = 0x80020001;
constexpr uint32_t kErrorIllegalAttr = 0x80020191;
constexpr uint32_t kErrorNoMessage = 0x800201B2;

int mbxWaitTimer = -1;

struct GuestMessages {
    bool Valid(uint32_t address, uint32_t size) const { return IsValidGuestRange(address, size); }
    uint32_t Read32(uint32_t address) const { return ReadGuestU32(address); }
    uint8_t Read8(uint32_t address) const { return ReadGuestU8(address); }
    void Write32(uint32_t address, uint32_t value) const { WriteGuestU32(value, address); }
};

}  // namespace

// Copied byte for byte both to the guest in sceKernelReferMbxStatus and to the save state, so
// field order and size are fixed: 4 + 32 + 4 * 4 = 52 bytes.
struct MbxStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t numWaitThreads;
    int32_t numMessages;
    uint32_t firstMessage;
};
static_assert(sizeof(MbxStatus) == 52);

// One thread's pending receive. An entry can outlive its wait, since a timeout resumes the thread
// without removing it from the list; it is therefore checked with StillWaits before the thread is
// resumed.
struct MbxWaiter {
    SceUID threadId;
    uint32_t receiveAddr;
    // The absolute deadline while the wait is paused for a callback.
    uint64_t pausedTimeout;
};
static_assert(sizeof(MbxWaiter) == 16);

class Mbx : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeMbx;
    static constexpr uint32_t kMissingError = 0x8002019B;

    const char *KindName() const override { return "Mbx"; }
    const char *ObjectName() const override { return nmb.name; }
    int UidType() const override { return kUidType; }

    // The same code saves and loads, so the order of the transfers is the format: status, waiter
    // count and records, then paused count and key-record pairs.
    void SerializeState(StateStream &p) override {
        auto section = p.BeginSection("Mbx", 1);
        if (!section)
            return;
        p.Transfer(&nmb, sizeof(nmb));
        uint32_t count = static_cast<uint32_t>(waitingThreads.size());
        p.Transfer(&count, sizeof(count));
        if (p.Mode() == StateStreamMode::Load) {
            // One record at a time: a count that does not fit fails the stream, not the heap.
            waitingThreads.clear();
            for (uint32_t i = 0; i < count && p.ErrorLevel() < 2; ++i) {
                MbxWaiter waiter{};
                p.Transfer(&waiter, sizeof(waiter));
                waitingThreads.push_back(waiter);
            }
        } else if (count != 0) {
            p.Transfer(waitingThreads.data(), count * sizeof(MbxWaiter));
        }

        // Ascending key order, as the map keeps them.
        uint32_t paused = static_cast<uint32_t>(pausedWaits.size());
        p.Transfer(&paused, sizeof(paused));
        if (p.Mode() == StateStreamMode::Load) {
            pausedWaits.clear();
            for (uint32_t i = 0; i < paused && p.ErrorLevel() < 2; ++i) {
                SceUID key = 0;
                MbxWaiter waiter{};
                p.Transfer(&key, sizeof(key));
                p.Transfer(&waiter, sizeof(waiter));
                pausedWaits[key] = waiter;
            }
            return;
        }
        for (auto &[key, waiter] : pausedWaits) {
            SceUID k = key;
            p.Transfer(&k, sizeof(k));
            p.Transfer(&waiter, sizeof(waiter));
        }
    }

    uint32_t ReceiveMessage(uint32_t receiveAddr);
    void AddWaiter(SceUID threadId, uint32_t receiveAddr);

    MbxStatus nmb{};
    std::vector<MbxWaiter> waitingThreads;
    PausedWaitMap<MbxWaiter> pausedWaits;
};

namespace {

bool StillWaits(const Mbx *box, SceUID threadId) {
    uint32_t error = 0;
    const uint32_t waitId = __KernelGetWaitID(threadId, ThreadWaitKind::Mbx, error);
    return error == 0 && waitId == static_cast<uint32_t>(box->GetUID());
}

// Cancels the thread's timeout and writes what was left of it, never below 0.
void WriteRemainingTime(SceUID threadId) {
    uint32_t error = 0;
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(mbxWaitTimer))
        return;
    const int64_t cyclesLeft = CoreTiming::CancelEvent(mbxWaitTimer, static_cast<uint32_t>(threadId));
    if (IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(static_cast<uint32_t>(std::max<int64_t>(0, CoreTiming::CyclesToUs(cyclesLeft))), timeoutPtr);
}

// Returns whether the thread was really resumed, which tells callers if a reschedule is
// worthwhile. The remaining time is written before the resume because it is looked up through the
// wait that the resume ends.
bool WakeWaiter(Mbx *box, const MbxWaiter &waiter, uint32_t result) {
    if (!StillWaits(box, waiter.threadId))
        return false;
    WriteRemainingTime(waiter.threadId);
    __KernelResumeThreadFromWait(waiter.threadId, result);
    return true;
}

// Queues the timer for the current thread, keyed by its thread id so that WriteRemainingTime can
// cancel it later. A null or unreadable pointer queues no event.
void ArmTimeout(uint32_t timeoutPtr) {
    if (timeoutPtr == 0 || !CoreTiming::GetEventType(mbxWaitTimer) || !IsValidGuestRange(timeoutPtr, 4))
        return;
    // The value is read as signed, so 0xFFFFFFFF becomes -1 and falls in the lowest band. Short
    // times are raised: 2 becomes 20, 3 and 209 become 250, while 210 stays 210.
    int64_t micros = static_cast<int32_t>(ReadGuestU32(timeoutPtr));
    if (micros <= 2)
        micros = 20;
    else if (micros <= 209)
        micros = 250;
    CoreTiming::QueueEvent(CoreTiming::UsToCycles(micros), mbxWaitTimer,
                           static_cast<uint32_t>(__KernelCurrentThreadId()));
}

// The userdata is the thread id that ArmTimeout queued. If the thread no longer waits on an
// existing message box, nothing happens; otherwise the remaining time becomes 0 and the thread
// resumes with the timeout error. Its list entry stays behind for later calls to skip or remove.
void MbxWaitExpired(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID threadId = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    const SceUID boxId = static_cast<SceUID>(__KernelGetWaitID(threadId, ThreadWaitKind::Mbx, error));
    const uint32_t timeoutPtr = __KernelGetWaitTimeoutPtr(threadId, error);
    if (boxId == 0 || !kernelObjects.Get<Mbx>(boxId, error))
        return;
    if (timeoutPtr != 0 && IsValidGuestRange(timeoutPtr, 4))
        WriteGuestU32(0, timeoutPtr);
    __KernelResumeThreadFromWait(threadId, kErrorWaitTimeout);
    __KernelRunScheduler("wait timed out");
}

// A message is taken only for a thread that still waits, so none is lost; a receive error does
// not change the thread's result.
bool TryReceive(Mbx *box, MbxWaiter &waiter, uint32_t &error, int result, bool &woke) {
    (void)error;
    (void)result;
    // True means there is nothing more to wait for, either because the thread has left the wait or
    // because a message was there for it; false means that the thread still waits and the box is
    // empty.
    if (!StillWaits(box, waiter.threadId))
        return true;
    if (box->nmb.numMessages < 1)
        return false;
    woke = WakeWaiter(box, waiter, 0) || woke;
    box->ReceiveMessage(waiter.receiveAddr);
    return true;
}

void MbxBeginCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result = __KernelBeginObjectWaitCallback<Mbx, ThreadWaitKind::Mbx>(threadId, prevCallbackId, mbxWaitTimer);
    __KernelLogBeginObjectWaitCallback("sceKernelReceiveMbxCB", result);
}

// TryReceive makes a new attempt once the callback has ended, since a message may have arrived
// while the wait was paused.
void MbxEndCallback(SceUID threadId, SceUID prevCallbackId) {
    const int result =
        __KernelEndObjectWaitCallback<Mbx, ThreadWaitKind::Mbx, MbxWaiter>(threadId, prevCallbackId, mbxWaitTimer, TryReceive);
    if (result == 1)
        DEBUG_LOG(Kernel, "sceKernelReceiveMbxCB: Resuming mbx wait from callback");
}

// Wakes every listed thread with the result (stale entries are skipped); the list is emptied.
bool WakeAll(Mbx *box, uint32_t result) {
    bool woke = false;
    // WakeWaiter is the left operand so that it runs for each entry, even after woke has become
    // true.
    for (const MbxWaiter &waiter : box->waitingThreads)
        woke = WakeWaiter(box, waiter, result) || woke;
    box->waitingThreads.clear();
    return woke;
}

}  // namespace

// Works on a copy of the ring position, so a failed take leaves the box and the guest's pointer
// untouched. After a successful take the message is gone from the queue even if receiveAddr cannot
// be written.
uint32_t Mbx::ReceiveMessage(uint32_t receiveAddr) {
    GuestMessages memory;
    MbxRing ring{nmb.firstMessage, nmb.numMessages};
    uint32_t taken = 0;
    const uint32_t result = MbxRingTake(ring, memory, taken);
    if (result != 0)
        return result;
    nmb.firstMessage = ring.first;
    nmb.numMessages = ring.count;
    if (IsValidGuestRange(receiveAddr, 4))
        WriteGuestU32(taken, receiveAddr);
    return 0;
}

// Without the priority attribute the thread joins at the end. With it, the thread goes before the
// first waiter with a larger number, so equal priorities keep arrival order: adding 20 to 16, 20,
// 32 gives 16, 20, 20, 32 with the new one third.
void Mbx::AddWaiter(SceUID threadId, uint32_t receiveAddr) {
    const MbxWaiter waiter{threadId, receiveAddr, 0};
    auto at = waitingThreads.end();
    if (nmb.attr & kAttrPriorityWaiters) {
        const uint32_t priority = static_cast<uint32_t>(__KernelGetThreadPriority(threadId));
        at = std::find_if(waitingThreads.begin(), waitingThreads.end(), [priority](const MbxWaiter &w) {
            return static_cast<uint32_t>(__KernelGetThreadPriority(w.threadId)) > priority;
        });
    }
    waitingThreads.insert(at, waiter);
}

void __KernelMbxStartup() {
    mbxWaitTimer = CoreTiming::AddEventType("MbxTimeout", MbxWaitExpired);
    __KernelSetWaitTypeHandlers(ThreadWaitKind::Mbx, MbxBeginCallback, MbxEndCallback);
    __KernelSetWaitTypeTimeoutEvent(ThreadWaitKind::Mbx, mbxWaitTimer, true);
}

// Bad names and attributes are refused before anything is allocated. Unsupported options and the
// low attribute bits only cause a log entry and a report; the box is still created.
int sceKernelCreateMbx(const char *name, uint32_t attr, uint32_t optAddr) {
    if (!name) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMbx(): invalid name", kErrorIllegalName);
        CompatReport::SendMessage("%08x=sceKernelCreateMbx(): invalid name", kErrorIllegalName);
        return static_cast<int>(kErrorIllegalName);
    }
    if (attr & ~kAttrKnownBits) {
        WARN_LOG(Kernel, "%08x=sceKernelCreateMbx(): invalid attr parameter: %08x", kErrorIllegalAttr, attr);
        CompatReport::SendMessage("%08x=sceKernelCreateMbx(): invalid attr parameter: %08x", kErrorIllegalAttr, attr);
        return static_cast<int>(kErrorIllegalAttr);
    }
    Mbx *box = new Mbx();
    // On success kernelObjects holds the box, to be removed with Destroy; an id of 0 means it was
    // not taken over, so it is deleted here.
    const SceUID id = kernelObjects.Create(box);
    if (id == 0) {
        delete box;
        return 0;
    }
    box->nmb.size = sizeof(MbxStatus);
    strncpy(box->nmb.name, name, 31);
    box->nmb.name[31] = 0;
    box->nmb.attr = attr;
    DEBUG_LOG(Kernel, "%i=sceKernelCreateMbx(%s, %08x, %08x)", id, name, attr, optAddr);

    if (optAddr != 0 && IsValidGuestRange(optAddr, 4)) {
        const uint32_t optSize = ReadGuestU32(optAddr);
        if (optSize > 4) {
            WARN_LOG(Kernel, "sceKernelCreateMbx(%s) unsupported options parameter, size = %d", name, optSize);
            CompatReport::SendMessage("sceKernelCreateMbx(%s) unsupported options parameter, size = %d", name, optSize);
        }
    }
    if (attr & ~(kAttrPriorityWaiters | kAttrPriorityMessages)) {
        WARN_LOG(Kernel, "sceKernelCreateMbx(%s) unsupported attr parameter: %08x", name, attr);
        CompatReport::SendMessage("sceKernelCreateMbx(%s) unsupported attr parameter: %08x", name, attr);
    }
    return id;
}

// Waiters are resumed with the deleted error while the box still exists, since StillWaits reads
// its id. For a bad id the return value comes from Destroy.
int sceKernelDeleteMbx(int id) {
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (box) {
        DEBUG_LOG(Kernel, "sceKernelDeleteMbx(%i)", id);
        if (WakeAll(box, kErrorWaitDeleted))
            RequestReschedule("mbx deleted");
    } else {
        ERROR_LOG(Kernel, "sceKernelDeleteMbx(%i): invalid mbx id", id);
    }
    return static_cast<int>(kernelObjects.Destroy<Mbx>(id));
}

// With an empty queue the packet goes directly to one thread that still waits and does not enter
// the ring. With messages queued, or with no such thread, it is linked into the ring, by priority
// if the box asks for it.
int sceKernelSendMbx(int id, uint32_t packetAddr) {
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (!box) {
        ERROR_LOG(Kernel, "sceKernelSendMbx(%i, %08x): invalid mbx id", id, packetAddr);
        return static_cast<int>(error);
    }
    if (!GetPointer(packetAddr)) {
        ERROR_LOG(Kernel, "sceKernelSendMbx(%i, %08x): invalid packet address", id, packetAddr);
        return -1;
    }
    MbxStatus &nmb = box->nmb;

    if (nmb.numMessages == 0) {
        while (!box->waitingThreads.empty()) {
            auto pick = box->waitingThreads.begin();
            if (nmb.attr & kAttrPriorityWaiters) {
                // The list was sorted when the threads were added, but priorities may have changed
                // since, so the lowest number is sought again. min_element returns the first of
                // equals, so of two waiters at 20 the earlier entry wins.
                pick = std::min_element(box->waitingThreads.begin(), box->waitingThreads.end(),
                                        [](const MbxWaiter &a, const MbxWaiter &b) {
                                            return static_cast<uint32_t>(__KernelGetThreadPriority(a.threadId)) <
                                                   static_cast<uint32_t>(__KernelGetThreadPriority(b.threadId));
                                        });
            }
            // Copied before the erase, which invalidates the iterator. Erasing also drops
            // out-of-date entries, so the loop ends even when nobody still waits.
            const MbxWaiter waiter = *pick;
            box->waitingThreads.erase(pick);
            if (!StillWaits(box, waiter.threadId))
                continue;
            WriteRemainingTime(waiter.threadId);
            __KernelResumeThreadFromWait(waiter.threadId, 0);
            DEBUG_LOG(Kernel, "sceKernelSendMbx(%i, %08x): threads waiting, resuming %d", id, packetAddr,
                      waiter.threadId);
            if (IsValidGuestRange(waiter.receiveAddr, 4))
                WriteGuestU32(packetAddr, waiter.receiveAddr);
            RequestReschedule("mbx sent");
            return 0;
        }
    }

    DEBUG_LOG(Kernel, "sceKernelSendMbx(%i, %08x): no threads currently waiting, adding message to queue", id,
              packetAddr);
    GuestMessages memory;
    MbxRing ring{nmb.firstMessage, nmb.numMessages};
    const uint32_t result = MbxRingAdd(ring, memory, packetAddr, (nmb.attr & kAttrPriorityMessages) != 0);
    nmb.firstMessage = ring.first;
    nmb.numMessages = ring.count;
    return static_cast<int>(result);
}

namespace {

// Takes a queued message at once, or lists the current thread and starts a wait. The 0 returned
// after __KernelEnterWait is not the final result: whoever ends the wait passes that to
// __KernelResumeThreadFromWait.
int ReceiveMbx(int id, uint32_t packetAddrPtr, uint32_t timeoutPtr, bool callbacks) {
    const char *call = callbacks ? "sceKernelReceiveMbxCB" : "sceKernelReceiveMbx";
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (!box) {
        ERROR_LOG(Kernel, "%s(%i, %08x, %08x): invalid mbx id", call, id, packetAddrPtr, timeoutPtr);
        return static_cast<int>(error);
    }
    if (box->nmb.numMessages > 0) {
        DEBUG_LOG(Kernel, "%s(%i, %08x, %08x): sending first queue message", call, id, packetAddrPtr, timeoutPtr);
        if (callbacks)
            RequestCallbackCheck();
        return static_cast<int>(box->ReceiveMessage(packetAddrPtr));
    }
    DEBUG_LOG(Kernel, "%s(%i, %08x, %08x): no message in queue, waiting", call, id, packetAddrPtr, timeoutPtr);
    const SceUID me = __KernelCurrentThreadId();
    auto &list = box->waitingThreads;
    // An earlier timed-out wait can leave this thread's entry in the list. Removing it keeps the
    // thread listed once and with the new receive address.
    list.erase(std::remove_if(list.begin(), list.end(), [me](const MbxWaiter &w) { return w.threadId == me; }),
               list.end());
    box->AddWaiter(me, packetAddrPtr);
    ArmTimeout(timeoutPtr);
    __KernelEnterWait(ThreadWaitKind::Mbx, static_cast<uint32_t>(id), 0, timeoutPtr, callbacks, "mbx waited");
    return 0;
}

}  // namespace

int sceKernelReceiveMbx(int id, uint32_t packetAddrPtr, uint32_t timeoutPtr) {
    return ReceiveMbx(id, packetAddrPtr, timeoutPtr, false);
}

int sceKernelReceiveMbxCB(int id, uint32_t packetAddrPtr, uint32_t timeoutPtr) {
    return ReceiveMbx(id, packetAddrPtr, timeoutPtr, true);
}

// Never waits: an empty queue gives the no-message error at once.
int sceKernelPollMbx(int id, uint32_t packetAddrPtr) {
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (!box) {
        ERROR_LOG(Kernel, "sceKernelPollMbx(%i, %08x): invalid mbx id", id, packetAddrPtr);
        return static_cast<int>(error);
    }
    if (box->nmb.numMessages <= 0) {
        DEBUG_LOG(Kernel, "SCE_KERNEL_ERROR_MBOX_NOMSG=sceKernelPollMbx(%i, %08x): no message in queue", id,
                  packetAddrPtr);
        return static_cast<int>(kErrorNoMessage);
    }
    DEBUG_LOG(Kernel, "sceKernelPollMbx(%i, %08x): sending first queue message", id, packetAddrPtr);
    return static_cast<int>(box->ReceiveMessage(packetAddrPtr));
}

int sceKernelCancelReceiveMbx(int id, uint32_t numWaitingThreadsAddr) {
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (!box) {
        ERROR_LOG(Kernel, "sceKernelCancelReceiveMbx(%i, %08x): invalid mbx id", id, numWaitingThreadsAddr);
        return static_cast<int>(error);
    }
    const uint32_t count = static_cast<uint32_t>(box->waitingThreads.size());
    DEBUG_LOG(Kernel, "sceKernelCancelReceiveMbx(%i, %08x): cancelling %d threads", id, numWaitingThreadsAddr, count);
    if (WakeAll(box, kErrorWaitCancelled))
        RequestReschedule("mbx canceled");
    if (numWaitingThreadsAddr != 0 && IsValidGuestRange(numWaitingThreadsAddr, 4))
        WriteGuestU32(count, numWaitingThreadsAddr);
    return 0;
}

// Besides reporting, this brings the box up to date: it finds the first message again through
// guest memory and drops waiters that no longer wait, even when nothing is copied out.
int sceKernelReferMbxStatus(int id, uint32_t infoAddr) {
    uint32_t error = 0;
    Mbx *box = kernelObjects.Get<Mbx>(id, error);
    if (!box) {
        ERROR_LOG(Kernel, "sceKernelReferMbxStatus(%i, %08x): invalid mbx id", id, infoAddr);
        return static_cast<int>(error);
    }
    if (!IsValidGuestRange(infoAddr, 4))
        return -1;

    // The messages form a ring, so following as many links as there are messages returns to the
    // start: with A, B, C the three steps are B, C, A. If the guest has altered the links, the
    // walk may end elsewhere, and that address becomes the new first message if it is valid.
    uint32_t cursor = box->nmb.firstMessage;
    for (int32_t i = 0; i < box->nmb.numMessages && IsValidGuestRange(cursor, 4); ++i)
        cursor = ReadGuestU32(cursor);
    if (IsValidGuestAddress(cursor))
        box->nmb.firstMessage = cursor;

    auto &list = box->waitingThreads;
    for (size_t i = 0; i < list.size();) {
        if (StillWaits(box, list[i].threadId)) {
            ++i;
            continue;
        }
        // The last entry moves into the gap, so i is not advanced and the moved entry is examined
        // next.
        std::swap(list[i], list.back());
        list.pop_back();
    }

    // A size of 0 in the guest's struct asks for no output. Any other value gets the full 52 bytes
    // if they fit in guest memory; the result is 0 either way.
    if (ReadGuestU32(infoAddr) == 0)
        return 0;
    box->nmb.numWaitThreads = static_cast<int32_t>(list.size());
    if (IsValidGuestRange(infoAddr, sizeof(MbxStatus))) {
        std::memcpy(GetPointer(infoAddr), &box->nmb, sizeof(MbxStatus));
        CheckMemoryWatches(infoAddr, true, sizeof(MbxStatus), CurrentCpuState->pc);
    }
    return 0;
}
