#pragma once

#include <cstdint>

// SHA-256 as FIPS 180-4 publishes it.
struct Sha256Context {
    uint32_t count[2];  // input bytes so far: low word, high word
    uint32_t state[8];
    uint8_t buffer[64];  // count[0] % 64 bytes wait here
};

void Sha256Init(Sha256Context *ctx);
// Unlike the MD5 and SHA-1 updates, the length is unsigned.
void Sha256Update(Sha256Context *ctx, const uint8_t *input, uint32_t length);
void Sha256Final(Sha256Context *ctx, uint8_t output[32]);
// One compression step over a whole block.
void Sha256Block(Sha256Context *ctx, const uint8_t block[64]);
