/*
 * Turns a configured vertex decoder's list of steps into one x86-64 routine that decodes a run of
 * vertices. Compile looks up an emitter for each step, then writes an entry part that moves the
 * arguments and loads values fixed for the call, a loop body made of the emitters' code in step
 * order, and the pointer advance. Guest and decoded offsets, sizes and counts become constants in
 * the code, while bones, morph weights and UV scales are read when the routine runs. Emitters
 * share a fixed register plan, so a weight step that skins has to come before the normal and
 * position steps that use its matrix.
 */
#include "GPU/Common/VertexDecoderJit.h"

#include <algorithm>
#include <cstdio>

#include "Core/HLE/CompatReport.h"
#include "GPU/GPUState.h"
#include "common/CPUDetect.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MsgHandler.h"

// Register plan (System V: the arguments arrive in RDI, RSI, EDX and are moved here on entry).
// RCX source vertex, RDX decoded vertex, R8D vertices left; RAX, R9, R10 integer scratch.
// XMM0 prescale factors, XMM14 prescale offsets, XMM15 zero, XMM4-XMM7 the blended skinning
// matrix, XMM8/XMM9 integer skinning weights, XMM1-XMM3 and XMM13 scratch. System V preserves
// no XMM register, so the routine saves none.

namespace {

// Aligned to 16 because SSE arithmetic with a memory operand, such as MULPS or ANDPS, faults on an
// address that isn't a multiple of 16.
struct alignas(16) Vec4 {
    float f[4];
};
// The integer twin of Vec4, for bit masks. It needs the same alignment, since ANDPS and PAND take
// it straight from memory.
struct alignas(16) IVec4 {
    uint32_t u[4];
};

// The fixed-point scale of 8-bit components: 128 becomes 1.0. An unsigned 255 thus reaches about
// 1.99, and a signed byte runs from -1.0 to 127/128.
const Vec4 by128 = {{1.0f / 128.0f, 1.0f / 128.0f, 1.0f / 128.0f, 1.0f / 128.0f}};
const Vec4 by32768 = {{1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f}};
// Keeps lanes 0 to 2 and clears lane 3, which removes the fourth float that a 16-byte load of a
// three-float matrix row brings in.
const IVec4 xyzMask = {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
// ORed into a translation row whose lane 3 is already zero; ORing 1.0 into +0.0 gives exactly 1.0.
const Vec4 wOne = {{0.0f, 0.0f, 0.0f, 1.0f}};
// Packed 16-bit colours: each lane masks one channel (R, G, B, A), the power of two brings the
// field down to its integer value exactly, and the scale widens it as the steps do.
const IVec4 mask565 = {{0x001F, 0x07E0, 0xF800, 0}};
// Example: green of 0x07E0 is masked to 2016, and 2016 / 32 = 63, the largest six-bit value. The
// fourth lane is zero because this format has no alpha; StoreMorphColor adds it.
const Vec4 field565 = {{1.0f, 1.0f / 32.0f, 1.0f / 2048.0f, 0.0f}};
const Vec4 scale565 = {{255.0f / 31.0f, 255.0f / 63.0f, 255.0f / 31.0f, 255.0f}};
const IVec4 mask5551 = {{0x001F, 0x03E0, 0x7C00, 0x8000}};
// Alpha is the single bit 15: 0x8000 / 32768 = 1, which scale5551 then turns into 255.
const Vec4 field5551 = {{1.0f, 1.0f / 32.0f, 1.0f / 1024.0f, 1.0f / 32768.0f}};
const Vec4 scale5551 = {{255.0f / 31.0f, 255.0f / 31.0f, 255.0f / 31.0f, 255.0f}};
const IVec4 mask4444 = {{0x000F, 0x00F0, 0x0F00, 0xF000}};
const Vec4 field4444 = {{1.0f, 1.0f / 16.0f, 1.0f / 256.0f, 1.0f / 4096.0f}};
// Widens a four-bit channel: 15 * 17 = 255 and 8 * 17 = 136 (0x88), the same as repeating the
// nibble.
const Vec4 by17 = {{17.0f, 17.0f, 17.0f, 17.0f}};

// Rebuilt from the bone matrices by every routine that skins: row r of bone i holds the 4x3
// matrix's row r in lanes 0-2, and the translation row carries 1 in lane 3.
Vec4 skinBones[8][4];

// These three registers live through the whole loop, so an emitter may use only RAX, R9 and R10 as
// integer scratch.
constexpr X64Reg srcReg = RCX, dstReg = RDX, countReg = R8;
// zeroReg and prescaleOffReg are loaded once before the loop and must survive each step. storeTemp
// is clobbered by Store3, so no value may be kept in it across that call.
constexpr X64Reg zeroReg = XMM15, prescaleOffReg = XMM14, storeTemp = XMM13;

using Emit = void (VertexJitCompiler::*)();
using D = GeVertexDecoder;
using J = VertexJitCompiler;

// Pairs a decoder step, compared as a member function pointer, with the emitter that writes the
// equivalent machine code.
struct StepRow {
    GeVertexDecoder::Step step;
    Emit emit;
};

// Searched in order; a step that is not here has no generated form.
const StepRow stepTable[] = {
    {&D::WeightStepU8, &J::EmitWeightsU8},
    {&D::WeightStepU16, &J::EmitWeightsU16},
    {&D::WeightStepU8ToFloat, &J::EmitWeightsU8ToFloat},
    {&D::WeightStepU16ToFloat, &J::EmitWeightsU16ToFloat},
    {&D::WeightStepFloat, &J::EmitWeightsFloat},
    {&D::WeightStepU8Skin, &J::EmitWeightsU8Skin},
    {&D::WeightStepU16Skin, &J::EmitWeightsU16Skin},
    {&D::WeightStepFloatSkin, &J::EmitWeightsFloatSkin},
    {&D::UvStepU8, &J::EmitUvU8},
    {&D::UvStepU16, &J::EmitUvU16},
    {&D::UvStepU8ToFloat, &J::EmitUvU8ToFloat},
    {&D::UvStepU16ToFloat, &J::EmitUvU16ToFloat},
    {&D::UvStepFloat, &J::EmitUvFloat},
    {&D::UvStepU16Double, &J::EmitUvU16Double},
    {&D::UvStepU8Prescale, &J::EmitUvU8Prescale},
    {&D::UvStepU16Prescale, &J::EmitUvU16Prescale},
    {&D::UvStepFloatPrescale, &J::EmitUvFloatPrescale},
    {&D::UvStepU8MorphToFloat, &J::EmitUvU8MorphToFloat},
    {&D::UvStepU16MorphToFloat, &J::EmitUvU16MorphToFloat},
    {&D::UvStepFloatMorph, &J::EmitUvFloatMorph},
    {&D::UvStepU8MorphPrescale, &J::EmitUvU8MorphPrescale},
    {&D::UvStepU16MorphPrescale, &J::EmitUvU16MorphPrescale},
    {&D::UvStepFloatMorphPrescale, &J::EmitUvFloatMorphPrescale},
    {&D::UvStepU16Through, &J::EmitUvU16Through},
    {&D::UvStepU16ThroughToFloat, &J::EmitUvU16ThroughToFloat},
    // Copied without widening the through-mode UV bounds.
    {&D::UvStepFloatThrough, &J::EmitUvFloat},
    {&D::NormalStepS8, &J::EmitNormalS8},
    {&D::NormalStepS8ToFloat, &J::EmitNormalS8ToFloat},
    {&D::NormalStepS16, &J::EmitNormalS16},
    {&D::NormalStepFloat, &J::EmitNormalFloat},
    {&D::NormalStepS8Skin, &J::EmitNormalS8Skin},
    {&D::NormalStepS16Skin, &J::EmitNormalS16Skin},
    {&D::NormalStepFloatSkin, &J::EmitNormalFloatSkin},
    {&D::ColorStep8888, &J::EmitColor8888},
    {&D::ColorStep4444, &J::EmitColor4444},
    {&D::ColorStep565, &J::EmitColor565},
    {&D::ColorStep5551, &J::EmitColor5551},
    {&D::PosStepS8Through, &J::EmitPosS8Through},
    {&D::PosStepS16Through, &J::EmitPosS16Through},
    {&D::PosStepFloat, &J::EmitPosFloat},
    {&D::PosStepS8, &J::EmitPosS8},
    {&D::PosStepS16, &J::EmitPosS16},
    {&D::PosStepS8Skin, &J::EmitPosS8Skin},
    {&D::PosStepS16Skin, &J::EmitPosS16Skin},
    {&D::PosStepFloatSkin, &J::EmitPosFloatSkin},
    {&D::NormalStepS8Morph, &J::EmitNormalS8Morph},
    {&D::NormalStepS16Morph, &J::EmitNormalS16Morph},
    {&D::NormalStepFloatMorph, &J::EmitNormalFloatMorph},
    {&D::PosStepS8Morph, &J::EmitPosS8Morph},
    {&D::PosStepS16Morph, &J::EmitPosS16Morph},
    {&D::PosStepFloatMorph, &J::EmitPosFloatMorph},
    {&D::ColorStep8888Morph, &J::EmitColor8888Morph},
    {&D::ColorStep4444Morph, &J::EmitColor4444Morph},
    {&D::ColorStep565Morph, &J::EmitColor565Morph},
    {&D::ColorStep5551Morph, &J::EmitColor5551Morph},
};

// Tells whether a step's code reads XMM0 and XMM14. Any prescale step added to stepTable must be
// added here as well, or the entry part won't load those registers and the step would compute with
// whatever they hold.
bool IsPrescaleStep(GeVertexDecoder::Step s) {
    return s == &D::UvStepU8Prescale || s == &D::UvStepU16Prescale || s == &D::UvStepFloatPrescale ||
           s == &D::UvStepU8MorphPrescale || s == &D::UvStepU16MorphPrescale ||
           s == &D::UvStepFloatMorphPrescale;
}

// Memory operand at a byte offset into the current guest vertex. The source register advances once
// per vertex, so the offsets are relative to the vertex start.
inline X64Operand Src(int off) { return MDisp(srcReg, off); }
inline X64Operand Dst(int off) { return MDisp(dstReg, off); }

// Reports a wrong width argument to standard output, the log and an alert. It returns normally, so
// the calling helper goes on to emit code for the width it was given.
void ReportBadBits(const char *message) {
    std::printf("%s\n", message);
    ERROR_LOG(Jit, "%s", message);
    PanicAlert("%s", message);
}

}  // namespace

// Reserves the code space and checks that the data the routines address is within reach of it.
// Compile refuses to work unless ready_ is set.
VertexJitCompiler::VertexJitCompiler(size_t codeSpaceBytes, X64CodeSpace::Protection protection) {
    // RIP-relative operands hold a signed 32-bit displacement, so code and data must lie within
    // about 2 GB of each other. Without that check an address could not be encoded.
    if (!space_.Allocate(codeSpaceBytes, protection))
        return;
    // Every address the routines reach RIP-relatively.
    ready_ = space_.InRipReach(&geDerived) && space_.InRipReach(&geRegisters) &&
             space_.InRipReach(skinBones) && space_.InRipReach(&by128);
    if (!ready_)
        ERROR_LOG(G3D, "Vertex decoder code space is out of reach of the GE state");
    emit_ = &space_.emit;
}

// Writes one routine for the decoder's current configuration and returns its entry point, or null
// when the caller has to run the steps instead. Layout and step list are fixed into the code, so a
// decoder configured differently needs a new routine. routineSize is written only on success.
VertexDecodeRoutine VertexJitCompiler::Compile(const GeVertexDecoder &dec, int32_t *routineSize) {
    if (!ready_)
        return nullptr;
    // Checked once against the room a whole routine may need, because nothing below tests for
    // space again. A routine must therefore never grow past kMaxRoutineBytes.
    if (space_.SpaceLeft() < kMaxRoutineBytes) {
        WARN_LOG(G3D, "Vertex decoder code space is full");
        return nullptr;
    }
    // The emitters read the decoder through this member while they write code. The generated code
    // holds the resulting offsets and not the decoder's address.
    decoder_ = &dec;
    sse41_ = g_ProcessorInfo.bSSE4_1;

    // Look every step up before writing anything.
    const StepRow *rows[5] = {};
    // One unsupported step rejects the whole decoder, since a routine can't call back into the
    // steps. Doing this before BeginWrite means the early return leaves neither a half-written
    // routine nor an open write phase.
    bool prescale = false;
    for (int i = 0; i < dec.stepCount; i++) {
        for (const StepRow &row : stepTable) {
            if (row.step == dec.steps[i]) {
                rows[i] = &row;
                break;
            }
        }
        if (!rows[i])
            return nullptr;
        prescale = prescale || IsPrescaleStep(dec.steps[i]);
    }

    // Code may be written only between BeginWrite and EndWrite, so no path in between returns
    // early.
    space_.BeginWrite();
    X64Emitter &e = *emit_;
    uint8_t *start = space_.CodePointer();

    // The order matters: the count arrives in RDX, which is also the decoded pointer's new home,
    // so it has to move to R8D before RSI is copied over it.
    e.MOV(32, R(countReg), R(RDX));
    e.MOV(64, R(dstReg), R(RSI));
    e.MOV(64, R(srcReg), R(RDI));
    // Stays zero for the whole call: the SSE2 widening code interleaves with it to zero-extend
    // bytes and words.
    e.PXOR(zeroReg, R(zeroReg));

    // Emits a copy of the bone matrices into skinBones, run once per call and not per vertex. The
    // condition has to agree with the one under which skinning steps are chosen; a skinning step
    // without this part would blend whatever an earlier routine left in skinBones.
    if (dec.weightKind != 0 && g_Config.bSoftwareSkinning && dec.morphTargets == 1) {
        const float *bones = geRegisters.boneMatrix;
        for (int i = 0; i < dec.weightCount; i++) {
            for (int r = 0; r < 3; r++) {
                // Loads four floats although a row has three. For rows 0 to 2 the extra one is the
                // first float of the next row, so the load stays inside the same matrix.
                e.MOVUPS(XMM1, M(bones + 12 * i + 3 * r));
                e.ANDPS(XMM1, M(&xyzMask));
                e.MOVAPS(M(&skinBones[i][r]), XMM1);
            }
            // The translation row in two loads, so that bone 7 reads nothing past the bones.
            e.MOVQ_xmm(XMM1, M(bones + 12 * i + 9));
            e.MOVSS(XMM2, M(bones + 12 * i + 11));
            // Joins the two low halves. The loads cleared the rest of their registers, so the
            // result is floats 9, 10 and 11 followed by zero, ready for the 1 in lane 3.
            e.UNPCKLPD(XMM1, R(XMM2));
            e.ORPS(XMM1, M(&wOne));
            e.MOVAPS(M(&skinBones[i][3]), XMM1);
        }
    }

    // Loads the UV scale and offset once per call, as u in lane 0 and v in lane 1. They are read
    // from geDerived at run time, so changing them needs no new routine.
    if (prescale) {
        e.MOVSS(XMM0, M(&geDerived.uScale));
        e.MOVSS(XMM1, M(&geDerived.vScale));
        e.UNPCKLPS(XMM0, R(XMM1));
        // Powers of two: folding the format's scale in here changes no result.
        const int uvFormat = dec.vertexType & 3;
        // Float coordinates (format 3) take neither branch and use the plain scale. Example for
        // 8-bit: with uScale 2, lane 0 holds 2 / 128, so a raw 128 becomes 2.0 before the offset.
        if (uvFormat == 1)
            e.MULPS(XMM0, M(&by128));
        else if (uvFormat == 2)
            e.MULPS(XMM0, M(&by32768));
        e.MOVSS(prescaleOffReg, M(&geDerived.uOff));
        e.MOVSS(XMM1, M(&geDerived.vOff));
        e.UNPCKLPS(prescaleOffReg, R(XMM1));
    }

    // The target of the backward jump, so everything emitted before it runs once and everything
    // after it runs per vertex.
    uint8_t *loopStart = space_.CodePointer();
    // Slots past stepCount are null and skipped. The emitters run in the decoder's step order,
    // which keeps a blended matrix in XMM4 to XMM7 available to the normal and position code after
    // it.
    for (const StepRow *row : rows) {
        if (row)
            (this->*row->emit)();
    }
    e.ADD(64, R(srcReg), Imm32(dec.vertexSize));
    e.ADD(64, R(dstReg), Imm32(dec.layout.stride));
    // The count is tested after the body, so a call must ask for at least one vertex: zero would
    // wrap to 0xFFFFFFFF and keep looping.
    e.SUB(32, R(countReg), Imm8(1));
    e.JumpIfTo(CC_NE, loopStart, true);
    e.RET();

    space_.EndWrite();
    *routineSize = static_cast<int32_t>(space_.CodePointer() - start);
    // x86 keeps instruction fetch coherent with earlier stores, so the fresh code can be called
    // through this pointer as it stands.
    return reinterpret_cast<VertexDecodeRoutine>(start);
}

// Conversion helpers: results in XMM3 as four floats.

void VertexJitCompiler::ZeroExtendBytes(X64Reg reg) {
    // The SSE4.1 form widens in one instruction. The fallback interleaves with zero twice, bytes
    // to words and then words to dwords, and so depends on zeroReg being intact.
    if (sse41_) {
        emit_->PMOVZXBD(reg, R(reg));
    } else {
        emit_->PUNPCKLBW(reg, R(zeroReg));
        emit_->PUNPCKLWD(reg, R(zeroReg));
    }
}

void VertexJitCompiler::ZeroExtendWords(X64Reg reg) {
    if (sse41_)
        emit_->PMOVZXWD(reg, R(reg));
    else
        emit_->PUNPCKLWD(reg, R(zeroReg));
}

// Without SSE4.1, interleaving the register with itself fills each dword with four copies of its
// byte, and the arithmetic shift by 24 leaves the sign-extended value. Example: 0x80 becomes
// 0x80808080, then 0xFFFFFF80, which is -128.
void VertexJitCompiler::SignExtendBytes(X64Reg reg) {
    if (sse41_) {
        emit_->PMOVSXBD(reg, R(reg));
    } else {
        emit_->PUNPCKLBW(reg, R(reg));
        emit_->PUNPCKLWD(reg, R(reg));
        emit_->PSRAD(reg, 24);
    }
}

void VertexJitCompiler::SignExtendWords(X64Reg reg) {
    if (sse41_) {
        emit_->PMOVSXWD(reg, R(reg));
    } else {
        // The same trick one size up: 0x8000 becomes 0x80008000, and shifting right by 16 gives
        // -32768.
        emit_->PUNPCKLWD(reg, R(reg));
        emit_->PSRAD(reg, 16);
    }
}

// Takes x, y and z from a four-byte load. Lane 3 is made from the byte after z and means nothing,
// so users must store only three lanes, as Store3 does.
void VertexJitCompiler::LoadS8AsFloat(int srcOff) {
    emit_->MOVD_xmm(XMM3, Src(srcOff));
    SignExtendBytes(XMM3);
    emit_->CVTDQ2PS(XMM3, R(XMM3));
    emit_->MULPS(XMM3, M(&by128));
}

// As for bytes, lane 3 comes from the word after z and must not reach the output. Example: -16384
// becomes -0.5.
void VertexJitCompiler::LoadS16AsFloat(int srcOff) {
    emit_->MOVQ_xmm(XMM3, Src(srcOff));
    SignExtendWords(XMM3);
    emit_->CVTDQ2PS(XMM3, R(XMM3));
    emit_->MULPS(XMM3, M(&by32768));
}

// Loads one to four unsigned bytes, given as a width in bits, and leaves unused lanes at 0.0. The
// weight code relies on that, both to pad its output and to keep neighbouring data out of the
// result.
void VertexJitCompiler::LoadU8AsFloat(int srcOff, int bits) {
    if (bits % 8 != 0)
        ReportBadBits("Bits must be a multiple of 8.");
    if (bits < 8 || bits > 32)
        ReportBadBits("Bits must be a between 8 and 32.");
    X64Emitter &e = *emit_;
    if (bits == 32) {
        e.MOVD_xmm(XMM3, Src(srcOff));
    } else if (bits == 24) {
        // Three bytes have no load of their own, so four are read and the fourth, which is not
        // part of the value, is masked off.
        e.MOV(32, R(RAX), Src(srcOff));
        e.AND(32, R(RAX), Imm32(0xFFFFFF));
        e.MOVD_xmm(XMM3, R(RAX));
    } else {
        e.MOVZX(32, bits, RAX, Src(srcOff));
        e.MOVD_xmm(XMM3, R(RAX));
    }
    ZeroExtendBytes(XMM3);
    e.CVTDQ2PS(XMM3, R(XMM3));
    e.MULPS(XMM3, M(&by128));
}

// The 16-bit counterpart, for one to four words; lanes beyond the requested width are 0.0 here
// too.
void VertexJitCompiler::LoadU16AsFloat(int srcOff, int bits) {
    if (bits % 16 != 0)
        ReportBadBits("Bits must be a multiple of 16.");
    if (bits < 16 || bits > 64)
        ReportBadBits("Bits must be a between 16 and 64.");
    X64Emitter &e = *emit_;
    if (bits == 64) {
        e.MOVQ_xmm(XMM3, Src(srcOff));
    } else if (bits == 48) {
        // Three words come in two parts: four bytes, which clear the rest of the register, then
        // the third word inserted in position 2. Word 3 stays zero and becomes the 0.0 in lane 3.
        e.MOVD_xmm(XMM3, Src(srcOff));
        e.PINSRW(XMM3, Src(srcOff + 4), 2);
    } else if (bits == 32) {
        e.MOVD_xmm(XMM3, Src(srcOff));
    } else {
        e.MOVZX(32, 16, RAX, Src(srcOff));
        e.MOVD_xmm(XMM3, R(RAX));
    }
    ZeroExtendWords(XMM3);
    e.CVTDQ2PS(XMM3, R(XMM3));
    e.MULPS(XMM3, M(&by32768));
}

// Three floats only: a 16-byte store would write past the last decoded vertex.
void VertexJitCompiler::Store3(int dstOff, X64Reg reg) {
    // x and y go out as eight bytes. Shuffle 0xAA copies lane 2 over all lanes of the scratch
    // register, so the scalar store can write z while reg keeps its value.
    emit_->MOVQ_xmm(Dst(dstOff), reg);
    emit_->PSHUFD(storeTemp, R(reg), 0xAA);
    emit_->MOVSS(Dst(dstOff + 8), storeTemp);
}

// Weights.

void VertexJitCompiler::EmitWeightsU8() {
    // Copies the raw bytes in groups of four and zeroes the places without a weight. Example: six
    // weights give one four-byte copy, then two bytes zero-extended to four, so the decoded
    // weights 6 and 7 are 0.
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    auto load = [&](X64Reg reg, int off, int n) {
        if (n == 1) {
            e.MOVZX(32, 8, reg, Src(off));
        } else if (n == 2) {
            e.MOVZX(32, 16, reg, Src(off));
        } else {
            e.MOV(32, R(reg), Src(off));
            // The fourth byte belongs to whatever follows the weights in the guest vertex and must
            // not appear as a weight.
            if (n == 3)
                e.AND(32, R(reg), Imm32(0xFFFFFF));
        }
    };
    load(RAX, d.weightAt, std::min<int>(d.weightCount, 4));
    e.MOV(32, Dst(d.layout.weight0Offset), R(RAX));
    if (d.weightCount > 4) {
        load(R9, d.weightAt + 4, d.weightCount - 4);
        // Weights 4 to 7 are written directly behind the first group, so the layout has to place
        // weight1 four bytes after weight0.
        e.MOV(32, Dst(d.layout.weight0Offset + 4), R(R9));
    }
}

void VertexJitCompiler::EmitWeightsU16() {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    // Rounds the count up to a multiple of four, then writes two weights per store. Example: five
    // weights give eight places; pairs 0-1 and 2-3 are copied, weight 4 is zero-extended so place
    // 5 is 0, and places 6-7 are stored as 0.
    const int padded = (d.weightCount + 3) & ~3;
    for (int i = 0; i < padded; i += 2) {
        const X64Operand dst = Dst(d.layout.weight0Offset + 2 * i);
        if (i + 1 < d.weightCount) {
            e.MOV(32, R(RAX), Src(d.weightAt + 2 * i));
            e.MOV(32, dst, R(RAX));
        } else if (i < d.weightCount) {
            e.MOVZX(32, 16, RAX, Src(d.weightAt + 2 * i));
            e.MOV(32, dst, R(RAX));
        } else {
            e.MOV(32, dst, Imm32(0));
        }
    }
}

void VertexJitCompiler::EmitWeightsFloat() {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    // Places up to the next multiple of four are filled with 0, whose bit pattern is also 0.0f.
    // Weights are moved as integers, so their bits arrive unchanged.
    const int padded = (d.weightCount + 3) & ~3;
    for (int i = 0; i < padded; i++) {
        const X64Operand dst = Dst(d.layout.weight0Offset + 4 * i);
        if (i < d.weightCount) {
            e.MOV(32, R(RAX), Src(d.weightAt + 4 * i));
            e.MOV(32, dst, R(RAX));
        } else {
            e.MOV(32, dst, Imm32(0));
        }
    }
}

void VertexJitCompiler::EmitWeightsU8ToFloat() {
    const GeVertexDecoder &d = *decoder_;
    // The store below always writes four floats, even for a single weight, so each weight group
    // needs 16 bytes in the decoded layout. The load supplies 0.0 for the missing weights.
    LoadU8AsFloat(d.weightAt, 8 * std::min<int>(d.weightCount, 4));
    emit_->MOVUPS(Dst(d.layout.weight0Offset), XMM3);
    if (d.weightCount > 4) {
        LoadU8AsFloat(d.weightAt + 4, 8 * (d.weightCount - 4));
        emit_->MOVUPS(Dst(d.layout.weight0Offset + 16), XMM3);
    }
}

void VertexJitCompiler::EmitWeightsU16ToFloat() {
    const GeVertexDecoder &d = *decoder_;
    LoadU16AsFloat(d.weightAt, 16 * std::min<int>(d.weightCount, 4));
    emit_->MOVUPS(Dst(d.layout.weight0Offset), XMM3);
    if (d.weightCount > 4) {
        // The second group starts eight bytes on, after four 16-bit weights, and holds between one
        // and four of them.
        LoadU16AsFloat(d.weightAt + 8, 16 * (d.weightCount - 4));
        emit_->MOVUPS(Dst(d.layout.weight0Offset + 16), XMM3);
    }
}

// XMM4-XMM7 += bone * weight (all four lanes of the weight register hold the weight).
void VertexJitCompiler::AccumulateBone(int bone, X64Reg weight) {
    // Adds all four rows, translation included. The weight register is only read, so the caller
    // may keep it, but XMM2 is overwritten.
    for (int r = 0; r < 4; r++) {
        emit_->MOVAPS(XMM2, M(&skinBones[bone][r]));
        emit_->MULPS(XMM2, R(weight));
        emit_->ADDPS(static_cast<X64Reg>(XMM4 + r), R(XMM2));
    }
}

// Builds the blended matrix for this vertex in XMM4 to XMM7, starting from zero, and writes
// nothing to the decoded vertex.
void VertexJitCompiler::EmitWeightsFloatSkin() {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    for (int r = 0; r < 4; r++)
        e.PXOR(static_cast<X64Reg>(XMM4 + r), R(static_cast<X64Reg>(XMM4 + r)));
    for (int i = 0; i < d.weightCount; i++) {
        // Only weights above zero take part, as in the step: as integers those are 1 to
        // 0x7F800000 (+infinity); zeros, negatives and NaNs become +0.
        e.MOV(32, R(RAX), Src(d.weightAt + 4 * i));
        e.MOV(32, R(R10), R(RAX));
        // Subtracting 1 lets one unsigned comparison test both ends. 1.0 is 0x3F800000 and stays
        // below the limit; 0 wraps to 0xFFFFFFFF and -0.0 becomes 0x7FFFFFFF, both above it, so
        // they are replaced by 0.
        e.SUB(32, R(R10), Imm8(1));
        e.CMP(32, R(R10), Imm32(0x7F800000));
        const BranchFixup above = e.JumpIf(CC_B, false);
        e.XOR(32, R(RAX), R(RAX));
        e.ResolveBranch(above);
        e.MOVD_xmm(XMM1, R(RAX));
        e.SHUFPS(XMM1, R(XMM1), 0);
        AccumulateBone(i, XMM1);
    }
}

void VertexJitCompiler::EmitWeightsU8Skin() {
    EmitIntegerWeightsSkin(1);
}

void VertexJitCompiler::EmitWeightsU16Skin() {
    EmitIntegerWeightsSkin(2);
}

// 8- or 16-bit weights: at most four per load, each scaled to a float and blended into the
// skinning matrix.
void VertexJitCompiler::EmitIntegerWeightsSkin(int weightBytes) {
    const GeVertexDecoder &d = *decoder_;
    X64Emitter &e = *emit_;
    auto load = [&](int srcOff, int count) {
        if (weightBytes == 1)
            LoadU8AsFloat(srcOff, 8 * count);
        else
            LoadU16AsFloat(srcOff, 16 * count);
    };
    load(d.weightAt, std::min<int>(d.weightCount, 4));
    // The loaded weights move out of XMM3 because the next load overwrites it, and out of the
    // range XMM1 to XMM7 because blending uses XMM1, XMM2 and the matrix registers.
    e.MOVAPS(XMM8, R(XMM3));
    if (d.weightCount > 4) {
        load(d.weightAt + 4 * weightBytes, d.weightCount - 4);
        e.MOVAPS(XMM9, R(XMM3));
    }
    for (int r = 0; r < 4; r++)
        e.PXOR(static_cast<X64Reg>(XMM4 + r), R(static_cast<X64Reg>(XMM4 + r)));
    // A zero weight adds zero, as the step's skipping of it does.
    for (int i = 0; i < d.weightCount; i++) {
        e.MOVAPS(XMM1, R(i < 4 ? XMM8 : XMM9));
        // Multiplying the lane number by 0x55 repeats it in all four selector fields: lane 2 gives
        // 0xAA, which copies lane 2 everywhere. Weight 6 is therefore lane 2 of XMM9.
        e.SHUFPS(XMM1, R(XMM1), static_cast<uint8_t>((i & 3) * 0x55));
        AccumulateBone(i, XMM1);
    }
}

// Texture coordinates.

void VertexJitCompiler::EmitUvU8() {
    // Both bytes are read as one word and stored as four bytes, so the two bytes after the pair
    // are zero.
    emit_->MOVZX(32, 16, RAX, Src(decoder_->uvAt));
    emit_->MOV(32, Dst(decoder_->layout.uvOffset), R(RAX));
}

void VertexJitCompiler::EmitUvU16() {
    emit_->MOV(32, R(RAX), Src(decoder_->uvAt));
    emit_->MOV(32, Dst(decoder_->layout.uvOffset), R(RAX));
}

void VertexJitCompiler::EmitUvFloat() {
    emit_->MOV(64, R(RAX), Src(decoder_->uvAt));
    emit_->MOV(64, Dst(decoder_->layout.uvOffset), R(RAX));
}

void VertexJitCompiler::EmitUvU16Double() {
    X64Emitter &e = *emit_;
    e.MOVZX(32, 16, RAX, Src(decoder_->uvAt));
    e.MOVZX(32, 16, R9, Src(decoder_->uvAt + 2));
    // The 16-bit shift drops u's top bit instead of letting it run into v. v is doubled and moved
    // to the upper half in one shift of 17, which loses its top bit in the same way. Example:
    // 0x9000 becomes 0x2000.
    e.SHL(16, R(RAX), Imm8(1));
    e.SHL(32, R(R9), Imm8(17));
    e.OR(32, R(RAX), R(R9));
    e.MOV(32, Dst(decoder_->layout.uvOffset), R(RAX));
}

void VertexJitCompiler::EmitUvU8ToFloat() {
    LoadU8AsFloat(decoder_->uvAt, 16);
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM3);
}

