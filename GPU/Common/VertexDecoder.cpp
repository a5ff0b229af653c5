/*
 * Decodes guest vertices into a layout the host can draw. Configure turns a vertex type into a
 * list of step functions, one per component, and works out guest offsets and the decoded layout;
 * DecodeVertexRange then runs the list, or a compiled routine, over a range of vertices. Reader
 * turns decoded vertices back into common units. Steps run in the order weights, texture
 * coordinates, colour, normal, position, and software skinning relies on it: the weight step
 * leaves the blended matrix in a global that the later steps read. Some steps also update the UV
 * bounds and the full-alpha flag in geDerived.
 */
#include "GPU/Common/VertexDecoder.h"

#include <algorithm>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

// Blend of the bone matrices for the vertex being decoded, written by the weight skin steps and
// read by the normal and position skin steps. It holds four columns of three: elements 0 to 8 are
// the 3x3 part, 9 to 11 the translation.
float skinningMatrix[12];
// Read by Configure when it picks the texture coordinate step, so a change has no effect on the
// step list of a decoder until it is configured again.
bool doubleTexCoords = false;

namespace {

// Guest vertices need not be aligned in host memory; memcpy compiles to plain loads.
template <typename T>
inline T Load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void Store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Float to integer toward zero, without the undefined result of an out-of-range value.
inline int32_t TruncToInt(float f) {
    // The negated comparison is also true for NaN, which becomes 0. The upper limit is tested as
    // 2^31 because INT32_MAX has no exact float value. In between, 3.9 gives 3 and -3.9 gives -3.
    if (!(f > -2147483648.0f))
        return f != f ? 0 : INT32_MIN;
    if (f >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int32_t>(f);
}

// The negated comparison sends NaN to 0 along with negative values. Fractions are dropped, so
// 254.9 gives 254.
inline uint8_t ClampChannel(float v) {
    if (!(v > 0.0f))
        return 0;
    if (v >= 255.0f)
        return 255;
    return static_cast<uint8_t>(v);
}

// Only ever widens the bounds, so they cover all vertices decoded since their starting values were
// set; nothing in this code narrows them again.
inline void WidenThroughUVBounds(uint16_t u, uint16_t v) {
    geDerived.throughUVMinU = std::min(geDerived.throughUVMinU, u);
    geDerived.throughUVMaxU = std::max(geDerived.throughUVMaxU, u);
    geDerived.throughUVMinV = std::min(geDerived.throughUVMinV, v);
    geDerived.throughUVMaxV = std::max(geDerived.throughUVMaxV, v);
}

// Applies the current texture scale and offset while decoding. Takes coordinates already brought
// to float units and writes 8 bytes, matching DecFmtFloat2.
inline void WritePrescaled(uint8_t *dst, float u, float v) {
    Store<float>(dst, u * geDerived.uScale + geDerived.uOff);
    Store<float>(dst + 4, v * geDerived.vScale + geDerived.vOff);
}

// The matrix is stored by columns, so m[0], m[1], m[2] are what the x input contributes. out must
// not overlap in, because out[0] is written before in[0] is read for the last time.
inline void Transform3x3(float out[3], const float in[3], const float *m) {
    out[0] = m[0] * in[0] + m[3] * in[1] + m[6] * in[2];
    out[1] = m[1] * in[0] + m[4] * in[1] + m[7] * in[2];
    out[2] = m[2] * in[0] + m[5] * in[1] + m[8] * in[2];
}

// The 3x3 part followed by the translation in elements 9 to 11; used for positions, while normals
// go without the translation.
inline void Transform4x3(float out[3], const float in[3], const float *m) {
    Transform3x3(out, in, m);
    out[0] += m[9];
    out[1] += m[10];
    out[2] += m[11];
}

inline void StoreFloat3(uint8_t *dst, const float v[3]) {
    std::memcpy(dst, v, 12);
}

// Reads three consecutive components of type T, sign included, and multiplies each by scale. A
// scale of 1 keeps the guest's units.
template <typename T>
inline void LoadScaled3(float out[3], const uint8_t *src, float scale) {
    for (int i = 0; i < 3; i++)
        out[i] = static_cast<float>(Load<T>(src + i * sizeof(T))) * scale;
}

using Step = GeVertexDecoder::Step;
using D = GeVertexDecoder;

// Entry 0 of each table is never used (a component with format 0 has no step).
constexpr Step wtNative[4] = {nullptr, &D::WeightStepU8, &D::WeightStepU16, &D::WeightStepFloat};
// Float weights need no conversion, so entry 3 is the same step as in the native table.
constexpr Step wtToFloat[4] = {nullptr, &D::WeightStepU8ToFloat, &D::WeightStepU16ToFloat,
                               &D::WeightStepFloat};
// These steps write nothing to the decoded vertex; their result is skinningMatrix, which is why
// Configure gives them no place in the layout.
constexpr Step wtSkin[4] = {nullptr, &D::WeightStepU8Skin, &D::WeightStepU16Skin,
                            &D::WeightStepFloatSkin};

// Configure chooses among the texture coordinate tables by morphing, through mode, doubling and
// output form, then indexes by the guest format: 1 for 8-bit, 2 for 16-bit, 3 for float. The table
// and the decoded format must be chosen together, as each step writes a fixed number of bytes.
constexpr Step uvNative[4] = {nullptr, &D::UvStepU8, &D::UvStepU16, &D::UvStepFloat};
constexpr Step uvToFloat[4] = {nullptr, &D::UvStepU8ToFloat, &D::UvStepU16ToFloat, &D::UvStepFloat};
constexpr Step uvMorph[4] = {nullptr, &D::UvStepU8Morph, &D::UvStepU16Morph, &D::UvStepFloatMorph};
constexpr Step uvMorphToFloat[4] = {nullptr, &D::UvStepU8MorphToFloat, &D::UvStepU16MorphToFloat,
                                    &D::UvStepFloatMorph};
// In all the doubling tables only the 16-bit entry differs from the plain counterpart; 8-bit and
// float coordinates are not doubled.
constexpr Step uvDoubleMorph[4] = {nullptr, &D::UvStepU8Morph, &D::UvStepU16DoubleMorph,
                                   &D::UvStepFloatMorph};
constexpr Step uvDoubleMorphToFloat[4] = {nullptr, &D::UvStepU8MorphToFloat,
                                          &D::UvStepU16DoubleMorphToFloat, &D::UvStepFloatMorph};
constexpr Step uvPrescale[4] = {nullptr, &D::UvStepU8Prescale, &D::UvStepU16Prescale,
                                &D::UvStepFloatPrescale};
constexpr Step uvMorphPrescale[4] = {nullptr, &D::UvStepU8MorphPrescale, &D::UvStepU16MorphPrescale,
                                     &D::UvStepFloatMorphPrescale};
constexpr Step uvDoubleMorphPrescale[4] = {nullptr, &D::UvStepU8MorphPrescale,
                                           &D::UvStepU16DoubleMorphPrescale,
                                           &D::UvStepFloatMorphPrescale};
constexpr Step uvDoublePrescale[4] = {nullptr, &D::UvStepU8Prescale, &D::UvStepU16DoublePrescale,
                                      &D::UvStepFloatPrescale};
constexpr Step uvDouble[4] = {nullptr, &D::UvStepU8, &D::UvStepU16Double, &D::UvStepFloat};
constexpr Step uvDoubleToFloat[4] = {nullptr, &D::UvStepU8ToFloat, &D::UvStepU16DoubleToFloat,
                                     &D::UvStepFloat};
// Through coordinates stay in texels. The 16-bit and float steps of this table also widen the UV
// bounds, the 8-bit step does not.
constexpr Step uvThrough[4] = {nullptr, &D::UvStepU8, &D::UvStepU16Through, &D::UvStepFloatThrough};
constexpr Step uvThroughToFloat[4] = {nullptr, &D::UvStepU8ToFloat, &D::UvStepU16ThroughToFloat,
                                      &D::UvStepFloatThrough};
constexpr Step uvDoubleThrough[4] = {nullptr, &D::UvStepU8, &D::UvStepU16Double,
                                     &D::UvStepFloatThrough};
constexpr Step uvDoubleThroughToFloat[4] = {nullptr, &D::UvStepU8ToFloat,
                                            &D::UvStepU16DoubleThroughToFloat,
                                            &D::UvStepFloatThrough};

// Formats 1 to 3 take no guest bytes but still get a decoded colour, so the layout has the same
// 4-byte slot for every colour format.
constexpr Step colorTable[8] = {nullptr,           &D::ColorStepReserved, &D::ColorStepReserved,
                                &D::ColorStepReserved, &D::ColorStep565,  &D::ColorStep5551,
                                &D::ColorStep4444, &D::ColorStep8888};
constexpr Step colorMorphTable[8] = {nullptr,
                                     &D::ColorStepReserved,
                                     &D::ColorStepReserved,
                                     &D::ColorStepReserved,
                                     &D::ColorStep565Morph,
                                     &D::ColorStep5551Morph,
                                     &D::ColorStep4444Morph,
                                     &D::ColorStep8888Morph};

constexpr Step nrmNative[4] = {nullptr, &D::NormalStepS8, &D::NormalStepS16, &D::NormalStepFloat};
// Configure takes only entry 1 from this table; 16-bit and float normals come from nrmNative
// whatever the options say.
constexpr Step nrmS8ToFloat[4] = {nullptr, &D::NormalStepS8ToFloat, &D::NormalStepS16,
                                  &D::NormalStepFloat};
constexpr Step nrmMorph[4] = {nullptr, &D::NormalStepS8Morph, &D::NormalStepS16Morph,
                              &D::NormalStepFloatMorph};
// Skinned normals come out as three floats whatever the guest format, as do the morphed ones
// above.
constexpr Step nrmSkin[4] = {nullptr, &D::NormalStepS8Skin, &D::NormalStepS16Skin,
                             &D::NormalStepFloatSkin};

constexpr Step posTable[4] = {&D::PosStepS8, &D::PosStepS8, &D::PosStepS16, &D::PosStepFloat};
constexpr Step posMorph[4] = {&D::PosStepS8Morph, &D::PosStepS8Morph, &D::PosStepS16Morph,
                              &D::PosStepFloatMorph};
constexpr Step posSkin[4] = {&D::PosStepS8Skin, &D::PosStepS8Skin, &D::PosStepS16Skin,
                             &D::PosStepFloatSkin};
// Float positions use the ordinary step, since they are copied unscaled in either mode.
constexpr Step posThrough[4] = {&D::PosStepS8Through, &D::PosStepS8Through, &D::PosStepS16Through,
                                &D::PosStepFloat};

// Guest component sizes and alignments by format value.
constexpr uint8_t wtSize[4] = {0, 1, 2, 4};
// Bytes of both coordinates together, while tcAlign below gives the alignment of a single one.
constexpr uint8_t tcSize[4] = {0, 2, 4, 8};
constexpr uint8_t tcAlign[4] = {0, 1, 2, 4};
// Also used as the alignment of a colour; the zeros of the reserved formats make placeSource
// return offset 0.
constexpr uint8_t colSize[8] = {0, 0, 0, 0, 2, 2, 2, 4};
constexpr uint8_t nrmSize[4] = {0, 3, 6, 12};
constexpr uint8_t nrmAlign[4] = {0, 1, 2, 4};
constexpr uint8_t posSize[4] = {3, 3, 6, 12};
constexpr uint8_t posAlign[4] = {1, 1, 2, 4};

// Fixed-point scales: 128 in 8 bits and 32768 in 16 bits stand for 1.0.
constexpr float k1_128 = 1.0f / 128.0f;
constexpr float k1_32768 = 1.0f / 32768.0f;
// Twice k1_32768, which doubles a 16-bit coordinate in the same multiplication that scales it:
// 0x4000 gives 1.0.
constexpr float k1_16384 = 1.0f / 16384.0f;

}  // namespace

// Bytes a decoded component takes, indexed by its format value. All sizes are multiples of 4,
// padding included, which keeps decoded offsets and the stride multiples of 4. Unknown values give
// 0.
int DecodedFormatSize(int format) {
    static constexpr uint8_t sizes[17] = {0, 4, 8, 12, 16, 4, 8, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4};
    return format >= 0 && format < 17 ? sizes[format] : 0;
}

// Weights.

void GeVertexDecoder::WeightStepU8() const {
    const uint8_t *src = readPtr + weightAt;
    uint8_t *dst = writePtr + layout.weight0Offset;
    int i = 0;
    for (; i < weightCount; i++)
        dst[i] = src[i];
    // Clears the rest of the last group of four. Three weights get one zero, five get three, so a
    // group read as four wide holds no stale bytes.
    for (; i & 3; i++)
        dst[i] = 0;
}

// Keeps the guest's 16-bit values and pads with zeros to a multiple of four weights.
void GeVertexDecoder::WeightStepU16() const {
    const uint8_t *src = readPtr + weightAt;
    uint8_t *dst = writePtr + layout.weight0Offset;
    int i = 0;
    for (; i < weightCount; i++)
        Store<uint16_t>(dst + 2 * i, Load<uint16_t>(src + 2 * i));
    for (; i & 3; i++)
        Store<uint16_t>(dst + 2 * i, 0);
}

void GeVertexDecoder::WeightStepFloat() const {
    const uint8_t *src = readPtr + weightAt;
    uint8_t *dst = writePtr + layout.weight0Offset;
    int i = 0;
    for (; i < weightCount; i++)
        Store<float>(dst + 4 * i, Load<float>(src + 4 * i));
    // With five weights the zeros run to byte 32, while the layout ends the weights at 16 + 4 =
    // 20. The weight step therefore has to run first: later steps overwrite those 12 bytes, and
    // the position alone always supplies 12 after the weights.
    for (; i & 3; i++)
        Store<float>(dst + 4 * i, 0.0f);
}

// A guest weight of 128 becomes 1.0 and 255 becomes about 1.99. Nothing is clamped or normalised
// to a sum of 1.
void GeVertexDecoder::WeightStepU8ToFloat() const {
    const uint8_t *src = readPtr + weightAt;
    uint8_t *dst = writePtr + layout.weight0Offset;
    int i = 0;
    for (; i < weightCount; i++)
        Store<float>(dst + 4 * i, src[i] * k1_128);
    for (; i & 3; i++)
        Store<float>(dst + 4 * i, 0.0f);
}

// As for 8-bit weights, with 0x8000 as 1.0; each 2-byte guest weight takes 4 bytes in the decoded
// vertex.
void GeVertexDecoder::WeightStepU16ToFloat() const {
    const uint8_t *src = readPtr + weightAt;
    uint8_t *dst = writePtr + layout.weight0Offset;
    int i = 0;
    for (; i < weightCount; i++)
        Store<float>(dst + 4 * i, Load<uint16_t>(src + 2 * i) * k1_32768);
    for (; i & 3; i++)
        Store<float>(dst + 4 * i, 0.0f);
}

// Adds up the bone matrices, each multiplied by its weight, so that normals and positions need one
// transform only. Two 8-bit weights of 64 contribute half of bone 0 and half of bone 1. The sum is
// used as it comes, without normalising.
template <typename T>
void GeVertexDecoder::WeightsSkin(float scale, bool positiveOnly) const {
    const uint8_t *src = readPtr + weightAt;
    float m[12] = {};
    for (int i = 0; i < weightCount; i++) {
        const T raw = Load<T>(src + i * sizeof(T));
        const float w = static_cast<float>(raw) * scale;
        // Integer weights are skipped at zero. For floats the negated test skips negative values
        // and NaN as well, so one bad weight does not spoil the whole matrix.
        if (positiveOnly ? !(w > 0.0f) : raw == 0)
            continue;
        // Bone i occupies 12 consecutive floats, in the same column order as skinningMatrix.
        const float *bone = &geRegisters.boneMatrix[12 * i];
        for (int j = 0; j < 12; j++)
            m[j] += w * bone[j];
    }
    std::memcpy(skinningMatrix, m, sizeof(m));
}

void GeVertexDecoder::WeightStepU8Skin() const { WeightsSkin<uint8_t>(k1_128, false); }
void GeVertexDecoder::WeightStepU16Skin() const { WeightsSkin<uint16_t>(k1_32768, false); }
void GeVertexDecoder::WeightStepFloatSkin() const { WeightsSkin<float>(1.0f, true); }

// Texture coordinates.

void GeVertexDecoder::UvStepU8() const {
    const uint8_t *src = readPtr + uvAt;
    // Writes a full 32-bit word so that the two padding bytes of the slot are zero instead of
    // leftovers.
    Store<uint32_t>(writePtr + layout.uvOffset, src[0] | (uint32_t(src[1]) << 8));
}

// One 32-bit copy carries both 16-bit coordinates unchanged.
void GeVertexDecoder::UvStepU16() const {
    Store<uint32_t>(writePtr + layout.uvOffset, Load<uint32_t>(readPtr + uvAt));
}

void GeVertexDecoder::UvStepFloat() const {
    std::memcpy(writePtr + layout.uvOffset, readPtr + uvAt, 8);
}

// Scales by 1/128, so 128 becomes 1.0 and the largest coordinate is just under 2.
void GeVertexDecoder::UvStepU8ToFloat() const {
    const uint8_t *src = readPtr + uvAt;
    uint8_t *dst = writePtr + layout.uvOffset;
    Store<float>(dst, src[0] * k1_128);
    Store<float>(dst + 4, src[1] * k1_128);
}

void GeVertexDecoder::UvStepU16ToFloat() const {
    const uint8_t *src = readPtr + uvAt;
    uint8_t *dst = writePtr + layout.uvOffset;
    Store<float>(dst, Load<uint16_t>(src) * k1_32768);
    Store<float>(dst + 4, Load<uint16_t>(src + 2) * k1_32768);
}

// Keeps 16 bits after doubling, so larger values wrap: 0x4000 becomes 0x8000, but 0xC000 becomes
// 0x18000 and is stored as 0x8000.
void GeVertexDecoder::UvStepU16Double() const {
    const uint8_t *src = readPtr + uvAt;
    uint8_t *dst = writePtr + layout.uvOffset;
    Store<uint16_t>(dst, static_cast<uint16_t>(Load<uint16_t>(src) * 2));
    Store<uint16_t>(dst + 2, static_cast<uint16_t>(Load<uint16_t>(src + 2) * 2));
}

// Doubling happens in the scale, in float, so nothing wraps here: 0xC000 gives 3.0.
void GeVertexDecoder::UvStepU16DoubleToFloat() const {
    const uint8_t *src = readPtr + uvAt;
    uint8_t *dst = writePtr + layout.uvOffset;
    Store<float>(dst, Load<uint16_t>(src) * k1_16384);
    Store<float>(dst + 4, Load<uint16_t>(src + 2) * k1_16384);
}

// Through coordinates are doubled but keep texel units: 100 becomes 200.0.
void GeVertexDecoder::UvStepU16DoubleThroughToFloat() const {
    const uint8_t *src = readPtr + uvAt;
    uint8_t *dst = writePtr + layout.uvOffset;
    Store<float>(dst, Load<uint16_t>(src) * 2.0f);
    Store<float>(dst + 4, Load<uint16_t>(src + 2) * 2.0f);
}

// Stores the texel coordinates unchanged and records them in the UV bounds.
void GeVertexDecoder::UvStepU16Through() const {
    const uint8_t *src = readPtr + uvAt;
    const uint16_t u = Load<uint16_t>(src), v = Load<uint16_t>(src + 2);
    Store<uint16_t>(writePtr + layout.uvOffset, u);
    Store<uint16_t>(writePtr + layout.uvOffset + 2, v);
    WidenThroughUVBounds(u, v);
}

// The same bounds update as the native step, with the texel values written as floats and not
// scaled.
void GeVertexDecoder::UvStepU16ThroughToFloat() const {
    const uint8_t *src = readPtr + uvAt;
    const uint16_t u = Load<uint16_t>(src), v = Load<uint16_t>(src + 2);
    Store<float>(writePtr + layout.uvOffset, u);
    Store<float>(writePtr + layout.uvOffset + 4, v);
    WidenThroughUVBounds(u, v);
}

void GeVertexDecoder::UvStepFloatThrough() const {
    const uint8_t *src = readPtr + uvAt;
    const float u = Load<float>(src), v = Load<float>(src + 4);
    Store<float>(writePtr + layout.uvOffset, u);
    Store<float>(writePtr + layout.uvOffset + 4, v);
    // The bounds are 16-bit, so fractions are dropped and only the low 16 bits of the integer
    // count. The floats already written keep their full value.
    WidenThroughUVBounds(static_cast<uint16_t>(TruncToInt(u)), static_cast<uint16_t>(TruncToInt(v)));
}

// Sums the raw coordinates of all morph targets, each times its morph weight. Targets of one
// vertex lie targetSize bytes apart. The result is still in guest units, and the callers scale or
// truncate it.
template <typename T>
void GeVertexDecoder::UvMorph(float out[2]) const {
    const uint8_t *src = readPtr + uvAt;
    float u = 0.0f, v = 0.0f;
    for (int n = 0; n < morphTargets; n++) {
        const float w = geDerived.morphWeights[n];
        u += w * static_cast<float>(Load<T>(src));
        v += w * static_cast<float>(Load<T>(src + sizeof(T)));
        src += targetSize;
    }
    out[0] = u;
    out[1] = v;
}

void GeVertexDecoder::UvStepU8Morph() const {
    float uv[2];
    UvMorph<uint8_t>(uv);
    uint8_t *dst = writePtr + layout.uvOffset;
    // Truncates to an integer and keeps the low 8 bits, so a weighted sum of 300 is stored as 44.
    // The upper half of the word is zero, as in UvStepU8.
    Store<uint32_t>(dst, static_cast<uint8_t>(TruncToInt(uv[0])) |
                             (uint32_t(static_cast<uint8_t>(TruncToInt(uv[1]))) << 8));
}

// Scales the sum without rounding it first, so the fraction a blend produces is kept, unlike in
// the native step.
void GeVertexDecoder::UvStepU8MorphToFloat() const {
    float uv[2];
    UvMorph<uint8_t>(uv);
    Store<float>(writePtr + layout.uvOffset, uv[0] * k1_128);
    Store<float>(writePtr + layout.uvOffset + 4, uv[1] * k1_128);
}

// Fractions of the blend are lost here, because the decoded format stays 16-bit.
void GeVertexDecoder::UvStepU16Morph() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    Store<uint16_t>(writePtr + layout.uvOffset, static_cast<uint16_t>(TruncToInt(uv[0])));
    Store<uint16_t>(writePtr + layout.uvOffset + 2, static_cast<uint16_t>(TruncToInt(uv[1])));
}

