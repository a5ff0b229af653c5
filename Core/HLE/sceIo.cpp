/*
 * Implements the guest's file, directory and standard output calls on top of the emulated file
 * systems. Wrappers at the end decode guest registers and call the sceIo functions, which find a
 * FileNode through the descriptor table and pass its handle to pspFileSystem. Reads and writes
 * either finish at once or are queued on the I/O thread while the guest thread waits. Most
 * finished calls return through DeferSyscallResult, which gives them a duration. The descriptor
 * table and the kernel object table must agree: a slot holds a node's id from open to close, and 0
 * when it is free.
 */
#include "Core/HLE/sceIo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "common/Log.h"

// Maps a descriptor to the kernel object id of its FileNode. The slots below kIoFirstFileFd are
// never handed out.
SceUID ioDescriptors[kIoMaxFds];

namespace {

// Tells the memory watches which guest instruction caused an access.
uint32_t CurrentPc() {
    return CurrentCpuState->pc;
}

// A descriptor above 63 compares as unsigned, so negative ones count as out of range too.
bool FdInRange(int32_t fd) {
    return static_cast<uint32_t>(fd) < kIoMaxFds;
}

// Estimates microseconds from the byte count, with a floor of 100: 4096 bytes give 100 and 65536
// give 655. A negative size also ends at the floor, so it is harmless before the size is checked.
int CallDuration(int32_t size) {
    return std::max(100, size / 100);
}

}  // namespace

// Zeroes the slots without destroying the nodes they name; use __IoReleaseFd to close a file
// properly.
void __IoClearDescriptors() {
    std::fill(std::begin(ioDescriptors), std::end(ioDescriptors), 0);
}

// Objects

FileNode::~FileNode() {
    // Destroying the node is what closes the file, so error paths need just delete or Destroy. A
    // node marked holdsNoFile has no handle to give back.
    if (!holdsNoFile)
        pspFileSystem.Close(handle);
}

void FileNode::SummaryText(char *buffer, size_t size) const {
    // Seeking by 0 from the current position reads the position without moving it.
    snprintf(buffer, size, "Seekpos: %08x", static_cast<uint32_t>(pspFileSystem.Seek(handle, 0, SeekOrigin::Current)));
}

void FileNode::SerializeState(StateStream &p) {
    // Accepts both versions of the section. Version 2 added the list of threads in synchronous
    // waits.
    auto section = p.BeginSectionRange("FileNode", 1, 2);
    if (!section)
        return;
    // The sequence of transfers from here on is the saved format, reserved slots included. Moving
    // or dropping one would shift everything after it in existing states.
    p.TransferString(fullPath);
    p.Transfer(&handle, sizeof(handle));
    p.Transfer(&asyncCallbackId, sizeof(asyncCallbackId));
    p.Transfer(&asyncCallbackArg, sizeof(asyncCallbackArg));
    p.Transfer(&asyncResult, sizeof(asyncResult));
    // Passes a bool as one byte in both directions: saving writes 0 or 1, and loading turns any
    // non-zero byte into true.
    auto flag = [&p](bool &value) {
        uint8_t byte = value ? 1 : 0;
        p.Transfer(&byte, 1);
        value = byte != 0;
    };
    uint8_t reservedByte = 0;
    uint32_t reservedWord = 0;
    flag(resultReady);
    flag(asyncPending);
    p.Transfer(&reservedByte, 1);
    flag(closeWhenCollected);
    fileInfo.SerializeState(p);
    p.Transfer(&accessBits, sizeof(accessBits));
    p.Transfer(&reservedWord, sizeof(reservedWord));
    reservedWord = 0;
    p.Transfer(&reservedWord, sizeof(reservedWord));
    // The last reserved byte records a node that holds no file, so that a loaded one closes
    // nothing either (0 in states written without it: the node holds a file).
    flag(holdsNoFile);
    p.TransferIdVector(asyncWaiters);
    if (section.Version() >= 2)
        p.TransferIdVector(syncWaiters);
    else
        syncWaiters.clear();
    p.TransferDeadlineMap(pausedWaits);
}

void DirListing::SerializeState(StateStream &p) {
    auto section = p.BeginSection("DirListing", 1);
    if (!section)
        return;
    p.TransferString(path);
    p.Transfer(&nextIndex, sizeof(nextIndex));
    int32_t count = static_cast<int32_t>(entries.size());
    p.Transfer(&count, sizeof(count));
    if (p.Mode() == StateStreamMode::Load) {
        // Each entry takes well over one byte, so a count beyond the rest of the state is bad.
        if (count < 0 || p.ErrorLevel() >= 2) {
            p.RaiseError(2);
            return;
        }
        // Creates blank entries so that the loop below can fill them in place. When saving, the
        // same loop writes the existing ones.
        entries.assign(static_cast<size_t>(count), PSPFileInfo());
    }
    for (PSPFileInfo &entry : entries)
        entry.SerializeState(p);
}

// Descriptors and nodes

FileNode *__IoGetFd(int32_t fd, uint32_t &error) {
    // Must come before the table is indexed, since the descriptor is whatever number the guest
    // passed.
    if (!FdInRange(fd)) {
        error = kIoErrorBadFile;
        return nullptr;
    }
    // The lookup is typed: it yields a node only if the slot's id names a live FileNode, and
    // otherwise sets error for the caller to return.
    return kernelObjects.Get<FileNode>(ioDescriptors[fd], error);
}

// Packs the guest's open flags into the file systems' access bits: bits 0 and 1 stay, and bits 8
// to 10 move down to bits 2 to 4. For 0x602 that is 2 | (6 << 2), or 0x1A. All other flag bits are
// dropped.
uint32_t __IoAccessBits(int32_t flags) {
    const uint32_t bits = static_cast<uint32_t>(flags);
    return (bits & 3) | (((bits >> 8) & 7) << 2);
}

// Opens the file and wraps it in a node that has an object id but no descriptor yet. On null, a
// non-zero error is the code to report, while error 0 means that the file was simply not found.
FileNode *__IoOpenNode(const std::string &path, int32_t flags, int32_t mode, int32_t &error) {
    (void)mode;
    const uint32_t access = __IoAccessBits(flags);
    // Taken before the open on purpose: a file the open creates is recorded as missing.
    PSPFileInfo info = pspFileSystem.GetFileInfo(path);
    error = 0;
    const int handle = pspFileSystem.OpenCapturingError(error, path, access);
    if (handle <= 0) {
        // A negative handle doubles as an error code when the file system set none. A handle of 0
        // leaves error at 0.
        if (error == 0 && handle < 0)
            error = handle;
        return nullptr;
    }
    FileNode *node = new FileNode();
    // Set before the object is created, because deleting the node on failure closes this handle.
    node->handle = static_cast<uint32_t>(handle);
    node->fullPath = path;
    node->fileInfo = info;
    node->accessBits = access;
    const SceUID uid = kernelObjects.Create(node, KernelObjectTable::kFirstCreatorSlot, 0x7FFFFFFF);
    // No free object id. The node isn't in the table yet, so it is deleted directly instead of
    // being destroyed by id.
    if (uid == 0) {
        delete node;
        error = static_cast<int32_t>(kIoErrorTooManyFiles);
        return nullptr;
    }
    node->asyncResult = uid;
    return node;
}

