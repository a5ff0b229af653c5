#pragma once

// The guest's I/O module: open files as kernel objects (FileNode, DirListing), the descriptor
// table that maps guest descriptors to them, the synchronous file calls and device control.
//
// Emulation thread only. The asynchronous calls, the two completion events, the I/O thread and
// the module's start-up and teardown live in sceIoAsync.cpp; until that file lands,
// sceIoAsyncPending.cpp holds placeholder bodies of the functions below that it defines (the
// asynchronous side deletes that file when it brings its own).

#include <cstdint>
#include <string>
#include <vector>

#include "Core/FileSystems/FileSystem.h"
#include "Core/HLE/KernelWaitHelpers.h"
#include "Core/HLE/sceKernel.h"

class StateStream;

// Error codes of the I/O calls.
constexpr uint32_t kIoErrorBadFile = 0x80020323;
constexpr uint32_t kIoErrorTooManyFiles = 0x80020320;
constexpr uint32_t kIoErrorAsyncBusy = 0x80020329;
constexpr uint32_t kIoErrorNoAsync = 0x8002032A;
constexpr uint32_t kIoErrorBadWhence = 0x80020324;
constexpr uint32_t kIoErrorNoCwd = 0x8002032C;
constexpr uint32_t kIoErrorUnsupportedDevctl = 0x80020325;
constexpr uint32_t kIoErrorFileNotFound = 0x80010002;
constexpr uint32_t kIoErrorFileExists = 0x80010011;
constexpr uint32_t kIoErrorInvalidArgument = 0x80010016;
constexpr uint32_t kIoErrorBadAddress = 0x800200D3;
constexpr uint32_t kIoErrorObjectDeleted = 0x800201B5;

// Descriptors 1-3 are standard output, standard error and standard input; 0 is never used.
constexpr int kIoMaxFds = 64;
constexpr int kIoFirstFileFd = 4;

class FileNode : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeFileNode;
    static constexpr uint32_t kMissingError = kIoErrorBadFile;

    // Closes the handle on the mount table unless the node holds no file.
    ~FileNode() override;
    const char *KindName() const override { return "OpenFile"; }
    const char *ObjectName() const override { return fullPath.c_str(); }
    int UidType() const override { return kUidType; }
    void SummaryText(char *buffer, size_t size) const override;
    void SerializeState(StateStream &p) override;

    bool AsyncBusy() const { return asyncPending || resultReady; }

    // The path as the open call received it, before resolution.
    std::string fullPath;
    uint32_t handle = 0;
    SceUID asyncCallbackId = 0;
    uint32_t asyncCallbackArg = 0;
    int64_t asyncResult = 0;
    bool resultReady = false;
    bool asyncPending = false;
    // Release the descriptor as soon as the asynchronous result is collected.
    bool closeWhenCollected = false;
    // A node of a failed asynchronous open: handle holds the node's own uid, nothing to close.
    bool holdsNoFile = false;
    // Taken just before the open: a file the open creates is recorded as missing.
    PSPFileInfo fileInfo;
    uint32_t accessBits = 0;
    // Threads in wait type 23 (AsyncIo) for this node's asynchronous result.
    std::vector<SceUID> asyncWaiters;
    // Threads in wait type 16 (Io) for a synchronous read or write handed to the I/O thread.
    std::vector<SceUID> syncWaiters;
    PausedWaitMap<uint64_t> pausedWaits;
};

class DirListing : public KernelObjectBase {
public:
    static constexpr int kUidType = kUidTypeDirListing;
    static constexpr uint32_t kMissingError = kIoErrorBadFile;

    const char *KindName() const override { return "DirListing"; }
    const char *ObjectName() const override { return path.c_str(); }
    int UidType() const override { return kUidType; }
    void SerializeState(StateStream &p) override;

    std::string path;
    // Taken at the open; later changes of the directory are not seen.
    std::vector<PSPFileInfo> entries;
    int32_t nextIndex = 0;
};

// Guest calendar record (16 bytes).
struct PspDateTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(PspDateTime) == 16);

// Guest file-status record (88 bytes).
struct PspIoStat {
    uint32_t mode;
    uint32_t attributes;
    int64_t size;
    PspDateTime createTime;
    PspDateTime accessTime;
    PspDateTime modifyTime;
    uint32_t privateWords[6];
};
static_assert(sizeof(PspIoStat) == 88);

// Guest directory entry (352 bytes).
struct PspIoDirEnt {
    PspIoStat stat;
    char name[256];
    uint32_t privateArea;
    uint32_t reserved;
};
static_assert(sizeof(PspIoDirEnt) == 352);

// The descriptor table: the uid of each descriptor's FileNode, 0 when free. The I/O start-up
// clears it.
extern SceUID ioDescriptors[kIoMaxFds];
void __IoClearDescriptors();

// The node of a descriptor, or null with error = 0x80020323. On success error = 0.
FileNode *__IoGetFd(int32_t fd, uint32_t &error);
// Opens the path and wraps the handle in a new node (not yet in the descriptor table). Null
// when nothing was opened; error then holds the mount table's open error, possibly 0.
FileNode *__IoOpenNode(const std::string &path, int32_t flags, int32_t mode, int32_t &error);
// Stores the node in the first free descriptor from 4 up: the descriptor, or -1 when none is
// free (the caller destroys the node and returns 0x80020320).
int __IoAllocFd(FileNode *node);
// Wakes the threads waiting on the node, cancels its events, destroys it and frees the slot.
void __IoReleaseFd(int32_t fd, uint32_t &error);
// The node's handle for loading a module from a descriptor; -1 with error set on failure.
int32_t __IoGetFileHandle(int32_t fd, uint32_t &error);
// access bits from the guest open flags (only read, write, append, create, truncate count).
uint32_t __IoAccessBits(int32_t flags);

