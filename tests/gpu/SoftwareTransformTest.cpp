// The software transform: vertices through skinning, the world and view matrices, lighting,
// texture-coordinate generation and fog; rectangles expanded into quads; full-screen clears
// recognised; tall textures rebound through a recording texture cache.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/SoftwareTransformCommon.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/gpu/RecordingFramebuffer.h"
#include "tests/gpu/SoftwareTransformTestUtil.h"

namespace {

using namespace gpu_test;
using namespace GeVtype;

// Primitive numbers as passed to TransformVerticesOnCpu. Rectangles take two indices each and are
// expanded into quads, while the triangle tests may pass a single vertex, because they only look
// at what happened to that vertex.
constexpr int kPrimTriangles = 3;
constexpr int kPrimRectangles = 6;
constexpr uint32_t kFloatPos = FmtFloat << PosShift;
constexpr uint32_t kFloatNormal = FmtFloat << NrmShift;
constexpr uint32_t kFloatUV = FmtFloat << TcShift;
constexpr uint32_t kColor8888 = Col8888 << ColShift;
// Base type for through mode: positions are 16-bit screen coordinates that skip the matrices.
// Tests OR in a texture-coordinate or colour format when the batch needs one.
constexpr uint32_t kThrough16 = Through | (Fmt16 << PosShift);

// Copies as many values as it is given, so the list must hold no more than the 12 the destination
// has room for. Order is three basis vectors of three, then the translation in elements 9 to 11.
void SetMatrix4x3(float m[12], std::initializer_list<float> values) {
    std::copy(values.begin(), values.end(), m);
}

void SetIdentity4x3(float m[12]) {
    SetMatrix4x3(m, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
}

// Global because the observer is a plain function with no place for a pointer to the fixture.
// SetUp empties it, so a test sees only its own reports.
std::vector<std::string> reports;
void CollectReport(const char *, const char *text) {
    reports.emplace_back(text);
}

// Records the rebind requests; an accepting cache switches to the size it was given.
class RecordingTextureCache : public TextureCacheBase {
public:
    std::vector<uint32_t> rebinds;
    bool accept = true;
    int newWidth = 0, newHeight = 0, newYOffset = 0;

    bool RebindWithOffset(uint32_t byteOffset) override {
        // Logged before the decision, so a refused request counts as well; the last part of the
        // tall-texture test relies on that.
        rebinds.push_back(byteOffset);
        if (!accept)
            return false;
        // An accepted rebind changes the bound size in the shared derived state, and the transform
        // then normalises against these values. A refusal returns earlier and leaves the old size
        // in force.
        geDerived.curTextureWidth = newWidth;
        geDerived.curTextureHeight = newHeight;
        geDerived.curTextureYOffset = newYOffset;
        return true;
    }
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
};

// Everything one batch produces. The raw pointers inds and drawBuffer point into the vectors held
// here, so they stay valid when an Outcome is moved, since the vectors hand over their storage,
// but a copy would still point into the source's buffers.
struct Outcome {
    std::vector<TransformedVertex> transformed, expanded;
    std::vector<uint16_t> indices;
    uint16_t *inds = nullptr;
    int numDecoded = 0;
    TransformedVertex *drawBuffer = nullptr;
    // Starts at -1 so that a count that was not written cannot pass for the 0 expected after a
    // clear.
    int drawIndexCount = -1;
    bool indexed = false;
    SoftwareTransformResult result;

    // Indexing reads the per-vertex results, not the quad corners; those have to be read from
    // expanded.
    const TransformedVertex &operator[](int i) const { return transformed[i]; }
};

// Runs each test against the global GE state. SetUp saves the globals and installs neutral values,
// a test changes the registers it cares about, Transform decodes and transforms one batch under
// that state, and TearDown puts the globals back. Registers set in a test stay set across its
// later Transform calls.
class SoftwareTransformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The four saves have to come before ResetGeState and the assignments below, or TearDown
        // would restore test values.
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        savedVendor_ = gpuFeatures.vendor;
        ResetGeState();
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexDecJit = false;
        g_Config.iRenderingMode = 1;
        g_Config.sReportingHost = "";
        gpuFeatures.vendor = GpuVendorOther;
        SetIdentity4x3(geRegisters.worldMatrix);
        SetIdentity4x3(geRegisters.viewMatrix);
        SetIdentity4x3(geRegisters.tgenMatrix);
        // 5 * i walks the diagonal of the 4x4 matrix: elements 0, 5, 10 and 15. The other elements
        // are not written here.
        for (int i = 0; i < 4; i++)
            geRegisters.projMatrix[5 * i] = 1.0f;
        // Each byte holds the base-two logarithm of a size: 8 gives 256, and the tall-texture test
        // uses 9 for 512. The bound size set next is the same, so the register-to-bound factor is
        // 1 until a test changes one of them.
        SetReg(0xB8, 8 | (8 << 8));  // 256 x 256
        geDerived.curTextureWidth = 256;
        geDerived.curTextureHeight = 256;
        geDerived.uScale = geDerived.vScale = 1.0f;
        // The render target is 480 x 272, the size a rectangle must cover to count as a
        // full-screen clear.
        geDerived.curRTWidth = 480;
        geDerived.curRTHeight = 272;
        reports.clear();
        CompatReport::SetMessageObserver(CollectReport);
    }
    void TearDown() override {
        // Takes the observer off so that reports from later tests outside this fixture do not land
        // in the vector. googletest runs TearDown even when an ASSERT has ended the test body
        // early.
        CompatReport::SetMessageObserver(nullptr);
        gpuFeatures.vendor = savedVendor_;
        geDerived = savedDerived_;
        geRegisters = savedRegisters_;
        g_Config = savedConfig_;
    }