void VertexJitCompiler::EmitUvU16ToFloat() {
    LoadU16AsFloat(decoder_->uvAt, 32);
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM3);
}

// Expects raw u and v in XMM1 and applies scale, then offset. The format's own factor is already
// in XMM0, so callers must not scale first. Lanes 2 and 3 may hold leftovers, as only eight bytes
// are stored.
void VertexJitCompiler::PrescaleAndStore() {
    emit_->MULPS(XMM1, R(XMM0));
    emit_->ADDPS(XMM1, R(prescaleOffReg));
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM1);
}

void VertexJitCompiler::EmitUvU8Prescale() {
    X64Emitter &e = *emit_;
    e.MOVZX(32, 8, RAX, Src(decoder_->uvAt));
    e.MOVZX(32, 8, R9, Src(decoder_->uvAt + 1));
    e.CVTSI2SS(XMM1, R(RAX));
    e.CVTSI2SS(XMM2, R(R9));
    // Brings the two scalars together as lanes 0 and 1, the arrangement the scale and offset
    // registers use.
    e.UNPCKLPS(XMM1, R(XMM2));
    PrescaleAndStore();
}

void VertexJitCompiler::EmitUvU16Prescale() {
    emit_->MOVD_xmm(XMM1, Src(decoder_->uvAt));
    emit_->PUNPCKLWD(XMM1, R(zeroReg));
    emit_->CVTDQ2PS(XMM1, R(XMM1));
    PrescaleAndStore();
}

