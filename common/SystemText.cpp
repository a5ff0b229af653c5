/*
 * Formats text into fixed buffers, turns errno values into messages, parses unsigned numbers and
 * remembers thread names. The error text and the thread name are kept per thread, so threads do
 * not overwrite each other's.
 */
#include "common/SystemText.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ThreadName.h"

bool FormatIntoBuffer(char *dest, int size, const char *format, va_list args) {
    if (size <= 0)
        return false;
    int len = vsnprintf(dest, static_cast<size_t>(size), format, args);
    if (len > 0 && len < size) {
        dest[len] = '\0';
        return true;
    }
    if (len < 0)
        dest[0] = '\0';  // nothing usable was written
    dest[size - 1] = '\0';
    return false;
}

bool FormatIntoBufferF(char *dest, int size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool fitted = FormatIntoBuffer(dest, size, format, args);
    va_end(args);
    return fitted;
}

static thread_local char t_errorText[1023];

const char *FormatSystemError(uint32_t code) {
    char scratch[1024];
    // GNU strerror_r: returns either scratch or a static text.
    const char *text = strerror_r(static_cast<int>(code), scratch, sizeof(scratch));
    // The text is copied out because scratch dies on return. The limit of 1022 leaves room for the
    // NUL.
    size_t len = strnlen(text, sizeof(t_errorText) - 1);
    memcpy(t_errorText, text, len);
    t_errorText[len] = '\0';
    return t_errorText;
}

const char *FormatLastSystemError() {
    return FormatSystemError(static_cast<uint32_t>(errno));
}

uint32_t ParseUIntAutoBase(std::string text) {
    const char *p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        // strtoul accepts no second sign or blank after the sign.
        if (*p == '+' || *p == '-' || isspace(static_cast<unsigned char>(*p)))
            return 0;
    }
    errno = 0;
    // The sign was taken off above because strtoull would negate in 64 bits: "-2" would then
    // exceed the 32-bit limit and give 0xFFFFFFFF, where this gives 0xFFFFFFFE. Text without
    // digits gives 0.
    unsigned long long value = strtoull(p, nullptr, 0);
    if (errno == ERANGE || value > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

static thread_local const char *t_threadName = nullptr;

void NameCurrentThread(const char *name) {
    platform::SetHostThreadName(name);
    // Only the pointer is stored, so the string must outlive its use through CurrentThreadName; a
    // literal does.
    t_threadName = name;
}

const char *CurrentThreadName() {
    return t_threadName;
}
