/*
 * Encodes x86-64 instructions as raw bytes at a moving write pointer and supplies the memory they
 * run from. The operand builders describe a register, memory form or immediate; the instruction
 * methods pick an opcode, then write prefixes, REX, opcode, address bytes and immediate, in the
 * order the processor requires. All emitters share the one pointer, code, so bytes land in call
 * order and a forward branch is patched once its target is reached. The code space maps pages near
 * the program's static data, since absolute operands are encoded as signed 32-bit distances. Where
 * pages cannot be writable and executable at once, emission must sit between BeginWrite and
 * EndWrite.
 */
#include "GPU/Common/x64Emitter.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/CPUDetect.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

static constexpr const char *kLogSource = "x64Emitter";

// A misuse: ask whether to go on; No breaks into the debugger.
static void Misuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Returns normally when the user chooses to go on, so a caller that must not emit anything further
// has to return by itself. The text is cut at 511 characters and is passed on through "%s", so
// percent signs in it are not read as format codes again.
static void Misuse(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (!ShowAlert(true, AlertStyle::Warning, "%s", text))
        BreakIntoDebugger();
}

static void FailedAssert(int line) {
    ReportFailedAssert(LogCategoryId::Jit, kLogSource, line, __TIME__);
}

// Register and memory kinds give 0, so the result is also the number of bytes an operand adds
// after the address bytes.
int X64Operand::ImmBytes() const {
    switch (kind) {
    case X64Kind::Imm8: return 1;
    case X64Kind::Imm16: return 2;
    case X64Kind::Imm32: return 4;
    case X64Kind::Imm64: return 8;
    default: return 0;
    }
}

X64Operand R(X64Reg reg) {
    X64Operand op;
    op.kind = X64Kind::Reg;
    op.baseReg = reg;
    return op;
}

// The offset is sign-extended into the 64-bit field, so -8 is kept as 0xFFFFFFFFFFFFFFF8 and
// WriteRest gets -8 back when it casts to a signed type.
X64Operand MDisp(X64Reg base, int32_t offset) {
    X64Operand op;
    op.kind = X64Kind::BaseDisp;
    op.baseReg = base;
    op.offset = uint64_t(int64_t(offset));
    return op;
}

// The scale itself serves as the kind, which is how IsScaledWithBase recognises this form. Only 1,
// 2, 4 and 8 can be encoded; WriteRest reports other values when it builds the SIB byte.
X64Operand MComplex(X64Reg base, X64Reg index, int scale, int32_t offset) {
    X64Operand op;
    op.kind = uint8_t(scale);
    op.baseReg = base;
    op.indexReg = index;
    op.offset = uint64_t(int64_t(offset));
    return op;
}

// Adding the scale to IndexOnly keeps these kinds apart from the based ones; WriteRest subtracts
// it again to recover the scale.
X64Operand MScaled(X64Reg index, int scale, int32_t offset) {
    X64Operand op;
    op.kind = uint8_t(X64Kind::IndexOnly + scale);
    op.indexReg = index;
    op.offset = uint64_t(int64_t(offset));
    return op;
}

// Keeps the absolute address; WriteRest turns it into a distance from the instruction being
// written. The finished bytes are therefore right only at the place they were emitted and cannot
// be copied elsewhere.
X64Operand M(const void *address) {
    X64Operand op;
    op.kind = X64Kind::RipAbs;
    op.offset = uint64_t(reinterpret_cast<uintptr_t>(address));
    return op;
}

static X64Operand Imm(uint8_t kind, uint64_t value) {
    X64Operand op;
    op.kind = kind;
    op.offset = value;
    return op;
}

X64Operand Imm8(uint8_t value) { return Imm(X64Kind::Imm8, value); }
X64Operand Imm16(uint16_t value) { return Imm(X64Kind::Imm16, value); }
X64Operand Imm32(uint32_t value) { return Imm(X64Kind::Imm32, value); }
X64Operand Imm64(uint64_t value) { return Imm(X64Kind::Imm64, value); }

// Memory forms by kind.
static bool IsScaledWithBase(uint8_t kind) { return kind >= 1 && kind < X64Kind::BaseDisp; }
static bool IsScaledNoBase(uint8_t kind) {
    return kind > X64Kind::IndexOnly && kind < X64Kind::IndexOnly + 16;
}
// A plain register counts as a base because it occupies the same r/m field, so registers 8 and up
// need the same REX bit there.
static bool UsesBase(uint8_t kind) {
    return kind == X64Kind::Reg || kind == X64Kind::BaseDisp || IsScaledWithBase(kind);
}
static bool UsesIndex(uint8_t kind) { return IsScaledWithBase(kind) || IsScaledNoBase(kind); }
static bool FitsS8(int64_t v) { return v >= -128 && v <= 127; }
static bool FitsS32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// These writers use memcpy because the write position is seldom aligned. They move code forward
// without comparing it with the end of the space, so the caller must have made sure there is room.
void X64Emitter::Write16(uint16_t v) {
    memcpy(code, &v, 2);
    code += 2;
}

