#pragma once

// Shared pieces of the VFPU tests: op-word encoders, the register layout written out on its
// own (matrix m, column c, row r is storage word 16m + 4c + r), a fixture with a clean VFPU,
// and the runner of the Python oracles.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/MIPS/MIPS.h"
#include "GuestMemoryTestSupport.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "tests/support/TestSupport.h"

namespace vfpu_test {

inline uint32_t F2U(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float U2F(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Bits 7 and 15 of the op word by element count (1-4).
inline uint32_t SizeBits(int n) {
    static const uint32_t kBits[5] = {0, 0x0000, 0x0080, 0x8000, 0x8080};
    return kBits[n];
}

// Three-register arithmetic layout: primary, bits 23-25, size, vd, vs, vt.
inline uint32_t VOp3(uint32_t primary, uint32_t sub, int n, int vd, int vs, int vt) {
    return primary << 26 | sub << 23 | static_cast<uint32_t>(vt) << 16 | static_cast<uint32_t>(vs) << 8 |
           static_cast<uint32_t>(vd) | SizeBits(n);
}

// The VFPU-52 tree: primary 52, bits 21-25 the slot, bits 16-20 the member or immediate.
inline uint32_t VOp52(uint32_t slot, uint32_t member, int n, int vd, int vs) {
    return 52u << 26 | slot << 21 | member << 16 | static_cast<uint32_t>(vs) << 8 | static_cast<uint32_t>(vd) |
           SizeBits(n);
}

// The VFPU-60 tree: primary 60, bits 21-25 the slot (bits 21-22 are also vt's top bits).
inline uint32_t VOp60(uint32_t slot23, int n, int vd, int vs, int vt) {
    return 60u << 26 | slot23 << 23 | static_cast<uint32_t>(vt) << 16 | static_cast<uint32_t>(vs) << 8 |
           static_cast<uint32_t>(vd) | SizeBits(n);
}

inline uint32_t Vadd(int n, int vd, int vs, int vt) { return VOp3(24, 0, n, vd, vs, vt); }
inline uint32_t Vsub(int n, int vd, int vs, int vt) { return VOp3(24, 1, n, vd, vs, vt); }
inline uint32_t Vsbn(int n, int vd, int vs, int vt) { return VOp3(24, 2, n, vd, vs, vt); }
inline uint32_t Vdiv(int n, int vd, int vs, int vt) { return VOp3(24, 7, n, vd, vs, vt); }
inline uint32_t Vmul(int n, int vd, int vs, int vt) { return VOp3(25, 0, n, vd, vs, vt); }
inline uint32_t Vdot(int n, int vd, int vs, int vt) { return VOp3(25, 1, n, vd, vs, vt); }
inline uint32_t Vscl(int n, int vd, int vs, int vt) { return VOp3(25, 2, n, vd, vs, vt); }
inline uint32_t Vhdp(int n, int vd, int vs, int vt) { return VOp3(25, 4, n, vd, vs, vt); }
inline uint32_t Vcrs(int n, int vd, int vs, int vt) { return VOp3(25, 5, n, vd, vs, vt); }
inline uint32_t Vdet(int n, int vd, int vs, int vt) { return VOp3(25, 6, n, vd, vs, vt); }
inline uint32_t Vcmp(int n, int cond, int vs, int vt) { return VOp3(27, 0, n, cond, vs, vt); }
inline uint32_t Vmin(int n, int vd, int vs, int vt) { return VOp3(27, 2, n, vd, vs, vt); }
inline uint32_t Vmax(int n, int vd, int vs, int vt) { return VOp3(27, 3, n, vd, vs, vt); }
inline uint32_t Vscmp(int n, int vd, int vs, int vt) { return VOp3(27, 5, n, vd, vs, vt); }
inline uint32_t Vsge(int n, int vd, int vs, int vt) { return VOp3(27, 6, n, vd, vs, vt); }
inline uint32_t Vslt(int n, int vd, int vs, int vt) { return VOp3(27, 7, n, vd, vs, vt); }

// Unary family (VFPU-52 slot 0) by member: 0 vmov ... 28 vrexp2; also vidt 3, vzero 6, vone 7.
inline uint32_t Vunary(uint32_t member, int n, int vd, int vs) { return VOp52(0, member, n, vd, vs); }
// VFPU-52 slot 1 members: vrnds 0, vrndi 1, vrndf1 2, vrndf2 3, vsbz 12, vf2h 18, vh2f 19,
// vlgb 23, vuc2i 24 ... vs2i 27, vi2uc 28 ... vi2s 31.
inline uint32_t V52s1(uint32_t member, int n, int vd, int vs) { return VOp52(1, member, n, vd, vs); }
// VFPU-52 slot 2 members: vsrt1 0, vsrt2 1, vbfy1 2, vbfy2 3, vocp 4, vsocp 5, vfad 6, vavg 7,
// vsrt3 8, vsrt4 9, vsgn 10, vmfvc 16, vmtvc 17, vt4444 25, vt5551 26, vt5650 27.
inline uint32_t V52s2(uint32_t member, int n, int vd, int vs) { return VOp52(2, member, n, vd, vs); }
inline uint32_t Vcst(int n, int vd, uint32_t constant) { return VOp52(3, constant, n, vd, 0); }
// Rounding 16 vf2in, 17 vf2iz, 18 vf2iu, 19 vf2id; 20 is vi2f.
inline uint32_t Vf2i(uint32_t rounding, int n, int vd, int vs, uint32_t imm5) {
    return 52u << 26 | rounding << 21 | imm5 << 16 | static_cast<uint32_t>(vs) << 8 | static_cast<uint32_t>(vd) |
           SizeBits(n);
}
inline uint32_t Vcmov(int n, int vd, int vs, uint32_t imm3, bool falseForm) {
    return VOp52(21, imm3 | (falseForm ? 8u : 0u), n, vd, vs);
}
inline uint32_t Vwbn(int n, int vd, int vs, uint32_t imm8) {
    return 52u << 26 | 3u << 24 | imm8 << 16 | static_cast<uint32_t>(vs) << 8 | static_cast<uint32_t>(vd) |
           SizeBits(n);
}

// Matrix instructions.
inline uint32_t Vmmul(int side, int vd, int vs, int vt) { return VOp60(0, side, vd, vs, vt); }
inline uint32_t Vtfm(uint32_t m, int n, int vd, int vs, int vt) { return VOp60(m, n, vd, vs, vt); }
inline uint32_t Vmscl(int side, int vd, int vs, int vt) { return VOp60(4, side, vd, vs, vt); }
inline uint32_t Vcrsp(int n, int vd, int vs, int vt) { return VOp60(5, n, vd, vs, vt); }
inline uint32_t Vrot(int n, int vd, int vs, uint32_t imm5) {
    return 60u << 26 | 29u << 21 | imm5 << 16 | static_cast<uint32_t>(vs) << 8 | static_cast<uint32_t>(vd) |
           SizeBits(n);
}
// Member 0 vmmov, 3 vmidt, 6 vmzero, 7 vmone.
inline uint32_t Vmat(uint32_t member, int side, int vd, int vs) {
    return 60u << 26 | 28u << 21 | member << 16 | static_cast<uint32_t>(vs) << 8 | static_cast<uint32_t>(vd) |
           SizeBits(side);
}

// Prefixes and immediates (VFPU-55).
inline uint32_t Vpfxs(uint32_t value) { return 55u << 26 | 0u << 24 | (value & 0xFFFFF); }
inline uint32_t Vpfxt(uint32_t value) { return 55u << 26 | 1u << 24 | (value & 0xFFFFF); }
inline uint32_t Vpfxd(uint32_t value) { return 55u << 26 | 2u << 24 | (value & 0xFFFFF); }
inline uint32_t Viim(int vt, uint16_t imm) { return 55u << 26 | 6u << 23 | static_cast<uint32_t>(vt) << 16 | imm; }
inline uint32_t Vfim(int vt, uint16_t imm) { return 55u << 26 | 7u << 23 | static_cast<uint32_t>(vt) << 16 | imm; }

// Moves.
inline uint32_t Mfv(int rt, uint32_t reg) { return 18u << 26 | 3u << 21 | static_cast<uint32_t>(rt) << 16 | reg; }
inline uint32_t Mtv(int rt, uint32_t reg) { return 18u << 26 | 7u << 21 | static_cast<uint32_t>(rt) << 16 | reg; }
inline uint32_t Vmfvc(int vs, uint32_t imm8) { return V52s2(16, 1, 0, vs) | imm8; }
inline uint32_t Vmtvc(int vs, uint32_t imm8) { return V52s2(17, 1, 0, vs) | imm8; }

// Loads and stores: offset is a multiple of 4.
inline uint32_t LvS(int vt, int rs, int offset, bool store = false) {
    return (store ? 58u : 50u) << 26 | static_cast<uint32_t>(rs) << 21 | static_cast<uint32_t>(vt & 0x1F) << 16 |
           (static_cast<uint32_t>(offset) & 0xFFFC) | static_cast<uint32_t>((vt >> 5) & 3);
}
inline uint32_t LvQ(int vt, int rs, int offset, bool store = false) {
    return (store ? 62u : 54u) << 26 | static_cast<uint32_t>(rs) << 21 | static_cast<uint32_t>(vt & 0x1F) << 16 |
           (static_cast<uint32_t>(offset) & 0xFFFC) | static_cast<uint32_t>((vt >> 5) & 1);
}
// Left form (right = false) or right form of lvl.q / lvr.q / svl.q / svr.q.
inline uint32_t LvLR(int vt, int rs, int offset, bool right, bool store = false) {
    return (store ? 61u : 53u) << 26 | static_cast<uint32_t>(rs) << 21 | static_cast<uint32_t>(vt & 0x1F) << 16 |
           (static_cast<uint32_t>(offset) & 0xFFFC) | (right ? 2u : 0u) | static_cast<uint32_t>((vt >> 5) & 1);
}

// Storage word of element k of a vector operand, from the documented layout.
inline int VecWord(int reg, int n, int k) {
    const int m = (reg >> 2) & 7;
    if (n == 1)
        return 16 * m + 4 * (reg & 3) + ((reg >> 5) & 3);
    const int start = n == 3 ? (reg >> 6) & 1 : ((reg >> 6) & 1) * 2;
    const int run = (start + k) & 3;
    if (reg & 0x20)  // row vector: row reg & 3, columns run along
        return 16 * m + 4 * run + (reg & 3);
    return 16 * m + 4 * (reg & 3) + run;
}

// Storage word of A[a][b] of a matrix operand: column p + a, row q + b, or transposed.
inline int MtxWord(int reg, int side, int a, int b) {
    const int m = (reg >> 2) & 7;
    const int p = reg & 3;
    const int q = side == 3 ? (reg >> 6) & 1 : ((reg >> 6) & 1) * 2;
    if (reg & 0x20)
        return 16 * m + 4 * ((q + b) & 3) + ((p + a) & 3);
    return 16 * m + 4 * ((p + a) & 3) + ((q + b) & 3);
}

// Register-file access by the documented layout, and the op runner.
struct VfpuAccess {
    static uint32_t &Word(int storage) { return CurrentCpuState->vi[storage]; }
    static uint32_t &Ctrl(int index) { return CurrentCpuState->vfpuCtrl[index]; }

    static void SetVec(int reg, const std::vector<float> &values) {
        const int n = static_cast<int>(values.size());
        for (int k = 0; k < n; k++)
            Word(VecWord(reg, n, k)) = F2U(values[k]);
    }
    static void SetVecBits(int reg, const std::vector<uint32_t> &values) {
        const int n = static_cast<int>(values.size());
        for (int k = 0; k < n; k++)
            Word(VecWord(reg, n, k)) = values[k];
    }
    static std::vector<uint32_t> VecBits(int reg, int n) {
        std::vector<uint32_t> out;
        for (int k = 0; k < n; k++)
            out.push_back(Word(VecWord(reg, n, k)));
        return out;
    }
    static std::vector<float> Vec(int reg, int n) {
        std::vector<float> out;
        for (uint32_t u : VecBits(reg, n))
            out.push_back(U2F(u));
        return out;
    }

    // Runs one op through the decode tables and checks that it advanced PC by one op.
    static void Exec(uint32_t op) {
        const uint32_t pc = CurrentCpuState->pc;
        InterpretOpcode(op);
        EXPECT_EQ(CurrentCpuState->pc, pc + 4) << std::hex << op;
    }

    static bool PrefixesNeutral() {
        return Ctrl(VFPU_CTRL_SPFX) == 0xE4 && Ctrl(VFPU_CTRL_TPFX) == 0xE4 && Ctrl(VFPU_CTRL_DPFX) == 0;
    }

    // Zero registers, neutral prefixes, CC 0; the random state and the general registers are
    // kept aside.
    void ResetVfpu() {
        CpuState &c = *CurrentCpuState;
        memcpy(savedGeneral, c.r, sizeof(savedGeneral));
        memset(c.vi, 0, sizeof(c.vi));
        memset(c.vfpuCtrl, 0, sizeof(c.vfpuCtrl));
        c.vfpuCtrl[VFPU_CTRL_SPFX] = 0xE4;
        c.vfpuCtrl[VFPU_CTRL_TPFX] = 0xE4;
        savedRng[0] = c.rng[0];
        savedRng[1] = c.rng[1];
    }
    void RestoreVfpu() {
        CpuState &c = *CurrentCpuState;
        memset(c.vi, 0, sizeof(c.vi));
        memset(c.vfpuCtrl, 0, sizeof(c.vfpuCtrl));
        c.rng[0] = savedRng[0];
        c.rng[1] = savedRng[1];
        memcpy(c.r, savedGeneral, sizeof(savedGeneral));
    }
    uint32_t savedRng[2] = {};
    uint32_t savedGeneral[32] = {};
};

// A clean VFPU and a known PC around every test; no guest memory.
class VfpuTest : public ::testing::Test, public VfpuAccess {
protected:
    void SetUp() override {
        ResetVfpu();
        savedPc_ = CurrentCpuState->pc;
        CurrentCpuState->pc = 0x08804000;
    }
    void TearDown() override {
        RestoreVfpu();
        CurrentCpuState->pc = savedPc_;
    }

private:
    uint32_t savedPc_ = 0;
};

// The same with fresh guest memory (PC 0x08804120, bad accesses ignored, a recording host).
class VfpuMemoryTest : public guest_test::GuestMemoryTest, public VfpuAccess {
protected:
    void SetUp() override {
        guest_test::GuestMemoryTest::SetUp();
        ResetVfpu();
    }
    void TearDown() override {
        RestoreVfpu();
        guest_test::GuestMemoryTest::TearDown();
    }
};

// Runs an oracle script from oracles/ beside this header with Debian's interpreter (where
// python3-numpy lives; a python3 earlier on PATH may lack it) and gives its standard output.
inline std::string RunOracle(const std::string &script, const std::string &args, int *status) {
    std::string here = __FILE__;
    const std::string path = here.substr(0, here.rfind('/')) + "/oracles/" + script;
    return test_support::RunShell("/usr/bin/python3 " + test_support::ShellQuote(path) + " " + args, status);
}

// Whitespace-separated hexadecimal words.
inline std::vector<uint32_t> ParseHexWords(const std::string &text) {
    std::vector<uint32_t> out;
    const char *p = text.c_str();
    for (;;) {
        char *end = nullptr;
        const unsigned long value = strtoul(p, &end, 16);
        if (end == p)
            break;
        out.push_back(static_cast<uint32_t>(value));
        p = end;
    }
    return out;
}

}  // namespace vfpu_test
