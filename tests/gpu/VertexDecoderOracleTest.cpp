// The decoder against an independent Python model (vertex_oracle.py beside this file): the
// layout of every vertex type combination, and random vertices of random types decoded.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "GPU/Common/VertexDecoder.h"
#include "GPU/GPUState.h"
#include "tests/support/TestSupport.h"
#include "common/Config.h"

namespace {

// Bits of the flags byte stored with each case; Apply unpacks them. The three expand bits become
// decoder options and the other three go to globals. A byte of 9, for example, asks for float UVs
// together with software skinning.
constexpr uint8_t kExpandUv = 1, kExpandWeights = 2, kExpandS8Normals = 4, kSoftwareSkinning = 8,
                  kPrescale = 16, kDoubleTexCoords = 32;

// Going up twice from tests/data/textures gives tests, so the result names the script in
// tests/gpu.
std::string OraclePath() {
    // TEXTURES_DIR is tests/data/textures of the source tree.
    return std::string(TEXTURES_DIR) + "/../../gpu/vertex_oracle.py";
}

// Reads packed fields one after another from the model's output. The position moves on even when a
// read runs past the end, so after one short read the later non-empty reads also come back as
// zeros or null and AtEnd stays false.
class Cursor {
public:
    explicit Cursor(const std::string &bytes) : bytes_(bytes) {}
    // Copies with memcpy because fields follow each other without padding and may be unaligned. A
    // read that does not fit returns a zero value.
    template <typename T>
    T Get() {
        T v{};
        if (pos_ + sizeof(T) <= bytes_.size())
            std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    // Returns a pointer into the string, with no alignment promised, or null if the n bytes do not
    // fit.
    const uint8_t *Take(size_t n) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes_.data()) + pos_;
        pos_ += n;
        return pos_ <= bytes_.size() ? p : nullptr;
    }
    // Equality catches both leftover bytes and an overrun, so a reader that disagrees with the
    // model about the record format fails here.
    bool AtEnd() const { return pos_ == bytes_.size(); }

private:
    // Held by reference: the string must outlive the cursor and every pointer Take returned.
    const std::string &bytes_;
    size_t pos_ = 0;
};

class VertexDecoderOracleTest : public ::testing::Test {
protected:
    // Configure and the decoding depend on these globals, so whole copies are kept for TearDown.
    // Generated routines are switched off to test the decoding steps themselves.
    void SetUp() override {
        savedConfig_ = g_Config;
        savedRegisters_ = geRegisters;
        savedDerived_ = geDerived;
        g_Config.bVertexDecJit = false;
    }
    void TearDown() override {
        g_Config = savedConfig_;
        geRegisters = savedRegisters_;
        geDerived = savedDerived_;
        // Not among the saved state; it is simply put back to false after each test.
        doubleTexCoords = false;
    }

    // Runs the script in the given mode and returns all the bytes it wrote. The file is read while
    // the temporary directory object is still in scope. A failed run is recorded with EXPECT,
    // since ASSERT cannot be used in a function that returns a value, so callers check for an
    // empty result themselves.
    std::string RunOracle(const char *mode) {
        test_support::TempDir dir;
        const std::string out = dir / "oracle.bin";
        // Starts as a failure, so a status that is never filled in does not pass for success.
        int status = -1;
        test_support::RunShell("python3 " + test_support::ShellQuote(OraclePath()) + " " + mode +
                                   " " + test_support::ShellQuote(out),
                               &status);
        EXPECT_EQ(0, status);
        return test_support::ReadFile(out);
    }

