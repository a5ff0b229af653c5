// The draw-engine base: its decoder cache, control-point normalisation and the bounding-box
// test, through a minimal engine that records the backend operations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "GPU/Common/DrawEngineCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

using namespace GeVtype;

// Supplies the two backend operations the base class leaves open. The tests below call inherited
// methods on it (decoder lookup, control-point normalisation, the frustum test), so the code under
// test is the base's own.
class RecordingDrawEngine : public DrawEngineBase {
public:
    struct Queued {
        const void *vertices;
        const uint16_t *indices;
        int prim, indexCount;
        uint32_t vertexType;
    };
    void FlushBatch() override { flushes++; }
    // Keeps the two pointers as they are without copying the data, so a recorded entry is good
    // only while the caller's buffers live. The byte count is an optional output and is written
    // only when the pointer is non-null.
    void QueuePrimitive(const void *vertices, const uint16_t *indices, int prim, int indexCount,
                        uint32_t vertexType, int *bytesRead) override {
        queued.push_back({vertices, indices, prim, indexCount, vertexType});
        if (bytesRead)
            *bytesRead = 0;
    }
    int flushes = 0;
    std::vector<Queued> queued;
};

// Copies through memcpy so that a value can sit at an offset that is not a multiple of its size,
// as packed guest vertices allow. Nothing checks the offset: the caller must size the buffer to
// hold offset + sizeof(T) bytes.
template <typename T>
void Put(std::vector<uint8_t> &buf, size_t offset, T value) {
    std::memcpy(buf.data() + offset, &value, sizeof(T));
}

// Twelve floats in four rows of three: the x, y and z axes, then the translation in elements 9 to
// 11. That is why a later test moves x by writing worldMatrix[9].
void SetIdentity4x3(float m[12]) {
    const float id[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(m, id, sizeof(id));
}

// The engine reads its settings and matrices from globals, so the fixture saves both structures
// whole and puts them back after each test. With identity matrices a position goes unchanged to
// the clip test, and the frustum is the cube from -1 to 1 on each axis.
class DrawEngineCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        // The baseline has all three off, so expected values can be worked out from the guest data
        // alone. The skinning test switches its own setting.
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexDecJit = false;
        geRegisters.cmd[GeCmd::TexMapMode] = 0;
        SetIdentity4x3(geRegisters.worldMatrix);
        SetIdentity4x3(geRegisters.viewMatrix);
        std::memset(geRegisters.projMatrix, 0, sizeof(geRegisters.projMatrix));
        for (int i = 0; i < 4; i++)
            geRegisters.projMatrix[5 * i] = 1.0f;
    }
    void TearDown() override {
        g_Config = savedConfig_;
        geRegisters = savedRegisters_;
    }

    RecordingDrawEngine engine;
    Config savedConfig_;
    GeRegisterFile savedRegisters_;
};

TEST_F(DrawEngineCommonTest, OneDecoderPerTypeAndUvGenerationMode) {
    // The type has no bits above the vertex fields, so whatever shows up in bit 24 further down
    // must come from the texture-mapping register.
    const uint32_t type = (Fmt16 << TcShift) | (FmtFloat << PosShift);
    geRegisters.cmd[GeCmd::TexMapMode] = 0;
    GeVertexDecoder *first = engine.DecoderForVertexType(VertexTypeIdFor(type));
    // The same id must give back the same object and not merely an equal one. The count staying at
    // 1 shows that the second lookup added nothing.
    EXPECT_EQ(first, engine.DecoderForVertexType(VertexTypeIdFor(type)));
    EXPECT_EQ(1u, engine.DecoderCount());
    EXPECT_EQ(type, first->vertexType);

    // Only the register changes here, not the type. VertexTypeIdFor reads the register and puts
    // the mode into the id from bit 24 up, so an id computed before a register change would still
    // find the old decoder.
    geRegisters.cmd[GeCmd::TexMapMode] = 1;
    GeVertexDecoder *second = engine.DecoderForVertexType(VertexTypeIdFor(type));
    EXPECT_NE(first, second);
    EXPECT_EQ(type | (1u << 24), second->vertexType);
    EXPECT_EQ(2u, engine.DecoderCount());

    // The id's high byte never reaches the type fields.
    EXPECT_EQ(first->layout.stride, second->layout.stride);
    // Comes last because the checks above still read through both decoder pointers.
    engine.ClearDecoderCache();
    EXPECT_EQ(0u, engine.DecoderCount());
}