    // Runs one batch; without indices the vertices are drawn in order.
    Outcome Transform(int prim, uint32_t type, const std::vector<GuestVertex> &vertices,
                      std::vector<uint16_t> indices = {}, bool allowClear = false) {
        // An empty list means 0, 1, 2 and so on, so a batch with no indices at all cannot be
        // requested with a non-empty vertex list. The cast needs vertex numbers below 65536; the
        // largest batch here has 32770.
        if (indices.empty())
            for (size_t i = 0; i < vertices.size(); i++)
                indices.push_back(uint16_t(i));
        // Decoding happens inside this call, so configuration flags set before Transform apply to
        // the decoder and the transform alike.
        const DecodedBatch batch = DecodeVertices(type, vertices);
        Outcome out;
        const int vertexCount = int(indices.size());
        out.transformed.assign(vertices.size(), TransformedVertex{});
        // Each pair of indices can become a quad of four vertices, which makes two per index. The
        // extra four are slack.
        out.expanded.assign(2 * indices.size() + 4, TransformedVertex{});
        out.indices = indices;
        // A rectangle's two source indices stay in front and its six new ones are appended, so n
        // indices need n + 3n slots. The 0xEEEE filler shows where writing stopped: with four
        // indices, slots 0 to 15 are used and slot 16 still holds it.
        out.indices.resize(indices.size() * 4 + 8, 0xEEEE);
        // Taken after the resize, which may move the storage.
        out.inds = out.indices.data();
        out.numDecoded = batch.count;
        SoftwareTransformParams params;
        params.decoded = batch.decoded.data();
        params.transformed = out.transformed.data();
        params.transformedExpanded = out.expanded.data();
        params.fbManager = &framebuffers_;
        params.texCache = &texCache_;
        params.allowClear = allowClear;
        // inds, numDecoded, drawBuffer, drawIndexCount and indexed are changed by the call, which
        // is why they are passed as Outcome fields and not as temporaries.
        TransformVerticesOnCpu(prim, vertexCount, type, out.inds, batch.layout, out.numDecoded, out.drawBuffer,
                               out.drawIndexCount, out.indexed, params, out.result);
        return out;
    }

    RecordingFramebuffer framebuffers_;
    RecordingTextureCache texCache_;

private:
    decltype(g_Config) savedConfig_;
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
    int32_t savedVendor_ = 0;
};

GuestVertex At(float x, float y, float z) {
    GuestVertex v;
    v.pos[0] = x;
    v.pos[1] = y;
    v.pos[2] = z;
    return v;
}

// Compares as many channels as are listed, in the order red, green, blue, alpha. A packed
// 0x80402010 therefore reads {0x10, 0x20, 0x40, 0x80}.
void ExpectColor(const uint8_t actual[4], std::initializer_list<int> expected, const char *what) {
    int i = 0;
    for (int e : expected) {
        EXPECT_EQ(actual[i], e) << what << " channel " << i;
        i++;
    }
}

TEST_F(SoftwareTransformTest, WorldViewAndFogWithEverySlope) {
    SetMatrix4x3(geRegisters.worldMatrix, {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3});
    SetMatrix4x3(geRegisters.viewMatrix, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -10});
    SetReg(0xCD, Float24(7.0f));  // fog end
    const float inf = std::numeric_limits<float>::infinity();
    // Fog is (view z + end) * slope. With z = -5 and end = 7 the sum is 2, so slope 0.5 gives 1.
    // An infinite slope counts as 10000 with its sign kept, giving plus or minus 20000. For NaN
    // the end is replaced too: -5 + 100000 = 99995.
    const struct {
        float slope, fog;
    } cases[] = {
        {0.5f, 1.0f},
        {inf, 20000.0f},
        {-inf, -20000.0f},
        {std::numeric_limits<float>::quiet_NaN(), 99995.0f},  // end 100000, slope 1
    };
    for (const auto &c : cases) {
        SetReg(0xCE, Float24(c.slope));
        GuestVertex v = At(1, 1, 1);
        v.color = 0x80402010;
        const Outcome out = Transform(kPrimTriangles, kFloatPos | kColor8888, {v});
        // world (3, 4, 5), view (3, 4, -5)
        EXPECT_FLOAT_EQ(out[0].x, 3.0f);
        EXPECT_FLOAT_EQ(out[0].y, 4.0f);
        EXPECT_FLOAT_EQ(out[0].z, -5.0f);
        EXPECT_FLOAT_EQ(out[0].fog, c.fog) << "slope " << c.slope;
        EXPECT_FLOAT_EQ(out[0].w, 1.0f);
        ExpectColor(out[0].color0, {0x10, 0x20, 0x40, 0x80}, "unlit vertex colour");
        ExpectColor(out[0].color1, {0, 0, 0, 0}, "colour 1 without lighting");
    }
}

