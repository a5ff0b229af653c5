/*
 * Moves vectors and matrices between plain arrays and the VFPU register file in the CPU state,
 * decodes operand sizes from op words, applies prefix effects, names registers and converts half
 * floats. Register access goes through voffset, so FillVfpuOffsets must run before a register is
 * read or written. Source prefixes and saturation work on caller-held arrays, with the prefix
 * passed in, while WriteVector and WriteMatrix take their write mask straight from the control
 * register. ResetVfpuPrefixes therefore belongs after the store, or the mask is lost.
 */
#include "Core/MIPS/MIPSVFPUUtils.h"

#include <cstdio>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// Maps a 7-bit register number to its index in vi. The number holds the column in bits 0-1, the
// matrix in bits 2-4 and the row in bits 5-6.
uint8_t voffset[128];

// Float bit patterns a source prefix can put in place of an element: 0, 1, 2, 1/2, then 3, 1/3,
// 1/4, 1/6. The order matters, because ApplySourcePrefix indexes by selector, plus 4 when the abs
// bit is set.
const uint32_t kVfpuPrefixConstantBits[8] = {
    0x00000000, 0x3F800000, 0x40000000, 0x3F000000,
    0x40400000, 0x3EAAAAAB, 0x3E800000, 0x3E2AAAAB,
};

// Twenty entries are given; the language zero-fills the other twelve, so a 5-bit index stays
// inside the array and reads 0.0 from index 20 up.
const uint32_t kVfpuConstantBits[32] = {
    0x00000000,  // 0
    0x7F7FFFFF,  // largest finite float
    0x3FB504F3,  // sqrt(2)
    0x3F3504F3,  // sqrt(1/2)
    0x3F906EBA,  // 2/sqrt(pi)
    0x3F22F983,  // 2/pi
    0x3EA2F983,  // 1/pi
    0x3F490FDB,  // pi/4
    0x3FC90FDB,  // pi/2
    0x40490FDB,  // pi
    0x402DF854,  // e
    0x3FB8AA3B,  // log2(e)
    0x3EDE5BD9,  // log10(e)
    0x3F317218,  // ln(2)
    0x40135D8E,  // ln(10)
    0x40C90FDB,  // 2 pi
    0x3F060A92,  // pi/6
    0x3E9A209B,  // log10(2)
    0x40549A78,  // log2(10)
    0x3F5DB3D7,  // sqrt(3)/2
};

