/*
 * Tessellates bezier patches and spline surfaces into grids of PatchVertex with 16-bit indices.
 * DrawBezierPatches and DrawSplineSurface each hand a callback to DrawPatches, which converts the
 * control points to one vertex format, lets the callback fill the engine's patch buffers and
 * queues the result as an ordinary primitive. A bezier draw is cut into patches of 4 x 4 points
 * that are evaluated in turn, while a spline is evaluated as one surface. Vertex numbers count
 * from the start of the draw's output, so the draw functions limit the vertex count to what the
 * buffers and 16-bit indices can hold.
 */
#include "GPU/Common/SplineCommon.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "GPU/GPUState.h"
#include "common/CPUDetect.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/MemoryUtil.h"

namespace {

// The three tests read the vertex type as the control points had it: texture format in bits 0-1,
// colour in 2-4, normal in 5-6. They tell which attributes can be interpolated and which must be
// made up.
bool HasTexCoords(uint32_t vertexType) {
    return (vertexType & 3) != 0;
}
bool HasColor(uint32_t vertexType) {
    return ((vertexType >> 2) & 7) != 0;
}
bool HasNormal(uint32_t vertexType) {
    return ((vertexType >> 5) & 3) != 0;
}

Vec3f Sub(const Vec3f &a, const Vec3f &b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3f Cross(const Vec3f &a, const Vec3f &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3f Scale(const Vec3f &a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
// Exact normalisation of the bezier and coarse paths; a zero vector stays zero.
Vec3f Normalized(const Vec3f &a) {
    const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return len > 0.0f ? Vec3f{a.x / len, a.y / len, a.z / len} : a;
}
Vec3f Pos(const PatchVertex &p) {
    return {p.pos[0], p.pos[1], p.pos[2]};
}
void SetNormal(PatchVertex &p, const Vec3f &n) {
    p.nrm[0] = n.x;
    p.nrm[1] = n.y;
    p.nrm[2] = n.z;
}
void SetPos(PatchVertex &p, const Vec3f &v) {
    p.pos[0] = v.x;
    p.pos[1] = v.y;
    p.pos[2] = v.z;
}
// Rounds to nearest with ties to even, the default rounding mode, then limits to a byte. Sums
// slightly above 1 from rounding therefore end at 255 instead of wrapping.
uint8_t ColorByte(float unit) {
    const float v = std::nearbyint(unit * 255.0f);
    return static_cast<uint8_t>(v <= 0.0f ? 0.0f : (v >= 255.0f ? 255.0f : v));
}

// The SSE estimate, good to about 12 bits, which is enough for normals. It returns infinity for 0,
// so callers must handle a zero length themselves.
float ApproxRsqrt(float x) {
    return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}
float SumOfSquares(float x, float y, float z) {
    return x * x + y * y + z * z;
}
// The target attribute compiles just this function for SSE4.1, so it may only be reached after a
// CPU check. In the mask, 7 selects the x, y and z products and 1 puts their sum in the lowest
// lane.
__attribute__((target("sse4.1"))) float SumOfSquaresDp(float x, float y, float z) {
    const __m128 v = _mm_set_ps(0.0f, z, y, x);
    return _mm_cvtss_f32(_mm_dp_ps(v, v, 0x71));
}

// One cell: i0 top-left, i1 top-right, i2 bottom-left, i3 bottom-right.
void EmitCell(uint16_t *&indices, int &indexCount, int primitive, int i0, int i1, int i2, int i3) {
    // For the cell 0, 1, 5, 6 of a grid five vertices wide, triangles get 0,5,1 and 1,5,6. Lines
    // get the pairs 0-5, 1-6 and 1-5: the two sides and the diagonal. Both forms take six indices,
    // which the capacity limits count on.
    indices[0] = static_cast<uint16_t>(i0);
    indices[1] = static_cast<uint16_t>(i2);
    indices[2] = static_cast<uint16_t>(i1);
    if (primitive == 1) {
        indices[3] = static_cast<uint16_t>(i3);
        indices[4] = static_cast<uint16_t>(i1);
        indices[5] = static_cast<uint16_t>(i2);
    } else {
        indices[3] = static_cast<uint16_t>(i1);
        indices[4] = static_cast<uint16_t>(i2);
        indices[5] = static_cast<uint16_t>(i3);
    }
    indices += 6;
    indexCount += 6;
}

// Bernstein weights with the exact end rules (0 or NaN: first point, 1: last).
template <typename V, typename Blend>
V BezierEvaluate(const V p[4], float t, Blend blend) {
    // Returning the points themselves keeps the edges of neighbouring patches exactly equal, so no
    // cracks appear. NaN occurs when a division count is 0 and t is computed as 0 times infinity;
    // the single sample then sits on the first point.
    if (t == 0.0f || std::isnan(t)) {
        return p[0];
    }
    if (t == 1.0f) {
        return p[3];
    }
    const float s = 1.0f - t;
    // The weights add up to 1. At t 0.5 they are 0.125, 0.375, 0.375 and 0.125.
    return blend(s * s * s, s * (3.0f * t) * s, s * (3.0f * t * t), t * t * t);
}

struct Vec2f {
    float x, y;
};
// Captures p by reference; the blend is called before BezierEvaluate returns, so the array
// outlives it.
Vec2f BezierEvaluate2(const Vec2f p[4], float t) {
    return BezierEvaluate(p, t, [&](float a, float b, float c, float d) {
        return Vec2f{a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
                     a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y};
    });
}

}  // namespace

int PatchPrimToGePrim(int patchPrim) {
    // Patch primitive 0 becomes triangles (3), 1 lines (1) and 2 points (0). Other values fall
    // back to points.
    static const int kGePrim[3] = {3, 1, 0};
    return patchPrim >= 0 && patchPrim < 3 ? kGePrim[patchPrim] : 0;
}

// Used in both passes of the patch evaluation: first along a row of control points, then down the
// four row results.
Vec3f BezierEvaluate3(const Vec3f p[4], float t) {
    return BezierEvaluate(p, t, [&](float a, float b, float c, float d) {
        return Vec3f{a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
                     a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y,
                     a * p[0].z + b * p[1].z + c * p[2].z + d * p[3].z};
    });
}

Vec4f BezierEvaluate4(const Vec4f p[4], float t) {
    return BezierEvaluate(p, t, [&](float a, float b, float c, float d) {
        return Vec4f{a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
                     a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y,
                     a * p[0].z + b * p[1].z + c * p[2].z + d * p[3].z,
                     a * p[0].w + b * p[1].w + c * p[2].w + d * p[3].w};
    });
}

// The derivatives of the Bernstein weights, giving an unnormalised tangent. They add up to 0, so
// moving the whole patch leaves it unchanged: at t 0.5 they are -0.75, -0.75, 0.75 and 0.75. At t
// 0 only the first two points count, with -3 and 3.
Vec3f BezierDerivative3(const Vec3f p[4], float t) {
    const float a = -3.0f * (t - 1.0f) * (t - 1.0f);
    const float b = 9.0f * t * t - 12.0f * t + 3.0f;
    const float c = 3.0f * t * (2.0f - 3.0f * t);
    const float d = 3.0f * t * t;
    return {a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
            a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y,
            a * p[0].z + b * p[1].z + c * p[2].z + d * p[3].z};
}

// n is the number of control points less one, and knots needs n + 5 entries. Inner knots are whole
// numbers, one per span. With 5 points (n 4), type 0 gives -3, -2, -1, 0, 1, 2, 3, 4, 5, and type
// 3 gives 0, 0, 0, 0, 1, 2, 2, 2, 2.
void BuildSplineKnots(int n, int type, float *knots) {
    for (int i = 0; i < n + 5; ++i) {
        knots[i] = 0.0f;
    }
    for (int i = 0; i <= n - 2; ++i) {
        knots[3 + i] = static_cast<float>(i);
    }
    // Bit 0 clear keeps the spacing uniform before the start, so the curve begins inside the
    // control mesh. Set, the repeated zeros make it start on the first point.
    if ((type & 1) == 0) {
        knots[0] = -3.0f;
        knots[1] = -2.0f;
        knots[2] = -1.0f;
    }
    // Bit 1 does the same for the end: uniform knots continue past the last span, repeated ones
    // pull the curve onto the last point.
    if ((type & 2) == 0) {
        knots[n + 2] = static_cast<float>(n - 1);
        knots[n + 3] = static_cast<float>(n);
        knots[n + 4] = static_cast<float>(n + 1);
    } else {
        knots[n + 2] = knots[n + 3] = knots[n + 4] = static_cast<float>(n - 2);
    }
}

// Cubic B-spline weights of the four points from i onward, for t within span i, that is between
// k[2] and k[3]. Those two knots are 1 apart for each valid span and every denominator covers that
// interval, so none is zero. The caller must keep i at or below the last span.
void SplineBasis4(int i, float t, const float *knots, float weights[4]) {
    const float *k = knots + i + 1;
    const float f30 = (t - k[0]) / (k[3] - k[0]);
    const float f41 = (t - k[1]) / (k[4] - k[1]);
    const float f52 = (t - k[2]) / (k[5] - k[2]);
    const float f31 = (t - k[1]) / (k[3] - k[1]);
    const float f42 = (t - k[2]) / (k[4] - k[2]);
    const float f32 = (t - k[2]) / (k[3] - k[2]);
    // The four products are shared between the weights, which algebraically add up to 1. With
    // uniform knots, i 0 and t 0, a and b are 1/6 and f32 is 0, giving weights 1/6, 2/3, 1/6 and
    // 0. With the start knots repeated, a is 1 and the first point gets all the weight.
    const float a = (1.0f - f30) * (1.0f - f31);
    const float b = f31 * f41;
    const float c = (1.0f - f41) * (1.0f - f42);
    const float d = f42 * f52;
    weights[0] = a - a * f32;
    weights[1] = 1.0f - a - b + (a + b + c - 1.0f) * f32;
    weights[2] = b + (1.0f - b - c - d) * f32;
    weights[3] = d * f32;
}

// Draws the control mesh itself: nine separate quads of four vertices, so 36 vertices and 54
// indices per patch. Vertices are not shared between quads, because each quad has its own flat
// normal.
void TessellateBezierPatchCoarse(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                                 const BezierPatch &patch, uint32_t vertexType) {
    const float third = 1.0f / 3.0f;
    const bool generateUV = !HasTexCoords(vertexType);
    PatchVertex *out = vertices;
    // Indices count from the start of the draw, so patch p must begin at vertex 36 * p. This holds
    // as long as patches are emitted in order with this function.
    const int base = 36 * patch.patchIndex;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int quad = r * 3 + c;
            PatchVertex *q = out + 4 * quad;
            q[0] = *patch.points[r * 4 + c];
            q[1] = *patch.points[r * 4 + c + 1];
            q[2] = *patch.points[(r + 1) * 4 + c];
            q[3] = *patch.points[(r + 1) * 4 + c + 1];
            if (generateUV) {
                // Generated coordinates cover one unit per patch and run on across the draw.
                // Offsets come in control points, three per patch: in the second patch of a row
                // uOffset is 3, so its middle column starts at 1/3 + 1.
                const float u = static_cast<float>(c) * third + static_cast<float>(patch.uOffset) * third;
                const float v = static_cast<float>(r) * third + static_cast<float>(patch.vOffset) * third;
                for (int k = 0; k < 4; ++k) {
                    q[k].u = (k & 1) ? u + third : u;
                    q[k].v = (k & 2) ? v + third : v;
                }
            }
            if (patch.generateNormals) {
                // The normal of the plane through three corners. The fourth corner is ignored, so
                // a twisted quad is shaded as if it were flat.
                Vec3f n = Normalized(Cross(Sub(Pos(q[1]), Pos(q[0])), Sub(Pos(q[2]), Pos(q[0]))));
                if (patch.flipNormals) {
                    n = Scale(n, -1.0f);
                }
                for (int k = 0; k < 4; ++k) {
                    SetNormal(q[k], n);
                }
            }
            const int i0 = base + 4 * quad;
            EmitCell(indices, indexCount, patch.primitive, i0, i0 + 1, i0 + 2, i0 + 3);
        }
    }
    vertices += 36;
}

void TessellateBezierPatch(PatchVertex *&vertices, uint16_t *&indices, int &indexCount, int tessU,
                           int tessV, const BezierPatch &patch, uint32_t vertexType, int maxVertices) {
    // Halves both directions until the grid fits. TessellateBezierDraw has already applied the
    // same bound, so within a draw this changes nothing and each patch has the same grid size, as
    // the index base below requires.
    while ((tessU + 1) * (tessV + 1) > maxVertices && (tessU > 0 || tessV > 0)) {
        tessU /= 2;
        tessV /= 2;
    }
    const bool hasColor = HasColor(vertexType);
    const bool hasTex = HasTexCoords(vertexType);
    const int rowLength = tessU + 1;
    // Row pass results: 4 rows of (tessU + 1) 16-byte entries each.
    const size_t blockBytes = size_t(4) * rowLength * sizeof(Vec4f);
    // The first pass evaluates the four control rows at each u and stores the results; the second
    // only combines four stored values per vertex. This avoids repeating the row work for each v.
    // Entry r * rowLength + j holds row r at step j.
    Vec4f *rowPos = static_cast<Vec4f *>(AllocateAlignedBlock(blockBytes, 16));
    Vec4f *rowColor = static_cast<Vec4f *>(AllocateAlignedBlock(blockBytes, 16));
    Vec4f *rowTex = static_cast<Vec4f *>(AllocateAlignedBlock(blockBytes, 16));
    Vec4f *rowTangent = static_cast<Vec4f *>(AllocateAlignedBlock(blockBytes, 16));
    if (!rowPos || !rowColor || !rowTex || !rowTangent) {
        // The allocator has already raised its alert; the patch is left out.
        ReleaseAlignedBlock(rowPos);
        ReleaseAlignedBlock(rowColor);
        ReleaseAlignedBlock(rowTex);
        ReleaseAlignedBlock(rowTangent);
        return;
    }

    // A division count of 0 makes this infinite and t NaN. The evaluators then take the first
    // point, and no cell is emitted for such a grid.
    const float invU = 1.0f / static_cast<float>(tessU);
    for (int j = 0; j <= tessU; ++j) {
        const float t = static_cast<float>(j) * invU;
        for (int r = 0; r < 4; ++r) {
            const PatchVertex *const *row = patch.points + 4 * r;
            Vec3f pos[4];
            for (int i = 0; i < 4; ++i) {
                pos[i] = Pos(*row[i]);
            }
            const Vec3f p = BezierEvaluate3(pos, t);
            const int e = r * rowLength + j;
            rowPos[e] = {p.x, p.y, p.z, 0.0f};
            if (hasColor) {
                Vec4f col[4];
                for (int i = 0; i < 4; ++i) {
                    // Colours are interpolated as 0-1 floats and turned back into bytes only after
                    // the second pass, so rounding happens once.
                    const float s = 1.0f / 255.0f;
                    col[i] = {row[i]->color[0] * s, row[i]->color[1] * s, row[i]->color[2] * s,
                              row[i]->color[3] * s};
                }
                rowColor[e] = BezierEvaluate4(col, t);
            }
            if (hasTex) {
                Vec2f uv[4];
                for (int i = 0; i < 4; ++i) {
                    uv[i] = {row[i]->u, row[i]->v};
                }
                const Vec2f q = BezierEvaluate2(uv, t);
                rowTex[e] = {q.x, q.y, 0.0f, 0.0f};
            }
            if (patch.generateNormals) {
                // The u tangent of each row is kept as well. Blending the four tangents down the
                // column gives the surface's u tangent in the second pass.
                const Vec3f d = BezierDerivative3(pos, t);
                rowTangent[e] = {d.x, d.y, d.z, 0.0f};
            }
        }
    }

    const float third = 1.0f / 3.0f;
    const PatchVertex &first = *patch.points[0];
    for (int tileV = 0; tileV <= tessV; ++tileV) {
        const float v = static_cast<float>(tileV) / static_cast<float>(tessV);
        for (int k = 0; k <= tessU; ++k) {
            const float u = static_cast<float>(k) * invU;
            // Row-major order with tessU + 1 vertices per row, which the index loop at the end
            // assumes.
            PatchVertex &out = vertices[tileV * rowLength + k];
            Vec3f pos[4];
            for (int r = 0; r < 4; ++r) {
                const Vec4f &e = rowPos[r * rowLength + k];
                pos[r] = {e.x, e.y, e.z};
            }
            if (patch.generateNormals) {
                Vec3f tan[4];
                for (int r = 0; r < 4; ++r) {
                    const Vec4f &e = rowTangent[r * rowLength + k];
                    tan[r] = {e.x, e.y, e.z};
                }
                // The surface normal is the cross product of the u tangent and the v tangent.
                // Where a patch edge collapses to a point a tangent can be zero, and Normalized
                // then leaves the normal zero rather than NaN.
                Vec3f n = Normalized(Cross(BezierEvaluate3(tan, v), BezierDerivative3(pos, v)));
                SetNormal(out, patch.flipNormals ? Scale(n, -1.0f) : n);
            } else {
                SetNormal(out, {0.0f, 0.0f, 0.0f});
            }
            SetPos(out, BezierEvaluate3(pos, v));
            if (hasTex) {
                Vec2f uv[4];
                for (int r = 0; r < 4; ++r) {
                    const Vec4f &e = rowTex[r * rowLength + k];
                    uv[r] = {e.x, e.y};
                }
                const Vec2f q = BezierEvaluate2(uv, v);
                out.u = q.x;
                out.v = q.y;
            } else {
                // One unit per patch, as in the coarse path: uOffset 3 and u 0.5 give 1.5.
                out.u = static_cast<float>(patch.uOffset) * third + u;
                out.v = static_cast<float>(patch.vOffset) * third + v;
            }
            if (hasColor) {
                Vec4f col[4];
                for (int r = 0; r < 4; ++r) {
                    col[r] = rowColor[r * rowLength + k];
                }
                const Vec4f c = BezierEvaluate4(col, v);
                out.color[0] = ColorByte(c.x);
                out.color[1] = ColorByte(c.y);
                out.color[2] = ColorByte(c.z);
                out.color[3] = ColorByte(c.w);
            } else {
                // Without vertex colours the whole patch takes the colour of its first control
                // point.
                for (int i = 0; i < 4; ++i) {
                    out.color[i] = first.color[i];
                }
            }
        }
    }
    ReleaseAlignedBlock(rowPos);
    ReleaseAlignedBlock(rowColor);
    ReleaseAlignedBlock(rowTex);
    ReleaseAlignedBlock(rowTangent);

    // Counts whole grids of earlier patches. With a 5 x 5 vertex grid, patch 2 starts at index 50.
    const int base = patch.patchIndex * rowLength * (tessV + 1);
    for (int row = 0; row < tessV; ++row) {
        for (int col = 0; col < tessU; ++col) {
            const int i0 = base + row * rowLength + col;
            const int i2 = i0 + rowLength;
            EmitCell(indices, indexCount, patch.primitive, i0, i0 + 1, i2, i2 + 1);
        }
    }
    vertices += rowLength * (tessV + 1);
}

namespace {

// The control mesh, at most maxQuads quads of it (the draw's bound on its output).
void SplineCoarse(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                  const SplineSurface &s, uint32_t vertexType, int maxQuads) {
    // A side with uniform knots does not reach its outermost control points, so that border row or
    // column of the mesh is left out. Open sides keep it.
    const int startU = (s.typeU & 1) ? 0 : 1;
    const int endU = (s.typeU & 2) ? s.countU - 1 : s.countU - 2;
    const int startV = (s.typeV & 1) ? 0 : 1;
    const int endV = (s.typeV & 2) ? s.countV - 1 : s.countV - 2;
    // Spreads the same 0 to countU - 3 range as the fine path over the cells drawn. With 5 points,
    // two uniform ends leave 2 cells and a step of 1; two open ends leave 4 cells and a step of
    // 0.5.
    const float du = static_cast<float>((s.countU - 3.0) / (endU - startU));
    const float dv = static_cast<float>((s.countV - 3.0) / (endV - startV));
    const bool generateUV = !HasTexCoords(vertexType);
    int quads = 0;
    for (int r = startV; r < endV; ++r) {
        for (int c = startU; c < endU; ++c) {
            // Stops between quads, so a limited mesh loses whole cells at its end and never writes
            // part of one. The counter is already one ahead below, hence the quads - 1.
            if (quads++ >= maxQuads) {
                return;
            }
            PatchVertex *q = vertices;
            q[0] = *s.points[r * s.countU + c];
            q[1] = *s.points[r * s.countU + c + 1];
            q[2] = *s.points[(r + 1) * s.countU + c];
            q[3] = *s.points[(r + 1) * s.countU + c + 1];
            if (generateUV) {
                const float u = static_cast<float>(c - startU) * du;
                const float v = static_cast<float>(r - startV) * dv;
                for (int k = 0; k < 4; ++k) {
                    q[k].u = (k & 1) ? u + du : u;
                    q[k].v = (k & 2) ? v + dv : v;
                }
            }
            if (s.generateNormals) {
                // Flat normal from three corners, as for the coarse bezier path; it replaces
                // normals copied from the control points.
                Vec3f n = Normalized(Cross(Sub(Pos(q[1]), Pos(q[0])), Sub(Pos(q[2]), Pos(q[0]))));
                if (s.flipNormals) {
                    n = Scale(n, -1.0f);
                }
                for (int k = 0; k < 4; ++k) {
                    SetNormal(q[k], n);
                }
            }
            // Vertex numbers run from the start of the draw's output.
            const int i0 = 4 * (quads - 1);
            EmitCell(indices, indexCount, s.primitive, i0, i0 + 1, i0 + 2, i0 + 3);
            vertices += 4;
        }
    }
}

// The template flags remove the attribute tests from the inner loops. kNormal, kColor and kTex say
// what the control points supply; kSse4 may be true only on a CPU that has SSE4.1.
template <bool kNormal, bool kColor, bool kTex, bool kSse4>
void SplineEvaluate(PatchVertex *vertices, uint16_t *&indices, int &indexCount,
                    const SplineSurface &s, int qualityDivisor, int maxVertices) {
    // BuildSplineKnots takes the point count less one and fills that plus 5 entries, which is
    // countU + 4.
    std::vector<float> knotsU(s.countU + 4), knotsV(s.countV + 4);
    BuildSplineKnots(s.countU - 1, s.typeU, knotsU.data());
    BuildSplineKnots(s.countV - 1, s.typeV, knotsV.data());

    // Divisions for the whole surface: spans times divisions per span. Five points with tessU 4
    // give 8, and a quality divisor of 2 makes that 4. Counts of 2 or less are not divided, so
    // small surfaces keep their shape.
    int divS = (s.countU - 3) * s.tessU;
    int divT = (s.countV - 3) * s.tessV;
    if (qualityDivisor > 1) {
        if (divS > 2) divS /= qualityDivisor;
        if (divT > 2) divT /= qualityDivisor;
    }
    // Halves both directions until the vertices fit, then restores at least one division each way.
    // The caller must therefore have room for four vertices even at the smallest size.
    while ((divS + 1) * (divT + 1) > maxVertices && (divS > 0 || divT > 0)) {
        divS /= 2;
        divT /= 2;
    }
    divS = std::max(divS, 1);
    divT = std::max(divT, 1);

    // A zero normal stays zero rather than becoming NaN through rsqrt(0) = infinity.
    const auto rsqrtOfSquares = [](float x, float y, float z) {
        float squares;
        if constexpr (kSse4) {
            squares = SumOfSquaresDp(x, y, z);
        } else {
            squares = SumOfSquares(x, y, z);
        }
        return squares > 0.0f ? ApproxRsqrt(squares) : 0.0f;
    };

    const float invS = 1.0f / static_cast<float>(divS);
    const float invT = 1.0f / static_cast<float>(divT);
    const int spansU = s.countU - 3, spansV = s.countV - 3;
    const PatchVertex &first = *s.points[0];
    for (int tileV = 0; tileV <= divT; ++tileV) {
        const float v = std::max(static_cast<float>(spansV) * static_cast<float>(tileV) * invT, 0.0f);
        int iv = static_cast<int>(v);
        // The last sample lies on the end of the last span and would otherwise select a span that
        // does not exist. With 2 spans, v 2.0 uses span 1 at its right end.
        if (iv >= spansV) iv = spansV - 1;
        float wv[4];
        // The v weights depend only on the row, so they are computed once outside the column loop.
        SplineBasis4(iv, v, knotsV.data(), wv);
        const int jjEnd = std::min(s.countV - iv, 4);
        for (int tileU = 0; tileU <= divS; ++tileU) {
            const float u = std::max(static_cast<float>(spansU) * static_cast<float>(tileU) * invS, 0.0f);
            int iu = static_cast<int>(u);
            if (iu >= spansU) iu = spansU - 1;
            float wu[4];
            SplineBasis4(iu, u, knotsU.data(), wu);
            const int iiEnd = std::min(s.countU - iu, 4);

            float pos[3] = {}, nrm[3] = {}, col[4] = {}, tex[2] = {};
            for (int jj = 0; jj < jjEnd; ++jj) {
                for (int ii = 0; ii < iiEnd; ++ii) {
                    const float f = wu[ii] * wv[jj];
                    // Points without influence are skipped. Besides saving work, this keeps an
                    // infinite or NaN coordinate in such a point out of the sums.
                    if (!(f > 0.0f)) {
                        continue;
                    }
                    // The control grid is row-major with countU points per row, and the 4 x 4
                    // block starts at the current span numbers.
                    const PatchVertex &p = *s.points[(iv + jj) * s.countU + iu + ii];
                    for (int c = 0; c < 3; ++c) pos[c] += f * p.pos[c];
                    if constexpr (kNormal) {
                        for (int c = 0; c < 3; ++c) nrm[c] += f * p.nrm[c];
                    }
                    if constexpr (kColor) {
                        for (int c = 0; c < 4; ++c) col[c] += f * (p.color[c] * (1.0f / 255.0f));
                    }
                    if constexpr (kTex) {
                        tex[0] += f * p.u;
                        tex[1] += f * p.v;
                    }
                }
            }
            PatchVertex &out = vertices[tileV * (divS + 1) + tileU];
            for (int c = 0; c < 3; ++c) out.pos[c] = pos[c];
            if constexpr (kNormal) {
                // Blended normals are shorter than unit length, so they are rescaled, with the
                // fast estimate. flipNormals is not applied to them.
                const float scale = rsqrtOfSquares(nrm[0], nrm[1], nrm[2]);
                for (int c = 0; c < 3; ++c) out.nrm[c] = nrm[c] * scale;
            } else {
                // A placeholder for vertices without normals; the pass below overwrites it when
                // normals are to be generated.
                out.nrm[0] = 0.0f;
                out.nrm[1] = 0.0f;
                out.nrm[2] = 1.0f;
            }
            if constexpr (kColor) {
                for (int c = 0; c < 4; ++c) out.color[c] = ColorByte(col[c]);
            } else {
                for (int c = 0; c < 4; ++c) out.color[c] = first.color[c];
            }
            if constexpr (kTex) {
                out.u = tex[0];
                out.v = tex[1];
            } else {
                // One unit per span, the same range as the coarse path: with 2 spans and 8
                // divisions, column 6 gets 1.5.
                out.u = static_cast<float>(tileU) * invS * static_cast<float>(spansU);
                out.v = static_cast<float>(tileV) * invT * static_cast<float>(spansV);
            }
        }
    }

    // Generated normals are made only if the control points have none of their own. This has to be
    // a second pass, because each normal needs the finished positions of its neighbours.
    if constexpr (!kNormal) {
        if (s.generateNormals) {
            const float sign = s.flipNormals ? -1.0f : 1.0f;
            const int stride = divS + 1;
            auto at = [&](int r, int c) { return Pos(vertices[r * stride + c]); };
            for (int r = 0; r <= divT; ++r) {
                for (int c = 0; c <= divS; ++c) {
                    // Differences between the neighbours on both sides. At a border the index is
                    // clamped to the vertex itself, leaving a one-sided difference; length does
                    // not matter as the result is normalised.
                    const Vec3f h = Sub(at(r, std::min(c + 1, divS)), at(r, std::max(c - 1, 0)));
                    const Vec3f w = Sub(at(std::min(r + 1, divT), c), at(std::max(r - 1, 0), c));
                    const Vec3f n = Cross(h, w);
                    const float scale = sign * rsqrtOfSquares(n.x, n.y, n.z);
                    SetNormal(vertices[r * stride + c], Scale(n, scale));
                }
            }
        }
    }

    for (int tileV = 0; tileV < divT; ++tileV) {
        for (int tileU = 0; tileU < divS; ++tileU) {
            const int i0 = tileV * (divS + 1) + tileU;
            // The vertex directly below i0, one row of divS + 1 vertices further on.
            const int i2 = i0 + divS + 1;
            EmitCell(indices, indexCount, s.primitive, i0, i0 + 1, i2, i2 + 1);
        }
    }
}

using SplineEvaluator = void (*)(PatchVertex *, uint16_t *&, int &, const SplineSurface &, int, int);

template <bool kSse4>
SplineEvaluator PickEvaluator(bool normal, bool color, bool tex) {
    // One table per kSse4 value. The entry order must match the index computed below: normal
    // counts 4, colour 2 and texture 1, so normal with texture is entry 5.
    static const SplineEvaluator table[8] = {
        SplineEvaluate<false, false, false, kSse4>, SplineEvaluate<false, false, true, kSse4>,
        SplineEvaluate<false, true, false, kSse4>,  SplineEvaluate<false, true, true, kSse4>,
        SplineEvaluate<true, false, false, kSse4>,  SplineEvaluate<true, false, true, kSse4>,
        SplineEvaluate<true, true, false, kSse4>,   SplineEvaluate<true, true, true, kSse4>,
    };
    return table[(normal ? 4 : 0) | (color ? 2 : 0) | (tex ? 1 : 0)];
}

}  // namespace

void TessellateSplineCoarse(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                            const SplineSurface &spline, uint32_t vertexType) {
    // The bound is effectively none, so the caller must supply large enough buffers and keep the
    // vertex count within 16-bit indices.
    SplineCoarse(vertices, indices, indexCount, spline, vertexType, 1 << 30);
}

void TessellateSpline(PatchVertex *&vertices, uint16_t *&indices, int &indexCount,
                      const SplineSurface &spline, uint32_t vertexType, int qualityDivisor,
                      int maxVertices) {
    // The CPU is checked here, at the only place where an evaluator is chosen, so the SSE4.1
    // variants are not reached on older processors.
    const bool normal = HasNormal(vertexType), color = HasColor(vertexType), tex = HasTexCoords(vertexType);
    const SplineEvaluator evaluate = g_ProcessorInfo.bSSE4_1 ? PickEvaluator<true>(normal, color, tex)
                                                              : PickEvaluator<false>(normal, color, tex);
    evaluate(vertices, indices, indexCount, spline, qualityDivisor, maxVertices);
}

namespace {

// Control point number `i` of the grid, through the guest index list when there is one
// (guest index data need not be aligned).
uint32_t ControlPointNumber(const void *indexData, uint32_t vertexType, int i) {
    // Without an index list, or with index format 0, the points are used in grid order.
    if (!indexData) {
        return static_cast<uint32_t>(i);
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(indexData);
    switch ((vertexType >> 11) & 3) {
    case 1: return bytes[i];
    case 2: {
        uint16_t v;
        // Copied bytewise because a direct load through a cast pointer would require alignment.
        memcpy(&v, bytes + 2 * i, sizeof(v));
        return v;
    }
    case 3: {
        // Like the bounds, 32-bit indices keep their low 16 bits: the normalised area holds 65536.
        uint32_t v;
        memcpy(&v, bytes + 4 * i, sizeof(v));
        // An index of 0x10005 therefore selects point 5.
        return v & 0xFFFF;
    }
    default: return static_cast<uint32_t>(i);
    }
}

// The most vertices the output takes: its buffers, the 16-bit indices, and six indices per
// vertex at most (one cell per vertex).
int VertexLimit(const PatchOutput &out) {
    // With room for 65536 vertices but only 60000 indices the limit is 10000. A grid has fewer
    // cells than vertices, and separate quads need still fewer indices per vertex, so six is
    // enough.
    return std::min({out.vertexCapacity, 65536, out.indexCapacity / 6});
}

}  // namespace

int TessellateBezierDraw(const PatchOutput &out, const PatchVertex *controlPoints,
                         const void *indexData, int tessU, int tessV, int countU, int countV,
                         int primitive, bool generateNormals, bool flipNormals,
                         uint32_t vertexType, int quality, int maxVertices) {
    // Neighbouring patches share an edge of control points, so 4 points make one patch and 7 make
    // two. Points left over, as with 8, are ignored. Both counts must be at least 4, which
    // DrawPatches ensures.
    const int perRow = (countU - 1) / 3;
    const int perColumn = (countV - 1) / 3;
    int patches = perRow * perColumn;
    tessU = std::max(tessU, 1);
    tessV = std::max(tessV, 1);
    // Quality 0 draws the control mesh, 1 halves the divisions and 2 keeps them. Any other value
    // draws nothing.
    if (quality == 1) {
        tessU /= 2;
        tessV /= 2;
    } else if (quality != 0 && quality != 2) {
        return 0;
    }
    const int limit = VertexLimit(out);
    int perPatch = 36;
    if (quality != 0) {
        while ((tessU + 1) * (tessV + 1) > maxVertices && (tessU > 0 || tessV > 0)) {
            tessU /= 2;
            tessV /= 2;
        }
        // Many patches share the output: fewer divisions before fewer patches.
        while (patches * (tessU + 1) * (tessV + 1) > limit && (tessU > 1 || tessV > 1)) {
            tessU = tessU > 1 ? tessU / 2 : tessU;
            tessV = tessV > 1 ? tessV / 2 : tessV;
        }
        perPatch = (tessU + 1) * (tessV + 1);
    }
    // Whatever still does not fit is dropped as whole patches from the end. A limit of 0, as with
    // missing buffers, leaves no patch and an index count of 0.
    patches = std::min(patches, limit / perPatch);

    PatchVertex *vertices = out.vertices;
    uint16_t *indices = out.indices;
    int indexCount = 0;
    for (int p = 0; p < patches; ++p) {
        const int pr = p / perRow, pc = p % perRow;
        BezierPatch patch;
        for (int i = 0; i < 16; ++i) {
            // Steps three points per patch, so the last row or column of one patch is the first of
            // the next. With countU 7, point 5 of the second patch is 1 * 7 + 3 + 1 = 11.
            const int n = (3 * pr + i / 4) * countU + 3 * pc + (i % 4);
            patch.points[i] = controlPoints + ControlPointNumber(indexData, vertexType, n);
        }
        patch.uOffset = 3 * pc;
        patch.vOffset = 3 * pr;
        patch.patchIndex = p;
        patch.primitive = primitive;
        patch.generateNormals = generateNormals;
        patch.flipNormals = flipNormals;
        if (quality == 0) {
            TessellateBezierPatchCoarse(vertices, indices, indexCount, patch, vertexType);
        } else {
            TessellateBezierPatch(vertices, indices, indexCount, tessU, tessV, patch, vertexType, maxVertices);
        }
    }
    return indexCount;
}

int TessellateSplineDraw(const PatchOutput &out, const PatchVertex *controlPoints,
                         const void *indexData, int tessU, int tessV, int countU, int countV,
                         int typeU, int typeV, int primitive, bool generateNormals,
                         bool flipNormals, uint32_t vertexType, int quality, int maxVertices) {
    if (quality < 0 || quality > 2) {
        return 0;
    }
    // Resolves the index list once into a plain grid of pointers. SplineSurface only refers to
    // this array, so it has to live until the tessellation is done.
    std::vector<const PatchVertex *> points(size_t(countU) * countV);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = controlPoints + ControlPointNumber(indexData, vertexType, int(i));
    }
    SplineSurface s;
    s.points = points.data();
    s.tessU = tessU;
    s.tessV = tessV;
    s.countU = countU;
    s.countV = countV;
    s.typeU = typeU;
    s.typeV = typeV;
    s.generateNormals = generateNormals;
    s.flipNormals = flipNormals;
    s.primitive = primitive;

