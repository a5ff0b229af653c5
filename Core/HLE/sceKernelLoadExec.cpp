// Executable launch and the return path of module start and stop functions.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/Debugger/MemoryWatch.h"
#include "Core/FileSystems/FileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelModule.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kErrorFileNotFound = 0x8002012F;
constexpr uint32_t kErrorFileSizeZero = 0x8002012D;
constexpr uint32_t kNidModuleReturn = 0xBAD0D318;
constexpr uint32_t kPbpMagic = 0x50425000;
constexpr uint32_t kExitStatusTerminated = 0x800201AC;

// The guest's launch parameter block.
struct LoadExecParam {
    uint32_t size;
    // A length in bytes, not a number of arguments: __KernelLoadExec copies exactly this many
    // bytes from argAddr, and 0 leaves the argument block empty.
    uint32_t argCount;
    uint32_t argAddr;
    uint32_t keyAddr;
};
static_assert(sizeof(LoadExecParam) == 16);

// Nothing reads the number; kept as the factory's registration gives it.
int afterModuleEntryActionType = -1;

uint32_t ReadU32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The length test comes first, since the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWith(const std::string &text, const char *suffix) {
    const size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Every loaded module leaves linking and guest memory; the objects go with the kernel teardown.
void WithdrawLoadedModules() {
    // The first element is looked up afresh on each pass because ReleaseMemory may change the set,
    // which could invalidate an iterator kept across the call.
    while (!LoadedModuleSet.empty()) {
        const SceUID uid = *LoadedModuleSet.begin();
        uint32_t error = 0;
        if (Module *module = kernelObjects.Get<Module>(uid, error))
            module->ReleaseMemory();
        else
            WARN_LOG(Kernel, "Invalid module still marked as loaded on loadexec");
        // Also when the release left it in: the loop must end.
        LoadedModuleSet.erase(uid);
    }
}

}  // namespace

// Launches a new program in place of the running one. The name and size checks come before
// __KernelLoadExec because that call tears down the old kernel state before it looks at the file;
// an error found here can still be returned to a caller that is intact.
int sceKernelLoadExec(const char *fileName, uint32_t paramAddr) {
    if (!fileName) {
        ERROR_LOG(Kernel, "sceKernelLoadExec(NULL, %08x): bad file name address", paramAddr);
        return static_cast<int>(kErrorFileNotFound);
    }
    // The text lies in guest memory, which the launch hands to the new program.
    const std::string asked = fileName;
    std::string name = asked;
    PSPFileInfo info = pspFileSystem.GetFileInfo(name);
    if (info.exists && EndsWith(name, "/BOOT.BIN")) {
        // Dropping 8 characters removes BOOT.BIN but keeps the slash: disc0:/A/BOOT.BIN has 17
        // characters, the first 9 stay, and the result is disc0:/A/EBOOT.BIN. If that file does
        // not exist, the name and info of BOOT.BIN remain in use.
        const std::string eboot = name.substr(0, name.size() - 8) + "EBOOT.BIN";
        PSPFileInfo ebootInfo = pspFileSystem.GetFileInfo(eboot);
        if (ebootInfo.exists) {
            name = eboot;
            info = ebootInfo;
        }
    }
    if (!info.exists) {
        ERROR_LOG(Kernel, "sceKernelLoadExec(%s, ...): File does not exist", asked.c_str());
        return static_cast<int>(kErrorFileNotFound);
    }
    if (info.size == 0) {
        ERROR_LOG(Kernel, "sceKernelLoadExec(%s, ...): File is size 0", asked.c_str());
        return static_cast<int>(kErrorFileSizeZero);
    }
    DEBUG_LOG(Kernel, "sceKernelLoadExec(name=%s,...): loading %s", asked.c_str(), name.c_str());
    std::string errorText;
    if (!__KernelLoadExec(name.c_str(), paramAddr, &errorText)) {
        ERROR_LOG(Kernel, "sceKernelLoadExec failed: %s", errorText.c_str());
        // The old program may already be gone at this point, so the core is put in the faulted
        // state and not left to carry on with the -1.
        CoreControl::SetState(CoreRunState::Faulted);
        return -1;
    }
    // Lands in V0 of the new root thread.
    return 0;
}

