#pragma once

#include "Core/HLE/HLE.h"

// Registers every system-module table in the fixed order that gives the module numbers of
// system-call words.
void RegisterAllModules();

// The kernel's own return targets and the idle function; guests never import them.
constexpr int kFakeSysCallsRowCount = 6;
extern const HLETableEntry FakeSysCallsTable[kFakeSysCallsRowCount];

// Tables of the constant module list.
constexpr int kUtilsForUserRowCount = 26;
constexpr int kKDebugForKernelRowCount = 20;
constexpr int kPspeDebugRowCount = 1;
constexpr int kLoadCoreForKernelRowCount = 31;
extern const HLETableEntry UtilsForUserTable[kUtilsForUserRowCount];
extern const HLETableEntry KDebugForKernelTable[kKDebugForKernelRowCount];
extern const HLETableEntry pspeDebugTable[kPspeDebugRowCount];
extern const HLETableEntry LoadCoreForKernelTable[kLoadCoreForKernelRowCount];
