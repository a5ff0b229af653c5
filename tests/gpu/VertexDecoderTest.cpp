// Vertex decoder cases picked by hand: the edge cases of the type word, morphing, skinning,
// through mode, generated routines, index bounds and reading decoded vertices back.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace GeVtype;
using D = GeVertexDecoder;
using Step = D::Step;

// These helpers move a format number to its field in the vertex type word, so a type is built by
// joining them with |.
constexpr uint32_t Tc(uint32_t v) { return v << TcShift; }
constexpr uint32_t Col(uint32_t v) { return v << ColShift; }
constexpr uint32_t Nrm(uint32_t v) { return v << NrmShift; }
constexpr uint32_t Pos(uint32_t v) { return v << PosShift; }
// The count is stored less one: three weights are stored as 2. A count of zero cannot be expressed
// and would wrap around.
constexpr uint32_t Wt(uint32_t v, int count) {
    return (v << WeightShift) | (uint32_t(count - 1) << WeightCountShift);
}
// Also stored less one, so Morph(1) adds no bits and equals a type without morphing.
constexpr uint32_t Morph(int count) { return uint32_t(count - 1) << MorphCountShift; }

// Copies bytes, so any offset works whatever its alignment, but the value must fit inside the
// buffer. Callers name T because a bare literal such as 7 would be written as a 4-byte int.
template <typename T>
void Put(std::vector<uint8_t> &buf, size_t offset, T value) {
    std::memcpy(buf.data() + offset, &value, sizeof(T));
}
// The counterpart of Put, with the same demand that the value lies within the buffer.
template <typename T>
T Get(const std::vector<uint8_t> &buf, size_t offset) {
    T v;
    std::memcpy(&v, buf.data() + offset, sizeof(T));
    return v;
}

// Tests build a type word, set the globals it depends on, call Configure and then Decode. The
// decoder's choices depend on global configuration and registers, so the fixture starts from a
// fixed state and restores the old one afterwards.
class VertexDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        g_Config.bSoftwareSkinning = false;
        g_Config.bPrescaleUVCoords = false;
        g_Config.bVertexDecJit = false;
        // Mode 0 is one of the modes that allow prescaling, so a test that turns prescaling on
        // gets it without touching the register.
        geRegisters.cmd[GeCmd::TexMapMode] = 0;
        CompatReport::Startup();
    }
    void TearDown() override {
        g_Config = savedConfig_;
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
    }

    // Decodes count vertices of the guest bytes; the output starts as 0xCD garbage.
    std::vector<uint8_t> Decode(D &dec, const std::vector<uint8_t> &guest, int count) {
        // The stride comes from the layout, so Configure must have run first. The guest buffer
        // must hold count times vertexSize bytes.
        std::vector<uint8_t> out(size_t(dec.layout.stride) * count, 0xCD);
        dec.DecodeVertexRange(out.data(), guest.data(), 0, count - 1);
        return out;
    }

    Config savedConfig_;
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
};

TEST_F(VertexDecoderTest, FloatPositionsOnly) {
    D dec;
    // The raw word equals Pos(FmtFloat). Three floats make 12 bytes in the guest and 12 decoded,
    // handled by a single step.
    dec.Configure(0x000180, {}, nullptr);
    EXPECT_EQ(12, dec.vertexSize);
    EXPECT_EQ(12, dec.targetSize);
    ASSERT_EQ(1, dec.stepCount);
    EXPECT_TRUE(dec.steps[0] == &D::PosStepFloat);
    EXPECT_EQ(DecFmtFloat3, dec.layout.posFormat);
    EXPECT_EQ(0, dec.layout.posOffset);
    EXPECT_EQ(12, dec.layout.stride);
}

