#pragma once

// The part of a draw engine that every backend shares: the vertex decoders (one per vertex
// type id), the conversion of patch control points into PatchVertex records and the
// bounding-box test. Batching, flushing and submission belong to the backends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "GPU/Common/VertexDecoder.h"

// The tessellator's control point and tessellated vertex.
struct PatchVertex {
    float u, v;
    uint8_t color[4];  // R, G, B, A
    float nrm[3];
    float pos[3];
};
static_assert(sizeof(PatchVertex) == 36);

// The vertex type word's 24 bits OR (UV generation mode << 24).
using VertexTypeId = uint32_t;
VertexTypeId VertexTypeIdFor(uint32_t vertexType);

struct FrustumPlane {
    float a, b, c, d;  // inside: a x + b y + c z + d >= 0
};
// Planes of a row-vector clip matrix (m[4 * row + column]), inside where
// w - x, w + x, w + y, w - y, w + z, w - z are >= 0, in that order.
void FrustumPlanesFromMatrix(const float m[16], FrustumPlane planes[6]);

// Decodes vertices lower..upper and writes out[i] for every vertex index i in that range (the
// array is indexed by vertex index). Skins with the bone matrices when the decoder left the
// weights to the shader. decodeScratch holds (upper - lower + 1) decoded vertices. Returns the
// vertex type describing the output: float UV, 8888 colour, float normal and position.
uint32_t NormalizeControlPoints(PatchVertex *out, uint8_t *decodeScratch, const uint8_t *vertices,
                                GeVertexDecoder *decoder, int lower, int upper,
                                uint32_t vertexType);

class DrawEngineBase {
public:
    // The bounding-box test and the patch code refuse point sets beyond these.
    static constexpr int kMaxControlPoints = 65536;
    static constexpr size_t kDecodeScratchBytes = size_t(kMaxControlPoints) * sizeof(PatchVertex);

    DrawEngineBase();
    virtual ~DrawEngineBase();

    // Supplied by the backends.
    virtual void FlushBatch() = 0;
    virtual void QueuePrimitive(const void *vertices, const uint16_t *indices, int prim,
                                int indexCount, uint32_t vertexType, int *bytesRead) = 0;

    // Created and configured on first use; kept until ClearDecoderCache.
    GeVertexDecoder *DecoderForVertexType(VertexTypeId id);
    void ClearDecoderCache() { decoderCache.clear(); }
    size_t DecoderCount() const { return decoderCache.size(); }

    // NormalizeControlPoints with the decoder of the type under the current UV generation mode.
    uint32_t NormalizeControlPoints(PatchVertex *out, uint8_t *decodeScratch,
                                    const uint8_t *vertices, int lower, int upper,
                                    uint32_t vertexType);

    // False only when every point lies outside one of the six frustum planes of
    // world x view x projection. Points are guest vertices of the given type.
    bool BoundsInsideFrustum(const void *points, int count, uint32_t vertexType);

    // The bezier and spline commands (SplineCommon.cpp): tessellate the control-point grid and
    // queue it as one indexed draw. *bytesRead is the grid's size in guest vertex bytes.
    void DrawBezierPatches(const void *controlPoints, const void *indices, int tessU, int tessV,
                           int countU, int countV, int primitive, bool generateNormals,
                           bool flipNormals, uint32_t vertexType, int *bytesRead);
    void DrawSplineSurface(const void *controlPoints, const void *indices, int tessU, int tessV,
                           int countU, int countV, int typeU, int typeV, int primitive,
                           bool generateNormals, bool flipNormals, uint32_t vertexType,
                           int *bytesRead);

    // The backends' buffer for decoded vertices; not used by the code here.
    uint8_t *decodedBuffer = nullptr;
    // The tessellation output, with the sizes the backend gave them (vertices, indices); a
    // patch draw never writes past them.
    PatchVertex *patchVertexBuffer = nullptr;
    uint16_t *patchIndexBuffer = nullptr;
    int patchVertexCapacity = 0;
    int patchIndexCapacity = 0;

    std::unordered_map<VertexTypeId, std::unique_ptr<GeVertexDecoder>> decoderCache;
    VertexDecoderOptions decoderOptions;
    VertexDecoderJitCache *jitCache = nullptr;

private:
    // Scratch of the bounding-box test, each sized for kMaxControlPoints points; separate from
    // decodedBuffer so that no area can run into another.
    std::vector<PatchVertex> boundsControlPoints_;
    std::vector<float> boundsPositions_;
    std::vector<uint8_t> boundsDecodeScratch_;
    // Normalised control points and their decode scratch for the patch draws, sized like the
    // above; allocated on the first patch draw.
    std::vector<PatchVertex> patchControlPoints_;
    std::vector<uint8_t> patchDecodeScratch_;
    template <typename Tessellate>
    void DrawPatches(const void *controlPoints, const void *indices, int countU, int countV,
                     int primitive, uint32_t vertexType, int *bytesRead, Tessellate tessellate);
};
