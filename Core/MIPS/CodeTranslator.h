#pragma once

#include <cstdint>
#include <vector>

// The code translator turns guest code into host code; it is not part of the core. The core
// reaches one through the CPU state (CpuState::codeTranslator) and only when one is attached.

// One translated block as the guest-code readers see it.
struct JitBlock {
    uint64_t entryAddress;  // host address of the translated code
    uint32_t originalOp;    // the guest op that the block marker covers
    bool invalid;
};

// The translator's record of its blocks. It writes 0x68000000 | (entry - code region start)
// over the first guest op of each block, so every entry lies within 24 bits of the start.
class JitBlockCache {
public:
    virtual ~JitBlockCache() = default;

    // Block number of a block marker, or -1 (no blocks, not an emuhack op, outside the code
    // region, no block entered there, or an invalidated block). Logs the outside case unless
    // quiet.
    int32_t FindBlockForEmuhackOp(uint32_t op, bool quiet) const;
    // The op that block number n covers; a number with no block comes back as the op.
    uint32_t FirstOpOfBlock(int32_t n) const;

    // First address past the translated code.
    virtual uint64_t CodeRegionEnd() const = 0;

    // Sorted by ascending entry address.
    std::vector<JitBlock> blocks;
    uint64_t codeRegionStart = 0;
};

class CodeTranslator;
// What a decode-table row keeps: the operation that compiles its instruction.
using CompileOp = void (CodeTranslator::*)(uint32_t op);

// One compile operation per group of instructions that share one, in the order of the
// translator's virtual operations.
#define CODE_TRANSLATOR_COMPILE_OPS(X)                                                    \
    X(CompileGeneric)        /* ll sc, traps, COP0, interrupt control, unhandled VFPU */ \
    X(CompileRunBlock)       /* block marker */                                           \
    X(CompileReplacement)    /* replacement op */                                         \
    X(CompileLoadStore)      /* lb lh lwl lw lbu lhu lwr sb sh swl sw swr */              \
    X(CompileCache)                                                                       \
    X(CompileBranch)         /* beq bne blez bgtz and their likely forms */               \
    X(CompileRegImmBranch)   /* the eight REGIMM branches */                              \
    X(CompileFpuBranch)      /* bc1f bc1t bc1fl bc1tl */                                  \
    X(CompileFpuLoadStore)   /* lwc1 swc1 */                                              \
    X(CompileFpuCompare)     /* c.cond */                                                 \
    X(CompileJump)           /* j jal */                                                  \
    X(CompileJumpRegister)   /* jr jalr */                                                \
    X(CompileSyscall)                                                                     \
    X(CompileBreak)                                                                       \
    X(CompileImmediate)      /* addi addiu slti sltiu andi ori xori lui */                \
    X(CompileCountLeading)   /* clz clo */                                                \
    X(CompileRegisterOp)     /* movz movn add addu sub subu and or xor nor slt sltu max min */ \
    X(CompileShift)          /* sll srl sra sllv srlv srav */                             \
    X(CompileSignExtend)     /* seb bitrev seh */                                         \
    X(CompileWordSwap)       /* wsbh wsbw */                                              \
    X(CompileVfpuBranch)     /* bvf bvt bvfl bvtl */                                      \
    X(CompileMulDiv)         /* HI/LO moves, multiply, divide, multiply-add */            \
    X(CompileBitField)       /* ext ins */                                                \
    X(CompileFpuArith3)      /* add.s sub.s mul.s div.s */                                \
    X(CompileFpuArith2)      /* sqrt abs mov neg, rounding and conversions */             \
    X(CompileFpuMove)        /* mfc1 cfc1 mtc1 ctc1 */                                    \
    X(CompileVfpuLoadStoreSingle) /* lv.s sv.s */                                         \
    X(CompileVfpuLoadStoreQuad)   /* lv lv.q sv sv.q */                                   \
    X(CompileVfpuPrefix)     /* vpfxs vpfxt vpfxd */                                      \
    X(CompileVectorInit)     /* vzero vone */                                             \
    X(CompileMatrixInit)     /* vmidt vmzero vmone */                                     \
    X(CompileVectorDot)      /* vdot */                                                   \
    X(CompileVectorBinary)   /* vadd vsub vdiv vmul vmin vmax vsge vslt */                \
    X(CompileVectorUnary)    /* vmov vabs vneg vsat, reciprocal and transcendental */     \
    X(CompileVfpuRegisterMove) /* mfv mtv */                                              \
    X(CompileVfpuFromControl)  /* vmfvc */                                                \
    X(CompileVfpuToControl)    /* vmtvc */                                                \
    X(CompileMatrixMove)     /* vmmov */                                                  \
    X(CompileVectorScale)    /* vscl */                                                   \
    X(CompileMatrixMultiply) /* vmmul */                                                  \
    X(CompileMatrixScale)    /* vmscl */                                                  \
    X(CompileTransform)      /* vtfm2-4 vhtfm2-4 */                                       \
    X(CompileHomogeneousDot) /* vhdp */                                                   \
    X(CompileCross)          /* vcrs */                                                   \
    X(CompileDeterminant)    /* vdet */                                                   \
    X(CompileIntToSmallInt)  /* vi2uc vi2c vi2us vi2s */                                  \
    X(CompileSmallIntToInt)  /* vuc2i vc2i vus2i vs2i */                                  \
    X(CompileFloatToInt)     /* vf2in vf2iz vf2iu vf2id */                                \
    X(CompileIntToFloat)     /* vi2f */                                                   \
    X(CompileHalfToFloat)    /* vh2f */                                                   \
    X(CompileVfpuConstant)   /* vcst */                                                   \
    X(CompileHorizontal)     /* vfad vavg */                                              \
    X(CompileRotate)         /* vrot */                                                   \
    X(CompileIdentity)       /* vidt */                                                   \
    X(CompileVectorCompare)  /* vcmp */                                                   \
    X(CompileConditionalMove) /* vcmov */                                                 \
    X(CompileIntImmediate)   /* viim.s */                                                 \
    X(CompileFloatImmediate) /* vfim.s */                                                 \
    X(CompileCrossQuaternion) /* vcrsp.t vqmul.q */                                       \
    X(CompileSign)           /* vsgn */                                                   \
    X(CompileOneComplement)  /* vocp */                                                   \
    X(CompileColorConvert)   /* vt4444 vt5551 vt5650 */                                   \
    X(CompileButterfly)      /* vbfy1 vbfy2 */                                            \
    X(CompileNothing)        /* vflush sync */

class CodeTranslator {
public:
    // Called once at exit through the CPU state, which owns the translator.
    virtual ~CodeTranslator() = default;

    virtual JitBlockCache *GetBlockCache() = 0;
    // Drops all translated code.
    virtual void ClearCache() = 0;
    // Drops translated code that covers any byte of [address, address + size).
    virtual void InvalidateCacheAt(uint32_t address, uint32_t size) = 0;

#define CODE_TRANSLATOR_DECLARE_OP(name) virtual void name(uint32_t op) = 0;
    CODE_TRANSLATOR_COMPILE_OPS(CODE_TRANSLATOR_DECLARE_OP)
#undef CODE_TRANSLATOR_DECLARE_OP
};