void VertexJitCompiler::EmitUvFloatPrescale() {
    emit_->MOVQ_xmm(XMM1, Src(decoder_->uvAt));
    PrescaleAndStore();
}

// The two weighted UV values in XMM1, unscaled.
void VertexJitCompiler::MorphUv(int bits) {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    e.PXOR(XMM1, R(XMM1));
    for (int n = 0; n < d.morphTargets; n++) {
        // Targets lie one after another, targetSize bytes apart. With uvAt 4 and targetSize 20,
        // target 2 has its UV at byte 44.
        const int off = d.uvAt + n * d.targetSize;
        if (bits == 32) {
            e.MOVQ_xmm(XMM2, Src(off));
        } else {
            if (bits == 16) {
                e.MOVD_xmm(XMM2, Src(off));
                ZeroExtendWords(XMM2);
            } else {
                e.MOVZX(32, 16, R9, Src(off));
                e.MOVD_xmm(XMM2, R(R9));
                ZeroExtendBytes(XMM2);
            }
            e.CVTDQ2PS(XMM2, R(XMM2));
        }
        // Read from memory for each vertex at run time, so new morph weights take effect without
        // compiling again.
        e.MOVSS(XMM3, M(&geDerived.morphWeights[n]));
        e.SHUFPS(XMM3, R(XMM3), 0);
        e.MULPS(XMM2, R(XMM3));
        e.ADDPS(XMM1, R(XMM2));
    }
}