// Takes the lowest free slot, so a closed descriptor number is reused by the next open. On -1 the
// node still belongs to the caller, who must destroy it.
int __IoAllocFd(FileNode *node) {
    for (int fd = kIoFirstFileFd; fd < kIoMaxFds; fd++) {
        if (ioDescriptors[fd] == 0) {
            ioDescriptors[fd] = node->GetUID();
            return fd;
        }
    }
    return -1;
}

// Closes a descriptor in a fixed order: wake the waiting threads, cancel their pending events,
// discard an unread result, destroy the node and free the slot. The node must live until the end
// of the first three steps, because they read its lists and handle.
void __IoReleaseFd(int32_t fd, uint32_t &error) {
    // Starts at kIoFirstFileFd, so the guest can't close the standard descriptors.
    if (fd < kIoFirstFileFd || fd >= kIoMaxFds) {
        error = kIoErrorBadFile;
        return;
    }
    const SceUID uid = ioDescriptors[fd];
    uint32_t lookupError = 0;
    if (FileNode *node = kernelObjects.Get<FileNode>(uid, lookupError)) {
        for (SceUID thread : node->asyncWaiters) {
            uint32_t waitError = 0;
            // Asks what the thread is waiting for now, since a listed thread may have moved on.
            // Only one still waiting on this very node is resumed; waking another would break an
            // unrelated wait.
            const uint32_t waitId = __KernelGetWaitID(thread, ThreadWaitKind::AsyncIo, waitError);
            if (waitError == 0 && waitId == static_cast<uint32_t>(uid))
                __KernelResumeThreadFromWait(thread, static_cast<int>(kIoErrorObjectDeleted));
        }
        // Descriptor numbers are reused, so an event left pending would fire for the next file
        // opened in this slot.
        if (asyncNotifyEvent >= 0)
            CoreTiming::CancelEvent(asyncNotifyEvent, static_cast<uint64_t>(fd));
        for (SceUID thread : node->syncWaiters) {
            // The event data must be rebuilt exactly as it was scheduled: thread id in the upper
            // half, descriptor in the lower. Thread 0x12A on descriptor 5 gives
            // 0x0000012A00000005. The casts to 32 bits keep a sign from spreading into the upper
            // half.
            if (syncNotifyEvent >= 0)
                CoreTiming::CancelEvent(syncNotifyEvent,
                                        (static_cast<uint64_t>(static_cast<uint32_t>(thread)) << 32) |
                                            static_cast<uint32_t>(fd));
            // Their completion will never come: the descriptor they wait on is gone.
            uint32_t waitError = 0;
            // Synchronous waits are keyed by descriptor, while the asynchronous ones above are
            // keyed by node id.
            const uint32_t waitId = __KernelGetWaitID(thread, ThreadWaitKind::Io, waitError);
            if (waitError == 0 && waitId == static_cast<uint32_t>(fd))
                __KernelResumeThreadFromWait(thread, static_cast<int>(kIoErrorObjectDeleted));
        }
        if (!node->holdsNoFile)
            __IoManagerDiscardResult(node->handle);
    }
    // Runs the node's destructor, which closes the file. The status becomes the result of the
    // whole call, so closing a slot that is already free reports the object table's error.
    error = kernelObjects.Destroy<FileNode>(uid);
    ioDescriptors[fd] = 0;
}

// For code that needs the file system's handle itself. On -1, error tells why the descriptor was
// refused.
int32_t __IoGetFileHandle(int32_t fd, uint32_t &error) {
    FileNode *node = __IoGetFd(fd, error);
    return node ? static_cast<int32_t>(node->handle) : -1;
}

void FillPspDateTime(PspDateTime &out, const CalendarTime &time) {
    // The source counts years from 1900 and months from 0, the guest counts from year 0 and month
    // 1: 105 and 0 become 2005 and 1.
    out.year = static_cast<uint16_t>(time.tm_year + 1900);
    out.month = static_cast<uint16_t>(time.tm_mon + 1);
    out.day = static_cast<uint16_t>(time.tm_mday);
    out.hour = static_cast<uint16_t>(time.tm_hour);
    out.minute = static_cast<uint16_t>(time.tm_min);
    out.second = static_cast<uint16_t>(time.tm_sec);
    // The source has no finer unit than the second.
    out.microsecond = 0;
}

void __IoFillStat(PspIoStat &stat, const PSPFileInfo &info) {
    // Fields that are not set below, the remaining private words among them, reach the guest with
    // each byte 0xFE instead of as zeros.
    memset(&stat, 0xFE, sizeof(stat));
    const bool directory = info.type == FileType::Directory;
    // Adds the type bit to the permission bits: a file with access 0x1FF gets mode 0x21FF, a
    // directory 0x11FF.
    stat.mode = info.access | (directory ? 0x1000 : 0x2000);
    stat.attributes = directory ? 0x10 : 0x20;
    stat.size = info.size;
    FillPspDateTime(stat.createTime, info.createTime);
    FillPspDateTime(stat.accessTime, info.accessTime);
    FillPspDateTime(stat.modifyTime, info.modifyTime);
    // Gives the guest the file's start sector; 0xFE bytes remain in the words behind it.
    stat.privateWords[0] = info.startSector;
}

// Open and close

int32_t sceIoOpen(const char *path, int32_t flags, int32_t mode) {
    // Comes before any file is opened, so a refused call leaves nothing to undo.
    if (!__KernelDispatchAllowed())
        return -1;
    int32_t error = 0;
    FileNode *node = __IoOpenNode(path, flags, mode, error);
    if (node) {
        const int fd = __IoAllocFd(node);
        if (fd < 0) {
            ERROR_LOG(Io, "%08x=sceIoOpen(%s, %08x, %08x): out of fds", kIoErrorTooManyFiles, path, flags, mode);
            // Without this the file would stay open with no descriptor to close it by.
            kernelObjects.Destroy<FileNode>(node->GetUID());
            return static_cast<int32_t>(kIoErrorTooManyFiles);
        }
        // A successful open takes 100 microseconds, the failures below 10000.
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(fd), "file opened", 100));
    }
    if (static_cast<uint32_t>(error) == kIoErrorNoCwd) {
        ERROR_LOG(Io, "SCE_KERNEL_ERROR_NOCWD=sceIoOpen(%s, %08x, %08x) - no current working directory", path, flags,
                  mode);
        return static_cast<int32_t>(DeferSyscallResult(kIoErrorNoCwd, "no cwd", 10000));
    }
    if (error != 0) {
        ERROR_LOG(Io, "%08x=sceIoOpen(%s, %08x, %08x)", static_cast<uint32_t>(error), path, flags, mode);
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(error), "file opened", 10000));
    }
    // Reached with error still 0, which is how __IoOpenNode reports a missing file.
    ERROR_LOG(Io, "ERROR_ERRNO_FILE_NOT_FOUND=sceIoOpen(%s, %08x, %08x) - file not found", path, flags, mode);
    return static_cast<int32_t>(DeferSyscallResult(kIoErrorFileNotFound, "file opened", 10000));
}