void X64Emitter::Write32(uint32_t v) {
    memcpy(code, &v, 4);
    code += 4;
}

void X64Emitter::Write64(uint64_t v) {
    memcpy(code, &v, 8);
    code += 8;
}

// Called by the emitters of arithmetic, compare and shift instructions, which overwrite the
// processor flags. While flagsLocked is set, such an instruction would spoil a condition that a
// later branch still depends on. Moves leave the flags alone and skip this check.
void X64Emitter::CheckFlags() {
    if (flagsLocked)
        Misuse("Attempt to modify flags while flags locked!");
}

// Writes the REX prefix only if something needs it: 64-bit size, a register numbered 8 or higher,
// or one of the low byte registers. It must come after 0x66 and directly before the opcode, or the
// processor ignores it. A 64-bit operation with R9 in the reg field and RAX as r/m gives 0x40 +
// 0x08 + 0x04 = 0x4C. A regField of -1 means the field holds no register.
void X64Emitter::EmitRex(const X64Operand &op, int bits, int rmBits, int regField) {
    uint8_t rex = 0x40;
    if (bits == 64)
        rex |= 0x08;
    // A number with 0x100 set names a register that cannot be used together with a REX prefix. It
    // is kept from setting the bit here, and the asserts at the end report it if a prefix was
    // needed for another reason.
    if (regField >= 0 && (regField & 0x108) == 8)
        rex |= 0x04;
    if (UsesIndex(op.kind) && (op.indexReg & 8))
        rex |= 0x02;
    if (UsesBase(op.kind) && (op.baseReg & 0x108) == 8)
        rex |= 0x01;
    // SPL, BPL, SIL and DIL exist only with a REX prefix; without one they mean AH..BH.
    bool lowByteReg = (rmBits == 8 && op.IsReg() && op.baseReg >= 4 && op.baseReg <= 7) ||
                      (bits == 8 && regField >= 4 && regField <= 7);
    if (rex == 0x40 && !lowByteReg)
        return;
    Write8(rex);
    if (op.IsReg() && (op.baseReg & 0x100))
        FailedAssert(183);
    if (regField >= 0 && (regField & 0x100))
        FailedAssert(184);
}

// Writes the ModRM byte, then the SIB byte and displacement if the form has them. extraBytes is
// the size of the immediate the caller will write afterwards; passing it wrongly shifts
// RIP-relative addresses by that amount. regField is either a register or an opcode digit, and a
// negative value falls back to the operand's own regField.
void X64Emitter::WriteRest(const X64Operand &op, int extraBytes, int regField, bool warnIfOutOfRange) {
    int reg = (regField >= 0 ? regField : op.regField) & 7;
    int64_t offset = int64_t(op.offset);
    if (op.kind == X64Kind::RipAbs) {
        Write8(uint8_t((reg << 3) | 5));
        // The processor counts from the end of the whole instruction, so the four displacement
        // bytes and any immediate are added. With the displacement at 0x1000, one immediate byte
        // and a target of 0x2000, end is 0x1005 and the distance is 0xFFB.
        uint64_t end = uint64_t(reinterpret_cast<uintptr_t>(code)) + 4 + uint64_t(extraBytes);
        int64_t distance = int64_t(op.offset - end);
        if (!FitsS32(distance) && warnIfOutOfRange)
            Misuse("WriteRest: op out of range (0x%llx uses 0x%llx)", (unsigned long long)end,
                   (unsigned long long)op.offset);
        Write32(uint32_t(distance));
        return;
    }
    if (op.kind == X64Kind::Reg) {
        Write8(uint8_t(0xC0 | (reg << 3) | (op.baseReg & 7)));
        return;
    }
    int base = op.baseReg & 7;
    int mod;
    int rm;
    int scale = 1;
    bool sib = false;
    if (op.kind == X64Kind::BaseDisp) {
        // RSP/R12 need a SIB byte and RBP/R13 a displacement; both always get one.
        if (offset == 0 && base != 4 && base != 5)
            mod = 0;
        else
            mod = FitsS8(offset) ? 1 : 2;
        rm = base;
        if (base == 4) {
            sib = true;
            scale = 1;
        }
    } else if (IsScaledNoBase(op.kind)) {
        // With mod 0, a SIB base of 5 means no base register and a 32-bit displacement, so four
        // bytes follow even when the offset is zero.
        mod = 0;
        rm = 4;
        sib = true;
        scale = op.kind - X64Kind::IndexOnly;
        base = 5;
    } else {
        // Mod 0 is never used here, because a base of RBP or R13 would then be read as no base. A
        // zero offset costs one byte instead.
        mod = FitsS8(offset) ? 1 : 2;
        rm = 4;
        sib = true;
        scale = op.kind;
    }
    Write8(uint8_t((mod << 6) | (reg << 3) | rm));
    if (sib) {
        int ss = 0;
        switch (scale) {
        case 1: ss = 0; break;
        case 2: ss = 1; break;
        case 4: ss = 2; break;
        case 8: ss = 3; break;
        default: Misuse("Invalid scale for SIB byte"); ss = 0; break;
        }
        // Index 4 stands for no index. A base of RSP thus gets the SIB byte 0x24: scale 0, index
        // 4, base 4.
        int index = op.kind == X64Kind::BaseDisp ? 4 : (op.indexReg & 7);
        Write8(uint8_t((ss << 6) | (index << 3) | base));
    }
    if (mod == 1)
        Write8(uint8_t(offset));
    else if (mod == 2 || IsScaledNoBase(op.kind))
        Write32(uint32_t(offset));
}

