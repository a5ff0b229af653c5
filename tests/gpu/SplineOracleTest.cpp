#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GPU/Common/SplineCommon.h"
#include "common/CPUDetect.h"

// Tessellated surfaces against scipy (B-splines, Bernstein polynomials) through the oracle
// script beside these tests.

namespace {

constexpr uint32_t kTex = 3, kColor = 7u << 2, kNormal = 3u << 5, kPos = 3u << 7;
constexpr uint32_t kFull = kTex | kColor | kNormal | kPos;

const char *kOracle = TEXTURES_DIR "/../../gpu/oracles/patch_oracle.py";

std::vector<std::vector<double>> RunOracle(const std::string &header, const std::vector<PatchVertex> &grid) {
    const std::string input = std::string(BINARY_DIR) + "/patch_oracle_in_" +
                              testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    {
        std::ofstream f(input);
        f << header << "\n";
        f.precision(9);
        for (const PatchVertex &p : grid) {
            f << p.pos[0] << ' ' << p.pos[1] << ' ' << p.pos[2] << ' ' << p.u << ' ' << p.v;
            for (int c = 0; c < 4; ++c) f << ' ' << int(p.color[c]);
            f << ' ' << p.nrm[0] << ' ' << p.nrm[1] << ' ' << p.nrm[2] << "\n";
        }
    }
    std::vector<std::vector<double>> rows;
    // Debian's interpreter, which has numpy and scipy (scripts/deps.sh).
    const std::string command = std::string("/usr/bin/python3 ") + kOracle + " < " + input;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return rows;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) {
        std::istringstream in(line);
        std::vector<double> row;
        double x;
        while (in >> x) row.push_back(x);
        rows.push_back(row);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::remove(input.c_str());
    return rows;
}

// A curved, uneven grid with every attribute varying.
std::vector<PatchVertex> MakeGrid(int countU, int countV) {
    std::vector<PatchVertex> grid(size_t(countU) * countV);
    for (int r = 0; r < countV; ++r) {
        for (int c = 0; c < countU; ++c) {
            PatchVertex &p = grid[r * countU + c];
            p.pos[0] = c * 1.5f + 0.3f * std::sin(float(r * 7 + c));
            p.pos[1] = r * 1.25f + 0.2f * std::cos(float(r + 3 * c));
            p.pos[2] = 0.7f * std::sin(0.9f * c) * std::cos(0.6f * r) + 0.1f * r;
            p.u = 0.1f * c + 0.05f * r * r;
            p.v = 0.2f * r - 0.03f * c;
            p.color[0] = uint8_t((37 * c + 11 * r) % 256);
            p.color[1] = uint8_t((91 * r + 5 * c * c) % 256);
            p.color[2] = uint8_t(255 - (13 * (r + c)) % 256);
            p.color[3] = uint8_t((200 + 17 * c * r) % 256);
            p.nrm[0] = 0.3f * std::sin(float(c + r));
            p.nrm[1] = 0.2f * std::cos(float(c * r));
            p.nrm[2] = 1.0f + 0.1f * c;
        }
    }
    return grid;
}

struct Output {
    explicit Output(int vertexCount = 70000) : vertices(vertexCount), indices(6 * vertexCount) {}
    PatchOutput Target() { return {vertices.data(), int(vertices.size()), indices.data(), int(indices.size())}; }
    std::vector<PatchVertex> vertices;
    std::vector<uint16_t> indices;
};

void ExpectVertexNear(const PatchVertex &v, const std::vector<double> &o, double normalTol, bool checkNormal) {
    ASSERT_EQ(o.size(), 12u);
    const double scale = 1e-4;
    EXPECT_NEAR(v.pos[0], o[0], scale);
    EXPECT_NEAR(v.pos[1], o[1], scale);
    EXPECT_NEAR(v.pos[2], o[2], scale);
    EXPECT_NEAR(v.u, o[3], scale);
    EXPECT_NEAR(v.v, o[4], scale);
    for (int c = 0; c < 4; ++c) {
        // Rounding of a value next to .5 may go either way in single precision.
        EXPECT_NEAR(v.color[c], o[5 + c], 1.0) << "channel " << c;
    }
    if (checkNormal) {
        EXPECT_NEAR(v.nrm[0], o[9], normalTol);
        EXPECT_NEAR(v.nrm[1], o[10], normalTol);
        EXPECT_NEAR(v.nrm[2], o[11], normalTol);
    }
}

}  // namespace

