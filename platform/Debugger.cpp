/*
 * Finds a tracer by scanning the kernel's status text for this process, afresh on each call, so a
 * later attach or detach is noticed.
 */
#include "platform/Debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

bool IsDebuggerAttached() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            // strtol skips the tab after the colon, so "TracerPid:\t1234" gives 1234.
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return tracer != 0;
}

void BreakIntoAttachedDebugger() {
    // Without a tracer SIGTRAP would kill the process.
    if (IsDebuggerAttached())
        raise(SIGTRAP);
}

}  // namespace platform
