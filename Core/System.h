#pragma once

// Process-wide facts that the host's start-up code fills in and the core only reads: the
// parameters of the running emulation, the folder layout of the emulated memory stick, and
// three questions about the host side.

#include <string>
#include <thread>

struct EmulationParameters {
    // 0: no GPU object exists.
    int gpuKind = 0;
    // Guest debug text of the device-control path goes to the host's debug output.
    bool debugOutputToHost = false;
    // When not null (and debugOutputToHost is false) that guest debug text is appended here.
    std::string *collectedDebugOutput = nullptr;
    // "host0:" maps to "umd0:", and unimplemented VFPU instructions raise no assertion.
    bool unattended = false;
    // Size in pixels of the host frame that shows the picture.
    int pixelWidth = 0;
    int pixelHeight = 0;
    // No frame pacing; a shorter audio output queue.
    bool unthrottle = false;
    // 1: the alternative speed limit of the frame pacing.
    int frameLimitMode = 0;
};

// The one record; every field is zero until the host fills it in.
EmulationParameters *CurrentEmulationParameters();

enum SystemDirectoryKind : int {
    DIRECTORY_CHEATS = 0,
    DIRECTORY_SCREENSHOT = 1,
    DIRECTORY_SYSTEM = 2,
    DIRECTORY_GAME = 3,
    DIRECTORY_SAVEDATA = 4,
    DIRECTORY_EXTRA = 5,
    DIRECTORY_DUMP = 6,
    DIRECTORY_SAVESTATE = 7,
    DIRECTORY_CACHE = 8,
    DIRECTORY_TEXTURES = 9,
    DIRECTORY_APP_CACHE = 10,
};

// The memory-stick directory (which ends with a separator) followed by the folder of the kind,
// e.g. "PSP/SYSTEM/" for DIRECTORY_SYSTEM. DIRECTORY_APP_CACHE is the application-cache
// directory when one is set, else the cache folder. An unknown kind logs and gives the
// memory-stick directory alone.
std::string SystemDirectoryPath(int kind);

// True only when a separate emulation thread was recorded and the caller is that thread.
bool IsOnEmulatorThread();
// The host has initialised the emulation and is not quitting it.
bool IsEmulatorRunning();
// The front end's UI state value; 0 until the host sets one.
int CurrentUIState();

// For the host start-up, which lies outside the core: nothing in the core writes these.
void RecordEmulatorThread(std::thread::id thread);
void ForgetEmulatorThread();
void SetEmulatorRunFlags(bool initialised, bool quitting);
void SetCurrentUIState(int state);