    PatchVertex *vertices = out.vertices;
    uint16_t *indices = out.indices;
    int indexCount = 0;
    const int limit = VertexLimit(out);
    if (limit < 4) {
        return 0;  // not even one cell fits
    }
    if (quality == 0) {
        // The coarse mesh uses four vertices per quad, so a quarter of the vertex limit bounds its
        // quads: at most 16384, with 65535 as the last index.
        SplineCoarse(vertices, indices, indexCount, s, vertexType, limit / 4);
    } else {
        TessellateSpline(vertices, indices, indexCount, s, vertexType, quality == 1 ? 2 : 1,
                         std::min(maxVertices, limit));
    }
    return indexCount;
}

template <typename Tessellate>
void DrawEngineBase::DrawPatches(const void *controlPoints, const void *indices, int countU, int countV,
                                 int primitive, uint32_t vertexType, int *bytesRead, Tessellate tessellate) {
    // Earlier draws go out first, since this one reuses the engine's patch buffers and may change
    // the texture scale they depend on.
    FlushBatch();
    const int count = countU * countV;
    uint16_t lower = 0;
    // Without indices all points of the grid are used in order; an index list narrows or moves the
    // range.
    uint16_t upper = static_cast<uint16_t>(count - 1);
    if (indices) {
        GetIndexBounds(indices, count, vertexType, &lower, &upper);
    }
    // The size read is reported before the early returns below, so the caller learns it even when
    // the patch is not drawn.
    GeVertexDecoder *decoder = DecoderForVertexType(VertexTypeIdFor(vertexType));
    *bytesRead = decoder->VertexSize() * count;
    // A cubic needs four control points in each direction.
    if (countU < 4 || countV < 4) {
        return;
    }
    // Allocated on the first patch draw and kept for later ones, so programs without patches do
    // not pay for it.
    if (patchControlPoints_.empty()) {
        patchControlPoints_.resize(kMaxControlPoints);
        patchDecodeScratch_.resize(kDecodeScratchBytes);
    }
    // Points land at their own index, which the area holds for any 16-bit index; the decode
    // scratch holds lower..upper.
    if (size_t(upper - lower + 1) * decoder->GetLayout().stride > patchDecodeScratch_.size()) {
        ERROR_LOG(G3D, "Patch control points %d..%d refused: too large to decode", lower, upper);
        return;
    }
    // Converts the points to the common PatchVertex form. The original vertexType is still what
    // the tessellators receive, as it tells which attributes were really present.
    const uint32_t normalisedType =
        NormalizeControlPoints(patchControlPoints_.data(), patchDecodeScratch_.data(),
                               static_cast<const uint8_t *>(controlPoints), lower, upper, vertexType);
    const int vertexSize = DecoderForVertexType(VertexTypeIdFor(normalisedType))->VertexSize();
    if (vertexSize != int(sizeof(PatchVertex))) {
        ERROR_LOG(G3D, "Something went really wrong, vertex size: %i vs %i", vertexSize, int(sizeof(PatchVertex)));
    }
    // The max avoids a division by zero. The tessellators reduce this number further to what the
    // buffers hold.
    const int maxVertices = 1310720 / std::max(vertexSize, 1);

    // A missing buffer is passed with capacity 0, which makes the vertex limit 0, so the
    // tessellators write nothing to it.
    const PatchOutput out = {patchVertexBuffer, patchVertexBuffer ? patchVertexCapacity : 0, patchIndexBuffer,
                             patchIndexBuffer ? patchIndexCapacity : 0};
    const int indexCount = tessellate(out, patchControlPoints_.data(), g_Config.iSplineBezierQuality, maxVertices);

    // Only needed when the coordinates came with the control points and were prescaled; generated
    // ones still need the register scale.
    const bool prescale = g_Config.bPrescaleUVCoords && (vertexType & 3) != 0;
    const float saved[4] = {geDerived.uScale, geDerived.vScale, geDerived.uOff, geDerived.vOff};
    if (prescale) {
        // The tessellated u, v are final; the draw must not scale them again.
        geDerived.uScale = 1.0f;
        geDerived.vScale = 1.0f;
        geDerived.uOff = 0.0f;
        geDerived.vOff = 0.0f;
    }
    int ignored = 0;
    QueuePrimitive(patchVertexBuffer, patchIndexBuffer, PatchPrimToGePrim(primitive), indexCount,
                   PatchOutputVertexType(normalisedType), &ignored);
    // Sends the queued patch now, before the texture scale is restored and before another patch
    // overwrites the shared buffers.
    FlushBatch();
    if (prescale) {
        geDerived.uScale = saved[0];
        geDerived.vScale = saved[1];
        geDerived.uOff = saved[2];
        geDerived.vOff = saved[3];
    }
}

void DrawEngineBase::DrawBezierPatches(const void *controlPoints, const void *indices, int tessU, int tessV,
                                       int countU, int countV, int primitive, bool generateNormals,
                                       bool flipNormals, uint32_t vertexType, int *bytesRead) {
    // The callback's points are the normalised ones from DrawPatches, not the guest data in
    // controlPoints. The index list is still the guest's and is read again during tessellation.
    // Capturing by reference is fine because DrawPatches calls it before returning.
    DrawPatches(controlPoints, indices, countU, countV, primitive, vertexType, bytesRead,
                [&](const PatchOutput &out, const PatchVertex *points, int quality, int maxVertices) {
                    return TessellateBezierDraw(out, points, indices, tessU, tessV, countU, countV, primitive,
                                                generateNormals, flipNormals, vertexType, quality, maxVertices);
                });
}

void DrawEngineBase::DrawSplineSurface(const void *controlPoints, const void *indices, int tessU, int tessV,
                                       int countU, int countV, int typeU, int typeV, int primitive,
                                       bool generateNormals, bool flipNormals, uint32_t vertexType,
                                       int *bytesRead) {
    // Same path as the bezier draw; only the knot types are added, which decide for each side
    // whether the surface reaches its border points.
    DrawPatches(controlPoints, indices, countU, countV, primitive, vertexType, bytesRead,
                [&](const PatchOutput &out, const PatchVertex *points, int quality, int maxVertices) {
                    return TessellateSplineDraw(out, points, indices, tessU, tessV, countU, countV, typeU, typeV,
                                                primitive, generateNormals, flipNormals, vertexType, quality,
                                                maxVertices);
                });
}