// Two patches side by side (the surplus eighth column ignored), with normals, through a
// 16-bit index list into a shuffled control-point array.
TEST(SplineOracleTest, BezierPatchesMatchBernsteinSurfaces) {
    const int countU = 8, countV = 4, tessU = 5, tessV = 3;
    const std::vector<PatchVertex> grid = MakeGrid(countU, countV);
    const std::vector<std::vector<double>> oracle =
        RunOracle("bezier 8 4 " + std::to_string(tessU) + " " + std::to_string(tessV), grid);
    const int perPatch = (tessU + 1) * (tessV + 1);
    ASSERT_EQ(oracle.size(), size_t(2 * perPatch));

    // Control point i lives at slot (i * 7 + 3) mod 32 of the vertex array.
    std::vector<PatchVertex> shuffled(32);
    std::vector<uint16_t> guestIndices(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
        guestIndices[i] = uint16_t((i * 7 + 3) % 32);
        shuffled[guestIndices[i]] = grid[i];
    }
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "plain");
        Output out;
        const uint32_t type = kFull | (indexed ? 2u << 11 : 0);
        const int count = TessellateBezierDraw(out.Target(), indexed ? shuffled.data() : grid.data(),
                                               indexed ? guestIndices.data() : nullptr, tessU, tessV,
                                               countU, countV, 0, true, false, type, 2, 36408);
        EXPECT_EQ(count, 2 * tessU * tessV * 6);
        for (int i = 0; i < 2 * perPatch; ++i) {
            SCOPED_TRACE(i);
            ExpectVertexNear(out.vertices[i], oracle[i], 1e-4, true);
        }
        // Every index names a vertex of its own patch.
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(out.indices[i] / perPatch, i / (tessU * tessV * 6));
        }
    }
}

// Flipped normals are the negation; without colour or texture coordinates in the type the
// vertices take control point 0's colour and the patch's own parameters.
TEST(SplineOracleTest, BezierWithoutAttributesUsesDefaults) {
    const std::vector<PatchVertex> grid = MakeGrid(7, 4);
    Output full, flipped, bare;
    TessellateBezierDraw(full.Target(), grid.data(), nullptr, 2, 2, 7, 4, 0, true, false, kFull, 2, 36408);
    TessellateBezierDraw(flipped.Target(), grid.data(), nullptr, 2, 2, 7, 4, 0, true, true, kFull, 2, 36408);
    TessellateBezierDraw(bare.Target(), grid.data(), nullptr, 2, 2, 7, 4, 0, false, false, kPos, 2, 36408);
    for (int i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(flipped.vertices[i].nrm[c], -full.vertices[i].nrm[c]);
            EXPECT_EQ(bare.vertices[i].nrm[c], 0.0f);  // control points' normals are not used
            EXPECT_EQ(bare.vertices[i].pos[c], full.vertices[i].pos[c]);
        }
        const int patch = i / 9, k = i % 3, row = (i % 9) / 3;
        EXPECT_FLOAT_EQ(bare.vertices[i].u, patch + k * 0.5f);
        EXPECT_FLOAT_EQ(bare.vertices[i].v, row * 0.5f);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(bare.vertices[i].color[c], grid[patch * 3].color[c]);
        }
    }
}

