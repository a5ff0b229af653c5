/*
 * These functions turn one instruction word into one line of text: mnemonic, tab, operands. A
 * formatter cuts the operand fields out of the word with the small bit helpers, asks the decode
 * tables for the mnemonic, takes general and FPU register names from CurrentCpuDebug and VFPU
 * names from the VFPU utilities, and hands everything to Put. Branch, jump and emulator-op lines
 * also depend on DisassemblyAddress, which must already hold the address of the op being
 * formatted. The signed-immediate text and the FPU names sit in shared buffers, so lines must be
 * built one at a time.
 */
#include "Core/MIPS/MIPSDis.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPSDebugInterface.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "Core/MemMap.h"

// Formatters write with a bound of 256 bytes: callers provide at least that much.

namespace {

// Matches the minimum buffer callers must provide. It also sizes the nested line in DisEmuhack,
// which is itself a formatter's output buffer.
constexpr size_t kLineSize = 256;

// Longer text is cut at 255 characters and still NUL-terminated. The attribute makes the compiler
// check the arguments against the format string, so a mismatched operand shows up at build time.
__attribute__((format(printf, 2, 3))) void Put(char *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out, kLineSize, format, args);
    va_end(args);
}

// Five-bit fields, so results are 0-31 and can index a register file directly. The FPU fields
// reuse the same bits: fs is rd, ft is rt and fd is sa. For example 0x00A62021 gives rs 5, rt 6,
// rd 4 and sa 0.
int Rs(uint32_t op) { return (op >> 21) & 31; }
int Rt(uint32_t op) { return (op >> 16) & 31; }
int Rd(uint32_t op) { return (op >> 11) & 31; }
int Sa(uint32_t op) { return (op >> 6) & 31; }
int Fs(uint32_t op) { return (op >> 11) & 31; }
int Ft(uint32_t op) { return (op >> 16) & 31; }
int Fd(uint32_t op) { return (op >> 6) & 31; }
// VFPU register numbers take seven bits, 0-127. The bits left between them, 7 and 15, carry the
// operand size that VSuffix reads.
int Vd(uint32_t op) { return op & 0x7F; }
int Vs(uint32_t op) { return (op >> 8) & 0x7F; }
int Vt(uint32_t op) { return (op >> 16) & 0x7F; }
// The cast through int16_t does the sign extension: 0xFFFC becomes -4 here, while Uimm16 gives
// 65532 for the same op.
int32_t Simm16(uint32_t op) { return static_cast<int16_t>(op & 0xFFFF); }
uint32_t Uimm16(uint32_t op) { return op & 0xFFFF; }

const char *Name(uint32_t op) { return GetOpcodeName(op); }

// Register names come from the debugger view, so that every view shows the same spelling.
const char *Gpr(int n) { return CurrentCpuDebug->GetRegName(0, n); }
// These names live in four rotating buffers. A line uses at most three of them, in DisFpuThreeOp,
// so they are all still intact when Put formats them.
const char *Fpr(int n) { return CurrentCpuDebug->GetRegName(1, n); }

// One shared text: a formatter uses at most one signed immediate.
char signedHexText[16];
// The value is widened to 64 bits before it is negated, so even the most negative int32_t has a
// defined result. -4 gives "-0x4", and the longest text, "-0x80000000", fits the buffer.
const char *SignedHex(int32_t value) {
    if (value < 0)
        snprintf(signedHexText, sizeof(signedHexText), "-0x%X", static_cast<unsigned>(-static_cast<int64_t>(value)));
    else
        snprintf(signedHexText, sizeof(signedHexText), "0x%X", static_cast<unsigned>(value));
    return signedHexText;
}

// Offsets count instructions from the one after the branch. The unsigned arithmetic wraps, so
// negative offsets go backwards: at 0x08804000 an immediate of 3 gives 0x08804010, and 0xFFFF
// gives 0x08804000, the branch itself.
uint32_t BranchTarget(uint32_t op) {
    return DisassemblyAddress + 4 + static_cast<uint32_t>(Simm16(op)) * 4;
}