// The colour costs nothing in the guest, so colour and position both start at 0 there. The output
// still gets a 4-byte colour ahead of the 12-byte position, which makes the stride 16.
TEST_F(VertexDecoderTest, ReservedColourTakesNoBytesButIsDecodedOpaqueWhite) {
    D dec;
    dec.Configure(Col(2) | Pos(Fmt16), {}, nullptr);
    EXPECT_EQ(6, dec.vertexSize);
    EXPECT_EQ(0, dec.colorAt);
    EXPECT_EQ(0, dec.posAt);
    EXPECT_EQ(DecFmtU8x4, dec.layout.color0Format);
    EXPECT_EQ(0, dec.layout.color0Offset);
    EXPECT_EQ(4, dec.layout.posOffset);
    EXPECT_EQ(16, dec.layout.stride);

    std::vector<uint8_t> guest(6);
    // Signed 16-bit positions are divided by 32768: 16384 gives 0.5 and -32768 gives -1.
    Put<int16_t>(guest, 0, 16384);
    Put<int16_t>(guest, 2, -32768);
    Put<int16_t>(guest, 4, 0);
    const auto out = Decode(dec, guest, 1);
    EXPECT_EQ(0xFFFFFFFFu, Get<uint32_t>(out, 0));
    EXPECT_FLOAT_EQ(0.5f, Get<float>(out, 4));
    EXPECT_FLOAT_EQ(-1.0f, Get<float>(out, 8));
}

TEST_F(VertexDecoderTest, NativeWeightsArePaddedWithZerosToFourValues) {
    D dec;
    dec.Configure(Wt(Fmt8, 3) | Pos(Fmt8), {}, nullptr);
    EXPECT_EQ(DecFmtU8x4, dec.layout.weight0Format);
    EXPECT_EQ(DecFmtNone, dec.layout.weight1Format);
    EXPECT_EQ(6, dec.vertexSize);
    // Three weight bytes, then three signed position bytes divided by 128: 64 gives 0.5 and 0x80,
    // which is -128, gives -1. The fourth weight byte in the output must overwrite the 0xCD
    // filling with zero.
    std::vector<uint8_t> guest = {10, 20, 30, 64, 0x80, 0x7F};
    const auto out = Decode(dec, guest, 1);
    EXPECT_EQ(10, out[0]);
    EXPECT_EQ(20, out[1]);
    EXPECT_EQ(30, out[2]);
    EXPECT_EQ(0, out[3]);
    EXPECT_FLOAT_EQ(0.5f, Get<float>(out, 4));
    EXPECT_FLOAT_EQ(-1.0f, Get<float>(out, 8));
}

// The second weight group has only two values in the layout, so the position starts at 24. Weights
// are still written in fours, which means the weight step has to run before the position step that
// overwrites the extra zeros at 24 and 28.
TEST_F(VertexDecoderTest, SixFloatWeightsSplitIntoFourAndTwo) {
    D dec;
    VertexDecoderOptions options;
    options.expandWeightsToFloat = true;
    dec.Configure(Wt(FmtFloat, 6) | Pos(FmtFloat), options, nullptr);
    EXPECT_EQ(DecFmtFloat4, dec.layout.weight0Format);
    EXPECT_EQ(0, dec.layout.weight0Offset);
    EXPECT_EQ(DecFmtFloat2, dec.layout.weight1Format);
    EXPECT_EQ(16, dec.layout.weight1Offset);
    EXPECT_EQ(24, dec.layout.posOffset);
    EXPECT_EQ(36, dec.layout.stride);

    std::vector<uint8_t> guest(36);
    for (int i = 0; i < 6; i++)
        Put<float>(guest, 4 * i, 0.125f * (i + 1));
    Put<float>(guest, 24, 7.0f);
    Put<float>(guest, 28, 8.0f);
    Put<float>(guest, 32, 9.0f);
    const auto out = Decode(dec, guest, 1);
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(0.125f * (i + 1), Get<float>(out, 4 * i));
    // The two padding zeros landed where the position now is.
    EXPECT_FLOAT_EQ(7.0f, Get<float>(out, 24));
    EXPECT_FLOAT_EQ(9.0f, Get<float>(out, 32));
}