void VertexJitCompiler::EmitUvU8MorphToFloat() {
    MorphUv(8);
    emit_->MULPS(XMM1, M(&by128));
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM1);
}

void VertexJitCompiler::EmitUvU16MorphToFloat() {
    MorphUv(16);
    emit_->MULPS(XMM1, M(&by32768));
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM1);
}

void VertexJitCompiler::EmitUvFloatMorph() {
    MorphUv(32);
    emit_->MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM1);
}

void VertexJitCompiler::EmitUvU8MorphPrescale() {
    // The blend stays unscaled here, so the offset is added once to the finished sum and isn't
    // multiplied by the morph weights.
    MorphUv(8);
    PrescaleAndStore();
}

void VertexJitCompiler::EmitUvU16MorphPrescale() {
    MorphUv(16);
    PrescaleAndStore();
}

void VertexJitCompiler::EmitUvFloatMorphPrescale() {
    MorphUv(32);
    PrescaleAndStore();
}

// Skips the store when the register is already on the right side of the bound. Unsigned, as
// the step compares.
void VertexJitCompiler::UpdateBound(X64Reg reg, X64Cond skipIf, uint16_t *bound) {
    // Only the low 16 bits are compared and stored, so upper bits in reg do no harm. RAX can still
    // hold v above u when the u bounds are checked.
    emit_->CMP(16, R(reg), M(bound));
    const BranchFixup skip = emit_->JumpIf(skipIf, false);
    emit_->MOV(16, M(bound), R(reg));
    emit_->ResolveBranch(skip);
}

