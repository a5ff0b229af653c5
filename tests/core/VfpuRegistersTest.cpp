// The VFPU register model: operand layout of vectors and blocks, the write mask, size codes,
// operand names, source prefixes and destination saturation.

#include <string>
#include <vector>

#include "VfpuTestSupport.h"
#include "common/MsgHandler.h"

namespace {

using guest_test::ReportCollector;
using test_support::LogCapture;
using vfpu_test::F2U;
using vfpu_test::MtxWord;
using vfpu_test::U2F;
using vfpu_test::VecWord;
using vfpu_test::VfpuMemoryTest;
using vfpu_test::VfpuTest;

// Calls the register access and prefix functions directly, mostly without running an instruction,
// and compares storage words with fixed points and with the index helpers VecWord and MtxWord.
// Distinct or zeroed storage makes both wrong addresses and stray writes visible. Reads and writes
// of vectors and blocks share the operand numbering, the writes also obey the destination prefix
// in the control registers, and source prefixes and saturation work in place on plain arrays.
// Invalid sizes and selectors are checked through the log, the printed text or the report
// collector along with the data.
class VfpuRegistersTest : public VfpuTest {
protected:
    // Every storage word holds its own index plus a tag, so a read shows where it came from.
    static void FillDistinct() {
        for (int i = 0; i < 128; i++)
            Word(i) = 0x1000 + i;
    }
};

TEST_F(VfpuRegistersTest, VectorRunsFollowTheDocumentedLayout) {
    // Fixed points: storage words of each element.
    struct Case {
        int reg;
        VectorSize size;
        std::vector<int> words;
    } cases[] = {
        {0x00, V_Single, {0}},
        {0x7F, V_Single, {16 * 7 + 4 * 3 + 3}},   // bits 5-6 are the row of a single
        {0x40, V_Quad, {2, 3, 0, 1}},              // C002: rows 2, 3, 0, 1 of column 0
        {0x20, V_Pair, {0, 4}},                    // R000
        {0x60, V_Pair, {8, 12}},                   // R020: columns 2 and 3 of row 0
        {0x45, V_Triple, {16 + 4 + 1, 16 + 4 + 2, 16 + 4 + 3}},  // C111
        {0x25, V_Quad, {16 + 1, 16 + 4 + 1, 16 + 8 + 1, 16 + 12 + 1}},  // R101
        {0x1F, V_Pair, {16 * 7 + 12, 16 * 7 + 13}},
    };
    FillDistinct();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "reg " << std::hex << c.reg << " size " << c.size);
        uint32_t out[4] = {};
        ReadVector(out, c.size, c.reg);
        for (size_t k = 0; k < c.words.size(); k++)
            EXPECT_EQ(out[k], 0x1000u + c.words[k]) << k;
    }

    // And every register number at every size, read and written.
    for (int n = 1; n <= 4; n++) {
        for (int reg = 0; reg < 128; reg++) {
            SCOPED_TRACE(testing::Message() << "reg " << reg << " n " << n);
            // Filled again for each register, because the write below replaces up to four of the
            // words.
            FillDistinct();
            uint32_t out[4] = {};
            ReadVector(out, static_cast<VectorSize>(n), reg);
            for (int k = 0; k < n; k++)
                EXPECT_EQ(out[k], 0x1000u + VecWord(reg, n, k));
            // No fill value lies in this range, so every word written counts as changed.
            const uint32_t in[4] = {0xA0, 0xA1, 0xA2, 0xA3};
            WriteVector(in, static_cast<VectorSize>(n), reg);
            int changed = 0;
            for (int i = 0; i < 128; i++)
                changed += Word(i) != 0x1000u + i;
            // Exactly n changed words rule out both stray writes and two elements sharing one
            // word.
            EXPECT_EQ(changed, n);
            for (int k = 0; k < n; k++)
                EXPECT_EQ(Word(VecWord(reg, n, k)), in[k]);
        }
    }
}

TEST_F(VfpuRegistersTest, RawBitsSurviveTheFloatCopies) {
    // Signalling NaNs and integers parked in registers must not be normalised.
    const uint32_t patterns[4] = {0x7F800001, 0xFFBFFFFF, 0x00000001, 0x80000000};
    for (int k = 0; k < 4; k++)
        Word(VecWord(0x04, 4, k)) = patterns[k];
    float f[4] = {};
    // The copy goes through float variables from the column 0x04 to the row 0x28, so both
    // directions of access have to keep the bits.
    ReadVector(f, V_Quad, 0x04);
    WriteVector(f, V_Quad, 0x28);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(Word(VecWord(0x28, 4, k)), patterns[k]);
}

