#include "Core/MIPS/MIPSInt.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "Core/Core.h"
#include "Core/HLE/CompatReport.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/Host.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// No handler traps: add/sub/addi wrap, division by zero gives HI = LO = 0, and no FPU exception
// bit is ever raised. Every handler moves PC itself; branches only record the target and leave
// the delay slot to the run loop.

namespace {

constexpr const char *kLogSource = "MIPSInt";

#define INT_LOG(sev, ...) WriteLog(LogSeverity::sev, LogCategoryId::Cpu, kLogSource, __LINE__, __VA_ARGS__)

// The rare reports live out of line, so that the handlers' common paths need no stack frame.
// The message assert; execution goes on after it whatever the answer.
[[gnu::cold, gnu::noinline]] void CannotInterpret(int line, const char *text) {
    ReportFailedAssertMsg(LogCategoryId::Cpu, kLogSource, line, "%s", text);
}
#define CANNOT_INTERPRET(text) CannotInterpret(__LINE__, text)

bool addSubWarned = false;

// add and sub never trap; the first of either is logged once.
[[gnu::cold, gnu::noinline]] void WarnExceptionCausing(int line, const char *format, uint32_t pc) {
    addSubWarned = true;
    WriteLog(LogSeverity::Error, LogCategoryId::Cpu, kLogSource, line, format, pc);
}

constexpr const char *kCannotInterpret = "Trying to interpret instruction that can't be interpreted";
constexpr const char *kCannotInterpretAllegrex = "Trying to interpret ALLEGREX instruction that can't be interpreted";
constexpr const char *kCannotInterpretMem = "Trying to interpret Mem instruction that can't be interpreted";
constexpr const char *kCannotInterpretFpuLoadStore = "Trying to interpret FPULS instruction that can't be interpreted";
constexpr const char *kCannotInterpretFpu2 = "Trying to interpret FPU2Op instruction that can't be interpreted";
constexpr const char *kCannotInterpretFpu3 = "Trying to interpret FPU3Op instruction that can't be interpreted";
constexpr const char *kCannotInterpretFpuCompare = "Trying to interpret FPUComp instruction that can't be interpreted";
constexpr const char *kCannotInterpretEmuhack = "Trying to interpret emuhack instruction that can't be interpreted";

constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kFcr31Mask = 0x0181FFFF;
constexpr uint32_t kFcr31Condition = 1u << 23;
constexpr uint32_t kFpuRevision = 0x3351;
constexpr int kVfpuConditionRegister = 3;

bool interruptControlReported = false;
bool interruptOpReported = false;

inline uint32_t Rs(uint32_t op) { return (op >> 21) & 31; }
inline uint32_t Rt(uint32_t op) { return (op >> 16) & 31; }
inline uint32_t Rd(uint32_t op) { return (op >> 11) & 31; }
inline uint32_t Sa(uint32_t op) { return (op >> 6) & 31; }
inline uint32_t Funct(uint32_t op) { return op & 63; }
inline uint32_t Opcode(uint32_t op) { return op >> 26; }
inline uint32_t Simm(uint32_t op) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(op & 0xFFFF))); }
inline uint32_t Uimm(uint32_t op) { return op & 0xFFFF; }
// FPU forms.
inline uint32_t Ft(uint32_t op) { return (op >> 16) & 31; }
inline uint32_t Fs(uint32_t op) { return (op >> 11) & 31; }
inline uint32_t Fd(uint32_t op) { return (op >> 6) & 31; }

inline float GetF(const CpuState *c, uint32_t n) { return std::bit_cast<float>(c->fi[n]); }
inline void SetF(CpuState *c, uint32_t n, float value) { c->fi[n] = std::bit_cast<uint32_t>(value); }

inline uint32_t BranchTarget(uint32_t pc, uint32_t op) { return pc + 4 + (Simm(op) << 2); }

// A taken branch leaves PC on its delay slot; the run loop goes on at nextPC after it.
inline void ConcludeBranch(CpuState *c, bool taken, bool likely, uint32_t target) {
    if (taken) {
        c->pc += 4;
        c->nextPC = target;
        c->inDelaySlot = true;
    } else if (likely) {
        // The delay slot is annulled but still costs its cycle.
        c->pc += 8;
        c->downcount -= 1;
    } else {
        c->pc += 4;
    }
}

inline void TakeJump(CpuState *c, uint32_t target) {
    c->pc += 4;
    c->nextPC = target;
    c->inDelaySlot = true;
}

uint32_t BitReverse(uint32_t x) {
    x = ((x >> 1) & 0x55555555) | ((x & 0x55555555) << 1);
    x = ((x >> 2) & 0x33333333) | ((x & 0x33333333) << 2);
    x = ((x >> 4) & 0x0F0F0F0F) | ((x & 0x0F0F0F0F) << 4);
    x = ((x >> 8) & 0x00FF00FF) | ((x & 0x00FF00FF) << 8);
    return (x >> 16) | (x << 16);
}

constexpr int32_t kIntMin = INT32_MIN;
constexpr int32_t kIntMax = INT32_MAX;

// The truncating conversion: anything outside the signed 32-bit range gives 0x80000000.
inline int32_t TowardZero(double x) {
    if (!(x > -2147483649.0 && x < 2147483648.0))
        return kIntMin;
    return static_cast<int32_t>(x);
}

inline bool IsIntegral(float x) { return std::trunc(x) == x; }

// Non-integral floats are below 2^23 in magnitude, so the +-1 never overflows.
inline int32_t FloorToInt(float x) {
    int32_t r = TowardZero(x);
    if (x < 0.0f && !IsIntegral(x))
        r -= 1;
    return r;
}

inline int32_t CeilToInt(float x) {
    int32_t r = TowardZero(x);
    if (x > 0.0f && !IsIntegral(x))
        r += 1;
    return r;
}

}  // namespace

bool FloatIsNaN(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    return (bits & 0x7F800000) == 0x7F800000 && (bits & 0x007FFFFF) != 0;
}

double RoundHalfToEven(double value) {
    double floored = value;
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        floored = static_cast<double>(static_cast<int64_t>(value));
        if (value < 0.0 && floored != value)
            floored -= 1.0;
    }
    const double f = static_cast<float>(floored);
    const double d = value - f;
    if (d < 0.5)
        return f;
    if (d > 0.5)
        return f + 1.0;
    const double half = f * 0.5;
    return std::trunc(half) == half ? f : f + 1.0;
}

// ---- Jumps and branches ----

void InterpretJump(uint32_t op) {
    CpuState *c = CurrentCpuState;
    if (c->inDelaySlot)
        CANNOT_INTERPRET("Jump in delay slot :(");
    const uint32_t pc = c->pc;
    const uint32_t target = ((op & 0x03FFFFFF) << 2) | (pc & 0xF0000000);
    switch (Opcode(op)) {
    case 2:  // j
        break;
    case 3:  // jal
        c->r[31] = pc + 8;
        break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        return;
    }
    TakeJump(c, target);
}

void InterpretRegisterJump(uint32_t op) {
    CpuState *c = CurrentCpuState;
    if (c->inDelaySlot) {
        // A return in the delay slot of a branch: the branch's own target wins.
        if (op == kJrRa)
            return;
        CANNOT_INTERPRET("Jump in delay slot :(");
    }
    const uint32_t pc = c->pc;
    // Read before the link, so that jalr with rd == rs jumps to the old value.
    const uint32_t target = c->r[Rs(op)];
    switch (Funct(op)) {
    case 8:  // jr
        break;
    case 9:  // jalr
        if (Rd(op) != 0)
            c->r[Rd(op)] = pc + 8;
        break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        return;
    }
    TakeJump(c, target);
}

