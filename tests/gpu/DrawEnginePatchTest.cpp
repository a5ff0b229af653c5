/*
 * Draws Bezier and spline surfaces through the draw-engine base and checks what reaches the
 * backend. A draw flushes, normalises the guest control points, tessellates them into the engine's
 * patch buffers, queues one indexed primitive and flushes again. The recording engine owns those
 * buffers and notes each call with the texture scale in force at that moment, because the draw
 * changes the scale for a while and then puts it back. Settings and derived state are globals, so
 * tests that change them hold a guard.
 */
#include <gtest/gtest.h>

#include <vector>

#include "GPU/Common/DrawEngineCommon.h"
#include "GPU/Common/SplineCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

// Field positions in the vertex type: texture coordinates from bit 0, position from bit 7, index
// format from bit 11.
constexpr uint32_t kTexFloat = 3, kPosFloat = 3u << 7, kIndex8 = 1u << 11;

// Records what a backend would be asked to draw.
class RecordingEngine : public DrawEngineBase {
public:
    // The base gets bare pointers and capacities into vectors owned here. Resizing either vector
    // later would leave those pointers dangling. With 70000 entries the draws below stay far from
    // the capacity limit.
    RecordingEngine() : vertices(70000), indices(70000 * 6) {
        patchVertexBuffer = vertices.data();
        patchIndexBuffer = indices.data();
        patchVertexCapacity = int(vertices.size());
        patchIndexCapacity = int(indices.size());
    }
    void FlushBatch() override { events.push_back("flush"); }
    // The scale and offset have to be copied during the call: by the time the draw returns, the
    // caller has restored them and the values seen by the backend are gone.
    void QueuePrimitive(const void *data, const uint16_t *idx, int prim, int count, uint32_t type, int *) override {
        events.push_back("queue");
        queuedData = data;
        queuedIndices = idx;
        queuedPrim = prim;
        queuedCount = count;
        queuedType = type;
        seenScale[0] = geDerived.uScale;
        seenScale[1] = geDerived.vScale;
        seenScale[2] = geDerived.uOff;
        seenScale[3] = geDerived.vOff;
    }
    std::vector<PatchVertex> vertices;
    std::vector<uint16_t> indices;
    std::vector<std::string> events;
    const void *queuedData = nullptr;
    const uint16_t *queuedIndices = nullptr;
    int queuedPrim = -1, queuedCount = -1;
    uint32_t queuedType = 0;
    float seenScale[4] = {};
};

// Guest vertices of type float u, v + float position: 20 bytes each.
std::vector<float> GuestGrid(int countU, int countV) {
    std::vector<float> data;
    for (int r = 0; r < countV; ++r) {
        for (int c = 0; c < countU; ++c) {
            // Points go row by row with u running fastest, so control point (r, c) is vertex r *
            // countU + c. The z value c * r differs from a plane, which makes a wrong row or
            // column show up in it.
            data.insert(data.end(), {0.1f * c, 0.2f * r, float(c), float(r), float(c * r)});
        }
    }
    return data;
}

// Puts back the settings and derived state a test changes.
struct SettingsGuard {
    // The destructor does the restoring, so the globals come back even when a failed ASSERT leaves
    // the test early.
    SettingsGuard()
        : quality(g_Config.iSplineBezierQuality), prescale(g_Config.bPrescaleUVCoords), derived(geDerived) {}
    ~SettingsGuard() {
        g_Config.iSplineBezierQuality = quality;
        g_Config.bPrescaleUVCoords = prescale;
        geDerived = derived;
    }
    int quality;
    bool prescale;
    GeDerivedState derived;
};

}  // namespace

TEST(DrawEnginePatchTest, BezierDrawQueuesOneIndexedDrawWithPrescaleLifted) {
    SettingsGuard settings;
    g_Config.iSplineBezierQuality = 2;
    g_Config.bPrescaleUVCoords = true;
    geDerived.uScale = 3.0f;
    geDerived.vScale = 4.0f;
    geDerived.uOff = 0.5f;
    geDerived.vOff = 0.25f;
    RecordingEngine engine;
    const std::vector<float> grid = GuestGrid(7, 4);
    int bytesRead = 0;
    // 7 x 4 control points make two patches side by side, since neighbours share a column: columns
    // 0 to 3 and 3 to 6. Each is cut into 2 x 3 cells.
    engine.DrawBezierPatches(grid.data(), nullptr, 2, 3, 7, 4, 1, false, false, kTexFloat | kPosFloat, &bytesRead);
    EXPECT_EQ(bytesRead, 20 * 28);
    // The first flush sends off what was batched under the old scale. The last one draws the patch
    // while the neutral scale is still set, before it is restored.
    EXPECT_EQ(engine.events, (std::vector<std::string>{"flush", "queue", "flush"}));
    EXPECT_EQ(engine.queuedData, engine.patchVertexBuffer);
    EXPECT_EQ(engine.queuedIndices, engine.patchIndexBuffer);
    EXPECT_EQ(engine.queuedPrim, 1);  // lines
    // Two patches of 2 x 3 cells with six indices a cell: 72. For lines the six are three
    // segments.
    EXPECT_EQ(engine.queuedCount, 2 * 2 * 3 * 6);
    EXPECT_EQ((engine.queuedType >> 11) & 3, 2u);  // 16-bit indices
    EXPECT_EQ(engine.seenScale[0], 1.0f);
    EXPECT_EQ(engine.seenScale[1], 1.0f);
    EXPECT_EQ(engine.seenScale[2], 0.0f);
    EXPECT_EQ(engine.seenScale[3], 0.0f);
    EXPECT_EQ(geDerived.uScale, 3.0f);
    EXPECT_EQ(geDerived.vScale, 4.0f);
    EXPECT_EQ(geDerived.uOff, 0.5f);
    EXPECT_EQ(geDerived.vOff, 0.25f);
    // The second patch's last vertex is control point (3, 6), with its u, v scaled once, by
    // the normalisation.
    const PatchVertex &last = engine.vertices[2 * 12 - 1];
    // A patch has (2 + 1) x (3 + 1) = 12 vertices, so index 23 ends the second one. Control point
    // (3, 6) is at x = 6 and z = 3 x 6 = 18.
    EXPECT_FLOAT_EQ(last.pos[0], 6.0f);
    EXPECT_FLOAT_EQ(last.pos[2], 18.0f);
    // Scaled once, u is 0.6 x 3 + 0.5 = 2.3. A second scaling by the backend would make it 7.4,
    // which is why the scale is neutral during the draw.
    EXPECT_FLOAT_EQ(last.u, 0.6f * 3.0f + 0.5f);
    EXPECT_FLOAT_EQ(last.v, 0.6f * 4.0f + 0.25f);
}

