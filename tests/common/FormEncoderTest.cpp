/*
 * Checks the form encoder against fixed strings and against Python's urllib, which serves as an
 * independent reference run through the shell. One test compares the escaping of all byte values,
 * and another sends a finished body back through Python's parser. The rest watch separators across
 * Finish and use a recording subclass to see which values the formatting helpers hand to Add.
 */
#include "common/FormEncoder.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

// Both the script and its argument are shell-quoted, so quotes, ampersands and percent signs reach
// Python unchanged as one word each.
std::string RunPython(const std::string &script, const std::string &argument = "") {
    return test_support::RunShell("python3 -c " + test_support::ShellQuote(script) + " " +
                                  test_support::ShellQuote(argument));
}

class RecordingEncoder : public FormEncoder {
public:
    // Copies the views into strings of its own, since a view may not outlive the call, then passes
    // the pair on so that Body still grows as usual.
    void Add(std::string_view key, std::string_view value) override {
        pairs.emplace_back(std::string(key), std::string(value));
        FormEncoder::Add(key, value);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
};

}  // namespace

// Python's quote with no extra safe characters keeps exactly letters, digits and "_.-~" and
// writes upper-case hex: the same rule, from code we did not write.
TEST(FormEncoder, EscapesEveryByteLikePythonQuote) {
    std::string expected = RunPython(
        "import urllib.parse,sys; "
        "sys.stdout.write(urllib.parse.quote(bytes(range(256)), safe=\"\"))");
    ASSERT_FALSE(expected.empty()) << "python3 is needed";
    std::string all;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    FormEncoder form;
    form.AppendEscaped(all);
    EXPECT_EQ(form.Body(), expected);
}

TEST(FormEncoder, PairsParseBackWithPython) {
    FormEncoder form;
    form.Add("config.GraphicsPostShader", "Off");
    form.Add("a b", "x&y=z");
    form.Add("", "");
    form.Add("t\xc3\xa9st", "100%+~");
    EXPECT_EQ(form.PairCount(), 4);
    EXPECT_EQ(form.Body(),
              "config.GraphicsPostShader=Off&a%20b=x%26y%3Dz&=&t%C3%A9st=100%25%2B~");
    // keep_blank_values matters for the pair with empty key and value, which parse_qsl would
    // otherwise drop.
    std::string parsed = RunPython(
        "import urllib.parse,sys; [sys.stdout.buffer.write(k.encode()+b\"|\"+v.encode()+b\"\\n\") "
        "for k,v in urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True)]",
        form.Body());
    EXPECT_EQ(parsed, "config.GraphicsPostShader|Off\na b|x&y=z\n|\nt\xc3\xa9st|100%+~\n");
}

TEST(FormEncoder, FirstPairHasNoSeparatorAndFinishChangesNothing) {
    FormEncoder form;
    EXPECT_EQ(form.Body(), "");
    form.Add("k", "v");
    EXPECT_EQ(form.Body(), "k=v");
    form.Finish();
    EXPECT_EQ(form.Body(), "k=v");
    form.Add("k", "w");
    EXPECT_EQ(form.Body(), "k=v&k=w");
    EXPECT_STREQ(form.MimeType(), "application/x-www-form-urlencoded");
}

TEST(FormEncoder, HelpersFormatAndGoThroughTheVirtualAdd) {
    RecordingEncoder form;
    FormEncoder &base = form;
    base.AddText("flag", "true");
    base.AddFormattedInt("int", "%d", -1);
    base.AddFormattedFloat("float", "%f", 0.5);
    base.AddFormattedInt("hex", "%08x", 0xBEEF);
    // The value buffer holds 63 characters.
    base.AddFormattedInt("long", "%070d", 7);
    // Printed with %f, 1e80 takes 81 digits, a point and six decimals, 88 characters in all, so it
    // is cut to 63 as well.
    base.AddFormattedFloat("big", "%f", 1e80);
    ASSERT_EQ(form.pairs.size(), 6u);
    EXPECT_EQ(form.pairs[0], std::make_pair(std::string("flag"), std::string("true")));
    EXPECT_EQ(form.pairs[1].second, "-1");
    EXPECT_EQ(form.pairs[2].second, "0.500000");
    EXPECT_EQ(form.pairs[3].second, "0000beef");
    // The full text is 69 zeros and a 7; the cut keeps the first 63 characters, so the 7 is lost.
    EXPECT_EQ(form.pairs[4].second, std::string(63, '0'));
    EXPECT_EQ(form.pairs[5].second.size(), 63u);
    EXPECT_EQ(form.pairs[5].second.substr(0, 4), "1000");
    EXPECT_EQ(form.Body().substr(0, 36), "flag=true&int=-1&float=0.500000&hex=");
}
