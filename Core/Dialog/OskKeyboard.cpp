/*
 * Holds the keyboard's tables and turns one key press at a time into text. The compose functions
 * take the whole text by reference and return a new one, while the caller keeps the OskHangulState
 * between calls; that state describes the last unit only. Korean keys are looked up in the jamo
 * lists, whose indices feed the syllable arithmetic, and the join and split tables decide whether
 * a key changes the last unit or starts another. Deleting is two steps: the caller removes the
 * last unit, then OskRemoveKorean puts back what remains of the syllable.
 */
#include "Core/Dialog/OskKeyboard.h"

// Indexed by layout, like kOskKeys. Layouts with four rows leave the fifth row of kOskKeys
// zero-filled.
const OskLayoutSize kOskLayoutSizes[kOskLayoutCount] = {
    {12, 4}, {12, 4}, {13, 5}, {13, 5}, {12, 5}, {12, 4}, {12, 4}, {12, 4}, {12, 4},
};

// The two numbers are indices into kOskKeys. Korean names layout 4 twice because it has a single
// layout.
const OskLanguage kOskLanguages[kOskLanguageCount] = {
    {"en_US", 0, 1}, {"ja_JP", 2, 3}, {"ko_KR", 4, 4}, {"ru_RU", 5, 6}, {"English Full-width", 7, 8},
};

// The kana rows use thirteen units and their NUL takes the fourteenth, so a longer row needs a
// larger kOskRowUnits.
const char16_t kOskKeys[kOskLayoutCount][kOskMaxRows][kOskRowUnits] = {
    {u"1234567890-+", u"qwertyuiop[]", u"asdfghjkl;@~", u"zxcvbnm,./?\\"},
    {u"!@#$%^&*()_+", u"QWERTYUIOP{}", u"ASDFGHJKL:\"`", u"ZXCVBNM<>/?|"},
    {u"あかさたなはまやらわぁゃっ", u"いきしちにひみ　り　ぃ　　", u"うくすつぬふむゆるをぅゅ゛",
     u"えけせてねへめ　れ　ぇ　゜", u"おこそとのほもよろんぉょー"},
    {u"アカサタナハマヤラワァャッ", u"イキシチニヒミ　リ　ィ　　", u"ウクスツヌフムユルヲゥュ゛",
     u"エケセテネヘメ　レ　ェ　゜", u"オコソトノホモヨロンォョー"},
    {u"1234567890-+", u"ㅃㅉㄸㄲㅆ!@#$%^&", u"ㅂㅈㄷㄱㅅㅛㅕㅑㅐㅔ[]", u"ㅁㄴㅇㄹㅎㅗㅓㅏㅣ;@~",
     u"ㅋㅌㅊㅍㅠㅜㅡ<>/?|"},
    {u"1234567890-+", u"йцукенгшщзхъ", u"фывапролджэё", u"ячсмитьбю/?|"},
    {u"!@#$%^&*()_+", u"ЙЦУКЕНГШЩЗХЪ", u"ФЫВАПРОЛДЖЭЁ", u"ЯЧСМИТЬБЮ/?|"},
    // Both rows below keep a unit past their twelve columns.
    {u"１２３４５６７８９０－＋", u"ｑｗｅｒｔｙｕｉｏｐ［］", u"ａｓｄｆｇｈｊｋｌ；＠～", u"ｚｘｃｖｂｎｍ，．／？￥￥"},
    {u"！＠＃＄％＾＆＊（）＿＋", u"ＱＷＥＲＴＹＵＩＯＰ｛｝", u"ＡＳＤＦＧＨＪＫＬ：￥”‘", u"ＺＸＣＶＢＮＭ＜＞／？｜"},
};

// Semi-voiced kana are listed as sources too, so the mark turns ぱ into ば. Kana that are already
// voiced are not sources, so a repeated mark changes nothing.
const OskKanaPair kOskVoiced[51] = {
    {u'か', u'が'}, {u'き', u'ぎ'}, {u'く', u'ぐ'}, {u'け', u'げ'}, {u'こ', u'ご'}, {u'さ', u'ざ'}, {u'し', u'じ'},
    {u'す', u'ず'}, {u'せ', u'ぜ'}, {u'そ', u'ぞ'}, {u'た', u'だ'}, {u'ち', u'ぢ'}, {u'つ', u'づ'}, {u'て', u'で'},
    {u'と', u'ど'}, {u'は', u'ば'}, {u'ぱ', u'ば'}, {u'ひ', u'び'}, {u'ぴ', u'び'}, {u'ふ', u'ぶ'}, {u'ぷ', u'ぶ'},
    {u'へ', u'べ'}, {u'ぺ', u'べ'}, {u'ほ', u'ぼ'}, {u'ぽ', u'ぼ'}, {u'ウ', u'ヴ'}, {u'カ', u'ガ'}, {u'キ', u'ギ'},
    {u'ク', u'グ'}, {u'ケ', u'ゲ'}, {u'コ', u'ゴ'}, {u'サ', u'ザ'}, {u'シ', u'ジ'}, {u'ス', u'ズ'}, {u'セ', u'ゼ'},
    {u'ソ', u'ゾ'}, {u'タ', u'ダ'}, {u'チ', u'ヂ'}, {u'ツ', u'ヅ'}, {u'テ', u'デ'}, {u'ト', u'ド'}, {u'ハ', u'バ'},
    {u'パ', u'バ'}, {u'ヒ', u'ビ'}, {u'ピ', u'ビ'}, {u'フ', u'ブ'}, {u'プ', u'ブ'}, {u'ヘ', u'ベ'}, {u'ペ', u'ベ'},
    {u'ホ', u'ボ'}, {u'ポ', u'ボ'},
};