TEST_F(SoftwareTransformTest, UnlitColourIsTheVertexOrTheMaterialAmbient) {
    // The material ambient colour is packed with red lowest, so 0x332211 reads 0x11, 0x22, 0x33;
    // its alpha comes from a register of its own.
    SetReg(0x55, 0x332211);
    SetReg(0x58, 0x44);
    const struct {
        uint32_t type;
        std::initializer_list<int> color;
    } cases[] = {
        {kFloatPos | kColor8888, {0x10, 0x20, 0x40, 0x80}},
        {kFloatPos, {0x11, 0x22, 0x33, 0x44}},
        {kThrough16 | kColor8888, {0x10, 0x20, 0x40, 0x80}},
        {kThrough16, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const auto &c : cases) {
        GuestVertex v = At(1, 2, 3);
        // Set in each case, including the types without a colour format. There it must have no
        // effect and the material colour must show instead.
        v.color = 0x80402010;
        const Outcome out = Transform(kPrimTriangles, c.type, {v});
        ExpectColor(out[0].color0, c.color, (std::string("type ") + std::to_string(c.type)).c_str());
    }
}

TEST_F(SoftwareTransformTest, ThroughModeKeepsScreenPositionsAndNormalisesTextureCoordinates) {
    // Deliberately not the 256 x 256 of the registers: through-mode texel coordinates are divided
    // by the bound size, so u = 64 / 128 = 0.5 and v = 16 / 64 = 0.25.
    geDerived.curTextureWidth = 128;
    geDerived.curTextureHeight = 64;
    // x = -5 shows that 16-bit screen x is signed, and z = 65535 that depth is unsigned, as it
    // must come out as 65535 / 65535 = 1.
    GuestVertex v = At(-5, 300, 65535);
    v.uv[0] = 64;
    v.uv[1] = 16;
    const Outcome out = Transform(kPrimTriangles, kThrough16 | (Fmt16 << TcShift), {v});
    EXPECT_FLOAT_EQ(out[0].x, -5.0f);
    EXPECT_FLOAT_EQ(out[0].y, 300.0f);
    EXPECT_FLOAT_EQ(out[0].z, 1.0f);
    EXPECT_FLOAT_EQ(out[0].u, 0.5f);
    EXPECT_FLOAT_EQ(out[0].v, 0.25f);
    // Triangles need no expansion, so the draw uses the transformed vertices and the index pointer
    // stays at the start of the list.
    EXPECT_EQ(out.drawBuffer, out.transformed.data());
    EXPECT_EQ(out.drawIndexCount, 1);
    EXPECT_TRUE(out.indexed);
    EXPECT_EQ(out.inds, out.indices.data());
}

// One directional light straight along the normal: diffuse 0x80 red, specular 0x40 green.
TEST_F(SoftwareTransformTest, SpecularGoesToColourOneOnlyWhenSeparate) {
    SetReg(0x17, 1);
    SetReg(0x18, 1);
    SetReg(0x5F, 1);  // directional, diffuse and specular
    SetReg(0x63, Float24(0));
    SetReg(0x64, Float24(0));
    SetReg(0x65, Float24(1));
    SetReg(0x90, 0x000080);
    SetReg(0x91, 0x004000);
    SetReg(0x56, 0xFFFFFF);
    SetReg(0x57, 0xFFFFFF);
    SetReg(0x58, 0xFF);
    SetReg(0x5D, 0xFF);
    // Specular exponent. The light lies along the normal, so the specular cosine is 1 and any
    // power of it stays 1; the full 0x40 of green is expected.
    SetReg(0x5B, Float24(8.0f));
    for (bool separate : {false, true}) {
        // The one register that differs between the two passes. Green 0x40 moves from colour 0 to
        // colour 1 while red and alpha stay where they are.
        SetReg(0x5E, separate);
        const Outcome out = Transform(kPrimTriangles, kFloatPos | kFloatNormal, {At(0, 0, 0)});
        if (separate) {
            ExpectColor(out[0].color0, {0x80, 0, 0, 0xFF}, "separate colour 0");
            ExpectColor(out[0].color1, {0, 0x40, 0, 0}, "separate colour 1");
        } else {
            ExpectColor(out[0].color0, {0x80, 0x40, 0, 0xFF}, "summed colour 0");
            ExpectColor(out[0].color1, {0, 0, 0, 0}, "summed colour 1");
        }
    }
}

// Hand-computed light terms that GL's fixed function has no counterpart for, or where the
// GE clamps or cuts off differently.
TEST_F(SoftwareTransformTest, LighterTermsTheGeAddsOrClamps) {
    SetReg(0x17, 1);
    SetReg(0x5D, 0xFF);
    SetReg(0x54, 0x100000);  // emissive blue, so a cut-off light still shows
    SetReg(0x56, 0xFFFFFF);
    // Exponent for the powered diffuse case: 0.6 squared is 0.36. The spot cases use their own
    // exponent from register 0x87.
    SetReg(0x5B, Float24(2.0f));
    const float normal[3] = {0, 0, 1};
    const float origin[3] = {0, 0, 0};
    const float white[4] = {1, 1, 1, 1};
    struct Case {
        const char *what;
        uint32_t kind;  // entry 0x5F: type << 8 | computation
        float pos[3], dir[3], att[3];
        float cutoff, exponent;
        float red;  // expected colour 0 red, the light's diffuse being 1.0 red
    };
    const float c = 0.6f;  // cos of the light at (0.8, 0, 0.6)
    // Attenuation is 1 / (a + b*d + c*d*d). At distance 2, {0.5, 0, 0} gives 2, clamped to 1, and
    // {1, 0.5, 0.25} gives 1 / (1 + 1 + 1). The outside spot sees the light almost at right angles
    // to its direction, a cosine near 0.005 against a cutoff of 0.5. Type 3 behaves as a spot: the
    // cone term is 1 and the diffuse cosine 0.6 remains.
    const Case cases[] = {
        {"powered diffuse", 2, {0.8f, 0, 0.6f}, {}, {}, 0, 0, c * c},
        {"point attenuation clamped to 1", 0x100, {0, 0, 2}, {}, {0.5f, 0, 0}, 0, 0, 1.0f},
        {"point attenuation", 0x100, {0, 0, 2}, {}, {1, 0.5f, 0.25f}, 0, 0, 1.0f / 3.0f},
        {"spot inside the cone", 0x200, {0, 0, 2}, {0, 0, 3}, {1, 0, 0}, 0.5f, 2, 1.0f},
        {"spot outside the cone", 0x200, {0, 2, 0.01f}, {0, 0, 1}, {1, 0, 0}, 0.5f, 2, 0.0f},
        {"spot of type 3", 0x300, {0.8f, 0, 0.6f}, {0.8f, 0, 0.6f}, {1, 0, 0}, 0.5f, 1, c},
    };
    for (const Case &k : cases) {
        SetReg(0x18, 1);
        SetReg(0x5F, k.kind);
        for (int i = 0; i < 3; i++) {
            SetReg(0x63 + i, Float24(k.pos[i]));
            SetReg(0x6F + i, Float24(k.dir[i]));
            SetReg(0x7B + i, Float24(k.att[i]));
        }
        SetReg(0x87, Float24(k.exponent));
        SetReg(0x8B, Float24(k.cutoff));
        SetReg(0x90, 0x0000FF);
        // Built anew after the registers of this case are written, so it cannot carry over
        // anything from the previous light.
        VertexLighter lighter(kFloatPos | kFloatNormal);
        float c0[4], c1[4];
        lighter.Light(c0, c1, white, origin, normal);
        // Float24 drops the low eight mantissa bits, so 0.8 and 0.6 do not reach the lighter
        // exactly; hence the wider tolerance than for the emissive blue below.
        EXPECT_NEAR(c0[0], k.red, 2e-3f) << k.what;
        EXPECT_NEAR(c0[2], 16.0f / 255.0f, 1e-6f) << k.what;
        EXPECT_EQ(c1[0] + c1[1] + c1[2], 0.0f) << k.what;
    }

    // Material update bits follow the vertex colour only when the type has one.
    SetReg(0x5F, 0);
    SetReg(0x63, Float24(0));
    SetReg(0x64, Float24(0));
    SetReg(0x65, Float24(1));
    SetReg(0x53, 2);  // diffuse from the vertex colour
    const float vertexColor[4] = {0.5f, 0, 0, 1};
    float c0[4], c1[4];
    // With a colour in the type the diffuse material is the vertex's 0.5 red. The next lighter has
    // no colour in its type, so the same input is ignored and the white material register gives
    // 1.0.
    VertexLighter(kFloatPos | kColor8888).Light(c0, c1, vertexColor, origin, normal);
    EXPECT_NEAR(c0[0], 0.5f, 1e-6f);
    VertexLighter(kFloatPos).Light(c0, c1, vertexColor, origin, normal);
    EXPECT_NEAR(c0[0], 1.0f, 1e-6f);

    // With lighting off the lighter holds nothing.
    SetReg(0x17, 0);
    VertexLighter(kFloatPos).Light(c0, c1, vertexColor, origin, normal);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c0[i], 0.0f);
}

