// Generated vertex-decoding routines against the decoder's own steps: random vertices of a
// systematic cover of the vertex types, decoded both ways, must give the same bytes (morphed
// colours may differ by one, as the routine rounds where the steps truncate). The same tests
// run again under qemu as processors with and without SSE4.1.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "GPU/Common/VertexDecoder.h"
#include "GPU/Common/VertexDecoderJit.h"
#include "GPU/GPUState.h"
#include "common/CPUDetect.h"
#include "common/Config.h"

namespace {

using namespace GeVtype;

// Packs one vertex type from its parts. Both counts are stored minus one, so 8 weights become 7 in
// the field. A count of 0 would wrap to all ones and spill into the higher bits, so callers pass
// at least 1 even when the component is absent.
uint32_t MakeType(int uv, int color, int normal, int pos, int weight, int weightCount, int morph,
                  bool through) {
    return (uint32_t(uv) << TcShift) | (uint32_t(color) << ColShift) | (uint32_t(normal) << NrmShift) |
           (uint32_t(pos) << PosShift) | (uint32_t(weight) << WeightShift) |
           (uint32_t(weightCount - 1) << WeightCountShift) | (uint32_t(morph - 1) << MorphCountShift) |
           (through ? Through : 0);
}

// One set of decoder settings for a sweep. The options go to Configure directly, while skinning
// and prescale are read from g_Config, where Check puts them.
struct Variant {
    VertexDecoderOptions options;
    bool skinning;
    bool prescale;
};

// Holds the global state that decoding depends on. Bone matrices, morph weights and texture scales
// are filled with random or uneven values, so a routine that ignores or swaps one of them gives
// different bytes. All three globals are copied first and put back in TearDown.
class VertexDecoderJitTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        g_Config.bVertexDecJit = true;
        geRegisters.cmd[GeCmd::TexMapMode] = 0;
        CompatReport::Startup();
        std::uniform_real_distribution<float> bone(-2.0f, 2.0f);
        for (float &f : geRegisters.boneMatrix)
            f = bone(rng_);
        // The range reaches below 0 and above 1, so morph sums also leave the range of the source
        // values.
        std::uniform_real_distribution<float> weight(-0.5f, 1.5f);
        for (float &w : geDerived.morphWeights)
            w = weight(rng_);
        // The four values differ from each other and two are negative, so mixing up u with v or
        // scale with offset shows in the result.
        geDerived.uScale = 1.7f;
        geDerived.vScale = -0.3f;
        geDerived.uOff = 0.25f;
        geDerived.vOff = -3.5f;
        ASSERT_TRUE(jit_.Ready());
    }
    void TearDown() override {
        g_Config = savedConfig_;
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
    }

    // Random guest bytes, except that float fields get finite values of moderate size.
    std::vector<uint8_t> RandomVertices(const GeVertexDecoder &dec, int count) {
        // The 16 spare bytes keep a load that is wider than the last field inside the vector.
        std::vector<uint8_t> guest(size_t(dec.VertexSize()) * count + 16);
        std::uniform_int_distribution<int> byte(0, 255);
        for (uint8_t &b : guest)
            b = static_cast<uint8_t>(byte(rng_));
        std::uniform_real_distribution<float> value(-4.0f, 4.0f);
        // Writes n floats at one field offset in every morph target of every vertex. A purely
        // random bit pattern could be a NaN, an infinity or a huge value, and comparing results
        // byte for byte would then say little about the routine.
        auto floats = [&](int at, int n) {
            for (int v = 0; v < count; v++)
                for (int t = 0; t < dec.morphTargets; t++)
                    for (int i = 0; i < n; i++) {
                        const float f = value(rng_);
                        // Vertices are vertexSize apart and the targets within one are targetSize
                        // apart. The copy goes through memcpy because the byte buffer does not
                        // promise float alignment at that place.
                        std::memcpy(&guest[size_t(v) * dec.vertexSize + t * dec.targetSize + at + 4 * i], &f, 4);
                    }
        };
        // Only fields stored as floats are overwritten; integer fields and colours keep their
        // random bytes, as any bit pattern is a valid value for them.
        if (dec.weightKind == FmtFloat)
            floats(dec.weightAt, dec.weightCount);
        if (dec.uvKind == FmtFloat)
            floats(dec.uvAt, 2);
        if (dec.normalKind == FmtFloat)
            floats(dec.normalAt, 3);
        if (dec.posKind == FmtFloat)
            floats(dec.posAt, 3);
        return guest;
    }

    // Decodes the vertices once through the steps and once through a routine, from the same
    // starting shared state; compares bytes and the shared state the steps keep.
    void Check(uint32_t type, const Variant &variant) {
        // Both settings must be in place before either decoder is configured, so that the two are
        // built for the same work.
        g_Config.bSoftwareSkinning = variant.skinning;
        g_Config.bPrescaleUVCoords = variant.prescale;
        GeVertexDecoder steps, generated;
        // Without a compiler the decoder has no routine and runs its steps, which makes it the
        // reference.
        steps.Configure(type, variant.options, nullptr);
        // The sweeps compile thousands of types, so the space is emptied each time. Routines from
        // earlier calls become invalid, which is fine because their decoders were local to those
        // calls.
        jit_.CodeSpace().Clear();
        generated.Configure(type, variant.options, &jit_);
        // Morphed u8 and u16 coordinates kept as integers have no generated form.
        const bool prescaled = variant.prescale && !steps.isThrough;
        if (steps.morphTargets > 1 && (steps.uvKind == Fmt8 || steps.uvKind == Fmt16) && !prescaled &&
            !variant.options.expandUvToFloat) {
            // The missing routine is itself checked. If such a form is added to the compiler, this
            // fails and the condition above has to be narrowed so that the new code is compared.
            ASSERT_EQ(nullptr, generated.routine) << std::hex << type;
            return;
        }
        ASSERT_NE(nullptr, generated.routine) << std::hex << type;
        ASSERT_GT(generated.routineSize, 0);

        const int count = 7;
        const std::vector<uint8_t> guest = RandomVertices(steps, count);
        const size_t bytes = size_t(steps.GetLayout().stride) * count;
        // The 32 extra bytes are filled with 0xCD and compared as well, so a write past the last
        // vertex by either side is noticed.
        std::vector<uint8_t> expect(bytes + 32, 0xCD), actual(bytes + 32, 0xCD);

        const GeDerivedState start = geDerived;
        // The alpha flag starts at 1 because decoding can only clear it.
        geDerived.vertexFullAlpha = 1;
        // The bounds start inverted, minimum above maximum, so that coordinates from the data can
        // move both. Starting from wide bounds would hide a routine that never updates them.
        geDerived.throughUVMinU = geDerived.throughUVMinV = 0x7000;
        geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0x0100;
        steps.DecodeVertexRange(expect.data(), guest.data(), 0, count - 1);
        const GeDerivedState afterSteps = geDerived;
        // The first decode has changed the shared state. Restoring it gives the second one the
        // same starting point, so neither result can lean on the other.
        geDerived = start;
        geDerived.vertexFullAlpha = 1;
        geDerived.throughUVMinU = geDerived.throughUVMinV = 0x7000;
        geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0x0100;
        generated.DecodeVertexRange(actual.data(), guest.data(), 0, count - 1);

        const DecodedVertexLayout &l = steps.GetLayout();
        const bool morphColour = steps.morphTargets > 1 && steps.colorKind >= Col565;
        // The loop runs over the whole buffer, including the guard bytes, which have to match
        // exactly.
        for (size_t i = 0; i < actual.size(); i++) {
            const size_t inVertex = i % l.stride;
            // Limiting this to bytes inside the vertices keeps the tolerance for colours away from
            // the guard area, where the remainder could also fall on a colour offset.
            const bool colourByte = i < bytes && l.color0Format != DecFmtNone &&
                                    inVertex >= l.color0Offset && inVertex < l.color0Offset + 4u;
            if (morphColour && colourByte) {
                ASSERT_LE(std::abs(int(expect[i]) - int(actual[i])), 1)
                    << std::hex << "type " << type << " byte " << std::dec << i;
            } else {
                ASSERT_EQ(expect[i], actual[i]) << std::hex << "type " << type << " byte " << std::dec
                                                << i << " of " << bytes << " stride " << l.stride;
            }
        }
        if (!morphColour) {
            EXPECT_EQ(afterSteps.vertexFullAlpha, geDerived.vertexFullAlpha) << std::hex << type;
        } else {
            // The flags of both decoders may rightly differ here. A morphed alpha of 254.6 becomes
            // 254 in the steps and 255 in the routine, so one sees a translucent vertex and the
            // other an opaque one. The routine's flag is therefore held against the alpha bytes it
            // wrote itself.
            bool opaque = true;
            for (int v = 0; v < count; v++)
                opaque = opaque && actual[size_t(v) * l.stride + l.color0Offset + 3] == 255;
            EXPECT_EQ(opaque ? 1 : 0, geDerived.vertexFullAlpha) << std::hex << type;
        }
        // Float through-mode UVs are copied without widening the bounds.
        if (!(steps.isThrough && steps.uvKind == FmtFloat)) {
            EXPECT_EQ(afterSteps.throughUVMinU, geDerived.throughUVMinU) << std::hex << type;
            EXPECT_EQ(afterSteps.throughUVMaxU, geDerived.throughUVMaxU) << std::hex << type;
            EXPECT_EQ(afterSteps.throughUVMinV, geDerived.throughUVMinV) << std::hex << type;
            EXPECT_EQ(afterSteps.throughUVMaxV, geDerived.throughUVMaxV) << std::hex << type;
        }
    }

    // A fixed seed and a new fixture for each test give the same vertices in every run, so a
    // failure can be repeated.
    std::mt19937 rng_{20261227};
    VertexJitCompiler jit_;
    Config savedConfig_;
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
};

