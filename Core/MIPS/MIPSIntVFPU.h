#pragma once

// The interpreter's handlers of the VFPU instructions, one per family. Each takes the op
// word, works on the current CPU state and advances PC itself.

#include <cstdint>

// Arithmetic, products, matrices and comparisons.
void InterpretVectorBinary(uint32_t op);     // vadd vsub vmul vdiv
void InterpretVectorUnary(uint32_t op);      // vmov vabs vneg vsat0 vsat1 vrcp ... vrexp2
void InterpretVectorInit(uint32_t op);       // vzero vone
void InterpretVectorIdentity(uint32_t op);   // vidt
void InterpretVectorConstant(uint32_t op);   // vcst
void InterpretVectorDot(uint32_t op);        // vdot
void InterpretHomogeneousDot(uint32_t op);   // vhdp
void InterpretHorizontal(uint32_t op);       // vfad vavg
void InterpretVectorScale(uint32_t op);      // vscl
void InterpretDeterminant(uint32_t op);      // vdet
void InterpretCross(uint32_t op);            // vcrs
void InterpretCrossQuaternion(uint32_t op);  // vcrsp.t vqmul.q
void InterpretButterfly(uint32_t op);        // vbfy1 vbfy2
void InterpretSort(uint32_t op);             // vsrt1 vsrt2 vsrt3 vsrt4
void InterpretSign(uint32_t op);             // vsgn
void InterpretOneComplement(uint32_t op);    // vocp
void InterpretSignedOneComplement(uint32_t op);  // vsocp
void InterpretVectorCompare(uint32_t op);    // vcmp
void InterpretConditionalMove(uint32_t op);  // vcmov
void InterpretMinMax(uint32_t op);           // vmin vmax
void InterpretScaledCompare(uint32_t op);    // vscmp
void InterpretSetCompare(uint32_t op);       // vsge vslt
void InterpretMatrixMove(uint32_t op);       // vmmov
void InterpretMatrixInit(uint32_t op);       // vmidt vmzero vmone
void InterpretMatrixScale(uint32_t op);      // vmscl
void InterpretMatrixMultiply(uint32_t op);   // vmmul
void InterpretTransform(uint32_t op);        // vtfm2-4 vhtfm2-4
void InterpretRotate(uint32_t op);           // vrot

// Memory, moves, prefixes, conversions and random numbers.
void InterpretVfpuLoadStoreSingle(uint32_t op);  // lv.s sv.s
void InterpretVfpuLoadStoreQuad(uint32_t op);    // lv.q sv.q
void InterpretVfpuLoadUnaligned(uint32_t op);    // lvl.q lvr.q
void InterpretVfpuStoreUnaligned(uint32_t op);   // svl.q svr.q
void InterpretVfpuRegisterMove(uint32_t op);     // mfv mtv
void InterpretVfpuControlMove(uint32_t op);      // vmfvc vmtvc
void InterpretVfpuPrefix(uint32_t op);           // vpfxs vpfxt vpfxd
void InterpretVfpuImmediate(uint32_t op);        // viim.s vfim.s
void InterpretFloatToInt(uint32_t op);           // vf2in vf2iz vf2iu vf2id
void InterpretIntToFloat(uint32_t op);           // vi2f
void InterpretHalfConvert(uint32_t op);          // vf2h vh2f
void InterpretIntPack(uint32_t op);              // vi2uc vi2c vi2us vi2s
void InterpretIntUnpack(uint32_t op);            // vuc2i vc2i vus2i vs2i
void InterpretColorPack(uint32_t op);            // vt4444 vt5551 vt5650
void InterpretWrapBits(uint32_t op);             // vwbn.s
void InterpretSetExponent(uint32_t op);          // vsbn
void InterpretRandomSeed(uint32_t op);           // vrnds
void InterpretRandom(uint32_t op);               // vrndi vrndf1 vrndf2
void InterpretVfpuUnimplemented(uint32_t op);    // vlgb vsbz