// Accepts either a bare executable image or a PBP container, and passes one contiguous image to
// __KernelLoadModuleImage. A null errorText is replaced with a local string, so later writes need
// no check.
Module *__KernelLoadModuleFromBuffer(const uint8_t *contents, size_t length, std::string *errorText) {
    std::string localText;
    if (!errorText)
        errorText = &localText;
    uint32_t magic = 0;
    uint32_t error = 0;
    if (length < 4 || ReadU32(contents) != kPbpMagic)
        return __KernelLoadModuleImage(contents, length, 0, false, errorText, &magic, error);

    // A container: the executable runs from the DATA.PSP offset to the DATA.PSAR offset.
    const uint32_t pspOffset = length >= 40 ? ReadU32(contents + 32) : 0;
    const uint32_t psarOffset = length >= 40 ? ReadU32(contents + 36) : 0;
    // Both offsets need a header of 40 bytes. Requiring pspOffset < psarOffset <= length keeps the
    // subtraction below from wrapping and the slice non-empty and within the buffer.
    if (length < 40 || pspOffset >= psarOffset || psarOffset > length) {
        ERROR_LOG(Loader, "Bad PBP offsets %08x-%08x in %zu bytes", pspOffset, psarOffset, length);
        CompatReport::SendMessage("Bad PBP offsets %08x-%08x in %zu bytes", pspOffset, psarOffset, length);
        *errorText = "File corrupt";
        return nullptr;
    }
    const size_t imageLength = psarOffset - pspOffset;
    // With offsets 42 and 1042 the image is 1000 bytes long and starts at remainder 2, so it is
    // copied; with 40 and 1040 it is passed in place. The copy lives until the loader has
    // returned.
    if (pspOffset % 4 != 0) {
        // The ELF reader reads words in place.
        const std::vector<uint8_t> aligned(contents + pspOffset, contents + psarOffset);
        INFO_LOG(Loader, "Elf unaligned, aligning!");
        return __KernelLoadModuleImage(aligned.data(), imageLength, 0, false, errorText, &magic, error);
    }
    return __KernelLoadModuleImage(contents + pspOffset, imageLength, 0, false, errorText, &magic, error);
}

// Replaces whatever runs with the given executable: saves the guest's inputs, resets kernel and
// HLE state, reads and loads the file, then creates the root thread. A false return can come after
// the reset, so the caller cannot resume the old program.
bool __KernelLoadExec(const char *fileName, uint32_t paramAddr, std::string *errorText) {
    std::string localText;
    if (!errorText)
        errorText = &localText;
    CpuState *cpu = CurrentCpuState;
    // Both texts and the arguments lie in guest memory: copied before the old program goes.
    const std::string name = fileName ? fileName : "";

    LoadExecParam param{};
    bool haveParam = false;
    if (paramAddr != 0) {
        // An unreadable block is treated like a null address: haveParam stays false and the
        // program gets its own path as argument.
        if (const uint8_t *block = GetPointerRange(paramAddr, sizeof(param))) {
            memcpy(&param, block, sizeof(param));
            CheckMemoryWatches(paramAddr, false, sizeof(param), cpu->pc);
            haveParam = true;
        }
    }
    std::vector<uint8_t> args;
    if (haveParam && param.argCount != 0) {
        if (const uint8_t *bytes = GetPointerRange(param.argAddr, param.argCount)) {
            args.assign(bytes, bytes + param.argCount);
            CheckMemoryWatches(param.argAddr, false, param.argCount, cpu->pc);
        }
    }

    // The first launch has nothing to take down. Modules are withdrawn first because they are
    // looked up in kernelObjects, and HLE is started again before __KernelStartup runs below.
    if (__KernelIsActive()) {
        WithdrawLoadedModules();
        ClearReplacementState();
        __KernelTeardown();
        HLETeardown();
        BuildReplacementIndex();
        HLEStartup();
        if (CurrentGpuEngine)
            CurrentGpuEngine->RestartForNewProgram();
    }
    // The threading teardown emptied the factory list, so this one is number 0.
    afterModuleEntryActionType = __KernelAddActionFactory(&AfterModuleEntryCall::Create);
    __KernelStartup();

    const PSPFileInfo info = pspFileSystem.GetFileInfo(name);
    if (!info.exists) {
        ERROR_LOG(Loader, "Failed to load executable %s - file doesn't exist", name.c_str());
        *errorText = "Could not find executable " + name;
        return false;
    }
    std::vector<uint8_t> contents(info.size > 0 ? static_cast<size_t>(info.size) : 0);
    size_t length = 0;
    const int handle = pspFileSystem.OpenFile(name, FileAccess::Read);
    if (handle != 0) {
        length = pspFileSystem.Read(static_cast<uint32_t>(handle), contents.data(),
                                    static_cast<int64_t>(contents.size()));
        pspFileSystem.Close(static_cast<uint32_t>(handle));
    }
    // Only what was read is given to the loader.
    length = std::min(length, contents.size());

    Module *module = __KernelLoadModuleFromBuffer(contents.data(), length, errorText);
    if (!module || module->isFake) {
        if (module) {
            module->ReleaseMemory();
            kernelObjects.Destroy<Module>(module->GetUID());
        }
        ERROR_LOG(Loader, "Failed to load module %s", name.c_str());
        *errorText = "Failed to load executable: " + *errorText;
        return false;
    }
    cpu->pc = module->nm.entryAddress;
    INFO_LOG(Loader, "Module entry: %08x", cpu->pc);
    contents.clear();
    contents.shrink_to_fit();

    ModuleStartOptions options{};
    options.size = sizeof(options);
    // Zero in the module's info means the value was not given; the fallbacks are priority 32, a
    // stack of 0x40000 bytes (256 KiB) and attribute 0x80000000.
    options.priority = module->nm.startThreadPriority != 0 ? module->nm.startThreadPriority : 32;
    options.stackSize = module->nm.startThreadStackSize != 0 ? module->nm.startThreadStackSize : 0x40000;
    options.attributes = module->nm.startThreadAttr != 0 ? module->nm.startThreadAttr : 0x80000000;
    // With a parameter block the guest's own bytes are passed, even when there are none. Without
    // one the path is passed with its terminator, so a 10-character path has argSize 11.
    if (haveParam)
        __KernelStartMainModule(module, static_cast<int>(args.size()), args.empty() ? nullptr : args.data(),
                                options);
    else
        __KernelStartMainModule(module, static_cast<int>(name.size() + 1), name.c_str(), options);
    if (!__KernelCurrentThread()) {
        // The root thread's stack could not be reserved: nothing would run the program.
        *errorText = "Failed to start executable " + name;
        return false;
    }
    __KernelActivateIdleThreads(module->GetUID());
    // The scratch registers now belong to the new root thread.
    SkipScratchFill();
    return true;
}