void InterpretBranch(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t target = BranchTarget(c->pc, op);
    const int32_t s = static_cast<int32_t>(c->r[Rs(op)]);
    const int32_t t = static_cast<int32_t>(c->r[Rt(op)]);
    bool taken;
    bool likely = false;
    switch (Opcode(op)) {
    case 20: likely = true; [[fallthrough]];
    case 4: taken = s == t; break;
    case 21: likely = true; [[fallthrough]];
    case 5: taken = s != t; break;
    case 22: likely = true; [[fallthrough]];
    case 6: taken = s <= 0; break;
    case 23: likely = true; [[fallthrough]];
    case 7: taken = s > 0; break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        return;
    }
    ConcludeBranch(c, taken, likely, target);
}

void InterpretRegImmBranch(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t kind = Rt(op);
    if ((kind & ~0x13u) != 0) {
        CANNOT_INTERPRET(kCannotInterpret);
        return;
    }
    const uint32_t pc = c->pc;
    const uint32_t target = BranchTarget(pc, op);
    // The link comes first: with rs = 31 the test sees the new value.
    if (kind & 16)
        c->r[31] = pc + 8;
    const int32_t s = static_cast<int32_t>(c->r[Rs(op)]);
    const bool taken = (kind & 1) ? s >= 0 : s < 0;
    ConcludeBranch(c, taken, (kind & 2) != 0, target);
}

void InterpretFpuBranch(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t kind = (op >> 16) & 31;
    if (kind > 3) {
        CANNOT_INTERPRET(kCannotInterpret);
        return;
    }
    const bool taken = (kind & 1) ? c->fpcond != 0 : c->fpcond == 0;
    ConcludeBranch(c, taken, (kind & 2) != 0, BranchTarget(c->pc, op));
}

void InterpretVfpuBranch(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t kind = (op >> 16) & 3;
    const uint32_t bit = (c->vfpuCtrl[kVfpuConditionRegister] >> ((op >> 18) & 7)) & 1;
    const bool taken = (kind & 1) ? bit != 0 : bit == 0;
    ConcludeBranch(c, taken, (kind & 2) != 0, BranchTarget(c->pc, op));
}

// ---- Integer ALU ----

void InterpretImmediateAlu(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rt = Rt(op);
    const uint32_t s = c->r[Rs(op)];
    uint32_t result;
    switch (Opcode(op)) {
    case 8:  // addi, never traps
    case 9: result = s + Simm(op); break;
    case 10: result = static_cast<int32_t>(s) < static_cast<int32_t>(Simm(op)) ? 1 : 0; break;
    case 11: result = s < Simm(op) ? 1 : 0; break;
    case 12: result = s & Uimm(op); break;
    case 13: result = s | Uimm(op); break;
    case 14: result = s ^ Uimm(op); break;
    case 15: result = Uimm(op) << 16; break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        c->pc += 4;
        return;
    }
    if (rt != 0)
        c->r[rt] = result;
    c->pc += 4;
}

void InterpretRegisterAlu(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    if (rd == 0) {
        c->pc += 4;
        return;
    }
    const uint32_t s = c->r[Rs(op)];
    const uint32_t t = c->r[Rt(op)];
    switch (Funct(op)) {
    case 10:  // movz
        if (t == 0)
            c->r[rd] = s;
        break;
    case 11:  // movn
        if (t != 0)
            c->r[rd] = s;
        break;
    case 32:  // add, never traps
        if (!addSubWarned)
            WarnExceptionCausing(__LINE__, "WARNING : exception-causing add at %08x", c->pc);
        c->r[rd] = s + t;
        break;
    case 33: c->r[rd] = s + t; break;
    case 34:  // sub, never traps
        if (!addSubWarned)
            WarnExceptionCausing(__LINE__, "WARNING : exception-causing sub at %08x", c->pc);
        c->r[rd] = s - t;
        break;
    case 35: c->r[rd] = s - t; break;
    case 36: c->r[rd] = s & t; break;
    case 37: c->r[rd] = s | t; break;
    case 38: c->r[rd] = s ^ t; break;
    case 39: c->r[rd] = ~(s | t); break;
    case 42: c->r[rd] = static_cast<int32_t>(s) < static_cast<int32_t>(t) ? 1 : 0; break;
    case 43: c->r[rd] = s < t ? 1 : 0; break;
    case 44: c->r[rd] = static_cast<int32_t>(s) > static_cast<int32_t>(t) ? s : t; break;
    case 45: c->r[rd] = static_cast<int32_t>(s) < static_cast<int32_t>(t) ? s : t; break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        break;
    }
    c->pc += 4;
}

void InterpretShift(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    if (rd == 0) {
        c->pc += 4;
        return;
    }
    const uint32_t t = c->r[Rt(op)];
    const uint32_t sa = Sa(op);
    const uint32_t variable = c->r[Rs(op)] & 31;
    switch (Funct(op)) {
    case 0: c->r[rd] = t << sa; break;
    case 2:  // srl, or rotr with rs field 1
        switch (Rs(op)) {
        case 0: c->r[rd] = t >> sa; break;
        case 1: c->r[rd] = std::rotr(t, static_cast<int>(sa)); break;
        default: CANNOT_INTERPRET(kCannotInterpret); break;
        }
        break;
    case 3: c->r[rd] = static_cast<uint32_t>(static_cast<int32_t>(t) >> sa); break;
    case 4: c->r[rd] = t << variable; break;
    case 6:  // srlv, or rotrv with sa field 1
        switch (sa) {
        case 0: c->r[rd] = t >> variable; break;
        case 1: c->r[rd] = std::rotr(t, static_cast<int>(variable)); break;
        default: CANNOT_INTERPRET(kCannotInterpret); break;
        }
        break;
    case 7: c->r[rd] = static_cast<uint32_t>(static_cast<int32_t>(t) >> variable); break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        break;
    }
    c->pc += 4;
}

void InterpretCountLeading(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    const uint32_t s = c->r[Rs(op)];
    uint32_t result;
    switch (Funct(op)) {
    case 22: result = static_cast<uint32_t>(std::countl_zero(s)); break;
    case 23: result = static_cast<uint32_t>(std::countl_one(s)); break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        c->pc += 4;
        return;
    }
    if (rd != 0)
        c->r[rd] = result;
    c->pc += 4;
}

void InterpretHiLo(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    const uint32_t s = c->r[Rs(op)];
    const uint32_t t = c->r[Rt(op)];
    const uint64_t acc = (static_cast<uint64_t>(c->hi) << 32) | c->lo;
    const uint64_t signedProduct = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(s)) *
                                                         static_cast<int64_t>(static_cast<int32_t>(t)));
    const uint64_t unsignedProduct = static_cast<uint64_t>(s) * t;
    uint64_t result;
    switch (Funct(op)) {
    case 16:  // mfhi
        if (rd != 0)
            c->r[rd] = c->hi;
        c->pc += 4;
        return;
    case 17: c->hi = s; c->pc += 4; return;
    case 18:  // mflo
        if (rd != 0)
            c->r[rd] = c->lo;
        c->pc += 4;
        return;
    case 19: c->lo = s; c->pc += 4; return;
    case 24: result = signedProduct; break;
    case 25: result = unsignedProduct; break;
    case 26:  // div
        if (t == 0) {
            c->hi = 0;
            c->lo = 0;
        } else if (s == 0x80000000 && t == 0xFFFFFFFF) {
            c->lo = 0x80000000;  // the quotient overflows; HI keeps its value
        } else {
            c->lo = static_cast<uint32_t>(static_cast<int32_t>(s) / static_cast<int32_t>(t));
            c->hi = static_cast<uint32_t>(static_cast<int32_t>(s) % static_cast<int32_t>(t));
        }
        c->pc += 4;
        return;
    case 27:  // divu
        if (t == 0) {
            c->hi = 0;
            c->lo = 0;
        } else {
            c->lo = s / t;
            c->hi = s % t;
        }
        c->pc += 4;
        return;
    case 28: result = acc + signedProduct; break;
    case 29: result = acc + unsignedProduct; break;
    case 46: result = acc - signedProduct; break;
    case 47: result = acc - unsignedProduct; break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        c->pc += 4;
        return;
    }
    c->hi = static_cast<uint32_t>(result >> 32);
    c->lo = static_cast<uint32_t>(result);
    c->pc += 4;
}

