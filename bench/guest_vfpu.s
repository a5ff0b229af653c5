# VFPU guest workload of the interpreter benchmark: per vertex a 4x4 matrix product, a
# transform, vector adds and multiplies, a dot product and a scale, under source prefixes and
# a saturating destination prefix, with quad loads and stores. The assembler has no VFPU
# mnemonics: the macros below give the op words.
#
# VfpuLoop(a0 vertices, a1 out, a2 count, a3 matrices): a3 holds A (16 floats, column by
# column), then B; each vertex writes two quads to out.

# Quad register numbers: column c of matrix m is 4m + c.
.macro vop3 primary, sub, vd, vs, vt
    .word (\primary << 26) | (\sub << 23) | (\vt << 16) | 0x8080 | (\vs << 8) | \vd
.endm
.macro vadd_q vd, vs, vt
    vop3 24, 0, \vd, \vs, \vt
.endm
.macro vmul_q vd, vs, vt
    vop3 25, 0, \vd, \vs, \vt
.endm
.macro vdot_q vd, vs, vt
    vop3 25, 1, \vd, \vs, \vt
.endm
.macro vscl_q vd, vs, vt
    vop3 25, 2, \vd, \vs, \vt
.endm
.macro vmmul_q vd, vs, vt
    vop3 60, 0, \vd, \vs, \vt
.endm
.macro vtfm4_q vd, vs, vt
    vop3 60, 3, \vd, \vs, \vt
.endm
.macro quad_access primary, vt, offset, base
    .word (\primary << 26) | (\base << 21) | ((\vt & 31) << 16) | (\offset & 0xFFFC) | ((\vt >> 5) & 1)
.endm
.macro lv_q vt, offset, base
    quad_access 54, \vt, \offset, \base
.endm
.macro sv_q vt, offset, base
    quad_access 62, \vt, \offset, \base
.endm
.macro vpfx which, bits
    .word (55 << 26) | (\which << 24) | \bits
.endm

    .set noreorder
    .set noat
    .text
    .globl VfpuLoop
VfpuLoop:
    lv_q 0, 0, 7        # M000 = A
    lv_q 1, 16, 7
    lv_q 2, 32, 7
    lv_q 3, 48, 7
    lv_q 4, 64, 7       # M100 = B
    lv_q 5, 80, 7
    lv_q 6, 96, 7
    lv_q 7, 112, 7
1:
    vmmul_q 8, 0, 4     # M200 = A^T B
    lv_q 16, 0, 4       # C400 = v
    vtfm4_q 17, 8, 16   # C410 = M200^T v
    vpfx 0, 0x8064      # s = [x, y, z, 1]
    vadd_q 18, 17, 16   # C420
    vpfx 1, 0xF00E4     # t = -t
    vmul_q 19, 18, 17   # C430
    vdot_q 20, 19, 18   # S500
    vpfx 2, 0xFF        # clamp every element to [-1, 1]
    vscl_q 24, 19, 20   # C600
    vpfx 0, 0x1E4       # s = [|x|, y, z, w]
    vadd_q 25, 24, 18   # C610
    sv_q 25, 0, 5
    sv_q 24, 16, 5
    addiu $4, $4, 16
    addiu $6, $6, -1
    bne $6, $0, 1b
    addiu $5, $5, 32
    jr $31
    nop
