#pragma once

// System modules and system calls: the registry of module tables, the encoding of a system
// call into a syscall instruction and back, the guest stubs that the loader writes, and the
// dispatcher that runs a system function and the follow-up work it requested.
//
// Everything here runs on the emulation thread and takes no locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "common/Log.h"

// Reads the arguments from the guest registers, calls the implementation, writes the result.
//
// Wrapper convention: integer and pointer arguments come from r4..r11, the n-th from r(4 + n);
// a 64-bit argument takes the next pair that starts at an even register (low word there, high
// word in the next); float arguments come from f12 up, counted on their own; a text argument is
// handed on as GetPointer of its guest address. A 32-bit result goes to V0, a 64-bit one to
// V0 (low) and V1 (high), a float to f0; 'v' writes nothing. Wrappers neither charge cycles
// nor log.
using HLEFunc = void (*)();

// Row flags.
constexpr uint32_t kHleNotInInterrupt = 0x100;        // refused inside a guest interrupt handler
constexpr uint32_t kHleNotDispatchSuspended = 0x200;  // refused while thread dispatch is suspended
constexpr uint32_t kHleClearStackBytes = 0x400;       // zero stackBytesToClear bytes below sp first

// One row of a module table. Tables are constant arrays; rows are never copied.
struct HLETableEntry {
    uint32_t nid;
    // Null for a function that is listed but not implemented.
    HLEFunc func;
    // Rows without a console name carry "<module>_<NID in hex>".
    const char *name;
    // 'x' hex, 'i' signed, 'I' 64-bit signed, 'X' 64-bit hex, 'f' float, 'v' none; '?' in
    // rows without wrapper.
    char retmask;
    // One letter per argument: x i f p P s I X (see FormatHLEArguments).
    const char *argmask;
    uint32_t flags;
    uint32_t stackBytesToClear;
};

// One registered module. Its index in the registry is the module number of its system calls.
struct ModuleTableRecord {
    const char *name;
    int numFunctions;
    const HLETableEntry *funcTable;
};

// The word that stands for a module or function that is not registered (module 0xFF,
// function 0xFFF).
constexpr uint32_t kMissingSyscallOp = 0x03FFFFCC;
// The function index reserved for a NID that its module lacks.
constexpr uint32_t kMissingFunctionIndex = 0xFFF;

// V0 for a system call without row or without wrapper.
constexpr uint32_t kErrorUnimplementedSyscall = 0x8002013A;
// V0 for a refused call.
constexpr uint32_t kErrorDispatchSuspended = 0x800201A7;
constexpr uint32_t kErrorInInterrupt = 0x80020064;

// Appends a record; duplicates are allowed, lookups by name find the first.
void RegisterModuleTable(const char *name, int numFunctions, const HLETableEntry *funcTable);
// The registered records by module number, for listings; null for a number out of range.
int RegisteredModuleCount();
const ModuleTableRecord *GetModuleRecord(int moduleIndex);
// Index of the first record with exactly this name, -1 when none.
int FindModuleIndex(const char *moduleName);
// The first row of the module with the NID, null when the module or the NID is not registered.
const HLETableEntry *FindHLEFunction(const char *moduleName, uint32_t nid);
bool HasHLEFunction(const char *moduleName, uint32_t nid);
// The row's name, or "[UNK: 0x%08x]" with the NID in a static buffer that the next such call
// overwrites.
const char *GetHLEFunctionName(const char *moduleName, uint32_t nid);
// The registered name of that function of that module; "[unknown]" when either index is out
// of range. The debugger names syscall ops with it.
const char *GetHLEFunctionNameAt(int moduleIndex, int functionIndex);
// NID of the first row of the module with that name, 0xFFFFFFFF when none.
uint32_t FindNIDByName(const char *moduleName, const char *functionName);

// module << 18 | function << 6 | 0xC; a NID the module lacks gets function 0xFFF, a module that
// is not registered (or a null name) kMissingSyscallOp.
uint32_t EncodeSyscallOp(const char *moduleName, uint32_t nid);
// The row of a syscall word, null (with an Error log) when it names none.
const HLETableEntry *DecodeSyscallOp(uint32_t op);