namespace {
constexpr int kNone = -1;
// Opcodes of one operation by operand form. The names ending in 8 before the immediates are
// byte-sized; simm8 takes one immediate byte that the processor sign-extends to the operand size.
// The acc forms work on the accumulator and have no ModRM byte. digit goes in the ModRM reg field
// of the immediate forms, and kNone marks a form that does not exist.
struct NormalOpRow {
    int toRm8, toRm, fromRm8, fromRm, imm8, imm, simm8, accImm8, accImm, digit;
};
// These values index kNormalOps, so both lists must keep the same order.
enum NormalOp { nrmADD, nrmADC, nrmSUB, nrmSBB, nrmAND, nrmOR, nrmXOR, nrmMOV, nrmTEST, nrmCMP, nrmXCHG };
constexpr NormalOpRow kNormalOps[] = {
    {0x00, 0x01, 0x02, 0x03, 0x80, 0x81, 0x83, 0x04, 0x05, 0},   // ADD
    {0x10, 0x11, 0x12, 0x13, 0x80, 0x81, 0x83, 0x14, 0x15, 2},   // ADC
    {0x28, 0x29, 0x2A, 0x2B, 0x80, 0x81, 0x83, 0x2C, 0x2D, 5},   // SUB
    {0x18, 0x19, 0x1A, 0x1B, 0x80, 0x81, 0x83, 0x1C, 0x1D, 3},   // SBB
    {0x20, 0x21, 0x22, 0x23, 0x80, 0x81, 0x83, 0x24, 0x25, 4},   // AND
    {0x08, 0x09, 0x0A, 0x0B, 0x80, 0x81, 0x83, 0x0C, 0x0D, 1},   // OR
    {0x30, 0x31, 0x32, 0x33, 0x80, 0x81, 0x83, 0x34, 0x35, 6},   // XOR
    {0x88, 0x89, 0x8A, 0x8B, 0xC6, 0xC7, kNone, kNone, kNone, 0},  // MOV
    {0x84, 0x85, 0x84, 0x85, 0xF6, 0xF7, kNone, 0xA8, 0xA9, 0},  // TEST
    {0x38, 0x39, 0x3A, 0x3B, 0x80, 0x81, 0x83, 0x3C, 0x3D, 7},   // CMP
    {0x86, 0x87, 0x86, 0x87, kNone, kNone, kNone, kNone, kNone, 0},  // XCHG
};
}  // namespace

