/*
 * Converts text between UTF-8, UTF-16 and Shift-JIS directly in guest memory, either as whole
 * strings or one character at a time. A string conversion runs a loop in which Decode takes one
 * value from a bounded Source, Map turns it into the target's character set, and Encode writes it,
 * leaving room for the terminator. Strlen uses the same decoders without an output, while EncodeAt
 * and DecodeAt work through a guest word that holds the text address and is moved past the
 * character handled. The error characters and the two table addresses are shared by these calls
 * and stay set until the guest replaces them or __CccStartup clears them. Conversions to or from
 * Shift-JIS need the matching table set first, otherwise they log an error and return 0.
 */
#include "Core/HLE/sceCcc.h"

#include <cstring>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"
#include "common/Utf8.h"

namespace {

// Each table has 65536 entries of 16 bits, so a whole one takes 131072 bytes.
constexpr uint32_t kTableBytes = 65536 * 2;

// Substitutes for characters that cannot be converted. Each is in the form its encoder takes:
// Unicode for the first two, a JIS code or single byte for the Shift-JIS one.
uint16_t errorCharUtf8 = 0;
uint16_t errorCharUtf16 = 0;
uint16_t errorCharSjis = 0;
uint32_t jisToUcsTable = 0;
uint32_t ucsToJisTable = 0;

// A table is only used when all of it lies in guest memory, so lookups never leave it.
bool TableLoaded(uint32_t table) {
    return IsValidGuestRange(table, kTableBytes);
}

// The mask keeps the offset inside the checked table, but it also folds larger indexes: 0x1F600
// would read entry 0xF600. Callers that must not alias test the range themselves. An entry of 0 is
// taken as "no mapping" by the callers.
uint16_t TableEntry(uint32_t table, uint32_t index) {
    return ReadGuestU16(table + 2 * (index & 0xFFFF));
}

uint32_t Pc() {
    return CurrentCpuState->pc;
}

// Guest bytes from an address to the end of its memory window; reads past it see 0, which ends
// the text.
struct Source {
    // Stays null when no guest bytes are available at the address. Length is then 0 and Byte never
    // dereferences it.
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    uint32_t position = 0;

    explicit Source(uint32_t address) : length(GuestBytesLeftInView(address)) {
        if (length)
            bytes = GuestMemoryBase + address;
    }
    uint8_t Byte(uint32_t at) const { return at < length ? bytes[at] : 0; }
    // A decoder may step past the window when it meets the implied 0 there, so the position is
    // clamped before it is reported as a number of bytes read.
    uint32_t BytesRead() const { return position < length ? position : length; }
};

// Takes the lead byte and every continuation byte after it as one step, whatever the decoder makes
// of them. For E3 81 82 41 the scan stops at the 41, three bytes are decoded to U+3042, and the
// next call starts at the 41. A 0 lead is stepped over as well, so the position ends after the
// terminator.
uint32_t DecodeUtf8(Source &s) {
    // Copy one sequence (lead byte and its continuation bytes) so the decoder cannot run past
    // the window; seven bytes are enough to tell a too-long sequence.
    char sequence[8] = {};
    uint32_t n = 0;
    const uint8_t lead = s.Byte(s.position);
    uint32_t end = s.position + 1;
    if (lead != 0) {
        while (end < s.length && (s.bytes[end] & 0xC0) == 0x80)
            end++;
    }
    // At most seven bytes are copied into the zero-filled array of eight, so the last one stays 0
    // and terminates the sequence.
    for (uint32_t i = s.position; i < end && n < 7; i++)
        sequence[n++] = static_cast<char>(s.Byte(i));
    int used = 0;
    const uint32_t value = Utf8DecodeNext(sequence, &used);
    // The position comes from the scan and not from the decoder's own count, so an overlong run of
    // continuation bytes is passed in one step and the caller always moves forward.
    s.position = end;
    return value;
}

// What the UTF-16 reader gives for a character the terminator cuts short.
constexpr uint32_t kDecodeError = 0xFFFFFFFF;

// Reads little-endian units. A lone trailing byte is too short for a unit and ends the text with 0
// without moving the position, whereas a real 0 unit is stepped over.
uint32_t DecodeUtf16(Source &s) {
    auto unit = [&s](uint32_t at) -> uint32_t { return s.Byte(at) | (s.Byte(at + 1) << 8); };
    const uint32_t u = unit(s.position);
    if (s.position + 2 > s.length)
        return 0;
    s.position += 2;
    if ((u & 0xF800) != 0xD800)
        return u;
    if (s.position + 2 > s.length)
        return 0;
    // A 0 after a lead surrogate is the terminator: the unfinished character is an error and
    // the 0 stays to end the text.
    const uint32_t v = unit(s.position);
    if (v == 0)
        return kDecodeError;
    s.position += 2;
    // Ten bits come from each half. D83D DE00 gives 0x3D << 10 = 0xF400, plus 0x200 = 0xF600, and
    // adding 0x10000 gives U+1F600.
    return (((u & 0x3FF) << 10) | (v & 0x3FF)) + 0x10000;
}

uint32_t DecodeSjis(Source &s) {
    return SjisDecodeNext(s.bytes, s.length, &s.position);
}

// Gives 0 for values above 0x10FFFF, which have no UTF-8 form; Convert skips a character of length
// 0.
int Utf8Length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x110000 ? 4 : 0;
}