void GeVertexDecoder::UvStepU16MorphToFloat() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    Store<float>(writePtr + layout.uvOffset, uv[0] * k1_32768);
    Store<float>(writePtr + layout.uvOffset + 4, uv[1] * k1_32768);
}

// Doubles before truncating: a blended 100.5 gives 201, where doubling afterwards would give 200.
void GeVertexDecoder::UvStepU16DoubleMorph() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    Store<uint16_t>(writePtr + layout.uvOffset, static_cast<uint16_t>(TruncToInt(uv[0] * 2.0f)));
    Store<uint16_t>(writePtr + layout.uvOffset + 2, static_cast<uint16_t>(TruncToInt(uv[1] * 2.0f)));
}

// The doubling is part of the 1/16384 scale, so the blended fraction is kept too.
void GeVertexDecoder::UvStepU16DoubleMorphToFloat() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    Store<float>(writePtr + layout.uvOffset, uv[0] * k1_16384);
    Store<float>(writePtr + layout.uvOffset + 4, uv[1] * k1_16384);
}

// Float coordinates need no scaling, so this one step serves both the native and the expanded
// layout.
void GeVertexDecoder::UvStepFloatMorph() const {
    float uv[2];
    UvMorph<float>(uv);
    std::memcpy(writePtr + layout.uvOffset, uv, 8);
}