// Encodes an operation whose r/m operand is rm. With a register in src, toRM tells the direction:
// true writes to rm, false reads rm and writes to src. An immediate src always has rm as its
// destination and gets the shortest form the table offers for its size.
void X64Emitter::WriteNormalOpRM(const X64Operand &rm, bool toRM, int op, const X64Operand &src, int bits) {
    const NormalOpRow &row = kNormalOps[op];
    if (rm.IsImm()) {
        Misuse("WriteNormalOp - Imm argument, wrong order");
        return;
    }
    if (bits == 16)
        Write8(0x66);
    if (!src.IsImm()) {
        int reg = src.baseReg;
        EmitRex(rm, bits, bits, reg);
        int opcode = bits == 8 ? (toRM ? row.toRm8 : row.fromRm8) : (toRM ? row.toRm : row.fromRm);
        Write8(uint8_t(opcode));
        WriteRest(rm, 0, reg);
        return;
    }
    EmitRex(rm, bits, bits, kNone);
    if (!toRM) {
        Misuse("WriteNormalOp - Writing to Imm (!toRM)");
        return;
    }
    const bool regDest = rm.IsReg();
    int immBytes = 0;
    int opcode = kNone;
    bool withModRM = true;
    if (src.kind == X64Kind::Imm8 && bits == 8) {
        immBytes = 1;
        if (regDest && rm.baseReg == RAX && row.accImm8 != kNone) {
            opcode = row.accImm8;
            withModRM = false;
        } else if (op == nrmMOV && regDest) {
            opcode = 0xB0 + (rm.baseReg & 7);
            withModRM = false;
        } else {
            opcode = row.imm8;
        }
    } else if ((src.kind == X64Kind::Imm16 && bits == 16) ||
               (src.kind == X64Kind::Imm32 && (bits == 32 || bits == 64))) {
        int64_t value = bits == 16 ? int64_t(int16_t(src.offset)) : int64_t(int32_t(src.offset));
        // A value that survives the cut to a signed byte takes one immediate byte instead of two
        // or four. For a 32-bit ADD, 0xFFFFFFFF is -1 and fits, while 0x80 does not, since as a
        // byte it would mean -128.
        if (row.simm8 != kNone && value == int64_t(int8_t(src.offset))) {
            opcode = row.simm8;
            immBytes = 1;
        } else {
            immBytes = bits == 16 ? 2 : 4;
            // The short MOV form is kept from 64-bit operations because REX.W would make it expect
            // eight immediate bytes. Those use the ModRM form, which sign-extends its 32-bit
            // immediate: 0xFFFFFFFF fills all 64 bits with ones.
            if (regDest && op == nrmMOV && bits != 64) {
                opcode = 0xB8 + (rm.baseReg & 7);
                withModRM = false;
            } else if (regDest && rm.baseReg == RAX && row.accImm != kNone) {
                opcode = row.accImm;
                withModRM = false;
            } else {
                opcode = row.imm;
            }
        }
    } else if (src.kind == X64Kind::Imm8 && bits != 8 && row.simm8 != kNone) {
        // The byte is sign-extended by the processor, so Imm8(0xFF) in a 32-bit operation acts as
        // 0xFFFFFFFF.
        opcode = row.simm8;
        immBytes = 1;
    } else if (src.kind == X64Kind::Imm64 && bits == 64) {
        if (op != nrmMOV) {
            Misuse("WriteNormalOp - Only MOV can take 64-bit imm");
            return;
        }
        if (!regDest) {
            Misuse("WriteNormalOp - MOV with 64-bit imm requres register destination");
            return;
        }
        // EmitRex has already written REX.W, which makes this opcode take a full eight-byte
        // immediate.
        Write8(uint8_t(0xB8 + (rm.baseReg & 7)));
        Write64(src.offset);
        return;
    } else {
        Misuse("WriteNormalOp - Unhandled case");
        return;
    }
    Write8(uint8_t(opcode));
    if (withModRM)
        WriteRest(rm, immBytes, row.digit);
    switch (immBytes) {
    case 1: Write8(uint8_t(src.offset)); break;
    case 2: Write16(uint16_t(src.offset)); break;
    default: Write32(uint32_t(src.offset)); break;
    }
}

// A register destination goes into the reg field with the source as r/m, so register and memory
// sources share one path. Otherwise the destination is memory and becomes the r/m operand. One
// ModRM byte can address memory only once, hence the refusal of two memory operands. ADD of
// MDisp(RDX, 4) to RCX in 32 bits gives 03 4A 04.
void X64Emitter::WriteNormalOp(int bits, int op, const X64Operand &a1, const X64Operand &a2) {
    if (a1.IsImm()) {
        Misuse("WriteNormalOp - a1 cannot be imm");
        return;
    }
    if (a2.IsImm()) {
        WriteNormalOpRM(a1, true, op, a2, bits);
        return;
    }
    if (a1.IsMem() && a2.IsMem()) {
        Misuse("WriteNormalOp - a1 and a2 cannot both be memory");
        return;
    }
    if (a1.IsReg())
        WriteNormalOpRM(a2, false, op, a1, bits);
    else
        WriteNormalOpRM(a1, true, op, a2, bits);
}

void X64Emitter::ADD(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmADD, a1, a2);
}
void X64Emitter::SUB(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmSUB, a1, a2);
}
void X64Emitter::AND(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmAND, a1, a2);
}
void X64Emitter::OR(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmOR, a1, a2);
}
void X64Emitter::XOR(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmXOR, a1, a2);
}
void X64Emitter::CMP(int bits, const X64Operand &a1, const X64Operand &a2) {
    CheckFlags();
    WriteNormalOp(bits, nrmCMP, a1, a2);
}

// A move of a register to itself is logged but still emitted. In 32 bits it does have an effect:
// it clears the upper half of the register.
void X64Emitter::MOV(int bits, const X64Operand &a1, const X64Operand &a2) {
    if (a1.IsReg() && a2.IsReg() && a1.baseReg == a2.baseReg)
        WriteLog(LogSeverity::Error, LogCategoryId::Jit, kLogSource, 1294,
                 "Redundant MOV @ %p - bug in JIT?", static_cast<void *>(code));
    WriteNormalOp(bits, nrmMOV, a1, a2);
}

