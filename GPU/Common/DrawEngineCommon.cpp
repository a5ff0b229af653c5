/*
 * Finds or creates vertex decoders, turns guest vertices into float control points and tests a set
 * of points against the view frustum. Decoders are cached by vertex type and UV generation mode,
 * and both the conversion and the test draw on that cache. The test reduces its points to packed
 * x, y, z floats, with shortcuts for three position-only formats and the conversion for the rest,
 * then compares them with planes taken from the current matrices. Matrices, material colour and UV
 * mode come from the GE registers at the time of the call, so these must be up to date first.
 */
#include "GPU/Common/DrawEngineCommon.h"

#include <cstring>

#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"
#include "framework/math/MatrixMath.h"

namespace {

constexpr uint8_t kCmdMaterialAmbient = 0x55;
constexpr uint8_t kCmdMaterialAlpha = 0x58;

// A 4x3 GE matrix as 4x4 with the last column (0, 0, 0, 1).
void Widen4x3(float out[16], const float in[12]) {
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 3; c++)
            out[4 * r + c] = in[3 * r + c];
        out[4 * r + 3] = r == 3 ? 1.0f : 0.0f;
    }
}

// Treats the point as a row vector, so m[9] to m[11] hold the translation.
void Transform4x3(float out[3], const float in[3], const float *m) {
    out[0] = m[0] * in[0] + m[3] * in[1] + m[6] * in[2] + m[9];
    out[1] = m[1] * in[0] + m[4] * in[1] + m[7] * in[2] + m[10];
    out[2] = m[2] * in[0] + m[5] * in[1] + m[8] * in[2] + m[11];
}

// Leaves out the translation, since a normal is a direction; the result is not brought back to
// unit length.
void Transform3x3(float out[3], const float in[3], const float *m) {
    out[0] = m[0] * in[0] + m[3] * in[1] + m[6] * in[2];
    out[1] = m[1] * in[0] + m[4] * in[1] + m[7] * in[2];
    out[2] = m[2] * in[0] + m[5] * in[1] + m[8] * in[2];
}

}  // namespace

// The mode sits above the type bits: type 0x000180 under mode 1 becomes 0x01000180. The same
// vertex type under another mode therefore gets a decoder of its own.
VertexTypeId VertexTypeIdFor(uint32_t vertexType) {
    return (vertexType & 0xFFFFFF) | ((geRegisters.cmd[GeCmd::TexMapMode] & 3) << 24);
}