// All four end types, against scipy's B-spline of the same knots.
TEST(SplineOracleTest, SplineSurfacesMatchScipyBSplines) {
    const int countU = 7, countV = 5, tessU = 3, tessV = 2;
    const std::vector<PatchVertex> grid = MakeGrid(countU, countV);
    const bool hostSse4 = g_ProcessorInfo.bSSE4_1;
    for (int typeU = 0; typeU < 4; ++typeU) {
        const int typeV = 3 - typeU;
        SCOPED_TRACE(testing::Message() << "types " << typeU << " " << typeV);
        const std::vector<std::vector<double>> oracle =
            RunOracle("spline 7 5 " + std::to_string(typeU) + " " + std::to_string(typeV) + " " +
                          std::to_string(tessU) + " " + std::to_string(tessV),
                      grid);
        const int vertices = ((countU - 3) * tessU + 1) * ((countV - 3) * tessV + 1);
        ASSERT_EQ(oracle.size(), size_t(vertices));
        for (bool sse4 : {false, true}) {
            if (sse4 && !hostSse4) continue;
            g_ProcessorInfo.bSSE4_1 = sse4;
            Output out;
            const int count = TessellateSplineDraw(out.Target(), grid.data(), nullptr, tessU, tessV, countU,
                                                   countV, typeU, typeV, 0, false, false, kFull, 2, 36408);
            g_ProcessorInfo.bSSE4_1 = hostSse4;
            EXPECT_EQ(count, (countU - 3) * tessU * (countV - 3) * tessV * 6);
            for (int i = 0; i < vertices; ++i) {
                SCOPED_TRACE(i);
                // The approximate reciprocal square root: relative error below 1.5 x 2^-12.
                ExpectVertexNear(out.vertices[i], oracle[i], 1e-3, true);
            }
        }
    }
}

// Without normals in the type the normals are computed from neighbouring vertices; on a
// gently curved sheet they match its analytic normal.
TEST(SplineOracleTest, SplineComputedNormalsFollowTheSurface) {
    const int countU = 8, countV = 8;
    std::vector<PatchVertex> grid(64);
    for (int r = 0; r < countV; ++r) {
        for (int c = 0; c < countU; ++c) {
            PatchVertex &p = grid[r * countU + c];
            p = {};
            p.pos[0] = float(c);
            p.pos[1] = float(r);
            p.pos[2] = 0.05f * c * c;  // z = 0.05 x^2 reproduces exactly in a cubic B-spline
        }
    }
    Output out, flipped;
    TessellateSplineDraw(out.Target(), grid.data(), nullptr, 4, 4, countU, countV, 0, 0, 0, true, false, kPos, 2, 36408);
    TessellateSplineDraw(flipped.Target(), grid.data(), nullptr, 4, 4, countU, countV, 0, 0, 0, true, true, kPos, 2, 36408);
    const int divS = 20, divT = 20;
    for (int r = 1; r < divT; ++r) {
        for (int c = 1; c < divS; ++c) {
            const PatchVertex &v = out.vertices[r * (divS + 1) + c];
            // Normal of z = 0.05 x^2: (-0.1 x, 0, 1) normalised; (h x w) points along +z.
            const float x = v.pos[0];
            const float len = std::sqrt(0.01f * x * x + 1.0f);
            EXPECT_NEAR(v.nrm[0], -0.1f * x / len, 2e-3) << r << "," << c;
            EXPECT_NEAR(v.nrm[1], 0.0f, 2e-3);
            EXPECT_NEAR(v.nrm[2], 1.0f / len, 2e-3);
            EXPECT_EQ(flipped.vertices[r * (divS + 1) + c].nrm[2], -v.nrm[2]);
            EXPECT_FLOAT_EQ(v.u, c * 5.0f / divS);  // generated: (countU - 3) x tileU / divS
            EXPECT_FLOAT_EQ(v.v, r * 5.0f / divT);
        }
    }
    // With no generated normals the type's missing normal is (0, 0, 1).
    Output plain;
    TessellateSplineDraw(plain.Target(), grid.data(), nullptr, 4, 4, countU, countV, 0, 0, 0, false, false, kPos, 2, 36408);
    EXPECT_EQ(plain.vertices[7].nrm[2], 1.0f);
    EXPECT_EQ(plain.vertices[7].nrm[0], 0.0f);
}