// Widens with sign. Equal sizes become a plain MOV, and 32 to 64 bits has its own one-byte opcode
// without the 0x0F escape. The REX check gets the source size separately, as a byte source in
// registers 4 to 7 needs a prefix even if the destination does not.
void X64Emitter::MOVSX(int dbits, int sbits, X64Reg dest, const X64Operand &src) {
    if (src.IsImm()) {
        Misuse("MOVSX - Imm argument");
        return;
    }
    if (dbits == sbits) {
        MOV(dbits, R(dest), src);
        return;
    }
    if (dbits == 16)
        Write8(0x66);
    EmitRex(src, dbits, sbits, dest);
    if (sbits == 8 && dbits > 8) {
        Write8(0x0F);
        Write8(0xBE);
    } else if (sbits == 16 && dbits > 16) {
        Write8(0x0F);
        Write8(0xBF);
    } else if (sbits == 32 && dbits == 64) {
        Write8(0x63);
    } else {
        BreakIntoDebugger();
    }
    WriteRest(src, 0, dest);
}

void X64Emitter::MOVZX(int dbits, int sbits, X64Reg dest, const X64Operand &src) {
    if (src.IsImm()) {
        Misuse("MOVZX - Imm argument");
        return;
    }
    if (dbits == sbits) {
        MOV(dbits, R(dest), src);
        return;
    }
    if (sbits == 32 && dbits == 64) {
        // A 32-bit move clears the upper half.
        MOV(32, R(dest), src);
        return;
    }
    uint8_t opcode;
    if (sbits == 8 && dbits > 8)
        opcode = 0xB6;
    else if (sbits == 16 && dbits > 16)
        opcode = 0xB7;
    else {
        Misuse("MOVZX - Invalid size");
        return;
    }
    if (dbits == 16)
        Write8(0x66);
    // A 64-bit result is emitted as a 32-bit one, because writing a 32-bit register already clears
    // the upper half and REX.W can be saved.
    EmitRex(src, dbits == 64 ? 32 : dbits, sbits, dest);
    Write8(0x0F);
    Write8(opcode);
    WriteRest(src, 0, dest);
}

// The count is either an Imm8 or RCX, of which the processor uses only the low byte, CL. A count
// of 1 has a shorter opcode without an immediate. digit selects the kind of shift: SHR of RDX by 5
// in 32 bits gives C1 EA 05, where 0xEA holds digit 5 and register 2.
void X64Emitter::WriteShift(int bits, const X64Operand &dest, const X64Operand &count, int digit) {
    CheckFlags();
    if (dest.IsImm()) {
        Misuse("WriteShift - can't shift imms");
        return;
    }
    if ((count.IsReg() && count.baseReg != RCX) || (count.IsImm() && count.kind != X64Kind::Imm8) ||
        count.IsMem()) {
        Misuse("WriteShift - illegal argument");
        return;
    }
    if (bits == 16)
        Write8(0x66);
    EmitRex(dest, bits, bits, kNone);
    const bool byte = bits == 8;
    if (count.IsImm() && count.offset == 1) {
        Write8(byte ? 0xD0 : 0xD1);
        WriteRest(dest, 0, digit);
    } else if (count.IsImm()) {
        Write8(byte ? 0xC0 : 0xC1);
        WriteRest(dest, 1, digit);
        Write8(uint8_t(count.offset));
    } else {
        Write8(byte ? 0xD2 : 0xD3);
        WriteRest(dest, 0, digit);
    }
}

void X64Emitter::SHL(int bits, const X64Operand &dest, const X64Operand &count) { WriteShift(bits, dest, count, 4); }
void X64Emitter::SHR(int bits, const X64Operand &dest, const X64Operand &count) { WriteShift(bits, dest, count, 5); }
void X64Emitter::RET() { Write8(0xC3); }

// Emits a forward branch with an empty displacement, to be filled in by ResolveBranch. The short
// form takes two bytes and reaches at most 127 bytes ahead, so the choice must be made before the
// skipped code is known; the long form takes six bytes.
BranchFixup X64Emitter::JumpIf(int cond, bool force5Bytes) {
    BranchFixup fixup;
    if (force5Bytes) {
        Write8(0x0F);
        Write8(uint8_t(0x80 + (cond & 15)));
        Write32(0);
        fixup.longForm = 1;
    } else {
        Write8(uint8_t(0x70 + (cond & 15)));
        Write8(0);
        fixup.longForm = 0;
    }
    fixup.patchEnd = code;
    return fixup;
}