// The two targets hold different UVs and positions, so any blending of them would show: 100 and
// 200 must come out rather than values near 101 and 201, and x must be -5 and not near 748.
TEST_F(VertexDecoderTest, ThroughModeWithMorphingMorphsOnlyColourAndNormal) {
    D dec;
    const uint32_t type = Through | Morph(2) | Tc(Fmt16) | Col(Col8888) | Nrm(Fmt8) | Pos(Fmt16);
    dec.Configure(type, {}, nullptr);
    // uv 0..3, colour 4..7, normal 8..10, position 12..17, target 18 rounded to 4.
    EXPECT_EQ(20, dec.targetSize);
    EXPECT_EQ(40, dec.vertexSize);
    ASSERT_EQ(4, dec.stepCount);
    EXPECT_TRUE(dec.steps[0] == &D::UvStepU16Through);
    EXPECT_TRUE(dec.steps[1] == &D::ColorStep8888Morph);
    EXPECT_TRUE(dec.steps[2] == &D::NormalStepS8Morph);
    EXPECT_TRUE(dec.steps[3] == &D::PosStepS16Through);
    EXPECT_EQ(DecFmtU16x2Raw, dec.layout.uvFormat);
    EXPECT_EQ(DecFmtFloat3, dec.layout.normalFormat);

    geDerived.morphWeights[0] = 0.25f;
    geDerived.morphWeights[1] = 0.75f;
    // An empty range, so the bounds checked at the end come from this decode alone.
    geDerived.throughUVMinU = geDerived.throughUVMinV = 0xFFFF;
    geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0;
    std::vector<uint8_t> guest(40);
    for (int t = 0; t < 2; t++) {
        // Each target is a complete 20-byte copy of the vertex; target 1 starts at byte 20.
        const size_t b = 20 * t;
        Put<uint16_t>(guest, b + 0, uint16_t(100 + t));
        Put<uint16_t>(guest, b + 2, uint16_t(200 + t));
        Put<uint32_t>(guest, b + 4, t ? 0xFF0000FFu : 0xFF000000u);
        guest[b + 8] = uint8_t(t ? 64 : 0);
        Put<int16_t>(guest, b + 12, int16_t(t ? 999 : -5));
        Put<int16_t>(guest, b + 14, int16_t(7));
        // Through mode reads z as unsigned, so 65535 stays 65535, whereas x and y are signed and
        // -5 survives.
        Put<uint16_t>(guest, b + 16, 65535);
    }
    const auto out = Decode(dec, guest, 1);
    EXPECT_EQ(100, Get<uint16_t>(out, 0));
    EXPECT_EQ(200, Get<uint16_t>(out, 2));
    EXPECT_EQ(191, out[4]);  // 0.75 x 255, truncated
    EXPECT_EQ(255, out[7]);
    EXPECT_FLOAT_EQ(0.375f, Get<float>(out, 8));  // 0.75 x 64 / 128
    // The normal grows from three bytes to three floats at 8 to 19, which puts the position at 20.
    EXPECT_FLOAT_EQ(-5.0f, Get<float>(out, 20));
    EXPECT_FLOAT_EQ(7.0f, Get<float>(out, 24));
    EXPECT_FLOAT_EQ(65535.0f, Get<float>(out, 28));
    EXPECT_EQ(100, geDerived.throughUVMinU);
    // The bounds also come from the first target: V is 200 there and 201 in the second.
    EXPECT_EQ(200, geDerived.throughUVMaxV);
}