// Goes to float units first, then through the texture scale and offset. The output is two floats
// whatever the guest format.
void GeVertexDecoder::UvStepU8Prescale() const {
    const uint8_t *src = readPtr + uvAt;
    WritePrescaled(writePtr + layout.uvOffset, src[0] * k1_128, src[1] * k1_128);
}

void GeVertexDecoder::UvStepU16Prescale() const {
    const uint8_t *src = readPtr + uvAt;
    WritePrescaled(writePtr + layout.uvOffset, Load<uint16_t>(src) * k1_32768,
                   Load<uint16_t>(src + 2) * k1_32768);
}

// Doubles through the scale before the texture scale and offset apply, so the offset itself is not
// doubled.
void GeVertexDecoder::UvStepU16DoublePrescale() const {
    const uint8_t *src = readPtr + uvAt;
    WritePrescaled(writePtr + layout.uvOffset, Load<uint16_t>(src) * k1_16384,
                   Load<uint16_t>(src + 2) * k1_16384);
}

void GeVertexDecoder::UvStepFloatPrescale() const {
    const uint8_t *src = readPtr + uvAt;
    WritePrescaled(writePtr + layout.uvOffset, Load<float>(src), Load<float>(src + 4));
}

// Blends the targets first and applies scale and offset once to the result; applying them per
// target would multiply the offset by the sum of the morph weights.
void GeVertexDecoder::UvStepU8MorphPrescale() const {
    float uv[2];
    UvMorph<uint8_t>(uv);
    WritePrescaled(writePtr + layout.uvOffset, uv[0] * k1_128, uv[1] * k1_128);
}