// The two values after the inner braces are skinning and prescaling. Each is on alone in one row
// and both are on together in another.
const Variant kVariants[] = {
    {{false, false, false}, false, false},
    {{true, true, true}, false, false},
    {{false, false, false}, true, false},
    {{true, false, true}, true, true},
    {{false, true, false}, false, true},
};

// Every UV, colour, normal and position format, in and out of through mode, under every
// variant; weights and morph counts cycle through their values alongside.
TEST_F(VertexDecoderJitTest, ComponentFormatsMatchTheSteps) {
    // The colour kinds are listed by name because their values do not run on from zero; 0 stands
    // for no colour.
    static const int colours[] = {0, Col565, Col5551, Col4444, Col8888};
    int round = 0;
    for (const Variant &variant : kVariants)
        for (int uv = 0; uv < 4; uv++)
            for (int colour : colours)
                for (int normal = 0; normal < 4; normal++)
                    for (int pos = 1; pos < 4; pos++)
                        for (int through = 0; through < 2; through++) {
                            round++;
                            // Crossing these three with everything else would multiply the number
                            // of cases, so they follow the round number with different periods.
                            // Round 5 gives weight format 1, a count of 6 and, outside through
                            // mode, 8 morph targets. Through-mode types stay at one target.
                            const int weight = (round / 3) % 4;
                            const int count = 1 + round % 8;
                            const int morph = through ? 1 : (round % 5 == 0 ? 8 : round % 5 == 1 ? 2 : 1);
                            Check(MakeType(uv, colour, normal, pos, weight, count, morph, through), variant);
                            // A failed ASSERT in Check leaves Check only. Without this test the
                            // loops would go on and bury the first mismatch under later ones.
                            if (HasFatalFailure())
                                return;
                        }
}