namespace {

// Copies the bits with memcpy, since reading a float through an integer pointer would break the
// aliasing rules.
inline uint32_t FloatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float BitsFloat(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

inline uint32_t &Ctrl(int index) {
    return CurrentCpuState->vfpuCtrl[index];
}

// Storage index of matrix m, column c, row r (indices taken mod 4) through the register map.
inline int StorageIndex(int m, int column, int row) {
    return voffset[(column & 3) | ((m & 7) << 2) | ((row & 3) << 5)];
}

// Start of the running index: 2 x bit 6 for runs and blocks of 2 and 4, bit 6 for 3.
inline int RunStart(int reg, int length) {
    return length == 3 ? (reg >> 6) & 1 : ((reg >> 6) & 1) * 2;
}

}  // namespace

// Storage is column-major: the index is 16 * matrix + 4 * column + row, so a column of four is
// contiguous. Register 33 (column 1, row 1 of matrix 0) gets index 5. The loop order produces this
// numbering and cannot be changed alone.
void FillVfpuOffsets() {
    int value = 0;
    for (int m = 0; m < 8; m++) {
        for (int c = 0; c < 4; c++) {
            for (int r = 0; r < 4; r++)
                voffset[32 * r + 4 * m + c] = static_cast<uint8_t>(value++);
        }
    }
    VerifyVfpuOffsets();
}

bool VerifyVfpuOffsets() {
    bool ok = true;
    // The first two matrices, column by column: register 32 * row + column must land on j.
    for (int j = 0; j < 32; j++) {
        // j % 4 is the row, and j / 4 runs from 0 to 7 over the columns of matrices 0 and 1. For j
        // = 5 this gives register 33.
        int reg = 32 * (j % 4) + j / 4;
        if (voffset[reg] != j) {
            ERROR_LOG(Cpu, "Wrong voffset order! %i: %i should have been %i", reg, voffset[reg], j);
            ok = false;
        }
    }
    return ok;
}

// Bit 7 is the low and bit 15 the high bit of the size code, which is one less than the element
// count: only bit 15 set is code 2, a triple.
VectorSize GetVecSize(uint32_t op) {
    const int code = ((op >> 7) & 1) | (((op >> 15) & 1) << 1);
    return static_cast<VectorSize>(code + 1);
}

// Same two bits as GetVecSize, but code 0 has no matrix of its own and yields 4x4, just as code 3
// does.
MatrixSize GetMtxSize(uint32_t op) {
    static const MatrixSize kSizes[4] = {M_4x4, M_2x2, M_3x3, M_4x4};
    return kSizes[((op >> 7) & 1) | (((op >> 15) & 1) << 1)];
}

// Returns 0 for a size out of range, which the readers and writers here use as their sign of a bad
// size.
int VectorElementCount(VectorSize size) {
    return size >= V_Single && size <= V_Quad ? static_cast<int>(size) : 0;
}

int GetMatrixSide(MatrixSize size) {
    if (size >= M_2x2 && size <= M_4x4)
        return static_cast<int>(size);
    SYS_ASSERT_MSG(Cpu, false, "%s: Bad matrix size", "GetMatrixSide");
    return 0;
}

// Only a pair and a quad have a half; a single or a triple asserts and gives V_Invalid.
VectorSize GetHalfVectorSize(VectorSize size) {
    switch (size) {
    case V_Pair:
        return V_Single;
    case V_Quad:
        return V_Pair;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad vector size", "GetHalfVectorSize");
        return V_Invalid;
    }
}

VectorSize GetDoubleVectorSize(VectorSize size) {
    switch (size) {
    case V_Single:
        return V_Pair;
    case V_Pair:
        return V_Quad;
    default:
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad vector size", "GetDoubleVectorSize");
        return V_Invalid;
    }
}

// Elements are copied as raw words, so integers and NaN patterns survive. A bad size leaves out
// untouched.
void ReadVector(uint32_t *out, VectorSize size, int reg) {
    const int count = VectorElementCount(size);
    if (count == 0) {
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad vector size", "ReadVector");
        return;
    }
    const uint32_t *v = CurrentCpuState->vi;
    reg &= 127;
    // For a single, bits 5 and 6 are both row bits, so the number indexes the map directly. Longer
    // vectors use bit 5 as the row/column choice and bit 6 as the start.
    if (count == 1) {
        out[0] = v[voffset[reg]];
        return;
    }
    const int m = (reg >> 2) & 7;
    const int line = reg & 3;
    const int start = RunStart(reg, count);
    const bool row = (reg & 0x20) != 0;
    // Register 0x20 as a quad is row 0 of matrix 0 and reads indices 0, 4, 8, 12; register 0x40 as
    // a pair is the lower half of column 0 and reads 2, 3. A quad starting at 2 wraps round in the
    // order 2, 3, 0, 1.
    for (int k = 0; k < count; k++) {
        const int index = row ? StorageIndex(m, start + k, line) : StorageIndex(m, line, start + k);
        out[k] = v[index];
    }
}

void WriteVector(const uint32_t *in, VectorSize size, int reg) {
    const int count = VectorElementCount(size);
    if (count == 0) {
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad vector size", "WriteVector");
        return;
    }
    uint32_t *v = CurrentCpuState->vi;
    reg &= 127;
    if (count == 1) {
        v[voffset[reg]] = in[0];
        return;
    }
    // Bits 8-11 of the destination prefix protect elements by their position in the vector, not in
    // the register file: mask 2 keeps the second element's old value. The mask is not consulted
    // for a single.
    const uint32_t mask = (Ctrl(VFPU_CTRL_DPFX) >> 8) & 0xF;
    const int m = (reg >> 2) & 7;
    const int line = reg & 3;
    const int start = RunStart(reg, count);
    const bool row = (reg & 0x20) != 0;
    for (int k = 0; k < count; k++) {
        if (mask & (1u << k))
            continue;
        const int index = row ? StorageIndex(m, start + k, line) : StorageIndex(m, line, start + k);
        v[index] = in[k];
    }
}

void ReadVector(float *out, VectorSize size, int reg) {
    uint32_t bits[4] = {};
    ReadVector(bits, size, reg);
    const int count = VectorElementCount(size);
    if (count > 0)
        memcpy(out, bits, count * 4);
}

void WriteVector(const float *in, VectorSize size, int reg) {
    uint32_t bits[4] = {};
    const int count = VectorElementCount(size);
    if (count > 0)
        memcpy(bits, in, count * 4);
    // Called for a bad size too, so that the word version raises the assertion.
    WriteVector(bits, size, reg);
}

// The output always has a stride of 4, so a 2x2 fills out[0], out[1], out[4] and out[5] and leaves
// the rest as it was. From register 0 these come from indices 0, 1, 4, 5; with bit 5 set, from 0,
// 4, 1, 5.
void ReadMatrix(float *out, MatrixSize size, int reg) {
    if (size < M_2x2 || size > M_4x4) {
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad matrix size", "ReadMatrix");
        return;
    }
    const int side = static_cast<int>(size);
    const uint32_t *v = CurrentCpuState->vi;
    const int m = (reg >> 2) & 7;
    const int p = reg & 3;
    const int q = RunStart(reg, side);
    const bool transposed = (reg & 0x20) != 0;
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            const int index = transposed ? StorageIndex(m, q + i, p + j) : StorageIndex(m, p + j, q + i);
            memcpy(&out[4 * j + i], &v[index], 4);
        }
    }
}

