#pragma once

#include <cstdint>

class CodeTranslator;

// The emulated CPU's registers. Thread switching copies pc through nextPC as one block of six
// words, so their order is fixed.
struct CpuState {
    CpuState();
    ~CpuState();
    CpuState(const CpuState &) = delete;
    CpuState &operator=(const CpuState &) = delete;

    uint32_t r[32] = {};  // r[31] is the return address
    union {
        float f[32];
        uint32_t fi[32] = {};
    };
    // VFPU registers in storage order; register numbers go through voffset.
    union {
        float v[128];
        uint32_t vi[128] = {};
    };
    uint32_t vfpuCtrl[16] = {};

    uint32_t pc = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    uint32_t fcr31 = 0;
    uint32_t fpcond = 0;
    uint32_t nextPC = 0;  // target of the branch whose delay slot runs

    int32_t downcount = 0;  // cycles left until the event scheduler runs
    bool inDelaySlot = false;
    uint32_t llBit = 0;
    uint32_t rng[2] = {};  // VFPU random generator

    // Null unless a translator is attached; owned by this record.
    CodeTranslator *codeTranslator = nullptr;

    // Takes ownership; a translator attached before is deleted.
    void AttachCodeTranslator(CodeTranslator *translator);
    // Tells an attached translator that guest code in [address, address + size) changed.
    void InvalidateCodeRange(uint32_t address, uint32_t size);
};

// The one CPU state of the process, set from load time on.
extern CpuState *CurrentCpuState;

