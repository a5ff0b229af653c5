/* Guest workload of the interpreter benchmark, built both for the console's CPU and for the
 * host: fill a buffer with xorshift words, heap-sort it, then CRC-32 its bytes. Only shifts,
 * adds, logic, loads, stores and branches (no multiply, divide or floating point), so the
 * cross build runs on the base integer set alone. Freestanding: no library, no globals; the
 * caller hands over all memory. */

#include <stdint.h>

#ifdef __mips__
#define ENTRY __attribute__((section(".text.entry")))
#else
#define ENTRY
#endif

static void SiftDown(uint32_t *a, uint32_t root, uint32_t count) {
    uint32_t value = a[root];
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= count)
            break;
        if (child + 1 < count && a[child + 1] > a[child])
            child++;
        if (a[child] <= value)
            break;
        a[root] = a[child];
        root = child;
    }
    a[root] = value;
}

static void HeapSort(uint32_t *a, uint32_t count) {
    for (uint32_t i = count / 2; i-- > 0;)
        SiftDown(a, i, count);
    for (uint32_t end = count; end-- > 1;) {
        uint32_t top = a[0];
        a[0] = a[end];
        a[end] = top;
        SiftDown(a, 0, end);
    }
}

static uint32_t Crc32(const uint8_t *p, uint32_t size, const uint32_t *table, uint32_t crc) {
    crc = ~crc;
    for (uint32_t i = 0; i < size; i++)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

/* work: `words` words of data followed by 256 words of CRC table. Each round refills the
 * data from the running seed, sorts it and folds its CRC into the result. */
ENTRY uint32_t GuestSortCrc(uint32_t *work, uint32_t words, uint32_t rounds) {
    uint32_t *table = work + words;
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        table[n] = c;
    }
    uint32_t seed = 0x12345678, crc = 0;
    for (uint32_t r = 0; r < rounds; r++) {
        for (uint32_t i = 0; i < words; i++) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            work[i] = seed;
        }
        HeapSort(work, words);
        crc = Crc32((const uint8_t *)work, words * 4, table, crc);
    }
    return crc;
}
