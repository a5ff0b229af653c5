#pragma once

// The inner loops of palette expansion and DXT decoding: a plain form, and forms for wider
// instruction sets that give the same bits faster. The decoders use the widest form this
// processor has, picked once at run time.

#include <cstdint>

struct TextureDecodeKernels {
    // count 4-bit indices, two a byte with the low nibble first, through a 16-entry table; an
    // odd count reads the last byte's low nibble only.
    void (*nibblesTo16)(uint16_t *dst, const uint8_t *src, int count, const uint16_t *table);
    void (*nibblesTo32)(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table);
    // count 8-bit indices through a 256-entry table.
    void (*bytesTo32)(uint32_t *dst, const uint8_t *src, int count, const uint32_t *table);
    // count 4x4 blocks side by side, the first one's texels at out, rows pitch texels apart;
    // texels as ExpandDxt1Block (1-bit alpha honoured), ExpandDxt3Block and ExpandDxt5Block
    // write them.
    void (*dxt1Row)(uint32_t *out, const uint8_t *blocks, int count, int pitch);
    void (*dxt3Row)(uint32_t *out, const uint8_t *blocks, int count, int pitch);
    void (*dxt5Row)(uint32_t *out, const uint8_t *blocks, int count, int pitch);
};

const TextureDecodeKernels &PlainTextureDecodeKernels();
// Null when the processor lacks the instruction set.
const TextureDecodeKernels *Ssse3TextureDecodeKernels();
const TextureDecodeKernels *Avx2TextureDecodeKernels();
// The set the decoders use: the widest of the above unless a test chose one.
const TextureDecodeKernels &TextureDecodeKernelsInUse();
// Makes the decoders use this set from now on, for tests and benchmarks that compare sets.
void UseTextureDecodeKernels(const TextureDecodeKernels &kernels);
