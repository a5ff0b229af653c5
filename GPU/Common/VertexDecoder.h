#pragma once

// Converts guest vertices, whose layout one 24-bit vertex type word describes, into a host
// layout the backends and the software transform use directly. All format decisions are made
// once in Configure: decoding runs a short list of steps per vertex (or a routine generated
// from that list) without branching on formats.

#include <cstddef>
#include <cstdint>

// Fields of the vertex type word (data of command 0x12).
namespace GeVtype {
constexpr uint32_t TcShift = 0, TcMask = 3u << 0;
constexpr uint32_t ColShift = 2, ColMask = 7u << 2;
constexpr uint32_t NrmShift = 5, NrmMask = 3u << 5;
constexpr uint32_t PosShift = 7, PosMask = 3u << 7;
constexpr uint32_t WeightShift = 9, WeightMask = 3u << 9;
constexpr uint32_t IdxShift = 11, IdxMask = 3u << 11;
constexpr uint32_t WeightCountShift = 14, WeightCountMask = 7u << 14;
constexpr uint32_t MorphCountShift = 18, MorphCountMask = 7u << 18;
constexpr uint32_t Through = 1u << 23;

// Component format values.
constexpr uint32_t Fmt8 = 1, Fmt16 = 2, FmtFloat = 3;
constexpr uint32_t Col565 = 4, Col5551 = 5, Col4444 = 6, Col8888 = 7;
constexpr uint32_t Idx8 = 1, Idx16 = 2, Idx32 = 3;
}  // namespace GeVtype

enum DecodedFormat : uint8_t {
    DecFmtNone = 0,
    DecFmtFloat1, DecFmtFloat2, DecFmtFloat3, DecFmtFloat4,
    DecFmtS8x3,
    DecFmtS16x3,
    DecFmtU8x1, DecFmtU8x2, DecFmtU8x3, DecFmtU8x4,
    DecFmtU16x1, DecFmtU16x2, DecFmtU16x3, DecFmtU16x4,
    DecFmtU8x2Raw,
    DecFmtU16x2Raw,
};

// Bytes a decoded component of this format takes; 0 for None and unused values.
int DecodedFormatSize(int format);

struct DecodedVertexLayout {
    uint8_t weight0Format, weight0Offset;
    uint8_t weight1Format, weight1Offset;
    uint8_t uvFormat, uvOffset;
    uint8_t color0Format, color0Offset;
    uint8_t color1Format, color1Offset;  // never produced
    uint8_t normalFormat, normalOffset;
    uint8_t posFormat, posOffset;
    uint16_t stride;
};
static_assert(sizeof(DecodedVertexLayout) == 16);

struct VertexDecoderOptions {
    bool expandUvToFloat = false;
    bool expandWeightsToFloat = false;
    bool expandS8NormalsToFloat = false;
};

class GeVertexDecoder;

// A generated routine decodes count vertices from source to decoded in one call.
using VertexDecodeRoutine = void (*)(const uint8_t *source, uint8_t *decoded, int count);

// The code generator's cache; the generator implements it. A null result means "use the steps".
class VertexDecoderJitCache {
public:
    virtual ~VertexDecoderJitCache() = default;
    virtual VertexDecodeRoutine Compile(const GeVertexDecoder &decoder, int32_t *routineSize) = 0;
};

// Scratch of the vertex being decoded: the skinning weight steps compute it from the bone
// matrices, the skinning normal and position steps apply it. 4x3, rows as the GE stores them.
extern float skinningMatrix[12];
// When set (by the core's start-up only), 16-bit texture coordinates count twice their value.
extern bool doubleTexCoords;

class GeVertexDecoder {
public:
    // A step decodes one component of the vertex at readPtr into writePtr. Steps are told
    // apart by identity (the code generator maps each to its own emitter).
    using Step = void (GeVertexDecoder::*)() const;

    GeVertexDecoder() = default;

    // jitCache may be null (no code generation).
    void Configure(uint32_t vertexType, const VertexDecoderOptions &options,
                   VertexDecoderJitCache *jitCache);
    // Decodes guest vertices lower..upper (inclusive) into output, vertex lower first.
    void DecodeVertexRange(uint8_t *output, const uint8_t *vertices, int lower, int upper);

    const DecodedVertexLayout &GetLayout() const { return layout; }
    int VertexSize() const { return vertexSize; }

    // Steps (the names are part of the code generator's contract).
    void WeightStepU8() const;
    void WeightStepU16() const;
    void WeightStepFloat() const;
    void WeightStepU8ToFloat() const;
    void WeightStepU16ToFloat() const;
    void WeightStepU8Skin() const;
    void WeightStepU16Skin() const;
    void WeightStepFloatSkin() const;

