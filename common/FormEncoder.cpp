/*
 * Escapes each pair straight into one growing string, so Body() is usable after any Add. The text
 * and number helpers go through the virtual Add, so a subclass that overrides it receives their
 * pairs too.
 */
#include "common/FormEncoder.h"

#include <cstdio>

FormEncoder::FormEncoder() {
    body_.reserve(256);
}

FormEncoder::~FormEncoder() = default;

void FormEncoder::Add(std::string_view key, std::string_view value) {
    if (pairCount_++ > 0)
        body_ += '&';
    AppendEscaped(key);
    body_ += '=';
    AppendEscaped(value);
}

void FormEncoder::Finish() {}

const char *FormEncoder::MimeType() const {
    return "application/x-www-form-urlencoded";
}

void FormEncoder::AddText(const char *key, const char *value) {
    Add(key, value);
}

void FormEncoder::AddFormattedInt(const char *key, const char *format, int value) {
    char text[64];
    snprintf(text, sizeof(text), format, value);
    Add(key, text);
}

void FormEncoder::AddFormattedFloat(const char *key, const char *format, double value) {
    char text[64];
    snprintf(text, sizeof(text), format, value);
    Add(key, text);
}

void FormEncoder::AppendEscaped(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside
        // hex.
        unsigned char c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            body_ += ch;
        } else {
            // A space (0x20) becomes "%20", not "+"; the byte 0xC3 becomes "%C3".
            body_ += '%';
            body_ += hex[c >> 4];
            body_ += hex[c & 0xF];
        }
    }
}