int32_t sceIoClose(int32_t fd) {
    uint32_t error = 0;
    // Sets error on both paths: a bad-file code for a descriptor out of range, otherwise the
    // outcome of destroying the node.
    __IoReleaseFd(fd, error);
    return static_cast<int32_t>(DeferSyscallResult(error, "file closed", 100));
}

// Read and write

bool __IoRead(int64_t &result, int32_t fd, uint32_t address, int32_t size, int &usec) {
    // Shared by the read calls. True means that result holds the final count or error code; false
    // means that the request is on the I/O thread and the caller must wait for it. usec is set
    // first, so the caller has a duration in both cases.
    usec = CallDuration(size);
    // Standard input has no node and behaves as if at its end: each read gives 0 bytes.
    if (fd == 3) {
        DEBUG_LOG(Io, "sceIoRead STDIN");
        result = 0;
        return true;
    }
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        result = static_cast<int32_t>(error);
        return true;
    }
    // One operation at a time per file: an asynchronous one in progress refuses this read instead
    // of mixing with its file position.
    if (node->AsyncBusy()) {
        result = static_cast<int32_t>(kIoErrorAsyncBusy);
        return true;
    }
    if (!(node->accessBits & FileAccess::Read)) {
        result = static_cast<int32_t>(kIoErrorBadFile);
        return true;
    }
    if (size < 0) {
        result = static_cast<int32_t>(kIoErrorBadAddress);
        return true;
    }
    // The whole buffer must be guest memory, not only its first byte.
    if (!IsValidGuestRange(address, static_cast<uint32_t>(size))) {
        // Reading 0 bytes succeeds even with a bad address, because nothing would be stored.
        result = size == 0 ? 0 : -1;
        return true;
    }
    // Signals a write, since reading a file writes to guest memory.
    CheckMemoryWatches(address, true, static_cast<uint32_t>(size), CurrentPc());
    uint8_t *buffer = GuestMemoryBase + address;
    // Queuing means that the guest thread will wait, and that needs a kernel free to switch
    // threads. With dispatch disabled, without the I/O thread or for 0 bytes, the read is done
    // here.
    if (__KernelDispatchAllowed() && __IoThreadEnabled() && size > 0) {
        if (!__IoManagerBusy(node->handle)) {
            __IoManagerQueue(true, node->handle, buffer, static_cast<uint64_t>(size), address);
            return false;
        }
        // A request is still outstanding for this handle. Waiting for it first keeps the file
        // position in call order, after which this read is done directly.
        __IoManagerSyncThread();
    }
    // Timing method 2 passes usec along, so the file system can replace the estimate made from the
    // size.
    if (g_Config.iIOTimingMethod == 2)
        result = static_cast<int64_t>(pspFileSystem.ReadTimed(node->handle, buffer, size, usec));
    else
        result = static_cast<int64_t>(pspFileSystem.Read(node->handle, buffer, size));
    // The loaded bytes may be program code. Translations of the old contents must go, or the guest
    // would keep running them.
    CurrentCpuState->InvalidateCodeRange(address, static_cast<uint32_t>(size));
    return true;
}

int32_t sceIoRead(int32_t fd, uint32_t address, int32_t size) {
    uint32_t error = 0;
    // Looked up here for the context checks and for the wait below. A bad descriptor gives null
    // and is left to __IoRead, which produces the error code.
    FileNode *node = fd > 2 ? __IoGetFd(fd, error) : nullptr;
    if (node) {
        if (!__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        if (__InInterruptContext())
            return static_cast<int32_t>(kErrorInInterrupt);
    }
    int64_t result = 0;
    int usec = 0;
    if (__IoRead(result, fd, address, size, usec)) {
        if (result < 0) {
            WARN_LOG(Io, "sceIoRead(%d, %08x, %x): error %08x", fd, address, size, static_cast<uint32_t>(result));
            // Errors go back at once; only a successful read is charged its duration.
            return static_cast<int32_t>(result);
        }
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "io read", usec));
    }
    // Here node can't be null, because __IoRead returns false only after it has found one. The
    // completion is scheduled before the thread goes to wait.
    __IoSchedSync(node, fd, usec);
    __KernelEnterWait(ThreadWaitKind::Io, static_cast<uint32_t>(fd), 0, 0, false, "io read");
    // Registers the thread with the node, so that closing the descriptor can find it and wake it.
    node->syncWaiters.push_back(__KernelCurrentThreadId());
    return 0;
}

// The counterpart of __IoRead, with the same meaning of true and false.
bool __IoWrite(int64_t &result, int32_t fd, uint32_t address, int32_t size, int &usec) {
    usec = CallDuration(size);
    // The whole buffer must be guest memory; a negative size is refused below first.
    const uint8_t *buffer = size >= 0 ? GetPointerRange(address, static_cast<uint32_t>(size)) : nullptr;
    if (fd == 1 || fd == 2) {
        if (buffer) {
            int length = size;
            // Drops one trailing newline, as the log ends the line itself: "Hi\n" is logged as
            // "Hi", yet 3 is returned. The length is passed explicitly because guest output needs
            // no terminator.
            if (length > 0 && buffer[length - 1] == '\n')
                length--;
            INFO_LOG(Io, "%s: %.*s", fd == 1 ? "stdout" : "stderr", length, reinterpret_cast<const char *>(buffer));
        }
        result = size;
        return true;
    }
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "sceIoWrite ERROR: no file open");
        result = static_cast<int32_t>(error);
        return true;
    }
    if (node->AsyncBusy()) {
        result = static_cast<int32_t>(kIoErrorAsyncBusy);
        return true;
    }
    // Checked against the bits recorded at open, so a file opened for reading alone is refused
    // before the file system is asked.
    if (!(node->accessBits & FileAccess::Write)) {
        result = static_cast<int32_t>(kIoErrorBadFile);
        return true;
    }
    if (size < 0) {
        result = static_cast<int32_t>(kIoErrorBadAddress);
        return true;
    }
    if (!buffer) {
        // As for reads, an empty write succeeds without a valid buffer.
        result = size == 0 ? 0 : -1;
        return true;
    }
    CheckMemoryWatches(address, false, static_cast<uint32_t>(size), CurrentPc());
    if (__KernelDispatchAllowed() && __IoThreadEnabled() && size > 0) {
        if (!__IoManagerBusy(node->handle)) {
            // The cast is needed because one queue function serves both directions; the false in
            // front marks this request as a write.
            __IoManagerQueue(false, node->handle, const_cast<uint8_t *>(buffer), static_cast<uint64_t>(size), 0);
            return false;
        }
        __IoManagerSyncThread();
    }
    if (g_Config.iIOTimingMethod == 2)
        result = static_cast<int64_t>(pspFileSystem.WriteTimed(node->handle, buffer, size, usec));
    else
        result = static_cast<int64_t>(pspFileSystem.Write(node->handle, buffer, size));
    return true;
}

