/*
 * Routes text through one process-wide atomic hook.
 */
#include "platform/DebugOutput.h"

#include <atomic>
#include <cstdio>

#include "platform/Debugger.h"

namespace platform {

static std::atomic<DebugOutputHook> g_hook{nullptr};

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
    return g_hook.exchange(hook);
}

void WriteDebugOutput(const char *text) {
    // A single load serves both test and call, so a concurrent removal cannot make the called
    // pointer null.
    if (DebugOutputHook hook = g_hook.load()) {
        hook(text);
        return;
    }
    if (IsDebuggerAttached())
        fputs(text, stderr);
}

}  // namespace platform
