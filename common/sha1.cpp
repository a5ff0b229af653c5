/*
 * Computes 20-byte SHA-1 digests, in one call or piecewise through a context that holds a running
 * count and five state words. Sha1Init starts it, Sha1Update passes input to the shared Absorb
 * helper with Sha1Block as the compression step, and Sha1Final sends the padding and the bit
 * length down the same path, then writes the state out. Words are read and written big-endian
 * throughout. After Sha1Final the context needs Sha1Init before the next message.
 */
#include "common/sha1.h"

#include "common/HashUpdate.h"

using namespace hash_detail;

void Sha1Init(Sha1Context *ctx) {
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

// Picks y where x has a 1 bit and z where it has a 0, without needing the complement of x.
#define SHA1_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA1_PARITY(x, y, z) ((x) ^ (y) ^ (z))
// Each result bit is the value held by at least two of the three inputs: 1, 1, 0 gives 1 and 1, 0,
// 0 gives 0.
#define SHA1_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// The schedule keeps only the last 16 words.
#define SHA1_SCHEDULE(t)                                                              \
    (x[(t) & 15] = RotateLeft(x[((t) - 3) & 15] ^ x[((t) - 8) & 15] ^ x[((t) - 14) & 15] ^ \
                                  x[(t) & 15],                                        \
                              1))
// The new value lands in e, and b is rotated only after f has used it. w must stay evaluated
// exactly once, because SHA1_SCHEDULE(t) passed there overwrites a word of x and a second
// evaluation would compute a different one.
#define SHA1_STEP(f, a, b, c, d, e, k, w)                         \
    do {                                                          \
        (e) += RotateLeft((a), 5) + f((b), (c), (d)) + (k) + (w); \
        (b) = RotateLeft((b), 30);                                \
    } while (0)

void Sha1Block(Sha1Context *ctx, const uint8_t block[64]) {
    // Holds the block's 16 words at first and serves as a ring for the expanded words from step 16
    // on.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = ReadBe32(block + 4 * i);
    }
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    uint32_t e = ctx->state[4];

    // Each call shifts the register names by one place instead of moving values: the variable
    // given as e receives the new value and is named a in the next call. Five steps bring the
    // names back round, so each group of 20 starts with a, b, c, d, e again. Steps 0 to 15 use the
    // block's words directly.
    SHA1_STEP(SHA1_CH, a, b, c, d, e, 0x5a827999, x[0]);
    SHA1_STEP(SHA1_CH, e, a, b, c, d, 0x5a827999, x[1]);
    SHA1_STEP(SHA1_CH, d, e, a, b, c, 0x5a827999, x[2]);
    SHA1_STEP(SHA1_CH, c, d, e, a, b, 0x5a827999, x[3]);
    SHA1_STEP(SHA1_CH, b, c, d, e, a, 0x5a827999, x[4]);
    SHA1_STEP(SHA1_CH, a, b, c, d, e, 0x5a827999, x[5]);
    SHA1_STEP(SHA1_CH, e, a, b, c, d, 0x5a827999, x[6]);
    SHA1_STEP(SHA1_CH, d, e, a, b, c, 0x5a827999, x[7]);
    SHA1_STEP(SHA1_CH, c, d, e, a, b, 0x5a827999, x[8]);
    SHA1_STEP(SHA1_CH, b, c, d, e, a, 0x5a827999, x[9]);
    SHA1_STEP(SHA1_CH, a, b, c, d, e, 0x5a827999, x[10]);
    SHA1_STEP(SHA1_CH, e, a, b, c, d, 0x5a827999, x[11]);
    SHA1_STEP(SHA1_CH, d, e, a, b, c, 0x5a827999, x[12]);
    SHA1_STEP(SHA1_CH, c, d, e, a, b, 0x5a827999, x[13]);
    SHA1_STEP(SHA1_CH, b, c, d, e, a, 0x5a827999, x[14]);
    SHA1_STEP(SHA1_CH, a, b, c, d, e, 0x5a827999, x[15]);
    // From here each word is made from four earlier ones just before its use. Word 16 combines
    // words 13, 8, 2 and 0 and takes the slot of word 0, which no later step needs. The calls must
    // therefore run in rising order, with none left out or repeated.
    SHA1_STEP(SHA1_CH, e, a, b, c, d, 0x5a827999, SHA1_SCHEDULE(16));
    SHA1_STEP(SHA1_CH, d, e, a, b, c, 0x5a827999, SHA1_SCHEDULE(17));
    SHA1_STEP(SHA1_CH, c, d, e, a, b, 0x5a827999, SHA1_SCHEDULE(18));
    SHA1_STEP(SHA1_CH, b, c, d, e, a, 0x5a827999, SHA1_SCHEDULE(19));

    // Steps 20 to 39 change only the mixing function and the constant; the schedule runs on
    // unbroken.
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0x6ed9eba1, SHA1_SCHEDULE(20));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0x6ed9eba1, SHA1_SCHEDULE(21));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0x6ed9eba1, SHA1_SCHEDULE(22));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0x6ed9eba1, SHA1_SCHEDULE(23));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0x6ed9eba1, SHA1_SCHEDULE(24));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0x6ed9eba1, SHA1_SCHEDULE(25));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0x6ed9eba1, SHA1_SCHEDULE(26));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0x6ed9eba1, SHA1_SCHEDULE(27));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0x6ed9eba1, SHA1_SCHEDULE(28));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0x6ed9eba1, SHA1_SCHEDULE(29));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0x6ed9eba1, SHA1_SCHEDULE(30));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0x6ed9eba1, SHA1_SCHEDULE(31));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0x6ed9eba1, SHA1_SCHEDULE(32));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0x6ed9eba1, SHA1_SCHEDULE(33));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0x6ed9eba1, SHA1_SCHEDULE(34));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0x6ed9eba1, SHA1_SCHEDULE(35));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0x6ed9eba1, SHA1_SCHEDULE(36));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0x6ed9eba1, SHA1_SCHEDULE(37));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0x6ed9eba1, SHA1_SCHEDULE(38));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0x6ed9eba1, SHA1_SCHEDULE(39));

    // Steps 40 to 59 use the majority function. Word 40 goes to slot 8 and is made from words 37,
    // 32, 26 and 24, found in slots 5, 0, 10 and 8.
    SHA1_STEP(SHA1_MAJ, a, b, c, d, e, 0x8f1bbcdc, SHA1_SCHEDULE(40));
    SHA1_STEP(SHA1_MAJ, e, a, b, c, d, 0x8f1bbcdc, SHA1_SCHEDULE(41));
    SHA1_STEP(SHA1_MAJ, d, e, a, b, c, 0x8f1bbcdc, SHA1_SCHEDULE(42));
    SHA1_STEP(SHA1_MAJ, c, d, e, a, b, 0x8f1bbcdc, SHA1_SCHEDULE(43));
    SHA1_STEP(SHA1_MAJ, b, c, d, e, a, 0x8f1bbcdc, SHA1_SCHEDULE(44));
    SHA1_STEP(SHA1_MAJ, a, b, c, d, e, 0x8f1bbcdc, SHA1_SCHEDULE(45));
    SHA1_STEP(SHA1_MAJ, e, a, b, c, d, 0x8f1bbcdc, SHA1_SCHEDULE(46));
    SHA1_STEP(SHA1_MAJ, d, e, a, b, c, 0x8f1bbcdc, SHA1_SCHEDULE(47));
    SHA1_STEP(SHA1_MAJ, c, d, e, a, b, 0x8f1bbcdc, SHA1_SCHEDULE(48));
    SHA1_STEP(SHA1_MAJ, b, c, d, e, a, 0x8f1bbcdc, SHA1_SCHEDULE(49));
    SHA1_STEP(SHA1_MAJ, a, b, c, d, e, 0x8f1bbcdc, SHA1_SCHEDULE(50));
    SHA1_STEP(SHA1_MAJ, e, a, b, c, d, 0x8f1bbcdc, SHA1_SCHEDULE(51));
    SHA1_STEP(SHA1_MAJ, d, e, a, b, c, 0x8f1bbcdc, SHA1_SCHEDULE(52));
    SHA1_STEP(SHA1_MAJ, c, d, e, a, b, 0x8f1bbcdc, SHA1_SCHEDULE(53));
    SHA1_STEP(SHA1_MAJ, b, c, d, e, a, 0x8f1bbcdc, SHA1_SCHEDULE(54));
    SHA1_STEP(SHA1_MAJ, a, b, c, d, e, 0x8f1bbcdc, SHA1_SCHEDULE(55));
    SHA1_STEP(SHA1_MAJ, e, a, b, c, d, 0x8f1bbcdc, SHA1_SCHEDULE(56));
    SHA1_STEP(SHA1_MAJ, d, e, a, b, c, 0x8f1bbcdc, SHA1_SCHEDULE(57));
    SHA1_STEP(SHA1_MAJ, c, d, e, a, b, 0x8f1bbcdc, SHA1_SCHEDULE(58));
    SHA1_STEP(SHA1_MAJ, b, c, d, e, a, 0x8f1bbcdc, SHA1_SCHEDULE(59));

    // Steps 60 to 79 return to the parity function with another constant.
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0xca62c1d6, SHA1_SCHEDULE(60));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0xca62c1d6, SHA1_SCHEDULE(61));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0xca62c1d6, SHA1_SCHEDULE(62));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0xca62c1d6, SHA1_SCHEDULE(63));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0xca62c1d6, SHA1_SCHEDULE(64));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0xca62c1d6, SHA1_SCHEDULE(65));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0xca62c1d6, SHA1_SCHEDULE(66));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0xca62c1d6, SHA1_SCHEDULE(67));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0xca62c1d6, SHA1_SCHEDULE(68));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0xca62c1d6, SHA1_SCHEDULE(69));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0xca62c1d6, SHA1_SCHEDULE(70));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0xca62c1d6, SHA1_SCHEDULE(71));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0xca62c1d6, SHA1_SCHEDULE(72));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0xca62c1d6, SHA1_SCHEDULE(73));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0xca62c1d6, SHA1_SCHEDULE(74));
    SHA1_STEP(SHA1_PARITY, a, b, c, d, e, 0xca62c1d6, SHA1_SCHEDULE(75));
    SHA1_STEP(SHA1_PARITY, e, a, b, c, d, 0xca62c1d6, SHA1_SCHEDULE(76));
    SHA1_STEP(SHA1_PARITY, d, e, a, b, c, 0xca62c1d6, SHA1_SCHEDULE(77));
    SHA1_STEP(SHA1_PARITY, c, d, e, a, b, 0xca62c1d6, SHA1_SCHEDULE(78));
    SHA1_STEP(SHA1_PARITY, b, c, d, e, a, 0xca62c1d6, SHA1_SCHEDULE(79));
    // 80 steps are 16 full turns of the five names, so a to e line up with state[0] to state[4]
    // again. They are added to the old state because SHA-1 chains blocks that way.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void Sha1Update(Sha1Context *ctx, const uint8_t *input, int32_t length) {
    // For an empty or negative length the input pointer is not read. The check has to precede the
    // cast to unsigned.
    if (length <= 0) {
        return;
    }
    Absorb(ctx, input, static_cast<uint32_t>(length), Sha1Block);
}

void Sha1Final(Sha1Context *ctx, uint8_t output[20]) {
    uint32_t high, low;
    // Has to be read before the padding goes through Sha1Update, which handles it like message
    // bytes.
    BitLength(ctx->count, &high, &low);
    uint8_t lengthBytes[8];
    // The high word goes first, the opposite of Md5Final: 24 bits are stored as 00 00 00 00 00 00
    // 00 18.
    WriteBe32(lengthBytes, high);
    WriteBe32(lengthBytes + 4, low);
    // Brings the input to 8 bytes short of a block boundary, so the length bytes complete the last
    // block. A 3-byte message gets 53 bytes of padding: 3 + 53 + 8 = 64.
    Sha1Update(ctx, kPadding, static_cast<int32_t>(PaddingLength(ctx->count)));
    Sha1Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 5; ++i) {
        WriteBe32(output + 4 * i, ctx->state[i]);
    }
}

// Uses a local context, so calls share no state. A length of 0 or less gives the digest of the
// empty message.
void Sha1Digest(const uint8_t *input, int32_t length, uint8_t output[20]) {
    Sha1Context ctx;
    Sha1Init(&ctx);
    Sha1Update(&ctx, input, length);
    Sha1Final(&ctx, output);
}
