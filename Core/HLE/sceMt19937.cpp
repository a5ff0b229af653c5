// Guest MT19937 and SFMT-19937 after their published algorithms. The state is worked on in a host
// copy and written back whole: guest blocks need not be aligned, and every access stays inside
// the block that the range check passed.

#include "Core/HLE/sceMt19937.h"

#include <cstring>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernel.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// All ones is also a possible random number, so callers of the 32-bit draws cannot tell a failure
// from that output.
constexpr uint32_t kFailed = 0xFFFFFFFF;
// The size of both generators' states in 32-bit words; for SFMT it equals 156 words of 128 bits.
constexpr int kWords = 624;

// The shift folds the top two bits into the lowest two before the multiplication, which wraps at
// 32 bits. With previous 1 and i 1 the result is 1812433254.
uint32_t SeedStep(uint32_t previous, uint32_t i) {
    return 1812433253u * (previous ^ (previous >> 30)) + i;
}

// The MT19937 block: the index of the next word to temper (0: regenerate first), then the words.
struct MtState {
    uint32_t index;
    uint32_t words[kWords];
};
// 4 bytes of index and 624 x 4 bytes of words make 2500, the size that is range checked before
// each copy.
static_assert(sizeof(MtState) == kRandomStateBytes);

// Works in place and must run upwards: from j = 227 on, (j + 397) % 624 wraps to words already
// renewed in this pass, and the last word also uses the new word 0.
void MtRegenerate(MtState &s) {
    for (int j = 0; j < kWords; j++) {
        // Joins the top bit of this word with the lower 31 bits of the next.
        const uint32_t y = (s.words[j] & 0x80000000u) | (s.words[(j + 1) % kWords] & 0x7FFFFFFFu);
        s.words[j] = s.words[(j + 397) % kWords] ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0);
    }
}

uint32_t MtNext(MtState &s) {
    // An index the guest spoiled counts as spent.
    if (s.index == 0 || s.index >= kWords) {
        MtRegenerate(s);
        s.index = 0;
    }
    uint32_t y = s.words[s.index];
    // After word 623 the index wraps to 0, which makes the next call regenerate before it reads.
    s.index = (s.index + 1) % kWords;
    // Tempering changes only the returned copy; the stored word stays raw because the next
    // regeneration needs it that way.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint32_t MtInit(uint32_t address, uint32_t seed) {
    if (!IsValidGuestRange(address, kRandomStateBytes))
        return kFailed;
    MtState s;
    // Zero makes the first draw regenerate, so the seeded words themselves are never handed out.
    s.index = 0;
    s.words[0] = seed;
    for (int i = 1; i < kWords; i++)
        s.words[i] = SeedStep(s.words[i - 1], static_cast<uint32_t>(i));
    memcpy(GuestMemoryBase + address, &s, sizeof(s));
    return 0;
}

uint32_t MtUInt(uint32_t address) {
    if (!IsValidGuestRange(address, kRandomStateBytes))
        return kFailed;
    MtState s;
    memcpy(&s, GuestMemoryBase + address, sizeof(s));
    const uint32_t value = MtNext(s);
    // Without this write-back the guest's next call would return the same number again.
    memcpy(GuestMemoryBase + address, &s, sizeof(s));
    return value;
}

// SFMT-19937: 156 128-bit words, each four u32 with the least significant first.
constexpr int kSfmtN = 156;
constexpr int kSfmtPos1 = 122;
constexpr int kSfmtSl1 = 18;
// Counts bytes across the whole 128-bit word, as kSfmtSr2 does, while kSfmtSl1 and kSfmtSr1 count
// bits within each 32-bit lane.
constexpr int kSfmtSl2 = 1;
constexpr int kSfmtSr1 = 11;
constexpr int kSfmtSr2 = 1;
constexpr uint32_t kSfmtMask[4] = {0xDFFFFFEFu, 0xDDFECB7Fu, 0xBFFAFFFFu, 0xBFFFFFF6u};
constexpr uint32_t kSfmtParity[4] = {0x00000001u, 0x00000000u, 0x00000000u, 0x13C9E684u};

struct W128 {
    uint32_t u[4];
};

// The index comes after the words here, the reverse of MtState, so the two state blocks are not
// interchangeable although both take 2500 bytes.
struct SfmtState {
    W128 words[kSfmtN];
    int32_t index;  // in u32 units; 624 or more: regenerate first
};
static_assert(sizeof(SfmtState) == kRandomStateBytes);

