// The module manager: guest calls that load, start, stop, unload and query modules.
//
// Module start and stop functions run as guest threads whose return address is the module
// return stub; __KernelReturnFromModuleFunc releases the threads that wait here.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Set as the return address of a start or stop thread in RunModuleFunction, so that the end of the
// module's function is noticed.
constexpr uint32_t kNidModuleReturn = 0xBAD0D318;

constexpr uint32_t kErrorBadAddress = 0x800200D3;
constexpr uint32_t kErrorFileNotFound = 0x80010002;
constexpr uint32_t kErrorFileSizeZero = 0x80020130;
constexpr uint32_t kErrorBadPosition = 0x800200D8;
constexpr uint32_t kErrorAlignedPosition = 0x800200E4;
constexpr uint32_t kErrorFixedPosition = 0x800200D9;
constexpr uint32_t kErrorAlreadyStarted = 0x80020001;
// Serves two cases: stopping a module that is not in the started state, and unloading one whose
// function still runs.
constexpr uint32_t kErrorNotStarted = 0x80020135;
constexpr uint32_t kParamSfoMagic = 0x46535000;

// Microseconds the guest caller waits for the answer, so that loading and unloading take time as
// seen by the guest.
constexpr int kLoadDelayUs = 500;
constexpr int kUnloadDelayUs = 500;
constexpr int kUnloadMissingDelayUs = 150;

// Priority and stack size for a start or stop thread when neither the options nor the module's
// record give one.
constexpr int kDefaultModuleThreadPriority = 32;
constexpr uint32_t kDefaultModuleThreadStack = 0x40000;

// Loads answered with a faked module, without touching the file system.
const char *const kFakedLoadPaths[] = {
    "flash0:/kd/audiocodec.prx",
    "flash0:/kd/libatrac3plus.prx",
    "disc0:/PSP_GAME/SYSDIR/UPDATE/EBOOT.BIN",
};

// Copied byte for byte from guest memory, so field order and size are part of the guest interface.
// Of the fields, position alone influences the loading; the rest go into the log.
struct ModuleLoadOptions {
    uint32_t size;
    uint32_t textPartition;
    uint32_t dataPartition;
    uint32_t flags;
    uint8_t position;  // 0 low, 1 high, 2 fixed, 3 and 4 aligned
    uint8_t access;
    uint8_t reserved[2];
};
static_assert(sizeof(ModuleLoadOptions) == 20);

// The one position that changes where the image is placed. sceKernelLoadModule refuses the fixed
// and aligned ones, while the two other load calls accept them and treat them like 0.
constexpr uint8_t kPositionHigh = 1;
constexpr uint8_t kPositionFixed = 2;
constexpr uint8_t kPositionLastAligned = 4;

// What sceKernelQueryModuleInfo writes.
struct ModuleQueryInfo {
    // The fields from here to bssSize are sixteen 32-bit words, which make up the 64-byte short
    // form; the attribute, version and name add 32 bytes for the long form.
    uint32_t size;
    uint32_t segmentCount;
    uint32_t segmentAddr[4];
    uint32_t segmentSize[4];
    uint32_t entryAddress;
    uint32_t gpValue;
    uint32_t textAddress;
    uint32_t textSize;
    uint32_t dataSize;
    uint32_t bssSize;
    // Only when the caller's size word is 96.
    uint16_t attribute;
    uint8_t version[2];
    char name[28];
};
static_assert(sizeof(ModuleQueryInfo) == 96);
constexpr uint32_t kQueryInfoShortSize = 64;

// An options record is read only when all of it lies in guest memory; one that does not is
// treated as absent.
template <typename T>
bool ReadGuestRecord(uint32_t address, T &out) {
    // Address 0 is the guest's way of passing no options. On false, out is left alone, so callers
    // hand in a zeroed record.
    if (address == 0 || !IsValidGuestRange(address, sizeof(T)))
        return false;
    // Copied instead of accessed through a cast pointer, because the guest address need not be
    // aligned for T.
    memcpy(&out, GetPointer(address), sizeof(T));
    return true;
}

// On failure the result is null and error holds the code that the guest calls return.
Module *LookUpModule(SceUID id, uint32_t &error) {
    return kernelObjects.Get<Module>(id, error);
}

void RemoveModule(Module *module) {
    // The uid is fetched while the object still exists, and its memory is released before it is
    // destroyed. The caller must not use the pointer after this.
    const SceUID id = module->GetUID();
    module->ReleaseMemory();
    kernelObjects.Destroy<Module>(id);
}

// The options warning that the three load calls share; positions are tested by the caller.
void WarnLoadOptions(const char *call, const ModuleLoadOptions &options) {
    // Called for any options record that could be read, even one that asks for nothing unusual.
    WARN_LOG(Kernel, "%s: unsupported options size=%08x, flags=%08x, pos=%d, access=%d, data=%d, text=%d", call,
             options.size, options.flags, options.position, options.access, options.dataPartition,
             options.textPartition);
    CompatReport::SendMessage("%s: unsupported options size=%08x, flags=%08x, pos=%d, access=%d, data=%d, text=%d",
                              call, options.size, options.flags, options.position, options.access,
                              options.dataPartition, options.textPartition);
}

void WarnLoadFlags(const char *call, uint32_t flags) {
    WARN_LOG(Kernel, "%s: unsupported flags: %08x", call, flags);
    CompatReport::SendMessage("%s: unsupported flags: %08x", call, flags);
}