    void UvStepU8() const;
    void UvStepU16() const;
    void UvStepFloat() const;
    void UvStepU8ToFloat() const;
    void UvStepU16ToFloat() const;
    void UvStepU16Double() const;
    void UvStepU16DoubleToFloat() const;
    void UvStepU16DoubleThroughToFloat() const;
    void UvStepU16Through() const;
    void UvStepU16ThroughToFloat() const;
    void UvStepFloatThrough() const;
    void UvStepU8Morph() const;
    void UvStepU8MorphToFloat() const;
    void UvStepU16Morph() const;
    void UvStepU16MorphToFloat() const;
    void UvStepU16DoubleMorph() const;
    void UvStepU16DoubleMorphToFloat() const;
    void UvStepFloatMorph() const;
    void UvStepU8Prescale() const;
    void UvStepU16Prescale() const;
    void UvStepU16DoublePrescale() const;
    void UvStepFloatPrescale() const;
    void UvStepU8MorphPrescale() const;
    void UvStepU16MorphPrescale() const;
    void UvStepU16DoubleMorphPrescale() const;
    void UvStepFloatMorphPrescale() const;

    // Reserved colour formats take no guest bytes; the decoded colour is still there.
    void ColorStepReserved() const;
    void ColorStep565() const;
    void ColorStep5551() const;
    void ColorStep4444() const;
    void ColorStep8888() const;
    void ColorStep565Morph() const;
    void ColorStep5551Morph() const;
    void ColorStep4444Morph() const;
    void ColorStep8888Morph() const;

    void NormalStepS8() const;
    void NormalStepS16() const;
    void NormalStepFloat() const;
    void NormalStepS8ToFloat() const;
    void NormalStepS8Morph() const;
    void NormalStepS16Morph() const;
    void NormalStepFloatMorph() const;
    void NormalStepS8Skin() const;
    void NormalStepS16Skin() const;
    void NormalStepFloatSkin() const;

    void PosStepS8() const;
    void PosStepS16() const;
    void PosStepFloat() const;
    void PosStepS8Morph() const;
    void PosStepS16Morph() const;
    void PosStepFloatMorph() const;
    void PosStepS8Skin() const;
    void PosStepS16Skin() const;
    void PosStepFloatSkin() const;
    void PosStepS8Through() const;
    void PosStepS16Through() const;

    uint8_t *writePtr = nullptr;
    const uint8_t *readPtr = nullptr;
    VertexDecodeRoutine routine = nullptr;
    int32_t routineSize = 0;

    Step steps[5] = {};
    int32_t stepCount = 0;
    uint32_t vertexType = 0;
    DecodedVertexLayout layout = {};
    uint8_t isThrough = 0;
    // 16-bit: eight morph targets of 68 bytes make a valid 544-byte vertex.
    uint16_t vertexSize = 0;
    uint16_t targetSize = 0;
    uint8_t weightAt = 0, uvAt = 0, colorAt = 0, normalAt = 0, posAt = 0;
    uint8_t uvKind = 0, colorKind = 0, normalKind = 0, posKind = 0, weightKind = 0, indexKind = 0;
    uint8_t morphTargets = 0, weightCount = 0;

private:
    template <typename T>
    void UvMorph(float out[2]) const;
    template <typename T>
    void NormalMorph(float out[3], float scale) const;
    template <typename T>
    void PosMorph(float out[3], float scale) const;
    template <typename T>
    void WeightsSkin(float scale, bool positiveOnly) const;
    void WriteColorMorph(const float rgba[4], bool trackAlpha) const;
};

// Smallest and largest index of an indexed draw; 0 and count - 1 without indices.
void GetIndexBounds(const void *indices, int count, uint32_t vertexType, uint16_t *lower,
                    uint16_t *upper);
// True when the type has weights that the decoder does not skin.
bool VertexTypeNeedsShaderSkinning(uint32_t vertexType);
int BoneCountForShader(int count);

// Reads the components of one decoded vertex back as plain values.
class Reader {
public:
    Reader(const uint8_t *base, const DecodedVertexLayout &layout, uint32_t vertexType)
        : base_(base), layout_(layout), isThrough_((vertexType & GeVtype::Through) != 0) {}

    void Position(float pos[3]) const;
    void Normal(float nrm[3]) const;
    void TexCoord(float uv[2]) const;
    void Color0(uint8_t color[4]) const;
    void Weights(float weights[8]) const;

private:
    const uint8_t *base_;
    const DecodedVertexLayout &layout_;
    bool isThrough_;
};
