#pragma once

#include <cstdint>
#include <string>

// Whole-text conversions. Ill-formed input never fails: every maximal ill-formed part of UTF-8
// (and every unpaired surrogate of UTF-16) becomes U+FFFD, as the host conversions do.
// Embedded NULs are converted like any other character.
std::u16string Utf8ToWide(const std::string &utf8);
// Converts the units before the first NUL; null gives an empty string.
std::string WideToUtf8(const char16_t *utf16);
// Converts every unit, NULs included.
std::string WideToUtf8(const std::u16string &utf16);

// Code-point walking over NUL-terminated text. A sequence is one byte and every continuation
// byte (10xxxxxx) after it; the lead byte is not checked. A sequence of more than six bytes
// decodes to U+FFFD.
uint32_t Utf8DecodeNext(const char *text, int *position);
int Utf8CountNonAscii(const char *text);
// Sequences before the first one that decodes to 0 (the NUL, or an overlong form of it).
int Utf8CodePointCount(const char *text);
// Writes 1-4 bytes (no terminator) and returns how many; 0 for values from 0x110000.
int Utf8EncodeChar(char *dest, uint32_t codePoint);
