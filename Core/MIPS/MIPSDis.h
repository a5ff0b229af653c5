#pragma once

// The disassembler's formatters, one per family of rows; the decode tables reach them.
// Each writes one NUL-terminated line for the op into a buffer of at least 256 bytes.

#include <cstdint>

#define MIPS_DISASSEMBLERS(X)                                                               \
    X(DisGeneric)            /* rows without a family of their own */                       \
    X(DisAllegrex)           /* wsbh wsbw seb bitrev seh */                                 \
    X(DisCache)                                                                             \
    X(DisEmuhack)            /* RUNBLOCK RetKrnl CallRepl */                                \
    X(DisFpuTwoOp)           /* sqrt.s ... cvt.s.w */                                       \
    X(DisFpuThreeOp)         /* add.s sub.s mul.s div.s */                                  \
    X(DisFpuBranch)          /* bc1f bc1t bc1fl bc1tl */                                    \
    X(DisFpuCompare)         /* c.cond */                                                   \
    X(DisFpuLoadStore)       /* lwc1 swc1 */                                                \
    X(DisMoveFromHiLo)       /* mfhi mflo */                                                \
    X(DisMoveToHiLo)         /* mthi mtlo */                                                \
    X(DisLui)                                                                               \
    X(DisOri)                                                                               \
    X(DisAddImmediate)       /* addi addiu */                                               \
    X(DisImmediateAlu)       /* slti sltiu andi xori */                                     \
    X(DisLoadStore)          /* lb lh lwl lw lbu lhu lwr sb sh swl sw swr */                \
    X(DisJumpRegister)       /* jr jalr */                                                  \
    X(DisJump)               /* j jal */                                                    \
    X(DisMulDiv)             /* mult multu div divu madd maddu msub msubu */                \
    X(DisCountLeading)       /* clz clo */                                                  \
    X(DisAdduOr)             /* addu or */                                                  \
    X(DisRegisterAlu)        /* movz movn add sub ... min, the register traps */            \
    X(DisBranchTwoReg)       /* beq bne beql bnel */                                        \
    X(DisBranchOneReg)       /* blez bgtz blezl bgtzl, the REGIMM branches */               \
    X(DisShift)              /* sll srl sra */                                              \
    X(DisShiftVariable)      /* sllv srlv srav */                                           \
    X(DisBitField)           /* ext ins */                                                  \
    X(DisSyscall)                                                                           \
    X(DisFpuMove)            /* mfc1 cfc1 mtc1 ctc1 */                                      \
    X(DisColorPack)          /* vt4444 vt5551 vt5650 */                                     \
    X(DisCrossQuaternion)    /* vcrsp.t/vqmul.q */                                          \
    X(DisMatrixMultiply)     /* vmmul */                                                    \
    X(DisMatrixInit)         /* vmidt vmzero vmone */                                       \
    X(DisMatrixMove)         /* vmmov */                                                    \
    X(DisVfpuRegisterMove)   /* mfv mtv */                                                  \
    X(DisVfpuLoadStoreSingle) /* lv.s sv.s */                                               \
    X(DisVfpuLoadStoreUnaligned) /* lv sv */                                                \
    X(DisVfpuLoadStoreQuad)  /* lv.q sv.q */                                                \
    X(DisVfpuBranch)         /* bvf bvt bvfl bvtl */                                        \
    X(DisDestPrefix)         /* vpfxd */                                                    \
    X(DisSourcePrefix)       /* vpfxs vpfxt */                                              \
    X(DisRotate)             /* vrot */                                                     \
    X(DisVectorScale)        /* vscl */                                                     \
    X(DisConditionalMove)    /* vcmov */                                                    \
    X(DisVectorCompare)      /* vcmp */                                                     \
    X(DisCross)              /* vcrs */                                                     \
    X(DisVectorConstant)     /* vcst */                                                     \
    X(DisVectorDot)          /* vdot vhdp vdet */                                           \
    X(DisVectorInit)         /* vidt vzero vone */                                          \
    X(DisVectorUnary)        /* vmov ... vrexp2 */                                          \
    X(DisVectorBinary)       /* vadd vsub vsbn vdiv vmul vmin vmax vscmp vsge vslt */       \
    X(DisVectorPack)         /* vf2h vi2uc vi2c vi2us vi2s */                               \
    X(DisFloatIntConvert)    /* vf2in vf2iz vf2iu vf2id vi2f */                             \
    X(DisHorizontal)         /* vfad vavg */                                                \
    X(DisVflush)                                                                            \
    X(DisHalfToFloat)        /* vh2f */                                                     \
    X(DisVfpuImmediate)      /* viim.s vfim.s */                                            \
    X(DisControlMove)        /* vmfvc vmtvc */                                              \
    X(DisMatrixScale)        /* vmscl */                                                    \
    X(DisRandom)             /* vrndi vrndf1 vrndf2 */                                      \
    X(DisRandomSeed)         /* vrnds */                                                    \
    X(DisVectorUnpack)       /* vuc2i vc2i vus2i vs2i vsrt1-4 vbfy1 vbfy2 vocp vsocp vsgn */ \
    X(DisTransform)          /* v(h)tfm2 v(h)tfm3 v(h)tfm4 */                               \
    X(DisWrapBits)           /* vwbn.s */

#define MIPS_DECLARE_DISASSEMBLER(name) void name(uint32_t op, char *out);
MIPS_DISASSEMBLERS(MIPS_DECLARE_DISASSEMBLER)
#undef MIPS_DECLARE_DISASSEMBLER
