#pragma once

// Helpers for tests that set GE state directly.

#include <cstdint>
#include <cstring>

#include "GPU/GPUState.h"

namespace gpu_test {

inline void SetReg(int command, uint32_t data) {
    geRegisters.cmd[command] = (uint32_t(command) << 24) | (data & 0xFFFFFF);
}

// The 24-bit GE encoding of a float whose low 8 mantissa bits are zero.
inline uint32_t Float24(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits >> 8;
}

inline void ResetGeState() {
    memset(&geRegisters, 0, sizeof(geRegisters));
    memset(&geDerived, 0, sizeof(geDerived));
}

// Blend mode register: source factor, destination factor, equation.
inline void SetBlend(int src, int dst, int eq = 0) {
    SetReg(0x21, 1);
    SetReg(0xDF, uint32_t(src) | uint32_t(dst) << 4 | uint32_t(eq) << 8);
}

}  // namespace gpu_test
