#pragma once

// Code breakpoints: guest addresses where execution is to stop, optionally under a condition.
// Every change drops the translated code at the address so that the code translator sees it.
// The list is changed from the debugger front end's thread and read by the CPU thread.

#include <cstdint>
#include <vector>

#include "framework/util/ExpressionParser.h"

constexpr size_t kBreakpointConditionTextSize = 128;

struct BreakpointCondition {
    ExpressionContext *context = nullptr;  // the context the expression was compiled with
    CompiledExpression expression;
    char text[kBreakpointConditionTextSize] = {};  // at most 127 characters kept
};

struct CodeBreakpoint {
    uint32_t address = 0;
    bool enabled = false;
    // A temporary and a non-temporary record may share an address.
    bool temporary = false;
    bool hasCondition = false;
    BreakpointCondition condition;
};

// An enabled breakpoint of that kind stays as it is; a disabled one is enabled again without
// its condition.
void SetCodeBreakpoint(uint32_t address, bool temporary);
// Removes the breakpoint there, and a second one at the same address (a user and a temporary
// breakpoint may share it). Nothing there: no change and no refresh.
void ClearCodeBreakpoint(uint32_t address);
bool HasEnabledBreakpoint(uint32_t address);
// Drops translated code around the address (0: all of it), pausing a running core while it
// does so, and has the host redraw its disassembly.
void RefreshBreakpoints(uint32_t address);

// The front end's side.
std::vector<CodeBreakpoint> ListCodeBreakpoints();
// Appends a record as the front end keeps it (a saved list being restored, say), then
// refreshes its address.
void AddCodeBreakpointRecord(const CodeBreakpoint &breakpoint);
// Enables or disables the breakpoint found at the address; false when there is none.
bool EnableCodeBreakpoint(uint32_t address, bool enabled);
// Compiles the text with the context and makes it the condition of the breakpoint found at the
// address; null or empty text removes the condition. False (condition unchanged) when there is
// no breakpoint or the text does not compile; the parser's error text tells why.
bool SetCodeBreakpointCondition(uint32_t address, const char *text, ExpressionContext *context);
// Removes every breakpoint and drops all translated code.
void ClearAllCodeBreakpoints();

// The run loop's side, when execution reaches the address. An enabled temporary breakpoint
// there stops the core and is consumed; otherwise the breakpoint found there stops it when it
// is enabled and its condition is not 0 (a condition that cannot be evaluated stops it too,
// with a log line). Stopping puts the core into stepping and the host into debug mode.
// True when the core was stopped.
bool CheckCodeBreakpoint(uint32_t address);
