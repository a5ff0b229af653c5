#!/usr/bin/env python3
"""Expected texts for key sequences on the on-screen keyboard, from Unicode normalisation.

Usage: osk_compose.py TABLES.txt

The typed keys come from the Korean and kana layouts of TABLES.txt (read through
osk_tables.py). What a sequence should give is worked out from the character database alone:
a Hangul syllable is the NFC composition of the conjoining jamo that carry the typed letters'
names (HANGUL LETTER X -> HANGUL CHOSEONG/JUNGSEONG/JONGSEONG X), a final cluster is the
letter whose name joins its two parts with '-', and a voiced or semi-voiced kana is the NFC
composition of the kana's base with the combining mark. Prints one case a line:
  hangul|kana KEY,KEY,... EXPECTED
with units in hex, "del" for the delete key and "-" for an empty text.
"""

import os
import sys
import unicodedata as ud

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import osk_tables  # noqa: E402

ROLE = {"L": "HANGUL CHOSEONG ", "V": "HANGUL JUNGSEONG ", "T": "HANGUL JONGSEONG "}
# The modern jamo that precomposed syllables are made of.
MODERN = {"L": range(0x1100, 0x1113), "V": range(0x1161, 0x1176), "T": range(0x11A8, 0x11C3)}
# The two-set keyboard's compound vowels, typed as two vowels.
COMPOUND_VOWELS = {("O", "A"): "WA", ("O", "AE"): "WAE", ("O", "I"): "OE", ("U", "EO"): "WEO",
                   ("U", "E"): "WE", ("U", "I"): "WI", ("EU", "I"): "YI"}
# Kana Unicode voices that the keyboard's own tables leave as they are.
UNVOICED_BY_THE_KEYBOARD = {"う", "ワ", "ヲ"}


def letter(c):
    return ud.name(c).replace("HANGUL LETTER ", "")


def jamo(c, role):
    """The conjoining jamo of a letter in that role, or None when no modern one exists."""
    try:
        j = ud.lookup(ROLE[role] + (c if len(c) > 1 else letter(c)))
    except KeyError:
        return None
    return j if ord(j) in MODERN[role] else None


def syllable(*parts):
    s = ud.normalize("NFC", "".join(parts))
    assert len(s) == 1, parts
    return s


def hexs(text):
    return ",".join("%04x" % ord(c) for c in text) if text else "-"


def main():
    lines = osk_tables.listing(sys.argv[1])
    rows = {}
    for line in lines:
        if line.startswith("row "):
            _, n, _, *units = line.split()
            rows.setdefault(int(n), []).extend(chr(int(u, 16)) for u in units if u != "0000")
    letters = [c for c in rows[4] if ud.name(c, "").startswith("HANGUL LETTER")]
    consonants = [c for c in letters if jamo(c, "L")]
    vowels = [c for c in letters if jamo(c, "V")]
    finals = [c for c in consonants if jamo(c, "T")]
    not_finals = [c for c in consonants if c not in finals]
    by_name = {letter(c): c for c in map(chr, range(0x3131, 0x3164))}
    # Vowel typed as keys -> its jungseong.
    spelled = [([v], jamo(v, "V")) for v in vowels]
    spelled += [([by_name[a], by_name[b]], jamo(c, "V")) for (a, b), c in COMPOUND_VOWELS.items()]
    clusters = []  # (first, second, cluster letter)
    for name, c in by_name.items():
        parts = name.split("-")
        if len(parts) == 2 and all(p in by_name for p in parts) and jamo(c, "T"):
            clusters.append((by_name[parts[0]], by_name[parts[1]], c))

    out = []

    def case(kind, keys, expected):
        out.append("%s %s %s" % (kind, ",".join("del" if k == "del" else "%04x" % ord(k) for k in keys),
                                 hexs(expected)))

    for c in consonants:
        L = jamo(c, "L")
        for keys, V in spelled:
            case("hangul", [c] + keys, syllable(L, V))
            for f in finals:
                case("hangul", [c] + keys + [f], syllable(L, V, jamo(f, "T")))
            for a, b, cl in clusters:
                case("hangul", [c] + keys + [a, b], syllable(L, V, jamo(cl, "T")))
            # A delete takes back the last letter typed.
            case("hangul", [c] + keys + ["del"], syllable(L, jamo(keys[0], "V")) if len(keys) == 2 else c)
        case("hangul", [c, vowels[0], "del", "del"], "")
        for c2 in consonants:
            case("hangul", [c, c2], c + c2)
    a_vowel = by_name["A"]
    for c in consonants:
        L = jamo(c, "L")
        # The final moves to the next syllable when a vowel follows.
        for f in finals:
            for v in vowels:
                case("hangul", [c, a_vowel, f, v], syllable(L, jamo(a_vowel, "V")) + syllable(jamo(f, "L"), jamo(v, "V")))
        # A cluster keeps its first part and gives its second to the next syllable.
        for a, b, cl in clusters:
            for v in vowels:
                case("hangul", [c, by_name["O"], a, b, v],
                     syllable(L, jamo(by_name["O"], "V"), jamo(a, "T")) + syllable(jamo(b, "L"), jamo(v, "V")))
            case("hangul", [c, a_vowel, a, b, "del"], syllable(L, jamo(a_vowel, "V"), jamo(a, "T")))
            case("hangul", [c, a_vowel, a, b, "del", "del"], syllable(L, jamo(a_vowel, "V")))
            case("hangul", [c, a_vowel, a, b, "del", "del", "del"], c)
    # Letters that do not combine stand alone after the syllable.
    n, a = by_name["NIEUN"], a_vowel
    base = syllable(jamo(n, "L"), jamo(a, "V"))
    cluster_pairs = {(x, y) for x, y, _ in clusters}
    for f in finals:
        for f2 in finals:
            if (f, f2) not in cluster_pairs:
                case("hangul", [n, a, f, f2], syllable(jamo(n, "L"), jamo(a, "V"), jamo(f, "T")) + f2)
    for c in not_finals:
        for v in vowels:
            case("hangul", [n, a, c, v], base + syllable(jamo(c, "L"), jamo(v, "V")))
    compound_pairs = {(by_name[x], by_name[y]) for x, y in COMPOUND_VOWELS}
    for v in vowels:
        case("hangul", [v], v)
        for v2 in vowels:
            if (v, v2) not in compound_pairs:
                case("hangul", [n, v, v2], syllable(jamo(n, "L"), jamo(v, "V")) + v2)

    marks = {"309b": "\u3099", "309c": "\u309A"}
    kana = [c for c in rows[2] + rows[3] if ud.name(c, "").startswith(("HIRAGANA LETTER", "KATAKANA LETTER"))]

    def voice(text, mark):
        if not text:
            return text
        last = text[-1]
        if mark == "309b" and last in UNVOICED_BY_THE_KEYBOARD:
            return text
        composed = ud.normalize("NFC", ud.normalize("NFD", last)[0] + marks[mark])
        return text[:-1] + (composed if len(composed) == 1 else last)

    for k in kana:
        for first in marks:
            case("kana", [k, chr(int(first, 16))], voice(k, first))
            for second in marks:
                case("kana", [k, chr(int(first, 16)), chr(int(second, 16))], voice(voice(k, first), second))
    print("\n".join(out))


if __name__ == "__main__":
    main()
