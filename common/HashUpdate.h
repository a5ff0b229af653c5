/*
 * Feeds input of any length to a 64-byte block function, holding the unfinished tail in the buffer
 * between calls. count is a 64-bit byte counter, low word first, and its low six bits are also the
 * buffer's fill level. Absorb counts padding as well, so BitLength has to be taken before the
 * padding goes in.
 */
#pragma once

#include <cstdint>
#include <cstring>

// The block-buffering and padding the three digests share; `Ctx` has count[2] and buffer[64],
// `compress` takes (ctx, block).
namespace hash_detail {

template <typename Ctx, typename Compress>
void Absorb(Ctx *ctx, const uint8_t *input, uint32_t length, Compress compress) {
    uint32_t waiting = ctx->count[0] & 63;
    ctx->count[0] += length;
    // An unsigned sum smaller than its addend has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so one is
    // carried.
    if (ctx->count[0] < length) {
        ctx->count[1]++;
    }
    if (waiting > 0 && length >= 64 - waiting) {
        // With 60 bytes waiting and 100 arriving, 4 complete the buffer, 64 are compressed in
        // place and 32 are kept.
        uint32_t fill = 64 - waiting;
        memcpy(ctx->buffer + waiting, input, fill);
        compress(ctx, ctx->buffer);
        input += fill;
        length -= fill;
        waiting = 0;
    }
    while (length >= 64) {
        compress(ctx, input);
        input += 64;
        length -= 64;
    }
    if (length > 0) {
        memcpy(ctx->buffer + waiting, input, length);
    }
}

// The message length in bits, count * 8.
inline void BitLength(const uint32_t count[2], uint32_t *high, uint32_t *low) {
    *high = (count[1] << 3) | (count[0] >> 29);
    *low = count[0] << 3;
}

// Number of padding bytes that leave 8 bytes for the length in the last block.
inline uint32_t PaddingLength(const uint32_t count[2]) {
    uint32_t r = count[0] & 63;
    // r = 55 gives 1 and r = 56 gives 64, so the result is 1 to 64 and fits kPadding.
    return r < 56 ? 56 - r : 120 - r;
}

inline constexpr uint8_t kPadding[64] = {0x80};

inline uint32_t RotateLeft(uint32_t v, int n) {
    // n must be 1 to 31; a shift by 32 is undefined.
    return (v << n) | (v >> (32 - n));
}

inline uint32_t ReadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t ReadBe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void WriteLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void WriteBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace hash_detail
