/*
 * Keeps the list of system module tables and turns a guest syscall word into a call of the
 * matching host function. The word holds a module index and a row index, so encoding, stubs and
 * dispatch depend on the order of registration. DispatchSyscall decodes the word and runs the row;
 * the function may record requests in shared flags, which RunAfterSyscallActions serves once it
 * returns. A result can be held back by a timed wait that a scheduler event ends. The log and the
 * time statistics take their names from the same tables. HLEStartup has to run before calls are
 * dispatched or results deferred.
 */
#include "Core/HLE/HLE.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Core.h"
#include "Core/CoreTiming.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernelInterrupt.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"
#include "framework/base/timeutil.h"

namespace {

// Bits of afterSyscallFlags. Their values imply no order: RunAfterSyscallActions fixes the order
// in which they are served.
constexpr uint32_t kAfterReschedule = 0x01;
constexpr uint32_t kAfterCheckCallbacks = 0x02;
constexpr uint32_t kAfterRescheduleCallbacks = 0x08;
constexpr uint32_t kAfterRunInterrupts = 0x10;
constexpr uint32_t kAfterDebugBreak = 0x20;
constexpr uint32_t kAfterSkipDeadbeef = 0x40;

constexpr uint32_t kNidSuspendIntr = 0x092968F4;  // sceKernelCpuSuspendIntr
constexpr uint32_t kNidResumeIntr = 0x5F10D406;   // sceKernelCpuResumeIntr
constexpr uint32_t kNidIdle = 0x1D7E1D7E;         // _sceKernelIdle

constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kScratchFill = 0xDEADBEEF;
// Both defer functions enter their wait with this id, and OnDeferredResultEvent compares it to
// tell that wait from another one or none.
constexpr uint32_t kDelayedResultWaitId = 1;

// A record's position is the module number inside syscall words already written to guest memory,
// so records are only appended, and removed all at once by HLETeardown.
std::vector<ModuleTableRecord> moduleRegistry;
// Bumped by every change of the registry, so that the cached idle op follows it.
uint64_t registryGeneration = 1;
// Starts below registryGeneration, so the first call of IdleSyscallOp does a lookup.
uint64_t idleOpGeneration = 0;
uint32_t idleOp = kMissingSyscallOp;

// The call log takes the function name and the masks from here. The idle shortcut in
// DispatchSyscall does not set it.
const HLETableEntry *currentFunction = nullptr;
// Bits set by the request functions stay until RunAfterSyscallActions clears them, even across
// system calls.
uint32_t afterSyscallFlags = 0;
// Only the pointer is kept, so the text must live until the scheduler has run; string literals do.
const char *rescheduleReason = nullptr;
// Set by HLEStartup; before that there is no event type for the defer functions to queue.
int delayedResultEvent = -1;

SyscallTimeStatistics timeStatistics;

// Module and function names may be null, and a null pointer must not reach a %s.
const char *Printable(const char *text) {
    return text ? text : "(null)";
}

uint32_t MakeSyscallOp(int moduleIndex, uint32_t functionIndex) {
    // Nothing is masked, so the module index must fit 8 bits and the row index 12, or they spill
    // into each other. Module 2, row 5 gives 0x80000 | 0x140 | 0xC = 0x8014C. The low 0xC is the
    // MIPS function code of syscall.
    return static_cast<uint32_t>(moduleIndex) << 18 | functionIndex << 6 | 0xC;
}

// Index of the first row with the NID, -1 when none.
int FindRowIndex(const ModuleTableRecord &module, uint32_t nid) {
    for (int i = 0; i < module.numFunctions; i++) {
        if (module.funcTable[i].nid == nid)
            return i;
    }
    return -1;
}

// The idle function is called on every idle loop turn; its word is looked up once per registry
// state, without the logs of EncodeSyscallOp.
uint32_t IdleSyscallOp() {
    if (idleOpGeneration != registryGeneration) {
        // Stored whether or not the lookup succeeds, so a missing module costs one search per
        // registry state instead of one per system call.
        idleOpGeneration = registryGeneration;
        int moduleIndex = FindModuleIndex("FakeSysCalls");
        // Neither fallback word can match in DispatchSyscall: both carry function 0xFFF, which
        // DecodeSyscallOp has refused by then.
        if (moduleIndex < 0) {
            idleOp = kMissingSyscallOp;
        } else {
            int row = FindRowIndex(moduleRegistry[moduleIndex], kNidIdle);
            idleOp = MakeSyscallOp(moduleIndex, row < 0 ? kMissingFunctionIndex : static_cast<uint32_t>(row));
        }
    }
    return idleOp;
}

const char *RescheduleReasonForScheduler() {
    return rescheduleReason ? rescheduleReason : "Invalid reason";
}

void AppendFormat(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string &out, const char *format, ...) {
    char item[128];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(item, sizeof(item), format, args);
    va_end(args);
    // vsnprintf returns the full length even when it cut the text. Of a 200-character item only
    // the 127 characters that fit are appended; a negative return, meaning an error, appends
    // nothing.
    if (length > 0)
        out.append(item, std::min(static_cast<size_t>(length), sizeof(item) - 1));
}

uint32_t LogLevelNumber(LogSeverity level) {
    return static_cast<uint32_t>(level);
}

void LogResultV(LogCategoryId category, LogSeverity level, uint64_t result, const char *file, int line,
                const char *reportTag, char retmask, const char *reasonFormat, va_list args) {
    // A higher number is a less important level. Testing first spares the formatting of reason and
    // arguments for a line that will not be written; such a line sends no report either.
    if (LogLevelNumber(level) > LogLevelNumber(LogSeverity::Debug) || !IsLogEnabled(level, category))
        return;
    // ": " and at most 4093 characters of reason.
    char reason[4096];
    reason[0] = '\0';
    if (reasonFormat) {
        reason[0] = ':';
        reason[1] = ' ';
        vsnprintf(reason + 2, sizeof(reason) - 2, reasonFormat, args);
    }
    WriteHLECallLog(category, level, result, file, line, reportTag, retmask, reasonFormat, reason);
}

}  // namespace