void InterpretBitField(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rt = Rt(op);
    const uint32_t s = c->r[Rs(op)];
    const uint32_t pos = Sa(op);
    const uint32_t msb = Rd(op);
    uint32_t result;
    switch (Funct(op)) {
    case 0:  // ext: rd holds size - 1
        result = (s >> pos) & (0xFFFFFFFFu >> (31 - msb));
        break;
    case 4: {  // ins; an encoding with msb < pos still gives a defined (wrapped) mask
        const uint32_t mask = 0xFFFFFFFFu >> ((pos - msb + 31) & 31);
        result = ((s & mask) << pos) | (c->r[rt] & ~(mask << pos));
        break;
    }
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        c->pc += 4;
        return;
    }
    if (rt != 0)
        c->r[rt] = result;
    c->pc += 4;
}

void InterpretByteSwap(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    const uint32_t t = c->r[Rt(op)];
    uint32_t result;
    // The whole low ten bits: the same rows reached through SPECIAL3 funct 0x18 do not match.
    switch (op & 0x3FF) {
    case 0x0A0: result = ((t << 8) & 0xFF00FF00) | ((t >> 8) & 0x00FF00FF); break;
    case 0x0E0: result = __builtin_bswap32(t); break;
    default:
        CANNOT_INTERPRET(kCannotInterpretAllegrex);
        c->pc += 4;
        return;
    }
    if (rd != 0)
        c->r[rd] = result;
    c->pc += 4;
}

void InterpretSignExtendReverse(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rd = Rd(op);
    const uint32_t t = c->r[Rt(op)];
    uint32_t result;
    switch (Sa(op)) {
    case 16: result = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(t & 0xFF))); break;
    case 20: result = BitReverse(t); break;
    case 24: result = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(t & 0xFFFF))); break;
    default:
        CANNOT_INTERPRET(kCannotInterpretAllegrex);
        c->pc += 4;
        return;
    }
    if (rd != 0)
        c->r[rd] = result;
    c->pc += 4;
}

// ---- Memory ----

void InterpretLoadStore(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t opcode = Opcode(op);
    const uint32_t rt = Rt(op);
    const uint32_t a = c->r[Rs(op)] + Simm(op);
    // A load into r0 touches no memory, so not even a bad address is reported.
    if (opcode >= 32 && opcode <= 38 && rt == 0) {
        c->pc += 4;
        return;
    }
    const uint32_t shift = (a & 3) * 8;
    const uint32_t aligned = a & ~3u;
    uint32_t &reg = c->r[rt];
    switch (opcode) {
    case 32: reg = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ReadGuestU8(a)))); break;
    case 33: reg = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ReadGuestU16(a)))); break;
    case 34: {  // lwl
        const uint32_t w = ReadGuestU32(aligned);
        reg = (w << (24 - shift)) | (reg & (0x00FFFFFFu >> shift));
        break;
    }
    case 35: reg = ReadGuestU32(a); break;
    case 36: reg = ReadGuestU8(a); break;
    case 37: reg = ReadGuestU16(a); break;
    case 38: {  // lwr
        const uint32_t w = ReadGuestU32(aligned);
        reg = (w >> shift) | (reg & (0xFFFFFF00u << (24 - shift)));
        break;
    }
    case 40: WriteGuestU8(static_cast<uint8_t>(reg), a); break;
    case 41: WriteGuestU16(static_cast<uint16_t>(reg), a); break;
    case 42: {  // swl
        const uint32_t w = ReadGuestU32(aligned);
        WriteGuestU32((reg >> (24 - shift)) | (w & (0xFFFFFF00u << shift)), aligned);
        break;
    }
    case 43: WriteGuestU32(reg, a); break;
    case 46: {  // swr
        const uint32_t w = ReadGuestU32(aligned);
        WriteGuestU32((reg << shift) | (w & (0x00FFFFFFu >> (24 - shift))), aligned);
        break;
    }
    default:
        CANNOT_INTERPRET(kCannotInterpretMem);
        break;
    }
    c->pc += 4;
}

void InterpretLinkedAccess(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rt = Rt(op);
    const uint32_t a = c->r[Rs(op)] + Simm(op);
    switch (Opcode(op)) {
    case 48:  // ll
        if (rt != 0)
            c->r[rt] = ReadGuestU32(a);
        c->llBit = 1;
        break;
    case 56:  // sc; the link flag stays set
        if (c->llBit) {
            WriteGuestU32(c->r[rt], a);
            if (rt != 0)
                c->r[rt] = 1;
        } else if (rt != 0) {
            c->r[rt] = 0;
        }
        break;
    default:
        CANNOT_INTERPRET(kCannotInterpretMem);
        break;
    }
    c->pc += 4;
}

// ---- FPU ----

void InterpretFpuLoadStore(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t a = c->r[Rs(op)] + Simm(op);
    switch (Opcode(op)) {
    case 49: c->fi[Ft(op)] = ReadGuestU32(a); break;
    case 57: WriteGuestU32(c->fi[Ft(op)], a); break;
    default:
        CANNOT_INTERPRET(kCannotInterpretFpuLoadStore);
        break;
    }
    c->pc += 4;
}

namespace {

void ReadFCR(CpuState *c, uint32_t rt, uint32_t fs) {
    if (rt == 0)
        return;
    if (fs == 31) {
        c->fcr31 = (c->fcr31 & ~kFcr31Condition) | ((c->fpcond & 1) << 23);
        c->r[rt] = c->fcr31;
    } else if (fs == 0) {
        c->r[rt] = kFpuRevision;
    } else {
        INT_LOG(Warning, "ReadFCR: Unexpected reg %d", static_cast<int>(fs));
        CompatReport::SendMessage("ReadFCR: Unexpected reg %d", static_cast<int>(fs));
        c->r[rt] = 0;
    }
}

void WriteFCR(CpuState *c, uint32_t fs, uint32_t value) {
    if (fs == 31) {
        c->fcr31 = value & kFcr31Mask;
        c->fpcond = (value >> 23) & 1;
    } else {
        INT_LOG(Warning, "WriteFCR: Unexpected reg %d (value %08x)", static_cast<int>(fs), value);
        CompatReport::SendMessage("WriteFCR: Unexpected reg %d (value %08x)", static_cast<int>(fs), value);
    }
    INT_LOG(Debug, "FCR%i written to, value %08x", static_cast<int>(fs), value);
}

}  // namespace

void InterpretFpuMove(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t rt = Rt(op);
    const uint32_t fs = Fs(op);
    switch (Rs(op)) {
    case 0:  // mfc1
        if (rt != 0)
            c->r[rt] = c->fi[fs];
        break;
    case 2: ReadFCR(c, rt, fs); break;
    case 4: c->fi[fs] = c->r[rt]; break;
    case 6: WriteFCR(c, fs, c->r[rt]); break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        break;
    }
    c->pc += 4;
}