TEST(DrawEnginePatchTest, RefusedAndEmptyDraws) {
    SettingsGuard settings;
    g_Config.bPrescaleUVCoords = true;
    geDerived.uScale = 2.0f;
    const std::vector<float> grid = GuestGrid(7, 4);
    {
        // Too few control points: bytes read still reported, nothing queued.
        RecordingEngine engine;
        int bytesRead = 0;
        engine.DrawSplineSurface(grid.data(), nullptr, 2, 2, 7, 3, 0, 0, 0, false, false, kTexFloat | kPosFloat, &bytesRead);
        // 7 x 3 vertices of 20 bytes are 420. The caller needs the size to step over the vertices
        // even when the surface is refused; a cubic spline needs four points each way.
        EXPECT_EQ(bytesRead, 20 * 21);
        EXPECT_EQ(engine.events, std::vector<std::string>{"flush"});
    }
    {
        // An unknown quality still queues an empty draw.
        g_Config.iSplineBezierQuality = 7;
        RecordingEngine engine;
        int bytesRead = 0;
        engine.DrawBezierPatches(grid.data(), nullptr, 2, 2, 7, 4, 0, false, false, kTexFloat | kPosFloat, &bytesRead);
        EXPECT_EQ(engine.events, (std::vector<std::string>{"flush", "queue", "flush"}));
        EXPECT_EQ(engine.queuedCount, 0);
        // Patch type 0 maps to primitive 3, triangles, just as type 1 gave lines above.
        EXPECT_EQ(engine.queuedPrim, 3);
    }
    {
        // No prescale without texture coordinates in the type; no output buffers: no draw.
        g_Config.iSplineBezierQuality = 2;
        RecordingEngine engine;
        // Only the pointer is cleared and the capacity stays, so the null pointer alone must stop
        // the tessellation.
        engine.patchVertexBuffer = nullptr;
        std::vector<float> positions;
        for (int i = 0; i < 16; ++i) positions.insert(positions.end(), {float(i % 4), float(i / 4), 0.0f});
        int bytesRead = 0;
        engine.DrawSplineSurface(positions.data(), nullptr, 2, 2, 4, 4, 0, 0, 2, false, false, kPosFloat, &bytesRead);
        EXPECT_EQ(bytesRead, 12 * 16);
        EXPECT_EQ(engine.queuedCount, 0);
        EXPECT_EQ(engine.queuedPrim, 0);
        // Without texture coordinates there is nothing the normalisation could have scaled, so the
        // scale of 2 stays in place during the draw.
        EXPECT_EQ(engine.seenScale[0], 2.0f);
    }
}

// Indexed spline: only the indexed range is decoded, and each point is found by its index.
TEST(DrawEnginePatchTest, IndexedSplineUsesTheGuestIndices) {
    SettingsGuard settings;
    g_Config.iSplineBezierQuality = 2;
    const std::vector<float> grid = GuestGrid(4, 4);
    // Reverse the grid through 8-bit indices 20..35 into a larger guest array.
    std::vector<float> guest(36 * 5, -1.0f);
    std::vector<uint8_t> order(16);
    for (int i = 0; i < 16; ++i) {
        // Index i names vertex 35 - i, so grid point 0 lies at 35 and point 15 at 20. Vertices 0
        // to 19 keep -1 and would spoil the comparison if they were read.
        order[i] = uint8_t(35 - i);
        std::copy(grid.begin() + 5 * i, grid.begin() + 5 * i + 5, guest.begin() + 5 * order[i]);
    }
    // Two engines, because a second draw would overwrite the first one's patch buffers.
    RecordingEngine plain, indexed;
    int bytesRead = 0;
    plain.DrawSplineSurface(grid.data(), nullptr, 3, 3, 4, 4, 3, 3, 0, false, false, kTexFloat | kPosFloat, &bytesRead);
    indexed.DrawSplineSurface(guest.data(), order.data(), 3, 3, 4, 4, 3, 3, 0, false, false,
                              kTexFloat | kPosFloat | kIndex8, &bytesRead);
    ASSERT_EQ(indexed.queuedCount, plain.queuedCount);
    // Rules out two empty draws, which would compare equal without showing anything.
    ASSERT_GT(plain.queuedCount, 0);
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(indexed.vertices[i].pos[c], plain.vertices[i].pos[c]);
        EXPECT_EQ(indexed.vertices[i].u, plain.vertices[i].u);
    }
}