void GeVertexDecoder::UvStepU16MorphPrescale() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    WritePrescaled(writePtr + layout.uvOffset, uv[0] * k1_32768, uv[1] * k1_32768);
}

void GeVertexDecoder::UvStepU16DoubleMorphPrescale() const {
    float uv[2];
    UvMorph<uint16_t>(uv);
    WritePrescaled(writePtr + layout.uvOffset, uv[0] * k1_16384, uv[1] * k1_16384);
}

void GeVertexDecoder::UvStepFloatMorphPrescale() const {
    float uv[2];
    UvMorph<float>(uv);
    WritePrescaled(writePtr + layout.uvOffset, uv[0], uv[1]);
}

// Colours, written R, G, B, A.

void GeVertexDecoder::ColorStepReserved() const {
    // Opaque white rather than whatever the buffer held.
    Store<uint32_t>(writePtr + layout.color0Offset, 0xFFFFFFFFu);
}

// Widens each channel by repeating its top bits below, so that full intensity reaches 255: red 31
// gives 248 | 7 = 255 and 16 gives 128 | 4 = 132. The format has no alpha, so the result is opaque
// and the full-alpha flag is left alone.
void GeVertexDecoder::ColorStep565() const {
    const uint16_t c = Load<uint16_t>(readPtr + colorAt);
    const uint32_t r = c & 0x1F, g = (c >> 5) & 0x3F, b = (c >> 11) & 0x1F;
    uint8_t *dst = writePtr + layout.color0Offset;
    dst[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
    dst[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
    dst[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
    dst[3] = 255;
}

// The top bit is the whole alpha: 255 or 0. A single transparent vertex clears vertexFullAlpha,
// and no step sets it again, so it must be set before decoding starts.
void GeVertexDecoder::ColorStep5551() const {
    const uint16_t c = Load<uint16_t>(readPtr + colorAt);
    const uint32_t r = c & 0x1F, g = (c >> 5) & 0x1F, b = (c >> 10) & 0x1F;
    uint8_t *dst = writePtr + layout.color0Offset;
    dst[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
    dst[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
    dst[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
    dst[3] = (c & 0x8000) ? 255 : 0;
    if (dst[3] != 255)
        geDerived.vertexFullAlpha = 0;
}

// Multiplying by 17 repeats the 4 bits in both halves of the byte: 0xF gives 255 and 8 gives 136.
// The lowest nibble is red, the highest alpha.
void GeVertexDecoder::ColorStep4444() const {
    const uint16_t c = Load<uint16_t>(readPtr + colorAt);
    uint8_t *dst = writePtr + layout.color0Offset;
    for (int i = 0; i < 4; i++)
        dst[i] = static_cast<uint8_t>(((c >> (4 * i)) & 0xF) * 17);
    if (dst[3] != 255)
        geDerived.vertexFullAlpha = 0;
}

// The guest word already has R, G, B, A in byte order and is copied as it is; only the alpha byte
// is looked at.
void GeVertexDecoder::ColorStep8888() const {
    const uint32_t c = Load<uint32_t>(readPtr + colorAt);
    Store<uint32_t>(writePtr + layout.color0Offset, c);
    if ((c >> 24) != 255)
        geDerived.vertexFullAlpha = 0;
}

// Takes channels already blended on a 0 to 255 scale. Clamping is needed because morph weights may
// add up to more than 1 or be negative.
void GeVertexDecoder::WriteColorMorph(const float rgba[4], bool trackAlpha) const {
    uint8_t *dst = writePtr + layout.color0Offset;
    for (int i = 0; i < 4; i++)
        dst[i] = ClampChannel(rgba[i]);
    if (trackAlpha && dst[3] != 255)
        geDerived.vertexFullAlpha = 0;
}

void GeVertexDecoder::ColorStep565Morph() const {
    const uint8_t *src = readPtr + colorAt;
    // Alpha starts at 255 and is not blended, so the result is opaque even when the morph weights
    // do not add up to 1.
    float c[4] = {0.0f, 0.0f, 0.0f, 255.0f};
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n];
        const uint16_t v = Load<uint16_t>(src);
        // Scales 5 and 6 bits directly to 0 to 255 in float. Red 31 and red 0 at weights of 0.5
        // each give 127.5, stored as 127.
        c[0] += w * (v & 0x1F) * (255.0f / 31.0f);
        c[1] += w * ((v >> 5) & 0x3F) * (255.0f / 63.0f);
        c[2] += w * ((v >> 11) & 0x1F) * (255.0f / 31.0f);
    }
    WriteColorMorph(c, false);
}

// Alpha is blended like a colour, so two targets with different alpha bits can give a value
// between 0 and 255, which clears the full-alpha flag.
void GeVertexDecoder::ColorStep5551Morph() const {
    const uint8_t *src = readPtr + colorAt;
    float c[4] = {};
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n];
        const uint16_t v = Load<uint16_t>(src);
        c[0] += w * (v & 0x1F) * (255.0f / 31.0f);
        c[1] += w * ((v >> 5) & 0x1F) * (255.0f / 31.0f);
        c[2] += w * ((v >> 10) & 0x1F) * (255.0f / 31.0f);
        c[3] += w * ((v & 0x8000) ? 255.0f : 0.0f);
    }
    WriteColorMorph(c, true);
}

// The factor 17 takes a nibble to the 0 to 255 range, the same mapping as in the unmorphed step.
void GeVertexDecoder::ColorStep4444Morph() const {
    const uint8_t *src = readPtr + colorAt;
    float c[4] = {};
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n];
        const uint16_t v = Load<uint16_t>(src);
        for (int i = 0; i < 4; i++)
            c[i] += w * ((v >> (4 * i)) & 0xF) * 17.0f;
    }
    WriteColorMorph(c, true);
}