// Bones: 0 moves by (2, 0, 0), 1 doubles, 2 and 3 would wreck the result if their weights
// (NaN and 0) were used. The texture matrix adds (0.5, 0, 0) to whichever source it maps.
TEST_F(SoftwareTransformTest, SkinningAndTextureMatrixSources) {
    // Expected position: half of bone 0's (3, 1, 1) plus half of bone 1's (2, 2, 2) is (2.5, 1.5,
    // 1.5). The normal (0, 1, 0) becomes half of itself plus half of (0, 2, 0), which is (0, 1.5,
    // 0); its length is no longer 1, so sources 2 and 3 give different results.
    SetMatrix4x3(geRegisters.boneMatrix, {1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0});
    SetMatrix4x3(geRegisters.boneMatrix + 12, {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0});
    for (int i = 24; i < 48; i++)
        geRegisters.boneMatrix[i] = 1000.0f;
    SetMatrix4x3(geRegisters.tgenMatrix, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0, 0});
    // The count field stores one less than the number of weights, so 3 means four.
    const uint32_t type = kFloatPos | kFloatNormal | kFloatUV | (FmtFloat << WeightShift) | (3u << WeightCountShift);
    GuestVertex v = At(1, 1, 1);
    v.weights[0] = 0.5f;
    v.weights[1] = 0.5f;
    v.weights[2] = std::numeric_limits<float>::quiet_NaN();
    v.weights[3] = 0.0f;
    v.normal[0] = 0;
    v.normal[1] = 1;
    v.normal[2] = 0;
    v.uv[0] = 0.25f;
    v.uv[1] = 0.75f;
    const struct {
        int source;
        bool reverse;
        float u, v, w;
    } cases[] = {
        {0, false, 1.5f, 1.0f, 1.0f},   // the position before skinning
        {1, false, 0.75f, 0.75f, 0.0f}, // (u, v, 0)
        {2, false, 0.5f, 1.0f, 0.0f},   // the skinned normal (0, 1.5, 0) normalised
        {3, false, 0.5f, 1.5f, 0.0f},   // the skinned normal
        {3, true, 0.5f, -1.5f, 0.0f},
    };
    for (const auto &c : cases) {
        // The low byte selects texture-matrix mapping and the next field its source. Register 0x51
        // reverses the normal.
        SetReg(0xC0, 1 | (c.source << 8));
        SetReg(0x51, c.reverse);
        const Outcome out = Transform(kPrimTriangles, type, {v});
        EXPECT_FLOAT_EQ(out[0].x, 2.5f) << "source " << c.source;
        EXPECT_FLOAT_EQ(out[0].y, 1.5f);
        EXPECT_FLOAT_EQ(out[0].z, 1.5f);
        EXPECT_FLOAT_EQ(out[0].u, c.u) << "source " << c.source << " reverse " << c.reverse;
        EXPECT_FLOAT_EQ(out[0].v, c.v) << "source " << c.source << " reverse " << c.reverse;
        EXPECT_FLOAT_EQ(out[0].w, c.w) << "source " << c.source;
    }
    EXPECT_TRUE(reports.empty());

    // With skinning done while decoding, the transform takes the decoded position as is.
    g_Config.bSoftwareSkinning = true;
    // Back to plain texture coordinates. Were the bones applied a second time here, x would come
    // out as 4.75 and y as 2.25.
    SetReg(0xC0, 0);
    const Outcome decoded = Transform(kPrimTriangles, type, {v});
    EXPECT_FLOAT_EQ(decoded[0].x, 2.5f);
    EXPECT_FLOAT_EQ(decoded[0].y, 1.5f);
}

