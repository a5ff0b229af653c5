/*
 * Holds a few process-wide values as file-local state and builds memory-stick paths from the
 * configuration. The host writes the state through the setters at the end, and the query functions
 * read it from whichever thread asks. The thread record sits behind a mutex because it is two
 * values that must match, while the run flags and the UI state are single atomics.
 */
#include "Core/System.h"

#include <atomic>
#include <mutex>

#include "common/Config.h"
#include "common/Log.h"

namespace {

EmulationParameters emulationParameters;

std::mutex emulatorThreadLock;
// Tells a recorded id from a forgotten one. ForgetEmulatorThread leaves the old id in place, and a
// system may give an ended thread's id to a new thread, so the id counts only while this is true.
bool emulatorThreadRecorded = false;
std::thread::id emulatorThread;

std::atomic<bool> hostInitialised{false};
std::atomic<bool> hostQuitting{false};
std::atomic<int> uiState{0};

}  // namespace

EmulationParameters *CurrentEmulationParameters() {
    return &emulationParameters;
}

std::string SystemDirectoryPath(int kind) {
    const std::string &memStick = g_Config.sMemStickDirectory;
    switch (kind) {
    case DIRECTORY_CHEATS: return memStick + "PSP/Cheats/";
    case DIRECTORY_SCREENSHOT: return memStick + "PSP/SCREENSHOT/";
    case DIRECTORY_SYSTEM: return memStick + "PSP/SYSTEM/";
    case DIRECTORY_GAME: return memStick + "PSP/GAME/";
    case DIRECTORY_SAVEDATA: return memStick + "PSP/SAVEDATA/";
    case DIRECTORY_EXTRA: return memStick + "PSP/SYSTEM/EXTRA/";
    case DIRECTORY_DUMP: return memStick + "PSP/SYSTEM/DUMP/";
    case DIRECTORY_SAVESTATE: return memStick + "PSP/ZANTOR_STATE/";
    case DIRECTORY_CACHE: return memStick + "PSP/SYSTEM/CACHE/";
    case DIRECTORY_TEXTURES: return memStick + "PSP/TEXTURES/";
    // The configured directory is returned exactly as set, with no separator added; the fallback
    // equals DIRECTORY_CACHE.
    case DIRECTORY_APP_CACHE:
        if (!g_Config.sInternalDataDirectory.empty())
            return g_Config.sInternalDataDirectory;
        return memStick + "PSP/SYSTEM/CACHE/";
    default:
        ERROR_LOG(FileSys, "Unknown directory type.");
        return memStick;
    }
}

bool IsOnEmulatorThread() {
    std::lock_guard<std::mutex> guard(emulatorThreadLock);
    return emulatorThreadRecorded && emulatorThread == std::this_thread::get_id();
}

bool IsEmulatorRunning() {
    return hostInitialised.load() && !hostQuitting.load();
}

int CurrentUIState() {
    return uiState.load();
}

void RecordEmulatorThread(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(emulatorThreadLock);
    emulatorThread = thread;
    emulatorThreadRecorded = true;
}

void ForgetEmulatorThread() {
    std::lock_guard<std::mutex> guard(emulatorThreadLock);
    emulatorThreadRecorded = false;
}

void SetEmulatorRunFlags(bool initialised, bool quitting) {
    hostInitialised = initialised;
    hostQuitting = quitting;
}

void SetCurrentUIState(int state) {
    uiState = state;
}