// Every weight format and count, skinned and not, with every normal and position format.
TEST_F(VertexDecoderJitTest, WeightsAndSkinningMatchTheSteps) {
    for (const Variant &variant : kVariants)
        for (int weight = 1; weight < 4; weight++)
            for (int count = 1; count <= 8; count++)
                for (int normal = 0; normal < 4; normal++)
                    for (int pos = 1; pos < 4; pos++) {
                        // Texture coordinates and colour are left out, so a mismatch has to come
                        // from weights, normal or position.
                        Check(MakeType(0, 0, normal, pos, weight, count, 1, false), variant);
                        if (HasFatalFailure())
                            return;
                    }
}

// Morph counts 2-8 with every morphable component.
TEST_F(VertexDecoderJitTest, MorphTargetsMatchTheSteps) {
    static const int colours[] = {0, Col565, Col5551, Col4444, Col8888};
    for (const Variant &variant : kVariants)
        for (int morph = 2; morph <= 8; morph++)
            for (int uv = 0; uv < 4; uv++)
                for (int colour : colours)
                    for (int pos = 1; pos < 4; pos++) {
                        // The normal uses the same format as the position, which covers its three
                        // formats without another loop. Weights are absent, as the other sweeps
                        // combine them with morphing.
                        Check(MakeType(uv, colour, pos, pos, 0, 1, morph, false), variant);
                        if (HasFatalFailure())
                            return;
                    }
}

