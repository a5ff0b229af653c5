/*
 * Tests InflateString on streams made by gzip and Python's zlib rather than by the code's own
 * library calls. The fixture writes one sample text to a temporary file, a shell command
 * compresses it, and the result is inflated, whole or after being damaged, and compared with a
 * newly built copy of the sample. A failure must leave the output string as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/data/compression.h"
#include "tests/net/NetTestSupport.h"

namespace {

using nettest::DiagnosticCatcher;
using test_support::RunShell;
using test_support::ShellQuote;

// Several output blocks' worth of text with some repetition, as a reply body would be.
std::string SampleText() {
    // Has to give the same text on every call, because the tests compare against a second copy of
    // what SetUp wrote. 10007 is prime and larger than 6000, so no number repeats.
    std::string text;
    for (int i = 0; i < 6000; ++i)
        text += "line " + std::to_string(i * 7919 % 10007) + " of the sample\n";
    return text;
}

class CompressionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        plainPath = dir.Write("plain.txt", SampleText());
    }

    // Compresses the sample with a real tool; the command reads $IN and writes standard output.
    std::string Compressed(const std::string &command) {
        int code = -1;
        // IN is a plain shell variable that is not exported. The shell expands it in the command,
        // and Python sees the path as its first argument.
        std::string out = RunShell("IN=" + ShellQuote(plainPath) + "; " + command, &code);
        EXPECT_EQ(code, 0) << command;
        return out;
    }

    // The expression must be a single Python value, the bytes to write, with the input in data.
    // That is why callers that need compress and then flush on one object wrap both in a lambda.
    static std::string PythonCompressed(const std::string &expression) {
        return "python3 -c " +
               ShellQuote("import sys, zlib; data = open(sys.argv[1], 'rb').read(); "
                          "sys.stdout.buffer.write(" + expression + ")") +
               " \"$IN\"";
    }

    test_support::TempDir dir;
    std::string plainPath;
};

// The same call must recognise both header types without being told, and must replace earlier
// content of the output.
TEST_F(CompressionTest, InflatesGzipAndZlibStreams) {
    struct Case {
        const char *what;
        std::string command;
    } cases[] = {
        {"gzip(1)", "gzip -9 -c \"$IN\""},
        {"gzip(1) fastest", "gzip -1 -c \"$IN\""},
        {"zlib stream", PythonCompressed("zlib.compress(data, 6)")},
        {"zlib stream, small window", PythonCompressed(
             "(lambda c: c.compress(data) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, 9))")},
    };
    std::string expected = SampleText();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DiagnosticCatcher diagnostics;
        std::string compressed = Compressed(c.command);
        ASSERT_FALSE(compressed.empty());
        std::string out = "previous content";
        EXPECT_TRUE(InflateString(compressed, &out));
        EXPECT_TRUE(out == expected) << out.size() << " bytes";
        EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
    }
}

// Code -3 is zlib's data error and -5 means that the input ran out before the stream ended. Gzip
// closes with a checksum and a length of four bytes each, so a stream missing its last four bytes
// is unfinished even though the text is complete. Empty input fails without a diagnostic.
TEST_F(CompressionTest, BrokenStreamsFailAndLeaveTheOutput) {
    std::string gz = Compressed("gzip -c \"$IN\"");
    std::string raw = Compressed(PythonCompressed(
        "(lambda c: c.compress(data) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, -15))"));
    std::string flipped = gz;
    flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
    struct Case {
        const char *what;
        std::string input;
        const char *diagnostic;  // null: no diagnostic
    } cases[] = {
        {"empty input", "", nullptr},
        {"not compressed", "plain text, no header", "(-3) incorrect header check"},
        {"raw deflate has no header", raw, "(-3) "},
        {"cut in the middle", gz.substr(0, gz.size() / 2), "(-5) buffer error"},
        {"cut before its checksum", gz.substr(0, gz.size() - 4), "(-5) buffer error"},
        {"damaged", flipped, "(-3) "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DiagnosticCatcher diagnostics;
        std::string out = "unchanged";
        EXPECT_FALSE(InflateString(c.input, &out));
        EXPECT_EQ(out, "unchanged");
        if (c.diagnostic) {
            // One failure must give exactly one line.
            EXPECT_EQ(diagnostics.Count("E: data\\compression.cpp:"), 1) << diagnostics.Joined();
            EXPECT_TRUE(diagnostics.Has(": E: Exception during zlib decompression: ")) << diagnostics.Joined();
            EXPECT_TRUE(diagnostics.Has(c.diagnostic)) << diagnostics.Joined();
        } else {
            EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
        }
    }
}

// The cap is inclusive: output of exactly that size passes, and one byte less of room fails
// without handing out a partial text.
TEST_F(CompressionTest, OutputAboveTheCapFails) {
    std::string expected = SampleText();
    std::string gz = Compressed("gzip -c \"$IN\"");

    std::string out;
    EXPECT_TRUE(InflateString(gz, &out, expected.size()));
    EXPECT_EQ(out.size(), expected.size());

    DiagnosticCatcher diagnostics;
    out = "unchanged";
    EXPECT_FALSE(InflateString(gz, &out, expected.size() - 1));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(diagnostics.Has("E: Decompressed data exceeds " + std::to_string(expected.size() - 1) +
                                " bytes"))
        << diagnostics.Joined();
}

}  // namespace
