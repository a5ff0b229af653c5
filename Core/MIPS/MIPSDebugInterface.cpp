/*
 * Gives the debugger a view of one CPU: register access by category and index, disassembly,
 * breakpoints and expressions. Each access goes through State(), which picks the CPU record, and
 * the register functions check category and index first. For expressions, CpuExpressionContext
 * turns a register name into a reference number and later turns that number back into a value
 * through the same access object. The two directions must agree on the numbering. Some text
 * results live in static buffers, so callers that keep them need a copy.
 */
#include "Core/MIPS/MIPSDebugInterface.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Core/Core.h"
#include "Core/Debugger/Breakpoints.h"
#include "Core/Debugger/SymbolMap.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "Core/MemMap.h"
#include "Core/System.h"

namespace {

constexpr int kGprCount = 32;
constexpr int kFpuCount = 32;
constexpr int kVfpuCount = 128;

const char *const kGprNames[kGprCount] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

const uint32_t kFunctionColors[6] = {0x00E0FFFF, 0x00FFE0E0, 0x00E8E8FF, 0x00FFE0FF, 0x00E0FFE0, 0x00FFFFE0};

bool InRange(int index, int count) { return index >= 0 && index < count; }

// Guards the array accesses below: their default branches take whatever is left for VFPU, which
// holds only after this test has refused unknown categories.
bool ValidRegister(int category, int index) {
    switch (category) {
    case CPU_CATEGORY_GPR:
        return InRange(index, kGprCount);
    case CPU_CATEGORY_FPU:
        return InRange(index, kFpuCount);
    case CPU_CATEGORY_VFPU:
        return InRange(index, kVfpuCount);
    default:
        return false;
    }
}

// The default view follows CurrentCpuState; constant-initialised, so it exists before any
// constructor of another file runs.
constinit CpuDebugAccess theCpuDebug;

}  // namespace

CpuDebugAccess *CurrentCpuDebug = &theCpuDebug;

// Resolved on each call, so a view without a record of its own follows CurrentCpuState if that
// pointer changes.
CpuState *CpuDebugAccess::State() const { return cpu_ ? cpu_ : CurrentCpuState; }

// Returns one shared buffer that the next call overwrites. The address is checked before anything
// is read from it, and an invalid one yields "-".
const char *CpuDebugAccess::Disassemble(uint32_t address) {
    static char text[256];
    if (!IsValidGuestAddress(address)) {
        strcpy(text, "-");
        return text;
    }
    DisassembleOpcode(ReadGuestOpcodeNoReplace(address), address, text, false);
    return text;
}

int CpuDebugAccess::InstructionSize() { return 4; }

bool CpuDebugAccess::IsAlive() {
    // Read once, so both comparisons judge the same state even if it changes meanwhile.
    const CoreRunState state = CurrentCoreState;
    return IsEmulatorRunning() && state != CoreRunState::PowerDown && state != CoreRunState::Faulted;
}

bool CpuDebugAccess::IsBreakpoint(uint32_t address) { return HasEnabledBreakpoint(address); }

void CpuDebugAccess::SetBreakpoint(uint32_t address) { SetCodeBreakpoint(address, false); }

void CpuDebugAccess::ClearBreakpoint(uint32_t address) { ClearCodeBreakpoint(address); }

void CpuDebugAccess::BreakpointsChanged() {}

// Only an enabled breakpoint counts as present; a disabled one takes the same path as none at all.
void CpuDebugAccess::ToggleBreakpoint(uint32_t address) {
    if (HasEnabledBreakpoint(address))
        ClearCodeBreakpoint(address);
    else
        SetCodeBreakpoint(address, false);
}

uint32_t CpuDebugAccess::ReadMemory(uint32_t address) { return ReadGuestInstruction(address, false); }

uint32_t CpuDebugAccess::GetPC() { return State()->pc; }

void CpuDebugAccess::SetPC(uint32_t value) { State()->pc = value; }

void CpuDebugAccess::Step() {}

void CpuDebugAccess::RunToBreakpoint() {}

// Colours repeat every six functions, so number 7 gets the second one; an address outside any
// function is white.
uint32_t CpuDebugAccess::GetColor(uint32_t address) {
    const int number = CurrentSymbolTable->FunctionNumberAt(address);
    if (number < 0)
        return 0xFFFFFF;
    return kFunctionColors[number % 6];
}

std::string CpuDebugAccess::GetDescription(uint32_t address) { return CurrentSymbolTable->DescribeAddress(address); }

// The context lives only for this call. It lets the compiler resolve register names and labels
// against this CPU.
bool CpuDebugAccess::ParseExpression(const char *text, CompiledExpression &expression) {
    CpuExpressionContext context(this);
    return CompileExpression(text, context, expression);
}

