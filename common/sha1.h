#pragma once

#include <cstdint>

// SHA-1 as FIPS 180-4 publishes it.
struct Sha1Context {
    uint32_t count[2];  // input bytes so far: low word, high word
    uint32_t state[5];
    uint8_t buffer[64];  // count[0] % 64 bytes wait here
};

void Sha1Init(Sha1Context *ctx);
// A length of 0 or less does nothing.
void Sha1Update(Sha1Context *ctx, const uint8_t *input, int32_t length);
void Sha1Final(Sha1Context *ctx, uint8_t output[20]);
void Sha1Digest(const uint8_t *input, int32_t length, uint8_t output[20]);
// One compression step over a whole block.
void Sha1Block(Sha1Context *ctx, const uint8_t block[64]);
