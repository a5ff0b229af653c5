#pragma once

// Bezier patches and B-spline surfaces of the GE, tessellated on the CPU into PatchVertex
// records with 16-bit triangle, line or point indices.

#include <cstdint>

#include "GPU/Common/DrawEngineCommon.h"

struct Vec3f {
    float x, y, z;
};
struct Vec4f {
    float x, y, z, w;
};

// Patch primitive kind (GE command 0x37 bits 0-1): 0 triangles, 1 lines, 2 and 3 points.
int PatchPrimToGePrim(int patchPrim);

struct BezierPatch {
    const PatchVertex *points[16];  // row by row (v major), 4 per row
    int32_t uOffset;                // 3 x the patch's column
    int32_t vOffset;                // 3 x the patch's row
    int32_t patchIndex;             // row x patches per row + column
    int32_t primitive;
    bool generateNormals;
    bool flipNormals;
};

struct SplineSurface {
    const PatchVertex *const *points;  // countU x countV, row by row
    int32_t tessU, tessV;
    int32_t countU, countV;
    int32_t typeU, typeV;  // bit 0 set: start clamped, bit 1 set: end clamped
    bool generateNormals;
    bool flipNormals;
    int32_t primitive;
};

// n = control points - 1; writes n + 5 knots.
void BuildSplineKnots(int n, int type, float *knots);
// Cubic B-spline weights of span i at t. Coincident knots are not guarded: callers skip any
// weight that is not greater than 0.
void SplineBasis4(int i, float t, const float *knots, float weights[4]);

Vec3f BezierEvaluate3(const Vec3f p[4], float t);
Vec4f BezierEvaluate4(const Vec4f p[4], float t);
Vec3f BezierDerivative3(const Vec3f p[4], float t);

// Each tessellator writes vertices at `vertices` and indices at `indices`, moves `indices` on
// and adds to indexCount; vertexType is the caller's (unnormalised) vertex type word.
void TessellateBezierPatchCoarse(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                                 const BezierPatch &patch, uint32_t vertexType);
void TessellateBezierPatch(PatchVertex *&vertices, uint16_t *&indices, int &indexCount, int tessU,
                           int tessV, const BezierPatch &patch, uint32_t vertexType, int maxVertices);
void TessellateSplineCoarse(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                            const SplineSurface &spline, uint32_t vertexType);
// qualityDivisor 2 for medium quality, 1 for high. Does not advance `vertices`.
void TessellateSpline(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                      const SplineSurface &spline, uint32_t vertexType, int qualityDivisor,
                      int maxVertices);

// Where a draw's tessellation goes. The 16-bit indices can name at most 65536 vertices.
struct PatchOutput {
    PatchVertex *vertices;
    int vertexCapacity;
    uint16_t *indices;
    int indexCapacity;
};

// The tessellation step of the bezier and spline draws: control points are the normalised
// PatchVertex array indexed by vertex index, `indexData` (or null) the guest index list in the
// format of vertexType bits 11-12. Both need countU, countV >= 4. `quality` is
// SplineBezierQuality; outside 0-2 nothing is written. Returns the index count. Draws that
// would not fit the output are cut down (fewer divisions, then fewer patches or quads) rather
// than overrun it or wrap the 16-bit indices.
int TessellateBezierDraw(const PatchOutput &out, const PatchVertex *controlPoints,
                         const void *indexData, int tessU, int tessV, int countU, int countV,
                         int primitive, bool generateNormals, bool flipNormals,
                         uint32_t vertexType, int quality, int maxVertices);
int TessellateSplineDraw(const PatchOutput &out, const PatchVertex *controlPoints,
                         const void *indexData, int tessU, int tessV, int countU, int countV,
                         int typeU, int typeV, int primitive, bool generateNormals,
                         bool flipNormals, uint32_t vertexType, int quality, int maxVertices);

// The normalised type with its index format forced to 16-bit, for the final draw.
inline uint32_t PatchOutputVertexType(uint32_t normalisedType) {
    return (normalisedType & ~(3u << 11)) | (2u << 11);
}