// Creates and launches a start or stop thread and puts the caller into the module wait. The
// thread manager's own checks and costs apply. A thread that could not be made never returns, so
// its caller does not wait for it: false, and nothing changes.
bool RunModuleFunction(Module *module, uint32_t entry, int priority, uint32_t stackSize, uint32_t attr,
                       uint32_t argSize, uint32_t argAddr, uint32_t statusAddr, const char *reason) {
    const SceUID moduleId = module->GetUID();
    const std::string name = module->Name();
    const int threadId = __KernelCreateThread(name.c_str(), moduleId, entry, static_cast<uint32_t>(priority),
                                              static_cast<int>(stackSize), attr, 0);
    // A negative value is the thread manager's error code. Returning here, before the wait is
    // entered, keeps the caller from sleeping with nobody left to wake it.
    if (threadId < 0) {
        ERROR_LOG(Kernel, "Module %s: no thread for its function at %08x: %08x", name.c_str(), entry,
                  static_cast<uint32_t>(threadId));
        return false;
    }
    __KernelLaunchThreadChecked(threadId, static_cast<int>(argSize), argAddr, false);
    // Without this return address the end of the function would not reach the module return stub,
    // and the waiting caller would stay asleep.
    __KernelSetThreadRA(threadId, kNidModuleReturn);
    __KernelEnterWait(ThreadWaitKind::Module, static_cast<uint32_t>(moduleId), 1, 0, false, reason);
    // Pairs the waiting thread with the guest address for the function's result, so that both are
    // at hand when the wait ends.
    module->waitingThreads.push_back({static_cast<uint32_t>(__KernelCurrentThreadId()), statusAddr});
    return true;
}

struct StopThreadParams {
    int priority;
    uint32_t stackSize;
    uint32_t attr;
};

// The record's stop thread parameters, overridden by a stop options block that lies in guest
// memory.
StopThreadParams StopParams(const Module *module, uint32_t optionAddr) {
    // First the module's own values, with 32 and 0x40000 standing in for a priority or stack size
    // of 0. The attributes have no such fallback: 0 stays 0.
    StopThreadParams params{
        module->nm.stopThreadPriority != 0 ? static_cast<int>(module->nm.stopThreadPriority)
                                           : kDefaultModuleThreadPriority,
        module->nm.stopThreadStackSize != 0 ? module->nm.stopThreadStackSize : kDefaultModuleThreadStack,
        module->nm.stopThreadAttr,
    };
    ModuleStartOptions options{};
    if (!ReadGuestRecord(optionAddr, options))
        return params;
    // The size word is only tested for zero, which makes the whole block ignored. Otherwise a
    // field replaces the module's value when it is not 0: a module priority of 0 and an option of
    // 20 give 20, and an option of 0 leaves 32.
    if (options.size != 0) {
        if (options.priority != 0)
            params.priority = static_cast<int>(options.priority);
        if (options.stackSize != 0)
            params.stackSize = options.stackSize;
        if (options.attributes != 0)
            params.attr = options.attributes;
    }
    // Reports the case where the module's own attributes are used although an options block was
    // given that leaves them at 0. The module's value still wins.
    if ((options.size == 0 || options.attributes == 0) && params.attr != 0) {
        WARN_LOG(Kernel, "Stopping module with attr=%x, but options specify 0", params.attr);
        CompatReport::SendMessage("Stopping module with attr=%x, but options specify 0", params.attr);
    }
    return params;
}

// The Info line after a successful load: the options' fields when there were options.
void LogLoaded(const char *prefix, SceUID id, const char *what, uint32_t flags, bool haveOptions,
               const ModuleLoadOptions &options) {
    if (haveOptions)
        INFO_LOG(Kernel, "%i=%s(%s,flag=%08x,%08x,%08x,%08x,position = %08x)", id, prefix, what, flags, options.size,
                 options.textPartition, options.dataPartition, options.position);
    else
        INFO_LOG(Kernel, "%i=%s(%s,flag=%08x,(...))", id, prefix, what, flags);
}

// Used for the file checks, the position errors and the outcome of the load itself. A null name
// and a faked path are answered without the delay.
uint32_t DelayedLoadResult(uint32_t result) {
    return DeferSyscallResult(result, "module loaded", kLoadDelayUs);
}

}  // namespace