// Valid for 1 to 7 bytes only: 0 or 8 would shift a 64-bit value by 64, which is undefined. With
// one byte, 0xAB000000 in u[1] carries over to 0xAB in u[2].
W128 ShiftLeftBytes(const W128 &in, int bytes) {
    const uint64_t high = (static_cast<uint64_t>(in.u[3]) << 32) | in.u[2];
    const uint64_t low = (static_cast<uint64_t>(in.u[1]) << 32) | in.u[0];
    const uint64_t outHigh = (high << (bytes * 8)) | (low >> (64 - bytes * 8));
    const uint64_t outLow = low << (bytes * 8);
    return {{static_cast<uint32_t>(outLow), static_cast<uint32_t>(outLow >> 32), static_cast<uint32_t>(outHigh),
             static_cast<uint32_t>(outHigh >> 32)}};
}

// The mirror of ShiftLeftBytes with the same range of 1 to 7 bytes. With one byte, 0xAB in u[2]
// moves down to 0xAB000000 in u[1].
W128 ShiftRightBytes(const W128 &in, int bytes) {
    const uint64_t high = (static_cast<uint64_t>(in.u[3]) << 32) | in.u[2];
    const uint64_t low = (static_cast<uint64_t>(in.u[1]) << 32) | in.u[0];
    const uint64_t outHigh = high >> (bytes * 8);
    const uint64_t outLow = (low >> (bytes * 8)) | (high << (64 - bytes * 8));
    return {{static_cast<uint32_t>(outLow), static_cast<uint32_t>(outLow >> 32), static_cast<uint32_t>(outHigh),
             static_cast<uint32_t>(outHigh >> 32)}};
}

// a is the word being replaced, b the one 122 places on, and c and d the two most recent results,
// d the newer. The result is built in a local, so a caller may store it over a.
W128 Recursion(const W128 &a, const W128 &b, const W128 &c, const W128 &d) {
    const W128 x = ShiftLeftBytes(a, kSfmtSl2);
    const W128 y = ShiftRightBytes(c, kSfmtSr2);
    W128 r;
    for (int i = 0; i < 4; i++)
        r.u[i] = a.u[i] ^ x.u[i] ^ ((b.u[i] >> kSfmtSr1) & kSfmtMask[i]) ^ y.u[i] ^ (d.u[i] << kSfmtSl1);
    return r;
}

// Renews the state in place, starting with the last two old words as the most recent results. From
// i = 34 on the wrapped index reaches words already renewed, so the order must stay ascending.
void SfmtRegenerate(SfmtState &s) {
    W128 *w = s.words;
    const W128 *r1 = &w[kSfmtN - 2];
    const W128 *r2 = &w[kSfmtN - 1];
    for (int i = 0; i < kSfmtN; i++) {
        w[i] = Recursion(w[i], w[(i + kSfmtPos1) % kSfmtN], *r1, *r2);
        r1 = r2;
        r2 = &w[i];
    }
}

// Fills out[0..size) (size >= 156) with the next outputs; the last 156 become the state.
void SfmtFillArray(SfmtState &s, W128 *out, int size) {
    const W128 *r1 = &s.words[kSfmtN - 2];
    const W128 *r2 = &s.words[kSfmtN - 1];
    int i = 0;
    // For i from 0 to 33 both inputs still come from the old state.
    for (; i < kSfmtN - kSfmtPos1; i++) {
        out[i] = Recursion(s.words[i], s.words[i + kSfmtPos1], *r1, *r2);
        r1 = r2;
        r2 = &out[i];
    }
    // From 34 to 155 the second input is already an output: i = 34 reads out[0].
    for (; i < kSfmtN; i++) {
        out[i] = Recursion(s.words[i], out[i + kSfmtPos1 - kSfmtN], *r1, *r2);
        r1 = r2;
        r2 = &out[i];
    }
    // From 156 on only outputs are used: i = 156 reads out[0] and out[122].
    for (; i < size; i++) {
        out[i] = Recursion(out[i - kSfmtN], out[i + kSfmtPos1 - kSfmtN], *r1, *r2);
        r1 = r2;
        r2 = &out[i];
    }
    // A size below 156 would make this read start before out, hence the minimum that FillArray
    // enforces.
    memcpy(s.words, out + size - kSfmtN, sizeof(s.words));
}

// Views the state as 624 flat words, which relies on W128 having no padding.
uint32_t *Words32(SfmtState &s) {
    return &s.words[0].u[0];
}