// The low 26 bits count instructions within the current 256 MB region. The mask drops what is left
// of the opcode after the multiplication, and the top four bits come from the op's own address:
// 0x0E201000 at 0x08804000 gives 0x08804000.
uint32_t JumpTarget(uint32_t op) {
    return ((op * 4) & 0x0FFFFFFF) | (DisassemblyAddress & 0xF0000000);
}

// Bit 7 is the low and bit 15 the high half of the index, which is the element count minus one.
// Bit 15 alone gives index 2, ".t".
const char *VSuffix(uint32_t op) {
    static const char *const kSuffixes[4] = {".s", ".p", ".t", ".q"};
    return kSuffixes[((op >> 7) & 1) | (((op >> 15) & 1) << 1)];
}

// A formatter may hold up to three of these texts until its Put call, as DisVectorBinary does, so
// the name functions must not reuse one buffer for consecutive calls.
const char *Vec(int reg, VectorSize size) { return VectorRegisterName(reg, size); }
const char *Single(int reg) { return VectorRegisterName(reg, V_Single); }
const char *Mtx(int reg, MatrixSize size) { return MatrixRegisterName(reg, size); }

// The register operand of the moves between general, VFPU and VFPU control registers.
const char *VfpuMoveRegister(uint32_t imm8) {
    static const char *const kControlNames[16] = {
        "SPFX", "TPFX", "DPFX", "CC", "INF4", "RSV5", "RSV6", "REV",
        "RCX0", "RCX1", "RCX2", "RCX3", "RCX4", "RCX5", "RCX6", "RCX7",
    };
    // 128-143 select the control registers, so the subtraction stays within the 16 names. Values
    // not caught here or by the next test fall through to a plain register by their low seven
    // bits: 5 and 133 differ only in bit 7, yet 133 names "RSV5".
    if (imm8 >= 128 && imm8 < 144)
        return kControlNames[imm8 - 128];
    if (imm8 == 255)
        return "(interlock)";
    return Single(static_cast<int>(imm8 & 0x7F));
}