TEST_F(VfpuRegistersTest, TheWriteMaskProtectsElementsOfPairsTriplesAndQuads) {
    // Bit 8 + k protects element k. 0xA00 has bits 9 and 11 set, so elements 1 and 3 keep their
    // old value.
    struct Case {
        uint32_t dpfx;
        VectorSize size;
        std::vector<bool> written;
    } cases[] = {
        {0x000, V_Quad, {true, true, true, true}},
        {0x100, V_Pair, {false, true}},
        {0x300, V_Quad, {false, false, true, true}},
        {0xA00, V_Quad, {true, false, true, false}},
        {0x400, V_Triple, {true, true, false}},
        {0x800, V_Triple, {true, true, true}},   // bit 11 is beyond a triple
        {0xF00, V_Single, {true}},               // a single is always written
        {0x0FF, V_Quad, {true, true, true, true}},  // saturation bits are not a mask
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dpfx << " size " << c.size);
        // The inputs 1 to 4 are nonzero, so a zero left in storage means that the element was
        // protected.
        memset(CurrentCpuState->vi, 0, sizeof(CurrentCpuState->vi));
        Ctrl(VFPU_CTRL_DPFX) = c.dpfx;
        const float in[4] = {1, 2, 3, 4};
        WriteVector(in, c.size, 0x0D);
        for (size_t k = 0; k < c.written.size(); k++)
            EXPECT_EQ(Word(VecWord(0x0D, c.size, k)), c.written[k] ? F2U(in[k]) : 0u) << k;
    }
}

TEST_F(VfpuRegistersTest, BlocksAndTransposedBlocksFollowTheDocumentedLayout) {
    FillDistinct();
    for (int side = 2; side <= 4; side++) {
        for (int reg = 0; reg < 128; reg++) {
            SCOPED_TRACE(testing::Message() << "reg " << reg << " side " << side);
            // ReadMatrix fills rows of four at every side, so entry [a][b] is at 4 * a + b and a
            // smaller block leaves gaps.
            float out[16] = {};
            ReadMatrix(out, static_cast<MatrixSize>(side), reg);
            for (int a = 0; a < side; a++) {
                for (int b = 0; b < side; b++)
                    EXPECT_EQ(F2U(out[4 * a + b]), 0x1000u + MtxWord(reg, side, a, b));
            }
        }
    }
    // Fixed points: M000 is column-major, E000 its transpose; M111 (3x3) starts at row 1.
    float m[16] = {}, e[16] = {}, t[16] = {};
    ReadMatrix(m, M_4x4, 0x00);
    ReadMatrix(e, M_4x4, 0x20);
    EXPECT_EQ(F2U(m[4 * 1 + 2]), 0x1000u + 4 * 1 + 2);  // column 1, row 2
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(F2U(e[4 * a + b]), F2U(m[4 * b + a]));
    }
    ReadMatrix(t, M_3x3, 0x45);
    // 0x45 selects matrix 1 with column and row both starting at 1, so the 3x3 block runs from
    // word 21 to word 31.
    EXPECT_EQ(F2U(t[0]), 0x1000u + 16 + 4 * 1 + 1);
    EXPECT_EQ(F2U(t[4 * 2 + 2]), 0x1000u + 16 + 4 * 3 + 3);
}