// Two-word guest stubs. The second word sits in the delay slot of the first.
// jr ra; the system call. NID 0 writes jr ra; nop. False (nothing written) for a module that
// is not registered.
bool WriteSyscallStub(const char *moduleName, uint32_t nid, uint32_t address);
// jr ra; kMissingSyscallOp.
void WriteMissingFunctionStub(uint32_t address);
// j target; nop.
void WriteJumpStub(uint32_t address, uint32_t target);

// Runs the system function named by a syscall op: module = (op >> 18) & 0xFF, function =
// (op >> 6) & 0xFFF. The caller has already moved PC past the syscall; the function may switch
// guest threads, so the caller continues from the CPU state as it is afterwards.
void DispatchSyscall(uint32_t op);
// The two call paths, for rows with and without flags.
void CallHLEFunctionChecked(const HLETableEntry *entry);
void CallHLEFunctionPlain(const HLETableEntry *entry);
// The requested follow-up work in its fixed order: scratch fill, callback check, interrupts,
// reschedule, debug break.
void RunAfterSyscallActions(const HLETableEntry *entry);
// 0xDEADBEEF into at, a0-t7, t8, t9, HI and LO unless SkipDeadbeefFilling is on.
void FillScratchRegisters();

// Requests for follow-up work; they accumulate until the current call's work is done. The
// reschedule requests return the reason they stored ("Invalid reason" for a null one).
const char *RequestReschedule(const char *reason);
const char *RequestRescheduleWithCallbacks(bool processCallbacks, const char *reason);
void RequestCallbackCheck();
void RequestInterruptRun();
void SkipScratchFill();
// The debugger's break request: the core enters stepping after the current system call (or
// after the next one when the current one is the idle function or suspends or resumes
// interrupts).
void RequestDebugBreak();
// The after-syscall work still pending.
uint32_t PendingAfterSyscallFlags();

// Makes the current call take that many more emulated cycles.
void ChargeCycles(int cycles);
// The current guest thread receives the result only after the delay. Returns the result,
// which the wrapper writes as usual; the resumption overwrites it later.
uint32_t DeferSyscallResult(uint32_t result, const char *reason, int usec);
uint64_t DeferSyscallResult64(uint64_t result, const char *reason, int usec);
// Handler of the scheduler event "HLEDelayedResult".
void OnDeferredResultEvent(uint64_t userdata, int cyclesLate);

// The call log of system functions: when the line would be written (level Debug or more
// important, and enabled), writes "<result>=<name>(<arguments>)[: <reason>]" and, when a report
// tag is given, reports the line once per tag (every time for an empty tag). Returns the result.
uint32_t LogHLECallResult(LogCategoryId category, LogSeverity level, uint32_t result, const char *file, int line,
                          const char *reportTag, char retmask, const char *reasonFormat, ...)
    __attribute__((format(printf, 8, 9)));
int32_t LogHLECallResult(LogCategoryId category, LogSeverity level, int32_t result, const char *file, int line,
                         const char *reportTag, char retmask, const char *reasonFormat, ...)
    __attribute__((format(printf, 8, 9)));
// retmask 0 takes the current row's. reasonFormat is what the report carries; reasonText is the
// formatted ": <reason>" or "".
void WriteHLECallLog(LogCategoryId category, LogSeverity level, uint64_t result, const char *file, int line,
                     const char *reportTag, char retmask, const char *reasonFormat, const char *reasonText);
// Renders the current call's arguments after the mask, separated by ", ". The text is cut to
// fit (always terminated when size > 0); the result is the length of the whole text.
size_t FormatHLEArguments(char *buffer, size_t size, const char *argmask);

// Time statistics, kept while the debug-statistics switch is on; for a statistics display.
struct SyscallTimeStatistics {
    double totalSeconds = 0.0;
    double slowestCallSeconds = 0.0;
    const char *slowestCallName = nullptr;
    double largestTotalSeconds = 0.0;
    const char *largestTotalName = nullptr;
    std::map<std::pair<int, int>, double> perFunctionSeconds;
};
void RecordSyscallTime(int moduleIndex, int functionIndex, double seconds);
const SyscallTimeStatistics &GetSyscallTimeStatistics();
void ResetSyscallTimeStatistics();

// Registers every module table, then the scheduler event "HLEDelayedResult".
void HLEStartup();
// Forgets the pending work, the current row and every registered module.
void HLETeardown();
// The row of the system call being (or last) executed; null after HLETeardown.
const HLETableEntry *CurrentHLEFunction();
