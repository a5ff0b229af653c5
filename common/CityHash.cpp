/*
 * Computes a 64-bit hash by one of four routes chosen by length: up to 16 bytes, up to 32, up to
 * 64, and longer. The short routes read words from both ends that may overlap, which covers every
 * byte without padding. The long route seeds its state from the last 64 bytes, then mixes in
 * 64-byte blocks from the front. Arithmetic wraps modulo 2^64, and constants, shifts and statement
 * order are all part of the result.
 */
#include "common/CityHash.h"

#include <utility>

namespace {

constexpr uint64_t k0 = 0xC3A5C85C97CB3127ULL;
constexpr uint64_t k1 = 0xB492B66FBE98F273ULL;
constexpr uint64_t k2 = 0x9AE16A3B2F90404FULL;
constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;

// Words are little-endian whatever the host, read byte by byte so any alignment works.
uint64_t Fetch64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t Fetch32(const uint8_t *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t RotateRight(uint64_t v, int shift) {
    // A shift of 0 is split off because shifting a 64-bit value by 64 is undefined.
    return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}

uint64_t ByteSwap(uint64_t v) {
    return __builtin_bswap64(v);
}

uint64_t ShiftMix(uint64_t v) {
    // Folds the top 17 bits into the low ones, which multiplication cannot do because its carries
    // only move upwards.
    return v ^ (v >> 47);
}

uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

// The 128-to-64-bit mix with u as the low and v as the high half.
uint64_t HashLen16(uint64_t u, uint64_t v) {
    return HashLen16(u, v, kMul);
}

uint64_t HashLen0to16(const uint8_t *s, size_t len) {
    if (len >= 8) {
        // k2 is odd and len * 2 even, so the multiplier stays odd and the multiplication loses no
        // information.
        uint64_t mul = k2 + len * 2;
        uint64_t a = Fetch64(s) + k2;
        // For 10 bytes the two words cover bytes 0 to 7 and 2 to 9.
        uint64_t b = Fetch64(s + len - 8);
        uint64_t c = RotateRight(b, 37) * mul + a;
        uint64_t d = (RotateRight(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    if (len >= 4) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = Fetch32(s);
        // The length, 4 to 7 here, fits in the three bits that the shift frees. The word is
        // already 64 bits wide, so its top bits survive.
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        // The indices 0, len / 2 and len - 1 reach every byte: 0, 0, 0 for one byte, 0, 1, 1 for
        // two and 0, 1, 2 for three.
        uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
        uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
        return ShiftMix(y * k2 ^ z * k0) * k2;
    }
    // Empty input gives this constant without reading the data.
    return k2;
}

uint64_t HashLen17to32(const uint8_t *s, size_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch64(s) * k1;
    uint64_t b = Fetch64(s + 8);
    uint64_t c = Fetch64(s + len - 8) * mul;
    // For 17 bytes the four words start at 0, 8, 9 and 1.
    uint64_t d = Fetch64(s + len - 16) * k2;
    return HashLen16(RotateRight(a + b, 43) + RotateRight(c, 30) + d, a + RotateRight(b + k2, 18) + c, mul);
}

uint64_t HashLen33to64(const uint8_t *s, size_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch64(s) * k2;
    uint64_t b = Fetch64(s + 8);
    // The last 32 bytes join the first 32, which is enough up to 64.
    uint64_t c = Fetch64(s + len - 24);
    uint64_t d = Fetch64(s + len - 32);
    uint64_t e = Fetch64(s + 16) * k2;
    uint64_t f = Fetch64(s + 24) * 9;
    uint64_t g = Fetch64(s + len - 8);
    uint64_t h = Fetch64(s + len - 16) * mul;
    uint64_t u = RotateRight(a + g, 43) + (RotateRight(b, 30) + c) * 9;
    uint64_t v = ((a + g) ^ d) + f + 1;
    uint64_t w = ByteSwap((u + v) * mul) + h;
    uint64_t x = RotateRight(e + f, 42) + c;
    uint64_t y = (ByteSwap((v + w) * mul) + g) * mul;
    uint64_t z = e + f + c;
    a = ByteSwap((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

// A quick 16-byte hash of 32 bytes (w, x, y, z) and two seeds.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
    a += w;
    b = RotateRight(b + a + z, 21);
    // Keeps the sum before x and y go in, for the second half of the result.
    uint64_t c = a;
    a += x;
    a += y;
    b += RotateRight(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const uint8_t *s, uint64_t a, uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

}  // namespace

uint64_t CityHash64(const void *data, size_t length) {
    const uint8_t *s = static_cast<const uint8_t *>(data);
    size_t len = length;
    if (len <= 16) {
        return HashLen0to16(s, len);
    }
    if (len <= 32) {
        return HashLen17to32(s, len);
    }
    if (len <= 64) {
        return HashLen33to64(s, len);
    }

    // The last 64 bytes seed the state; the loop then covers the first (len - 1) rounded
    // down to 64, so the tail is hashed twice when len is a multiple of 64.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    // Never 0 here, since len is above 64. For 100 bytes it gives 64: one round takes bytes 0 to
    // 63 and the seeds took 36 to 99. For 128 it is also 64, and the seeds took 64 to 127.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = RotateRight(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = RotateRight(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = RotateRight(z + w.first, 33) * k1;
        // The order counts: this uses the new x but the old w, and the next line the new z and y.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}
