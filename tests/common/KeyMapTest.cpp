/*
 * Pins down the device name checks and the input name tables of the key map. Device strings are
 * run through each predicate, with near misses that must be refused. The tables are checked for
 * size and end rows, for codes or names that occur twice, and for runs of consecutive codes, so
 * that a missing, swapped or repeated row shows up. Two small helpers turn a table into a lookup
 * by code or by name for these checks.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/KeyMap.h"

namespace {

TEST(DeviceTest, RecognisesExactDeviceNamesOnly) {
    struct Case {
        const char *device;
        bool ouya, xperia, shield, blackberry;
    };
    const Case cases[] = {
        {"OUYA:OUYA Console", true, false, false, false},
        {"NVIDIA:SHIELD", false, false, true, false},
        {"Blackberry:QWERTY", false, false, false, true},
        {"Sony Ericsson:R800a", false, true, false, false},
        {"Sony Ericsson:R800i", false, true, false, false},
        {"Sony Ericsson:R800x", false, true, false, false},
        {"Sony Ericsson:R800at", false, true, false, false},
        {"Sony Ericsson:SO-01D", false, true, false, false},
        {"Sony Ericsson:zeus", false, true, false, false},
        // Longer, shorter, differently cased or padded names are other devices.
        {"", false, false, false, false},
        {"OUYA:OUYA Console 2", false, false, false, false},
        {"OUYA:OUYA", false, false, false, false},
        {"NVIDIA:SHIELD Tablet", false, false, false, false},
        {"NVIDIA:SHIELD ", false, false, false, false},
        {"nvidia:shield", false, false, false, false},
        {"BlackBerry:QWERTY", false, false, false, false},
        {"sony ericsson:R800a", false, false, false, false},
        {"Sony Ericsson:R800", false, false, false, false},
        {"Sony Ericsson:ZEUS", false, false, false, false},
        {"Sony Ericsson:R800atx", false, false, false, false},
        {"Sony:R800a", false, false, false, false},
        {"samsung:GT-S5360", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(IsOuyaConsole(c.device), c.ouya);
        EXPECT_EQ(IsXperiaPlay(c.device), c.xperia);
        EXPECT_EQ(IsNvidiaShield(c.device), c.shield);
        EXPECT_EQ(IsBlackberryQwerty(c.device), c.blackberry);
        // The combined check must equal the OR of the four single ones, so a device added to one
        // of them has to be covered here too.
        EXPECT_EQ(DeviceHasPhysicalControls(c.device), c.ouya || c.xperia || c.shield || c.blackberry);
    }
}

// Groups the names under their code. As a set, it merges two identical rows, so those have to be
// caught by other checks.
std::map<int32_t, std::set<std::string>> NamesByCode(const std::vector<InputName> &table) {
    std::map<int32_t, std::set<std::string>> byCode;
    for (const InputName &entry : table)
        byCode[entry.code].insert(entry.name);
    return byCode;
}

// Returns the code of the first row with that name, so for a name used twice the table order
// decides. A missing name gives -1, which makes the comparison with an expected code fail.
int32_t CodeOf(const std::vector<InputName> &table, const std::string &name) {
    for (const InputName &entry : table) {
        if (entry.name == name)
            return entry.code;
    }
    return -1;
}

TEST(InputNamesTest, TableShapes) {
    // The sizes are asserted first because front and back on an empty table would be undefined
    // behaviour.
    ASSERT_EQ(KeyCodeNames.size(), 174u);
    ASSERT_EQ(AxisCodeNames.size(), 31u);
    ASSERT_EQ(ConsoleButtonNames.size(), 31u);
    EXPECT_EQ(KeyCodeNames.front().code, 29);
    EXPECT_EQ(KeyCodeNames.front().name, "A");
    EXPECT_EQ(KeyCodeNames.back().code, 222);
    EXPECT_EQ(KeyCodeNames.back().name, "}");
    EXPECT_EQ(AxisCodeNames.front().code, 0);
    EXPECT_EQ(AxisCodeNames.front().name, "X Axis");
    EXPECT_EQ(ConsoleButtonNames.front().code, 0x10);
    EXPECT_EQ(ConsoleButtonNames.front().name, "Up");
    EXPECT_EQ(ConsoleButtonNames.back().code, 0x10013);
    EXPECT_EQ(ConsoleButtonNames.back().name, "DevMenu");
    EXPECT_EQ(UnnamedInputText, "??");
    // These two containers are expected to start out empty, so a test that fills them in the same
    // process would have to clear them again.
    EXPECT_TRUE(ButtonBindings.empty());
    EXPECT_TRUE(InputDeviceNames.empty());
}

// Looks at duplicates in both directions, first codes with several names and then names with
// several codes. Comparing with the full expected maps makes a new duplicate fail as surely as a
// lost one.
TEST(InputNamesTest, KeyCodesWithTwoNamesAreExactlyTheKnownPairs) {
    std::map<int32_t, std::set<std::string>> shared;
    for (const auto &[code, names] : NamesByCode(KeyCodeNames)) {
        if (names.size() > 1)
            shared[code] = names;
    }
    const std::map<int32_t, std::set<std::string>> expected = {
        {96, {"[A]", "Cross3"}},  {97, {"[B]", "Circle3"}},  {99, {"[X]", "Square"}},
        {100, {"[Y]", "Triangle"}}, {1004, {"Circle", "MB3"}},
    };
    EXPECT_EQ(shared, expected);
    // "Home" is the one name carried by two codes.
    std::map<std::string, std::multiset<int32_t>> codesByName;
    // A multiset keeps equal codes apart, so a row entered twice with the same name and code is
    // also reported here.
    for (const InputName &entry : KeyCodeNames)
        codesByName[entry.name].insert(entry.code);
    std::map<std::string, std::multiset<int32_t>> repeatedNames;
    for (const auto &[name, codes] : codesByName) {
        if (codes.size() > 1)
            repeatedNames[name] = codes;
    }
    EXPECT_EQ(repeatedNames, (std::map<std::string, std::multiset<int32_t>>{{"Home", {3, 122}}}));
}

TEST(InputNamesTest, KeyRunsAreConsecutive) {
    struct Run {
        std::vector<std::string> names;
        int32_t firstCode;
    };
    // Both ends are included: "F" from 1 to 12 gives twelve names, F1 to F12.
    auto sequence = [](const std::string &prefix, int first, int last) {
        std::vector<std::string> names;
        for (int i = first; i <= last; ++i)
            names.push_back(prefix + std::to_string(i));
        return names;
    };
    std::vector<std::string> letters;
    for (char c = 'A'; c <= 'Z'; ++c)
        letters.push_back(std::string(1, c));
    const Run runs[] = {
        {letters, 29},
        {sequence("", 0, 9), 7},
        {sequence("F", 1, 12), 131},
        {sequence("Num", 0, 9), 144},
        {sequence("b", 1, 16), 188},
        {{"Language", "Manner", "3D Mode", "Contacts", "Calendar", "Music", "Calc", "Zenkaku", "Eisu",
          "Muhenkan", "Henkan", "Katakana", "Yen", "Ro", "Kana", "Assist", "\xC2\xBF", "{", "}"},
         204},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.names.front());
        for (size_t i = 0; i < run.names.size(); ++i) {
            // Each name must lie at the first code plus its position, so "D" at index 3 is 32 and
            // "F12" at index 11 is 142.
            EXPECT_EQ(CodeOf(KeyCodeNames, run.names[i]), run.firstCode + static_cast<int32_t>(i)) << run.names[i];
        }
    }
    // These keys do not follow a run in the order a reader might expect, so they are checked one
    // by one.
    EXPECT_EQ(CodeOf(KeyCodeNames, "Left"), 21);
    EXPECT_EQ(CodeOf(KeyCodeNames, "Up"), 19);
    EXPECT_EQ(CodeOf(KeyCodeNames, "Right"), 22);
    EXPECT_EQ(CodeOf(KeyCodeNames, "Down"), 20);
    EXPECT_EQ(CodeOf(KeyCodeNames, "\\"), 73);
    EXPECT_EQ(CodeOf(KeyCodeNames, "|"), 1001);
}

TEST(InputNamesTest, AxisCodesRunInOrder) {
    std::vector<int32_t> codes;
    // The codes are taken in table order without sorting, so a row in the wrong place fails even
    // if its code is right.
    for (const InputName &entry : AxisCodeNames)
        codes.push_back(entry.code);
    std::vector<int32_t> expected;
    for (int32_t code = 0; code <= 27; ++code)
        expected.push_back(code);
    // 0 to 27 are 28 codes and these three make 31, the size asserted for the table; 28 to 39 are
    // not used.
    expected.insert(expected.end(), {40, 41, 42});
    EXPECT_EQ(codes, expected);
    // Equal counts mean that no two axis rows share a code.
    EXPECT_EQ(NamesByCode(AxisCodeNames).size(), AxisCodeNames.size());
}

TEST(InputNamesTest, ButtonCodesAreControllerBitsAndVirtualButtons) {
    std::set<int32_t> bits, virtuals;
    std::set<std::string> names;
    for (const InputName &entry : ConsoleButtonNames) {
        names.insert(entry.name);
        // Codes below 0x10000 are treated as button bits, the others as virtual buttons.
        if (entry.code < 0x10000) {
            // Clearing the lowest set bit must leave nothing: 0x2000 & 0x1FFF is 0, while 0x3000 &
            // 0x2FFF is not. Zero would pass too, but the exact set compared below rules it out.
            EXPECT_EQ(entry.code & (entry.code - 1), 0) << entry.name << " is not a single button bit";
            bits.insert(entry.code);
        } else {
            virtuals.insert(entry.code);
        }
    }
    EXPECT_EQ(names.size(), ConsoleButtonNames.size());
    EXPECT_EQ(bits, (std::set<int32_t>{0x1, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x1000, 0x2000, 0x4000, 0x8000}));
    std::set<int32_t> expectedVirtuals;
    for (int32_t code = 0x10000; code <= 0x10013; ++code) {
        // 0x10010 is a gap in the range, leaving 19 virtual codes. With the 12 button bits that
        // makes 31, the table size, so each code occurs once.
        if (code != 0x10010)
            expectedVirtuals.insert(code);
    }
    EXPECT_EQ(virtuals, expectedVirtuals);
    // Pairs that a swapped row would break.
    EXPECT_EQ(CodeOf(ConsoleButtonNames, "An.Up"), 0x10003);
    // The set comparisons above ignore which name goes with which code, so a few names are looked
    // up directly.
    EXPECT_EQ(CodeOf(ConsoleButtonNames, "An.Left"), 0x10000);
    EXPECT_EQ(CodeOf(ConsoleButtonNames, "RightAn.Down"), 0x10009);
    EXPECT_EQ(CodeOf(ConsoleButtonNames, "Circle"), 0x2000);
    EXPECT_EQ(CodeOf(ConsoleButtonNames, "Select"), 0x1);
}

}  // namespace