// Takes the layout ReadMatrix produces. A set write mask is reported but does not stop the store:
// with mask 2 on a 4x4, just in[13] is skipped.
void WriteMatrix(const float *in, MatrixSize size, int reg) {
    const uint32_t mask = (Ctrl(VFPU_CTRL_DPFX) >> 8) & 0xF;
    if (mask) {
        ERROR_LOG(Cpu, "Write mask used with vfpu matrix instruction.");
        CompatReport::SendMessage("Write mask used with vfpu matrix instruction.");
    }
    if (size < M_2x2 || size > M_4x4) {
        SYS_ASSERT_MSG(Cpu, false, "%s: Bad matrix size", "WriteMatrix");
        return;
    }
    const int side = static_cast<int>(size);
    uint32_t *v = CurrentCpuState->vi;
    const int m = (reg >> 2) & 7;
    const int p = reg & 3;
    const int q = RunStart(reg, side);
    const bool transposed = (reg & 0x20) != 0;
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            // The mask bit of an outer index only protects its last inner element.
            if (j == side - 1 && (mask & (1u << i)))
                continue;
            const int index = transposed ? StorageIndex(m, q + i, p + j) : StorageIndex(m, p + j, q + i);
            memcpy(&v[index], &in[4 * j + i], 4);
        }
    }
}

// For element i, bits 2i and 2i+1 select a source, bit 8+i is abs, bit 12+i takes a constant and
// bit 16+i negates. Prefix 0x11101 turns element 0 into -1/3: selector 1 plus 4 is constant 5,
// then the sign flips.
void ApplySourcePrefix(uint32_t *values, uint32_t prefix, VectorSize size) {
    if (prefix == kVfpuNeutralSourcePrefix)
        return;
    const int count = VectorElementCount(size);
    // The array is rewritten in place, so selectors must read from a copy; otherwise a swap of two
    // elements would duplicate one of them.
    uint32_t orig[4] = {};
    for (int i = 0; i < count; i++)
        orig[i] = values[i];
    for (int i = 0; i < count; i++) {
        int sel = (prefix >> (2 * i)) & 3;
        const bool abs = (prefix >> (8 + i)) & 1;
        const bool constant = (prefix >> (12 + i)) & 1;
        const bool negate = (prefix >> (16 + i)) & 1;
        uint32_t result;
        if (constant) {
            // The abs bit picks the second half of the table; nothing is made absolute.
            result = kVfpuPrefixConstantBits[(abs ? 4 : 0) + sel];
        } else {
            // A selector past the end of a short vector, such as 3 in a pair, is reported and then
            // reads element 0.
            if (sel >= count) {
                const uint32_t pc = CurrentCpuState->pc;
                const char *dis = DisassembleAt(pc);
                ERROR_LOG(Cpu, "Invalid VFPU swizzle: %08x: %i / %d at PC = %08x (%s)", prefix, sel,
                          count, pc, dis);
                CompatReport::SendMessage("Invalid VFPU swizzle: %08x: %i / %d at PC = %08x (%s)",
                                          prefix, sel, count, pc, dis);
                sel = 0;
            }
            result = orig[sel];
            if (abs)
                result &= 0x7FFFFFFF;
        }
        // Comes after abs, so both bits together give the negative magnitude; constants are
        // negated too.
        if (negate)
            result ^= 0x80000000;
        values[i] = result;
    }
}

