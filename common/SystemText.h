#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Formats into dest of the given size. True when the whole text fitted; an empty text, a cut
// text or a failed format gives false with a NUL in the last byte.
bool FormatIntoBuffer(char *dest, int size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool FormatIntoBufferF(char *dest, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Message text of an errno value, in the calling thread's buffer (valid until its next call).
const char *FormatSystemError(uint32_t code);
// FormatSystemError of the current errno.
const char *FormatLastSystemError();

// strtoul with base 0 ("0x" hex, leading 0 octal, else decimal), as a 32-bit unsigned long:
// a value beyond 32 bits gives 0xFFFFFFFF and a minus sign negates modulo 2^32.
uint32_t ParseUIntAutoBase(std::string text);

// Names the calling host thread and keeps the reference (not a copy) for CurrentThreadName.
void NameCurrentThread(const char *name);
// The reference last given to NameCurrentThread on this thread, or null.
const char *CurrentThreadName();