namespace {

// The arithmetic of the FPU rows, shared by the family handlers and the per-row ones.
inline float FpuThreeOp(uint32_t function, float s, float t) {
    float result;
    switch (function) {
    case 0: result = s + t; break;
    case 1: result = s - t; break;
    case 2: result = s * t; break;
    default: result = s / t; break;
    }
    if (result != result) [[unlikely]] {
        // The host keeps the payload of one NaN operand, but the compiler may swap the operands
        // of a sum or product wherever it is inlined: with two NaNs, ft's (quieted) wins for
        // add.s and mul.s and fs's for sub.s and div.s, as the interpreter always gave.
        const float first = function == 0 || function == 2 ? t : s;
        const float second = function == 0 || function == 2 ? s : t;
        if (first != first)
            return std::bit_cast<float>(std::bit_cast<uint32_t>(first) | 0x00400000);
        if (second != second)
            return std::bit_cast<float>(std::bit_cast<uint32_t>(second) | 0x00400000);
    }
    return result;
}

// sqrt.s, abs.s, mov.s, neg.s and cvt.s.w on the raw bits of fs.
uint32_t SqrtBits(uint32_t bits) { return std::bit_cast<uint32_t>(std::sqrt(std::bit_cast<float>(bits))); }
uint32_t AbsBits(uint32_t bits) { return bits & 0x7FFFFFFF; }
uint32_t MovBits(uint32_t bits) { return bits; }
uint32_t NegBits(uint32_t bits) { return bits ^ 0x80000000; }
uint32_t WordToFloatBits(uint32_t bits) {
    return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(bits)));
}

// round.w.s, trunc.w.s, ceil.w.s, floor.w.s and cvt.w.s (function 12-15 and 36) of the bits.
inline uint32_t FloatToWord(uint32_t function, uint32_t bits, uint32_t fcr31) {
    // The conversions share their infinity and NaN results.
    if ((bits & 0x7F800000) == 0x7F800000) [[unlikely]]
        return bits == 0xFF800000 ? 0x80000000u : 0x7FFFFFFFu;
    const float x = std::bit_cast<float>(bits);
    int32_t converted;
    switch (function) {
    case 12:  // round.w.s: halves go up, through the single-precision sum
        converted = FloorToInt(x + 0.5f);
        break;
    case 13:  // trunc.w.s saturates upward only
        converted = TowardZero(x);
        if (x >= 0.0f && converted == kIntMin)
            converted = kIntMax;
        break;
    case 14: converted = CeilToInt(x); break;
    case 15: converted = FloorToInt(x); break;
    default:  // cvt.w.s follows the rounding mode in FCR31
        switch (fcr31 & 3) {
        case 0: converted = TowardZero(RoundHalfToEven(x)); break;
        case 1: converted = TowardZero(x); break;
        case 2: converted = CeilToInt(x); break;
        default: converted = FloorToInt(x); break;
        }
        break;
    }
    return static_cast<uint32_t>(converted);
}

// The predicate of a compare by op bits 0-2; bit 3 picks the signalling variant, which raises
// nothing here.
inline bool CompareHolds(uint32_t condition, float s, float t) {
    const bool unordered = FloatIsNaN(s) || FloatIsNaN(t);
    switch (condition) {
    case 0: return false;
    case 1: return unordered;
    case 2: return !unordered && s == t;
    case 3: return unordered || s == t;
    case 4: return !unordered && s < t;
    case 5: return unordered || s < t;
    case 6: return !unordered && s <= t;
    default: return unordered || s <= t;
    }
}

}  // namespace

void InterpretFpuThreeOp(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t function = Funct(op);
    if (function > 3) {
        CANNOT_INTERPRET(kCannotInterpretFpu3);
        c->pc += 4;
        return;
    }
    SetF(c, Fd(op), FpuThreeOp(function, GetF(c, Fs(op)), GetF(c, Ft(op))));
    c->pc += 4;
}

void InterpretFpuTwoOp(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t fs = Fs(op);
    const uint32_t fd = Fd(op);
    const uint32_t bits = c->fi[fs];
    const uint32_t function = Funct(op);
    switch (function) {
    case 4: c->fi[fd] = SqrtBits(bits); break;
    case 5: c->fi[fd] = AbsBits(bits); break;
    case 6: c->fi[fd] = MovBits(bits); break;
    case 7: c->fi[fd] = NegBits(bits); break;
    case 12:
    case 13:
    case 14:
    case 15:
    case 36: c->fi[fd] = FloatToWord(function, bits, c->fcr31); break;
    case 32: c->fi[fd] = WordToFloatBits(bits); break;  // cvt.s.w
    default:
        CANNOT_INTERPRET(kCannotInterpretFpu2);
        break;
    }
    c->pc += 4;
}

void InterpretFpuCompare(uint32_t op) {
    CpuState *c = CurrentCpuState;
    if ((Funct(op) & 0x30) != 0x30) {
        CANNOT_INTERPRET(kCannotInterpretFpuCompare);
        c->pc += 4;
        return;
    }
    c->fpcond = CompareHolds(op & 7, GetF(c, Fs(op)), GetF(c, Ft(op))) ? 1 : 0;
    c->pc += 4;
}

// ---- System ----

void InterpretSyscall(uint32_t op) {
    CpuState *c = CurrentCpuState;
    // PC moves first: the system function may switch threads and load another PC.
    if (c->inDelaySlot)
        c->pc = c->nextPC;
    else
        c->pc += 4;
    c->inDelaySlot = false;
    DispatchSyscall(op);
}

void InterpretBreak(uint32_t) {
    CpuState *c = CurrentCpuState;
    CompatReport::SendMessage("BREAK instruction hit");
    INT_LOG(Error, "BREAK!");
    if (!g_Config.bIgnoreBadMemAccess) {
        CoreControl::SetStepping(true);
        if (CurrentHost)
            CurrentHost->SetDebugMode(true);
    }
    c->pc += 4;
}

void InterpretCache(uint32_t op) {
    CpuState *c = CurrentCpuState;
    const uint32_t a = c->r[Rs(op)] + Simm(op);
    const uint32_t function = Rt(op);
    switch (function) {
    case 8:  // instruction cache line: translated code there is stale
        c->InvalidateCodeRange(a, 64);
        break;
    case 24:
    case 25:
    case 27:
    case 30:
        break;
    default:
        INT_LOG(Debug, "cache instruction affecting %08x : function %i", a, static_cast<int>(function));
        break;
    }
    c->pc += 4;
}

void InterpretInterruptOp(uint32_t op) {
    CpuState *c = CurrentCpuState;
    if ((op & 1) == 0 && !interruptOpReported) {
        CompatReport::SendMessage("INTERRUPT instruction hit (%08x) at %08x", op, c->pc);
        INT_LOG(Warning, "Disable/Enable Interrupt CPU instruction");
        interruptOpReported = true;
    }
    c->pc += 4;
}

void InterpretInterruptControl(uint32_t op) {
    CpuState *c = CurrentCpuState;
    switch (Funct(op)) {
    case 36:  // mfic
        if (!interruptControlReported) {
            CompatReport::SendMessage("MFIC instruction hit (%08x) at %08x", op, c->pc);
            INT_LOG(Warning, "MFIC Disable/Enable Interrupt CPU instruction");
            interruptControlReported = true;
        }
        break;
    case 38:  // mtic
        if (!interruptControlReported) {
            CompatReport::SendMessage("MTIC instruction hit (%08x) at %08x", op, c->pc);
            INT_LOG(Warning, "MTIC Disable/Enable Interrupt CPU instruction");
            interruptControlReported = true;
        }
        break;
    default:
        CANNOT_INTERPRET(kCannotInterpret);
        break;
    }
    c->pc += 4;
}