TEST_F(DrawEngineCommonTest, ControlPointsWithoutNormalsOrColourGetDefaults) {
    // The top byte of each register word repeats the command number and is not data. Red is in the
    // lowest byte, so 0x332211 reads as R 0x11, G 0x22, B 0x33.
    geRegisters.cmd[0x55] = 0x55332211;  // material ambient: R 11, G 22, B 33
    geRegisters.cmd[0x58] = 0x580000AA;  // material alpha
    const uint32_t type = (Idx16 << IdxShift) | (Fmt8 << TcShift) | (Fmt16 << PosShift);
    // uv 2 bytes, position at 2: 8 bytes a vertex.
    std::vector<uint8_t> guest(8 * 4);
    for (int i = 0; i < 4; i++) {
        // 8-bit texture coordinates count 128 as 1.0: vertex 2 has u = 64 / 128 = 0.5, and v = 64
        // is 0.5 throughout.
        guest[8 * i] = uint8_t(32 * i);
        guest[8 * i + 1] = 64;
        // 16-bit positions count 32768 as 1.0, so x grows by 0.25 per vertex. The largest value,
        // 8192 x 3 = 24576, still fits in int16_t.
        Put<int16_t>(guest, 8 * i + 2, int16_t(8192 * i));
        Put<int16_t>(guest, 8 * i + 4, -16384);
        Put<int16_t>(guest, 8 * i + 6, 0);
    }
    std::vector<PatchVertex> out(4);
    // A known byte pattern in the whole output makes a write outside the requested range visible.
    std::memset(out.data(), 0x7F, sizeof(PatchVertex) * out.size());
    std::vector<uint8_t> scratch(64 * 4);
    // The bounds 2 and 3 are both inclusive, so two vertices are converted.
    const uint32_t result =
        engine.NormalizeControlPoints(out.data(), scratch.data(), guest.data(), 2, 3, type);
    // The returned type describes the output, not the input. The low nine bits are all set, which
    // stands for float texture coordinates, 8888 colour, float normals and float positions, while
    // the index format is carried over because the indices themselves are not converted.
    EXPECT_EQ((Idx16 << IdxShift) | 0x1FFu, result);

    // Indexed by vertex number: 0 and 1 are untouched.
    uint8_t untouched[sizeof(PatchVertex)];
    std::memset(untouched, 0x7F, sizeof(untouched));
    EXPECT_EQ(0, std::memcmp(&out[0], untouched, sizeof(PatchVertex)));
    for (int i = 2; i <= 3; i++) {
        const PatchVertex &pv = out[i];
        EXPECT_FLOAT_EQ(32 * i / 128.0f, pv.u);
        EXPECT_FLOAT_EQ(0.5f, pv.v);
        EXPECT_EQ(0x11, pv.color[0]);
        EXPECT_EQ(0x22, pv.color[1]);
        EXPECT_EQ(0x33, pv.color[2]);
        EXPECT_EQ(0xAA, pv.color[3]);
        EXPECT_EQ(0.0f, pv.nrm[0]);
        EXPECT_EQ(0.0f, pv.nrm[1]);
        EXPECT_EQ(1.0f, pv.nrm[2]);
        EXPECT_FLOAT_EQ(0.25f * i, pv.pos[0]);
        EXPECT_FLOAT_EQ(-0.5f, pv.pos[1]);
    }
}

