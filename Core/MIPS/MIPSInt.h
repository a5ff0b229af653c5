#pragma once

// The interpreter's family handlers for the integer, Allegrex, FPU and system instructions.
// Each takes the op word, works on the current CPU state and advances PC itself.

#include <cstdint>
#include <span>

void InterpretJump(uint32_t op);            // j jal
void InterpretRegisterJump(uint32_t op);    // jr jalr
void InterpretBranch(uint32_t op);          // beq bne blez bgtz and their likely forms
void InterpretRegImmBranch(uint32_t op);    // bltz bgez bltzl bgezl bltzal bgezal bltzall bgezall
void InterpretFpuBranch(uint32_t op);       // bc1f bc1t bc1fl bc1tl
void InterpretVfpuBranch(uint32_t op);      // bvf bvt bvfl bvtl
void InterpretImmediateAlu(uint32_t op);    // addi addiu slti sltiu andi ori xori lui
void InterpretRegisterAlu(uint32_t op);     // movz movn add addu sub subu and or xor nor slt sltu max min
void InterpretShift(uint32_t op);           // sll srl sra sllv srlv srav (with rotr, rotrv)
void InterpretCountLeading(uint32_t op);    // clz clo
void InterpretHiLo(uint32_t op);            // mfhi mthi mflo mtlo mult multu div divu madd maddu msub msubu
void InterpretBitField(uint32_t op);        // ext ins
void InterpretByteSwap(uint32_t op);        // wsbh wsbw
void InterpretSignExtendReverse(uint32_t op);  // seb seh bitrev
void InterpretLoadStore(uint32_t op);       // lb lh lwl lw lbu lhu lwr sb sh swl sw swr
void InterpretLinkedAccess(uint32_t op);    // ll sc

void InterpretFpuLoadStore(uint32_t op);    // lwc1 swc1
void InterpretFpuMove(uint32_t op);         // mfc1 cfc1 mtc1 ctc1
void InterpretFpuThreeOp(uint32_t op);      // add.s sub.s mul.s div.s
void InterpretFpuTwoOp(uint32_t op);        // sqrt.s abs.s mov.s neg.s round/trunc/ceil/floor.w.s cvt.w.s cvt.s.w
void InterpretFpuCompare(uint32_t op);      // the sixteen c.cond rows
void InterpretSyscall(uint32_t op);
void InterpretBreak(uint32_t op);
void InterpretCache(uint32_t op);
void InterpretInterruptOp(uint32_t op);     // dis.int
void InterpretInterruptControl(uint32_t op);  // mfic mtic
void InterpretEmuhack(uint32_t op);         // RUNBLOCK RetKrnl CallRepl

// Only advances PC (sync, vflush).
void InterpretNoOp(uint32_t op);

// Exponent all ones and a non-zero mantissa.
bool FloatIsNaN(float value);
// The nearest integral value, ties to the even neighbour.
double RoundHalfToEven(double value);

// A handler for one row of the decode tables that does what the row's family handler does for
// any op of that row, without the family's second dispatch on the op's fields. The decode cache
// runs it in place of the family handler, on c, the current CPU state. pc is the current PC; it
// returns the new one, and the caller stores it: the CPU state's PC is left as it was, except
// where the family handler ran.
struct CpuState;
using RowInterpretFunc = uint32_t (*)(CpuState *c, uint32_t op, uint32_t pc);  // as in MIPSTables.h
struct RowHandler {
    const char *name;               // the row's name
    void (*family)(uint32_t op);    // the row's own handler
    RowInterpretFunc handler;
};
std::span<const RowHandler> RowHandlers();

// The decode cache's stretch of ops whose slots hold a row handler, for InterpretOps
// (MIPSTables.h): runs them from pc as the run loop would, one less in left each, while
// left > 0 and PC is not stopPc, with every row handler inlined in threaded code. It stops at
// anything else (a slot that is empty, stale or of a family handler, code outside main RAM, a
// jump in a delay slot) and returns the PC there, which it has also stored. It books no cycles.
uint32_t RunRowStretch(uint32_t pc, int &left, uint32_t stopPc);