void InterpretEmuhack(uint32_t op) {
    CpuState *c = CurrentCpuState;
    if (((op >> 24) & 3) != 2)
        CANNOT_INTERPRET(kCannotInterpretEmuhack);

    const int32_t index = static_cast<int32_t>(op & 0x00FFFFFF);
    const ReplacementEntry *entry = index < GetReplacementFuncCount() ? GetReplacementEntry(index) : nullptr;
    if (!entry || !entry->replaceFunc) {
        INT_LOG(Error, "Bad replacement function index %i", index);
    } else if ((entry->flags & REPFLAG_DISABLED) == 0) {
        entry->replaceFunc();
        if ((entry->flags & (REPFLAG_HOOKENTER | REPFLAG_HOOKEXIT)) == 0) {
            // The body did the whole guest function.
            c->pc = c->r[31];
            return;
        }
    }

    const uint32_t replaced = ReadGuestInstruction(c->pc, true);
    if ((replaced >> 26) == 26) {
        // Nothing was saved for this address: running the marker again would only come back here.
        INT_LOG(Error, "No replaced op at %08x for %08x", c->pc, replaced);
        c->pc += 4;
        return;
    }
    InterpretOpcode(replaced);
}

void InterpretNoOp(uint32_t) {
    CurrentCpuState->pc += 4;
}

// ---- Per-row handlers ----
//
// The family handlers above dispatch once more on the op's fields. The decode cache knows the
// row already, so it runs these instead: each does what its family handler does for an op of
// its row, and hands every rare case (reports, bad or non-RAM addresses) to the family
// handler itself, so that those behave the same by construction. They take PC from the caller
// and give back the PC they leave without storing it, so that a run loop keeps PC in a register
// and stores it once when it stops; the CPU state's PC is read and written by the rare cases
// alone.

namespace {

// A rare case, run by the family handler on the CPU state's PC.
inline uint32_t ByFamily(MIPSInterpretFunc family, CpuState *c, uint32_t op, uint32_t pc) {
    c->pc = pc;
    family(op);
    return c->pc;
}

// The result goes to rd, or nowhere for rd = 0.
template <uint32_t (*Compute)(const CpuState *c, uint32_t op)>
uint32_t ToRd(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rd = Rd(op);
    if (rd != 0)
        c->r[rd] = Compute(c, op);
    return pc + 4;
}

template <uint32_t (*Compute)(const CpuState *c, uint32_t op)>
uint32_t ToRt(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rt = Rt(op);
    if (rt != 0)
        c->r[rt] = Compute(c, op);
    return pc + 4;
}

inline uint32_t S(const CpuState *c, uint32_t op) { return c->r[Rs(op)]; }
inline uint32_t T(const CpuState *c, uint32_t op) { return c->r[Rt(op)]; }
inline int32_t SignedS(const CpuState *c, uint32_t op) { return static_cast<int32_t>(S(c, op)); }
inline int32_t SignedT(const CpuState *c, uint32_t op) { return static_cast<int32_t>(T(c, op)); }

uint32_t AddImm(const CpuState *c, uint32_t op) { return S(c, op) + Simm(op); }
uint32_t SltImm(const CpuState *c, uint32_t op) { return SignedS(c, op) < static_cast<int32_t>(Simm(op)) ? 1 : 0; }
uint32_t SltuImm(const CpuState *c, uint32_t op) { return S(c, op) < Simm(op) ? 1 : 0; }
uint32_t AndImm(const CpuState *c, uint32_t op) { return S(c, op) & Uimm(op); }
uint32_t OrImm(const CpuState *c, uint32_t op) { return S(c, op) | Uimm(op); }
uint32_t XorImm(const CpuState *c, uint32_t op) { return S(c, op) ^ Uimm(op); }
uint32_t UpperImm(const CpuState *, uint32_t op) { return Uimm(op) << 16; }

uint32_t Add(const CpuState *c, uint32_t op) { return S(c, op) + T(c, op); }
uint32_t Sub(const CpuState *c, uint32_t op) { return S(c, op) - T(c, op); }
uint32_t And(const CpuState *c, uint32_t op) { return S(c, op) & T(c, op); }
uint32_t Or(const CpuState *c, uint32_t op) { return S(c, op) | T(c, op); }
uint32_t Xor(const CpuState *c, uint32_t op) { return S(c, op) ^ T(c, op); }
uint32_t Nor(const CpuState *c, uint32_t op) { return ~(S(c, op) | T(c, op)); }
uint32_t Slt(const CpuState *c, uint32_t op) { return SignedS(c, op) < SignedT(c, op) ? 1 : 0; }
uint32_t Sltu(const CpuState *c, uint32_t op) { return S(c, op) < T(c, op) ? 1 : 0; }
uint32_t Max(const CpuState *c, uint32_t op) { return SignedS(c, op) > SignedT(c, op) ? S(c, op) : T(c, op); }
uint32_t Min(const CpuState *c, uint32_t op) { return SignedS(c, op) < SignedT(c, op) ? S(c, op) : T(c, op); }

uint32_t Sll(const CpuState *c, uint32_t op) { return T(c, op) << Sa(op); }
uint32_t Sra(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(SignedT(c, op) >> Sa(op)); }
uint32_t Sllv(const CpuState *c, uint32_t op) { return T(c, op) << (S(c, op) & 31); }
uint32_t Srav(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(SignedT(c, op) >> (S(c, op) & 31)); }

uint32_t Clz(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(std::countl_zero(S(c, op))); }
uint32_t Clo(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(std::countl_one(S(c, op))); }
uint32_t Seb(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(T(c, op) & 0xFF))); }
uint32_t Seh(const CpuState *c, uint32_t op) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(T(c, op) & 0xFFFF))); }

uint32_t Ext(const CpuState *c, uint32_t op) { return (S(c, op) >> Sa(op)) & (0xFFFFFFFFu >> (31 - Rd(op))); }
uint32_t Ins(const CpuState *c, uint32_t op) {
    const uint32_t pos = Sa(op);
    const uint32_t mask = 0xFFFFFFFFu >> ((pos - Rd(op) + 31) & 31);
    return ((S(c, op) & mask) << pos) | (T(c, op) & ~(mask << pos));
}

// add and sub log their first use: until then the family handler runs them.
template <uint32_t (*Compute)(const CpuState *c, uint32_t op)>
uint32_t Trapless(CpuState *c, uint32_t op, uint32_t pc) {
    if (!addSubWarned) [[unlikely]]
        return ByFamily(InterpretRegisterAlu, c, op, pc);
    return ToRd<Compute>(c, op, pc);
}

template <bool WhenZero>
uint32_t MoveConditional(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rd = Rd(op);
    if (rd != 0 && (T(c, op) == 0) == WhenZero)
        c->r[rd] = S(c, op);
    return pc + 4;
}

// srl and srlv share their rows with the rotations, told apart by a field the family checks:
// rs for srl/rotr, sa for srlv/rotrv. The amount is sa, or rs's register for the variable form.
template <bool Variable>
uint32_t ShiftRightRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rd = Rd(op);
    const uint32_t rotate = Variable ? Sa(op) : Rs(op);
    if (rotate > 1 || rd == 0) [[unlikely]]
        return ByFamily(InterpretShift, c, op, pc);
    const uint32_t t = T(c, op);
    const uint32_t by = Variable ? S(c, op) & 31 : Sa(op);
    c->r[rd] = rotate ? std::rotr(t, static_cast<int>(by)) : t >> by;
    return pc + 4;
}

// ---- Branches and jumps ----

