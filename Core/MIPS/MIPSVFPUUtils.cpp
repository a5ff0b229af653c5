#include "Core/MIPS/MIPSVFPUUtils.h"

#include "common/Log.h"

uint8_t voffset[128];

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
        int reg = 32 * (j % 4) + j / 4;
        if (voffset[reg] != j) {
            ERROR_LOG(Cpu, "Wrong voffset order! %i: %i should have been %i", reg, voffset[reg], j);
            ok = false;
        }
    }
    return ok;
}