int32_t sceIoWrite(int32_t fd, uint32_t address, int32_t size) {
    uint32_t error = 0;
    FileNode *node = fd > 2 ? __IoGetFd(fd, error) : nullptr;
    if (node) {
        // Applies to open files alone. Standard output has no node, passes by here and gets its
        // own checks after the write.
        if (!__KernelDispatchAllowed())
            return static_cast<int32_t>(kErrorDispatchSuspended);
        if (__InInterruptContext())
            return static_cast<int32_t>(kErrorInInterrupt);
    }
    int64_t result = 0;
    int usec = 0;
    if (__IoWrite(result, fd, address, size, usec)) {
        if (result < 0) {
            WARN_LOG(Io, "sceIoWrite(%d, %08x, %x): error %08x", fd, address, size, static_cast<uint32_t>(result));
            return static_cast<int32_t>(result);
        }
        // Standard output and error get this far with dispatch off, as files were turned away
        // above. The count is returned directly, without a delay.
        if (!__KernelDispatchAllowed())
            return static_cast<int32_t>(result);
        if (__InInterruptContext())
            return static_cast<int32_t>(kErrorInInterrupt);
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "io write", usec));
    }
    __IoSchedSync(node, fd, usec);
    __KernelEnterWait(ThreadWaitKind::Io, static_cast<uint32_t>(fd), 0, 0, false, "io write");
    node->syncWaiters.push_back(__KernelCurrentThreadId());
    return 0;
}

// Seeks

int64_t __IoLseekDest(FileNode *node, int64_t offset, int32_t whence, SeekOrigin &origin) {
    origin = SeekOrigin::Begin;
    // An outstanding request may still move the file position, so it has to finish before that
    // position is read.
    if (__IoManagerBusy(node->handle))
        __IoManagerSyncThread();
    int64_t destination = 0;
    switch (whence) {
    case 0:
        destination = offset;
        break;
    case 1:
        // Adds the offset to the present position without moving it. At position 100, an offset of
        // -30 gives 70, while -200 gives a negative target and so -1.
        destination = static_cast<int64_t>(pspFileSystem.Seek(node->handle, 0, SeekOrigin::Current)) + offset;
        origin = SeekOrigin::Current;
        break;
    case 2:
        // Uses the size recorded in the node when the file was opened.
        destination = node->fileInfo.size + offset;
        origin = SeekOrigin::End;
        break;
    default:
        // Also negative for the caller, which passes it on in the same way as a target before the
        // start of the file.
        return static_cast<int32_t>(kIoErrorBadWhence);
    }
    return destination < 0 ? -1 : destination;
}

int64_t __IoLseek(int32_t fd, int64_t offset, int32_t whence) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node)
        return static_cast<int32_t>(error);
    if (node->AsyncBusy()) {
        WARN_LOG(Io, "sceIoLseek*(%d, %llx, %i): async busy", fd, static_cast<unsigned long long>(offset), whence);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    SeekOrigin origin = SeekOrigin::Begin;
    // The computed target serves just to refuse bad seeks. The real move below uses the original
    // offset with the matching origin.
    const int64_t destination = __IoLseekDest(node, offset, whence, origin);
    if (destination < 0)
        return destination;
    // The file systems take a 32-bit position.
    return static_cast<int64_t>(pspFileSystem.Seek(node->handle, static_cast<int32_t>(offset), origin));
}

int64_t sceIoLseek(int32_t fd, int64_t offset, int32_t whence) {
    const int64_t position = __IoLseek(fd, offset, whence);
    // Sets error codes apart from -1, the answer for a target before the start of the file. Codes
    // return at once, whereas -1 takes the normal delayed path.
    if (position < -1) {
        ERROR_LOG(Io, "sceIoLseek(%d, %llx, %i) - ERROR: invalid file", fd, static_cast<unsigned long long>(offset),
                  whence);
        return position;
    }
    return static_cast<int64_t>(DeferSyscallResult64(static_cast<uint64_t>(position), "io seek", 100));
}

int32_t sceIoLseek32(int32_t fd, int32_t offset, int32_t whence) {
    // Narrowing keeps the low 32 bits, so error codes and -1 come through unchanged.
    const int32_t position = static_cast<int32_t>(__IoLseek(fd, offset, whence));
    if (position < -1) {
        ERROR_LOG(Io, "sceIoLseek32(%d, %x, %i) - ERROR: invalid file", fd, static_cast<uint32_t>(offset), whence);
        return position;
    }
    return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(position), "io seek", 100));
}

// Directories

int32_t sceIoDopen(const char *path) {
    // Checked first so that a missing path isn't mistaken for an empty directory.
    if (!pspFileSystem.GetFileInfo(path).exists)
        return static_cast<int32_t>(kIoErrorFileNotFound);
    DirListing *listing = new DirListing();
    // Directories get no descriptor slot. The object id itself is the guest's handle, which
    // sceIoDread and sceIoDclose take.
    const SceUID uid = kernelObjects.Create(listing, KernelObjectTable::kFirstCreatorSlot, 0x7FFFFFFF);
    if (uid == 0) {
        delete listing;
        return static_cast<int32_t>(kIoErrorTooManyFiles);
    }
    // The whole directory is read now, so files added or removed later don't change what the
    // following reads return.
    listing->entries = pspFileSystem.ListDirectory(path);
    listing->nextIndex = 0;
    listing->path = path;
    return uid;
}

namespace {

// Copies the name with its NUL when the whole destination is guest memory.
void CopyNameToGuest(uint32_t address, const std::string &name) {
    // Cuts the name to 255 characters, so that at most 256 bytes are written with the terminator.
    // If they don't all fit into guest memory, nothing is written.
    const size_t length = std::min<size_t>(name.size(), 255);
    if (!IsValidGuestRange(address, static_cast<uint32_t>(length + 1)))
        return;
    memcpy(GuestMemoryBase + address, name.data(), length);
    GuestMemoryBase[address + length] = 0;
}

}  // namespace