void VertexJitCompiler::EmitUvU16Through() {
    X64Emitter &e = *emit_;
    e.MOV(32, R(RAX), Src(decoder_->uvAt));
    e.MOV(32, Dst(decoder_->layout.uvOffset), R(RAX));
    // R9 becomes v alone, while RAX keeps the pair and serves as u through its low half.
    e.MOV(32, R(R9), R(RAX));
    e.SHR(32, R(R9), Imm8(16));
    // Minimum bounds skip on above-or-equal and maximum bounds on below-or-equal, so the range
    // only ever widens. With bounds 10 to 20, a u of 25 leaves the minimum alone and sets the
    // maximum to 25.
    UpdateBound(RAX, CC_AE, &geDerived.throughUVMinU);
    UpdateBound(RAX, CC_BE, &geDerived.throughUVMaxU);
    UpdateBound(R9, CC_AE, &geDerived.throughUVMinV);
    UpdateBound(R9, CC_BE, &geDerived.throughUVMaxV);
}

void VertexJitCompiler::EmitUvU16ThroughToFloat() {
    X64Emitter &e = *emit_;
    // The bounds as the through-mode u16 step keeps them.
    e.MOV(32, R(RAX), Src(decoder_->uvAt));
    e.MOV(32, R(R9), R(RAX));
    e.SHR(32, R(R9), Imm8(16));
    UpdateBound(RAX, CC_AE, &geDerived.throughUVMinU);
    UpdateBound(RAX, CC_BE, &geDerived.throughUVMaxU);
    UpdateBound(R9, CC_AE, &geDerived.throughUVMinV);
    UpdateBound(R9, CC_BE, &geDerived.throughUVMaxV);
    // Through-mode coordinates keep their integer value: 480 becomes 480.0, with no division by
    // 32768.
    e.MOVD_xmm(XMM1, Src(decoder_->uvAt));
    e.PUNPCKLWD(XMM1, R(zeroReg));
    e.CVTDQ2PS(XMM1, R(XMM1));
    e.MOVQ_xmm(Dst(decoder_->layout.uvOffset), XMM1);
}