// Loads a module from a path and returns its uid or an error code. The checks run in a fixed order
// that decides which error the guest sees: name, faked paths, existence, file size, then the
// options.
uint32_t sceKernelLoadModule(const char *name, uint32_t flags, uint32_t optionAddr) {
    if (!name)
        return LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Error, kErrorBadAddress, __FILE__, __LINE__,
                                nullptr, 0, "bad filename");

    for (const char *path : kFakedLoadPaths) {
        // The whole path has to match, including case; any other spelling goes on to the file
        // system.
        if (strcmp(name, path) != 0)
            continue;
        Module *module = new Module();
        const SceUID id = kernelObjects.Create(module);
        // Uid 0 means the table did not take the object, so it is still owned here and has to be
        // deleted.
        if (id == 0) {
            delete module;
            return kErrorNoMemory;
        }
        // Faked modules enter the set like loaded ones. sceKernelGetModuleIdList leaves them out
        // again, but StopUnloadSelf counts them.
        LoadedModuleSet.insert(id);
        module->nm = GuestModuleRecord{};
        // Start and stop test this flag and report success without running code, so the
        // placeholder addresses below are not used by them.
        module->isFake = true;
        module->nm.entryAddress = 0xFFFFFFFF;
        module->nm.gpValue = 0xFFFFFFFF;
        return LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Info, static_cast<uint32_t>(id), __FILE__,
                                __LINE__, nullptr, 0, "created fake module");
    }

    const PSPFileInfo info = pspFileSystem.GetFileInfo(name);
    if (!info.exists)
        return DelayedLoadResult(LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Error, kErrorFileNotFound,
                                                  __FILE__, __LINE__, nullptr, 0, "file does not exist"));
    // An empty file is refused here with its own error code instead of being handed to the loader.
    if (info.size == 0)
        return DelayedLoadResult(LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Error, kErrorFileSizeZero,
                                                  __FILE__, __LINE__, nullptr, 0, "module file size is 0"));

    DEBUG_LOG(Kernel, "sceKernelLoadModule(%s, %08x)", name, flags);
    if (flags != 0)
        WarnLoadFlags("sceKernelLoadModule", flags);

    ModuleLoadOptions options{};
    // Read after the file checks, so a missing file is reported even when the position is invalid
    // as well.
    const bool haveOptions = ReadGuestRecord(optionAddr, options);
    if (haveOptions) {
        // The tests narrow the range step by step: 7 is a bad position, 3 and 4 are aligned, 2 is
        // fixed. Testing for aligned first would also catch the values above 4 and give them the
        // wrong code.
        if (options.position > kPositionLastAligned) {
            ERROR_LOG(Kernel, "sceKernelLoadModule(%s): invalid position (%i)", name, options.position);
            CompatReport::SendMessage("sceKernelLoadModule(%s): invalid position (%i)", name, options.position);
            return DelayedLoadResult(kErrorBadPosition);
        }
        if (options.position > kPositionFixed) {
            ERROR_LOG(Kernel, "sceKernelLoadModule(%s): invalid position (aligned)", name);
            CompatReport::SendMessage("sceKernelLoadModule(%s): invalid position (aligned)", name);
            return DelayedLoadResult(kErrorAlignedPosition);
        }
        if (options.position == kPositionFixed) {
            ERROR_LOG(Kernel, "sceKernelLoadModule(%s): invalid position (fixed)", name);
            CompatReport::SendMessage("sceKernelLoadModule(%s): invalid position (fixed)", name);
            return DelayedLoadResult(kErrorFixedPosition);
        }
        // Reached with position 0 or 1, the two that go on to load.
        WarnLoadOptions("sceKernelLoadModule", options);
    }

    std::vector<uint8_t> contents(static_cast<size_t>(info.size));
    size_t length = 0;
    // Handle 0 means the file could not be opened. length then stays 0 and the loader is given an
    // empty image, so the failure is handled with the other load failures below.
    if (const int handle = pspFileSystem.OpenFile(name, FileAccess::Read); handle != 0) {
        // The number of bytes read, not the size from the file info, is what the loader gets as
        // the image length.
        length = pspFileSystem.Read(static_cast<uint32_t>(handle), contents.data(), info.size);
        pspFileSystem.Close(static_cast<uint32_t>(handle));
    }
    std::string errorText;
    uint32_t magic = 0;
    uint32_t error = 0;
    // On failure the result is null, and magic and error tell why. The flag before errorText asks
    // for high placement and is set only for position 1.
    Module *module = __KernelLoadModuleImage(contents.data(), length, 0,
                                             haveOptions && options.position == kPositionHigh, &errorText, &magic,
                                             error);
    contents = {};

    uint32_t result;
    if (module) {
        result = static_cast<uint32_t>(module->GetUID());
        LogLoaded("sceKernelLoadModule", module->GetUID(), (std::string("name=") + name).c_str(), flags, haveOptions,
                  options);
    } else if (magic == kParamSfoMagic) {
        // An SFO file holds parameters, not code. This call answers -1 for it, where the two other
        // load calls return the loader's error.
        ERROR_LOG(Kernel, "Game tried to load an SFO as a module. Go figure? Magic = %08x", magic);
        result = 0xFFFFFFFF;
    } else if (info.name == "BOOT.BIN") {
        // Decided by the name in the file info, so the directory in the given path does not
        // matter. This branch is reached only after the file failed to load as a module.
        NOTICE_LOG(Kernel, "Module %s is a launcher; launching it as the executable", name);
        CompatReport::SendMessage("Module %s is a launcher; launching it as the executable", name);
        // The result is 1 or 0 and not a module uid, and it goes back without the load delay
        // because the program is being replaced.
        return __KernelLoadExec(name, 0, &errorText) ? 1 : 0;
    } else {
        result = LogHLECallResult(LogCategoryId::Kernel, LogSeverity::Error, error, __FILE__, __LINE__, nullptr, 0,
                                  "failed to load");
    }
    return DelayedLoadResult(result);
}

uint32_t sceKernelLoadModuleNpDrm(const char *name, uint32_t flags, uint32_t optionAddr) {
    // A null name is replaced for the log line only; sceKernelLoadModule receives it unchanged and
    // reports the bad address.
    DEBUG_LOG(Kernel, "sceKernelLoadModuleNpDrm(%s, %08x)", name ? name : "(null)", flags);
    return sceKernelLoadModule(name, flags, optionAddr);
}