int32_t sceIoDread(int32_t uid, uint32_t entryAddress) {
    uint32_t error = 0;
    DirListing *listing = kernelObjects.Get<DirListing>(uid, error);
    if (!listing) {
        DEBUG_LOG(Io, "sceIoDread - invalid listing %i, error %08x", uid, error);
        return static_cast<int32_t>(kIoErrorBadFile);
    }
    // The whole record is written (and its private address read), so the whole of it must be
    // guest memory.
    if (!IsValidGuestRange(entryAddress, sizeof(PspIoDirEnt))) {
        ERROR_LOG(Io, "sceIoDread(%i, %08x): bad entry address", uid, entryAddress);
        return static_cast<int32_t>(kIoErrorBadAddress);
    }
    PspIoDirEnt *entry = reinterpret_cast<PspIoDirEnt *>(GuestMemoryBase + entryAddress);
    // Past the last entry the guest gets an empty name and 0. The index stays put, so further
    // calls give the same answer.
    if (listing->nextIndex >= static_cast<int32_t>(listing->entries.size())) {
        entry->name[0] = 0;
        return 0;
    }
    const PSPFileInfo &info = listing->entries[static_cast<size_t>(listing->nextIndex)];
    __IoFillStat(entry->stat, info);
    // Clears the field first, so that no characters of a longer previous name remain behind a
    // short one.
    memset(entry->name, 0, sizeof(entry->name));
    memcpy(entry->name, info.name.data(), std::min(info.name.size(), sizeof(entry->name)));
    // A name that fills the field leaves no room for a terminator, so the byte at 255 is forced to
    // 0.
    entry->name[255] = 0;
    CheckMemoryWatches(entryAddress, true, 344, CurrentPc());

    // Only file systems with the short-name feature fill the private area, and only if the guest
    // put a valid address into the record.
    FileSystemInterface *system = pspFileSystem.SystemForPath(listing->path);
    const uint32_t privateArea = entry->privateArea;
    if (system && (system->FeatureFlags() & FileSystemFlags::FatShortNames) && IsValidGuestAddress(privateArea)) {
        // The layout depends on the SDK version the program was compiled with. Up to 0x307FFFF the
        // name goes to offset 13; later programs must store a size of at least 1044 in the first
        // word and get it at offset 20.
        if (sceKernelGetCompiledSdkVersion() <= 0x307FFFF)
            CopyNameToGuest(privateArea + 13, info.name);
        else if (IsValidGuestRange(privateArea, 4) && ReadGuestU32(privateArea) >= 1044)
            CopyNameToGuest(privateArea + 20, info.name);
    }
    // Taken before the index moves: the first entry costs 1000 microseconds, and the ones after it
    // return without delay.
    const bool first = listing->nextIndex == 0;
    listing->nextIndex++;
    if (first)
        return static_cast<int32_t>(DeferSyscallResult(1, "readdir", 1000));
    return 1;
}

int32_t sceIoDclose(int32_t uid) {
    // Destroys by type, so that this call is meant for listings and not for files.
    return static_cast<int32_t>(kernelObjects.Destroy<DirListing>(uid));
}

// Paths

int32_t sceIoGetstat(const char *path, uint32_t address) {
    const PSPFileInfo info = pspFileSystem.GetFileInfo(path);
    // The default answer for a missing path. The output address is examined only once the file is
    // known to exist.
    uint32_t result = kIoErrorFileNotFound;
    if (info.exists) {
        if (IsValidGuestRange(address, sizeof(PspIoStat))) {
            __IoFillStat(*reinterpret_cast<PspIoStat *>(GuestMemoryBase + address), info);
            CheckMemoryWatches(address, true, sizeof(PspIoStat), CurrentPc());
            result = 0;
        } else {
            ERROR_LOG(Io, "sceIoGetstat(%s, %08x) : bad address", path, address);
            result = 0xFFFFFFFF;
        }
    }
    return static_cast<int32_t>(DeferSyscallResult(result, "io getstat", 1000));
}

// Changes nothing and reports success. Each of the low seven bits names one property, so bits of 5
// log "mode" and "size".
int32_t sceIoChstat(const char *path, uint32_t address, uint32_t bits) {
    ERROR_LOG(Io, "UNIMPL sceIoChstat(%s, %08x, %08x)", path, address, bits);
    static const char *const kChanges[] = {"mode", "attr", "size", "creation time", "access time",
                                           "modification time", "private data"};
    for (int i = 0; i < 7; i++) {
        if (bits & (1u << i))
            ERROR_LOG(Io, "sceIoChstat: change %s requested", kChanges[i]);
    }
    return 0;
}

int32_t sceIoRemove(const char *path) {
    if (!pspFileSystem.GetFileInfo(path).exists)
        return static_cast<int32_t>(DeferSyscallResult(kIoErrorFileNotFound, "file removed", 100));
    // A file that could not be erased must not look removed to the guest.
    if (!pspFileSystem.EraseFile(path)) {
        WARN_LOG(Io, "sceIoRemove(%s): erase failed", path);
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(FS_ERROR_ACCESS), "file removed", 100));
    }
    return static_cast<int32_t>(DeferSyscallResult(0, "file removed", 100));
}

int32_t sceIoRename(const char *from, const char *to) {
    if (!pspFileSystem.GetFileInfo(from).exists)
        return static_cast<int32_t>(DeferSyscallResult(kIoErrorFileNotFound, "file renamed", 1000));
    // A negative result from the file system is passed to the guest as it is, after the warning.
    const int result = pspFileSystem.Rename(from, to);
    if (result < 0)
        WARN_LOG(Io, "Could not move %s to %s", from, to);
    return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "file renamed", 1000));
}

int32_t sceIoMkdir(const char *path, int32_t mode) {
    (void)mode;
    // Each failure is reported as "already exists", whatever the file system's own reason was.
    const uint32_t result = pspFileSystem.MakeDir(path) ? 0 : kIoErrorFileExists;
    return static_cast<int32_t>(DeferSyscallResult(result, "mkdir", 1000));
}

int32_t sceIoRmdir(const char *path) {
    // Only an empty directory: the recursive removal is for the save-data code alone.
    const int error = pspFileSystem.RemoveEmptyDir(path);
    uint32_t result = 0;
    // Keeps "not empty" apart, as a guest can act on it by deleting the contents first. Other
    // errors are folded into "not found".
    if (static_cast<uint32_t>(error) == static_cast<uint32_t>(FS_ERROR_NOT_EMPTY))
        result = static_cast<uint32_t>(FS_ERROR_NOT_EMPTY);
    else if (error != 0)
        result = kIoErrorFileNotFound;
    return static_cast<int32_t>(DeferSyscallResult(result, "rmdir", 1000));
}

int32_t sceIoChdir(const char *path) {
    // The file system's result goes straight back, without the delay that the other path calls
    // have.
    return pspFileSystem.ChDir(path);
}

// Descriptor queries

uint32_t sceIoGetDevType(int32_t fd) {
    // The standard descriptors have no node, so their type is a fixed answer given before the
    // lookup.
    if (fd == 1 || fd == 2 || fd == 3)
        return 0x10;
    uint32_t error = 0;
    if (FileNode *node = __IoGetFd(fd, error)) {
        WARN_LOG(Io, "sceIoGetDevType(%d - %s)", fd, node->fullPath.c_str());
        return static_cast<uint32_t>(pspFileSystem.DeviceType(node->handle));
    }
    ERROR_LOG(Io, "sceIoGetDevType: unknown id %d", fd);
    return kIoErrorBadFile;
}

