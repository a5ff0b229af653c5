// The on-screen keyboard's layouts against their written description, and its kana voicing and
// Hangul composition against Python's Unicode normalisation, key by key as the user types.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Dialog/OskKeyboard.h"
#include "DaboTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs one of the python scripts beside the tests with the path of the keyboard table as its
// argument, and returns what it printed. Both paths are shell-quoted so that a space in the
// checkout's path does not split them. Callers start their status at -1, so a status that was not
// filled in fails their check for 0.
std::string RunOracle(const std::string &script, int *status) {
    const std::string tests = dabo_test::TestsDir();
    return test_support::RunShell("python3 " + test_support::ShellQuote(tests + "/core/oracles/" + script) + " " +
                                      test_support::ShellQuote(tests + "/data/osk/keyboard_tables.txt"),
                                  status);
}

// Four lower-case digits with leading zeros, so U+0061 gives "0061". Both sides are compared as
// text, so the padding and the case of the digits matter.
std::string Hex(char16_t unit) {
    char text[8];
    snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(unit));
    return text;
}

std::string HexText(const std::u16string &text) {
    // An empty text still needs a visible word: the composition cases are split on white space,
    // where an empty field would vanish and shift the ones after it.
    if (text.empty())
        return "-";
    std::string out;
    for (char16_t unit : text) {
        if (!out.empty())
            out += ',';
        out += Hex(unit);
    }
    return out;
}

std::string Listing() {
    std::ostringstream out;
    // The order of the sections, and of the words in each line, is part of the comparison: the
    // listing is matched line by line with the script's output, so a change here needs the same
    // change there.
    for (int i = 0; i < kOskLanguageCount; ++i) {
        std::string code = kOskLanguages[i].code;
        // A space inside a code would read as two words of the line, so it is printed as an
        // underscore.
        for (char &c : code)
            c = c == ' ' ? '_' : c;
        out << "language " << i << " " << code << " " << kOskLanguages[i].firstLayout << " "
            << kOskLanguages[i].secondLayout << "\n";
    }
    for (int n = 0; n < kOskLayoutCount; ++n) {
        out << "layout " << n << " " << kOskLayoutSizes[n].columns << " " << kOskLayoutSizes[n].rows << "\n";
        // Goes through the full array, not just the layout's own rows and columns, so the cells
        // beyond a small layout are compared as well.
        for (int r = 0; r < kOskMaxRows; ++r) {
            out << "row " << n << " " << r;
            for (int u = 0; u < kOskRowUnits; ++u)
                out << " " << Hex(kOskKeys[n][r][u]);
            out << "\n";
        }
    }
    for (const OskKanaPair &pair : kOskVoiced)
        out << "voiced " << Hex(pair.from) << " " << Hex(pair.to) << "\n";
    for (const OskKanaPair &pair : kOskSemiVoiced)
        out << "semivoiced " << Hex(pair.from) << " " << Hex(pair.to) << "\n";
    auto list = [&](const char *name, const char16_t *units, int n) {
        out << name;
        for (int i = 0; i < n; ++i)
            out << " " << Hex(units[i]);
        out << "\n";
    };
    // 19 initials, 21 vowels and 27 finals are the modern Hangul jamo as Unicode counts them, with
    // "no final" left out of the 27.
    list("initials", kOskInitials, 19);
    list("vowels", kOskVowels, 21);
    list("finals", kOskFinals, 27);
    for (const OskJoin &join : kOskVowelJoins)
        out << "voweljoin " << join.typed << " " << join.current << " " << join.joined << "\n";
    for (const OskJoin &join : kOskFinalJoins)
        out << "finaljoin " << join.typed << " " << join.current << " " << join.joined << "\n";
    for (const OskFinalSplit &split : kOskFinalSplits)
        out << "split " << split.final << " " << split.keptFromOne << " " << split.nextInitial << "\n";
    return out.str();
}

TEST(OskKeyboardTest, TheTablesAreTheOnesWrittenDown) {
    int status = -1;
    const std::string expected = RunOracle("osk_tables.py", &status);
    ASSERT_EQ(status, 0) << "python3 must be installed: " << expected;
    std::istringstream want(expected), got(Listing());
    std::string w, g;
    int line = 0;
    while (std::getline(want, w)) {
        ++line;
        // Stops at the first missing line, as there is nothing left to compare; a line that merely
        // differs is reported and the walk goes on.
        ASSERT_TRUE(std::getline(got, g)) << "missing from line " << line << ": " << w;
        EXPECT_EQ(g, w) << "line " << line;
    }
    // The loop ends with the expected text, so surplus lines of the listing would go unnoticed
    // without this.
    EXPECT_FALSE(std::getline(got, g)) << "extra: " << g;
}

// U+FFFF is a noncharacter in Unicode, so it cannot be mistaken for a key that types something.
constexpr char16_t kDelete = 0xFFFF;