TEST_F(VertexDecoderTest, EightMorphTargetsOfSixtyEightBytesDecodeRight) {
    // Weights 32, uv 8, colour 4, normal 12, position 12: 68 bytes, 544 per vertex.
    const uint32_t type = Wt(FmtFloat, 8) | Tc(FmtFloat) | Col(Col8888) | Nrm(FmtFloat) |
                          Pos(FmtFloat) | Morph(8);
    D dec;
    dec.Configure(type, {}, nullptr);
    ASSERT_EQ(68, dec.targetSize);
    ASSERT_EQ(544, dec.vertexSize);
    // Full weight on the last target means a right result needs the reads to reach target 7, at
    // byte 476 of the vertex.
    for (int t = 0; t < 8; t++)
        geDerived.morphWeights[t] = t == 7 ? 1.0f : 0.0f;
    std::vector<uint8_t> guest(544 * 3);
    for (int v = 0; v < 3; v++)
        for (int t = 0; t < 8; t++)
            Put<float>(guest, 544 * v + 68 * t + 56, float(100 * v + t));
    // Room for two vertices only: the output starts with the first vertex of the range, not with
    // vertex 0.
    std::vector<uint8_t> out(size_t(dec.layout.stride) * 2);
    // Vertices 1 and 2: the reads must step by the full 544 bytes.
    dec.DecodeVertexRange(out.data(), guest.data(), 1, 2);
    EXPECT_FLOAT_EQ(107.0f, Get<float>(out, dec.layout.posOffset));
    EXPECT_FLOAT_EQ(207.0f, Get<float>(out, dec.layout.stride + dec.layout.posOffset));
}

TEST_F(VertexDecoderTest, SkinsWhileDecodingWithSoftwareSkinning) {
    g_Config.bSoftwareSkinning = true;
    // Bone 0 scales by 2, bone 1 translates by (10, 20, 30).
    std::memset(geRegisters.boneMatrix, 0, sizeof(geRegisters.boneMatrix));
    // A bone is 12 floats: three groups of three for the rotation and scale, then the translation.
    // Bone 1 therefore starts at element 12.
    const float bone0[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    const float bone1[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30};
    std::memcpy(&geRegisters.boneMatrix[0], bone0, sizeof(bone0));
    std::memcpy(&geRegisters.boneMatrix[12], bone1, sizeof(bone1));

    D dec;
    dec.Configure(Wt(Fmt8, 2) | Nrm(FmtFloat) | Pos(FmtFloat), {}, nullptr);
    // The weights are used up during decoding and leave no trace in the output, so the stride is
    // just 12 for the normal and 12 for the position.
    EXPECT_EQ(DecFmtNone, dec.layout.weight0Format);
    EXPECT_EQ(24, dec.layout.stride);
    EXPECT_TRUE(dec.steps[0] == &D::WeightStepU8Skin);
    // Two weight bytes, padding up to 4 for the floats, the normal at 4 and the position at 16.
    std::vector<uint8_t> guest(dec.vertexSize);
    guest[0] = 64;  // 0.5
    guest[1] = 64;
    Put<float>(guest, 4, 0.0f);
    Put<float>(guest, 8, 1.0f);
    Put<float>(guest, 12, 0.0f);
    Put<float>(guest, 16, 1.0f);
    Put<float>(guest, 20, 2.0f);
    Put<float>(guest, 24, 3.0f);
    const auto out = Decode(dec, guest, 1);
    // 0.5 x 2p + 0.5 x (p + t) = 1.5p + 0.5t; the normal ignores translation.
    EXPECT_FLOAT_EQ(1.5f, Get<float>(out, 4));
    // Worked out for position (1, 2, 3): 1.5 + 5 = 6.5, 3 + 10 = 13 and 4.5 + 15 = 19.5. The
    // normal's y of 1 becomes 1.5.
    EXPECT_FLOAT_EQ(6.5f, Get<float>(out, 12));
    EXPECT_FLOAT_EQ(13.0f, Get<float>(out, 16));
    EXPECT_FLOAT_EQ(19.5f, Get<float>(out, 20));

    // With morphing the weights go to the shader instead.
    D morphed;
    morphed.Configure(Wt(Fmt8, 2) | Pos(FmtFloat) | Morph(2), {}, nullptr);
    EXPECT_EQ(DecFmtU8x4, morphed.layout.weight0Format);
    EXPECT_TRUE(VertexTypeNeedsShaderSkinning(Wt(Fmt8, 2) | Pos(FmtFloat) | Morph(2)));
    // With software skinning on, weights need the shader only in combination with morphing; a type
    // without weights does not need it either way.
    EXPECT_FALSE(VertexTypeNeedsShaderSkinning(Wt(Fmt8, 2) | Pos(FmtFloat)));
    EXPECT_FALSE(VertexTypeNeedsShaderSkinning(Pos(FmtFloat) | Morph(2)));
    // With software skinning off, weights alone are enough to need the shader.
    g_Config.bSoftwareSkinning = false;
    EXPECT_TRUE(VertexTypeNeedsShaderSkinning(Wt(Fmt8, 2) | Pos(FmtFloat)));
}

// Modes 0 and 3 bake scale and offset into float UVs: u is 0.5 x 2 + 0.25 = 1.25 and v is 0.25 x 4
// - 1 = 0. Modes 1 and 2 pass the 16-bit values on unchanged even though prescaling is on.
TEST_F(VertexDecoderTest, PrescaledUvFollowsTheGenerationMode) {
    g_Config.bPrescaleUVCoords = true;
    geDerived.uScale = 2.0f;
    geDerived.vScale = 4.0f;
    geDerived.uOff = 0.25f;
    geDerived.vOff = -1.0f;
    const uint32_t type = Tc(Fmt16) | Pos(FmtFloat);
    std::vector<uint8_t> guest(16);
    Put<uint16_t>(guest, 0, 16384);  // 0.5
    Put<uint16_t>(guest, 2, 8192);   // 0.25

    struct Case {
        uint32_t uvGen;
        bool prescaled;
    };
    for (const Case &c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}}) {
        // Must be set before Configure, which picks the UV step from it.
        geRegisters.cmd[GeCmd::TexMapMode] = c.uvGen;
        D dec;
        dec.Configure(type, {}, nullptr);
        const auto out = Decode(dec, guest, 1);
        if (c.prescaled) {
            EXPECT_TRUE(dec.steps[0] == &D::UvStepU16Prescale) << c.uvGen;
            EXPECT_FLOAT_EQ(1.25f, Get<float>(out, 0)) << c.uvGen;
            EXPECT_FLOAT_EQ(0.0f, Get<float>(out, 4)) << c.uvGen;
        } else {
            EXPECT_TRUE(dec.steps[0] == &D::UvStepU16) << c.uvGen;
            EXPECT_EQ(16384, Get<uint16_t>(out, 0)) << c.uvGen;
        }
    }
    // Through mode is never prescaled.
    D through;
    geRegisters.cmd[GeCmd::TexMapMode] = 0;
    through.Configure(type | Through, {}, nullptr);
    EXPECT_TRUE(through.steps[0] == &D::UvStepU16Through);
}

