#pragma once

#include "Core/HLE/HLE.h"

// Registers every system-module table in the fixed order that gives the module numbers of
// system-call words.
void RegisterAllModules();

// The kernel's own return targets and the idle function; guests never import them.
constexpr int kFakeSysCallsRowCount = 6;
extern const HLETableEntry FakeSysCallsTable[kFakeSysCallsRowCount];