TEST_F(VfpuRegistersTest, MatrixWritesMaskOnlyTheLastInnerElementAndComplain) {
    ReportCollector reports;
    LogCapture log;
    float in[16];
    for (int i = 0; i < 16; i++)
        in[i] = static_cast<float>(i + 1);

    // The clean write goes first so that the log can be shown to hold no complaint before a masked
    // write adds one.
    WriteMatrix(in, M_4x4, 0x08);  // no mask: all 16, no complaint
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(Word(MtxWord(0x08, 4, a, b)), F2U(in[4 * a + b]));
    }
    EXPECT_FALSE(log.Contains("Write mask"));

    // The first write stored the same values, so without this the protected element would look as
    // if it had been written.
    memset(CurrentCpuState->vi, 0, sizeof(CurrentCpuState->vi));
    Ctrl(VFPU_CTRL_DPFX) = 0x100;
    WriteMatrix(in, M_4x4, 0x08);
    int written = 0;
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++) {
            // In a matrix write, mask bit 8 + b protects entry b of the last vector alone. The
            // same entry in the other three vectors is still stored.
            const bool skipped = a == 3 && b == 0;  // A[3][0] only
            EXPECT_EQ(Word(MtxWord(0x08, 4, a, b)), skipped ? 0u : F2U(in[4 * a + b])) << a << b;
            written += Word(MtxWord(0x08, 4, a, b)) != 0;
        }
    }
    EXPECT_EQ(written, 15);
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Write mask used with vfpu matrix instruction.\n"));
    // Comparing the whole list shows that one masked write makes one report, although it stores
    // four vectors.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Write mask used with vfpu matrix instruction."});

    // A 3x3 block with bits 8 and 10: A[2][0] and A[2][2].
    memset(CurrentCpuState->vi, 0, sizeof(CurrentCpuState->vi));
    // Here the last vector is A[2], so the protected entries move with the side of the block.
    Ctrl(VFPU_CTRL_DPFX) = 0x500;
    WriteMatrix(in, M_3x3, 0x00);
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++) {
            const bool skipped = a == 2 && (b == 0 || b == 2);
            EXPECT_EQ(Word(MtxWord(0x00, 3, a, b)), skipped ? 0u : F2U(in[4 * a + b])) << a << b;
        }
    }
}

TEST_F(VfpuRegistersTest, SizeCodesComeFromBits7And15) {
    struct Case {
        uint32_t bits;
        VectorSize vec;
        MatrixSize mtx;
    } cases[] = {
        {0x0000, V_Single, M_4x4},
        {0x0080, V_Pair, M_2x2},
        {0x8000, V_Triple, M_3x3},
        {0x8080, V_Quad, M_4x4},
    };
    for (const Case &c : cases) {
        // Every other bit of the word is noise.
        const uint32_t op = 0xD0000000 | 0x7F7F7F | c.bits;
        // 0x7F7F7F leaves bits 7, 15 and 23 clear, so the case alone decides bits 7 and 15.
        // Together they count from one: bit 15 alone gives 2 + 1 = 3, a triple. Matrices have no
        // side of 1, and that code gives 4x4.
        EXPECT_EQ(GetVecSize(op), c.vec);
        EXPECT_EQ(GetMtxSize(op), c.mtx);
        // The enum values are the element counts, which lets the loops elsewhere cast a plain n to
        // a VectorSize.
        EXPECT_EQ(VectorElementCount(c.vec), static_cast<int>(c.vec));
    }
    // Sizes outside 1 to 4 have no elements.
    EXPECT_EQ(VectorElementCount(static_cast<VectorSize>(0)), 0);
    EXPECT_EQ(VectorElementCount(static_cast<VectorSize>(5)), 0);
    EXPECT_EQ(VectorElementCount(V_Invalid), 0);
}

TEST_F(VfpuRegistersTest, HalvingDoublingAndBadSizesAlertAndTouchNothing) {
    EXPECT_EQ(GetHalfVectorSize(V_Pair), V_Single);
    EXPECT_EQ(GetHalfVectorSize(V_Quad), V_Pair);
    EXPECT_EQ(GetDoubleVectorSize(V_Single), V_Pair);
    EXPECT_EQ(GetDoubleVectorSize(V_Pair), V_Quad);
    EXPECT_EQ(GetMatrixSide(M_3x3), 3);

    LogCapture log;
    test_support::CapturedFd out(1);
    // A triple has no whole half, and half of a single would be empty; both give V_Invalid instead
    // of a rounded size.
    EXPECT_EQ(GetHalfVectorSize(V_Triple), V_Invalid);
    EXPECT_EQ(GetHalfVectorSize(V_Single), V_Invalid);
    EXPECT_EQ(GetDoubleVectorSize(V_Quad), V_Invalid);
    EXPECT_EQ(GetMatrixSide(static_cast<MatrixSize>(5)), 0);
    for (int i = 0; i < 128; i++)
        Word(i) = 0x5A5A0000 + i;
    // The values in probe, in block and in all 128 storage words serve as sentinels: a bad size
    // must move nothing in either direction.
    uint32_t probe[4] = {1, 2, 3, 4};
    ReadVector(probe, static_cast<VectorSize>(0), 0);
    WriteVector(probe, static_cast<VectorSize>(5), 0);
    float block[16] = {};
    block[0] = 7;
    ReadMatrix(block, static_cast<MatrixSize>(5), 0);
    WriteMatrix(block, M_Invalid, 0);
    // Output is collected before the checks start, once every bad call has been made.
    const std::string printed = out.Finish();

    EXPECT_EQ(probe[0], 1u);
    EXPECT_EQ(probe[3], 4u);
    EXPECT_EQ(block[0], 7.0f);
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(Word(i), 0x5A5A0000u + i);
    // Each message has to reach three places: standard output, the alert and the error log.
    for (const char *text : {"GetHalfVectorSize: Bad vector size", "GetDoubleVectorSize: Bad vector size",
                             "GetMatrixSide: Bad matrix size", "ReadVector: Bad vector size",
                             "WriteVector: Bad vector size", "ReadMatrix: Bad matrix size",
                             "WriteMatrix: Bad matrix size"}) {
        EXPECT_NE(printed.find(std::string(text) + "\n"), std::string::npos) << text;
        EXPECT_TRUE(log.Contains(std::string("Warning: ") + text)) << text;  // the alert
        EXPECT_TRUE(log.HasLineEndingWith(std::string("E[CPU]: ") + text + "\n")) << text;
    }
    // Two bad calls, each leaving the text twice in the log, once as the alert and once as the
    // error line.
    EXPECT_EQ(log.Count("GetHalfVectorSize: Bad vector size"), 2 * 2);
}

