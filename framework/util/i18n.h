#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

// Language numbers of the console, by the names that "langregion.ini" uses.
enum class ConsoleLanguage : int32_t {
    Japanese = 0,
    English = 1,
    French = 2,
    Spanish = 3,
    German = 4,
    Italian = 5,
    Dutch = 6,
    Portuguese = 7,
    Russian = 8,
    Korean = 9,
    ChineseTraditional = 10,
    ChineseSimplified = 11,
};

// User-visible texts of one category ("Dialog", "Error", ...). Keys asked for without a
// translation are remembered so that a language file can be completed later.
class TranslationCategory {
public:
    explicit TranslationCategory(const std::string &name) : name_(name) {}

    // The translation of key ("\\n" in the key stands for a line feed), else the default, else
    // the key itself; "ERROR" for a null key. A translated text stays valid while the
    // category lives; otherwise the caller's own pointer comes back.
    const char *Translate(const char *key, const char *defaultText = nullptr);

    const std::string &Name() const { return name_; }
    // For a language-file loader: key as looked up (with real line feeds) to its text.
    void SetTranslation(const std::string &lookupKey, const std::string &text) {
        translations_[lookupKey] = text;
    }
    // Caller's key as given to the text that was returned for it (line feeds converted when
    // the text is the key).
    const std::map<std::string, std::string> &MissingKeys() const { return missing_; }

private:
    std::string name_;
    std::map<std::string, std::string> translations_;
    std::map<std::string, std::string> missing_;
};

// Not locked: use from one thread at a time.
class TranslationStore {
public:
    // Creates the category on first request; the reference stays valid until the store dies.
    TranslationCategory &GetCategory(const std::string &name);

private:
    std::map<std::string, std::unique_ptr<TranslationCategory>> categories_;
};

extern TranslationStore g_TranslationStore;

// first: display name; second: console language number (ConsoleLanguage).
using LangRegionEntry = std::pair<std::string, int32_t>;

// "lang/" + code + ".ini"
std::string LanguageFilePath(const std::string &code);
// True when the virtual file layer reports that code's language file exists.
bool LanguageFileExists(const std::string &code);

// Reads "langregion.ini" (through the virtual file layer) on every call: code to display name
// and console language. Empty when the file cannot be read.
std::map<std::string, LangRegionEntry> LoadLangRegionTable();
