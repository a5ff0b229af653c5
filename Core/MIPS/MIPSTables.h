#pragma once

// The decode tables: one fixed tree of tables that turns a 32-bit op word into its
// instruction row (name, interpreter, disassembler, compile operation, info flags).

#include <bit>
#include <cstdint>
#include <cstring>

#include "Core/MIPS/CodeTranslator.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"

using MIPSInterpretFunc = void (*)(uint32_t op);
// Writes one NUL-terminated line; the buffer holds at least 256 bytes.
using MIPSDisFunc = void (*)(uint32_t op, char *out);

// Info flags of an instruction row. Bits 0-2 are the condition kind of branches and
// conditional moves, bits 0-3 the access kind of memory rows; the rest are single bits.
enum : uint64_t {
    IS_CONDITIONAL_MASK = 0x7,
    CONDTYPE_EQ = 1,
    CONDTYPE_NE = 2,
    CONDTYPE_LEZ = 3,
    CONDTYPE_GTZ = 4,
    CONDTYPE_LTZ = 5,
    CONDTYPE_GEZ = 6,

    MEMTYPE_MASK = 0xF,
    MEMTYPE_BYTE = 1,
    MEMTYPE_HWORD = 2,
    MEMTYPE_WORD = 3,
    MEMTYPE_FLOAT = 4,
    MEMTYPE_VQUAD = 5,

    IS_CONDMOVE = 0x8,
    DELAYSLOT = 0x10,
    BAD_INSTRUCTION = 0x20,
    LIKELY = 0x40,
    IS_CONDBRANCH = 0x80,
    IS_JUMP = 0x100,
    IN_RS = 0x200,
    IN_RS_ADDR = 0x400,
    IN_RS_SHIFT = 0x800,
    IN_RT = 0x1000,
    IN_SA = 0x2000,
    IN_IMM16 = 0x4000,
    IN_IMM26 = 0x8000,
    IN_MEM = 0x10000,
    IN_OTHER = 0x20000,
    IN_FPUFLAG = 0x40000,
    IN_VFPU_CC = 0x80000,
    OUT_RT = 0x100000,
    OUT_RD = 0x200000,
    OUT_RA = 0x400000,
    OUT_MEM = 0x800000,
    OUT_OTHER = 0x1000000,
    OUT_FPUFLAG = 0x2000000,
    OUT_VFPU_CC = 0x4000000,
    IS_VFPU_ARITH = 0x8000000,
    IS_VFPU_MEM = 0x10000000,
    IS_VFPU = 0x20000000,
    IS_FPU = 0x40000000,
    RUNBLOCK_BIT = 0x80000000,
    IN_FS = 0x100000000ULL,
    IN_FT = 0x200000000ULL,
    IN_LO = 0x400000000ULL,
    IN_HI = 0x800000000ULL,
    OUT_FD = 0x1000000000ULL,
    OUT_FS = 0x2000000000ULL,
    OUT_LO = 0x4000000000ULL,
    OUT_HI = 0x8000000000ULL,
    OUT_FT = 0x40000000000ULL,
};

// One slot of a table.
struct OpcodeEntry {
    int32_t subTable;  // >= 0: inner node; -1: instruction row; -2: invalid slot
    const char *name;
    CompileOp compile;  // null in invalid slots, inner nodes and RetKrnl
    MIPSDisFunc disassemble;
    MIPSInterpretFunc interpret;  // null for rows without one
    uint64_t flags;
};

// The slot an op selects in a table is (op >> shift) & mask.
struct OpcodeEncoding {
    uint8_t shift;
    uint32_t mask;
};

// The registry of sub-tables, numbered 0 (the root table) to 26. Numbers 13 and 26 are unused
// and have no slots; no slot names them.
constexpr int kOpcodeTableCount = 27;

struct OpcodeTableInfo {
    const OpcodeEntry *slots;  // null for an unused number
    uint32_t slotCount;        // encoding.mask + 1, or 0
    OpcodeEncoding encoding;
};

// A number outside [0, kOpcodeTableCount) gives an empty table, like the unused numbers.
const OpcodeTableInfo &GetOpcodeTable(int number);

// Null when the op decodes to an invalid slot.
const OpcodeEntry *LookupOpcodeEntry(uint32_t op);
// "unk" without a row.
const char *GetOpcodeName(uint32_t op);
// BAD_INSTRUCTION alone without a row.
uint64_t GetOpcodeFlags(uint32_t op);

// Op 0 is "nop"; an op without a row is "no instruction :(". The buffer holds 256 bytes.
void DisassembleOpcode(uint32_t op, uint32_t address, char *out, bool tabsToBlanks);
// One shared buffer: the next call overwrites it; not for concurrent use.
const char *DisassembleAt(uint32_t address);

// Executes one op on the current CPU state; the handler advances PC. An op without a handler
// is logged, reported and alerted, then skipped.
void InterpretOpcode(uint32_t op);