// Also the fallback for formatters whose sub-field selects no form they know; the mnemonic is kept
// so that the row can still be recognised.
void Unknown(uint32_t op, char *out) { Put(out, "%s\t --- unknown ---", Name(op)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// MIPS, FPU and the emulator's own ops.

void DisGeneric(uint32_t op, char *out) { Unknown(op, out); }

// The source is rt, unlike DisCountLeading, which reads rs.
void DisAllegrex(uint32_t op, char *out) {
    Put(out, "%s\t%s,%s", Name(op), Gpr(Rd(op)), Gpr(Rt(op)));
}

// The rt field holds the cache function here, so it is printed as a number and not as a register.
void DisCache(uint32_t op, char *out) {
    // Offset before the base register, as in every other memory operand.
    Put(out, "%s\tfunc=%i, %s(%s)", Name(op), Rt(op), SignedHex(Simm16(op)), Gpr(Rs(op)));
}

// The op is a marker the emulator wrote over a guest instruction. The covered instruction is
// fetched from the same address and disassembled into a local line, which is then printed behind a
// prefix telling the kind of marker.
void DisEmuhack(uint32_t op, char *out) {
    const uint32_t address = DisassemblyAddress;
    const uint32_t covered = ReadGuestInstruction(address, true);
    char inner[kLineSize];
    // Top bytes 0x68-0x6B are emulator ops themselves. Disassembling such a word could lead back
    // into this formatter, which would fetch the same word again and recurse without end.
    if ((covered & 0xFC000000) == 0x68000000)
        strcpy(inner, "(invalid emuhack)");
    else
        DisassembleOpcode(covered, address, inner, true);
    switch (op >> 24) {
    case 0x68:
        Put(out, "* jitblock: %s", inner);
        break;
    case 0x6A:
        Put(out, "* replacement: %s", inner);
        break;
    default:
        Put(out, "* (invalid): %s", inner);
        break;
    }
}

void DisFpuTwoOp(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s", Name(op), Fpr(Fd(op)), Fpr(Fs(op)));
}

void DisFpuThreeOp(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s, %s", Name(op), Fpr(Fd(op)), Fpr(Fs(op)), Fpr(Ft(op)));
}

void DisFpuBranch(uint32_t op, char *out) {
    Put(out, "%s\t->$%08x", Name(op), BranchTarget(op));
}

// No destination is shown because the result goes to the FPU condition flag; the condition is part
// of the mnemonic.
void DisFpuCompare(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s", Name(op), Fpr(Fs(op)), Fpr(Ft(op)));
}

void DisFpuLoadStore(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s(%s)", Name(op), Fpr(Ft(op)), SignedHex(Simm16(op)), Gpr(Rs(op)));
}

void DisMoveFromHiLo(uint32_t op, char *out) { Put(out, "%s\t%s", Name(op), Gpr(Rd(op))); }

// Writing HI or LO takes its source from rs, while reading them puts the result in rd.
void DisMoveToHiLo(uint32_t op, char *out) { Put(out, "%s\t%s", Name(op), Gpr(Rs(op))); }

// The immediate is shown as encoded, not shifted: 0x0880 prints as 0x880 although the register
// receives 0x08800000.
void DisLui(uint32_t op, char *out) { Put(out, "%s\t%s, 0x%X", Name(op), Gpr(Rt(op)), Uimm16(op)); }

void DisOri(uint32_t op, char *out) {
    // OR with the zero register just loads the constant, so it is shown as "li". The immediate is
    // zero-extended: 0xFFFF prints as 0xFFFF, where DisAddImmediate would show -0x1.
    if (Rs(op) == 0)
        Put(out, "li\t%s, 0x%X", Gpr(Rt(op)), Uimm16(op));
    else
        Put(out, "%s\t%s, %s, 0x%X", Name(op), Gpr(Rt(op)), Gpr(Rs(op)), Uimm16(op));
}

void DisImmediateAlu(uint32_t op, char *out) {
    const char *name = Name(op);
    // The major opcode decides how the immediate reads. For 0xFFFF, slti shows -0x1, sltiu
    // 0xFFFFFFFF, and andi and xori 0xFFFF.
    switch (op >> 26) {
    case 10:  // slti
        Put(out, "%s\t%s, %s, %s", name, Gpr(Rt(op)), Gpr(Rs(op)), SignedHex(Simm16(op)));
        break;
    case 11:  // sltiu compares with the sign-extended immediate
        Put(out, "%s\t%s, %s, 0x%X", name, Gpr(Rt(op)), Gpr(Rs(op)), static_cast<uint32_t>(Simm16(op)));
        break;
    default:  // andi, xori
        Put(out, "%s\t%s, %s, 0x%X", name, Gpr(Rt(op)), Gpr(Rs(op)), Uimm16(op));
        break;
    }
}

void DisAddImmediate(uint32_t op, char *out) {
    if (Rs(op) == 0)
        Put(out, "li\t%s, %s", Gpr(Rt(op)), SignedHex(Simm16(op)));
    else
        Put(out, "%s\t%s, %s, %s", Name(op), Gpr(Rt(op)), Gpr(Rs(op)), SignedHex(Simm16(op)));
}

void DisLoadStore(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s(%s)", Name(op), Gpr(Rt(op)), SignedHex(Simm16(op)), Gpr(Rs(op)));
}

void DisJumpRegister(uint32_t op, char *out) {
    const bool jalr = (op & 0x3F) == 9;
    // Register 31 is the usual link register and is left out; another link register is printed
    // first. For jr the rd field is ignored.
    if (!jalr || Rd(op) == 31)
        Put(out, "%s\t->%s", Name(op), Gpr(Rs(op)));
    else
        Put(out, "%s\t%s,->%s", Name(op), Gpr(Rd(op)), Gpr(Rs(op)));
}

void DisJump(uint32_t op, char *out) { Put(out, "%s\t->$%08x", Name(op), JumpTarget(op)); }

// The results go to HI and LO, so only the two sources are listed.
void DisMulDiv(uint32_t op, char *out) { Put(out, "%s\t%s, %s", Name(op), Gpr(Rs(op)), Gpr(Rt(op))); }

void DisCountLeading(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s", Name(op), Gpr(Rd(op)), Gpr(Rs(op)));
}

void DisAdduOr(uint32_t op, char *out) {
    const int rs = Rs(op), rt = Rt(op), rd = Rd(op);
    // Adding or OR-ing zero leaves a value unchanged, so both ops share these short forms. With
    // one zero operand the line is a "move" from the other one; with two it is a load of 0.
    if (rs != 0 && rt != 0)
        Put(out, "%s\t%s, %s, %s", Name(op), Gpr(rd), Gpr(rs), Gpr(rt));
    else if (rs == 0 && rt == 0)
        Put(out, "li\t%s, 0", Gpr(rd));
    else
        Put(out, "move\t%s, %s", Gpr(rd), Gpr(rs != 0 ? rs : rt));
}

void DisRegisterAlu(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s, %s", Name(op), Gpr(Rd(op)), Gpr(Rs(op)), Gpr(Rt(op)));
}

void DisBranchTwoReg(uint32_t op, char *out) {
    const uint32_t major = op >> 26;
    // A register always equals itself, so beq (4) and beql (20) become unconditional. "bl" here
    // means branch likely, not branch and link. The not-equal forms keep their full text.
    if (Rs(op) == Rt(op) && (major == 4 || major == 20)) {
        Put(out, "%s\t->$%08x", major == 4 ? "b" : "bl", BranchTarget(op));
        return;
    }
    Put(out, "%s\t%s, %s, ->$%08x", Name(op), Gpr(Rs(op)), Gpr(Rt(op)), BranchTarget(op));
}

void DisBranchOneReg(uint32_t op, char *out) {
    Put(out, "%s\t%s, ->$%08x", Name(op), Gpr(Rs(op)), BranchTarget(op));
}

void DisShift(uint32_t op, char *out) {
    const char *name = Name(op);
    // Constant shifts have no use for rs as a register; a 1 there turns srl into a rotate. The
    // tables name only the srl row, so the name is replaced here.
    if ((op & 0x3F) == 2 && Rs(op) == 1)
        name = "rotr";
    Put(out, "%s\t%s, %s, 0x%X", name, Gpr(Rd(op)), Gpr(Rt(op)), Sa(op));
}

void DisShiftVariable(uint32_t op, char *out) {
    const char *name = Name(op);
    // Here rs holds the shift amount, so the rotate flag sits in the sa field instead.
    if ((op & 0x3F) == 6 && Sa(op) == 1)
        name = "rotrv";
    Put(out, "%s\t%s, %s, %s", name, Gpr(Rd(op)), Gpr(Rt(op)), Gpr(Rs(op)));
}

void DisBitField(uint32_t op, char *out) {
    // The two ops encode the size differently. For an eight-bit field at bit 8, ext stores 7 in rd
    // (size minus one) and ins stores 15 (the last bit); both lines show 0x8, 0x8.
    const int pos = Sa(op);
    switch (op & 0x3F) {
    case 0:  // ext
        Put(out, "%s\t%s, %s, 0x%X, 0x%X", Name(op), Gpr(Rt(op)), Gpr(Rs(op)), pos, Rd(op) + 1);
        break;
    case 4:  // ins: rd holds the last bit, so the size may come out as zero or negative
        Put(out, "%s\t%s, %s, 0x%X, 0x%X", Name(op), Gpr(Rt(op)), Gpr(Rs(op)), pos,
            static_cast<unsigned>(Rd(op) - pos + 1));
        break;
    default:
        Unknown(op, out);
        break;
    }
}

// The 20-bit syscall code splits into a module index in its upper 8 bits and a function index in
// its lower 12. The name lookup may return null, which must not reach the format.
void DisSyscall(uint32_t op, char *out) {
    const char *name = GetHLEFunctionNameAt(static_cast<int>((op >> 18) & 0xFF), static_cast<int>((op >> 6) & 0xFFF));
    Put(out, "syscall\t\t%s", name ? name : "[unknown]");
}

// The general register comes first in both directions; only the mnemonic tells which side is
// written.
void DisFpuMove(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s", Name(op), Gpr(Rt(op)), Fpr(Fs(op)));
}

// ---------------------------------------------------------------------------------------------
// VFPU.

void DisColorPack(uint32_t op, char *out) {
    // Two packed colours share one register, so the destination is half as long as the source: a
    // quad packs into a pair.
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Vec(Vd(op), GetHalfVectorSize(size)), Vec(Vs(op), size));
}

void DisCrossQuaternion(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    // One table row serves both ops, and only the operand size tells them apart, so the mnemonic
    // is chosen here.
    const char *name = size == V_Triple ? "vcrsp" : size == V_Quad ? "vqmul" : "???";
    Put(out, "%s%s\t%s, %s, %s", name, VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size), Vec(Vt(op), size));
}