// Counts all open descriptors but stores no more than capacity of them. With 6 open and room for
// 4, it stores 4, writes 6 to countAddress and returns 4.
int32_t sceIoGetFdList(uint32_t listAddress, int32_t capacity, uint32_t countAddress) {
    WARN_LOG(Io, "sceIoGetFdList(%08x, %i, %08x)", listAddress, capacity, countAddress);
    int32_t n = 0;
    for (int fd = 0; fd < kIoMaxFds; fd++) {
        // Descriptors below kIoFirstFileFd are listed even though their slots hold 0.
        if (fd >= kIoFirstFileFd && ioDescriptors[fd] == 0)
            continue;
        const uint32_t slot = listAddress + 4 * static_cast<uint32_t>(n);
        if (n < capacity && IsValidGuestRange(slot, 4))
            WriteGuestU32(static_cast<uint32_t>(fd), slot);
        // Advances even when nothing was stored, so the total stays right for a short list or a
        // bad address.
        n++;
    }
    if (IsValidGuestRange(countAddress, 4))
        WriteGuestU32(static_cast<uint32_t>(n), countAddress);
    return std::min(n, capacity);
}

int32_t sceIoCancel(int32_t fd) {
    ERROR_LOG(Io, "UNIMPL sceIoCancel(%d)", fd);
    CompatReport::SendMessage("UNIMPL sceIoCancel(%d)", fd);
    uint32_t error = 0;
    // Nothing is cancelled; the lookup just separates a known descriptor, answered with 0, from an
    // unknown one.
    if (__IoGetFd(fd, error))
        return 0;
    ERROR_LOG(Io, "sceIoCancel: unknown id %d", fd);
    return static_cast<int32_t>(kIoErrorBadFile);
}

int32_t sceIoSync(const char *device, int32_t flag) {
    DEBUG_LOG(Io, "UNIMPL sceIoSync(%s, %i)", device, flag);
    return 0;
}

int32_t sceIoAssign(const char *alias, const char *physical, const char *filesystem, int32_t mode,
                    uint32_t argAddress, int32_t argSize) {
    // The text is for the log alone. The mode doesn't alter the outcome, and no alias is set up.
    const char *modeText = mode == 0 ? "IOASSIGN_RDWR" : mode == 1 ? "IOASSIGN_RDONLY" : "unhandled";
    WARN_LOG(Io, "sceIoAssign(%s, %s, %s, %s, %08x, %i)", alias, physical, filesystem, modeText, argAddress, argSize);
    CompatReport::SendMessage("sceIoAssign(%s, %s, %s, %s, %08x, %i)", alias, physical, filesystem, modeText,
                              argAddress, argSize);
    return 0;
}

int32_t sceIoUnassign(const char *alias) {
    WARN_LOG(Io, "sceIoUnassign(%s)", alias);
    CompatReport::SendMessage("sceIoUnassign(%s)", alias);
    return 0;
}

// Standard I/O