// Writes two or four bytes, low byte first, so dest needs room for four when the value is 0x10000
// or more.
int EncodeUtf16(uint8_t *dest, uint32_t cp) {
    auto put = [dest](int at, uint32_t unit) {
        dest[at] = static_cast<uint8_t>(unit);
        dest[at + 1] = static_cast<uint8_t>(unit >> 8);
    };
    if (cp >= 0x10000) {
        // U+1F600 less 0x10000 is 0xF600, whose upper ten bits are 0x3D, giving D83D. The lower
        // ten bits are 0x200, giving DE00; the subtraction does not change those, so the second
        // half uses cp directly.
        put(0, (((cp - 0x10000) >> 10) & 0x3FF) | 0xD800);
        put(2, (cp & 0x3FF) | 0xDC00);
        return 4;
    }
    put(0, cp);
    return 2;
}

enum class Encoding { Utf8, Utf16, Sjis };

uint32_t Decode(Encoding from, Source &s) {
    switch (from) {
    case Encoding::Utf8: return DecodeUtf8(s);
    case Encoding::Utf16: return DecodeUtf16(s);
    default: return DecodeSjis(s);
    }
}

// The value written for a decoded one: Unicode <-> JIS through the tables.
uint32_t Map(Encoding from, Encoding to, uint32_t value) {
    // This has to be caught before the value is passed on: as UTF-8 it would have length 0, and
    // the cut-off character would vanish from the output where the error character belongs.
    if (from == Encoding::Utf16 && value == kDecodeError)
        return to == Encoding::Utf8 ? errorCharUtf8 : errorCharSjis;
    if (to == Encoding::Sjis) {
        // Values above 0xFFFF have no table entry. Without the test the index mask would fetch the
        // entry of an unrelated character.
        const uint16_t jis = value <= 0xFFFF ? TableEntry(ucsToJisTable, value) : 0;
        // The substitute goes through SjisEncodeChar like any other JIS code, so an error
        // character of 0x222E is written as the two bytes 81 AC.
        return jis ? jis : errorCharSjis;
    }
    if (from == Encoding::Sjis) {
        const uint16_t ucs = TableEntry(jisToUcsTable, value);
        return ucs ? ucs : (to == Encoding::Utf16 ? errorCharUtf16 : errorCharUtf8);
    }
    return value;
}