// Works on single bytes, so the channel order of the guest is the order of the output.
void GeVertexDecoder::ColorStep8888Morph() const {
    const uint8_t *src = readPtr + colorAt;
    float c[4] = {};
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n];
        for (int i = 0; i < 4; i++)
            c[i] += w * src[i];
    }
    WriteColorMorph(c, true);
}

// Normals.

void GeVertexDecoder::NormalStepS8() const {
    const uint8_t *src = readPtr + normalAt;
    uint8_t *dst = writePtr + layout.normalOffset;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    // The slot is 4 bytes for three components; clearing the last keeps leftovers out of the
    // vertex.
    dst[3] = 0;
}

// Three 16-bit components are padded to 8 bytes, the size the layout reserves. They keep the
// guest's integer form, and Reader::Normal scales them.
void GeVertexDecoder::NormalStepS16() const {
    const uint8_t *src = readPtr + normalAt;
    uint8_t *dst = writePtr + layout.normalOffset;
    std::memcpy(dst, src, 6);
    Store<uint16_t>(dst + 6, 0);
}

void GeVertexDecoder::NormalStepFloat() const {
    std::memcpy(writePtr + layout.normalOffset, readPtr + normalAt, 12);
}

// Used when the host wants no signed-byte normals: -128 becomes -1.0 and 127 becomes about 0.992.
void GeVertexDecoder::NormalStepS8ToFloat() const {
    float n[3];
    LoadScaled3<int8_t>(n, readPtr + normalAt, k1_128);
    StoreFloat3(writePtr + layout.normalOffset, n);
}

// Weighted sum over the morph targets, with the fixed-point scale folded into the weight so that
// it costs one multiplication per target. The result is not brought back to unit length.
template <typename T>
void GeVertexDecoder::NormalMorph(float out[3], float scale) const {
    const uint8_t *src = readPtr + normalAt;
    out[0] = out[1] = out[2] = 0.0f;
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n] * scale;
        for (int i = 0; i < 3; i++)
            out[i] += w * static_cast<float>(Load<T>(src + i * sizeof(T)));
    }
}

// A blend has fractions, so morphed normals are stored as three floats whatever the guest format.
void GeVertexDecoder::NormalStepS8Morph() const {
    float n[3];
    NormalMorph<int8_t>(n, k1_128);
    StoreFloat3(writePtr + layout.normalOffset, n);
}

void GeVertexDecoder::NormalStepS16Morph() const {
    float n[3];
    NormalMorph<int16_t>(n, k1_32768);
    StoreFloat3(writePtr + layout.normalOffset, n);
}

void GeVertexDecoder::NormalStepFloatMorph() const {
    float n[3];
    NormalMorph<float>(n, 1.0f);
    StoreFloat3(writePtr + layout.normalOffset, n);
}

// Uses only the 3x3 part of skinningMatrix, since a direction must not be moved by the
// translation. The matrix belongs to the current vertex only after its weight step has run.
void GeVertexDecoder::NormalStepS8Skin() const {
    float n[3], out[3];
    LoadScaled3<int8_t>(n, readPtr + normalAt, k1_128);
    Transform3x3(out, n, skinningMatrix);
    StoreFloat3(writePtr + layout.normalOffset, out);
}

void GeVertexDecoder::NormalStepS16Skin() const {
    float n[3], out[3];
    LoadScaled3<int16_t>(n, readPtr + normalAt, k1_32768);
    Transform3x3(out, n, skinningMatrix);
    StoreFloat3(writePtr + layout.normalOffset, out);
}

// Float normals go through the same transform unscaled; the result is not normalised.
void GeVertexDecoder::NormalStepFloatSkin() const {
    float n[3], out[3];
    LoadScaled3<float>(n, readPtr + normalAt, 1.0f);
    Transform3x3(out, n, skinningMatrix);
    StoreFloat3(writePtr + layout.normalOffset, out);
}

// Positions, always three floats.

void GeVertexDecoder::PosStepS8() const {
    // Positions are widened to float in every format, so the position of a decoded vertex is
    // always 12 bytes. Here -128 becomes -1.0.
    float p[3];
    LoadScaled3<int8_t>(p, readPtr + posAt, k1_128);
    StoreFloat3(writePtr + layout.posOffset, p);
}

// Model positions are signed fractions: -32768 becomes -1.0 and 16384 becomes 0.5.
void GeVertexDecoder::PosStepS16() const {
    float p[3];
    LoadScaled3<int16_t>(p, readPtr + posAt, k1_32768);
    StoreFloat3(writePtr + layout.posOffset, p);
}

void GeVertexDecoder::PosStepFloat() const {
    std::memcpy(writePtr + layout.posOffset, readPtr + posAt, 12);
}

// The position counterpart of NormalMorph: it starts from zero and adds each target's position
// times its weight, stepping targetSize bytes per target.
template <typename T>
void GeVertexDecoder::PosMorph(float out[3], float scale) const {
    const uint8_t *src = readPtr + posAt;
    out[0] = out[1] = out[2] = 0.0f;
    for (int n = 0; n < morphTargets; n++, src += targetSize) {
        const float w = geDerived.morphWeights[n] * scale;
        for (int i = 0; i < 3; i++)
            out[i] += w * static_cast<float>(Load<T>(src + i * sizeof(T)));
    }
}

// The three morph steps differ in component type and scale only, and each writes floats, so
// DecFmtFloat3 is right for them all.
void GeVertexDecoder::PosStepS8Morph() const {
    float p[3];
    PosMorph<int8_t>(p, k1_128);
    StoreFloat3(writePtr + layout.posOffset, p);
}

void GeVertexDecoder::PosStepS16Morph() const {
    float p[3];
    PosMorph<int16_t>(p, k1_32768);
    StoreFloat3(writePtr + layout.posOffset, p);
}

void GeVertexDecoder::PosStepFloatMorph() const {
    float p[3];
    PosMorph<float>(p, 1.0f);
    StoreFloat3(writePtr + layout.posOffset, p);
}

// Scales to model units before the matrix is applied, because the translation part is in those
// units and must not be scaled along.
void GeVertexDecoder::PosStepS8Skin() const {
    float p[3], out[3];
    LoadScaled3<int8_t>(p, readPtr + posAt, k1_128);
    Transform4x3(out, p, skinningMatrix);
    StoreFloat3(writePtr + layout.posOffset, out);
}

void GeVertexDecoder::PosStepS16Skin() const {
    float p[3], out[3];
    LoadScaled3<int16_t>(p, readPtr + posAt, k1_32768);
    Transform4x3(out, p, skinningMatrix);
    StoreFloat3(writePtr + layout.posOffset, out);
}