// Normals and positions.

void VertexJitCompiler::EmitNormalS8() {
    emit_->MOV(32, R(RAX), Src(decoder_->normalAt));
    // Clears the byte after z, which comes from other guest data, so the fourth decoded byte is 0.
    emit_->AND(32, R(RAX), Imm32(0xFFFFFF));
    emit_->MOV(32, Dst(decoder_->layout.normalOffset), R(RAX));
}

void VertexJitCompiler::EmitNormalS16() {
    X64Emitter &e = *emit_;
    e.MOV(32, R(RAX), Src(decoder_->normalAt));
    // z is zero-extended, which keeps its 16 bits as they are and makes the padding word after it
    // 0.
    e.MOVZX(32, 16, R9, Src(decoder_->normalAt + 4));
    e.MOV(32, Dst(decoder_->layout.normalOffset), R(RAX));
    e.MOV(32, Dst(decoder_->layout.normalOffset + 4), R(R9));
}

void VertexJitCompiler::CopyWords32(int srcOff, int dstOff, int count) {
    // One register per word, which limits count to 3. All the loads come before the stores, and
    // the floats travel as plain bits.
    static constexpr X64Reg regs[3] = {RAX, R9, R10};
    for (int i = 0; i < count; i++)
        emit_->MOV(32, R(regs[i]), Src(srcOff + 4 * i));
    for (int i = 0; i < count; i++)
        emit_->MOV(32, Dst(dstOff + 4 * i), R(regs[i]));
}

void VertexJitCompiler::EmitNormalFloat() {
    CopyWords32(decoder_->normalAt, decoder_->layout.normalOffset, 3);
}

void VertexJitCompiler::EmitPosFloat() {
    CopyWords32(decoder_->posAt, decoder_->layout.posOffset, 3);
}

void VertexJitCompiler::EmitNormalS8ToFloat() {
    LoadS8AsFloat(decoder_->normalAt);
    Store3(decoder_->layout.normalOffset, XMM3);
}

void VertexJitCompiler::EmitPosS8() {
    LoadS8AsFloat(decoder_->posAt);
    Store3(decoder_->layout.posOffset, XMM3);
}

void VertexJitCompiler::EmitPosS16() {
    LoadS16AsFloat(decoder_->posAt);
    Store3(decoder_->layout.posOffset, XMM3);
}

// x * row 0 + y * row 1 + z * row 2 (+ row 3), in the order the steps add.
void VertexJitCompiler::WriteSkinned(int dstOff, bool isPosition) {
    X64Emitter &e = *emit_;
    e.MOVAPS(XMM1, R(XMM3));
    e.SHUFPS(XMM1, R(XMM1), 0x00);
    e.MULPS(XMM1, R(XMM4));
    e.MOVAPS(XMM2, R(XMM3));
    e.SHUFPS(XMM2, R(XMM2), 0x55);
    e.MULPS(XMM2, R(XMM5));
    e.ADDPS(XMM1, R(XMM2));
    e.MOVAPS(XMM2, R(XMM3));
    e.SHUFPS(XMM2, R(XMM2), 0xAA);
    e.MULPS(XMM2, R(XMM6));
    e.ADDPS(XMM1, R(XMM2));
    if (isPosition)
        e.ADDPS(XMM1, R(XMM7));
    Store3(dstOff, XMM1);
}

void VertexJitCompiler::EmitNormalS8Skin() {
    LoadS8AsFloat(decoder_->normalAt);
    WriteSkinned(decoder_->layout.normalOffset, false);
}

void VertexJitCompiler::EmitNormalS16Skin() {
    LoadS16AsFloat(decoder_->normalAt);
    WriteSkinned(decoder_->layout.normalOffset, false);
}