void ApplySourcePrefix(float *values, uint32_t prefix, VectorSize size) {
    const int count = VectorElementCount(size);
    uint32_t bits[4] = {};
    memcpy(bits, values, count * 4);
    ApplySourcePrefix(bits, prefix, size);
    memcpy(values, bits, count * 4);
}

// Mode 1 clamps to [0, 1] and mode 3 to [-1, 1]; other modes pass the value through. The negated
// comparisons also catch NaN, which becomes the lower bound, and mode 1 turns -0.0 into +0.0.
float SaturateByMode(float value, int mode) {
    switch (mode) {
    case 1:
        if (value > 1.0f)
            return 1.0f;
        if (!(value > 0.0f))
            return 0.0f;
        return value;
    case 3:
        if (value > 1.0f)
            return 1.0f;
        if (!(value >= -1.0f))
            return -1.0f;
        return value;
    default:
        return value;
    }
}

// Each element has a 2-bit mode with the meaning SaturateByMode gives it: dpfx 0x0D clamps element
// 0 to [0, 1] and element 1 to [-1, 1]. Elements beyond the fourth are left alone.
void ApplyDestinationSaturation(uint32_t *values, int count, uint32_t dpfx) {
    for (int i = 0; i < count && i < 4; i++) {
        const int mode = (dpfx >> (2 * i)) & 3;
        const float value = BitsFloat(values[i]);
        // A value inside the range keeps its exact bits (integers parked in the words too).
        if (mode == 1) {
            if (value > 1.0f)
                values[i] = 0x3F800000;
            else if (!(value > 0.0f))
                values[i] = 0x00000000;
        } else if (mode == 3) {
            if (value > 1.0f)
                values[i] = 0x3F800000;
            else if (!(value >= -1.0f))
                values[i] = 0xBF800000;
        }
    }
}

void ApplyDestinationSaturation(float *values, int count, uint32_t dpfx) {
    uint32_t bits[4] = {};
    const int n = count < 4 ? count : 4;
    // Must precede the memcpy, where a negative count would turn into a huge size.
    if (n <= 0)
        return;
    memcpy(bits, values, n * 4);
    ApplyDestinationSaturation(bits, n, dpfx);
    memcpy(values, bits, n * 4);
}

// A zero destination prefix means no saturation and no masked elements.
void ResetVfpuPrefixes() {
    Ctrl(VFPU_CTRL_SPFX) = kVfpuNeutralSourcePrefix;
    Ctrl(VFPU_CTRL_TPFX) = kVfpuNeutralSourcePrefix;
    Ctrl(VFPU_CTRL_DPFX) = 0;
}

namespace {

// The digits always read matrix, column, row; a transposed operand (bit 5) takes the second
// letter. side is 2, 3 or 4; anything else is named with '?'.
void FormatRegisterName(char *out, int reg, int side, char plain, char transposed) {
    const int m = (reg >> 2) & 7;
    const int line = reg & 3;
    char letter = plain;
    int start = 0;
    if (side == 2 || side == 4)
        start = ((reg >> 6) & 1) * 2;
    else if (side == 3)
        start = (reg >> 6) & 1;
    else
        letter = '?';
    if (reg & 0x20) {
        if (letter != '?')
            letter = transposed;
        snprintf(out, 16, "%c%i%i%i", letter, m, start, line);
    } else {
        // Register 0x41 as a pair prints "C012": matrix 0, column 1, starting at row 2. The row
        // branch swaps the last two numbers to keep that digit order.
        snprintf(out, 16, "%c%i%i%i", letter, m, line, start);
    }
}

}  // namespace