TEST_F(VertexDecoderJitTest, ColourAlphaBelowFullClearsFullAlphaAndOpaqueLeavesIt) {
    g_Config.bSoftwareSkinning = false;
    g_Config.bPrescaleUVCoords = false;
    struct Case {
        int format;
        uint32_t colour;
        uint8_t fullAlphaAfter;
    };
    // The pairs differ in the alpha bits alone for 8888 and 4444: FF against FE and F against E in
    // the top digits. For 5551 the top bit decides, set in 0x8123 and clear in 0x7123. A 565
    // colour has no alpha, so even zero counts as opaque.
    static const Case cases[] = {
        {Col8888, 0xFF123456, 1}, {Col8888, 0xFE123456, 0}, {Col4444, 0xF123, 1},
        {Col4444, 0xE123, 0},     {Col5551, 0x8123, 1},     {Col5551, 0x7123, 0},
        {Col565, 0x0000, 1},
    };
    for (const Case &c : cases) {
        GeVertexDecoder dec;
        dec.Configure(MakeType(0, c.format, 0, FmtFloat, 0, 1, 1, false), {}, &jit_);
        ASSERT_NE(nullptr, dec.routine);
        std::vector<uint8_t> guest(dec.VertexSize() + 16, 0);
        // With no weights or coordinates in the type, the colour is the first field and starts at
        // offset 0. For the 16-bit formats the low half lands there and the zero upper half falls
        // behind it.
        std::memcpy(guest.data(), &c.colour, 4);
        std::vector<uint8_t> out(dec.GetLayout().stride + 16);
        geDerived.vertexFullAlpha = 1;
        dec.DecodeVertexRange(out.data(), guest.data(), 0, 0);
        EXPECT_EQ(c.fullAlphaAfter, geDerived.vertexFullAlpha) << std::hex << c.colour;
    }
}

TEST_F(VertexDecoderJitTest, PrescaledU8CoordinatesAreScaledBy128thsAndOffset) {
    g_Config.bPrescaleUVCoords = true;
    GeVertexDecoder dec;
    dec.Configure(MakeType(Fmt8, 0, 0, FmtFloat, 0, 1, 1, false), {}, &jit_);
    ASSERT_NE(nullptr, dec.routine);
    std::vector<uint8_t> guest(dec.VertexSize() + 16, 0);
    // Fields are written at the offsets the decoder reports, not at fixed ones, so the test holds
    // whatever the vertex layout is.
    guest[dec.uvAt] = 64;
    guest[dec.uvAt + 1] = 200;
    std::vector<uint8_t> out(dec.GetLayout().stride + 16);
    dec.DecodeVertexRange(out.data(), guest.data(), 0, 0);
    float uv[2];
    std::memcpy(uv, out.data() + dec.GetLayout().uvOffset, 8);
    // The fixture's scales and offsets give 64 * 1.7 / 128 + 0.25 = 1.1 for u and 200 * -0.3 / 128
    // - 3.5 = -3.96875 for v. This checks the routine against plain arithmetic, where the sweeps
    // compare it with the steps.
    EXPECT_FLOAT_EQ(64 * 1.7f / 128 + 0.25f, uv[0]);
    EXPECT_FLOAT_EQ(200 * -0.3f / 128 - 3.5f, uv[1]);
}

// A count of 1 writes one vertex and nothing after it, not even the tail of a wide store.
TEST_F(VertexDecoderJitTest, OneVertexWritesOnlyItsOwnBytes) {
    g_Config.bSoftwareSkinning = true;
    static const uint32_t types[] = {
        MakeType(0, 0, Fmt8, Fmt16, 0, 1, 1, false),
        MakeType(0, 0, FmtFloat, FmtFloat, Fmt8, 3, 1, false),
        MakeType(Fmt16, Col8888, Fmt16, Fmt8, 0, 1, 4, false),
    };
    for (uint32_t type : types) {
        GeVertexDecoder dec;
        dec.Configure(type, {true, false, true}, &jit_);
        ASSERT_NE(nullptr, dec.routine);
        std::vector<uint8_t> guest(dec.VertexSize() * 2 + 16, 0x11);
        std::vector<uint8_t> out(dec.GetLayout().stride + 32, 0xCD);
        // Both ends of the range are included, so 1 to 1 means just the second vertex. Its output
        // goes to the start of the buffer, which is why everything from one stride onwards must
        // still be 0xCD.
        dec.DecodeVertexRange(out.data(), guest.data(), 1, 1);
        for (size_t i = dec.GetLayout().stride; i < out.size(); i++)
            ASSERT_EQ(0xCD, out[i]) << std::hex << type << " byte " << i;
    }
}