// A row's own handler (MIPSInt.h): takes the CPU state and PC, and returns the new PC for the
// caller to store.
using RowInterpretFunc = uint32_t (*)(CpuState *c, uint32_t op, uint32_t pc);

namespace decode_cache_detail {

// One slot per word of main RAM (mirrors share it): the word that was decoded and the handler
// the tables gave for it, or the row's own handler when it has one. A slot is trusted only
// while its word is still the one in memory, so the cache needs no invalidation and cannot go
// stale.
struct DecodedOp {
    // kRow: a row handler that leaves PC on the next op; kBranchRow: one of a branch or jump,
    // which may set the delay-slot flag. Kind bit 1 is set in these two alone, bit 0 tells them
    // apart.
    enum Kind : uint64_t { kEmpty, kFamily, kRow, kBranchRow };
    // The word, then the kind; above them, for a row handler, its place in RowHandlers()
    // (MIPSInt.h) plus one, by which a run loop may dispatch without the pointer (0 without a
    // row handler).
    static constexpr uint64_t Key(uint32_t op, Kind kind) { return op | (kind << 32); }
    static constexpr uint64_t kRowBit = uint64_t{2} << 32;
    static constexpr uint64_t kBranchBit = uint64_t{1} << 32;
    static constexpr int kRowShift = 40;
    // The slot's word is op and it holds a row handler.
    static constexpr bool IsRowFor(uint64_t key, uint32_t op) {
        return static_cast<uint32_t>(key) == op && (key & kRowBit) != 0;
    }
    uint64_t key;
    union {
        MIPSInterpretFunc interpret;  // kFamily: the row's handler from the tables
        RowInterpretFunc row;         // kRow, kBranchRow: the row's own handler
    };
};
static_assert(DecodedOp::IsRowFor(DecodedOp::Key(7, DecodedOp::kRow), 7) &&
              DecodedOp::IsRowFor(DecodedOp::Key(7, DecodedOp::kBranchRow), 7) &&
              !DecodedOp::IsRowFor(DecodedOp::Key(7, DecodedOp::kFamily), 7) &&
              !DecodedOp::IsRowFor(DecodedOp::Key(7, DecodedOp::kEmpty), 7) &&
              (DecodedOp::Key(0, DecodedOp::kBranchRow) & DecodedOp::kBranchBit) != 0 &&
              (DecodedOp::Key(0, DecodedOp::kRow) & DecodedOp::kBranchBit) == 0);
extern DecodedOp *slots;
extern uint32_t coveredBytes;  // the RAM size the slots cover

// Decodes through the tables, fills the slot and runs the op; returns PC after it.
uint32_t InterpretAndRemember(uint32_t address, uint32_t offset, uint32_t op);
// Everything outside main RAM, or not a word boundary.
uint32_t InterpretUncached(uint32_t address);

}  // namespace decode_cache_detail

// Executes the op at the address, which is PC, and returns PC after it: the same as
// InterpretOpcode(ReadGuestInstruction(address, false)). In main RAM the table walk is done once
// per address and redone only when the word stored there is no longer the one it was done for,
// so guest code changed by any writer (stores, copies, host pointers, the replacement installer)
// is decoded afresh without being announced. Inline: it is the run loop's whole dispatch.
inline uint32_t InterpretOpcodeAtPc(uint32_t address) {
    using namespace decode_cache_detail;
    // The RAM part of the validity rule (both mirror bits set is address >= 0xC0000000), for
    // an aligned word: rotated, an unaligned offset is beyond any RAM size.
    const uint32_t offset = (address & 0x3FFFFFFF) - kGuestRamBase;
    const uint32_t index = std::rotr(offset, 2);
    if (index < GuestRamSize / 4 && address < 0xC0000000) [[likely]] {
        uint32_t op;
        memcpy(&op, GuestMemoryBase + address, 4);
        if (index < coveredBytes / 4) [[likely]] {
            const DecodedOp &slot = slots[index];
            if (DecodedOp::IsRowFor(slot.key, op)) [[likely]]
                return CurrentCpuState->pc = slot.row(CurrentCpuState, op, address);
            if (slot.key == DecodedOp::Key(op, DecodedOp::kFamily)) {
                slot.interpret(op);
                return CurrentCpuState->pc;
            }
        }
        return InterpretAndRemember(address, offset, op);
    }
    return InterpretUncached(address);
}

// The same, for callers that read PC themselves.
inline void InterpretOpcodeAt(uint32_t address) {
    InterpretOpcodeAtPc(address);
}

// The least run loop the handlers expect, without scheduling: executes ops from PC, each as
// InterpretOpcodeAtPc does; after an op that ran in a delay slot (the flag set before and after
// it) goes on at nextPC and clears the flag; takes one cycle per op off the down-counter. Stops
// after maxOps ops or when PC reaches stopPc (the op there is not executed); returns the number
// of ops executed.
int InterpretOps(int maxOps, uint32_t stopPc);

// Guest address of the op being disassembled; formatters read it for branch targets.
extern uint32_t DisassemblyAddress;