const OskKanaPair kOskSemiVoiced[20] = {
    {u'は', u'ぱ'}, {u'ば', u'ぱ'}, {u'ひ', u'ぴ'}, {u'び', u'ぴ'}, {u'ふ', u'ぷ'}, {u'ぶ', u'ぷ'}, {u'へ', u'ぺ'},
    {u'べ', u'ぺ'}, {u'ほ', u'ぽ'}, {u'ぼ', u'ぽ'}, {u'ハ', u'パ'}, {u'バ', u'パ'}, {u'ヒ', u'ピ'}, {u'ビ', u'ピ'},
    {u'フ', u'プ'}, {u'ブ', u'プ'}, {u'ヘ', u'ペ'}, {u'ベ', u'ペ'}, {u'ホ', u'ポ'}, {u'ボ', u'ポ'},
};

// The position is the initial's number in the Unicode syllable formula, so the order must not
// change.
const char16_t kOskInitials[19] = {
    u'ㄱ', u'ㄲ', u'ㄴ', u'ㄷ', u'ㄸ', u'ㄹ', u'ㅁ', u'ㅂ', u'ㅃ', u'ㅅ', u'ㅆ', u'ㅇ', u'ㅈ', u'ㅉ', u'ㅊ', u'ㅋ', u'ㅌ', u'ㅍ', u'ㅎ',
};

// The blanks keep the later vowels at their Unicode numbers. Blank 9, for example, is the compound
// of ㅗ and ㅏ, which is reached only through kOskVowelJoins.
const char16_t kOskVowels[21] = {
    u'ㅏ', u'ㅐ', u'ㅑ', u'ㅒ', u'ㅓ', u'ㅔ', u'ㅕ', u'ㅖ', u'ㅗ', u' ', u' ',
    u' ',  u'ㅛ', u'ㅜ', u' ',  u' ',  u' ',  u'ㅠ', u'ㅡ', u' ', u'ㅣ',
};

// Numbered from 0 without an entry for "no final", which is why OskSyllable adds 1. ㄸ, ㅃ and ㅉ are
// absent because they cannot close a syllable.
const char16_t kOskFinals[27] = {
    u'ㄱ', u'ㄲ', u'ㄳ', u'ㄴ', u'ㄵ', u'ㄶ', u'ㄷ', u'ㄹ', u'ㄺ', u'ㄻ', u'ㄼ', u'ㄽ', u'ㄾ', u'ㄿ',
    u'ㅀ', u'ㅁ', u'ㅂ', u'ㅄ', u'ㅅ', u'ㅆ', u'ㅇ', u'ㅈ', u'ㅊ', u'ㅋ', u'ㅌ', u'ㅍ', u'ㅎ',
};

// Indices into kOskVowels: ㅏ (0) typed after ㅗ (8) gives compound 9, so 고 becomes 과.
const OskJoin kOskVowelJoins[7] = {
    {0, 8, 9}, {1, 8, 10}, {20, 8, 11}, {4, 13, 14}, {5, 13, 15}, {20, 13, 16}, {20, 18, 19},
};

// Indices into kOskFinals: ㅅ (18) typed after ㄱ (0) gives ㄳ (2).
const OskJoin kOskFinalJoins[11] = {
    {18, 0, 2},  {21, 3, 4},  {26, 3, 5},  {0, 7, 8},   {15, 7, 9},   {16, 7, 10},
    {18, 7, 11}, {24, 7, 12}, {25, 7, 13}, {26, 7, 14}, {18, 16, 17},
};

// The middle number is the final that stays, counted from one, and the last is an index into
// kOskInitials. {2, 1, 9} splits ㄳ: ㄱ stays as final 0 and ㅅ becomes initial 9.
const OskFinalSplit kOskFinalSplits[11] = {
    {2, 1, 9},  {4, 4, 12}, {5, 4, 18},  {8, 8, 0},   {9, 8, 6},    {10, 8, 7},
    {11, 8, 9}, {12, 8, 16}, {13, 8, 17}, {14, 8, 18}, {17, 17, 9},
};