// The type has no normal although the mapping asks for the normalised one. The batch must produce
// exactly one report; the size is asserted first because reading reports[0] from an empty vector
// is undefined.
TEST_F(SoftwareTransformTest, NormalProjectionWithoutNormalsIsReported) {
    SetReg(0xC0, 1 | (2 << 8));
    Transform(kPrimTriangles, kFloatPos, {At(0, 0, 0)});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Normal projection mapping without normal?");
}

// Prescaling in the decoder or scaling here gives the same coordinates; both then take the
// texture's register-to-bound size factor (256 wide registers, 128 bound: twice).
TEST_F(SoftwareTransformTest, UvScaleAppliedOnceWhetherPrescaledOrNot) {
    // u: 0.5 * 2 + 0.25 = 1.25, then times 256 / 128 = 2.5. v: 0.25 * 3 + 0.5 = 1.25, with a
    // factor of 1. Scaling twice would make u 5.5.
    geDerived.uScale = 2.0f;
    geDerived.uOff = 0.25f;
    geDerived.vScale = 3.0f;
    geDerived.vOff = 0.5f;
    geDerived.curTextureWidth = 128;
    GuestVertex v = At(0, 0, 0);
    v.uv[0] = 0.5f;
    v.uv[1] = 0.25f;
    // Mapping mode 3 must give the same coordinates as mode 0.
    for (int mode : {0, 3}) {
        for (bool prescale : {false, true}) {
            g_Config.bPrescaleUVCoords = prescale;
            SetReg(0xC0, mode);
            const Outcome out = Transform(kPrimTriangles, kFloatPos | kFloatUV, {v});
            EXPECT_FLOAT_EQ(out[0].u, 2.5f) << "mode " << mode << " prescale " << prescale;
            EXPECT_FLOAT_EQ(out[0].v, 1.25f) << "mode " << mode << " prescale " << prescale;
        }
    }
}

// Shade mapping turns the cosine between the normal and a light's position into (1 + cosine) / 2.
// The light along the normal gives 1.0 and the one across it 0.5. The low byte of 0xC1 picks the
// light for u and the next byte the one for v, so exchanging the two exchanges the results.
TEST_F(SoftwareTransformTest, ShadeMappingUsesTheChosenLightsPositions) {
    SetReg(0x17, 1);
    SetReg(0x19, 1);
    SetReg(0x1A, 1);
    SetReg(0x66, Float24(0));  // light 1 at (0, 0, 2): along the normal
    SetReg(0x67, Float24(0));
    SetReg(0x68, Float24(2));
    SetReg(0x69, Float24(2));  // light 2 at (2, 0, 0): across it
    SetReg(0x6A, Float24(0));
    SetReg(0x6B, Float24(0));
    SetReg(0xC0, 2);
    const struct {
        uint32_t lights;
        float u, v;
    } cases[] = {{1 | (2 << 8), 1.0f, 0.5f}, {2 | (1 << 8), 0.5f, 1.0f}};
    for (const auto &c : cases) {
        SetReg(0xC1, c.lights);
        const Outcome out = Transform(kPrimTriangles, kFloatPos | kFloatNormal, {At(0, 0, 0)});
        EXPECT_FLOAT_EQ(out[0].u, c.u);
        EXPECT_FLOAT_EQ(out[0].v, c.v);
    }
}

TEST_F(SoftwareTransformTest, TwoRectanglesFromFourIndicesBecomeTwoQuads) {
    std::vector<GuestVertex> v = {At(10, 20, 100), At(30, 40, 200), At(50, 60, 300), At(70, 80, 400)};
    for (int i = 0; i < 4; i++) {
        v[i].uv[0] = float(16 * i);
        v[i].uv[1] = float(32 * i);
        v[i].color = 0xFF000000u | uint32_t(i);
    }
    const uint32_t type = kThrough16 | (Fmt16 << TcShift) | kColor8888;
    Outcome out = Transform(kPrimRectangles, type, v);
    // The new indices follow the four source indices, which stay readable during expansion; inds
    // is moved past them.
    EXPECT_EQ(out.inds, out.indices.data() + 4);
    EXPECT_EQ(out.numDecoded, 8);
    // Two triangles of three indices per rectangle, over four corners each, hence 12 indices and 8
    // vertices.
    EXPECT_EQ(out.drawIndexCount, 12);
    EXPECT_TRUE(out.indexed);
    EXPECT_EQ(out.drawBuffer, out.expanded.data());
    const std::vector<uint16_t> written(out.indices.begin(), out.indices.begin() + 17);
    const std::vector<uint16_t> expected = {0, 1, 2, 3, 0, 1, 2, 3, 0, 2, 4, 5, 6, 7, 4, 6, 0xEEEE};
    EXPECT_EQ(written, expected);

    // Corners of the second rectangle (a = vertex 2, b = vertex 3), everything else from b.
    const TransformedVertex *q = out.expanded.data() + 4;
    // Corner order is b, (b.x, a.y), a, (a.x, b.y), with the texture coordinates following the
    // same pattern. Depth and colour must match b, here 400 and 3, on all four corners.
    const float xs[4] = {70, 70, 50, 50}, ys[4] = {80, 60, 60, 80};
    const float us[4] = {48, 48, 32, 32}, vs[4] = {96, 64, 64, 96};
    for (int k = 0; k < 4; k++) {
        EXPECT_FLOAT_EQ(q[k].x, xs[k]) << "corner " << k;
        EXPECT_FLOAT_EQ(q[k].y, ys[k]) << "corner " << k;
        // Multiplying by the 256 of the bound size undoes the normalisation, so the tables can
        // hold plain texels.
        EXPECT_FLOAT_EQ(q[k].u * 256, us[k]) << "corner " << k;
        EXPECT_FLOAT_EQ(q[k].v * 256, vs[k]) << "corner " << k;
        EXPECT_FLOAT_EQ(q[k].z, 400.0f / 65535.0f) << "corner " << k;
        EXPECT_EQ(q[k].color0[0], 3) << "corner " << k;
    }
}