bool Equal(int32_t s, int32_t t) { return s == t; }
bool NotEqual(int32_t s, int32_t t) { return s != t; }
bool AtMostZero(int32_t s, int32_t) { return s <= 0; }
bool AboveZero(int32_t s, int32_t) { return s > 0; }

// The guest's own branches are as hard to predict as its data: the plain forms set the same
// state as ConcludeBranch without a host branch on the outcome.
inline uint32_t ConcludeBranchWithoutBranching(CpuState *c, uint32_t pc, bool taken, uint32_t target) {
    const uint32_t pick = 0u - static_cast<uint32_t>(taken);
    c->nextPC = (target & pick) | (c->nextPC & ~pick);
    c->inDelaySlot = c->inDelaySlot | taken;  // not taken leaves it, even in a delay slot
    return pc + 4;
}

inline uint32_t ConcludeLikelyBranch(CpuState *c, uint32_t pc, bool taken, uint32_t target) {
    c->pc = pc;
    ConcludeBranch(c, taken, true, target);
    return c->pc;
}

inline uint32_t TakeJumpFrom(CpuState *c, uint32_t pc, uint32_t target) {
    c->nextPC = target;
    c->inDelaySlot = true;
    return pc + 4;
}

template <bool (*Taken)(int32_t s, int32_t t), bool Likely>
uint32_t BranchRow(CpuState *c, uint32_t op, uint32_t pc) {
    const bool taken = Taken(SignedS(c, op), SignedT(c, op));
    if (Likely)
        return ConcludeLikelyBranch(c, pc, taken, BranchTarget(pc, op));
    return ConcludeBranchWithoutBranching(c, pc, taken, BranchTarget(pc, op));
}

// kind is the rt field that selects the row: bit 0 >= 0, bit 1 likely, bit 4 link.
template <uint32_t Kind>
uint32_t RegImmBranchRow(CpuState *c, uint32_t op, uint32_t pc) {
    if (Kind & 16)
        c->r[31] = pc + 8;
    const int32_t s = SignedS(c, op);
    const bool taken = (Kind & 1) ? s >= 0 : s < 0;
    if (Kind & 2)
        return ConcludeLikelyBranch(c, pc, taken, BranchTarget(pc, op));
    return ConcludeBranchWithoutBranching(c, pc, taken, BranchTarget(pc, op));
}

// A jump in a delay slot is reported by the family handlers.
template <bool Link>
uint32_t JumpRow(CpuState *c, uint32_t op, uint32_t pc) {
    if (c->inDelaySlot) [[unlikely]]
        return ByFamily(InterpretJump, c, op, pc);
    if (Link)
        c->r[31] = pc + 8;
    return TakeJumpFrom(c, pc, ((op & 0x03FFFFFF) << 2) | (pc & 0xF0000000));
}

template <bool Link>
uint32_t RegisterJumpRow(CpuState *c, uint32_t op, uint32_t pc) {
    if (c->inDelaySlot) [[unlikely]]
        return ByFamily(InterpretRegisterJump, c, op, pc);
    const uint32_t target = S(c, op);
    if (Link && Rd(op) != 0)
        c->r[Rd(op)] = pc + 8;
    return TakeJumpFrom(c, pc, target);
}

// ---- Loads and stores ----

// A guest access that lies wholly in main RAM (any mirror): the RAM part of the range rule,
// which is all the common case needs. Both mirror bits set is the same as a >= 0xC0000000.
template <uint32_t Size>
inline bool InRam(uint32_t a) {
    const uint32_t offset = (a & 0x3FFFFFFF) - kGuestRamBase;
    return a < 0xC0000000 && static_cast<uint64_t>(offset) + Size <= GuestRamSize;
}

// Loaded is the guest type: its signedness gives the extension to 32 bits.
template <typename Loaded>
uint32_t LoadRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rt = Rt(op);
    const uint32_t a = S(c, op) + Simm(op);
    if (!InRam<sizeof(Loaded)>(a) || rt == 0) [[unlikely]]
        return ByFamily(InterpretLoadStore, c, op, pc);
    Loaded value;
    memcpy(&value, GuestMemoryBase + a, sizeof(value));
    c->r[rt] = static_cast<uint32_t>(static_cast<int32_t>(value));
    return pc + 4;
}

template <typename Stored>
uint32_t StoreRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t a = S(c, op) + Simm(op);
    if (!InRam<sizeof(Stored)>(a)) [[unlikely]]
        return ByFamily(InterpretLoadStore, c, op, pc);
    const Stored value = static_cast<Stored>(T(c, op));
    memcpy(GuestMemoryBase + a, &value, sizeof(value));
    return pc + 4;
}

// ---- FPU ----

template <uint32_t Function>
uint32_t FpuThreeOpRow(CpuState *c, uint32_t op, uint32_t pc) {
    SetF(c, Fd(op), FpuThreeOp(Function, GetF(c, Fs(op)), GetF(c, Ft(op))));
    return pc + 4;
}

// The two-operand rows other than the conversions to a word, on the raw bits of fs.
template <uint32_t (*Compute)(uint32_t bits)>
uint32_t FpuBitsRow(CpuState *c, uint32_t op, uint32_t pc) {
    c->fi[Fd(op)] = Compute(c->fi[Fs(op)]);
    return pc + 4;
}

template <uint32_t Function>
uint32_t FloatToWordRow(CpuState *c, uint32_t op, uint32_t pc) {
    c->fi[Fd(op)] = FloatToWord(Function, c->fi[Fs(op)], c->fcr31);
    return pc + 4;
}

template <uint32_t Condition>
uint32_t FpuCompareRow(CpuState *c, uint32_t op, uint32_t pc) {
    c->fpcond = CompareHolds(Condition, GetF(c, Fs(op)), GetF(c, Ft(op))) ? 1 : 0;
    return pc + 4;
}

uint32_t MoveFromFpuRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t rt = Rt(op);
    if (rt != 0)
        c->r[rt] = c->fi[Fs(op)];
    return pc + 4;
}

uint32_t MoveToFpuRow(CpuState *c, uint32_t op, uint32_t pc) {
    c->fi[Fs(op)] = T(c, op);
    return pc + 4;
}

// kind is the rt field that selects the row: bit 0 taken on a set condition, bit 1 likely.
template <uint32_t Kind>
uint32_t FpuBranchRow(CpuState *c, uint32_t op, uint32_t pc) {
    const bool taken = (Kind & 1) ? c->fpcond != 0 : c->fpcond == 0;
    if (Kind & 2)
        return ConcludeLikelyBranch(c, pc, taken, BranchTarget(pc, op));
    return ConcludeBranchWithoutBranching(c, pc, taken, BranchTarget(pc, op));
}

// Forced: by the FPU rows the stretch is past the inliner's growth limit.
[[gnu::always_inline]] inline uint32_t FpuLoadRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t a = S(c, op) + Simm(op);
    if (!InRam<4>(a)) [[unlikely]]
        return ByFamily(InterpretFpuLoadStore, c, op, pc);
    memcpy(&c->fi[Ft(op)], GuestMemoryBase + a, 4);
    return pc + 4;
}

[[gnu::always_inline]] inline uint32_t FpuStoreRow(CpuState *c, uint32_t op, uint32_t pc) {
    const uint32_t a = S(c, op) + Simm(op);
    if (!InRam<4>(a)) [[unlikely]]
        return ByFamily(InterpretFpuLoadStore, c, op, pc);
    memcpy(GuestMemoryBase + a, &c->fi[Ft(op)], 4);
    return pc + 4;
}