namespace {

template <size_t N>
int IndexIn(const char16_t (&list)[N], char16_t unit) {
    // The spaces hold places, they are not keys.
    if (unit == u' ')
        return -1;
    for (size_t i = 0; i < N; ++i)
        if (list[i] == unit)
            return static_cast<int>(i);
    return -1;
}

// Looks up what a typed jamo makes with the pending one. Null means the two do not combine and the
// key has to go elsewhere.
template <size_t N>
const OskJoin *FindJoin(const OskJoin (&joins)[N], int typed, int current) {
    for (const OskJoin &join : joins)
        if (join.typed == typed && join.current == current)
            return &join;
    return nullptr;
}

// The reverse lookup, used when deleting: it finds the pair that made a compound. Null means the
// jamo is a simple one.
template <size_t N>
const OskJoin *FindJoined(const OskJoin (&joins)[N], int joined) {
    for (const OskJoin &join : joins)
        if (join.joined == joined)
            return &join;
    return nullptr;
}

// The key added as a unit of its own after the kept last unit: a lone initial waits for a vowel.
void AddSeparate(std::u16string &out, char16_t key, bool room, bool asInput, OskHangulState &hangul,
                 bool &combined) {
    // The caller has already put the last unit back, so a refusal leaves the text as it was and
    // the pending composition open.
    if (!room) {
        combined = false;
        return;
    }
    out += key;
    if (asInput) {
        const int initial = OskInitialIndex(key);
        // A unit that is no initial ends the composition. The old jamo numbers may stay behind,
        // since the state tells which of them count.
        hangul.state = initial >= 0 ? OskHangulState::Initial : OskHangulState::Nothing;
        hangul.initial = initial >= 0 ? initial : hangul.initial;
    }
}

}  // namespace

int OskInitialIndex(char16_t unit) {
    return IndexIn(kOskInitials, unit);
}

int OskVowelIndex(char16_t unit) {
    return IndexIn(kOskVowels, unit);
}

int OskFinalIndex(char16_t unit) {
    return IndexIn(kOskFinals, unit);
}

// Unicode orders syllables by initial, then vowel, then final, with 28 final slots per vowel and
// 21 * 28 = 588 syllables per initial. 한 is initial 18, vowel 0, final 3: 0xAC00 + 10584 + 0 + 4 =
// 0xD55C.
char16_t OskSyllable(int initial, int vowel, int final) {
    return static_cast<char16_t>(0xAC00 + initial * 588 + vowel * 28 + final + 1);
}

// A voicing mark rewrites the last kana and so works even when the text is full; it is never
// stored itself. With no matching kana the text comes back unchanged and combined stays false.
std::u16string OskComposeKana(const std::u16string &text, char16_t key, int maxLength, bool asInput,
                              OskHangulState &hangul, bool &combined) {
    combined = false;
    if (asInput)
        hangul.state = OskHangulState::Nothing;
    std::u16string out = text;
    if (key == kOskVoicedMark || key == kOskSemiVoicedMark) {
        if (out.empty())
            return out;
        const OskKanaPair *begin = key == kOskVoicedMark ? kOskVoiced : kOskSemiVoiced;
        // The counts must match the sizes of the two tables.
        const OskKanaPair *end = key == kOskVoicedMark ? begin + 51 : begin + 20;
        for (const OskKanaPair *pair = begin; pair != end; ++pair) {
            if (pair->from == out.back()) {
                out.back() = pair->to;
                combined = true;
                break;
            }
        }
        return out;
    }
    const size_t length = out.size();
    const size_t limit = static_cast<size_t>(maxLength < 0 ? 0 : maxLength);
    // A preview may show the key one past the limit, as the candidate that would not be stored.
    if (key != 0 && (asInput ? length < limit : length <= limit)) {
        out += key;
        combined = true;
    }
    return out;
}