// Loads from a file the guest already has open. It differs from the path call in that positions
// are not refused and the result returns without the load delay.
uint32_t sceKernelLoadModuleByID(uint32_t fd, uint32_t flags, uint32_t optionAddr) {
    uint32_t error = 0;
    const int32_t handle = __IoGetFileHandle(static_cast<int32_t>(fd), error);
    // error has been filled by the handle lookup and goes to the guest as it is.
    if (handle < 0) {
        ERROR_LOG(Kernel, "sceKernelLoadModuleByID(%08x, %08x, %08x): could not open file id", fd, flags, optionAddr);
        return error;
    }
    if (flags != 0)
        WarnLoadFlags("sceKernelLoadModuleByID", flags);
    ModuleLoadOptions options{};
    const bool haveOptions = ReadGuestRecord(optionAddr, options);
    if (haveOptions)
        WarnLoadOptions("sceKernelLoadModuleByID", options);

    const uint32_t file = static_cast<uint32_t>(handle);
    // Finds the length left by seeking to the end and back. The image starts at the guest's
    // current position, so a module packed inside a larger file can be loaded: position 100 in a
    // file of 1100 bytes reads 1000.
    const size_t position = pspFileSystem.Seek(file, 0, SeekOrigin::Current);
    const size_t end = pspFileSystem.Seek(file, 0, SeekOrigin::End);
    pspFileSystem.Seek(file, static_cast<int32_t>(position), SeekOrigin::Begin);
    // A position at or past the end gives an empty buffer; the plain subtraction would wrap to a
    // huge size.
    std::vector<uint8_t> contents(end > position ? end - position : 0);
    // The handle is the guest's own, so it stays open, and the read leaves its position behind the
    // data consumed.
    const size_t length = pspFileSystem.Read(file, contents.data(), static_cast<int64_t>(contents.size()));

    std::string errorText;
    uint32_t magic = 0;
    Module *module = __KernelLoadModuleImage(contents.data(), length, 0,
                                             haveOptions && options.position == kPositionHigh, &errorText, &magic,
                                             error);
    if (module) {
        LogLoaded("sceKernelLoadModuleByID", module->GetUID(), std::to_string(static_cast<int32_t>(fd)).c_str(),
                  flags, haveOptions, options);
        return static_cast<uint32_t>(module->GetUID());
    }
    // The magic only selects the log text; the guest gets the loader's error in both cases.
    if (magic == kParamSfoMagic)
        ERROR_LOG(Kernel, "Game tried to load an SFO as a module. Go figure? Magic = %08x", magic);
    else
        NOTICE_LOG(Kernel, "Module %d failed to load: %08x", static_cast<int32_t>(fd), error);
    return error;
}

// The size bounds the image: the buffer must lie in guest memory as a whole.
int sceKernelLoadModuleBufferUsbWlan(uint32_t size, uint32_t bufferAddr, uint32_t flags, uint32_t optionAddr) {
    if (flags != 0)
        WarnLoadFlags("sceKernelLoadModuleBufferUsbWlan", flags);
    ModuleLoadOptions options{};
    const bool haveOptions = ReadGuestRecord(optionAddr, options);
    if (haveOptions)
        WarnLoadOptions("sceKernelLoadModuleBufferUsbWlan", options);
    // Has to pass before GetPointer below, since the copy reads size bytes from that pointer.
    if (!IsValidGuestRange(bufferAddr, size)) {
        ERROR_LOG(Kernel, "sceKernelLoadModuleBufferUsbWlan(%x, %08x): bad buffer", size, bufferAddr);
        return static_cast<int>(kErrorBadAddress);
    }

    std::string errorText;
    uint32_t magic = 0;
    uint32_t error = 0;
    // The image is placed in guest memory too: a copy keeps it whole should the two overlap.
    const uint8_t *guestImage = GetPointer(bufferAddr);
    const std::vector<uint8_t> image(guestImage, guestImage + size);
    Module *module = __KernelLoadModuleImage(image.data(), image.size(), 0,
                                             haveOptions && options.position == kPositionHigh, &errorText, &magic,
                                             error);
    if (module) {
        const SceUID id = module->GetUID();
        if (haveOptions)
            INFO_LOG(Kernel, "%i=sceKernelLoadModuleBufferUsbWlan(%x,%08x,flag=%08x,%08x,%08x,%08x,position = %08x)",
                     id, size, bufferAddr, flags, options.size, options.textPartition, options.dataPartition,
                     options.position);
        else
            INFO_LOG(Kernel, "%i=sceKernelLoadModuleBufferUsbWlan(%x,%08x,flag=%08x,(...))", id, size, bufferAddr,
                     flags);
        return id;
    }
    if (magic == kParamSfoMagic)
        ERROR_LOG(Kernel, "Game tried to load an SFO as a module. Go figure? Magic = %08x", magic);
    else
        NOTICE_LOG(Kernel, "Module failed to load: %08x", error);
    return static_cast<int>(error);
}