// 16385 rectangles: the last one would need vertex 65536, which 16-bit indices cannot name.
TEST_F(SoftwareTransformTest, RectanglesStopAtTheLastSixteenBitIndex) {
    // Two vertices per rectangle. The input indices reach only 32769, so it is the expansion to
    // four corners that runs out of 16-bit numbers: 16384 * 4 = 65536 vertices, the highest being
    // 65535.
    const int count = 2 * 16385;
    std::vector<GuestVertex> v(count);
    for (int i = 0; i < count; i++)
        v[i] = At(float(i & 1), float(i & 1), 0);
    const Outcome out = Transform(kPrimRectangles, kThrough16, v);
    EXPECT_EQ(out.inds, out.indices.data() + count);
    EXPECT_EQ(out.numDecoded, 65536);
    EXPECT_EQ(out.drawIndexCount, 6 * 16384);
    // First index of quad 16383, the last one kept. Its fourth index names corner 4 * 16383 + 3 =
    // 65535.
    const uint16_t *last = out.inds + 6 * 16383;
    EXPECT_EQ(last[3], 65535);
    EXPECT_EQ(last[6], 0xEEEE);  // nothing written past the last quad
}

// Corner 1 takes b's u and a's v, corner 3 a's u and b's v, until a mirrored rectangle swaps
// them.
void ExpectMirrored(const Outcome &out, bool mirrored, const std::string &what) {
    // Expected values come from the transformed pair itself, so the check holds for any texture
    // scale. Only corners 1 and 3 can change; corners 0 and 2 are not looked at.
    const TransformedVertex &a = out.transformed[0], &b = out.transformed[1];
    const TransformedVertex *q = out.expanded.data();
    const float u1 = mirrored ? a.u : b.u, v1 = mirrored ? b.v : a.v;
    EXPECT_FLOAT_EQ(q[1].u, u1) << what;
    EXPECT_FLOAT_EQ(q[1].v, v1) << what;
    EXPECT_FLOAT_EQ(q[3].u, mirrored ? b.u : a.u) << what;
    EXPECT_FLOAT_EQ(q[3].v, mirrored ? a.v : b.v) << what;
}

TEST_F(SoftwareTransformTest, MirroredRectanglesSwapCornerTextureCoordinates) {
    // Mirrored means that x and y run in opposite directions from a to b. From (0, 10) to (10, 0)
    // x grows while y shrinks, so corners 1 and 3 swap; with both growing or both shrinking they
    // do not.
    const struct {
        float ax, ay, bx, by;
        bool mirrored;
    } through[] = {
        {0, 0, 10, 10, false},
        {10, 10, 0, 0, false},
        {0, 10, 10, 0, true},
        {10, 0, 0, 10, true},
    };
    for (const auto &c : through) {
        std::vector<GuestVertex> v = {At(c.ax, c.ay, 0), At(c.bx, c.by, 0)};
        v[0].uv[0] = 1;
        v[0].uv[1] = 2;
        v[1].uv[0] = 3;
        v[1].uv[1] = 4;
        const Outcome out = Transform(kPrimRectangles, kThrough16 | (Fmt16 << TcShift), v);
        ExpectMirrored(out, c.mirrored, "through " + std::to_string(c.ax) + "," + std::to_string(c.ay));
    }

    // Transformed: a (0, 0) to b (1, 1) in view space, identity projection. Which way is down
    // depends on the viewport signs and on the rendering mode.
    const struct {
        int renderingMode;
        float vpWidth, vpHeight;
        bool mirrored;
    } transformed[] = {
        {0, 480, 272, false}, {0, 480, -272, true}, {1, 480, 272, false},
        {1, 480, -272, true}, {0, -480, 272, true}, {1, -480, -272, false},
    };
    for (const auto &c : transformed) {
        g_Config.iRenderingMode = c.renderingMode;
        // Set before Transform, since the direction of the corners is judged with the viewport in
        // force during the call.
        geDerived.vpWidth = c.vpWidth;
        geDerived.vpHeight = c.vpHeight;
        std::vector<GuestVertex> v = {At(0, 0, 0.5f), At(1, 1, 0.5f)};
        v[0].uv[0] = 0.1f;
        v[0].uv[1] = 0.2f;
        v[1].uv[0] = 0.3f;
        v[1].uv[1] = 0.4f;
        const Outcome out = Transform(kPrimRectangles, kFloatPos | kFloatUV, v);
        ExpectMirrored(out, c.mirrored,
                       "mode " + std::to_string(c.renderingMode) + " viewport " + std::to_string(c.vpWidth) + " x " +
                           std::to_string(c.vpHeight));
    }
}