constexpr RowHandler kRowHandlers[] = {
    {"addi", InterpretImmediateAlu, ToRt<AddImm>},
    {"addiu", InterpretImmediateAlu, ToRt<AddImm>},
    {"slti", InterpretImmediateAlu, ToRt<SltImm>},
    {"sltiu", InterpretImmediateAlu, ToRt<SltuImm>},
    {"andi", InterpretImmediateAlu, ToRt<AndImm>},
    {"ori", InterpretImmediateAlu, ToRt<OrImm>},
    {"xori", InterpretImmediateAlu, ToRt<XorImm>},
    {"lui", InterpretImmediateAlu, ToRt<UpperImm>},

    {"movz", InterpretRegisterAlu, MoveConditional<true>},
    {"movn", InterpretRegisterAlu, MoveConditional<false>},
    {"add", InterpretRegisterAlu, Trapless<Add>},
    {"addu", InterpretRegisterAlu, ToRd<Add>},
    {"sub", InterpretRegisterAlu, Trapless<Sub>},
    {"subu", InterpretRegisterAlu, ToRd<Sub>},
    {"and", InterpretRegisterAlu, ToRd<And>},
    {"or", InterpretRegisterAlu, ToRd<Or>},
    {"xor", InterpretRegisterAlu, ToRd<Xor>},
    {"nor", InterpretRegisterAlu, ToRd<Nor>},
    {"slt", InterpretRegisterAlu, ToRd<Slt>},
    {"sltu", InterpretRegisterAlu, ToRd<Sltu>},
    {"max", InterpretRegisterAlu, ToRd<Max>},
    {"min", InterpretRegisterAlu, ToRd<Min>},

    {"sll", InterpretShift, ToRd<Sll>},
    {"srl", InterpretShift, ShiftRightRow<false>},
    {"sra", InterpretShift, ToRd<Sra>},
    {"sllv", InterpretShift, ToRd<Sllv>},
    {"srlv", InterpretShift, ShiftRightRow<true>},
    {"srav", InterpretShift, ToRd<Srav>},

    {"clz", InterpretCountLeading, ToRd<Clz>},
    {"clo", InterpretCountLeading, ToRd<Clo>},
    {"ext", InterpretBitField, ToRt<Ext>},
    {"ins", InterpretBitField, ToRt<Ins>},
    {"seb", InterpretSignExtendReverse, ToRd<Seb>},
    {"seh", InterpretSignExtendReverse, ToRd<Seh>},

    {"beq", InterpretBranch, BranchRow<Equal, false>},
    {"bne", InterpretBranch, BranchRow<NotEqual, false>},
    {"blez", InterpretBranch, BranchRow<AtMostZero, false>},
    {"bgtz", InterpretBranch, BranchRow<AboveZero, false>},
    {"beql", InterpretBranch, BranchRow<Equal, true>},
    {"bnel", InterpretBranch, BranchRow<NotEqual, true>},
    {"blezl", InterpretBranch, BranchRow<AtMostZero, true>},
    {"bgtzl", InterpretBranch, BranchRow<AboveZero, true>},
    {"bltz", InterpretRegImmBranch, RegImmBranchRow<0>},
    {"bgez", InterpretRegImmBranch, RegImmBranchRow<1>},
    {"bltzl", InterpretRegImmBranch, RegImmBranchRow<2>},
    {"bgezl", InterpretRegImmBranch, RegImmBranchRow<3>},
    {"bltzal", InterpretRegImmBranch, RegImmBranchRow<16>},
    {"bgezal", InterpretRegImmBranch, RegImmBranchRow<17>},
    {"bltzall", InterpretRegImmBranch, RegImmBranchRow<18>},
    {"bgezall", InterpretRegImmBranch, RegImmBranchRow<19>},
    {"j", InterpretJump, JumpRow<false>},
    {"jal", InterpretJump, JumpRow<true>},
    {"jr", InterpretRegisterJump, RegisterJumpRow<false>},
    {"jalr", InterpretRegisterJump, RegisterJumpRow<true>},

    {"lb", InterpretLoadStore, LoadRow<int8_t>},
    {"lh", InterpretLoadStore, LoadRow<int16_t>},
    {"lw", InterpretLoadStore, LoadRow<uint32_t>},
    {"lbu", InterpretLoadStore, LoadRow<uint8_t>},
    {"lhu", InterpretLoadStore, LoadRow<uint16_t>},
    {"sb", InterpretLoadStore, StoreRow<uint8_t>},
    {"sh", InterpretLoadStore, StoreRow<uint16_t>},
    {"sw", InterpretLoadStore, StoreRow<uint32_t>},

    {"add.s", InterpretFpuThreeOp, FpuThreeOpRow<0>},
    {"sub.s", InterpretFpuThreeOp, FpuThreeOpRow<1>},
    {"mul.s", InterpretFpuThreeOp, FpuThreeOpRow<2>},
    {"div.s", InterpretFpuThreeOp, FpuThreeOpRow<3>},
    {"sqrt.s", InterpretFpuTwoOp, FpuBitsRow<SqrtBits>},
    {"abs.s", InterpretFpuTwoOp, FpuBitsRow<AbsBits>},
    {"mov.s", InterpretFpuTwoOp, FpuBitsRow<MovBits>},
    {"neg.s", InterpretFpuTwoOp, FpuBitsRow<NegBits>},
    {"cvt.s.w", InterpretFpuTwoOp, FpuBitsRow<WordToFloatBits>},
    {"round.w.s", InterpretFpuTwoOp, FloatToWordRow<12>},
    {"trunc.w.s", InterpretFpuTwoOp, FloatToWordRow<13>},
    {"ceil.w.s", InterpretFpuTwoOp, FloatToWordRow<14>},
    {"floor.w.s", InterpretFpuTwoOp, FloatToWordRow<15>},
    {"cvt.w.s", InterpretFpuTwoOp, FloatToWordRow<36>},
    {"c.f", InterpretFpuCompare, FpuCompareRow<0>},
    {"c.un", InterpretFpuCompare, FpuCompareRow<1>},
    {"c.eq", InterpretFpuCompare, FpuCompareRow<2>},
    {"c.ueq", InterpretFpuCompare, FpuCompareRow<3>},
    {"c.olt", InterpretFpuCompare, FpuCompareRow<4>},
    {"c.ult", InterpretFpuCompare, FpuCompareRow<5>},
    {"c.ole", InterpretFpuCompare, FpuCompareRow<6>},
    {"c.ule", InterpretFpuCompare, FpuCompareRow<7>},
    {"c.sf", InterpretFpuCompare, FpuCompareRow<0>},
    {"c.ngle", InterpretFpuCompare, FpuCompareRow<1>},
    {"c.seq", InterpretFpuCompare, FpuCompareRow<2>},
    {"c.ngl", InterpretFpuCompare, FpuCompareRow<3>},
    {"c.lt", InterpretFpuCompare, FpuCompareRow<4>},
    {"c.nge", InterpretFpuCompare, FpuCompareRow<5>},
    {"c.le", InterpretFpuCompare, FpuCompareRow<6>},
    {"c.ngt", InterpretFpuCompare, FpuCompareRow<7>},
    {"mfc1", InterpretFpuMove, MoveFromFpuRow},
    {"mtc1", InterpretFpuMove, MoveToFpuRow},
    {"bc1f", InterpretFpuBranch, FpuBranchRow<0>},
    {"bc1t", InterpretFpuBranch, FpuBranchRow<1>},
    {"bc1fl", InterpretFpuBranch, FpuBranchRow<2>},
    {"bc1tl", InterpretFpuBranch, FpuBranchRow<3>},
    {"lwc1", InterpretFpuLoadStore, FpuLoadRow},
    {"swc1", InterpretFpuLoadStore, FpuStoreRow},
};

}  // namespace

