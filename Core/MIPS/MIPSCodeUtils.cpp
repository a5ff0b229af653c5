/*
 * Decodes branch and jump words into target addresses, using the opcode table's flags to pick the
 * kind and the word's own fields for the rest.
 */
#include "Core/MIPS/MIPSCodeUtils.h"

#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"

namespace {

uint32_t BranchTarget(uint32_t address, uint32_t op) {
    // The signed immediate counts ops from the delay slot: at 0x1000, 0xFFFF means -1 and gives
    // 0x1004 - 4 = 0x1000.
    const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(op & 0xFFFF))) << 2;
    return address + 4 + offset;
}

uint32_t RsField(uint32_t op) {
    return (op >> 21) & 0x1F;
}

uint32_t RtField(uint32_t op) {
    return (op >> 16) & 0x1F;
}

}  // namespace

uint32_t CondBranchTarget(uint32_t address, uint32_t op) {
    if (op == 0)
        return kNoBranchTarget;
    const uint64_t flags = GetOpcodeFlags(op);
    // Linking branches are calls that return, so they are not reported.
    if ((flags & IS_CONDBRANCH) && !(flags & OUT_RA))
        return BranchTarget(address, op);
    return kNoBranchTarget;
}

uint32_t JumpTargetAt(uint32_t address) {
    const uint32_t op = ReadGuestInstruction(address, true);
    if (op == 0)
        return kNoBranchTarget;
    const uint64_t flags = GetOpcodeFlags(op);
    // The word holds 26 bits of op index; the top four address bits come from the jump's own
    // location.
    if ((flags & IS_JUMP) && (flags & IN_IMM26))
        return ((op & 0x03FFFFFF) << 2) | (address & 0xF0000000);
    return kNoBranchTarget;
}

uint32_t AlwaysTakenBranchTargetAt(uint32_t address) {
    const uint32_t op = ReadGuestInstruction(address, true);
    if (op == 0)
        return kNoBranchTarget;
    const uint64_t flags = GetOpcodeFlags(op);
    if (!(flags & IS_CONDBRANCH) || (flags & (IS_VFPU | IN_FPUFLAG)))
        return kNoBranchTarget;

    // Register numbers, not values: only the encoding can fix the outcome.
    const bool sameRegisters = RsField(op) == RtField(op);
    const bool onZero = RsField(op) == 0;
    switch (flags & IS_CONDITIONAL_MASK) {
    case CONDTYPE_EQ:
        return sameRegisters ? BranchTarget(address, op) : kNoBranchTarget;
    case CONDTYPE_NE:
        // A branch that is never taken goes on after its delay slot, two ops further.
        return sameRegisters ? address + 8 : kNoBranchTarget;
    case CONDTYPE_LEZ:
    case CONDTYPE_GEZ:
        return onZero ? BranchTarget(address, op) : kNoBranchTarget;
    case CONDTYPE_GTZ:
    case CONDTYPE_LTZ:
        // Zero is neither above nor below zero, so these fall through.
        return onZero ? address + 8 : kNoBranchTarget;
    default:
        return kNoBranchTarget;
    }
}