// Makes sure the state bits selected by kSfmtParity have odd parity, which the generator needs for
// its full period. An even result is repaired by flipping a single selected bit.
void PeriodCertification(SfmtState &s) {
    uint32_t *w = Words32(s);
    uint32_t inner = 0;
    for (int i = 0; i < 4; i++)
        inner ^= w[i] & kSfmtParity[i];
    // Folds by 16, 8, 4, 2 and 1, leaving the XOR of all 32 bits in bit 0. A value of 6, with two
    // bits set, folds to an even 0.
    for (int i = 16; i > 0; i >>= 1)
        inner ^= inner >> i;
    if (inner & 1)
        return;
    // Flip the lowest parity bit to leave the sub-period.
    for (int i = 0; i < 4; i++) {
        // With this parity table the search ends at once, on bit 0 of the first word.
        for (uint32_t work = 1; work != 0; work <<= 1) {
            if (work & kSfmtParity[i]) {
                w[i] ^= work;
                return;
            }
        }
    }
}

void SfmtInitGenRand(SfmtState &s, uint32_t seed) {
    uint32_t *w = Words32(s);
    w[0] = seed;
    for (int i = 1; i < kWords; i++)
        w[i] = SeedStep(w[i - 1], static_cast<uint32_t>(i));
    // Marks the words as spent, so the first draw regenerates. The certification has to follow the
    // seeding because it inspects the finished words.
    s.index = kWords;
    PeriodCertification(s);
}

// Brings the top five bits down before multiplying; used while the seeds are added. Mix2 does the
// same with another multiplier for the second pass.
uint32_t Mix1(uint32_t x) {
    return (x ^ (x >> 27)) * 1664525u;
}
uint32_t Mix2(uint32_t x) {
    return (x ^ (x >> 27)) * 1566083941u;
}

// The state is already filled with 0x8B bytes.
void SfmtInitByArray(SfmtState &s, const uint8_t *seeds, uint32_t count) {
    uint32_t *w = Words32(s);
    constexpr uint32_t n = kWords;
    constexpr uint32_t lag = 11;
    // (624 - 11) / 2 is 306, so each step also updates the words 306 and 317 places ahead.
    constexpr uint32_t mid = (n - lag) / 2;
    // Copies each seed because the guest's array may be unaligned.
    const auto key = [seeds](uint32_t j) {
        uint32_t value;
        memcpy(&value, seeds + 4 * j, 4);
        return value;
    };
    // Enough rounds for every seed and at least one pass over the state: 4 seeds give a total of
    // 624, 1000 seeds give 1001.
    const uint32_t total = count + 1 > n ? count + 1 : n;
    // The step for word 0 is done ahead of the loop and mixes in the seed count, so arrays that
    // differ only in length give different states.
    uint32_t r = Mix1(w[0] ^ w[mid] ^ w[n - 1]);
    w[mid] += r;
    r += count;
    w[mid + lag] += r;
    w[0] = r;
    uint32_t i = 1;
    for (uint32_t j = 0; j + 1 < total; j++) {
        r = Mix1(w[i] ^ w[(i + mid) % n] ^ w[(i + n - 1) % n]);
        w[(i + mid) % n] += r;
        // Once the seeds run out only the position is added. With 4 seeds, rounds 4 to 622 take
        // this path.
        r += (j < count ? key(j) : 0) + i;
        w[(i + mid + lag) % n] += r;
        w[i] = r;
        i = (i + 1) % n;
    }
    // The second pass goes on from the i where the first one stopped and combines with XOR and
    // subtraction instead of addition.
    for (uint32_t j = 0; j < n; j++) {
        r = Mix2(w[i] + w[(i + mid) % n] + w[(i + n - 1) % n]);
        w[(i + mid) % n] ^= r;
        r -= i;
        w[(i + mid + lag) % n] ^= r;
        w[i] = r;
        i = (i + 1) % n;
    }
    s.index = kWords;
    PeriodCertification(s);
}

bool SfmtLoad(uint32_t address, SfmtState &s) {
    if (!IsValidGuestRange(address, kRandomStateBytes))
        return false;
    memcpy(&s, GuestMemoryBase + address, sizeof(s));
    return true;
}

// Makes no range check of its own: callers must have checked the address through SfmtLoad or
// IsValidGuestRange.
void SfmtStore(uint32_t address, const SfmtState &s) {
    memcpy(GuestMemoryBase + address, &s, sizeof(s));
}