// In through mode 16-bit and float coordinates keep their value, so 64 stays 64.0, while the 8-bit
// step is the ordinary one that divides by 128 and gives 0.5.
TEST_F(VertexDecoderTest, ThroughModeExpandsOnlyEightBitUvWithScaling) {
    VertexDecoderOptions options;
    options.expandUvToFloat = true;
    struct Case {
        uint32_t tc;
        Step step;
        float u;
    };
    // Shared by the three formats and large enough for the biggest; each case overwrites the start
    // with its own u.
    std::vector<uint8_t> guest(20, 0);
    for (const Case &c : {Case{Fmt8, &D::UvStepU8ToFloat, 0.5f},
                          Case{Fmt16, &D::UvStepU16ThroughToFloat, 64.0f},
                          Case{FmtFloat, &D::UvStepFloatThrough, 64.0f}}) {
        D dec;
        dec.Configure(Through | Tc(c.tc) | Pos(Fmt16), options, nullptr);
        if (c.tc == Fmt8)
            guest[0] = 64;
        else if (c.tc == Fmt16)
            Put<uint16_t>(guest, 0, 64);
        else
            Put<float>(guest, 0, 64.0f);
        EXPECT_TRUE(dec.steps[0] == c.step) << c.tc;
        EXPECT_FLOAT_EQ(c.u, Get<float>(Decode(dec, guest, 1), 0)) << c.tc;
    }
}

