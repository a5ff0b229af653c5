#pragma once

#include <cstdint>

// MD5 as RFC 1321 publishes it.
struct Md5Context {
    uint32_t count[2];  // input bytes so far: low word, high word
    uint32_t state[4];
    uint8_t buffer[64];  // count[0] % 64 bytes wait here
};

void Md5Init(Md5Context *ctx);
// A length of 0 or less does nothing.
void Md5Update(Md5Context *ctx, const uint8_t *input, int32_t length);
void Md5Final(Md5Context *ctx, uint8_t output[16]);
void Md5Digest(const uint8_t *input, int32_t length, uint8_t output[16]);
// One compression step over a whole block.
void Md5Block(Md5Context *ctx, const uint8_t block[64]);
