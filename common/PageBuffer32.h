#pragma once

#include <cstdint>

// Grow-only block of 32-bit words in page memory. The contents are not kept when it grows;
// a fresh block reads as zero.
struct PageBuffer32 {
    uint32_t *data = nullptr;
    uint64_t count = 0;  // capacity in words

    PageBuffer32() = default;
    PageBuffer32(const PageBuffer32 &) = delete;
    PageBuffer32 &operator=(const PageBuffer32 &) = delete;
    ~PageBuffer32() { Release(); }

    // Makes room for n words. False (and empty) when the page allocation fails.
    bool Reserve(uint64_t n);
    void Release();
};
