/*
 * Computes SHA-256 over input that may arrive in pieces. Sha256Init loads the starting state,
 * Sha256Update passes each piece to Absorb along with Sha256Block as the compression step, and
 * Sha256Final adds the padding and the bit length through the same update path before writing the
 * digest. Everything that lasts between calls sits in the caller's context, so separate contexts
 * do not affect each other. The calls must come in the order init, updates, final, and a context
 * needs Sha256Init again before it takes another message.
 */
#include "common/sha256.h"

#include "common/HashUpdate.h"

using namespace hash_detail;

// The buffer is left unset: a count of zero says that none of its bytes belong to the message yet.
void Sha256Init(Sha256Context *ctx) {
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
}

// A right rotation by n is a left rotation by 32 - n, so rotating right by 2 becomes left by 30.
// The amounts used below run from 2 to 25, which keeps the left count between 7 and 30, clear of 0
// and 32.
#define SHA256_ROTR(v, n) RotateLeft((v), 32 - (n))
// Picks bit by bit: y where x has a 1, z where it has a 0. With x=1100, y=1010, z=0110, y^z is
// 1100, masking with x keeps 1100, and the last xor gives 1010.
#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Each result bit is the value that at least two of the three inputs share: bits 1, 0, 1 give 0 |
// (1 & 1) = 1.
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// These four macros expand their argument three times, so it must be free of side effects.
#define SHA256_BIG0(x) (SHA256_ROTR(x, 2) ^ SHA256_ROTR(x, 13) ^ SHA256_ROTR(x, 22))
#define SHA256_BIG1(x) (SHA256_ROTR(x, 6) ^ SHA256_ROTR(x, 11) ^ SHA256_ROTR(x, 25))
// The last term is a shift, not a rotation: the low bits drop out. Turning it into a rotation
// would change the digest.
#define SHA256_SMALL0(x) (SHA256_ROTR(x, 7) ^ SHA256_ROTR(x, 18) ^ ((x) >> 3))
#define SHA256_SMALL1(x) (SHA256_ROTR(x, 17) ^ SHA256_ROTR(x, 19) ^ ((x) >> 10))
// The schedule keeps only the last 16 words.
#define SHA256_SCHEDULE(t)                                                           \
    (x[(t) & 15] += SHA256_SMALL1(x[((t) - 2) & 15]) + x[((t) - 7) & 15] +           \
                    SHA256_SMALL0(x[((t) - 15) & 15]))
// Performs one round without moving eight variables: only d and h receive new values, and the
// caller rotates the names instead. The argument w must appear exactly once here, because
// SHA256_SCHEDULE updates its word in place and a second expansion would add the terms twice. h is
// read into t1 before it is overwritten.
#define SHA256_STEP(a, b, c, d, e, f, g, h, w, k)                               \
    do {                                                                        \
        uint32_t t1 = (h) + SHA256_BIG1(e) + SHA256_CH((e), (f), (g)) + (k) + (w); \
        uint32_t t2 = SHA256_BIG0(a) + SHA256_MAJ((a), (b), (c));               \
        (d) += t1;                                                              \
        (h) = t1 + t2;                                                          \
    } while (0)

