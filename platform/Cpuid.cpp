/*
 * Runs two x86 instructions through inline assembly; builds for other processors execute neither
 * and return zeros.
 */
#include "platform/Cpuid.h"

namespace platform {

CpuidRegisters QueryCpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
    // Some leaves also select by ECX, so the sub-leaf is loaded on every call.
    __asm__ volatile("cpuid"
                     : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                     : "a"(leaf), "c"(subleaf));
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

uint64_t ReadExtendedControlRegister(uint32_t index) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    // EDX holds the upper half: hi 1 and lo 7 give 0x100000007.
    return (static_cast<uint64_t>(hi) << 32) | lo;
#else
    (void)index;
    return 0;
#endif
}

}  // namespace platform