// Flipping bit 5 of the s field switches between a matrix and its transpose, so a field of 0x20 is
// named as register 0x00. The d and t fields are named as encoded.
void DisMatrixMultiply(uint32_t op, char *out) {
    const MatrixSize size = GetMtxSize(op);
    // The s operand is read transposed.
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Mtx(Vd(op), size), Mtx(Vs(op) ^ 0x20, size),
        Mtx(Vt(op), size));
}

void DisMatrixInit(uint32_t op, char *out) {
    Put(out, "%s%s\t%s", Name(op), VSuffix(op), Mtx(Vd(op), GetMtxSize(op)));
}

void DisMatrixMove(uint32_t op, char *out) {
    const MatrixSize size = GetMtxSize(op);
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Mtx(Vd(op), size), Mtx(Vs(op), size));
}

// Bit 7 marks a control register and adds the "c" to the mnemonic. It stays in the number passed
// on: 131 gives "mfvc" or "mtvc" with CC.
void DisVfpuRegisterMove(uint32_t op, char *out) {
    Put(out, "%s%s\t%s, %s", Name(op), (op & 0x80) ? "c" : "", Gpr(Rt(op)), VfpuMoveRegister(op & 0xFF));
}

void DisVfpuLoadStoreSingle(uint32_t op, char *out) {
    // The register number is split: its low five bits are at bit 16 and its top two in the lowest
    // bits of the op. These are masked out of the offset, which is thus a multiple of four: a low
    // half of 0xFFFD adds 32 to the register and gives offset -4.
    const int vt = ((op >> 16) & 0x1F) | ((op & 3) << 5);
    const int offset = static_cast<int16_t>(op & 0xFFFC);
    Put(out, "%s\t%s, %d(%s)", Name(op), Single(vt), offset, Gpr(Rs(op)));
}

