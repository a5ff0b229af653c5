/*
 * Holds the one CPU record of the process and ties the lifetime of an attached translator to it.
 */
#include "Core/MIPS/MIPS.h"

#include "Core/MIPS/CodeTranslator.h"
#include "Core/MIPS/MIPSVFPUUtils.h"

namespace {
CpuState theCpuState;
}

// Constant-initialised, so it is set before any constructor runs.
CpuState *CurrentCpuState = &theCpuState;

CpuState::CpuState() {
    rng[0] = 0x23E866ED;
    rng[1] = 0x80FD5AF2;
    codeTranslator = nullptr;
    FillVfpuOffsets();
}

CpuState::~CpuState() {
    delete codeTranslator;
    codeTranslator = nullptr;
}

void CpuState::AttachCodeTranslator(CodeTranslator *translator) {
    // Attaching the same pointer again must return here, or the delete below would free the very
    // translator that is being kept.
    if (translator == codeTranslator)
        return;
    delete codeTranslator;
    codeTranslator = translator;
}

void CpuState::InvalidateCodeRange(uint32_t address, uint32_t size) {
    if (codeTranslator)
        codeTranslator->InvalidateCacheAt(address, size);
}