// Types the keys as input (kDelete removes the last unit) and returns the text.
std::u16string Type(const std::u16string &keys, bool korean, int maxLength = 100) {
    // The text and the composition state belong together and are carried from key to key. A fresh
    // pair for each call keeps one case from affecting the next.
    std::u16string text;
    OskHangulState hangul;
    bool combined = false;
    for (char16_t key : keys) {
        if (key == kDelete) {
            if (!text.empty()) {
                // The last unit goes first, then OskRemoveKorean puts back what is left of a
                // syllable: deleting from 과 pops it whole and 고 returns. A delete on an empty text
                // does nothing.
                text.pop_back();
                OskRemoveKorean(text, hangul);
            }
        } else if (korean) {
            // The true argument commits the key; the previews in the last test pass false.
            text = OskComposeKorean(text, key, maxLength, true, hangul, combined);
        } else {
            text = OskComposeKana(text, key, maxLength, true, hangul, combined);
        }
    }
    return text;
}

TEST(OskKeyboardTest, TypedJamoAndVoicingMarksComposeAsUnicodeNormalisationDoes) {
    int status = -1;
    const std::string cases = RunOracle("osk_compose.py", &status);
    ASSERT_EQ(status, 0) << "python3 must be installed: " << cases;
    std::istringstream lines(cases);
    std::string kind, keys, expected;
    int checked = 0, failed = 0;
    // Each line holds the kind, the keys as comma-separated hexadecimal units or "del", and the
    // expected units in the form HexText gives.
    while (lines >> kind >> keys >> expected) {
        std::u16string typed;
        std::istringstream parts(keys);
        for (std::string key; std::getline(parts, key, ',');)
            typed += key == "del" ? kDelete : static_cast<char16_t>(std::stoul(key, nullptr, 16));
        const std::string got = HexText(Type(typed, kind == "hangul"));
        ++checked;
        // The count goes up on every mismatch, but the messages end after 20, so a broken table
        // does not flood the log.
        if (got != expected && ++failed <= 20)
            ADD_FAILURE() << kind << " " << keys << ": got " << got << ", expected " << expected;
    }
    EXPECT_EQ(failed, 0);
    // Without this, a script that printed no cases would pass.
    EXPECT_GT(checked, 0);
}

TEST(OskKeyboardTest, AFullTextTakesNoKeyButAPreviewShowsOneCandidate) {
    // Each case types its keys into an empty text. In the fourth, five keys stay within one unit:
    // ㄱ, 고, 과, 괄, 괅. In the fifth, ㅏ would split 간 into 가 and 나, which needs a second unit, so the
    // key is dropped.
    struct Case {
        const char *name;
        bool korean;
        std::u16string keys;
        int maxLength;
        std::u16string expected;
    } const cases[] = {
        {"maximum 0, kana", false, u"ab", 0, u""},
        {"maximum 0, Hangul", true, u"ㄱㅏ", 0, u""},
        {"limit reached, kana", false, u"abcdefg", 5, u"abcde"},
        // Replacing the last unit needs no room; a new unit does.
        {"limit 1: syllable grows in place", true, u"ㄱㅗㅏㄹㄱ", 1, u"괅"},
        {"limit 1: the split vowel is dropped", true, u"ㄱㅏㄴㅏ", 1, u"간"},
        {"limit 1: a lone vowel is dropped", true, u"ㄱㅏㅓ", 1, u"가"},
        {"voicing needs no room", false, u"か゛", 1, u"が"},
        {"a mark on an empty text", false, u"゛゜", 5, u""},
        {"a mark is never added", false, u"a゛", 5, u"a"},
        {"delete through a compound vowel", true, u"ㄱㅗㅏ\uFFFF", 5, u"고"},
        {"delete back to the initial", true, u"ㄱㅗㅏ\uFFFF\uFFFF", 5, u"ㄱ"},
        {"final moves on", true, u"ㄱㅏㄴㅏ", 5, u"가나"},
        {"cluster splits", true, u"ㄱㅏㄹㄱㅏ", 5, u"갈가"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HexText(Type(c.keys, c.korean, c.maxLength)), HexText(c.expected)) << c.name;

    // The preview at the limit: kana shows the key past the end; Hangul does not; neither is kept.
    OskHangulState hangul;
    // Each call below sets the flag anew: true when the key took effect in the returned text,
    // false when the text came back unchanged.
    bool combined = false;
    EXPECT_EQ(OskComposeKana(u"abcde", u'f', 5, false, hangul, combined), u"abcdef");
    EXPECT_TRUE(combined);
    EXPECT_EQ(OskComposeKana(u"abcde", u'f', 5, true, hangul, combined), u"abcde");
    EXPECT_FALSE(combined);
    // Sets up by hand the state that typing 간 leads to. The indices count from zero in the jamo
    // lists, so final 3 is ㄴ, after ㄱ, ㄲ and ㄳ.
    hangul.state = OskHangulState::InitialVowelFinal;
    hangul.initial = 0, hangul.vowel = 0, hangul.final = 3;
    EXPECT_EQ(OskComposeKorean(u"간", u'ㅏ', 1, false, hangul, combined), u"간");
    EXPECT_FALSE(combined);
    // A preview leaves the composition state alone.
    EXPECT_EQ(OskComposeKorean(u"간", u'ㅏ', 5, false, hangul, combined), u"가나");
    EXPECT_TRUE(combined);
    // The 가나 preview moved ㄴ to the next syllable in its result, yet the state still describes 간,
    // so the real key can follow.
    EXPECT_EQ(hangul.state, OskHangulState::InitialVowelFinal);
    EXPECT_EQ(hangul.final, 3);
}

}  // namespace