// The routine reads the bone matrices each call: changing them needs no new routine.
TEST_F(VertexDecoderJitTest, SkinningFollowsBoneChangesWithoutRecompiling) {
    g_Config.bSoftwareSkinning = true;
    const uint32_t type = MakeType(0, 0, 0, FmtFloat, FmtFloat, 8, 1, false);
    GeVertexDecoder steps, generated;
    steps.Configure(type, {}, nullptr);
    generated.Configure(type, {}, &jit_);
    ASSERT_NE(nullptr, generated.routine);
    std::vector<uint8_t> guest = RandomVertices(steps, 3);
    for (int round = 0; round < 2; round++) {
        // Eight matrices of 12 values make 96. The first round uses 0 to 6 and the second -2.5 to
        // 3.5, so a routine with the first values baked in would fail in round 1.
        for (int i = 0; i < 96; i++)
            geRegisters.boneMatrix[i] = float(i % 7) - 2.5f * round;
        std::vector<uint8_t> expect(steps.GetLayout().stride * 3 + 16, 0);
        std::vector<uint8_t> actual(expect.size(), 0);
        steps.DecodeVertexRange(expect.data(), guest.data(), 0, 2);
        generated.DecodeVertexRange(actual.data(), guest.data(), 0, 2);
        EXPECT_EQ(expect, actual) << "round " << round;
    }
}

// Float weights take part only when above zero; zeros, negatives and NaNs are skipped.
TEST_F(VertexDecoderJitTest, FloatSkinningSkipsWeightsNotAboveZero) {
    g_Config.bSoftwareSkinning = true;
    const uint32_t type = MakeType(0, 0, FmtFloat, FmtFloat, FmtFloat, 8, 1, false);
    GeVertexDecoder steps, generated;
    steps.Configure(type, {}, nullptr);
    generated.Configure(type, {}, &jit_);
    ASSERT_NE(nullptr, generated.routine);
    // The only weights above zero are 0.75, 0.25 and 1e-45f, which rounds to the smallest positive
    // float and must still count. Every comparison with a NaN is false, so testing for greater
    // than zero skips both NaNs, while testing for not less or equal would let them through.
    const float weights[8] = {0.75f, -0.5f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(), 1e-45f, 0.25f};
    const float rest[6] = {0.5f, -1.0f, 2.0f, 3.0f, 0.125f, -7.0f};
    std::vector<uint8_t> guest(steps.VertexSize() + 16, 0);
    std::memcpy(guest.data() + steps.weightAt, weights, sizeof(weights));
    // The first three values of rest are the normal and the last three the position, 12 bytes
    // each.
    std::memcpy(guest.data() + steps.normalAt, rest, 12);
    std::memcpy(guest.data() + steps.posAt, rest + 3, 12);
    std::vector<uint8_t> expect(steps.GetLayout().stride + 16, 0xCD), actual(expect);
    steps.DecodeVertexRange(expect.data(), guest.data(), 0, 0);
    generated.DecodeVertexRange(actual.data(), guest.data(), 0, 0);
    EXPECT_EQ(expect, actual);
    float pos[3];
    std::memcpy(pos, actual.data() + steps.GetLayout().posOffset, 12);
    // A NaN is not equal to itself. The byte comparison alone would pass if both decoders let the
    // same NaN through.
    EXPECT_EQ(pos[0], pos[0]) << "a NaN weight reached the position";
}