namespace {

int32_t sceKernelRegisterStdoutPipe(uint32_t pipe) {
    ERROR_LOG(Io, "UNIMPL sceKernelRegisterStdoutPipe(%08x)", pipe);
    CompatReport::SendMessage("UNIMPL sceKernelRegisterStdoutPipe(%08x)", pipe);
    return 0;
}

int32_t sceKernelRegisterStderrPipe(uint32_t pipe) {
    ERROR_LOG(Io, "UNIMPL sceKernelRegisterStderrPipe(%08x)", pipe);
    CompatReport::SendMessage("UNIMPL sceKernelRegisterStderrPipe(%08x)", pipe);
    return 0;
}

// The table wrappers

uint32_t &Reg(int n) {
    return CurrentCpuState->r[n];
}
int32_t IntArg(int n) {
    // Argument 0 is in r4 and later ones follow in order, so IntArg(4) reads r8, the register
    // called t0.
    return static_cast<int32_t>(Reg(4 + n));
}
uint32_t HexArg(int n) {
    return Reg(4 + n);
}
// A text argument: "" when its address is not guest memory (the translation reports that) or
// the text does not end inside its mapping.
const char *TextArg(int n) {
    const uint32_t address = Reg(4 + n);
    const uint8_t *text = GetPointer(address);
    if (!text)
        return "";
    // The terminator has to lie within the mapping, as the sceIo functions treat the result as an
    // ordinary C string and would otherwise run past its end.
    const uint32_t left = GuestBytesLeftInView(address);
    if (!memchr(text, 0, left))
        return "";
    return reinterpret_cast<const char *>(text);
}
void Ret(int32_t value) {
    Reg(2) = static_cast<uint32_t>(value);
}
// Splits the value over two registers, low half in r2 and high half in r3: 0x100000002 gives 2 and
// 1. The unsigned cast makes the shift bring in zeros.
void Ret64(int64_t value) {
    Reg(2) = static_cast<uint32_t>(value);
    Reg(3) = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}

// The wrappers fix how each argument is decoded: TextArg for strings, IntArg for signed values,
// HexArg for addresses and bit masks. A new handler must match its function's parameter order
// here.
void WrapDopen() { Ret(sceIoDopen(TextArg(0))); }
void WrapDread() { Ret(sceIoDread(IntArg(0), HexArg(1))); }
void WrapDclose() { Ret(sceIoDclose(IntArg(0))); }
void WrapIoctlAsync() {
    Ret(sceIoIoctlAsync(IntArg(0), HexArg(1), HexArg(2), IntArg(3), HexArg(4), IntArg(5)));
}
void WrapIoctl() { Ret(sceIoIoctl(IntArg(0), HexArg(1), HexArg(2), IntArg(3), HexArg(4), IntArg(5))); }
void WrapGetstat() { Ret(sceIoGetstat(TextArg(0), HexArg(1))); }
void WrapChstat() { Ret(sceIoChstat(TextArg(0), HexArg(1), HexArg(2))); }
void WrapChdir() { Ret(sceIoChdir(TextArg(0))); }
// Stores the unsigned result directly, as Ret takes a signed one.
void WrapGetDevType() { Reg(2) = sceIoGetDevType(IntArg(0)); }
void WrapAssign() {
    Ret(sceIoAssign(TextArg(0), TextArg(1), TextArg(2), IntArg(3), HexArg(4), IntArg(5)));
}
void WrapCancel() { Ret(sceIoCancel(IntArg(0))); }
void WrapChangeAsyncPriority() { Ret(sceIoChangeAsyncPriority(IntArg(0), IntArg(1))); }
void WrapClose() { Ret(sceIoClose(IntArg(0))); }
void WrapCloseAsync() { Ret(sceIoCloseAsync(IntArg(0))); }
void WrapDevctl() { Ret(sceIoDevctl(TextArg(0), HexArg(1), HexArg(2), IntArg(3), HexArg(4), IntArg(5))); }
void WrapGetAsyncStat() { Ret(sceIoGetAsyncStat(IntArg(0), IntArg(1), HexArg(2))); }
// The 64-bit offset takes the pair a2 (low), a3 (high); whence follows in t0.
int64_t OffsetArg() {
    // A 64-bit argument begins at an even register, so r5 is skipped after the descriptor in r4.
    // Both halves are joined as unsigned values, or a low half of 0x80000000 and up would
    // overwrite the high half.
    return static_cast<int64_t>(static_cast<uint64_t>(Reg(6)) | (static_cast<uint64_t>(Reg(7)) << 32));
}
void WrapLseek() { Ret64(sceIoLseek(IntArg(0), OffsetArg(), IntArg(4))); }
// All three arguments are 32 bits wide here, so they sit in consecutive registers and whence comes
// from r6 rather than r8.
void WrapLseek32() { Ret(sceIoLseek32(IntArg(0), IntArg(1), IntArg(2))); }
void WrapLseek32Async() { Ret(sceIoLseek32Async(IntArg(0), IntArg(1), IntArg(2))); }
void WrapLseekAsync() { Ret(sceIoLseekAsync(IntArg(0), OffsetArg(), IntArg(4))); }
void WrapOpen() { Ret(sceIoOpen(TextArg(0), IntArg(1), IntArg(2))); }
void WrapOpenAsync() { Ret(sceIoOpenAsync(TextArg(0), IntArg(1), IntArg(2))); }
void WrapMkdir() { Ret(sceIoMkdir(TextArg(0), IntArg(1))); }
void WrapPollAsync() { Ret(sceIoPollAsync(IntArg(0), HexArg(1))); }
void WrapRead() { Ret(sceIoRead(IntArg(0), HexArg(1), IntArg(2))); }
void WrapReadAsync() { Ret(sceIoReadAsync(IntArg(0), HexArg(1), IntArg(2))); }
void WrapRemove() { Ret(sceIoRemove(TextArg(0))); }
void WrapRename() { Ret(sceIoRename(TextArg(0), TextArg(1))); }
void WrapRmdir() { Ret(sceIoRmdir(TextArg(0))); }
void WrapSetAsyncCallback() { Ret(sceIoSetAsyncCallback(IntArg(0), IntArg(1), HexArg(2))); }
void WrapSync() { Ret(sceIoSync(TextArg(0), IntArg(1))); }
void WrapUnassign() { Ret(sceIoUnassign(TextArg(0))); }
void WrapWrite() { Ret(sceIoWrite(IntArg(0), HexArg(1), IntArg(2))); }
void WrapWriteAsync() { Ret(sceIoWriteAsync(IntArg(0), HexArg(1), IntArg(2))); }
void WrapWaitAsyncCB() { Ret(sceIoWaitAsyncCB(IntArg(0), HexArg(1))); }
void WrapWaitAsync() { Ret(sceIoWaitAsync(IntArg(0), HexArg(1))); }
void WrapGetFdList() { Ret(sceIoGetFdList(HexArg(0), IntArg(1), HexArg(2))); }

// These three numbers must match the ones tested in __IoRead, __IoWrite and sceIoGetDevType: 3 is
// input, 1 is output and 2 is error.
void WrapStdin() { Ret(3); }
void WrapStdout() { Ret(1); }
void WrapStderr() { Ret(2); }
void WrapRegisterStdoutPipe() { Ret(sceKernelRegisterStdoutPipe(HexArg(0))); }
void WrapRegisterStderrPipe() { Ret(sceKernelRegisterStderrPipe(HexArg(0))); }

// Connects each function id to the wrapper that decodes its arguments. The one-letter codes
// describe the result and the parameters, so keep them in step with the wrapper.
const HLETableEntry kIoFileMgrForUser[] = {
    {0xB29DDF9C, WrapDopen, "sceIoDopen", 'i', "s", 0, 0},
    {0xE3EB004C, WrapDread, "sceIoDread", 'i', "ix", 0, 0},
    {0xEB092469, WrapDclose, "sceIoDclose", 'i', "i", 0, 0},
    {0xE95A012B, WrapIoctlAsync, "sceIoIoctlAsync", 'i', "ixpipi", 0, 0},
    {0x63632449, WrapIoctl, "sceIoIoctl", 'i', "ixpipi", 0, 0},
    {0xACE946E8, WrapGetstat, "sceIoGetstat", 'i', "sx", 0, 0},
    {0xB8A740F4, WrapChstat, "sceIoChstat", 'i', "sxx", 0, 0},
    {0x55F4717D, WrapChdir, "sceIoChdir", 'i', "s", 0, 0},
    {0x08BD7374, WrapGetDevType, "sceIoGetDevType", 'x', "i", 0, 0},
    {0xB2A628C1, WrapAssign, "sceIoAssign", 'i', "sssixi", 0, 0},
    {0xE8BC6571, WrapCancel, "sceIoCancel", 'i', "i", 0, 0},
    {0xB293727F, WrapChangeAsyncPriority, "sceIoChangeAsyncPriority", 'i', "ix", 0, 0},
    {0x810C4BC3, WrapClose, "sceIoClose", 'i', "i", 0, 0},
    {0xFF5940B6, WrapCloseAsync, "sceIoCloseAsync", 'i', "i", 0, 0},
    {0x54F5FB11, WrapDevctl, "sceIoDevctl", 'i', "sxpipi", 0, 0},
    {0xCB05F8D6, WrapGetAsyncStat, "sceIoGetAsyncStat", 'i', "iiP", 0, 0},
    {0x27EB27B8, WrapLseek, "sceIoLseek", 'I', "iIi", 0, 0},
    {0x68963324, WrapLseek32, "sceIoLseek32", 'i', "iii", 0, 0},
    {0x1B385D8F, WrapLseek32Async, "sceIoLseek32Async", 'i', "iii", 0, 0},
    {0x71B19E77, WrapLseekAsync, "sceIoLseekAsync", 'i', "iIi", 0, 0},
    {0x109F50BC, WrapOpen, "sceIoOpen", 'i', "sii", 0, 0},
    {0x89AA9906, WrapOpenAsync, "sceIoOpenAsync", 'i', "sii", 0, 0},
    {0x06A70004, WrapMkdir, "sceIoMkdir", 'i', "si", 0, 0},
    {0x3251EA56, WrapPollAsync, "sceIoPollAsync", 'i', "iP", 0, 0},
    {0x6A638D83, WrapRead, "sceIoRead", 'i', "ixi", 0, 0},
    {0xA0B5A7C2, WrapReadAsync, "sceIoReadAsync", 'i', "ixi", 0, 0},
    {0xF27A9C51, WrapRemove, "sceIoRemove", 'i', "s", 0, 0},
    {0x779103A0, WrapRename, "sceIoRename", 'i', "ss", 0, 0},
    {0x1117C65F, WrapRmdir, "sceIoRmdir", 'i', "s", 0, 0},
    {0xA12A0514, WrapSetAsyncCallback, "sceIoSetAsyncCallback", 'i', "ixx", 0, 0},
    {0xAB96437F, WrapSync, "sceIoSync", 'i', "si", 0, 0},
    {0x6D08A871, WrapUnassign, "sceIoUnassign", 'i', "s", 0, 0},
    {0x42EC03AC, WrapWrite, "sceIoWrite", 'i', "ixi", 0, 0},
    {0x0FACAB19, WrapWriteAsync, "sceIoWriteAsync", 'i', "ixi", 0, 0},
    {0x35DBD746, WrapWaitAsyncCB, "sceIoWaitAsyncCB", 'i', "iP", 0, 0},
    {0xE23EEC33, WrapWaitAsync, "sceIoWaitAsync", 'i', "iP", 0, 0},
    {0x5C2BE2CC, WrapGetFdList, "sceIoGetFdList", 'i', "xip", 0, 0},
};

// The null rows give an id and a name without a handler.
const HLETableEntry kStdioForUser[] = {
    {0x172D316E, WrapStdin, "sceKernelStdin", 'i', "", 0, 0},
    {0xA6BAB2E9, WrapStdout, "sceKernelStdout", 'i', "", 0, 0},
    {0xF78BA90A, WrapStderr, "sceKernelStderr", 'i', "", 0, 0},
    {0x432D8F5C, WrapRegisterStdoutPipe, "sceKernelRegisterStdoutPipe", 'i', "x", 0, 0},
    {0x6F797E03, WrapRegisterStderrPipe, "sceKernelRegisterStderrPipe", 'i', "x", 0, 0},
    {0xA46785C9, nullptr, "sceKernelStdioSendChar", '?', "", 0, 0},
    {0x0CBB0571, nullptr, "sceKernelStdioLseek", '?', "", 0, 0},
    {0x3054D478, nullptr, "sceKernelStdioRead", '?', "", 0, 0},
    {0xA3B931DB, nullptr, "sceKernelStdioWrite", '?', "", 0, 0},
    {0x924ABA61, nullptr, "sceKernelStdioOpen", '?', "", 0, 0},
    {0x9D061C19, nullptr, "sceKernelStdioClose", '?', "", 0, 0},
};

}  // namespace