TEST_F(VertexDecoderTest, MissingPositionIsReportedAndDecodedAsEightBit) {
    // Has to exist before Configure, which is where the report is logged.
    test_support::LogCapture log;
    D dec;
    dec.Configure(Col(Col8888), {}, nullptr);
    EXPECT_EQ(1, log.Count("Vertices without position found"));
    EXPECT_EQ(8, dec.vertexSize);  // colour 4, position 3, aligned to 4
    EXPECT_TRUE(dec.steps[1] == &D::PosStepS8);
    // The position bytes follow the colour at 4: 64 / 128 is 0.5 and 0xC0, which is -64, gives
    // -0.5. The last byte is padding.
    std::vector<uint8_t> guest = {1, 2, 3, 255, 64, 0, 0xC0, 0};
    const auto out = Decode(dec, guest, 1);
    EXPECT_FLOAT_EQ(0.5f, Get<float>(out, 4));
    EXPECT_FLOAT_EQ(-0.5f, Get<float>(out, 12));
}

// Takes the place of a real generator: it records what it is asked to compile and hands back a
// routine that decodes nothing and only notes its arguments. Setting succeed to false makes it
// refuse.
class FakeJitCache : public VertexDecoderJitCache {
public:
    // Failed requests are counted too. The size is written only on success, and 42 is just a value
    // the test can recognise in the decoder.
    VertexDecodeRoutine Compile(const GeVertexDecoder &decoder, int32_t *routineSize) override {
        calls++;
        lastType = decoder.vertexType;
        if (!succeed)
            return nullptr;
        *routineSize = 42;
        return &Routine;
    }
    // Static because it is handed out as a plain function pointer, with no object to store results
    // in.
    static void Routine(const uint8_t *source, uint8_t *decoded, int count) {
        lastSource = source;
        lastDecoded = decoded;
        lastCount = count;
    }
    bool succeed = true;
    int calls = 0;
    uint32_t lastType = 0;
    // Shared by all instances and not reset between them, so they describe the most recent call.
    static inline const uint8_t *lastSource = nullptr;
    static inline uint8_t *lastDecoded = nullptr;
    static inline int lastCount = 0;
};

TEST_F(VertexDecoderTest, GeneratedRoutineReplacesTheStepsWhenEnabled) {
    FakeJitCache jit;
    g_Config.bVertexDecJit = true;
    D dec;
    dec.Configure(Pos(FmtFloat), {}, &jit);
    EXPECT_EQ(1, jit.calls);
    EXPECT_EQ(42, dec.routineSize);
    std::vector<uint8_t> guest(12 * 10), out(12 * 10);
    // Vertices 3 to 7 inclusive are 5 vertices, starting 3 x 12 = 36 bytes into the guest data.
    // The routine gets the adjusted source but the output pointer as it was passed.
    dec.DecodeVertexRange(out.data(), guest.data(), 3, 7);
    EXPECT_EQ(guest.data() + 36, FakeJitCache::lastSource);
    EXPECT_EQ(out.data(), FakeJitCache::lastDecoded);
    EXPECT_EQ(5, FakeJitCache::lastCount);

    // A failure warns and keeps the steps.
    test_support::LogCapture log;
    jit.succeed = false;
    D fallback;
    fallback.Configure(Pos(FmtFloat), {}, &jit);
    EXPECT_EQ(nullptr, fallback.routine);
    EXPECT_EQ(1, log.Count("Vertex decoder JIT failed! fmt = 00000180"));
    // The routine above wrote nothing to out, so finding 3.5 there shows that the steps ran.
    Put<float>(guest, 0, 3.5f);
    fallback.DecodeVertexRange(out.data(), guest.data(), 0, 0);
    EXPECT_FLOAT_EQ(3.5f, Get<float>(out, 0));

    // Switched off, the generator is not asked.
    g_Config.bVertexDecJit = false;
    D off;
    off.Configure(Pos(FmtFloat), {}, &jit);
    // Still 2: one request that succeeded and one that failed.
    EXPECT_EQ(2, jit.calls);
}

