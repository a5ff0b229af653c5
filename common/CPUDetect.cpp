/*
 * Fills one global record with the processor's vendor, brand, feature flags and core counts, and
 * renders it as a line of text. A static object runs the probe at start-up. CPUID and XGETBV come
 * in as callables, so the same logic can also run on register values supplied by a caller. The
 * order inside the probe matters: the highest supported leaves are read first because they guard
 * the later queries, and the core counts come last because they build on the thread count and
 * vendor found before.
 */
#include "common/CPUDetect.h"

#include <cstdio>
#include <cstring>

ProcessorInfo g_ProcessorInfo;

namespace {

// g_ProcessorInfo is plain data, zero before any initialiser runs; the earliest user priority
// fills it before the default-priority initialisers of every other unit.
struct StartupProbe {
    StartupProbe() { g_ProcessorInfo.Probe(); }
};
StartupProbe s_startupProbe __attribute__((init_priority(101)));

bool Bit(uint32_t value, int bit) {
    return (value >> bit) & 1;
}

// Copies the bytes in memory order, which on little-endian x86 puts the low byte first, as CPUID
// text expects. No terminator is added; the caller does that.
void StoreRegister(char *dest, uint32_t value) {
    memcpy(dest, &value, 4);
}

// The model numbers are compared only within family 6, as other families reuse them.
bool IsAtomModel(int family, int model) {
    if (family != 6)
        return false;
    switch (model) {
    case 0x1C: case 0x26: case 0x27: case 0x35: case 0x36:
    case 0x37: case 0x4A: case 0x4D: case 0x5A: case 0x5D:
        return true;
    default:
        return false;
    }
}

}  // namespace

void ProcessorInfo::Probe() {
    Probe(platform::QueryCpuid, platform::ReadExtendedControlRegister);
}

