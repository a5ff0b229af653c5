#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "GPU/Common/SplineCommon.h"

namespace {

constexpr uint32_t kTex = 3, kColor = 7u << 2, kNormal = 3u << 5, kPos = 3u << 7;
constexpr int kCap = 36408;

std::vector<PatchVertex> Grid(int countU, int countV) {
    std::vector<PatchVertex> grid(size_t(countU) * countV);
    for (int r = 0; r < countV; ++r) {
        for (int c = 0; c < countU; ++c) {
            PatchVertex &p = grid[r * countU + c];
            p = {};
            p.pos[0] = float(c);
            p.pos[1] = float(r);
            p.pos[2] = float((c * 3 + r) % 5);
            p.u = 0.25f * c;
            p.v = 0.5f * r;
            p.color[0] = uint8_t(c * 10);
            p.color[1] = uint8_t(r * 20);
            p.color[2] = 7;
            p.color[3] = 255;
            p.nrm[1] = 1.0f;
        }
    }
    return grid;
}

// Output buffers with a guard area behind the capacity the draw is told about.
struct Output {
    Output(int vertexCapacity, int indexCapacity)
        : vertices(vertexCapacity + 64), indices(indexCapacity + 64, 0xBEEF),
          vertexCapacity(vertexCapacity), indexCapacity(indexCapacity) {
        for (PatchVertex &v : vertices) v.pos[0] = kUntouched;
    }
    PatchOutput Target() { return {vertices.data(), vertexCapacity, indices.data(), indexCapacity}; }
    bool GuardsIntact() const {
        for (size_t i = vertexCapacity; i < vertices.size(); ++i)
            if (vertices[i].pos[0] != kUntouched) return false;
        for (size_t i = indexCapacity; i < indices.size(); ++i)
            if (indices[i] != 0xBEEF) return false;
        return true;
    }
    static constexpr float kUntouched = -12345.0f;
    std::vector<PatchVertex> vertices;
    std::vector<uint16_t> indices;
    int vertexCapacity, indexCapacity;
};

}  // namespace

TEST(SplineCommonTest, BezierPatchCountsAndQualities) {
    struct Case {
        int countU, countV, tessU, tessV, quality, indices;
    };
    const Case cases[] = {
        {7, 4, 4, 2, 2, 2 * 4 * 2 * 6},  // two patches
        {8, 4, 4, 2, 2, 2 * 4 * 2 * 6},  // the eighth column makes no patch
        {7, 7, 4, 2, 1, 4 * 2 * 1 * 6},  // medium halves the divisions
        {4, 4, 1, 5, 1, 0},              // 1 halves to 0: vertices but no triangles
        {7, 4, 0, 0, 2, 2 * 6},          // divisions are raised to 1
        {7, 7, 20, 20, 0, 4 * 9 * 6},    // coarse: 9 quads per patch, whatever the divisions
        {7, 4, 4, 4, 3, 0},              // unknown quality draws nothing
        {7, 4, 4, 4, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.countU << "x" << c.countV << " tess " << c.tessU << "x"
                                        << c.tessV << " q" << c.quality);
        const std::vector<PatchVertex> grid = Grid(c.countU, c.countV);
        Output out(4096, 4096 * 6);
        const int count = TessellateBezierDraw(out.Target(), grid.data(), nullptr, c.tessU, c.tessV, c.countU,
                                               c.countV, 0, false, false, kPos | kTex, c.quality, kCap);
        EXPECT_EQ(count, c.indices);
        if (c.countU == 4 && c.quality == 1) {
            // Divisions 0 x 2: three vertices down the first control-point column.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(out.vertices[i].pos[0], 0.0f);
            EXPECT_FLOAT_EQ(out.vertices[2].pos[1], 3.0f);
            EXPECT_EQ(out.vertices[3].pos[0], Output::kUntouched);
        }
    }
}

// The cell's triangles: (i0, i2, i1) then (i1, i2, i3), or (i3, i1, i2) for lines.
TEST(SplineCommonTest, IndexPatternPerPrimitive) {
    const std::vector<PatchVertex> grid = Grid(4, 4);
    for (int prim : {0, 1, 2}) {
        Output out(64, 64);
        EXPECT_EQ(TessellateBezierDraw(out.Target(), grid.data(), nullptr, 1, 1, 4, 4, prim, false, false,
                                       kPos, 2, kCap), 6);
        const std::vector<uint16_t> first(out.indices.begin(), out.indices.begin() + 6);
        if (prim == 1) {
            EXPECT_EQ(first, (std::vector<uint16_t>{0, 2, 1, 3, 1, 2}));
        } else {
            EXPECT_EQ(first, (std::vector<uint16_t>{0, 2, 1, 1, 2, 3}));
        }
    }
    EXPECT_EQ(PatchPrimToGePrim(0), 3);
    EXPECT_EQ(PatchPrimToGePrim(1), 1);
    EXPECT_EQ(PatchPrimToGePrim(2), 0);
    EXPECT_EQ(PatchPrimToGePrim(3), 0);
}