TEST_F(VertexDecoderTest, IndexBounds) {
    // Neither start value is an expected result, so a bound that was left unwritten is noticed.
    uint16_t lo = 1, hi = 1;
    const uint8_t i8[] = {7, 3, 9, 3};
    // No indices gives an inverted range, with the low bound above the high one; callers have to
    // expect that.
    GetIndexBounds(i8, 0, Idx8 << IdxShift, &lo, &hi);
    EXPECT_EQ(0xFFFF, lo);
    EXPECT_EQ(0, hi);
    GetIndexBounds(i8, 4, Idx8 << IdxShift, &lo, &hi);
    EXPECT_EQ(3, lo);
    EXPECT_EQ(9, hi);
    const uint16_t i16[] = {500, 65535, 2};
    GetIndexBounds(i16, 3, Idx16 << IdxShift, &lo, &hi);
    EXPECT_EQ(2, lo);
    EXPECT_EQ(65535, hi);
    // A type without indices uses the vertices in order, so the bounds are 0 to count - 1 and the
    // null pointer is not read.
    GetIndexBounds(nullptr, 12, 0, &lo, &hi);
    EXPECT_EQ(0, lo);
    EXPECT_EQ(11, hi);

    test_support::LogCapture log;
    // Indices are cut to their low 16 bits: 0x10005 counts as 5 and 0x20003 as 3, so the bounds
    // are 3 and 5. The call is repeated to check that each message is logged once.
    const uint32_t i32[] = {0x10005, 4, 0x20003};
    GetIndexBounds(i32, 3, Idx32 << IdxShift, &lo, &hi);
    GetIndexBounds(i32, 3, Idx32 << IdxShift, &lo, &hi);
    EXPECT_EQ(3, lo);
    EXPECT_EQ(5, hi);
    EXPECT_EQ(1, log.Count("GetIndexBounds: Decoding 32-bit indexes"));
    EXPECT_EQ(1, log.Count("GetIndexBounds: Index outside 16-bit range"));
}

TEST_F(VertexDecoderTest, BoneCountForShader) {
    // Pairs of input and result: zero stays zero, one to four become four, and larger counts are
    // kept.
    const int cases[][2] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 5}, {8, 8}};
    for (const auto &c : cases)
        EXPECT_EQ(c[1], BoneCountForShader(c[0])) << c[0];
}