void DisVfpuLoadStoreUnaligned(uint32_t op, char *out) {
    // Only bit 0 extends the register number here, because bit 1 selects the left or right half of
    // the unaligned access.
    const int vt = ((op >> 16) & 0x1F) | ((op & 1) << 5);
    const int offset = static_cast<int16_t>(op & 0xFFFC);
    Put(out, "%s%s.q\t%s, %d(%s)", Name(op), (op & 2) ? "r" : "l", Vec(vt, V_Quad), offset, Gpr(Rs(op)));
}

void DisVfpuLoadStoreQuad(uint32_t op, char *out) {
    const int vt = ((op >> 16) & 0x1F) | ((op & 1) << 5);
    const int offset = static_cast<int16_t>(op & 0xFFFC);
    // With the same layout as the unaligned form, bit 1 here only adds the write-back mark.
    Put(out, "%s\t%s, %d(%s)%s", Name(op), Vec(vt, V_Quad), offset, Gpr(Rs(op)), (op & 2) ? ", wb" : "");
}

void DisVfpuBranch(uint32_t op, char *out) {
    Put(out, "%s\t->$%08x\t(CC[%i])", Name(op), BranchTarget(op), static_cast<int>((op >> 18) & 7));
}

void DisDestPrefix(uint32_t op, char *out) {
    // Each element has two saturation bits, from bit 0 up, and one write-mask bit, from bit 8 up.
    // Low bits of 0x103 give "[-1:1M,,,]": the first element is clamped and masked, the others
    // print nothing.
    static const char *const kSaturation[4] = {"", "0:1", "X", "-1:1"};
    std::string text = std::string(Name(op)) + "\t[";
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            text += ",";
        text += kSaturation[(op >> (2 * i)) & 3];
        if (op & (0x100u << i))
            text += "M";
    }
    text += "]";
    Put(out, "%s", text.c_str());
}

