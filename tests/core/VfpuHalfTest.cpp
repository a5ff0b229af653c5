// The half-precision conversions against numpy's float16 (Debian python3-numpy), over every
// half and a large sample of floats. numpy rounds ties to even and keeps NaN payloads its own
// way; where our rule differs the test says exactly how:
// - HalfBitsToFloat: every half NaN becomes 0x7FC00000; numpy keeps the sign and the payload
//   (shifted up by 13), so all 2046 NaN halves but 0x7E00 differ.
// - HalfWordToFloat: a half NaN keeps its 10 fraction bits in the low bits of the float;
//   numpy shifts them up by 13, so all 2046 NaN halves differ.
// - FloatToHalfBits: an input exactly halfway between two halves rounds away from zero
//   (numpy: to the even one); a NaN keeps the low 9 bits of its payload under 0x7E00
//   (numpy keeps the top 10 bits), see the table below.

#include <cstring>
#include <string>
#include <vector>

#include "VfpuTestSupport.h"

namespace {

using vfpu_test::F2U;
using vfpu_test::RunOracle;
using vfpu_test::U2F;

bool IsHalfNaN(uint32_t h) {
    return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
}

std::vector<uint32_t> NumpyHalfToFloat() {
    int status = -1;
    const std::string bytes = RunOracle("vfpu_half.py", "h2f", &status);
    EXPECT_EQ(status, 0);
    std::vector<uint32_t> words(bytes.size() / 4);
    memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

TEST(VfpuHalfTest, HalfBitsToFloatMatchesNumpyButForNaNs) {
    const std::vector<uint32_t> numpy = NumpyHalfToFloat();
    ASSERT_EQ(numpy.size(), 65536u);
    int nanDifferences = 0;
    for (uint32_t h = 0; h < 65536; h++) {
        const uint32_t ours = F2U(HalfBitsToFloat(static_cast<uint16_t>(h)));
        if (IsHalfNaN(h)) {
            ASSERT_EQ(ours, 0x7FC00000u) << std::hex << h;
            ASSERT_EQ(numpy[h], (h & 0x8000) << 16 | 0x7F800000 | (h & 0x3FF) << 13) << std::hex << h;
            nanDifferences += ours != numpy[h];
        } else {
            ASSERT_EQ(ours, numpy[h]) << std::hex << h;
        }
    }
    EXPECT_EQ(nanDifferences, 2045);
    // Fixed points.
    EXPECT_EQ(HalfBitsToFloat(0x3C00), 1.0f);
    EXPECT_EQ(F2U(HalfBitsToFloat(0xFC00)), 0xFF800000u);
    EXPECT_EQ(F2U(HalfBitsToFloat(0x8000)), 0x80000000u);
    EXPECT_EQ(HalfBitsToFloat(0x0001), 0x1p-24f);
    EXPECT_EQ(HalfBitsToFloat(0x03FF), 0x3FFp-24f);
}

TEST(VfpuHalfTest, HalfWordToFloatMatchesNumpyButKeepsNaNPayloadsLow) {
    const std::vector<uint32_t> numpy = NumpyHalfToFloat();
    ASSERT_EQ(numpy.size(), 65536u);
    for (uint32_t h = 0; h < 65536; h++) {
        const uint32_t ours = F2U(HalfWordToFloat(static_cast<uint16_t>(h)));
        if (IsHalfNaN(h)) {
            ASSERT_EQ(ours, (h & 0x8000) << 16 | 0x7F800000 | (h & 0x3FF)) << std::hex << h;
            ASSERT_NE(ours, numpy[h]) << std::hex << h;
        } else {
            ASSERT_EQ(ours, numpy[h]) << std::hex << h;
        }
    }
    EXPECT_EQ(F2U(HalfWordToFloat(0x7E00)), 0x7F800200u);
    EXPECT_EQ(HalfWordToFloat(0x0001), 0x1p-24f);
}

TEST(VfpuHalfTest, FloatToHalfBitsMatchesNumpyButRoundsTiesAwayFromZero) {
    int status = -1;
    const std::string bytes = RunOracle("vfpu_half.py", "f2h", &status);
    ASSERT_EQ(status, 0);
    struct Record {
        uint32_t input;
        uint16_t half;
        uint16_t away;
        uint32_t tie;
    };
    static_assert(sizeof(Record) == 12);
    std::vector<Record> records(bytes.size() / sizeof(Record));
    ASSERT_GT(records.size(), 300000u);
    memcpy(records.data(), bytes.data(), records.size() * sizeof(Record));

    int ties = 0, tiesDiffering = 0;
    for (const Record &r : records) {
        const uint16_t ours = FloatToHalfBits(r.input);
        if (r.tie) {
            ties++;
            tiesDiffering += ours != r.half;
            ASSERT_EQ(ours, r.away) << std::hex << r.input;
        } else {
            ASSERT_EQ(ours, r.half) << std::hex << r.input;
        }
    }
    // Every midpoint of both signs is a tie; half of them have an odd lower neighbour.
    EXPECT_GE(ties, 2 * 0x7BFF);
    EXPECT_GE(tiesDiffering, 0x7BFF);

    struct Fixed {
        float in;
        uint16_t out;
    } fixed[] = {
        {1.0f / 3.0f, 0x3555}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF}, {65520.0f, 0x7C00},
        {1e10f, 0x7C00},       {0x1p-25f, 0x0001}, {1e-8f, 0x0000}, {-0.0f, 0x8000}, {0x1p-14f, 0x0400},
    };
    for (const Fixed &f : fixed)
        EXPECT_EQ(FloatToHalfBits(F2U(f.in)), f.out) << f.in;
}

TEST(VfpuHalfTest, FloatToHalfBitsKeepsTheLowNaNPayload) {
    struct Case {
        uint32_t in;
        uint16_t ours;
        uint16_t numpy;
    } cases[] = {
        {0x7FC00000, 0x7E00, 0x7E00},
        {0xFFC00000, 0xFE00, 0xFE00},
        {0x7FC00001, 0x7E01, 0x7E00},
        {0x7F800200, 0x7E00, 0x7C01},
        {0xFF8001FF, 0xFFFF, 0xFC01},
        {0x7FBFFFFF, 0x7FFF, 0x7DFF},
        {0x7F800000, 0x7C00, 0x7C00},
        {0xFF800000, 0xFC00, 0xFC00},
    };
    std::string args;
    for (const Case &c : cases) {
        char word[16];
        snprintf(word, sizeof(word), " %08x", c.in);
        args += word;
    }
    int status = -1;
    const std::vector<uint32_t> numpy = vfpu_test::ParseHexWords(RunOracle("vfpu_half.py", "f2h-list" + args, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(numpy.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(FloatToHalfBits(cases[i].in), cases[i].ours) << std::hex << cases[i].in;
        EXPECT_EQ(numpy[i], cases[i].numpy) << std::hex << cases[i].in;
    }
}

}  // namespace
