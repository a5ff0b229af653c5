#pragma once

// The guest's random-number modules: the Mersenne Twister MT19937 ("sceMt19937" and the kernel's
// utility calls) and the SIMD-oriented Fast Mersenne Twister SFMT-19937 ("sceSfmt19937"). Both keep
// their whole state in a 2500-byte guest block.

#include <cstdint>

constexpr uint32_t kRandomStateBytes = 2500;

void RegisterHleTable_sceMt19937();
void RegisterHleTable_sceSfmt19937();

uint32_t sceMt19937Init(uint32_t state, uint32_t seed);
uint32_t sceMt19937UInt(uint32_t state);

int sceSfmt19937InitGenRand(uint32_t state, uint32_t seed);
int sceSfmt19937InitByArray(uint32_t state, uint32_t seeds, uint32_t count);
uint32_t sceSfmt19937GenRand32(uint32_t state);
uint64_t sceSfmt19937GenRand64(uint32_t state);
int sceSfmt19937FillArray32(uint32_t state, uint32_t array, uint32_t count);
int sceSfmt19937FillArray64(uint32_t state, uint32_t array, uint32_t count);
