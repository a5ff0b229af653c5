#pragma once

// Writes x86-64 machine code, one instruction per call, for the vertex-decoder code generator.
// It offers only the instructions that generator needs and makes no choices for the caller:
// registers, operand forms and sizes are the caller's. Misuse raises a yes/no Warning alert and
// the (possibly wrong) bytes are still written.
//
// X64CodeSpace is the executable memory such code runs from, placed within reach of
// RIP-relative addressing of this program's static data.

#include <cstddef>
#include <cstdint>

// Integer registers and XMM registers share the numbers 0-15. 0x104-0x107 are the legacy
// high-byte registers, which cannot be used with a REX prefix.
enum X64Reg : uint16_t {
    RAX = 0, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15,
    XMM0 = 0, XMM1, XMM2, XMM3, XMM4, XMM5, XMM6, XMM7,
    XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14, XMM15,
    AH = 0x104, CH = 0x105, DH = 0x106, BH = 0x107,
};

// Architecture condition codes.
enum X64Cond : uint8_t {
    CC_O = 0, CC_NO = 1, CC_B = 2, CC_AE = 3, CC_E = 4, CC_NE = 5, CC_BE = 6, CC_A = 7,
    CC_S = 8, CC_NS = 9, CC_P = 0xA, CC_NP = 0xB, CC_L = 0xC, CC_GE = 0xD, CC_LE = 0xE, CC_G = 0xF,
};

namespace X64Kind {
constexpr uint8_t Reg = 0;       // 1, 2, 4, 8: base + index * kind + offset
constexpr uint8_t BaseDisp = 16;
constexpr uint8_t IndexOnly = 32;  // + scale: index * scale + offset, no base
constexpr uint8_t Imm8 = 240, Imm16 = 241, Imm32 = 242, Imm64 = 243;
constexpr uint8_t RipAbs = 255;  // offset is the absolute target address
}  // namespace X64Kind

struct X64Operand {
    uint64_t offset = 0;
    uint16_t regField = 0;
    uint8_t kind = X64Kind::Reg;
    uint16_t baseReg = 0;
    uint16_t indexReg = 0;

    bool IsImm() const { return kind >= X64Kind::Imm8 && kind <= X64Kind::Imm64; }
    bool IsReg() const { return kind == X64Kind::Reg; }
    bool IsMem() const { return !IsImm() && !IsReg(); }
    bool IsRegNum(uint16_t r) const { return IsReg() && baseReg == r; }
    // Bytes of an immediate, 0 for other kinds.
    int ImmBytes() const;
};

X64Operand R(X64Reg reg);
X64Operand MDisp(X64Reg base, int32_t offset);
// base + index * scale + offset (scale 1, 2, 4 or 8).
X64Operand MComplex(X64Reg base, X64Reg index, int scale, int32_t offset);
// index * scale + offset, no base (scale 2, 4 or 8).
X64Operand MScaled(X64Reg index, int scale, int32_t offset);
// The absolute address, reached RIP-relatively.
X64Operand M(const void *address);
X64Operand Imm8(uint8_t value);
X64Operand Imm16(uint16_t value);
X64Operand Imm32(uint32_t value);
X64Operand Imm64(uint64_t value);

struct BranchFixup {
    uint8_t *patchEnd = nullptr;  // just after the jump, where its displacement ends
    int longForm = 0;              // 0: 8-bit displacement, 1: 32-bit
};

class X64Emitter {
public:
    X64Emitter() = default;
    explicit X64Emitter(uint8_t *start) : code(start) {}

    uint8_t *code = nullptr;
    bool flagsLocked = false;

    // Two-operand integer operations, destination first; bits is 8, 16, 32 or 64.
    void ADD(int bits, const X64Operand &a1, const X64Operand &a2);
    void SUB(int bits, const X64Operand &a1, const X64Operand &a2);
    void AND(int bits, const X64Operand &a1, const X64Operand &a2);
    void OR(int bits, const X64Operand &a1, const X64Operand &a2);
    void XOR(int bits, const X64Operand &a1, const X64Operand &a2);
    void CMP(int bits, const X64Operand &a1, const X64Operand &a2);
    void MOV(int bits, const X64Operand &a1, const X64Operand &a2);
    void MOVSX(int dbits, int sbits, X64Reg dest, const X64Operand &src);
    void MOVZX(int dbits, int sbits, X64Reg dest, const X64Operand &src);
    // The count is R(RCX) (CL) or an 8-bit immediate.
    void SHL(int bits, const X64Operand &dest, const X64Operand &count);
    void SHR(int bits, const X64Operand &dest, const X64Operand &count);
    void RET();

    BranchFixup JumpIf(int cond, bool force5Bytes);
    void JumpIfTo(int cond, const uint8_t *target, bool force5Bytes);
    void ResolveBranch(const BranchFixup &fixup);

    // SSE: loads and arithmetic write the XMM register; the store forms take the operand first.
    void MOVAPS(X64Reg reg, const X64Operand &arg);
    void MOVAPS(const X64Operand &arg, X64Reg reg);
    void MOVUPS(X64Reg reg, const X64Operand &arg);
    void MOVUPS(const X64Operand &arg, X64Reg reg);
    void MOVDQA(X64Reg reg, const X64Operand &arg);
    void MOVSS(X64Reg reg, const X64Operand &arg);
    void MOVSS(const X64Operand &arg, X64Reg reg);
    void MOVD_xmm(X64Reg reg, const X64Operand &arg);
    void MOVD_xmm(const X64Operand &arg, X64Reg reg);
    void MOVQ_xmm(X64Reg reg, const X64Operand &arg);
    void MOVQ_xmm(const X64Operand &arg, X64Reg reg);