// Bytes the value takes in the output, so the size test matches what is written.
int Encode(Encoding to, uint8_t *dest, uint32_t value) {
    switch (to) {
    case Encoding::Utf8: return Utf8EncodeChar(reinterpret_cast<char *>(dest), value);
    case Encoding::Utf16: return EncodeUtf16(dest, value);
    default: return SjisEncodeChar(dest, value);
    }
}

// UTF-8 lengths are computed, the others are found by encoding into scratch. Four bytes are enough
// because the longest result written there is a UTF-16 surrogate pair.
int EncodedLength(Encoding to, uint32_t value) {
    uint8_t scratch[4];
    return to == Encoding::Utf8 ? Utf8Length(value) : Encode(to, scratch, value);
}

// Returns the number of characters written, substitutes included and the terminator excluded. Bad
// pointers or a table that is not loaded give 0 and leave the output untouched. The size is in
// bytes, for UTF-16 output too.
int Convert(const char *name, Encoding from, Encoding to, uint32_t dest, int32_t size, uint32_t src) {
    if (!IsValidGuestAddress(dest) || !IsValidGuestAddress(src)) {
        ERROR_LOG(Hle, "%s(%08x, %d, %08x): invalid pointers", name, dest, size, src);
        return 0;
    }
    const bool needsTable = from == Encoding::Sjis || to == Encoding::Sjis;
    // Only the table for the direction in use is required, so a guest that supplied just one can
    // still convert that way.
    if (needsTable && !TableLoaded(to == Encoding::Sjis ? ucsToJisTable : jisToUcsTable)) {
        ERROR_LOG(Hle, "%s(%08x, %d, %08x): table not loaded", name, dest, size, src);
        return 0;
    }
    DEBUG_LOG(Hle, "%s(%08x, %d, %08x)", name, dest, size, src);

    // A negative or zero size becomes 0, and then neither text nor terminator is written.
    uint32_t end = size > 0 ? static_cast<uint32_t>(size) : 0;
    // An odd byte count cannot hold a last whole unit, so a size of 7 is treated as 6.
    if (to == Encoding::Utf16)
        end &= ~1u;
    // Limits the output to the guest memory that follows dest, whatever size the guest claims.
    const uint32_t window = GuestBytesLeftInView(dest);
    if (end > window)
        end = window;
    uint8_t *out = GuestMemoryBase + dest;

    Source s(src);
    uint32_t written = 0;
    int characters = 0;
    for (;;) {
        const uint32_t value = Decode(from, s);
        if (value == 0)
            break;
        const uint32_t mapped = Map(from, to, value);
        const int needed = EncodedLength(to, mapped);
        // Using >= keeps at least one byte back for the terminator. With a size of 4, one
        // three-byte UTF-8 character fits (3 < 4) and the 0 goes to index 3; with a size of 3 it
        // does not fit and the result is an empty string. A character is never written in part.
        if (written + needed >= end)
            break;
        if (needed == 0)
            continue;
        written += Encode(to, out + written, mapped);
        characters++;
    }
    // The size test above keeps written below end whenever end is not 0, so any nonempty buffer
    // gets its terminator. The second 0 is tested on its own because clamping to the memory window
    // happens after the rounding to even.
    if (written < end) {
        out[written] = 0;
        written++;
        if (to == Encoding::Utf16 && written < end)
            out[written++] = 0;
    }
    // The character that did not fit has already been decoded, so its bytes count as read here.
    CheckMemoryWatches(src, false, s.BytesRead(), Pc());
    CheckMemoryWatches(dest, true, written, Pc());
    return characters;
}

// Addresses are stored unchecked; TableLoaded tests them at each use. The guest must therefore
// keep the tables in place for as long as it converts.
void sceCccSetTable(uint32_t jisToUcs, uint32_t ucsToJis) {
    DEBUG_LOG(Hle, "sceCccSetTable(%08x, %08x)", jisToUcs, ucsToJis);
    jisToUcsTable = jisToUcs;
    ucsToJisTable = ucsToJis;
}