TEST_F(VfpuRegistersTest, OperandNames) {
    // The size is a plain int so that one table can hold both vector and matrix sizes; the matrix
    // flag selects the cast.
    struct Case {
        int reg;
        int size;
        bool matrix;
        const char *name;
    } cases[] = {
        {0x00, V_Single, false, "S000"},
        {0x7F, V_Single, false, "S733"},
        {0x40, V_Quad, false, "C002"},
        {0x20, V_Pair, false, "R000"},
        {0x60, V_Pair, false, "R020"},
        {0x45, V_Triple, false, "C111"},
        {0x65, V_Triple, false, "R111"},
        {0x1E, V_Quad, false, "C720"},
        {0x3E, V_Quad, false, "R702"},
        {0x60, V_Invalid, false, "?000"},   // the letter and the start go; the digits stay
        {0x4B, 0, false, "?230"},
        {0x20, M_4x4, true, "E000"},
        {0x00, M_4x4, true, "M000"},
        {0x42, M_2x2, true, "M022"},
        {0x62, M_2x2, true, "E022"},
        {0x45, M_3x3, true, "M111"},
        {0x65, M_3x3, true, "E111"},
        {0x65, M_Invalid, true, "?101"},
    };
    for (const Case &c : cases) {
        // Each name is compared before the next call, so the limited life of the returned text
        // does no harm here.
        const char *name = c.matrix ? MatrixRegisterName(c.reg, static_cast<MatrixSize>(c.size))
                                    : VectorRegisterName(c.reg, static_cast<VectorSize>(c.size));
        EXPECT_STREQ(name, c.name) << std::hex << c.reg << " " << c.size;
    }
    // Four texts stay valid at a time.
    const char *a = VectorRegisterName(0x00, V_Single);
    const char *b = VectorRegisterName(0x01, V_Single);
    const char *c = VectorRegisterName(0x02, V_Single);
    const char *d = VectorRegisterName(0x03, V_Single);
    EXPECT_STREQ(a, "S000");
    EXPECT_STREQ(b, "S010");
    EXPECT_STREQ(c, "S020");
    EXPECT_STREQ(d, "S030");
    // This compares pointers, not texts: the fifth name reuses the buffer of the first. From here
    // on, a no longer reads S000.
    EXPECT_EQ(VectorRegisterName(0x04, V_Single), a);
}

