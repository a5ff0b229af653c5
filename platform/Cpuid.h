#pragma once

#include <cstdint>

namespace platform {

struct CpuidRegisters {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// The CPUID instruction for a leaf and sub-leaf; all zero on a processor without it.
CpuidRegisters QueryCpuid(uint32_t leaf, uint32_t subleaf);

// XGETBV of an extended control register (0 is XCR0). Faults unless CPUID leaf 1 reports
// OSXSAVE, so callers test that bit first.
uint64_t ReadExtendedControlRegister(uint32_t index);

}  // namespace platform
