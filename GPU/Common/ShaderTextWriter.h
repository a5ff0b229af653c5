#pragma once

// Appends formatted pieces of shader text within a fixed capacity; once a piece does not fit,
// the text is cut there and every later piece is dropped, so a writer never runs past the
// caller's buffer and its caller learns from Ok() whether the whole text is there.

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class ShaderTextWriter {
public:
    ShaderTextWriter(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        if (capacity_ == 0)
            overflow_ = true;
        else
            buffer_[0] = '\0';
    }

    void F(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflow_)
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(buffer_ + length_, capacity_ - length_, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= capacity_ - length_) {
            overflow_ = true;
            return;
        }
        length_ += static_cast<size_t>(n);
    }

    bool Ok() const { return !overflow_; }
    size_t Length() const { return length_; }

private:
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool overflow_ = false;
};
