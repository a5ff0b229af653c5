#pragma once

// The on-screen keyboard's layouts and its text composition: Japanese voicing marks on the last
// kana and Hangul syllables composed from jamo as they are typed. No guest memory here, so the
// composition can be driven key by key.

#include <cstdint>
#include <string>

constexpr int kOskLayoutCount = 9;
constexpr int kOskLanguageCount = 5;
constexpr int kOskMaxRows = 5;
// Units per stored row; a row may hold one unit past its columns that is never shown.
constexpr int kOskRowUnits = 14;
// The Hangul layout.
constexpr int kOskKoreanLayout = 4;

constexpr char16_t kOskVoicedMark = 0x309B;
constexpr char16_t kOskSemiVoicedMark = 0x309C;
constexpr char16_t kOskWideSpace = 0x3000;

struct OskLayoutSize {
    int columns, rows;
};

struct OskLanguage {
    const char *code;
    int firstLayout, secondLayout;
};

extern const OskLayoutSize kOskLayoutSizes[kOskLayoutCount];
extern const OskLanguage kOskLanguages[kOskLanguageCount];
// 0 where there is no key.
extern const char16_t kOskKeys[kOskLayoutCount][kOskMaxRows][kOskRowUnits];

struct OskKanaPair {
    char16_t from, to;
};
extern const OskKanaPair kOskVoiced[51];
extern const OskKanaPair kOskSemiVoiced[20];

// Jamo lists; the vowel list holds a space where a compound vowel cannot be typed.
extern const char16_t kOskInitials[19];
extern const char16_t kOskVowels[21];
extern const char16_t kOskFinals[27];

struct OskJoin {
    int typed, current, joined;
};
extern const OskJoin kOskVowelJoins[7];
extern const OskJoin kOskFinalJoins[11];

struct OskFinalSplit {
    int final, keptFromOne, nextInitial;
};
extern const OskFinalSplit kOskFinalSplits[11];

// -1 when the unit is not in the list.
int OskInitialIndex(char16_t unit);
int OskVowelIndex(char16_t unit);
int OskFinalIndex(char16_t unit);
// final -1: no final.
char16_t OskSyllable(int initial, int vowel, int final);

// What is pending in the last unit of a Hangul text.
struct OskHangulState {
    enum : int { Nothing = 0, Initial = 1, InitialVowel = 2, InitialVowelFinal = 3 };
    int state = Nothing;
    int initial = 0, vowel = 0, final = 0;
};

// The text with key applied. maxLength is the most units the text may hold; asInput updates the
// Hangul state (a preview leaves it alone). combined tells whether the last unit is a candidate.
std::u16string OskComposeKana(const std::u16string &text, char16_t key, int maxLength, bool asInput,
                              OskHangulState &hangul, bool &combined);
std::u16string OskComposeKorean(const std::u16string &text, char16_t key, int maxLength, bool asInput,
                                OskHangulState &hangul, bool &combined);
// After the text's last unit was removed: steps a pending composition back and puts the
// syllable it leaves at the end again.
void OskRemoveKorean(std::u16string &text, OskHangulState &hangul);
