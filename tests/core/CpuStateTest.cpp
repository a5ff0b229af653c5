// The CPU register record: start values, the VFPU storage order, and what it passes to an
// attached code translator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "RecordingTranslator.h"
#include "tests/support/TestSupport.h"

namespace {

using guest_test::RecordingTranslator;

// Every field that is not zero, by name; the random-state words are expected separately.
std::vector<std::string> NonZeroFields(const CpuState &s) {
    std::vector<std::string> out;
    auto check = [&](const char *name, int index, uint64_t value) {
        if (value)
            out.push_back(std::string(name) + "[" + std::to_string(index) + "]");
    };
    for (int i = 0; i < 32; i++) {
        check("r", i, s.r[i]);
        check("f", i, s.fi[i]);
    }
    for (int i = 0; i < 128; i++)
        check("v", i, s.vi[i]);
    for (int i = 0; i < 16; i++)
        check("vfpuCtrl", i, s.vfpuCtrl[i]);
    check("pc", 0, s.pc);
    check("lo", 0, s.lo);
    check("hi", 0, s.hi);
    check("fcr31", 0, s.fcr31);
    check("fpcond", 0, s.fpcond);
    check("nextPC", 0, s.nextPC);
    check("downcount", 0, static_cast<uint32_t>(s.downcount));
    check("inDelaySlot", 0, s.inDelaySlot);
    check("llBit", 0, s.llBit);
    check("codeTranslator", 0, s.codeTranslator != nullptr);
    return out;
}

TEST(CpuStateTest, AFreshRecordIsZeroButForTheRandomState) {
    auto s = std::make_unique<CpuState>();
    EXPECT_EQ(NonZeroFields(*s), std::vector<std::string>());
    EXPECT_EQ(s->rng[0], 0x23E866EDu);
    EXPECT_EQ(s->rng[1], 0x80FD5AF2u);
}

int CheckLoadTimeState() {
    if (!CurrentCpuState) {
        fprintf(stderr, "no CPU state\n");
        return 1;
    }
    int failures = 0;
    for (const std::string &field : NonZeroFields(*CurrentCpuState)) {
        fprintf(stderr, "%s is not zero\n", field.c_str());
        failures++;
    }
    if (CurrentCpuState->rng[0] != 0x23E866ED || CurrentCpuState->rng[1] != 0x80FD5AF2) {
        fprintf(stderr, "random state %08x %08x\n", CurrentCpuState->rng[0], CurrentCpuState->rng[1]);
        failures++;
    }
    return failures;
}

TEST(CpuStateTest, TheGlobalRecordHasItsStartValuesBeforeAnythingRuns) {
    // A process of its own, in which no other test has touched the registers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(CheckLoadTimeState()), testing::ExitedWithCode(0), "");
}

TEST(CpuStateTest, ThreadContextWordsAreOneBlock) {
    // pc, LO, HI, FCR31, the FPU condition and next PC are saved and loaded as six words.
    const size_t pc = offsetof(CpuState, pc);
    EXPECT_EQ(offsetof(CpuState, lo), pc + 4);
    EXPECT_EQ(offsetof(CpuState, hi), pc + 8);
    EXPECT_EQ(offsetof(CpuState, fcr31), pc + 12);
    EXPECT_EQ(offsetof(CpuState, fpcond), pc + 16);
    EXPECT_EQ(offsetof(CpuState, nextPC), pc + 20);
    // The float registers read back as their bit patterns.
    CpuState s;
    s.f[3] = 1.0f;
    EXPECT_EQ(s.fi[3], 0x3F800000u);
    s.v[100] = -2.0f;
    EXPECT_EQ(s.vi[100], 0xC0000000u);
}

TEST(CpuStateTest, VfpuRegisterNumbersMapToStoragePositions) {
    // Register 32k + 4m + j (row k, matrix m, column j) is kept at 16m + 4j + k.
    for (int k = 0; k < 4; k++) {
        for (int m = 0; m < 8; m++) {
            for (int j = 0; j < 4; j++)
                EXPECT_EQ(voffset[32 * k + 4 * m + j], 16 * m + 4 * j + k) << "register " << 32 * k + 4 * m + j;
        }
    }
    std::vector<int> positions(voffset, voffset + 128);
    std::sort(positions.begin(), positions.end());
    std::vector<int> all(128);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(positions, all);
}

TEST(CpuStateTest, VfpuOrderSelfCheckLogsWrongEntries) {
    test_support::LogCapture log;
    EXPECT_TRUE(VerifyVfpuOffsets());
    EXPECT_TRUE(log.sink.lines.empty());

    std::swap(voffset[0], voffset[32]);
    EXPECT_FALSE(VerifyVfpuOffsets());
    std::swap(voffset[0], voffset[32]);
    ASSERT_EQ(log.sink.lines.size(), 2u);
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Wrong voffset order! 0: 1 should have been 0\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[CPU]: Wrong voffset order! 32: 0 should have been 1\n"));

    // Filling again repairs a damaged table without complaint.
    voffset[127] = 0;
    log.sink.lines.clear();
    FillVfpuOffsets();
    EXPECT_EQ(voffset[127], 16 * 7 + 4 * 3 + 3);
    EXPECT_TRUE(log.sink.lines.empty());
}

TEST(CpuStateTest, ChangedCodeReachesAnAttachedTranslator) {
    CpuState s;
    s.InvalidateCodeRange(0x08804000, 0x40);  // nothing attached: nothing happens
    EXPECT_EQ(NonZeroFields(s), std::vector<std::string>());

    auto *translator = new RecordingTranslator;
    s.AttachCodeTranslator(translator);
    s.InvalidateCodeRange(0x08804000, 0x40);
    s.InvalidateCodeRange(0x48900000, 4);
    EXPECT_EQ(translator->invalidations,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x08804000, 0x40}, {0x48900000, 4}}));
    EXPECT_EQ(translator->clears, 0);
    EXPECT_TRUE(translator->compiled.empty());
}

TEST(CpuStateTest, TheRecordOwnsItsTranslator) {
    bool firstGone = false, secondGone = false;
    {
        CpuState s;
        s.AttachCodeTranslator(new RecordingTranslator(&firstGone));
        s.AttachCodeTranslator(new RecordingTranslator(&secondGone));
        EXPECT_TRUE(firstGone);
        EXPECT_FALSE(secondGone);
    }
    EXPECT_TRUE(secondGone);
}

}  // namespace