void VertexJitCompiler::EmitNormalFloatSkin() {
    // Lane 3 holds unrelated data, but the shuffles in WriteSkinned pick only lanes 0 to 2, so it
    // never enters the result.
    emit_->MOVUPS(XMM3, Src(decoder_->normalAt));
    WriteSkinned(decoder_->layout.normalOffset, false);
}

void VertexJitCompiler::EmitPosS8Skin() {
    LoadS8AsFloat(decoder_->posAt);
    WriteSkinned(decoder_->layout.posOffset, true);
}

void VertexJitCompiler::EmitPosS16Skin() {
    LoadS16AsFloat(decoder_->posAt);
    WriteSkinned(decoder_->layout.posOffset, true);
}

void VertexJitCompiler::EmitPosFloatSkin() {
    emit_->MOVUPS(XMM3, Src(decoder_->posAt));
    WriteSkinned(decoder_->layout.posOffset, true);
}

// bytes: 1 (s8), 2 (s16) or 4 (float) per component.
void VertexJitCompiler::Morph3(int srcOff, int dstOff, int bytes) {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    e.PXOR(XMM1, R(XMM1));
    for (int n = 0; n < d.morphTargets; n++) {
        const int off = srcOff + n * d.targetSize;
        if (bytes == 4) {
            e.MOVUPS(XMM2, Src(off));
        } else {
            if (bytes == 2) {
                e.MOVQ_xmm(XMM2, Src(off));
                SignExtendWords(XMM2);
            } else {
                e.MOVD_xmm(XMM2, Src(off));
                SignExtendBytes(XMM2);
            }
            e.CVTDQ2PS(XMM2, R(XMM2));
        }
        e.MOVSS(XMM3, M(&geDerived.morphWeights[n]));
        // The format's scale goes into the weight before it is spread over the lanes, which saves
        // a multiplication of the vector. Example: an s8 value of 64 with weight 0.5 gives 64 *
        // (0.5 / 128) = 0.25.
        if (bytes == 2)
            e.MULSS(XMM3, M(&by32768));
        else if (bytes == 1)
            e.MULSS(XMM3, M(&by128));
        e.SHUFPS(XMM3, R(XMM3), 0);
        e.MULPS(XMM2, R(XMM3));
        e.ADDPS(XMM1, R(XMM2));
    }
    Store3(dstOff, XMM1);
}

void VertexJitCompiler::EmitNormalS8Morph() {
    Morph3(decoder_->normalAt, decoder_->layout.normalOffset, 1);
}
void VertexJitCompiler::EmitNormalS16Morph() {
    Morph3(decoder_->normalAt, decoder_->layout.normalOffset, 2);
}
void VertexJitCompiler::EmitNormalFloatMorph() {
    Morph3(decoder_->normalAt, decoder_->layout.normalOffset, 4);
}
void VertexJitCompiler::EmitPosS8Morph() { Morph3(decoder_->posAt, decoder_->layout.posOffset, 1); }
void VertexJitCompiler::EmitPosS16Morph() { Morph3(decoder_->posAt, decoder_->layout.posOffset, 2); }
void VertexJitCompiler::EmitPosFloatMorph() { Morph3(decoder_->posAt, decoder_->layout.posOffset, 4); }

void VertexJitCompiler::EmitPosS16Through() {
    X64Emitter &e = *emit_;
    const int src = decoder_->posAt, dst = decoder_->layout.posOffset;
    // x and y are signed but z is unsigned: 0xFFFF becomes -1.0 as x and 65535.0 as z. No
    // fixed-point scale applies in through mode.
    e.MOVSX(32, 16, RAX, Src(src));
    e.MOVSX(32, 16, R9, Src(src + 2));
    e.MOVZX(32, 16, R10, Src(src + 4));
    static constexpr X64Reg regs[3] = {RAX, R9, R10};
    for (int i = 0; i < 3; i++) {
        e.CVTSI2SS(XMM1, R(regs[i]));
        e.MOVSS(Dst(dst + 4 * i), XMM1);
    }
}

void VertexJitCompiler::EmitPosS8Through() {
    static const char kKey[] = "vertexS8Through";
    // This runs while the routine is being generated, not per vertex, and the key limits the
    // message to its first report.
    if (CompatReport::IsFirstReport(kKey)) {
        DEBUG_LOG(G3D, "Using S8 positions in throughmode");
        CompatReport::SendMessage("Using S8 positions in throughmode");
    }
    X64Emitter &e = *emit_;
    for (int i = 0; i < 3; i++) {
        // Here all three components are sign-extended, z included, and converted without a scale.
        e.MOVSX(32, 8, RAX, Src(decoder_->posAt + i));
        e.CVTSI2SS(XMM1, R(RAX));
        e.MOVSS(Dst(decoder_->layout.posOffset + 4 * i), XMM1);
    }
}

// Colours.

// Clears vertexFullAlpha unless the colour in reg has alpha 255.
void VertexJitCompiler::CheckAlpha(X64Reg reg) {
    // Alpha is the top byte, so an unsigned value of at least 0xFF000000 means alpha 255 whatever
    // the other channels hold. The flag is only ever cleared here; setting it before a draw is
    // left to other code.
    emit_->CMP(32, R(reg), Imm32(0xFF000000u));
    const BranchFixup opaque = emit_->JumpIf(CC_AE, false);
    emit_->MOV(8, M(&geDerived.vertexFullAlpha), Imm8(0));
    emit_->ResolveBranch(opaque);
}

void VertexJitCompiler::EmitColor8888() {
    emit_->MOV(32, R(RAX), Src(decoder_->colorAt));
    emit_->MOV(32, Dst(decoder_->layout.color0Offset), R(RAX));
    CheckAlpha(RAX);
}

void VertexJitCompiler::EmitColor4444() {
    X64Emitter &e = *emit_;
    // Example: 0x8421 is spread to 0x08040201 and then widened to 0x88442211. Alpha is 0x88, so
    // vertexFullAlpha is cleared.
    e.MOVZX(32, 16, RAX, Src(decoder_->colorAt));
    // One nibble per byte: 0x0A0B0G0R.
    e.MOV(32, R(R9), R(RAX));
    e.AND(32, R(R9), Imm32(0xF000));
    e.SHL(32, R(R9), Imm8(4));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0x0F00));
    e.OR(32, R(R9), R(R10));
    e.SHL(32, R(R9), Imm8(4));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0x00F0));
    e.OR(32, R(R9), R(R10));
    e.SHL(32, R(R9), Imm8(4));
    e.AND(32, R(RAX), Imm32(0x000F));
    e.OR(32, R(R9), R(RAX));
    // Each nibble doubled into its byte (x * 17).
    e.MOV(32, R(RAX), R(R9));
    e.SHL(32, R(RAX), Imm8(4));
    e.OR(32, R(R9), R(RAX));
    e.MOV(32, Dst(decoder_->layout.color0Offset), R(R9));
    CheckAlpha(R9);
}