// Branches to an address already known, such as the top of a loop. The distance is measured from
// the start of this instruction, so its own length is subtracted: 2 for the short form, 6 for the
// long one. That is why the short range is -126 to 129. A target 10 bytes back is stored as -12.
void X64Emitter::JumpIfTo(int cond, const uint8_t *target, bool force5Bytes) {
    int64_t distance = target - code;
    if (!force5Bytes && distance >= -126 && distance <= 129) {
        Write8(uint8_t(0x70 + (cond & 15)));
        Write8(uint8_t(distance - 2));
        return;
    }
    if (!FitsS32(distance - 6))
        Misuse("Jump target too far away, needs indirect register");
    Write8(0x0F);
    Write8(uint8_t(0x80 + (cond & 15)));
    Write32(uint32_t(distance - 6));
}

// Makes the branch land at the current write position, so it has to be called exactly where the
// skipped code ends. patchEnd is the address just past the branch, from which the processor
// counts; with 20 bytes emitted since, 20 is stored in the byte before it.
void X64Emitter::ResolveBranch(const BranchFixup &fixup) {
    int64_t distance = code - fixup.patchEnd;
    if (fixup.longForm == 0) {
        if (!FitsS8(distance))
            Misuse("Jump target too far away, needs force5Bytes = true");
        fixup.patchEnd[-1] = uint8_t(distance);
    } else {
        if (!FitsS32(distance))
            Misuse("Jump target too far away, needs indirect register");
        uint32_t value = uint32_t(distance);
        memcpy(fixup.patchEnd - 4, &value, 4);
    }
}

// Writes the mandatory prefix first, as REX must stand directly before the 0x0F escape. An opcode
// above 0xFF carries a second escape in its high byte: 0x3821 becomes 0F 38 21. reg fills the reg
// field for loads and stores alike; the opcode decides the direction.
void X64Emitter::EmitSseOp(uint8_t prefix, uint16_t opcode, int reg, const X64Operand &arg, int extraBytes) {
    if (prefix)
        Write8(prefix);
    uint8_t rex = 0;
    if (reg & 8)
        rex |= 0x04;
    if (UsesIndex(arg.kind) && (arg.indexReg & 8))
        rex |= 0x02;
    if (UsesBase(arg.kind) && (arg.baseReg & 8))
        rex |= 0x01;
    if (rex)
        Write8(0x40 | rex);
    Write8(0x0F);
    if (opcode > 0xFF)
        Write8(uint8_t(opcode >> 8));
    Write8(uint8_t(opcode));
    WriteRest(arg, extraBytes, reg);
}

void X64Emitter::EmitSseShift(uint16_t opcode, int digit, X64Reg reg, int shift) {
    // The register is the r/m operand; the reg field holds the shift's digit.
    Write8(0x66);
    // REX.B rather than REX.R, since the register sits in the r/m field. PSRLD of XMM9 by 16 gives
    // 66 41 0F 72 D1 10.
    if (reg & 8)
        Write8(0x41);
    Write8(0x0F);
    Write8(uint8_t(opcode));
    Write8(uint8_t(0xC0 | (digit << 3) | (reg & 7)));
    Write8(uint8_t(shift));
}

// Tests the processor at emission time, so a missing check for SSE4.1 in the caller shows up here
// and not as an illegal instruction when the routine runs.
void X64Emitter::CheckSse41() {
    if (!g_ProcessorInfo.bSSE4_1)
        PanicAlert("Trying to use SSE4.1 on a system that doesn't support it. Bad programmer.");
}

// The memory operand must be aligned to 16 bytes, as with MOVDQA; MOVUPS takes any address.
void X64Emitter::MOVAPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x28, reg, arg); }
void X64Emitter::MOVAPS(const X64Operand &arg, X64Reg reg) { EmitSseOp(0, 0x29, reg, arg); }
void X64Emitter::MOVUPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x10, reg, arg); }
void X64Emitter::MOVUPS(const X64Operand &arg, X64Reg reg) { EmitSseOp(0, 0x11, reg, arg); }
void X64Emitter::MOVDQA(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x6F, reg, arg); }
// Loading from memory clears the upper three lanes, while a register source leaves them as they
// were.
void X64Emitter::MOVSS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0xF3, 0x10, reg, arg); }
void X64Emitter::MOVSS(const X64Operand &arg, X64Reg reg) { EmitSseOp(0xF3, 0x11, reg, arg); }
void X64Emitter::MOVD_xmm(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x6E, reg, arg); }
void X64Emitter::MOVD_xmm(const X64Operand &arg, X64Reg reg) { EmitSseOp(0x66, 0x7E, reg, arg); }

// REX.W separates this from MOVD, which has the same opcode but moves 32 bits.
void X64Emitter::MOVQ_xmm(X64Reg reg, const X64Operand &arg) {
    Write8(0x66);
    EmitRex(arg, 64, 64, reg);
    Write8(0x0F);
    Write8(0x6E);
    WriteRest(arg, 0, reg);
}

