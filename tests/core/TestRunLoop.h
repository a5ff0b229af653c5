#pragma once

// The interpreter tests' run loop, and a fixture with guest memory and a cleared CPU.

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"
#include "GuestMemoryTestSupport.h"
#include "GuestRunLoop.h"

namespace guest_test {

// Every register, flag and counter of the CPU back to 0 (the random state is left alone).
inline void ClearCpuRegisters() {
    CpuState *c = CurrentCpuState;
    memset(c->r, 0, sizeof(c->r));
    memset(c->fi, 0, sizeof(c->fi));
    memset(c->vfpuCtrl, 0, sizeof(c->vfpuCtrl));
    c->pc = c->lo = c->hi = c->fcr31 = c->fpcond = c->nextPC = c->llBit = 0;
    c->downcount = 0;
    c->inDelaySlot = false;
}

// Guest memory, a cleared CPU at kCodeBase and a few helpers; the CPU is cleared again
// afterwards.
class InterpreterTest : public GuestMemoryTest {
protected:
    static constexpr uint32_t kCodeBase = 0x08800000;

    void SetUp() override {
        GuestMemoryTest::SetUp();
        ClearCpuRegisters();
        CurrentCpuState->pc = kCodeBase;
        CurrentCpuState->downcount = 1000;
    }
    void TearDown() override {
        ClearCpuRegisters();
        GuestMemoryTest::TearDown();
    }

    static void Place(uint32_t address, std::initializer_list<uint32_t> ops) {
        for (uint32_t op : ops) {
            WriteGuestU32(op, address);
            address += 4;
        }
    }
    static CpuState &Cpu() { return *CurrentCpuState; }
};

// Op encoders for hand-written guest code.
constexpr uint32_t EncodeSpecial(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t EncodeImmediate(uint32_t opcode, uint32_t rs, uint32_t rt, int32_t imm) {
    return (opcode << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t EncodeJump(uint32_t opcode, uint32_t target) {
    return (opcode << 26) | ((target >> 2) & 0x03FFFFFF);
}
constexpr uint32_t EncodeAddiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return EncodeImmediate(9, rs, rt, imm);
}
// Branch offset in ops from the op after the branch.
constexpr uint32_t EncodeBranch(uint32_t opcode, uint32_t rs, uint32_t rt, int32_t offset) {
    return EncodeImmediate(opcode, rs, rt, offset);
}

}  // namespace guest_test