TEST_F(SoftwareTransformTest, FullScreenClearRectanglesBecomeAClear) {
    // A rectangle over the whole 480 x 272 target. The two depths differ on purpose, 0 and 65535,
    // so the depth check below tells which vertex supplied the value.
    const std::vector<GuestVertex> full = [] {
        std::vector<GuestVertex> v = {At(0, 0, 0), At(480, 272, 65535)};
        v[0].color = v[1].color = 0x80112233;
        return v;
    }();
    const uint32_t type = kThrough16 | kColor8888;
    // Bit 0 of the register is clear mode; 0x100, 0x200 and 0x400 select colour, alpha or stencil,
    // and depth. Selecting all three or none becomes a clear without further permission, while
    // colour alone needs allowClear. The right edge may overshoot 480 but not fall short of it.
    const struct {
        const char *what;
        uint32_t clearBits;
        bool allowClear;
        int32_t vendor;
        float right;
        bool clear;
    } cases[] = {
        {"colour, alpha and depth cleared", 0x701, false, GpuVendorOther, 480, true},
        {"nothing but the mode", 0x001, false, GpuVendorOther, 480, true},
        {"colour only, clears not allowed", 0x101, false, GpuVendorOther, 480, false},
        {"colour only, clears allowed", 0x101, true, GpuVendorOther, 480, true},
        {"not in clear mode", 0x700, true, GpuVendorOther, 480, false},
        {"Imagination GPU", 0x701, true, GpuVendorImagination, 480, false},
        {"short of the right edge", 0x701, true, GpuVendorOther, 470, false},
        {"past the right edge", 0x701, true, GpuVendorOther, 500, true},
    };
    for (const auto &c : cases) {
        SetReg(0xD3, c.clearBits);
        gpuFeatures.vendor = c.vendor;
        std::vector<GuestVertex> v = full;
        v[1].pos[0] = c.right;
        const Outcome out = Transform(kPrimRectangles, type, v, {}, c.allowClear);
        EXPECT_EQ(out.result.action, c.clear ? SW_CLEAR : SW_DRAW) << c.what;
        if (c.clear) {
            EXPECT_EQ(out.result.color, 0x80112233u) << c.what;
            EXPECT_EQ(out.result.depth, ToScaledDepthU16(65535)) << c.what;
            // A recognised clear replaces the draw, so no indices are left; otherwise the
            // rectangle becomes one quad of six.
            EXPECT_EQ(out.drawIndexCount, 0) << c.what;
        } else {
            EXPECT_EQ(out.drawIndexCount, 6) << c.what;
        }
    }

    // Triangles never clear.
    SetReg(0xD3, 0x701);
    gpuFeatures.vendor = GpuVendorOther;
    // Same vertices and register bits as the first case above, so only the primitive type keeps
    // this from being a clear.
    EXPECT_EQ(Transform(kPrimTriangles, type, full).result.action, SW_DRAW);
}

TEST_F(SoftwareTransformTest, StencilComesFromTheSecondIndexedVertex) {
    SetReg(0xD3, 0x201);  // clear mode, stencil; colour kept, so no full clear
    // Vertex 1 is never indexed. Taking the second vertex in memory would give 0x22; following the
    // indices {0, 2} gives the alpha of vertex 2, 0x33. Both indexed vertices lie at the origin,
    // so the rectangle cannot cover the screen.
    std::vector<GuestVertex> v = {At(0, 0, 0), At(100, 100, 0), At(0, 0, 0)};
    v[0].color = 0x11000000;
    v[1].color = 0x22000000;
    v[2].color = 0x33000000;
    const Outcome out = Transform(kPrimRectangles, kThrough16 | kColor8888, v, {0, 2});
    EXPECT_EQ(out.result.action, SW_DRAW);
    EXPECT_TRUE(out.result.setStencil);
    EXPECT_EQ(out.result.stencilValue, 0x33);

    // Without the stencil bit the same batch must leave setStencil off.
    SetReg(0xD3, 0x001);
    EXPECT_FALSE(Transform(kPrimRectangles, kThrough16 | kColor8888, v, {0, 2}).result.setStencil);
}

// Builds an already transformed vertex for calling IsFullScreenClear directly. The packed colour
// is copied byte for byte, so 0xFF0000FF is opaque red.
TransformedVertex Strip(float x, float y, uint32_t color = 0xFF0000FF, float z = 0.5f) {
    TransformedVertex t{};
    t.x = x;
    t.y = y;
    t.z = z;
    std::memcpy(t.color0, &color, 4);
    return t;
}

