#pragma once

// Generates one x86-64 routine per vertex decoder that runs the decoder's steps for a whole
// vertex range in a loop and writes the same decoded layout. A decoder that uses a step with no
// generated form, or that meets a full code space, gets no routine and keeps its steps.
// Processors without SSE4.1 get SSE2 sequences in its place.

#include <cstddef>
#include <cstdint>

#include "GPU/Common/VertexDecoder.h"
#include "GPU/Common/x64Emitter.h"

class VertexJitCompiler : public VertexDecoderJitCache {
public:
    // The largest routine any vertex type can produce fits well within this.
    static constexpr size_t kMaxRoutineBytes = 8192;

    explicit VertexJitCompiler(size_t codeSpaceBytes = 1 << 20,
                               X64CodeSpace::Protection protection = X64CodeSpace::Protection::Auto);

    // False when no executable memory within reach of the program's data could be had.
    bool Ready() const { return ready_; }
    VertexDecodeRoutine Compile(const GeVertexDecoder &decoder, int32_t *routineSize) override;

    X64CodeSpace &CodeSpace() { return space_; }

    // Emitters, one per step family.
    void EmitWeightsU8();
    void EmitWeightsU16();
    void EmitWeightsU8ToFloat();
    void EmitWeightsU16ToFloat();
    void EmitWeightsFloat();
    void EmitWeightsU8Skin();
    void EmitWeightsU16Skin();
    void EmitWeightsFloatSkin();
    void EmitUvU8();
    void EmitUvU16();
    void EmitUvU8ToFloat();
    void EmitUvU16ToFloat();
    void EmitUvFloat();
    void EmitUvU16Double();
    void EmitUvU8Prescale();
    void EmitUvU16Prescale();
    void EmitUvFloatPrescale();
    void EmitUvU8MorphToFloat();
    void EmitUvU16MorphToFloat();
    void EmitUvFloatMorph();
    void EmitUvU8MorphPrescale();
    void EmitUvU16MorphPrescale();
    void EmitUvFloatMorphPrescale();
    void EmitUvU16Through();
    void EmitUvU16ThroughToFloat();
    void EmitNormalS8();
    void EmitNormalS8ToFloat();
    void EmitNormalS16();
    void EmitNormalFloat();
    void EmitNormalS8Skin();
    void EmitNormalS16Skin();
    void EmitNormalFloatSkin();
    void EmitColor8888();
    void EmitColor4444();
    void EmitColor565();
    void EmitColor5551();
    void EmitPosS8Through();
    void EmitPosS16Through();
    void EmitPosFloat();
    void EmitPosS8();
    void EmitPosS16();
    void EmitPosS8Skin();
    void EmitPosS16Skin();
    void EmitPosFloatSkin();
    void EmitNormalS8Morph();
    void EmitNormalS16Morph();
    void EmitNormalFloatMorph();
    void EmitPosS8Morph();
    void EmitPosS16Morph();
    void EmitPosFloatMorph();
    void EmitColor8888Morph();
    void EmitColor4444Morph();
    void EmitColor565Morph();
    void EmitColor5551Morph();

private:
    void LoadS8AsFloat(int srcOff);
    void LoadS16AsFloat(int srcOff);
    void EmitIntegerWeightsSkin(int weightBytes);
    void LoadU8AsFloat(int srcOff, int bits);
    void LoadU16AsFloat(int srcOff, int bits);
    void ZeroExtendBytes(X64Reg reg);
    void ZeroExtendWords(X64Reg reg);
    void SignExtendBytes(X64Reg reg);
    void SignExtendWords(X64Reg reg);
    void Store3(int dstOff, X64Reg reg);
    void Morph3(int srcOff, int dstOff, int bytes);
    void MorphUv(int bits);
    void PrescaleAndStore();
    void AccumulateBone(int bone, X64Reg weight);
    void WriteSkinned(int dstOff, bool isPosition);
    void CopyWords32(int srcOff, int dstOff, int count);
    void UpdateBound(X64Reg reg, X64Cond skipIf, uint16_t *bound);
    void CheckAlpha(X64Reg reg);
    void PackedColorMorph(const void *mask, const void *fieldScale, const void *scale);
    void StoreMorphColor(bool checkAlpha);

    X64CodeSpace space_;
    X64Emitter *emit_ = nullptr;
    const GeVertexDecoder *decoder_ = nullptr;
    bool ready_ = false;
    bool sse41_ = false;
};