    // Applies a case's flags; returns the options for the decoder.
    static VertexDecoderOptions Apply(uint8_t flags, uint8_t uvGenMode) {
        g_Config.bSoftwareSkinning = (flags & kSoftwareSkinning) != 0;
        g_Config.bPrescaleUVCoords = (flags & kPrescale) != 0;
        doubleTexCoords = (flags & kDoubleTexCoords) != 0;
        // The register word carries its command number in the top byte and the UV generation mode
        // in the low bits.
        geRegisters.cmd[GeCmd::TexMapMode] = (uint32_t(GeCmd::TexMapMode) << 24) | uvGenMode;
        VertexDecoderOptions options;
        options.expandUvToFloat = (flags & kExpandUv) != 0;
        options.expandWeightsToFloat = (flags & kExpandWeights) != 0;
        options.expandS8NormalsToFloat = (flags & kExpandS8Normals) != 0;
        return options;
    }

    Config savedConfig_;
    GeRegisterFile savedRegisters_;
    GeDerivedState savedDerived_;
};

// Compares only what Configure works out; no vertex is decoded. The loop gives up after ten
// mismatches, in which case the unread records make the final AtEnd check fail as well.
TEST_F(VertexDecoderOracleTest, EveryTypeCombinationHasTheModelsSizesAndLayout) {
    const std::string bytes = RunOracle("layouts");
    ASSERT_FALSE(bytes.empty());
    Cursor in(bytes);
    const uint32_t count = in.Get<uint32_t>();
    int failures = 0;
    for (uint32_t i = 0; i < count && failures < 10; i++) {
        const uint32_t type = in.Get<uint32_t>();
        const uint8_t flags = in.Get<uint8_t>();
        const uint8_t uvGen = in.Get<uint8_t>();
        const uint16_t vertexSize = in.Get<uint16_t>();
        const uint16_t targetSize = in.Get<uint16_t>();
        const uint8_t stepCount = in.Get<uint8_t>();
        // The layout is compared as raw memory, so the model has to reproduce the struct byte for
        // byte, including fields that a type does not use.
        const uint8_t *layout = in.Take(sizeof(DecodedVertexLayout));
        ASSERT_NE(nullptr, layout);

        GeVertexDecoder dec;
        // Apply is an argument, so its changes to the globals are complete before Configure starts
        // to run.
        dec.Configure(type, Apply(flags, uvGen), nullptr);
        const bool same = dec.vertexSize == vertexSize && dec.targetSize == targetSize &&
                          dec.stepCount == stepCount &&
                          std::memcmp(&dec.layout, layout, sizeof(DecodedVertexLayout)) == 0;
        if (!same) {
            failures++;
            ADD_FAILURE() << std::hex << "type " << type << " flags " << int(flags) << std::dec
                          << ": size " << dec.vertexSize << " vs " << vertexSize << ", target "
                          << dec.targetSize << " vs " << targetSize << ", steps "
                          << dec.stepCount << " vs " << int(stepCount);
        }
    }
    EXPECT_TRUE(in.AtEnd());
}