TEST_F(VfpuRegistersTest, SourcePrefixesSwizzleTakeAbsoluteValuesConstantsAndNegate) {
    const uint32_t one = 0x3F800000, two = 0x40000000;
    // The inputs are one ordinary value, two NaNs with different payloads and a negative zero, so
    // a sign change done by arithmetic instead of on the sign bit would show.
    const uint32_t input[4] = {0xBF800000 /* -1 */, 0x7FC00001 /* NaN */, 0xFFC00002 /* -NaN */, 0x80000000 /* -0 */};
    // Bits 0-7 hold a two-bit selector per element, bits 8-11 take the absolute value, bits 12-15
    // choose a constant and bits 16-19 negate. 0x1B is 00 01 10 11 in binary, so element 0 selects
    // 3 and the order is reversed. With a constant, the selector indexes the table and the
    // absolute-value bit picks its upper half: selector 3 gives 1/2, or 1/6 with that bit.
    struct Case {
        uint32_t prefix;
        VectorSize size;
        std::vector<uint32_t> out;
    } cases[] = {
        {0xE4, V_Quad, {input[0], input[1], input[2], input[3]}},   // neutral, NaN bits untouched
        {0xF00E4, V_Quad, {0x3F800000, 0xFFC00001, 0x7FC00002, 0x00000000}},  // negate all four
        {0x1B, V_Quad, {input[3], input[2], input[1], input[0]}},   // W, Z, Y, X
        {0x00, V_Quad, {input[0], input[0], input[0], input[0]}},   // X everywhere
        {0xFE4, V_Quad, {0x3F800000, 0x7FC00001, 0x7FC00002, 0x00000000}},  // abs clears the sign bit
        {0xF000 | 0x1B, V_Quad, {0x3F000000, two, one, 0}},  // constants 1/2, 2, 1, 0
        {0xF000 | 0xF00 | 0x1B, V_Quad, {0x3E2AAAAB, 0x3E800000, 0x3EAAAAAB, 0x40400000}},  // 1/6 1/4 1/3 3
        {0x1000 | 0x10000 | 0xE4, V_Pair, {0x80000000, input[1]}},  // -constant 0 is -0; Y
        {0x4, V_Pair, {input[0], input[1]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.prefix);
        // The prefix works in place, so every case starts from a fresh copy. A reversal such as
        // 0x1B also needs the old values of all four elements, not ones already replaced.
        uint32_t v[4] = {input[0], input[1], input[2], input[3]};
        ApplySourcePrefix(v, c.prefix, c.size);
        for (size_t k = 0; k < c.out.size(); k++)
            EXPECT_EQ(v[k], c.out[k]) << k;
        // Elements beyond the size are left alone.
        for (int k = VectorElementCount(c.size); k < 4; k++)
            EXPECT_EQ(v[k], input[k]);
    }
    // The float form does the same on bits.
    float f[4] = {1.0f, -2.0f, 0.5f, 3.0f};
    // 0x10000 negates element 0 and 0x200 takes the absolute value of element 1, while E4 keeps
    // the order.
    ApplySourcePrefix(f, 0x10000 | 0x200 | 0xE4, V_Quad);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 2.0f);
}

TEST_F(VfpuRegistersTest, PrefixConstantsAreTheNearestFloats) {
    int status = -1;
    const std::vector<uint32_t> words =
        vfpu_test::ParseHexWords(vfpu_test::RunOracle("vfpu_constants.py", "", &status));
    ASSERT_EQ(status, 0);
    // The script prints 40 words, and the eight prefix constants are the last of them, from index
    // 32.
    ASSERT_EQ(words.size(), 40u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(kVfpuPrefixConstantBits[i], words[32 + i]) << i;
        // Through the prefix: constant bit, abs bit as the table half, selector.
        uint32_t v[4] = {};
        // For i = 5 the prefix is 0x1101: constant, upper half, selector 1, which is 1/3.
        ApplySourcePrefix(v, 0x1000u | (i >= 4 ? 0x100u : 0u) | static_cast<uint32_t>(i & 3), V_Single);
        EXPECT_EQ(v[0], words[32 + i]) << i;
    }
}