bool CpuDebugAccess::EvaluateExpression(const CompiledExpression &expression, uint32_t &value) {
    CpuExpressionContext context(this);
    // The leading :: is needed because the member of the same name hides the free function.
    return ::EvaluateExpression(expression, context, value);
}

uint32_t CpuDebugAccess::GetHi() { return State()->hi; }

uint32_t CpuDebugAccess::GetLo() { return State()->lo; }

void CpuDebugAccess::SetHi(uint32_t value) { State()->hi = value; }

void CpuDebugAccess::SetLo(uint32_t value) { State()->lo = value; }

const char *CpuDebugAccess::GetName() { return "R4"; }

int CpuDebugAccess::GetMemoryOffset() { return 0; }

uint32_t CpuDebugAccess::GetGPR32Value(int reg) { return InRange(reg, kGprCount) ? State()->r[reg] : 0; }

void CpuDebugAccess::StepOver() {}

void CpuDebugAccess::StepOut() {}

uint32_t CpuDebugAccess::GetProgramCounter() { return State()->pc; }

void CpuDebugAccess::SetProgramCounter(uint32_t value) { State()->pc = value; }

uint32_t CpuDebugAccess::GetRA() { return State()->r[31]; }

void CpuDebugAccess::DisassembleWord(uint32_t op, uint32_t, int, char *out, size_t outSize) {
    if (out && outSize > 0)
        snprintf(out, outSize, "[%08x] UNKNOWN", op);
}

int CpuDebugAccess::GetNumCategories() { return 3; }

int CpuDebugAccess::GetNumRegsInCategory(int category) {
    return category >= CPU_CATEGORY_GPR && category <= CPU_CATEGORY_VFPU ? 32 : 0;
}

const char *CpuDebugAccess::GetCategoryName(int category) {
    switch (category) {
    case CPU_CATEGORY_GPR:
        return "GPR";
    case CPU_CATEGORY_FPU:
        return "FPU";
    case CPU_CATEGORY_VFPU:
        return "VFPU";
    default:
        return "???";
    }
}

// Names that must be formatted rotate through four buffers, so up to four results can be used
// together, as in one print call; a fifth call may overwrite the first. Each call uses up a slot,
// even when it returns a constant string. VFPU indices are printed in hex, so 31 becomes "v01f".
const char *CpuDebugAccess::GetRegName(int category, int index) {
    static char names[4][16];
    static int next = 0;
    char *out = names[next];
    next = (next + 1) & 3;
    if (!ValidRegister(category, index))
        return "???";
    switch (category) {
    case CPU_CATEGORY_GPR:
        return kGprNames[index];
    case CPU_CATEGORY_FPU:
        snprintf(out, 16, "f%i", index);
        return out;
    default:
        snprintf(out, 16, "v%03x", index);
        return out;
    }
}

// A null or zero-sized buffer is left untouched, and longer text is cut to fit.
void CpuDebugAccess::PrintRegValue(int category, int index, char *out, size_t outSize) {
    if (!out || outSize == 0)
        return;
    if (!ValidRegister(category, index)) {
        snprintf(out, outSize, "???");
        return;
    }
    switch (category) {
    case CPU_CATEGORY_GPR:
        snprintf(out, outSize, "%08X", State()->r[index]);
        break;
    case CPU_CATEGORY_FPU:
        snprintf(out, outSize, "%f", static_cast<double>(State()->f[index]));
        break;
    default:
        snprintf(out, outSize, "N/A");
        break;
    }
}

// Returns raw bits, not a converted number: an FPU register holding 1.0 gives 0x3F800000. An
// invalid category or index reads as 0, which cannot be told from a register that holds 0.
uint32_t CpuDebugAccess::GetRegValue(int category, int index) {
    if (!ValidRegister(category, index))
        return 0;
    switch (category) {
    case CPU_CATEGORY_GPR:
        return State()->r[index];
    case CPU_CATEGORY_FPU:
        return State()->fi[index];
    default:
        // VFPU values are stored in another order than they are numbered, so the index must be
        // translated here and in SetRegValue alike.
        return State()->vi[voffset[index]];
    }
}