// Module tables

void RegisterModuleTable(const char *name, int numFunctions, const HLETableEntry *funcTable) {
    // Name and table are stored as pointers, so both must outlive the registration.
    moduleRegistry.push_back({name, numFunctions, funcTable});
    registryGeneration++;
}

int RegisteredModuleCount() {
    return static_cast<int>(moduleRegistry.size());
}

const ModuleTableRecord *GetModuleRecord(int moduleIndex) {
    if (moduleIndex < 0 || moduleIndex >= RegisteredModuleCount())
        return nullptr;
    // Points into the vector: the next registration may move the records, and HLETeardown removes
    // them.
    return &moduleRegistry[moduleIndex];
}

int FindModuleIndex(const char *moduleName) {
    if (!moduleName)
        return -1;
    for (size_t i = 0; i < moduleRegistry.size(); i++) {
        if (moduleRegistry[i].name && strcmp(moduleRegistry[i].name, moduleName) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

const HLETableEntry *FindHLEFunction(const char *moduleName, uint32_t nid) {
    int moduleIndex = FindModuleIndex(moduleName);
    if (moduleIndex < 0)
        return nullptr;
    const ModuleTableRecord &module = moduleRegistry[moduleIndex];
    int row = FindRowIndex(module, nid);
    // The row lies in the module's own table, not in the registry, so this pointer survives later
    // registrations.
    return row < 0 ? nullptr : &module.funcTable[row];
}

bool HasHLEFunction(const char *moduleName, uint32_t nid) {
    return FindHLEFunction(moduleName, nid) != nullptr;
}

const char *GetHLEFunctionName(const char *moduleName, uint32_t nid) {
    SYS_ASSERT_MSG(Hle, moduleName != nullptr, "Invalid module name.");
    const HLETableEntry *entry = FindHLEFunction(moduleName, nid);
    if (entry)
        return entry->name;
    static char unknownName[32];
    snprintf(unknownName, sizeof(unknownName), "[UNK: 0x%08x]", nid);
    return unknownName;
}

const char *GetHLEFunctionNameAt(int moduleIndex, int functionIndex) {
    if (moduleIndex < 0 || moduleIndex >= static_cast<int>(moduleRegistry.size()))
        return "[unknown]";
    const ModuleTableRecord &module = moduleRegistry[moduleIndex];
    if (functionIndex < 0 || functionIndex >= module.numFunctions)
        return "[unknown]";
    return module.funcTable[functionIndex].name;
}

uint32_t FindNIDByName(const char *moduleName, const char *functionName) {
    int moduleIndex = FindModuleIndex(moduleName);
    if (moduleIndex < 0 || !functionName)
        return 0xFFFFFFFF;
    const ModuleTableRecord &module = moduleRegistry[moduleIndex];
    for (int i = 0; i < module.numFunctions; i++) {
        const char *name = module.funcTable[i].name;
        if (name && strcmp(name, functionName) == 0)
            return module.funcTable[i].nid;
    }
    return 0xFFFFFFFF;
}

uint32_t EncodeSyscallOp(const char *moduleName, uint32_t nid) {
    if (!moduleName)
        return kMissingSyscallOp;
    int moduleIndex = FindModuleIndex(moduleName);
    if (moduleIndex < 0) {
        ERROR_LOG(Hle, "Unknown module %s!", moduleName);
        return kMissingSyscallOp;
    }
    int row = FindRowIndex(moduleRegistry[moduleIndex], nid);
    // The module number is kept in the word, so that DecodeSyscallOp can still name the module
    // when the guest makes the call.
    if (row < 0) {
        INFO_LOG(Hle, "Syscall (%s, %08x) unknown", moduleName, nid);
        return MakeSyscallOp(moduleIndex, kMissingFunctionIndex);
    }
    return MakeSyscallOp(moduleIndex, static_cast<uint32_t>(row));
}

const HLETableEntry *DecodeSyscallOp(uint32_t op) {
    // Undoes MakeSyscallOp: 0x8014C >> 18 is 2, and 0x8014C >> 6 is 0x2005, which the mask cuts to
    // row 5.
    const int moduleIndex = static_cast<int>((op >> 18) & 0xFF);
    const int functionIndex = static_cast<int>((op >> 6) & 0xFFF);
    const int moduleCount = static_cast<int>(moduleRegistry.size());
    // Tested before the module number, because kMissingSyscallOp has both fields at their maximum
    // and would otherwise be logged as a bad module number.
    if (functionIndex == static_cast<int>(kMissingFunctionIndex)) {
        const char *name = moduleIndex < moduleCount ? Printable(moduleRegistry[moduleIndex].name) : "(unknown)";
        ERROR_LOG(Hle, "Unknown syscall: Module: %s", name);
        return nullptr;
    }
    if (moduleIndex >= moduleCount) {
        ERROR_LOG(Hle, "Syscall had bad module number %i - probably executing garbage", moduleIndex);
        return nullptr;
    }
    const ModuleTableRecord &module = moduleRegistry[moduleIndex];
    if (functionIndex >= module.numFunctions) {
        ERROR_LOG(Hle, "Syscall had bad function number %i in module %i - probably executing garbage",
                  functionIndex, moduleIndex);
        return nullptr;
    }
    return &module.funcTable[functionIndex];
}

bool WriteSyscallStub(const char *moduleName, uint32_t nid, uint32_t address) {
    // Handled before the module check, so it also works for a module that is not registered. The
    // stub just returns and leaves V0 as it was.
    if (nid == 0) {
        WARN_LOG(Hle, "Wrote patched out nid=0 syscall (%s)", Printable(moduleName));
        CompatReport::SendMessage("Wrote patched out nid=0 syscall (%s)", Printable(moduleName));
        WriteGuestU32(kJrRa, address);
        WriteGuestU32(0, address + 4);
        return true;
    }
    // Checked before the first write, so that a refusal leaves guest memory untouched. An unknown
    // NID in a registered module is not refused: its stub is written and fails only when called.
    if (FindModuleIndex(moduleName) < 0) {
        ERROR_LOG(Hle, "Unable to write unknown syscall: %s/%08x", Printable(moduleName), nid);
        CompatReport::SendMessage("Unable to write unknown syscall: %s/%08x", Printable(moduleName), nid);
        return false;
    }
    // MIPS executes the word after a jump before the jump takes effect, so the system call is made
    // first and control then returns to the stub's caller.
    WriteGuestU32(kJrRa, address);
    WriteGuestU32(EncodeSyscallOp(moduleName, nid), address + 4);
    return true;
}

void WriteMissingFunctionStub(uint32_t address) {
    // Calling this stub makes DispatchSyscall log an error and put kErrorUnimplementedSyscall in
    // V0.
    WriteGuestU32(kJrRa, address);
    WriteGuestU32(kMissingSyscallOp, address + 4);
}

void WriteJumpStub(uint32_t address, uint32_t target) {
    // The j instruction holds bits 2 to 27 of the target; the top four bits come from the address
    // of the delay slot, so stub and target must share a 256 MB region. Target 0x08804000 gives
    // 0x02201000, and the word becomes 0x0A201000.
    WriteGuestU32(0x08000000 | ((target >> 2) & 0x03FFFFFF), address);
    WriteGuestU32(0, address + 4);
}

// Dispatch

void DispatchSyscall(uint32_t op) {
    // Read once, because if the setting were switched on during the call, the end would be
    // measured against a start of 0.
    const bool collect = g_Config.bCollectStatistics;
    double start = 0.0;
    if (collect) {
        UpdateCachedTime();
        start = CachedTimeSeconds();
    }

    const HLETableEntry *entry = DecodeSyscallOp(op);
    if (!entry) {
        // Without a row no follow-up work runs either; requests still pending wait for a later
        // call.
        CurrentCpuState->r[2] = kErrorUnimplementedSyscall;
        return;
    }

    if (!entry->func) {
        CurrentCpuState->r[2] = kErrorUnimplementedSyscall;
        // The backslashes keep the question marks and the parenthesis from being read as a
        // trigraph for a closing bracket.
        const char *name = entry->name ? entry->name : "(\?\?\?)";
        ERROR_LOG(Hle, "Unimplemented HLE function %s", name);
        CompatReport::SendMessage("Unimplemented HLE function %s", name);
    } else if (op == IdleSyscallOp()) {
        // The idle loop's function is the implementation itself; what it requests waits for
        // the next system call.
        entry->func();
    } else if (entry->flags != 0) {
        CallHLEFunctionChecked(entry);
    } else {
        CallHLEFunctionPlain(entry);
    }

    if (collect) {
        UpdateCachedTime();
        // The time covers the function and the follow-up work after it, such as a reschedule.
        // Words without a row returned earlier and are not counted.
        RecordSyscallTime(static_cast<int>((op >> 18) & 0xFF), static_cast<int>((op >> 6) & 0xFFF),
                          CachedTimeSeconds() - start);
    }
}

void CallHLEFunctionPlain(const HLETableEntry *entry) {
    // Must be set before the call, since the function may write to the call log while it runs.
    currentFunction = entry;
    entry->func();
    if (afterSyscallFlags != 0)
        RunAfterSyscallActions(entry);
    else
        FillScratchRegisters();
}

void CallHLEFunctionChecked(const HLETableEntry *entry) {
    currentFunction = entry;
    CpuState *cpu = CurrentCpuState;

    if (entry->flags & kHleClearStackBytes) {
        // The stack grows down, so the bytes cleared lie just below sp: with sp 0x09FFF000 and
        // 0x100 bytes, 0x09FFEF00 to 0x09FFEFFF. If the range would start below the thread's stack
        // block, nothing is cleared. This comes before the refusal tests, so a refused call clears
        // its bytes too.
        const uint32_t clearStart = cpu->r[29] - entry->stackBytesToClear;
        if (clearStart >= __KernelCurrentThreadStackBlock())
            FillGuestMemory(clearStart, 0, entry->stackBytesToClear);
    }

    // When both refusals apply, this one wins and V0 is 0x800201A7. A refused call still goes
    // through the follow-up below, so pending work is done for it as well.
    if ((entry->flags & kHleNotDispatchSuspended) && !__KernelDispatchAllowed()) {
        DEBUG_LOG(Hle, "%s: dispatch suspended", Printable(entry->name));
        cpu->r[2] = kErrorDispatchSuspended;
    } else if ((entry->flags & kHleNotInInterrupt) && __InInterruptContext()) {
        DEBUG_LOG(Hle, "%s: in interrupt", Printable(entry->name));
        cpu->r[2] = kErrorInInterrupt;
    } else {
        entry->func();
    }

    if (afterSyscallFlags != 0)
        RunAfterSyscallActions(entry);
    else
        FillScratchRegisters();
}

// The scratch fill comes first because the later steps may switch guest threads; after a switch it
// would overwrite registers of the thread that came in.
void RunAfterSyscallActions(const HLETableEntry *entry) {
    // Each step may request more, so the flags are read again before every step.
    if (!(afterSyscallFlags & kAfterSkipDeadbeef))
        FillScratchRegisters();

    // With kAfterRescheduleCallbacks set, the scheduler call below is the one that deals with
    // callbacks, so they are not run here as well.
    if ((afterSyscallFlags & kAfterCheckCallbacks) && !(afterSyscallFlags & kAfterRescheduleCallbacks))
        __KernelRunCurrentThreadCallbacks();

    if (afterSyscallFlags & kAfterRunInterrupts)
        __RunNextPendingInterrupt();

    // The scheduler runs at most once: RequestRescheduleWithCallbacks can set both bits, and then
    // the variant with callbacks is taken.
    if (afterSyscallFlags & kAfterRescheduleCallbacks)
        __KernelRunSchedulerWithCallbacks(true, RescheduleReasonForScheduler());
    else if (afterSyscallFlags & kAfterReschedule)
        __KernelRunScheduler(RescheduleReasonForScheduler());

    if (afterSyscallFlags & kAfterDebugBreak) {
        const uint32_t nid = entry ? entry->nid : 0;
        if (entry && (nid == kNidSuspendIntr || nid == kNidResumeIntr || nid == kNidIdle)) {
            // Breaking between suspending interrupts and resuming them would leave the guest
            // in a state the debugger should not see: break after the next call.
            afterSyscallFlags = kAfterDebugBreak;
            rescheduleReason = nullptr;
            return;
        }
        CoreControl::SetStepping(true);
        if (CurrentHost)
            CurrentHost->SetDebugMode(true);
    }

    // This also clears bits set during the steps: a request whose own step had already passed is
    // dropped, not carried to the next call.
    afterSyscallFlags = 0;
    rescheduleReason = nullptr;
}

void FillScratchRegisters() {
    if (g_Config.bSkipDeadbeefFilling)
        return;
    CpuState *cpu = CurrentCpuState;
    // Only registers that the MIPS calling convention lets a callee destroy are filled. V0 and V1
    // are left out because the result is there, and r16 to r23, sp and ra because the caller
    // relies on them.
    cpu->r[1] = kScratchFill;
    for (int i = 4; i <= 15; i++)
        cpu->r[i] = kScratchFill;
    cpu->r[24] = kScratchFill;
    cpu->r[25] = kScratchFill;
    cpu->hi = kScratchFill;
    cpu->lo = kScratchFill;
}

// Requests

const char *RequestReschedule(const char *reason) {
    // The bits of several requests add up, but the reason does not: the last one given is what the
    // scheduler gets.
    afterSyscallFlags |= kAfterReschedule;
    rescheduleReason = reason ? reason : "Invalid reason";
    return rescheduleReason;
}

const char *RequestRescheduleWithCallbacks(bool processCallbacks, const char *reason) {
    afterSyscallFlags |= kAfterReschedule;
    // Passing false does not withdraw the callbacks that an earlier request in the same call asked
    // for.
    if (processCallbacks)
        afterSyscallFlags |= kAfterRescheduleCallbacks;
    rescheduleReason = reason ? reason : "Invalid reason";
    return rescheduleReason;
}

void RequestCallbackCheck() {
    afterSyscallFlags |= kAfterCheckCallbacks;
}

void RequestInterruptRun() {
    afterSyscallFlags |= kAfterRunInterrupts;
}

void SkipScratchFill() {
    // Needed by a function that leaves values for the guest in registers the fill would overwrite.
    afterSyscallFlags |= kAfterSkipDeadbeef;
}

void RequestDebugBreak() {
    afterSyscallFlags |= kAfterDebugBreak;
}

uint32_t PendingAfterSyscallFlags() {
    return afterSyscallFlags;
}

void ChargeCycles(int cycles) {
    // Takes effect at once, so several charges within one call add up.
    CurrentCpuState->downcount -= cycles;
}

// Delayed results

uint32_t DeferSyscallResult(uint32_t result, const char *reason, int usec) {
    // A thread cannot be put to wait while dispatch is suspended, so the result then goes back
    // without delay.
    if (__KernelDispatchAllowed()) {
        // Whole cycles per microsecond times the delay: at 222,000,000 Hz, 100 usec give 222 * 100
        // = 22,200 cycles. The product is 64 bits wide because a delay of 20 seconds already gives
        // 4,440,000,000.
        const int64_t cycles = static_cast<int64_t>(usec) * (CoreTiming::GetClockFrequencyHz() / 1000000);
        const SceUID thread = __KernelCurrentThreadId();
        // The unsigned cast keeps the upper half of the event data zero. OnDeferredResultEvent
        // takes that half as the high word of the result.
        CoreTiming::QueueEvent(cycles, delayedResultEvent, static_cast<uint32_t>(thread));
        __KernelEnterWait(ThreadWaitKind::HleDelay, kDelayedResultWaitId, result, 0, false, reason);
    } else {
        WARN_LOG(Hle, "Dispatch disabled, not delaying HLE result (right thing to do?)");
    }
    return result;
}

uint64_t DeferSyscallResult64(uint64_t result, const char *reason, int usec) {
    if (__KernelDispatchAllowed()) {
        const int64_t cycles = static_cast<int64_t>(usec) * (CoreTiming::GetClockFrequencyHz() / 1000000);
        const SceUID thread = __KernelCurrentThreadId();
        // The wait keeps the low word; the high word travels in the event.
        const uint64_t userdata = static_cast<uint32_t>(thread) | (result & 0xFFFFFFFF00000000ULL);
        // For result 0x0000000500000007 and thread 0x123 the event carries 0x0000000500000123, and
        // the wait value is 7.
        CoreTiming::QueueEvent(cycles, delayedResultEvent, userdata);
        __KernelEnterWait(ThreadWaitKind::HleDelay, kDelayedResultWaitId, static_cast<uint32_t>(result), 0, false,
                          reason);
    } else {
        WARN_LOG(Hle, "Dispatch disabled, not delaying HLE result (right thing to do?)");
    }
    return result;
}

void OnDeferredResultEvent(uint64_t userdata, int cyclesLate) {
    (void)cyclesLate;
    const SceUID thread = static_cast<SceUID>(static_cast<uint32_t>(userdata));
    uint32_t error = 0;
    // The thread may have ended or left the wait before the event came. Resuming it without this
    // check could end a wait that has nothing to do with the delay.
    const uint32_t waitId = __KernelGetWaitID(thread, ThreadWaitKind::HleDelay, error);
    if (waitId != kDelayedResultWaitId || error != 0) {
        WARN_LOG(Hle, "Someone else woke up HLE-blocked thread?");
        return;
    }
    const uint32_t waitValue = __KernelGetWaitValue(thread, error);
    // Joins the two halves again: 0x0000000500000000 | 7 gives 0x0000000500000007. For a 32-bit
    // result the upper half is zero.
    __KernelResumeThreadFromWait(thread, static_cast<uint64_t>((userdata & 0xFFFFFFFF00000000ULL) | waitValue));
    // An event handler is not a system call, so it runs the scheduler itself instead of leaving a
    // request for RunAfterSyscallActions.
    __KernelRunScheduler("woke from hle delay");
}

// Call log

uint32_t LogHLECallResult(LogCategoryId category, LogSeverity level, uint32_t result, const char *file, int line,
                          const char *reportTag, char retmask, const char *reasonFormat, ...) {
    va_list args;
    va_start(args, reasonFormat);
    LogResultV(category, level, result, file, line, reportTag, retmask, reasonFormat, args);
    va_end(args);
    return result;
}

int32_t LogHLECallResult(LogCategoryId category, LogSeverity level, int32_t result, const char *file, int line,
                         const char *reportTag, char retmask, const char *reasonFormat, ...) {
    va_list args;
    va_start(args, reasonFormat);
    // Sign extension lets the 'i' format show a negative number: 0x80020064 prints as -2147352476.
    // The unsigned overload extends with zeros, and the same bits would print as 2147614820.
    LogResultV(category, level, static_cast<uint64_t>(static_cast<int64_t>(result)), file, line, reportTag, retmask,
               reasonFormat, args);
    va_end(args);
    return result;
}

void WriteHLECallLog(LogCategoryId category, LogSeverity level, uint64_t result, const char *file, int line,
                     const char *reportTag, char retmask, const char *reasonFormat, const char *reasonText) {
    const HLETableEntry *entry = currentFunction;
    const char *name = entry && entry->name ? entry->name : "[unknown]";
    const char *reason = reasonText ? reasonText : "";

    // The arguments are read from the guest registers as they are now, so a function has to log
    // before the scratch fill overwrites a0 to t3.
    char arguments[4096];
    FormatHLEArguments(arguments, sizeof(arguments), entry ? entry->argmask : nullptr);

    char format = retmask;
    if (format == 0)
        format = entry ? entry->retmask : 'x';

    // The report carries the same text as the log line.
    char text[8192];
    switch (format) {
    case 'x':
        // The cut to 32 bits makes a sign-extended negative result show eight digits instead of
        // sixteen.
        snprintf(text, sizeof(text), "%08llx=%s(%s)%s", static_cast<unsigned long long>(static_cast<uint32_t>(result)),
                 name, arguments, reason);
        break;
    case 'i':
    case 'I':
        snprintf(text, sizeof(text), "%lld=%s(%s)%s", static_cast<long long>(result), name, arguments, reason);
        break;
    case 'f':
        snprintf(text, sizeof(text), "%08x=%s(%s)%s", static_cast<uint32_t>(result), name, arguments, reason);
        break;
    default:
        ReportFailedAssertMsg(LogCategoryId::Hle, __FILE__, __LINE__, "Invalid return format: %c", format);
        snprintf(text, sizeof(text), "%08llx=%s(%s)%s", static_cast<unsigned long long>(result), name, arguments,
                 reason);
        break;
    }
    // The text is passed as an argument and not as the format, because it can contain guest
    // strings with percent signs.
    WriteLog(level, category, file, line, "%s", text);

    if (reportTag && (reportTag[0] == '\0' || CompatReport::IsFirstReport(reportTag))) {
        std::string reportFormat = std::string("%08x=") + name + "(%s)";
        if (reasonFormat) {
            reportFormat += ": ";
            reportFormat += reasonFormat;
        }
        CompatReport::SendFormattedMessage(reportFormat.c_str(), text);
    }
}

size_t FormatHLEArguments(char *buffer, size_t size, const char *argmask) {
    const CpuState *cpu = CurrentCpuState;
    std::string out;
    int intIndex = 0;
    int floatIndex = 0;
    // The first eight integer arguments are in a0-t3, the rest on the guest stack.
    auto nextInt = [&]() -> uint32_t {
        const int n = intIndex++;
        if (n < 8)
            return cpu->r[4 + n];
        // Argument 8 is the word at sp, argument 9 the one at sp + 4.
        return ReadGuestU32(cpu->r[29] + 4 * static_cast<uint32_t>(n - 8));
    };

    // A null mask is treated like an empty one and gives an empty text.
    for (const char *p = argmask; p && *p; ++p) {
        if (p != argmask)
            out += ", ";
        const char letter = *p;
        switch (letter) {
        case 'x':
            AppendFormat(out, "%08x", nextInt());
            break;
        case 'i':
            AppendFormat(out, "%d", static_cast<int32_t>(nextInt()));
            break;
        case 'f':
            // f12 to f31 hold twenty float arguments; a twenty-first would need register 32.
            if (12 + floatIndex < 32)
                AppendFormat(out, "%f", static_cast<double>(cpu->f[12 + floatIndex]));
            else
                out += "(no register)";
            floatIndex++;
            break;
        case 'p': {
            const uint32_t address = nextInt();
            // The pointer is followed only when four bytes are valid there, so a bad guest pointer
            // can be logged too.
            if (IsValidGuestRange(address, 4))
                AppendFormat(out, "%08x[%08x]", address, ReadGuestU32(address));
            else
                AppendFormat(out, "%08x[invalid]", address);
            break;
        }
        case 'P': {
            const uint32_t address = nextInt();
            if (IsValidGuestRange(address, 8))
                AppendFormat(out, "%08x[%016llx]", address, static_cast<unsigned long long>(ReadGuestU64(address)));
            else
                AppendFormat(out, "%08x[invalid]", address);
            break;
        }
        case 's': {
            const uint32_t address = nextInt();
            if (!IsValidGuestAddress(address)) {
                out += "(invalid)";
                break;
            }
            // Never read past the end of the address's view, whether or not the text ends there.
            const char *text = reinterpret_cast<const char *>(GuestMemoryBase + address);
            const size_t length = strnlen(text, std::min<size_t>(GuestBytesLeftInView(address), 64));
            out.append(text, length);
            // The dots mean 64 characters or more; a text of exactly 64 gets them too.
            if (length == 64)
                out += "...";
            break;
        }
        case 'I':
        case 'X': {
            // Rounds up to an even index, since a pair starts at an even register. With the mask
            // "xI" the index is 1 after the x and becomes 2, so the pair is r6 and r7, and r5 is
            // skipped.
            intIndex = (intIndex + 1) & ~1;
            // Separate statements fix the order of the two reads; inside one expression the
            // compiler could choose which comes first.
            const uint64_t low = nextInt();
            const uint64_t high = nextInt();
            AppendFormat(out, "%016llx", static_cast<unsigned long long>(low | high << 32));
            break;
        }
        default:
            ReportFailedAssertMsg(LogCategoryId::Hle, __FILE__, __LINE__, "Invalid argmask character: %c", letter);
            AppendFormat(out, " -- invalid arg format: %c -- %08x", letter, nextInt());
            break;
        }
    }

    // As with snprintf, a returned length of size or more tells the caller that the text was cut.
    if (size > 0) {
        const size_t copied = std::min(out.size(), size - 1);
        memcpy(buffer, out.data(), copied);
        buffer[copied] = '\0';
    }
    return out.size();
}

// Statistics

void RecordSyscallTime(int moduleIndex, int functionIndex, double seconds) {
    const char *name = GetHLEFunctionNameAt(moduleIndex, functionIndex);
    // Idle turns are left out of every figure, the overall total included.
    if (name && strcmp(name, "_sceKernelIdle") == 0)
        return;
    // This compares single calls, while the code below compares sums per function. If a function
    // takes 0.002 s and then 0.003 s, its slowest call is 0.003 and its total 0.005. On a tie the
    // earlier name stays.
    if (seconds > timeStatistics.slowestCallSeconds) {
        timeStatistics.slowestCallSeconds = seconds;
        timeStatistics.slowestCallName = name;
    }
    timeStatistics.totalSeconds += seconds;
    // The map adds a missing entry with 0.0, so the first call of a function needs no special
    // case.
    double &total = timeStatistics.perFunctionSeconds[{moduleIndex, functionIndex}];
    total += seconds;
    if (total > timeStatistics.largestTotalSeconds) {
        timeStatistics.largestTotalSeconds = total;
        timeStatistics.largestTotalName = name;
    }
}

const SyscallTimeStatistics &GetSyscallTimeStatistics() {
    // This is the live object, so later system calls change what the holder of the reference sees.
    return timeStatistics;
}

void ResetSyscallTimeStatistics() {
    timeStatistics = SyscallTimeStatistics();
}

// Lifecycle

void HLEStartup() {
    RegisterAllModules();
    delayedResultEvent = CoreTiming::AddEventType("HLEDelayedResult", OnDeferredResultEvent);
}

void HLETeardown() {
    // The time statistics are not touched here; only ResetSyscallTimeStatistics clears them.
    afterSyscallFlags = 0;
    rescheduleReason = nullptr;
    currentFunction = nullptr;
    // Registration only appends, so without this another HLEStartup would list the modules twice.
    moduleRegistry.clear();
    // Without a new generation IdleSyscallOp would go on returning the word of the registry just
    // cleared.
    registryGeneration++;
}

const HLETableEntry *CurrentHLEFunction() {
    return currentFunction;
}