// Regenerates when the index is spent (or spoiled) and returns the index to read at.
uint32_t SfmtTake(SfmtState &s, int32_t step) {
    // The unsigned comparison also catches a negative index. The index may run past 624, as a step
    // of 2 from 623 does, and the next call then regenerates.
    if (static_cast<uint32_t>(s.index) >= static_cast<uint32_t>(kWords)) {
        SfmtRegenerate(s);
        s.index = 0;
    }
    const uint32_t at = static_cast<uint32_t>(s.index);
    s.index += step;
    return at;
}

// The array of count elements of elementBytes lies wholly in guest memory.
bool ValidArray(uint32_t array, uint32_t count, uint32_t elementBytes) {
    // Multiplied in 64 bits: 0x40000000 elements of 4 bytes make 2^32, which would wrap to 0 and
    // is refused.
    const uint64_t bytes = static_cast<uint64_t>(count) * elementBytes;
    return bytes <= 0xFFFFFFFFu && IsValidGuestRange(array, static_cast<uint32_t>(bytes));
}

int FillArray(const char *function, uint32_t state, uint32_t array, uint32_t count, uint32_t elementBytes) {
    INFO_LOG(Hle, "%s(sfmt=%08x, ar=%08x, arlen=%08x)", function, state, array, count);
    SfmtState s;
    if (!ValidArray(array, count, elementBytes) || !SfmtLoad(state, s)) {
        ERROR_LOG(Hle, "%s(sfmt=%08x, ar=%08x, arlen=%08x)  - bad address(es)", function, state, array, count);
        return static_cast<int>(kFailed);
    }
    // The generation works in whole 128-bit words and needs at least a state's worth.
    const uint32_t perWord = 16 / elementBytes;
    // The minimum is 624 elements of 4 bytes or 312 of 8 bytes, and the count must be a multiple
    // of 4 or 2.
    if (count < kSfmtN * perWord || count % perWord != 0) {
        ERROR_LOG(Hle, "%s(sfmt=%08x, ar=%08x, arlen=%08x)  - bad count", function, state, array, count);
        return static_cast<int>(kFailed);
    }
    const int size = static_cast<int>(count / perWord);
    // A host buffer keeps the generation independent of the guest array's alignment and of any
    // overlap with the state block.
    std::vector<W128> out(static_cast<size_t>(size));
    SfmtFillArray(s, out.data(), size);
    memcpy(GuestMemoryBase + array, out.data(), static_cast<size_t>(size) * sizeof(W128));
    // The array's last words are now the state, so the index is marked spent to keep single draws
    // from repeating them. Words not yet drawn before the fill are skipped.
    s.index = kWords;
    SfmtStore(state, s);
    return 0;
}

}  // namespace

uint32_t sceMt19937Init(uint32_t state, uint32_t seed) {
    WARN_LOG(Hle, "sceMt19937Init(%08x, %08x)", state, seed);
    return MtInit(state, seed);
}

uint32_t sceMt19937UInt(uint32_t state) {
    WARN_LOG(Hle, "sceMt19937UInt(%08x)", state);
    return MtUInt(state);
}

// Shares MtInit with sceMt19937Init, so a state made by either call works with both draw
// functions.
uint32_t sceKernelUtilsMt19937Init(uint32_t state, uint32_t seed) {
    DEBUG_LOG(Hle, "sceKernelUtilsMt19937Init(%08x, %08x)", state, seed);
    return MtInit(state, seed);
}

uint32_t sceKernelUtilsMt19937UInt(uint32_t state) {
    return MtUInt(state);
}

int sceSfmt19937InitGenRand(uint32_t state, uint32_t seed) {
    INFO_LOG(Hle, "sceSfmt19937InitGenRand(sfmt=%08x, seed=%08x)", state, seed);
    if (!IsValidGuestRange(state, kRandomStateBytes)) {
        ERROR_LOG(Hle, "sceSfmt19937InitGenRand(sfmt=%08x, seed=%08x) - bad address(es)", state, seed);
        return static_cast<int>(kFailed);
    }
    SfmtState s;
    SfmtInitGenRand(s, seed);
    SfmtStore(state, s);
    return 0;
}

