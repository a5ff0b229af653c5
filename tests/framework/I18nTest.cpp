/*
 * Tests the lookup of translated texts and the language table built from langregion.ini.
 * Translation tests use a category of their own, while the store test works on the global
 * g_TranslationStore and leaves its categories there. In the LangRegionTest fixture, files written
 * to the scratch folder become visible to the loader once ServeScratchDir registers a source for
 * them. Because that registration is global, the fixture clears it before and after each test, and
 * a DiagnosticCatcher collects the messages written meanwhile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "framework/file/vfs.h"
#include "framework/util/i18n.h"
#include "tests/framework/HostFileFixture.h"

namespace {

using hostfile::DiagnosticCatcher;
using hostfile::DirectorySource;
using test_support::TempDir;

// Categories are compared by address, since two distinct ones could look alike by content. Unlike
// ini sections, their names are case-sensitive: "Dialog" and "dialog" are two categories.
TEST(TranslationStoreTest, CategoriesAreCreatedOnceByExactName) {
    TranslationCategory &dialog = g_TranslationStore.GetCategory("Dialog");
    EXPECT_EQ(&g_TranslationStore.GetCategory("Dialog"), &dialog);
    EXPECT_EQ(dialog.Name(), "Dialog");
    EXPECT_NE(&g_TranslationStore.GetCategory("dialog"), &dialog);
    EXPECT_NE(&g_TranslationStore.GetCategory("Error"), &dialog);
    // Later categories do not move earlier ones.
    for (int i = 0; i < 100; ++i)
        g_TranslationStore.GetCategory("Filler" + std::to_string(i));
    // Callers may hold on to a reference while the store grows, so its container must not relocate
    // its elements.
    EXPECT_EQ(&g_TranslationStore.GetCategory("Dialog"), &dialog);
}

TEST(TranslationCategoryTest, Translate) {
    struct Case {
        const char *key;
        const char *defaultText;
        bool returnsDefault;  // else the caller's key pointer itself
        const char *missingText;
    };
    const Case cases[] = {
        {"Yes", nullptr, false, "Yes"},
        {"Yes", "Ja", true, "Ja"},
        {"Line\\nTwo", nullptr, false, "Line\nTwo"},
        {"Line\\nTwo", "Default", true, "Default"},
        {"", nullptr, false, ""},
        {"Tab\\tStays", nullptr, false, "Tab\\tStays"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // A new category for each case keeps the record of missing keys down to the one key just
        // asked for.
        TranslationCategory category("Dialog");
        const char *result = category.Translate(c.key, c.defaultText);
        // Both sides are char pointers, so this compares addresses and not texts. An untranslated
        // text is the caller's own string and stays valid only as long as that does.
        EXPECT_EQ(result, c.returnsDefault ? c.defaultText : c.key);
        // The record is filed under the key as written, while a text taken from the key has its
        // backslash-n turned into a line break. For "Line\\nTwo" without a default, the caller
        // gets the raw key back but the record holds two lines. The backslash-t stays as it is.
        EXPECT_EQ(category.MissingKeys(), (std::map<std::string, std::string>{{c.key, c.missingText}}));
    }
}

TEST(TranslationCategoryTest, TranslatedTextsAndMissingRecord) {
    TranslationCategory category("Error");
    // Stored under a real line break, and found below by both spellings, so the lookup converts
    // the escape in the key before it searches.
    category.SetTranslation("Line\nTwo", "Zeile\nZwei");
    EXPECT_STREQ(category.Translate("Line\\nTwo", "fallback"), "Zeile\nZwei");
    EXPECT_STREQ(category.Translate("Line\nTwo"), "Zeile\nZwei");
    EXPECT_TRUE(category.MissingKeys().empty());

    // A null key gives this fixed text even when a default is passed, and it leaves no entry in
    // the record.
    EXPECT_STREQ(category.Translate(nullptr, "fallback"), "ERROR");
    EXPECT_STREQ(category.Translate(nullptr), "ERROR");
    EXPECT_TRUE(category.MissingKeys().empty());

    // The latest text returned for a key is what the record keeps.
    category.Translate("Save", "Save game");
    category.Translate("Save", "Store");
    EXPECT_EQ(category.MissingKeys(), (std::map<std::string, std::string>{{"Save", "Store"}}));
}

TEST(LanguageFilesTest, PathOfACode) {
    // The code is inserted unchecked, so an empty one still gives a path.
    EXPECT_EQ(LanguageFilePath("en_US"), "lang/en_US.ini");
    EXPECT_EQ(LanguageFilePath(""), "lang/.ini");
}

class LangRegionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sources left by an earlier test would otherwise answer the queries of this one.
        UnregisterAllAssetSources();
        ASSERT_TRUE(dir.ok());
    }
    // Runs before the fixture's members are destroyed, so the registration of source ends while
    // the object still exists.
    void TearDown() override { UnregisterAllAssetSources(); }
    // With the empty prefix, paths such as "lang/de_DE.ini" are looked up directly below the
    // scratch folder.
    void ServeScratchDir() { ASSERT_TRUE(RegisterAssetSource("", &source)); }

    // Must stay above source, which takes its root from this folder; members are initialised in
    // the order they are declared.
    TempDir dir;
    DirectorySource source{dir.path()};
    DiagnosticCatcher diagnostics;
};

TEST_F(LangRegionTest, NothingIsFoundWithoutASource) {
    // Both files are on disk, so finding nothing shows that the loader goes through registered
    // sources and does not read the host directly.
    dir.Write("langregion.ini", "[LangRegionNames]\nen_US = English\n");
    dir.Write("lang/en_US.ini", "[Dialog]\n");
    EXPECT_TRUE(LoadLangRegionTable().empty());
    EXPECT_FALSE(LanguageFileExists("en_US"));
    // One message for each of the two queries, in the order they were made.
    ASSERT_EQ(DiagnosticCatcher::Lines().size(), 2u);
    // Searched for rather than compared whole, so whatever precedes the level mark may vary.
    EXPECT_NE(DiagnosticCatcher::Lines()[0].find(": E: Missing filesystem for langregion.ini\n"), std::string::npos);
    EXPECT_NE(DiagnosticCatcher::Lines()[1].find(": E: Missing filesystem for lang/en_US.ini\n"), std::string::npos);
}

TEST_F(LangRegionTest, LanguageFileExistsAsksTheSources) {
    dir.Write("lang/de_DE.ini", "[Dialog]\nYes = Ja\n");
    std::filesystem::create_directories(dir / "lang/dir_XX.ini");
    ServeScratchDir();
    EXPECT_TRUE(LanguageFileExists("de_DE"));
    EXPECT_FALSE(LanguageFileExists("fr_FR"));
    // Only existence counts, not what kind of entry it is.
    EXPECT_TRUE(LanguageFileExists("dir_XX"));
}

// A source that answers every query but reports the file as absent.
class AbsentFileSource : public AssetSource {
public:
    uint8_t *ReadFile(const char *, uint64_t *) override { return nullptr; }
    bool GetFileInfo(const char *path, VfsFileInfo *info) override {
        info->name = path;
        info->exists = false;
        // The return value says that the query was answered, and exists says whether there is a
        // file. LanguageFileExists has to look at both.
        return true;
    }
};

TEST_F(LangRegionTest, AnsweredButAbsentIsNoLanguageFile) {
    AbsentFileSource absent;
    ASSERT_TRUE(RegisterAssetSource("lang/", &absent));
    EXPECT_FALSE(LanguageFileExists("en_US"));
}

TEST_F(LangRegionTest, TableFromBothSections) {
    // The byte order mark must go before the first header is recognised, and the CRLF ends must
    // not become part of the names.
    dir.Write("langregion.ini",
              "\xEF\xBB\xBF[LangRegionNames]\r\n"
              "de_DE = Deutsch\r\n"
              "xx_XX = \"Made Up\"\r\n"
              "ja_JP = \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n"
              "; fr_FR = commented out\r\n"
              "de_DE = Second line\r\n"
              "\r\n"
              "[SystemLanguage]\r\n"
              "de_DE = GERMAN\r\n"
              "xx_XX = KLINGON\r\n"
              "de_DE = FRENCH\r\n"
              "only_here = JAPANESE\r\n");
    ServeScratchDir();
    // For de_DE the first line wins in both sections, giving "Deutsch" and GERMAN, 4. The unknown
    // KLINGON and the absent entry for ja_JP both give 1, the number of ENGLISH. A code listed
    // only under SystemLanguage, such as only_here, makes no entry.
    std::map<std::string, LangRegionEntry> expected = {
        {"de_DE", {"Deutsch", 4}},
        {"xx_XX", {"Made Up", 1}},
        {"ja_JP", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1}},
    };
    EXPECT_EQ(LoadLangRegionTable(), expected);

    // Read again on every call.
    dir.Write("langregion.ini", "[LangRegionNames]\nko_KR=Korean\n[SystemLanguage]\nko_KR=KOREAN\n");
    EXPECT_EQ(LoadLangRegionTable(), (std::map<std::string, LangRegionEntry>{{"ko_KR", {"Korean", 9}}}));
}

TEST_F(LangRegionTest, EveryConsoleLanguageName) {
    struct Case {
        const char *name;
        int32_t number;
    };
    // The misspelt case falls back to 1, which is also ENGLISH, so the number alone cannot tell an
    // unknown name from English.
    const Case cases[] = {
        {"JAPANESE", 0},   {"ENGLISH", 1}, {"FRENCH", 2},   {"SPANISH", 3},  {"GERMAN", 4},
        {"ITALIAN", 5},    {"DUTCH", 6},   {"PORTUGUESE", 7}, {"RUSSIAN", 8}, {"KOREAN", 9},
        {"CHINESE_TRADITIONAL", 10}, {"CHINESE_SIMPLIFIED", 11},
        {"german", 1},  // names are matched exactly
    };
    // Codes are looked up ignoring case, so each needs its own spelling.
    std::string names = "[LangRegionNames]\n", languages = "[SystemLanguage]\n";
    std::map<std::string, LangRegionEntry> expected;
    for (const Case &c : cases) {
        // The number keeps "c4_GERMAN" and "c1_german" apart, which would clash if the names alone
        // were used.
        std::string code = "c" + std::to_string(c.number) + "_" + c.name;
        names += code + "=" + c.name + "\n";
        languages += code + "=" + c.name + "\n";
        expected[code] = {c.name, c.number};
    }
    // The language section is written first here, so the result must not depend on the order of
    // the sections.
    dir.Write("langregion.ini", languages + names);
    ServeScratchDir();
    EXPECT_EQ(LoadLangRegionTable(), expected);
}

TEST_F(LangRegionTest, MissingSectionsActAsEmpty) {
    ServeScratchDir();
    dir.Write("langregion.ini", "[LangRegionNames]\nen_GB = British\n");
    // Without a SystemLanguage section the code still gets its entry, with number 1.
    EXPECT_EQ(LoadLangRegionTable(), (std::map<std::string, LangRegionEntry>{{"en_GB", {"British", 1}}}));

    dir.Write("langregion.ini", "[SystemLanguage]\nen_GB = ENGLISH\n");
    // The names section decides which codes exist, so without it the table is empty.
    EXPECT_TRUE(LoadLangRegionTable().empty());
}

}  // namespace
