#pragma once

// Where a branch or jump goes, decided from its row's info flags. Every function answers
// kNoBranchTarget for an op that is not of the kind it looks for.

#include <cstdint>

constexpr uint32_t kNoBranchTarget = 0xFFFFFFFF;

// The target of a conditional branch without link (likely, FPU and VFPU forms included) whose
// op word is given; the caller passes the op stored at the address.
uint32_t CondBranchTarget(uint32_t address, uint32_t op);

// The target of the j or jal stored at the address (replacements resolved).
uint32_t JumpTargetAt(uint32_t address);

// Where execution always continues after the conditional branch stored at the address when its
// register fields fix the outcome (beq $x, $x; bne $x, $x; blez, bgtz, bltz, bgez and their
// likely and linking forms on $zero): the target, or the op after the delay slot. FPU and VFPU
// branches depend on state and never qualify.
uint32_t AlwaysTakenBranchTargetAt(uint32_t address);