std::span<const RowHandler> RowHandlers() {
    return kRowHandlers;
}

namespace {

template <size_t Index>
inline uint32_t RunRowAt(CpuState *c, uint32_t op, uint32_t pc) {
    if constexpr (Index < std::size(kRowHandlers))
        return kRowHandlers[Index].handler(c, op, pc);
    else
        __builtin_unreachable();
}

// The rows that may set the delay-slot flag: their ops' slots are of kind kBranchRow.
template <size_t Index>
constexpr bool IsBranchRow() {
    if constexpr (Index < std::size(kRowHandlers)) {
        const auto family = kRowHandlers[Index].family;
        return family == InterpretBranch || family == InterpretRegImmBranch || family == InterpretJump ||
               family == InterpretRegisterJump || family == InterpretFpuBranch;
    } else {
        return false;
    }
}

static_assert(std::size(kRowHandlers) <= 128, "RunRowStretch has a label for each of 128 rows");

}  // namespace

uint32_t RunRowStretch(uint32_t pc, int &left, uint32_t stopPc) {
    using decode_cache_detail::DecodedOp;
    CpuState *cpu = CurrentCpuState;
    // Row handlers map no memory and fill no slot: what the slots need stays in registers.
    const uint8_t *const base = GuestMemoryBase;
    const DecodedOp *const table = decode_cache_detail::slots;
    const uint32_t covered = decode_cache_detail::coveredBytes;
    const uint32_t slotCount = (covered < GuestRamSize ? covered : GuestRamSize) / 4;
    int n = left;
    uint32_t op;
    // The delay-slot flag as the last row left it, in a register: only branch rows set it, and
    // the others read it only where a run ends, which a delay slot always does.
    bool delay = cpu->inDelaySlot;

    // Each row's code ends in a dispatch of its own (threaded code), so that the host predicts
    // the next row from the one before rather than from one jump shared by all. A slot's place
    // is its row's plus one; 0, in every slot without a row handler, leaves the stretch.
#define ROW_LABEL(i, j) &&row_##i##_##j,
#define ROW_LABELS8(i) \
    ROW_LABEL(i, 0) ROW_LABEL(i, 1) ROW_LABEL(i, 2) ROW_LABEL(i, 3) ROW_LABEL(i, 4) ROW_LABEL(i, 5) ROW_LABEL(i, 6) \
        ROW_LABEL(i, 7)
    static void *const rows[1 + 128] = {
        &&not_a_row,
        ROW_LABELS8(0) ROW_LABELS8(8) ROW_LABELS8(16) ROW_LABELS8(24) ROW_LABELS8(32) ROW_LABELS8(40)
        ROW_LABELS8(48) ROW_LABELS8(56) ROW_LABELS8(64) ROW_LABELS8(72) ROW_LABELS8(80) ROW_LABELS8(88)
        ROW_LABELS8(96) ROW_LABELS8(104) ROW_LABELS8(112) ROW_LABELS8(120)
    };
#undef ROW_LABELS8
#undef ROW_LABEL

    // A straight run ends before the end of RAM, the budget and the slot of stopPc: in the same
    // mirror the run meets stopPc there, in another one it only splits there.
    const DecodedOp *const end = table + slotCount;
    const uint32_t stopIndex = std::rotr((stopPc & 0x3FFFFFFF) - kGuestRamBase, 2);
    const DecodedOp *const stopSlot = stopIndex < slotCount && stopPc < 0xC0000000 ? table + stopIndex : end;

    // The slot as InterpretOpcodeAtPc finds it; leaves the stretch at anything but a row handler.
    // The stop, budget and range checks hold for a whole straight run: `slot` follows pc from
    // `first` until the run ends at `last`, or a row lands anywhere but the next word. The ops
    // of a run come off n when it ends.
    const DecodedOp *slot, *first, *last;
#define DISPATCH_SLOT(mayBeDelaySlot)                                                          \
    do {                                                                                       \
        memcpy(&op, base + pc, 4);                                                             \
        const uint64_t key = slot->key;                                                        \
        /* DecodedOp::IsRowFor written out (through the call the handlers no longer fit the */ \
        /* inliner's budget for this function); the place stands for the kind bit. */          \
        if (static_cast<uint32_t>(key) != op) [[unlikely]]                                     \
            goto not_a_row;                                                                    \
        /* A jump in a delay slot is reported by its family handler. Only a branch row or a */ \
        /* run's start leaves the flag set here. */                                            \
        if (mayBeDelaySlot && delay && (key & DecodedOp::kBranchBit)) [[unlikely]]             \
            goto not_a_row;                                                                    \
        goto *rows[key >> DecodedOp::kRowShift];                                               \
    } while (false)

    // Where a run starts; each row has its own copy, so that the jump to the run's first row
    // is predicted from the row that ended the last run.
#define RUN_START()                                                                                \
    do {                                                                                           \
        if (n <= 0 || pc == stopPc)                                                                \
            goto out;                                                                              \
        const uint32_t index = std::rotr((pc & 0x3FFFFFFF) - kGuestRamBase, 2);                    \
        if ((index >= slotCount) | (pc >= 0xC0000000))                                             \
            goto out;                                                                              \
        slot = first = table + index;                                                              \
        const DecodedOp *limit = static_cast<uint32_t>(n) < slotCount - index ? first + n : end;   \
        if (stopSlot > first && stopSlot < limit)                                                  \
            limit = stopSlot;                                                                      \
        last = limit - 1;                                                                          \
        /* A run that starts in a delay slot is that op alone. */                                  \
        if (delay)                                                                                 \
            last = first;                                                                          \
        DISPATCH_SLOT(true);                                                                       \
    } while (false)

    // A branch row runs outside a delay slot (one in a slot leaves the stretch). One that sets
    // the flag ends the run at its delay slot, so that any other row meets a delay slot only at
    // the end of a run: there it goes to the branch's target, and elsewhere it tests no flag.
#define ROW(i, j)                                             \
    row_##i##_##j : {                                         \
        uint32_t next = RunRowAt<i + j>(cpu, op, pc);         \
        if constexpr (IsBranchRow<i + j>()) {                 \
            delay = cpu->inDelaySlot;                         \
            if (delay && slot != last)                        \
                last = slot + 1;                              \
        }                                                     \
        if ((next != pc + 4) | (slot == last)) [[unlikely]] { \
            if (!IsBranchRow<i + j>() && delay) {             \
                delay = false;                                \
                if (cpu->inDelaySlot) {                       \
                    next = cpu->nextPC;                       \
                    cpu->inDelaySlot = false;                 \
                }                                             \
            }                                                 \
            n -= static_cast<int>(slot - first) + 1;          \
            pc = next;                                        \
            RUN_START();                                      \
        }                                                     \
        pc = next;                                            \
        slot++;                                               \
        DISPATCH_SLOT(IsBranchRow<i + j>());                  \
    }
#define ROWS8(i) ROW(i, 0) ROW(i, 1) ROW(i, 2) ROW(i, 3) ROW(i, 4) ROW(i, 5) ROW(i, 6) ROW(i, 7)

    RUN_START();
    ROWS8(0) ROWS8(8) ROWS8(16) ROWS8(24) ROWS8(32) ROWS8(40) ROWS8(48) ROWS8(56)
    ROWS8(64) ROWS8(72) ROWS8(80) ROWS8(88) ROWS8(96) ROWS8(104) ROWS8(112) ROWS8(120)
#undef ROWS8
#undef ROW
#undef RUN_START
#undef DISPATCH_SLOT

not_a_row:
    n -= static_cast<int>(slot - first);
out:
    cpu->pc = pc;
    left = n;
    return pc;
}