void RegisterHleTable_IoFileMgrForUser() {
    // The row count comes from the array itself, so adding a row needs no second change.
    RegisterModuleTable("IoFileMgrForUser", static_cast<int>(std::size(kIoFileMgrForUser)), kIoFileMgrForUser);
}

void RegisterHleTable_StdioForUser() {
    RegisterModuleTable("StdioForUser", static_cast<int>(std::size(kStdioForUser)), kStdioForUser);
}

// Kernel-side rows exist only so that their NIDs resolve; none has an implementation.
const HLETableEntry IoFileMgrForKernelTable[kIoFileMgrForKernelRowCount] = {
    {0xA905B705, nullptr, "sceIoCloseAll", '?', "", 0, 0},
    {0x411106BA, nullptr, "sceIoGetThreadCwd", '?', "", 0, 0},
    {0xCB0A151F, nullptr, "sceIoChangeThreadCwd", '?', "", 0, 0},
    {0x8E982A74, nullptr, "sceIoAddDrv", '?', "", 0, 0},
    {0xC7F35804, nullptr, "sceIoDelDrv", '?', "", 0, 0},
    {0x3C54E908, nullptr, "sceIoReopen", '?', "", 0, 0},
    {0xB29DDF9C, nullptr, "sceIoDopen", '?', "", 0, 0},
    {0xE3EB004C, nullptr, "sceIoDread", '?', "", 0, 0},
    {0xEB092469, nullptr, "sceIoDclose", '?', "", 0, 0},
    {0x109F50BC, nullptr, "sceIoOpen", '?', "", 0, 0},
    {0x6A638D83, nullptr, "sceIoRead", '?', "", 0, 0},
    {0x42EC03AC, nullptr, "sceIoWrite", '?', "", 0, 0},
    {0x68963324, nullptr, "sceIoLseek32", '?', "", 0, 0},
    {0x27EB27B8, nullptr, "sceIoLseek", '?', "", 0, 0},
    {0x810C4BC3, nullptr, "sceIoClose", '?', "", 0, 0},
    {0x779103A0, nullptr, "sceIoRename", '?', "", 0, 0},
    {0xF27A9C51, nullptr, "sceIoRemove", '?', "", 0, 0},
    {0x55F4717D, nullptr, "sceIoChdir", '?', "", 0, 0},
    {0x06A70004, nullptr, "sceIoMkdir", '?', "", 0, 0},
    {0x1117C65F, nullptr, "sceIoRmdir", '?', "", 0, 0},
    {0x54F5FB11, nullptr, "sceIoDevctl", '?', "", 0, 0},
    {0x63632449, nullptr, "sceIoIoctl", '?', "", 0, 0},
    {0xAB96437F, nullptr, "sceIoSync", '?', "", 0, 0},
    {0xB2A628C1, nullptr, "sceIoAssign", '?', "", 0, 0},
    {0x6D08A871, nullptr, "sceIoUnassign", '?', "", 0, 0},
    {0xACE946E8, nullptr, "sceIoGetstat", '?', "", 0, 0},
    {0xB8A740F4, nullptr, "sceIoChstat", '?', "", 0, 0},
    {0xA0B5A7C2, nullptr, "sceIoReadAsync", '?', "", 0, 0},
    {0x3251EA56, nullptr, "sceIoPollAsync", '?', "", 0, 0},
    {0xE23EEC33, nullptr, "sceIoWaitAsync", '?', "", 0, 0},
    {0x35DBD746, nullptr, "sceIoWaitAsyncCB", '?', "", 0, 0},
    {0xBD17474F, nullptr, "IoFileMgrForKernel_BD17474F", '?', "", 0, 0},
    {0x76DA16E3, nullptr, "IoFileMgrForKernel_76DA16E3", '?', "", 0, 0},
};

// The length is a declared constant, not derived from the rows. Too many rows fail to compile, but
// too few leave zeroed entries at the end, so change the constant together with the table.
const HLETableEntry StdioForKernelTable[kStdioForKernelRowCount] = {
    {0x98220F3E, nullptr, "sceKernelStdoutReopen", '?', "", 0, 0},
    {0xFB5380C5, nullptr, "sceKernelStderrReopen", '?', "", 0, 0},
    {0xCAB439DF, nullptr, "printf", '?', "", 0, 0},
    {0x2CCF071A, nullptr, "fdprintf", '?', "", 0, 0},
    {0xD97C8CB9, nullptr, "puts", '?', "", 0, 0},
    {0x172D316E, nullptr, "sceKernelStdin", '?', "", 0, 0},
    {0xA6BAB2E9, nullptr, "sceKernelStdout", '?', "", 0, 0},
    {0xF78BA90A, nullptr, "sceKernelStderr", '?', "", 0, 0},
};
