#pragma once

namespace platform {

// Receives every debugger-output text in place of the default target.
using DebugOutputHook = void (*)(const char *text);

// Installs a hook (null removes it) and returns the previous one.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

// The hook when one is installed; else standard error when a debugger is attached; else nothing,
// so that the command-line tool's standard error carries only its own messages.
void WriteDebugOutput(const char *text);

}  // namespace platform