// Names rotate through four static buffers, so up to four results can be used in one print call;
// the fifth call overwrites the first. Not for concurrent use.
const char *VectorRegisterName(int reg, VectorSize size) {
    static char names[4][16];
    static int next = 0;
    char *out = names[next];
    next = (next + 1) & 3;

    if (size == V_Single) {
        snprintf(out, 16, "%c%i%i%i", 'S', (reg >> 2) & 7, reg & 3, (reg >> 5) & 3);
        return out;
    }
    const int side = size == V_Pair ? 2 : size == V_Triple ? 3 : size == V_Quad ? 4 : 0;
    FormatRegisterName(out, reg, side, 'C', 'R');
    return out;
}

// Has its own four buffers, so vector names do not use them up.
const char *MatrixRegisterName(int reg, MatrixSize size) {
    static char names[4][16];
    static int next = 0;
    char *out = names[next];
    next = (next + 1) & 3;

    const int side = size == M_2x2 ? 2 : size == M_3x3 ? 3 : size == M_4x4 ? 4 : 0;
    FormatRegisterName(out, reg, side, 'M', 'E');
    return out;
}

// Infinity keeps its sign, while every NaN becomes 0x7FC00000, losing sign and payload.
float HalfBitsToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
    uint32_t e = (half >> 10) & 31;
    uint32_t f = half & 0x3FF;
    if (e == 31)
        return BitsFloat(f == 0 ? (sign | 0x7F800000) : 0x7FC00000);
    if (e == 0) {
        if (f == 0)
            return BitsFloat(sign);
        // Normalise: the value is f x 2^-24.
        int exponent = 113;
        // Ends because f is not zero here. For f = 0x200 one shift gives exponent 112, which is
        // 2^-15.
        while (!(f & 0x400)) {
            f <<= 1;
            exponent--;
        }
        return BitsFloat(sign | (static_cast<uint32_t>(exponent) << 23) | ((f & 0x3FF) << 13));
    }
    // 112 is the difference of the exponent biases, 127 - 15; 0x3C00 becomes 1.0.
    return BitsFloat(sign | ((e + 112) << 23) | (f << 13));
}

// Shifts the half into float position and lets a multiplication by 2^112 correct the exponent,
// which also normalises denormals if the host does not flush them. Exponent 31 lands at 65536 or
// above; there the fraction goes unshifted into the low bits, unlike in HalfBitsToFloat.
float HalfWordToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    const float x = BitsFloat(static_cast<uint32_t>(half & 0x7FFF) << 13) * BitsFloat(0x77800000);
    if (x >= 65536.0f)
        return BitsFloat(sign | 0x7F800000 | (half & 0x3FF));
    return BitsFloat(FloatBits(x) | sign);
}

// The inverse scaling, by 2^-112. Adding 0x1000, half of the last kept bit, rounds ties away from
// zero, and the cap makes overflow infinity: 65504 gives 0x7BFF, 65520 gives 0x7C00.
uint16_t FloatToHalfBits(uint32_t a) {
    const uint32_t sign = (a >> 16) & 0x8000;
    const uint32_t b = a & 0x7FFFFFFF;
    if (b < 0x7F800000) {
        const float scaled = BitsFloat(b & 0xFFFFF000) * BitsFloat(0x07800000);
        uint32_t bits = FloatBits(scaled) + 0x1000;
        if (bits > 0x0F800000)
            bits = 0x0F800000;
        return static_cast<uint16_t>((bits >> 13) | sign);
    }
    if (b == 0x7F800000)
        return static_cast<uint16_t>(sign | 0x7C00);
    // Bit 9 is forced so that a NaN cannot turn into infinity. The payload comes from the low
    // bits, where HalfWordToFloat puts it, so 0x7E05 survives the round trip.
    return static_cast<uint16_t>(sign | 0x7E00 | (a & 0x1FF));
}