// Coarse bezier: copies of the control points, generated u, v in thirds, one face normal per
// quad when asked, vertex numbers 36 per patch.
TEST(SplineCommonTest, CoarseBezierCopiesTheControlMesh) {
    const std::vector<PatchVertex> grid = Grid(7, 4);
    Output out(256, 1024);
    const int count = TessellateBezierDraw(out.Target(), grid.data(), nullptr, 9, 9, 7, 4, 0, true, true,
                                           kPos | kColor, 0, kCap);
    ASSERT_EQ(count, 2 * 54);
    // Patch 1, quad 4 (cell row 1, column 1): control points (1,4), (1,5), (2,4), (2,5).
    const PatchVertex *q = &out.vertices[36 + 16];
    const int cps[4] = {1 * 7 + 4, 1 * 7 + 5, 2 * 7 + 4, 2 * 7 + 5};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(q[k].pos[2], grid[cps[k]].pos[2]);
        EXPECT_EQ(q[k].color[0], grid[cps[k]].color[0]);
        EXPECT_FLOAT_EQ(q[k].u, (4 + (k & 1)) / 3.0f);
        EXPECT_FLOAT_EQ(q[k].v, (1 + (k >> 1)) / 3.0f);
    }
    // Face normal of (P01 - P00) x (P10 - P00), flipped.
    const float ax = 1, az = grid[cps[1]].pos[2] - grid[cps[0]].pos[2];
    const float by = 1, bz = grid[cps[2]].pos[2] - grid[cps[0]].pos[2];
    float n[3] = {-az * by, -(ax * bz), ax * by};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(q[k].nrm[c], -n[c] / len);
    }
    EXPECT_EQ(out.indices[54 + 4 * 6], 36 + 16);
}

// Coarse spline: (endU - startU) x (endV - startV) quads, with the ends' clamping deciding
// which control points bound the mesh.
TEST(SplineCommonTest, CoarseSplineQuadCounts) {
    const std::vector<PatchVertex> grid = Grid(6, 5);
    struct Case {
        int typeU, typeV, quads;
    };
    // startU = 1 unless bit 0, endU = count - 2 unless bit 1 (then count - 1).
    const Case cases[] = {{0, 0, 3 * 2}, {1, 0, 4 * 2}, {2, 3, 4 * 4}, {3, 3, 5 * 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.typeU << " " << c.typeV);
        Output out(256, 1024);
        EXPECT_EQ(TessellateSplineDraw(out.Target(), grid.data(), nullptr, 7, 7, 6, 5, c.typeU, c.typeV, 0,
                                       false, false, kPos, 0, kCap),
                  c.quads * 6);
    }
    // Open ends: the first quad is control points (1,1), (1,2), (2,1), (2,2), u, v from 0.
    Output out(256, 1024);
    TessellateSplineDraw(out.Target(), grid.data(), nullptr, 7, 7, 6, 5, 0, 0, 0, false, false, kPos, 0, kCap);
    EXPECT_EQ(out.vertices[0].pos[0], 1.0f);
    EXPECT_EQ(out.vertices[3].pos[0], 2.0f);
    EXPECT_EQ(out.vertices[3].pos[1], 2.0f);
    EXPECT_FLOAT_EQ(out.vertices[3].u, 1.0f);  // du = (6 - 3) / 3
    EXPECT_FLOAT_EQ(out.vertices[3].v, 1.0f);  // dv = (5 - 3) / 2
}

// Spline u at the last column is countU - 3 on span countU - 4: the last control point counts.
TEST(SplineCommonTest, SplineReachesTheClampedEnd) {
    const std::vector<PatchVertex> grid = Grid(5, 4);
    Output out(256, 1024);
    TessellateSplineDraw(out.Target(), grid.data(), nullptr, 2, 2, 5, 4, 3, 3, 0, false, false,
                         kPos | kColor | kNormal, 2, kCap);
    const int divS = 4, divT = 2;
    const PatchVertex &last = out.vertices[divT * (divS + 1) + divS];
    const PatchVertex &corner = grid[3 * 5 + 4];
    EXPECT_NEAR(last.pos[0], corner.pos[0], 1e-5);
    EXPECT_NEAR(last.pos[1], corner.pos[1], 1e-5);
    EXPECT_NEAR(last.pos[2], corner.pos[2], 1e-5);
    EXPECT_EQ(last.color[0], corner.color[0]);
    // Without texture coordinates in the type they are generated from the divisions.
    EXPECT_FLOAT_EQ(last.u, 2.0f);
    EXPECT_FLOAT_EQ(last.v, 1.0f);
}