// Marks the module started straight away, picks the start address and creates the root thread. It
// returns no result: on failure there is no current thread, which __KernelLoadExec tests.
void __KernelStartMainModule(Module *module, int argSize, const void *argBlock, const ModuleStartOptions &options) {
    CpuState *cpu = CurrentCpuState;
    module->nm.status = MODULE_STATUS_STARTED;
    const uint32_t startFunc = module->nm.moduleStartFunc;
    if (startFunc != 0 && startFunc != 0xFFFFFFFF) {
        if (startFunc != module->nm.entryAddress) {
            WARN_LOG(Loader, "Main module has start func (%08x) different from entry (%08x)?", startFunc,
                     module->nm.entryAddress);
            CompatReport::SendMessage("Main module has start func (%08x) different from entry (%08x)?", startFunc,
                                      module->nm.entryAddress);
        }
        cpu->pc = startFunc;
    }
    const SceUID root = __KernelStartRootThread(module->GetUID(), argSize, argBlock, static_cast<int>(options.priority),
                                                options.stackSize, options.attributes);
    if (root > 0)
        __KernelSetThreadRA(root, kNidModuleReturn);
}

// Finishes a module's start or stop function: ends its thread, advances the module's state and
// releases the threads that wait for it. The module and thread ids and the exit status are read
// before the scheduler runs, since afterwards another thread may be current and this one is
// deleted.
void __KernelReturnFromModuleFunc() {
    SkipScratchFill();
    __KernelReturnFromThread();
    const SceUID moduleId = __KernelCurrentThreadModule();
    const SceUID threadId = __KernelCurrentThreadId();
    const uint32_t exitStatus = static_cast<uint32_t>(sceKernelGetThreadExitStatus(threadId));
    __KernelRunScheduler("returned from module");
    sceKernelDeleteThread(threadId);

    uint32_t error = 0;
    Module *module = kernelObjects.Get<Module>(moduleId, error);
    if (!module) {
        ERROR_LOG(Kernel, "Returned from deleted module start/stop func");
        CompatReport::SendMessage("Returned from deleted module start/stop func");
        return;
    }
    if (module->nm.status == MODULE_STATUS_STARTING)
        module->nm.status = MODULE_STATUS_STARTED;
    else if (module->nm.status == MODULE_STATUS_STOPPING)
        module->nm.status = MODULE_STATUS_STOPPED;
    const bool unloading = module->nm.status == MODULE_STATUS_UNLOADING;
    // A waiter on a start receives the module id, a waiter on a stop 0. If module 5's start
    // function exits with 3, the waiter resumes with 5 and finds 3 at its status address.
    const uint32_t result = module->nm.status == MODULE_STATUS_STARTED ? static_cast<uint32_t>(moduleId) : 0;

    // Taken out first: ending a waiter's thread must not touch the list being walked.
    const std::vector<ModuleWaiter> waiters = std::move(module->waitingThreads);
    module->waitingThreads.clear();
    for (const ModuleWaiter &waiter : waiters) {
        const SceUID id = static_cast<SceUID>(waiter.threadId);
        Thread *thread = kernelObjects.Get<Thread>(id, error);
        // An entry can be out of date: the thread may have been deleted, woken or put to wait on
        // something else. Such a thread must not be resumed.
        if (!thread || !thread->HasStatus(kThreadWaiting) ||
            !__KernelVerifyWait(id, ThreadWaitKind::Module, static_cast<uint32_t>(moduleId)))
            continue;
        if (unloading) {
            // Its module is gone: nothing would ever end the wait.
            __KernelDestroyThread(id, kExitStatusTerminated, "module unloaded itself");
            continue;
        }
        if (waiter.statusAddress != 0)
            WriteGuestU32(exitStatus, waiter.statusAddress);
        __KernelResumeThreadFromWait(id, result);
    }
    if (unloading) {
        module->ReleaseMemory();
        kernelObjects.Destroy<Module>(moduleId);
    }
}