// Starts a module by running its start function, or failing that its entry point, on a new guest
// thread while the caller waits. It returns nothing and writes the result to the guest's register
// 2 itself, so every path has to set v0.
void sceKernelStartModule(uint32_t id, uint32_t argSize, uint32_t argAddr, uint32_t resultAddr, uint32_t optionAddr) {
    uint32_t &v0 = CurrentCpuState->r[2];
    ModuleStartOptions options{};
    const bool haveOptions = ReadGuestRecord(optionAddr, options);
    if (haveOptions)
        CheckMemoryWatches(optionAddr, false, sizeof(options), CurrentCpuState->pc);

    uint32_t error = 0;
    Module *module = LookUpModule(static_cast<SceUID>(id), error);
    if (!module) {
        INFO_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x): error %08x", id, argSize,
                 argAddr, resultAddr, optionAddr, error);
        v0 = error;
        return;
    }
    // A faked module has no code, so the start succeeds at once with 0 as the function's result.
    // No thread is made, and the status stays as it was.
    if (module->isFake) {
        INFO_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x): faking start", id, argSize,
                 argAddr, resultAddr, optionAddr);
        if (resultAddr != 0)
            WriteGuestU32(0, resultAddr);
        v0 = id;
        return;
    }
    // Running the start function twice would initialise the module a second time.
    if (module->nm.status == MODULE_STATUS_STARTED) {
        ERROR_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x) : already started", id,
                  argSize, argAddr, resultAddr, optionAddr);
        v0 = kErrorAlreadyStarted;
        return;
    }
    INFO_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x)", id, argSize, argAddr,
             resultAddr, optionAddr);

    uint32_t entry = module->nm.moduleStartFunc;
    uint32_t attr = module->nm.startThreadAttr;
    // Both 0 and 0xFFFFFFFF mean that the module exports no start function; the entry address of
    // its header is tried instead.
    if (entry == 0 || entry == 0xFFFFFFFF) {
        entry = module->nm.entryAddress;
        // An entry one below the module's block counts as none, just as 0xFFFFFFFF does: for a
        // block at 0x08804000 that is 0x08803FFF. A real entry runs with the module's attribute,
        // because the start thread's attribute belongs to the function that is missing.
        if (entry != 0xFFFFFFFF && entry != module->memoryBlockAddr - 1) {
            attr = module->nm.attribute;
        } else if (haveOptions) {
            attr = options.attributes;
        } else {
            WARN_LOG(Kernel, "sceKernelStartModule(): module has no start or entry func");
            // With nothing to run, the module counts as started at once; no thread is made and the
            // caller does not wait.
            module->nm.status = MODULE_STATUS_STARTED;
            v0 = id;
            return;
        }
    }

    if (IsValidGuestAddress(entry)) {
        int priority = static_cast<int>(module->nm.startThreadPriority);
        // The options win if their priority is positive as a signed number, then the module's
        // value, then 32. The options' size word is not looked at here, unlike in StopParams.
        if (haveOptions && static_cast<int32_t>(options.priority) > 0)
            priority = static_cast<int>(options.priority);
        else if (priority == 0)
            priority = kDefaultModuleThreadPriority;
        uint32_t stackSize = module->nm.startThreadStackSize;
        // Same order as for the priority, except that any stack size other than 0 counts as given.
        if (haveOptions && options.stackSize != 0)
            stackSize = options.stackSize;
        else if (stackSize == 0)
            stackSize = kDefaultModuleThreadStack;
        // The status moves to starting only if the thread exists. If it could not be made the
        // status is unchanged, so a later start is not refused as already started.
        if (RunModuleFunction(module, entry, priority, stackSize, attr, argSize, argAddr, resultAddr,
                              "started module"))
            module->nm.status = MODULE_STATUS_STARTING;
        v0 = id;
    } else if (entry == 0) {
        INFO_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x): no entry address", id,
                 argSize, argAddr, resultAddr, optionAddr);
        // An entry of 0 is a module without code to start, not a fault, so it is marked started
        // and its uid returned.
        module->nm.status = MODULE_STATUS_STARTED;
        v0 = id;
    } else {
        ERROR_LOG(Kernel, "sceKernelStartModule(%d,asize=%08x,aptr=%08x,retptr=%08x,%08x): invalid entry address", id,
                  argSize, argAddr, resultAddr, optionAddr);
        // An address that is neither 0 nor in guest memory cannot be run; the status is left as it
        // was.
        v0 = 0xFFFFFFFF;
    }
}

// Runs the module's stop function on a new thread while the caller waits, or marks the module
// stopped directly when there is none that can run. A module has to be in the started state first.
uint32_t sceKernelStopModule(uint32_t id, uint32_t argSize, uint32_t argAddr, uint32_t resultAddr,
                             uint32_t optionAddr) {
    uint32_t error = 0;
    Module *module = LookUpModule(static_cast<SceUID>(id), error);
    if (!module) {
        ERROR_LOG(Kernel, "sceKernelStopModule(%08x, %08x, %08x, %08x, %08x): invalid module id", id, argSize, argAddr,
                  resultAddr, optionAddr);
        return error;
    }
    if (module->isFake) {
        INFO_LOG(Kernel, "sceKernelStopModule(%08x, %08x, %08x, %08x, %08x) - faking", id, argSize, argAddr,
                 resultAddr, optionAddr);
        // The status address is optional; the faked function result is 0, as in the faked start.
        if (resultAddr != 0)
            WriteGuestU32(0, resultAddr);
        return 0;
    }
    // Refuses every state but started, so a module whose start function is still running is turned
    // away too.
    if (module->nm.status != MODULE_STATUS_STARTED) {
        ERROR_LOG(Kernel, "sceKernelStopModule(%08x, %08x, %08x, %08x, %08x): already stopped", id, argSize, argAddr,
                  resultAddr, optionAddr);
        return kErrorNotStarted;
    }

    const StopThreadParams params = StopParams(module, optionAddr);
    const uint32_t stopFunc = module->nm.moduleStopFunc;
    if (IsValidGuestAddress(stopFunc)) {
        // STOPPING keeps sceKernelUnloadModule away until the function is done. Without a thread
        // the module stays started, so the stop can be tried again.
        if (RunModuleFunction(module, stopFunc, params.priority, params.stackSize, params.attr, argSize, argAddr,
                              resultAddr, "stopped module"))
            module->nm.status = MODULE_STATUS_STOPPING;
    } else {
        if (stopFunc != 0) {
            ERROR_LOG(Kernel, "sceKernelStopModule(%08x, %08x, %08x, %08x, %08x): bad stop func address", id, argSize,
                      argAddr, resultAddr, optionAddr);
            CompatReport::SendMessage("sceKernelStopModule(%08x, %08x, %08x, %08x, %08x): bad stop func address", id,
                                      argSize, argAddr, resultAddr, optionAddr);
        } else {
            INFO_LOG(Kernel, "sceKernelStopModule(%08x, %08x, %08x, %08x, %08x): no stop func, skipping", id, argSize,
                     argAddr, resultAddr, optionAddr);
        }
        // A missing stop function and an unusable address end the same way: nothing runs, the
        // caller does not wait, and the module can be unloaded next.
        module->nm.status = MODULE_STATUS_STOPPED;
    }
    return 0;
}