void VertexJitCompiler::EmitColor5551() {
    X64Emitter &e = *emit_;
    // Red, green and blue are first placed at the bottom of their own bytes, so one set of shifts
    // can widen all three. Example: a channel of 21 (10101) becomes 10101101, which is 173.
    e.MOVZX(32, 16, RAX, Src(decoder_->colorAt));
    // R9D = 000BBBBB 000GGGGG 000RRRRR.
    e.MOV(32, R(R9), R(RAX));
    e.AND(32, R(R9), Imm32(0x1F));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0x3E0));
    e.SHL(32, R(R10), Imm8(3));
    e.OR(32, R(R9), R(R10));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0x7C00));
    e.SHL(32, R(R10), Imm8(6));
    e.OR(32, R(R9), R(R10));
    // Widen each channel by repeating its top three bits below it.
    e.MOV(32, R(R10), R(R9));
    e.SHR(32, R(R10), Imm8(2));
    // Removes the bits that the shift pushed from one channel into the byte below it.
    e.AND(32, R(R10), Imm32(0x070707));
    e.SHL(32, R(R9), Imm8(3));
    e.OR(32, R(R9), R(R10));
    // Alpha: bit 15 set gives 0xFF000000, clear gives 0.
    e.SHR(32, R(RAX), Imm8(15));
    // Turns the bit into a mask without a branch: 1 becomes 0 and 0 becomes 0xFFFFFFFF, and the
    // XOR and AND then give 0xFF000000 or 0.
    e.SUB(32, R(RAX), Imm8(1));
    e.XOR(32, R(RAX), Imm32(0xFF000000u));
    e.AND(32, R(RAX), Imm32(0xFF000000u));
    e.OR(32, R(R9), R(RAX));
    e.MOV(32, Dst(decoder_->layout.color0Offset), R(R9));
    CheckAlpha(R9);
}

void VertexJitCompiler::EmitColor565() {
    X64Emitter &e = *emit_;
    e.MOVZX(32, 16, RAX, Src(decoder_->colorAt));
    // Red in bits 0-4, blue in 16-20, both widened to eight bits together.
    e.MOV(32, R(R9), R(RAX));
    e.AND(32, R(R9), Imm32(0x1F));
    e.MOV(32, R(R10), R(RAX));
    e.AND(32, R(R10), Imm32(0xF800));
    e.SHL(32, R(R10), Imm8(5));
    e.OR(32, R(R9), R(R10));
    e.MOV(32, R(R10), R(R9));
    e.SHL(32, R(R9), Imm8(3));
    e.SHR(32, R(R10), Imm8(2));
    e.OR(32, R(R9), R(R10));
    // Cuts off the blue bits that the right shift moved into the green byte, which is filled in
    // separately below. Alpha is then set to 255, so this format needs no alpha check.
    e.AND(32, R(R9), Imm32(0xFF00FF));
    e.OR(32, R(R9), Imm32(0xFF000000u));
    // Green: six bits moved to 10-15, then their top two bits repeated below.
    e.SHL(32, R(RAX), Imm8(5));
    e.AND(32, R(RAX), Imm32(0xFC00));
    e.MOV(32, R(R10), R(RAX));
    e.SHR(32, R(R10), Imm8(6));
    e.OR(32, R(RAX), R(R10));
    // Drops the copied green bits that fell below bit 8, into red's byte. Example: 0x07E0 gives
    // 0xFC00, then 0xFFF0 after the OR, and 0xFF00 here.
    e.AND(32, R(RAX), Imm32(0xFF00));
    e.OR(32, R(R9), R(RAX));
    e.MOV(32, Dst(decoder_->layout.color0Offset), R(R9));
}

// XMM1 holds the four channels as floats; CVTPS2DQ rounds to nearest.
void VertexJitCompiler::StoreMorphColor(bool checkAlpha) {
    X64Emitter &e = *emit_;
    e.CVTPS2DQ(XMM1, R(XMM1));
    // The two packs clamp as well as narrow, which matters because morph weights can push a sum
    // out of range: 300 ends up as 255 and -5 as 0.
    e.PACKSSDW(XMM1, R(XMM1));
    e.PACKUSWB(XMM1, R(XMM1));
    e.MOVD_xmm(R(RAX), XMM1);
    // Formats with alpha have the blended value tested, after rounding and clamping. Otherwise
    // alpha is forced to 255 and the flag needs no update.
    if (checkAlpha)
        CheckAlpha(RAX);
    else
        e.OR(32, R(RAX), Imm32(0xFF000000u));
    e.MOV(32, Dst(decoder_->layout.color0Offset), R(RAX));
}

void VertexJitCompiler::EmitColor8888Morph() {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    e.PXOR(XMM1, R(XMM1));
    for (int n = 0; n < d.morphTargets; n++) {
        e.MOVD_xmm(XMM2, Src(d.colorAt + n * d.targetSize));
        ZeroExtendBytes(XMM2);
        e.CVTDQ2PS(XMM2, R(XMM2));
        e.MOVSS(XMM3, M(&geDerived.morphWeights[n]));
        e.SHUFPS(XMM3, R(XMM3), 0);
        e.MULPS(XMM2, R(XMM3));
        e.ADDPS(XMM1, R(XMM2));
    }
    StoreMorphColor(true);
}

// Sum over the targets of (weight * channel field) * scale, the steps' order of operations.
void VertexJitCompiler::PackedColorMorph(const void *mask, const void *fieldScale, const void *scale) {
    X64Emitter &e = *emit_;
    const GeVertexDecoder &d = *decoder_;
    e.PXOR(XMM1, R(XMM1));
    for (int n = 0; n < d.morphTargets; n++) {
        e.MOVZX(32, 16, RAX, Src(d.colorAt + n * d.targetSize));
        e.MOVD_xmm(XMM2, R(RAX));
        // Puts the same 16-bit colour in all four lanes, so that one mask can pick a different
        // channel in each. The lanes remain below 65536 and convert to float exactly.
        e.PSHUFD(XMM2, R(XMM2), 0);
        e.PAND(XMM2, M(mask));
        e.CVTDQ2PS(XMM2, R(XMM2));
        e.MULPS(XMM2, M(fieldScale));
        e.MOVSS(XMM3, M(&geDerived.morphWeights[n]));
        e.SHUFPS(XMM3, R(XMM3), 0);
        // Example for 4444: alpha 0xF000 becomes 15, a weight of 0.5 makes it 7.5, and 7.5 * 17 =
        // 127.5. If the other targets add nothing, StoreMorphColor rounds that to the even value
        // 128 under the default rounding mode.
        e.MULPS(XMM2, R(XMM3));
        e.MULPS(XMM2, M(scale));
        e.ADDPS(XMM1, R(XMM2));
    }
}

void VertexJitCompiler::EmitColor4444Morph() {
    PackedColorMorph(&mask4444, &field4444, &by17);
    StoreMorphColor(true);
}

void VertexJitCompiler::EmitColor5551Morph() {
    PackedColorMorph(&mask5551, &field5551, &scale5551);
    StoreMorphColor(true);
}

void VertexJitCompiler::EmitColor565Morph() {
    PackedColorMorph(&mask565, &field565, &scale565);
    // The alpha lane is zero for this format, so it is filled in as opaque instead of being
    // checked.
    StoreMorphColor(false);
}
