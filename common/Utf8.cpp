/*
 * Converts between UTF-8 and UTF-16 and walks UTF-8 text one code point at a time. There are two
 * separate decoders: Utf8ToWide checks every byte and replaces ill-formed parts, while
 * Utf8DecodeNext only groups bytes and does arithmetic, so the two can disagree on bad input. The
 * counting functions use the second one. In the other direction, the WideToUtf8 overloads share
 * one loop that writes through Utf8EncodeChar.
 */
#include "common/Utf8.h"

// Entry n-1 is what the marker bits of an n-byte sequence add up to, modulo 2^32, when whole bytes
// are accumulated 6 bits at a time. For two bytes that is 0xC0 * 64 + 0x80 = 0x3080.
static constexpr uint32_t kSequenceOffsets[6] = {0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080,
                                                 0x82082080};
static constexpr char16_t kReplacement = 0xFFFD;

std::u16string Utf8ToWide(const std::string &utf8) {
    std::u16string out;
    // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            i++;
            continue;
        }
        int need;
        uint32_t cp;
        // Bounds of the second byte; the rest are plain 80-BF. This rejects overlong forms,
        // surrogates and values above 10FFFF at the earliest byte.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
        // to the last branch, with stray continuation bytes and F5-FF.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            i++;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; k++, j++) {
            const unsigned char c = j < n ? s[j] : 0;
            const unsigned char cl = k == 0 ? lo : 0x80, ch = k == 0 ? hi : 0xBF;
            if (j >= n || c < cl || c > ch) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            // The bytes that formed a valid prefix are replaced together.
            out.push_back(kReplacement);
            // j stands on the byte that broke the sequence, so that byte is tried again as a
            // start: E2 82 41 gives U+FFFD and then 'A'.
            i = j;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits give D83D and whose lower ten bits give
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

static void AppendUtf8(std::string &out, uint32_t cp) {
    char buf[4];
    int len = Utf8EncodeChar(buf, cp);
    out.append(buf, static_cast<size_t>(len));
}

static std::string WideToUtf8(const char16_t *s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t u = s[i];
        // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the
        // very end becomes U+FFFD below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = kReplacement;
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string WideToUtf8(const char16_t *utf16) {
    if (!utf16)
        return std::string();
    size_t n = 0;
    while (utf16[n])
        n++;
    return WideToUtf8(utf16, n);
}

std::string WideToUtf8(const std::u16string &utf16) {
    return WideToUtf8(utf16.data(), utf16.size());
}

static bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Moves *position past the sequence, and past the terminating NUL when that is what it read, so a
// caller must not go on after reaching it. C3 A9 adds up to 0xC3 * 64 + 0xA9 = 0x3169, and less
// 0x3080 that is 0xE9.
uint32_t Utf8DecodeNext(const char *text, int *position) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int pos = *position;
    uint32_t value = s[pos++];
    int length = 1;
    // Nothing after a terminating NUL is read; a NUL inside a sequence ends it, as it is no
    // continuation byte.
    while (value != 0 && IsContinuation(s[pos])) {
        value = value * 64 + s[pos++];
        length++;
    }
    *position = pos;
    if (length > 6)
        return kReplacement;
    return value - kSequenceOffsets[length - 1];
}

int Utf8CountNonAscii(const char *text) {
    int count = 0;
    int pos = 0;
    while (text[pos]) {
        if (static_cast<int32_t>(Utf8DecodeNext(text, &pos)) > 127)
            count++;
    }
    return count;
}

int Utf8CodePointCount(const char *text) {
    int count = 0;
    int pos = 0;
    while (Utf8DecodeNext(text, &pos) != 0)
        count++;
    return count;
}

// dest needs room for up to four bytes. Surrogate values are not refused but written as three
// bytes, so WideToUtf8 replaces unpaired ones first. U+20AC gives E2 82 AC.
int Utf8EncodeChar(char *dest, uint32_t cp) {
    if (cp < 0x80) {
        dest[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        dest[0] = static_cast<char>(0xC0 | (cp >> 6));
        dest[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        dest[0] = static_cast<char>(0xE0 | (cp >> 12));
        dest[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dest[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp < 0x110000) {
        dest[0] = static_cast<char>(0xF0 | (cp >> 18));
        dest[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        dest[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dest[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}
