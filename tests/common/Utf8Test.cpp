/*
 * Checks the UTF-8 and UTF-16 conversions against Python's codecs and the low-level decoder and
 * counters against tables. Samples travel to Python as hex arguments and come back as one hex line
 * each, so results are matched by position. The string conversions replace ill-formed input, while
 * Utf8EncodeChar and Utf8DecodeNext let surrogates through. The expected values differ between the
 * two groups for that reason.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/Utf8.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace test_support;

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not become negative indexes into digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Unhex(const std::string &hex) {
    std::string out;
    // Takes two digits at a time; an odd digit at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Utf16LeBytes(const std::u16string &s) {
    std::string out;
    // The low byte goes first whatever the host's byte order, because Python decodes the result as
    // utf-16-le.
    for (char16_t u : s) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// Runs one Python expression over each hex argument (bound to b as bytes); returns hex results.
std::vector<std::string> PythonOverHex(const std::string &expression, const std::vector<std::string> &inputs) {
    // a[1:] takes off the 'x' put before each argument. The expression has to yield bytes, since
    // hex() is called on its result.
    std::string script = "import sys\nfor a in sys.argv[1:]:\n b = bytes.fromhex(a[1:])\n print((" +
                         expression + ").hex())";
    std::string command = "python3 -c " + ShellQuote(script);
    // A leading 'x' keeps empty inputs as arguments.
    for (const std::string &in : inputs)
        command += " x" + Hex(in);
    int status = -1;
    std::string out = RunShell(command, &status);
    // EXPECT is used because ASSERT cannot leave a function that returns a value. Callers
    // therefore compare the number of results with the number of inputs before they index.
    EXPECT_EQ(status, 0) << "python3 failed";
    std::vector<std::string> results;
    std::istringstream lines(out);
    std::string line;
    // An empty result is printed as an empty line and still adds an entry, so later results do not
    // shift.
    while (std::getline(lines, line))
        results.push_back(Unhex(line));
    return results;
}

const std::vector<std::string> &Utf8Samples() {
    static const std::vector<std::string> samples = [] {
        // Texts with a NUL are given their length, or they would end there. Some literals are
        // split because a hex escape would swallow a following letter such as A or b.
        std::vector<std::string> s = {
            "", "A", "hello", std::string("a\0b", 3), std::string("\0", 1), "\xC3\xA9", "\xE2\x82\xAC",
            "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\xEE\x80\x80", "\xDF\xBF", "\xC2\x80",
            // ill-formed: stray continuation, cut sequences, overlong forms, surrogates, beyond 10FFFF
            "\x80", "\xBF\x80", "\xC3", "\xC3(", "\xE2\x82", "\xE2\x82(", "\xF0\x9F\x98", "\xF0\x9F\x98" "A",
            "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
            "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\x9F\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
            "\xF8\x88\x80\x80\x80", "\xFE", "\xFF", "a\x80" "b", "\xE2\x82\xAC\x80", "\xC3\xA9\xC3",
        };
        // The fixed seed gives the same samples on each run, so a failure can be repeated.
        std::mt19937 rng(12345);
        // Mostly bytes at the edges of the lead and continuation ranges. About half of the random
        // bytes come from here, as evenly spread bytes would seldom meet at those edges.
        const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                             0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
        for (int i = 0; i < 300; i++) {
            std::string r;
            int len = static_cast<int>(rng() % 12);
            for (int j = 0; j < len; j++)
                r += static_cast<char>(rng() % 2 ? interesting[rng() % sizeof(interesting)] : rng() % 256);
            s.push_back(r);
        }
        return s;
    }();
    return samples;
}

TEST(Utf8Test, Utf8ToWideMatchesPythonWithReplacement) {
    // How many U+FFFD appear is part of the check. The cut sequence E2 82 gives one for both
    // bytes, while C0 80 gives two, because C0 can start nothing.
    const auto &samples = Utf8Samples();
    std::vector<std::string> expected =
        PythonOverHex("b.decode('utf-8', 'replace').encode('utf-16-le')", samples);
    // The loop indexes both lists, so a short answer from Python has to stop the test here.
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++)
        EXPECT_EQ(Hex(Utf16LeBytes(Utf8ToWide(samples[i]))), Hex(expected[i])) << "input " << Hex(samples[i]);
}

TEST(Utf8Test, WideToUtf8MatchesPythonWithReplacement) {
    // Includes surrogates without a partner. In D800 D800 DE00 the first unit is replaced and the
    // other two form U+10200.
    std::vector<std::u16string> samples = {
        u"", u"A", u"\u00E9t\u00E9", u"\u20AC", std::u16string(u"a\0b", 3), u"\U0001F600", u"\U0010FFFF",
        u"\uFFFF", std::u16string(1, 0xD800), std::u16string(1, 0xDC00), std::u16string({0xD800, u'A'}),
        std::u16string({0xDC00, 0xD800}), std::u16string({0xD800, 0xD800, 0xDE00}),
        std::u16string({u'x', 0xDBFF}), std::u16string({0xDBFF, 0xDFFF}),
    };
    std::mt19937 rng(777);
    // The loop below picks with rng() % 14, the number of entries here; an entry added at the end
    // is not chosen until that number grows.
    const char16_t interesting[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                                    0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (int i = 0; i < 300; i++) {
        std::u16string r;
        int len = static_cast<int>(rng() % 8);
        for (int j = 0; j < len; j++)
            r += rng() % 2 ? interesting[rng() % 14] : static_cast<char16_t>(rng() % 0x10000);
        samples.push_back(r);
    }
    std::vector<std::string> inputs;
    for (const auto &s : samples)
        inputs.push_back(Utf16LeBytes(s));
    std::vector<std::string> expected = PythonOverHex("b.decode('utf-16-le', 'replace').encode('utf-8')", inputs);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++)
        EXPECT_EQ(Hex(WideToUtf8(samples[i])), Hex(expected[i])) << "input " << Hex(inputs[i]);
}

TEST(Utf8Test, PointerFormStopsAtTheFirstNul) {
    const std::u16string withNul(u"ab\0cd", 5);
    // A bare pointer has no length, so its form ends at the NUL and treats null as empty text. The
    // string forms keep all five units.
    EXPECT_EQ(WideToUtf8(withNul.c_str()), "ab");
    EXPECT_EQ(WideToUtf8(withNul), std::string("ab\0cd", 5));
    EXPECT_EQ(WideToUtf8(static_cast<const char16_t *>(nullptr)), "");
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), withNul);
}

TEST(Utf8Test, WellFormedTextSurvivesARoundTrip) {
    // The literal is split after \x9F because the following e would be read as another hex digit.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC";
    EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
}

TEST(Utf8Test, EncodeCharMatchesPython) {
    const uint32_t points[] = {0,      0x24,   0x7F,    0x80,    0x7FF,   0x800,   0xD7FF,  0xD800,
                               0xDBFF, 0xDC00, 0xDFFF,  0xE000,  0xFFFD,  0xFFFF,  0x10000, 0x1F600,
                               0xFFFFF, 0x100000, 0x10FFFF};
    std::vector<std::string> inputs;
    // Three bytes, highest first, hold any code point up to 0x10FFFF. Python puts them together
    // again with int.from_bytes.
    for (uint32_t cp : points)
        inputs.push_back(std::string{static_cast<char>(cp >> 16), static_cast<char>(cp >> 8),
                                     static_cast<char>(cp)});
    std::vector<std::string> expected =
        PythonOverHex("chr(int.from_bytes(b, 'big')).encode('utf-8', 'surrogatepass')", inputs);
    ASSERT_EQ(expected.size(), std::size(points));
    for (size_t i = 0; i < std::size(points); i++) {
        // The longest result has 4 bytes, so buf[n] lies inside the buffer and shows whether a
        // terminator was added.
        char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        int n = Utf8EncodeChar(buf, points[i]);
        EXPECT_EQ(Hex(std::string(buf, static_cast<size_t>(n))), Hex(expected[i])) << std::hex << points[i];
        EXPECT_EQ(buf[n], '#') << "no terminator";
    }
    // Above 0x10FFFF the result is 0 and the buffer stays as it was.
    for (uint32_t cp : {0x110000u, 0xFFFFFFFFu}) {
        char buf[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(Utf8EncodeChar(buf, cp), 0);
        EXPECT_EQ(std::string(buf, 4), "####");
    }
}

TEST(Utf8Test, DecodeNextWalksSequences) {
    struct Case {
        const char *text;
        // The decoder shifts in six bits for each byte and then subtracts an offset chosen by the
        // length. For C3 A9 that is (0xC3 * 64 + 0xA9) - 0x3080 = 0xE9. C0 80 comes out as exactly
        // 0.
        std::vector<uint32_t> values;  // up to and including the terminating 0
    } cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x61, 0xE9, 0x20AC, 0x1F600, 0}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF, 0}},
        {"\xED\xA0\x80", {0xD800, 0}},  // not validated
        {"\xC0\x80x", {0, 0x78, 0}},
        // A continuation byte with no lead acts as the lead: (0x80 * 64 + 0x80) - 0x3080.
        {"\x80\x80", {0xFFFFF000u, 0}},
        {"\x80", {0x80, 0}},
        // The lead is taken as it is: E2 with one continuation uses the two-byte offset.
        {"\xE2\x82" "A", {(0xE2u * 64 + 0x82) - 0x3080, 0x41, 0}},
        {"\xFC\x84\x80\x80\x80\x80", {0x4000000, 0}},
        // Seven bytes and more are outside the table.
        {"\xFE\x80\x80\x80\x80\x80\x80z", {0xFFFD, 0x7A, 0}},
        {"\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF", {0xFFFD, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> got;
        int pos = 0;
        const int length = static_cast<int>(strlen(c.text));
        for (;;) {
            uint32_t v = Utf8DecodeNext(c.text, &pos);
            got.push_back(v);
            // A value of 0 does not prove the end, as C0 80 decodes to 0 as well. The walk is over
            // once the position has passed the terminator.
            if (v == 0 && pos > length)
                break;
            // Stops the test if the decoder moves past the text without reporting the terminator.
            ASSERT_LE(pos, length);
        }
        EXPECT_EQ(got, c.values);
    }
}

TEST(Utf8Test, Counting) {
    struct Case {
        const char *text;
        // C0 80 decodes to 0 and is not counted as non-ASCII, so the 1 in its row stands for C3 A9
        // behind it.
        int nonAscii;
        int codePoints;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 3},
        {"a\xC3\xA9", 1, 2},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80!", 2, 3},
        {"\x80\x80", 0, 1},  // 0xFFFFF000 is negative as a signed value
        {"\x7F\xC2\x80", 1, 2},
        // The overlong NUL ends the count but not the non-ASCII walk.
        {"ab\xC0\x80\xC3\xA9", 1, 2},
        {"\xFE\x80\x80\x80\x80\x80\x80", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Utf8CountNonAscii(c.text), c.nonAscii);
        EXPECT_EQ(Utf8CodePointCount(c.text), c.codePoints);
    }
}

TEST(Utf8Test, NothingPastTheNulIsRead) {
    // Continuation bytes right after the terminator must not join the NUL's sequence.
    const char text[] = "a\xC3\xA9\0\x80\x80\x80";
    // Index of the NUL, after the letter and the two bytes of the accented one.
    int pos = 3;
    EXPECT_EQ(Utf8DecodeNext(text, &pos), 0u);
    // The position moves by one byte, not over the three continuation bytes that follow.
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(Utf8CodePointCount(text), 2);
    EXPECT_EQ(Utf8CountNonAscii(text), 1);
    // Only the counted bytes and the NUL are readable; ASan flags a read beyond.
    std::unique_ptr<char[]> exact(new char[4]{'a', '\xC3', '\xA9', '\0'});
    EXPECT_EQ(Utf8CodePointCount(exact.get()), 2);
    EXPECT_EQ(Utf8CountNonAscii(exact.get()), 1);
}

}  // namespace