int sceCccUTF8toUTF16(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccUTF8toUTF16", Encoding::Utf8, Encoding::Utf16, dest, size, src);
}
int sceCccUTF8toSJIS(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccUTF8toSJIS", Encoding::Utf8, Encoding::Sjis, dest, size, src);
}
int sceCccUTF16toUTF8(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccUTF16toUTF8", Encoding::Utf16, Encoding::Utf8, dest, size, src);
}
int sceCccUTF16toSJIS(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccUTF16toSJIS", Encoding::Utf16, Encoding::Sjis, dest, size, src);
}
int sceCccSJIStoUTF8(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccSJIStoUTF8", Encoding::Sjis, Encoding::Utf8, dest, size, src);
}
int sceCccSJIStoUTF16(uint32_t dest, int32_t size, uint32_t src) {
    return Convert("sceCccSJIStoUTF16", Encoding::Sjis, Encoding::Utf16, dest, size, src);
}

// Counts characters and not bytes or units: a surrogate pair is one, and so is a lead surrogate
// cut short by the terminator, because kDecodeError is not 0.
int Strlen(const char *name, Encoding encoding, uint32_t text) {
    if (!IsValidGuestAddress(text)) {
        ERROR_LOG(Hle, "%s(%08x): invalid pointer", name, text);
        return 0;
    }
    DEBUG_LOG(Hle, "%s(%08x)", name, text);
    Source s(text);
    int count = 0;
    if (encoding == Encoding::Sjis) {
        // Counted until the byte at the position is 0: an error step is still a character.
        while (s.Byte(s.position) != 0) {
            DecodeSjis(s);
            count++;
        }
    } else {
        while (Decode(encoding, s) != 0)
            count++;
    }
    return count;
}

int sceCccStrlenUTF8(uint32_t text) {
    return Strlen("sceCccStrlenUTF8", Encoding::Utf8, text);
}
int sceCccStrlenUTF16(uint32_t text) {
    return Strlen("sceCccStrlenUTF16", Encoding::Utf16, text);
}
int sceCccStrlenSJIS(uint32_t text) {
    return Strlen("sceCccStrlenSJIS", Encoding::Sjis, text);
}

// The guest address held by the word at wordAddress, or 0 when either is unusable.
uint32_t HeldAddress(uint32_t wordAddress) {
    // The word itself must be readable in full before its content can be judged as an address.
    if (!IsValidGuestRange(wordAddress, 4))
        return 0;
    const uint32_t held = ReadGuestU32(wordAddress);
    return IsValidGuestAddress(held) ? held : 0;
}

// Writes one encoded character at the held address when all of it fits; false otherwise.
bool EncodeAt(uint32_t wordAddress, Encoding to, uint32_t value, uint32_t *advanced) {
    const uint32_t at = HeldAddress(wordAddress);
    uint8_t bytes[4];
    // Encoding into a local buffer first gives the length to check, so nothing reaches guest
    // memory unless the whole character fits.
    const int length = Encode(to, bytes, value);
    if (!at || !IsValidGuestRange(at, length))
        return false;
    std::memcpy(GuestMemoryBase + at, bytes, length);
    CheckMemoryWatches(at, true, length, Pc());
    *advanced = at + length;
    // WriteGuestU32 takes the value first and the address second. Storing the new address lets the
    // guest call again to append the next character; no terminator is added.
    WriteGuestU32(*advanced, wordAddress);
    return true;
}

// Returns the address after the character, or 0 when nothing was written.
uint32_t sceCccEncodeUTF8(uint32_t wordAddress, uint32_t cp) {
    uint32_t advanced = 0;
    if (!EncodeAt(wordAddress, Encoding::Utf8, cp, &advanced)) {
        ERROR_LOG(Hle, "sceCccEncodeUTF8(%08x, U+%04x): invalid pointer", wordAddress, cp);
        return 0;
    }
    DEBUG_LOG(Hle, "sceCccEncodeUTF8(%08x, U+%04x)", wordAddress, cp);
    return advanced;
}