// A step without a generated form: no routine, nothing left in the code space, steps decode.
TEST_F(VertexDecoderJitTest, StepWithoutGeneratedFormFallsBackToTheSteps) {
    g_Config.bPrescaleUVCoords = false;
    // The flag is global and is raised just for the Configure call below. The decoder picks its
    // step there, so decoding still doubles the coordinates after the flag is cleared.
    doubleTexCoords = true;
    const uint32_t type = MakeType(Fmt16, 0, 0, FmtFloat, 0, 1, 1, false);
    uint8_t *before = jit_.CodeSpace().CodePointer();
    GeVertexDecoder dec;
    dec.Configure(type, {true, false, false}, &jit_);
    doubleTexCoords = false;
    EXPECT_EQ(nullptr, dec.routine);
    EXPECT_EQ(0, dec.routineSize);
    // Code emitted before the unsupported step was met has to be given back, or each failed
    // attempt would use up space.
    EXPECT_EQ(before, jit_.CodeSpace().CodePointer());
    std::vector<uint8_t> guest(dec.VertexSize() + 16, 0);
    const uint16_t uv[2] = {0x4000, 0x1000};
    std::memcpy(guest.data() + dec.uvAt, uv, 4);
    std::vector<uint8_t> out(dec.GetLayout().stride + 16);
    dec.DecodeVertexRange(out.data(), guest.data(), 0, 0);
    float decoded[2];
    std::memcpy(decoded, out.data() + dec.GetLayout().uvOffset, 8);
    // As a fraction of 0x8000 the inputs are 0.5 and 0.125, and doubling makes them 1.0 and 0.25.
    // The undoubled values would show that the wrong step ran.
    EXPECT_FLOAT_EQ(1.0f, decoded[0]);
    EXPECT_FLOAT_EQ(0.25f, decoded[1]);
}

// The space check before each compile assumes no routine is larger than kMaxRoutineBytes.
TEST_F(VertexDecoderJitTest, HeaviestTypesFitTheSpaceReservedPerRoutine) {
    g_Config.bSoftwareSkinning = true;
    g_Config.bPrescaleUVCoords = true;
    // The first two types combine 8 weights with 8 morph targets; the others have 8 weights and a
    // single target.
    static const uint32_t types[] = {
        MakeType(FmtFloat, Col5551, FmtFloat, FmtFloat, FmtFloat, 8, 8, false),
        MakeType(Fmt16, Col4444, Fmt16, Fmt16, Fmt16, 8, 8, false),
        MakeType(Fmt8, Col8888, Fmt8, Fmt8, Fmt16, 8, 1, false),
        MakeType(FmtFloat, Col565, FmtFloat, FmtFloat, FmtFloat, 8, 1, false),
    };
    for (uint32_t type : types) {
        GeVertexDecoder dec;
        dec.Configure(type, {true, true, true}, &jit_);
        ASSERT_NE(nullptr, dec.routine) << std::hex << type;
        // Asking for less than half the reserve, not just less than all of it, makes growing
        // routines fail here well before they could overrun the space.
        EXPECT_LT(size_t(dec.routineSize), VertexJitCompiler::kMaxRoutineBytes / 2) << std::hex << type;
    }
}

// Once too little space is left for the largest routine, decoders keep their steps.
TEST_F(VertexDecoderJitTest, FullCodeSpaceFallsBackToTheSteps) {
    // The room for one largest routine plus 256 bytes lets the first compile start. Once the
    // routines have used up the surplus, less than the reserve is left and compiling stops.
    VertexJitCompiler small(VertexJitCompiler::kMaxRoutineBytes + 256);
    ASSERT_TRUE(small.Ready());
    const size_t usable = small.CodeSpace().Size();
    const uint32_t type = MakeType(FmtFloat, Col8888, FmtFloat, FmtFloat, 0, 1, 8, false);
    int compiled = 0;
    GeVertexDecoder dec;
    // The space is not cleared between passes, so every compile adds to it. The bound of 64 keeps
    // the loop finite if the space check never refuses.
    for (int i = 0; i < 64; i++) {
        dec.Configure(type, {}, &small);
        if (!dec.routine)
            break;
        compiled++;
    }
    EXPECT_GE(compiled, 1);
    EXPECT_EQ(nullptr, dec.routine);
    // Being refused in time is not enough: the routines that were accepted must also have stayed
    // within the space.
    EXPECT_LE(small.CodeSpace().CodePointer(), small.CodeSpace().Base() + usable);
    std::vector<uint8_t> guest(dec.VertexSize() + 16, 0);
    std::vector<uint8_t> out(dec.GetLayout().stride + 16, 0xCD);
    dec.DecodeVertexRange(out.data(), guest.data(), 0, 0);
    float pos[3];
    std::memcpy(pos, out.data() + dec.GetLayout().posOffset, 12);
    // The output was filled with 0xCD and the vertex is all zeros, so a zero position proves that
    // the steps ran without a routine.
    EXPECT_EQ(0.0f, pos[0]);
}

