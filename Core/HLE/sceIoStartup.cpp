#include "Core/HLE/sceIoStartup.h"

#include <memory>
#include <thread>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/FileSystems/AsyncIOManager.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceIoAsync.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceMemStick.h"
#include "common/Config.h"
#include "common/FileUtil.h"
#include "common/Log.h"

bool ExdataMode = false;
std::string ExdataDiscId;

namespace {

std::unique_ptr<DirectoryFileSystem> memStickSystem;
std::unique_ptr<DirectoryFileSystem> flashSystem;
std::unique_ptr<DirectoryFileSystem> exdataSystem;
std::unique_ptr<std::thread> ioThread;

const char *const kMemStickPrefixes[] = {"ms0:", "fatms0:", "fatms:", "pfat0:"};

// The disc id names a host folder: only letters, digits and '_' keep it inside "exdata/".
bool IsSafeDiscId(const std::string &id) {
    if (id.empty() || id.size() > kMaxDiscIdLength)
        return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void MountExdata() {
    const std::string &id = ExdataDiscId;
    if (!IsSafeDiscId(id)) {
        WARN_LOG(Io, "Disc id \"%.*s\" is not a folder name: exdata0:/ not mounted", (int)kMaxDiscIdLength,
                 id.c_str());
        return;
    }
    const std::string path = g_Config.sMemStickDirectory + "exdata/" + id + "/";
    if (!File::PathExists(path)) {
        INFO_LOG(Io, "Did not find exdata/%s/ under memstick for exdata0:/", id.c_str());
        return;
    }
    exdataSystem = std::make_unique<DirectoryFileSystem>(&pspFileSystem, path, FileSystemFlags::FatShortNames);
    pspFileSystem.AttachDevice("exdata0:", exdataSystem.get());
    INFO_LOG(Io, "Mounted exdata/%s/ under memstick for exdata0:/", id.c_str());
}

bool HasDirectory(const char *what, const std::string &directory) {
    if (!directory.empty())
        return true;
    WARN_LOG(Io, "No %s directory set: not mounted", what);
    return false;
}

// Ends the "IO" thread for certain: the loop is told to stop, wakes, finishes what is queued
// and returns, and the thread is joined.
void StopIoThread() {
    if (!ioThread)
        return;
    ioManager.RequestStop();
    if (ioThread->joinable())
        ioThread->join();
    ioThread.reset();
}

// The systems go only after their mounts, so the table never holds a deleted one.
void Unmount() {
    if (memStickSystem) {
        for (const char *prefix : kMemStickPrefixes)
            pspFileSystem.DetachDevice(prefix, memStickSystem.get());
    }
    if (flashSystem)
        pspFileSystem.DetachDevice("flash0:", flashSystem.get());
    if (exdataSystem)
        pspFileSystem.DetachDevice("exdata0:", exdataSystem.get());
    exdataSystem.reset();
    memStickSystem.reset();
    flashSystem.reset();
}

}  // namespace

void __IoStartup() {
    // Made on the first start-up, after the manager, so it goes before the manager at exit: a
    // thread still running then is stopped and joined, not left to terminate the process.
    static struct ExitGuard {
        ~ExitGuard() { StopIoThread(); }
    } exitGuard;

    // A start-up without teardown first takes down what the last one left.
    StopIoThread();
    Unmount();
    __MemStickStartup();
    asyncNotifyEvent = CoreTiming::AddEventType("IoAsyncNotify", __IoAsyncNotify);
    syncNotifyEvent = CoreTiming::AddEventType("IoSyncNotify", __IoSyncNotify);

    // An empty directory would mount the host's root folder: such a device stays unmounted.
    if (HasDirectory("memory stick", g_Config.sMemStickDirectory)) {
        memStickSystem = std::make_unique<DirectoryFileSystem>(&pspFileSystem, g_Config.sMemStickDirectory,
                                                               FileSystemFlags::FatShortNames);
        for (const char *prefix : kMemStickPrefixes)
            pspFileSystem.AttachDevice(prefix, memStickSystem.get());
    }
    if (HasDirectory("flash", g_Config.sFlashDirectory)) {
        flashSystem = std::make_unique<DirectoryFileSystem>(&pspFileSystem, g_Config.sFlashDirectory,
                                                            FileSystemFlags::None, MountAccess::ReadOnly);
        pspFileSystem.AttachDevice("flash0:", flashSystem.get());
    }
    if (ExdataMode && memStickSystem)
        MountExdata();

    __KernelAddThreadEndHook(__IoThreadEndHook);
    __IoClearDescriptors();

    const bool threaded = g_Config.bSeparateIOThread;
    __IoSetThreadEnabled(threaded);
    ioManager.SetThreadEnabled(threaded);
    ioManager.ClearStop();
    if (threaded) {
        CoreControl::AddShutdownListener(__IoShutdownListener);
        // One emulated second per slice, computed here so the thread never reads the clock.
        const uint64_t slice = static_cast<uint64_t>(CoreTiming::GetClockFrequencyHz() / 1000) * 1000;
        ioThread = std::make_unique<std::thread>(__IoThreadMain, slice);
    }

    __KernelSetWaitTypeHandlers(ThreadWaitKind::AsyncIo, __IoAsyncBeginCallback, __IoAsyncEndCallback);
}

void __IoTeardown() {
    __IoSetThreadEnabled(false);
    // The join waits for what is queued, whatever the core's state, and cannot miss a thread
    // that saw the flag cleared before its loop ever ran (a sync would wait for it for ever).
    StopIoThread();
    ioManager.Clear();

    Unmount();
    __IoClearDevctlCallbacks();
}

void __IoShutdownListener() {
    __IoSetThreadEnabled(false);
    ioManager.FinishLoop();
    ioManager.RequestStop();
}

void __IoThreadEndHook(SceUID threadId) {
    pspFileSystem.ForgetThreadDir(threadId);
}