// A module whose start or stop thread still runs stays: its thread would return into a
// module that no longer exists.
uint32_t sceKernelUnloadModule(uint32_t id) {
    INFO_LOG(Kernel, "sceKernelUnloadModule(%i)", id);
    uint32_t error = 0;
    Module *module = LookUpModule(static_cast<SceUID>(id), error);
    // A failed unload answers sooner than a real one, after 150 us instead of 500.
    if (!module)
        return DeferSyscallResult(error, "module unloaded", kUnloadMissingDelayUs);
    const uint32_t status = module->nm.status;
    // The three states in which a module function may still be on a thread. A module that is
    // started but has no such function running passes and is unloaded without its stop function
    // being called.
    if (status == MODULE_STATUS_STARTING || status == MODULE_STATUS_STOPPING || status == MODULE_STATUS_UNLOADING) {
        WARN_LOG(Kernel, "sceKernelUnloadModule(%i): module function still running (status %d)", id, status);
        return DeferSyscallResult(kErrorNotStarted, "module unloaded", kUnloadMissingDelayUs);
    }
    RemoveModule(module);
    // The uid comes from the argument, since the module object is gone by now.
    return DeferSyscallResult(id, "module unloaded", kUnloadDelayUs);
}

namespace {

// The two self stop-and-unload calls: the plain one logs three values, the other five.
uint32_t StopUnloadSelf(bool withStatus, uint32_t exitCode, uint32_t argSize, uint32_t argAddr, uint32_t statusAddr,
                        uint32_t optionAddr) {
    // Built once, because several messages below begin with it. The longer form takes 89
    // characters, so 160 bytes hold it with room to spare.
    char call[160];
    if (withStatus)
        snprintf(call, sizeof(call), "sceKernelStopUnloadSelfModuleWithStatus(%08x, %08x, %08x, %08x, %08x)", exitCode,
                 argSize, argAddr, statusAddr, optionAddr);
    else
        snprintf(call, sizeof(call), "sceKernelSelfStopUnloadModule(%08x, %08x, %08x)", exitCode, argSize, argAddr);

    // With fewer than two modules loaded there is nothing left to go on running, so the call is
    // logged and ignored: no thread ends and no module is removed. Faked modules count as loaded
    // here.
    if (LoadedModuleSet.size() < 2) {
        ERROR_LOG(Kernel, "UNIMPL %s: game has likely crashed", call);
        CompatReport::SendMessage("UNIMPL %s: game has likely crashed", call);
        return 0;
    }
    ERROR_LOG(Kernel, "UNIMPL %s: game may have crashed", call);
    CompatReport::SendMessage("UNIMPL %s: game may have crashed", call);

    uint32_t error = 0;
    // The module to stop is the one the calling thread belongs to, so this lookup has to precede
    // the end of that thread.
    Module *module = LookUpModule(__KernelCurrentThreadModule(), error);
    if (!module) {
        ERROR_LOG(Kernel, "%s: invalid module id", call);
        return error;
    }
    const StopThreadParams params = StopParams(module, optionAddr);
    const uint32_t stopFunc = module->nm.moduleStopFunc;
    if (IsValidGuestAddress(stopFunc)) {
        // UNLOADING instead of STOPPING marks that the module should go as well once its function
        // returns. It also makes sceKernelUnloadModule refuse the module in the meantime. The exit
        // code is not used on this path.
        if (RunModuleFunction(module, stopFunc, params.priority, params.stackSize, params.attr, argSize, argAddr,
                              statusAddr, "unloadstopped module"))
            module->nm.status = MODULE_STATUS_UNLOADING;
        return 0;
    }
    if (stopFunc != 0) {
        ERROR_LOG(Kernel, "%s: bad stop func address", call);
        CompatReport::SendMessage("%s: bad stop func address", call);
    } else {
        INFO_LOG(Kernel, "%s: no stop func", call);
    }
    // The calling thread belongs to this module, so it is ended before the module's memory is
    // released. The call ends the guest thread, not this host function, which goes on to the
    // removal.
    sceKernelExitDeleteThread(static_cast<int>(exitCode));
    RemoveModule(module);
    return 0;
}

}  // namespace

uint32_t sceKernelSelfStopUnloadModule(uint32_t exitCode, uint32_t argSize, uint32_t argAddr) {
    // This form has no status address and no options, so the stop thread gets the module's own
    // values or the defaults.
    return StopUnloadSelf(false, exitCode, argSize, argAddr, 0, 0);
}

uint32_t sceKernelStopUnloadSelfModuleWithStatus(uint32_t exitCode, uint32_t argSize, uint32_t argAddr,
                                                 uint32_t statusAddr, uint32_t optionAddr) {
    return StopUnloadSelf(true, exitCode, argSize, argAddr, statusAddr, optionAddr);
}

