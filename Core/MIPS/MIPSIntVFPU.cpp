/*
 * Executes VFPU instructions one at a time, each handler taking the raw opcode and working on the
 * CPU state behind CurrentCpuState. A typical arithmetic handler decodes the size and register
 * fields, reads its sources into zeroed local arrays, applies the source prefixes, computes,
 * saturates by the destination prefix and writes the result back. Because the sources are copied
 * out before anything is written, a destination may overlap them. Saturation has to come before
 * the closing step, since EndPrefixedOp clears the prefixes it depends on. Each path through a
 * handler advances pc by 4 exactly once, including the paths that reject an encoding.
 */
#include "Core/MIPS/MIPSIntVFPU.h"

#include <cmath>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// Operand arrays start zeroed everywhere: an operand shorter than what a handler reads gives
// zeros, never leftovers.

namespace {

constexpr const char *kCantInterpret = "Trying to interpret instruction that can't be interpreted";

// Dereferences CurrentCpuState without a check, so a CPU state must be current before a handler
// runs.
inline CpuState &Cpu() {
    return *CurrentCpuState;
}

// Returns a reference, so the same helper reads and writes a control register. The index is not
// checked here; callers pass a VFPU_CTRL_ constant or a value they have already limited.
inline uint32_t &Ctrl(int index) {
    return CurrentCpuState->vfpuCtrl[index];
}

// memcpy moves the 32 bits unchanged and avoids the aliasing trouble of a pointer cast. NaN
// payloads and the sign of zero stay visible to the bit tests below.
inline uint32_t Bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Inverse of Bits. It also lets a float constant be given by its exact bit pattern, with no
// decimal rounding.
inline float Float(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Register numbers are seven bits wide: the destination sits in bits 0 to 6, the first source in
// bits 8 to 14 and the second in bits 16 to 22. Bits 7 and 15, which lie between them, are left
// out by the masks.
inline int FieldVd(uint32_t op) {
    return op & 0x7F;
}
inline int FieldVs(uint32_t op) {
    return (op >> 8) & 0x7F;
}
inline int FieldVt(uint32_t op) {
    return (op >> 16) & 0x7F;
}

// A NaN has all exponent bits set and a nonzero mantissa; the mantissa test is what tells it from
// infinity. The sign bit is ignored.
inline bool IsNaNBits(uint32_t u) {
    return (u & 0x7F800000) == 0x7F800000 && (u & 0x007FFFFF) != 0;
}
// Masking off the sign lets one comparison accept both +inf and -inf.
inline bool IsInfBits(uint32_t u) {
    return (u & 0x7FFFFFFF) == 0x7F800000;
}
// True for infinities and NaNs together, which is the split MinMax and the ES and NS conditions
// need.
inline bool ExponentAllOnes(uint32_t u) {
    return (u & 0x7F800000) == 0x7F800000;
}

// Register numbers are not storage positions: voffset maps the number to its slot in vi. Going to
// vi directly with a register number would hit the wrong element. The reference allows both loads
// and stores, and the mask keeps the index within 128 entries.
inline uint32_t &VfpuWord(int reg) {
    return CurrentCpuState->vi[voffset[reg & 127]];
}

// Instructions that do not consume prefixes.
inline void EndOp() {
    Cpu().pc += 4;
}

// Every other VFPU instruction: a prefix applies to exactly one of them.
inline void EndPrefixedOp() {
    Cpu().pc += 4;
    ResetVfpuPrefixes();
}

// Call this after the result is computed and before it is written, while DPFX still holds the
// prefix for this instruction. A zero prefix asks for nothing, so the helper call is skipped.
inline void Saturate(float *d, int count) {
    const uint32_t dpfx = Ctrl(VFPU_CTRL_DPFX);
    if (dpfx)
        ApplyDestinationSaturation(d, count, dpfx);
}

// Overload for results held as raw words, so integer or bit-exact results need no trip through
// float arrays.
inline void Saturate(uint32_t *d, int count) {
    const uint32_t dpfx = Ctrl(VFPU_CTRL_DPFX);
    if (dpfx)
        ApplyDestinationSaturation(d, count, dpfx);
}

// Reads the register first and then applies the prefix to the copy, so the register itself is not
// changed. prefixRegister must match the operand: SPFX for the first source, TPFX for the second.
template <typename T>
inline void ReadPrefixed(T *out, VectorSize size, int reg, int prefixRegister) {
    ReadVector(out, size, reg);
    ApplySourcePrefix(out, Ctrl(prefixRegister), size);
}

// Angles are in quarter turns; the reduction maps them into [0, 4) first.
inline float QuarterTurnsToRadians(float x) {
    // Subtracting four times the floor of x/4 drops whole turns and also brings negatives up: 5
    // becomes 1, and -1 becomes -1 + 4 = 3. An infinite angle turns into NaN here, as infinity
    // minus infinity.
    return (x - 4.0f * floorf(x * 0.25f)) * Float(0x3FC90FDB);
}

// Lower-indexed element first: ties and unordered pairs keep it.
inline float SortMin(float a, float b) {
    return b < a ? b : a;
}
// Strict comparison in both helpers means an unordered pair returns a from each: for a = 1 and b =
// NaN, SortMin and SortMax both give 1. Swapping the arguments at a call site would therefore
// change results for NaN and for zeros of opposite sign.
inline float SortMax(float a, float b) {
    return b > a ? b : a;
}

inline float Clamp01(float v) {
    // NaN has to be caught first. It fails both range comparisons below and would otherwise be
    // returned as it is.
    if (v != v)
        return 0.0f;
    if (v < 0.0f)
        return 0.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

// Round to nearest, ties to the even neighbour, whatever the host's rounding mode.
double RoundTiesToEven(double v) {
    // Works from the floor, so the distance to it lies between 0 and 1 for negatives too. 2.5 has
    // floor 2, which is even, and stays 2; 3.5 has floor 3 and goes to 4; -2.5 has floor -3, whose
    // fmod is -1 and not 0, and goes to -2.
    const double down = std::floor(v);
    const double diff = v - down;
    if (diff < 0.5)
        return down;
    if (diff > 0.5)
        return down + 1.0;
    return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

// Headless runs keep the unimplemented instructions to their problem report.
bool UnimplementedAlertsSuppressed() {
    return CurrentEmulationParameters()->unattended;
}

}  // namespace

// Elementwise add, subtract, divide and multiply share this handler. The major opcode and the
// three bits from bit 23 together choose the operation, so sub 0 means add under 24 but multiply
// under 25.
void InterpretVectorBinary(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    const uint32_t primary = op >> 26;
    const uint32_t sub = (op >> 23) & 7;
    for (int i = 0; i < n; i++) {
        // Division has no zero check: IEEE rules give an infinity, or NaN for 0/0. For an encoding
        // outside these four, d keeps its zeros if execution goes on after the assert.
        if (primary == 24 && sub == 0)
            d[i] = s[i] + t[i];
        else if (primary == 24 && sub == 1)
            d[i] = s[i] - t[i];
        else if (primary == 24 && sub == 7)
            d[i] = s[i] / t[i];
        else if (primary == 25 && sub == 0)
            d[i] = s[i] * t[i];
        else
            SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// One source, one result of the same size, with the operation picked by the five bits from bit 16.
// The choice is made again for each element, but it depends on the opcode alone.
void InterpretVectorUnary(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    const int member = (op >> 16) & 0x1F;
    for (int i = 0; i < n; i++) {
        const float x = s[i];
        switch (member) {
        case 0:  // vmov
            d[i] = x;
            break;
        case 1:  // vabs
            // Clearing the sign bit directly also works for NaN and -0, and leaves the other 31
            // bits as they were.
            d[i] = Float(Bits(x) & 0x7FFFFFFF);
            break;
        case 2:  // vneg
            // Flipping the bit negates zeros and NaNs too, which a subtraction from zero would not
            // do: 0 - 0 gives +0, not -0.
            d[i] = Float(Bits(x) ^ 0x80000000);
            break;
        case 4:  // vsat0
            d[i] = SaturateByMode(x, 1);
            break;
        case 5:  // vsat1
            d[i] = SaturateByMode(x, 3);
            break;
        case 16:  // vrcp
            d[i] = 1.0f / x;
            break;
        case 17:  // vrsq
            d[i] = 1.0f / sqrtf(x);
            break;
        case 18:  // vsin
            d[i] = sinf(QuarterTurnsToRadians(x));
            break;
        case 19:  // vcos
            d[i] = cosf(QuarterTurnsToRadians(x));
            break;
        case 20:  // vexp2
            d[i] = powf(2.0f, x);
            break;
        case 21:  // vlog2
            d[i] = logf(x) * Float(0x3FB8AA3B);
            break;
        case 22:  // vsqrt
            // The square root of -0 is -0 under IEEE rules; fabsf makes that +0 and also clears
            // the sign of the NaN a negative input produces.
            d[i] = fabsf(sqrtf(x));
            break;
        case 23:  // vasin
            // asinf returns radians, and the factor brings them back to the quarter turns that
            // vsin and vcos take: an input of 1 gives 1.0. The product is formed in double and
            // narrowed once at the end. Inputs outside -1 to 1 give NaN.
            d[i] = static_cast<float>(static_cast<double>(asinf(x)) * 0.6366197723675814);
            break;
        case 24:  // vnrcp
            d[i] = -1.0f / x;
            break;
        case 26:  // vnsin
            d[i] = -sinf(QuarterTurnsToRadians(x));
            break;
        case 28:  // vrexp2
            d[i] = 1.0f / powf(2.0f, x);
            break;
        default:
            SYS_ASSERT_MSG(Cpu, false, "Trying to interpret VV2Op instruction that can't be interpreted");
            break;
        }
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Fills a vector with zeros (member 6) or ones (member 7). No source is read, but saturation still
// applies.
void InterpretVectorInit(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int member = (op >> 16) & 0xF;
    // Rejected before any write, so the destination keeps its value, while pc still moves on and
    // the pending prefixes are dropped.
    if (member != 6 && member != 7) {
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        EndPrefixedOp();
        return;
    }
    const float value = member == 7 ? 1.0f : 0.0f;
    float d[4] = {};
    for (int i = 0; i < n; i++)
        d[i] = value;
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Writes one unit vector, with the position of the 1 taken from the low bits of the destination
// number. For a quad, vd = 6 gives 6 & 3 = 2, so the result is (0, 0, 1, 0); four destinations
// numbered 4 to 7 together receive the four rows of an identity matrix.
void InterpretVectorIdentity(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int vd = FieldVd(op);
    float d[4] = {};
    if (size == V_Pair) {
        // A pair has two positions, so one bit of the register number is enough; a wider mask
        // could put the 1 outside the elements in use.
        d[vd & 1] = 1.0f;
    } else if (size == V_Quad) {
        d[vd & 3] = 1.0f;
    } else {
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    }
    Saturate(d, n);
    WriteVector(d, size, vd);
    EndPrefixedOp();
}

void InterpretVectorConstant(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    // The five-bit field can reach index 31, so the table needs 32 entries. Values stay as words
    // to keep their exact bits.
    const uint32_t value = kVfpuConstantBits[(op >> 16) & 0x1F];
    uint32_t d[4] = {};
    for (int i = 0; i < n; i++)
        d[i] = value;
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Reduces two vectors to one element, so saturation and the write handle a single value whatever
// the source size.
void InterpretVectorDot(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += s[i] * t[i];
    d[0] = sum;
    Saturate(d, 1);
    WriteVector(d, V_Single, FieldVd(op));
    EndPrefixedOp();
}

// Dot product in which the last element of s counts as 1: for a triple the result is s0*t0 + s1*t1
// + t2. The value actually held in that last element has no effect.
void InterpretHomogeneousDot(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    float sum = 0.0f;
    for (int i = 0; i < n - 1; i++)
        sum += s[i] * t[i];
    sum += t[n - 1];
    uint32_t bits = Bits(sum);
    // A NaN result is given a clear sign bit, so its sign does not depend on how the host produced
    // it. Other results, including -inf, pass through unchanged.
    if (IsNaNBits(bits))
        bits &= 0x7FFFFFFF;
    d[0] = Float(bits);
    Saturate(d, 1);
    WriteVector(d, V_Single, FieldVd(op));
    EndPrefixedOp();
}

// Adds the elements of one vector, and divides by their number when the member is 7: (1, 2, 3, 4)
// gives 10, or 2.5 as the average.
void InterpretHorizontal(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += s[i];
    const bool average = ((op >> 16) & 0x1F) == 7;
    d[0] = average ? sum / static_cast<float>(n) : sum;
    Saturate(d, 1);
    WriteVector(d, V_Single, FieldVd(op));
    EndPrefixedOp();
}

// Multiplies a vector by a scalar. The second operand is read as V_Single, so its prefix is
// applied to one element and not to size elements.
void InterpretVectorScale(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, V_Single, FieldVt(op), VFPU_CTRL_TPFX);
    for (int i = 0; i < n; i++)
        d[i] = s[i] * t[0];
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

void InterpretDeterminant(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    if (size != V_Pair)
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadVector(t, size, FieldVt(op));
    // For s = (1, 2) and t = (3, 4) this is 1*4 - 3*2 = -2. The second operand is read without a
    // source prefix, unlike the first.
    d[0] = s[0] * t[1] - t[0] * s[1];
    Saturate(d, 1);
    WriteVector(d, V_Single, FieldVd(op));
    EndPrefixedOp();
}

// Produces only the positive products of a cross product. For s = (1, 2, 3) and t = (4, 5, 6) the
// result is (12, 12, 5), while the full cross product is (-3, 6, -3). Both operands are read
// without source prefixes.
void InterpretCross(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    if (size != V_Triple)
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadVector(s, size, FieldVs(op));
    ReadVector(t, size, FieldVt(op));
    d[0] = s[1] * t[2];
    d[1] = s[2] * t[0];
    d[2] = s[0] * t[1];
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// The size selects the operation: a triple gives the full cross product, a quad the quaternion
// product with element 3 as the scalar part. Source prefixes and saturation are not applied, yet
// pending prefixes are still used up at the end.
void InterpretCrossQuaternion(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadVector(s, size, FieldVs(op));
    ReadVector(t, size, FieldVt(op));
    if (size == V_Triple) {
        d[0] = s[1] * t[2] - s[2] * t[1];
        d[1] = s[2] * t[0] - s[0] * t[2];
        d[2] = s[0] * t[1] - s[1] * t[0];
    } else if (size == V_Quad) {
        // Operand order matters, as a quaternion product does not commute. The parentheses fix the
        // order of the float additions; regrouping them can change the last bits of a result.
        d[0] = ((s[0] * t[3] + s[1] * t[2]) - s[2] * t[1]) + s[3] * t[0];
        d[1] = ((s[1] * t[3] - s[0] * t[2]) + s[2] * t[0]) + s[3] * t[1];
        d[2] = ((s[0] * t[1] - s[1] * t[0]) + s[2] * t[3]) + s[3] * t[2];
        d[3] = s[3] * t[3] - ((s[0] * t[0] + s[1] * t[1]) + s[2] * t[2]);
    } else {
        CompatReport::SendMessage("CrossQuat instruction with wrong size");
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    }
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Sums and differences of element pairs. Bit 16 chooses the pairing: (1, 2, 3, 4) gives (4, 6, -2,
// -2) when it is set and (3, -1, 7, -1) for a quad when it is clear.
void InterpretButterfly(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    if ((op >> 16) & 1) {  // vbfy2
        d[0] = s[0] + s[2];
        d[1] = s[1] + s[3];
        d[2] = s[0] - s[2];
        d[3] = s[1] - s[3];
    } else {  // vbfy1; a triple's third element stays 0
        d[0] = s[1] + s[0];
        d[1] = s[0] - s[1];
        if (size == V_Quad) {
            d[2] = s[3] + s[2];
            d[3] = s[2] - s[3];
        }
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Each member is one compare-and-swap step, not a complete sort. Members 0 and 8 work on the pairs
// (0,1) and (2,3), members 1 and 9 on (0,3) and (1,2). With member 0, (4, 3, 2, 1) becomes (3, 4,
// 1, 2).
void InterpretSort(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    switch ((op >> 16) & 0x1F) {
    case 0:  // vsrt1
        d[0] = SortMin(s[0], s[1]);
        d[1] = SortMax(s[0], s[1]);
        d[2] = SortMin(s[2], s[3]);
        d[3] = SortMax(s[2], s[3]);
        break;
    case 1:  // vsrt2
        d[0] = SortMin(s[0], s[3]);
        d[3] = SortMax(s[0], s[3]);
        d[1] = SortMin(s[1], s[2]);
        d[2] = SortMax(s[1], s[2]);
        break;
    case 8:  // vsrt3
        // Same pairs as vsrt1 with the larger value put first, giving descending order.
        d[0] = SortMax(s[0], s[1]);
        d[1] = SortMin(s[0], s[1]);
        d[2] = SortMax(s[2], s[3]);
        d[3] = SortMin(s[2], s[3]);
        break;
    case 9:  // vsrt4
        d[0] = SortMax(s[0], s[3]);
        d[3] = SortMin(s[0], s[3]);
        d[1] = SortMax(s[1], s[2]);
        d[2] = SortMin(s[1], s[2]);
        break;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        break;
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Gives -1, 0 or 1 for each element, judged by bits and not by float comparison. A NaN therefore
// yields -1 or 1 according to its sign bit.
void InterpretSign(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    uint32_t s[4] = {};
    float d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    for (int i = 0; i < n; i++) {
        // Dropping the sign before the test makes +0 and -0 both give 0.
        if ((s[i] & 0x7FFFFFFF) == 0)
            d[i] = 0.0f;
        else
            d[i] = (s[i] & 0x80000000) ? -1.0f : 1.0f;
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

void InterpretOneComplement(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadVector(s, size, FieldVs(op));
    for (int i = 0; i < n; i++) {
        const uint32_t bits = Bits(s[i]);
        // NaN skips the subtraction and is passed on with its sign cleared and its payload kept.
        // The source is read without a prefix, but the destination prefix still saturates the
        // result.
        d[i] = IsNaNBits(bits) ? Float(bits & 0x7FFFFFFF) : 1.0f - s[i];
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Expands each input x into the pair (1 - x, x), both limited to 0 through 1: 0.25 gives (0.75,
// 0.25), and 2 gives (0, 1). The output is wider than the input, a pair for a single and a quad
// for larger sizes.
void InterpretSignedOneComplement(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    float s[4] = {}, d[4] = {};
    ReadVector(s, size, FieldVs(op));
    d[0] = Clamp01(1.0f - s[0]);
    d[1] = Clamp01(s[0]);
    VectorSize outSize = V_Pair;
    // At most two source elements are used, since two already fill a quad; elements beyond the
    // second are ignored.
    if (size != V_Single) {
        d[2] = Clamp01(1.0f - s[1]);
        d[3] = Clamp01(s[1]);
        outSize = V_Quad;
    }
    WriteVector(d, outSize, FieldVd(op));
    EndPrefixedOp();
}

// Writes no vector register. The results go to the CC control register, where
// InterpretConditionalMove reads them: bits 0 to 3 hold one result per element, bit 4 is set if
// one or more held, and bit 5 if they all did.
void InterpretVectorCompare(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    // The condition takes the low four bits, the place where other handlers keep their destination
    // number; a compare has no destination.
    const int cond = op & 0xF;
    uint32_t cc = Ctrl(VFPU_CTRL_CC);
    bool any = false, all = true;
    for (int i = 0; i < n; i++) {
        const float a = s[i], b = t[i];
        const uint32_t ab = Bits(a);
        // Unordered operands count as equal, less and greater alike.
        const bool unordered = a != a || b != b;
        bool c = false;
        switch (cond) {
        case 0: c = false; break;                                 // FL
        case 1: c = unordered || a == b; break;                   // EQ
        case 2: c = unordered || a < b; break;                    // LT
        case 3: c = unordered || a <= b; break;                   // LE
        case 4: c = true; break;                                  // TR
        case 5: c = !unordered && a != b; break;                  // NE
        case 6: c = unordered || a >= b; break;                   // GE
        case 7: c = unordered || a > b; break;                    // GT
        case 8: c = a == 0.0f || IsNaNBits(ab); break;            // EZ
        // Conditions 8 to 15 look at s alone. NaN counts as zero here, and NZ below is the exact
        // opposite.
        case 9: c = IsNaNBits(ab); break;                         // EN
        case 10: c = IsInfBits(ab); break;                        // EI
        case 11: c = ExponentAllOnes(ab); break;                  // ES
        case 12: c = a != 0.0f && !IsNaNBits(ab); break;          // NZ
        case 13: c = !IsNaNBits(ab); break;                       // NN
        case 14: c = !IsInfBits(ab); break;                       // NI
        case 15: c = !ExponentAllOnes(ab); break;                 // NS
        }
        // Replaces only the bit of this element, so bits of elements beyond the vector size keep
        // the result of an earlier compare. A pair with results (true, false) sets bit 0, clears
        // bit 1 and leaves bits 2 and 3.
        cc = (cc & ~(1u << i)) | (static_cast<uint32_t>(c) << i);
        any = any || c;
        all = all && c;
    }
    // Both summary bits are cleared first, as the line after only sets bits. For results (true,
    // false) bit 4 ends up set and bit 5 clear.
    cc &= ~0x30u;
    cc |= (any ? 0x10u : 0u) | (all ? 0x20u : 0u);
    Ctrl(VFPU_CTRL_CC) = cc;
    EndPrefixedOp();
}

// Moves s into the destination where CC, as left by InterpretVectorCompare, has the wanted value.
void InterpretConditionalMove(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    // The old destination is read first because the whole vector is written back at the end;
    // elements that are not moved keep their value this way. They do pass through saturation along
    // with the moved ones.
    ReadVector(d, size, FieldVd(op));
    const int imm3 = (op >> 16) & 7;
    // Bit 19 inverts the test: set, the move happens where the CC bit is 0.
    const uint32_t wanted = ((op >> 19) & 1) ? 0 : 1;
    const uint32_t cc = Ctrl(VFPU_CTRL_CC);
    // Values 0 to 5 test one CC bit for the whole vector, with 4 and 5 reaching the any and all
    // summaries. Value 6 lets each element follow its own bit.
    if (imm3 < 6) {
        if (((cc >> imm3) & 1) == wanted) {
            for (int i = 0; i < n; i++)
                d[i] = s[i];
        }
    } else if (imm3 == 6) {
        for (int i = 0; i < n; i++) {
            if (((cc >> i) & 1) == wanted)
                d[i] = s[i];
        }
    } else {
        ERROR_LOG(Cpu, "Bad Imm3 in cmov: %d", imm3);
        CompatReport::SendMessage("Bad Imm3 in cmov: %d", imm3);
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Elementwise minimum or maximum, returning the chosen operand bit for bit. Keeping the operands
// as words means NaN payloads and zero signs survive the choice.
void InterpretMinMax(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int which = (op >> 23) & 3;
    if (which != 2 && which != 3) {
        SYS_ASSERT_MSG(Cpu, false, "unknown min/max op %d", static_cast<int>(op & 0xF));
        EndPrefixedOp();
        return;
    }
    uint32_t s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    const bool isMax = which == 3;
    for (int i = 0; i < n; i++) {
        // Two finite values compare as floats. On a tie the strict comparison picks t, which shows
        // only for zeros: with s = +0 and t = -0, both min and max return -0.
        if (!ExponentAllOnes(s[i]) && !ExponentAllOnes(t[i])) {
            const float a = Float(s[i]), b = Float(t[i]);
            if (isMax)
                d[i] = a > b ? s[i] : t[i];
            else
                d[i] = a < b ? s[i] : t[i];
            continue;
        }
        // Infinities and NaNs are ordered by their bit patterns:
        // -NaN < -inf < negatives < positives < +inf < +NaN.
        const int32_t a = static_cast<int32_t>(s[i]), b = static_cast<int32_t>(t[i]);
        bool sIsSmaller;
        // Two negative floats order the opposite way to their bits read as signed integers: -inf
        // (0xFF800000) is the larger integer but the smaller value, hence the reversed test. With
        // at least one nonnegative operand, the plain signed comparison is right.
        if (a < 0 && b < 0)
            sIsSmaller = a > b;
        else
            sIsSmaller = a < b;
        if (isMax)
            d[i] = sIsSmaller ? t[i] : s[i];
        else
            d[i] = sIsSmaller ? s[i] : t[i];
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Yields 1, 0 or -1 from the sign of s - t, so 3 against 5 gives -1.
void InterpretScaledCompare(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    for (int i = 0; i < n; i++) {
        const float diff = s[i] - t[i];
        if (diff > 0.0f)
            d[i] = 1.0f;
        else if (diff < 0.0f || diff != diff)
            d[i] = -1.0f;
        else
            d[i] = 0.0f;
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Elementwise s >= t (sub 6) or s < t (sub 7) as 1.0 or 0.0. With a NaN on either side both give
// 0, so one is not the inverse of the other.
void InterpretSetCompare(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    float s[4] = {}, t[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    ReadPrefixed(t, size, FieldVt(op), VFPU_CTRL_TPFX);
    const int sub = (op >> 23) & 7;
    for (int i = 0; i < n; i++) {
        const bool ordered = s[i] == s[i] && t[i] == t[i];
        if (sub == 6)
            d[i] = ordered && s[i] >= t[i] ? 1.0f : 0.0f;
        else if (sub == 7)
            d[i] = ordered && s[i] < t[i] ? 1.0f : 0.0f;
        else
            SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Copies through a local array, so the whole source is read before the first element is written.
// Matrix handlers do not apply prefixes, but they still end the life of a pending one.
void InterpretMatrixMove(uint32_t op) {
    const MatrixSize size = GetMtxSize(op);
    float m[16] = {};
    ReadMatrix(m, size, FieldVs(op));
    WriteMatrix(m, size, FieldVd(op));
    EndPrefixedOp();
}

// Member 3 writes the identity, 6 all zeros and 7 all ones.
void InterpretMatrixInit(uint32_t op) {
    const MatrixSize size = GetMtxSize(op);
    const int side = GetMatrixSide(size);
    const int member = (op >> 16) & 0xF;
    if (member != 3 && member != 6 && member != 7) {
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        EndPrefixedOp();
        return;
    }
    float m[16] = {};
    // Rows of the local array are 4 apart whatever the side, so a 2x2 matrix uses indices 0, 1, 4
    // and 5. ReadMatrix, WriteMatrix and the other matrix handlers depend on the same layout.
    for (int a = 0; a < side; a++) {
        for (int b = 0; b < side; b++) {
            if (member == 3)
                m[4 * a + b] = a == b ? 1.0f : 0.0f;
            else
                m[4 * a + b] = member == 7 ? 1.0f : 0.0f;
        }
    }
    WriteMatrix(m, size, FieldVd(op));
    EndPrefixedOp();
}

void InterpretMatrixScale(uint32_t op) {
    const MatrixSize size = GetMtxSize(op);
    const int side = GetMatrixSide(size);
    float s[16] = {}, d[16] = {}, t[4] = {};
    ReadMatrix(s, size, FieldVs(op));
    ReadVector(t, V_Single, FieldVt(op));
    for (int a = 0; a < side; a++) {
        for (int b = 0; b < side; b++)
            d[4 * a + b] = s[4 * a + b] * t[0];
    }
    WriteMatrix(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Multiplies two square matrices into a separate array, so no element of s or t is replaced while
// it is still needed.
void InterpretMatrixMultiply(uint32_t op) {
    const MatrixSize size = GetMtxSize(op);
    const int side = GetMatrixSide(size);
    float s[16] = {}, t[16] = {}, d[16] = {};
    ReadMatrix(s, size, FieldVs(op));
    ReadMatrix(t, size, FieldVt(op));
    // Element (i, j) of the result is the dot product of row i of t with row j of s, in terms of
    // the local arrays. For side 2, d[1] is s[4]*t[0] + s[5]*t[1]. Swapping the roles of s and t
    // gives a different result.
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            float sum = 0.0f;
            for (int k = 0; k < side; k++)
                sum += s[4 * j + k] * t[4 * i + k];
            d[4 * i + j] = sum;
        }
    }
    WriteMatrix(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Matrix times vector. The three bits from bit 23 are compared with the encoded size n: m = n - 1
// is the plain transform, m = n the homogeneous one.
void InterpretTransform(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int m = (op >> 23) & 7;
    float mat[16] = {}, t[4] = {}, d[4] = {};
    if (n == m + 1) {
        ReadMatrix(mat, GetMtxSize(op), FieldVs(op));
        ReadVector(t, size, FieldVt(op));
        for (int i = 0; i < n; i++) {
            float sum = 0.0f;
            for (int j = 0; j < n; j++)
                sum += mat[4 * i + j] * t[j];
            d[i] = sum;
        }
        WriteVector(d, size, FieldVd(op));
    } else if (n == m) {
        // The homogeneous form: one size larger, the last column added as it is.
        const MatrixSize blockSize = static_cast<MatrixSize>(GetMtxSize(op) + 1);
        // Adding 1 to a size relies on VectorSize values being equal to their element counts and
        // on MatrixSize values being consecutive. With n = 3 and m = 3 a quad matrix and vector
        // are read and four elements are written.
        const VectorSize wideSize = static_cast<VectorSize>(n + 1);
        ReadMatrix(mat, blockSize, FieldVs(op));
        ReadVector(t, wideSize, FieldVt(op));
        for (int i = 0; i <= n; i++) {
            float sum = 0.0f;
            for (int j = 0; j < n; j++)
                sum += mat[4 * i + j] * t[j];
            // The last input element counts as 1, so its matrix entry is added without a
            // multiplication, and the value of t[n] is not used.
            sum += mat[4 * i + n];
            d[i] = sum;
        }
        WriteVector(d, wideSize, FieldVd(op));
    } else {
        CompatReport::SendMessage("Trying to interpret instruction that can't be interpreted (BADVTFM)");
        SYS_ASSERT_MSG(Cpu, false, "Trying to interpret instruction that can't be interpreted (BADVTFM)");
        WriteVector(d, size, FieldVd(op));
    }
    EndPrefixedOp();
}

// Writes the sine and cosine of one angle into chosen positions of a vector, as needed for a row
// of a rotation matrix. The angle is in quarter turns and is read straight from the register,
// without a prefix.
void InterpretRotate(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const float angle = Float(VfpuWord(FieldVs(op)));
    const float r = QuarterTurnsToRadians(angle);
    float sine = sinf(r);
    const float cosine = cosf(r);
    // Bit 20 is the top bit of the five-bit immediate. It negates the sine before it is placed, so
    // both the fill and the single write below use the negated value.
    if ((op >> 20) & 1)
        sine = -sine;
    const int imm = (op >> 16) & 0x1F;
    // Immediate 4 gives cosIndex 0 and sinIndex 1, so a pair receives (cos, sin). Positions that
    // neither index names stay 0.
    const int cosIndex = imm & 3;
    const int sinIndex = (imm >> 2) & 3;
    float d[4] = {};
    if (cosIndex == sinIndex) {
        for (float &e : d)
            e = sine;
    }
    // Sine goes first and cosine second. When both indices are equal, the cosine takes that slot
    // and the fill above leaves the sine in the rest.
    d[sinIndex] = sine;
    d[cosIndex] = cosine;
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Memory.

namespace {

inline uint32_t LoadStoreAddress(uint32_t op) {
    const int rs = (op >> 21) & 0x1F;
    // The two low bits are masked out because they belong to the register number or pick a
    // variant. The rest is a signed 16-bit offset: 0xFFF0 means -16, and the unsigned addition
    // wraps as guest addresses do.
    const int32_t offset = static_cast<int16_t>(op & 0xFFFC);
    return Cpu().r[rs] + static_cast<uint32_t>(offset);
}

// Bit 0 of the opcode supplies bit 5 of the register number. Bit 1 is not part of it: the
// unaligned forms use it to tell left from right.
inline int QuadRegister(uint32_t op) {
    return ((op >> 16) & 0x1F) | ((op & 1) << 5);
}

}  // namespace

void InterpretVfpuLoadStoreSingle(uint32_t op) {
    // Here both low opcode bits extend the register number: a field of 3 with low bits 2 gives 3 +
    // 64 = register 67.
    const int vt = ((op >> 16) & 0x1F) | ((op & 3) << 5);
    const uint32_t address = LoadStoreAddress(op);
    switch (op >> 26) {
    case 50:  // lv.s
        // Moves the raw word, so integers and NaN patterns held in vector registers pass
        // unchanged.
        VfpuWord(vt) = ReadGuestU32(address);
        break;
    case 58:  // sv.s
        // WriteGuestU32 takes the value first and the address second.
        WriteGuestU32(VfpuWord(vt), address);
        break;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        break;
    }
    EndOp();
}

// Moves four consecutive words between guest memory and a quad register. The address is expected
// to be a multiple of 16.
void InterpretVfpuLoadStoreQuad(uint32_t op) {
    const int vt = QuadRegister(op);
    const uint32_t address = LoadStoreAddress(op);
    uint32_t words[4] = {};
    switch (op >> 26) {
    case 54:  // lv.q
        if (address & 0xF)
            SYS_ASSERT_MSG(Cpu, false, "Misaligned lv.q");
        // A range that leaves its view goes word by word, so that nothing is read past it.
        if (IsValidGuestRange(address, 16)) {
            memcpy(words, GetPointer(address), 16);
        } else {
            // Each word gets its own access through the guest memory helper, at offsets 0, 4, 8
            // and 12.
            for (int i = 0; i < 4; i++)
                words[i] = ReadGuestU32(address + 4 * i);
        }
        WriteVector(words, V_Quad, vt);
        break;
    case 62:  // sv.q
        if (address & 0xF)
            SYS_ASSERT_MSG(Cpu, false, "Misaligned sv.q");
        ReadVector(words, V_Quad, vt);
        if (IsValidGuestRange(address, 16)) {
            memcpy(GetPointer(address), words, 16);
        } else {
            for (int i = 0; i < 4; i++)
                WriteGuestU32(words[i], address + 4 * i);
        }
        break;
    default:
        SYS_ASSERT_MSG(Cpu, false, "Trying to interpret VQ instruction that can't be interpreted");
        break;
    }
    EndOp();
}

// Loads part of a quad and keeps the rest of the register. The word position k within the 16-byte
// block decides how many words each form takes; a lvl.q and lvr.q pair can together load a quad
// that crosses a block boundary.
void InterpretVfpuLoadUnaligned(uint32_t op) {
    const int vt = QuadRegister(op);
    const uint32_t address = LoadStoreAddress(op);
    if (op >> 26 != 53) {
        SYS_ASSERT_MSG(Cpu, false, "Trying to interpret VQ instruction that can't be interpreted");
        EndOp();
        return;
    }
    if (address & 3)
        SYS_ASSERT_MSG(Cpu, false, "Misaligned lvX.q");
    const int k = (address >> 2) & 3;
    uint32_t d[4] = {};
    // The old register content has to be read first, since the final write covers all four
    // elements and the loops fill only some of them.
    ReadVector(d, V_Quad, vt);
    if ((op >> 1) & 1) {  // lvr.q
        // Goes upward from the address to the end of the block. With the address ending in 8, k is
        // 2, and d[0] and d[1] come from the words at 8 and 12.
        for (int i = 0; i <= 3 - k; i++)
            d[i] = ReadGuestU32(address + 4 * i);
    } else {  // lvl.q
        // Goes downward from the address to the start of the block, filling from the last element.
        // With the address ending in 8, d[3], d[2] and d[1] come from the words at 8, 4 and 0,
        // while d[0] keeps its old value.
        for (int i = 0; i <= k; i++)
            d[3 - i] = ReadGuestU32(address - 4 * i);
    }
    WriteVector(d, V_Quad, vt);
    EndOp();
}

// Mirror of InterpretVfpuLoadUnaligned, with the same split by k. Memory words outside the chosen
// part of the block are not touched.
void InterpretVfpuStoreUnaligned(uint32_t op) {
    const int vt = QuadRegister(op);
    const uint32_t address = LoadStoreAddress(op);
    if (op >> 26 != 61) {
        SYS_ASSERT_MSG(Cpu, false, "Trying to interpret VQ instruction that can't be interpreted");
        EndOp();
        return;
    }
    if (address & 3)
        SYS_ASSERT_MSG(Cpu, false, "Misaligned svX.q");
    const int k = (address >> 2) & 3;
    uint32_t s[4] = {};
    ReadVector(s, V_Quad, vt);
    if ((op >> 1) & 1) {  // svr.q
        for (int i = 0; i <= 3 - k; i++)
            WriteGuestU32(s[i], address + 4 * i);
    } else {  // svl.q
        // The last element goes to the address itself and earlier ones below it: with k = 0 only
        // s[3] is stored.
        for (int i = 0; i <= k; i++)
            WriteGuestU32(s[3 - i], address - 4 * i);
    }
    EndOp();
}

// Moves and prefixes.

void InterpretVfpuRegisterMove(uint32_t op) {
    const int rt = (op >> 16) & 0x1F;
    // Eight bits cover two register files: 0 to 127 are vector registers, and 128 to 143 are
    // control registers 0 to 15.
    const int reg = op & 0xFF;
    switch ((op >> 21) & 0x1F) {
    case 3:  // mfv, mfvc
        // General register 0 reads as zero on MIPS, so a move into it must leave it alone.
        if (rt != 0) {
            if (reg < 128)
                Cpu().r[rt] = VfpuWord(reg);
            else if (reg < 144)
                Cpu().r[rt] = Ctrl(reg - 128);
            else
                SYS_ASSERT_MSG(Cpu, false, "mfv - invalid register");
        }
        break;
    case 7:  // mtv, mtvc
        if (reg < 128)
            VfpuWord(reg) = Cpu().r[rt];
        else if (reg < 144)
            Ctrl(reg - 128) = Cpu().r[rt];
        else
            SYS_ASSERT_MSG(Cpu, false, "mtv - invalid register");
        break;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        break;
    }
    // EndOp and not EndPrefixedOp: mtvc can write a prefix register, and a reset here would wipe
    // the value just stored.
    EndOp();
}

// Moves between a vector register and a control register. Immediates outside 128 to 143 change
// nothing besides pc.
void InterpretVfpuControlMove(uint32_t op) {
    const int imm8 = op & 0xFF;
    const int vs = FieldVs(op);
    if (imm8 >= 128 && imm8 < 144) {
        if (((op >> 16) & 0x1F) == 16)  // vmfvc
            VfpuWord(vs) = Ctrl(imm8 - 128);
        else  // vmtvc
            Ctrl(imm8 - 128) = VfpuWord(vs);
    }
    EndOp();
}

void InterpretVfpuPrefix(uint32_t op) {
    const int which = (op >> 24) & 3;
    // The values 0 to 2 index the S, T and D prefix registers directly, which relies on those
    // being the first three control registers. The value 3 stores nothing. The prefix must survive
    // until the next instruction that uses it, hence EndOp below.
    if (which <= VFPU_CTRL_DPFX)
        Ctrl(which) = op & 0xFFFFF;
    EndOp();
}

// Loads an immediate into one register. The low 16 bits carry the value, so the destination is in
// the field that holds the second source elsewhere.
void InterpretVfpuImmediate(uint32_t op) {
    float x[4] = {};
    switch ((op >> 23) & 7) {
    case 6:  // viim
        // The int16_t cast gives the sign: 0xFFFF becomes -1.0 and not 65535.0.
        x[0] = static_cast<float>(static_cast<int16_t>(op & 0xFFFF));
        break;
    case 7:  // vfim
        x[0] = HalfBitsToFloat(static_cast<uint16_t>(op & 0xFFFF));
        break;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        break;
    }
    Saturate(x, 1);
    VfpuWord(FieldVt(op)) = Bits(x[0]);
    EndPrefixedOp();
}

// Conversions.

void InterpretFloatToInt(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int mode = (op >> 21) & 0x1F;
    // The five-bit field is a power of two: 8 scales by 256, so 1.5 becomes 384.
    // InterpretIntToFloat divides by the same power.
    const float scale = ldexpf(1.0f, (op >> 16) & 0x1F);
    float s[4] = {};
    uint32_t d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    for (int i = 0; i < n; i++) {
        // NaN needs its own branch, because it fails both range tests below and converting it to
        // an integer is undefined.
        if (s[i] != s[i]) {
            d[i] = 0x7FFFFFFF;
            continue;
        }
        const double v = static_cast<double>(s[i] * scale);
        // Out-of-range values are clamped before the cast for the same reason. The comparison runs
        // in double, where 2147483647 is exact; as a float it would round up to 2147483648.
        if (v > 2147483647.0) {
            d[i] = 0x7FFFFFFF;
            continue;
        }
        if (v <= -2147483648.0) {
            d[i] = 0x80000000;
            continue;
        }
        double rounded;
        // The modes differ only for fractions: 2.5 gives 2, 2, 3 and 2 for modes 16 to 19, and
        // -2.5 gives -2, -2, -2 and -3.
        switch (mode) {
        case 16:
            rounded = RoundTiesToEven(v);
            break;
        case 17:
            rounded = std::trunc(v);
            break;
        case 18:
            rounded = std::ceil(v);
            break;
        case 19:
            rounded = std::floor(v);
            break;
        default:
            SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
            rounded = 0.0;
            break;
        }
        d[i] = static_cast<uint32_t>(static_cast<int32_t>(rounded));
    }
    // The results are integers, so the float saturation of the destination prefix is not applied.
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

void InterpretIntToFloat(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const float scale = 1.0f / ldexpf(1.0f, (op >> 16) & 0x1F);
    uint32_t s[4] = {};
    float d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    // The word is read as signed before conversion: 0xFFFFFFFF gives -1 times the scale.
    // Magnitudes above 2^24 may be rounded, as a float holds 24 significant bits.
    for (int i = 0; i < n; i++)
        d[i] = static_cast<float>(static_cast<int32_t>(s[i])) * scale;
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Converts between floats and packed half floats. Packing halves the number of registers and
// unpacking doubles it, so the output size is worked out apart from the input size.
void InterpretHalfConvert(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    uint32_t s[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    switch ((op >> 16) & 0x1F) {
    case 18: {  // vf2h
        uint32_t d[4] = {};
        VectorSize outSize = V_Single;
        if (size == V_Pair || size == V_Quad) {
            // The element with the lower index goes into the low halfword, and vh2f unpacks in the
            // same order.
            d[0] = static_cast<uint32_t>(FloatToHalfBits(s[1])) << 16 | FloatToHalfBits(s[0]);
            if (size == V_Quad) {
                d[1] = static_cast<uint32_t>(FloatToHalfBits(s[3])) << 16 | FloatToHalfBits(s[2]);
                outSize = V_Pair;
            }
        } else {
            SYS_ASSERT_MSG(Cpu, false, "Trying to interpret Int_Vf2h instruction that can't be interpreted");
        }
        Saturate(d, VectorElementCount(outSize));
        WriteVector(d, outSize, FieldVd(op));
        break;
    }
    case 19: {  // vh2f
        float d[4] = {};
        VectorSize outSize = V_Pair;
        if (size == V_Single || size == V_Pair) {
            d[0] = HalfWordToFloat(static_cast<uint16_t>(s[0] & 0xFFFF));
            d[1] = HalfWordToFloat(static_cast<uint16_t>(s[0] >> 16));
            if (size == V_Pair) {
                d[2] = HalfWordToFloat(static_cast<uint16_t>(s[1] & 0xFFFF));
                d[3] = HalfWordToFloat(static_cast<uint16_t>(s[1] >> 16));
                outSize = V_Quad;
            }
        } else {
            SYS_ASSERT_MSG(Cpu, false, "Trying to interpret Int_Vh2f instruction that can't be interpreted");
        }
        Saturate(d, VectorElementCount(outSize));
        WriteVector(d, outSize, FieldVd(op));
        break;
    }
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        break;
    }
    EndPrefixedOp();
}

// Packs the high bits of 32-bit integers into bytes or halfwords, first element lowest.
// InterpretIntUnpack goes the other way.
void InterpretIntPack(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    uint32_t s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    const int member = (op >> 16) & 3;
    VectorSize outSize = V_Single;
    if (member <= 1) {
        // Four bytes, one per element, whatever the size: missing elements give zero bytes.
        for (int k = 0; k < 4; k++) {
            const int32_t e = static_cast<int32_t>(s[k]);
            // The unsigned form turns negatives into 0 and takes bits 23 to 30, just below the
            // sign, so 0x7FFFFFFF gives 0xFF. The signed form takes the top byte, sign included.
            const uint32_t byte = member == 0 ? (e < 0 ? 0 : (s[k] >> 23) & 0xFF) : (s[k] >> 24) & 0xFF;
            d[0] |= byte << (8 * k);
        }
    } else {
        // Halfwords of neighbouring elements: vi2us clamps negatives to 0, vi2s takes the top bits.
        auto half = [&](uint32_t e) -> uint32_t {
            // Same idea with 16 bits: 0x40000000 >> 15 gives 0x8000, while the signed form gives
            // 0x4000.
            if (member == 2)
                return static_cast<int32_t>(e) < 0 ? 0 : (e >> 15) & 0xFFFF;
            return e >> 16;
        };
        const int words = size == V_Quad ? 2 : 1;
        if (size != V_Pair && size != V_Quad)
            SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
        if (size != V_Single) {
            for (int i = 0; i < words; i++)
                d[i] = half(s[2 * i + 1]) << 16 | half(s[2 * i]);
        }
        outSize = size == V_Quad ? V_Pair : V_Single;
    }
    Saturate(d, VectorElementCount(outSize));
    WriteVector(d, outSize, FieldVd(op));
    EndPrefixedOp();
}

// Spreads packed bytes or halfwords over full integers, placing them in the high bits. Byte forms
// take four values from s[0] alone and write a quad; halfword forms write two elements for each
// source element.
void InterpretIntUnpack(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    uint32_t s[4] = {}, d[4] = {};
    ReadVector(s, size, FieldVs(op));
    const int member = (op >> 16) & 3;
    switch (member) {
    case 0:  // vuc2i
        for (int k = 0; k < 4; k++)
            d[k] = (((s[0] >> (8 * k)) & 0xFF) * 0x01010101u) >> 1;
        WriteVector(d, V_Quad, FieldVd(op));
        break;
    case 1:  // vc2i
        for (int k = 0; k < 4; k++)
            d[k] = ((s[0] >> (8 * k)) & 0xFF) << 24;
        WriteVector(d, V_Quad, FieldVd(op));
        break;
    default: {  // vus2i, vs2i
        if (size != V_Single && size != V_Pair) {
            const char *text = member == 2 ? "vus2i with more than 2 elements." : "vs2i with more than 2 elements.";
            ERROR_LOG(Cpu, "%s", text);
            CompatReport::SendMessage("%s", text);
            WriteVector(d, V_Pair, FieldVd(op));
            break;
        }
        for (int i = 0; i < n; i++) {
            if (member == 2) {
                // The unsigned halfwords land in bits 15 to 30, leaving the sign clear: 0xFFFF
                // becomes 0x7FFF8000. The upper halfword needs a shift of only 1 to reach the same
                // place.
                d[2 * i] = (s[i] & 0xFFFF) << 15;
                d[2 * i + 1] = (s[i] >> 1) & 0x7FFF8000;
            } else {
                d[2 * i] = s[i] << 16;
                d[2 * i + 1] = s[i] & 0xFFFF0000;
            }
        }
        WriteVector(d, size == V_Single ? V_Pair : V_Quad, FieldVd(op));
        break;
    }
    }
    EndPrefixedOp();
}

// Packs four 8888 colours into 16 bits each, two per output word. Four elements are read whatever
// size the opcode encodes.
void InterpretColorPack(uint32_t op) {
    uint32_t c[4] = {}, d[4] = {};
    ReadVector(c, V_Quad, FieldVs(op));
    const int member = (op >> 16) & 3;
    uint32_t e[4] = {};
    for (int k = 0; k < 4; k++) {
        const uint32_t v = c[k];
        switch (member) {
        case 1:  // 4444
            // Each channel keeps its upper bits, with no rounding: 0xFF804020 becomes 0xF842.
            e[k] = ((v >> 4) & 0xF) | ((v >> 12) & 0xF) << 4 | ((v >> 20) & 0xF) << 8 | (v >> 28) << 12;
            break;
        case 2:  // 5551
            e[k] = ((v >> 3) & 0x1F) | ((v >> 11) & 0x1F) << 5 | ((v >> 19) & 0x1F) << 10 | (v >> 31) << 15;
            break;
        case 3:  // 5650
            // The middle channel keeps six bits, so its shift is 10 and not 11. The top byte is
            // dropped.
            e[k] = ((v >> 3) & 0x1F) | ((v >> 10) & 0x3F) << 5 | ((v >> 19) & 0x1F) << 11;
            break;
        default:
            e[k] = 0;
            break;
        }
    }
    d[0] = e[0] | e[1] << 16;
    d[1] = e[2] | e[3] << 16;
    WriteVector(d, V_Pair, FieldVd(op));
    EndPrefixedOp();
}

// Forces the exponent to imm8 and shifts the mantissa to match, discarding what overflows at the
// top. With imm8 = 127, 2.5 becomes 1.5: the remainder 0.5 after whole units, plus the implicit 1.
void InterpretWrapBits(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const uint32_t imm8 = (op >> 16) & 0xFF;
    if (size != V_Single) {
        ERROR_LOG(Cpu, "vwbn not implemented for size %d", n);
        CompatReport::SendMessage("vwbn not implemented for size %d", n);
    }
    uint32_t s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    for (int i = 0; i < n; i++) {
        const uint32_t b = s[i];
        const uint32_t e = (b >> 23) & 0xFF;
        // Zeros, denormals, infinities and NaNs have no implicit leading bit to shift, so imm8 is
        // only merged into their exponent bits.
        if (e == 0 || e == 255) {
            d[i] = b | imm8 << 23;
            continue;
        }
        // The implicit leading 1 is made explicit, as it must move with the other bits: raising
        // 1.0 to imm8 = 128 shifts it into the stored mantissa and gives 3.0.
        uint32_t m = (b & 0x7FFFFF) | 0x800000;
        if (imm8 > e)
            m >>= (imm8 - e) & 15;
        else
            m <<= (e - imm8) & 15;
        d[i] = (b & 0x80000000) | imm8 << 23 | (m & 0x7FFFFF);
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

void InterpretSetExponent(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    if (size != V_Single) {
        ERROR_LOG(Cpu, "vsbn not implemented for size %d", n);
        CompatReport::SendMessage("vsbn not implemented for size %d", n);
    }
    uint32_t s[4] = {}, d[4] = {};
    ReadPrefixed(s, size, FieldVs(op), VFPU_CTRL_SPFX);
    // The low byte of the second operand is a signed power of two, read as raw bits and without a
    // prefix. A value of 3 gives the biased exponent 130, so 1.5 becomes 12.0.
    const int32_t c = static_cast<int8_t>(VfpuWord(FieldVt(op)) & 0xFF);
    const uint32_t exponent = static_cast<uint32_t>(c + 127) & 0xFF;
    for (int i = 0; i < n; i++) {
        const uint32_t e = (s[i] >> 23) & 0xFF;
        // Replaces the exponent and keeps the sign and mantissa. Elements with an exponent of 0 or
        // 255 are copied unchanged.
        d[i] = (e == 0 || e == 255) ? s[i] : (s[i] & 0x807FFFFF) | exponent << 23;
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Random numbers: a pair of multiply-with-carry generators.

void InterpretRandomSeed(uint32_t op) {
    // The seed comes from the field that names the destination in other instructions; here that
    // register is only read.
    const uint32_t seed = VfpuWord(FieldVd(op));
    // A generator whose state is 0 would stay at 0. The mix gives 0 only for seed 0, and the
    // complement below only for 0xFFFFFFFF, so these two seeds get fixed replacements.
    Cpu().rng[0] = seed == 0 ? 1337 : seed ^ (seed << 16);
    Cpu().rng[1] = seed == 0xFFFFFFFF ? 31337 : ~seed;
    EndPrefixedOp();
}

void InterpretRandom(uint32_t op) {
    const VectorSize size = GetVecSize(op);
    const int n = VectorElementCount(size);
    const int member = (op >> 16) & 0x1F;
    uint32_t d[4] = {};
    // References, so each step updates the CPU state in place. The sequence continues across
    // instructions, and a quad advances both generators four times.
    uint32_t &w = Cpu().rng[0];
    uint32_t &z = Cpu().rng[1];
    for (int i = 0; i < n; i++) {
        z = 36969 * (z & 0xFFFF) + (z >> 16);
        w = 18000 * (w & 0xFFFF) + (w >> 16);
        // z contributes its low half as the high bits and w is added with wraparound, so the two
        // states together form one 32-bit value.
        const uint32_t r = (z << 16) + w;
        switch (member) {
        case 1:  // vrndi
            d[i] = r;
            break;
        case 2:  // vrndf1
            // Dividing by 2^32 and adding 1 maps r to 1.0 through 2.0. The upper end can occur,
            // since an r near 2^32 rounds up when converted to float. The vrndf2 case doubles this
            // to 2.0 through 4.0.
            d[i] = Bits(static_cast<float>(r) * ldexpf(1.0f, -32) + 1.0f);
            break;
        case 3:  // vrndf2
            d[i] = Bits((static_cast<float>(r) * ldexpf(1.0f, -32) + 1.0f) * 2.0f);
            break;
        default:
            SYS_ASSERT_MSG(Cpu, false, "%s", kCantInterpret);
            break;
        }
    }
    Saturate(d, n);
    WriteVector(d, size, FieldVd(op));
    EndPrefixedOp();
}

// Reports the instruction, leaves the destination alone and steps past it. The problem report is
// sent in all cases, while the assert depends on the unattended setting.
void InterpretVfpuUnimplemented(uint32_t op) {
    const char *text = ((op >> 16) & 0x1F) == 12 ? "vsbz not implemented" : "vlgb not implemented";
    CompatReport::SendMessage("%s", text);
    if (!UnimplementedAlertsSuppressed())
        SYS_ASSERT_MSG(Cpu, false, "%s", text);
    EndPrefixedOp();
}
