#pragma once

#include <cstdint>

// Storage index in CpuState::v of every 7-bit VFPU register number: matrix m = (n >> 2) & 7,
// column c = n & 3, row r = (n >> 5) & 3 is kept at 16m + 4c + r, so a matrix column is four
// consecutive words. Filled when the CPU state is constructed.
extern uint8_t voffset[128];

// Fills voffset, then checks it.
void FillVfpuOffsets();
// Checks sample entries of voffset; logs every wrong one and answers whether all were right.
bool VerifyVfpuOffsets();