// Reads exactly 64 bytes and changes only the state; the byte count and the waiting buffer are
// left to the update path.
void Sha256Block(Sha256Context *ctx, const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are big-endian whatever the host's byte order: bytes 61 62 63 80 (hex) become
        // 0x61626380.
        x[i] = ReadBe32(block + 4 * i);
    }
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    uint32_t e = ctx->state[4];
    uint32_t f = ctx->state[5];
    uint32_t g = ctx->state[6];
    uint32_t h = ctx->state[7];

    // After a step the new first word lies in h and the new fifth in d, so the next step lists h
    // first. The names return to their places every eight steps, and after 64 steps a to h line up
    // with state[0] to state[7] again.
    SHA256_STEP(a, b, c, d, e, f, g, h, x[0], 0x428a2f98);
    SHA256_STEP(h, a, b, c, d, e, f, g, x[1], 0x71374491);
    SHA256_STEP(g, h, a, b, c, d, e, f, x[2], 0xb5c0fbcf);
    SHA256_STEP(f, g, h, a, b, c, d, e, x[3], 0xe9b5dba5);
    SHA256_STEP(e, f, g, h, a, b, c, d, x[4], 0x3956c25b);
    SHA256_STEP(d, e, f, g, h, a, b, c, x[5], 0x59f111f1);
    SHA256_STEP(c, d, e, f, g, h, a, b, x[6], 0x923f82a4);
    SHA256_STEP(b, c, d, e, f, g, h, a, x[7], 0xab1c5ed5);
    SHA256_STEP(a, b, c, d, e, f, g, h, x[8], 0xd807aa98);
    SHA256_STEP(h, a, b, c, d, e, f, g, x[9], 0x12835b01);
    SHA256_STEP(g, h, a, b, c, d, e, f, x[10], 0x243185be);
    SHA256_STEP(f, g, h, a, b, c, d, e, x[11], 0x550c7dc3);
    SHA256_STEP(e, f, g, h, a, b, c, d, x[12], 0x72be5d74);
    SHA256_STEP(d, e, f, g, h, a, b, c, x[13], 0x80deb1fe);
    SHA256_STEP(c, d, e, f, g, h, a, b, x[14], 0x9bdc06a7);
    SHA256_STEP(b, c, d, e, f, g, h, a, x[15], 0xc19bf174);
    // From here the words are derived in place. SHA256_SCHEDULE(16) adds terms from x[14], x[9]
    // and x[1] to x[0], which still holds word 0 and becomes word 16. Each index must be used once
    // and in rising order, since later words read the updated ones.
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(16), 0xe49b69c1);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(17), 0xefbe4786);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(18), 0x0fc19dc6);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(19), 0x240ca1cc);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(20), 0x2de92c6f);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(21), 0x4a7484aa);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(22), 0x5cb0a9dc);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(23), 0x76f988da);
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(24), 0x983e5152);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(25), 0xa831c66d);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(26), 0xb00327c8);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(27), 0xbf597fc7);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(28), 0xc6e00bf3);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(29), 0xd5a79147);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(30), 0x06ca6351);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(31), 0x14292967);
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(32), 0x27b70a85);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(33), 0x2e1b2138);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(34), 0x4d2c6dfc);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(35), 0x53380d13);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(36), 0x650a7354);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(37), 0x766a0abb);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(38), 0x81c2c92e);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(39), 0x92722c85);
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(40), 0xa2bfe8a1);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(41), 0xa81a664b);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(42), 0xc24b8b70);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(43), 0xc76c51a3);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(44), 0xd192e819);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(45), 0xd6990624);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(46), 0xf40e3585);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(47), 0x106aa070);
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(48), 0x19a4c116);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(49), 0x1e376c08);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(50), 0x2748774c);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(51), 0x34b0bcb5);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(52), 0x391c0cb3);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(53), 0x4ed8aa4a);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(54), 0x5b9cca4f);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(55), 0x682e6ff3);
    SHA256_STEP(a, b, c, d, e, f, g, h, SHA256_SCHEDULE(56), 0x748f82ee);
    SHA256_STEP(h, a, b, c, d, e, f, g, SHA256_SCHEDULE(57), 0x78a5636f);
    SHA256_STEP(g, h, a, b, c, d, e, f, SHA256_SCHEDULE(58), 0x84c87814);
    SHA256_STEP(f, g, h, a, b, c, d, e, SHA256_SCHEDULE(59), 0x8cc70208);
    SHA256_STEP(e, f, g, h, a, b, c, d, SHA256_SCHEDULE(60), 0x90befffa);
    SHA256_STEP(d, e, f, g, h, a, b, c, SHA256_SCHEDULE(61), 0xa4506ceb);
    SHA256_STEP(c, d, e, f, g, h, a, b, SHA256_SCHEDULE(62), 0xbef9a3f7);
    SHA256_STEP(b, c, d, e, f, g, h, a, SHA256_SCHEDULE(63), 0xc67178f2);

    // The result is added to the old state, not stored over it, which chains the blocks together.
    // Unsigned overflow wraps modulo 2^32, as the algorithm requires.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

// The length is 32 bits wide, so input of 4 GiB or more has to be split over several calls.
void Sha256Update(Sha256Context *ctx, const uint8_t *input, uint32_t length) {
    if (length == 0) {
        return;
    }
    Absorb(ctx, input, length, Sha256Block);
}

// The bit length is taken first because the padding goes through Sha256Update too and would
// otherwise be counted as message.
void Sha256Final(Sha256Context *ctx, uint8_t output[32]) {
    uint32_t high, low;
    BitLength(ctx->count, &high, &low);
    uint8_t lengthBytes[8];
    WriteBe32(lengthBytes, high);
    WriteBe32(lengthBytes + 4, low);
    // Padding must bring the count to 56 modulo 64 so that the 8 length bytes complete a block. A
    // 3-byte message needs 53 bytes (3 + 53 + 8 = 64); a 56-byte one has no room left and needs 64
    // (56 + 64 + 8 = 128).
    Sha256Update(ctx, kPadding, PaddingLength(ctx->count));
    Sha256Update(ctx, lengthBytes, 8);
    // The length bytes completed the last block, so the state is final here; its words are written
    // high byte first.
    for (int i = 0; i < 8; ++i) {
        WriteBe32(output + 4 * i, ctx->state[i]);
    }
}