void __IoFillStat(PspIoStat &stat, const PSPFileInfo &info);
void FillPspDateTime(PspDateTime &out, const CalendarTime &time);

// Shared with the asynchronous calls. The read and write set result and usec and return true
// when complete; false means the operation was handed to the I/O thread and the result comes
// later through the manager.
bool __IoRead(int64_t &result, int32_t fd, uint32_t address, int32_t size, int &usec);
bool __IoWrite(int64_t &result, int32_t fd, uint32_t address, int32_t size, int &usec);
int64_t __IoLseek(int32_t fd, int64_t offset, int32_t whence);
int64_t __IoLseekDest(FileNode *node, int64_t offset, int32_t whence, SeekOrigin &origin);
// usec is left as it was on a refusal, set to 100 otherwise, 0 for the read commands.
int32_t __IoIoctl(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen,
                  int &usec);
// Empties the memory-stick callback sets (the I/O teardown).
void __IoClearDevctlCallbacks();

// The synchronous calls.
int32_t sceIoOpen(const char *path, int32_t flags, int32_t mode);
int32_t sceIoClose(int32_t fd);
int32_t sceIoRead(int32_t fd, uint32_t address, int32_t size);
int32_t sceIoWrite(int32_t fd, uint32_t address, int32_t size);
int64_t sceIoLseek(int32_t fd, int64_t offset, int32_t whence);
int32_t sceIoLseek32(int32_t fd, int32_t offset, int32_t whence);
int32_t sceIoDopen(const char *path);
int32_t sceIoDread(int32_t uid, uint32_t entryAddress);
int32_t sceIoDclose(int32_t uid);
int32_t sceIoGetstat(const char *path, uint32_t address);
int32_t sceIoChstat(const char *path, uint32_t address, uint32_t bits);
int32_t sceIoRemove(const char *path);
int32_t sceIoRename(const char *from, const char *to);
int32_t sceIoMkdir(const char *path, int32_t mode);
int32_t sceIoRmdir(const char *path);
int32_t sceIoChdir(const char *path);
uint32_t sceIoGetDevType(int32_t fd);
int32_t sceIoGetFdList(uint32_t listAddress, int32_t capacity, uint32_t countAddress);
int32_t sceIoCancel(int32_t fd);
int32_t sceIoSync(const char *device, int32_t flag);
int32_t sceIoAssign(const char *alias, const char *physical, const char *filesystem, int32_t mode,
                    uint32_t argAddress, int32_t argSize);
int32_t sceIoUnassign(const char *alias);
int32_t sceIoDevctl(const char *name, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                    int32_t outLen);
int32_t sceIoIoctl(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen);

// The kernel-side tables: listed rows without implementation, registered from the kernel's
// constant module list.
constexpr int kIoFileMgrForKernelRowCount = 33;
constexpr int kStdioForKernelRowCount = 8;
struct HLETableEntry;
extern const HLETableEntry IoFileMgrForKernelTable[kIoFileMgrForKernelRowCount];
extern const HLETableEntry StdioForKernelTable[kStdioForKernelRowCount];

// Defined by the asynchronous side (sceIoAsync.cpp).
// Event type ids of "IoAsyncNotify" (user data: descriptor) and "IoSyncNotify" (user data:
// thread id << 32 | descriptor); -1 before the I/O start-up.
extern int asyncNotifyEvent;
extern int syncNotifyEvent;
// On while the "IO" host thread runs the manager's queue.
bool __IoThreadEnabled();
// The manager seen from the synchronous calls, so that they need not know its queue.
bool __IoManagerBusy(uint32_t handle);
// Hands a read (true) or write to the I/O thread; the result is stored for the handle.
void __IoManagerQueue(bool read, uint32_t handle, uint8_t *buffer, uint64_t size, uint32_t invalidateAddress);
// Waits until the I/O thread has drained its queue.
void __IoManagerSyncThread();
// Waits for and drops the handle's result (before the handle goes away).
void __IoManagerDiscardResult(uint32_t handle);
// Schedules "IoSyncNotify" for the current thread after usec, the node in flight.
void __IoSchedSync(FileNode *node, int32_t fd, int64_t usec);
// Schedules "IoAsyncNotify" for the descriptor after usec, the node in flight.
void __IoSchedAsync(FileNode *node, int32_t fd, int64_t usec);

int32_t sceIoOpenAsync(const char *path, int32_t flags, int32_t mode);
int32_t sceIoCloseAsync(int32_t fd);
int32_t sceIoReadAsync(int32_t fd, uint32_t address, int32_t size);
int32_t sceIoWriteAsync(int32_t fd, uint32_t address, int32_t size);
int32_t sceIoLseekAsync(int32_t fd, int64_t offset, int32_t whence);
int32_t sceIoLseek32Async(int32_t fd, int32_t offset, int32_t whence);
int32_t sceIoIoctlAsync(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                        int32_t outLen);
int32_t sceIoWaitAsync(int32_t fd, uint32_t address);
int32_t sceIoWaitAsyncCB(int32_t fd, uint32_t address);
int32_t sceIoPollAsync(int32_t fd, uint32_t address);
int32_t sceIoGetAsyncStat(int32_t fd, int32_t poll, uint32_t address);
int32_t sceIoSetAsyncCallback(int32_t fd, SceUID callbackId, uint32_t argument);
int32_t sceIoChangeAsyncPriority(int32_t fd, int32_t priority);
