#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Cpuid.h"

enum ProcessorVendor : int32_t {
    VendorIntel = 0,
    VendorAMD = 1,
    VendorOther = 3,
};

struct ProcessorInfo {
    int32_t vendor;
    char vendorId[33];
    // The processor's brand text, or the vendor id when it reports none.
    char brand[65];
    // More logical processors than cores (set only by the cache-leaf method).
    bool threadsPerCore;
    int32_t numCores;
    // Logical processors per package, or threads per core after the Intel core-count methods.
    int32_t logicalCount;
    bool bSSE;
    bool bSSE2;
    bool bSSE3;
    bool bSSSE3;
    bool bSSE4_1;
    bool bSSE4_2;
    bool bAVX;
    bool bAVX2;
    bool bFMA;
    bool bAES;
    bool bLAHFSAHF64;
    bool bLongMode;
    bool bAtom;
    bool bBMI1;
    bool bBMI2;
    bool bFXSR;

    using CpuidFunction = std::function<platform::CpuidRegisters(uint32_t leaf, uint32_t subleaf)>;
    using XgetbvFunction = std::function<uint64_t(uint32_t index)>;

    // Fills the record from this processor.
    void Probe();
    // Fills the record from the given instruction results (register fixtures in tests).
    void Probe(const CpuidFunction &cpuid, const XgetbvFunction &xgetbv);

    // One line: vendor id, core count and the feature names.
    std::string Summary() const;
};

// Probed before any initialiser of default priority runs, so before main and before every
// other global that reads it.
extern ProcessorInfo g_ProcessorInfo;