// Relies on hangul describing the last unit of text: a jamo that combines replaces that unit with
// a syllable built from the state alone, without reading the unit.
std::u16string OskComposeKorean(const std::u16string &text, char16_t key, int maxLength, bool asInput,
                                OskHangulState &hangul, bool &combined) {
    combined = true;
    // Only a key that adds a unit needs room; one that changes the last syllable is accepted in a
    // full text.
    const bool room = static_cast<int64_t>(text.size()) < maxLength;
    if (text.empty()) {
        std::u16string out;
        if (maxLength > 0 && key != 0) {
            out += key;
            const int initial = OskInitialIndex(key);
            if (asInput && initial >= 0) {
                hangul.state = OskHangulState::Initial;
                hangul.initial = initial;
            }
        } else {
            combined = false;
        }
        return out;
    }
    if (key == 0) {
        combined = false;
        return text;
    }

    // The last unit is taken off here, so each branch below must append either it or its
    // replacement.
    std::u16string out(text, 0, text.size() - 1);
    const char16_t last = text.back();
    const int vowel = OskVowelIndex(key);
    const int final = OskFinalIndex(key);
    // Changes go to a copy, so that a preview can run the same branches and then drop them.
    OskHangulState next = hangul;

    switch (hangul.state) {
    case OskHangulState::Initial:
        if (vowel >= 0) {
            out += OskSyllable(hangul.initial, vowel, -1);
            next.state = OskHangulState::InitialVowel;
            next.vowel = vowel;
        } else {
            out += last;
            AddSeparate(out, key, room, asInput, next, combined);
        }
        break;
    case OskHangulState::InitialVowel:
        if (vowel >= 0) {
            if (const OskJoin *join = FindJoin(kOskVowelJoins, vowel, hangul.vowel)) {
                out += OskSyllable(hangul.initial, join->joined, -1);
                next.vowel = join->joined;
            } else {
                out += last;
                if (room) {
                    out += key;
                    next.state = OskHangulState::Nothing;
                } else {
                    combined = false;
                }
            }
        } else if (final >= 0) {
            // A consonant is first taken as the final: 가 and ㄱ give 각. If a vowel follows, it
            // moves on to the next syllable.
            out += OskSyllable(hangul.initial, hangul.vowel, final);
            next.state = OskHangulState::InitialVowelFinal;
            next.final = final;
        } else {
            out += last;
            AddSeparate(out, key, room, asInput, next, combined);
        }
        break;
    case OskHangulState::InitialVowelFinal:
        if (final >= 0) {
            if (const OskJoin *join = FindJoin(kOskFinalJoins, final, hangul.final)) {
                out += OskSyllable(hangul.initial, hangul.vowel, join->joined);
                next.final = join->joined;
            } else {
                out += last;
                AddSeparate(out, key, room, asInput, next, combined);
            }
        } else if (vowel >= 0) {
            // A vowel after a final turns one syllable into two, so it needs a free unit.
            if (!room) {
                out += last;
                combined = false;
                break;
            }
            // A simple final moves over whole: 각 and ㅏ give 가가. A compound is no initial and gets
            // -1 here, and the split table then replaces it: 갃 and ㅏ give 각사.
            int nextInitial = OskInitialIndex(kOskFinals[hangul.final]);
            int kept = -1;
            for (const OskFinalSplit &split : kOskFinalSplits) {
                if (split.final == hangul.final) {
                    kept = split.keptFromOne - 1;
                    nextInitial = split.nextInitial;
                    break;
                }
            }
            if (nextInitial < 0) {
                // Every final is an initial or splits into one; keep the syllable whole if not.
                out += last;
                out += key;
                next.state = OskHangulState::Nothing;
                break;
            }
            out += OskSyllable(hangul.initial, hangul.vowel, kept);
            out += OskSyllable(nextInitial, vowel, -1);
            next.state = OskHangulState::InitialVowel;
            next.initial = nextInitial;
            next.vowel = vowel;
        } else {
            out += last;
            AddSeparate(out, key, room, asInput, next, combined);
        }
        break;
    default:
        out += last;
        AddSeparate(out, key, room, asInput, next, combined);
        break;
    }
    // After a refused key next still equals the old state, so typing can go on from the same
    // syllable.
    if (asInput)
        hangul = next;
    return out;
}

// Undoes one jamo of the pending syllable. Once the state is Nothing, earlier syllables are not
// reopened and go as whole units.
void OskRemoveKorean(std::u16string &text, OskHangulState &hangul) {
    switch (hangul.state) {
    case OskHangulState::Initial:
        hangul.state = OskHangulState::Nothing;
        break;
    case OskHangulState::InitialVowel:
        // A compound vowel falls back to its first part: 과 was removed, 고 is put back.
        if (const OskJoin *join = FindJoined(kOskVowelJoins, hangul.vowel)) {
            hangul.vowel = join->current;
            text += OskSyllable(hangul.initial, hangul.vowel, -1);
        } else {
            // A simple vowel leaves the bare initial, which can take another vowel.
            text += kOskInitials[hangul.initial];
            hangul.state = OskHangulState::Initial;
        }
        break;
    case OskHangulState::InitialVowelFinal:
        // Likewise for finals: 갃 goes back to 각, and 각 in the branch below to 가.
        if (const OskJoin *join = FindJoined(kOskFinalJoins, hangul.final)) {
            hangul.final = join->current;
            text += OskSyllable(hangul.initial, hangul.vowel, hangul.final);
        } else {
            text += OskSyllable(hangul.initial, hangul.vowel, -1);
            hangul.state = OskHangulState::InitialVowel;
        }
        break;
    default:
        break;
    }
}