TEST_F(VertexDecoderTest, ReaderConvertsEveryDecodedFormat) {
    // One 64-byte vertex is reused throughout, with an area of its own for each attribute. The
    // layout's formats are changed between checks, and a new Reader is made for each read with the
    // type word that decides about through mode.
    std::vector<uint8_t> v(64, 0);
    DecodedVertexLayout layout = {};
    layout.posOffset = 0;
    layout.normalOffset = 16;
    layout.uvOffset = 24;
    layout.color0Offset = 32;
    layout.weight0Offset = 48;
    layout.weight1Offset = 56;
    float f3[3], f2[2], w[8];
    uint8_t c[4];

    // Float positions; in through mode z is a depth of 0..65535.
    layout.posFormat = DecFmtFloat3;
    Put<float>(v, 0, 1.5f);
    // Above the depth range: kept as it is normally, but limited to 65535 in through mode and so
    // read back as 1.
    Put<float>(v, 8, 70000.0f);
    Reader(v.data(), layout, 0).Position(f3);
    EXPECT_FLOAT_EQ(70000.0f, f3[2]);
    Reader(v.data(), layout, Through).Position(f3);
    EXPECT_FLOAT_EQ(1.5f, f3[0]);
    EXPECT_FLOAT_EQ(1.0f, f3[2]);
    // The fraction is dropped before the division, so the result is exactly 32767 / 65535.
    Put<float>(v, 8, 32767.9f);
    Reader(v.data(), layout, Through).Position(f3);
    EXPECT_FLOAT_EQ(32767.0f / 65535.0f, f3[2]);

    layout.posFormat = DecFmtS16x3;
    Put<int16_t>(v, 0, -16384);
    // The same bits mean two things: signed they are -1, giving -1 / 32768, and in through mode
    // they are the unsigned depth 65535, giving 1.
    Put<uint16_t>(v, 4, 65535);
    Reader(v.data(), layout, 0).Position(f3);
    EXPECT_FLOAT_EQ(-0.5f, f3[0]);
    EXPECT_FLOAT_EQ(-1.0f / 32768.0f, f3[2]);
    Reader(v.data(), layout, Through).Position(f3);
    EXPECT_FLOAT_EQ(-16384.0f, f3[0]);
    EXPECT_FLOAT_EQ(1.0f, f3[2]);

    layout.normalFormat = DecFmtS8x3;
    // Packed normals are divided by 127 here, so 127 and -127 reach exactly 1 and -1, unlike the
    // 128 used for 8-bit positions.
    v[16] = 127;
    v[17] = 0x81;  // -127
    Reader(v.data(), layout, 0).Normal(f3);
    EXPECT_FLOAT_EQ(1.0f, f3[0]);
    EXPECT_FLOAT_EQ(-1.0f, f3[1]);

    layout.uvFormat = DecFmtU8x2;
    v[24] = 64;
    Reader(v.data(), layout, 0).TexCoord(f2);
    EXPECT_FLOAT_EQ(0.5f, f2[0]);
    // The raw variant of the same bytes skips the division by 128 and returns 64.
    layout.uvFormat = DecFmtU8x2Raw;
    Reader(v.data(), layout, 0).TexCoord(f2);
    EXPECT_FLOAT_EQ(64.0f, f2[0]);

    layout.color0Format = DecFmtFloat4;
    Put<float>(v, 32, 1.0f);
    // 0.5 x 255 is 127.5, truncated to 127.
    Put<float>(v, 36, 0.5f);
    Reader(v.data(), layout, 0).Color0(c);
    EXPECT_EQ(255, c[0]);
    EXPECT_EQ(127, c[1]);

    layout.weight0Format = DecFmtU16x4;
    layout.weight1Format = DecFmtU8x1;
    Put<uint16_t>(v, 48, 16384);
    // The second group continues at w[4] whatever the first one holds: 32 / 128 is 0.25. One value
    // in its format means that w[5] and up are not written.
    v[56] = 32;
    for (float &x : w)
        x = 9.0f;
    Reader(v.data(), layout, 0).Weights(w);
    EXPECT_FLOAT_EQ(0.5f, w[0]);
    EXPECT_FLOAT_EQ(0.25f, w[4]);
    EXPECT_FLOAT_EQ(9.0f, w[5]);  // beyond the format's count: untouched

    // Unsupported formats: one report, zeros.
    test_support::LogCapture log;
    // A format that is valid for another attribute is still refused here. The earlier results left
    // in f3 and w, including the 9s, must be replaced with zeros, and for weights that covers all
    // eight entries.
    layout.posFormat = DecFmtU8x4;
    layout.weight0Format = DecFmtS8x3;
    layout.weight1Format = DecFmtNone;
    for (int i = 0; i < 2; i++) {
        Reader(v.data(), layout, 0).Position(f3);
        Reader(v.data(), layout, 0).Weights(w);
    }
    EXPECT_EQ(0.0f, f3[0]);
    for (float x : w)
        EXPECT_EQ(0.0f, x);
    EXPECT_EQ(1, log.Count("Reader: Unsupported Pos Format 10"));
    EXPECT_EQ(1, log.Count("Reader: Unsupported W0 Format 5"));
}

}  // namespace