void DisSourcePrefix(uint32_t op, char *out) {
    static const char *const kConstants[8] = {"0", "1", "2", "1/2", "3", "1/3", "1/4", "1/6"};
    static const char *const kElements[4] = {"X", "Y", "Z", "W"};
    std::string text = std::string(Name(op)) + "\t[";
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            text += ",";
        const int sel = (op >> (2 * i)) & 3;
        const bool abs = op & (0x100u << i);
        const bool constant = op & (0x1000u << i);
        if (op & (0x10000u << i))
            text += "-";
        // For a constant the abs bit selects the second half of the table instead of an absolute
        // value. Low bits of 0x111E4 give "[-3,Y,Z,W]": the first element has selector 0 with the
        // constant, abs and negate bits set.
        if (constant)
            text += kConstants[sel + (abs ? 4 : 0)];
        else if (abs)
            text += std::string("|") + kElements[sel] + "|";
        else
            text += kElements[sel];
    }
    text += "]";
    Put(out, "%s", text.c_str());
}

void DisRotate(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    const int cosine = (op >> 16) & 3;
    const int sine = (op >> 18) & 3;
    const bool negate = op & (1u << 20);
    char pattern[4] = {'0', '0', '0', '0'};
    // Equal positions mean that sine fills every other element. The cosine must be written last so
    // that it wins its place: both at 0 on a quad gives [C,S,S,S].
    if (sine == cosine)
        memset(pattern, 'S', sizeof(pattern));
    pattern[sine] = 'S';
    pattern[cosine] = 'C';
    std::string text = "[";
    // Only elements within the size are printed, so a position beyond it is dropped. The sign
    // applies to sines only: on a pair with cosine 0, sine 1 and negate set, the text is [C,-S].
    for (int i = 0; i < VectorElementCount(size); i++) {
        if (i > 0)
            text += ",";
        if (pattern[i] == 'S' && negate)
            text += "-";
        text += pattern[i];
    }
    text += "]";
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Vec(Vd(op), size), Single(Vs(op)), text.c_str());
}

void DisVectorScale(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size), Single(Vt(op)));
}

void DisConditionalMove(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    // Bit 20 set is not a form this formatter can show, so a placeholder with the two mode bits is
    // printed, 2 or 3.
    if (op & (1u << 20)) {
        Put(out, "%s\tARGH%i", Name(op), static_cast<int>((op >> 19) & 3));
        return;
    }
    const int imm3 = (op >> 16) & 7;
    const char *tf = (op & (1u << 19)) ? "f" : "t";
    // 0-5 name one condition bit, 6 prints an ellipsis because no single bit is named, and 7 is
    // unknown.
    if (imm3 < 6)
        Put(out, "%s%s%s\t%s, %s, CC[%i]", Name(op), tf, VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size), imm3);
    else if (imm3 == 6)
        Put(out, "%s%s%s\t%s, %s, CC[...]", Name(op), tf, VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size));
    else
        Unknown(op, out);
}

// The low four bits, part of the destination field in other ops, hold the condition; the result
// goes to the condition bits, so no destination is printed.
void DisVectorCompare(uint32_t op, char *out) {
    static const char *const kConditions[16] = {
        "FL", "EQ", "LT", "LE", "TR", "NE", "GE", "GT", "EZ", "EN", "EI", "ES", "NZ", "NN", "NI", "NS",
    };
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), kConditions[op & 15], Vec(Vs(op), size), Vec(Vt(op), size));
}

void DisCross(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    // A cross product needs exactly three elements; another size gets an error line without
    // operands.
    if (size != V_Triple) {
        Put(out, "vcrs\tERROR");
        return;
    }
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size), Vec(Vt(op), size));
}

// The five-bit index cannot leave the 32-entry table. The destination is named as a single
// register whatever the suffix says.
void DisVectorConstant(uint32_t op, char *out) {
    static const char *const kConstants[32] = {
        "(undef)", "MaxFloat", "Sqrt(2)", "Sqrt(1/2)", "2/Sqrt(PI)", "2/PI", "1/PI", "PI/4",
        "PI/2", "PI", "e", "Log2(e)", "Log10(e)", "ln(2)", "ln(10)", "2*PI",
        "PI/6", "Log10(2)", "Log2(10)", "Sqrt(3)/2", "(undef)", "(undef)", "(undef)", "(undef)",
        "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)",
    };
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Single(Vd(op)), kConstants[(op >> 16) & 31]);
}

