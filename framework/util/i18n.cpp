/*
 * Looks up user-visible texts by category and key, and builds the table of interface languages.
 * The global store creates categories on demand; each one answers from its own map and records the
 * keys it lacks. The language table is independent of the store: it is read afresh from an INI
 * document, joining two sections by language code.
 */
#include "framework/util/i18n.h"

#include <vector>

#include "framework/file/vfs.h"
#include "framework/util/IniFile.h"
#include "framework/util/StringUtil.h"

TranslationStore g_TranslationStore;

const char *TranslationCategory::Translate(const char *key, const char *defaultText) {
    if (!key) {
        return "ERROR";
    }
    // A key written with a backslash and an 'n' finds the entry stored with a real line feed.
    std::string lookupKey = ReplaceAllOccurrences(key, "\\n", "\n");
    auto found = translations_.find(lookupKey);
    if (found != translations_.end()) {
        return found->second.c_str();
    }
    // Recorded under the caller's spelling, so asking again overwrites the same entry instead of
    // adding one.
    missing_[key] = defaultText ? std::string(defaultText) : lookupKey;
    return defaultText ? defaultText : key;
}

TranslationCategory &TranslationStore::GetCategory(const std::string &name) {
    // Indexing inserts an empty pointer for a new name, which the test below then fills.
    std::unique_ptr<TranslationCategory> &category = categories_[name];
    if (!category) {
        category = std::make_unique<TranslationCategory>(name);
    }
    return *category;
}

std::string LanguageFilePath(const std::string &code) {
    return "lang/" + code + ".ini";
}

bool LanguageFileExists(const std::string &code) {
    VfsFileInfo info;
    // info is looked at only after the query has succeeded.
    return QueryVirtualFileInfo(LanguageFilePath(code).c_str(), &info) && info.exists;
}

std::map<std::string, LangRegionEntry> LoadLangRegionTable() {
    IniDocument document;
    // A failed load leaves the document empty, so no codes are found and the table comes out
    // empty.
    document.Load("langregion.ini");

    std::vector<std::string> codes;
    document.GetSectionKeys("LangRegionNames", codes);

    static const std::map<std::string, ConsoleLanguage> kLanguageByName = {
        {"JAPANESE", ConsoleLanguage::Japanese},
        {"ENGLISH", ConsoleLanguage::English},
        {"FRENCH", ConsoleLanguage::French},
        {"SPANISH", ConsoleLanguage::Spanish},
        {"GERMAN", ConsoleLanguage::German},
        {"ITALIAN", ConsoleLanguage::Italian},
        {"DUTCH", ConsoleLanguage::Dutch},
        {"PORTUGUESE", ConsoleLanguage::Portuguese},
        {"RUSSIAN", ConsoleLanguage::Russian},
        {"KOREAN", ConsoleLanguage::Korean},
        {"CHINESE_TRADITIONAL", ConsoleLanguage::ChineseTraditional},
        {"CHINESE_SIMPLIFIED", ConsoleLanguage::ChineseSimplified},
    };

    // A missing section acts as an empty one.
    const IniSection *names = document.GetOrCreateSection("LangRegionNames");
    // This may add a section while `names` is held; the document's deque keeps that pointer valid.
    const IniSection *languages = document.GetOrCreateSection("SystemLanguage");

    std::map<std::string, LangRegionEntry> table;
    for (const std::string &code : codes) {
        std::string displayName;
        std::string languageName;
        names->Get(code.c_str(), &displayName, "ERROR");
        languages->Get(code.c_str(), &languageName, "ENGLISH");
        // The match is case-sensitive: "japanese" is not found and becomes English, just as a code
        // without a SystemLanguage line does.
        auto language = kLanguageByName.find(languageName);
        int32_t number = language != kLanguageByName.end() ? static_cast<int32_t>(language->second)
                                                             : static_cast<int32_t>(ConsoleLanguage::English);
        // The first line of a code wins, so a code listed twice keeps its first values.
        table[code] = {displayName, number};
    }
    return table;
}