void sceCccEncodeUTF16(uint32_t wordAddress, uint32_t cp) {
    // The condition is the whole "above the range or a surrogate" test: 0x110000 and 0xD800 both
    // become the error character, while 0x10FFFF is kept.
    const uint32_t value = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? errorCharUtf16 : cp;
    uint32_t advanced = 0;
    if (!EncodeAt(wordAddress, Encoding::Utf16, value, &advanced)) {
        ERROR_LOG(Hle, "sceCccEncodeUTF16(%08x, U+%04x): invalid pointer", wordAddress, cp);
        return;
    }
    DEBUG_LOG(Hle, "sceCccEncodeUTF16(%08x, U+%04x)", wordAddress, cp);
}

// The code is already JIS, so no table is consulted and none has to be loaded.
uint32_t sceCccEncodeSJIS(uint32_t wordAddress, uint32_t jis) {
    uint32_t advanced = 0;
    if (!EncodeAt(wordAddress, Encoding::Sjis, jis, &advanced)) {
        ERROR_LOG(Hle, "sceCccEncodeSJIS(%08x, U+%04x): invalid pointer", wordAddress, jis);
        return 0;
    }
    DEBUG_LOG(Hle, "sceCccEncodeSJIS(%08x, U+%04x)", wordAddress, jis);
    return advanced;
}

// Decodes one character and moves the held address past what was consumed, on errors as well.
// Shift-JIS yields a JIS code here, not Unicode, since no table lookup takes place.
uint32_t DecodeAt(const char *name, uint32_t wordAddress, Encoding from) {
    const uint32_t at = HeldAddress(wordAddress);
    if (!at) {
        ERROR_LOG(Hle, "%s(%08x): invalid pointer", name, wordAddress);
        return 0;
    }
    DEBUG_LOG(Hle, "%s(%08x)", name, wordAddress);
    Source s(at);
    uint32_t value = Decode(from, s);
    CheckMemoryWatches(at, false, s.BytesRead(), Pc());
    WriteGuestU32(at + s.position, wordAddress);
    // Substitution comes after the address is stored. For the units D83D 0000 the word moves on by
    // 2, the result is the UTF-16 error character, and the next call meets the 0.
    if (from == Encoding::Utf8 && value == 0xFFFFFFFF)
        value = errorCharUtf8;
    if (from == Encoding::Sjis && value == kSjisDecodeError)
        value = errorCharSjis;
    if (from == Encoding::Utf16 && value == kDecodeError)
        value = errorCharUtf16;
    return value;
}

uint32_t sceCccDecodeUTF8(uint32_t wordAddress) {
    return DecodeAt("sceCccDecodeUTF8", wordAddress, Encoding::Utf8);
}
uint32_t sceCccDecodeUTF16(uint32_t wordAddress) {
    return DecodeAt("sceCccDecodeUTF16", wordAddress, Encoding::Utf16);
}
uint32_t sceCccDecodeSJIS(uint32_t wordAddress) {
    return DecodeAt("sceCccDecodeSJIS", wordAddress, Encoding::Sjis);
}

int IsValid(const char *name, uint32_t value) {
    WARN_LOG(Hle, "UNIMPL %s(%08x)", name, value);
    return value != 0 ? 1 : 0;
}

