#pragma once

// The CPU as a debugger front end sees it: registers by category, memory and code, breakpoints,
// colours and descriptions of addresses, and expressions over registers, symbols and memory.
//
// The front end calls through the virtual operations in their declared order, so the order is
// fixed. The operations are meant for a core that is stepping; the returned texts live in
// static buffers and are not for several threads at once.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/util/ExpressionParser.h"

struct CpuState;

// Register categories.
enum CpuRegisterCategory : int {
    CPU_CATEGORY_GPR = 0,
    CPU_CATEGORY_FPU = 1,
    CPU_CATEGORY_VFPU = 2,
};

class CpuDebugAccess {
public:
    // A null state follows CurrentCpuState, so that the process-wide view is usable before any
    // constructor has run.
    constexpr explicit CpuDebugAccess(CpuState *cpu = nullptr) : cpu_(cpu) {}
    CpuDebugAccess(const CpuDebugAccess &) = delete;
    CpuDebugAccess &operator=(const CpuDebugAccess &) = delete;

    // The op at a valid address, tabs kept, in one shared buffer; "-" for an invalid address.
    virtual const char *Disassemble(uint32_t address);
    virtual int InstructionSize();
    // The emulation runs and the core is neither powered down nor faulted.
    virtual bool IsAlive();
    virtual bool IsBreakpoint(uint32_t address);
    virtual void SetBreakpoint(uint32_t address);
    virtual void ClearBreakpoint(uint32_t address);
    // The breakpoint list tells the code translator itself; nothing to do here.
    virtual void BreakpointsChanged();
    virtual void ToggleBreakpoint(uint32_t address);
    // The instruction word, code-translator blocks resolved, replacements kept.
    virtual uint32_t ReadMemory(uint32_t address);
    virtual uint32_t GetPC();
    virtual void SetPC(uint32_t value);
    // Stepping belongs to the run loop, which lies outside the core: both do nothing.
    virtual void Step();
    virtual void RunToBreakpoint();
    // Background colour (0xRRGGBB) of an address in a code view: white outside any function,
    // otherwise one of six tints by the function's number.
    virtual uint32_t GetColor(uint32_t address);
    virtual std::string GetDescription(uint32_t address);
    // Against this CPU; after a failure GetExpressionError tells why.
    virtual bool ParseExpression(const char *text, CompiledExpression &expression);
    virtual bool EvaluateExpression(const CompiledExpression &expression, uint32_t &value);
    virtual uint32_t GetHi();
    virtual uint32_t GetLo();
    virtual void SetHi(uint32_t value);
    virtual void SetLo(uint32_t value);
    virtual const char *GetName();
    // Addresses are shown as they are: no offset.
    virtual int GetMemoryOffset();
    // 0 for an index outside 0-31.
    virtual uint32_t GetGPR32Value(int reg);
    // Also the run loop's: both do nothing.
    virtual void StepOver();
    virtual void StepOut();
    virtual uint32_t GetProgramCounter();
    virtual void SetProgramCounter(uint32_t value);
    virtual uint32_t GetRA();
    // This CPU decodes its ops with Disassemble; a lone word is only shown as "[%08x] UNKNOWN".
    virtual void DisassembleWord(uint32_t op, uint32_t pc, int alignment, char *out, size_t outSize);

    virtual int GetNumCategories();
    // 32 for each category, 0 for an unknown one.
    virtual int GetNumRegsInCategory(int category);
    // "GPR", "FPU", "VFPU"; "???" for an unknown category.
    virtual const char *GetCategoryName(int category);
    // "zero" ... "ra", "f%i", "v%03x"; "???" for an unknown category or an index out of range.
    // The FPU and VFPU names rotate over four buffers: a name stays valid for four more calls.
    virtual const char *GetRegName(int category, int index);
    // GPR "%08X", FPU "%f", VFPU "N/A"; "???" for an unknown category or an index out of range.
    virtual void PrintRegValue(int category, int index, char *out, size_t outSize);
    // Raw bits; a VFPU index is a register number. 0 for an unknown category or a bad index.
    virtual uint32_t GetRegValue(int category, int index);
    // Raw bits; the zero register and bad indices are left alone.
    virtual void SetRegValue(int category, int index, uint32_t value);

    virtual ~CpuDebugAccess() = default;

private:
    CpuState *State() const;

    CpuState *cpu_;
};

// The process-wide view over CurrentCpuState, set from load time on. The disassembler names
// general and FPU registers through it.
extern CpuDebugAccess *CurrentCpuDebug;

// Reference numbers of expression tokens that name registers.
enum CpuExpressionReference : uint32_t {
    CPU_REF_PC = 32,
    CPU_REF_HI = 33,
    CPU_REF_LO = 34,
    CPU_REF_FPU_FLOAT = 0x1000,   // + FPU register
    CPU_REF_FPU_INT = 0x2000,     // + FPU register
    CPU_REF_VFPU_FLOAT = 0x4000,  // + VFPU register number
    CPU_REF_VFPU_INT = 0x8000,    // + VFPU register number
};

// What the expression parser asks of the CPU, for one compile or evaluation.
class CpuExpressionContext final : public ExpressionContext {
public:
    explicit CpuExpressionContext(CpuDebugAccess *cpu) : cpu_(cpu) {}

    // Register names ignoring case: "r0"-"r31", the general names, "f0"-"f31" (as float),
    // "fi0"-"fi31" (as integer), "v000"-"v07f" (as float), "vi0"-"vi127" (as integer), "pc",
    // "hi", "lo".
    bool ParseReference(const char *name, uint32_t &reference) override;
    // An active label of that name ignoring case.
    bool ParseSymbol(const char *name, uint32_t &value) override;
    uint32_t GetReferenceValue(uint32_t reference) override;
    ExpressionValueType GetReferenceType(uint32_t reference) override;
    // 1, 2 or 4 bytes at an address aligned to the size.
    bool GetMemoryValue(uint32_t address, uint32_t size, uint32_t &value, char *error, size_t errorSize) override;

private:
    CpuDebugAccess *cpu_;
};
