#pragma once

// The guest kernel's objects: every thing a guest program names by a 32-bit uid (threads,
// callbacks, synchronisation objects, pools, partition blocks, timers, modules, open files)
// derives from KernelObjectBase and lives in the one KernelObjectTable. Also the kernel's
// start-up and teardown as a whole.
//
// Emulation thread only; no locks.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

class StateStream;

using SceUID = int32_t;

// Uid types of the kernel object classes. 1-14 are the console's thread-manager id types;
// the rest exist only inside the emulator.
enum KernelObjectUidType : int {
    kUidTypeThread = 1,
    kUidTypeSemaphore = 2,
    kUidTypeEventFlag = 3,
    kUidTypeMbx = 4,
    kUidTypeVpl = 5,
    kUidTypeFpl = 6,
    kUidTypeMsgPipe = 7,
    kUidTypeCallback = 8,
    kUidTypeAlarm = 10,
    kUidTypeVTimer = 11,
    kUidTypeMutex = 12,
    kUidTypeLwMutex = 13,
    kUidTypeTls = 14,
    kUidTypeModule = 0x100001,
    kUidTypeMemoryPart = 0x100002,
    kUidTypeFileNode = 0x100003,
    kUidTypeDirListing = 0x100004,
};

class KernelObjectBase {
public:
    virtual ~KernelObjectBase() = default;
    virtual const char *KindName() const { return "[BAD KERNEL OBJECT TYPE]"; }
    virtual const char *ObjectName() const { return "[UNKNOWN KERNEL OBJECT]"; }
    virtual int UidType() const = 0;
    virtual void SummaryText(char *buffer, size_t size) const;
    virtual void SerializeState(StateStream &p);

    SceUID GetUID() const { return uid; }

    // Written by KernelObjectTable::Create.
    SceUID uid = 0;
};

// A class's typed lookup needs its uid type and the error of a failed lookup, given as
//   static constexpr int kUidType = ...;
//   static constexpr uint32_t kMissingError = ...;
template <typename T>
concept KernelObjectClass = requires {
    { T::kUidType } -> std::convertible_to<int>;
    { T::kMissingError } -> std::convertible_to<uint32_t>;
};

class KernelObjectTable {
public:
    static constexpr int kMaxObjects = 4096;
    static constexpr SceUID kFirstUid = 0x100;
    // Every creator of the kernel starts its search here, so the first uid is 0x110.
    static constexpr int kFirstCreatorSlot = 16;

    KernelObjectTable();
    ~KernelObjectTable();
    KernelObjectTable(const KernelObjectTable &) = delete;
    KernelObjectTable &operator=(const KernelObjectTable &) = delete;

    // Takes ownership. Returns the uid, 0 (with an Error log and a report) when no slot in
    // [bottom, top) is free; the object then still belongs to the caller.
    SceUID Create(KernelObjectBase *object, int bottom = kFirstCreatorSlot, int top = 0x7FFFFFFF);

    // The object of that uid and class, or null with error set to the class's missing-object
    // error (and a Warning, except for the uids 0 and 0x80020001).
    template <KernelObjectClass T>
    T *Get(SceUID uid, uint32_t &error) {
        KernelObjectBase *object = Lookup(uid, T::kUidType);
        error = object ? 0 : T::kMissingError;
        return static_cast<T *>(object);
    }
    // Deletes the object of that uid and class: 0, or the lookup's error.
    template <KernelObjectClass T>
    uint32_t Destroy(SceUID uid) {
        uint32_t error = 0;
        if (!Get<T>(uid, error))
            return error;
        Free(uid);
        return 0;
    }

    bool IsValid(SceUID uid) const;
    // Any class; null without a log for a free or out-of-range uid.
    KernelObjectBase *GetAny(SceUID uid) const;
    // Deletes every live object; the next uid is 0x110 again.
    void Clear();
    void LogAll() const;
    int CountLive() const;

private:
    KernelObjectBase *Lookup(SceUID uid, int uidType) const;
    void Free(SceUID uid);

    KernelObjectBase *objects_[kMaxObjects] = {};
    bool occupied_[kMaxObjects] = {};
    int nextSlot_ = kFirstCreatorSlot;
};

extern KernelObjectTable &kernelObjects;

// The uids of every live object of that uid type, in slot order.
std::vector<SceUID> __KernelListObjectsByType(int uidType);

// Brings every kernel part and system module up in its fixed order; refused while active.
void __KernelStartup();
// Deletes every kernel object, then takes the modules down in their fixed order; refused while
// not active.
void __KernelTeardown();
bool __KernelIsActive();

// The guest functions as the table rows call them.
int sceKernelReferSystemStatus(uint32_t);
void sceKernelExitGame();
void sceKernelExitGameWithStatus();
int sceKernelDcacheInvalidateRange(uint32_t, int);
int sceKernelUtilsMd5Digest(uint32_t, int, uint32_t);
int sceKernelUtilsMd5BlockInit(uint32_t);
int sceKernelUtilsMd5BlockUpdate(uint32_t, uint32_t, int);
int sceKernelUtilsMd5BlockResult(uint32_t, uint32_t);
int sceKernelUtilsSha1Digest(uint32_t, int, uint32_t);
int sceKernelUtilsSha1BlockInit(uint32_t);
int sceKernelUtilsSha1BlockUpdate(uint32_t, uint32_t, int);
int sceKernelUtilsSha1BlockResult(uint32_t, uint32_t);
uint32_t sceKernelUtilsMt19937Init(uint32_t, uint32_t);
uint32_t sceKernelUtilsMt19937UInt(uint32_t);
uint32_t sceKernelGetGPI();
void sceKernelSetGPO(uint32_t);
int sceKernelDcacheWritebackAll();
int sceKernelDcacheWritebackInvalidateAll();
int sceKernelDcacheWritebackRange(uint32_t, int);
int sceKernelIcacheInvalidateRange(uint32_t, int);
uint32_t sceKernelIcacheInvalidateAll();
uint32_t sceKernelRegisterKprintfHandler();
uint32_t sceKernelIcacheClearAll();
uint32_t sceKernelDevkitVersion();
