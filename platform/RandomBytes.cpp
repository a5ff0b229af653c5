/*
 * Fills a buffer from getrandom, which may deliver less than asked, so the loop goes on behind the
 * bytes already done. When the kernel fails with something other than an interruption, a small
 * generator seeded from clock and process id fills the rest.
 */
#include "platform/RandomBytes.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform {

static uint64_t SplitMix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool FillRandomBytes(void *dest, size_t size) {
    auto *out = static_cast<unsigned char *>(dest);
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == size)
        return true;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The process id goes into the upper half, so two processes that read the same clock value
    // still start from different states.
    uint64_t state = (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec) ^
                     (static_cast<uint64_t>(getpid()) << 32);
    for (; done < size; done++)
        out[done] = static_cast<unsigned char>(SplitMix64(state));
    return false;
}

}  // namespace platform
