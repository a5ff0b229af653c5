/*
 * Small text helpers that return new strings and keep no state between calls.
 */
#include "framework/util/StringUtil.h"

#include <cstdarg>
#include <cstdio>

std::string ReplaceAllOccurrences(std::string text, const std::string &from, const std::string &to) {
    if (from.empty() || from == to) {
        return text;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping over the inserted text makes the loop end even when `to` contains `from`: "a"
        // to "aa" turns "aba" into "aabaa".
        pos += to.size();
    }
    return text;
}

std::string FormatToString(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // real pass.
    va_list measureArgs;
    va_copy(measureArgs, args);
    int length = vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    std::string result;
    if (length > 0) {
        result.resize(static_cast<size_t>(length));
        // The string's own terminator slot takes the NUL that vsnprintf writes.
        if (vsnprintf(result.data(), result.size() + 1, format, args) != length) {
            result.clear();
        }
    }
    va_end(args);
    return result;
}

std::string UnquoteString(const std::string &text) {
    if (text.empty() || text.front() != '"' || text.back() != '"') {
        return text;
    }
    // A single quote character is both front and back, so there is no pair to strip.
    if (text.size() == 1) {
        return std::string();
    }
    return text.substr(1, text.size() - 2);
}

std::string TrimWhitespace(const std::string &text) {
    static const char kBlanks[] = " \t\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return std::string();
    }
    // Some non-blank exists by now, so this search succeeds; " ab " gives first 1, last 2 and a
    // length of 2.
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}