int sceCccIsValidUTF8(uint32_t c) { return IsValid("sceCccIsValidUTF8", c); }
int sceCccIsValidUTF16(uint32_t c) { return IsValid("sceCccIsValidUTF16", c); }
int sceCccIsValidSJIS(uint32_t c) { return IsValid("sceCccIsValidSJIS", c); }
int sceCccIsValidUCS2(uint32_t c) { return IsValid("sceCccIsValidUCS2", c); }
int sceCccIsValidUCS4(uint32_t c) { return IsValid("sceCccIsValidUCS4", c); }
int sceCccIsValidJIS(uint32_t c) { return IsValid("sceCccIsValidJIS", c); }
int sceCccIsValidUnicode(uint32_t c) { return IsValid("sceCccIsValidUnicode", c); }

// Only the low 16 bits are kept, so 0x12345 is stored as 0x2345. The previous value is returned so
// that the guest can restore it.
uint32_t SetErrorChar(uint16_t *slot, uint32_t c) {
    const uint16_t previous = *slot;
    *slot = static_cast<uint16_t>(c);
    return previous;
}

uint32_t sceCccSetErrorCharUTF8(uint32_t c) {
    DEBUG_LOG(Hle, "sceCccSetErrorCharUTF8(%08x)", c);
    return SetErrorChar(&errorCharUtf8, c);
}
uint32_t sceCccSetErrorCharUTF16(uint32_t c) {
    DEBUG_LOG(Hle, "sceCccSetErrorCharUTF16(%08x)", c);
    return SetErrorChar(&errorCharUtf16, c);
}
uint32_t sceCccSetErrorCharSJIS(uint32_t c) {
    DEBUG_LOG(Hle, "sceCccSetErrorCharSJIS(%04x)", c);
    return SetErrorChar(&errorCharSjis, c);
}

// Without a table the alternative comes back whole; for a code that has no entry it is cut to 16
// bits, so 0x1003F returns as 0x003F.
uint32_t sceCccUCStoJIS(uint32_t code, uint32_t alternative) {
    if (!TableLoaded(ucsToJisTable)) {
        ERROR_LOG(Hle, "sceCccUCStoJIS(%08x, %08x): table not loaded", code, alternative);
        return alternative;
    }
    DEBUG_LOG(Hle, "sceCccUCStoJIS(%08x, %08x)", code, alternative);
    const uint16_t jis = code <= 0xFFFF ? TableEntry(ucsToJisTable, code) : 0;
    return jis ? jis : (alternative & 0xFFFF);
}

uint32_t sceCccJIStoUCS(uint32_t code, uint32_t alternative) {
    if (!TableLoaded(jisToUcsTable)) {
        ERROR_LOG(Hle, "sceCccJIStoUCS(%08x, %08x): table not loaded", code, alternative);
        return alternative;
    }
    DEBUG_LOG(Hle, "sceCccJIStoUCS(%08x, %08x)", code, alternative);
    // The code is masked to 16 bits inside TableEntry, so 0x12121 reads the same entry as 0x2121.
    // The alternative is returned in full width here.
    const uint16_t ucs = TableEntry(jisToUcsTable, code);
    return ucs ? ucs : alternative;
}