int sceSfmt19937InitByArray(uint32_t state, uint32_t seeds, uint32_t count) {
    INFO_LOG(Hle, "sceSfmt19937InitByArray(sfmt=%08x, seeds=%08x, seedslen=%08x)", state, seeds, count);
    if (!IsValidGuestRange(state, kRandomStateBytes) || !ValidArray(seeds, count, 4)) {
        ERROR_LOG(Hle, "sceSfmt19937InitByArray(sfmt=%08x, seeds=%08x, seedslen=%08x)  - bad address(es)", state, seeds,
                  count);
        return static_cast<int>(kFailed);
    }
    SfmtState s;
    // SfmtInitByArray reads words before it has written them, so the fill pattern is part of the
    // result and must come first.
    memset(&s, 0x8B, sizeof(s));
    SfmtInitByArray(s, GuestMemoryBase + seeds, count);
    SfmtStore(state, s);
    return 0;
}

uint32_t sceSfmt19937GenRand32(uint32_t state) {
    INFO_LOG(Hle, "sceSfmt19937GenRand32(sfmt=%08x)", state);
    SfmtState s;
    if (!SfmtLoad(state, s)) {
        ERROR_LOG(Hle, "sceSfmt19937GenRand32(sfmt=%08x)  - bad address(es)", state);
        return kFailed;
    }
    const uint32_t value = Words32(s)[SfmtTake(s, 1)];
    SfmtStore(state, s);
    return value;
}

uint64_t sceSfmt19937GenRand64(uint32_t state) {
    INFO_LOG(Hle, "sceSfmt19937GenRand64(sfmt=%08x)", state);
    SfmtState s;
    if (!SfmtLoad(state, s)) {
        ERROR_LOG(Hle, "sceSfmt19937GenRand64(sfmt=%08x)  - bad address(es)", state);
        return ~0ull;
    }
    // An odd index reads the pair that holds it.
    const uint32_t at = SfmtTake(s, 2) / 2 * 2;
    // The word at the lower index becomes the low half of the result.
    const uint64_t value = Words32(s)[at] | (static_cast<uint64_t>(Words32(s)[at + 1]) << 32);
    SfmtStore(state, s);
    return value;
}

int sceSfmt19937FillArray32(uint32_t state, uint32_t array, uint32_t count) {
    return FillArray("sceSfmt19937FillArray32", state, array, count, 4);
}

// Here count is in 64-bit elements, so the same count covers twice the bytes of the 32-bit call.
int sceSfmt19937FillArray64(uint32_t state, uint32_t array, uint32_t count) {
    return FillArray("sceSfmt19937FillArray64", state, array, count, 8);
}

namespace {

const HLETableEntry kSceMt19937Table[] = {
    {0xECF5D379, &WrapHle<&sceMt19937Init>, "sceMt19937Init", 'x', "xx", 0, 0},
    {0xF40C98E6, &WrapHle<&sceMt19937UInt>, "sceMt19937UInt", 'x', "x", 0, 0},
};

// The last string has one letter per argument and so must change with a function's signature. The
// capital X goes with the one 64-bit return value.
const HLETableEntry kSceSfmt19937Table[] = {
    {0x161ACEB2, &WrapHle<&sceSfmt19937InitGenRand>, "sceSfmt19937InitGenRand", 'i', "xx", 0, 0},
    {0xDD5A5D6C, &WrapHle<&sceSfmt19937InitByArray>, "sceSfmt19937InitByArray", 'i', "xxx", 0, 0},
    {0xB33FE749, &WrapHle<&sceSfmt19937GenRand32>, "sceSfmt19937GenRand32", 'x', "x", 0, 0},
    {0xD5AC9F99, &WrapHle<&sceSfmt19937GenRand64>, "sceSfmt19937GenRand64", 'X', "x", 0, 0},
    {0xDB025BFA, &WrapHle<&sceSfmt19937FillArray32>, "sceSfmt19937FillArray32", 'i', "xxx", 0, 0},
    {0xEE2938C4, &WrapHle<&sceSfmt19937FillArray64>, "sceSfmt19937FillArray64", 'i', "xxx", 0, 0},
};

}  // namespace

// The row count comes from the array itself, so a new row needs no second edit.
void RegisterHleTable_sceMt19937() {
    RegisterModuleTable("sceMt19937", sizeof(kSceMt19937Table) / sizeof(kSceMt19937Table[0]), kSceMt19937Table);
}

void RegisterHleTable_sceSfmt19937() {
    RegisterModuleTable("sceSfmt19937", sizeof(kSceSfmt19937Table) / sizeof(kSceSfmt19937Table[0]),
                        kSceSfmt19937Table);
}
