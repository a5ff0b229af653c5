/*
 * Declares two kinds of guest lock as kernel objects, together with the calls that work on them. A
 * Mutex keeps its level and owner in the object itself and is named by uid. An LwMutex is named by
 * the address of a guest work area, which carries the level, the owner and the uid of the matching
 * kernel object. Both kinds list their blocked threads in the object and serialize themselves into
 * save states.
 */
#pragma once

// Mutexes and lightweight mutexes.
//
// Emulation thread only; no locks.

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"

class StateStream;

// Every error code here has its top bit set, so it turns negative in the int results below and
// cannot be mistaken for 0 or a positive uid.
constexpr uint32_t kErrorMutexNotFound = 0x800201C3;
constexpr uint32_t kErrorMutexTryLockFailed = 0x800201C4;
constexpr uint32_t kErrorMutexNotOwned = 0x800201C5;
constexpr uint32_t kErrorMutexLockOverflow = 0x800201C6;
constexpr uint32_t kErrorMutexUnlockUnderflow = 0x800201C7;
constexpr uint32_t kErrorMutexRecursiveNotAllowed = 0x800201C8;
constexpr uint32_t kErrorLwMutexNotFound = 0x800201CA;
constexpr uint32_t kErrorLwMutexLocked = 0x800201CB;
constexpr uint32_t kErrorLwMutexUnlocked = 0x800201CC;
constexpr uint32_t kErrorLwMutexLockOverflow = 0x800201CD;
constexpr uint32_t kErrorLwMutexUnlockUnderflow = 0x800201CE;
constexpr uint32_t kErrorLwMutexRecursiveNotAllowed = 0x800201CF;

// These are independent bits, so 0x300 asks for both priority order and recursion.
constexpr uint32_t kMutexAttrPriority = 0x100;
constexpr uint32_t kMutexAttrRecursive = 0x200;

struct MutexStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    int32_t initialCount;
    int32_t lockLevel;
    SceUID lockThread;  // -1: free
    int32_t numWaitThreads;
};
// Pins the layout: 4 for the size, 32 for the name and five 4-byte fields make 56. A new field or
// padding would stop the build here.
static_assert(sizeof(MutexStatus) == 56);

class Mutex : public KernelObjectBase {
public:
    // Static members, so template code can read the type tag and the matching error without having
    // an object.
    static constexpr int kUidType = kUidTypeMutex;
    static constexpr uint32_t kMissingError = kErrorMutexNotFound;

    const char *KindName() const override { return "Mutex"; }
    const char *ObjectName() const override { return nm.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    // Zero-filled at first, which leaves lockThread at 0. The free marker is -1, so it has to be
    // stored explicitly.
    MutexStatus nm{};
    std::vector<SceUID> waitingThreads;
    PausedWaitMap<uint64_t> pausedWaits;
};

struct LwMutexStatus {
    uint32_t size;
    char name[32];
    uint32_t attr;
    SceUID uid;
    uint32_t workArea;
    int32_t initialCount;
    int32_t currentCount;
    SceUID lockThread;
    int32_t numWaitThreads;
};
// Seven 4-byte fields follow the size and name: 4 + 32 + 28 = 64.
static_assert(sizeof(LwMutexStatus) == 64);

// The lock state that guest code shares with the kernel.
struct LwMutexWorkArea {
    int32_t lockLevel;
    // Free is 0 here but -1 in MutexStatus, while -1 here means deleted. An owner value therefore
    // needs translating between the two structures.
    SceUID lockThread;  // 0: free, -1: deleted
    uint32_t attr;
    int32_t numWaitThreads;
    SceUID uid;  // -1: deleted
    uint32_t reserved[3];
};
// Five 4-byte fields plus 12 reserved bytes give 32.
static_assert(sizeof(LwMutexWorkArea) == 32);

class LwMutex : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeLwMutex;
    static constexpr uint32_t kMissingError = kErrorLwMutexNotFound;

    const char *KindName() const override { return "LwMutex"; }
    const char *ObjectName() const override { return nm.name; }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    LwMutexStatus nm{};
    std::vector<SceUID> waitingThreads;
    PausedWaitMap<uint64_t> pausedWaits;
};

// The position of the waiter with the best current priority (the earliest among equals).
size_t __KernelMutexFindPriority(const std::vector<SceUID> &waitingThreads);
// The threads holding mutexes, for tests and state checks: (thread, mutex) pairs.
std::vector<std::pair<SceUID, SceUID>> __KernelMutexHolds();
int __KernelMutexTimeoutEvent();
int __KernelLwMutexTimeoutEvent();

// ThreadManForUser
int sceKernelDeleteLwMutex(uint32_t workAreaPtr);
// The name arrives as a host pointer, while the work area and options arrive as guest addresses.
int sceKernelCreateLwMutex(uint32_t workAreaPtr, const char *name, uint32_t attr, int initialCount,
                           uint32_t optionsPtr);
// Takes the kernel object's uid; sceKernelReferLwMutexStatus takes the work area address instead.
int sceKernelReferLwMutexStatusByID(int uid, uint32_t statusPtr);
int sceKernelDeleteMutex(int uid);
int sceKernelLockMutex(int uid, int count, uint32_t timeoutPtr);
int sceKernelLockMutexCB(int uid, int count, uint32_t timeoutPtr);
int sceKernelUnlockMutex(int uid, int count);
int sceKernelCreateMutex(const char *name, uint32_t attr, int initialCount, uint32_t optionsPtr);
int sceKernelTryLockMutex(int uid, int count);
int sceKernelReferMutexStatus(int uid, uint32_t statusPtr);
int sceKernelCancelMutex(int uid, int newCount, uint32_t numWaitThreadsPtr);

// Kernel_Library
int sceKernelLockLwMutex(uint32_t workAreaPtr, int count, uint32_t timeoutPtr);
int sceKernelLockLwMutexCB(uint32_t workAreaPtr, int count, uint32_t timeoutPtr);
int sceKernelTryLockLwMutex(uint32_t workAreaPtr, int count);
int sceKernelTryLockLwMutex_600(uint32_t workAreaPtr, int count);
int sceKernelUnlockLwMutex(uint32_t workAreaPtr, int count);
int sceKernelReferLwMutexStatus(uint32_t workAreaPtr, uint32_t statusPtr);
