#pragma once

namespace platform {

// True when another process traces this one (the TracerPid of /proc/self/status is not 0).
bool IsDebuggerAttached();

// Stops in the attached debugger; does nothing when none is attached.
void BreakIntoAttachedDebugger();

}  // namespace platform