    void ADDPS(X64Reg reg, const X64Operand &arg);
    void MULPS(X64Reg reg, const X64Operand &arg);
    void MULSS(X64Reg reg, const X64Operand &arg);
    void ANDPS(X64Reg reg, const X64Operand &arg);
    void ORPS(X64Reg reg, const X64Operand &arg);

    void CVTDQ2PS(X64Reg reg, const X64Operand &arg);
    void CVTPS2DQ(X64Reg reg, const X64Operand &arg);
    // 32-bit integer source.
    void CVTSI2SS(X64Reg reg, const X64Operand &arg);

    void SHUFPS(X64Reg reg, const X64Operand &arg, uint8_t shuffle);
    void PSHUFD(X64Reg reg, const X64Operand &arg, uint8_t shuffle);
    void PINSRW(X64Reg reg, const X64Operand &arg, uint8_t word);
    void UNPCKLPS(X64Reg reg, const X64Operand &arg);
    void UNPCKLPD(X64Reg reg, const X64Operand &arg);
    void PUNPCKLBW(X64Reg reg, const X64Operand &arg);
    void PUNPCKLWD(X64Reg reg, const X64Operand &arg);

    void PAND(X64Reg reg, const X64Operand &arg);
    void POR(X64Reg reg, const X64Operand &arg);
    void PXOR(X64Reg reg, const X64Operand &arg);
    void PACKSSDW(X64Reg reg, const X64Operand &arg);
    void PACKUSWB(X64Reg reg, const X64Operand &arg);

    void PSLLW(X64Reg reg, int shift);
    void PSRLW(X64Reg reg, int shift);
    void PSLLD(X64Reg reg, int shift);
    void PSRLD(X64Reg reg, int shift);
    void PSRAD(X64Reg reg, int shift);
    void PSRLDQ(X64Reg reg, int shift);

    // SSE4.1: alerts when the processor lacks it, and writes the instruction anyway.
    void PMOVSXBD(X64Reg reg, const X64Operand &arg);
    void PMOVSXWD(X64Reg reg, const X64Operand &arg);
    void PMOVZXBD(X64Reg reg, const X64Operand &arg);
    void PMOVZXWD(X64Reg reg, const X64Operand &arg);

private:
    void Write8(uint8_t v) { *code++ = v; }
    void Write16(uint16_t v);
    void Write32(uint32_t v);
    void Write64(uint64_t v);
    void CheckFlags();
    // regField < 0: the reg field holds an opcode digit and takes no part in the REX choice.
    void EmitRex(const X64Operand &op, int bits, int rmBits, int regField);
    void WriteRest(const X64Operand &op, int extraBytes, int regField, bool warnIfOutOfRange = true);
    void WriteNormalOp(int bits, int op, const X64Operand &a1, const X64Operand &a2);
    void WriteNormalOpRM(const X64Operand &rm, bool toRM, int op, const X64Operand &src, int bits);
    void WriteShift(int bits, const X64Operand &dest, const X64Operand &count, int digit);
    void EmitSseOp(uint8_t prefix, uint16_t opcode, int reg, const X64Operand &arg, int extraBytes = 0);
    void EmitSseShift(uint16_t opcode, int digit, X64Reg reg, int shift);
    void CheckSse41();
};

// Executable memory for generated code, mapped within ±2 GiB of this program's static data.
// In read-write-execute mode code runs where it is written; in write-xor-execute mode the pages
// are writable only between BeginWrite and EndWrite.
class X64CodeSpace {
public:
    enum class Protection { Auto, ReadWriteExecute, WriteXorExecute };

    X64CodeSpace() = default;
    ~X64CodeSpace() { Release(); }
    X64CodeSpace(const X64CodeSpace &) = delete;
    X64CodeSpace &operator=(const X64CodeSpace &) = delete;

    // Maps size bytes (rounded up to pages) near `near`, or near this program's static data when
    // null. Auto takes read-write-execute pages and falls back to write-xor-execute when the
    // system refuses them. False (after an Error log line) when no such memory is available.
    bool Allocate(size_t size, Protection protection = Protection::Auto, const void *near = nullptr);
    void Release();

    // Make the pages writable and not executable, or the other way round (no-ops in
    // read-write-execute mode). Code is written between the two.
    void BeginWrite();
    void EndWrite();

    uint8_t *CodePointer() const { return emit.code; }
    // Moves the write position back, discarding what followed.
    void SetCodePointer(uint8_t *p) { emit.code = p; }
    uint8_t *Base() const { return base_; }
    size_t Size() const { return size_; }
    size_t SpaceLeft() const { return base_ ? size_t(base_ + size_ - emit.code) : 0; }
    // Everything written anywhere in the space reaches the address with a 32-bit displacement.
    bool InRipReach(const void *address) const;
    bool WriteXorExecute() const { return wxMode_; }
    // Discards everything.
    void Clear() { emit.code = base_; }

    X64Emitter emit;

private:
    uint8_t *base_ = nullptr;
    size_t size_ = 0;
    bool wxMode_ = false;
};