TEST_F(SoftwareTransformTest, FullScreenClearNeedsAdjoiningFullHeightStripsOfOneColour) {
    // Vertices come in pairs, upper left then lower right. The strips must start at (0, 0), each
    // reach down 272 rows and begin where the last one ended, and finish at x = 480. A pair of
    // zero width, as in "backwards", is refused, and so is a single vertex with another colour or
    // depth.
    const struct {
        const char *what;
        std::vector<TransformedVertex> t;
        bool full;
    } cases[] = {
        {"one rectangle", {Strip(0, 0), Strip(480, 272)}, true},
        {"two strips", {Strip(0, 0), Strip(240, 272), Strip(240, 0), Strip(480, 272)}, true},
        {"not from the origin", {Strip(1, 0), Strip(480, 272)}, false},
        {"short", {Strip(0, 0), Strip(480, 271)}, false},
        {"a gap", {Strip(0, 0), Strip(240, 272), Strip(250, 0), Strip(480, 272)}, false},
        {"second strip lower", {Strip(0, 0), Strip(240, 272), Strip(240, 1), Strip(480, 272)}, false},
        {"another colour", {Strip(0, 0), Strip(240, 272), Strip(240, 0), Strip(480, 272, 0xFF00FF00)}, false},
        {"another depth", {Strip(0, 0), Strip(240, 272), Strip(240, 0), Strip(480, 272, 0xFF0000FF, 0.25f)}, false},
        {"backwards", {Strip(0, 0), Strip(0, 272)}, false},
        {"not to the right edge", {Strip(0, 0), Strip(240, 272), Strip(240, 0), Strip(479, 272)}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsFullScreenClear(c.t.data(), int(c.t.size())), c.full) << c.what;
}

// A 512 x 512 texture bound as 512 x 272 (the part of a render target that exists), sampled
// below row 272: the cache rebinds it 272 rows on, 256 rows tall, and v follows.
TEST_F(SoftwareTransformTest, TallTextureIsReboundBelowItsBoundHeight) {
    SetReg(0xB8, 9 | (9 << 8));
    geDerived.curTextureWidth = 512;
    geDerived.curTextureHeight = 272;
    EmulatedFramebuffer source{};
    source.height = 272;
    CachedTexture entry;
    // Same size code as in register 0xB8, 512 x 512, while the render target behind it has only
    // 272 rows.
    entry.dim = 0x909;
    entry.renderTarget = &source;
    texCache_.nextTexture = &entry;
    // The size the cache will put in force when it accepts the rebind.
    texCache_.newWidth = 512;
    texCache_.newHeight = 256;
    EmulatedFramebuffer target{};
    target.format = GeBufferFormat::Rgba8888;
    target.fbStride = 512;
    framebuffers_.currentRenderTarget = &target;

    // The bound size is set again on every call because an accepted rebind leaves it at 512 x 256;
    // the next draw would otherwise be judged against 256 rows.
    auto draw = [&](float v0, float v1) {
        geDerived.curTextureWidth = 512;
        geDerived.curTextureHeight = 272;
        std::vector<GuestVertex> v = {At(0, 0, 0), At(10, 10, 0)};
        v[0].uv[0] = 128;
        v[0].uv[1] = v0;
        v[1].uv[0] = 256;
        v[1].uv[1] = v1;
        return Transform(kPrimTriangles, kThrough16 | (Fmt16 << TcShift), v);
    };

    Outcome out = draw(400, 500);
    ASSERT_EQ(texCache_.rebinds.size(), 1u);
    // Byte offset is rows times bytes per pixel times stride: 272 * 4 * 512 = 557056, with format
    // and stride taken from the current target.
    EXPECT_EQ(texCache_.rebinds[0], 272u * 4 * 512);
    EXPECT_FLOAT_EQ(out[0].u, 0.25f);
    // Row 400 is row 128 of the rebound part, and 128 / 256 = 0.5.
    EXPECT_FLOAT_EQ(out[0].v, (400.0f - 272.0f) / 256.0f);
    EXPECT_FLOAT_EQ(out[1].v, (500.0f - 272.0f) / 256.0f);

    // Only the second vertex below: the first must lie in the lower half of the bound rows.
    draw(136, 500);
    EXPECT_EQ(texCache_.rebinds.size(), 2u);
    draw(100, 500);
    EXPECT_EQ(texCache_.rebinds.size(), 2u);
    // Inside the bound rows, or past the texture: no rebind.
    draw(200, 100);
    // Row 272 itself does not count as below the bound part, and 520 in the next draw lies past
    // the 512 rows of the texture.
    draw(272, 100);
    draw(520, 100);
    EXPECT_EQ(texCache_.rebinds.size(), 2u);

    // Without a current target the display format (16-bit) and a stride of 512 count.
    framebuffers_.currentRenderTarget = nullptr;
    framebuffers_.displayFormat = GeBufferFormat::Rgb565;
    texCache_.accept = false;
    out = draw(400, 500);
    ASSERT_EQ(texCache_.rebinds.size(), 3u);
    // Two bytes per pixel now, so the offset is half the earlier one. The request is logged
    // although it is refused, and v is still divided by the bound 272 rows.
    EXPECT_EQ(texCache_.rebinds[2], 272u * 2 * 512);
    EXPECT_FLOAT_EQ(out[0].v, 400.0f / 272.0f);  // refused: unchanged
}

TEST_F(SoftwareTransformTest, ColourFormatsTheReaderDoesNotDecode) {
    // The layout is written by hand instead of coming from DecodeVertices, so the reader meets
    // colour formats of the test's choosing: three floats of position, four of colour from byte
    // 12, 28 bytes in all.
    DecodedVertexLayout layout{};
    layout.posFormat = DecFmtFloat3;
    layout.posOffset = 0;
    layout.color0Format = DecFmtFloat4;
    layout.color0Offset = 12;
    layout.stride = 28;
    // Colours scale by 255: 0.5 gives 127.5, rounded to 128, and 0.25 gives 63.75, rounded to 64.
    // 2.0 is held at 255 and -1.0 at 0.
    const float vertex[7] = {0, 0, 0, 0.5f, 0.25f, 2.0f, -1.0f};
    std::vector<TransformedVertex> transformed(1);
    std::vector<uint16_t> indices = {0};
    uint16_t *inds = indices.data();
    SoftwareTransformParams params;
    params.decoded = reinterpret_cast<const uint8_t *>(vertex);
    params.transformed = transformed.data();
    // No expansion buffer or texture cache is set: the batch is a triangle primitive without
    // texture coordinates.
    params.fbManager = &framebuffers_;
    SoftwareTransformResult result;
    TransformedVertex *drawBuffer = nullptr;
    int numDecoded = 1, drawIndexCount = 0;
    bool indexed = false;
    TransformVerticesOnCpu(kPrimTriangles, 1, kFloatPos | kColor8888, inds, layout, numDecoded, drawBuffer,
                           drawIndexCount, indexed, params, result);
    ExpectColor(transformed[0].color0, {128, 64, 255, 0}, "float colour, rounded and clamped");

    // The vertex type still claims an 8888 colour, so the layout decides how the colour is read.
    // The buffer holds the first call's result, so zeros here show that the colour was overwritten
    // and not skipped.
    layout.color0Format = DecFmtU16x2;
    TransformVerticesOnCpu(kPrimTriangles, 1, kFloatPos | kColor8888, inds, layout, numDecoded, drawBuffer,
                           drawIndexCount, indexed, params, result);
    ExpectColor(transformed[0].color0, {0, 0, 0, 0}, "unsupported colour");
}

}  // namespace
