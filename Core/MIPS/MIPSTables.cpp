/*
 * Decodes a guest instruction word by walking a tree of constant tables, from its top six bits
 * down to a row, then names, prints or executes the op through that row. LookupOpcodeEntry does
 * the walk for the name, flag, disassembly and interpreter calls alike, and its null result means
 * that no row exists. InterpretOps is the run loop: it lets RunRowStretch go as far as it can,
 * then puts the op that ended the stretch through the whole dispatch. InterpretAndRemember stores
 * the handler it finds in a slot per word of guest RAM. Execution shares one state,
 * CurrentCpuState, whose pc tells where to go on.
 */
#include "Core/MIPS/MIPSTables.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <unordered_map>

#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSDis.h"
#include "Core/MIPS/MIPSInt.h"
#include "Core/MIPS/MIPSIntVFPU.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "common/MemoryUtil.h"
#include "common/MsgHandler.h"

// Address of the instruction being printed. Both disassembly functions set it before they call a
// row's handler, because the handler gets just the op word and the text buffer and has no other
// way to learn where the op sits. A zero word is printed as nop before this is set, so the value
// then stays that of an earlier op.
uint32_t DisassemblyAddress = 0;

namespace {

// The tables are built at compile time; a slot given twice or outside its table stops the
// build here (calling a non-constexpr function inside a constant evaluation is ill-formed).
void SlotGivenTwiceOrOutOfRange() {}

// The subTable field tells three kinds of slot apart: -2 is no instruction, -1 is a row with its
// handlers, and zero or more is the number of the table to go on with.
constexpr OpcodeEntry kInvalidSlot = {-2, nullptr, nullptr, nullptr, nullptr, 0};

// Makes an inner node. The number is a position in kTables, so it has to follow that array's
// order.
constexpr OpcodeEntry Sub(int32_t table) {
    return {table, nullptr, nullptr, nullptr, nullptr, 0};
}

// Makes a leaf. A null interpret pointer is allowed and sends the op to InterpretUnknown; the name
// must not be null, since RowHandlerOf compares it with strcmp.
constexpr OpcodeEntry Row(const char *name, CompileOp compile, MIPSDisFunc dis,
                          MIPSInterpretFunc interpret, uint64_t flags) {
    return {-1, name, compile, dis, interpret, flags};
}

// One slot, or a run of slots that hold the same entry (operand bits in the selector).
struct Slot {
    // Left implicit so that a braced pair such as {0, Sub(1)} turns into a Slot inside the
    // initializer list.
    constexpr Slot(int index, const OpcodeEntry &e) : first(index), last(index), entry(e) {}
    // The range includes both ends: {16, 31, Sub(6)} fills 16 slots.
    constexpr Slot(int from, int to, const OpcodeEntry &e) : first(from), last(to), entry(e) {}
    int first;
    int last;
    OpcodeEntry entry;
};

// Expands the short slot list into a full array of N entries indexed directly by the selector
// bits, so a lookup needs no search. Slots that the list doesn't name stay invalid.
template <size_t N>
constexpr std::array<OpcodeEntry, N> Build(std::initializer_list<Slot> slots) {
    std::array<OpcodeEntry, N> table{};
    // The value-initialized array has subTable 0 everywhere, which would read as an inner node
    // leading back to the root. The fill has to come before the slots are placed, also because the
    // duplicate test below looks for -2.
    for (OpcodeEntry &e : table)
        e = kInvalidSlot;
    for (const Slot &s : slots) {
        for (int i = s.first; i <= s.last; i++) {
            // The two range tests come first so that table[i] isn't read outside the array. A slot
            // that no longer holds -2 was already given: {0, 3, a} followed by {3, b} fails at i =
            // 3.
            if (i < 0 || i >= static_cast<int>(N) || table[i].subTable != -2)
                SlotGivenTwiceOrOutOfRange();
            table[i] = s.entry;
        }
    }
    return table;
}

// Gives the pointer to a CodeTranslator member function for the compile column. It is undefined
// again after the last table, together with the row macros.
#define OP(name) &CodeTranslator::name

// Flag groups shared by several rows.
constexpr uint64_t kImmAlu = OUT_RT | IN_IMM16 | IN_RS;
// rs is flagged twice, as a register that is read and as the base of an address. The access size
// isn't part of the group; the rows add it as MEMTYPE_ bits.
constexpr uint64_t kLoad = OUT_RT | IN_MEM | IN_IMM16 | IN_RS_ADDR | IN_RS;
// Here rt is the value to store and so an input, where kLoad has it as the output.
constexpr uint64_t kStore = OUT_MEM | IN_IMM16 | IN_RT | IN_RS_ADDR | IN_RS;
// The variable shifts use this too and add IN_RS_SHIFT, since their rs is a shift count.
constexpr uint64_t kRegAlu = OUT_RD | IN_RT | IN_RS;
// DELAYSLOT has an effect beyond description: InterpretAndRemember reads it to choose between
// kBranchRow and kRow for the slot it fills. A new branch or jump row without it would be
// remembered as a plain op.
constexpr uint64_t kBranchTwoReg = IN_IMM16 | IN_RT | IN_RS | IS_CONDBRANCH | DELAYSLOT;
// For compares against zero, which leave rt out of the inputs. In the REGIMM rows the rt bits
// choose the instruction instead of a register.
constexpr uint64_t kBranchOneReg = IN_IMM16 | IN_RS | IS_CONDBRANCH | DELAYSLOT;
// HI and LO are pure outputs here. The accumulating rows, madd, maddu, msub and msubu, add IN_HI
// and IN_LO because they need the old value.
constexpr uint64_t kMulDiv = OUT_HI | OUT_LO | IN_RT | IN_RS;
// The condition is the FPU compare flag, so no general register is listed as an input. That flag
// ties the branch to the kFpuCompare rows, which write it.
constexpr uint64_t kFpuBranch = IS_FPU | IN_FPUFLAG | IN_IMM16 | IS_CONDBRANCH | DELAYSLOT;
// Three-operand form; kFpu2 below is the same without ft.
constexpr uint64_t kFpu3 = OUT_FD | IN_FT | IN_FS | IS_FPU;
constexpr uint64_t kFpu2 = OUT_FD | IN_FS | IS_FPU;
// A compare writes no FPU register. Its result is the flag that the bc1 branches read.
constexpr uint64_t kFpuCompare = IN_FT | IN_FS | IS_FPU | OUT_FPUFLAG;
// The VFPU counterpart of kFpuBranch: it depends on the condition bits that vcmp writes.
constexpr uint64_t kVfpuBranch = IS_VFPU | IN_VFPU_CC | IN_IMM16 | IS_CONDBRANCH | DELAYSLOT;
// Vector registers have no flag of their own in these groups, so OUT_OTHER stands for the loaded
// register, and IN_OTHER for the stored one in kVfpuStore.
constexpr uint64_t kVfpuLoad = IS_VFPU_MEM | IS_VFPU | OUT_OTHER | IN_MEM | IN_IMM16 | IN_RS_ADDR | IN_RS;
constexpr uint64_t kVfpuStore = IS_VFPU_MEM | IS_VFPU | OUT_MEM | IN_OTHER | IN_IMM16 | IN_RS_ADDR | IN_RS;
// Reads and writes vector state through the broad OTHER flags, so two such ops look dependent on
// each other even when their registers differ.
constexpr uint64_t kVfpuArith = IS_VFPU | IS_VFPU_ARITH | OUT_OTHER | IN_OTHER;
// Without IN_OTHER, as these ops make their value from nothing but the op word. The immediate rows
// add IN_IMM16.
constexpr uint64_t kVfpuInit = IS_VFPU | IS_VFPU_ARITH | OUT_OTHER;
// Same inputs and outputs as kVfpuArith but without IS_VFPU_ARITH, which leaves the op out of
// whatever is selected by that flag.
constexpr uint64_t kVfpuOther = IS_VFPU | OUT_OTHER | IN_OTHER;
// A block marker stands for any op: every flag of the low word, so nothing is moved across it.
constexpr uint64_t kRunBlock = 0xFFFFFFFF;

// Rows the interpreter does not execute: they go the unknown-instruction way.
#define GENERIC_ROW(name, flags) Row(name, OP(CompileGeneric), DisGeneric, nullptr, flags)

// Indexed by the top six bits of the op. Selectors 19, 29, 30, 39, 44, 45, 51 and 59 are absent
// and decode to nothing. lwl and lwr add IN_RT to the load flags because they replace part of rt
// and keep the rest; sc adds OUT_RT because it stores rt and then writes its success value there.
// The likely branches share the handlers of the plain ones and differ by LIKELY, so the handler
// has to tell them apart from the op word.
constexpr auto kRoot = Build<64>({
    {0, Sub(1)},   // SPECIAL
    {1, Sub(4)},   // REGIMM
    {2, Row("j", OP(CompileJump), DisJump, InterpretJump, IN_IMM26 | IS_JUMP | DELAYSLOT)},
    {3, Row("jal", OP(CompileJump), DisJump, InterpretJump, OUT_RA | IN_IMM26 | IS_JUMP | DELAYSLOT)},
    {4, Row("beq", OP(CompileBranch), DisBranchTwoReg, InterpretBranch, kBranchTwoReg | CONDTYPE_EQ)},
    {5, Row("bne", OP(CompileBranch), DisBranchTwoReg, InterpretBranch, kBranchTwoReg | CONDTYPE_NE)},
    {6, Row("blez", OP(CompileBranch), DisBranchOneReg, InterpretBranch, kBranchOneReg | CONDTYPE_LEZ)},
    {7, Row("bgtz", OP(CompileBranch), DisBranchOneReg, InterpretBranch, kBranchOneReg | CONDTYPE_GTZ)},
    {8, Row("addi", OP(CompileImmediate), DisAddImmediate, InterpretImmediateAlu, kImmAlu)},
    {9, Row("addiu", OP(CompileImmediate), DisAddImmediate, InterpretImmediateAlu, kImmAlu)},
    {10, Row("slti", OP(CompileImmediate), DisImmediateAlu, InterpretImmediateAlu, kImmAlu)},
    {11, Row("sltiu", OP(CompileImmediate), DisImmediateAlu, InterpretImmediateAlu, kImmAlu)},
    {12, Row("andi", OP(CompileImmediate), DisImmediateAlu, InterpretImmediateAlu, kImmAlu)},
    {13, Row("ori", OP(CompileImmediate), DisOri, InterpretImmediateAlu, kImmAlu)},
    {14, Row("xori", OP(CompileImmediate), DisImmediateAlu, InterpretImmediateAlu, kImmAlu)},
    {15, Row("lui", OP(CompileImmediate), DisLui, InterpretImmediateAlu, OUT_RT | IN_IMM16)},
    {16, Sub(5)},  // COP0
    {17, Sub(7)},  // COP1
    {18, Sub(11)},  // COP2
    {20, Row("beql", OP(CompileBranch), DisBranchTwoReg, InterpretBranch, kBranchTwoReg | LIKELY | CONDTYPE_EQ)},
    {21, Row("bnel", OP(CompileBranch), DisBranchTwoReg, InterpretBranch, kBranchTwoReg | LIKELY | CONDTYPE_NE)},
    {22, Row("blezl", OP(CompileBranch), DisBranchOneReg, InterpretBranch, kBranchOneReg | LIKELY | CONDTYPE_LEZ)},
    {23, Row("bgtzl", OP(CompileBranch), DisBranchOneReg, InterpretBranch, kBranchOneReg | LIKELY | CONDTYPE_GTZ)},
    {24, Sub(14)},
    {25, Sub(15)},
    {26, Sub(25)},  // emuhack
    {27, Sub(16)},
    {28, Sub(2)},  // SPECIAL2
    {31, Sub(3)},  // SPECIAL3
    {32, Row("lb", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | MEMTYPE_BYTE)},
    {33, Row("lh", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | MEMTYPE_HWORD)},
    {34, Row("lwl", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | IN_RT | MEMTYPE_WORD)},
    {35, Row("lw", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | MEMTYPE_WORD)},
    {36, Row("lbu", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | MEMTYPE_BYTE)},
    {37, Row("lhu", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | MEMTYPE_HWORD)},
    {38, Row("lwr", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kLoad | IN_RT | MEMTYPE_WORD)},
    {40, Row("sb", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kStore | MEMTYPE_BYTE)},
    {41, Row("sh", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kStore | MEMTYPE_HWORD)},
    {42, Row("swl", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kStore | MEMTYPE_WORD)},
    {43, Row("sw", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kStore | MEMTYPE_WORD)},
    {46, Row("swr", OP(CompileLoadStore), DisLoadStore, InterpretLoadStore, kStore | MEMTYPE_WORD)},
    {47, Row("cache", OP(CompileCache), DisCache, InterpretCache, IN_MEM | IN_IMM16 | IN_RS_ADDR | IN_RS)},
    {48, Row("ll", OP(CompileGeneric), DisGeneric, InterpretLinkedAccess, kLoad | OUT_OTHER | MEMTYPE_WORD)},
    {49, Row("lwc1", OP(CompileFpuLoadStore), DisFpuLoadStore, InterpretFpuLoadStore,
             OUT_FT | IS_FPU | IN_MEM | IN_IMM16 | IN_RS_ADDR | IN_RS | MEMTYPE_FLOAT)},
    {50, Row("lv.s", OP(CompileVfpuLoadStoreSingle), DisVfpuLoadStoreSingle, InterpretVfpuLoadStoreSingle,
             kVfpuLoad | MEMTYPE_FLOAT)},
    {52, Sub(17)},
    {53, Row("lv", OP(CompileVfpuLoadStoreQuad), DisVfpuLoadStoreUnaligned, InterpretVfpuLoadUnaligned,
             kVfpuLoad | MEMTYPE_VQUAD)},
    {54, Row("lv.q", OP(CompileVfpuLoadStoreQuad), DisVfpuLoadStoreQuad, InterpretVfpuLoadStoreQuad,
             kVfpuLoad | MEMTYPE_VQUAD)},
    {55, Sub(20)},
    {56, Row("sc", OP(CompileGeneric), DisGeneric, InterpretLinkedAccess,
             kStore | OUT_RT | IN_OTHER | MEMTYPE_WORD)},
    {57, Row("swc1", OP(CompileFpuLoadStore), DisFpuLoadStore, InterpretFpuLoadStore,
             IN_FT | IS_FPU | OUT_MEM | IN_IMM16 | IN_RS_ADDR | IN_RS | MEMTYPE_FLOAT)},
    {58, Row("sv.s", OP(CompileVfpuLoadStoreSingle), DisVfpuLoadStoreSingle, InterpretVfpuLoadStoreSingle,
             kVfpuStore | MEMTYPE_FLOAT)},
    {60, Sub(21)},
    {61, Row("sv", OP(CompileVfpuLoadStoreQuad), DisVfpuLoadStoreUnaligned, InterpretVfpuStoreUnaligned,
             kVfpuStore | MEMTYPE_VQUAD)},
    {62, Row("sv.q", OP(CompileVfpuLoadStoreQuad), DisVfpuLoadStoreQuad, InterpretVfpuLoadStoreQuad,
             kVfpuStore | MEMTYPE_VQUAD)},
    {63, Row("vflush", OP(CompileNothing), DisVflush, InterpretNoOp, IS_VFPU_MEM | IS_VFPU)},
});

// Indexed by the low six bits once the root selector is 0. The all-zero word therefore decodes to
// sll, and GetOpcodeName(0) gives "sll" although the disassembler prints nop for it. movz and movn
// carry CONDTYPE_EQ and CONDTYPE_NE for their test of rt against zero. The trap rows can be named
// and printed, but with a null interpreter they take the unknown-instruction path when executed.
constexpr auto kSpecial = Build<64>({
    {0, Row("sll", OP(CompileShift), DisShift, InterpretShift, OUT_RD | IN_SA | IN_RT)},
    {2, Row("srl", OP(CompileShift), DisShift, InterpretShift, OUT_RD | IN_SA | IN_RT)},
    {3, Row("sra", OP(CompileShift), DisShift, InterpretShift, OUT_RD | IN_SA | IN_RT)},
    {4, Row("sllv", OP(CompileShift), DisShiftVariable, InterpretShift, kRegAlu | IN_RS_SHIFT)},
    {6, Row("srlv", OP(CompileShift), DisShiftVariable, InterpretShift, kRegAlu | IN_RS_SHIFT)},
    {7, Row("srav", OP(CompileShift), DisShiftVariable, InterpretShift, kRegAlu | IN_RS_SHIFT)},
    {8, Row("jr", OP(CompileJumpRegister), DisJumpRegister, InterpretRegisterJump, IS_JUMP | IN_RS | DELAYSLOT)},
    {9, Row("jalr", OP(CompileJumpRegister), DisJumpRegister, InterpretRegisterJump,
            OUT_RD | IS_JUMP | IN_RS | DELAYSLOT)},
    {10, Row("movz", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu | IS_CONDMOVE | CONDTYPE_EQ)},
    {11, Row("movn", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu | IS_CONDMOVE | CONDTYPE_NE)},
    {12, Row("syscall", OP(CompileSyscall), DisSyscall, InterpretSyscall, OUT_OTHER | OUT_MEM | IN_OTHER | IN_MEM)},
    {13, Row("break", OP(CompileBreak), DisGeneric, InterpretBreak, 0)},
    {15, Row("sync", OP(CompileNothing), DisGeneric, InterpretNoOp, 0)},
    {16, Row("mfhi", OP(CompileMulDiv), DisMoveFromHiLo, InterpretHiLo, IN_HI | OUT_RD)},
    {17, Row("mthi", OP(CompileMulDiv), DisMoveToHiLo, InterpretHiLo, OUT_HI | IN_RS)},
    {18, Row("mflo", OP(CompileMulDiv), DisMoveFromHiLo, InterpretHiLo, IN_LO | OUT_RD)},
    {19, Row("mtlo", OP(CompileMulDiv), DisMoveToHiLo, InterpretHiLo, OUT_LO | IN_RS)},
    {22, Row("clz", OP(CompileCountLeading), DisCountLeading, InterpretCountLeading, OUT_RD | IN_RS)},
    {23, Row("clo", OP(CompileCountLeading), DisCountLeading, InterpretCountLeading, OUT_RD | IN_RS)},
    {24, Row("mult", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv)},
    {25, Row("multu", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv)},
    {26, Row("div", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv)},
    {27, Row("divu", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv)},
    {28, Row("madd", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv | IN_HI | IN_LO)},
    {29, Row("maddu", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv | IN_HI | IN_LO)},
    {32, Row("add", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {33, Row("addu", OP(CompileRegisterOp), DisAdduOr, InterpretRegisterAlu, kRegAlu)},
    {34, Row("sub", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {35, Row("subu", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {36, Row("and", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {37, Row("or", OP(CompileRegisterOp), DisAdduOr, InterpretRegisterAlu, kRegAlu)},
    {38, Row("xor", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {39, Row("nor", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {42, Row("slt", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {43, Row("sltu", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {44, Row("max", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {45, Row("min", OP(CompileRegisterOp), DisRegisterAlu, InterpretRegisterAlu, kRegAlu)},
    {46, Row("msub", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv | IN_HI | IN_LO)},
    {47, Row("msubu", OP(CompileMulDiv), DisMulDiv, InterpretHiLo, kMulDiv | IN_HI | IN_LO)},
    // The traps never fire on this console.
    {48, Row("tge", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
    {49, Row("tgeu", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
    {50, Row("tlt", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
    {51, Row("tltu", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
    {52, Row("teq", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
    {54, Row("tne", OP(CompileGeneric), DisRegisterAlu, nullptr, 0)},
});

// Also indexed by the low six bits. For example 0x70000024 has root selector 28, which leads here,
// and low bits 36, which give mfic.
constexpr auto kSpecial2 = Build<64>({
    {0, GENERIC_ROW("halt", 0)},
    {36, Row("mfic", OP(CompileGeneric), DisGeneric, InterpretInterruptControl, OUT_OTHER)},
    {38, Row("mtic", OP(CompileGeneric), DisGeneric, InterpretInterruptControl, OUT_OTHER)},
});

// ins reads rt as well as writing it, because the bits outside the inserted field are kept; ext
// replaces rt as a whole. Two function codes lead to table 24: 0x7C000420 has selector 31, then 32
// here, then (0x420 >> 6) & 31 = 16 there, which is seb. That is the longest walk allowed, three
// tables.
constexpr auto kSpecial3 = Build<64>({
    {0, Row("ext", OP(CompileBitField), DisBitField, InterpretBitField, OUT_RT | IN_RS)},
    {4, Row("ins", OP(CompileBitField), DisBitField, InterpretBitField, OUT_RT | IN_RT | IN_RS)},
    {24, Sub(24)},  // BSHFL, both function codes
    {32, Sub(24)},
    {59, GENERIC_ROW("rdhwr", 0)},
});

// Indexed by bits 16 to 20, where other instructions keep rt. 0x04110000 has root selector 1 and
// 0x11 = 17 in these bits, which is bgezal. The linking forms add OUT_RA. The trap and synci rows
// have no interpreter, though the branches around them do.
constexpr auto kRegImm = Build<32>({
    {0, Row("bltz", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch, kBranchOneReg | CONDTYPE_LTZ)},
    {1, Row("bgez", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch, kBranchOneReg | CONDTYPE_GEZ)},
    {2, Row("bltzl", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
            kBranchOneReg | LIKELY | CONDTYPE_LTZ)},
    {3, Row("bgezl", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
            kBranchOneReg | LIKELY | CONDTYPE_GEZ)},
    {8, GENERIC_ROW("tgei", 0)},
    {9, GENERIC_ROW("tgeiu", 0)},
    {10, GENERIC_ROW("tlti", 0)},
    {11, GENERIC_ROW("tltiu", 0)},
    {12, GENERIC_ROW("teqi", 0)},
    {14, GENERIC_ROW("tnei", 0)},
    {16, Row("bltzal", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
             kBranchOneReg | OUT_RA | CONDTYPE_LTZ)},
    {17, Row("bgezal", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
             kBranchOneReg | OUT_RA | CONDTYPE_GEZ)},
    {18, Row("bltzall", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
             kBranchOneReg | OUT_RA | LIKELY | CONDTYPE_LTZ)},
    {19, Row("bgezall", OP(CompileRegImmBranch), DisBranchOneReg, InterpretRegImmBranch,
             kBranchOneReg | OUT_RA | LIKELY | CONDTYPE_GEZ)},
    {31, GENERIC_ROW("synci", 0)},
});

// Selectors 16 to 31 all have the top bit of the field set, and the four bits below it don't
// matter for decoding: each of these slots goes on to table 6, which looks at the low six bits.
constexpr auto kCop0 = Build<32>({
    {0, GENERIC_ROW("mfc0", OUT_RT)},
    {4, GENERIC_ROW("mtc0", IN_RT)},
    {10, GENERIC_ROW("rdpgpr", 0)},
    {11, GENERIC_ROW("mfmc0", 0)},
    {14, GENERIC_ROW("wrpgpr", 0)},
    {16, 31, Sub(6)},
});

// None of these rows has an interpreter, so executing one reports an unknown instruction. They
// exist to give the op a name and a printed form instead of "unk".
constexpr auto kCop0Function = Build<64>({
    {1, GENERIC_ROW("tlbr", 0)},
    {2, GENERIC_ROW("tlbwi", 0)},
    {6, GENERIC_ROW("tlbwr", 0)},
    {8, GENERIC_ROW("tlbp", 0)},
    {24, GENERIC_ROW("eret", 0)},
    {25, GENERIC_ROW("iack", 0)},
    {31, GENERIC_ROW("deret", 0)},
    {32, GENERIC_ROW("wait", 0)},
});

// Bits 21 to 25 hold either a move, or the kind of table to go on with: 8 for branches, 16 for
// single-precision and 20 for word operands. cfc1 and ctc1 carry the FPU flag bits because the
// compare flag is part of the control register they move.
constexpr auto kCop1 = Build<32>({
    {0, Row("mfc1", OP(CompileFpuMove), DisFpuMove, InterpretFpuMove, IN_FS | IS_FPU | OUT_RT)},
    {2, Row("cfc1", OP(CompileFpuMove), DisFpuMove, InterpretFpuMove, IS_FPU | OUT_RT | IN_FPUFLAG | IN_OTHER)},
    {4, Row("mtc1", OP(CompileFpuMove), DisFpuMove, InterpretFpuMove, OUT_FS | IS_FPU | IN_RT)},
    {6, Row("ctc1", OP(CompileFpuMove), DisFpuMove, InterpretFpuMove, IS_FPU | OUT_FPUFLAG | OUT_OTHER | IN_RT)},
    {8, Sub(8)},
    {16, Sub(9)},
    {20, Sub(10)},
});

// The condition is stated as a compare of the flag with zero: the "false" branches are CONDTYPE_EQ
// and the "true" ones CONDTYPE_NE. The table has 32 slots for a five-bit field, so selectors from
// 4 up are invalid instead of wrapping round to these rows.
constexpr auto kCop1Branch = Build<32>({
    {0, Row("bc1f", OP(CompileFpuBranch), DisFpuBranch, InterpretFpuBranch, kFpuBranch | CONDTYPE_EQ)},
    {1, Row("bc1t", OP(CompileFpuBranch), DisFpuBranch, InterpretFpuBranch, kFpuBranch | CONDTYPE_NE)},
    {2, Row("bc1fl", OP(CompileFpuBranch), DisFpuBranch, InterpretFpuBranch, kFpuBranch | LIKELY | CONDTYPE_EQ)},
    {3, Row("bc1tl", OP(CompileFpuBranch), DisFpuBranch, InterpretFpuBranch, kFpuBranch | LIKELY | CONDTYPE_NE)},
});

// Rows of one family differ by name alone; the shared handlers work out the operation from the op
// word.
#define FPU3_ROW(name) Row(name, OP(CompileFpuArith3), DisFpuThreeOp, InterpretFpuThreeOp, kFpu3)
// Conversions such as cvt.w.s use this as well, since their integer result also goes to the FPU
// register fd.
#define FPU2_ROW(name) Row(name, OP(CompileFpuArith2), DisFpuTwoOp, InterpretFpuTwoOp, kFpu2)
// Takes its flags from the row, because c.f and c.sf have a fixed result and must not claim fs and
// ft as inputs.
#define FPU_COMPARE_ROW(name, flags) Row(name, OP(CompileFpuCompare), DisFpuCompare, InterpretFpuCompare, flags)

// Reached with format selector 16 and indexed by the low six bits. Slot 32 is empty here, so
// cvt.s.w is valid in word format alone.
constexpr auto kCop1Single = Build<64>({
    {0, FPU3_ROW("add.s")},
    {1, FPU3_ROW("sub.s")},
    {2, FPU3_ROW("mul.s")},
    {3, FPU3_ROW("div.s")},
    {4, FPU2_ROW("sqrt.s")},
    {5, FPU2_ROW("abs.s")},
    {6, FPU2_ROW("mov.s")},
    {7, FPU2_ROW("neg.s")},
    {12, FPU2_ROW("round.w.s")},
    {13, FPU2_ROW("trunc.w.s")},
    {14, FPU2_ROW("ceil.w.s")},
    {15, FPU2_ROW("floor.w.s")},
    {36, FPU2_ROW("cvt.w.s")},
    {38, Row("dis.int", OP(CompileGeneric), DisGeneric, InterpretInterruptOp, 0)},
    // The always-false predicates read neither operand.
    {48, FPU_COMPARE_ROW("c.f", IS_FPU | OUT_FPUFLAG)},
    {49, FPU_COMPARE_ROW("c.un", kFpuCompare)},
    {50, FPU_COMPARE_ROW("c.eq", kFpuCompare)},
    {51, FPU_COMPARE_ROW("c.ueq", kFpuCompare)},
    {52, FPU_COMPARE_ROW("c.olt", kFpuCompare)},
    {53, FPU_COMPARE_ROW("c.ult", kFpuCompare)},
    {54, FPU_COMPARE_ROW("c.ole", kFpuCompare)},
    {55, FPU_COMPARE_ROW("c.ule", kFpuCompare)},
    {56, FPU_COMPARE_ROW("c.sf", IS_FPU | OUT_FPUFLAG)},
    {57, FPU_COMPARE_ROW("c.ngle", kFpuCompare)},
    {58, FPU_COMPARE_ROW("c.seq", kFpuCompare)},
    {59, FPU_COMPARE_ROW("c.ngl", kFpuCompare)},
    {60, FPU_COMPARE_ROW("c.lt", kFpuCompare)},
    {61, FPU_COMPARE_ROW("c.nge", kFpuCompare)},
    {62, FPU_COMPARE_ROW("c.le", kFpuCompare)},
    {63, FPU_COMPARE_ROW("c.ngt", kFpuCompare)},
});

// One row in 64 slots keeps the other function codes invalid. Example: 0x46800020 has root
// selector 17, then (op >> 21) & 31 = 20, which leads here, then low bits 32 for cvt.s.w.
constexpr auto kCop1Word = Build<64>({
    {32, FPU2_ROW("cvt.s.w")},
});

constexpr auto kCop2 = Build<32>({
    {0, GENERIC_ROW("mfc2", OUT_RT)},
    {2, GENERIC_ROW("cfc2", 0)},
    {3, Row("mfv", OP(CompileVfpuRegisterMove), DisVfpuRegisterMove, InterpretVfpuRegisterMove,
            IS_VFPU | OUT_RT | IN_VFPU_CC | IN_OTHER)},
    {4, GENERIC_ROW("mtc2", IN_RT)},
    {6, GENERIC_ROW("ctc2", 0)},
    {7, Row("mtv", OP(CompileVfpuRegisterMove), DisVfpuRegisterMove, InterpretVfpuRegisterMove,
            IS_VFPU | OUT_VFPU_CC | OUT_OTHER | IN_RT)},
    {8, Sub(12)},
    {9, 15, GENERIC_ROW("??", 0)},
});

// Four slots, so just bits 16 and 17 choose the row. The three bits above them hold the number of
// the condition bit to test; a wider table would have to repeat the rows for each of its values.
// Unlike the FPU branches, these rows carry no CONDTYPE_ flag.
constexpr auto kCop2Branch = Build<4>({
    {0, Row("bvf", OP(CompileVfpuBranch), DisVfpuBranch, InterpretVfpuBranch, kVfpuBranch)},
    {1, Row("bvt", OP(CompileVfpuBranch), DisVfpuBranch, InterpretVfpuBranch, kVfpuBranch)},
    {2, Row("bvfl", OP(CompileVfpuBranch), DisVfpuBranch, InterpretVfpuBranch, kVfpuBranch | LIKELY)},
    {3, Row("bvtl", OP(CompileVfpuBranch), DisVfpuBranch, InterpretVfpuBranch, kVfpuBranch | LIKELY)},
});

// Indexed by bits 23 to 25. 0x60000000 has root selector 24, which leads here, and 0 in these
// bits, which is vadd. The bits below belong to operands and vector size, which the handlers
// decode.
constexpr auto kVfpu24 = Build<8>({
    {0, Row("vadd", OP(CompileVectorBinary), DisVectorBinary, InterpretVectorBinary, kVfpuArith)},
    {1, Row("vsub", OP(CompileVectorBinary), DisVectorBinary, InterpretVectorBinary, kVfpuArith)},
    {2, Row("vsbn", OP(CompileGeneric), DisVectorBinary, InterpretSetExponent, kVfpuOther)},
    {7, Row("vdiv", OP(CompileVectorBinary), DisVectorBinary, InterpretVectorBinary, kVfpuArith)},
});

// vhdp and vdet print through the same function as vdot, yet each has its own interpreter and
// compile function.
constexpr auto kVfpu25 = Build<8>({
    {0, Row("vmul", OP(CompileVectorBinary), DisVectorBinary, InterpretVectorBinary, kVfpuArith)},
    {1, Row("vdot", OP(CompileVectorDot), DisVectorDot, InterpretVectorDot, kVfpuArith)},
    {2, Row("vscl", OP(CompileVectorScale), DisVectorScale, InterpretVectorScale, kVfpuArith)},
    {4, Row("vhdp", OP(CompileHomogeneousDot), DisVectorDot, InterpretHomogeneousDot, kVfpuArith)},
    {5, Row("vcrs", OP(CompileCross), DisCross, InterpretCross, kVfpuArith)},
    {6, Row("vdet", OP(CompileDeterminant), DisVectorDot, InterpretDeterminant, kVfpuArith)},
});

// vcmp lacks OUT_OTHER because it writes condition bits and no vector register. The min, max and
// set rows compile as ordinary binary ops but have interpreters apart from InterpretVectorBinary,
// so a change to one of these ops has to be made on both sides.
constexpr auto kVfpu27 = Build<8>({
    {0, Row("vcmp", OP(CompileVectorCompare), DisVectorCompare, InterpretVectorCompare,
            IS_VFPU | IS_VFPU_ARITH | OUT_VFPU_CC | IN_OTHER)},
    {2, Row("vmin", OP(CompileVectorBinary), DisVectorBinary, InterpretMinMax, kVfpuArith)},
    {3, Row("vmax", OP(CompileVectorBinary), DisVectorBinary, InterpretMinMax, kVfpuArith)},
    {5, Row("vscmp", OP(CompileGeneric), DisVectorBinary, InterpretScaledCompare, kVfpuArith)},
    {6, Row("vsge", OP(CompileVectorBinary), DisVectorBinary, InterpretSetCompare, kVfpuArith)},
    {7, Row("vslt", OP(CompileVectorBinary), DisVectorBinary, InterpretSetCompare, kVfpuArith)},
});

// Indexed by bits 21 to 25. The first three slots lead to tables 19, 18 and 23, in that order,
// which doesn't follow the slot numbers. vwbn.s fills eight slots because the low three bits of
// the selector belong to its operand. vcmov adds IN_VFPU_CC, as the condition bits decide what it
// moves.
constexpr auto kVfpu52 = Build<32>({
    {0, Sub(19)},
    {1, Sub(18)},
    {2, Sub(23)},
    {3, Row("vcst", OP(CompileVfpuConstant), DisVectorConstant, InterpretVectorConstant, kVfpuInit)},
    {16, Row("vf2in", OP(CompileFloatToInt), DisFloatIntConvert, InterpretFloatToInt, kVfpuArith)},
    {17, Row("vf2iz", OP(CompileFloatToInt), DisFloatIntConvert, InterpretFloatToInt, kVfpuArith)},
    {18, Row("vf2iu", OP(CompileFloatToInt), DisFloatIntConvert, InterpretFloatToInt, kVfpuArith)},
    {19, Row("vf2id", OP(CompileFloatToInt), DisFloatIntConvert, InterpretFloatToInt, kVfpuArith)},
    {20, Row("vi2f", OP(CompileIntToFloat), DisFloatIntConvert, InterpretIntToFloat, kVfpuArith)},
    {21, Row("vcmov", OP(CompileConditionalMove), DisConditionalMove, InterpretConditionalMove,
             kVfpuArith | IN_VFPU_CC)},
    {24, 31, Row("vwbn.s", OP(CompileGeneric), DisWrapBits, InterpretWrapBits, kVfpuOther)},
});

// For the element-by-element functions that share one handler per column. vidt, vzero and vone
// don't use it since they read no source.
#define VUNARY_ROW(name) Row(name, OP(CompileVectorUnary), DisVectorUnary, InterpretVectorUnary, kVfpuArith)

// Indexed by bits 16 to 20, after selector 0 in table 17. 0xD0100000 goes root 52, then 0, then
// 16, which is vrcp.
constexpr auto kVfpu52Sub0 = Build<32>({
    {0, VUNARY_ROW("vmov")},
    {1, VUNARY_ROW("vabs")},
    {2, VUNARY_ROW("vneg")},
    {3, Row("vidt", OP(CompileIdentity), DisVectorInit, InterpretVectorIdentity, kVfpuInit)},
    {4, VUNARY_ROW("vsat0")},
    {5, VUNARY_ROW("vsat1")},
    {6, Row("vzero", OP(CompileVectorInit), DisVectorInit, InterpretVectorInit, kVfpuInit)},
    {7, Row("vone", OP(CompileVectorInit), DisVectorInit, InterpretVectorInit, kVfpuInit)},
    {16, VUNARY_ROW("vrcp")},
    {17, VUNARY_ROW("vrsq")},
    {18, VUNARY_ROW("vsin")},
    {19, VUNARY_ROW("vcos")},
    {20, VUNARY_ROW("vexp2")},
    {21, VUNARY_ROW("vlog2")},
    {22, VUNARY_ROW("vsqrt")},
    {23, VUNARY_ROW("vasin")},
    {24, VUNARY_ROW("vnrcp")},
    {26, VUNARY_ROW("vnsin")},
    {28, VUNARY_ROW("vrexp2")},
});

// vsbz and vlgb have an interpreter function, even though it is the one for unimplemented ops.
// Their row thus counts as executable: they reach InterpretVfpuUnimplemented, may be stored in a
// decode slot, and don't pass through InterpretUnknown.
constexpr auto kVfpu52Sub1 = Build<32>({
    {0, Row("vrnds", OP(CompileGeneric), DisRandomSeed, InterpretRandomSeed, kVfpuArith)},
    {1, Row("vrndi", OP(CompileGeneric), DisRandom, InterpretRandom, kVfpuArith)},
    {2, Row("vrndf1", OP(CompileGeneric), DisRandom, InterpretRandom, kVfpuArith)},
    {3, Row("vrndf2", OP(CompileGeneric), DisRandom, InterpretRandom, kVfpuArith)},
    {12, Row("vsbz", OP(CompileGeneric), DisGeneric, InterpretVfpuUnimplemented, kVfpuOther)},
    {18, Row("vf2h", OP(CompileGeneric), DisVectorPack, InterpretHalfConvert, kVfpuArith)},
    {19, Row("vh2f", OP(CompileHalfToFloat), DisHalfToFloat, InterpretHalfConvert, kVfpuArith)},
    {23, Row("vlgb", OP(CompileGeneric), DisGeneric, InterpretVfpuUnimplemented, kVfpuOther)},
    {24, Row("vuc2i", OP(CompileSmallIntToInt), DisVectorUnpack, InterpretIntUnpack, kVfpuArith)},
    {25, Row("vc2i", OP(CompileSmallIntToInt), DisVectorUnpack, InterpretIntUnpack, kVfpuArith)},
    {26, Row("vus2i", OP(CompileSmallIntToInt), DisVectorUnpack, InterpretIntUnpack, kVfpuArith)},
    {27, Row("vs2i", OP(CompileSmallIntToInt), DisVectorUnpack, InterpretIntUnpack, kVfpuArith)},
    {28, Row("vi2uc", OP(CompileIntToSmallInt), DisVectorPack, InterpretIntPack, kVfpuArith)},
    {29, Row("vi2c", OP(CompileIntToSmallInt), DisVectorPack, InterpretIntPack, kVfpuArith)},
    {30, Row("vi2us", OP(CompileIntToSmallInt), DisVectorPack, InterpretIntPack, kVfpuArith)},
    {31, Row("vi2s", OP(CompileIntToSmallInt), DisVectorPack, InterpretIntPack, kVfpuArith)},
});

// vmfvc and vmtvc can touch the condition bits, so they carry IN_VFPU_CC and OUT_VFPU_CC on top of
// the general flags. The four sort rows aren't consecutive: vsrt1 and vsrt2 are at 0 and 1, vsrt3
// and vsrt4 at 8 and 9.
constexpr auto kVfpu52Sub2 = Build<32>({
    {0, Row("vsrt1", OP(CompileGeneric), DisVectorUnpack, InterpretSort, kVfpuOther)},
    {1, Row("vsrt2", OP(CompileGeneric), DisVectorUnpack, InterpretSort, kVfpuOther)},
    {2, Row("vbfy1", OP(CompileButterfly), DisVectorUnpack, InterpretButterfly, kVfpuArith)},
    {3, Row("vbfy2", OP(CompileButterfly), DisVectorUnpack, InterpretButterfly, kVfpuArith)},
    {4, Row("vocp", OP(CompileOneComplement), DisVectorUnpack, InterpretOneComplement, kVfpuArith)},
    {5, Row("vsocp", OP(CompileGeneric), DisVectorUnpack, InterpretSignedOneComplement, kVfpuArith)},
    {6, Row("vfad", OP(CompileHorizontal), DisHorizontal, InterpretHorizontal, kVfpuArith)},
    {7, Row("vavg", OP(CompileHorizontal), DisHorizontal, InterpretHorizontal, kVfpuOther)},
    {8, Row("vsrt3", OP(CompileGeneric), DisVectorUnpack, InterpretSort, kVfpuOther)},
    {9, Row("vsrt4", OP(CompileGeneric), DisVectorUnpack, InterpretSort, kVfpuOther)},
    {10, Row("vsgn", OP(CompileSign), DisVectorUnpack, InterpretSign, kVfpuArith)},
    {16, Row("vmfvc", OP(CompileVfpuFromControl), DisControlMove, InterpretVfpuControlMove, kVfpuOther | IN_VFPU_CC)},
    {17, Row("vmtvc", OP(CompileVfpuToControl), DisControlMove, InterpretVfpuControlMove, kVfpuOther | OUT_VFPU_CC)},
    {25, Row("vt4444", OP(CompileColorConvert), DisColorPack, InterpretColorPack, kVfpuArith)},
    {26, Row("vt5551", OP(CompileColorConvert), DisColorPack, InterpretColorPack, kVfpuArith)},
    {27, Row("vt5650", OP(CompileColorConvert), DisColorPack, InterpretColorPack, kVfpuArith)},
});

// The prefix rows fill two slots each, as the lowest selector bit, bit 23, is part of their
// operand. For selectors 6 and 7 the same bit does choose the instruction: viim.s or vfim.s.
constexpr auto kVfpu55 = Build<8>({
    {0, 1, Row("vpfxs", OP(CompileVfpuPrefix), DisSourcePrefix, InterpretVfpuPrefix, IS_VFPU | OUT_OTHER | IN_IMM16)},
    {2, 3, Row("vpfxt", OP(CompileVfpuPrefix), DisSourcePrefix, InterpretVfpuPrefix, IS_VFPU | OUT_OTHER | IN_IMM16)},
    {4, 5, Row("vpfxd", OP(CompileVfpuPrefix), DisDestPrefix, InterpretVfpuPrefix, IS_VFPU | OUT_OTHER | IN_IMM16)},
    {6, Row("viim.s", OP(CompileIntImmediate), DisVfpuImmediate, InterpretVfpuImmediate, kVfpuInit | IN_IMM16)},
    {7, Row("vfim.s", OP(CompileFloatImmediate), DisVfpuImmediate, InterpretVfpuImmediate, kVfpuInit | IN_IMM16)},
});

// The low two selector bits, 21 and 22, belong to a register number in most of these forms, hence
// the runs of four. vmmul with 0, 1, 2 or 3 here is the same instruction with another operand. For
// 28 and 29 these bits do matter: 28 leads to a further table and 29 is vrot. The transform rows
// cover the plain and the homogeneous form, which the handlers separate.
constexpr auto kVfpu60 = Build<32>({
    {0, 3, Row("vmmul", OP(CompileMatrixMultiply), DisMatrixMultiply, InterpretMatrixMultiply, kVfpuArith)},
    {4, 7, Row("v(h)tfm2", OP(CompileTransform), DisTransform, InterpretTransform, kVfpuArith)},
    {8, 11, Row("v(h)tfm3", OP(CompileTransform), DisTransform, InterpretTransform, kVfpuArith)},
    {12, 15, Row("v(h)tfm4", OP(CompileTransform), DisTransform, InterpretTransform, kVfpuArith)},
    {16, 19, Row("vmscl", OP(CompileMatrixScale), DisMatrixScale, InterpretMatrixScale, kVfpuArith)},
    {20, 23, Row("vcrsp.t/vqmul.q", OP(CompileCrossQuaternion), DisCrossQuaternion, InterpretCrossQuaternion,
                 kVfpuArith)},
    {28, Sub(22)},
    {29, Row("vrot", OP(CompileRotate), DisRotate, InterpretRotate, kVfpuArith)},
});

// Sixteen slots, so bits 16 to 19 count and bit 20 is ignored. 0xF3830000 goes root 60, then 28,
// then 3, which is vmidt.
constexpr auto kVfpu60Sub28 = Build<16>({
    {0, Row("vmmov", OP(CompileMatrixMove), DisMatrixMove, InterpretMatrixMove, kVfpuArith)},
    {3, Row("vmidt", OP(CompileMatrixInit), DisMatrixInit, InterpretMatrixInit, kVfpuInit)},
    {6, Row("vmzero", OP(CompileMatrixInit), DisMatrixInit, InterpretMatrixInit, kVfpuInit)},
    {7, Row("vmone", OP(CompileMatrixInit), DisMatrixInit, InterpretMatrixInit, kVfpuInit)},
});

// Indexed by bits 6 to 10, because the low six bits were used up in table 3. The source is rt, not
// rs.
constexpr auto kBshfl = Build<32>({
    {2, Row("wsbh", OP(CompileWordSwap), DisAllegrex, InterpretByteSwap, OUT_RD | IN_RT)},
    {3, Row("wsbw", OP(CompileWordSwap), DisAllegrex, InterpretByteSwap, OUT_RD | IN_RT)},
    {16, Row("seb", OP(CompileSignExtend), DisAllegrex, InterpretSignExtendReverse, OUT_RD | IN_RT)},
    {20, Row("bitrev", OP(CompileSignExtend), DisAllegrex, InterpretSignExtendReverse, OUT_RD | IN_RT)},
    {24, Row("seh", OP(CompileSignExtend), DisAllegrex, InterpretSignExtendReverse, OUT_RD | IN_RT)},
});

// Words under root selector 26 that the emulator itself puts into guest memory. Bits 24 and 25
// choose the kind: a top byte of 0x68 is RUNBLOCK, 0x69 RetKrnl and 0x6A CallRepl, while 0x6B is
// invalid. RetKrnl has a null compile pointer, so code that uses that column has to test it first.
constexpr auto kEmuhack = Build<4>({
    {0, Row("RUNBLOCK", OP(CompileRunBlock), DisEmuhack, InterpretEmuhack, kRunBlock)},
    {1, Row("RetKrnl", nullptr, DisEmuhack, InterpretEmuhack, 0)},
    {2, Row("CallRepl", OP(CompileReplacement), DisEmuhack, InterpretEmuhack, 0)},
});

#undef OP
#undef GENERIC_ROW
#undef FPU3_ROW
#undef FPU2_ROW
#undef FPU_COMPARE_ROW
#undef VUNARY_ROW

// Couples a slot array with the shift and mask that select from it. The mask is N - 1, so a masked
// selector cannot reach past the array.
template <size_t N>
constexpr OpcodeTableInfo Info(const std::array<OpcodeEntry, N> &slots, uint8_t shift) {
    // With a size such as 48 the mask would be 47 = 101111 in binary, and slots 16 to 31 could
    // never be reached.
    static_assert(N >= 2 && (N & (N - 1)) == 0, "a table has a power of two slots");
    return {slots.data(), static_cast<uint32_t>(N), {shift, static_cast<uint32_t>(N - 1)}};
}

// Stands for a number with no table behind it. Its slot count of 0 lets loops over kTables pass it
// without a special case.
constexpr OpcodeTableInfo kNoTable = {nullptr, 0, {0, 0}};

// The position in this array is the number given to Sub, so inserting a table in the middle
// changes the meaning of the Sub calls after it. The shift has to match the field its slots were
// written for; the check below proves that a named table exists, not that it is the right one.
// Unused numbers keep their place with kNoTable.
constexpr OpcodeTableInfo kTables[kOpcodeTableCount] = {
    Info(kRoot, 26),         // 0
    Info(kSpecial, 0),       // 1
    Info(kSpecial2, 0),      // 2
    Info(kSpecial3, 0),      // 3
    Info(kRegImm, 16),       // 4
    Info(kCop0, 21),         // 5
    Info(kCop0Function, 0),  // 6
    Info(kCop1, 21),         // 7
    Info(kCop1Branch, 16),   // 8
    Info(kCop1Single, 0),    // 9
    Info(kCop1Word, 0),      // 10
    Info(kCop2, 21),         // 11
    Info(kCop2Branch, 16),   // 12
    kNoTable,                // 13
    Info(kVfpu24, 23),       // 14
    Info(kVfpu25, 23),       // 15
    Info(kVfpu27, 23),       // 16
    Info(kVfpu52, 21),       // 17
    Info(kVfpu52Sub1, 16),   // 18
    Info(kVfpu52Sub0, 16),   // 19
    Info(kVfpu55, 23),       // 20
    Info(kVfpu60, 21),       // 21
    Info(kVfpu60Sub28, 16),  // 22
    Info(kVfpu52Sub2, 16),   // 23
    Info(kBshfl, 6),         // 24
    Info(kEmuhack, 24),      // 25
    kNoTable,                // 26
};

// Every inner node names a table that exists, and every walk ends within three tables.
constexpr int WalkDepth(int table, int depth) {
    // Ends the recursion when tables lead to each other in a circle. The value returned is then 4,
    // which fails the check.
    if (depth > 3)
        return depth;
    int deepest = depth;
    const OpcodeTableInfo &info = kTables[table];
    for (uint32_t i = 0; i < info.slotCount; i++) {
        const int32_t sub = info.slots[i].subTable;
        if (sub >= 0) {
            // Going back to the root is refused, as are numbers outside the array and empty
            // tables. The range test must precede kTables[sub]. 99 is simply a depth too large to
            // pass.
            if (sub == 0 || sub >= kOpcodeTableCount || kTables[sub].slots == nullptr)
                return 99;
            // The depth counts tables from 1 for the root, so root, table 17 and table 19 make 3.
            const int d = WalkDepth(sub, depth + 1);
            deepest = d > deepest ? d : deepest;
        }
    }
    return deepest;
}
// LookupOpcodeEntry relies on this: its loop has no limit and no null test of its own.
static_assert(WalkDepth(0, 1) <= 3, "the decode tree is malformed");

// Kept out of the dispatch path: an op that nothing executes is told everywhere, then skipped.
[[gnu::noinline, gnu::cold]] void InterpretUnknown(uint32_t op) {
    // Reports the op, gives the user the choice of stopping in the debugger, then moves on one
    // word. Since such ops aren't remembered in a slot, the report is made again each time one is
    // executed.
    CpuState *cpu = CurrentCpuState;
    const uint32_t pc = cpu->pc;
    WriteLog(LogSeverity::Error, LogCategoryId::Cpu, "MIPSTables", __LINE__,
             "Unknown instruction %08x at %08x", op, pc);
    CompatReport::SendMessage("Unknown instruction %08x at %08x", op, pc);
    char text[256];
    // This also overwrites DisassemblyAddress.
    DisassembleOpcode(op, pc, text, false);
    // The text goes through "%s" here and in the calls below, so a percent sign in it can't be
    // taken for a format.
    printf("%s", text);
    // Puts the text out before the alert or a debugger break can halt the program.
    fflush(stdout);
    WriteLog(LogSeverity::Error, LogCategoryId::Cpu, "MIPSTables", __LINE__, "%s", text);
    if (!ShowAlert(true, AlertStyle::Warning, "%s", text))
        BreakIntoDebugger();
    // Without this step the run loop would meet the same op forever.
    cpu->pc += 4;
}

constexpr char kNoInstruction[] = "no instruction :(";
// 17 characters and the closing zero. The memcpy calls copy the whole array, so the text arrives
// terminated.
static_assert(sizeof(kNoInstruction) == 18);

// Shared by all calls of DisassembleAt, which returns a pointer to it.
char disassembleAtBuffer[256];

}  // namespace

// Accepts any number: one out of range gives the empty table, whose slots pointer is null, so
// callers should look at slotCount before reading a slot.
const OpcodeTableInfo &GetOpcodeTable(int number) {
    if (number < 0 || number >= kOpcodeTableCount)
        return kNoTable;
    return kTables[number];
}

// Returns a pointer into the constant tables, valid for the whole run. RowHandlerOf uses that
// address as a key, so callers must pass on the pointer and not a copy of the entry.
const OpcodeEntry *LookupOpcodeEntry(uint32_t op) {
    // A 32-bit word shifted by 26 is at most 63, which fits the 64 root slots without a mask.
    const OpcodeEntry *entry = &kRoot[op >> 26];
    while (entry->subTable >= 0) {
        const OpcodeTableInfo &table = kTables[entry->subTable];
        entry = &table.slots[(op >> table.encoding.shift) & table.encoding.mask];
    }
    // The loop ends on a negative value: -1 is a row, and -2, an empty slot, becomes null.
    return entry->subTable == -1 ? entry : nullptr;
}

const char *GetOpcodeName(uint32_t op) {
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    return entry ? entry->name : "unk";
}

// BAD_INSTRUCTION is the answer for an empty slot. A known row that can't be interpreted still
// gives its ordinary flags, so this call doesn't tell whether an op can be executed.
uint64_t GetOpcodeFlags(uint32_t op) {
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    return entry ? entry->flags : BAD_INSTRUCTION;
}

// There is no length argument, so the caller must supply enough room; the buffers in this code
// have 256 bytes. The text is always written, even for an op without a row.
void DisassembleOpcode(uint32_t op, uint32_t address, char *out, bool tabsToBlanks) {
    // Handled ahead of the lookup, which would find the sll row for this word.
    if (op == 0) {
        strcpy(out, "nop");
        return;
    }
    DisassemblyAddress = address;
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    if (!entry || !entry->disassemble) {
        memcpy(out, kNoInstruction, sizeof(kNoInstruction));
        return;
    }
    entry->disassemble(op, out);
    // Done in place, one character for another, so the length doesn't change.
    if (tabsToBlanks) {
        for (char *c = out; *c; c++) {
            if (*c == '\t')
                *c = ' ';
        }
    }
}

// Like DisassembleOpcode, but reads the word itself and leaves the tabs in. The next call
// overwrites the returned text, so copy it if it has to last.
const char *DisassembleAt(uint32_t address) {
    const uint32_t op = ReadGuestInstruction(address, false);
    if (op == 0) {
        strcpy(disassembleAtBuffer, "nop");
        return disassembleAtBuffer;
    }
    DisassemblyAddress = address;
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    if (entry && entry->disassemble)
        entry->disassemble(op, disassembleAtBuffer);
    else
        memcpy(disassembleAtBuffer, kNoInstruction, sizeof(kNoInstruction));
    return disassembleAtBuffer;
}

namespace decode_cache_detail {

namespace {

// The rows that have a handler of their own, found once by name and family handler: the
// handler's place in RowHandlers(), or -1.
int RowHandlerOf(const OpcodeEntry *entry) {
    // The function-local static runs the search on the first call alone; later calls are a single
    // hash lookup. The key is the address of the slot, so an instruction that fills a run of
    // slots, such as vpfxs, gets an entry for each of them.
    static const std::unordered_map<const OpcodeEntry *, int> rowHandlers = [] {
        std::unordered_map<const OpcodeEntry *, int> found;
        const std::span<const RowHandler> handlers = RowHandlers();
        for (const OpcodeTableInfo &table : kTables) {
            for (uint32_t i = 0; i < table.slotCount; i++) {
                const OpcodeEntry &row = table.slots[i];
                for (size_t h = 0; h < handlers.size(); h++) {
                    // The family must match as well as the name, because rows such as beq and bne
                    // share one family handler. The test of subTable comes first: inner nodes and
                    // empty slots have a null name, which strcmp must not see.
                    if (row.subTable == -1 && row.interpret == handlers[h].family &&
                        strcmp(row.name, handlers[h].name) == 0)
                        found[&row] = static_cast<int>(h);
                }
            }
        }
        return found;
    }();
    const auto it = rowHandlers.find(entry);
    return it != rowHandlers.end() ? it->second : -1;
}

}  // namespace

// Untouched pages of the slots cost nothing. Used from the one thread that runs guest code.
DecodedOp *slots = nullptr;
// Size of guest RAM that the slots were allocated for; 0 means there are none.
uint32_t coveredBytes = 0;

// Executes one op with a full lookup, stores what it found in the slot for that word and returns
// the next pc. The offset is counted in bytes from the start of guest RAM and must lie below
// GuestRamSize, as it indexes the slots without a test.
uint32_t InterpretAndRemember(uint32_t address, uint32_t offset, uint32_t op) {
    // Translated-block markers resolve through the translator's cache, which may change under
    // an unchanged word: they always take the full path.
    if ((op & 0xFF000000) == 0x68000000) {
        // Executes what ReadGuestInstruction gives for the address, not the marker passed in as
        // op, and writes no slot.
        InterpretOpcode(ReadGuestInstruction(address, false));
        return CurrentCpuState->pc;
    }
    // True on the first call and after guest RAM changed its size. All earlier slots are dropped
    // in that case and fill up again as ops are executed.
    if (coveredBytes != GuestRamSize) {
        // The length comes from the old size, so the release has to happen before coveredBytes is
        // changed.
        FreeMemoryPages(slots, coveredBytes / 4 * sizeof(DecodedOp));
        // Cleared before the allocation, so that a failure leaves the state at "no slots". The
        // next call then sees a difference from GuestRamSize and tries again.
        coveredBytes = 0;
        // One slot per four-byte word: 32 MB of guest RAM needs 8,388,608 slots.
        slots = static_cast<DecodedOp *>(AllocatePageMemory(GuestRamSize / 4 * sizeof(DecodedOp)));
        if (!slots) {
            // Without slots the op still runs, just without being remembered.
            InterpretOpcode(op);
            return CurrentCpuState->pc;
        }
        coveredBytes = GuestRamSize;
    }
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    // Leaves the slot as it was, so an unknown op is looked up and reported each time.
    if (!entry || !entry->interpret) {
        InterpretUnknown(op);
        return CurrentCpuState->pc;
    }
    // The offset 0x10 belongs to slot 4.
    DecodedOp &slot = slots[offset / 4];
    if (const int index = RowHandlerOf(entry); index >= 0) {
        const RowInterpretFunc row = RowHandlers()[index].handler;
        // The key combines the op word, the kind of handler and the handler's number. The number
        // is stored plus one, so that the first handler, index 0, doesn't leave the field zero.
        slot.key = DecodedOp::Key(op, (entry->flags & DELAYSLOT) ? DecodedOp::kBranchRow : DecodedOp::kRow) |
                   static_cast<uint64_t>(index + 1) << DecodedOp::kRowShift;
        slot.row = row;
        // A row handler returns the next pc and leaves it to the caller to store it, whereas a
        // family handler changes pc itself.
        return CurrentCpuState->pc = row(CurrentCpuState, op, address);
    }
    // The kind tells which member of the slot holds the handler: kFamily goes with interpret, the
    // two row kinds with row. Key and pointer must be changed together.
    slot.key = DecodedOp::Key(op, DecodedOp::kFamily);
    slot.interpret = entry->interpret;
    entry->interpret(op);
    return CurrentCpuState->pc;
}

// Plain read, lookup and execution that doesn't touch the slots.
uint32_t InterpretUncached(uint32_t address) {
    InterpretOpcode(ReadGuestInstruction(address, false));
    return CurrentCpuState->pc;
}

}  // namespace decode_cache_detail

// Executes up to maxOps ops, or fewer if pc arrives at stopPc, and returns how many ran. It is 0
// when pc already equals stopPc or maxOps isn't positive; the op at stopPc isn't executed.
int InterpretOps(int maxOps, uint32_t stopPc) {
    int executed = 0;
    uint32_t pc = CurrentCpuState->pc;
    while (executed < maxOps && pc != stopPc) {
        int left = maxOps - executed;
        const int stretchOps = left;
        // Counts left down by the ops it ran, so the difference from stretchOps is the number
        // executed. With 10 ops to go and left coming back as 7, three ran: executed rises by 3
        // and downcount falls by 3.
        pc = RunRowStretch(pc, left, stopPc);
        executed += stretchOps - left;
        CpuState *cpu = CurrentCpuState;
        // A stretch books its cycles when it ends.
        cpu->downcount -= stretchOps - left;
        // Tested again because the stretch may have used up the budget or arrived at stopPc. Going
        // on would execute one op too many.
        if (executed >= maxOps || pc == stopPc)
            break;

        // The op that ended the stretch, through the whole dispatch.
        const bool wasDelaySlot = cpu->inDelaySlot;
        // The flag was read before this call on purpose. An op that raises it, such as a branch,
        // must not be mistaken for the op in the delay slot; the jump is due one op later.
        pc = InterpretOpcodeAtPc(pc);
        cpu->downcount -= 1;
        // A syscall in a delay slot has already cleared the flag.
        if (wasDelaySlot && cpu->inDelaySlot) {
            pc = cpu->nextPC;
            cpu->pc = pc;
            cpu->inDelaySlot = false;
        }
        executed++;
    }
    return executed;
}

// Executes a word without a slot, and without counting cycles or completing a delay slot;
// InterpretOps does both for the ops it dispatches. An empty slot and a row with a null
// interpreter end up in the same place, InterpretUnknown.
void InterpretOpcode(uint32_t op) {
    const OpcodeEntry *entry = LookupOpcodeEntry(op);
    if (entry && entry->interpret) [[likely]] {
        entry->interpret(op);
        return;
    }
    InterpretUnknown(op);
}
