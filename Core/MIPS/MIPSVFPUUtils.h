#pragma once

// The VFPU register model: register numbers and size codes, copying operands between the
// register file and small float arrays, source prefixes, destination saturation, the
// half-precision conversions and the names of VFPU operands.
//
// A 7-bit register number n selects matrix m = (n >> 2) & 7; bits 0-1 are the column (or,
// with bit 5 set, the row) of a vector, bit 5 picks a row vector / transposed block, and bit 6
// moves the start of the run (2 x bit 6 for pairs, quads, 2x2 and 4x4 blocks, bit 6 for
// triples and 3x3 blocks). For a single, bits 5-6 together are the row.

#include <cstdint>

// Storage index in CpuState::v of every 7-bit VFPU register number: matrix m = (n >> 2) & 7,
// column c = n & 3, row r = (n >> 5) & 3 is kept at 16m + 4c + r, so a matrix column is four
// consecutive words. Filled when the CPU state is constructed.
extern uint8_t voffset[128];

// Fills voffset, then checks it.
void FillVfpuOffsets();
// Checks sample entries of voffset; logs every wrong one and answers whether all were right.
bool VerifyVfpuOffsets();

// The code of a vector operand is its element count; V_Invalid is what the halving and
// doubling give for a size that has no half or double.
enum VectorSize : int32_t {
    V_Invalid = -1,
    V_Single = 1,
    V_Pair = 2,
    V_Triple = 3,
    V_Quad = 4,
};

// The side of a square block.
enum MatrixSize : int32_t {
    M_Invalid = -1,
    M_2x2 = 2,
    M_3x3 = 3,
    M_4x4 = 4,
};

// Indices of the VFPU control registers in CpuState::vfpuCtrl; the move instructions address
// them as register numbers 128-143.
enum VfpuControlRegister : int32_t {
    VFPU_CTRL_SPFX = 0,
    VFPU_CTRL_TPFX = 1,
    VFPU_CTRL_DPFX = 2,
    VFPU_CTRL_CC = 3,
    VFPU_CTRL_INF4 = 4,
    VFPU_CTRL_RSV5 = 5,
    VFPU_CTRL_RSV6 = 6,
    VFPU_CTRL_REV = 7,
    VFPU_CTRL_RCX0 = 8,
    VFPU_CTRL_RCX7 = 15,
};

// Source prefix value that changes nothing (selectors 0, 1, 2, 3, no flags).
constexpr uint32_t kVfpuNeutralSourcePrefix = 0xE4;

// Bit patterns of the eight source-prefix constants, indexed by 4 x abs bit + selector:
// 0, 1, 2, 1/2, 3, 1/3, 1/4, 1/6.
extern const uint32_t kVfpuPrefixConstantBits[8];
// Bit patterns of the 32 entries of the constant instruction's table (entries 20-31 are 0).
extern const uint32_t kVfpuConstantBits[32];

// Size codes from bits 7 and 15 of an instruction word. A single-sized word selects a 4x4
// block.
VectorSize GetVecSize(uint32_t op);
MatrixSize GetMtxSize(uint32_t op);

// 1-4 for a valid code, 0 otherwise.
int VectorElementCount(VectorSize size);
// 2-4; anything else alerts and gives 0.
int GetMatrixSide(MatrixSize size);
// Pair -> single, quad -> pair; anything else alerts and gives V_Invalid.
VectorSize GetHalfVectorSize(VectorSize size);
// Single -> pair, pair -> quad; anything else alerts and gives V_Invalid.
VectorSize GetDoubleVectorSize(VectorSize size);

// Operand copies. Words travel as raw bits. A vector array holds up to 4 elements; a matrix
// array is A[a][b] = array[4a + b] with a the outer index (16 floats; only the side x side
// corner is meaningful). A bad size alerts and touches nothing.
void ReadVector(float *out, VectorSize size, int reg);
void ReadVector(uint32_t *out, VectorSize size, int reg);
// Pairs, triples and quads honour the write mask in DPFX; a single is always written.
void WriteVector(const float *in, VectorSize size, int reg);
void WriteVector(const uint32_t *in, VectorSize size, int reg);
void ReadMatrix(float *out, MatrixSize size, int reg);
// A write mask in DPFX is logged and reported; it only protects the last inner element of
// each outer index.
void WriteMatrix(const float *in, MatrixSize size, int reg);

// Rewrites up to 4 values in place by a source prefix word; works on bit patterns, so it also
// applies to integer operands. An out-of-range selector is logged and reported and reads
// element 0.
void ApplySourcePrefix(float *values, uint32_t prefix, VectorSize size);
void ApplySourcePrefix(uint32_t *values, uint32_t prefix, VectorSize size);

// Clamps count result words (read as floats) by the saturation modes of a destination
// prefix: mode 1 to [0, 1] (NaN and -0 give +0), mode 3 to [-1, 1] (NaN gives -1).
void ApplyDestinationSaturation(float *values, int count, uint32_t dpfx);
void ApplyDestinationSaturation(uint32_t *values, int count, uint32_t dpfx);
// The saturation of one value by one mode (0-3).
float SaturateByMode(float value, int mode);

// SPFX and TPFX back to neutral, DPFX to 0: run after every prefix-consuming instruction.
void ResetVfpuPrefixes();

// Text of an operand, e.g. "S000", "C002", "R020", "M000", "E000". Each returns one of four
// rotating buffers of its own: a text stays valid for four more calls of the same function.
const char *VectorRegisterName(int reg, VectorSize size);
const char *MatrixRegisterName(int reg, MatrixSize size);

// binary16 to binary32; every NaN becomes the positive quiet NaN 0x7FC00000.
float HalfBitsToFloat(uint16_t half);
// binary16 to binary32 for the unpack instruction; a NaN keeps its 10 fraction bits in the
// low bits of the float's fraction.
float HalfWordToFloat(uint16_t half);
// binary32 bits to binary16, ties rounded away from zero; a NaN keeps its low 9 bits.
uint16_t FloatToHalfBits(uint32_t floatBits);