void FrustumPlanesFromMatrix(const float m[16], FrustumPlane planes[6]) {
    // Plane k: column 3 plus or minus column j, component by component.
    static constexpr int kColumn[6] = {0, 0, 1, 1, 2, 2};
    static constexpr float kSign[6] = {-1.0f, 1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
    for (int p = 0; p < 6; p++) {
        // Clip w is the point times column 3 and clip x the point times column 0, so w - x is the
        // point times their difference. An identity matrix makes plane 0 (-1, 0, 0, 1), which puts
        // x = 2 outside with -1. The planes are not normalised, so only the sign of a result is
        // meaningful.
        float v[4];
        for (int k = 0; k < 4; k++)
            v[k] = m[4 * k + 3] + kSign[p] * m[4 * k + kColumn[p]];
        planes[p] = {v[0], v[1], v[2], v[3]};
    }
}

uint32_t NormalizeControlPoints(PatchVertex *out, uint8_t *decodeScratch, const uint8_t *vertices,
                                GeVertexDecoder *decoder, int lower, int upper,
                                uint32_t vertexType) {
    using namespace GeVtype;
    decoder->DecodeVertexRange(decodeScratch, vertices, lower, upper);
    const DecodedVertexLayout &layout = decoder->GetLayout();
    // Vertices without a colour take the material's: red is the lowest byte of the ambient
    // register, and alpha comes from a register of its own.
    const uint32_t ambient = geRegisters.cmd[kCmdMaterialAmbient];
    const uint8_t defaultColor[4] = {static_cast<uint8_t>(ambient), static_cast<uint8_t>(ambient >> 8),
                                     static_cast<uint8_t>(ambient >> 16),
                                     static_cast<uint8_t>(geRegisters.cmd[kCmdMaterialAlpha])};
    const bool hasUv = (vertexType & TcMask) != 0;
    const bool hasColor = (vertexType & ColMask) != 0;
    const bool hasNormal = (vertexType & NrmMask) != 0;
    // With software skinning on, the decoded position is taken as final; blending again here would
    // apply the bones twice.
    const bool skin = !g_Config.bSoftwareSkinning && (vertexType & WeightMask) != 0;
    // The field stores the count minus one, so 3 means four weights.
    const int weightCount = static_cast<int>((vertexType & WeightCountMask) >> WeightCountShift) + 1;

    // The scratch starts at vertex lower while out is indexed from 0: with lower = 10, the first
    // decoded record goes to out[10].
    const uint8_t *decoded = decodeScratch;
    for (int i = lower; i <= upper; i++, decoded += layout.stride) {
        const Reader reader(decoded, layout, vertexType);
        PatchVertex &pv = out[i];
        if (hasColor)
            reader.Color0(pv.color);
        else
            std::memcpy(pv.color, defaultColor, 4);

        float nrm[3] = {0.0f, 0.0f, 1.0f};
        if (hasNormal)
            reader.Normal(nrm);
        float pos[3];
        reader.Position(pos);

        if (skin) {
            if (hasUv) {
                float uv[2];
                reader.TexCoord(uv);
                pv.u = uv[0];
                pv.v = uv[1];
            }
            float weights[8];
            reader.Weights(weights);
            float p[3] = {}, n[3] = {};
            for (int w = 0; w < weightCount; w++) {
                // The second test catches NaN, which would spoil the whole sum. Zero weights are
                // skipped rather than multiplied, because 0 times an infinite bone entry is NaN as
                // well.
                if (weights[w] == 0.0f || weights[w] != weights[w])
                    continue;
                const float *bone = &geRegisters.boneMatrix[12 * w];
                float tp[3], tn[3];
                Transform4x3(tp, pos, bone);
                Transform3x3(tn, nrm, bone);
                for (int k = 0; k < 3; k++) {
                    p[k] += weights[w] * tp[k];
                    n[k] += weights[w] * tn[k];
                }
            }
            std::memcpy(pv.pos, p, sizeof(p));
            std::memcpy(pv.nrm, n, sizeof(n));
        } else {
            float uv[2] = {0.0f, 0.0f};
            if (hasUv)
                reader.TexCoord(uv);
            pv.u = uv[0];
            pv.v = uv[1];
            std::memcpy(pv.pos, pos, sizeof(pos));
            std::memcpy(pv.nrm, nrm, sizeof(nrm));
        }
    }
    // The weight bits are dropped, so a decoder given this type will not skin the output again.
    return (vertexType & (IdxMask | Through)) | (FmtFloat << TcShift) | (Col8888 << ColShift) |
           (FmtFloat << NrmShift) | (FmtFloat << PosShift);
}

// Allocating up front spares the test from growing its scratch. Each of the two 36-byte-per-point
// areas takes 65536 x 36 = 2,359,296 bytes.
DrawEngineBase::DrawEngineBase()
    : boundsControlPoints_(kMaxControlPoints),
      boundsPositions_(size_t(kMaxControlPoints) * 3),
      boundsDecodeScratch_(kDecodeScratchBytes) {}

DrawEngineBase::~DrawEngineBase() = default;

GeVertexDecoder *DrawEngineBase::DecoderForVertexType(VertexTypeId id) {
    auto it = decoderCache.find(id);
    if (it != decoderCache.end())
        return it->second.get();
    auto decoder = std::make_unique<GeVertexDecoder>();
    decoder->Configure(id, decoderOptions, jitCache);
    // Taken before the move empties the smart pointer. The cache owns the decoder, and since the
    // map holds it by pointer, later insertions do not move it; the result is valid until
    // ClearDecoderCache. Options are read only at Configure, so changing them does not reach
    // decoders already cached.
    GeVertexDecoder *result = decoder.get();
    decoderCache.emplace(id, std::move(decoder));
    return result;
}

uint32_t DrawEngineBase::NormalizeControlPoints(PatchVertex *out, uint8_t *decodeScratch,
                                                const uint8_t *vertices, int lower, int upper,
                                                uint32_t vertexType) {
    GeVertexDecoder *decoder = DecoderForVertexType(VertexTypeIdFor(vertexType));
    // The :: is needed: the unqualified name would find this member instead of the free function.
    return ::NormalizeControlPoints(out, decodeScratch, vertices, decoder, lower, upper,
                                    vertexType);
}

bool DrawEngineBase::BoundsInsideFrustum(const void *points, int count, uint32_t vertexType) {
    const uint8_t *src = static_cast<const uint8_t *>(points);
    const uint32_t type = vertexType & 0xFFFFFF;
    // A refused set counts as visible, so the caller does not take it for something outside the
    // view.
    if (count > kMaxControlPoints) {
        ERROR_LOG(G3D, "Bounding box of %d points refused", count);
        return true;
    }

    const float *positions = boundsPositions_.data();
    float *converted = boundsPositions_.data();
    // The comparison is on the whole type, so a shortcut applies only when position is the sole
    // component and points lie 12, 3 or 6 bytes apart.
    if (type == (GeVtype::FmtFloat << GeVtype::PosShift)) {
        // Used in place when the guest data is aligned, else copied.
        if (reinterpret_cast<uintptr_t>(src) % alignof(float) == 0)
            positions = reinterpret_cast<const float *>(src);
        else
            std::memcpy(converted, src, size_t(count) * 12);
    } else if (type == (GeVtype::Fmt8 << GeVtype::PosShift)) {
        // The signed cast matters: byte 0xC0 is -64 and becomes -0.5, not 1.5.
        for (int i = 0; i < 3 * count; i++)
            converted[i] = static_cast<int8_t>(src[i]) * (1.0f / 128.0f);
    } else if (type == (GeVtype::Fmt16 << GeVtype::PosShift)) {
        for (int i = 0; i < 3 * count; i++) {
            int16_t v;
            std::memcpy(&v, src + 2 * i, 2);
            converted[i] = v * (1.0f / 32768.0f);
        }
    } else {
        GeVertexDecoder *decoder = DecoderForVertexType(VertexTypeIdFor(type));
        // The count limit alone is not enough, since a decoded vertex may be larger than a
        // PatchVertex: 65536 vertices of 40 bytes need 2,621,440 bytes, more than the scratch
        // holds.
        if (size_t(count) * decoder->GetLayout().stride > boundsDecodeScratch_.size()) {
            ERROR_LOG(G3D, "Bounding box of %d points refused", count);
            return true;
        }
        if (count > 0)
            ::NormalizeControlPoints(boundsControlPoints_.data(), boundsDecodeScratch_.data(), src,
                                     decoder, 0, count - 1, type);
        for (int i = 0; i < count; i++)
            std::memcpy(converted + 3 * i, boundsControlPoints_[i].pos, 12);
    }

    float world[16], view[16], worldView[16], m[16];
    Widen4x3(world, geRegisters.worldMatrix);
    Widen4x3(view, geRegisters.viewMatrix);
    MultiplyMatrix4x4(worldView, view, world);
    // Combining all three matrices lets the planes be tested against untransformed points, so no
    // point has to be multiplied.
    MultiplyMatrix4x4(m, geRegisters.projMatrix, worldView);

    FrustumPlane planes[6];
    FrustumPlanesFromMatrix(m, planes);
    for (const FrustumPlane &p : planes) {
        int inside = 0;
        for (int i = 0; i < count; i++) {
            const float *v = positions + 3 * i;
            // A point exactly on a plane counts as inside; a NaN result counts as outside.
            if (p.a * v[0] + p.b * v[1] + p.c * v[2] + p.d >= 0.0f)
                inside++;
        }
        // One plane with nobody inside settles the answer. Points outside different planes do not,
        // so true can also be returned for a box that is not visible. With a count of 0 the first
        // plane already gives false.
        if (inside == 0)
            return false;
    }
    return true;
}
