/*
 * Runs three option parsers in-process over tables of texts and expected results. The name and
 * factor parsers report failure as -1; the integer parser returns a bool and writes through its
 * argument, since -1 is a valid value there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/Upscaler.h"

namespace {

// A name must match in full, blanks included. The last literal is split before D because D is a
// hex digit and would otherwise join the escape.
TEST(OptionParsingTest, ScalingTypeNames) {
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"xbrz", 0},           {"hybrid", 1},        {"bicubic", 2},  {"hybrid_bicubic", 3},
        {"XBRZ", 0},           {"HyBrId_BiCuBiC", 3}, {"", -1},        {"xbrz ", -1},
        {" xbrz", -1},         {"xbr", -1},          {"xbrzz", -1},   {"hybrid-bicubic", -1},
        {"bilinear", -1},      {"0", -1},
        // Only ASCII letters fold: a dotless capital I is no "i".
        {"HYBR\xc4\xb0" "D", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseScalingTypeName(c.text), c.expected);
    }
}

// Trailing text is ignored and the number must lie in 0 to 5, so "007" fails on its value, not its
// zeros. 4294967298 is 2^32 + 2 and would pass as 2 if it were cut to 32 bits.
TEST(OptionParsingTest, ScaleFactorReadsLeadingNumberInRange) {
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"0", 0},     {"1", 1},      {"2", 2},    {"5", 5},     {"4x", 4},    {" 3", 3},
        {"\t\n+3", 3}, {"-0", 0},     {"3.9", 3},  {"007", -1},  {"005", 5},
        {"6", -1},    {"-1", -1},    {"word", -1}, {"", -1},     {" ", -1},    {"x4", -1},
        {"+", -1},    {"- 3", -1},   {"99999999999", -1},          {"4294967298", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseScaleFactor(c.text), c.expected);
    }
}

TEST(OptionParsingTest, IntOptionStoresOnlyOnSuccess) {
    const struct {
        const char *text;
        bool ok;
        int32_t expected;  // the value afterwards; 12345 is the value before
    } cases[] = {
        {"30", true, 30},
        {"-1", true, -1},
        {"0", true, 0},
        {"-7", true, -7},
        {"  +60px", true, 60},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 12345},
        {"-2147483649", false, 12345},
        {"", false, 12345},
        {"abc", false, 12345},
        {"--5", false, 12345},
        {"0x10", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Reset for each row, so a failed parse that wrote anything shows up.
        int32_t value = 12345;
        EXPECT_EQ(ParseIntOption(c.text, value), c.ok);
        EXPECT_EQ(value, c.expected);
    }
}

}  // namespace
