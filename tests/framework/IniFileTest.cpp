/*
 * Fixes the rules of the ini reader at two levels: how IniParseLine splits one line into key,
 * value and comment, and how IniDocument groups raw lines under section headers. Stored lines keep
 * their original text, and keys and values are taken from them on lookup, which is why tests
 * compare Lines() or Dump() for storage and Get() or Value() for meaning. The IniFileTest fixture
 * writes each text to a scratch file and loads it from there; the last test parses a stream
 * instead.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/file/vfs.h"
#include "framework/util/IniFile.h"
#include "tests/framework/HostFileFixture.h"

namespace {

using hostfile::DiagnosticCatcher;
using test_support::TempDir;

// A line whose first character is '=' is rejected, but "  =v" is accepted with an empty key,
// because the blanks are trimmed only after the split. A true result therefore does not promise a
// key that has any text.
TEST(IniParseLineTest, LineGrammar) {
    struct Case {
        const char *line;
        bool hasKey;
        const char *key;
        const char *value;
        const char *comment;
    };
    // The first '=' splits the line, so "k==v" has the value "=v". A '#' starts the comment unless
    // a backslash precedes it, even between quotes: the value of "k=\"a # b\"" is cut to "\"a" and
    // keeps its lone quote. Blanks before the '#' belong to the comment. A carriage return is
    // trimmed from the end of a value but kept at the end of a comment.
    const Case cases[] = {
        {"", false, "", "", ""},
        {"a", false, "", "", ""},
        {";a=b", false, "", "", ""},
        {"=b", false, "", "", ""},
        {"#a=b", false, "", "", ""},
        {"a#=b", false, "", "", ""},
        {"ab", false, "", "", ""},
        {"ab\\#cd", false, "", "", ""},
        {"k", false, "", "", ""},
        {"ab\\#", true, "ab#", "", ""},
        {"a\\#b=c", true, "a#b", "c", ""},
        {"Name=x\\#y #note", true, "Name", "x#y", " #note"},
        {"  key  =  some value  ", true, "key", "some value", ""},
        {"k = \"  v  \"", true, "k", "  v  ", ""},
        {"k=\"\"", true, "k", "", ""},
        {"k=\"a # b\"", true, "k", "\"a", " # b\""},
        {"k=v#c", true, "k", "v", "#c"},
        {"k=v \t #c", true, "k", "v", " \t #c"},
        {"k=#c", true, "k", "", "#c"},
        {"k= #c", true, "k", "", " #c"},
        {"k=a\\#\\#b", true, "k", "a##b", ""},
        {"k==v", true, "k", "=v", ""},
        {"k=v\r", true, "k", "v", ""},
        {"k=x #c\r", true, "k", "x", " #c\r"},
        {"k\t=\tv", true, "k", "v", ""},
        {"  =v", true, "", "v", ""},
        {"k=", true, "k", "", ""},
        {"k=v # one # two", true, "k", "v", " # one # two"},
        // Bytes of a UTF-8 character are no blanks: the comment starts at the '#'.
        {"k=caf\xC3\xA9#c", true, "k", "caf\xC3\xA9", "#c"},
        {"\xC3\xA9t\xC3\xA9=summer", true, "\xC3\xA9t\xC3\xA9", "summer", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The markers show that a rejected line leaves all three outs as they were.
        std::string key = "<key>", value = "<value>", comment = "<comment>";
        EXPECT_EQ(IniParseLine(c.line, &key, &value, &comment), c.hasKey);
        if (c.hasKey) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(comment, c.comment);
        } else {
            EXPECT_EQ(key, "<key>");
            EXPECT_EQ(value, "<value>");
            EXPECT_EQ(comment, "<comment>");
        }
        // The value and comment are optional outs.
        std::string keyOnly;
        EXPECT_EQ(IniParseLine(c.line, &keyOnly, nullptr, nullptr), c.hasKey);
    }
}

class IniFileTest : public ::testing::Test {
protected:
    // A failed load is recorded but does not stop the test here; the caller then gets an empty
    // document.
    IniDocument LoadText(const std::string &name, const std::string &bytes) {
        IniDocument document;
        EXPECT_TRUE(document.Load(dir.Write(name, bytes)));
        return document;
    }
    // Returns "<absent>" for a missing section as well as for a missing key, so that neither is
    // mistaken for a key with an empty value.
    static std::string Value(const IniDocument &document, const char *section, const char *key) {
        const IniSection *s = document.FindSection(section);
        std::string value = "<absent>";
        if (s)
            s->Get(key, &value, "<absent>");
        return value;
    }

    TempDir dir;
};

// Everything the document kept, one line per section header and stored line.
std::string Dump(const IniDocument &document) {
    // The text after the closing bracket is printed behind a bar, so "[Graphics]x" shows as
    // "[Graphics|x]".
    std::string out;
    for (const IniSection &section : document.Sections()) {
        out += "[" + section.Name() + "|" + section.Comment() + "]\n";
        for (const std::string &line : section.Lines())
            out += "  " + line + "\n";
    }
    return out;
}

TEST_F(IniFileTest, SectionsLinesAndWhatIsDropped) {
    // Lines before the first header have no section to go to and are dropped, as are empty lines
    // and the header without a closing bracket. That broken header does not end the section, so
    // NumWorkerThreads still lands in General. Comment lines are stored.
    IniDocument document = LoadText("a.ini",
                                     "orphan=1\n"
                                     "\n"
                                     "[General] ; the main one\n"
                                     "Language = de_DE\n"
                                     "\n"
                                     "; a note\n"
                                     "[broken\n"
                                     "NumWorkerThreads=4\n"
                                     "[Empty]\n"
                                     "[Graphics]x\n"
                                     "Last = no newline");
    EXPECT_EQ(Dump(document),
              "[General| ; the main one]\n"
              "  Language = de_DE\n"
              "  ; a note\n"
              "  NumWorkerThreads=4\n"
              "[Empty|]\n"
              "[Graphics|x]\n"
              "  Last = no newline\n");
    EXPECT_EQ(Value(document, "General", "NumWorkerThreads"), "4");
    EXPECT_EQ(Value(document, "Graphics", "Last"), "no newline");
}

TEST_F(IniFileTest, ByteOrderMarkIsDroppedFromEveryLine) {
    const std::string plain = "[A]\nk=1\n[B]\nm=2\n";
    // The last line holds nothing but a mark. Once that is removed the line is empty, so it is
    // dropped like any other empty line.
    const std::string marked = "\xEF\xBB\xBF[A]\nk=1\n\xEF\xBB\xBF[B]\n\xEF\xBB\xBFm=2\n\xEF\xBB\xBF\n";
    IniDocument withMark = LoadText("bom.ini", marked);
    IniDocument without = LoadText("plain.ini", plain);
    EXPECT_EQ(Dump(withMark), Dump(without));
    EXPECT_EQ(Value(withMark, "B", "m"), "2");
}

TEST_F(IniFileTest, CrlfFileKeepsCarriageReturnsInRawTextOnly) {
    IniDocument document = LoadText("crlf.ini", "[Dialog]\r\nYes = Ja\r\n\r\nNo = \"Nein \" # no\r\n");
    const IniSection *dialog = document.FindSection("Dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Comment(), "\r");
    // The blank line still holds its carriage return and so counts as non-empty: it is stored
    // here, while in a file with plain line feeds it would be dropped.
    EXPECT_EQ(dialog->Lines(), (std::vector<std::string>{"Yes = Ja\r", "\r", "No = \"Nein \" # no\r"}));
    EXPECT_EQ(Value(document, "Dialog", "Yes"), "Ja");
    std::string value, comment;
    ASSERT_NE(dialog->FindLine("No", &value, &comment), nullptr);
    // The quotes protect the trailing blank, since trimming happens before they are removed.
    EXPECT_EQ(value, "Nein ");
    EXPECT_EQ(comment, " # no\r");
}

TEST_F(IniFileTest, OverLongLineIsSkippedAndReadingGoesOn) {
    // Exactly 32767 bytes, the longest line that is kept, counting "k=" but not the line feed. The
    // next string is one byte longer and is skipped.
    const std::string fits = "k=" + std::string(32767 - 2, 'v');
    const std::string tooLong = "x=" + std::string(32768 - 2, 'w');
    // Long enough to need several reads of the maximum length, so the rest of the line must be
    // discarded too and not show up as lines of its own.
    const std::string muchTooLong = "y=" + std::string(100000, 'z');
    IniDocument document = LoadText("long.ini", "[A]\nbefore=1\n" + fits + "\n" + tooLong + "\n" + muchTooLong +
                                                    "\nafter=2\n[B]\nlater=3\n");
    const IniSection *a = document.FindSection("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Lines(), (std::vector<std::string>{"before=1", fits, "after=2"}));
    EXPECT_EQ(Value(document, "B", "later"), "3");
}

TEST_F(IniFileTest, LookupsIgnoreAsciiCaseAndFindTheFirstMatch) {
    // Two sections differ only in case and are both stored, but a lookup reaches the first. The
    // same holds for the two keys.
    IniDocument document = LoadText("case.ini",
                                    "[Control]\nKEY=first\nkey=second\n"
                                    "[control]\nother=1\n");
    for (const char *name : {"control", "Control", "CONTROL"}) {
        SCOPED_TRACE(name);
        const IniSection *section = document.FindSection(name);
        ASSERT_NE(section, nullptr);
        // Compares addresses, because the second section would also match the name.
        EXPECT_EQ(section, &document.Sections()[0]);
        for (const char *key : {"key", "Key", "KEY"}) {
            std::string value;
            EXPECT_TRUE(section->Get(key, &value, nullptr));
            EXPECT_EQ(value, "first");
        }
    }
    // A name one letter shorter and one letter longer, so a match on a common start is not enough.
    EXPECT_EQ(document.FindSection("Contro"), nullptr);
    EXPECT_EQ(document.FindSection("Controls"), nullptr);
}

TEST_F(IniFileTest, MissingKeyGivesFalseAndTheDefault) {
    IniDocument document = LoadText("miss.ini", "[S]\na=1\n; note\nb=2\n");
    const IniSection *section = document.FindSection("S");
    ASSERT_NE(section, nullptr);
    std::string value = "before";
    EXPECT_FALSE(section->Get("c", &value, "fallback"));
    EXPECT_EQ(value, "fallback");
    // Without a default the out keeps what the last keyed line examined left in it.
    value = "before";
    EXPECT_FALSE(section->Get("c", &value, nullptr));
    // The lines are parsed straight into the caller's string: a=1 puts "1" there, the note changes
    // nothing, and b=2 leaves "2". After a false result without a default, the value must not be
    // used.
    EXPECT_EQ(value, "2");
}

TEST_F(IniFileTest, SectionKeysInLineOrder) {
    // Keys are listed in file order with duplicates kept, so a caller that wants the first value
    // has to ignore repeats. The line with an empty key is left out although IniParseLine accepts
    // it, and "a\\#b" is listed without its backslash.
    IniDocument document = LoadText("keys.ini",
                                    "[LangRegionNames]\n"
                                    "en_US = English\n"
                                    "; ja_JP = commented out\n"
                                    "#x=1\n"
                                    "  = no key\n"
                                    "de_DE=Deutsch # note\n"
                                    "no equals sign\n"
                                    "en_US = Again\n"
                                    "a\\#b = hash in key\n");
    // A section that is found replaces the old content of the list; further down, one that is not
    // found leaves the list alone.
    std::vector<std::string> keys = {"stale"};
    EXPECT_TRUE(document.GetSectionKeys("langregionnames", keys));
    EXPECT_EQ(keys, (std::vector<std::string>{"en_US", "de_DE", "en_US", "a#b"}));

    keys = {"stale"};
    EXPECT_FALSE(document.GetSectionKeys("SystemLanguage", keys));
    EXPECT_EQ(keys, std::vector<std::string>{"stale"});
}

TEST_F(IniFileTest, LoadFailureLeavesTheDocumentAndLoadsAppend) {
    IniDocument document = LoadText("first.ini", "[A]\nk=1\n");
    {
        // Takes up the messages of the failing loads and gives the previous hook back at the end
        // of this block.
        DiagnosticCatcher quiet;
        EXPECT_FALSE(document.Load(dir / "missing.ini"));
        EXPECT_FALSE(document.Load("langregion.ini"));  // relative: no source serves it
    }
    EXPECT_EQ(Dump(document), "[A|]\n  k=1\n");
    EXPECT_TRUE(document.Load(dir.Write("second.ini", "[A]\nk=2\n[B]\n")));
    // The second file's [A] becomes a section of its own and is not merged with the first.
    EXPECT_EQ(Dump(document), "[A|]\n  k=1\n[A|]\n  k=2\n[B|]\n");
    // Lookups stop at the first [A], so a later load adds keys in new sections but cannot override
    // earlier ones.
    EXPECT_EQ(Value(document, "A", "k"), "1");
}

TEST(IniDocumentTest, CreatedSectionsStayInPlace) {
    IniDocument document;
    std::istringstream in("[Names]\nde_DE=Deutsch\n");
    EXPECT_TRUE(document.Parse(in));
    // The existing section is found despite the other spelling, so nothing is created.
    IniSection *names = document.GetOrCreateSection("NAMES");
    EXPECT_EQ(names, document.FindSection("Names"));
    IniSection *languages = document.GetOrCreateSection("SystemLanguage");
    EXPECT_NE(languages, names);
    // A new section keeps the spelling it was asked for.
    EXPECT_EQ(languages->Name(), "SystemLanguage");
    EXPECT_TRUE(languages->Lines().empty());
    for (int i = 0; i < 200; ++i)
        document.GetOrCreateSection(std::to_string(i).c_str());
    // Both pointers are still good after the document grew.
    std::string value;
    // These pointers rely on storage that does not move its elements when it grows; a plain vector
    // of sections would break them.
    EXPECT_TRUE(names->Get("de_DE", &value, nullptr));
    EXPECT_EQ(value, "Deutsch");
    EXPECT_EQ(languages, document.FindSection("systemlanguage"));
    // Names, SystemLanguage and the 200 numbered ones, so the lookups in between added nothing.
    EXPECT_EQ(document.Sections().size(), 202u);
}

}  // namespace