// Takes the guest floats as they are and applies the blended matrix, translation included.
void GeVertexDecoder::PosStepFloatSkin() const {
    float p[3], out[3];
    LoadScaled3<float>(p, readPtr + posAt, 1.0f);
    Transform4x3(out, p, skinningMatrix);
    StoreFloat3(writePtr + layout.posOffset, out);
}

// Through positions are screen values, so no fraction scale is applied: a byte of 100 stays 100.0.
void GeVertexDecoder::PosStepS8Through() const {
    float p[3];
    LoadScaled3<int8_t>(p, readPtr + posAt, 1.0f);
    StoreFloat3(writePtr + layout.posOffset, p);
}

void GeVertexDecoder::PosStepS16Through() const {
    const uint8_t *src = readPtr + posAt;
    // x and y are signed, but z is read as unsigned to give the full depth range: the bits 0xFFFF
    // mean 65535.0, not -1.0. Reader::Position later brings z to 0 to 1.
    const float p[3] = {static_cast<float>(Load<int16_t>(src)),
                        static_cast<float>(Load<int16_t>(src + 2)),
                        static_cast<float>(Load<uint16_t>(src + 4))};
    StoreFloat3(writePtr + layout.posOffset, p);
}

// Set-up and decoding.

void GeVertexDecoder::Configure(uint32_t type, const VertexDecoderOptions &options,
                                VertexDecoderJitCache *jitCache) {
    using namespace GeVtype;
    // From here on all state of an earlier configuration is overwritten, so one decoder can be
    // configured repeatedly. Global settings are read now and baked into the step list; changing
    // them later does not affect it.
    vertexType = type;
    isThrough = (type & Through) ? 1 : 0;
    uvKind = static_cast<uint8_t>((type & TcMask) >> TcShift);
    colorKind = static_cast<uint8_t>((type & ColMask) >> ColShift);
    normalKind = static_cast<uint8_t>((type & NrmMask) >> NrmShift);
    posKind = static_cast<uint8_t>((type & PosMask) >> PosShift);
    weightKind = static_cast<uint8_t>((type & WeightMask) >> WeightShift);
    indexKind = static_cast<uint8_t>((type & IdxMask) >> IdxShift);
    // Both counts are stored in the type word as one less than their value, so there is always at
    // least one morph target and one weight. The weight count matters only if weightKind is
    // non-zero.
    morphTargets = static_cast<uint8_t>(((type & MorphCountMask) >> MorphCountShift) + 1);
    weightCount = static_cast<uint8_t>(((type & WeightCountMask) >> WeightCountShift) + 1);
    stepCount = 0;
    vertexSize = 0;
    layout = {};
    weightAt = uvAt = colorAt = normalAt = posAt = 0;

    if (morphTargets == 1) {
        DEBUG_LOG(G3D, "VTYPE: THRU=%i TC=%i COL=%i POS=%i NRM=%i WT=%i NW=%i IDX=%i MC=%i",
                  isThrough, uvKind, colorKind, posKind, normalKind, weightKind, weightCount,
                  indexKind, morphTargets);
    } else {
        static const char kMorphKey[] = "vtypeM";
        if (CompatReport::IsFirstReport(kMorphKey)) {
            DEBUG_LOG(G3D,
                      "VTYPE with morph used: THRU=%i TC=%i COL=%i POS=%i NRM=%i WT=%i NW=%i "
                      "IDX=%i MC=%i",
                      isThrough, uvKind, colorKind, posKind, normalKind, weightKind, weightCount,
                      indexKind, morphTargets);
            CompatReport::SendMessage(
                "VTYPE with morph used: THRU=%i TC=%i COL=%i POS=%i NRM=%i WT=%i NW=%i IDX=%i "
                "MC=%i",
                isThrough, uvKind, colorKind, posKind, normalKind, weightKind, weightCount,
                indexKind, morphTargets);
        }
    }

    const bool morph = morphTargets > 1;
    // Software skinning is used for unmorphed vertices only; with morphing the weights go to the
    // shader. VertexTypeNeedsShaderSkinning must make the same decision from the type word, or
    // skinning would happen twice or not at all.
    const bool skinInDecode = weightKind != 0 && g_Config.bSoftwareSkinning && !morph;
    int biggest = 0;
    // Each component starts at the running size rounded up to its alignment; alignment 0
    // (reserved colours) places it at 0 and takes no bytes.
    auto placeSource = [&](int align) -> uint8_t {
        if (align == 0)
            return 0;
        // Rounds up to a power-of-two alignment: three 8-bit weights end at 3, and a 16-bit
        // texture coordinate then starts at (3 + 1) & ~1 = 4.
        vertexSize = static_cast<uint16_t>((vertexSize + align - 1) & ~(align - 1));
        biggest = std::max(biggest, align);
        return static_cast<uint8_t>(vertexSize);
    };
    int decOff = 0;
    auto placeDecoded = [&](uint8_t &formatField, uint8_t &offsetField, int format) {
        // Appends a component to the decoded vertex. Because each size is a multiple of 4, no
        // alignment step is needed here.
        formatField = static_cast<uint8_t>(format);
        offsetField = static_cast<uint8_t>(decOff);
        decOff += DecodedFormatSize(format);
    };

    if (weightKind) {
        weightAt = 0;
        // Weights come first in the guest vertex, at offset 0, and their element size is also
        // their alignment.
        vertexSize += wtSize[weightKind] * weightCount;
        biggest = wtSize[weightKind];
        if (skinInDecode) {
            steps[stepCount++] = wtSkin[weightKind];
        } else {
            int base;
            if (options.expandWeightsToFloat) {
                steps[stepCount++] = wtToFloat[weightKind];
                base = DecFmtFloat1;
            } else {
                steps[stepCount++] = wtNative[weightKind];
                base = weightKind == Fmt8 ? DecFmtU8x1 : weightKind == Fmt16 ? DecFmtU16x1 : DecFmtFloat1;
            }
            // The first group is always declared four wide, since the weight steps pad with zeros.
            // The arithmetic relies on the one- to four-wide formats having consecutive values:
            // base + 3 is the four-wide one.
            placeDecoded(layout.weight0Format, layout.weight0Offset, base + 3);
            // Weights five to eight form a second group of their exact width: six weights give
            // base + 1, the two-wide format.
            if (weightCount > 4)
                placeDecoded(layout.weight1Format, layout.weight1Offset, base + (weightCount - 5));
        }
    }

    if (uvKind) {
        uvAt = placeSource(tcAlign[uvKind]);
        vertexSize += tcSize[uvKind];
        const uint32_t uvGenMode = geRegisters.cmd[GeCmd::TexMapMode] & 3;
        // Through vertices ignore morphing for texture coordinates and read the first target only.
        const bool single = !morph || isThrough;
        int format;
        const Step *table;
        // Prescaling applies to modes 0 and 3 and not to through vertices, whose texel values must
        // stay raw for the UV bounds. The mode is read now, so a decoder configured under one mode
        // must not be used under another that needs a different step.
        if (g_Config.bPrescaleUVCoords && !isThrough && (uvGenMode == 0 || uvGenMode == 3)) {
            if (doubleTexCoords)
                table = morph ? uvDoubleMorphPrescale : uvDoublePrescale;
            else
                table = morph ? uvMorphPrescale : uvPrescale;
            format = DecFmtFloat2;
        } else if (options.expandUvToFloat) {
            if (single) {
                if (doubleTexCoords)
                    table = isThrough ? uvDoubleThroughToFloat : uvDoubleToFloat;
                else
                    table = isThrough ? uvThroughToFloat : uvToFloat;
            } else {
                table = doubleTexCoords ? uvDoubleMorphToFloat : uvMorphToFloat;
            }
            format = DecFmtFloat2;
        } else {
            if (single) {
                if (doubleTexCoords)
                    table = isThrough ? uvDoubleThrough : uvDouble;
                else
                    table = isThrough ? uvThrough : uvNative;
            } else {
                table = doubleTexCoords ? uvDoubleMorph : uvMorph;
            }
            // The raw formats tell the reader of the layout that through values are texels, not
            // fractions; Reader::TexCoord then leaves out the scaling.
            if (uvKind == Fmt8)
                format = isThrough ? DecFmtU8x2Raw : DecFmtU8x2;
            else if (uvKind == Fmt16)
                format = isThrough ? DecFmtU16x2Raw : DecFmtU16x2;
            else
                format = DecFmtFloat2;
        }
        steps[stepCount++] = table[uvKind];
        placeDecoded(layout.uvFormat, layout.uvOffset, format);
    }

    if (colorKind) {
        // For a reserved colour both calls add nothing: the offset is 0, vertexSize stays as it
        // was, and the step writes a constant.
        colorAt = placeSource(colSize[colorKind]);
        vertexSize += colSize[colorKind];
        steps[stepCount++] = morph ? colorMorphTable[colorKind] : colorTable[colorKind];
        placeDecoded(layout.color0Format, layout.color0Offset, DecFmtU8x4);
    }

    if (normalKind) {
        normalAt = placeSource(nrmAlign[normalKind]);
        vertexSize += nrmSize[normalKind];
        int format;
        // Skinning and morphing exclude each other here, because skinInDecode is false for morphed
        // types.
        if (skinInDecode) {
            steps[stepCount++] = nrmSkin[normalKind];
            format = DecFmtFloat3;
        } else if (morph) {
            steps[stepCount++] = nrmMorph[normalKind];
            format = DecFmtFloat3;
        } else if (normalKind == Fmt8) {
            steps[stepCount++] = options.expandS8NormalsToFloat ? nrmS8ToFloat[1] : nrmNative[1];
            format = options.expandS8NormalsToFloat ? DecFmtFloat3 : DecFmtS8x3;
        } else {
            steps[stepCount++] = nrmNative[normalKind];
            format = normalKind == Fmt16 ? DecFmtS16x3 : DecFmtFloat3;
        }
        placeDecoded(layout.normalFormat, layout.normalOffset, format);
    }

    if (posKind == 0) {
        ERROR_LOG(G3D, "Vertices without position found");
        CompatReport::SendMessage("Vertices without position found");
    }
    // A type without a position is reported and then decoded as 8-bit, so the vertex size and the
    // step list remain valid.
    const int pos = posKind ? posKind : Fmt8;
    posAt = placeSource(posAlign[pos]);
    vertexSize += posSize[pos];
    // Through mode wins over skinning and morphing: the position is the first target's,
    // untransformed.
    if (isThrough)
        steps[stepCount++] = posThrough[pos];
    else if (skinInDecode)
        steps[stepCount++] = posSkin[pos];
    else
        steps[stepCount++] = morph ? posMorph[pos] : posTable[pos];
    placeDecoded(layout.posFormat, layout.posOffset, DecFmtFloat3);

    layout.stride = static_cast<uint16_t>(decOff);

    // Pads a target to its largest alignment so that the next one starts aligned: 22 bytes with a
    // 4-byte component give 24. biggest is at least 1 by now, because the position has been
    // placed.
    targetSize = static_cast<uint16_t>((vertexSize + biggest - 1) & ~(biggest - 1));
    // The morph targets of a vertex follow one another, so three targets of 24 bytes make the
    // distance between vertices 72.
    vertexSize = static_cast<uint16_t>(targetSize * morphTargets);
    DEBUG_LOG(G3D, "SVT : size = %i, aligned to biggest %i", vertexSize, biggest);

    routine = nullptr;
    routineSize = 0;
    // Compiled last, as the compiler is given the finished decoder with its steps and layout. On
    // failure routine stays null and DecodeVertexRange falls back to the steps.
    if (jitCache && g_Config.bVertexDecJit) {
        routine = jitCache->Compile(*this, &routineSize);
        if (!routine) {
            routineSize = 0;
            WARN_LOG(G3D, "Vertex decoder JIT failed! fmt = %08x", vertexType);
        }
    }
}

