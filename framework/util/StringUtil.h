#pragma once

#include <string>

// Every occurrence of `from` replaced by `to`; the search goes on after each inserted
// replacement, so replacements are never searched again. An empty `from` (which would match
// everywhere) or `from` equal to `to` returns the text unchanged.
std::string ReplaceAllOccurrences(std::string text, const std::string &from, const std::string &to);

// printf into a new string of exactly the formatted length; empty when formatting fails.
std::string FormatToString(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Drops one pair of enclosing double quotes; a lone double quote gives an empty text.
std::string UnquoteString(const std::string &text);

// Drops leading and trailing " \t\r\n".
std::string TrimWhitespace(const std::string &text);