// Memory stores from the lower eight registers use the SSE2 store opcode, which needs no REX.W.
// The general form below also reaches general-purpose registers.
void X64Emitter::MOVQ_xmm(const X64Operand &arg, X64Reg reg) {
    if (reg < 8 && arg.IsMem()) {
        EmitSseOp(0x66, 0xD6, reg, arg);
        return;
    }
    Write8(0x66);
    EmitRex(arg, 64, 64, reg);
    Write8(0x0F);
    Write8(0x7E);
    WriteRest(arg, 0, reg);
}

// Memory operands of the packed arithmetic and logic instructions must be aligned to 16 bytes; the
// scalar MULSS has no such demand.
void X64Emitter::ADDPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x58, reg, arg); }
void X64Emitter::MULPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x59, reg, arg); }
void X64Emitter::MULSS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0xF3, 0x59, reg, arg); }
void X64Emitter::ANDPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x54, reg, arg); }
void X64Emitter::ORPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x56, reg, arg); }

void X64Emitter::CVTDQ2PS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x5B, reg, arg); }
// Rounds by the mode set in MXCSR, which is to nearest by default, and does not truncate.
void X64Emitter::CVTPS2DQ(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x5B, reg, arg); }
void X64Emitter::CVTSI2SS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0xF3, 0x2A, reg, arg); }

// The shuffle byte comes after the address bytes, so it is announced as one extra byte to keep a
// RIP-relative operand right. PSHUFD and PINSRW do the same.
void X64Emitter::SHUFPS(X64Reg reg, const X64Operand &arg, uint8_t shuffle) {
    EmitSseOp(0, 0xC6, reg, arg, 1);
    Write8(shuffle);
}
void X64Emitter::PSHUFD(X64Reg reg, const X64Operand &arg, uint8_t shuffle) {
    EmitSseOp(0x66, 0x70, reg, arg, 1);
    Write8(shuffle);
}
void X64Emitter::PINSRW(X64Reg reg, const X64Operand &arg, uint8_t word) {
    EmitSseOp(0x66, 0xC4, reg, arg, 1);
    Write8(word);
}
void X64Emitter::UNPCKLPS(X64Reg reg, const X64Operand &arg) { EmitSseOp(0, 0x14, reg, arg); }
void X64Emitter::UNPCKLPD(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x14, reg, arg); }
void X64Emitter::PUNPCKLBW(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x60, reg, arg); }
void X64Emitter::PUNPCKLWD(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x61, reg, arg); }

void X64Emitter::PAND(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0xDB, reg, arg); }
void X64Emitter::POR(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0xEB, reg, arg); }
void X64Emitter::PXOR(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0xEF, reg, arg); }
// Both packs saturate: dwords are clamped to the signed 16-bit range, and signed words to 0..255.
void X64Emitter::PACKSSDW(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x6B, reg, arg); }
void X64Emitter::PACKUSWB(X64Reg reg, const X64Operand &arg) { EmitSseOp(0x66, 0x67, reg, arg); }

void X64Emitter::PSLLW(X64Reg reg, int shift) { EmitSseShift(0x71, 6, reg, shift); }
void X64Emitter::PSRLW(X64Reg reg, int shift) { EmitSseShift(0x71, 2, reg, shift); }
void X64Emitter::PSLLD(X64Reg reg, int shift) { EmitSseShift(0x72, 6, reg, shift); }
void X64Emitter::PSRLD(X64Reg reg, int shift) { EmitSseShift(0x72, 2, reg, shift); }
void X64Emitter::PSRAD(X64Reg reg, int shift) { EmitSseShift(0x72, 4, reg, shift); }
// Shifts the whole register and counts in bytes, unlike the shifts above, which work on each lane
// and count in bits.
void X64Emitter::PSRLDQ(X64Reg reg, int shift) { EmitSseShift(0x73, 3, reg, shift); }

// Reads only four bytes from memory, as PMOVZXBD does; the word forms read eight. None of them
// needs an aligned address.
void X64Emitter::PMOVSXBD(X64Reg reg, const X64Operand &arg) {
    CheckSse41();
    EmitSseOp(0x66, 0x3821, reg, arg);
}
void X64Emitter::PMOVSXWD(X64Reg reg, const X64Operand &arg) {
    CheckSse41();
    EmitSseOp(0x66, 0x3823, reg, arg);
}
void X64Emitter::PMOVZXBD(X64Reg reg, const X64Operand &arg) {
    CheckSse41();
    EmitSseOp(0x66, 0x3831, reg, arg);
}
void X64Emitter::PMOVZXWD(X64Reg reg, const X64Operand &arg) {
    CheckSse41();
    EmitSseOp(0x66, 0x3833, reg, arg);
}

// Code space.