// The letters give the return type and the arguments and must agree with the handler's signature:
// 'v' for none, 'i' for a signed int, 'x' for an unsigned word.
const HLETableEntry kSceCccTable[] = {
    {0xB4D1CBBF, &WrapHle<&sceCccSetTable>, "sceCccSetTable", 'v', "xx", 0, 0},
    {0x00D1378F, &WrapHle<&sceCccUTF8toUTF16>, "sceCccUTF8toUTF16", 'i', "xix", 0, 0},
    {0x6F82EE03, &WrapHle<&sceCccUTF8toSJIS>, "sceCccUTF8toSJIS", 'i', "xix", 0, 0},
    {0x41B724A5, &WrapHle<&sceCccUTF16toUTF8>, "sceCccUTF16toUTF8", 'i', "xix", 0, 0},
    {0xF1B73D12, &WrapHle<&sceCccUTF16toSJIS>, "sceCccUTF16toSJIS", 'i', "xix", 0, 0},
    {0xA62E6E80, &WrapHle<&sceCccSJIStoUTF8>, "sceCccSJIStoUTF8", 'i', "xix", 0, 0},
    {0xBEB47224, &WrapHle<&sceCccSJIStoUTF16>, "sceCccSJIStoUTF16", 'i', "xix", 0, 0},
    {0xB7D3C112, &WrapHle<&sceCccStrlenUTF8>, "sceCccStrlenUTF8", 'i', "x", 0, 0},
    {0x4BDEB2A8, &WrapHle<&sceCccStrlenUTF16>, "sceCccStrlenUTF16", 'i', "x", 0, 0},
    {0xD9392CCB, &WrapHle<&sceCccStrlenSJIS>, "sceCccStrlenSJIS", 'i', "x", 0, 0},
    {0x92C05851, &WrapHle<&sceCccEncodeUTF8>, "sceCccEncodeUTF8", 'x', "xx", 0, 0},
    {0x8406F469, &WrapHle<&sceCccEncodeUTF16>, "sceCccEncodeUTF16", 'v', "xx", 0, 0},
    {0x068C4320, &WrapHle<&sceCccEncodeSJIS>, "sceCccEncodeSJIS", 'x', "xx", 0, 0},
    {0xC6A8BEE2, &WrapHle<&sceCccDecodeUTF8>, "sceCccDecodeUTF8", 'x', "x", 0, 0},
    {0xE0CF8091, &WrapHle<&sceCccDecodeUTF16>, "sceCccDecodeUTF16", 'x', "x", 0, 0},
    {0x953E6C10, &WrapHle<&sceCccDecodeSJIS>, "sceCccDecodeSJIS", 'x', "x", 0, 0},
    {0x90521AC5, &WrapHle<&sceCccIsValidUTF8>, "sceCccIsValidUTF8", 'i', "x", 0, 0},
    {0xCC0A8BDA, &WrapHle<&sceCccIsValidUTF16>, "sceCccIsValidUTF16", 'i', "x", 0, 0},
    {0x67BF0D19, &WrapHle<&sceCccIsValidSJIS>, "sceCccIsValidSJIS", 'i', "x", 0, 0},
    {0x76E33E9C, &WrapHle<&sceCccIsValidUCS2>, "sceCccIsValidUCS2", 'i', "x", 0, 0},
    {0xD2B18485, &WrapHle<&sceCccIsValidUCS4>, "sceCccIsValidUCS4", 'i', "x", 0, 0},
    {0xA2D5D209, &WrapHle<&sceCccIsValidJIS>, "sceCccIsValidJIS", 'i', "x", 0, 0},
    {0xBD11EEF3, &WrapHle<&sceCccIsValidUnicode>, "sceCccIsValidUnicode", 'i', "x", 0, 0},
    {0x17E1D813, &WrapHle<&sceCccSetErrorCharUTF8>, "sceCccSetErrorCharUTF8", 'x', "x", 0, 0},
    {0xB8476CF4, &WrapHle<&sceCccSetErrorCharUTF16>, "sceCccSetErrorCharUTF16", 'x', "x", 0, 0},
    {0xC56949AD, &WrapHle<&sceCccSetErrorCharSJIS>, "sceCccSetErrorCharSJIS", 'x', "x", 0, 0},
    {0x70ECAA10, &WrapHle<&sceCccUCStoJIS>, "sceCccUCStoJIS", 'x', "xx", 0, 0},
    {0xFB7846E2, &WrapHle<&sceCccJIStoUCS>, "sceCccJIStoUCS", 'x', "xx", 0, 0},
};

}  // namespace