// Pages that are never writable and executable at once still take routines: each compile
// opens the space for writing and closes it again.
TEST_F(VertexDecoderJitTest, WriteXorExecuteCodeSpaceRunsItsRoutines) {
    VertexJitCompiler wx(1 << 16, X64CodeSpace::Protection::WriteXorExecute);
    ASSERT_TRUE(wx.Ready());
    // If the space fell back to ordinary pages, the rest would pass without testing anything new.
    ASSERT_TRUE(wx.CodeSpace().WriteXorExecute());
    g_Config.bSoftwareSkinning = true;
    static const uint32_t types[] = {
        MakeType(FmtFloat, Col5551, Fmt8, Fmt16, 0, 1, 1, false),
        MakeType(Fmt16, Col4444, 0, FmtFloat, Fmt16, 5, 1, false),
    };
    // Two types share one space without clearing it. The second compile has to reopen pages that
    // the first routine has just been run from.
    for (uint32_t type : types) {
        GeVertexDecoder steps, generated;
        steps.Configure(type, {}, nullptr);
        generated.Configure(type, {}, &wx);
        ASSERT_NE(nullptr, generated.routine);
        const std::vector<uint8_t> guest = RandomVertices(steps, 5);
        std::vector<uint8_t> expect(steps.GetLayout().stride * 5 + 16, 0xCD), actual(expect);
        steps.DecodeVertexRange(expect.data(), guest.data(), 0, 4);
        generated.DecodeVertexRange(actual.data(), guest.data(), 0, 4);
        EXPECT_EQ(expect, actual) << std::hex << type;
    }
}

// The differential tests again on emulated processors: one without SSE4.1 (the SSE2
// sequences) and one with it.
TEST(VertexDecoderJitQemuTest, MatchesTheStepsOnProcessorsWithAndWithoutSse41) {
    // The variable is set for the child process started below. It keeps this test from launching
    // an emulator inside the emulator.
    if (std::getenv("VERTEXJIT_UNDER_QEMU"))
        GTEST_SKIP() << "already under qemu";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not map under qemu-user";
#endif
    if (std::system("command -v qemu-x86_64 > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-x86_64 is not installed";
    char self[4096];
    // readlink does not write a terminating zero, so one byte is held back for it. It returns -1
    // on failure, which the next check must catch before n is used as an index.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    struct Cpu {
        const char *name;
        const char *sse41;
    };
    // In qemu the core2duo model lacks SSE4.1 and Nehalem has it. The second field tells the child
    // which of the two to expect.
    for (const Cpu cpu : {Cpu{"core2duo", "0"}, Cpu{"Nehalem", "1"}}) {
        // The test binary runs itself with a filter that leaves out this suite. Both variables are
        // set in front of the command, so they reach the child without changing this process.
        const std::string cmd = std::string("VERTEXJIT_UNDER_QEMU=1 VERTEXJIT_EXPECT_SSE41=") + cpu.sse41 +
                                " qemu-x86_64 -cpu " + cpu.name + " '" + self +
                                "' --gtest_filter='VertexDecoderJitTest.*:VertexDecoderJitCpuTest.*'"
                                " > /dev/null 2>&1";
        // The status is zero only if the child ran and all its tests passed. Its output is thrown
        // away, so the command is printed for running it again by hand.
        EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    }
}

// Under qemu: the processor is the one asked for.
TEST(VertexDecoderJitCpuTest, ProcessorHasTheExpectedSse41) {
    // Checks that the emulated processor and its detection agree with the request. Otherwise the
    // run meant for the SSE2 sequences could use the SSE4.1 ones and still pass.
    const char *expect = std::getenv("VERTEXJIT_EXPECT_SSE41");
    if (!expect)
        GTEST_SKIP() << "only under qemu";
    EXPECT_EQ(expect[0] == '1', g_ProcessorInfo.bSSE4_1);
}

}  // namespace