static constexpr size_t kPage = 4096;
// The range of a signed 32-bit displacement: from -2^31 up to, but not including, 2^31.
static constexpr int64_t kReach = int64_t(1) << 31;
// Something in this program's static data, which generated code addresses RIP-relatively.
static const uint8_t kStaticAnchor = 0;

// Testing both ends is enough, because the distance to the target from any point between them lies
// between the two results.
static bool SpanReaches(uintptr_t lo, uintptr_t hi, uintptr_t target) {
    int64_t a = int64_t(target) - int64_t(lo);
    int64_t b = int64_t(target) - int64_t(hi);
    return a < kReach && a >= -kReach && b < kReach && b >= -kReach;
}

// Drops the old space first, so a failed call leaves none at all. The size is rounded up to whole
// pages, 5000 bytes becoming 8192; zero, and sizes so large that the rounding wraps to zero, are
// refused. near is the address that code must be able to reach, with this program's static data as
// the default.
bool X64CodeSpace::Allocate(size_t size, Protection protection, const void *near) {
    Release();
    size = (size + kPage - 1) & ~(kPage - 1);
    if (size == 0 || size > (size_t(1) << 30)) {
        ERROR_LOG(Jit, "Code space of %zu bytes refused", size);
        return false;
    }
    uintptr_t anchor = reinterpret_cast<uintptr_t>(near ? near : &kStaticAnchor);
    bool tryRwx = protection != Protection::WriteXorExecute;
    const int rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
    // The kernel takes a free hint as it is. Hints below the anchor come first: the heap grows
    // upwards from just above the program image.
    constexpr uintptr_t kStep = uintptr_t(32) << 20;
    constexpr int kTriesEachWay = 40;
    for (int i = 0; i < 2 * kTriesEachWay; i++) {
        // The first 40 hints go down from the anchor in 32 MiB steps, the next 40 go up starting
        // 64 MiB above it.
        uintptr_t hint = i < kTriesEachWay ? anchor - size - kStep * uintptr_t(i)
                                            : anchor + kStep * uintptr_t(i - kTriesEachWay + 2);
        hint &= ~(uintptr_t(0xFFFF));
        int prot = tryRwx ? rwx : PROT_READ | PROT_WRITE;
        void *p = mmap(reinterpret_cast<void *>(hint), size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A refusal for lack of permission means the system forbids pages that are both writable
        // and executable. Auto then drops execute permission and repeats the same hint, which the
        // i-- brings back. tryRwx is now false, so this happens once at most.
        if (p == MAP_FAILED && tryRwx && protection == Protection::Auto && (errno == EACCES || errno == EPERM)) {
            tryRwx = false;
            i--;
            continue;
        }
        if (p == MAP_FAILED)
            continue;
        uintptr_t lo = reinterpret_cast<uintptr_t>(p);
        // The address is only a hint and the kernel may place the mapping elsewhere, so the actual
        // position is checked and an unreachable one is given back.
        if (!SpanReaches(lo, lo + size, anchor)) {
            munmap(p, size);
            continue;
        }
        base_ = static_cast<uint8_t *>(p);
        size_ = size;
        wxMode_ = !tryRwx;
        emit.code = base_;
        return true;
    }
    ERROR_LOG(Jit, "No executable memory of %zu bytes within reach of %p", size,
              reinterpret_cast<void *>(anchor));
    return false;
}

// Unmaps the pages, so no routine emitted into the space may be called afterwards. It can be
// called again with nothing mapped.
void X64CodeSpace::Release() {
    if (base_)
        munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    emit.code = nullptr;
    wxMode_ = false;
}

// Changes the whole space, so in the write-or-execute mode no routine in it can run until
// EndWrite. In the other mode the pages stay writable and this does nothing.
void X64CodeSpace::BeginWrite() {
    if (wxMode_ && base_ && mprotect(base_, size_, PROT_READ | PROT_WRITE) != 0)
        ERROR_LOG(Jit, "Code space could not be made writable: %s", strerror(errno));
}

// Must follow emission before a new routine is called: after Allocate in the write-or-execute
// mode, the pages are not executable until this has run. The cache is cleared in both modes.
void X64CodeSpace::EndWrite() {
    if (!base_)
        return;
    if (wxMode_ && mprotect(base_, size_, PROT_READ | PROT_EXEC) != 0)
        ERROR_LOG(Jit, "Code space could not be made executable: %s", strerror(errno));
    __builtin___clear_cache(reinterpret_cast<char *>(base_), reinterpret_cast<char *>(base_ + size_));
}

// Tests against the whole space, so a true result holds wherever in it the instruction ends up.
// Without a mapping the answer is false.
bool X64CodeSpace::InRipReach(const void *address) const {
    if (!base_)
        return false;
    uintptr_t lo = reinterpret_cast<uintptr_t>(base_);
    return SpanReaches(lo, lo + size_, reinterpret_cast<uintptr_t>(address));
}