// Decodes vertices lower to upper, both included, with vertices pointing at vertex 0. Output
// starts with vertex lower: for 10 to 13 four vertices are written and index 10 is found at offset
// 0. Read and write positions are members, so a decoder cannot serve two calls at once.
void GeVertexDecoder::DecodeVertexRange(uint8_t *output, const uint8_t *vertices, int lower,
                                        int upper) {
    readPtr = vertices + static_cast<ptrdiff_t>(lower) * vertexSize;
    writePtr = output;
    const int count = upper - lower + 1;
    if (count <= 0)
        return;
    if (routine) {
        routine(readPtr, writePtr, count);
        return;
    }
    // Components run one after the other within a vertex, never a component across all vertices,
    // because skinningMatrix holds the blend of a single vertex.
    const int n = stepCount;
    for (int v = 0; v < count; v++) {
        for (int i = 0; i < n; i++)
            (this->*steps[i])();
        readPtr += vertexSize;
        writePtr += layout.stride;
    }
}

// Queries.

void GetIndexBounds(const void *indices, int count, uint32_t vertexType, uint16_t *lower,
                    uint16_t *upper) {
    const uint32_t idx = (vertexType & GeVtype::IdxMask) >> GeVtype::IdxShift;
    // With an indexed type and a count of 0 these values survive and are cut to 16 bits: lower is
    // 65535 and upper 0, which DecodeVertexRange sees as an empty range.
    int32_t lo = 0x7FFFFFFF, hi = 0;
    if (idx == GeVtype::Idx8) {
        const uint8_t *p = static_cast<const uint8_t *>(indices);
        for (int i = 0; i < count; i++) {
            lo = std::min<int32_t>(lo, p[i]);
            hi = std::max<int32_t>(hi, p[i]);
        }
    } else if (idx == GeVtype::Idx16) {
        const uint8_t *p = static_cast<const uint8_t *>(indices);
        for (int i = 0; i < count; i++) {
            const uint16_t v = Load<uint16_t>(p + 2 * i);
            lo = std::min<int32_t>(lo, v);
            hi = std::max<int32_t>(hi, v);
        }
    } else if (idx == GeVtype::Idx32) {
        static const char kDecodingKey[] = "indexBounds32";
        static const char kBoundsKey[] = "indexBounds32Bounds";
        if (CompatReport::IsFirstReport(kDecodingKey)) {
            WARN_LOG(G3D, "GetIndexBounds: Decoding 32-bit indexes");
            CompatReport::SendMessage("GetIndexBounds: Decoding 32-bit indexes");
        }
        const uint8_t *p = static_cast<const uint8_t *>(indices);
        for (int i = 0; i < count; i++) {
            const uint32_t full = Load<uint32_t>(p + 4 * i);
            // Only the low 16 bits take part, so 0x10005 counts as vertex 5; such an index is
            // reported but does not stop the scan.
            const uint16_t v = static_cast<uint16_t>(full);
            if (full != v && CompatReport::IsFirstReport(kBoundsKey)) {
                ERROR_LOG(G3D, "GetIndexBounds: Index outside 16-bit range");
                CompatReport::SendMessage("GetIndexBounds: Index outside 16-bit range");
            }
            lo = std::min<int32_t>(lo, v);
            hi = std::max<int32_t>(hi, v);
        }
    } else {
        // Without indices the vertices are used in order, so a count of 4 gives 0 to 3.
        lo = 0;
        hi = count - 1;
    }
    *lower = static_cast<uint16_t>(lo);
    *upper = static_cast<uint16_t>(hi);
}