// Each lead byte covers two JIS rows, and the trail byte picks one of them. 82 A0 gives row 3, and
// since A0 is at least 9F the next row is used: 0x2400 | 0x22 = 0x2422. 83 41 gives row 5 and
// stays there: 0x2500 | 0x22 = 0x2522.
uint32_t SjisDecodeNext(const uint8_t *bytes, uint32_t length, uint32_t *position) {
    auto byteAt = [bytes, length](uint32_t at) -> uint32_t { return at < length ? bytes[at] : 0; };
    const uint32_t lead = byteAt((*position)++);
    int row = 0;
    bool extended = false;
    switch (lead >> 4) {
    case 0x8:
        if (lead == 0x80)
            return kSjisDecodeError;
        [[fallthrough]];
    case 0x9:
    case 0xE:
        // The mask makes the two lead ranges continuous: 9F gives row 0x3D, with 0x3E for its
        // upper half, and E0 continues at 0x3F.
        row = static_cast<int>(lead & 0x3F) * 2 - 1;
        break;
    case 0xF:
        extended = true;
        if (lead < 0xF4)
            row = static_cast<int>(lead & 0x7F) * 2 - 0x59;
        else if (lead <= 0xFC)
            row = static_cast<int>(lead & 0x7F) * 2 - 0x1B;
        else
            return lead;
        break;
    default:
        // Leads below 0x80 and from 0xA0 to 0xDF are complete characters and are returned as they
        // are, without looking at a trail byte.
        return lead;
    }
    // A 0 trail byte is the terminator, not part of the character: it stays to end the text.
    const uint32_t trail = byteAt(*position);
    if (trail == 0)
        return kSjisDecodeError;
    (*position)++;
    if (trail < 0x40 || trail == 0x7F || trail >= 0xFD)
        return kSjisDecodeError;
    if (trail >= 0x9F)
        return static_cast<uint32_t>((row + 1) * 256 + 0x2000) | (trail - 0x7E);
    // Trail 7F is not used, so the two offsets close the gap: 7E gives 0x5F and 80 gives 0x60.
    const uint32_t t = trail >= 0x80 ? trail - 0x20 : trail - 0x1F;
    // For leads F0, F2 and F4 the two rows are not neighbours, so the lower half is moved after
    // the upper half has already returned. F0 40 gives 0xA121 from row 0x81, while F0 9F gives
    // 0xA821 from row 0x88.
    if (extended) {
        if (row == 0x87)
            row = 0x81;
        else if (row == 0x8B)
            row = 0x85;
        else if (row == 0xCD)
            row = 0x8F;
    }
    return static_cast<uint32_t>(row * 256 + 0x2000) | t;
}

int SjisEncodeChar(uint8_t *dest, uint32_t code) {
    if (code < 0x100) {
        dest[0] = static_cast<uint8_t>(code);
        return 1;
    }
    // The inverse of the row arithmetic in SjisDecodeNext. For 0x2422 r is 4, so the lead is (5 >>
    // 1) + 0x80 = 82, and the even row gives the trail 0x22 + 0x7E = A0.
    const int r = static_cast<int>(code >> 8) - 0x20;
    const uint32_t c = code & 0xFF;
    int n = 0;
    if (r < 0x3F)
        dest[n++] = static_cast<uint8_t>(((r + 1) >> 1) + 0x80);
    else if (r < 0x5F)
        dest[n++] = static_cast<uint8_t>(((r - 0x3F) >> 1) - 0x20);
    // Odd rows use the lower trail range and step over 7F: c of 0x5F gives 7E, and 0x60 gives 80.
    if (r & 1)
        dest[n++] = static_cast<uint8_t>(c < 0x60 ? c + 0x1F : c + 0x20);
    else
        dest[n++] = static_cast<uint8_t>(c + 0x7E);
    return n;
}

void __CccStartup() {
    errorCharUtf8 = 0;
    errorCharUtf16 = 0;
    errorCharSjis = 0;
    jisToUcsTable = 0;
    ucsToJisTable = 0;
}

void RegisterHleTable_sceCcc() {
    RegisterModuleTable("sceCcc", sizeof(kSceCccTable) / sizeof(kSceCccTable[0]), kSceCccTable);
}