TEST_F(VfpuRegistersTest, SaturationClampsByModeAndKeepsOtherBits) {
    // Mode 1 clamps to [0, 1] and turns both negative zero and NaNs into +0. Mode 3 clamps to [-1,
    // 1], keeps negative zero and turns a NaN into -1. Modes 0 and 2 leave the bits alone.
    struct Case {
        uint32_t in;
        int mode;
        uint32_t out;
    } cases[] = {
        {F2U(-0.0f), 1, 0x00000000},
        {0x7FC00000, 1, 0x00000000},
        {0xFFC00000, 1, 0x00000000},
        {F2U(2.0f), 1, F2U(1.0f)},
        {F2U(0.25f), 1, F2U(0.25f)},
        {F2U(-3.0f), 1, 0x00000000},
        {0x7F800000, 1, F2U(1.0f)},
        {0x00000001, 1, 0x00000001},  // a positive denormal is inside (0, 1]
        {0x7FC00000, 3, F2U(-1.0f)},
        {F2U(-2.0f), 3, F2U(-1.0f)},
        {F2U(1.5f), 3, F2U(1.0f)},
        {F2U(-0.0f), 3, F2U(-0.0f)},
        {F2U(-1.0f), 3, F2U(-1.0f)},
        {0xFF800000, 3, F2U(-1.0f)},
        {0x7FC00000, 0, 0x7FC00000},
        {F2U(5.0f), 2, F2U(5.0f)},
        {0x12345678, 0, 0x12345678},
    };
    for (const Case &c : cases) {
        uint32_t v[1] = {c.in};
        ApplyDestinationSaturation(v, 1, static_cast<uint32_t>(c.mode));
        EXPECT_EQ(v[0], c.out) << std::hex << c.in << " mode " << c.mode;
    }
    // Modes per element, mask bits ignored.
    uint32_t v[4] = {F2U(2.0f), F2U(2.0f), F2U(-2.0f), F2U(-2.0f)};
    // Two bits per element from the bottom: modes 1, 3, 1, 3. The upper limit is 1 in both modes,
    // so the two positive inputs agree; the lower limit separates -2 into 0 and -1.
    ApplyDestinationSaturation(v, 4, 0xF00 | 3 << 6 | 1 << 4 | 3 << 2 | 1);
    EXPECT_EQ(v[0], F2U(1.0f));
    EXPECT_EQ(v[1], F2U(1.0f));
    EXPECT_EQ(v[2], 0u);
    EXPECT_EQ(v[3], F2U(-1.0f));
    // Only count elements.
    uint32_t w[4] = {F2U(2.0f), F2U(2.0f), F2U(2.0f), F2U(2.0f)};
    // 0x55 asks for mode 1 on all four elements, but the count of 2 ends the work before w[2].
    ApplyDestinationSaturation(w, 2, 0x55);
    EXPECT_EQ(w[1], F2U(1.0f));
    EXPECT_EQ(w[2], F2U(2.0f));
}

TEST_F(VfpuRegistersTest, PrefixResetRestoresNeutralValues) {
    Ctrl(VFPU_CTRL_SPFX) = 0xFFFFF;
    Ctrl(VFPU_CTRL_TPFX) = 0x12345;
    Ctrl(VFPU_CTRL_DPFX) = 0xFFF;
    // The condition codes sit in the same control register array as the prefixes, and the reset
    // must leave them alone.
    Ctrl(VFPU_CTRL_CC) = 0x3F;
    ResetVfpuPrefixes();
    EXPECT_TRUE(PrefixesNeutral());
    EXPECT_EQ(Ctrl(VFPU_CTRL_CC), 0x3Fu);
}

class VfpuSwizzleTest : public VfpuMemoryTest {};

TEST_F(VfpuSwizzleTest, AnInvalidSelectorIsLoggedReportedAndReadsElementZero) {
    ReportCollector reports;
    LogCapture log;
    const uint32_t op = vfpu_test::Vadd(3, 0, 4, 8);
    // The message contains the disassembly at the current pc, so a known instruction is placed
    // there and its text taken before the call.
    WriteGuestU32(op, CurrentCpuState->pc);
    const std::string dis = DisassembleAt(CurrentCpuState->pc);

    uint32_t v[4] = {0x11, 0x22, 0x33, 0x44};
    // The selectors of 0xE7 are 3, 1, 2, 3 from element 0 up. Element 0 falls back to input
    // element 0, and the last selector lies beyond the triple, so it adds no second message.
    ApplySourcePrefix(v, 0xE7, V_Triple);  // element 0 selects W of a triple
    EXPECT_EQ(v[0], 0x11u);
    EXPECT_EQ(v[1], 0x22u);
    EXPECT_EQ(v[2], 0x33u);
    // The text is matched whole, including the pc that the fixture sets, so a change to its start
    // address must be carried over here.
    const std::string text = "Invalid VFPU swizzle: 000000e7: 3 / 3 at PC = 08804120 (" + dis + ")";
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: " + text + "\n"));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{text});
    // A selector inside a triple is fine.
    log.Clear();
    // The selectors are 0, 1, 2, 0, all valid for a triple. The log was cleared first, since the
    // earlier message would otherwise still match.
    ApplySourcePrefix(v, 0x24, V_Triple);
    EXPECT_FALSE(log.Contains("Invalid VFPU swizzle"));
}

}  // namespace