// The record goes out only when all of it (64 or 96 bytes, after the size word) is guest memory.
uint32_t sceKernelQueryModuleInfo(uint32_t id, uint32_t infoAddr) {
    INFO_LOG(Kernel, "sceKernelQueryModuleInfo(%i, %08x)", id, infoAddr);
    uint32_t error = 0;
    Module *module = LookUpModule(static_cast<SceUID>(id), error);
    if (!module)
        return error;
    const bool sizeReadable = IsValidGuestRange(infoAddr, sizeof(uint32_t));
    // Any size word other than 96 selects the short form: 80, for example, yields 64 bytes and no
    // name.
    const uint32_t size =
        sizeReadable && ReadGuestU32(infoAddr) == sizeof(ModuleQueryInfo) ? sizeof(ModuleQueryInfo) : kQueryInfoShortSize;
    // Tested with the chosen size, so a record that runs past the end of guest memory is refused
    // before anything is written.
    if (!sizeReadable || !IsValidGuestRange(infoAddr, size)) {
        ERROR_LOG(Kernel, "sceKernelQueryModuleInfo(%i, %08x) - bad infoAddr", id, infoAddr);
        return 0xFFFFFFFF;
    }

    // Filled in full for both forms; the copy at the end decides how much of it the guest sees.
    ModuleQueryInfo info{};
    const GuestModuleRecord &nm = module->nm;
    info.segmentCount = nm.segmentCount;
    memcpy(info.segmentAddr, nm.segmentAddr, sizeof(info.segmentAddr));
    memcpy(info.segmentSize, nm.segmentSize, sizeof(info.segmentSize));
    info.entryAddress = nm.entryAddress;
    info.gpValue = nm.gpValue;
    info.textAddress = nm.textAddress;
    info.textSize = nm.textSize;
    info.dataSize = nm.dataSize;
    info.bssSize = nm.bssSize;
    info.attribute = nm.attribute;
    memcpy(info.version, nm.version, sizeof(info.version));
    memcpy(info.name, nm.name, sizeof(info.name));
    // Not reported to the memory watches, and the caller's size word stays.
    uint8_t *out = GetPointer(infoAddr);
    // Source and target both skip the first four bytes, so 60 or 92 bytes go out behind the
    // caller's size word.
    memcpy(out + sizeof(uint32_t), reinterpret_cast<const uint8_t *>(&info) + sizeof(uint32_t),
           size - sizeof(uint32_t));
    return 0;
}

uint32_t sceKernelGetModuleIdByAddress(uint32_t address) {
    for (const SceUID id : __KernelListObjectsByType(Module::kUidType)) {
        uint32_t error = 0;
        const Module *module = LookUpModule(id, error);
        // A module without a memory block cannot contain an address.
        if (!module || module->memoryBlockAddr == 0)
            continue;
        // Subtracting first avoids the overflow that adding address and size could cause near the
        // top of the range. For a block at 0x08804000 of 0x1000 bytes, 0x08804FFF belongs to it
        // and 0x08805000 does not.
        if (address >= module->memoryBlockAddr && address - module->memoryBlockAddr < module->memoryBlockSize) {
            DEBUG_LOG(Kernel, "%x=sceKernelGetModuleIdByAddress(%08x)", id, address);
            return static_cast<uint32_t>(id);
        }
    }
    ERROR_LOG(Kernel, "sceKernelGetModuleIdByAddress(%08x): module not found", address);
    return kErrorUnknownModule;
}

uint32_t sceKernelGetModuleId() {
    INFO_LOG(Kernel, "sceKernelGetModuleId()");
    // The uid of the module that the calling thread belongs to, without a check that it still
    // exists.
    return static_cast<uint32_t>(__KernelCurrentThreadModule());
}

// Every non-faked module counts, also those that do not fit into the list.
uint32_t sceKernelGetModuleIdList(uint32_t listAddr, uint32_t listSize, uint32_t countAddr) {
    ERROR_LOG(Kernel, "UNTESTED sceKernelGetModuleIdList(%08x, %i, %08x)", listAddr, listSize, countAddr);
    uint32_t count = 0;
    uint32_t offset = 0;
    for (const SceUID id : LoadedModuleSet) {
        const KernelObjectBase *object = kernelObjects.GetAny(id);
        // The set may hold uids whose object is gone or is no longer a module, so the type is
        // tested before the cast.
        if (!object || object->UidType() != Module::kUidType)
            continue;
        if (static_cast<const Module *>(object)->isFake)
            continue;
        // listSize is in bytes: with 8 bytes and three modules, two uids are written and the count
        // is still 3. The guest can compare the two to see that its list was too short.
        if (offset < listSize) {
            WriteGuestU32(static_cast<uint32_t>(id), listAddr + offset);
            offset += 4;
        }
        count++;
    }
    WriteGuestU32(count, countAddr);
    return 0;
}

uint32_t sceKernelLoadModuleDNAS(const char *, uint32_t) {
    ERROR_LOG(Kernel, "UNIMPL 0=sceKernelLoadModuleDNAS()");
    CompatReport::SendMessage("UNIMPL 0=sceKernelLoadModuleDNAS()");
    // Reports success although nothing is loaded.
    return 0;
}

// Only the system's own module tables are searched, not the loaded guest modules.
uint32_t sceKernelFindModuleByName(const char *name) {
    if (!name) {
        ERROR_LOG(Kernel, "UNIMPL sceKernelFindModuleByName(NULL)");
        return 0;
    }
    ERROR_LOG(Kernel, "UNIMPL sceKernelFindModuleByName(%s)", name);
    CompatReport::SendMessage("UNIMPL sceKernelFindModuleByName(%s)", name);
    // The answer is a plain 1 or 0, not a module uid.
    return FindModuleIndex(name) != -1 ? 1 : 0;
}