// Many patches or a large coarse mesh are cut down to what the output and 16-bit indices
// hold: nothing past the buffers, no index past the vertices written.
TEST(SplineCommonTest, LargeDrawsStayInsideTheOutput) {
    struct Case {
        bool spline;
        int count, tess, quality, vertexCapacity;
    };
    const Case cases[] = {
        {false, 100, 64, 2, 70000},  // 1089 patches of up to 65 x 65 vertices
        {false, 100, 64, 1, 5000},
        {false, 255, 1, 0, 70000},   // 7056 coarse patches, 36 vertices each
        {true, 255, 1, 0, 70000},    // 252 x 252 coarse quads
        {true, 255, 64, 2, 9000},    // one surface larger than the output
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.spline ? "spline " : "bezier ") << c.count << " q" << c.quality
                                        << " cap " << c.vertexCapacity);
        const std::vector<PatchVertex> grid = Grid(c.count, c.count);
        Output out(c.vertexCapacity, c.vertexCapacity * 6);
        const int count =
            c.spline ? TessellateSplineDraw(out.Target(), grid.data(), nullptr, c.tess, c.tess, c.count, c.count, 0,
                                            0, 0, true, false, kPos, c.quality, kCap)
                     : TessellateBezierDraw(out.Target(), grid.data(), nullptr, c.tess, c.tess, c.count, c.count, 0,
                                            true, false, kPos, c.quality, kCap);
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_GT(count, 0);
        EXPECT_LE(count, c.vertexCapacity * 6);
        int written = 0;
        while (written < c.vertexCapacity && out.vertices[written].pos[0] != Output::kUntouched) ++written;
        const uint16_t top = *std::max_element(out.indices.begin(), out.indices.begin() + count);
        EXPECT_LT(top, written);
        // 16-bit indices name at most 65536 vertices: more would have wrapped.
        EXPECT_LE(written, 65536);
    }
}

// A surface collapsed to one point has no normal to compute: zero, not NaN.
TEST(SplineCommonTest, DegenerateSplineNormalsAreZero) {
    std::vector<PatchVertex> grid = Grid(4, 4);
    for (PatchVertex &p : grid) {
        p.pos[0] = p.pos[1] = p.pos[2] = 2.0f;
        p.nrm[0] = p.nrm[1] = p.nrm[2] = 0.0f;
    }
    for (uint32_t type : {kPos, kPos | kNormal}) {
        Output out(256, 1024);
        TessellateSplineDraw(out.Target(), grid.data(), nullptr, 3, 3, 4, 4, 0, 0, 0, true, false, type, 2, kCap);
        for (int i = 0; i < 16; ++i) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(out.vertices[i].nrm[c], 0.0f) << type << " " << i;
        }
    }
}

// 32-bit guest indices keep their low 16 bits, as their bounds do, so they never reach past
// the 65536 normalised points; 16-bit lists may sit at odd addresses.
TEST(SplineCommonTest, GuestIndexWidthsAndAlignment) {
    const std::vector<PatchVertex> grid = Grid(4, 4);
    std::vector<uint32_t> wide(16);
    std::vector<uint8_t> odd(1 + 2 * 16);
    for (int i = 0; i < 16; ++i) {
        wide[i] = 0x30000u + uint32_t(i);
        const uint16_t v = uint16_t(i);
        memcpy(&odd[1 + 2 * i], &v, 2);
    }
    Output plain(64, 256), viaWide(64, 256), viaOdd(64, 256);
    TessellateBezierDraw(plain.Target(), grid.data(), nullptr, 3, 3, 4, 4, 0, false, false, kPos, 2, kCap);
    TessellateBezierDraw(viaWide.Target(), grid.data(), wide.data(), 3, 3, 4, 4, 0, false, false,
                         kPos | (3u << 11), 2, kCap);
    TessellateBezierDraw(viaOdd.Target(), grid.data(), odd.data() + 1, 3, 3, 4, 4, 0, false, false,
                         kPos | (2u << 11), 2, kCap);
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(viaWide.vertices[i].pos[c], plain.vertices[i].pos[c]);
            EXPECT_EQ(viaOdd.vertices[i].pos[c], plain.vertices[i].pos[c]);
        }
    }
}