// Skinning can happen in the decoder or in the normalisation, depending on a setting. Both ways
// must give the same vertex. Applied twice, x would be 0.5 x 4 + 0.5 x 3 = 3.5 and not 2.
TEST_F(DrawEngineCommonTest, WeightedControlPointsAreSkinnedExactlyOnce) {
    // Bone 0 doubles, bone 1 translates by (1, 2, 3); bone 2 would add a lot.
    std::memset(geRegisters.boneMatrix, 0, sizeof(geRegisters.boneMatrix));
    // Each bone takes twelve floats, so bone n starts at element 12n, with its translation in the
    // last three.
    const float bone0[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    const float bone1[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3};
    const float bone2[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 99, 99, 99};
    std::memcpy(&geRegisters.boneMatrix[0], bone0, sizeof(bone0));
    std::memcpy(&geRegisters.boneMatrix[12], bone1, sizeof(bone1));
    std::memcpy(&geRegisters.boneMatrix[24], bone2, sizeof(bone2));
    // The count field holds one less than the number of weights, so 2 means three weights. The
    // layout is weights at 0, normal at 12 and position at 24, 36 bytes in all.
    const uint32_t type = (FmtFloat << WeightShift) | (2u << WeightCountShift) |
                          (FmtFloat << NrmShift) | (FmtFloat << PosShift);
    // Weights 0.5, 0.5 and NaN (skipped), normal (0, 0, 1), position (1, 1, 1).
    std::vector<uint8_t> guest(36);
    Put<float>(guest, 0, 0.5f);
    Put<float>(guest, 4, 0.5f);
    // NaN > 0 is false, so the weight is dropped. If it were used, bone 2 would turn the whole
    // result into NaN.
    Put<float>(guest, 8, std::numeric_limits<float>::quiet_NaN());
    Put<float>(guest, 20, 1.0f);
    for (int i = 0; i < 3; i++)
        Put<float>(guest, 24 + 4 * i, 1.0f);
    std::vector<uint8_t> scratch(128);
    PatchVertex pv;

    for (bool software : {false, true}) {
        g_Config.bSoftwareSkinning = software;
        // Skinning is settled in the decoder, so each pass starts with an empty cache and gets a
        // decoder built under the current setting.
        engine.ClearDecoderCache();
        engine.NormalizeControlPoints(&pv, scratch.data(), guest.data(), 0, 0, type);
        if (software) {
            // The decoder skipped the NaN weight itself (only weights > 0 count).
            EXPECT_FLOAT_EQ(2.0f, pv.pos[0]);
            EXPECT_FLOAT_EQ(2.5f, pv.pos[1]);
            EXPECT_FLOAT_EQ(3.0f, pv.pos[2]);
        } else {
            // 0.5 x (2, 2, 2) + 0.5 x (2, 3, 4)
            EXPECT_FLOAT_EQ(2.0f, pv.pos[0]);
            EXPECT_FLOAT_EQ(2.5f, pv.pos[1]);
            EXPECT_FLOAT_EQ(3.0f, pv.pos[2]);
        }
        EXPECT_FLOAT_EQ(0.0f, pv.nrm[0]);
        // Normals take the bones' axes but not their translation: 0.5 x 2 + 0.5 x 1 = 1.5. The
        // result is not brought back to unit length.
        EXPECT_FLOAT_EQ(1.5f, pv.nrm[2]);
    }
}

// A set of points is rejected only when some single plane has all of them on its outer side. Each
// case runs through three input routes: float positions, 16-bit positions and a vertex with a
// colour, which needs the decoder.
TEST_F(DrawEngineCommonTest, BoundingBoxNeedsEveryPlaneToSeeAPoint) {
    struct Case {
        const char *name;
        std::vector<float> points;
        bool inside;
    };
    // The answer errs towards drawing. In the straddling case neither point is inside, yet each
    // plane has one of them on its inner side, so the result is true. A point exactly on a plane
    // counts as inside, and an empty set gives false.
    const std::vector<Case> cases = {
        {"all behind the near plane", {0, 0, -2, 0.5f, 0.5f, -1.5f, -0.5f, 0, -3}, false},
        {"all right of the frustum", {2, 0, 0, 3, 0.5f, 0.5f}, false},
        {"one inside, others outside", {5, 5, 5, 0, 0, 0, -5, -5, -5}, true},
        {"straddling every plane", {-2, -2, -2, 2, 2, 2}, true},
        {"on the boundary", {1, 1, 1}, true},
        {"none", {}, false},
    };
    for (const Case &c : cases) {
        const int count = int(c.points.size() / 3);
        EXPECT_EQ(c.inside, engine.BoundsInsideFrustum(c.points.data(), count, FmtFloat << PosShift))
            << c.name;
        // The same points as 16-bit positions (scaled into range) and through the decoder.
        std::vector<uint8_t> s16(6 * count), general(16 * count);
        for (int i = 0; i < 3 * count; i++) {
            // Dividing by 8 brings the largest coordinate, 5, down to 0.625, within what a signed
            // 16-bit position can hold. The projection set below multiplies by 8 again, so the
            // test sees the original points.
            const float scaled = c.points[i] / 8.0f;
            Put<int16_t>(s16, 2 * i, int16_t(scaled * 32768.0f));
            // Each vertex is 16 bytes with the colour in the first four. Float 4 is y of vertex 1
            // and lands at 16 + 4 + 4 = 24.
            Put<float>(general, 16 * (i / 3) + 4 + 4 * (i % 3), c.points[i]);
        }
        float scaleDown[16] = {};
        // The last diagonal element stays 1. Scaling w as well would cancel the factor of 8.
        for (int i = 0; i < 4; i++)
            scaleDown[5 * i] = i < 3 ? 8.0f : 1.0f;
        std::memcpy(geRegisters.projMatrix, scaleDown, sizeof(scaleDown));
        EXPECT_EQ(c.inside, engine.BoundsInsideFrustum(s16.data(), count, Fmt16 << PosShift))
            << c.name << " (16-bit)";
        // The decoded route and the next case's float route use unscaled points, so the identity
        // has to be back before either runs.
        std::memset(geRegisters.projMatrix, 0, sizeof(geRegisters.projMatrix));
        for (int i = 0; i < 4; i++)
            geRegisters.projMatrix[5 * i] = 1.0f;
        EXPECT_EQ(c.inside, engine.BoundsInsideFrustum(general.data(), count,
                                                       (Col8888 << ColShift) | (FmtFloat << PosShift)))
            << c.name << " (decoded)";
    }
}

TEST_F(DrawEngineCommonTest, BoundingBoxAppliesWorldThenViewThenProjection) {
    // World moves x by +2, view halves x: -1.5 -> 0.5 -> 0.25 is inside; the other order
    // (-0.75 + 2 = 1.25) would be outside.
    geRegisters.worldMatrix[9] = 2.0f;
    geRegisters.viewMatrix[0] = 0.5f;
    // 8-bit positions count 128 as 1.0: -96 / 128 = -0.75.
    const int8_t s8[3] = {-96, 0, 0};  // -0.75
    const float points[3] = {-1.5f, 0, 0};
    EXPECT_TRUE(engine.BoundsInsideFrustum(points, 1, FmtFloat << PosShift));
    // The projection doubles x: 0.25 -> 0.5 stays inside; 8-bit -0.75 -> 1.25 -> 0.625 -> 1.25
    // is outside.
    geRegisters.projMatrix[0] = 2.0f;
    EXPECT_TRUE(engine.BoundsInsideFrustum(points, 1, FmtFloat << PosShift));
    EXPECT_FALSE(engine.BoundsInsideFrustum(s8, 1, Fmt8 << PosShift));

    // Sixteen different values make each plane coefficient show which elements it came from. Rows
    // are four elements long, so column 3 is 4, 8, 12, 16.
    float m[16] = {};
    for (int i = 0; i < 16; i++)
        m[i] = float(i + 1);
    FrustumPlane planes[6];
    FrustumPlanesFromMatrix(m, planes);
    // Plane 0 is column 3 minus column 0: (4 - 1, 8 - 5, 12 - 9, 16 - 13).
    EXPECT_EQ(3.0f, planes[0].a);
    EXPECT_EQ(3.0f, planes[0].d);
    // Plane 3 is column 3 minus column 1; plane 4 column 3 plus column 2.
    EXPECT_EQ(4.0f - 2.0f, planes[3].a);
    EXPECT_EQ(16.0f + 15.0f, planes[4].d);
}

TEST_F(DrawEngineCommonTest, BoundingBoxRefusesPointSetsBeyondItsScratch) {
    // Far outside, but too many to test: the draw goes ahead.
    const int count = DrawEngineBase::kMaxControlPoints + 1;
    // At x = y = z = 100 the points are plainly outside, so a true result can only come from the
    // limit. The pair of calls pins the limit as inclusive: kMaxControlPoints points are still
    // tested, one more is not.
    std::vector<float> points(size_t(count) * 3, 100.0f);
    EXPECT_TRUE(engine.BoundsInsideFrustum(points.data(), count, FmtFloat << PosShift));
    EXPECT_FALSE(engine.BoundsInsideFrustum(points.data(), count - 1, FmtFloat << PosShift));

    // Within the point limit but decoding to 68 bytes a point, beyond the decode scratch.
    const uint32_t wide = (FmtFloat << WeightShift) | (7u << WeightCountShift) |
                          (FmtFloat << TcShift) | (Col8888 << ColShift) | (FmtFloat << NrmShift) |
                          (FmtFloat << PosShift);
    const int many = DrawEngineBase::kMaxControlPoints;
    // The 68 bytes are eight float weights (32), texture coordinates (8), colour (4), normal (12)
    // and position (12), which puts x at offset 56. Zero filling leaves weights 1 to 7 without
    // effect.
    std::vector<uint8_t> guest(size_t(many) * 68, 0);
    // Weight 0 is 1 with bone 0 the identity, so the points stay where they are.
    SetIdentity4x3(geRegisters.boneMatrix);
    for (int i = 0; i < many; i++) {
        Put<float>(guest, size_t(68) * i, 1.0f);
        Put<float>(guest, size_t(68) * i + 56, 100.0f);
    }
    EXPECT_TRUE(engine.BoundsInsideFrustum(guest.data(), many, wide));
    // The same data in a smaller amount, 1000 x 68 = 68000 bytes, does get tested and rejected.
    // This shows that the true above came from the scratch limit and not from the points.
    EXPECT_FALSE(engine.BoundsInsideFrustum(guest.data(), 1000, wide));
}

}  // namespace