// The complement of skinInDecode in Configure for types with weights: true when decoded vertices
// still carry their weights. The morph field is zero for a single target, so non-zero means real
// morphing.
bool VertexTypeNeedsShaderSkinning(uint32_t vertexType) {
    const bool hasWeights = (vertexType & GeVtype::WeightMask) != 0;
    const bool morph = (vertexType & GeVtype::MorphCountMask) != 0;
    return hasWeights && (!g_Config.bSoftwareSkinning || morph);
}

// Matches the first weight group, which is decoded as four wide with zero padding: 1 to 3 become
// 4, while 0 and counts from 4 up stay as they are.
int BoneCountForShader(int count) {
    return count >= 1 && count <= 3 ? 4 : count;
}

// Reader.

void Reader::Position(float pos[3]) const {
    const uint8_t *p = base_ + layout_.posOffset;
    switch (layout_.posFormat) {
    case DecFmtFloat3:
        std::memcpy(pos, p, 12);
        // Through depth is a 16-bit quantity: the fraction is dropped, then 0 to 65535 is mapped
        // to 0 to 1. A z of 32768.7 gives 32768 / 65535, and values outside the range are clamped.
        // x and y stay in screen units.
        if (isThrough_)
            pos[2] = std::clamp(static_cast<float>(TruncToInt(pos[2])) * (1.0f / 65535.0f), 0.0f, 1.0f);
        break;
    case DecFmtS8x3:
        if (isThrough_) {
            pos[0] = static_cast<int8_t>(p[0]);
            pos[1] = static_cast<int8_t>(p[1]);
            pos[2] = p[2] * (1.0f / 255.0f);
        } else {
            LoadScaled3<int8_t>(pos, p, k1_128);
        }
        break;
    case DecFmtS16x3:
        if (isThrough_) {
            pos[0] = Load<int16_t>(p);
            pos[1] = Load<int16_t>(p + 2);
            pos[2] = Load<uint16_t>(p + 4) * (1.0f / 65535.0f);
        } else {
            LoadScaled3<int16_t>(pos, p, k1_32768);
        }
        break;
    default: {
        static const char kKey[] = "fmtpos";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported Pos Format %d", layout_.posFormat);
            CompatReport::SendMessage("Reader: Unsupported Pos Format %d", layout_.posFormat);
        }
        pos[0] = pos[1] = pos[2] = 0.0f;
        break;
    }
    }
}

// Integer normals are scaled so that 127 or 32767 means 1.0, unlike the 1/128 and 1/32768 used by
// the float steps. An unknown format is reported and read as zero.
void Reader::Normal(float nrm[3]) const {
    const uint8_t *p = base_ + layout_.normalOffset;
    switch (layout_.normalFormat) {
    case DecFmtFloat3:
        std::memcpy(nrm, p, 12);
        break;
    case DecFmtS8x3:
        LoadScaled3<int8_t>(nrm, p, 1.0f / 127.0f);
        break;
    case DecFmtS16x3:
        LoadScaled3<int16_t>(nrm, p, 1.0f / 32767.0f);
        break;
    default: {
        static const char kKey[] = "fmtnrm";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported Nrm Format %d", layout_.normalFormat);
            CompatReport::SendMessage("Reader: Unsupported Nrm Format %d", layout_.normalFormat);
        }
        nrm[0] = nrm[1] = nrm[2] = 0.0f;
        break;
    }
    }
}

// The scaled and raw formats differ only in the factor: a 16-bit 0x8000 reads as 1.0 when scaled
// and as 32768.0 when raw. Doubled or prescaled coordinates were already adjusted by their step
// and need nothing more.
void Reader::TexCoord(float uv[2]) const {
    const uint8_t *p = base_ + layout_.uvOffset;
    switch (layout_.uvFormat) {
    case DecFmtFloat2:
        std::memcpy(uv, p, 8);
        break;
    case DecFmtU8x2:
        uv[0] = p[0] * k1_128;
        uv[1] = p[1] * k1_128;
        break;
    case DecFmtU16x2:
        uv[0] = Load<uint16_t>(p) * k1_32768;
        uv[1] = Load<uint16_t>(p + 2) * k1_32768;
        break;
    case DecFmtU8x2Raw:
        uv[0] = p[0];
        uv[1] = p[1];
        break;
    case DecFmtU16x2Raw:
        uv[0] = Load<uint16_t>(p);
        uv[1] = Load<uint16_t>(p + 2);
        break;
    default: {
        static const char kKey[] = "fmtuv";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported UV Format %d", layout_.uvFormat);
            CompatReport::SendMessage("Reader: Unsupported UV Format %d", layout_.uvFormat);
        }
        uv[0] = uv[1] = 0.0f;
        break;
    }
    }
}

// Returns R, G, B, A bytes. Float colours are multiplied by 255 and truncated, so 0.5 gives 127;
// an unknown format gives zero in all four channels, alpha included.
void Reader::Color0(uint8_t color[4]) const {
    const uint8_t *p = base_ + layout_.color0Offset;
    switch (layout_.color0Format) {
    case DecFmtU8x4:
        std::memcpy(color, p, 4);
        break;
    case DecFmtFloat4:
        for (int i = 0; i < 4; i++)
            color[i] = static_cast<uint8_t>(TruncToInt(Load<float>(p + 4 * i) * 255.0f));
        break;
    default: {
        static const char kKey[] = "fmtc0_8888";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported C0 Format %d", layout_.color0Format);
            CompatReport::SendMessage("Reader: Unsupported C0 Format %d", layout_.color0Format);
        }
        std::memset(color, 0, 4);
        break;
    }
    }
}

namespace {

// Weights of one decoded weight component into out; false for a format that holds none.
bool ReadWeightGroup(const uint8_t *p, int format, float *out) {
    // The distance from the one-wide format gives the number of weights, so each family's formats
    // must have consecutive values. Only that many entries of out are written.
    if (format >= DecFmtFloat1 && format <= DecFmtFloat4) {
        std::memcpy(out, p, 4 * (format - DecFmtFloat1 + 1));
    } else if (format >= DecFmtU8x1 && format <= DecFmtU8x4) {
        for (int i = 0; i <= format - DecFmtU8x1; i++)
            out[i] = p[i] * k1_128;
    } else if (format >= DecFmtU16x1 && format <= DecFmtU16x4) {
        for (int i = 0; i <= format - DecFmtU16x1; i++)
            out[i] = Load<uint16_t>(p + 2 * i) * k1_32768;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Fills weights 0 to 3 from the first group and those from 4 on from the second. Without a second
// group, or past the end of a narrower one, the caller's values remain, so the array should be
// cleared beforehand.
void Reader::Weights(float weights[8]) const {
    if (!ReadWeightGroup(base_ + layout_.weight0Offset, layout_.weight0Format, weights)) {
        static const char kKey[] = "fmtw0";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported W0 Format %d", layout_.weight0Format);
            CompatReport::SendMessage("Reader: Unsupported W0 Format %d", layout_.weight0Format);
        }
        std::fill(weights, weights + 8, 0.0f);
    }
    // The second group exists only for more than four weights, so its absence is normal and not
    // reported, unlike an unreadable first group.
    if (layout_.weight1Format != DecFmtNone &&
        !ReadWeightGroup(base_ + layout_.weight1Offset, layout_.weight1Format, weights + 4)) {
        static const char kKey[] = "fmtw1";
        if (CompatReport::IsFirstReport(kKey)) {
            ERROR_LOG(G3D, "Reader: Unsupported W1 Format %d", layout_.weight1Format);
            CompatReport::SendMessage("Reader: Unsupported W1 Format %d", layout_.weight1Format);
        }
        std::fill(weights + 4, weights + 8, 0.0f);
    }
}