void CpuDebugAccess::SetRegValue(int category, int index, uint32_t value) {
    if (!ValidRegister(category, index))
        return;
    switch (category) {
    case CPU_CATEGORY_GPR:
        // Register 0 reads as zero on MIPS, so a write to it is dropped.
        if (index != 0)
            State()->r[index] = value;
        break;
    case CPU_CATEGORY_FPU:
        State()->fi[index] = value;
        break;
    default:
        State()->vi[voffset[index]] = value;
        break;
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Compares with the formatted text and ignores case, so "R5" matches "r%d" for 5 but "r05" does
// not.
bool Matches(const char *name, const char *format, int n) {
    char candidate[16];
    snprintf(candidate, sizeof(candidate), format, n);
    return strcasecmp(name, candidate) == 0;
}

}  // namespace

// Tries every spelling of every register in turn. A GPR's reference is its plain index, so "a0"
// and "r4" both give 4; the other kinds add a base that marks the register file and the view. GPR
// names are tested before VFPU ones: "v0" is GPR 2, while VFPU register 0 is written "v000".
bool CpuExpressionContext::ParseReference(const char *name, uint32_t &reference) {
    for (int n = 0; n < kGprCount; n++) {
        if (Matches(name, "r%d", n) || strcasecmp(name, cpu_->GetRegName(CPU_CATEGORY_GPR, n)) == 0) {
            reference = static_cast<uint32_t>(n);
            return true;
        }
        if (Matches(name, "f%d", n)) {
            reference = CPU_REF_FPU_FLOAT + n;
            return true;
        }
        // Names the same register as the "f" form but marks its bits to be taken as an integer.
        if (Matches(name, "fi%d", n)) {
            reference = CPU_REF_FPU_INT + n;
            return true;
        }
    }
    for (int n = 0; n < kVfpuCount; n++) {
        if (strcasecmp(name, cpu_->GetRegName(CPU_CATEGORY_VFPU, n)) == 0) {
            reference = CPU_REF_VFPU_FLOAT + n;
            return true;
        }
        if (Matches(name, "vi%d", n)) {
            reference = CPU_REF_VFPU_INT + n;
            return true;
        }
    }
    if (strcasecmp(name, "pc") == 0) {
        reference = CPU_REF_PC;
        return true;
    }
    if (strcasecmp(name, "hi") == 0) {
        reference = CPU_REF_HI;
        return true;
    }
    if (strcasecmp(name, "lo") == 0) {
        reference = CPU_REF_LO;
        return true;
    }
    return false;
}

bool CpuExpressionContext::ParseSymbol(const char *name, uint32_t &value) {
    return CurrentSymbolTable->LabelAddressByName(name, value);
}

// Undoes the numbering of ParseReference. Float and integer references to one register return the
// same bits; GetReferenceType tells the evaluator how to read them.
uint32_t CpuExpressionContext::GetReferenceValue(uint32_t reference) {
    if (reference < 32)
        return cpu_->GetRegValue(CPU_CATEGORY_GPR, static_cast<int>(reference));
    if (reference == CPU_REF_PC)
        return cpu_->GetProgramCounter();
    if (reference == CPU_REF_HI)
        return cpu_->GetHi();
    if (reference == CPU_REF_LO)
        return cpu_->GetLo();
    // Clearing both view marks leaves the bare index. A reference of another kind stays at 32 or
    // above and falls through to the VFPU test.
    const uint32_t fpu = reference & ~(CPU_REF_FPU_FLOAT | CPU_REF_FPU_INT);
    if (fpu < 32)
        return cpu_->GetRegValue(CPU_CATEGORY_FPU, static_cast<int>(fpu));
    const uint32_t vfpu = reference & ~(CPU_REF_VFPU_FLOAT | CPU_REF_VFPU_INT);
    if (vfpu < 128)
        return cpu_->GetRegValue(CPU_CATEGORY_VFPU, static_cast<int>(vfpu));
    return 0xFFFFFFFF;
}

ExpressionValueType CpuExpressionContext::GetReferenceType(uint32_t reference) {
    if (reference & (CPU_REF_FPU_FLOAT | CPU_REF_VFPU_FLOAT))
        return ExpressionValueType::Float;
    return ExpressionValueType::Integer;
}

// On failure value is left as it was, and the message is written only if the caller supplied a
// buffer.
bool CpuExpressionContext::GetMemoryValue(uint32_t address, uint32_t size, uint32_t &value, char *error,
                                          size_t errorSize) {
    if (size != 1 && size != 2 && size != 4) {
        if (error && errorSize > 0)
            snprintf(error, errorSize, "Invalid memory access size %d", static_cast<int>(size));
        return false;
    }
    // The size test above also rules out a division by zero here. Address 0x1002 passes for size 2
    // but fails for size 4, with a remainder of 2.
    if (address % size != 0) {
        if (error && errorSize > 0)
            snprintf(error, errorSize, "Invalid memory access (unaligned)");
        return false;
    }
    switch (size) {
    case 1:
        value = ReadGuestU8(address);
        break;
    case 2:
        value = ReadGuestU16(address);
        break;
    default:
        value = ReadGuestU32(address);
        break;
    }
    return true;
}