void DisVectorDot(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Single(Vd(op)), Vec(Vs(op), size), Vec(Vt(op), size));
}

void DisVectorInit(uint32_t op, char *out) {
    Put(out, "%s%s\t%s", Name(op), VSuffix(op), Vec(Vd(op), GetVecSize(op)));
}

void DisVectorUnary(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size));
}

void DisVectorBinary(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size), Vec(Vt(op), size));
}

void DisVectorPack(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    // Asked for every form, so that a size without a half is reported also for vi2uc.
    const VectorSize half = GetHalfVectorSize(size);
    // A zero selector is vi2uc, which packs four integers into one register; the other forms halve
    // the length.
    const VectorSize destination = ((op >> 16) & 3) != 0 ? half : V_Single;
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Vec(Vd(op), destination), Vec(Vs(op), size));
}

void DisFloatIntConvert(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %i", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size),
        static_cast<int>((op >> 16) & 31));
}

void DisHorizontal(uint32_t op, char *out) {
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Single(Vd(op)), Vec(Vs(op), GetVecSize(op)));
}

void DisVflush(uint32_t, char *out) { Put(out, "vflush"); }

// Each source register holds two half floats, so the destination has twice the elements: a pair
// expands to a quad.
void DisHalfToFloat(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s", Name(op), VSuffix(op), Vec(Vd(op), GetDoubleVectorSize(size)), Vec(Vs(op), size));
}

void DisVfpuImmediate(uint32_t op, char *out) {
    // Bits 23-25 tell the two immediates apart: 6 is an integer, 7 a half float, where 0x3C00
    // prints as 1.000000.
    switch ((op >> 23) & 7) {
    case 6:
        Put(out, "%s\t%s, %i", Name(op), Single(Vt(op)), static_cast<int>(Uimm16(op)));
        break;
    case 7:
        Put(out, "%s\t%s, %f", Name(op), Single(Vt(op)), static_cast<double>(HalfBitsToFloat(static_cast<uint16_t>(op))));
        break;
    default:
        Put(out, "%s\tARGH", Name(op));
        break;
    }
}

void DisControlMove(uint32_t op, char *out) {
    Put(out, "%s\t%s, %s", Name(op), Single(Vs(op)), VfpuMoveRegister(op & 0xFF));
}

void DisMatrixScale(uint32_t op, char *out) {
    const MatrixSize size = GetMtxSize(op);
    Put(out, "%s%s\t%s, %s, %s", Name(op), VSuffix(op), Mtx(Vd(op), size), Mtx(Vs(op), size), Single(Vt(op)));
}

void DisRandom(uint32_t op, char *out) {
    Put(out, "%s%s\t%s", Name(op), VSuffix(op), Vec(Vd(op), GetVecSize(op)));
}

void DisRandomSeed(uint32_t op, char *out) { Put(out, "%s%s\t%s", Name(op), VSuffix(op), Single(Vd(op))); }

void DisVectorUnpack(uint32_t op, char *out) { DisVectorUnary(op, out); }

void DisTransform(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    // The table row does not settle the mnemonic: the vector length n is compared with this field.
    // With m at 3, a quad gives vtfm4 and a triple the homogeneous vhtfm3; other combinations are
    // reported as bad.
    const int m = (op >> 23) & 7;
    const char *vd = Vec(Vd(op), size);
    const char *vs = Mtx(Vs(op), GetMtxSize(op));
    const char *vt = Vec(Vt(op), size);
    if (n == m + 1)
        Put(out, "vtfm%i%s\t%s, %s, %s", n, VSuffix(op), vd, vs, vt);
    else if (n == m)
        Put(out, "vhtfm%i%s\t%s, %s, %s", n, VSuffix(op), vd, vs, vt);
    else
        Put(out, "BADVTFM");
}

// The immediate is the full eight bits from bit 16, shown in decimal as 0-255.
void DisWrapBits(uint32_t op, char *out) {
    const VectorSize size = GetVecSize(op);
    Put(out, "%s%s\t%s, %s, %d", Name(op), VSuffix(op), Vec(Vd(op), size), Vec(Vs(op), size),
        static_cast<int>((op >> 16) & 0xFF));
}
