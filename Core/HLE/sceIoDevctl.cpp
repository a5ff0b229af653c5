// Device control (sceIoDevctl) and file control (sceIoIoctl).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "Core/CoreTiming.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/SaveStateQueue.h"
#include "Core/HLE/sceDisplay.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "common/Log.h"

namespace {

constexpr int32_t kDevctlBadArgument = static_cast<int32_t>(0x80220081);
constexpr int32_t kDevctlAlreadyRegistered = static_cast<int32_t>(0x80220082);
// Two codes for the same condition: __IoIoctl passes the first to IoctlSeek for command 0x01010005
// and the second for 0x01F100A6.
constexpr int32_t kIoctlSeekOutside = static_cast<int32_t>(0x80010005);
constexpr int32_t kIoctlSectorSeekOutside = static_cast<int32_t>(0x8001B003);
// Guest debug text longer than this is cut: the text goes into a host log line or string.
constexpr int32_t kDebugTextCap = 4096;

// Callback ids registered through the memory-stick commands and through the FAT commands. The sets
// are separate, so one id may be in both, and removing it from one leaves the other alone.
// __IoClearDevctlCallbacks empties both.
std::set<SceUID> memStickCallbacks;
std::set<SceUID> memStickFatCallbacks;

// A word argument is usable when the whole word is guest memory.
bool WordValid(uint32_t address) {
    return IsValidGuestRange(address, 4);
}

// Writes the fixed free-space answer at the address held in the input word.
void WriteFreeSpace(uint32_t inPtr) {
    // Five words, 20 bytes, copied as one block, so their order is part of the answer.
    static const uint32_t kRecord[5] = {0x7999, 0x7999, 0x7999, 0x200, 0x40};
    // There are two levels of address: inPtr points at a word, and that word is where the record
    // goes. The callers have already checked that the word at inPtr is guest memory.
    const uint32_t address = ReadGuestU32(inPtr);
    // The target must hold all 20 bytes; otherwise nothing is written, and the callers still
    // report 0.
    if (uint8_t *out = GetPointerRange(address, sizeof(kRecord))) {
        memcpy(out, kRecord, sizeof(kRecord));
        // The memcpy goes through a host pointer, so the debugger's watches are told about this
        // write by hand.
        CheckMemoryWatches(address, true, sizeof(kRecord), CurrentCpuState->pc);
    }
}

void LogUnimplemented(const char *name, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                      int32_t outLen) {
    ERROR_LOG(Io, "UNIMPL sceIoDevctl(\"%s\", %08x, %08x, %i, %08x, %i)", name, command, inPtr, inLen, outPtr,
              outLen);
    CompatReport::SendMessage("UNIMPL sceIoDevctl(\"%s\", %08x, %08x, %i, %08x, %i)", name, command, inPtr, inLen,
                              outPtr, outLen);
}

// Step 1: commands every device answers. True when handled.
bool DevctlAnyDevice(const char *name, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                     int32_t outLen, int32_t &result) {
    // Longer input is accepted here, whereas DevctlMemStick wants exactly 4 bytes for its callback
    // commands.
    const bool inWord = WordValid(inPtr) && inLen >= 4;
    switch (command) {
    case 0x01F100A3:
        // The 0 is delivered through DeferSyscallResult with a delay of 100; a bad argument is
        // returned at once.
        result = inWord ? static_cast<int32_t>(DeferSyscallResult(0, "dev seek", 100)) : kDevctlBadArgument;
        return true;
    case 0x01F100A4:
    case 0x01F300A7:
    case 0x01F300A8:
    case 0x01F300A9:
        result = inWord ? 0 : kDevctlBadArgument;
        return true;
    case 0x01F100A6:
    case 0x01F100A8:
    case 0x01F100A9:
        // Logged as unimplemented but answered with 0 and counted as handled, so the later steps
        // do not see these commands and the guest gets no error.
        LogUnimplemented(name, command, inPtr, inLen, outPtr, outLen);
        result = 0;
        return true;
    case 0x01F20001:
        // Eight bytes must be writable although just the second word is filled in; the first keeps
        // whatever the guest had there.
        if (IsValidGuestRange(outPtr, 8) && outLen >= 8) {
            WriteGuestU32(0x10, outPtr + 4);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x01F20002:
        if (WordValid(outPtr) && outLen >= 4) {
            WriteGuestU32(0x10, outPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x01F20003:
        // The condition tests the input, the answer goes to the output word.
        if (inWord && WordValid(outPtr)) {
            const PSPFileInfo info = pspFileSystem.GetFileInfo("umd1:");
            // The answer is the size less one, the index of the last unit: a size of 1000 gives
            // 999.
            WriteGuestU32(static_cast<uint32_t>(info.size - 1), outPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x01F300A5:
        if (inWord && WordValid(outPtr)) {
            WriteGuestU32(1, outPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    default:
        // False leaves result untouched and lets sceIoDevctl go on to the step for the device.
        return false;
    }
}

// Shared by the memory-stick and FAT steps. The length must be exactly 4, and a failure gives -1
// instead of kDevctlBadArgument. It returns true either way, because a failed command has still
// been handled and must not fall through to the unsupported error.
bool ZeroFatWord(uint32_t outPtr, int32_t outLen, int32_t &result) {
    if (WordValid(outPtr) && outLen == 4) {
        WriteGuestU32(0, outPtr);
        result = 0;
    } else {
        ERROR_LOG(Io, "Failed 0x02425824 fat");
        result = -1;
    }
    return true;
}

// Step 2: the memory-stick devices.
bool DevctlMemStick(uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen,
                    int32_t &result) {
    const bool inExact = WordValid(inPtr) && inLen == 4;
    switch (command) {
    case 0x02015804: {
        if (!inExact) {
            result = kDevctlBadArgument;
            return true;
        }
        const SceUID cb = static_cast<SceUID>(ReadGuestU32(inPtr));
        // insert reports false in .second when the id is already there, so registering id 5 twice
        // gives 0 and then kDevctlAlreadyRegistered, and the second call sends no notification.
        if (!memStickCallbacks.insert(cb).second) {
            result = kDevctlAlreadyRegistered;
            return true;
        }
        DEBUG_LOG(Io, "sceIoDevCtl: Memstick callback %i registered, notifying immediately.", cb);
        // The callback gets the current state straight away, so the guest need not wait for a
        // change to learn it.
        __KernelNotifyCallback(cb, __MemStickStatus());
        result = 0;
        return true;
    }
    case 0x02025805: {
        // The input word is read only after inExact has passed. When it has not, the 0 is never
        // used, because the test below stops before erase.
        const SceUID cb = inExact ? static_cast<SceUID>(ReadGuestU32(inPtr)) : 0;
        // An erase count of 0 means the id was not registered, which gets the same code as a
        // malformed input.
        if (!inExact || memStickCallbacks.erase(cb) == 0) {
            result = kDevctlBadArgument;
            return true;
        }
        DEBUG_LOG(Io, "sceIoDevCtl: Unregistered memstick callback %i", cb);
        result = 0;
        return true;
    }
    case 0x02025801:
    case 0x02025806:
        // These two commands check the address alone and ignore outLen; they differ just in the
        // value written, 4 or 1.
        if (WordValid(outPtr)) {
            WriteGuestU32(command == 0x02025801 ? 4 : 1, outPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x02425818:
        if (WordValid(inPtr) && inLen >= 4) {
            WriteFreeSpace(inPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x02425824:
        return ZeroFatWord(outPtr, outLen, result);
    default:
        return false;
    }
}

// Step 3: the FAT view of the memory stick.
bool DevctlFat(uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen, int32_t &result) {
    switch (command) {
    case 0x02415821: {
        const SceUID cb = static_cast<SceUID>(ReadGuestU32(inPtr));
        // Works like registration in DevctlMemStick but on its own set, and a duplicate gives -1.
        if (!memStickFatCallbacks.insert(cb).second) {
            result = -1;
            return true;
        }
        DEBUG_LOG(Io, "sceIoDevCtl: Memstick FAT callback %i registered, notifying immediately.", cb);
        __KernelNotifyCallback(cb, __MemStickFatStatus());
        result = 0;
        return true;
    }
    case 0x02415822: {
        const SceUID cb = static_cast<SceUID>(ReadGuestU32(inPtr));
        if (memStickFatCallbacks.erase(cb) == 0) {
            result = -1;
            return true;
        }
        DEBUG_LOG(Io, "sceIoDevCtl: Unregistered memstick FAT callback %i", cb);
        result = 0;
        return true;
    }
    case 0x02415823:
        if (WordValid(inPtr) && inLen == 4) {
            // The guest itself sets the FAT state here; command 0x02425823 and new registrations
            // then ask __MemStickFatStatus for it.
            __MemStickSetFatStatus(ReadGuestU32(inPtr));
            result = 0;
        } else {
            ERROR_LOG(Io, "Failed 0x02415823 fat");
            result = -1;
        }
        return true;
    case 0x02425818:
        if (WordValid(inPtr) && inLen >= 4) {
            WriteFreeSpace(inPtr);
            result = 0;
        } else {
            result = kDevctlBadArgument;
        }
        return true;
    case 0x02425823:
        // The end of the output is compared with its start as signed numbers, which catches a
        // negative length: 0x08800000 with outLen -4 ends at 0x087FFFFC and is refused. This runs
        // before the address check, so such a call gets the bad-address code even when outPtr
        // itself is usable.
        if (static_cast<int32_t>(outPtr + static_cast<uint32_t>(outLen)) < static_cast<int32_t>(outPtr)) {
            ERROR_LOG(Io, "sceIoDevctl: fatms0: 0x02425823 command, bad address");
            result = static_cast<int32_t>(kIoErrorBadAddress);
        } else if (!WordValid(outPtr)) {
            ERROR_LOG(Io, "sceIoDevctl: fatms0: 0x02425823 command, no output address");
            result = static_cast<int32_t>(kIoErrorInvalidArgument);
        } else {
            WriteGuestU32(__MemStickFatStatus(), outPtr);
            // The state is written at once, but the guest resumes later. Dividing by the clock in
            // MHz turns 23500 cycles into microseconds, so a faster guest clock shortens the wait:
            // at 222 MHz it is about 105.
            result = static_cast<int32_t>(DeferSyscallResult(0, "check fat state", 23500 / CoreTiming::GetCpuMHz()));
        }
        return true;
    case 0x02425824:
        return ZeroFatWord(outPtr, outLen, result);
    default:
        return false;
    }
}

// Step 4: the emulator's own control device.
int32_t DevctlEmulator(uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr) {
    switch (command) {
    case 1:
    case 3:
        // An unusable output address is skipped silently and the call still returns 0.
        if (WordValid(outPtr))
            WriteGuestU32(command == 1 ? 0 : 1, outPtr);
        return 0;
    case 2: {
        // Bounds the length at both ends before it becomes unsigned: -5 becomes 0 and 5000 becomes
        // 4096.
        const int32_t length = std::min(std::max(inLen, 0), kDebugTextCap);
        const uint8_t *text = GetPointerRange(inPtr, static_cast<uint32_t>(length));
        if (!text)
            return 0;
        // The explicit length matters because guest text need not end in a zero byte.
        const std::string data(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
        EmulationParameters *params = CurrentEmulationParameters();
        // Exactly one destination is chosen, in this order: the host, the collecting string, the
        // log. With host output on but no host present, the text is dropped and does not fall back
        // to the other two.
        if (params->debugOutputToHost) {
            if (CurrentHost)
                CurrentHost->SendDebugOutput(data);
        } else if (params->collectedDebugOutput) {
            params->collectedDebugOutput->append(data);
        } else {
            // Passing the text as an argument keeps percent signs in it from being read as a
            // format. %s stops at the first zero byte, unlike append above, which takes the whole
            // length.
            DEBUG_LOG(Io, "%s", data.c_str());
        }
        return 0;
    }
    case 4:
        SaveStateQueue::QueueVerify(nullptr, nullptr);
        return 0;
    case 32: {
        // Start values for the query to overwrite; if it writes neither, the host is handed null
        // and 0.
        const uint8_t *top = nullptr;
        int stride = 0;
        __DisplayQueryFrameBuffer(&top, &stride, nullptr, 0);
        if (CurrentHost)
            CurrentHost->SendFrameBuffer(top, stride, 272);
        return 0;
    }
    default:
        ERROR_LOG(Io, "sceIoDevCtl: UNKNOWN PARAMETERS");
        // Even an unknown command returns 0, so a call that reaches this function never ends in
        // kIoErrorUnsupportedDevctl.
        return 0;
    }
}

}  // namespace

// __IoTeardown calls this so that ids do not outlive the session. A leftover id would make the
// next registration of the same number fail as a duplicate.
void __IoClearDevctlCallbacks() {
    memStickCallbacks.clear();
    memStickFatCallbacks.clear();
}

int32_t sceIoDevctl(const char *name, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr,
                    int32_t outLen) {
    const std::string device = name;
    // Both names lead to DevctlEmulator, but calls on "emulator:" are left out of the debug log
    // below.
    const bool emulator = device == "emulator:" || device == "kemulator:";
    if (device != "emulator:")
        DEBUG_LOG(Io, "sceIoDevctl(\"%s\", %08x, %08x, %i, %08x, %i)", name, command, inPtr, inLen, outPtr, outLen);
    int32_t result = 0;
    // The order decides who answers. Commands known to step 1 are taken whatever the device name,
    // so 0x01F20001 on "emulator:" is answered here and not by DevctlEmulator. Each later step is
    // tried only when its device name matches, and may still decline the command.
    if (DevctlAnyDevice(name, command, inPtr, inLen, outPtr, outLen, result))
        return result;
    if ((device == "mscmhc0:" || device == "ms0:" || device == "memstick:") &&
        DevctlMemStick(command, inPtr, inLen, outPtr, outLen, result))
        return result;
    if (device == "fatms0:" && DevctlFat(command, inPtr, inLen, outPtr, outLen, result))
        return result;
    if (emulator)
        return DevctlEmulator(command, inPtr, inLen, outPtr);
    // Reached by an unknown device name, and by a memory-stick or FAT command that its step
    // declined.
    LogUnimplemented(name, command, inPtr, inLen, outPtr, outLen);
    return static_cast<int32_t>(kIoErrorUnsupportedDevctl);
}

namespace {

// The seek commands: 0 when the destination lies inside the file, else outsideError.
int32_t IoctlSeek(FileNode *node, uint32_t inPtr, int32_t inLen, int32_t outsideError) {
    // The command reads the 64-bit offset and the whence word at +12: 16 bytes of input.
    if (!IsValidGuestRange(inPtr, 16) || inLen < 4)
        return static_cast<int32_t>(kIoErrorInvalidArgument);
    const int64_t offset = static_cast<int64_t>(ReadGuestU64(inPtr));
    // The bytes at +8 to +11 are skipped.
    const int32_t whence = static_cast<int32_t>(ReadGuestU32(inPtr + 12));
    SeekOrigin origin = SeekOrigin::Begin;
    // Besides the absolute destination this fills in origin, the file system's form of whence,
    // which the Seek below needs.
    const int64_t destination = __IoLseekDest(node, offset, whence, origin);
    // The end of the file itself is allowed: with a size of 1000, destination 1000 passes and 1001
    // is refused. The position has not moved yet, so a refused seek leaves it as it was.
    if (destination < 0 || destination > node->fileInfo.size)
        return outsideError;
    // Seek gets the guest's own offset together with origin; destination served just for the
    // check.
    pspFileSystem.Seek(node->handle, static_cast<int32_t>(offset), origin);
    return 0;
}

// The read commands: as sceIoRead of count bytes into the output.
int32_t IoctlRead(int32_t fd, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen, bool nonZero,
                  int &usec) {
    if (!WordValid(inPtr) || inLen < 4)
        return static_cast<int32_t>(kIoErrorInvalidArgument);
    const uint32_t count = ReadGuestU32(inPtr);
    // Only the sector read, 0x01F30003, refuses a count of 0; 0x01030008 passes it on to
    // sceIoRead.
    if (nonZero && count == 0)
        return static_cast<int32_t>(kIoErrorInvalidArgument);
    if (!IsValidGuestRange(outPtr, count) || count > static_cast<uint32_t>(outLen))
        return static_cast<int32_t>(kIoErrorInvalidArgument);
    // Clears the 100 set by __IoIoctl, so sceIoIoctl hands back the read's result without
    // deferring it a second time. The argument errors above return earlier and keep that delay.
    usec = 0;
    return sceIoRead(fd, outPtr, static_cast<int32_t>(count));
}

bool OutWord(uint32_t outPtr, int32_t outLen) {
    return WordValid(outPtr) && outLen >= 4;
}

}  // namespace

// Runs one command and leaves its delay in usec for the caller to apply, so it can be used without
// deferring a system call itself. The caller sets usec beforehand, since the bad-file and busy
// exits do not touch it.
int32_t __IoIoctl(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen,
                  int &usec) {
    uint32_t error = 0;
    FileNode *node = __IoGetFd(fd, error);
    if (!node) {
        ERROR_LOG(Io, "%08x=sceIoIoctl id: %08x, cmd %08x, bad file", error, static_cast<uint32_t>(fd), command);
        return static_cast<int32_t>(error);
    }
    // A descriptor with asynchronous work pending is refused before any command can move its
    // position or read from it.
    if (node->AsyncBusy()) {
        ERROR_LOG(Io, "%08x=sceIoIoctl id: %08x, cmd %08x, async busy", 0u, static_cast<uint32_t>(fd), command);
        return static_cast<int32_t>(kIoErrorAsyncBusy);
    }
    // The default delay for every command below, including those that fail on their arguments.
    // IoctlRead may clear it, and DeviceControl receives it by reference.
    usec = 100;
    const int32_t bad = static_cast<int32_t>(kIoErrorInvalidArgument);
    switch (command) {
    case 0x01010005:
        INFO_LOG(Io, "sceIoIoctl: Seek for file %i", fd);
        return IoctlSeek(node, inPtr, inLen, kIoctlSeekOutside);
    case 0x01F100A6:
        INFO_LOG(Io, "sceIoIoctl: Sector seek for file %i", fd);
        return IoctlSeek(node, inPtr, inLen, kIoctlSectorSeekOutside);
    case 0x01020003:
        INFO_LOG(Io, "sceIoIoctl: Asked for sector size of file %i", fd);
        if (!OutWord(outPtr, outLen))
            return bad;
        WriteGuestU32(2048, outPtr);
        return 0;
    case 0x01020004:
    case 0x01D20001:
        INFO_LOG(Io, command == 0x01020004 ? "sceIoIoctl: Asked for file offset of file %i"
                                           : "sceIoIoctl: Sector tell from file %i",
                 fd);
        if (!OutWord(outPtr, outLen))
            return bad;
        // Seeking by 0 from the current position moves nothing and returns where the file stands.
        // The result is stored as 32 bits.
        WriteGuestU32(static_cast<uint32_t>(pspFileSystem.Seek(node->handle, 0, SeekOrigin::Current)), outPtr);
        return 0;
    case 0x01020006:
        INFO_LOG(Io, "sceIoIoctl: Asked for start sector of file %i", fd);
        if (!OutWord(outPtr, outLen))
            return bad;
        WriteGuestU32(node->fileInfo.startSector, outPtr);
        return 0;
    case 0x01020007:
        INFO_LOG(Io, "sceIoIoctl: Asked for size of file %i", fd);
        // The size is written as 64 bits, so this command needs 8 bytes of output, not the 4 that
        // OutWord checks.
        if (!IsValidGuestRange(outPtr, 8) || outLen < 8)
            return bad;
        WriteGuestU64(static_cast<uint64_t>(node->fileInfo.size), outPtr);
        return 0;
    case 0x01030008:
        INFO_LOG(Io, "sceIoIoctl: Read from file %i", fd);
        return IoctlRead(fd, inPtr, inLen, outPtr, outLen, false, usec);
    case 0x01F30003:
        INFO_LOG(Io, "sceIoIoctl: Sector read from file %i", fd);
        return IoctlRead(fd, inPtr, inLen, outPtr, outLen, true, usec);
    case 0x04100010:
        // Here the size is the return value itself, and outPtr is not looked at.
        return static_cast<int32_t>(node->fileInfo.size);
    default: {
        const int result = pspFileSystem.DeviceControl(node->handle, command, inPtr, inLen, outPtr, outLen, usec);
        if (result == FS_ERROR_DEVCTL_UNSUPPORTED) {
            char format[128];
            // Builds a format from a format: doubled percent signs come out single, while the
            // command is filled in. Command 0x01234567 gives "sceIoIoctl(%s, 01234567, %08x, %x,
            // %08x, %x)", so the report's format names the command but not the varying path and
            // addresses.
            snprintf(format, sizeof(format), "sceIoIoctl(%%s, %08x, %%08x, %%x, %%08x, %%x)", command);
            char text[512];
            // The second pass fills in those values, and snprintf cuts a long path to fit the
            // buffer.
            snprintf(text, sizeof(text), format, node->fullPath.c_str(), inPtr, inLen, outPtr, outLen);
            CompatReport::SendFormattedMessage(format, text);
            ERROR_LOG(Io,
                      "UNIMPL 0=sceIoIoctl id: %08x, cmd %08x, indataPtr %08x, inlen %08x, outdataPtr %08x, outLen "
                      "%08x",
                      static_cast<uint32_t>(fd), command, inPtr, static_cast<uint32_t>(inLen), outPtr,
                      static_cast<uint32_t>(outLen));
        }
        // An unsupported command is reported, yet its code still goes back to the guest unchanged.
        return result;
    }
    }
}

int32_t sceIoIoctl(int32_t fd, uint32_t command, uint32_t inPtr, int32_t inLen, uint32_t outPtr, int32_t outLen) {
    int usec = 0;
    const int32_t result = __IoIoctl(fd, command, inPtr, inLen, outPtr, outLen, usec);
    // A usec of 0 means the result is ready now: a bad descriptor, a busy file or a read that got
    // as far as sceIoRead.
    if (usec != 0)
        return static_cast<int32_t>(DeferSyscallResult(static_cast<uint32_t>(result), "io ctrl command", usec));
    return result;
}