// Each record holds the type and flags, then the morph, UV and bone state, the sizes, the guest
// bytes, the expected output with its comparison kinds, and finally the UV bounds and alpha flag.
// The reads below must keep that order.
TEST_F(VertexDecoderOracleTest, RandomVerticesOfRandomTypesDecodeAsTheModelSays) {
    const std::string bytes = RunOracle("decode");
    ASSERT_FALSE(bytes.empty());
    Cursor in(bytes);
    const uint32_t count = in.Get<uint32_t>();
    int failures = 0;
    for (uint32_t c = 0; c < count && failures < 10; c++) {
        const uint32_t type = in.Get<uint32_t>();
        const uint8_t flags = in.Get<uint8_t>();
        const uint8_t uvGen = in.Get<uint8_t>();
        for (float &w : geDerived.morphWeights)
            w = in.Get<float>();
        geDerived.uScale = in.Get<float>();
        geDerived.vScale = in.Get<float>();
        geDerived.uOff = in.Get<float>();
        geDerived.vOff = in.Get<float>();
        for (float &b : geRegisters.boneMatrix)
            b = in.Get<float>();
        const uint16_t vertexSize = in.Get<uint16_t>();
        const uint16_t targetSize = in.Get<uint16_t>();
        const uint16_t stride = in.Get<uint16_t>();
        const uint32_t vertices = in.Get<uint32_t>();
        const uint8_t *source = in.Take(size_t(vertices) * vertexSize);
        const uint8_t *expected = in.Take(size_t(vertices) * stride);
        // One kind byte per 4-byte word of output: 3 vertices with a stride of 24 give 72 bytes
        // and so 18 kinds.
        const uint8_t *kinds = in.Take(size_t(vertices) * stride / 4);
        uint16_t bounds[4];
        for (uint16_t &b : bounds)
            b = in.Get<uint16_t>();
        const uint8_t fullAlpha = in.Get<uint8_t>();
        // Checking the last pointer is enough: the position never goes back, so if this one fits,
        // source and expected did too.
        ASSERT_NE(nullptr, kinds);

        GeVertexDecoder dec;
        dec.Configure(type, Apply(flags, uvGen), nullptr);
        // These stop the test, because the buffers below are sized from the model's numbers and a
        // decoder with larger sizes would run past them.
        ASSERT_EQ(vertexSize, dec.vertexSize) << std::hex << type;
        ASSERT_EQ(targetSize, dec.targetSize) << std::hex << type;
        ASSERT_EQ(stride, dec.layout.stride) << std::hex << type;

        // Copied to an odd address: guest vertices need not be aligned in host memory.
        std::vector<uint8_t> guest(size_t(vertices) * vertexSize + 1);
        std::memcpy(guest.data() + 1, source, guest.size() - 1);
        // The fill pattern keeps a word the decoder forgot to write from passing as a zero.
        std::vector<uint8_t> out(size_t(vertices) * stride, 0xCD);
        // An empty range, with the minimum above the maximum, so the first coordinate taken in
        // sets both ends.
        geDerived.throughUVMinU = geDerived.throughUVMinV = 0xFFFF;
        geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0;
        geDerived.vertexFullAlpha = 1;
        // The last index is inclusive, hence the minus one.
        dec.DecodeVertexRange(out.data(), guest.data() + 1, 0, int(vertices) - 1);

        for (size_t w = 0; w < out.size() / 4; w++) {
            const uint8_t *got = &out[4 * w];
            const uint8_t *want = expected + 4 * w;
            bool ok;
            // Kind 1 is a float, with a tolerance relative to the expected value but never below
            // 1e-4: 200 allows 0.02, while 0.01 allows 0.0001. A NaN on either side fails the
            // comparison.
            if (kinds[w] == 1) {
                float g, e;
                std::memcpy(&g, got, 4);
                std::memcpy(&e, want, 4);
                ok = std::fabs(g - e) <= 1e-4f * std::max(1.0f, std::fabs(e));
            } else if (kinds[w] == 2) {
                ok = true;
                for (int b = 0; b < 4; b++)
                    ok = ok && std::abs(int(got[b]) - int(want[b])) <= 1;
            } else {
                ok = std::memcmp(got, want, 4) == 0;
            }
            if (!ok) {
                failures++;
                uint32_t g, e;
                std::memcpy(&g, got, 4);
                std::memcpy(&e, want, 4);
                ADD_FAILURE() << std::hex << "type " << type << " flags " << int(flags)
                              << " uvgen " << int(uvGen) << ": decoded byte " << std::dec
                              << 4 * w << " (stride " << stride << ") is 0x" << std::hex << g
                              << ", the model says 0x" << e;
                // Leaves only the word loop, so a bad case is counted once and the limit of ten
                // applies to cases, not words.
                break;
            }
        }
        EXPECT_EQ(bounds[0], geDerived.throughUVMinU) << std::hex << type;
        EXPECT_EQ(bounds[1], geDerived.throughUVMinV) << std::hex << type;
        EXPECT_EQ(bounds[2], geDerived.throughUVMaxU) << std::hex << type;
        EXPECT_EQ(bounds[3], geDerived.throughUVMaxV) << std::hex << type;
        EXPECT_EQ(fullAlpha, geDerived.vertexFullAlpha) << std::hex << type;
    }
    EXPECT_TRUE(in.AtEnd());
}

}  // namespace