namespace {

// The kernel's patcher rows: they behave as the user calls.
void ModuleMgrForKernel_50f0c1ec(uint32_t id, uint32_t argSize, uint32_t argAddr, uint32_t resultAddr,
                                 uint32_t optionAddr) {
    // Forwards to the user call, which writes the result register itself, so nothing is returned
    // here.
    WARN_LOG(Kernel, "ModuleMgrForKernel_50f0c1ec:Not support this patcher");
    sceKernelStartModule(id, argSize, argAddr, resultAddr, optionAddr);
}

uint32_t ModuleMgrForKernel_977de386(const char *name, uint32_t flags, uint32_t optionAddr) {
    WARN_LOG(Kernel, "ModuleMgrForKernel_977de386:Not support this patcher");
    return sceKernelLoadModule(name, flags, optionAddr);
}

uint32_t ModuleMgrForKernel_a1a78c58(const char *name, uint32_t flags, uint32_t optionAddr) {
    WARN_LOG(Kernel, "ModuleMgrForKernel_a1a78c58:Not support this patcher");
    return sceKernelLoadModule(name, flags, optionAddr);
}

// Rows with a null function name calls that have no implementation. In the others the letters must
// follow the function's signature: "sxx" is a string and two words, and 'v' marks
// sceKernelStartModule, which places its own result.
const HLETableEntry kModuleMgrForUser[] = {
    {0x977DE386, WrapHle<&sceKernelLoadModule>, "sceKernelLoadModule", 'x', "sxx", 0, 0},
    {0xB7F46618, WrapHle<&sceKernelLoadModuleByID>, "sceKernelLoadModuleByID", 'x', "xxx", 0, 0},
    {0x50F0C1EC, WrapHle<&sceKernelStartModule>, "sceKernelStartModule", 'v', "xxxxx", 0x300, 0},
    {0xD675EBB8, WrapHle<&sceKernelSelfStopUnloadModule>, "sceKernelSelfStopUnloadModule", 'x', "xxx", 0, 0},
    {0xD1FF982A, WrapHle<&sceKernelStopModule>, "sceKernelStopModule", 'x', "xxxxx", 0x300, 0},
    {0x2E0911AA, WrapHle<&sceKernelUnloadModule>, "sceKernelUnloadModule", 'x', "x", 0, 0},
    {0x710F61B5, nullptr, "sceKernelLoadModuleMs", '?', "", 0, 0},
    {0xF9275D98, WrapHle<&sceKernelLoadModuleBufferUsbWlan>, "sceKernelLoadModuleBufferUsbWlan", 'i', "xxxx", 0, 0},
    {0xCC1D3699, nullptr, "sceKernelStopUnloadSelfModule", '?', "", 0, 0},
    {0x748CBED9, WrapHle<&sceKernelQueryModuleInfo>, "sceKernelQueryModuleInfo", 'x', "xx", 0, 0},
    {0xD8B73127, WrapHle<&sceKernelGetModuleIdByAddress>, "sceKernelGetModuleIdByAddress", 'x', "x", 0, 0},
    {0xF0A26395, WrapHle<&sceKernelGetModuleId>, "sceKernelGetModuleId", 'x', "", 0, 0},
    {0x8F2DF740, WrapHle<&sceKernelStopUnloadSelfModuleWithStatus>, "sceKernelStopUnloadSelfModuleWithStatus", 'x',
     "xxxxx", 0, 0},
    {0xFEF27DC1, WrapHle<&sceKernelLoadModuleDNAS>, "sceKernelLoadModuleDNAS", 'x', "sx", 0, 0},
    {0x644395E2, WrapHle<&sceKernelGetModuleIdList>, "sceKernelGetModuleIdList", 'x', "xxx", 0, 0},
    {0xF2D8D1B4, WrapHle<&sceKernelLoadModuleNpDrm>, "sceKernelLoadModuleNpDrm", 'x', "sxx", 0, 0},
    {0xE4C4211C, nullptr, "ModuleMgrForUser_E4C4211C", '?', "", 0, 0},
    {0xFBE27467, nullptr, "ModuleMgrForUser_FBE27467", '?', "", 0, 0},
};
// Stops the build when a row is added or lost by accident; a deliberate change has to adjust the
// number too.
static_assert(std::size(kModuleMgrForUser) == 18);

// The first two rows share their numbers with the user table but go through the forwarding
// functions above, which add a warning. The two query rows use the same functions as the user
// table.
const HLETableEntry kModuleMgrForKernel[] = {
    {0x50F0C1EC, WrapHle<&ModuleMgrForKernel_50f0c1ec>, "ModuleMgrForKernel_50f0c1ec", 'v', "xxxxx", 0, 0},
    {0x977DE386, WrapHle<&ModuleMgrForKernel_977de386>, "ModuleMgrForKernel_977de386", 'x', "sxx", 0, 0},
    {0xA1A78C58, WrapHle<&ModuleMgrForKernel_a1a78c58>, "ModuleMgrForKernel_a1a78c58", 'x', "sxx", 0, 0},
    {0x748CBED9, WrapHle<&sceKernelQueryModuleInfo>, "sceKernelQueryModuleInfo", 'x', "xx", 0, 0},
    {0x644395E2, WrapHle<&sceKernelGetModuleIdList>, "sceKernelGetModuleIdList", 'x', "xxx", 0, 0},
};
static_assert(std::size(kModuleMgrForKernel) == 5);

}  // namespace

void RegisterHleTable_ModuleMgrForUser() {
    // The name is the one under which guest programs import these calls, so it has to stay exactly
    // as it is.
    RegisterModuleTable("ModuleMgrForUser", static_cast<int>(std::size(kModuleMgrForUser)), kModuleMgrForUser);
}

void RegisterHleTable_ModuleMgrForKernel() {
    RegisterModuleTable("ModuleMgrForKernel", static_cast<int>(std::size(kModuleMgrForKernel)), kModuleMgrForKernel);
}