void ProcessorInfo::Probe(const CpuidFunction &cpuid, const XgetbvFunction &xgetbv) {
    *this = ProcessorInfo{};
    // SSE, SSE2 and long mode belong to every 64-bit x86 processor, so they start out true and the
    // bit tests below can only confirm them.
    bSSE = true;
    bSSE2 = true;
    bLongMode = true;
    numCores = 1;
    logicalCount = 1;

    platform::CpuidRegisters r = cpuid(0, 0);
    uint32_t maxStandard = r.eax;
    // The vendor text is spread over EBX, EDX, ECX in that order: "Genu", "ineI", "ntel".
    StoreRegister(vendorId + 0, r.ebx);
    StoreRegister(vendorId + 4, r.edx);
    StoreRegister(vendorId + 8, r.ecx);
    vendorId[12] = '\0';
    uint32_t maxExtended = cpuid(0x80000000u, 0).eax;

    if (strcmp(vendorId, "GenuineIntel") == 0)
        vendor = VendorIntel;
    else if (strcmp(vendorId, "AuthenticAMD") == 0)
        vendor = VendorAMD;
    else
        vendor = VendorOther;
    // Stands in for the brand text on processors without the brand leaves.
    memcpy(brand, vendorId, sizeof(vendorId));

    bool multithreadingBit = false;
    if (maxStandard >= 1) {
        r = cpuid(1, 0);
        // Base and extended fields are joined: EAX 0x30678 gives family 6 and model 3 * 16 + 7 =
        // 0x37, which IsAtomModel lists.
        int family = static_cast<int>(((r.eax >> 8) & 0xF) + ((r.eax >> 20) & 0xFF));
        int model = static_cast<int>(((r.eax >> 16) & 0xF) * 16 + ((r.eax >> 4) & 0xF));
        bAtom = IsAtomModel(family, model);
        logicalCount = static_cast<int32_t>((r.ebx >> 16) & 0xFF);

        if (Bit(r.edx, 25)) bSSE = true;
        if (Bit(r.edx, 26)) bSSE2 = true;
        if (Bit(r.ecx, 0)) bSSE3 = true;
        if (Bit(r.ecx, 9)) bSSSE3 = true;
        if (Bit(r.ecx, 19)) bSSE4_1 = true;
        if (Bit(r.ecx, 20)) bSSE4_2 = true;
        if (Bit(r.ecx, 25)) bAES = true;
        if (Bit(r.edx, 24)) bFXSR = true;
        multithreadingBit = Bit(r.edx, 28);

        // AVX registers are only usable when the OS saves their state (XSAVE enabled by the
        // OS and the SSE and AVX state bits of XCR0 set); XGETBV itself faults without OSXSAVE.
        if (Bit(r.ecx, 26) && Bit(r.ecx, 27) && Bit(r.ecx, 28)) {
            uint64_t xcr0 = xgetbv(0);
            if ((xcr0 & 6) == 6) {
                bAVX = true;
                bFMA = Bit(r.ecx, 12);
            }
        }

        if (maxStandard >= 7) {
            platform::CpuidRegisters r7 = cpuid(7, 0);
            // Copies bAVX instead of setting true, so AVX2 stays off where the OS does not save
            // the AVX state.
            if (Bit(r7.ebx, 5)) bAVX2 = bAVX;
            if (Bit(r7.ebx, 3)) bBMI1 = true;
            if (Bit(r7.ebx, 8)) bBMI2 = true;
        }
    }

    if (maxExtended >= 0x80000004u) {
        // Three leaves of 16 bytes each fill brand[0] to brand[47], overwriting the vendor text.
        for (uint32_t i = 0; i < 3; i++) {
            platform::CpuidRegisters b = cpuid(0x80000002u + i, 0);
            StoreRegister(brand + i * 16 + 0, b.eax);
            StoreRegister(brand + i * 16 + 4, b.ebx);
            StoreRegister(brand + i * 16 + 8, b.ecx);
            StoreRegister(brand + i * 16 + 12, b.edx);
        }
        brand[48] = '\0';
    }

    if (maxExtended >= 0x80000001u) {
        r = cpuid(0x80000001u, 0);
        if (Bit(r.ecx, 0)) bLAHFSAHF64 = true;
        if (Bit(r.edx, 29)) bLongMode = true;
    }

    // A first estimate that counts each logical processor as a core; the leaves below refine it
    // where they can.
    numCores = logicalCount != 0 ? logicalCount : 1;

    if (maxExtended >= 0x80000008u) {
        r = cpuid(0x80000008u, 0);
        if ((r.ecx >> 12) & 0xF) {
            // The low byte holds the count less one, so 7 means 8 cores.
            numCores = static_cast<int32_t>(r.ecx & 0xFF) + 1;
        } else if (multithreadingBit && vendor == VendorIntel) {
            // Leaf 11's thread count is tested rather than its whole EBX: it is the divisor.
            uint32_t threads = maxStandard >= 11 ? cpuid(11, 0).ebx & 0xFFFF : 0;
            if (threads != 0) {
                // From here logicalCount means threads per core: 2 threads and 16 per package give
                // 8 cores.
                logicalCount = static_cast<int32_t>(threads);
                int32_t perPackage = static_cast<int32_t>(cpuid(11, 1).ebx & 0xFFFF);
                numCores = perPackage / logicalCount;
            } else {
                // The top six bits hold the core count less one, so c is at least 1 and can
                // divide. With 8 logical processors and c = 4, numCores becomes 4 and logicalCount
                // 2. An uneven split sets c to 1, which leaves both counts as they were.
                int32_t c = static_cast<int32_t>(cpuid(4, 0).eax >> 26) + 1;
                threadsPerCore = c < logicalCount;
                if (logicalCount % c != 0)
                    c = 1;
                if (c > 1)
                    numCores = c;
                logicalCount /= c;
            }
        }
    }
}

std::string ProcessorInfo::Summary() const {
    char text[256];
    std::string sum;
    if (numCores == 1) {
        snprintf(text, sizeof(text), "%s, %i core", vendorId, numCores);
        sum = text;
    } else {
        snprintf(text, sizeof(text), "%s, %i cores", vendorId, numCores);
        sum = text;
        // threadsPerCore is only a flag; the number printed is logicalCount, which Probe divides
        // in the branch that sets the flag.
        if (threadsPerCore) {
            snprintf(text, sizeof(text), " (%i logical threads per physical core)", logicalCount);
            sum += text;
        }
    }
    const struct {
        bool on;
        const char *name;
    } flags[] = {
        {bSSE, ", SSE"},         {bSSE2, ", SSE2"},     {bSSE3, ", SSE3"},
        {bSSSE3, ", SSSE3"},     {bSSE4_1, ", SSE4.1"}, {bSSE4_2, ", SSE4.2"},
        {threadsPerCore, ", HTT"}, {bAVX, ", AVX"},     {bFMA, ", FMA"},
        {bAES, ", AES"},         {bLongMode, ", 64-bit support"},
    };
    // Each name brings its own leading comma, so the flags can be appended in table order without
    // separator handling.
    for (const auto &flag : flags) {
        if (flag.on)
            sum += flag.name;
    }
    return sum;
}
