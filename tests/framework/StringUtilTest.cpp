/*
 * Runs the string helpers through tables of inputs and expected results, most of them at the
 * edges: empty texts, lone quotes and overlapping matches. Formatting is checked against the
 * shell's printf, then for very long output and for failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/util/StringUtil.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(StringUtilTest, ReplaceAllOccurrences) {
    struct Case {
        const char *text;
        const char *from;
        const char *to;
        const char *expected;
    };
    // The search moves on past each replaced match. In "aaaa" it finds "aa" at 0 and at 2 and
    // gives "aa"; searching the result again would shrink it to "a".
    const Case cases[] = {
        {"one\\ntwo\\nthree\\n", "\\n", "\n", "one\ntwo\nthree\n"},
        {"aaa", "a", "aa", "aaaaaa"},       // replacements are not searched again
        {"aaaa", "aa", "a", "aa"},          // nor is text that they bring together
        {"abab", "ab", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"same", "same", "same", "same"},
        {"abc", "", "x", "abc"},            // an empty search text matches nothing
        {"a.b.c", ".", "::", "a::b::c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReplaceAllOccurrences(c.text, c.from, c.to), c.expected);
    }
}

TEST(StringUtilTest, TrimWhitespaceAndUnquote) {
    struct Case {
        const char *text;
        const char *trimmed;
        const char *unquoted;
    };
    // Unquoting removes one quote from each end, so three quotes leave one, and a lone quote,
    // being both ends at once, leaves nothing. It does not trim first: blanks outside the quotes
    // keep them in place, so a caller with such text has to trim it beforehand.
    const Case cases[] = {
        {"  \r\na b \r\n", "a b", "  \r\na b \r\n"},
        {" \t\r\n", "", " \t\r\n"},
        {"", "", ""},
        {"x", "x", "x"},
        {"\va\f", "\va\f", "\va\f"},  // only blank, tab, CR and LF are trimmed
        {"\"\"", "\"\"", ""},
        {"\"", "\"", ""},
        {"\"a b\"", "\"a b\"", "a b"},
        {"\"\"\"", "\"\"\"", "\""},
        {"\"a", "\"a", "\"a"},
        {"a\"", "a\"", "a\""},
        {" \"a\" ", "\"a\"", " \"a\" "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TrimWhitespace(c.text), c.trimmed);
        EXPECT_EQ(UnquoteString(c.text), c.unquoted);
    }
}

TEST(StringUtilTest, FormatToStringMatchesCoreutilsPrintf) {
    int code = -1;
    // The shell gets the same format and arguments, so rounding and padding need not be worked out
    // by hand.
    std::string expected =
        test_support::RunShell("printf '%5.2f|%-4d|%x|%08.3e|%s|%c|%%' 3.14159 42 255 12345.678 word Q", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(FormatToString("%5.2f|%-4d|%x|%08.3e|%s|%c|%%", 3.14159, 42, 255, 12345.678, "word", 'Q'),
              expected);
}

TEST(StringUtilTest, FormatToStringSizesToTheResult) {
    // Far longer than a typical fixed buffer, so cut-off output would show in the size.
    const std::string longText(100000, 'x');
    std::string formatted = FormatToString("<%s>", longText.c_str());
    EXPECT_EQ(formatted.size(), longText.size() + 2);
    EXPECT_EQ(formatted, "<" + longText + ">");
    EXPECT_EQ(FormatToString("%s", ""), "");
    EXPECT_EQ(FormatToString("Could not find executable %s", "ms0:/a.elf"), "Could not find executable ms0:/a.elf");
    // A wide character that the C locale cannot encode makes formatting fail.
    EXPECT_EQ(FormatToString("a%lsb", L"\u00e9"), "");
}

}  // namespace
